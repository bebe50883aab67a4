// The polygon filler, driven through a service table of the test's own: an
// outline source that hands out fixed segments (or a real geometry object's
// outline), a cancel flag and an error catcher. Expected pixels are worked
// out by hand from the coverage rules.
#include "core/klfiller.h"
#include "core/klpicture.h"
#include "geotest.h"

#include <QImage>

#include <cstdlib>
#include <cstring>

namespace {

struct Segment {
  double p0[2], p1[2], h0[2], h1[2];
};

// What the fake outline source hands out for one "geometry object".
struct Outline {
  std::vector<Segment> segs;
  int result = 1; // what the source answers after delivering everything
};

struct Host {
  KLHostServices services{};
  KLInstance inst{};
  std::string error;
  int abortAt = -1; // the abort test answers 1 from this call on
  int abortCalls = 0;
  int flagSeen = -1;
  double timeSeen = -1;
  bool realGeometry = false;

  Host()
  {
    current() = this;
    inst.Services = &services;
    services.GeoGetCurves = [](KLInstance* i, void* geo, double t, int32_t flag, void* user,
                               KLGeoCurveFunc fn) {
      Host* h = self(i);
      h->flagSeen = flag;
      h->timeSeen = t;
      if (h->realGeometry) {
        auto* g = static_cast<KLGeo*>(geo);
        return g->cls->GeoGetCurves ? g->cls->GeoGetCurves(g, t, flag, fn, user) : 0;
      }
      auto* o = static_cast<Outline*>(geo);
      for (const Segment& s : o->segs) {
        const double p0[3] = {s.p0[0], s.p0[1], 0}, p1[3] = {s.p1[0], s.p1[1], 0};
        const double h0[3] = {s.h0[0], s.h0[1], 0}, h1[3] = {s.h1[0], s.h1[1], 0};
        if (fn(user, p0, p1, h0, h1) != 1) return 0;
      }
      return o->result;
    };
    services.KLRenderAborted = [](KLInstance* i) {
      Host* h = self(i);
      return h->abortAt >= 0 && h->abortCalls++ >= h->abortAt ? 1 : 0;
    };
    services.KLSetLocalError = [](KLInstance* i, const char* text) {
      self(i)->error = text ? text : "";
      return 1;
    };
  }
  static Host*& current()
  {
    static Host* h = nullptr;
    return h;
  }
  static Host* self(KLInstance* i)
  {
    EXPECT_EQ(i, &current()->inst);
    return current();
  }
};

// Straight segments around a polygon.
void polygon(Outline* o, std::initializer_list<std::pair<double, double>> pts)
{
  std::vector<std::pair<double, double>> v(pts);
  for (size_t i = 0; i < v.size(); ++i) {
    const auto& a = v[i];
    const auto& b = v[(i + 1) % v.size()];
    o->segs.push_back({{a.first, a.second}, {b.first, b.second}, {0, 0}, {0, 0}});
  }
}

void rect(Outline* o, double x0, double y0, double x1, double y1, bool reversed = false)
{
  if (reversed) polygon(o, {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}});
  else polygon(o, {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
}

// A circle of four cubic arcs starting at `phase` radians.
void circle(Outline* o, double cx, double cy, double r, double phase)
{
  const double k = 0.5522847498 * r;
  for (int q = 0; q < 4; ++q) {
    const double a = phase + q * M_PI / 2, b = a + M_PI / 2;
    o->segs.push_back({{cx + r * std::cos(a), cy + r * std::sin(a)},
                       {cx + r * std::cos(b), cy + r * std::sin(b)},
                       {-k * std::sin(a), k * std::cos(a)},
                       {k * std::sin(b), -k * std::cos(b)}});
  }
}

struct Pic {
  KLPicture* pic;
  explicit Pic(int w = 32, int h = 32) : pic(KLPicCreate(w, h, 32)) {}
  ~Pic() { KLPicDestroy(pic); }
  uint8_t* at(int x, int y) const { return pic->Pixels32 + (size_t(y) * pic->Width + x) * 4; }
  int alpha(int x, int y) const { return at(x, y)[3]; }
  std::vector<uint8_t> bytes() const
  {
    return std::vector<uint8_t>(pic->Pixels32, pic->Pixels32 + size_t(pic->Width) * pic->Height * 4);
  }
  void fill(uint8_t b, uint8_t g, uint8_t r, uint8_t a) const
  {
    for (int y = 0; y < pic->Height; ++y)
      for (int x = 0; x < pic->Width; ++x) {
        uint8_t* p = at(x, y);
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = a;
      }
  }
};

int fill(Host& h, const Pic& pic, void* geo, uint32_t colour = 0xFFFFFFFF, double ox = 0,
         double oy = 0, std::string* error = nullptr)
{
  char buf[64];
  std::memset(buf, 'x', sizeof buf);
  const int r = KLGeoFill(&h.inst, buf, sizeof buf, pic.pic, geo, 0.5, colour, ox, oy);
  if (error) *error = buf;
  return r;
}

// The coverage of a rectangle whose sides lie on half pixels: 255 inside,
// 127 along a side, 31 in a corner.
int rectAlpha(int x, int y, double x0, double y0, double x1, double y1)
{
  auto along = [](int i, double lo, double hi) {
    if (i + 0.5 == lo || i + 0.5 == hi) return 1; // half covered
    return i > lo && i + 1 < hi ? 2 : 0;
  };
  const int ax = along(x, x0, x1), ay = along(y, y0, y1);
  if (!ax || !ay) return 0;
  if (ax == 2 && ay == 2) return 255;
  if (ax == 1 && ay == 1) return 31;
  return 127;
}

void expectRect(const Pic& pic, double x0, double y0, double x1, double y1, const std::string& what)
{
  for (int y = 0; y < pic.pic->Height; ++y)
    for (int x = 0; x < pic.pic->Width; ++x) {
      const int a = pic.alpha(x, y);
      ASSERT_EQ(a, rectAlpha(x, y, x0, y0, x1, y1)) << what << " at " << x << "," << y;
      ASSERT_EQ(pic.at(x, y)[0], a);
      ASSERT_EQ(pic.at(x, y)[1], a);
      ASSERT_EQ(pic.at(x, y)[2], a);
    }
}

void savePng(const Pic& pic, const char* name)
{
  // Only on request: a person looks at it, the test does not.
  const char* dir = std::getenv("TAV_FILLER_PNG");
  if (!dir) return;
  const int w = pic.pic->Width, h = pic.pic->Height, z = 8;
  QImage img(w * z, h * z, QImage::Format_ARGB32);
  for (int y = 0; y < h * z; ++y)
    for (int x = 0; x < w * z; ++x) {
      const uint8_t* p = pic.at(x / z, y / z);
      img.setPixel(x, y, qRgb(p[3], p[3], p[3]));
    }
  img.save(QString::fromStdString(std::string(dir) + "/" + name));
}

class FillerTest : public GeoTest {
protected:
  Host host;
};

} // namespace

TEST_F(FillerTest, SquareOnHalfPixels)
{
  Pic pic;
  Outline sq;
  rect(&sq, 10.5, 10.5, 20.5, 20.5);
  EXPECT_EQ(fill(host, pic, &sq), 1);
  EXPECT_EQ(host.flagSeen, 1);
  EXPECT_EQ(host.timeSeen, 0.5);
  struct {
    int x, y, alpha;
  } cases[] = {{15, 15, 255}, {11, 11, 255}, {19, 19, 255}, {15, 10, 127}, {10, 15, 127},
               {20, 15, 127}, {15, 20, 127}, {10, 10, 31},  {20, 20, 31},  {9, 15, 0},
               {21, 15, 0}};
  for (const auto& c : cases) EXPECT_EQ(pic.alpha(c.x, c.y), c.alpha) << c.x << "," << c.y;
  expectRect(pic, 10.5, 10.5, 20.5, 20.5, "square");

  // The offset moves the points, and the same square comes out.
  Pic moved;
  Outline early;
  rect(&early, 8.25, 9.5, 18.25, 19.5);
  EXPECT_EQ(fill(host, moved, &early, 0xFFFFFFFF, 2.25, 1), 1);
  EXPECT_EQ(moved.bytes(), pic.bytes());
}

TEST_F(FillerTest, RealContourFillsLikeItsSegments)
{
  host.realGeometry = true;
  KLGeo* sq = contour({{10.5, 10.5}, {20.5, 10.5}, {20.5, 20.5}, {10.5, 20.5}}, true);
  Pic pic;
  EXPECT_EQ(fill(host, pic, sq), 1);
  expectRect(pic, 10.5, 10.5, 20.5, 20.5, "contour");

  // Open: nothing is delivered and nothing is filled.
  KLGeo* open = contour({{10.5, 10.5}, {20.5, 10.5}, {20.5, 20.5}, {10.5, 20.5}}, false);
  Pic none;
  EXPECT_EQ(fill(host, none, open), 1);
  EXPECT_EQ(none.bytes(), std::vector<uint8_t>(32 * 32 * 4, 0));
}

TEST_F(FillerTest, RingLeavesItsHoleInBothOrientations)
{
  Pic first, second;
  for (bool reversed : {false, true}) {
    Outline ring;
    rect(&ring, 4.5, 4.5, 27.5, 27.5);
    rect(&ring, 10.5, 10.5, 20.5, 20.5, reversed);
    EXPECT_EQ(fill(host, reversed ? second : first, &ring), 1);
  }
  EXPECT_EQ(first.bytes(), second.bytes());
  struct {
    int x, y, alpha;
  } cases[] = {
      {15, 15, 0}, {11, 11, 0}, {7, 15, 255}, {24, 24, 255}, {4, 4, 31}, {4, 15, 127},
      {10, 15, 127}, {15, 20, 127},
      // Inner corner: T 255, B 127, L 255, R 127: 255 - 128 x 128 / 510.
      {10, 10, 223}, {20, 20, 223},
  };
  for (const auto& c : cases) EXPECT_EQ(first.alpha(c.x, c.y), c.alpha) << c.x << "," << c.y;
  savePng(first, "filler_ring.png");
}

TEST_F(FillerTest, CurvesFollowTheCircle)
{
  // Each pixel is compared with the circle's coverage counted on a 64 x 64
  // grid inside it. Phase 0 puts arc ends on pixel lines; from 45 degrees on
  // every arc turns inside in x or y and is searched in pieces.
  for (double phase : {0.0, M_PI / 4, 0.3, 2.9}) {
    Pic pic;
    Outline c;
    circle(&c, 16, 16, 10, phase);
    EXPECT_EQ(fill(host, pic, &c), 1);
    double sum = 0;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        int inside = 0;
        for (int i = 0; i < 64; ++i)
          for (int j = 0; j < 64; ++j) {
            const double u = x + (i + 0.5) / 64 - 16, v = y + (j + 0.5) / 64 - 16;
            inside += u * u + v * v <= 100;
          }
        EXPECT_NEAR(pic.alpha(x, y), inside * 255.0 / 4096, 8) << phase << " at " << x << "," << y;
        sum += pic.alpha(x, y);
      }
    EXPECT_NEAR(sum / 255, M_PI * 100, 1) << phase;
    if (phase == M_PI / 4) savePng(pic, "filler_circle.png");
  }
}

