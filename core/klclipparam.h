#pragma once
// Clip parameters and inputs: the one way plug-ins, scripts, the render engine
// and the GUI reach a clip's values, by field index, element and time, without
// knowing how a data block lays them out. Every write reports the clip's span
// as changed so that render caches follow.

#include "klproject.h"
#include "klscriptvalue.h"

#include <cstdint>
#include <cstring>

// The value record of the parameter operations: KL_PARAM_SLOTS script value
// slots, 32 bytes. Byte 8 holds an integer, a pointer (text, track, geometry
// object, media descriptor) or the first 64-bit float; the second and third
// floats of a colour or vector follow at bytes 16 and 24.
//
// Text reads: a string or Text field copies its text into the buffer named at
// byte 8 when the 32-bit capacity at byte 16 (in bytes) can hold it; the
// record then names the field's own text at byte 8 and holds the bytes the
// text needs, terminator included, at byte 16.
constexpr int KL_PARAM_SLOTS = 2;

inline uint8_t* KLParamBytes(KLScriptValue* rec) { return rec[0].b; }
inline const uint8_t* KLParamBytes(const KLScriptValue* rec) { return rec[0].b; }

inline void KLParamClear(KLScriptValue* rec) { std::memset(rec, 0, KL_PARAM_SLOTS * sizeof *rec); }
inline int32_t KLParamInt(const KLScriptValue* rec)
{
  int32_t v;
  std::memcpy(&v, KLParamBytes(rec) + 8, sizeof v);
  return v;
}
inline void KLParamSetInt(KLScriptValue* rec, int32_t v)
{
  std::memcpy(KLParamBytes(rec) + 8, &v, sizeof v);
}
inline void* KLParamPtr(const KLScriptValue* rec)
{
  void* p;
  std::memcpy(&p, KLParamBytes(rec) + 8, sizeof p);
  return p;
}
inline void KLParamSetPtr(KLScriptValue* rec, const void* p)
{
  std::memcpy(KLParamBytes(rec) + 8, &p, sizeof p);
}
// Component k (0..2) of a numeric value.
inline double KLParamReal(const KLScriptValue* rec, int k)
{
  double v;
  std::memcpy(&v, KLParamBytes(rec) + 8 + 8 * k, sizeof v);
  return v;
}
inline void KLParamSetReal(KLScriptValue* rec, int k, double v)
{
  std::memcpy(KLParamBytes(rec) + 8 + 8 * k, &v, sizeof v);
}
// Capacity or needed size of a text read, at byte 16.
inline int32_t KLParamTextSize(const KLScriptValue* rec)
{
  int32_t v;
  std::memcpy(&v, KLParamBytes(rec) + 16, sizeof v);
  return v;
}
inline void KLParamSetTextSize(KLScriptValue* rec, int32_t v)
{
  std::memcpy(KLParamBytes(rec) + 16, &v, sizeof v);
}

int KLClipParamCount(const KLClip* clip);
int KLClipParamElements(const KLClip* clip, int field);
uint32_t KLClipParamType(const KLClip* clip, int field);
// First field whose name equals the text without regard to case; -1 when none.
int KLClipParamIndex(const KLClip* clip, const char* name);

int KLClipParamGet(const KLClip* clip, int field, int element, double t, KLScriptValue* rec);
// Unlocked set: curve fields change the key nearest to t; a non-zero result
// marks the project modified.
int KLClipParamSet(KLClip* clip, int field, int element, double t, const KLScriptValue* rec);
// Locked set: curve fields get a key at t; the project is not marked.
int KLClipParamSetLocked(KLClip* clip, int field, int element, double t,
                         const KLScriptValue* rec);
// An 8-bit text at time 0; 16-bit text fields get it widened.
int KLClipParamSetText(KLClip* clip, int field, int element, const char* text);
// Tension, continuity and bias of the key nearest to t, from components 0..2.
int KLClipParamSetKey(KLClip* clip, int field, int element, double t, const KLScriptValue* rec);

KLMedia* KLClipMedia(const KLClip* clip, int field, int element);
int KLClipSetMedia(KLClip* clip, int field, int element, const KLMedia* media);
KLMedia* KLClipFirstMedia(const KLClip* clip);
int KLClipHasVideo(const KLClip* clip);
int KLClipHasAudio(const KLClip* clip);

int KLClipInputCount(const KLClip* clip);
KLTrack* KLClipInputTrack(const KLClip* clip, int i);
int KLClipSetInputTrack(KLClip* clip, int i, KLTrack* track);
