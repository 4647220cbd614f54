// The window on a real X server (Xvfb) against the gateway simulator with the H3C family in
// userspace mode: connect, fetch a page through the proxy the status line names, and
// disconnect. With TW_SCREENSHOT_DIR set, a picture of the connected window in each
// language is saved there (./run screenshots).
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QCheckBox>
#include <QScreen>
#include <QTest>

#include <cstdlib>
#include <future>
#include <regex>

#include "pkg/i18n/i18n.hpp"
#include "pkg/netcfg/netcfg.hpp"
#include "pkg/providers/h3c/provider.hpp"
#include "pkg/rt/process.hpp"
#include "pkg/ui/window.hpp"
#include "tests/pkg/ui/until.hpp"
#include "tests/support/files.hpp"
#include "tests/support/gatesim.hpp"

namespace {

using testsupport::TempDir;

// A private X server for the whole program, ended by its PID with the program.
class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!netcfg::LookPath("Xvfb")) return;
    auto x = rt::Child::start({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    if (!x) return;
    std::string display;
    char c;
    (*x)->set_read_deadline(rt::Clock::now() + std::chrono::seconds(20));
    while (true) {
      auto n = (*x)->read({reinterpret_cast<uint8_t*>(&c), 1});
      if (!n || *n == 0 || c == '\n') break;
      display += c;
    }
    if (display.empty()) return;
    xvfb_ = std::move(*x);
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "tw_test_ui_gateway";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override {
    app_.reset();
    xvfb_.reset();
  }
  static bool Ready() { return QApplication::instance() != nullptr; }

 private:
  std::unique_ptr<rt::Child> xvfb_;
  std::unique_ptr<QApplication> app_;
};
const auto* const XvfbEnv = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

using uitest::Until;

TEST(WindowGateway, ConnectFetchDisconnectInBothLanguages) {
  if (!XvfbEnvironment::Ready()) GTEST_SKIP() << "Xvfb is not installed";
  testsupport::GatesimOptions go;
  go.Args = {"--backend", "internal"};
  testsupport::GatesimProcess gw(go);
  ASSERT_TRUE(gw.Ok()) << gw.Output();
  const char* shots = std::getenv("TW_SCREENSHOT_DIR");

  for (std::string lang : {"en", "zh"}) {
    SCOPED_TRACE(lang);
    TempDir conf("tw-ui-gw");
    setenv("TARNWICK_CONFIG_DIR", conf.GetPath().c_str(), 1);
    testsupport::WriteFile(conf.File("profiles.json"), R"({
  "version": 3,
  "profiles": [
    {"id": "p-1", "provider": "h3c", "name": "simulated office", "gateway": ")" + gw.Addr() + R"(", "account": "alice",
     "fields": {"insecure": "true", "mtu": "1400", "tun_mode": "userspace"}}
  ],
  "last": "p-1",
  "settings": {"lang": ")" + lang + R"(", "route_proxy_enabled": "false"}
})");
    // Free ports for the proxies, so the test never meets another program's.
    auto provider = std::make_shared<providers::h3c::Provider>(providers::h3c::LocalProxies{"127.0.0.1:0", "127.0.0.1:0"});
    auto w = ui::Window::Create({provider}, {});
    auto* win = w->MainWindow();
    win->show();
    win->resize(780, 760);  // room for the settings and the log in one picture
    auto* status = win->findChild<QLabel*>("status");
    win->findChild<QCheckBox*>("logCheck")->setChecked(true);
    win->findChild<QLineEdit*>("secret")->setText("pa ss&<word");
    win->findChild<QPushButton*>("connectBtn")->click();
    std::string connected_word = lang == "zh" ? "已连接" : "Connected";
    ASSERT_TRUE(Until([&] { return status->text().startsWith(QString::fromStdString(connected_word)); }, 60000))
        << status->text().toStdString() << "\n" << w->Logs();

    std::smatch m;
    std::string text = status->text().toStdString();
    ASSERT_TRUE(std::regex_search(text, m, std::regex("SOCKS (127\\.0\\.0\\.1:[0-9]+)"))) << text;
    std::string socks = m[1];
    EXPECT_NE(text.find("(userspace)"), std::string::npos) << text;

    // curl through the proxy the window shows, while the window's loop keeps running.
    auto fetch = std::async(std::launch::async, [socks] {
      return rt::run_output({"curl", "-sS", "--max-time", "20", "--retry", "5", "--retry-connrefused", "--socks5-hostname",
                             socks, "http://intranet.demo/"});
    });
    ASSERT_TRUE(Until([&] { return fetch.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
    auto page = fetch.get();
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_NE(page->output.find("Welcome to the demo intranet"), std::string::npos) << page->output;

    // The page's bytes reach the status line within a few ticks of the window's timer.
    EXPECT_TRUE(Until(
        [&] { return status->text().contains(QStringLiteral("↓")) && !status->text().contains(QStringLiteral("↓ 0 B")); },
        5000))
        << status->text().toStdString();

    if (shots && *shots) {
      QTest::qWait(300);  // let the last repaint land in the X server
      auto pic = QGuiApplication::primaryScreen()->grabWindow(win->winId());
      std::string path = std::string(shots) + "/window-" + lang + ".png";
      EXPECT_TRUE(pic.save(QString::fromStdString(path), "PNG")) << path;
    }

    win->findChild<QPushButton*>("connectBtn")->click();
    EXPECT_EQ(status->text().toStdString(), i18n::Translate("Disconnected"));
    EXPECT_TRUE(gw.WaitEvent("logout", std::chrono::seconds(20))) << gw.EventsText();
    // The session's end reaches the window while it keeps running.
    ASSERT_TRUE(Until([&] { return w->Logs().find("control: logout") != std::string::npos || !w->HasSession(); }, 20000));
    w->Shutdown();
  }
}

}  // namespace
