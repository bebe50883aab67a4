// The bytecode compiler: the instructions it makes for each construct (as
// listings), its refusals, partial programs, function bodies and #include.

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bytecodefixture.h"
#include "testhome.h"

namespace {

class BytecodeCompile : public Bytecode {
protected:
  // Forgets what earlier cases declared.
  void fresh() { KLScriptEnvRelease(frame.EnvironmentKey); }
};

int32_t lengthOf(KLScriptFrame*, KLScriptResult* r, KLScriptValue* s)
{
  static_cast<KLScriptValue*>(r->Value)->i = s->s ? int32_t(strlen(s->s)) : 0;
  return 1;
}

struct Listed {
  const char* text;
  const char* listing;
};

TEST_F(BytecodeCompile, ListingsOfConstructs)
{
  static bool bound = false;
  if (!bound) {
    bound = true;
    bindNative("bcLength", klTypeInteger, {{"s", klTypeString}}, reinterpret_cast<void*>(lengthOf), false, true);
  }
  const Listed cases[] = {
      // An unknown name is declared by its first assignment.
      {"x = 5;",
       "000: Push int 5\n001: New variable x\n002: Push variable x\n003: Swap\n004: Assign\n005: Pop"},
      // Equal precedence groups from the right; the left operand is pushed
      // after the right one and swapped into place.
      {"int a; int b; int c; a - b - c;",
       "000: New variable a\n001: New variable b\n002: New variable c\n003: Push variable b\n"
       "004: Push variable c\n005: Sub\n006: Push variable a\n007: Swap\n008: Sub\n009: Pop"},
      {"int a; int b; int c; a * b + c;",
       "000: New variable a\n001: New variable b\n002: New variable c\n003: Push variable a\n"
       "004: Push variable b\n005: Mul\n006: Push variable c\n007: Add\n008: Pop"},
      // A prefix operator takes everything up to a lower precedence.
      {"-2 + 3;", "000: Push int 2\n001: Push int 3\n002: Add\n003: Negative\n004: Pop"},
      {"x = 2 * 3 + 4;",
       "000: Push int 2\n001: Push int 3\n002: Mul\n003: Push int 4\n004: Add\n005: New variable x\n"
       "006: Push variable x\n007: Swap\n008: Assign\n009: Pop"},
      {"int a[3]; int i; a[i] += 1;",
       "000: Push int 3\n001: New array a\n002: New variable i\n003: Push variable i\n004: Push variable a\n"
       "005: Swap\n006: Index access\n007: Push int 1\n008: +=\n009: Pop"},
      {"int x; y = x++;",
       "000: New variable x\n001: Push variable x\n002: x++\n003: New variable y\n004: Push variable y\n"
       "005: Swap\n006: Assign\n007: Pop"},
      {"int x; int y; y = ++x;",
       "000: New variable x\n001: New variable y\n002: Push variable x\n003: ++x\n004: Push variable y\n"
       "005: Swap\n006: Assign\n007: Pop"},
      // The symmetric comparisons get no Swap.
      {"int i; i == 1; i < 1;",
       "000: New variable i\n001: Push int 1\n002: Push variable i\n003: ==\n004: Pop\n005: Push int 1\n"
       "006: Push variable i\n007: Swap\n008: <\n009: Pop"},
      {"if (1) x = 1; else x = 2;",
       "000: Push int 1\n001: If False, Jump to 9\n002: Push int 1\n003: New variable x\n004: Push variable x\n"
       "005: Swap\n006: Assign\n007: Pop\n008: Jump to 14\n009: Push int 2\n010: Push variable x\n"
       "011: Swap\n012: Assign\n013: Pop"},
      // A break leaves the loop: a jump past the back jump.
      {"int i; while (i < 3) { if (i == 1) break; i++; }",
       "000: New variable i\n001: Push int 3\n002: Push variable i\n003: Swap\n004: <\n"
       "005: If False, Jump to 15\n006: Push int 1\n007: Push variable i\n008: ==\n"
       "009: If False, Jump to 11\n010: Jump to 15\n011: Push variable i\n012: x++\n013: Pop\n"
       "014: Jump to 1"},
      // A continue in a while goes back to the condition.
      {"int i; while (i) continue;",
       "000: New variable i\n001: Push variable i\n002: If False, Jump to 5\n003: Jump to 1\n004: Jump to 1"},
      // The step of a for runs after the body (its value popped); a continue
      // jumps to it.
      {"int i; int s; for (i = 0; i < 3; i++) { if (i == 1) continue; s = s + i; }",
       "000: New variable i\n001: New variable s\n002: Push int 0\n003: Push variable i\n004: Swap\n"
       "005: Assign\n006: Push int 3\n007: Push variable i\n008: Swap\n009: <\n010: If False, Jump to 27\n"
       "011: Push int 1\n012: Push variable i\n013: ==\n014: If False, Jump to 16\n015: Jump to 23\n"
       "016: Push variable s\n017: Push variable i\n018: Add\n019: Push variable s\n020: Swap\n"
       "021: Assign\n022: Pop\n023: Push variable i\n024: x++\n025: Pop\n026: Jump to 6"},
      // Loops nest: the inner break leaves only the inner loop.
      {"int i; int j; while (i) { while (j) break; break; }",
       "000: New variable i\n001: New variable j\n002: Push variable i\n003: If False, Jump to 10\n"
       "004: Push variable j\n005: If False, Jump to 8\n006: Jump to 8\n007: Jump to 4\n"
       "008: Jump to 10\n009: Jump to 2"},
      // Outside a loop the marks stay as they are.
      {"break; continue;", "000: Unknown command 39\n001: Unknown command 40"},
      {"{ a = 1; } b = 2;",
       "000: Push int 1\n001: New variable a\n002: Push variable a\n003: Swap\n004: Assign\n005: Pop\n"
       "006: Push int 2\n007: New variable b\n008: Push variable b\n009: Swap\n010: Assign\n011: Pop"},
      {"int x = 3, y[4];",
       "000: New variable x\n001: Push variable x\n002: Push int 3\n003: Assign\n004: Push int 4\n"
       "005: New array y"},
      {"f = 1.5; c = 'A'; u = 0x1F; n = NULL; s = \"hi\";",
       "000: Push float 1.500000\n001: New variable f\n002: Push variable f\n003: Swap\n004: Assign\n"
       "005: Pop\n006: Push char 'A'\n007: New variable c\n008: Push variable c\n009: Swap\n010: Assign\n"
       "011: Pop\n012: Push unsigned 0x1F\n013: New variable u\n014: Push variable u\n015: Swap\n"
       "016: Assign\n017: Pop\n018: Push unsigned 0x0\n019: New variable n\n020: Push variable n\n"
       "021: Swap\n022: Assign\n023: Pop\n024: Push string \"hi\"\n025: New variable s\n"
       "026: Push variable s\n027: Swap\n028: Assign\n029: Pop"},
      // An address literal keeps its full width.
      {"0x123456789AB;", "000: Push unsigned 0x123456789AB\n001: Pop"},
      // Operators the interpreter leaves unknown are still compiled.
      {"int x; float f; f = (float) x; p = &x; !x; *p;",
       "000: New variable x\n001: New variable f\n002: Push variable x\n003: Convert to type float\n"
       "004: Push variable f\n005: Swap\n006: Assign\n007: Pop\n008: Push variable x\n009: Address ('&')\n"
       "010: New variable p\n011: Push variable p\n012: Swap\n013: Assign\n014: Pop\n"
       "015: Push variable x\n016: Not\n017: Pop\n018: Push variable p\n019: Get value by ptr\n020: Pop"},
      // A struct member is an index access by position.
      {"typedef struct { int v; float f; } S; S s; s.f = 2.5;",
       "000: New variable s\n001: Push variable s\n002: Push int 1\n003: Index access\n"
       "004: Push float 2.500000\n005: Assign\n006: Pop"},
      {"typedef struct { int v; } T; T t; T *p; p->v = 1;",
       "000: New variable t\n001: New variable p\n002: Push variable p\n003: Get value by ptr\n"
       "004: Push int 0\n005: Index access\n006: Push int 1\n007: Assign\n008: Pop"},
      // A global function of one parameter of the left type is a method.
      {"string s; s.bcLength;",
       "000: New variable s\n001: Push variable s\n002: Push variable bcLength\n"
       "003: Call function (1 parameter(s))\n004: Pop"},
      // Calls: the arguments first, then the function.
      {"float x; y = 1.0 + sin(x);",
       "000: New variable x\n001: Push float 1.000000\n002: Push variable x\n003: Push variable sin\n"
       "004: Call function (1 parameter(s))\n005: Add\n006: New variable y\n007: Push variable y\n"
       "008: Swap\n009: Assign\n010: Pop"},
      {"float x; y = (sin(x)) + 1.0;",
       "000: New variable x\n001: Push variable x\n002: Push variable sin\n"
       "003: Call function (1 parameter(s))\n004: Push float 1.000000\n005: Add\n006: New variable y\n"
       "007: Push variable y\n008: Swap\n009: Assign\n010: Pop"},
      // A global function without parameters is called without parentheses.
      {"PI + 1.0;",
       "000: Push variable PI\n001: Call function (0 parameter(s))\n002: Push float 1.000000\n003: Add\n"
       "004: Pop"},
      {"int f(int a) { return a + 1; } f(2);",
       "000: New variable f\n001: Push int 2\n002: Push variable f\n003: Call function (1 parameter(s))\n"
       "004: Pop"},
  };
  for (const Listed& c : cases) {
    fresh();
    EXPECT_TRUE(compile(c.text)) << c.text << "\n" << compileMessages;
    EXPECT_EQ(listing(), c.listing) << c.text;
    EXPECT_EQ(compileMessages, "") << c.text;
  }
}

struct Refused {
  const char* text;
  bool compiles;
  const char* messages;
};

TEST_F(BytecodeCompile, RefusalsAndTheirMessages)
{
  const Refused cases[] = {
      {"char c = 'a';", false, "Script interpretator: illegal or unsupported initializer (line 1)"},
      {"c = 'a';", true, ""},
      {"int x = \n;", false, "Script interpretator: illegal or unsupported initializer (line 2)"},
      {"int x = 1 y;", false, "Script interpretator: illegal expression."},
      {"int a[2] = 5;", true, "Script interpretator: illegal or unsupported initializer (line 1)"},
      {"string s = 1.5;", true, ""},
      {"int (*p)(int x) = 2.5;", true, "Script interpretator: can't assign float to integer () *"},
      {"5++;", true, "Illegal decrement argument"},
      {"++5;", true, "Script interpretator: can't apply '++' to 'integer' type."},
      {"int a; int b; &(a + b);", false, "Script interpretator: unsupported operation."},
      {"int a; a & 1;", false, "Script interpretator: unsupported operation."},
      {"float x; y = sin(x) + 1.0;", false, "Script interpretator: illegal expression."},
      {"y = sin(1);", false, "Script interpretator: unknown function 'sin'."},
      {"y = sin(1.0, 2.0);", false, "Script interpretator: unknown function 'sin'."},
      {"y = q + 1;", false, "Script interpretator: unknown variable 'q'."},
      {"q;", false, "Script interpretator: unknown variable 'q'"},
      {"x = \"a\" * 2;", true, ""},
      {"x = \"a\" * \"b\";", true, "Illegal operand type (line 1)"},
      {"int x; x.y = 1;", false, "Script interpretator: 'integer' is not structure type"},
      {"typedef struct { int v; } S; S s; s.w = 1;", false, "Script interpretator: 'w' is not a member of 'S'"},
      {"int x; x->y = 1;", false, "Script interpretator: Syntax error..."},
      {"int x; x[0] = 1;", false, "Script interpretator: 'integer' type is not array."},
      {"int x; y = *x;", false, "Script interpretator: can't apply '*' to 'integer' type."},
      {"3 = 4;", false, "Script interpretator: illegal assignment."},
      {"x = ;", false, "Script interpretator: unsupported operation."},
      {"x = (1 + 2;", false, "Script interpretator: missing ')' (line 1)"},
      {"int a[2]; x = a[1;", false, "Script interpretator: missing ']' (line 1)"},
      {"x = 1 $ 2;", false, "Script interpretator: lexical error (line 1)"},
      {"$", false, "Script interpretator: lexical error (line 1)."},
      {"x = sin(1.0;", false, "Script interpretator: invalid function call syntax"},
      {"x = 1, y = 2;", false, "Script interpretator: Syntax error."},
      {"else x = 1;", false, "Script interpretator: Syntax error."},
      {"do x = 1;", false, "Script interpretator: Syntax error."},
      {"if x) y = 1;", false, "Script interpretator: illegal 'if' statement syntax."},
      {"if (1 y = 1;", false, "Script interpretator: illegal expression."},
      {"while 1) ;", false, "Script interpretator: illegal 'while' statement syntax."},
      {"while (1 ;", false, "Script interpretator: missing ')'."},
      {"for i = 0;", false, "Script interpretator: illegal 'for' statement syntax"},
      {"for (i = 0) ;", false, "Script interpretator: illegal 'for' statement syntax."},
      {"for (i = 0; i < 3, i++) ;", false, "Script interpretator: illegal 'for' statement syntax. (line 1)"},
      {"for (i = 0; ; i++) ;", false, ""},
      // The step is compiled twice; its messages are given once.
      {"int i; for (i = 0; i < 1; i = \"a\" * \"b\") ;", true, "Illegal operand type (line 1)"},
      {"{ x = 1;", false, "Script interpretator: missing '}'."},
      {"if (1)", false, "Script interpretator: unexpected '}' or end of text (line 1)."},
      {"return;", false, ""},
      {"int;", false, "Script interpretator: type definition syntax error"},
      {"anytype x;", false, "Script interpretator: type definition syntax error"},
      {"int f(int x, ..., int y);", false, "Script interpretator: function definition syntax error."},
      {"int f(nosuch x);", false, "Script interpretator: unknown parameter type (line 1)"},
      {"int x y;", false, "Script interpretator: type definition syntax error."},
      {"int (*p[2][0]);", false, "Script interpretator: illegal index (line 1)"},
      {"#global int g;", true, "Script interpretator: Global definitions are disabled."},
      // A } that closes nothing ends the text.
      {"x = 1; } y = ;", true, ""},
  };
  for (const Refused& c : cases) {
    fresh();
    EXPECT_EQ(compile(c.text), c.compiles) << c.text;
    EXPECT_EQ(compileMessages, c.messages) << c.text;
    EXPECT_NE(program, nullptr) << c.text;
  }
}

TEST_F(BytecodeCompile, FailedCompileKeepsWhatWasCompiled)
{
  EXPECT_FALSE(compile("x = 1; y = 2 z = 3; w = 4;"));
  EXPECT_EQ(frame.ErrorFlag, 1u);
  EXPECT_EQ(compileMessages, "Script interpretator: illegal expression.");
  ASSERT_NE(program, nullptr);
  // The first statement, and the literal read before the error.
  EXPECT_EQ(listing(),
            "000: Push int 1\n001: New variable x\n002: Push variable x\n003: Swap\n004: Assign\n005: Pop\n"
            "006: Push int 2");
  // It still runs.
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(show("x"), "integer:1");
}

TEST_F(BytecodeCompile, CompileTimeDeclarationsStayInTheEnvironment)
{
  ASSERT_TRUE(compile("int x; y = 2;"));
  // Declared while compiling (so that later text resolves them), created
  // again by the run.
  EXPECT_EQ(show("x"), "integer:0");
  EXPECT_EQ(show("y"), "integer:0");
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(show("y"), "integer:2");
  // Without an environment they last only for the compilation.
  KLScriptEnvRelease(frame.EnvironmentKey);
  frame.EnvironmentKey = 0;
  ASSERT_TRUE(compile("z = 1; z = z + 1;"));
  EXPECT_FALSE(compile("z;"));
  EXPECT_EQ(compileMessages, "Script interpretator: unknown variable 'z'");
}

TEST_F(BytecodeCompile, FunctionBodiesAreProgramsOfTheirOwn)
{
  ASSERT_TRUE(compile("int f(int a, float b) { int c; c = a; return c + 1; } int g(int q);")) << compileMessages;
  EXPECT_EQ(listing(), "000: New variable f\n001: New variable g");
  ASSERT_EQ(program->nameCount, 2);
  const KLScriptCodeName& f = program->names[0];
  EXPECT_STREQ(f.name, "f");
  ASSERT_EQ(f.bodyFlag, KL_BC_BODY);
  EXPECT_EQ(program->names[1].bodyFlag, 0);
  auto* body = static_cast<KLScriptCode*>(f.value.p);
  // The parameters are the body's first names.
  ASSERT_GE(body->nameCount, 3);
  EXPECT_STREQ(body->names[0].name, "a");
  EXPECT_STREQ(body->names[1].name, "b");
  KLScriptState st;
  KLScriptStateInit(&st, &frame);
  KLScriptListing(&st, body);
  EXPECT_STREQ(st.message,
               "000: New variable c\n001: Push variable c\n002: Push variable a\n003: Assign\n004: Pop\n"
               "005: Push int 1\n006: Push variable c\n007: Swap\n008: Add\n009: Return");
  KLScriptFreeMem(st.message);
  KLScriptStateFree(&st);
  // Parameters and locals of the body are not left behind.
  EXPECT_EQ(var("a"), nullptr);
  EXPECT_EQ(var("c"), nullptr);
  // A body that does not compile fails the whole text.
  EXPECT_FALSE(compile("int h(int a) { a = ; }"));
}

TEST_F(BytecodeCompile, StringLiteralsAndNamesAreStoredOnce)
{
  ASSERT_TRUE(compile("s = \"ab\"; t = \"ab\"; s = \"cd\"; t = s;"));
  int literals = 0, named = 0;
  for (int32_t i = 0; i < program->nameCount; ++i)
    (program->names[i].name ? named : literals)++;
  EXPECT_EQ(literals, 2);
  EXPECT_EQ(named, 2);
  // Every name's type is in the types table.
  for (int32_t i = 0; i < program->nameCount; ++i) {
    ASSERT_GE(program->names[i].type, 0);
    EXPECT_EQ(program->types[program->names[i].type].live, klTypeString);
  }
}

// A long text is given room for its program before the compile: programs
// that outgrow that room and ones far smaller than it both come out whole.
TEST_F(BytecodeCompile, LongTextsCompileWhole)
{
  std::string many = "int s;\n";
  for (int i = 0; i < 20000; ++i)
    many += "s = s + 2;\n";
  const std::string padded = "// " + std::string(200000, 'x') + "\nint s; s = 7;\n";
  const struct {
    const std::string& text;
    const char* value;
  } cases[] = {{many, "integer:40000"}, {padded, "integer:7"}};
  for (const auto& c : cases) {
    fresh();
    ASSERT_TRUE(compile(c.text.c_str())) << compileMessages;
    EXPECT_EQ(run(1000000), 1) << runMessages;
    EXPECT_EQ(show("s"), c.value);
  }
}

TEST_F(BytecodeCompile, TypesOfNamesAreSnapshots)
{
  ASSERT_TRUE(compile("typedef struct { int v; Node *next; } Node; Node n; Node *p;")) << compileMessages;
  ASSERT_EQ(program->nameCount, 2);
  const KLScriptCodeType& node = program->types[program->names[0].type];
  EXPECT_STREQ(node.name, "Node");
  EXPECT_EQ(node.kind, uint32_t(KL_TYPE_STRUCT));
  EXPECT_EQ(node.size, 12u);
  ASSERT_NE(node.members, nullptr);
  ASSERT_NE(node.members->next, nullptr);
  // The member that points to the struct refers back to the struct's entry.
  const KLScriptCodeType& next = program->types[node.members->next->type];
  EXPECT_EQ(next.kind, uint32_t(KL_TYPE_POINTER));
  EXPECT_EQ(next.base, program->names[0].type);
  EXPECT_EQ(program->names[1].type, node.members->next->type);
  EXPECT_TRUE(KLScriptTypeEqual(nullptr, program, program->names[0].type, node.live));
  EXPECT_FALSE(KLScriptTypeEqual(nullptr, program, program->names[0].type, klTypeInteger));
}

// Files of the include tests, in a folder of the test's own.
class BytecodeInclude : public BytecodeCompile {
protected:
  std::string dir;

