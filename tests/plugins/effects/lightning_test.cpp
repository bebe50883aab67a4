// Lightning through the fake host: the derived sizes (pieces, line width and
// its vertical reach, the phase), closed and open outlines, empty outlines,
// zero amplitudes, the same picture on several threads, and the refusals.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

enum { kInput, kGeo, kColor, kOpacity, kFrequency, kAmplitude, kThickness, kAmplitude2, kFirstRandom, kMoveEnds };

void* const kShape = reinterpret_cast<void*>(0x6E0);
void* const kBg = reinterpret_cast<void*>(0xB6);

// A 720 x 576 frame with the new clip's values and the outline given.
void setUp(FakeHost& h, std::vector<Segment> outline)
{
  Lightning_Declare(&h.inst);
  h.inst.Width = 720;
  h.inst.Height = 576;
  h.geos[kGeo] = kShape;
  h.shapes[kShape] = std::move(outline);
  h.colors[kColor] = {255, 255, 255};
  h.setFloat(kOpacity, 1.0);
  h.setFloat(kFrequency, 0.4);
  h.setFloat(kAmplitude, 0.1);
  h.setFloat(kThickness, 0.1);
  h.setFloat(kAmplitude2, 0.5);
  h.longs[kFirstRandom] = 1;
  h.longs[kMoveEnds] = 1;
}

// Frame pixel (x, y) of a picture at the origin.
int alphaAt(const KLPicture* p, int x, int y) { return px(p, x, y)[3]; }

std::vector<uint8_t> pixels(const KLPicture* p)
{
  return {p->Pixels32, p->Pixels32 + size_t(p->Width) * p->Height * 4};
}

// Whether the transparent area around (x, y) reaches the picture's border.
bool leaks(const KLPicture* p, int x, int y)
{
  std::vector<char> seen(size_t(p->Width) * p->Height, 0);
  std::vector<std::pair<int, int>> todo{{x, y}};
  while (!todo.empty()) {
    auto [cx, cy] = todo.back();
    todo.pop_back();
    if (cx < 0 || cy < 0 || cx >= p->Width || cy >= p->Height) return true;
    char& s = seen[size_t(cy) * p->Width + cx];
    if (s || alphaAt(p, cx, cy) != 0) continue;
    s = 1;
    todo.insert(todo.end(), {{cx + 1, cy}, {cx - 1, cy}, {cx, cy + 1}, {cx, cy - 1}});
  }
  return false;
}

} // namespace

