// Glyph outlines turned into geometry: groups, contours, vertices with their
// cubic tangents, checked on hand-made outlines and, end to end, by filling
// the geometry of a word and comparing it with FreeType's own rendering.
#include "fonttest.h"

#include "core/klpicture.h"
#include "host/klinstance.h"
#include "host/klservices.h"
#include "tests/core/geotest.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <QImage>

#include <cstring>
#include <string>
#include <vector>

namespace {

class FontGeo : public GeoTest {
protected:
  void SetUp() override
  {
    GeoTest::SetUp();
    ASSERT_NE(sans(), nullptr);
  }
  KLGeo* build(const std::u16string& text, bool hull, double size = 30, double x = 0, double y = 0)
  {
    return sans()->buildShapes(p, nullptr, 0, hull, error, x, y, size, 0, text.data(), int(text.size()));
  }
  static bool closed(KLGeo* c) { return KLDataGetInt(&c->cls->form, c->values, 3, 0) != 0; }
  static std::vector<double> vectors(KLGeo* v)
  {
    double V[3], W[3];
    KLGeoVertexVectors(v, 0, V, W);
    return {V[0], V[1], W[0], W[1]};
  }
  char error[256] = {};
};

// A one-contour outline of the given points (x, y, on-curve), in the units
// BuildShape gets with a scale of 204800: one unit each.
struct Outline {
  std::vector<FT_Vector> points;
  std::vector<char> tags;
  std::vector<short> ends;
  FT_Outline outline{};
  Outline(std::initializer_list<std::tuple<int, int, bool>> pts)
  {
    for (auto [x, y, on] : pts) {
      points.push_back({x, y});
      tags.push_back(on ? 1 : 0);
    }
    ends.push_back(short(points.size() - 1));
    outline.n_points = short(points.size());
    outline.n_contours = 1;
    outline.points = points.data();
    outline.tags = tags.data();
    outline.contours = ends.data();
  }
};

} // namespace

TEST_F(FontGeo, RunsBecomeOneGroupOrAGroupPerGlyph)
{
  KLGeo* line = build(u"O", false, 30, 1.5, 2);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(std::string(line->name).substr(0, 5), "line_");
  const World at = world(line, 0);
  EXPECT_NEAR(at.x, 1.5, 1e-9);
  EXPECT_NEAR(at.y, 2, 1e-9);
  std::vector<KLGeo*> contours = list(line, 3);
  ASSERT_EQ(contours.size(), 2u);
  for (KLGeo* c : contours) {
    EXPECT_EQ(c->cls, KLGeoContourClass());
    EXPECT_TRUE(closed(c));
    EXPECT_GT(list(c, 4).size(), 3u);
  }

  KLGeo* hull = build(u"OO", true);
  ASSERT_NE(hull, nullptr);
  std::vector<KLGeo*> glyphs = list(hull, 3);
  ASSERT_EQ(glyphs.size(), 2u);
  for (KLGeo* g : glyphs) {
    EXPECT_EQ(std::string(g->name).substr(0, 2), "g_");
    EXPECT_EQ(g->parent, hull);
    EXPECT_EQ(list(g, 3).size(), 2u);
  }
  // The second glyph lies one advance further right.
  double a[4], b[4];
  ASSERT_EQ(KLGeoBoundsAt(glyphs[0], 0, a), 1);
  ASSERT_EQ(KLGeoBoundsAt(glyphs[1], 0, b), 1);
  EXPECT_GT(b[0], a[2]);

  // "l" is straight: no tangents. A space adds nothing but moves the pen.
  KLGeo* l = build(u"l", false);
  ASSERT_EQ(list(l, 3).size(), 1u);
  for (KLGeo* v : list(list(l, 3)[0], 4)) EXPECT_EQ(vectors(v), std::vector<double>(4, 0));
  KLGeo* space = build(u" ", false);
  EXPECT_TRUE(list(space, 3).empty());
  KLGeo* spaced = build(u" l", false);
  double plain[4], moved[4];
  ASSERT_EQ(KLGeoBoundsAt(l, 0, plain), 1);
  ASSERT_EQ(KLGeoBoundsAt(spaced, 0, moved), 1);
  EXPECT_GT(moved[0], plain[0] + 0.05);
  EXPECT_STREQ(error, "");
}

