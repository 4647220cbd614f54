// The window's side of a session: connect and disconnect, state events, the log, the
// captcha dialog, the desktop proxy while connected and the restart as administrator.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

#include "pkg/core/captcha.hpp"
#include "pkg/i18n/i18n.hpp"
#include "pkg/privilege/privilege.hpp"
#include "pkg/rt/text.hpp"
#include "pkg/secrets/secrets.hpp"
#include "pkg/ui/window.hpp"

namespace ui {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
QString T(std::string_view english) { return QString::fromStdString(i18n::Translate(english)); }
std::string S(const QString& s) { return s.toStdString(); }

// Steady clock, so only differences between two readings mean anything; a wall-clock change cannot
// skew the traffic rates.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// The observer handed to one Connect. It carries the connect's number, so the window can
// tell the events of the current session from the late ones of a session already left;
// it holds the window only weakly, so a provider task that outlives the window finds
// nothing to call.
class Window::SessionObserver final : public core::Observer {
 public:
  SessionObserver(std::weak_ptr<Window> w, uint64_t gen) : w_(std::move(w)), gen_(gen) {}
  // With the window gone, the captcha fails at once as cancelled instead of leaving the provider
  // waiting for an answer nobody will give.
  rt::Result<std::string> OnCaptcha(const core::Captcha& c) override {
    auto w = w_.lock();
    if (!w) return rt::fail(rt::Error("captcha cancelled"));
    return w->OnCaptcha(gen_, c);
  }
  void OnLog(const std::string& line) override {
    if (auto w = w_.lock()) w->OnLog(line);
  }
  // Passing the connect's number lets HandleState tell this session's events from those of a newer
  // one.
  void OnState(const core::State& state, const rt::Error& err) override {
    if (auto w = w_.lock()) w->OnState(gen_, state, err);
  }

