// Running a compiled program: the linker binds its names and types to the
// live ones of the run's environment, and a stack machine executes it. The
// machine checks every operand count against the stack, so a damaged program
// stops with a message and never reads outside it.

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "klbytecodeint.h"

namespace {

// A reference to an array: the entry borrows the array's storage (value and
// address both hold it), so releasing the entry leaves the storage alone.
constexpr uint32_t kArrayRef = 16;

// Copies the bytes out, so p need not be aligned for X. Nothing is checked here: p must lead to
// sizeof(X) readable bytes, which is why index() and deref() ask reachable() about the slot first.
template <typename X>
X rd(const void* p)
{
  X x;
  memcpy(&x, p, sizeof x);
  return x;
}

// Tells entries that stand for a place from entries that carry a value of their own. assign()
// refuses a left side that is no place, and index() hands out a copy instead of a place when the
// container is a plain value.
bool isRef(const KLScriptStackEntry& e)
{
  return e.kind == KL_ENTRY_REFERENCE || e.kind == kArrayRef;
}

// One run of a program. The operand stack and the link maps live in the state, while the machine
// adds the position and the outcome. Binary operations find the left operand below the right one
// and leave one entry in place of the two.
struct Machine {
  // Both pointers are borrowed from KLScriptInterpret, and the machine releases neither.
  KLScriptState* st;
  KLScriptCode* code;
  int32_t pc = 0;
  // The return value of KLScriptInterpret. Once an error has cleared it, nothing sets it again, so
  // a run that goes on after fail() still reports failure.
  int success = 1;
  bool stopped = false;
  // Whether several instructions may be done as one: not while steps are
  // counted, so that every bound stops at the same step.
  bool fuse = false;

  // Counts down from the top, 0 being the top entry. There is no bounds check, so the caller must
  // have compared st->count first. The result refers into the stack itself: whatever is needed
  // from an entry has to be read before popTop() gives it up.
  KLScriptStackEntry& top(int32_t k = 0) { return st->stack[st->count - 1 - k]; }
  // Null until KLScriptLink has run, or when its allocation failed. Otherwise it has one slot per
  // program name, and a slot is null while the name is unbound.
  KLScriptVariable** names() { return static_cast<KLScriptVariable**>(st->nameMap); }
  KLScriptType** types() { return static_cast<KLScriptType**>(st->typeMap); }

  // Records the failure but lets the next instruction run. Use stop() where going on makes no
  // sense, such as after a push that failed.
  void fail() { success = 0; }
  // The loop in KLScriptInterpret looks at the flag before the next step, so the rest of the
  // current routine still runs unless the caller returns.
  void stop()
  {
    success = 0;
    stopped = true;
  }
  void stopNotEnough()
  {
    KLScriptError(st, "%s", "Error: not enough operands in stack.");
    stop();
  }
  void unknownCommand()
  {
    KLScriptError(st, "%s%s. (step %d)", KL_MSG_PREFIX, "Unknown command", pc);
    stop();
  }
  // Ends early on an empty stack, so an n larger than the count just empties it.
  void popTop(int32_t n)
  {
    for (int32_t i = 0; i < n && st->count > 0; ++i)
      KLScriptPop(st, st->count - 1);
  }

