#pragma once
// A sound device that consumes every block the moment it is written, so the
// bytes a test hears are exactly the bytes the replay was given.
#include "platform/sound/klsound.h"

#include <QByteArray>

class GreedyDevice : public KLNullSoundDevice {
public:
  GreedyDevice(KLTickClock& clock, QByteArray* heard) : KLNullSoundDevice(clock), m_heard(heard) {}
  bool start(const KLSoundFormat& f, KLSoundQueue* q, QString* e) override
  {
    m_queue = q;
    return KLNullSoundDevice::start(f, q, e);
  }
  void service() override
  {
    const int64_t n = m_queue->pendingBytes();
    if (n <= 0) return;
    QByteArray block(qsizetype(n), 0);
    m_queue->read(block.data(), n, 0);
    m_heard->append(block);
  }

private:
  QByteArray* m_heard;
  KLSoundQueue* m_queue = nullptr;
};
