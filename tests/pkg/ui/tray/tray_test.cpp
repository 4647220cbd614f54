// The tray icon on a real X server (Xvfb) with a real tray host (trayer), driven with the
// mouse the way a person does: its state follows the session, its menu connects the saved
// profiles and disconnects, and it shows and hides the window.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>

#include "pkg/i18n/i18n.hpp"
#include "pkg/secrets/secrets.hpp"
#include "pkg/ui/window.hpp"
#include "tests/pkg/ui/scripted_provider.hpp"
#include "tests/pkg/ui/until.hpp"
#include "tests/pkg/ui/xvfb.hpp"
#include "tests/support/files.hpp"
#include "tests/support/memory_keyring.hpp"

namespace {

using uitest::Until;

// Registers the X server environment with a tray host requested, once for the whole program,
// before any fixture runs; SetUp below skips every test when it reports something missing.
const auto* const XvfbEnv = ::testing::AddGlobalTestEnvironment(new uitest::XvfbEnvironment(/*with_tray=*/true));

// Each test starts a fresh window over a temporary config directory that holds two saved profiles,
// with an in-memory keyring in place of the desktop one.
class WindowTray : public ::testing::Test {
 protected:
  void SetUp() override {
    // Missing() returns a description of what could not be started; a non-empty one skips the test
    // and prints that description as the reason.
    if (!uitest::XvfbEnvironment::Missing().empty()) GTEST_SKIP() << uitest::XvfbEnvironment::Missing();
    // The window reads its profiles from this directory, which is what makes the "office" and
    // "lab" entries written below appear in the tray menu.
    setenv("TARNWICK_CONFIG_DIR", dir_.GetPath().c_str(), 1);
    // The previous backend is kept so TearDown can put it back for later tests.
    previous_keyring_ = secrets::SetBackend(keyring_);
    // Pinned to English because the menu texts, tooltips and status lines are compared as English
    // strings.
    i18n::SetLang("en");
    // "office" has its password in the keyring; "lab" has none.
    testsupport::WriteFile(dir_.File("profiles.json"), R"({"version":3,"profiles":[
      {"id":"p-1","provider":"scripted","name":"office","gateway":"198.18.0.1:443","account":"alice","remember":true},
      {"id":"p-2","provider":"scripted","name":"lab","gateway":"198.18.0.9","account":"bob"}],
      "settings":{"lang":"en"}})");
    // The provider, gateway and account match the "office" profile exactly, so connecting it needs
    // no typed password; Set returns a falsy value on success.
    ASSERT_FALSE(secrets::Set("scripted", "198.18.0.1:443", "alice", "from the keyring"));
    // Only the scripted provider is offered and the start options are left empty, so nothing
    // connects by itself.
    w_ = ui::Window::Create({provider_}, {});
    w_->MainWindow()->show();
    tray_ = w_->Tray();
    ASSERT_NE(tray_, nullptr) << w_->Logs();
    // Pick and the click test send their mouse events to the icon's own window, so the test waits
    // up to 10 s for the tray host to embed and show it.
    ASSERT_TRUE(Until([&] { return tray_->isVisible() && IconWidget() && IconWidget()->isVisible(); }, 10000));
  }
  // Shutdown comes before the window is released; the keyring is restored only when SetUp got as
  // far as replacing it.
  void TearDown() override {
    if (w_) w_->Shutdown();
    w_.reset();
    provider_.reset();
    if (previous_keyring_) secrets::SetBackend(previous_keyring_);
  }

  // The window the toolkit put into the tray host for the icon.
  static QWidget* IconWidget() {
    // Found by the toolkit's class name; returns nullptr while the tray host has not yet taken the
    // icon.
    for (auto* w : QApplication::topLevelWidgets())
      if (std::string_view(w->metaObject()->className()) == "QSystemTrayIconSys") return w;
    return nullptr;
  }
  // Reads the main window's status label, the same text the tray tooltip repeats after its prefix.
  std::string Status() const { return w_->MainWindow()->findChild<QLabel*>("status")->text().toStdString(); }
  std::string ToolTip() const { return tray_->toolTip().toStdString(); }
  // The colour of the icon's disc: green while connected, grey otherwise.
  std::string Disc() const { return tray_->icon().pixmap(32, 32).toImage().pixelColor(6, 16).name().toStdString(); }
  // Compares the whole entry text; a miss records a non-fatal failure and returns nullptr, so
  // callers must check before using the result.
  QAction* Entry(const std::string& text) const {
    for (auto* a : tray_->contextMenu()->actions())
      if (a->text().toStdString() == text) return a;
    ADD_FAILURE() << "no tray menu entry " << text;
    return nullptr;
  }
  // Right-clicks the icon and picks `text` from the menu that opens.
  void Pick(const std::string& text) {
    // The tray host delivers the click asynchronously, hence the wait below for the menu to show.
    QTest::mouseClick(IconWidget(), Qt::RightButton);
    QMenu* menu = tray_->contextMenu();
    ASSERT_TRUE(Until([&] { return menu->isVisible(); }, 5000)) << "the tray menu did not open";
    QAction* a = Entry(text);
    ASSERT_NE(a, nullptr);
    // A click on a disabled entry would do nothing and the test would then time out on a later
    // wait; failing here names the entry instead.
    ASSERT_TRUE(a->isEnabled()) << text;
    // The click lands at the centre of the entry's own rectangle inside the open menu, as a person
    // would aim it.
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
  }

  testsupport::TempDir dir_{"tw-ui-tray"};
  std::shared_ptr<uitest::ScriptedProvider> provider_ = std::make_shared<uitest::ScriptedProvider>();
  std::shared_ptr<testsupport::MemoryKeyring> keyring_ = std::make_shared<testsupport::MemoryKeyring>();
  std::shared_ptr<secrets::Backend> previous_keyring_;
  std::shared_ptr<ui::Window> w_;
  // Taken from the window in SetUp; null until then.
  QSystemTrayIcon* tray_ = nullptr;
};

