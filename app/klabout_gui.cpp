// The splash and about window and its built-in picture.
#include "klabout.h"

#include "shell/klshellutil.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QScreen>
#include <QVBoxLayout>

#include <cstdarg>
#include <cstdio>

namespace {

// The coordinates in drawPicture are written for this size: the last film frame starts at 8 + 7 *
// 70 = 498, is 62 wide and so ends exactly at 560. The texts stand at fixed points too, so a new
// size means going over those numbers.
constexpr int kPictureWidth = 560;
constexpr int kPictureHeight = 403;

QPixmap* g_picture = nullptr;

// Called by Qt while the application object is being destroyed. Clearing the pointer makes a later
// picture() draw anew rather than hand out a deleted pixmap; references taken before are dead from
// here on.
void freePicture()
{
  delete g_picture;
  g_picture = nullptr;
}

QColor hue(int step)
{
  int r, g, b;
  KLHueToRGB(step, r, g, b);
  return QColor(r, g, b);
}

// A night-blue field with a strip of film whose frames run through the hues,
// and the program's name over it.
QImage drawPicture()
{
  QImage img(kPictureWidth, kPictureHeight, QImage::Format_RGB32);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);

  QLinearGradient sky(0, 0, 0, kPictureHeight);
  sky.setColorAt(0, QColor(10, 14, 32));
  sky.setColorAt(1, QColor(26, 52, 80));
  p.fillRect(img.rect(), sky);

  QRadialGradient glow(QPointF(440, 96), 220);
  glow.setColorAt(0, QColor(240, 160, 48, 90));
  glow.setColorAt(1, QColor(240, 160, 48, 0));
  p.fillRect(img.rect(), glow);

  // Film strip with sprocket holes along both edges.
  const QRectF strip(-10, 250, kPictureWidth + 20, 92);
  // The strip turns about its own centre, (280, 296), and restore() sets the texts upright again.
  // It is 20 wider than the picture because turning pulls its corners inward: at 4 degrees the
  // nearest ends 290 * cos 4 - 46 * sin 4, about 286, from the centre, still beyond the picture's
  // edge at 280.
  p.save();
  p.translate(kPictureWidth / 2.0, strip.center().y());
  p.rotate(-4);
  p.translate(-kPictureWidth / 2.0, -strip.center().y());
  p.fillRect(strip, QColor(16, 16, 18));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(58, 62, 70));
  for (double x = -6; x < kPictureWidth + 10; x += 20) {
    p.drawRoundedRect(QRectF(x, strip.top() + 6, 10, 7), 2, 2);
    // bottom() of a QRectF is top plus height, here 342, so these holes span 329 to 336 and keep
    // the same distance of 6 from the edge as the upper row.
    p.drawRoundedRect(QRectF(x, strip.bottom() - 13, 10, 7), 2, 2);
  }
  const int frames = 8;
  for (int i = 0; i < frames; ++i) {
    const QRectF frame(8 + i * 70, strip.top() + 20, 62, strip.height() - 40);
    QLinearGradient ramp(frame.topLeft(), frame.bottomRight());
    ramp.setColorAt(0, hue(i * 1530 / frames));
    // A frame ends at the hue where the next begins: frame 3 runs from 573 to 765. The last would
    // end at 1530, which the remainder turns into 0, the first frame's start.
    ramp.setColorAt(1, hue(((i + 1) * 1530 / frames) % 1530).darker(160));
    p.setBrush(ramp);
    p.drawRect(frame);
  }
  p.restore();

  QFont title(QStringLiteral("DejaVu Sans"));
  title.setPixelSize(72);
  title.setBold(true);
  p.setFont(title);
  p.setPen(QColor(244, 246, 250));
  p.drawText(QPointF(40, 150), QStringLiteral("Tavrin"));
  // Measured with the trailing space, so the version number starts one space after the name.
  const qreal titleWidth = QFontMetricsF(title).horizontalAdvance(QStringLiteral("Tavrin "));

  QFont version = title;
  version.setPixelSize(44);
  p.setFont(version);
  p.setPen(QColor(240, 160, 48));
  p.drawText(QPointF(40 + titleWidth, 150), QStringLiteral("5.0"));

  QFont line(QStringLiteral("DejaVu Sans"));
  line.setPixelSize(17);
  p.setFont(line);
  p.setPen(QColor(186, 198, 214));
  p.drawText(QPointF(44, 186), QStringLiteral("Video editing and compositing"));

  p.setPen(QPen(QColor(240, 160, 48), 2));
  p.drawLine(QPointF(44, 202), QPointF(300, 202));

  QFont small(QStringLiteral("DejaVu Sans"));
  small.setPixelSize(12);
  p.setFont(small);
  p.setPen(QColor(150, 164, 184));
  p.drawText(QRectF(40, 366, kPictureWidth - 80, 24), Qt::AlignLeft | Qt::AlignVCenter,
             QStringLiteral("Timelines  \u00b7  Effects  \u00b7  Transitions  \u00b7  Titles"));
  return img;
}

} // namespace

