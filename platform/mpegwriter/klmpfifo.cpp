#include "klmpfifo.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace klmpstream {

// Positions are offsets into mem: the reserve is [0, R), the ring [R, E).
// The data has wrapped when wr < rd; then it is [rd, E) followed by [R, wr).
struct Fifo::Ring {
  std::unique_ptr<uint8_t[]> mem;
  size_t R = 0, E = 0;
  size_t rd = 0, wr = 0;
  // The area of the last write request, for its commit.
  size_t reqStart = 0, reqLength = 0;

  bool wrapped() const { return wr < rd; }

  // Room behind rd that a writer may fill after a wrap; one byte is kept
  // back so that wr never catches up with rd from below.
  size_t roomBehind() const { return rd > R ? rd - R - 1 : 0; }

  size_t freeSpace() const { return wrapped() ? rd - wr - 1 : (E - wr) + roomBehind(); }

  size_t readable() const { return wrapped() ? (E - rd) + (wr - R) : wr - rd; }

  uint8_t* request(size_t n)
  {
    reqLength = 0;
    size_t s = wr;
    if (wrapped()) {
      if (rd - wr - 1 < n) return nullptr;
    } else if (E - wr < n) {
      // Not enough before the ring's end: the area starts in the reserve so
      // that it runs on into the ring's start, and commit moves its head to
      // the end.
      const size_t tail = E - wr;
      if (tail + roomBehind() < n || tail >= R) return nullptr;
      s = R - tail;
    }
    reqStart = s;
    reqLength = n;
    return mem.get() + s;
  }

  size_t commit(size_t n)
  {
    n = std::min(n, reqLength);
    reqLength = 0;
    const size_t s = reqStart;
    if (n == 0) return 0;
    if (s == wr) {
      wr += n;
    } else if (s + n >= R) {
      std::memmove(mem.get() + wr, mem.get() + s, R - s);
      wr = s + n;
    } else {
      std::memmove(mem.get() + wr, mem.get() + s, n);
      wr += n;
    }
    return n;
  }

  size_t write(const uint8_t* data, size_t n)
  {
    n = std::min(n, freeSpace());
    reqLength = 0;
    if (n == 0) return 0;
    size_t first = wrapped() ? n : std::min(n, E - wr);
    std::memcpy(mem.get() + wr, data, first);
    wr += first;
    if (first < n) {
      wr = R;
      std::memcpy(mem.get() + wr, data + first, n - first);
      wr += n - first;
    }
    return n;
  }

  const uint8_t* peek(size_t n)
  {
    if (wrapped() && E - rd < n) {
      const size_t tail = E - rd;
      if (tail > R) return nullptr;
      std::memmove(mem.get() + R - tail, mem.get() + rd, tail);
      rd = R - tail;
    }
    if (readable() < n) return nullptr;
    return mem.get() + rd;
  }

  size_t consume(size_t n)
  {
    n = std::min(n, readable());
    if (wrapped() && n > E - rd)
      rd = R + (n - (E - rd));
    else
      rd += n;
    return n;
  }

  // Copies in two parts across the wrap, so it needs no reserve.
  size_t read(uint8_t* out, size_t n)
  {
    if (readable() < n || n == 0) return 0;
    const size_t first = wrapped() ? std::min(n, E - rd) : n;
    std::memcpy(out, mem.get() + rd, first);
    if (first < n) std::memcpy(out + first, mem.get() + R, n - first);
    return consume(n);
  }
};

class Fifo::Writer final : public Bitstream {
public:
  explicit Writer(Ring& r) : ring(r) {}
  size_t space() override { return ring.freeSpace(); }
  uint8_t* request(size_t n) override { return ring.request(n); }
  size_t commit(size_t n) override { return ring.commit(n); }
  size_t transfer(void* data, size_t n) override { return ring.write(static_cast<const uint8_t*>(data), n); }
  size_t largestRequest() override { return ring.R; }
  int control(uint32_t, void*, uint32_t) override { return 0; }
  bool writable() const override { return true; }

private:
  Ring& ring;
};

class Fifo::Reader final : public Bitstream {
public:
  explicit Reader(Ring& r) : ring(r) {}
  size_t space() override { return ring.readable(); }
  uint8_t* request(size_t n) override { return const_cast<uint8_t*>(ring.peek(n)); }
  size_t commit(size_t n) override { return ring.consume(n); }
  size_t transfer(void* data, size_t n) override { return ring.read(static_cast<uint8_t*>(data), n); }
  size_t largestRequest() override { return ring.R; }
  int control(uint32_t, void*, uint32_t) override { return 0; }
  bool writable() const override { return false; }

private:
  Ring& ring;
};

std::unique_ptr<Fifo> Fifo::create(size_t capacity, size_t reserveCount)
{
  if (capacity == 0 || reserveCount > capacity) return nullptr;
  std::unique_ptr<Fifo> f(new (std::nothrow) Fifo);
  if (!f) return nullptr;
  f->ring.reset(new (std::nothrow) Ring);
  if (!f->ring) return nullptr;
  Ring& r = *f->ring;
  r.R = reserveCount ? reserveCount - 1 : 0;
  r.E = r.R + capacity;
  r.mem.reset(new (std::nothrow) uint8_t[r.E]);
  if (!r.mem) return nullptr;
  r.rd = r.wr = r.R;
  f->writer.reset(new (std::nothrow) Writer(r));
  f->reader.reset(new (std::nothrow) Reader(r));
  if (!f->writer || !f->reader) return nullptr;
  return f;
}

Fifo::~Fifo() = default;

Bitstream* Fifo::writeSide() { return writer.get(); }
Bitstream* Fifo::readSide() { return reader.get(); }

} // namespace klmpstream
