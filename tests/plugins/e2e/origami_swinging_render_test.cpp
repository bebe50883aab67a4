// Swinging Door, Vertical Swinging Door and Origami Unfold between two clips
// of a timeline, rendered by the engine from the module the loader loaded:
// the door half way worked out by hand, the hinges keeping the outgoing clip,
// the folds opening the incoming clip, wide frames, and a contact sheet of
// each.
#include "e2efixture.h"

#include <QImage>

#include <cstdlib>

using namespace e2e;

namespace {

const char* const kSwing = "Swinging Door (TR plug-in SDK effect)";
const char* const kVertical = "Vertical Swinging Door (TR plug-in SDK effect)";
const char* const kOrigami = "Origami Unfold (TR plug-in SDK effect)";

class OrigamiSwingingRender : public TransitionBetween {
};

// Half way on 720 x 576 (see the module's own tests): the door keeps columns
// 0 .. 359, its free edge cut by 155 rows and showing A's last column, column
// 180 cut by 78 rows and showing A's column 360; the rest is B.
TEST_F(OrigamiSwingingRender, SwingingDoorHalfWay)
{
  const int w = 720, h = 576;
  ASSERT_TRUE(between(kSwing));
  const Frame f = out(3.0, w, h);
  ASSERT_EQ(f.result, 1) << f.error;
  const Frame fa = a(3.0, w, h), fb = b(3.0, w, h);
  EXPECT_EQ(f.px(359, 155), fa.px(719, 0));
  EXPECT_EQ(f.px(359, 420), fa.px(719, 575));
  EXPECT_EQ(f.px(359, 154), fb.px(359, 154));
  EXPECT_EQ(f.px(180, 200), fa.px(360, 167));
  EXPECT_EQ(f.px(180, 77), fb.px(180, 77));
  int wrong = 0;
  for (int y = 0; y < h; ++y) {
    wrong += f.px(0, y) != fa.px(0, y);
    for (int x = 360; x < w; ++x) wrong += f.px(x, y) != fb.px(x, y);
  }
  EXPECT_EQ(wrong, 0);
}

// Through the transition, on a full and a wide frame: the hinge keeps A in
// place, the door's far side opens onto B, and the closing door shows the
// opening one's geometry backwards over the exchanged clips.
TEST_F(OrigamiSwingingRender, DoorsSwingOnFullAndWideFrames)
{
  struct Case {
    const char* sign;
    int w, h;
  };
  const Case cases[] = {{kSwing, 720, 576}, {kSwing, 1920, 480}, {kVertical, 720, 576}, {kVertical, 1920, 480}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sign << " " << c.w << "x" << c.h);
    KLClip* clip = between(c.sign);
    ASSERT_TRUE(clip);
    const bool vertical = c.sign == kVertical;
    for (double t : {2.0, 2.5, 3.0, 3.5, 3.9}) {
      const Frame f = out(t, c.w, c.h);
      ASSERT_EQ(f.result, 1) << f.error;
      const Frame fa = a(t, c.w, c.h), fb = b(t, c.w, c.h);
      // The hinge: the left column, or the top row of the vertical door.
      const int n = vertical ? c.w : c.h;
      for (int k = 0; k < n; ++k) {
        const int x = vertical ? k : 0, y = vertical ? c.h - 1 : k;
        ASSERT_EQ(f.px(x, y), fa.px(x, y)) << t << " " << k;
        // The free side's last column (bottom row) is open from the start.
        const int x2 = vertical ? k : c.w - 1, y2 = vertical ? 0 : k;
        ASSERT_EQ(f.px(x2, y2), fb.px(x2, y2)) << t << " " << k;
      }
    }
    setInt(clip, "IsDoorClosing", 1);
    const Frame closing = out(2.5, c.w, c.h);
    ASSERT_EQ(closing.result, 1);
    setInt(clip, "IsDoorClosing", 0);
    setInt(clip, "TransType", 1);
    // TransType exchanges the clips; closing at 0.25 is opening at 0.75.
    EXPECT_TRUE(closing == out(3.5, c.w, c.h));
  }
}

