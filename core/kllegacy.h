#pragma once
// Clips of effects from the older effect standards. Project files of early
// versions carry them with their old classes and data forms; the project
// reader hands every such clip to the converter, which replaces it by a clip
// of the native effect that took its place, field by field.
//
// The clip chunk of those files also differs: an old chunk carries the times,
// the stored input track indices and the flags, and the generic old Sign
// finds the class by its Name.

#include "klproject.h"

#include <cstdint>
#include <cstdio>

enum : uint16_t { KL_CHUNK_OLD_CLIP = 0xCF24 };

// The generic Sign of the old standard: the class is found by its Name.
#define KL_LEGACY_SIGN "ZENT Standard"

// Files of this version or later hold no old clips.
constexpr uint32_t KL_LEGACY_VERSION = 2000;

// A clip of the native class that replaces the old clip's class, with the
// old clip's span, parameters and inputs carried over; null when there is
// nothing to convert (the caller keeps the old clip). The old clip is not
// changed.
KLClip* KLLegacyConvertClip(const KLClip* old, KLProject* project);

// The first registry class whose Name equals the text exactly; null when none.
KLEffectClass* KLLegacyFindClass(const char* name);

// Reads the old clip chunk at the current position into the clip: start,
// end, stored input indices and flags. 1, or 0 with the reason in the
// project's error text ("Illegal format" without a clip, "Read error" for a
// chunk that ends early, "Memory allocation error"). The file is left at the
// end of the chunk when its header could be read.
int KLLegacyReadClip(FILE* f, KLClip* clip, KLProject* project);
