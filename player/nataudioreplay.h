#pragma once
// Sound replay for the players: blocks of PCM written one after another to
// the sound output, and how far playback has got. Preview playback, its
// scrub sound and the media player share one instance, soundReplay().
//
// Played time is counted from the blocks the device has finished plus the
// time since the last one finished; pauses and the idle gaps between the
// end of one run of blocks and the next write are not counted.

#include "platform/sound/klsound.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>

class NatAudioReplay : public QObject {
  Q_OBJECT
public:
  using DeviceMaker = std::function<std::unique_ptr<KLSoundDevice>()>;

  // Plays through the machine's sound output (or the null device when there
  // is none) on the steady clock.
  explicit NatAudioReplay(QObject* parent = nullptr);
  // Plays through the devices `maker` makes, one per open, on `clock`.
  NatAudioReplay(DeviceMaker maker, KLTickClock& clock, QObject* parent = nullptr);
  ~NatAudioReplay() override;

  // Opens the output: true when it is open. Already open: true, and the
  // format stays. False, with the device's error on the debug output, when
  // the format or the device fails; nothing stays allocated then.
  bool open(int channels, int rate, int bits);
  // Queues a copy of the bytes (whole frames; a partial frame at the end is
  // not played). False when the replay is not open or the block could not
  // be queued.
  bool write(const void* data, int64_t bytes);
  void setPaused(bool on);
  // Milliseconds played since opening.
  int64_t position();
  // Milliseconds written and not yet played, not below 0.
  int64_t remaining();
  // Stops the output and hands back every block still queued.
  void close();

  bool isOpen() const;
  bool isPaused() const;
  KLSoundFormat format() const;
  // Blocks written and not yet played.
  int blocksInFlight();

public slots:
  void dma_timer();

private:
  struct Private;
  std::unique_ptr<Private> d;
};

// The one replay of the program, made by the first player that asks.
NatAudioReplay* soundReplay();
