// The demultiplexer's transport stream reader: any bytes, fed whole and in
// pieces whose sizes the input's first byte picks, give the same packets of
// the packet ids asked for, each inside the input and never longer than a
// packet is let grow.
#include "klsystemfilters.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0) return 0;
  const size_t piece = size_t(data[0] % 200) + 1;
  ++data;
  --size;
  struct Packet {
    unsigned pid;
    std::vector<uint8_t> payload;
    int64_t pts;
    bool operator==(const Packet&) const = default;
  };
  std::vector<Packet> whole, pieces;
  auto collect = [](std::vector<Packet>* into) {
    return [into](unsigned pid, const uint8_t* p, size_t n, int64_t pts) {
      if (pid > 0x1fff || n > fg::TransportStreamReader::kMaxPes + fg::TransportStreamReader::kPacket || pts < -1 ||
          pts >= (int64_t(1) << 33))
        std::abort();
      into->push_back({pid, std::vector<uint8_t>(p, p + n), pts});
    };
  };
  // Every second packet id, so that both sides of the choice are reached.
  auto wanted = [](unsigned pid) { return pid % 2 == 0; };
  fg::TransportStreamReader a(collect(&whole), wanted), b(collect(&pieces), wanted);
  a.feed(data, size);
  for (size_t at = 0; at < size; at += piece) b.feed(data + at, std::min(piece, size - at));
  a.end();
  b.end();
  if (!(whole == pieces)) std::abort();
  return 0;
}
