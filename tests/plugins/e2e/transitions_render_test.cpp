// The transitions module's transitions between two clips of a timeline,
// rendered by the engine: clip A on the bottom track, clip B on the track
// above starting while A still runs, and the transition over the overlap on
// the top track with its inputs on those two tracks.
#include "renderfixture.h"

#include <QImage>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <tuple>

using namespace e2e;

namespace {

const char* const kSigns[] = {
    "Band Push (TR plug-in SDK effect)",   "Band Slide (TR plug-in SDK effect)",
    "Band Wipe (TR plug-in SDK effect)",   "Builder (TR plug-in SDK effect)",
    "Center Zoom (TR plug-in SDK effect)", "Chess Wipe (TR plug-in SDK effect)",
    "Corner Zoom(TR plug-in SDK effect)",  "Flying Carpet (TR plug-in SDK effect)",
    "Push (TR plug-in SDK effect)",        "Rotation (TR plug-in SDK effect)",
    "Slide (TR plug-in SDK effect)",       "Sliding Boxes (TR plug-in SDK effect)",
    "Sliding Doors (TR plug-in SDK effect)", "Sliding Quarters (TR plug-in SDK effect)",
    "Swap (TR plug-in SDK effect)",        "Wipe (TR plug-in SDK effect)",
    "Zoom Out (TR plug-in SDK effect)",    "Clock (TR plug-in SDK effect)",
    "Pin Wheel (TR plug-in SDK effect)",   "Spiral (TR plug-in SDK effect)",
    "Windscreen Wiper (TR plug-in SDK effect)", "Cross Split (TR plug-in SDK effect)",
    "Cross Stretch (TR plug-in SDK effect)",    "Cube Stretch (TR plug-in SDK effect)",
    "Inset (TR plug-in SDK effect)",            "Iris Cross (TR plug-in SDK effect)",
    "Iris Diamond (TR plug-in SDK effect)",     "Iris Round (TR plug-in SDK effect)",
    "Iris Squared (TR plug-in SDK effect)",     "Iris Star (TR plug-in SDK effect)",
};

class TransitionsRender : public TransitionBetween {
};

TEST_F(TransitionsRender, StartShowsTheOutgoingClipAndTransTypeSwapsThem)
{
  const int w = 40, h = 30;
  for (const char* sign : kSigns) {
    SCOPED_TRACE(sign);
    KLClip* c = between(sign);
    ASSERT_TRUE(c);
    const Frame first = out(2.0, w, h);
    ASSERT_EQ(first.result, 1) << first.error;
    EXPECT_TRUE(first == a(2.0, w, h));
    EXPECT_FALSE(first == b(2.0, w, h)) << "the two clips differ";

    setInt(c, "TransType", 1);
    const Frame swapped = out(2.0, w, h);
    ASSERT_EQ(swapped.result, 1) << swapped.error;
    EXPECT_TRUE(swapped == b(2.0, w, h));
  }
}

TEST_F(TransitionsRender, DeepFramesAreRefused)
{
  for (const char* sign : kSigns) {
    SCOPED_TRACE(sign);
    ASSERT_TRUE(between(sign));
    const Frame f = out(2.5, 8, 6, 64);
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.error, "Unsupported pixel size");
    EXPECT_EQ(f.bytes, std::vector<uint8_t>(f.bytes.size(), 0xA5)) << "nothing written";
  }
}

