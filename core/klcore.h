#pragma once
// Core start-up, the model lock, the path macros "<hostdir>" and "<homedir>",
// and the small string and path functions the whole program shares.
//
// Paths are 8-bit texts in buffers of KL_PATH_MAX bytes. A result that does
// not fit that room is refused (null or 0) and the destination is left as it
// was; nothing is cut or overflowed.

#include <cstddef>

constexpr size_t KL_PATH_MAX = 384;

// Start-up: program name, program word ("tavapp"), title, program file path,
// home folder. 1, or 0 when the previous-track marker cannot be made.
int KLCoreInit(const char* name, const char* word, const char* title, const char* programPath,
               const char* homeDir);
// Copies the program word and the two paths (turning '\' into '/'); 0 when one
// does not fit.
int KLCoreSetPaths(const char* word, const char* programPath, const char* homeDir);

// The model lock: one recursive lock over the project model, the registries
// and the render engine's request lists.
//
// Lock order, for the whole program: a timeline's background-render mutex,
// then the model lock, then the script engine lock. A thread holding a lock
// of this list never waits for one earlier in it. Synchronous renders hold
// the model lock through plug-in calls, and those calls run script text
// (KLExecScript); script natives take the model lock. So the script engine
// lock is entered only with the model lock held: KLScriptLockEnter takes the
// model lock first, and every script run holds both. Locks private to one
// module (the video worker's wake mutex, pools, caches) come last: nothing
// of this list is taken while one of them is held.
void KLLock();
void KLUnlock();

// RAII form of KLLock/KLUnlock.
struct KLLocker {
  KLLocker() { KLLock(); }
  ~KLLocker() { KLUnlock(); }
  KLLocker(const KLLocker&) = delete;
  KLLocker& operator=(const KLLocker&) = delete;
};

// Folders. With a destination (KL_PATH_MAX bytes) the text is copied there and
// the destination returned; without one the cached text is returned.
const char* KLHostDir(char* dest = nullptr);
const char* KLHomeDir(char* dest = nullptr);
const char* KLTempDir(char* dest = nullptr);
const char* KLUserCfgPath(char* dest = nullptr);
const char* KLProgramWord();

// Path macros.
char* KLPathExpand(const char* path, char* dest);
int KLPathMakeRelative(char* path, int off);
int KLUseRelativePaths(const char* path);

// Strings and paths; none allocates.
int KLStrCmpNoCase(const char* a, const char* b);
size_t KLWStrLen(const char16_t* s);
char16_t* KLWStrCpy(char16_t* dest, const char16_t* src);
void KLStrAppendChar(char* s, char c);
void KLPathAddSlash(char* path);
char* KLPathSlashes(char* path);
char* KLPathDir(char* path, char* dest = nullptr);
char* KLPathFile(const char* path, char* dest);
char* KLPathExt(const char* path, char* dest);
void KLPathSplit(const char* path, char* dir, char* name, char* ext);
char* KLPathMake(char* dest, const char* folder, const char* name, const char* ext);
const char* KLPathFileName(const char* path);
char* KLStrTrimLeft(char* s);
