#pragma once
// What the render tests share beyond the end-to-end fixture: a fixture that
// stops the render engine before the timelines go, geometries of a timeline
// set on clips, the forms the host built, the video worker checked against
// the synchronous renderer, and screenshots of frames.
#include "e2efixture.h"

#include "core/kldataform.h"
#include "core/klgeo.h"
#include "host/klwidgetfacade.h"

#include <QImage>
#include <QString>

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// The render engine's threads are stopped before the timelines they render
// are freed.
class RenderingTest : public EndToEnd {
protected:
  void TearDown() override
  {
    RenderShutdown();
    EndToEnd::TearDown();
  }
};

// A closed contour through the points, keyed at time 0. Geometry units are
// fractions of the frame width in both directions; the points are given in
// units of `unit` of them (1: geometry units; the frame width: pixels).
inline KLGeo* polygon(KLProject* p, std::initializer_list<std::pair<double, double>> points, double unit = 1)
{
  KLLocker lock;
  KLGeo* c = KLGeoContourNew(p, "Contour", 0);
  for (auto [x, y] : points) {
    const double at[3] = {x / unit, y / unit, 0};
    KLGeoContourAddVertex(c, KLGeoVertexNew(p, "Vertex", 0, at));
  }
  KLGeoContourClose(c);
  return c;
}

inline void setGeo(KLClip* c, const char* name, KLGeo* geo)
{
  KLLocker lock;
  EXPECT_EQ(KLDataSetGeo(&c->cls->df, c->values, field(c, name), 0, geo), 1) << name;
}

// The fields of an effect's form in order, a selector's with its item count
// ("Mode/3").
inline std::vector<std::string> fieldsOf(const char* sign)
{
  std::vector<std::string> out;
  const KLEffectClass* cls = KLEffectFind(sign, nullptr);
  if (!cls) return out;
  for (uint32_t i = 0; i < cls->df.fieldCount; ++i) {
    std::string f = KLDataFieldName(&cls->df, int(i));
    const int items = KLDataFieldItemCount(&cls->df, int(i));
    if (items > 0) f += "/" + std::to_string(items);
    out.push_back(f);
  }
  return out;
}

// What the video worker delivers for the track equals the synchronous frame.
inline void expectWorkerFrame(KLTrack* top, const Frame& f)
{
  const auto d = request(top, 1.0, f.w, f.h);
  ASSERT_TRUE(d->done && d->error.empty()) << d->error;
  ASSERT_EQ(d->w, f.w);
  ASSERT_EQ(d->h, f.h);
  std::vector<uint32_t> want(size_t(f.w) * f.h);
  for (int y = 0; y < f.h; ++y)
    for (int x = 0; x < f.w; ++x) want[size_t(y) * f.w + x] = f.px(x, y);
  EXPECT_EQ(d->px, want);
}

// Pixels (rows bottom-up) as a person sees them, top row first and eight
// times enlarged, saved into the folder that TAV_SCREENSHOTS names, when it
// is set.
inline void screenshot(const std::vector<uint32_t>& px, int w, int h, const char* name)
{
  const char* dir = std::getenv("TAV_SCREENSHOTS");
  if (!dir) return;
  QImage img(w, h, QImage::Format_ARGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.setPixel(x, h - 1 - y, px[size_t(y) * w + x]);
  img.scaled(w * 8, h * 8).save(QString(dir) + "/" + name);
}

// The same of a frame of 32 bits a pixel.
inline void screenshot(const Frame& f, const char* name)
{
  if (f.depth != 32 || !std::getenv("TAV_SCREENSHOTS")) return;
  std::vector<uint32_t> px(size_t(f.w) * f.h);
  for (int y = 0; y < f.h; ++y)
    for (int x = 0; x < f.w; ++x) px[size_t(y) * f.w + x] = f.px(x, y);
  screenshot(px, f.w, f.h, name);
}

// Frames of one size side by side, 4 black pixels apart, top row first: the
// contact sheet of a transition, saved as sheet_<name>.png (name: the Sign up
// to `cut`, blanks as '_') into the folder TAV_CONTACT_DIR names, else the
// test's home, for a look. The sheet as read back from its file; a null
// image when it was not saved.
inline QImage contactSheet(const std::vector<Frame>& frames, const std::string& sign, const char* cut)
{
  const int w = frames.empty() ? 0 : frames[0].w, h = frames.empty() ? 0 : frames[0].h;
  QImage sheet(int(frames.size()) * (w + 4) - 4, h, QImage::Format_ARGB32);
  sheet.fill(Qt::black);
  for (size_t i = 0; i < frames.size(); ++i) {
    const QImage image =
        QImage(frames[i].bytes.data(), w, h, w * 4, QImage::Format_ARGB32).mirrored(false, true);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) sheet.setPixel(int(i) * (w + 4) + x, y, image.pixel(x, y));
  }
  std::string name = sign.substr(0, sign.find(cut));
  for (char& ch : name)
    if (ch == ' ') ch = '_';
  const char* keep = std::getenv("TAV_CONTACT_DIR");
  const QString path = QString::fromStdString((keep ? keep : tavTestHome()) + "/sheet_" + name + ".png");
  const bool saved = sheet.save(path, "PNG");
  EXPECT_TRUE(saved) << path.toStdString();
  return saved ? QImage(path).convertToFormat(QImage::Format_ARGB32) : QImage();
}

// A parameter window whose controls keep only whether they are shown (field
// -> flag, -1 until shown or hidden), with the widget facade that finds them
// installed while it lives. Pass window() as the instance's ParamWindow.
struct ShownControls {
  std::map<int, int> shown;
  KLWidgetFacade facade{};

  ShownControls()
  {
    facade.findControl = [](void* w, int field, int) -> void* {
      auto* win = static_cast<ShownControls*>(w);
      win->shown.emplace(field, -1);
      return &win->shown[field];
    };
    facade.controlShow = [](void* c, int on) { *static_cast<int*>(c) = on; };
    facade.controlEnable = [](void*, int) {};
    KLWidgetFacadeInstall(&facade);
  }
  ~ShownControls() { KLWidgetFacadeInstall(nullptr); }
  ShownControls(const ShownControls&) = delete;
  ShownControls& operator=(const ShownControls&) = delete;
  void* window() { return this; }
};

} // namespace e2e
