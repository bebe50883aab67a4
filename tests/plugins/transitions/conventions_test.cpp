// What every transition of the module keeps to: A at the start and B at the
// end (but for the pens some show from the start, and the exceptions each
// transition states), TransType as an exchange of the inputs, the depth check,
// every output pixel written, clamped Long values, and the same bytes on any
// thread.
#include "testmodule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>

namespace {

using Longs = std::vector<std::pair<std::string, int32_t>>;

// One transition with one set of parameter values.
struct Variant {
  std::string sign;
  Longs longs;
  std::string label() const
  {
    std::string s = sign;
    for (const auto& [name, value] : longs) s += " " + name + "=" + std::to_string(value);
    return s;
  }
};

const char* const kPush = "Band Push (TR plug-in SDK effect)";
const char* const kSlide = "Band Slide (TR plug-in SDK effect)";
const char* const kWipe = "Band Wipe (TR plug-in SDK effect)";
const char* const kBuilder = "Builder (TR plug-in SDK effect)";
const char* const kCenter = "Center Zoom (TR plug-in SDK effect)";
const char* const kChess = "Chess Wipe (TR plug-in SDK effect)";
const char* const kCorner = "Corner Zoom(TR plug-in SDK effect)";
const char* const kCarpet = "Flying Carpet (TR plug-in SDK effect)";
const char* const kPushT = "Push (TR plug-in SDK effect)";
const char* const kRotation = "Rotation (TR plug-in SDK effect)";
const char* const kSlideT = "Slide (TR plug-in SDK effect)";
const char* const kBoxes = "Sliding Boxes (TR plug-in SDK effect)";
const char* const kDoors = "Sliding Doors (TR plug-in SDK effect)";
const char* const kQuarters = "Sliding Quarters (TR plug-in SDK effect)";
const char* const kSwap = "Swap (TR plug-in SDK effect)";
const char* const kWipeT = "Wipe (TR plug-in SDK effect)";
const char* const kZoomOut = "Zoom Out (TR plug-in SDK effect)";
const char* const kClock = "Clock (TR plug-in SDK effect)";
const char* const kPinWheel = "Pin Wheel (TR plug-in SDK effect)";
const char* const kSpiral = "Spiral (TR plug-in SDK effect)";
const char* const kWiper = "Windscreen Wiper (TR plug-in SDK effect)";
const char* const kSplit = "Cross Split (TR plug-in SDK effect)";
const char* const kStretch = "Cross Stretch (TR plug-in SDK effect)";
const char* const kCube = "Cube Stretch (TR plug-in SDK effect)";
const char* const kInset = "Inset (TR plug-in SDK effect)";
const char* const kIrisCross = "Iris Cross (TR plug-in SDK effect)";
const char* const kIrisDiamond = "Iris Diamond (TR plug-in SDK effect)";
const char* const kIrisRound = "Iris Round (TR plug-in SDK effect)";
const char* const kIrisSquared = "Iris Squared (TR plug-in SDK effect)";
const char* const kIrisStar = "Iris Star (TR plug-in SDK effect)";
const char* const kPlasma = "Brightness Plasma (TR plug-in SDK effect)";
const char* const kChaos = "Chaotic Dissolve (TR plug-in SDK effect)";
const char* const kDither = "Dither Dissolve (TR plug-in SDK effect)";
const char* const kFade = "Traditional Fade (TR plug-in SDK effect)";
const char* const kFlash = "Flash Over (TR plug-in SDK effect)";
const char* const kFractal = "Fractal (KL plug-in SDK effect)";
const char* const kHilbert = "Hilbert Mosaic (TR plug-in SDK effect)";
const char* const kMosaic = "Mosaic (TR plug-in SDK effect)";
const char* const kRandom = "Random Dissolve (TR plug-in SDK effect)";
const char* const kShredder = "Shredder (TR plug-in SDK effect)";
const char* const kPaper = "It looks like smouldering paper";
const char* const kSwingDoors = "Doors (TR plug-in SDK effect)";
const char* const kVerticalDoors = "Vertical Doors (TR plug-in SDK effect)";
const char* const kBlinds = "Venetian Blinds (TR plug-in SDK effect)";
const char* const kSwing = "Swinging Door (TR plug-in SDK effect)";
const char* const kVerticalSwing = "Vertical Swinging Door (TR plug-in SDK effect)";
const char* const kOrigami = "Origami Unfold (TR plug-in SDK effect)";
const char* const kPeel = "Peel (KL plug-in SDK transition)";
const char* const kRoll = "Roll (KL plug-in SDK effect)";
const char* const kSphere = "Sphere (KL plug-in SDK effect)";
const char* const kSpinAway = "Spin Away (TR plug-in SDK effect)";

// The transitions that blend their inputs byte by byte (or over a colour).
// Peel and Roll shade their sheet colour.
bool Blending(const std::string& sign)
{
  return sign == kChaos || sign == kFade || sign == kFractal || sign == kPaper || sign == kPeel || sign == kRoll;
}

const std::vector<Variant>& Variants()
{
  static const std::vector<Variant> all = [] {
    std::vector<Variant> v;
    for (const char* sign : {kPush, kSlide, kWipe})
      for (int direction : {0, 1, 5})
        for (int bands : {2, 7, 50}) v.push_back({sign, {{"Direction", direction}, {"BandCount", bands}}});
    for (int direction : {0, 1})
      for (auto [nx, ny] : {std::pair{1, 1}, {3, 2}, {8, 8}})
        v.push_back({kBuilder, {{"Direction", direction}, {"Divide_X", nx}, {"Divide_Y", ny}}});
    for (int direction : {0, 1, 2, 3, 9}) v.push_back({kChess, {{"Direction", direction}}});
    for (int zoom : {0, 1})
      for (int width : {0, 3}) v.push_back({kCenter, {{"ZoomType", zoom}, {"BorderWidth", width}}});
    for (int zoom : {0, 1})
      for (int corner : {0, 1, 2, 3})
        for (int width : {0, 2})
          v.push_back({kCorner, {{"ZoomType", zoom}, {"Corner", corner}, {"BorderWidth", width}}});
    const std::pair<int, int> grids[] = {{1, 1}, {3, 2}, {8, 8}};
    for (const char* sign : {kPushT, kSlideT, kWipeT})
      for (int direction : {0, 1, 2, 3, 7})
        for (auto [nx, ny] : grids)
          for (int width : {0, 3})
            v.push_back({sign, {{"Direction", direction}, {"Divide_X", nx}, {"Divide_Y", ny}, {"BorderWidth", width}}});
    for (int direction : {0, 1, 7})
      for (auto [nx, ny] : grids) {
        for (int width : {0, 3})
          v.push_back({kDoors, {{"Direction", direction}, {"Divide_X", nx}, {"Divide_Y", ny}, {"BorderWidth", width}}});
        v.push_back({kSwap, {{"Direction", direction}, {"Divide_X", nx}, {"Divide_Y", ny}}});
      }
    for (int direction : {0, 1, 5}) v.push_back({kRotation, {{"Direction", direction}}});
    for (int direction : {0, 1, 2})
      for (int aa : {0, 1}) v.push_back({kCarpet, {{"Direction", direction}, {"Anti-Aliasing", aa}}});
    for (const char* sign : {kBoxes, kQuarters, kZoomOut}) v.push_back({sign, {}});
    for (int clockwise : {0, 1})
      for (auto [nx, ny] : grids)
        for (int width : {0, 3})
          v.push_back(
              {kClock, {{"IsClockwise", clockwise}, {"Divide_X", nx}, {"Divide_Y", ny}, {"BorderWidth", width}}});
    for (int smoothing : {1, 2, 3, 9})
      v.push_back({kClock, {{"Divide_X", 3}, {"Divide_Y", 2}, {"BorderWidth", 2}, {"SmoothingFactor", smoothing}}});
    for (int clockwise : {0, 1})
      for (int aa : {0, 1}) v.push_back({kPinWheel, {{"IsClockwise", clockwise}, {"Anti-Aliasing", aa}}});
    for (int width : {1, 8, 128}) v.push_back({kSpiral, {{"Line width", width}}});
    for (int side : {0, 1, 5})
      for (auto [nx, ny] : grids)
        for (int width : {0, 3})
          v.push_back({kWiper, {{"WiperDir", side}, {"Divide_X", nx}, {"Divide_Y", ny}, {"BorderWidth", width}}});
    for (int direction : {0, 1, 5})
      for (auto [nx, ny] : grids)
        for (int width : {0, 3}) {
          const Longs l = {{"Direction", direction}, {"Divide_X", nx}, {"Divide_Y", ny}, {"BorderWidth", width}};
          for (const char* sign : {kSplit, kIrisCross, kIrisDiamond, kIrisSquared, kIrisRound, kIrisStar})
            v.push_back({sign, l});
          Longs aa = l, smooth = l;
          aa.push_back({"Anti-Aliasing", 1});
          v.push_back({kIrisRound, aa});
          smooth.push_back({"SmoothingFactor", nx == 1 ? 1 : 3});
          v.push_back({kIrisStar, smooth});
        }
    for (const char* sign : {kStretch, kCube})
      for (int direction : {0, 1, 2, 3, 7})
        for (auto [nx, ny] : grids)
          for (int width : {0, 3})
            v.push_back({sign, {{"Direction", direction}, {"Divide_X", nx}, {"Divide_Y", ny}, {"BorderWidth", width}}});
    for (int corner : {0, 1, 2, 3, 4, -1})
      for (auto [nx, ny] : grids)
        for (int width : {0, 3})
          v.push_back({kInset, {{"Direction", corner}, {"Divide_X", nx}, {"Divide_Y", ny}, {"BorderWidth", width}}});
    for (int dark : {0, 1})
      for (int cut : {0, 1}) v.push_back({kPlasma, {{"DARK2LIGHT", dark}, {"VA_CUT", cut}}});
    for (const char* sign : {kChaos, kDither, kFade, kHilbert, kMosaic, kRandom, kFractal, kPaper})
      v.push_back({sign, {}});
    for (int variation = 0; variation <= 9; ++variation) v.push_back({kFlash, {{"Variation", variation}}});
    v.push_back({kFractal, {{"Random Seed", 7}}});
    for (int direction : {0, 1, 2, 3, 5}) v.push_back({kShredder, {{"Direction", direction}}});
    v.push_back({kPaper, {{"Variations of Transition", 1}}});
    for (const char* sign : {kSwingDoors, kVerticalDoors})
      for (int closing : {0, 1})
        for (auto [nx, ny] : grids)
          for (int width : {0, 3})
            for (int aa : {0, 1})
              v.push_back({sign, {{"IsDoorClosing", closing}, {"Divide_X", nx}, {"Divide_Y", ny},
                                  {"BorderWidth", width}, {"IsAntiAlias", aa}}});
    for (int unfolding : {0, 1})
      for (auto [nx, ny] : grids)
        for (int width : {0, 3})
          for (int aa : {0, 1})
            v.push_back({kOrigami, {{"IsUnfolding", unfolding}, {"Divide_X", nx}, {"Divide_Y", ny},
                                    {"BorderWidth", width}, {"IsAntiAlias", aa}}});
    for (const char* sign : {kSwing, kVerticalSwing})
      for (int closing : {0, 1})
        for (int hinge : {0, 1})
          for (auto [nx, ny] : grids)
            for (int width : {0, 3})
              for (int aa : {0, 1})
                v.push_back({sign, {{"IsDoorClosing", closing}, {sign == kSwing ? "IsLeftDoor" : "IsTopDoor", hinge},
                                    {"Divide_X", nx}, {"Divide_Y", ny}, {"BorderWidth", width}, {"IsAntiAlias", aa}}});
    for (int blinds : {1, 8, 20})
      for (int width : {0, 3})
        for (int smoothing : {0, 2})
          v.push_back({kBlinds, {{"NumberOfBlinds", blinds}, {"BorderWidth", width}, {"SmoothingFactor", smoothing}}});
    for (int corner : {0, 1, 2, 3, 5})
      for (int transparent : {0, 1}) {
        for (int direction : {0, 1})
          v.push_back({kPeel, {{"Corner", corner}, {"Transparent", transparent}, {"Direction", direction}}});
        v.push_back({kRoll, {{"Corner", corner}, {"Transparent", transparent}}});
      }
    for (int direction : {0, 1, 2, 3, 7}) v.push_back({kSphere, {{"Direction", direction}}});
    for (int direction : {0, 1, 2, 3, 9})
      for (auto [nx, ny] : grids)
        for (int aa : {0, 1})
          for (int sharp : {0, 1})
            v.push_back({kSpinAway,
                         {{"Direction", direction}, {"Divide_X", nx}, {"Divide_Y", ny}, {"IsAntiAlias", aa},
                          {"SharpTines", sharp}}});
    return v;
  }();
  return all;
}

const uint8_t kPen[3] = {0x10, 0x20, 0x30}; // blue, green, red
const uint32_t kPenPixel = 0xFF302010u;

fake::Clip ClipFor(const Variant& v)
{
  const fake::Effect& e = Transition(v.sign);
  fake::Clip clip = MakeClip(e, v.longs);
  for (const char* colour : {"Color", "Corner Zoom"})
    if (e.id(colour) >= 0 && e.field(colour)->type == "RGBcolor") clip.setColor(e.id(colour), kPen[0], kPen[1], kPen[2]);
  return clip;
}

// The even mix of Windscreen Wiper: every byte halfway, rounded down.
uint32_t Mix(uint32_t a, uint32_t b)
{
  uint32_t m = 0;
  for (int shift = 0; shift < 32; shift += 8) m |= ((a >> shift & 0xFF) + (b >> shift & 0xFF)) / 2 << shift;
  return m;
}

int32_t Value(const Variant& v, const std::string& name)
{
  for (const auto& [n, value] : v.longs)
    if (n == name) return value;
  return 0;
}

struct Rect {
  int x0, y0, x1, y1;
};

// The exceptions to "A at progress 0, B at progress 1": Center Zoom and
// Corner Zoom keep the pen around their empty rectangle at the start of Zoom
// In and the end of Zoom Out. Center Zoom's square is 2b wide around the
// frame's middle, Corner Zoom's is b + 1 wide in its corner.
std::optional<Rect> PenAtEnd(const Variant& v, double p, int w, int h)
{
  const int b = Value(v, "BorderWidth");
  const bool empty = (Value(v, "ZoomType") == 0) == (p == 0);
  if (b == 0 || !empty) return std::nullopt;
  Rect r;
  if (v.sign == kCenter) {
    r = {w / 2 - b, h / 2 - b, w / 2 + b, h / 2 + b};
  } else if (v.sign == kCorner) {
    const int pen = b + 1;
    const int corner = Value(v, "Corner");
    const bool right = corner == 1 || corner == 3, bottom = corner >= 2;
    r.x0 = right ? w - pen : 0;
    r.x1 = right ? w : pen;
    r.y0 = bottom ? 0 : h - pen;
    r.y1 = bottom ? pen : h;
  } else {
    return std::nullopt;
  }
  return Rect{std::max(r.x0, 0), std::max(r.y0, 0), std::min(r.x1, w), std::min(r.y1, h)};
}

// Tile edges along a side: the nominal size length / count, the last tile
// taking the remainder.
std::vector<int> Edges(int length, int count)
{
  std::vector<int> e;
  for (int i = 0; i < count; ++i) e.push_back(i * (length / count));
  e.push_back(length);
  return e;
}

// The other exception: the transitions with a pen along a moving edge show
// it at progress 0 already, in every tile. Push "Left > Right" also shows A
// moved on by the pen's width behind it.
void PenBandsAtStart(const Variant& v, const Frames& frames, std::vector<uint32_t>& want)
{
  const int bw = Value(v, "BorderWidth");
  const bool tiledPen = v.sign == kPushT || v.sign == kSlideT || v.sign == kWipeT || v.sign == kDoors;
  if (!tiledPen || bw == 0) return;
  const int w = frames.w, h = frames.h;
  int direction = Value(v, "Direction");
  int nx = Value(v, "Divide_X"), ny = Value(v, "Divide_Y");
  if (v.sign == kDoors) {
    direction = direction == 1 ? 1 : 0;
  } else {
    if (direction < 0 || direction > 3) direction = 0;
    (direction <= 1 ? ny : nx) = 1;
  }
  const std::vector<int> xs = Edges(w, nx), ys = Edges(h, ny);
  auto pen = [&](int x, int y) { want[size_t(y) * w + x] = kPenPixel; };
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      const int x0 = xs[i], x1 = xs[i + 1], y0 = ys[j], y1 = ys[j + 1];
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          bool band;
          if (v.sign == kDoors) {
            const int m = direction == 1 ? y0 + (y1 - y0) / 2 : x0 + (x1 - x0) / 2;
            const int at = direction == 1 ? y : x;
            band = at >= m - bw && at < m + bw;
          } else if (direction == 0) {
            band = x < x0 + bw;
            if (!band && v.sign == kPushT) want[size_t(y) * w + x] = frames.a[size_t(y) * w + x - bw];
          } else if (direction == 1) {
            band = x >= x1 - bw;
          } else if (direction == 2) {
            band = y >= y1 - bw;
          } else {
            band = y < y0 + bw;
          }
          if (band) pen(x, y);
        }
      }
    }
  }
}

