// The bytecode compiler: reads the script language with the executor's lexer
// and grouping rules, keeps only the type of every intermediate value, and
// appends instructions to a program. Declarations take effect at compile time
// (so that later names resolve) and are emitted as well (so that the run
// creates them in its own scope).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "klbytecodeint.h"

namespace {

// Entries of the compile-time stack. Values and references stand for code
// already emitted (start is its first instruction); names are identifiers not
// resolved yet; operators carry the lexer's code (a call marker carries its
// argument count); types act as casts.
enum EntryKind { kValue, kRef, kName, kOp, kType };

struct Entry {
  int kind = kValue;
  KLScriptType* type = nullptr;
  uint32_t op = 0;
  int32_t argc = 0;
  const char* name = nullptr;
  int length = 0;
  int32_t start = -1;
};

struct Token {
  uint32_t kind = KL_TOK_END;
  KLScriptValue v{};
  const char* end = nullptr;
};

bool isOperand(const Entry& e)
{
  return e.kind == kValue || e.kind == kRef || e.kind == kName;
}

bool isOpLike(const Entry& e)
{
  return e.kind == kOp || e.kind == kType;
}

bool isStep(uint32_t op)
{
  return op == KL_OP_INC || op == KL_OP_DEC;
}

int precOf(const Entry& e)
{
  return KLScriptPrecedence(e.kind == kType ? KL_OP_CAST : e.op);
}

bool isNamed(const char* have, const char* name, int length)
{
  return have && strncmp(have, name, size_t(length)) == 0 && have[length] == 0;
}

// One declarator as written: pointer stars, a name or a nested declarator,
// then array and parameter-list suffixes.
struct Suffix {
  bool array = false;
  const char* expr = nullptr;   // array size text
  int32_t line = 0;
  KLScriptMember* params = nullptr;
  bool variadic = false;
};

struct Decl {
  int stars = 0;
  Decl* inner = nullptr;
  const char* name = nullptr;
  int length = 0;
  std::vector<Suffix> suffixes;

  Decl() = default;
  Decl(const Decl&) = delete;
  Decl& operator=(const Decl&) = delete;
  ~Decl()
  {
    delete inner;
    for (Suffix& s : suffixes)
      KLScriptMembersFree(s.params);
  }
};

// Conversions the interpreter can make, decided from the types alone (the
// table of the executor's conversion routine).
bool canConvert(KLScriptType* t, KLScriptType* s)
{
  if (!t || !s)
    return false;
  auto number = [](KLScriptType* x) {
    return x == klTypeInteger || x == klTypeUnsigned || x == klTypeWord || x == klTypeChar ||
           x == klTypeFloat || x == klTypeDouble;
  };
  bool special = KLScriptFindConversion(t, s) != nullptr;
  bool ptr = KLScriptTypeIsPointer(s);
  bool small = !KLScriptTypeIndirect(s) && s->size >= 1 && s->size <= 4;
  if (t == klTypeInteger || t == klTypeUnsigned)
    return number(s) || s == klTypeString || s == klTypeUnistring || s == klTypeAddress || ptr || special || small;
  if (t == klTypeFloat)
    return number(s) || special || small;
  if (t == klTypeDouble)
    return number(s) || special;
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
  if (t->kind == KL_TYPE_POINTER || t->kind == KL_TYPE_FUNCTION)
    return special || ptr || s == klTypeUnsigned || s == klTypeAddress || s == t ||
           (s->kind == KL_TYPE_ARRAY && s->base == t->base);
  if (t->kind == KL_TYPE_STRUCT)
    return special || s == t;
  return special || (t->kind == KL_TYPE_ALIAS && s == t);
}

class Compiler {
public:
  Compiler(KLScriptState* st, KLScriptCode* code) : st_(st), code_(code) {}

  const char* statements(const char* p, int32_t* line, bool block);

private:
  KLScriptState* st_;
  KLScriptCode* code_;
  std::vector<Entry> stack_;
  int32_t line_ = 0;           // line of the token being compiled, for messages
  bool pendingGlobal_ = false;

  // --- tokens and emission ---
  Token lex(const char* p, int32_t* line);
  static void drop(Token& t);
  Token peek(const char* p, int32_t line);
  int32_t emit(uint32_t op, int32_t operand);
  int32_t emitValue(uint32_t op, const KLScriptValue& v);
  int32_t nameOf(const char* name, int length, KLScriptType* type);
  bool memoryError();

  // --- expressions ---
  const char* expression(const char* p, int32_t* line);
  const char* callArguments(const char* p, int32_t* line);
  bool reduce(size_t first, bool full);
  bool resolve(size_t i, bool withDot);
  void replace(size_t c, size_t n, const Entry& result);
  void swapIfNeeded(const Entry& l, const Entry& r);
  bool applyPrefix(size_t c);
  bool applyPostfix(size_t c);
  bool applyBinary(size_t c);
  bool applyAssign(size_t c, uint32_t op);
  bool applyArith(size_t c, uint32_t op);
  bool applyCompare(size_t c, uint32_t op);
  bool applyMember(size_t c, bool arrow);
  bool applyIndex(size_t c);
  bool applyCall(size_t c);
  KLScriptVariable* findFunction(const char* name, int length, size_t firstArg, int32_t argc);
  Entry value(KLScriptType* type, int32_t start, int kind = kValue)
  {
    Entry e;
    e.kind = kind;
    e.type = type;
    e.start = start;
    return e;
  }

