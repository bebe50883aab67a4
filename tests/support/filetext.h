#pragma once
// A file's bytes read and written whole, for tests that lay out and check a
// folder's files by their contents.
#include <fstream>
#include <sstream>
#include <string>

namespace filetext {

// The file's bytes; empty when it cannot be read.
inline std::string bytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the text as the whole file, over one there was.
inline void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

} // namespace filetext
