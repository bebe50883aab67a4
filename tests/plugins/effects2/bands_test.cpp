// A large frame cut into bands on the module's workers: every pixel once,
// the plain form's bytes for any cut, callers on several threads at once,
// and no thread left behind when a pool goes.
#include "kvbands.h"
#include "testmodule.h"

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Band {
  size_t begin, end;
  std::thread::id thread;
};

// Records the bands it is given.
struct Recorder {
  std::mutex lock;
  std::vector<Band> bands;
  static void Fn(void* ctx, size_t begin, size_t end)
  {
    auto* r = static_cast<Recorder*>(ctx);
    std::lock_guard hold(r->lock);
    r->bands.push_back({begin, end, std::this_thread::get_id()});
  }
};

size_t Threads()
{
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Bands, FramesAreCutOnlyWhereItPays)
{
  const std::pair<size_t, size_t> cases[] = {{0, 1},
                                             {1, 1},
                                             {kve::kBandPixels - 1, 1},
                                             {kve::kBandPixels, 2},
                                             {kve::kBandPixels / 2 * 3 - 1, 2},
                                             {kve::kBandPixels / 2 * 3, 3},
                                             {720 * 576, 4},
                                             {size_t(1) << 40, 4}};
  for (auto [n, want] : cases) EXPECT_EQ(kve::BandsFor(n), want) << n;
}

TEST(Bands, EveryPixelOnceOnWholeSteps)
{
  kve::BandPool pool(3);
  const size_t workers = pool.workers();
  ASSERT_LE(workers, 3u);
  const size_t sizes[] = {0, 1, 15, 16, 17, 33, 47, 48, 1000, 1001, 100003};
  for (size_t n : sizes)
    for (size_t asked = 1; asked <= 5; ++asked) {
      SCOPED_TRACE(::testing::Message() << n << " pixels, " << asked << " bands");
      Recorder r;
      const size_t used = pool.run(n, asked, Recorder::Fn, &r);
      const size_t steps = (n + 15) / 16;
      // A worker that has just finished the last frame's band may not be free
      // again yet: then the frame takes fewer bands.
      EXPECT_LE(used, n ? std::min({asked, steps, workers + 1}) : 0);
      if (n) {
        EXPECT_GE(used, 1u);
      }
      ASSERT_GE(r.bands.size(), used);
      if (used == 1) {
        EXPECT_EQ(r.bands.size(), 1u);
      }
      std::sort(r.bands.begin(), r.bands.end(), [](const Band& a, const Band& b) { return a.begin < b.begin; });
      size_t at = 0;
      std::vector<std::thread::id> threads;
      for (const Band& b : r.bands) {
        EXPECT_EQ(b.begin, at);
        EXPECT_LT(b.begin, b.end);
        EXPECT_EQ(b.begin % 16, 0u);
        at = b.end;
        if (std::find(threads.begin(), threads.end(), b.thread) == threads.end()) threads.push_back(b.thread);
      }
      EXPECT_EQ(at, n);
      // The caller and the workers it took, no one else.
      EXPECT_LE(threads.size(), std::max<size_t>(used, 1));
    }
}

TEST(Bands, ABusyPoolLeavesTheCallerToWorkAlone)
{
  // One worker, held in its band by the first caller: a second caller must
  // not wait for it but do its whole frame itself.
  kve::BandPool pool(1);
  ASSERT_EQ(pool.workers(), 1u);
  struct Hold {
    std::atomic<uint32_t> entered{0}, release{0};
    std::thread::id caller;
  } hold;
  const kve::BandFn held = [](void* ctx, size_t, size_t) {
    auto* h = static_cast<Hold*>(ctx);
    // The caller's own pieces wait for the worker to be held in one, so that
    // the caller cannot take every piece itself.
    if (std::this_thread::get_id() == h->caller) {
      while (!h->entered.load()) h->entered.wait(0);
      return;
    }
    h->entered.store(1);
    h->entered.notify_all();
    while (!h->release.load()) h->release.wait(0);
  };
  size_t firstUsed = 0;
  std::thread first([&] {
    hold.caller = std::this_thread::get_id();
    firstUsed = pool.run(64, 2, held, &hold);
  });
  while (!hold.entered.load()) hold.entered.wait(0);
  Recorder r;
  EXPECT_EQ(pool.run(64, 4, Recorder::Fn, &r), 1u);
  ASSERT_EQ(r.bands.size(), 1u);
  EXPECT_EQ(r.bands[0].begin, 0u);
  EXPECT_EQ(r.bands[0].end, 64u);
  EXPECT_EQ(r.bands[0].thread, std::this_thread::get_id());
  hold.release.store(1);
  hold.release.notify_all();
  first.join();
  EXPECT_EQ(firstUsed, 2u);
}