TEST_F(FillerTest, ParabolicSegmentsTurnToo)
{
  // Equal handles leave no cubic term in y: y = 18t^2 - 18t + 20.5 dips to
  // 16 and comes back, so row lines 17 to 20 are cut twice. The arch over
  // its chord has the area 1080 x 1/30 = 36.
  Pic pic;
  Outline arch;
  arch.segs.push_back({{10.5, 20.5}, {20.5, 20.5}, {0, -6}, {0, -6}});
  arch.segs.push_back({{20.5, 20.5}, {10.5, 20.5}, {0, 0}, {0, 0}});
  EXPECT_EQ(fill(host, pic, &arch), 1);
  EXPECT_EQ(pic.alpha(15, 17), 255);
  EXPECT_EQ(pic.alpha(15, 14), 0);
  double sum = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) sum += pic.alpha(x, y);
  EXPECT_NEAR(sum / 255, 36, 1);
}

TEST_F(FillerTest, VerticesOnPixelLinesCountOnce)
{
  // Lines through the corners and along the sides of a square on whole
  // pixels: every pixel is inside or outside. A side lying on a line gives
  // that line no crossing, so the far corner, whose bottom and right edges
  // both lie on the outline, reads T 255, B 0, L 255, R 0: (L + R) / 2.
  Pic pic;
  Outline sq;
  rect(&sq, 10, 10, 20, 20);
  EXPECT_EQ(fill(host, pic, &sq), 1);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const bool in = x >= 10 && x < 20 && y >= 10 && y < 20;
      const int expected = x == 19 && y == 19 ? 127 : in ? 255 : 0;
      ASSERT_EQ(pic.alpha(x, y), expected) << x << "," << y;
    }

  // A diamond whose corners lie on pixel lines, including two where the
  // outline only touches the line: 2 x 8 x 8 of area.
  Pic diamond;
  Outline d;
  polygon(&d, {{16, 8}, {24, 16}, {16, 24}, {8, 16}});
  EXPECT_EQ(fill(host, diamond, &d), 1);
  double sum = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) sum += diamond.alpha(x, y);
  EXPECT_NEAR(sum / 255, 128, 1.5);
  EXPECT_EQ(diamond.alpha(15, 15), 255);
  EXPECT_EQ(diamond.alpha(16, 16), 255);
  EXPECT_EQ(diamond.alpha(15, 8), 127);
}

