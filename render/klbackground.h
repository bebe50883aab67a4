#pragma once
// The background render of a timeline and the frame cache it implements.
//
// A timeline pre-renders the frames of its in/out range where more than one
// layer is composed, at a low thread priority, and keeps each as a
// run-length Truevision TGA file in the temporary folder. The preview and the
// export look frames up here before rendering them themselves; the preview
// hands over what it rendered (store).
//
// Locks, in this order: the background render's mutex, the model lock, the
// script lock. The cache operations take the mutex, so call them without the
// model lock; the exceptions are pause, resume and setEnabled, and
// invalidateRange and invalidateAll (and KLBackgroundRendersInvalidate),
// which never wait for the mutex: when another thread holds it they leave
// the range to be marked when the mutex is next let go, and every reader of
// the states takes that into account first.
//
// The thread never holds the mutex or the model lock across long work: it
// has each frame rendered by the render engine's worker at a low
// priority (which calls plug-ins on a copy of their clip, without the model
// lock), writes it under a scratch name, and only takes the mutex to check
// that nothing made the frame wrong meanwhile and to give the file its
// name. A lookup therefore finds a frame or finds none at once; it never
// waits for a render under way.
//
// The class lives in the render library but its strip and its image are made
// in background_gui.cpp: whatever uses it links tavrender_gui.

#include "sdk/klsdk.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QImage;
class QWidget;
class KLRenderProgressStrip;
struct KLTrack;
struct KLProject;

// ---------------------------------------------------------------------------
// Frame files: an 18-byte Truevision TGA header, then packets up to
// width x height pixels, no footer. Pixels are stored in the picture's memory
// order (bottom row first).

namespace klbg {

constexpr size_t kHeaderBytes = 18;

// The frame index of a time (times beyond any timeline saturate).
inline int64_t FrameIndex(double t, double fps)
{
  const double v = t * fps + 0.001;
  if (v != v) return 0;
  return v >= 9e18 ? int64_t(9e18) : v <= -9e18 ? -int64_t(9e18) : int64_t(v);
}

// Room the encoder may need for n pixels.
inline size_t EncodedMax(size_t pixels) { return pixels * 4 / 32 + pixels * 4 + 4; }

// The header our frame files carry (image type 10, 32 bits a pixel).
void WriteHeader(uint8_t out[kHeaderBytes], int16_t x, int16_t y, uint16_t w, uint16_t h);

// Encodes n 32-bit pixels into out (room for EncodedMax(n)); returns the
// bytes written.
size_t Encode(const uint8_t* pixels, size_t n, uint8_t* out);

struct Header {
  uint8_t idLength = 0;
  uint8_t colourMapType = 0;
  uint8_t imageType = 0;
  uint16_t width = 0, height = 0;
  uint8_t bitsPerPixel = 0;
  bool runLength() const { return imageType & 8; }
  int bytesPerPixel() const { return bitsPerPixel / 8; }
};

enum class Read {
  Ok,
  WrongSize,    // another width or height than the frame size
  Unsupported,  // not an image this reader decodes
  Truncated,    // the data ends before every pixel is filled
  Oversized,    // more bytes than the pixels take
};

// Reads the 18-byte header; Unsupported when it describes no image we decode
// (colour-mapped images included: a map is never read).
Read ParseHeader(const uint8_t* bytes, Header* out);
// The most bytes that may follow the 18-byte header (ID field included).
uint64_t DataMax(const Header& h);
// Decodes what follows the header (ID field first) into width x height
// 32-bit pixels; every pixel is written when Ok, and the data must end with
// the last pixel.
Read DecodeData(const Header& h, const uint8_t* data, size_t size, uint8_t* out);
// A whole file of the given frame size.
Read Decode(const uint8_t* file, size_t size, int32_t w, int32_t h, uint8_t* out);

// A run of stored frames as columns of the progress strip, both included.
struct StripRun {
  int32_t x0, x1;
};
// The green runs of a strip `width` columns wide showing the view range.
std::vector<StripRun> StripRuns(const uint8_t* states, int64_t length, double viewStart, double viewEnd,
                                double fps, int32_t width);
// The columns [x0, x1) that frame i covers; false when it is out of the view.
bool StripFrameColumns(int64_t i, int64_t length, double viewStart, double viewEnd, double fps, int32_t width,
                       int32_t* x0, int32_t* x1);

}  // namespace klbg

