#pragma once
// The plug-in loader: finds the modules below the program's "libraries"
// folder, loads each one, checks the interface version it was built for and
// lets it declare its contents through KLDeclare; and the translation service
// that serves every module its own translation file.
//
// Modules are files named "kpx.*.so" (compared without regard to case) at any
// depth. They stay loaded until the process ends.

#include "sdk/klsdk.h"

#include <cstddef>

class QLibrary;
struct KLModuleTexts;

// The host's record of one loaded module; modules never see it (they hold
// it as an opaque Module pointer during their declaration).
struct PluginLibrary {
  char* path;                // as given to LoadPlugin
  PluginLibrary* next;
  KLModuleTexts* texts;      // translator and translated texts, made on first use
  QLibrary* library;         // never unloaded
  uintptr_t spare;           // always 0
};

// The full path of the running program file ('\' turned into '/'). The first
// argument is not used. 1, or 0 when the path is unknown or does not fit
// into size bytes (the buffer is then left as it was).
int GetProgramFileName(const char* argv0, char* buffer, size_t size);

// Loads every module below a folder, depth first in case-insensitive name
// order, each folder once. The current directory is the folder being
// scanned while its modules declare, and is restored at the end.
void LoadPluginFolder(const char* folder);

// Loads one module file unless a module of exactly that path is already
// loaded. 1 when the module was loaded and declared, else 0.
int LoadPlugin(const char* path);

// Start-up: logs "Loading libraries...", loads "<hostdir>/libraries" and logs
// "All libraries loaded.".
void LoadPlugins();

// The first record of the list of loaded modules (newest first).
PluginLibrary* KLPluginFirst();

// The translation of text in context from the calling module's translation
// file ("<module path without its last extension>_<language>.qm"), or the
// text widened one byte to one character. The result stays valid until the
// process ends and may be used from any thread.
const char16_t* KLTranslate(KLInstance* inst, const char* context, const char* text);
