#pragma once
// The compiler's own records, shared by its expression and statement parts.

#include <cstring>
#include <vector>

#include "klbytecodeint.h"

namespace klbc {

// Entries of the compile-time stack. Values and references stand for code
// already emitted (start is its first instruction); names are identifiers not
// resolved yet; operators carry the lexer's code (a call marker carries its
// argument count); types act as casts.
enum EntryKind { kValue, kRef, kName, kOp, kType };

struct Entry {
  int kind = kValue;
  KLScriptType* type = nullptr;
  uint32_t op = 0;
  int32_t argc = 0;
  const char* name = nullptr;
  int length = 0;
  int32_t start = -1;
};

struct Token {
  uint32_t kind = KL_TOK_END;
  KLScriptValue v{};
  const char* end = nullptr;
};

inline bool isNamed(const char* have, const char* name, int length)
{
  return have && strncmp(have, name, size_t(length)) == 0 && have[length] == 0;
}

// One declarator as written: pointer stars, a name or a nested declarator,
// then array and parameter-list suffixes.
struct Suffix {
  bool array = false;
  const char* expr = nullptr;   // array size text
  int32_t line = 0;
  KLScriptMember* params = nullptr;
  bool variadic = false;
};

struct Decl {
  int stars = 0;
  Decl* inner = nullptr;
  const char* name = nullptr;
  int length = 0;
  std::vector<Suffix> suffixes;

  Decl() = default;
  Decl(const Decl&) = delete;
  Decl& operator=(const Decl&) = delete;
  ~Decl()
  {
    delete inner;
    for (Suffix& s : suffixes)
      KLScriptMembersFree(s.params);
  }
};

class Compiler {
public:
  Compiler(KLScriptState* st, KLScriptCode* code) : st_(st), code_(code) {}

  const char* statements(const char* p, int32_t* line, bool block);

private:
  KLScriptState* st_;
  KLScriptCode* code_;
  std::vector<Entry> stack_;
  int32_t line_ = 0;           // line of the token being compiled, for messages
  bool pendingGlobal_ = false;

  // --- tokens and emission ---
  Token lex(const char* p, int32_t* line);
  static void drop(Token& t);
  Token peek(const char* p, int32_t line);
  int32_t emit(uint32_t op, int32_t operand);
  int32_t emitValue(uint32_t op, const KLScriptValue& v);
  int32_t nameOf(const char* name, int length, KLScriptType* type);
  bool memoryError();

  // --- expressions ---
  const char* expression(const char* p, int32_t* line);
  const char* callArguments(const char* p, int32_t* line);
  // Reduces the entries from first on (all of them when full). The path
  // holds the cursor's settled moves, kept from call to call of one
  // expression so that a long chain reduces in linear time.
  bool reduce(size_t first, bool full, std::vector<size_t>& path);
  bool resolve(size_t i, bool withDot);
  void replace(size_t c, size_t n, const Entry& result);
  void swapIfNeeded(const Entry& l, const Entry& r);
  bool applyPrefix(size_t c);
  bool applyPostfix(size_t c);
  bool applyBinary(size_t c);
  bool applyAssign(size_t c, uint32_t op);
  bool applyArith(size_t c, uint32_t op);
  bool applyCompare(size_t c, uint32_t op);
  bool applyMember(size_t c, bool arrow);
  bool applyIndex(size_t c);
  bool applyCall(size_t c);
  KLScriptVariable* findFunction(const char* name, int length, size_t firstArg, int32_t argc);
  Entry value(KLScriptType* type, int32_t start, int kind = kValue)
  {
    Entry e;
    e.kind = kind;
    e.type = type;
    e.start = start;
    return e;
  }

  // --- statements ---
  const char* statement(const char* p, int32_t* line, bool block, bool* ended);
  // The body of if, else, while and for: a level deeper, counted against
  // the same nesting bound as the executor's.
  const char* single(const char* p, int32_t* line)
  {
    if (!KLScriptNestEnter(st_, *line))
      return nullptr;
    bool ended = false;
    const char* r = statement(p, line, false, &ended);
    KLScriptNestLeave(st_);
    return r;
  }
  const char* expressionStatement(const char* p, int32_t* line, bool pop);
  // Past the token after a statement's expression: the next statement, the
  // list's end (read again, the line put back to before), or null.
  const char* statementEnd(const Token& t, const char* e, int32_t* line, int32_t before);
  // "( condition )" of if and while, then the jump taken when it is false
  // (its index in *test); what follows the ")", or null with a message.
  const char* condition(const char* p, int32_t* line, const char* syntax, int32_t* test);
  const char* ifStatement(const char* p, int32_t* line);
  const char* whileStatement(const char* p, int32_t* line);
  const char* forStatement(const char* p, int32_t* line);
  const char* expressionList(const char* p, int32_t* line, uint32_t end, bool* badSeparator, bool pop = false);
  const char* returnStatement(const char* p, int32_t* line);
  const char* includeStatement(const char* p, int32_t* line);
  const char* declaration(const char* p, int32_t* line, KLScriptType* base);
  const char* initializer(const char* p, int32_t* line, int32_t nameIndex, KLScriptType* type);
  const char* functionBody(const char* p, int32_t* line, int32_t nameIndex, KLScriptType* type);
  const char* parseDecl(const char* p, int32_t* line, Decl& d, int depth);
  const char* parseParams(const char* p, int32_t* line, Suffix& s);
  bool build(KLScriptType* base, Decl& d, const Suffix* compiled, KLScriptType** out);
  bool arraySize(const Suffix& s, uint32_t* count);
  void patchLoop(int32_t from, int32_t to, int32_t breakTarget, int32_t continueTarget);
  void patch(int32_t at, int32_t target) { code_->instructions[at].operand.i = target - at; }
};


}  // namespace klbc
