// Shell utilities: frame snapping, time texts, modifier keys, bottom-up
// picture drawing, pictures from XPM texts and images, hue ramp.
#include "klshellutil.h"

#include "core/klpicture.h"
#include "klfacade.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <climits>
#include <cstdio>

namespace {

// Truncation toward zero to a 32-bit integer that saturates instead of
// overflowing (times far outside a timeline, huge frame rates, NaN).
int toInt(double v)
{
  if (v != v) return 0;
  if (v >= 2147483647.0) return INT_MAX;
  if (v <= -2147483648.0) return INT_MIN;
  return int(v);
}

} // namespace

void KLSnapSegment(double& start, double& end, double fps)
{
  if (!(fps > 0)) return;
  const double lo = start <= end ? start : end;
  const double hi = start <= end ? end : start;
  const double step = 1.0 / fps;

  double s = toInt(lo * fps + 0.00001) * step;
  if (s < 0)
    s = 0;
  else if (s > KL_TIMELINE_MAX - step)
    s = KL_TIMELINE_MAX - step;

  double e = toInt(hi * fps + 1 - 0.00001) * step;
  if (e > KL_TIMELINE_MAX) e = KL_TIMELINE_MAX;
  if (e - s + 0.00001 < step) e = s + step;

  start = s;
  end = e;
}

char* KLFormatTimeAs(char* buffer, double t, double fps, int style)
{
  buffer[0] = 0;
  const size_t room = KL_TIME_TEXT;
  switch (style) {
  case KLTimeFrames:
    std::snprintf(buffer, room, "%d", toInt(fps * t + 0.00001));
    break;
  case KLTimeTimecode: {
    const int S = toInt(t + 0.00001);
    const int M = toInt(t * 0.016666666666666666 + 0.00001);
    const int H = toInt(t * 0.0002777777777777778 + 0.00001);
    const int F = toInt((t - S) * fps + 0.1);
    if (t < 60)
      std::snprintf(buffer, room, "%.2d:%.2d", S % 60, F);
    else if (t < 3600)
      std::snprintf(buffer, room, "%d:%.2d:%.2d", M % 60, S % 60, F);
    else
      std::snprintf(buffer, room, "%d:%.2d:%.2d:%.2d", H, M % 60, S % 60, F);
    break;
  }
  case KLTimeSeconds:
    if (t < 60) {
      std::snprintf(buffer, room, "%.2f", t);
    } else if (t < 3600) {
      const int M = toInt(t + 0.00001) / 60;
      std::snprintf(buffer, room, "%2d:%.2f", M, t - 60.0 * M);
    } else {
      const int H = toInt(t + 0.00001) / 3600;
      const double r = t - 3600.0 * H;
      const int M = toInt(r + 0.00001) / 60;
      std::snprintf(buffer, room, "%02d:%2d:%.2f", H, M, r - 60.0 * M);
    }
    break;
  default:
    break;
  }
  return buffer;
}

char* KLFormatTime(char* buffer, double t)
{
  return KLFormatTimeAs(buffer, t, KVCurrentFrameRate(), KVCurrentTimeStyle());
}

int KLKeyModifierBits(Qt::KeyboardModifiers mods)
{
  int bits = 0;
  if (mods & Qt::ShiftModifier) bits |= 256;
  if (mods & Qt::ControlModifier) bits |= 512;
  if (mods & Qt::AltModifier) bits |= 1024;
  return bits;
}

// The keyboard state comes from the toolkit's query of the window system,
// which reads the keys held now rather than those of the last input event.
int KLKeyModifiers()
{
  if (!qGuiApp) return 0;
  return KLKeyModifierBits(QGuiApplication::queryKeyboardModifiers());
}

// Callers hand over pictures whose memory runs bottom-up with an alpha byte
// that means nothing to the screen, so the rows are read as plain RGB and
// turned over before they are stretched into the rectangle.
int KLDrawPicture(QPainter* painter, int x, int y, int width, int height, const QImage* image)
{
  if (!painter || !image || image->isNull() || image->depth() != 32) return 0;
  const QImage rows(image->constBits(), image->width(), image->height(), image->bytesPerLine(),
                    QImage::Format_RGB32);
  painter->drawImage(QRect(x, y, width, height), rows.mirrored(false, true));
  return image->height();
}

KLPicture* KLPictureFromImage(const QImage& image)
{
  if (image.isNull() || image.width() > 32767 || image.height() > 32767) return nullptr;
  const QImage img = image.mirrored(false, true).convertToFormat(QImage::Format_ARGB32);
  if (img.isNull()) return nullptr;
  KLPicture* pic = KLPicCreate(img.width(), img.height(), 32);
  if (!pic) return nullptr;
  const int w = img.width();
  for (int y = 0; y < img.height(); ++y) {
    const QRgb* src = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    uint8_t* dst = pic->Pixels32 + size_t(y) * size_t(w) * 4;
    for (int x = 0; x < w; ++x, dst += 4) {
      dst[0] = uint8_t(qBlue(src[x]));
      dst[1] = uint8_t(qGreen(src[x]));
      dst[2] = uint8_t(qRed(src[x]));
      dst[3] = 255;
    }
  }
  return pic;
}

KLPicture* KLPictureFromXPM(const char* const* xpm)
{
  if (!xpm) return nullptr;
  return KLPictureFromImage(QImage(xpm));
}

void KLHueToRGB(int h, int& red, int& green, int& blue)
{
  if (h <= 255) {
    red = 255, green = h, blue = 0;
  } else if (h <= 509) {
    red = 510 - h, green = 255, blue = 0;
  } else if (h <= 764) {
    red = 0, green = 255, blue = h - 510;
  } else if (h <= 1019) {
    red = 0, green = 1020 - h, blue = 255;
  } else if (h <= 1274) {
    red = h - 1020, green = 0, blue = 255;
  } else {
    red = 255, green = 0, blue = 1530 - h;
  }
}
