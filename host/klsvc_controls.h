#pragma once
// Host services on the parameter window of a call and on the widgets around
// it: the controls that edit a field, native window handles, and the title
// tool's drawing of a RichText field. Each function has exactly the type of
// its KLHostServices slot.
//
// The control services serve only a parameter-window call (kind 104) and run
// in the GUI thread; elsewhere, or when the window has no control for the
// field, they do nothing (the item query answers -1).

#include <cstdint>

#include "sdk/klsdk.h"

namespace klsvc {

void KLControlEnable(KLInstance* inst, int fn, int nn, int flag);
void KLControlShow(KLInstance* inst, int fn, int nn, int flag);
void KLControlRefresh(KLInstance* inst, int fn, int nn);
void KLControlRebuild(KLInstance* inst, int fn, int nn);
int KLControlAddItem(KLInstance* inst, int fn, int nn, const char* text, int32_t value);

// which 0: the main window; 1: the dialog widget of an effect-dialog call or
// the parameter window of a parameter-window call. 0 when there is none.
uintptr_t KLGetWindowHandle(KLInstance* inst, int which);

// Draws the RichText field of the context's clip into the picture; nothing
// without a clip. Any thread.
void KLRichTextRender(KLInstance* inst, int fn, int nn, KLPicture* target, const uint8_t* colour,
                      double x, double y, double size, double angle, double shear);

} // namespace klsvc
