// The expression level of the immediate executor: parsing onto the value
// stack, reduction by precedence, the operators and function calls.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <string>

#include "klscriptint.h"

namespace {

// kStop means that the operator pushed a result but the reduction ends there: KLScriptReduce then
// succeeds if that result is the single entry left and fails otherwise.
enum { kFail = 0, kOk = 1, kStop = 2 };

// Copying the bytes keeps reads valid at unaligned places. Struct members are laid out by adding
// up sizes with no padding, so a pointer that follows a one-byte member starts at offset 1.
template <typename X>
X rd(const void* p)
{
  X x;
  memcpy(&x, p, sizeof x);
  return x;
}

template <typename X>
void wr(void* p, X x)
{
  memcpy(p, &x, sizeof x);
}

// An operand of an operator: a variable, a reference or a plain value.
struct Operand {
  // Operand holds borrowed pointers into a variable's slot or a stack entry. It is good until
  // finish() moves or releases those entries, so the result has to be pushed before finish() is
  // called.
  KLScriptType* type = nullptr;
  KLScriptValue* value = nullptr;   // the variable's slot or the entry's copy
  void* place = nullptr;            // where it lives; null for a plain value
  uintptr_t slotAddress = 0;        // value slot of an array or large struct
  // Set when the place owns what it holds, so that a store has to release the old value before
  // overwriting it.
  bool owned = false;
  bool isName = false;
  // entry->setter and entry->setterContext are consulted just for references; a name or a plain
  // value has no setter to honour.
  bool isRef = false;
  // Carried along into references to members and elements, so that an index error can still name
  // the variable.
  KLScriptVariable* var = nullptr;
  KLScriptStackEntry* entry = nullptr;
};

bool isOperand(const KLScriptStackEntry& e)
{
  return e.kind == KL_ENTRY_VALUE || e.kind == KL_ENTRY_REFERENCE || e.kind == KL_ENTRY_NAME;
}

// A type entry counts as an operator because a type in front of an operand is a cast;
// KLScriptReduce treats both alike when it looks for a prefix.
bool isOpLike(const KLScriptStackEntry& e)
{
  return e.kind == KL_ENTRY_OPERATOR || e.kind == KL_ENTRY_TYPE;
}

int precOf(const KLScriptStackEntry& e)
{
  return e.kind == KL_ENTRY_TYPE ? KLScriptPrecedence(KL_OP_CAST) : KLScriptPrecedence(e.value.u);
}

// Fills an operand from a stack entry without copying its value. A name is looked up at this
// moment, not when it was parsed, so a variable declared earlier in the same expression is found.
// withDot just picks the form of the unknown-variable message. A name whose slot has no data gives
// false with no message from here.
bool resolve(KLScriptState* st, KLScriptStackEntry* e, bool withDot, Operand* o)
{
  *o = Operand{};
  o->entry = e;
  switch (e->kind) {
  case KL_ENTRY_NAME: {
    KLScriptVariable* v = KLScriptVarFind(st, e->value.s, int(e->nameLength));
    if (!v) {
      if (withDot)
        KLScriptMsgNameDot(st, "unknown variable", e->value.s, int(e->nameLength));
      else
        KLScriptMsgName(st, "unknown variable", e->value.s, int(e->nameLength));
      return false;
    }
    o->type = v->type;
    o->value = &v->value;
    o->place = KLScriptSlotData(v->type, &v->value);
    o->slotAddress = reinterpret_cast<uintptr_t>(&v->value);
    o->owned = true;
    o->isName = true;
    o->var = v;
    return o->place != nullptr;
  }
  case KL_ENTRY_REFERENCE:
    o->type = e->type;
    o->value = &e->value;
    o->place = reinterpret_cast<void*>(e->address);
    o->slotAddress = e->slotAddress;
    o->owned = e->owned;
    o->isRef = true;
    o->var = e->var;
    return true;
  case KL_ENTRY_VALUE:
    o->type = e->type;
    o->value = &e->value;
    return true;
  default:
    KLScriptMsgDot(st, "illegal expression");
    return false;
  }
}

void* dataOf(const Operand& o)
{
  return KLScriptSlotData(o.type, o.value);
}

// Moves the entry on top of the stack to position c and removes the n
// entries it replaces.
void finish(KLScriptState* st, int32_t c, int32_t n)
{
  int32_t top = st->count - 1;
  // Usual shape, with the result on top of what it replaces: for a + b = r at c = 0 and n = 3,
  // entries 0 to 2 are released, r moves to 0 and count becomes 1. With one further entry between
  // b and r, rest is 1 and that entry lands at position 1. Entries move bytewise, so their
  // ownership goes with them and they must not be cleared as well.
  if (n > 0 && top >= c + n) {
    // The replaced entries are released in order and the result and what
    // lay beyond them each move once.
    KLScriptStackEntry e = st->stack[top];
    for (int32_t i = 0; i < n; ++i)
      KLScriptEntryClear(st, &st->stack[c + i]);
    const int32_t rest = top - (c + n);
    if (rest > 0)
      memmove(&st->stack[c + 1], &st->stack[c + n], sizeof(KLScriptStackEntry) * size_t(rest));
    st->stack[c] = e;
    st->count = c + 1 + rest;
    return;
  }
  if (top > c) {
    KLScriptStackEntry e = st->stack[top];
    memmove(&st->stack[c + 1], &st->stack[c], sizeof(KLScriptStackEntry) * size_t(top - c));
    st->stack[c] = e;
  }
  for (int32_t i = 0; i < n; ++i)
    KLScriptPop(st, c + 1);
}

int pushInt(KLScriptState* st, KLScriptType* type, uint32_t v)
{
  KLScriptValue x{};
  x.u = v;
  return KLScriptPush(st, type, &x, KL_ENTRY_VALUE);
}

// Pushes a value built here and releases the local copy.
int pushOwned(KLScriptState* st, KLScriptType* type, KLScriptValue* v)
{
  int r = KLScriptPush(st, type, v, KL_ENTRY_VALUE);
  KLScriptValueDestroy(st, type, v);
  return r;
}

void cantAssign(KLScriptState* st, KLScriptType* from, KLScriptType* to)
{
  KLScriptError(st, "%scan't assign %s to %s", KL_MSG_PREFIX, KLScriptTypeName(from), KLScriptTypeName(to));
}

// An untrusted run reaches memory only through places the engine owns: a
// pointer it did not make itself (a host function's handle or text) is a
// value to pass on, never a place. Null when the place is refused.
// Nor does it view bytes that hold an engine pointer as another type.
char* reachable(KLScriptState* st, char* place, size_t size, KLScriptType* as)
{
  if (!place || st->trusted)
    return place;
  // The place must be known to the engine, have at least size bytes left from this address on, and
  // not clash with an owned pointer there. With 4 bytes wanted and a room of 2 the result is null,
  // which the callers report as a failed '*'.
  bool known = false;
  const size_t room = KLScriptRoom(st, place, &known);
  return known && room >= size && !KLScriptOwnedClash(st, place, size, as) ? place : nullptr;
}

// A place an untrusted run reaches through a pointer lies in the engine's
// storage and holds a value of exactly the pointer's type: a store there
// releases the value it replaces, as a store into the variable would. A
// trusted run's pointer may lead anywhere, so its stores release nothing.
bool throughPointerOwned(KLScriptState* st)
{
  return !st->trusted;
}

void cantApply(KLScriptState* st, const char* op, KLScriptType* t)
{
  KLScriptError(st, "%scan't apply '%s' to '%s' type.", KL_MSG_PREFIX, op, KLScriptTypeName(t));
}

// Moves a value into a place; the value's storage shell is released.
void storeRaw(KLScriptType* t, void* place, KLScriptValue* v)
{
  // A large type keeps its bytes in separate storage behind v->p; a null p stands for the zero
  // value. Other types lie in the value itself, at most 16 bytes. Contents such as texts are
  // handed over with the bytes, so clearing v afterwards leaves a later destroy nothing to release
  // twice.
  if (KLScriptTypeIndirect(t)) {
    if (v->p) {
      memcpy(place, v->p, t->size);
      free(v->p);
    } else {
      memset(place, 0, t->size);
    }
  } else {
    memcpy(place, v, t->size > 16 ? 16 : t->size);
  }
  *v = KLScriptValue{};
}

// --- Assignment ------------------------------------------------------------

int compoundOp(KLScriptState* st, uint32_t op, void* target, KLScriptType* t, const void* src, KLScriptType* s)
{
  // Returns above 0 mean success. storeInto adds its own message on 0, while for a negative code
  // it gives just the assignment message for references. The default case takes whatever is left,
  // so plain assignment must be sorted out before the call.
  switch (op) {
  case KL_OP_ADD_ASSIGN: return KLScriptAddAssign(st, target, t, src, s);
  case KL_OP_SUB_ASSIGN: return KLScriptSubAssign(st, target, t, src, s);
  case KL_OP_MUL_ASSIGN: return KLScriptMulAssign(st, target, t, src, s);
  default: return KLScriptDivAssign(st, target, t, src, s);
  }
}

// The new value is built completely in tmp, then given to the setter or moved into the place. The
// old content is released after that, because the right side may be the very same variable, as in
// s = s, and would be gone if the release came first.
void storeInto(KLScriptState* st, Operand& l, uint32_t op, Operand& r)
{
  KLScriptType* t = l.type;
  void* setter = l.isRef ? l.entry->setter : nullptr;
  KLScriptValue tmp{};
  int ok = 1;
  if (op == KL_OP_ASSIGN) {
    ok = KLScriptConvert(st, &tmp, t, r.value, r.type);
  } else {
    // A compound assignment starts from the place's current value.
    KLScriptValue cur;
    // For a setter reference the current value is what the accessor delivered with the entry, as
    // there may be no memory to read. Otherwise the place is read again instead of relying on the
    // entry's copy.
    if (setter || !l.place)
      cur = *l.value;
    else
      KLScriptLoad(t, l.place, &cur);
    // The operation works on a copy, so when it fails the variable still holds its old value.
    if (!KLScriptCopy(st, t, &tmp, &cur)) {
      if (l.isRef)
        cantAssign(st, r.type, t);
      return;
    }
    int rc = compoundOp(st, op, KLScriptSlotData(t, &tmp), t, r.value, r.type);
    if (rc <= 0) {
      if (rc == 0)
        KLScriptMsg(st, "illegal assignment");
      if (l.isRef)
        cantAssign(st, r.type, t);
      KLScriptValueDestroy(st, t, &tmp);
      return;
    }
  }
  // The setter gets the address and context that the accessor stored in the entry. It receives tmp
  // by address, and tmp is destroyed here afterwards whatever the setter returned; a return other
  // than 1 is reported as a failed assignment.
  if (setter) {
    KLScriptResult res{};
    res.Value = &l.entry->value;
    res.SetterContext = l.entry->setterContext;
    int32_t sr = reinterpret_cast<KLScriptSetterFn>(setter)(KLScriptFrameOf(st), &res,
                                                             reinterpret_cast<void*>(l.entry->address), &tmp);
    if (sr != 1)
      cantAssign(st, r.type, t);
    KLScriptValueDestroy(st, t, &tmp);
    return;
  }
  if (!l.place) {
    cantAssign(st, r.type, t);
    KLScriptValueDestroy(st, t, &tmp);
    return;
  }
  if (!ok && l.isRef)
    cantAssign(st, r.type, t);
  // An owned place releases the value about to be overwritten, else its text or storage would be
  // lost. Places reached through a trusted run's pointer are not owned and are just overwritten.
  if (l.owned)
    KLScriptPlaceDestroy(st, t, l.place);
  storeRaw(t, l.place, &tmp);
  // KLScriptBindHooks skips its walk while the generation is unchanged, so a new function value
  // has to be counted or a hook stored this way would not be bound.
  if (t->kind == KL_TYPE_FUNCTION)
    KLScriptSpecialsChanged();
}

int applyAssign(KLScriptState* st, int32_t c, uint32_t op)
{
  KLScriptStackEntry* le = &st->stack[c];
  if (le->kind != KL_ENTRY_NAME && le->kind != KL_ENTRY_REFERENCE) {
    KLScriptMsgDot(st, "illegal assignment");
    return kFail;
  }
  Operand r;
  // The right side is resolved before the target may be declared: x = y with an unknown y fails
  // without leaving a new x behind.
  if (!resolve(st, &st->stack[c + 2], false, &r))
    return kFail;
  if (le->kind == KL_ENTRY_NAME && !KLScriptVarFind(st, le->value.s, int(le->nameLength))) {
    // Assigning to an unknown name declares it with the value's type.
    if (!KLScriptVarCreate(st, le->value.s, r.type, int(le->nameLength))) {
      KLScriptMsg(st, "Memory allocation error");
      return kFail;
    }
  }
  Operand l;
  if (!resolve(st, le, false, &l))
    return kFail;
  storeInto(st, l, op, r);
  // The result is the right operand in its own type, not the converted target. In a = b = v the
  // second store therefore converts v afresh from its original type.
  if (!KLScriptPush(st, r.type, r.value, KL_ENTRY_VALUE))
    return kFail;
  finish(st, c, 3);
  return kOk;
}

// --- Arithmetic -------------------------------------------------------------

// An operand read as an integer the way the bytecode interpreter reads it.
int32_t readInt(KLScriptType* t, const KLScriptValue* v)
{
  // Unsigned shares the bits of an integer, so 4000000000 reads as -294967296.
  if (t == klTypeInteger || t == klTypeUnsigned)
    return v->i;
  if (t == klTypeWord)
    return int32_t(v->w);
  if (t == klTypeChar)
    return int32_t(v->c);
  return 0;
}

// Char and word are not accepted as pointer or array offsets; they lead to the pointer arithmetic
// message.
bool isIndexType(KLScriptType* t)
{
  return t == klTypeInteger || t == klTypeUnsigned;
}

// Widening to 64 bits keeps the sign of an integer but not of an unsigned: the bits 0xFFFFFFFF
// step back by one as an integer and forward by 4294967295 as an unsigned.
int64_t indexOf(KLScriptType* t, const KLScriptValue* v)
{
  return t == klTypeInteger ? int64_t(v->i) : int64_t(v->u);
}

// Pointer plus n elements; false when the pointee cannot be stepped over.
bool stepPointer(KLScriptType* pt, uint64_t p, int64_t n, uint64_t* out)
{
  KLScriptType* pointee = KLScriptTypePointee(pt);
  // A pointer to a large type addresses a value slot, not the first of a row of elements, so a
  // step other than 0 is refused. For ordinary pointees n counts elements: address 1000 with
  // 4-byte elements and n = -2 gives 992. Nothing is checked against memory here; that happens
  // when the pointer is followed.
  if (!pointee || (n && KLScriptTypeIndirect(pointee)))
    return false;
  *out = p + uint64_t(n * int64_t(pointee->size));
  return true;
}

int pushPointer(KLScriptState* st, KLScriptType* t, uint64_t p)
{
  KLScriptValue v{};
  v.q = p;
  return KLScriptPush(st, t, &v, KL_ENTRY_VALUE);
}

// Array plus index gives a pointer to the element. The index must lie within the array, so with
// count 10 the last valid one is 9 and there is no pointer past the end. After an error message
// the pointer to the first element is still pushed and the expression goes on.
int arrayPlus(KLScriptState* st, uint32_t op, Operand& arr, Operand& idx)
{
  KLScriptType* at = arr.type;
  KLScriptType* pt = KLScriptTypeDerive(st, at->base, KL_TYPE_POINTER, 0);
  if (!pt) {
    KLScriptMsg(st, "Memory allocation error");
    return kFail;
  }
  uint64_t base = reinterpret_cast<uint64_t>(arr.place);
  uint64_t result = base;
  if (op != KL_OP_ADD) {
    KLScriptMsg(st, "illegal index");
  } else if (!isIndexType(idx.type)) {
    KLScriptMsg(st, "illegal operand for pointer arithmetics");
  } else {
    int64_t i = indexOf(idx.type, idx.value);
    // With 4-byte elements, index 3 gives base + 12.
    if (i < 0 || i >= int64_t(at->count))
      KLScriptMsg(st, "illegal index");
    else
      result = base + uint64_t(i) * at->base->size;
  }
  return pushPointer(st, pt, result) ? kOk : kFail;
}

// The order of the branches is the rule for mixed types: text on the left comes first, then
// pointers, arrays, double, float and integer. An early match hides later ones, so a double on the
// right of a text is formatted and appended rather than added.
int applyArith(KLScriptState* st, int32_t c, uint32_t op)
{
  Operand l, r;
  if (!resolve(st, &st->stack[c], true, &l) || !resolve(st, &st->stack[c + 2], true, &r))
    return kFail;
  KLScriptType* lt = l.type;
  KLScriptType* rt = r.type;
  int result = kOk;
  bool pushed = false;

  if (op == KL_OP_ADD && lt == klTypeString) {
    char buf[64];
    const char* add = nullptr;
    if (rt == klTypeString)
      add = r.value->s;
    else if (KLScriptFormatNumber(rt, r.value, buf, sizeof buf))
      add = buf;
    else
      cantAssign(st, rt, lt);
    // A right operand that is neither text nor a number that can be formatted leaves add null;
    // after the message the left text alone is the result.
    if (add) {
      KLScriptValue v{};
      v.s = KLScriptConcat(l.value->s, add);
      pushed = pushOwned(st, lt, &v);
    } else {
      pushed = KLScriptPush(st, lt, l.value, KL_ENTRY_VALUE);
    }
  } else if (op == KL_OP_ADD && lt == klTypeUnistring) {
    if (rt == klTypeUnistring && r.value->us) {
      KLScriptValue v{};
      v.us = KLScriptConcat16(l.value->us, r.value->us);
      pushed = pushOwned(st, lt, &v);
    } else {
      pushed = KLScriptPush(st, lt, l.value, KL_ENTRY_VALUE);
    }
  } else if ((op == KL_OP_ADD || op == KL_OP_SUB) && KLScriptTypeIsPointer(lt)) {
    uint64_t p = l.value->q;
    // stepPointer leaves p untouched when it refuses, so after the message the unchanged pointer
    // is pushed and the evaluation continues.
    if (isIndexType(rt) && stepPointer(lt, p, op == KL_OP_ADD ? indexOf(rt, r.value) : -indexOf(rt, r.value), &p))
      ;
    else
      KLScriptMsg(st, "illegal operand for pointer arithmetics");
    pushed = pushPointer(st, lt, p);
  } else if ((op == KL_OP_ADD || op == KL_OP_SUB) && KLScriptTypeIsPointer(rt)) {
    uint64_t p = r.value->q;
    if (isIndexType(lt) && stepPointer(rt, p, op == KL_OP_ADD ? indexOf(lt, l.value) : -indexOf(lt, l.value), &p))
      ;
    else
      KLScriptMsg(st, "illegal operand for pointer arithmetics");
    pushed = pushPointer(st, rt, p);
  } else if ((op == KL_OP_ADD || op == KL_OP_SUB) && lt->kind == KL_TYPE_ARRAY && l.place) {
    return arrayPlus(st, op, l, r) == kOk ? (finish(st, c, 3), kOk) : kFail;
  } else if ((op == KL_OP_ADD || op == KL_OP_SUB) && rt->kind == KL_TYPE_ARRAY && r.place) {
    return arrayPlus(st, op, r, l) == kOk ? (finish(st, c, 3), kOk) : kFail;
  } else if (lt == klTypeDouble || rt == klTypeDouble) {
    double a = 0, b = 0;
    KLScriptConvert(st, &a, klTypeDouble, l.value, lt);
    KLScriptConvert(st, &b, klTypeDouble, r.value, rt);
    double v;
    switch (op) {
    case KL_OP_ADD: v = a + b; break;
    case KL_OP_SUB: v = a - b; break;
    case KL_OP_MUL: v = a * b; break;
    // Division by zero is defined as 0 for numbers of every kind here: 7.0 / 0.0 gives 0, not
    // infinity.
    default: v = b == 0.0 ? 0.0 : a / b; break;
    }
    KLScriptValue x{};
    x.d = v;
    pushed = KLScriptPush(st, klTypeDouble, &x, KL_ENTRY_VALUE);
  } else if (lt == klTypeFloat || rt == klTypeFloat) {
    float a = 0, b = 0;
    KLScriptConvert(st, &a, klTypeFloat, l.value, lt);
    KLScriptConvert(st, &b, klTypeFloat, r.value, rt);
    float v;
    switch (op) {
    case KL_OP_ADD: v = a + b; break;
    case KL_OP_SUB: v = a - b; break;
    case KL_OP_MUL: v = a * b; break;
    default: v = b == 0.0f ? 0.0f : a / b; break;
    }
    KLScriptValue x{};
    x.f = v;
    pushed = KLScriptPush(st, klTypeFloat, &x, KL_ENTRY_VALUE);
  } else if (lt == klTypeInteger || rt == klTypeInteger) {
    // With one integer operand the other is read as an integer too (unsigned
    // and word as they are, char sign-extended, anything else 0).
    // A deliberate departure: both operands count (u + 1 is 6, not 1), as in the compiled engine.
    uint32_t a = uint32_t(readInt(lt, l.value)), b = uint32_t(readInt(rt, r.value)), v;
    // The sums are done unsigned so that overflow wraps: 2147483647 + 1 gives -2147483648.
    // Division needs signs, and two cases that C++ leaves undefined are taken out first: a zero
    // divisor gives 0, and the smallest integer divided by -1 gives itself.
    switch (op) {
    case KL_OP_ADD: v = a + b; break;
    case KL_OP_SUB: v = a - b; break;
    case KL_OP_MUL: v = a * b; break;
    default:
      if (!b)
        v = 0;
      else if (int32_t(a) == INT32_MIN && int32_t(b) == -1)
        v = a;
      else
        v = uint32_t(int32_t(a) / int32_t(b));
      break;
    }
    pushed = pushInt(st, klTypeInteger, v);
  } else {
    // No branch fits the pair, two chars for instance. An integer 0 is put in place of the
    // operands, and kStop ends the reduction whatever operators are still waiting.
    pushed = pushInt(st, klTypeInteger, 0);
    result = kStop;
  }
  if (!pushed)
    return kFail;
  finish(st, c, 3);
  return result;
}

// --- Comparison and logic ---------------------------------------------------

template <typename X>
int32_t compareNumbers(uint32_t op, X a, X b, bool tolerant)
{
  // The tolerance applies to == and != alone. For the doubles 1.0 and 1.0000001 the difference is
  // below 0.000001, so == holds and < holds as well.
  switch (op) {
  case KL_OP_EQ: return tolerant ? std::fabs(double(a) - double(b)) < 0.000001 : a == b;
  case KL_OP_NE: return tolerant ? std::fabs(double(a) - double(b)) >= 0.000001 : a != b;
  case KL_OP_LT: return a < b;
  case KL_OP_LE: return a <= b;
  case KL_OP_GT: return a > b;
  case KL_OP_GE: return a >= b;
  case KL_OP_LAND: return a != 0 && b != 0;
  case KL_OP_LOR: return a != 0 || b != 0;
  default: return 0;
  }
}

// Bit operations keep the operand width and are pushed as bitType; comparisons and logic give an
// integer. U also decides whether < compares signed or unsigned, so the caller's choice of it
// matters.
template <typename U>
int pushLogic(KLScriptState* st, uint32_t op, U a, U b, KLScriptType* bitType)
{
  KLScriptValue v{};
  if (op == KL_OP_BAND || op == KL_OP_BOR) {
    U x = op == KL_OP_BAND ? (a & b) : (a | b);
    memcpy(&v, &x, sizeof x);
    return KLScriptPush(st, bitType, &v, KL_ENTRY_VALUE);
  }
  v.i = compareNumbers(op, a, b, false);
  return KLScriptPush(st, klTypeInteger, &v, KL_ENTRY_VALUE);
}

int32_t sign(int v)
{
  return v < 0 ? -1 : v > 0 ? 1 : 0;
}

// Comparison of two texts that may be null: a null text sorts first.
template <typename Ch>
int textCompare(uint32_t op, const Ch* a, const Ch* b, int32_t* out)
{
  // With one null text only != holds; with two, ==, <= and >= hold. < and > are 0 in both cases.
  // Logical operators also end up in the default here, whereas with two real texts they are
  // reported as unsupported by returning 0.
  if (!a || !b) {
    bool both = !a && !b;
    switch (op) {
    case KL_OP_NE: *out = both ? 0 : 1; break;
    case KL_OP_EQ:
    case KL_OP_LE:
    case KL_OP_GE: *out = both ? 1 : 0; break;
    default: *out = 0; break;
    }
    return 1;
  }
  // The scan stops at the first difference or at the end of a. If b is shorter its terminator is
  // the difference, so neither text is read past its end. Units are compared unsigned, which puts
  // bytes above 127 after the ASCII ones.
  size_t i = 0;
  while (a[i] && a[i] == b[i])
    ++i;
  int diff;
  if constexpr (sizeof(Ch) == 1)
    diff = int(uint8_t(a[i])) - int(uint8_t(b[i]));
  else
    diff = int(uint16_t(a[i])) - int(uint16_t(b[i]));
  switch (op) {
  case KL_OP_EQ: *out = diff == 0; break;
  // The result is non-zero rather than 1: for "b" != "e" a char text gives -1 and a 16-bit text
  // gives -3.
  case KL_OP_NE: *out = sizeof(Ch) == 1 ? sign(diff) : diff; break;
  case KL_OP_LT: *out = diff < 0; break;
  case KL_OP_LE: *out = diff <= 0; break;
  case KL_OP_GT: *out = diff > 0; break;
  case KL_OP_GE: *out = diff >= 0; break;
  default: return 0;
  }
  return 1;
}

// Serves comparisons, && and || as well as & and |. Both operands are already on the stack, with
// their calls made during parsing, so the right side of && or || has been evaluated whatever the
// left side is.
int applyCompare(KLScriptState* st, int32_t c, uint32_t op)
{
  Operand l, r;
  if (!resolve(st, &st->stack[c], true, &l) || !resolve(st, &st->stack[c + 2], true, &r))
    return kFail;
  KLScriptType* lt = l.type;
  KLScriptType* rt = r.type;
  int pushed;
  bool bitwise = op == KL_OP_BAND || op == KL_OP_BOR;
  // Floating types come first, then pairs with a wide type, integer, the two text types, and at
  // last unsigned. Two texts are kept out of the address branch, or their addresses would be
  // compared instead of their characters.
  if (lt == klTypeDouble || rt == klTypeDouble || lt == klTypeFloat || rt == klTypeFloat) {
    bool dbl = lt == klTypeDouble || rt == klTypeDouble;
    double a = 0, b = 0;
    if (dbl) {
      KLScriptConvert(st, &a, klTypeDouble, l.value, lt);
      KLScriptConvert(st, &b, klTypeDouble, r.value, rt);
    } else {
      float fa = 0, fb = 0;
      KLScriptConvert(st, &fa, klTypeFloat, l.value, lt);
      KLScriptConvert(st, &fb, klTypeFloat, r.value, rt);
      a = fa;
      b = fb;
    }
    if (bitwise) {
      // The bits of the numbers' integer values.
      int32_t ia = 0, ib = 0;
      KLScriptConvert(st, &ia, klTypeInteger, &a, klTypeDouble);
      KLScriptConvert(st, &ib, klTypeInteger, &b, klTypeDouble);
      pushed = pushLogic<uint32_t>(st, op, uint32_t(ia), uint32_t(ib), klTypeUnsigned);
    } else if (dbl) {
      pushed = pushInt(st, klTypeInteger, uint32_t(compareNumbers(op, a, b, true)));
    } else {
      pushed = pushInt(st, klTypeInteger, uint32_t(compareNumbers(op, float(a), float(b), true)));
    }
  } else if ((KLScriptTypeWide(lt) || KLScriptTypeWide(rt)) &&
             !(lt == klTypeString && rt == klTypeString) &&
             !(lt == klTypeUnistring && rt == klTypeUnistring)) {
    // Addresses compare at their full width.
    uint64_t a = 0, b = 0;
    if (!KLScriptConvert(nullptr, &a, klTypeAddress, l.value, lt) ||
        !KLScriptConvert(nullptr, &b, klTypeAddress, r.value, rt)) {
      KLScriptMsgDot(st, "incompatible operand types");
      return kFail;
    }
    pushed = pushLogic<uint64_t>(st, op, a, b, klTypeAddress);
  } else if (lt == klTypeInteger || rt == klTypeInteger) {
    // One integer operand makes the comparison signed: -1 < 1 holds even if the 1 is unsigned,
    // unlike in C. Without an integer operand the last branch compares unsigned.
    int32_t a = 0, b = 0;
    KLScriptConvert(st, &a, klTypeInteger, l.value, lt);
    KLScriptConvert(st, &b, klTypeInteger, r.value, rt);
    pushed = pushLogic<int32_t>(st, op, a, b, klTypeUnsigned);
  } else if (lt == klTypeString && rt == klTypeString) {
    int32_t v;
    if (!textCompare<char>(op, l.value->s, r.value->s, &v)) {
      KLScriptMsgDot(st, "specified operation not supported for this operand types");
      return kFail;
    }
    pushed = pushInt(st, klTypeInteger, uint32_t(v));
  } else if (lt == klTypeUnistring && rt == klTypeUnistring) {
    int32_t v;
    if (!textCompare<char16_t>(op, l.value->us, r.value->us, &v)) {
      KLScriptMsgDot(st, "specified operation not supported for this operand types");
      return kFail;
    }
    pushed = pushInt(st, klTypeInteger, uint32_t(v));
  } else {
    uint32_t a = 0, b = 0;
    if (!KLScriptConvert(nullptr, &a, klTypeUnsigned, l.value, lt) ||
        !KLScriptConvert(nullptr, &b, klTypeUnsigned, r.value, rt)) {
      KLScriptMsgDot(st, "incompatible operand types");
      return kFail;
    }
    pushed = pushLogic<uint32_t>(st, op, a, b, klTypeUnsigned);
  }
  if (!pushed)
    return kFail;
  finish(st, c, 3);
  return kOk;
}

// --- Natives behind member access and indexing -----------------------------

// Calls a member function, "FieldAccess" or "IndexAccess" and pushes what it
// gives: a reference when it named an address or a setter, else a value.
int callAccessor(KLScriptState* st, KLScriptVariable* fn, void* arg0, void* arg1, KLScriptType* indexed,
                 uint32_t index)
{
  // A null arg1 means a call with one argument, and a non-null indexed marks an index access,
  // which is treated more strictly. The native may write a value into result, and also an address
  // or a setter with its context; all of these are local until copied into the pushed entry.
  KLScriptValue result{};
  uint8_t ctx[12] = {};
  KLScriptResult res{};
  res.Value = &result;
  res.SetterContext = ctx;
  void* args[2] = {arg0, arg1};
  int32_t rc = KLScriptCallNative(fn->value.p, KLScriptFrameOf(st), &res, arg1 ? 2 : 1, args, false, 0,
                                  nullptr);
  // Given memory has to be released here on each path out of the function: at once on an error,
  // otherwise after the push.
  bool given = res.Reserved == KL_SCRIPT_RESULT_GIVEN;
  if (rc != 1) {
    KLScriptError(st, "%s Error during %s function execution", KL_MSG_PREFIX, fn->name);
    if (given)
      KLScriptFreeMem(result.p);
    if (indexed) {
      KLScriptError(st, "%sfailed to access %s [ %u ]", KL_MSG_PREFIX, KLScriptTypeName(indexed), index);
      return kFail;
    }
    // A failed member access is reported but not fatal: the evaluation goes on with a zero value,
    // provided the type is still known. A failed index access has already returned.
    result = KLScriptValue{};
    given = false;
  }
  KLScriptType* declared = fn->type->base;
  if (indexed && declared && res.TypeName && strcmp(res.TypeName, KLScriptTypeName(declared)) != 0) {
    KLScriptError(st, "%sFunction %s returns type %s, but should return %s.", KL_MSG_PREFIX, fn->name,
                  res.TypeName, KLScriptTypeName(declared));
    if (given)
      KLScriptFreeMem(result.p);
    return kFail;
  }
  // The declared return type takes precedence over the type name that the native reports; the name
  // is looked up when nothing was declared.
  KLScriptType* t = declared ? declared : (res.TypeName ? KLScriptTypeFind(st, res.TypeName) : nullptr);
  if (!t) {
    KLScriptError(st, "%sFunction %s returns unknown type value", KL_MSG_PREFIX, fn->name);
    if (given)
      KLScriptFreeMem(result.p);
    return kFail;
  }
  bool ref = res.Address || res.Setter;
  int ok = KLScriptPush(st, t, &result, ref ? KL_ENTRY_REFERENCE : KL_ENTRY_VALUE);
  if (given)
    KLScriptFreeMem(result.p);
  if (!ok)
    return kFail;
  KLScriptStackEntry* e = &st->stack[st->count - 1];
  // The push takes just type and value, so address, setter and context are filled in afterwards.
  // Assignments and steps later find the setter in this entry.
  if (ref && e->kind == KL_ENTRY_REFERENCE) {
    e->address = res.Address;
    e->setter = res.Setter;
    memcpy(e->setterContext, ctx, sizeof ctx);
  }
  return kOk;
}

// Offset and type of a struct member found by exact name.
KLScriptMember* findMember(KLScriptType* s, const char* name, int length, size_t* offset)
{
  // Offsets are the plain sum of the preceding sizes, without alignment: after members of 1 and 4
  // bytes the third starts at 5. KLScriptFieldAddress counts the same way, and the two must agree.
  size_t off = 0;
  for (KLScriptMember* m = s->members; m; m = m->next) {
    // Equality over length characters is not enough: "wid" must not match "width", so the member's
    // name has to end there too. A shorter name already fails in strncmp, which keeps the index
    // within the name.
    if (m->name && strncmp(m->name, name, size_t(length)) == 0 && m->name[length] == 0) {
      *offset = off;
      return m;
    }
    off += m->type ? m->type->size : 0;
  }
  return nullptr;
}

// Looks for a member function first, then for a "FieldAccess" native, and for a real struct field
// last, so natives can hide fields. The right side stays an unresolved name; a variable of the
// same name plays no part.
int applyMember(KLScriptState* st, int32_t c, bool arrow)
{
  KLScriptStackEntry* re = &st->stack[c + 2];
  if (re->kind != KL_ENTRY_NAME) {
    KLScriptMsgDots(st, "Syntax error");
    return kFail;
  }
  Operand l;
  if (!resolve(st, &st->stack[c], false, &l))
    return kFail;
  // The entry's name is a stretch of the source text with a length and no terminator; the lookups
  // and messages below need a terminated one.
  std::string name(re->value.s, re->nameLength);
  KLScriptType* t = l.type;
  void* ptr = nullptr;
  if (arrow) {
    if (!t || t->kind != KL_TYPE_POINTER) {
      KLScriptMsgDots(st, "Syntax error");
      return kFail;
    }
    ptr = l.value->p;
    t = t->base;
  }
  // With '.' the native gets a copy of the left value, destroyed right after the call; with '->'
  // it gets the script's pointer itself. The stack is reduced on success alone, as the caller
  // drops the entries after a failure.
  if (KLScriptVariable* fn = KLScriptFindMember(name.c_str(), -1, t)) {
    KLScriptValue copy{};
    if (!arrow)
      KLScriptCopy(st, t, &copy, l.value);
    int r = callAccessor(st, fn, arrow ? ptr : &copy, nullptr, nullptr, 0);
    if (!arrow)
      KLScriptValueDestroy(st, t, &copy);
    if (r == kOk)
      finish(st, c, 3);
    return r;
  }
  if (KLScriptVariable* fn = KLScriptFindFieldAccess(t)) {
    KLScriptValue copy{};
    if (!arrow)
      KLScriptCopy(st, t, &copy, l.value);
    KLScriptValue nameSlot{};
    // The text is lent from the local string for the length of the call, so nameSlot must not be
    // destroyed like an owned value.
    nameSlot.s = name.data();
    int r = callAccessor(st, fn, arrow ? ptr : &copy, &nameSlot, nullptr, 0);
    if (!arrow)
      KLScriptValueDestroy(st, t, &copy);
    if (r == kOk)
      finish(st, c, 3);
    return r;
  }
  KLScriptType* s = KLScriptTypeResolve(t);
  if (!s || s->kind != KL_TYPE_STRUCT) {
    KLScriptError(st, "%s'%s' is not structure type", KL_MSG_PREFIX, KLScriptTypeName(t));
    return kFail;
  }
  size_t off = 0;
  KLScriptMember* m = findMember(s, name.data(), int(name.size()), &off);
  if (!m) {
    KLScriptError(st, "%s'%s' is not a member of '%s'", KL_MSG_PREFIX, name.c_str(), KLScriptTypeName(t));
    return kFail;
  }
  char* base;
  bool ref, owned = false;
  if (arrow) {
    // A pointer to a large struct addresses its value slot.
    base = static_cast<char*>(ptr);
    // Two checks are needed for a large struct: first that the slot may be read, then that the
    // storage its pointer leads to holds the whole struct. Skipping the first would read a pointer
    // from a place that was not verified.
    if (base && KLScriptTypeIndirect(s))
      base = reachable(st, base, sizeof(char*), s) ? rd<char*>(base) : nullptr;
    base = reachable(st, base, s->size, s);
    if (!base) {
      cantApply(st, "*", l.type);
      return kFail;
    }
    // The field becomes assignable if the pointer came from a name or a reference; through a
    // computed pointer it is pushed as a plain value.
    ref = l.isName || l.isRef;
    owned = throughPointerOwned(st);
  } else if (l.place) {
    base = static_cast<char*>(l.place);
    ref = true;
    owned = l.owned;
  } else {
    base = static_cast<char*>(dataOf(l));
    ref = false;
    if (KLScriptTypeIndirect(m->type)) {
      // An array inside a temporary value has no place to point at.
      KLScriptMsgDot(st, "unsupported operation");
      return kFail;
    }
  }
  if (!base) {
    KLScriptMsgDot(st, "illegal expression");
    return kFail;
  }
  void* place = base + off;
  int ok;
  if (ref) {
    // The slot address is 0 because a member has no value slot of its own; applyPrefix therefore
    // refuses & on a large member.
    ok = KLScriptPushReference(st, m->type, place, 0, owned, l.var);
  } else {
    KLScriptValue view;
    // The view refers to the left operand's data, so it has to be pushed before finish() releases
    // that operand.
    KLScriptLoad(m->type, place, &view);
    ok = KLScriptPush(st, m->type, &view, KL_ENTRY_VALUE);
  }
  if (!ok)
    return kFail;
  finish(st, c, 3);
  return kOk;
}

int applyIndex(KLScriptState* st, int32_t c)
{
  KLScriptStackEntry* ie = &st->stack[c + 2];
  if (ie->kind != KL_ENTRY_VALUE) {
    KLScriptMsgDot(st, "illegal expression");
    return kFail;
  }
  // The index arrives as unsigned. Pointers and arrays read it back as signed, so 4294967295 means
  // -1: one element back for a pointer, an error for an array. Texts keep it unsigned.
  uint32_t index = ie->value.u;
  Operand l;
  if (!resolve(st, &st->stack[c], false, &l))
    return kFail;
  KLScriptType* t = l.type;
  int ok;
  if (KLScriptTypeIsPointer(t)) {
    KLScriptType* pointee = KLScriptTypePointee(t);
    char* p = static_cast<char*>(l.value->p);
    if (!p) {
      cantApply(st, "*", t);
      return kFail;
    }
    // The index counts from the pointer in both directions.
    int64_t i = int32_t(index);
    uintptr_t slot = 0;
    if (KLScriptTypeIndirect(pointee)) {
      // The pointer leads to the slot of one large value, with no neighbours to step to, so index
      // 0 is the single one allowed.
      if (i) {
        KLScriptMsg(st, "illegal operand for pointer arithmetics");
        return kFail;
      }
      slot = reinterpret_cast<uintptr_t>(p);
      p = reachable(st, p, sizeof(char*), pointee) ? rd<char*>(p) : nullptr;
      if (!p) {
        cantApply(st, "*", t);
        return kFail;
      }
    } else {
      p += i * int64_t(pointee->size);
    }
    // Checked after the offset is added: it is the element itself that must lie in known storage,
    // not just the start of the pointer.
    if (!(p = reachable(st, p, pointee->size, pointee))) {
      cantApply(st, "*", t);
      return kFail;
    }
    ok = KLScriptPushReference(st, pointee, p, slot, throughPointerOwned(st), nullptr);
  } else if (t->kind == KL_TYPE_ARRAY) {
    int32_t i = int32_t(index);
    // A temporary array has no place, but its value points at its storage.
    char* base = static_cast<char*>(l.place ? l.place : l.value->p);
    if (i < 0 || uint32_t(i) >= t->count || !base) {
      KLScriptError(st, "%sfailed to access %s [ %u ]", KL_MSG_PREFIX, l.var ? l.var->name : "???", index);
      return kFail;
    }
    // With count 4 and 8-byte elements, index 3 refers to offset 24. The element inherits
    // ownership from the array, so a text stored there releases the one it replaces.
    ok = KLScriptPushReference(st, t->base, base + size_t(i) * t->base->size, 0, l.owned, l.var);
  } else if (t == klTypeString) {
    const char* s = l.value->s;
    uint32_t k = 0;
    // The walk stops at the terminator, so an index beyond the end reads 0: "abc"[10] gives the
    // terminator, not memory behind the text. A null text gives 0 too. The result is a plain value
    // and cannot be assigned to.
    while (s && k < index && s[k])
      ++k;
    ok = pushInt(st, klTypeChar, s ? uint8_t(s[k]) : 0);
  } else if (t == klTypeUnistring) {
    // The units of a variable's text are assignable; the terminator is not.
    char16_t* text = l.place ? rd<char16_t*>(l.place) : l.value->us;
    uint32_t k = 0;
    while (text && k < index && text[k])
      ++k;
    // Text that came through a setter is left out, since writing into its characters would bypass
    // the setter. The reference is not owned because a single unit holds nothing to release.
    if (text && text[k] && l.place && !(l.isRef && l.entry->setter))
      ok = KLScriptPushReference(st, klTypeWord, &text[k], 0, false, l.var);
    else
      ok = pushInt(st, klTypeWord, text ? uint16_t(text[k]) : 0);
  } else if (KLScriptVariable* fn = KLScriptFindIndexAccess(t)) {
    KLScriptValue copy{};
    KLScriptCopy(st, t, &copy, l.value);
    KLScriptValue idx{};
    idx.u = index;
    // callAccessor pushes the result itself and checks its type against the declared one, so there
    // is nothing left to push here.
    int r = callAccessor(st, fn, &copy, &idx, t, index);
    KLScriptValueDestroy(st, t, &copy);
    if (r != kOk)
      return r;
    ok = 1;
  } else {
    KLScriptError(st, "%s'%s' type is not array.", KL_MSG_PREFIX, KLScriptTypeName(t));
    return kFail;
  }
  if (!ok)
    return kFail;
  finish(st, c, 3);
  return kOk;
}

// --- Prefix and postfix operators -------------------------------------------

// The value one step up or down; false for types that cannot step.
bool stepValue(KLScriptType* t, const KLScriptValue* v, int dir, KLScriptValue* out)
{
  *out = *v;
  // Integers step through unsigned arithmetic, so 2147483647 wraps to -2147483648 instead of
  // overflowing. Char and word are not among the types that step.
  if (t == klTypeInteger || t == klTypeUnsigned)
    out->u = v->u + uint32_t(dir);
  else if (t == klTypeFloat)
    out->f = v->f + float(dir);
  else if (t == klTypeDouble)
    out->d = v->d + double(dir);
  else if (t && t->kind == KL_TYPE_POINTER) {
    uint64_t p;
    if (!stepPointer(t, v->q, dir, &p))
      return false;
    out->q = p;
  } else
    return false;
  return true;
}

// Stores a number or pointer into an operand's place (or its setter).
void storeSimple(KLScriptState* st, Operand& o, KLScriptValue* v)
{
  // Nothing is released before the store, which is fine because stepValue lets through just
  // numbers and pointers, and these own nothing.
  if (o.isRef && o.entry->setter) {
    KLScriptResult res{};
    res.Value = &o.entry->value;
    res.SetterContext = o.entry->setterContext;
    if (reinterpret_cast<KLScriptSetterFn>(o.entry->setter)(KLScriptFrameOf(st), &res,
                                                            reinterpret_cast<void*>(o.entry->address), v) != 1)
      cantAssign(st, o.type, o.type);
    return;
  }
  if (o.place)
    memcpy(o.place, v, o.type->size > 16 ? 16 : o.type->size);
}

// Pushes the outcome on top and leaves the stack below as it is; applyPrefix and applyPostfix then
// call finish().
int applyStep(KLScriptState* st, int32_t operand, uint32_t op, bool prefix)
{
  const char* text = op == KL_OP_INC ? "++" : "--";
  KLScriptStackEntry* e = &st->stack[operand];
  if (e->kind == KL_ENTRY_VALUE) {
    // A plain value has nowhere to store the step. As a prefix this is an error; as a postfix it
    // is reported and the value passes through unchanged.
    if (prefix) {
      KLScriptMsgDot(st, "unsupported operation");
      return kFail;
    }
    cantApply(st, text, e->type);
    return KLScriptPush(st, e->type, &e->value, KL_ENTRY_VALUE) ? kOk : kFail;
  }
  Operand o;
  if (!resolve(st, e, true, &o))
    return kFail;
  KLScriptValue cur = *o.value;
  // The number is read from its place rather than from the entry's copy, so the step starts from
  // what is stored now. A setter reference has no such place and uses the delivered value.
  if (o.place && !(o.isRef && o.entry->setter) && !KLScriptTypeIndirect(o.type))
    KLScriptLoad(o.type, o.place, &cur);
  KLScriptValue next;
  if (!stepValue(o.type, &cur, op == KL_OP_INC ? 1 : -1, &next)) {
    cantApply(st, text, o.type);
    return KLScriptPush(st, o.type, o.value, KL_ENTRY_VALUE) ? kOk : kFail;
  }
  storeSimple(st, o, &next);
  // With x at 5, x++ and ++x both store 6; the first yields 5 and the second 6.
  return KLScriptPush(st, o.type, prefix ? &next : &cur, KL_ENTRY_VALUE) ? kOk : kFail;
}

int applyPrefix(KLScriptState* st, int32_t c)
{
  KLScriptStackEntry* pe = &st->stack[c];
  // A type in front of an operand is a cast: the converted value replaces both entries.
  if (pe->kind == KL_ENTRY_TYPE) {
    KLScriptType* to = pe->type;
    Operand o;
    if (!resolve(st, &st->stack[c + 1], true, &o))
      return kFail;
    KLScriptValue v{};
    KLScriptConvert(st, &v, to, o.value, o.type);
    if (!pushOwned(st, to, &v))
      return kFail;
    finish(st, c, 2);
    return kOk;
  }
  uint32_t op = pe->value.u;
  int r = kOk;
  switch (op) {
  case KL_OP_INC:
  case KL_OP_DEC:
    r = applyStep(st, c + 1, op, true);
    break;
  case KL_OP_ADD:
  case KL_OP_SUB:
  case KL_OP_NOT: {
    Operand o;
    if (!resolve(st, &st->stack[c + 1], true, &o))
      return kFail;
    KLScriptType* t = o.type;
    KLScriptValue v = *o.value;
    if (op == KL_OP_ADD) {
      r = KLScriptPush(st, t, &v, KL_ENTRY_VALUE) ? kOk : kFail;
      break;
    }
    bool done = true;
    if (op == KL_OP_SUB) {
      // Negating through unsigned keeps the smallest integer defined; it gives itself. An unsigned
      // operand is not negated but leads to the message and an integer 0.
      if (t == klTypeInteger)
        v.u = 0u - v.u;
      else if (t == klTypeFloat)
        v.f = -v.f;
      else if (t == klTypeDouble)
        v.d = -v.d;
      else
        done = false;
    } else {
      // The result keeps the operand's type, so for a char just its one byte is changed.
      if (t == klTypeInteger || t == klTypeUnsigned)
        v.u = v.u == 0;
      else if (t == klTypeChar)
        v.b[0] = v.b[0] == 0;
      else
        done = false;
    }
    if (!done) {
      KLScriptMsgDot(st, "specified operation not supported for this operand types");
      r = pushInt(st, klTypeInteger, 0) ? kOk : kFail;
    } else {
      r = KLScriptPush(st, t, &v, KL_ENTRY_VALUE) ? kOk : kFail;
    }
    break;
  }
  case KL_OP_MUL: {
    Operand o;
    if (!resolve(st, &st->stack[c + 1], true, &o))
      return kFail;
    KLScriptType* t = o.type;
    char* p = t && t->kind == KL_TYPE_POINTER ? static_cast<char*>(o.value->p) : nullptr;
    uintptr_t slot = 0;
    // For a large pointee p addresses the value slot: the slot is read to find the storage, and
    // its address is kept in the reference so that & can give the same pointer back.
    if (p && KLScriptTypeIndirect(t->base)) {
      slot = reinterpret_cast<uintptr_t>(p);
      p = reachable(st, p, sizeof(char*), t->base) ? rd<char*>(p) : nullptr;
    }
    if (p)
      p = reachable(st, p, t->base->size, t->base);
    if (!p) {
      cantApply(st, "*", t);
      return kFail;
    }
    r = KLScriptPushReference(st, t->base, p, slot, throughPointerOwned(st), nullptr) ? kOk : kFail;
    break;
  }
  case KL_OP_BAND: {
    KLScriptStackEntry* e = &st->stack[c + 1];
    KLScriptType* t;
    uint64_t address;
    if (e->kind == KL_ENTRY_NAME) {
      Operand o;
      if (!resolve(st, e, true, &o))
        return kFail;
      t = o.type;
      // The pointer leads to the value slot, not to the storage behind it. Dereferencing, '->' and
      // indexing rely on this: for large types they read the slot first.
      address = reinterpret_cast<uint64_t>(o.value);
    } else if (e->kind == KL_ENTRY_REFERENCE) {
      t = e->type;
      // A reference to a large value must know its slot. Struct members and array elements are
      // pushed with slot 0, so & on a large one is refused rather than giving a pointer of the
      // wrong level.
      address = KLScriptTypeIndirect(t) ? e->slotAddress : e->address;
      if (KLScriptTypeIndirect(t) && !address) {
        KLScriptMsgDot(st, "unsupported operation");
        return kFail;
      }
    } else {
      KLScriptMsgDot(st, "unsupported operation");
      return kFail;
    }
    KLScriptType* pt = KLScriptTypeDerive(st, t, KL_TYPE_POINTER, 0);
    if (!pt) {
      KLScriptMsg(st, "Memory allocation error");
      return kFail;
    }
    r = pushPointer(st, pt, address) ? kOk : kFail;
    break;
  }
  default:
    KLScriptMsgDot(st, "unsupported operation");
    return kFail;
  }
  if (r == kOk)
    finish(st, c, 2);
  return r;
}

int applyPostfix(KLScriptState* st, int32_t c)
{
  uint32_t op = st->stack[c + 1].value.u;
  if (st->stack[c + 1].kind != KL_ENTRY_OPERATOR || (op != KL_OP_INC && op != KL_OP_DEC)) {
    KLScriptMsgDot(st, "unsupported operation");
    return kFail;
  }
  int r = applyStep(st, c, op, false);
  if (r == kOk)
    finish(st, c, 2);
  return r;
}

// The operator at c + 1 picks the handler, and each handler replaces the three entries from c by
// its result. Calls do not pass through here: parseCall makes them while the text is being read.
int applyBinary(KLScriptState* st, int32_t c)
{
  KLScriptStackEntry* oe = &st->stack[c + 1];
  if (oe->kind != KL_ENTRY_OPERATOR) {
    KLScriptMsgDot(st, "illegal expression");
    return kFail;
  }
  uint32_t op = oe->value.u;
  switch (KLScriptBinaryRoleOf(op)) {
  case KL_BIN_ASSIGN:
    return applyAssign(st, c, op);
  case KL_BIN_ARITH:
    return applyArith(st, c, op);
  case KL_BIN_COMPARE:
  case KL_BIN_BITWISE:
    return applyCompare(st, c, op);
  case KL_BIN_MEMBER:
    return applyMember(st, c, false);
  case KL_BIN_ARROW:
    return applyMember(st, c, true);
  case KL_BIN_INDEX:
    return applyIndex(st, c);
  case KL_BIN_CALL:
  case KL_BIN_OTHER:
    break;
  }
  KLScriptMsgDot(st, "unsupported operation");
  return kFail;
}

// A name that makes up a whole expression becomes its variable's value.
int resolveSingle(KLScriptState* st, int32_t pos)
{
  // The variable is pushed as a reference, not as a copy, and takes the name's position. This way
  // no unresolved name leaves KLScriptExpression.
  KLScriptStackEntry* e = &st->stack[pos];
  KLScriptVariable* v = KLScriptVarFind(st, e->value.s, int(e->nameLength));
  if (!v) {
    KLScriptMsgName(st, "unknown variable", e->value.s, int(e->nameLength));
    return 0;
  }
  if (!KLScriptPushReference(st, v->type, KLScriptSlotData(v->type, &v->value),
                             reinterpret_cast<uintptr_t>(&v->value), true, v))
    return 0;
  finish(st, pos, 1);
  return 1;
}

}  // namespace

