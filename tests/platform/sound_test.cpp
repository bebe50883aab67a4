// The block queue and the null sound device on a manual clock.
#include "platform/sound/klsound.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

QByteArray bytes(int n, char first)
{
  QByteArray b(n, 0);
  for (int i = 0; i < n; ++i) b[i] = char(first + i);
  return b;
}

struct Done {
  int64_t bytes, tick;
  bool operator==(const Done&) const = default;
};

struct Watched {
  KLSoundQueue queue;
  std::vector<Done> done;
  QByteArray seen;
  Watched()
  {
    queue.blockDone = [this](int64_t b, int64_t t) { done.push_back({b, t}); };
    queue.tap = [this](const char* p, int64_t n) { seen.append(p, qsizetype(n)); };
  }
};

TEST(SoundQueue, ReadsAcrossBlocksInOrderAndReportsEachBlockOnce)
{
  Watched w;
  w.queue.push(bytes(5, 'a'));
  w.queue.push(QByteArray());  // nothing to play: not queued
  w.queue.push(bytes(3, 'A'));
  EXPECT_EQ(w.queue.blocks(), 2);
  EXPECT_EQ(w.queue.pendingBytes(), 8);

  char out[8] = {};
  EXPECT_EQ(w.queue.read(out, 4, 10), 4);
  EXPECT_TRUE(w.done.empty());
  EXPECT_EQ(w.queue.frontBytes(), 1);
  EXPECT_EQ(w.queue.read(out + 4, 10, 20), 4);
  EXPECT_EQ(QByteArray(out, 8), QByteArray("abcdeABC"));
  EXPECT_EQ(w.seen, QByteArray("abcdeABC"));
  EXPECT_EQ(w.done, (std::vector<Done>{{5, 20}, {3, 20}}));
  EXPECT_EQ(w.queue.read(out, 4, 30), 0);
  EXPECT_EQ(w.queue.pendingBytes(), 0);

  // A reset device hands back what it still holds, partly read or not.
  w.queue.push(bytes(6, 'a'));
  w.queue.push(bytes(2, 'a'));
  w.queue.read(nullptr, 2, 40);
  w.queue.clear(50);
  EXPECT_EQ(w.done.back(), (Done{2, 50}));
  EXPECT_EQ(w.done.size(), 4u);
  EXPECT_EQ(w.queue.blocks(), 0);
  EXPECT_EQ(w.queue.pendingBytes(), 0);
}

// 1000 Hz mono 8-bit: one byte a millisecond.
const KLSoundFormat kMilli{1, 1000, 8};

TEST(NullSoundDevice, ConsumesAtTheByteRateAndDatesBlocksByTheirLastByte)
{
  KLManualClock clock;
  clock.now = 1000;
  Watched w;
  KLNullSoundDevice dev(clock);
  ASSERT_TRUE(dev.start(kMilli, &w.queue, nullptr));
  w.queue.push(bytes(100, 0));
  w.queue.push(bytes(50, 0));
  clock.advance(40);
  dev.service();
  EXPECT_EQ(w.queue.pendingBytes(), 110);
  // Serviced late: the blocks still end when their last byte was due.
  clock.advance(500);
  dev.service();
  EXPECT_EQ(w.done, (std::vector<Done>{{100, 1100}, {50, 1150}}));

  // Dry since 1150; a block pushed at 2000 (after a service) starts then.
  clock.now = 2000;
  dev.service();
  w.queue.push(bytes(30, 0));
  clock.now = 2100;
  dev.service();
  EXPECT_EQ(w.done.back(), (Done{30, 2030}));

  // Paused time plays nothing.
  w.queue.push(bytes(20, 0));
  clock.advance(5);
  dev.pause();
  clock.advance(1000);
  dev.service();
  EXPECT_EQ(w.queue.pendingBytes(), 15);
  dev.resume();
  clock.advance(15);
  dev.service();
  EXPECT_EQ(w.done.back(), (Done{20, 3120}));
}

TEST(NullSoundDevice, RefusesFormatsItCannotPlay)
{
  KLManualClock clock;
  KLSoundQueue q;
  KLNullSoundDevice dev(clock);
  const KLSoundFormat bad[] = {{0, 44100, 16}, {2, 0, 16}, {2, 44100, 24}, {2, 44100, 12}, {64, 44100, 8}};
  for (const KLSoundFormat& f : bad) {
    QString why;
    EXPECT_FALSE(dev.start(f, &q, &why)) << f.channels << " " << f.rate << " " << f.bits;
    EXPECT_FALSE(why.isEmpty());
  }
  EXPECT_TRUE(dev.start({1, 96000, 8}, &q, nullptr));
}

TEST(QtSoundDevice, WithoutAnOutputStartFailsWithItsReason)
{
  if (KLQtSoundDevice::available()) GTEST_SKIP() << "this machine has a sound output";
  KLSoundQueue q;
  KLQtSoundDevice dev(KLSteadyClock());
  QString why;
  EXPECT_FALSE(dev.start({2, 44100, 16}, &q, &why));
  EXPECT_TRUE(why.startsWith("QAudioSink: ")) << why.toStdString();
  dev.pause();  // nothing runs: nothing to do
  dev.service();
  dev.stop();
}

} // namespace
