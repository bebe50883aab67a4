// The script library against tables of cases.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "runfixture.h"
#include "testhome.h"

namespace {

// Runs small scripts that call built-in functions and compares the results they leave in script
// variables. Table rows go through eval, which assigns one expression to r in a fresh environment
// and renders r as text, so a row is just two strings. Tests that need several variables, exact
// bits or very long results call run themselves and read the variables through get or geti. Those
// runs share the environment under key until it is released, and msgs holds the error text they
// are checked against.
class ScriptLibrary : public ScriptRun {
protected:
  // Evaluates an expression in a fresh environment and renders r.
  std::string eval(const std::string& expr)
  {
    // Without this, an r left by the previous row could pass for the result of this one, or keep
    // its old type.
    KLScriptEnvRelease(key);
    // ns is declared but given no value, so rows can use it as the null string.
    if (!run(("string ns; r = " + expr + ";").c_str()))
      return "FAILED: " + msgs;
    KLScriptVariable* v = get("r");
    if (!v)
      return "no r";
    // Longer results are cut to 399 characters here, so very long texts have to be measured on the
    // variable itself.
    char buf[400];
    KLScriptType* t = v->type;
    // Quotes keep the text "5" apart from the number 5, and an empty string apart from null. Whole
    // floats look like integers: pow(2.0, 10.0) renders as 1024. Nine significant digits are
    // enough to tell any two 32-bit floats apart.
    if (t == klTypeInteger)
      snprintf(buf, sizeof buf, "%d", v->value.i);
    else if (t == klTypeFloat)
      snprintf(buf, sizeof buf, "%.9g", double(v->value.f));
    else if (t == klTypeString)
      snprintf(buf, sizeof buf, v->value.s ? "\"%s\"" : "null", v->value.s);
    else
      snprintf(buf, sizeof buf, "?%s", KLScriptTypeName(t));
    return buf;
  }
};

// Both pointers are borrowed, so a std::string behind a row must outlive the table. The result is
// spelled as eval renders it, quotes included.
struct Case {
  const char* expr;
  const char* result;
};

TEST_F(ScriptLibrary, Mathematics)
{
  // The most negative integer has no positive counterpart, so abs gives it back unchanged. The
  // sqrt(4) row shows that an integer argument is not converted: only the float form is found.
  const Case cases[] = {
      {"abs(-5)", "5"},
      {"abs((0 - 2147483647) - 1)", "-2147483648"},
      {"abs(-2.5)", "2.5"},
      {"abs(-0.0)", "-0"},
      {"PI()", "3.14159274"},
      {"PI", "3.14159274"},
      {"exp(0.0)", "1"},
      {"exp(1.0)", "2.71828175"},
      {"cos(0.0)", "1"},
      {"sin(0.0)", "0"},
      {"tan(0.0)", "0"},
      {"cosh(0.0)", "1"},
      {"sinh(0.0)", "0"},
      {"tanh(0.0)", "0"},
      {"acos(1.0)", "0"},
      {"asin(1.0)", "1.57079637"},
      {"atan(1.0)", "0.785398185"},
      {"floor(-1.5)", "-2"},
      {"log(1.0)", "0"},
      {"log10(100.0)", "2"},
      {"pow(2.0, 10.0)", "1024"},
      {"copysign(1.0, -2.0)", "-1"},
      {"fmod(5.5, 2.0)", "1.5"},
      {"fmod(-5.5, 2.0)", "-1.5"},
      {"max(1.0, 2.0)", "2"},
      {"min(1.0, 2.0)", "1"},
      {"sqrt(16.0)", "4"},
      {"abs(-1)", "1"},
      {"sqrt(4)", "FAILED: Script interpretator: unknown function 'sqrt'."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(eval(c.expr), c.result) << c.expr;
  KLScriptEnvRelease(key);
  EXPECT_TRUE(run("p = PI();"));
  // Comparing the bits makes a result that is off by one in the last place fail; memcpy reads them
  // without breaking aliasing rules.
  uint32_t bits;
  memcpy(&bits, &get("p")->value.f, 4);
  EXPECT_EQ(bits, 0x40490FDBu);
  // sqrt(-1.0) is NaN, and every ordered comparison with NaN is false, so the outcome depends on
  // which way max and min compare. These rows pin it to the second argument.
  EXPECT_TRUE(run("a = max(1.0, sqrt(-1.0)); b = min(1.0, sqrt(-1.0));"));
  EXPECT_TRUE(std::isnan(get("a")->value.f));  // unordered: y
  EXPECT_TRUE(std::isnan(get("b")->value.f));
}

TEST_F(ScriptLibrary, Strings)
{
  std::string home = "\"" + std::string(tavTestHome()) + "\"";
  // Null sorts before any text and equals another null. For strpart2 a start equal to the length
  // gives an empty string, and one past it gives null. strsubstr gives 0 for a null text but -1
  // when nothing matches.
  const Case cases[] = {
      {"getenv(\"HOME\")", home.c_str()},
      {"getenv(\"TAV_SURELY_NOT_SET\")", "null"},
      {"getenv(ns)", "null"},
      {"strlen(\"abc\")", "3"},
      {"strlen(ns)", "0"},
      {"strlen((char *) NULL)", "0"},
      {"strlen((unistring) \"abcd\")", "4"},
      {"strcspn(\"abcde\", \"dc\")", "2"},
      {"strcspn(ns, \"a\")", "0"},
      {"strspn(\"aab\", \"a\")", "2"},
      {"strspn(\"aab\", ns)", "0"},
      {"stricmp(\"ABC\", \"abc\")", "0"},
      {"stricmp(\"abc\", \"abd\") < 0", "1"},
      {"stricmp(ns, ns)", "0"},
      {"stricmp(ns, \"a\")", "-1"},
      {"stricmp(\"a\", ns)", "1"},
      {"strncmp(\"abc\", \"abd\", 2)", "0"},
      {"strncmp(\"abc\", \"abd\", 3) < 0", "1"},
      {"strncmp(ns, \"a\", 1)", "-1"},
      {"strpart1(\"abc\", 10)", "\"abc\""},
      {"strpart1(\"abc\", 2)", "\"ab\""},
      {"strpart1(\"abc\", -1)", "null"},
      {"strpart1(ns, 1)", "null"},
      {"strpart2(\"abc\", 1)", "\"bc\""},
      {"strpart2(\"abc\", 3)", "\"\""},
      {"strpart2(\"abc\", 4)", "null"},
      {"strpart2(\"abc\", -1)", "null"},
      {"strsubstr(\"abc\", \"a\")", "0"},
      {"strsubstr(\"abc\", \"c\")", "2"},
      {"strsubstr(ns, \"a\")", "0"},
      {"strsubstr(\"abc\", \"x\")", "-1"},
      {"atoi(\" -12x\")", "-12"},
      {"atoi(ns)", "0"},
      {"atoi(\"99999999999\")", "2147483647"},
      {"atof(\"2.5e1\")", "25"},
      {"atof(ns)", "0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(eval(c.expr), c.result) << c.expr;
}

TEST_F(ScriptLibrary, Sprintf)
{
  // The 72-character specification is dropped without using up an argument: the 5 is still there
  // for the %d that follows. Had it been consumed, that %d would have left a lone "%".
  std::string longSpec = "%" + std::string(70, '0') + "d";
  std::string longCase = "sprintf(\"" + longSpec + "%d\", 5)";
  // Backslashes are halved twice, by C++ and by the script lexer, so "\\\\t" reaches sprintf as a
  // backslash and a t, which it turns into a tab itself. A conversion with no argument left prints
  // "%", while %n uses up its argument and prints nothing.
  const Case cases[] = {
      {"sprintf(\"%s\", ns)", "\"(null)\""},
      {"sprintf(\"[%5s]\", \"ab\")", "\"[ab]\""},
      {"sprintf(\"[%*d]\", 4, 7)", "\"[   7]\""},
      {"sprintf(\"%d\")", "\"%\""},
      {"sprintf(\"a%dz\")", "\"a%z\""},
      {"sprintf(\"a\\\\tb\")", "\"a\tb\""},
      {"sprintf(\"a\\\\nb\\\\\\\\c\")", "\"a\nb\\c\""},
      {"sprintf(\"100\\\\%\")", "\"100%\""},
      {"sprintf(\"end\\\\\")", "\"end\""},
      {"sprintf(\"x%-5\")", "\"x\""},
      {"sprintf(\"%d|%x|%c|%5.2f|%X|%o|%u\", 42, 255, 'A', 1.5, 0xAB, 8, 0xFFFFFFFF)",
       "\"42|ff|A| 1.50|AB|10|4294967295\""},
      {"sprintf(\"%-5d|%05d|%+d\", 3, 42, 7)", "\"3    |00042|+7\""},
      {"sprintf(\"%s\", 5)", "\"(null)\""},
      {"sprintf(\"%n%d\", 1, 2)", "\"2\""},
      {"sprintf(\"%ld|%hd|%lld\", 5, 6, 7)", "\"5|6|7\""},
      {"sprintf(\"%***d|%d\", 1, 2)", "\"|2\""},
      {"sprintf(\"%.*f\", 2, 3.14159)", "\"3.14\""},
      {"sprintf(\"%*.*f\", 8, 3, 3.14159)", "\"   3.142\""},
      {"sprintf(\"%*d\", 4)", "\"%\""},
      {"sprintf(\"%C%c\", 'x', 'y')", "\"xy\""},
      {"sprintf(\"%e\", 1.0)", "\"1.000000e+00\""},
      {"sprintf(\"%g\", 0.5)", "\"0.5\""},
      {"sprintf(\"%s and %s\", \"a\", \"b\")", "\"a and b\""},
      {"sprintf(\"%p\", (integer *) 0x10)", "\"0x10\""},
      {"sprintf(\"%d %d\", 1, 2, 3)", "\"1 2\""},
      {"sprintf(\"%%d\", 5)", "\"5\""},
      {longCase.c_str(), "\"5\""},
      {"sprintf(ns)", "null"},
      {"sprintf(\"plain\")", "\"plain\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(eval(c.expr), c.result) << c.expr;
}

// Widths and precisions, written or given by "*", are capped, and a result
// past the limit on one text is refused with an error.
TEST_F(ScriptLibrary, SprintfIsBounded)
{
  // The cap is 4096 for width and precision alike. A negative "*" width pads on the right, so the
  // "|" after it makes 4097; "%.*f" gives "1." plus 4096 digits, 4098.
  const struct {
    const char* expr;
    size_t length;
  } cases[] = {
      {"sprintf(\"%1999999999d\", 1)", 4096},
      {"sprintf(\"%999999999999d\", 1)", 4096},
      {"sprintf(\"%*d\", 2147483647, 1)", 4096},
      {"sprintf(\"%*d|\", -2147483647, 1)", 4097},
      {"sprintf(\"%.1999999999d\", 1)", 4096},
      {"sprintf(\"%.*f\", 1999999999, 1.0)", 4098},
      {"sprintf(\"%*.*e\", 99999999, 99999999, 1.0)", 4102}, // "1." 4096 digits "e+00"
      {"sprintf(\"%05d\", 1)", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    ASSERT_TRUE(run((std::string("r = ") + c.expr + ";").c_str())) << msgs;
    KLScriptVariable* r = get("r");
    ASSERT_TRUE(r && r->value.s);
    EXPECT_EQ(strlen(r->value.s), c.length);
  }
  // Twenty copies of a 1 MiB text are more than one result may hold.
  std::string format, args;
  for (int i = 0; i < 20; ++i) {
    format += "%s";
    args += ", s";
  }
  // Twenty doublings turn "x" into 1 << 20 characters. The final sprintf of a single copy shows
  // that this size is still accepted and that the script carries on after the refusal, which
  // leaves r null.
  const std::string text = "string s; s = \"x\"; for (i = 0; i < 20; i++) s = s + s; r = sprintf(\"" + format +
                           "\"" + args + "); n = strlen(sprintf(\"%s\", s));";
  ASSERT_TRUE(run(text.c_str()));
  EXPECT_EQ(get("r")->value.s, nullptr);
  EXPECT_EQ(geti("n"), 1 << 20);
  EXPECT_EQ(msgs, "Script interpretator: sprintf result is too long");
}

TEST_F(ScriptLibrary, CopiesStayInsideTheirTarget)
{
  EXPECT_TRUE(run("string ns; char buf[6]; for (i = 0; i < 6; i++) buf[i] = 'z';"
                  "n = strncpy(buf, \"ab\", 5); c0 = buf[0]; c2 = buf[2]; c4 = buf[4]; c5 = buf[5];"
                  "n0 = strncpy(buf, ns, 2); n1 = strncpy((char *) NULL, \"ab\", 2); n2 = strncpy(buf, \"ab\", 0);"));
  EXPECT_EQ(msgs, "");
  // The return value is the count asked for, not the two characters found. Zeros fill up to index
  // 4, and the 'z' at index 5 shows that the copy stopped there.
  EXPECT_EQ(geti("n"), 5);
  EXPECT_EQ(get("c0")->value.b[0], 'a');
  EXPECT_EQ(get("c2")->value.b[0], 0);
  EXPECT_EQ(get("c4")->value.b[0], 0);
  EXPECT_EQ(get("c5")->value.b[0], 'z');
  EXPECT_EQ(geti("n0") + geti("n1") + geti("n2"), 0);

  // The 16-bit copy writes one terminator and no padding.
  EXPECT_TRUE(run("word w[6]; for (i = 0; i < 6; i++) w[i] = 7;"
                  "m = strncpy(w, (unistring) \"ab\", 5); w1 = w[1]; w2 = w[2]; w3 = w[3];"
                  "word src[3]; src[0] = 65; src[1] = 66; src[2] = 0; m2 = strncpy(w, src, 1); w0 = w[0];"));
  EXPECT_EQ(geti("m"), 5);
  EXPECT_EQ(get("w1")->value.w, 'b');
  EXPECT_EQ(get("w2")->value.w, 0);
  // The 7 from the fill loop survives, where the 8-bit copy would have padded with zero.
  EXPECT_EQ(get("w3")->value.w, 7);
  EXPECT_EQ(get("w0")->value.w, 'A');

  // Counts larger than the target are cut to it (the address checker would
  // report a write past the storage).
  EXPECT_TRUE(run("char small[4]; k = strncpy(small, \"abcdefgh\", 100); s3 = small[3];"
                  "word ws[3]; k2 = strcpy(ws, (unistring) \"abcdef\"); e0 = ws[0]; e1 = ws[1]; e2 = ws[2];"
                  "word one[1]; k3 = strcpy(one, (unistring) \"x\"); o0 = one[0];"));
  EXPECT_EQ(msgs, "");
  EXPECT_EQ(geti("k"), 100);
  // All four elements hold text, "abcd", so a cut 8-bit copy has no terminator, and k still
  // reports 100.
  EXPECT_EQ(get("s3")->value.b[0], 'd');
  EXPECT_EQ(geti("k2"), 1);
  EXPECT_EQ(get("e0")->value.w, 'a');
  EXPECT_EQ(get("e1")->value.w, 'b');
  // Unlike strncpy above, the 16-bit strcpy keeps the last element for the terminator: three
  // elements hold "ab" and a zero, and a single element holds just the zero.
  EXPECT_EQ(get("e2")->value.w, 0);
  EXPECT_EQ(geti("k3"), 1);
  EXPECT_EQ(get("o0")->value.w, 0);

  // An untrusted run may not write where the engine keeps nothing.
  EXPECT_TRUE(run("char b2[4]; p = b2 + 3; p = p + 100; k4 = strncpy(p, \"ab\", 2);", 0, false));
  // p ends up 103 bytes past the start of a 4-byte array. The copy is refused with 0, yet the run
  // itself succeeds.
  EXPECT_EQ(geti("k4"), 0);
}

}  // namespace
