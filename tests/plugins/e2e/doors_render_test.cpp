// Doors, Vertical Doors and Venetian Blinds between two clips of a timeline,
// rendered by the engine from the module the loader loaded: the hinges keep
// the outgoing clip, the opened middle shows the incoming one, the blinds
// open half way, also on a frame four times wider than high, and a contact
// sheet of each.
#include "e2efixture.h"

#include <QImage>

#include <cstdlib>

using namespace e2e;

namespace {

const char* const kDoors = "Doors (TR plug-in SDK effect)";
const char* const kVertical = "Vertical Doors (TR plug-in SDK effect)";
const char* const kBlinds = "Venetian Blinds (TR plug-in SDK effect)";

class DoorsRender : public TransitionBetween {
protected:
  Frame render3(int k, double t, int w, int h) { return render(track(p, k), t, w, h); }
};

TEST_F(DoorsRender, HingesKeepAAndTheOpenedMiddleShowsB)
{
  struct Case {
    const char* sign;
    int w, h;
  };
  const Case cases[] = {{kDoors, 720, 576}, {kDoors, 1920, 480}, {kVertical, 720, 576}, {kVertical, 1920, 480}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sign << " " << c.w << "x" << c.h);
    ASSERT_TRUE(between(c.sign));
    for (double t : {2.0, 2.5, 3.0, 3.5, 3.9}) {
      const Frame f = render3(2, t, c.w, c.h);
      ASSERT_EQ(f.result, 1) << f.error;
      const Frame fa = render3(0, t, c.w, c.h), fb = render3(1, t, c.w, c.h);
      ASSERT_FALSE(fa == fb);
      const bool vertical = c.sign == kVertical;
      // The hinge rows or columns show A in place.
      const int hinges = vertical ? c.w : c.h;
      for (int k = 0; k < hinges; ++k) {
        const int x = vertical ? k : 0, y = vertical ? 0 : k;
        const int x2 = vertical ? k : c.w - 1, y2 = vertical ? c.h - 1 : k;
        ASSERT_EQ(f.px(x, y), fa.px(x, y)) << t << " " << k;
        ASSERT_EQ(f.px(x2, y2), fa.px(x2, y2)) << t << " " << k;
      }
      // Past half way the middle has opened onto B.
      if (t >= 3.0) {
        const int x = c.w / 2, y = c.h / 2;
        EXPECT_EQ(f.px(x, y), fb.px(x, y)) << t;
      }
    }
  }
}

// Half way through 8 blinds of 72 rows: A in the lower 36 rows of each, B's
// blind squeezed into the upper 36 from one row above its bottom.
TEST_F(DoorsRender, VenetianBlindsHalfWay)
{
  ASSERT_TRUE(between(kBlinds));
  const int w = 720, h = 576;
  const Frame f = render3(2, 3.0, w, h);
  ASSERT_EQ(f.result, 1) << f.error;
  const Frame fa = render3(0, 3.0, w, h), fb = render3(1, 3.0, w, h);
  int wrong = 0;
  for (int y = 0; y < h; ++y) {
    const int g = y / 72 * 72, i = y - g - 36;
    for (int x = 0; x < w; ++x) {
      const uint32_t want = i < 0 ? fa.px(x, y) : fb.px(x, g + 2 * i + 1);
      if (f.px(x, y) != want && ++wrong < 5) ADD_FAILURE() << "pixel " << x << "," << y;
    }
  }
  EXPECT_EQ(wrong, 0);
  // A wide frame with a pen and the widest box renders too.
  KLClip* c = between(kBlinds);
  ASSERT_TRUE(c);
  setInt(c, "BorderWidth", 4);
  setInt(c, "SmoothingFactor", 3);
  for (double t : {2.0, 2.7, 3.9}) {
    const Frame wide = render3(2, t, 1920, 480);
    EXPECT_EQ(wide.result, 1) << wide.error;
  }
}

TEST_F(DoorsRender, ContactSheets)
{
  const int w = 160, h = 120;
  const char* keep = std::getenv("TAV_CONTACT_DIR");
  const std::string dir = keep ? keep : tavTestHome();
  const double times[] = {2.0, 2.5, 3.0, 3.5, 4.0 - 2 * KL_TIME_EPS};
  for (const char* sign : {kDoors, kVertical, kBlinds}) {
    SCOPED_TRACE(sign);
    KLClip* c = between(sign);
    ASSERT_TRUE(c);
    setInt(c, "BorderWidth", 3);
    if (sign != kBlinds) setInt(c, "Divide_X", 2);
    setColor(c, "Color", 255, 255, 255);
    QImage sheet(5 * w + 4 * 4, h, QImage::Format_ARGB32);
    sheet.fill(Qt::black);
    std::vector<Frame> frames;
    for (int i = 0; i < 5; ++i) {
      frames.push_back(render3(2, times[i], w, h));
      ASSERT_EQ(frames.back().result, 1) << frames.back().error;
      const Frame& f = frames.back();
      const QImage image = QImage(f.bytes.data(), w, h, w * 4, QImage::Format_ARGB32).mirrored(false, true);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) sheet.setPixel(i * (w + 4) + x, y, image.pixel(x, y));
    }
    const std::string name = sign == kDoors ? "Doors" : sign == kBlinds ? "Venetian_Blinds" : "Vertical_Doors";
    const QString path = QString::fromStdString(dir + "/sheet_" + name + ".png");
    ASSERT_TRUE(sheet.save(path, "PNG"));
    const QImage read = QImage(path).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(read.size(), sheet.size());
    EXPECT_EQ(uint32_t(read.pixel(0, 0)), frames[0].px(0, h - 1)) << "the start's top left";
    EXPECT_FALSE(frames[2] == frames[0]) << "half way differs from the start";
  }
}

} // namespace
