// The time ruler's ticks, labels and mark.
#include "kltimeruler.h"

#include <cmath>
#include <cstdint>

namespace {

// Bounds every loop of the rulers: even absurd ranges (steps lost in the
// rounding of huge times) end after a fixed amount of work.
constexpr int kMostSteps = 100000;

int toInt(double v)
{
  if (v != v) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return int(v);
}

// Holds a reference, so it must not outlive the view. The division relies on rulerPicture() having
// refused empty ranges.
struct Scale {
  const KLRulerView& v;
  int X(double t) const { return toInt(v.width * (t - v.start) / (v.end - v.start)); }
};

void framesRuler(const KLRulerView& v, KLRulerPicture& pic)
{
  const Scale sc{v};
  const int W = v.width, H = v.height;
  const double s = v.start, e = v.end, fps = v.frameRate;
  pic.outline = true;
  const double n = std::trunc(e * fps);
  int digits = 10;
  const double limits[] = {10, 100, 1000, 10000, 100000, 1000000, 10000000};
  for (int i = 0; i < 7; ++i)
    if (n < limits[i]) {
      digits = i + 1;
      break;
    }
  // Room for the longest frame number plus one character: an end at frame 2500 has 4 digits and
  // takes 5 character widths.
  const double L = v.charWidth * (digits + 1);
  const double ppf = W / ((e - s) * fps);
  const double sps = W / (e - s);

  // Short ticks stand at every frame when a label fits into one, otherwise at every fifth, and are
  // left out when five frames take 4 pixels or less. For 20 s at 25 fps over 1000 pixels, a frame
  // is 2 pixels wide, so the ticks are 0.2 s apart.
  if (5 * ppf > 4) {
    const double a = L <= ppf ? 1 / fps : 5 / fps;
    // Starts on a multiple of the step; the addend keeps a quotient just below a whole number from
    // falling back one step.
    const double t0 = std::trunc(s / a + 0.00001) * a;
    for (int k = 0; k < kMostSteps; ++k) {
      // Computed from k instead of adding up, so rounding errors do not grow along the ruler.
      const double t = t0 + k * a;
      if (!(t < e)) break;
      pic.ticks.push_back({sc.X(t), H - 2, H});
    }
  }

  double b = 3600;
  // Longer ticks take the first spacing that is at least 5 pixels wide, or an hour when none is.
  for (double c : {1, 5, 10, 15, 30, 60, 120, 300, 600, 1800})
    if (std::trunc(sps * c + 0.00001) >= 5) {
      b = c;
      break;
    }
  {
    const double t0 = std::trunc(s / b + 0.00001) * b;
    for (int k = 0; k < kMostSteps; ++k) {
      const double t = t0 + k * b;
      if (!(t < e)) break;
      pic.ticks.push_back({sc.X(t), H - 4, H});
    }
  }

  double c;
  if (ppf >= L) {
    c = 1 / fps;
  } else if (5 * ppf > L) {
    c = 5 / fps;
  } else if (sps >= L) {
    c = 1;
  } else {
    // r is the number of seconds one label covers. With 48-pixel labels and 600 s over 1000 pixels
    // it is 28.8, so labels come every 30 s. From 7200 on, the whole number above r is used.
    const double r = L / sps;
    c = 1 + std::floor(r);
    for (double k : {5, 10, 30, 60, 300, 600, 1800, 3600, 7200})
      if (r < k) {
        c = k;
        break;
      }
  }
  const double t0 = std::trunc(s / c + 0.0001) * c;
  for (int k = 0; k < kMostSteps; ++k) {
    const double t = t0 + k * c;
    if (!(t < e)) break;
    pic.labels.push_back({sc.X(t), QString::number(toInt(t * fps + 0.00001))});
  }
}

void secondsRuler(const KLRulerView& v, KLRulerPicture& pic)
{
  const Scale sc{v};
  const int W = v.width, H = v.height;
  const double s = v.start, e = v.end;
  pic.outline = true;
  const double L = v.charWidth * (e < 60 ? 5 : e < 3600 ? 8 : 14);
  // Seconds covered by one label. The table picks the first step whose limit is above it, so 0.3
  // gives 0.5; from 10 on, the step is a whole number, so 12.5 gives 13.
  const double q = (e - s) * L / W;
  double step = std::trunc(q + 1.01);
  const double steps[][2] = {{0.02, 0.02}, {0.1, 0.1}, {0.5, 0.5}, {1, 1}, {2, 2}, {5, 5}, {10, 10}};
  for (const auto& st : steps)
    if (q < st[0]) {
      step = st[1];
      break;
    }
  const double h0 = std::trunc(s);
  for (int k = 0; k < kMostSteps; ++k) {
    const double h = h0 + k * step;
    if (!(h <= e)) break;
    // Moves each position back to a multiple of the step: from 7 with step 5, the labels stand at
    // 5, 10, 15. The first may lie left of the visible range.
    const double u = std::trunc(h / step + 0.01) * step;
    const int x = sc.X(u);
    QString text;
    if (u - std::trunc(u + 0.0001) < 0.000001) {
      // Exactly 60 still shows as "60"; 61 shows as "1:01".
      if (u > 60)
        text = QString::asprintf("%d:%.2d", toInt(u / 60 + 0.01), toInt(u + 0.01) % 60);
      else
        text = QString::asprintf("%d", toInt(u + 0.01));
    } else if (u > 60) {
      text = QString::asprintf("%d:%.2d.%.2d", toInt(u / 60 + 0.01), toInt(u + 0.01) % 60,
                               toInt((u - std::trunc(u + 0.000001)) * 100));
    } else {
      text = QString::asprintf("%.2f", u);
    }
    pic.labels.push_back({x + 2, text});
    pic.ticks.push_back({x, H, H + 1 - v.lineHeight / 2});
  }
}

void timecodeRuler(const KLRulerView& v, KLRulerPicture& pic)
{
  const Scale sc{v};
  const int W = v.width, H = v.height;
  const double s = v.start, e = v.end, fps = v.frameRate, o = v.offset;
  const double L = 12.0 * v.charWidth;
  const double ppf = W / ((e - s) * fps);
  const double sps = W / (e - s);
  double step;
  if (ppf > L) {
    step = 1 / fps;
  } else if (5 * ppf > L) {
    step = 5 / fps;
  } else {
    step = (L / sps + 1) * fps;
    // Takes the first step wide enough for a label: at 10 pixels per second and 96-pixel labels
    // that is 10 s.
    for (double k : {1, 2, 3, 5, 10, 20, 30, 60, 120, 180, 300, 600, 1200, 1800, 3600, 7200, 18000, 36000, 72000,
                     180000})
      if (k * sps >= L) {
        step = k;
        break;
      }
  }

  // The offset changes only the text, not the position. An offset time of 3725 reads 01:02:05, and
  // hours start again at 0 after 99.
  auto label = [&](double t, int frame) {
    const double d = t + o;
    const int secs = toInt(std::fmod(d, 60) + 0.00001);
    const int mins = toInt(std::fmod(d / 60, 60) + 0.00001);
    const int hours = toInt(std::fmod(d / 3600, 100) + 0.00001);
    pic.labels.push_back({sc.X(t) + 2, QString::asprintf("%.2d:%.2d:%.2d:%.2d", hours, mins, secs, frame)});
  };

  double p;
  if (step < 1)
    p = std::trunc(o + s - step + 0.00001) - o;
  else
    p = std::trunc((o + s - step) / step + 0.00001) * step - o;
  if (p < 0) p = 0;

  // Steps below a second are handled one whole second at a time, so the frame count starts at 0 in
  // each.
  const double advance = step < 1 ? 1.0 : step;
  const double p0 = p;
  for (int k = 0; k < kMostSteps; ++k) {
    p = p0 + k * advance;
    if (!(p < e)) break;
    if (step < 1) {
      for (int j = 0; j < kMostSteps; ++j) {
        const double t = p + j / fps;
        if (!(t < p + 1)) break;
        pic.ticks.push_back({sc.X(t), H - 2, H});
      }
      for (int j = 0; j < kMostSteps; ++j) {
        const double t = p + j * step;
        // Drops a label that would crowd the next second: at 24 fps with a step of 5 frames,
        // labels stand at 0, 5, 10 and 15, but not at 20.
        if (!(t + step <= p + 1.00001)) break;
        const int f = toInt((t - p) * fps + 0.00001);
        label(t, f);
        pic.ticks.push_back({sc.X(t), f == 0 ? H - 4 : H - 3, H});
      }
    } else {
      label(p, 0);
      pic.ticks.push_back({sc.X(p), H, H - 3});
    }
  }
  pic.outline = true;
}

} // namespace