TEST(Bands, WorkersStartAtTheFirstCutAndStopWithThePool)
{
  // A thread started and joined first, so that threads a runtime starts with
  // the program's first thread (ThreadSanitizer's own) are counted in before.
  std::thread([] {}).join();
  const size_t before = Threads();
  {
    kve::BandPool pool(3);
    Recorder r;
    pool.run(1000, 1, Recorder::Fn, &r);
    EXPECT_EQ(Threads(), before) << "no worker for a frame that is not cut";
    pool.run(1000, 4, Recorder::Fn, &r);
    EXPECT_EQ(Threads(), before + pool.workers());
  }
  // A joined thread leaves the process's list a moment after it ends.
  size_t after = Threads();
  for (int i = 0; i < 100000 && after != before; ++i) {
    std::this_thread::yield();
    after = Threads();
  }
  EXPECT_EQ(after, before);
}

// Tables that tell the channels apart.
struct Tables {
  uint8_t blue[256], green[256], red[256];
  explicit Tables(int k)
  {
    for (int v = 0; v < 256; ++v)
      blue[v] = uint8_t(v ^ (0xA5 + k)), green[v] = uint8_t(255 - v + k), red[v] = uint8_t(v * (7 + 2 * k));
  }
};

std::vector<uint32_t> Plain(const uint32_t* in, size_t n, const Tables& t)
{
  std::vector<uint32_t> out(n);
  const bool was = kve::MapChannelsVector(false);
  kve::MapChannels(in, out.data(), n, t.blue, t.green, t.red);
  kve::MapChannelsVector(was);
  return out;
}

TEST(Bands, CutMapGivesThePlainFormsBytes)
{
  // Sizes from tiny to past the threshold, widths that are odd and bands
  // that do not divide evenly; starts off the 64-byte lines; each in its own
  // buffer and in place, with tables that map and with tables that copy.
  const size_t sizes[] = {1, 17, 721 * 3, kve::kBandPixels - 1, kve::kBandPixels, kve::kBandPixels + 1,
                          kve::kBandPixels + 37};
  const Tables maps(0);
  Tables same(0);
  for (int v = 0; v < 256; ++v) same.blue[v] = same.green[v] = same.red[v] = uint8_t(v);
  const bool was = kve::MapChannelsVector(true);
  for (size_t n : sizes) {
    const auto src = Noise(int(n + 16), 1, unsigned(n));
    for (size_t start : {size_t(0), size_t(5)})
      for (const Tables* t : {&maps, static_cast<const Tables*>(&same)}) {
        const uint32_t* in = src.data() + start;
        const auto want = Plain(in, n, *t);
        for (size_t bands : {size_t(0), size_t(2), size_t(3), size_t(4)}) {
          SCOPED_TRACE(::testing::Message() << n << " pixels from " << start << ", " << bands << " bands"
                                            << (t == &same ? ", copy" : ""));
          std::vector<uint32_t> apart(n + 16, 0xDEADBEEF), place = src;
          const size_t before = kve::MapChannelsBands(bands);
          kve::MapChannels(in, apart.data() + start, n, t->blue, t->green, t->red);
          kve::MapChannels(place.data() + start, place.data() + start, n, t->blue, t->green, t->red);
          kve::MapChannelsBands(before);
          EXPECT_TRUE(std::equal(want.begin(), want.end(), apart.begin() + ptrdiff_t(start)));
          EXPECT_TRUE(std::equal(want.begin(), want.end(), place.begin() + ptrdiff_t(start)));
          // Nothing outside the frame is touched.
          EXPECT_EQ(apart[start + n], 0xDEADBEEF);
          if (start) {
            EXPECT_EQ(apart[start - 1], 0xDEADBEEF);
          }
          EXPECT_EQ(place[start + n], src[start + n]);
        }
      }
  }
  kve::MapChannelsVector(was);
}

TEST(Bands, RenderThreadsCutTheirFramesAtOnce)
{
  // Four render threads map frames of their own through the module's pool
  // at once, each with its own tables: whoever finds the workers busy does
  // its bands alone, and every frame still comes out as the plain form's.
  constexpr int kThreads = 4, kFrames = 6;
  const size_t n = kve::kBandPixels * 2 + 7;
  std::vector<std::vector<uint32_t>> src, want;
  std::vector<Tables> tables;
  for (int k = 0; k < kThreads; ++k) {
    src.push_back(Noise(int(n), 1, unsigned(100 + k)));
    tables.emplace_back(k);
    want.push_back(Plain(src[k].data(), n, tables[k]));
  }
  const bool was = kve::MapChannelsVector(true);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k)
    threads.emplace_back([&, k] {
      std::vector<uint32_t> out(n);
      for (int f = 0; f < kFrames; ++f) {
        std::fill(out.begin(), out.end(), 0);
        kve::MapChannels(src[k].data(), out.data(), n, tables[k].blue, tables[k].green, tables[k].red);
        if (out != want[k]) wrong.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  kve::MapChannelsVector(was);
  EXPECT_EQ(wrong.load(), 0);
}

} // namespace
