// The pixel format converter: picks the scaler that reads the source layout
// and chains the row converters that turn its output into the destination
// layout, plus an optional compositing or caller stage at the end.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "pixkernels.h"

namespace {

// Chain rows of up to this many pixels live on the stack.
constexpr uint32_t kStackRow = 1920;

// A temporary row of count 4-byte pixels, 16-byte aligned: on the stack for
// short rows, from the heap for longer ones (null when that fails).
class ChainRow {
 public:
  explicit ChainRow(uint32_t count) {
    if (count <= kStackRow) {
      row_ = Align(stack_);
    } else {
      // The 16 bytes on top cover the shift by Align, which is 15 at most.
      heap_ = static_cast<uint8_t*>(std::malloc(size_t(count) * 4 + 16));
      row_ = heap_ ? Align(heap_) : nullptr;
    }
  }
  ~ChainRow() { std::free(heap_); }
  // A copy would point into the other object's stack_ and free its heap_ a second time.
  ChainRow(const ChainRow&) = delete;
  ChainRow& operator=(const ChainRow&) = delete;
  uint8_t* get() const { return row_; }

 private:
  // Rounds up to the next multiple of 16: an address ending in 9 moves by 7. The outer mask turns
  // the 16 of an aligned address into 0.
  static uint8_t* Align(uint8_t* p) { return p + ((16 - (reinterpret_cast<uintptr_t>(p) & 15)) & 15); }
  uint8_t stack_[kStackRow * 4 + 16];
  uint8_t* heap_ = nullptr;
  uint8_t* row_ = nullptr;
};

}  // namespace

// context must hold two stages. Only the second writes to dst, so a blending stage still finds the
// old pixels there. The temporary row has 4 bytes per pixel, the most a first stage may write.
void RunTwoStages(void* context, uint8_t* dst, const uint8_t* src, uint32_t count) {
  const KLRowStage* s = static_cast<const KLRowStage*>(context);
  ChainRow tmp(count);
  if (!tmp.get()) return;  // this row stays as it was; the conversion goes on
  s[0].Func(s[0].Context, tmp.get(), src, count);
  s[1].Func(s[1].Context, dst, tmp.get(), count);
}

// The middle stage gets a row of its own: the incoming row may be narrower
// than what the middle stage writes (a 2-byte 4:2:2 row turned into 4-byte
// pixels), so it is never written over.
void RunThreeStages(void* context, uint8_t* dst, const uint8_t* src, uint32_t count) {
  const KLRowStage* s = static_cast<const KLRowStage*>(context);
  // Each row object carries its stack array of 7696 bytes even when it uses the heap, so a call
  // takes about 15 KB of stack.
  ChainRow a(count), b(count);
  if (!a.get() || !b.get()) return;
  s[0].Func(s[0].Context, a.get(), src, count);
  s[1].Func(s[1].Context, b.get(), a.get(), count);
  s[2].Func(s[2].Context, dst, b.get(), count);
}

