// AlphaEx: grows or shrinks the opaque area of its input's alpha by a signed
// radius with one of three kernel shapes (smooth, steep, halo), and can
// repaint the colours from the new alpha.
#include "effects.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>
#include <cmath>
#include <cstdlib>

namespace {

// Field ids, written while the effect is declared; they start at the
// positions the declaration gives them.
struct AlphaExIds {
  int input = 0, value = 1, affectColor = 2, mode = 3;
} alphaExIds;

struct AlphaExLabels {
  const char* description;
  const char* value;
  const char* color;
  const char* colorItems[3];
  const char* mode;
  const char* modeItems[3];
} alphaExLabels;

void AlphaEx_Labels()
{
  alphaExLabels = {"Comments...", "Shrink/Expand value", "Color", {"Not affected", "R=G=B=A", "Combine"},
                   "Mode",        {"Smooth", "Steep", "Halo"}};
}

enum Kernel { kSmooth, kSteep, kHalo };

// Kernel entry for a distance u from the centre (already less 0.5), radius
// r of magnitude d; 4096 is full strength.
int kernelEntry(Kernel kind, double u, double r, double d)
{
  switch (kind) {
  case kSteep: {
    const double v = std::max(u, 0.0);
    if (v > d) return 0;
    if (d > v + 2) return 4096;
    return int((d - v) * 0.5 * 4096);
  }
  case kHalo: {
    const double v = std::max(u, 0.0);
    return v > d ? 0 : int((1 - std::pow(v / d, 0.25)) * 4096);
  }
  default: {
    if (u > d) return 0;
    // Below half a pixel the centre entry turns negative; held at -4096 it
    // still never wins, and the products stay in range.
    const double q = u / r, v = (1 - q * q * q * q) * 4096;
    return v > -4096 ? int(v) : -4096;
  }
  }
}

std::atomic<bool> morphByLevelsOn{true};

constexpr int kFar = INT32_MAX;

// The distance form of the morph. Every output pixel takes the strongest
// product of an alpha value and the kernel entry at that pixel's distance;
// with an entry that never grows with the distance, the strongest product
// of one alpha value v is v times the entry at the nearest pixel of value v.
// So each value present in the picture costs one squared distance transform
// (a vertical pass within the kernel's rows, then the lower envelope of
// parabolas along each row), whatever the radius. Offsets beyond the
// kernel's columns may win the envelope only where their entry is not 0;
// those few pixels are measured again within the columns. `level` maps an
// alpha to the value it contributes (the alpha when growing, 255 - alpha
// when shrinking); best receives each pixel's strongest product.
// False when cancelled.
bool strongestByLevels(KLInstance* inst, const KLPicture* pic, bool shrink, const int* table, size_t tableSize,
                       int cols, int rows, int* best)
{
  const int w = pic->Width, h = pic->Height;
  const size_t n = size_t(w) * size_t(h);
  std::vector<uint8_t> value(n);
  // The rows each value occurs in, first and last (none: first > last).
  int rowFirst[256], rowLast[256];
  std::fill(rowFirst, rowFirst + 256, h);
  std::fill(rowLast, rowLast + 256, -1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x;
      const int a = pic->Pixels32[i * 4 + 3];
      const uint8_t val = uint8_t(shrink ? 255 - a : a);
      value[i] = val;
      rowFirst[val] = std::min(rowFirst[val], y);
      rowLast[val] = y;
    }
  std::fill(best, best + n, 0);
  std::vector<int> g(n), v(static_cast<size_t>(w));
  std::vector<double> bound(size_t(w) + 1);
  const int I = cols - 1, R = rows - 1;
  // Past the table the entries are 0, or the distance lies beyond the
  // window, which then holds no pixel of the value.
  const auto K = [&](int64_t D) { return D < int64_t(tableSize) ? table[D] : 0; };

  for (int level = 1; level < 256; ++level) {
    if (rowFirst[level] > rowLast[level]) continue;
    // Vertical: squared distance to the nearest pixel of this value in the
    // same column within R rows, or kFar.
    // Rows since the last pixel of the value above (then below), per
    // column; past R + 1 they stop counting, as nothing that far counts.
    int* up = v.data();
    const int stop = R + 1;
    const int y0 = std::max(rowFirst[level] - R, 0), y1 = std::min(rowLast[level] + R, h - 1);
    std::fill(up, up + w, stop);
    for (int y = y0; y <= y1; ++y) {
      const uint8_t* vr = value.data() + size_t(y) * w;
      int* gr = g.data() + size_t(y) * w;
      for (int x = 0; x < w; ++x) {
        const int u = vr[x] == level ? 0 : std::min(up[x] + 1, stop);
        up[x] = u;
        gr[x] = u;
      }
    }
    std::fill(up, up + w, stop);
    for (int y = y1; y >= y0; --y) {
      const uint8_t* vr = value.data() + size_t(y) * w;
      int* gr = g.data() + size_t(y) * w;
      for (int x = 0; x < w; ++x) {
        const int u = vr[x] == level ? 0 : std::min(up[x] + 1, stop);
        up[x] = u;
        const int m = std::min(gr[x], u);
        gr[x] = m <= R ? m * m : kFar;
      }
    }
    // Horizontal: the lower envelope of the parabolas (x - q)^2 + g(q).
    for (int y = y0; y <= y1; ++y) {
      const int* gr = g.data() + size_t(y) * w;
      int* br = best + size_t(y) * w;
      int k = -1;
      for (int q = 0; q < w; ++q) {
        if (gr[q] == kFar) continue;
        const double fq = double(gr[q]) + double(q) * q;
        double s = 0;
        while (k >= 0) {
          const int p = v[k];
          s = (fq - (double(gr[p]) + double(p) * p)) / (2.0 * (q - p));
          if (s > bound[size_t(k)]) break;
          --k;
        }
        ++k;
        v[k] = q;
        bound[size_t(k)] = k == 0 ? -1e300 : s;
      }
      if (k < 0) continue;
      // Each parabola of the envelope serves the columns between its
      // bounds; of those only the ones where its entry is not 0 matter.
      for (int seg = 0; seg <= k; ++seg) {
        const int q = v[seg], gq = gr[q];
        if (int64_t(gq) >= int64_t(tableSize)) continue;
        int xs = seg == 0 ? 0 : int(std::max(std::floor(bound[size_t(seg)]) + 1, 0.0));
        int xe = seg == k ? w - 1 : int(std::min(std::floor(bound[size_t(seg) + 1]), double(w - 1)));
        const int64_t room = int64_t(tableSize) - 1 - gq;
        int64_t reach = int64_t(std::sqrt(double(room)));
        while (reach * reach > room) --reach;
        while ((reach + 1) * (reach + 1) <= room) ++reach;
        xs = int(std::max<int64_t>(xs, q - reach));
        xe = int(std::min<int64_t>(xe, q + reach));
        const auto outside = [&](int x) {
          if (table[size_t((x - q) * (x - q) + gq)] == 0) return; // nothing nearer within the columns either
          // The envelope's pixel lies beyond the kernel's columns: the
          // nearest one within them.
          int64_t D = INT64_MAX;
          for (int i = std::max(-I, -x); i <= std::min(I, w - 1 - x); ++i)
            if (gr[x + i] != kFar) D = std::min(D, int64_t(i) * i + gr[x + i]);
          const int e = D == INT64_MAX ? 0 : K(D);
          br[x] = std::max(br[x], level * e);
        };
        const int in0 = std::max(xs, q - I), in1 = std::min(xe, q + I);
        for (int x = xs; x < std::min(in0, xe + 1); ++x) outside(x);
        for (int x = in0; x <= in1; ++x) {
          const int e = table[size_t((x - q) * (x - q) + gq)];
          br[x] = std::max(br[x], level * e);
        }
        for (int x = std::max(in1 + 1, xs); x <= xe; ++x) outside(x);
      }
    }
    if (inst->Services->KLRenderAborted(inst)) return false;
  }
  return true;
}

// The direct form: every pixel scans the whole kernel window.
bool strongestDirect(KLInstance* inst, const KLPicture* pic, bool shrink, const int* kernel, int count, int rows,
                     int* best)
{
  const int w = pic->Width, h = pic->Height;
  const auto valueAt = [&](int x, int y) {
    const int a = pic->Pixels32[(size_t(y) * w + x) * 4 + 3];
    return shrink ? 255 - a : a;
  };
  for (int y = 0; y < h; ++y) {
    const int ylo = std::max(y - rows + 1, 0), yhi = std::min(y + rows - 1, h - 1);
    for (int x = 0; x < w; ++x) {
      const int xlo = std::max(x - count + 1, 0), xhi = std::min(x + count - 1, w - 1);
      int f = 0;
      for (int yy = ylo; yy <= yhi; ++yy) {
        const int* k = kernel + std::abs(yy - y) * count;
        for (int xx = xlo; xx <= xhi; ++xx) f = std::max(f, valueAt(xx, yy) * k[std::abs(xx - x)]);
      }
      best[size_t(y) * w + x] = f;
    }
    if (inst->Services->KLRenderAborted(inst)) return false;
  }
  return true;
}

KLPicture* alphaMorph(Kernel kind, KLInstance* inst, const KLPicture* pic, double radius, double pixelAspect)
{
  const KLHostServices* s = inst->Services;
  if (!pic->Pixels32) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  KLPicture* out = s->KLPicCopy(const_cast<KLPicture*>(pic));
  if (!out) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  if (radius == 0 || !(radius == radius)) return out;

  const int w = pic->Width, h = pic->Height;
  const double d = std::min(std::fabs(radius), 1e6);
  const double pa = pixelAspect > 0 ? pixelAspect : 1;
  const double e = std::trunc(d + (kind == kSteep ? 1 : 1.999));
  // Offsets beyond the picture never land in it, so the kernel needs no more
  // room than the picture (its values still follow the full radius).
  const int count = int(std::clamp(e, 1.0, double(std::max(w, 1))));
  const int rows = int(std::clamp(std::trunc(e / pa), 1.0, double(std::max(h, 1))));
  const auto entryAt = [&](int64_t D) { return kernelEntry(kind, std::sqrt(double(D)) - 0.5, radius, d); };
  const size_t n = size_t(w) * size_t(h);
  const bool shrink = radius < 0;

  // Each entry follows the squared distance m * m + i * i alone: one table
  // by it serves the window. The distance form needs entries that never
  // grow with the distance and are never below 0 (only a radius under half
  // a pixel breaks that, where the window is tiny anyway).
  // Past (d + 0.5)^2 every entry is 0.
  const int64_t windowMax = int64_t(count - 1) * (count - 1) + int64_t(rows - 1) * (rows - 1);
  const size_t tableSize = size_t(std::min(windowMax, int64_t((d + 0.5) * (d + 0.5)) + 1) + 1);
  std::vector<int> table;
  bool monotone = morphByLevelsOn.load(std::memory_order_relaxed);
  if (monotone) {
    table.resize(tableSize);
    for (size_t D = 0; D < tableSize; ++D) {
      table[D] = entryAt(int64_t(D));
      if (table[D] < 0 || (D > 0 && table[D] > table[D - 1])) monotone = false;
    }
  }

  std::vector<int> best;
  std::vector<int> kernel;
  try {
    best.resize(std::max<size_t>(n, 1));
    if (!monotone) kernel.resize(size_t(count) * size_t(rows));
  } catch (const std::bad_alloc&) {
    s->KLPicFree(out);
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  bool done;
  if (monotone) {
    done = strongestByLevels(inst, pic, shrink, table.data(), tableSize, count, rows, best.data());
  } else {
    for (int m = 0; m < rows; ++m)
      for (int i = 0; i < count; ++i) kernel[size_t(m) * count + i] = entryAt(int64_t(m) * m + int64_t(i) * i);
    done = strongestDirect(inst, pic, shrink, kernel.data(), count, rows, best.data());
  }
  if (!done) {
    s->KLPicFree(out);
    return nullptr;
  }
  for (size_t i = 0; i < n; ++i) {
    const int own = pic->Pixels32[i * 4 + 3];
    // Growing never takes opacity away, whatever the kernel's centre; the
    // shrink's products count down from full opacity on the 4096 scale.
    const int result = shrink ? std::min((1044480 - best[i]) >> 12, own) : std::max(own, best[i] >> 12);
    out->Pixels32[i * 4 + 3] = uint8_t(result);
  }
  return out;
}

} // namespace

bool AlphaMorphByLevels(bool on) { return morphByLevelsOn.exchange(on); }

KLPicture* AlphaMorphSmooth(KLInstance* inst, const KLPicture* pic, double radius, double pixelAspect)
{
  return alphaMorph(kSmooth, inst, pic, radius, pixelAspect);
}

KLPicture* AlphaMorphSteep(KLInstance* inst, const KLPicture* pic, double radius, double pixelAspect)
{
  return alphaMorph(kSteep, inst, pic, radius, pixelAspect);
}

KLPicture* AlphaMorphHalo(KLInstance* inst, const KLPicture* pic, double radius, double pixelAspect)
{
  return alphaMorph(kHalo, inst, pic, radius, pixelAspect);
}

int AlphaEx_Declare(KLInstance* inst)
{
  if (!HostIs(inst, "Kelmora")) return 0;
  AlphaEx_Labels();
  AlphaExIds& id = alphaExIds;
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"AlphaEx KL2 native\";");
  ScriptPrintf(inst, "eff.Name = \"Filters/AlphaEx\";");
  ScriptPrintf(inst, "eff.Version = 1;");
  ScriptPrintf(inst, "eff.Description = (char *)" KL_PTR ";", KL_ADDR(alphaExLabels.description));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&AlphaEx_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&AlphaEx_RenderVideo));
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Input\", \"Input\", \"%s\" );",
               KL_ADDR(&id.input), kTextBackground);
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"FloatA\", \"Value\", \"%s\", 0x0 );",
               KL_ADDR(&id.value), alphaExLabels.value);
  const struct {
    int* id;
    const char* name;
    const char* label;
    const char* const* items;
  } selectors[] = {
    {&id.affectColor, "AffectColor", alphaExLabels.color, alphaExLabels.colorItems},
    {&id.mode, "Mode", alphaExLabels.mode, alphaExLabels.modeItems},
  };
  for (const auto& sel : selectors) {
    ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Selector\", \"%s\", \"%s\" );",
                 KL_ADDR(sel.id), sel.name, sel.label);
    for (unsigned i = 0; i < 3; ++i)
      ScriptPrintf(inst, "DataFieldSelItemAdd( &eff.df, \"%s\", \"%s\", 0x%X );", sel.name, sel.items[i], i);
  }
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int AlphaEx_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  s->KLParamSetLong(inst, alphaExIds.affectColor, 0, 1);
  s->KLParamSetFloat(inst, alphaExIds.value, 0, 0.0, 0.1);
  s->KLParamSetInput(inst, alphaExIds.input, 0, intptr_t(s->KLPreviousTrack()));
  return 1;
}

