// The service table, its slot map and the instance hook.
#include "klservices.h"

#include "klinstance.h"
#include "klloader.h"
#include "klsvc_context.h"
#include "klsvc_controls.h"
#include "klsvc_geo.h"
#include "klsvc_picsound.h"

#include "core/klpicture.h"
#include "render/klrender.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

// Holds the one table of the process. The first caller builds the local static while others wait,
// so nobody gets the table before the base set is in it.
KLHostServices& table()
{
  // Built with the base set the first time anyone asks; the hook set joins
  // at start-up.
  static KLHostServices services = [] {
    // Value-initialised, so the slots that the base set leaves out read null until the hook set
    // fills them.
    KLHostServices t{};
    KLServicesFillBase(&t);
    return t;
  }();
  return services;
}

// Two letters packed into one word, so that a change is seen whole.
std::atomic<uint16_t> g_language{uint16_t('E' | 'N' << 8)};

} // namespace

// The position of an entry is its slot number, counted from 0: KLGetLocalError is 3, the empty
// entry is 47 and KLRenderAborted is 70. Inserting or removing an entry shifts every number behind
// it. The flag tells which fill function writes the slot: BASE is KLServicesFillBase, HOOK is
// KLServicesFillHook, and BOTH means the base entry is written first and the hook set writes it
// again. A service that moves from one set to the other needs its flag changed here as well.
const KLServiceSlot KLServiceSlots[KL_SERVICE_SLOTS] = {
    {"KLMalloc", KL_SLOT_BASE},
    {"KLFree", KL_SLOT_BASE},
    {"KLSetLocalError", KL_SLOT_BASE},
    {"KLGetLocalError", KL_SLOT_BOTH},
    {"KLPicNew", KL_SLOT_BASE},
    {"KLPicNew64", KL_SLOT_BASE},
    {"KLPicFree", KL_SLOT_BOTH},
    {"KLPicCopy", KL_SLOT_BASE},
    {"KLPicScale", KL_SLOT_BASE},
    {"KLPicScaleAlt", KL_SLOT_BASE},
    {"KLPicScaleInto", KL_SLOT_BASE},
    {"KLPicScaleToRect", KL_SLOT_BASE},
    {"KLPicToRGB24", KL_SLOT_BASE},
    {"KLPicWeave", KL_SLOT_BASE},
    {"KLPicLineDouble", KL_SLOT_BASE},
    {"KLPicLineDoubleCopy", KL_SLOT_BASE},
    {"KLSoundNew", KL_SLOT_BASE},
    {"KLSoundFree", KL_SLOT_BASE},
    {"KLSoundCopy", KL_SLOT_BASE},
    {"KLSoundResample", KL_SLOT_BASE},
    {"KLSoundSetChannels", KL_SLOT_BASE},
    {"KLSoundPut", KL_SLOT_BASE},
    {"KLSoundFromPCM", KL_SLOT_BASE},
    {"KLSoundToPCM", KL_SLOT_BASE},
    {"KLExecScript", KL_SLOT_BASE},
    {"KLExecScriptIn", KL_SLOT_BASE},
    {"KLParamGetGeo", KL_SLOT_BASE},
    {"KLParamGetFloat", KL_SLOT_BASE},
    {"KLParamSetFloat", KL_SLOT_BASE},
    {"KLParamSetKeyTCB", KL_SLOT_BASE},
    {"KLParamGetColor", KL_SLOT_BASE},
    {"KLParamSetColor", KL_SLOT_BASE},
    {"KLParamGetInput", KL_SLOT_BASE},
    {"KLParamSetInput", KL_SLOT_BASE},
    {"KLParamGetLong", KL_SLOT_BASE},
    {"KLParamSetLong", KL_SLOT_BASE},
    {"KLParamGetText", KL_SLOT_BASE},
    {"KLParamSetText", KL_SLOT_BASE},
    {"KLParamGetMedia", KL_SLOT_BASE},
    {"KLParamSetMedia", KL_SLOT_BASE},
    {"KLDatasetItemAdd", KL_SLOT_BASE},
    {"KLDatasetClear", KL_SLOT_HOOK},
    {"KLDatasetCount", KL_SLOT_BASE},
    {"KLDatasetItemType", KL_SLOT_BASE},
    {"KLParamGetBuffer", KL_SLOT_BASE},
    {"KLParamSetBuffer", KL_SLOT_BASE},
    {"KLParamInputAdd", KL_SLOT_BOTH},
    {nullptr, KL_SLOT_EMPTY},
    {"KLInputsRemoveSelected", KL_SLOT_HOOK},
    {"KLControlEnable", KL_SLOT_HOOK},
    {"KLControlShow", KL_SLOT_HOOK},
    {"KLControlRefresh", KL_SLOT_HOOK},
    {"KLControlRebuild", KL_SLOT_HOOK},
    {"KLControlAddItem", KL_SLOT_HOOK},
    {"KLRichTextRender", KL_SLOT_HOOK},
    {"KLGeoRenderMask", KL_SLOT_BASE},
    {"KLNotImplemented", KL_SLOT_BASE},
    {"KLPreviousTrack", KL_SLOT_BOTH},
    {"KLMediaNew", KL_SLOT_BASE},
    {"KLMediaFree", KL_SLOT_BASE},
    {"KLMediaChoose", KL_SLOT_HOOK},
    {"KLMediaChooseEx", KL_SLOT_HOOK},
    {"KLMediaProp", KL_SLOT_BASE},
    {"KLSaveFileDialog", KL_SLOT_HOOK},
    {"KLInputFormatProp", KL_SLOT_BASE},
    {"KLOutputFormatProp", KL_SLOT_BASE},
    {"KLGeoBounds", KL_SLOT_BASE},
    {"GeoGetCurves", KL_SLOT_BASE},
    {"KLGeoChildren", KL_SLOT_BASE},
    {"KLGeoPointQuery", KL_SLOT_BASE},
    {"KLRenderAborted", KL_SLOT_HOOK},
    {"KLRenderPic", KL_SLOT_HOOK},
    {"KLRenderPicDepth", KL_SLOT_HOOK},
    {"KLRenderSound", KL_SLOT_HOOK},
    {"KLRenderPicFree", KL_SLOT_HOOK},
    {"KLGetWindowHandle", KL_SLOT_HOOK},
    {"KLRequestKeepGet", KL_SLOT_HOOK},
    {"KLRequestKeepSet", KL_SLOT_HOOK},
    {"KLUserDataSet", KL_SLOT_BASE},
    {"KLUserDataGet", KL_SLOT_BASE},
    {"KLGetFolder", KL_SLOT_HOOK},
    {"KLTranslate", KL_SLOT_HOOK},
    {"KLPicDeinterlace", KL_SLOT_BASE},
    {"KLPixelsScale", KL_SLOT_BASE},
};

