// The texts a declaration hands the host API: flag words, a field type name,
// field and label names, an extension list, an effect's type and icon mode.
// Lines of the input fill those places of a fixed declaration run untrusted
// (quotes and backslashes are dropped, so each stays one string literal)
// that builds a form and declares an input format, an effect, an output
// format and a tool with it; the word and extension splitters also see each
// line directly.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/kldeclare.h"
#include "script/klscript.h"

namespace {

std::string literal(const std::string& s)
{
  std::string out;
  for (char c : s)
    if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) out += c;
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool declared = DeclareHostApi() != 0;
  (void)declared;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str(); // up to the first NUL
  std::vector<std::string> lines;
  for (size_t start = 0; lines.size() < 7;) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  lines.resize(7);
  for (const std::string& l : lines) {
    KLDataFieldFlagWords(l.c_str());
    KLFileExtsCount(l.c_str());
    KLDataFieldTypeByName(l.c_str());
  }

  const std::string flags = literal(lines[0]), type = literal(lines[1]), name = literal(lines[2]),
                    label = literal(lines[3]), exts = literal(lines[4]), kind = literal(lines[5]),
                    icon = literal(lines[6]);
  std::string script = "KLDataForm f; KLEffect e;";
  script += "DataFieldAdd( &f, \"" + type + "\", \"" + name + "\", 0.0, 1.0, \"" + flags + "\" );";
  script += "KLDataFieldAdd( &e.df, \"" + type + "\", \"" + name + "\", \"" + label + "\" );";
  script += "DataFieldSelItemAdd( &f, \"" + name + "\", \"" + label + "\", 1 );";
  script += "DataFieldGroupItemAdd( &f, \"" + name + "\", 0 );";
  script += "KLDataFieldHelp( &f, \"" + name + "\", \"" + label + "\" );";
  script += "KLInputFormat i; i.Sign = \"fuzz input\"; i.Version = 1; i.FileExts = \"" + exts + "\"; InputFormatAdd( i );";
  // Signs stay fixed, so that the registries do not grow with every input.
  script += "KLEffect ef; ef.Sign = \"fuzz effect\"; ef.Name = \"" + label + "\"; ef.Version = 1; ef.Type = \"" +
            kind + "\"; ef.DefaultIconMode = \"" + icon + "\"; ef.df = f; EffectAdd( ef ); EffectAdd( &ef );";
  // The output-format and tool registries keep every entry (equal names
  // get numbers): they take records only from the first inputs, so that the
  // registries stay small; later inputs still build the records.
  static int registered = 0;
  const bool add = registered < 64;
  registered += add;
  script += "KLOutputFormat o; o.Sign = \"fuzz output\"; o.Name = \"" + name + "\"; o.FileExt = \"" + exts +
            "\"; o.df = e.df;";
  script += "KLTool t; t.Sign = \"fuzz tool\"; t.Name = \"" + label + "\"; t.Version = 2; t.df = f;";
  if (add)
    script += "OutputFormatAdd( o ); ToolAdd( t );";
  KLScriptFrame frame{};
  frame.EnvironmentKey = 0xF022;
  KLScriptExecuteUntrusted(&frame, script.c_str());
  KLScriptFreeMem(frame.MessageText);
  KLScriptEnvRelease(frame.EnvironmentKey);
  return 0;
}
