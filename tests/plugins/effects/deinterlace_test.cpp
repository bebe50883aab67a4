// Deinterlace and Deinterlace Basic: the comb measure on pictures worked out
// by hand, the clamped settings, one-row pictures, the field a Basic render
// hands to the host's scaler, and both callbacks giving the same picture.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>

namespace {

void* const kTrack = reinterpret_cast<void*>(0x7AC);
enum { kInput, kThreshold, kEdge, kBlending };
enum { kBasicInput, kMethod };

// A 32-bit picture whose memory row y is grey level(y) with the alpha given.
Pic rows(int w, int h, const std::function<int(int)>& level, int alpha = 200)
{
  Pic p = makePic(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* q = px(p.get(), x, y);
      q[0] = q[1] = q[2] = uint8_t(level(y));
      q[3] = uint8_t(alpha);
    }
  return p;
}

std::vector<uint8_t> bytes(const KLPicture* p)
{
  return {p->Pixels32, p->Pixels32 + size_t(p->Width) * p->Height * 4};
}

std::vector<uint8_t> comb(const KLPicture* in, int threshold, int edge, bool blending)
{
  std::vector<uint8_t> out(size_t(in->Width) * in->Height * 4, 0x5A);
  EXPECT_EQ(CombDeinterlace(out.data(), in->Pixels32, in->Width, in->Height, threshold, edge, blending), 1);
  return out;
}

// Grey and alpha of pixel (x, y) of a byte buffer w wide.
std::pair<int, int> at(const std::vector<uint8_t>& b, int w, int x, int y)
{
  const uint8_t* q = b.data() + (size_t(y) * w + x) * 4;
  EXPECT_TRUE(q[0] == q[1] && q[1] == q[2]);
  return {q[0], q[3]};
}

} // namespace

TEST(Deinterlace, FlatPicturesStayAsTheyAre)
{
  const Pic flat = rows(7, 6, [](int) { return 90; });
  for (int threshold : {0, 10, 100})
    for (int edge : {0, 20, 180, 5000})
      for (bool blending : {false, true}) EXPECT_EQ(comb(flat.get(), threshold, edge, blending), bytes(flat.get()));
}

TEST(Deinterlace, AlternatingRowsAreCombed)
{
  // Rows alternate between 100 and 100 + d: inside the picture every row's
  // measure is 10 d^2 (weights 3 + 6 + 1), smoothed S = 40 d^2. Threshold 10
  // gives T = 400: d = 3 (360) stays, d = 4 (640) is treated. The first and
  // last rows see one neighbour twice: S = 30 d^2.
  const int w = 3, h = 8;
  struct Case {
    int d;
    bool blending;
    int edge;
  };
  for (const Case c : {Case{3, false, 20}, Case{4, false, 20}, Case{4, true, 20}, Case{4, false, 0},
                       Case{4, true, 180}}) {
    SCOPED_TRACE("d " + std::to_string(c.d) + (c.blending ? " blending" : "") + " edge " + std::to_string(c.edge));
    const Pic in = rows(w, h, [&](int y) { return y % 2 ? 100 + c.d : 100; });
    const std::vector<uint8_t> out = comb(in.get(), 10, c.edge, c.blending);
    for (int y = 0; y < h; ++y) {
      const int s = (y == 0 || y == h - 1 ? 30 : 40) * c.d * c.d;
      const int own = y % 2 ? 100 + c.d : 100, other = y % 2 ? 100 : 100 + c.d;
      std::pair<int, int> want{own, 200};
      if (s > 400) {
        if (c.blending) want = {(other + 2 * own + other) >> 2, 0};
        else if (y % 2) want = {other, 0}; // odd rows: the mean of the neighbours
      }
      for (int x = 0; x < w; ++x) EXPECT_EQ(at(out, w, x, y), want) << "row " << y;
    }
  }
}

