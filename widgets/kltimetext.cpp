// Time texts and the style menus' items.
#include "kltimetext.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

// Seconds become display text or timecode fields here, and menu items become styles and back.
// formatTime and splitTimecode share timecodeOf, which expects a time without sign and leaves the
// sign to its caller. Doubles pass through saturating conversions, because casting NaN or a value
// out of range to an integer is undefined in C++; NaN gives 0. A tolerance of 0.00001 lets a time
// a hair below a whole unit count as that unit.
int64_t trunc64(double v)
{
  if (v != v) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return int64_t(v);
}

int toInt(double v)
{
  if (v != v) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return int(v);
}

struct Timecode {
  int64_t hours, minutes, seconds, frames;
};

// For example, 3661.5 s at 25 fps gives 1 hour, 61 % 60 = 1 minute, 3661 % 60 = 1 second and
// trunc(0.50001 * 25) = 12 frames.
Timecode timecodeOf(double a, double fps)
{
  const double e = a + 0.00001;
  Timecode tc;
  tc.hours = trunc64(e / 3600) % 24;
  tc.minutes = trunc64(e / 60) % 60;
  tc.seconds = trunc64(e) % 60;
  // The frames are the part of the (tolerant) second past its whole seconds,
  // so a time a hair below a whole second counts as that second's frame 0,
  // never as a frame numbered the frame rate.
  if (trunc64(a) != 0)
    tc.frames = trunc64((e - std::trunc(e)) * fps);
  else
    tc.frames = trunc64(a * fps + 0.00001);
  return tc;
}

} // namespace

QString formatTime(double t, double fps, KLTimeStyle style)
{
  if (style == KLTimeFrames) {
    const double d = t * fps;
    const int64_t n = trunc64(d + 0.00001);
    // A part of a frame is shown with one decimal: 0.5 s at 25 fps is 12.5 against n = 12 and
    // prints "12.5", while 2 s prints "50".
    if (d - double(n) > 0.00001) return QString::asprintf("%.1f", d);
    return QString::number(n);
  }
  if (style == KLTimeSeconds) {
    const double e = t + 0.00001;
    const int64_t h = trunc64(e / 3600) % 24;
    const int64_t m = trunc64(e / 60) % 60;
    QString out;
    if (h > 0)
      out = QString::number(h) + QLatin1String("h ") + QString::number(m) + QLatin1String("m ");
    else if (m > 0)
      out = QString::number(m) + QLatin1String("m ");
    // The rest is taken from t without the tolerance. 3725.5 s gives h = 1, m = 2 and r = 5.5, so
    // the text is "1h 2m 5.50s".
    const double r = t - 3600.0 * double(h) - 60.0 * double(m);
    return out + QString::number(r, 'f', 2) + QLatin1Char('s');
  }
  const Timecode tc = timecodeOf(std::fabs(t), fps);
  // A time of 0 or more gets a space where the minus sign would stand: -1.5 s at 25 fps reads
  // "-00:00:01:12".
  return QString::asprintf("%s%.2lld:%.2lld:%.2lld:%.2lld", t < 0 ? "-" : " ", static_cast<long long>(tc.hours),
                           static_cast<long long>(tc.minutes), static_cast<long long>(tc.seconds),
                           static_cast<long long>(tc.frames));
}

// Hours, minutes and seconds are bounded by their modulo and fit an int; frames grow with fps and
// are therefore clamped.
void splitTimecode(double t, double fps, int* hours, int* minutes, int* seconds, int* frames)
{
  const Timecode tc = timecodeOf(std::fabs(t), fps);
  *hours = int(tc.hours);
  *minutes = int(tc.minutes);
  *seconds = int(tc.seconds);
  *frames = toInt(double(tc.frames));
}

KLTimeStyle timeStyleOfItem(int item)
{
  if (item == 0) return KLTimeFrames;
  if (item == 1) return KLTimeSeconds;
  return KLTimeTimecode;
}

int timeStyleItem(KLTimeStyle style)
{
  if (style == KLTimeFrames) return 0;
  if (style == KLTimeSeconds) return 1;
  return 2;
}

KLFieldStyle fieldStyleOfItem(int item) { return item >= 1 && item <= 5 ? KLFieldStyle(item) : KLFieldNone; }

int fieldStyleItem(int style) { return style >= 0 && style <= 4 ? style : 5; }

std::vector<KLStyleItem> timeStyleItems(int mask)
{
  std::vector<KLStyleItem> items;
  if (mask & 1) items.push_back({0, "Frames"});
  if (mask & 2) items.push_back({1, "Seconds"});
  if (mask & 4) items.push_back({2, "Timecode"});
  return items;
}

std::vector<KLStyleItem> fieldStyleItems(int mask)
{
  const bool shortTexts = (mask & 8) != 0;
  // Indexed by item id, so the order must follow the values of KLFieldStyle.
  static const char* const kTexts[6] = {
      "No Fields (progressive frame)",
      "Upper field first",
      "Lower field first",
      "Deinterlace (use upper field, discard lower one)",
      "Deinterlace (use lower field, discard upper one)",
      "Deinterlace (use both fields)",
  };
  std::vector<KLStyleItem> items;
  for (int id = 0; id < 6; ++id) {
    // Bit 8 equals 1 << 3, so a mask that asks for the short texts lists item 3 as well: mask 15
    // gives items 0 to 3 with the short texts.
    if (!(mask & (1 << id))) continue;
    const char* text = kTexts[id];
    if (shortTexts && id == 1) text = "Upper field";
    if (shortTexts && id == 2) text = "Lower field";
    items.push_back({id, text});
  }
  return items;
}