// The expected colours of the sample pixel that Disc reads, with no session and while connected.
const std::string Grey = "#8a8a8a", Green = "#2e9d4f";

TEST_F(WindowTray, StateAndMenuFollowTheSession) {
  EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  EXPECT_EQ(ToolTip(), "Tarn Wick — Disconnected");
  EXPECT_EQ(Disc(), Grey);
  std::vector<std::string> entries;
  for (auto* a : tray_->contextMenu()->actions())
    if (!a->isSeparator()) entries.push_back(a->text().toStdString());
  // Separators are skipped; one Connect entry per stored profile, in store order, sits between the
  // show/hide entry and Disconnect.
  EXPECT_EQ(entries, (std::vector<std::string>{"Show or hide the window", "Connect office", "Connect lab", "Disconnect", "Quit"}));
  // With no session there is nothing to disconnect.
  EXPECT_FALSE(Entry("Disconnect")->isEnabled());

  // A profile without a stored password says so and stays disconnected.
  Pick("Connect lab");
  // "lab" has no keyring entry, so the connect stops in the window and the provider never sees a
  // request.
  EXPECT_TRUE(Until([&] { return Status() == "Error: password is required"; }, 5000)) << Status();
  EXPECT_TRUE(provider_->RequestsCopy().empty());

  Pick("Connect office");
  // Up to 10 s because the tray path goes through the same asynchronous connect as the window's
  // button.
  ASSERT_TRUE(Until([&] { return Status().rfind("Connected \"office\"", 0) == 0; }, 10000)) << Status();
  ASSERT_EQ(provider_->RequestsCopy().size(), 1u);
  EXPECT_EQ(provider_->RequestsCopy()[0].Profile.Name, "office");
  // The password came from the keyring entry stored in SetUp, not from anything typed.
  EXPECT_EQ(provider_->RequestsCopy()[0].Secret, "from the keyring");
  EXPECT_EQ(ToolTip().rfind("Tarn Wick — Connected \"office\"", 0), 0u) << ToolTip();
  EXPECT_EQ(Disc(), Green);
  // While a session exists every Connect entry is disabled and only Disconnect is enabled.
  EXPECT_FALSE(Entry("Connect office")->isEnabled());
  EXPECT_FALSE(Entry("Connect lab")->isEnabled());
  EXPECT_TRUE(Entry("Disconnect")->isEnabled());

  Pick("Disconnect");
  ASSERT_TRUE(Until([&] { return Status() == "Disconnected"; }, 5000)) << Status();
  // Exactly one disconnect reached the scripted session, so the menu entry does not call it twice.
  EXPECT_EQ(provider_->LastSession()->DisconnectCalls, 1);
  EXPECT_EQ(ToolTip(), "Tarn Wick — Disconnected");
  EXPECT_EQ(Disc(), Grey);
  EXPECT_TRUE(Entry("Connect office")->isEnabled());
  EXPECT_FALSE(Entry("Disconnect")->isEnabled());
}

TEST_F(WindowTray, ClickAndMenuShowAndHideTheWindow) {
  auto* win = w_->MainWindow();
  ASSERT_TRUE(win->isVisible());
  // A left click on the icon toggles the main window; each step waits because the window's
  // visibility changes through the event loop.
  QTest::mouseClick(IconWidget(), Qt::LeftButton);
  EXPECT_TRUE(Until([&] { return !win->isVisible(); }, 5000)) << "a click on the icon did not hide the window";
  QTest::mouseClick(IconWidget(), Qt::LeftButton);
  EXPECT_TRUE(Until([&] { return win->isVisible(); }, 5000)) << "a second click did not show it again";
  // The menu entry toggles the same way as the click, starting from the visible state the second
  // click left.
  Pick("Show or hide the window");
  EXPECT_TRUE(Until([&] { return !win->isVisible(); }, 5000));
  Pick("Show or hide the window");
  EXPECT_TRUE(Until([&] { return win->isVisible(); }, 5000));
}

}  // namespace
