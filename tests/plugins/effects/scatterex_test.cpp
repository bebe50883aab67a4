// ScatterEx: its declaration lines and new-clip defaults, and the sprite
// drawers on small pictures against values worked out by hand.
#include "fakehost.h"
#include "core/klpicture.h"
#include "scatterexlines.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
using Px = std::array<uint8_t, 4>;

TEST(ScatterEx, DeclaredOnlyUnderKelmora)
{
  for (const char* host : {"Kelmora", "kelmora", "Tavrin", "Other", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(host ? host : "(no host name)");
    FakeHost h(host);
    h.inst.CallContext.Kind = KL_CALL_DECLARE;
    h.names[uintptr_t(reinterpret_cast<const void*>(&ScatterEx_Init))] = "ScatterEx_Init";
    h.names[uintptr_t(reinterpret_cast<const void*>(&ScatterEx_RenderVideo))] = "ScatterEx_RenderVideo";
    const bool kelmora = host && (std::string(host) == "Kelmora" || std::string(host) == "kelmora");
    EXPECT_EQ(ScatterEx_Declare(&h.inst), kelmora ? 1 : 0);
    if (!kelmora) {
      EXPECT_TRUE(h.lines.empty());
      continue;
    }
    const Lines expected = ScatterExDeclarationLines();
    EXPECT_EQ(h.lines.size(), expected.size());
    for (size_t i = 0; i < std::min(h.lines.size(), expected.size()); ++i) EXPECT_EQ(h.lines[i], expected[i]) << i;
    EXPECT_TRUE(h.faults.empty()) << h.faults.front();
    EXPECT_EQ(h.iconColours, std::vector<int>{3});
  }
}

TEST(ScatterEx, InitSetsTheDefaults)
{
  FakeHost h("Kelmora");
  ScatterEx_Declare(&h.inst); // the field ids
  h.inst.CallContext.Kind = KL_CALL_CLIP;
  EXPECT_EQ(ScatterEx_Init(&h.inst), 1);
  using Key = FakeHost::FloatKey;
  const std::vector<Key> floats = {
    {21, 0.2, 1.0},  {27, 0.0, 1.0},  {24, 0.3, 1.0},  {25, 0.35, 2.0}, {13, 0.4, 1.0},  {14, 0.4, 1.0},
    {31, 0.5, 1.0},  {7, 0.0, 0.0},   {7, 0.5, 0.1},   {7, 1.0, 0.0},   {8, 0.6, 1.0},   {35, 0.7, 0.0},
    {36, 0.75, 0.0}, {38, 0.8, 0.0},  {39, 0.85, 1.0}, {43, 0.9, 0.5},  {44, 0.95, 0.0}, {49, 0.9, 0.75},
    {50, 0.95, 0.0},
  };
  EXPECT_EQ(h.floatKeys, floats);
  const std::vector<FakeHost::ColorKey> colours = {{17, {191, 242, 255}, 0.0}, {18, {191, 242, 255}, 0.0}};
  EXPECT_EQ(h.colorKeys, colours);
  // Selector values are the item ids (Lifetime "By input segment" is 1).
  const std::vector<std::pair<int, int32_t>> longs = {
    {11, 1}, {19, 0}, {23, 1}, {15, 1}, {32, 0}, {4, 1}, {5, 1}, {3, 1}, {34, 0}, {37, 0},
    {40, 0}, {41, 0}, {42, 0}, {46, 1}, {47, 0}, {48, 0},
  };
  EXPECT_EQ(h.longSets, longs);
}

// ---------------------------------------------------------------------------
// Drawers

const uint8_t kRed[4] = {0, 0, 255, 0}; // blue, green, red

TEST(ScatterExDraw, SpotFallsOffQuadratically)
{
  // Radius 0 draws nothing, wherever the centre lies.
  for (float x : {2.0f, 2.5f}) {
    Pic p = makePic(5, 5);
    ScatterEx_DrawSpot(p.get(), x, 2, 0, 1, 1, kRed);
    EXPECT_EQ(alphaRows(p.get()), alphaRows(makePic(5, 5).get()));
  }
  // Radius 2 at (2, 2): d = dist / 2, k = trunc((1 - d)^2 * 4096).
  Pic p = makePic(5, 5, {10, 20, 30, 0});
  ScatterEx_DrawSpot(p.get(), 2, 2, 2, 1, 1, kRed);
  EXPECT_EQ(bgraAt(p.get(), 2, 2), (Px{0, 0, 255, 255})); // full colour only at the centre
  // (3, 2): d = 0.5, k = 1024: red (255 * 1024 + 30 * 3072) >> 12 = 86, blue 7, alpha 63.
  EXPECT_EQ(bgraAt(p.get(), 3, 2), (Px{7, 15, 86, 63}));
  // (3, 3): d = 0.7071, k = trunc(0.08579 * 4096) = 351: alpha 255 * 351 >> 12 = 21.
  EXPECT_EQ(bgraAt(p.get(), 3, 3)[3], 21);
  // The box ends before column 4 and row 4 (trunc(2 + 2 + 0.999) = 4).
  EXPECT_EQ(bgraAt(p.get(), 4, 2), (Px{10, 20, 30, 0}));
  EXPECT_EQ(bgraAt(p.get(), 0, 0), (Px{10, 20, 30, 0}));
  // Pixel aspect 2 stretches it across rows: (2, 3) lies at S = 0.5.
  Pic q = makePic(5, 7);
  ScatterEx_DrawSpot(q.get(), 2, 3, 2, 1, 2, kRed);
  // (2, 4): S = 0.5, d = 0.25, k = 2304, alpha 143; (2, 5): S = 1, alpha 63.
  EXPECT_EQ(bgraAt(q.get(), 2, 4)[3], 143);
  EXPECT_EQ(bgraAt(q.get(), 2, 5)[3], 63);
  EXPECT_EQ(bgraAt(q.get(), 3, 5)[3], 21);
}

TEST(ScatterExDraw, SpritesAreClippedAtEveryEdge)
{
  // Each sprite centred on a corner or beyond an edge of a picture with an
  // origin; ASan reports any write outside.
  const float centres[][2] = {{10, 20}, {17, 27}, {10, 27}, {17, 20}, {4, 23}, {23, 23}, {13, 14}, {13, 33}};
  for (const auto& c : centres) {
    Pic p = makePic(8, 8, {0, 0, 0, 0}, 10, 20);
    ScatterEx_DrawSpot(p.get(), c[0], c[1], 6, 1, 1, kRed);
    ScatterEx_DrawRays(p.get(), c[0], c[1], 6, 1, 0.3f, 1, 4, kRed, -1);
    ScatterEx_DrawRaysHalo(p.get(), c[0], c[1], 6, 1, 0.3f, 1, 4, kRed, -1);
    ScatterEx_DrawSphere(p.get(), c[0], c[1], 6, 1, 0, 0.785f, 0.2f, 0.8f, 1, 16, 1, kRed);
    ScatterEx_DrawBubble(p.get(), c[0], c[1], 6, 1, 0, 0.785f, 0.1f, 0.2f, 1, 16, 1, kRed);
    ScatterEx_DrawMirrorSphere(p.get(), c[0], c[1], 6, 1, 0, 0.785f, 0, 0.5f, 1, 16, 1, kRed);
    Pic src = makePic(5, 3, {1, 2, 3, 255});
    ScatterEx_DrawPicture(p.get(), src.get(), c[0] - 10, c[1] - 20, 12, 1, 0.3f, 1);
  }
  // A corner centre touches the corner pixel with the spot's full colour.
  Pic p = makePic(8, 8, {0, 0, 0, 0}, 10, 20);
  ScatterEx_DrawSpot(p.get(), 17, 27, 3, 1, 1, kRed);
  EXPECT_EQ(bgraAt(p.get(), 7, 7), (Px{0, 0, 255, 255}));
  EXPECT_EQ(bgraAt(p.get(), 0, 0)[3], 0);
}

TEST(ScatterExDraw, TwoRaysMakeAStroke)
{
  // Two rays at angle 0: tips along +x and -x (length r), stubs of 0.1 r
  // along y. On the line the value is 1 - rho; two pixels off it, nothing.
  Pic p = makePic(21, 21);
  ScatterEx_DrawRays(p.get(), 10, 10, 10, 1, 0, 1, 2, kRed, -1);
  // (15, 10): rho 0.5, p 0: k = 2048, alpha 127.
  EXPECT_EQ(bgraAt(p.get(), 15, 10)[3], 127);
  EXPECT_EQ(bgraAt(p.get(), 5, 10)[3], 127);
  // (15, 11): rho = sqrt(26) / 10, p = rho * 10 * sin(atan(1/5)) = 1; value =
  // (1 - 0.50990) * 0.5 = 0.24505; k = 1003, alpha 62.
  EXPECT_EQ(bgraAt(p.get(), 15, 11)[3], 62);
  EXPECT_EQ(bgraAt(p.get(), 15, 13)[3], 0); // p > 2
  // Along y only the stub: rho 0.1 is its whole length.
  EXPECT_EQ(bgraAt(p.get(), 10, 12)[3], 0);
  EXPECT_GT(bgraAt(p.get(), 10, 10)[3], 250);
  // Symmetric about both axes.
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 21; ++x) EXPECT_EQ(bgraAt(p.get(), x, y), bgraAt(p.get(), 20 - x, 20 - y)) << x << "," << y;
}

