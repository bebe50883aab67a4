#pragma once
// The script engines beside Lua 5.4: one loop in both languages, Lua's time
// per run of it, and the script's result read back from its environment.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <lua.hpp>

#include "benchmedian.h"
#include "klscriptint.h"

namespace luaref {

// Both sides are timed in the thread's processor time, so that other work on
// a shared machine moves neither.
inline double cpuNanos()
{
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// One loop in both languages, and what its variables hold afterwards.
struct Program {
  const char* script;
  const char* lua;      // returns the checked value
  const char* name;     // variable checked after the script's run
  long long integer;    // expected value of an integer result
  const char* text;     // expected value of a string result (null: integer)
};

inline const Program kSum{"int i; int s; while (i < 10000) { s = s + i; i = i + 1; }",
                          "local i, s = 0, 0 while i < 10000 do s = s + i i = i + 1 end return s", "s",
                          49995000, nullptr};
// Its text is the digits of 0 to 299 (see digits()).
inline const Program kText{"int i; string t = \"\"; while (i < 300) { t = t + i; i = i + 1; }",
                           "local i, t = 0, '' while i < 300 do t = t .. i i = i + 1 end return t", "t", 0,
                           nullptr};

inline std::string digits(int n)
{
  std::string s;
  for (int i = 0; i < n; ++i)
    s += std::to_string(i);
  return s;
}

// The median of some timings, wall and processor time each on its own.
inline BenchTime medianTime(const std::vector<BenchTime>& times)
{
  std::vector<double> wall, cpu;
  for (const BenchTime& t : times) {
    wall.push_back(t.wall);
    cpu.push_back(t.cpu);
  }
  return {MedianReporter::MedianOf(wall), MedianReporter::MedianOf(cpu)};
}

// Lua's time per run of a chunk (seconds), the median of five timings,
// measured once per program; the chunk's result is checked first.
inline BenchTime luaTime(const Program& p)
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
  bool good = p.text ? strcmp(p.text, lua_tostring(L, -1)) == 0 : lua_tointeger(L, -1) == p.integer;
  lua_pop(L, 1);
  if (!good) {
    fprintf(stderr, "Lua gave another result for %s\n", p.lua);
    abort();
  }
  std::vector<BenchTime> times;
  for (int k = 0; k < 5; ++k) {
    const int reps = 50;
    BenchStopwatch watch;
    for (int r = 0; r < reps; ++r) {
      once();
      lua_pop(L, 1);
    }
    times.push_back(watch.lap() * (1.0 / reps));
  }
  lua_close(L);
  return medianTime(times);
}

// Lua's time to load and run a chunk in a fresh state, the median of three;
// the integer the chunk returns must be `expected`.
inline BenchTime luaLoadRunTime(const std::string& chunk, long long expected)
{
  std::vector<BenchTime> times;
  for (int k = 0; k < 3; ++k) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    BenchStopwatch watch;
    if (luaL_loadstring(L, chunk.c_str()) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
      fprintf(stderr, "Lua: %s\n", lua_tostring(L, -1));
      abort();
    }
    times.push_back(watch.lap());
    if (lua_tointeger(L, -1) != expected) {
      fprintf(stderr, "Lua gave another result for a chunk of %zu bytes\n", chunk.size());
      abort();
    }
    lua_close(L);
  }
  return medianTime(times);
}

// Whether the variable the program checks holds what it should in the
// environment of the key; the environment is released.
inline bool resultIn(uintptr_t key, const Program& p)
{
  bool good = false;
  KLScriptLockEnter();
  if (KLScriptEnvironment* env = KLScriptEnvFind(key))
    for (KLScriptVariable* v = env->vars; v; v = v->next)
      if (!strcmp(v->name, p.name)) {
        good = p.text ? v->type == klTypeString && v->value.s && strcmp(p.text, v->value.s) == 0
                      : v->type == klTypeInteger && v->value.i == p.integer;
        break;
      }
  KLScriptLockLeave();
  KLScriptEnvRelease(key);
  return good;
}

}  // namespace luaref
