// The window on a real X server (Xvfb) against the gateway simulator, one case per gateway
// family in userspace mode: connect (answering the captcha dialog where the gateway asks
// for one), fetch a page through the proxy the status line names, and disconnect. Each case
// saves a picture of the connected window; with TW_SCREENSHOT_DIR set they go there
// (./run screenshots), else to the test's build directory.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <regex>

#include "pkg/i18n/i18n.hpp"
#include "dptech/provider/provider.hpp"
#include "h3c/provider/provider.hpp"
#include "vone/provider/provider.hpp"
#include "pkg/rt/net.hpp"
#include "pkg/rt/process.hpp"
#include "pkg/ui/window.hpp"
#include "vone/client/gateway.hpp"
#include "tests/pkg/ui/until.hpp"
#include "tests/pkg/ui/xvfb.hpp"
#include "tests/support/files.hpp"
#include "tests/support/gatesim.hpp"

namespace {

using testsupport::TempDir;
using uitest::Until;

const auto* const XvfbEnv = ::testing::AddGlobalTestEnvironment(new uitest::XvfbEnvironment);

// Free ports for the proxies, so the test never meets another program's.
const providers::base::LocalProxies FreePorts{"127.0.0.1:0", "127.0.0.1:0"};

struct GatewayCase {
  std::string Name;  // the test's name
  std::string Family;
  std::string Lang;
  std::vector<std::string> SimArgs;
  std::string Fields;  // the profile's fields (JSON object members)
  std::function<std::shared_ptr<core::Provider>()> NewProvider;
  // How curl reaches the intranet: DPTech gateways hand out no name server, so by address.
  std::vector<std::string> Fetch;
  bool Captcha = false;  // the gateway asks for a captcha before the password counts
  std::string Shot;      // picture file name, without ".png"
};

// ctest names each case by this.
void PrintTo(const GatewayCase& c, std::ostream* os) { *os << c.Name; }

std::vector<GatewayCase> Cases() {
  auto h3c = [] { return std::make_shared<h3c::provider::Provider>(FreePorts); };
  auto dptech = [] { return std::make_shared<dptech::provider::Provider>(FreePorts); };
  auto vone = [] { return std::make_shared<vone::provider::Provider>(::vone::client::GatewayDeps(), FreePorts); };
  const std::string h3c_fields = R"("insecure": "true", "mtu": "1400", "tun_mode": "userspace")";
  const std::string vone_fields = R"("insecure": "true", "tun_mode": "userspace", "tls_backend": "builtin")";
  const std::vector<std::string> by_name{"--socks5-hostname", "http://intranet.demo/"};
  return {
      {"h3c_en", "h3c", "en", {}, h3c_fields, h3c, by_name, false, "window-en"},
      {"h3c_zh", "h3c", "zh", {}, h3c_fields, h3c, by_name, false, "window-zh"},
      {"dptech_en", "dptech", "en", {}, R"("insecure": "true", "tun_mode": "userspace")", dptech,
       {"--socks5", "http://198.18.0.1/"}, false, "window-dptech-en"},
      {"vone_en", "vone", "en", {"--captcha", "off"}, vone_fields, vone, by_name, false, "window-vone-en"},
      {"vone_captcha_zh", "vone", "zh", {"--captcha", "on"}, vone_fields, vone, by_name, true, "window-vone-captcha-zh"},
  };
}

std::string ShotDir() {
  const char* d = std::getenv("TW_SCREENSHOT_DIR");
  std::string dir = d && *d ? d : std::string(TW_UI_OUTPUT_DIR) + "/screenshots";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

// Saves what the X server shows of `w` and names the file in the test's log.
void SaveShot(QWidget* w, const std::string& name) {
  QTest::qWait(300);  // let the last repaint land in the X server
  auto pic = QGuiApplication::primaryScreen()->grabWindow(w->winId());
  std::string path = ShotDir() + "/" + name + ".png";
  EXPECT_TRUE(pic.save(QString::fromStdString(path), "PNG")) << path;
  std::cout << "screenshot: " << path << std::endl;
  ::testing::Test::RecordProperty("screenshot:" + name, path);
}

class WindowGateway : public ::testing::TestWithParam<GatewayCase> {};

TEST_P(WindowGateway, ConnectFetchDisconnect) {
  if (!uitest::XvfbEnvironment::Missing().empty()) GTEST_SKIP() << uitest::XvfbEnvironment::Missing();
  const auto& c = GetParam();
  testsupport::GatesimOptions go;
  go.Family = c.Family;
  go.Args = {"--backend", "internal"};
  go.Args.insert(go.Args.end(), c.SimArgs.begin(), c.SimArgs.end());
  testsupport::GatesimProcess gw(go);
  ASSERT_TRUE(gw.Ok()) << gw.Output();

  TempDir conf("tw-ui-gw");
  setenv("TARNWICK_CONFIG_DIR", conf.GetPath().c_str(), 1);
  testsupport::WriteFile(conf.File("profiles.json"), R"({
  "version": 3,
  "profiles": [
    {"id": "p-1", "provider": ")" + c.Family + R"(", "name": "simulated office", "gateway": ")" + gw.Addr() +
                                                         R"(", "account": "alice", "fields": {)" + c.Fields + R"(}}
  ],
  "last": "p-1",
  "settings": {"lang": ")" + c.Lang + R"(", "route_proxy_enabled": "false"}
})");
  auto w = ui::Window::Create({c.NewProvider()}, {});
  auto* win = w->MainWindow();
  win->show();
  win->resize(780, 760);  // room for the settings and the log in one picture
  auto* status = win->findChild<QLabel*>("status");
  win->findChild<QCheckBox*>("logCheck")->setChecked(true);
  win->findChild<QLineEdit*>("secret")->setText("pa ss&<word");
  win->findChild<QPushButton*>("connectBtn")->click();

  if (c.Captcha) {
    // The real dialog, answered with the text the simulator drew into its picture.
    QDialog* dlg = nullptr;
    ASSERT_TRUE(Until([&] { return (dlg = win->findChild<QDialog*>("captchaDialog")) && dlg->isVisible(); }, 30000))
        << w->Logs() << gw.EventsText();
    auto* pic = dlg->findChild<QLabel*>("captchaImage");
    ASSERT_NE(pic, nullptr);
    EXPECT_FALSE(pic->pixmap().isNull()) << "the gateway's picture is not shown";
    std::optional<std::string> ev;
    ASSERT_TRUE(Until([&] { return (ev = gw.WaitEvent("captcha text=", std::chrono::milliseconds(0))).has_value(); }, 10000))
        << gw.EventsText();
    std::string text = ev->substr(ev->find("captcha text=") + 13);
    SaveShot(dlg, c.Shot + "-dialog");
    dlg->findChild<QLineEdit*>("captchaEntry")->setText(QString::fromStdString(text));
    dlg->findChild<QPushButton*>("captchaOK")->click();
  }

  std::string connected_word = c.Lang == "zh" ? "已连接" : "Connected";
  // DPTech says "connected" once more when its proxies listen; the proxy is named then.
  ASSERT_TRUE(Until(
      [&] {
        return status->text().startsWith(QString::fromStdString(connected_word)) && status->text().contains("SOCKS ");
      },
      60000))
      << status->text().toStdString() << "\n"
      << w->Logs() << gw.EventsText();
  if (c.Captcha) {
    EXPECT_TRUE(gw.WaitEvent("login ok user=alice", std::chrono::seconds(5))) << gw.EventsText();
  }

  std::smatch m;
  std::string text = status->text().toStdString();
  ASSERT_TRUE(std::regex_search(text, m, std::regex("SOCKS (127\\.0\\.0\\.1:[0-9]+)"))) << text;
  std::string socks = m[1];
  EXPECT_NE(text.find("(userspace)"), std::string::npos) << text;

  // curl through the proxy the window shows, while the window's loop keeps running.
  auto fetch = std::async(std::launch::async, [&c, socks] {
    return rt::run_output(
        {"curl", "-sS", "--max-time", "20", "--retry", "5", "--retry-connrefused", c.Fetch[0], socks, c.Fetch[1]});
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

  SaveShot(win, c.Shot);

  win->findChild<QPushButton*>("connectBtn")->click();
  EXPECT_EQ(status->text().toStdString(), i18n::Translate("Disconnected"));
  std::optional<std::string> logout;
  EXPECT_TRUE(Until([&] { return (logout = gw.WaitEvent("logout user=alice", std::chrono::milliseconds(0))).has_value(); },
                    30000))
      << gw.EventsText();
  // The session ends while the window keeps running: its proxies stop listening, and the
  // end is no error.
  EXPECT_TRUE(Until([&] { return !rt::dial_tcp(rt::Context::background(), socks, std::chrono::seconds(2)); }, 20000))
      << "the proxy on " << socks << " outlived the session";
  EXPECT_EQ(status->text().toStdString(), i18n::Translate("Disconnected"));
  EXPECT_EQ(w->Logs().find("[gui] error"), std::string::npos) << w->Logs();
  w->Shutdown();
}

INSTANTIATE_TEST_SUITE_P(Families, WindowGateway, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<GatewayCase>& i) { return i.param.Name; });

}  // namespace