namespace {

void FusedBgraToYuyv(void*, uint8_t* dst, const uint8_t* src, uint32_t n) { klpix::K().bgraToYuyv(dst, src, n); }
void FusedBgraToUyvy(void*, uint8_t* dst, const uint8_t* src, uint32_t n) { klpix::K().bgraToUyvy(dst, src, n); }

// The converters run in order after the scaler. An empty slot is null, and a route with one
// converter has it in the first slot.
struct Route {
  KLScaleFunc scale;
  KLRowFunc conv[2];
};

// The dispatch table: scaler instance and row converters per format pair.
bool FindRoute(KLPixelFormat s, KLPixelFormat d, Route& r) {
  // Cleared first, so an unknown pair leaves no scaler behind. The lambda returns true to let each
  // pair below be a single return.
  r = Route{nullptr, {nullptr, nullptr}};
  auto set = [&](KLScaleFunc f, KLRowFunc a = nullptr, KLRowFunc b = nullptr) {
    r = Route{f, {a, b}};
    return true;
  };
  if (s == KL_PF_BGRA || s == KL_PF_BGR3 || s == KL_PF_GRAY) {
    // Each of these sources can be scaled straight to 4-byte or 3-byte pixels, so the targets
    // below need converters only from "BGRA".
    KLScaleFunc to32 = s == KL_PF_BGRA ? Scale32 : s == KL_PF_BGR3 ? Scale24To32 : ScaleGray8To32;
    KLScaleFunc to24 = s == KL_PF_BGRA ? Scale32To24 : s == KL_PF_BGR3 ? Scale24 : ScaleGray8To24;
    if (d == KL_PF_BGRA) return set(to32);
    if (d == KL_PF_BGR3) return set(to24);
    // Gray is made from gray only; for the other two sources the && stops before set() and the
    // pair is refused.
    if (d == KL_PF_GRAY) return s == KL_PF_GRAY && set(Scale8);
    if (d == KL_PF_YUVA) return set(to32, BgraToYuvaRow);
    if (d == KL_PF_G555) return set(to32, BgraToG555Row);
    if (d == KL_PF_G565) return set(to32, BgraToG565Row);
    // PixelConvert looks for exactly this pair of converters, and the "UYVY" one below, to replace
    // it by a single pass. A change here must be matched there.
    if (d == KL_PF_YUYV) return set(to32, BgraToYuvaRow, YuvaToYuyvRow);
    if (d == KL_PF_UYVY) return set(to32, BgraToYuvaRow, YuvaToUyvyRow);
    return false;
  }
  if (s == KL_PF_YUVA) {
    if (d == KL_PF_YUVA) return set(Scale32);
    if (d == KL_PF_BGRA) return set(Scale32, YuvaToBgraRow);
    if (d == KL_PF_BGR3) return set(Scale32, YuvaToBgr3Row);
    if (d == KL_PF_G555) return set(Scale32, YuvaToG555Row);
    if (d == KL_PF_G565) return set(Scale32, YuvaToG565Row);
    if (d == KL_PF_YUYV) return set(Scale32, YuvaToYuyvRow);
    if (d == KL_PF_UYVY) return set(Scale32, YuvaToUyvyRow);
    return false;
  }
  if (s == KL_PF_LUT8) {
    // Palette entries pass through unconverted, so the caller's palette must already hold the
    // colours of the target: "BGRA" order for the RGB formats, "YUVA" for itself and for the 4:2:2
    // formats below, whose converters read "YUVA".
    if (d == KL_PF_BGRA || d == KL_PF_YUVA) return set(ScaleLut8To32);
    if (d == KL_PF_BGR3) return set(ScaleLut8To24);
    if (d == KL_PF_G555) return set(ScaleLut8To32, BgraToG555Row);
    if (d == KL_PF_G565) return set(ScaleLut8To32, BgraToG565Row);
    if (d == KL_PF_YUYV) return set(ScaleLut8To32, YuvaToYuyvRow);
    if (d == KL_PF_UYVY) return set(ScaleLut8To32, YuvaToUyvyRow);
    return false;
  }
  if (s == KL_PF_YUYV) {
    if (d == KL_PF_YUYV) return set(ScaleYuyv);
    if (d == KL_PF_BGRA) return set(ScaleYuyv, YuyvToBgraRow);
    if (d == KL_PF_YUVA) return set(ScaleYuyv, YuyvToYuvaRow);
    if (d == KL_PF_BGR3) return set(ScaleYuyv, YuyvToYuvaRow, YuvaToBgr3Row);
    if (d == KL_PF_G555) return set(ScaleYuyv, YuyvToBgraRow, BgraToG555Row);
    if (d == KL_PF_G565) return set(ScaleYuyv, YuyvToBgraRow, BgraToG565Row);
    if (d == KL_PF_UYVY) return set(ScaleYuyv, YuyvToYuvaRow, YuvaToUyvyRow);
    return false;
  }
  if (s == KL_PF_UYVY) {
    if (d == KL_PF_UYVY) return set(ScaleUyvy);
    if (d == KL_PF_BGRA) return set(ScaleUyvy, UyvyToYuvaRow, YuvaToBgraRow);
    if (d == KL_PF_YUVA) return set(ScaleUyvy, UyvyToYuvaRow);
    if (d == KL_PF_BGR3) return set(ScaleUyvy, UyvyToYuvaRow, YuvaToBgr3Row);
    if (d == KL_PF_G555) return set(ScaleUyvy, UyvyToBgraRow, BgraToG555Row);
    if (d == KL_PF_G565) return set(ScaleUyvy, UyvyToBgraRow, BgraToG565Row);
    if (d == KL_PF_YUYV) return set(ScaleUyvy, UyvyToYuvaRow, YuvaToYuyvRow);
    return false;
  }
  return false;
}

bool IsPlanar(KLPixelFormat f) { return f == KL_PF_I420 || f == KL_PF_YV12; }

}  // namespace

