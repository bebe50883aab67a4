#pragma once
// The checksums of the pictures in ffmpeg's "-f framemd5" text, in order.
#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> frameSums(const std::string& framemd5)
{
  std::vector<std::string> sums;
  std::istringstream lines(framemd5);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    sums.push_back(line.substr(line.rfind(',') + 1));
    sums.back().erase(0, sums.back().find_first_not_of(' '));
  }
  return sums;
}
