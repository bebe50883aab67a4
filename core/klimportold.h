#pragma once
// Import of project files of the older version 3 (".tvpf") as a new timeline.
// The import never links tracks or clips itself: it builds the timeline, its
// track groups, clips, transitions and filters through the timeline editor's
// operations and the shell's new-timeline function, which the core reaches
// through the table below. Start-up fills it; tests install their own.

struct KLProject;
struct KLTrack;
struct KLClip;

struct KLImportOldServices {
  // A new timeline project with two video groups and one sound group; the
  // running number of new timelines restarts when the flag is set. Default:
  // null (nothing can be imported).
  KLProject* (*newTimelineProject)(int restartNumbering);
  // A video or sound track group on top of the project's groups; the group's
  // mixing track or null. Default: none made.
  KLTrack* (*projectAddVideoTrack)(KLProject* project);
  KLTrack* (*projectAddAudioTrack)(KLProject* project);
  // A clip of the first class whose Probe accepts the media file, on no
  // track; selector 1 video, 2 sound. Default: null.
  KLClip* (*clipFromMedia)(const char* path, int selector);
  // Trims the clip's media to [in, out] seconds. Default: 0.
  int (*clipTrim)(KLClip* clip, double in, double out);
  // Places the clip over [start, end] in group n (from 1) of its side;
  // non-zero when placed. The clip belongs to the call: one it refuses is
  // freed. Default: frees the clip, 0.
  int (*placeClipOnTrack)(KLProject* project, int n, KLClip* clip, double start, double end);
  // A transition of the class with that short name over [start, end] in
  // group n; null when it cannot be made. Default: null.
  KLClip* (*addTransition)(KLProject* project, int n, const char* name, double start, double end);
  // A filter of the class with that short name over the clip; null when it
  // cannot be made. Default: null.
  KLClip* (*clipAddFilter)(KLClip* clip, const char* name);
};

// Replaces the table; a null entry (or a null table) restores that entry's
// default. Called from the GUI thread at start-up.
void KLImportOldInstall(const KLImportOldServices* services);
// The table in force.
const KLImportOldServices& KLImportOldTable();

// A new timeline project holding what the old file at the path converted
// into; a path without any '.' gets ".tvpf". A file that cannot be read, or
// holds no project, gives the new project with its empty groups. Null only
// when no project can be made.
KLProject* KLImportOldProject(const char* path);