// Writes the slots marked BASE and BOTH and leaves the others as they are, so the caller passes a
// cleared table. The using directive is what lets the unqualified names KLGetLocalErrorBase and
// KLParamInputAddBase be found in klsvc.
void KLServicesFillBase(KLHostServices* t)
{
  using namespace klsvc;
  t->KLMalloc = klsvc::KLMalloc;
  t->KLFree = klsvc::KLFree;
  t->KLSetLocalError = klsvc::KLSetLocalError;
  t->KLGetLocalError = KLGetLocalErrorBase;
  t->KLPicNew = klsvc::KLPicNew;
  t->KLPicNew64 = klsvc::KLPicNew64;
  // Pictures are freed by KLPicDestroy directly until the hook set puts klsvc::KLPicFree into this
  // slot.
  t->KLPicFree = ::KLPicDestroy;
  t->KLPicCopy = klsvc::KLPicCopy;
  t->KLPicScale = klsvc::KLPicScale;
  t->KLPicScaleAlt = klsvc::KLPicScaleAlt;
  t->KLPicScaleInto = klsvc::KLPicScaleInto;
  t->KLPicScaleToRect = klsvc::KLPicScaleToRect;
  t->KLPicToRGB24 = klsvc::KLPicToRGB24;
  t->KLPicWeave = klsvc::KLPicWeave;
  t->KLPicLineDouble = klsvc::KLPicLineDouble;
  t->KLPicLineDoubleCopy = klsvc::KLPicLineDoubleCopy;
  t->KLSoundNew = klsvc::KLSoundNew;
  t->KLSoundFree = klsvc::KLSoundFree;
  t->KLSoundCopy = klsvc::KLSoundCopy;
  t->KLSoundResample = klsvc::KLSoundResample;
  t->KLSoundSetChannels = klsvc::KLSoundSetChannels;
  t->KLSoundPut = klsvc::KLSoundPut;
  t->KLSoundFromPCM = klsvc::KLSoundFromPCM;
  t->KLSoundToPCM = klsvc::KLSoundToPCM;
  t->KLExecScript = klsvc::KLExecScript;
  t->KLExecScriptIn = klsvc::KLExecScriptIn;
  t->KLParamGetGeo = klsvc::KLParamGetGeo;
  t->KLParamGetFloat = klsvc::KLParamGetFloat;
  t->KLParamSetFloat = klsvc::KLParamSetFloat;
  t->KLParamSetKeyTCB = klsvc::KLParamSetKeyTCB;
  t->KLParamGetColor = klsvc::KLParamGetColor;
  t->KLParamSetColor = klsvc::KLParamSetColor;
  t->KLParamGetInput = klsvc::KLParamGetGeo;
  t->KLParamSetInput = klsvc::KLParamSetInput;
  t->KLParamGetLong = klsvc::KLParamGetLong;
  t->KLParamSetLong = klsvc::KLParamSetLong;
  t->KLParamGetText = klsvc::KLParamGetText;
  t->KLParamSetText = klsvc::KLParamSetText;
  t->KLParamGetMedia = klsvc::KLParamGetMedia;
  t->KLParamSetMedia = klsvc::KLParamSetMedia;
  t->KLDatasetItemAdd = klsvc::KLDatasetItemAdd;
  t->KLDatasetCount = klsvc::KLDatasetCount;
  t->KLDatasetItemType = klsvc::KLDatasetItemType;
  t->KLParamGetBuffer = klsvc::KLParamGetBuffer;
  t->KLParamSetBuffer = klsvc::KLParamSetBuffer;
  t->KLParamInputAdd = KLParamInputAddBase;
  t->KLGeoRenderMask = klsvc::KLGeoRenderMask;
  t->KLNotImplemented = klsvc::KLNotImplemented;
  // The one BOTH slot for which the two sets name the same function; the second write changes
  // nothing.
  t->KLPreviousTrack = klsvc::KLPreviousTrack;
  t->KLMediaNew = klsvc::KLMediaNew;
  t->KLMediaFree = klsvc::KLMediaFree;
  t->KLMediaProp = klsvc::KLMediaProp;
  t->KLInputFormatProp = klsvc::KLInputFormatProp;
  t->KLOutputFormatProp = klsvc::KLOutputFormatProp;
  t->KLGeoBounds = klsvc::KLGeoBounds;
  t->GeoGetCurves = klsvc::GeoGetCurves;
  t->KLGeoChildren = klsvc::KLGeoChildren;
  t->KLGeoPointQuery = klsvc::KLGeoPointQuery;
  t->KLUserDataSet = klsvc::KLUserDataSet;
  t->KLUserDataGet = klsvc::KLUserDataGet;
  t->KLPicDeinterlace = klsvc::KLPicDeinterlace;
  t->KLPixelsScale = klsvc::KLPixelsScale;
}

