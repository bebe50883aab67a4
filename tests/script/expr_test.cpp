// The expression level of the immediate executor: grouping, operators on each
// pair of operand types, assignments, member access and indexing.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "scriptfixture.h"

namespace {

// "type:value" of a value entry.
std::string render(const KLScriptStackEntry* e)
{
  // A null entry is how evaluation reports failure, so it becomes the word the case tables use.
  if (!e)
    return "FAILED";
  char buf[300];
  // Built-in types are compared by pointer, as each is one shared object; whatever matches none of
  // them falls to the last branch and prints its type name with the raw 64 bits in hex.
  KLScriptType* t = e->type;
  const KLScriptValue& v = e->value;
  if (t == klTypeInteger)
    snprintf(buf, sizeof buf, "integer:%d", v.i);
  else if (t == klTypeUnsigned)
    snprintf(buf, sizeof buf, "unsigned:%u", v.u);
  else if (t == klTypeFloat)
    snprintf(buf, sizeof buf, "float:%g", double(v.f));
  else if (t == klTypeDouble)
    snprintf(buf, sizeof buf, "double:%g", v.d);
  else if (t == klTypeChar)
    snprintf(buf, sizeof buf, "char:%u", unsigned(v.b[0]));
  else if (t == klTypeWord)
    snprintf(buf, sizeof buf, "word:%u", unsigned(v.w));
  else if (t == klTypeString)
    snprintf(buf, sizeof buf, "string:%s", v.s ? v.s : "(null)");
  else if (t == klTypeAddress)
    snprintf(buf, sizeof buf, "address:%llx", (unsigned long long)v.a);
  else if (t == klTypeUnistring) {
    // Each 16-bit unit is narrowed to a char, which is exact only for the ASCII texts these cases
    // use.
    std::string s = "unistring:";
    if (!v.us)
      s += "(null)";
    // The loop tests the pointer too, so a null text adds nothing after "(null)".
    for (const char16_t* p = v.us; p && *p; ++p)
      s += char(*p);
    return s;
  } else
    snprintf(buf, sizeof buf, "%s:%llx", KLScriptTypeName(t), (unsigned long long)v.q);
  return buf;
}

// One table row. Rows run in order on one state, so a row can check what an earlier row stored,
// and reordering them can change the expected values.
struct Case {
  const char* text;
  const char* result;    // rendered value, or "FAILED"
  const char* message;   // expected message text ("" for none)
};

// Prepares variables covering the operand types before every test and evaluates tables of
// expressions against them. Changes made by one row last until the end of its test, then SetUp
// starts again with fresh values.
class ScriptExpr : public ScriptState {
protected:
  void SetUp() override
  {
    // The base set-up comes first because the lines below add variables to its state.
    ScriptState::SetUp();
    var("a", klTypeInteger)->value.i = 3;
    var("i", klTypeInteger)->value.i = 7;
    var("u", klTypeUnsigned)->value.u = 5;
    var("f", klTypeFloat)->value.f = 1.5f;
    var("d", klTypeDouble)->value.d = 2.25;
    var("c", klTypeChar)->value.b[0] = 'A';
    // Above 127, so sign extension shows: read as a signed char, 200 becomes -56.
    var("big", klTypeChar)->value.b[0] = 200;
    // All 16 bits set, so a signed reading (-1) can be told from an unsigned one (65535).
    var("w", klTypeWord)->value.w = 65535;
    var("s", klTypeString)->value.s = KLScriptStrDup("abc");
    // Left without a value on purpose: this is the null string of the cases.
    var("ns", klTypeString);
    // A writable heap copy is needed, since a case assigns to us[1] and changes the text in place.
    var("us", klTypeUnistring)->value.us = u16dup(u"Ab");
    var("us2", klTypeUnistring)->value.us = u16dup(u"Ac");
    var("arr", KLScriptTypeArray(&st, klTypeInteger, 3));
    // For an array the value holds a pointer to the element storage. Only the middle element is
    // set, so the contents are 0, 42, 0.
    static_cast<int32_t*>(find("arr")->value.p)[1] = 42;
  }

