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

#include <lua.hpp>

#include "klbytecode.h"
#include "klscriptint.h"

namespace {

// Both sides are timed in the thread's processor time, so that other work on
// a shared machine moves neither.
double cpuNanos()
{
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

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

// One loop in both languages, and what its variables hold afterwards.
struct Program {
  const char* script;
  const char* lua;      // returns the checked value
  const char* name;     // variable checked after the script's run
  long long integer;    // expected value of an integer result
  const char* text;     // expected value of a string result (null: integer)
};

const Program kSum{"int i; int s; while (i < 10000) { s = s + i; i = i + 1; }",
                   "local i, s = 0, 0 while i < 10000 do s = s + i i = i + 1 end return s", "s",
                   49995000, nullptr};
const Program kCall{"int i; int s; while (i < 10000) { s = s + abs(i - 5000); i = i + 1; }",
                    "local abs = math.abs local i, s = 0, 0 "
                    "while i < 10000 do s = s + abs(i - 5000) i = i + 1 end return s",
                    "s", 25000000, nullptr};
const Program kText{"int i; string t = \"\"; while (i < 300) { t = t + i; i = i + 1; }",
                    "local i, t = 0, '' while i < 300 do t = t .. i i = i + 1 end return t", "t", 0,
                    nullptr};

std::string digits(int n)
{
  std::string s;
  for (int i = 0; i < n; ++i)
    s += std::to_string(i);
  return s;
}

// Lua's time per run of a chunk, the median of five timings, measured once
// per program; the chunk's result is checked first.
double luaNanos(const Program& p, const std::string& text)
{
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  if (luaL_loadstring(L, p.lua) != LUA_OK) {
    fprintf(stderr, "Lua: %s\n", lua_tostring(L, -1));
    abort();
  }
  auto once = [&] {
    lua_pushvalue(L, -1);
    if (lua_pcall(L, 0, 1, 0) != LUA_OK) {
      fprintf(stderr, "Lua: %s\n", lua_tostring(L, -1));
      abort();
    }
  };
  once();
  bool good = p.text ? text == lua_tostring(L, -1) : lua_tointeger(L, -1) == p.integer;
  lua_pop(L, 1);
  if (!good) {
    fprintf(stderr, "Lua gave another result for %s\n", p.lua);
    abort();
  }
  std::vector<double> times;
  for (int k = 0; k < 5; ++k) {
    const int reps = 50;
    const double t0 = cpuNanos();
    for (int r = 0; r < reps; ++r) {
      once();
      lua_pop(L, 1);
    }
    times.push_back((cpuNanos() - t0) / reps);
  }
  lua_close(L);
  std::sort(times.begin(), times.end());
  return times[2];
}

// The script's result, read from the environment of one checked run.
void checkScript(KLScriptCode* program, const Program& p, const std::string& text, benchmark::State& state)
{
  constexpr uintptr_t kKey = 0xBE4C;
  KLScriptFrame frame{};
  frame.EnvironmentKey = kKey;
  int ok = KLScriptRun(&frame, program);
  KLScriptFreeMem(frame.MessageText);
  bool good = false;
  KLScriptLockEnter();
  if (KLScriptEnvironment* env = KLScriptEnvFind(kKey))
    for (KLScriptVariable* v = env->vars; v; v = v->next)
      if (!strcmp(v->name, p.name)) {
        good = p.text ? v->type == klTypeString && v->value.s && text == v->value.s
                      : v->type == klTypeInteger && v->value.i == p.integer;
        break;
      }
  KLScriptLockLeave();
  KLScriptEnvRelease(kKey);
  if (!ok || frame.ErrorFlag || !good)
    state.SkipWithError("the script's result is wrong");
}

void runProgram(benchmark::State& state, const Program& p)
{
  const std::string text = p.text ? p.text : "";
  const double lua = luaNanos(p, text);
  KLScriptFrame frame{};
  KLScriptCode* program = KLScriptCompile(&frame, p.script);
  KLScriptFreeMem(frame.MessageText);
  checkScript(program, p, text, state);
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
