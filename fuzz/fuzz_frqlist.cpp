// The MPEG multi-file list reader on arbitrary text, and the repair of one
// boundary between two arbitrary segments (then the tail of the second and
// the head of the first on its own). Beyond staying clean under the
// sanitizers, a repair may only append to the previous segment packs that it
// took from the head of the next, in their order, and change packs of a
// segment only into padding; no segment changes its size but by whole packs
// appended.
//
// The whole list is also repaired in a folder beside which lies a copy of
// the next segment: a list may name anything, the file outside its folder
// never changes.
//
// Input: the list text's length (32-bit little-endian), the text, the
// previous segment's length (32-bit, taken modulo what is left + 1), its
// bytes, then the next segment's bytes.
#include "kvmpeglist.h"
#include "maxlen.h"
#include "scratch.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kPack = kvmpeg::kPackSize;

std::string g_dir;

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void put(const std::string& path, const uint8_t* data, size_t size)
{
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && fwrite(data, 1, size, f) != size) std::abort();
  fclose(f);
}

Bytes get(const std::string& path)
{
  Bytes b;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    fclose(f);
  }
  return b;
}

bool samePack(const Bytes& a, size_t at, const uint8_t* b) { return std::memcmp(a.data() + at, b, kPack) == 0; }

// Every pack of after that differs from before is before's pack blanked.
void onlyBlanked(const Bytes& before, const Bytes& after)
{
  if (after.size() != before.size()) std::abort();
  for (size_t at = 0; at + kPack <= before.size(); at += kPack) {
    if (samePack(after, at, before.data() + at)) continue;
    Bytes blank(before.begin() + long(at), before.begin() + long(at + kPack));
    if (!kvmpeg::blankPack(blank.data()) || !samePack(after, at, blank.data())) std::abort();
  }
  // A partial pack at the end is never touched.
  const size_t whole = before.size() / kPack * kPack;
  if (!std::equal(before.begin() + long(whole), before.end(), after.begin() + long(whole))) std::abort();
}

} // namespace

// A list and two segments of a few packs each reach every repair; the
// seeds of hundreds of kilobytes would otherwise set the length of every run.
TAV_FUZZ_MAX_LEN(16384)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (g_dir.empty()) {
    g_dir = scratch::MakeDir("fuzz_frqlist");
    if (g_dir.empty()) return 0;
  }
  if (size < 4) return 0;
  size_t listSize = std::min<size_t>(le32(data), size - 4);
  const QByteArray text(reinterpret_cast<const char*>(data + 4), qsizetype(listSize));
  data += 4 + listSize, size -= 4 + listSize;
  for (const kvmpeg::ListLine& l : kvmpeg::readMpegList(text)) {
    if (l.line.isEmpty() || l.name == "FRQP" || l.name.contains(';') || l.name.contains('\n')) std::abort();
    if (!l.line.startsWith(l.name)) std::abort();
  }

  if (size < 4) return 0;
  const size_t prevSize = le32(data) % (size - 4 + 1);
  const Bytes prev(data + 4, data + 4 + prevSize), next(data + 4 + prevSize, data + size);
  const std::string a = g_dir + "/a.mpg", b = g_dir + "/b.mpg";

  // The whole list in the folder, over copies of both segments: whatever it
  // names, no file outside the folder changes.
  const std::string sub = g_dir + "/list", beside = g_dir + "/beside.mpg";
  std::filesystem::create_directories(sub);
  put(sub + "/a.mpg", prev.data(), prev.size());
  put(sub + "/b.mpg", next.data(), next.size());
  put(sub + "/l.frq", reinterpret_cast<const uint8_t*>(text.constData()), size_t(text.size()));
  put(beside, next.data(), next.size());
  fixMpegMultiFileList(QString::fromStdString(sub + "/l.frq"));
  if (get(beside) != next) std::abort();

  put(a, prev.data(), prev.size());
  put(b, next.data(), next.size());

  kvmpeg::repairBoundary(QByteArray(a.c_str()), QByteArray(b.c_str()));
  const Bytes prevAfter = get(a), nextAfter = get(b);
  if (prevAfter.size() < prev.size() || (prevAfter.size() - prev.size()) % kPack) std::abort();
  if (!std::equal(prev.begin(), prev.end(), prevAfter.begin())) std::abort();
  // The appended packs are packs of next, in order, each blanked there now.
  size_t from = 0;
  for (size_t at = prev.size(); at < prevAfter.size(); at += kPack) {
    while (from + kPack <= next.size() && !(samePack(next, from, prevAfter.data() + at) && !samePack(nextAfter, from, next.data() + from)))
      from += kPack;
    if (from + kPack > next.size()) std::abort();
    from += kPack;
  }
  onlyBlanked(next, nextAfter);

  kvmpeg::repairBoundary(QByteArray(b.c_str()), QByteArray());
  onlyBlanked(nextAfter, get(b));
  kvmpeg::repairBoundary(QByteArray(), QByteArray(a.c_str()));
  onlyBlanked(prevAfter, get(a));
  return 0;
}
