// Peel, Roll, Sphere and Spin Away between two clips of a timeline, rendered
// by the engine from the module the program's loader has loaded.
#include "renderfixture.h"

#include <QImage>

#include <cstdlib>

using namespace e2e;

namespace {

const char* const kPeel = "Peel (KL plug-in SDK transition)";
const char* const kRoll = "Roll (KL plug-in SDK effect)";
const char* const kSphere = "Sphere (KL plug-in SDK effect)";
const char* const kSpinAway = "Spin Away (TR plug-in SDK effect)";

class ThreeDRender : public TransitionBetween {
};

TEST_F(ThreeDRender, StartShowsTheOutgoingClipAndTransTypeSwapsThem)
{
  const int w = 40, h = 30;
  for (const char* sign : {kPeel, kRoll, kSpinAway}) {
    SCOPED_TRACE(sign);
    KLClip* c = between(sign);
    ASSERT_TRUE(c);
    const Frame first = out(2.0, w, h);
    ASSERT_EQ(first.result, 1) << first.error;
    EXPECT_TRUE(first == a(2.0, w, h));
    setInt(c, "TransType", 1);
    const Frame swapped = out(2.0, w, h);
    ASSERT_EQ(swapped.result, 1) << swapped.error;
    EXPECT_TRUE(swapped == b(2.0, w, h));
  }
}

// At the start Sphere shows A drawn slightly together: the middle pixel stays
// in place, and the white background shows along the borders.
TEST_F(ThreeDRender, SphereStartsWithTheFirstClipDrawnTogether)
{
  const int w = 160, h = 120;
  ASSERT_TRUE(between(kSphere));
  const Frame f = out(2.0, w, h);
  ASSERT_EQ(f.result, 1) << f.error;
  const Frame fa = a(2.0, w, h);
  EXPECT_EQ(f.px(80, 60), fa.px(80, 60));
  int white = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) white += f.px(x, y) == 0xFFFFFFFFu;
  EXPECT_GT(white, 0);
  EXPECT_LT(white, w * h / 4);
}

// One sheet per transition at progress 0, 0.25, 0.5, 0.75 and the end, top row
// on top. TAV_CONTACT_DIR keeps them for a look.
TEST_F(ThreeDRender, ContactSheets)
{
  const int w = 160, h = 120;
  const double times[] = {2.0, 2.5, 3.0, 3.5, 4.0 - 2 * KL_TIME_EPS};
  for (const char* sign : {kPeel, kRoll, kSphere, kSpinAway}) {
    SCOPED_TRACE(sign);
    KLClip* c = between(sign);
    ASSERT_TRUE(c);
    if (sign == kSpinAway) {
      setInt(c, "Divide_X", 3);
      setInt(c, "Divide_Y", 2);
      setInt(c, "IsAntiAlias", 1);
    }
    std::vector<Frame> frames;
    for (double t : times) {
      frames.push_back(out(t, w, h));
      ASSERT_EQ(frames.back().result, 1) << frames.back().error;
    }
    const QImage read = contactSheet(frames, sign, " (");
    EXPECT_EQ(read.size(), QSize(5 * w + 4 * 4, h));
    EXPECT_FALSE(frames[2] == frames[0]) << "half way differs from the start";
  }
}

} // namespace