// The transitions whose grid stops short of the right and top edges; the
// pixels beyond it repeat the decision of the nearest grid pixel. A side
// shorter than its division count is cut into one-pixel tiles.
bool ShortGrid(const std::string& sign)
{
  return sign == kSplit || sign == kInset || sign == kIrisCross || sign == kIrisDiamond || sign == kIrisRound ||
         sign == kIrisSquared || sign == kIrisStar;
}

struct TilePixel {
  int u, v, tw, th;
};

TilePixel TileOf(const Variant& v, int w, int h, int x, int y)
{
  const int nx = std::min(std::clamp(Value(v, "Divide_X"), 1, 8), w);
  const int ny = std::min(std::clamp(Value(v, "Divide_Y"), 1, 8), h);
  const int tw = w / nx, th = h / ny;
  const int i = std::min(x / tw, nx - 1), j = std::min(y / th, ny - 1);
  return {std::min(x - i * tw, tw - 1), std::min(y - j * th, th - 1), tw, th};
}

// What the Parts state for the short-grid transitions at their ends, for one
// tile pixel: 'P' the pen, 'A' or 'B', '?' either a blend or whichever the
// shape's rounding gives, 0 the usual A at progress 0 and B at progress 1.
// "Collapsed" is the opening at its narrowest (open at 0, closed at 1),
// "full" at its widest.
char ShapeAtEnd(const Variant& v, const TilePixel& t, double p)
{
  const bool close = Value(v, "Direction") == 1;
  const bool collapsed = (p == 0) != close;
  const int b = Value(v, "BorderWidth"), e = b > 0 ? b + 2 : 0;
  const int u = t.u, y = t.v, tw = t.tw, th = t.th, cx = tw / 2, cy = th / 2;
  // The picture inside the shape.
  const char in = close ? 'A' : 'B';
  const char outside = close ? 'B' : 'A';
  if (v.sign == kSplit || v.sign == kIrisCross) {
    // Collapsed: an odd size leaves the single middle column or row open;
    // full: the pen lines the cross's rim, e x e squares at the corners.
    if (collapsed) return ((tw & 1) && u == cx) || ((th & 1) && y == cy) ? (e ? 'P' : in) : 0;
    return e && !(u >= e && u < tw - e) && !(y >= e && y < th - e) ? 'P' : 0;
  }
  if (v.sign == kIrisSquared) {
    // Collapsed: the pen square about the centre; full: the half sizes round
    // down, so an odd size leaves the last column or row outside.
    if (collapsed) return e && u >= cx - e && u < cx + e && y >= cy - e && y < cy + e ? 'P' : 0;
    return ((tw & 1) && u == tw - 1) || ((th & 1) && y == th - 1) ? (e ? 'P' : outside) : 0;
  }
  const int du = std::abs(u - cx), dv = std::abs(y - cy);
  if (v.sign == kIrisDiamond) {
    // The radius stops a hair short of the tile's half diagonal sum.
    const int r = int(std::sqrt(double(th * th / 4 + tw * tw / 4)) * 1.4084507042253522);
    if (collapsed) return e && du + dv <= e ? '?' : 0;
    return du + dv >= r ? '?' : 0;
  }
  if (v.sign == kIrisRound) {
    const bool aa = Value(v, "Anti-Aliasing") != 0;
    const int d2 = du * du + dv * dv;
    if (collapsed) {
      if (aa) return d2 < (b + 1) * (b + 1) ? '?' : 0;
      return d2 < b * b ? 'P' : 0;
    }
    const double rho = std::sqrt(double(tw) * tw + double(th) * th) / 2;
    // Full: the disc's limit is the truncated square of the single-precision
    // radius, one below the corner's d2 on an even tile.
    if (aa) return std::sqrt(double(d2)) > rho - 1 ? '?' : 0;
    return d2 >= int(rho * rho) - 1 ? '?' : 0;
  }
  if (v.sign == kIrisStar) {
    const int smoothing = Value(v, "SmoothingFactor");
    const int reach = int(1.5 * b) + 1 + (smoothing >= 1 && smoothing <= 3 ? 2 * smoothing + 1 : 0);
    if (collapsed) return b && du <= reach && dv <= reach ? '?' : 0;
    // Full: the notches between the points reach the tile's sides, where the
    // truncated radius and vertices may leave two border pixels outside.
    const bool border = u < 2 || y < 2 || u >= tw - 2 || y >= th - 2;
    return border || (smoothing >= 1 && smoothing <= 3) ? '?' : 0;
  }
  if (v.sign == kInset && p == 0 && b) {
    const int corner = Value(v, "Direction");
    const bool right = corner == 1 || corner == 3, bottom = corner == 2 || corner == 3;
    const bool cu = right ? u >= tw - b : u < b, cv = bottom ? y < b : y >= th - b;
    return cu && cv ? 'P' : 0;
  }
  return 0;
}

