// The declaration table of the host API, the run hooks, the error-text
// functions and the small text helpers the declaration calls share.
#include "kldeclare_p.h"
#include "klhostapi_p.h"

#include "core/kldataform.h"
#include "core/kllog.h"
#include "core/klshell.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <strings.h>
#include <unordered_set>

using namespace kldecl;

namespace {

// --- record types ---------------------------------------------------------------
// Texts are 8-byte engine strings, callbacks and handles 8-byte pointers,
// numbers 4 bytes; the engine lays struct members out without gaps.

const char* const kEffectType =
    "typedef struct { string Sign; string Name; unsigned Version; unsigned *InitFunction;"
    " unsigned *RenderVideoFunction; KLDataForm df; unsigned *Icon; unsigned *RenderAudioFunction;"
    " unsigned *OnDialogOpen; unsigned *OnDialogItemEdit; unsigned *Probe; unsigned *InitByMedia;"
    " unsigned *CustomDlgCtrl; string DefaultIconMode; char *Description;"
    " unsigned *RenderVideoFunctionRT; string Type; unsigned *Trim; unsigned *ShowUserDialog;"
    " unsigned *OnDelete; unsigned *OnDataChanged; unsigned *DeleteUserData;"
    " unistring DescriptionW; string Scaling; } KLEffect;";

// Each continued piece opens with a space, because adjacent literals are joined with nothing
// between them and the engine has to see separate words.
const char* const kInputFormatType =
    "typedef struct { string Sign; string Name; unsigned Version; unsigned Flags; string FileExts;"
    " unsigned *Icon; unsigned *Probe; unsigned *VideoOpen; unsigned *VideoGetFrame;"
    " unsigned *VideoClose; unsigned *AudioOpen; unsigned *AudioGetSegment; unsigned *AudioClose;"
    " unsigned *GeoLoad; unsigned *PreviewCtrl; unsigned *VideoGetFrameBuf;"
    " unsigned *AudioGetSegmentBuf; } KLInputFormat;";

// The df member uses KLDataForm, so the typedef of that name stands before this record in
// kHostApi.
const char* const kOutputFormatType =
    "typedef struct { string Sign; string Name; unsigned Version; unsigned *Icon; KLDataForm df;"
    " unsigned *InitFunction; unsigned *VideoSaver; unsigned *VideoSaveFrame; unsigned *AudioSaver;"
    " unsigned *AudioSaveSegment; unsigned *VASaver; string FileExt; unsigned *OnDialogOpen;"
    " unsigned *OnDialogItemEdit; unsigned *ShowUserDialog; unsigned *CheckoutSettings; }"
    " KLOutputFormat;";

// Without gaps, df starts at byte 8 + 8 + 4 + 8 = 28, which is not a multiple of 8; formAt copies
// handles bytewise and so copes with such a place.
const char* const kToolType =
    "typedef struct { string Sign; string Name; unsigned Version; unsigned *Icon; KLDataForm df;"
    " unsigned *InitFunction; unsigned *ShowUserDialog; unsigned *RunFunction;"
    " unsigned *CancelFunction; } KLTool;";

// --- natives of this file ---------------------------------------------------------

int32_t KLColor32(KLScriptFrame*, KLScriptResult* r, void* red, void* green, void* blue)
{
  // The alpha byte stays as the engine cleared it.
  out(r)->b[0] = uint8_t(arg(blue)->i);
  // The bytes follow the KLColor32 typedef, blue first, although the script passes red first:
  // KLColor32(255, 128, 0) stores 0, 128, 255. Each cast keeps the low eight bits, so 256 becomes
  // 0.
  out(r)->b[1] = uint8_t(arg(green)->i);
  out(r)->b[2] = uint8_t(arg(red)->i);
  return 1;
}

// Does no work and answers 1. The name is bound by kHostApi and again by DeclareRunHooks.
int32_t OnStart(KLScriptFrame*) { return 1; }

// The messages of a run go to the log, except the console's, which shows
// them itself.
int32_t OnFinish(KLScriptFrame* frame, int32_t /*failed*/, char* text)
{
  if (!text || !*text) return 1;
  // A missing frame or context does not stop the logging; only a context marked as the console's
  // does.
  const KLCallContext* ctx = frame ? frame->HostContext : nullptr;
  if (ctx && ctx->Kind == KL_CALL_CONSOLE) return 1;
  if (KLLog) KLLog->logString(text);
  return 1;
}

// The copy comes from malloc, because ErrorText is released with std::free and grown with realloc.
// Memory of the engine goes through KLScriptFreeMem instead, and the two must not be mixed.
char* heapCopy(const char* text)
{
  return text ? strdup(text) : nullptr;
}

// Replaces the context's error text with the formatted message, where Printf appends to it.
// Answers 1 when the message was stored, and 0 without a context or when formatting or copying
// failed.
int32_t KLLocalError(KLScriptFrame* frame, KLScriptResult* r, void* format, int32_t n, void** extra)
{
  char* text = KLScriptFormatText(arg(format)->s, n, extra, nullptr,
                                  frame ? static_cast<KLScriptState*>(frame->RunState) : nullptr);
  KLCallContext* ctx = frame ? frame->HostContext : nullptr;
  int32_t made = 0;
  if (text && ctx) {
    // The copy is made before the old text is freed, so a failed allocation leaves the earlier
    // message in place.
    if (char* copy = heapCopy(text)) {
      std::free(ctx->ErrorText);
      ctx->ErrorText = copy;
      made = 1;
    }
  }
  KLScriptFreeMem(text);
  return setInt(r, made);
}

// The text printf last appended to, with its length and allocated room.
struct Printed {
  // Only compared with the current ErrorText to recognise it. The context owns the text, so it is
  // never freed through this pointer.
  const char* text;
  // Counted without the terminating zero, so it is also the offset where the next piece goes.
  size_t length;
  // Usable bytes of the allocation, the terminating zero included.
  size_t room;
};
// One per thread, so scripts printing on different threads do not disturb each other's remembered
// length.
thread_local Printed printed;
// Output past this is dropped (printf answers 0): a text shown in a window.
constexpr size_t kPrintedMax = size_t(16) << 20;

// Formats its arguments and appends the result to the context's ErrorText, which is where the
// console picks up a script's output. Answers 1 when the piece was appended and 0 when nothing
// was.
int32_t Printf(KLScriptFrame* frame, KLScriptResult* r, void* format, int32_t n, void** extra)
{
  KLCallContext* ctx = frame ? frame->HostContext : nullptr;
  if (!ctx) return setInt(r, 0);
  bool tooLong = false;
  char* text = KLScriptFormatText(arg(format)->s, n, extra, &tooLong, static_cast<KLScriptState*>(frame->RunState));
  // A failed format also discards what was printed before it. The remembered state is reset along
  // with the text, since it would otherwise describe freed memory.
  if (!text) {
    if (tooLong && frame->RunState) KLScriptMsg(static_cast<KLScriptState*>(frame->RunState), "sprintf result is too long");
    std::free(ctx->ErrorText);
    ctx->ErrorText = nullptr;
    printed = {};
    return setInt(r, 0);
  }
  // What a script prints piles up in one text: its length is remembered and
  // it grows geometrically, so that printing in a loop costs linear time.
  // The room is always asked of the allocator; a remembered length counts
  // only while it still ends the same text.
  const size_t have = ctx->ErrorText ? malloc_usable_size(ctx->ErrorText) : 0;
  // The order of the tests matters: the null check and the bound come before the byte is read, so
  // the lookup stays inside the block. If one test rejects the remembered length, strlen counts
  // afresh.
  if (printed.text != ctx->ErrorText || !ctx->ErrorText || printed.length >= have ||
      ctx->ErrorText[printed.length] != 0)
    printed.length = ctx->ErrorText ? std::strlen(ctx->ErrorText) : 0;
  printed.text = ctx->ErrorText;
  printed.room = have;
  const size_t old = printed.length;
  const size_t add = std::strlen(text);
  int32_t made = 0;
  // The limit is 16777216 bytes with the terminating zero. A piece that would pass it is dropped
  // whole rather than cut, and the text collected so far stays.
  if (old + add + 1 <= kPrintedMax) {
    char* joined = ctx->ErrorText;
    size_t room = printed.room;
    if (old + add + 1 > room) {
      // Doubles the room when that is more than enough, otherwise takes the need plus 64. With
      // room 24, 20 characters held and 10 to add, the need is 31 and the room becomes 48. A first
      // print of 10 characters needs 11, has room 0 and gets 75.
      room = old + add + 1 < 2 * room ? 2 * room : old + add + 1 + 64;
      // realloc on a null text acts as malloc. On failure it leaves the old block valid, and
      // ErrorText still points to it because the result goes into joined first.
      joined = static_cast<char*>(std::realloc(ctx->ErrorText, room));
    }
    if (joined) {
      // The extra byte brings the terminating zero along, which overwrites the old one at offset
      // old and ends the joined text.
      std::memcpy(joined + old, text, add + 1);
      ctx->ErrorText = joined;
      // Stores the pointer realloc returned, which may differ from the old one; the next call
      // compares against it and can skip strlen.
      printed = {joined, old + add, room};
      made = 1;
    }
  }
  KLScriptFreeMem(text);
  return setInt(r, made);
}

// --- the declaration table --------------------------------------------------------

enum class Line { Type, Native, NativePair, Constant };

// One row of the table. The kind decides which other fields DeclareHostApi reads, and the small
// builders below set the unused ones to null or 0.
struct ApiLine {
  Line kind;
  const char* declaration;
  const void* body;   // host function of a Native line
  uint32_t value;     // a Constant line's value
  const char* second; // a NativePair line's second declaration, bound to the same body
};

// A type's text carries its own closing semicolon. The other kinds leave it out, because
// DeclareHostApi appends the address or value and then the semicolon.
ApiLine type(const char* text) { return {Line::Type, text, nullptr, 0, nullptr}; }
ApiLine fn(const char* text, const void* body) { return {Line::Native, text, body, 0, nullptr}; }
// Two declarations on one line; each declarator needs its own initializer.
ApiLine fn2(const char* text, const char* second, const void* body)
{
  // The second text is a bare declarator such as "*KLGeoGroupCreate( char *name )". It follows a
  // comma and takes its base type from the first, as in a C declaration.
  return {Line::NativePair, text, body, 0, second};
}
ApiLine value(const char* text, uint32_t v) { return {Line::Constant, text, nullptr, v, nullptr}; }

// Rows are executed from top to bottom, so a type has to stand above the rows that use it. One
// name may appear with several parameter lists, either bound to different bodies, as with
// KLParamSet, or sharing one, as with the int and unsigned forms of DataFieldSelItemAdd. The cast
// to const void* removes the body's type, so the C++ compiler cannot check that a declaration fits
// its body; change both together.
const ApiLine kHostApi[] = {
    type("typedef struct { char blue; char green; char red; char alpha; } KLColor32;"),
    type("typedef struct { word blue; word green; word red; word alpha; } KLColor64;"),
    fn("KLColor32 KLColor32( int r, int g, int b )", (const void*)&KLColor32),
    type("typedef struct { float x; float y; float z; } Vector;"),
    type("typedef unsigned *KLDataForm;"),
    type("typedef unsigned KLGeo;"),
    type(kEffectType),
    type(kInputFormatType),
    type(kOutputFormatType),
    type(kToolType),
    fn("int DeleteValue( KLDataForm df )", (const void*)&kldecl::DeleteValue),
    fn("KLDataForm Conversion( KLDataForm df )", (const void*)&kldecl::Conversion),
    fn2("KLGeo *KLGeoGroupCreate( string name )", "*KLGeoGroupCreate( char *name )",
        (const void*)&klhostapi::KLGeoGroupCreate),
    fn2("KLGeo *KLGeoContourCreate( string name )", "*KLGeoContourCreate( char *name )",
        (const void*)&klhostapi::KLGeoContourCreate),
    fn("int KLGeoAttach( KLGeo *par, KLGeo *son )",
       (const void*)&klhostapi::KLGeoAttach),
    fn("int KLGeoLink( KLGeo *par, KLGeo *son )",
       (const void*)&klhostapi::KLGeoLink),
    fn("KLGeo *KLGeoContourVertexAdd( KLGeo *con, char *name, float time, float x, float y,"
       " float vx, float vy, float wx, float wy )",
       (const void*)&klhostapi::KLGeoContourVertexAdd),
    fn("KLGeo *KLGeoContourVertexAdd( KLGeo *con, char *name, float time, float x, float y )",
       (const void*)&klhostapi::KLGeoContourVertexAdd5),
    fn("int KLGeoVertexVectorsSet( KLGeo *ver, float time, float vx, float vy, float wx, float wy )",
       (const void*)&klhostapi::KLGeoVertexVectorsSet),
    fn("int OnStart()", (const void*)&OnStart),
    fn("int OnFinish()", (const void*)&OnFinish),
    type("typedef unsigned KLProject;"),
    type("typedef unsigned KLTrack;"),
    type("typedef unsigned KLClip;"),
    type("typedef unsigned KLKf;"),
    fn("KLProject *KVCreateTimeline()",
       (const void*)&klhostapi::KVCreateTimeline),
    fn("int KVAddMediaTrack( KLProject *prj )",
       (const void*)&klhostapi::KVAddMediaTrack),
    fn("KLClip *KLClipCreateBySign( string sign )",
       (const void*)&klhostapi::KLClipCreateBySign),
    fn("KLClip *KLClipCreateBySign( char *sign )",
       (const void*)&klhostapi::KLClipCreateBySign),
    fn("KLClip *KLClipCreateByName( string name )",
       (const void*)&klhostapi::KLClipCreateByName),
    fn("KLClip *KLClipCreateByName( char *name )",
       (const void*)&klhostapi::KLClipCreateByName),
    fn("KLClip *KLClipCreateByFile( string fname )",
       (const void*)&klhostapi::KLClipCreateByFile),
    fn("KLClip *KLClipCreateByFile( char *fname )",
       (const void*)&klhostapi::KLClipCreateByFile),
    fn("int KVTimelineInsertClip( KLProject *prj, int trn, KLClip *cp, float f, float t )",
       (const void*)&klhostapi::KVTimelineInsertClip),
    fn("int KLParamSet( KLClip *cp, int fn, int nn, int value )",
       (const void*)&klhostapi::KLParamSetInt),
    fn("int KLParamSet( KLClip *cp, int fn, int nn, float time, KLColor32 value )",
       (const void*)&klhostapi::KLParamSetColorAt),
    fn("int KLParamSet( KLClip *cp, int fn, int nn, KLColor32 value )",
       (const void*)&klhostapi::KLParamSetColor),
    fn("int KLParamSet( KLClip *cp, int fn, int nn, float time, float value )",
       (const void*)&klhostapi::KLParamSetFloatAt),
    fn("int KLParamSet( KLClip *cp, int fn, int nn, float value )",
       (const void*)&klhostapi::KLParamSetFloat),
    fn("int KLParamSetTCB( KLClip *cp, int fn, int nn, float time, float tens, float cont, float bias )",
       (const void*)&klhostapi::KLParamSetTCB),
    fn("int KLLocalError( string format, ... )", (const void*)&KLLocalError),
    fn("int printf( string format, ... )", (const void*)&Printf),
    fn("int EffectAdd( KLEffect eff )", (const void*)&kldecl::EffectAdd),
    fn("int EffectAdd( KLEffect *eff )", (const void*)&kldecl::EffectAddPtr),
    fn("int InputFormatAdd( KLInputFormat fmt )", (const void*)&kldecl::InputFormatAdd),
    fn("int OutputFormatAdd( KLOutputFormat fmt )", (const void*)&kldecl::OutputFormatAdd),
    fn("int ToolAdd( KLTool tool )", (const void*)&kldecl::ToolAdd),
    fn("int DataFieldAdd( KLDataForm *dfp, string type, string name )", (const void*)&DataFieldAdd3),
    fn("int DataFieldAdd( KLDataForm *dfp, string type, string name, unsigned clr )",
       (const void*)&DataFieldAddClr),
    fn("int DataFieldAdd( KLDataForm *dfp, string type, string name, float vmin, float vmax )",
       (const void*)&DataFieldAddLim),
    fn("int DataFieldAdd( KLDataForm *dfp, string type, string name, float vmin, float vmax,"
       " string limfl )",
       (const void*)&DataFieldAddLimFl),
    fn("int DataFieldAdd( KLDataForm *dfp, string type, string name, float vmin, float vmax,"
       " string limfl, unsigned clr )",
       (const void*)&DataFieldAddLimFlClr),
    fn("int DataFieldAdd( KLDataForm *dfp, string type, string name, float vmin, float vmax,"
       " string limfl, unsigned c1, unsigned c2, unsigned c3 )",
       (const void*)&DataFieldAddLimFlC3),
    fn("int KLDataFieldAdd( KLDataForm *dfp, string type, string name )", (const void*)&DataFieldAdd3),
    fn("int KLDataFieldAdd( KLDataForm *dfp, string type, string name, string lname )",
       (const void*)&KLDataFieldAddL),
    fn("int KLDataFieldAdd( KLDataForm *dfp, string type, string name, string lname, float vmin,"
       " float vmax )",
       (const void*)&KLDataFieldAddLLim),
    fn("int KLDataFieldAdd( KLDataForm *dfp, string type, string name, string lname, float vmin,"
       " float vmax, unsigned flags )",
       (const void*)&KLDataFieldAddLLimF),
    fn("int KLDataFieldAdd( KLDataForm *dfp, string type, string name, unsigned flags )",
       (const void*)&KLDataFieldAddF),
    fn("int KLDataFieldAdd( KLDataForm *dfp, string type, string name, string lname, unsigned flags )",
       (const void*)&KLDataFieldAddLF),
    fn("int KLDataFieldAdd( KLDataForm *dfp, string type, string name, string lname, float vmin,"
       " float vmax, unsigned flags, unsigned c1 )",
       (const void*)&KLDataFieldAddLLimFC1),
    fn("int KLDataFieldAdd( KLDataForm *dfp, string type, string name, string lname, float vmin,"
       " float vmax, unsigned flags, unsigned c1, unsigned c2, unsigned c3 )",
       (const void*)&KLDataFieldAddLLimFC3),
    fn("int KLDataFieldAdd( KLDataForm *dfp, string type, string name, word *lname, float vmin,"
       " float vmax, unsigned flags, unsigned c1 )",
       (const void*)&KLDataFieldAddWLimFC1),
    fn("int KLDataFieldAdd( KLDataForm *dfp, string type, string name, word *lname, float vmin,"
       " float vmax, unsigned flags )",
       (const void*)&KLDataFieldAddWLimF),
    fn("int KLDataFieldAdd( KLDataForm *dfp, string type, string name, word *lname, unsigned flags )",
       (const void*)&KLDataFieldAddWF),
    fn("int KLDataFieldHelp( KLDataForm *dfp, string name, string helptext )",
       (const void*)&kldecl::KLDataFieldHelp),
    fn("int KLDataFieldHelpbyId( KLDataForm *dfp, int pid, string helptext )",
       (const void*)&KLDataFieldHelpbyId),
    fn("int KLDataFieldHelpbyId( KLDataForm *dfp, int pid, word *helptext )",
       (const void*)&KLDataFieldHelpbyIdW),
    value("unsigned KLdfNone", KLdfNone),
    value("unsigned KLdfMinLimit", KLdfMinLimit),
    value("unsigned KLdfMaxLimit", KLdfMaxLimit),
    value("unsigned KLdfBothLimits", KLdfBothLimits),
    value("unsigned KLdfHideContent", KLdfHideContent),
    value("unsigned KLdfHideCurve", KLdfHideCurve),
    value("unsigned KLdfHideName", KLdfHideName),
    value("unsigned KLdfFlatten", KLdfFlatten),
    value("unsigned KLdfHide", KLdfHide),
    value("unsigned KLdfMediaVideo", KLdfMediaVideo),
    value("unsigned KLdfMediaAudio", KLdfMediaAudio),
    fn("int DataFieldSelItemAdd( KLDataForm *df, string pname, string s, unsigned id )",
       (const void*)&kldecl::DataFieldSelItemAdd),
    fn("int DataFieldSelItemAdd( KLDataForm *df, string pname, string s, int id )",
       (const void*)&kldecl::DataFieldSelItemAdd),
    fn("int DataFieldSelItemAddById( KLDataForm *df, int pid, string s, unsigned id )",
       (const void*)&kldecl::DataFieldSelItemAddById),
    fn("int DataFieldSelItemAddById( KLDataForm *df, int pid, string s, int id )",
       (const void*)&kldecl::DataFieldSelItemAddById),
    fn("int DataFieldSelItemAddById( KLDataForm *df, int pid, word *s, unsigned id )",
       (const void*)&DataFieldSelItemAddByIdW),
    fn("int DataFieldSelItemAddById( KLDataForm *df, int pid, word *s, int id )",
       (const void*)&DataFieldSelItemAddByIdW),
    fn("int DataFieldGroupItemAdd( KLDataForm *df, string type, unsigned id )",
       (const void*)&kldecl::DataFieldGroupItemAdd),
    fn("int DataFieldGroupItemAdd( KLDataForm *df, string type, int id )",
       (const void*)&kldecl::DataFieldGroupItemAdd),
    fn("int DataFieldGroupItemAddById( KLDataForm *df, int pid, int id )",
       (const void*)&kldecl::DataFieldGroupItemAddById),
    fn("unsigned *KLPicFromXPM( address xpm )",
       (const void*)&klhostapi::KLPicFromXPM),
    fn("Vector KLGeoPosition( address geo, float t )",
       (const void*)&klhostapi::KLGeoPosition),
    fn("Vector KLGeoPosition( KLGeo *geo, float t )",
       (const void*)&klhostapi::KLGeoPosition),
    fn("unistring UnistringFromQString( address ptr )",
       (const void*)&klhostapi::UnistringFromQString),
    fn("int QStringSet( address ptr, unistring us )",
       (const void*)&klhostapi::QStringSet),
    fn("int KLBrowserAddMedia( string folder, string filename )",
       (const void*)&klhostapi::KLBrowserAddMedia),
    fn("int KLBrowserAddMedia( word *folder, word *filename )",
       (const void*)&klhostapi::KLBrowserAddMediaW),
    fn("word *KLLastExportedFile()",
       (const void*)&klhostapi::KLLastExportedFile),
    fn("int KLHelp( address wndptr, string helpfile, string anchor )",
       (const void*)&klhostapi::KLHelp),
    fn("int KLToolExit( address hi )",
       (const void*)&klhostapi::KLToolExit),
};

// --- field types ------------------------------------------------------------------

struct TypeName {
  const char* name;
  uint32_t code;
};

// Several names may share a code, as "float" and "double" do. The lookup ignores case and takes
// the first match, so a new name must differ from the others in more than case.
const TypeName kFieldTypes[] = {
    {"byte", KLDF_BYTE},         {"word", KLDF_WORD},         {"long", KLDF_LONG},
    {"float", KLDF_FLOAT},       {"double", KLDF_FLOAT},      {"string", KLDF_STRING},
    {"geometry", KLDF_GEOMETRY}, {"time", KLDF_TIME},         {"RGBcolor", KLDF_RGBCOLOR},
    {"HLScolor", KLDF_HLSCOLOR}, {"unicolor", KLDF_UNICOLOR}, {"FloatA", KLDF_FLOATA},
    {"Alpha", KLDF_FLOATA},      {"Angle", KLDF_ANGLE},       {"Input", KLDF_INPUT},
    {"Inputs", KLDF_INPUTS},     {"Selector", KLDF_SELECTOR}, {"Popup", KLDF_POPUP},
    {"HGroup", KLDF_HGROUP},     {"VGroup", KLDF_VGROUP},     {"Dataset", KLDF_DATASET},
    {"Bool", KLDF_BOOL},         {"Media", KLDF_MEDIA},       {"Text", KLDF_TEXT},
    {"Buffer", KLDF_BUFFER},     {"button", KLDF_BUTTON},     {"Label", KLDF_LABEL},
    {"RichText", KLDF_RICHTEXT},
};

// --- forms the scripts hold ---------------------------------------------------------

std::mutex g_formsLock;
// Allocated once and deliberately not deleted, so the set is still usable while static objects are
// being destroyed. The functions below hold g_formsLock whenever they touch it.
std::unordered_set<const KLDataForm*>& knownForms()
{
  static auto* forms = new std::unordered_set<const KLDataForm*>;
  return *forms;
}

} // namespace

