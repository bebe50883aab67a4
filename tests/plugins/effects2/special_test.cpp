// Aged Film, Flip, Incognito, Rotate and Rewind. (x, y) is (column, row),
// row 0 the bottom one.
#include "testmodule.h"

#include <thread>

namespace {

const char* const kAged = "Aged Film (KL plug-in SDK effect)";
const char* const kFlip = "Flip (KL plug-in SDK effect)";
const char* const kIncognito = "Incognito (KL plug-in SDK effect)";
const char* const kRotate = "Rotate (KL plug-in SDK effect)";
const char* const kRewind = "Rewind (KL plug-in SDK effect)";

uint32_t At(const std::vector<uint32_t>& v, int w, int x, int y) { return v[size_t(y) * w + x]; }

TEST(AgedFilm, SepiaOfWhiteAndScratchesWithoutDust)
{
  // DustNum 0: no dust, but the three scratches still blend rows 1 .. h - 2
  // of their columns towards near-white; rows 0 and h - 1 are never touched.
  const int w = 16, h = 12;
  const uint32_t sepia = Px(144, 192, 224, 255);
  for (double t : {0.0, 0.5}) {
    SCOPED_TRACE(t);
    TestClip clip(kAged);
    clip.num("DustNum", 0);
    const auto out = clip.out(Uniform(w, h, Px(255, 255, 255, 3)), w, h, t);
    int changedColumns = 0;
    for (int x = 0; x < w; ++x) {
      EXPECT_EQ(At(out, w, x, 0), sepia);
      EXPECT_EQ(At(out, w, x, h - 1), sepia);
      bool changed = false;
      for (int y = 1; y < h - 1; ++y) {
        const uint32_t p = At(out, w, x, y);
        if (p == sepia) continue;
        changed = true;
        // Between the sepia and the scratch colour, channel by channel.
        EXPECT_GE(Ch(p, 0), 144);
        EXPECT_LE(Ch(p, 0), 250);
        EXPECT_EQ(Ch(p, 3), 255);
      }
      changedColumns += changed;
    }
    if (t == 0.0) {
      EXPECT_GE(changedColumns, 1);
    }
    EXPECT_LE(changedColumns, 3);
  }
}

TEST(AgedFilm, RenewedWhileTheTimeIsInTheFirstThousandth)
{
  // At T <= 10 every particle and scratch is drawn afresh, so the picture
  // depends on the generator alone; later the state of the last render
  // carries over.
  const int w = 40, h = 30;
  const auto in = Noise(w, h, 4);
  TestClip clip(kAged);
  kve::Srand(9);
  const auto first = clip.out(in, w, h, 0.005);
  clip.out(in, w, h, 0.7);
  kve::Srand(9);
  EXPECT_EQ(clip.out(in, w, h, 0.01), first);

  kve::Srand(9);
  const auto later = clip.out(in, w, h, 0.5);
  clip.out(in, w, h, 0.003);
  kve::Srand(9);
  EXPECT_NE(clip.out(in, w, h, 0.5), later);
}

TEST(AgedFilm, TinyParticlesAndScratchesWalkingOffTheFrame)
{
  // DustSize 0 takes a step range of 1; a frame one pixel wide sends the
  // scratches off it within a few renders. Neither writes outside the frame
  // (the sanitizers watch) nor leaves anything but the sepia's levels and
  // the strokes' colours.
  for (double size : {0.0, 0.5, 50.0}) {
    SCOPED_TRACE(size);
    TestClip clip(kAged);
    clip.num("DustSize", size).num("DustNum", 20);
    clip.out(Noise(1, 9, 1), 1, 9, 0.0);
    for (int i = 0; i < 200; ++i) {
      const auto out = clip.out(Noise(1, 9, unsigned(i)), 1, 9, 0.5);
      for (uint32_t p : out) ASSERT_EQ(Ch(p, 3), 255);
    }
    clip.out(Noise(50, 3, 2), 50, 3, 0.5);
  }
}

TEST(AgedFilm, RendersAtOnceOnSeveralThreads)
{
  // The shared dust and scratches change under a lock; the thread sanitizer
  // build checks that two renders at once do not race on them.
  const int w = 24, h = 18;
  const auto in = Noise(w, h, 8);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&] {
      TestClip clip(kAged);
      for (int i = 0; i < 20; ++i) EXPECT_EQ(clip.render(in, w, h, i % 2 ? 0.5 : 0.0).result, 1);
    });
  for (std::thread& t : threads) t.join();
}

