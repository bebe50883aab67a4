// Helper threads that start on first use take the priority of the thread
// that starts them, for good. Started first by a thread at the render
// workers' priority (SCHED_BATCH, nice 19), the read-ahead threads, the
// media reader's decoder threads and the DV codec's slice threads must still
// run at the program's normal priority:
// the GUI's renders and the playback wait on them too.
#include "command.h"
#include "kldvcodec.h"
#include "klmediareader.h"
#include "klnormalprio.h"
#include "klreadahead.h"
#include "slowbuild.h"
#include "taskprio.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// The priority the program started with (that of its first thread).
TavTaskPriority Normal() { return tavTaskPriority(getpid()); }

void ExpectNormal(const TavStarted& s, const char* what)
{
  ASSERT_EQ(s.callerPriority.policy, SCHED_BATCH) << "the caller was not lowered";
  for (const TavTaskPriority& p : s.threads)
    EXPECT_EQ(p, Normal()) << what << " started a thread at " << tavDescribe(p) << ", not at "
                           << tavDescribe(Normal());
}

TEST(NormalPriority, WorkOfANormalThreadRunsInPlace)
{
  ASSERT_EQ(Normal().policy, SCHED_OTHER);
  EXPECT_TRUE(KLAtNormalPriorityHere());
  std::thread::id ran;
  KLAtNormalPriority([&] { ran = std::this_thread::get_id(); });
  EXPECT_EQ(ran, std::this_thread::get_id());
}

