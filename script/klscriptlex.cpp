// The lexer of the script language and the precedence of its operators.
// The lexer only reads the text; literal texts are new allocations.

#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "klscriptint.h"

namespace {

// Turns script text into tokens, one per call of KLScriptLex: the caller passes a position and
// gets the kind, the value and the position after the token, with line ends added to its line
// counter. lexRaw skips blanks, comments and unknown directives, then hands numbers, strings and
// characters to their own readers. While a KLScriptLexScope lives, repeated reads at one position
// are answered from a per-thread slot table; scopes on a thread must end in the reverse order of
// their start. Plain switch functions then sort operators and token kinds into ranks and roles.
bool isIdentStart(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isIdentChar(char c)
{
  return isIdentStart(c) || (c >= '0' && c <= '9');
}

bool isDigit(char c)
{
  return c >= '0' && c <= '9';
}

int hexDigit(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

char escapeChar(char c)
{
  switch (c) {
  case 'n': return '\n';
  case 'r': return '\r';
  case 't': return '\t';
  default: return c;
  }
}

struct Keyword {
  const char* word;
  uint32_t token;
};

// lexRaw tests a name's length (2 to 8) and first letter (b to w) before it searches here, so a
// word outside those bounds needs that test widened too.
const Keyword keywords[] = {
    {"if", KL_TOK_IF},         {"do", KL_TOK_DO},         {"for", KL_TOK_FOR},
    {"else", KL_TOK_ELSE},     {"while", KL_TOK_WHILE},   {"break", KL_TOK_BREAK},
    {"return", KL_TOK_RETURN}, {"struct", KL_TOK_STRUCT}, {"typedef", KL_TOK_TYPEDEF},
    {"continue", KL_TOK_CONTINUE},
};

const char* lexNumber(const char* p, uint32_t* kind, KLScriptValue* value)
{
  if (p[0] == '0' && p[1] == 'x') {
    p += 2;
    uint64_t v = 0;
    int digits = 0;
    for (int d; (d = hexDigit(*p)) >= 0; ++p, ++digits)
      v = (v << 4) | uint64_t(d);
    // The number of digits written, not the value, picks the kind: 0x000000001 has nine and is an
    // address, 0xFFFFFFFF has eight and is unsigned.
    if (digits > 8) {
      *kind = KL_TOK_ADDRESS;
      value->a = uintptr_t(v);
    } else {
      *kind = KL_TOK_UNSIGNED;
      value->u = uint32_t(v);
    }
    return p;
  }
  const char* start = p;
  while (isDigit(*p))
    ++p;
  if (*p == '.' || *p == 'e' || *p == 'E') {
    ++p;
    while (isDigit(*p) || *p == '-')
      ++p;
    // The conversion stops at the first character it cannot use, as the C
    // library's does, but independently of the locale.
    double d = 0.0;
    // d keeps its 0.0 when the number is beyond the range of a double, as 1e999 is, since
    // from_chars then stores nothing.
    std::from_chars(start, p, d, std::chars_format::general);
    *kind = KL_TOK_FLOAT;
    value->f = float(d);
    return p;
  }
  // The loop stops once v is past INT32_MAX, so v cannot overflow however long the number is:
  // 2147483648 gives 2147483647, with p already after the last digit.
  int64_t v = 0;
  for (const char* q = start; q < p && v <= INT32_MAX; ++q)
    v = v * 10 + (*q - '0');
  *kind = KL_TOK_INT;
  value->i = v > INT32_MAX ? INT32_MAX : int32_t(v);
  return p;
}

const char* lexString(const char* p, uint32_t* kind, KLScriptValue* value)
{
  // p is after the opening quote. The raw length bounds the copy.
  const char* q = p;
  while (*q && *q != '"')
    q += (q[0] == '\\' && q[1]) ? 2 : 1;
  size_t raw = size_t(q - p);
  char* out = static_cast<char*>(KLScriptMalloc(raw + 2));
  if (!out) {
    *kind = KL_TOK_ERROR;
    return q;
  }
  char* o = out;
  // Each pass writes at most one character and takes at least one, so the copy stays within raw. A
  // text that runs to the NUL without a closing quote still gives a string.
  while (*p && *p != '"') {
    if (*p != '\\') {
      *o++ = *p++;
      continue;
    }
    const char* e = p + 1;
    if (!*e) {
      p = e;
      break;
    }
    // A backslash, blanks and a newline vanish together, with any line ends that follow. If no
    // newline comes after the blanks, only the backslash is dropped and they stay.
    if (*e == ' ' || *e == '\t' || *e == '\r' || *e == '\n') {
      const char* r = e;
      while (*r == ' ' || *r == '\t' || *r == '\r')
        ++r;
      if (*r == '\n') {
        // A line continuation: the line ends are dropped.
        while (*r == '\r' || *r == '\n')
          ++r;
        p = r;
        continue;
      }
      *o++ = *e;
      p = e + 1;
      continue;
    }
    *o++ = escapeChar(*e);
    p = e + 1;
  }
  *o = 0;
  if (*p == '"')
    ++p;
  *kind = KL_TOK_STRING;
  value->s = out;
  return p;
}

// p is after the opening quote. One character gives a signed char; two to four are packed with the
// first in the lowest byte, so 'ab' (0x61, 0x62) gives 0x6261.
const char* lexChar(const char* p, uint32_t* kind, KLScriptValue* value)
{
  uint8_t chars[4] = {};
  int n = 0;
  while (*p && *p != '\'') {
    char c;
    if (p[0] == '\\' && p[1]) {
      c = escapeChar(p[1]);
      p += 2;
    } else {
      c = *p++;
    }
    // n counts on past the array, so that a constant of five or more characters is read to its
    // closing quote and then refused whole.
    if (n < 4)
      chars[n] = uint8_t(c);
    ++n;
  }
  if (*p != '\'' || n == 0 || n > 4) {
    *kind = KL_TOK_ERROR;
    return *p ? p + 1 : p;
  }
  ++p;
  if (n == 1) {
    *kind = KL_TOK_CHAR;
    value->c = int8_t(chars[0]);
  } else {
    *kind = KL_TOK_UNSIGNED;
    value->u = uint32_t(chars[0]) | uint32_t(chars[1]) << 8 | uint32_t(chars[2]) << 16 |
               uint32_t(chars[3]) << 24;
  }
  return p;
}

const char* lexRaw(const char* p, uint32_t* kind, KLScriptValue* value, int32_t* line);

// What a run of the executor has read of its own text, by offset in the text
// (a loop reads its condition and body again on every pass). Texts are not
// kept: reading one allocates it.
struct LexSlot {
  // Compared on each lookup, because offsets 1024 apart share a slot: 5 and 1029 both fall on slot
  // 5.
  const char* at;
  const char* end;
  uint32_t gen;
  uint32_t kind;
  int32_t lines;
  KLScriptValue value;
};
// Must stay a power of two, since KLScriptLex masks the offset with kLexSlots - 1.
constexpr uint32_t kLexSlots = 1024;

struct LexCache {
  LexSlot* slots = nullptr;
  // Not put back when a scope ends, so a slot left by an ended scope does not match a later one.
  uint32_t lastGen = 0;
  // The innermost run's text and mark; 0: no run, nothing kept.
  uint32_t gen = 0;
  const char* base = nullptr;
  const char* limit = nullptr;
};

// Trivial, so that reading it costs no check of a thread's first use; the
// slots are freed with the thread by their owner.
constinit thread_local LexCache tLex;
thread_local std::unique_ptr<LexSlot[]> tLexSlots;

}  // namespace

// The text must stay in place and unchanged while the scope lives, since the slots hold pointers
// into it and tokens read from it.
KLScriptLexScope::KLScriptLexScope(const char* text)
{
  LexCache& c = tLex;
  outerGen_ = c.gen;
  outerBase_ = c.base;
  outerLimit_ = c.limit;
  // Mark 0 makes KLScriptLex read directly, so a null text or a failed allocation below costs
  // speed and not results.
  c.gen = 0;
  if (!text)
    return;
  if (!c.slots) {
    tLexSlots.reset(new (std::nothrow) LexSlot[kLexSlots]());
    if (!(c.slots = tLexSlots.get()))
      return;
  }
  // A mark is never given twice while slots may still carry it.
  if (++c.lastGen == 0) {
    memset(c.slots, 0, kLexSlots * sizeof(LexSlot));
    c.lastGen = 1;
  }
  c.gen = c.lastGen;
  c.base = text;
  c.limit = text + strlen(text);
}

KLScriptLexScope::~KLScriptLexScope()
{
  LexCache& c = tLex;
  c.gen = outerGen_;
  c.base = outerBase_;
  c.limit = outerLimit_;
}

const char* KLScriptLex(const char* p, uint32_t* kind, KLScriptValue* value, int32_t* line)
{
  LexCache& c = tLex;
  if (!c.gen || p < c.base || p >= c.limit)
    return lexRaw(p, kind, value, line);
  LexSlot& s = c.slots[uintptr_t(p - c.base) & (kLexSlots - 1)];
  if (s.gen == c.gen && s.at == p) {
    *kind = s.kind;
    *value = s.value;
    *line += s.lines;
    return s.end;
  }
  const int32_t before = *line;
  const char* end = lexRaw(p, kind, value, line);
  // A slot would hand one allocation to several readers, so a string is read anew each time.
  if (*kind != KL_TOK_STRING)
    s = LexSlot{p, end, c.gen, *kind, *line - before, *value};
  return end;
}

namespace {

const char* lexRaw(const char* p, uint32_t* kind, KLScriptValue* value, int32_t* line)
{
  *value = KLScriptValue{};
  for (;;) {
    char c = *p;
    if (c == ' ' || c == '\t' || c == '\r') {
      ++p;
      continue;
    }
    if (c == '\n') {
      ++*line;
      ++p;
      continue;
    }
    if (c == '/' && p[1] == '/') {
      while (*p && *p != '\n')
        ++p;
      continue;
    }
    if (c == '/' && p[1] == '*') {
      // Comments nest: with one inside another, depth goes 1, 2, 1, 0. An unclosed one runs to the
      // NUL, and the token is then the end.
      int depth = 1;
      p += 2;
      while (*p && depth) {
        if (p[0] == '/' && p[1] == '*') {
          ++depth;
          p += 2;
        } else if (p[0] == '*' && p[1] == '/') {
          --depth;
          p += 2;
        } else {
          if (*p == '\n')
            ++*line;
          ++p;
        }
      }
      continue;
    }
    if (c == '#') {
      const char* w = p + 1;
      const char* e = w;
      while (isIdentChar(*e))
        ++e;
      size_t len = size_t(e - w);
      if (len == 6 && !memcmp(w, "global", 6)) {
        *kind = KL_TOK_GLOBAL;
        return e;
      }
      if (len == 7 && !memcmp(w, "include", 7)) {
        *kind = KL_TOK_INCLUDE;
        return e;
      }
      p = e;  // any other directive word reads as blank space
      continue;
    }
    break;
  }

  char c = *p;
  if (!c) {
    *kind = KL_TOK_END;
    return p;
  }
  if (isDigit(c))
    return lexNumber(p, kind, value);
  if (isIdentStart(c)) {
    const char* e = p;
    while (isIdentChar(*e))
      ++e;
    size_t len = size_t(e - p);
    *kind = KL_TOK_IDENT;
    // Keywords are 2 to 8 letters, all lower case.
    if (len >= 2 && len <= 8 && c >= 'b' && c <= 'w')
      for (const Keyword& k : keywords)
        if (k.word[0] == c && strlen(k.word) == len && !memcmp(k.word, p, len)) {
          *kind = k.token;
          break;
        }
    // The name is neither copied nor terminated: value points at its first character, and the
    // returned pointer marks its end.
    value->p = const_cast<char*>(p);
    return e;
  }
  if (c == '"')
    return lexString(p + 1, kind, value);
  if (c == '\'')
    return lexChar(p + 1, kind, value);

  auto op = [&](uint32_t code, int length) {
    *kind = KL_TOK_OP;
    value->u = code;
    return p + length;
  };
  auto tok = [&](uint32_t token, int length) {
    *kind = token;
    return p + length;
  };
  // The longer operator is tried before its one-character beginning, so a+++b reads as a, ++, +
  // and b.
  char n = p[1];
  switch (c) {
  case '(': return tok(KL_TOK_LPAREN, 1);
  case ')': return tok(KL_TOK_RPAREN, 1);
  case ',': return tok(KL_TOK_COMMA, 1);
  case ';': return tok(KL_TOK_SEMI, 1);
  case '{': return tok(KL_TOK_LBRACE, 1);
  case '}': return tok(KL_TOK_RBRACE, 1);
  case '[': return tok(KL_TOK_LBRACKET, 1);
  case ']': return tok(KL_TOK_RBRACKET, 1);
  case '!': return n == '=' ? op(KL_OP_NE, 2) : op(KL_OP_NOT, 1);
  case '&': return n == '&' ? op(KL_OP_LAND, 2) : op(KL_OP_BAND, 1);
  case '|': return n == '|' ? op(KL_OP_LOR, 2) : op(KL_OP_BOR, 1);
  case '*': return n == '=' ? op(KL_OP_MUL_ASSIGN, 2) : op(KL_OP_MUL, 1);
  case '/': return n == '=' ? op(KL_OP_DIV_ASSIGN, 2) : op(KL_OP_DIV, 1);
  case '<': return n == '=' ? op(KL_OP_LE, 2) : op(KL_OP_LT, 1);
  case '>': return n == '=' ? op(KL_OP_GE, 2) : op(KL_OP_GT, 1);
  case '=': return n == '=' ? op(KL_OP_EQ, 2) : op(KL_OP_ASSIGN, 1);
  case '+':
    if (n == '+')
      return op(KL_OP_INC, 2);
    return n == '=' ? op(KL_OP_ADD_ASSIGN, 2) : op(KL_OP_ADD, 1);
  case '-':
    if (n == '-')
      return op(KL_OP_DEC, 2);
    if (n == '>')
      return op(KL_OP_ARROW, 2);
    return n == '=' ? op(KL_OP_SUB_ASSIGN, 2) : op(KL_OP_SUB, 1);
  case '.':
    if (n == '.' && p[2] == '.')
      return tok(KL_TOK_ELLIPSIS, 3);
    return op(KL_OP_DOT, 1);
  default:
    *kind = KL_TOK_ERROR;
    return p + 1;
  }
}

}  // namespace

// A greater number binds tighter: in a + b * c the 40 of * beats the 20 of +. Unlike in C, & and |
// rank below && and ||, so a && b | c groups as (a && b) | c. An operator not listed gives 0.
int KLScriptPrecedence(uint32_t op)
{
  switch (op) {
  case KL_OP_DOT:
  case KL_OP_INDEX:
  case KL_OP_ARROW:
    return 90;
  case KL_OP_CALL:
    return 85;
  case KL_OP_CAST:
    return 80;
  case KL_OP_INC:
  case KL_OP_DEC:
    return 60;
  case KL_OP_NOT:
    return 50;
  case KL_OP_MUL:
  case KL_OP_DIV:
    return 40;
  case KL_OP_ADD:
  case KL_OP_SUB:
    return 20;
  case KL_OP_EQ:
  case KL_OP_NE:
  case KL_OP_LT:
  case KL_OP_LE:
  case KL_OP_GT:
  case KL_OP_GE:
    return 10;
  case KL_OP_LAND:
  case KL_OP_LOR:
    return 7;
  case KL_OP_BAND:
  case KL_OP_BOR:
    return 6;
  case KL_OP_ADD_ASSIGN:
  case KL_OP_SUB_ASSIGN:
  case KL_OP_MUL_ASSIGN:
  case KL_OP_DIV_ASSIGN:
  case KL_OP_ASSIGN:
    return 5;
  default:
    return 0;
  }
}

// Closing marks, a comma and a semicolon count as the end of an expression, but a brace or a
// keyword lands in the default and is unexpected.
KLScriptExprRole KLScriptTokenRole(uint32_t kind)
{
  switch (kind) {
  case KL_TOK_INT:
  case KL_TOK_FLOAT:
  case KL_TOK_CHAR:
  case KL_TOK_UNSIGNED:
  case KL_TOK_ADDRESS:
    return KL_EXPR_LITERAL;
  case KL_TOK_STRING:
    return KL_EXPR_STRING;
  case KL_TOK_OP:
    return KL_EXPR_OPERATOR;
  case KL_TOK_LPAREN:
    return KL_EXPR_OPEN_PAREN;
  case KL_TOK_LBRACKET:
    return KL_EXPR_OPEN_BRACKET;
  case KL_TOK_IDENT:
    return KL_EXPR_NAME;
  case KL_TOK_END:
  case KL_TOK_RPAREN:
  case KL_TOK_COMMA:
  case KL_TOK_RBRACKET:
  case KL_TOK_SEMI:
    return KL_EXPR_END;
  case KL_TOK_ERROR:
    return KL_EXPR_LEX_ERROR;
  default:
    return KL_EXPR_UNEXPECTED;
  }
}

// The default serves every other kind, not only KL_TOK_ADDRESS, so the answer has a meaning only
// for kinds whose role is KL_EXPR_LITERAL.
KLScriptType* KLScriptLiteralType(uint32_t kind)
{
  switch (kind) {
  case KL_TOK_INT:
    return klTypeInteger;
  case KL_TOK_FLOAT:
    return klTypeFloat;
  case KL_TOK_CHAR:
    return klTypeChar;
  case KL_TOK_UNSIGNED:
    return klTypeUnsigned;
  default:
    return klTypeAddress;
  }
}

bool KLScriptStartsInitializer(uint32_t kind)
{
  // Neither a character nor a bracket opens an initializer.
  switch (KLScriptTokenRole(kind)) {
  case KL_EXPR_LITERAL:
    return kind != KL_TOK_CHAR;
  case KL_EXPR_STRING:
  case KL_EXPR_OPERATOR:
  case KL_EXPR_NAME:
  case KL_EXPR_OPEN_PAREN:
    return true;
  default:
    return false;
  }
}

// && and || go with the comparisons, apart from & and |. Operators such as ++, ! and the cast fall
// to KL_BIN_OTHER.
KLScriptBinaryRole KLScriptBinaryRoleOf(uint32_t op)
{
  switch (op) {
  case KL_OP_ASSIGN:
  case KL_OP_ADD_ASSIGN:
  case KL_OP_SUB_ASSIGN:
  case KL_OP_MUL_ASSIGN:
  case KL_OP_DIV_ASSIGN:
    return KL_BIN_ASSIGN;
  case KL_OP_ADD:
  case KL_OP_SUB:
  case KL_OP_MUL:
  case KL_OP_DIV:
    return KL_BIN_ARITH;
  case KL_OP_EQ:
  case KL_OP_NE:
  case KL_OP_LT:
  case KL_OP_LE:
  case KL_OP_GT:
  case KL_OP_GE:
  case KL_OP_LAND:
  case KL_OP_LOR:
    return KL_BIN_COMPARE;
  case KL_OP_BAND:
  case KL_OP_BOR:
    return KL_BIN_BITWISE;
  case KL_OP_DOT:
    return KL_BIN_MEMBER;
  case KL_OP_ARROW:
    return KL_BIN_ARROW;
  case KL_OP_INDEX:
    return KL_BIN_INDEX;
  case KL_OP_CALL:
    return KL_BIN_CALL;
  default:
    return KL_BIN_OTHER;
  }
}

// A closing brace and the end of the text give the same answer, so a caller that needs to tell
// them apart must look at kind itself.
KLScriptStatementEnd KLScriptStatementEndOf(uint32_t kind)
{
  switch (kind) {
  case KL_TOK_SEMI:
    return KL_STMT_NEXT;
  case KL_TOK_END:
  case KL_TOK_RBRACE:
    return KL_STMT_LIST_END;
  default:
    return KL_STMT_SYNTAX_ERROR;
  }
}
