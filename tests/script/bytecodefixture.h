#pragma once
// Compiling and running script text with the bytecode engine in tests.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "klbytecodeint.h"

class Bytecode : public ::testing::Test {
protected:
  KLScriptFrame frame{};
  KLScriptCode* program = nullptr;
  std::string compileMessages;
  std::string runMessages;

  // Each test declares into an environment of its own.
  void SetUp() override
  {
    ASSERT_TRUE(KLScriptEngineInit());
    frame.Separator = "\n";
    frame.EnvironmentKey = reinterpret_cast<uintptr_t>(this);
  }

  void TearDown() override
  {
    KLScriptFree(program);
    KLScriptFreeMem(frame.MessageText);
    KLScriptEnvRelease(frame.EnvironmentKey);
  }

  // The frame's message text, taken over.
  std::string take()
  {
    std::string s = frame.MessageText ? frame.MessageText : "";
    KLScriptFreeMem(frame.MessageText);
    frame.MessageText = nullptr;
    return s;
  }

  // Compiles text; true when the compiler reported no failure.
  bool compile(const char* text, bool trusted = true)
  {
    KLScriptFree(program);
    frame.ErrorFlag = 0;
    program = trusted ? KLScriptCompile(&frame, text) : KLScriptCompileUntrusted(&frame, text);
    compileMessages = take();
    return program && !frame.ErrorFlag;
  }

  // The listing of the compiled program alone.
  std::string listing()
  {
    KLScriptState st;
    KLScriptStateInit(&st, &frame);
    KLScriptListing(&st, program);
    std::string s = st.message ? st.message : "";
    KLScriptFreeMem(st.message);
    KLScriptStateFree(&st);
    return s;
  }

  // Runs the compiled program; its messages after the listing.
  int run(int64_t maxSteps = 100000)
  {
    frame.ErrorFlag = 0;
    int r = KLScriptRun(&frame, program, maxSteps);
    std::string all = take();
    size_t at = all.find("-- Run code --");
    runMessages = at == std::string::npos ? all : all.substr(at + 14);
    if (!runMessages.empty() && runMessages[0] == '\n')
      runMessages.erase(0, 1);
    return r;
  }

  // Compiles and runs text.
  int exec(const char* text, bool trusted = true)
  {
    compile(text, trusted);
    return run();
  }

  // Binds a native function in the test's environment, or among the
  // globals (which only trusted declarations can do).
  KLScriptVariable* bindNative(const char* name, KLScriptType* result,
                               std::initializer_list<std::pair<const char*, KLScriptType*>> params, void* fn,
                               bool variadic = false, bool global = false)
  {
    KLScriptState st;
    KLScriptStateInit(&st, &frame);
    if (!(st.env = KLScriptEnvFind(frame.EnvironmentKey)))
      st.env = KLScriptEnvCreate(nullptr, frame.EnvironmentKey);
    st.globalMode = global ? 1 : 0;
    KLScriptMember* head = nullptr;
    KLScriptMember** tail = &head;
    for (auto& p : params) {
      auto* m = static_cast<KLScriptMember*>(calloc(1, sizeof(KLScriptMember)));
      m->name = strdup(p.first);
      m->type = p.second;
      *tail = m;
      tail = &m->next;
    }
    KLScriptType* ft = KLScriptTypeFunction(&st, result, head, variadic);
    KLScriptVariable* v = KLScriptVarCreate(&st, name, ft);
    v->value.p = fn;
    KLScriptSpecialsChanged();
    KLScriptStateFree(&st);
    return v;
  }

  // The newest variable of that name in the test's environment.
  KLScriptVariable* var(const char* name)
  {
    KLScriptEnvironment* env = KLScriptEnvFind(frame.EnvironmentKey);
    for (KLScriptVariable* v = env ? env->vars : nullptr; v; v = v->next)
      if (!strcmp(v->name, name))
        return v;
    return nullptr;
  }

  // "type:value" of a variable, or "missing".
  std::string show(const char* name)
  {
    KLScriptVariable* v = var(name);
    if (!v)
      return "missing";
    return render(v->type, v->value);
  }

  static std::string render(KLScriptType* t, const KLScriptValue& v)
  {
    char buf[320];
    if (t == klTypeInteger)
      snprintf(buf, sizeof buf, "integer:%d", v.i);
    else if (t == klTypeUnsigned)
      snprintf(buf, sizeof buf, "unsigned:%u", v.u);
    else if (t == klTypeFloat)
      snprintf(buf, sizeof buf, "float:%g", double(v.f));
    else if (t == klTypeDouble)
      snprintf(buf, sizeof buf, "double:%g", v.d);
    else if (t == klTypeChar)
      snprintf(buf, sizeof buf, "char:%u", unsigned(v.b[0]));
    else if (t == klTypeString)
      snprintf(buf, sizeof buf, "string:%s", v.s ? v.s : "(null)");
    else
      snprintf(buf, sizeof buf, "%s:%llx", KLScriptTypeName(t), (unsigned long long)v.q);
    return buf;
  }
};
