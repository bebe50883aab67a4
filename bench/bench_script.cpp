// Speed of the immediate executor: a declaration line as plug-ins send them,
// a loop of arithmetic and string work, and three loops beside Lua 5.4
// running the same loops with local variables, each reported as a ratio to
// Lua's time per run ("x_Lua").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "klscriptint.h"
#include "benchmedian.h"
#include "luareference.h"

namespace {

using namespace luaref;

void runText(benchmark::State& state, const char* text)
{
  KLScriptFrame frame{};
  for (auto _ : state) {
    // The frame outlives the pass, so without this reset it would still hold the pointer freed at
    // the end of the previous one.
    frame.MessageText = nullptr;
    benchmark::DoNotOptimize(KLScriptExecute(&frame, text));
    KLScriptFreeMem(frame.MessageText);
  }
}

// Walks the text token by token, each call resuming at the pointer the last one returned, until
// the end token. The line counter restarts with every pass.
void BM_Lex(benchmark::State& state)
{
  const char* text = "obj.RenderVideoFunction = 0x55AA11223344; obj.Name = \"Blur \\\"fast\\\"\"; x = 1.5e3 + 'AB';";
  for (auto _ : state) {
    const char* p = text;
    int32_t line = 1;
    for (;;) {
      uint32_t kind;
      KLScriptValue v;
      p = KLScriptLex(p, &kind, &v, &line);
      // Only a string token leaves memory for the caller to free; v.s is not to be touched for the
      // other kinds.
      if (kind == KL_TOK_STRING)
        KLScriptFreeMem(v.s);
      if (kind == KL_TOK_END)
        break;
    }
  }
}
BENCHMARK(BM_Lex);

void BM_DeclarationLine(benchmark::State& state)
{
  runText(state, "typedef struct { string Sign; string Name; unsigned Version; unsigned *Init; } BenchRec;"
                 "BenchRec obj; obj.Sign = \"BNCH\"; obj.Name = \"Bench\"; obj.Version = 0x100;"
                 "obj.Init = 0x401000;");
}
BENCHMARK(BM_DeclarationLine);

void BM_Loop(benchmark::State& state)
{
  // n ends at 2 * (0 + ... + 999) = 999000, while s grows in the first 20 passes only.
  runText(state, "s = \"\"; n = 0; for (i = 0; i < 1000; i++) { n = n + i * 2; if (i < 20) s += i; }");
}
BENCHMARK(BM_Loop);

void BM_LibraryCalls(benchmark::State& state)
{
  runText(state, "for (i = 0; i < 200; i++) { t = sprintf(\"%d:%5.2f:%s\", i, sqrt(2.0), \"x\"); "
                 "k = strlen(t) + strsubstr(t, \":\"); }");
}
BENCHMARK(BM_LibraryCalls);

// The expected sum is f(0) + ... + f(9999) = 1 + ... + 10000 = 10000 * 10001 / 2 = 50005000.
const Program kCall{"int f( int x ) { return x + 1; } int i; int s; while (i < 10000) { s = s + f(i); i = i + 1; }",
                    "local function f(x) return x + 1 end local i, s = 0, 0 "
                    "while i < 10000 do s = s + f(i) i = i + 1 end return s",
                    "s", 50005000, nullptr};

// Runs the script once in an environment and checks the variable it leaves.
bool scriptGives(const Program& p)
{
  constexpr uintptr_t kKey = 0xBE45;
  KLScriptFrame frame{};
  frame.EnvironmentKey = kKey;
  int ok = KLScriptExecute(&frame, p.script);
  KLScriptFreeMem(frame.MessageText);
  // The key must be the one the frame ran under, since the variable is looked up by it after the
  // run.
  const bool good = resultIn(kKey, p);
  return ok && !frame.ErrorFlag && good;
}

// Times Lua first, then runs the script once untimed to check its result, so a wrong answer ends
// the benchmark before any ratio is reported.
void runProgram(benchmark::State& state, const Program& p)
{
  const BenchTime lua = luaTime(p);
  if (!scriptGives(p)) {
    state.SkipWithError("the script's result is wrong");
    return;
  }
  KLScriptFrame frame{};
  const double t0 = cpuNanos();
  for (auto _ : state) {
    frame.MessageText = nullptr;
    KLScriptExecute(&frame, p.script);
    KLScriptFreeMem(frame.MessageText);
  }
  const double ns = (cpuNanos() - t0) / double(state.iterations());
  if (frame.ErrorFlag)
    state.SkipWithError("a timed run failed");
  // lua.cpu is in seconds and ns in nanoseconds: 2,000,000 ns against 0.00005 s gives 2,000,000 /
  // 50,000 = 40.
  state.counters["x_Lua"] = ns / (lua.cpu * 1e9);
  state.counters["Lua_us"] = lua.cpu * 1e6;
  state.counters["Lua_wall_us"] = lua.wall * 1e6;
}

void BM_SumLoop(benchmark::State& state) { runProgram(state, kSum); }
void BM_CallLoop(benchmark::State& state) { runProgram(state, kCall); }
void BM_TextLoop(benchmark::State& state)
{
  // Static, because p.text keeps only a pointer into this string.
  static const std::string expected = digits(300);
  Program p = kText;
  p.text = expected.c_str();
  runProgram(state, p);
}
BENCHMARK(BM_SumLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextLoop)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
  return BenchMedianMain(argc, argv, [](const BenchMedians& m) {
    // The budget is printed for the reader; nothing here compares a ratio with it.
    std::printf("Medians beside Lua 5.4 (the sum loop's budget: x40):\n");
    for (const char* b : {"BM_SumLoop", "BM_CallLoop", "BM_TextLoop"}) {
      // The counters hold microseconds, so 1e-6 brings Lua's times back to seconds.
      const BenchTime ours = m.time(b), lua{m.counter(b, "Lua_wall_us") * 1e-6, m.counter(b, "Lua_us") * 1e-6};
      if (ours.ran() && lua.ran()) std::printf("  %-14s ours / Lua: %s\n", b, BenchVersus(ours, lua).c_str());
    }
  });
}
