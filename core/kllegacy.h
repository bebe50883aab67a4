#pragma once
// Clips of effects from the older effect standards. Project files of early
// versions carry them with their old classes and data forms; the project
// reader hands every such clip to the converter, which replaces it by a clip
// of the native effect that took its place, field by field.

#include "klproject.h"

// A clip of the native class that replaces the old clip's class, with the
// old clip's span, state, parameters and inputs carried over (stored input
// indices resolve to the project's tracks as far as they were read); null
// when there is nothing to convert (the caller keeps the old clip). The old
// clip is not changed.
KLClip* KLLegacyConvertClip(const KLClip* old, KLProject* project);