TEST_F(FontGeo, QuadraticCurvesGetTwoThirdTangentsFromWhereverTheContourStarts)
{
  struct Case {
    const char* what;
    Outline outline;
    std::vector<std::pair<double, double>> positions;
    std::vector<std::vector<double>> vectors; // V then W of each vertex
  };
  const double t = 2.0 / 3;
  std::vector<Case> cases;
  // Off-curve then on-curve: starts at the second point and ends with the
  // curve through the first.
  cases.push_back({"off then on", Outline{{0, 90, false}, {90, 90, true}, {90, 0, true}, {0, 0, true}},
                   {{90, 90}, {90, 0}, {0, 0}},
                   {{0, 0, -90 * t, 0}, {0, 0, 0, 0}, {0, 90 * t, 0, 0}}});
  // Two off-curve points first: starts at their midpoint; the last curve
  // ends there.
  cases.push_back({"off off on", Outline{{0, 0, false}, {60, 0, false}, {60, 60, true}},
                   {{30, 0}, {60, 60}},
                   {{30 * t, 0, -30 * t, 0}, {-60 * t, -60 * t, 0, -60 * t}}});
  for (const Case& c : cases) {
    KLGeo* g = BuildShape(p, nullptr, &c.outline.outline, 10, 20, 204800, 0, error);
    ASSERT_NE(g, nullptr) << c.what;
    std::vector<KLGeo*> contours = list(g, 3);
    ASSERT_EQ(contours.size(), 1u) << c.what;
    std::vector<KLGeo*> vs = list(contours[0], 4);
    ASSERT_EQ(vs.size(), c.positions.size()) << c.what;
    for (size_t i = 0; i < vs.size(); ++i) {
      const World w = world(vs[i], 0);
      EXPECT_NEAR(w.x, 10 + c.positions[i].first, 1e-9) << c.what << " vertex " << i;
      EXPECT_NEAR(w.y, 20 + c.positions[i].second, 1e-9) << c.what << " vertex " << i;
      const std::vector<double> got = vectors(vs[i]);
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], c.vectors[i][k], 1e-9) << c.what << " vertex " << i << " [" << k << "]";
    }
  }
  EXPECT_STREQ(error, "");

  // A contour of one off-curve point is refused with what was built kept.
  Outline lone{{5, 5, false}};
  KLGeo* g = BuildShape(p, nullptr, &lone.outline, 0, 0, 204800, 0, error);
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(error, "BuildShape(): Bad font outline data!");
}

TEST_F(FontGeo, AWordFilledFromItsGeometryMatchesFreeTypesRendering)
{
  // 400 pixels per geometry unit: size 30 is 50 area pixels, half a unit, so
  // 200 pixels per em.
  const int W = 400, H = 300;
  const double x0 = 8, y0 = 60;
  const std::u16string word = u"Rag";
  KLGeo* g = build(word, false, 30, x0 / W, y0 / W);
  ASSERT_NE(g, nullptr);

  KLHostServicesStart();
  KLInstance inst;
  KLInstanceReset(&inst);
  inst.Context->Kind = KL_CALL_VIDEO_RENDER;
  inst.Width = W;
  inst.Height = H;
  inst.FrameAspect = double(H) / W;
  inst.PixelAspect = 1;
  KLPicture* filled = KLPicCreate(W, H, 32);
  const uint8_t white[4] = {255, 255, 255, 255};
  ASSERT_EQ(inst.Services->KLGeoRenderMask(&inst, filled, g, 0, 1, white, 0, 0, 0), 1);
  KLInstanceRelease(&inst);

  FT_Library lib;
  FT_Face face;
  ASSERT_EQ(FT_Init_FreeType(&lib), 0);
  ASSERT_EQ(FT_New_Face(lib, kSansPath, 0, &face), 0);
  FT_Set_Pixel_Sizes(face, 0, 200);
  std::vector<uint8_t> ref(size_t(W) * H, 0), glyph(size_t(W) * H);
  double pen = x0;
  for (char16_t c : word) {
    ASSERT_EQ(FT_Load_Char(face, c, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP), 0);
    FT_Outline_Translate(&face->glyph->outline, FT_Pos(pen * 64), FT_Pos(y0 * 64));
    std::fill(glyph.begin(), glyph.end(), 0);
    FT_Bitmap bm{};
    bm.rows = H;
    bm.width = W;
    bm.pitch = -W; // rows bottom-up, as the picture's
    bm.buffer = glyph.data();
    bm.num_grays = 256;
    bm.pixel_mode = FT_PIXEL_MODE_GRAY;
    ASSERT_EQ(FT_Outline_Get_Bitmap(lib, &face->glyph->outline, &bm), 0);
    for (size_t i = 0; i < ref.size(); ++i) ref[i] = std::max(ref[i], glyph[i]);
    pen += face->glyph->advance.x / 64.0;
  }
  FT_Done_Face(face);
  FT_Done_FreeType(lib);

  int both = 0, either = 0;
  QImage shot(W, H, QImage::Format_RGB32);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const bool a = filled->Pixels32[(size_t(y) * W + x) * 4 + 3] >= 128;
      const bool b = ref[size_t(y) * W + x] >= 128;
      both += a && b;
      either += a || b;
      shot.setPixel(x, H - 1 - y, qRgb(a ? 255 : 0, b ? 255 : 0, 0));
    }
  shot.save(QString::fromStdString(tavTestHome()) + "/geometry_vs_freetype.png");
  KLPicDestroy(filled);
  ASSERT_GT(either, 10000);
  EXPECT_GE(double(both) / either, 0.98) << both << " of " << either;
}
