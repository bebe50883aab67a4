// The settings file reader on arbitrary text, every entry read back (which
// expands the environment references of its value), then the writer: what
// the reader made of its own output must write out to the same text again.
// (The first output may differ from a second one: a key that begins with
// "[" or "#" written out reads back as a header or a comment.)
#include "kvconfig.h"
#include "maxlen.h"

#include <QBuffer>

#include <cstdint>
#include <cstdlib>

namespace {

QByteArray written(QConfig& cfg)
{
  QBuffer out;
  if (!cfg.writeFile(&out)) std::abort();  // a buffer always takes the text
  return out.data();
}

QByteArray reparsed(const QByteArray& text)
{
  QConfig cfg(nullptr);
  QBuffer in;
  in.setData(text);
  in.open(QIODevice::ReadOnly);
  cfg.parseFile(&in);
  return written(cfg);
}

} // namespace

// Settings files of a few kilobytes hold every construct the reader knows;
// the many-keys seed (120 KB) would otherwise set the length of every run.
TAV_FUZZ_MAX_LEN(4096)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool once = [] {
    // References that name themselves, directly and through another.
    setenv("FZSELF", "<$FZSELF>", 1);
    setenv("FZA", "$FZB$FZB", 1);
    setenv("FZB", "$FZA", 1);
    setenv("FZPLAIN", "plain value", 1);
    return true;
  }();
  (void)once;

  QConfig cfg(nullptr);
  QBuffer in;
  in.setData(reinterpret_cast<const char*>(data), qsizetype(size));
  in.open(QIODevice::ReadOnly);
  cfg.parseFile(&in);

  // The same text into a dictionary of the fuzzer's own, to name every
  // group and key for the reads.
  QConfigGroups groups;
  cfg.parseFile(&in, &groups, true);
  int reads = 0;
  for (const auto& [group, entries] : groups) {
    if (group.isEmpty()) continue;  // "[]": an empty name selects "<default>"
    cfg.setGroup(group);
    for (const auto& [key, entry] : *entries) {
      if (++reads > 2000) break;
      const QString value = cfg.readEntry(key, QStringLiteral("$FZPLAIN"));
      if (value.isNull()) std::abort();  // the key was read from the file
    }
  }

  const QByteArray first = reparsed(written(cfg));
  if (reparsed(first) != first) std::abort();
  return 0;
}
