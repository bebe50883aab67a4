/*
 * Draws the browser's pictures with code instead of image files and keeps each one it has drawn. A
 * request looks in a cache keyed by picture and size; on a miss the picture is painted on a
 * transparent image, stored and returned. Folders, sounds, media types and the missing effect have
 * shapes of their own, and the remaining kinds share a rounded box with a band. Measures are
 * fractions of the size with lower limits on many strokes and details, so that one routine serves
 * small tree icons and large pictures alike.
 */
#include "klcbpictures.h"

#include <QColor>
#include <QHash>
#include <QMutex>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace {

struct Style {
  QColor fill, line;
};

Style styleOf(KLCBPic which)
{
  switch (which) {
  case KLCBPic::Bin: return {QColor(90, 120, 170), QColor(30, 40, 80)};
  case KLCBPic::Folder:
  case KLCBPic::FolderOpen:
  case KLCBPic::FolderUp: return {QColor(235, 200, 90), QColor(120, 90, 20)};
  case KLCBPic::Effect:
  case KLCBPic::Clip: return {QColor(150, 90, 170), QColor(60, 20, 80)};
  case KLCBPic::Project: return {QColor(90, 160, 110), QColor(20, 70, 30)};
  case KLCBPic::Audio:
  case KLCBPic::Sound: return {QColor(70, 150, 200), QColor(10, 50, 90)};
  case KLCBPic::Geometry: return {QColor(200, 120, 60), QColor(90, 40, 10)};
  case KLCBPic::MissingEffect: return {QColor(220, 60, 60), QColor(110, 0, 0)};
  // The media types land here too, but mediaPicture sets its own pens and brushes, so these greys
  // do not show in them.
  default: return {QColor(170, 170, 170), QColor(50, 50, 50)};
  }
}

// A strip of film: dark, with a row of holes along its top and bottom edges
// and a frame between them.
QRectF filmStrip(QPainter& p, const QRectF& r)
{
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(45, 45, 50));
  p.drawRect(r);
  // The lower limits keep the holes visible in small icons. For a strip 15 high and 15 wide the
  // edge is 2.7, a hole 1.35, and 4 holes stand 3.75 apart.
  const double edge = qMax(2.0, r.height() * 0.18);
  const double hole = qMax(1.0, edge * 0.5);
  const int holes = qMax(3, int(r.width() / (hole * 2.5)));
  const double step = r.width() / holes;
  p.setBrush(QColor(235, 235, 235));
  for (int i = 0; i < holes; ++i) {
    const double x = r.left() + step * i + (step - hole) / 2;
    p.drawRect(QRectF(x, r.top() + (edge - hole) / 2, hole, hole));
    p.drawRect(QRectF(x, r.bottom() - edge + (edge - hole) / 2, hole, hole));
  }
  // Returned to the caller, which draws the sound wave inside it.
  const QRectF frame(r.left() + r.width() * 0.12, r.top() + edge, r.width() * 0.76, r.height() - 2 * edge);
  p.setBrush(QColor(110, 160, 220));
  p.drawRect(frame);
  return frame;
}

// A small landscape: sky, a green hill and a sun.
void landscape(QPainter& p, const QRectF& r)
{
  // Changes the painter's pen and brush and does not put them back, so a caller that wants an
  // outline sets its own pen afterwards.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(150, 200, 240));
  p.drawRect(r);
  p.setBrush(QColor(250, 210, 60));
  const double sun = qMax(1.5, r.height() * 0.22);
  p.drawEllipse(QPointF(r.left() + r.width() * 0.72, r.top() + r.height() * 0.3), sun, sun);
  QPainterPath hill;
  // The hill runs down both sides to the bottom edge, so the closed path fills the ground without
  // a gap.
  hill.moveTo(r.left(), r.bottom());
  hill.lineTo(r.left(), r.top() + r.height() * 0.65);
  hill.quadTo(r.left() + r.width() * 0.35, r.top() + r.height() * 0.3, r.left() + r.width() * 0.7, r.top() + r.height() * 0.7);
  hill.lineTo(r.right(), r.top() + r.height() * 0.6);
  hill.lineTo(r.right(), r.bottom());
  hill.closeSubpath();
  p.setBrush(QColor(60, 150, 70));
  p.drawPath(hill);
}

