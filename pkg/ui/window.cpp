// Building the window and editing profiles.
#include "pkg/ui/window.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>

#include "pkg/i18n/i18n.hpp"
#include "pkg/privilege/privilege.hpp"
#include "pkg/rt/text.hpp"
#include "pkg/secrets/secrets.hpp"

namespace ui {

namespace {

// Q and S move text between std::string and QString. T looks an English text up for the language
// set last, so labels built after i18n::SetLang come out in that language.
QString Q(const std::string& s) { return QString::fromStdString(s); }
QString T(std::string_view english) { return QString::fromStdString(i18n::Translate(english)); }
std::string S(const QString& s) { return s.toStdString(); }

// The font is copied from the new label, made bold and set back. The label has no parent until a
// layout takes it.
QLabel* BoldLabel(const QString& text) {
  auto* l = new QLabel(text);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  return l;
}

// A profile store directory entry for the file dialogs: the executable's directory for an
// installed or portable copy, the configuration directory otherwise.
QString ExportFolder() {
  // The executable's directory comes first. An empty one, or DevMode, switches to the profile
  // store's own directory.
  std::string dir = store::ExeDir();
  if (dir.empty() || store::DevMode()) dir = store::Dir();
  std::error_code ec;
  // An empty QString makes the export dialog start at a bare "profiles.json" and the import dialog
  // at its default. The error_code overload keeps a failing check from throwing.
  if (!std::filesystem::is_directory(dir, ec)) return {};
  return Q(dir);
}

// A file dialog of the toolkit's own, opened without a nested event loop: the window keeps
// serving session events while it is up, and tests can find and answer it like any
// widget (a desktop's own dialog is no widget of ours).
QFileDialog* FileDialog(const char* name, const QString& title, const QString& start, QWidget* parent) {
  // The object name is what tests look the dialog up by. WA_DeleteOnClose frees it after it
  // closes, so callers keep no pointer past open().
  auto* dlg = new QFileDialog(parent, title, start);
  dlg->setObjectName(name);
  dlg->setOption(QFileDialog::DontUseNativeDialog);
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  return dlg;
}

// Takes a replaced widget out of the window at once (so nothing finds or shows it again)
// and deletes it once the handler that replaced it has returned: that handler may belong
// to one of its children.
void Retire(QWidget* w) {
  // Hiding first makes it vanish at once. Dropping the parent removes it from the window's child
  // lists, so findChild no longer sees it. deleteLater leaves the deletion to the event loop,
  // after the running handler has returned.
  w->hide();
  w->setParent(nullptr);
  w->deleteLater();
}

}  // namespace

// The constructor is private, so make_shared cannot reach it. Start runs only once the shared_ptr
// owns the window, and it launches a thread that captures `this`.
std::shared_ptr<Window> Window::Create(const Providers& providers, const StartOptions& opts) {
  std::shared_ptr<Window> w(new Window(providers, opts));
  w->Start();
  return w;
}

// Only stores the providers and options; no widget exists until Start.
Window::Window(Providers providers, StartOptions opts) : providers_(std::move(providers)), opts_(std::move(opts)) {}

Window::~Window() {
  // Shutdown joins the keyring probe task, which can call OnLog, before the log file is closed
  // here.
  Shutdown();
  if (log_file_) std::fclose(log_file_);
}

void Window::Post(std::function<void()> fn) {
  // post_mu_ keeps this from racing Shutdown's reset of poster_. Once poster_ is gone, `fn` is
  // dropped without running; otherwise it runs later on the thread poster_ belongs to, the one
  // that ran Start.
  std::lock_guard lk(post_mu_);
  if (!poster_) return;
  QMetaObject::invokeMethod(poster_.get(), std::move(fn), Qt::QueuedConnection);
}

// Runs both from callers and from the destructor. A second run finds poster_ null, no waiters, the
// probe not joinable and nothing to reset, so it does nothing.
void Window::Shutdown() {
  {
    std::lock_guard lk(post_mu_);
    // Posting stops first, so no queued call can reach widgets that are about to go. Destroying
    // the QObject also drops calls already queued to it.
    poster_.reset();
  }
  {
    std::lock_guard lk(captcha_mu_);
    // shut_ is set under the same lock that answers every waiting channel with an empty string.
    // Every provider task blocked on a captcha is released, and the list is emptied.
    shut_ = true;
    for (auto& c : captcha_waits_) c->try_send("");
    captcha_waits_.clear();
  }
  if (keyring_probe_.joinable()) keyring_probe_.join();
  tray_.reset();
  win_.reset();
}

void Window::Start() {
  // poster_ must exist before anything posts, and before the auto-connect timer uses it as its
  // context.
  poster_ = std::make_unique<QObject>();
  win_ = std::make_unique<QMainWindow>();
  win_->setWindowTitle(QStringLiteral("Tarn Wick"));

  // A failure leaves cfg_store_ null. Every profile and settings method checks for that and does
  // nothing.
  auto st = store::Open();
  if (st)
    cfg_store_ = std::move(*st);
  else
    OnLog("[gui] profile store: " + st.error().message());

  {
    std::string dir = store::Dir();
    std::error_code ec;
    // A failure to create the directory is ignored here; the open below then fails and says so in
    // the log. chmod keeps the directory private to its owner.
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    std::string path = dir + "/tarnwick.log";
    // Never through a link: an elevated window appends as root in the user's directory.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd >= 0) {
      // fdopen wraps the descriptor for stdio appends. If it fails the descriptor is closed, so
      // nothing leaks, and log_file_ stays null.
      log_file_ = ::fdopen(fd, "a");
      if (!log_file_) ::close(fd);
    }
    if (log_file_)
      OnLog("[gui] log file: " + path);
    else
      OnLog("[gui] log file: " + rt::sys_error("open " + path, errno).message());
  }

