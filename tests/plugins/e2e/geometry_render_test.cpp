// Effects that take a geometry of the timeline: the host's geometry services
// give them the object's box and outline in the pixels of their frame.
#include "renderfixture.h"

using namespace e2e;

namespace {

class GeometryRender : public RenderingTest {};

TEST_F(GeometryRender, SolidColorFillsTheGeometrysBox)
{
  // A triangle over x 0.25 .. 0.5 and y 0.125 .. 0.375 of a 40 x 20 frame:
  // x scales by the width, y by the width times the pixel aspect. The
  // picture covers the box, placed at its corner.
  struct Case {
    double pixelAspect;
    int x, y, w, h;
  };
  for (const Case& c : {Case{1.0, 10, 5, 10, 10}, Case{2.0, 10, 10, 10, 20}}) {
    SCOPED_TRACE(c.pixelAspect);
    KLProject* p = newTimeline(1);
    KLClip* clip = place(effect("SolidColor KL2 native"), track(p, 0), 0, 2);
    ASSERT_TRUE(clip);
    setColor(clip, "Color", 255, 0, 255);
    setGeo(clip, "Geo", polygon(p, {{0.25, 0.125}, {0.5, 0.125}, {0.375, 0.375}}));

    const auto d = request(track(p, 0), 1.0, 40, 20, c.pixelAspect);
    ASSERT_TRUE(d->done && d->error.empty()) << d->error;
    EXPECT_EQ(d->x, c.x);
    EXPECT_EQ(d->y, c.y);
    EXPECT_EQ(d->w, c.w);
    EXPECT_EQ(d->h, c.h);
    EXPECT_EQ(d->px, std::vector<uint32_t>(size_t(c.w) * c.h, 0xFFFF00FFu));
  }
}

TEST_F(GeometryRender, GradientOverAnInputKeepsItInsideTheGeometry)
{
  // The input: opaque grey. The gradient's geometry: a square of a 32 x 16
  // frame; outside it the input stays but turns transparent, inside it the
  // gradient is laid over it, and pixels its edges cross are partly covered.
  struct Case {
    const char* name;
    double x0, y0, x1, y1;    // in pixels
    int inX0, inY0, inX1, inY1; // pixels wholly inside, [x0, x1) x [y0, y1)
    bool partial;             // a ring of partly covered pixels around them
  };
  const Case cases[] = {
      {"edges between pixel lines", 8.5, 4.5, 24.5, 12.5, 9, 5, 24, 12, true},
      {"edges on pixel lines", 8, 4, 24, 12, 8, 4, 24, 12, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KLProject* p = newTimeline(2);
    KLClip* grey = place(effect("SolidColor KL2 native"), track(p, 0), 0, 2);
    ASSERT_TRUE(grey);
    setColor(grey, "Color", 128, 128, 128);
    KLClip* g = place(effect("Gradient KL2 native"), track(p, 1), 0, 2);
    ASSERT_TRUE(g);
    setInput(g, "Background", track(p, 0));
    const double s = 32;
    setGeo(g, "Geo", polygon(p, {{c.x0 / s, c.y0 / s}, {c.x1 / s, c.y0 / s}, {c.x1 / s, c.y1 / s}, {c.x0 / s, c.y1 / s}}));
    setColor(g, "Color1", 255, 0, 0);
    setColor(g, "Color2", 255, 0, 0);
    setConst(g, "Alpha1", 1.0);
    setConst(g, "Alpha2", 1.0);

    const Frame f = render(track(p, 1), 1.0, 32, 16);
    ASSERT_EQ(f.result, 1) << f.error;
    const int ring = c.partial ? 1 : 0;
    for (int y = 0; y < f.h; ++y)
      for (int x = 0; x < f.w; ++x) {
        const bool inside = x >= c.inX0 && x < c.inX1 && y >= c.inY0 && y < c.inY1;
        const bool outside = x < c.inX0 - ring || x >= c.inX1 + ring || y < c.inY0 - ring || y >= c.inY1 + ring;
        if (inside) ASSERT_EQ(f.px(x, y), 0xFFFF0000u) << x << "," << y;
        else if (outside) ASSERT_EQ(f.px(x, y), 0x00808080u) << x << "," << y;
        else ASSERT_TRUE(f.at(x, y, 3) > 0 && f.at(x, y, 3) < 255) << x << "," << y;
      }
  }
}

} // namespace
