// Snapshot title reader, the timeline names the recovery question shows, and
// the recovery's grouping of step file names on arbitrary bytes: the bytes as
// a snapshot file, and their lines as the names of a temporary folder.
#include "core/klhistory.h"
#include "core/klhistory_p.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (FILE* f = tmpfile()) {
    if (size) fwrite(data, 1, size, f);
    fseek(f, long(size / 2), SEEK_SET);
    const std::optional<std::u16string> title = KLHistoryTitleRead(f);
    if (ftell(f) != 0) __builtin_trap();
    if (title) {
      // What was read writes back as a chunk of the announced size.
      const uint32_t announced = KLHistoryTitleWrite(nullptr, KL_CHUNK_HISTORY_TITLE, title->c_str());
      rewind(f);
      if (KLHistoryTitleWrite(f, KL_CHUNK_HISTORY_TITLE, title->c_str()) != 1 || ftell(f) != long(announced))
        __builtin_trap();
    }
    fclose(f);
  }

  char path[] = "/tmp/fuzz_history_XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) {
    const bool written = !size || write(fd, data, size) == ssize_t(size);
    close(fd);
    if (written) {
      const std::vector<std::string> timelines = KLSnapshotTimelineNames(path);
      // Each project chunk takes at least its header.
      if (timelines.size() > size / 6) __builtin_trap();
      for (const std::string& t : timelines)
        if (t.size() > 255) __builtin_trap();
    }
    unlink(path);
  }

  std::vector<std::string> names;
  std::string line;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      names.push_back(line);
      line.clear();
    } else {
      line.push_back(char(data[i]));
    }
  }
  names.push_back(line);
  for (const std::string& n : names) {
    const int pos = KLHistoryStepNumberPos(n.c_str());
    if (pos && (pos < 3 || size_t(pos) + 5 > n.size())) __builtin_trap();
  }
  for (const klhistory::Found& h : klhistory::groupHistories(names))
    if (h.letters.size() != 3 || h.newest < 0 || h.newest > 99999) __builtin_trap();
  return 0;
}
