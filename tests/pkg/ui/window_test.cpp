// The real window under the offscreen platform, driven through its widgets, with a
// scripted provider behind the provider contract.
#include "pkg/ui/window.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "pkg/i18n/i18n.hpp"
#include "pkg/netcfg/netcfg.hpp"
#include "pkg/store/store.hpp"
#include "pkg/sysproxy/sysproxy.hpp"
#include "tests/pkg/ui/scripted_provider.hpp"
#include "tests/pkg/ui/until.hpp"
#include "tests/support/files.hpp"
#include "tests/support/memory_keyring.hpp"

namespace {

using testsupport::ReadFile;
using testsupport::SplitLines;
using testsupport::TempDir;

// One QApplication for the whole test program on the offscreen platform, which needs no display; a
// QT_QPA_PLATFORM already set by the caller is kept, since the last argument of setenv is 0.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Static because QApplication keeps references to argc and argv, which must stay valid for as
    // long as the application exists.
    static int argc = 1;
    static char name[] = "tw_test_ui";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  // Destroys the application only after every test has run.
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QApplication> app_;
};
const auto* const QtEnv = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

using uitest::Until;

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path would point the window's config directory at the current directory.
    ASSERT_FALSE(dir_.GetPath().empty());
    setenv("TARNWICK_CONFIG_DIR", dir_.GetPath().c_str(), 1);
    // The desktop proxy tool works on a private keyfile, never on the host's settings.
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    // The keyfile backend keeps its file under this directory, so proxy settings written by the
    // window stay inside the temporary directory.
    setenv("XDG_CONFIG_HOME", dir_.GetPath().c_str(), 1);
    previous_keyring_ = secrets::SetBackend(keyring_);
    i18n::SetLang("en");
  }
  void TearDown() override {
    if (w_) w_->Shutdown();
    w_.reset();
    provider_.reset();
    // Restored unconditionally, which also undoes the real keyring backend that one test installs.
    secrets::SetBackend(previous_keyring_);
  }

  // Creates and shows the window; tests that need a seeded store call WriteStore first, because
  // the window reads the store when it is created.
  void Open(ui::StartOptions opts = {}) {
    w_ = ui::Window::Create({provider_}, opts);
    w_->MainWindow()->show();
  }
  // A missing widget records a non-fatal failure naming it and yields nullptr.
  template <class W>
  W* Find(const char* name) {
    auto* w = w_->MainWindow()->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QLineEdit* Edit(const char* name) { return Find<QLineEdit>(name); }
  QPushButton* Button(const char* name) { return Find<QPushButton>(name); }
  std::string Status() { return Find<QLabel>("status")->text().toStdString(); }
  std::string LogView() { return Find<QPlainTextEdit>("logView")->toPlainText().toStdString(); }
  // Substring search over everything the window has logged so far, so a line logged earlier in the
  // test still matches.
  bool Logged(const std::string& s) { return w_->Logs().find(s) != std::string::npos; }
  // Opens the profiles file afresh on each call, so it checks what the window wrote to disk rather
  // than what it holds in memory; returns nullptr after recording a failure when the file cannot
  // be opened.
  std::unique_ptr<store::Store> Store() {
    auto st = store::OpenAt(dir_.File("profiles.json"));
    EXPECT_TRUE(st) << st.error().message();
    return st ? std::move(*st) : nullptr;
  }
  void WriteStore(const std::string& json) { testsupport::WriteFile(dir_.File("profiles.json"), json); }
  // Fills the common entries of a new profile.
  void Type(const std::string& name, const std::string& gw, const std::string& acct, const std::string& pw) {
    Edit("profileName")->setText(QString::fromStdString(name));
    Edit("gateway")->setText(QString::fromStdString(gw));
    Edit("account")->setText(QString::fromStdString(acct));
    Edit("secret")->setText(QString::fromStdString(pw));
  }
  // Returns nullptr when no captcha dialog exists, which the captcha test uses both to check that
  // none was created and to wait until a closed one is gone.
  QDialog* Captcha() { return w_->MainWindow()->findChild<QDialog*>("captchaDialog"); }

  TempDir dir_{"tw-ui"};
  std::shared_ptr<uitest::ScriptedProvider> provider_ = std::make_shared<uitest::ScriptedProvider>();
  std::shared_ptr<testsupport::MemoryKeyring> keyring_ = std::make_shared<testsupport::MemoryKeyring>();
  std::shared_ptr<secrets::Backend> previous_keyring_;
  std::shared_ptr<ui::Window> w_;
};

TEST(WindowText, TrimLogKeepsTheLastPieces) {
  std::string log;
  for (int i = 1; i <= 600; i++) log += "line " + std::to_string(i) + "\n";
  auto shown = ui::TrimLog(log);
  auto lines = SplitLines(shown);
  ASSERT_EQ(lines.size(), 499u);
  EXPECT_EQ(lines.front(), "line 102");
  EXPECT_EQ(lines.back(), "line 600");
  EXPECT_EQ(ui::TrimLog("a\nb\n"), "a\nb\n");
  EXPECT_EQ(ui::TrimLog(""), "");
}