  if (cfg_store_) {
    // An empty setting keeps the default "system".
    auto pref = cfg_store_->Setting("lang");
    if (!pref.empty()) lang_pref_ = pref;
  }
  // Only "en" and "zh" are applied as they are. "system", or any other stored value such as "fr",
  // falls back to i18n::Detect().
  i18n::SetLang(lang_pref_ == "en" || lang_pref_ == "zh" ? lang_pref_ : i18n::Detect());
  win_->setWindowTitle(T("Tarn Wick"));

  // Both timers are parented to win_ and die with it. The save timer is single-shot so that
  // restarting it debounces edits; the traffic timer ticks once a second.
  save_timer_ = new QTimer(win_.get());
  save_timer_->setSingleShot(true);
  save_timer_->setInterval(AutosaveMs);
  QObject::connect(save_timer_, &QTimer::timeout, win_.get(), [this] { AutosaveNow(); });
  traffic_timer_ = new QTimer(win_.get());
  traffic_timer_->setInterval(1000);
  QObject::connect(traffic_timer_, &QTimer::timeout, win_.get(), [this] { TickTraffic(); });
  traffic_timer_->start();

  // Build must come first, since LoadProfiles fills the profile combo box Build creates.
  Build();
  LoadProfiles();

  QSize hint = natural_min_;
  // natural_min_ is the settings column's size hint from Build. The window is at least 720×480
  // plus margins: a hint of 600×500 gives 720×620. The splitter then splits 620 as 384 and 235 by
  // integer division.
  win_->resize(std::max(720, hint.width() + 40), std::max(480, hint.height() + 120));
  split_->setSizes({win_->height() * 62 / 100, win_->height() * 38 / 100});
  if (auto* screen = QGuiApplication::primaryScreen()) {
    QRect r = screen->availableGeometry();
    win_->move(r.center() - win_->rect().center());
  }

  // A key matches a profile ID or name. --connect selects the profile, then connects after
  // AutoConnectMs. The timer's context is poster_, so the connect is dropped if Shutdown resets
  // poster_ first.
  if (!opts_.ProfileKey.empty()) SelectProfile(opts_.ProfileKey);
  if (!opts_.ConnectKey.empty()) {
    SelectProfile(opts_.ConnectKey);
    QTimer::singleShot(AutoConnectMs, poster_.get(), [this] { OnConnect(); });
  }
  if (opts_.Elevated) OnLog("[gui] running as administrator (TUN mode available)");

  BuildTray();

  // The keyring answers over the session bus, which may be missing or stuck: ask once on a
  // task of our own and say so in the log, so the window never waits for it.
  keyring_probe_ = std::jthread([this] {
    // ErrNotFound is the normal answer for the probe key and proves the keyring works. Any other
    // error means passwords cannot be stored.
    auto r = secrets::CurrentBackend()->Get(secrets::Service, "tarn-wick-probe");
    if (!r && !rt::is(r.error(), secrets::ErrNotFound))
      OnLog("[gui] OS keyring unavailable; passwords are not remembered: " + r.error().message());
  });
}

