#pragma once
// The user at this system's MPEG video encoder's pages, which open as the
// encoder is chosen in the window: while an answer lives, each time the
// pages show, it clicks the type's button on the general page, then OK.
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QString>
#include <QTimer>

namespace anatest {

class MpegPagesAnswer {
public:
  // `typeButton`: the type's button on the general page ("mpMpeg1", "mpMpeg2").
  explicit MpegPagesAnswer(const char* typeButton)
  {
    QObject::connect(&m_user, &QTimer::timeout, [type = QString::fromLatin1(typeButton)] {
      auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!d || !d->isVisible()) return;
      d->findChild<QAbstractButton*>(type)->click();
      d->findChild<QPushButton*>(QStringLiteral("mpOk"))->click();
    });
    m_user.start(5);
  }
  MpegPagesAnswer(const MpegPagesAnswer&) = delete;
  MpegPagesAnswer& operator=(const MpegPagesAnswer&) = delete;

private:
  QTimer m_user;
};

} // namespace anatest