// Applies the short-grid ends to the wanted frame; free marks the pixels left
// open. Iris Star sets alpha 255 wherever it has filtered, which at its full
// end is the whole tile.
void ShapeEnds(const Variant& v, const Frames& frames, double p, std::vector<uint32_t>& want, std::vector<bool>& free)
{
  if (!ShortGrid(v.sign)) return;
  const bool full = (p == 0) == (Value(v, "Direction") == 1);
  for (int y = 0; y < frames.h; ++y)
    for (int x = 0; x < frames.w; ++x) {
      const size_t i = size_t(y) * frames.w + x;
      const char c = ShapeAtEnd(v, TileOf(v, frames.w, frames.h, x, y), p);
      if (c == 'P') want[i] = kPenPixel;
      else if (c == 'A') want[i] = frames.a[i];
      else if (c == 'B') want[i] = frames.b[i];
      else if (c == '?') free[i] = true;
      if (v.sign == kIrisStar && full) want[i] |= 0xFF000000u;
    }
}

int Brightness(uint32_t px) { return 30 * int(px >> 16 & 0xFF) + 59 * int(px >> 8 & 0xFF) + 11 * int(px & 0xFF); }

// The dissolves' own exceptions at the ends. Brightness Plasma: with Cut Va,
// A's pure white (dark to light) or pure black pixels stay A at the end;
// without, B's pure black (dark to light) or pure white pixels show B from the
// start. Dither Dissolve shows B in every block's centre cell from the start,
// Mosaic its first cell. Fractal ends on B's colours with alpha 255.
// Smouldering Paper glows where the heights lie within the band at the ends.
void DissolveEnds(const Variant& v, const Frames& frames, double p, std::vector<uint32_t>& want,
                  std::vector<bool>& free)
{
  const int w = frames.w, h = frames.h;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x;
      if (v.sign == kPlasma) {
        const bool dark = Value(v, "DARK2LIGHT") != 0, cut = Value(v, "VA_CUT") != 0;
        const int edge = dark ? (cut ? 25500 : 0) : (cut ? 0 : 25500);
        if (cut && p == 1 && Brightness(frames.a[i]) == edge) want[i] = frames.a[i];
        if (!cut && p == 0 && Brightness(frames.b[i]) == edge) want[i] = frames.b[i];
      } else if (v.sign == kDither && p == 0 && x % 9 == 4 && y % 9 == 4) {
        want[i] = frames.b[i];
      } else if (v.sign == kFractal && p == 1) {
        want[i] |= 0xFF000000u;
      } else if (v.sign == kPaper) {
        free[i] = true; // checked below: A or B, or an opaque grey of the glow
      }
    }
  if (v.sign == kMosaic && p == 0) {
    // Cell 38 (column 8, row 3) where no later cell of the loop overwrites it.
    const float cw = float(w * 0.1), ch = float(h * 0.1);
    std::vector<int> last(want.size(), -1);
    static const int order[100] = {38, 58, 13, 15, 51, 27, 10, 19, 86, 49, 67, 84, 60, 25, 43, 89, 83, 37, 66, 78,
                                   95, 54, 31, 45, 82, 5,  94, 53, 61, 96, 28, 88, 85, 6,  65, 3,  62, 34, 20, 44,
                                   18, 22, 57, 79, 70, 59, 48, 29, 90, 16, 14, 81, 33, 36, 71, 75, 93, 39, 21, 2,
                                   17, 74, 73, 56, 97, 91, 99, 26, 52, 80, 76, 87, 23, 98, 11, 46, 63, 41, 7,  42,
                                   47, 92, 35, 64, 40, 50, 68, 9,  77, 69, 12, 55, 0,  30, 4,  32, 72, 1,  8,  24};
    for (int oy = 0; float(oy) < ch; ++oy)
      for (int ox = 0; float(ox) < cw; ++ox)
        for (int k = 0; k < 100; ++k) {
          const int x = int(float(order[k] % 10) * cw) + ox, y = int(float(order[k] / 10) * ch) + oy;
          if (x < w && y < h) last[size_t(y) * w + x] = k;
        }
    for (size_t i = 0; i < want.size(); ++i)
      if (last[i] == 0) want[i] = frames.b[i];
  }
}

