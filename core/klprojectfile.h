#pragma once
// The project file: the chunk tree of a timeline (project, tracks, clips and
// the view state of tracks and clips) and the whole file of timelines that the
// timeline editor keeps. There is no file header; the first chunk starts at
// byte 0.
//
// Writers take a file or null: with null they return the size in bytes of
// what they would write, else 1, or 0 at the first failed write. Readers never
// stop at the first problem: messages go to the project's error text and the
// caller shows them.

#include "klproject.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum : uint16_t {
  KL_CHUNK_PROJECT = 0xBF00,
  KL_CHUNK_PROJECT_NAME = 0xCF23,
  KL_CHUNK_FILE_VERSION = 0xBFDD,
  KL_CHUNK_SECOND_VERSION = 0xBFDC,
  KL_CHUNK_TRACKS = 0xBF01,
  KL_CHUNK_NUMBER = 0xCF17,
  KL_CHUNK_TRACK = 0xBF02,
  KL_CHUNK_TRACK_KIND = 0xCF43,
  KL_CHUNK_TRACK_OLD_FLAGS = 0xCF27,
  KL_CHUNK_CLIP = 0xCF06,
  KL_CHUNK_CLIP_TIMES = 0xCF39,
  KL_CHUNK_LINKED_TIMELINE = 0xCF4B,
  KL_CHUNK_CLIP_OLD = 0xCF24,
  KL_CHUNK_TRACK_VIEWS = 0xCF3D,
  KL_CHUNK_TRACK_VIEW = 0xCF3E,
  KL_CHUNK_CLIP_VIEW = 0xCF3F,
  KL_CHUNK_TIMELINE_VIEW = 0xCF41,
  KL_CHUNK_BROWSER = 0xCF20,
  KL_CHUNK_PREVIEW = 0xCF48,
  KL_CHUNK_OUTPUT_PRESET = 0xCF2B,
};

constexpr uint32_t KL_PROJECT_FILE_VERSION = 2000;
constexpr uint32_t KL_PROJECT_SECOND_VERSION = 200;

// What the timeline editor's GUI records hold of a track's and a clip's view,
// as the view chunks carry it.
struct KLTrackView {
  int16_t x, y, width, height; // the track's window
  uint8_t visible;
  uint8_t flag;
};
struct KLClipView {
  int16_t x, y, width, height; // the clip's parameter window
  float value;                 // -1.0 when unset
  int16_t iconMode;
  uint8_t open;                // the parameter window is open
  uint8_t flag, flag2;
  double centre;               // time at the centre of the clip's view
  uint32_t partner;            // number of the linked partner clip, 0 for none
};
// Which optional parts of a clip view a file carried.
enum : uint32_t { KL_CLIP_VIEW_FLAG2 = 1, KL_CLIP_VIEW_CENTRE = 2, KL_CLIP_VIEW_PARTNER = 4 };

// The timeline editor's side of the file. A track or clip has a GUI record
// when its gui field is set; only then are these called for it. The window
// chunks of the editor and its neighbours go through the last four. Every
// slot may be null.
struct KLViewRecords {
  void (*getTrack)(const KLTrack* track, KLTrackView* view);
  void (*setTrack)(KLTrack* track, const KLTrackView* view);
  // Fills the view; the rectangle is the open window's when there is one.
  void (*getClip)(const KLClip* clip, KLClipView* view);
  void (*setClip)(KLClip* clip, const KLClipView* view, uint32_t parts);
  // The timeline view chunk 0xCF41 after each timeline, by the two-pass rule.
  int64_t (*writeTimelineView)(FILE* f, const KLProject* timeline);
  int (*readTimelineView)(FILE* f, KLProject* timeline);
  // The chunks written once after the timelines: browser, preview, preset.
  int64_t (*writeFileTail)(FILE* f);
  // A top-level chunk that is not a timeline's, positioned at its header.
  void (*readChunk)(FILE* f, uint16_t id);
};
// Copies the table; null removes it.
void KLViewRecordsInstall(const KLViewRecords* records);
// The table in force, for a subsystem that fills its entries and keeps the
// others'.
const KLViewRecords& KLViewRecordsInForce();

// After a clip of an older file is read, with the project being read: a
// replacement clip (the caller frees the old one) or null to keep it. The
// legacy converter unless replaced; null reads old clips as they are.
extern KLClip* (*KLLegacyConvertClipHook)(const KLClip* clip, KLProject* project);

// Timeline tree.
int64_t KLProjectWrite(KLProject* project, FILE* f);
int64_t KLProjectVersionWrite(FILE* f);
int64_t KLTrackListWrite(FILE* f, KLProject* project);
int64_t KLTrackWrite(KLTrack* track, FILE* f);
int64_t KLClipWrite(KLClip* clip, FILE* f);
int64_t KLTrackViewsWrite(KLProject* project, FILE* f);
int64_t KLTrackViewWrite(KLTrack* track, FILE* f);
int64_t KLClipViewWrite(KLClip* clip, FILE* f);

// A new project from 0xBF00; null only when the record cannot be made.
KLProject* KLProjectRead(FILE* f);
// The number of 0xBF02 chunks met.
int KLTrackListRead(KLProject* project, FILE* f);
// `index`: how many tracks of this list were read before. Null after a read
// error (the track stays in the project).
KLTrack* KLTrackRead(KLProject* project, FILE* f, int index);
// Null when no clip could be made; else the clip, on no track.
KLClip* KLClipRead(KLProject* project, FILE* f);
// 1, also when the next chunk is not 0xCF3D (nothing read); 0 on a damaged
// chunk.
int KLTrackViewsRead(FILE* f, KLProject* project);
int KLTrackViewRead(FILE* f, KLTrack* track);
int KLClipViewRead(FILE* f, KLTrack* track);

// A whole file: each timeline's 0xBF00, 0xCF3D (when it has tracks) and
// 0xCF41, then the tail. 1 when all was written; 0 for a null file.
int64_t KLTimelineWrite(FILE* f, KLProject* timeline);
int KLProjectFileWrite(FILE* f, KLProject* const* timelines, int count);
// Reads every top-level chunk: the timelines in file order go to `timelines`
// (the caller owns them), linked-timeline clips are relinked by project
// number. 1, or 0 when a timeline reported an error or a chunk could not be
// read; the messages, "; "-separated, go to `error` when given.
int KLProjectFileRead(FILE* f, std::vector<KLProject*>* timelines, std::string* error = nullptr);
// The same on a path. Saving writes a temporary file beside the target and
// renames it over the target only when everything was written.
int KLProjectFileSave(const char* path, KLProject* const* timelines, int count);
int KLProjectFileLoad(const char* path, std::vector<KLProject*>* timelines,
                      std::string* error = nullptr);
