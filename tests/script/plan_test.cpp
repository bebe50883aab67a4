// Kept expressions of a run's text: every script runs once with them and once
// through the value stack alone, and both runs must leave the same result,
// messages and variables (type and all 16 bytes of each value).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "klscript.h"
#include "klscriptint.h"

namespace {

struct Outcome {
  int result = 0;
  int errorFlag = 0;
  std::string messages;
  std::string vars;  // "name:type:bytes" of every variable of the environment
};

void PrintTo(const Outcome& o, std::ostream* os)
{
  *os << "result " << o.result << " flag " << o.errorFlag << " messages [" << o.messages << "] vars ["
      << o.vars << "]";
}

bool operator==(const Outcome& a, const Outcome& b)
{
  return a.result == b.result && a.errorFlag == b.errorFlag && a.messages == b.messages && a.vars == b.vars;
}

class ScriptPlans : public ::testing::Test {
protected:
  void TearDown() override { KLScriptPlansEnable(true); }

  static Outcome run(const char* text, bool plans, bool untrusted = false, int64_t steps = 0)
  {
    constexpr uintptr_t kKey = 0x9A7;
    KLScriptPlansEnable(plans);
    KLScriptFrame frame{};
    frame.EnvironmentKey = kKey;
    Outcome o;
    if (untrusted) {
      KLScriptBudgetScope budget({steps, 1 << 20});
      o.result = KLScriptExecuteUntrusted(&frame, text);
    } else {
      o.result = KLScriptExecute(&frame, text);
    }
    o.errorFlag = frame.ErrorFlag;
    o.messages = frame.MessageText ? frame.MessageText : "";
    KLScriptFreeMem(frame.MessageText);
    KLScriptLockEnter();
    if (KLScriptEnvironment* env = KLScriptEnvFind(kKey))
      for (KLScriptVariable* v = env->vars; v; v = v->next) {
        o.vars += std::string(v->name) + ":" + KLScriptTypeName(v->type) + ":";
        if (v->type == klTypeString) {
          o.vars += v->value.s ? v->value.s : "(null)";
        } else {
          char hex[3];
          for (unsigned char b : v->value.b) {
            snprintf(hex, sizeof hex, "%02x", b);
            o.vars += hex;
          }
        }
        o.vars += " ";
      }
    KLScriptLockLeave();
    KLScriptEnvRelease(kKey);
    return o;
  }

  static void same(const char* text)
  {
    SCOPED_TRACE(text);
    const Outcome stack = run(text, false);
    const Outcome kept = run(text, true);
    EXPECT_EQ(kept, stack);
  }

