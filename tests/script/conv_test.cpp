// Conversions between script types (casts use the same routine as
// assignments, arguments and conditions) and the trust rules on pointers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "scriptfixture.h"

namespace {

// Types are matched by identity, so an alias of unsigned, a pointer or a function falls through to
// hexadecimal: handle 1005 prints as 0x3ed, not 1005. That last branch prints the whole 64-bit
// member, so stray upper bytes would show up in the result.
std::string render(const KLScriptStackEntry* e)
{
  if (!e)
    return "FAILED";
  char buf[300];
  KLScriptType* t = e->type;
  const KLScriptValue& v = e->value;
  if (t == klTypeInteger)
    snprintf(buf, sizeof buf, "%d", v.i);
  else if (t == klTypeUnsigned)
    snprintf(buf, sizeof buf, "%u", v.u);
  else if (t == klTypeFloat)
    snprintf(buf, sizeof buf, "%g", double(v.f));
  else if (t == klTypeDouble)
    snprintf(buf, sizeof buf, "%.17g", v.d);
  else if (t == klTypeChar)
    snprintf(buf, sizeof buf, "%u", unsigned(v.b[0]));
  else if (t == klTypeWord)
    snprintf(buf, sizeof buf, "%u", unsigned(v.w));
  else if (t == klTypeString)
    snprintf(buf, sizeof buf, "\"%s\"", v.s ? v.s : "(null)");
  else if (t == klTypeUnistring) {
    std::string s = "u\"";
    if (!v.us)
      return "u(null)";
    // Each UTF-16 unit is cut to its low byte, which is enough for the one-byte characters used
    // here.
    for (const char16_t* p = v.us; *p; ++p)
      s += char(*p);
    return s + "\"";
  } else
    snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)v.q);
  return buf;
}

// The result is what render() gives for the evaluated text, and the message is the complete
// message text; an empty message means that nothing may be reported.
struct Case {
  const char* text;
  const char* result;
  const char* message;
};

class ScriptConvert : public ScriptState {
protected:
  void SetUp() override
  {
    ScriptState::SetUp();
    var("s", klTypeString)->value.s = KLScriptStrDup("xy");
    // Left unassigned on purpose: the cases rely on this text being null.
    var("ns", klTypeString);
    // Six bytes hold two UTF-16 units and the terminator.
    auto* us = static_cast<char16_t*>(KLScriptMalloc(6));
    memcpy(us, u"Ab", 6);
    var("us", klTypeUnistring)->value.us = us;
  }

  // Variables keep their values from one case to the next, so a table may build on its earlier
  // rows; messages and stack entries do not carry over.
  void check(const Case* cases, size_t n)
  {
    for (size_t k = 0; k < n; ++k) {
      clearMessages();
      int32_t base = st.count;
      // A failed conversion normally still yields an entry, holding zero or null, beside its
      // message. Only an evaluation that gives no entry renders as FAILED.
      EXPECT_EQ(render(eval(cases[k].text)), cases[k].result) << cases[k].text;
      EXPECT_EQ(messages(), cases[k].message) << cases[k].text;
      // The entry lives on the script stack, so it must be rendered before this pop.
      KLScriptPopTo(&st, base);
    }
  }
};

// The pieces join as adjacent string literals, so both arguments must be literals. The double
// space after the colon is part of the expected text.
#define DONT_KNOW(from, to) "Script interpretator:  don't know how to convert value from " from " to " to "."

TEST_F(ScriptConvert, ToIntegerAndUnsigned)
{
  // The nudge lifts only values just below a whole number: 2.9999995 becomes 3, while 2.5 still
  // becomes 2. Hexadecimal literals are unsigned or, when longer, addresses; an address converts
  // only if its value fits 32 bits, so 0x00000000F gives 15 and 0x100000000 gives 0 with a
  // message.
  const Case cases[] = {
      {"(integer) 2.9999995", "3", ""},   // nudged truncation
      {"(integer) 2.5", "2", ""},
      {"(integer)(-2.9999995)", "-3", ""},
      {"(integer) (double) 7.75", "7", ""},
      {"(integer) (char) 200", "200", ""},
      {"(integer) (word) 65535", "65535", ""},
      {"(integer) 0xFFFFFFFF", "-1", ""},
      {"(unsigned)(-1)", "4294967295", ""},
      {"(unsigned) 1.5", "1", ""},
      {"(integer) 0x00000000F", "15", ""},  // an address that fits
      {"(integer) 0x100000000", "0", DONT_KNOW("address", "integer")},
      {"(unsigned) 0x123456789", "0", DONT_KNOW("address", "unsigned")},
      {"(integer) ns", "0", ""},
      {"(unsigned) us", "0", DONT_KNOW("unistring", "unsigned")},
  };
  check(cases, std::size(cases));
}

