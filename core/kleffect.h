#pragma once
// Effect classes and their registry. Every clip is an instance of a class;
// plug-ins declare classes at start-up, project files bring in the classes
// their clips use. The registry keeps every version ever met and marks one
// entry per Sign active. Signs compare exactly.

#include "kldataform.h"
#include "sdk/klsdk.h"

#include <cstdint>
#include <cstdio>

struct KLProject;

// Plug-in callbacks of a class, called with a KLInstance prepared for the call.
typedef int (*KLEffectFunc)(KLInstance* inst);
typedef KLPicture* (*KLEffectVideoFunc)(KLInstance* inst);
typedef KLSound* (*KLEffectAudioFunc)(KLInstance* inst);
typedef int (*KLEffectMediaFunc)(KLInstance* inst, KLMedia* media);
typedef int (*KLEffectItemEditFunc)(KLInstance* inst, int field, int element);
typedef int (*KLEffectTrimFunc)(KLInstance* inst, int phase, double* mediaStart, double* in,
                                double* out, double* mediaEnd);
// Gets the clip's user data besides the instance (the clip is in the context too).
typedef void (*KLEffectUserDataFunc)(KLInstance* inst, void* userData);

enum KLEffectIconMode : uint32_t { KL_ICON_ONE = 1, KL_ICON_SAW = 0x80, KL_ICON_ONE_SAW = 0x81 };
enum KLEffectType : uint32_t { KL_EFFECT_GENERATOR = 1, KL_EFFECT_FILTER = 2, KL_EFFECT_TRANSITION = 3 };

struct KLEffectClass {
  KLEffectClass* next;      // next entry of the registry or of a project's own list
  char* Name;               // menu path, '/'-separated; the last component is the short name
  char* Description;
  char16_t* DescriptionW;
  KLPicture* Icon;          // not owned here: whoever sets it keeps it alive
  char* Sign;               // identity, compared exactly
  int32_t Version;
  uint8_t active;           // the one entry per Sign that lists and new clips use
  uint8_t declared;         // declared by a loaded plug-in (else known only from a file)
  KLDataForm df;            // parameter schema of the class's clips
  KLEffectFunc InitFunction;
  KLEffectVideoFunc RenderVideoFunction;
  KLEffectFunc RenderVideoFunctionRT;
  KLEffectAudioFunc RenderAudioFunction;
  KLEffectMediaFunc Probe;
  KLEffectMediaFunc InitByMedia;
  KLEffectFunc OnDialogOpen;
  KLEffectItemEditFunc OnDialogItemEdit;
  KLEffectFunc CustomDlgCtrl;
  KLEffectFunc ShowUserDialog;
  KLEffectFunc OnDelete;
  KLEffectUserDataFunc DeleteUserData;
  KLEffectFunc OnDataChanged;
  uint32_t DefaultIconMode; // KLEffectIconMode or 0
  uint32_t Type;            // KLEffectType or 0
  uint16_t used;            // set while a project is written for the classes it uses
  KLEffectTrimFunc Trim;
  // Declared unable to scale its pixel-sized parameters: a scaled preview
  // renders the clip, inputs included, at full size and shrinks the result.
  uint8_t noScale;
};

// Chunk ids of the used-class list.
enum : uint16_t {
  KL_CHUNK_USED_CLASSES = 0xCF01,
  KL_CHUNK_CLASS = 0xCF02,
  KL_CHUNK_CLASS_NAME = 0xCF04,
  KL_CHUNK_CLASS_SIGN = 0xCF05,
  KL_CHUNK_CLASS_OLD_FORM = 0xCF08,
  KL_CHUNK_CLASS_FORM = 0xCF2F,
};

// Sign and name of the built-in class of track groups and linked timelines.
#define KL_SUPERCLIP_SIGN "Superclip, KL2 native"
#define KL_SUPERCLIP_NAME "Superclip"

KLEffectClass* KLEffectClassNew(const char* sign);
void KLEffectClassFree(KLEffectClass* cls);

// Inserts into the registry and sets the active flag by version; always 1.
// Takes the model lock.
int KLEffectRegister(KLEffectClass* cls);
// Head of the registry (walk on with ->next).
KLEffectClass* KLEffectFirst();

KLEffectClass* KLEffectFind(const char* sign, const KLProject* project);
KLEffectClass* KLEffectFindByName(const char* shortName);
const char* KLEffectShortName(const KLEffectClass* cls);
KLEffectClass* KLEffectNextActive(const KLEffectClass* cls);
KLEffectClass* KLSuperclipClass();
// Registers the built-in "Superclip" class, inactive; start-up calls it once.
KLEffectClass* KLSuperclipRegister();

// Chunk 0xCF02: with a null file the chunk's size, else 1 or 0 on a write error.
int64_t KLEffectClassWrite(FILE* f, const KLEffectClass* cls);
// Reads one 0xCF02 at the current position into a new, unregistered class.
KLEffectClass* KLEffectClassRead(FILE* f);
// Chunk 0xCF01 of every registry entry whose used mark is set.
int64_t KLEffectListWrite(FILE* f);
// Reads 0xCF01 and merges its classes into the registry; problems go to the
// project's error text. 1, or 0 after a read error of the list itself.
int KLEffectListRead(KLProject* project, FILE* f);
// Marks the classes of the project's clips (nested projects included) as used;
// the number of clips marked.
int KLProjectMarkUsedClasses(KLProject* project);
