// Wiper: areas of two geometries A and B painted region by region (outside
// both, inside A only, inside B only, inside both) with the background
// colour, colour A, colour B, their mix, or a gradient by the distances to
// the two outlines. The shapes are rasterised once into the red and green
// bytes of the output, so only gradient regions ask for distances.
#include "effects.h"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

// Paints two geometries and their overlap into a new picture, with one fill choice for each of
// four regions. Wiper_Declare sends the host a script that registers the effect and stores each
// field's id in wiperIds, so it must have taken effect before Wiper_Init sets defaults or
// Wiper_RenderVideo reads values through those ids. Rendering first marks coverage of A and B in
// two bytes of the output, then replaces each pixel's marks with its final colour in the same
// pass. Work is a scratch picture that lives only for the call.
struct WiperIds {
  int geoA = -1, colorA = -1, alphaA = -1, geoB = -1, colorB = -1, alphaB = -1, fillExterior = -1, hull = -1,
      backColor = -1, backAlpha = -1;
} wiperIds;

const char* const kDescription = "Generates gradient area using two geometries.";

int truncInt(double v)
{
  // NaN is the one value unequal to itself. It and values beyond an int must be caught first,
  // since converting them to int is undefined.
  if (!(v == v)) return 0;
  if (v > 1.0e9) return 1000000000;
  if (v < -1.0e9) return -1000000000;
  return int(v);
}

uint8_t alphaByte(double a)
{
  // Truncates, so 0.5 gives 127.5 and then 127; values outside 0 to 1 end at 0 or 255.
  const int v = truncInt(a * 255);
  return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

} // namespace

int Wiper_Declare(KLInstance* inst)
{
  if (!HostIs(inst, "Kelmora")) return 0;
  WiperIds& id = wiperIds;
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Wiper KL1 native\";");
  ScriptPrintf(inst, "eff.Name = \"Geometry Shading/Wiper\";");
  ScriptPrintf(inst, "eff.Version = 1;");
  ScriptPrintf(inst, "eff.Description = (char *)" KL_PTR ";", KL_ADDR(kDescription));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&Wiper_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&Wiper_RenderVideo));
  // The script writes the id returned by KLDataFieldAdd straight to the address in fid, so that
  // int must outlive this call.
  const auto field = [inst](int* fid, const char* type, const char* name, const char* label) {
    ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"%s\", \"%s\", \"%s\" );", KL_ADDR(fid), type,
                 name, label);
  };
  // The position is the stored value: 0 to 3 index the colour table in Wiper_RenderVideo, 4 and 5
  // select its gradients. Reordering would change what saved choices mean.
  const char* const fills[] = {"Background", "Color A", "Color B", "Mix A/B", "Gradient A to B", "Gradient B to A"};
  const auto items = [inst, &fills](const char* name) {
    for (unsigned i = 0; i < 6; ++i)
      ScriptPrintf(inst, "DataFieldSelItemAdd( &eff.df, \"%s\", \"%s\", 0x%X );", name, fills[i], i);
  };
  field(&id.geoA, "Geometry", "GeoA", "Shape A");
  field(&id.colorA, "RGBcolor", "ColorA", "Color A");
  field(&id.alphaA, "Alpha", "AlphaA", "AlphaA");
  field(&id.geoB, "Geometry", "GeoB", "Shape B");
  field(&id.colorB, "RGBcolor", "ColorB", "Color B");
  field(&id.alphaB, "Alpha", "AlphaB", "AlphaB");
  field(&id.fillExterior, "Selector", "FillExterior", "Exterior");
  items("FillExterior");
  const struct {
    const char* name;
    const char* label;
  } interiors[] = {{"FillInteriorA", "Interior A"}, {"FillInteriorB", "Interior B"}, {"FillIntersection", "Intersection"}};
  // These three ids are not stored. Init and rendering reach them as fillExterior + 1 to + 3, so
  // they must directly follow FillExterior in this order.
  for (const auto& f : interiors) {
    ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"Selector\", \"%s\", \"%s\" );", f.name, f.label);
    items(f.name);
  }
  field(&id.hull, "Geometry", "HullGeo", "Output Box");
  field(&id.backColor, "RGBcolor", "BackColor", "Background");
  field(&id.backAlpha, "Alpha", "BackAlpha", "Back Alpha");
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int Wiper_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const WiperIds& id = wiperIds;
  // Colour bytes run blue, green, red, which is why 255 comes first for blue.
  const uint8_t black[3] = {0, 0, 0}, white[3] = {255, 255, 255}, blue[3] = {255, 0, 0};
  s->KLParamSetColor(inst, id.colorA, 0, black, 0.25);
  s->KLParamSetColor(inst, id.colorB, 0, white, 0.3);
  s->KLParamSetColor(inst, id.backColor, 0, blue, 0.35);
  s->KLParamSetFloat(inst, id.alphaA, 0, 0.0, 1.0);
  s->KLParamSetFloat(inst, id.alphaB, 0, 0.0, 1.0);
  s->KLParamSetFloat(inst, id.backAlpha, 0, 0.0, 1.0);
  s->KLParamSetLong(inst, id.fillExterior + 1, 0, 1);
  s->KLParamSetLong(inst, id.fillExterior + 2, 0, 2);
  s->KLParamSetLong(inst, id.fillExterior + 3, 0, 3);
  return 1;
}

