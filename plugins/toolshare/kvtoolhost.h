#pragma once
// What both DV tool windows ask of the host and keep in their settings
// files: the host's folders, settings values written so that they read back
// unchanged, and the module's translator.

#include "klsdk.h"

#include <QString>

// A folder of the host (0 the user's home, 1 the program folder), or an empty
// text when the host gives none.
QString KVToolHostFolder(KLInstance* instance, int which);

// The settings file expands "$NAME" when it reads a value, so every "$" of a
// value the window writes is doubled: a name holding one reads back as it was
// written.
QString KVToolSettingsLiteral(const QString& value);

// Installs the module's translator once per application: unless the
// application has a child named objectName, loads "<program folder>/libraries/
// <module>_<language>.qm" (language letters in lower case) into a translator
// of that name; one that does not load is deleted.
void KVToolInstallTranslator(KLInstance* instance, const char* objectName, const char* module);

// Declares the tool name (signed sign, version 1) with its run function to
// the host and installs the module's translator as KVToolInstallTranslator
// does. Returns 1.
int KVToolDeclare(KLInstance* instance, const char* name, const char* sign, int (*run)(KLInstance*),
                  const char* translatorName, const char* module);

// Ends the host's run of the tool whose record the instance is: the host
// frees the run and the record on this line, so neither is touched after it.
// Nothing for a null instance.
void KVToolExit(KLInstance* instance);

// The debug line "<file>(<line>): DSF failure" of a facade slot that caught a
// failure of the device-graph library; only the file's own name is written.
void KVToolTraceFailure(const char* sourceFile, long line);