const QPixmap& KLAboutWindow::picture()
{
  // A QPixmap needs a living QGuiApplication, so the first call has to come after that object is
  // made.
  if (!g_picture) {
    g_picture = new QPixmap(QPixmap::fromImage(drawPicture()));
    // The pixmap must go before the application object that backs it.
    qAddPostRoutine(freePicture);
  }
  return *g_picture;
}

KLAboutWindow::KLAboutWindow(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::FramelessWindowHint | Qt::Tool |
                          Qt::WindowStaysOnTopHint)
{
  setObjectName(QStringLiteral("KLAboutWindow"));
  setModal(false);

  const QPixmap& pic = picture();
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(2, 2, 2, 2);
  box->setSpacing(1);
  m_picture = new QLabel(this);
  m_picture->setPixmap(pic);
  m_picture->setFixedSize(pic.size());
  box->addWidget(m_picture);

  if (parent) {
    // The 4 is the layout's margin of 2 on both sides: 564 by 407 for the built-in picture.
    setFixedSize(pic.width() + 4, pic.height() + 4);
  } else {
    m_status = new QLabel(this);
    QFont font(QStringLiteral("Helvetica"), 10, QFont::Normal);
    m_status->setFont(font);
    // Log lines may hold characters such as '<', which automatic format detection could take for
    // markup.
    m_status->setTextFormat(Qt::PlainText);
    m_status->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    const int lineHeight = m_status->fontMetrics().height();
    m_status->setFixedHeight(lineHeight + 5);
    m_status->setIndent(4);
    // Without this the label would not paint the grey set as its Window colour below.
    m_status->setAutoFillBackground(true);
    QPalette pal = m_status->palette();
    pal.setColor(QPalette::Window, QColor(200, 200, 200));
    m_status->setPalette(pal);
    box->addWidget(m_status);
    setFixedSize(pic.width() + 4, pic.height() + lineHeight + 9);
  }

  setWindowTitle(QStringLiteral("Tavrin 5.0"));

  const QList<QScreen*> screens = QGuiApplication::screens();
  if (!screens.isEmpty()) {
    const QRect screen = screens.first()->geometry();
    move((screen.width() - width()) / 2, (screen.height() - height()) / 2);
  }
}

// deleteLater rather than delete, because this handler still runs inside the object it would
// destroy.
void KLAboutWindow::mousePressEvent(QMouseEvent*)
{
  // The splash stays until start-up ends; the about box goes at a click.
  if (parentWidget()) deleteLater();
}

void KLSplashMessage(KLAboutWindow* window, const char* format, ...)
{
  // A null window and an about box are both accepted and ignored, so callers need no check of
  // their own.
  if (!window || !window->statusLine()) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  QLabel* status = window->statusLine();
  status->setText(QString::fromLocal8Bit(text));
  // setText only schedules a paint for the event loop; repaint() draws before returning.
  status->repaint();
}
