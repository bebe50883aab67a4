#pragma once
// The script functions that build and change projects: timelines and their
// tracks, clips by Sign, name or media file, their placement and parameters,
// geometry objects, 16-bit texts of the toolkit's strings, the media browser,
// the last exported file, the manual and the end of a tool run.
// DeclareHostApi binds them with the rest of the host API.
//
// Scripts hand these functions plain addresses. Every handle is looked up
// among the live objects under the model lock before it is used; a handle
// that names nothing alive (freed, or made up) gets the answer 0 or null.

#include "sdk/klsdk.h"

struct KLClip;
struct KLGeo;
struct KLProject;

// Whether the address is a live project, a live clip (on a track of a live
// project, or made by a script and not placed yet) or a live geometry object
// of a live project. Each takes the model lock.
bool KLHostProjectAlive(const KLProject* project);
bool KLHostClipAlive(const KLClip* clip);
bool KLHostGeoAlive(const KLGeo* object);
// Native code that frees a clip a script made, before the clip was placed,
// tells the checks here first. Takes the model lock.
void KLHostClipForget(const KLClip* clip);

// The situation of a call as the host functions see it: the project of the
// call (a render's request track's project, a clip call's clip's project,
// else the context's own), its frame width (0 when unknown) and its pixel
// aspect (1.0 when unknown).
KLProject* KLHostContextProject(const KLCallContext* ctx);
int32_t KLHostContextFrameWidth(const KLCallContext* ctx);
double KLHostContextPixelAspect(const KLCallContext* ctx);
