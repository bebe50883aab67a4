#pragma once
// A host made of small fakes, enough to declare and render the effects of
// kpx.kleffects without the script engine or the render engine: pictures
// come from the core's picture functions, declaration lines are recorded
// (with the addresses in them resolved the way the script would resolve
// them), parameters answer what the test set, and inputs render to pictures
// the test provides.

#include "effects.h"

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// One outline segment as GeoGetCurves hands it over: start, end, start
// handle, end handle (x, y, z each; handles relative to their end point).
struct Segment {
  double p0[3], p1[3], h0[3], h1[3];
};

// A closed polygon as straight cubic segments (handles at a third).
std::vector<Segment> polygon(const std::vector<std::array<double, 2>>& points);

// A straight segment from (x0, y0) to (x1, y1): no handles.
inline Segment line(double x0, double y0, double x1, double y1)
{
  return {{x0, y0, 0}, {x1, y1, 0}, {0, 0, 0}, {0, 0, 0}};
}

class FakeHost {
public:
  explicit FakeHost(const char* hostName = "Tavrin");
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  KLInstance inst{};
  KLHostServices services{};

  // --- What the module told the host.
  std::optional<std::string> error; // last KLSetLocalError text; empty optional: never set
  bool errorCleared = false;        // KLSetLocalError with null seen
  std::vector<std::string> lines;   // KLExecScriptIn, addresses resolved
  std::vector<std::string> rawLines;
  std::vector<std::string> evalLines; // KLExecScript
  std::vector<int> iconColours;       // colour count of every icon a line named
  std::vector<std::string> faults;    // misuse: host picture freed, stale translation, bad icon ...
  std::map<uintptr_t, std::string> names; // callback addresses the test can name
  struct FloatKey {
    int field;
    double time, value;
    bool operator==(const FloatKey&) const = default;
  };
  std::vector<FloatKey> floatKeys;
  struct ColorKey {
    int field;
    std::array<uint8_t, 3> bgr;
    double time;
    bool operator==(const ColorKey&) const = default;
  };
  std::vector<ColorKey> colorKeys;
  struct KeyShape {
    int field;
    double time, tension, continuity, bias;
    bool operator==(const KeyShape&) const = default;
  };
  std::vector<KeyShape> keyShapes;
  std::vector<std::pair<int, intptr_t>> inputSets;
  std::vector<std::pair<int, int32_t>> longSets;
  std::vector<std::pair<int, double>> floatQueries; // (field, time) of every KLParamGetFloat
  std::vector<double> renderTimes;
  std::vector<int> depthRequests; // the depth of every KLRenderPicDepth call
  // KLPixelsScale: every call's arguments (source as an offset in pixels
  // from scaleBase); the fake scales by nearest row and column.
  struct PixelsScaleCall {
    ptrdiff_t sourceOffset;
    int sourcePitch, sourceWidth, sourceHeight, targetPitch, targetWidth, targetHeight, mode;
    bool operator==(const PixelsScaleCall&) const = default;
  };
  std::vector<PixelsScaleCall> pixelsScaleCalls;
  const uint32_t* scaleBase = nullptr;

  // --- What the module reads.
  std::map<int, std::function<double(double)>> floats;
  void setFloat(int field, double v)
  {
    floats[field] = [v](double) { return v; };
  }
  std::map<int, int32_t> longs;
  std::map<int, std::array<uint8_t, 3>> colors; // blue, green, red
  std::map<int, void*> inputs;
  std::map<int, void*> geos;
  std::map<void*, std::vector<Segment>> shapes;
  std::map<void*, std::array<double, 4>> bounds;
  std::vector<int> curveOptions;
  // Every GeoGetCurves call after the first delivers this many more
  // segments (copies of the first) than the call before: an outline that
  // changes between two passes.
  int curvesGrowth = 0;
  std::map<void*, std::vector<void*>> children; // KLGeoChildren
  int renderFrees = 0;                            // KLRenderPicFree calls
  int curvesResult = 1;
  std::map<void*, int> renderCalls;
  // KLRenderPic answers null this many times for a handle before lending its
  // picture (a picture not rendered yet); KLRequestKeepGet/Set keep one value.
  std::map<void*, int> renderMisses;
  int32_t keep = 0;
  // KLPicScale and KLPicScaleInto scale by the nearest pixel; each call is
  // kept with a copy of the picture it was given.
  struct ScaleCall {
    int w, h, mode; // mode -1: KLPicScale
    uint32_t fill;
    int x, y, sw, sh;
    std::vector<uint8_t> pixels;
  };
  std::vector<ScaleCall> scaleCalls;
  // KLGeoRenderMask fills the geometry with GeoFillPicture; 0 here makes it
  // fail with "Mask failed".
  struct MaskCall {
    int method;
    std::array<uint8_t, 4> colour;
    double blur, offsetX, offsetY;
  };
  std::vector<MaskCall> maskCalls;
  int maskResult = 1;
  int abortAfter = -1; // KLRenderAborted answers 1 once it was asked more often than this
  int abortCalls = 0;
  int picNewBudget = -1; // KLPicNew/KLPicNew64/KLPicCopy fail once this many succeeded

  static constexpr intptr_t kPreviousTrack = 0x7E57;

  // The host keeps this picture and lends it for every render of the handle.
  void addRender(void* handle, KLPicture* pic);
  // Pictures the module made and still holds (results not yet released).
  std::set<KLPicture*> alive;
  void release(KLPicture* pic);

  static FakeHost* current;

private:
  std::map<void*, KLPicture*> renders_;
  std::u16string translated_;
  std::string translatedContext_, translatedText_;
  bool translationFresh_ = false;
  int fieldCount_ = 0;

  friend struct FakeServices;
  std::string resolve(const std::string& line);
};

// A result picture of the module, released to the fake host when it goes.
struct PicRelease {
  void operator()(KLPicture* p) const
  {
    if (p) FakeHost::current->release(p);
  }
};
using Result = std::unique_ptr<KLPicture, PicRelease>;

// A picture of the test's own (not the host's, not the module's).
struct PicDestroy {
  void operator()(KLPicture* p) const;
};
using Pic = std::unique_ptr<KLPicture, PicDestroy>;

Pic makePic(int w, int h, std::array<uint8_t, 4> bgra = {0, 0, 0, 0}, int x = 0, int y = 0);
Pic makePic64(int w, int h, std::array<uint16_t, 4> bgra, int x = 0, int y = 0);
inline uint8_t* px(const KLPicture* p, int x, int row) { return p->Pixels32 + (size_t(row) * p->Width + x) * 4; }
inline uint16_t* px64(const KLPicture* p, int x, int row)
{
  return p->Pixels64 + (size_t(row) * p->Width + x) * 4;
}
// The blue, green, red and alpha bytes of a pixel of a 32-bit picture (x
// and row in its memory), and a rectangle of memory rows y0..y1 set to them.
inline std::array<uint8_t, 4> bgraAt(const KLPicture* p, int x, int row)
{
  std::array<uint8_t, 4> v;
  std::memcpy(v.data(), px(p, x, row), 4);
  return v;
}
inline void fillBgra(KLPicture* p, int x0, int y0, int x1, int y1, std::array<uint8_t, 4> v)
{
  for (int r = y0; r < y1; ++r)
    for (int c = x0; c < x1; ++c) std::memcpy(px(p, c, r), v.data(), 4);
}

// The alpha bytes of a picture, one text row per memory row ("255 127 ...").
std::string alphaRows(const KLPicture* p);