// ---------------------------------------------------------------------------

class KLFrameCache {
public:
  // Frames in [t0, t1) became wrong.
  virtual void invalidateRange(double t0, double t1) = 0;
  virtual void invalidateAll() = 0;
  // The range to keep pre-rendered.
  virtual void setRange(double in, double out) = 0;
  virtual void setFrameRate(double fps) = 0;
  // Makes the frame at t the current frame when the cache has it.
  virtual bool lookup(double t) = 0;
  // Whether every frame of the stored range is stored; the arguments are
  // not consulted.
  virtual bool isRangeComplete(double t0, double t1) = 0;
  // Hands a rendered frame to the cache (the picture stays the caller's).
  virtual int store(KLPicture* picture, double t, bool discardAll) = 0;
  virtual void createProgressStrip(QWidget*) {}
  virtual void setViewRange(double, double) {}
  virtual ~KLFrameCache() = default;
};

class KLBackgroundRender : public KLFrameCache {
public:
  KLBackgroundRender();
  ~KLBackgroundRender() override;
  KLBackgroundRender(const KLBackgroundRender&) = delete;
  KLBackgroundRender& operator=(const KLBackgroundRender&) = delete;

  void invalidateRange(double t0, double t1) override;
  void invalidateAll() override;
  void setRange(double in, double out) override;
  void setFrameRate(double fps) override;
  bool lookup(double t) override;
  bool isRangeComplete(double t0, double t1) override;
  // Copies the frame at t into `out` (a 32-bit picture of the frame size)
  // and leaves the current frame as it was: how a thread other than the one
  // that calls lookup and store takes frames from the cache. False when the
  // cache lacks the frame or the sizes differ.
  bool readFrame(double t, KLPicture* out);
  int store(KLPicture* picture, double t, bool discardAll) override;
  void createProgressStrip(QWidget* parent) override;
  void setViewRange(double t0, double t1) override;

  void setFrameSize(int32_t w, int32_t h, double pixelAspect);
  void pause();
  void resume();
  // The timeline's first video track; another track than before makes every
  // frame wrong.
  void setTrack(KLTrack* track);
  // The timeline's background-render switch.
  void setEnabled(bool on);

  // The current frame (valid after a successful lookup or a store that kept
  // it): read on the thread that calls lookup and store, and on no other,
  // since the next lookup overwrites it.
  const KLPicture* currentPicture() const { return current_; }
  const QImage* currentImage() const { return image_; }
  double currentTime() const { return currentTime_; }

  // What the cache holds, read under the mutex (for the strip and tests).
  struct State {
    int32_t storedFrames;
    int64_t storedBytes;
    int64_t currentIndex;
    std::vector<uint8_t> states;  // 0 absent, 1 stored, 2 stale
  };
  State state();
  // Frame file of index i.
  std::string framePath(int64_t i) const;
  // The green runs of the strip at this width.
  std::vector<klbg::StripRun> stripRuns(int32_t width);
  bool stripFrameColumns(int64_t i, int32_t width, int32_t* x0, int32_t* x1);
  void stripGone();
  // Deletes the frame files: every one with `all`, else those outside the
  // pre-render range. The number deleted. Takes the frame table's mutex
  // unless the calling thread holds it already.
  int32_t removeFrames(bool all);

private:
  friend void KLBackgroundRendersInvalidate(const KLProject*, double, double);
  friend void KLBackgroundRendersHalt();
  class Hold;
  struct Pending {
    double t0, t1;
    bool all;
  };

