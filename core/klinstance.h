#pragma once
// Preparing and releasing the KLInstance record that every call into a
// plug-in passes.

#include "sdk/klsdk.h"

#include <cstdint>

// What the plug-in host adds to every record: the one process-wide service
// table each prepared record points at, and the release of the script
// variables a module declared under a record's address. The host registers
// both as soon as its code is part of the program (klservices.h); without a
// host a record points at no table and nothing more is released.
struct KLInstanceHost {
  KLHostServices* (*serviceTable)();
  int (*releaseScriptEnv)(uintptr_t key);
};
void KLInstanceSetHost(const KLInstanceHost& host);

// Called by KLInstanceInit on every record it prepares, once installed at
// start-up (InstallHostServices, klservices.h); it fills what the host adds
// to each record.
typedef int (*KLInstanceHookFunc)(KLInstance* inst);
extern KLInstanceHookFunc KLInstanceHook;

// Clears the record up to the context's Module field, points Services at the
// process table (built once, never written here) and Context at the record's
// own call context, then calls the instance hook when one is installed;
// returns 1.
// The context's ErrorText, when a call leaves one, is a malloc'd text.
int KLInstanceInit(KLInstance* inst);
// What a render passes down to the renders it makes for its clips and
// inputs: its preview scale and whether it may read proxies.
void KLInstancePreviewFrom(KLInstance* inst, const KLInstance* from);
// Clears the whole record, then prepares it as KLInstanceInit does.
int KLInstanceReset(KLInstance* inst);
// Frees what a call left in the record: the error text, and the pictures lent
// to the callback (a malloc'd array of pictures; slots the module released
// are null), and the script environment kept under the record's address. 1
// when such an environment existed, else 0.
int KLInstanceRelease(KLInstance* inst);

struct KLClip;
struct KLEffectClass;
// A new clip of the class on no track over [0, length], set up for the media
// by the class's InitByMedia in a clip context; null when none can be made.
KLClip* KLClipNewForMedia(KLEffectClass* cls, KLMedia* media, double length);