// Sphere at both ends shows its picture drawn slightly together over the
// background colour; Roll at the end keeps the visible half of the roll, R
// wide, at the far edge. Both are checked pixel for pixel in their own tests.
void ThreeDEnds(const Variant& v, const Frames& frames, double p, std::vector<uint32_t>& want, std::vector<bool>& free)
{
  const int w = frames.w, h = frames.h;
  if (v.sign == kSphere) {
    free.assign(free.size(), true);
    return;
  }
  if (v.sign == kPeel) {
    // Mirrored axes count from 1, so on a tiny frame the far corner's fold
    // coordinate can equal the whole travel 2D and that pixel never leaves.
    int corner = Value(v, "Corner");
    if (corner < 0 || corner > 3) corner = 0;
    const bool backward = Value(v, "Direction") == 1;
    if ((p == 1) == backward) return;
    const int d = int(std::sqrt(double(w) * w + double(h) * h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int a = corner == 1 || corner == 3 ? w - x : x, b = corner >= 2 ? h - y : y;
        const size_t i = size_t(y) * w + x;
        if (a + b >= 2 * d) want[i] = backward ? frames.b[i] : frames.a[i];
      }
    return;
  }
  if (v.sign != kRoll || p != 1) return;
  int corner = Value(v, "Corner");
  if (corner < 0 || corner > 3) corner = 0;
  const int n = corner <= 1 ? w : h, reach = int(0.1 * n + 0.5) + 1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int along = corner <= 1 ? x : y;
      const bool farEdge = corner == 0 || corner == 3 ? along >= n - reach : along < reach;
      if (farEdge) free[size_t(y) * w + x] = true;
    }
}

