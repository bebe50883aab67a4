/*
 * Tavrin plug-in interface.
 *
 * The records that the host and every plug-in module share. Modules are built
 * apart from the host and address these records by offset, so every offset is
 * pinned below and checked when this header is compiled, as C or as C++.
 *
 * Layout rules on x86-64: field order and names are those of the interface;
 * pointers and callback addresses are 8 bytes; values that carry a pointer
 * (user data, handles) are pointer-sized; padding is spelled out as named
 * reserved fields, which are always zero.
 */
#ifndef KLSDK_H
#define KLSDK_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
#define KL_STATIC_ASSERT(c, m) static_assert(c, m)
#define KL_EXTERN_C extern "C"
#else
#define KL_STATIC_ASSERT(c, m) _Static_assert(c, m)
#define KL_EXTERN_C
#endif

#define KL_EXPORT KL_EXTERN_C __attribute__((visibility("default")))

/* Layout version of this header. A module reports the version it was built
 * with through KLAbiVersion; the host refuses a module whose version differs. */
#define KL_ABI_VERSION 2

#define KL_HOST_NAME "Tavrin"
#define KL_HOST_VERSION 5000

#define KL_PIN(rec, field, off) \
  KL_STATIC_ASSERT(offsetof(rec, field) == (off), #rec "." #field " moved")
#define KL_SIZE(rec, size) KL_STATIC_ASSERT(sizeof(rec) == (size), "size of " #rec " changed")

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KLInstance KLInstance;
typedef struct KLCallContext KLCallContext;
typedef struct KLHostServices KLHostServices;

/* Records of the host that modules only hold and pass back. */
typedef struct KLMedia KLMedia;
typedef struct KLInputFormatEntry KLInputFormatEntry;
typedef struct KLOutputFormatEntry KLOutputFormatEntry;

/* ------------------------------------------------------------------ */
/* Pictures. Planes run row after row from the bottom row of the image up. */

typedef struct KLPicture {
  int16_t X;          /* origin, 0 when created */
  int16_t Y;
  int16_t Width;
  int16_t Height;
  uint8_t* Pixels32;  /* blue, green, red, alpha; 16 spare bytes after the last pixel */
  uint16_t* Pixels64; /* four 16-bit channels: blue, green, red, alpha */
  uint16_t* Pixels16; /* one 16-bit value per pixel */
  uint32_t Reserved;  /* 0 when created; copied with the picture */
  uint32_t Reserved2;
} KLPicture;

KL_PIN(KLPicture, X, 0);
KL_PIN(KLPicture, Y, 2);
KL_PIN(KLPicture, Width, 4);
KL_PIN(KLPicture, Height, 6);
KL_PIN(KLPicture, Pixels32, 8);
KL_PIN(KLPicture, Pixels64, 16);
KL_PIN(KLPicture, Pixels16, 24);
KL_PIN(KLPicture, Reserved, 32);
KL_PIN(KLPicture, Reserved2, 36);
KL_SIZE(KLPicture, 40);

/* ------------------------------------------------------------------ */
/* Sound buffers: interleaved 32-bit floats, nominally -1..1.
 * Frames = trunc(Rate * T1 + 0.0001) - trunc(Rate * T0 + 0.0001). */

typedef struct KLSound {
  double T0;
  double T1;
  uint32_t Frames;
  uint32_t Rate;
  uint16_t Channels;
  uint16_t Reserved;
  uint32_t Reserved2;
  float* Samples;
} KLSound;

KL_PIN(KLSound, T0, 0);
KL_PIN(KLSound, T1, 8);
KL_PIN(KLSound, Frames, 16);
KL_PIN(KLSound, Rate, 20);
KL_PIN(KLSound, Channels, 24);
KL_PIN(KLSound, Reserved, 26);
KL_PIN(KLSound, Reserved2, 28);
KL_PIN(KLSound, Samples, 32);
KL_SIZE(KLSound, 40);

/* ------------------------------------------------------------------ */
/* Pass-through block: a saver announces the compressed kind it can copy
 * ("DVAV", "DVDI", "DSHO", "MPEG") and the frame size it needs; an input
 * format whose kind and size match hands its frame through instead of a
 * picture. The render engine copies the block in and out of nested calls. */

typedef struct KLPassThrough {
  char Tag[4];
  int32_t Width;
  int32_t Height;
  uint32_t Reserved0;
  void* Frame;        /* set by the importer: compressed frame or decoded rows */
  int32_t Pitch;      /* set by the importer: row pitch of handed-through rows */
  uint32_t Reserved1;
  void* Reader;       /* set by the importer: its reader context */
  uint32_t SaverData; /* for the raw-DV saver's own use */
  uint32_t Reserved;
} KLPassThrough;

KL_PIN(KLPassThrough, Tag, 0);
KL_PIN(KLPassThrough, Width, 4);
KL_PIN(KLPassThrough, Height, 8);
KL_PIN(KLPassThrough, Reserved0, 12);
KL_PIN(KLPassThrough, Frame, 16);
KL_PIN(KLPassThrough, Pitch, 24);
KL_PIN(KLPassThrough, Reserved1, 28);
KL_PIN(KLPassThrough, Reader, 32);
KL_PIN(KLPassThrough, SaverData, 40);
KL_PIN(KLPassThrough, Reserved, 44);
KL_SIZE(KLPassThrough, 48);

/* ------------------------------------------------------------------ */
/* Call context: the host part of every KLInstance. Modules read Kind,
 * ErrorText and Stopped; the object fields are the host's. */

enum KLCallKind {
  KL_CALL_VIDEO_RENDER = 1,
  KL_CALL_CLIP = 2,         /* clip creation, probe, InitByMedia */
  KL_CALL_SOUND_RENDER = 3,
  KL_CALL_EXPORT = 4,
  KL_CALL_INPUT_FORMAT = 5,
  KL_CALL_TOOL = 6,
  KL_CALL_CLIP_DELETE = 7,
  KL_CALL_CONSOLE = 101,
  KL_CALL_DECLARE = 102,
  KL_CALL_EFFECT_DIALOG = 103,
  KL_CALL_PARAM_WINDOW = 104
};

struct KLCallContext {
  int32_t Kind;
  uint32_t Stopped;     /* export calls: set by the host once the user stopped
                         * the export; a pull that answers null then ends
                         * the saver's work without an error */
  char* ErrorText;
  void* Project;        /* KLProject */
  void* Clip;           /* KLClip */
  KLOutputFormatEntry* OutputFormat;
  void* ExportSettings; /* KLOutputPreset */
  void* Request;        /* render or sound request */
  KLPicture** LentPictures;
  int32_t LentPictureCount;
  uint32_t Reserved2;
  void* Module;         /* PluginLibrary of a module being declared */
  void* DialogWidget;   /* read only for kinds 103 and 104 */
  void* ParamWindow;    /* read only for kinds 103 and 104 */
};

KL_PIN(KLCallContext, Kind, 0);
KL_PIN(KLCallContext, Stopped, 4);
KL_PIN(KLCallContext, ErrorText, 8);
KL_PIN(KLCallContext, Project, 16);
KL_PIN(KLCallContext, Clip, 24);
KL_PIN(KLCallContext, OutputFormat, 32);
KL_PIN(KLCallContext, ExportSettings, 40);
KL_PIN(KLCallContext, Request, 48);
KL_PIN(KLCallContext, LentPictures, 56);
KL_PIN(KLCallContext, LentPictureCount, 64);
KL_PIN(KLCallContext, Reserved2, 68);
KL_PIN(KLCallContext, Module, 72);
KL_PIN(KLCallContext, DialogWidget, 80);
KL_PIN(KLCallContext, ParamWindow, 88);
KL_SIZE(KLCallContext, 96);

/* ------------------------------------------------------------------ */
/* The record of every call between host and module. */

struct KLInstance {
  const char* HostName;
  int32_t HostVersion;
  uint32_t Reserved0;
  KLHostServices* Services;
  KLCallContext* Context;   /* always &CallContext of the same record */
  char Language[8];         /* two upper-case letters and a 0 byte */
  double Time;
  double ClipTime;
  double FrameRate;         /* sound renders: the sample rate */
  int32_t Width;
  int32_t Height;
  double FrameAspect;       /* Height / (Width * PixelAspect) */
  double PixelAspect;
  int32_t Depth;            /* 32 or 64 */
  uint32_t Reserved1;
  void* InputA;
  void* InputB;
  void* Output;             /* video: pixels; sound: floats at SoundStart */
  void* Reserved2;
  double ClipStart;
  double ClipEnd;
  double SoundStart;
  double SoundEnd;
  uint32_t SampleRate;
  uint32_t Channels;
  KLPassThrough PassThrough;
  int32_t Fields;
  uint32_t Reserved3;
  KLCallContext CallContext;
  /* The size the render composes at against the timeline's: 1 at full size
   * (every render but the preview's), 0.5 or 0.25 in a scaled preview. Width
   * and Height are already the scaled size; effects whose parameters count
   * pixels multiply them by it. */
  double PreviewScale;
};

KL_PIN(KLInstance, HostName, 0);
KL_PIN(KLInstance, HostVersion, 8);
KL_PIN(KLInstance, Reserved0, 12);
KL_PIN(KLInstance, Services, 16);
KL_PIN(KLInstance, Context, 24);
KL_PIN(KLInstance, Language, 32);
KL_PIN(KLInstance, Time, 40);
KL_PIN(KLInstance, ClipTime, 48);
KL_PIN(KLInstance, FrameRate, 56);
KL_PIN(KLInstance, Width, 64);
KL_PIN(KLInstance, Height, 68);
KL_PIN(KLInstance, FrameAspect, 72);
KL_PIN(KLInstance, PixelAspect, 80);
KL_PIN(KLInstance, Depth, 88);
KL_PIN(KLInstance, Reserved1, 92);
KL_PIN(KLInstance, InputA, 96);
KL_PIN(KLInstance, InputB, 104);
KL_PIN(KLInstance, Output, 112);
KL_PIN(KLInstance, Reserved2, 120);
KL_PIN(KLInstance, ClipStart, 128);
KL_PIN(KLInstance, ClipEnd, 136);
KL_PIN(KLInstance, SoundStart, 144);
KL_PIN(KLInstance, SoundEnd, 152);
KL_PIN(KLInstance, SampleRate, 160);
KL_PIN(KLInstance, Channels, 164);
KL_PIN(KLInstance, PassThrough, 168);
KL_PIN(KLInstance, Fields, 216);
KL_PIN(KLInstance, Reserved3, 220);
KL_PIN(KLInstance, CallContext, 224);
KL_PIN(KLInstance, PreviewScale, 320);
KL_SIZE(KLInstance, 328);

/* KLInstanceInit prepares only this much of a record (through the context's
 * Module field); records that short are never read past it, since the dialog
 * fields are read only for kinds 103 and 104, which use full records. */
#define KL_INSTANCE_INIT_SIZE (offsetof(KLInstance, CallContext) + offsetof(KLCallContext, DialogWidget))
KL_STATIC_ASSERT(KL_INSTANCE_INIT_SIZE == 304, "short instance size changed");

/* ------------------------------------------------------------------ */
/* Script call records: the frame every natively bound function receives
 * first, and the record through which it returns its value. */

typedef struct KLScriptFrame {
  uint32_t GlobalsAllowed;  /* 1: "#global" declarations take effect */
  uint32_t ErrorFlag;       /* set by a failing run, never cleared */
  KLCallContext* HostContext;
  void* RunState;           /* the run's state while it runs */
  char* MessageText;        /* after a run; the caller frees it */
  const char* Separator;    /* between two messages; null means "\n" */
  uintptr_t EnvironmentKey; /* 0: no environment */
} KLScriptFrame;

KL_PIN(KLScriptFrame, GlobalsAllowed, 0);
KL_PIN(KLScriptFrame, ErrorFlag, 4);
KL_PIN(KLScriptFrame, HostContext, 8);
KL_PIN(KLScriptFrame, RunState, 16);
KL_PIN(KLScriptFrame, MessageText, 24);
KL_PIN(KLScriptFrame, Separator, 32);
KL_PIN(KLScriptFrame, EnvironmentKey, 40);
KL_SIZE(KLScriptFrame, 48);

typedef struct KLScriptResult {
  void* Value;           /* the 16-byte value slot the function stores into */
  uintptr_t Address;     /* out: where the result was read from (assignable) */
  const char* TypeName;  /* out: the result's type name */
  uint32_t Reserved;
  uint32_t Reserved2;
  void* Setter;          /* out: setter of an assignable result; in: first argument's */
  void* SetterContext;   /* context area handed back to the setter */
} KLScriptResult;

KL_PIN(KLScriptResult, Value, 0);
KL_PIN(KLScriptResult, Address, 8);
KL_PIN(KLScriptResult, TypeName, 16);
KL_PIN(KLScriptResult, Reserved, 24);
KL_PIN(KLScriptResult, Reserved2, 28);
KL_PIN(KLScriptResult, Setter, 32);
KL_PIN(KLScriptResult, SetterContext, 40);
KL_SIZE(KLScriptResult, 48);

/* ------------------------------------------------------------------ */
/* Input-format callbacks, as the format registry hands them out through
 * KLInputFormatProp. Handles are the format's own values; null is failure. */

typedef int (*KLProbeFunc)(KLInstance* inst, KLMedia* media);
typedef void* (*KLMediaOpenFunc)(KLInstance* inst, KLMedia* media);
typedef KLPicture* (*KLVideoGetFrameFunc)(KLInstance* inst, void* handle, double t);
typedef int (*KLVideoGetFrameBufFunc)(KLInstance* inst, void* handle, double t, uint32_t* pixels,
                                      int width, int height, int pitch);
typedef void (*KLMediaCloseFunc)(KLInstance* inst, void* handle);
typedef KLSound* (*KLAudioGetSegmentFunc)(KLInstance* inst, void* handle, double t0, double t1);

/* Room of a text that KLMediaProp reads or writes, terminator included: the
 * descriptor's path. */
#define KL_MEDIA_TEXT_MAX 384

/* ------------------------------------------------------------------ */
/* Output-format callbacks. The export job hands a saver its frame and sound
 * sources and its own record as the job argument, which the saver only passes
 * back; what a source returns belongs to the saver (KLPicFree, KLSoundFree)
 * and null ends the export. */

typedef KLPicture* (*KLFrameSource)(KLInstance* inst, void* job, double t);
typedef KLSound* (*KLSoundSource)(KLInstance* inst, void* job, double t0, double t1);
/* InitFunction, OnDialogOpen and CheckoutSettings. */
typedef int (*KLInstanceFunc)(KLInstance* inst);
typedef void (*KLVideoSaverFunc)(KLInstance* inst, KLMedia* media, KLFrameSource source, void* job);
typedef void (*KLAudioSaverFunc)(KLInstance* inst, KLMedia* media, KLSoundSource source, void* job);
typedef void (*KLVASaverFunc)(KLInstance* inst, KLMedia* media, KLFrameSource frames,
                              KLSoundSource sound, void* job);
typedef int (*KLVideoSaveFrameFunc)(KLInstance* inst, const char* fileName, KLPicture* pic);
typedef int (*KLDialogItemEditFunc)(KLInstance* inst, int field, int item);

/* ------------------------------------------------------------------ */
/* Host services: 84 slots at fixed positions; slot n at n * 8. Geometry and
 * track handles are opaque pointers. */

/* Outline segment callback of GeoGetCurves: the user value, then the start and
 * end points and the start and end handles, each three doubles (x, y, z).
 * Returns 1 to go on. */
typedef int (*KLGeoCurveFunc)(void* user, const double* p0, const double* p1,
                              const double* v0, const double* w1);

struct KLHostServices {
  void* (*KLMalloc)(size_t bytes);
  void (*KLFree)(void* block);
  int (*KLSetLocalError)(KLInstance* inst, const char* text);
  int (*KLGetLocalError)(KLInstance* inst, char* buffer, int size);
  KLPicture* (*KLPicNew)(int width, int height);
  KLPicture* (*KLPicNew64)(int width, int height);
  int (*KLPicFree)(KLPicture* pic);
  KLPicture* (*KLPicCopy)(KLPicture* pic);
  KLPicture* (*KLPicScale)(KLPicture* pic, int width, int height);
  KLPicture* (*KLPicScaleAlt)(KLPicture* pic, int width, int height);
  KLPicture* (*KLPicScaleInto)(KLPicture* target, KLPicture* source, int width, int height,
                               int mode, uint32_t fill);
  KLPicture* (*KLPicScaleToRect)(KLPicture* pic, const double* rect);
  uint8_t* (*KLPicToRGB24)(KLPicture* pic);
  uint32_t* (*KLPicWeave)(KLPicture* target, KLPicture* source, int field);
  int (*KLPicLineDouble)(KLPicture* pic, int field);
  KLPicture* (*KLPicLineDoubleCopy)(KLPicture* pic, int field);
  KLSound* (*KLSoundNew)(double t0, double t1, uint32_t rate, uint32_t channels);
  int (*KLSoundFree)(KLSound* sound);
  KLSound* (*KLSoundCopy)(KLSound* sound);
  KLSound* (*KLSoundResample)(KLSound* sound, uint32_t rate);
  KLSound* (*KLSoundSetChannels)(KLSound* sound, uint32_t channels);
  int (*KLSoundPut)(KLSound* target, KLSound* source, double time);
  int (*KLSoundFromPCM)(KLSound* target, const void* bytes, int32_t count, uint32_t rate,
                        uint32_t channels, int bits);
  int32_t (*KLSoundToPCM)(KLSound* sound, void* buffer, uint32_t rate, uint32_t channels, int bits);
  int (*KLExecScript)(KLInstance* inst, const char* text);
  int (*KLExecScriptIn)(KLInstance* inst, void* key, const char* text);
  void* (*KLParamGetGeo)(KLInstance* inst, int fn, int nn);
  double (*KLParamGetFloat)(KLInstance* inst, int fn, int nn, double time);
  int (*KLParamSetFloat)(KLInstance* inst, int fn, int nn, double time, double value);
  int (*KLParamSetKeyTCB)(KLInstance* inst, int fn, int nn, double time, double tension,
                          double continuity, double bias);
  int (*KLParamGetColor)(KLInstance* inst, int fn, int nn, uint8_t* colour, double time);
  int (*KLParamSetColor)(KLInstance* inst, int fn, int nn, const uint8_t* colour, double time);
  void* (*KLParamGetInput)(KLInstance* inst, int fn, int nn);
  int (*KLParamSetInput)(KLInstance* inst, int fn, int nn, intptr_t value);
  int32_t (*KLParamGetLong)(KLInstance* inst, int fn, int nn);
  int32_t (*KLParamSetLong)(KLInstance* inst, int fn, int nn, int32_t value);
  /* size: in, the room of buffer in bytes; out, the bytes the text needs with
   * its terminator. The buffer is written only when the text fits. */
  char* (*KLParamGetText)(KLInstance* inst, int fn, int nn, char* buffer, int32_t* size,
                          char** text);
  int (*KLParamSetText)(KLInstance* inst, int fn, int nn, const char* text);
  KLMedia* (*KLParamGetMedia)(KLInstance* inst, int fn, int nn);
  int (*KLParamSetMedia)(KLInstance* inst, int fn, int nn, KLMedia* media);
  int (*KLDatasetItemAdd)(KLInstance* inst, int fn, const char* type, const char* name,
                          const int32_t* value, const double* minimum, const double* maximum);
  void (*KLDatasetClear)(KLInstance* inst, int fn);
  int (*KLDatasetCount)(KLInstance* inst, int fn);
  /* Writes the row's type name when it fits the size bytes of type; else
   * writes nothing and returns the bytes the name needs. */
  int (*KLDatasetItemType)(KLInstance* inst, int fn, int item, char* type, int size);
  int (*KLParamGetBuffer)(KLInstance* inst, int fn, int nn, void* buffer, int32_t* count);
  int (*KLParamSetBuffer)(KLInstance* inst, int fn, int nn, const void* bytes, int32_t count);
  int (*KLParamInputAdd)(KLInstance* inst, int fn);
  void* Unused47; /* always null */
  int (*KLInputsRemoveSelected)(KLInstance* inst, int fn);
  void (*KLControlEnable)(KLInstance* inst, int fn, int nn, int flag);
  void (*KLControlShow)(KLInstance* inst, int fn, int nn, int flag);
  void (*KLControlRefresh)(KLInstance* inst, int fn, int nn);
  void (*KLControlRebuild)(KLInstance* inst, int fn, int nn);
  int (*KLControlAddItem)(KLInstance* inst, int fn, int nn, const char* text, int32_t value);
  void (*KLRichTextRender)(KLInstance* inst, int fn, int nn, KLPicture* target,
                           const uint8_t* colour, double x, double y, double size,
                           double angle, double shear);
  int (*KLGeoRenderMask)(KLInstance* inst, KLPicture* target, void* geo, double time, int method,
                         const uint8_t* colour, double blur, double offsetX, double offsetY);
  int (*KLNotImplemented)(KLInstance* inst);
  void* (*KLPreviousTrack)(void);
  KLMedia* (*KLMediaNew)(KLInstance* inst);
  void (*KLMediaFree)(KLInstance* inst, KLMedia* media);
  int (*KLMediaChoose)(KLInstance* inst, KLMedia* media, int kind);
  int (*KLMediaChooseEx)(KLInstance* inst, KLMedia* media, const char* filter);
  int (*KLMediaProp)(KLInstance* inst, KLMedia* media, int stream, int set, const char* key,
                     char* text, double* real, int32_t* integer);
  /* path holds size bytes; a chosen path that does not fit is not written and
   * the bytes it needs are returned. */
  int (*KLSaveFileDialog)(KLInstance* inst, const char* caption, char* path, int size,
                          const char* filter, const char* selectedFilter);
  int (*KLInputFormatProp)(KLInstance* inst, KLInputFormatEntry* entry, const char* key,
                           char* text, KLInputFormatEntry** found, intptr_t* value);
  int (*KLOutputFormatProp)(KLInstance* inst, KLOutputFormatEntry* entry, const char* key,
                            char* text, KLOutputFormatEntry** found, intptr_t* value);
  int (*KLGeoBounds)(KLInstance* inst, void* geo, double* box, double time);
  int (*GeoGetCurves)(KLInstance* inst, void* geo, double time, int32_t option, void* user,
                      KLGeoCurveFunc function);
  int (*KLGeoChildren)(KLInstance* inst, void* geo, void** children, int size);
  double (*KLGeoPointQuery)(KLInstance* inst, void* geo, double time, double x, double y);
  int (*KLRenderAborted)(KLInstance* inst);
  KLPicture* (*KLRenderPic)(KLInstance* inst, void* track, double time);
  KLPicture* (*KLRenderPicDepth)(KLInstance* inst, void* track, double time, int depth);
  KLSound* (*KLRenderSound)(KLInstance* inst, void* track, double t0, double t1);
  void (*KLRenderPicFree)(KLInstance* inst, KLPicture* pic);
  uintptr_t (*KLGetWindowHandle)(KLInstance* inst, int which);
  int32_t (*KLRequestKeepGet)(KLInstance* inst);
  int (*KLRequestKeepSet)(KLInstance* inst, int32_t value);
  int (*KLUserDataSet)(KLInstance* inst, intptr_t value);
  intptr_t (*KLUserDataGet)(KLInstance* inst);
  int (*KLGetFolder)(KLInstance* inst, int which, char* buffer, int size);
  const char16_t* (*KLTranslate)(KLInstance* inst, const char* context, const char* text);
  KLPicture* (*KLPicDeinterlace)(KLPicture* target, KLPicture* source, int32_t unused1,
                                 int threshold, int edge, int32_t unused2);
  void (*KLPixelsScale)(const uint32_t* source, int sourcePitch, int sourceWidth, int sourceHeight,
                        uint32_t* target, int targetPitch, int targetWidth, int targetHeight,
                        int mode);
};

#define KL_SLOT(field, n) KL_PIN(KLHostServices, field, (n) * 8)
KL_SLOT(KLMalloc, 0);
KL_SLOT(KLFree, 1);
KL_SLOT(KLSetLocalError, 2);
KL_SLOT(KLGetLocalError, 3);
KL_SLOT(KLPicNew, 4);
KL_SLOT(KLPicNew64, 5);
KL_SLOT(KLPicFree, 6);
KL_SLOT(KLPicCopy, 7);
KL_SLOT(KLPicScale, 8);
KL_SLOT(KLPicScaleAlt, 9);
KL_SLOT(KLPicScaleInto, 10);
KL_SLOT(KLPicScaleToRect, 11);
KL_SLOT(KLPicToRGB24, 12);
KL_SLOT(KLPicWeave, 13);
KL_SLOT(KLPicLineDouble, 14);
KL_SLOT(KLPicLineDoubleCopy, 15);
KL_SLOT(KLSoundNew, 16);
KL_SLOT(KLSoundFree, 17);
KL_SLOT(KLSoundCopy, 18);
KL_SLOT(KLSoundResample, 19);
KL_SLOT(KLSoundSetChannels, 20);
KL_SLOT(KLSoundPut, 21);
KL_SLOT(KLSoundFromPCM, 22);
KL_SLOT(KLSoundToPCM, 23);
KL_SLOT(KLExecScript, 24);
KL_SLOT(KLExecScriptIn, 25);
KL_SLOT(KLParamGetGeo, 26);
KL_SLOT(KLParamGetFloat, 27);
KL_SLOT(KLParamSetFloat, 28);
KL_SLOT(KLParamSetKeyTCB, 29);
KL_SLOT(KLParamGetColor, 30);
KL_SLOT(KLParamSetColor, 31);
KL_SLOT(KLParamGetInput, 32);
KL_SLOT(KLParamSetInput, 33);
KL_SLOT(KLParamGetLong, 34);
KL_SLOT(KLParamSetLong, 35);
KL_SLOT(KLParamGetText, 36);
KL_SLOT(KLParamSetText, 37);
KL_SLOT(KLParamGetMedia, 38);
KL_SLOT(KLParamSetMedia, 39);
KL_SLOT(KLDatasetItemAdd, 40);
KL_SLOT(KLDatasetClear, 41);
KL_SLOT(KLDatasetCount, 42);
KL_SLOT(KLDatasetItemType, 43);
KL_SLOT(KLParamGetBuffer, 44);
KL_SLOT(KLParamSetBuffer, 45);
KL_SLOT(KLParamInputAdd, 46);
KL_SLOT(Unused47, 47);
KL_SLOT(KLInputsRemoveSelected, 48);
KL_SLOT(KLControlEnable, 49);
KL_SLOT(KLControlShow, 50);
KL_SLOT(KLControlRefresh, 51);
KL_SLOT(KLControlRebuild, 52);
KL_SLOT(KLControlAddItem, 53);
KL_SLOT(KLRichTextRender, 54);
KL_SLOT(KLGeoRenderMask, 55);
KL_SLOT(KLNotImplemented, 56);
KL_SLOT(KLPreviousTrack, 57);
KL_SLOT(KLMediaNew, 58);
KL_SLOT(KLMediaFree, 59);
KL_SLOT(KLMediaChoose, 60);
KL_SLOT(KLMediaChooseEx, 61);
KL_SLOT(KLMediaProp, 62);
KL_SLOT(KLSaveFileDialog, 63);
KL_SLOT(KLInputFormatProp, 64);
KL_SLOT(KLOutputFormatProp, 65);
KL_SLOT(KLGeoBounds, 66);
KL_SLOT(GeoGetCurves, 67);
KL_SLOT(KLGeoChildren, 68);
KL_SLOT(KLGeoPointQuery, 69);
KL_SLOT(KLRenderAborted, 70);
KL_SLOT(KLRenderPic, 71);
KL_SLOT(KLRenderPicDepth, 72);
KL_SLOT(KLRenderSound, 73);
KL_SLOT(KLRenderPicFree, 74);
KL_SLOT(KLGetWindowHandle, 75);
KL_SLOT(KLRequestKeepGet, 76);
KL_SLOT(KLRequestKeepSet, 77);
KL_SLOT(KLUserDataSet, 78);
KL_SLOT(KLUserDataGet, 79);
KL_SLOT(KLGetFolder, 80);
KL_SLOT(KLTranslate, 81);
KL_SLOT(KLPicDeinterlace, 82);
KL_SLOT(KLPixelsScale, 83);
KL_SIZE(KLHostServices, 84 * 8);
#undef KL_SLOT

/* ------------------------------------------------------------------ */
/* Module entry points. Every module exports both; the host asks for the
 * layout version first and calls KLDeclare only when it matches. */

typedef int (*KLDeclareFunc)(KLInstance* inst);
typedef int (*KLAbiVersionFunc)(void);

#define KL_DEFINE_ABI_VERSION() \
  KL_EXPORT int KLAbiVersion(void) { return KL_ABI_VERSION; }

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KLSDK_H */
