#pragma once
// A run state of the script engine for tests that drive the lexer, the
// expression level and the statement level directly.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "klscriptint.h"

class ScriptState : public ::testing::Test {
protected:
  KLScriptFrame frame{};
  KLScriptState st{};

  void SetUp() override
  {
    ASSERT_TRUE(KLScriptTypesInit());
    KLScriptStateInit(&st, &frame);
  }

  void TearDown() override
  {
    KLScriptStateFree(&st);
    KLScriptFreeMem(st.message);
  }

  // Evaluates one expression; the value entry it leaves, or null on failure.
  KLScriptStackEntry* eval(const char* text)
  {
    int32_t line = 1;
    if (!KLScriptExpression(text, &st, &line, 1))
      return nullptr;
    return &st.stack[st.count - 1];
  }

  // Runs a statement list.
  bool run(const char* text)
  {
    int32_t line = 1;
    return KLScriptStatements(text, &st, &line, 1, 1, 0) != nullptr;
  }

  std::string messages() const { return st.message ? st.message : ""; }

  void clearMessages()
  {
    KLScriptFreeMem(st.message);
    st.message = nullptr;
  }

  KLScriptVariable* var(const char* name, KLScriptType* type) { return KLScriptVarCreate(&st, name, type); }

  KLScriptVariable* find(const char* name) { return KLScriptVarFind(&st, name); }

  // Binds a native function in the run's locals.
  KLScriptVariable* bind(const char* name, KLScriptType* result,
                         std::initializer_list<std::pair<const char*, KLScriptType*>> params, void* fn,
                         bool variadic = false)
  {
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
    return v;
  }

  KLScriptType* ptr(KLScriptType* t) { return KLScriptTypeDerive(&st, t, KL_TYPE_POINTER, 0); }
};

inline std::string str(const KLScriptValue& v)
{
  return v.s ? v.s : "(null)";
}
