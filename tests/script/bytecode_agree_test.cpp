// One table of expressions, run by the immediate executor and by the
// compiled program: both engines must give the same value of the same type.

#include "bytecodefixture.h"

namespace {

using BytecodeAgree = Bytecode;

struct Agreed {
  const char* expression;
  const char* value;
};

TEST_F(BytecodeAgree, ExecutorAndInterpreterGiveTheSameResults)
{
  const Agreed cases[] = {
      {"2 * 3 + 4", "integer:10"},
      {"2 + 3 * 4", "integer:14"},
      {"(2 + 3) * 4", "integer:20"},
      // Equal precedence groups from the right.
      {"10 - 2 - 3", "integer:11"},
      {"8 / 4 / 2", "integer:4"},
      {"2 - 5", "integer:-3"},
      {"7 / 2", "integer:3"},
      {"7 / 0", "integer:0"},
      {"1.5 * 2", "float:3"},
      {"1 + 0.5", "float:1.5"},
      {"2.5 - 4", "float:-1.5"},
      // Floats are equal within 0.000001.
      {"1.5 == 1.5000001", "integer:1"},
      {"1.0000001 == 1", "integer:1"},
      {"1.5 != 1.5001", "integer:1"},
      {"1.5 != 1.5000001", "integer:0"},
      {"2.5 < 3", "integer:1"},
      {"3 == 3.0", "integer:1"},
      {"0x10 == 16", "integer:1"},
      {"0x10 < 0x20", "integer:1"},
      {"3 > 2 && 1 < 0", "integer:0"},
      {"0 || 2", "integer:1"},
      {"2 && 3", "integer:1"},
      // Texts.
      {"\"a\" + 5", "string:a5"},
      {"\"a\" + 0x10", "string:a0x10"},
      {"\"a\" + 1.5", "string:a1.500000"},
      {"\"ab\" + \"cd\"", "string:abcd"},
      {"\"abc\" != \"abd\"", "integer:-1"},
      {"\"abd\" != \"abc\"", "integer:1"},
      {"\"abc\" == \"abc\"", "integer:1"},
      {"\"abc\" < \"abd\"", "integer:1"},
      {"\"b\" >= \"abc\"", "integer:1"},
      // Library calls.
      {"1 + sqrt(2.25)", "float:2.5"},
      {"2 * strlen(\"abc\")", "integer:6"},
  };
  for (const Agreed& c : cases) {
    std::string text = std::string("r = ") + c.expression + ";";
    KLScriptEnvRelease(frame.EnvironmentKey);
    KLScriptFrame f{};
    f.EnvironmentKey = frame.EnvironmentKey;
    EXPECT_EQ(KLScriptExecute(&f, text.c_str()), 1) << text << (f.MessageText ? f.MessageText : "");
    KLScriptFreeMem(f.MessageText);
    EXPECT_EQ(show("r"), c.value) << "executor: " << text;

    KLScriptEnvRelease(frame.EnvironmentKey);
    EXPECT_TRUE(compile(text.c_str())) << text << compileMessages;
    EXPECT_EQ(run(), 1) << text << runMessages;
    EXPECT_EQ(show("r"), c.value) << "interpreter: " << text;
  }
}

// The engines read tokens through one table but part where the compiled code
// has no operation: it refuses & and | that the executor computes, and both
// refuse a character as an initializer, each with its own message.
TEST_F(BytecodeAgree, EnginesPartWhereTheCompiledCodeHasNoOperation)
{
  struct Case {
    const char* text;
    const char* executorValue;    // null: the executor refuses with executorSays
    const char* executorSays;
    const char* compilerSays;
  };
  const Case cases[] = {
      {"r = 6 & 3;", "unsigned:2", "", "Script interpretator: unsupported operation."},
      {"r = 6 | 3;", "unsigned:7", "", "Script interpretator: unsupported operation."},
      {"char c = 'a';", nullptr, "Script interpretator: illegal or unsupported initializer.",
       "Script interpretator: illegal or unsupported initializer (line 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    KLScriptEnvRelease(frame.EnvironmentKey);
    KLScriptFrame f{};
    f.EnvironmentKey = frame.EnvironmentKey;
    EXPECT_EQ(KLScriptExecute(&f, c.text), c.executorValue ? 1 : 0);
    EXPECT_EQ(std::string(f.MessageText ? f.MessageText : ""), c.executorSays);
    KLScriptFreeMem(f.MessageText);
    if (c.executorValue) {
      EXPECT_EQ(show("r"), c.executorValue);
    }

    KLScriptEnvRelease(frame.EnvironmentKey);
    EXPECT_FALSE(compile(c.text));
    EXPECT_EQ(compileMessages, c.compilerSays);
  }
}

// Both engines count the bodies of if, else, while and for against one
// nesting bound, and read an "else if" chain as one statement, however long.
TEST_F(BytecodeAgree, NestingIsBoundedAndElseIfChainsAreFlat)
{
  auto executor = [&](const std::string& text, std::string* said) {
    KLScriptEnvRelease(frame.EnvironmentKey);
    KLScriptFrame f{};
    f.EnvironmentKey = frame.EnvironmentKey;
    const int r = KLScriptExecute(&f, text.c_str());
    *said = f.MessageText ? f.MessageText : "";
    KLScriptFreeMem(f.MessageText);
    return r;
  };
  std::string said;
  for (const char* head : {"if (1) ", "if (1) if (0) x = 0; else ", "while (0) ", "for (i = 0; i < 1; i++) "}) {
    SCOPED_TRACE(head);
    std::string deep;
    for (int i = 0; i < 40000; ++i)
      deep += head;
    deep += "x = 1;";
    EXPECT_EQ(executor(deep, &said), 0);
    EXPECT_NE(said.find("nesting level is too much"), std::string::npos) << said.substr(0, 200);
    KLScriptEnvRelease(frame.EnvironmentKey);
    EXPECT_FALSE(compile(deep.c_str()));
    EXPECT_NE(compileMessages.find("nesting level is too much"), std::string::npos)
        << compileMessages.substr(0, 200);
  }
  // Up to the bound both engines go.
  std::string fits;
  for (int i = 0; i < 100; ++i)
    fits += "if (1) ";
  fits += "r = 7;";
  EXPECT_EQ(executor(fits, &said), 1) << said;
  EXPECT_EQ(show("r"), "integer:7");
  KLScriptEnvRelease(frame.EnvironmentKey);
  ASSERT_TRUE(compile(fits.c_str())) << compileMessages;
  EXPECT_EQ(run(), 1) << runMessages;
  EXPECT_EQ(show("r"), "integer:7");

  const int branches = 50000;
  std::string chain = "integer k; k = " + std::to_string(branches - 2) + "; r = 0; ";
  for (int i = 0; i < branches; ++i)
    chain += (i ? "else if (k == " : "if (k == ") + std::to_string(i) + ") r = " + std::to_string(i + 1) + "; ";
  chain += "else r = -1;";
  EXPECT_EQ(executor(chain, &said), 1) << said.substr(0, 200);
  EXPECT_EQ(show("r"), "integer:" + std::to_string(branches - 1));
  KLScriptEnvRelease(frame.EnvironmentKey);
  ASSERT_TRUE(compile(chain.c_str())) << compileMessages.substr(0, 200);
  EXPECT_EQ(run(10000000), 1) << runMessages.substr(0, 200);
  EXPECT_EQ(show("r"), "integer:" + std::to_string(branches - 1));
}

// Long flat chains of operators and of prefix operators reduce in time
// linear in their length, grouped as short ones are.
TEST_F(BytecodeAgree, LongChainsReduce)
{
  const int terms = 100000;
  std::string sum = "r = 1";
  for (int i = 1; i < terms; ++i)
    sum += i % 2 ? "+2" : "-1"; // grouped from the right, 1+(2-(1+(2-...))) is 0 (from the left 50002)
  sum += ";";
  std::string negated = "r = ";
  for (int i = 0; i < terms - 1; ++i)
    negated += "- ";
  negated += "5;";

  KLScriptFrame f{};
  f.EnvironmentKey = frame.EnvironmentKey;
  for (const auto& c : {std::make_pair(&sum, "integer:0"), std::make_pair(&negated, "integer:-5")}) {
    KLScriptEnvRelease(frame.EnvironmentKey);
    EXPECT_EQ(KLScriptExecute(&f, c.first->c_str()), 1) << (f.MessageText ? f.MessageText : "");
    KLScriptFreeMem(f.MessageText);
    f.MessageText = nullptr;
    EXPECT_EQ(show("r"), c.second) << "executor";
  }
  KLScriptEnvRelease(frame.EnvironmentKey);
  ASSERT_TRUE(compile(sum.c_str())) << compileMessages.substr(0, 200);
  EXPECT_EQ(run(1000000), 1) << runMessages.substr(0, 200);
  EXPECT_EQ(show("r"), "integer:0") << "interpreter";
  // (the interpreter has no Negative: the chain only compiles)
  EXPECT_TRUE(compile(negated.c_str())) << compileMessages.substr(0, 200);
}

}  // namespace
