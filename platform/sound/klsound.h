#pragma once
// Sound output: blocks of interleaved PCM queued by a player and consumed by
// an output device, with a millisecond clock that players and meters share.
//
// A device reads from a queue of the blocks the player wrote, in order; a
// block is done when the device has consumed its last byte, and the queue
// reports it then, with the tick of that moment. Two devices exist: the
// machine's sound output through Qt Multimedia, and a null device that
// consumes at the format's byte rate on a clock, for machines without a
// sound card and for tests.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

// Interleaved PCM: 8-bit unsigned or 16-bit signed little-endian samples.
struct KLSoundFormat {
  int channels = 2;
  int rate = 44100;
  int bits = 16;

  int bytesPerFrame() const { return channels * (bits / 8); }
  int64_t bytesPerSecond() const { return int64_t(rate) * bytesPerFrame(); }
  // Channels 1..32, a rate of 1 .. 768000 Hz and 8 or 16 bits.
  bool valid() const;
  bool operator==(const KLSoundFormat&) const = default;
};

// A steady millisecond clock.
class KLTickClock {
public:
  virtual ~KLTickClock() = default;
  virtual int64_t ticks() = 0;
};

// The process's steady clock (milliseconds since an arbitrary start).
KLTickClock& KLSteadyClock();

// A clock that moves only when told to: simulations and tests.
class KLManualClock : public KLTickClock {
public:
  int64_t ticks() override { return now; }
  void advance(int64_t ms) { now += ms; }
  int64_t now = 0;
};

// The written blocks, in order. The player pushes from its thread; the
// device reads from its own, so every member is guarded.
class KLSoundQueue {
public:
  // Called (under no lock of the queue) for each block the device has
  // consumed to its end: the block's size and the tick it ended at.
  std::function<void(int64_t bytes, int64_t tick)> blockDone;
  // Sees every byte handed to the device, in order (tests and meters).
  std::function<void(const char* data, int64_t bytes)> tap;

  void push(QByteArray block);
  // Copies up to max bytes into dst (null: drops them), crossing block
  // boundaries; reports the blocks it finished as done at `tick`.
  int64_t read(char* dst, int64_t max, int64_t tick);
  // Bytes left of the first block; 0 when the queue is empty.
  int64_t frontBytes() const;
  int64_t pendingBytes() const;
  int blocks() const;
  // Drops every block; the dropped blocks are reported done at `tick`, the
  // way a device hands back what it was given when it is reset.
  void clear(int64_t tick);

private:
  mutable std::mutex m_lock;
  std::deque<QByteArray> m_blocks;
  int64_t m_offset = 0;  // bytes of the first block already read
  int64_t m_pending = 0;
};

// An output device.
class KLSoundDevice {
public:
  virtual ~KLSoundDevice() = default;
  // Starts consuming the queue in the format. False, with the device's own
  // error text in *error, when it cannot; nothing stays running then.
  virtual bool start(const KLSoundFormat& format, KLSoundQueue* queue, QString* error) = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  // Stops consuming; what is still queued is left to the caller.
  virtual void stop() = 0;
  // Lets a device that runs on a clock catch up to now. The player calls it
  // before it queues a block and before it reads its counters.
  virtual void service() {}
  // Both channels' gain, 0..1.
  virtual void setVolume(double left, double right) = 0;
};

// Consumes at the format's byte rate on a clock and plays nothing. A queue
// that runs dry is an underrun: the device waits for the next block from
// the moment it was pushed (it is serviced then).
class KLNullSoundDevice : public KLSoundDevice {
public:
  explicit KLNullSoundDevice(KLTickClock& clock) : m_clock(clock) {}
  bool start(const KLSoundFormat& format, KLSoundQueue* queue, QString* error) override;
  void pause() override;
  void resume() override;
  void stop() override;
  void service() override;
  void setVolume(double, double) override {}

private:
  KLTickClock& m_clock;
  KLSoundQueue* m_queue = nullptr;
  KLSoundFormat m_format;
  bool m_paused = false;
  int64_t m_from = 0;      // tick from which m_consumed bytes were played
  int64_t m_consumed = 0;  // bytes consumed since m_from
  int64_t m_pausedAt = 0;
};

// The machine's default sound output through Qt Multimedia. It consumes in
// the event loop of the thread that started it, so that thread must run its
// events while sound plays.
class KLQtSoundDevice : public KLSoundDevice {
public:
  explicit KLQtSoundDevice(KLTickClock& clock);
  ~KLQtSoundDevice() override;
  bool start(const KLSoundFormat& format, KLSoundQueue* queue, QString* error) override;
  void pause() override;
  void resume() override;
  void stop() override;
  void service() override;
  void setVolume(double left, double right) override;

  // True when the machine has a sound output.
  static bool available();

private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

// The machine's sound output when it has one, else a null device on the
// steady clock.
std::unique_ptr<KLSoundDevice> KLSoundDefaultDevice();