  struct Answer;

  void run();
  void deleteStaleFrames();
  void prerender(int64_t first, int64_t end);
  // Renders frame i of the track through the render engine into `into`;
  // false when it failed, was cancelled or the pass was interrupted.
  bool renderFrame(Answer& answer, KLTrack* track, int64_t i, double pa, double fps, KLPicture* into);
  // Names the frame the thread wrote as frame i, unless something made it
  // wrong while it was rendered; true when it was kept.
  bool keepRendered(int64_t i, int32_t w, int32_t h, double fps, KLTrack* track);
  int storeFrame(KLPicture* picture, double t);
  bool needsStore(double t);
  int writeFrameFile(int64_t i, const KLPicture* picture);
  // The render thread's own writer: `path`, its own buffer, no mutex.
  bool writeScratch(const std::string& path, const KLPicture* picture);
  // Decodes frame i into `into`, the current picture or one of its size.
  bool readFrameFile(int64_t i, KLPicture* into);
  int32_t removeFramesHeld(bool all);
  int32_t removeSingleLayerFrames();
  bool growStates(int64_t length);
  void markStale(int64_t from, int64_t to);
  void forget(int64_t i);
  void countRemoved(int32_t n);
  bool deleteFrame(int64_t i);
  void queueInvalidation(double t0, double t1, bool all);
  void applyPending();
  int64_t index(double t) const { return klbg::FrameIndex(t, fps_); }
  bool interrupted() const { return interrupt_.load() || !enabled_.load() || stop_.load() || halted_.load(); }
  // Start-up: our prefix and its lock, and the files of dead owners deleted.
  void claimPrefix();
  void releasePrefix();
  KLRenderProgressStrip* swapStrip(KLRenderProgressStrip* strip);
  // background_gui.cpp
  void notifyFrame(int64_t i);
  void notifyAll();
  void replaceImage();
  void dropStrip();

  KLRenderProgressStrip* strip_ = nullptr;
  QImage* image_ = nullptr;
  int32_t width_ = 0, height_ = 0;
  double currentTime_ = -1.0;
  std::thread thread_;
  std::mutex mutex_;
  // The thread that holds mutex_, so that an invalidation on it never waits.
  std::atomic<std::thread::id> holder_{};
  int32_t storedFrames_ = 0;
  int64_t storedBytes_ = 0;
  KLPicture* current_ = nullptr;
  std::atomic<bool> enabled_{true}, stop_{false}, interrupt_{false}, paused_{false};
  // The render engine was shut down: no more frames are asked for (set and
  // read before a request under the model lock).
  std::atomic<bool> halted_{false};
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  std::string prefix_;
  int lockFd_ = -1;
  std::vector<uint8_t> states_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t bufferSize_ = 0;
  int64_t currentIndex_ = -1;
  double rangeIn_ = 0, rangeOut_ = 0;
  double fps_ = 25.0;
  double viewStart_ = 0, viewEnd_ = 1.0;
  double pixelAspect_ = 1.0;
  KLTrack* track_ = nullptr;
  std::atomic<const KLProject*> project_{nullptr};
  std::mutex pendingMutex_;
  std::vector<Pending> pending_;
  std::atomic<bool> hasPending_{false};
  // The thread's encoding buffer.
  std::unique_ptr<uint8_t[]> scratch_;
  size_t scratchSize_ = 0;
};

// Frames of [t0, t1) of every background render of the project became
// wrong. May be called with the model lock held (it never waits for a
// background render's mutex): the render engine calls it wherever the picture
// of a timeline's top track changes over a range.
void KLBackgroundRendersInvalidate(const KLProject* project, double t0, double t1);
// Every background render alive stops asking the render engine for frames;
// RenderShutdown calls it with the model lock held.
void KLBackgroundRendersHalt();
