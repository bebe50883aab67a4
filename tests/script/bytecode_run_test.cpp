// The bytecode linker and interpreter: what programs do when they run, the
// opcodes left unknown, damaged programs, linking and the trust rule.

#include <initializer_list>
#include <string>
#include <utility>

#include "bytecodefixture.h"

namespace {

using BytecodeRun = Bytecode;

// A program of hand-made instructions (opcode, first operand word).
KLScriptCode* handMade(std::initializer_list<std::pair<uint32_t, int32_t>> code)
{
  KLScriptCode* p = KLScriptCodeNew();
  for (auto& in : code)
    KLScriptCodeEmit(p, in.first, in.second);
  return p;
}

int32_t returnsZero(KLScriptFrame*, KLScriptResult* r)
{
  static_cast<KLScriptValue*>(r->Value)->i = 77;
  return 0;
}

int32_t half(KLScriptFrame*, KLScriptResult* r, KLScriptValue* x)
{
  static_cast<KLScriptValue*>(r->Value)->f = x->f / 2;
  return 1;
}

int32_t whichFloat(KLScriptFrame*, KLScriptResult* r, KLScriptValue*)
{
  static_cast<KLScriptValue*>(r->Value)->i = 1;
  return 1;
}

int32_t whichString(KLScriptFrame*, KLScriptResult* r, KLScriptValue*)
{
  static_cast<KLScriptValue*>(r->Value)->i = 2;
  return 1;
}

// Runs script text of its own from inside a run, with globals allowed; keeps
// whether the text made its global.
std::string nestedMessages;
int32_t runsNested(KLScriptFrame*, KLScriptResult* r, KLScriptValue* text)
{
  KLScriptFrame f{};
  f.GlobalsAllowed = 1;
  KLScriptExecute(&f, text->s);
  nestedMessages = f.MessageText ? f.MessageText : "";
  KLScriptFreeMem(f.MessageText);
  static_cast<KLScriptValue*>(r->Value)->i = 1;
  return 1;
}

// The element of a handle type: ten times the index; fails past 100.
int32_t handleElement(KLScriptFrame*, KLScriptResult* r, KLScriptValue*, KLScriptValue* index)
{
  if (index->u > 100)
    return 0;
  static_cast<KLScriptValue*>(r->Value)->i = int32_t(index->u * 10);
  r->TypeName = "integer";
  return 1;
}

// Leaves its array result empty: the engine makes the storage.
int32_t emptyArray(KLScriptFrame*, KLScriptResult*)
{
  return 1;
}

// Gives storage of its own for its array result: 7 8 9.
int32_t givenArray(KLScriptFrame*, KLScriptResult* r)
{
  auto* p = static_cast<int32_t*>(KLScriptMalloc(3 * sizeof(int32_t)));
  p[0] = 7, p[1] = 8, p[2] = 9;
  static_cast<KLScriptValue*>(r->Value)->p = p;
  r->Reserved = KL_SCRIPT_RESULT_GIVEN;
  return 1;
}

// 1 when it was handed a function.
int32_t takesFunction(KLScriptFrame*, KLScriptResult* r, KLScriptValue* fn)
{
  static_cast<KLScriptValue*>(r->Value)->i = fn->p != nullptr;
  return 1;
}

struct Case {
  const char* text;
  const char* name;
  const char* value;
};

TEST_F(BytecodeRun, ListingThenRunThenMessages)
{
  ASSERT_TRUE(compile("x = 5;"));
  frame.ErrorFlag = 0;
  EXPECT_EQ(KLScriptRun(&frame, program), 1);
  EXPECT_STREQ(frame.MessageText,
               "000: Push int 5\n001: New variable x\n002: Push variable x\n003: Swap\n004: Assign\n005: Pop\n"
               "-- Run code --");
  EXPECT_EQ(frame.ErrorFlag, 0u);
  EXPECT_EQ(frame.RunState, nullptr);
  take();
  EXPECT_EQ(show("x"), "integer:5");
  // The messages of the run follow the line.
  EXPECT_EQ(exec("y = -1;"), 0);
  EXPECT_EQ(runMessages, "Script interpretator: Unknown command. (step 1)");
  EXPECT_EQ(frame.ErrorFlag, 1u);
}

TEST_F(BytecodeRun, WhatProgramsCompute)
{
  const Case cases[] = {
      // Decrement before and after, on an array element.
      {"int a[1]; a[0] = 1; y = --a[0]; z = a[0];", "y", "integer:0"},
      {"int a[1]; a[0] = 1; y = --a[0]; z = a[0];", "z", "integer:0"},
      {"int a[1]; a[0] = 1; y = a[0]--; z = a[0];", "y", "integer:1"},
      {"int a[1]; a[0] = 1; y = a[0]--; z = a[0];", "z", "integer:0"},
      {"int x = 4; y = x++; z = x;", "y", "integer:4"},
      {"int x = 4; y = x++; z = x;", "z", "integer:5"},
      {"float f = 1.5; f++; ++f;", "f", "float:3.5"},
      {"string s = \"ab\"; t = s + 3;", "t", "string:ab3"},
      {"string s; t = s + \"x\";", "t", "string:x"},
      {"string s = \"a\"; string n; t = s + n;", "t", "string:a"},
      {"string s = \"a\"; t = s + 'b';", "t", "string:(null)"},
      {"u = 1.5 == 1.5000001;", "u", "integer:1"},
      {"u = 1.5 == 1.50001;", "u", "integer:0"},
      // An assignment converts the stored value; its own value is the
      // right operand's.
      {"int i; r = i = 2.5;", "r", "float:2.5"},
      {"int i; r = i = 2.5;", "i", "integer:2"},
      {"int x = 5; x += 2.7;", "x", "integer:7"},
      {"int x = 7; x /= 0;", "x", "integer:0"},
      {"float f = 1; f /= 0;", "f", "float:inf"},
      {"string s = \"a\"; s += 5;", "s", "string:a5"},
      // Integers: unsigned, word and char count as integers beside one.
      {"unsigned u = 5; r = u + 1;", "r", "integer:6"},
      {"unsigned u = 5; r = u * u;", "r", "integer:0"},
      {"r = 5 / 0;", "r", "integer:0"},
      {"float f = 1; r = f / 0;", "r", "float:inf"},
      // Texts compare byte by byte; null texts sort first.
      {"string s; string t; r = s == t;", "r", "integer:1"},
      {"string s = \"a\"; string t; r = s != t;", "r", "integer:1"},
      {"string s = \"a\"; string t; r = s < t;", "r", "integer:0"},
      {"string s; r = s == NULL;", "r", "integer:1"},
      {"string s = \"abc\"; r = s[1];", "r", "char:98"},
      {"string s = \"abc\"; r = s[10];", "r", "char:0"},
      // Struct members, inside the value and in storage of their own.
      {"typedef struct { int v; float f; } S; S s; s.v = 3; s.f = 2.5; r = s.f + s.v;", "r", "float:5.5"},
      {"typedef struct { int a; int b; int c; int d; int e; } B; B b; b.e = 7; b.a = 1; r = b.e + b.a;", "r",
       "integer:8"},
      // Pointers step by elements; an array argument is a pointer.
      {"int a[3]; int *p; int *q; p = a; q = a; p = p + 2; r = p - q;", "r", "integer:2"},
      {"int a[3]; int *p; p = a; p[1] = 5; r = a[1];", "r", "integer:5"},
      {"int a[3]; int *p; p = a; p++; *p = 6; r = a[1];", "r", "integer:6"},
      {"char buf[8]; strncpy(buf, \"hi\", 8); r = strlen(buf);", "r", "integer:2"},
      // Loops.
      {"int i; int s; for (i = 0; i < 5; i++) { if (i == 1) continue; if (i == 4) break; s = s + i; }", "s",
       "integer:5"},
      {"int i; while (i < 3) i++;", "i", "integer:3"},
      {"int i = 9; if (i > 3) r = 1; else r = 2;", "r", "integer:1"},
      {"x = 0; if (x) r = 1; else r = 2;", "r", "integer:2"},
      // Natives: the result converts to the declared type.
      {"r = sqrt(16.0);", "r", "float:4"},
      {"r = PI;", "r", "float:3.14159"},
      {"r = strlen(\"abcd\");", "r", "integer:4"},
      {"r = sprintf(\"%d-%s\", 4, \"x\");", "r", "string:4-x"},
      // The library sees the types of further arguments: a number is no
      // text, an array of chars is.
      {"r = sprintf(\"%s\", 5);", "r", "string:(null)"},
      {"char b[3]; b[0] = 65; r = sprintf(\"%s\", b);", "r", "string:A"},
  };
  for (const Case& c : cases) {
    KLScriptEnvRelease(frame.EnvironmentKey);
    int r = exec(c.text);
    EXPECT_EQ(show(c.name), c.value) << c.text << "\n" << compileMessages << runMessages << " (" << r << ")";
  }
}

struct Outcome {
  const char* text;
  int result;
  const char* messages;
};

TEST_F(BytecodeRun, MessagesAndResultsOfRuns)
{
  const Outcome cases[] = {
      // An index out of range is reported and the run goes on.
      {"int a[2]; a[5];", 1, "Script interpretator: Index is out of array [5]"},
      {"int a[2]; a[0 - 1];", 1, "Script interpretator: Index is out of array [4294967295]"},
      {"typedef struct { int v; } S; S s; s.v; 1;", 1, ""},
      {"string s; s[0];", 1, "Script interpretator: NULL string access"},
      // A native that fails gives an empty result and no message.
      {"y = bcZero();", 1, ""},
      // Only natives are called.
      {"int f(int a) { return a; } f(1);", 1, "Error: call precompiled function."},
      {"unsigned u; u * u;", 1, "Error: incompatible operand types"},
      {"typedef struct { int v; } S; S s; t = \"a\" + s;", 1,
       "Script interpretator: incompatible operand types: S + string"},
      {"int a[2]; int *p; p = a; p = p + 1.5;", 1,
       "Script interpretator: illegal operand for pointer arithmetics (step 10)"},
      {"int a[2]; a = 5;", 1,
       "Script interpretator:  don't know how to convert value from integer to integer [2].\n"
       "Script interpretator: can't assign integer to integer [2]"},
      {"int a[2]; a += 5;", 1, "Script interpretator: can't assign integer to integer [2]"},
      {"float f; f++; string s; s++;", 1, "Error: Illegal operand string"},
      // The marks of break and continue outside a loop stop the run.
      {"x = 1; break;", 0, "Script interpretator: Unknown command. (step 6)"},
      // Numbers are no functions.
      {"int f(int a) = 0; f(1);", 0,
       "Script interpretator:  don't know how to convert value from integer to integer ().\n"
       "Script interpretator: can't assign integer to integer ()\nError: illegal function."},
      {"y = -1;", 0, "Script interpretator: Unknown command. (step 1)"},
      {"int a[0];", 0, "Error: Illegal index"},
  };
  bindNative("bcZero", klTypeInteger, {}, reinterpret_cast<void*>(returnsZero));
  for (const Outcome& c : cases) {
    compile(c.text);
    EXPECT_EQ(run(), c.result) << c.text;
    EXPECT_EQ(runMessages, c.messages) << c.text;
  }
  exec("y = bcZero();");
  EXPECT_EQ(show("y"), "integer:0");
}

struct Unknown {
  uint32_t opcode;
  int32_t operand;
  const char* listed;
};

TEST_F(BytecodeRun, OpcodesLeftUnknownStopTheRun)
{
  const Unknown cases[] = {
      {KL_BC_FIELD, 0, "001: Field access ('.')"},
      {KL_BC_IF_TRUE, 2, "001: If True, Jump to 3"},
      {KL_BC_PUSH_CHAR, 'A', "001: Push char 'A'"},
      {KL_BC_ADDRESS, 0, "001: Address ('&')"},
      {KL_BC_CONVERT, 0, "001: Convert to type ???"},
      {KL_BC_NEGATIVE, 0, "001: Negative"},
      {KL_BC_NOT, 0, "001: Not"},
      {KL_BC_NEW_GLOBAL, 0, "001: New global variable <0> - ERROR"},
      {KL_BC_FIELD_PTR, 0, "001: Field access ptr ('->')"},
      {KL_BC_BREAK, 0, "001: Unknown command 39"},
      {KL_BC_CONTINUE, 0, "001: Unknown command 40"},
      {KL_BC_RETURN, 0, "001: Return"},
      {0, 0, "001: Unknown command 0"},
      {48, 0, "001: Unknown command 48"},
      {1000, 0, "001: Unknown command 1000"},
  };
  for (const Unknown& c : cases) {
    KLScriptFree(program);
    program = handMade({{KL_BC_PUSH_INT, 1}, {c.opcode, c.operand}, {KL_BC_PUSH_INT, 2}});
    EXPECT_EQ(listing(), std::string("000: Push int 1\n") + c.listed + "\n002: Push int 2") << c.opcode;
    EXPECT_EQ(run(), 0) << c.opcode;
    EXPECT_EQ(runMessages, "Script interpretator: Unknown command. (step 1)") << c.opcode;
  }
}

TEST_F(BytecodeRun, DamagedProgramsNeverReadOutsideTheStack)
{
  struct Damaged {
    std::initializer_list<std::pair<uint32_t, int32_t>> code;
    int result;
    const char* messages;
  };
  const Damaged cases[] = {
      // Swaps, pops and conditional jumps stop.
      {{{KL_BC_SWAP, 0}, {KL_BC_PUSH_VAR, 9}}, 0, "Error: not enough operands for SWAP."},
      {{{KL_BC_PUSH_INT, 1}, {KL_BC_SWAP, 0}}, 0, "Error: not enough operands for SWAP."},
      {{{KL_BC_IF_FALSE, 1}, {KL_BC_PUSH_VAR, 9}}, 0, "Error: not enough operands in stack."},
      {{{KL_BC_POP, 0}, {KL_BC_PUSH_VAR, 9}}, 0, "Error: not enough operands in stack."},
      {{{KL_BC_PUSH_INT, 1}, {KL_BC_EQ, 0}}, 0, "Error: not enough operands in stack."},
      {{{KL_BC_PUSH_INT, 1}, {KL_BC_INDEX, 0}}, 0, "Error: not enough operands in stack."},
      {{{KL_BC_JUMP, -5}, {KL_BC_PUSH_VAR, 9}}, 0, "Script interpretator: Unknown command. (step 0)"},
      {{{KL_BC_PUSH_INT, 0}, {KL_BC_IF_FALSE, 1000}}, 0, "Script interpretator: Unknown command. (step 1)"},
      {{{KL_BC_PUSH_INT, 1}, {KL_BC_DEREF, 0}}, 0, "Script interpretator: can't apply '*' to 'integer' type."},
      // Other instructions fail and the run goes on.
      {{{KL_BC_PUSH_INT, 1}, {KL_BC_ADD, 0}, {KL_BC_PUSH_VAR, 9}}, 0,
       "Error: No enough operands. (step 1)\nError: Unknown variable"},
      {{{KL_BC_ASSIGN, 0}, {KL_BC_PUSH_INT, 1}, {KL_BC_PUSH_INT, 2}, {KL_BC_ASSIGN, 0}}, 0,
       "Error: not enough operands for ADD.\nError: invalid left operand of assignment."},
      {{{KL_BC_PRE_INC, 0}, {KL_BC_PUSH_INT, 1}, {KL_BC_POST_DEC, 0}}, 0,
       "Error: not enough operands.\nError: Illegal operand"},
      {{{KL_BC_DEREF, 0}, {KL_BC_CALL, 0}, {KL_BC_PUSH_INT, 1}, {KL_BC_CALL, 3}}, 0,
       "Error: not enough operands in stack.\nError: illegal function call.\nError: illegal function call."},
      {{{KL_BC_PUSH_INT, 1}, {KL_BC_NEW_ARRAY, 0}, {KL_BC_NEW_VAR, -1}}, 0,
       "Error: Unknown variable\nError: Unknown variable"},
      // Pop on a lone value is fine; the run ends at the last instruction.
      {{{KL_BC_PUSH_INT, 1}, {KL_BC_POP, 0}, {KL_BC_JUMP, 1}}, 1, ""},
  };
  for (const Damaged& c : cases) {
    KLScriptFree(program);
    program = handMade(c.code);
    EXPECT_EQ(run(), c.result) << listing();
    EXPECT_EQ(runMessages, c.messages) << listing();
  }
}

TEST_F(BytecodeRun, LoopsDoNotPileUpValues)
{
  // Only the initial expression's value stays; every pass's are popped.
  ASSERT_TRUE(compile("int i; int s; for (i = 0; i < 500; i++, s = s + 1) ; while (i > 0) i = i - 1;"));
  KLScriptState st;
  KLScriptStateInit(&st, &frame);
  st.env = KLScriptEnvFind(frame.EnvironmentKey);
  KLScriptLink(&st, program);
  EXPECT_EQ(KLScriptInterpret(&st, program), 1);
  EXPECT_EQ(st.count, 1);
  KLScriptUnlink(&st);
  KLScriptFreeMem(st.message);
  KLScriptStateFree(&st);
  EXPECT_EQ(show("s"), "integer:500");
}

TEST_F(BytecodeRun, StepBoundEndsEndlessLoops)
{
  ASSERT_TRUE(compile("int i; while (1) i++;"));
  EXPECT_EQ(run(1000), 0);
  EXPECT_EQ(runMessages.rfind("Error: Step limit reached. (step ", 0), 0u) << runMessages;
}

TEST_F(BytecodeRun, NamesBindToTheRunsEnvironment)
{
  // Variables of an earlier run are found by a later program.
  EXPECT_EQ(exec("x = 5;"), 1);
  EXPECT_EQ(exec("y = x + 1;"), 1);
  EXPECT_EQ(show("y"), "integer:6");
  // A program run where its names do not exist reports them.
  ASSERT_TRUE(compile("z = x;"));
  uintptr_t key = frame.EnvironmentKey;
  frame.EnvironmentKey = key + 1;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(runMessages, "Error: There is no 'x' variable in current environment.\n"
                         "Error: not enough operands for SWAP.");
  KLScriptEnvRelease(key + 1);
  frame.EnvironmentKey = key;

  // Functions bind by name and type: overloads stay apart.
  bindNative("bcWhich", klTypeInteger, {{"f", klTypeFloat}}, reinterpret_cast<void*>(whichFloat));
  bindNative("bcWhich", klTypeInteger, {{"s", klTypeString}}, reinterpret_cast<void*>(whichString));
  EXPECT_EQ(exec("a = bcWhich(1.5); b = bcWhich(\"s\");"), 1) << runMessages;
  EXPECT_EQ(show("a"), "integer:1");
  EXPECT_EQ(show("b"), "integer:2");
  // A function whose type changed since compiling (parameter names belong
  // to it) is not bound.
  ASSERT_TRUE(compile("c = bcWhich(1.5);"));
  KLScriptEnvRelease(key);
  bindNative("bcWhich", klTypeInteger, {{"g", klTypeFloat}}, reinterpret_cast<void*>(whichFloat));
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(runMessages, "Error: There is no 'bcWhich' variable in current environment.\n"
                         "Error: illegal function call.");
}

TEST_F(BytecodeRun, UntrustedProgramsCallOnlyTrustedNatives)
{
  static bool bound = false;
  if (!bound) {
    bound = true;
    bindNative("bcNested", klTypeInteger, {{"text", klTypeString}}, reinterpret_cast<void*>(runsNested), false,
               true);
  }
  static bool takes = false;
  if (!takes) {
    takes = true;
    KLScriptState st;
    KLScriptStateInit(&st, &frame);
    auto* x = static_cast<KLScriptMember*>(calloc(1, sizeof(KLScriptMember)));
    x->name = strdup("x");
    x->type = klTypeFloat;
    KLScriptType* fnType = KLScriptTypeFunction(&st, klTypeFloat, x, false);
    KLScriptStateFree(&st);
    bindNative("bcTakes", klTypeInteger, {{"f", fnType}}, reinterpret_cast<void*>(takesFunction), false, true);
  }
  bindNative("bcHalf", klTypeFloat, {{"x", klTypeFloat}}, reinterpret_cast<void*>(half));
  // A native of the environment is not one trusted text bound.
  EXPECT_EQ(exec("r = bcHalf(3.0);"), 1);
  EXPECT_EQ(show("r"), "float:1.5");
  EXPECT_EQ(exec("bcHalf(3.0);", false), 0);
  EXPECT_EQ(runMessages, "Error: illegal function.");
  // Nor can it be copied into a function variable.
  EXPECT_EQ(exec("float h(float x); h = bcHalf; h(2.0);", false), 0);
  EXPECT_EQ(runMessages, "Script interpretator: can't assign float () to float ()\nError: illegal function.");
  // Nor handed to a native.
  EXPECT_EQ(exec("t = bcTakes(bcHalf);"), 1) << compileMessages << runMessages;
  EXPECT_EQ(show("t"), "integer:1");
  EXPECT_EQ(exec("u = bcTakes(bcHalf);", false), 1) << runMessages;
  EXPECT_EQ(show("u"), "integer:0");
  // The library's natives are.
  EXPECT_EQ(exec("r = sqrt(9.0);", false), 1);
  EXPECT_EQ(show("r"), "float:3");
  // No native is bound by number.
  EXPECT_EQ(exec("int f(int a) = 0x1234; f(1);", false), 0);
  EXPECT_EQ(runMessages, "Script interpretator:  don't know how to convert value from unsigned to integer ().\n"
                         "Script interpretator: can't assign unsigned to integer ()\nError: illegal function.");
  // No "#global", even where the frame allows it.
  frame.GlobalsAllowed = 1;
  EXPECT_TRUE(compile("#global int bcUntrustedG;", false));
  EXPECT_EQ(compileMessages, "Script interpretator: Global definitions are disabled.");
  // What a native runs meanwhile is untrusted as well.
  EXPECT_EQ(exec("bcNested(\"#global int bcNestedUntrusted;\");", false), 1);
  EXPECT_EQ(nestedMessages, "Script interpretator: Global definitions are disabled.");
  EXPECT_EQ(exec("bcNested(\"#global int bcNestedTrusted;\");"), 1);
  EXPECT_EQ(nestedMessages, "");
}

TEST_F(BytecodeRun, TypesWithIndexAccessFunctions)
{
  static KLScriptType* handle = nullptr;
  if (!handle) {
    frame.GlobalsAllowed = 1;
    ASSERT_TRUE(compile("#global typedef unsigned bcHandle;")) << compileMessages;
    frame.GlobalsAllowed = 0;
    handle = KLScriptTypeFind(nullptr, "bcHandle");
    ASSERT_NE(handle, nullptr);
    bindNative("IndexAccess", klTypeInteger, {{"h", handle}, {"i", klTypeUnsigned}},
               reinterpret_cast<void*>(handleElement), false, true);
  }
  // Compiled as a call of the function.
  ASSERT_TRUE(compile("bcHandle h; r = h[3];")) << compileMessages;
  EXPECT_EQ(listing(),
            "000: New variable h\n001: Push int 3\n002: Push variable h\n003: Swap\n"
            "004: Push variable IndexAccess\n005: Call function (2 parameter(s))\n006: New variable r\n"
            "007: Push variable r\n008: Swap\n009: Assign\n010: Pop");
  EXPECT_EQ(run(), 1) << runMessages;
  EXPECT_EQ(show("r"), "integer:30");
  // The Index access instruction calls it for such a container as well.
  KLScriptFree(program);
  program = KLScriptCodeNew();
  int32_t h = KLScriptCodeAddName(program, "h", -1, handle);
  for (int32_t index : {4, 500}) {
    program->count = 0;
    KLScriptCodeEmit(program, KL_BC_PUSH_VAR, h);
    KLScriptCodeEmit(program, KL_BC_PUSH_INT, index);
    KLScriptCodeEmit(program, KL_BC_INDEX, 0);
    KLScriptCodeEmit(program, KL_BC_POP, 0);
    EXPECT_EQ(run(), index == 4 ? 1 : 0) << index;
    EXPECT_EQ(runMessages, index == 4 ? ""
                                      : "Script interpretator:  Error during IndexAccess function execution\n"
                                        "Script interpretator: failed to access bcHandle [ 500 ]")
        << index;
  }
}

TEST_F(BytecodeRun, NoReferenceOutlivesWhatItPointsInto)
{
  // A null pointer is not followed.
  EXPECT_EQ(exec("int *p; *p = 1;"), 0);
  EXPECT_EQ(runMessages, "Script interpretator: can't apply '*' to 'integer *' type.");
  EXPECT_EQ(exec("int *p; p[2] = 1;"), 0);
  EXPECT_EQ(runMessages, "Script interpretator: can't apply '*' to 'integer *' type.");
  // An array result without storage is a null pointer; an element of an
  // array value is copied out of it, since the value's storage goes with it.
  static KLScriptType* three = nullptr;
  static KLScriptType* alias = nullptr;
  if (!three) {
    frame.GlobalsAllowed = 1;
    ASSERT_TRUE(compile("#global typedef int bcThree[3]; #global typedef bcThree bcThreeA;")) << compileMessages;
    frame.GlobalsAllowed = 0;
    three = KLScriptTypeFind(nullptr, "bcThree");
    alias = KLScriptTypeFind(nullptr, "bcThreeA");
    ASSERT_TRUE(three && alias);
  }
  bindNative("bcMakeThree", three, {}, reinterpret_cast<void*>(emptyArray));
  ASSERT_TRUE(compile("r = (bcMakeThree())[1];")) << compileMessages;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(runMessages, "Script interpretator: can't apply '*' to 'integer *' type.");
  // Storage the native gives stays as long as the run can point into it
  // (it was freed as soon as the result was pushed).
  bindNative("bcGiveThree", three, {}, reinterpret_cast<void*>(givenArray));
  ASSERT_TRUE(compile("int *q; q = bcGiveThree(); r = q[2] * 10 + (bcGiveThree())[0];")) << compileMessages;
  EXPECT_EQ(run(), 1) << runMessages;
  EXPECT_EQ(show("r"), "integer:97");
  bindNative("bcMakeThreeA", alias, {}, reinterpret_cast<void*>(emptyArray));
  ASSERT_TRUE(compile("r = (bcMakeThreeA())[1]; r = r + 5;")) << compileMessages;
  EXPECT_EQ(run(), 1) << runMessages;
  EXPECT_EQ(show("r"), "integer:5");
}

TEST_F(BytecodeRun, CompiledFunctionsAreNeverCalledAsNatives)
{
  EXPECT_EQ(exec("int f(int a) { return a; } f(1);"), 1);
  EXPECT_EQ(runMessages, "Error: call precompiled function.");
  KLScriptVariable* f = var("f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->scriptDefined, KL_SCRIPT_COMPILED);
  // The immediate executor does not take it for a native either.
  KLScriptFrame g{};
  g.EnvironmentKey = frame.EnvironmentKey;
  EXPECT_EQ(KLScriptExecute(&g, "f(1);"), 0);
  EXPECT_STREQ(g.MessageText, "Script interpretator: unknown function 'f'.");
  KLScriptFreeMem(g.MessageText);
  // Nor can its value be copied into a function variable.
  EXPECT_EQ(exec("int h(int a); h = f; h(1);"), 0);
  EXPECT_EQ(runMessages, "Script interpretator:  don't know how to convert value from integer () to integer ().\n"
                         "Script interpretator: can't assign integer () to integer ()\nError: illegal function.");
}

}  // namespace
