// Types, values, variables, environments, the value stack and the engine's
// allocator and message text.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "scriptfixture.h"

namespace {

using ScriptTypes = ScriptState;

// Type lookup is by exact name: "integer" and "int" find the same object, while "Integer" finds
// nothing and gives null. Since the expected types are compared by address, each name must lead to
// the one shared object.
TEST_F(ScriptTypes, BaseTypesAndTheirSizes)
{
  struct {
    const char* name;
    KLScriptType* type;
    uint32_t size;
  } cases[] = {
      {"integer", klTypeInteger, 4}, {"int", klTypeInteger, 4},   {"float", klTypeFloat, 4},
      {"string", klTypeString, 8},   {"char", klTypeChar, 1},     {"char ptr", klTypeCharPtr, 8},
      {"word", klTypeWord, 2},       {"word ptr", klTypeWordPtr, 8}, {"unsigned", klTypeUnsigned, 4},
      {"double", klTypeDouble, 8},   {"unistring", klTypeUnistring, 8}, {"address", klTypeAddress, 8},
  };
  for (auto& c : cases) {
    EXPECT_EQ(KLScriptTypeFind(&st, c.name), c.type) << c.name;
    EXPECT_EQ(c.type->size, c.size) << c.name;
    EXPECT_TRUE(KLScriptTypeIsGlobal(c.type)) << c.name;
  }
  // The two named pointer types are ordinary pointer kinds over the character types, so code that
  // follows base works on them too.
  EXPECT_EQ(klTypeCharPtr->kind, KL_TYPE_POINTER);
  EXPECT_EQ(klTypeCharPtr->base, klTypeChar);
  EXPECT_EQ(klTypeWordPtr->base, klTypeWord);
  EXPECT_EQ(KLScriptTypeFind(&st, "Integer"), nullptr);
  EXPECT_EQ(KLScriptTypeFind(&st, "nosuchtype"), nullptr);
  // The init runs once; a second call keeps the same types.
  KLScriptType* before = klTypeInteger;
  EXPECT_TRUE(KLScriptTypesInit());
  EXPECT_EQ(klTypeInteger, before);
}

TEST_F(ScriptTypes, DerivedTypesAreInterned)
{
  // Asking twice for a pointer to the same base must give the same node, because types are
  // compared by address throughout these tests.
  KLScriptType* p1 = ptr(klTypeInteger);
  KLScriptType* p2 = ptr(klTypeInteger);
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(p1->size, 8u);
  EXPECT_TRUE(KLScriptTypeIsGlobal(p1));
  // The named "char ptr" is not what a declarator's char * finds.
  EXPECT_NE(ptr(klTypeChar), klTypeCharPtr);
  EXPECT_EQ(ptr(p1)->base, p1);

  // An array type is identified by its element type and count, and its size is their product: 3
  // integers of 4 bytes make 12, 5 doubles of 8 bytes make 40.
  KLScriptType* a1 = KLScriptTypeArray(&st, klTypeInteger, 3);
  EXPECT_EQ(a1, KLScriptTypeArray(&st, klTypeInteger, 3));
  EXPECT_NE(a1, KLScriptTypeArray(&st, klTypeInteger, 4));
  EXPECT_EQ(a1->size, 12u);
  EXPECT_EQ(KLScriptTypeArray(&st, klTypeDouble, 5)->size, 40u);

  // A type over a local type is local to the run.
  KLScriptType* local = KLScriptTypeNew(&st, "LocalThing", KL_TYPE_STRUCT);
  // Locality spreads from the base to the pointer, but interning still holds: the second request
  // for a pointer to the same local type returns lp again.
  KLScriptType* lp = ptr(local);
  EXPECT_FALSE(KLScriptTypeIsGlobal(lp));
  EXPECT_TRUE(KLScriptTypeIsKnown(&st, lp));
  EXPECT_EQ(lp, ptr(local));
  EXPECT_EQ(KLScriptTypeFind(&st, "LocalThing"), local);

  // Interning a fresh pointer node gives the known one.
  auto* fresh = static_cast<KLScriptType*>(calloc(1, sizeof(KLScriptType)));
  // Only kind and base are filled in; calloc leaves the rest zero. Interning has to match on
  // content, since this node's address is new.
  fresh->kind = KL_TYPE_POINTER;
  fresh->base = klTypeInteger;
  EXPECT_EQ(KLScriptTypeIntern(&st, fresh), p1);
}

// Builds a parameter list in the order given. The tail pointer addresses the link to fill next, so
// the first node needs no special case, and an empty list yields null. Nodes and names are heap
// copies that are handed on to the function type and not freed here.
KLScriptMember* params(std::initializer_list<std::pair<const char*, KLScriptType*>> list)
{
  KLScriptMember* head = nullptr;
  KLScriptMember** tail = &head;
  for (auto& p : list) {
    auto* m = static_cast<KLScriptMember*>(calloc(1, sizeof(KLScriptMember)));
    m->name = strdup(p.first);
    m->type = p.second;
    *tail = m;
    tail = &m->next;
  }
  return head;
}

TEST_F(ScriptTypes, FunctionTypesMatchByResultParametersAndNames)
{
  // Every call gets its own freshly built list, so f1 and f2 can only be equal by content. The
  // other three differ from f1 in one point each: the parameter's name, the variadic flag, and a
  // null result type.
  KLScriptType* f1 = KLScriptTypeFunction(&st, klTypeInteger, params({{"x", klTypeFloat}}), false);
  KLScriptType* f2 = KLScriptTypeFunction(&st, klTypeInteger, params({{"x", klTypeFloat}}), false);
  KLScriptType* f3 = KLScriptTypeFunction(&st, klTypeInteger, params({{"y", klTypeFloat}}), false);
  KLScriptType* f4 = KLScriptTypeFunction(&st, klTypeInteger, params({{"x", klTypeFloat}}), true);
  KLScriptType* f5 = KLScriptTypeFunction(&st, nullptr, params({{"x", klTypeFloat}}), false);
  EXPECT_EQ(f1, f2);
  EXPECT_NE(f1, f3);
  EXPECT_NE(f1, f4);
  EXPECT_NE(f1, f5);
  EXPECT_EQ(f1->count, 1u);
  EXPECT_EQ(f1->size, 8u);
  EXPECT_TRUE(f4->flags & KL_TYPE_VARIADIC);
  EXPECT_TRUE(KLScriptTypeIsGlobal(f1));
  KLScriptType* local = KLScriptTypeNew(&st, "LocalArg", KL_TYPE_STRUCT);
  // One local parameter type is enough to make the whole function type local, even with a global
  // result type.
  EXPECT_FALSE(KLScriptTypeIsGlobal(KLScriptTypeFunction(&st, klTypeInteger, params({{"a", local}}), false)));
}

TEST_F(ScriptTypes, IntNamesIntegerUnlessATypeIntExists)
{
  ASSERT_TRUE(run("int a;"));
  EXPECT_EQ(find("a")->type, klTypeInteger);
  // Once the script defines its own type called int, that name means the struct for the
  // declaration right after it in the same run.
  ASSERT_TRUE(run("typedef struct { float f; } int; int b;"));
  KLScriptType* t = find("b")->type;
  EXPECT_EQ(t->kind, KL_TYPE_STRUCT);
  EXPECT_STREQ(t->name, "int");
  EXPECT_EQ(KLScriptTypeFind(&st, "integer"), klTypeInteger);
}

TEST_F(ScriptTypes, LaterVariablesHideEarlierOnes)
{
  // Declaring a name again is no error and replaces nothing: lookup returns the newest variable,
  // and deleting that one uncovers the older.
  KLScriptVariable* a = var("x", klTypeInteger);
  KLScriptVariable* b = var("x", klTypeFloat);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(find("x"), b);
  // Counting the list directly shows that both variables exist, which lookup by name alone could
  // not tell.
  int n = 0;
  for (KLScriptVariable* v = st.runLocals; v; v = v->next)
    n += !strcmp(v->name, "x");
  EXPECT_EQ(n, 2);
  KLScriptVarDelete(&st, b);
  EXPECT_EQ(find("x"), a);
  EXPECT_EQ(find("X"), nullptr);
}

TEST_F(ScriptTypes, VariablesAreClearedAndOwnTheirStorage)
{
  KLScriptType* arr = KLScriptTypeArray(&st, klTypeString, 4);
  KLScriptVariable* a = var("texts", arr);
  ASSERT_NE(a->value.p, nullptr);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(static_cast<char**>(a->value.p)[i], nullptr);
  // Only elements 1 and 2 are set, so the delete below meets both texts and null pointers. The
  // last statement has no semicolon, and the run still accepts it.
  ASSERT_TRUE(run("texts[1] = \"one\"; texts[2] = \"two\""));
  EXPECT_STREQ(static_cast<char**>(a->value.p)[1], "one");
  // Deleting the variable frees the texts and the storage (checked by the
  // leak checker).
  KLScriptVarDelete(&st, a);
}

TEST_F(ScriptTypes, EnvironmentsAreFoundByKeyAndReleased)
{
  const uintptr_t key = 0x7e57;
  EXPECT_EQ(KLScriptEnvFind(key), nullptr);
  KLScriptEnvironment* env = KLScriptEnvCreate(nullptr, key);
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(KLScriptEnvFind(key), env);
  // The environment must be attached before the variable is made, because that is when the
  // variable's home is chosen.
  st.env = env;
  KLScriptVariable* g = var("kept", klTypeString);
  EXPECT_EQ(env->vars, g);  // a variable of a global type goes to the environment
  ASSERT_TRUE(run("kept = \"text\""));
  KLScriptType* local = KLScriptTypeNew(&st, "OnlyHere", KL_TYPE_STRUCT);
  // The size is set by hand because this struct is created without members.
  local->size = 4;
  KLScriptVariable* l = var("local", local);
  EXPECT_EQ(st.runLocals, l);  // a local type keeps its variable in the run
  // Detaches the fixture's state, so that it no longer refers to the environment when that is
  // released below.
  st.env = nullptr;

  // Another state with the same environment sees the variable.
  KLScriptState other;
  KLScriptStateInit(&other, &frame);
  other.env = KLScriptEnvFind(key);
  KLScriptVariable* seen = KLScriptVarFind(&other, "kept");
  ASSERT_NE(seen, nullptr);
  EXPECT_STREQ(seen->value.s, "text");
  KLScriptStateFree(&other);

  // Freeing the other state left the environment registered, so this release still finds it and
  // returns 1; a second one finds nothing and returns 0.
  EXPECT_EQ(KLScriptEnvRelease(key), 1);
  EXPECT_EQ(KLScriptEnvFind(key), nullptr);
  EXPECT_EQ(KLScriptEnvRelease(key), 0);
}

TEST_F(ScriptTypes, StackGrowsAndPushCopiesValues)
{
  // Positions are taken relative to the count at the start, so the test does not depend on an
  // empty stack.
  int32_t base = st.count;
  char text[] = "shared";
  KLScriptValue v{};
  v.s = text;
  for (int i = 0; i < 600; ++i)
    ASSERT_TRUE(KLScriptPush(&st, klTypeString, &v, KL_ENTRY_VALUE));
  // Capacity is a multiple of 256, so 600 entries need at least 768.
  EXPECT_GE(st.capacity, 600);
  EXPECT_EQ(st.capacity % 256, 0);
  EXPECT_NE(st.stack[base].value.s, text);  // a string is duplicated
  EXPECT_STREQ(st.stack[base + 599].value.s, "shared");
  // Pushing from an entry of the stack itself while it grows.
  while (st.count < st.capacity)
    KLScriptPush(&st, klTypeString, &v, KL_ENTRY_VALUE);
  // The stack is full, so this push must grow it while its source value lies inside the storage
  // being replaced. The text has to survive that.
  ASSERT_TRUE(KLScriptPush(&st, klTypeString, &st.stack[base].value, KL_ENTRY_VALUE));
  EXPECT_STREQ(st.stack[st.count - 1].value.s, "shared");

  KLScriptValue one{};
  one.i = 1;
  // Inserting at base moves the strings up by one, popping at base closes the gap again, and
  // KLScriptPopTo drops everything from base upward.
  KLScriptPushAt(&st, klTypeInteger, &one, KL_ENTRY_VALUE, base);
  EXPECT_EQ(st.stack[base].type, klTypeInteger);
  EXPECT_EQ(st.stack[base + 1].type, klTypeString);
  KLScriptPop(&st, base);
  EXPECT_EQ(st.stack[base].type, klTypeString);
  KLScriptPopTo(&st, base);
  EXPECT_EQ(st.count, base);

  // An array is pushed as a pointer to its first element.
  KLScriptVariable* a = var("arr", KLScriptTypeArray(&st, klTypeInteger, 2));
  KLScriptPush(&st, a->type, &a->value, KL_ENTRY_VALUE);
  EXPECT_EQ(st.stack[base].type, ptr(klTypeInteger));
  // The entry points at the variable's own storage; the elements are not copied.
  EXPECT_EQ(st.stack[base].value.p, a->value.p);
}

TEST_F(ScriptTypes, ErrorTextAccumulatesWithSeparator)
{
  // The separator stands between messages only, not before the first or after the last.
  KLScriptError(&st, "%s", "one");
  KLScriptError(&st, "%s", "two");
  EXPECT_EQ(messages(), "one\ntwo");
  clearMessages();
  st.separator = " | ";
  KLScriptError(&st, "%s", "a");
  KLScriptError(&st, "%s", "b");
  EXPECT_EQ(messages(), "a | b");
  clearMessages();
  // A message longer than the format buffer is cut, never overflowing it.
  std::string longName(2000, 'n');
  KLScriptMsgName(&st, "unknown variable", longName.c_str());
  EXPECT_EQ(messages().size(), 299u);
  // With position 0, rfind can match only at the start, which makes this a prefix check.
  EXPECT_EQ(messages().rfind("Script interpretator: unknown variable 'nnn", 0), 0u);
  for (int i = 0; i < 50; ++i)
    KLScriptMsgName(&st, "unknown variable", longName.c_str());
  // Each message is cut on its own but the collected text is not: 51 messages of 299 characters
  // and 50 separators of 3 make 15399.
  EXPECT_EQ(messages().size(), 51u * 299u + 50u * 3u);
}

TEST_F(ScriptTypes, MessageForms)
{
  struct {
    void (*write)(KLScriptState*);
    const char* text;
  } cases[] = {
      {[](KLScriptState* s) { KLScriptMsg(s, "Syntax error"); }, "Script interpretator: Syntax error"},
      {[](KLScriptState* s) { KLScriptMsgDot(s, "Syntax error"); }, "Script interpretator: Syntax error."},
      {[](KLScriptState* s) { KLScriptMsgLine(s, "missing ')'", 3); }, "Script interpretator: missing ')' (line 3)"},
      {[](KLScriptState* s) { KLScriptMsgLineDot(s, "lexical error", 4); },
       "Script interpretator: lexical error (line 4)."},
      {[](KLScriptState* s) { KLScriptMsgDotLine(s, "illegal structure definition", 5); },
       "Script interpretator: illegal structure definition. (line 5)"},
      {[](KLScriptState* s) { KLScriptMsgName(s, "unknown variable", "q"); },
       "Script interpretator: unknown variable 'q'"},
      {[](KLScriptState* s) { KLScriptMsgNameDot(s, "unknown function", "f"); },
       "Script interpretator: unknown function 'f'."},
      {[](KLScriptState* s) { KLScriptMsgDots(s, "Syntax error"); }, "Script interpretator: Syntax error..."},
      {[](KLScriptState* s) { KLScriptMsgNameLine(s, "illegal structure field", "m", 2); },
       "Script interpretator: illegal structure field 'm' (line 2)"},
  };
  for (auto& c : cases) {
    // Messages accumulate, so each form needs an empty text to be compared alone.
    clearMessages();
    c.write(&st);
    EXPECT_EQ(messages(), c.text);
  }
}

// Allocator hooks: every block is freed by the deallocator of its allocator.
int hookMallocs, hookFrees;
// The hooks are plain function pointers without a context argument, so the counts live in
// namespace variables that the test resets.
void* countingMalloc(uint32_t size)
{
  ++hookMallocs;
  return malloc(size);
}
void countingFree(void* p)
{
  ++hookFrees;
  free(p);
}

// A block must go back to the allocator that made it, whatever hooks are set when it is freed. The
// two strings cross over: one is made before the hooks and freed under them, the other the
// reverse.
TEST(ScriptAllocator, BlocksReturnToTheirOwnAllocator)
{
  hookMallocs = hookFrees = 0;
  char* before = KLScriptStrDup("made by the C heap");
  klHookMalloc = countingMalloc;
  klHookFree = countingFree;
  char* during = KLScriptStrDup("made by the hook");
  EXPECT_EQ(hookMallocs, 1);
  KLScriptFreeMem(before);  // not through the hook
  EXPECT_EQ(hookFrees, 0);
  klHookMalloc = nullptr;
  klHookFree = nullptr;
  KLScriptFreeMem(during);  // still through the hook that pairs with it
  EXPECT_EQ(hookFrees, 1);
  // Null is valid input for both calls: freeing it does nothing, and duplicating it gives null.
  KLScriptFreeMem(nullptr);
  EXPECT_EQ(KLScriptStrDup(nullptr), nullptr);
}

}  // namespace
