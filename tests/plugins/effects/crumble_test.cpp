// Crumble through the fake host: what stays in place, where particles fly,
// emitters that run dry or never do, and frames that repeat exactly.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

enum { kBackground, kForeground, kMask, kSegment, kSteps, kSVType, kSVAngle, kSVValue, kSVRandomness, kAccType = 10,
       kAccAngle, kAccValue, kResistance, kEmitterType = 15, kOpacityType, kEmitter };

void* const kBg = reinterpret_cast<void*>(0xB6);
void* const kFg = reinterpret_cast<void*>(0xF6);

using Px = std::array<uint8_t, 4>;

// A clip from 0 to 1 s at 25 fps, rendered at clip time p.
struct CrumbleHost : FakeHost {
  CrumbleHost(int w, int h, double p) : FakeHost("Kelmora")
  {
    inst.Width = w;
    inst.Height = h;
    inst.ClipStart = 0;
    inst.ClipEnd = 1;
    inst.Time = inst.ClipTime = p;
    setFloat(kSegment, 1.0);
    setFloat(kAccAngle, 0.5);
    setFloat(kAccValue, 0.25);
  }
  void still()
  {
    setFloat(kAccValue, 0);
    setFloat(kSVValue, 0);
  }
  Result render() { return Result(Crumble_RenderVideo(&inst)); }
};

// A fully transparent picture with one opaque pixel of the colour at (x, row).
Pic dot(int w, int h, int x, int row, Px colour)
{
  Pic p = makePic(w, h);
  std::memcpy(px(p.get(), x, row), colour.data(), 4);
  return p;
}

bool empty(const KLPicture* p)
{
  for (int i = 0; i < p->Width * p->Height * 4; ++i)
    if (p->Pixels32[i]) return false;
  return true;
}

} // namespace

TEST(Crumble, NoInputGivesAnEmptyFrame)
{
  CrumbleHost h(6, 4, 0.5);
  Result out = h.render();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Width, 6);
  EXPECT_EQ(out->Height, 4);
  EXPECT_TRUE(empty(out.get()));
}

TEST(Crumble, BackgroundAloneCrumblesOntoItself)
{
  // Particles that do not move land on their own pixels in their own
  // colours: the background stays as it was, wherever its origin lies.
  for (int origin : {0, 3}) {
    SCOPED_TRACE(origin);
    CrumbleHost h(8, 8, 0.5);
    h.still();
    Pic bg = makePic(4, 3, {0, 0, 0, 0}, origin, origin);
    for (int r = 0; r < 3; ++r)
      for (int x = 0; x < 4; ++x) std::memcpy(px(bg.get(), x, r), Px{uint8_t(40 * x), uint8_t(60 * r), 90, 255}.data(), 4);
    std::vector<uint8_t> before(bg->Pixels32, bg->Pixels32 + 4 * 3 * 4);
    h.inputs[kBackground] = kBg;
    h.addRender(kBg, bg.release());
    Result out = h.render();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->X, origin);
    EXPECT_EQ(std::vector<uint8_t>(out->Pixels32, out->Pixels32 + 4 * 3 * 4), before);
  }
}

TEST(Crumble, ExhaustedEmitterLeavesOnlyParticlesFallingToLowerRows)
{
  // Emission period 0: every particle left at the clip's start; the default
  // acceleration (0.25 at half a turn) moves it towards row 0, so by the
  // middle of the clip nothing remains at row 20 and nothing below it.
  CrumbleHost h(8, 40, 0.5);
  h.setFloat(kSegment, 0.0);
  h.inputs[kForeground] = kFg;
  h.addRender(kFg, dot(8, 40, 4, 20, {0, 0, 255, 255}).release());
  Result out = h.render();
  ASSERT_TRUE(out);
  int above = 0;
  for (int r = 0; r < 40; ++r)
    for (int x = 0; x < 8; ++x) {
      if (r >= 20) EXPECT_EQ(px(out.get(), x, r)[2], 0) << x << "," << r;
      else above += px(out.get(), x, r)[2];
    }
  EXPECT_GT(above, 200);
  for (int r = 0; r < 40; ++r) EXPECT_EQ(px(out.get(), 4, r)[3], 0); // alpha stays the background's
}

TEST(Crumble, InexhaustibleForegroundStaysInPlace)
{
  // Its particle flies off near the clip's end, the foreground stays at full
  // strength where it is. With an emission period of 0 there are no
  // particles at all.
  for (double segment : {1.0, 0.0}) {
    SCOPED_TRACE(segment);
    CrumbleHost h(8, 40, 0.99);
    h.longs[kEmitterType] = 1;
    h.setFloat(kSegment, segment);
    h.inputs[kForeground] = kFg;
    h.addRender(kFg, dot(8, 40, 4, 20, {0, 0, 255, 255}).release());
    Result out = h.render();
    ASSERT_TRUE(out);
    EXPECT_EQ(px(out.get(), 4, 20)[2], 255);
    int elsewhere = 0;
    for (int r = 0; r < 40; ++r)
      for (int x = 0; x < 8; ++x)
        if (r != 20 || x != 4) elsewhere += px(out.get(), x, r)[2];
    if (segment == 0.0) EXPECT_EQ(elsewhere, 0);
    else EXPECT_GT(elsewhere, 0);
  }
}

TEST(Crumble, PixelAtTheEmitterCentreHasNoDirection)
{
  // Radial start velocity from the output's centre (4, 2): the pixel there
  // sends nothing, its neighbour's particles fly off.
  for (int x : {4, 5}) {
    SCOPED_TRACE(x);
    CrumbleHost h(8, 4, 0.5);
    h.setFloat(kAccValue, 0);
    h.setFloat(kSVValue, 0.1);
    h.longs[kSVType] = 1;
    h.setFloat(kSegment, 0.0);
    h.inputs[kForeground] = kFg;
    h.addRender(kFg, dot(8, 4, x, 2, {0, 0, 255, 255}).release());
    Result out = h.render();
    ASSERT_TRUE(out);
    if (x == 4) EXPECT_TRUE(empty(out.get()));
    else EXPECT_FALSE(empty(out.get()));
  }
}