// Turns each row of kHostApi into a #global line and has the engine execute it as trusted text.
// The work is done on the first call only; later calls answer 1 without declaring again. The first
// call answers 0 if a row failed, but still goes through the remaining rows.
int DeclareHostApi()
{
  static bool declared = false;
  KLScriptLockEnter();
  // The flag is read and set under one hold of the engine's lock, so of two threads arriving
  // together only one declares the table.
  const bool first = !declared;
  declared = true;
  KLScriptLockLeave();
  if (!first) return 1;

  int ok = 1;
  KLScriptFrame frame{};
  // The rows are global declarations, which the frame has to permit; the console's frame sets this
  // to 0.
  frame.GlobalsAllowed = 1;
  for (const ApiLine& l : kHostApi) {
    int r = 1;
    switch (l.kind) {
    case Line::Type:
      // The declaration is passed as an argument, not as the format, so a percent sign in it would
      // not be interpreted.
      r = KLScriptExecuteTrustedF(&frame, "#global %s", l.declaration);
      break;
    case Line::Native:
      // The host function is bound by writing its address into the script text. A body at 0x5A10
      // turns the OnStart row into "#global int OnStart() = 0x5A10;". PRIXPTR matches the width of
      // uintptr_t, so the address is not shortened.
      r = KLScriptExecuteTrustedF(&frame, "#global %s = 0x%" PRIXPTR ";", l.declaration,
                                  reinterpret_cast<uintptr_t>(l.body));
      break;
    case Line::NativePair: {
      // Both declarators receive the same address, each with its own initializer.
      const uintptr_t body = reinterpret_cast<uintptr_t>(l.body);
      r = KLScriptExecuteTrustedF(&frame, "#global %s = 0x%" PRIXPTR ", %s = 0x%" PRIXPTR ";", l.declaration,
                                  body, l.second, body);
      break;
    }
    case Line::Constant:
      // Constants are written in hexadecimal too: a value of 16 ends the line with "= 0x10;".
      r = KLScriptExecuteTrustedF(&frame, "#global %s = 0x%X;", l.declaration, unsigned(l.value));
      break;
    }
    // A message counts as a failure even when the call itself answered nonzero.
    if (!r || frame.MessageText) {
      ok = 0;
      KLDebugMessage("DeclareHostApi: %.80s: %.120s", l.declaration,
                     frame.MessageText ? frame.MessageText : "failed");
    }
    // The frame is reused for the next row. Its message has to be released and cleared here, or
    // one failed row would make the following ones count as failed as well.
    KLScriptFreeMem(frame.MessageText);
    frame.MessageText = nullptr;
    frame.ErrorFlag = 0;
  }
  return ok;
}