TEST(Flip, DirectionsAndBothEqualsRotate180)
{
  const int w = 7, h = 5;
  const auto in = Noise(w, h, 3);
  TestClip flip(kFlip);
  const auto horizontal = flip.out(in, w, h);
  const auto vertical = flip.lng("Direction", 1).out(in, w, h);
  const auto both = flip.lng("Direction", 2).out(in, w, h);
  const auto other = flip.lng("Direction", 9).out(in, w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      EXPECT_EQ(At(horizontal, w, x, y), At(in, w, w - 1 - x, y));
      EXPECT_EQ(At(vertical, w, x, y), At(in, w, x, h - 1 - y));
      EXPECT_EQ(At(both, w, x, y), At(in, w, w - 1 - x, h - 1 - y));
    }
  EXPECT_EQ(other, horizontal);
  for (int clockwise : {0, 1}) EXPECT_EQ(TestClip(kRotate).lng("Angle", 2).lng("Clockwise", clockwise).out(in, w, h), both);
  std::vector<uint32_t> frame = in;
  ASSERT_EQ(fake::renderInPlace(Module(), Fx(kFlip), flip.clip, frame, w, h, 0.5), 1);
  EXPECT_EQ(frame, horizontal) << "one buffer for input and output";
}

TEST(Incognito, AreaBlocksAndTheirLimits)
{
  const int w = 10, h = 10;
  std::vector<uint32_t> in;
  for (int i = 0; i < w * h; ++i) in.push_back(Px(i, 2 * i, 100, i + 1));
  // Intensity 100 over the whole frame: one block of the average, the sum
  // divided by the pixel count + 1; alpha untouched.
  int sum[3] = {0, 0, 0};
  for (uint32_t p : in)
    for (int c = 0; c < 3; ++c) sum[c] += Ch(p, c);
  TestClip clip(kIncognito);
  clip.num("Intensity", 100).num("Size X", 100).num("Size Y", 100);
  const auto out = clip.out(in, w, h);
  for (int i = 0; i < w * h; ++i)
    EXPECT_EQ(out[size_t(i)], Px(sum[0] / 101, sum[1] / 101, sum[2] / 101, i + 1)) << i;

  // Oval: only pixels within the ellipse of half axes 5 around (5, 5).
  const auto oval = TestClip(kIncognito).num("Intensity", 100).num("Size X", 100).num("Size Y", 100).lng("Oval", 1).out(in, w, h);
  EXPECT_EQ(At(oval, w, 0, 0), At(in, w, 0, 0));
  EXPECT_EQ(At(oval, w, 9, 9), At(in, w, 9, 9));
  EXPECT_EQ(At(oval, w, 5, 5), At(out, w, 5, 5));
  EXPECT_EQ(At(oval, w, 1, 5), At(out, w, 1, 5));
  EXPECT_EQ(At(oval, w, 0, 5), At(in, w, 0, 5)) << "on the ellipse itself";

  // An empty area or one right of the frame changes nothing.
  EXPECT_EQ(TestClip(kIncognito).num("Size X", 0).out(in, w, h), in);
  EXPECT_EQ(TestClip(kIncognito).num("Size Y", 0).num("Noise", 100).out(in, w, h), in);
  EXPECT_EQ(TestClip(kIncognito).num("Focus X", 100).num("Size X", 80).out(in, w, h), in);
}

