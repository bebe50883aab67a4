// The encoder filters' bitstream buffer.
#include "bitstreambuffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace klmpenc {

// Gathers an encoder's output in one memory area and passes it to the flush callback when the next
// request does not fit, or at close. A writer either calls request, fills the returned space and
// commits it, or lets transfer do all of that. The state is a separate block that close frees, and
// a null state pointer then makes later calls harmless no-ops or zero results.
struct BitstreamBuffer::State {
  Flush flush;
  void* user;
  uint8_t* data;
  size_t used;
  size_t capacity;
  size_t capacityWords;
};

std::unique_ptr<BitstreamBuffer> BitstreamBuffer::Create(Flush flush, void* user, size_t capacity,
                                                         ErrorPrinter printer, Allocate allocate)
{
  // Both blocks are later released with std::free, so an allocate function must return memory that
  // free accepts.
  if (!allocate) allocate = &std::malloc;
  void* stateMemory = allocate(sizeof(State));
  if (!stateMemory) {
    if (printer) printer("Unable to allocate memory for deliver buffer.");
    return nullptr;
  }
  // A capacity of 0 takes the same path as a failed allocation.
  auto* data = capacity ? static_cast<uint8_t*>(allocate(capacity)) : nullptr;
  if (!data) {
    std::free(stateMemory);
    if (printer) {
      char text[80];
      std::snprintf(text, sizeof text, "Unable to allocate memory for bitstream buffer=%d", int(capacity));
      printer(text);
    }
    return nullptr;
  }
  State* s = new (stateMemory) State{flush, user, data, 0, capacity, capacity / 4};
  return std::unique_ptr<BitstreamBuffer>(new (std::nothrow) BitstreamBuffer(s));
}

BitstreamBuffer::~BitstreamBuffer() { close(0); }

size_t BitstreamBuffer::space() { return m_state ? m_state->capacity - m_state->used : 0; }

size_t BitstreamBuffer::largestRequest() { return m_state ? m_state->capacity : 0; }

size_t BitstreamBuffer::capacityWords() const { return m_state ? m_state->capacityWords : 0; }

size_t BitstreamBuffer::used() const { return m_state ? m_state->used : 0; }

int BitstreamBuffer::flushUsed()
{
  State* s = m_state;
  if (s->used == 0) return 0;
  const int r = s->flush ? s->flush(s->user, s->data, s->used) : 0;
  // On failure the used count stays, so the bytes remain in the area.
  if (r != 0) return r;
  s->used = 0;
  return 0;
}

uint8_t* BitstreamBuffer::request(size_t n)
{
  State* s = m_state;
  if (!s || n > s->capacity) return nullptr;
  // With a capacity of 100 and 80 used, a request for 20 still fits, while one for 21 flushes the
  // 80 and starts at the front.
  if (s->used + n <= s->capacity) return s->data + s->used;
  if (flushUsed() != 0) return nullptr;
  return s->data;
}

size_t BitstreamBuffer::commit(size_t n)
{
  State* s = m_state;
  if (!s) return 0;
  // Never past the area, whatever a writer claims.
  s->used += n <= s->capacity - s->used ? n : s->capacity - s->used;
  return n;
}

size_t BitstreamBuffer::transfer(void* data, size_t n)
{
  State* s = m_state;
  if (!s || (!data && n)) return 0;
  if (n <= s->capacity) {
    uint8_t* at = request(n);
    if (!at) return 0;
    std::memcpy(at, data, n);
    s->used += n;
    return n;
  }
  // The gathered bytes must leave before the large write, or the stream would be out of order.
  if (flushUsed() != 0) return 0;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t left = n; left;) {
    const size_t piece = left < s->capacity ? left : s->capacity;
    if (s->flush && s->flush(s->user, p, piece) != 0) return 0;
    p += piece;
    left -= piece;
  }
  return n;
}

void BitstreamBuffer::close(int)
{
  State* s = m_state;
  if (!s) return;
  // Cleared first, so a second close, such as the destructor's, finds nothing to do.
  m_state = nullptr;
  if (s->used && s->flush) s->flush(s->user, s->data, s->used);
  std::free(s->data);
  s->~State();
  std::free(s);
}

} // namespace klmpenc
