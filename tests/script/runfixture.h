/*
 * Runs script texts for tests under an environment key that SetUp takes from a static counter, so
 * each test has an environment of its own. run() replaces msgs and errorFlag, then the get
 * functions read the variables the run left, until TearDown releases the environment. The typed
 * readers record a test failure for a missing name and return a fallback value instead of
 * dereferencing null.
 */
#pragma once
// Runs of whole script texts through KLScriptExecute, with an environment of
// the test's own so that the variables a run makes can be read afterwards.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "klscriptint.h"

class ScriptRun : public ::testing::Test {
protected:
  uintptr_t key = 0;
  std::string msgs;
  uint32_t errorFlag = 0;

  void SetUp() override
  {
    static uintptr_t next = 0x5C0000;
    key = ++next;
  }

  void TearDown() override { KLScriptEnvRelease(key); }

  int run(const char* text, uint32_t globals = 0, bool trusted = true)
  {
    KLScriptFrame f{};
    f.GlobalsAllowed = globals;
    f.EnvironmentKey = key;
    int r = trusted ? KLScriptExecute(&f, text) : KLScriptExecuteUntrusted(&f, text);
    msgs = f.MessageText ? f.MessageText : "";
    KLScriptFreeMem(f.MessageText);
    errorFlag = f.ErrorFlag;
    return r;
  }

  KLScriptVariable* get(const char* name)
  {
    KLScriptEnvironment* e = KLScriptEnvFind(key);
    // The first match from the head wins, so a second variable of the same name stays out of
    // reach.
    for (KLScriptVariable* v = e ? e->vars : nullptr; v; v = v->next)
      if (!strcmp(v->name, name))
        return v;
    return nullptr;
  }

  int32_t geti(const char* name)
  {
    KLScriptVariable* v = get(name);
    EXPECT_NE(v, nullptr) << name;
    return v ? v->value.i : -999999;
  }

  std::string gets(const char* name)
  {
    KLScriptVariable* v = get(name);
    EXPECT_NE(v, nullptr) << name;
    return v && v->value.s ? v->value.s : "(null)";
  }

  float getf(const char* name)
  {
    KLScriptVariable* v = get(name);
    EXPECT_NE(v, nullptr) << name;
    return v ? v->value.f : -999999.0f;
  }
};
