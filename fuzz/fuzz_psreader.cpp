// The demultiplexer's program stream reader: any bytes, fed whole and in
// pieces whose sizes the input's first byte picks, give the same packets,
// each inside the input and never longer than a packet can be.
#include "klsystemfilters.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0) return 0;
  const size_t piece = size_t(data[0] % 64) + 1;
  ++data;
  --size;
  using Packet = std::vector<uint8_t>;
  std::vector<Packet> whole, pieces;
  auto collect = [](std::vector<Packet>* into) {
    return [into](unsigned id, const uint8_t* p, size_t n, int64_t pts) {
      if (id < 0xBC || n > 65535 || pts < -1 || pts >= (int64_t(1) << 33)) std::abort();
      into->emplace_back(p, p + n);
    };
  };
  fg::ProgramStreamReader a(collect(&whole)), b(collect(&pieces));
  a.feed(data, size);
  for (size_t at = 0; at < size; at += piece) b.feed(data + at, std::min(piece, size - at));
  if (whole != pieces) std::abort();
  return 0;
}
