#pragma once
// Compiled script programs. The script console compiles every command into a
// program, runs it (which links it to the console's environment, lists it and
// executes it on a stack machine) and frees it.

#include <cstdint>

#include "klsdk.h"

struct KLScriptCode;

// Compiles text into a program. The program comes back also when compiling
// failed (it then holds the instructions made before the error, and the
// frame's error flag is set); null only when no program record could be
// made. The frame's message text receives the compiler's messages.
KLScriptCode* KLScriptCompile(KLScriptFrame* frame, const char* text);
// The same for text a user typed: the program, and everything it runs, is
// untrusted (no "#global", no natives bound or forged from numbers).
KLScriptCode* KLScriptCompileUntrusted(KLScriptFrame* frame, const char* text);

// Links the program to the frame's environment, lists it, executes it and
// hands the listing and the run's messages to the frame. 1 when no
// instruction failed. A positive step bound stops a run that executes more
// instructions than that.
int KLScriptRun(KLScriptFrame* frame, KLScriptCode* program, int64_t maxSteps = 0);

// Frees a program and everything it owns. A null program is ignored.
void KLScriptFree(KLScriptCode* program);
