// The bytecode compiler: the instructions it makes for each construct, shown
// as listings, and its refusals.

#include "bytecodefixture.h"

namespace {

using BytecodeCompile = Bytecode;

TEST_F(BytecodeCompile, AssignmentToUnknownNameDeclaresIt)
{
  ASSERT_TRUE(compile("x = 5;")) << compileMessages;
  EXPECT_EQ(listing(),
            "000: Push int 5\n"
            "001: New variable x\n"
            "002: Push variable x\n"
            "003: Swap\n"
            "004: Assign\n"
            "005: Pop");
}

}  // namespace