TEST(Crumble, FramesRepeatExactlyOnAnyThread)
{
  const auto frame = [] {
    CrumbleHost h(12, 10, 0.4);
    h.setFloat(kSVValue, 0.05);
    h.setFloat(kSVRandomness, 0.7);
    h.longs[kSteps] = 3;
    h.longs[kEmitterType] = 2;
    Pic fg = makePic(12, 10, {200, 100, 50, 255});
    h.inputs[kForeground] = kFg;
    h.addRender(kFg, fg.release());
    Result out = h.render();
    return std::vector<uint8_t>(out->Pixels32, out->Pixels32 + 12 * 10 * 4);
  };
  const std::vector<uint8_t> first = frame();
  EXPECT_EQ(frame(), first);
  std::vector<uint8_t> other;
  std::thread([&] { other = frame(); }).join();
  EXPECT_EQ(other, first);
}

TEST(Crumble, FailuresFreeTheOutput)
{
  {
    CrumbleHost h(4, 2, 0.5);
    h.inputs[kForeground] = kFg; // assigned, renders nothing
    EXPECT_FALSE(h.render());
    EXPECT_TRUE(h.alive.empty());
  }
  {
    CrumbleHost h(4, 2, 0.5);
    h.abortAfter = 0;
    EXPECT_FALSE(h.render());
    EXPECT_TRUE(h.errorCleared);
    EXPECT_TRUE(h.alive.empty());
  }
  {
    CrumbleHost h(4, 2, 0.5);
    h.inst.Depth = 64;
    EXPECT_FALSE(h.render());
    EXPECT_EQ(h.error, "Unsupported pixel depth");
  }
  {
    // A clip of no length: nothing flies, nothing divides by zero.
    CrumbleHost h(4, 2, 0.0);
    h.inst.ClipEnd = 0;
    h.inputs[kForeground] = kFg;
    h.addRender(kFg, dot(4, 2, 1, 1, {0, 0, 255, 255}).release());
    Result out = h.render();
    ASSERT_TRUE(out);
  }
}

TEST(Crumble, InitKeys)
{
  FakeHost h("Kelmora");
  EXPECT_EQ(Crumble_Init(&h.inst), 1);
  EXPECT_EQ(h.floatKeys, (std::vector<FakeHost::FloatKey>{{kSegment, 0.0, 1.0}, {kAccAngle, 0.0, 0.5},
                                                          {kAccValue, 0.0, 0.25}}));
}

TEST(Crumble, StepsGiveTheParticlesPerPixel)
{
  // Particles that stay on their pixel, all gone at the clip's start: each
  // of n lays its colour over black with weight 4096 / n. One particle
  // gives full red, two give 127 then 191; 62 and above give 63.
  const auto red = [](int steps) {
    CrumbleHost h(4, 2, 0.5);
    h.still();
    h.setFloat(kSegment, 0.0);
    h.longs[kSteps] = steps;
    h.inputs[kForeground] = kFg;
    h.addRender(kFg, dot(4, 2, 1, 1, {0, 0, 255, 255}).release());
    Result out = h.render();
    return out ? int(px(out.get(), 1, 1)[2]) : -1;
  };
  EXPECT_EQ(red(0), 255);
  EXPECT_EQ(red(1), 191);
  EXPECT_EQ(red(62), red(255));
  EXPECT_EQ(red(62), red(200));
  EXPECT_NE(red(62), red(61));
}

TEST(Crumble, ParticleJustLeftOfColumnZeroDrawsWithItsFraction)
{
  // Start speed of one pixel per second to the left (three quarters of a
  // turn), no acceleration: half a second on, the particle of column 0 sits
  // at x = -0.5 and lays half its weight into column 0.
  CrumbleHost h(8, 8, 0.5);
  h.setFloat(kAccValue, 0);
  h.setFloat(kSegment, 0.0);
  h.setFloat(kSVAngle, 0.75);
  h.setFloat(kSVValue, 1.0 / (10 * double(float(std::sqrt(128.0) * 0.125))));
  h.inputs[kForeground] = kFg;
  h.addRender(kFg, dot(8, 8, 0, 4, {0, 0, 255, 255}).release());
  Result out = h.render();
  ASSERT_TRUE(out);
  EXPECT_EQ(px(out.get(), 0, 4)[2], 127);
  EXPECT_EQ(px(out.get(), 1, 4)[2], 0);
}

TEST(Crumble, SegmentPastItsRangeDrawsAsTheNearerLimit)
{
  // A project or a script may store any number: the emission period is held
  // to 0 .. 1 (NaN taken as 0), never reaching before or past the samples.
  const auto frame = [](double segment) {
    CrumbleHost h(8, 40, 0.5);
    h.setFloat(kSegment, segment);
    h.inputs[kForeground] = kFg;
    h.addRender(kFg, dot(8, 40, 4, 20, {0, 0, 255, 255}).release());
    Result out = h.render();
    return out ? std::vector<uint8_t>(out->Pixels32, out->Pixels32 + 8 * 40 * 4) : std::vector<uint8_t>();
  };
  const double nan = std::nan("");
  EXPECT_EQ(frame(-0.5), frame(0.0));
  EXPECT_EQ(frame(-1e9), frame(0.0));
  EXPECT_EQ(frame(nan), frame(0.0));
  EXPECT_EQ(frame(7.0), frame(1.0));
}