// Writes into a table that already has the base set. The order matters: a base fill run afterwards
// would put the base versions back into KLGetLocalError, KLPicFree and KLParamInputAdd.
void KLServicesFillHook(KLHostServices* t)
{
  t->KLGetLocalError = klsvc::KLGetLocalError;
  t->KLPicFree = klsvc::KLPicFree;
  t->KLDatasetClear = klsvc::KLDatasetClear;
  t->KLParamInputAdd = klsvc::KLParamInputAdd;
  t->KLInputsRemoveSelected = klsvc::KLInputsRemoveSelected;
  t->KLControlEnable = klsvc::KLControlEnable;
  t->KLControlShow = klsvc::KLControlShow;
  t->KLControlRefresh = klsvc::KLControlRefresh;
  t->KLControlRebuild = klsvc::KLControlRebuild;
  t->KLControlAddItem = klsvc::KLControlAddItem;
  t->KLRichTextRender = klsvc::KLRichTextRender;
  t->KLPreviousTrack = klsvc::KLPreviousTrack;
  t->KLMediaChoose = klsvc::KLMediaChoose;
  t->KLMediaChooseEx = klsvc::KLMediaChooseEx;
  t->KLSaveFileDialog = klsvc::KLSaveFileDialog;
  // The render functions and KLTranslate are global functions, not members of klsvc, hence the
  // leading colons.
  t->KLRenderAborted = ::KLRenderAborted;
  t->KLRenderPic = ::KLRenderPic;
  t->KLRenderPicDepth = ::KLRenderPicDepth;
  t->KLRenderSound = ::KLRenderSound;
  t->KLRenderPicFree = ::KLRenderPicFree;
  t->KLGetWindowHandle = klsvc::KLGetWindowHandle;
  t->KLRequestKeepGet = ::KLRequestKeepGet;
  t->KLRequestKeepSet = ::KLRequestKeepSet;
  t->KLGetFolder = klsvc::KLGetFolder;
  t->KLTranslate = ::KLTranslate;
}

