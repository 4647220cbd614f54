#pragma once
// A private X server for a whole test program (and, on request, a system tray host on it),
// ended by their PIDs with the program. Tests skip when the tools are missing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSystemTrayIcon>

#include <cstdlib>
#include <memory>
#include <string>

#include "pkg/netcfg/netcfg.hpp"
#include "pkg/rt/process.hpp"
#include "tests/pkg/ui/until.hpp"
#include "tools/netlab/netns.hpp"

namespace uitest {

class XvfbEnvironment : public ::testing::Environment {
 public:
  explicit XvfbEnvironment(bool with_tray = false) : with_tray_(with_tray) {}

  void SetUp() override {
    if (!netcfg::LookPath("Xvfb")) {
      MissingText() = "Xvfb is not installed";
      return;
    }
    auto x = rt::Child::start({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    if (!x) {
      MissingText() = "Xvfb: " + x.error().message();
      return;
    }
    std::string display;
    char c;
    (*x)->set_read_deadline(rt::Clock::now() + std::chrono::seconds(20));
    while (display.size() < 16) {
      auto n = (*x)->read({reinterpret_cast<uint8_t*>(&c), 1});
      if (!n || *n == 0 || c == '\n') break;
      display += c;
    }
    if (display.empty()) {
      MissingText() = "Xvfb did not say its display";
      return;
    }
    xvfb_ = std::move(*x);
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // A desktop bus would let the toolkit put its tray icon there instead of on the X tray.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    static int argc = 1;
    static char name[] = "tw_test_ui_xvfb";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
    if (with_tray_) StartTray();
  }

  void TearDown() override {
    app_.reset();
    tray_host_.reset();
    xvfb_.reset();
  }

  // Empty when the X server (and the tray host, if asked for) are up; else why not.
  static const std::string& Missing() { return MissingText(); }

 private:
  static std::string& MissingText() {
    static std::string text;
    return text;
  }

  void StartTray() {
    if (!netcfg::LookPath("trayer")) {
      MissingText() = "trayer (a system tray host) is not installed";
      return;
    }
    auto t = netlab::Process::Start({"trayer", "--edge", "top", "--align", "right", "--height", "32"});
    if (!t) {
      MissingText() = "trayer: " + t.error().message();
      return;
    }
    tray_host_ = std::move(*t);
    // The tray is there once its host owns the tray selection of the screen.
    if (!Until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20000))
      MissingText() = "trayer started but no system tray appeared on the display";
  }

  bool with_tray_;
  std::unique_ptr<rt::Child> xvfb_;
  std::unique_ptr<netlab::Process> tray_host_;
  std::unique_ptr<QApplication> app_;
};

}  // namespace uitest
