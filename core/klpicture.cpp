// Pictures and the 32/64-bit depth conversions.
#include "klpicture.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Allocates, copies, flips and converts pictures, each a heap record that owns up to three
// separate pixel planes. A null plane pointer means the picture lacks that depth, and the
// conversions add the wanted plane beside the source one. Creating and copying raise a shared
// atomic counter once everything has been allocated, and KLPicDestroy lowers it, so a picture has
// to end there and not in a plain free.
std::atomic<int> g_live{0};

constexpr size_t kSpare32 = 16; // room after the last 32-bit pixel

size_t pixels(const KLPicture* p) { return size_t(p->Width) * size_t(p->Height); }

// Width and Height are stored as int16_t, so 32767 is the largest side that survives the casts in
// KLPicCreate. Zero passes.
bool validSize(int w, int h) { return w >= 0 && h >= 0 && w <= 32767 && h <= 32767; }

template <class T>
T* dup(const T* src, size_t bytes)
{
  if (!src) return nullptr;
  // An empty plane still gets one byte, so that a null result for a non-null source can only mean
  // a failed allocation; KLPicCopy relies on that.
  T* p = static_cast<T*>(std::malloc(bytes ? bytes : 1));
  if (p) std::memcpy(p, src, bytes);
  return p;
}

void freePlanes(KLPicture* p)
{
  std::free(p->Pixels32);
  std::free(p->Pixels64);
  std::free(p->Pixels16);
}

} // namespace

int KLPicLiveCount() { return g_live.load(); }

KLPicture* KLPicCreate(int width, int height, int depth)
{
  if (!validSize(width, height) || (depth != 32 && depth != 64 && depth != 16)) return nullptr;
  auto* p = static_cast<KLPicture*>(std::calloc(1, sizeof(KLPicture)));
  if (!p) return nullptr;
  p->Width = int16_t(width);
  p->Height = int16_t(height);
  const size_t n = pixels(p);
  bool ok = false;
  if (depth == 32)
    ok = (p->Pixels32 = static_cast<uint8_t*>(std::calloc(n * 4 + kSpare32, 1))) != nullptr;
  else if (depth == 64)
    ok = (p->Pixels64 = static_cast<uint16_t*>(std::calloc(n ? n * 4 : 1, 2))) != nullptr;
  else
    ok = (p->Pixels16 = static_cast<uint16_t*>(std::calloc(n ? n : 1, 2))) != nullptr;
  if (!ok) {
    std::free(p);
    return nullptr;
  }
  ++g_live;
  return p;
}

KLPicture* KLPicCopy(const KLPicture* pic)
{
  if (!pic) return nullptr;
  auto* p = static_cast<KLPicture*>(std::malloc(sizeof(KLPicture)));
  if (!p) return nullptr;
  *p = *pic;
  const size_t n = pixels(pic);
  // The struct copy left the source's plane pointers in p. All three are replaced before the check
  // below, so freePlanes on failure cannot free the source's planes.
  p->Pixels32 = dup(pic->Pixels32, n * 4 + kSpare32);
  p->Pixels64 = dup(pic->Pixels64, n * 8);
  p->Pixels16 = dup(pic->Pixels16, n * 2);
  if ((pic->Pixels32 && !p->Pixels32) || (pic->Pixels64 && !p->Pixels64) || (pic->Pixels16 && !p->Pixels16)) {
    freePlanes(p);
    std::free(p);
    return nullptr;
  }
  ++g_live;
  return p;
}

KLPicture* KLPicCopyFlipped(const KLPicture* pic)
{
  if (!pic) return nullptr;
  auto* p = static_cast<KLPicture*>(std::malloc(sizeof(KLPicture)));
  if (!p) return nullptr;
  *p = *pic;
  // Only the 32-bit plane is carried over. The other pointers are cleared so that the copy does
  // not share, and later free, the source's planes.
  p->Pixels64 = p->Pixels16 = nullptr;
  p->Pixels32 = nullptr;
  if (pic->Pixels32) {
    const size_t row = size_t(pic->Width) * 4;
    p->Pixels32 = static_cast<uint8_t*>(std::malloc(row * pic->Height + kSpare32));
    if (!p->Pixels32) {
      std::free(p);
      return nullptr;
    }
    for (int y = 0; y < pic->Height; ++y)
      std::memcpy(p->Pixels32 + row * y, pic->Pixels32 + row * (pic->Height - 1 - y), row);
    std::memset(p->Pixels32 + row * pic->Height, 0, kSpare32);
  }
  ++g_live;
  return p;
}

void KLPicFlip(KLPicture* pic)
{
  if (!pic || !pic->Pixels32) return;
  const size_t row = size_t(pic->Width) * 4;
  uint8_t tmp[1024];
  // Half the height is enough, as each pass swaps two rows; the middle row of an odd height stays.
  for (int y = 0; y < pic->Height / 2; ++y) {
    uint8_t* a = pic->Pixels32 + row * y;
    uint8_t* b = pic->Pixels32 + row * (pic->Height - 1 - y);
    // Rows go through the stack buffer in pieces: 300 pixels are 1200 bytes, swapped as 1024 and
    // then 176.
    for (size_t off = 0; off < row; off += sizeof tmp) {
      const size_t n = row - off < sizeof tmp ? row - off : sizeof tmp;
      std::memcpy(tmp, a + off, n);
      std::memcpy(a + off, b + off, n);
      std::memcpy(b + off, tmp, n);
    }
  }
}

int KLPicDestroy(KLPicture* pic)
{
  if (!pic) return 0;
  freePlanes(pic);
  std::free(pic);
  return --g_live;
}

size_t KLPicMemSize(const KLPicture* pic)
{
  if (!pic) return 0;
  size_t per = 0;
  if (pic->Pixels32) per += 4;
  if (pic->Pixels64) per += 8;
  if (pic->Pixels16) per += 2;
  // A 640 by 480 picture with only the 32-bit plane counts 24 + 307200 * 4 = 1228824 bytes; the
  // spare bytes are left out.
  return 24 + pixels(pic) * per;
}

int KLPicTo32(KLPicture* pic)
{
  if (!pic || !pic->Pixels64) return 0;
  const size_t n = pixels(pic) * 4;
  if (!pic->Pixels32) {
    pic->Pixels32 = static_cast<uint8_t*>(std::calloc(n + kSpare32, 1));
    if (!pic->Pixels32) return 0;
  }
  // The division truncates: 65535 gives 255, 257 gives 1 and 256 gives 0. The largest product,
  // 65535 * 255, still fits in 32 bits.
  for (size_t i = 0; i < n; ++i) pic->Pixels32[i] = uint8_t(uint32_t(pic->Pixels64[i]) * 255u / 65535u);
  return 1;
}

int KLPicTo64(KLPicture* pic)
{
  if (!pic || !pic->Pixels32) return 0;
  const size_t n = pixels(pic) * 4;
  if (!pic->Pixels64) {
    pic->Pixels64 = static_cast<uint16_t*>(std::malloc(n ? n * 2 : 1));
    if (!pic->Pixels64) return 0;
  }
  // Multiplying by 257 maps 255 to 65535 exactly, and KLPicTo32 turns each such value back into
  // the original byte.
  for (size_t i = 0; i < n; ++i) pic->Pixels64[i] = uint16_t(pic->Pixels32[i] * 257u);
  return 1;
}