// Origami Unfold with its defaults opens B out of the middle: the start is A,
// a quarter in B's middle halves stand edge-on over A's quarters, and at the
// end only the first fold's column and wedges of A are left (2220 pixels on
// 720 x 576). Folding runs the other way over the same pictures.
TEST_F(OrigamiSwingingRender, OrigamiUnfoldsTheIncomingClip)
{
  const int w = 720, h = 576;
  KLClip* c = between(kOrigami);
  ASSERT_TRUE(c);
  const double end = 4.0 - 2 * KL_TIME_EPS;
  const Frame start = out(2.0, w, h);
  ASSERT_EQ(start.result, 1) << start.error;
  EXPECT_TRUE(start == a(2.0, w, h));
  const Frame last = out(end, w, h), fa = a(end, w, h), fb = b(end, w, h);
  ASSERT_EQ(last.result, 1) << last.error;
  int fromA = 0, neither = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (last.px(x, y) == fa.px(x, y) && fa.px(x, y) != fb.px(x, y)) ++fromA;
      if (x == 0 || x == w - 1) neither += last.px(x, y) != fa.px(x, y);
    }
  EXPECT_NEAR(fromA, 2220, 40) << "A's gradient may match B's here and there";
  EXPECT_EQ(neither, 0) << "the folded column keeps A";
  // Half way (the third fold of the unfolding) B's middle strip shows around
  // the tile's centre line, A in the side quarters.
  const Frame half = out(3.0, w, h), ha = a(3.0, w, h), hb = b(3.0, w, h);
  EXPECT_EQ(half.px(10, 288), ha.px(10, 288));
  EXPECT_EQ(half.px(360, 288), hb.px(360, 288));

  // Folding, the first step shows those pixels of B over A, and the last
  // leaves only the middle halves standing edge-on over B.
  setInt(c, "IsUnfolding", 0);
  const Frame first = out(2.0, w, h), sa = a(2.0, w, h), sb = b(2.0, w, h);
  int fromB = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) fromB += first.px(x, y) == sb.px(x, y) && sa.px(x, y) != sb.px(x, y);
  EXPECT_NEAR(fromB, 2220, 40);
  const Frame folded = out(end, w, h);
  for (int y = 0; y < h; ++y)
    for (int x : {0, 100, 350, 369, 600}) ASSERT_EQ(folded.px(x, y), fb.px(x, y)) << x << "," << y;
  const Frame wide = out(3.3, 1920, 480);
  EXPECT_EQ(wide.result, 1) << wide.error;
}

TEST_F(OrigamiSwingingRender, ContactSheets)
{
  const int w = 160, h = 120;
  const char* keep = std::getenv("TAV_CONTACT_DIR");
  const std::string dir = keep ? keep : tavTestHome();
  const double times[] = {2.0, 2.5, 3.0, 3.5, 4.0 - 2 * KL_TIME_EPS};
  for (const char* sign : {kSwing, kVertical, kOrigami}) {
    SCOPED_TRACE(sign);
    KLClip* c = between(sign);
    ASSERT_TRUE(c);
    setInt(c, "BorderWidth", sign == kOrigami ? 1 : 3);
    setInt(c, "Divide_X", 2);
    setInt(c, "IsAntiAlias", 1);
    setColor(c, "Color", 255, 255, 255);
    QImage sheet(5 * w + 4 * 4, h, QImage::Format_ARGB32);
    sheet.fill(Qt::black);
    std::vector<Frame> frames;
    for (int i = 0; i < 5; ++i) {
      frames.push_back(out(times[i], w, h));
      ASSERT_EQ(frames.back().result, 1) << frames.back().error;
      const Frame& f = frames.back();
      const QImage image = QImage(f.bytes.data(), w, h, w * 4, QImage::Format_ARGB32).mirrored(false, true);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) sheet.setPixel(i * (w + 4) + x, y, image.pixel(x, y));
    }
    const std::string name = sign == kSwing      ? "Swinging_Door"
                             : sign == kVertical ? "Vertical_Swinging_Door"
                                                 : "Origami_Unfold";
    const QString path = QString::fromStdString(dir + "/sheet_" + name + ".png");
    ASSERT_TRUE(sheet.save(path, "PNG"));
    const QImage read = QImage(path).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(read.size(), sheet.size());
    EXPECT_EQ(uint32_t(read.pixel(0, 0)), frames[0].px(0, h - 1)) << "the start's top left";
    EXPECT_FALSE(frames[2] == frames[0]) << "half way differs from the start";
  }
}

} // namespace
