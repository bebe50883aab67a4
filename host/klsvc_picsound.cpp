// Picture and sound services for plug-in modules. Every picture and sound
// buffer that crosses the module boundary is made and freed here.

#include "klsvc_picsound.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "core/klpicture.h"
#include "render/pixel/klpixel.h"

namespace klsvc {

// Each service has the exact type of its slot.
#define KL_SLOT_TYPE(name) \
  static_assert(std::is_same_v<decltype(&name), decltype(KLHostServices::name)>, #name " does not fit its slot")
// A signature changed on one side only stops the build here, instead of passing misread arguments
// when a module calls through the table.
KL_SLOT_TYPE(KLPicNew);
KL_SLOT_TYPE(KLPicNew64);
KL_SLOT_TYPE(KLPicFree);
KL_SLOT_TYPE(KLPicCopy);
KL_SLOT_TYPE(KLPicScale);
KL_SLOT_TYPE(KLPicScaleAlt);
KL_SLOT_TYPE(KLPicScaleInto);
KL_SLOT_TYPE(KLPicScaleToRect);
KL_SLOT_TYPE(KLPicToRGB24);
KL_SLOT_TYPE(KLPicWeave);
KL_SLOT_TYPE(KLPicLineDouble);
KL_SLOT_TYPE(KLPicLineDoubleCopy);
KL_SLOT_TYPE(KLSoundNew);
KL_SLOT_TYPE(KLSoundFree);
KL_SLOT_TYPE(KLSoundCopy);
KL_SLOT_TYPE(KLSoundResample);
KL_SLOT_TYPE(KLSoundSetChannels);
KL_SLOT_TYPE(KLSoundPut);
KL_SLOT_TYPE(KLSoundFromPCM);
KL_SLOT_TYPE(KLSoundToPCM);
KL_SLOT_TYPE(KLPicDeinterlace);
KL_SLOT_TYPE(KLPixelsScale);
#undef KL_SLOT_TYPE

namespace {

// Atomic because the hook can be stored while another thread is in KLPicFree; null means no hook
// is installed.
std::atomic<KLPicOwnedHook> g_ownedHook{nullptr};
// Goes up in KLSoundNew and KLSoundCopy and down in KLSoundFree, so each new way of making a
// KLSound has to count itself too.
std::atomic<int> g_soundLive{0};

// A width or height of 0 passes, so callers that divide by the size have to test for an empty
// picture themselves.
bool Has32(const KLPicture* p) { return p && p->Pixels32 && p->Width >= 0 && p->Height >= 0; }
size_t RowBytes(const KLPicture* p) { return size_t(p->Width) * 4; }
// Rows lie one after another without padding; y is not checked, so the caller keeps it within the
// picture.
uint8_t* Row32(const KLPicture* p, int y) { return p->Pixels32 + size_t(y) * RowBytes(p); }

// trunc(v) when it is a finite value well inside 64 bits.
bool Trunc(double v, int64_t& out) {
  // 9.0e15 lies just below 2^53, where doubles still hold every whole number exactly, and the
  // difference of two such results cannot overflow.
  if (!std::isfinite(v) || std::fabs(v) > 9.0e15) return false;
  out = int64_t(std::trunc(v));
  return true;
}

// A picture of the given size taking over the source's origin and last header word.
KLPicture* NewLike(const KLPicture* src, int width, int height) {
  // Only the header words are carried over; the pixels are left for the caller to fill. Null when
  // the picture cannot be made.
  KLPicture* p = KLPicCreate(width, height, 32);
  if (p) {
    p->X = src->X;
    p->Y = src->Y;
    p->Reserved = src->Reserved;
  }
  return p;
}

// Scales the whole 32-bit plane of src into a w x h block at dst (stride in bytes).
void ScaleBlock(const KLPicture* src, uint8_t* dst, int32_t dstStride, int w, int h, uint32_t filter,
                const KLSourceRect* rect = nullptr) {
  // An empty source or block leaves dst untouched. With a rect only that part of the source is
  // scaled; without one the flag stays 0 and the whole plane is used.
  if (src->Width <= 0 || src->Height <= 0 || w <= 0 || h <= 0) return;
  PixelConvert(rect ? KL_PC_USE_RECT : 0, KL_PF_BGRA, src->Pixels32, int32_t(src->Width) * 4, uint32_t(src->Width),
               uint32_t(src->Height), KL_PF_BGRA, dst, dstStride, uint32_t(w), uint32_t(h), nullptr, filter, rect,
               nullptr);
}

// The right and bottom edges are exclusive and the rectangle is cut to the picture, so an empty or
// outlying one draws nothing. The colour's bytes are stored in the order they have in memory.
void FillRect(KLPicture* t, int x0, int y0, int x1, int y1, uint32_t colour) {
  uint8_t c[4];
  std::memcpy(c, &colour, 4);
  for (int y = std::max(0, y0); y < std::min<int>(t->Height, y1); ++y)
    for (int x = std::max(0, x0); x < std::min<int>(t->Width, x1); ++x) std::memcpy(Row32(t, y) + size_t(x) * 4, c, 4);
}

}  // namespace

void KLPicSetOwnedHook(KLPicOwnedHook hook) { g_ownedHook.store(hook); }

// ---------------------------------------------------------------------------
// Pictures.

KLPicture* KLPicNew(int width, int height) { return KLPicCreate(width, height, 32); }
KLPicture* KLPicNew64(int width, int height) { return KLPicCreate(width, height, 64); }

// The hook is asked first: when it answers true for a picture, the call reports 1 and the picture
// is not destroyed here. Otherwise, and for null, the result is that of KLPicDestroy.
int KLPicFree(KLPicture* pic) {
  KLPicOwnedHook owned = g_ownedHook.load();
  if (pic && owned && owned(pic)) return 1;
  return KLPicDestroy(pic);
}

// The leading :: selects the core function; without it the name would resolve to this service and
// call itself forever.
KLPicture* KLPicCopy(KLPicture* pic) { return ::KLPicCopy(pic); }

// Stretches to exactly the size asked for, without keeping proportions. The source stays unchanged
// and the result is a separate picture.
KLPicture* KLPicScale(KLPicture* pic, int width, int height) {
  if (!Has32(pic)) return nullptr;
  KLPicture* p = NewLike(pic, width, height);
  if (p) ScaleBlock(pic, p->Pixels32, int32_t(width) * 4, width, height, 1);
  return p;
}

KLPicture* KLPicScaleAlt(KLPicture* pic, int width, int height) { return KLPicScale(pic, width, height); }

// Mode 0 stretches, mode 1 fits the whole source inside and fills the borders, and any other mode
// covers the target and crops the source. With a target given, width and height are ignored and
// that same target is returned; without one a new picture is made.
KLPicture* KLPicScaleInto(KLPicture* target, KLPicture* source, int width, int height, int mode, uint32_t fill) {
  if (!Has32(source)) return nullptr;
  KLPicture* t = target;
  if (!t) {
    // The limit applies only to a picture made here; a target passed in may be larger.
    if (width > 8192 || height > 8192) return nullptr;
    t = NewLike(source, width, height);
    if (!t) return nullptr;
  } else if (!Has32(t)) {
    return nullptr;
  }
  // From here on the size is read from the picture itself, which serves both the given and the new
  // target.
  const int W = t->Width, H = t->Height;
  if (mode == 0) {
    ScaleBlock(source, t->Pixels32, W * 4, W, H, 1);
    return t;
  }
  // The ratios below divide by the source size, so an empty source has to leave before them.
  if (source->Width <= 0 || source->Height <= 0) {  // nothing to place: all colour
    if (mode == 1) FillRect(t, 0, 0, W, H, fill);
    return t;
  }
  const double sx = double(W) / source->Width;
  const float sy = float(H) / float(source->Height);
  if (mode == 1) {
    // The smaller ratio lets the whole source fit. A 1920x1080 source in a 720x576 target gives
    // 0.375 and 0.5333, so the block is 720x405 and starts at row (576 - 405) / 2 = 85. The 0.001
    // keeps a product that lands just under a whole number from losing a pixel.
    const double scale = sx < sy ? sx : double(sy);
    const int A = std::min(W, int(scale * source->Width + 0.001));
    const int B = std::min(H, int(scale * source->Height + 0.001));
    const int C = (W - A) / 2, N = (H - B) / 2;
    ScaleBlock(source, Row32(t, N) + size_t(C) * 4, W * 4, A, B, 1);
    // Top and bottom bands take the full width, the side bands only the rows of the block, so no
    // band covers the scaled picture. Working from N + B and C + A lets the far band take the odd
    // pixel: above, 85 rows on top and 86 below.
    FillRect(t, 0, 0, W, N, fill);
    FillRect(t, 0, N + B, W, H, fill);
    FillRect(t, 0, N, C, N + B, fill);
    FillRect(t, C + A, N, W, N + B, fill);
    return t;
  }
  // Any other mode: the covering scale, centred, cut to the target.
  const double scale = sx > sy ? sx : double(sy);
  // With the larger ratio the scaled source is at least about as big as the target, so C and N
  // come out zero or negative. Their negated values are how far into the scaled source the visible
  // part begins.
  const int A = int(scale * source->Width + 0.001), B = int(scale * source->Height + 0.001);
  const int C = (W - A) / 2, N = (H - B) / 2;
  KLSourceRect r;
  // The rectangle is in 256ths of a source pixel and its last position is inclusive, hence the -
  // 256. For 1920x1080 into 720x576 the scale is 0.5333, A is 1024 and C is -152, so FirstX is 285
  // * 256 and LastX is 1634 * 256: 1350 source columns for 720 target columns.
  r.FirstX = int32_t(std::lround(-C * 256.0 / scale));
  r.FirstY = int32_t(std::lround(-N * 256.0 / scale));
  r.LastX = r.FirstX + int32_t(std::lround(W * 256.0 / scale)) - 256;
  r.LastY = r.FirstY + int32_t(std::lround(H * 256.0 / scale)) - 256;
  ScaleBlock(source, t->Pixels32, W * 4, W, H, 1, &r);
  return t;
}

// The rectangle is left, top, right, bottom and may have fractional edges. The result covers each
// pixel the rectangle touches, has its origin there, and expresses partly covered edges through
// alpha.
KLPicture* KLPicScaleToRect(KLPicture* pic, const double* rect) {
  if (!Has32(pic) || !rect) return nullptr;
  int64_t L, R, Tp, Bt;
  // The 0.001 lets a coordinate such as 19.9995 count as 20, so rounding noise does not add a
  // nearly empty column or row.
  if (!Trunc(rect[0] + 0.001, L) || !Trunc(rect[2] + 0.001, R) || !Trunc(rect[1] + 0.001, Tp) ||
      !Trunc(rect[3] + 0.001, Bt))
    return nullptr;
  // The far edge is rounded up to take in a partly covered pixel, and a rectangle with no extent
  // still gets one pixel.
  if (double(R) < rect[2]) ++R;
  if (R == L) R = L + 1;
  if (double(Bt) < rect[3]) ++Bt;
  if (Bt == Tp) Bt = Tp + 1;
  const int64_t w = R - L, h = Bt - Tp;
  // The origin is stored in 16-bit fields, so a position outside their range is refused rather
  // than wrapped. An inverted rectangle is refused as well.
  if (w <= 0 || h <= 0 || w > 32767 || h > 32767 || L < INT16_MIN || L > INT16_MAX || Tp < INT16_MIN ||
      Tp > INT16_MAX)
    return nullptr;
  KLPicture* p = KLPicCreate(int(w), int(h), 32);
  if (!p) return nullptr;
  p->X = int16_t(L);
  p->Y = int16_t(Tp);
  p->Reserved = pic->Reserved;
  const int64_t sw = pic->Width, sh = pic->Height;
  // The index mapping below needs at least one source pixel, so for an empty source the picture is
  // returned as created.
  if (sw == 0 || sh == 0) return p;
  // Coverage of the first and last column and row in 256ths.
  auto cover = [](double v) { return int64_t(std::clamp(std::trunc(v * 256.0), 0.0, 256.0)); };
  std::vector<int64_t> cx(size_t(w), 256), cy(size_t(h), 256);
  // For a rectangle from 10.25 to 20.5, L is 10 and w is 11. The last column gets 20.5 + 1 - 10 -
  // 11 = 0.5, or 128, and the first gets 0.75, or 192; columns between stay at 256.
  cx[size_t(w - 1)] = cover(rect[2] + 1 - double(L) - double(w));
  cx[0] = cover(1 - rect[0] + double(L));
  cy[size_t(h - 1)] = cover(rect[3] + 1 - double(Tp) - double(h));
  cy[0] = cover(1 - rect[1] + double(Tp));
  for (int64_t i = 0; i < h; ++i) {
    // Takes the nearest source row at or before the position; as i is below h, the index stays
    // below sh. Columns are chosen the same way, without blending.
    const uint8_t* srow = Row32(pic, int(i * sh / h));
    uint8_t* drow = Row32(p, int(i));
    for (int64_t j = 0; j < w; ++j) {
      uint8_t* d = drow + j * 4;
      std::memcpy(d, srow + (j * sw / w) * 4, 4);
      // The product of two 256ths is in 65536ths. Only alpha is reduced, the colour bytes stay as
      // they are: 192 * 256 turns an alpha of 255 into 191.
      const int64_t c = cx[size_t(j)] * cy[size_t(i)];
      if (c < 65536) d[3] = uint8_t(d[3] * c / 65536);
    }
  }
  return p;
}

// Copies the first three bytes of each pixel in their stored order and drops the fourth, with no
// padding between rows. The block comes from malloc; an empty picture still gets one byte, so null
// always means failure.
uint8_t* KLPicToRGB24(KLPicture* pic) {
  if (!Has32(pic)) return nullptr;
  const size_t n = size_t(pic->Width) * size_t(pic->Height);
  uint8_t* out = static_cast<uint8_t*>(std::malloc(n ? n * 3 : 1));
  if (!out) return nullptr;
  for (size_t i = 0; i < n; ++i) std::memcpy(out + 3 * i, pic->Pixels32 + 4 * i, 3);
  return out;
}

// Copies every second row of the source into the target, matched by frame position through the two
// Y origins. A nonzero field takes the even frame rows, zero the odd ones. The 64-bit and 32-bit
// planes are each copied only if both pictures have them.
uint32_t* KLPicWeave(KLPicture* target, KLPicture* source, int field) {
  if (!target || !source || target->Width < 0 || target->Height < 0 || source->Width < 0 || source->Height < 0)
    return nullptr;
  const bool both32 = target->Pixels32 && source->Pixels32;
  const bool both64 = target->Pixels64 && source->Pixels64;
  // Never read past the source: rows it does not have are skipped, and no
  // more columns are copied than it holds.
  const size_t cols = size_t(std::min(target->Width, source->Width));
  // The result points just past the last 32-bit row copied, or at the start of the plane when none
  // was. It is therefore also null for a target without a 32-bit plane, even if 64-bit rows were
  // copied.
  uint8_t* end = target->Pixels32;
  for (int r = 0; r < target->Height; ++r) {
    // Parity counts from the frame's top, not the picture's: with a target Y of 3 and a nonzero
    // field, rows 1, 3, 5 are written, which are frame rows 4, 6, 8.
    const int frameRow = target->Y + r;
    if (((frameRow & 1) == 0) != (field != 0)) continue;
    const int sr = frameRow - source->Y;
    if (sr < 0 || sr >= source->Height) continue;
    if (both64)
      std::memcpy(target->Pixels64 + size_t(r) * target->Width * 4, source->Pixels64 + size_t(sr) * source->Width * 4,
                  cols * 8);
    if (both32) {
      std::memcpy(Row32(target, r), Row32(source, sr), cols * 4);
      end = Row32(target, r) + cols * 4;
    }
  }
  return reinterpret_cast<uint32_t*>(end);
}

// Keeps one field and rebuilds the other from it: a nonzero field rewrites the odd rows, zero the
// even ones. It can work in place because rewritten rows are computed only from rows of the other
// parity.
int KLPicLineDouble(KLPicture* pic, int field) {
  if (!Has32(pic)) return 0;
  const int h = pic->Height;
  if (h < 2) return 1;
  const size_t row = RowBytes(pic);
  const int first = field ? 1 : 0;
  if (first == 0) std::memcpy(Row32(pic, 0), Row32(pic, 1), row);
  // Interior rows become the mean of their neighbours; an edge row has only one and copies it.
  // With five rows and field 0, row 0 copies row 1, row 2 averages rows 1 and 3, and row 4 copies
  // row 3.
  for (int r = first == 0 ? 2 : 1; r + 1 < h; r += 2) {
    uint8_t* d = Row32(pic, r);
    const uint8_t* a = Row32(pic, r - 1);
    const uint8_t* b = Row32(pic, r + 1);
    for (size_t i = 0; i < row; ++i) d[i] = uint8_t((a[i] + b[i]) >> 1);
  }
  if ((h - 1) % 2 == first) std::memcpy(Row32(pic, h - 1), Row32(pic, h - 2), row);
  return 1;
}

KLPicture* KLPicLineDoubleCopy(KLPicture* pic, int field) {
  if (!Has32(pic)) return nullptr;
  // The global function is called for the copy, which then belongs to the caller; the original is
  // not changed.
  KLPicture* p = ::KLPicCopy(pic);
  if (p) KLPicLineDouble(p, field);
  return p;
}

namespace {

// Edge-adaptive deinterlacing of src's 32-bit plane into out (same size).
bool Deinterlace(const KLPicture* src, KLPicture* out, int threshold, int edge) {
  const int w = src->Width, h = src->Height;
  const size_t row = RowBytes(src);
  // Mirroring at the edges needs a second row, so a single row is copied unchanged.
  if (h < 2) {
    std::memcpy(out->Pixels32, src->Pixels32, row * size_t(h));
    return true;
  }
  // Zero selects the defaults, 20 for edge and 10 for threshold. The sign of either is irrelevant
  // because both are squared. A larger edge makes differences between the outer rows count more
  // strongly against combing.
  int64_t b = edge == 0 ? 20 : std::min<int64_t>(std::llabs(edge), 180);
  const int64_t a = threshold == 0 ? 10 : threshold;
  const int64_t E = b * b, limit = 4 * a * a;
  // Rows -1 and h mirror rows 1 and h - 2.
  auto at = [&](int y) { return Row32(src, y < 0 ? 1 : y >= h ? h - 2 : y); };
  std::vector<int64_t> comb;
  try {
    // The two zero rows let the sum over three rows run at the top and bottom without a special
    // case.
    comb.assign(size_t(w) * size_t(h + 2), 0);  // C(-1) .. C(h), the outer two 0
  } catch (const std::bad_alloc&) {
    return false;
  }
  auto C = [&](int y, int x) -> int64_t& { return comb[size_t(y + 1) * size_t(w) + size_t(x)]; };
  for (int y = 0; y < h; ++y) {
    const uint8_t *u = at(y - 1), *c = at(y), *d = at(y + 1);
    for (int x = 0; x < w; ++x) {
      int64_t m[3];
      for (int k = 0; k < 3; ++k) {
        const int64_t xu = u[4 * x + k], xc = c[4 * x + k], xd = d[4 * x + k];
        // The first product is positive when the middle row is brighter or darker than both
        // neighbours, as in combing, and negative on a steady slope. The second term lowers the
        // score where the neighbours differ from each other, which suggests a real edge.
        m[k] = (xd - xc) * (xu - xc) - ((E * (xu - xd) * (xu - xd)) >> 12);
      }
      // Red, green and blue weigh 3, 6 and 1, roughly their share of brightness.
      C(y, x) = 3 * m[2] + 6 * m[1] + m[0];
    }
  }
  // Runs after all scores exist, since each pixel also needs the score of the row below. It reads
  // the original rows of src, so out must be a different buffer or blended rows would feed into
  // later ones.
  for (int y = 0; y < h; ++y) {
    const uint8_t *u = at(y - 1), *c = at(y), *d = at(y + 1);
    uint8_t* o = Row32(out, y);
    for (int x = 0; x < w; ++x) {
      // With default settings the limit is 400. Grey rows alternating between 100 and 110 score
      // 1000 each, which sums to 4000, so the 110 becomes (100 + 220 + 100) / 4 = 105. A
      // difference of 3 sums to 360 and is left alone.
      if (2 * C(y, x) + C(y - 1, x) + C(y + 1, x) > limit) {
        for (int k = 0; k < 3; ++k) o[4 * x + k] = uint8_t((u[4 * x + k] + 2 * c[4 * x + k] + d[4 * x + k]) >> 2);
        o[4 * x + 3] = c[4 * x + 3];  // a blended pixel keeps its own alpha
      } else {
        std::memcpy(o + 4 * x, c + 4 * x, 4);
      }
    }
  }
  return true;
}

}  // namespace

// Without a separate source the target is processed in place; without a target a new picture is
// returned; with both, the sizes must match. Null means failure, and the two unnamed arguments
// have no effect.
KLPicture* KLPicDeinterlace(KLPicture* target, KLPicture* source, int32_t, int threshold, int edge, int32_t) {
  if (!target && !source) return nullptr;
  if (!source || source == target) {  // in place, through a temporary picture
    if (!Has32(target)) return nullptr;
    KLPicture* tmp = KLPicCreate(target->Width, target->Height, 32);
    if (!tmp) return nullptr;
    const bool ok = Deinterlace(target, tmp, threshold, edge);
    // The result is copied back only after success, so a failed run leaves the target as it was.
    if (ok) std::memcpy(target->Pixels32, tmp->Pixels32, RowBytes(target) * size_t(target->Height));
    KLPicDestroy(tmp);
    return ok ? target : nullptr;
  }
  if (!Has32(source)) return nullptr;
  if (!target) {
    KLPicture* t = NewLike(source, source->Width, source->Height);
    if (!t) return nullptr;
    if (!Deinterlace(source, t, threshold, edge)) {
      KLPicDestroy(t);
      return nullptr;
    }
    return t;
  }
  if (!Has32(target) || target->Width != source->Width || target->Height != source->Height) return nullptr;
  return Deinterlace(source, target, threshold, edge) ? target : nullptr;
}

// Pitches are counted in pixels, not bytes. Empty sizes and null pointers make the call do
// nothing.
void KLPixelsScale(const uint32_t* source, int sourcePitch, int sourceWidth, int sourceHeight, uint32_t* target,
                   int targetPitch, int targetWidth, int targetHeight, int mode) {
  if (!source || !target || sourceWidth <= 0 || sourceHeight <= 0 || targetWidth <= 0 || targetHeight <= 0) return;
  // Multiplied in 64 bits and then checked, because the converter takes a 32-bit byte stride.
  const int64_t ss = int64_t(sourcePitch) * 4, ts = int64_t(targetPitch) * 4;
  if (ss < INT32_MIN || ss > INT32_MAX || ts < INT32_MIN || ts > INT32_MAX) return;
  // The numbering differs from the converter's: mode 1 becomes filter 2, mode 2 becomes filter 1,
  // and everything else 0.
  const uint32_t filter = mode == 1 ? 2 : mode == 2 ? 1 : 0;
  PixelConvert(0, KL_PF_BGRA, source, int32_t(ss), uint32_t(sourceWidth), uint32_t(sourceHeight), KL_PF_BGRA, target,
               int32_t(ts), uint32_t(targetWidth), uint32_t(targetHeight), nullptr, filter, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Sound.

namespace {

// trunc(rate x t1 + 0.0001) - trunc(rate x t0 + 0.0001); -1 when it cannot be held.
int64_t FrameCount(double t0, double t1, uint32_t rate) {
  // Truncating both end positions, not the length, makes adjoining buffers add up without gaps. At
  // 44100, spans of 1/24 s are 1837.5 frames long: the first gets 1837 and the second 3675 - 1837
  // = 1838. A reversed span counts as 0.
  int64_t a, b;
  if (!Trunc(double(rate) * t1 + 0.0001, b) || !Trunc(double(rate) * t0 + 0.0001, a)) return -1;
  const int64_t n = b - a;
  if (n > int64_t(UINT32_MAX)) return -1;
  return std::max<int64_t>(n, 0);
}

// Samples are interleaved, so i counts whole sample frames and the result points at channel 0.
float* Frame(const KLSound* s, int64_t i) { return s->Samples + size_t(i) * s->Channels; }

// A new buffer like s but with its own rate and channel count.
KLSound* NewLike(const KLSound* s, uint32_t rate, uint32_t channels) { return KLSoundNew(s->T0, s->T1, rate, channels); }

}  // namespace

int KLSoundLiveCount() { return g_soundLive.load(); }

// The buffer starts as silence, which the converters below rely on for frames they do not write.
// The channel count has to fit its 16-bit field.
KLSound* KLSoundNew(double t0, double t1, uint32_t rate, uint32_t channels) {
  const int64_t frames = FrameCount(t0, t1, rate);
  if (frames < 0 || channels > 0xFFFF) return nullptr;
  auto* s = static_cast<KLSound*>(std::calloc(1, sizeof(KLSound)));
  if (!s) return nullptr;
  const size_t n = size_t(frames) * channels;
  // At least one float is allocated, so an empty sound still has a Samples pointer and null means
  // out of memory.
  s->Samples = static_cast<float*>(std::calloc(n ? n : 1, sizeof(float)));
  if (!s->Samples) {
    std::free(s);
    return nullptr;
  }
  s->T0 = t0;
  s->T1 = t1;
  s->Frames = uint32_t(frames);
  s->Rate = rate;
  s->Channels = uint16_t(channels);
  ++g_soundLive;
  return s;
}

// Returns how many sounds are still alive after this one; null answers 0 without touching the
// count.
int KLSoundFree(KLSound* sound) {
  if (!sound) return 0;
  std::free(sound->Samples);
  std::free(sound);
  return --g_soundLive;
}

KLSound* KLSoundCopy(KLSound* sound) {
  if (!sound) return nullptr;
  auto* s = static_cast<KLSound*>(std::malloc(sizeof(KLSound)));
  if (!s) return nullptr;
  *s = *sound;
  const size_t n = size_t(sound->Frames) * sound->Channels;
  // The struct copy still points at the original's samples, so the copy needs its own block; on
  // failure only the struct is freed, never the shared samples.
  s->Samples = static_cast<float*>(std::malloc((n ? n : 1) * sizeof(float)));
  if (!s->Samples) {
    std::free(s);
    return nullptr;
  }
  if (n) std::memcpy(s->Samples, sound->Samples, n * sizeof(float));
  ++g_soundLive;
  return s;
}

// The size follows from the time span and rate, not from Frames: one second of stereo at 48000
// gives 32 + 48000 * 2 * 4 = 384032.
uint64_t KLSoundByteSize(const KLSound* sound) {
  if (!sound) return 0;
  const int64_t frames = std::max<int64_t>(FrameCount(sound->T0, sound->T1, sound->Rate), 0);
  return 32 + uint64_t(frames) * sound->Channels * 4;
}

// Returns s itself when the rate already matches, so a caller must compare pointers before freeing
// both. Otherwise the result is a new sound over the same time span.
KLSound* KLSoundResample(KLSound* s, uint32_t rate) {
  if (!s) return nullptr;
  if (rate == s->Rate) return s;
  if (rate == 0 || s->Rate == 0) return nullptr;  // no sample frames to map between
  KLSound* t = NewLike(s, rate, s->Channels);
  if (!t) return nullptr;
  const int ch = s->Channels;
  const int64_t sr = s->Rate, tr = rate, sf = s->Frames, tf = t->Frames;
  if (rate > s->Rate) {
    for (int64_t i = 0; i < sf; ++i) {
      // Each source frame spreads over a run of target frames, sliding linearly towards the next
      // one. From 8000 to 48000, source frame 1 fills target frames 6 to 11 in steps of a sixth.
      // The last source frame has no successor and is held.
      const int64_t start = i * tr / sr;
      const int64_t end = std::min((i + 1) * tr / sr, tf);
      const float* u = Frame(s, i);
      const float* v = i + 1 < sf ? Frame(s, i + 1) : u;
      for (int64_t m = start; m < end; ++m)
        for (int c = 0; c < ch; ++c)
          Frame(t, m)[c] = u[c] + float(m - start) * (v[c] - u[c]) / float(end - start);
    }
  } else {
    for (int64_t j = 0; j < tf; ++j) {
      // Going down, each target frame is the mean of the source frames it spans: from 48000 to
      // 8000, frame 1 averages source frames 6 to 11. Target frames past the end of the source
      // remain silent.
      const int64_t start = j * sr / tr;
      const int64_t end = std::min((j + 1) * sr / tr, sf);
      if (start >= sf) break;
      for (int c = 0; c < ch; ++c) {
        if (end <= start) {
          Frame(t, j)[c] = Frame(s, start)[c];
          continue;
        }
        double sum = 0;
        for (int64_t k = start; k < end; ++k) sum += Frame(s, k)[c];
        Frame(t, j)[c] = float(sum / double(end - start));
      }
    }
  }
  return t;
}

// As with KLSoundResample, an unchanged count returns s itself and not a copy.
KLSound* KLSoundSetChannels(KLSound* s, uint32_t n) {
  if (!s || n == 0) return nullptr;
  if (n == s->Channels) return s;
  KLSound* t = NewLike(s, s->Rate, n);
  if (!t || s->Channels == 0) return t;  // no source channel: silence
  const uint32_t sc = s->Channels;
  // Group size rounded up. Six channels to two makes groups of three, 0-2 and 3-5, each averaged.
  // Five to four makes groups of two, which leaves the fourth output without a source and
  // therefore silent.
  const uint32_t g = (sc + n - 1) / n;
  for (int64_t f = 0; f < int64_t(t->Frames); ++f) {
    const float* in = Frame(s, f);
    float* out = Frame(t, f);
    for (uint32_t k = 0; k < n; ++k) {
      if (n > sc) {
        // When channels are added, the extra ones repeat the last source channel, so mono becomes
        // the same signal everywhere.
        out[k] = in[std::min(k, sc - 1)];
        continue;
      }
      const uint32_t a = n == 1 ? 0 : k * g, b = n == 1 ? sc : std::min(sc, (k + 1) * g);
      double sum = 0;
      for (uint32_t c = a; c < b; ++c) sum += in[c];
      out[k] = b > a ? float(sum / double(b - a)) : 0.0f;
    }
  }
  return t;
}

// Overwrites the part of d that s covers when placed at time t; nothing is mixed. A sound that
// falls wholly outside d counts as success.
int KLSoundPut(KLSound* d, KLSound* s, double t) {
  if (!d || !s) return 0;
  const double len = s->T1 - s->T0;
  if (t >= d->T1 || t + len <= d->T0) return 1;
  KLSound* byChannels = KLSoundSetChannels(s, d->Channels);
  if (!byChannels) return 0;
  KLSound* conv = KLSoundResample(byChannels, d->Rate);
  // Either conversion may hand back its input, so the intermediate is freed only if it is neither
  // the caller's sound nor the one still in use.
  if (byChannels != s && byChannels != conv) KLSoundFree(byChannels);
  if (!conv) return 0;
  // first is where writing starts in d and from is how much of the sound is skipped. At 48000, a
  // sound starting half a second before d skips 24000 frames and writes from frame 0.
  int64_t first = 0, from = 0, end = d->Frames;
  bool ok = true;
  if (t < d->T0)
    ok = Trunc((d->T0 - t) * d->Rate + 0.0001, from);
  else
    ok = Trunc((t - d->T0) * d->Rate + 0.0001, first);
  if (ok && t + len <= d->T1) ok = Trunc((t + len - d->T0) * d->Rate + 0.0001, end);
  if (ok) {
    end = std::min<int64_t>(end, d->Frames);
    first = std::clamp<int64_t>(first, 0, end);
    from = std::max<int64_t>(from, 0);
    // Limited by both the room left in d and the frames left in the converted sound, as their
    // rounding can differ by a frame.
    const int64_t count = std::min(end - first, int64_t(conv->Frames) - from);
    // Offsets are whole sample frames, so channels never shift.
    if (count > 0) std::memcpy(Frame(d, first), Frame(conv, from), size_t(count) * d->Channels * sizeof(float));
  }
  if (conv != s) KLSoundFree(conv);
  return 1;
}

// Fills d from its first frame by picking source frames without interpolation. Frames of d beyond
// the end of the PCM data keep their contents.
int KLSoundFromPCM(KLSound* d, const void* bytes, int32_t count, uint32_t rate, uint32_t channels, int bits) {
  if (!d || !bytes || count < 0 || channels == 0 || d->Rate == 0) return 0;
  if (bits != 8 && bits != 16) return 0;
  const int bps = bits / 8;
  // An incomplete sample frame at the end is dropped: 10 bytes of 16-bit stereo hold 2 whole
  // frames.
  const int64_t whole = int64_t(count) / (int64_t(channels) * bps);
  const float step = float(rate) / float(d->Rate);
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  for (int64_t i = 0; i < int64_t(d->Frames); ++i) {
    // PCM at 22050 going into a 44100 sound has a step of 0.5, so each source frame is used twice.
    const int64_t sf = int64_t(float(i) * step);
    if (sf >= whole) break;
    float* out = Frame(d, i);
    for (uint32_t k = 0; k < d->Channels; ++k) {
      // Channels the PCM data lacks repeat its last one. 8-bit samples are unsigned around 128;
      // 16-bit ones are signed with the low byte first, and reading them bytewise needs no
      // alignment.
      const uint8_t* p = in + (size_t(sf) * channels + std::min(k, channels - 1)) * bps;
      out[k] = bits == 8 ? float(int(p[0]) - 128) * 0.0078125f
                         : float(int16_t(uint16_t(p[0] | p[1] << 8))) * (1.0f / 32767.0f);
    }
  }
  return 1;
}

// Returns the byte count, and with a null buffer only that, so a caller can ask for the size
// first. One second as 16-bit stereo at 48000 needs 192000 bytes, and the buffer must hold them
// all.
int32_t KLSoundToPCM(KLSound* s, void* buffer, uint32_t rate, uint32_t channels, int bits) {
  if (!s || (bits != 8 && bits != 16)) return 0;
  const int bps = bits / 8;
  int64_t n;
  if (!Trunc((s->T1 - s->T0) * rate + 0.0001, n) || n <= 0) return 0;
  const int64_t size = n * int64_t(channels) * bps;
  if (size > INT32_MAX) return 0;  // more than the result can report
  if (!buffer || size == 0) return int32_t(size);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  // rate cannot be 0 here, because n would then have been 0 and the call would have returned.
  const float step = float(s->Rate) / float(rate);
  auto put = [&](int64_t i, uint32_t k, float v) {
    uint8_t* p = out + (size_t(i) * channels + k) * bps;
    // NaN is replaced first because clamp lets it through and converting it to an integer is
    // undefined.
    v = std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f);
    if (bits == 8) {
      // Maps -1 to 0, 0 to 127 and 1 to 255.
      p[0] = uint8_t(int((v + 1.0f) * 127.5f));
    } else {
      const int16_t x = int16_t(std::trunc(double(v) * 32767 + 0.001));
      p[0] = uint8_t(uint16_t(x) & 0xFF);
      p[1] = uint8_t(uint16_t(x) >> 8);
    }
  };
  // The counter is shared by both loops, so the silence starts exactly where the source ran out.
  int64_t i = 0;
  for (; i < n; ++i) {
    const int64_t sf = int64_t(float(i) * step);
    // The channel test must come before the copy, where Channels - 1 would wrap for a sound
    // without channels.
    if (sf >= int64_t(s->Frames) || s->Channels == 0) break;
    for (uint32_t k = 0; k < channels; ++k) put(i, k, Frame(s, sf)[std::min<uint32_t>(k, s->Channels - 1u)]);
  }
  // Frames past the end of the source are silence, not whatever the buffer held.
  for (; i < n; ++i)
    for (uint32_t k = 0; k < channels; ++k) put(i, k, 0.0f);
  return int32_t(size);
}

}  // namespace klsvc
