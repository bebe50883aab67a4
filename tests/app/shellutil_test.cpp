// Frame snapping, time texts, modifier keys, bottom-up drawing, pictures from
// XPM texts and images, and the hue ramp.
#include "klshellutil.h"

#include "core/klpicture.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QWindow>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Checks each helper by itself, mostly by running a table of inputs through it and comparing with
// results worked out by hand. The tests pass no state to each other, but some touch state of the
// whole process: the held modifier keys, which are released again, and the count of live pictures,
// which is compared with its value at the start. Pictures made here belong to the test and go back
// through KLPicDestroy. The picture tests read raw bytes, because row order and channel order are
// part of what they check.
struct SnapCase {
  double start, end, fps;
  double wantStart, wantEnd;
};

TEST(SnapSegment, SnapsToWholeFramesWithinTheLongestTimeline)
{
  // The start rounds down to a frame and the end up: 2.5 s at 25 fps is frame 62.5, so the end
  // becomes 63 / 25 = 2.52. A segment wholly past the limit of 356400 s keeps the last frame,
  // which starts 0.04 s earlier.
  const SnapCase cases[] = {
      {2.4, 1.0, 25, 1.0, 2.4},              // ordered
      {1.0, 2.5, 25, 1.0, 2.52},             // end between frames moves up
      {3.0, 3.01, 25, 3.0, 3.04},            // narrower than a frame: one frame
      {1.0, 2.0000002, 25, 1.0, 2.0},        // within 1e-5 frame of a boundary
      {1.03, 1.05, 25, 1.0, 1.08},           // start moves down, end up
      {-5.0, 1.0, 25, 0.0, 1.0},             // nothing before 0
      {10.0, 400000.0, 25, 10.0, 356400.0},  // end beyond the longest timeline
      {356400.0, 356500.0, 25, 356399.96, 356400.0},
      {500000.0, 400000.0, 25, 356399.96, 356400.0},
      {0.5, 0.5, 30, 0.5, 0.5 + 1.0 / 30},
  };
  for (const SnapCase& c : cases) {
    // The call changes its arguments in place, so it works on copies and the messages below can
    // still show the input.
    double s = c.start, e = c.end;
    KLSnapSegment(s, e, c.fps);
    EXPECT_NEAR(s, c.wantStart, 1e-9) << c.start << ".." << c.end;
    EXPECT_NEAR(e, c.wantEnd, 1e-9) << c.start << ".." << c.end;
  }
}

TEST(SnapSegment, RateWithoutFramesLeavesTheSegment)
{
  // NaN is false in every ordered comparison, so a test for fps <= 0 alone would let it through.
  for (double fps : {0.0, -25.0, std::nan("")}) {
    double s = 2.4, e = 1.0;
    KLSnapSegment(s, e, fps);
    // The ends stay exactly as given, even in the wrong order: the swap is skipped too.
    EXPECT_EQ(s, 2.4);
    EXPECT_EQ(e, 1.0);
  }
}

struct TimeCase {
  double t, fps;
  // A plain int, so that the table can also hold 3 and -1, which name no style and must give an
  // empty text.
  int style;
  const char* want;
};

TEST(FormatTime, ThreeStyles)
{
  // Part frames are cut off, not rounded: 75.5 s at 25 fps is 1887.5, so frame 1887. As timecode
  // that is 75 whole seconds and 12 frames, 1:15:12.
  const TimeCase cases[] = {
      {75.5, 25, KLTimeFrames, "1887"},
      {0.12, 25, KLTimeFrames, "3"},
      {10.0, 29.97, KLTimeFrames, "299"},
      {5.0, 25, KLTimeTimecode, "05:00"},
      {0.0, 25, KLTimeTimecode, "00:00"},
      {59.96, 25, KLTimeTimecode, "59:24"},
      {75.5, 25, KLTimeTimecode, "1:15:12"},
      {3725.5, 25, KLTimeTimecode, "1:02:05:12"},
      {90000.0, 25, KLTimeTimecode, "25:00:00:00"}, // hours do not wrap
      {5.0, 25, KLTimeSeconds, "5.00"},
      {75.5, 25, KLTimeSeconds, " 1:15.50"},
      {3725.0, 25, KLTimeSeconds, "01: 2:5.00"},
      {3.0, 25, 3, ""},
      {3.0, 25, -1, ""},
  };
  for (const TimeCase& c : cases) {
    char buffer[KL_TIME_TEXT];
    EXPECT_STREQ(KLFormatTimeAs(buffer, c.t, c.fps, c.style), c.want) << c.t << " style " << c.style;
  }
}

