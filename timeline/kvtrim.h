#pragma once
// Trimming: every selected clip edge of a timeline moves by one common delta
// of whole frames. How far that delta may go, the two snap points that keep
// an edge under a transition at the cut point or past the transition, and
// the change of one trim step. The caller holds the model lock unless a
// function says it takes it.

#include "core/klproject.h"

// The travel from a reference time to t in whole frames, towards zero.
double KVFrameDelta(double t, double reference, double fps);

struct KVTrimRange {
  double lower = -KL_TIME_MAX, upper = KL_TIME_MAX;
  double snapLow = KL_TIME_MAX, snapHigh = -KL_TIME_MAX;
};
// The allowed range of a trim delta over every clip with a selected edge.
KVTrimRange KVTrimLimits(KLProject* project, double fps);
// The delta a trim by `wanted` makes: clamped into the limits and snapped;
// 0 when there is no room or the snap has nowhere to go.
double KVTrimDelta(KLProject* project, double wanted, double fps);
// Moves every selected edge by dt, under the model lock.
void KVTrimApply(KLProject* project, double dt);
