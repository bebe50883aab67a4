// The background render as its users see it: frames stored and looked up,
// the files it writes (read back by ffmpeg's TGA decoder), damaged files,
// invalidation and ranges, the render thread with pause and resume, and
// prefixes that keep timelines and processes apart.
#include "render/klbackground.h"
#include "render_fixture.h"

#include <QApplication>
#include <QImage>
#include <QWidget>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

using namespace rtest;
namespace fs = std::filesystem;

namespace {

constexpr int W = 8, H = 4;
constexpr uint32_t kSolid = 0xFF102030;

template <class F>
bool eventually(F done, int ms = 60000)
{
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<uint8_t> readAll(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const std::string& path, const std::vector<uint8_t>& bytes)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A picture whose every pixel differs from its neighbours, rows included.
KLPicture* gradient(int w = W, int h = H, uint32_t seed = 0)
{
  KLPicture* p = KLPicCreate(w, h, 32);
  auto* px = reinterpret_cast<uint32_t*>(p->Pixels32);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) px[r * w + x] = 0xFF000000u | uint32_t(r) << 16 | uint32_t(x) << 8 | (seed + x * 7 + r);
  return p;
}

KLPicture* flat(uint32_t v, int w = W, int h = H)
{
  KLPicture* p = KLPicCreate(w, h, 32);
  std::fill_n(reinterpret_cast<uint32_t*>(p->Pixels32), size_t(w) * h, v);
  return p;
}

std::vector<uint32_t> pixelsOf(const KLPicture* p)
{
  const auto* px = reinterpret_cast<const uint32_t*>(p->Pixels32);
  return {px, px + size_t(p->Width) * p->Height};
}

std::string tempDir() { return KLTempDir(); }

// Background renders live on the heap in these tests, as in the program: a
// mutex of a finished test's instance on the stack would be taken by
// ThreadSanitizer for one at the same address in the next test.
class Background : public RenderTest {
protected:
  // Bottom: a solid over [0, 6). Top: over [0, 4) a clip reading the track
  // below, so [0, 4) is composed of two layers and [4, 6) is a single one.
  // The top clip fails by default, so the render thread never stores a
  // frame and what the cache holds is what a test stores.
  void build(KLEffectClass* topClass = nullptr)
  {
    p = project(2);
    KLClip* s = place(classes().solid, track(p, 0), 0, 6);
    setInt(s, 0, int32_t(kSolid));
    top = place(topClass ? topClass : classes().fail, track(p, 1), 0, 4);
    setInt(top, 0, 1);
    setInput(top, 0, KLPrevTrackMarker());
  }
  void start(KLBackgroundRender& bg, double in = 0, double out = 6)
  {
    bg.setFrameSize(W, H, 1.0);
    bg.setTrack(track(p, 1));
    bg.setRange(in, out);
  }
  KLProject* p = nullptr;
  KLClip* top = nullptr;
};

TEST_F(Background, StoredFrameIsARunLengthTgaThatFfmpegReads)
{
  build();
  auto owned = std::make_unique<KLBackgroundRender>();
  KLBackgroundRender& bg = *owned;
  start(bg);
  KLPicture* pic = gradient();
  EXPECT_EQ(bg.store(pic, 0.4, false), 1);
  const std::string path = bg.framePath(10);
  ASSERT_TRUE(fs::exists(path));
  const auto st = bg.state();
  EXPECT_EQ(st.states.at(10), 1);
  EXPECT_EQ(st.storedFrames, 1);
  EXPECT_EQ(st.storedBytes, int64_t(W) * H * 4);

  const std::vector<uint8_t> file = readAll(path);
  ASSERT_GE(file.size(), 18u);
  EXPECT_EQ(file[2], 10);
  EXPECT_EQ(file[16], 32);
  // Independent reader: ffmpeg shows the image top row first; the picture
  // keeps its bottom row first in memory.
  const std::string out = tavTestHome() + "/frame.bgra";
  const std::string cmd =
      "ffmpeg -v error -y -f image2 -c:v targa -i '" + path + "' -f rawvideo -pix_fmt bgra '" + out + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::vector<uint8_t> shown = readAll(out);
  ASSERT_EQ(shown.size(), size_t(W) * H * 4);
  for (int y = 0; y < H; ++y)
    EXPECT_EQ(0, std::memcmp(shown.data() + y * W * 4, pic->Pixels32 + (H - 1 - y) * W * 4, W * 4)) << "row " << y;
  KLPicDestroy(pic);
}

TEST_F(Background, LookupMakesAStoredFrameCurrent)
{
  build();
  auto owned = std::make_unique<KLBackgroundRender>();
  KLBackgroundRender& bg = *owned;
  start(bg);
  // Index -1 is no frame, even while there is no current frame (-1 too).
  EXPECT_FALSE(bg.lookup(-0.05));
  KLPicture* a = gradient(W, H, 1);
  KLPicture* b = gradient(W, H, 2);
  ASSERT_EQ(bg.store(a, 0.4, false), 1);
  ASSERT_EQ(bg.store(b, 0.8, false), 1);
  EXPECT_EQ(bg.state().currentIndex, -1) << "a frame written to a file does not become current";

  ASSERT_TRUE(bg.lookup(0.4));
  EXPECT_EQ(pixelsOf(bg.currentPicture()), pixelsOf(a));
  EXPECT_EQ(bg.currentTime(), 0.4);
  EXPECT_TRUE(bg.lookup(0.41)) << "same frame index";
  ASSERT_TRUE(bg.lookup(0.8));
  EXPECT_EQ(pixelsOf(bg.currentPicture()), pixelsOf(b));
  EXPECT_FALSE(bg.lookup(1.2)) << "never stored";
  EXPECT_FALSE(bg.lookup(-0.05)) << "before the timeline";
  ASSERT_NE(bg.currentImage(), nullptr);
  EXPECT_EQ(bg.currentImage()->constBits(), bg.currentPicture()->Pixels32);

  // Switched off, the cache answers only for its current frame.
  bg.setEnabled(false);
  EXPECT_TRUE(bg.lookup(0.8));
  EXPECT_FALSE(bg.lookup(0.4));
  KLPicDestroy(a);
  KLPicDestroy(b);
}

TEST_F(Background, SingleLayerFrameIsKeptAsTheCurrentFrameOnly)
{
  build();
  auto owned = std::make_unique<KLBackgroundRender>();
  KLBackgroundRender& bg = *owned;
  start(bg);
  // Twice the frame size: scaled down to it.
  KLPicture* pic = flat(0xFF445566, 2 * W, 2 * H);
  ASSERT_EQ(bg.store(pic, 4.5, false), 1);
  EXPECT_FALSE(fs::exists(bg.framePath(112)));
  EXPECT_EQ(bg.state().currentIndex, 112);
  ASSERT_TRUE(bg.lookup(4.5));
  EXPECT_EQ(pixelsOf(bg.currentPicture()), std::vector<uint32_t>(W * H, 0xFF445566));
  EXPECT_FALSE(bg.lookup(4.6));
  KLPicDestroy(pic);
}

// Files that no longer hold the frame they stand for.
TEST_F(Background, DamagedFrameFileIsStaleAndDeletedByTheNextPass)
{
  build();
  struct Case {
    const char* name;
    void (*damage)(std::vector<uint8_t>&);
  } cases[] = {
      {"another width", [](std::vector<uint8_t>& f) { f[12] = W + 1; }},
      {"another height", [](std::vector<uint8_t>& f) { f[14] = H + 1; }},
      {"cut short", [](std::vector<uint8_t>& f) { f.resize(f.size() - 3); }},
      {"header only", [](std::vector<uint8_t>& f) { f.resize(18); }},
      {"shorter than a header", [](std::vector<uint8_t>& f) { f.resize(5); }},
      {"bytes after the last pixel", [](std::vector<uint8_t>& f) { f.insert(f.end(), 4096, 0x81); }},
      {"colour-mapped", [](std::vector<uint8_t>& f) { f[2] = 9; }},
  };
  auto owned = std::make_unique<KLBackgroundRender>();
  KLBackgroundRender& bg = *owned;
  start(bg);
  KLPicture* pic = gradient();
  KLPicture* other = gradient(W, H, 9);
  for (const Case& c : cases) {
    ASSERT_EQ(bg.store(pic, 0.4, false), 1) << c.name;
    // Make another frame current, so that a failed read cannot pass for it.
    ASSERT_EQ(bg.store(other, 4.5, false), 1);
    std::vector<uint8_t> file = readAll(bg.framePath(10));
    c.damage(file);
    writeAll(bg.framePath(10), file);
    EXPECT_FALSE(bg.lookup(0.4)) << c.name;
    EXPECT_NE(bg.state().currentIndex, 10) << c.name;
    EXPECT_NE(bg.state().states.at(10), 1) << c.name;
    EXPECT_TRUE(eventually([&] { return !fs::exists(bg.framePath(10)); })) << c.name;
    EXPECT_TRUE(eventually([&] { return bg.state().states.at(10) == 0 && bg.state().storedFrames == 0; }))
        << c.name;
  }
  // A file that cannot be opened only fails the lookup.
  ASSERT_EQ(bg.store(pic, 0.4, false), 1);
  fs::remove(bg.framePath(10));
  EXPECT_FALSE(bg.lookup(0.4));
  EXPECT_EQ(bg.state().states.at(10), 1);
  KLPicDestroy(pic);
  KLPicDestroy(other);
}

// A write that fails part-way deletes what it wrote: a frame stored before
// is then gone too, and the cache must not go on counting it.
TEST_F(Background, FailedRewriteLeavesTheFrameAbsent)
{
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  build();
  auto owned = std::make_unique<KLBackgroundRender>();
  KLBackgroundRender& bg = *owned;
  start(bg);
  KLPicture* pic = gradient();
  ASSERT_EQ(bg.store(pic, 0.4, false), 1);
  ASSERT_EQ(bg.state().storedFrames, 1);
  const std::string path = bg.framePath(10);
  fs::remove(path);
  fs::create_symlink("/dev/full", path);  // every write fails: no space
  EXPECT_EQ(bg.store(pic, 0.4, false), 1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  const auto st = bg.state();
  EXPECT_EQ(st.states.at(10), 0);
  EXPECT_EQ(st.storedFrames, 0);
  EXPECT_EQ(st.storedBytes, 0);
  EXPECT_FALSE(bg.lookup(0.4));
  KLPicDestroy(pic);
}

TEST_F(Background, SetRangeMarksFramesOutsideItStale)
{
  build();
  auto owned = std::make_unique<KLBackgroundRender>();
  KLBackgroundRender& bg = *owned;
  start(bg, 0, 6);
  KLPicture* pic = gradient();
  for (int i = 40; i < 100; ++i) ASSERT_EQ(bg.store(pic, i / 25.0, false), 1);
  bg.setRange(2, 3.8);
  const auto st = bg.state();
  for (int i = 40; i < 100; ++i) {
    // index(1.99) = 49: frame 49 keeps its state; index(3.81) = 95.
    const bool kept = i >= 49 && i < 95;
    EXPECT_EQ(st.states.at(i) == 1, kept) << i;
  }
  EXPECT_TRUE(eventually([&] {
    for (int i : {40, 48, 95, 99})
      if (fs::exists(bg.framePath(i))) return false;
    return bg.state().storedFrames == 95 - 49;
  }));
  EXPECT_TRUE(fs::exists(bg.framePath(49)));
  KLPicDestroy(pic);
}

TEST_F(Background, SetRangeAtTwoToFiveLeavesFrame49)
{
  // The top clip over the whole range, so every frame is stored.
  p = project(2);
  KLClip* s = place(classes().solid, track(p, 0), 0, 8);
  setInt(s, 0, int32_t(kSolid));
  top = place(classes().fail, track(p, 1), 0, 8);
  setInt(top, 0, 1);
  setInput(top, 0, KLPrevTrackMarker());
  auto owned = std::make_unique<KLBackgroundRender>();
  KLBackgroundRender& bg = *owned;
  start(bg, 0, 8);
  KLPicture* pic = gradient();
  for (int i : {0, 48, 49, 50, 124, 125, 130}) ASSERT_EQ(bg.store(pic, i / 25.0, false), 1) << i;
  bg.setRange(2, 5);
  const auto st = bg.state();
  for (int i : {0, 48, 125, 130}) EXPECT_NE(st.states.at(i), 1) << i;
  for (int i : {49, 50, 124}) EXPECT_EQ(st.states.at(i), 1) << i;
  KLPicDestroy(pic);
}

TEST_F(Background, InvalidationForgetsFramesAndTheCurrentFrame)
{
  build();
  auto owned = std::make_unique<KLBackgroundRender>();
  KLBackgroundRender& bg = *owned;
  start(bg, 0, 2);
  KLPicture* pic = gradient();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(bg.store(pic, i / 25.0, false), 1);
  EXPECT_TRUE(bg.isRangeComplete(0, 0));
  ASSERT_TRUE(bg.lookup(0.5));

  bg.invalidateRange(0.4, 0.8);  // frames [10, 20)
  auto st = bg.state();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(st.states[i] == 1, i < 10 || i >= 20) << i;
  EXPECT_EQ(st.currentIndex, -1);
  EXPECT_FALSE(bg.lookup(0.5));
  EXPECT_FALSE(bg.isRangeComplete(0, 0));
  EXPECT_TRUE(bg.lookup(0.2));

  bg.invalidateAll();
  st = bg.state();
  for (int i = 0; i < 50; ++i) EXPECT_NE(st.states[i], 1) << i;
  EXPECT_FALSE(bg.lookup(0.2));
  EXPECT_TRUE(eventually([&] { return bg.state().storedFrames == 0; }));
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(fs::exists(bg.framePath(i))) << i;

  // A new frame rate makes every frame wrong.
  ASSERT_EQ(bg.store(pic, 0.4, false), 1);
  bg.setFrameRate(30);
  EXPECT_NE(bg.state().states.at(10), 1);
  KLPicDestroy(pic);
}

TEST_F(Background, StoreWithDiscardAllDeletesEveryFrame)
{
  build();
  auto owned = std::make_unique<KLBackgroundRender>();
  KLBackgroundRender& bg = *owned;
  start(bg, 0, 2);
  KLPicture* pic = gradient();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(bg.store(pic, i / 25.0, false), 1);
  ASSERT_EQ(bg.store(pic, 0.8, true), 1);
  const auto st = bg.state();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(st.states[i], 0) << i;
    EXPECT_FALSE(fs::exists(bg.framePath(i))) << i;
  }
  EXPECT_EQ(st.states.at(20), 1);
  EXPECT_EQ(st.storedFrames, 1);
  KLPicDestroy(pic);
}

// The strip as painted: grey, with the stored frames of the view in green,
// following frames stored and deleted after it was made.
TEST_F(Background, ProgressStripPaintsStoredFramesGreen)
{
  static int argc = 1;
  static char name[] = "test_render";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  build();
  auto owned = std::make_unique<KLBackgroundRender>();
  KLBackgroundRender& bg = *owned;
  start(bg, 0, 2);
  QWidget parent;
  parent.resize(100, 10);
  bg.createProgressStrip(&parent);
  const QList<QWidget*> children = parent.findChildren<QWidget*>();
  ASSERT_EQ(children.size(), 1);
  QWidget* strip = children[0];
  strip->resize(100, 10);
  bg.setViewRange(0, 0.4);  // ten frames, ten columns each
  KLPicture* pic = gradient();
  for (double t : {0.08, 0.12, 0.32}) ASSERT_EQ(bg.store(pic, t, false), 1);
  auto colours = [&] {
    QCoreApplication::processEvents();
    const QImage img = strip->grab().toImage();
    std::string s;
    for (int x = 5; x < 100; x += 10) s += img.pixelColor(x, 5) == QColor(160, 200, 160) ? 'G'
                                          : img.pixelColor(x, 5) == QColor(128, 128, 128) ? '.'
                                                                                          : '?';
    return s;
  };
  EXPECT_EQ(colours(), "..GG....G.");
  bg.invalidateRange(0.12, 0.16);
  EXPECT_EQ(colours(), "..G.....G.");
  KLPicDestroy(pic);
}

// --- the render thread -------------------------------------------------------

std::atomic<bool> g_gateOpen{true};
std::atomic<int> g_entered{0};

void gatedAdd(KLInstance*, const char* effect)
{
  if (std::strcmp(effect, "add") != 0) return;
  ++g_entered;
  while (!g_gateOpen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class BackgroundThread : public Background {
protected:
  void SetUp() override
  {
    Background::SetUp();
    build(classes().add);
  }
  // A pass at 10 frames a second over [0, 6).
  std::unique_ptr<KLBackgroundRender> startPass()
  {
    auto bg = std::make_unique<KLBackgroundRender>();
    bg->setFrameRate(10);
    start(*bg, 0, 6);
    return bg;
  }
  // A pass whose first `add` waits at the gate until the test opens it;
  // firstAddHeld() tells when it got there. (TearDown takes the probe away.)
  std::unique_ptr<KLBackgroundRender> startHeldPass()
  {
    g_gateOpen = false;
    g_entered = 0;
    probe() = gatedAdd;
    return startPass();
  }
  static bool firstAddHeld() { return eventually([] { return g_entered.load() == 1; }); }
  // Every frame of [0, 4) at 10 frames a second shows the solid plus `add`.
  bool allFramesShow(KLBackgroundRender& bg, uint32_t colour)
  {
    for (int i = 0; i < 40; ++i)
      if (!bg.lookup(i / 10.0) || pixelsOf(bg.currentPicture()) != std::vector<uint32_t>(W * H, colour)) return false;
    return true;
  }
};

TEST_F(BackgroundThread, PreRendersTheMultiLayerFramesOfTheRange)
{
  const auto owned = startPass();
  KLBackgroundRender& bg = *owned;
  ASSERT_TRUE(eventually([&] { return bg.state().storedFrames == 40; }));
  const auto st = bg.state();
  for (int i = 0; i < 60; ++i) EXPECT_EQ(st.states.at(i), i < 40 ? 1 : 0) << i;
  EXPECT_TRUE(allFramesShow(bg, 0xFF112131));
}

// An edit below the top track reaches the pre-rendered frames through the
// dependencies their renders recorded: they are rendered again.
TEST_F(BackgroundThread, EditBelowTheTopTrackRendersTheFramesAgain)
{
  const auto owned = startPass();
  KLBackgroundRender& bg = *owned;
  ASSERT_TRUE(eventually([&] { return bg.state().storedFrames == 40; }));
  ASSERT_TRUE(allFramesShow(bg, 0xFF112131));
  {
    KLLocker lock;
    setInt(track(p, 0)->clips, 0, int32_t(0xFF203040));
    RenderTrackRangeChanged(track(p, 0), 1, 2);
  }

  // Only the frames over [1, 2) were stale: the others keep the old colour.
  EXPECT_TRUE(eventually([&] {
    for (int i = 0; i < 40; ++i) {
      const bool edited = i >= 10 && i < 20;
      if (!bg.lookup(i / 10.0) ||
          pixelsOf(bg.currentPicture()) != std::vector<uint32_t>(W * H, edited ? 0xFF213141 : 0xFF112131))
        return false;
    }
    return true;
  }));
}

TEST_F(BackgroundThread, PauseStopsThePassAndResumeGoesOn)
{
  const auto owned = startHeldPass();
  KLBackgroundRender& bg = *owned;
  ASSERT_TRUE(firstAddHeld());
  bg.pause();
  g_gateOpen = true;
  // The frame under way is dropped; no other one starts while paused.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(g_entered.load(), 1);
  EXPECT_EQ(bg.state().storedFrames, 0);

  bg.resume();
  ASSERT_TRUE(eventually([&] { return bg.state().storedFrames == 40; }));
  // The render engine kept the picture of the frame dropped: it is not
  // rendered twice.
  EXPECT_EQ(g_entered.load(), 40);
}

// Edits take the model lock and invalidate (through the model's hook, as
// every edit does) while frames are rendered: an invalidation must not wait
// for the background mutex, and no frame rendered before an edit may stay.
TEST_F(BackgroundThread, InvalidationUnderTheModelLockDuringRenders)
{
  const auto owned = startHeldPass();
  KLBackgroundRender& bg = *owned;
  ASSERT_TRUE(firstAddHeld());
  auto edit = std::async(std::launch::async, [&] {
    for (int add = 2; add <= 40; ++add) {
      {
        KLLocker lock;
        // Time for the render thread to take its mutex and wait for ours.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        setInt(top, 0, add);
        RenderTrackRangeChanged(track(p, 1), 0, 4);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Let the first edit wait for the model lock, then let the render go on.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  g_gateOpen = true;
  if (edit.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "an edit and the render thread wait for each other";
    std::_Exit(1);
  }
  EXPECT_TRUE(eventually([&] { return allFramesShow(bg, 0xFF384858); }));
}

// A frame is rendered without the background mutex: while it is under way
// the cache answers at once, without it; once rendered it is stored and
// found.
TEST_F(BackgroundThread, LookupDuringARenderAnswersAtOnce)
{
  const auto owned = startHeldPass();
  KLBackgroundRender& bg = *owned;
  ASSERT_TRUE(firstAddHeld());
  auto looked = std::async(std::launch::async, [&] {
    const bool found = bg.lookup(0.0);
    return std::make_pair(found, bg.state().storedFrames);
  });
  const bool answered = looked.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  g_gateOpen = true;
  ASSERT_TRUE(answered) << "the lookup waited for the frame under way";
  const auto [found, stored] = looked.get();
  EXPECT_FALSE(found);
  EXPECT_EQ(stored, 0);
  ASSERT_TRUE(eventually([&] { return bg.state().states.at(0) == 1; }));
  ASSERT_TRUE(bg.lookup(0.0));
  EXPECT_EQ(pixelsOf(bg.currentPicture()), std::vector<uint32_t>(W * H, 0xFF112131));
}

// The frame under way when the timeline shows another track is of the old
// track: it is dropped, and the new track's frame takes its place.
TEST_F(BackgroundThread, FrameUnderWayForAnotherTrackIsDropped)
{
  KLTrack* third;
  {
    KLLocker lock;
    third = KLProjectAddTrack(p);
    ASSERT_EQ(third, track(p, 2));
    KLClip* c = place(classes().add, third, 0, 4);
    setInt(c, 0, 2);
    setInput(c, 0, KLPrevTrackMarker());
  }
  const auto owned = startHeldPass();
  KLBackgroundRender& bg = *owned;
  ASSERT_TRUE(firstAddHeld());
  bg.setTrack(third);
  g_gateOpen = true;
  EXPECT_TRUE(eventually([&] { return allFramesShow(bg, 0xFF132333); }));
}

// The workers that render its frames stop with the engine at the program's
// end, while the timelines and their background renders are still there:
// none may start again behind the shut-down.
TEST_F(BackgroundThread, ShutDownEndsThePassForGood)
{
  const auto owned = startHeldPass();
  KLBackgroundRender& bg = *owned;
  ASSERT_TRUE(firstAddHeld());
  std::thread stopper([] { RenderShutdown(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  g_gateOpen = true;
  stopper.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(g_entered.load(), 1) << "a worker rendered on after the shut-down";
  bg.resume();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(g_entered.load(), 1);
}

TEST_F(BackgroundThread, DestructorStopsAPassUnderWay)
{
  std::string path;
  {
    const auto owned = startHeldPass();
    KLBackgroundRender& bg = *owned;
    ASSERT_TRUE(firstAddHeld());
    path = bg.framePath(0);
    std::thread open([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      g_gateOpen = true;
    });
    open.detach();
  }
  EXPECT_LE(g_entered.load(), 2);
  EXPECT_FALSE(fs::exists(path));
}

// --- prefixes ----------------------------------------------------------------

TEST_F(Background, EachTimelineDeletesOnlyItsOwnFiles)
{
  build();
  KLPicture* pic = gradient();
  auto a = std::make_unique<KLBackgroundRender>();
  start(*a, 0, 2);
  ASSERT_EQ(a->store(pic, 0.4, false), 1);
  const std::string aFile = a->framePath(10);
  const std::string aLock = a->framePath(0).substr(0, a->framePath(0).size() - 10) + ".lock";
  ASSERT_TRUE(fs::exists(aFile));
  ASSERT_TRUE(fs::exists(aLock));
  std::string bFile;
  {
    auto ownedB = std::make_unique<KLBackgroundRender>();
    KLBackgroundRender& b = *ownedB;
    EXPECT_NE(b.framePath(10), aFile);
    EXPECT_TRUE(fs::exists(aFile)) << "a new timeline keeps a live one's frames";
    start(b, 0, 2);
    ASSERT_EQ(b.store(pic, 0.4, false), 1);
    bFile = b.framePath(10);
    ASSERT_TRUE(fs::exists(bFile));
  }
  EXPECT_FALSE(fs::exists(bFile));
  EXPECT_TRUE(fs::exists(aFile));
  EXPECT_TRUE(a->lookup(0.4));
  a.reset();
  EXPECT_FALSE(fs::exists(aFile));
  EXPECT_FALSE(fs::exists(aLock));
  KLPicDestroy(pic);
}

TEST_F(Background, StartUpDeletesLeftoversNobodyOwns)
{
  const std::string dir = tempDir();
  fs::create_directories(dir);
  // A live owner holds its prefix's lock (another open file: as good as
  // another process).
  const std::string liveLock = dir + "/bgLIVE01.lock";
  const int fd = open(liveLock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  struct Case {
    const char* name;
    bool kept;
  } cases[] = {
      {"bgLIVE01000003.tmp", true},   {"bgLIVE011234567.tmp", true}, {"bgDEAD01000003.tmp", false},
      {"bgDEAD01.lock", false},       {"bgGONE01000004.tmp", false}, {"other.tmp", false},
      {"bgLIVE01.lock", true},        {"aaa00001.sav", true},        {"aaa.lock", true},
  };
  for (const Case& c : cases)
    if (!fs::exists(dir + "/" + c.name)) writeAll(dir + "/" + c.name, {1, 2, 3});
  {
    const auto bg = std::make_unique<KLBackgroundRender>();
    for (const Case& c : cases) EXPECT_EQ(fs::exists(dir + "/" + c.name), c.kept) << c.name;
  }
  close(fd);
  for (const Case& c : cases) fs::remove(dir + "/" + c.name);
}

}  // namespace
