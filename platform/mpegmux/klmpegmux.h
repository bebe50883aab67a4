#pragma once
// The MPEG multiplexer: drains the framed packets of a video FIFO and an
// optional audio FIFO (klmppacket.h) into a program stream written through
// the libavformat muxer of its kind (MPEG-1 systems, VCD, SVCD, MPEG-2
// program stream, DVD) into the file writer (klmpwriter.h). It asks the
// writer for a continuation file at a pack boundary when a piece reaches the
// split size, and for DVD records every navigation pack with its sector and
// VOBU duration, each piece's video end time and the end of the stream, so
// the writer can fix the packs up when it is closed.
//
// It is set up from the multiplexer record of the MPEG encoder settings
// (124 bytes: kind, pack size, split size in megabytes).

#include "klmpbitstream.h"
#include "klmpreport.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace klmpmux {

using klmpstream::Bitstream;
using klmpstream::Report;

// --- navigation packs ---------------------------------------------------------------
constexpr size_t kDvdPack = 2048;

// Whether a pack is a DVD navigation pack laid out as the fix-up expects:
// an MPEG-2 pack header and a system header, the PCI packet at byte 38 and
// the DSI packet at byte 1024.
bool IsNavPack(const uint8_t* pack, size_t size);

// The presentation time (90 kHz) of the first video PES packet of a pack
// that carries one, else -1.
int64_t FirstVideoPts(const uint8_t* pack, size_t size);

// Cuts a byte stream, given in pieces of any size, into packs of one size;
// what is left at the end is the stream's tail.
class PackCutter {
public:
  explicit PackCutter(size_t packSize) : size(packSize ? packSize : 1) {}
  void add(const uint8_t* data, size_t n, const std::function<void(const uint8_t*, size_t)>& pack);
  const std::vector<uint8_t>& tail() const { return pending; }
  void clearTail() { pending.clear(); }

private:
  size_t size;
  std::vector<uint8_t> pending;
};

// --- the multiplexer ------------------------------------------------------------------
class Mux {
public:
  // Null, after a text to the report, for a record of an unknown kind.
  static std::unique_ptr<Mux> create(Report* report, const uint8_t* record);
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Takes the streams: the file writer, the audio FIFO's read side (null
  // without sound) and the video FIFO's read side, each already holding its
  // encoder's format record. From here on the multiplexer drains the FIFOs
  // whenever an encoder pumps. 0 on success.
  int init(Bitstream* file, Bitstream* audio, Bitstream* video);
  // Drains what is left and ends the stream. Once only.
  void finish(int aborted);

private:
  struct Impl;
  explicit Mux(std::unique_ptr<Impl> d);
  std::unique_ptr<Impl> d;
};

} // namespace klmpmux
