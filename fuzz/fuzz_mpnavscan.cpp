// The MPEG multiplexer's scan of its own output: a byte stream, arriving in
// pieces of any size, cut into 2048-byte packs, each asked whether it is a
// DVD navigation pack and for the time of its first video packet. Beyond
// staying clean under the sanitizers, the packs and the tail must give back
// the stream byte for byte, a navigation pack must carry the layout the
// fix-up relies on, and a time must fit in 33 bits.
//
// Input: one byte that seeds the piece sizes, then the stream.
#include "klmpegmux.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) return 0;
  uint32_t seed = data[0] * 2654435761u + 1;
  data += 1, size -= 1;
  klmpmux::PackCutter cutter(klmpmux::kDvdPack);
  std::vector<uint8_t> again;
  auto pack = [&](const uint8_t* p, size_t n) {
    if (n != klmpmux::kDvdPack) std::abort();
    again.insert(again.end(), p, p + n);
    if (klmpmux::IsNavPack(p, n)) {
      if (p[38] != 0 || p[41] != 0xBF || p[1024 + 3] != 0xBF || p[1030] != 1) std::abort();
    }
    const int64_t pts = klmpmux::FirstVideoPts(p, n);
    if (pts < -1 || pts >= (int64_t(1) << 33)) std::abort();
    // A shorter view of the same pack never reads beyond what it is given.
    klmpmux::FirstVideoPts(p, seed % (n + 1));
    klmpmux::IsNavPack(p, seed % (n + 1));
  };
  for (size_t at = 0; at < size;) {
    seed = seed * 1103515245u + 12345u;
    const size_t n = std::min(size - at, size_t(seed >> 16) % 5000 + 1);
    cutter.add(data + at, n, pack);
    at += n;
  }
  again.insert(again.end(), cutter.tail().begin(), cutter.tail().end());
  if (again.size() != size || (size && std::memcmp(again.data(), data, size) != 0)) std::abort();
  return 0;
}
