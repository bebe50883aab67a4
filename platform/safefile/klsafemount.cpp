#include "klsafemount.h"

#include <algorithm>

namespace {

// The magic numbers fstatfs reports for the file systems concerned.
constexpr unsigned long kFuse = 0x65735546;  // every FUSE file system, "fuseblk" included
constexpr unsigned long kNfs = 0x6969;
constexpr unsigned long kSmb = 0x517B;       // the old smbfs: no byte-range locks on the wire
constexpr unsigned long kCifs = 0xFF534D42;
constexpr unsigned long kSmb2 = 0xFE534D42;

std::vector<std::string> split(const std::string& text, char by)
{
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    const size_t end = text.find(by, at);
    parts.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return parts;
    at = end + 1;
  }
}

// The table writes a space, tab, newline or backslash in a name as "\ooo".
std::string unescape(const std::string& field)
{
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](size_t k) { return k < field.size() && field[k] >= '0' && field[k] <= '7'; };
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3) && field[i + 1] <= '3') {
      out += char(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

bool readNumber(const std::string& digits, unsigned long* out)
{
  if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    return false;
  *out = std::stoul(digits);
  return true;
}

bool has(const KLMountEntry& m, const char* option)
{
  return std::find(m.options.begin(), m.options.end(), option) != m.options.end();
}

// Where a mount keeps the locks taken through it on this machine alone.
bool locksStayHere(unsigned long type, const KLMountEntry& m)
{
  switch (type) {
  case kFuse:
    // A FUSE file system over a disk of this machine ("fuseblk": NTFS, exFAT)
    // is mounted here only; any other may be seen from elsewhere.
    return m.type != "fuseblk";
  case kNfs:
    // "nolock" keeps every lock here; "local_lock=flock" keeps only flock()
    // locks here, and a writer's lock is a byte-range one.
    return has(m, "nolock") || has(m, "local_lock=all") || has(m, "local_lock=posix");
  case kCifs:
  case kSmb2:
    return has(m, "nobrl");
  default:
    return false;
  }
}

} // namespace

std::vector<KLMountEntry> KLMountTableRead(const std::string& text)
{
  std::vector<KLMountEntry> mounts;
  for (const std::string& line : split(text, '\n')) {
    // "<id> <parent> <major>:<minor> <root> <point> <options> [<tag>...] - <type> <source> <options>"
    const std::vector<std::string> f = split(line, ' ');
    if (f.size() < 10) continue;
    const auto dash = std::find(f.begin() + 6, f.end(), "-");
    if (f.end() - dash < 4) continue;
    const size_t colon = f[2].find(':');
    KLMountEntry m;
    if (colon == std::string::npos || !readNumber(f[2].substr(0, colon), &m.major) ||
        !readNumber(f[2].substr(colon + 1), &m.minor))
      continue;
    m.point = unescape(f[4]);
    m.type = unescape(dash[1]);
    m.options = split(f[5], ',');
    const std::vector<std::string> more = split(dash[3], ',');
    m.options.insert(m.options.end(), more.begin(), more.end());
    mounts.push_back(std::move(m));
  }
  return mounts;
}

bool KLMountOptionsMatter(unsigned long type)
{
  type &= 0xFFFFFFFFul;
  return type == kFuse || type == kNfs || type == kCifs || type == kSmb2;
}

bool KLLocksReachEveryMachine(unsigned long type, const std::vector<KLMountEntry>& mounts, unsigned long major,
                              unsigned long minor)
{
  type &= 0xFFFFFFFFul;
  if (type == kSmb) return false;
  if (!KLMountOptionsMatter(type)) return true;
  // Every mount of the device: a share mounted twice, once with local locks,
  // keeps the locks taken through that one here.
  bool listed = false;
  for (const KLMountEntry& m : mounts) {
    if (m.major != major || m.minor != minor) continue;
    listed = true;
    if (locksStayHere(type, m)) return false;
  }
  return listed;
}