  static char16_t* u16dup(const char16_t* s)
  {
    size_t n = 0;
    while (s[n])
      ++n;
    // Two bytes per unit, plus one more unit for the terminator, which the copy below includes.
    auto* d = static_cast<char16_t*>(KLScriptMalloc((n + 1) * 2));
    memcpy(d, s, (n + 1) * 2);
    return d;
  }

  void check(const Case* cases, size_t n)
  {
    for (size_t k = 0; k < n; ++k) {
      const Case& c = cases[k];
      clearMessages();
      // The depth is noted before evaluation so that whatever the expression leaves, even after a
      // failure, can be popped without touching older entries.
      int32_t base = st.count;
      // The entry lives on the evaluation stack, so it has to be rendered before the pop below.
      EXPECT_EQ(render(eval(c.text)), c.result) << c.text;
      EXPECT_EQ(messages(), c.message) << c.text;
      KLScriptPopTo(&st, base);
    }
  }
};

// The element count comes from sizeof, so the argument must be a real array and not a pointer to
// its first element.
#define CHECK_CASES(cases) check(cases, sizeof(cases) / sizeof(cases[0]))

TEST_F(ScriptExpr, GroupingFollowsTheLanguage)
{
  // Grouping from the right turns 10 - 2 - 3 into 10 - (2 - 3) = 11, and 8 / 4 / 2 into 8 / (4 /
  // 2) = 4. The prefix minus takes in the whole sum in -1 + 2, giving -(1 + 2) = -3. In 1 | 2 && 0
  // the right part comes first, leaving 1 | 0 = 1.
  const Case cases[] = {
      // Equal precedence groups from the right.
      {"10 - 2 - 3", "integer:11", ""},
      {"8 / 4 / 2", "integer:4", ""},
      {"2 * 3 + 4", "integer:10", ""},
      {"2 + 3 * 4", "integer:14", ""},
      // A prefix minus has the precedence of binary minus.
      {"-1 + 2", "integer:-3", ""},
      {"-a * 2", "integer:-6", ""},
      {"- - 4", "integer:4", ""},
      {"(10 - 2) - 3", "integer:5", ""},
      {"a * (-1)", "integer:-3", ""},
      // An operator before a prefix operator of lower precedence is postfix.
      {"a * -1", "FAILED", "Script interpretator: unsupported operation."},
      {"&a + 1", "FAILED", "Script interpretator: unsupported operation."},
      // Types act as casts; after a type only '*' may follow.
      {"integer 2.7", "integer:2", ""},
      {"(integer) 2.7", "integer:2", ""},
      {"(float) 3 / 2", "float:1.5", ""},
      {"(integer) -a", "FAILED", "Script interpretator: Syntax error."},
      {"(integer)(-a)", "integer:-3", ""},
      {"(integer *) NULL", "integer *:0", ""},
      {"1 < 2 && 3 < 2", "integer:0", ""},
      {"1 | 2 && 0", "unsigned:1", ""},
      {"", "FAILED", ""},
      {"()", "FAILED", ""},
      {"1 2", "FAILED", "Script interpretator: illegal expression."},
      {"+", "FAILED", "Script interpretator: illegal expression."},
      {"(1", "FAILED", "Script interpretator: missing ')' (line 1)"},
      {"1 {", "FAILED", "Script interpretator: Syntax error (line 1)"},
      {"1 $", "FAILED", "Script interpretator: lexical error (line 1)"},
      {"nosuch", "FAILED", "Script interpretator: unknown variable 'nosuch'"},
      {"nosuch + 1", "FAILED", "Script interpretator: unknown variable 'nosuch'."},
  };
  // The texts are compared whole, so details count: an unknown name alone gives a message without
  // a final period, an unknown operand gives one with it, and empty text or "()" fails with no
  // message.
  CHECK_CASES(cases);
}

TEST_F(ScriptExpr, ArithmeticByOperandTypes)
{
  // Integer addition wraps, and the smallest integer divided by -1 gives itself, where plain C++
  // division would be undefined. Division by zero yields 0 for integer, float and double alike.
  // Since u + u + 1 groups from the right, it is 5 + (5 + 1) = 11, although u + u alone gives 0.
  const Case cases[] = {
      {"7 / 2", "integer:3", ""},
      {"-7 / 2", "integer:-3", ""},
      {"1 / 0", "integer:0", ""},
      {"2147483647 + 1", "integer:-2147483648", ""},
      {"(2147483647 + 1) / (-1)", "integer:-2147483648", ""},
      {"(2147483647 + 1) / -1", "FAILED", "Script interpretator: unsupported operation."},
      {"f * 2", "float:3", ""},
      {"1 + f", "float:2.5", ""},
      {"1.0 / 0", "float:0", ""},
      {"f / 0.0", "float:0", ""},
      {"d + 1", "double:3.25", ""},
      {"f + d", "double:3.75", ""},
      {"d / 0", "double:0", ""},
      {"c + 1.5", "float:66.5", ""},
      // With an integer operand the other is read as an integer: unsigned and
      // word as they are, char sign-extended, other types 0.
      {"u + 1", "integer:6", ""},
      {"u * 2", "integer:10", ""},
      {"1 - u", "integer:-4", ""},
      {"'A' + 1", "integer:66", ""},
      {"1 + 'A'", "integer:66", ""},
      {"big + 0", "integer:-56", ""},
      {"w + 0", "integer:65535", ""},
      {"5 + \"a\"", "integer:5", ""},
      // Neither operand an integer: 0, and the reduction stops.
      {"u + u", "integer:0", ""},
      {"c * c", "integer:0", ""},
      {"c * c + 1", "FAILED", ""},
      {"u + u + 1", "integer:11", ""},
      // Strings on the left append.
      {"\"a\" + 5", "string:a5", ""},
      {"\"a\" + 0x10", "string:a0x10", ""},
      {"\"a\" + 'b'", "string:a98", ""},
      {"\"a\" + big", "string:a4294967240", ""},
      {"\"a\" + 1.5", "string:a1.500000", ""},
      {"\"a\" + w", "string:a-1", ""},
      {"\"a\" + \"bc\"", "string:abc", ""},
      {"\"a\" + ns", "string:a", ""},
      {"ns + \"x\"", "string:x", ""},
      {"\"a\" + us", "string:a", "Script interpretator: can't assign unistring to string"},
      {"us + us2", "unistring:AbAc", ""},
      {"us + 1", "unistring:Ab", ""},
      {"\"a\" - 1", "integer:-1", ""},
  };
  // Appending formats by type: an unsigned such as 0x10 is written in hex, a float gets six
  // decimals, and a word is read as signed, so 65535 appends -1. The char 200 is sign-extended to
  // -56 and then printed as unsigned, 4294967296 - 56 = 4294967240. Minus has no string meaning,
  // so the string counts as 0 and the result is 0 - 1.
  CHECK_CASES(cases);
}

TEST_F(ScriptExpr, ComparisonLogicAndBits)
{
  // On strings != returns the sign of the ordering, so it can be -1 as well as 1, and bytes
  // compare unsigned, which puts 0xE9 above 'a'. Floating equality has a tolerance: a difference
  // of 0.0000005 counts as equal, 0.00001 does not. Unsigned operands are ordered as signed
  // integers, so 0xFFFFFFFF is -1 and less than 1.
  const Case cases[] = {
      {"\"abc\" != \"abd\"", "integer:-1", ""},
      {"\"abd\" != \"abc\"", "integer:1", ""},
      {"\"abc\" == \"abc\"", "integer:1", ""},
      {"\"abc\" != \"abc\"", "integer:0", ""},
      {"\"ab\" < \"abc\"", "integer:1", ""},
      {"\"\xE9\" > \"a\"", "integer:1", ""},
      {"ns == ns", "integer:1", ""},
      {"ns != s", "integer:1", ""},
      {"ns < s", "integer:0", ""},
      {"\"a\" && \"b\"", "FAILED",
       "Script interpretator: specified operation not supported for this operand types."},
      {"us == us", "integer:1", ""},
      {"us != us2", "integer:-1", ""},
      {"us < us2", "integer:1", ""},
      {"us | us2", "FAILED", "Script interpretator: specified operation not supported for this operand types."},
      {"1.0000001 == 1", "integer:1", ""},
      {"1.0 == 1.0000005", "integer:1", ""},
      {"1.0 == 1.00001", "integer:0", ""},
      {"1.0 != 1.00001", "integer:1", ""},
      {"(double) 1 == 1.0000005", "integer:1", ""},
      {"f < 2", "integer:1", ""},
      {"f && 1", "integer:1", ""},
      {"f & 3", "unsigned:1", ""},
      {"1 < 2", "integer:1", ""},
      {"2 <= 1", "integer:0", ""},
      {"-1 < 0", "integer:1", ""},
      {"3 >= 3", "integer:1", ""},
      {"1 && 0", "integer:0", ""},
      {"1 || 0", "integer:1", ""},
      {"3 & 5", "unsigned:1", ""},
      {"3 | 5", "unsigned:7", ""},
      {"u == 5", "integer:1", ""},
      {"0xFFFFFFFF < 1", "integer:1", ""},
      {"'a' < 'b'", "integer:1", ""},
      {"big > c", "integer:1", ""},
      // Addresses compare at full width.
      {"s == NULL", "integer:0", ""},
      {"ns == NULL", "integer:1", ""},
      {"ns == 0", "integer:1", ""},
      {"0x100000000 > 0xFFFFFFFF", "integer:1", ""},
      {"0x100000001 & 0x100000003", "address:100000001", ""},
      {"!0", "integer:1", ""},
      {"!5", "integer:0", ""},
      {"!u", "unsigned:0", ""},
      {"!c", "char:0", ""},
      {"!f", "integer:0", "Script interpretator: specified operation not supported for this operand types."},
      {"-s", "integer:0", "Script interpretator: specified operation not supported for this operand types."},
      {"-f", "float:-1.5", ""},
      {"+s", "string:abc", ""},
  };
  // A refused unary operator such as !f or -s does not fail the evaluation: it leaves a message
  // and the integer 0. Other refused pairs, such as us | us2, give no value at all.
  CHECK_CASES(cases);
}

TEST_F(ScriptExpr, AssignmentsAndCompoundAssignments)
{
  // Most assignments are followed by a row that reads the variable back, because the expression's
  // own value is the unconverted right operand. i *= 2.9 therefore returns 2.9, while i goes from
  // 5 to 5 * 2 = 10, the factor being cut to an integer first.
  const Case cases[] = {
      // The value of an assignment is the right operand, with its type.
      {"i = 2.5", "float:2.5", ""},
      {"i", "integer:2", ""},
      {"i += 3", "integer:3", ""},
      {"i", "integer:5", ""},
      {"i *= 2.9", "float:2.9", ""},
      {"i", "integer:10", ""},
      {"i /= 0", "integer:0", ""},
      {"i", "integer:0", ""},
      {"f /= 0", "integer:0", ""},
      {"f > 1000000", "integer:1", ""},
      {"x = 2.5", "float:2.5", ""},   // an unknown name is declared
      {"x", "float:2.5", ""},
      {"s += 5", "integer:5", ""},
      {"s", "string:abc5", ""},
      {"s += \"!\"", "string:!", ""},
      {"s", "string:abc5!", ""},
      {"s += ns", "string:(null)", ""},
      {"s += us", "unistring:Ab", "Script interpretator: can't assign unistring to string"},
      {"s -= 1", "integer:1", "Script interpretator: illegal assignment"},
      {"s", "string:abc5!", ""},
      {"us += us2", "unistring:Ac", ""},
      {"us", "unistring:AbAc", ""},
      {"c += 1", "integer:1", ""},
      {"c", "char:66", ""},
      {"big /= 3", "integer:3", ""},
      {"big", "char:66", ""},
      {"w /= 2", "integer:2", ""},
      {"w", "word:0", ""},
      {"w -= 7", "integer:7", ""},
      {"w /= 0", "integer:0", ""},
      {"w", "word:0", ""},
      {"u -= 6", "integer:6", ""},
      {"u", "unsigned:4294967295", ""},
      {"u /= 2", "integer:2", ""},
      {"u", "unsigned:2147483647", ""},
      {"d *= 2", "integer:2", ""},
      {"d", "double:4.5", ""},
      {"y = z = 4", "integer:4", ""},
      {"y + z", "integer:8", ""},
      {"5 = 1", "FAILED", "Script interpretator: illegal assignment."},
      {"i = nosuch", "FAILED", "Script interpretator: unknown variable 'nosuch'"},
      {"i = \"text\" + 0", "string:text0", "Script interpretator:  don't know how to convert value from string to integer."},
      {"i", "integer:0", ""},
  };
  // Compound division reads small types in its own way: big is taken as 200, so 200 / 3 = 66, but
  // w is taken as -1, so -1 / 2 = 0. u -= 6 wraps from 5 to 4294967295, and halving that stays
  // unsigned. f /= 0 leaves a huge value, whereas f / 0.0 is 0.
  CHECK_CASES(cases);
}

TEST_F(ScriptExpr, IncrementDecrementAndPointers)
{
  // The rows form one sequence. With arr holding 0, 42, 0, q starts at element 1, q[-1] = 1
  // changes element 0, ++q moves to element 2, and q -= 2 returns to element 0, which now reads 1.
  // Stepping outside arr by arr + 3 or arr - 1 reports an illegal index but still yields a pointer
  // value.
  const Case cases[] = {
      {"a++", "integer:3", ""},
      {"a", "integer:4", ""},
      {"++a", "integer:5", ""},
      {"--a", "integer:4", ""},
      {"a--", "integer:4", ""},
      {"a", "integer:3", ""},
      {"f++", "float:1.5", ""},
      {"f", "float:2.5", ""},
      {"++d", "double:3.25", ""},
      {"s++", "string:abc", "Script interpretator: can't apply '++' to 'string' type."},
      {"--c", "char:65", "Script interpretator: can't apply '--' to 'char' type."},
      {"5++", "integer:5", "Script interpretator: can't apply '++' to 'integer' type."},
      {"++5", "FAILED", "Script interpretator: unsupported operation."},
      {"++nosuch", "FAILED", "Script interpretator: unknown variable 'nosuch'."},
      {"*a", "FAILED", "Script interpretator: can't apply '*' to 'integer' type."},
      {"&5", "FAILED", "Script interpretator: unsupported operation."},
      {"p = &a", "integer *:0", ""},
      {"*p", "integer:3", ""},
      {"*p = 9", "integer:9", ""},
      {"a", "integer:9", ""},
      {"p[0] = 10", "integer:10", ""},
      {"a", "integer:10", ""},
      {"q = arr + 1", "integer *:0", ""},
      {"*q", "integer:42", ""},
      {"q[-1] = 1", "integer:1", ""},
      {"arr[0]", "integer:1", ""},
      {"*(q - 1)", "integer:1", ""},
      {"*(1 + q)", "integer:0", ""},
      {"++q", "integer *:0", ""},
      {"*q", "integer:0", ""},
      {"q -= 2", "integer:2", ""},
      {"*q", "integer:1", ""},
      {"q + 1.5", "integer *:0", "Script interpretator: illegal operand for pointer arithmetics"},
      {"arr + 3", "integer *:0", "Script interpretator: illegal index"},
      {"arr - 1", "integer *:0", "Script interpretator: illegal index"},
      {"arr + \"x\"", "integer *:0", "Script interpretator: illegal operand for pointer arithmetics"},
      {"np = (integer *) NULL", "integer *:0", ""},
      {"*np", "FAILED", "Script interpretator: can't apply '*' to 'integer *' type."},
  };
  // Pointer values depend on addresses: compare those as zero.
  for (const Case& c : cases) {
    clearMessages();
    int32_t base = st.count;
    // The entry is kept in a local so that its pointer value can be changed before rendering,
    // which check does not do.
    KLScriptStackEntry* e = eval(c.text);
    // This clears only the entry on the stack; the variable keeps its address, as the later rows
    // that dereference p and q need.
    if (e && e->type && e->type->kind == KL_TYPE_POINTER)
      e->value.q = 0;
    EXPECT_EQ(render(e), c.result) << c.text;
    EXPECT_EQ(messages(), c.message) << c.text;
    KLScriptPopTo(&st, base);
  }
  // The loop hides pointer values, so the real address is compared once here: one step up, another
  // up and two back end at the start of arr.
  EXPECT_EQ(static_cast<int32_t*>(find("q")->value.p), static_cast<int32_t*>(find("arr")->value.p));
}

TEST_F(ScriptExpr, IndexingStringsArraysAndUnistrings)
{
  // Reading beyond the end of a string or unistring, or from a null string, gives 0, but arrays
  // are checked. The index is converted to unsigned first, so 1.9 selects element 1 and -1 appears
  // in the message as 4294967295. Writing is stricter than reading: us[2], the terminator's place,
  // cannot be assigned.
  const Case cases[] = {
      {"s[1]", "char:98", ""},
      {"s[10]", "char:0", ""},
      {"ns[0]", "char:0", ""},
      {"arr[1]", "integer:42", ""},
      {"arr[2] = 5", "integer:5", ""},
      {"arr[2] + arr[1]", "integer:47", ""},
      {"arr[3]", "FAILED", "Script interpretator: failed to access arr [ 3 ]"},
      {"arr[-1]", "FAILED", "Script interpretator: failed to access arr [ 4294967295 ]"},
      {"arr[1.9]", "integer:42", ""},
      {"arr[\"x\"]", "FAILED",
       "Script interpretator:  don't know how to convert value from string to unsigned.\n"
       "Script interpretator: illegal index (line 1)"},
      {"arr[1", "FAILED", "Script interpretator: missing ']' (line 1)"},
      {"us[1]", "word:98", ""},
      {"us[1] = 66", "integer:66", ""},
      {"us", "unistring:AB", ""},
      {"us[5]", "word:0", ""},
      {"us[2] = 67", "FAILED", "Script interpretator: illegal assignment."},
      {"us", "unistring:AB", ""},
      {"a[0]", "FAILED", "Script interpretator: 'integer' type is not array."},
  };
  CHECK_CASES(cases);
}

TEST_F(ScriptExpr, DeepNestingFailsWithAMessage)
{
  // The brackets are balanced, so the depth limit is the only reason for this text to fail.
  // Without that limit the nesting could use up the native stack.
  std::string deep(5000, '(');
  deep += "1";
  deep += std::string(5000, ')');
  EXPECT_EQ(eval(deep.c_str()), nullptr);
  EXPECT_NE(messages().find("nesting level is too much"), std::string::npos);
  // Giving up deep inside the nesting must still unwind every entry pushed on the way.
  EXPECT_EQ(st.count, 0);
}

// --- Natives ----------------------------------------------------------------

int32_t nativeSum(KLScriptFrame*, KLScriptResult* r, void* a, void* b)
{
  // A native gets each argument as a pointer to a value slot, stores its result in r->Value and
  // returns 1 for success. It may read the integer member directly because calls are matched on
  // exact parameter types.
  KLScriptValue* res = static_cast<KLScriptValue*>(r->Value);
  res->i = static_cast<KLScriptValue*>(a)->i + static_cast<KLScriptValue*>(b)->i;
  return 1;
}

int32_t nativeFloat(KLScriptFrame*, KLScriptResult* r, void* a)
{
  static_cast<KLScriptValue*>(r->Value)->f = static_cast<KLScriptValue*>(a)->f * 2;
  return 1;
}

// This and the next native share one script name and return different numbers, so the result tells
// which overload was chosen.
int32_t whichString(KLScriptFrame*, KLScriptResult* r, void*)
{
  static_cast<KLScriptValue*>(r->Value)->i = 1;
  return 1;
}

int32_t whichCharPtr(KLScriptFrame*, KLScriptResult* r, void*)
{
  static_cast<KLScriptValue*>(r->Value)->i = 2;
  return 1;
}

// Stores 99 and then reports failure; the table expects 0, so the stored value must be dropped.
int32_t failing(KLScriptFrame*, KLScriptResult* r, void*)
{
  static_cast<KLScriptValue*>(r->Value)->i = 99;
  return 0;
}

int32_t sum16(KLScriptFrame*, KLScriptResult* r, void* a0, void* a1, void* a2, void* a3, void* a4, void* a5,
              void* a6, void* a7, void* a8, void* a9, void* a10, void* a11, void* a12, void* a13, void* a14,
              void* a15)
{
  void* all[] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15};
  int32_t s = 0;
  // Each step doubles the sum so far, so the first argument weighs 32768 and the last 1. The call
  // with ones at both ends gives 32769, and a lost or shifted argument would change that.
  for (int k = 0; k < 16; ++k)
    s = s * 2 + static_cast<KLScriptValue*>(all[k])->i;
  static_cast<KLScriptValue*>(r->Value)->i = s;
  return 1;
}