TEST(ScatterExDraw, RayTipsMoveWithThePhase)
{
  auto draw = [](float phase, unsigned seed) {
    Pic p = makePic(41, 41);
    KLSrand(seed);
    ScatterEx_DrawRays(p.get(), 20, 20, 20, 1, 0, 1, 4, kRed, phase);
    return alphaRows(p.get());
  };
  // A negative phase draws the same star whatever the generator holds.
  EXPECT_EQ(draw(-1, 1), draw(-1, 99));
  // A seeded star repeats; another phase moves the tips.
  EXPECT_EQ(draw(0.3f, 7), draw(0.3f, 7));
  EXPECT_NE(draw(0.3f, 7), draw(0.55f, 7));
  // Tip lengths lie between 0.5 and 1 of r: along +x (tip 0) a pixel at
  // rho 0.45 is always lit and one at rho 1 never.
  for (float phase : {0.0f, 0.1f, 0.25f, 0.6f, 0.9f})
    for (unsigned seed : {1u, 2u, 3u, 40u}) {
      Pic p = makePic(41, 41);
      KLSrand(seed);
      ScatterEx_DrawRays(p.get(), 20, 20, 20, 1, 0, 1, 4, kRed, phase);
      EXPECT_GT(bgraAt(p.get(), 29, 20)[3], 0) << phase << " " << seed;
      EXPECT_EQ(bgraAt(p.get(), 40, 20)[3], 0);
    }
}

TEST(ScatterExDraw, HaloRingPeaksAtAQuarterRadius)
{
  // Rays at angle 0 of a 4-ray star lie along the axes and the diagonals
  // (stubs); at 22.5 degrees the rays are far, so only the ring shows.
  Pic p = makePic(81, 81);
  ScatterEx_DrawRaysHalo(p.get(), 40, 40, 40, 1, 0, 1, 4, kRed, -1);
  auto ringAlpha = [&](double rho) {
    const double a = 22.5 * 3.14159265358979 / 180;
    const int x = int(std::lround(40 + rho * 40 * std::cos(a))), y = int(std::lround(40 + rho * 40 * std::sin(a)));
    return int(bgraAt(p.get(), x, y)[3]);
  };
  // Value 0.25 at rho 0.25: k = 1024, alpha 63 (the rounded position (49, 44)
  // lies at rho 0.2462: 0.25 * 0.985^4, alpha 59).
  EXPECT_EQ(ringAlpha(0.25), 59);
  EXPECT_LT(ringAlpha(0.375), 5); // 0.25 * 0.5^4
  EXPECT_LT(ringAlpha(0.45), 2);
  EXPECT_EQ(ringAlpha(0.6), 0);
  // Exactly on a pixel at rho 0.25: (50, 40) along +x is on the ray too, so
  // look at the value there only through the larger-of rule: at least 63.
  EXPECT_GE(bgraAt(p.get(), 50, 40)[3], 63);
}

TEST(ScatterExDraw, MattAndPlasticSpheres)
{
  const uint8_t grey[4] = {100, 100, 100, 0};
  // Light from angle 0 (+x), elevation 45 degrees.
  Pic matt = makePic(41, 41);
  ScatterEx_DrawSphere(matt.get(), 20, 20, 15, 1, 0, 0.7853982f, 0.1f, 0.9f, 0, 16, 1, grey);
  // The lit side is brighter than the far side, and nothing turns white.
  EXPECT_GT(bgraAt(matt.get(), 28, 20)[2], bgraAt(matt.get(), 12, 20)[2]);
  for (int y = 0; y < 41; ++y)
    for (int x = 0; x < 41; ++x) EXPECT_LE(bgraAt(matt.get(), x, y)[2], 100);
  // Centre by hand: N = (0, 0, -1), D = cos(45) = 0.7071, I = 0.1 + 0.9 *
  // 0.7071 = 0.7364, c = trunc(100 * 0.7364) = 73, full cover.
  EXPECT_EQ(bgraAt(matt.get(), 20, 20), (Px{73, 73, 73, 255}));
  // Far side (x - 14): D < 0, only ambient: trunc(100 * 0.1) = 10.
  EXPECT_EQ(bgraAt(matt.get(), 7, 20)[2], 10);
  // The soft rim: edge 15 - 14.5 outside the disc's box centre row.
  EXPECT_EQ(bgraAt(matt.get(), 5, 20)[3], 0); // edge 0
  Pic plastic = makePic(41, 41);
  ScatterEx_DrawSphere(plastic.get(), 20, 20, 15, 1, 0, 0.7853982f, 0.2f, 0.8f, 1, 16, 1, grey);
  int white = 0;
  for (int y = 0; y < 41; ++y)
    for (int x = 0; x < 41; ++x) white += bgraAt(plastic.get(), x, y)[2] >= 250;
  EXPECT_GT(white, 0);
}

TEST(ScatterExDraw, BubbleCentreIsNearlyTransparent)
{
  const uint8_t blue[4] = {255, 0, 0, 0};
  Pic p = makePic(41, 41);
  ScatterEx_DrawBubble(p.get(), 20, 20, 15, 1, 0, 0.7853982f, 0.1f, 0.2f, 1, 16, 1, blue);
  // Centre: rim 0; both highlights have Rz = 0.7071, spec = 0.7071^16 =
  // 0.0039; I = 0.1 + 0.2 * 0.7071 + 0.0039 = 0.2453, k = 1004, alpha 62.
  EXPECT_EQ(bgraAt(p.get(), 20, 20)[3], 62);
  // The rim carries more alpha than the centre, the highlight most.
  int rimMax = 0;
  for (int y = 0; y < 41; ++y)
    for (int x = 0; x < 41; ++x) {
      const double d = std::hypot(x - 20, y - 20);
      if (d > 12 && d < 14.5) rimMax = std::max(rimMax, int(bgraAt(p.get(), x, y)[3]));
    }
  EXPECT_GT(rimMax, 70);
  int top = 0;
  for (int y = 0; y < 41; ++y)
    for (int x = 0; x < 41; ++x) top = std::max(top, int(bgraAt(p.get(), x, y)[3]));
  EXPECT_GT(top, 200);
}