TEST_F(ScriptConvert, ToFloatAndDouble)
{
  // A word of 65535 has all 16 bits set and so reads as -1 when signed. Doubles print with 17
  // digits, which would expose a detour through float; 0.5 is exact in both types, so it prints
  // the same either way.
  const Case cases[] = {
      {"(float) 7", "7", ""},
      {"(float) 0xFFFFFFFF", "4.29497e+09", ""},
      {"(float) (word) 65535", "-1", ""},   // word widens signed
      {"(float) (char) 200", "200", ""},    // char widens unsigned
      {"(float) (double) 0.1", "0.1", ""},
      {"(float) s", "0", DONT_KNOW("string", "float")},
      {"(double) 3", "3", ""},
      {"(double) (word) 65535", "-1", ""},
      {"(double) (char) 200", "200", ""},
      {"(double) 0.5", "0.5", ""},
      {"(double) s", "0", DONT_KNOW("string", "double")},
  };
  check(cases, std::size(cases));
}

TEST_F(ScriptConvert, ToTexts)
{
  // Null texts and NULL convert silently to a null text, unlike a number such as 0x5, which is
  // refused with a message. The lone byte E9 is not valid UTF-8, so getting it back shows that
  // bytes are widened one by one and not decoded.
  const Case cases[] = {
      {"(string) 12", "\"12\"", ""},
      {"(string)(-5)", "\"-5\"", ""},
      {"(string) (word) 65535", "\"-1\"", ""},
      {"(string) (char) 200", "\"200\"", ""},
      {"(string) 1.5", "\"1.500000\"", ""},
      {"(string) (double) 0.25", "\"0.250000\"", ""},
      {"(string) 0x5", "\"(null)\"", DONT_KNOW("unsigned", "string")},
      {"(string) NULL", "\"(null)\"", ""},
      {"(string) s", "\"xy\"", ""},
      {"(string) ns", "\"(null)\"", ""},
      {"(string) (char *) NULL", "\"(null)\"", ""},
      {"(string) us", "\"(null)\"", DONT_KNOW("unistring", "string")},
      {"(unistring) \"ab\"", "u\"ab\"", ""},
      {"(unistring) \"\xE9\"", "u\"\xE9\"", ""},
      {"(unistring) ns", "u(null)", ""},
      {"(unistring) us", "u\"Ab\"", ""},
      {"(unistring) NULL", "u(null)", ""},
      {"(unistring) 5", "u(null)", DONT_KNOW("integer", "unistring")},
  };
  check(cases, std::size(cases));
}

TEST_F(ScriptConvert, ToCharAndWord)
{
  // Integers keep their low bits: 300 - 256 = 44 and 70000 - 65536 = 4464. A char of 200 is -56
  // when signed, which as a word is 65536 - 56 = 65480. A text gives its first character, so "xy"
  // becomes 120.
  const Case cases[] = {
      {"(char) 300", "44", ""},
      {"(char) 2.9999995", "2", ""},   // chars truncate without the nudge
      {"(char)(-1.5)", "255", ""},
      {"(char) \"xy\"", "120", ""},
      {"(char) ns", "0", ""},
      {"(char) (word) 321", "65", ""},
      {"(char) us", "0", DONT_KNOW("unistring", "char")},
      {"(word) 70000", "4464", ""},
      {"(word) (char) 200", "65480", ""},   // char widens signed to word
      {"(word) 2.9999995", "3", ""},
      {"(word) us", "65", ""},
      {"(word) s", "0", DONT_KNOW("string", "word")},
  };
  check(cases, std::size(cases));
}

