#pragma once
// Reading ahead for the media readers: once frames are asked for one after
// the other, the next few are made on a worker thread while the caller uses
// the last. While the worker makes a frame it owns the reader's file and
// decoder; the caller pauses it (or stops it) before it touches them itself,
// so both are only ever used by one thread at a time, and the frames made
// are those the caller would have made in turn.
//
// TAV_READ_AHEAD=0 in the environment turns reading ahead off in every
// reader, so that tests can compare frames made both ways.
#include "klnormalprio.h"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

inline bool KLReadAheadEnabled()
{
  const char* v = std::getenv("TAV_READ_AHEAD");
  return !v || std::strcmp(v, "0") != 0;
}

template <class Frame>
class KLReadAhead {
public:
  // Makes frame n into f on the worker thread; false when the frame failed,
  // after which the worker makes no more until it is started again.
  using Make = std::function<bool(int64_t n, Frame& f)>;
  // Lets go of what a frame holds before it is used again (may be empty).
  using Release = std::function<void(Frame& f)>;

  KLReadAhead(size_t depth, Make make, Release release = {})
      : m_depth(depth ? depth : 1), m_make(std::move(make)), m_release(std::move(release))
  {
  }
  ~KLReadAhead() { quit(); }
  KLReadAhead(const KLReadAhead&) = delete;
  KLReadAhead& operator=(const KLReadAhead&) = delete;

  // Sets the worker making frames from `from` to end - 1. Frames already made
  // from `from` on are kept; any others go. False when no thread can be had:
  // frames are then read on request.
  bool start(int64_t from, int64_t end)
  {
    if (!m_thread.joinable()) {
      try {
        // At the program's normal priority even when a render worker reads
        // first: the thread serves whoever reads next, the preview and the
        // playback too, and keeps its priority for good.
        KLAtNormalPriority([this] { m_thread = std::thread([this] { work(); }); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    {
      std::unique_lock<std::mutex> g(m_lock);
      if (!m_on || from != m_want) {
        halt(g);
        drop();
        m_next = m_want = from;
      }
      m_end = end;
      m_run = m_next < m_end;
      m_on = true;
    }
    m_wake.notify_all();
    return true;
  }

  // The frame the next take gives; -1 while frames are not made ahead.
  int64_t next() const { return m_on ? m_want : -1; }

  // Frame n when it is the next one (waiting while it is being made): the
  // caller's until its next take or stop. Null for any other frame, or when
  // the worker has stopped without it; the worker is then paused, so that
  // the caller may use the file and decoder.
  Frame* take(int64_t n)
  {
    std::unique_lock<std::mutex> g(m_lock);
    recycle(std::move(m_taken));
    if (!m_on || n != m_want) {
      halt(g);
      return nullptr;
    }
    m_wake.wait(g, [&] { return !m_made.empty() || !(m_run || m_making); });
    if (m_made.empty()) return nullptr;
    m_taken = std::move(m_made.front());
    m_made.pop_front();
    ++m_want;
    g.unlock();
    m_wake.notify_all();
    return m_taken.get();
  }

  // The worker ends the frame under way and makes no more until started
  // again; the frames made are kept.
  void pause()
  {
    std::unique_lock<std::mutex> g(m_lock);
    halt(g);
  }

  // As pause, and lets go of every frame made and of the one taken last.
  void stop()
  {
    std::unique_lock<std::mutex> g(m_lock);
    halt(g);
    drop();
    recycle(std::move(m_taken));
    m_on = false;
    m_want = -1;
  }

  // Ends the worker for good; the reader calls it before it closes what the
  // worker reads from.
  void quit()
  {
    if (!m_thread.joinable()) return;
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_quit = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }

private:
  void work()
  {
    std::unique_lock<std::mutex> g(m_lock);
    for (;;) {
      m_wake.wait(g, [&] { return m_quit || (m_run && m_made.size() < m_depth); });
      if (m_quit) return;
      std::unique_ptr<Frame> f;
      if (!m_spare.empty()) {
        f = std::move(m_spare.back());
        m_spare.pop_back();
      }
      const int64_t n = m_next++;
      m_making = true;
      g.unlock();
      if (!f) f = std::make_unique<Frame>();
      const bool ok = m_make(n, *f);
      g.lock();
      m_making = false;
      if (!ok || m_next >= m_end) m_run = false;
      m_made.push_back(std::move(f));
      m_wake.notify_all();
    }
  }

  void halt(std::unique_lock<std::mutex>& g)
  {
    m_run = false;
    m_wake.wait(g, [&] { return !m_making; });
  }

  void drop()
  {
    while (!m_made.empty()) {
      recycle(std::move(m_made.front()));
      m_made.pop_front();
    }
  }

  void recycle(std::unique_ptr<Frame> f)
  {
    if (!f) return;
    if (m_release) m_release(*f);
    m_spare.push_back(std::move(f));
  }

  const size_t m_depth;
  const Make m_make;
  const Release m_release;
  std::thread m_thread;
  std::mutex m_lock;
  std::condition_variable m_wake;
  // Guarded by m_lock.
  std::deque<std::unique_ptr<Frame>> m_made; // frames m_want.. in order
  std::vector<std::unique_ptr<Frame>> m_spare;
  std::unique_ptr<Frame> m_taken;
  bool m_run = false;    // the worker may make frames
  bool m_making = false; // the worker is making one
  bool m_quit = false;
  bool m_on = false;     // frames are made ahead
  int64_t m_next = 0, m_end = 0, m_want = -1; // the next to make; the end; the next to take
};
