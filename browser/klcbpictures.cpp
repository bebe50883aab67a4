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
  default: return {QColor(170, 170, 170), QColor(50, 50, 50)};
  }
}

QImage draw(KLCBPic which, int w, int h)
{
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const Style s = styleOf(which);
  p.setPen(QPen(s.line, 1));
  p.setBrush(s.fill);
  const QRectF r(0.5, 0.5, w - 1.0, h - 1.0);
  switch (which) {
  case KLCBPic::Folder:
  case KLCBPic::FolderOpen:
  case KLCBPic::FolderUp: {
    QPainterPath tab;
    tab.addRect(QRectF(r.left(), r.top(), r.width() * 0.4, r.height() * 0.2));
    p.drawPath(tab);
    QRectF body(r.left(), r.top() + r.height() * 0.15, r.width(), r.height() * 0.85);
    if (which == KLCBPic::FolderOpen) p.setBrush(s.fill.lighter(120));
    p.drawRect(body);
    if (which == KLCBPic::FolderUp) {
      p.setPen(QPen(s.line, qMax(1.0, w / 12.0)));
      const QPointF c = body.center();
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
    p.setBrush(Qt::NoBrush);
    p.drawPath(wave);
    break;
  }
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
  const quint64 key = (quint64(which) << 40) | (quint64(quint32(width) & 0xFFFFF) << 20) | (quint32(height) & 0xFFFFF);
  QMutexLocker lock(mutex);
  auto it = cache->constFind(key);
  if (it != cache->constEnd()) return *it;
  QImage img = draw(which, qMax(1, width), qMax(1, height));
  cache->insert(key, img);
  return img;
}
