// Flying Carpet: the carpet at half way on a full frame, and the anti-aliased
// edge row of a frame one row high.
#include "testmodule.h"

#include <gtest/gtest.h>

namespace {

using fake::tagged;

const char* const kCarpet = "Flying Carpet (TR plug-in SDK effect)";

// 720 x 576 at 0.5: n = 360 carpet columns; amplitude 57.6 rows, K = 512,
// so the phase advances 512 x 0.049087346 / 720 = 0.0349 per column and the
// columns carry B's half across from the other side.
TEST(FlyingCarpet, HalfWayOnAFullFrame)
{
  struct Case {
    int direction;
    int carpet0;  // carpet columns [carpet0, carpet0 + 360)
    int source0;  // showing B's columns from source0
    int phase0;   // the phase of the column at the entering edge, in steps
  };
  // Displacement by phase step: crests of 57 rows at a quarter wave.
  const std::pair<int, int> kWave[] = {{0, 0}, {1, 2}, {45, 57}, {90, 0}, {135, -57}, {225, 57}, {315, -57}, {359, -2}};
  const Case cases[] = {{0, 0, 360, 0}, {1, 360, 0, 1}};
  const fake::Effect& e = Transition(kCarpet);
  const int w = 720, h = 576;
  const Frames frames(w, h);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction);
    const fake::RenderResult r = Render(e, MakeClip(e, {{"Direction", c.direction}}), frames, 0.5);
    ASSERT_EQ(r.result, 1);
    auto at = [&](int x, int y) { return r.out[size_t(y) * w + x]; };
    // Outside the carpet: A in place.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (x < c.carpet0 || x >= c.carpet0 + 360) {
          ASSERT_EQ(at(x, y), tagged(fake::kTagA, x, y));
        }
    // Each carpet column is B's column moved by one whole displacement; where
    // it leaves the frame, A shows. "Right > Left" counts from the right edge,
    // its first column one phase step in.
    int biggest = 0;
    for (int k = 0; k < 360; ++k) {
      const int x = c.direction == 1 ? w - 1 - k : k;
      const int sx = c.source0 + (x - c.carpet0);
      const int dy = int((at(x, h / 2) >> 12 & 0xFFF)) - h / 2;
      biggest = std::max(biggest, std::abs(dy));
      for (int y = 0; y < h; ++y) {
        const int sy = y + dy;
        ASSERT_EQ(at(x, y), sy < 0 || sy >= h ? tagged(fake::kTagA, x, y) : tagged(fake::kTagB, sx, sy))
            << "column " << x << " row " << y;
      }
      for (auto [phase, want] : kWave) {
        if (phase == k + c.phase0) {
          EXPECT_EQ(dy, want) << "carpet column " << k;
        }
      }
    }
    EXPECT_EQ(biggest, 57) << "trunc(57.6)";
  }
}

// Pictures of one colour each, to see the blended bytes.
fake::RenderResult Solid(uint32_t a, uint32_t b, int w, int h, double p, int antiAlias)
{
  const fake::Effect& e = Transition(kCarpet);
  static fake::Clip clip;
  clip = MakeClip(e, {{"Anti-Aliasing", antiAlias}});
  const std::vector<uint32_t> pa(size_t(w) * h, a), pb(size_t(w) * h, b);
  fake::RenderJob job{&e, &clip, w, h, p, 32, pa.data(), pb.data()};
  return fake::render(Module(), job);
}

// A frame one row high: that row is the carpet's edge row; the amplitude of
// 0.1 rows never moves it, so without anti-aliasing the carpet is B, and
// with it each byte moves toward A by the displacement. At 0.5 on 64
// columns the phase steps by pi/8: column 4 is a crest (+0.1), column 12 a
// trough (-0.1), where the blend leaves 0 .. 255 and is held at its end.
TEST(FlyingCarpet, OneRowHighFrame)
{
  const Frames frames(64, 1);
  const fake::Effect& e = Transition(kCarpet);
  const fake::RenderResult plain = Render(e, MakeClip(e), frames, 0.5);
  ASSERT_EQ(plain.result, 1);
  for (int x = 0; x < 64; ++x)
    EXPECT_EQ(plain.out[size_t(x)], x < 32 ? tagged(fake::kTagB, 32 + x, 0) : tagged(fake::kTagA, x, 0)) << x;

  struct Case {
    uint32_t a, b;
    int column;
    uint32_t want;
    const char* what;
  };
  const Case cases[] = {
      {0xFFFFFFFFu, 0x00000000u, 4, 0x19191919u, "crest: 0.1 x 255 = 25.5, truncated"},
      {0xFFFFFFFFu, 0x00000000u, 12, 0x00000000u, "trough: -25.5 held at 0, not wrapped to 231"},
      {0x00000000u, 0xFFFFFFFFu, 12, 0xFFFFFFFFu, "trough: 280.5 held at 255, not wrapped to 24"},
      {0x00000000u, 0xFFFFFFFFu, 4, 0xE5E5E5E5u, "crest: 255 - 25.5 = 229.5, truncated"},
      {0xFFFFFFFFu, 0x00000000u, 40, 0xFFFFFFFFu, "outside the carpet: A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fake::RenderResult r = Solid(c.a, c.b, 64, 1, 0.5, 1);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.out[size_t(c.column)], c.want);
    EXPECT_EQ(Solid(c.a, c.b, 64, 1, 0.5, 0).out[size_t(c.column)], c.column < 32 ? c.b : c.a) << "without: B";
  }
}

} // namespace
