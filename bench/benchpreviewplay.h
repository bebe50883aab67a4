// The preview's playback frame path as the playback benchmarks drive it: a
// preview window at the timeline's frame size, one long-lived render thread
// that draws the next frame (TRPreviewWindow::PRdrawTime, as the window's own
// render thread does) while the GUI thread takes the one handed over before
// and paints it into the offscreen work area at 1:1.
#pragma once

#include "player/trpreviewwindow_gui.h"

#include "../tests/support/busyload.h"

#include <QApplication>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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
  // frame times count from `start`; the image aspect is height over width.
  BenchPreviewPlay(KLTrack* track, uint32_t width, uint32_t height, double imageAspect, double fps, double start = 0)
      : win(nullptr)
  {
    win.setFrameSettings(width, height, 1.0, imageAspect, fps);
    win.show();
    win.workArea->setDisplayMode(1);
    win.renderTrack = track;
    win.playStart = start;
    win.allocatePlayPictures();
    win.beginPlayView();
    win.playing = true;
    QCoreApplication::processEvents();
    render = std::thread([this] { loop(); });
  }
  ~BenchPreviewPlay()
  {
    {
      std::lock_guard<std::mutex> lock(m);
      quit = true;
    }
    cv.notify_all();
    render.join();
    win.takeFrame();
    QCoreApplication::processEvents();
    win.playing = false;
    win.freePlayPictures();
    win.renderTrack = nullptr;
  }
  BenchPreviewPlay(const BenchPreviewPlay&) = delete;
  BenchPreviewPlay& operator=(const BenchPreviewPlay&) = delete;

  // Asks for the frame at t (from playStart) and, while it renders, shows the
  // one handed over before; returns once the render thread is done with t.
  void frame(double t)
  {
    {
      std::lock_guard<std::mutex> lock(m);
      next = t;
      done = false;
    }
    cv.notify_all();
    win.takeFrame();
    QCoreApplication::processEvents();
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
  }

  TRPreviewWindow win;

private:
  void loop()
  {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return quit || !done; });
      if (quit) return;
      const double t = next;
      lock.unlock();
      win.PRdrawTime(t);
      lock.lock();
      done = true;
      cv.notify_all();
    }
  }

  std::mutex m;
  std::condition_variable cv;
  double next = -1;
  bool quit = false, done = true;
  std::thread render;
};
