// Compiling a console-sized command, and running compiled loops beside Lua
// 5.4 running the same loops with local variables. Each engine benchmark
// reports its time per run as a ratio to Lua's ("x_Lua").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "klbytecode.h"
#include "klscriptint.h"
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
  const double lua = luaNanos(p);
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
  state.counters["x_Lua"] = ns / lua;
  state.counters["Lua_us"] = lua / 1000;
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

}  // namespace