// Declares just the two run hooks, with the same bodies the table gives them. There is no
// once-only guard as in DeclareHostApi, so each call issues both declarations, and their results
// are not reported.
void DeclareRunHooks()
{
  const struct {
    const char* declaration;
    const void* body;
  } hooks[] = {{"int OnStart()", (const void*)&OnStart}, {"int OnFinish()", (const void*)&OnFinish}};
  for (const auto& h : hooks) {
    // A fresh frame for each hook means no message or error flag carries over from the one before.
    KLScriptFrame frame{};
    frame.GlobalsAllowed = 1;
    KLScriptExecuteTrustedF(&frame, "#global %s = 0x%" PRIXPTR ";", h.declaration, reinterpret_cast<uintptr_t>(h.body));
    KLScriptFreeMem(frame.MessageText);
  }
}

// Looks the name up without regard to case, so "rgbcolor" finds "RGBcolor". A null or unknown name
// gives 0.
uint32_t KLDataFieldTypeByName(const char* name)
{
  if (!name) return 0;
  for (const TypeName& t : kFieldTypes)
    if (strcasecmp(t.name, name) == 0) return t.code;
  return 0;
}

// Reads a comma-separated list of words into flag bits: "bottom,mdvideo" gives KLdfMinLimit |
// KLdfMediaVideo. Unknown words are ignored. Blanks are not trimmed, so in "top, up" the second
// word is " up" and matches nothing.
uint32_t KLDataFieldFlagWords(const char* words)
{
  if (!words) return 0;
  uint32_t flags = 0;
  const char* p = words;
  // At most 16 words are read; what follows them has no effect.
  for (int n = 0; n < 16; ++n) {
    const char* end = std::strchr(p, ',');
    const size_t len = end ? size_t(end - p) : std::strlen(p);
    // The lengths are compared first, because the word in the list ends at a comma rather than a
    // zero. This keeps "to" or "topmost" from passing for "top".
    auto is = [&](const char* w) { return std::strlen(w) == len && strncasecmp(p, w, len) == 0; };
    if (is("bottom") || is("down")) flags |= KLdfMinLimit;
    else if (is("top") || is("up")) flags |= KLdfMaxLimit;
    else if (is("both")) flags = KLdfBothLimits;
    else if (is("mdvideo")) flags |= KLdfMediaVideo;
    else if (is("mdaudio")) flags |= KLdfMediaAudio;
    if (!end) break;
    // After a trailing comma this points at the terminating zero, which gives one empty word that
    // matches nothing and then ends the loop.
    p = end + 1;
  }
  return flags;
}

