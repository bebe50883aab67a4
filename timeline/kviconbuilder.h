#pragma once
// The clip-icon builder: one thread that walks the timelines shown by the
// timeline window and fills the icon arrays and waveform summaries of their
// clips by asking the render engine for frames and sound, one at a time.
// When a result arrives the timeline that shows the project is refreshed on
// the GUI thread (a queued call): the toolkit has no lock that would let
// this thread touch the GUI.
//
// An icon made before of the same clips, files and time comes from the
// program's picture cache (core/klpicturecache.h) without a render, so a clip
// an undo, a redo or a reload brings back shows its icons at once.
//
// It reads the model only under the model lock and never holds the lock
// while it waits. The render engine's callbacks only store their result and
// wake it.

#include <QThread>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

struct KLProject;
struct KLTrack;
struct KLClip;
struct KLPicture;
struct KLSound;

class KVClipIconBuilder : public QThread {
  Q_OBJECT
public:
  KVClipIconBuilder();
  // Stops and joins the thread.
  ~KVClipIconBuilder() override;

  // Tells the thread to stop, wakes it and joins it. Without the model lock.
  void stop();
  // Ends an idle wait at once: something may be left to build.
  void wake();

  std::condition_variable idle;   // idle sleep
  // Where the search resumes; model lock.
  KLProject* project = nullptr;
  KLTrack* track = nullptr;
  KLClip* clip = nullptr;          // also the clip a pending result is for
  int index = 0;                   // next icon to build; -1 while a waveform is made
  int result = 0;                  // 0 waiting, 1 done, -1 failed; guarded by mutex
  std::condition_variable done;    // results

  // Icons and waveforms delivered since the start; guarded by mutex.
  int delivered = 0;

  // Refreshes the timelines of the projects whose clips got icons since the
  // last call; GUI thread.
  Q_INVOKABLE void refreshChanged();

protected:
  void run() override;

private:
  friend void KVClipIconBuilderForget(KLClip* clip);
  enum class Asked { nothing, icon, waveform };
  Asked search();
  Asked tryClip(KLTrack* t, KLClip* c);
  void waitForResult();
  void cancelPending();

  static int iconCallback(void* user, KLPicture* picture, char* error, double t);
  static int waveformCallback(void* user, KLSound* sound, char* error);

  std::mutex mutex;
  bool stopping = false;           // mutex
  bool woken = false;              // mutex
  bool lost = false;               // mutex: the clip of a pending result went
  Asked pending = Asked::nothing;  // model lock
  double pendingStart = 0, pendingEnd = 0;
  // Model lock: the time of the icon asked for, and what it shows.
  double pendingTime = 0;
  std::string pendingKey;
  // Model lock: projects whose clips the search gave kept pictures to.
  std::vector<KLProject*> filled;
};

// The program's builder: started by the shell's start-up step, stopped,
// woken and joined by its shut-down step before the render engine stops.
void KVClipIconBuilderStart();
void KVClipIconBuilderStop();
KVClipIconBuilder* KVClipIconBuilderInstance();

// Model lock held: wakes the builder.
void KVClipIconBuilderWake();
// Makes the builder forget a clip being freed; takes the model lock.
void KVClipIconBuilderForget(KLClip* clip);