// Sizes below 1024 stay in bytes; larger ones use one decimal in KiB or MiB, e.g. 1536 is 1.5 KiB.
TEST(WindowText, TrafficFigures) {
  const std::pair<uint64_t, std::string> bytes[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {5 * 1024 * 1024, "5.0 MiB"}};
  for (auto& [b, want] : bytes) EXPECT_EQ(ui::ByteText(b), want) << b;
  // The fourth counter is the downloaded total and the second the uploaded one: down goes 4096 to
  // 8192 over 2 s, giving 8.0 KiB at 2.0 KiB/s; up goes 1000 to 3048, giving 3.0 KiB at 1.0 KiB/s.
  core::Stats before{0, 1000, 0, 4096, true}, now{0, 1000 + 2048, 0, 4096 + 4096, true};
  EXPECT_EQ(ui::TrafficText(now, before, 2.0), "↓ 8.0 KiB (2.0 KiB/s) ↑ 3.0 KiB (1.0 KiB/s)");
  // A counter that went backwards (a new session) shows no rate rather than a huge one.
  EXPECT_EQ(ui::TrafficText(before, now, 1.0), "↓ 4.0 KiB (0 B/s) ↑ 1000 B (0 B/s)");
}

// An autosave must not write while the entries are still changing, and it must write one profile
// once they settle.
TEST_F(Window, AutosaveWaitsForTypingToPause) {
  Open();
  Edit("account")->setText("alice");
  // Three edits 200 ms apart: none saves, the pause after the last does, once.
  for (auto gw : {"198.18.0.1", "198.18.0.1:44", "198.18.0.1:443"}) {
    Edit("gateway")->setText(gw);
    QTest::qWait(200);
    EXPECT_FALSE(std::filesystem::exists(dir_.File("profiles.json"))) << "saved before the pause, at " << gw;
  }
  // Up to 3 s for the delayed write after the last edit.
  ASSERT_TRUE(Until([&] { return std::filesystem::exists(dir_.File("profiles.json")); }, 3000));
  auto st = Store();
  auto ps = st->Profiles();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].Gateway, "198.18.0.1:443");
  // With no name typed, the profile is named account@gateway from the entries.
  EXPECT_EQ(ps[0].Name, "alice@198.18.0.1:443") << "a nameless profile is named account@gateway";
  EXPECT_EQ(ps[0].Provider, "scripted");
  // The mtu field was never typed, yet it is stored with its default, so fields the user did not
  // touch are saved too.
  EXPECT_EQ(ps[0].Fields.at("mtu"), "1400");
  // After the autosave the window treats the new profile as the selected one, both by ID and in
  // the selector.
  EXPECT_EQ(w_->CurrentID(), ps[0].ID);
  EXPECT_EQ(Find<QComboBox>("profileSel")->currentText().toStdString(), ps[0].Name);
}

TEST_F(Window, ProfileButtons) {
  Open();
  // Nothing typed: nothing to save.
  Button("saveBtn")->click();
  // An empty form logs the reason and writes no file at all.
  EXPECT_TRUE(Logged("[gui] nothing to save (enter at least a profile name)"));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("profiles.json")));

  Type("office", "198.18.0.1:443", "alice", "");
  Find<QLineEdit>("field:mtu")->setText("1300");
  Button("saveBtn")->click();
  EXPECT_TRUE(Logged("[gui] profile saved: office"));
  std::string office = w_->CurrentID();
  ASSERT_FALSE(office.empty());

  // New keeps the entries and stores them as a second profile.
  Button("newBtn")->click();
  EXPECT_TRUE(w_->CurrentID().empty());
  EXPECT_EQ(Edit("profileName")->text(), "");
  EXPECT_EQ(Edit("gateway")->text(), "198.18.0.1:443");
  Edit("profileName")->setText("lab");
  Button("saveBtn")->click();
  std::string lab = w_->CurrentID();
  EXPECT_NE(lab, office);
  auto* sel = Find<QComboBox>("profileSel");
  ASSERT_EQ(sel->count(), 2);

  // Selecting applies a stored profile to every entry and field.
  Find<QLineEdit>("field:mtu")->setText("9000");
  sel->setCurrentIndex(0);
  EXPECT_EQ(w_->CurrentID(), office);
  EXPECT_EQ(Edit("profileName")->text(), "office");
  EXPECT_EQ(Find<QLineEdit>("field:mtu")->text(), "1300");

  // Export both, delete one, import the export back.
  std::string exported = dir_.File("out/export.json");
  std::filesystem::create_directories(dir_.File("out"));
  // ExportTo and ImportFrom take the path directly; the file-dialog test below goes through the
  // buttons instead.
  w_->ExportTo(exported);
  EXPECT_TRUE(Logged("[gui] profiles exported to " + exported));
  EXPECT_NE(ReadFile(exported).find("\"lab\""), std::string::npos);

  // Deletes the selected profile, office, and leaves the window with no current profile.
  Button("delBtn")->click();
  EXPECT_TRUE(Logged("[gui] profile deleted"));
  EXPECT_TRUE(w_->CurrentID().empty());
  ASSERT_EQ(Store()->Profiles().size(), 1u);
  EXPECT_EQ(sel->count(), 1);
  // Past the autosave delay the deleted profile has not come back under a new ID.
  QTest::qWait(1200);
  EXPECT_EQ(Store()->Profiles().size(), 1u);

  // The export holds office and lab while the store holds lab only; ending with 2 profiles means
  // lab was not added a second time.
  w_->ImportFrom(exported);
  EXPECT_TRUE(Logged("[gui] imported 2 profile(s)"));
  EXPECT_EQ(Store()->Profiles().size(), 2u);
  EXPECT_EQ(sel->count(), 2);

  // Bad files are reported and change nothing.
  testsupport::WriteFile(dir_.File("bad.json"), "{not json");
  w_->ImportFrom(dir_.File("bad.json"));
  // Each failure is only logged with its prefix, and the store keeps its two profiles.
  EXPECT_TRUE(Logged("[gui] import: store: import: "));
  w_->ImportFrom(dir_.File("missing.json"));
  EXPECT_TRUE(Logged("[gui] import: open " + dir_.File("missing.json")));
  w_->ExportTo(dir_.File("no/such/dir/x.json"));
  EXPECT_TRUE(Logged("[gui] export: open "));
  EXPECT_EQ(Store()->Profiles().size(), 2u);
}

