#pragma once
// The window's controller: builds the widgets, edits and stores profiles, and is the
// observer of the session it starts. Widgets are touched on the UI thread only; provider
// tasks reach them by posting work there, never by waiting for it.
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QPointer>

#include "pkg/core/core.hpp"
#include "pkg/rt/chan.hpp"
#include "pkg/store/store.hpp"
#include "pkg/sysproxy/sysproxy.hpp"
#include "pkg/ui/fields.hpp"
#include "pkg/ui/ui.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMainWindow;
class QObject;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QSplitter;
class QSystemTrayIcon;
class QTimer;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace ui {

// Lines the log pane keeps: the text is cut to its last MaxLogPieces newline-separated
// pieces, so with the final newline the pane shows MaxLogPieces - 1 lines.
inline constexpr size_t MaxLogPieces = 500;
std::string TrimLog(const std::string& text);

// Bytes with a binary unit ("0 B", "1.5 KiB", "3.2 MiB").
std::string ByteText(uint64_t bytes);
// The traffic part of the status line: totals and the rate over the last `seconds`.
std::string TrafficText(const core::Stats& now, const core::Stats& before, double seconds);

// How long typing pauses before the profile is stored, and the delay of --connect.
inline constexpr int AutosaveMs = 700;
inline constexpr int AutoConnectMs = 700;

class Window : public std::enable_shared_from_this<Window> {
 public:
  // Needs a QApplication. Builds the content and loads the profiles; does not show it.
  static std::shared_ptr<Window> Create(const Providers& providers, const StartOptions& opts);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  QMainWindow* MainWindow() const { return win_.get(); }
  // The tray icon; null where the desktop offers no tray.
  QSystemTrayIcon* Tray() const { return tray_.get(); }
  // Ends what the window started on its own (answers pending captchas with "cancelled",
  // stops timers and posting); the session is left running, as closing the window does.
  void Shutdown();

  // The stdandard operations of the window, public for the start-up path and for tests.
  void OnConnect();
  void OnElevate();
  void OnNewProfile();
  void OnSaveProfile();
  void OnDeleteProfile();
  void OnExportProfiles();
  void OnImportProfiles();
  // Export and import without the file dialogs (the dialogs' confirmed path goes here).
  void ExportTo(const std::string& path);
  void ImportFrom(const std::string& path);
  void SelectProfile(const std::string& key);
  store::Profile BuildProfile() const;
  core::Map RouteProxyOptions() const;
  std::string Logs() const;
  bool HasSession() const;
  const std::string& CurrentID() const { return current_id_; }
  sysproxy::Manager& SysProxy() { return sys_proxy_; }

 private:
  class SessionObserver;
  friend class SessionObserver;

  Window(Providers providers, StartOptions opts);
  void Start();

  // Posts `fn` to the UI thread; dropped once the window has shut down.
  void Post(std::function<void()> fn);

  void Build();
  QWidget* BuildRoutedProxyBox();
  void RebuildProvider();
  void LoadRouteProxy();
  void SaveRouteProxySettings();
  void UpdateRouteSummary();
  void ScheduleAutosave();
  void AutosaveNow();
  void OnProfileSelected();
  void ApplyProfile(const store::Profile& p);
  void LoadProfiles();
  void RefreshProfileOptions();
  void OnLanguageChanged();
  void UpdateLock();
  void ApplyLogVisibility();
  void SetStatus(const std::string& text);
  void ShowLog();

  // Observer side, called on provider tasks through SessionObserver.
  rt::Result<std::string> OnCaptcha(uint64_t gen, const core::Captcha& c);
  void OnLog(const std::string& line);
  void OnState(uint64_t gen, const core::State& state, const rt::Error& err);
  // UI thread.
  void HandleState(uint64_t gen, const core::State& state, const std::string& text);
  void SavePendingSecret();
  void ApplyProxy(const core::Status& st);
  void RestoreProxy();
  void ShowCaptcha(std::vector<uint8_t> image, std::shared_ptr<rt::Chan<std::string>> answer);
  void TickTraffic();
  void BuildTray();
  void RefreshTray();