// Also runs again on a language change. Every widget pointer is then reassigned, and the previous
// central widget is retired further down.
void Window::Build() {
  auto* column = new QWidget;
  auto* v = new QVBoxLayout(column);

  // Header: title, language.
  {
    auto* row = new QHBoxLayout;
    auto* title = BoldLabel(T("Tarn Wick"));
    title->setObjectName("title");
    row->addWidget(title, 1);
    row->addWidget(new QLabel(T("Language")));
    lang_sel_ = new QComboBox;
    lang_sel_->setObjectName("langSel");
    lang_sel_->addItems({T("System"), QStringLiteral("English"), QStringLiteral("中文")});
    // Index 0 stands for "system". The flag makes OnLanguageChanged ignore this programmatic
    // choice.
    in_lang_set_ = true;
    lang_sel_->setCurrentIndex(lang_pref_ == "en" ? 1 : lang_pref_ == "zh" ? 2 : 0);
    in_lang_set_ = false;
    // The widget is the connection's context, so the connection ends when a rebuild retires this
    // combo box.
    QObject::connect(lang_sel_, &QComboBox::currentIndexChanged, lang_sel_, [this] { OnLanguageChanged(); });
    row->addWidget(lang_sel_);
    v->addLayout(row);
  }
  {
    auto* form = new QFormLayout;
    profile_name_ = new QLineEdit;
    profile_name_->setObjectName("profileName");
    profile_name_->setPlaceholderText(T("profile name"));
    // ApplyProfile sets applying_ while it fills the form, so its own setText calls schedule
    // nothing.
    QObject::connect(profile_name_, &QLineEdit::textChanged, profile_name_, [this] { ScheduleAutosave(); });
    form->addRow(T("Profile"), profile_name_);
    v->addLayout(form);
  }
  {
    auto* row = new QHBoxLayout;
    profile_sel_ = new QComboBox;
    profile_sel_->setObjectName("profileSel");
    profile_sel_->setPlaceholderText(QStringLiteral("(Select one)"));
    QObject::connect(profile_sel_, &QComboBox::currentIndexChanged, profile_sel_, [this] { OnProfileSelected(); });
    row->addWidget(profile_sel_, 1);
    // The pointer is taken by reference, so each call assigns the member it names. The
    // pointer-to-member is bound into the click handler.
    auto button = [&](QPushButton*& b, const char* name, std::string_view label, void (Window::*fn)()) {
      b = new QPushButton(T(label));
      b->setObjectName(name);
      QObject::connect(b, &QPushButton::clicked, b, [this, fn] { (this->*fn)(); });
      row->addWidget(b);
    };
    button(new_btn_, "newBtn", "New profile", &Window::OnNewProfile);
    button(save_btn_, "saveBtn", "Save profile", &Window::OnSaveProfile);
    button(del_btn_, "delBtn", "Delete", &Window::OnDeleteProfile);
    button(export_btn_, "exportBtn", "Export", &Window::OnExportProfiles);
    button(import_btn_, "importBtn", "Import", &Window::OnImportProfiles);
    v->addLayout(row);
  }
  {
    auto* form = new QFormLayout;
    provider_sel_ = new QComboBox;
    provider_sel_->setObjectName("providerSel");
    provider_sel_->setPlaceholderText(QStringLiteral("(Select one)"));
    // Combo index i always stands for providers_[i]. RebuildProvider and ApplyProfile rely on that
    // order.
    for (auto& p : providers_) provider_sel_->addItem(Q(p->Name()));
    form->addRow(T("Provider"), provider_sel_);
    gateway_ = new QLineEdit;
    gateway_->setObjectName("gateway");
    gateway_->setPlaceholderText(QStringLiteral("host:port"));
    account_ = new QLineEdit;
    account_->setObjectName("account");
    secret_ = new QLineEdit;
    secret_->setObjectName("secret");
    secret_->setEchoMode(QLineEdit::Password);
    secret_->setPlaceholderText(T("password"));
    // The password field is left out: BuildProfile never reads it, so typing a password has
    // nothing to store.
    for (auto* e : {gateway_, account_}) QObject::connect(e, &QLineEdit::textChanged, e, [this] { ScheduleAutosave(); });
    form->addRow(T("Gateway"), gateway_);
    form->addRow(T("Account"), account_);
    form->addRow(T("Password"), secret_);
    v->addLayout(form);
  }
  remember_ = new QCheckBox(T("Remember password in OS keyring"));
  remember_->setObjectName("remember");
  v->addWidget(remember_);

  // "Advanced": the routed proxy and the provider's own fields, folded away at start.
  {
    advanced_btn_ = new QToolButton;
    advanced_btn_->setObjectName("advanced");
    advanced_btn_->setText(T("Advanced"));
    advanced_btn_->setCheckable(true);
    // advanced_open_ outlives rebuilds, so the fold stays as the user left it when the language
    // changes.
    advanced_btn_->setChecked(advanced_open_);
    advanced_btn_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    advanced_btn_->setArrowType(advanced_open_ ? Qt::DownArrow : Qt::RightArrow);
    auto* body = new QWidget;
    auto* bv = new QVBoxLayout(body);
    bv->addWidget(BuildRoutedProxyBox());
    auto* sep = new QFrame;
    sep->setFrameShape(QFrame::HLine);
    bv->addWidget(sep);
    auto* dyn = new QWidget;
    // dyn_box_ is where RebuildProvider places each provider's form.
    dyn_box_ = new QVBoxLayout(dyn);
    dyn_box_->setContentsMargins(0, 0, 0, 0);
    bv->addWidget(dyn);
    body->setVisible(advanced_open_);
    QObject::connect(advanced_btn_, &QToolButton::toggled, body, [this, body](bool open) {
      advanced_open_ = open;
      body->setVisible(open);
      advanced_btn_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    });
    v->addWidget(advanced_btn_);
    v->addWidget(body);
  }
  {
    auto* row = new QHBoxLayout;
    connect_btn_ = new QPushButton(T("Connect"));
    connect_btn_->setObjectName("connectBtn");
    QObject::connect(connect_btn_, &QPushButton::clicked, connect_btn_, [this] { OnConnect(); });
    status_lbl_ = new QLabel(T("Disconnected"));
    status_lbl_->setObjectName("status");
    status_lbl_->setWordWrap(true);
    status_lbl_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The label's first translated text is the base that the traffic part is later appended to.
    base_status_ = S(status_lbl_->text());
    row->addWidget(connect_btn_);
    row->addWidget(status_lbl_, 1);
    v->addLayout(row);
  }
  lock_hint_ = new QLabel;
  lock_hint_->setObjectName("lockHint");
  lock_hint_->hide();
  v->addWidget(lock_hint_);
  {
    auto* row = new QHBoxLayout;
    set_proxy_ = new QCheckBox(T("Set system proxy while connected"));
    set_proxy_->setObjectName("setProxy");
    elevate_btn_ = new QPushButton(T("Restart as admin"));
    elevate_btn_->setObjectName("elevateBtn");
    QObject::connect(elevate_btn_, &QPushButton::clicked, elevate_btn_, [this] { OnElevate(); });
    log_check_ = new QCheckBox(T("Show log"));
    log_check_->setObjectName("logCheck");
    log_check_->setChecked(log_visible_);
    QObject::connect(log_check_, &QCheckBox::toggled, log_check_, [this](bool on) {
      log_visible_ = on;
      ApplyLogVisibility();
    });
    row->addWidget(set_proxy_);
    row->addWidget(elevate_btn_);
    row->addWidget(log_check_);
    row->addStretch(1);
    v->addLayout(row);
  }
  v->addStretch(1);

  // Already-elevated wins over platform availability. Either way the button is disabled with a
  // reason.
  if (privilege::PlatformElevated()) {
    elevate_btn_->setEnabled(false);
    elevate_btn_->setText(T("Already admin"));
  } else if (!privilege::PlatformAvailable()) {
    elevate_btn_->setEnabled(false);
    elevate_btn_->setText(T("Elevation unavailable"));
  }
  // Checked again on every Build. OnLanguageChanged consults it before restoring the proxy
  // checkbox.
  proxy_supported_ = sys_proxy_.Supported();
  if (!proxy_supported_) {
    set_proxy_->setEnabled(false);
    set_proxy_->setText(T("Set system proxy (unsupported on this platform)"));
  }

  settings_scroll_ = new QScrollArea;
  settings_scroll_->setObjectName("settingsScroll");
  settings_scroll_->setWidgetResizable(true);
  settings_scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  settings_scroll_->setWidget(column);
  // Taken from the whole column, not the scroll area, so Start can size the window to show all
  // settings.
  natural_min_ = column->sizeHint();

  log_pane_ = new QWidget;
  log_pane_->setObjectName("logPane");
  auto* lv = new QVBoxLayout(log_pane_);
  lv->addWidget(BoldLabel(T("Log")));
  log_view_ = new QPlainTextEdit;
  log_view_->setObjectName("logView");
  log_view_->setReadOnly(true);
  log_view_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  lv->addWidget(log_view_);

  split_ = new QSplitter(Qt::Vertical);
  split_->addWidget(settings_scroll_);
  split_->addWidget(log_pane_);
  // Null on the first Build. On a rebuild the old splitter is retired rather than deleted, because
  // the language combo box whose handler is running lives inside it.
  if (auto* old = win_->takeCentralWidget()) Retire(old);
  win_->setCentralWidget(split_);
  // The height is at least 480, which splits as 297 and 183. Start sets the sizes again after
  // resizing the window.
  int h = std::max(win_->height(), 480);
  split_->setSizes({static_cast<int>(h * 0.62), h - static_cast<int>(h * 0.62)});

  ApplyLogVisibility();
  // Connected only after the provider items are in, so filling the list calls nothing. The
  // explicit index 0 then picks the first provider.
  QObject::connect(provider_sel_, &QComboBox::currentIndexChanged, provider_sel_, [this] { RebuildProvider(); });
  if (!providers_.empty()) provider_sel_->setCurrentIndex(0);
  LoadRouteProxy();
  ShowLog();
  UpdateLock();
}