// Settles the source rectangle, the filter bits and the last stage first, then either scales three
// planes one by one or runs a single scaler with a chain of row stages. Both refusals of a format
// pair come before anything is written.
int PixelConvert(uint32_t options, KLPixelFormat srcFormat, const void* srcPtr, int32_t srcStride,
                 uint32_t srcWidth, uint32_t srcHeight, KLPixelFormat dstFormat, void* dstPtr,
                 int32_t dstStride, uint32_t dstWidth, uint32_t dstHeight, const uint8_t* palette,
                 uint32_t flags, const KLSourceRect* rect, const KLRowStage* finalStage) {
  const uint8_t* src = static_cast<const uint8_t*>(srcPtr);
  uint8_t* dst = static_cast<uint8_t*>(dstPtr);
  // Both sizes become the smaller one, so nothing is scaled: 720x576 into 640x480 copies the top
  // left 640x480. The caller's rectangle and filter mode are dropped.
  if (flags & KL_PC_CROP_COPY) {
    options &= ~KL_PC_USE_RECT;
    flags &= ~0xFu;
    srcWidth = dstWidth = std::min(srcWidth, dstWidth);
    srcHeight = dstHeight = std::min(srcHeight, dstHeight);
  }
  // The last pixel is inclusive: a width of 720 ends at 719 * 256 = 184064. With an equal target
  // width the test below holds, as 184064 + 256 = 256 * 720, and the filter bits go. The 64-bit
  // step keeps a width of 0 from wrapping before the subtraction.
  KLSourceRect r{0, 0, int32_t((int64_t(srcWidth) - 1) * 256), int32_t((int64_t(srcHeight) - 1) * 256)};
  if ((options & KL_PC_USE_RECT) && rect) r = *rect;

  // A same-size conversion from whole-pixel positions samples exactly.
  if ((r.FirstX & 0xFF) == 0 && (r.FirstY & 0xFF) == 0 &&
      std::abs(int64_t(r.LastX) - r.FirstX) + 256 == 256 * int64_t(dstWidth) &&
      std::abs(int64_t(r.LastY) - r.FirstY) + 256 == 256 * int64_t(dstHeight))
    flags &= ~0xFu;

  const uint32_t finalCode = (options >> 8) & 0xFF;
  KLRowStage last{nullptr, nullptr};
  // Blending applies only to the two targets with alpha; for others the blend codes are ignored. A
  // caller's stage is taken for any target.
  const bool composite = dstFormat == KL_PF_BGRA || dstFormat == KL_PF_YUVA;
  if (finalCode == 0x01 && composite) last = {BlendOverRow, nullptr};
  if (finalCode == 0x03 && composite) last = {BlendUnderRow, nullptr};
  if (finalCode == 0xFF && finalStage) last = *finalStage;

  if (IsPlanar(srcFormat) || IsPlanar(dstFormat)) {
    if (!IsPlanar(srcFormat) || !IsPlanar(dstFormat)) return 0;
    // Blend stages were ruled out above for planar targets, so this can only be the caller's. It
    // runs on the rows of all three planes, not just the first.
    const KLRowStage* stage = last.Func ? &last : nullptr;
    Scale8(src, srcStride, srcWidth, srcHeight, dst, dstStride, dstWidth, dstHeight, nullptr, flags, &r, stage);
    // The planes lie one after another, the chroma ones with half the stride and half the rows.
    // With stride 720 and 576 rows, s1 is at 414720 and s2 is 360 * 288 = 103680 bytes further.
    const int32_t sc = srcStride / 2, dc = dstStride / 2;
    const uint8_t* s1 = src + ptrdiff_t(srcStride) * srcHeight;
    const uint8_t* s2 = s1 + ptrdiff_t(sc) * (srcHeight / 2);
    uint8_t* d1 = dst + ptrdiff_t(dstStride) * dstHeight;
    uint8_t* d2 = d1 + ptrdiff_t(dc) * (dstHeight / 2);
    // "I420" and "YV12" differ only in the order of their chroma planes, so exchanging the targets
    // is the whole conversion.
    if (srcFormat != dstFormat) std::swap(d1, d2);
    // The same area in chroma pixels: a last column of 719 becomes 359.5.
    KLSourceRect cr{r.FirstX >> 1, r.FirstY >> 1, r.LastX >> 1, r.LastY >> 1};
    Scale8(s1, sc, srcWidth / 2, srcHeight / 2, d1, dc, dstWidth / 2, dstHeight / 2, nullptr, flags, &cr, stage);
    Scale8(s2, sc, srcWidth / 2, srcHeight / 2, d2, dc, dstWidth / 2, dstHeight / 2, nullptr, flags, &cr, stage);
    return 1;
  }

  Route route;
  if (!FindRoute(srcFormat, dstFormat, route)) return 0;
  // The "LUT8" scalers read their colours from the palette, so without one the call must end here.
  if (srcFormat == KL_PF_LUT8 && !palette) return 0;

  // Both converters of "BGRA" to 4:2:2 in one pass (the same bytes as the two).
  if (route.conv[0] == BgraToYuvaRow && route.conv[1] == YuvaToYuyvRow)
    route.conv[0] = FusedBgraToYuyv, route.conv[1] = nullptr;
  if (route.conv[0] == BgraToYuvaRow && route.conv[1] == YuvaToUyvyRow)
    route.conv[0] = FusedBgraToUyvy, route.conv[1] = nullptr;

  // Three slots are enough: at most two converters and one last stage. The array has to outlive
  // the scaler call, because stage.Context points to it.
  KLRowStage chain[3];
  int n = 0;
  for (KLRowFunc c : route.conv)
    if (c) chain[n++] = KLRowStage{c, nullptr};
  if (last.Func) chain[n++] = last;
  KLRowStage stage{nullptr, nullptr};
  // A lone stage is called directly and needs no temporary row; only longer chains go through the
  // runners.
  if (n == 1) stage = chain[0];
  if (n == 2) stage = KLRowStage{RunTwoStages, chain};
  if (n == 3) stage = KLRowStage{RunThreeStages, chain};
  // With no stage at all, as for "BGRA" to "BGRA" without blending, the scaler gets null and its
  // own output is the result.
  route.scale(src, srcStride, srcWidth, srcHeight, dst, dstStride, dstWidth, dstHeight, palette, flags, &r,
              n ? &stage : nullptr);
  return 1;
}