  // A type a run defines outlives it: each run gets its own name for "$T"
  // and its outcome names it "$T" again.
  static Outcome runFresh(std::string text, bool plans)
  {
    static int fresh;
    const std::string name = "PlanType" + std::to_string(++fresh);
    for (size_t at; (at = text.find("$T")) != std::string::npos;)
      text.replace(at, 2, name);
    Outcome o = run(text.c_str(), plans);
    for (std::string* s : {&o.messages, &o.vars})
      for (size_t at; (at = s->find(name)) != std::string::npos;)
        s->replace(at, name.size(), "$T");
    return o;
  }
};

// Each expression runs inside a loop, so that it is computed from its plan on
// the later passes, beside variables of other types that stay on the stack.
TEST_F(ScriptPlans, OperatorsGroupingAndEdgeValuesAgree)
{
  const char* const kExpressions[] = {
      "r = 10 - 2 - 3;",
      "r = 8 / 4 / 2;",
      "r = 2 * 3 + 4 * a - b / c;",
      "r = a + b * c - a / b + c * a;",
      "r = a == b; q = a != b; r = r + q * 2;",
      "r = a < b == c >= a; q = a <= b || c > a && 0;",
      "r = a && b; q = a || b; r = r - q;",
      "r = big + 1; q = low - 1; r = r + q * big;",
      "r = low / m; q = a / z; r = r + q + 7 / z;",
      "r = q = a = b + i;",
      "r = a += a;",
      "r = a -= b; q = b *= 2; r = r + q;",
      "r = c /= z; q = low; q /= m; r = r + q;",
      "r = a = a * 3 + i;",
      "r = i * 1000000 * 1000;",
      "f = a + 1; r = a + b;",
      "r = f + a; q = a * 2.5;",
      "r = i; q = 5; i;",
      "x = a + i; r = x * 2;",
      "r = t + a; q = a + t;",
  };
  for (const char* e : kExpressions) {
    const std::string text = std::string("int a = 3; int b = -7; int c = 12; int z; int m = -1; int r; int q; ") +
                             "int big = 2147483647; int low = -2147483648; float f = 1.5; string t = \"s\"; " +
                             "int i; while (i < 4) { " + e + " i = i + 1; }";
    same(text.c_str());
  }
}

// Expressions the stack reads differently, or that fail, give the same
// results and messages whether or not they were kept.
TEST_F(ScriptPlans, FailuresAndOtherReadingsAgree)
{
  const char* const kScripts[] = {
      "int a = 1; int i; while (i < 3) { 5 = a; i = i + 1; }",
      "int a = 1; int i; while (i < 3) { a + b = 3; i = i + 1; }",
      "int a = 1; int i; while (i < 3) { r = a + nothing; i = i + 1; }",
      "int a = 1; int i; while (i < 3) { r = a + ; i = i + 1; }",
      "int a = 1; int i; while (i < 3) { r = a * -1; i = i + 1; }",
      "int a = 1; int i; while (i < 3) { r = a + NULL; i = i + 1; }",
      "int a = 1; int i; while (i < 3) { r = a + abs(i); i = i + 1; }",
      "int a = 1; int i; while (i < 3) { r = (a + i) * 2; i = i + 1; }",
      "int a = 1; int i; while (i < 3) { r = a++ + i; i = i + 1; }",
      "int a = 1; int i; while (i < 5) { r = a + i; if (i == 2) fresh = 4; r = r + fresh; i = i + 1; }",
      "int i; while (i < 4) { if (i == 2) { y = 9; } r = i; i = i + 1; } q = y;",
      "int i; while (i - 4) i = i + 1;",
      "int i; while (i < 3) { i = i + 1; } while (0) i = 5; while (i) i = i - 1;",
  };
  for (const char* s : kScripts)
    same(s);
}

// A name that turns into a type or a native without parameters between two
// passes is read as such from then on, as the stack reads it.
TEST_F(ScriptPlans, NamesThatChangeMeaningAgree)
{
  for (const char* s : {"int $T = 1; int i; int r; while (i < 4) { r = $T + i; if (i == 1) typedef int $T; i = i + 1; }",
                        "int $T = 1; int i; int r; while (i < 4) { r = $T; if (i == 1) typedef float $T; i = i + 1; }"}) {
    SCOPED_TRACE(s);
    const Outcome stack = runFresh(s, false);
    const Outcome kept = runFresh(s, true);
    EXPECT_EQ(kept, stack);
    EXPECT_NE(stack.vars.find(" i:integer:02"), std::string::npos) << "the run stops once the type is defined";
  }
}

// An untrusted run counts the same steps either way: the budget ends it at
// the same place, with the same variables.
TEST_F(ScriptPlans, StepBudgetEndsAtTheSamePlace)
{
  const char* text = "int i; int s; while (i < 100000) { s = s + i; i = i + 1; }";
  for (int64_t steps : {1, 7, 50, 333, 1000}) {
    SCOPED_TRACE(steps);
    const Outcome stack = run(text, false, true, steps);
    const Outcome kept = run(text, true, true, steps);
    EXPECT_EQ(kept, stack);
    EXPECT_NE(kept.messages.find("step budget"), std::string::npos);
  }
}

} // namespace