TEST(ScatterExDraw, PictureAtItsOwnSize)
{
  // A 4 x 4 source drawn 4 wide at angle 0 lands on columns and rows 3..6
  // around (trunc(5.2 + 0.5), trunc(4.9 + 0.5)) = (5, 5), pixel for pixel,
  // with its alpha scaled by the opacity.
  Pic src = makePic(4, 4);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      const Px v = {uint8_t(10 * c), uint8_t(10 * r), 200, 255};
      std::memcpy(px(src.get(), c, r), v.data(), 4);
    }
  Pic p = makePic(10, 10);
  ScatterEx_DrawPicture(p.get(), src.get(), 5.2f, 4.9f, 4, 0.5f, 0, 1);
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 10; ++c) {
      SCOPED_TRACE(std::to_string(c) + "," + std::to_string(r));
      if (c >= 3 && c <= 6 && r >= 3 && r <= 6) {
        // k = 255 * 255 * 2048 / 65025 = 2048: half of the source colour.
        const Px s = bgraAt(src.get(), c - 3, r - 3);
        EXPECT_EQ(bgraAt(p.get(), c, r), (Px{uint8_t(s[0] / 2), uint8_t(s[1] / 2), 100, 127}));
      } else {
        EXPECT_EQ(bgraAt(p.get(), c, r), (Px{0, 0, 0, 0}));
      }
    }
  // A quarter turn: pixel (X, Y) shows source column 2 + (Y - 5), row
  // 2 - (X - 5) (within a unit of rounding in the turned coordinates).
  Pic q = makePic(10, 10);
  ScatterEx_DrawPicture(q.get(), src.get(), 5, 5, 4, 1, float(M_PI / 2), 1);
  for (auto [X, Y] : {std::pair{6, 5}, std::pair{4, 6}, std::pair{5, 3}}) {
    const int col = 2 + (Y - 5), row = 2 - (X - 5);
    EXPECT_NEAR(bgraAt(q.get(), X, Y)[0], 10 * col, 1) << X << "," << Y;
    EXPECT_NEAR(bgraAt(q.get(), X, Y)[1], 10 * row, 1) << X << "," << Y;
  }
  // Half off the picture it is clipped.
  Pic e = makePic(3, 3);
  ScatterEx_DrawPicture(e.get(), src.get(), 0, 0, 8, 1, 0.4f, 1);
  EXPECT_EQ(bgraAt(e.get(), 0, 0)[3], 255);
}

TEST(ScatterExDraw, MirrorSphereReflectsThePictureBelow)
{
  const uint8_t grey[4] = {200, 200, 200, 0};
  // On black only colour x I x diffuse, lifted by the highlight: at the
  // centre I = 0.5 * 0.7071 + 0.7071^16 = 0.3575, c1 = trunc(200 * 0.3575 *
  // 0.5) = 35, c2 = trunc(220 * 0.0039 + 35) = 35.
  Pic black = makePic(41, 41, {0, 0, 0, 255});
  EXPECT_EQ(ScatterEx_DrawMirrorSphere(black.get(), 20, 20, 12, 1, 0, 0.7853982f, 0, 0.5f, 1, 16, 1, grey), 1);
  EXPECT_EQ(bgraAt(black.get(), 20, 20), (Px{35, 35, 35, 255}));
  for (int y = 0; y < 41; ++y)
    for (int x = 0; x < 41; ++x) EXPECT_EQ(bgraAt(black.get(), x, y)[0], bgraAt(black.get(), x, y)[2]);
  // On a picture whose left half is white the sphere shows white somewhere
  // and, being a view of the whole picture, dark somewhere too.
  Pic half = makePic(41, 41, {0, 0, 0, 255});
  for (int y = 0; y < 41; ++y)
    for (int x = 0; x < 20; ++x) std::memset(px(half.get(), x, y), 255, 4);
  ScatterEx_DrawMirrorSphere(half.get(), 30, 20, 8, 1, 0, 0.7853982f, 0, 0.5f, 1, 16, 1, grey);
  int bright = 0, dark = 0;
  for (int y = 13; y < 28; ++y)
    for (int x = 23; x < 38; ++x) {
      if (std::hypot(x - 30, y - 20) > 6) continue;
      bright += bgraAt(half.get(), x, y)[0] > 200;
      dark += bgraAt(half.get(), x, y)[0] < 120;
    }
  EXPECT_GT(bright, 0);
  EXPECT_GT(dark, 0);
}

// ---------------------------------------------------------------------------
// Simulation

// Field indices in declaration order.
enum {
  fBackground, fParticleInput, fMask, fFirstRandom, fSizeRanges, fSizeProgressArg, fSizeMultiplierArg,
  fSizeProgress, fSizeMultiplier, fAngleProgress, fAngleDeviation, fAngleProgressArg, fAngleDeviationRule,
  fOpacityProgress, fOpacityMultiplier, fOpacityProgressArg, fOpacityMultiplierArg, fRGBcolor, fHLScolor,
  fColorMode, fColorArg, fEmitterRate, fEmitter, fLifetime, fLifetimeCurve1, fLifetimeCurve2, fInsegFrom, fInsegTo,
  fIntimeMode, fIntimeLimit, fPNumberLimit, fParticlesMax, fParticleType, fDistributionRule, fStartVelocityRule,
  fStartVelocityMin, fStartVelocityMax, fStartAngleRule, fStartAngle1, fStartAngle2, fAcc1Mode, fAcc1AngleArg,
  fAcc1ValueArg, fAcc1Angle, fAcc1Value, fAcc1Point, fAcc2Mode, fAcc2AngleArg, fAcc2ValueArg, fAcc2Angle,
  fAcc2Value, fAcc2Point, fBeforehandStart
};

// A 64 x 48 frame at 25 frames a second of a 10-second clip, with the values
// a new clip gets.
void newClip(FakeHost& h, double now)
{
  ScatterEx_Declare(&h.inst);
  h.lines.clear();
  h.inst.Width = 64, h.inst.Height = 48, h.inst.FrameRate = 25;
  h.inst.ClipStart = 0, h.inst.ClipEnd = 10, h.inst.Time = now, h.inst.ClipTime = now / 10;
  h.longs = {{fAngleProgressArg, 1}, {fColorMode, 0},        {fLifetime, 1},      {fOpacityProgressArg, 1},
             {fParticleType, 0},    {fSizeRanges, 1},      {fSizeProgressArg, 1}, {fFirstRandom, 1},
             {fStartVelocityRule, 0}, {fStartAngleRule, 0}, {fAcc1Mode, 0},     {fAcc2Mode, 1}};
  for (auto [f, v] : {std::pair{fEmitterRate, 1.0}, {fInsegTo, 1.0}, {fLifetimeCurve1, 1.0}, {fLifetimeCurve2, 2.0},
                      {fOpacityProgress, 1.0}, {fOpacityMultiplier, 1.0}, {fParticlesMax, 1.0},
                      {fSizeMultiplier, 1.0}, {fStartAngle2, 1.0}, {fAcc1Angle, 0.5}, {fAcc2Angle, 0.75}})
    h.setFloat(f, v);
  h.floats[fSizeProgress] = [](double t) { return t < 0.5 ? 0.2 * t : 0.2 * (1 - t); };
  h.colors[fRGBcolor] = {191, 242, 255};
}