TEST_F(FillerTest, ClipsOnAllFourSides)
{
  struct {
    const char* what;
    double x0, y0, x1, y1;
  } cases[] = {
      {"left", -5.5, 10.5, 8.5, 20.5},     {"right", 20.5, 10.5, 40.5, 20.5},
      {"top", 10.5, -5.5, 20.5, 8.5},      {"bottom", 10.5, 20.5, 20.5, 40.5},
      {"all round", -3.5, -3.5, 35.5, 35.5}, {"left of it", -20.5, 5.5, -3.5, 9.5},
      {"right of it", 32.5, 5.5, 40.5, 9.5}, {"above it", 5.5, -20.5, 9.5, -3.5},
      {"below it", 5.5, 32.5, 9.5, 40.5},
  };
  for (const auto& c : cases) {
    Pic pic;
    Outline o;
    rect(&o, c.x0, c.y0, c.x1, c.y1);
    EXPECT_EQ(fill(host, pic, &o), 1) << c.what;
    expectRect(pic, c.x0, c.y0, c.x1, c.y1, c.what);
  }

  // A picture placed away from 0, left of and above it: the same square
  // lands on the same pixels counted from the picture's origin.
  Pic at;
  at.pic->X = -40;
  at.pic->Y = -7;
  Outline o;
  rect(&o, 10.5 - 40, 10.5 - 7, 20.5 - 40, 20.5 - 7);
  EXPECT_EQ(fill(host, at, &o), 1);
  expectRect(at, 10.5, 10.5, 20.5, 20.5, "negative origin");
}

