// The statement level of the immediate executor.

#include "klscriptint.h"

const char* KLScriptStatements(const char* text, KLScriptState* st, int32_t* line, int block, int execute,
                               int inLoop)
{
  (void)inLoop;
  if (!KLScriptNestEnter(st, *line))
    return nullptr;
  const char* p = text;
  for (;;) {
    int32_t before = *line;
    uint32_t kind;
    KLScriptValue v;
    const char* q = KLScriptLex(p, &kind, &v, line);
    if (kind == KL_TOK_STRING)
      KLScriptFreeMem(v.s);
    if (kind == KL_TOK_END || kind == KL_TOK_RBRACE) {
      *line = before;
      break;
    }
    if (kind == KL_TOK_SEMI) {
      p = q;
      if (!block)
        break;
      continue;
    }
    *line = before;
    const char* e = KLScriptExpression(p, st, line, execute);
    if (!e) {
      KLScriptNestLeave(st);
      return nullptr;
    }
    p = e;
    if (!block)
      break;
  }
  KLScriptNestLeave(st);
  return p;
}