// Counts the extensions in a list separated by blanks, commas or semicolons. A run of separators
// counts as one, so "avi, mov;mp4" gives 3. A null, empty or separator-only list gives 0, and an
// overlong extension gives -1.
int KLFileExtsCount(const char* exts)
{
  if (!exts) return 0;
  auto separator = [](char c) { return c == ' ' || c == ',' || c == ';'; };
  int count = 0;
  for (const char* p = exts; *p;) {
    while (*p && separator(*p)) ++p;
    // Reached after trailing separators, which must not count as another extension.
    if (!*p) break;
    const char* start = p;
    while (*p && !separator(*p)) ++p;
    // 255 characters is the longest extension accepted; a longer one rejects the whole list.
    if (p - start >= 256) return -1;
    ++count;
  }
  return count;
}

// Tells whether the address is registered through formAdopt and not yet forgotten. The pointer is
// only compared and never followed, so a value that points nowhere may be asked about.
bool KLScriptFormKnown(const KLDataForm* form)
{
  if (!form) return false;
  std::lock_guard<std::mutex> lock(g_formsLock);
  return knownForms().count(form) != 0;
}

namespace kldecl {

// Registers a form so that KLScriptFormKnown accepts its handle. Null is ignored, and adopting the
// same form twice leaves a single entry that one formForget removes.
void formAdopt(KLDataForm* form)
{
  if (!form) return;
  std::lock_guard<std::mutex> lock(g_formsLock);
  knownForms().insert(form);
}

// Has to accompany the release of a form, or its old address would go on being accepted as a
// handle. Forgetting a form that was not registered does nothing.
void formForget(KLDataForm* form)
{
  std::lock_guard<std::mutex> lock(g_formsLock);
  knownForms().erase(form);
}

// A missing frame or run state counts as untrusted, so the checks below apply unless trust is
// positively recorded.
bool untrusted(KLScriptFrame* frame)
{
  auto* st = frame ? static_cast<KLScriptState*>(frame->RunState) : nullptr;
  return !st || !st->trusted;
}

// Checks a 16-bit text handed over by a script before it is read. Trusted callers get the pointer
// back unexamined. For others it comes back only if it lies in memory the engine knows and a
// terminating zero occurs within that memory; otherwise the answer is null, the same as for a null
// text.
const char16_t* text16(KLScriptFrame* frame, const char16_t* text)
{
  if (!text || !untrusted(frame)) return text;
  bool known = false;
  const size_t room = KLScriptRoom(frame ? static_cast<KLScriptState*>(frame->RunState) : nullptr, text, &known);
  if (!known) return nullptr;
  // The room is in bytes and the index in 16-bit units. With 5 bytes of room only units 0 and 1
  // are read, since a third would need 6.
  for (size_t i = 0; (i + 1) * sizeof(char16_t) <= room; ++i)
    if (!text[i]) return text;
  return nullptr;
}

// Checks a place where a form handle is to be read or stored, and returns it unchanged or null if
// it is refused. Trusted scripts skip the check. An untrusted one must name known memory with room
// for a whole pointer, and the place must not clash with something the engine owns under another
// type.
void* formPlace(KLScriptFrame* frame, void* place)
{
  if (!place || !untrusted(frame)) return place;
  bool known = false;
  auto* st = frame ? static_cast<KLScriptState*>(frame->RunState) : nullptr;
  const size_t room = KLScriptRoom(st, place, &known);
  // Only a form handle's own place takes a form handle.
  KLScriptType* form = st ? KLScriptTypeFind(st, "KLDataForm") : nullptr;
  // Being known and having room are tested first, so the clash test sees only places that passed
  // both.
  return known && room >= sizeof(KLDataForm*) && !KLScriptOwnedClash(st, place, sizeof(KLDataForm*), form)
             ? place
             : nullptr;
}

// Reads the handle stored at place and answers 1 if it is null or a known form, 0 otherwise. The
// handle is written to form in either case, so a caller has to look at the answer before following
// it.
int formAt(void* place, KLDataForm** form)
{
  // memcpy is used because the place may be unaligned: script records are laid out without gaps.
  std::memcpy(form, place, sizeof *form);
  return !*form || KLScriptFormKnown(*form);
}

// Gives the other files of this API the same malloc copy as heapCopy; null stays null, and the
// result is released with free.
char* dupText(const char* text)
{
  return heapCopy(text);
}

// Makes one 16-bit unit of each byte and does not decode multi-byte sequences, so a two-byte UTF-8
// character becomes two units. The caller frees the result; null means a null text or no memory.
char16_t* widen(const char* text)
{
  if (!text) return nullptr;
  const size_t n = std::strlen(text);
  auto* w = static_cast<char16_t*>(std::malloc((n + 1) * sizeof(char16_t)));
  if (!w) return nullptr;
  // The cast through uint8_t prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9. The
  // loop runs to n inclusive to copy the terminating zero.
  for (size_t i = 0; i <= n; ++i) w[i] = char16_t(uint8_t(text[i]));
  return w;
}

// Copies up to and including the first zero unit, with no other bound, so the text must be
// terminated; text16 establishes that for texts from untrusted scripts.
char16_t* dupText16(const char16_t* text)
{
  if (!text) return nullptr;
  size_t n = 0;
  while (text[n]) ++n;
  // The length counts units, so it is multiplied by the unit size: 3 characters take (3 + 1) * 2 =
  // 8 bytes. If the allocation fails, the copy is skipped and null is returned.
  auto* w = static_cast<char16_t*>(std::malloc((n + 1) * sizeof(char16_t)));
  if (w) std::memcpy(w, text, (n + 1) * sizeof(char16_t));
  return w;
}

} // namespace kldecl