TEST_F(FillerTest, BothEndsInOnePixelTakeTheEndFraction)
{
  // Row lines cross the bar at 10.2 and 10.7: the end's fraction (178) wins
  // over the start's (204); no column line meets the bar.
  Pic pic;
  Outline bar;
  rect(&bar, 10.2, 5.5, 10.7, 20.5);
  EXPECT_EQ(fill(host, pic, &bar), 1);
  EXPECT_EQ(pic.alpha(10, 12), 178);
  EXPECT_EQ(pic.alpha(9, 12), 0);
  EXPECT_EQ(pic.alpha(11, 12), 0);
}

TEST_F(FillerTest, EmptySpansAndDegenerateOutlinesFillNothing)
{
  struct {
    const char* what;
    std::vector<Segment> segs;
  } cases[] = {
      // Every point at one integer place: each line there meets two crossings.
      {"point", {{{5, 5}, {5, 5}, {0, 0}, {0, 0}}, {{5, 5}, {5, 5}, {0, 0}, {0, 0}}}},
      {"point between pixels", {{{5.3, 5.3}, {5.3, 5.3}, {0, 0}, {0, 0}}, {{5.3, 5.3}, {5.3, 5.3}, {0, 0}, {0, 0}}}},
      {"flat line", {{{2, 7}, {30, 7}, {0, 0}, {0, 0}}, {{30, 7}, {2, 7}, {0, 0}, {0, 0}}}},
      {"nothing at all", {}},
  };
  for (const auto& c : cases) {
    Pic pic;
    Outline o{c.segs};
    EXPECT_EQ(fill(host, pic, &o), 1) << c.what;
    EXPECT_EQ(pic.bytes(), std::vector<uint8_t>(32 * 32 * 4, 0)) << c.what;
  }

  // A shape ending exactly on the picture's left edge covers nothing in it.
  Pic pic;
  Outline o;
  rect(&o, -10.5, 3.5, 0, 9.5);
  EXPECT_EQ(fill(host, pic, &o), 1);
  EXPECT_EQ(pic.bytes(), std::vector<uint8_t>(32 * 32 * 4, 0));
}

