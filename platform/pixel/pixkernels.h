#pragma once
// Inner loops of the converter and scaler, one table per instruction set.
// The scalar table is the reference; the SIMD tables replace the loops they
// speed up and must give the same bytes for every input.

#include <cstddef>
#include <cstdint>

#include "klpixel.h"

namespace klpix {

typedef void (*RowKernel)(uint8_t* dst, const uint8_t* src, uint32_t count);

struct Kernels {
  RowKernel bgraToYuva;
  RowKernel yuvaToBgra;
  RowKernel yuvaToBgr3;
  RowKernel yuvaToG565;
  RowKernel yuvaToG555;
  RowKernel bgraToG565;
  RowKernel bgraToG555;
  RowKernel yuyvToBgra;
  RowKernel uyvyToBgra;
  RowKernel yuyvToYuva;
  RowKernel uyvyToYuva;
  RowKernel yuvaToYuyv;
  RowKernel yuvaToUyvy;
  RowKernel blendOver;
  RowKernel blendUnder;
  // Both stages of "BGRA" to "YUYV" / "UYVY" in one pass (same bytes as the chain).
  RowKernel bgraToYuyv;
  RowKernel bgraToUyvy;
  // c = a + floor(((b - a) * w + 32768) / 65536) for every byte of the rows.
  void (*lerpRows)(uint8_t* dst, const uint8_t* a, const uint8_t* b, uint32_t w, size_t bytes);
  // Horizontal linear pass of 4-byte pixels for entries [i0, i1); every entry
  // there has a next source pixel (index + 1 within the row).
  void (*lerp32)(uint8_t* dst, const uint8_t* srcRow, const KLSampleEntry* table, uint32_t i0,
                 uint32_t i1);
  RowKernel prefilter4;
  RowKernel prefilter1;
};

extern const Kernels kScalarKernels;
const Kernels* Sse2Kernels();  // null when not built
const Kernels* Avx2Kernels();
// The table in use now.
const Kernels& K();

// Scalar pieces the SIMD tables fall back to for tails and edge pixels.
void ScalarBgraToYuva(uint8_t* dst, const uint8_t* src, uint32_t count);
void ScalarYuvaToBgra(uint8_t* dst, const uint8_t* src, uint32_t count);
void ScalarYuvaToBgr3(uint8_t* dst, const uint8_t* src, uint32_t count);
void ScalarYuvaToG565(uint8_t* dst, const uint8_t* src, uint32_t count);
void ScalarYuvaToG555(uint8_t* dst, const uint8_t* src, uint32_t count);
void ScalarBgraToG565(uint8_t* dst, const uint8_t* src, uint32_t count);
void ScalarBgraToG555(uint8_t* dst, const uint8_t* src, uint32_t count);
void ScalarYuyvToBgra(uint8_t* dst, const uint8_t* src, uint32_t count);
void ScalarUyvyToBgra(uint8_t* dst, const uint8_t* src, uint32_t count);
void ScalarYuyvToYuva(uint8_t* dst, const uint8_t* src, uint32_t count);
void ScalarUyvyToYuva(uint8_t* dst, const uint8_t* src, uint32_t count);
void ScalarYuvaToYuyv(uint8_t* dst, const uint8_t* src, uint32_t count);
void ScalarYuvaToUyvy(uint8_t* dst, const uint8_t* src, uint32_t count);
void ScalarBgraToYuyv(uint8_t* dst, const uint8_t* src, uint32_t count);
void ScalarBgraToUyvy(uint8_t* dst, const uint8_t* src, uint32_t count);
void ScalarBlendOver(uint8_t* dst, const uint8_t* src, uint32_t count);
void ScalarBlendUnder(uint8_t* dst, const uint8_t* src, uint32_t count);
void ScalarLerpRows(uint8_t* dst, const uint8_t* a, const uint8_t* b, uint32_t w, size_t bytes);
void ScalarLerp32(uint8_t* dst, const uint8_t* srcRow, const KLSampleEntry* table, uint32_t i0,
                  uint32_t i1);
void ScalarPrefilter4(uint8_t* dst, const uint8_t* src, uint32_t count);
void ScalarPrefilter1(uint8_t* dst, const uint8_t* src, uint32_t count);

// The fixed-point equations, per pixel.
inline int Lerp8(int a, int b, uint32_t w) { return a + (((b - a) * int32_t(w) + 32768) >> 16); }

}  // namespace klpix
