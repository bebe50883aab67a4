// Swinging Door, Vertical Swinging Door and Origami Unfold between two clips
// of a timeline, rendered by the engine from the module the loader loaded:
// the door half way worked out by hand, the hinges keeping the outgoing clip,
// wide frames, and a contact sheet of each.
#include "e2efixture.h"

#include <QImage>

#include <cstdlib>

using namespace e2e;

namespace {

const char* const kSwing = "Swinging Door (TR plug-in SDK effect)";
const char* const kVertical = "Vertical Swinging Door (TR plug-in SDK effect)";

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

TEST_F(OrigamiSwingingRender, ContactSheets)
{
  const int w = 160, h = 120;
  const char* keep = std::getenv("TAV_CONTACT_DIR");
  const std::string dir = keep ? keep : tavTestHome();
  const double times[] = {2.0, 2.5, 3.0, 3.5, 4.0 - 2 * KL_TIME_EPS};
  for (const char* sign : {kSwing, kVertical}) {
    SCOPED_TRACE(sign);
    KLClip* c = between(sign);
    ASSERT_TRUE(c);
    setInt(c, "BorderWidth", 3);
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
    const std::string name = sign == kSwing ? "Swinging_Door" : "Vertical_Swinging_Door";
    const QString path = QString::fromStdString(dir + "/sheet_" + name + ".png");
    ASSERT_TRUE(sheet.save(path, "PNG"));
    const QImage read = QImage(path).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(read.size(), sheet.size());
    EXPECT_EQ(uint32_t(read.pixel(0, 0)), frames[0].px(0, h - 1)) << "the start's top left";
    EXPECT_FALSE(frames[2] == frames[0]) << "half way differs from the start";
  }
}

} // namespace
