#pragma once
// The preview window: the current frame of the current timeline in the work
// area, the trim bar with the timeline's time and play segment, the
// transport buttons and keys, the corrections the render engine announces,
// and the preview state kept in the project file.

#include "klautoscale.h"
#include "trworkarea_gui.h"

#include "shell/klshellutil.h"

#include <QEvent>
#include <QImage>
#include <QMainWindow>
#include <QMutex>

#include <atomic>
#include <cstdio>
#include <mutex>

class KLAheadRender;
class KLBackgroundRender;
class KLTrimBar;
class KVVolumeIndicator;
class NatAudioReplay;
class QKeyEvent;
struct KLSound;
class QComboBox;
class QToolButton;
struct KLTrack;

// What the preview needs of the timeline it shows. The timeline answers time
// and segment moves by calling SetTime and PRsegmentchanged back.
class TRPreviewTimeline {
public:
  virtual ~TRPreviewTimeline() = default;
  virtual double currentTime() const = 0;
  virtual double frameRate() const = 0;
  virtual double extentStart() const = 0;
  virtual double extentEnd() const = 0;
  virtual void setCurrentTime(double t) = 0;
  virtual void setPlaySegment(double in, double out) = 0;
  // Marks of time t: bit 0 a clip starts, bit 1 a clip ends.
  virtual int timeFlags(double t) const = 0;
  // The extent of all clips; false when there are none.
  virtual bool clipsExtent(double* start, double* end) const = 0;
  virtual void placeOnCursor(const KLDNDData& record) = 0;
  // The name the window's caption shows.
  virtual QString name() const { return {}; }
  virtual void exportDialog() {}
  virtual void settingsDialog() {}
  // Playback sound: whether the timeline window's sound button is on, the
  // timeline's sound settings, and its level meter (null when it has none).
  virtual bool soundOn() const { return false; }
  virtual void soundFormat(int* rate, int* channels, int* bits) const
  {
    *rate = 44100;
    *channels = 2;
    *bits = 16;
  }
  virtual KVVolumeIndicator* volumeMeter() const { return nullptr; }
};

// Level meter values of one rendered playback block: for every 1/25-s slot
// of the range [playStart, ...) the block covers, the peak of each channel
// in dB (the most negative float for a silent slot), stored at slot x
// channels + channel of levels. `frames` is how many frames the block holds.
void TRBlockLevels(float* levels, size_t count, const KLSound* block, int64_t frames, double playStart);

// Asked before each of playback's sound buffers ("sound", "first", "levels",
// "pcm") and the scrub sound's ("scrub sound", "scrub pcm") is allocated;
// false makes that allocation fail as if memory ran out. Null, the default,
// allows every one.
extern bool (*TRPlaybackBufferHook)(const char* which);

// Asks the preview window to start (kind 4) or stop (kind 5) playback; posted
// so that playback starts from the event loop, after a click has returned.
class TRPreviewEvent : public QEvent {
public:
  explicit TRPreviewEvent(int kind);
  int kind;
};

// Size of the preview state chunk.
constexpr int TR_STATE_CHUNK_SIZE = 38;

class TRPreviewWindow : public QMainWindow, public TRWorkAreaOwner {
  Q_OBJECT
public:
  // Makes the one window (nothing when it exists); instance() is it or null.
  static TRPreviewWindow* create(QWidget* workspace);
  static TRPreviewWindow* instance();
  explicit TRPreviewWindow(QWidget* parent);
  ~TRPreviewWindow() override;

  // Binding to the shown timeline (null unbinds).
  void setTimeline(TRPreviewTimeline* timeline);
  void setRenderTrack(KLTrack* track);
  void setSoundTrack(KLTrack* track);
  void setFrameCache(KLBackgroundRender* cache);
  // Frame size, pixel aspect, image aspect and frame rate of the timeline;
  // false when nothing changed.
  bool setFrameSettings(uint32_t width, uint32_t height, double pixelAspect, double imageAspect, double fps);
  // The caption names the shown timeline and its frame settings.
  void updateCaption();

  // The preview state chunk: 38 for a null file (size pass); else nonzero
  // when every write succeeded. readState: 1, or 0 with nothing changed.
  int writeState(FILE* file);
  int readState(FILE* file);

  bool hasRenderTrack() const override { return renderTrack; }
  bool hasCurrentTimeline() const override { return timeline; }
  int minimumWindowWidth() const override;
  void placeOnCursor(const KLDNDData& record) override;
  void exportDialog() override;
  void settingsDialog() override;

