// Spread through the fake host: the one-step shift, the four methods on
// small pictures, the segment's two ends, and a smear long enough to
// overflow 32-bit sums.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

namespace {

void* const kTrack = reinterpret_cast<void*>(0x7AC);
enum { kInput, kLength, kDirection, kWeight, kMethod };
enum { kLinear, kAdditive, kManual, kManualAdditive };

Pic noise(int w, int h, unsigned seed)
{
  Pic p = makePic(w, h);
  std::mt19937 gen(seed);
  for (int i = 0; i < w * h * 4; ++i) p->Pixels32[i] = uint8_t(gen());
  p->X = 7;
  p->Y = 2;
  return p;
}

std::vector<uint8_t> bytes(const KLPicture* p)
{
  return {p->Pixels32, p->Pixels32 + size_t(p->Width) * p->Height * 4};
}

// Spread of pic with the frame width, Length, Direction and Method given.
Result spread(FakeHost& h, const KLPicture* pic, int frameWidth, double length, double direction, int method)
{
  Pic copy = makePic(pic->Width, pic->Height, {0, 0, 0, 0}, pic->X, pic->Y);
  std::memcpy(copy->Pixels32, pic->Pixels32, size_t(pic->Width) * pic->Height * 4);
  h.inputs[kInput] = kTrack;
  h.addRender(kTrack, copy.release());
  h.inst.Width = frameWidth;
  h.inst.ClipTime = 0.5;
  h.setFloat(kLength, length);
  h.setFloat(kDirection, direction);
  h.longs[kMethod] = method;
  return Result(Spread_RenderVideo(&h.inst));
}

} // namespace

TEST(Spread, OneStepMovesLeftAndDown)
{
  // Below one pixel of length: one sample, one pixel right and one row on in
  // memory. The last column and the top line are reached by nothing inside.
  const Pic in = noise(5, 4, 1);
  for (int method : {kLinear, kAdditive, kManual, kManualAdditive}) {
    SCOPED_TRACE(method);
    FakeHost h;
    h.setFloat(kWeight, 1.0);
    Result out = spread(h, in.get(), 100, 0.005, 0.3, method);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->X, 7);
    EXPECT_EQ(out->Y, 2);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) {
        const uint8_t zero[4] = {0, 0, 0, 0};
        const uint8_t* want = x < 4 && y < 3 ? px(in.get(), x + 1, y + 1) : zero;
        EXPECT_EQ(0, std::memcmp(px(out.get(), x, y), want, 4)) << x << "," << y;
      }
    EXPECT_TRUE(h.faults.empty());
  }
}

TEST(Spread, HorizontalSmearAveragesTheRow)
{
  // Length 2 at Direction 0.25 (angle 0): three copies at x offsets -1, 0
  // and 1, each read one pixel right and one row on. Output (X, 0) averages
  // row 1 at X, X + 1 and X + 2; outside pixels count as transparent black.
  Pic in = makePic(4, 2);
  const int row1[4] = {40, 80, 120, 160};
  for (int x = 0; x < 4; ++x) std::memset(px(in.get(), x, 1), row1[x], 4);
  FakeHost h;
  Result out = spread(h, in.get(), 4, 0.5, 0.25, kLinear);
  ASSERT_TRUE(out);
  // The last column: the copy that would read two columns on is outside.
  const int want[4] = {(40 + 80 + 120) / 3, (80 + 120 + 160) / 3, (120 + 160) / 3, 160 / 2};
  for (int x = 0; x < 4; ++x) {
    EXPECT_EQ(px(out.get(), x, 0)[0], want[x]) << x;
    EXPECT_EQ(px(out.get(), x, 0)[3], want[x]) << x;
    EXPECT_EQ(px(out.get(), x, 1)[0], 0) << x;
  }
}

// The bytes of a spread on a host of its own, with the Weight curve given;
// the times at which the curve was read go to weightTimes.
std::vector<uint8_t> spreadBytes(const KLPicture* in, double length, double direction, int method,
                                 std::function<double(double)> weight, std::vector<double>* weightTimes = nullptr)
{
  FakeHost h;
  h.floats[kWeight] = std::move(weight);
  Result out = spread(h, in, in->Width, length, direction, method);
  EXPECT_TRUE(out);
  EXPECT_TRUE(h.faults.empty());
  if (weightTimes)
    for (auto [field, time] : h.floatQueries)
      if (field == kWeight) weightTimes->push_back(time);
  return out ? bytes(out.get()) : std::vector<uint8_t>{};
}

const auto kOne = [](double) { return 1.0; };
const auto kZero = [](double) { return 0.0; };