KLRulerPicture rulerPicture(const KLRulerView& v)
{
  KLRulerPicture pic;
  // The ruler functions divide by the range and the width, so this check must come first. The
  // picture returned here is empty, without even the outline.
  if (!(v.end - v.start > 0) || v.width <= 0) return pic;
  switch (v.style) {
  case KLTimeFrames:
    if (v.frameRate > 0) framesRuler(v, pic);
    break;
  case KLTimeTimecode:
    if (v.frameRate > 0) timecodeRuler(v, pic);
    break;
  case KLTimeSeconds:
    secondsRuler(v, pic);
    break;
  default:
    break;
  }
  return pic;
}

bool rulerMark(const KLRulerView& v, double c, double snapRate, int* x, int* width)
{
  const double span = v.end - v.start;
  if (!(span > 0) || v.width <= 0) return false;
  const int W = v.width;
  const int x1 = toInt(W * (c - v.start) / span + 0.4999);
  int x2 = x1 + 1;
  // The mark runs up to the pixel before the next frame. With 0 to 10 s over 1000 pixels, 25 fps
  // and c = 1, x1 is 100 and x2 is 103.
  if (snapRate > 0) x2 = toInt((c + 1 / snapRate + 0.00001 - v.start) * W / span + 0.4999) - 1;
  // When zoomed out so far that a frame has no pixel of its own, the mark stays one pixel wide.
  if (x2 <= x1) x2 = x1 + 1;
  *x = x1;
  *width = x2 - x1;
  return true;
}

double rulerPick(const KLRulerView& v, int x, double snapRate)
{
  if (v.width <= 0) return v.start;
  const double t = v.start + (v.end - v.start) * x / v.width;
  if (!(snapRate > 0)) return t;
  // Goes down to the start of the frame under x: 1.05 s at 25 fps is 26.25 frames and gives 1.04.
  return std::trunc(t * snapRate + 0.00001) / snapRate;
}
