#pragma once
// The FIFO that carries an encoder's output to the multiplexer: a ring of
// bytes in memory with a reserve in front of it, so that a request or a peek
// that runs across the ring's end is still one contiguous area. The encoder
// writes to writeSide(), the multiplexer reads from readSide(); both hand out
// pointers into the ring, and only a wrap copies (at most the reserve).
//
// The ring proper is [R, E) of its memory, with R the reserve and E = R +
// capacity; one byte stays free once the data has wrapped, so a full ring
// never reads as empty.

#include "klmpbitstream.h"

#include <memory>

namespace klmpstream {

class Fifo {
public:
  // A ring of `capacity` bytes and a reserve of reserveCount - 1 bytes (none
  // for 0); null when the reserve count exceeds the capacity, the capacity
  // is 0 or the memory is not there. The savers pass (0x200000, 4097) for
  // video and (0x100000, 4097) for sound.
  static std::unique_ptr<Fifo> create(size_t capacity, size_t reserveCount);
  ~Fifo();

  Bitstream* writeSide();
  Bitstream* readSide();

private:
  struct Ring;
  class Writer;
  class Reader;
  Fifo() = default;
  std::unique_ptr<Ring> ring;
  std::unique_ptr<Writer> writer;
  std::unique_ptr<Reader> reader;
};

} // namespace klmpstream
