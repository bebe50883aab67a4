// The expression part of the bytecode compiler: literals, names and calls
// onto the compile-time stack, and their reduction by precedence into
// instructions.

#include <cstring>
#include <string>

#include "klbytecodecomp.h"

namespace klbc {

namespace {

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

}  // namespace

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
  switch (KLScriptBinaryRoleOf(op)) {
  case KL_BIN_ASSIGN:
    return applyAssign(c, op);
  case KL_BIN_ARITH:
    return applyArith(c, op);
  case KL_BIN_COMPARE:
    return applyCompare(c, op);
  case KL_BIN_MEMBER:
    return applyMember(c, false);
  case KL_BIN_ARROW:
    return applyMember(c, true);
  case KL_BIN_INDEX:
    return applyIndex(c);
  case KL_BIN_CALL:
    KLScriptMsgDot(st_, "illegal expression");
    return false;
  case KL_BIN_BITWISE: // the compiled code has no bit operations
  case KL_BIN_OTHER:
    break;
  }
  KLScriptMsgDot(st_, "unsupported operation");
  return false;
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
static KLScriptType* argumentType(KLScriptState* st, KLScriptType* t)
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
// A decision of the cursor at a position depends only on the four entries
// from there and, while fewer than four remain, on how many remain (and
// then on whether the reduction is full). A move made with four or more
// entries ahead therefore holds when entries are added at the end, and
// after an operator is applied at c the moves left of c - 3 still hold: the
// scan resumes at the last of them rather than at the first entry, grouping
// exactly as a scan from the first entry would.
bool Compiler::reduce(size_t first, bool full, std::vector<size_t>& path)
{
  size_t c = first;
  auto move = [&](size_t by) {
    if (stack_.size() - c >= 4)
      path.push_back(c);
    c += by;
  };
  auto resume = [&](size_t at) {
    while (!path.empty() && path.back() + 4 > at)
      path.pop_back();
    c = first;
    if (!path.empty()) {
      c = path.back();
      path.pop_back();
    }
  };
  resume(stack_.size() + 4);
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
        move(1);
        continue;
      }
      if (rest == 2) {
        if (!full)
          return true;
        ok = applyPrefix(c);
      } else if (isOpLike(stack_[c + 2])) {
        if (precOf(e) <= precOf(stack_[c + 2])) {
          move(1);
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
          move(2);
          continue;
        }
        if (x2.kind == kOp) {
          // An operand followed by two operators: the first is postfix only
          // when it is ++ or --; otherwise the second is a prefix operator.
          if (!isStep(next.op)) {
            move(2);
            continue;
          }
          ok = applyPostfix(c);
        } else if (rest == 3) {
          if (!full)
            return true;
          ok = applyBinary(c);
        } else if (isOpLike(stack_[c + 3])) {
          if (precOf(stack_[c + 3]) >= precOf(next)) {
            move(2);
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
    resume(c);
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
  std::vector<size_t> path;
  const char* result = nullptr;
  bool ok = true;
  while (ok && !result) {
    int32_t before = *line;
    Token t = lex(p, line);
    line_ = *line;
    switch (KLScriptTokenRole(t.kind)) {
    case KL_EXPR_LITERAL: {
      KLScriptValue v{};
      KLScriptType* type = KLScriptLiteralType(t.kind);
      uint32_t op;
      switch (t.kind) {
      case KL_TOK_INT: op = KL_BC_PUSH_INT; v.i = t.v.i; break;
      case KL_TOK_FLOAT: op = KL_BC_PUSH_FLOAT; v.f = t.v.f; break;
      case KL_TOK_CHAR: op = KL_BC_PUSH_CHAR; v.b[0] = t.v.b[0]; break;
      case KL_TOK_UNSIGNED: op = KL_BC_PUSH_UNSIGNED; v.u = t.v.u; break;
      default:
        op = KL_BC_PUSH_UNSIGNED;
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
    case KL_EXPR_STRING: {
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
    case KL_EXPR_OPERATOR: {
      Entry e;
      e.kind = kOp;
      e.op = t.v.u;
      stack_.push_back(e);
      ok = reduce(first, false, path);
      p = t.end;
      break;
    }
    case KL_EXPR_OPEN_PAREN: {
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
    case KL_EXPR_OPEN_BRACKET: {
      Entry e;
      e.kind = kOp;
      e.op = KL_OP_INDEX;
      stack_.push_back(e);
      if (!reduce(first, false, path)) {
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
    case KL_EXPR_NAME: {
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
    case KL_EXPR_END:
      *line = before;
      result = p;
      break;
    case KL_EXPR_LEX_ERROR:
      KLScriptMsgLine(st_, "lexical error", *line);
      ok = false;
      break;
    case KL_EXPR_UNEXPECTED:
      drop(t);
      KLScriptMsgLine(st_, "Syntax error", *line);
      ok = false;
      break;
    }
  }
  if (ok) {
    // An empty expression fails without a message of its own.
    ok = stack_.size() > first && reduce(first, true, path);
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

}  // namespace klbc
