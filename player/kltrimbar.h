#pragma once
// The time bar's rules apart from its widget: which typed times it takes
// for the In point, the current time and the Out point, and its labels.

#include "widgets/kltimetext.h"

#include <QString>

// The times of a seek bar, as the time bar checks a typed time against them.
struct KLTrimTimes {
  double start = 0, end = 0, frameDuration = 0;
  double in = 0, current = 0, out = 0;
};

// A time the bar's cursor can stand on: within [start, end - frameDuration].
bool KLTrimTimeAccepted(const KLTrimTimes& t, double v);
// An In point: such a time, before the Out point.
bool KLTrimInAccepted(const KLTrimTimes& t, double v);
// An Out point: such a time, after the In point.
bool KLTrimOutAccepted(const KLTrimTimes& t, double v);
// Two typed times are the same within the system's tolerance.
bool KLTrimSameTime(double a, double b);

// A time button's text.
QString KLTrimLabel(double t, double fps, KLTimeStyle style);