bool Glow(uint32_t px)
{
  return px >> 24 == 0xFF && (px & 0xFF) == (px >> 8 & 0xFF) && (px & 0xFF) == (px >> 16 & 0xFF);
}

const std::vector<std::pair<int, int>> kSizes = {{1, 1}, {2, 3}, {7, 5}, {33, 17}, {64, 48}};

// Venetian Blinds at its ends: at 0 the pen band lies under every blind's
// top; at 1 each blind's opened rows show B one row higher (the top row its
// own), below the rows its truncated height leaves to A and the pen. The box
// filter blends around the boundaries.
void BlindsEnds(const Variant& v, const Frames& frames, double p, std::vector<uint32_t>& want,
                std::vector<bool>& free)
{
  if (v.sign != kBlinds) return;
  const int n = Value(v, "NumberOfBlinds"), bw = Value(v, "BorderWidth"), w = frames.w, h = frames.h;
  const int hv = Value(v, "SmoothingFactor") == 2 ? 4 : 0;
  const double d = double(h) / n;
  const int s = p == 0 ? 0 : int(d);
  for (int m = 0; m < n; ++m) {
    const int g = int(d * m), t = m == n - 1 ? h : int(d * (m + 1)), f = t - s;
    for (int y = g; y < t; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t i = size_t(y) * w + x;
        if (y >= f) want[i] = frames.b[size_t(std::min(g + (y - f) + 1, h - 1)) * w + x];
        else if (y >= f - bw) want[i] = kPenPixel;
        else want[i] = frames.a[i];
      }
    for (int y = std::max(f - hv, 0); y < std::min(f + hv, h); ++y)
      for (int x = 0; x < w; ++x) free[size_t(y) * w + x] = true;
  }
}

