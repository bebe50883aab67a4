#pragma once
// Editing history and crash recovery. Every finished edit records a step: a
// snapshot file in the temporary folder holding the step's title and the
// whole project content, written by the timeline window's project writer.
// Undo and redo read another step's snapshot back through the project reader.
// The step files stay until the timeline window is destroyed, so those of a
// run that crashed are found and offered for recovery at the next start.
//
// Several running programs share the temporary folder. Each history holds an
// advisory lock on "<letters>.lock" beside its step files for as long as it
// lives; the kernel drops it when the process ends in any way. A history whose
// lock is held is never offered for recovery and never deleted by another
// process.
//
// Everything here runs in the GUI thread.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

struct KLProject;
struct KLTrack;
struct KLHistory;
// The window whose content a history's snapshots hold, as the application
// hands it over: the history only gives it back to the project writer and
// reader.
struct KLHistoryOwner;

enum : uint16_t {
  KL_CHUNK_HISTORY_TITLE = 0xCF4A,     // title in 16-bit characters
  KL_CHUNK_HISTORY_TITLE_OLD = 0xCF31, // title as an 8-bit string chunk (read only)
};

// What the history needs from the application: the timeline window's
// project writer and reader, its track windows and a warning box. The
// application installs them at start-up; tests install their own. Every
// entry left null keeps a default that answers "no window".
struct KLHistoryServices {
  // The timeline window's history; null while there is no timeline window.
  KLHistory* (*history)();
  // The project of the timeline window's current timeline; null when there
  // is none.
  KLProject* (*currentProject)();
  // The whole project content (every timeline with its views, the browser,
  // preview and export-preset state); 1 when all of it was written.
  int (*writeProject)(KLHistoryOwner* window, FILE* file);
  // Reads content written by writeProject (skipping the title chunk) into
  // fresh projects and puts them in place of the window's only when the
  // whole read succeeded: 1 then, else 0 with the window's content exactly
  // as it was.
  int (*readProject)(KLHistoryOwner* window, FILE* file);
  // Reads a snapshot into the timeline window and, when that succeeds, calls
  // KLHistory::InitByRecover of the window's history with the path; the read
  // result.
  int (*restoreProject)(FILE* file, const char* path);
  // The window the timeline editor hangs on a track (null in most tracks),
  // setting it, and deleting one that no track takes back.
  void* (*trackWindow)(KLTrack* track);
  void (*setTrackWindow)(KLTrack* track, void* window);
  void (*deleteTrackWindow)(void* window);
  // A warning box over the main window with a single OK button.
  void (*warning)(const char* caption, const char* text);
};

// Replaces the services; a null entry (or a null table) restores that entry's
// default.
void KLHistoryInstall(const KLHistoryServices* services);
const KLHistoryServices& KLHistoryShell();

// One step: a node of the list the history reaches through its current step.
struct KLHistoryStep {
  KLHistoryStep* older = nullptr;
  KLHistoryStep* newer = nullptr;
  std::u16string title;
  uint32_t number = 0;
};

struct KLHistory {
  static constexpr int32_t kNumbers = 100000; // step numbers run modulo this
  static constexpr int kKeptOlder = 50;        // older steps kept behind the current one

  KLHistoryOwner* owner = nullptr; // whose content the snapshots hold
  std::string prefix;             // temporary folder, '/', three letters; empty: none
  int32_t number = 0;             // current step number
  KLHistoryStep* current = nullptr;
  int32_t undoable = 0;           // the current step has an older one
  intptr_t lastKey = 0;           // merge key of the latest recording; 0: none
  int lockFd = -1;                // the prefix's lock, while this history holds it

  KLHistory() = default;
  // Frees the steps and drops the lock; the files stay (removeFiles deletes
  // them).
  ~KLHistory();
  KLHistory(const KLHistory&) = delete;
  KLHistory& operator=(const KLHistory&) = delete;

  // Sets the message texts; called once before any history is used.
  static void initMessages();

  // Chooses a free prefix and records the first step from the current
  // project with the title, or "New project" for null. 1; 0 when the
  // history cannot be set up.
  int Init(const char16_t* title = nullptr);
  // Continues the history of a recovered snapshot: prefix and number from
  // its file name, the title from the file as the only step. 1; 0 when the
  // name is not a step file name.
  int InitByRecover(const char* path);
  // Deletes every file of this history and frees every step; afterwards the
  // history is empty.
  void removeFiles();

  // Records the state after an edit. Consecutive recordings with one
  // non-zero key share a step: the first title, the last state. A null title
  // becomes "Unknown action". 1 when the snapshot was written; 0 (reported
  // on the status line) when it was not, and then no step is recorded.
  int record(const char16_t* title, intptr_t key = 0);
  // Moves count steps (negative: undo, positive: redo, 0: reload). 1 when a
  // snapshot was opened and read (also when the read failed, which is shown
  // and leaves timeline and history as they were); 0 with "No undo" when
  // there is no such step or its snapshot cannot be opened.
  int go(int count);
  // Title of the step count steps away; null when there is no such step.
  const char16_t* stepTitle(int count) const;

  int canUndo() const { return undoable; }
  bool canRedo() const { return current && current->newer; }
  int32_t stepNumber() const { return number; }

  // Path of the snapshot of step n.
  std::string stepPath(int32_t n) const;

private:
  int writeSnapshot(const std::string& path, const std::u16string& title);
  void pushStep(const std::u16string& title, uint32_t n);
  void freeSteps();
  void updateUndo();
};

// Recording from editors: formats the title (at most 511 bytes, each byte
// one character) and records it in the timeline window's history. Nothing
// happens without a timeline window or timeline.
void KLUndoAddf(void* context, const char* format, ...) __attribute__((format(printf, 2, 3)));
void KLUndoAddProjectf(KLProject* project, intptr_t key, const char* format, ...)
  __attribute__((format(printf, 3, 4)));
void KLUndoAddProject(KLProject* project, const char16_t* title);

// Recovery at start-up. The newest step file of every history in the
// temporary folder that no live process holds: first the history whose last
// snapshot was written most recently (the run just lost), then the others
// in the same order.
std::vector<std::string> KLRecoverableList();
// Restores the first of those histories, in the same order, whose newest
// step (or the one before) can be read; 1 when one was restored.
int KLRecoverProjects();
// Deletes the step files of every history no live process holds; the number
// of files deleted.
int KLRemoveAutosaves();
// The names of the timelines a snapshot (or project file) holds, in file
// order, each at most 255 bytes and empty for an unnamed one; none when the
// file cannot be read.
std::vector<std::string> KLSnapshotTimelineNames(const char* path);

// Title chunk: with a null file the size (8 + 2n), else 1, or 0 when a write
// fails. A null title is written as an empty one.
uint32_t KLHistoryTitleWrite(FILE* file, uint16_t id, const char16_t* title);
// The title of a snapshot read from its start, or none; leaves the file at
// its start.
std::optional<std::u16string> KLHistoryTitleRead(FILE* file);
// Position of the five step digits in a path whose base name is a step file
// name (three characters, five decimal digits); 0 when it is none.
int KLHistoryStepNumberPos(const char* path);
