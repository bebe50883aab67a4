// The journal of a set's commit: its bytes, their reading, and the file
// that holds them while the commit runs.
#include "klsafeshared.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace klsafe {

// A journal's identity of a file: all of KLSafeFileId but the change time,
// which the commit's own renames move on.
KLSafeFileId journalId(unsigned long long dev, unsigned long long ino, unsigned long long size,
                       unsigned long long modified)
{
  KLSafeFileId id;
  id.exists = true;
  id.dev = dev, id.ino = ino, id.size = size, id.modified = modified;
  return id;
}

// The name still holds the new file a commit placed, as it placed it.
bool holdsNew(const KLSafeJournalEntry& e)
{
  return KLSafeFileId::at(e.target.c_str()).sameBytes(journalId(e.newDev, e.newIno, e.newSize, e.newTime));
}

const char kJournalMagic[] = "KLSAFECOMMIT\n";
constexpr size_t kJournalState = sizeof kJournalMagic - 1; // 'p' while the renames run, 'd' after



bool readNumber(const std::string& field, unsigned long long* out)
{
  // Only as a journal writes them: no sign, no leading zero.
  if (field.empty() || field.size() > 20 || field.find_first_not_of("0123456789") != std::string::npos ||
      (field[0] == '0' && field.size() > 1))
    return false;
  errno = 0;
  *out = std::strtoull(field.c_str(), nullptr, 10);
  return errno == 0;
}

bool Journal::write(const std::string& first, const std::string& text)
{
  const std::string pid = std::to_string(long(getpid()));
  for (int tries = 0; tries < 100; ++tries) {
    const std::string n = std::to_string(g_counter++);
    const std::string fresh = first + ".new" + pid + "." + n, name = first + ".commit" + pid + "." + n;
    const int f = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    const bool ok =
        holdWriterLock(f) && ::write(f, text.data(), text.size()) == ssize_t(text.size()) && fsync(f) == 0;
    if (ok && renameNoReplace(fresh.c_str(), name.c_str()) == 0) {
      fd = f;
      path = name;
      syncFolder(folderOf(path));
      return true;
    }
    const int err = errno;
    unlink(fresh.c_str());
    ::close(f);
    errno = err;
    if (!ok || err != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

bool Journal::markDone() { return pwrite(fd, "d", 1, off_t(kJournalState)) == 1 && fdatasync(fd) == 0; }

void Journal::remove()
{
  if (fd < 0) return;
  unlink(path.c_str());
  syncFolder(folderOf(path));
  ::close(fd);
  fd = -1;
}

} // namespace klsafe

using namespace klsafe;

std::string KLSafeJournalText(const std::vector<KLSafeJournalEntry>& entries, bool done)
{
  std::string text = kJournalMagic;
  text += done ? "d\n" : "p\n";
  for (const KLSafeJournalEntry& e : entries)
    for (const std::string& field :
         {e.target, e.aside, std::string(e.moved ? "1" : "0"), std::to_string(e.newDev), std::to_string(e.newIno),
          std::to_string(e.newSize), std::to_string(e.newTime), std::to_string(e.oldDev), std::to_string(e.oldIno)}) {
      text += field;
      text += '\0';
    }
  return text;
}

bool KLSafeJournalRead(const std::string& text, std::vector<KLSafeJournalEntry>* entries, bool* done)
{
  entries->clear();
  const size_t head = kJournalState + 2;
  if (text.size() < head || text.compare(0, kJournalState, kJournalMagic) != 0 || text[head - 1] != '\n') return false;
  if (text[kJournalState] != 'p' && text[kJournalState] != 'd') return false;
  *done = text[kJournalState] == 'd';
  std::vector<std::string> fields;
  for (size_t at = head; at < text.size();) {
    const size_t end = text.find('\0', at);
    if (end == std::string::npos) return false;
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  constexpr size_t kFields = 9;
  if (fields.empty() || fields.size() % kFields) return false;
  for (size_t k = 0; k < fields.size(); k += kFields) {
    KLSafeJournalEntry e;
    e.target = fields[k];
    e.aside = fields[k + 1];
    if (fields[k + 2] != "0" && fields[k + 2] != "1") return false;
    e.moved = fields[k + 2] == "1";
    unsigned long long* const numbers[] = {&e.newDev, &e.newIno, &e.newSize, &e.newTime, &e.oldDev, &e.oldIno};
    for (size_t n = 0; n < std::size(numbers); ++n)
      if (!readNumber(fields[k + 3 + n], numbers[n])) return false;
    // Only what a commit writes: a whole path, and its older file beside it
    // under the target's name and a mark. A journal can name no other file.
    if (e.target.size() < 2 || e.target[0] != '/' || e.target.back() == '/') return false;
    const std::string mark = e.target + ".older";
    if (!e.aside.empty() && (e.aside.compare(0, mark.size(), mark) != 0 ||
                             e.aside.find_first_not_of("0123456789.", mark.size()) != std::string::npos))
      return false;
    if (e.aside.empty() && e.moved) return false;
    entries->push_back(std::move(e));
  }
  return true;
}
