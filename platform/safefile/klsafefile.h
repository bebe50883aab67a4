#pragma once
// The one writer of user files: the host's settings, projects and bins, and
// the files the plug-in libraries keep, all replace a file through it.

#include <cstdio>
#include <string>

// Replacing a file only on complete success: the text goes to a new file
// beside the target; commit flushes it to the disk, closes it and renames it
// over the target. A failed write, flush, close or rename removes the new
// file and leaves the target as it was. A target that is a symbolic link
// stays one; the file it names is replaced. The new file takes the old one's
// mode.
class KLSafeFile {
public:
  explicit KLSafeFile(const char* target);
  ~KLSafeFile();  // without a commit: removes the new file
  KLSafeFile(const KLSafeFile&) = delete;
  KLSafeFile& operator=(const KLSafeFile&) = delete;

  FILE* file() const { return f_; }  // null when the new file cannot be made
  int commit();                      // 1 when the target now holds the new text

  // Flushes the new file to the disk and closes it, still beside the target:
  // 1, or 0 with the new file removed. Files that arrive together or not at
  // all (an export's pieces) are each closed before any is renamed.
  int close();
  // The new file's own name, for writers that open it themselves (it stays
  // this object's: the destructor still removes it without a commit).
  const std::string& tempName() const { return temp_; }
  const std::string& target() const { return target_; }

private:
  std::string target_;
  std::string temp_;
  FILE* f_ = nullptr;
  bool closed_ = false;
};

// Commits the files as one: each is closed first, and only when every one
// reached the disk are they renamed over their targets. 1; or 0 with every
// target as it was (errno telling why) when a file could not be written.
int KLSafeCommitAll(KLSafeFile* const* files, size_t count);

// Copies the file's bytes over the target through KLSafeFile (a backup made
// this way leaves the original where it is): 1, or 0 with the target as it
// was and errno telling why.
int KLSafeCopy(const char* from, const char* to);
