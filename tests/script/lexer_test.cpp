// The script lexer: numbers, characters, strings, comments, directives and
// operators, with line counting.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "klscriptint.h"

namespace {

// One token written as text: "i:5", "u:31", "a:4886718345", "f:1.5", "c:65",
// "s:text", "id:name", "op:14", "t:19" (other kinds), "err".
std::vector<std::string> lexAll(const char* text, int32_t* lines = nullptr)
{
  std::vector<std::string> out;
  int32_t line = 1;
  const char* p = text;
  for (int guard = 0; guard < 100; ++guard) {
    uint32_t kind;
    KLScriptValue v;
    const char* q = KLScriptLex(p, &kind, &v, &line);
    char buf[200];
    switch (kind) {
    case KL_TOK_END:
      if (lines)
        *lines = line;
      return out;
    case KL_TOK_INT: snprintf(buf, sizeof buf, "i:%d", v.i); break;
    case KL_TOK_UNSIGNED: snprintf(buf, sizeof buf, "u:%u", v.u); break;
    case KL_TOK_ADDRESS: snprintf(buf, sizeof buf, "a:%llu", (unsigned long long)v.a); break;
    case KL_TOK_FLOAT: snprintf(buf, sizeof buf, "f:%g", double(v.f)); break;
    case KL_TOK_CHAR: snprintf(buf, sizeof buf, "c:%d", int(uint8_t(v.b[0]))); break;
    case KL_TOK_STRING:
      snprintf(buf, sizeof buf, "s:%s", v.s);
      KLScriptFreeMem(v.s);
      break;
    case KL_TOK_IDENT: snprintf(buf, sizeof buf, "id:%.*s", int(q - v.s), v.s); break;
    case KL_TOK_OP: snprintf(buf, sizeof buf, "op:%u", v.u); break;
    case KL_TOK_ERROR: snprintf(buf, sizeof buf, "err"); break;
    default: snprintf(buf, sizeof buf, "t:%u", kind); break;
    }
    out.push_back(buf);
    EXPECT_GT(q, p) << "the lexer must move on: " << text;
    p = q;
  }
  ADD_FAILURE() << "no end of text: " << text;
  return out;
}

using Tokens = std::vector<std::string>;

struct LexCase {
  const char* text;
  Tokens tokens;
};

TEST(ScriptLexer, TokensOfEachForm)
{
  const LexCase cases[] = {
      // Hexadecimal: lower-case x only; more than 8 digits make an address.
      {"0x1F", {"u:31"}},
      {"0x1f", {"u:31"}},
      {"0X1F", {"i:0", "id:X1F"}},
      {"0x", {"u:0"}},
      {"0xFFFFFFFF", {"u:4294967295"}},
      {"0x00000001", {"u:1"}},
      {"0x000000001", {"a:1"}},
      {"0x123456789", {"a:4886718345"}},
      {"0x7FFFABCD12345678", {"a:9223279459140130424"}},
      // Decimal and float forms.
      {"42", {"i:42"}},
      {"99999999999", {"i:2147483647"}},
      {"1e-5", {"f:1e-05"}},
      {"1.5e3", {"f:1.5", "id:e3"}},
      {"1.0-2", {"f:1"}},
      {"1-2", {"i:1", "op:14", "i:2"}},
      {"2.", {"f:2"}},
      {"3E2", {"f:300"}},
      // Character literals of 1 to 4 characters; 5 is an error.
      {"'A'", {"c:65"}},
      {"'\\n'", {"c:10"}},
      {"'\\''", {"c:39"}},
      {"'AB'", {"u:16961"}},
      {"'ABC'", {"u:4407873"}},
      {"'ABCD'", {"u:1145258561"}},
      {"'ABCDE' x", {"err", "id:x"}},
      {"''", {"err"}},
      {"'A", {"err"}},
      // Directive words: two are tokens, the others are blank space.
      {"#pragma once", {"id:once"}},
      {"#includes x", {"id:x"}},
      {"#global", {"t:65"}},
      {"#include \"f\"", {"t:69", "s:f"}},
      // Comments nest.
      {"/* a /* b */ c */ x", {"id:x"}},
      {"/* open", {}},
      {"// to the end\ny", {"id:y"}},
      // Strings: escapes, continuation, an unclosed string.
      {"\"a\\n\\t\\r\"", {"s:a\n\t\r"}},
      {"\"\\q\"", {"s:q"}},
      {"\"say \\\"hi\\\"\"", {"s:say \"hi\""}},
      {"\"a\\\nb\"", {"s:ab"}},
      {"\"a\\ \t\r\n\r\n  b\"", {"s:a  b"}},
      {"\"a\\ x\"", {"s:a x"}},
      {"\"abc", {"s:abc"}},
      {"\"abc\\", {"s:abc"}},
      // Keywords are exact; everything else is a name.
      {"if do for else while break return struct typedef continue If _x1",
       {"t:24", "t:28", "t:27", "t:25", "t:26", "t:30", "t:29", "t:66", "t:64", "t:72", "id:If", "id:_x1"}},
      // Punctuation and operators, two characters where they fit.
      {"( ) , ; { } [ ] ...", {"t:19", "t:20", "t:22", "t:23", "t:31", "t:32", "t:41", "t:42", "t:67"}},
      {"!= && *= ++ += -- -= -> /= <= == >= ||",
       {"op:34", "op:52", "op:15", "op:9", "op:10", "op:12", "op:13", "op:68", "op:17", "op:48", "op:33", "op:50",
        "op:54"}},
      {"! & * + - / < = > | .", {"op:51", "op:53", "op:16", "op:11", "op:14", "op:18", "op:47", "op:21", "op:49",
                                 "op:55", "op:37"}},
      {"..", {"op:37", "op:37"}},
      {"a$b", {"id:a", "err", "id:b"}},
      {"% : ? @ \\ ^ ` ~ \xE9", {"err", "err", "err", "err", "err", "err", "err", "err", "err"}},
  };
  for (const LexCase& c : cases)
    EXPECT_EQ(lexAll(c.text), c.tokens) << "text: " << c.text;
}

TEST(ScriptLexer, CountsLineEndsOutsideStrings)
{
  struct {
    const char* text;
    int32_t lines;
  } cases[] = {
      {"a\nb\n\nc", 4},
      {"/* a\n /* b\n */ c\n */ x", 4},
      {"// c\n// d\nx", 3},
      {"\"one\ntwo\" x", 1},         // line ends inside a string are not counted
      {"\"a\\\n\nb\" x", 1},         // nor those a continuation drops
      {"\r\n\t x", 2},
  };
  for (auto& c : cases) {
    int32_t lines = 0;
    lexAll(c.text, &lines);
    EXPECT_EQ(lines, c.lines) << c.text;
  }
}

TEST(ScriptLexer, LeavesTheTextUntouched)
{
  // Read-only text: a write would fault. Numbers at the very end of the text
  // are the case where a terminator would have been written.
  static const char text[] = "x = 1.5e3 + 0x1F - 12";
  char copy[sizeof text];
  memcpy(copy, text, sizeof text);
  lexAll(text);
  EXPECT_EQ(memcmp(copy, text, sizeof text), 0);
}

TEST(ScriptLexer, IdentifierTokenPointsIntoTheText)
{
  const char* text = "  name_1(";
  uint32_t kind;
  KLScriptValue v;
  int32_t line = 1;
  const char* q = KLScriptLex(text, &kind, &v, &line);
  EXPECT_EQ(kind, KL_TOK_IDENT);
  EXPECT_EQ(v.s, text + 2);
  EXPECT_EQ(q, text + 8);
}

TEST(ScriptLexer, EndOfTextStaysAtTheTerminator)
{
  const char* text = "x  ";
  uint32_t kind;
  KLScriptValue v;
  int32_t line = 1;
  const char* q = KLScriptLex(text, &kind, &v, &line);
  q = KLScriptLex(q, &kind, &v, &line);
  EXPECT_EQ(kind, KL_TOK_END);
  EXPECT_EQ(q, text + 3);
  EXPECT_EQ(KLScriptLex(q, &kind, &v, &line), q);
}

TEST(ScriptLexer, Precedence)
{
  struct {
    uint32_t op;
    int prec;
  } cases[] = {
      {KL_OP_DOT, 90}, {KL_OP_INDEX, 90}, {KL_OP_ARROW, 90}, {KL_OP_CALL, 85}, {KL_OP_CAST, 80},
      {KL_OP_INC, 60}, {KL_OP_DEC, 60},   {KL_OP_NOT, 50},   {KL_OP_MUL, 40},  {KL_OP_DIV, 40},
      {KL_OP_ADD, 20}, {KL_OP_SUB, 20},   {KL_OP_EQ, 10},    {KL_OP_NE, 10},   {KL_OP_LT, 10},
      {KL_OP_LE, 10},  {KL_OP_GT, 10},    {KL_OP_GE, 10},    {KL_OP_LAND, 7},  {KL_OP_LOR, 7},
      {KL_OP_BAND, 6}, {KL_OP_BOR, 6},    {KL_OP_ASSIGN, 5}, {KL_OP_ADD_ASSIGN, 5},
      {KL_OP_SUB_ASSIGN, 5}, {KL_OP_MUL_ASSIGN, 5}, {KL_OP_DIV_ASSIGN, 5}, {99, 0},
  };
  for (auto& c : cases)
    EXPECT_EQ(KLScriptPrecedence(c.op), c.prec) << c.op;
}

}  // namespace
