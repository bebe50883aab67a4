// The splash and about window.
#include "klabout.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>

#include <memory>
#include <string>

namespace {

// Sends a left press at (10, 10) straight to the widget, without a release. No event loop runs in
// these tests, so a window that answers with a deferred delete would still exist on return. The
// explicit flush of DeferredDelete events destroys it here, which lets callers check their
// QPointer right after the call.
void click(QWidget* w)
{
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 10), w->mapToGlobal(QPointF(10, 10)),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(AboutWindow, SplashHasAStatusLineUnderThePicture)
{
  KLAboutWindow splash(nullptr);
  EXPECT_EQ(splash.objectName(), QStringLiteral("KLAboutWindow"));
  EXPECT_EQ(splash.windowTitle(), QStringLiteral("Tavrin 5.0"));
  EXPECT_FALSE(splash.isModal());
  const Qt::WindowFlags flags = splash.windowFlags();
  // Tool shares bits with other window types, so the type is masked out and compared whole instead
  // of being tested as a single flag.
  EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
  EXPECT_TRUE(flags & Qt::FramelessWindowHint);
  EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);

  EXPECT_EQ(KLAboutWindow::picture().size(), QSize(560, 403));
  QLabel* status = splash.statusLine();
  ASSERT_NE(status, nullptr);
  const int lineHeight = QFontMetrics(status->font()).height();
  EXPECT_EQ(status->height(), lineHeight + 5);
  EXPECT_EQ(status->font().family(), QStringLiteral("Helvetica"));
  EXPECT_EQ(status->font().pointSize(), 10);
  EXPECT_EQ(status->indent(), 4);
  EXPECT_EQ(status->palette().color(QPalette::Window), QColor(200, 200, 200));
  // The border takes 2 pixels on each side: 560 + 4 = 564 across. Down, it is 403 for the picture,
  // lineHeight + 5 for the status line and 4 for the border, hence lineHeight + 9.
  EXPECT_EQ(splash.size(), QSize(564, 403 + lineHeight + 9));
  EXPECT_EQ(splash.minimumSize(), splash.maximumSize());

  // Centred on the first screen.
  const QRect screen = QGuiApplication::screens().first()->geometry();
  EXPECT_EQ(splash.pos(), QPoint((screen.width() - splash.width()) / 2, (screen.height() - splash.height()) / 2));
}

TEST(AboutWindow, SplashMessagesArePlainTextCutTo511)
{
  KLAboutWindow splash(nullptr);
  splash.show();
  // The percent sign comes in through an argument, so it must reach the label as it is. The tags
  // must show as typed, which is why the label's format has to be plain text and not Qt's
  // automatic detection.
  KLSplashMessage(&splash, "%s", "Loading <b>fonts</b>... 100%");
  EXPECT_EQ(splash.statusLine()->text(), QStringLiteral("Loading <b>fonts</b>... 100%"));
  EXPECT_EQ(splash.statusLine()->textFormat(), Qt::PlainText);
  KLSplashMessage(&splash, "%d fonts loaded.", 12);
  EXPECT_EQ(splash.statusLine()->text(), QStringLiteral("12 fonts loaded."));
  const std::string text(600, 'z');
  KLSplashMessage(&splash, "%s", text.c_str());
  EXPECT_EQ(splash.statusLine()->text().size(), 511);

  // Neither a null window nor a window without a status line may crash the call. The message is
  // simply dropped.
  KLSplashMessage(nullptr, "%s", "nowhere");
  QWidget main;
  KLAboutWindow about(&main);
  KLSplashMessage(&about, "%s", "no status line");
  EXPECT_EQ(about.statusLine(), nullptr);
}

TEST(AboutWindow, AboutBoxIsThePictureWithABorder)
{
  QWidget main;
  KLAboutWindow about(&main);
  EXPECT_EQ(about.statusLine(), nullptr);
  // Without a status line only the border is added to the picture: 560 + 4 by 403 + 4.
  EXPECT_EQ(about.size(), QSize(564, 407));
  EXPECT_EQ(about.parentWidget(), &main);
  // A widget with a parent is normally embedded in it, so this checks that the about box stays a
  // top-level window.
  EXPECT_TRUE(about.isWindow());
}

TEST(AboutWindow, ClickClosesTheAboutBoxNotTheSplash)
{
  // Made on the heap because a wrong reaction to the click would delete it, and a stack object
  // must not be deleted that way. The QPointer tells whether it survived.
  auto* splash = new KLAboutWindow(nullptr);
  QPointer<KLAboutWindow> splashAlive(splash);
  splash->show();
  click(splash);
  EXPECT_FALSE(splashAlive.isNull());
  delete splash;

  QWidget main;
  QPointer<KLAboutWindow> first = new KLAboutWindow(&main);
  QPointer<KLAboutWindow> second = new KLAboutWindow(&main);
  first->show();
  second->show();
  // Both share the one picture.
  const QList<QLabel*> labels1 = first->findChildren<QLabel*>();
  const QList<QLabel*> labels2 = second->findChildren<QLabel*>();
  ASSERT_EQ(labels1.size(), 1);
  ASSERT_EQ(labels2.size(), 1);
  // Copies of a QPixmap that share their data have the same cache key, so equal keys show that no
  // second picture was loaded or drawn.
  EXPECT_EQ(labels1[0]->pixmap().cacheKey(), labels2[0]->pixmap().cacheKey());
  EXPECT_EQ(labels1[0]->pixmap().cacheKey(), KLAboutWindow::picture().cacheKey());

  // Closing one box must leave the other alone, including the picture they share.
  click(first);
  EXPECT_TRUE(first.isNull());
  EXPECT_FALSE(second.isNull());
  click(second);
  EXPECT_TRUE(second.isNull());
}

TEST(AboutWindow, ScreenshotShowsThePictureInsideTheBorder)
{
  QWidget main;
  KLAboutWindow about(&main);
  about.show();
  // Both images are brought to one format so that their pixel values can be compared directly.
  const QImage shot = about.grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(shot.size(), QSize(564, 407));
  const QImage pic = KLAboutWindow::picture().toImage().convertToFormat(QImage::Format_RGB32);
  // The picture starts at (2, 2) inside the border, so picture point (559, 402), its last pixel,
  // is found at (561, 404) in the grab.
  for (QPoint p : {QPoint(0, 0), QPoint(280, 200), QPoint(559, 402), QPoint(60, 120), QPoint(300, 300)})
    EXPECT_EQ(shot.pixel(p + QPoint(2, 2)), pic.pixel(p)) << p.x() << "," << p.y();
  // The picture is not a flat field.
  EXPECT_NE(pic.pixel(5, 5), pic.pixel(5, 395));

  // The screenshots are written just when this variable names a folder. Otherwise the test leaves
  // no files behind.
  const QByteArray dir = qgetenv("TAV_SHOT_DIR");
  if (!dir.isEmpty()) {
    EXPECT_TRUE(shot.save(QString::fromLocal8Bit(dir) + QStringLiteral("/tavrin-about.png")));
    KLAboutWindow splash(nullptr);
    splash.show();
    KLSplashMessage(&splash, "%s", "Loading libraries...");
    EXPECT_TRUE(splash.grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/tavrin-splash.png")));
  }
}

} // namespace
