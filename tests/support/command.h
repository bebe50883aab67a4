#pragma once
// Shell commands for tests that read back what we write with outside tools
// (ffmpeg, ffprobe).
#include <cstdio>
#include <string>

namespace command {

// Runs a shell command; its standard output (with its errors when the
// command merges them), and its exit status in *status.
inline std::string run(const std::string& cmd, int* status = nullptr)
{
  std::string out;
  const bool merged = cmd.find("2>&1") != std::string::npos;
  FILE* p = popen((merged ? cmd : cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int s = pclose(p);
  if (status) *status = s;
  return out;
}

// A path as one word of a shell command.
inline std::string quoted(const std::string& path) { return "'" + path + "'"; }

} // namespace command