TEST_F(ScriptConvert, AddressesAndPointers)
{
  // 16 and 0x10 are the same number but differ in type: only the hexadecimal form may become a
  // pointer.
  const Case cases[] = {
      {"(address) 5", "0x5", ""},
      {"(address) 0x123456789", "0x123456789", ""},
      {"(integer *) 0x10", "0x10", ""},
      {"(integer *) 0x123456789", "0x123456789", ""},
      {"(integer *) 16", "0x0", DONT_KNOW("integer", "integer *")},  // integers are no addresses
      {"(integer *) NULL", "0x0", ""},
      {"(char *) (integer *) 0x20", "0x20", ""},
      {"(integer *) s", "0x0", DONT_KNOW("string", "integer *")},
      {"(integer) (integer *) 0x20", "32", ""},
  };
  check(cases, std::size(cases));
}

TEST_F(ScriptConvert, UntrustedRunsMakeNoPointersFromNumbers)
{
  // The same casts succeed in a trusted run. Null stays allowed here, whether written as NULL or
  // as 0x0.
  st.trusted = 0;
  const Case cases[] = {
      {"(integer *) 0x10", "0x0", DONT_KNOW("unsigned", "integer *")},
      {"(integer *) 0x123456789", "0x0", DONT_KNOW("address", "integer *")},
      {"(integer *) NULL", "0x0", ""},
      {"(integer *) 0x0", "0x0", ""},
  };
  check(cases, std::size(cases));
  // A function variable cannot be pointed at a number or at data.
  KLScriptType* ft = KLScriptTypeFunction(&st, klTypeInteger, nullptr, false);
  KLScriptVariable* fn = var("fn", ft);
  var("n", klTypeInteger);
  clearMessages();
  // The assignment itself succeeds; the refused conversion shows only in the message and in the
  // value staying null.
  ASSERT_TRUE(run("fn = 0x401000"));
  EXPECT_EQ(fn->value.p, nullptr);
  EXPECT_EQ(messages(), DONT_KNOW("unsigned", "integer ()"));
  clearMessages();
  ASSERT_TRUE(run("fn = &n"));
  EXPECT_EQ(fn->value.p, nullptr);
  EXPECT_EQ(messages(), DONT_KNOW("integer *", "integer ()"));
  // Repeating the first assignment with only the trust changed shows that trust decides the
  // outcome. The number is merely stored, never called.
  st.trusted = 1;
  clearMessages();
  ASSERT_TRUE(run("fn = 0x401000"));
  EXPECT_EQ(fn->value.a, 0x401000u);
  EXPECT_EQ(messages(), "");
}

TEST_F(ScriptConvert, ConditionsTestAddressesForNull)
{
  // Pointer-sized values are true when not null, without cutting them.
  KLScriptValue v{};
  // The low 32 bits are all zero, so a test that cut the value to an integer would wrongly find it
  // false.
  v.a = uintptr_t(0x100000000ULL);
  EXPECT_EQ(KLScriptTruth(&st, klTypeAddress, &v), 1);
  EXPECT_EQ(KLScriptTruth(&st, klTypeString, &v), 1);
  v.a = 0;
  EXPECT_EQ(KLScriptTruth(&st, klTypeString, &v), 0);
  v.f = 0.5f;
  EXPECT_EQ(KLScriptTruth(&st, klTypeFloat, &v), 0);  // 0.5 converts to 0
  // The nudge lifts this to 1 before the test, where 0.5 above was cut to 0.
  v.f = 0.9999995f;
  EXPECT_EQ(KLScriptTruth(&st, klTypeFloat, &v), 1);
  v = KLScriptValue{};
  v.b[0] = 1;
  EXPECT_EQ(KLScriptTruth(&st, klTypeChar, &v), 1);
  EXPECT_EQ(messages(), "");
}

// --- Special functions of a type --------------------------------------------

int deletes;
uint32_t lastDeleted;
// Counts the releases and keeps the last value released, so the tests can tell a released copy
// from the original.
int32_t handleDelete(KLScriptFrame*, void* slot)
{
  ++deletes;
  lastDeleted = static_cast<KLScriptValue*>(slot)->u;
  return 1;
}

