#pragma once
// The pointer checks and the release trace that the graph owner and the
// device list share.

#include "kldevices.h"

#include <QString>

#include <cstdint>

// Pointers the debug heap leaves in freed or unset memory: never followed.
inline bool kvIsFillWord(const void* p)
{
  const uintptr_t v = reinterpret_cast<uintptr_t>(p);
  return v == 0xBAADF00Du || v == 0xCDCDCDCDu || v == 0xFEEEFEEEu;
}

inline bool kvIsValidPointer(const void* p) { return p && !kvIsFillWord(p); }

// "NULL", "BAD" for a fill word, else "@" and the address as sixteen
// upper-case hexadecimal digits.
QString kvPointerText(const void* p);

// Releases one counted pointer, writes "<prefix>ptr=@… RefCount=n" and
// returns the count Release gave.
uint32_t kvReleaseTraced(fg::Unknown* object, const void* shown, const char* prefix);

// Writes one line through the layer's trace.
void kvTrace(const QString& line);
