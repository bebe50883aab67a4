// What the scripted drivers of the device targets share: their answers come
// from the input, in the order they are asked for and from any thread, until
// it runs out (and then the device is gone).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace driverinput {

class Answers {
public:
  Answers(const uint8_t* data, size_t size) : data_(data), left_(size) {}
  // Up to n bytes into out, the rest of out left as it was; false when the
  // input had none left.
  bool take(void* out, size_t n)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t k = std::min(n, left_);
    if (k == 0) return false;
    std::memcpy(out, data_, k);
    data_ += k;
    left_ -= k;
    return true;
  }
  // One byte, or `otherwise` once the input has run out.
  uint8_t byte(uint8_t otherwise = 0)
  {
    uint8_t b = otherwise;
    take(&b, 1);
    return b;
  }
  bool empty()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return left_ == 0;
  }

private:
  std::mutex mutex_;
  const uint8_t* data_;
  size_t left_;
};

} // namespace driverinput
