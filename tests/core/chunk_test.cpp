#include "core/klchunk.h"
#include "chunkcheck.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint16_t v)
{
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
void put32(Bytes& b, uint32_t v)
{
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
// A chunk with the given id, declared size and payload.
Bytes chunk(uint16_t id, uint32_t size, const Bytes& data)
{
  Bytes b;
  put16(b, id);
  put32(b, size);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
Bytes chunk(uint16_t id, const Bytes& data) { return chunk(id, uint32_t(data.size() + 6), data); }
Bytes cat(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Walk {
  std::vector<uint16_t> ids;
  int result = 0;
};

// Walks the list of a parent chunk, noting each sub-chunk's id and reading a
// little of it, as handlers do.
Walk walk(const Bytes& file)
{
  Walk w;
  WithChunkFile(file, [&](FILE* f) {
    w.result = KLChunkWalk(f, [&](const KLChunkHeader& h) {
      w.ids.push_back(h.id);
      KLChunkHeader again;
      return KLChunkReadHeader(f, &again);
    });
  });
  return w;
}

} // namespace

TEST(ChunkList, WalksSkipsAndStops)
{
  const Bytes a = chunk(0x1001, {1, 2, 3});
  const Bytes unknown = chunk(0x7777, chunk(0x1002, {9}));
  const Bytes b = chunk(0x1003, {});

  Walk plain = walk(chunk(0xAA00, cat({a, unknown, b})));
  EXPECT_EQ(plain.result, KL_CHUNK_LIST_OK);
  EXPECT_EQ(plain.ids, (std::vector<uint16_t>{0x1001, 0x7777, 0x1003}));

  // A declared size below 6 ends the list as illegal.
  Walk small = walk(chunk(0xAA00, cat({a, chunk(0x1004, 5, {0, 0, 0}), b})));
  EXPECT_EQ(small.result, KL_CHUNK_LIST_ILLEGAL);
  EXPECT_EQ(small.ids, (std::vector<uint16_t>{0x1001}));

  // A sub-chunk running past its parent is still handled; then nothing remains.
  Bytes inner = cat({a, chunk(0x1005, 40, {1, 2})});
  Bytes parent = chunk(0xAA00, uint32_t(inner.size() + 6), inner);
  parent = cat({parent, Bytes(40, 0)});
  Walk over = walk(parent);
  EXPECT_EQ(over.result, KL_CHUNK_LIST_OK);
  EXPECT_EQ(over.ids, (std::vector<uint16_t>{0x1001, 0x1005}));

  // A list cut short by the end of the file ends with a read error.
  Bytes cut = chunk(0xAA00, 100, a);
  Walk truncated = walk(cut);
  EXPECT_EQ(truncated.result, KL_CHUNK_LIST_READ_ERROR);
  EXPECT_EQ(truncated.ids, (std::vector<uint16_t>{0x1001}));
}

TEST(ChunkList, ViewReadersNeedSixBytes)
{
  // Five stray bytes at the end: an ordinary list tries to read them, a view
  // list (at least 6 bytes remaining) stops cleanly.
  Bytes file = chunk(0xAA00, cat({chunk(0x1001, {}), Bytes(5, 0)}));
  WithChunkFile(file, [](FILE* f) {
    EXPECT_EQ(KLChunkWalk(f, [](const KLChunkHeader&) { return 1; }, 6), KL_CHUNK_LIST_OK);
  });
  WithChunkFile(file, [](FILE* f) {
    EXPECT_NE(KLChunkWalk(f, [](const KLChunkHeader&) { return 1; }), KL_CHUNK_LIST_OK);
  });
}

TEST(ChunkPrimitives, PeekAndReadData)
{
  WithChunkFile(chunk(0x1234, {7, 8, 9}), [](FILE* f) {
    EXPECT_EQ(KLChunkPeek(f), 0x1234);
    EXPECT_EQ(ftell(f), 0);
    uint32_t n = 0;
    void* data = KLChunkReadData(f, &n);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::memcmp(data, "\x07\x08\x09", 3), 0);
    std::free(data);
    EXPECT_EQ(KLChunkPeek(f), -1);
  });
  const struct {
    Bytes file;
    const char* why;
  } refused[] = {
      {chunk(1, 6, {}), "empty chunk"},
      {chunk(1, 0x80000006u, {}), "size above the limit"},
      {chunk(1, 0x7FFFFFFFu, {1, 2, 3}), "size past the end of the file"},
      {Bytes{1, 2, 3}, "no header"},
  };
  for (const auto& c : refused)
    WithChunkFile(c.file, [&](FILE* f) { EXPECT_EQ(KLChunkReadData(f), nullptr) << c.why; });
}

TEST(ChunkPrimitives, StringChunks)
{
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(ChunkSizePassMatches([](FILE* f) -> int64_t {
    return f ? KLStringChunkWrite(f, "hello") : KLStringChunkSize("hello");
  }, &bytes));
  EXPECT_EQ(bytes, chunk(KL_CHUNK_STRING, {'h', 'e', 'l', 'l', 'o', 0}));
  EXPECT_TRUE(ChunkSizePassMatches([](FILE* f) -> int64_t {
    return f ? KLStringChunkWrite(f, nullptr) : KLStringChunkSize(nullptr);
  }, &bytes));
  EXPECT_EQ(bytes.size(), 6u);

  // Reading into a short buffer keeps size - 1 bytes and ends them with 0; the
  // rest of the chunk stays unread.
  WithChunkFile(cat({chunk(KL_CHUNK_STRING, {'a', 'b', 'c', 'd', 'e', 0}), chunk(0x99, {})}), [](FILE* f) {
    char buf[4];
    EXPECT_EQ(KLChunkReadString(f, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(ftell(f), 9);
  });
  WithChunkFile(chunk(KL_CHUNK_STRING, {'o', 'k', 0}), [](FILE* f) {
    char buf[16];
    EXPECT_EQ(KLChunkReadString(f, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "ok");
  });
  WithChunkFile(chunk(KL_CHUNK_STRING, {}), [](FILE* f) {
    char buf[16];
    EXPECT_EQ(KLChunkReadString(f, buf, sizeof buf), 0);
  });
  WithChunkFile(Bytes{4, 0xEF}, [](FILE* f) {
    char buf[16];
    EXPECT_EQ(KLChunkReadString(f, buf, sizeof buf), -1);
  });
}

TEST(ChunkPrimitives, LittleEndianFields)
{
  std::vector<uint8_t> bytes;
  auto writer = [](FILE* f) -> int64_t {
    if (!f) return 6 + 2 + 4 + 8;
    return KLChunkWriteHeader(f, 0xCF00, 20) && KLWriteU16(f, 0xBEEF) && KLWriteI32(f, -2) &&
           KLWriteF64(f, 1.5);
  };
  ASSERT_TRUE(ChunkSizePassMatches(writer, &bytes));
  EXPECT_EQ(bytes, (Bytes{0x00, 0xCF, 20, 0, 0, 0, 0xEF, 0xBE, 0xFE, 0xFF, 0xFF, 0xFF,
                          0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));
  WithChunkFile(bytes, [](FILE* f) {
    KLChunkHeader h;
    uint16_t u;
    int32_t i;
    double d;
    ASSERT_TRUE(KLChunkReadHeader(f, &h) && KLReadU16(f, &u) && KLReadI32(f, &i) && KLReadF64(f, &d));
    EXPECT_EQ(h.id, 0xCF00);
    EXPECT_EQ(u, 0xBEEF);
    EXPECT_EQ(i, -2);
    EXPECT_EQ(d, 1.5);
    EXPECT_FALSE(KLReadU8(f, reinterpret_cast<uint8_t*>(&u)));
  });
}
