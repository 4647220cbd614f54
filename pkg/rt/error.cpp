/*
 * Defines the shared sentinel errors and sys_error, which turns an errno value into error text.
 */
#include "pkg/rt/error.hpp"

#include <cstring>

namespace rt {

const Error ErrEOF("EOF");
const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");
const Error ErrClosed("use of closed network connection");
const Error ErrTimeout("i/o timeout");

Error sys_error(std::string_view what, int err) {
  char buf[256];
  // This char* form may return static text instead of filling buf, so s is used.
  const char* s = strerror_r(err, buf, sizeof buf);
  if (what.empty()) return Error(s);
  return Error(fmt::format("{}: {}", what, s));
}

}  // namespace rt
