#pragma once
// A clip made from a file the way a script makes one.
#include "e2efixture.h"
#include "host/klhostapi.h"
#include "script/klscript.h"
#include "script/klscriptint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace e2e {

// KLClipCreateByFile as a script runs it, in an environment of its own.
inline KLClip* clipByFile(const std::string& path)
{
  KLCallContext context{};
  KLScriptFrame f{};
  const uintptr_t key = reinterpret_cast<uintptr_t>(&f);
  f.HostContext = &context;
  f.EnvironmentKey = key;
  const std::string text = "KLClip *c = KLClipCreateByFile( \"" + path + "\" );";
  EXPECT_EQ(KLScriptExecute(&f, text.c_str()), 1) << (f.MessageText ? f.MessageText : "");
  KLScriptFreeMem(f.MessageText);
  KLClip* clip = nullptr;
  if (KLScriptEnvironment* e = KLScriptEnvFind(key))
    for (KLScriptVariable* v = e->vars; v; v = v->next)
      if (std::strcmp(v->name, "c") == 0) clip = static_cast<KLClip*>(v->value.p);
  KLScriptEnvRelease(key);
  return clip;
}

} // namespace e2e
