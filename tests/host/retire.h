#pragma once
// The format and tool registries cannot give an entry back. A test that
// registers under names of its own retires what an earlier run of it left
// (its Sign and name become "retired"), so that a repeated run in the same
// process meets none of it.
#include "core/kleffect.h"
#include "core/klformats.h"
#include "host/kltools.h"

#include <cstdlib>
#include <cstring>

inline void tavRetire(char*& text)
{
  std::free(text);
  text = strdup("retired");
}

// Entries whose Sign starts with the prefix; effect classes are made
// inactive too, so that no search by probe or name finds them.
inline void tavRetireRegistered(const char* prefix)
{
  auto mine = [prefix](const char* sign) { return sign && std::strncmp(sign, prefix, std::strlen(prefix)) == 0; };
  for (KLEffectClass* e = KLEffectFirst(); e; e = e->next)
    if (mine(e->Sign)) {
      tavRetire(e->Sign);
      e->active = 0;
    }
  for (KLInputFormatEntry* e = KLInputFormatFirst(); e; e = e->next)
    if (mine(e->sign)) {
      tavRetire(e->sign);
      tavRetire(e->name);
      KLInputFormatSetExts(e, "");
      e->Probe = nullptr; // a file of any name is offered to every probe
    }
  KLOutputFormatEntry* first = nullptr;
  KLOutputFormatAttr(nullptr, "next", nullptr, &first, nullptr);
  for (KLOutputFormatEntry* e = first; e; e = e->next)
    if (mine(e->sign)) {
      tavRetire(e->sign);
      tavRetire(e->name);
    }
  for (KLToolEntry* e = KLToolFirst(); e; e = e->next)
    if (mine(e->Sign)) {
      tavRetire(e->Sign);
      tavRetire(e->Name);
    }
}
