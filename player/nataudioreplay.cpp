// Sound replay over the platform's sound output.
#include "nataudioreplay.h"

#include <QDebug>

#include <algorithm>
#include <mutex>

// Playback state behind the public methods. The position is an estimate: sound reported done, plus
// the clock time since that report. Pauses and gaps without sound are cancelled by moving the
// reference ticks forward, not by counting them separately.
struct NatAudioReplay::Private {
  Private(DeviceMaker m, KLTickClock& c) : maker(std::move(m)), clock(c) {}

  DeviceMaker maker;
  // Held by reference, so the clock must outlive the replay.
  KLTickClock& clock;
  std::unique_ptr<KLSoundDevice> device;
  std::unique_ptr<KLSoundQueue> queue;

  // Written by the caller's thread and by the device's block reports.
  mutable std::mutex lock;
  KLSoundFormat format;
  int volume = 65535;
  int balance = 0;  // negative lowers the right channel, positive the left
  int64_t framesDone = 0;
  int64_t lastDoneTick = 0;  // moved forward over pauses and idle gaps
  // Total since open, not what is still waiting; remaining() subtracts the position from it.
  int64_t framesQueued = 0;
  int inFlight = 0;
  bool paused = false;
  int64_t pauseTick = 0;
  int64_t idleTick = 0;  // when the last block in flight finished
  bool open = false;

  // Takes the lock, which is not recursive, so whatever can trigger a block report has to run with
  // the lock released.
  void blockDone(int64_t bytes, int64_t tick)
  {
    std::lock_guard<std::mutex> g(lock);
    framesDone += bytes / format.bytesPerFrame();
    lastDoneTick = tick;
    if (inFlight > 0) --inFlight;
    if (inFlight == 0) idleTick = lastDoneTick;
  }

  // Result in milliseconds; the caller holds the lock. At 48000 Hz with 48000 frames done, a last
  // report at tick 5000 and now 5250, a block in flight gives 1000 + 250 = 1250. While paused or
  // idle the reference is a fixed tick, so the position stands still.
  int64_t positionLocked(int64_t now) const
  {
    const int64_t reference = paused ? pauseTick : inFlight > 0 ? now : idleTick;
    return framesDone * 1000 / format.rate + reference - lastDoneTick;
  }

  void service()
  {
    if (device) device->service();
  }
};

NatAudioReplay::NatAudioReplay(QObject* parent)
    : NatAudioReplay([] { return KLSoundDefaultDevice(); }, KLSteadyClock(), parent)
{
}

// No device is made here; the maker runs in open().
NatAudioReplay::NatAudioReplay(DeviceMaker maker, KLTickClock& clock, QObject* parent)
    : QObject(parent), d(std::make_unique<Private>(std::move(maker), clock))
{
}

NatAudioReplay::~NatAudioReplay() { close(); }

// When already open, returns true and keeps the current format, whatever was asked for.
bool NatAudioReplay::open(int channels, int rate, int bits)
{
  if (d->open) return true;
  KLSoundFormat format;
  format.channels = channels;
  format.rate = rate;
  format.bits = bits;
  if (!format.valid()) {
    qDebug("NatAudioReplay: %d channels of %d bits at %d Hz cannot be played", channels, bits, rate);
    return false;
  }
  std::unique_ptr<KLSoundDevice> device = d->maker ? d->maker() : nullptr;
  if (!device) {
    qDebug("NatAudioReplay: no sound device");
    return false;
  }
  auto queue = std::make_unique<KLSoundQueue>();
  Private* p = d.get();
  queue->blockDone = [p](int64_t bytes, int64_t tick) { p->blockDone(bytes, tick); };
  {
    // Counters are reset before the device starts, since block reports may change them from then
    // on.
    std::lock_guard<std::mutex> g(d->lock);
    const int64_t now = d->clock.ticks();
    d->format = format;
    d->pauseTick = 0;
    d->lastDoneTick = d->idleTick = now;
    d->inFlight = 0;
    d->framesDone = d->framesQueued = 0;
    d->paused = false;
  }
  QString error;
  if (!device->start(format, queue.get(), &error)) {
    qDebug().noquote() << error;
    return false;
  }
  d->device = std::move(device);
  d->queue = std::move(queue);
  int left, right;
  {
    std::lock_guard<std::mutex> g(d->lock);
    d->open = true;
    // Balance only ever lowers one side: at volume 65535 and balance -16384 the left stays 65535
    // and the right becomes 65535 * 16383 / 32767 = 32766.
    left = int(int64_t(d->volume) * (32767 - std::max(d->balance, 0)) / 32767);
    right = int(int64_t(d->volume) * (32767 + std::min(d->balance, 0)) / 32767);
  }
  d->device->setVolume(left / 65535.0, right / 65535.0);
  return true;
}

