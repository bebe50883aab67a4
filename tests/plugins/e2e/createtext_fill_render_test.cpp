// A title built by the Create text path into a timeline's project and filled
// there by Fill Geometry under "Kelmora": the glyphs' insides take the fill,
// the space between and around them keeps the background.
#include "renderfixture.h"

#include "browser/kltext.h"
#include "browser/kltwidget_gui.h"
#include "tests/browser/fonttest.h"
#include "tests/widgetsgui/shots.h"

#include <QImage>

#include <algorithm>

using namespace e2e;

namespace {

constexpr int kW = 160, kH = 120;

struct Box {
  double x0, y0, x1, y1;
};

class CreateTextFill : public RenderingTest {};

TEST_F(CreateTextFill, FillsTheTitlesGlyphsAndNothingBetween)
{
  kelmoraModule();
  ASSERT_NE(sans(), nullptr);
  KLProject* p = newTimeline(2);

  KLTCharline line;
  delete line.runs;
  line.runs = new KLTRun(sans(), "IT", 0);
  line.runs->size = 32;
  line.runs->measure();
  KLGeo* text = KLTCreateText(p, &line, false, false);
  ASSERT_NE(text, nullptr);

  // The glyphs' boxes, left to right, in the timeline's units.
  std::vector<Box> glyphs;
  {
    KLLocker lock;
    for (KLGeo* g = p->geometry; g; g = g->next) {
      if (g->cls != KLGeoContourClass() || g->parent != text) continue;
      double b[4];
      ASSERT_EQ(KLGeoBoundsAt(g, 0, b), 1);
      glyphs.push_back({b[0], b[1], b[2], b[3]});
    }
  }
  ASSERT_EQ(glyphs.size(), 2u);
  std::sort(glyphs.begin(), glyphs.end(), [](const Box& a, const Box& b) { return a.x0 < b.x0; });

  KLClip* grey = place(effect("SolidColor KL2 native"), track(p, 0), 0, 2);
  ASSERT_TRUE(grey);
  setColor(grey, "Color", 128, 128, 128);
  KLClip* fill = place(effect("FillGeometry KL2 native"), track(p, 1), 0, 2);
  ASSERT_TRUE(fill);
  setInput(fill, "Background", track(p, 0));
  {
    KLLocker lock;
    ASSERT_EQ(KLDataSetGeo(&fill->cls->df, fill->values, field(fill, "Geometry"), 0, text), 1);
  }
  const Frame f = render(track(p, 1), 1.0, kW, kH);
  ASSERT_EQ(f.result, 1) << f.error;

  // Rows bottom-up: mirrored, the picture stands as a viewer sees it.
  const QImage shot(f.bytes.data(), kW, kH, kW * 4, QImage::Format_ARGB32);
  ASSERT_TRUE(shot.mirrored().save(shotPath("createtext-fill.png")));

  // Geometry units are fractions of the frame width on both axes, y upward
  // like the frame's rows. "T" is a bar across its top over a centred stem.
  const Box& i = glyphs[0];
  const Box& t = glyphs[1];
  auto px = [](double u) { return int(u * kW); };
  const double mid = (i.y0 + i.y1) / 2, low = i.y0 + (i.y1 - i.y0) / 4;
  struct Probe {
    const char* where;
    double x, y;
    bool filled;
  };
  const Probe probes[] = {
      {"inside I", (i.x0 + i.x1) / 2, mid, true},
      {"T stem", (t.x0 + t.x1) / 2, low, true},
      {"T bar", t.x0 + (t.x1 - t.x0) / 8, t.y1 - (t.y1 - t.y0) / 30, true},
      {"between I and T", (i.x1 + t.x0) / 2, mid, false},
      {"under the T bar", t.x0 + (t.x1 - t.x0) / 8, low, false},
      {"left of I", i.x0 / 2, mid, false},
      {"right of T", (t.x1 + double(kW) / kW) / 2, mid, false},
      {"above the title", (i.x0 + t.x1) / 2, (i.y1 + double(kH) / kW) / 2, false},
  };
  for (const Probe& q : probes)
    EXPECT_EQ(f.px(px(q.x), px(q.y)), q.filled ? 0xFF000080u : 0x00808080u)
        << q.where << " at " << px(q.x) << ", " << px(q.y);
}

} // namespace
