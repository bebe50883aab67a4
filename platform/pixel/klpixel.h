#pragma once
// Pixel format converter, row converters and scaler.
//
// Everything here is integer fixed point and bit-exact: the scalar code is the
// reference, and the SSE2/AVX2 kernels picked at run time give the same bytes.
// No state is kept between calls, so any number of threads may convert at once.

#include <cstddef>
#include <cstdint>

// Four ASCII letters, the first in the lowest byte, compared as one number.
typedef uint32_t KLPixelFormat;

constexpr KLPixelFormat KLFourCC(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

constexpr KLPixelFormat KL_PF_BGRA = KLFourCC("BGRA");
constexpr KLPixelFormat KL_PF_YUVA = KLFourCC("YUVA");
constexpr KLPixelFormat KL_PF_BGR3 = KLFourCC("BGR3");
constexpr KLPixelFormat KL_PF_G555 = KLFourCC("G555");
constexpr KLPixelFormat KL_PF_G565 = KLFourCC("G565");
constexpr KLPixelFormat KL_PF_LUT8 = KLFourCC("LUT8");
constexpr KLPixelFormat KL_PF_GRAY = KLFourCC("GRAY");
constexpr KLPixelFormat KL_PF_YUYV = KLFourCC("YUYV");
constexpr KLPixelFormat KL_PF_UYVY = KLFourCC("UYVY");
constexpr KLPixelFormat KL_PF_I420 = KLFourCC("I420");
constexpr KLPixelFormat KL_PF_YV12 = KLFourCC("YV12");

// A source rectangle in 1/256 pixel; the last column and row are inclusive.
// A last value not greater than its first samples that axis backwards.
struct KLSourceRect {
  int32_t FirstX;
  int32_t FirstY;
  int32_t LastX;
  int32_t LastY;
};

// One destination column (or row) of a sample table: the source index and the
// weight of the next source sample in 1/65536. The index is kept 32 bits wide
// so that sources wider than 65536 pixels cannot wrap.
struct KLSampleEntry {
  uint32_t Index;
  uint16_t Weight;
};

// A row stage writes count pixels of the destination row from the source row.
typedef void (*KLRowFunc)(void* context, uint8_t* dst, const uint8_t* src, uint32_t count);
struct KLRowStage {
  KLRowFunc Func;
  void* Context;
};

// ---------------------------------------------------------------------------
// Pixel format converter.

// options: bit 0 use rect; bits 8-15 final stage (0x01 blend over, 0x03 blend
// under, 0xFF finalStage). flags: 0x10 crop-copy, bits 0-3 filter mode, 0x100
// fields, bits 12-13 / 14-15 column / row alignment mode.
constexpr uint32_t KL_PC_USE_RECT = 0x1;
constexpr uint32_t KL_PC_BLEND_OVER = 0x0100;
constexpr uint32_t KL_PC_BLEND_UNDER = 0x0300;
constexpr uint32_t KL_PC_CALLER_STAGE = 0xFF00;
constexpr uint32_t KL_PC_CROP_COPY = 0x10;
constexpr uint32_t KL_PC_FIELDS = 0x100;

// 1 when the pair is handled and the destination written; 0 for a pair the
// converter does not know or a "LUT8" source without palette (nothing written).
int PixelConvert(uint32_t options, KLPixelFormat srcFormat, const void* src, int32_t srcStride,
                 uint32_t srcWidth, uint32_t srcHeight, KLPixelFormat dstFormat, void* dst,
                 int32_t dstStride, uint32_t dstWidth, uint32_t dstHeight, const uint8_t* palette,
                 uint32_t flags, const KLSourceRect* rect, const KLRowStage* finalStage);

// Row chains: the context is an array of two (three) KLRowStage records.
void RunTwoStages(void* context, uint8_t* dst, const uint8_t* src, uint32_t count);
void RunThreeStages(void* context, uint8_t* dst, const uint8_t* src, uint32_t count);

// ---------------------------------------------------------------------------
// Row converters. Each reads exactly count pixels and writes exactly count.

void BgraToYuvaRow(void* context, uint8_t* dst, const uint8_t* src, uint32_t count);
void YuvaToBgraRow(void* context, uint8_t* dst, const uint8_t* src, uint32_t count);
void YuvaToBgr3Row(void* context, uint8_t* dst, const uint8_t* src, uint32_t count);
void YuvaToG565Row(void* context, uint8_t* dst, const uint8_t* src, uint32_t count);
void YuvaToG555Row(void* context, uint8_t* dst, const uint8_t* src, uint32_t count);
void BgraToG565Row(void* context, uint8_t* dst, const uint8_t* src, uint32_t count);
void BgraToG555Row(void* context, uint8_t* dst, const uint8_t* src, uint32_t count);
void YuyvToBgraRow(void* context, uint8_t* dst, const uint8_t* src, uint32_t count);
void UyvyToBgraRow(void* context, uint8_t* dst, const uint8_t* src, uint32_t count);
void YuyvToYuvaRow(void* context, uint8_t* dst, const uint8_t* src, uint32_t count);
void UyvyToYuvaRow(void* context, uint8_t* dst, const uint8_t* src, uint32_t count);
void YuvaToYuyvRow(void* context, uint8_t* dst, const uint8_t* src, uint32_t count);
void YuvaToUyvyRow(void* context, uint8_t* dst, const uint8_t* src, uint32_t count);
void BlendOverRow(void* context, uint8_t* dst, const uint8_t* src, uint32_t count);
void BlendUnderRow(void* context, uint8_t* dst, const uint8_t* src, uint32_t count);

// ---------------------------------------------------------------------------
// Scaler.

// Fills count entries for one axis: start and end in 1/256 pixel, alignment
// mode 0 centre, 1 start, 2 end, 3 both ends; last is the last source index.
void BuildSampleTable(KLSampleEntry* table, uint32_t count, int32_t start, int32_t end, int mode,
                      bool nearest, uint32_t last);

// 1-2-1 smoothing of one row of count pixels (or sample pairs for 4:2:2).
void PrefilterRow4(uint8_t* dst, const uint8_t* src, uint32_t count);
void PrefilterRow3(uint8_t* dst, const uint8_t* src, uint32_t count);
void PrefilterRow1(uint8_t* dst, const uint8_t* src, uint32_t count);
void PrefilterRowYuyv(uint8_t* dst, const uint8_t* src, uint32_t count);
void PrefilterRowUyvy(uint8_t* dst, const uint8_t* src, uint32_t count);

// The scaler instances, all with the same arguments. rect is always given;
// palette is read by the "LUT8" instances only; stage may be null.
typedef void (*KLScaleFunc)(const uint8_t* src, int32_t srcStride, uint32_t srcWidth,
                            uint32_t srcHeight, uint8_t* dst, int32_t dstStride, uint32_t dstWidth,
                            uint32_t dstHeight, const uint8_t* palette, uint32_t flags,
                            const KLSourceRect* rect, const KLRowStage* stage);
#define KL_SCALE_ARGS                                                                          \
  const uint8_t *src, int32_t srcStride, uint32_t srcWidth, uint32_t srcHeight, uint8_t *dst,  \
      int32_t dstStride, uint32_t dstWidth, uint32_t dstHeight, const uint8_t *palette,        \
      uint32_t flags, const KLSourceRect *rect, const KLRowStage *stage
void Scale32(KL_SCALE_ARGS);
void Scale24To32(KL_SCALE_ARGS);
void Scale24(KL_SCALE_ARGS);
void Scale32To24(KL_SCALE_ARGS);
void ScaleLut8To32(KL_SCALE_ARGS);
void ScaleLut8To24(KL_SCALE_ARGS);
void ScaleGray8To32(KL_SCALE_ARGS);
void ScaleGray8To24(KL_SCALE_ARGS);
void Scale8(KL_SCALE_ARGS);
void ScaleYuyv(KL_SCALE_ARGS);
void ScaleUyvy(KL_SCALE_ARGS);
#undef KL_SCALE_ARGS

// ---------------------------------------------------------------------------
// Kernel choice. 0 scalar reference, 1 SSE2, 2 AVX2. The best level the
// processor has is chosen at start; tests and benchmarks may lower it to
// compare the paths (a level above what the processor has is lowered).
int PixelSimdLevel();
int PixelSetSimdLevel(int level);