  TRWorkArea* workArea;
  KLTrimBar* trimBar;
  QToolButton *inButton, *outButton, *playIOButton, *playButton, *backButton, *nextButton, *loopButton;
  // "Use proxies": renders of this window read the clips' ready proxies.
  QToolButton* proxiesButton = nullptr;
  void setUseProxies(bool on);
  KLBackgroundRender* frameCache = nullptr;
  KLTrack* renderTrack = nullptr;
  KLTrack* soundTrack = nullptr;
  TRPreviewTimeline* timeline = nullptr;
  double currentTime = 0;
  double frameRate = 25.0001378;
  double segmentIn = 0, segmentOut = 1.0;
  int keyState = 0;
  int pendingCount = 0;
  double pendingStart = 1000000.0, pendingEnd = -1.0;
  // Renders through the synchronous path when the cache lacks a frame.
  int renderCount = 0;
  // Playback frames taken from the frame cache (by the playback's workers).
  std::atomic<int> cacheHits{0};
  double playStart = 0, playEnd = 0;
  bool stopRequest = false;
  // Fixes what the playback renders (the render track from playStart to
  // playEnd, the frame cache, the frame settings) and starts rendering its
  // frames ahead from the position (its number in the range), as the
  // playback loop does when it starts and when the preview scale changes.
  void beginPlayView(int64_t position = 0);
  // Renders playback frames ahead, in parallel; lives with the window.
  KLAheadRender* ahead = nullptr;
  // Whether a preview render may use a ready proxy: taken for each playback
  // when it starts.
  bool useProxies = false;
  // The sound output of playback; null plays through the program's one.
  NatAudioReplay* replay = nullptr;

  // The preview scale of playback: the divisor of the timeline's size it
  // renders at (1, 2 or 4), or 0 for Auto, which picks one from how the
  // frames keep up. The frames are shown at the full frame's display size.
  void setPreviewScale(int divisor);
  QComboBox* scaleBox;
  int previewScale = 1;
  // The divisor playback frames render at; Auto changes it while playback
  // runs. The GUI thread's alone: the workers take it with their settings.
  int renderDivisor = 1;
  KLAutoScale autoScale;
  // The divisor the running playback's frames render at: when the one asked
  // for differs, the playback loop starts the frames ahead again at it.
  int playDivisor = 1;

  // The playback loop, nested in the GUI thread until the range ends (without
  // Loop), an error or a stop request.
  void play();
  void stopPlayback();
  // Whether the playback loop is on the stack: it may still be returning
  // after playback was stopped.
  bool inPlayLoop() const { return playLoop; }
  // The program is closing: stops playback and, once the playback loop has
  // returned, ends the playback workers for good. True while the loop has yet to
  // return, so that the caller comes back after it has.
  bool shutdown();
  // Shows the newest frame rendered ahead that is due at the position (the
  // frame number in the range, counted on over loop passes), if one is
  // ready: the playback loop's GUI-thread half. Never waits for a render.
  void takeFrame(int64_t position);

public slots:
  void seekerTimeChanged(double t);
  void seekerIOSegmentChanged(double in, double out);
  void lookUpdate();
  void SetTime(double t);
  void setTimestyle(KLTimeStyle style);
  void lengthChanged(double start, double end);
  void PRsegmentchanged(double in, double out);
  void Correction(double start, double end);
  void CorrectionAudio(double start, double end);
  void flushCorrections();
  void zoomIn();
  void zoomOut();
  void tb_zoombox();
  void tb_pan();
  void tb_region();
  void tb_frame();
  void tb_play();
  void tb_playio();
  void tb_inpoint();
  void tb_outpoint();
  void tb_next();
  void tb_back();
  void tb_loop();
  void tb_proxies();
  bool isPlaying();
  void slotExternalKeyPressed(QKeyEvent* event);
  void showFrame();

signals:
  void previewTimeChanged(double t);
  void playbackStopped();

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

private:
  bool handleKey(QKeyEvent* event);
  void startRequest(double start, double end);
  // Stops playback and waits until the playback's workers have let go of
  // the timeline and the frame cache they were given (the frames under way
  // at most), so that they may change or go.
  void haltPlayback();
  bool playLoop = false;
  // The program is closing: no playback starts any more.
  bool closed = false;
  // A stop asked for by a correction on another thread.
  std::atomic<bool> stopAsked{false};
  // The frame cache a running playback paused.
  struct PlayView {
    KLBackgroundRender* cache = nullptr;
  } playView;
  // The last playback frame as drawn: rows top-down, opaque (or the alpha
  // view), made by the GUI thread from the picture it took.
  QImage shownImage;
  void showPlayPicture(const KLPicture* picture);
  // Renders the track's frame at t into the picture, at the picture's size,
  // as a playback frame renders (RenderPreviewFrame); the renderer's text,
  // when it left one, in `error`. With `proxies`, the clips' ready proxies
  // are read in place of their files.
  static int renderFrame(KLPicture* picture, KLTrack* track, double t, double pixelAspect, double fps,
                         QByteArray* error, bool proxies = false);
  void inPoint(bool shift);
  void outPoint(bool shift);
  // The sound of the frames from t on, played while the GUI thread waits:
  // what the user hears while moving the time with Alt held.
  void scrubSound(double t);
  // The scrub sound's buffers grow only and serve the next call; their
  // capacities are in floats and bytes (0 after a failed allocation).
  float* scrubSamples = nullptr;
  char* scrubPCM = nullptr;
  int64_t scrubSampleCapacity = 0, scrubPCMCapacity = 0;
  // Guards the pending correction range, which any thread may widen.
  std::mutex correctionLock;
};
