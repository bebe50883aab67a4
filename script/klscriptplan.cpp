// Expressions of a run's own text kept once read: a loop's condition and body
// are computed again on every pass, and for the commonest of them (integer
// variables, integer literals and the arithmetic, comparison, logical and
// assignment operators) the tokens, the names' meaning and the order in which
// the value stack would apply the operators are found on the first pass.
// Later passes check that the names still mean what they meant and compute
// the result in place, leaving on the stack, in the variables and in the line
// counter exactly what the stack would have left.

#include <atomic>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "klscriptint.h"

namespace {

std::atomic<bool> gPlansOn{true};

// Operands and operators up to this count are planned; longer expressions
// are rare in loops and keep to the stack.
constexpr int kMaxEntries = 31;

enum : uint8_t { kNotPlanned, kChain, kLoneName, kLoneLiteral };
enum : uint8_t { kName, kLiteral, kOperator };

struct Entry {
  uint8_t kind;
  uint32_t op;          // operator
  const char* name;     // name: into the run's text
  int32_t length;
  KLScriptValue value;  // literal, as the lexer read it
};

struct Plan {
  uint8_t form = kNotPlanned;
  const char* end = nullptr;  // where the ending token starts
  int32_t lines = 0;          // lines the expression's tokens span
  std::vector<Entry> entries;
  // Where each binary operator is applied, in the stack's order: the
  // position of its left operand among the entries left at that moment.
  std::vector<uint8_t> steps;
  // The names' meaning (no type, no parameterless native) as last checked.
  uint32_t typesGen = 0, specialsGen = 0;
  bool namesPlain = false;
};

using Plans = std::unordered_map<const char*, Plan>;

bool planned(uint32_t op)
{
  switch (op) {
  case KL_OP_ADD:
  case KL_OP_SUB:
  case KL_OP_MUL:
  case KL_OP_DIV:
  case KL_OP_EQ:
  case KL_OP_NE:
  case KL_OP_LT:
  case KL_OP_LE:
  case KL_OP_GT:
  case KL_OP_GE:
  case KL_OP_LAND:
  case KL_OP_LOR:
  case KL_OP_ASSIGN:
  case KL_OP_ADD_ASSIGN:
  case KL_OP_SUB_ASSIGN:
  case KL_OP_MUL_ASSIGN:
  case KL_OP_DIV_ASSIGN:
    return true;
  default:
    return false;
  }
}

bool isAssign(uint32_t op)
{
  return op == KL_OP_ASSIGN || op == KL_OP_ADD_ASSIGN || op == KL_OP_SUB_ASSIGN || op == KL_OP_MUL_ASSIGN ||
         op == KL_OP_DIV_ASSIGN;
}

// The order in which the reduction applies the operators of an alternating
// chain of operands and binary operators, found by walking the reduction's
// own decisions over the entries' kinds; false where it would apply a prefix
// or postfix operator, fail, or assign to something other than a name.
bool schedule(Plan& p)
{
  struct Shadow {
    bool operand;
    bool name;
    int prec;
    uint32_t op;
  };
  std::vector<Shadow> s;
  for (const Entry& e : p.entries)
    s.push_back(e.kind == kOperator ? Shadow{false, false, KLScriptPrecedence(e.op), e.op}
                                    : Shadow{true, e.kind == kName, 0, 0});
  std::vector<int32_t> path;
  int32_t c = 0;
  auto move = [&](int32_t by) {
    if (int32_t(s.size()) - c >= 4)
      path.push_back(c);
    c += by;
  };
  auto resume = [&](int32_t at) {
    while (!path.empty() && path.back() > at - 4)
      path.pop_back();
    if (path.empty()) {
      c = 0;
    } else {
      c = path.back();
      path.pop_back();
    }
  };
  for (;;) {
    const int32_t n = int32_t(s.size());
    if (n == 1)
      return true;
    if (c >= n - 1)
      return false;
    const int32_t rest = n - c;
    if (!s[c].operand || s[c + 1].operand || rest == 2 || !s[c + 2].operand)
      return false;
    bool apply;
    if (rest == 3) {
      apply = true;
    } else {
      if (s[c + 3].operand)
        return false;
      apply = s[c + 3].prec < s[c + 1].prec;
    }
    if (!apply) {
      move(2);
      continue;
    }
    if (isAssign(s[c + 1].op) && !s[c].name)
      return false;
    p.steps.push_back(uint8_t(c));
    s[c] = Shadow{true, false, 0, 0};
    s.erase(s.begin() + c + 1, s.begin() + c + 3);
    resume(c);
  }
}

// Reads the expression at text as the stack would, without executing it.
void build(Plan& p, const char* text, int32_t line)
{
  const int32_t first = line;
  const char* at = text;
  for (;;) {
    uint32_t kind;
    KLScriptValue v;
    const int32_t before = line;
    const char* q = KLScriptLex(at, &kind, &v, &line);
    switch (kind) {
    case KL_TOK_INT:
      p.entries.push_back(Entry{kLiteral, 0, nullptr, 0, v});
      break;
    case KL_TOK_OP:
      if (!planned(v.u))
        return;
      p.entries.push_back(Entry{kOperator, v.u, nullptr, 0, {}});
      break;
    case KL_TOK_IDENT: {
      const int32_t length = int32_t(q - v.s);
      if (length == 4 && !strncmp(v.s, "NULL", 4))
        return;
      // A call.
      uint32_t next;
      KLScriptValue w;
      int32_t ahead = line;
      KLScriptLex(q, &next, &w, &ahead);
      if (next == KL_TOK_STRING)
        KLScriptFreeMem(w.s);
      if (next == KL_TOK_LPAREN)
        return;
      p.entries.push_back(Entry{kName, 0, v.s, length, {}});
      break;
    }
    case KL_TOK_END:
    case KL_TOK_RPAREN:
    case KL_TOK_COMMA:
    case KL_TOK_RBRACKET:
    case KL_TOK_SEMI:
      if (p.entries.empty())
        return;
      p.end = at;
      p.lines = before - first;
      if (p.entries.size() == 1)
        p.form = p.entries[0].kind == kName ? kLoneName : p.entries[0].kind == kLiteral ? kLoneLiteral : kNotPlanned;
      else if (schedule(p))
        p.form = kChain;
      return;
    case KL_TOK_STRING:
      KLScriptFreeMem(v.s);
      return;
    default:
      return;
    }
    if (p.entries.size() > size_t(kMaxEntries))
      return;
    at = q;
  }
}

// Whether no name of the expression reads as a type or a parameterless
// native, as the stack's reading would decide now.
bool namesPlain(KLScriptState* st, Plan& p)
{
  const uint32_t types = klTypesGen.load(std::memory_order_relaxed);
  const uint32_t specials = klSpecialsGen.load(std::memory_order_relaxed);
  if (p.typesGen != types || p.specialsGen != specials) {
    p.namesPlain = true;
    for (const Entry& e : p.entries)
      if (e.kind == kName &&
          (KLScriptTypeFind(st, e.name, e.length) || KLScriptFindParameterless(e.name, e.length))) {
        p.namesPlain = false;
        break;
      }
    p.typesGen = types;
    p.specialsGen = specials;
  }
  return p.namesPlain;
}

// An integer copied and released bit for bit, as the stack copies it.
bool plainInteger()
{
  if (KLScriptPlainValue(klTypeInteger))
    return true;
  KLScriptFindDeleteValue(klTypeInteger);
  return KLScriptPlainValue(klTypeInteger);
}

struct Slot {
  KLScriptVariable* var;  // a name's variable, read when an operator takes it
  KLScriptValue value;    // a literal or a result
  uint32_t op;
};

int32_t valueOf(const Slot& s)
{
  return s.var ? s.var->value.i : s.value.i;
}

uint32_t arith(uint32_t op, uint32_t a, uint32_t b)
{
  switch (op) {
  case KL_OP_ADD:
  case KL_OP_ADD_ASSIGN:
    return a + b;
  case KL_OP_SUB:
  case KL_OP_SUB_ASSIGN:
    return a - b;
  case KL_OP_MUL:
  case KL_OP_MUL_ASSIGN:
    return a * b;
  default:
    if (!b)
      return 0;
    if (int32_t(a) == INT32_MIN && int32_t(b) == -1)
      return a;
    return uint32_t(int32_t(a) / int32_t(b));
  }
}

int32_t compare(uint32_t op, int32_t a, int32_t b)
{
  switch (op) {
  case KL_OP_EQ: return a == b;
  case KL_OP_NE: return a != b;
  case KL_OP_LT: return a < b;
  case KL_OP_LE: return a <= b;
  case KL_OP_GT: return a > b;
  case KL_OP_GE: return a >= b;
  case KL_OP_LAND: return a != 0 && b != 0;
  default: return a != 0 || b != 0;
  }
}

// Applies the operators in the planned order; every operand is an integer.
KLScriptValue compute(const Plan& p, KLScriptVariable* const* vars)
{
  Slot s[kMaxEntries + 1];
  int32_t n = 0;
  for (size_t i = 0; i < p.entries.size(); ++i) {
    const Entry& e = p.entries[i];
    s[n++] = Slot{e.kind == kName ? vars[i] : nullptr, e.value, e.op};
  }
  for (uint8_t c : p.steps) {
    const Slot& l = s[c];
    const uint32_t op = s[c + 1].op;
    const Slot& r = s[c + 2];
    KLScriptValue result{};
    if (isAssign(op)) {
      const uint32_t b = uint32_t(valueOf(r));
      l.var->value.u = op == KL_OP_ASSIGN ? b : arith(op, l.var->value.u, b);
      // The assignment's value is the right operand's, read after the store
      // (it may be the variable just assigned).
      result = r.var ? r.var->value : r.value;
    } else if (op == KL_OP_ADD || op == KL_OP_SUB || op == KL_OP_MUL || op == KL_OP_DIV) {
      result.u = arith(op, uint32_t(valueOf(l)), uint32_t(valueOf(r)));
    } else {
      result.i = compare(op, valueOf(l), valueOf(r));
    }
    s[c] = Slot{nullptr, result, 0};
    memmove(&s[c + 1], &s[c + 3], sizeof(Slot) * size_t(n - c - 3));
    n -= 2;
  }
  return s[0].value;
}

}  // namespace