TEST(FormatTime, WithoutTimelineIsTimecodeAt25)
{
  char buffer[KL_TIME_TEXT];
  EXPECT_EQ(KLFormatTime(buffer, 75.5), buffer);
  EXPECT_STREQ(buffer, "1:15:12");
}

TEST(FormatTime, ExtremeTimesStayInTheBuffer)
{
  // A heap buffer of exactly the documented size, so a longer write is caught.
  for (int style : {KLTimeFrames, KLTimeTimecode, KLTimeSeconds})
    for (double t : {-1e300, 1e300, -3e9, std::nan("")}) {
      auto buffer = std::make_unique<char[]>(KL_TIME_TEXT);
      // At this rate even -3e9 s comes to -3e21 frames, more than a 64-bit integer holds, so the
      // frame count is extreme as well as the time.
      KLFormatTimeAs(buffer.get(), t, 1e12, style);
      EXPECT_LT(std::strlen(buffer.get()), size_t(KL_TIME_TEXT));
    }
}

TEST(KeyModifiers, ButtonStateBits)
{
  const struct {
    Qt::KeyboardModifiers mods;
    int bits;
  } cases[] = {
      {Qt::NoModifier, 0},
      {Qt::ShiftModifier, 256},
      {Qt::ControlModifier, 512},
      {Qt::AltModifier, 1024},
      {Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier, 1792},
      {Qt::MetaModifier | Qt::KeypadModifier, 0},
      {Qt::ControlModifier | Qt::MetaModifier, 512},
  };
  // The bits add up, as in 256 + 512 + 1024 = 1792; Meta and the keypad flag contribute nothing.
  for (const auto& c : cases) EXPECT_EQ(KLKeyModifierBits(c.mods), c.bits) << c.mods;
}

TEST(KeyModifiers, ReadsTheKeysHeldNow)
{
  QWindow window;
  window.show();
  // Control is never pressed itself: its bit comes from the modifiers that the Shift event
  // carries.
  QTest::keyPress(&window, Qt::Key_Shift, Qt::ShiftModifier | Qt::ControlModifier);
  EXPECT_EQ(KLKeyModifiers(), 256 | 512);
  // The release without modifiers also resets the state for the tests that follow.
  QTest::keyRelease(&window, Qt::Key_Shift, Qt::NoModifier);
  EXPECT_EQ(KLKeyModifiers(), 0);
}

// A 2 x 2 image whose memory rows are red, green (row 0) and blue, white
// (row 1), all with alpha 0.
QImage bottomUpImage()
{
  // This format stores colour independently of alpha, so red with alpha 0 is still red in memory
  // and shows up if alpha is ignored.
  QImage img(2, 2, QImage::Format_ARGB32);
  img.setPixel(0, 0, qRgba(255, 0, 0, 0));
  img.setPixel(1, 0, qRgba(0, 255, 0, 0));
  img.setPixel(0, 1, qRgba(0, 0, 255, 0));
  img.setPixel(1, 1, qRgba(255, 255, 255, 0));
  return img;
}