bool NatAudioReplay::write(const void* data, int64_t bytes)
{
  if (!d->open || bytes < 0 || (bytes > 0 && !data)) return false;
  const int frameBytes = d->format.bytesPerFrame();
  // Only whole frames are queued: 10 bytes at 4 bytes per frame give 2 frames, and the last 2
  // bytes are dropped.
  const int64_t frames = bytes / frameBytes;
  if (frames == 0) return true;
  if (frames * frameBytes > INT32_MAX) return false;
  QByteArray block(static_cast<const char*>(data), qsizetype(frames * frameBytes));
  // The device must have caught up before the block arrives, so that a
  // device that ran dry starts the block now, not in the past.
  d->service();
  {
    std::lock_guard<std::mutex> g(d->lock);
    const int64_t now = d->clock.ticks();
    // Skips the idle gap: idle since tick 5000 and written at 5300, the reference moves 300 on, so
    // the position continues where it stopped. During a pause setPaused() makes this shift on
    // resuming.
    if (d->inFlight == 0 && !d->paused) d->lastDoneTick += now - d->idleTick;
    ++d->inFlight;
    d->framesQueued += frames;
  }
  d->queue->push(std::move(block));
  d->service();
  return true;
}

void NatAudioReplay::setPaused(bool on)
{
  if (!d->open) return;
  d->service();
  bool change;
  {
    std::lock_guard<std::mutex> g(d->lock);
    change = d->paused != on;
    if (change) {
      const int64_t now = d->clock.ticks();
      if (on) {
        // With nothing in flight the position already stopped at idleTick; taking now instead
        // would make it jump.
        d->pauseTick = d->inFlight > 0 ? now : d->idleTick;
      } else {
        // Both ticks move by the same amount, so an idle position is unchanged by the pause.
        if (d->inFlight == 0) d->idleTick += now - d->pauseTick;
        d->lastDoneTick += now - d->pauseTick;
      }
      d->paused = on;
    }
  }
  if (!change) return;
  if (on)
    d->device->pause();
  else
    d->device->resume();
}

int64_t NatAudioReplay::position()
{
  d->service();
  std::lock_guard<std::mutex> g(d->lock);
  return d->positionLocked(d->clock.ticks());
}

int64_t NatAudioReplay::remaining()
{
  d->service();
  std::lock_guard<std::mutex> g(d->lock);
  const int64_t left = d->framesQueued * 1000 / d->format.rate - d->positionLocked(d->clock.ticks());
  // The position runs on the clock between reports and can pass the queued length, hence the floor
  // of zero.
  return std::max<int64_t>(left, 0);
}

// The lock is released around stopping and clearing because blockDone() takes it. The device goes
// before the queue, as it was started with a plain pointer to it.
void NatAudioReplay::close()
{
  if (!d->open) return;
  {
    std::lock_guard<std::mutex> g(d->lock);
    d->paused = false;
  }
  d->device->stop();
  // What the device did not play comes back as done, as from a reset device.
  d->queue->clear(d->clock.ticks());
  d->device.reset();
  d->queue.reset();
  std::lock_guard<std::mutex> g(d->lock);
  d->open = false;
}

bool NatAudioReplay::isOpen() const { return d->open; }

bool NatAudioReplay::isPaused() const
{
  std::lock_guard<std::mutex> g(d->lock);
  return d->paused;
}

KLSoundFormat NatAudioReplay::format() const
{
  std::lock_guard<std::mutex> g(d->lock);
  return d->format;
}

int NatAudioReplay::blocksInFlight()
{
  d->service();
  std::lock_guard<std::mutex> g(d->lock);
  return d->inFlight;
}

void NatAudioReplay::dma_timer() {}

NatAudioReplay* soundReplay()
{
  // Lives until the program ends: players keep pointers to it.
  static NatAudioReplay* replay = new NatAudioReplay;
  return replay;
}
