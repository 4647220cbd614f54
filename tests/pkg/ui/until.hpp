#pragma once
// Runs the Qt event loop until a condition holds, for tests that drive the window.
#include <QElapsedTimer>
#include <QTest>

namespace uitest {

// Keeps the event loop turning until `cond` holds or `limit_ms` passed; false on the limit.
template <class F>
bool Until(F&& cond, int limit_ms = 10000) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > limit_ms) return false;
    QTest::qWait(10);
  }
  return true;
}

}  // namespace uitest
