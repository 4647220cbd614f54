// The tray icon: the state at a glance, the saved profiles to connect from its menu, and the
// window shown and hidden from it. Desktops without a tray get none and a line in the log.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

#include "pkg/i18n/i18n.hpp"
#include "pkg/ui/window.hpp"

namespace ui {

namespace {

QIcon StateIcon(bool connected) {
  QPixmap px(32, 32);
  px.fill(Qt::transparent);
  QPainter p(&px);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(connected ? QColor(0x2e, 0x9d, 0x4f) : QColor(0x8a, 0x8a, 0x8a));
  p.setPen(Qt::NoPen);
  p.drawEllipse(2, 2, 28, 28);
  p.setBrush(Qt::white);
  p.drawRect(13, 8, 6, 16);
  return QIcon(px);
}

}  // namespace

void Window::BuildTray() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    OnLog("[gui] no system tray on this desktop; running without a tray icon");
    return;
  }
  tray_ = std::make_unique<QSystemTrayIcon>();
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, win_.get(), [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger) win_->setVisible(!win_->isVisible());
  });
  RefreshTray();
  tray_->show();
}

void Window::RefreshTray() {
  if (!tray_) return;
  bool connected = HasSession();
  tray_->setIcon(StateIcon(connected));
  tray_->setToolTip(QString::fromStdString(i18n::Translate("Tarn Wick") + " — ") + status_lbl_->text());
  auto* menu = new QMenu;
  QObject::connect(menu->addAction(QString::fromStdString(i18n::Translate("Show or hide the window"))),
                   &QAction::triggered, win_.get(), [this] { win_->setVisible(!win_->isVisible()); });
  menu->addSeparator();
  for (auto& p : profiles_) {
    auto* a = menu->addAction(QString::fromStdString(i18n::Translate("Connect") + " " + p.Name));
    a->setEnabled(!connected);
    std::string id = p.ID;
    QObject::connect(a, &QAction::triggered, win_.get(), [this, id] {
      if (HasSession()) return;
      SelectProfile(id);
      OnConnect();
    });
  }
  auto* d = menu->addAction(QString::fromStdString(i18n::Translate("Disconnect")));
  d->setEnabled(connected);
  QObject::connect(d, &QAction::triggered, win_.get(), [this] {
    if (HasSession()) OnConnect();
  });
  menu->addSeparator();
  QObject::connect(menu->addAction(QString::fromStdString(i18n::Translate("Quit"))), &QAction::triggered, qApp,
                   [] { QApplication::quit(); });
  // The tray does not own its menu; the previous one goes with its replacement.
  if (auto* old = tray_->contextMenu()) old->deleteLater();
  tray_->setContextMenu(menu);
}

}  // namespace ui
