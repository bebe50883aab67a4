// The encoder filters' bitstream buffer: gathering, pass-through of large
// writes, failing flushes and failing allocations.
#include "bitstreambuffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

using klmpenc::BitstreamBuffer;

namespace {

// Records the flushes that succeeded, both their sizes and their joined bytes, so tests can check
// how data was cut as well as its order.
struct Flushes {
  std::vector<size_t> sizes;
  std::vector<uint8_t> bytes;
  int failAt = -1; // the call (0-based) that fails
};

// Fails once and then works again. The count compared with failAt is that of recorded flushes, and
// a failing call records nothing, so failAt = 1 means one success and then a failure.
int flushInto(void* user, const uint8_t* data, size_t size)
{
  auto* f = static_cast<Flushes*>(user);
  if (int(f->sizes.size()) == f->failAt) {
    f->failAt = -1;
    return -1;
  }
  f->sizes.push_back(size);
  f->bytes.insert(f->bytes.end(), data, data + size);
  return 0;
}

// The print callback takes no user pointer, so its texts are gathered in a global, which a test
// clears before use.
std::vector<std::string> g_printed;
void printInto(const char* text) { g_printed.emplace_back(text); }

int g_allocations = 0, g_failAllocation = -1;
// Counts from 0 and fails the one call whose number matches; with -1 no call fails.
void* countedAlloc(size_t n) { return g_allocations++ == g_failAllocation ? nullptr : std::malloc(n); }

std::vector<uint8_t> ramp(size_t n)
{
  std::vector<uint8_t> v(n);
  // i * 7 alone would repeat every 256 bytes. Adding i / 251 shifts the pattern as it goes, so
  // swapped or doubled pieces show up in a comparison.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + i / 251);
  return v;
}

} // namespace

TEST(BitstreamBuffer, LargeWriteGoesStraightToTheCallbackInPiecesOfTheCapacity)
{
  Flushes f;
  auto b = BitstreamBuffer::Create(&flushInto, &f, 65536, &printInto);
  ASSERT_TRUE(b);
  const auto data = ramp(200000);
  EXPECT_EQ(b->write(data.data(), data.size()), 200000u);
  // 200000 is 3 * 65536 + 3392. The short last piece is delivered too instead of being kept in the
  // buffer.
  EXPECT_EQ(f.sizes, (std::vector<size_t>{65536, 65536, 65536, 3392}));
  EXPECT_EQ(b->used(), 0u);
  EXPECT_EQ(b->space(), 65536u);
  EXPECT_EQ(f.bytes, data);
  // A word is 4 bytes here: 65536 / 4 = 16384.
  EXPECT_EQ(b->capacityWords(), 16384u);
}

TEST(BitstreamBuffer, SmallWritesAreGatheredAndKeepTheirOrderAcrossALargeOne)
{
  Flushes f;
  auto b = BitstreamBuffer::Create(&flushInto, &f, 1000, &printInto);
  const auto data = ramp(5000);
  size_t at = 0;
  for (size_t n : {300, 300, 300, 300, 2500, 10}) {
    EXPECT_EQ(b->write(data.data() + at, n), n);
    at += n;
  }
  // 900 gathered, flushed before the fourth; 300 flushed before the large
  // one, which goes in 1000, 1000, 500; 10 left until closing.
  EXPECT_EQ(f.sizes, (std::vector<size_t>{900, 300, 1000, 1000, 500}));
  EXPECT_EQ(b->used(), 10u);
  b->close(0);
  EXPECT_EQ(f.bytes, std::vector<uint8_t>(data.begin(), data.begin() + long(at)));
  EXPECT_EQ(b->write(data.data(), 1), 0u) << "a closed buffer takes nothing";
}

TEST(BitstreamBuffer, ReserveFlushesFirstAndGivesNullWhenThatFails)
{
  Flushes f;
  auto b = BitstreamBuffer::Create(&flushInto, &f, 100, &printInto);
  uint8_t* p = b->request(60);
  ASSERT_TRUE(p);
  std::memset(p, 1, 60);
  EXPECT_EQ(b->commit(60), 60u);
  // 60 + 40 is exactly the capacity of 100, so no flush is needed.
  EXPECT_EQ(b->request(40), p + 60) << "what fits comes after the used bytes";
  f.failAt = 0;
  // 60 + 41 = 101 is one byte too many, so the buffer must flush first, and that flush is the one
  // set to fail.
  EXPECT_EQ(b->request(41), nullptr);
  EXPECT_EQ(b->used(), 60u) << "a failed flush keeps the bytes";
  // The callback fails just once, so the same request now flushes the 60 bytes and gets the start
  // of the buffer again.
  EXPECT_EQ(b->request(41), p);
  EXPECT_EQ(f.sizes, (std::vector<size_t>{60}));
  EXPECT_EQ(b->request(101), nullptr) << "more than the capacity is never reserved";
}

TEST(BitstreamBuffer, WriteStopsAtTheFirstFailingFlush)
{
  Flushes f;
  auto b = BitstreamBuffer::Create(&flushInto, &f, 100, &printInto);
  const auto data = ramp(450);
  f.failAt = 1; // the second piece of a large write
  // The result is 0 although the first 100 bytes were delivered, so a caller cannot read partial
  // progress from it.
  EXPECT_EQ(b->write(data.data(), 450), 0u);
  EXPECT_EQ(f.sizes, (std::vector<size_t>{100})) << "nothing after the failure";
  EXPECT_EQ(b->write(data.data(), 80), 80u);
  // One flush is on record so far, so 1 picks the next one. 80 + 30 exceeds 100, which forces that
  // flush before the 30 bytes are copied.
  f.failAt = 1;
  EXPECT_EQ(b->write(data.data(), 30), 0u) << "the flush before the copy fails";
}

TEST(BitstreamBuffer, FailedAllocationsSayWhichPartIsMissing)
{
  struct Case {
    int failing;
    const char* text;
  };
  // Allocation 0 is the deliver buffer and allocation 1 the bitstream buffer, whose message also
  // carries the requested size.
  for (const Case c : {Case{0, "Unable to allocate memory for deliver buffer."},
                       Case{1, "Unable to allocate memory for bitstream buffer=65536"}}) {
    g_printed.clear();
    g_allocations = 0;
    g_failAllocation = c.failing;
    Flushes f;
    EXPECT_FALSE(BitstreamBuffer::Create(&flushInto, &f, 65536, &printInto, &countedAlloc));
    EXPECT_EQ(g_printed, std::vector<std::string>{c.text});
  }
  g_failAllocation = -1;
}