// These settings belong to the store, not to a profile. Every edit writes all four keys at once,
// without the autosave debounce.
QWidget* Window::BuildRoutedProxyBox() {
  auto* box = new QWidget;
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(0, 0, 0, 0);
  v->addWidget(BoldLabel(T("Routed proxy")));
  for (auto text : {"Match rules go through the VPN tunnel; other destinations go through the fallback proxy.",
                    "Only used in userspace (proxy) mode."}) {
    auto* l = new QLabel(T(text));
    l->setWordWrap(true);
    v->addWidget(l);
  }
  route_enable_ = new QCheckBox(T("Enable routed proxy"));
  route_enable_->setObjectName("routeEnable");
  v->addWidget(route_enable_);
  auto* form = new QFormLayout;
  route_addr_ = new QLineEdit;
  route_addr_->setObjectName("routeAddr");
  route_addr_->setPlaceholderText(QStringLiteral("127.0.0.1:1081"));
  route_match_ = new QPlainTextEdit;
  route_match_->setObjectName("routeMatch");
  route_match_->setPlaceholderText(QStringLiteral("10.0.0.1:8443\n*.corp.example"));
  route_match_->setFixedHeight(90);
  route_fallback_ = new QLineEdit;
  route_fallback_->setObjectName("routeFallback");
  route_fallback_->setPlaceholderText(QStringLiteral("http://127.0.0.1:7897"));
  form->addRow(T("Listen address"), route_addr_);
  form->addRow(T("Match rules"), route_match_);
  form->addRow(T("Fallback proxy"), route_fallback_);
  v->addLayout(form);
  route_status_ = new QLabel;
  route_status_->setObjectName("routeStatus");
  route_status_->setWordWrap(true);
  v->addWidget(route_status_);
  QObject::connect(route_enable_, &QCheckBox::toggled, box, [this] { SaveRouteProxySettings(); });
  for (auto* e : {route_addr_, route_fallback_})
    QObject::connect(e, &QLineEdit::textChanged, box, [this] { SaveRouteProxySettings(); });
  QObject::connect(route_match_, &QPlainTextEdit::textChanged, box, [this] { SaveRouteProxySettings(); });
  return box;
}