// Types and count of the variable arguments of the native now running on this thread. callNative
// saves and restores it, as a native may run a script that calls another one.
thread_local KLScriptCallExtras klCallExtras;

KLScriptFrame* KLScriptFrameOf(KLScriptState* st)
{
  thread_local KLScriptFrame blank;
  if (st->frame)
    return st->frame;
  blank = KLScriptFrame{};
  return &blank;
}

int KLScriptNestEnter(KLScriptState* st, int32_t line)
{
  // Once a run is aborted, further levels are refused without another message, which unwinds the
  // nested expressions quickly. Each success must be paired with KLScriptNestLeave; a refusal must
  // not be, since the count has then been put back or was not raised.
  if (st->aborted)
    return 0;
  if (!KLScriptBudgetStep(st)) {
    st->aborted = 1;
    return 0;
  }
  if (++st->nesting > KL_SCRIPT_MAX_NESTING) {
    --st->nesting;
    st->aborted = 1;
    KLScriptMsgDotLine(st, "nesting level is too much", line);
    return 0;
  }
  return 1;
}

// The cursor's moves are remembered: a decision at a position depends only
// on the four entries from there and, while fewer than four remain, on how
// many remain. After an operator is applied at c, the decisions left of
// c - 3 still hold, so the scan resumes at the last of them rather than at
// the first entry: a long chain reduces in linear time, grouped as before.
int KLScriptReduce(KLScriptState* st, int32_t first)
{
  // For 2 + 3 * 4, with * ranked above +, the scan sees at 0 that * must go first and moves to 2.
  // There 3 * 4 becomes 12, the scan resumes at 0, and 2 + 12 leaves the single entry 14.
  int32_t c = first;
  // Most expressions need only a few steps back: kept on the stack.
  struct Path {
    // The first 16 positions lie in local, later ones in the vector, and n counts both. push_back
    // and pop_back must switch over at the same number, or back() would read the wrong store.
    int32_t local[16];
    std::vector<int32_t> more;
    size_t n = 0;
    bool empty() const { return n == 0; }
    int32_t back() const { return n <= 16 ? local[n - 1] : more.back(); }
    void push_back(int32_t v)
    {
      if (n < 16)
        local[n] = v;
      else
        more.push_back(v);
      ++n;
    }
    void pop_back()
    {
      if (n > 16)
        more.pop_back();
      --n;
    }
  } path;
  auto move = [&](int32_t by) {
    if (st->count - c >= 4)
      path.push_back(c);
    c += by;
  };
  // After an application at 6, remembered positions above 2 are dropped because their four entries
  // reach into the changed part. The one resumed from is taken off the path, since moving on from
  // it records it again.
  auto resume = [&](int32_t at) {
    while (!path.empty() && path.back() > at - 4)
      path.pop_back();
    if (path.empty()) {
      c = first;
    } else {
      c = path.back();
      path.pop_back();
    }
  };
  for (;;) {
    // One entry left is the end: a bare name becomes a reference to its variable, and other kinds
    // stay as they are, including a type, which is how the inside of a cast ends.
    int32_t n = st->count - first;
    if (n <= 0)
      return 0;
    if (n == 1)
      return st->stack[first].kind == KL_ENTRY_NAME ? resolveSingle(st, first) : 1;
    if (c >= st->count - 1)
      return 0;
    int32_t rest = st->count - c;
    KLScriptStackEntry& e = st->stack[c];
    int r;
    // Type followed by * builds a pointer type in place: int * * derives twice and leaves one type
    // entry. An operator other than * cannot follow a type.
    if (e.kind == KL_ENTRY_TYPE && st->stack[c + 1].kind == KL_ENTRY_OPERATOR) {
      if (st->stack[c + 1].value.u != KL_OP_MUL) {
        KLScriptMsgDot(st, "Syntax error");
        return 0;
      }
      KLScriptType* pt = KLScriptTypeDerive(st, e.type, KL_TYPE_POINTER, 0);
      if (!pt) {
        KLScriptMsg(st, "Memory allocation error");
        return 0;
      }
      e.type = pt;
      KLScriptPop(st, c + 1);
      resume(c);
      continue;
    }
    if (isOpLike(e)) {
      // Another operator or a type follows, so the innermost prefix has to be applied first; the
      // scan comes back to this one later.
      if (!isOperand(st->stack[c + 1])) {
        move(1);
        continue;
      }
      if (rest == 2) {
        r = applyPrefix(st, c);
      } else if (isOpLike(st->stack[c + 2])) {
        // The prefix waits while the operator behind its operand binds at least as tightly; a
        // higher number means a tighter binding.
        if (precOf(e) <= precOf(st->stack[c + 2])) {
          move(1);
          continue;
        }
        r = applyPrefix(st, c);
      } else {
        KLScriptMsgDot(st, "illegal expression");
        return 0;
      }
    } else {
      KLScriptStackEntry& o1 = st->stack[c + 1];
      if (o1.kind != KL_ENTRY_OPERATOR) {
        KLScriptMsgDot(st, "illegal expression");
        return 0;
      }
      if (rest == 2) {
        r = applyPostfix(st, c);
      } else {
        KLScriptStackEntry& x2 = st->stack[c + 2];
        // In a + (int) b the cast must produce its value before the addition can use it, so the
        // scan moves on to the type.
        if (x2.kind == KL_ENTRY_TYPE) {
          move(2);
          continue;
        }
        if (x2.kind == KL_ENTRY_OPERATOR) {
          // Two operators in a row mean either a postfix followed by a binary operator or a binary
          // one followed by a prefix. At the end of the expression, or if the first binds tighter,
          // it is taken as postfix; otherwise the scan goes on to the second as a prefix.
          if (rest == 3 || precOf(o1) > precOf(x2)) {
            r = applyPostfix(st, c);
          } else {
            move(2);
            continue;
          }
        } else if (rest == 3) {
          r = applyBinary(st, c);
        } else if (isOpLike(st->stack[c + 3])) {
          // Applied only if the next operator binds less tightly. On equal rank the right one goes
          // first, which lets a = b = 2 assign b before a.
          if (precOf(st->stack[c + 3]) < precOf(o1)) {
            r = applyBinary(st, c);
          } else {
            move(2);
            continue;
          }
        } else {
          KLScriptMsgDot(st, "illegal expression");
          return 0;
        }
      }
    }
    if (r == kFail)
      return 0;
    if (r == kStop)
      return st->count - first == 1 ? 1 : 0;
    resume(c);
  }
}

