#pragma once
// The list of recently used project files: 16 full paths in the local 8-bit
// encoding, the most recent first, kept between runs in the settings section
// "RecentFiles" under the keys "File0", "File1", ...

#include <cstddef>

class QString;

constexpr int KL_RECENT_COUNT = 16;
constexpr size_t KL_RECENT_ROOM = 384; // bytes of an entry, terminating 0 included

// The settings the list is read from and written to. Start-up points this at
// the program's settings tree; without it the list lives in memory only.
class KLRecentStore {
public:
  virtual ~KLRecentStore() = default;
  // Copies the text of a key into out (room bytes); false when the key is
  // absent or its text does not fit.
  virtual bool getText(const char* section, const char* key, char* out, size_t room) = 0;
  // Sets a text key; the value's size includes its terminating 0.
  virtual void setText(const char* section, const char* key, const char* text) = 0;
  virtual void remove(const char* section, const char* key) = 0;
};
void KLRecentFilesSetStore(KLRecentStore* store);

// Fills the list from the settings: the keys found, in key order, without gaps.
void KLRecentFilesLoad();

// Entry i (0 is the most recent); "" for an entry not in use or out of range.
const char* KLRecentFile(int i);

// Puts a path first (moving it up when the list holds it already, compared
// without regard to case, else dropping the oldest) and stores the list.
// A path longer than an entry holds is not added.
void KLRecentFilesAdd(const QString& path);
