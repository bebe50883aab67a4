// Sound replay accounting on the null device with a manual clock, and the
// same run on the machine's sound output when it has one.
#include "player/nataudioreplay.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cmath>
#include <vector>

namespace {

// Half a second of a 440 Hz tone; each block a little louder than the one
// before, so that blocks played out of order would show.
QByteArray toneBlock(const KLSoundFormat& f, int index)
{
  // Half of the rate, so a block lasts 500 ms in any format: 22050 frames at 44100, 48000 at
  // 96000.
  const int frames = f.rate / 2;
  QByteArray out;
  out.reserve(frames * f.bytesPerFrame());
  // Runs from 0.2 to 0.65 and repeats after ten blocks. It stays below 1, so the scaled samples
  // cannot overflow their type.
  const double amplitude = 0.2 + 0.05 * (index % 10);
  for (int i = 0; i < frames; ++i) {
    const double s = amplitude * std::sin(2 * M_PI * 440.0 * i / f.rate);
    for (int c = 0; c < f.channels; ++c) {
      if (f.bits == 8) {
        // Eight-bit samples are unsigned with silence at 128; the 16-bit ones below are signed,
        // written low byte first.
        out.append(char(uint8_t(128 + std::lround(127 * s))));
      } else {
        const int16_t v = int16_t(std::lround(32767 * s));
        out.append(char(v & 0xff));
        out.append(char((v >> 8) & 0xff));
      }
    }
  }
  return out;
}

// The null device, with every byte it consumes kept.
class HearingDevice : public KLNullSoundDevice {
public:
  HearingDevice(KLTickClock& clock, QByteArray* heard) : KLNullSoundDevice(clock), m_heard(heard) {}
  bool start(const KLSoundFormat& f, KLSoundQueue* q, QString* e) override
  {
    // Set before the base class starts, so that no byte can be consumed untapped. The lambda holds
    // the buffer's pointer, not the device, so the buffer must outlive the queue.
    q->tap = [h = m_heard](const char* p, int64_t n) { h->append(p, qsizetype(n)); };
    return KLNullSoundDevice::start(f, q, e);
  }

private:
  QByteArray* m_heard;
};

// A device whose start fails, counting how many are alive.
class BrokenDevice : public KLNullSoundDevice {
public:
  // Shared by all instances, so it returns to 0 only once each device made has also been
  // destroyed.
  static inline int alive = 0;
  explicit BrokenDevice(KLTickClock& clock) : KLNullSoundDevice(clock) { ++alive; }
  ~BrokenDevice() override { --alive; }
  bool start(const KLSoundFormat&, KLSoundQueue*, QString* e) override
  {
    *e = QStringLiteral("broken device");
    return false;
  }
};

struct Replay : ::testing::Test {
  KLManualClock clock;
  QByteArray heard;
  int made = 0;
  bool broken = false;
  // Declared after the clock, the buffer and the flags its factory uses, so it is destroyed before
  // them. The factory reads `broken` at each call, which lets a test switch device kinds between
  // opens.
  NatAudioReplay replay{[this]() -> std::unique_ptr<KLSoundDevice> {
                          ++made;
                          if (broken) return std::make_unique<BrokenDevice>(clock);
                          return std::make_unique<HearingDevice>(clock, &heard);
                        },
                        clock};