void Window::RebuildProvider() {
  // The index is -1 when nothing is chosen, and nothing changes then.
  int i = provider_sel_->currentIndex();
  if (i < 0 || i >= static_cast<int>(providers_.size())) return;
  provider_ = providers_[static_cast<size_t>(i)];
  fields_.clear();
  // The old form leaves the layout now and is deleted later through Retire. fields_ was emptied
  // first, so no entry outlives its form.
  if (dyn_form_) Retire(dyn_form_);
  dyn_form_ = new QWidget;
  auto* form = new QFormLayout(dyn_form_);
  form->setContentsMargins(0, 0, 0, 0);
  for (auto& spec : provider_->Fields()) {
    // Each field starts from its spec's default. Any change it reports goes through the same
    // debounced autosave as the fixed entries.
    auto f = NewField(spec, [this] { ScheduleAutosave(); });
    form->addRow(T(spec.Label), f->Object());
    fields_[spec.Key] = std::move(f);
  }
  dyn_box_->addWidget(dyn_form_);
}

void Window::LoadRouteProxy() {
  core::Map m;
  if (cfg_store_) {
    // Only keys the store holds go into the map; missing ones are left for ParseRouteProxy to
    // handle.
    for (auto key : {core::OptRouteProxyEnabled, core::OptRouteProxyAddr, core::OptRouteProxyMatch,
                     core::OptRouteProxyFallback})
      if (cfg_store_->HasSetting(key)) m[key] = cfg_store_->Setting(key);
  }
  auto rp = core::ParseRouteProxy(&m);
  // Each setChecked or setText below would fire SaveRouteProxySettings. The flag makes those calls
  // return, so half-loaded values are not written back.
  loading_route_ = true;
  route_enable_->setChecked(rp.Enabled);
  route_addr_->setText(Q(rp.Addr));
  route_match_->setPlainText(Q(rp.Match));
  route_fallback_->setText(Q(rp.Fallback));
  loading_route_ = false;
  UpdateRouteSummary();
}

core::Map Window::RouteProxyOptions() const {
  // The flag is stored as the text "true" or "false". Address and fallback are trimmed; the match
  // rules are kept as typed, one per line.
  return {
      {core::OptRouteProxyEnabled, route_enable_->isChecked() ? "true" : "false"},
      {core::OptRouteProxyAddr, rt::trim(S(route_addr_->text()))},
      {core::OptRouteProxyMatch, S(route_match_->toPlainText())},
      {core::OptRouteProxyFallback, rt::trim(S(route_fallback_->text()))},
  };
}

