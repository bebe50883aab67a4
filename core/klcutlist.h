#pragma once
// Cut lists: the ascending times at which the sound of a track is cut into
// segments for rendering, so that no segment crosses a clip boundary and none
// is longer than the render wants to mix in one piece.

#include <cstdint>

struct KLTrack;

struct KLCutList {
  int32_t capacity;
  int32_t count;
  double* times; // capacity + 1 entries: an insertion into a full list always has room
};

// Times closer than this are one cut.
constexpr double KL_CUT_TOLERANCE = 0.000001;
constexpr int32_t KL_CUT_LIST_GROWTH = 4000;

KLCutList* KLCutListNew();
void KLCutListFree(KLCutList* list);
// Inserts t in order unless the first time not below it is within the
// tolerance. 0 when the full list could not grow: t is inserted all the same
// and the largest time drops out.
int KLCutListAdd(KLCutList* list, double t);
int KLCutListCount(const KLCutList* list);
double KLCutListTime(const KLCutList* list, int i);
int KLCutListSegments(const KLCutList* list);
int KLCutListSegment(const KLCutList* list, int i, double* start, double* end);
// Adds 0, the open end and the start and end of every clip of the track.
int KLCutListFromTrack(KLCutList* list, const KLTrack* track);
// Cuts every segment longer than maxLength: at its middle when that leaves
// halves of at most maxLength, else maxLength after its start. 0 when an
// addition failed.
int KLCutListSplit(KLCutList* list, double maxLength);
