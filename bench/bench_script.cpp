// Speed of the immediate executor: a declaration line as plug-ins send them,
// and a loop of arithmetic and string work.
#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdio>

#include "klscriptint.h"

namespace {

void runText(benchmark::State& state, const char* text)
{
  KLScriptFrame frame{};
  for (auto _ : state) {
    frame.MessageText = nullptr;
    benchmark::DoNotOptimize(KLScriptExecute(&frame, text));
    KLScriptFreeMem(frame.MessageText);
  }
}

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
  runText(state, "s = \"\"; n = 0; for (i = 0; i < 1000; i++) { n = n + i * 2; if (i < 20) s += i; }");
}
BENCHMARK(BM_Loop);

void BM_LibraryCalls(benchmark::State& state)
{
  runText(state, "for (i = 0; i < 200; i++) { t = sprintf(\"%d:%5.2f:%s\", i, sqrt(2.0), \"x\"); "
                 "k = strlen(t) + strsubstr(t, \":\"); }");
}
BENCHMARK(BM_LibraryCalls);

}  // namespace