int drawn(const FakeHost& h)
{
  int n = 0;
  for (const auto& q : h.floatQueries) n += q.first == fSizeProgress;
  return n;
}

std::array<double, 2> centroid(const KLPicture* p)
{
  double sx = 0, sy = 0, sw = 0;
  for (int y = 0; y < p->Height; ++y)
    for (int x = 0; x < p->Width; ++x) {
      const double a = bgraAt(p, x, y)[3];
      sx += a * x, sy += a * y, sw += a;
    }
  return {sx / sw, sy / sw};
}

TEST(ScatterExRender, DefaultsShowOneLightYellowSpot)
{
  FakeHost h("Kelmora");
  newClip(h, 3.5);
  Result out(ScatterEx_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  EXPECT_EQ(h.keep, 0);
  EXPECT_FALSE(h.error);
  EXPECT_EQ(drawn(h), 1);
  // Born near 2.98 s, age 0.52: radius 0.096 x 64 = 6.1 pixels, colour
  // (191, 242, 255) at its centre; everything else keeps alpha 0.
  int lit = 0, top = 0;
  Px brightest{};
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      const Px v = bgraAt(out.get(), x, y);
      lit += v[3] > 0;
      if (v[3] > top) top = v[3], brightest = v;
    }
  EXPECT_GT(lit, 40);
  EXPECT_LT(lit, 150);
  EXPECT_GT(top, 200);
  // Blended over black: each channel is the colour times the weight.
  EXPECT_NEAR(brightest[0] * 255.0 / top, 191, 3);
  EXPECT_NEAR(brightest[1] * 255.0 / top, 242, 3);
  EXPECT_NEAR(brightest[2] * 255.0 / top, 255, 3);
  out.reset();
  // Within its second it stays where it was born and grows, then shrinks.
  auto at = [](double now) {
    FakeHost g("Kelmora");
    newClip(g, now);
    Result r(ScatterEx_RenderVideo(&g.inst));
    int lit = 0;
    for (int i = 0; i < 64 * 48; ++i) lit += r->Pixels32[i * 4 + 3] > 0;
    return std::pair{centroid(r.get()), lit};
  };
  const auto [c1, n1] = at(3.1);
  const auto [c2, n2] = at(3.5);
  const auto [c3, n3] = at(3.9);
  EXPECT_NEAR(c1[0], c2[0], 0.5);
  EXPECT_NEAR(c3[1], c2[1], 0.5);
  EXPECT_LT(n1, n2);
  EXPECT_LT(n3, n2);
}

TEST(ScatterExRender, AParticleMovesOnSmoothly)
{
  // A speed of 20 pixels a second from the birth point, in a fixed direction.
  auto centre = [](double now) {
    FakeHost h("Kelmora");
    newClip(h, now);
    h.setFloat(fStartVelocityMin, 0.2);
    h.setFloat(fStartVelocityMax, 0.2);
    h.floats[fSizeProgress] = [](double) { return 0.05; };
    Result out(ScatterEx_RenderVideo(&h.inst));
    return centroid(out.get());
  };
  const auto a = centre(3.2), b = centre(3.4), c = centre(3.6);
  const double d1 = std::hypot(b[0] - a[0], b[1] - a[1]), d2 = std::hypot(c[0] - b[0], c[1] - b[1]);
  EXPECT_NEAR(d1, 4, 0.5);
  EXPECT_NEAR(d2, 4, 0.5);
  // Along one line.
  EXPECT_NEAR((b[0] - a[0]) * (c[1] - b[1]) - (b[1] - a[1]) * (c[0] - b[0]), 0, 1);
}

TEST(ScatterExRender, RateAndParticleLimit)
{
  const struct {
    double rate;
    int limit;
    double max;
    double now;
    int expected;
  } cases[] = {
    {1.0, 0, 1.0, 3.5, 1},   // one a second, each living one second
    {0.5, 0, 1.0, 4.5, 1},   // one every 2 seconds: born near 3.98
    {0.5, 0, 1.0, 3.5, 0},   // ... and none alive between 2.98 and 3.98
    {20, 0, 1.0, 3.5, 20},   // twenty alive at once
    {20, 1, 0.05, 3.5, 5},   // ParticlesMax 0.05 allows five
    {100, 0, 1.0, 3.5, 100}, // the most the rate allows ...
    {1e7, 0, 1.0, 3.5, 100}, // ... however many a project stores
    {std::nan(""), 0, 1.0, 3.5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.limit));
    FakeHost h("Kelmora");
    newClip(h, c.now);
    h.setFloat(fEmitterRate, c.rate);
    h.longs[fPNumberLimit] = c.limit;
    h.setFloat(fParticlesMax, c.max);
    Result out(ScatterEx_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_NEAR(drawn(h), c.expected, c.expected >= 20 ? 2 : 0);
  }
}

TEST(ScatterExRender, SuspendsForAParticleInputPicture)
{
  void* const input = reinterpret_cast<void*>(0x1A);
  auto setup = [&](FakeHost& h) {
    newClip(h, 3.5);
    h.setFloat(fEmitterRate, 3);
    h.longs[fParticleType] = 1;
    h.longs[fSizeRanges] = 0;
    h.inputs[fParticleInput] = input;
    h.addRender(input, makePic(8, 8, {0, 0, 255, 255}).release()); // the host's own
  };
  FakeHost plain("Kelmora");
  setup(plain);
  Result whole(ScatterEx_RenderVideo(&plain.inst));
  ASSERT_TRUE(whole);
  const std::string expected = alphaRows(whole.get());
  EXPECT_NE(expected, alphaRows(makePic(64, 48).get()));
  whole.reset();
  {
    FakeHost h("Kelmora");
    setup(h);
    h.renderMisses[input] = 2;
    EXPECT_EQ(ScatterEx_RenderVideo(&h.inst), nullptr);
    EXPECT_NE(h.keep, 0);
    EXPECT_FALSE(h.error);
    EXPECT_EQ(ScatterEx_RenderVideo(&h.inst), nullptr);
    EXPECT_NE(h.keep, 0);
    Result resumed(ScatterEx_RenderVideo(&h.inst));
    ASSERT_TRUE(resumed);
    EXPECT_EQ(h.keep, 0);
    EXPECT_EQ(alphaRows(resumed.get()), expected);
  }
  {
    // An error text while waiting ends the render: nothing kept, nothing held.
    FakeHost h("Kelmora");
    setup(h);
    h.renderMisses[input] = 1;
    EXPECT_EQ(ScatterEx_RenderVideo(&h.inst), nullptr);
    h.error = "Render cancelled";
    h.renderMisses[input] = 1;
    EXPECT_EQ(ScatterEx_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.keep, 0);
    EXPECT_TRUE(h.alive.empty());
  }
  {
    // A cancellation after the first particle.
    FakeHost h("Kelmora");
    setup(h);
    h.abortAfter = 0;
    EXPECT_EQ(ScatterEx_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.keep, 0);
    EXPECT_TRUE(h.alive.empty());
  }
}

TEST(ScatterExRender, RefusesOtherDepths)
{
  FakeHost h("Kelmora");
  newClip(h, 1);
  h.inst.Depth = 64;
  EXPECT_EQ(ScatterEx_RenderVideo(&h.inst), nullptr);
  EXPECT_EQ(h.error, "Unsupported pixel depth");
}