// The doors that turn in perspective never quite close: where the leaves are
// barely turned (opening at 0, closing at 1) slivers of the uncovered picture
// (and the pen) show at their free edges and the leaves' picture is slightly
// foreshortened, and where they are nearly edge-on slivers of the leaves'
// picture show at their hinges: one open column at the start of the swinging
// doors and a two-column door at their end. Origami Unfold's first step folds
// by one column already (the end with Unfold on, the start without), with
// wedges of the uncovered picture along the flaps; its other end is exact.
// Anti-aliasing blends at those edges.
bool DoorSliver(const Variant& v, double p, const Frames& frames, size_t i, uint32_t px)
{
  const bool origami = v.sign == kOrigami;
  if (v.sign != kSwingDoors && v.sign != kVerticalDoors && v.sign != kSwing && v.sign != kVerticalSwing && !origami)
    return false;
  if (px == fake::kSentinel) return false;
  const bool closing = Value(v, origami ? "IsUnfolding" : "IsDoorClosing") != 0;
  const bool barelyTurned = (p == 0) != closing;
  if (origami && !barelyTurned) return false;
  if (Value(v, "IsAntiAlias") != 0) return true;
  const uint32_t uncovered = closing ? frames.a[i] : frames.b[i];
  const uint32_t leafTag = closing ? fake::kTagB : fake::kTagA;
  // The barely turned leaves are foreshortened a little, so their picture
  // shifts by a pixel or two.
  if (barelyTurned && px == uncovered) return true;
  return px >> 24 == leafTag || px == kPenPixel;
}

TEST(Conventions, StartShowsAAndEndShowsB)
{
  for (const Variant& v : Variants()) {
    SCOPED_TRACE(v.label());
    const fake::Effect& e = Transition(v.sign);
    const fake::Clip clip = ClipFor(v);
    for (auto [w, h] : kSizes) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
      const Frames frames(w, h);
      for (double p : {0.0, 1.0}) {
        std::vector<uint32_t> want = p == 0 ? frames.a : frames.b;
        if (auto pen = PenAtEnd(v, p, w, h))
          for (int y = pen->y0; y < pen->y1; ++y)
            for (int x = pen->x0; x < pen->x1; ++x) want[size_t(y) * w + x] = kPenPixel;
        if (p == 0) PenBandsAtStart(v, frames, want);
        std::vector<bool> free(want.size());
        ShapeEnds(v, frames, p, want, free);
        DissolveEnds(v, frames, p, want, free);
        BlindsEnds(v, frames, p, want, free);
        ThreeDEnds(v, frames, p, want, free);
        const fake::RenderResult r = Render(e, clip, frames, p);
        for (size_t i = 0; i < want.size(); ++i) {
          if (DoorSliver(v, p, frames, i, r.out[i])) want[i] = r.out[i];
          if (v.sign == kPaper && free[i]) {
            if (Glow(r.out[i])) want[i] = r.out[i];
            continue;
          }
          if (free[i]) want[i] = r.out[i] != fake::kSentinel ? r.out[i] : 0;
        }
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(FirstDifference(r.out, want, w), "") << "p=" << p;
      }
    }
  }
}

TEST(Conventions, TransTypeExchangesTheInputs)
{
  for (const Variant& v : Variants()) {
    SCOPED_TRACE(v.label());
    const fake::Effect& e = Transition(v.sign);
    fake::Clip normal = ClipFor(v);
    fake::Clip swapped = ClipFor(v);
    Set(swapped, e, "TransType", 1);
    const Frames frames(33, 17);
    Frames exchanged(33, 17);
    std::swap(exchanged.a, exchanged.b);
    for (double p : {0.0, 0.1, 0.37, 0.5, 0.81, 1.0}) {
      const fake::RenderResult r = Render(e, swapped, frames, p);
      EXPECT_EQ(r.result, 1);
      EXPECT_EQ(FirstDifference(r.out, Render(e, normal, exchanged, p).out, 33), "") << "p=" << p;
      // The exchange is made in the calling instance's record only.
      EXPECT_EQ(r.inputA, frames.b.data());
      EXPECT_EQ(r.inputB, frames.a.data());
      const fake::RenderResult plain = Render(e, normal, frames, p);
      EXPECT_EQ(plain.inputA, frames.a.data());
    }
  }
}

TEST(Conventions, OtherDepthsAreRefusedAndNothingIsWritten)
{
  for (const std::string& sign : kSigns) {
    SCOPED_TRACE(sign);
    const fake::Effect& e = Transition(sign);
    fake::Clip clip = MakeClip(e);
    Set(clip, e, "TransType", 1);
    const Frames frames(9, 4);
    for (int depth : {64, 16, 24, 0}) {
      const fake::RenderResult r = Render(e, clip, frames, 0.5, depth);
      EXPECT_EQ(r.result, 0);
      EXPECT_EQ(r.error, "Unsupported pixel size");
      EXPECT_TRUE(std::all_of(r.out.begin(), r.out.end(), [](uint32_t px) { return px == fake::kSentinel; }));
      EXPECT_EQ(r.inputA, frames.a.data()) << "inputs exchanged before the depth check";
    }
    const fake::RenderResult ok = Render(e, clip, frames, 0.5);
    EXPECT_EQ(ok.result, 1);
    EXPECT_EQ(ok.error, "");
  }
}

