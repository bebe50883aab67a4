// A test module that declares one record of each kind through the service
// table, the way shipped modules do. Its Signs end in the text of the
// environment variable TDECL_TAG, so that a test can tell copies apart.
#include "klscriptprintf.h"

#include <cstdlib>

namespace {

// Declares one effect, one input format, one output format and one tool by sending script lines
// through ScriptPrintf. Each record is opened, filled field by field and handed over by its Add
// call, and addresses of functions and data travel inside the text through KL_ADDR. The callbacks
// return different numbers, so a test can tell which one it reached. This variable is filled by
// the script itself and read by the line that follows.
int fieldMode = -1;

int Init(KLInstance*) { return 42; }
KLPicture* Render(KLInstance*) { return nullptr; }
int Probe(KLInstance*, void*) { return 7; }
int ToolRun(KLInstance*) { return 5; }
int OutInit(KLInstance*) { return 9; }

// An unset variable gives an empty string, which leaves Signs and Names without a suffix.
const char* tag()
{
  const char* t = std::getenv("TDECL_TAG");
  return t ? t : "";
}

// The script receives this array's address, so it needs static storage, which lasts as long as the
// module stays loaded.
const char kDescription[] = "Declared for the loader tests";

} // namespace

KL_DEFINE_ABI_VERSION()

KL_EXPORT int KLDeclare(KLInstance* inst)
{
  // Gives the address of the translated text, ready to be put into a script line; "TDecl" is the
  // context under which the .qm file holds the entries.
  const auto tr = [inst](const char* text) { return KL_ADDR(inst->Services->KLTranslate(inst, "TDecl", text)); };

  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"TDecl effect%s\";", tag());
  ScriptPrintf(inst, "eff.Name = \"Tests/Declared%s\";", tag());
  ScriptPrintf(inst, "eff.Version = 3;");
  ScriptPrintf(inst, "eff.Type = \"filter\";");
  ScriptPrintf(inst, "eff.DescriptionW = (word *)" KL_PTR ";", tr("A declared effect"));
  ScriptPrintf(inst, "eff.Description = (char *)" KL_PTR ";", KL_ADDR(kDescription));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&Render));
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Input\", \"Input\" );");
  // The script stores the new field's index (1, after the input at 0) through the address of
  // fieldMode. This line must have run before the next one, which passes that index as a number.
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Selector\", \"Mode\", (word *)" KL_PTR ", 0x0 );",
               KL_ADDR(&fieldMode), tr("Mode"));
  ScriptPrintf(inst, "DataFieldSelItemAddById( &eff.df, %d, (word *)" KL_PTR ", 0x1 );", fieldMode, tr("Fast"));
  ScriptPrintf(inst, "EffectAdd( eff );");

  ScriptPrintf(inst, "KLInputFormat fmt;");
  ScriptPrintf(inst, "fmt.Sign = \"TDecl input%s\";", tag());
  ScriptPrintf(inst, "fmt.Name = \"Test input%s\";", tag());
  ScriptPrintf(inst, "fmt.Version = 2;");
  ScriptPrintf(inst, "fmt.Flags = 4;");
  ScriptPrintf(inst, "fmt.FileExts = \"tda, ;tdb\";");
  ScriptPrintf(inst, "fmt.Probe = " KL_PTR ";", KL_ADDR(&Probe));
  ScriptPrintf(inst, "InputFormatAdd( fmt );");

  ScriptPrintf(inst, "KLOutputFormat out;");
  ScriptPrintf(inst, "out.Sign = \"TDecl output%s\";", tag());
  ScriptPrintf(inst, "out.Name = \"Test output%s\";", tag());
  ScriptPrintf(inst, "out.FileExt = \"tdo\";");
  ScriptPrintf(inst, "out.InitFunction = " KL_PTR ";", KL_ADDR(&OutInit));
  ScriptPrintf(inst, "DataFieldAdd( &out.df, \"long\", \"Quality\", 0.0, 100.0, \"both\" );");
  ScriptPrintf(inst, "OutputFormatAdd( out );");

  ScriptPrintf(inst, "KLTool tool;");
  ScriptPrintf(inst, "tool.Sign = \"TDecl tool%s\";", tag());
  ScriptPrintf(inst, "tool.Name = \"Tests/Tool%s\";", tag());
  ScriptPrintf(inst, "tool.Version = 1;");
  ScriptPrintf(inst, "tool.RunFunction = " KL_PTR ";", KL_ADDR(&ToolRun));
  ScriptPrintf(inst, "ToolAdd( tool );");
  return 1;
}