// The real dialogs, answered the way a person does: the file name typed into the dialog's
// own entry and its Save/Open button pressed. Cancelling writes and imports nothing.
TEST_F(Window, ExportAndImportThroughTheFileDialogs) {
  // Two profiles seeded before Open, so the export has both names to write.
  WriteStore(R"({"version":3,"profiles":[
    {"id":"p-1","provider":"scripted","name":"office","gateway":"198.18.0.1:443","account":"alice"},
    {"id":"p-2","provider":"scripted","name":"lab","gateway":"198.18.0.9","account":"bob"}],"last":"p-2"})");
  Open();
  // Clicks `button`, answers the dialog that opens with `path` (or cancels it with an empty
  // one) and waits until the dialog is gone.
  auto answer = [&](const char* button, const char* dialog, const std::string& path, QDialogButtonBox::StandardButton ok) {
    Button(button)->click();
    // A QPointer turns null once the dialog object is deleted; the wait at the end relies on the
    // window deleting the dialog after it closes.
    QPointer<QFileDialog> dlg = w_->MainWindow()->findChild<QFileDialog*>(dialog);
    ASSERT_TRUE(dlg) << dialog;
    ASSERT_TRUE(Until([&] { return dlg->isVisible(); }, 5000));
    // Only the toolkit's own, non-native dialog has the buttonBox and fileNameEdit children looked
    // up below.
    EXPECT_TRUE(dlg->testOption(QFileDialog::DontUseNativeDialog));
    auto* box = dlg->findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_NE(box, nullptr);
    if (path.empty()) {
      box->button(QDialogButtonBox::Cancel)->click();
    } else {
      auto* entry = dlg->findChild<QLineEdit*>("fileNameEdit");
      ASSERT_NE(entry, nullptr);
      // Key clicks reach the entry only once its dialog is the active window.
      dlg->activateWindow();
      EXPECT_TRUE(QTest::qWaitForWindowActive(dlg));
      entry->setFocus();
      // Selecting first makes the typed path replace any name the dialog filled in.
      entry->selectAll();
      QTest::keyClicks(entry, QString::fromStdString(path));
      ASSERT_NE(box->button(ok), nullptr);
      // The dialog enables its Save or Open button only once a file name is present.
      ASSERT_TRUE(box->button(ok)->isEnabled());
      // A question the dialog should not ask (replace a file?) would hold the click in its
      // own loop: answer it with a failure instead of waiting for the test's time limit.
      QObject guard;
      // Bound to guard, so the check is dropped if the click returns and guard goes out of scope
      // before the 10 s pass.
      QTimer::singleShot(10000, &guard, [] {
        if (auto* m = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
          ADD_FAILURE() << "the file dialog asked: " << m->text().toStdString();
          m->reject();
        }
      });
      box->button(ok)->click();
    }
    ASSERT_TRUE(Until([&] { return dlg.isNull(); }, 5000)) << dialog << " stayed open";
  };
  std::filesystem::create_directories(dir_.File("out"));
  std::string exported = dir_.File("out/export.json");

  // Cancelling the export writes no file.
  answer("exportBtn", "exportDialog", "", QDialogButtonBox::Save);
  EXPECT_FALSE(std::filesystem::exists(exported));
  answer("exportBtn", "exportDialog", exported, QDialogButtonBox::Save);
  EXPECT_TRUE(Logged("[gui] profiles exported to " + exported));
  auto text = ReadFile(exported);
  EXPECT_NE(text.find("\"office\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"lab\""), std::string::npos) << text;

  // Into an empty store (deleting with the button would leave the entries filled, and their
  // autosave would store them again while the dialog is up).
  w_->Shutdown();
  w_.reset();
  WriteStore(R"({"version":3,"profiles":[]})");
  Open();
  answer("importBtn", "importDialog", "", QDialogButtonBox::Open);
  // Cancelling the import leaves the empty store empty.
  EXPECT_TRUE(Store()->Profiles().empty());
  answer("importBtn", "importDialog", exported, QDialogButtonBox::Open);
  EXPECT_TRUE(Logged("[gui] imported 2 profile(s)"));
  auto ps = Store()->Profiles();
  ASSERT_EQ(ps.size(), 2u);
  // The imported profiles keep the order they have in the export.
  EXPECT_EQ(ps[0].Name, "office");
  EXPECT_EQ(ps[1].Name, "lab");
  EXPECT_EQ(Find<QComboBox>("profileSel")->count(), 2);
}