TEST_F(FillerTest, ColourAlphaScalesTheCoverage)
{
  Pic pic;
  Outline o;
  rect(&o, 0.5, 0.5, 10.5, 10.5);
  pic.fill(0x10, 0x20, 0x30, 0x40);
  EXPECT_EQ(fill(host, pic, &o, 0x80FF0000), 1);
  // k = 128; each byte (old x 127 + colour x 128) / 255; alpha replaced.
  const uint8_t* in = pic.at(5, 5);
  EXPECT_EQ(std::vector<int>(in, in + 4), (std::vector<int>{7, 15, 151, 128}));
  // Outside the coverage is 0: colours stay, alpha becomes 0.
  const uint8_t* out = pic.at(20, 20);
  EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{0x10, 0x20, 0x30, 0}));

  Pic clear;
  EXPECT_EQ(fill(host, clear, &o, 0x80FF0000), 1);
  in = clear.at(5, 5);
  EXPECT_EQ(std::vector<int>(in, in + 4), (std::vector<int>{0, 0, 128, 128}));
}

TEST_F(FillerTest, BlurWeights)
{
  struct {
    const char* what;
    int w, h;
    double radius;
    std::vector<std::pair<int, int>> lit; // pixels with alpha 255
    std::vector<int> red;                 // expected, row by row
  } cases[] = {
      // Weights 256, 128, 0; sums divided by the weights that exist.
      {"radius 2", 5, 5, 2, {{2, 2}},
       {0, 0, 0, 0, 0,
        0, 15, 31, 15, 0,
        0, 31, 63, 31, 0,
        0, 15, 31, 15, 0,
        0, 0, 0, 0, 0}},
      // Weights 256, 153, 51, 0.
      {"radius 2.5", 7, 1, 2.5, {{3, 0}}, {0, 21, 58, 98, 58, 21, 0}},
      // Weights 256 and 0: a copy.
      {"radius 0.5", 4, 2, 0.5, {{0, 0}, {3, 1}}, {255, 0, 0, 0, 0, 0, 0, 255}},
      {"radius 0", 3, 1, 0, {{1, 0}}, {0, 255, 0}},
      // Edges are divided by fewer weights, so a full picture stays full.
      {"full", 3, 3, 1.7, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}, {0, 2}, {1, 2}, {2, 2}},
       {255, 255, 255, 255, 255, 255, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    Pic pic(c.w, c.h);
    pic.fill(1, 2, 99, 0);
    for (auto [x, y] : c.lit) pic.at(x, y)[3] = 255;
    EXPECT_EQ(FillerBlurAlpha(&host.inst, pic.pic, c.radius), 1) << c.what;
    std::vector<int> red;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        red.push_back(pic.at(x, y)[2]);
        EXPECT_EQ(pic.at(x, y)[0], 1);
        EXPECT_EQ(pic.at(x, y)[1], 2);
      }
    EXPECT_EQ(red, c.red) << c.what;
  }
}