// The media-type pictures, each told apart by what it shows: a page for
// media of no known type, a picture for a still, film for video, film with a
// sound wave for video with sound, a stack of pictures for a sequence.
void mediaPicture(QPainter& p, KLCBPic which, const QRectF& r)
{
  const QPen outline(QColor(40, 40, 40), 1);
  switch (which) {
  case KLCBPic::Still:
    landscape(p, r);
    p.setPen(outline);
    p.setBrush(Qt::NoBrush);
    p.drawRect(r);
    break;
  case KLCBPic::Sequence: {
    const double dx = r.width() * 0.16, dy = r.height() * 0.16;
    // Drawn from the back card to the front, each covering part of the one before. The back card
    // sits at the top right, the front one at the bottom left. A card is two offsets smaller than
    // the whole, so the shifted cards just fill the rectangle.
    for (int i = 2; i >= 0; --i) {
      const QRectF card(r.left() + dx * i, r.top() + dy * (2 - i), r.width() - 2 * dx, r.height() - 2 * dy);
      if (i == 0) {
        landscape(p, card);
      } else {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(215, 215, 215));
        p.drawRect(card);
      }
      p.setPen(outline);
      p.setBrush(Qt::NoBrush);
      p.drawRect(card);
    }
    break;
  }
  case KLCBPic::Video:
  case KLCBPic::VideoSound: {
    const QRectF frame = filmStrip(p, r);
    if (which == KLCBPic::VideoSound) {
      p.setPen(QPen(Qt::white, qMax(1.0, r.height() / 12.0)));
      p.setBrush(Qt::NoBrush);
      QPainterPath wave;
      // About one segment per pixel of width, and at least 4. The angle covers two full waves over
      // the frame, and the height of 0.35 each way keeps the line's centre within it.
      const int n = qMax(4, int(frame.width()));
      for (int i = 0; i <= n; ++i) {
        const double x = frame.left() + frame.width() * i / n;
        const double y = frame.center().y() + frame.height() * 0.35 * std::sin(i * 6.2832 * 2 / n);
        if (i == 0) wave.moveTo(x, y); else wave.lineTo(x, y);
      }
      p.drawPath(wave);
    }
    break;
  }
  default: {
    // A page with its corner folded over.
    const double fold = qMin(r.width(), r.height()) * 0.35;
    const double left = r.left() + r.width() * 0.15, right = r.right() - r.width() * 0.15;
    QPainterPath page;
    page.moveTo(left, r.top());
    page.lineTo(right - fold, r.top());
    page.lineTo(right, r.top() + fold);
    page.lineTo(right, r.bottom());
    page.lineTo(left, r.bottom());
    page.closeSubpath();
    p.setPen(outline);
    p.setBrush(QColor(245, 245, 245));
    p.drawPath(page);
    p.setBrush(QColor(190, 190, 190));
    QPainterPath corner;
    corner.moveTo(right - fold, r.top());
    corner.lineTo(right - fold, r.top() + fold);
    corner.lineTo(right, r.top() + fold);
    corner.closeSubpath();
    p.drawPath(corner);
    break;
  }
  }
}