// Every output pixel is written, and with a copy of A, of B or of the pen. The
// transitions that move nothing copy each pixel from its own place.
TEST(Conventions, EveryPixelIsWrittenFromASourceOrThePen)
{
  std::vector<double> progress;
  for (int i = 0; i <= 40; ++i) progress.push_back(i / 40.0);
  for (double p : {0.001, 0.333, 0.4999, 0.5001, 0.667, 0.999}) progress.push_back(p);
  const std::vector<std::pair<int, int>> sizes = {{1, 1}, {2, 3}, {3, 2}, {7, 5}, {33, 17}, {100, 20}};

  for (const Variant& v : Variants()) {
    SCOPED_TRACE(v.label());
    const fake::Effect& e = Transition(v.sign);
    const fake::Clip clip = ClipFor(v);
    const bool inPlace = v.sign == kWipe || v.sign == kBuilder || v.sign == kChess || v.sign == kWipeT ||
                         v.sign == kClock || v.sign == kPinWheel || v.sign == kSpiral || v.sign == kWiper ||
                         v.sign == kIrisCross || v.sign == kIrisDiamond || v.sign == kIrisRound ||
                         v.sign == kIrisSquared || v.sign == kPlasma || v.sign == kDither || v.sign == kHilbert ||
                         v.sign == kMosaic || v.sign == kFlash || v.sign == kRandom || v.sign == kShredder;
    // Anti-aliased edges and smoothed pens blend the two pictures.
    const int smoothing = Value(v, "SmoothingFactor");
    // Iris Star sets alpha 255 over its star even without a filter.
    const bool blends = Value(v, "Anti-Aliasing") != 0 || Value(v, "IsAntiAlias") != 0 ||
                        (smoothing >= 1 && smoothing <= 3) || v.sign == kIrisStar || Blending(v.sign);
    for (auto [w, h] : sizes) {
      const Frames frames(w, h);
      for (double p : progress) {
        const fake::RenderResult r = Render(e, clip, frames, p);
        ASSERT_EQ(r.result, 1);
        for (size_t i = 0; i < r.out.size(); ++i) {
          const uint32_t px = r.out[i];
          const uint32_t tag = px >> 24;
          const int x = int(px & 0xFFF), y = int(px >> 12 & 0xFFF);
          bool ok = px == kPenPixel || ((tag == fake::kTagA || tag == fake::kTagB) && x < w && y < h);
          if (inPlace) ok = ok && (px == kPenPixel || (x == int(i % w) && y == int(i / w)));
          if (v.sign == kWiper) ok = ok || px == Mix(frames.a[i], frames.b[i]);
          if (blends) ok = px != fake::kSentinel;
          ASSERT_TRUE(ok) << w << "x" << h << " p=" << p << " at (" << i % w << "," << i / w
                          << "): " << Describe(px);
        }
      }
    }
  }
}

TEST(Conventions, LongValuesAreClampedToTheirDeclaredRange)
{
  for (const std::string& sign : kSigns) {
    const fake::Effect& e = Transition(sign);
    for (const fake::Field& f : e.fields) {
      // Flash Over's Variation beyond its limits acts as 4, not as the
      // nearest limit (dissolves_test.cpp).
      if (f.type != "Long" || (sign == kFlash && f.name == "Variation")) continue;
      SCOPED_TRACE(sign + " " + f.name);
      const Frames frames(37, 23);
      for (auto [value, clampedTo] : {std::pair{int32_t(f.min) - 1, f.min}, {-100000, f.min},
                                      {int32_t(f.max) + 1, f.max}, {100000, f.max}}) {
        fake::Clip wild = MakeClip(e);
        fake::Clip tame = MakeClip(e);
        Set(wild, e, f.name, value);
        Set(tame, e, f.name, int32_t(clampedTo));
        for (double p : {0.0, 0.43, 1.0}) {
          const fake::RenderResult r = Render(e, wild, frames, p);
          EXPECT_EQ(r.result, 1);
          EXPECT_EQ(FirstDifference(r.out, Render(e, tame, frames, p).out, 37), "") << value << " p=" << p;
        }
      }
    }
  }
}

TEST(Conventions, ProgressOutsideTheClipIsHeldAtItsEnds)
{
  for (const Variant& v : Variants()) {
    SCOPED_TRACE(v.label());
    const fake::Effect& e = Transition(v.sign);
    const fake::Clip clip = ClipFor(v);
    const Frames frames(33, 17);
    EXPECT_EQ(Render(e, clip, frames, -0.25).out, Render(e, clip, frames, 0.0).out);
    EXPECT_EQ(Render(e, clip, frames, 1.0000001).out, Render(e, clip, frames, 1.0).out);
    EXPECT_EQ(Render(e, clip, frames, 7.5).out, Render(e, clip, frames, 1.0).out);
  }
}