TEST_F(FillerTest, CancellingLeavesTheTargetAlone)
{
  for (int at : {0, 5, 40}) { // first row line, later row line, a column line
    Pic pic;
    pic.fill(9, 8, 7, 6);
    const std::vector<uint8_t> before = pic.bytes();
    Outline o;
    rect(&o, 10.5, 10.5, 20.5, 20.5);
    host.abortAt = at;
    host.abortCalls = 0;
    std::string error;
    EXPECT_EQ(fill(host, pic, &o, 0xFFFFFFFF, 0, 0, &error), 0);
    EXPECT_EQ(error, "");
    EXPECT_EQ(host.error, "");
    EXPECT_EQ(pic.bytes(), before);
  }

  Pic pic(8, 8);
  host.abortAt = 0;
  host.abortCalls = 0;
  EXPECT_EQ(FillerBlurAlpha(&host.inst, pic.pic, 2), 0);
}

TEST_F(FillerTest, ErrorTexts)
{
  Pic pic;
  Outline ok;
  rect(&ok, 1.5, 1.5, 5.5, 5.5);
  Outline failing = ok;
  failing.result = 0;
  Outline nowhere;
  nowhere.segs.push_back({{1, 1}, {NAN, 4}, {0, 0}, {0, 0}});
  std::string error;

  EXPECT_EQ(fill(host, pic, nullptr, 0xFFFFFFFF, 0, 0, &error), 0);
  EXPECT_EQ(error, "Illegal parameter(s)");
  char buf[32];
  EXPECT_EQ(KLGeoFill(&host.inst, buf, sizeof buf, nullptr, &ok, 0, 0, 0, 0), 0);
  EXPECT_STREQ(buf, "Illegal parameter(s)");
  EXPECT_EQ(KLGeoFill(&host.inst, nullptr, 0, pic.pic, &ok, 0, 0xFFFFFFFF, 0, 0), 0);

  EXPECT_EQ(fill(host, pic, &failing, 0xFFFFFFFF, 0, 0, &error), 0);
  EXPECT_EQ(error, "GeoGetCurves returns error");
  EXPECT_EQ(fill(host, pic, &nowhere, 0xFFFFFFFF, 0, 0, &error), 0);
  EXPECT_EQ(error, "GeoGetCurves returns error");
  EXPECT_EQ(pic.bytes(), std::vector<uint8_t>(32 * 32 * 4, 0));

  // An accepted call leaves an empty text.
  EXPECT_EQ(fill(host, pic, &ok, 0xFFFFFFFF, 0, 0, &error), 1);
  EXPECT_EQ(error, "");

  // The buffer's size bounds the text.
  char small[12];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(KLGeoFill(&host.inst, small, 8, pic.pic, &failing, 0, 0, 0, 0), 0);
  EXPECT_STREQ(small, "GeoGetC");
  EXPECT_EQ(small[8], 'x');
}