// The routed proxy is on with its default address, yet no profiles file exists until a setting
// actually changes.
TEST_F(Window, RoutedProxySettingsAreWrittenOnlyWhenChanged) {
  Open();
  EXPECT_TRUE(Find<QCheckBox>("routeEnable")->isChecked());
  EXPECT_EQ(Edit("routeAddr")->text(), "127.0.0.1:1081");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("profiles.json")));
  // The store is read right after this edit with no wait, so the change is written at once, and
  // the spaces around the address are trimmed.
  Edit("routeAddr")->setText(" 127.0.0.1:2081 ");
  auto st = Store();
  EXPECT_EQ(st->Setting("route_proxy_addr"), "127.0.0.1:2081");
  EXPECT_EQ(st->Setting("route_proxy_enabled"), "true");
  EXPECT_TRUE(st->HasSetting("route_proxy_match"));
  EXPECT_EQ(Find<QLabel>("routeStatus")->text(), "Listen address: 127.0.0.1:2081");
  Find<QCheckBox>("routeEnable")->setChecked(false);
  EXPECT_EQ(Find<QLabel>("routeStatus")->text(), "Routed proxy disabled");
  // Unchecking both relabels the status and writes "false" at once.
  EXPECT_EQ(Store()->Setting("route_proxy_enabled"), "false");
}

TEST_F(Window, ConnectLocksShowsStatusWithCountersAndDisconnectUnlocks) {
  Open();
  // Spaces around the gateway and password are removed before the request is made; only the
  // password's trimming is logged.
  Type("office", " 198.18.0.1:443 ", "alice", "  s3cret ");
  Find<QCheckBox>("remember")->setChecked(true);
  Button("connectBtn")->click();
  EXPECT_TRUE(Logged("[gui] trimmed surrounding whitespace from the password"));
  // The connect finishes asynchronously, hence the wait for the status.
  ASSERT_TRUE(Until([&] { return Status().rfind("Connected", 0) == 0; }));
  auto reqs = provider_->RequestsCopy();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Secret, "s3cret");
  EXPECT_EQ(reqs[0].Profile.Gateway, "198.18.0.1:443");
  EXPECT_EQ(reqs[0].Options.at("route_proxy_enabled"), "true");
  // Four options reach the provider, the routed-proxy switch among them.
  EXPECT_EQ(reqs[0].Options.size(), 4u);
  // Profile name, tunnel address and mode, then the SOCKS and HTTP listen addresses, joined by
  // dashes.
  EXPECT_EQ(Status(),
            "Connected \"office\" — 198.18.0.2 (userspace) — SOCKS 127.0.0.1:1080 — HTTP 127.0.0.1:8080");
  EXPECT_TRUE(Logged("[gui] password saved to OS keyring"));
  // Get returns the stored value and whether one was found; with remember checked the trimmed
  // password was stored.
  EXPECT_EQ(secrets::Get("scripted", "198.18.0.1:443", "alice"), std::make_pair(std::string("s3cret"), true));

  // Locked: the profile and its fields; still usable: the rest.
  EXPECT_EQ(Button("connectBtn")->text(), "Disconnect");
  // The profile being used cannot be edited or switched while connected.
  for (auto name : {"profileSel", "providerSel", "gateway", "account", "secret", "remember", "newBtn", "saveBtn", "delBtn",
                    "field:mtu", "field:insecure", "field:tun_mode"})
    EXPECT_FALSE(w_->MainWindow()->findChild<QWidget*>(name)->isEnabled()) << name;
  // Renaming, export, import, routing, language and logging stay usable during a session.
  for (auto name : {"profileName", "exportBtn", "importBtn", "routeAddr", "langSel", "logCheck"})
    EXPECT_TRUE(w_->MainWindow()->findChild<QWidget*>(name)->isEnabled()) << name;
  EXPECT_TRUE(Find<QLabel>("lockHint")->isVisible());
  EXPECT_EQ(Find<QLabel>("lockHint")->text(), "Connected \"office\" — Disconnect to change profiles");

  // Live traffic, from the window's own one-second timer.
  auto s = provider_->LastSession();
  // First argument downloaded, second uploaded; the status picks them up on the window's next
  // one-second tick, hence up to 5 s.
  s->AddTraffic(3 * 1024 * 1024, 512 * 1024);
  ASSERT_TRUE(Until([&] { return Status().find("↓ 3.0 MiB") != std::string::npos; }, 5000)) << Status();
  EXPECT_NE(Status().find("↑ 512.0 KiB"), std::string::npos) << Status();
  EXPECT_EQ(Status().rfind("Connected \"office\" — 198.18.0.2", 0), 0u) << Status();

  // Disconnecting updates the status and unlocks the form within the click itself, since the
  // checks below do not wait.
  Button("connectBtn")->click();
  EXPECT_EQ(s->DisconnectCalls.load(), 1);
  EXPECT_EQ(Status(), "Disconnected");
  EXPECT_EQ(Button("connectBtn")->text(), "Connect");
  EXPECT_TRUE(Edit("gateway")->isEnabled());
  EXPECT_TRUE(Find<QWidget>("field:mtu")->isEnabled());
  EXPECT_FALSE(Find<QLabel>("lockHint")->isVisible());
}