TEST(ScatterExRender, PickByAlphaFollowsTheAlphaShare)
{
  Pic m = makePic(4, 1);
  px(m.get(), 1, 0)[3] = 64;
  px(m.get(), 2, 0)[3] = 192;
  // Halves {0, 1} (64) and {2, 3} (192): the first when r < 64 x 32767 / 256.
  int x = -1, y = -1;
  EXPECT_EQ(ScatterEx_PickByAlpha(m.get(), 0, 0, 3, 0, &x, &y, 8000), 256);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(ScatterEx_PickByAlpha(m.get(), 0, 0, 3, 0, &x, &y, 8200), 256);
  EXPECT_EQ(x, 2);
  // Over many draws each pixel is picked about as often as its share.
  int hits[4] = {};
  KLSrand(5);
  for (int i = 0; i < 4000; ++i) {
    ScatterEx_PickByAlpha(m.get(), 0, 0, 3, 0, &x, &y, KLRand());
    ++hits[x];
  }
  EXPECT_EQ(hits[0] + hits[3], 0);
  EXPECT_NEAR(hits[1], 1000, 120);
  // An empty picture totals 0.
  Pic e = makePic(3, 3);
  EXPECT_EQ(ScatterEx_PickByAlpha(e.get(), 0, 0, 2, 2, &x, &y, 1), 0);
}

TEST(ScatterExRender, Accelerations)
{
  auto render = [](auto&& tune, std::vector<std::string>* eval = nullptr) {
    FakeHost h("Kelmora");
    newClip(h, 3.3);
    h.floats[fSizeProgress] = [](double) { return 0.05; };
    tune(h);
    Result out(ScatterEx_RenderVideo(&h.inst));
    if (eval) *eval = h.evalLines;
    return centroid(out.get());
  };
  const auto still = render([](FakeHost&) {});
  // The second acceleration's defaults (Absolute angle 0.75) with value 1:
  // 100 pixels a second squared towards -x; at an age of about 0.32 s that
  // is about 50 x 0.32^2 = 5 pixels.
  const auto pushed = render([](FakeHost& h) { h.setFloat(fAcc2Value, 1); });
  EXPECT_NEAR(pushed[0] - still[0], -5.2, 0.6);
  EXPECT_NEAR(pushed[1], still[1], 0.05);
  // A centrifugal first acceleration about a point geometry asks the host's
  // script for the point's position at every motion step.
  void* const point = reinterpret_cast<void*>(0x9E0);
  std::vector<std::string> eval;
  render(
    [&](FakeHost& h) {
      h.longs[fAcc1Mode] = 2;
      h.geos[fAcc1Point] = point;
      h.setFloat(fAcc1Value, 1);
    },
    &eval);
  ASSERT_FALSE(eval.empty());
  EXPECT_EQ(eval.front().rfind("v = KLGeoPosition( 0x9E0, ", 0), 0u) << eval.front();
  EXPECT_NE(eval.front().find(" ); *(float *)0x"), std::string::npos);
  EXPECT_NE(eval.front().find(" = v.x; *(float *)0x"), std::string::npos);
  EXPECT_EQ(eval.front().substr(eval.front().size() - 7), " = v.y;");
}

