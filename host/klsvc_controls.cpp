// Services on the widgets of a call: parameter-window controls, window
// handles and rich text.
#include "klsvc_controls.h"

#include "klwidgetfacade.h"

#include "core/klclipparam.h"
#include "core/kldataform.h"
#include "core/klproject.h"

#include <type_traits>

namespace klsvc {

// Modules pass angle and shear as doubles, in floating-point registers.
static_assert(std::is_same_v<decltype(&KLRichTextRender), decltype(KLHostServices::KLRichTextRender)>,
              "KLRichTextRender does not fit its slot");

namespace {

// The control of the context's parameter window that edits (fn, nn), or null.
void* controlOf(KLInstance* inst, int fn, int nn)
{
  KLCallContext* ctx = inst ? inst->Context : nullptr;
  if (!ctx || ctx->Kind != KL_CALL_PARAM_WINDOW || !ctx->ParamWindow) return nullptr;
  return KLWidgets().findControl(ctx->ParamWindow, fn, nn);
}

} // namespace

void KLControlEnable(KLInstance* inst, int fn, int nn, int flag)
{
  if (void* control = controlOf(inst, fn, nn)) KLWidgets().controlEnable(control, flag != 0);
}

void KLControlShow(KLInstance* inst, int fn, int nn, int flag)
{
  if (void* control = controlOf(inst, fn, nn)) KLWidgets().controlShow(control, flag != 0);
}

void KLControlRefresh(KLInstance* inst, int fn, int nn)
{
  if (void* control = controlOf(inst, fn, nn)) KLWidgets().controlRefresh(control);
}

void KLControlRebuild(KLInstance* inst, int fn, int nn)
{
  if (void* control = controlOf(inst, fn, nn)) KLWidgets().controlRebuild(control);
}

int KLControlAddItem(KLInstance* inst, int fn, int nn, const char* text, int32_t value)
{
  void* control = controlOf(inst, fn, nn);
  if (!control) return -1;
  return KLWidgets().controlAddItem(control, text ? text : "", value);
}

uintptr_t KLGetWindowHandle(KLInstance* inst, int which)
{
  void* widget = nullptr;
  if (which == 0) {
    widget = KLWidgets().mainWindow();
  } else if (which == 1) {
    KLCallContext* ctx = inst ? inst->Context : nullptr;
    if (ctx && ctx->Kind == KL_CALL_EFFECT_DIALOG) widget = ctx->DialogWidget;
    else if (ctx && ctx->Kind == KL_CALL_PARAM_WINDOW) widget = ctx->ParamWindow;
  }
  return widget ? KLWidgets().windowHandle(widget) : 0;
}

void KLRichTextRender(KLInstance* inst, int fn, int nn, KLPicture* target, const uint8_t* colour,
                      double x, double y, double size, double angle, double shear)
{
  KLCallContext* ctx = inst ? inst->Context : nullptr;
  auto* clip = ctx ? static_cast<KLClip*>(ctx->Clip) : nullptr;
  if (!clip || !clip->cls || !clip->values || !target) return;
  // The renderer reads the element named; one that the field does not have
  // is refused here rather than read past the field.
  const KLDataForm* form = &clip->cls->df;
  if (KLClipParamType(clip, fn) != KLDF_RICHTEXT || nn < 0 ||
      uint32_t(nn) >= form->fields[fn].count)
    return;
  // No model lock: a render worker's clip is its own copy, and the other
  // callers are on the GUI thread, which is the only one that edits clips.
  KLWidgets().renderRichTextPicture(form, clip->values, fn, nn, target, colour, x, y, size, angle, shear);
}

} // namespace klsvc