TEST(Deinterlace, RampsAndEdges)
{
  // A steady ramp: every row between a darker and a brighter neighbour
  // measures negative, and the treatment of the first and last rows (which
  // see one neighbour twice) leaves an even row alone: with an odd height
  // and no blending nothing changes.
  const Pic ramp = rows(4, 9, [](int y) { return 20 + 25 * y; });
  EXPECT_EQ(comb(ramp.get(), 10, 20, false), bytes(ramp.get()));
  const std::vector<uint8_t> blended = comb(ramp.get(), 10, 20, true);
  for (int y = 1; y < 8; ++y) EXPECT_EQ(at(blended, 4, 0, y), std::make_pair(20 + 25 * y, 200)) << y;

  // Even height, no blending: a treated odd last row takes the row below it
  // (its neighbour on both sides); even rows never change.
  const Pic combed = rows(2, 6, [](int y) { return y % 2 ? 180 : 40; });
  const std::vector<uint8_t> out = comb(combed.get(), 0, 20, false);
  EXPECT_EQ(at(out, 2, 1, 5), std::make_pair(40, 0));
  for (int y = 0; y < 6; y += 2) EXPECT_EQ(at(out, 2, 0, y), std::make_pair(40, 200));

  // A bright line between a black and a grey area stands above both of its
  // neighbours, which differ from each other: the edge correction keeps it.
  // Edgedetect above 180 acts as 180; 0 switches the correction off.
  const int line[8] = {0, 0, 0, 255, 100, 100, 100, 100};
  const Pic edge = rows(3, 8, [&](int y) { return line[y]; });
  EXPECT_EQ(comb(edge.get(), 10, 180, true), bytes(edge.get()));
  EXPECT_EQ(at(comb(edge.get(), 10, 0, true), 3, 0, 3), std::make_pair((0 + 2 * 255 + 100) >> 2, 0));
  const std::vector<uint8_t> at180 = comb(edge.get(), 10, 180, true);
  EXPECT_EQ(comb(edge.get(), 10, 1000, true), at180);
  EXPECT_EQ(comb(edge.get(), 10, -5, true), comb(edge.get(), 10, 0, true));
  EXPECT_NE(comb(edge.get(), 10, 0, true), at180);
}

TEST(Deinterlace, PicturesOfOneRowAreKept)
{
  const Pic one = rows(5, 1, [](int) { return 77; }, 33);
  EXPECT_EQ(comb(one.get(), 0, 0, true), bytes(one.get()));
  FakeHost h;
  std::vector<uint32_t> out(5, 0x5A5A5A5A);
  EXPECT_EQ(FieldScale(&h.inst, out.data(), reinterpret_cast<const uint32_t*>(one->Pixels32), 5, 1, 0), 1);
  EXPECT_EQ(std::memcmp(out.data(), one->Pixels32, 20), 0);
  EXPECT_TRUE(h.pixelsScaleCalls.empty());
}

namespace {

// Renders the effect both ways on the same input: the picture-returning
// callback and the real-time one over a buffer of the frame's size.
struct BothWays {
  int rtResult = 0;
  std::vector<uint8_t> picture, realTime;
  std::optional<std::string> error;
};

BothWays renderBoth(KLPicture* (*render)(KLInstance*), int (*renderRT)(KLInstance*), const KLPicture* in,
                    const std::map<int, int32_t>& longs, int inputField)
{
  BothWays r;
  FakeHost h;
  h.longs = longs;
  h.inputs[inputField] = kTrack;
  Pic copy = makePic(in->Width, in->Height);
  std::memcpy(copy->Pixels32, in->Pixels32, bytes(in).size());
  h.scaleBase = reinterpret_cast<const uint32_t*>(copy->Pixels32);
  h.addRender(kTrack, copy.release());
  h.inst.Width = in->Width;
  h.inst.Height = in->Height;
  if (Result out{render(&h.inst)}) r.picture = bytes(out.get());
  std::vector<uint8_t> input = bytes(in);
  r.realTime.assign(input.size(), 0x5A);
  h.scaleBase = reinterpret_cast<const uint32_t*>(input.data());
  h.inst.InputA = input.data();
  h.inst.Output = r.realTime.data();
  r.rtResult = renderRT(&h.inst);
  r.error = h.error;
  EXPECT_TRUE(h.faults.empty());
  return r;
}

} // namespace

TEST(Deinterlace, CallbacksAgreeAndClampTheirSettings)
{
  const Pic in = rows(6, 9, [](int y) { return (y * 37) % 256; });
  const struct {
    std::map<int, int32_t> given, clamped;
  } cases[] = {
    {{{kThreshold, 10}, {kEdge, 20}, {kBlending, 0}}, {{kThreshold, 10}, {kEdge, 20}, {kBlending, 0}}},
    {{{kThreshold, 1000}, {kEdge, 999}, {kBlending, 1}}, {{kThreshold, 100}, {kEdge, 180}, {kBlending, 1}}},
    {{{kThreshold, -4}, {kEdge, -1}, {kBlending, 7}}, {{kThreshold, 0}, {kEdge, 0}, {kBlending, 1}}},
  };
  for (const auto& c : cases) {
    const BothWays got = renderBoth(Deinterlace_RenderVideo, Deinterlace_RenderVideoRT, in.get(), c.given, kInput);
    const std::vector<uint8_t> want =
      comb(in.get(), c.clamped.at(kThreshold), c.clamped.at(kEdge), c.clamped.at(kBlending) != 0);
    EXPECT_EQ(got.rtResult, 1);
    EXPECT_EQ(got.picture, want);
    EXPECT_EQ(got.realTime, want);
  }
}