TEST(Spread, MethodsAndWeights)
{
  const Pic in = noise(9, 7, 2);
  const std::vector<uint8_t> linear = spreadBytes(in.get(), 0.6, 0.1, kLinear, kOne);
  const std::vector<uint8_t> additive = spreadBytes(in.get(), 0.6, 0.1, kAdditive, kOne);
  ASSERT_EQ(linear.size(), 9u * 7 * 4);
  ASSERT_EQ(additive.size(), linear.size());
  // The maximum of the copies is never below their mean.
  for (size_t i = 0; i < linear.size(); ++i) EXPECT_GE(additive[i], linear[i]) << i;
  EXPECT_NE(additive, linear);

  // A weight of 0 all along: nothing is added, every pixel transparent black.
  const std::vector<uint8_t> black(9 * 7 * 4, 0);
  EXPECT_EQ(spreadBytes(in.get(), 0.6, 0.1, kManual, kZero), black);

  // A weight of 1 all along is the plain method; the curve is read once per
  // step, from 0 to 1 along the segment.
  std::vector<double> times;
  EXPECT_EQ(spreadBytes(in.get(), 0.6, 0.1, kManual, kOne, &times), linear);
  ASSERT_EQ(times.size(), 6u); // trunc(9 * 0.6) + 1 steps
  EXPECT_EQ(times.front(), 0.0);
  EXPECT_EQ(times.back(), 1.0);
  EXPECT_EQ(spreadBytes(in.get(), 0.6, 0.1, kManualAdditive, kOne), additive);

  // A method no item names adds nothing.
  EXPECT_EQ(spreadBytes(in.get(), 0.6, 0.1, 9, kOne), black);
}

TEST(Spread, OppositeDirectionsGiveTheSameSegment)
{
  const Pic in = noise(8, 6, 3);
  const auto ramp = [](double u) { return u; };
  for (int method : {kLinear, kAdditive, kManual}) {
    SCOPED_TRACE(method);
    const std::vector<uint8_t> d = spreadBytes(in.get(), 0.5, 0.15, method, ramp);
    const std::vector<uint8_t> opposite = spreadBytes(in.get(), 0.5, 0.65, method, ramp);
    // The weight curve runs from the other end, so only the Manual methods
    // see a difference.
    if (method == kManual) EXPECT_NE(d, opposite);
    else EXPECT_EQ(d, opposite);
  }
}

TEST(Spread, LongSmearOfAFlatPictureKeepsItsColour)
{
  // 5001 copies reach the middle pixels: 32-bit sums would wrap.
  Pic in = makePic(5200, 2, {50, 100, 200, 255});
  FakeHost h;
  Result out = spread(h, in.get(), 100, 50.0, 0.25, kLinear);
  ASSERT_TRUE(out);
  for (int x = 2550; x < 2650; ++x) {
    const uint8_t* p = px(out.get(), x, 0);
    ASSERT_EQ(p[0], 50);
    ASSERT_EQ(p[1], 100);
    ASSERT_EQ(p[2], 200);
    ASSERT_EQ(p[3], 255);
  }
}

TEST(Spread, FailuresLeaveNothingBehind)
{
  FakeHost h;
  EXPECT_FALSE(Spread_RenderVideo(&h.inst));
  EXPECT_EQ(h.error, "Input is not assigned");

  const Pic in = noise(6, 5, 4);
  for (int abortAfter : {0, 3, 7}) {
    SCOPED_TRACE(abortAfter);
    FakeHost c;
    c.abortAfter = abortAfter;
    EXPECT_FALSE(spread(c, in.get(), 6, 0.4, 0.2, kLinear));
    EXPECT_TRUE(c.alive.empty());
    EXPECT_TRUE(c.faults.empty());
  }

  FakeHost m;
  m.picNewBudget = 0;
  EXPECT_FALSE(spread(m, in.get(), 6, 0.4, 0.2, kLinear));
  EXPECT_EQ(m.error, "Memory allocation error");
}

TEST(Spread, SmearsFarLongerThanThePictureFinish)
{
  // Length 1e9 of a frame one pixel wide, across: a billion whole-pixel
  // shifts. Row 0 reads row 1; w + 1 shifts touch each pixel, w of them with
  // its colour, so every channel becomes trunc(v * w / (w + 1)).
  {
    Pic in = makePic(4, 2, {50, 100, 200, 255});
    FakeHost h;
    Result out = spread(h, in.get(), 1, 1e9, 0.25, kLinear);
    ASSERT_TRUE(out);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(bgraAt(out.get(), x, 0), (std::array<uint8_t, 4>{40, 80, 160, 204})) << x;
  }
  // A direction a project stored as NaN smears as direction 0.
  const Pic n = noise(6, 5, 9);
  const auto smear = [&n](double direction) {
    FakeHost a;
    Result r = spread(a, n.get(), 6, 0.5, direction, kLinear);
    return r ? bytes(r.get()) : std::vector<uint8_t>();
  };
  const std::vector<uint8_t> zero = smear(0.0);
  ASSERT_FALSE(zero.empty());
  EXPECT_EQ(smear(std::nan("")), zero);
}
