#pragma once
// A bitstream that keeps every byte an encoder writes to it, for tests that
// compare streams or hand them to ffmpeg.
#include "klmpbitstream.h"

#include <cstdint>
#include <vector>

namespace keptstream {

struct Collect : klmpstream::Bitstream {
  std::vector<uint8_t> bytes;
  size_t space() override { return 65536; }
  uint8_t* request(size_t) override { return nullptr; }
  size_t commit(size_t) override { return 0; }
  size_t transfer(void* data, size_t n) override
  {
    bytes.insert(bytes.end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + n);
    return n;
  }
  size_t largestRequest() override { return 65536; }
  int control(uint32_t, void*, uint32_t) override { return 0; }
  bool writable() const override { return true; }
};

} // namespace keptstream
