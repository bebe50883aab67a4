#pragma once
// The input and output format registries: the formats plug-ins declare for
// reading media (found by extension and probing) and for export.

#include "klcore.h"
#include "kldataform.h"
#include "klmedia.h"

#include "sdk/klsdk.h"

#include <cstdint>

// Input format callbacks: the module-facing ones come from the plug-in
// interface (klsdk.h).
typedef int (*KLGeoLoadFunc)(KLInstance* inst, KLMedia* media);
// Callbacks whose calls belong to other parts of the program; kept as given.
typedef void (*KLFormatFunc)(void);

struct KLInputFormatEntry {
  KLInputFormatEntry* next;
  char* name;
  char* extStorage; // the split extension texts
  KLPicture* icon;
  char* sign;       // compared exactly
  uint32_t flags;  // KL_IFORMAT_FIRST, KL_IFORMAT_EARLY
  uint32_t version;
  int32_t active;
  char* fileExts;  // as declared
  char** exts;     // split at ' ', ',' and ';', ended by null
  int32_t extCount; // entries of exts, the null included
  KLProbeFunc Probe;
  KLMediaOpenFunc VideoOpen;
  KLVideoGetFrameFunc VideoGetFrame;
  KLVideoGetFrameBufFunc VideoGetFrameBuf;
  KLMediaCloseFunc VideoClose;
  KLMediaOpenFunc AudioOpen;
  KLAudioGetSegmentFunc AudioGetSegment;
  KLFormatFunc AudioGetSegmentBuf;
  KLMediaCloseFunc AudioClose;
  KLGeoLoadFunc GeoLoad;
  KLFormatFunc PreviewCtrl;
};

// Placement flags of input formats: tried before all others, or right after
// those.
enum : uint32_t { KL_IFORMAT_EARLY = 0x100, KL_IFORMAT_FIRST = 0x200 };

// Output format callbacks come from the plug-in interface (klsdk.h) too.
static_assert(KL_MEDIA_TEXT_MAX == KL_PATH_MAX, "a media text is the descriptor's path");

struct KLOutputFormatEntry {
  KLOutputFormatEntry* next;
  char* name;
  char* text; // a further owned text
  KLPicture* icon;
  char* sign;
  uint32_t version;
  int32_t active;
  char fileExt[64];
  KLDataForm form; // the options
  KLInstanceFunc InitFunction;
  KLVideoSaverFunc VideoSaver;
  KLVideoSaveFrameFunc VideoSaveFrame;
  KLAudioSaverFunc AudioSaver;
  KLFormatFunc AudioSaveSegment;
  KLVASaverFunc VASaver;
  KLInstanceFunc OnDialogOpen;
  KLDialogItemEditFunc OnDialogItemEdit;
  KLFormatFunc ShowUserDialog;
  KLInstanceFunc CheckoutSettings;
};

// Input formats.
KLInputFormatEntry* KLInputFormatNew(const char* sign);
void KLInputFormatFree(KLInputFormatEntry* entry);
// Stores the declared extension text and its split list; 1 or 0 when memory
// runs out (the entry keeps its old list then).
int KLInputFormatSetExts(KLInputFormatEntry* entry, const char* exts);
int KLInputFormatRegister(KLInputFormatEntry* entry);
KLInputFormatEntry* KLInputFormatFind(const char* sign);
// Head of the registry, in the order formats are tried.
KLInputFormatEntry* KLInputFormatFirst();
KLInputFormatEntry* KLInputFormatNextActive(const KLInputFormatEntry* entry);
KLInputFormatEntry* KLInputFormatFindByMedia(KLInputFormatEntry* first, KLMedia* media);
int KLInputFormatAttr(KLInputFormatEntry* entry, const char* key, char* text,
                      KLInputFormatEntry** found, intptr_t* value);

// One video frame at time t as a new picture; null with a message in `msg`
// (msgSize bytes) on failure.
KLPicture* KLMediaGetFrame(KLMedia* media, char* msg, int msgSize, double t, int width,
                           int height, double pixelAspect);

// The geometry of the media's geometry stream, loaded by its input format into
// a new project; null when the media has none or on failure (message in msg).
struct KLProject;
KLProject* KLMediaLoadGeometry(KLMedia* media, char* msg, int msgSize);

// Output formats.
KLOutputFormatEntry* KLOutputFormatNew(const char* sign);
void KLOutputFormatFree(KLOutputFormatEntry* entry);
int KLOutputFormatRegister(KLOutputFormatEntry* entry);
KLOutputFormatEntry* KLOutputFormatFind(KLOutputFormatEntry* first, const char* sign);
int KLOutputFormatAttr(KLOutputFormatEntry* entry, const char* key, char* text,
                       KLOutputFormatEntry** found, intptr_t* value);
