#pragma once
// What the files of the project, clip and geometry host functions share, and
// the natives they contribute to the declaration table.

#include "klhostapi.h"
#include "script/klscriptint.h"

#include <cstdint>

namespace klhostapi {

// Argument and result slots of a natively bound function.
inline KLScriptValue* arg(void* p) { return static_cast<KLScriptValue*>(p); }
inline KLScriptValue* out(KLScriptResult* r) { return static_cast<KLScriptValue*>(r->Value); }
inline int32_t setInt(KLScriptResult* r, int32_t v)
{
  out(r)->i = v;
  return 1;
}
inline int32_t setPtr(KLScriptResult* r, void* p)
{
  out(r)->p = p;
  return 1;
}

// A clip a script made and has not placed yet belongs to that script; it is
// known here so that its handle passes the checks until it is placed. Model
// lock held by the caller.
void adoptClip(KLClip* clip);
void placedClip(KLClip* clip);

// A run the console started (or any run without a trusted state).
bool untrusted(KLScriptFrame* frame);

// --- natives (frame, result, one pointer per argument) ---------------------

// Projects and clips.
int32_t KVCreateTimeline(KLScriptFrame*, KLScriptResult*);
int32_t KVAddMediaTrack(KLScriptFrame*, KLScriptResult*, void* prj);
int32_t KLClipCreateBySign(KLScriptFrame*, KLScriptResult*, void* sign);
int32_t KLClipCreateByName(KLScriptFrame*, KLScriptResult*, void* name);
int32_t KLClipCreateByFile(KLScriptFrame*, KLScriptResult*, void* fname);
int32_t KVTimelineInsertClip(KLScriptFrame*, KLScriptResult*, void* prj, void* trn, void* cp, void* f,
                             void* t);
int32_t KLParamSetInt(KLScriptFrame*, KLScriptResult*, void* cp, void* fn, void* nn, void* value);
int32_t KLParamSetColorAt(KLScriptFrame*, KLScriptResult*, void* cp, void* fn, void* nn, void* time,
                          void* value);
int32_t KLParamSetColor(KLScriptFrame*, KLScriptResult*, void* cp, void* fn, void* nn, void* value);
int32_t KLParamSetFloatAt(KLScriptFrame*, KLScriptResult*, void* cp, void* fn, void* nn, void* time,
                          void* value);
int32_t KLParamSetFloat(KLScriptFrame*, KLScriptResult*, void* cp, void* fn, void* nn, void* value);
int32_t KLParamSetTCB(KLScriptFrame*, KLScriptResult*, void* cp, void* fn, void* nn, void* time,
                      void* tens, void* cont, void* bias);

// Geometry.
int32_t KLGeoGroupCreate(KLScriptFrame*, KLScriptResult*, void* name);
int32_t KLGeoContourCreate(KLScriptFrame*, KLScriptResult*, void* name);
int32_t KLGeoAttach(KLScriptFrame*, KLScriptResult*, void* par, void* son);
int32_t KLGeoLink(KLScriptFrame*, KLScriptResult*, void* par, void* son);
int32_t KLGeoContourVertexAdd(KLScriptFrame*, KLScriptResult*, void* con, void* name, void* time,
                              void* x, void* y, void* vx, void* vy, void* wx, void* wy);
int32_t KLGeoContourVertexAdd5(KLScriptFrame*, KLScriptResult*, void* con, void* name, void* time,
                               void* x, void* y);
int32_t KLGeoVertexVectorsSet(KLScriptFrame*, KLScriptResult*, void* ver, void* time, void* vx,
                              void* vy, void* wx, void* wy);
int32_t KLGeoPosition(KLScriptFrame*, KLScriptResult*, void* geo, void* t);

// Pictures, texts, browser, help, tools.
int32_t KLPicFromXPM(KLScriptFrame*, KLScriptResult*, void* xpm);
int32_t UnistringFromQString(KLScriptFrame*, KLScriptResult*, void* ptr);
int32_t QStringSet(KLScriptFrame*, KLScriptResult*, void* ptr, void* us);
int32_t KLBrowserAddMedia(KLScriptFrame*, KLScriptResult*, void* folder, void* filename);
int32_t KLBrowserAddMediaW(KLScriptFrame*, KLScriptResult*, void* folder, void* filename);
int32_t KLLastExportedFile(KLScriptFrame*, KLScriptResult*);
int32_t KLHelp(KLScriptFrame*, KLScriptResult*, void* wndptr, void* helpfile, void* anchor);
int32_t KLToolExit(KLScriptFrame*, KLScriptResult*, void* hi);

} // namespace klhostapi
