#pragma once
// The script language's value slot. The model keeps such slots in clip
// parameters and output presets, so the record sits below the language.

#include <cstdint>

// ---------------------------------------------------------------------------
// Values

// One value slot. A value of at most 16 bytes lives in the slot (low bytes
// first, the rest zero); an array or a struct of more than 16 bytes lives in
// storage whose address is the slot's first word.
union KLScriptValue {
  uint8_t b[16];
  int8_t c;
  uint16_t w;
  int32_t i;
  uint32_t u;
  float f;
  double d;
  uint64_t q;
  uintptr_t a;
  void* p;
  char* s;
  char16_t* us;
  struct {
    void* ptr;      // function: native address or script body text
    int32_t line;   // script function: line on which the body starts
    uint32_t tag;   // script function: KL_SCRIPT_BODY_TAG
  } fn;
};
static_assert(sizeof(KLScriptValue) == 16, "value slot is 16 bytes");

// Marks a function value that holds a script body rather than a native
// address, so that copies of it are never called as native code.
constexpr uint32_t KL_SCRIPT_BODY_TAG = 0x5C81B0D1;
