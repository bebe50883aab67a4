#pragma once
// The bitstream through which the MPEG encoder and multiplexer layers write
// and read: a FIFO's write side, a FIFO's read side, or the buffered file
// writer. One virtual per slot of the encoder libraries' record, in the
// record's order; the record's last word (the owner's state) is the object
// itself, and destroying it is the destructor.

#include <cstddef>
#include <cstdint>

namespace klmpstream {

class Bitstream {
public:
  Bitstream() = default;
  Bitstream(const Bitstream&) = delete;
  Bitstream& operator=(const Bitstream&) = delete;
  virtual ~Bitstream() = default;

  // Bytes a writer can still put in; bytes a read side can read.
  virtual size_t space() = 0;
  // A writer: room for n contiguous bytes; a read side: n contiguous
  // readable bytes (a peek). Null when there is none.
  virtual uint8_t* request(size_t n) = 0;
  // A writer: n bytes of the last request are written; a read side: drops
  // up to n bytes. Returns how many.
  virtual size_t commit(size_t n) = 0;
  // A writer: writes n bytes from data; a read side: copies n bytes into
  // data and drops them. See each kind for the count returned.
  virtual size_t transfer(void* data, size_t n) = 0;
  // The largest n that request is meant for.
  virtual size_t largestRequest() = 0;
  // Messages of the multiplexer; codes a kind does not know give 0.
  virtual int control(uint32_t code, void* data, uint32_t size) = 0;
  // Starts the next continuation file: 0, or -1 when refused or failed.
  virtual int split() { return -1; }
  virtual void close(int /*aborted*/) {}
  // The record's flag words: set on the writing kinds only.
  virtual bool writable() const = 0;

  // The two meanings of the shared slots under their own names.
  size_t write(const void* data, size_t n) { return transfer(const_cast<void*>(data), n); }
  size_t read(void* data, size_t n) { return transfer(data, n); }
  const uint8_t* peek(size_t n) { return request(n); }
  size_t consume(size_t n) { return commit(n); }
};

} // namespace klmpstream
