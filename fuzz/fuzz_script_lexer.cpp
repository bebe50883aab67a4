// Lexes arbitrary text to its end: every token must move on and every
// literal text must be released.
#include <cstdint>
#include <cstring>
#include <vector>

#include "klscriptint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::vector<char> text(data, data + size);
  text.push_back(0);
  const char* p = text.data();
  int32_t line = 1;
  for (;;) {
    uint32_t kind;
    KLScriptValue v;
    const char* q = KLScriptLex(p, &kind, &v, &line);
    if (kind == KL_TOK_STRING)
      KLScriptFreeMem(v.s);
    if (kind == KL_TOK_END)
      break;
    if (q <= p || q > text.data() + size)
      __builtin_trap();
    p = q;
  }
  return 0;
}