void Window::SaveRouteProxySettings() {
  if (!cfg_store_ || loading_route_) return;
  // Errors from individual keys are discarded; the summary is updated either way.
  for (auto& [k, v] : RouteProxyOptions()) (void)cfg_store_->SetSetting(k, v);
  UpdateRouteSummary();
}

void Window::UpdateRouteSummary() {
  if (route_enable_->isChecked())
    route_status_->setText(T("Listen address") + ": " + Q(rt::trim(S(route_addr_->text()))));
  else
    route_status_->setText(T("Routed proxy disabled"));
}

void Window::ScheduleAutosave() {
  if (applying_ || !cfg_store_) return;
  // Each keystroke restarts the 700 ms wait, so the save runs once, 700 ms after the last change.
  save_timer_->start();  // restarting a running timer is the debounce
}

void Window::AutosaveNow() {
  // No save while a session runs, since the form is locked to the connected profile.
  if (applying_ || !cfg_store_ || HasSession()) return;
  auto p = BuildProfile();
  // A profile that has no ID yet is only created once gateway and account are both filled. A
  // stored one is saved on any edit.
  if (current_id_.empty() && (p.Gateway.empty() || p.Account.empty())) return;
  auto saved = cfg_store_->Save(p);
  if (!saved) {
    OnLog("[gui] autosave: " + saved.error().message());
    return;
  }
  // A first save returns a new ID. Adopting it makes later autosaves update that profile, and the
  // refreshed list shows it selected.
  if (saved->ID != current_id_) {
    current_id_ = saved->ID;
    RefreshProfileOptions();
  }
}

store::Profile Window::BuildProfile() const {
  store::Profile p;
  p.ID = current_id_;
  p.Provider = provider_ ? provider_->ID() : "";
  for (auto& [k, f] : fields_) p.Fields[k] = f->Value();
  p.Gateway = rt::trim(S(gateway_->text()));
  p.Account = rt::trim(S(account_->text()));
  p.Name = rt::trim(S(profile_name_->text()));
  if (p.Name.empty()) p.Name = p.Account + "@" + p.Gateway;
  // Only the Remember flag is stored here; the password itself is never part of the profile.
  p.Remember = remember_->isChecked();
  return p;
}

void Window::OnProfileSelected() {
  int i = profile_sel_->currentIndex();
  if (i < 0) return;
  // The entry is found again by its text, so with duplicate names the first one wins. Choosing the
  // second of two "work" entries, at index 3, applies the profile at index 1.
  int first = profile_sel_->findText(profile_sel_->itemText(i), Qt::MatchExactly);
  if (first < 0 || first >= static_cast<int>(profiles_.size())) return;
  ApplyProfile(profiles_[static_cast<size_t>(first)]);
}

void Window::ApplyProfile(const store::Profile& p) {
  // The previous value is restored at the end, so a call made inside OnLanguageChanged's rebuild
  // leaves its flag set.
  bool was_applying = applying_;
  applying_ = true;
  current_id_ = p.ID;
  profile_name_->setText(Q(p.Name));
  gateway_->setText(Q(p.Gateway));
  account_->setText(Q(p.Account));
  // The previous profile's password never carries over. A new one comes only from the keyring, and
  // only when Remember is set.
  secret_->clear();
  if (p.Remember) {
    auto [pw, found] = secrets::Get(p.Provider, p.Gateway, p.Account);
    if (found) {
      secret_->setText(Q(pw));
      OnLog("[gui] password loaded from OS keyring");
    }
  }
  remember_->setChecked(p.Remember);
  for (size_t i = 0; i < providers_.size(); i++) {
    if (providers_[i]->ID() != p.Provider) continue;
    // Selecting the index that is already current emits no signal, so the form is rebuilt
    // directly. With no matching provider ID, the current form stays.
    if (provider_sel_->currentIndex() == static_cast<int>(i))
      RebuildProvider();  // the form starts from the defaults either way
    else
      provider_sel_->setCurrentIndex(static_cast<int>(i));
    break;
  }
  // Keys the current provider's form lacks are skipped.
  for (auto& [k, v] : p.Fields)
    if (auto it = fields_.find(k); it != fields_.end()) it->second->SetValue(v);
  // Records this profile as the one LoadProfiles selects next time.
  if (cfg_store_) (void)cfg_store_->SetLast(p.ID);
  applying_ = was_applying;
}

