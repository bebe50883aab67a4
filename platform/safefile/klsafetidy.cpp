// What exports cut off left in a folder, tidied before the next export
// writes there, and an older file set aside by hand.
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
#include <regex>
#include <vector>

using namespace klsafe;

void KLSafeTidyExports(const char* stem, std::vector<std::string>* done)
{
  if (!stem || !*stem) return;
  const std::string path = stem;
  const size_t cut = path.rfind('/');
  const std::string folder = folderOf(path);
  const std::string base = cut == std::string::npos ? path : path.substr(cut + 1);
  // An export whose stem names only a folder writes no name of its own.
  if (base.empty()) return;
  static const std::regex journalName(R"(^(.+)\.commit[0-9]+\.[0-9]+$)");
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir)) names.emplace_back(e->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  auto say = [done](const char* what, const std::string& file) {
    if (done) done->push_back(std::string(what) + " '" + file + "'");
  };
  std::set<std::string> folders = {folder};
  char* real = realpath(folder.c_str(), nullptr);
  const std::string realFolder = real ? real : "";
  free(real);
  // A whole name with its folder resolved, whether a file is there or not.
  const auto resolved = [](const std::string& path) {
    char* parent = realpath(folderOf(path).c_str(), nullptr);
    const std::string whole = parent ? std::string(parent) + path.substr(path.rfind('/')) : std::string();
    free(parent);
    return whole;
  };
  // Where this user's links of the folder lead: a set's own name may be a
  // link, and its commit then placed the file where the link leads.
  std::set<std::string> linked;
  for (const std::string& name : names) {
    const std::string file = folder + "/" + name;
    struct stat st;
    if (lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != geteuid()) continue;
    const std::string end = linkEnd(file);
    if (!end.empty()) linked.insert(resolved(wholePath(end)));
  }
  // Every file a journal names lies in the folder itself, however the path
  // reaches it, or is where one of the folder's own links leads.
  auto inFolder = [&](const KLSafeJournalEntry& e) {
    const std::string whole = resolved(e.target);
    if (!whole.empty() && linked.count(whole)) return true;
    char* parent = realpath(folderOf(e.target).c_str(), nullptr);
    const bool in = parent && !realFolder.empty() && realFolder == parent;
    free(parent);
    return in;
  };
  for (const std::string& name : names) {
    std::smatch m;
    const std::string file = folder + "/" + name;
    KLSafeTempName temp;
    const bool leftover = KLSafeTempName::read(name, &temp) && temp.ofExport();
    // A new file its writer kept when no name could be given to it.
    if (leftover && KLSafeIsKept(file.c_str())) continue;
    if (!leftover && !(std::regex_match(name, m, journalName) && m[1].str().compare(0, base.size(), base) == 0))
      continue;
    // Another user's journal is not even claimed.
    struct stat owner;
    if (!leftover && lstat(file.c_str(), &owner) == 0 && owner.st_uid != geteuid()) {
      say("Left a commit journal of another user as it is:", file);
      continue;
    }
    // Only a file whose writer has ended, and while it is ours: the number
    // in its name belongs to another machine or an earlier run as well.
    const KLSafeClaim claim(file);
    if (claim.cannotSay()) {
      say("Left a file that another export may still be writing (the folder's file system cannot say whether its "
          "writer has ended):",
          file);
      continue;
    }
    struct stat held, st;
    if (!claim.claimed() || fstat(claim.fd(), &held) != 0 || lstat(file.c_str(), &st) != 0 ||
        !sameFile(st, held.st_dev, held.st_ino))
      continue;
    if (leftover) {
      if (unlink(file.c_str()) == 0) say("Removed the unfinished file of an export that was cut off:", file);
      continue;
    }
    // A journal longer than any set could write is not one (nor one that
    // changed hands since its owner was looked at).
    if (held.st_size > (4 << 20) || held.st_uid != geteuid()) continue;
    std::string text(size_t(held.st_size), '\0');
    std::vector<KLSafeJournalEntry> entries;
    bool finished = false;
    if (pread(claim.fd(), text.data(), text.size(), 0) != ssize_t(text.size()) ||
        !KLSafeJournalRead(text, &entries, &finished))
      continue;
    if (!std::all_of(entries.begin(), entries.end(), inFolder)) {
      say("Left a commit journal that names files outside its folder as it is:", file);
      continue;
    }
    // Every new file took its name: the set is whole, whatever was left to do.
    if (!finished) finished = std::all_of(entries.begin(), entries.end(), holdsNew);
    bool settled = true;
    for (const KLSafeJournalEntry& e : entries) {
      struct stat older, now;
      // Only the older file the commit set aside, still unchanged there.
      if (e.aside.empty() || lstat(e.aside.c_str(), &older) != 0 || !S_ISREG(older.st_mode) ||
          !sameFile(older, e.oldDev, e.oldIno))
        continue;
      folders.insert(folderOf(e.target));
      const bool have = lstat(e.target.c_str(), &now) == 0;
      if (finished || (have && sameFile(now, e.oldDev, e.oldIno))) {
        // The set stays, or the target never changed: the older name goes.
        if (unlink(e.aside.c_str()) != 0) settled = false;
        else if (finished) say("Removed the older file a finished export had left aside:", e.aside);
      } else if (have ? holdsNew(e) : e.moved) {
        const char *from = e.aside.c_str(), *to = e.target.c_str();
        if ((have ? ::rename(from, to) : renameNoReplace(from, to)) != 0)
          settled = false;
        else
          say("Put back the older file an export that was cut off had moved aside:", e.target);
      }
      // Else the name holds a file the commit did not place: both stay.
    }
    if (settled) unlink(file.c_str());
  }
  for (const std::string& f : folders) syncFolder(f);
}

int KLSafeSetAside(const char* file, std::string* aside)
{
  if (!file || !*file || !aside) {
    errno = EINVAL;
    return 0;
  }
  for (unsigned k = 0; k < 1000; ++k) {
    const std::string name = olderName(file, k);
    if (renameNoReplace(file, name.c_str()) == 0) {
      *aside = name;
      return 1;
    }
    if (errno != EEXIST) return 0;
  }
  errno = EEXIST;
  return 0;
}

int KLSafePutBack(const char* aside, const char* file, const KLSafePlacement* placed)
{
  if (!file || !*file) {
    errno = EINVAL;
    return 0;
  }
  // Another program's file that took the frame's place since stays.
  if (placed && !placed->path.empty() && KLSafeFileId::at(placed->path.c_str()) == placed->file &&
      unlink(placed->path.c_str()) != 0 && errno != ENOENT)
    return 0;
  if (!aside || !*aside) return 1;
  if (renameNoReplace(aside, file) != 0) return 0;
  syncFolder(folderOf(file));
  return 1;
}
