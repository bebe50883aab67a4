#pragma once
// What travels through a FIFO from an encoder layer to the multiplexer
// layer: one format record, then the encoded packets, each framed with its
// times, so the multiplexer needs no parser of its own.
//
// A FIFO calls nobody when it is written. The multiplexer that reads FIFOs
// registers as the thread's pump; an encoder pumps after each packet it
// writes, and when the FIFO lacks room, so the multiplexer drains within the
// encoder's call and a FIFO never overflows.

#include "klmpbitstream.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace klmpstream {

// The codecs a format record names.
enum : uint32_t { kCodecMpeg1Video = 1, kCodecMpeg2Video = 2, kCodecMp2 = 3, kCodecPcmDvd = 4 };

struct StreamFormat {
  uint32_t codec = 0;
  uint32_t rateNum = 0, rateDen = 1; // frames (video) or samples (sound) a second
  uint32_t channels = 0;
  uint32_t bitRate = 0; // the largest, bit/s
  uint32_t width = 0, height = 0;
  uint32_t bufferSize = 0; // the decoder buffer the stream was made for, bits
};

// Packet flags.
enum : uint32_t { kPacketKey = 1, kPacketFormat = 0x80000000u };

// Times at 90 kHz.
struct PacketHeader {
  uint32_t size = 0;
  uint32_t flags = 0;
  int64_t pts = 0;
  int64_t dts = 0;
  int64_t duration = 0;
};
constexpr size_t kPacketHeaderSize = 32;

class Pump {
public:
  // Drains what the FIFOs hold; false once the multiplexer failed.
  virtual bool drain() = 0;

protected:
  ~Pump() = default;
};

inline Pump*& CurrentPump()
{
  static thread_local Pump* pump = nullptr;
  return pump;
}

inline bool PumpNow()
{
  Pump* p = CurrentPump();
  return !p || p->drain();
}

namespace packet_detail {
inline void put(uint8_t* d, uint64_t v, int n)
{
  for (int i = 0; i < n; ++i) d[i] = uint8_t(v >> (8 * i));
}
inline uint64_t get(const uint8_t* d, int n)
{
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t(d[i]) << (8 * i);
  return v;
}
} // namespace packet_detail

// Writes one framed packet; false when the FIFO has no room for it even
// after a pump, or the multiplexer failed.
inline bool WritePacket(Bitstream* out, const PacketHeader& h, const void* data)
{
  using namespace packet_detail;
  uint8_t head[kPacketHeaderSize];
  put(head, h.size, 4);
  put(head + 4, h.flags, 4);
  put(head + 8, uint64_t(h.pts), 8);
  put(head + 16, uint64_t(h.dts), 8);
  put(head + 24, uint64_t(h.duration), 8);
  const size_t need = kPacketHeaderSize + h.size;
  if (out->space() < need && !PumpNow()) return false;
  if (out->space() < need) return false;
  if (out->write(head, kPacketHeaderSize) != kPacketHeaderSize) return false;
  if (h.size && out->write(data, h.size) != h.size) return false;
  return !(h.flags & kPacketFormat) ? PumpNow() : true;
}

inline bool WriteFormat(Bitstream* out, const StreamFormat& f)
{
  using namespace packet_detail;
  uint8_t d[32];
  const uint32_t words[8] = {f.codec, f.rateNum, f.rateDen, f.channels, f.bitRate, f.width, f.height, f.bufferSize};
  for (int i = 0; i < 8; ++i) put(d + 4 * i, words[i], 4);
  PacketHeader h;
  h.size = sizeof d;
  h.flags = kPacketFormat;
  return WritePacket(out, h, d);
}

// Reads the next whole packet, when the FIFO holds one.
inline bool ReadPacket(Bitstream* in, PacketHeader* h, std::vector<uint8_t>* data)
{
  using namespace packet_detail;
  if (in->space() < kPacketHeaderSize) return false;
  const uint8_t* head = in->peek(kPacketHeaderSize);
  if (!head) return false;
  PacketHeader p;
  p.size = uint32_t(get(head, 4));
  p.flags = uint32_t(get(head + 4, 4));
  p.pts = int64_t(get(head + 8, 8));
  p.dts = int64_t(get(head + 16, 8));
  p.duration = int64_t(get(head + 24, 8));
  if (in->space() < kPacketHeaderSize + p.size) return false;
  in->consume(kPacketHeaderSize);
  data->resize(p.size);
  if (p.size && in->read(data->data(), p.size) != p.size) return false;
  *h = p;
  return true;
}

inline bool ParseFormat(const std::vector<uint8_t>& d, StreamFormat* f)
{
  using namespace packet_detail;
  if (d.size() < 32) return false;
  uint32_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = uint32_t(get(d.data() + 4 * i, 4));
  *f = {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]};
  return true;
}

} // namespace klmpstream
