/*
 * Keeps one chain of questions per thread: each scope remembers the one outside it and restores it
 * when destroyed, so scopes must end innermost first.
 */
#include "klinputwanted.h"

#include "klthreadstop.h"

namespace {
thread_local KLInputWanted* g_innermost = nullptr;
} // namespace

KLInputWanted::KLInputWanted(std::function<bool()> wanted) : m_wanted(std::move(wanted)), m_outer(g_innermost)
{
  g_innermost = this;
}

KLInputWanted::~KLInputWanted() { g_innermost = m_outer; }

bool KLInputStillWanted()
{
  if (KLThreadStopAsked()) return false;
  const KLInputWanted* w = g_innermost;
  return !w || !w->m_wanted || w->m_wanted();
}