TEST_F(Window, PasswordFromKeyringOrRequired) {
  Open();
  Type("office", "198.18.0.1:443", "alice", "");
  Button("connectBtn")->click();
  // With no typed or stored password the error shows at once and nothing is sent to the provider.
  EXPECT_EQ(Status(), "Error: password is required");
  EXPECT_TRUE(Logged("[gui] password is required"));
  EXPECT_TRUE(provider_->RequestsCopy().empty());

  // Returns a falsy value on success; the next connect finds this password and puts it into the
  // secret entry.
  ASSERT_FALSE(secrets::Set("scripted", "198.18.0.1:443", "alice", "from-keyring"));
  Find<QCheckBox>("remember")->setChecked(true);
  Button("connectBtn")->click();
  EXPECT_TRUE(Logged("[gui] using password from OS keyring"));
  EXPECT_EQ(Edit("secret")->text(), "from-keyring");
  auto reqs = provider_->RequestsCopy();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Secret, "from-keyring");
  ASSERT_TRUE(Until([&] { return Status().rfind("Connected", 0) == 0; }));
  Button("connectBtn")->click();

  // Without the remember box the stored password is cleared on connect.
  ASSERT_TRUE(Until([&] { return !w_->HasSession(); }));
  Find<QCheckBox>("remember")->setChecked(false);
  Button("connectBtn")->click();
  ASSERT_TRUE(Until([&] { return Logged("[gui] stored password cleared (remember disabled)"); }));
  // Second member false: nothing is stored any more for this gateway and account.
  EXPECT_FALSE(secrets::Get("scripted", "198.18.0.1:443", "alice").second);
}

TEST_F(Window, ConnectRefusedAndSessionErrorUnlock) {
  // The provider refuses the connect itself, so the error is shown within the click and no session
  // is created.
  provider_->Plan.ConnectError = rt::Error("scripted: bad gateway");
  Open();
  Type("office", "198.18.0.1:443", "alice", "pw");
  Button("connectBtn")->click();
  EXPECT_EQ(Status(), "Error: scripted: bad gateway");
  EXPECT_TRUE(Logged("[gui] connect failed: scripted: bad gateway"));
  EXPECT_FALSE(w_->HasSession());
  EXPECT_TRUE(Edit("gateway")->isEnabled());

  provider_->Plan.ConnectError = {};
  // This time the connect succeeds and the session ends later with this error, which must also end
  // the session and unlock the form.
  provider_->Plan.FailAfterConnect = rt::Error("session: tunnel lost");
  Button("connectBtn")->click();
  ASSERT_TRUE(Until([&] { return Status() == "Error: session: tunnel lost"; })) << Status();
  EXPECT_TRUE(Logged("[gui] error: session: tunnel lost"));
  EXPECT_FALSE(w_->HasSession());
  EXPECT_EQ(Button("connectBtn")->text(), "Connect");
  EXPECT_TRUE(Edit("gateway")->isEnabled());
}

