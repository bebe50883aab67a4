// The block queue, the clocks and the null device.
#include "klsound.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

bool KLSoundFormat::valid() const
{
  // Both devices refuse a format that fails this. Their code relies on it: one takes anything but
  // 8 bits as 16, the other divides by the byte rate.
  return channels >= 1 && channels <= 32 && rate >= 1 && rate <= 768000 && (bits == 8 || bits == 16);
}

// ------------------------------------------------------------------ clock

namespace {
class SteadyClock : public KLTickClock {
public:
  int64_t ticks() override
  {
    using namespace std::chrono;
    // Milliseconds from an arbitrary start that never run backwards when the system time is
    // changed; only differences between ticks mean anything.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
};
} // namespace

KLTickClock& KLSteadyClock()
{
  static SteadyClock clock;
  return clock;
}

// ------------------------------------------------------------------ queue

void KLSoundQueue::push(QByteArray block)
{
  // An empty block at the front would make frontBytes() return 0, which the null device takes for
  // an empty queue.
  if (block.isEmpty()) return;
  std::lock_guard<std::mutex> g(m_lock);
  m_pending += block.size();
  m_blocks.push_back(std::move(block));
}

// Takes up to `max` bytes across block borders and returns fewer if the queue runs out. With
// blocks of 100 and 50 bytes, a read of 120 reports the first as done and leaves an offset of 20
// and 30 bytes pending.
int64_t KLSoundQueue::read(char* dst, int64_t max, int64_t tick)
{
  std::vector<int64_t> done;
  int64_t got = 0;
  {
    std::lock_guard<std::mutex> g(m_lock);
    while (got < max && !m_blocks.empty()) {
      const QByteArray& b = m_blocks.front();
      const int64_t n = std::min<int64_t>(max - got, b.size() - m_offset);
      if (dst) std::memcpy(dst + got, b.constData() + m_offset, size_t(n));
      // Runs under the lock, so the tap must not call back into the queue. It sees the bytes even
      // when `dst` is null and nothing is copied.
      if (tap) tap(b.constData() + m_offset, n);
      got += n;
      m_offset += n;
      m_pending -= n;
      if (m_offset == b.size()) {
        // The size is noted before pop_front(), which destroys the block `b` refers to.
        done.push_back(b.size());
        m_blocks.pop_front();
        m_offset = 0;
      }
    }
  }
  // Outside the lock: the receiver may look at the queue.
  if (blockDone)
    for (int64_t bytes : done) blockDone(bytes, tick);
  return got;
}

int64_t KLSoundQueue::frontBytes() const
{
  std::lock_guard<std::mutex> g(m_lock);
  return m_blocks.empty() ? 0 : m_blocks.front().size() - m_offset;
}

int64_t KLSoundQueue::pendingBytes() const
{
  std::lock_guard<std::mutex> g(m_lock);
  return m_pending;
}

int KLSoundQueue::blocks() const
{
  std::lock_guard<std::mutex> g(m_lock);
  return int(m_blocks.size());
}

// Dropped blocks are reported done as well, each with its full size even if partly read, so a
// caller waiting for its blocks gets them all back.
void KLSoundQueue::clear(int64_t tick)
{
  std::vector<int64_t> done;
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (const QByteArray& b : m_blocks) done.push_back(b.size());
    m_blocks.clear();
    m_offset = 0;
    m_pending = 0;
  }
  if (blockDone)
    for (int64_t bytes : done) blockDone(bytes, tick);
}

// ------------------------------------------------------------ null device

bool KLNullSoundDevice::start(const KLSoundFormat& format, KLSoundQueue* queue, QString* error)
{
  if (!format.valid() || !queue) {
    if (error) *error = QStringLiteral("null sound device: unsupported format");
    return false;
  }
  m_format = format;
  m_queue = queue;
  m_paused = false;
  // The play position is this start tick plus the bytes consumed since. Working from the total
  // keeps rounding from adding up over many calls.
  m_from = m_clock.ticks();
  m_consumed = 0;
  return true;
}

void KLNullSoundDevice::service()
{
  if (!m_queue || m_paused) return;
  const int64_t now = m_clock.ticks();
  const int64_t rate = m_format.bytesPerSecond();
  for (;;) {
    const int64_t due = (now - m_from) * rate / 1000 - m_consumed;
    if (due <= 0) return;
    const int64_t front = m_queue->frontBytes();
    if (front == 0) {
      // Ran dry: silence until now, and the next block starts when it comes.
      m_from = now;
      m_consumed = 0;
      return;
    }
    // Stopping at the end of the front block lets each block get its own end tick when one call
    // catches up on several.
    const int64_t n = std::min(due, front);
    m_consumed += n;
    // A block ends at the tick its last byte was played, however late the
    // device was serviced.
    const int64_t end = m_from + (m_consumed * 1000 + rate - 1) / rate;
    // The end tick is rounded up: 1000 bytes at 176400 a second end 6 ms after the start, not 5.
    // The null target discards the bytes, but block reports still go out.
    m_queue->read(nullptr, n, end);
  }
}

void KLNullSoundDevice::pause()
{
  if (!m_queue || m_paused) return;
  // Must come before the flag is set, since service() does nothing while paused; it settles what
  // was played up to now.
  service();
  m_paused = true;
  m_pausedAt = m_clock.ticks();
}

void KLNullSoundDevice::resume()
{
  if (!m_queue || !m_paused) return;
  m_paused = false;
  // Moving the start by the length of the pause keeps that time from counting as played: paused at
  // 500 and resumed at 800, it moves by 300.
  m_from += m_clock.ticks() - m_pausedAt;
}

void KLNullSoundDevice::stop()
{
  m_queue = nullptr;
  m_paused = false;
}

// ---------------------------------------------------------------- default

std::unique_ptr<KLSoundDevice> KLSoundDefaultDevice()
{
  // The Qt device feeds itself from a timer; the null device advances only when serviced or
  // paused, so callers must keep calling service().
  if (KLQtSoundDevice::available()) return std::make_unique<KLQtSoundDevice>(KLSteadyClock());
  return std::make_unique<KLNullSoundDevice>(KLSteadyClock());
}
