// The preview's playback frame path as the playback benchmarks drive it: a
// preview window at the timeline's frame size whose workers render the
// range's frames ahead, in parallel (as a playback does), while the GUI
// thread takes each frame in turn, as soon as it is there, and paints it
// into the offscreen work area at 1:1.
#pragma once

#include "player/trpreviewwindow_gui.h"
#include "render/klahead.h"

#include "../tests/support/busyload.h"

#include <QApplication>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

// With `busy`, a busy process on every processor until reset, as any
// processor-heavy program beside the editor makes it.
inline std::unique_ptr<BusyLoad> BenchBusyLoad(bool busy)
{
  if (!busy) return nullptr;
  auto load = std::make_unique<BusyLoad>();
  // Each process is busy once its shell has started.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return load;
}

class BenchPreviewPlay {
public:
  // The QApplication exists before; `track` is the one the preview renders,
  // the range played runs from `start` for `seconds`; the image aspect is
  // height over width.
  BenchPreviewPlay(KLTrack* track, uint32_t width, uint32_t height, double imageAspect, double fps, double start = 0,
                   double seconds = 3600)
      : win(nullptr)
  {
    win.setFrameSettings(width, height, 1.0, imageAspect, fps);
    win.show();
    win.workArea->setDisplayMode(1);
    win.renderTrack = track;
    win.playStart = start;
    win.playEnd = start + seconds;
    win.playing = true;
    QCoreApplication::processEvents();
    begin();
  }
  ~BenchPreviewPlay()
  {
    win.ahead->stop();
    win.ahead->waitIdle();
    QCoreApplication::processEvents();
    win.playing = false;
    win.renderTrack = nullptr;
  }
  BenchPreviewPlay(const BenchPreviewPlay&) = delete;
  BenchPreviewPlay& operator=(const BenchPreviewPlay&) = delete;

  // Starts the playback over from the range's start, with nothing kept from
  // a pass before: each pass renders every frame.
  void begin()
  {
    win.ahead->invalidate(-1e300, 1e300);
    win.beginPlayView();
  }

  // Waits until the frame at the position (its number in the range) is
  // rendered ahead, then shows it as the playback loop does.
  void frame(int64_t position)
  {
    while (!win.ahead->ready(position)) std::this_thread::sleep_for(std::chrono::microseconds(100));
    win.takeFrame(position);
    QCoreApplication::processEvents();
  }

  TRPreviewWindow win;
};