TEST_F(Window, CaptchaDialogAnswers) {
  // Encodes a white image of the given size as PNG bytes in memory.
  auto white_png = [](int width, int height) {
    QImage img(width, height, QImage::Format_RGB32);
    img.fill(Qt::white);
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return std::vector<uint8_t>(png.begin(), png.end());
  };
  // A tiny PNG the dialog can show; a real picture too large to be a captcha, and bytes that
  // are no picture at all, which the decoder never sees.
  const std::vector<uint8_t> picture = white_png(60, 20);
  const std::string page = "<html>busy</html>";
  // Want is the exact answer string the provider receives for the captcha.
  struct Case {
    std::optional<std::vector<uint8_t>> Image;
    std::string Typed;  // "" with Cancel == true presses Cancel
    bool Cancel;
    std::string Want;
  };
  // Spaces typed around the answer are trimmed; 1500 wide is past the 1024 limit; the HTML page is
  // rejected by its bytes before any decoding.
  const Case cases[] = {
      {picture, "  k7x2 ", false, "k7x2"},
      {picture, "", true, "error: captcha cancelled"},
      {std::vector<uint8_t>{}, "", false, "error: empty captcha image"},
      {white_png(1500, 20), "", false,
       "error: captcha: the picture's size 1500x20 is outside 1x1 to 1024x1024"},
      {std::vector<uint8_t>(page.begin(), page.end()), "", false,
       "error: captcha: the picture is not a PNG, JPEG or GIF image"},
  };
  Open();
  Type("office", "198.18.0.1:443", "alice", "pw");
  // Answers accumulate across cases, so n is the number expected before the current one.
  size_t n = 0;
  for (auto& c : cases) {
    provider_->Plan.Captcha = c.Image;
    Button("connectBtn")->click();
    // Rejected pictures never open a dialog; the window answers the provider with the error string
    // itself.
    if (c.Want.rfind("error: captcha:", 0) == 0 || c.Want == "error: empty captcha image") {
      EXPECT_EQ(Captcha(), nullptr);
    } else {
      ASSERT_TRUE(Until([&] { return Captcha() != nullptr && Captcha()->isVisible(); }));
      auto* dlg = Captcha();
      EXPECT_EQ(dlg->windowTitle(), "CAPTCHA required");
      EXPECT_FALSE(dlg->findChild<QLabel*>("captchaImage")->pixmap().isNull()) << "the picture is shown";
      auto* entry = dlg->findChild<QLineEdit*>("captchaEntry");
      // OK with nothing typed keeps the dialog open.
      dlg->findChild<QPushButton*>("captchaOK")->click();
      QTest::qWait(50);
      EXPECT_TRUE(dlg->isVisible());
      EXPECT_EQ(provider_->Answers().size(), n);
      if (c.Cancel) {
        dlg->findChild<QPushButton*>("captchaCancel")->click();
      } else {
        entry->setText(QString::fromStdString(c.Typed));
        dlg->findChild<QPushButton*>("captchaOK")->click();
      }
    }
    ASSERT_TRUE(Until([&] { return provider_->Answers().size() == n + 1; }));
    EXPECT_EQ(provider_->Answers()[n], c.Want);
    n++;
    // Error answers make the login fail; the status repeats the answer without its "error: "
    // prefix, e.g. "error: captcha cancelled" shows as "Error: login: captcha cancelled".
    if (c.Want.rfind("error", 0) == 0) {
      ASSERT_TRUE(Until([&] { return !w_->HasSession(); }));
      EXPECT_EQ(Status(), "Error: login: " + c.Want.substr(7));
    } else {
      ASSERT_TRUE(Until([&] { return Status().rfind("Connected", 0) == 0; }));
      // A successful case disconnects so the next case can connect again.
      Button("connectBtn")->click();
    }
    // The closed dialog must be deleted before the next case, or Captcha() could return the old
    // one.
    ASSERT_TRUE(Until([&] { return Captcha() == nullptr; }));
  }
}

TEST_F(Window, LanguageSwitchRelabelsAndKeepsTypedTexts) {
  Open();
  Type("office", "198.18.0.1:443", "alice", "pw");
  Find<QLineEdit>("field:mtu")->setText("1280");
  Find<QComboBox>("field:tun_mode")->setCurrentText("tun");
  Find<QCheckBox>("field:insecure")->setChecked(false);
  Find<QCheckBox>("remember")->setChecked(true);

  // Switching language relabels the form but keeps every typed value and choice, and saves the
  // language in the store.
  Find<QComboBox>("langSel")->setCurrentIndex(2);  // 中文
  EXPECT_EQ(i18n::Lang(), "zh");
  EXPECT_EQ(Button("connectBtn")->text(), "连接");
  EXPECT_EQ(Find<QLabel>("status")->text(), "未连接");
  EXPECT_EQ(w_->MainWindow()->windowTitle(), "VPN 客户端");
  EXPECT_EQ(Button("saveBtn")->text(), "保存配置");
  EXPECT_EQ(Edit("profileName")->text(), "office");
  EXPECT_EQ(Edit("gateway")->text(), "198.18.0.1:443");
  EXPECT_EQ(Edit("account")->text(), "alice");
  EXPECT_EQ(Edit("secret")->text(), "pw");
  EXPECT_EQ(Edit("secret")->placeholderText(), "密码");
  EXPECT_EQ(Find<QLineEdit>("field:mtu")->text(), "1280");
  EXPECT_EQ(Find<QComboBox>("field:tun_mode")->currentText(), "tun");
  EXPECT_FALSE(Find<QCheckBox>("field:insecure")->isChecked());
  EXPECT_TRUE(Find<QCheckBox>("remember")->isChecked());
  // The provider's display name stays the same in every language.
  EXPECT_EQ(Find<QComboBox>("providerSel")->currentText(), "Scripted VPN");
  EXPECT_EQ(Store()->Setting("lang"), "zh");

  // Back to English while connected: the rebuilt form is locked too.
  Button("connectBtn")->click();
  ASSERT_TRUE(Until([&] { return w_->HasSession() && Find<QLabel>("status")->text().startsWith("已连接"); }));
  // Index 1 is English; switching while connected rebuilds the form, and the rebuilt form must
  // stay locked.
  Find<QComboBox>("langSel")->setCurrentIndex(1);
  EXPECT_EQ(Button("connectBtn")->text(), "Disconnect");
  EXPECT_FALSE(Find<QLineEdit>("field:mtu")->isEnabled());
  EXPECT_EQ(Store()->Setting("lang"), "en");
}