// The value points into the stack entry, so it has to be used or converted before that entry is
// popped, as the index case in KLScriptExpression does.
int KLScriptEntryValue(KLScriptState* st, KLScriptStackEntry* e, KLScriptType** type, KLScriptValue** value)
{
  if ((e->kind != KL_ENTRY_VALUE && e->kind != KL_ENTRY_REFERENCE) || !e->type) {
    KLScriptMsgDot(st, "illegal expression");
    return 0;
  }
  *type = e->type;
  *value = &e->value;
  return 1;
}

// ---------------------------------------------------------------------------
// Function calls

KLScriptVariable* KLScriptFindFunction(KLScriptState* st, const char* name, int length, int32_t first)
{
  // The arguments are the entries from first to the top. Their types take part in the choice, so
  // functions of one name may differ in parameters. Locals of the run are searched before the
  // environment and the globals, and the first match wins.
  int32_t nargs = st->count - first;
  auto fits = [&](KLScriptVariable* v, bool global) {
    if (!v->type || v->type->kind != KL_TYPE_FUNCTION || !v->name)
      return false;
    if (strncmp(v->name, name, size_t(length)) != 0 || v->name[length] != 0)
      return false;
    // A global "Conversion" cannot be called by name from a script.
    if (global && !strcmp(v->name, "Conversion"))
      return false;
    // A value tagged as a script body but not marked as script-defined is skipped, because
    // callNative would otherwise jump to text as if it were code.
    bool body = v->scriptDefined == 1;
    if (!v->value.p || (!body && v->value.fn.tag == KL_SCRIPT_BODY_TAG))
      return false;
    KLScriptType* ft = v->type;
    bool variadic = ft->flags & KL_TYPE_VARIADIC;
    // A variadic function needs at least its declared parameters, others need exactly that many:
    // two declared and three given fits only the variadic one.
    if (variadic ? int32_t(ft->count) > nargs : int32_t(ft->count) != nargs)
      return false;
    int32_t i = 0;
    for (KLScriptMember* m = ft->members; m && i < nargs; m = m->next, ++i)
      if (m->type != st->stack[first + i].type)
        return false;
    return true;
  };
  KLScriptVariable* lists[2] = {st->runLocals, st->env ? st->env->vars : nullptr};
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

namespace {

int zeroOf(KLScriptType* t, KLScriptValue* v)
{
  *v = KLScriptValue{};
  if (t && KLScriptTypeIndirect(t)) {
    // Without a state KLScriptStorageNew goes by whether an untrusted run is active on the thread,
    // so the storage still counts against its budget. A spent budget or lack of memory gives 0.
    v->p = KLScriptStorageNew(nullptr, t->size);
    return v->p != nullptr;
  }
  return 1;
}

// Runs a script-defined function; pushes its result. kFail or kOk.
int callScript(KLScriptState* st, KLScriptVariable* fn, int32_t first, int32_t callerLine)
{
  KLScriptType* ft = fn->type;
  int32_t nargs = st->count - first;
  // The caller's locals are set aside and the list starts empty, so the function's variables can
  // be freed as a whole afterwards. These two must be restored before the early returns further
  // down.
  KLScriptVariable* savedLocals = st->funcLocals;
  uint8_t savedGlobal = st->globalMode;
  st->funcLocals = nullptr;
  st->globalMode = 0;
  ++st->callDepth;
  int32_t i = 0;
  // At most ten parameters become variables. One without a name or type is skipped, yet it still
  // uses up its argument.
  for (KLScriptMember* m = ft->members; m && i < nargs && i < 10; m = m->next, ++i) {
    if (!m->name || !m->type)
      continue;
    KLScriptVariable* v = KLScriptVarCreate(st, m->name, m->type);
    if (!v) {
      KLScriptMsg(st, "Memory allocation error");
      continue;
    }
    KLScriptStackEntry& a = st->stack[first + i];
    KLScriptValue tmp{};
    // Conversion comes first, then the release of the variable's initial value, then the move: a
    // failed conversion leaves that initial value in place.
    if (KLScriptConvert(st, &tmp, m->type, &a.value, a.type)) {
      KLScriptPlaceDestroy(st, m->type, KLScriptSlotData(m->type, &v->value));
      storeRaw(m->type, KLScriptSlotData(m->type, &v->value), &tmp);
      if (m->type->kind == KL_TYPE_FUNCTION)
        KLScriptSpecialsChanged();
    } else {
      KLScriptValueDestroy(st, m->type, &tmp);
    }
  }
  // The arguments stay below base while the body runs. What lies above base afterwards was left by
  // the body, and a returned value is found on top.
  int32_t base = st->count;
  // Counting starts at the line of the function's own text, so messages from the body do not use
  // the caller's line.
  int32_t line = fn->value.fn.line;
  const char* r = KLScriptStatements(static_cast<const char*>(fn->value.fn.ptr), st, &line, 0, 1, 0);
  bool returned = st->returnFlag;
  KLScriptType* resultType = ft->base;
  KLScriptValue result{};
  bool have = false;
  // The result is copied or converted before the stack is cut and the locals are freed, since a
  // reference on top may lead into one of those locals.
  if (r && returned && st->count > base) {
    KLScriptStackEntry& top = st->stack[st->count - 1];
    if ((top.kind == KL_ENTRY_VALUE || top.kind == KL_ENTRY_REFERENCE) && top.type) {
      if (!resultType) {
        resultType = top.type;
        have = KLScriptCopy(st, resultType, &result, &top.value);
      } else {
        have = KLScriptConvert(st, &result, resultType, &top.value, top.type);
        if (!have)
          KLScriptValueDestroy(st, resultType, &result);
      }
    }
  }
  KLScriptPopTo(st, base);
  --st->callDepth;
  while (KLScriptVariable* v = st->funcLocals) {
    // The head moves on before the variable is freed, so the list does not lead to released memory
    // in between.
    st->funcLocals = v->next;
    KLScriptVarFree(st, v);
  }
  st->funcLocals = savedLocals;
  st->globalMode = savedGlobal;
  // The return belongs to this body; if the flag stayed set, the caller's own statements would
  // stop as well.
  st->breakFlag = 0;
  st->returnFlag = 0;
  if (!r) {
    KLScriptError(st, "%s Error during %s function execution (line %d)", KL_MSG_PREFIX, fn->name, callerLine);
    // A failed body is reported, yet the call still yields a zero of the declared type, unless the
    // run was aborted, which must reach the outermost level.
    if (st->aborted) {
      KLScriptValueDestroy(st, resultType, &result);
      return kFail;
    }
  }
  if (!resultType) {
    KLScriptError(st, "%sFunction %s returned unknown type value (line %d)", KL_MSG_PREFIX, fn->name,
                  callerLine);
    return kFail;
  }
  if (!have && !zeroOf(resultType, &result))
    return kFail;
  KLScriptPopTo(st, first);
  // A pushed array refers to the result's storage instead of replacing it, so that storage is
  // handed to the state as a temporary rather than destroyed here.
  if (resultType && resultType->kind == KL_TYPE_ARRAY) {
    int pushed = KLScriptPush(st, resultType, &result, KL_ENTRY_VALUE);
    return KLScriptKeepTemp(st, resultType, &result, KL_TEMP_VALUE) && pushed ? kOk : kFail;
  }
  return pushOwned(st, resultType, &result) ? kOk : kFail;
}

int callNative(KLScriptState* st, KLScriptVariable* fn, int32_t first, int32_t callerLine)
{
  KLScriptType* ft = fn->type;
  int32_t nargs = st->count - first;
  int32_t n = int32_t(ft->count);
  bool variadic = ft->flags & KL_TYPE_VARIADIC;
  KLScriptValue result{};
  const char* typeName = nullptr;
  bool given = false;
  // An untrusted run may call a native only if it is registered as trusted. This is decided before
  // arguments are converted, so a refused call has no side effects from here.
  if (!st->trusted && !KLScriptTrustedNative(fn->value.p)) {
    KLScriptError(st, "%s", "Error: illegal function.");
    return kFail;
  }
  // Above 16 declared parameters nothing is called; the code below then pushes a zero of the
  // declared type, so the expression continues after the message.
  if (n > 16) {
    KLScriptError(st, "%stoo many parameters (%d) in function call", KL_MSG_PREFIX, nargs);
  } else if (!(variadic && n >= 8)) {
    // The arrays hold declared and extra arguments together. With two declared parameters up to 22
    // extras are passed; further ones are not.
    KLScriptValue slots[24] = {};
    KLScriptType* types[24] = {};
    void* ptrs[24] = {};
    int32_t used = 0;
    KLScriptMember* m = ft->members;
    for (; used < n && used < nargs; ++used, m = m->next) {
      types[used] = m->type;
      // Declared parameters are converted to their type, extras are copied in the type they have.
      // Both are local and destroyed after the call by the types noted here.
      KLScriptConvert(st, &slots[used], m->type, &st->stack[first + used].value, st->stack[first + used].type);
      ptrs[used] = &slots[used];
    }
    int32_t extras = 0;
    if (variadic)
      for (; used < nargs && used < 24; ++used, ++extras) {
        KLScriptStackEntry& a = st->stack[first + used];
        types[used] = a.type;
        KLScriptCopy(st, a.type, &slots[used], &a.value);
        ptrs[used] = &slots[used];
      }
    uint8_t ctx[12] = {};
    KLScriptResult res{};
    res.Value = &result;
    res.SetterContext = ctx;
    if (nargs > 0) {
      // The setter and context of the first argument travel along in the result block, so a native
      // can see how its first argument would be stored.
      res.Setter = st->stack[first].setter;
      memcpy(ctx, st->stack[first].setterContext, sizeof ctx);
    }
    KLScriptCallExtras saved = klCallExtras;
    klCallExtras = {variadic ? types + n : nullptr, extras};
    int32_t rc = KLScriptCallNative(fn->value.p, KLScriptFrameOf(st), &res, n, ptrs, variadic, extras,
                                    variadic ? ptrs + n : nullptr);
    klCallExtras = saved;
    for (int32_t i = 0; i < used; ++i)
      KLScriptValueDestroy(st, types[i], &slots[i]);
    given = res.Reserved == KL_SCRIPT_RESULT_GIVEN;
    typeName = res.TypeName;
    // A native that fails gives a zero result rather than ending the expression; memory it handed
    // over is released first.
    if (rc != 1) {
      if (given)
        KLScriptFreeMem(result.p);
      given = false;
      result = KLScriptValue{};
    }
  }
  KLScriptType* t = ft->base ? ft->base : (typeName ? KLScriptTypeFind(st, typeName) : nullptr);
  if (!t) {
    if (given)
      KLScriptFreeMem(result.p);
    KLScriptError(st, "%sFunction %s returned unknown type value (line %d)", KL_MSG_PREFIX, fn->name, callerLine);
    return kFail;
  }
  // Dropping the arguments before the push puts the result at first, where the expression expects
  // it. For a parameterless name first equals count and nothing is dropped.
  KLScriptPopTo(st, first);
  // A large struct or array result needs storage even when it is zero.
  KLScriptValue z{};
  const KLScriptValue* src = &result;
  if (KLScriptTypeIndirect(t) && !result.p) {
    if (!zeroOf(t, &z))
      return kFail;
    src = &z;
  }
  int ok = KLScriptPush(st, t, src, KL_ENTRY_VALUE);
  if (z.p && t->kind == KL_TYPE_ARRAY)
    ok = KLScriptKeepTemp(st, t, &z, KL_TEMP_FREE) && ok; // the pushed pointer refers to it
  else
    free(z.p);
  ok = KLScriptResultRelease(st, t, &result, given) && ok;
  return ok ? kOk : kFail;
}

// Runs the text in the current state, so it shares the variables and limits of the running script.
// A failure yields 0 for the script to test, and an abort alone fails the call.
int callExecute(KLScriptState* st, int32_t first, int32_t callerLine)
{
  KLScriptStackEntry& a = st->stack[first];
  char* text = nullptr;
  if (!KLScriptConvert(st, &text, klTypeString, &a.value, a.type)) {
    KLScriptMsgDotLine(st, "illegal 'execute' or '#include' parameter", callerLine);
    return kFail;
  }
  int32_t line = 1;
  const char* r = text ? KLScriptStatements(text, st, &line, 1, 1, 0) : nullptr;
  if (!r)
    KLScriptMsgDotLine(st, "error in external script execution", callerLine);
  KLScriptFreeMem(text);
  KLScriptPopTo(st, first);
  if (st->aborted)
    return kFail;
  return pushInt(st, klTypeInteger, r ? 1 : 0) ? kOk : kFail;
}

// name ( arguments ): reads the arguments and, when executing, makes the call.
const char* parseCall(const char* p, KLScriptState* st, int32_t* line, int execute, const char* name,
                      int length)
{
  // p stands behind the opening parenthesis. Each argument is a full expression that leaves one
  // entry, so the entries from first on are the arguments. On failure the stack is cut back to
  // first; on success when executing, the result alone stands there.
  int32_t first = st->count;
  int32_t callerLine = *line;
  uint32_t kind;
  KLScriptValue v;
  int32_t ln = *line;
  // A look ahead for an empty list: line is advanced in a copy, so if an argument follows it is
  // read again from p with the original line. A text token was allocated by this read and has to
  // be freed.
  const char* q = KLScriptLex(p, &kind, &v, &ln);
  if (kind == KL_TOK_STRING)
    KLScriptFreeMem(v.s);
  if (kind == KL_TOK_RPAREN) {
    p = q;
    *line = ln;
  } else {
    for (;;) {
      const char* e = KLScriptExpression(p, st, line, execute);
      if (!e) {
        KLScriptPopTo(st, first);
        return nullptr;
      }
      q = KLScriptLex(e, &kind, &v, line);
      if (kind == KL_TOK_STRING)
        KLScriptFreeMem(v.s);
      if (kind == KL_TOK_COMMA) {
        p = q;
        continue;
      }
      if (kind == KL_TOK_RPAREN) {
        p = q;
        break;
      }
      if (kind != KL_TOK_END)
        KLScriptMsg(st, "invalid function call syntax");
      KLScriptPopTo(st, first);
      return nullptr;
    }
  }
  if (!execute)
    return p;
  int32_t nargs = st->count - first;
  // A type can end up as an argument, as in f(int), but it has no value to pass.
  for (int32_t i = first; i < st->count; ++i)
    if (st->stack[i].kind != KL_ENTRY_VALUE && st->stack[i].kind != KL_ENTRY_REFERENCE) {
      KLScriptMsgDot(st, "illegal expression");
      KLScriptPopTo(st, first);
      return nullptr;
    }
  int r;
  // With one argument this is decided before the lookup, so a script function named execute with
  // one parameter is not reached.
  if (length == 7 && !strncmp(name, "execute", 7) && nargs == 1) {
    r = callExecute(st, first, callerLine);
  } else {
    KLScriptVariable* fn = KLScriptFindFunction(st, name, length, first);
    if (!fn) {
      KLScriptMsgNameDot(st, "unknown function", name, length);
      KLScriptPopTo(st, first);
      return nullptr;
    }
    r = fn->scriptDefined == 1 ? callScript(st, fn, first, callerLine) : callNative(st, fn, first, callerLine);
  }
  if (r != kOk) {
    KLScriptPopTo(st, first);
    return nullptr;
  }
  return p;
}

}  // namespace

const char* KLScriptExpression(const char* text, KLScriptState* st, int32_t* line, int execute)
{
  // A prepared plan, if it can run the text, replaces the parsing below. When merely skipping over
  // text this is not tried.
  if (const char* end; execute && KLScriptPlanRun(st, text, line, &end))
    return end;
  if (!KLScriptNestEnter(st, *line))
    return nullptr;
  // The contract of the function: when executing, success adds exactly one entry at start; on
  // failure the stack is cut back to start and null is returned. With execute at 0 the text is
  // just scanned and nothing stays behind.
  int32_t start = st->count;
  const char* p = text;
  const char* result = nullptr;
  // The token after a name is read ahead (to tell a call); it is used again
  // when the loop gets there, unless it is a text, which reading allocates.
  struct Ahead {
    // A null at means that nothing was read ahead; it is cleared in each round, so a token is used
    // at most once. The line has to match too, as line numbers are advanced by the lexer.
    const char* at = nullptr;
    const char* end = nullptr;
    uint32_t kind = KL_TOK_END;
    KLScriptValue value{};
    int32_t lineBefore = 0, lineAfter = 0;
  } ahead;
  for (;;) {
    int32_t before = *line;
    uint32_t kind;
    KLScriptValue v;
    const char* q;
    if (ahead.at == p && ahead.lineBefore == *line) {
      kind = ahead.kind;
      v = ahead.value;
      q = ahead.end;
      *line = ahead.lineAfter;
    } else {
      q = KLScriptLex(p, &kind, &v, line);
    }
    ahead.at = nullptr;
    bool ok = true;
    switch (KLScriptTokenRole(kind)) {
    case KL_EXPR_LITERAL:
      if (execute)
        ok = KLScriptPush(st, KLScriptLiteralType(kind), &v, KL_ENTRY_VALUE);
      p = q;
      break;
    case KL_EXPR_STRING:
      if (execute)
        ok = KLScriptPush(st, klTypeString, &v, KL_ENTRY_VALUE);
      // The lexer allocated the text, so it is freed in both modes, whether or not it was pushed.
      KLScriptFreeMem(v.s);
      p = q;
      break;
    case KL_EXPR_OPERATOR:
      if (execute)
        ok = KLScriptPushOp(st, v.u);
      p = q;
      break;
    case KL_EXPR_OPEN_PAREN: {
      // The inner expression is reduced to one entry before the outer one sees it, so parentheses
      // need no precedence of their own. If it ends as a type, that entry acts as a cast on what
      // follows.
      const char* e = KLScriptExpression(q, st, line, execute);
      if (!e) {
        ok = false;
        break;
      }
      KLScriptValue w;
      q = KLScriptLex(e, &kind, &w, line);
      if (kind == KL_TOK_STRING)
        KLScriptFreeMem(w.s);
      if (kind != KL_TOK_RPAREN) {
        KLScriptMsgLine(st, "missing ')'", *line);
        ok = false;
        break;
      }
      p = q;
      break;
    }
    case KL_EXPR_OPEN_BRACKET: {
      int32_t at = st->count;
      const char* e = KLScriptExpression(q, st, line, execute);
      if (!e) {
        ok = false;
        break;
      }
      KLScriptValue w;
      q = KLScriptLex(e, &kind, &w, line);
      if (kind == KL_TOK_STRING)
        KLScriptFreeMem(w.s);
      if (kind != KL_TOK_RBRACKET) {
        KLScriptMsgLine(st, "missing ']'", *line);
        ok = false;
        break;
      }
      if (execute) {
        KLScriptType* t;
        KLScriptValue* iv;
        uint32_t index = 0;
        // The index is evaluated first, converted and popped, and then pushed again behind an
        // index operator: a[i + 1] with i = 2 becomes a, index, 3. That gives applyIndex the shape
        // operand, operator, value.
        if (st->count != at + 1 || !KLScriptEntryValue(st, &st->stack[at], &t, &iv) ||
            !KLScriptConvert(st, &index, klTypeUnsigned, iv, t)) {
          KLScriptMsgLine(st, "illegal index", *line);
          ok = false;
          break;
        }
        KLScriptPopTo(st, at);
        KLScriptValue x{};
        x.u = index;
        ok = KLScriptPushOp(st, KL_OP_INDEX) && KLScriptPush(st, klTypeUnsigned, &x, KL_ENTRY_VALUE);
      }
      p = q;
      break;
    }
    case KL_EXPR_NAME: {
      // The name points into the source text and ends at q; it carries no terminator, hence the
      // length passed along with it.
      const char* name = v.s;
      int length = int(q - name);
      int32_t aheadLine = *line;
      KLScriptValue w;
      uint32_t next;
      const char* afterNext = KLScriptLex(q, &next, &w, &aheadLine);
      if (next == KL_TOK_STRING)
        KLScriptFreeMem(w.s);
      else if (next != KL_TOK_LPAREN)
        ahead = Ahead{q, afterNext, next, w, *line, aheadLine};
      if (next == KL_TOK_LPAREN) {
        // The parenthesis is read again with the real line counter, since the look ahead only
        // moved its copy.
        const char* open = KLScriptLex(q, &next, &w, line);
        const char* e = parseCall(open, st, line, execute, name, length);
        if (!e) {
          ok = false;
          break;
        }
        p = e;
        break;
      }
      p = q;
      if (!execute)
        break;
      // Types come before NULL, parameterless functions and variables. What fits none is pushed as
      // an unresolved name, because it may be a member name or the target of a first assignment.
      if (KLScriptType* t = KLScriptTypeFind(st, name, length)) {
        ok = KLScriptPush(st, t, nullptr, KL_ENTRY_TYPE);
      } else if (length == 4 && !strncmp(name, "NULL", 4)) {
        ok = pushInt(st, klTypeUnsigned, 0);
      } else if (KLScriptVariable* fn = KLScriptFindParameterless(name, length)) {
        ok = callNative(st, fn, st->count, *line) == kOk;
      } else {
        ok = KLScriptPushName(st, name, uint32_t(length));
      }
      break;
    }
    case KL_EXPR_END:
      *line = before;
      // The token that ends the expression is not consumed: result stops before it and the line is
      // set back, so the caller reads the comma, bracket or semicolon itself.
      result = p;
      break;
    case KL_EXPR_LEX_ERROR:
      KLScriptMsgLine(st, "lexical error", *line);
      ok = false;
      break;
    case KL_EXPR_UNEXPECTED:
      KLScriptMsgLine(st, "Syntax error", *line);
      ok = false;
      break;
    }
    if (!ok) {
      KLScriptPopTo(st, start);
      KLScriptNestLeave(st);
      return nullptr;
    }
    if (result)
      break;
  }
  if (execute) {
    // An empty expression fails here, and so does one that does not reduce to a single value,
    // reference or type.
    if (st->count == start || !KLScriptReduce(st, start) || st->count != start + 1 ||
        (st->stack[start].kind != KL_ENTRY_VALUE && st->stack[start].kind != KL_ENTRY_REFERENCE &&
         st->stack[start].kind != KL_ENTRY_TYPE)) {
      if (st->count == start + 1 && st->stack[start].kind == KL_ENTRY_OPERATOR)
        KLScriptMsgDot(st, "illegal expression");
      KLScriptPopTo(st, start);
      KLScriptNestLeave(st);
      return nullptr;
    }
  } else {
    KLScriptPopTo(st, start);
  }
  KLScriptNestLeave(st);
  return result;
}
