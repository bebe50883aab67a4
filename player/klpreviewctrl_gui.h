#pragma once
// The media preview controller: one C-callable function that opens a media
// descriptor into an area of a host widget, shows single frames, plays the
// media with sound in real time and reports the play state and position
// through a notify callback. Input formats may bring their own controller;
// the built-in one reads frames and sound through the format's callbacks.
//
// Playback keeps time in the GUI thread and processes events while it runs,
// so every command may arrive while a Play command is still running. One
// frame thread decodes the pictures of a playback and hands each finished
// image to the GUI thread, which paints it; a frame that is not shown before
// the next one is ready is dropped, never queued.

#include "core/klformats.h"

#include <QBrush>
#include <QFrame>
#include <QImage>
#include <QMutex>
#include <QPixmap>
#include <QThread>
#include <QWaitCondition>

#include <condition_variable>
#include <mutex>

class NatAudioReplay;

// Commands of a preview controller.
enum : int {
  KL_PREVIEW_OPEN = 1,
  KL_PREVIEW_CLOSE = 2,
  KL_PREVIEW_PLAY = 3,
  KL_PREVIEW_PLAYINOUT = 4,
  KL_PREVIEW_STOP = 5,
  KL_PREVIEW_SHOWFRAME = 7,
  KL_PREVIEW_SETLOOP = 8,
  KL_PREVIEW_SETNOTIFY = 9,
  KL_PREVIEW_SETRECT = 10,
};

// Play states.
enum : int { KL_PLAY_CURRENT = 3, KL_PLAY_INOUT = 4, KL_PLAY_STOPPED = 5 };

// Open: a holds a quintptr cell with the host widget's address and receives
// the new handle there; b holds a cell with the KLMedia pointer. SetNotify: a
// holds the notify function, b a quintptr user value. SetRect: a points at
// two ints x, y, b at two ints width, height. ShowFrame: c points at a double.
typedef int (*KLPreviewCtrlFunc)(KLInstance* ctx, quintptr handle, int command, void* a, void* b, void* c);
typedef void (*KLPreviewNotifyFunc)(quintptr user, int state, double time, int reserved);

int KLDefaultPreviewCtrl(KLInstance* ctx, quintptr handle, int command, void* a, void* b, void* c);
// An Open of the built-in controller in two steps, so that the file work
// (opening the streams, which may read a long file whole, and decoding the
// picture at time t) can run off the GUI thread. Prepare runs on any thread
// and gives null when no format opens the media; Adopt (GUI thread) makes the
// prepared state the open one in the host widget, over the record `media`
// (a copy of the one prepared), and returns its handle, 0 when the host is
// gone; Discard closes what was prepared, on any thread.
struct KLPreviewPrepared;
KLPreviewPrepared* KLPreviewPrepare(KLMedia* media, double t);
quintptr KLPreviewAdopt(KLPreviewPrepared* prepared, QWidget* host, KLMedia* media);
bool KLPreviewHasPicture(const KLPreviewPrepared* prepared);
void KLPreviewDiscard(KLPreviewPrepared* prepared);
// Runs one playback of the state opened last; returns when it has ended.
void KLPreviewPlayback();

// The replay the controller plays through: soundReplay() unless one was set
// (tests hear what it plays through their own device). Null restores it.
void KLPreviewSetReplay(NatAudioReplay* replay);

// The picture of a geometry project at a time and size, for a geometry
// medium: the title tool's geometry views draw it, installed with the
// subsystems at start-up. Without it a geometry medium shows no picture.
using KLGeoPictureFunc = QPixmap (*)(KLProject* project, double t, int w, int h);
void KLPreviewSetGeoPicture(KLGeoPictureFunc picture);

// The picture widget of an open media: the last frame shown, or a message.
class KLImageArea : public QFrame {
  Q_OBJECT
public:
  KLImageArea(QWidget* parent, KLMedia* media);
  ~KLImageArea() override;

  // Takes a copy of a still frame (rows bottom-up) as the shown picture.
  void showPicture(const KLPicture* pic);
  // A finished playback frame from the frame thread (rows bottom-up, tightly
  // packed 32-bit); replaces one not painted yet.
  void offerFrame(QImage frame);
  void setText(const QString& text);
  QString text() const;
  // Whether a picture (still or playback) is shown.
  bool hasImage() const;

  QBrush background;
  KLMedia* media;

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  mutable QMutex mutex;  // guards what the frame thread hands over too
  QImage* image = nullptr;
  KLPicture* picture = nullptr;
  QImage playFrame;
  bool repaintPosted = false;
  QString m_text;
};

struct KLPreviewState;

// The one thread that decodes the frames of a playback.
class KLFrameThread : public QThread {
public:
  // Made and started once; lives until shutdown().
  static KLFrameThread* ensure();
  static KLFrameThread* current();
  // Ends the thread and waits for it.
  static void shutdown();

  // Starts serving a playback of the state, with the frame buffers of the
  // stream's size made once for it; false when they cannot be made.
  bool begin(KLPreviewState* state, int width, int height);
  // Asks for the frame at t; a time asked before the previous one was taken
  // replaces it.
  void request(double t);
  // Drops a pending request and waits until no frame of the state is being
  // decoded; with `end`, the thread lets go of the state.
  void settle(const KLPreviewState* state, bool end);
  // Waits until the frame asked for last has been handed over.
  void drain();

protected:
  void run() override;

private:
  KLFrameThread() = default;
  // Standard locks: the wait's release of the lock must be visible to the
  // race checker, which does not see into the toolkit's own.
  std::mutex m_lock;
  std::condition_variable m_wake, m_idleCond;
  bool m_idle = false, m_quit = false, m_pending = false;
  KLPreviewState* m_state = nullptr;
  QImage m_frames[2];
  int m_next = 0;
  double m_time = 0;
  KLInstance m_inst{};
};

struct KLPreviewState {
  KLMedia* media;
  KLInputFormatEntry* format;
  KLImageArea* imageArea;
  KLInstance instance;
  quintptr videoHandle, audioHandle;
  int videoStream, audioStream, metaStream;
  quintptr notifyUser;
  int rect[4];
  int playState;
  int loop;
  KLPreviewNotifyFunc notify;
  uint64_t serial;  // which Open made it
};

// The state opened last; null after its Close or a failed Open.
KLPreviewState* KLCurrentPreview();
