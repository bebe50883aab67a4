// The bytecode compiler: reads the script language with the executor's lexer
// and grouping rules, keeps only the type of every intermediate value, and
// appends instructions to a program. Declarations take effect at compile time
// (so that later names resolve) and are emitted as well (so that the run
// creates them in its own scope). This file holds declarations, statements
// and the entry; expressions are in klbytecodeexpr.cpp.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "klbytecodecomp.h"

namespace klbc {

namespace {


// Conversions the interpreter can make, decided from the types alone (the
// table of the executor's conversion routine).
bool canConvert(KLScriptType* t, KLScriptType* s)
{
  if (!t || !s)
    return false;
  // The built-in number types, compared by address; an alias of one is a different record and does
  // not match here.
  auto number = [](KLScriptType* x) {
    return x == klTypeInteger || x == klTypeUnsigned || x == klTypeWord || x == klTypeChar ||
           x == klTypeFloat || x == klTypeDouble;
  };
  bool special = KLScriptFindConversion(t, s) != nullptr;
  bool ptr = KLScriptTypeIsPointer(s);
  // A value of 1 to 4 bytes held directly, whatever its kind.
  bool small = !KLScriptTypeIndirect(s) && s->size >= 1 && s->size <= 4;
  if (t == klTypeInteger || t == klTypeUnsigned)
    return number(s) || s == klTypeString || s == klTypeUnistring || s == klTypeAddress || ptr || special || small;
  if (t == klTypeFloat)
    return number(s) || special || small;
  if (t == klTypeDouble)
    return number(s) || special;
  // The target decides which rule applies. Text takes numbers, other text and a pointer to
  // characters; the matching wide type takes a pointer to words.
  if (t == klTypeString)
    return (number(s) && s != klTypeUnsigned) || s == klTypeString || s == klTypeUnsigned || special ||
           (ptr && KLScriptTypePointee(s) == klTypeChar);
  if (t == klTypeUnistring)
    return s == klTypeUnistring || s == klTypeUnsigned || s == klTypeString || special ||
           (ptr && KLScriptTypePointee(s) == klTypeWord);
  if (t == klTypeChar)
    return number(s) || s == klTypeString || special || (!KLScriptTypeIndirect(s) && s->size == 1);
  if (t == klTypeWord)
    return number(s) || s == klTypeUnistring || special ||
           (!KLScriptTypeIndirect(s) && (s->size == 1 || s->size == 2));
  if (t == klTypeAddress)
    return number(s) || ptr || s == klTypeString || s == klTypeUnistring || s == klTypeAddress || special;
  // A pointer also takes an array with the same element type, so an array of int can initialize a
  // pointer to int.
  if (t->kind == KL_TYPE_POINTER || t->kind == KL_TYPE_FUNCTION)
    return special || ptr || s == klTypeUnsigned || s == klTypeAddress || s == t ||
           (s->kind == KL_TYPE_ARRAY && s->base == t->base);
  if (t->kind == KL_TYPE_STRUCT)
    return special || s == t;
  return special || (t->kind == KL_TYPE_ALIAS && s == t);
}

}  // namespace

// ---------------------------------------------------------------------------
// Declarators

const char* Compiler::parseParams(const char* p, int32_t* line, Suffix& s)
{
  // Starts just after the "(" and returns the position after the ")". Each parameter is linked to
  // the suffix as soon as it is complete, so the ones read before an error stay with that suffix.
  KLScriptMember** tail = &s.params;
  Token t = peek(p, *line);
  if (t.kind == KL_TOK_RPAREN)
    return lex(p, line).end;
  for (;;) {
    t = lex(p, line);
    drop(t);
    if (t.kind == KL_TOK_ELLIPSIS) {
      // An ellipsis has to be the last thing in the list; only a ")" may follow it.
      s.variadic = true;
      t = lex(t.end, line);
      drop(t);
      if (t.kind == KL_TOK_RPAREN)
        return t.end;
      KLScriptMsgDot(st_, "function definition syntax error");
      return nullptr;
    }
    KLScriptType* base = t.kind == KL_TOK_IDENT ? KLScriptTypeFind(st_, t.v.s, int(t.end - t.v.s)) : nullptr;
    if (!base) {
      KLScriptMsgLine(st_, "unknown parameter type", *line);
      return nullptr;
    }
    Decl d;
    p = parseDecl(t.end, line, d, 0);
    KLScriptType* type;
    // No array step is left open here, so each size in a parameter has to be computable while
    // compiling.
    if (!p || !build(base, d, nullptr, &type))
      return nullptr;
    // The name sits in the innermost declarator that has one: in "int (*cb)(int)" it is found one
    // level in. A parameter without a name is accepted.
    const Decl* named = &d;
    while (!named->name && named->inner)
      named = named->inner;
    auto* m = static_cast<KLScriptMember*>(calloc(1, sizeof(KLScriptMember)));
    // The declarator only points into the source text, so the member takes its own copy of the
    // name.
    if (!m || (named->name && !(m->name = strndup(named->name, size_t(named->length))))) {
      free(m);
      memoryError();
      return nullptr;
    }
    m->type = type;
    *tail = m;
    tail = &m->next;
    t = lex(p, line);
    drop(t);
    if (t.kind == KL_TOK_COMMA) {
      p = t.end;
      continue;
    }
    if (t.kind == KL_TOK_RPAREN)
      return t.end;
    KLScriptMsgLine(st_, "Syntax error", *line);
    return nullptr;
  }
}

const char* Compiler::parseDecl(const char* p, int32_t* line, Decl& d, int depth)
{
  // The depth test comes first, so a refusal there has not entered a nesting level that would need
  // leaving.
  if (depth > 32 || !KLScriptNestEnter(st_, *line))
    return nullptr;
  // Leaves the nesting level on each return below, error returns included.
  struct Leave {
    KLScriptState* st;
    ~Leave() { KLScriptNestLeave(st); }
  } leave{st_};
  // The line number before the token, put back whenever the token turns out not to belong to the
  // declarator and has to be read again.
  int32_t before = *line;
  Token t = lex(p, line);
  while (t.kind == KL_TOK_OP && t.v.u == KL_OP_MUL) {
    ++d.stars;
    p = t.end;
    before = *line;
    t = lex(p, line);
  }
  // A "(" at this place opens a nested declarator; one after the name opens a parameter list in
  // the loop below.
  if (t.kind == KL_TOK_LPAREN) {
    d.inner = new Decl;
    p = parseDecl(t.end, line, *d.inner, depth + 1);
    if (!p)
      return nullptr;
    Token close = lex(p, line);
    drop(close);
    if (close.kind != KL_TOK_RPAREN) {
      KLScriptMsgLine(st_, "missing ')'", *line);
      return nullptr;
    }
    p = close.end;
  } else if (t.kind == KL_TOK_IDENT) {
    d.name = t.v.s;
    d.length = int(t.end - t.v.s);
    p = t.end;
  } else {
    // Neither a name nor a parenthesis: the declarator is unnamed. p has not moved, so the suffix
    // loop reads this token again.
    drop(t);
    *line = before;
  }
  for (;;) {
    before = *line;
    t = lex(p, line);
    switch (t.kind) {
    case KL_TOK_LBRACKET: {
      Suffix s;
      s.array = true;
      s.expr = t.end;
      s.line = *line;
      // The size expression is only passed over to find its "]". Its start and line are kept in
      // the suffix, for arraySize or for the code that declaration emits.
      const char* e = KLScriptExpression(t.end, st_, line, 0);
      if (!e)
        return nullptr;
      Token close = lex(e, line);
      drop(close);
      if (close.kind != KL_TOK_RBRACKET) {
        KLScriptMsgLine(st_, "type definition syntax error", *line);
        return nullptr;
      }
      d.suffixes.push_back(s);
      p = close.end;
      break;
    }
    case KL_TOK_LPAREN: {
      // The suffix joins the declarator before its parameters are read, so a failed list is
      // already held by d.
      d.suffixes.emplace_back();
      p = parseParams(t.end, line, d.suffixes.back());
      if (!p)
        return nullptr;
      break;
    }
    // These tokens end the declarator but belong to the caller, so the position before them is
    // returned.
    case KL_TOK_SEMI:
    case KL_TOK_COMMA:
    case KL_TOK_RPAREN:
    case KL_TOK_LBRACE:
    case KL_TOK_END:
      *line = before;
      return p;
    case KL_TOK_OP:
      if (t.v.u == KL_OP_ASSIGN) {
        *line = before;
        return p;
      }
      KLScriptMsgLine(st_, "Syntax error", *line);
      return nullptr;
    default:
      drop(t);
      KLScriptMsgDot(st_, "type definition syntax error");
      return nullptr;
    }
  }
}

// The size of an array step that is part of a type, known while compiling.
bool Compiler::arraySize(const Suffix& s, uint32_t* count)
{
  // A copy of the line number, since the parser has already moved past this text.
  int32_t line = s.line;
  int32_t at = st_->count;
  const char* e = KLScriptExpression(s.expr, st_, &line, 1);
  int32_t n = 0;
  // The expression must leave exactly one value, convertible to an integer above zero; for example
  // "[0]" is refused as an illegal index.
  bool ok = e && st_->count == at + 1 &&
            KLScriptConvert(st_, &n, klTypeInteger, &st_->stack[at].value, st_->stack[at].type) && n > 0;
  // Whatever the evaluation left is removed on success and on failure alike.
  KLScriptPopTo(st_, at);
  if (!ok) {
    KLScriptMsgLine(st_, "illegal index", s.line);
    return false;
  }
  *count = uint32_t(n);
  return true;
}

// Applies a declarator to a base type: stars first, then the suffixes from
// the last to the first, then the nested declarator. The array step named
// by compiled gets its size at run time.
bool Compiler::build(KLScriptType* base, Decl& d, const Suffix* compiled, KLScriptType** out)
{
  KLScriptType* t = base;
  for (int i = 0; i < d.stars; ++i) {
    // A null type is "anytype". It can be the result of a function but not the target of a pointer
    // or the element of an array.
    if (!t) {
      KLScriptMsg(st_, "type definition syntax error");
      return false;
    }
    if (!(t = KLScriptTypeDerive(st_, t, KL_TYPE_POINTER, 0)))
      return memoryError();
  }
  // For "int a[2][3]" the last suffix makes an array of 3 int, and the first then makes an array
  // of 2 of those.
  for (size_t i = d.suffixes.size(); i-- > 0;) {
    Suffix& s = d.suffixes[i];
    if (s.array) {
      uint32_t count = 0;
      if (!t) {
        KLScriptMsg(st_, "type definition syntax error");
        return false;
      }
      // The step is recognized by its address in the declarator. It keeps the count 0 in the type,
      // and its size is computed when the program runs.
      if (&s != compiled && !arraySize(s, &count))
        return false;
      if (!(t = KLScriptTypeArray(st_, t, count))) {
        KLScriptMsgLine(st_, "illegal index", s.line);
        return false;
      }
    } else {
      t = KLScriptTypeFunction(st_, t, s.params, s.variadic);
      // The parameter list has been handed to the type, so the declarator lets go of it even when
      // the call failed.
      s.params = nullptr;
      if (!t)
        return memoryError();
    }
  }
  // Nested steps come last: "int (*p)[4]" first becomes an array of 4 int, and the inner star then
  // makes a pointer to it.
  if (d.inner)
    return build(t, *d.inner, compiled, out);
  *out = t;
  return true;
}

// The array step that makes the declared variable itself an array: the last
// step applied, when it is an array suffix.
static const Suffix* lastArray(const Decl& d)
{
  if (d.inner) {
    const Decl* in = d.inner;
    bool innerSteps = false;
    // Nested steps are applied after the outer ones, so the answer lies inside as soon as one
    // exists. "int (*p)[4]" has an inner star and gives null; in "int (a)[4]" the parentheses add
    // nothing, and the outer [4] is the array step.
    for (const Decl* x = in; x; x = x->inner)
      innerSteps = innerSteps || x->stars || !x->suffixes.empty();
    if (innerSteps)
      return lastArray(*in);
  }
  if (!d.suffixes.empty())
    return d.suffixes.front().array ? &d.suffixes.front() : nullptr;
  return nullptr;
}

static const char* nameIn(const Decl& d, int* length)
{
  for (const Decl* x = &d; x; x = x->inner)
    if (x->name) {
      *length = x->length;
      return x->name;
    }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Declarations

const char* Compiler::initializer(const char* p, int32_t* line, int32_t nameIndex, KLScriptType* type)
{
  // The look ahead counts lines in a copy, because expression reads the same text again from p.
  int32_t at = *line;
  Token t = lex(p, &at);
  drop(t);
  if (!KLScriptStartsInitializer(t.kind)) {
    KLScriptMsgLine(st_, "illegal or unsupported initializer", at);
    return nullptr;
  }
  // The target goes on the machine's stack before the value, the order an assignment expression
  // works on.
  int32_t push = emit(KL_BC_PUSH_VAR, nameIndex);
  if (push < 0)
    return nullptr;
  size_t base = stack_.size();
  stack_.push_back(value(type, push, kRef));
  const char* e = expression(p, line);
  if (!e) {
    stack_.resize(base);
    return nullptr;
  }
  KLScriptType* vt = stack_.back().type;
  KLScriptType* r = KLScriptTypeResolve(type);
  // Both refusals only leave a message: the assignment is still emitted and compiling goes on
  // after the initializer.
  if (r && (r->kind == KL_TYPE_ARRAY || r->kind == KL_TYPE_STRUCT))
    KLScriptMsgLine(st_, "illegal or unsupported initializer", *line);
  else if (!canConvert(type, vt))
    KLScriptError(st_, "%scan't assign %s to %s", KL_MSG_PREFIX, KLScriptTypeName(vt), KLScriptTypeName(type));
  stack_.resize(base);
  if (emit(KL_BC_ASSIGN, 0) < 0)
    return nullptr;
  return e;
}

const char* Compiler::functionBody(const char* p, int32_t* line, int32_t nameIndex, KLScriptType* type)
{
  KLScriptCode* body = KLScriptCodeNew();
  if (!body) {
    memoryError();
    return nullptr;
  }
  // A function body is as trusted as the program that holds it.
  body->trusted = code_->trusted;
  KLScriptCodeName& entry = code_->names[nameIndex];
  // A second definition of the same name and type replaces the first, whose program is freed here.
  if (entry.bodyFlag == KL_BC_BODY)
    KLScriptFree(static_cast<KLScriptCode*>(entry.value.p));
  entry.value = KLScriptValue{};
  entry.value.p = body;
  // The body hangs on its name entry before it is compiled, so the outer program owns it, and
  // frees it, also when compiling fails.
  entry.bodyFlag = KL_BC_BODY;

  // The body is compiled into its own program, with the parameters as its
  // first names and as the function's locals.
  KLScriptCode* outer = code_;
  std::vector<Entry> outerStack;
  // From here to the restore below there is no early return: the state of the outer function, its
  // type stack, locals and global marks, must come back on failure too.
  outerStack.swap(stack_);
  KLScriptVariable* outerLocals = st_->funcLocals;
  uint8_t outerGlobal = st_->globalMode;
  bool outerPending = pendingGlobal_;
  code_ = body;
  st_->funcLocals = nullptr;
  st_->globalMode = 0;
  pendingGlobal_ = false;
  ++st_->callDepth;
  bool ok = true;
  for (KLScriptMember* m = type->members; m && ok; m = m->next) {
    // A parameter without a name gets no variable and no name entry, as nothing in the body could
    // refer to it.
    if (!m->name || !m->type)
      continue;
    ok = KLScriptVarCreate(st_, m->name, m->type) && KLScriptCodeAddName(body, m->name, -1, m->type) >= 0;
    if (!ok)
      memoryError();
  }
  const char* r = nullptr;
  if (ok)
    r = single(p, line);
  --st_->callDepth;
  // These variables served only to resolve names while compiling, so they go as soon as the body
  // is done.
  while (KLScriptVariable* v = st_->funcLocals) {
    st_->funcLocals = v->next;
    KLScriptVarFree(st_, v);
  }
  st_->funcLocals = outerLocals;
  st_->globalMode = outerGlobal;
  pendingGlobal_ = outerPending;
  code_ = outer;
  stack_.swap(outerStack);
  return r;
}

const char* Compiler::declaration(const char* p, int32_t* line, KLScriptType* base)
{
  // A pending "#global" covers the whole declaration, each name in its list included; the mode is
  // cleared at the single exit below.
  if (pendingGlobal_) {
    st_->globalMode = 1;
    pendingGlobal_ = false;
  }
  const char* result = nullptr;
  for (;;) {
    Decl d;
    p = parseDecl(p, line, d, 0);
    if (!p)
      break;
    int length = 0;
    const char* name = nameIn(d, &length);
    if (!name) {
      KLScriptMsg(st_, "type definition syntax error");
      break;
    }
    const Suffix* compiled = lastArray(d);
    KLScriptType* type = nullptr;
    if (!build(base, d, compiled, &type))
      break;
    if (!type) {
      // "anytype" names only the result of a function.
      KLScriptMsg(st_, "type definition syntax error");
      break;
    }
    // The size is compiled before the variable is created, so its value lies on the machine's
    // stack when the new array instruction runs. The same name therefore still has its earlier
    // meaning inside the size.
    if (compiled) {
      int32_t sizeLine = compiled->line;
      if (!expression(compiled->expr, &sizeLine))
        break;
      stack_.pop_back();
    }
    // Created before the initializer is read, which can thus already refer to the new name.
    if (!KLScriptVarCreate(st_, name, type, length)) {
      memoryError();
      break;
    }
    int32_t n = nameOf(name, length, type);
    if (n < 0 || emit(compiled ? KL_BC_NEW_ARRAY : KL_BC_NEW_VAR, n) < 0)
      break;
    int32_t before = *line;
    Token t = lex(p, line);
    drop(t);
    if (t.kind == KL_TOK_OP && t.v.u == KL_OP_ASSIGN) {
      p = initializer(t.end, line, n, type);
      if (!p)
        break;
      t = lex(p, line);
      drop(t);
      if (t.kind != KL_TOK_SEMI && t.kind != KL_TOK_COMMA) {
        KLScriptMsgLine(st_, "illegal or unsupported initializer", *line);
        break;
      }
    }
    if (t.kind == KL_TOK_SEMI) {
      result = t.end;
      break;
    }
    // The next declarator starts from the same base type: in "int *a, b" the star belongs to a
    // alone.
    if (t.kind == KL_TOK_COMMA) {
      p = t.end;
      continue;
    }
    // Only a function type may be followed by a body. p still stands before the "{", which
    // functionBody reads as the start of a statement.
    if (t.kind == KL_TOK_LBRACE && type->kind == KL_TYPE_FUNCTION) {
      *line = before;
      result = functionBody(p, line, n, type);
      break;
    }
    KLScriptMsgLine(st_, "Syntax error", *line);
    break;
  }
  st_->globalMode = 0;
  KLScriptBindHooks();
  return result;
}

// ---------------------------------------------------------------------------
// Statements

const char* Compiler::expressionStatement(const char* p, int32_t* line, bool pop)
{
  const char* e = expression(p, line);
  if (!e)
    return nullptr;
  // The compile-time stack holds only types; the value itself is on the machine's stack and needs
  // the instruction below to go away.
  stack_.pop_back();
  int32_t before = *line;
  Token t = lex(e, line);
  drop(t);
  // A comma ends a statement just as a semicolon does. Without pop, as for a statement that begins
  // with "(", the value stays on the machine's stack.
  if ((t.kind == KL_TOK_SEMI || t.kind == KL_TOK_COMMA) && pop && emit(KL_BC_POP, 0) < 0)
    return nullptr;
  return statementEnd(t, e, line, before);
}

const char* Compiler::statementEnd(const Token& t, const char* e, int32_t* line, int32_t before)
{
  switch (KLScriptStatementEndOf(t.kind)) {
  case KL_STMT_NEXT:
    return t.end;
  // The ending token is left for the caller, with the line number set back to match.
  case KL_STMT_LIST_END:
    *line = before;
    return e;
  case KL_STMT_SYNTAX_ERROR:
    break;
  }
  KLScriptMsgDot(st_, "Syntax error");
  return nullptr;
}

// Compiles "( expression )" and a jump taken when it is false. The caller gets that jump's index
// in test and patches its target once the code behind it is known.
const char* Compiler::condition(const char* p, int32_t* line, const char* syntax, int32_t* test)
{
  Token t = lex(p, line);
  drop(t);
  if (t.kind != KL_TOK_LPAREN) {
    KLScriptMsgDot(st_, syntax);
    return nullptr;
  }
  const char* e = expression(t.end, line);
  if (!e)
    return nullptr;
  stack_.pop_back();
  t = lex(e, line);
  drop(t);
  if (t.kind != KL_TOK_RPAREN) {
    KLScriptMsgDot(st_, "missing ')'");
    return nullptr;
  }
  *test = emit(KL_BC_IF_FALSE, 0);
  return *test < 0 ? nullptr : t.end;
}

// An "else if" chain is compiled in a loop: each branch is a body of this
// if, not a level deeper. The jumps out of the branches are linked through
// their operands and patched to the end at once.
const char* Compiler::ifStatement(const char* p, int32_t* line)
{
  int32_t exits = -1; // last jump to the end; each one's operand holds the one before
  auto patchExits = [&] {
    for (int32_t j = exits; j >= 0;) {
      // The link has to be read first, because patch overwrites the operand that holds it. With
      // exits at 9 and 15, jump 15 holds 9 and jump 9 holds -1, which ends the walk.
      const int32_t before = code_->instructions[j].operand.i;
      patch(j, code_->count);
      j = before;
    }
  };
  // A failed compile keeps what it made: its jumps still lead to the end.
  auto failed = [&]() -> const char* {
    patchExits();
    return nullptr;
  };
  for (;;) {
    int32_t test;
    p = condition(p, line, "illegal 'if' statement syntax", &test);
    if (!p)
      return failed();
    p = single(p, line);
    if (!p)
      return failed();
    // Without an "else" the token read here belongs to the next statement, so p is returned
    // unmoved.
    int32_t before = *line;
    Token e2 = lex(p, line);
    drop(e2);
    if (e2.kind != KL_TOK_ELSE) {
      *line = before;
      patch(test, code_->count);
      patchExits();
      return p;
    }
    // Ends the branch just compiled by jumping over the rest of the chain.
    int32_t skip = emit(KL_BC_JUMP, exits);
    if (skip < 0)
      return failed();
    exits = skip;
    // A false test has to land behind that jump: with the jump at 9 the next branch starts at 10.
    patch(test, skip + 1);
    before = *line;
    Token next = lex(e2.end, line);
    drop(next);
    if (next.kind == KL_TOK_IF) {
      p = next.end;
      continue;
    }
    *line = before;
    p = single(e2.end, line);
    if (!p)
      return failed();
    patchExits();
    return p;
  }
}

// Break and continue marks between from and to become jumps.
void Compiler::patchLoop(int32_t from, int32_t to, int32_t breakTarget, int32_t continueTarget)
{
  // Inner loops are finished first and have turned their own marks into jumps, so the marks found
  // here belong to this loop. A negative target leaves its kind of mark for a later call. A break
  // at 12 with the end at 20 gets the operand 8.
  for (int32_t i = from; i < to; ++i) {
    KLScriptInstr& in = code_->instructions[i];
    if (in.opcode == KL_BC_BREAK && breakTarget >= 0) {
      in.opcode = KL_BC_JUMP;
      in.operand.i = breakTarget - i;
    } else if (in.opcode == KL_BC_CONTINUE && continueTarget >= 0) {
      in.opcode = KL_BC_JUMP;
      in.operand.i = continueTarget - i;
    }
  }
}

const char* Compiler::whileStatement(const char* p, int32_t* line)
{
  // The code runs: condition, exit test, body, jump back. With the condition at 10 and the jump
  // back at 20, a false test and a break go to 21, and a continue goes to 10.
  int32_t loop = code_->count;
  int32_t test;
  p = condition(p, line, "illegal 'while' statement syntax", &test);
  if (!p)
    return nullptr;
  p = single(p, line);
  if (!p)
    return nullptr;
  int32_t back = emit(KL_BC_JUMP, 0);
  if (back < 0)
    return nullptr;
  patch(back, loop);
  // Taken after the jump back was emitted, so that the exit lies behind it.
  patch(test, code_->count);
  patchLoop(loop, back, code_->count, loop);
  return p;
}

// Expressions separated by "," up to the token end; their values stay on
// the machine's stack unless pop is set.
const char* Compiler::expressionList(const char* p, int32_t* line, uint32_t end, bool* badSeparator, bool pop)
{
  *badSeparator = false;
  for (;;) {
    const char* e = expression(p, line);
    if (!e)
      return nullptr;
    stack_.pop_back();
    if (pop && emit(KL_BC_POP, 0) < 0)
      return nullptr;
    Token t = lex(e, line);
    drop(t);
    if (t.kind == KL_TOK_COMMA) {
      p = t.end;
      continue;
    }
    if (t.kind == end)
      return t.end;
    *badSeparator = true;
    return nullptr;
  }
}

const char* Compiler::forStatement(const char* p, int32_t* line)
{
  Token t = lex(p, line);
  drop(t);
  if (t.kind != KL_TOK_LPAREN) {
    KLScriptMsg(st_, "illegal 'for' statement syntax");
    return nullptr;
  }
  bool bad;
  p = expressionList(t.end, line, KL_TOK_SEMI, &bad);
  if (!p) {
    if (bad)
      KLScriptMsgDot(st_, "illegal 'for' statement syntax");
    return nullptr;
  }
  // The jump back leads here, behind the start expressions, which therefore run once.
  int32_t condition = code_->count;
  // An expression is required here; an empty condition is not accepted.
  const char* e = expression(p, line);
  if (!e)
    return nullptr;
  stack_.pop_back();
  t = lex(e, line);
  drop(t);
  if (t.kind != KL_TOK_SEMI) {
    KLScriptMsgDotLine(st_, "illegal 'for' statement syntax", *line);
    return nullptr;
  }
  int32_t test = emit(KL_BC_IF_FALSE, 0);
  if (test < 0)
    return nullptr;
  // The step is compiled once to find its end and check it, and again after
  // the body, where it runs.
  const char* step = t.end;
  // The line where the step begins, so that its second compile counts lines from the right place.
  int32_t stepLine = *line;
  p = expressionList(step, line, KL_TOK_RPAREN, &bad);
  if (!p) {
    if (bad)
      KLScriptMsgDot(st_, "illegal 'for' statement syntax");
    return nullptr;
  }
  // Drops the instructions of the trial compile: with the test at 8 the body starts at 9 again.
  // Names and literals it added stay in the tables and are found again the second time.
  code_->count = test + 1;
  p = single(p, line);
  if (!p)
    return nullptr;
  // A continue goes to the step, which starts at the current count. Breaks have to wait, as the
  // end of the loop is not known until the jump back exists.
  patchLoop(test, code_->count, -1, code_->count);
  // The step's messages were given the first time.
  const bool hadText = st_->message != nullptr;
  const size_t said = hadText ? st_->messageLength : 0;
  int32_t again = stepLine;
  // The step runs on every pass, so its values are popped: left on the
  // stack they would pile up for as long as the loop runs.
  bool stepOk = expressionList(step, &again, KL_TOK_RPAREN, &bad, true) != nullptr;
  if (!stepOk)
    return nullptr;
  // With no text before, the whole buffer goes; otherwise the text is cut back to its former
  // length, which keeps the earlier messages.
  if (!hadText) {
    KLScriptFreeMem(st_->message);
    st_->message = nullptr;
    st_->messageLength = st_->messageCapacity = 0;
  } else if (st_->message) {
    st_->message[said] = 0;
    st_->messageLength = said;
  }
  int32_t back = emit(KL_BC_JUMP, 0);
  if (back < 0)
    return nullptr;
  patch(back, condition);
  patch(test, code_->count);
  // The breaks can now leave behind the jump back; the continues were settled above.
  patchLoop(test, back, code_->count, -1);
  return p;
}

const char* Compiler::returnStatement(const char* p, int32_t* line)
{
  // A value is required: "return;" without an expression fails here.
  const char* e = expression(p, line);
  if (!e)
    return nullptr;
  stack_.pop_back();
  if (emit(KL_BC_RETURN, 0) < 0)
    return nullptr;
  int32_t before = *line;
  Token t = lex(e, line);
  drop(t);
  return statementEnd(t, e, line, before);
}

// "#include <expression>": the rest of the line, evaluated now by the
// executor, names a file whose text is compiled in place.
const char* Compiler::includeStatement(const char* p, int32_t* line)
{
  int32_t includeLine = *line;
  const char* eol = strchr(p, '\n');
  size_t length = eol ? size_t(eol - p) : strlen(p);
  std::string operand(p, length);
  // The added ";" gives the expression an end even when the line has none.
  operand += ';';
  int32_t at = st_->count;
  int32_t ln = *line;
  // Compared after a failure, so that a general message is added only when the evaluation gave
  // none itself.
  size_t said = st_->message ? strlen(st_->message) : 0;
  const char* e = KLScriptExpression(operand.c_str(), st_, &ln, 1);
  if (!e || st_->count != at + 1) {
    KLScriptPopTo(st_, at);
    if (said == (st_->message ? strlen(st_->message) : 0))
      KLScriptMsgDot(st_, "illegal expression");
    return nullptr;
  }
  // Where the statement ends: after the line end the operand ran up to, or
  // after a ";" of the text itself.
  size_t used = size_t(e - operand.c_str());
  const char* next;
  {
    Token t = peek(e, ln);
    if (t.kind != KL_TOK_SEMI) {
      KLScriptPopTo(st_, at);
      KLScriptMsgDot(st_, "Syntax error");
      return nullptr;
    }
    size_t after = size_t(t.end - operand.c_str());
    // Tells the added ";" from one in the text. For an operand of 5 characters the added one ends
    // at 6, past the length, and compiling goes on with the next line; an end within the length
    // goes on right behind that ";".
    if (after > length) {
      next = eol ? eol + 1 : p + length;
      *line = includeLine + (eol ? 1 : 0);
    } else {
      next = p + after;
      *line = ln;
    }
    (void)used;
  }
  const char* result = next;
  // Too deep a nesting or an unusable name only skips the include, and the statement counts as
  // read. A file that cannot be opened or read ends the compile.
  if (st_->includeDepth >= KL_SCRIPT_MAX_INCLUDE) {
    KLScriptMsgDotLine(st_, "#include nesting level is too much, #include ignored", includeLine);
    KLScriptPopTo(st_, at);
    return result;
  }
  char* path = nullptr;
  KLScriptStackEntry& v = st_->stack[at];
  if (!KLScriptConvert(st_, &path, klTypeString, &v.value, v.type) || !path) {
    KLScriptMsgDotLine(st_, "illegal 'execute' or '#include' parameter", includeLine);
    KLScriptPopTo(st_, at);
    KLScriptFreeMem(path);
    return result;
  }
  // The path is a separate text by now, so the evaluated value can go; each exit below frees the
  // path.
  KLScriptPopTo(st_, at);
  FILE* f = fopen(path, "rb");
  if (!f) {
    KLScriptError(st_, "%s%s: '%s' (%s %d)", KL_MSG_PREFIX, "Cannot open include file", path, "line", includeLine);
    KLScriptFreeMem(path);
    return nullptr;
  }
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0)
    size = ftell(f);
  if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
    KLScriptError(st_, "%s%s: '%s' (%s %d): %s", KL_MSG_PREFIX, "Cannot open include file", path, "line",
                  includeLine, strerror(errno));
    fclose(f);
    KLScriptFreeMem(path);
    return nullptr;
  }
  char* text = static_cast<char*>(KLScriptMalloc(size_t(size) + 2));
  if (!text) {
    KLScriptMsgDotLine(st_, "Memory allocation error", includeLine);
    fclose(f);
    KLScriptFreeMem(path);
    return nullptr;
  }
  size_t got = fread(text, 1, size_t(size), f);
  fclose(f);
  // A short read is refused, so a partly read file is not compiled.
  if (got != size_t(size)) {
    KLScriptError(st_, "%s%s: '%s' (%s %d)", KL_MSG_PREFIX, "Cannot open include file", path, "line", includeLine);
    KLScriptFreeMem(text);
    KLScriptFreeMem(path);
    return nullptr;
  }
  text[size] = 0;
  text[size + 1] = 0;
  ++st_->includeDepth;
  // Lines are counted from 1 within the file; the includer's own count is kept apart.
  int32_t inner = 1;
  // A "#global" waiting in front of the include does not reach into the file; it is put back
  // afterwards for the next statement.
  bool pending = pendingGlobal_;
  pendingGlobal_ = false;
  const char* r = statements(text, &inner, true);
  pendingGlobal_ = pending;
  --st_->includeDepth;
  // An error inside the file is reported but does not stop the including text; only an aborted run
  // does.
  if (!r && !st_->aborted)
    KLScriptError(st_, "%s%s: file '%s' (%s %d)", KL_MSG_PREFIX, "error in external script execution", path,
                  "line", includeLine);
  KLScriptFreeMem(text);
  KLScriptFreeMem(path);
  return st_->aborted ? nullptr : result;
}