void KLScriptPlansEnable(bool on)
{
  gPlansOn = on;
}

void KLScriptPlansFree(KLScriptState* st)
{
  delete static_cast<Plans*>(st->plans);
  st->plans = nullptr;
}

int KLScriptPlanRun(KLScriptState* st, const char* text, int32_t* line, const char** end)
{
  // Only the run's own text stays put; function bodies and executed texts
  // are copies that come and go. Inside a call the locals change every time.
  if (!text || text < st->planBase || text >= st->planLimit || st->callDepth || st->funcLocals ||
      !gPlansOn.load(std::memory_order_relaxed))
    return 0;
  auto* plans = static_cast<Plans*>(st->plans);
  if (!plans)
    st->plans = plans = new Plans;
  auto [it, fresh] = plans->try_emplace(text);
  Plan& p = it->second;
  if (fresh)
    build(p, text, *line);
  if (p.form == kNotPlanned || !namesPlain(st, p))
    return 0;
  // The stack would hold every entry and the first result at once: where it
  // would have to grow, it does so itself.
  const size_t n = p.entries.size();
  if (size_t(st->capacity - st->count) < n + 1)
    return 0;
  KLScriptVariable* vars[kMaxEntries + 1] = {};
  for (size_t i = 0; i < n; ++i) {
    const Entry& e = p.entries[i];
    if (e.kind != kName)
      continue;
    KLScriptVariable* v = KLScriptVarFind(st, e.name, e.length);
    if (!v || (p.form == kChain && v->type != klTypeInteger))
      return 0;
    vars[i] = v;
  }
  if (p.form == kChain && !plainInteger())
    return 0;
  if (!KLScriptNestEnter(st, *line)) {
    *end = nullptr;
    return 1;
  }
  const int32_t start = st->count;
  int ok;
  if (p.form == kLoneName) {
    KLScriptVariable* v = vars[0];
    ok = KLScriptPushReference(st, v->type, KLScriptSlotData(v->type, &v->value),
                               reinterpret_cast<uintptr_t>(&v->value), true, v);
  } else if (p.form == kLoneLiteral) {
    ok = KLScriptPush(st, klTypeInteger, &p.entries[0].value, KL_ENTRY_VALUE);
  } else {
    const KLScriptValue result = compute(p, vars);
    ok = KLScriptPush(st, klTypeInteger, &result, KL_ENTRY_VALUE);
  }
  KLScriptNestLeave(st);
  if (!ok) {
    KLScriptPopTo(st, start);
    *end = nullptr;
    return 1;
  }
  *line += p.lines;
  *end = p.end;
  return 1;
}