 private:
  std::weak_ptr<Window> w_;
  uint64_t gen_;
};

// Each logged line ends in '\n', so the text splits into newlines + 1 pieces with an empty last
// one. For "a\nb\nc\n" (4 pieces) and MaxLogPieces 2, two newlines are skipped, pos ends at 4, and
// "c\n" remains.
std::string TrimLog(const std::string& text) {
  size_t pieces = 1;
  for (char c : text)
    if (c == '\n') pieces++;
  if (pieces <= MaxLogPieces) return text;
  // Keep the last MaxLogPieces pieces: skip past the first (pieces - MaxLogPieces) newlines.
  size_t skip = pieces - MaxLogPieces, pos = 0;
  for (size_t i = 0; i < skip; i++) pos = text.find('\n', pos) + 1;
  return text.substr(pos);
}

// Below 1024 the count is exact. Above it, the value is divided by 1024 until it is under 1024 or
// has reached TiB, and shown with one decimal. For example, 1536 gives "1.5 KiB", and 5·1024^5
// stays in TiB as "5120.0 TiB".
std::string ByteText(uint64_t bytes) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double v = static_cast<double>(bytes);
  size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    u++;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

std::string TrafficText(const core::Stats& now, const core::Stats& before, double seconds) {
  auto rate = [&](uint64_t a, uint64_t b) {
    if (seconds <= 0 || a < b) return ByteText(0) + "/s";
    return ByteText(static_cast<uint64_t>(static_cast<double>(a - b) / seconds)) + "/s";
  };
  return fmt::format("↓ {} ({}) ↑ {} ({})", ByteText(now.RxBytes), rate(now.RxBytes, before.RxBytes), ByteText(now.TxBytes),
                     rate(now.TxBytes, before.TxBytes));
}

bool Window::HasSession() const {
  std::lock_guard lk(mu_);
  return session_ != nullptr;
}

std::string Window::Logs() const {
  std::lock_guard lk(log_mu_);
  return logs_;
}

// Any other state is shown by its own text, untranslated.
std::string Window::StateLabel(const core::State& s) const {
  if (s == core::StateError) return i18n::Translate("Error");
  if (s == core::StateConnected) return i18n::Translate("Connected");
  if (s == core::StateConnecting) return i18n::Translate("Connecting…");
  if (s == core::StateDisconnected) return i18n::Translate("Disconnected");
  return s;
}

// Clearing last_stats_ stops TickTraffic from appending traffic until a Connected state takes a
// fresh sample; base_status_ is the prefix it appends to.
void Window::SetStatus(const std::string& text) {
  base_status_ = text;
  last_stats_.reset();
  status_lbl_->setText(Q(text));
}

void Window::OnConnect() {
  std::shared_ptr<core::Session> running;
  {
    // Clearing session_ before Disconnect makes the session's number stale, so its closing events
    // take HandleState's late-event path.
    std::lock_guard lk(mu_);
    running = std::move(session_);
    session_.reset();
  }
  if (running) {
    running->Disconnect();  // returns at once; the end arrives as an event
    connect_btn_->setText(T("Connect"));
    SetStatus(i18n::Translate("Disconnected"));
    UpdateLock();
    RefreshTray();
    return;
  }
  // With no provider, nothing is trimmed or saved.
  if (!provider_) return;

  // Rewrites only when trimming changed something, so untouched fields emit no textChanged.
  auto retrim = [](QLineEdit* e) {
    auto t = rt::trim(S(e->text()));
    if (t != S(e->text())) e->setText(Q(t));
  };
  retrim(gateway_);
  retrim(account_);
  retrim(profile_name_);
  if (auto pw = rt::trim(S(secret_->text())); pw != S(secret_->text())) {
    secret_->setText(Q(pw));
    OnLog("[gui] trimmed surrounding whitespace from the password");
  }
  auto p = BuildProfile();
  std::string password = S(secret_->text());
  // The keyring is asked only for an empty field with remember on; a found password is also put
  // back into the field.
  if (password.empty() && remember_->isChecked()) {
    auto [pw, found] = secrets::Get(p.Provider, p.Gateway, p.Account);
    if (found) {
      secret_->setText(Q(pw));
      OnLog("[gui] using password from OS keyring");
      password = pw;
    }
  }
  if (password.empty()) {
    SetStatus(i18n::Translate("Error") + ": " + i18n::Translate("password is required"));
    OnLog("[gui] password is required");
    return;
  }
  // Held until the session reports Connected, when SavePendingSecret stores or deletes it; a
  // failed connect leaves it for the next attempt to overwrite.
  pending_secret_ = password;
  pending_key_prov_ = p.Provider;
  pending_key_gw_ = p.Gateway;
  pending_key_acct_ = p.Account;
  SetStatus(i18n::Translate("Connecting…"));
  {
    std::lock_guard lk(mu_);
    active_name_ = p.Name;
  }
  AutosaveNow();

  core::ConnectRequest req{p.Core(), password, RouteProxyOptions()};
  uint64_t gen;
  {
    std::lock_guard lk(mu_);
    // Every attempt takes a new number, failed ones included; HandleState's idle check relies on
    // this to see whether a newer attempt followed.
    gen = ++gen_;
  }
  // weak_from_this requires the window to be owned by a shared_ptr.
  auto ob = std::make_shared<SessionObserver>(weak_from_this(), gen);
  auto sess = provider_->Connect(rt::Context::background(), req, ob);
  if (!sess) {
    SetStatus(i18n::Translate("Error") + ": " + sess.error().message());
    OnLog("[gui] connect failed: " + sess.error().message());
    return;
  }
  {
    std::lock_guard lk(mu_);
    session_ = *sess;
    session_gen_ = gen;
  }
  connect_btn_->setText(T("Disconnect"));
  UpdateLock();
  RefreshTray();
}

// The error is logged at once on the calling thread. Its message is copied because err is a
// reference that does not outlive this call, and the status is built and applied later on the
// window's thread through Post.
void Window::OnState(uint64_t gen, const core::State& state, const rt::Error& err) {
  if (err) OnLog("[gui] error: " + err.message());
  std::string err_text = err ? err.message() : "";
  Post([this, gen, state, err_text] {
    std::string text = err_text.empty() ? StateLabel(state) : i18n::Translate("Error") + ": " + err_text;
    HandleState(gen, state, text);
  });
}

void Window::HandleState(uint64_t gen, const core::State& state, const std::string& text) {
  bool current;
  std::shared_ptr<core::Session> sess;
  {
    std::lock_guard lk(mu_);
    current = session_ && session_gen_ == gen;
    sess = current ? session_ : nullptr;
  }
  bool ended = state == core::StateError || state == core::StateDisconnected;
  // The proxy is restored when whichever session enabled it ends, even one the user has already
  // left.
  if (ended && proxy_on_ && proxy_gen_ == gen) RestoreProxy();
  if (!current) {
    // A session the user already left: only its end matters (above), and only when no
    // newer connect has taken over the status line.
    bool idle;
    {
      std::lock_guard lk(mu_);
      // Idle means no session and no newer attempt. Only an error is shown then, because OnConnect
      // has already set "Disconnected".
      idle = !session_ && gen == gen_;
    }
    if (idle && state == core::StateError) SetStatus(text);
    return;
  }
  SetStatus(text);
  if (state == core::StateConnected) {
    SavePendingSecret();
    auto st = sess->Status();
    std::string name;
    {
      std::lock_guard lk(mu_);
      name = active_name_;
    }
    std::string s = i18n::Translate("Connected");
    if (!name.empty()) s += " " + rt::quote(name);
    if (!st.AssignedIP.empty()) s += " — " + st.AssignedIP;
    if (!st.NetworkMode.empty()) s += " (" + st.NetworkMode + ")";
    auto extra = [&](const char* key, const char* label) {
      if (auto it = st.Extra.find(key); it != st.Extra.end() && !it->second.empty()) s += std::string(" — ") + label + it->second;
    };
    extra("proxy", "SOCKS ");
    extra("http_proxy", "HTTP ");
    extra("route_proxy", "routed ");
    SetStatus(s);
    // The first traffic sample; TickTraffic computes its rates from here on.
    last_stats_ = sess->Stats();
    last_stats_ms_ = NowMs();
    ApplyProxy(st);
  } else if (ended) {
    connect_btn_->setText(T("Connect"));
    {
      std::lock_guard lk(mu_);
      // Dropping the session makes HasSession false, so the lock and tray follow.
      session_.reset();
    }
    UpdateLock();
  }
  RefreshTray();
}

// With remember on, an empty pending secret stores nothing. With it off, the entry is deleted for
// the last key captured, and the provider key is empty before any connect has captured one.
void Window::SavePendingSecret() {
  if (remember_->isChecked()) {
    if (pending_secret_.empty()) return;
    if (auto err = secrets::Set(pending_key_prov_, pending_key_gw_, pending_key_acct_, pending_secret_))
      OnLog("[gui] keyring: " + err.message());
    else
      OnLog("[gui] password saved to OS keyring");
  } else if (!pending_key_prov_.empty()) {
    secrets::Delete(pending_key_prov_, pending_key_gw_, pending_key_acct_);
    OnLog("[gui] stored password cleared (remember disabled)");
  }
  // Cleared whichever branch ran, so a repeated Connected event of the same session stores nothing
  // again.
  pending_secret_.clear();
}

void Window::ApplyProxy(const core::Status& st) {
  // proxy_on_ makes the proxy apply once per period; a second Connected does not enable it again.
  if (!set_proxy_->isChecked() || proxy_on_ || !proxy_supported_) return;
  auto get = [&](const char* key) {
    auto it = st.Extra.find(key);
    return it == st.Extra.end() ? std::string() : it->second;
  };
  std::string http = get("http_proxy"), socks = get("proxy");
  if (http.empty() && socks.empty()) return;
  if (auto err = sys_proxy_.Enable(http, socks)) {
    OnLog("[gui] system proxy: " + err.message());
    return;
  }
  proxy_on_ = true;
  {
    std::lock_guard lk(mu_);
    // Records which session's end restores the proxy.
    proxy_gen_ = session_gen_;
  }
  // The PAC file is written after the proxy is enabled; when WritePAC yields nothing, it is
  // skipped silently.
  if (auto path = sysproxy::WritePAC(store::Dir() + "/vpn.pac", http, socks)) OnLog("[gui] PAC file written to " + *path);
  OnLog("[gui] system proxy enabled");
}

void Window::RestoreProxy() {
  (void)sys_proxy_.Disable();
  proxy_on_ = false;
}

void Window::OnLog(const std::string& line) {
  std::string shown;
  {
    // Provider threads call this too. The text is appended under log_mu_ with a trailing newline
    // and mirrored to the log file, flushed per line, while the view itself is updated only
    // through Post.
    std::lock_guard lk(log_mu_);
    std::string l = line;
    if (l.empty() || l.back() != '\n') l += '\n';
    logs_ += l;
    if (log_file_) {
      std::fwrite(l.data(), 1, l.size(), log_file_);
      std::fflush(log_file_);
    }
  }
  Post([this] { ShowLog(); });
}

void Window::ShowLog() {
  if (!log_view_) return;
  // The view is rebuilt from the whole trimmed log each time and scrolled to the bottom.
  std::string shown = TrimLog(Logs());
  log_view_->setPlainText(Q(shown));
  auto* bar = log_view_->verticalScrollBar();
  bar->setValue(bar->maximum());
}

rt::Result<std::string> Window::OnCaptcha(uint64_t gen, const core::Captcha& c) {
  if (c.Image.empty()) return rt::fail(rt::Error("empty captcha image"));
  if (auto err = core::CheckCaptchaImage(c.Image)) return rt::fail(err);
  // Capacity 1, so the dialog's single try_send never blocks the window's thread.
  auto answer = std::make_shared<rt::Chan<std::string>>(1);
  {
    std::lock_guard lk(captcha_mu_);
    // Once shut_ is set, no new wait is registered; an asking provider is refused instead of
    // blocking on a dialog that will not come.
    if (shut_) return rt::fail(rt::Error("captcha cancelled"));
    captcha_waits_.push_back(answer);
  }
  (void)gen;
  Post([this, image = c.Image, answer] { ShowCaptcha(image, answer); });
  // This blocks the provider's thread until the dialog answers. An empty answer or a closed
  // channel counts as cancelled.
  auto got = answer->recv();
  {
    std::lock_guard lk(captcha_mu_);
    std::erase(captcha_waits_, answer);
  }
  if (!got || got->empty()) return rt::fail(rt::Error("captcha cancelled"));
  return *got;
}

void Window::ShowCaptcha(std::vector<uint8_t> image, std::shared_ptr<rt::Chan<std::string>> answer) {
  auto* dlg = new QDialog(win_.get());
  dlg->setObjectName("captchaDialog");
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setWindowTitle(T("CAPTCHA required"));
  auto* v = new QVBoxLayout(dlg);
  auto* pic = new QLabel;
  pic->setObjectName("captchaImage");
  pic->setMinimumSize(220, 80);
  pic->setAlignment(Qt::AlignCenter);
  QPixmap px;
  px.loadFromData(image.data(), static_cast<uint>(image.size()));
  // An image the toolkit cannot decode leaves the label blank, but the dialog still asks for an
  // answer.
  if (!px.isNull()) pic->setPixmap(px.scaled(QSize(360, 160), Qt::KeepAspectRatio, Qt::SmoothTransformation));
  v->addWidget(pic, 1);
  auto* entry = new QLineEdit;
  entry->setObjectName("captchaEntry");
  entry->setPlaceholderText(T("CAPTCHA"));
  v->addWidget(entry);
  auto* row = new QHBoxLayout;
  auto* cancel = new QPushButton(T("Cancel"));
  cancel->setObjectName("captchaCancel");
  auto* ok = new QPushButton(T("OK"));
  ok->setObjectName("captchaOK");
  row->addStretch(1);
  row->addWidget(cancel);
  row->addWidget(ok);
  v->addLayout(row);
  // Whatever closes the dialog answers exactly once; closing it any other way cancels.
  auto answered = std::make_shared<bool>(false);
  auto give = [answer, answered](const std::string& a) {
    if (*answered) return;
    *answered = true;
    answer->try_send(a);
  };
  // Empty or blank text is ignored and the dialog stays open.
  auto submit = [dlg, entry, give] {
    auto text = rt::trim(S(entry->text()));
    if (text.empty()) return;
    give(text);
    dlg->close();
  };
  QObject::connect(ok, &QPushButton::clicked, dlg, submit);
  QObject::connect(entry, &QLineEdit::returnPressed, dlg, submit);
  QObject::connect(cancel, &QPushButton::clicked, dlg, [dlg, give] {
    give("");
    dlg->close();
  });
  // finished and destroyed both send "", but give lets only the first answer through, so a
  // submitted text is never replaced by the cancel.
  QObject::connect(dlg, &QDialog::finished, dlg, [give] { give(""); });
  QObject::connect(dlg, &QObject::destroyed, [give] { give(""); });
  dlg->resize(400, 300);
  dlg->show();
  // Focus is set 100 ms after show rather than at once.
  QTimer::singleShot(100, entry, [entry] { entry->setFocus(); });
}

void Window::OnElevate() {
  if (privilege::PlatformElevated() || !privilege::PlatformAvailable()) return;
  std::string id = current_id_;
  // Saving yields the profile's ID. If the save fails, the ID already held is used, and without
  // one the relaunch is refused.
  if (cfg_store_) {
    auto saved = cfg_store_->Save(BuildProfile());
    if (!saved) {
      OnLog("[gui] save profile: " + saved.error().message());
    } else {
      id = saved->ID;
      current_id_ = id;
    }
  }
  if (id.empty()) {
    OnLog("[gui] save a profile before elevating");
    return;
  }
  if (auto err = privilege::PlatformRelaunch({"--elevated", "--profile", id})) {
    OnLog("[gui] elevate: " + err.message());
    return;
  }
  OnLog("[gui] relaunched as administrator; closing this instance");
  // The quit is queued, so this handler returns before the event loop stops.
  QTimer::singleShot(0, qApp, [] { QApplication::quit(); });
}

void Window::TickTraffic() {
  std::shared_ptr<core::Session> sess;
  {
    std::lock_guard lk(mu_);
    sess = session_;
  }
  // Nothing is shown until a Connected state has taken the first sample.
  if (!sess || !last_stats_) return;
  auto now = sess->Stats();
  if (!now.Available) return;
  int64_t ms = NowMs();
  // The interval comes from the steady clock; a tick 1000 ms after the last sample gives secs 1.0.
  double secs = static_cast<double>(ms - last_stats_ms_) / 1000.0;
  status_lbl_->setText(Q(base_status_ + " — " + TrafficText(now, *last_stats_, secs)));
  last_stats_ = now;
  last_stats_ms_ = ms;
}

}  // namespace ui