  // A start other than zero shows up any position taken from the clock's absolute value.
  void SetUp() override { clock.now = 123456; }
  bool write(const QByteArray& b) { return replay.write(b.constData(), b.size()); }
};

TEST_F(Replay, PlaysToneBlocksInOrderAndCountsOnlyPlayedTime)
{
  const KLSoundFormat formats[] = {{2, 44100, 16}, {1, 96000, 8}};
  for (const KLSoundFormat& f : formats) {
    SCOPED_TRACE(testing::Message() << f.channels << " x " << f.bits << " bits at " << f.rate);
    heard.clear();
    ASSERT_TRUE(replay.open(f.channels, f.rate, f.bits));
    EXPECT_EQ(replay.format(), f);
    QByteArray all;
    for (int k = 0; k < 4; ++k) {
      const QByteArray b = toneBlock(f, k);
      all += b;
      ASSERT_TRUE(write(b));
    }
    EXPECT_EQ(replay.position(), 0);
    EXPECT_EQ(replay.remaining(), 2000);
    clock.advance(1250);
    EXPECT_EQ(replay.position(), 1250);
    EXPECT_EQ(replay.remaining(), 750);
    // At 1250 ms two blocks of 500 ms have ended; the third, half played, still counts as in
    // flight along with the fourth.
    EXPECT_EQ(replay.blocksInFlight(), 2);

    replay.setPaused(true);
    // Longer than all the sound left, so a pause that let time run would empty the queue.
    clock.advance(5000);
    EXPECT_EQ(replay.remaining(), 750);
    EXPECT_EQ(replay.position(), 1250);
    replay.setPaused(false);
    clock.advance(700);
    EXPECT_EQ(replay.remaining(), 50);
    clock.advance(50);
    EXPECT_EQ(replay.remaining(), 0);
    EXPECT_EQ(replay.position(), 2000);
    EXPECT_EQ(replay.blocksInFlight(), 0);
    EXPECT_TRUE(heard == all) << heard.size() << " of " << all.size() << " bytes heard";

    // An idle gap before the next write is not played time; a pause in it
    // changes nothing either.
    clock.advance(10000);
    EXPECT_EQ(replay.position(), 2000);
    replay.setPaused(true);
    clock.advance(300);
    replay.setPaused(false);
    EXPECT_EQ(replay.position(), 2000);
    clock.advance(1000);
    ASSERT_TRUE(write(toneBlock(f, 4)));
    // 11300 ms have passed on the clock since the sound ran out, yet the position goes on from
    // 2000.
    EXPECT_EQ(replay.position(), 2000);
    EXPECT_EQ(replay.remaining(), 500);
    clock.advance(200);
    EXPECT_EQ(replay.position(), 2200);
    // Only 300 ms of the block are left, so the position stops at 2500 and not at 2600.
    clock.advance(400);
    EXPECT_EQ(replay.remaining(), 0);
    EXPECT_EQ(replay.position(), 2500);
    replay.close();
    EXPECT_FALSE(replay.isOpen());
  }
}

TEST_F(Replay, PositionStaysRightPastMinutesOfSound)
{
  ASSERT_TRUE(replay.open(2, 44100, 16));
  const QByteArray b = toneBlock(replay.format(), 0);
  // Two minutes of blocks, each written as the one before ends.
  for (int k = 0; k < 240; ++k) {
    ASSERT_TRUE(write(b));
    clock.advance(500);
    // Checked after each block, so a rounding error that adds up stops the test at the first block
    // it shows in.
    ASSERT_EQ(replay.position(), 500 * (k + 1)) << k;
  }
  EXPECT_EQ(replay.remaining(), 0);
  // 240 blocks of 88200 bytes make 21168000; that count times 1000 no longer fits in 32 bits.
  EXPECT_EQ(heard.size(), int64_t(240) * b.size());
}

TEST_F(Replay, SecondOpenKeepsTheFirstFormat)
{
  ASSERT_TRUE(replay.open(2, 44100, 16));
  ASSERT_TRUE(write(toneBlock(replay.format(), 0)));
  // Succeeds although the format asked for is not the one in use, so a caller has to read format()
  // afterwards. The queued block survives too.
  EXPECT_TRUE(replay.open(1, 96000, 8));
  EXPECT_EQ(replay.format(), (KLSoundFormat{2, 44100, 16}));
  EXPECT_EQ(made, 1);
  EXPECT_EQ(replay.remaining(), 500);
}

TEST_F(Replay, FailedOpenLeavesNothingAndRefusesWrites)
{
  broken = true;
  EXPECT_FALSE(replay.open(2, 44100, 16));
  EXPECT_EQ(made, 1);
  // The device whose start failed is already destroyed when open() returns.
  EXPECT_EQ(BrokenDevice::alive, 0);
  EXPECT_FALSE(replay.isOpen());
  const QByteArray b = toneBlock({2, 44100, 16}, 0);
  EXPECT_FALSE(write(b));
  // With nothing open a pause is ignored, not remembered for the next open.
  replay.setPaused(true);
  EXPECT_FALSE(replay.isPaused());
  replay.close();

  // Formats no device plays are refused before a device is made.
  broken = false;
  // In turn an unsupported sample size, no channels and a rate of zero; `made` staying at 1 shows
  // the factory was not called.
  for (const KLSoundFormat& f : {KLSoundFormat{2, 44100, 24}, KLSoundFormat{0, 44100, 16}, KLSoundFormat{2, 0, 8}})
    EXPECT_FALSE(replay.open(f.channels, f.rate, f.bits));
  EXPECT_EQ(made, 1);
  EXPECT_FALSE(write(b));
  ASSERT_TRUE(replay.open(2, 44100, 16));
  EXPECT_TRUE(write(b));
}

TEST_F(Replay, CloseHandsBackWhatIsQueuedAndOpensAfresh)
{
  ASSERT_TRUE(replay.open(2, 44100, 16));
  const QByteArray b = toneBlock(replay.format(), 0);
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(write(b));
  // One block has ended and the second is 100 ms in, so close() meets both a partly played block
  // and an untouched one.
  clock.advance(600);
  EXPECT_EQ(replay.blocksInFlight(), 2);
  replay.close();
  EXPECT_EQ(replay.blocksInFlight(), 0);
  EXPECT_EQ(replay.remaining(), 0);
  EXPECT_FALSE(replay.isOpen());
  // Taken after close(): the clock moving on must not draw any more bytes from the dropped blocks.
  const qsizetype played = heard.size();
  clock.advance(5000);
  EXPECT_EQ(heard.size(), played);
  EXPECT_FALSE(write(b));

  ASSERT_TRUE(replay.open(1, 96000, 8));
  EXPECT_EQ(replay.position(), 0);
  ASSERT_TRUE(write(toneBlock(replay.format(), 1)));
  EXPECT_EQ(replay.remaining(), 500);
  // A block that is not whole frames plays its whole frames.
  ASSERT_TRUE(replay.open(1, 96000, 8));
  // Without this close the next open would keep the mono 8-bit format, where a frame is one byte
  // and all seven bytes would be whole frames.
  replay.close();
  ASSERT_TRUE(replay.open(2, 44100, 16));
  // A stereo 16-bit frame takes 4 bytes, so 7 bytes hold one whole frame and the last 3 are
  // dropped.
  const char odd[7] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_TRUE(replay.write(odd, 7));
  clock.advance(10);
  EXPECT_EQ(replay.remaining(), 0);
  // Only the end is compared, as the buffer still holds what the earlier blocks played.
  EXPECT_TRUE(heard.endsWith(QByteArray(odd, 4)));
  EXPECT_FALSE(replay.write(nullptr, 4));
}

TEST(ReplayDevice, DefaultOutputPlaysToneBlocksInOrder)
{
  if (!KLQtSoundDevice::available()) GTEST_SKIP() << "this machine has no sound output";
  class HearingQt : public KLQtSoundDevice {
  public:
    HearingQt(QByteArray* heard) : KLQtSoundDevice(KLSteadyClock()), m_heard(heard) {}
    bool start(const KLSoundFormat& f, KLSoundQueue* q, QString* e) override
    {
      q->tap = [h = m_heard](const char* p, int64_t n) { h->append(p, qsizetype(n)); };
      return KLQtSoundDevice::start(f, q, e);
    }

  private:
    QByteArray* m_heard;
  };
  QByteArray heard;
  NatAudioReplay replay([&] { return std::make_unique<HearingQt>(&heard); }, KLSteadyClock());
  ASSERT_TRUE(replay.open(2, 44100, 16));
  QByteArray all;
  for (int k = 0; k < 4; ++k) {
    const QByteArray b = toneBlock(replay.format(), k);
    all += b;
    ASSERT_TRUE(replay.write(b.constData(), b.size()));
  }
  QElapsedTimer waited;
  waited.start();
  // Events are served while waiting for the two seconds of sound; the 20 second limit makes a
  // stalled output fail the test instead of hanging it.
  while (replay.blocksInFlight() > 0 && waited.elapsed() < 20000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(replay.blocksInFlight(), 0);
  EXPECT_TRUE(heard == all);
  replay.close();
}

TEST(ReplayInstance, OneForTheProgram)
{
  NatAudioReplay* a = soundReplay();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(soundReplay(), a);
  // The name comes from the object's own meta-object, so a class without Q_OBJECT would report its
  // base class here.
  EXPECT_STREQ(a->metaObject()->className(), "NatAudioReplay");
}

} // namespace