// Fixed parameters arrive one by one, followed by the number of extra arguments and an array of
// pointers to their slots. The text lists all of it: two extra strings after 1 and 2 give "1,2:2 s
// s".
int32_t variadic2(KLScriptFrame*, KLScriptResult* r, void* a, void* b, int32_t n, void** extra)
{
  std::string s = std::to_string(static_cast<KLScriptValue*>(a)->i) + "," +
                  std::to_string(static_cast<KLScriptValue*>(b)->i) + ":" + std::to_string(n);
  for (int32_t k = 0; k < n; ++k)
    s += std::string(" ") + (static_cast<KLScriptValue*>(extra[k])->s ? "s" : "?");
  // The local string dies on return, so the result is given a heap copy.
  KLScriptResultGiveText(r, KLScriptStrDup(s.c_str()));
  return 1;
}

// Bound without a declared return type, so it has to name the type of the member it filled through
// TypeName.
int32_t anyResult(KLScriptFrame*, KLScriptResult* r)
{
  static_cast<KLScriptValue*>(r->Value)->d = 0.5;
  r->TypeName = "double";
  return 1;
}

// Reports success but names no type, which leaves the engine unable to interpret the result; the
// call then fails with a message.
int32_t noType(KLScriptFrame*, KLScriptResult*)
{
  return 1;
}