  void SetUp() override
  {
    BytecodeCompile::SetUp();
    dir = tavTestHome() + "/inc";
    mkdir(dir.c_str(), 0700);
  }

  std::string file(const std::string& name, const std::string& text)
  {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(BytecodeInclude, NestingStopsAtThirtyTwoFiles)
{
  // Each file includes the next one and then sets its own variable.
  for (int i = 1; i <= 33; ++i) {
    std::string next = "#include \"" + dir + "/f" + std::to_string(i + 1) + "\"\n";
    file("f" + std::to_string(i), (i < 33 ? next : std::string()) + "v" + std::to_string(i) + " = " +
                                      std::to_string(i) + ";\n");
  }
  std::string text = "#include \"" + dir + "/f1\"\nafter = 1;";
  EXPECT_TRUE(compile(text.c_str())) << compileMessages;
  EXPECT_EQ(compileMessages,
            "Script interpretator: #include nesting level is too much, #include ignored. (line 1)");
  ASSERT_EQ(run(), 1) << runMessages;
  EXPECT_EQ(show("v32"), "integer:32");
  EXPECT_EQ(show("v1"), "integer:1");
  EXPECT_EQ(show("v33"), "missing");
  EXPECT_EQ(show("after"), "integer:1");
}

TEST_F(BytecodeInclude, IncludedTextJoinsTheProgram)
{
  std::string path = file("part", "x = 2;\n");
  std::string text = "y = 1;\n#include \"" + path + "\"\nz = x + y;";
  ASSERT_TRUE(compile(text.c_str())) << compileMessages;
  ASSERT_EQ(run(), 1) << runMessages;
  EXPECT_EQ(show("z"), "integer:3");
  // The operand is an expression, and a ";" of its own may end it.
  fresh();
  text = "#include \"" + dir + "\" + \"/part\"; w = x;";
  ASSERT_TRUE(compile(text.c_str())) << compileMessages;
  ASSERT_EQ(run(), 1) << runMessages;
  EXPECT_EQ(show("w"), "integer:2");
}

TEST_F(BytecodeInclude, ProblemsWithIncludedFiles)
{
  std::string bad = file("bad", "x = 1;\ny = ;\n");
  std::string text = "#include \"" + bad + "\"\nz = 3;";
  // A failure inside the file is reported and compiling goes on.
  EXPECT_TRUE(compile(text.c_str()));
  EXPECT_EQ(compileMessages, "Script interpretator: unsupported operation.\n"
                             "Script interpretator: error in external script execution: file '" +
                                 bad + "' (line 1)");
  ASSERT_EQ(run(), 1);
  EXPECT_EQ(show("z"), "integer:3");
  // A file that cannot be opened ends compiling.
  fresh();
  text = "x = 1;\n#include \"" + dir + "/none\"\nz = 3;";
  EXPECT_FALSE(compile(text.c_str()));
  EXPECT_EQ(compileMessages,
            "Script interpretator: Cannot open include file: '" + dir + "/none' (line 2)");
  // A value that is no text is refused and compiling goes on.
  fresh();
  EXPECT_TRUE(compile("#include NULL\nz = 3;"));
  EXPECT_EQ(compileMessages, "Script interpretator: illegal 'execute' or '#include' parameter. (line 1)");
  // So is an operand with no value.
  fresh();
  EXPECT_FALSE(compile("#include\nz = 3;"));
}

}  // namespace
