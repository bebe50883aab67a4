// Mix and MixPictures rendered through the fake host.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace {

void* const kA = reinterpret_cast<void*>(0xA0);
void* const kB = reinterpret_cast<void*>(0xB0);
enum { kInputA, kInputB, kTransition };

void mixHost(FakeHost& h, double transition)
{
  h.inst.Time = 4.0;
  h.inst.ClipTime = 0.5;
  h.inputs[kInputA] = kA;
  h.inputs[kInputB] = kB;
  h.setFloat(kTransition, transition);
}

std::vector<int> row(const KLPicture* p, int r, int c)
{
  std::vector<int> out;
  for (int x = 0; x < p->Width; ++x) out.push_back(px(p, x, r)[c]);
  return out;
}

} // namespace

TEST(Mix, EndsAreCopiesOfOneInput)
{
  const struct {
    double transition;
    bool a; // the copy is of A
  } cases[] = {{0.0, true}, {-0.5, true}, {1.0, false}, {1.5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transition);
    FakeHost h;
    mixHost(h, c.transition);
    if (c.a) h.addRender(kA, makePic(2, 2, {1, 2, 3, 4}, 1, 1).release());
    else h.inputs.erase(kInputA); // B's end needs no A at all
    h.addRender(kB, makePic(3, 1, {9, 8, 7, 6}).release());
    Result out(Mix_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Width, c.a ? 2 : 3);
    EXPECT_EQ(out->X, c.a ? 1 : 0);
    EXPECT_EQ(px(out.get(), 0, 0)[0], c.a ? 1 : 9);
    EXPECT_EQ(h.renderCalls[kA], c.a ? 1 : 0);
    EXPECT_EQ(h.renderCalls[kB], c.a ? 0 : 1);
    EXPECT_TRUE(h.faults.empty());
  }
}

TEST(Mix, HalfWayCarriesTheRemainder)
{
  // Channel 0 against 255 at 0.5: 522240 >> 12 = 127 leaves 2048, which the
  // next pixel adds: 524288 >> 12 = 128 exactly.
  FakeHost h;
  mixHost(h, 0.5);
  h.addRender(kA, makePic(6, 2, {0, 0, 0, 0}).release());
  h.addRender(kB, makePic(6, 2, {255, 255, 255, 255}).release());
  Result out(Mix_RenderVideo(&h.inst));
  ASSERT_TRUE(out);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(row(out.get(), r, c), (std::vector<int>{127, 128, 127, 128, 127, 128}));
  EXPECT_EQ(h.renderTimes, (std::vector<double>{4.0, 4.0}));
  EXPECT_EQ(h.floatQueries, (std::vector<std::pair<int, double>>{{kTransition, 0.5}}));
}

TEST(Mix, EqualPicturesStayEqual)
{
  Pic p = makePic(7, 3);
  for (int i = 0; i < 7 * 3 * 4; ++i) p->Pixels32[i] = uint8_t(i * 53 + 11);
  for (float w : {0.1f, 0.37f, 0.5f, 0.9f, 0.999f}) {
    FakeHost h;
    Result out(MixPictures(p.get(), p.get(), w, &h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(std::memcmp(out->Pixels32, p->Pixels32, 7 * 3 * 4), 0) << w;
  }
}

TEST(Mix, WeightsOutsideTheShareAreHeldToIt)
{
  Pic a = makePic(2, 1, {10, 20, 30, 40});
  Pic b = makePic(2, 1, {50, 60, 70, 80});
  const struct {
    float weight;
    const KLPicture* equals;
  } cases[] = {{-3, a.get()}, {0, a.get()}, {1, b.get()}, {7, b.get()}, {1e30f, b.get()},
               {std::numeric_limits<float>::quiet_NaN(), a.get()}};
  for (const auto& c : cases) {
    FakeHost h;
    Result out(MixPictures(a.get(), b.get(), c.weight, &h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(std::memcmp(out->Pixels32, c.equals->Pixels32, 8), 0) << c.weight;
  }
}

TEST(Mix, UnionOfTwoPlaces)
{
  // A: 2 x 1 at (-1, 0), value 200; B: 1 x 2 at (1, 1), value 100; weight
  // 0.3 gives m = 1228. The union is 3 x 3 at (-1, 0); A alone fades towards
  // transparent black (200 * 2868 = 140 and 160 over), B alone fades in
  // (100 * 1228 = 29 and 4016 over), the carry runs on along each row.
  FakeHost h;
  Pic a = makePic(2, 1, {200, 200, 200, 200}, -1, 0);
  Pic b = makePic(1, 2, {100, 100, 100, 100}, 1, 1);
  Result out(MixPictures(a.get(), b.get(), 0.3f, &h.inst));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->X, -1);
  EXPECT_EQ(out->Y, 0);
  ASSERT_EQ(out->Width, 3);
  ASSERT_EQ(out->Height, 3);
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(row(out.get(), 0, c), (std::vector<int>{140, 140, 0}));
    EXPECT_EQ(row(out.get(), 1, c), (std::vector<int>{0, 0, 29}));
    EXPECT_EQ(row(out.get(), 2, c), (std::vector<int>{0, 0, 29}));
  }
  // The inputs are only read.
  EXPECT_EQ(px(a.get(), 0, 0)[0], 200);
  EXPECT_EQ(px(b.get(), 0, 1)[0], 100);
}

TEST(Mix, Failures)
{
  {
    FakeHost h; // an input missing in the middle: null, no text of its own
    mixHost(h, 0.5);
    h.addRender(kB, makePic(2, 2).release());
    EXPECT_EQ(Mix_RenderVideo(&h.inst), nullptr);
    EXPECT_FALSE(h.error.has_value());
  }
  {
    FakeHost h; // cancelled after the first row: nothing left behind
    mixHost(h, 0.5);
    h.addRender(kA, makePic(2, 2).release());
    h.addRender(kB, makePic(2, 2).release());
    h.abortAfter = 0;
    EXPECT_EQ(Mix_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.abortCalls, 1);
    EXPECT_TRUE(h.alive.empty());
    EXPECT_TRUE(h.faults.empty());
  }
  {
    FakeHost h;
    mixHost(h, 0.5);
    h.addRender(kA, makePic(2, 2).release());
    h.addRender(kB, makePic(2, 2).release());
    h.picNewBudget = 0;
    EXPECT_EQ(Mix_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, "Memory allocation error");
  }
  {
    FakeHost h; // 64-bit inputs are mixed only at the ends
    mixHost(h, 0.5);
    h.addRender(kA, makePic64(2, 2, {1, 1, 1, 1}).release());
    h.addRender(kB, makePic64(2, 2, {2, 2, 2, 2}).release());
    EXPECT_EQ(Mix_RenderVideo(&h.inst), nullptr);
    EXPECT_EQ(h.error, "Unsupported pixel depth");
    h.setFloat(kTransition, 1);
    Result out(Mix_RenderVideo(&h.inst));
    ASSERT_TRUE(out);
    EXPECT_EQ(px64(out.get(), 1, 1)[3], 2);
  }
}