KLPicture* Wiper_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const WiperIds& id = wiperIds;
  if (inst->Depth != 32) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  const double t = inst->Time;
  int x0 = 0, y0 = 0, x1 = inst->Width - 1, y1 = inst->Height - 1;
  if (void* hull = s->KLParamGetGeo(inst, id.hull, 0)) {
    // Starts as the whole frame, which stays in force if the bounds call writes nothing.
    double box[4] = {0, 0, double(inst->Width), double(inst->Height)};
    s->KLGeoBounds(inst, hull, box, t);
    x0 = truncInt(box[0]);
    y0 = truncInt(box[1]);
    // x1 and y1 are the last pixels included. An edge at exactly 100 ends at pixel 99, while 100.5
    // still touches pixel 100.
    x1 = truncInt(box[2]) - (box[2] == std::trunc(box[2]) ? 1 : 0);
    y1 = truncInt(box[3]) - (box[3] == std::trunc(box[3]) ? 1 : 0);
  }
  // truncInt holds the box edges within a billion, so these differences fit even a 32-bit long.
  const long width = long(x1) - x0 + 1, height = long(y1) - y0 + 1;
  // A picture's size and origin are 16-bit; an empty or vast box gets none.
  const bool fits = width > 0 && height > 0 && width <= 32767 && height <= 32767 && x0 >= -32768 && x0 <= 32767 &&
                    y0 >= -32768 && y0 <= 32767;
  KLPicture* out = fits ? s->KLPicNew(int(width), int(height)) : nullptr;
  if (!out) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  KLPicture* work = s->KLPicNew(int(width), int(height));
  if (!work) {
    s->KLPicFree(out);
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  out->X = work->X = int16_t(x0);
  out->Y = work->Y = int16_t(y0);
  const size_t n = size_t(width) * size_t(height);

  void* a = s->KLParamGetGeo(inst, id.geoA, 0);
  void* b = s->KLParamGetGeo(inst, id.geoB, 0);
  // A shape that cannot be filled counts as empty; its text is not reported.
  char error[kGeoErrorSize + 36];
  // Fills the shape in white and copies a single byte per pixel, so A and B can share the output
  // without disturbing each other's mark.
  const auto shape = [&](void* geo, int channel) {
    if (geo && GeoFillPicture(inst, error, work, geo, t, 0xFFFFFFFFu) == 1)
      for (size_t i = 0; i < n; ++i) out->Pixels32[i * 4 + channel] = work->Pixels32[i * 4 + channel];
  };
  shape(a, 2);
  // Without this, A's white pixels could remain in the scratch picture and be copied as part of B.
  std::memset(work->Pixels32, 0, n * 4);
  shape(b, 1);

  const double pt = inst->ClipTime;
  // Rows are background, colour A, colour B and mix, matching the first four fill choices.
  uint8_t table[4][4] = {};
  const struct {
    int color, alpha;
  } entries[] = {{id.backColor, id.backAlpha}, {id.colorA, id.alphaA}, {id.colorB, id.alphaB}};
  for (int e = 0; e < 3; ++e) {
    s->KLParamGetColor(inst, entries[e].color, 0, table[e], pt);
    table[e][3] = alphaByte(s->KLParamGetFloat(inst, entries[e].alpha, 0, pt));
  }
  // The mean rounds down, alpha included: 255 and 0 give 127.
  for (int c = 0; c < 4; ++c) table[3][c] = uint8_t((table[1][c] + table[2][c]) >> 1);
  int fill[4];
  for (int r = 0; r < 4; ++r) fill[r] = s->KLParamGetLong(inst, id.fillExterior + r, 0);

  for (int row = 0; row < height; ++row) {
    const int y = y0 + row;
    for (int col = 0; col < width; ++col) {
      uint8_t* p = out->Pixels32 + (size_t(row) * size_t(width) + size_t(col)) * 4;
      // Gives 0 outside both, 1 in A only, 2 in B only, 3 in both, the order of the fill fields.
      // Only full coverage counts as inside. It must be read before p is overwritten below.
      const int region = 2 * (p[1] == 255) + (p[2] == 255);
      const int v = fill[region];
      if (v < 4) {
        std::memcpy(p, table[v < 0 ? 0 : v], 4);
        continue;
      }
      const int x = x0 + col;
      const double dA = std::fabs(s->KLGeoPointQuery(inst, a, t, x + 0.5, y + 0.5));
      const double dB = std::fabs(s->KLGeoPointQuery(inst, b, t, x + 0.5, y + 0.5));
      const double sum = dA + dB;
      // On both outlines at once the two colours share evenly.
      int k = 2048;
      if (sum > 0) {
        // k is colour B's weight out of 4096. With dA 3 and dB 1, fill 4 gives 1024, a quarter of
        // B; fill 5 gives 3072.
        k = truncInt(4096 * (v == 4 ? dB : dA) / sum);
        k = k < 0 ? 0 : k > 4096 ? 4096 : k;
      }
      // The weights total 4096, so the result cannot exceed 255.
      for (int c = 0; c < 4; ++c) p[c] = uint8_t((table[1][c] * (4096 - k) + table[2][c] * k) >> 12);
    }
    // Asked once a row; an aborted render frees both pictures and returns none.
    if (s->KLRenderAborted(inst)) {
      s->KLPicFree(work);
      s->KLPicFree(out);
      s->KLSetLocalError(inst, nullptr);
      return nullptr;
    }
  }
  s->KLPicFree(work);
  return out;
}