TEST(Incognito, BlocksAtTheDefaults)
{
  // Intensity 95 gives 128 - 121 = 7 blocks a side over the middle 80 %: on a
  // 70 x 70 frame 56 pixels in blocks of 8, from column and row 7.
  const int w = 70, h = 70;
  const auto in = Noise(w, h, 12);
  const auto out = TestClip(kIncognito).out(in, w, h);
  EXPECT_EQ(At(out, w, 6, 30), At(in, w, 6, 30));
  EXPECT_EQ(At(out, w, 63, 30), At(in, w, 63, 30));
  for (int x = 7; x < 15; ++x)
    for (int y = 7; y < 15; ++y) {
      EXPECT_EQ(At(out, w, x, y) & 0xFFFFFF, At(out, w, 7, 7) & 0xFFFFFF) << x << "," << y;
      EXPECT_EQ(At(out, w, x, y) >> 24, At(in, w, x, y) >> 24);
    }
  EXPECT_NE(At(out, w, 15, 7) & 0xFFFFFF, At(out, w, 7, 7) & 0xFFFFFF);
}

TEST(Rotate, QuarterTurnsOnAFrameThatIsNotSquare)
{
  const int w = 720, h = 576, n = 576;
  const auto in = Noise(w, h, 6);
  struct Case {
    int angle, clockwise;
    int x0; // first column written
  };
  for (Case c : {Case{1, 1, w - n}, Case{1, 0, 0}, Case{3, 1, 0}, Case{3, 0, w - n}}) {
    SCOPED_TRACE(::testing::Message() << c.angle << " " << c.clockwise);
    const auto out = TestClip(kRotate).lng("Angle", c.angle).lng("Clockwise", c.clockwise).out(in, w, h);
    for (int y = 0; y < h; y += 5)
      for (int x = 0; x < w; ++x) {
        if (x < c.x0 || x >= c.x0 + n) {
          ASSERT_EQ(At(out, w, x, y), 0u) << x << "," << y;
        }
      }
    // Where a few input pixels land.
    for (auto [x, y] : {std::pair{0, 0}, {10, 3}, {575, 575}, {200, 0}}) {
      int ox, oy, ix = x;
      if (c.angle == 1 && c.clockwise) ox = w - n + y, oy = h - 1 - x;
      else if (c.angle == 1) ix = w - n + x, ox = n - 1 - y, oy = h - w + ix;
      else if (c.clockwise) ox = n - 1 - y, oy = x;
      else ix = w - n + x, ox = w - n + y, oy = w - 1 - ix;
      EXPECT_EQ(At(out, w, ox, oy), At(in, w, ix, y)) << x << "," << y;
    }
  }
  // "90" clockwise turns (x, y) to the bottom-right: the bottom-left corner
  // goes to the top-left of the square, seen with row 0 at the bottom.
  const auto cw = TestClip(kRotate).out(in, w, h);
  EXPECT_EQ(At(cw, w, w - n, h - 1), At(in, w, 0, 0));
}

TEST(Rotate, QuarterTurnsUndoEachOtherOnASquare)
{
  const int s = 9;
  const auto in = Noise(s, s, 13);
  const auto turned = TestClip(kRotate).out(in, s, s);
  EXPECT_EQ(TestClip(kRotate).lng("Clockwise", 0).out(turned, s, s), in);
  EXPECT_EQ(TestClip(kRotate).lng("Angle", 3).out(turned, s, s), in);
  for (int angle : {0, 4, -1}) EXPECT_EQ(TestClip(kRotate).lng("Angle", angle).out(in, s, s), in);
}

// --- Rewind through fake picture services ----------------------------------

struct PicHost : fake::HeapPictures {
  static inline bool failRender = false;
  static inline void* input = nullptr;
  static inline double pulledAt = -1;
  static inline KLPicture* source = nullptr;

  static void* GetInput(KLInstance*, int, int) { return input; }
  static KLPicture* Render(KLInstance*, void* track, double time)
  {
    EXPECT_EQ(track, input);
    pulledAt = time;
    return failRender ? nullptr : source;
  }
};

