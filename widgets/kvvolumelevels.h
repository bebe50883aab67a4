#pragma once
// The level meter's bars apart from their widget: the lengths levels give,
// the peak hold, the number cell, and where everything lies in a widget of
// a given size, so that a test can check them without a display.

#include <QRect>
#include <QString>

#include <array>
#include <cstdint>
#include <vector>

struct KVMeterBar {
  float level = -50.0f;  // dB, never below the floor
  float shown = -50.0f;  // the level drawn last
  int drawn = 0;         // length drawn, pixels
  int peak = 0;          // held length, pixels; 0 for no mark
  int64_t peakTime = 0;  // when the hold began, ms on the meter's clock
  bool holding = false;
  bool cellShown = false;  // the number cell holds `cell`
  int cell = 0;
};

class KVMeterLevels {
public:
  static constexpr int kMaxBars = 6;
  static constexpr float kFloor = -50.0f;
  static constexpr int64_t kHoldMs = 2000;

  int bars = 1;
  float yellowFrom = -20.0f;
  float redFrom = -5.0f;
  std::array<KVMeterBar, kMaxBars> bar;

  // Takes `bars` values (dB; anything below the floor, or not a number, is
  // the floor) for a widget `width` pixels wide at `now` ms.
  void setLevels(const float* values, int width, int64_t now);
  void reset();
  // A bar drops its hold mark at the next level after the hold ran out.
  bool held(int i, int64_t now) const;

  // The length of a level in a widget `width` wide: the floor is 0, 0 dB
  // the whole bar (width - 34); louder stays the whole bar.
  static int lengthOf(float dB, int width);

  // Layout in a widget of w x h for n bars.
  // The row a bar is drawn in, from x = 18 as long as the whole bar (one
  // bar: half the height, centred).
  static QRect barRow(int i, int n, int w, int h);
  // The five segments of a bar's row.
  static std::vector<QRect> segments(const QRect& row, int w);
  // The number cell of a bar.
  static QRect cellRect(int i, int n, int w, int h);
  // A bar's label and the band it is centred in.
  static QString label(int i, int n);
  static QRect labelRect(int i, int n, int h);
  // Where the colour ramp turns yellow and red (columns of a ramp w - 32
  // wide, drawn from x = 18).
  int yellowColumn(int w) const;
  int redColumn(int w) const;
};