  // --- statements ---
  const char* statement(const char* p, int32_t* line, bool block, bool* ended);
  const char* single(const char* p, int32_t* line)
  {
    bool ended = false;
    return statement(p, line, false, &ended);
  }
  const char* expressionStatement(const char* p, int32_t* line, bool pop);
  const char* ifStatement(const char* p, int32_t* line);
  const char* whileStatement(const char* p, int32_t* line);
  const char* forStatement(const char* p, int32_t* line);
  const char* expressionList(const char* p, int32_t* line, uint32_t end, bool* badSeparator, bool pop = false);
  const char* returnStatement(const char* p, int32_t* line);
  const char* includeStatement(const char* p, int32_t* line);
  const char* declaration(const char* p, int32_t* line, KLScriptType* base);
  const char* initializer(const char* p, int32_t* line, int32_t nameIndex, KLScriptType* type);
  const char* functionBody(const char* p, int32_t* line, int32_t nameIndex, KLScriptType* type);
  const char* parseDecl(const char* p, int32_t* line, Decl& d, int depth);
  const char* parseParams(const char* p, int32_t* line, Suffix& s);
  bool build(KLScriptType* base, Decl& d, const Suffix* compiled, KLScriptType** out);
  bool arraySize(const Suffix& s, uint32_t* count);
  void patchLoop(int32_t from, int32_t to, int32_t breakTarget, int32_t continueTarget);
  void patch(int32_t at, int32_t target) { code_->instructions[at].operand.i = target - at; }
};

// ---------------------------------------------------------------------------
// Tokens and emission

Token Compiler::lex(const char* p, int32_t* line)
{
  Token t;
  t.end = KLScriptLex(p, &t.kind, &t.v, line);
  return t;
}

void Compiler::drop(Token& t)
{
  if (t.kind == KL_TOK_STRING) {
    KLScriptFreeMem(t.v.s);
    t.v.s = nullptr;
  }
}

// The next token without consuming it.
Token Compiler::peek(const char* p, int32_t line)
{
  Token t = lex(p, &line);
  drop(t);
  return t;
}

bool Compiler::memoryError()
{
  KLScriptMsg(st_, "Memory allocation error");
  return false;
}

int32_t Compiler::emit(uint32_t op, int32_t operand)
{
  int32_t at = KLScriptCodeEmit(code_, op, operand);
  if (at < 0)
    memoryError();
  return at;
}

int32_t Compiler::emitValue(uint32_t op, const KLScriptValue& v)
{
  int32_t at = KLScriptCodeEmit(code_, op, v);
  if (at < 0)
    memoryError();
  return at;
}

int32_t Compiler::nameOf(const char* name, int length, KLScriptType* type)
{
  int32_t at = KLScriptCodeAddName(code_, name, length, type);
  if (at < 0)
    memoryError();
  return at;
}

// ---------------------------------------------------------------------------
// Expressions

void Compiler::replace(size_t c, size_t n, const Entry& result)
{
  stack_.erase(stack_.begin() + long(c) + 1, stack_.begin() + long(c + n));
  stack_[c] = result;
}

// The right operand's code came first: the machine must exchange them.
void Compiler::swapIfNeeded(const Entry& l, const Entry& r)
{
  if (r.start < l.start)
    emit(KL_BC_SWAP, 0);
}

// A name operand is looked up and pushed now.
bool Compiler::resolve(size_t i, bool withDot)
{
  Entry& e = stack_[i];
  if (e.kind != kName)
    return true;
  KLScriptVariable* v = KLScriptVarFind(st_, e.name, e.length);
  if (!v) {
    if (withDot)
      KLScriptMsgNameDot(st_, "unknown variable", e.name, e.length);
    else
      KLScriptMsgName(st_, "unknown variable", e.name, e.length);
    return false;
  }
  int32_t n = nameOf(v->name, -1, v->type);
  int32_t at = n < 0 ? -1 : emit(KL_BC_PUSH_VAR, n);
  if (at < 0)
    return false;
  stack_[i] = value(v->type, at, kRef);
  return true;
}

bool Compiler::applyAssign(size_t c, uint32_t op)
{
  if (stack_[c].kind != kName && stack_[c].kind != kRef) {
    KLScriptMsgDot(st_, "illegal assignment");
    return false;
  }
  bool known = stack_[c].kind == kRef || KLScriptVarFind(st_, stack_[c].name, stack_[c].length);
  if (known && !resolve(c, false))
    return false;
  if (!resolve(c + 2, false))
    return false;
  if (!known) {
    // An unknown name is declared by the assignment, with the value's type.
    Entry& l = stack_[c];
    KLScriptType* t = stack_[c + 2].type;
    if (!t) {
      KLScriptMsgDot(st_, "illegal assignment");
      return false;
    }
    KLScriptVariable* v = KLScriptVarCreate(st_, l.name, t, l.length);
    if (!v)
      return memoryError();
    int32_t n = nameOf(v->name, -1, t);
    if (n < 0 || emit(KL_BC_NEW_VAR, n) < 0)
      return false;
    int32_t at = emit(KL_BC_PUSH_VAR, n);
    if (at < 0)
      return false;
    stack_[c] = value(t, at, kRef);
  }
  const Entry l = stack_[c], r = stack_[c + 2];
  swapIfNeeded(l, r);
  uint32_t code = op == KL_OP_ASSIGN       ? KL_BC_ASSIGN
                  : op == KL_OP_ADD_ASSIGN ? KL_BC_ADD_ASSIGN
                  : op == KL_OP_SUB_ASSIGN ? KL_BC_SUB_ASSIGN
                  : op == KL_OP_MUL_ASSIGN ? KL_BC_MUL_ASSIGN
                                           : KL_BC_DIV_ASSIGN;
  if (emit(code, 0) < 0)
    return false;
  replace(c, 3, value(r.type, l.start < r.start ? l.start : r.start));
  return true;
}

bool Compiler::applyArith(size_t c, uint32_t op)
{
  if (!resolve(c, true) || !resolve(c + 2, true))
    return false;
  const Entry l = stack_[c], r = stack_[c + 2];
  swapIfNeeded(l, r);
  uint32_t code = op == KL_OP_ADD ? KL_BC_ADD : op == KL_OP_SUB ? KL_BC_SUB : op == KL_OP_MUL ? KL_BC_MUL : KL_BC_DIV;
  if (emit(code, 0) < 0)
    return false;
  KLScriptType* lt = l.type;
  KLScriptType* rt = r.type;
  KLScriptType* t = nullptr;
  bool addSub = op == KL_OP_ADD || op == KL_OP_SUB;
  auto elementPointer = [&](KLScriptType* a) { return KLScriptTypeDerive(st_, a->base, KL_TYPE_POINTER, 0); };
  if (op == KL_OP_ADD && lt && (lt == klTypeString || KLScriptTypeIsPointer(lt)))
    t = lt;
  else if (op == KL_OP_SUB && lt && KLScriptTypeIsPointer(lt))
    t = rt == lt ? klTypeInteger : lt;  // the distance of two pointers is a number
  else if (addSub && rt && KLScriptTypeIsPointer(rt))
    t = rt;
  else if (addSub && lt && lt->kind == KL_TYPE_ARRAY)
    t = elementPointer(lt);
  else if (addSub && rt && rt->kind == KL_TYPE_ARRAY)
    t = elementPointer(rt);
  else if (lt == klTypeDouble || rt == klTypeDouble)
    t = klTypeDouble;
  else if (lt == klTypeFloat || rt == klTypeFloat)
    t = klTypeFloat;
  else if (lt == klTypeInteger || rt == klTypeInteger)
    t = klTypeInteger;
  if (!t) {
    // The pair has no arithmetic; the code stays and the value counts as an
    // integer.
    KLScriptError(st_, "Illegal operand type (%s %d)", "line", line_);
    t = klTypeInteger;
  }
  replace(c, 3, value(t, l.start < r.start ? l.start : r.start));
  return true;
}

bool Compiler::applyCompare(size_t c, uint32_t op)
{
  if (!resolve(c, true) || !resolve(c + 2, true))
    return false;
  const Entry l = stack_[c], r = stack_[c + 2];
  bool symmetric = op == KL_OP_EQ || op == KL_OP_NE || op == KL_OP_LAND || op == KL_OP_LOR;
  if (!symmetric)
    swapIfNeeded(l, r);
  uint32_t code;
  switch (op) {
  case KL_OP_NE: code = KL_BC_NE; break;
  case KL_OP_LT: code = KL_BC_LT; break;
  case KL_OP_LE: code = KL_BC_LE; break;
  case KL_OP_GT: code = KL_BC_GT; break;
  case KL_OP_GE: code = KL_BC_GE; break;
  case KL_OP_LAND: code = KL_BC_AND; break;
  case KL_OP_LOR: code = KL_BC_OR; break;
  default: code = KL_BC_EQ; break;
  }
  if (emit(code, 0) < 0)
    return false;
  replace(c, 3, value(klTypeInteger, l.start < r.start ? l.start : r.start));
  return true;
}

bool Compiler::applyMember(size_t c, bool arrow)
{
  if (stack_[c + 2].kind != kName) {
    KLScriptMsgDots(st_, "Syntax error");
    return false;
  }
  if (!resolve(c, false))
    return false;
  const Entry l = stack_[c];
  const Entry m = stack_[c + 2];
  KLScriptType* t = l.type;
  if (arrow) {
    if (!t || t->kind != KL_TYPE_POINTER) {
      KLScriptMsgDots(st_, "Syntax error");
      return false;
    }
    if (emit(KL_BC_DEREF, 0) < 0)
      return false;
    t = t->base;
  }
  if (!t) {
    KLScriptError(st_, "%s'%s' is not structure type", KL_MSG_PREFIX, KLScriptTypeName(t));
    return false;
  }
  if (KLScriptVariable* fn = KLScriptFindMember(m.name, m.length, t)) {
    // A method: the global function of that name taking the value.
    int32_t n = nameOf(fn->name, -1, fn->type);
    if (n < 0 || emit(KL_BC_PUSH_VAR, n) < 0 || emit(KL_BC_CALL, 1) < 0)
      return false;
    replace(c, 3, value(fn->type->base, l.start));
    return true;
  }
  if (KLScriptVariable* fn = KLScriptFindFieldAccess(t)) {
    std::string field(m.name, size_t(m.length));
    int32_t lit = KLScriptCodeAddLiteral(code_, klTypeString, field.c_str());
    if (lit < 0)
      return memoryError();
    int32_t n = nameOf(fn->name, -1, fn->type);
    if (n < 0 || emit(KL_BC_PUSH_VAR, lit) < 0 || emit(KL_BC_PUSH_VAR, n) < 0 || emit(KL_BC_CALL, 2) < 0)
      return false;
    replace(c, 3, value(fn->type->base, l.start));
    return true;
  }
  KLScriptType* s = KLScriptTypeResolve(t);
  if (!s || s->kind != KL_TYPE_STRUCT) {
    KLScriptError(st_, "%s'%s' is not structure type", KL_MSG_PREFIX, KLScriptTypeName(t));
    return false;
  }
  int32_t position = 0;
  KLScriptMember* found = nullptr;
  for (KLScriptMember* mm = s->members; mm; mm = mm->next, ++position)
    if (isNamed(mm->name, m.name, m.length)) {
      found = mm;
      break;
    }
  if (!found) {
    KLScriptError(st_, "%s'%.*s' is not a member of '%s'", KL_MSG_PREFIX, m.length, m.name, KLScriptTypeName(t));
    return false;
  }
  if (emit(KL_BC_PUSH_INT, position) < 0 || emit(KL_BC_INDEX, 0) < 0)
    return false;
  replace(c, 3, value(found->type, l.start, kRef));
  return true;
}

bool Compiler::applyIndex(size_t c)
{
  if (!resolve(c, false))
    return false;
  if (stack_[c + 2].kind != kValue && stack_[c + 2].kind != kRef) {
    KLScriptMsgDot(st_, "illegal expression");
    return false;
  }
  const Entry l = stack_[c], r = stack_[c + 2];
  KLScriptType* t = l.type;
  KLScriptType* rt = KLScriptTypeResolve(t);
  swapIfNeeded(l, r);
  int32_t start = l.start < r.start ? l.start : r.start;
  if (rt && (rt->kind == KL_TYPE_POINTER || rt->kind == KL_TYPE_ARRAY)) {
    if (emit(KL_BC_INDEX, 0) < 0)
      return false;
    replace(c, 3, value(rt->base, start, kRef));
    return true;
  }
  if (t && t == klTypeString) {
    if (emit(KL_BC_INDEX, 0) < 0)
      return false;
    replace(c, 3, value(klTypeChar, start));
    return true;
  }
  if (KLScriptVariable* fn = t ? KLScriptFindIndexAccess(t) : nullptr) {
    int32_t n = nameOf(fn->name, -1, fn->type);
    if (n < 0 || emit(KL_BC_PUSH_VAR, n) < 0 || emit(KL_BC_CALL, 2) < 0)
      return false;
    replace(c, 3, value(fn->type->base, start));
    return true;
  }
  KLScriptError(st_, "%s'%s' type is not array.", KL_MSG_PREFIX, KLScriptTypeName(t));
  return false;
}

bool Compiler::applyBinary(size_t c)
{
  uint32_t op = stack_[c + 1].op;
  switch (op) {
  case KL_OP_ASSIGN:
  case KL_OP_ADD_ASSIGN:
  case KL_OP_SUB_ASSIGN:
  case KL_OP_MUL_ASSIGN:
  case KL_OP_DIV_ASSIGN:
    return applyAssign(c, op);
  case KL_OP_ADD:
  case KL_OP_SUB:
  case KL_OP_MUL:
  case KL_OP_DIV:
    return applyArith(c, op);
  case KL_OP_EQ:
  case KL_OP_NE:
  case KL_OP_LT:
  case KL_OP_LE:
  case KL_OP_GT:
  case KL_OP_GE:
  case KL_OP_LAND:
  case KL_OP_LOR:
    return applyCompare(c, op);
  case KL_OP_DOT:
    return applyMember(c, false);
  case KL_OP_ARROW:
    return applyMember(c, true);
  case KL_OP_INDEX:
    return applyIndex(c);
  case KL_OP_CALL:
    KLScriptMsgDot(st_, "illegal expression");
    return false;
  default:
    KLScriptMsgDot(st_, "unsupported operation");
    return false;
  }
}

bool Compiler::applyPrefix(size_t c)
{
  const Entry pe = stack_[c];
  if (pe.kind == kType) {
    if (!resolve(c + 1, true))
      return false;
    const Entry o = stack_[c + 1];
    int32_t t = KLScriptCodeAddType(code_, pe.type);
    if (t < 0)
      return memoryError();
    if (emit(KL_BC_CONVERT, t) < 0)
      return false;
    replace(c, 2, value(pe.type, o.start));
    return true;
  }
  uint32_t op = pe.op;
  switch (op) {
  case KL_OP_INC:
  case KL_OP_DEC: {
    if (stack_[c + 1].kind == kValue) {
      // Not a variable: nothing to change, the value stays as it is.
      KLScriptError(st_, "%scan't apply '%s' to '%s' type.", KL_MSG_PREFIX, op == KL_OP_INC ? "++" : "--",
                    KLScriptTypeName(stack_[c + 1].type));
      replace(c, 2, stack_[c + 1]);
      return true;
    }
    if (!resolve(c + 1, true))
      return false;
    const Entry o = stack_[c + 1];
    if (emit(op == KL_OP_INC ? KL_BC_PRE_INC : KL_BC_PRE_DEC, 0) < 0)
      return false;
    replace(c, 2, value(o.type, o.start, kRef));
    return true;
  }
  case KL_OP_SUB:
  case KL_OP_NOT: {
    if (!resolve(c + 1, true))
      return false;
    const Entry o = stack_[c + 1];
    if (emit(op == KL_OP_SUB ? KL_BC_NEGATIVE : KL_BC_NOT, 0) < 0)
      return false;
    replace(c, 2, value(o.type, o.start));
    return true;
  }
  case KL_OP_MUL: {
    if (!resolve(c + 1, true))
      return false;
    const Entry o = stack_[c + 1];
    if (!o.type || o.type->kind != KL_TYPE_POINTER) {
      KLScriptError(st_, "%scan't apply '*' to '%s' type.", KL_MSG_PREFIX, KLScriptTypeName(o.type));
      return false;
    }
    if (emit(KL_BC_DEREF, 0) < 0)
      return false;
    replace(c, 2, value(o.type->base, o.start, kRef));
    return true;
  }
  case KL_OP_BAND: {
    if (stack_[c + 1].kind == kValue || !resolve(c + 1, true)) {
      if (stack_[c + 1].kind == kValue)
        KLScriptMsgDot(st_, "unsupported operation");
      return false;
    }
    const Entry o = stack_[c + 1];
    KLScriptType* pt = o.type ? KLScriptTypeDerive(st_, o.type, KL_TYPE_POINTER, 0) : nullptr;
    if (!pt) {
      KLScriptMsgDot(st_, "unsupported operation");
      return false;
    }
    if (emit(KL_BC_ADDRESS, 0) < 0)
      return false;
    replace(c, 2, value(pt, o.start));
    return true;
  }
  default:
    KLScriptMsgDot(st_, "unsupported operation");
    return false;
  }
}

bool Compiler::applyPostfix(size_t c)
{
  uint32_t op = stack_[c + 1].op;
  if (!isStep(op)) {
    KLScriptMsgDot(st_, "unsupported operation");
    return false;
  }
  if (stack_[c].kind == kValue) {
    KLScriptError(st_, "%s", "Illegal decrement argument");
    replace(c, 2, stack_[c]);
    return true;
  }
  if (!resolve(c, true))
    return false;
  const Entry o = stack_[c];
  if (emit(op == KL_OP_INC ? KL_BC_POST_INC : KL_BC_POST_DEC, 0) < 0)
    return false;
  replace(c, 2, value(o.type, o.start, kRef));
  return true;
}

// The type an argument has when it is matched against a parameter: an array
// stands for a pointer to its first element.
KLScriptType* argumentType(KLScriptState* st, KLScriptType* t)
{
  if (t && t->kind == KL_TYPE_ARRAY)
    return KLScriptTypeDerive(st, t->base, KL_TYPE_POINTER, 0);
  return t;
}

KLScriptVariable* Compiler::findFunction(const char* name, int length, size_t firstArg, int32_t argc)
{
  auto fits = [&](KLScriptVariable* v, bool global) {
    if (!v->type || v->type->kind != KL_TYPE_FUNCTION || !isNamed(v->name, name, length))
      return false;
    if (global && !strcmp(v->name, "Conversion"))
      return false;
    KLScriptType* ft = v->type;
    bool variadic = ft->flags & KL_TYPE_VARIADIC;
    if (variadic ? int32_t(ft->count) > argc : int32_t(ft->count) != argc)
      return false;
    size_t i = firstArg;
    for (KLScriptMember* m = ft->members; m && i < firstArg + size_t(argc); m = m->next, ++i)
      if (!m->type || m->type != argumentType(st_, stack_[i].type))
        return false;
    return true;
  };
  KLScriptVariable* lists[3] = {st_->funcLocals, st_->runLocals, st_->env ? st_->env->vars : nullptr};
  for (KLScriptVariable* l : lists)
    for (KLScriptVariable* v = l; v; v = v->next)
      if (fits(v, false))
        return v;
  KLScriptLockEnter();
  KLScriptVariable* found = nullptr;
  for (KLScriptVariable* v = KLScriptGlobalVars(); v && !found; v = v->next)
    if (fits(v, true))
      found = v;
  KLScriptLockLeave();
  return found;
}

// name, call marker, arguments: the call is made and its result goes on top
// of the compile-time stack.
bool Compiler::applyCall(size_t c)
{
  int32_t argc = stack_[c + 1].argc;
  size_t firstArg = c + 2;
  if (argc < 0 || stack_.size() < firstArg + size_t(argc)) {
    KLScriptMsgDot(st_, "illegal expression");
    return false;
  }
  int32_t start = -1;
  for (size_t i = firstArg; i < firstArg + size_t(argc); ++i) {
    if (stack_[i].kind != kValue && stack_[i].kind != kRef) {
      KLScriptMsgDot(st_, "illegal expression");
      return false;
    }
    if (start < 0 || stack_[i].start < start)
      start = stack_[i].start;
  }
  const Entry fn = stack_[c];
  KLScriptVariable* v = findFunction(fn.name, fn.length, firstArg, argc);
  if (!v) {
    KLScriptMsgNameDot(st_, "unknown function", fn.name, fn.length);
    return false;
  }
  int32_t n = nameOf(v->name, -1, v->type);
  int32_t at = n < 0 ? -1 : emit(KL_BC_PUSH_VAR, n);
  if (at < 0 || emit(KL_BC_CALL, argc) < 0)
    return false;
  stack_.erase(stack_.begin() + long(c), stack_.begin() + long(firstArg) + argc);
  stack_.push_back(value(v->type->base, start < 0 ? at : start));
  return true;
}

// Applies operators from the first entry on, by precedence with equal levels
// grouping from the right. A partial reduction (after each operator) leaves
// alone what later tokens may still bind; the full one ends the expression.
bool Compiler::reduce(size_t first, bool full)
{
  size_t c = first;
  for (;;) {
    size_t size = stack_.size();
    if (size <= first)
      return !full;
    if (size - first == 1) {
      if (!full)
        return true;
      Entry& e = stack_[first];
      if (e.kind == kName)
        return resolve(first, false);
      if (e.kind == kOp) {
        KLScriptMsgDot(st_, "illegal expression");
        return false;
      }
      return true;
    }
    if (c + 1 >= size) {
      if (!full)
        return true;
      KLScriptMsgDot(st_, "illegal expression");
      return false;
    }
    Entry& e = stack_[c];
    Entry& next = stack_[c + 1];
    size_t rest = size - c;
    bool ok;
    if (e.kind == kName && next.kind == kOp && next.op == KL_OP_CALL) {
      if (!full)
        return true;
      ok = applyCall(c);
    } else if (e.kind == kType && next.kind == kOp && next.op != KL_OP_CALL) {
      if (next.op != KL_OP_MUL) {
        KLScriptMsgDot(st_, "Syntax error");
        return false;
      }
      KLScriptType* pt = KLScriptTypeDerive(st_, e.type, KL_TYPE_POINTER, 0);
      if (!pt)
        return memoryError();
      e.type = pt;
      stack_.erase(stack_.begin() + long(c) + 1);
      ok = true;
    } else if (isOpLike(e)) {
      if (!isOperand(next)) {
        ++c;
        continue;
      }
      if (rest == 2) {
        if (!full)
          return true;
        ok = applyPrefix(c);
      } else if (isOpLike(stack_[c + 2])) {
        if (precOf(e) <= precOf(stack_[c + 2])) {
          ++c;
          continue;
        }
        ok = applyPrefix(c);
      } else {
        KLScriptMsgDot(st_, "illegal expression");
        return false;
      }
    } else {
      if (next.kind != kOp) {
        KLScriptMsgDot(st_, "illegal expression");
        return false;
      }
      if (rest == 2) {
        if (!isStep(next.op) && !full)
          return true;
        ok = applyPostfix(c);
      } else {
        Entry& x2 = stack_[c + 2];
        if (x2.kind == kType) {
          c += 2;
          continue;
        }
        if (x2.kind == kOp) {
          // An operand followed by two operators: the first is postfix only
          // when it is ++ or --; otherwise the second is a prefix operator.
          if (!isStep(next.op)) {
            c += 2;
            continue;
          }
          ok = applyPostfix(c);
        } else if (rest == 3) {
          if (!full)
            return true;
          ok = applyBinary(c);
        } else if (isOpLike(stack_[c + 3])) {
          if (precOf(stack_[c + 3]) >= precOf(next)) {
            c += 2;
            continue;
          }
          ok = applyBinary(c);
        } else {
          KLScriptMsgDot(st_, "illegal expression");
          return false;
        }
      }
    }
    if (!ok)
      return false;
    c = first;
  }
}

const char* Compiler::callArguments(const char* p, int32_t* line)
{
  size_t marker = stack_.size() - 1;
  Token t = peek(p, *line);
  if (t.kind == KL_TOK_RPAREN)
    return lex(p, line).end;
  for (;;) {
    const char* e = expression(p, line);
    if (!e)
      return nullptr;
    ++stack_[marker].argc;
    t = lex(e, line);
    drop(t);
    if (t.kind == KL_TOK_COMMA) {
      p = t.end;
      continue;
    }
    if (t.kind == KL_TOK_RPAREN)
      return t.end;
    KLScriptMsg(st_, "invalid function call syntax");
    return nullptr;
  }
}

// Compiles one expression up to ";", ",", ")", "]" or the end (not
// consumed). On success exactly one entry more is on the stack.
const char* Compiler::expression(const char* p, int32_t* line)
{
  if (!KLScriptNestEnter(st_, *line))
    return nullptr;
  size_t first = stack_.size();
  const char* result = nullptr;
  bool ok = true;
  while (ok && !result) {
    int32_t before = *line;
    Token t = lex(p, line);
    line_ = *line;
    switch (t.kind) {
    case KL_TOK_INT:
    case KL_TOK_FLOAT:
    case KL_TOK_CHAR:
    case KL_TOK_UNSIGNED:
    case KL_TOK_ADDRESS: {
      KLScriptValue v{};
      KLScriptType* type;
      uint32_t op;
      switch (t.kind) {
      case KL_TOK_INT: op = KL_BC_PUSH_INT; type = klTypeInteger; v.i = t.v.i; break;
      case KL_TOK_FLOAT: op = KL_BC_PUSH_FLOAT; type = klTypeFloat; v.f = t.v.f; break;
      case KL_TOK_CHAR: op = KL_BC_PUSH_CHAR; type = klTypeChar; v.b[0] = t.v.b[0]; break;
      case KL_TOK_UNSIGNED: op = KL_BC_PUSH_UNSIGNED; type = klTypeUnsigned; v.u = t.v.u; break;
      default:
        op = KL_BC_PUSH_UNSIGNED;
        type = klTypeAddress;
        v.a = t.v.a;
        v.b[8] = KL_BC_WIDE;
        break;
      }
      int32_t at = emitValue(op, v);
      ok = at >= 0;
      if (ok)
        stack_.push_back(value(type, at));
      p = t.end;
      break;
    }
    case KL_TOK_STRING: {
      int32_t n = KLScriptCodeAddLiteral(code_, klTypeString, t.v.s);
      drop(t);
      int32_t at = n < 0 ? -1 : emit(KL_BC_PUSH_VAR, n);
      if (n < 0)
        memoryError();
      ok = at >= 0;
      if (ok)
        stack_.push_back(value(klTypeString, at));
      p = t.end;
      break;
    }
    case KL_TOK_OP: {
      Entry e;
      e.kind = kOp;
      e.op = t.v.u;
      stack_.push_back(e);
      ok = reduce(first, false);
      p = t.end;
      break;
    }
    case KL_TOK_LPAREN: {
      const char* e = expression(t.end, line);
      if (!e) {
        ok = false;
        break;
      }
      Token close = lex(e, line);
      drop(close);
      if (close.kind != KL_TOK_RPAREN) {
        KLScriptMsgLine(st_, "missing ')'", *line);
        ok = false;
        break;
      }
      p = close.end;
      break;
    }
    case KL_TOK_LBRACKET: {
      Entry e;
      e.kind = kOp;
      e.op = KL_OP_INDEX;
      stack_.push_back(e);
      if (!reduce(first, false)) {
        ok = false;
        break;
      }
      const char* x = expression(t.end, line);
      if (!x) {
        ok = false;
        break;
      }
      Token close = lex(x, line);
      drop(close);
      if (close.kind != KL_TOK_RBRACKET) {
        KLScriptMsgLine(st_, "missing ']'", *line);
        ok = false;
        break;
      }
      p = close.end;
      break;
    }
    case KL_TOK_IDENT: {
      const char* name = t.v.s;
      int length = int(t.end - name);
      p = t.end;
      Token next = peek(p, *line);
      if (next.kind == KL_TOK_LPAREN) {
        Entry n;
        n.kind = kName;
        n.name = name;
        n.length = length;
        stack_.push_back(n);
        Entry marker;
        marker.kind = kOp;
        marker.op = KL_OP_CALL;
        stack_.push_back(marker);
        p = callArguments(lex(p, line).end, line);
        ok = p != nullptr;
        break;
      }
      if (KLScriptType* type = KLScriptTypeFind(st_, name, length)) {
        Entry e;
        e.kind = kType;
        e.type = type;
        stack_.push_back(e);
      } else if (length == 4 && !strncmp(name, "NULL", 4)) {
        int32_t at = emit(KL_BC_PUSH_UNSIGNED, 0);
        ok = at >= 0;
        if (ok)
          stack_.push_back(value(klTypeUnsigned, at));
      } else if (KLScriptVariable* fn = KLScriptFindParameterless(name, length)) {
        // A global function without parameters is called without parentheses.
        int32_t n = nameOf(fn->name, -1, fn->type);
        int32_t at = n < 0 ? -1 : emit(KL_BC_PUSH_VAR, n);
        ok = at >= 0 && emit(KL_BC_CALL, 0) >= 0;
        if (ok)
          stack_.push_back(value(fn->type->base, at));
      } else {
        Entry e;
        e.kind = kName;
        e.name = name;
        e.length = length;
        stack_.push_back(e);
      }
      break;
    }
    case KL_TOK_END:
    case KL_TOK_RPAREN:
    case KL_TOK_COMMA:
    case KL_TOK_RBRACKET:
    case KL_TOK_SEMI:
      *line = before;
      result = p;
      break;
    case KL_TOK_ERROR:
      KLScriptMsgLine(st_, "lexical error", *line);
      ok = false;
      break;
    default:
      drop(t);
      KLScriptMsgLine(st_, "Syntax error", *line);
      ok = false;
      break;
    }
  }
  if (ok) {
    // An empty expression fails without a message of its own.
    ok = stack_.size() > first && reduce(first, true);
    if (ok && (stack_.size() != first + 1 || stack_[first].kind == kOp)) {
      KLScriptMsgDot(st_, "illegal expression");
      ok = false;
    }
  }
  KLScriptNestLeave(st_);
  if (!ok) {
    stack_.resize(first);
    return nullptr;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Declarators

const char* Compiler::parseParams(const char* p, int32_t* line, Suffix& s)
{
  KLScriptMember** tail = &s.params;
  Token t = peek(p, *line);
  if (t.kind == KL_TOK_RPAREN)
    return lex(p, line).end;
  for (;;) {
    t = lex(p, line);
    drop(t);
    if (t.kind == KL_TOK_ELLIPSIS) {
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
    if (!p || !build(base, d, nullptr, &type))
      return nullptr;
    const Decl* named = &d;
    while (!named->name && named->inner)
      named = named->inner;
    auto* m = static_cast<KLScriptMember*>(calloc(1, sizeof(KLScriptMember)));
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
  if (depth > 32 || !KLScriptNestEnter(st_, *line))
    return nullptr;
  struct Leave {
    KLScriptState* st;
    ~Leave() { KLScriptNestLeave(st); }
  } leave{st_};
  int32_t before = *line;
  Token t = lex(p, line);
  while (t.kind == KL_TOK_OP && t.v.u == KL_OP_MUL) {
    ++d.stars;
    p = t.end;
    before = *line;
    t = lex(p, line);
  }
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
      d.suffixes.emplace_back();
      p = parseParams(t.end, line, d.suffixes.back());
      if (!p)
        return nullptr;
      break;
    }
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
  int32_t line = s.line;
  int32_t at = st_->count;
  const char* e = KLScriptExpression(s.expr, st_, &line, 1);
  int32_t n = 0;
  bool ok = e && st_->count == at + 1 &&
            KLScriptConvert(st_, &n, klTypeInteger, &st_->stack[at].value, st_->stack[at].type) && n > 0;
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
    if (!t) {
      KLScriptMsg(st_, "type definition syntax error");
      return false;
    }
    if (!(t = KLScriptTypeDerive(st_, t, KL_TYPE_POINTER, 0)))
      return memoryError();
  }
  for (size_t i = d.suffixes.size(); i-- > 0;) {
    Suffix& s = d.suffixes[i];
    if (s.array) {
      uint32_t count = 0;
      if (!t) {
        KLScriptMsg(st_, "type definition syntax error");
        return false;
      }
      if (&s != compiled && !arraySize(s, &count))
        return false;
      if (!(t = KLScriptTypeArray(st_, t, count))) {
        KLScriptMsgLine(st_, "illegal index", s.line);
        return false;
      }
    } else {
      t = KLScriptTypeFunction(st_, t, s.params, s.variadic);
      s.params = nullptr;
      if (!t)
        return memoryError();
    }
  }
  if (d.inner)
    return build(t, *d.inner, compiled, out);
  *out = t;
  return true;
}

// The array step that makes the declared variable itself an array: the last
// step applied, when it is an array suffix.
const Suffix* lastArray(const Decl& d)
{
  if (d.inner) {
    const Decl* in = d.inner;
    bool innerSteps = false;
    for (const Decl* x = in; x; x = x->inner)
      innerSteps = innerSteps || x->stars || !x->suffixes.empty();
    if (innerSteps)
      return lastArray(*in);
  }
  if (!d.suffixes.empty())
    return d.suffixes.front().array ? &d.suffixes.front() : nullptr;
  return nullptr;
}

const char* nameIn(const Decl& d, int* length)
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
  int32_t at = *line;
  Token t = lex(p, &at);
  drop(t);
  switch (t.kind) {
  case KL_TOK_INT:
  case KL_TOK_FLOAT:
  case KL_TOK_STRING:
  case KL_TOK_UNSIGNED:
  case KL_TOK_ADDRESS:
  case KL_TOK_OP:
  case KL_TOK_IDENT:
  case KL_TOK_LPAREN:
    break;
  default:
    KLScriptMsgLine(st_, "illegal or unsupported initializer", at);
    return nullptr;
  }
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
  body->trusted = code_->trusted;
  KLScriptCodeName& entry = code_->names[nameIndex];
  if (entry.bodyFlag == KL_BC_BODY)
    KLScriptFree(static_cast<KLScriptCode*>(entry.value.p));
  entry.value = KLScriptValue{};
  entry.value.p = body;
  entry.bodyFlag = KL_BC_BODY;

  // The body is compiled into its own program, with the parameters as its
  // first names and as the function's locals.
  KLScriptCode* outer = code_;
  std::vector<Entry> outerStack;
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
    if (compiled) {
      int32_t sizeLine = compiled->line;
      if (!expression(compiled->expr, &sizeLine))
        break;
      stack_.pop_back();
    }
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
    if (t.kind == KL_TOK_COMMA) {
      p = t.end;
      continue;
    }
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
  stack_.pop_back();
  int32_t before = *line;
  Token t = lex(e, line);
  drop(t);
  if ((t.kind == KL_TOK_SEMI || t.kind == KL_TOK_COMMA) && pop && emit(KL_BC_POP, 0) < 0)
    return nullptr;
  if (t.kind == KL_TOK_SEMI)
    return t.end;
  if (t.kind == KL_TOK_END || t.kind == KL_TOK_RBRACE) {
    *line = before;
    return e;
  }
  KLScriptMsgDot(st_, "Syntax error");
  return nullptr;
}

const char* Compiler::ifStatement(const char* p, int32_t* line)
{
  Token t = lex(p, line);
  drop(t);
  if (t.kind != KL_TOK_LPAREN) {
    KLScriptMsgDot(st_, "illegal 'if' statement syntax");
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
  int32_t test = emit(KL_BC_IF_FALSE, 0);
  if (test < 0)
    return nullptr;
  p = single(t.end, line);
  if (!p)
    return nullptr;
  int32_t before = *line;
  Token e2 = lex(p, line);
  drop(e2);
  if (e2.kind != KL_TOK_ELSE) {
    *line = before;
    patch(test, code_->count);
    return p;
  }
  int32_t skip = emit(KL_BC_JUMP, 0);
  if (skip < 0)
    return nullptr;
  patch(test, skip + 1);
  p = single(e2.end, line);
  if (!p)
    return nullptr;
  patch(skip, code_->count);
  return p;
}

// Break and continue marks between from and to become jumps.
void Compiler::patchLoop(int32_t from, int32_t to, int32_t breakTarget, int32_t continueTarget)
{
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
  int32_t loop = code_->count;
  Token t = lex(p, line);
  drop(t);
  if (t.kind != KL_TOK_LPAREN) {
    KLScriptMsgDot(st_, "illegal 'while' statement syntax");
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
  int32_t test = emit(KL_BC_IF_FALSE, 0);
  if (test < 0)
    return nullptr;
  p = single(t.end, line);
  if (!p)
    return nullptr;
  int32_t back = emit(KL_BC_JUMP, 0);
  if (back < 0)
    return nullptr;
  patch(back, loop);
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
  int32_t condition = code_->count;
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
  int32_t stepLine = *line;
  p = expressionList(step, line, KL_TOK_RPAREN, &bad);
  if (!p) {
    if (bad)
      KLScriptMsgDot(st_, "illegal 'for' statement syntax");
    return nullptr;
  }
  code_->count = test + 1;
  p = single(p, line);
  if (!p)
    return nullptr;
  patchLoop(test, code_->count, -1, code_->count);
  // The step's messages were given the first time.
  char* said = st_->message ? KLScriptStrDup(st_->message) : nullptr;
  int32_t again = stepLine;
  // The step runs on every pass, so its values are popped: left on the
  // stack they would pile up for as long as the loop runs.
  bool stepOk = expressionList(step, &again, KL_TOK_RPAREN, &bad, true) != nullptr;
  if (stepOk) {
    KLScriptFreeMem(st_->message);
    st_->message = said;
  } else {
    KLScriptFreeMem(said);
    return nullptr;
  }
  int32_t back = emit(KL_BC_JUMP, 0);
  if (back < 0)
    return nullptr;
  patch(back, condition);
  patch(test, code_->count);
  patchLoop(test, back, code_->count, -1);
  return p;
}

const char* Compiler::returnStatement(const char* p, int32_t* line)
{
  const char* e = expression(p, line);
  if (!e)
    return nullptr;
  stack_.pop_back();
  if (emit(KL_BC_RETURN, 0) < 0)
    return nullptr;
  int32_t before = *line;
  Token t = lex(e, line);
  drop(t);
  if (t.kind == KL_TOK_SEMI)
    return t.end;
  if (t.kind == KL_TOK_END || t.kind == KL_TOK_RBRACE) {
    *line = before;
    return e;
  }
  KLScriptMsgDot(st_, "Syntax error");
  return nullptr;
}

// "#include <expression>": the rest of the line, evaluated now by the
// executor, names a file whose text is compiled in place.
const char* Compiler::includeStatement(const char* p, int32_t* line)
{
  int32_t includeLine = *line;
  const char* eol = strchr(p, '\n');
  size_t length = eol ? size_t(eol - p) : strlen(p);
  std::string operand(p, length);
  operand += ';';
  int32_t at = st_->count;
  int32_t ln = *line;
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
  if (got != size_t(size)) {
    KLScriptError(st_, "%s%s: '%s' (%s %d)", KL_MSG_PREFIX, "Cannot open include file", path, "line", includeLine);
    KLScriptFreeMem(text);
    KLScriptFreeMem(path);
    return nullptr;
  }
  text[size] = 0;
  text[size + 1] = 0;
  ++st_->includeDepth;
  int32_t inner = 1;
  bool pending = pendingGlobal_;
  pendingGlobal_ = false;
  const char* r = statements(text, &inner, true);
  pendingGlobal_ = pending;
  --st_->includeDepth;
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
  case KL_TOK_SEMI:
    pendingGlobal_ = false;
    st_->globalMode = 0;
    return t.end;
  case KL_TOK_LBRACE: {
    const char* r = statements(t.end, line, true);
    if (!r)
      return nullptr;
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
    drop(t);
    *line = before;
    return expressionStatement(p, line, true);
  case KL_TOK_LPAREN:
    *line = before;
    return expressionStatement(p, line, false);
  case KL_TOK_IDENT: {
    int length = int(t.end - t.v.s);
    KLScriptType* type = KLScriptTypeFind(st_, t.v.s, length);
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
    const char* r = KLScriptStatements(p, st_, line, 0, 1, 0);
    st_->globalMode = 0;
    return r;
  }
  case KL_TOK_GLOBAL:
    if (st_->globalsAllowed && st_->trusted)
      pendingGlobal_ = true;
    else
      KLScriptMsg(st_, "Global definitions are disabled.");
    return statement(t.end, line, block, ended);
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
  if (!KLScriptNestEnter(st_, *line))
    return nullptr;
  for (;;) {
    bool ended = false;
    const char* q = statement(p, line, block, &ended);
    if (!q || ended || !block) {
      KLScriptNestLeave(st_);
      return q;
    }
    p = q;
  }
}

KLScriptCode* compile(KLScriptFrame* frame, const char* text, bool trusted)
{
  KLScriptFrame blank{};
  if (!frame)
    frame = &blank;
  // Text compiled while an untrusted run is active is untrusted as well.
  trusted = trusted && !KLScriptUntrustedActive();
  KLScriptLockEnter();
  KLScriptEngineInit();
  KLScriptState st;
  KLScriptStateInit(&st, frame);
  st.trusted = trusted ? 1 : 0;
  if (!trusted)
    KLScriptUntrustedEnter();
  if (frame->EnvironmentKey && !(st.env = KLScriptEnvFind(frame->EnvironmentKey)))
    st.env = KLScriptEnvCreate(nullptr, frame->EnvironmentKey);
  void* outerRun = frame->RunState;
  frame->RunState = &st;
  KLScriptCode* program = KLScriptCodeNew();
  bool ok = false;
  if (!program) {
    KLScriptError(&st, "%s", "Memory allocation error");
  } else {
    program->trusted = trusted ? 1 : 0;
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
  if (!ok && !frame->ErrorFlag)
    frame->ErrorFlag = 1;
  return program;
}

}  // namespace

KLScriptCode* KLScriptCompile(KLScriptFrame* frame, const char* text)
{
  return compile(frame, text, true);
}

KLScriptCode* KLScriptCompileUntrusted(KLScriptFrame* frame, const char* text)
{
  return compile(frame, text, false);
}
