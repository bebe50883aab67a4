#pragma once
// Metrics and small functions that the header column, the clip area and the
// paste command share. Painting, hit testing, the header rows and the
// content height each compute from these, so they must agree: every caller
// gets the same numbers from the same fonts.

#include <QString>

struct KLProject;
struct KLTrack;
struct KLClip;

// Height in pixels of the separator above the group of the head track (may
// be null): wider above the first audio group that follows a video group.
int KVGroupGap(const KLTrack* head);
// Height of the tallest shown parameter strip on the track, 0 for none.
int KVTrackStripHeight(const KLTrack* track);
// Height of one filter row, and of a clip label row.
int KVFilterRowHeight();
int KVLabelRowHeight();

// The clip's title: a nested timeline's name, the media's file name, or the
// effect's short name.
QString KVClipTitle(const KLClip* clip);

// Shows the time t in the strips and curve windows of the project's clips
// (nested projects with the same t). A null project does nothing.
void KVProjectSetStripTimes(KLProject* project, double t);
// Removes the filter tracks left without clips; what read them reads the
// track below from then on. The caller holds the model lock.
void KVProjectRemoveEmptyFilterTracks(KLProject* project);