// Does not bring in the hook set itself, so a caller that comes before it finds the hook-only
// slots null. The table never moves and is filled in place, so the same pointer shows those slots
// once they are written.
KLHostServices* KLHostServiceTable() { return &table(); }

namespace {

// The hook set goes into the process table exactly once, whichever comes
// first: the start-up call or the first record the hook prepares.
void hookSetOnce()
{
  static std::once_flag once;
  // The argument table() is evaluated before the fill runs, which puts the base set in first.
  // Threads that arrive together wait here until the one that fills has finished.
  std::call_once(once, [] { KLServicesFillHook(&table()); });
}

} // namespace

int KLHostServicesStart()
{
  hookSetOnce();
  // Set after the fill, so the hook is not announced before the table is complete. Calling the
  // start again is harmless: the fill is skipped and the same hook is stored once more.
  KLInstanceHook = InstallHostServices;
  return 1;
}

// Prepares one instance record with the host's name, version and language. The table is completed
// before the null check, so a call with null still brings in the hook set and then answers 0.
int InstallHostServices(KLInstance* inst)
{
  hookSetOnce();
  if (!inst) return 0;
  inst->HostName = KL_HOST_NAME;
  inst->HostVersion = KL_HOST_VERSION;
  // One load yields both letters, so a record cannot mix the letters of two languages. The low
  // byte is the first letter: the default word 0x4E45 gives 0x45, 'E', and then 0x4E, 'N'.
  const uint16_t letters = g_language.load(std::memory_order_relaxed);
  inst->Language[0] = char(letters & 0xFF);
  inst->Language[1] = char(letters >> 8);
  inst->Language[2] = 0;
  return 1;
}

// Reaches only records prepared afterwards, since each one holds its own copy of the letters.
// KLTranslate looks for a module's file once, in the language of its first caller, so a module
// that has already translated something keeps that language.
void KLHostSetLanguage(const char* letters)
{
  auto upper = [](char c) -> char { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  uint16_t v = uint16_t('E' | 'N' << 8);
  // The tests run left to right and stop at the terminator, so nothing behind the end of a short
  // text is read. "de" is stored as 0x4544, 'D' in the low byte; "d", "deu", "d1" and null leave
  // the default EN, which replaces whatever language was set before.
  if (letters && letter(letters[0]) && letter(letters[1]) && !letters[2])
    v = uint16_t(uint8_t(upper(letters[0])) | uint8_t(upper(letters[1])) << 8);
  // Relaxed order is enough, because the word stands alone and no other data is published with it.
  g_language.store(v, std::memory_order_relaxed);
}