void Window::LoadProfiles() {
  if (!cfg_store_) return;
  profiles_ = cfg_store_->Profiles();
  {
    // The blocker keeps clear and addItem from calling OnProfileSelected while the list is half
    // built.
    QSignalBlocker block(profile_sel_);
    profile_sel_->clear();
    for (auto& p : profiles_) profile_sel_->addItem(Q(p.Name));
    profile_sel_->setCurrentIndex(-1);
  }
  // Selection happens after the blocker has gone, so the signal reaches OnProfileSelected and the
  // last-used profile is applied. If that ID is missing, nothing is selected.
  auto last = cfg_store_->Last();
  if (last.empty()) return;
  for (size_t i = 0; i < profiles_.size(); i++) {
    if (profiles_[i].ID != last) continue;
    if (profile_sel_->currentIndex() == static_cast<int>(i))
      OnProfileSelected();
    else
      profile_sel_->setCurrentIndex(static_cast<int>(i));
    return;
  }
}

void Window::RefreshProfileOptions() {
  if (!cfg_store_) return;
  profiles_ = cfg_store_->Profiles();
  // Signals are blocked for the whole call, so selecting the entry does not apply the stored
  // profile over the form being edited.
  QSignalBlocker block(profile_sel_);
  profile_sel_->clear();
  int current = -1;
  for (size_t i = 0; i < profiles_.size(); i++) {
    profile_sel_->addItem(Q(profiles_[i].Name));
    // The first profile with current_id_ is selected; the index stays -1 when the ID is not in the
    // list.
    if (profiles_[i].ID == current_id_ && current < 0) current = static_cast<int>(i);
  }
  profile_sel_->setCurrentIndex(current);
  RefreshTray();
}

void Window::SelectProfile(const std::string& key) {
  for (size_t i = 0; i < profiles_.size(); i++) {
    // The first profile whose ID or name equals the key is chosen. An already-current index calls
    // the handler directly, since no signal would fire.
    if (profiles_[i].ID != key && profiles_[i].Name != key) continue;
    if (profile_sel_->currentIndex() == static_cast<int>(i))
      OnProfileSelected();
    else
      profile_sel_->setCurrentIndex(static_cast<int>(i));
    return;
  }
}

void Window::OnNewProfile() {
  // Only the ID and name are cleared; the other entries stay. Clearing the name schedules an
  // autosave, which stores a new profile if gateway and account are filled.
  current_id_.clear();
  profile_name_->clear();
  profile_sel_->setCurrentIndex(-1);
  profile_name_->setFocus();
  OnLog("[gui] new profile");
}

void Window::OnSaveProfile() {
  if (!cfg_store_) return;
  // Unlike the autosave, an explicit save needs only one of name, gateway or account.
  if (rt::trim(S(profile_name_->text())).empty() && rt::trim(S(gateway_->text())).empty() &&
      rt::trim(S(account_->text())).empty()) {
    OnLog("[gui] nothing to save (enter at least a profile name)");
    return;
  }
  auto saved = cfg_store_->Save(BuildProfile());
  if (!saved) {
    OnLog("[gui] save profile: " + saved.error().message());
    return;
  }
  current_id_ = saved->ID;
  RefreshProfileOptions();
  OnLog("[gui] profile saved: " + saved->Name);
}

void Window::OnDeleteProfile() {
  if (!cfg_store_ || current_id_.empty()) return;
  if (auto err = cfg_store_->Delete(current_id_)) {
    OnLog("[gui] delete profile: " + err.message());
    return;
  }
  OnLog("[gui] profile deleted");
  current_id_.clear();
  // Clearing the name is no edit: an autosave now would store the deleted profile again
  // under a new ID, with the entries that are still filled in.
  save_timer_->stop();
  applying_ = true;
  profile_name_->clear();
  applying_ = false;
  // The list is reloaded and the store's last-used profile, if still present, is applied to the
  // form.
  LoadProfiles();
  RefreshTray();
}

void Window::OnExportProfiles() {
  if (!cfg_store_) return;
  QString start = ExportFolder();
  auto* dlg = FileDialog("exportDialog", T("Export"),
                         start.isEmpty() ? QStringLiteral("profiles.json") : start + "/profiles.json", win_.get());
  dlg->setAcceptMode(QFileDialog::AcceptSave);
  // The dialog returns at once; the chosen path arrives through fileSelected. With win_ as
  // context, the handler is dropped if the window goes first.
  QObject::connect(dlg, &QFileDialog::fileSelected, win_.get(), [this](const QString& path) {
    if (!path.isEmpty()) ExportTo(S(path));
  });
  dlg->open();
}

void Window::ExportTo(const std::string& path) {
  if (!cfg_store_) return;
  // An existing file is replaced.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    OnLog("[gui] export: " + rt::sys_error("open " + path, errno).message());
    return;
  }
  auto err = cfg_store_->Export(out);
  // Closing flushes the buffered data, so a failed final write shows up in the stream state. An
  // error from Export itself takes precedence.
  out.close();
  if (!err && !out) err = rt::Error("write " + path + " failed");
  if (err) {
    OnLog("[gui] export: " + err.message());
    return;
  }
  OnLog("[gui] profiles exported to " + path);
}