TEST(Lightning, DefaultsGiveTheDerivedSizes)
{
  FakeHost h("Kelmora");
  setUp(h, {line(100, 100, 1100, 100)});
  // Amplitude 0: pieces of about a pixel, no sideways push, so the line's
  // cross-section shows w = 230.51 * 0.1 * 0.05 + 1 and its reach kv = 3.
  h.setFloat(kAmplitude, 0);
  Result out(Lightning_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  const float w = float(std::sqrt(720.0 * 720 + 576 * 576) * 0.25 * 0.1 * 0.05 + 1);
  EXPECT_NEAR(w, 2.1526, 1e-3);
  const float w2 = w * w;
  const int expected[] = {0, int((w2 - 4) * 255 / (w2 - 0.5f)), int((w2 - 1) * 255 / (w2 - 0.5f)), 255,
                          int((w2 - 1) * 255 / (w2 - 0.5f)), int((w2 - 4) * 255 / (w2 - 0.5f)), 0};
  for (int dy = -3; dy <= 3; ++dy) EXPECT_EQ(alphaAt(out.get(), 400, 100 + dy), expected[dy + 3]) << dy;
  // White laid on by the coverage over black.
  EXPECT_EQ(px(out.get(), 400, 100)[2], 255);
  const int weight = int(float(expected[4]) * 4096.0f * 0.003921568859368563f);
  EXPECT_EQ(px(out.get(), 400, 101)[0], (255 * weight) >> 12);

  // Default Amplitude: amp = 23.05, so the 1000-pixel outline takes 42
  // pieces: one cancel check per piece, then one per row.
  h.setFloat(kAmplitude, 0.1);
  h.abortCalls = 0;
  Result pieces(Lightning_RenderVideo(&h.inst));
  ASSERT_TRUE(pieces);
  EXPECT_EQ(h.abortCalls, 42 + 576);

  // K grows by 20 a second: one twentieth of a second later the seed has
  // moved on by 3 and the phase is back at 0.
  h.inst.ClipStart = 2;
  h.inst.Time = 2;
  h.longs[kFirstRandom] = 4;
  Result early(Lightning_RenderVideo(&h.inst));
  h.inst.Time = 2.05;
  h.longs[kFirstRandom] = 1;
  Result later(Lightning_RenderVideo(&h.inst));
  ASSERT_TRUE(early && later);
  EXPECT_EQ(pixels(early.get()), pixels(later.get()));
  EXPECT_NE(pixels(early.get()), pixels(pieces.get()));
}

TEST(Lightning, OutlineEnds)
{
  // A closed square stays closed: its inside never reaches the border.
  const std::vector<Segment> square = polygon({{200, 150}, {500, 150}, {500, 420}, {200, 420}});
  for (int seed = 1; seed <= 6; ++seed) {
    FakeHost h("Kelmora");
    setUp(h, square);
    h.longs[kFirstRandom] = seed;
    Result out(Lightning_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_FALSE(leaks(out.get(), 350, 285)) << seed;
  }
  // An open outline without MoveEnds keeps both of its ends exactly.
  for (int seed = 1; seed <= 6; ++seed) {
    FakeHost h("Kelmora");
    setUp(h, {line(100, 300, 400, 250), line(400, 250, 650, 320)});
    h.longs[kFirstRandom] = seed;
    h.longs[kMoveEnds] = 0;
    Result out(Lightning_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(alphaAt(out.get(), 100, 300), 255) << seed;
    EXPECT_EQ(alphaAt(out.get(), 650, 320), 255) << seed;
  }
}

TEST(Lightning, EmptyAndFlatOutlines)
{
  // All points equal: one piece of length 0, nothing drawn. No segments at
  // all: the same, without reading a segment.
  const std::vector<std::vector<Segment>> outlines = {{line(50, 50, 50, 50), line(50, 50, 50, 50)}, {}};
  for (const auto& outline : outlines) {
    FakeHost h("Kelmora");
    setUp(h, outline);
    h.inputs[kInput] = kBg;
    h.addRender(kBg, makePic(720, 576, {10, 20, 30, 255}).release());
    Result out(Lightning_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_FALSE(h.error);
    for (int y = 0; y < 576; ++y)
      for (int x = 0; x < 720; ++x) {
        ASSERT_EQ(alphaAt(out.get(), x, y), 0);
        ASSERT_EQ(px(out.get(), x, y)[2], 30);
      }
  }
}

TEST(Lightning, Amplitude2ZeroKeepsPiecesStraight)
{
  // One piece (the outline is shorter than the amplitude) whose ends stay:
  // without Amplitude2 it strays only by the splits' jitter.
  const auto spread = [](float amplitude2) {
    FakeHost h("Kelmora");
    setUp(h, {line(100, 300, 600, 300)});
    h.setFloat(kAmplitude, 600 / 230.51);
    h.setFloat(kAmplitude2, amplitude2);
    h.longs[kMoveEnds] = 0;
    Result out(Lightning_RenderVideo(&h.inst));
    int far = 0;
    for (int y = 0; y < 576; ++y)
      for (int x = 0; x < 720; ++x)
        if (alphaAt(out.get(), x, y)) far = std::max(far, std::abs(y - 300));
    return far;
  };
  EXPECT_LE(spread(0), 3 + 4);
  EXPECT_GT(spread(0.5), 20);
}

TEST(Lightning, SamePictureOnEveryThread)
{
  FakeHost h("Kelmora");
  setUp(h, polygon({{100, 100}, {600, 120}, {400, 500}}));
  h.inst.Time = 1.234;
  Result first(Lightning_RenderVideo(&h.inst));
  ASSERT_TRUE(first);
  const std::vector<uint8_t> expected = pixels(first.get());
  // Other renders and other draws in between change nothing.
  h.longs[kFirstRandom] = 77;
  Result other(Lightning_RenderVideo(&h.inst));
  for (int i = 0; i < 1000; ++i) KLRand();
  h.longs[kFirstRandom] = 1;
  Result again(Lightning_RenderVideo(&h.inst));
  EXPECT_EQ(pixels(again.get()), expected);
  EXPECT_NE(pixels(other.get()), expected);

  // Threads drawing from their own generators while the render runs: the
  // fake host is not thread-safe, so the render stays on this thread and
  // the others draw as other renders would.
  std::atomic<bool> stop{false};
  std::vector<std::thread> others;
  for (int i = 0; i < 3; ++i)
    others.emplace_back([&stop, i] {
      KLSrand(unsigned(i));
      while (!stop) KLRand();
    });
  Result meanwhile(Lightning_RenderVideo(&h.inst));
  stop = true;
  for (auto& t : others) t.join();
  EXPECT_EQ(pixels(meanwhile.get()), expected);
  // And a render on another thread gives the same picture.
  std::vector<uint8_t> there;
  std::thread([&] {
    Result r(Lightning_RenderVideo(&h.inst));
    there = pixels(r.get());
  }).join();
  EXPECT_EQ(there, expected);
}