  void step();
  bool fastStep(const KLScriptInstr& in);
  void pushVariable(int32_t index);
  void newVariable(int32_t index, bool array);
  void assign(uint32_t op);
  void arith(uint32_t op);
  void compare(uint32_t op);
  void index();
  void increment(uint32_t op);
  void deref();
  void call(int32_t argc);
  void ifFalse(int32_t offset);
  void jump(int32_t offset);
};

// An untrusted program reaches memory only through places the engine owns:
// a pointer it did not make itself (a host function's handle or text, an
// address it cannot have forged) is a value to pass on, never a place.
// Nor does it view bytes that hold an engine pointer as another type.
bool reachable(KLScriptState* st, const void* place, size_t size, KLScriptType* as)
{
  // A trusted run may follow a pointer anywhere, so the engine is not asked about its places.
  if (st->trusted)
    return true;
  bool known = false;
  const size_t room = KLScriptRoom(st, place, &known);
  // All three must hold: the engine knows the place, at least size bytes are left from there on,
  // and viewing them as this type does not clash with what the engine keeps in them.
  return known && room >= size && !KLScriptOwnedClash(st, place, size, as);
}

// A place an untrusted run reaches through a pointer lies in the engine's
// storage and holds a value of exactly the pointer's type (reachable), so
// it is pushed as owned: a store there releases the value it replaces. A
// trusted run's pointer may lead anywhere; its stores release nothing.

// Pushes a reference to a place of a type; arrays borrow their storage.
int pushPlace(KLScriptState* st, KLScriptType* type, void* place, uintptr_t slot, bool owned,
              KLScriptVariable* var)
{
  // Aliases are resolved just to recognise an array. The entry keeps the type as it was given, so
  // messages and later comparisons still see the alias.
  KLScriptType* r = KLScriptTypeResolve(type);
  if (r && r->kind == KL_TYPE_ARRAY) {
    KLScriptValue v{};
    v.p = place;
    // The array is pushed without a type and described field by field afterwards. value.p is the
    // borrowed storage itself, which index() and arith() use as the base address.
    if (!KLScriptPush(st, nullptr, &v, kArrayRef))
      return 0;
    KLScriptStackEntry& e = st->stack[st->count - 1];
    e.type = type;
    e.address = reinterpret_cast<uintptr_t>(place);
    e.slotAddress = slot;
    e.owned = owned;
    e.var = var;
    return 1;
  }
  return KLScriptPushReference(st, type, place, slot, owned, var);
}

// Pushes a value built here and releases the local copy.
int pushOwned(KLScriptState* st, KLScriptType* type, KLScriptValue* v)
{
  // The local value is destroyed whether or not the push worked, so a caller must not use what v
  // owned after this call.
  int r = KLScriptPush(st, type, v, KL_ENTRY_VALUE);
  KLScriptValueDestroy(st, type, v);
  return r;
}

int pushNumber(KLScriptState* st, KLScriptType* type, uint64_t bits)
{
  // Takes raw bits and clears the rest of the value. A floating-point number passed here would
  // have to come as its bit pattern, not as a converted integer.
  KLScriptValue v{};
  v.q = bits;
  return KLScriptPush(st, type, &v, KL_ENTRY_VALUE);
}

// Replaces the two top entries by a value.
void replaceTwo(Machine& m, KLScriptType* type, KLScriptValue* v)
{
  // The operands go first, so v must already own its content. A view into one of the two entries
  // would be left without its storage here.
  m.popTop(2);
  if (!pushOwned(m.st, type, v))
    m.stop();
}

bool untrustedFunction(KLScriptState* st, KLScriptType* type, const KLScriptValue* v)
{
  // Tells whether an untrusted run holds a function value that KLScriptTrustedNative does not
  // accept. assign() refuses to store such a value, and call() replaces it by an empty one before
  // a native sees it.
  KLScriptType* r = KLScriptTypeResolve(type);
  return !st->trusted && r && r->kind == KL_TYPE_FUNCTION && !KLScriptTrustedNative(v->p);
}

// Steps a pointer by n elements; false when its pointee cannot be stepped
// over (no size, or a value slot of a large struct).
bool stepPointer(KLScriptType* pt, uint64_t p, int64_t n, uint64_t* out)
{
  // On failure *out stays as it was. arith() counts on that: it presets the result with the old
  // pointer, so a refused step yields the pointer unmoved.
  KLScriptType* pointee = KLScriptTypePointee(pt);
  // A step of zero is fine even when the pointee has no usable size, because nothing is stepped
  // over. With size 4, address 1000 and n = -2 the result is 992.
  if (!pointee || (n && (KLScriptTypeIndirect(pointee) || !pointee->size)))
    return false;
  *out = p + uint64_t(n * int64_t(pointee->size));
  return true;
}

// Compares type nodes directly, so an alias of integer does not count as an index, and neither
// does a word or a char.
bool isIndex(KLScriptType* t)
{
  return t == klTypeInteger || t == klTypeUnsigned;
}

int64_t indexOf(KLScriptType* t, const KLScriptValue& v)
{
  // Integer is sign-extended and unsigned is zero-extended. The same 32 set bits give -1 for the
  // first and 4294967295 for the second, which decides whether a pointer steps back or far ahead.
  // Call isIndex() first.
  return t == klTypeInteger ? int64_t(v.i) : int64_t(v.u);
}

// An operand read as an integer: unsigned and word as they are, char
// sign-extended, anything else 0.
int32_t readInt(KLScriptType* t, const KLScriptValue& v)
{
  if (t == klTypeInteger || t == klTypeUnsigned)
    return v.i;
  if (t == klTypeWord)
    return int32_t(v.w);
  if (t == klTypeChar)
    return int32_t(v.c);
  return 0;
}

// ---------------------------------------------------------------------------

void Machine::pushVariable(int32_t index)
{
  // The index comes from the instruction, so it is checked against the table before use. On this
  // error nothing is pushed, and the instructions that follow find one entry fewer.
  if (index < 0 || index >= code->nameCount) {
    KLScriptError(st, "%s", "Error: Unknown variable");
    fail();
    return;
  }
  KLScriptCodeName& n = code->names[index];
  // An entry without a name and without a compiled body is a string literal. It needs no binding
  // and is pushed as a value, so it cannot be assigned to.
  if (!n.name && n.bodyFlag != KL_BC_BODY) {
    if (!KLScriptPush(st, klTypeString, &n.value, KL_ENTRY_VALUE))
      stop();
    return;
  }
  // A name the linker could not bind is reported here, when it is used. A program may therefore
  // mention missing variables on paths it does not take.
  KLScriptVariable* v = names() ? names()[index] : nullptr;
  if (!v) {
    KLScriptError(st, "Error: There is no '%s' variable in current environment.", n.name ? n.name : "???");
    fail();
    return;
  }
  KLScriptType* t = v->type;
  if (!t) {
    KLScriptError(st, "Error: There is no '%s' variable in current environment.", n.name);
    fail();
    return;
  }
  // Two addresses travel with the reference: where the data lies and the variable's own slot.
  // KLScriptSlotData works out the first, because the slot of a large struct holds a pointer to
  // storage. The place counts as owned, so a store releases the old value.
  if (!pushPlace(st, t, KLScriptSlotData(t, &v->value), reinterpret_cast<uintptr_t>(&v->value), true, v)) {
    stop();
    return;
  }
  if (t && t->kind == KL_TYPE_FUNCTION) {
    // The whole function value (with the mark of a script body) and how the
    // function was made travel with the reference.
    KLScriptStackEntry& e = top();
    e.value = v->value;
    // call() reads this field of a reference as the mark of how the function was made, and 0 means
    // a native.
    e.nameLength = v->scriptDefined;
  }
}

void Machine::newVariable(int32_t index, bool array)
{
  // Literals have no name, so they cannot be declared as variables.
  if (index < 0 || index >= code->nameCount || !code->names[index].name) {
    KLScriptError(st, "%s", "Error: Unknown variable");
    fail();
    return;
  }
  KLScriptCodeName& n = code->names[index];
  KLScriptType* type = nullptr;
  // The type the linker matched in this environment comes first. Without a match, the live node
  // the snapshot was taken from is used.
  if (n.type >= 0 && n.type < code->typeCount)
    type = types() && types()[n.type] ? types()[n.type] : code->types[n.type].live;
  if (!type) {
    KLScriptError(st, "Error: There is no '%s' variable in current environment.", n.name);
    fail();
    return;
  }
  if (array) {
    // For an array the length is the top entry. It is converted while still on the stack and then
    // popped whatever the outcome, so the depth is the same after a refused length as after a good
    // one.
    uint32_t length = 0;
    bool ok = st->count > 0 && KLScriptConvert(st, &length, klTypeUnsigned, &top().value, top().type);
    if (st->count > 0)
      popTop(1);
    KLScriptType* r = KLScriptTypeResolve(type);
    KLScriptType* element = r && r->kind == KL_TYPE_ARRAY ? r->base : nullptr;
    // A length is a positive integer, as in declarations the executor runs.
    if (!ok || !element || !length || length > INT32_MAX || !(type = KLScriptTypeArray(st, element, length))) {
      KLScriptError(st, "%s", "Error: Illegal index");
      fail();
      return;
    }
  }
  KLScriptVariable* v = KLScriptVarCreate(st, n.name, type);
  if (!v) {
    KLScriptError(st, "Error: %s", "Memory allocation error");
    fail();
    return;
  }
  // The body pointer is shared with the program's name table and not copied, so the program has to
  // outlive the use of this value. The mark and the tag both tell call() that the pointer is no
  // native code.
  if (n.bodyFlag == KL_BC_BODY && type->kind == KL_TYPE_FUNCTION) {
    v->scriptDefined = KL_SCRIPT_COMPILED;
    v->value.fn.ptr = n.value.p;
    v->value.fn.tag = KL_SCRIPT_BODY_TAG;
  }
  // The linker ran before this variable existed. Updating the map makes later pushes of the same
  // name index reach the new variable.
  if (names())
    names()[index] = v;
}

// Builds the new value completely in tmp before touching the place, so a conversion that fails
// leaves the old value intact. Then the value goes to a setter or into the place, and the left
// entry is dropped.
void Machine::assign(uint32_t op)
{
  if (st->count < 2) {
    KLScriptError(st, "%s", "Error: not enough operands for ADD.");
    fail();
    return;
  }
  KLScriptStackEntry& l = top(1);
  KLScriptStackEntry& r = top(0);
  if (!isRef(l)) {
    KLScriptError(st, "%s", "Error: invalid left operand of assignment.");
    fail();
    return;
  }
  KLScriptType* t = l.type;
  void* place = reinterpret_cast<void*>(l.address);
  auto cantAssign = [&] {
    KLScriptError(st, "%scan't assign %s to %s", KL_MSG_PREFIX, KLScriptTypeName(r.type), KLScriptTypeName(t));
  };
  // tmp is owned by this routine and destroyed at the end. Where its content moves into the place
  // it is cleared, which keeps that last destroy from releasing what the place now holds.
  KLScriptValue tmp{};
  bool ok = true;
  if (op == KL_BC_ASSIGN) {
    ok = KLScriptConvert(st, &tmp, t, &r.value, r.type);
  } else {
    // A compound assignment starts from the place's current value (from the
    // reference's copy when a setter stands for the place).
    KLScriptValue cur = l.value;
    // The load gives a view of the place as it is now, since the entry's copy may be older than
    // the last store. The operation then works on a real copy, so the place is untouched if it
    // fails.
    if (!l.setter && place && l.kind != kArrayRef)
      KLScriptLoad(t, place, &cur);
    int rc = 0;
    if (l.kind != kArrayRef && KLScriptCopy(st, t, &tmp, &cur)) {
      void* data = KLScriptSlotData(t, &tmp);
      switch (op) {
      case KL_BC_ADD_ASSIGN: rc = KLScriptAddAssign(st, data, t, &r.value, r.type); break;
      case KL_BC_SUB_ASSIGN: rc = KLScriptSubAssign(st, data, t, &r.value, r.type); break;
      case KL_BC_MUL_ASSIGN: rc = KLScriptMulAssign(st, data, t, &r.value, r.type); break;
      default: rc = KLScriptDivAssign(st, data, t, &r.value, r.type); break;
      }
      if (rc == 0)
        KLScriptMsg(st, "illegal assignment");
    }
    ok = rc > 0;
  }
  // Checked on the converted value and ahead of both the setter and the plain store, so neither
  // way can keep a function the run may not hold.
  if (ok && untrustedFunction(st, t, &tmp))
    ok = false;
  if (!ok) {
    cantAssign();
  } else if (l.setter) {
    // The setter gets the reference's value, its context and the address, and returns 1 when it
    // took the value. tmp still belongs to this routine afterwards.
    KLScriptResult res{};
    res.Value = &l.value;
    res.SetterContext = l.setterContext;
    if (reinterpret_cast<KLScriptSetterFn>(l.setter)(KLScriptFrameOf(st), &res, place, &tmp) != 1)
      cantAssign();
  } else if (!place || l.kind == kArrayRef) {
    cantAssign();
  } else {
    // The old value must be released before its bytes are overwritten, because its pointers would
    // be lost after that.
    if (l.owned)
      KLScriptPlaceDestroy(st, t, place);
    // tmp holds a pointer to separate storage, while the place holds the struct's bytes
    // themselves. The bytes move over and just the outer block is freed: a full destroy would
    // release members the place now owns. Missing storage stands for an all-zero struct.
    if (KLScriptTypeIndirect(t)) {
      if (tmp.p)
        memcpy(place, tmp.p, t->size);
      else
        memset(place, 0, t->size);
      free(tmp.p);
      tmp = KLScriptValue{};
    } else {
      // Copies the type's own size, so a 4-byte integer does not overwrite the member next to it,
      // and never more than the 16 bytes a direct value can take.
      memcpy(place, &tmp, t->size > 16 ? 16 : t->size);
      tmp = KLScriptValue{};
    }
    // A stored function may be one of a type's special functions.
    if (t->kind == KL_TYPE_FUNCTION)
      KLScriptSpecialsChanged();
  }
  KLScriptValueDestroy(st, t, &tmp);
  // The right value stays as the expression's value.
  KLScriptPop(st, st->count - 2);
}

// The cases are tried in order: text, pointers, arrays, double, float, integer. The first that
// fits decides the result type. A bad operand is reported, yet one value still replaces the two
// operands, so the stack depth stays what the following instructions expect. Failed allocations
// stop the run.
void Machine::arith(uint32_t op)
{
  if (st->count < 2) {
    KLScriptError(st, "Error: %s. (step %d)", "No enough operands", pc);
    fail();
    return;
  }
  KLScriptStackEntry& le = top(1);
  KLScriptStackEntry& re = top(0);
  KLScriptType* lt = le.type;
  KLScriptType* rt = re.type;
  KLScriptType* lr = KLScriptTypeResolve(lt);
  KLScriptType* rr = KLScriptTypeResolve(rt);
  // Integer 0 is the result when no case below sets another one.
  KLScriptValue v{};
  KLScriptType* type = klTypeInteger;
  auto pointerError = [&] {
    KLScriptError(st, "%s%s (step %d)", KL_MSG_PREFIX, "illegal operand for pointer arithmetics", pc);
  };
  if (op == KL_BC_ADD && lt == klTypeString) {
    // buf has to live until KLScriptConcat has read it, since add may point into it.
    char buf[64];
    const char* add = nullptr;
    bool known = true;
    if (rt == klTypeString)
      add = re.value.s;
    else if (KLScriptFormatNumber(rt, &re.value, buf, sizeof buf))
      add = buf;
    else
      known = false;
    type = lt;
    if (!known) {
      KLScriptError(st, "%s%s: %s + %s", KL_MSG_PREFIX, "incompatible operand types", KLScriptTypeName(rt),
                    KLScriptTypeName(lt));
      // With a right operand that cannot be written as text, the result is the left text alone.
      // The same goes for a null string, which adds nothing but is no error.
      KLScriptCopy(st, lt, &v, &le.value);
    } else if (!add) {
      KLScriptCopy(st, lt, &v, &le.value);
    } else if (!(v.s = KLScriptConcat(le.value.s, add))) {
      KLScriptError(st, "Error: %s", "Memory allocation error");
      return stop();
    }
  } else if ((op == KL_BC_ADD || op == KL_BC_SUB) && lr && lr->kind == KL_TYPE_POINTER) {
    type = lt;
    v.q = le.value.q;
    // The difference of two pointers of the same type counts elements, not bytes: 1016 - 1000 with
    // a pointee of 4 bytes gives 4. A pointee without a size gives 0, which also avoids dividing
    // by zero.
    if (op == KL_BC_SUB && rt == lt) {
      KLScriptType* pointee = lr->base;
      type = klTypeInteger;
      v = KLScriptValue{};
      if (pointee && pointee->size)
        v.i = int32_t((int64_t(le.value.q) - int64_t(re.value.q)) / int64_t(pointee->size));
    } else if (!isIndex(rt) || !stepPointer(lt, le.value.q, op == KL_BC_ADD ? indexOf(rt, re.value)
                                                                           : -indexOf(rt, re.value), &v.q)) {
      pointerError();
    }
  } else if (op == KL_BC_ADD && rr && rr->kind == KL_TYPE_POINTER) {
    // Index plus pointer works like pointer plus index. Subtraction does not come here, as an
    // index minus a pointer has no meaning.
    type = rt;
    v.q = re.value.q;
    if (!isIndex(lt) || !stepPointer(rt, re.value.q, indexOf(lt, le.value), &v.q))
      pointerError();
  } else if (op == KL_BC_ADD && (le.kind == kArrayRef || re.kind == kArrayRef)) {
    // Only an array that lives in a variable gives a pointer that stays good.
    bool left = le.kind == kArrayRef;
    // Sorts the operands into array and index, whichever side they came from. With two arrays the
    // left one is the array, and the right one then fails the index check.
    KLScriptStackEntry& ae = left ? le : re;
    KLScriptStackEntry& ie = left ? re : le;
    KLScriptType* at = left ? lr : rr;
    type = KLScriptTypeDerive(st, at->base, KL_TYPE_POINTER, 0);
    if (!type) {
      KLScriptError(st, "Error: %s", "Memory allocation error");
      return stop();
    }
    // Presets the address of the first element, which remains the result after an error. For ten
    // 4-byte elements at 1000, index 3 gives 1012, while 10 is refused: not even the address just
    // past the end is formed.
    v.p = ae.value.p;
    if (!isIndex(ie.type)) {
      pointerError();
    } else {
      int64_t i = indexOf(ie.type, ie.value);
      if (i < 0 || i >= int64_t(at->count))
        KLScriptMsg(st, "illegal index");
      else
        v.q = ae.value.q + uint64_t(i) * at->base->size;
    }
  } else if (lt == klTypeDouble || rt == klTypeDouble) {
    // One double operand is enough to compute in double. The zeros stand in for an operand whose
    // conversion writes nothing.
    double a = 0, b = 0;
    KLScriptConvert(st, &a, klTypeDouble, &le.value, lt);
    KLScriptConvert(st, &b, klTypeDouble, &re.value, rt);
    type = klTypeDouble;
    switch (op) {
    case KL_BC_ADD: v.d = a + b; break;
    case KL_BC_SUB: v.d = a - b; break;
    case KL_BC_MUL: v.d = a * b; break;
    default: v.d = a / b; break;
    }
  } else if (lt == klTypeFloat || rt == klTypeFloat) {
    float a = 0, b = 0;
    KLScriptConvert(st, &a, klTypeFloat, &le.value, lt);
    KLScriptConvert(st, &b, klTypeFloat, &re.value, rt);
    type = klTypeFloat;
    switch (op) {
    case KL_BC_ADD: v.f = a + b; break;
    case KL_BC_SUB: v.f = a - b; break;
    case KL_BC_MUL: v.f = a * b; break;
    default: v.f = a / b; break;
    }
  } else if (lt != klTypeInteger && rt != klTypeInteger) {
    KLScriptError(st, "Error: %s", "incompatible operand types");
  } else {
    // Computed on unsigned numbers, where overflow wraps by definition: 2147483647 + 1 becomes
    // -2147483648. The same sum on signed numbers would be undefined in C++.
    uint32_t a = uint32_t(readInt(lt, le.value)), b = uint32_t(readInt(rt, re.value));
    switch (op) {
    case KL_BC_ADD: v.u = a + b; break;
    case KL_BC_SUB: v.u = a - b; break;
    case KL_BC_MUL: v.u = a * b; break;
    default:
      // Division by zero yields 0 instead of trapping. INT32_MIN / -1 is caught too, because
      // 2147483648 does not fit the type: the dividend itself is the result.
      if (!b)
        v.u = 0;
      else if (int32_t(a) == INT32_MIN && int32_t(b) == -1)
        v.u = a;
      else
        v.i = int32_t(a) / int32_t(b);
      break;
    }
  }
  replaceTwo(*this, type, &v);
}

template <typename X>
int32_t compareNumbers(uint32_t op, X a, X b, bool tolerant)
{
  // With tolerant set, equality allows a difference below 0.000001, so 0.1 + 0.2 equals 0.3 in
  // double. The order tests stay exact: 1.0 and 1.0000005 compare as equal and as less at once.
  switch (op) {
  case KL_BC_EQ: return tolerant ? std::fabs(double(a) - double(b)) < 0.000001 : a == b;
  case KL_BC_NE: return tolerant ? std::fabs(double(a) - double(b)) >= 0.000001 : a != b;
  case KL_BC_LT: return a < b;
  case KL_BC_LE: return a <= b;
  case KL_BC_GT: return a > b;
  case KL_BC_GE: return a >= b;
  case KL_BC_AND: return tolerant ? 0 : (a != 0 && b != 0);
  case KL_BC_OR: return tolerant ? 0 : (a != 0 || b != 0);
  default: return 0;
  }
}

int32_t compareTexts(uint32_t op, const char* a, const char* b)
{
  // strcmp must not see a null pointer. Null equals just another null, and against a real text it
  // is unequal and neither less nor greater.
  if (!a || !b) {
    bool both = !a && !b;
    switch (op) {
    case KL_BC_NE: return both ? 0 : 1;
    case KL_BC_LE:
    case KL_BC_GE:
    case KL_BC_EQ: return both ? 1 : 0;
    default: return 0;
    }
  }
  int d = strcmp(a, b);  // compares as unsigned characters
  switch (op) {
  // Gives the direction of the difference, so "a" against "b" is -1 and not 1. Code that tests the
  // result should check for nonzero.
  case KL_BC_NE: return d < 0 ? -1 : d > 0 ? 1 : 0;
  case KL_BC_LT: return d < 0;
  case KL_BC_LE: return d <= 0;
  case KL_BC_GT: return d > 0;
  case KL_BC_GE: return d >= 0;
  case KL_BC_EQ: return d == 0;
  default: return 0;
  }
}

// The operand types pick one common type for both sides, tried as double, float, integer, text,
// address and last unsigned. The result is an integer whatever was compared.
void Machine::compare(uint32_t op)
{
  if (st->count < 2)
    return stopNotEnough();
  KLScriptStackEntry& le = top(1);
  KLScriptStackEntry& re = top(0);
  KLScriptType* lt = le.type;
  KLScriptType* rt = re.type;
  KLScriptValue v{};
  if (lt == klTypeDouble || rt == klTypeDouble) {
    double a = 0, b = 0;
    KLScriptConvert(st, &a, klTypeDouble, &le.value, lt);
    KLScriptConvert(st, &b, klTypeDouble, &re.value, rt);
    v.i = compareNumbers(op, a, b, true);
  } else if (lt == klTypeFloat || rt == klTypeFloat) {
    float a = 0, b = 0;
    KLScriptConvert(st, &a, klTypeFloat, &le.value, lt);
    KLScriptConvert(st, &b, klTypeFloat, &re.value, rt);
    v.i = compareNumbers(op, a, b, true);
  } else if (lt == klTypeInteger || rt == klTypeInteger) {
    // One integer operand makes both sides signed, so this test must stay ahead of the address and
    // unsigned cases.
    int32_t a = 0, b = 0;
    KLScriptConvert(st, &a, klTypeInteger, &le.value, lt);
    KLScriptConvert(st, &b, klTypeInteger, &re.value, rt);
    v.i = compareNumbers(op, a, b, false);
  } else if (lt == klTypeString && rt == klTypeString) {
    v.i = compareTexts(op, le.value.s, re.value.s);
  } else if (KLScriptTypeWide(lt) || KLScriptTypeWide(rt)) {
    // Addresses compare at their full width.
    uint64_t a = 0, b = 0;
    if (!KLScriptConvert(nullptr, &a, klTypeAddress, &le.value, lt) ||
        !KLScriptConvert(nullptr, &b, klTypeAddress, &re.value, rt)) {
      KLScriptMsgDot(st, "incompatible operand types");
      return stop();
    }
    v.i = compareNumbers(op, a, b, false);
  } else {
    // Here a failed conversion stops the run, unlike in the number cases above, where the preset
    // zero is compared.
    uint32_t a = 0, b = 0;
    if (!KLScriptConvert(nullptr, &a, klTypeUnsigned, &le.value, lt) ||
        !KLScriptConvert(nullptr, &b, klTypeUnsigned, &re.value, rt)) {
      KLScriptMsgDot(st, "incompatible operand types");
      return stop();
    }
    v.i = compareNumbers(op, a, b, false);
  }
  replaceTwo(*this, klTypeInteger, &v);
}

// Calls a type's "IndexAccess" on the container below the index and puts the
// element in their place.
void indexAccess(Machine& m, KLScriptVariable* fn, uint32_t index)
{
  KLScriptState* st = m.st;
  KLScriptStackEntry& ce = m.top(1);
  KLScriptType* t = ce.type;
  KLScriptValue copy{};
  // The native works on a copy of the container, which is destroyed right after the call, ahead of
  // the checks that may return early.
  KLScriptCopy(st, t, &copy, &ce.value);
  KLScriptValue idx{};
  idx.u = index;
  // Filled by the native through res. ctx lives just as long as this routine, so its bytes are
  // copied into the entry at the end.
  KLScriptValue result{};
  uint8_t ctx[12] = {};
  KLScriptResult res{};
  res.Value = &result;
  res.SetterContext = ctx;
  void* args[2] = {&copy, &idx};
  int32_t rc = KLScriptCallNative(fn->value.p, KLScriptFrameOf(st), &res, 2, args, false, 0, nullptr);
  KLScriptValueDestroy(st, t, &copy);
  // The mark says that the native handed over the storage behind result.p. From here on each way
  // out has to run release(), and on success that comes after the push has read the value.
  bool given = res.Reserved == KL_SCRIPT_RESULT_GIVEN;
  auto release = [&] {
    if (given)
      KLScriptFreeMem(result.p);
  };
  if (rc != 1) {
    release();
    KLScriptError(st, "%s Error during %s function execution", KL_MSG_PREFIX, fn->name);
    KLScriptError(st, "%sfailed to access %s [ %u ]", KL_MSG_PREFIX, KLScriptTypeName(t), index);
    return m.stop();
  }
  KLScriptType* declared = fn->type->base;
  // When the function declares a result type and the native names one, the two names must agree,
  // since the bytes are about to be read as the declared type.
  if (declared && res.TypeName && strcmp(res.TypeName, KLScriptTypeName(declared)) != 0) {
    KLScriptError(st, "%sFunction %s returns type %s, but should return %s.", KL_MSG_PREFIX, fn->name,
                  res.TypeName, KLScriptTypeName(declared));
    release();
    return m.stop();
  }
  KLScriptType* type = declared ? declared : (res.TypeName ? KLScriptTypeFind(st, res.TypeName) : nullptr);
  if (!type) {
    KLScriptError(st, "%sFunction %s returns unknown type value", KL_MSG_PREFIX, fn->name);
    release();
    return m.stop();
  }
  // Comes after the last use of the container entry, because the element takes its slot.
  m.popTop(2);
  // An element that comes with an address or a setter can be assigned to. Any other is a plain
  // value.
  bool ref = res.Address || res.Setter;
  int ok = KLScriptPush(st, type, &result, ref ? KL_ENTRY_REFERENCE : KL_ENTRY_VALUE);
  release();
  if (!ok)
    return m.stop();
  KLScriptStackEntry& e = m.top();
  if (ref && e.kind == KL_ENTRY_REFERENCE) {
    e.address = res.Address;
    e.setter = res.Setter;
    memcpy(e.setterContext, ctx, sizeof ctx);
  }
}

// Replaces the container and the index above it by the element. Pointers, arrays, texts and
// structs are handled here, and any other type needs an "IndexAccess" function. An element of a
// place is again a place, and an element of a value is a copy.
void Machine::index()
{
  if (st->count < 2)
    return stopNotEnough();
  // Takes the low 32 bits of the index entry as they are, whatever its type. The pointer and array
  // cases read them as signed.
  uint32_t index = top().value.u;
  KLScriptStackEntry& ce = top(1);
  KLScriptType* t = ce.type;
  KLScriptType* r = KLScriptTypeResolve(t);
  if (r && r->kind == KL_TYPE_POINTER) {
    KLScriptType* pointee = r->base;
    char* p = static_cast<char*>(ce.value.p);
    // Negative indexes are allowed on pointers: with a pointee of 8 bytes, -1 leads 8 bytes back.
    int64_t i = int32_t(index);
    uintptr_t slot = 0;
    // The pointer leads to a slot that in turn points to the struct's storage. Neighbouring slots
    // are not the struct's size apart, so index 0 is the one that works. The slot itself has to be
    // reachable before it is read.
    if (p && pointee && KLScriptTypeIndirect(pointee)) {
      if (i) {
        KLScriptError(st, "%s%s (step %d)", KL_MSG_PREFIX, "illegal operand for pointer arithmetics", pc);
        return fail();
      }
      slot = reinterpret_cast<uintptr_t>(p);
      p = reachable(st, p, sizeof(char*), pointee) ? rd<char*>(p) : nullptr;
    } else if (p && pointee) {
      p += i * int64_t(pointee->size);
    }
    // Checks the final place at its full size, also when it was just read from a slot. A place
    // that fails ends in the same message as a null pointer.
    if (p && pointee && !reachable(st, p, pointee->size, pointee))
      p = nullptr;
    if (!p || !pointee) {
      KLScriptError(st, "%scan't apply '*' to '%s' type.", KL_MSG_PREFIX, KLScriptTypeName(t));
      return stop();
    }
    popTop(2);
    if (!pushPlace(st, pointee, p, slot, !st->trusted, nullptr))
      stop();
    return;
  }
  if (r && r->kind == KL_TYPE_ARRAY) {
    int32_t i = int32_t(index);
    char* base = static_cast<char*>(ce.value.p);
    if (i < 0 || uint32_t(i) >= r->count || !base) {
      // The entries stay; the run goes on.
      KLScriptError(st, "%s%s [%u]", KL_MSG_PREFIX, "Index is out of array", index);
      return;
    }
    // Multiplied at the width of size_t, so a large array does not wrap the offset at 32 bits.
    char* place = base + size_t(i) * r->base->size;
    if (!isRef(ce)) {
      // An element of an array value (a native's result): a copy of it, as
      // the value's storage goes with the entry.
      KLScriptValue view, copy{};
      // view borrows from the container and copy owns its content. The copy must exist before
      // replaceTwo() pops the container and its storage. Elements kept in separate storage are
      // refused.
      KLScriptLoad(r->base, place, &view);
      if (KLScriptTypeIndirect(r->base) || !KLScriptCopy(st, r->base, &copy, &view)) {
        KLScriptMsgDot(st, "unsupported operation");
        return fail();
      }
      replaceTwo(*this, r->base, &copy);
      return;
    }
    // Read before the pop, since ce refers to an entry that popTop() gives up. The element
    // inherits both from its array.
    bool owned = ce.owned;
    KLScriptVariable* var = ce.var;
    popTop(2);
    if (!pushPlace(st, r->base, place, 0, owned, var))
      stop();
    return;
  }
  if (t == klTypeString) {
    const char* s = ce.value.s;
    KLScriptValue c{};
    if (!s) {
      KLScriptMsg(st, "NULL string access");
    } else {
      // Walks instead of jumping to the index, so it cannot pass the end: "abc"[10] gives the
      // terminator, character 0. A negative index is a huge unsigned number here and ends the same
      // way.
      uint32_t k = 0;
      while (k < index && s[k])
        ++k;
      c.b[0] = uint8_t(s[k]);
    }
    replaceTwo(*this, klTypeChar, &c);
    return;
  }
  if (r && r->kind == KL_TYPE_STRUCT) {
    // A struct is indexed by member number. The offset is the sum of the sizes before it, with no
    // padding: after members of 4 and 8 bytes, index 2 lies at offset 12.
    size_t off = 0;
    uint32_t k = 0;
    KLScriptMember* mem = r->members;
    for (; mem && k < index; mem = mem->next, ++k)
      off += mem->type ? mem->type->size : 0;
    if (!mem || !mem->type) {
      KLScriptError(st, "%s%s [%u]", KL_MSG_PREFIX, "Index is out of array", index);
      return;
    }
    if (isRef(ce) && ce.address) {
      // A member of a place: assignable where the place is.
      char* place = reinterpret_cast<char*>(ce.address) + off;
      bool owned = ce.owned;
      KLScriptVariable* var = ce.var;
      popTop(2);
      if (!pushPlace(st, mem->type, place, 0, owned, var))
        stop();
      return;
    }
    // A member of a value: a copy of it.
    char* data = static_cast<char*>(KLScriptSlotData(t, &ce.value));
    // A value's member is copied out, which works for members held directly in the value but not
    // for those that need storage of their own.
    if (!data || KLScriptTypeIndirect(mem->type)) {
      KLScriptMsgDot(st, "unsupported operation");
      return fail();
    }
    KLScriptValue view, copy{};
    KLScriptLoad(mem->type, data + off, &view);
    if (!KLScriptCopy(st, mem->type, &copy, &view))
      return fail();
    replaceTwo(*this, mem->type, &copy);
    return;
  }
  if (KLScriptVariable* fn = t ? KLScriptFindIndexAccess(t) : nullptr)
    return indexAccess(*this, fn, index);
  KLScriptError(st, "%s'%s' type is not array.", KL_MSG_PREFIX, KLScriptTypeName(t));
  stop();
}

// The entry stays on the stack and remains a reference. Its value becomes the new number for the
// prefix forms and the old one for the postfix forms, while the place gets the new number in both.
void Machine::increment(uint32_t op)
{
  if (st->count < 1) {
    KLScriptError(st, "%s", "Error: not enough operands.");
    return fail();
  }
  KLScriptStackEntry& e = top();
  if (e.kind != KL_ENTRY_REFERENCE) {
    KLScriptError(st, "Error: %s", "Illegal operand");
    return fail();
  }
  KLScriptType* t = e.type;
  void* place = reinterpret_cast<void*>(e.address);
  // Starts from the entry's copy and prefers the place itself, which may have changed since the
  // push. With a setter the address is not read.
  KLScriptValue cur = e.value;
  if (!e.setter && place)
    KLScriptLoad(t, place, &cur);
  int dir = op == KL_BC_PRE_INC || op == KL_BC_POST_INC ? 1 : -1;
  KLScriptValue next = cur;
  // uint32_t(-1) is 4294967295, and adding it wraps round to one less: 5 becomes 4. The same line
  // thus serves both directions and both signs without undefined overflow.
  if (t == klTypeInteger || t == klTypeUnsigned)
    next.u = cur.u + uint32_t(dir);
  else if (t == klTypeFloat)
    next.f = cur.f + float(dir);
  else if (t == klTypeDouble)
    next.d = cur.d + double(dir);
  else if (!(t && t->kind == KL_TYPE_POINTER && stepPointer(t, cur.q, dir, &next.q))) {
    KLScriptError(st, "Error: %s %s", "Illegal operand", KLScriptTypeName(t));
    return;
  }
  if (e.setter) {
    KLScriptResult res{};
    res.Value = &e.value;
    res.SetterContext = e.setterContext;
    if (reinterpret_cast<KLScriptSetterFn>(e.setter)(KLScriptFrameOf(st), &res, place, &next) != 1)
      KLScriptError(st, "%scan't assign %s to %s", KL_MSG_PREFIX, KLScriptTypeName(t), KLScriptTypeName(t));
  } else if (place) {
    memcpy(place, &next, t->size > 16 ? 16 : t->size);
  }
  // Numbers and pointers own nothing, so the entry's copy is just replaced.
  e.value = op == KL_BC_PRE_INC || op == KL_BC_PRE_DEC ? next : cur;
}

void Machine::deref()
{
  if (st->count < 1) {
    KLScriptError(st, "%s", "Error: not enough operands in stack.");
    return fail();
  }
  KLScriptStackEntry& e = top();
  KLScriptType* t = e.type;
  // Anything that is no pointer is turned into a null here, so wrong types, null pointers and
  // unreachable places all meet in the one error below.
  char* p = t && t->kind == KL_TYPE_POINTER ? static_cast<char*>(e.value.p) : nullptr;
  KLScriptType* pointee = t && t->kind == KL_TYPE_POINTER ? t->base : nullptr;
  uintptr_t slot = 0;
  if (p && pointee && KLScriptTypeIndirect(pointee)) {
    // The same two steps as in index(): check the slot, read the storage address from it, then
    // check that storage at its full size.
    slot = reinterpret_cast<uintptr_t>(p);
    p = reachable(st, p, sizeof(char*), pointee) ? rd<char*>(p) : nullptr;
  }
  if (p && pointee && !reachable(st, p, pointee->size, pointee))
    p = nullptr;
  if (!p || !pointee) {
    KLScriptError(st, "%scan't apply '*' to '%s' type.", KL_MSG_PREFIX, KLScriptTypeName(t));
    return stop();
  }
  popTop(1);
  if (!pushPlace(st, pointee, p, slot, !st->trusted, nullptr))
    stop();
}

// Calls the native on top of the stack with the entries below it.
void Machine::call(int32_t argc)
{
  // The arguments lie below the function, the first one deepest. A call that runs through replaces
  // all of them and the function by one result.
  KLScriptType* ft = st->count > 0 ? KLScriptTypeResolve(top().type) : nullptr;
  if (!ft || ft->kind != KL_TYPE_FUNCTION) {
    KLScriptError(st, "%s", "Error: illegal function call.");
    return fail();
  }
  KLScriptStackEntry& fe = top();
  void* fn = fe.value.fn.ptr;
  // A reference carries the mark pushVariable() gave it. A function passed as a value has no such
  // mark, so the tag inside the value tells whether it is a script body.
  uint32_t made = fe.kind == KL_ENTRY_REFERENCE ? fe.nameLength : 0;
  if (!made && fe.value.fn.tag == KL_SCRIPT_BODY_TAG)
    made = 1;
  if (!fn) {
    KLScriptError(st, "%s", "Error: illegal function.");
    return fail();
  }
  if (made == KL_SCRIPT_COMPILED) {
    KLScriptError(st, "%s", "Error: call precompiled function.");
    return;
  }
  // A nonzero mark means the pointer leads to script data. It must not get as far as
  // KLScriptCallNative, which would run it as machine code.
  if (made) {
    KLScriptError(st, "%s", "Error: call text function.");
    return;
  }
  if (!st->trusted && !KLScriptTrustedNative(fn)) {
    KLScriptError(st, "%s", "Error: illegal function.");
    return fail();
  }
  // The extra one is the function itself. This has to hold before first is computed, or the
  // arguments would be read from below the stack.
  if (argc < 0 || st->count < argc + 1)
    return stopNotEnough();
  const char* name = fe.var && fe.var->name ? fe.var->name : "???";
  // With 4 entries and argc 2 the function is entry 3, the arguments are 1 and 2, and first is 1.
  int32_t first = st->count - 1 - argc;
  int32_t declared = int32_t(ft->count);
  bool variadic = ft->flags & KL_TYPE_VARIADIC;
  KLScriptValue result{};
  const char* typeName = nullptr;
  bool given = false;
  if (declared > 16) {
    KLScriptError(st, "%stoo many parameters (%d) in function call", "Error: ", argc);
  } else if (!(variadic && declared >= 8)) {
    // slots holds the argument values, ptrs their addresses for the native, and types what has to
    // be destroyed afterwards. A slot whose type stays null is skipped by the clean-up.
    KLScriptValue slots[24] = {};
    KLScriptType* types[24] = {};
    void* ptrs[24] = {};
    int32_t used = 0;
    KLScriptMember* m = ft->members;
    // The native gets a slot for each declared parameter even if the program passed fewer: with 3
    // declared and 1 given, the other two point to zeros. Surplus arguments of a function that is
    // not variadic are dropped with the pop.
    for (; used < declared; ++used, m = m ? m->next : nullptr) {
      ptrs[used] = &slots[used];
      if (!m || used >= argc)
        continue;
      types[used] = m->type;
      KLScriptStackEntry& a = st->stack[first + used];
      KLScriptConvert(st, &slots[used], m->type, &a.value, a.type);
      // An untrusted program hands over no function that trusted text did
      // not bind.
      if (untrustedFunction(st, m->type, &slots[used]))
        slots[used] = KLScriptValue{};
    }
    int32_t extras = 0;
    if (variadic)
      for (; used < argc && used < 24; ++used, ++extras) {
        // Further arguments keep their own types; an array goes as a
        // pointer to its first element.
        KLScriptStackEntry& a = st->stack[first + used];
        ptrs[used] = &slots[used];
        if (a.kind == kArrayRef) {
          KLScriptType* r = KLScriptTypeResolve(a.type);
          types[used] = KLScriptTypeDerive(st, r->base, KL_TYPE_POINTER, 0);
          slots[used].p = a.value.p;
        } else if ((types[used] = a.type)) {
          KLScriptCopy(st, a.type, &slots[used], &a.value);
          if (untrustedFunction(st, a.type, &slots[used]))
            slots[used] = KLScriptValue{};
        }
        // Leaves no null among the types the native may ask about.
        if (!types[used])
          types[used] = klTypeInteger;
      }
    uint8_t ctx[12] = {};
    KLScriptResult res{};
    res.Value = &result;
    res.SetterContext = ctx;
    // What a variadic native may ask about the types of its further
    // arguments.
    KLScriptCallExtras saved = klCallExtras;
    klCallExtras = {variadic ? types + declared : nullptr, extras};
    int32_t rc = KLScriptCallNative(fn, KLScriptFrameOf(st), &res, declared, ptrs, variadic, extras,
                                    variadic ? ptrs + declared : nullptr);
    // A native may start another run, whose calls use the same record. Putting the saved one back
    // keeps the outer call's view of its arguments right.
    klCallExtras = saved;
    for (int32_t i = 0; i < used; ++i)
      if (types[i])
        KLScriptValueDestroy(st, types[i], &slots[i]);
    given = res.Reserved == KL_SCRIPT_RESULT_GIVEN;
    typeName = res.TypeName;
    // After a failed call the result is released and cleared, so that what gets pushed below is an
    // empty value and not half-written bytes.
    if (rc != 1) {
      if (given)
        KLScriptFreeMem(result.p);
      given = false;
      result = KLScriptValue{};
    }
  }
  // The declared result type wins. A type named by the native counts when the function declares
  // none.
  KLScriptType* type = ft->base ? ft->base : (typeName ? KLScriptTypeFind(st, typeName) : nullptr);
  popTop(argc + 1);
  if (!type) {
    if (given)
      KLScriptFreeMem(result.p);
    KLScriptError(st, "%sFunction %s returned unknown type value (line %d)", KL_MSG_PREFIX, name, st->codeLine);
    return fail();
  }
  // A large struct result needs storage even when it is empty. An array
  // result is pushed as a pointer to its storage, which nothing here would
  // own: without storage from the native it stays a null pointer.
  KLScriptValue zero{};
  const KLScriptValue* src = &result;
  if (KLScriptTypeIndirect(type) && !result.p && type->kind != KL_TYPE_ARRAY) {
    if (!(zero.p = KLScriptStorageNew(st, type->size)))
      return stop();
    src = &zero;
  }
  int ok = KLScriptPush(st, type, src, KL_ENTRY_VALUE);
  free(zero.p);
  // The release stands left of && so that it runs even when the push failed.
  ok = KLScriptResultRelease(st, type, &result, given) && ok;
  if (!ok)
    stop();
}

void Machine::ifFalse(int32_t offset)
{
  if (st->count < 1)
    return stopNotEnough();
  int32_t v = 0;
  KLScriptStackEntry& e = top();
  // v stays 0 if the conversion writes nothing, so such a condition counts as false. The entry is
  // popped whether or not the jump is taken.
  KLScriptConvert(st, &v, klTypeInteger, &e.value, e.type);
  popTop(1);
  if (!v)
    jump(offset);
}

// Continues at the jump's index plus the offset; a target outside the
// program (which the compiler never makes) stops the run.
void Machine::jump(int32_t offset)
{
  // Added in 64 bits, so an extreme offset cannot overflow. A target equal to the count is allowed
  // and ends the run normally.
  int64_t target = int64_t(pc) + offset;
  if (target < 0 || target > code->count)
    return unknownCommand();
  // KLScriptInterpret adds one after the step, so the position is set one short. At index 10 an
  // offset of -4 means target 6: pc becomes 5 and the next step runs 6.
  pc = int32_t(target) - 1;
}

// The run holds the engine lock, so a type's remembered specials stay true.
bool plainNumber(const KLScriptType* t)
{
  // Asks KLScriptPlainValue as well as the type, so a number type that has gained special
  // functions goes through the general routines, which honour them.
  return (t == klTypeInteger || t == klTypeUnsigned || t == klTypeFloat || t == klTypeDouble) &&
         KLScriptPlainValue(t);
}

// Entries of the fast paths are written and moved field by field, each at
// its own width: an entry is often read back right after it was written, and
// a wide load over narrow stores still in flight stalls the processor.
inline void setEntry(KLScriptStackEntry* e, KLScriptType* t, uint32_t kind, uint64_t value, uintptr_t address,
                     KLScriptVariable* var)
{
  // Writes all the fields, since the slot may still hold what a popped entry left. Nothing old is
  // released, so the slot must be free or hold a plain value. A variable makes the entry an owned
  // reference, and without one it is a value.
  const uint64_t zero = 0;
  e->type = t;
  e->kind = kind;
  e->value.q = value;
  memcpy(&e->value.b[8], &zero, 8);
  e->address = address;
  e->setter = nullptr;
  memcpy(e->setterContext, &zero, 8);
  memcpy(e->setterContext + 8, &zero, 4);
  e->slotAddress = address;
  e->var = var;
  e->owned = var != nullptr;
  e->nameLength = 0;
}

inline void moveEntry(KLScriptStackEntry* d, const KLScriptStackEntry* s)
{
  // A move in the strict sense: whatever the value owns now belongs to d, and no count or copy is
  // made. The caller has to overwrite or drop s, or the content would be released twice.
  d->type = s->type;
  d->kind = s->kind;
  uint64_t half[2];
  memcpy(half, &s->value, 16);
  memcpy(&d->value, half, 16);
  d->address = s->address;
  d->setter = s->setter;
  uint64_t ctx;
  uint32_t ctx2;
  memcpy(&ctx, s->setterContext, 8);
  memcpy(&ctx2, s->setterContext + 8, 4);
  memcpy(d->setterContext, &ctx, 8);
  memcpy(d->setterContext + 8, &ctx2, 4);
  d->slotAddress = s->slotAddress;
  d->var = s->var;
  d->owned = s->owned;
  d->nameLength = s->nameLength;
}

// The instructions of plain number work, done in place: the same results as
// the general routines below give for these operands, without their
// conversions and copies. False leaves the instruction to them.
bool Machine::fastStep(const KLScriptInstr& in)
{
  // Each case makes its checks before it changes anything, because after false the general routine
  // starts over from the same state.
  const int32_t n = st->count;
  switch (in.opcode) {
  case KL_BC_PUSH_INT:
  case KL_BC_PUSH_VAR: {
    KLScriptVariable* v = nullptr;
    KLScriptType* t = klTypeInteger;
    if (in.opcode == KL_BC_PUSH_VAR) {
      int32_t i = in.operand.i;
      // Literals, bad indexes and unbound names are left to pushVariable(), which pushes the text
      // or gives the message.
      if (i < 0 || i >= code->nameCount || !code->names[i].name || !names() || !(v = names()[i]))
        return false;
      t = v->type;
      if (!t || !plainNumber(t))
        return false;
    } else if (!plainNumber(t)) {
      return false;
    }
    const KLScriptInstr* next = fuse && pc + 1 < code->count ? &code->instructions[pc + 1] : nullptr;
    // Looks ahead without changing the program, so a jump into the middle of the four still finds
    // each instruction there. The value must have exactly the variable's type, as nothing is
    // converted, and float is left out because assign() converts it.
    if (v && next && next->opcode == KL_BC_SWAP && pc + 3 < code->count &&
        code->instructions[pc + 2].opcode == KL_BC_ASSIGN && code->instructions[pc + 3].opcode == KL_BC_POP &&
        n >= 1 && t != klTypeFloat && st->stack[n - 1].type == t &&
        (st->stack[n - 1].kind == KL_ENTRY_VALUE || st->stack[n - 1].kind == KL_ENTRY_REFERENCE)) {
      // "x = value;": push x, swap, assign, pop: the value is stored and
      // dropped.
      if (t->size == 8)
        v->value.q = st->stack[n - 1].value.q;
      else
        v->value.u = st->stack[n - 1].value.u;
      st->count = n - 1;
      // Three here and one from the loop in KLScriptInterpret pass over all four instructions.
      pc += 3;
      return true;
    }
    // A full stack is left to the general push.
    if (n >= st->capacity)
      return false;
    uint64_t value = in.operand.u;
    uintptr_t address = 0;
    if (v) {
      // A 4-byte number is read at its own width, which leaves the upper half of the entry's value
      // zero.
      value = t->size == 8 ? v->value.q : v->value.u;
      address = reinterpret_cast<uintptr_t>(&v->value);
    }
    const uint32_t kind = v ? KL_ENTRY_REFERENCE : KL_ENTRY_VALUE;
    st->count = n + 1;
    if (next && next->opcode == KL_BC_SWAP && n >= 1) {
      // A push followed by a swap goes in below the top entry.
      moveEntry(&st->stack[n], &st->stack[n - 1]);
      // With A on top, pushing B and swapping gives B, A. A has just moved up one slot, so B can
      // be written where it was, and the swap instruction is skipped.
      setEntry(&st->stack[n - 1], t, kind, value, address, v);
      ++pc;
    } else {
      setEntry(&st->stack[n], t, kind, value, address, v);
    }
    return true;
  }
  case KL_BC_SWAP:
    if (n < 2)
      return false;
  {
    // Works for any kind of entry, since moving the bits changes neither ownership nor content.
    KLScriptStackEntry tmp;
    moveEntry(&tmp, &st->stack[n - 1]);
    moveEntry(&st->stack[n - 1], &st->stack[n - 2]);
    moveEntry(&st->stack[n - 2], &tmp);
  }
    return true;
  case KL_BC_POP:
    // Lowering the count is enough when the entry owns nothing. Texts, structs and arrays go to
    // KLScriptPop.
    if (n < 1 || !st->stack[n - 1].type || !KLScriptPlainValue(st->stack[n - 1].type) ||
        (st->stack[n - 1].kind != KL_ENTRY_VALUE && st->stack[n - 1].kind != KL_ENTRY_REFERENCE))
      return false;
    st->count = n - 1;
    return true;
  case KL_BC_JUMP:
    jump(in.operand.i);
    return true;
  case KL_BC_IF_FALSE: {
    if (n < 1)
      return false;
    KLScriptStackEntry& e = st->stack[n - 1];
    // Any other condition type needs the conversion in ifFalse().
    if (e.type != klTypeInteger || !plainNumber(e.type) ||
        (e.kind != KL_ENTRY_VALUE && e.kind != KL_ENTRY_REFERENCE))
      return false;
    int32_t v = e.value.i;
    st->count = n - 1;
    if (!v)
      jump(in.operand.i);
    return true;
  }
  case KL_BC_ADD:
  case KL_BC_SUB:
  case KL_BC_MUL:
  case KL_BC_DIV:
  case KL_BC_NE:
  case KL_BC_LT:
  case KL_BC_LE:
  case KL_BC_GT:
  case KL_BC_GE:
  case KL_BC_AND:
  case KL_BC_OR:
  case KL_BC_EQ: {
    if (n < 2)
      return false;
    KLScriptStackEntry& le = st->stack[n - 2];
    KLScriptStackEntry& re = st->stack[n - 1];
    if (le.type != klTypeInteger || re.type != klTypeInteger || !plainNumber(klTypeInteger) ||
        (le.kind != KL_ENTRY_VALUE && le.kind != KL_ENTRY_REFERENCE) ||
        (re.kind != KL_ENTRY_VALUE && re.kind != KL_ENTRY_REFERENCE))
      return false;
    // Both numbers are read out first, because the result is written over the left entry.
    const int32_t a = le.value.i, b = re.value.i;
    KLScriptValue v{};
    switch (in.opcode) {
    case KL_BC_ADD: v.u = uint32_t(a) + uint32_t(b); break;
    case KL_BC_SUB: v.u = uint32_t(a) - uint32_t(b); break;
    case KL_BC_MUL: v.u = uint32_t(a) * uint32_t(b); break;
    case KL_BC_DIV: v.i = !b ? 0 : (a == INT32_MIN && b == -1) ? a : a / b; break;
    default: v.i = compareNumbers(in.opcode, a, b, false); break;
    }
    st->count = n - 1;
    // Turns the left entry into a plain value. If it was a reference, its address and variable are
    // cleared, so the result of x + 1 cannot be mistaken for x.
    setEntry(&le, klTypeInteger, KL_ENTRY_VALUE, v.u, 0, nullptr);
    return true;
  }
  case KL_BC_ASSIGN: {
    // A store of an integer, unsigned or double into a variable of its own
    // type is a bit copy (a float goes through double in the conversion).
    if (n < 2)
      return false;
    KLScriptStackEntry& l = st->stack[n - 2];
    KLScriptStackEntry& r = st->stack[n - 1];
    // A setter, a missing address or two different types need the full assign(). Plain numbers
    // have no old value to release, which is why the store may just overwrite.
    if (l.kind != KL_ENTRY_REFERENCE || l.setter || !l.address || l.type != r.type || l.type == klTypeFloat ||
        !plainNumber(l.type) || (r.kind != KL_ENTRY_VALUE && r.kind != KL_ENTRY_REFERENCE))
      return false;
    if (l.type->size == 8)
      memcpy(reinterpret_cast<void*>(l.address), &r.value.q, 8);
    else
      memcpy(reinterpret_cast<void*>(l.address), &r.value.u, 4);
    // The right entry takes the left one's slot and stays as the value of the expression, as after
    // assign().
    moveEntry(&l, &r);
    st->count = n - 1;
    return true;
  }
  default:
    return false;
  }
}

void Machine::step()
{
  // Runs the instruction at pc without moving on, except that a jump or a fused group changes pc
  // itself. The bounds of pc are checked by the loop that calls this.
  const KLScriptInstr& in = code->instructions[pc];
  if (fastStep(in))
    return;
  const KLScriptValue& v = in.operand;
  switch (in.opcode) {
  case KL_BC_CALL: call(v.i); break;
  case KL_BC_PUSH_VAR: pushVariable(v.i); break;
  case KL_BC_NEW_VAR: newVariable(v.i, false); break;
  case KL_BC_NEW_ARRAY: newVariable(v.i, true); break;
  case KL_BC_PUSH_INT:
    if (!pushNumber(st, klTypeInteger, v.u))
      stop();
    break;
  case KL_BC_PUSH_UNSIGNED:
    // Byte 8 of the operand tells a full 64-bit address from a 32-bit unsigned number, and the two
    // are pushed under different types.
    if (!(v.b[8] == KL_BC_WIDE ? pushNumber(st, klTypeAddress, v.a) : pushNumber(st, klTypeUnsigned, v.u)))
      stop();
    break;
  case KL_BC_PUSH_FLOAT: {
    KLScriptValue f{};
    f.f = v.f;
    if (!KLScriptPush(st, klTypeFloat, &f, KL_ENTRY_VALUE))
      stop();
    break;
  }
  case KL_BC_ASSIGN:
  case KL_BC_ADD_ASSIGN:
  case KL_BC_SUB_ASSIGN:
  case KL_BC_MUL_ASSIGN:
  case KL_BC_DIV_ASSIGN:
    assign(in.opcode);
    break;
  case KL_BC_ADD:
  case KL_BC_SUB:
  case KL_BC_MUL:
  case KL_BC_DIV:
    arith(in.opcode);
    break;
  case KL_BC_NE:
  case KL_BC_LT:
  case KL_BC_LE:
  case KL_BC_GT:
  case KL_BC_GE:
  case KL_BC_AND:
  case KL_BC_OR:
  case KL_BC_EQ:
    compare(in.opcode);
    break;
  case KL_BC_INDEX: index(); break;
  case KL_BC_JUMP: jump(v.i); break;
  case KL_BC_IF_FALSE: ifFalse(v.i); break;
  // Kept for messages: call() names this line when a result has no known type.
  case KL_BC_LINE: st->codeLine = v.i; break;
  case KL_BC_SWAP:
    if (st->count < 2) {
      KLScriptError(st, "%s", "Error: not enough operands for SWAP.");
      stop();
    } else {
      KLScriptStackEntry tmp = top(0);
      top(0) = top(1);
      top(1) = tmp;
    }
    break;
  case KL_BC_PRE_INC:
  case KL_BC_PRE_DEC:
  case KL_BC_POST_INC:
  case KL_BC_POST_DEC:
    increment(in.opcode);
    break;
  case KL_BC_DEREF: deref(); break;
  case KL_BC_POP:
    if (st->count < 1)
      stopNotEnough();
    else
      popTop(1);
    break;
  default:
    unknownCommand();
    break;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Linking

namespace {

// Compares one level only. The types an entry is built of count as equal when the map already
// leads to exactly the live node's parts, so those parts must have been matched before the entry
// itself.
bool typeMatches(const KLScriptCode* p, const KLScriptType* const* map, int32_t entry, KLScriptType* live)
{
  const KLScriptCodeType& e = p->types[entry];
  if (e.kind != live->kind)
    return false;
  // A snapshot without a name matches a live type of any name, as long as the structure agrees.
  if (e.name && (!live->name || strcmp(e.name, live->name) != 0))
    return false;
  auto mapped = [&](int32_t i, const KLScriptType* t) {
    // An absent part, index -1, matches an absent live part and nothing else.
    if (i < 0 || !t)
      return i < 0 && !t;
    return i < p->typeCount && map[i] == t;
  };
  switch (e.kind) {
  case KL_TYPE_BASE:
    return e.name != nullptr;
  case KL_TYPE_ALIAS:
  case KL_TYPE_POINTER:
    return mapped(e.base, live->base);
  case KL_TYPE_ARRAY:
    return e.count == live->count && mapped(e.base, live->base);
  case KL_TYPE_STRUCT:
  case KL_TYPE_FUNCTION: {
    if (e.kind == KL_TYPE_FUNCTION &&
        ((e.flags & KL_TYPE_VARIADIC) != (live->flags & KL_TYPE_VARIADIC) || !mapped(e.base, live->base)))
      return false;
    const KLScriptCodeMember* a = e.members;
    const KLScriptMember* b = live->members;
    for (; a && b; a = a->next, b = b->next) {
      bool sameName = (!a->name && !b->name) || (a->name && b->name && strcmp(a->name, b->name) == 0);
      if (!sameName || !mapped(a->type, b->type))
        return false;
    }
    // Both lists must end together, or one type has more members than the other.
    return !a && !b;
  }
  default:
    return false;
  }
}

// Variables are found by name alone. Functions need the same name and an equal signature, so that
// overloads are told apart. The search goes from function locals through run locals and the
// environment to the globals, and the first match wins.
KLScriptVariable* bindName(KLScriptState* st, const KLScriptCode* p, const KLScriptCodeName& n)
{
  bool function = n.type >= 0 && n.type < p->typeCount && p->types[n.type].kind == KL_TYPE_FUNCTION;
  if (!function)
    return KLScriptVarFind(st, n.name);
  KLScriptVariable* lists[3] = {st->funcLocals, st->runLocals, st->env ? st->env->vars : nullptr};
  for (KLScriptVariable* l : lists)
    for (KLScriptVariable* v = l; v; v = v->next)
      if (v->name && !strcmp(v->name, n.name) && KLScriptTypeEqual(st, p, n.type, v->type))
        return v;
  for (KLScriptVariable* v = KLScriptGlobalVars(); v; v = v->next)
    if (v->name && !strcmp(v->name, n.name) && KLScriptTypeEqual(st, p, n.type, v->type))
      return v;
  return nullptr;
}

}  // namespace

int KLScriptLink(KLScriptState* st, KLScriptCode* p)
{
  // Frees the maps of an earlier link, so linking the same state again does not leak them.
  KLScriptUnlink(st);
  // The extra element keeps the size above zero. For an empty table calloc might otherwise return
  // null, which would look like a lack of memory.
  auto** typeMap = static_cast<KLScriptType**>(calloc(size_t(p->typeCount) + 1, sizeof(KLScriptType*)));
  auto** nameMap = static_cast<KLScriptVariable**>(calloc(size_t(p->nameCount) + 1, sizeof(KLScriptVariable*)));
  // Stored before either is checked, so KLScriptUnlink frees the one that worked if the other
  // failed.
  st->typeMap = typeMap;
  st->nameMap = nameMap;
  KLScriptLockEnter();
  if (typeMap)
    for (int32_t i = 0; i < p->typeCount; ++i) {
      // Entries are matched in rising index order, as typeMatches() needs the parts first. Local
      // types are tried before global ones, and the first match is kept.
      for (KLScriptType* t = st->localTypes; t && !typeMap[i]; t = t->next)
        if (typeMatches(p, typeMap, i, t))
          typeMap[i] = t;
      for (KLScriptType* t = KLScriptGlobalTypes(); t && !typeMap[i]; t = t->next)
        if (typeMatches(p, typeMap, i, t))
          typeMap[i] = t;
    }
  if (nameMap)
    for (int32_t i = 0; i < p->nameCount; ++i)
      if (p->names[i].name)
        nameMap[i] = bindName(st, p, p->names[i]);
  KLScriptLockLeave();
  // Reports memory failure only. Types and names without a match stay null in the maps and come up
  // when an instruction uses them.
  return typeMap && nameMap ? 1 : 0;
}

void KLScriptUnlink(KLScriptState* st)
{
  // free accepts null, and the fields are cleared afterwards, so this may be called on a state
  // that was not linked or called twice.
  free(st->typeMap);
  free(st->nameMap);
  st->typeMap = nullptr;
  st->nameMap = nullptr;
}

int KLScriptInterpret(KLScriptState* st, KLScriptCode* p, int64_t maxSteps)
{
  Machine m;
  m.st = st;
  m.code = p;
  int64_t steps = 0;
  // Held for the whole run (a count when the caller holds it already): the
  // fast paths rely on the types' remembered specials staying put.
  KLScriptLockEnter();
  // Budgets are scopes around whole runs: one that is absent at the start
  // stays absent.
  const bool budgeted = klBudget != nullptr;
  m.fuse = !budgeted && maxSteps <= 0;
  while (!m.stopped && m.pc >= 0 && m.pc < p->count) {
    // Counts before the step runs: with a limit of 3 the fourth instruction is refused. Zero or a
    // negative limit means no bound.
    if (maxSteps > 0 && ++steps > maxSteps) {
      KLScriptError(st, "Error: %s. (step %d)", "Step limit reached", m.pc);
      m.stop();
      break;
    }
    if (budgeted && !KLScriptBudgetStep(st)) {
      m.stop();
      break;
    }
    m.step();
    ++m.pc;
    // Looks again after the step, as a single instruction can use up much of the budget. Trusted
    // runs are not stopped by this second check.
    if (budgeted && KLScriptBudgetSpent(st) && !st->trusted)
      m.stop();
  }
  KLScriptLockLeave();
  return m.success;
}

int KLScriptRun(KLScriptFrame* frame, KLScriptCode* program, int64_t maxSteps)
{
  // Stands in for a missing frame, so the code below need not test for null. Its results are
  // dropped at the end.
  KLScriptFrame blank{};
  if (!frame)
    frame = &blank;
  KLScriptState st;
  KLScriptStateInit(&st, frame);
  // A trusted program started while an untrusted run is active loses its trust, so untrusted text
  // gains nothing by starting it. The enter and leave calls both depend on this flag, so it must
  // not change in between.
  st.trusted = program && program->trusted && !KLScriptUntrustedActive() ? 1 : 0;
  if (!st.trusted)
    KLScriptUntrustedEnter();
  if (frame->EnvironmentKey) {
    // Looking up and creating under one lock keeps two threads from making the same environment
    // twice.
    KLScriptLockEnter();
    if (!(st.env = KLScriptEnvFind(frame->EnvironmentKey)))
      st.env = KLScriptEnvCreate(nullptr, frame->EnvironmentKey);
    KLScriptLockLeave();
  }
  // Runs may nest on one frame. The outer run's state is put back once this one has ended, since
  // st is gone after the return.
  void* outerRun = frame->RunState;
  frame->RunState = &st;
  int ok = 0;
  // The locks are taken once for the whole run (model lock first, as
  // everywhere), so that the many lookups of a run do not each take them.
  KLScriptLockEnter();
  if (program) {
    KLScriptLink(&st, program);
    KLScriptListing(&st, program);
    KLScriptError(&st, "%s", "-- Run code --");
    ok = KLScriptInterpret(&st, program, maxSteps);
  }
  // The maps hang off the state, so they are released before the state itself.
  KLScriptUnlink(&st);
  KLScriptStateFree(&st);
  KLScriptLockLeave();
  if (!st.trusted)
    KLScriptUntrustedLeave();
  frame->RunState = outerRun;
  // st.message is still used after KLScriptStateFree, so that function has to leave it alone.
  // Without a caller's frame nobody can receive the text, and it is freed here.
  if (frame == &blank)
    KLScriptFreeMem(st.message);
  else
    frame->MessageText = st.message;
  // A flag that was already set during the run is kept, and 1 is just the general failure.
  if (!ok && !frame->ErrorFlag)
    frame->ErrorFlag = 1;
  return ok;
}
