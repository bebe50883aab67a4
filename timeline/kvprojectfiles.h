#pragma once
// The top level of a project file as the timeline window keeps it: every
// timeline (project, track views, view chunk) in tab order, then the export
// preset. Reading builds everything anew and hands it over in one piece, so
// the window changes only after the whole file was read; nothing here needs
// a display.

#include "kvstoryview.h"

#include <cstdio>
#include <string>
#include <vector>

struct KLOutputPreset;
struct KLProject;

struct KVTimelineFile {
  KLProject* project = nullptr;
  KVViewState view;   // view.settings owned here while read
  bool hasView = false;
};

struct KVProjectContent {
  std::vector<KVTimelineFile> timelines;
  KLOutputPreset* exportPreset = nullptr;
  bool hasPreset = false;
  // The preview's state chunk as it stands in the file, header included;
  // applied with KVPreviewStateApply once the read has gone in.
  std::vector<uint8_t> previewState;
  // The browser's Project bin chunk likewise, for KVBinStateApply.
  std::vector<uint8_t> binState;
  // Read to the end of the file; when false, `error` says why.
  bool complete = false;
  // A timeline carried an error text; it is read all the same.
  bool projectErrors = false;
  std::string error;

  KVProjectContent() = default;
  KVProjectContent(const KVProjectContent&) = delete;
  KVProjectContent& operator=(const KVProjectContent&) = delete;
  // Frees whatever was not taken (taking = setting the pointer to null).
  ~KVProjectContent();
};

// Reads a whole file and resolves linked timelines among the timelines read.
// 1 when it was complete and no timeline reported an error.
int KVProjectFileParse(FILE* f, KVProjectContent* out);

struct KVTimelineOut {
  KLProject* project;
  KVViewState view;
  const KLOutputPreset* settings;
};
// 1 when every timeline's project and view chunk were written; the first
// failing timeline ends the list, the export preset is written all the same.
int KVProjectFileWrite(FILE* f, const std::vector<KVTimelineOut>& timelines, const KLOutputPreset* exportPreset);

// The window's side of the view records: what each timeline shows and the
// export preset it keeps. Installed into the one view-records table by
// KVViewRecordsInstall, so every project file the core writes or reads
// carries the same view chunks; null entries answer with a default view.
struct KVViewHost {
  // False for a project that no timeline shows.
  bool (*viewOf)(const KLProject* timeline, KVViewState* view, const KLOutputPreset** settings);
  // A view read for a project a timeline shows (settings taken when set).
  void (*applyView)(KLProject* timeline, KVViewState* view);
  const KLOutputPreset* (*exportPreset)();
  // Takes the preset read.
  void (*setExportPreset)(KLOutputPreset* preset);
};
// Fills the table's view-chunk, tail and chunk entries; null takes them out.
void KVViewRecordsInstall(const KVViewHost* host);
// The preview window's state chunk, written after the export preset and read
// where it is met. write follows the tail's rule (without a file: the chunk
// size; with one: 1, or 0 on a short write); read answers 1 or 0. Null takes
// them out.
void KVPreviewStateInstall(int (*write)(FILE* f), int (*read)(FILE* f));
// The browser's Project bin chunk, written after the timelines and before
// the preview's chunk; the same rules as the preview's entries.
void KVBinStateInstall(int (*write)(FILE* f), int (*read)(FILE* f));
int KVBinStateApply(const std::vector<uint8_t>& chunk);
// Hands a state chunk read by KVProjectFileRead to the preview: 1, or 0 when
// there is none or the preview refused it.
int KVPreviewStateApply(const std::vector<uint8_t>& chunk);