TEST_F(ScriptExpr, NativeCallsMatchParameterTypesExactly)
{
  // Each binding lists its parameter types, and these decide whether a call matches; the parameter
  // names play no part in the calls below.
  bind("sum", klTypeInteger, {{"a", klTypeInteger}, {"b", klTypeInteger}}, (void*)nativeSum);
  bind("twice", klTypeFloat, {{"x", klTypeFloat}}, (void*)nativeFloat);
  bind("which", klTypeInteger, {{"s", klTypeString}}, (void*)whichString);
  bind("which", klTypeInteger, {{"s", ptr(klTypeChar)}}, (void*)whichCharPtr);
  bind("fails", klTypeInteger, {{"x", klTypeInteger}}, (void*)failing);
  st.globalMode = 1;  // a parameterless native is called without parentheses only when global
  bind("exprTestHalf", nullptr, {}, (void*)anyResult);
  // Switched back at once so that the bindings that follow do not become global.
  st.globalMode = 0;
  bind("notype", nullptr, {}, (void*)noType);
  bind("v2", klTypeString, {{"a", klTypeInteger}, {"b", klTypeInteger}}, (void*)variadic2, true);
  {
    KLScriptMember* head = nullptr;
    // Holds the address of the link to fill next, so members are appended in parameter order and
    // the first one sets head.
    KLScriptMember** tail = &head;
    for (int k = 0; k < 16; ++k) {
      // Zeroed memory leaves next null, so the list is properly ended after every step.
      auto* m = static_cast<KLScriptMember*>(calloc(1, sizeof(KLScriptMember)));
      m->name = strdup(("p" + std::to_string(k)).c_str());
      m->type = klTypeInteger;
      *tail = m;
      tail = &m->next;
    }
    // The function type is built from the list by hand, and the native's address becomes the
    // variable's value.
    KLScriptVarCreate(&st, "sum16", KLScriptTypeFunction(&st, klTypeInteger, head, false))->value.p =
        (void*)sum16;
  }
  // Its value is never set; only its type matters, to select the char pointer overload.
  var("cp", ptr(klTypeChar));
  // No argument is converted to make a call fit: twice(1) fails because 1 is an integer, and
  // sum(2, u) because u is unsigned. A wrong type or a wrong number of arguments is reported as an
  // unknown function. A variadic native still needs its fixed arguments, so v2(1) fails as well.
  const Case cases[] = {
      {"sum(2, 3)", "integer:5", ""},
      {"sum(2, 3) + 1", "integer:6", ""},
      {"sum(sum(1, 1), 1)", "integer:3", ""},
      {"sum(2)", "FAILED", "Script interpretator: unknown function 'sum'."},
      {"sum(2, u)", "FAILED", "Script interpretator: unknown function 'sum'."},
      {"twice(1)", "FAILED", "Script interpretator: unknown function 'twice'."},
      {"twice(1.0)", "float:2", ""},
      {"which(\"x\")", "integer:1", ""},
      {"which(cp)", "integer:2", ""},
      {"fails(1)", "integer:0", ""},     // a failing native gives zero, no message
      {"exprTestHalf", "double:0.5", ""},  // called without parentheses
      {"exprTestHalf()", "double:0.5", ""},
      {"exprTestHalf + 1", "double:1.5", ""},
      {"notype()", "FAILED", "Script interpretator: Function notype returned unknown type value (line 1)"},
      {"sum16(1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1)", "integer:32769", ""},
      {"v2(1, 2)", "string:1,2:0", ""},
      {"v2(1, 2, \"a\", \"b\")", "string:1,2:2 s s", ""},
      {"v2(1)", "FAILED", "Script interpretator: unknown function 'v2'."},
      {"sum(1 2)", "FAILED", "Script interpretator: illegal expression."},
      {"sum(1; 2)", "FAILED", "Script interpretator: invalid function call syntax"},
      {"sum(1, 2", "FAILED", ""},
      {"sum(int, 2)", "FAILED", "Script interpretator: illegal expression."},
  };
  CHECK_CASES(cases);
}

