// Declaration lines of input and output formats. Every line goes out with
// its own ScriptPrintf; lines of one declaration share the record "obj".
#include "klio.h"

namespace klio {

namespace {

// Turns a function pointer of any signature into an integer, so that the one KL_PTR format prints
// them all.
template <typename F>
uintptr_t address(F f)
{
  return reinterpret_cast<uintptr_t>(f);
}

// A null callback prints no line, so its field in obj is left unassigned.
template <typename F>
void callback(KLInstance* inst, const char* field, F f)
{
  if (f) ScriptPrintf(inst, "obj.%s = " KL_PTR ";", field, address(f));
}

// The index the line that just ran stored into the module's variable.
int storedId(const int* id) { return *static_cast<const volatile int*>(id); }

// The field line makes the script store the new index straight into *o.id. Flags go in without
// quotes, as script constants joined by |, while name and label are quoted strings.
void option(KLInstance* inst, const OptionDecl& o)
{
  switch (o.type) {
  case OptionType::Selector:
    ScriptPrintf(inst, "*((int *)" KL_PTR ") = KLDataFieldAdd( &obj.df, \"Selector\", \"%s\", \"%s\", %s );",
                 KL_ADDR(o.id), o.name, o.label, o.flags);
    break;
  case OptionType::Long:
    ScriptPrintf(inst, "*((int *)" KL_PTR ") = KLDataFieldAdd( &obj.df, \"Long\", \"%s\", \"%s\", %f,%f, %s );",
                 KL_ADDR(o.id), o.name, o.label, o.min, o.max, o.flags);
    break;
  }
  // Item lines carry the field's index as a number, so they can only be built after the field line
  // above has run; storedId reads it afresh for each one. An option without items prints none.
  for (const SelItem& item : o.items)
    ScriptPrintf(inst, "DataFieldSelItemAddById( &obj.df, %d, \"%s\", 0x%X );", storedId(o.id), item.label,
                 item.value);
}

} // namespace

// The first line creates obj, the callback lines fill it and the last one registers it, so the
// line for a further field has to go before InputFormatAdd.
void DeclareInputFormat(KLInstance* inst, const InputFormatDecl& d)
{
  ScriptPrintf(inst,
               "KLInputFormat obj; obj.Name = \"%s\"; obj.Sign = \"%s\"; obj.Version = 0x%X; obj.Flags = 0x%X; "
               "obj.FileExts = \"%s\";",
               d.name, d.sign, d.version, d.flags, d.fileExts);
  callback(inst, "Probe", d.probe);
  callback(inst, "VideoOpen", d.videoOpen);
  callback(inst, "VideoClose", d.videoClose);
  callback(inst, "VideoGetFrame", d.videoGetFrame);
  callback(inst, "VideoGetFrameBuf", d.videoGetFrameBuf);
  callback(inst, "AudioOpen", d.audioOpen);
  callback(inst, "AudioGetSegment", d.audioGetSegment);
  callback(inst, "AudioClose", d.audioClose);
  ScriptPrintf(inst, "InputFormatAdd( obj );");
}

void DeclareOutputFormat(KLInstance* inst, const OutputFormatDecl& d)
{
  ScriptPrintf(inst, "KLOutputFormat obj; obj.Name = \"%s\"; obj.Sign = \"%s\"; obj.Version = 0x%X; obj.FileExt = \"%s\";",
               d.name, d.sign, d.version, d.fileExt);
  callback(inst, "InitFunction", d.init);
  callback(inst, "VASaver", d.vaSaver);
  callback(inst, "VideoSaver", d.videoSaver);
  callback(inst, "AudioSaver", d.audioSaver);
  callback(inst, "VideoSaveFrame", d.videoSaveFrame);
  callback(inst, "OnDialogOpen", d.onDialogOpen);
  callback(inst, "OnDialogItemEdit", d.onDialogItemEdit);
  callback(inst, "CheckoutSettings", d.checkoutSettings);
  // Options attach to obj.df, so they need the obj declared above and must be in place before
  // OutputFormatAdd receives it.
  for (const OptionDecl& o : d.options) option(inst, o);
  ScriptPrintf(inst, "OutputFormatAdd( obj );");
}

} // namespace klio
