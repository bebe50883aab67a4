// The dissolves, Flash Over, Shredder and Smouldering Paper between two clips
// of a timeline, rendered by the engine, and the two transitions that keep
// data per clip freeing it when the clip goes.
#include "renderfixture.h"

#include <QImage>

#include <cstdlib>

#if __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#endif

using namespace e2e;

namespace {

const char* const kPlasma = "Brightness Plasma (TR plug-in SDK effect)";
const char* const kChaos = "Chaotic Dissolve (TR plug-in SDK effect)";
const char* const kDither = "Dither Dissolve (TR plug-in SDK effect)";
const char* const kFade = "Traditional Fade (TR plug-in SDK effect)";
const char* const kFlash = "Flash Over (TR plug-in SDK effect)";
const char* const kFractal = "Fractal (KL plug-in SDK effect)";
const char* const kHilbert = "Hilbert Mosaic (TR plug-in SDK effect)";
const char* const kMosaic = "Mosaic (TR plug-in SDK effect)";
const char* const kRandom = "Random Dissolve (TR plug-in SDK effect)";
const char* const kShredder = "Shredder (TR plug-in SDK effect)";
const char* const kPaper = "It looks like smouldering paper";

const char* const kAll[] = {kPlasma, kChaos, kDither, kFade,    kFlash, kFractal,
                            kHilbert, kMosaic, kRandom, kShredder, kPaper};

class DissolvesRender : public TransitionBetween {
};

const double kLast = 4.0 - 2 * KL_TIME_EPS;

// The ends of each transition on a frame that neither 4 nor 9 divides: A at
// the start for those that start on A, B at the last instant for those that
// end on it (Fractal on B's colours, opaque, which the clips are), deep frames
// refused.
TEST_F(DissolvesRender, EndsAndDepth)
{
  const int w = 45, h = 31;
  for (const char* sign : kAll) {
    SCOPED_TRACE(sign);
    KLClip* c = between(sign);
    ASSERT_TRUE(c);
    const Frame first = out(2.0, w, h), last = out(kLast, w, h);
    ASSERT_EQ(first.result, 1) << first.error;
    ASSERT_EQ(last.result, 1) << last.error;
    const bool startsOnA = sign != kDither && sign != kMosaic && sign != kPaper;
    if (startsOnA) {
      EXPECT_TRUE(first == a(2.0, w, h));
    }
    EXPECT_FALSE(first == b(2.0, w, h));
    // The others are a hair short of their end at the last instant: the
    // blends, the last Hilbert cell, a cell per block, the torn front.
    const bool endsOnB = sign == kDither || sign == kMosaic || sign == kFlash || sign == kFractal;
    if (endsOnB) {
      EXPECT_TRUE(last == b(kLast, w, h));
    }

    const Frame deep = out(3.0, 8, 6, 64);
    EXPECT_EQ(deep.result, 0);
    EXPECT_EQ(deep.error, "Unsupported pixel size");
  }
}

TEST_F(DissolvesRender, HalfwayFrames)
{
  const int w = 720, h = 576;
  // Traditional Fade: the truncated mean of every byte.
  {
    ASSERT_TRUE(between(kFade));
    const Frame f = out(3.0, w, h), fa = a(3.0, w, h), fb = b(3.0, w, h);
    ASSERT_EQ(f.result, 1) << f.error;
    int wrong = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 4; ++c)
          if (f.at(x, y, c) != (fa.at(x, y, c) + fb.at(x, y, c)) / 2 && ++wrong < 5)
            ADD_FAILURE() << x << "," << y << " byte " << c;
  }
  // Hilbert Mosaic: the bottom half is B, the top half A.
  {
    ASSERT_TRUE(between(kHilbert));
    const Frame f = out(3.0, w, h), fa = a(3.0, w, h), fb = b(3.0, w, h);
    ASSERT_EQ(f.result, 1) << f.error;
    for (auto [x, y] : {std::pair{0, 0}, {719, 287}, {360, 100}, {0, 288}, {719, 575}, {400, 500}})
      EXPECT_EQ(f.px(x, y), (y < 288 ? fb : fa).px(x, y)) << x << "," << y;
  }
  // Flash Over, Variation 4: a flash of B over t = 2000 .. 2300, A after it.
  {
    ASSERT_TRUE(between(kFlash));
    EXPECT_TRUE(out(2.0 + 2 * 0.2005, w, h) == b(2.0 + 2 * 0.2005, w, h));
    EXPECT_TRUE(out(2.0 + 2 * 0.2305, w, h) == a(2.0 + 2 * 0.2305, w, h));
  }
}

// One sheet per transition: progress 0, 0.25, 0.5, 0.75 and the last instant
// side by side, top row on top. TAV_CONTACT_DIR keeps them for a look.
TEST_F(DissolvesRender, ContactSheets)
{
  const int w = 160, h = 120;
  const double times[] = {2.0, 2.5, 3.0, 3.5, kLast};
  for (const char* sign : kAll) {
    SCOPED_TRACE(sign);
    ASSERT_TRUE(between(sign));
    std::vector<Frame> frames;
    for (double t : times) {
      frames.push_back(out(t, w, h));
      ASSERT_EQ(frames.back().result, 1) << frames.back().error;
    }
    const QImage read = contactSheet(frames, sign, " (");
    ASSERT_EQ(read.size(), QSize(5 * w + 4 * 4, h));
    EXPECT_EQ(uint32_t(read.pixel(4 * (w + 4), h - 1)), frames[4].px(0, 0)) << "the end's bottom left";
    EXPECT_FALSE(frames[2] == frames[0]) << "half way differs from the start";
  }
}

// Fractal's grid (made by Init) and Smouldering Paper's plasma grid (made by
// the first render) go with their clips: deleting the clips leaves nothing
// for the leak checker. (The host keeps no user value for a clip whose Init
// runs before it is on its track: Fractal's grid is then freed at once.)
TEST_F(DissolvesRender, DeletedClipsFreeTheirData)
{
  for (const char* sign : {kFractal, kPaper}) {
    SCOPED_TRACE(sign);
    KLClip* c = between(sign);
    ASSERT_TRUE(c);
    const Frame f = out(3.0, 64, 48);
    ASSERT_EQ(f.result, 1) << f.error;
    {
      KLLocker lock;
      if (sign == kPaper) {
        EXPECT_NE(c->userData, nullptr);
      }
      KLClipFree(c);
    }
  }
#if __has_include(<sanitizer/lsan_interface.h>) && defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

} // namespace
