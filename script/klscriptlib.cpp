// The script library: mathematical and string functions every script can
// call, bound to native bodies by "#global" declarations at the engine's
// first use.

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/klcore.h"
#include "klscriptint.h"

namespace {

// Gives scripts their built-in mathematical and string functions. DeclareScriptLibrary runs one
// "#global" line for each table entry, which ties a script declaration to the address of a native
// body. A body reads its arguments through pointers to KLScriptValue, writes the result and
// returns 1, also when it refuses its input. Functions that copy into script memory first ask
// roomFor how much fits and then writable whether those bytes may be overwritten. sprintf runs
// formatText twice, once to measure and once to write, so both passes must see the same arguments.
KLScriptValue* arg(void* p)
{
  return static_cast<KLScriptValue*>(p);
}

KLScriptValue* out(KLScriptResult* r)
{
  return static_cast<KLScriptValue*>(r->Value);
}

float argf(void* p)
{
  return arg(p)->f;
}

int32_t setf(KLScriptResult* r, double v)
{
  out(r)->f = float(v);
  return 1;
}

KLScriptState* stateOf(KLScriptFrame* frame)
{
  return frame ? static_cast<KLScriptState*>(frame->RunState) : nullptr;
}

// How many bytes may be written at a destination: up to the end of the
// engine storage that holds it. An address outside the engine's storage is
// refused for an untrusted run and left to the caller for a trusted one.
bool roomFor(KLScriptFrame* frame, const void* dest, size_t* room)
{
  KLScriptState* st = stateOf(frame);
  bool known = false;
  size_t r = KLScriptRoom(st, dest, &known);
  if (known) {
    *room = r;
    return true;
  }
  // A call without a state passes here like a run with its trusted flag set. SIZE_MAX means that
  // no bound is known, so only the count or the source's length limits the write.
  if (st && !st->trusted)
    return false;
  *room = SIZE_MAX;
  return true;
}

// Untrusted text never writes over bytes that hold an engine pointer (a
// text, a handle, a function value), whatever pointer type reached them.
bool writable(KLScriptFrame* frame, void* dest, size_t bytes)
{
  // bytes has to cover all that the caller is about to write, so callers work the span out before
  // they store anything.
  KLScriptState* st = stateOf(frame);
  if (!KLScriptOwnedClash(st, dest, bytes, nullptr))
    return true;
  KLScriptMsg(st, "write over engine data refused");
  return false;
}

// --- Mathematics ---------------------------------------------------------------

int32_t libAbsInt(KLScriptFrame*, KLScriptResult* r, void* a)
{
  int32_t i = arg(a)->i;
  // -INT32_MIN does not fit in an int32_t, so abs(-2147483648) returns its argument unchanged.
  out(r)->i = i < 0 && i != INT32_MIN ? -i : i;
  return 1;
}

int32_t libAbsFloat(KLScriptFrame*, KLScriptResult* r, void* a)
{
  float x = argf(a);
  out(r)->f = x >= 0.0f ? x : -x;
  return 1;
}

// The C library gets the argument unchecked throughout this group, so a NaN or an infinity reaches
// the script as it is: sqrt(-1) gives a NaN, log(0) minus infinity.
int32_t libCos(KLScriptFrame*, KLScriptResult* r, void* a) { return setf(r, double(cosl(argf(a)))); }
int32_t libSin(KLScriptFrame*, KLScriptResult* r, void* a) { return setf(r, double(sinl(argf(a)))); }
int32_t libTan(KLScriptFrame*, KLScriptResult* r, void* a) { return setf(r, double(tanl(argf(a)))); }
int32_t libCosh(KLScriptFrame*, KLScriptResult* r, void* a) { return setf(r, cosh(double(argf(a)))); }
int32_t libSinh(KLScriptFrame*, KLScriptResult* r, void* a) { return setf(r, sinh(double(argf(a)))); }
int32_t libTanh(KLScriptFrame*, KLScriptResult* r, void* a) { return setf(r, tanh(double(argf(a)))); }
int32_t libAcos(KLScriptFrame*, KLScriptResult* r, void* a) { return setf(r, acos(double(argf(a)))); }
int32_t libAsin(KLScriptFrame*, KLScriptResult* r, void* a) { return setf(r, asin(double(argf(a)))); }
int32_t libAtan(KLScriptFrame*, KLScriptResult* r, void* a) { return setf(r, atan2(double(argf(a)), 1.0)); }
int32_t libExp(KLScriptFrame*, KLScriptResult* r, void* a) { return setf(r, exp(double(argf(a)))); }
int32_t libFloor(KLScriptFrame*, KLScriptResult* r, void* a) { return setf(r, floor(double(argf(a)))); }
int32_t libLog(KLScriptFrame*, KLScriptResult* r, void* a) { return setf(r, double(logl(argf(a)))); }
int32_t libLog10(KLScriptFrame*, KLScriptResult* r, void* a) { return setf(r, double(log10l(argf(a)))); }
int32_t libSqrt(KLScriptFrame*, KLScriptResult* r, void* a) { return setf(r, sqrt(double(argf(a)))); }

int32_t libPI(KLScriptFrame*, KLScriptResult* r)
{
  uint32_t bits = 0x40490FDB;
  memcpy(&out(r)->f, &bits, sizeof bits);
  return 1;
}

int32_t libCopysign(KLScriptFrame*, KLScriptResult* r, void* x, void* y)
{
  return setf(r, copysign(double(argf(x)), double(argf(y))));
}

int32_t libFmod(KLScriptFrame*, KLScriptResult* r, void* x, void* y)
{
  return setf(r, fmod(double(argf(x)), double(argf(y))));
}

int32_t libPow(KLScriptFrame*, KLScriptResult* r, void* x, void* y)
{
  return setf(r, pow(double(argf(x)), double(argf(y))));
}

int32_t libMax(KLScriptFrame*, KLScriptResult* r, void* x, void* y)
{
  float a = argf(x), b = argf(y);
  // If either value is a NaN the second one is returned: max(NaN, 1) is 1, max(1, NaN) is NaN.
  // libMin does the same, since its comparison is then false.
  out(r)->f = (a < b || std::isunordered(a, b)) ? b : a;
  return 1;
}

int32_t libMin(KLScriptFrame*, KLScriptResult* r, void* x, void* y)
{
  float a = argf(x), b = argf(y);
  out(r)->f = a <= b ? a : b;
  return 1;
}

// --- Strings --------------------------------------------------------------------

int32_t libGetenv(KLScriptFrame*, KLScriptResult* r, void* name)
{
  const char* n = arg(name)->s;
  const char* v = n ? getenv(n) : nullptr;
  // A name that is not set leaves the result untouched. The value is duplicated because the
  // environment keeps its own storage.
  if (v)
    KLScriptResultGiveText(r, KLScriptStrDup(v));
  return 1;
}

int32_t libStrlen(KLScriptFrame* frame, KLScriptResult* r, void* s)
{
  const char* t = arg(s)->s;
  // A char array may lack a terminator; the count then stops at the end of the readable storage.
  out(r)->i = t ? int32_t(strnlen(t, KLScriptReadRoom(stateOf(frame), t))) : 0;
  return 1;
}

int32_t libStrlen16(KLScriptFrame*, KLScriptResult* r, void* s)
{
  const char16_t* t = arg(s)->us;
  out(r)->i = t ? int32_t(KLWStrLen(t)) : 0;
  return 1;
}

int32_t libStrcspn(KLScriptFrame*, KLScriptResult* r, void* s, void* set)
{
  const char* a = arg(s)->s;
  const char* b = arg(set)->s;
  // Counts the leading characters that are not in the set: strcspn("abc,d", ",") is 3. A null on
  // either side gives 0.
  out(r)->i = a && b ? int32_t(strcspn(a, b)) : 0;
  return 1;
}

int32_t libStrspn(KLScriptFrame*, KLScriptResult* r, void* s, void* set)
{
  const char* a = arg(s)->s;
  const char* b = arg(set)->s;
  out(r)->i = a && b ? int32_t(strspn(a, b)) : 0;
  return 1;
}

// Comparison where a null text sorts before any other.
bool nullOrder(const char* a, const char* b, int32_t* result)
{
  // True means that result is set and the texts need no comparing; with two real texts result is
  // left alone.
  if (a && b)
    return false;
  *result = !a && !b ? 0 : !a ? -1 : 1;
  return true;
}

int lower(unsigned char c)
{
  return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

int32_t libStricmp(KLScriptFrame*, KLScriptResult* r, void* s1, void* s2)
{
  const char* a = arg(s1)->s;
  const char* b = arg(s2)->s;
  int32_t v;
  if (!nullOrder(a, b, &v)) {
    size_t i = 0;
    while (a[i] && lower(uint8_t(a[i])) == lower(uint8_t(b[i])))
      ++i;
    // The result is the difference itself, not just a sign: for "abc" and "ABF" it is 99 - 102 =
    // -3.
    v = lower(uint8_t(a[i])) - lower(uint8_t(b[i]));
  }
  out(r)->i = v;
  return 1;
}

int32_t libStrncmp(KLScriptFrame*, KLScriptResult* r, void* s1, void* s2, void* n)
{
  const char* a = arg(s1)->s;
  const char* b = arg(s2)->s;
  int32_t v;
  if (!nullOrder(a, b, &v)) {
    int32_t count = arg(n)->i;
    // A negative count compares the whole texts. The nulls were settled above, so a single null
    // text is unequal even with a count of 0.
    v = strncmp(a, b, count < 0 ? SIZE_MAX : size_t(count));
  }
  out(r)->i = v;
  return 1;
}

int32_t libStrpart1(KLScriptFrame*, KLScriptResult* r, void* org, void* n)
{
  const char* s = arg(org)->s;
  int32_t count = arg(n)->i;
  if (!s || count < 0)
    return 1;
  size_t len = strnlen(s, size_t(count));
  char* t = static_cast<char*>(KLScriptMalloc(len + 1));
  if (t) {
    memcpy(t, s, len);
    t[len] = 0;
    KLScriptResultGiveText(r, t);
  }
  return 1;
}

int32_t libStrpart2(KLScriptFrame*, KLScriptResult* r, void* org, void* n)
{
  const char* s = arg(org)->s;
  int32_t from = arg(n)->i;
  // from may equal the length, which gives an empty text; past it the result stays untouched.
  // ("hello", 2) gives "llo".
  if (!s || from < 0 || size_t(from) > strlen(s))
    return 1;
  if (char* t = KLScriptStrDup(s + from))
    KLScriptResultGiveText(r, t);
  return 1;
}

int32_t libStrsubstr(KLScriptFrame*, KLScriptResult* r, void* s, void* sub)
{
  const char* a = arg(s)->s;
  const char* b = arg(sub)->s;
  int32_t v = 0;
  if (a && b) {
    const char* hit = strstr(a, b);
    // The offset counts from 0, so it is 2 for "ll" in "hello", and -1 means not found; a null
    // argument gives 0, like a hit at the start.
    v = hit ? int32_t(hit - a) : -1;
  }
  out(r)->i = v;
  return 1;
}

int32_t libAtoi(KLScriptFrame*, KLScriptResult* r, void* s)
{
  const char* t = arg(s)->s;
  long v = t ? strtol(t, nullptr, 10) : 0;
  // long can be wider than the script's integer, so the value is held to its limits instead of
  // being cut to the low bits: "3000000000" gives 2147483647.
  out(r)->i = int32_t(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
  return 1;
}

int32_t libAtof(KLScriptFrame*, KLScriptResult* r, void* s)
{
  const char* t = arg(s)->s;
  out(r)->f = t ? float(strtod(t, nullptr)) : 0.0f;
  return 1;
}

int32_t libStrncpy8(KLScriptFrame* frame, KLScriptResult* r, void* dest, void* src, void* n)
{
  out(r)->i = 0;
  char* d = arg(dest)->s;
  const char* s = arg(src)->s;
  int32_t count = arg(n)->i;
  size_t room;
  if (!d || !s || count <= 0 || !roomFor(frame, d, &room))
    return 1;
  size_t limit = size_t(count) < room ? size_t(count) : room;
  // The whole limit is checked, and not just the text, because the rest is filled with zeros
  // below. With n 8, room 5 and "abc", five bytes are written: the text and two zeros.
  if (!writable(frame, d, limit))
    return 1;
  const size_t readable = KLScriptReadRoom(stateOf(frame), s);
  size_t i = 0;
  for (; i < limit && i < readable && s[i]; ++i)
    d[i] = s[i];
  // A source of limit or more characters leaves no terminator, as with the C function.
  for (; i < limit; ++i)
    d[i] = 0;
  // The count asked for, not the number of characters copied.
  out(r)->i = count;
  return 1;
}

char16_t unitAt(const void* p, size_t i)
{
  // Copied as bytes, because a script pointer need not be aligned for a char16_t.
  char16_t u;
  memcpy(&u, static_cast<const char*>(p) + i * sizeof u, sizeof u);
  return u;
}

void setUnit(void* p, size_t i, char16_t u)
{
  memcpy(static_cast<char*>(p) + i * sizeof u, &u, sizeof u);
}

int32_t libStrncpy16(KLScriptFrame* frame, KLScriptResult* r, void* dest, void* src, void* n)
{
  out(r)->i = 0;
  void* d = arg(dest)->p;
  const void* s = arg(src)->p;
  int32_t count = arg(n)->i;
  size_t room;
  if (!d || !s || count <= 0 || !roomFor(frame, d, &room))
    return 1;
  size_t units = room / sizeof(char16_t);
  size_t limit = size_t(count) < units ? size_t(count) : units;
  // A source in the run's own storage is read no further than it reaches.
  const size_t readable = KLScriptReadRoom(stateOf(frame), s) / sizeof(char16_t);
  if (limit > readable)
    limit = readable;
  // Measures first, so that writable is asked for just the units to be stored: "abc" with n 10 and
  // 16 bytes of room gives limit 8, used 3 and a span of 4 units. Nothing is padded, and a text
  // that fills limit gets no terminator.
  size_t used = 0;
  while (used < limit && unitAt(s, used))
    ++used;
  if (!writable(frame, d, (used < limit ? used + 1 : limit) * sizeof(char16_t)))
    return 1;
  for (size_t i = 0; i < limit; ++i) {
    char16_t u = unitAt(s, i);
    setUnit(d, i, u);
    if (!u)
      break;
  }
  out(r)->i = count;
  return 1;
}

int32_t libStrcpy16(KLScriptFrame* frame, KLScriptResult* r, void* dest, void* src)
{
  out(r)->i = 0;
  void* d = arg(dest)->p;
  const void* s = arg(src)->p;
  size_t room;
  if (!d || !s || !roomFor(frame, d, &room))
    return 1;
  size_t units = room / sizeof(char16_t);
  if (!units)
    return 1;
  const size_t readable = KLScriptReadRoom(stateOf(frame), s) / sizeof(char16_t);
  size_t used = 0;
  // used + 1 keeps one unit free for the terminator: with 8 bytes of room units is 4 and at most 3
  // are copied.
  while (used + 1 < units && used < readable && unitAt(s, used))
    ++used;
  if (!writable(frame, d, (used + 1) * sizeof(char16_t)))
    return 1;
  // The text with its terminator, cut to the destination's room.
  size_t i = 0;
  // used bounds the writes even if source and destination overlap and the text changes while it is
  // copied, so the terminator lands inside the span that writable checked.
  for (; i < used; ++i) {
    char16_t u = unitAt(s, i);
    if (!u)
      break;
    setUnit(d, i, u);
  }
  setUnit(d, i, 0);
  out(r)->i = 1;
  return 1;
}

// --- sprintf ----------------------------------------------------------------------

// Measures, or writes into a buffer of known size, the same pieces.
struct Sink {
  char* buf = nullptr;
  size_t cap = 0;
  size_t len = 0;

  void put(const char* s, size_t n)
  {
    if (buf && len < cap) {
      size_t k = n < cap - len ? n : cap - len;
      memcpy(buf + len, s, k);
    }
    // len grows by the full n even when less was copied, so it is the length the text needs and
    // may exceed cap.
    len += n;
  }

  template <typename... A>
  void format(const char* spec, A... a)
  {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // snprintf returns the full length without the terminator whether or not it fits, so both
    // passes advance len alike. Its terminator stays within cap - len, and the next piece
    // overwrites it.
    int m = buf && len < cap ? snprintf(buf + len, cap - len, spec, a...) : snprintf(nullptr, 0, spec, a...);
#pragma GCC diagnostic pop
    if (m > 0)
      len += size_t(m);
  }
};

// Widths and precisions, written or given by "*", are capped: one
// conversion cannot ask for gigabytes. A whole result past the text limit
// is refused.
constexpr int kFieldMax = 4096;
constexpr size_t kTextMax = size_t(16) << 20;

int capField(int v)
{
  // The negative side counts too, since a negative "*" width means left alignment: -100000 becomes
  // -4096.
  return v > kFieldMax ? kFieldMax : v < -kFieldMax ? -kFieldMax : v;
}

// A conversion spec reduced to what the C formatting may see: flags, width,
// precision and stars, then the letter. Length modifiers are dropped, since
// the argument is always what the table says.
void cleanSpec(const char* spec, size_t length, char letter, bool stars, char* outSpec)
{
  // The output is never longer than the spec plus a NUL, as a number past 4096 has at least the
  // four digits that replace it. With specs of up to 64 characters it fits formatText's 80 bytes.
  size_t o = 0;
  outSpec[o++] = '%';
  for (size_t k = 1; k + 1 < length; ++k) {
    char c = spec[k];
    // "%099999ld" becomes "%04096d": the 0 stays as a flag, 99999 is capped and the l is dropped.
    if (c >= '1' && c <= '9') {
      // A run of digits is one number (a leading 0 is a flag).
      uint64_t v = 0;
      while (k + 1 < length && spec[k] >= '0' && spec[k] <= '9') {
        if (v <= uint64_t(kFieldMax))
          v = v * 10 + uint64_t(spec[k] - '0');
        ++k;
      }
      --k;
      o += size_t(snprintf(outSpec + o, 8, "%d", v > uint64_t(kFieldMax) ? kFieldMax : int(v)));
    } else if (strchr("-+ #0.", c) || (stars && c == '*')) {
      outSpec[o++] = c;
    }
  }
  outSpec[o++] = letter;
  outSpec[o] = 0;
}

void formatText(const char* f, int32_t n, void** extra, KLScriptType* const* types, Sink& sink,
                KLScriptState* st)
{
  int32_t k = 0;
  size_t i = 0;
  while (f[i]) {
    char c = f[i];
    // The lexer has already resolved the escapes of a literal, so this handles a backslash that
    // survived it: a literal written with two backslashes and an n arrives with one and gives a
    // line end.
    if (c == '\\') {
      char e = f[i + 1];
      if (!e)
        return;
      char x = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
      sink.put(&x, 1);
      i += 2;
      continue;
    }
    if (c != '%') {
      sink.put(&c, 1);
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (f[j] && !strchr("cCdiouxXeEfgGnpsS", f[j]))
      ++j;
    if (!f[j])
      return;
    char letter = f[j];
    size_t length = j - i + 1;
    const char* spec = f + i;
    // Moved past the conversion now, so that each continue below drops the rest of it.
    i = j + 1;
    if (length > 64)
      continue;
    int stars = 0;
    for (size_t s = 0; s < length; ++s)
      stars += spec[s] == '*';
    int32_t left = n - k;
    char clean[80];
    if (letter == 'n' || letter == 'p') {
      // One argument, no stars; %n stores nothing.
      if (left < 1) {
        sink.put("%", 1);
        continue;
      }
      KLScriptValue* v = arg(extra[k++]);
      if (letter == 'p') {
        cleanSpec(spec, length, 'p', false, clean);
        sink.format(clean, v->p);
      }
      continue;
    }
    if (stars > 2) {
      if (left >= 1)
        ++k;
      continue;
    }
    // Stars take their arguments before the value: "%*d" needs two, and with one left only a "%"
    // is written and that argument stays for the next conversion.
    if (stars + 1 > left) {
      sink.put("%", 1);
      continue;
    }
    int star[2] = {};
    for (int s = 0; s < stars; ++s)
      star[s] = capField(arg(extra[k++])->i);
    int32_t at = k;
    KLScriptValue* v = arg(extra[k++]);
    // The text goes out whole, whatever width or precision was written; the stars were still taken
    // above, so v is the right argument.
    if (letter == 's' || letter == 'S') {
      const char* text = v->s;
      KLScriptType* t = types ? types[at] : nullptr;
      if (t && t != klTypeString && KLScriptTypePointee(t) != klTypeChar)
        text = nullptr;  // not a text: never read as one
      if (!text)
        text = "(null)";
      // A text in the run's own storage is read no further than it reaches.
      sink.put(text, strnlen(text, KLScriptReadRoom(st, text)));
      continue;
    }
    if (letter == 'C')
      letter = 'c';
    cleanSpec(spec, length, letter, true, clean);
    if (strchr("eEfgG", letter)) {
      double d = v->f;
      if (stars == 0)
        sink.format(clean, d);
      else if (stars == 1)
        sink.format(clean, star[0], d);
      else
        sink.format(clean, star[0], star[1], d);
    } else {
      int x = letter == 'c' ? int(uint8_t(v->b[0])) : v->i;
      if (stars == 0)
        sink.format(clean, x);
      else if (stars == 1)
        sink.format(clean, star[0], x);
      else
        sink.format(clean, star[0], star[1], x);
    }
  }
}

int32_t libSprintf(KLScriptFrame* frame, KLScriptResult* r, void* format, int32_t n, void** extra)
{
  bool tooLong = false;
  if (char* text = KLScriptFormatText(arg(format)->s, n, extra, &tooLong, stateOf(frame)))
    KLScriptResultGiveText(r, text);
  else if (tooLong && stateOf(frame))
    KLScriptMsg(stateOf(frame), "sprintf result is too long");
  return 1;
}

}  // namespace

char* KLScriptFormatText(const char* format, int32_t n, void** extra, bool* tooLong, KLScriptState* st)
{
  if (tooLong)
    *tooLong = false;
  if (!format)
    return nullptr;
  // The types are used only when they were recorded for as many arguments as this call has, since
  // types[at] could otherwise go beyond them. Without them a text argument is taken as it comes.
  KLScriptType* const* types = klCallExtras.count == n ? klCallExtras.types : nullptr;
  Sink measure;
  formatText(format, n, extra, types, measure, st);
  if (measure.len > kTextMax) {
    if (tooLong)
      *tooLong = true;
    return nullptr;
  }
  // A last piece written by snprintf needs room for its terminator too, or its final character
  // would be cut.
  size_t cap = measure.len + 2;
  char* text = static_cast<char*>(KLScriptMalloc(cap));
  if (!text)
    return nullptr;
  Sink write;
  write.buf = text;
  write.cap = cap;
  formatText(format, n, extra, types, write, st);
  text[write.len < cap ? write.len : cap - 1] = 0;
  return text;
}

namespace {

// body is a void* so that bodies with different numbers of parameters fit one table. The
// declaration must match its body: one void* for each parameter, and a count and an array for
// "...".
struct LibraryLine {
  const char* declaration;
  void* body;
};

}  // namespace

// Returns 1 even if lines fail. A name may be declared several times with other parameter types,
// as abs and strlen are, and such lines may share a body.
int DeclareScriptLibrary()
{
  const LibraryLine lines[] = {
      {"integer abs( integer i )", (void*)libAbsInt},
      {"float abs( float f )", (void*)libAbsFloat},
      {"float cos( float f )", (void*)libCos},
      {"float sin( float f )", (void*)libSin},
      {"float tan( float f )", (void*)libTan},
      {"float cosh( float f )", (void*)libCosh},
      {"float sinh( float f )", (void*)libSinh},
      {"float tanh( float f )", (void*)libTanh},
      {"float acos( float f )", (void*)libAcos},
      {"float asin( float f )", (void*)libAsin},
      {"float atan( float f )", (void*)libAtan},
      {"float exp( float x )", (void*)libExp},
      {"float PI()", (void*)libPI},
      {"float copysign( float x, float y )", (void*)libCopysign},
      {"float fmod( float x, float y )", (void*)libFmod},
      {"float floor( float x )", (void*)libFloor},
      {"float log( float x )", (void*)libLog},
      {"float log10( float x )", (void*)libLog10},
      {"float pow( float x, float y )", (void*)libPow},
      {"float max( float x, float y )", (void*)libMax},
      {"float min( float x, float y )", (void*)libMin},
      {"float sqrt( float x )", (void*)libSqrt},
      {"string getenv( string vname )", (void*)libGetenv},
      {"integer strlen( string s )", (void*)libStrlen},
      {"integer strlen( char *s )", (void*)libStrlen},
      {"integer strlen( unistring s )", (void*)libStrlen16},
      {"integer strcspn( string s, string chset )", (void*)libStrcspn},
      {"integer stricmp( string s1, string s2 )", (void*)libStricmp},
      {"integer strncmp( string s1, string s2, integer n )", (void*)libStrncmp},
      {"string sprintf( string format, ... )", (void*)libSprintf},
      {"string strpart1( string org, integer n )", (void*)libStrpart1},
      {"string strpart2( string org, integer n )", (void*)libStrpart2},
      {"integer strspn( string s, string chset )", (void*)libStrspn},
      {"integer strsubstr( string s, string substr )", (void*)libStrsubstr},
      {"integer atoi( string s )", (void*)libAtoi},
      {"float atof( string s )", (void*)libAtof},
      {"integer strncpy( char *sptr, string str, integer n )", (void*)libStrncpy8},
      {"integer strncpy( char *sptr, char *str, integer n )", (void*)libStrncpy8},
      {"integer strncpy( word *sptr, unistring str, integer n )", (void*)libStrncpy16},
      {"integer strncpy( word *sptr, word *str, integer n )", (void*)libStrncpy16},
      {"integer strcpy( word *sptr, unistring str )", (void*)libStrcpy16},
      {"integer strcpy( word *sptr, word *str )", (void*)libStrcpy16},
  };
  KLScriptFrame frame{};
  frame.GlobalsAllowed = 1;
  // The lexer reads the address back from the lower case 0x and its hex digits; with more than 8
  // digits it becomes an address token, otherwise an unsigned one.
  for (const LibraryLine& l : lines) {
    // A line that fails is skipped; its message is not kept.
    KLScriptExecuteTrustedF(&frame, "#global %s = 0x%" PRIXPTR ";", l.declaration,
                            reinterpret_cast<uintptr_t>(l.body));
    // The frame serves the next line too, so the pointer is cleared after the free; a stale one
    // could otherwise be freed twice.
    KLScriptFreeMem(frame.MessageText);
    frame.MessageText = nullptr;
  }
  return 1;
}
