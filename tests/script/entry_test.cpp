// Entry points: runs, their frames and results, the library set-up, the
// hooks, trust, and field lookup for the host.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runfixture.h"
#include "testhome.h"

namespace {

// Runs script text through the engine's entry calls the way a host does, then checks the return
// value, the frame's flag and message, and the variables left behind. Natives are installed by
// formatting their address into a "#global" declaration, and they report back through file-scope
// counters and strings that the tests read after the run. The list of globals outlives a single
// run, so tests compare counts with an earlier count or use names of their own. Hooks outlive a
// run too, so a test that installs them must also replace or clear them. Message text belongs to
// the caller, who copies or compares it before freeing it.
KLScriptValue* arg(void* p)
{
  return static_cast<KLScriptValue*>(p);
}

// Binds a native in the global list by a trusted declaration line.
void bindGlobal(const char* declaration, void* fn)
{
  KLScriptFrame f{};
  f.GlobalsAllowed = 1;
  char line[512];
  // PRIXPTR prints bare hex digits, so the format supplies the 0x. A declaration near 512
  // characters would be cut and lose its address and semicolon.
  snprintf(line, sizeof line, "#global %s = 0x%" PRIXPTR ";", declaration, reinterpret_cast<uintptr_t>(fn));
  EXPECT_TRUE(KLScriptExecute(&f, line)) << (f.MessageText ? f.MessageText : "");
  KLScriptFreeMem(f.MessageText);
}

bool globalExists(const char* name)
{
  for (KLScriptVariable* v = KLScriptGlobalVars(); v; v = v->next)
    if (!strcmp(v->name, name))
      return true;
  return false;
}

// One name may have several entries, one for each overload, so a count shows a repeated
// declaration that globalExists would miss.
int countGlobals(const char* name)
{
  int n = 0;
  for (KLScriptVariable* v = KLScriptGlobalVars(); v; v = v->next)
    n += !strcmp(v->name, name);
  return n;
}

using ScriptEntry = ScriptRun;

TEST_F(ScriptEntry, LibraryIsDeclaredOnceOnFirstUse)
{
  EXPECT_TRUE(run("x = 1;"));
  const char* names[] = {"abs", "cos", "sin", "tan", "cosh", "sinh", "tanh", "acos", "asin", "atan", "exp",
                         "PI", "copysign", "fmod", "floor", "log", "log10", "pow", "max", "min", "sqrt",
                         "getenv", "strlen", "strcspn", "stricmp", "strncmp", "sprintf", "strpart1",
                         "strpart2", "strspn", "strsubstr", "atoi", "atof", "strncpy", "strcpy"};
  int total = 0;
  for (const char* n : names) {
    EXPECT_TRUE(globalExists(n)) << n;
    total += countGlobals(n);
  }
  // There are 35 names but 42 entries, so 7 are additional overloads: one for abs, two for strlen,
  // three for strncpy and one among the other names.
  EXPECT_EQ(total, 42);
  EXPECT_EQ(countGlobals("abs"), 2);
  EXPECT_EQ(countGlobals("strlen"), 3);
  EXPECT_EQ(countGlobals("strncpy"), 4);
  EXPECT_TRUE(run("y = 2;"));
  EXPECT_EQ(countGlobals("abs"), 2);
  // An explicit init after the library is declared reports success and must add no second set of
  // entries.
  EXPECT_EQ(KLScriptEngineInit(), 1);
  EXPECT_EQ(countGlobals("sprintf"), 1);
}

TEST_F(ScriptEntry, ResultsErrorFlagAndMessageText)
{
  EXPECT_FALSE(run("x = ;"));
  // A syntax error both fails the run and raises the flag; the message carries no trailing
  // separator.
  EXPECT_EQ(errorFlag, 1u);
  EXPECT_EQ(msgs, "Script interpretator: unsupported operation.");
  // A refused "#global" alone does not fail the run.
  EXPECT_TRUE(run("#global int entryNoGlobal;"));
  EXPECT_EQ(errorFlag, 0u);
  EXPECT_EQ(msgs, "Script interpretator: Global definitions are disabled.");
  EXPECT_TRUE(run("x = 1;"));
  EXPECT_EQ(msgs, "");
  // The separator of the frame goes between messages.
  KLScriptFrame f{};
  f.Separator = "; ";
  EXPECT_TRUE(KLScriptExecute(&f, "#global int a1; #global int a2;"));
  EXPECT_STREQ(f.MessageText, "Script interpretator: Global definitions are disabled.; "
                              "Script interpretator: Global definitions are disabled.");
  // The text has to be freed before the frame is reset below, because the reset drops the only
  // pointer to it.
  KLScriptFreeMem(f.MessageText);
  // The error flag is never cleared by the engine.
  f = KLScriptFrame{};
  f.ErrorFlag = 1;
  EXPECT_TRUE(KLScriptExecute(&f, "x = 1;"));
  // The run succeeds with the flag still raised, so a host that reuses a frame has to clear the
  // flag itself before trusting it.
  EXPECT_EQ(f.ErrorFlag, 1u);
  // Without messages the pointer stays null rather than pointing to an empty string.
  EXPECT_EQ(f.MessageText, nullptr);
  EXPECT_EQ(f.RunState, nullptr);
  EXPECT_EQ(KLScriptExecute(nullptr, "x = 1;"), 0);
}

TEST_F(ScriptEntry, ExecuteFRefusesTooLongText)
{
  // The filler alone is as long as the limit and the surrounding assignment adds 7 characters, so
  // the formatted text cannot fit.
  std::string big(KL_SCRIPT_LINE_MAX, 'x');
  KLScriptFrame f{};
  EXPECT_EQ(KLScriptExecuteF(&f, "s = \"%s\";", big.c_str()), 0);
  EXPECT_EQ(f.ErrorFlag, 1u);
  EXPECT_STREQ(f.MessageText, "Script interpretator: script text is too long");
  KLScriptFreeMem(f.MessageText);
  f = KLScriptFrame{};
  // With the fixture's key the variable lands in the environment that geti reads.
  f.EnvironmentKey = key;
  EXPECT_EQ(KLScriptExecuteF(&f, "n = %d + %d;", 40, 2), 1);
  EXPECT_EQ(geti("n"), 42);
}

int32_t zeroNative(KLScriptFrame*, KLScriptResult* r, void*)
{
  // The value is written before failure is reported, so the test can tell a discarded result (0)
  // from one that leaked through (99).
  arg(r->Value)->i = 99;
  return 0;
}

TEST_F(ScriptEntry, NativeReturningZeroGivesZeroWithoutMessage)
{
  bindGlobal("int entryZero( int x )", (void*)zeroNative);
  EXPECT_TRUE(run("r = entryZero(5);"));
  EXPECT_EQ(msgs, "");
  EXPECT_EQ(geti("r"), 0);
}

// --- Hooks ----------------------------------------------------------------------

int starts, finishes, lastFailed;
std::string lastText;
int32_t countStart(KLScriptFrame*)
{
  ++starts;
  return 1;
}
int32_t countFinish(KLScriptFrame*, int32_t failed, char* text)
{
  ++finishes;
  lastFailed = failed;
  lastText = text ? text : "";
  return 1;
}
int32_t quietStart(KLScriptFrame*)
{
  return 1;
}
int32_t quietFinish(KLScriptFrame*, int32_t, char*)
{
  return 1;
}

int innerResult;
std::string innerText;
// Executes its argument as a nested run on a frame of its own. It returns 1 even if that run
// fails, so the outer script goes on and sees the failure only as the value 0.
int32_t runInner(KLScriptFrame*, KLScriptResult* r, void* text)
{
  KLScriptFrame own{};
  innerResult = KLScriptExecute(&own, arg(text)->s);
  // Copied first, since the frame's text is freed on the next line.
  innerText = own.MessageText ? own.MessageText : "";
  KLScriptFreeMem(own.MessageText);
  arg(r->Value)->i = innerResult;
  return 1;
}

TEST_F(ScriptEntry, OnStartAndOnFinishOnlyForTheOutermostRun)
{
  bindGlobal("int entryRunInner( string s )", (void*)runInner);
  // A script function of that name from an earlier run may be there already.
  const int starters = countGlobals("OnStart"), finishers = countGlobals("OnFinish");
  bindGlobal("int OnStart()", (void*)countStart);
  bindGlobal("int OnFinish()", (void*)countFinish);
  EXPECT_EQ(countGlobals("OnStart"), starters);  // taken out of the script's reach
  EXPECT_EQ(countGlobals("OnFinish"), finishers);
  // Each bindGlobal is itself an outermost run, so binding OnFinish may already have called the
  // new OnStart. The counters are therefore cleared after both bindings.
  starts = finishes = 0;
  EXPECT_TRUE(run("x = entryRunInner(\"y = ;\"); z = 1;"));
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(finishes, 1);
  // The nested run failed, yet the hook reports the outer run, which succeeded.
  EXPECT_EQ(lastFailed, 0);
  // The nested run kept its own message text.
  EXPECT_EQ(innerResult, 0);
  EXPECT_EQ(innerText, "Script interpretator: unsupported operation.");
  EXPECT_EQ(msgs, "");
  EXPECT_FALSE(run("q = ;"));
  EXPECT_EQ(finishes, 2);
  EXPECT_EQ(lastFailed, 1);
  EXPECT_EQ(lastText, "Script interpretator: unsupported operation.");
  // A script function of the same name is not a hook.
  EXPECT_TRUE(run("#global int OnStart() { return 1; }", 1));
  EXPECT_TRUE(globalExists("OnStart"));
  // The hooks stay installed after this test, so the counting ones are replaced by versions that
  // leave the counters alone.
  bindGlobal("int OnStart()", (void*)quietStart);
  bindGlobal("int OnFinish()", (void*)quietFinish);
}

int mallocs, frees;
void* countingMalloc(uint32_t size)
{
  ++mallocs;
  return malloc(size);
}
void countingFree(void* p)
{
  ++frees;
  free(p);
}

TEST_F(ScriptEntry, MallocAndFreeHooks)
{
  // This text is allocated before the hooks exist and replaced while they are active, so the
  // engine meets a block that did not come from countingMalloc.
  EXPECT_TRUE(run("kept = \"made before the hooks\";"));
  bindGlobal("int Malloc( int size )", (void*)countingMalloc);
  bindGlobal("int Free( int block )", (void*)countingFree);
  EXPECT_FALSE(globalExists("Malloc"));
  EXPECT_FALSE(globalExists("Free"));
  // The binding runs may already have used the hooks, so only growth from here on counts.
  int m0 = mallocs, f0 = frees;
  EXPECT_TRUE(run("s = \"abc\" + 1; t = s + \"d\"; kept = t;"));
  EXPECT_GT(mallocs, m0);
  EXPECT_GT(frees, f0);
  EXPECT_EQ(gets("kept"), "abc1d");
  // Cleared directly because the hooks are process-wide and would otherwise serve the later tests.
  klHookMalloc = nullptr;
  klHookFree = nullptr;
  // Texts made through the hooks are still released through them.
  int f1 = frees;
  KLScriptEnvRelease(key);
  EXPECT_GT(frees, f1);
}

// --- Trust ------------------------------------------------------------------------

int32_t declareGlobal(KLScriptFrame*, KLScriptResult* r, void* text)
{
  // The inner frame always asks for globals, so whether the declaration is accepted depends only
  // on the trust of the run that called this native.
  KLScriptFrame own{};
  own.GlobalsAllowed = 1;
  arg(r->Value)->i = KLScriptExecute(&own, arg(text)->s);
  innerText = own.MessageText ? own.MessageText : "";
  KLScriptFreeMem(own.MessageText);
  return 1;
}

TEST_F(ScriptEntry, UntrustedRunsAreRefusedWhatTheyMayNotDo)
{
  bindGlobal("int entryDeclare( string s )", (void*)declareGlobal);
  // The second argument allows globals and the third withdraws trust; the refusal shows that the
  // permission alone is not enough.
  EXPECT_TRUE(run("#global int untrustedG = 1;", 1, false));
  EXPECT_EQ(msgs, "Script interpretator: Global definitions are disabled.");
  EXPECT_FALSE(globalExists("untrustedG"));

  // The address is refused as a function value, so the name is never bound and the call then fails
  // as unknown.
  EXPECT_FALSE(run("int bound( int x ) = 0x401000; bound(1);", 1, false));
  EXPECT_EQ(msgs,
            "Script interpretator:  don't know how to convert value from unsigned to integer ().\n"
            "Script interpretator: can't assign unsigned to integer ()\n"
            "Script interpretator: unknown function 'bound'.");
  // 0x10 is typed unsigned, while 0x123456789 needs more than 32 bits and becomes an address. Both
  // casts are refused, NULL passes without a message, and the run still succeeds.
  EXPECT_TRUE(run("p = (integer *) 0x10; q = (integer *) 0x123456789; n = (integer *) NULL;", 1, false));
  EXPECT_EQ(msgs,
            "Script interpretator:  don't know how to convert value from unsigned to integer *.\n"
            "Script interpretator:  don't know how to convert value from address to integer *.");

  // What an untrusted run reaches through execute, #include and natives.
  EXPECT_TRUE(run("r = execute(\"#global int viaExecute;\");", 1, false));
  EXPECT_EQ(msgs, "Script interpretator: Global definitions are disabled.");
  std::string path = std::string(tavTestHome()) + "/untrusted.txt";
  FILE* f = fopen(path.c_str(), "wb");
  fputs("#global int viaInclude;\n", f);
  fclose(f);
  EXPECT_TRUE(run(("#include \"" + path + "\"").c_str(), 1, false));
  EXPECT_EQ(msgs, "Script interpretator: Global definitions are disabled.");
  // (a native that trusted text bound is called as usual)
  EXPECT_TRUE(run("r = entryDeclare(\"#global int viaNative;\");", 0, false));
  EXPECT_EQ(innerText, "Script interpretator: Global definitions are disabled.");
  EXPECT_FALSE(globalExists("viaExecute"));
  EXPECT_FALSE(globalExists("viaInclude"));
  EXPECT_FALSE(globalExists("viaNative"));

  // A function value is never written through a pointer of another type:
  // the run could otherwise jump to any address it likes.
  EXPECT_FALSE(run("typedef int F(int); F f; F* fp; fp = &f; int* ip; ip = fp;"
                   "ip[0] = 4660; ip[1] = 0; r = f(1);",
                   0, false));
  // The refused assignment leaves ip null, so ip[0] fails and f is not called.
  EXPECT_EQ(msgs, "Script interpretator:  don't know how to convert value from F * to integer *.\n"
                  "Script interpretator: can't apply '*' to 'integer *' type.");

  // The same from a trusted run.
  EXPECT_TRUE(run("r = entryDeclare(\"#global int viaTrustedNative;\");"));
  EXPECT_EQ(innerText, "");
  EXPECT_TRUE(globalExists("viaTrustedNative"));
  EXPECT_TRUE(run("int bound( int x ) = 0x401000;", 1));
  // The declaration only stores the address as the variable's value; nothing calls it here.
  EXPECT_EQ(get("bound")->value.a, 0x401000u);
}

TEST_F(ScriptEntry, FieldAddressFindsFieldsByName)
{
  EXPECT_TRUE(run("#global typedef struct { string Sign; string Name; unsigned Version; } EntryEff;"
                  "#global typedef struct { char a; int b; } EntrySmall;",
                  1));
  EXPECT_TRUE(run("EntryEff obj; obj.Name = \"N\"; obj.Version = 3; EntrySmall sm; sm.b = 9;"));
  KLScriptVariable* obj = get("obj");
  ASSERT_NE(obj, nullptr);
  KLScriptFrame f{};
  f.EnvironmentKey = key;
  void* name = KLScriptFieldAddress(&f, &obj->value, "EntryEff", "Name");
  // The string before Name takes 8 bytes, and a record this large is reached through the slot's
  // pointer.
  EXPECT_EQ(name, static_cast<char*>(obj->value.p) + 8);  // inside the record's storage
  char* text;
  memcpy(&text, name, sizeof text);
  EXPECT_STREQ(text, "N");
  uint32_t version;
  memcpy(&version, KLScriptFieldAddress(&f, &obj->value, "EntryEff", "Version"), 4);
  EXPECT_EQ(version, 3u);
  KLScriptVariable* sm = get("sm");
  void* b = KLScriptFieldAddress(&f, &sm->value, "EntrySmall", "b");
  // Fields are packed: b follows the one-byte a at offset 1, and the 5-byte record fits in the
  // slot itself.
  EXPECT_EQ(b, reinterpret_cast<char*>(&sm->value) + 1);  // inside the slot
  // Names match by case, and an unknown field, an unknown type or a type that is no record each
  // give null.
  EXPECT_EQ(KLScriptFieldAddress(&f, &obj->value, "EntryEff", "name"), nullptr);
  EXPECT_EQ(KLScriptFieldAddress(&f, &obj->value, "NoSuchType", "Name"), nullptr);
  EXPECT_EQ(KLScriptFieldAddress(&f, &obj->value, "integer", "Name"), nullptr);
}

int32_t bump(KLScriptFrame*, KLScriptResult* r, void* a)
{
  // Unguarded on purpose: the engine lock serialises the runs that call it.
  static int32_t counter;
  counter += arg(a)->i;
  arg(r->Value)->i = counter;
  return 1;
}

TEST_F(ScriptEntry, RunsFromSeveralThreadsTakeTurns)
{
  bindGlobal("int entryBump( int n )", (void*)bump);
  EXPECT_TRUE(run("base = entryBump(0);"));
  // The counter is static and keeps its value if the test is repeated, so the result is measured
  // from this base; adding 0 reads it unchanged.
  int32_t base = geti("base");
  std::vector<std::thread> threads;
  // Sized before the threads start, with one element per thread, so no two threads write the same
  // one.
  std::vector<int> failures(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &failures] {
      for (int k = 0; k < 50; ++k) {
        KLScriptFrame f{};
        // A separate environment per thread keeps each run's s and i apart; only the native's
        // counter is shared.
        f.EnvironmentKey = 0x7A000 + uintptr_t(t);
        failures[size_t(t)] += !KLScriptExecute(&f, "s = \"x\" + 1; for (i = 0; i < 3; i++) entryBump(1);");
        KLScriptFreeMem(f.MessageText);
      }
      KLScriptEnvRelease(0x7A000 + uintptr_t(t));
    });
  for (auto& th : threads)
    th.join();
  for (int f : failures)
    EXPECT_EQ(f, 0);
  EXPECT_TRUE(run("last = entryBump(0);"));
  // 4 threads times 50 runs times 3 calls make 600; an update lost between threads would leave
  // less.
  EXPECT_EQ(geti("last") - base, 4 * 50 * 3);
}

}  // namespace