void Window::OnImportProfiles() {
  if (!cfg_store_) return;
  auto* dlg = FileDialog("importDialog", T("Import"), ExportFolder(), win_.get());
  dlg->setAcceptMode(QFileDialog::AcceptOpen);
  // Only an existing file can be confirmed.
  dlg->setFileMode(QFileDialog::ExistingFile);
  QObject::connect(dlg, &QFileDialog::fileSelected, win_.get(), [this](const QString& path) {
    if (!path.isEmpty()) ImportFrom(S(path));
  });
  dlg->open();
}

void Window::ImportFrom(const std::string& path) {
  if (!cfg_store_) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    OnLog("[gui] import: " + rt::sys_error("open " + path, errno).message());
    return;
  }
  // On success the result holds the number of profiles imported.
  auto n = cfg_store_->Import(in);
  if (!n) {
    OnLog("[gui] import: " + n.error().message());
    return;
  }
  OnLog(fmt::format("[gui] imported {} profile(s)", *n));
  // Reloading also applies the last-used profile to the form again.
  LoadProfiles();
  RefreshTray();
}

void Window::UpdateLock() {
  bool locked = HasSession();
  // These widgets decide which profile and credentials the session uses, so they are locked while
  // it runs. The routed proxy, system proxy and language controls stay usable.
  QWidget* widgets[] = {profile_sel_, new_btn_, save_btn_, del_btn_, provider_sel_, gateway_, account_, secret_, remember_};
  for (auto* w : widgets) w->setEnabled(!locked);
  for (auto& [k, f] : fields_) f->Disable(locked);
  if (locked) {
    std::string name;
    {
      // active_name_ is read under mu_, the mutex that guards the session fields.
      std::lock_guard lk(mu_);
      name = active_name_;
    }
    lock_hint_->setText(
        Q(fmt::format("{} {} — {}", i18n::Translate("Connected"), rt::quote(name), i18n::Translate("Disconnect to change profiles"))));
    lock_hint_->show();
  } else {
    lock_hint_->hide();
  }
}

void Window::OnLanguageChanged() {
  // Ignores the programmatic selection Build makes.
  if (in_lang_set_) return;
  int i = lang_sel_->currentIndex();
  // Index 2 means "zh", 1 means "en", anything else "system". "system" is stored as it is and
  // resolved through Detect.
  lang_pref_ = i == 2 ? "zh" : i == 1 ? "en" : "system";
  i18n::SetLang(lang_pref_ == "system" ? i18n::Detect() : lang_pref_);
  if (cfg_store_) (void)cfg_store_->SetSetting("lang", lang_pref_);

  // What the user typed survives the rebuild.
  QString gw = gateway_->text(), acct = account_->text(), pw = secret_->text(), name = profile_name_->text();
  int prov = provider_sel_->currentIndex();
  std::map<std::string, std::string> values;
  for (auto& [k, f] : fields_) values[k] = f->Value();
  std::string id = current_id_;
  bool remember = remember_->isChecked(), set_proxy = set_proxy_->isChecked();

  // LoadProfiles below applies the last-used profile over the form. The snapshot is restored after
  // it, so the user's unsaved entries win.
  applying_ = true;  // nothing of the rebuild is an edit worth saving
  fields_.clear();
  // The old form goes with the old central widget that Build retires; only the pointer is
  // forgotten here.
  dyn_form_ = nullptr;
  Build();
  win_->setWindowTitle(T("Tarn Wick"));
  LoadProfiles();
  // Restored before the refresh, so the combo box shows the profile being edited rather than the
  // last-used one.
  current_id_ = id;
  RefreshProfileOptions();
  gateway_->setText(gw);
  account_->setText(acct);
  secret_->setText(pw);
  profile_name_->setText(name);
  remember_->setChecked(remember);
  // A changed provider index rebuilds its form with defaults first; the saved field values are put
  // back after that.
  if (prov >= 0 && prov != provider_sel_->currentIndex()) provider_sel_->setCurrentIndex(prov);
  for (auto& [k, v] : values)
    if (auto it = fields_.find(k); it != fields_.end()) it->second->SetValue(v);
  // When the proxy is unsupported, the checkbox is disabled and stays unchecked.
  if (proxy_supported_) set_proxy_->setChecked(set_proxy);
  applying_ = false;
  // A rebuilt window starts with "Connect" and "Disconnected", so a running session's labels are
  // put back here.
  if (HasSession()) {
    connect_btn_->setText(T("Disconnect"));
    SetStatus(i18n::Translate("Connected"));
  }
  ShowLog();
  UpdateLock();
  RefreshTray();
}

void Window::ApplyLogVisibility() {
  // Both pointers are null until Build has created the log pane and the splitter.
  if (!log_pane_ || !split_) return;
  log_pane_->setVisible(log_visible_);
}

}  // namespace ui