QImage draw(KLCBPic which, int w, int h)
{
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, so it is cleared before anything is painted.
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const Style s = styleOf(which);
  p.setPen(QPen(s.line, 1));
  p.setBrush(s.fill);
  // Inset by half a pixel: a one-pixel pen centred on this rectangle then covers whole pixels at
  // the rim instead of blurring over two or being cut off.
  const QRectF r(0.5, 0.5, w - 1.0, h - 1.0);
  switch (which) {
  case KLCBPic::Folder:
  case KLCBPic::FolderOpen:
  case KLCBPic::FolderUp: {
    QPainterPath tab;
    tab.addRect(QRectF(r.left(), r.top(), r.width() * 0.4, r.height() * 0.2));
    p.drawPath(tab);
    // The body starts a little above the tab's lower edge and is drawn second, so it hides that
    // edge and the two read as one shape.
    QRectF body(r.left(), r.top() + r.height() * 0.15, r.width(), r.height() * 0.85);
    if (which == KLCBPic::FolderOpen) p.setBrush(s.fill.lighter(120));
    p.drawRect(body);
    if (which == KLCBPic::FolderUp) {
      p.setPen(QPen(s.line, qMax(1.0, w / 12.0)));
      const QPointF c = body.center();
      // The shaft and both strokes of the arrow head end at the same point near the top of the
      // body.
      p.drawLine(QPointF(c.x(), body.bottom() - body.height() * 0.2), QPointF(c.x(), body.top() + body.height() * 0.2));
      p.drawLine(QPointF(c.x() - w * 0.15, c.y()), QPointF(c.x(), body.top() + body.height() * 0.2));
      p.drawLine(QPointF(c.x() + w * 0.15, c.y()), QPointF(c.x(), body.top() + body.height() * 0.2));
    }
    break;
  }
  case KLCBPic::Audio:
  case KLCBPic::Sound: {
    p.drawRect(r);
    p.setPen(QPen(Qt::white, qMax(1.0, h / 16.0)));
    QPainterPath wave;
    for (int x = 0; x < w; ++x) {
      const double y = h / 2.0 + (h / 3.0) * std::sin(x * 6.2832 * 3 / qMax(1, w));
      if (x == 0) wave.moveTo(x, y); else wave.lineTo(x, y);
    }
    // Without this the open wave would be filled, as a painter closes a path in order to fill it.
    p.setBrush(Qt::NoBrush);
    p.drawPath(wave);
    break;
  }
  case KLCBPic::Media:
  case KLCBPic::Still:
  case KLCBPic::Sequence:
  case KLCBPic::Video:
  case KLCBPic::VideoSound:
    mediaPicture(p, which, r);
    break;
  case KLCBPic::MissingEffect:
    p.drawEllipse(r);
    p.setPen(QPen(Qt::white, qMax(1.0, w / 8.0)));
    p.drawLine(QPointF(w * 0.3, h * 0.3), QPointF(w * 0.7, h * 0.7));
    p.drawLine(QPointF(w * 0.7, h * 0.3), QPointF(w * 0.3, h * 0.7));
    break;
  default: {
    p.drawRoundedRect(r, w / 8.0, h / 8.0);
    // A band per kind tells the pictures apart at a glance.
    const int band = int(which) % 4;
    p.setPen(Qt::NoPen);
    p.setBrush(s.line);
    p.drawRect(QRectF(w * 0.15, h * (0.2 + 0.15 * band), w * 0.7, qMax(1.0, h * 0.12)));
    break;
  }
  }
  return img;
}

} // namespace

QImage KLCBPicture(KLCBPic which, int width, int height)
{
  // Never destroyed: a thread that is still drawing while the process exits
  // must not find the cache freed by the static destructors.
  static QMutex* const mutex = new QMutex;
  static QHash<quint64, QImage>* const cache = new QHash<quint64, QImage>;
  // Twenty bits for each side and the picture above them, so sides from 0 to 1048575 never share a
  // key. A folder of 34 by 29 is 1 << 40 | 34 << 20 | 29.
  const quint64 key = (quint64(which) << 40) | (quint64(quint32(width) & 0xFFFFF) << 20) | (quint32(height) & 0xFFFFF);
  // Held while drawing too, so two threads asking for the same picture draw it once. The image
  // handed out shares its pixels with the cache until someone writes to it, which then makes a
  // copy.
  QMutexLocker lock(mutex);
  auto it = cache->constFind(key);
  if (it != cache->constEnd()) return *it;
  // A side of 0 or less is drawn as 1 pixel, though it is stored under the size asked for.
  QImage img = draw(which, qMax(1, width), qMax(1, height));
  cache->insert(key, img);
  return img;
}
