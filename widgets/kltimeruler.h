#pragma once
// What the time ruler draws, as plain lists: the ticks and labels of the
// frames, timecode and seconds rulers, the current-time mark, and the time a
// mouse position picks. The widget paints these lists.

#include "shell/klshellutil.h"

#include <QString>

#include <vector>

struct KLRulerTick {
  int x, y1, y2;  // a vertical line
  bool operator==(const KLRulerTick&) const = default;
};
struct KLRulerLabel {
  int x;          // left end of the text
  QString text;   // baseline at height - 4
  bool operator==(const KLRulerLabel&) const = default;
};

struct KLRulerView {
  double start = 0, end = 4.0;  // visible range in seconds
  int style = KLTimeFrames;
  double frameRate = 25.0;
  double offset = 0;            // added to every time of the timecode ruler
  int width = 0, height = 0;
  int charWidth = 7;            // width of "0" in the ruler's font
  int lineHeight = 14;          // line height of the ruler's font
};

struct KLRulerPicture {
  bool outline = false;         // the rectangle around the whole ruler
  std::vector<KLRulerTick> ticks;
  std::vector<KLRulerLabel> labels;
};

// Ticks and labels of the view's style; empty for an unknown style, an empty
// range, a ruler without width or a frame rate not above 0.
KLRulerPicture rulerPicture(const KLRulerView& view);

// The current-time mark, one snap step wide: x1 and the width (at least 1).
// False when the range or the width is empty.
bool rulerMark(const KLRulerView& view, double time, double snapRate, int* x, int* width);

// The time under x, snapped down to the snap grid (unsnapped without a
// positive snap rate); not limited to the range.
double rulerPick(const KLRulerView& view, int x, double snapRate);
