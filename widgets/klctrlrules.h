#pragma once
// The rules of the value controls apart from their widgets: value texts, the
// slider's and the dial's mappings of the mouse to a value, the placing of a
// value dialog, the write of an animated value at a time and the Selector's
// choice among its items.

#include "core/kldataform.h"

#include <QPoint>
#include <QRect>
#include <QString>

#include <cstdint>
#include <vector>

struct KLCurve;
struct KLDataBlock;

// Model writes of the controls' open state. Render workers copy a clip's
// curves and read its form under the model lock, so these write under it too,
// and only when the value changes: a control built over a clip being rendered
// then never waits for the lock.
// Shows or hides a model curve.
void setCurveHidden(KLCurve* curve, bool hidden);
// Keeps a field's display flags in its form, for later displays of it.
void setFieldFlags(KLDataForm* form, int field, uint32_t flags);

// The Slider's texts: `digits` decimals, or the value cut to a whole number
// when digits is 0.
QString sliderValueText(double value, int digits);
// The Angle control's text of a value in turns: whole turns and the degrees
// left over ("-1x - 40.00°"), or only degrees within the first turn.
QString angleValueText(double turns, int digits);
// The sample that fixes the width of the Angle control's value label.
QString angleSampleText(int digits);

// The Slider's track inside its area of width W (area width - 1).
struct SliderTrack {
  int lowWidth = 0;   // pixel width of the range low text
  int highWidth = 0;  // and of the range high text
  int areaWidth = 0;  // W
  double rangeLow = 0, rangeHigh = 1.0;
  double step = 0.01;

  int start() const { return lowWidth + 16; }
  int length() const { return areaWidth - lowWidth - highWidth - 23; }
  // Whether there is a track to draw and click on: a length over 1 and a
  // range that is not empty.
  bool usable() const { return length() > 1 && rangeHigh != rangeLow; }
  // The marker's offset from the track start for a value, at most L - 2.
  int markerOffset(double value) const;
  // The value the mouse at x asks for. A click steps towards a range end
  // from beside the track; a drag (or the right button) jumps there. On the
  // track only the left button sets the value.
  double valueAt(double value, int x, bool leftDown, bool rightDown, bool drag) const;
};

// The dial: the mouse angle in degrees (0 at 12 o'clock, clockwise) of an
// offset from the centre; the centre itself counts as 270.
double dialMouseDegrees(int dx, int dy);
// The new value in turns when the mouse at `degrees` turns the hand of
// `turns` the shortest way, clamped to the limits.
double dialTurn(double turns, double degrees, double minimum, double maximum);
// The point of the hand for a value at radius r around (cx, cy).
QPoint dialPoint(double turns, int cx, int cy, int r);

// Where a value dialog of height h goes: below the value label, or above it
// when it would come within 81 pixels of the desktop's bottom. controlX is
// the global x of the control's own position, label the value label's
// global rectangle.
QPoint valueDialogPos(int controlX, const QRect& label, int dialogHeight, int desktopHeight);

// Writes an animated value at time t: to the key nearest to t while the curve
// has fewer than 2 keys, else to a key at t. 1 when written.
int writeValueAtTime(const KLDataForm* form, KLDataBlock* block, int field, int sub, double t,
                     const double values[3]);

// An item a Selector offers: the data form's items have their value as id.
struct SelectorItem {
  int id;
  int32_t value;
};
// What choosing the item of id does, by the walk over the data form's items
// and then the added ones.
struct SelectorPick {
  int formItem = -1;  // position among the form items to check
  int added = -1;     // position among the added items to check and show
  bool store = false; // the field takes `value`
  int32_t value = 0;
};
SelectorPick selectorPick(const std::vector<SelectorItem>& formItems, const std::vector<SelectorItem>& added,
                          int32_t fieldValue, int id);