TEST_F(TransitionsRender, LongValuesOutsideTheirRangeActAsTheNearestLimit)
{
  // A project or a script may hold any number in a Long field.
  struct Case {
    const char* sign;
    const char* field;
    int32_t stored, limit;
  };
  const Case cases[] = {
      {"Band Wipe (TR plug-in SDK effect)", "BandCount", 0, 2},
      {"Band Push (TR plug-in SDK effect)", "BandCount", 1000, 50},
      {"Builder (TR plug-in SDK effect)", "Divide_X", 0, 1},
      {"Builder (TR plug-in SDK effect)", "Divide_Y", -3, 1},
      {"Builder (TR plug-in SDK effect)", "Divide_Y", 99, 8},
      {"Center Zoom (TR plug-in SDK effect)", "BorderWidth", -5, 0},
      {"Corner Zoom(TR plug-in SDK effect)", "BorderWidth", 50, 10},
      {"Push (TR plug-in SDK effect)", "Divide_X", 9, 8},
      {"Slide (TR plug-in SDK effect)", "BorderWidth", 11, 10},
      {"Sliding Doors (TR plug-in SDK effect)", "Divide_Y", -1, 1},
      {"Sliding Doors (TR plug-in SDK effect)", "BorderWidth", 1000, 10},
      {"Swap (TR plug-in SDK effect)", "Divide_X", 0, 1},
      {"Wipe (TR plug-in SDK effect)", "BorderWidth", -2, 0},
      {"Wipe (TR plug-in SDK effect)", "Divide_X", 100, 8},
      {"Clock (TR plug-in SDK effect)", "Divide_Y", 20, 8},
      {"Spiral (TR plug-in SDK effect)", "Line width", 0, 1},
      {"Spiral (TR plug-in SDK effect)", "Line width", 500, 128},
      {"Windscreen Wiper (TR plug-in SDK effect)", "BorderWidth", -4, 0},
      {"Cross Split (TR plug-in SDK effect)", "Divide_X", 0, 1},
      {"Cube Stretch (TR plug-in SDK effect)", "BorderWidth", 30, 10},
      {"Inset (TR plug-in SDK effect)", "Divide_Y", 12, 8},
      {"Iris Round (TR plug-in SDK effect)", "BorderWidth", -1, 0},
      {"Iris Star (TR plug-in SDK effect)", "Divide_X", 9, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sign << " " << c.field << " " << c.stored);
    KLClip* clip = between(c.sign);
    ASSERT_TRUE(clip);
    setInt(clip, c.field, c.limit);
    const Frame atLimit = out(2.7, 64, 48);
    setInt(clip, c.field, c.stored);
    const Frame f = out(2.7, 64, 48);
    ASSERT_EQ(f.result, 1) << f.error;
    EXPECT_TRUE(f == atLimit);
  }
}

TEST_F(TransitionsRender, CenterZoomEndsOnTheIncomingClip)
{
  // The last instant a clip shows is a hair before its end; Center Zoom takes
  // its scale in single precision, which rounds a long clip's last progress
  // to 1: B fills the frame.
  ASSERT_TRUE(between("Center Zoom (TR plug-in SDK effect)", 2000));
  const double last = 2002 - 2 * KL_TIME_EPS;
  const Frame f = out(last, 40, 30);
  ASSERT_EQ(f.result, 1) << f.error;
  EXPECT_TRUE(f == b(last, 40, 30));
}

// Writes the frame as a PNG (rows turned top-down) and reads it back.
QImage savedAndRead(const Frame& f, const std::string& path)
{
  QImage image(f.bytes.data(), f.w, f.h, f.w * 4, QImage::Format_ARGB32);
  EXPECT_TRUE(image.mirrored(false, true).save(QString::fromStdString(path), "PNG"));
  return QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_ARGB32);
}

TEST_F(TransitionsRender, CenterZoomHalfway)
{
  // BorderWidth 3 at progress 0.5 on a 720 x 576 frame: B at half size in
  // x 180 .. 539, y 144 .. 431, a 3-pixel pen around it, A elsewhere.
  KLClip* c = between("Center Zoom (TR plug-in SDK effect)");
  ASSERT_TRUE(c);
  setInt(c, "BorderWidth", 3);
  setColor(c, "Color", 0, 255, 0);
  const int w = 720, h = 576;
  const Frame f = out(3.0, w, h);
  ASSERT_EQ(f.result, 1) << f.error;
  const Frame fa = a(3.0, w, h), fb = b(3.0, w, h);
  int wrong = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t want;
      if (x >= 180 && x < 540 && y >= 144 && y < 432) want = fb.px((x - 180) * 2, (y - 144) * 2);
      else if (x >= 177 && x < 543 && y >= 141 && y < 435) want = 0xFF00FF00u;
      else want = fa.px(x, y);
      if (f.px(x, y) != want && ++wrong < 5) ADD_FAILURE() << "pixel " << x << "," << y;
    }
  EXPECT_EQ(wrong, 0);

  // The frame as a picture file: its first row is the top of the picture.
  const char* keep = std::getenv("TAV_E2E_PNG");
  const QImage read = savedAndRead(f, keep ? keep : tavTestHome() + "/centerzoom.png");
  ASSERT_EQ(read.size(), QSize(w, h));
  EXPECT_EQ(uint32_t(read.pixel(0, 0)), f.px(0, h - 1));
  EXPECT_EQ(uint32_t(read.pixel(177, h - 1 - 141)), 0xFF00FF00u) << "the pen's lower left corner";
  EXPECT_EQ(uint32_t(read.pixel(180, h - 1 - 144)), fb.px(0, 0)) << "B's lower left corner";
}

