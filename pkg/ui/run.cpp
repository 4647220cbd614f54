#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QMainWindow>
#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>

#include "pkg/privilege/privilege.hpp"
#include "pkg/ui/ui.hpp"
#include "pkg/ui/window.hpp"

namespace ui {

namespace {

bool HasDisplay() {
  for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* s = std::getenv(v);
    if (s && *s) return true;
  }
  return false;
}

}  // namespace

rt::Error Run(int argc, char** argv, const Providers& providers, const StartOptions& opts) {
  if (providers.empty()) return rt::Error("ui: no providers registered");
  // Without a display the toolkit would abort the process; say what is missing instead.
  if (!HasDisplay()) return rt::Error("ui: no display (DISPLAY or WAYLAND_DISPLAY is not set); use --headless");
  // Started again as root through the program's own polkit action: the calling user's home,
  // runtime directory and session bus, before anything reads them.
  if (opts.Elevated) privilege::AdoptCaller();
  // SIGINT and SIGTERM close the window as the close button would, so a session manager or
  // a terminal ends the program cleanly. Blocked before the toolkit starts its threads (the
  // X11 event reader among them), which keep the mask they are started with: a signal
  // delivered to one of them would end the process.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("tarnwick"));
  QGuiApplication::setDesktopFileName(QStringLiteral("com.velmora.tarnwick"));
  int sfd = ::signalfd(-1, &sigs, SFD_CLOEXEC | SFD_NONBLOCK);
  std::unique_ptr<QSocketNotifier> on_signal;
  if (sfd >= 0) {
    on_signal = std::make_unique<QSocketNotifier>(sfd, QSocketNotifier::Read);
    QObject::connect(on_signal.get(), &QSocketNotifier::activated, &app, [sfd] {
      signalfd_siginfo si{};
      while (::read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      }
      QApplication::closeAllWindows();
      QApplication::quit();
    });
  }

  auto w = Window::Create(providers, opts);
  w->MainWindow()->show();
  QApplication::exec();
  w->Shutdown();
  on_signal.reset();
  if (sfd >= 0) ::close(sfd);
  return {};
}

}  // namespace ui
