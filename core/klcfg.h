#pragma once
// The settings tree: every persistent setting of the program (preferences,
// recent files, window layouts, browser state, output presets) as typed keys
// in nested sections, and its text file, the configuration file ".tavapp".
//
// A tree is the address of a slot holding its first top-level node; the slots
// come from a fixed pool of 256 and are never given back. Section paths name
// nested sections by components separated by '/' or '\'; a null section path
// in KLCfgGet, KLCfgSet and KLCfgDelete means "GlobalSettings", an empty one
// the top level itself. Section and key names compare without regard to case.
// The tree is used from the GUI thread only.

// KLSafeFile: the writer every settings, project and bin file goes through.
#include "platform/safefile/klsafefile.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

enum : int32_t {
  KL_CFG_SECTION = -1,
  KL_CFG_CHAR = 1,
  KL_CFG_INT = 3,
  KL_CFG_FLOAT = 9,
  KL_CFG_TEXT = 11,
  KL_CFG_BYTES = 13,
  KL_CFG_SIZED_BYTES = 14,
  KL_CFG_DOUBLE = 15,
};

struct KLCfgNode {
  KLCfgNode* next;      // siblings in the same section or at the top level
  KLCfgNode* prev;
  KLCfgNode* child;     // a section's first entry
  KLCfgNode* parent;    // enclosing section, null at the top level
  int32_t type;         // KL_CFG_*; 0 for a key not set yet
  char* name;           // owned
  int32_t value;        // char and int value; length of text and byte values
  uint8_t* data;        // owned: text characters with a terminating 0, or bytes
  double dval;
  float fval;
  uint8_t commentFlag;  // with a comment: written as a line above the entry
  char* comment;        // owned
};

// A new empty tree; null when all 256 slots are taken.
KLCfgNode** KLCfgNew();

// Copies the value of a key of the given type into out, which has room bytes,
// and returns its size: char 1, int 4, float 4, double 8, text its length + 1
// (with the terminating 0), bytes their length. Sized bytes: out receives the
// address of a new block (32-bit length, then the bytes; the caller frees it
// with free()) and the result is the length. 0, with out untouched, when the
// key is absent, holds another type, does not fit the room, or has no bytes.
int KLCfgGet(KLCfgNode** tree, const char* section, const char* key, int32_t type, void* out, size_t room);

// Finds or makes the sections and the key and gives it the type and value:
// char from the first byte of data; int, float and double from data (size
// must cover them); text copied up to its 0 or size bytes, whichever comes
// first; bytes the size bytes of data; sized bytes from a block of a 32-bit
// length and the bytes (null: no bytes). 1, or 0 for another type, missing
// data or when memory runs out.
int KLCfgSet(KLCfgNode** tree, const char* section, const char* key, int32_t type, const void* data, size_t size);

// Removes a key, or with a null key the section with everything in it. 1, or
// 0 when not found.
int KLCfgDelete(KLCfgNode** tree, const char* section, const char* key);

// The key's node in the section, or the section itself for a null key; with
// an empty path, the first top-level node of that name. Null when absent.
KLCfgNode* KLCfgFind(KLCfgNode** tree, const char* section, const char* key);
// The key's node, made (with no type yet) at the front of its section when
// absent; missing sections are made at the front of their level. With a null
// key the section itself. Null when memory runs out.
KLCfgNode* KLCfgFindOrCreate(KLCfgNode** tree, const char* section, const char* key);

// Frees every node of the list, sections with their entries, and empties it.
void KLCfgClear(KLCfgNode** head);
// Unlinks the node from its list (and its section) and frees it.
void KLCfgRemoveNode(KLCfgNode** head, KLCfgNode* node);

// Reads a configuration file into the tree: existing keys take the file's
// values, new ones are added, malformed entries skipped. 1 when the file was
// read; 0, with the tree unchanged, when it cannot be opened or read.
int KLCfgRead(KLCfgNode** tree, const char* path);
// The same over text in memory.
void KLCfgReadText(KLCfgNode** tree, const char* text, size_t size);
// Writes the whole tree as a configuration file. The text goes to a new file
// beside the target, which replaces the target only when every write, the
// flush and the close succeeded. 1, or 0 with the old file untouched.
int KLCfgWrite(KLCfgNode** tree, const char* path);

// Splits a path at its last '/', ':' or '\' within the first 256 characters:
// folder = up to and including it, file = the rest (with none: folder empty,
// file the whole path). Either buffer may be null; each has KL_PATH_MAX bytes.
// 1, or 0 with the buffers untouched when a part does not fit.
int KLCfgSplitPath(const char* path, char* folder, char* file);