TEST_F(TransitionsRender, ChessWipeHalfwayShowsTheWholeBoard)
{
  // 720 x 576, Left > Right at progress 0.5: squares of 72 pixels, those
  // along the top and left edges 36 wide because of the half-square shift;
  // B on the squares of odd parity.
  ASSERT_TRUE(between("Chess Wipe (TR plug-in SDK effect)"));
  const int w = 720, h = 576;
  const Frame f = out(3.0, w, h);
  ASSERT_EQ(f.result, 1) << f.error;
  const Frame fa = a(3.0, w, h), fb = b(3.0, w, h);
  struct Case {
    int x, y; // y counted from the bottom row
    bool fromB;
  };
  const Case cases[] = {
      {0, 575, false},   {35, 575, false},  {36, 575, true},   {107, 575, true},
      {108, 575, false}, {0, 540, false},   {0, 539, true},    {36, 539, false},
      {719, 0, false},   {684, 0, false},   {683, 0, true},    {360, 288, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(f.px(c.x, c.y), (c.fromB ? fb : fa).px(c.x, c.y));
    EXPECT_NE(fa.px(c.x, c.y), fb.px(c.x, c.y)) << "a pixel that tells the clips apart";
  }
}

} // namespace

namespace {

// Push, Wipe, Flying Carpet, Clock, Pin Wheel, Spiral and Windscreen Wiper
// half way through a 2-second transition on
// 720 x 576, against the two clips rendered alone at the same time.
TEST_F(TransitionsRender, HalfwayFramesFromTheTwoClips)
{
  const int w = 720, h = 576;
  struct Case {
    const char* sign;
    std::vector<std::pair<const char*, int32_t>> longs;
    // The source of pixel (x, y): 'A' or 'B' at (sx, sy), or 'P' for the pen.
    std::function<std::tuple<char, int, int>(int, int)> source;
  };
  const Case cases[] = {
      // Four tiles of 180 across; each has pushed in 90 columns of B's right
      // half of the tile, a pen of 2 behind them, A moved on by 92.
      {"Push (TR plug-in SDK effect)",
       {{"Divide_X", 4}, {"BorderWidth", 2}},
       [](int x, int y) -> std::tuple<char, int, int> {
         const int x0 = x / 180 * 180, t = x - x0;
         if (t < 90) return {'B', x + 90, y};
         if (t < 92) return {'P', 0, 0};
         return {'A', x - 92, y};
       }},
      // Bottom > Top in two strips of 288 rows: B below each front, a pen of
      // 2 above it, A in place.
      {"Wipe (TR plug-in SDK effect)",
       {{"Direction", 3}, {"Divide_Y", 2}, {"BorderWidth", 2}},
       [](int x, int y) -> std::tuple<char, int, int> {
         const int t = y % 288;
         if (t < 144) return {'B', x, y};
         if (t < 146) return {'P', 0, 0};
         return {'A', x, y};
       }},
      // The carpet's column 0 has no displacement and carries B's column 360.
      {"Flying Carpet (TR plug-in SDK effect)",
       {},
       [](int x, int y) -> std::tuple<char, int, int> {
         if (x == 0) return {'B', 360, y};
         return {x >= 360 ? 'A' : '?', x, y};
       }},
      // The hand points straight down from row 288, column 360: the right
      // half swept, a pen of 4 half right of the centre column below.
      {"Clock (TR plug-in SDK effect)",
       {{"BorderWidth", 4}},
       [](int x, int y) -> std::tuple<char, int, int> {
         if (x < 360) return {'A', x, y};
         if (y < 288 && x < 362) return {'P', 0, 0};
         return {'B', x, y};
       }},
      // Clockwise the wedges of A shrink to 11 whole degrees from each
      // sector's start, measured in each quadrant from another axis.
      {"Pin Wheel (TR plug-in SDK effect)",
       {},
       [](int x, int y) -> std::tuple<char, int, int> {
         const double dx = x - 360, dy = y - 288;
         double along = dx, across = dy;
         if (dy < 0 && dx < 0) along = -dx, across = -dy;
         else if (dy < 0) along = -dy, across = dx;
         else if (dx < 0) along = dy, across = -dx;
         if (along == 0 || across == 0) return {'?', 0, 0};
         // Sectors start at 0, 22.5, 45 and 67.5 degrees; the wedges end at
         // 11, 33, 56 and 78.
         const double angle = std::atan2(across, along) * 180 / M_PI;
         const int sector = std::min(int(angle / 22.5), 3);
         const double start = sector * 22.5, end = 11 + 22 * sector + (sector >= 2);
         if (angle - start < 0.01 || start + 22.5 - angle < 0.01 || std::abs(angle - end) < 0.01)
           return {'?', 0, 0};
         return {angle < end ? 'A' : 'B', x, y};
       }},
      // Half of the path: ring 12 (inset 88) drawn 1280 along, up its right
      // side and 344 along its top.
      {"Spiral (TR plug-in SDK effect)",
       {},
       [](int x, int y) -> std::tuple<char, int, int> {
         const bool inside = x >= 88 && x < 632 && y >= 88 && y < 488;
         const bool drawn = y < 96 || x >= 624 || (y >= 480 && x >= 280);
         return {inside && !drawn ? 'A' : 'B', x, y};
       }},
      {"Windscreen Wiper (TR plug-in SDK effect)",
       {{"Divide_X", 3}, {"BorderWidth", 5}},
       [](int x, int y) -> std::tuple<char, int, int> { return {'M', x, y}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sign);
    KLClip* clip = between(c.sign);
    ASSERT_TRUE(clip);
    for (const auto& [name, value] : c.longs) setInt(clip, name, value);
    if (KLClipParamIndex(clip, "Color") >= 0) setColor(clip, "Color", 255, 255, 255);
    const Frame f = out(3.0, w, h);
    ASSERT_EQ(f.result, 1) << f.error;
    const Frame fa = a(3.0, w, h), fb = b(3.0, w, h);
    int wrong = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const auto [from, sx, sy] = c.source(x, y);
        if (from == '?') continue;
        uint32_t want = from == 'P' ? 0xFFFFFFFFu : (from == 'A' ? fa : fb).px(sx, sy);
        if (from == 'M') {
          // The even mix: every byte halfway, rounded down.
          want = 0;
          for (int shift = 0; shift < 32; shift += 8)
            want |= ((fa.px(x, y) >> shift & 0xFF) + (fb.px(x, y) >> shift & 0xFF)) / 2 << shift;
        }
        if (f.px(x, y) != want && ++wrong < 5) ADD_FAILURE() << "pixel " << x << "," << y;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// One sheet per transition: the frames at progress 0, 0.25, 0.5, 0.75 and the
// last instant of the clip side by side, top row of each frame on top.
// TAV_CONTACT_DIR keeps them for a look.
TEST_F(TransitionsRender, ContactSheets)
{
  const int w = 160, h = 120;
  const char* const signs[] = {
      "Push (TR plug-in SDK effect)",          "Slide (TR plug-in SDK effect)",
      "Sliding Boxes (TR plug-in SDK effect)", "Sliding Doors (TR plug-in SDK effect)",
      "Sliding Quarters (TR plug-in SDK effect)", "Swap (TR plug-in SDK effect)",
      "Rotation (TR plug-in SDK effect)",      "Wipe (TR plug-in SDK effect)",
      "Zoom Out (TR plug-in SDK effect)",      "Flying Carpet (TR plug-in SDK effect)",
      "Clock (TR plug-in SDK effect)",         "Pin Wheel (TR plug-in SDK effect)",
      "Spiral (TR plug-in SDK effect)",        "Windscreen Wiper (TR plug-in SDK effect)",
      "Cross Split (TR plug-in SDK effect)",   "Cross Stretch (TR plug-in SDK effect)",
      "Cube Stretch (TR plug-in SDK effect)",  "Inset (TR plug-in SDK effect)",
      "Iris Cross (TR plug-in SDK effect)",    "Iris Diamond (TR plug-in SDK effect)",
      "Iris Round (TR plug-in SDK effect)",    "Iris Squared (TR plug-in SDK effect)",
      "Iris Star (TR plug-in SDK effect)",
  };
  const double times[] = {2.0, 2.5, 3.0, 3.5, 4.0 - 2 * KL_TIME_EPS};
  for (const char* sign : signs) {
    SCOPED_TRACE(sign);
    KLClip* c = between(sign);
    ASSERT_TRUE(c);
    if (KLClipParamIndex(c, "BorderWidth") >= 0) setInt(c, "BorderWidth", 3);
    if (KLClipParamIndex(c, "Color") >= 0) setColor(c, "Color", 255, 255, 255);
    std::vector<Frame> frames;
    for (double t : times) {
      frames.push_back(out(t, w, h));
      ASSERT_EQ(frames.back().result, 1) << frames.back().error;
    }
    const QImage read = contactSheet(frames, sign, " (TR");
    ASSERT_EQ(read.size(), QSize(5 * w + 4 * 4, h));
    EXPECT_EQ(uint32_t(read.pixel(0, 0)), frames[0].px(0, h - 1)) << "the start's top left";
    EXPECT_EQ(uint32_t(read.pixel(4 * (w + 4), h - 1)), frames[4].px(0, 0)) << "the end's bottom left";
    EXPECT_FALSE(frames[2] == frames[0]) << "half way differs from the start";
  }
}

// Cross Split, the stretches, Inset and the irises half way on 722 x 579,
// which 7 x 4 tiles do not divide: 103 x 144 tiles, so the grid that stops
// short leaves one column and three rows, which repeat the tile pixel beside
// them; the stretches' last tile is 104 wide instead.
TEST_F(TransitionsRender, HalfwayOnAFrameTheGridDoesNotDivide)
{
  const int w = 722, h = 579;
  // Tile coordinates on the short grid, clamped to the last tile's last
  // column and row.
  auto tileU = [](int x) { return std::min(x - std::min(x / 103, 6) * 103, 102); };
  auto tileV = [](int y) { return std::min(y - std::min(y / 144, 3) * 144, 143); };
  using Source = std::tuple<char, int, int>;
  struct Case {
    const char* sign;
    std::vector<std::pair<const char*, int32_t>> longs;
    // 'A' or 'B' at (sx, sy), 'P' for the pen, '?' for a pixel only known
    // to come from the render.
    std::function<Source(int, int)> source;
  };
  const Case cases[] = {
      // Opening 51 x 72 in every tile, a 3-pixel pen inside its bands
      // [26, 77) and [36, 108); A's quarters out by 25 and 36.
      {"Cross Split (TR plug-in SDK effect)",
       {{"Divide_X", 7}, {"Divide_Y", 4}, {"BorderWidth", 1}},
       [&](int x, int y) -> Source {
         const int u = tileU(x), v = tileV(y);
         if ((v >= 39 && v < 105) || (u >= 29 && u < 74)) return {'B', x, y};
         if ((v >= 36 && v < 108) || (u >= 26 && u < 77)) return {'P', 0, 0};
         return {'A', u < 26 ? x + 25 : x - 25, v < 36 ? y + 36 : y - 36};
       }},
      // B in each tile's first half, A in the rest, both read every second
      // column from the tile's start; the last tile, 618 .. 721, moves 52.
      {"Cross Stretch (TR plug-in SDK effect)",
       {{"Divide_X", 7}},
       [](int x, int y) -> Source {
         const int x0 = std::min(x / 103, 6) * 103, m = x0 == 618 ? 52 : 51;
         const int c = x - x0;
         return c < m ? Source{'B', x0 + 2 * c, y} : Source{'A', x0 + 2 * (c - m), y};
       }},
      // "Bottom Right": 51 x 72 of B's top left in each tile's bottom right
      // corner, a pen of 2 along its left and top.
      {"Inset (TR plug-in SDK effect)",
       {{"Direction", 3}, {"Divide_X", 7}, {"Divide_Y", 4}, {"BorderWidth", 2}},
       [&](int x, int y) -> Source {
         const int u = tileU(x), v = tileV(y);
         if (u >= 52 && v < 72) return {'B', x - 52, y + 72};
         if ((u >= 50 && v >= 72 && v < 74) || (u >= 50 && u < 52 && v < 72)) return {'P', 0, 0};
         return {'A', x, y};
       }},
      // Half sizes 25 and 36 about (51, 72): B over [26, 76) x [36, 108),
      // the pen 3 further out.
      {"Iris Squared (TR plug-in SDK effect)",
       {{"Divide_X", 7}, {"Divide_Y", 4}, {"BorderWidth", 1}},
       [&](int x, int y) -> Source {
         const int u = tileU(x), v = tileV(y);
         if (u >= 26 && u < 76 && v >= 36 && v < 108) return {'B', x, y};
         if (u >= 23 && u < 79 && v >= 33 && v < 111) return {'P', 0, 0};
         return {'A', x, y};
       }},
      {"Cube Stretch (TR plug-in SDK effect)", {{"Direction", 3}, {"Divide_Y", 4}, {"BorderWidth", 2}},
       [](int, int) -> Source { return {'?', 0, 0}; }},
      {"Iris Cross (TR plug-in SDK effect)", {{"Divide_X", 7}, {"Divide_Y", 4}, {"BorderWidth", 2}},
       [](int, int) -> Source { return {'?', 0, 0}; }},
      {"Iris Diamond (TR plug-in SDK effect)", {{"Direction", 1}, {"Divide_X", 7}, {"Divide_Y", 4}},
       [](int, int) -> Source { return {'?', 0, 0}; }},
      {"Iris Round (TR plug-in SDK effect)",
       {{"Divide_X", 7}, {"Divide_Y", 4}, {"BorderWidth", 3}, {"Anti-Aliasing", 1}},
       [](int, int) -> Source { return {'?', 0, 0}; }},
      {"Iris Star (TR plug-in SDK effect)",
       {{"Divide_X", 7}, {"Divide_Y", 4}, {"BorderWidth", 2}, {"SmoothingFactor", 2}},
       [](int, int) -> Source { return {'?', 0, 0}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sign);
    KLClip* clip = between(c.sign);
    ASSERT_TRUE(clip);
    for (const auto& [name, value] : c.longs) setInt(clip, name, value);
    setColor(clip, "Color", 255, 255, 255);
    const Frame f = out(3.0, w, h);
    ASSERT_EQ(f.result, 1) << f.error;
    const Frame fa = a(3.0, w, h), fb = b(3.0, w, h);
    EXPECT_FALSE(f == fa);
    EXPECT_FALSE(f == fb);
    int wrong = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const auto [from, sx, sy] = c.source(x, y);
        const uint32_t px = f.px(x, y);
        const bool ok = from == '?' ? px != 0xA5A5A5A5u
                                    : px == (from == 'P' ? 0xFFFFFFFFu : (from == 'A' ? fa : fb).px(sx, sy));
        if (!ok && ++wrong < 5) ADD_FAILURE() << "pixel " << x << "," << y;
      }
    EXPECT_EQ(wrong, 0);
  }
}

} // namespace