// The offset of 1000 makes a pass through this function visible: 5 becomes 1005. The value 13
// stands for a source that the conversion refuses.
int32_t handleFromUnsigned(KLScriptFrame*, void* target, const void* source)
{
  uint32_t v;
  memcpy(&v, source, 4);
  if (v == 13)
    return 0;
  v += 1000;
  memcpy(target, &v, 4);
  return 1;
}

// Copies without the offset, so a handle that is cast and then assigned stays 1005 and does not
// become 2005.
int32_t handleCopy(KLScriptFrame*, void* target, const void* source)
{
  memcpy(target, source, 4);
  return 1;
}

int32_t cells[4];
// Setting the address is what makes the element assignable: h[2] = 7 writes straight into
// cells[2]. The type name tells the engine what the value is, since the binding may declare no
// result type.
int32_t handleIndex(KLScriptFrame*, KLScriptResult* r, void* h, void* index)
{
  (void)h;
  uint32_t i = static_cast<KLScriptValue*>(index)->u;
  if (i >= 4)
    return 0;
  static_cast<KLScriptValue*>(r->Value)->i = cells[i];
  r->Address = reinterpret_cast<uintptr_t>(&cells[i]);
  r->TypeName = "integer";
  return 1;
}

int32_t setterCalls;
int32_t setterValue;
// Gets no address because handleField sets none. The marker byte checks that the context written
// there arrives here unchanged.
int32_t handleSetter(KLScriptFrame*, KLScriptResult* r, void* address, void* value)
{
  ++setterCalls;
  EXPECT_EQ(address, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(r->SetterContext)[0], 0x5A);
  setterValue = static_cast<KLScriptValue*>(value)->i;
  return 1;
}

// "size" is computed from the handle and read-only here, while "level" reads setterValue and hands
// back a setter that changes it. Any other name fails.
int32_t handleField(KLScriptFrame*, KLScriptResult* r, void* h, void* name)
{
  const char* n = static_cast<KLScriptValue*>(name)->s;
  uint32_t hv = static_cast<KLScriptValue*>(h)->u;
  if (!strcmp(n, "size")) {
    static_cast<KLScriptValue*>(r->Value)->i = int32_t(hv * 10);
    r->TypeName = "integer";
    return 1;
  }
  if (!strcmp(n, "level")) {
    static_cast<KLScriptValue*>(r->Value)->i = setterValue;
    r->TypeName = "integer";
    r->Setter = reinterpret_cast<void*>(handleSetter);
    static_cast<uint8_t*>(r->SetterContext)[0] = 0x5A;
    return 1;
  }
  return 0;
}

int32_t handleDouble(KLScriptFrame*, KLScriptResult* r, void* h)
{
  static_cast<KLScriptValue*>(r->Value)->u = static_cast<KLScriptValue*>(h)->u * 2;
  return 1;
}

