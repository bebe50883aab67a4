#pragma once
// The buffer an encoder library writes its stream into: small writes are
// gathered up to the capacity and handed on in one piece to the flush
// callback, a write larger than the capacity goes to the callback straight
// in pieces of the capacity, without a copy.
//
// It is the encoder layers' bitstream (klmpbitstream.h) in its writing form:
// space() is the free bytes, request/commit reserve and take bytes, write
// copies them, largestRequest() is the capacity; close() hands the rest to
// the callback.
#include "klmpbitstream.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace klmpenc {

class BitstreamBuffer : public klmpstream::Bitstream {
public:
  // Takes the user pointer, the data and the byte count; 0 on success.
  using Flush = int (*)(void* user, const uint8_t* data, size_t size);
  // Gets one text a call (the "Err:" printer).
  using ErrorPrinter = void (*)(const char* text);
  // Where the buffer's memory comes from; null when there is none.
  using Allocate = void* (*)(size_t size);

  // Null when memory runs out, after "Unable to allocate memory for deliver
  // buffer." (the state) or "Unable to allocate memory for bitstream
  // buffer=<capacity>" (the data area) went to the printer.
  static std::unique_ptr<BitstreamBuffer> Create(Flush flush, void* user, size_t capacity, ErrorPrinter printer,
                                                 Allocate allocate = nullptr);
  ~BitstreamBuffer() override;

  size_t space() override;
  // Room for n bytes; flushes the used bytes first when they leave no room.
  // Null when that flush fails (or n exceeds the capacity).
  uint8_t* request(size_t n) override;
  size_t commit(size_t n) override;
  // n, or 0 as soon as a reservation or a flush fails.
  size_t transfer(void* data, size_t n) override;
  size_t largestRequest() override;
  int control(uint32_t, void*, uint32_t) override { return 0; }
  // Hands the used bytes to the callback (its result is not looked at) and
  // frees the data area; once.
  void close(int aborted) override;
  bool writable() const override { return true; }

  size_t capacityWords() const;
  size_t used() const;

private:
  struct State;
  explicit BitstreamBuffer(State* state) : m_state(state) {}
  int flushUsed();
  State* m_state;
};

} // namespace klmpenc