  std::string StateLabel(const core::State& s) const;

  Providers providers_;
  StartOptions opts_;
  std::unique_ptr<QMainWindow> win_;
  std::unique_ptr<QObject> poster_;  // queued work for the UI thread is delivered to it
  std::mutex post_mu_;

  std::string lang_pref_ = "system";
  bool in_lang_set_ = false;
  std::unique_ptr<store::Store> cfg_store_;
  std::vector<store::Profile> profiles_;
  std::string current_id_;
  std::string active_name_;
  bool applying_ = false;
  bool loading_route_ = false;
  std::shared_ptr<core::Provider> provider_;
  std::map<std::string, std::unique_ptr<FieldWidget>> fields_;
  bool advanced_open_ = false;
  bool log_visible_ = false;
  bool proxy_supported_ = false;
  bool proxy_on_ = false;
  uint64_t proxy_gen_ = 0;  // the session whose end puts the desktop proxy back
  sysproxy::Manager sys_proxy_;

  // Widgets; rebuilt when the language changes.
  QComboBox* lang_sel_ = nullptr;
  QComboBox* profile_sel_ = nullptr;
  QLineEdit* profile_name_ = nullptr;
  QPushButton* new_btn_ = nullptr;
  QPushButton* save_btn_ = nullptr;
  QPushButton* del_btn_ = nullptr;
  QPushButton* export_btn_ = nullptr;
  QPushButton* import_btn_ = nullptr;
  QLabel* lock_hint_ = nullptr;
  QComboBox* provider_sel_ = nullptr;
  QLineEdit* gateway_ = nullptr;
  QLineEdit* account_ = nullptr;
  QLineEdit* secret_ = nullptr;
  QCheckBox* remember_ = nullptr;
  QVBoxLayout* dyn_box_ = nullptr;
  QWidget* dyn_form_ = nullptr;
  QToolButton* advanced_btn_ = nullptr;
  QLabel* status_lbl_ = nullptr;
  QPushButton* connect_btn_ = nullptr;
  QPushButton* elevate_btn_ = nullptr;
  QPlainTextEdit* log_view_ = nullptr;
  QWidget* log_pane_ = nullptr;
  QCheckBox* log_check_ = nullptr;
  QSplitter* split_ = nullptr;
  QScrollArea* settings_scroll_ = nullptr;
  QCheckBox* set_proxy_ = nullptr;
  QCheckBox* route_enable_ = nullptr;
  QLineEdit* route_addr_ = nullptr;
  QPlainTextEdit* route_match_ = nullptr;
  QLineEdit* route_fallback_ = nullptr;
  QLabel* route_status_ = nullptr;
  QSize natural_min_;

  QTimer* save_timer_ = nullptr;
  QTimer* traffic_timer_ = nullptr;
  std::unique_ptr<QSystemTrayIcon> tray_;

  // The running session; `gen_` numbers the connects so that the late events of a session
  // the user already left do not touch the next one.
  mutable std::mutex mu_;
  std::shared_ptr<core::Session> session_;
  uint64_t gen_ = 0;
  uint64_t session_gen_ = 0;
  std::string base_status_;  // the status line without the traffic part
  std::optional<core::Stats> last_stats_;
  int64_t last_stats_ms_ = 0;

  mutable std::mutex log_mu_;
  std::string logs_;
  FILE* log_file_ = nullptr;

  std::string pending_secret_;
  std::string pending_key_prov_;
  std::string pending_key_gw_;
  std::string pending_key_acct_;

  // Captcha answers a provider task waits for; answered "" when the window goes.
  std::mutex captcha_mu_;
  std::vector<std::shared_ptr<rt::Chan<std::string>>> captcha_waits_;
  bool shut_ = false;

  std::jthread keyring_probe_;
};

}  // namespace ui
