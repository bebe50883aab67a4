// Runs arbitrary text as an untrusted script twice, once with the executor's
// kept expressions and once through the value stack alone, and stops on any
// difference in the result, the messages or the variables the runs leave.
// Inputs left out as in fuzz_script_exec (but '&&' stays), and those that
// define types (a type a run defines outlives it, so the second run would
// read another text) or format with sprintf (a mismatched format prints
// whatever the stack holds).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "klscript.h"
#include "klscriptint.h"

namespace {

std::string outcome(const std::string& text, bool plans)
{
  constexpr uintptr_t kKey = 0xF0221;
  KLScriptPlansEnable(plans);
  std::string o;
  {
    KLScriptBudgetScope budget({5000, 4 << 20});
    KLScriptFrame frame{};
    frame.Separator = "\n";
    frame.EnvironmentKey = kKey;
    o = std::to_string(KLScriptExecuteUntrusted(&frame, text.c_str())) + "|" +
        std::to_string(frame.ErrorFlag) + "|" + (frame.MessageText ? frame.MessageText : "") + "|";
    KLScriptFreeMem(frame.MessageText);
  }
  KLScriptLockEnter();
  if (KLScriptEnvironment* env = KLScriptEnvFind(kKey))
    for (KLScriptVariable* v = env->vars; v; v = v->next) {
      o += std::string(v->name ? v->name : "") + ":" + KLScriptTypeName(v->type) + ":";
      if (v->type == klTypeString)
        o += v->value.s ? v->value.s : "(null)";
      else if (v->type->kind == KL_TYPE_BASE && v->type != klTypeUnistring)
        for (unsigned char b : v->value.b)
          o += "0123456789abcdef"[b >> 4], o += "0123456789abcdef"[b & 15];
      o += ";";
    }
  KLScriptLockLeave();
  KLScriptEnvRelease(kKey);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // up to the first NUL
  static const char* const excluded[] = {"*", "[", "#include", "typedef", "struct", "sprintf"};
  for (const char* word : excluded)
    if (text.find(word) != std::string::npos)
      return 0;
  // '&&' stays in; a lone '&' takes an address.
  for (size_t at = text.find('&'); at != std::string::npos; at = text.find('&', at + 2)) {
    if (text.compare(at, 2, "&&") != 0)
      return 0;
  }
  const std::string stack = outcome(text, false);
  const std::string kept = outcome(text, true);
  if (stack != kept) {
    fprintf(stderr, "kept expressions differ from the stack:\n%s\n---\n%s\n", stack.c_str(), kept.c_str());
    abort();
  }
  return 0;
}