TEST(NormalPriority, ALowThreadsWorkRunsAtNormalPriorityAndIsWaitedFor)
{
  bool here = true;
  std::thread::id caller, ran, nested;
  TavTaskPriority ranAt;
  std::string error;
  const TavStarted s = tavStartedAtLowPriority([&] {
    here = KLAtNormalPriorityHere();
    caller = std::this_thread::get_id();
    KLAtNormalPriority([&] {
      ranAt = tavTaskPriority(gettid());
      // Work handed over may hand work over again without waiting on itself.
      KLAtNormalPriority([&] { nested = std::this_thread::get_id(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ran = std::this_thread::get_id();
    });
    // Waited for: what the work did is there on return.
    EXPECT_NE(ran, std::thread::id());
    try {
      KLAtNormalPriority([] { throw std::runtime_error("no thread"); });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  EXPECT_FALSE(here);
  EXPECT_NE(ran, caller);
  EXPECT_EQ(nested, ran);
  EXPECT_EQ(ranAt, Normal()) << tavDescribe(ranAt);
  EXPECT_EQ(error, "no thread") << "the work's exception reaches its caller";
}

// The steps a low thread takes under a lock the GUI waits for run on a
// companion of its own at the normal priority: the same one each time, which
// may run steps in place itself, hands back what they threw, and ends with
// its thread. A thread at the normal priority runs them in place.
TEST(NormalPriority, ALowThreadsStepsRunOnItsOwnCompanionAtNormalPriority)
{
  std::thread::id here;
  KLRunAtNormalPriority([&] { here = std::this_thread::get_id(); });
  EXPECT_EQ(here, std::this_thread::get_id());

  std::thread::id caller, first, second, nested;
  TavTaskPriority ranAt;
  std::string error;
  pid_t companion = 0;
  const TavStarted s = tavStartedAtLowPriority([&] {
    caller = std::this_thread::get_id();
    KLRunAtNormalPriority([&] {
      first = std::this_thread::get_id();
      companion = gettid();
      ranAt = tavTaskPriority(gettid());
      KLRunAtNormalPriority([&] { nested = std::this_thread::get_id(); });
    });
    KLRunAtNormalPriority([&] { second = std::this_thread::get_id(); });
    try {
      KLRunAtNormalPriority([] { throw std::runtime_error("step failed"); });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  EXPECT_NE(first, caller);
  EXPECT_EQ(second, first) << "one companion per thread";
  EXPECT_EQ(nested, first) << "a step of the companion runs in place";
  EXPECT_EQ(ranAt, Normal()) << tavDescribe(ranAt);
  EXPECT_EQ(error, "step failed");
  EXPECT_EQ(tavTaskPriority(companion).policy, -1) << "the companion ended with its thread";
}

// Work the launcher runs may hand work over again: that runs in place, also
// once the launcher runs below the priority it started with (the program's
// threads reniced after start), where handing it over would wait on itself.
TEST(NormalPriority, WorkTheLauncherRunsHandsWorkOverWithoutWaitingOnItself)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe"); // a child with a launcher of its own
  for (int renice : {0, 5}) {
    SCOPED_TRACE(renice ? "reniced after start" : "as started");
    EXPECT_EXIT(
        {
          alarm(60); // a launcher waiting on itself fails the test, not the suite
          std::thread([renice] {
            tavLowerThisThread();
            KLAtNormalPriority([renice] {
              const id_t self = id_t(gettid());
              setpriority(PRIO_PROCESS, self, getpriority(PRIO_PROCESS, self) + renice);
              std::thread::id nested;
              KLAtNormalPriority([&] { nested = std::this_thread::get_id(); });
              if (nested != std::this_thread::get_id()) std::_Exit(3);
            });
          }).join();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(NormalPriority, ThreadsStartedByALowThreadsWorkRunAtNormalPriority)
{
  // Several low callers at once, each starting a thread that outlives the
  // work; none waits on another for longer than its turn.
  constexpr int kCallers = 4;
  std::vector<TavTaskPriority> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      tavLowerThisThread();
      for (int round = 0; round < 10; ++round) {
        std::atomic<pid_t> id{0};
        std::atomic<bool> go{false};
        std::thread t;
        KLAtNormalPriority([&] {
          t = std::thread([&] {
            id = gettid();
            while (!go) std::this_thread::yield();
          });
        });
        while (!id) std::this_thread::yield();
        got[i] = tavTaskPriority(id);
        go = true;
        t.join();
        if (!(got[i] == Normal())) break;
      }
    });
  for (std::thread& t : callers) t.join();
  for (const TavTaskPriority& p : got) EXPECT_EQ(p, Normal()) << tavDescribe(p);
}

TEST(NormalPriority, TheReadAheadThreadRunsAtNormalPriority)
{
  std::unique_ptr<KLReadAhead<int>> ahead;
  const TavStarted s = tavStartedAtLowPriority(
      [&] {
        ahead = std::make_unique<KLReadAhead<int>>(2, [](int64_t n, int& f) {
          f = int(n);
          return true;
        });
        ASSERT_TRUE(ahead->start(0, 100));
        int* f = ahead->take(0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(*f, 0);
      },
      [&] { ahead.reset(); });
  ASSERT_EQ(s.threads.size(), 1u);
  ExpectNormal(s, "the read-ahead");
}

TEST(NormalPriority, TheMediaReadersDecoderThreadsRunAtNormalPriority)
{
  const std::string path = tavTestHome() + "/prio.mpg";
  int status = -1;
  command::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 -t 1 -c:v mpeg2video -g 12 -f mpeg " +
                   command::quoted(path),
               &status);
  ASSERT_EQ(status, 0);
  std::unique_ptr<klmedia::VideoReader> r;
  const TavStarted s = tavStartedAtLowPriority(
      [&] {
        r = std::make_unique<klmedia::VideoReader>();
        std::string error;
        ASSERT_TRUE(r->open(path, &error)) << error;
        for (int k = 0; k < 3; ++k) ASSERT_TRUE(r->seek(k / 25.0, &error)) << error;
      },
      [&] { r.reset(); });
  // The ThreadSanitizer build decodes on the calling thread.
  if (!tavRaceChecked) {
    ASSERT_GE(s.threads.size(), 1u) << "the decoder started no threads";
  }
  ExpectNormal(s, "the media reader's decoder");
}

TEST(NormalPriority, TheDvCodecsSliceThreadsRunAtNormalPriority)
{
  // Slice threads are opened with the codec: the decoder's at once, the
  // encoder's with its first frame.
  std::unique_ptr<kldv::Decoder> decoder;
  std::unique_ptr<kldv::Encoder> encoder;
  std::vector<uint8_t> pixels(size_t(720) * 576 * 4, 0x80), frame(144000);
  const struct {
    const char* what;
    std::function<void()> start;
  } cases[] = {
      {"the DV decoder", [&] { decoder = std::make_unique<kldv::Decoder>(4); }},
      {"the DV encoder",
       [&] {
         encoder = std::make_unique<kldv::Encoder>(4);
         ASSERT_TRUE(encoder->encode(pixels.data(), 720 * 4, frame.data(), int(frame.size()), 720, 576));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TavStarted s = tavStartedAtLowPriority(c.start, [&] {
      decoder.reset();
      encoder.reset();
    });
    // The ThreadSanitizer build codes on the calling thread.
    if (!tavRaceChecked) {
      EXPECT_GE(s.threads.size(), 3u) << "no slice threads";
    }
    ExpectNormal(s, c.what);
  }
}

} // namespace