TEST_F(Window, LogPaneShowsTheTailAndTheFileKeepsEverything) {
  // The scripted provider logs 600 lines, more than the pane keeps.
  provider_->Plan.LogLines = 600;
  Open();
  Type("office", "198.18.0.1:443", "alice", "pw");
  Button("connectBtn")->click();
  ASSERT_TRUE(Until([&] { return Status().rfind("Connected", 0) == 0; }));
  ASSERT_TRUE(Until([&] { return LogView().find("scripted: line 600") != std::string::npos; }));
  auto shown = SplitLines(LogView());
  // The pane keeps the last 499 lines, the same cut TrimLog makes.
  ASSERT_EQ(shown.size(), 499u);
  EXPECT_EQ(shown.back(), "scripted: line 600");
  auto file = ReadFile(dir_.File("tarnwick.log"));
  // The file begins with a line naming itself, then holds every provider line.
  EXPECT_NE(file.find("[gui] log file: " + dir_.File("tarnwick.log") + "\n"), std::string::npos);
  EXPECT_NE(file.find("\nscripted: line 1\n"), std::string::npos);
  EXPECT_NE(file.find("\nscripted: line 600\n"), std::string::npos);
  // A doubled newline would mean a line was written with an extra line ending.
  EXPECT_EQ(file.find("\n\n"), std::string::npos) << "no line is doubled";
}

// An elevated window appends as root: a link in the user's directory must not send its
// lines into another file.
TEST_F(Window, LogFileIsNeverWrittenThroughALink) {
  // The victim file gets known contents, and the log path becomes a symlink pointing at it.
  testsupport::WriteFile(dir_.File("victim"), "untouched\n", 0644);
  ASSERT_EQ(::symlink(dir_.File("victim").c_str(), dir_.File("tarnwick.log").c_str()), 0);
  Open();
  // The window refuses to open the log through the link and logs the open error instead.
  ASSERT_TRUE(Until([&] { return Logged("[gui] log file: open " + dir_.File("tarnwick.log") + ": "); })) << w_->Logs();
  Type("office", "198.18.0.1:443", "alice", "pw");
  Button("connectBtn")->click();
  ASSERT_TRUE(Until([&] { return Status().rfind("Connected", 0) == 0; }));
  // Even after a connect produces log lines, the link target is unchanged.
  EXPECT_EQ(ReadFile(dir_.File("victim")), "untouched\n");
}

TEST_F(Window, UiThreadNeverWaitsForASlowDisconnect) {
  // Every disconnect in this test takes 5 s inside the provider.
  provider_->Plan.DisconnectTakes = std::chrono::seconds(5);
  Open();
  Type("office", "198.18.0.1:443", "alice", "pw");
  Button("connectBtn")->click();
  ASSERT_TRUE(Until([&] { return Status().rfind("Connected", 0) == 0; }));

  // The longest gap between two ticks of a 5 ms timer is how long the event loop stalled.
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0, max_stall = 0, stall_at = 0;
  QTimer tick;
  // A precise timer, so its ticks are not coalesced and the gaps measure the event loop rather
  // than timer slack.
  tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    qint64 now = clock.elapsed();
    if (now - last > max_stall) {
      max_stall = now - last;
      stall_at = now;
    }
    last = now;
  });
  tick.start(5);
  // Lets the ticks settle before the click, so the first gap is not counted as a stall.
  QTest::qWait(100);
  auto s = provider_->LastSession();
  qint64 clicked = clock.elapsed();
  Button("connectBtn")->click();
  qint64 handler_ms = clock.elapsed() - clicked;
  // Status and unlocking follow within the click, long before the provider returns.
  EXPECT_EQ(Status(), "Disconnected");
  EXPECT_TRUE(Edit("gateway")->isEnabled());
  // The session ends about 5 s later; the loop keeps turning all that time.
  QTest::qWait(5500);
  tick.stop();
  EXPECT_EQ(s->DisconnectCalls.load(), 1);
  // The click's own handler is what could wait for the provider; it must come back at once.
  // The loop as a whole is held to a looser bound: on a loaded machine the scheduler alone
  // can pause it for tens of milliseconds, while a wait for the provider would show 5 s.
  EXPECT_LT(handler_ms, 50) << "the disconnect handler took " << handler_ms << " ms";
  EXPECT_LT(max_stall, 500) << "the UI thread stalled for " << max_stall << " ms, ending " << stall_at - clicked
                            << " ms after the click";
}