TEST(DrawPicture, FirstRowAtTheBottomAlphaIgnored)
{
  const QImage src = bottomUpImage();
  QImage target(6, 6, QImage::Format_RGB32);
  // Black occurs nowhere in the source, so the probes at (0,0) and (5,5) show that nothing is
  // drawn outside the rectangle.
  target.fill(Qt::black);
  {
    // The painter's scope ends before the target's pixels are read.
    QPainter p(&target);
    EXPECT_EQ(KLDrawPicture(&p, 1, 1, 4, 4, &src), 2);
  }
  // Each source pixel becomes a 2 x 2 block; memory row 1 is the top.
  const struct {
    int x, y;
    QRgb want;
  } probes[] = {
      {1, 1, qRgb(0, 0, 255)}, {4, 2, qRgb(255, 255, 255)}, {1, 3, qRgb(255, 0, 0)},
      {4, 4, qRgb(0, 255, 0)}, {0, 0, qRgb(0, 0, 0)},       {5, 5, qRgb(0, 0, 0)},
  };
  for (const auto& pr : probes)
    EXPECT_EQ(target.pixel(pr.x, pr.y), pr.want) << pr.x << "," << pr.y;
}

TEST(DrawPicture, RefusesWhatItCannotDraw)
{
  QImage target(4, 4, QImage::Format_RGB32);
  QPainter p(&target);
  const QImage src = bottomUpImage();
  const QImage gray(2, 2, QImage::Format_Grayscale8);
  // An image object without pixels, a different case from the null pointer above.
  const QImage none;
  EXPECT_EQ(KLDrawPicture(nullptr, 0, 0, 4, 4, &src), 0);
  EXPECT_EQ(KLDrawPicture(&p, 0, 0, 4, 4, nullptr), 0);
  EXPECT_EQ(KLDrawPicture(&p, 0, 0, 4, 4, &gray), 0);
  EXPECT_EQ(KLDrawPicture(&p, 0, 0, 4, 4, &none), 0);
}

// Bytes of pixel (x, row) of a 32-bit picture, row 0 first in memory.
std::string pixelBytes(const KLPicture* pic, int x, int row)
{
  // Rows follow each other without padding, four bytes a pixel. The cast makes the product size_t
  // before it is computed.
  const uint8_t* p = pic->Pixels32 + (size_t(row) * pic->Width + x) * 4;
  char text[32];
  std::snprintf(text, sizeof text, "%d,%d,%d,%d", p[0], p[1], p[2], p[3]);
  return text;
}

TEST(PictureFromXPM, RowsUpsideDownAlphaOpaque)
{
  // The header means 3 wide, 2 high, 4 colours and 2 characters a pixel, so a row has 6
  // characters. #102030 is stored blue first, as 48, 32, 16.
  static const char* const xpm[] = {
      "3 2 4 2",
      "rr c #FF0000",
      "gg c #00ff00",
      "cc c #102030",
      ".. c None",
      "rrgg..",
      "cc..rr",
  };
  // Other pictures may be alive already, so the leak check compares with this count instead of
  // zero.
  const int before = KLPicLiveCount();
  KLPicture* pic = KLPictureFromXPM(xpm);
  ASSERT_NE(pic, nullptr);
  EXPECT_EQ(pic->Width, 3);
  EXPECT_EQ(pic->Height, 2);
  EXPECT_EQ(pic->X, 0);
  EXPECT_EQ(pic->Y, 0);
  ASSERT_NE(pic->Pixels32, nullptr);
  // Memory row 0 is the XPM's last line; bytes blue, green, red, alpha.
  EXPECT_EQ(pixelBytes(pic, 0, 0), "48,32,16,255");
  // The colour None has no transparency left here: it becomes opaque black.
  EXPECT_EQ(pixelBytes(pic, 1, 0), "0,0,0,255");
  EXPECT_EQ(pixelBytes(pic, 2, 0), "0,0,255,255");
  EXPECT_EQ(pixelBytes(pic, 0, 1), "0,0,255,255");
  EXPECT_EQ(pixelBytes(pic, 1, 1), "0,255,0,255");
  EXPECT_EQ(pixelBytes(pic, 2, 1), "0,0,0,255");
  KLPicDestroy(pic);
  EXPECT_EQ(KLPicLiveCount(), before);
}

