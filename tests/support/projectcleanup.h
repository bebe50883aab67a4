#pragma once
// Frees every live project, owners before the groups they own, so that a
// test leaves the model empty for the next one.

#include "core/klcore.h"
#include "core/klproject.h"

inline void tavFreeAllProjects()
{
  KLLocker lock;
  auto owned = [](KLProject* p) {
    for (KLProject* q = KLProjectFirst(); q; q = q->next)
      for (KLTrack* t = q->tracks; t; t = t->next)
        for (KLClip* c = t->clips; c; c = c->next)
          if (c->nested == p && !c->linked) return true;
    return false;
  };
  for (bool freed = true; freed;) {
    freed = false;
    for (KLProject* p = KLProjectFirst(); p; p = p->next)
      if (!owned(p)) {
        KLProjectFree(p);
        freed = true;
        break;
      }
  }
}
