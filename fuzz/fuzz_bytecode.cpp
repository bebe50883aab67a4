// Compiles arbitrary text as an untrusted program, then links and runs it
// with a step bound. Every text is compiled; a program runs only when its
// text stays away from what lets a script touch memory on its own terms
// (pointers, addresses, the library's copies through pointers), so that
// what the fuzzer finds are faults of the engine, not of the script.
// Includes (files) and long numbers (arrays big enough to take the
// machine) are left out altogether; "execute" runs within a budget.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "klbytecodeint.h"

namespace {

// Texts of the engine are held small, so that a loop that doubles a text
// ends with a refusal instead of taking all memory.
void* smallMalloc(uint32_t size)
{
  return size > (1u << 16) ? nullptr : malloc(size);
}

void smallFree(void* block)
{
  free(block);
}

bool contains(const std::string& text, const char* word)
{
  return text.find(word) != std::string::npos;
}

bool longNumber(const std::string& text)
{
  int run = 0;
  for (char c : text) {
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    run = digit ? run + 1 : 0;
    if (run >= 5)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // up to the first NUL
  if (contains(text, "#include") || longNumber(text) || (contains(text, "[") && contains(text, "*")))
    return 0;
  // What "execute" runs has the same budget as the program.
  KLScriptBudgetScope budget({20000, 16 << 20});
  klHookMalloc = smallMalloc;
  klHookFree = smallFree;
  KLScriptFrame frame{};
  frame.Separator = "\n";
  KLScriptCode* program = KLScriptCompileUntrusted(&frame, text.c_str());
  KLScriptFreeMem(frame.MessageText);
  frame.MessageText = nullptr;
  static const char* const unsafe[] = {"*", "&", "->", "strcpy", "strncpy"};
  bool runs = program != nullptr;
  for (const char* word : unsafe)
    runs = runs && !contains(text, word);
  if (contains(text, "["))
    runs = runs && !contains(text, "strlen") && !contains(text, "sprintf");
  if (runs) {
    KLScriptRun(&frame, program, 5000);
    KLScriptFreeMem(frame.MessageText);
  }
  KLScriptFree(program);
  return 0;
}
