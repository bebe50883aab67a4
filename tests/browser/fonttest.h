#pragma once
// Shared helpers of the title tool tests: the installed DejaVu fonts loaded
// once into the process's font list, font files read and patched by table.
#include "browser/klfont.h"

#include "../support/testhome.h"

#include <gtest/gtest.h>

#include <QString>

#include <cstdint>
#include <ostream>
#include <fstream>
#include <iterator>
#include <string>

inline const char* const kSansPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// DejaVu Sans from the font list, the installed DejaVu folder loaded first.
inline KLTFont* sans()
{
  static KLTFont* font = [] {
    KLLoadFonts("/usr/share/fonts/truetype/dejavu");
    return KLTFontFind("DejaVu Sans");
  }();
  return font;
}

inline std::string readFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::string& bytes)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline uint32_t be(const std::string& b, size_t at, int n)
{
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | uint8_t(b[at + i]);
  return v;
}

inline void putBe(std::string& b, size_t at, int n, uint32_t v)
{
  for (int i = n - 1; i >= 0; --i, v >>= 8) b[at + i] = char(v & 0xFF);
}

// Offset of a table of a TrueType file; 0 when it has none.
inline size_t tableOffset(const std::string& font, const char* tag, size_t* length = nullptr)
{
  const uint32_t count = be(font, 4, 2);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t rec = 12 + 16 * i;
    if (font.compare(rec, 4, tag) == 0) {
      if (length) *length = be(font, rec + 12, 4);
      return be(font, rec + 8, 4);
    }
  }
  return 0;
}

// QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
