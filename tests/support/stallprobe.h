#pragma once
// The GUI thread's longest stall: a timer on the GUI thread ticks every few
// milliseconds, and the longest gap between two ticks beyond the interval is
// the longest time the event loop did not run (a wait, a join, a long call).
// What the test itself does between two event-loop turns counts too, so a
// test starts the probe around the steps it judges. Time the thread was
// ready to run but waited for a processor (a machine busier than it has
// processors) is not the program's doing and does not count; where the
// system does not tell it, the whole gap counts.
#include "slowbuild.h"

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <functional>

class StallProbe : public QObject {
public:
  explicit StallProbe(int intervalMs = 5) : interval_(intervalMs)
  {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(intervalMs);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
  }

  void start()
  {
    longest_ = 0;
    ticks_ = 0;
    clock_.start();
    last_ = 0;
    lastQueued_ = queuedMs();
    timer_.start();
  }
  // Stops the probe, counting the time since the last tick as a stall too.
  void stop()
  {
    if (!timer_.isActive()) return;
    tick();
    timer_.stop();
  }

  // The longest stall so far, in milliseconds.
  qint64 longestMs() const { return longest_; }
  int ticks() const { return ticks_; }

  // The bound every loaded test holds the GUI thread to: 200 ms in a plain
  // build, scaled by the sanitizers' slowdown.
  static constexpr qint64 boundMs() { return tavGuardMs(200); }

private:
  void tick()
  {
    const qint64 now = clock_.elapsed();
    const qint64 queued = queuedMs();
    longest_ = std::max(longest_, now - last_ - interval_ - (queued - lastQueued_));
    last_ = now;
    lastQueued_ = queued;
    ++ticks_;
  }

  // How long this thread has waited, ready, for a processor so far (the
  // scheduler's statistics: time on a processor, time waiting for one, in
  // nanoseconds); 0 where they cannot be read. Read without allocating: a
  // tick must not wait for the allocator's locks, which a thread of lower
  // priority may hold.
  static qint64 queuedMs()
  {
    const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[96];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = 0;
    char* end = nullptr;
    (void)std::strtoull(text, &end, 10); // time on a processor
    if (end == text) return 0;
    const char* waited = end;
    const unsigned long long ns = std::strtoull(waited, &end, 10);
    return end == waited ? 0 : qint64(ns / 1000000);
  }

  QTimer timer_;
  QElapsedTimer clock_;
  int interval_;
  qint64 last_ = 0, longest_ = 0, lastQueued_ = 0;
  int ticks_ = 0;
};

// Runs the event loop until `done` is true or `timeoutMs` has passed;
// whether `done` came true.
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs)
{
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeoutMs) return false;
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}