// One statement. In block mode a "}" or the end of the text ends the block:
// the position of that token comes back (not consumed) with ended set.
const char* Compiler::statement(const char* p, int32_t* line, bool block, bool* ended)
{
again:
  *ended = false;
  int32_t before = *line;
  Token t = lex(p, line);
  line_ = *line;
  switch (t.kind) {
  case KL_TOK_END:
  case KL_TOK_RBRACE:
    if (block) {
      *line = before;
      *ended = true;
      return p;
    }
    KLScriptMsgLineDot(st_, "unexpected '}' or end of text", *line);
    return nullptr;
  // An empty statement uses up a pending "#global".
  case KL_TOK_SEMI:
    pendingGlobal_ = false;
    st_->globalMode = 0;
    return t.end;
  case KL_TOK_LBRACE: {
    const char* r = statements(t.end, line, true);
    if (!r)
      return nullptr;
    // The block hands back the position of the token that ended it, which may be the end of the
    // text, so the "}" is still to be checked.
    Token close = lex(r, line);
    drop(close);
    if (close.kind != KL_TOK_RBRACE) {
      KLScriptMsgDot(st_, "missing '}'");
      return nullptr;
    }
    return close.end;
  }
  case KL_TOK_INT:
  case KL_TOK_FLOAT:
  case KL_TOK_STRING:
  case KL_TOK_UNSIGNED:
  case KL_TOK_ADDRESS:
  case KL_TOK_OP:
    // The token only chose the kind of statement; the expression compiler reads it again from p.
    drop(t);
    *line = before;
    return expressionStatement(p, line, true);
  case KL_TOK_LPAREN:
    *line = before;
    return expressionStatement(p, line, false);
  case KL_TOK_IDENT: {
    int length = int(t.end - t.v.s);
    KLScriptType* type = KLScriptTypeFind(st_, t.v.s, length);
    // A name that is a type starts a declaration, any other name an expression. "anytype" has no
    // type record, so its base is null.
    if (type || (length == 7 && !strncmp(t.v.s, "anytype", 7)))
      return declaration(t.end, line, type);
    *line = before;
    return expressionStatement(p, line, true);
  }
  case KL_TOK_IF:
    return ifStatement(t.end, line);
  case KL_TOK_WHILE:
    return whileStatement(t.end, line);
  case KL_TOK_FOR:
    return forStatement(t.end, line);
  case KL_TOK_RETURN:
    return returnStatement(t.end, line);
  case KL_TOK_BREAK:
  case KL_TOK_CONTINUE: {
    // Marks that the enclosing loop turns into jumps.
    if (emit(t.kind == KL_TOK_BREAK ? KL_BC_BREAK : KL_BC_CONTINUE, 0) < 0)
      return nullptr;
    Token semi = lex(t.end, line);
    drop(semi);
    // A break or continue must be followed directly by ";".
    if (semi.kind != KL_TOK_SEMI) {
      KLScriptMsgDot(st_, "Syntax error");
      return nullptr;
    }
    return semi.end;
  }
  case KL_TOK_TYPEDEF: {
    // Types are defined now, by the executor's rules; they make no code.
    if (pendingGlobal_)
      st_->globalMode = 1;
    pendingGlobal_ = false;
    *line = before;
    // The executor reads the statement again from its first word, which is why p and not t.end is
    // passed.
    const char* r = KLScriptStatements(p, st_, line, 0, 1, 0);
    st_->globalMode = 0;
    return r;
  }
  case KL_TOK_GLOBAL:
    // When globals are not allowed, the message is given and the marked statement is compiled as
    // an ordinary one.
    if (st_->globalsAllowed && st_->trusted)
      pendingGlobal_ = true;
    else
      KLScriptMsg(st_, "Global definitions are disabled.");
    // The marked statement, read here rather than a level deeper.
    p = t.end;
    // Looping here keeps a row of "#global" marks from using up nesting levels.
    goto again;
  case KL_TOK_INCLUDE:
    return includeStatement(t.end, line);
  case KL_TOK_ERROR:
    KLScriptMsgLineDot(st_, "lexical error", *line);
    return nullptr;
  default:
    drop(t);
    KLScriptMsgDot(st_, "Syntax error");
    return nullptr;
  }
}

