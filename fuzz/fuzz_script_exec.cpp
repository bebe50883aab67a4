// Runs arbitrary text as an untrusted script, with a step and an allocation
// budget, so loops and "execute" end. The language lets a script read and
// write memory through pointers (named with '*', taken with '&' or from an
// array); inputs with '*', '&', arrays or includes (files) are left out, so
// what the fuzzer finds are faults of the engine, not of the script.
#include <cstdint>
#include <cstring>
#include <string>

#include "klscript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // up to the first NUL
  static const char* const excluded[] = {"*", "&", "[", "#include"};
  for (const char* word : excluded)
    if (text.find(word) != std::string::npos)
      return 0;
  KLScriptBudgetScope budget({20000, 16 << 20});
  KLScriptFrame frame{};
  frame.Separator = "\n";
  KLScriptExecuteUntrusted(&frame, text.c_str());
  KLScriptFreeMem(frame.MessageText);
  return 0;
}
