// Compiling a console-sized command, and running compiled loops beside Lua
// 5.4 running the same loops with local variables. Each engine benchmark
// reports its time per run as a ratio to Lua's ("x_Lua").
//
// Then a script of 10,000 and 100,000 distinct variable names: its compile
// alone, whose growth should stay linear (x12 for x10 names), and its
// compile and run beside Lua loading and running the same with globals, at
// most x5. The closing lines take the medians of the repetitions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <malloc.h>
#include <cstring>
#include <string>
#include <vector>

#include "klbytecode.h"
#include "klscriptint.h"
#include "benchmedian.h"
#include "luareference.h"

namespace {

using namespace luaref;

const char* const kCommand =
    "int i; int s; float f; string t = \"x\";\n"
    "for (i = 0; i < 10; i++) { if (i == 3) continue; s = s + i * 2; f = f + 1.5; }\n"
    "typedef struct { int v; float w; } P; P p; p.v = s; p.w = f;\n"
    "t = t + s; r = 1.0 + sqrt(f);\n";

void compileCommand(benchmark::State& state)
{
  for (auto _ : state) {
    KLScriptFrame frame{};
    KLScriptCode* program = KLScriptCompile(&frame, kCommand);
    KLScriptFreeMem(frame.MessageText);
    KLScriptFree(program);
  }
}
BENCHMARK(compileCommand);

const Program kCall{"int i; int s; while (i < 10000) { s = s + abs(i - 5000); i = i + 1; }",
                    "local abs = math.abs local i, s = 0, 0 "
                    "while i < 10000 do s = s + abs(i - 5000) i = i + 1 end return s",
                    "s", 25000000, nullptr};

// The script's result, read from the environment of one checked run.
void checkScript(KLScriptCode* program, const Program& p, benchmark::State& state)
{
  constexpr uintptr_t kKey = 0xBE4C;
  KLScriptFrame frame{};
  frame.EnvironmentKey = kKey;
  int ok = KLScriptRun(&frame, program);
  KLScriptFreeMem(frame.MessageText);
  const bool good = resultIn(kKey, p);
  if (!ok || frame.ErrorFlag || !good)
    state.SkipWithError("the script's result is wrong");
}

void runProgram(benchmark::State& state, const Program& p)
{
  const BenchTime lua = luaTime(p);
  KLScriptFrame frame{};
  KLScriptCode* program = KLScriptCompile(&frame, p.script);
  KLScriptFreeMem(frame.MessageText);
  checkScript(program, p, state);
  const double t0 = cpuNanos();
  for (auto _ : state) {
    frame.MessageText = nullptr;
    KLScriptRun(&frame, program);
    KLScriptFreeMem(frame.MessageText);
  }
  const double ns = (cpuNanos() - t0) / double(state.iterations());
  if (frame.ErrorFlag)
    state.SkipWithError("a timed run failed");
  KLScriptFree(program);
  state.counters["x_Lua"] = ns / (lua.cpu * 1e9);
  state.counters["Lua_us"] = lua.cpu * 1e6;
  state.counters["Lua_wall_us"] = lua.wall * 1e6;
}

void sumLoop(benchmark::State& state) { runProgram(state, kSum); }
void callLoop(benchmark::State& state) { runProgram(state, kCall); }
void textLoop(benchmark::State& state)
{
  Program p = kText;
  static const std::string expected = digits(300);
  p.text = expected.c_str();
  runProgram(state, p);
}
BENCHMARK(sumLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(callLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(textLoop)->Unit(benchmark::kMicrosecond);

// n declarations, each added into the sum at once: both texts and the sum.
struct NameScript {
  std::string script, lua;
  long long sum = 0;
};

const NameScript& names(int n)
{
  static std::vector<std::pair<int, NameScript>> made;
  for (const auto& [k, s] : made)
    if (k == n) return s;
  NameScript s;
  s.script = "int s;\n";
  s.lua = "s = 0\n";
  for (int k = 0; k < n; ++k) {
    const std::string v = "v" + std::to_string(k), x = std::to_string(k % 1000);
    s.script += "int " + v + " = " + x + "; s = s + " + v + ";\n";
    s.lua += v + " = " + x + " s = s + " + v + "\n";
    s.sum += k % 1000;
  }
  s.lua += "return s\n";
  made.emplace_back(n, std::move(s));
  return made.back().second;
}

void namesCompile(benchmark::State& state)
{
  const std::string& text = names(int(state.range(0))).script;
  for (auto _ : state) {
    KLScriptFrame frame{};
    KLScriptCode* program = KLScriptCompile(&frame, text.c_str());
    KLScriptFreeMem(frame.MessageText);
    if (!program) state.SkipWithError("the script did not compile");
    KLScriptFree(program);
  }
}
BENCHMARK(namesCompile)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void namesCompileRun(benchmark::State& state)
{
  const NameScript& s = names(int(state.range(0)));
  const BenchTime lua = luaLoadRunTime(s.lua, s.sum);
  {
    KLScriptFrame frame{};
    KLScriptCode* program = KLScriptCompile(&frame, s.script.c_str());
    KLScriptFreeMem(frame.MessageText);
    const Program p{nullptr, nullptr, "s", s.sum, nullptr};
    if (!program) {
      state.SkipWithError("the script did not compile");
      return;
    }
    checkScript(program, p, state);
    KLScriptFree(program);
  }
  for (auto _ : state) {
    KLScriptFrame frame{};
    KLScriptCode* program = KLScriptCompile(&frame, s.script.c_str());
    KLScriptFreeMem(frame.MessageText);
    frame.MessageText = nullptr;
    KLScriptRun(&frame, program);
    KLScriptFreeMem(frame.MessageText);
    KLScriptFree(program);
  }
  state.counters["Lua_us"] = lua.cpu * 1e6;
  state.counters["Lua_wall_us"] = lua.wall * 1e6;
}
BENCHMARK(namesCompileRun)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
  // A compile of 100,000 names allocates and frees some hundred
  // megabytes: the heap keeps them between repetitions, so that each one does
  // not pay for fresh pages.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  return BenchMedianMain(argc, argv, [](const BenchMedians& m) {
    std::printf("Medians:\n");
    m.growth("namesCompile", 10000, 100000, 12);
    for (const char* b : {"sumLoop", "callLoop", "textLoop", "namesCompileRun/10000", "namesCompileRun/100000"}) {
      const BenchTime ours = m.time(b), lua{m.counter(b, "Lua_wall_us") * 1e-6, m.counter(b, "Lua_us") * 1e-6};
      if (ours.ran() && lua.ran()) std::printf("  %-28s ours / Lua: %s\n", b, BenchVersus(ours, lua).c_str());
    }
  });
}
