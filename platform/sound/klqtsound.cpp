// The machine's sound output over Qt Multimedia. The sink is fed in push
// mode: whatever room it has is filled from the queue, on a short timer and
// whenever the player services the device, so an empty queue never stops
// the sink for good.
#include "klsound.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QCoreApplication>
#include <QIODevice>
#include <QMediaDevices>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace {

QString errorText(QAudio::Error e)
{
  switch (e) {
  case QAudio::NoError: return QStringLiteral("no error");
  case QAudio::OpenError: return QStringLiteral("the device could not be opened");
  case QAudio::IOError: return QStringLiteral("the device could not be written");
  case QAudio::UnderrunError: return QStringLiteral("the device ran out of data");
  case QAudio::FatalError: return QStringLiteral("the device cannot be used");
  }
  return QStringLiteral("unknown error");
}

} // namespace

// The sink, its device and the queue belong together: start() sets them, release() clears them,
// and feed() works only in between. Since feed() does not test the queue, start() must set it
// before the timer runs.
struct KLQtSoundDevice::Impl {
  explicit Impl(KLTickClock& c) : clock(c) {}
  KLTickClock& clock;
  QAudioSink* sink = nullptr;
  QIODevice* out = nullptr;
  QTimer timer;
  KLSoundQueue* queue = nullptr;
  int frameBytes = 1;
  std::vector<char> buffer;
  bool paused = false;

  void feed()
  {
    if (!sink || !out || paused) return;
    int64_t room = sink->bytesFree();
    // Only whole frames are asked for: with 4-byte frames, room for 4098 bytes becomes 4096, so a
    // short gap cannot split a frame between channels.
    room -= room % frameBytes;
    if (room <= 0) return;
    if (int64_t(buffer.size()) < room) buffer.resize(size_t(room));
    // The tick is when the bytes leave the queue for the sink, so blocks are reported done
    // slightly before they are heard.
    const int64_t n = queue->read(buffer.data(), room, clock.ticks());
    if (n > 0) out->write(buffer.data(), n);
  }

  // May be called at any time, even twice or with nothing started. The device in `out` comes from
  // the sink and goes with it, so it is only forgotten here. Blocks still queued stay there and
  // are not reported done.
  void release()
  {
    timer.stop();
    if (sink) {
      sink->stop();
      delete sink;
    }
    sink = nullptr;
    out = nullptr;
    queue = nullptr;
    paused = false;
  }
};

KLQtSoundDevice::KLQtSoundDevice(KLTickClock& clock) : d(std::make_unique<Impl>(clock))
{
  d->timer.setInterval(10);
  // The raw pointer holds because the timer is a member of the same Impl and cannot fire after it
  // is gone.
  QObject::connect(&d->timer, &QTimer::timeout, [impl = d.get()] { impl->feed(); });
}

KLQtSoundDevice::~KLQtSoundDevice() { d->release(); }

bool KLQtSoundDevice::available()
{
  return QCoreApplication::instance() && !QMediaDevices::defaultAudioOutput().isNull();
}

bool KLQtSoundDevice::start(const KLSoundFormat& format, KLSoundQueue* queue, QString* error)
{
  // Whatever was playing ends first, so a failed start leaves the device stopped rather than on
  // its old format.
  d->release();
  const QAudioDevice device = QCoreApplication::instance() ? QMediaDevices::defaultAudioOutput() : QAudioDevice();
  auto fail = [&](const QString& why) {
    if (error) *error = QStringLiteral("QAudioSink: ") + why;
    d->release();
    return false;
  };
  if (device.isNull()) return fail(QStringLiteral("no sound output"));
  if (!format.valid() || !queue) return fail(QStringLiteral("unsupported format"));
  QAudioFormat f;
  f.setChannelCount(format.channels);
  f.setSampleRate(format.rate);
  f.setSampleFormat(format.bits == 8 ? QAudioFormat::UInt8 : QAudioFormat::Int16);
  if (!device.isFormatSupported(f))
    return fail(QStringLiteral("%1 does not take %2 channels of %3 bits at %4 Hz")
                    .arg(device.description())
                    .arg(format.channels)
                    .arg(format.bits)
                    .arg(format.rate));
  // The buffer size must be set before start() to take effect. At 176400 bytes a second it is
  // 17640; at 8000 the floor gives 4096 instead of 800.
  d->sink = new QAudioSink(device, f);
  // About a tenth of a second of room keeps the done blocks close to what
  // is heard.
  d->sink->setBufferSize(int(std::max<int64_t>(format.bytesPerSecond() / 10, 4096)));
  d->out = d->sink->start();
  if (!d->out || d->sink->error() != QAudio::NoError) return fail(errorText(d->sink->error()));
  d->queue = queue;
  d->frameBytes = format.bytesPerFrame();
  d->timer.start();
  return true;
}

void KLQtSoundDevice::pause()
{
  if (!d->sink || d->paused) return;
  d->paused = true;
  d->sink->suspend();
}

void KLQtSoundDevice::resume()
{
  if (!d->sink || !d->paused) return;
  d->paused = false;
  d->sink->resume();
  // Fills the sink at once instead of waiting for the next timer tick.
  d->feed();
}

void KLQtSoundDevice::stop() { d->release(); }

void KLQtSoundDevice::service() { d->feed(); }

// Levels of 1.0 and 0.5 play at 0.75 on both sides. Without a sink the call is dropped and not
// remembered for the next start().
void KLQtSoundDevice::setVolume(double left, double right)
{
  // The sink has one gain for all channels.
  if (d->sink) d->sink->setVolume(std::clamp((left + right) / 2, 0.0, 1.0));
}
