// Variables and program names by the hundred: lookups in long lists go
// through indexes that must answer as a scan from the head of each list
// would, after declarations, deletions and environment releases; compiled
// programs enter each name, type and literal once.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bytecodefixture.h"
#include "klscriptnames.h"
#include "scriptfixture.h"

namespace {

// The variable a scan of the lists finds, as the engine looked it up before
// it kept indexes: run locals, then the environment's, then the globals.
KLScriptVariable* scanned(KLScriptState* st, const std::string& name)
{
  KLScriptVariable* lists[] = {st->funcLocals, st->runLocals, st->env ? st->env->vars : nullptr,
                               KLScriptGlobalVars()};
  for (KLScriptVariable* l : lists)
    for (KLScriptVariable* v = l; v; v = v->next)
      if (v->name && name == v->name) return v;
  return nullptr;
}

using ManyNames = ScriptState;

TEST_F(ManyNames, LookupsAgreeWithAScanAcrossChanges)
{
  KLScriptEnvironment* env = KLScriptEnvCreate(nullptr, 0x4D4E01);
  ASSERT_NE(env, nullptr);
  // The probes: every name made, some never made, one made again later.
  std::vector<std::string> probes = {"missing", "v", "v1000", "dup", "g7", "e3"};
  auto checkAll = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const std::string& n : probes) EXPECT_EQ(KLScriptVarFind(&st, n.c_str()), scanned(&st, n)) << n;
    // A name given by length inside a longer text.
    EXPECT_EQ(KLScriptVarFind(&st, "v12345", 3), scanned(&st, "v12"));
  };

  // Run locals past the length where the index starts, a name made twice.
  for (int i = 0; i < 100; ++i) {
    const std::string n = i == 10 || i == 70 ? "dup" : "v" + std::to_string(i);
    ASSERT_NE(var(n.c_str(), klTypeInteger), nullptr);
    probes.push_back(n);
  }
  checkAll("run locals");
  // The newest "dup" goes: the older one is found again.
  KLScriptVariable* newest = KLScriptVarFind(&st, "dup");
  KLScriptVarDelete(&st, newest);
  EXPECT_NE(KLScriptVarFind(&st, "dup"), nullptr);
  checkAll("after a delete");
  // Declared after the lookups: found at once.
  var("v1000", klTypeInteger);
  checkAll("after a late declaration");

  // An environment's list, shadowed by nothing.
  st.env = env;
  for (int i = 0; i < 60; ++i) {
    const std::string n = "e" + std::to_string(i);
    KLScriptVariable* v = KLScriptVarNew(n.c_str(), -1, klTypeInteger);
    ASSERT_NE(v, nullptr);
    v->next = env->vars;
    env->vars = v;
    probes.push_back(n);
  }
  checkAll("environment");

  // Globals: one made, found, deleted, no longer found.
  const size_t before = probes.size();
  st.globalMode = 1;
  for (int i = 0; i < 40; ++i) {
    const std::string n = "g" + std::to_string(i) + "_manynames";
    ASSERT_NE(var(n.c_str(), klTypeInteger), nullptr);
    probes.push_back(n);
  }
  st.globalMode = 0;
  checkAll("globals");
  for (size_t i = before; i < probes.size(); ++i) {
    KLScriptVariable* g = KLScriptVarFind(&st, probes[i].c_str());
    ASSERT_NE(g, nullptr);
    KLScriptVarDelete(&st, g);
    EXPECT_EQ(KLScriptVarFind(&st, probes[i].c_str()), nullptr);
  }
  checkAll("globals deleted");

  // A released environment leaves nothing behind for the next one.
  st.env = nullptr;
  KLScriptEnvRelease(0x4D4E01);
  KLScriptEnvironment* again = KLScriptEnvCreate(nullptr, 0x4D4E01);
  st.env = again;
  EXPECT_EQ(KLScriptVarFind(&st, "e3"), nullptr);
  checkAll("fresh environment");
  st.env = nullptr;
  KLScriptEnvRelease(0x4D4E01);
}

// Runs of the immediate executor in one environment: many variables made in
// one run are read in the next, also shadowed by a function's parameter.
class ManyNamesRun : public ::testing::Test {
protected:
  static constexpr uintptr_t kKey = 0x4D4E02;
  void TearDown() override { KLScriptEnvRelease(kKey); }
  int run(const std::string& text)
  {
    KLScriptFrame f{};
    f.EnvironmentKey = kKey;
    const int r = KLScriptExecute(&f, text.c_str());
    KLScriptFreeMem(f.MessageText);
    return r && !f.ErrorFlag;
  }
  int32_t get(const char* name)
  {
    KLScriptEnvironment* e = KLScriptEnvFind(kKey);
    for (KLScriptVariable* v = e ? e->vars : nullptr; v; v = v->next)
      if (!std::strcmp(v->name, name)) return v->value.i;
    ADD_FAILURE() << name;
    return -1;
  }
};

