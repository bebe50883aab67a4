/*
 * Runs a chunk writer once without a file and once into a temporary file, then compares the
 * announced size, the bytes written and the header's size field. A second helper offers given
 * bytes to a test as a file.
 */
#include "chunkcheck.h"

::testing::AssertionResult ChunkSizePassMatches(const std::function<int64_t(FILE*)>& writer,
                                                std::vector<uint8_t>* written)
{
  const int64_t announced = writer(nullptr);
  FILE* f = tmpfile();
  if (!f) return ::testing::AssertionFailure() << "no temporary file";
  if (!writer(f)) {
    fclose(f);
    return ::testing::AssertionFailure() << "write pass failed";
  }
  fflush(f);
  // The position counts as the size, so a writer that seeks back to patch its header must return
  // to the end.
  const long end = ftell(f);
  std::vector<uint8_t> bytes(end > 0 ? size_t(end) : 0);
  rewind(f);
  const size_t got = bytes.empty() ? 0 : fread(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  if (got != bytes.size()) return ::testing::AssertionFailure() << "could not read back";
  if (written) *written = bytes;
  if (announced != end)
    return ::testing::AssertionFailure() << "size pass says " << announced << ", write pass wrote " << end;
  if (bytes.size() >= 6) {
    // The size field follows the first two bytes, lowest byte first, and counts the whole chunk:
    // 0A 01 00 00 means 266.
    const uint32_t header = bytes[2] | bytes[3] << 8 | bytes[4] << 16 | uint32_t(bytes[5]) << 24;
    if (header != bytes.size())
      return ::testing::AssertionFailure() << "header size " << header << ", chunk has " << bytes.size();
  }
  return ::testing::AssertionSuccess();
}

void WithChunkFile(const std::vector<uint8_t>& bytes, const std::function<void(FILE*)>& fn)
{
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  if (!bytes.empty()) {
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  rewind(f);
  fn(f);
  fclose(f);
}
