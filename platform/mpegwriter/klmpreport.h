#pragma once
// Where the MPEG encoder and multiplexer layers leave their texts. An error
// text goes into a 256-byte buffer, formatted bounded and cut there; an
// information text is dropped; nothing is ever printed. A run that ends for
// a failure inside a layer finds its text here: the first one, since the
// failures of the other layers follow from it (an encoder whose multiplexer
// could not write the file fails too).

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace klmpstream {

class Report {
public:
  static constexpr size_t kSize = 256;

  void clear() { buffer[0] = '\0'; }
  bool empty() const { return buffer[0] == '\0'; }
  const char* text() const { return buffer; }

  // Keeps the text unless one is there; a text longer than the buffer is cut.
  void error(const char* format, ...) __attribute__((format(printf, 2, 3)))
  {
    if (!empty()) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, kSize, format, args);
    va_end(args);
  }
  void info(const char*, ...) __attribute__((format(printf, 2, 3))) {}

private:
  char buffer[kSize] = {};
};

// Layers may be driven without a report; their texts are then dropped.
#define KL_MP_ERROR(report, ...)                                                                                      \
  do {                                                                                                                \
    if (report) (report)->error(__VA_ARGS__);                                                                         \
  } while (0)

} // namespace klmpstream