TEST_F(ScriptExpr, ExecuteRunsTextInTheSameState)
{
  // A failing inner text does not fail the expression: execute then gives 0 and adds its own
  // message after the inner one. An integer argument is turned into text and run, so execute(5)
  // gives 1, but a unistring is not converted and the call itself fails.
  const Case cases[] = {
      {"execute(\"n = 1;\")", "integer:1", ""},
      {"n", "integer:1", ""},
      {"execute(\"n = ;\")", "integer:0",
       "Script interpretator: unsupported operation.\n"
       "Script interpretator: error in external script execution. (line 1)"},
      {"execute(5)", "integer:1", ""},
      {"execute(us)", "FAILED",
       "Script interpretator:  don't know how to convert value from unistring to string.\n"
       "Script interpretator: illegal 'execute' or '#include' parameter. (line 1)"},
  };
  CHECK_CASES(cases);
  // Runaway recursion through execute ends with a message.
  clearMessages();
  // The variable holds a call that executes the variable again, so the recursion never ends by
  // itself. ASSERT stops the test here if t could not be stored.
  ASSERT_TRUE(run("t = \"execute(t);\""));
  EXPECT_EQ(eval("execute(t)"), nullptr);
  // Only a part of the text is searched for, since the levels being unwound may add messages of
  // their own.
  EXPECT_NE(messages().find("nesting level is too much"), std::string::npos);
}

}  // namespace
