#pragma once
// Host services that act on the situation of a call: error texts, script
// runs, the parameters of the context's clip (or of the export settings),
// Dataset and Inputs fields, media descriptors and format entries, dialogs,
// folders and per-clip user data. Each function has exactly the type of its
// KLHostServices slot.
//
// A service called without a call context, or in a situation it does not
// serve, does nothing and answers 0, -1 or null. Handles a module passes in
// (tracks) are checked against the live model; a dead or foreign one is
// refused with an error text in the call context.

#include <cstddef>
#include <cstdint>

#include "sdk/klsdk.h"

namespace klsvc {

// Slots 0 and 1: the host's allocator.
void* KLMalloc(size_t bytes);
void KLFree(void* block);

// Errors and script.
int KLSetLocalError(KLInstance* inst, const char* text);
// The hook's version: a video render whose request was cancelled or failed
// answers 1 when there is no text.
int KLGetLocalError(KLInstance* inst, char* buffer, int size);
// The init's version, without the cancel answer.
int KLGetLocalErrorBase(KLInstance* inst, char* buffer, int size);
int KLNotImplemented(KLInstance* inst);
int KLExecScript(KLInstance* inst, const char* text);
int KLExecScriptIn(KLInstance* inst, void* key, const char* text);

// Parameters of the context's clip.
void* KLParamGetGeo(KLInstance* inst, int fn, int nn); // also slot 32, KLParamGetInput
double KLParamGetFloat(KLInstance* inst, int fn, int nn, double time);
int KLParamSetFloat(KLInstance* inst, int fn, int nn, double time, double value);
int KLParamSetKeyTCB(KLInstance* inst, int fn, int nn, double time, double tension,
                     double continuity, double bias);
int KLParamGetColor(KLInstance* inst, int fn, int nn, uint8_t* colour, double time);
int KLParamSetColor(KLInstance* inst, int fn, int nn, const uint8_t* colour, double time);
// Slots 33 and 37 are one routine; each slot's entry point has its own type.
int KLParamSetInput(KLInstance* inst, int fn, int nn, intptr_t value);
int KLParamSetText(KLInstance* inst, int fn, int nn, const char* text);
int32_t KLParamGetLong(KLInstance* inst, int fn, int nn);
int32_t KLParamSetLong(KLInstance* inst, int fn, int nn, int32_t value);
char* KLParamGetText(KLInstance* inst, int fn, int nn, char* buffer, int32_t* size, char** text);
KLMedia* KLParamGetMedia(KLInstance* inst, int fn, int nn);
int KLParamSetMedia(KLInstance* inst, int fn, int nn, KLMedia* media);
int KLParamGetBuffer(KLInstance* inst, int fn, int nn, void* buffer, int32_t* count);
int KLParamSetBuffer(KLInstance* inst, int fn, int nn, const void* bytes, int32_t count);

// Dataset and Inputs fields.
int KLDatasetItemAdd(KLInstance* inst, int fn, const char* type, const char* name,
                     const int32_t* value, const double* minimum, const double* maximum);
void KLDatasetClear(KLInstance* inst, int fn);
int KLDatasetCount(KLInstance* inst, int fn);
int KLDatasetItemType(KLInstance* inst, int fn, int item, char* type, int size);
// The hook's version refreshes the timeline showing the clip's project.
int KLParamInputAdd(KLInstance* inst, int fn);
int KLParamInputAddBase(KLInstance* inst, int fn);
int KLInputsRemoveSelected(KLInstance* inst, int fn);

// Media, formats, dialogs, folders, user data.
void* KLPreviousTrack();
KLMedia* KLMediaNew(KLInstance* inst);
void KLMediaFree(KLInstance* inst, KLMedia* media);
int KLMediaChoose(KLInstance* inst, KLMedia* media, int kind);
int KLMediaChooseEx(KLInstance* inst, KLMedia* media, const char* filter);
int KLMediaProp(KLInstance* inst, KLMedia* media, int stream, int set, const char* key,
                char* text, double* real, int32_t* integer);
int KLSaveFileDialog(KLInstance* inst, const char* caption, char* path, int size,
                     const char* filter, const char* selectedFilter);
int KLInputFormatProp(KLInstance* inst, KLInputFormatEntry* entry, const char* key, char* text,
                      KLInputFormatEntry** found, intptr_t* value);
int KLOutputFormatProp(KLInstance* inst, KLOutputFormatEntry* entry, const char* key,
                       char* text, KLOutputFormatEntry** found, intptr_t* value);
int KLUserDataSet(KLInstance* inst, intptr_t value);
intptr_t KLUserDataGet(KLInstance* inst);
int KLGetFolder(KLInstance* inst, int which, char* buffer, int size);

// The extension a save-file dialog appends to a chosen path without a ".":
// the selected filter's text from its first "." up to the first blank, ")",
// "," or ";" ("MPEG files (*.mpg)" gives ".mpg"); empty when it has no ".".
void KLFilterExtension(const char* selectedFilter, char* ext, size_t size);

} // namespace klsvc