KLPicture* AlphaEx_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  void* input = s->KLParamGetInput(inst, alphaExIds.input, 0);
  if (!input) {
    s->KLSetLocalError(inst, "Input is not assigned");
    return nullptr;
  }
  const KLPicture* in = s->KLRenderPic(inst, input, inst->Time);
  if (!in) return nullptr;
  const double v = s->KLParamGetFloat(inst, alphaExIds.value, 0, inst->ClipTime);
  const int mode = s->KLParamGetLong(inst, alphaExIds.mode, 0);
  // A share of the frame width: 0.1 on a 720-pixel frame is 0.89 pixels.
  const double radius = inst->Width > 0 ? v * 6400 / inst->Width : 0;
  const auto morph = mode == 1 ? AlphaMorphSteep : mode == 2 ? AlphaMorphHalo : AlphaMorphSmooth;
  KLPicture* out = morph(inst, in, radius, inst->PixelAspect);
  if (!out) return nullptr;

  const int affect = s->KLParamGetLong(inst, alphaExIds.affectColor, 0);
  const size_t n = size_t(out->Width) * size_t(out->Height);
  if (affect == 1) {
    for (size_t i = 0; i < n; ++i) {
      uint8_t* p = out->Pixels32 + i * 4;
      p[0] = p[1] = p[2] = p[3];
    }
  } else if (affect == 2) {
    // Towards white as far as the new alpha reaches, back to the input's
    // colours as far as the input was opaque.
    for (size_t i = 0; i < n; ++i) {
      uint8_t* p = out->Pixels32 + i * 4;
      const uint8_t* q = in->Pixels32 + i * 4;
      for (int c = 0; c < 3; ++c) {
        const int x = q[c], t = x + (255 - x) * p[3] / 255;
        p[c] = uint8_t(t + (x - t) * q[3] / 255);
      }
    }
  }
  return out;
}
