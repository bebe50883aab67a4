// Conversions between script types and the compound assignments. Both
// engines use them, so a value changes type the same way everywhere.

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "klscriptint.h"

namespace {

// Goes through memcpy because places may be misaligned for X: toStruct packs members with no
// padding, so a dereferenced cast pointer would be undefined there.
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

// A double as a 64-bit integer, truncated toward zero; values out of range
// give the processor's "integer indefinite".
int64_t truncate64(double v)
{
  // The test must come before the cast, since casting NaN or an out-of-range double is undefined.
  // The upper bound is 2^63 itself, which a double holds exactly; -2^63 still fits and passes.
  if (std::isnan(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0)
    return INT64_MIN;
  return int64_t(v);
}

// Float to integer with the nudge that makes 2.9999995 give 3.
int64_t nudged(double v)
{
  // The nudge points away from zero because truncation goes toward it: -2.9999995 becomes
  // -3.0000005 and gives -3, while 2.5 still gives 2.
  return truncate64(v < 0 ? v - 0.000001 : v + 0.000001);
}

// Numbers of the source read as double, for float and double targets.
bool numberAsDouble(KLScriptType* s, const void* src, double* out, bool wordSigned = true)
{
  // Types are compared by node, so an alias of a number type matches no branch; the result is then
  // false and *out stays unset.
  if (s == klTypeInteger)
    *out = rd<int32_t>(src);
  else if (s == klTypeUnsigned)
    *out = rd<uint32_t>(src);
  else if (s == klTypeWord)
    *out = wordSigned ? double(rd<int16_t>(src)) : double(rd<uint16_t>(src));
  else if (s == klTypeChar)
    *out = rd<uint8_t>(src);
  else if (s == klTypeFloat)
    *out = rd<float>(src);
  else if (s == klTypeDouble)
    *out = rd<double>(src);
  else
    return false;
  return true;
}

// The address a pointer-sized source holds (strings, pointers, addresses).
bool sourceAddress(KLScriptType* s, const void* src, uint64_t* out)
{
  if (s == klTypeString || s == klTypeUnistring || s == klTypeAddress || KLScriptTypeIsPointer(s)) {
    *out = rd<uint64_t>(src);
    return true;
  }
  return false;
}

// Bytes a value takes in its slot: the address for an indirect type, else the value itself, up to
// the 16 bytes KLScriptLoad also copies. A 12-byte struct gives 12, a 40-byte array gives 8.
size_t reprSize(KLScriptType* t)
{
  if (KLScriptTypeIndirect(t))
    return sizeof(void*);
  return t->size > 16 ? 16 : t->size;
}

// Zeroes a value without releasing what it held. For an indirect type the storage is zeroed and
// its address stays in the slot; a slot without storage is left as it is.
void clearTarget(KLScriptType* t, void* target)
{
  if (KLScriptTypeIndirect(t)) {
    void* data = rd<void*>(target);
    if (data)
      memset(data, 0, t->size);
  } else {
    memset(target, 0, reprSize(t));
  }
}

// The common refusal: adds the message when there is a state, zeroes the target so that no stale
// pointer is left in it, and returns 0 so that callers can return its result directly.
int dontKnow(KLScriptState* st, void* target, KLScriptType* t, KLScriptType* s)
{
  if (st)
    KLScriptError(st, "%s don't know how to convert value from %s to %s.", KL_MSG_PREFIX,
                  KLScriptTypeName(s), KLScriptTypeName(t));
  clearTarget(t, target);
  return 0;
}

// Calls the type's "Conversion" function: -1 when there is none.
int special(KLScriptState* st, void* target, KLScriptType* t, const void* src, KLScriptType* s)
{
  // Callers rely on three answers: 1 converted, 0 the function failed and the target is already
  // cleared, -1 no function, in which case they go on to their own rules.
  KLScriptVariable* fn = KLScriptFindConversion(t, s);
  if (!fn)
    return -1;
  KLScriptValue from;
  KLScriptLoad(s, src, &from);
  // For an indirect type src is a slot holding the data's address, but KLScriptLoad takes src for
  // the data itself, so the address is put right here.
  if (KLScriptTypeIndirect(s))
    from.p = rd<void*>(src);
  KLScriptValue to{};
  bool indirect = KLScriptTypeIndirect(t);
  // The function gets the target's existing storage, so it can fill it in place.
  if (indirect)
    to.p = rd<void*>(target);
  // The native gets a frame even when the conversion runs without a state or the state has none.
  KLScriptFrame dummy{};
  KLScriptFrame* frame = st && st->frame ? st->frame : &dummy;
  int32_t r = reinterpret_cast<KLScriptConversionFn>(fn->value.p)(frame, &to, &from);
  if (r != 1) {
    if (st) {
      KLScriptError(st, "%s Error during %s function execution", KL_MSG_PREFIX, "Conversion");
      KLScriptError(st, "%s failed to convert value from %s to %s.", KL_MSG_PREFIX, KLScriptTypeName(s),
                    KLScriptTypeName(t));
    }
    clearTarget(t, target);
    return 0;
  }
  if (indirect) {
    // A slot that had storage keeps its address; an empty one takes over whatever address the
    // function left in its result.
    if (!rd<void*>(target))
      wr<void*>(target, to.p);
  } else {
    // Copies no more than the type's own size, because the target may be a struct member with
    // neighbours: a word writes 2 bytes, not a whole slot.
    memcpy(target, &to, reprSize(t));
  }
  return 1;
}

char* formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
char* formatText(const char* format, ...)
{
  // Large enough for "%f" of the largest double: a sign, 309 digits, the point and 6 decimals make
  // 317 characters.
  char buf[400];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return KLScriptStrDup(buf);
}

char16_t* dup16(const char16_t* s)
{
  if (!s)
    return nullptr;
  size_t n = 0;
  while (s[n])
    ++n;
  auto* d = static_cast<char16_t*>(KLScriptMalloc((n + 1) * sizeof(char16_t)));
  if (d)
    memcpy(d, s, (n + 1) * sizeof(char16_t));
  return d;
}

// Copies of a text a pointer addresses: one in the run's own storage is read
// no further than that storage reaches (it need not be terminated).
char* boundedDup(KLScriptState* st, const char* s)
{
  if (!s)
    return nullptr;
  // Trusted runs get SIZE_MAX as room, which makes this a plain strlen. In an untrusted run a
  // 4-byte array variable without a zero byte gives n = 4, and the copy takes 5 bytes with its
  // terminator.
  const size_t n = strnlen(s, KLScriptReadRoom(st, s));
  auto* d = static_cast<char*>(KLScriptMalloc(n + 1));
  if (d) {
    memcpy(d, s, n);
    d[n] = 0;
  }
  return d;
}

char16_t* boundedDup16(KLScriptState* st, const char16_t* s)
{
  if (!s)
    return nullptr;
  // Room is counted in bytes, so it is halved and an odd last byte is dropped: 5 bytes allow 2
  // characters.
  const size_t most = KLScriptReadRoom(st, s) / sizeof(char16_t);
  size_t n = 0;
  while (n < most && s[n])
    ++n;
  auto* d = static_cast<char16_t*>(KLScriptMalloc((n + 1) * sizeof(char16_t)));
  if (d) {
    memcpy(d, s, n * sizeof(char16_t));
    d[n] = 0;
  }
  return d;
}

// True for a nonzero number in an untrusted run. Zero passes as the null pointer, and a conversion
// without a state counts as trusted.
bool untrustedNumber(KLScriptState* st, uint64_t value)
{
  return st && !st->trusted && value != 0;
}

int toInteger(KLScriptState* st, void* target, KLScriptType* t, const void* src, KLScriptType* s)
{
  uint32_t v;
  uint64_t a;
  double d;
  if (s == klTypeInteger || s == klTypeUnsigned)
    v = rd<uint32_t>(src);
  else if (s == klTypeWord)
    v = rd<uint16_t>(src);
  else if (s == klTypeChar)
    v = rd<uint8_t>(src);
  else if (s == klTypeFloat || s == klTypeDouble) {
    numberAsDouble(s, src, &d);
    // The detour over uint64_t makes negative numbers wrap instead of being undefined: -1.5
    // truncates to -1 and gives 0xFFFFFFFF. 3000000000.0 keeps its value for an unsigned target.
    v = uint32_t(uint64_t(nudged(d)));
  } else if (sourceAddress(s, src, &a)) {
    // A pointer-sized value is never cut to 32 bits.
    if (a > UINT32_MAX)
      return dontKnow(st, target, t, s);
    v = uint32_t(a);
  } else {
    // Asked only after the built-in sources, so a Conversion bound for float to integer has no
    // effect here. toPointer and toStruct ask for it first.
    int r = special(st, target, t, src, s);
    if (r >= 0)
      return r;
    // Other small values, such as structs or aliases of up to 4 bytes, are taken as raw bytes. v
    // is zeroed first because the copy may fill only part of it.
    if (s->size >= 1 && s->size <= 4 && !KLScriptTypeIndirect(s)) {
      v = 0;
      memcpy(&v, src, s->size);
    } else {
      return dontKnow(st, target, t, s);
    }
  }
  wr<uint32_t>(target, v);
  return 1;
}

int toFloat(KLScriptState* st, void* target, KLScriptType* t, const void* src, KLScriptType* s)
{
  double d;
  if (s == klTypeWord)
    d = rd<int16_t>(src);
  else if (numberAsDouble(s, src, &d))
    ;
  else {
    int r = special(st, target, t, src, s);
    if (r >= 0)
      return r;
    if (s->size >= 1 && s->size <= 4 && !KLScriptTypeIndirect(s)) {
      // The bits are moved unchanged, not converted as a number: a 4-byte source holding the bits
      // 0x00000001 gives the float with that pattern, not 1.0.
      uint32_t bits = 0;
      memcpy(&bits, src, s->size);
      wr<uint32_t>(target, bits);
      return 1;
    }
    return dontKnow(st, target, t, s);
  }
  wr<float>(target, float(d));
  return 1;
}

int toDouble(KLScriptState* st, void* target, KLScriptType* t, const void* src, KLScriptType* s)
{
  double d;
  if (!numberAsDouble(s, src, &d)) {
    int r = special(st, target, t, src, s);
    // Unlike toFloat there is no raw-byte fallback: a source that is no number and has no
    // Conversion is refused.
    return r >= 0 ? r : dontKnow(st, target, t, s);
  }
  wr<double>(target, d);
  return 1;
}

// The text stored is a new block from the engine's allocator that the target then owns. The old
// pointer is overwritten, not freed, so the caller releases it beforehand. A char gives its
// number: the value 65 becomes "65", not "A".
int toString(KLScriptState* st, void* target, KLScriptType* t, const void* src, KLScriptType* s)
{
  char* text = nullptr;
  if (s == klTypeInteger)
    text = formatText("%d", rd<int32_t>(src));
  else if (s == klTypeWord)
    text = formatText("%d", int(rd<int16_t>(src)));
  else if (s == klTypeChar)
    text = formatText("%d", int(rd<uint8_t>(src)));
  else if (s == klTypeFloat || s == klTypeDouble) {
    double d;
    numberAsDouble(s, src, &d);
    text = formatText("%f", d);
  } else if (s == klTypeString) {
    text = KLScriptStrDup(rd<char*>(src));
  } else if (s == klTypeUnsigned || s == klTypeAddress) {
    uint64_t v = s == klTypeUnsigned ? rd<uint32_t>(src) : rd<uint64_t>(src);
    // Not a failure to the caller: 7 adds the message and 0 adds none, but both store a null text
    // and return 1.
    if (v && st)
      KLScriptError(st, "%s don't know how to convert value from %s to %s.", KL_MSG_PREFIX,
                    KLScriptTypeName(s), KLScriptTypeName(t));
    wr<char*>(target, nullptr);
    return 1;
  } else {
    int r = special(st, target, t, src, s);
    if (r >= 0)
      return r;
    // Memory behind a char pointer need not be terminated, hence the bounded copy; the string
    // branch above can copy up to the terminator.
    if (KLScriptTypePointee(s) == klTypeChar)
      text = boundedDup(st, rd<char*>(src));
    else
      return dontKnow(st, target, t, s);
  }
  wr<char*>(target, text);
  return 1;
}

// Takes unistrings, word pointers and strings. Integers and floats have no branch, so without a
// Conversion they are refused, although toString formats them.
int toUnistring(KLScriptState* st, void* target, KLScriptType* t, const void* src, KLScriptType* s)
{
  char16_t* text = nullptr;
  if (s == klTypeUnistring) {
    text = dup16(rd<char16_t*>(src));
  } else if (s == klTypeUnsigned || s == klTypeAddress) {
    uint64_t v = s == klTypeUnsigned ? rd<uint32_t>(src) : rd<uint64_t>(src);
    if (v && st)
      KLScriptError(st, "%s don't know how to convert value from %s to %s.", KL_MSG_PREFIX,
                    KLScriptTypeName(s), KLScriptTypeName(t));
    wr<char16_t*>(target, nullptr);
    return 1;
  } else {
    int r = special(st, target, t, src, s);
    if (r >= 0)
      return r;
    if (KLScriptTypePointee(s) == klTypeWord) {
      text = boundedDup16(st, rd<char16_t*>(src));
    } else if (s == klTypeString) {
      const char* from = rd<char*>(src);
      if (from) {
        size_t n = strlen(from);
        text = static_cast<char16_t*>(KLScriptMalloc((n + 1) * sizeof(char16_t)));
        // Each byte widens to one character, terminator included. The cast to uint8_t stops sign
        // extension: 0xE9 becomes 0x00E9, not 0xFFE9.
        if (text)
          for (size_t i = 0; i <= n; ++i)
            text[i] = char16_t(uint8_t(from[i]));
      }
    } else {
      return dontKnow(st, target, t, s);
    }
  }
  wr<char16_t*>(target, text);
  return 1;
}

int toChar(KLScriptState* st, void* target, KLScriptType* t, const void* src, KLScriptType* s)
{
  uint8_t c;
  if (s == klTypeInteger || s == klTypeUnsigned || s == klTypeWord || s == klTypeChar)
    c = rd<uint8_t>(src);
  else if (s == klTypeFloat || s == klTypeDouble) {
    double d;
    numberAsDouble(s, src, &d);
    // Plain truncation without the nudge of toInteger and toWord: 2.9999995 gives 2 here and 3
    // there.
    c = uint8_t(uint64_t(truncate64(d)));
  } else if (s == klTypeString) {
    const char* text = rd<char*>(src);
    // A string gives its first byte; a null or empty one gives 0.
    c = text ? uint8_t(text[0]) : 0;
  } else {
    int r = special(st, target, t, src, s);
    if (r >= 0)
      return r;
    if (s->size == 1 && !KLScriptTypeIndirect(s))
      c = rd<uint8_t>(src);
    else
      return dontKnow(st, target, t, s);
  }
  wr<uint8_t>(target, c);
  return 1;
}

// A char is sign-extended here: 0xFF becomes 0xFFFF, which reads back as the word -1, while
// toInteger makes 255 of the same char.
int toWord(KLScriptState* st, void* target, KLScriptType* t, const void* src, KLScriptType* s)
{
  uint16_t w;
  if (s == klTypeInteger || s == klTypeUnsigned || s == klTypeWord)
    w = rd<uint16_t>(src);
  else if (s == klTypeChar)
    w = uint16_t(int16_t(rd<int8_t>(src)));
  else if (s == klTypeFloat || s == klTypeDouble) {
    double d;
    numberAsDouble(s, src, &d);
    w = uint16_t(uint64_t(nudged(d)));
  } else if (s == klTypeUnistring) {
    const char16_t* text = rd<char16_t*>(src);
    w = text ? uint16_t(text[0]) : 0;
  } else {
    int r = special(st, target, t, src, s);
    if (r >= 0)
      return r;
    if ((s->size == 1 || s->size == 2) && !KLScriptTypeIndirect(s)) {
      w = 0;
      memcpy(&w, src, s->size);
    } else {
      return dontKnow(st, target, t, s);
    }
  }
  wr<uint16_t>(target, w);
  return 1;
}

// Narrow numbers are zero-extended, so the integer -1 gives 0x00000000FFFFFFFF. A function gives
// its address unless its tag marks a script body. Floats and doubles need a Conversion.
int toAddress(KLScriptState* st, void* target, KLScriptType* t, const void* src, KLScriptType* s)
{
  uint64_t a;
  if (s == klTypeInteger || s == klTypeUnsigned)
    a = rd<uint32_t>(src);
  else if (s == klTypeWord)
    a = rd<uint16_t>(src);
  else if (s == klTypeChar)
    a = rd<uint8_t>(src);
  else if (sourceAddress(s, src, &a))
    ;
  else if (s->kind == KL_TYPE_FUNCTION && rd<KLScriptValue>(src).fn.tag != KL_SCRIPT_BODY_TAG)
    a = rd<uint64_t>(src);
  else {
    int r = special(st, target, t, src, s);
    return r >= 0 ? r : dontKnow(st, target, t, s);
  }
  wr<uint64_t>(target, a);
  return 1;
}

// Typed text that could view a text pointer, a handle or a function value
// as plain bytes (or plain bytes as one) could forge it.
bool retypesPointers(KLScriptType* from, KLScriptType* to)
{
  KLScriptType* a = KLScriptTypePointee(from);
  KLScriptType* b = KLScriptTypePointee(to);
  // Two views of one type, even through aliases, are no retyping; a side that is no pointer is
  // left to the caller's other checks.
  if (!a || !b || KLScriptTypeResolve(a) == KLScriptTypeResolve(b))
    return false;
  // In an untrusted run this refuses char pointer to string pointer, as a string is itself a
  // pointer, but lets integer pointer become unsigned pointer.
  return KLScriptTypeHoldsPointer(a) || KLScriptTypeHoldsPointer(b);
}

// Pointers and functions. A number becomes a pointer only in a trusted run
// (0 always may), and nothing but a function of the same type becomes a
// function in an untrusted one.
int toPointer(KLScriptState* st, void* target, KLScriptType* t, const void* src, KLScriptType* s)
{
  // A bound Conversion decides first, even between equal types; the rules below apply only when
  // there is none.
  int r = special(st, target, t, src, s);
  if (r >= 0)
    return r;
  bool function = t->kind == KL_TYPE_FUNCTION;
  uint64_t v;
  if (s == t) {
    if (function) {
      // The tag that marks a script body lies beside the address, so the whole value is copied out
      // to read it.
      KLScriptValue fv;
      memcpy(&fv, src, sizeof fv);
      if (fv.fn.tag == KL_SCRIPT_BODY_TAG)  // script bodies are never copied
        return dontKnow(st, target, t, s);
    }
    v = rd<uint64_t>(src);
  } else if (KLScriptTypeIsPointer(s)) {
    v = rd<uint64_t>(src);
    if (function && st && !st->trusted && v)
      return dontKnow(st, target, t, s);
    if (st && !st->trusted && retypesPointers(s, t))
      return dontKnow(st, target, t, s);
  } else if (s == klTypeUnsigned || s == klTypeAddress) {
    v = s == klTypeUnsigned ? rd<uint32_t>(src) : rd<uint64_t>(src);
    if (untrustedNumber(st, v))
      return dontKnow(st, target, t, s);
  } else if (s->kind == KL_TYPE_ARRAY && s->base == t->base) {
    // An array's slot holds the address of its storage, so the result points at the first element
    // and nothing is copied.
    v = rd<uint64_t>(src);
  } else {
    return dontKnow(st, target, t, s);
  }
  memset(target, 0, reprSize(t));
  wr<uint64_t>(target, v);
  return 1;
}

int toStruct(KLScriptState* st, void* target, KLScriptType* t, const void* src, KLScriptType* s)
{
  int r = special(st, target, t, src, s);
  if (r >= 0)
    return r;
  // Struct types match by node: another struct with the same layout is refused unless a Conversion
  // exists.
  if (s != t)
    return dontKnow(st, target, t, s);
  bool indirect = KLScriptTypeIndirect(t);
  char* to;
  const char* from;
  if (indirect) {
    to = rd<char*>(target);
    from = rd<char*>(src);
    if (!to) {
      to = static_cast<char*>(KLScriptStorageNew(st, t->size));
      if (!to) {
        if (st)
          KLScriptMsg(st, "Memory allocation error");
        return 0;
      }
      // Stored before the members are copied, so that clearTarget finds the new storage if one of
      // them fails.
      wr<char*>(target, to);
    }
    // A source slot without storage counts as a struct of zeros.
    if (!from) {
      memset(to, 0, t->size);
      return 1;
    }
  } else {
    to = static_cast<char*>(target);
    from = static_cast<const char*>(src);
  }
  size_t off = 0;
  // Copied member by member because a string member needs its own text; after a plain byte copy
  // both structs would free the same one. Offsets add sizes without padding, as destroyMembers
  // does: an integer after a char lies at offset 1.
  for (KLScriptMember* m = t->members; m; m = m->next) {
    KLScriptType* mt = m->type;
    int ok;
    if (KLScriptTypeIndirect(mt)) {
      // An indirect member lies inline in the struct, but KLScriptConvert expects a slot holding
      // an address. These two slots point at the inline bytes, so the nested copy writes in place.
      KLScriptValue ts{}, ss{};
      ts.p = to + off;
      ss.p = const_cast<char*>(from + off);
      ok = KLScriptConvert(st, &ts, mt, &ss, mt);
    } else {
      ok = KLScriptConvert(st, to + off, mt, from + off, mt);
    }
    if (!ok) {
      clearTarget(t, target);
      return 0;
    }
    off += mt->size;
  }
  return 1;
}

}  // namespace

// Target and src are places: the value itself, or for an indirect type a slot holding its
// storage's address. Returns 1 or 0. The target is overwritten without releasing what it held, and
// st may be null, which drops the messages. The target's type picks the function; that function
// looks at the source.
int KLScriptConvert(KLScriptState* st, void* target, KLScriptType* t, const void* src, KLScriptType* s)
{
  if (!t || !s) {
    if (t)
      clearTarget(t, target);
    if (st)
      KLScriptError(st, "%s don't know how to convert value from %s to %s.", KL_MSG_PREFIX,
                    KLScriptTypeName(s), KLScriptTypeName(t));
    return 0;
  }
  if (t == klTypeInteger || t == klTypeUnsigned)
    return toInteger(st, target, t, src, s);
  if (t == klTypeFloat)
    return toFloat(st, target, t, src, s);
  if (t == klTypeDouble)
    return toDouble(st, target, t, src, s);
  if (t == klTypeString)
    return toString(st, target, t, src, s);
  if (t == klTypeUnistring)
    return toUnistring(st, target, t, src, s);
  if (t == klTypeChar)
    return toChar(st, target, t, src, s);
  if (t == klTypeWord)
    return toWord(st, target, t, src, s);
  if (t == klTypeAddress)
    return toAddress(st, target, t, src, s);
  if (t->kind == KL_TYPE_POINTER || t->kind == KL_TYPE_FUNCTION)
    return toPointer(st, target, t, src, s);
  if (t->kind == KL_TYPE_STRUCT)
    return toStruct(st, target, t, src, s);
  // Arrays, aliases and other types without a branch end here. An array has no built-in copy, so
  // without a Conversion it is refused.
  int r = special(st, target, t, src, s);
  if (r >= 0)
    return r;
  // A value of an alias type copies as the type it names.
  if (t->kind == KL_TYPE_ALIAS && s == t && t->base)
    return KLScriptConvert(st, target, t->base, src, t->base);
  return dontKnow(st, target, t, s);
}

int KLScriptTruth(KLScriptState* st, KLScriptType* type, const KLScriptValue* value)
{
  // For texts, addresses, pointers and functions only null is false, so an empty but non-null
  // string is true.
  if (KLScriptTypeWide(type))
    return value->p != nullptr ? 1 : 0;
  // Failure gives -1, so callers must test for it before using the result as a flag. Floats pass
  // through the nudged truncation: 0.5 gives 0 and is false, 0.9999995 gives 1 and is true.
  int32_t v = 0;
  if (!KLScriptConvert(st, &v, klTypeInteger, value, type))
    return -1;
  return v != 0;
}

// Writes numbers only; for other types it returns false and leaves buf untouched, which compound
// uses to refuse an operand. Unsigned is written in hex: 255 gives "0xFF".
bool KLScriptFormatNumber(KLScriptType* s, const void* src, char* buf, size_t size)
{
  if (s == klTypeInteger)
    snprintf(buf, size, "%d", rd<int32_t>(src));
  else if (s == klTypeUnsigned)
    snprintf(buf, size, "0x%X", rd<uint32_t>(src));
  else if (s == klTypeFloat)
    snprintf(buf, size, "%f", double(rd<float>(src)));
  else if (s == klTypeDouble)
    snprintf(buf, size, "%f", rd<double>(src));
  else if (s == klTypeWord)
    snprintf(buf, size, "%d", int(rd<int16_t>(src)));
  else if (s == klTypeChar)
    snprintf(buf, size, "%u", uint32_t(int32_t(rd<int8_t>(src))));
  else
    return false;
  return true;
}

// Null counts as empty, so two nulls give an empty text; a null result means the allocation
// failed. Neither input is freed.
char* KLScriptConcat(const char* a, const char* b)
{
  size_t na = a ? strlen(a) : 0, nb = b ? strlen(b) : 0;
  char* s = static_cast<char*>(KLScriptMalloc(na + nb + 1));
  if (!s)
    return nullptr;
  if (na)
    memcpy(s, a, na);
  if (nb)
    memcpy(s + na, b, nb);
  s[na + nb] = 0;
  return s;
}

char16_t* KLScriptConcat16(const char16_t* a, const char16_t* b)
{
  size_t na = 0, nb = 0;
  while (a && a[na])
    ++na;
  while (b && b[nb])
    ++nb;
  auto* s = static_cast<char16_t*>(KLScriptMalloc((na + nb + 1) * sizeof(char16_t)));
  if (!s)
    return nullptr;
  if (na)
    memcpy(s, a, na * sizeof(char16_t));
  if (nb)
    memcpy(s + na, b, nb * sizeof(char16_t));
  s[na + nb] = 0;
  return s;
}

// ---------------------------------------------------------------------------
// Compound assignment on a place. 1 done, 0 when the target type has no such
// operation (no message), -1 when the operand was refused (message added).

namespace {

// Turns a count of elements into bytes: 3 on an integer pointer gives 12, and -1 gives -4. Only
// integer and unsigned operands are taken. A step of 0 passes even where the pointee is an array
// or a large struct.
int pointerStep(KLScriptState* st, KLScriptType* t, const void* src, KLScriptType* s, int64_t* bytes)
{
  KLScriptType* pointee = KLScriptTypePointee(t);
  int64_t n;
  if (s == klTypeInteger)
    n = rd<int32_t>(src);
  else if (s == klTypeUnsigned)
    n = rd<uint32_t>(src);
  else {
    KLScriptMsg(st, "illegal operand for pointer arithmetics");
    return -1;
  }
  // A pointer to an array or a large struct addresses a value slot, so it
  // cannot step over elements.
  if (!pointee || (KLScriptTypeIndirect(pointee) && n)) {
    KLScriptMsg(st, "illegal operand for pointer arithmetics");
    return -1;
  }
  *bytes = n * int64_t(pointee->size);
  return 1;
}

// Operands are converted into temporaries first, so a refused one leaves the target unchanged.
int compound(KLScriptState* st, uint32_t op, void* target, KLScriptType* t, const void* src, KLScriptType* s)
{
  if (t == klTypeString) {
    if (op != KL_OP_ADD_ASSIGN)
      return 0;
    char buf[64];
    const char* add;
    if (s == klTypeString)
      add = rd<char*>(src);
    else if (KLScriptFormatNumber(s, src, buf, sizeof buf))
      add = buf;
    else {
      KLScriptError(st, "%scan't assign %s to %s", KL_MSG_PREFIX, KLScriptTypeName(s), KLScriptTypeName(t));
      return -1;
    }
    // Adding a null text succeeds and keeps the target's text as it is.
    if (!add)
      return 1;
    char* old = rd<char*>(target);
    char* text = KLScriptConcat(old, add);
    if (!text) {
      KLScriptMsg(st, "Memory allocation error");
      return -1;
    }
    // Freed only after the joined text is made, because add may be the same pointer as old when a
    // string is added to itself.
    KLScriptFreeMem(old);
    wr<char*>(target, text);
    return 1;
  }
  if (t == klTypeUnistring) {
    if (op != KL_OP_ADD_ASSIGN)
      return 0;
    // Stricter than string targets, which also take numbers: nothing but a unistring can be added.
    if (s != klTypeUnistring) {
      KLScriptError(st, "%scan't assign %s to %s", KL_MSG_PREFIX, KLScriptTypeName(s), KLScriptTypeName(t));
      return -1;
    }
    const char16_t* add = rd<char16_t*>(src);
    if (!add)
      return 1;
    char16_t* old = rd<char16_t*>(target);
    char16_t* text = KLScriptConcat16(old, add);
    if (!text) {
      KLScriptMsg(st, "Memory allocation error");
      return -1;
    }
    KLScriptFreeMem(old);
    wr<char16_t*>(target, text);
    return 1;
  }
  if (t->kind == KL_TYPE_POINTER) {
    if (op != KL_OP_ADD_ASSIGN && op != KL_OP_SUB_ASSIGN)
      return 0;
    int64_t bytes;
    if (pointerStep(st, t, src, s, &bytes) < 0)
      return -1;
    // Unsigned arithmetic lets negative steps wrap correctly: adding -4 as 2^64 - 4 moves the
    // pointer back by 4.
    uint64_t p = rd<uint64_t>(target);
    wr<uint64_t>(target, op == KL_OP_ADD_ASSIGN ? p + uint64_t(bytes) : p - uint64_t(bytes));
    return 1;
  }
  if (t == klTypeDouble || t == klTypeFloat) {
    double a, b;
    if (t == klTypeDouble) {
      if (!KLScriptConvert(st, &b, t, src, s))
        return -1;
      a = rd<double>(target);
    } else {
      float f;
      // The operand is rounded to float first; the operation then runs in double and the result is
      // rounded again when stored.
      if (!KLScriptConvert(st, &f, t, src, s))
        return -1;
      b = f;
      a = rd<float>(target);
    }
    double r;
    switch (op) {
    case KL_OP_ADD_ASSIGN: r = a + b; break;
    case KL_OP_SUB_ASSIGN: r = a - b; break;
    case KL_OP_MUL_ASSIGN: r = a * b; break;
    default: r = a / b; break;
    }
    if (t == klTypeDouble)
      wr<double>(target, r);
    else
      wr<float>(target, float(r));
    return 1;
  }
  if (t == klTypeInteger || t == klTypeUnsigned) {
    uint32_t b;
    if (!KLScriptConvert(st, &b, t, src, s))
      return -1;
    // Unsigned arithmetic makes overflow wrap, where signed overflow would be undefined:
    // 2147483647 + 1 stores -2147483648 in an integer.
    uint32_t a = rd<uint32_t>(target), r;
    switch (op) {
    case KL_OP_ADD_ASSIGN: r = a + b; break;
    case KL_OP_SUB_ASSIGN: r = a - b; break;
    case KL_OP_MUL_ASSIGN: r = a * b; break;
    default:
      // Dividing by zero gives 0. INT32_MIN / -1 does not fit in 32 bits and can trap, so it gives
      // INT32_MIN; other signed divisions truncate toward zero: 7 / -2 is -3.
      if (!b)
        r = 0;
      else if (t == klTypeUnsigned)
        r = a / b;
      else if (int32_t(a) == INT32_MIN && int32_t(b) == -1)
        r = a;
      else
        r = uint32_t(int32_t(a) / int32_t(b));
      break;
    }
    wr<uint32_t>(target, r);
    return 1;
  }
  if (t == klTypeWord || t == klTypeChar) {
    int32_t b;
    // The operand is taken as a full integer and only the result is cut to size: a char of 200
    // plus 100 makes 300 and stores 44.
    if (!KLScriptConvert(st, &b, klTypeInteger, src, s))
      return -1;
    bool word = t == klTypeWord;
    int32_t a = word ? int32_t(rd<int16_t>(target)) : int32_t(rd<uint8_t>(target));
    uint32_t r;
    switch (op) {
    case KL_OP_ADD_ASSIGN: r = uint32_t(a) + uint32_t(b); break;
    case KL_OP_SUB_ASSIGN: r = uint32_t(a) - uint32_t(b); break;
    case KL_OP_MUL_ASSIGN: r = uint32_t(a) * uint32_t(b); break;
    default:
      // Same rule for zero as above. For -1 the value is negated in 64 bits, so a word of -32768
      // gives 32768, which is stored as -32768 again.
      if (!b)
        r = 0;
      else if (b == -1)
        r = uint32_t(-int64_t(a));
      else
        r = uint32_t(a / b);
      break;
    }
    if (word)
      wr<uint16_t>(target, uint16_t(r));
    else
      wr<uint8_t>(target, uint8_t(r));
    return 1;
  }
  // Addresses, functions, structs, arrays and aliases have no compound assignment; the caller
  // learns this from 0 and has to report it itself.
  return 0;
}

}  // namespace

int KLScriptAddAssign(KLScriptState* st, void* target, KLScriptType* t, const void* src, KLScriptType* s)
{
  return compound(st, KL_OP_ADD_ASSIGN, target, t, src, s);
}

int KLScriptSubAssign(KLScriptState* st, void* target, KLScriptType* t, const void* src, KLScriptType* s)
{
  return compound(st, KL_OP_SUB_ASSIGN, target, t, src, s);
}

// Strings and pointers give 0 here, since texts can only be added to and pointers only added to or
// subtracted from.
int KLScriptMulAssign(KLScriptState* st, void* target, KLScriptType* t, const void* src, KLScriptType* s)
{
  return compound(st, KL_OP_MUL_ASSIGN, target, t, src, s);
}

// Division is what the default branches in compound carry out, as these four wrappers pass no
// other operators.
int KLScriptDivAssign(KLScriptState* st, void* target, KLScriptType* t, const void* src, KLScriptType* s)
{
  return compound(st, KL_OP_DIV_ASSIGN, target, t, src, s);
}