TEST(Deinterlace, BasicStretchesOneField)
{
  // Every row a grey of its own. Method 0 keeps the odd memory rows, any
  // other method the even ones; with an odd height Method 1 never reads the
  // last row.
  for (int h : {6, 7}) {
    const Pic in = rows(3, h, [](int y) { return 10 + 20 * y; });
    for (int method : {0, 1, 5}) {
      SCOPED_TRACE("height " + std::to_string(h) + " method " + std::to_string(method));
      FakeHost fh;
      fh.longs[kMethod] = method;
      fh.inputs[kBasicInput] = kTrack;
      Pic copy = rows(3, h, [](int y) { return 10 + 20 * y; });
      fh.scaleBase = reinterpret_cast<const uint32_t*>(copy->Pixels32);
      fh.addRender(kTrack, copy.release());
      Result out(DeinterlaceBasic_RenderVideo(&fh.inst));
      ASSERT_TRUE(out);
      const FakeHost::PixelsScaleCall want{method == 0 ? 3 : 0, 6, 3, h / 2, 3, 3, h, 2};
      ASSERT_EQ(fh.pixelsScaleCalls.size(), 1u);
      EXPECT_EQ(fh.pixelsScaleCalls[0], want);
      for (int y = 0; y < h; ++y) {
        const int source = (px(out.get(), 0, y)[0] - 10) / 20;
        EXPECT_EQ(source % 2, method == 0 ? 1 : 0) << y;
        EXPECT_LT(source, method == 0 ? h : 2 * (h / 2) - 1) << y;
      }
    }
  }
  const Pic in = rows(4, 7, [](int y) { return y * 30; });
  for (int method : {0, 1}) {
    const BothWays got = renderBoth(DeinterlaceBasic_RenderVideo, DeinterlaceBasic_RenderVideoRT, in.get(),
                                    {{kMethod, method}}, kBasicInput);
    EXPECT_EQ(got.rtResult, 1);
    EXPECT_EQ(got.picture, got.realTime);
  }
}

TEST(Deinterlace, RefusalsAndFailures)
{
  const Pic in = rows(4, 4, [](int y) { return y * 60; });
  // A 64-bit frame: the real-time callbacks leave the output alone.
  for (auto rt : {Deinterlace_RenderVideoRT, DeinterlaceBasic_RenderVideoRT}) {
    FakeHost h;
    h.inst.Width = 4;
    h.inst.Height = 4;
    h.inst.Depth = 64;
    std::vector<uint8_t> input = bytes(in.get()), output(input.size() * 2, 0x5A);
    h.inst.InputA = input.data();
    h.inst.Output = output.data();
    EXPECT_EQ(rt(&h.inst), 0);
    EXPECT_EQ(h.error, "Unsupported pixel size");
    EXPECT_EQ(output, std::vector<uint8_t>(output.size(), 0x5A));
  }
  for (auto render : {Deinterlace_RenderVideo, DeinterlaceBasic_RenderVideo}) {
    FakeHost none;
    EXPECT_FALSE(render(&none.inst));
    EXPECT_EQ(none.error, "No input");

    FakeHost failed; // the host's text stands
    failed.inputs[0] = kTrack;
    EXPECT_FALSE(render(&failed.inst));
    EXPECT_FALSE(failed.error);

    FakeHost full;
    full.inputs[0] = kTrack;
    full.addRender(kTrack, makePic(4, 4).release());
    full.picNewBudget = 0;
    EXPECT_FALSE(render(&full.inst));
    EXPECT_EQ(full.error, "No memory");

    FakeHost deep;
    deep.inputs[0] = kTrack;
    deep.addRender(kTrack, makePic64(4, 4, {1, 2, 3, 4}).release());
    EXPECT_FALSE(render(&deep.inst));
    EXPECT_EQ(deep.error, "Unsupported pixel depth");
  }
}
