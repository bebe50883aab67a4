// The statement level: control statements, declarations, type definitions,
// "#include" and the engine's messages.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "runfixture.h"
#include "testhome.h"

namespace {

using ScriptStatements = ScriptRun;

// A nonzero answer from run() means the text was carried through, which includes ending early at a
// stray brace or at return. It does not mean that no message was written, so tests that care also
// compare msgs.
TEST_F(ScriptStatements, ControlStatements)
{
  EXPECT_TRUE(run("x = 1; } y = 2;"));
  EXPECT_EQ(geti("x"), 1);
  EXPECT_EQ(get("y"), nullptr);  // an unmatched brace ends the run

  EXPECT_TRUE(run("{ x = 3; } y = 4;"));
  EXPECT_EQ(geti("x") * 10 + geti("y"), 34);

  EXPECT_TRUE(run("if (0) x = 1; else x = 2;"));
  EXPECT_EQ(geti("x"), 2);
  EXPECT_TRUE(run("x = 5; if (0.5) x = 1;"));  // 0.5 converts to 0
  EXPECT_EQ(geti("x"), 5);
  // The else belongs to the nearest if. The outer condition holds and the inner one does not, so x
  // becomes 8; tied to the outer if, the else branch would be skipped.
  EXPECT_TRUE(run("if (1) if (0) x = 7; else x = 8;"));
  EXPECT_EQ(geti("x"), 8);
  EXPECT_TRUE(run("s = \"t\"; if (s) x = 9;"));  // a text is true when not null
  EXPECT_EQ(geti("x"), 9);

  EXPECT_TRUE(run("i = 0; while (i < 3) i++;"));
  EXPECT_EQ(geti("i"), 3);
  EXPECT_TRUE(run("for (i = 0; i < 3; i = i + 1) {}"));
  EXPECT_EQ(geti("i"), 3);
  // Both comma lists are carried out on every pass. The body runs for (0,10), (1,9), (2,8), (3,7)
  // and (4,6) and the loop stops at (5,5), which makes n 5.
  EXPECT_TRUE(run("n = 0; for (i = 0, j = 10; i < j; i++, j--) n++;"));
  EXPECT_EQ(geti("n"), 5);
  EXPECT_TRUE(run("i = 0; while (1) { i++; if (i == 4) break; i = i + 0; }"));
  EXPECT_EQ(geti("i"), 4);
  // The break sits in a block of its own inside the loop body and still has to leave the whole
  // loop. Only the passes with i at 0 and 1 reach n++, hence 2.
  EXPECT_TRUE(run("n = 0; for (i = 0; i < 10; i++) { if (i == 2) { break; } n++; }"));
  EXPECT_EQ(geti("n"), 2);
  EXPECT_TRUE(run("break; x = 11;"));  // break outside a loop is ignored
  EXPECT_EQ(geti("x"), 11);
  // The 0 given to return is the script's value, not the answer of run(), which still reports
  // success.
  EXPECT_TRUE(run("x = 12; return 0; x = 13;"));  // return ends the run
  EXPECT_EQ(geti("x"), 12);

  // The language has neither continue nor do loops: both texts fail with a plain syntax error.
  EXPECT_FALSE(run("continue;"));
  EXPECT_EQ(msgs, "Script interpretator: Syntax error.");
  EXPECT_FALSE(run("x = 0; do x++; while (x < 3);"));
  EXPECT_EQ(msgs, "Script interpretator: Syntax error.");

  // The value stack does not grow with the iterations of a loop.
  EXPECT_TRUE(run("for (i = 0; i < 20000; i++) { x = i; i + 1; }"));
  // The bare "i + 1;" yields a value that no statement uses, the kind that would pile up by one
  // entry per pass. The last of the 20000 passes has i at 19999.
  EXPECT_EQ(geti("x"), 19999);
}

// An array result is used through a pointer to its storage, which has to
// stay alive after the call (it was freed at once before, under ASan a
// use-after-free). The storage lives until the run ends.
TEST_F(ScriptStatements, ArrayResultsOutliveTheCall)
{
  // Index 39 is the last element, bytes 156 to 159 of the 160, so the read touches the far end of
  // the storage in a statement after the call. The returned 0 leaves the element zero, and 0 + 7
  // gives 7.
  EXPECT_TRUE(run("typedef int A[40]; A f() { return 0; } int *p; p = f(); x = p[39] + 7;"));
  EXPECT_EQ(geti("x"), 7);
  // Here the result is indexed directly, without a pointer variable, and g is called twice. Both
  // elements read as 0, so y is 2 and then 2 + 0.
  EXPECT_TRUE(run("typedef int A[4]; A g() { A a; return a; } y = g()[3] + 2; y = y + g()[0];"));
  EXPECT_EQ(geti("y"), 2);
}

TEST_F(ScriptStatements, ScriptFunctions)
{
  // The loop adds 0 + 1 + 2 + 3, which makes 6.
  EXPECT_TRUE(run("int f( int n ) { int s = 0; for (i = 0; i < n; i++) s += i; return s; }\n"
                  "r = f(4);"));
  EXPECT_EQ(geti("r"), 6);
  EXPECT_EQ(get("s"), nullptr);  // function locals die with the call
  // Each call needs its own n, because n is multiplied after the nested call has come back. With
  // one shared n the product could not reach 10! = 3628800.
  EXPECT_TRUE(run("int fact( int n ) { if (n < 2) return 1; return n * fact(n - 1); } r = fact(10);"));
  EXPECT_EQ(geti("r"), 3628800);
  // Arguments are matched by type, not converted: 3.0 finds half( float ), while the integer 3
  // finds nothing. The run fails only at the second call, so h already holds 1.5.
  EXPECT_FALSE(run("float half( float x ) { return x / 2; } h = half(3.0); q = half(3);"));
  EXPECT_FLOAT_EQ(getf("h"), 1.5f);
  EXPECT_EQ(msgs, "Script interpretator: unknown function 'half'.");  // f(1) needs f( integer )

  // anytype: the result keeps the returned value's type.
  EXPECT_TRUE(run("anytype pick( int k ) { if (k) return \"text\"; return 2.5; } a = pick(1); b = pick(0);"));
  EXPECT_EQ(gets("a"), "text");
  EXPECT_FLOAT_EQ(getf("b"), 2.5f);
  // A body without return gives zero; a failing body adds its message.
  EXPECT_TRUE(run("int none() { x = 1; } r = none();"));
  EXPECT_EQ(geti("r"), 0);
  // The error inside the body does not fail the caller's run. Its own message comes first,
  // followed by the one that names the function.
  EXPECT_TRUE(run("int bad() { x = ; } r = bad();"));
  EXPECT_EQ(msgs,
            "Script interpretator: unsupported operation.\n"
            "Script interpretator:  Error during bad function execution (line 1)");
  // Definitions inside skipped code and inside a body being defined are only read.
  EXPECT_TRUE(run("if (0) { int g() { return 1; } } r = 2;"));
  EXPECT_EQ(get("g"), nullptr);
  EXPECT_TRUE(run("int outer() { int inner() { return 1; } return 2; } r = outer();"));
  // The body of outer contains a whole definition with a return of its own. Reading past it must
  // not end outer early, or r would be 1 rather than 2.
  EXPECT_EQ(geti("r"), 2);
  // A function declared without a body cannot be called.
  EXPECT_FALSE(run("int nobody( int x ); nobody(1);"));
  EXPECT_EQ(msgs, "Script interpretator: unknown function 'nobody'.");
  // A copy of a script function is never called as native code.
  EXPECT_TRUE(run("int one() { return 1; } int two(); two = one;"));
  EXPECT_EQ(get("two")->value.p, nullptr);
  // Runaway recursion fails with a message instead of exhausting the stack.
  EXPECT_FALSE(run("int down( int n ) { return down(n + 1); } down(0);"));
  // The function has no end condition, so only the nesting limit can stop it. The check looks for
  // a part of the text because other messages may surround it.
  EXPECT_NE(msgs.find("nesting level is too much"), std::string::npos);
}

TEST_F(ScriptStatements, Declarations)
{
  EXPECT_TRUE(run("int a, b = 2, c; float f = 1; string s = \"x\" + 1; unsigned u = 0xFF;"));
  EXPECT_EQ(geti("b"), 2);
  EXPECT_FLOAT_EQ(getf("f"), 1.0f);
  // Adding a number to a text appends its digits, so "x" + 1 gives "x1".
  EXPECT_EQ(gets("s"), "x1");
  EXPECT_EQ(get("u")->value.u, 255u);
  EXPECT_EQ(get("a")->type, klTypeInteger);

  EXPECT_TRUE(run("int x; int x; x = 5;"));  // the second hides the first
  // Each x that holds 5 counts 10 and each other x counts 1. A sum of 11 therefore shows that both
  // declarations made a variable and that the assignment reached just one of them. get() could not
  // show this, as it returns a single match.
  int seen = 0;
  for (KLScriptVariable* v = KLScriptEnvFind(key)->vars; v; v = v->next)
    seen += !strcmp(v->name, "x") ? (v->value.i == 5 ? 10 : 1) : 0;
  EXPECT_EQ(seen, 11);

  // Brackets bind before the star, so a is an array of ten pointers, 10 * 8 = 80 bytes, and not a
  // pointer to an array. The parentheses around *pf turn that order round and give a pointer to a
  // function.
  EXPECT_TRUE(run("int *a[10]; int (*pf)( int x ); int m[3];"));
  KLScriptType* at = get("a")->type;
  EXPECT_EQ(at->kind, KL_TYPE_ARRAY);
  EXPECT_EQ(at->count, 10u);
  EXPECT_EQ(at->base->kind, KL_TYPE_POINTER);
  EXPECT_EQ(at->size, 80u);
  KLScriptType* pf = get("pf")->type;
  EXPECT_EQ(pf->kind, KL_TYPE_POINTER);
  EXPECT_EQ(pf->base->kind, KL_TYPE_FUNCTION);
  EXPECT_STREQ(pf->base->members->name, "x");

  EXPECT_FALSE(run("int z[0];"));
  EXPECT_EQ(msgs, "Script interpretator: illegal index (line 1)");
  // Unlike the zero length above, an initializer on an array is only reported: the run goes on and
  // the array exists with its two elements.
  EXPECT_TRUE(run("int a2[2] = 5;"));
  EXPECT_EQ(msgs, "Script interpretator: illegal or unsupported initializer (line 1)");
  EXPECT_EQ(get("a2")->type->count, 2u);
  EXPECT_FALSE(run("char c = 'a';"));
  EXPECT_EQ(msgs, "Script interpretator: illegal or unsupported initializer.");
  // In parentheses the character literal is read as an expression, which the initializer accepts;
  // the bare literal above is refused.
  EXPECT_TRUE(run("char c = ('a');"));
  EXPECT_EQ(get("c")->value.b[0], 'a');
  // The sum is a text that cannot become an integer. The failed conversion and the failed
  // assignment each add a line, yet the run carries on.
  EXPECT_TRUE(run("int i = \"x\" + \"y\";"));
  EXPECT_EQ(msgs,
            "Script interpretator:  don't know how to convert value from string to integer.\n"
            "Script interpretator: can't assign string to integer");

  // "anytype" is for results only.
  EXPECT_TRUE(run("anytype v; w = 1;"));
  EXPECT_EQ(msgs, "Script interpretator: type definition syntax error");
  EXPECT_EQ(get("v"), nullptr);
  EXPECT_EQ(geti("w"), 1);

  // "#global" needs a frame that allows it.
  EXPECT_TRUE(run("#global int stmtTestG; stmtTestG = 4;"));
  EXPECT_EQ(msgs, "Script interpretator: Global definitions are disabled.");
  EXPECT_EQ(geti("stmtTestG"), 4);  // declared in the run's environment instead
  // With permission the variable goes to the globals and not to the environment, so get() does not
  // find it. The next run reads it without permission, since only defining a global needs that.
  EXPECT_TRUE(run("#global int stmtTestH = 6;", 1));
  EXPECT_EQ(msgs, "");
  EXPECT_EQ(get("stmtTestH"), nullptr);
  EXPECT_TRUE(run("r = stmtTestH;"));
  EXPECT_EQ(geti("r"), 6);
  // It marks only the statement right after it.
  EXPECT_TRUE(run("#global x = 1; int stmtTestI;", 1));
  // The mark is used up by the assignment "x = 1", so the declaration after it lands in the run's
  // environment, where get() sees it.
  EXPECT_NE(get("stmtTestI"), nullptr);
}

TEST_F(ScriptStatements, TypeDefinitions)
{
  // In Big the members s and d take 16 bytes, which puts t at offset 16, beyond the 16 bytes a
  // value holds itself. Reading t back shows that larger structs keep their tail. "h = g" has to
  // copy the whole struct: after h.t is changed, g.t is still "far".
  EXPECT_TRUE(run("typedef struct { char c; int i; } Pair; Pair p; p.c = ('z'); p.i = 7;"
                  "r = p.i; typedef struct { int v; Node *next; } Node;"
                  "Node a; Node b; a.v = 1; b.v = 2; a.next = &b; q = (a.next)->v;"
                  "typedef struct { string s; double d; string t; } Big; Big g; g.t = \"far\"; t = g.t;"
                  "Big h; h = g; h.t = \"changed\"; t2 = g.t; t3 = h.t;"
                  "Big *pg = &g; t4 = pg->t; pg->d = 2.5; d = g.d;"));
  EXPECT_EQ(msgs, "");
  EXPECT_EQ(geti("r"), 7);
  EXPECT_EQ(geti("q"), 2);  // the struct refers to itself through a pointer
  EXPECT_EQ(gets("t"), "far");
  EXPECT_EQ(gets("t2"), "far");
  EXPECT_EQ(gets("t3"), "changed");
  EXPECT_EQ(gets("t4"), "far");
  EXPECT_DOUBLE_EQ(get("d")->value.d, 2.5);

  // Sizes on x86-64: members in order, no padding, pointers and texts 8 bytes.
  struct {
    const char* text;
    // Sums of the member sizes: T1 is 1 + 4 = 5, T2 is 4 + 8 = 12, T3 is 1 + 8 + 2 = 11 and T4 is
    // 3 + 8 + 8 = 19.
    uint32_t size;
    uint32_t kind;
  } types[] = {
      {"typedef struct { char c; int i; } T1;", 5, KL_TYPE_STRUCT},
      {"typedef struct { int v; T2 *next; } T2;", 12, KL_TYPE_STRUCT},
      {"typedef struct { char c; string s; word w; } T3;", 11, KL_TYPE_STRUCT},
      {"typedef struct { char c[3]; double d; float *p; } T4;", 19, KL_TYPE_STRUCT},
      {"typedef unsigned *T5;", 8, KL_TYPE_POINTER},
      {"typedef unsigned T6;", 4, KL_TYPE_ALIAS},
      {"typedef int T7( int a, ... );", 8, KL_TYPE_FUNCTION},
  };
  for (auto& c : types) {
    // Each case gets a run state of its own and calls the statement level directly, because the
    // type lists of the state have to be inspected before it is freed.
    KLScriptState st;
    KLScriptFrame frame{};
    KLScriptStateInit(&st, &frame);
    int32_t line = 1;
    ASSERT_NE(KLScriptStatements(c.text, &st, &line, 1, 1, 0), nullptr) << c.text;
    KLScriptType* t = st.localTypes;
    // Types without a name, such as the pointer and array types built for members, can be in the
    // same list, so the search goes on to the first one with a name.
    while (t && !t->name)
      t = t->next;
    // When the state holds no named type, the last entry of the global list is taken. The loop
    // body is empty on purpose: t stops at the entry whose next is null.
    if (!t)
      for (t = KLScriptGlobalTypes(); t->next; t = t->next) {
      }
    ASSERT_NE(t, nullptr) << c.text;
    EXPECT_EQ(t->size, c.size) << c.text;
    EXPECT_EQ(t->kind, c.kind) << c.text;
    // t points into the type lists, so the checks on it come before this call. The message is
    // released separately.
    KLScriptStateFree(&st);
    KLScriptFreeMem(st.message);
  }

  // A name between "struct" and the brace is refused; the type's name may only follow the closing
  // brace.
  EXPECT_FALSE(run("typedef struct Foo { int v; } Foo;"));
  EXPECT_EQ(msgs, "Script interpretator: illegal structure definition. (line 1)");
  // An array of large structs is refused rather than laid out unsafely.
  EXPECT_TRUE(run("typedef struct { double a; double b; double c; } L24; L24 arr[2];"));
  // L24 is 3 * 8 = 24 bytes. The declaration of arr is dropped with a message, but the run itself
  // succeeds.
  EXPECT_EQ(msgs, "Script interpretator: type definition syntax error");
}

// Every message of the statement level, once, with its text and line.
TEST_F(ScriptStatements, MessageCatalogue)
{
  struct {
    const char* text;
    // What run() answers: 0 when the text was given up, 1 when it went on to its end in spite of
    // the message.
    int result;
    // Compared whole, so doubled spaces and the different endings count. Several messages of one
    // run are joined by line breaks.
    const char* message;
  } cases[] = {
      {"x = ;", 0, "Script interpretator: unsupported operation."},
      {"\n\nx = (1;", 0, "Script interpretator: missing ')' (line 3)"},
      {"x = a[1;", 0, "Script interpretator: missing ']' (line 1)"},
      {"if x", 0, "Script interpretator: illegal 'if' statement syntax."},
      {"while x", 0, "Script interpretator: illegal 'while' statement syntax."},
      {"while (0 ;", 0, "Script interpretator: missing ')'."},
      {"for x", 0, "Script interpretator: illegal 'for' statement syntax"},
      {"for (i = 0 ) ;", 0, "Script interpretator: illegal 'for' statement syntax."},
      {"for (i = 0;\n i < 3 ) ;", 0, "Script interpretator: illegal 'for' statement syntax. (line 2)"},
      {"for (i = 0; i < 3; i++ ; ) ;", 0, "Script interpretator: illegal 'for' statement syntax."},
      {"{ x = 1;", 0, "Script interpretator: missing '}'."},
      {"(1 ;", 0, "Script interpretator: missing ')'."},
      {"x = 1,", 0, "Script interpretator: Syntax error."},
      {"if (1)", 0, "Script interpretator: unexpected '}' or end of text (line 1)."},
      {"\n$", 0, "Script interpretator: lexical error (line 2)."},
      {"'a';", 0, "Script interpretator: Syntax error."},
      {"int f( nosuch x );", 0, "Script interpretator: unknown parameter type (line 1)"},
      {"int f( int x, ..., int y );", 0, "Script interpretator: function definition syntax error."},
      {"int f( int x, ..., ... );", 0, "Script interpretator: function definition syntax error."},
      {"int f( int x; );", 0, "Script interpretator: Syntax error (line 1)"},
      {"int x = ;", 0, "Script interpretator: illegal or unsupported initializer."},
      {"int x = 1 )", 0, "Script interpretator: illegal or unsupported initializer (line 1)"},
      {"int x + 1;", 0, "Script interpretator: Syntax error (line 1)"},
      {"int x y;", 0, "Script interpretator: type definition syntax error."},
      {"int (x;", 0, "Script interpretator: missing ')' (line 1)"},
      {"int a[2;", 0, "Script interpretator: type definition syntax error (line 1)"},
      {"int x {", 0, "Script interpretator: Syntax error (line 1)"},
      {"int ;", 1, "Script interpretator: type definition syntax error"},
      {"typedef nosuch x;", 0, "Script interpretator: type definition syntax error. (line 1)"},
      {"typedef 5;", 0, "Script interpretator: type definition syntax error. (line 1)"},
      {"typedef struct { int v } S;", 0, "Script interpretator: type definition syntax error."},
      {"typedef struct { int v = 1; } S;", 0, "Script interpretator: type definition syntax error (line 1)"},
      {"typedef struct { int v; } ;", 0, "Script interpretator: type definition syntax error."},
      {"typedef struct { Undefined u; } S;", 0, "Script interpretator: illegal structure field 'u' (line 1)"},
      {"typedef struct { 5 } S;", 0, "Script interpretator: Syntax error"},
      {"typedef struct {\n $ } S;", 0, "Script interpretator: lexical error (line 2)"},
      {"typedef int T", 0, "Script interpretator: type definition syntax error (line 1)"},
      {"typedef struct { int a; } L; #global typedef struct { L l; } G;", 1,
       "Script interpretator: illegal global type 'G' definition: structure has local type fields"},
      {"#include \"/nonexistent/stmt_test\"\nx = 1;", 1,
       "Script interpretator: Cannot open include file: '/nonexistent/stmt_test' (line 1)"},
      {"#include \"/\"", 1, "Script interpretator: Cannot open include file: '/' (line 1): File too large"},
      {"#include (unistring) \"f\"", 1,
       "Script interpretator:  don't know how to convert value from unistring to string.\n"
       "Script interpretator: illegal 'execute' or '#include' parameter. (line 1)"},
      {"#include", 0, ""},
      {"\nexecute(\"x = ;\");", 1,
       "Script interpretator: unsupported operation.\n"
       "Script interpretator: error in external script execution. (line 2)"},
      {"f(1);", 0, "Script interpretator: unknown function 'f'."},
      {"x = nosuch;", 0, "Script interpretator: unknown variable 'nosuch'"},
      {"x = 1 + nosuch;", 0, "Script interpretator: unknown variable 'nosuch'."},
      {"nx.y;", 0, "Script interpretator: unknown variable 'nx'"},
      {"v = 1; v.y;", 0, "Script interpretator: 'integer' is not structure type"},
      {"typedef struct { int a; } S1; S1 s; s.b = 1;", 0, "Script interpretator: 'b' is not a member of 'S1'"},
      {"typedef struct { int a; } S2; S2 s; s.1;", 0, "Script interpretator: Syntax error..."},
      {"v = 1; v->a;", 0, "Script interpretator: Syntax error..."},
      {"v = 1; v[0];", 0, "Script interpretator: 'integer' type is not array."},
      {"int arr[2]; arr[2];", 0, "Script interpretator: failed to access arr [ 2 ]"},
      {"v = 1; *v;", 0, "Script interpretator: can't apply '*' to 'integer' type."},
      {"s = \"a\"; s++;", 1, "Script interpretator: can't apply '++' to 'string' type."},
      {"s = \"a\"; --s;", 1, "Script interpretator: can't apply '--' to 'string' type."},
      {"1 = 2;", 0, "Script interpretator: illegal assignment."},
      {"s = \"a\"; s *= 2;", 1, "Script interpretator: illegal assignment"},
      {"\"a\" | \"b\";", 0, "Script interpretator: specified operation not supported for this operand types."},
      {"x = 1 2;", 0, "Script interpretator: illegal expression."},
      {"int *p; p = p + 1.5;", 1, "Script interpretator: illegal operand for pointer arithmetics"},
      {"int k[2]; p = k + 5;", 1, "Script interpretator: illegal index"},
      {"s = \"a\" + us; ", 0, "Script interpretator: unknown variable 'us'."},
      {"unistring u = (unistring) \"a\"; s = \"a\"; s += u;", 1,
       "Script interpretator: can't assign unistring to string"},
      {"typedef struct { int a; int b; } S3; S3 s; x = s == s;", 0,
       "Script interpretator: incompatible operand types."},
  };
  for (auto& c : cases) {
    // Globals are allowed here so that the "#global typedef" case gets as far as the check of its
    // fields instead of stopping at the message that they are disabled. All cases share one
    // environment key, so a name meant to be unknown should not be defined by another case.
    EXPECT_EQ(run(c.text, 1), c.result) << c.text;
    EXPECT_EQ(msgs, c.message) << c.text;
  }
}

TEST_F(ScriptStatements, TooManyParametersForANative)
{
  // A native with 17 parameters is not called.
  EXPECT_TRUE(run("int many( int a, int b, int c, int d, int e, int f, int g, int h, int i, int j, int k,"
                  " int l, int m, int n, int o, int p, int q ) = 0x1; r = 5;"
                  "r = many(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17);"));
  // The function's address is set to 1, so really calling it would crash the test. The refused
  // call gives 0, which replaces the 5 stored in r just before.
  EXPECT_EQ(msgs, "Script interpretator: too many parameters (17) in function call");
  EXPECT_EQ(geti("r"), 0);
  // Nor is a variadic one with 8 or more declared parameters.
  EXPECT_TRUE(run("int vmany( int a, int b, int c, int d, int e, int f, int g, int h, ... ) = 0x1; r = 5;"
                  "r = vmany(1,2,3,4,5,6,7,8,9);"));
  // This refusal leaves no message, so the 0 in r is the only sign of it.
  EXPECT_EQ(msgs, "");
  EXPECT_EQ(geti("r"), 0);
}

// Writes the text into the test home, replacing a file of the same name, and returns the full path
// for use in an #include. Binary mode keeps the line breaks as given, on which the expected line
// numbers depend.
std::string writeFile(const std::string& name, const std::string& text)
{
  std::string path = std::string(tavTestHome()) + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  return path;
}

TEST_F(ScriptStatements, IncludeFiles)
{
  std::string path = writeFile("inc_plain.txt", "incA = 1;\nincB = incA + 1;\n");
  // The file runs as part of the including run: incB is 2 when the next line of the script reads
  // it, so incC is 3.
  EXPECT_TRUE(run(("#include \"" + path + "\"\nincC = incB + 1;").c_str()));
  EXPECT_EQ(msgs, "");
  EXPECT_EQ(geti("incC"), 3);
  // A failing included file is reported with its path and the including line.
  std::string bad = writeFile("inc_bad.txt", "x = 1;\nx = ;\n");
  EXPECT_TRUE(run(("\n#include \"" + bad + "\"\nafter = 1;").c_str()));
  EXPECT_EQ(msgs, "Script interpretator: unsupported operation.\n"
                  "Script interpretator: error in external script execution: file '" + bad + "' (line 2)");
  EXPECT_EQ(geti("after"), 1);
  // In skipped code nothing is read.
  EXPECT_TRUE(run("if (0) {\n#include \"/nonexistent\"\n}"));
  // An attempt to open the path would have left a "Cannot open include file" message.
  EXPECT_EQ(msgs, "");
}

TEST_F(ScriptStatements, IncludeNestingStopsAtThirtyTwo)
{
  // Thirty-three files, each including the next.
  for (int k = 1; k <= 33; ++k) {
    std::string next = std::string(tavTestHome()) + "/chain" + std::to_string(k + 1) + ".txt";
    // The marker is set before the next file is included, so inc k tells that file k was entered
    // even if its own #include is ignored.
    writeFile("chain" + std::to_string(k) + ".txt",
              "inc" + std::to_string(k) + " = 1;\n#include \"" + next + "\"\n");
  }
  // The last link exists too, so a missing file cannot be what ends the chain.
  writeFile("chain34.txt", "inc34 = 1;\n");
  std::string first = std::string(tavTestHome()) + "/chain1.txt";
  EXPECT_TRUE(run(("#include \"" + first + "\"").c_str()));
  EXPECT_EQ(msgs, "Script interpretator: #include nesting level is too much, #include ignored. (line 2)");
  EXPECT_EQ(geti("inc32"), 1);
  EXPECT_EQ(get("inc33"), nullptr);
}

}  // namespace