TEST_F(ManyNamesRun, VariablesOfEarlierRunsAndShadows)
{
  std::string decl;
  for (int i = 0; i < 120; ++i) decl += "int v" + std::to_string(i) + " = " + std::to_string(i * 3) + ";\n";
  ASSERT_TRUE(run(decl + "int s = v0 + v57 + v119;"));
  EXPECT_EQ(get("s"), 0 + 171 + 357);
  ASSERT_TRUE(run("int f(int v10) { return v10 + v50; } int r = f(1); int t = v10 + v98;"));
  EXPECT_EQ(get("r"), 1 + 150);
  EXPECT_EQ(get("t"), 30 + 294);
  KLScriptEnvRelease(kKey);
  // A fresh environment knows none of them.
  EXPECT_FALSE(run("int u = v57;"));
}

// A compiled program with many names: each name with its type, and each
// literal, is entered once however often it is used, and the program runs.
TEST_F(Bytecode, ManyNamesAreEnteredOnce)
{
  std::string text = "int s; string t = \"\";\n";
  for (int i = 0; i < 80; ++i) {
    const std::string v = "v" + std::to_string(i);
    text += "int " + v + " = " + std::to_string(i) + "; s = s + " + v + " + " + v + ";\n";
    if (i % 10 == 0) text += "t = t + \"x\" + \"y" + std::to_string(i % 20) + "\";\n";
  }
  ASSERT_TRUE(compile(text.c_str())) << compileMessages;
  std::vector<std::string> seenNames, seenTexts;
  for (int32_t i = 0; i < program->nameCount; ++i) {
    const KLScriptCodeName& n = program->names[i];
    if (n.name) {
      const std::string key = std::string(n.name) + "/" + std::to_string(n.type);
      EXPECT_EQ(std::count(seenNames.begin(), seenNames.end(), key), 0) << key;
      seenNames.push_back(key);
    } else if (n.bodyFlag != KL_BC_BODY && n.value.s) {
      EXPECT_EQ(std::count(seenTexts.begin(), seenTexts.end(), n.value.s), 0) << n.value.s;
      seenTexts.push_back(n.value.s);
    }
  }
  EXPECT_EQ(seenTexts.size(), 4u);  // "", "x", "y0", "y10"
  ASSERT_EQ(run(), 1) << runMessages;
  EXPECT_EQ(show("s"), "integer:" + std::to_string(2 * (79 * 80 / 2)));
  KLScriptVariable* t = var("t");
  ASSERT_TRUE(t && t->value.s);
  EXPECT_STREQ(t->value.s, "xy0xy10xy0xy10xy0xy10xy0xy10");
}

// The name index itself, filled well past several regrowths: names that are
// prefixes of each other, the same name under two keys' second parts, names
// given by length inside a longer text, kept and replaced values.
TEST(NameTable, FindsEveryNameByTextAndSecondPartAcrossRegrowth)
{
  klscript::NameTable<int> table;
  EXPECT_EQ(table.find("v1"), nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) names.push_back("v" + std::to_string(i));
  const int typeA = 0, typeB = 0;
  for (int i = 0; i < 5000; ++i) {
    table.put(names[size_t(i)], &typeA, i, false);
    if (i % 7 == 0) table.put(names[size_t(i)], &typeB, -i, false);
  }
  table.put(names[10], &typeA, 99, false); // kept: the first value stays
  table.put(names[11], &typeA, 98, true);  // replaced
  for (int i = 0; i < 5000; ++i) {
    const int* a = table.find(names[size_t(i)], &typeA);
    ASSERT_NE(a, nullptr) << names[size_t(i)];
    EXPECT_EQ(*a, i == 11 ? 98 : i);
    const int* b = table.find(names[size_t(i)], &typeB);
    if (i % 7 == 0) {
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(*b, -i);
    } else {
      EXPECT_EQ(b, nullptr);
    }
    EXPECT_EQ(table.find(names[size_t(i)]), nullptr); // no second part: another key
  }
  const std::string text = "v123;v12";
  EXPECT_EQ(*table.find(std::string_view(text.data(), 4), &typeA), 123);
  EXPECT_EQ(*table.find(std::string_view(text.data(), 3), &typeA), 12);
  EXPECT_EQ(table.find(std::string_view(text.data(), 5), &typeA), nullptr);
  EXPECT_EQ(table.find("v5000", &typeA), nullptr);
  table.clear();
  EXPECT_EQ(table.find(names[0], &typeA), nullptr);
}

} // namespace