struct RewindCall {
  KLHostServices services = Module().services;
  KLInstance inst;
  std::vector<uint32_t> frame;
  KLPicture src{};
  int input = 0;

  RewindCall(int w, int h, double start, double end, double now, int depth = 32)
  {
    services.KLPicNew = PicHost::New;
    services.KLPicFree = PicHost::Free;
    services.KLParamGetInput = PicHost::GetInput;
    services.KLRenderPic = PicHost::Render;
    PicHost::made = PicHost::freed = 0;
    PicHost::failNew = PicHost::failRender = false;
    PicHost::input = &input;
    PicHost::pulledAt = -1;
    frame = Noise(w, h, 21);
    src.Width = int16_t(w);
    src.Height = int16_t(h);
    src.Pixels32 = reinterpret_cast<uint8_t*>(frame.data());
    PicHost::source = &src;
    fake::prepare(inst, &services, KL_CALL_VIDEO_RENDER);
    inst.Width = w;
    inst.Height = h;
    inst.Depth = depth;
    inst.ClipStart = start;
    inst.ClipEnd = end;
    inst.Time = now;
  }
  ~RewindCall() { fake::release(inst); }
  KLPicture* run() { return Fx(kRewind).renderPicture(&inst); }
  std::string error() const { return inst.CallContext.ErrorText ? inst.CallContext.ErrorText : ""; }
};

TEST(Rewind, PullsTheMirroredTimeAndCopiesTheFrame)
{
  struct Case {
    double now, pulled;
  };
  for (Case c : {Case{2.0, 4.9999}, Case{5.0, 1.9999}, Case{3.0, 3.9999}}) {
    SCOPED_TRACE(c.now);
    RewindCall call(6, 4, 2.0, 5.0, c.now);
    KLPicture* pic = call.run();
    ASSERT_NE(pic, nullptr) << call.error();
    EXPECT_NEAR(PicHost::pulledAt, c.pulled, 1e-12);
    EXPECT_EQ(pic->Width, 6);
    EXPECT_EQ(pic->Height, 4);
    EXPECT_EQ(std::memcmp(pic->Pixels32, call.frame.data(), call.frame.size() * 4), 0);
    PicHost::Free(pic);
    EXPECT_EQ(PicHost::made, 1);
  }
}

TEST(Rewind, FailuresLeaveNoPicture)
{
  {
    RewindCall call(6, 4, 0, 1, 0.5);
    PicHost::failNew = true;
    EXPECT_EQ(call.run(), nullptr);
    EXPECT_EQ(call.error(), "Memory allocation error");
  }
  {
    RewindCall call(6, 4, 0, 1, 0.5);
    PicHost::input = nullptr;
    EXPECT_EQ(call.run(), nullptr);
    EXPECT_EQ(call.error(), "Input A is not assigned");
    EXPECT_EQ(PicHost::freed, PicHost::made);
  }
  {
    RewindCall call(6, 4, 0, 1, 0.5);
    PicHost::failRender = true;
    EXPECT_EQ(call.run(), nullptr);
    EXPECT_EQ(call.error(), "") << "the host's own text stands";
    EXPECT_EQ(PicHost::made, 1);
    EXPECT_EQ(PicHost::freed, 1);
  }
  {
    RewindCall call(6, 4, 0, 1, 0.5, 64);
    EXPECT_EQ(call.run(), nullptr);
    EXPECT_EQ(call.error(), "Unsupported pixel depth");
    EXPECT_EQ(PicHost::made, PicHost::freed);
  }
  {
    // A pulled frame smaller than the picture: what it has, the rest black.
    RewindCall call(6, 4, 0, 1, 0.5);
    call.src.Width = 3;
    KLPicture* pic = call.run();
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(std::memcmp(pic->Pixels32 + 6 * 4, call.frame.data() + 3, 3 * 4), 0);
    EXPECT_EQ(reinterpret_cast<uint32_t*>(pic->Pixels32)[6 + 4], 0u);
    PicHost::Free(pic);
  }
}

} // namespace