// A Direction beyond the declared items acts as the first one.
TEST(Conventions, UnknownDirectionsActAsTheFirst)
{
  const std::pair<const char*, int> cases[] = {
      {kPushT, 7}, {kSlideT, 7}, {kWipeT, 7}, {kWipeT, -1}, {kDoors, 7}, {kSwap, 7}, {kRotation, 5}, {kCarpet, 2},
      {kSplit, 5}, {kStretch, 7}, {kCube, -1}, {kInset, 4}, {kInset, -1}, {kIrisCross, 2}, {kIrisDiamond, -1},
      {kIrisRound, 7}, {kIrisSquared, 2}, {kIrisStar, 9}, {kShredder, 5}, {kShredder, -1},
      {kSphere, 7}, {kSphere, -1}, {kSpinAway, 9}, {kSpinAway, -1},
  };
  const Frames frames(33, 17);
  for (auto [sign, direction] : cases) {
    SCOPED_TRACE(::testing::Message() << sign << " Direction=" << direction);
    const fake::Effect& e = Transition(sign);
    const Longs more = {{"Divide_X", 3}, {"Divide_Y", 2}, {"BorderWidth", 2}};
    Longs unknown = {{"Direction", direction}}, first = {{"Direction", 0}};
    for (const auto& l : more)
      if (e.id(l.first) >= 0) unknown.push_back(l), first.push_back(l);
    for (double p : {0.0, 0.3, 0.5, 0.77}) {
      const fake::RenderResult r = Render(e, ClipFor({sign, unknown}), frames, p);
      EXPECT_EQ(r.result, 1);
      EXPECT_EQ(FirstDifference(r.out, Render(e, ClipFor({sign, first}), frames, p).out, 33), "") << "p=" << p;
    }
  }
}

// Tiny frames with every Long at either end of its range and every Direction
// item or an unknown one: each render succeeds and every pixel comes from a picture or the pen
// (the sanitizers watch the reads).
TEST(Conventions, TinyFramesWithEveryLimit)
{
  for (const std::string& sign : kSigns) {
    SCOPED_TRACE(sign);
    const fake::Effect& e = Transition(sign);
    std::vector<const fake::Field*> longs;
    std::vector<int32_t> directions = {9};
    const char* direction = e.id("WiperDir") >= 0 ? "WiperDir" : "Direction";
    for (const fake::Field& f : e.fields) {
      if (f.type == "Long") longs.push_back(&f);
      if (f.name == direction)
        for (const auto& item : f.items) directions.push_back(item.second);
    }
    for (auto [w, h] : {std::pair{1, 1}, {3, 3}, {7, 5}}) {
      const Frames frames(w, h);
      for (int32_t item : directions) {
        for (unsigned ends = 0; ends < (1u << longs.size()); ++ends) {
          Variant v{sign, {}};
          if (e.id(direction) >= 0) v.longs.push_back({direction, item});
          for (size_t i = 0; i < longs.size(); ++i)
            v.longs.push_back({longs[i]->name, int32_t(ends >> i & 1 ? longs[i]->max : longs[i]->min)});
          const fake::Clip clip = ClipFor(v);
          for (int k = 0; k <= 20; ++k) {
            const fake::RenderResult r = Render(e, clip, frames, k / 20.0);
            ASSERT_EQ(r.result, 1) << v.label();
            for (size_t i = 0; i < r.out.size(); ++i) {
              const uint32_t px = r.out[i];
              const uint32_t tag = px >> 24;
              // Iris Star sets alpha 255 where it has filtered.
              const bool star = sign == kIrisStar && tag == 0xFF;
              if (Blending(sign)) {
                ASSERT_NE(px, fake::kSentinel) << v.label() << " " << w << "x" << h << " p=" << k / 20.0;
                continue;
              }
              ASSERT_TRUE(px == kPenPixel || px == Mix(frames.a[i], frames.b[i]) ||
                          ((tag == fake::kTagA || tag == fake::kTagB || star) && (px & 0xFFF) < uint32_t(w) &&
                           (px >> 12 & 0xFFF) < uint32_t(h)))
                  << v.label() << " " << w << "x" << h << " p=" << k / 20.0 << ": " << Describe(px);
            }
          }
        }
      }
    }
  }
}

// A frame without pixels: nothing to write, no square size to divide by.
TEST(Conventions, EmptyFramesAreRenderedAsNothing)
{
  for (const Variant& v : Variants()) {
    SCOPED_TRACE(v.label());
    const fake::Effect& e = Transition(v.sign);
    const fake::Clip clip = ClipFor(v);
    for (auto [w, h] : {std::pair{0, 0}, {0, 5}, {5, 0}, {-3, 4}, {4, -3}}) {
      const uint32_t none = 0;
      fake::RenderJob job{&e, &clip, w, h, 0.5, 32, &none, &none};
      const fake::RenderResult r = fake::render(Module(), job);
      EXPECT_EQ(r.result, 1) << w << "x" << h;
    }
  }
}

TEST(Conventions, RendersOnSeveralThreadsGiveTheSameBytes)
{
  const std::vector<double> progress = {0.0, 0.13, 0.29, 0.5, 0.62, 0.875, 1.0};
  const Frames frames(64, 48);
  struct Job {
    const fake::Effect* effect;
    fake::Clip clip;
    double p;
    std::vector<uint32_t> alone;
  };
  std::vector<Job> jobs;
  for (const Variant& v : Variants())
    for (double p : progress) jobs.push_back({&Transition(v.sign), ClipFor(v), p, {}});
  for (Job& job : jobs) job.alone = Render(*job.effect, job.clip, frames, job.p).out;

  // Every thread renders every job, each starting at another place in the list.
  const int threads = 8;
  std::vector<std::vector<std::vector<uint32_t>>> results(threads, std::vector<std::vector<uint32_t>>(jobs.size()));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (size_t k = 0; k < jobs.size(); ++k) {
        const size_t j = (k + size_t(t) * jobs.size() / threads) % jobs.size();
        results[size_t(t)][j] = Render(*jobs[j].effect, jobs[j].clip, frames, jobs[j].p).out;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  for (int t = 0; t < threads; ++t)
    for (size_t j = 0; j < jobs.size(); ++j)
      ASSERT_EQ(results[size_t(t)][j], jobs[j].alone) << jobs[j].effect->sign << " p=" << jobs[j].p << " thread " << t;
}

} // namespace