TEST(PictureFromXPM, UnreadableGivesNull)
{
  static const char* const badHeader[] = {"three by two", "a c #000000", "aaa", "aaa"};
  // The header is well formed but declares no colours, so the pixels cannot be looked up.
  static const char* const noColours[] = {"2 1 0 1", "ab"};
  EXPECT_EQ(KLPictureFromXPM(nullptr), nullptr);
  EXPECT_EQ(KLPictureFromXPM(badHeader), nullptr);
  EXPECT_EQ(KLPictureFromXPM(noColours), nullptr);
}

TEST(PictureFromImage, ValuesWithoutPremultiplyAndOpaque)
{
  QImage img(2, 1, QImage::Format_ARGB32_Premultiplied);
  // Premultiplying stores 100, 50, 25 here. Undoing it gives about 199, 100, 50, hence the
  // tolerance of one below.
  img.setPixel(0, 0, qPremultiply(qRgba(200, 100, 50, 128)));
  img.setPixel(1, 0, qRgba(0, 0, 0, 0));
  KLPicture* pic = KLPictureFromImage(img);
  ASSERT_NE(pic, nullptr);
  const uint8_t* p = pic->Pixels32;
  EXPECT_NEAR(p[0], 50, 1);
  EXPECT_NEAR(p[1], 100, 1);
  EXPECT_NEAR(p[2], 200, 1);
  EXPECT_EQ(p[3], 255);
  EXPECT_EQ(pixelBytes(pic, 1, 0), "0,0,0,255");
  KLPicDestroy(pic);

  EXPECT_EQ(KLPictureFromImage(QImage()), nullptr);
  EXPECT_EQ(KLPictureFromImage(QImage(40000, 1, QImage::Format_RGB32)), nullptr);
}

TEST(HueToRGB, RampBoundaries)
{
  // The ramp has six stretches of 255 steps, 1530 in all, and the rows probe where they meet. At
  // 509, for example, red has fallen for 254 steps and is down to 1.
  const struct {
    int h, r, g, b;
  } cases[] = {
      {0, 255, 0, 0},      {255, 255, 255, 0}, {256, 254, 255, 0},  {509, 1, 255, 0},
      {510, 0, 255, 0},    {764, 0, 255, 254}, {765, 0, 255, 255},  {1019, 0, 1, 255},
      {1020, 0, 0, 255},   {1274, 254, 0, 255}, {1275, 255, 0, 255}, {1529, 255, 0, 1},
  };
  for (const auto& c : cases) {
    // No channel can be -1, so one that the call leaves unwritten fails the comparison.
    int r = -1, g = -1, b = -1;
    KLHueToRGB(c.h, r, g, b);
    EXPECT_EQ(r, c.r) << c.h;
    EXPECT_EQ(g, c.g) << c.h;
    EXPECT_EQ(b, c.b) << c.h;
  }
}

TEST(HueToRGB, FullySaturatedAndContinuous)
{
  // Every step has one channel at 255 and one at 0, stays within 8 bits, and
  // differs from the step before by at most one in each channel (the ramp
  // closes from 1529 back to 0).
  int pr, pg, pb;
  // Starting from the last step makes the first comparison, 1529 against 0, check that the ramp
  // closes.
  KLHueToRGB(1529, pr, pg, pb);
  for (int h = 0; h < 1530; ++h) {
    int r, g, b;
    KLHueToRGB(h, r, g, b);
    ASSERT_TRUE(r >= 0 && r <= 255 && g >= 0 && g <= 255 && b >= 0 && b <= 255) << h;
    EXPECT_EQ(std::max({r, g, b}), 255) << h;
    EXPECT_EQ(std::min({r, g, b}), 0) << h;
    // The differences are summed, so a step may change just one channel, and by no more than one.
    EXPECT_LE(std::abs(r - pr) + std::abs(g - pg) + std::abs(b - pb), 1) << h;
    pr = r, pg = g, pb = b;
  }
}

} // namespace