TEST_F(ScriptConvert, SpecialFunctionsOfAType)
{
  // Global types of an earlier run stay in the process: they give up their
  // names to this run's.
  for (const char* name : {"ConvTestHandle", "ConvTestIdx", "ConvTestOwned"})
    if (KLScriptType* old = KLScriptTypeFind(&st, name)) {
      free(old->name);
      old->name = strdup("ConvTestRetired");
    }
  // The exact number of setter calls is checked below, so a repeated run must start from zero.
  setterCalls = 0;
  // A global handle type with its natively bound special functions.
  KLScriptType* handle = KLScriptTypeDerive(&st, klTypeUnsigned, KL_TYPE_ALIAS, 1);
  handle->name = strdup("ConvTestHandle");
  // Binding in global mode puts these functions among the globals; the mode is switched off again
  // before the test declares its own variables.
  st.globalMode = 1;
  bind("DeleteValue", klTypeInteger, {{"h", handle}}, (void*)handleDelete);
  // The two Conversion functions share a name and are told apart by their parameter: this one
  // makes a handle from a number, the next one copies a handle.
  bind("Conversion", handle, {{"u", klTypeUnsigned}}, (void*)handleFromUnsigned);
  bind("Conversion", handle, {{"h", handle}}, (void*)handleCopy);
  bind("IndexAccess", nullptr, {{"h", handle}, {"i", klTypeUnsigned}}, (void*)handleIndex);
  bind("FieldAccess", nullptr, {{"h", handle}, {"n", klTypeString}}, (void*)handleField);
  bind("twiceOf", klTypeUnsigned, {{"h", handle}}, (void*)handleDouble);
  st.globalMode = 0;

  KLScriptVariable* h = var("h", handle);
  // The order matters: the first row sets h to 1005, from which come 2010 and 10050, and h[2] + 1
  // reads the 7 stored just before. The compound assignment passes 42 + 1 = 43 to the setter, yet
  // its own value is the right operand, 1.
  const Case cases[] = {
      {"h = (ConvTestHandle) 0x5", "0x3ed", ""},
      {"h.twiceOf", "2010", ""},        // a member function
      {"h.size", "10050", ""},          // FieldAccess
      {"h.nothing", "FAILED",
       "Script interpretator:  Error during FieldAccess function execution\n"
       "Script interpretator: Function FieldAccess returns unknown type value"},
      {"h[2] = 7", "7", ""},            // IndexAccess gives an assignable place
      {"h[2] + 1", "8", ""},
      {"h[9]", "FAILED",
       "Script interpretator:  Error during IndexAccess function execution\n"
       "Script interpretator: failed to access ConvTestHandle [ 9 ]"},
      {"h.level = 42", "42", ""},       // assignment through the returned setter
      {"h.level += 1", "1", ""},        // a compound assignment starts from the current value
      {"Conversion(0x1)", "FAILED", "Script interpretator: unknown function 'Conversion'."},
      {"(ConvTestHandle) 0xD", "0x0",
       "Script interpretator:  Error during Conversion function execution\n"
       "Script interpretator:  failed to convert value from unsigned to ConvTestHandle."},
      {"(ConvTestHandle) 1.5", "0x0", DONT_KNOW("float", "ConvTestHandle")},
  };
  check(cases, std::size(cases));
  EXPECT_EQ(h->value.u, 1005u);
  EXPECT_EQ(cells[2], 7);
  EXPECT_EQ(setterCalls, 2);
  EXPECT_EQ(setterValue, 43);
  // Temporary copies of the handle are released too, so only the difference across the deletion
  // counts.
  int before = deletes;
  KLScriptVarDelete(&st, h);
  EXPECT_EQ(deletes, before + 1);
  EXPECT_EQ(lastDeleted, 1005u);

  // An IndexAccess that names a type other than the one it declares.
  KLScriptType* idx = KLScriptTypeDerive(&st, klTypeUnsigned, KL_TYPE_ALIAS, 1);
  idx->name = strdup("ConvTestIdx");
  st.globalMode = 1;
  // Index 1 is in range, so handleIndex itself succeeds; the evaluation fails because it reports
  // integer where float is declared.
  bind("IndexAccess", klTypeFloat, {{"h", idx}, {"i", klTypeUnsigned}}, (void*)handleIndex);
  st.globalMode = 0;
  var("ix", idx);
  clearMessages();
  EXPECT_EQ(eval("ix[1]"), nullptr);
  EXPECT_EQ(messages(), "Script interpretator: Function IndexAccess returns type integer, but should return float.");

  // A type that releases its values but has no Conversion of its own cannot
  // be copied: a copy would release what the original still holds.
  KLScriptType* owned = KLScriptTypeDerive(&st, klTypeUnsigned, KL_TYPE_ALIAS, 1);
  owned->name = strdup("ConvTestOwned");
  st.globalMode = 1;
  bind("DeleteValue", klTypeInteger, {{"h", owned}}, (void*)handleDelete);
  st.globalMode = 0;
  var("o", owned)->value.u = 77;
  clearMessages();
  deletes = 0;
  KLScriptStackEntry* e = eval("o");
  ASSERT_NE(e, nullptr);
  // The entry is left at zero instead of sharing 77, so popping it releases 0 and the variable
  // keeps its value.
  EXPECT_EQ(e->value.u, 0u);
  EXPECT_EQ(messages(), "Script interpretator:  Don't know how to copy 1 type value.");
  KLScriptPopTo(&st, 0);
  EXPECT_EQ(deletes, 1);
  EXPECT_EQ(lastDeleted, 0u);
  EXPECT_EQ(find("o")->value.u, 77u);
}

}  // namespace
