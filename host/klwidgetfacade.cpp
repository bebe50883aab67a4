/*
 * Keeps one table of widget callbacks for the whole process, in which no entry is ever null, so
 * callers can call through it without a test. Installing completes the given table with do-nothing
 * functions and then copies it over the one in force. Nothing locks the table, so an install must
 * not overlap a render thread's use of it.
 */
#include "klwidgetfacade.h"

namespace {

void* noControl(void*, int, int) { return nullptr; }
void noAction(void*) {}
int noItem(void*, const char*, int32_t) { return -1; }
void noFlag(void*, int) {}
int noneRemoved(void*) { return 0; }
int notChosenForField(void*, KLProject*, KLMedia*, int) { return 0; }
int notChosenForService(void*, KLProject*, KLMedia*, const char*) { return 0; }
void* noWindow() { return nullptr; }
void noRefresh(KLProject*) {}
std::string noFileName(void*, const char*, const char*, const char*, const char*) { return {}; }
uintptr_t noHandle(void*) { return 0; }
int noRichText(const KLDataForm*, KLDataBlock*, int, int, KLPicture*, const uint8_t*, double,
               double, double, double, double)
{
  return 0;
}

// Filled by position, in the member order of KLWidgetFacade. Neighbours of the same type, such as
// the two noFlag entries, could be swapped without a compile error.
const KLWidgetFacade defaults = {noControl,  noAction,    noAction,          noItem,
                                 noFlag,     noFlag,      noneRemoved,       notChosenForField,
                                 notChosenForService,     noWindow,          noRefresh,
                                 noFileName,              noHandle,          noRichText};

KLWidgetFacade current = defaults;

template <typename F> void fill(F& entry, F fallback)
{
  if (!entry) entry = fallback;
}

} // namespace

void KLWidgetFacadeInstall(const KLWidgetFacade* facade)
{
  // Starts from the given table, not from the current one: a null entry falls back to its default,
  // even if an earlier install had set it.
  KLWidgetFacade f = facade ? *facade : defaults;
  fill(f.findControl, defaults.findControl);
  fill(f.controlRefresh, defaults.controlRefresh);
  fill(f.controlRebuild, defaults.controlRebuild);
  fill(f.controlAddItem, defaults.controlAddItem);
  fill(f.controlEnable, defaults.controlEnable);
  fill(f.controlShow, defaults.controlShow);
  fill(f.inputsRemoveSelected, defaults.inputsRemoveSelected);
  fill(f.chooseMediaForField, defaults.chooseMediaForField);
  fill(f.chooseMediaForService, defaults.chooseMediaForService);
  fill(f.mainWindow, defaults.mainWindow);
  fill(f.refreshProjectTimeline, defaults.refreshProjectTimeline);
  fill(f.saveFileName, defaults.saveFileName);
  fill(f.windowHandle, defaults.windowHandle);
  fill(f.renderRichTextPicture, defaults.renderRichTextPicture);
  current = f;
}

const KLWidgetFacade& KLWidgets() { return current; }