TEST(ScatterExRender, HullRulesPlaceTheBirthPoints)
{
  // Twenty small spots (radius 1.3) at a time, without an Emitter: the box is
  // the frame. Rule 3 puts them on its first row, rule 4 within 10 pixels of
  // its centre (32, 24); rule 0 anywhere.
  const struct {
    int rule;
    double maxRow, maxDistance;
  } cases[] = {{3, 1.5, 100}, {4, 48, 11.5}, {0, 48, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    FakeHost h("Kelmora");
    newClip(h, 3.5);
    h.setFloat(fEmitterRate, 20);
    h.longs[fDistributionRule] = c.rule;
    h.floats[fSizeProgress] = [](double) { return 0.02; };
    Result out(ScatterEx_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    int lit = 0;
    double farthest = 0;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) {
        if (bgraAt(out.get(), x, y)[3] == 0) continue;
        ++lit;
        EXPECT_LE(y, c.maxRow);
        farthest = std::max(farthest, std::hypot(x - 32, y - 24));
      }
    EXPECT_GT(lit, 10);
    EXPECT_LE(farthest, c.maxDistance);
    if (c.rule == 0) {
      EXPECT_GT(farthest, 12);
    }
  }
}


// The centres of small spots drawn at whole pixels (full alpha there).
std::vector<std::array<int, 2>> centres(const KLPicture* p)
{
  std::vector<std::array<int, 2>> out;
  for (int y = 0; y < p->Height; ++y)
    for (int x = 0; x < p->Width; ++x)
      if (bgraAt(p, x, y)[3] >= 200) out.push_back({x, y});
  return out;
}

std::vector<uint8_t> bytes(const KLPicture* p)
{
  return std::vector<uint8_t>(p->Pixels32, p->Pixels32 + size_t(p->Width) * p->Height * 4);
}

// A mask picture whose alpha is a function of the column.
Pic columnMask(int w, int h, const std::function<int(int)>& alpha)
{
  Pic m = makePic(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Px v = {uint8_t(4 * x), uint8_t(5 * y), 90, uint8_t(alpha(x))};
      std::memcpy(px(m.get(), x, y), v.data(), 4);
    }
  return m;
}

void* const kMask = reinterpret_cast<void*>(0x3A5C);
void* const kEmitter = reinterpret_cast<void*>(0xE717);

// Many small still spots (radius 1.28) a frame, each alive one second.
void crowd(FakeHost& h, double rate)
{
  newClip(h, 3.5);
  h.setFloat(fEmitterRate, rate);
  h.floats[fSizeProgress] = [](double) { return 0.02; };
}

void emitter(FakeHost& h, std::array<double, 4> box, const std::vector<std::array<double, 2>>& shape)
{
  h.geos[fEmitter] = kEmitter;
  h.bounds[kEmitter] = box;
  h.shapes[kEmitter] = polygon(shape);
}

TEST(ScatterExRender, ByMaskAlphaPicksPixelsByTheirShare)
{
  // Alpha 64 in columns 0..15 and 192 in columns 48..63: every particle is
  // born on one of those pixels, about three times as often on the right.
  {
    FakeHost h("Kelmora");
    crowd(h, 100);
    h.longs[fDistributionRule] = 1;
    h.inputs[fMask] = kMask;
    h.addRender(kMask, columnMask(64, 48, [](int x) { return x < 16 ? 64 : x >= 48 ? 192 : 0; }).release());
    Result out(ScatterEx_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_NEAR(drawn(h), 100, 2);
    int left = 0, right = 0;
    for (auto [x, y] : centres(out.get())) {
      EXPECT_TRUE(x < 16 || x >= 48) << x << "," << y;
      (x < 16 ? left : right) += 1;
    }
    EXPECT_GT(left, 10);
    EXPECT_GT(right, 2 * left);
    EXPECT_GT(left + right, 85); // few spots share a pixel
  }
  // A mask without any alpha skips every particle.
  FakeHost e("Kelmora");
  crowd(e, 20);
  e.longs[fDistributionRule] = 1;
  e.inputs[fMask] = kMask;
  e.addRender(kMask, makePic(64, 48, {255, 255, 255, 0}).release());
  Result none(ScatterEx_RenderVideo(&e.inst));
  ASSERT_TRUE(none);
  EXPECT_EQ(drawn(e), 0);
  EXPECT_EQ(alphaRows(none.get()), alphaRows(makePic(64, 48).get()));
}

TEST(ScatterExRender, UniformByMaskAlphaKeepsToTheMaskAndTheEmitter)
{
  // The mask has alpha in columns 32..63 only (a 64 x 48 picture unless a
  // case says otherwise).
  const auto right = [](int x) { return x >= 32 ? 255 : 0; };
  const std::vector<std::array<double, 2>> strip = {{20, 0}, {40, 0}, {40, 48}, {20, 48}};
  const std::vector<std::array<double, 2>> leftPart = {{0, 0}, {20, 0}, {20, 48}, {0, 48}};
  const struct {
    const char* name;
    int maskWidth;
    std::function<void(FakeHost&)> tune;
    int minDrawn, maxDrawn, firstColumn, lastColumn;
  } cases[] = {
    {"no emitter: anywhere on the mask's alpha", 64, [](FakeHost&) {}, 98, 100, 32, 63},
    {"an emitter across the mask's edge: where both hold", 64,
     [&](FakeHost& h) { emitter(h, {20, 0, 40, 48}, strip); }, 98, 100, 32, 40},
    {"an emitter beside the alpha: every particle skipped after its tries", 64,
     [&](FakeHost& h) { emitter(h, {0, 0, 20, 48}, leftPart); }, 0, 0, 0, 0},
    // The box spans the alpha but the outline does not: after 200 tries the
    // last one is taken where it has alpha.
    {"an outline missing the alpha: the last try where it has alpha", 64,
     [&](FakeHost& h) { emitter(h, {0, 0, 64, 48}, leftPart); }, 30, 70, 32, 63},
    // The emitter's box lies right of a mask 32 pixels wide: no try falls on
    // the mask, so nothing may be born between the two.
    {"an emitter box beyond the mask", 32,
     [&](FakeHost& h) { emitter(h, {40, 0, 64, 48}, {{40, 0}, {64, 0}, {64, 48}, {40, 48}}); }, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h("Kelmora");
    crowd(h, 100);
    h.longs[fDistributionRule] = 2;
    h.inputs[fMask] = kMask;
    h.addRender(kMask, columnMask(c.maskWidth, 48, c.maskWidth == 64 ? std::function<int(int)>(right)
                                                                      : [](int) { return 255; })
                         .release());
    c.tune(h);
    Result out(ScatterEx_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_FALSE(h.error);
    EXPECT_GE(drawn(h), c.minDrawn);
    EXPECT_LE(drawn(h), c.maxDrawn);
    const auto lit = centres(out.get());
    for (auto [x, y] : lit) {
      EXPECT_GE(x, c.firstColumn) << x << "," << y;
      EXPECT_LE(x, c.lastColumn) << x << "," << y;
    }
    if (c.maxDrawn == 0) {
      EXPECT_EQ(alphaRows(out.get()), alphaRows(makePic(64, 48).get()));
    } else {
      EXPECT_GT(int(lit.size()), c.minDrawn * 3 / 4);
    }
  }
}

TEST(ScatterExRender, UniformByMaskAlphaKeepsTheTopDrawOnTheMask)
{
  // FirstRandom 9202 seeds the first particle (step 0, index 0) with 9203,
  // whose first draw after the reseed is 32767: the column one past the
  // mask's last. It takes the last column, where the mask has its alpha.
  KLSrand(9203);
  KLSrand(unsigned(KLRand()));
  ASSERT_EQ(KLRand(), 32767);
  const int y = 17856 * 8 / 32767; // the second draw
  ASSERT_EQ(KLRand(), 17856);
  FakeHost h("Kelmora");
  newClip(h, 0.1);
  h.longs[fFirstRandom] = 9202;
  h.longs[fDistributionRule] = 2;
  h.floats[fEmitterRate] = [](double q) { return q <= 0 ? 50.0 : 0.0; }; // one particle, at step 0
  h.floats[fSizeProgress] = [](double) { return 0.02; };
  h.inputs[fMask] = kMask;
  h.addRender(kMask, columnMask(8, 8, [](int x) { return x == 7 ? 255 : 0; }).release());
  Result out(ScatterEx_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  EXPECT_EQ(drawn(h), 1);
  EXPECT_EQ(centres(out.get()), (std::vector<std::array<int, 2>>{{7, y}}));
}

TEST(ScatterExRender, UniformWithinAnEmitterOutline)
{
  // A rectangle of 20 x 10 pixels in a box of the whole frame: each
  // particle takes the first of its tries that falls inside; with the
  // outline outside its own box no try does and every particle is skipped.
  const struct {
    const char* name;
    std::vector<std::array<double, 2>> shape;
    int expected;
  } cases[] = {
    {"inside", {{10, 10}, {30, 10}, {30, 20}, {10, 20}}, 20},
    {"outside its box", {{100, 100}, {130, 100}, {130, 120}, {100, 120}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h("Kelmora");
    crowd(h, 20);
    emitter(h, {0, 0, 64, 48}, c.shape);
    Result out(ScatterEx_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_FALSE(h.error);
    EXPECT_EQ(drawn(h), c.expected);
    int lit = 0;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) {
        if (!bgraAt(out.get(), x, y)[3]) continue;
        ++lit;
        EXPECT_TRUE(x >= 8 && x <= 32 && y >= 8 && y <= 22) << x << "," << y;
      }
    EXPECT_EQ(lit > 0, c.expected > 0);
  }
}

TEST(ScatterExRender, ParticleInputTime)
{
  // One particle of a clip from 2 to 6 s, living one second, born at a
  // chosen time; the time at which its Particle Input picture is asked for.
  void* const input = reinterpret_cast<void*>(0x1B);
  const double last = 299 / 50.0; // the last half-frame before the clip's end
  const struct {
    int mode, limit;
    double now, born, expected;
  } cases[] = {
    {0, 0, 4.0, 3.7, 0.3},        // by input segment: the age
    {1, 0, 4.0, 3.7, 3.8},        // offset from now by (age - 0.5) x life
    {1, 1, 4.0, 3.7, 3.8},        // ... within the clip: as it is
    {1, 0, 5.9, 5.0, 6.3},        // beyond the clip's end
    {1, 1, 5.9, 5.0, last},       // ... limited: the last half-frame
    {1, 0, 2.1, 2.08, 1.62},      // before the clip's start
    {1, 1, 2.1, 2.08, 2.0},       // ... limited: the start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.limit) + " " + std::to_string(c.now));
    FakeHost h("Kelmora");
    newClip(h, c.now);
    h.inst.ClipStart = 2, h.inst.ClipEnd = 6, h.inst.ClipTime = (c.now - 2) / 4;
    const double q = (c.born - 2) / 4;
    h.floats[fEmitterRate] = [q](double t) { return std::fabs(t - q) < 0.001 ? 50.0 : 0.0; };
    h.longs[fParticleType] = 1;
    h.longs[fIntimeMode] = c.mode;
    h.longs[fIntimeLimit] = c.limit;
    h.inputs[fParticleInput] = input;
    h.addRender(input, makePic(8, 8, {0, 0, 255, 255}).release());
    Result out(ScatterEx_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(drawn(h), 1);
    ASSERT_EQ(h.renderTimes.size(), 1u);
    EXPECT_NEAR(h.renderTimes[0], c.expected, 1e-5);
    if (c.expected == last || c.expected == 2.0) {
      EXPECT_DOUBLE_EQ(h.renderTimes[0], c.expected);
    }
  }
}

// KLRenderPic that has no Mask picture for a birth time (any time but the
// frame's) the first few times it is asked.
struct BirthMaskMisses {
  static inline int left = 0;
  static inline int count = 0;
  static inline KLPicture* (*inner)(KLInstance*, void*, double) = nullptr;
  static KLPicture* renderPic(KLInstance* inst, void* track, double time)
  {
    if (track == kMask && time != inst->Time && left > 0) {
      --left;
      ++count;
      return nullptr;
    }
    return inner(inst, track, time);
  }
  static void install(FakeHost& h, int misses)
  {
    left = misses;
    count = 0;
    inner = h.services.KLRenderPic;
    h.services.KLRenderPic = renderPic;
  }
};

TEST(ScatterExRender, SuspendsForABirthTimeMask)
{
  // Two particles a step, each born moving in the direction and with the
  // colour of the mask where it is born.
  auto setup = [](FakeHost& h, bool limit) {
    crowd(h, 100);
    h.longs[fDistributionRule] = 2;
    h.longs[fStartAngleRule] = 2;
    h.longs[fColorMode] = 2;
    h.longs[fPNumberLimit] = limit;
    h.setFloat(fParticlesMax, 0.6);
    h.setFloat(fStartVelocityMin, 0.3);
    h.setFloat(fStartVelocityMax, 0.3);
    h.inputs[fMask] = kMask;
    h.addRender(kMask, columnMask(64, 48, [](int x) { return 4 * x; }).release());
  };
  for (bool limit : {false, true}) {
    SCOPED_TRACE(limit ? "limited" : "unlimited");
    FakeHost plain("Kelmora");
    setup(plain, limit);
    Result whole(ScatterEx_RenderVideo(&plain.inst));
    ASSERT_TRUE(whole);
    const std::vector<uint8_t> expected = bytes(whole.get());
    const int particles = drawn(plain);
    EXPECT_NEAR(particles, limit ? 60 : 100, 2);
    // Particles born in one step share the Mask of that step: one picture
    // for the frame and one for each step.
    EXPECT_LE(plain.renderCalls[kMask], 1 + particles / 2 + 1);
    EXPECT_EQ(plain.renderFrees, plain.renderCalls[kMask]); // every picture lent is given back
    whole.reset();

    FakeHost h("Kelmora");
    setup(h, limit);
    BirthMaskMisses::install(h, 3);
    int calls = 0;
    KLPicture* pic = nullptr;
    while (!pic && calls < 10) {
      pic = ScatterEx_RenderVideo(&h.inst);
      ++calls;
      if (!pic) {
        EXPECT_NE(h.keep, 0);
        EXPECT_FALSE(h.error);
      }
    }
    Result resumed(pic);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(BirthMaskMisses::count, 3);
    EXPECT_EQ(h.keep, 0);
    EXPECT_EQ(bytes(resumed.get()), expected);
    EXPECT_EQ(drawn(h), particles);
    EXPECT_EQ(h.alive.size(), 1u);
  }
  // An error or a cancellation (which sets no text) while waiting ends the
  // render: nothing kept, nothing held.
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "error");
    FakeHost h("Kelmora");
    setup(h, false);
    BirthMaskMisses::install(h, 2);
    EXPECT_EQ(ScatterEx_RenderVideo(&h.inst), nullptr);
    EXPECT_NE(h.keep, 0);
    if (cancelled) h.services.KLGetLocalError = [](KLInstance*, char*, int) { return 1; };
    else h.error = "Input is not assigned";
    EXPECT_EQ(ScatterEx_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.keep, 0);
    EXPECT_TRUE(h.alive.empty());
    EXPECT_EQ(h.renderFrees, h.renderCalls[kMask]); // every picture lent is given back
  }
}

TEST(ScatterExRender, BeforehandStartRunsTheLeadBeforeTheClip)
{
  // A clip from 2 s with BeforehandStart and a lead of 1 s (the input
  // segment) shows what a clip from 1 s shows without it: the particles
  // born in the lead, with the particle limit counted over the same steps.
  auto frame = [](double start, bool beforehand, bool limit, double now, int* count) {
    FakeHost h("Kelmora");
    newClip(h, now);
    h.inst.ClipStart = start, h.inst.ClipEnd = start + 8, h.inst.ClipTime = (now - start) / 8;
    h.longs[fBeforehandStart] = beforehand;
    h.longs[fPNumberLimit] = limit;
    h.setFloat(fParticlesMax, 0.05);
    h.setFloat(fEmitterRate, 20);
    h.setFloat(fStartVelocityMin, 0.1);
    h.setFloat(fStartVelocityMax, 0.4);
    h.setFloat(fAcc2Value, 0.5);
    h.floats[fSizeProgress] = [](double) { return 0.04; };
    Result out(ScatterEx_RenderVideo(&h.inst));
    EXPECT_TRUE(out);
    *count = drawn(h);
    return out ? bytes(out.get()) : std::vector<uint8_t>{};
  };
  for (bool limit : {false, true})
    for (double now : {2.0, 2.5, 3.3}) {
      SCOPED_TRACE(std::to_string(limit) + " " + std::to_string(now));
      int ahead = 0, shifted = 0, plain = 0;
      const auto a = frame(2, true, limit, now, &ahead);
      const auto b = frame(1, false, limit, now, &shifted);
      EXPECT_EQ(a, b);
      EXPECT_EQ(ahead, shifted);
      EXPECT_NEAR(ahead, limit ? 5 : 20, 1);
      if (limit) {
        EXPECT_LE(ahead, 5);
      }
      frame(2, false, limit, now, &plain);
      if (now == 2.0) {
        EXPECT_EQ(plain, 0);
      }
    }
}

// A host for renders on several threads at once: its services only read what
// the test set before the threads started; a request's keep value, error text
// and missing pictures belong to the thread that renders it.
struct SharedScene {
  std::map<int, std::function<double(double)>> floats;
  std::map<int, int32_t> longs;
  std::map<int, void*> inputs, geos;
  std::map<void*, KLPicture*> pictures; // what each input renders to
  std::map<void*, std::array<double, 4>> bounds;
  std::map<void*, std::vector<Segment>> shapes;
  std::array<float, 2> point{}; // where every point geometry lies
  void* missing = nullptr;      // an input not ready at first for other times than the frame's
  int misses = 0;

  static inline const SharedScene* current = nullptr;
  static inline thread_local int32_t keep = 0;
  static inline thread_local std::string error;
  static inline thread_local int missesLeft = 0;
  static inline thread_local int suspensions = 0; // calls of the last frame that kept their work

  static const SharedScene& S() { return *current; }
  template <class M>
  static auto find(const M& m, const typename M::key_type& k) -> typename M::mapped_type
  {
    auto it = m.find(k);
    return it == m.end() ? typename M::mapped_type{} : it->second;
  }

  static int setError(KLInstance*, const char* text)
  {
    error = text ? text : "";
    return 1;
  }
  static int getError(KLInstance*, char*, int) { return error.empty() ? 0 : 1; }
  static double getFloat(KLInstance*, int fn, int, double t)
  {
    auto f = find(S().floats, fn);
    return f ? f(t) : 0;
  }
  static int32_t getLong(KLInstance*, int fn, int) { return find(S().longs, fn); }
  static void* getInput(KLInstance*, int fn, int) { return find(S().inputs, fn); }
  static void* getGeo(KLInstance*, int fn, int) { return find(S().geos, fn); }
  static int getColor(KLInstance*, int, int, uint8_t* c, double)
  {
    c[0] = 191, c[1] = 242, c[2] = 255;
    return 1;
  }
  static KLPicture* renderPic(KLInstance* inst, void* track, double t)
  {
    if (track == S().missing && t != inst->Time && missesLeft > 0) {
      --missesLeft;
      return nullptr;
    }
    return find(S().pictures, track);
  }
  static void renderPicFree(KLInstance*, KLPicture*) {}
  static KLPicture* picNew(int w, int h) { return KLPicCreate(w, h, 32); }
  static KLPicture* picCopy(KLPicture* p) { return KLPicCopy(p); }
  static int picFree(KLPicture* p)
  {
    KLPicDestroy(p);
    return 1;
  }
  static int geoBounds(KLInstance*, void* geo, double* box, double)
  {
    auto it = S().bounds.find(geo);
    if (it == S().bounds.end()) return 0;
    std::memcpy(box, it->second.data(), sizeof(double) * 4);
    return 1;
  }
  static int geoCurves(KLInstance*, void* geo, double, int32_t, void* user, KLGeoCurveFunc fn)
  {
    auto it = S().shapes.find(geo);
    if (it == S().shapes.end()) return 0;
    for (const Segment& g : it->second)
      if (fn(user, g.p0, g.p1, g.h0, g.h1) != 1) return 0;
    return 1;
  }
  // The position line of a point geometry: writes the point into the two
  // floats whose addresses the line carries.
  static int execScript(KLInstance*, const char* text)
  {
    unsigned long long geo = 0, ax = 0, ay = 0;
    double t = 0;
    if (std::sscanf(text, "v = KLGeoPosition( 0x%llX, %lf ); *(float *)0x%llX = v.x; *(float *)0x%llX = v.y;", &geo,
                    &t, &ax, &ay) != 4)
      return 0;
    *reinterpret_cast<float*>(uintptr_t(ax)) = S().point[0];
    *reinterpret_cast<float*>(uintptr_t(ay)) = S().point[1];
    return 1;
  }
  static int32_t keepGet(KLInstance*) { return keep; }
  static int keepSet(KLInstance*, int32_t v)
  {
    keep = v;
    return 1;
  }
  static int notAborted(KLInstance*) { return 0; }

  KLHostServices services() const
  {
    KLHostServices s{};
    s.KLSetLocalError = setError;
    s.KLGetLocalError = getError;
    s.KLParamGetFloat = getFloat;
    s.KLParamGetLong = getLong;
    s.KLParamGetInput = getInput;
    s.KLParamGetGeo = getGeo;
    s.KLParamGetColor = getColor;
    s.KLRenderPic = renderPic;
    s.KLRenderPicFree = renderPicFree;
    s.KLPicNew = picNew;
    s.KLPicCopy = picCopy;
    s.KLPicFree = picFree;
    s.KLGeoBounds = geoBounds;
    s.GeoGetCurves = geoCurves;
    s.KLExecScript = execScript;
    s.KLRequestKeepGet = keepGet;
    s.KLRequestKeepSet = keepSet;
    s.KLRenderAborted = notAborted;
    return s;
  }

  // One frame at 3.5 s of a 10-second clip, called again while it suspends,
  // as the host would; its bytes, or nothing on an error.
  std::vector<uint8_t> frame(KLHostServices* services) const
  {
    KLInstance inst{};
    inst.Services = services;
    inst.Context = &inst.CallContext;
    inst.CallContext.Kind = KL_CALL_VIDEO_RENDER;
    inst.Width = 64, inst.Height = 48, inst.PixelAspect = 1, inst.Depth = 32, inst.FrameRate = 25;
    inst.ClipStart = 0, inst.ClipEnd = 10, inst.Time = 3.5, inst.ClipTime = 0.35;
    keep = 0;
    error.clear();
    missesLeft = misses;
    suspensions = 0;
    for (int call = 0; call < 2 * misses + 4; ++call) {
      KLPicture* p = ScatterEx_RenderVideo(&inst);
      if (p) {
        std::vector<uint8_t> out = bytes(p);
        KLPicDestroy(p);
        return keep || !error.empty() ? std::vector<uint8_t>{} : out;
      }
      if (!error.empty()) break;
      suspensions += keep != 0;
    }
    return {};
  }
};

TEST(ScatterExThreads, SameFrameOnEveryThread)
{
  {
    FakeHost d("Kelmora");
    ScatterEx_Declare(&d.inst); // the field ids
  }
  void* const input = reinterpret_cast<void*>(0x1C);
  void* const point = reinterpret_cast<void*>(0x9E1);
  Pic mask = columnMask(64, 48, [](int x) { return 4 * x; });
  Pic sprite = makePic(8, 8, {40, 80, 160, 255});
  auto base = [&](SharedScene& sc) {
    auto c = [](double v) { return [v](double) { return v; }; };
    sc.floats = {{fEmitterRate, c(10)}, {fInsegTo, c(1)}, {fOpacityProgress, c(1)}, {fOpacityMultiplier, c(1)},
                 {fSizeMultiplier, c(1)}, {fStartAngle2, c(1)}, {fStartVelocityMin, c(0.1)},
                 {fStartVelocityMax, c(0.5)}, {fAcc1Angle, c(0.3)}, {fAcc1Value, c(0.4)}, {fAcc2Angle, c(0.75)},
                 {fAcc2Value, c(0.3)}, {fSizeProgress, [](double t) { return 0.05 + 0.1 * t; }}};
    sc.longs = {{fLifetime, 1}, {fSizeProgressArg, 1}, {fOpacityProgressArg, 1}, {fAngleProgressArg, 1},
                {fFirstRandom, 7}, {fAcc1Mode, 2}, {fAcc2Mode, 1}};
    sc.inputs = {{fMask, kMask}, {fParticleInput, input}};
    sc.geos = {{fEmitter, kEmitter}, {fAcc1Point, point}};
    sc.pictures = {{kMask, mask.get()}, {input, sprite.get()}};
    sc.bounds = {{kEmitter, {4, 4, 60, 44}}};
    sc.shapes = {{kEmitter, polygon({{4, 4}, {60, 10}, {30, 44}})}};
    sc.point = {32, 24};
  };
  const struct {
    const char* name;
    std::function<void(SharedScene&)> tune;
  } cases[] = {
    // Picture sprites that wait for their Particle Input picture, born by
    // mask alpha within the emitter.
    {"pictures", [&](SharedScene& sc) {
       sc.longs[fParticleType] = 1;
       sc.longs[fDistributionRule] = 2;
       sc.longs[fIntimeMode] = 1;
       sc.missing = input;
       sc.misses = 3;
     }},
    // Animated stars, which reseed for their rays, born by the mask's
    // share of alpha at a Mask picture that comes late, coloured by it.
    {"stars", [&](SharedScene& sc) {
       sc.longs[fParticleType] = 3;
       sc.longs[fDistributionRule] = 1;
       sc.longs[fStartAngleRule] = 4;
       sc.longs[fColorMode] = 2;
       sc.missing = kMask;
       sc.misses = 2;
     }},
    {"reflecting spheres", [&](SharedScene& sc) {
       sc.longs[fParticleType] = 10;
       sc.longs[fSizeMultiplierArg] = 8;
     }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedScene scene;
    base(scene);
    c.tune(scene);
    SharedScene::current = &scene;
    KLHostServices services = scene.services();
    const std::vector<uint8_t> first = scene.frame(&services);
    ASSERT_FALSE(first.empty());
    ASSERT_NE(first, bytes(makePic(64, 48).get()));
    EXPECT_EQ(SharedScene::suspensions, scene.misses);
    std::vector<std::vector<uint8_t>> results(4);
    std::vector<int> suspended(results.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i)
      threads.emplace_back([&, i] {
        KLSrand(unsigned(i)); // each thread's sequence elsewhere before the render
        for (size_t k = 0; k < i; ++k) KLRand();
        results[i] = scene.frame(&services);
        suspended[i] = SharedScene::suspensions;
      });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i], first);
      EXPECT_EQ(suspended[i], scene.misses);
    }
    SharedScene::current = nullptr;
  }
}
} // namespace