TEST_F(Window, SystemProxyWhileConnectedAndRestoredAfterAFailure) {
  // Skipped unless gsettings exists and the proxy schema can be read.
  if (!netcfg::LookPath("gsettings") || !sysproxy::ReadSetting(sysproxy::Schema, "mode"))
    GTEST_SKIP() << "gsettings with the desktop proxy schemas is not installed";
  // Sets a known mode, 'auto', that the window must restore; WriteSetting returns a falsy value on
  // success.
  ASSERT_FALSE(sysproxy::WriteSetting(sysproxy::Schema, "mode", "'auto'"));
  provider_->Plan.FailAfterConnect = {};
  Open();
  auto* box = Find<QCheckBox>("setProxy");
  ASSERT_TRUE(box->isEnabled());
  box->setChecked(true);
  Type("office", "198.18.0.1:443", "alice", "pw");
  Button("connectBtn")->click();
  ASSERT_TRUE(Until([&] { return Logged("[gui] system proxy enabled"); }));
  // While connected the mode becomes manual and the SOCKS port is the session's 1080.
  EXPECT_EQ(*sysproxy::ReadSetting(sysproxy::Schema, "mode"), "'manual'");
  EXPECT_EQ(*sysproxy::ReadSetting("org.gnome.system.proxy.socks", "port"), "1080");
  // The PAC file sends traffic to the session's HTTP proxy first, then to its SOCKS proxy.
  EXPECT_EQ(ReadFile(dir_.File("vpn.pac")),
            "function FindProxyForURL(url, host) {\n  return \"PROXY 127.0.0.1:8080; SOCKS5 127.0.0.1:1080\";\n}\n");
  EXPECT_TRUE(Logged("[gui] PAC file written to " + dir_.File("vpn.pac")));
  // The user leaves; the session's later end puts the proxy back.
  Button("connectBtn")->click();
  ASSERT_TRUE(Until([&] { return *sysproxy::ReadSetting(sysproxy::Schema, "mode") == "'auto'"; }));

  // A session that dies on its own puts the proxy back too.
  provider_->Plan.FailAfterConnect = rt::Error("session: gone");
  Button("connectBtn")->click();
  ASSERT_TRUE(Until([&] { return Status() == "Error: session: gone"; }));
  EXPECT_EQ(*sysproxy::ReadSetting(sysproxy::Schema, "mode"), "'auto'");
}

TEST_F(Window, StartsWithoutKeyringProxyToolTrayOrPkexec) {
  // A real keyring backend given 500 ms, whose session bus is made unreachable on the next line.
  secrets::SetBackend(std::make_shared<secrets::KeyringBackend>(std::chrono::milliseconds(500)));
  // The bus address names a socket that does not exist in the temporary directory.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_.File("no-bus")).c_str(), 1);
  const char* path = std::getenv("PATH");
  std::string saved_path = path ? path : "";
  TempDir empty;
  // An empty PATH means no helper tool can be found while the window is created; PATH is restored
  // right after, so only the checks made during Open see it empty.
  setenv("PATH", empty.GetPath().c_str(), 1);
  Open();
  setenv("PATH", saved_path.c_str(), 1);
  auto* proxy = Find<QCheckBox>("setProxy");
  EXPECT_FALSE(proxy->isEnabled());
  EXPECT_EQ(proxy->text(), "Set system proxy (unsupported on this platform)");
  auto* elevate = Button("elevateBtn");
  EXPECT_FALSE(elevate->isEnabled());
  // Root needs no elevation; anyone else has no pkexec to ask here.
  EXPECT_EQ(elevate->text(), geteuid() == 0 ? "Already admin" : "Elevation unavailable");
  // The offscreen platform has no tray, and the window must still start.
  EXPECT_TRUE(Logged("[gui] no system tray on this desktop; running without a tray icon"));
  // The keyring failure is logged later, hence the wait.
  ASSERT_TRUE(Until([&] { return Logged("[gui] OS keyring unavailable; passwords are not remembered: "); }));
  EXPECT_TRUE(w_->MainWindow()->isVisible());
}

TEST_F(Window, StartOptionsSelectAndConnect) {
  WriteStore(R"({"version":3,"profiles":[
    {"id":"p-1","provider":"scripted","name":"office","gateway":"198.18.0.1:443","account":"alice","fields":{"mtu":"1300","gone":"x"}},
    {"id":"p-2","provider":"scripted","name":"lab","gateway":"198.18.0.9","account":"bob","remember":true}],"last":"p-1"})");
  ASSERT_FALSE(secrets::Set("scripted", "198.18.0.9", "bob", "pw"));
  // Options name office to select and lab to connect; the connect entry decides the selection even
  // though the store's last profile is p-1.
  Open({"office", "lab", false});
  EXPECT_EQ(w_->CurrentID(), "p-2") << "the connect key wins";
  // lab has remember set and a keyring entry, so its password is loaded without typing.
  EXPECT_EQ(Edit("secret")->text(), "pw");
  EXPECT_TRUE(Logged("[gui] password loaded from OS keyring"));
  // The connect starts on its own, with no click, within 3 s.
  ASSERT_TRUE(Until([&] { return !provider_->RequestsCopy().empty(); }, 3000));
  EXPECT_EQ(provider_->RequestsCopy()[0].Profile.Name, "lab");
  ASSERT_TRUE(Until([&] { return Status().rfind("Connected \"lab\"", 0) == 0; }));
}

}  // namespace