const char* Compiler::statements(const char* p, int32_t* line, bool block)
{
  // Both exits of the loop leave the nesting level again; a refused entry needs no leaving.
  if (!KLScriptNestEnter(st_, *line))
    return nullptr;
  for (;;) {
    bool ended = false;
    const char* q = statement(p, line, block, &ended);
    // Outside block mode one statement is enough. At the end of a block q is the position of the
    // ending token, still unread.
    if (!q || ended || !block) {
      KLScriptNestLeave(st_);
      return q;
    }
    p = q;
  }
}

static KLScriptCode* compile(KLScriptFrame* frame, const char* text, bool trusted)
{
  // Stands in for a missing frame, so the code below can use one without testing for null.
  KLScriptFrame blank{};
  if (!frame)
    frame = &blank;
  // Text compiled while an untrusted run is active is untrusted as well.
  trusted = trusted && !KLScriptUntrustedActive();
  // Taken before the engine and the state are set up, and left only after the state is freed and
  // the frame's run state is back.
  KLScriptLockEnter();
  KLScriptEngineInit();
  KLScriptState st;
  KLScriptStateInit(&st, frame);
  st.trusted = trusted ? 1 : 0;
  if (!trusted)
    KLScriptUntrustedEnter();
  // The key's environment is created on first use, so that later compiles and runs with the same
  // key find it.
  if (frame->EnvironmentKey && !(st.env = KLScriptEnvFind(frame->EnvironmentKey)))
    st.env = KLScriptEnvCreate(nullptr, frame->EnvironmentKey);
  // The frame may already belong to an active run; its state is put back at the end.
  void* outerRun = frame->RunState;
  frame->RunState = &st;
  KLScriptCode* program = KLScriptCodeNew();
  bool ok = false;
  if (!program) {
    KLScriptError(&st, "%s", "Memory allocation error");
  } else {
    program->trusted = trusted ? 1 : 0;
    // A long text's program is given room at once, about an instruction per
    // three characters (what plain statements take), rather than being copied
    // into larger blocks as it grows. A failed guess only leaves the growth
    // to the emitter.
    const size_t length = text ? strlen(text) : 0;
    // Only texts above 65536 characters get room ahead: 300000 characters reserve 100000
    // instructions. The upper limit keeps the count within 32 bits.
    if (length > (size_t(1) << 16))
      KLScriptCodeReserve(program, int32_t(std::min<size_t>(length / 3, size_t(1) << 26)));
    st.code = program;
    Compiler c(&st, program);
    int32_t line = 1;
    ok = c.statements(text ? text : "", &line, true) != nullptr;
    st.code = nullptr;
  }
  KLScriptStateFree(&st);
  if (!trusted)
    KLScriptUntrustedLeave();
  frame->RunState = outerRun;
  KLScriptLockLeave();
  if (frame == &blank)
    KLScriptFreeMem(st.message);
  else
    frame->MessageText = st.message;
  // A failure is marked even when no step set the flag; a value that is already there is kept.
  if (!ok && !frame->ErrorFlag)
    frame->ErrorFlag = 1;
  return program;
}

}  // namespace klbc

KLScriptCode* KLScriptCompile(KLScriptFrame* frame, const char* text)
{
  return klbc::compile(frame, text, true);
}

KLScriptCode* KLScriptCompileUntrusted(KLScriptFrame* frame, const char* text)
{
  return klbc::compile(frame, text, false);
}
