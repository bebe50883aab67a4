// Compiling a console-sized command, and running a compiled loop.
#include <benchmark/benchmark.h>

#include "klbytecode.h"
#include "klscript.h"

namespace {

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

void runLoop(benchmark::State& state)
{
  KLScriptFrame frame{};
  KLScriptCode* program = KLScriptCompile(
      &frame, "int i; int s; while (i < 1000) { s = s + i; i = i + 1; }");
  KLScriptFreeMem(frame.MessageText);
  for (auto _ : state) {
    frame.MessageText = nullptr;
    KLScriptRun(&frame, program);
    KLScriptFreeMem(frame.MessageText);
  }
  KLScriptFree(program);
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(runLoop);

}  // namespace
