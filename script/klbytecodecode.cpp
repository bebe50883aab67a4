// The tables of a compiled program (instructions, names, type snapshots),
// its listing and its release.

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "klbytecodeint.h"
#include "klscriptnames.h"

namespace {

// Grows an array of records by at least a step, and doubles it once it is
// large, so that a long program is built in linear time; false when memory
// runs out.
template <typename T>
bool grow(T** items, int32_t count, int32_t* capacity, int32_t step)
{
  if (count < *capacity)
    return true;
  // With a step of 250 the capacity runs 0, 250, 500, 1000, 2000: fixed steps first, then
  // doubling.
  if (*capacity > step)
    step = *capacity;
  // Tested before the addition, since a signed overflow would be undefined.
  if (*capacity > INT32_MAX - step)
    return false;
  int32_t cap = *capacity + step;
  // The result goes to a local first: when realloc fails, the old block and its capacity stay
  // valid and still belong to the table. A successful call may move the records, so references
  // into the table do not survive a growth; callers keep indexes.
  auto* n = static_cast<T*>(realloc(*items, sizeof(T) * size_t(cap)));
  if (!n)
    return false;
  *items = n;
  *capacity = cap;
  return true;
}


void freeMembers(KLScriptCodeMember* m)
{
  while (m) {
    // The link is read before its record is freed.
    KLScriptCodeMember* n = m->next;
    free(m->name);
    free(m);
    m = n;
  }
}

// Tables up to this long are only scanned.
constexpr int32_t kIndexFrom = 32;

// The entry of each name and type (the type the name was entered for), and
// of each literal text, over the table's first `indexed` entries (entries
// are only ever appended; the keys are the entries' own texts, which stay
// where they are).
struct NameIndex {
  // How many leading name entries have been entered so far; indexOf continues from here.
  int32_t indexed = 0;
  klscript::NameTable<int32_t> names;
  klscript::NameTable<int32_t> literals;
};

// The live type a name entry was made for, null when it has none. Names are matched by this
// pointer, so a lookup needs no snapshot of the type first.
const KLScriptType* liveType(const KLScriptCode* program, const KLScriptCodeName& n)
{
  return n.type >= 0 ? program->types[n.type].live : nullptr;
}

// The index of a long table brought up to date; null for a short one.
NameIndex* indexOf(KLScriptCode* program)
{
  if (program->nameCount < kIndexFrom)
    return nullptr;
  auto* ix = static_cast<NameIndex*>(program->nameIndex);
  // Made at the first lookup after the table reached 32 entries; the loop below then enters the
  // older ones as well. KLScriptFree deletes it.
  if (!ix)
    program->nameIndex = ix = new NameIndex;
  for (; ix->indexed < program->nameCount; ++ix->indexed) {
    const KLScriptCodeName& n = program->names[ix->indexed];
    // The first entry of a key is the one a scan finds.
    if (n.name)
      ix->names.put(n.name, liveType(program, n), ix->indexed, false);
    else if (n.bodyFlag != KL_BC_BODY && n.value.s)
      ix->literals.put(n.value.s, nullptr, ix->indexed, false);
  }
  return ix;
}

}  // namespace

// An all-zero record is a valid empty program: no tables, zero counts and capacities, untrusted.
// Null when memory runs out.
KLScriptCode* KLScriptCodeNew()
{
  return static_cast<KLScriptCode*>(calloc(1, sizeof(KLScriptCode)));
}

bool KLScriptCodeReserve(KLScriptCode* program, int32_t count)
{
  if (!program || count <= program->capacity)
    return true;
  // Only the capacity changes, not the count. On failure the old array stays in place, and
  // KLScriptCodeEmit can still grow it by its own steps.
  auto* n = static_cast<KLScriptInstr*>(realloc(program->instructions, sizeof(KLScriptInstr) * size_t(count)));
  if (!n)
    return false;
  program->instructions = n;
  program->capacity = count;
  return true;
}

// Returns the index of the new instruction, or -1 when memory runs out. Jumps are patched later
// through this index, because the array may move with the next instruction.
int32_t KLScriptCodeEmit(KLScriptCode* program, uint32_t opcode, const KLScriptValue& operand)
{
  if (!grow(&program->instructions, program->count, &program->capacity, 250))
    return -1;
  KLScriptInstr& in = program->instructions[program->count];
  in.opcode = opcode;
  in.reserved = 0;
  in.operand = operand;
  return program->count++;
}

int32_t KLScriptCodeEmit(KLScriptCode* program, uint32_t opcode, int32_t operand)
{
  KLScriptValue v{};
  v.i = operand;
  return KLScriptCodeEmit(program, opcode, v);
}

// Copies a live type into the program's table and returns its index, or -1 on failure. Each live
// type is found again by its address, so shared types get one entry. Entries refer to each other
// by index. For a struct whose member points back to it, the struct takes entry 0, the pointer
// takes entry 1 and its base finds entry 0 again.
int32_t KLScriptCodeAddType(KLScriptCode* program, KLScriptType* type)
{
  if (!type)
    return -1;
  for (int32_t i = 0; i < program->typeCount; ++i)
    if (program->types[i].live == type)
      return i;
  if (!grow(&program->types, program->typeCount, &program->typeCapacity, 16))
    return -1;
  // The entry is made before its parts, so that a struct that points to
  // itself finds its own entry.
  int32_t at = program->typeCount++;
  KLScriptCodeType* e = &program->types[at];
  // Cleared at once because the entry is already counted: if a later part fails, KLScriptFree
  // still finds only null or finished parts in it.
  memset(e, 0, sizeof *e);
  e->flags = type->flags;
  e->kind = type->kind;
  e->count = type->count;
  e->live = type;
  e->size = type->size;
  e->base = -1;
  if (type->name && !(program->types[at].name = KLScriptDupName(type->name, -1)))
    return -1;
  // The recursive call may move the table, so the base is stored through the index and not through
  // e.
  if (type->base) {
    int32_t b = KLScriptCodeAddType(program, type->base);
    if (b < 0)
      return -1;
    program->types[at].base = b;
  }
  // Adding a member's type may move the type table: the entry is found
  // again by its index for every member.
  KLScriptCodeMember* last = nullptr;
  for (KLScriptMember* m = type->members; m; m = m->next) {
    int32_t t = -1;
    if (m->type && (t = KLScriptCodeAddType(program, m->type)) < 0)
      return -1;
    auto* cm = static_cast<KLScriptCodeMember*>(calloc(1, sizeof(KLScriptCodeMember)));
    // A member that cannot be completed is freed here, as it is not linked yet; the members before
    // it stay with the entry.
    if (!cm || (m->name && !(cm->name = KLScriptDupName(m->name, -1)))) {
      free(cm);
      return -1;
    }
    // Stays -1 for a member without a type; typeEqual matches that with a null live type.
    cm->type = t;
    (last ? last->next : program->types[at].members) = cm;
    last = cm;
  }
  return at;
}

// Finds or adds the entry for a name with a type; the same name with another type gets its own
// entry. A negative length means the name ends at its zero byte. Returns the index, or -1 when
// memory runs out.
int32_t KLScriptCodeAddName(KLScriptCode* program, const char* name, int length, KLScriptType* type)
{
  // Bringing the index up to date here covers each entry added since the last lookup. Below 32
  // entries a plain scan gives the same answer.
  if (NameIndex* ix = indexOf(program)) {
    if (const int32_t* at =
            ix->names.find(length < 0 ? std::string_view(name) : std::string_view(name, size_t(length)), type))
      return *at;
  } else {
    for (int32_t i = 0; i < program->nameCount; ++i) {
      const KLScriptCodeName& n = program->names[i];
      if (KLScriptNameIs(n.name, name, length) && liveType(program, n) == type)
        return i;
    }
  }
  int32_t t = -1;
  // The type goes in before the name's slot is taken, so a failure here leaves the name table as
  // it was.
  if (type && (t = KLScriptCodeAddType(program, type)) < 0)
    return -1;
  if (!grow(&program->names, program->nameCount, &program->nameCapacity, 16))
    return -1;
  KLScriptCodeName& n = program->names[program->nameCount];
  memset(&n, 0, sizeof n);
  if (!(n.name = KLScriptDupName(name, length)))
    return -1;
  n.type = t;
  // Counted only when complete: a slot whose name could not be copied stays outside the table and
  // is cleared again on the next use.
  return program->nameCount++;
}

// Finds or adds a string literal, an entry without a name whose value owns a copy of the text.
// Equal texts share one entry; a null text counts as an empty one.
int32_t KLScriptCodeAddLiteral(KLScriptCode* program, KLScriptType* stringType, const char* text)
{
  const char* s = text ? text : "";
  if (NameIndex* ix = indexOf(program)) {
    if (const int32_t* at = ix->literals.find(s))
      return *at;
  } else {
    for (int32_t i = 0; i < program->nameCount; ++i) {
      const KLScriptCodeName& n = program->names[i];
      if (!n.name && n.bodyFlag != KL_BC_BODY && n.value.s && strcmp(n.value.s, s) == 0)
        return i;
    }
  }
  // A null string type also ends here with -1, but only for a text that is not in the table yet.
  int32_t t = KLScriptCodeAddType(program, stringType);
  if (t < 0 || !grow(&program->names, program->nameCount, &program->nameCapacity, 16))
    return -1;
  KLScriptCodeName& n = program->names[program->nameCount];
  memset(&n, 0, sizeof n);
  if (!(n.value.s = KLScriptStrDup(s)))
    return -1;
  n.type = t;
  return program->nameCount++;
}

void KLScriptFree(KLScriptCode* program)
{
  if (!program)
    return;
  free(program->instructions);
  for (int32_t i = 0; i < program->nameCount; ++i) {
    KLScriptCodeName& n = program->names[i];
    // The flag decides what the value owns: a body is a whole program, freed recursively, and a
    // nameless entry is a text from the script allocator. Other named entries own just their name,
    // which comes from plain malloc.
    if (n.bodyFlag == KL_BC_BODY)
      KLScriptFree(static_cast<KLScriptCode*>(n.value.p));
    else if (!n.name)
      KLScriptFreeMem(n.value.s);
    free(n.name);
  }
  free(program->names);
  delete static_cast<NameIndex*>(program->nameIndex);
  // Only the snapshot's own name and members are freed; the live types it points at are not the
  // program's.
  for (int32_t i = 0; i < program->typeCount; ++i) {
    free(program->types[i].name);
    freeMembers(program->types[i].members);
  }
  free(program->types);
  free(program);
}

// ---------------------------------------------------------------------------
// Type equality for linking. A pair already being compared counts as equal,
// so that types that refer to themselves compare without end.

namespace {

// One comparison in progress. The records sit on the stack of typeEqual and link outward to the
// comparisons that led to them.
struct Pair {
  int32_t entry;
  const KLScriptType* live;
  const Pair* outer;
};

bool typeEqual(const KLScriptCode* p, int32_t entry, const KLScriptType* live, const Pair* outer, int depth)
{
  // A missing entry (-1) equals only a missing live type, as with a function whose result is
  // "anytype".
  if (entry < 0 || !live)
    return entry < 0 && !live;
  // An index outside the table or a nesting deeper than 64 counts as different.
  if (entry >= p->typeCount || depth > 64)
    return false;
  for (const Pair* o = outer; o; o = o->outer)
    if (o->entry == entry && o->live == live)
      return true;
  const KLScriptCodeType& e = p->types[entry];
  if (e.kind != live->kind)
    return false;
  Pair here{entry, live, outer};
  switch (e.kind) {
  // Only base types are compared by name. Aliases and pointers are compared by what they stand on,
  // and a struct's own name is not looked at.
  case KL_TYPE_BASE:
    return e.name && live->name && strcmp(e.name, live->name) == 0;
  case KL_TYPE_ALIAS:
  case KL_TYPE_POINTER:
    return typeEqual(p, e.base, live->base, &here, depth + 1);
  case KL_TYPE_ARRAY:
    return e.count == live->count && typeEqual(p, e.base, live->base, &here, depth + 1);
  case KL_TYPE_STRUCT:
  case KL_TYPE_FUNCTION: {
    if (e.count != live->count)
      return false;
    if (e.kind == KL_TYPE_FUNCTION &&
        ((e.flags & KL_TYPE_VARIADIC) != (live->flags & KL_TYPE_VARIADIC) ||
         !typeEqual(p, e.base, live->base, &here, depth + 1)))
      return false;
    const KLScriptCodeMember* a = e.members;
    const KLScriptMember* b = live->members;
    // Members and parameters must agree in order, name and type; two unnamed ones match. Both
    // lists have to end together.
    for (; a && b; a = a->next, b = b->next) {
      bool sameName = (!a->name && !b->name) || (a->name && b->name && strcmp(a->name, b->name) == 0);
      if (!sameName || !typeEqual(p, a->type, b->type, &here, depth + 1))
        return false;
    }
    return !a && !b;
  }
  default:
    return false;
  }
}

}  // namespace

int KLScriptTypeEqual(KLScriptState* st, const KLScriptCode* program, int32_t entry, KLScriptType* live)
{
  (void)st;
  return typeEqual(program, entry, live, nullptr, 0) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Listing

namespace {

// Indexed by opcode, so an entry's position must match its opcode's number. A null marks an opcode
// without a text here; KLScriptListing gives it a case of its own or prints it as unknown.
const char* const kOpText[] = {
    nullptr,        nullptr,  nullptr, nullptr,         nullptr, "Assign", "Add",  "Sub",
    "Mul",          "Div",    "Index access", "Field access ('.')", nullptr, nullptr, nullptr, nullptr,
    nullptr,        nullptr,  "Swap",  "!=",            "<",     "<=",     ">",    ">=",
    "And",          "Or",     "==",    "Address ('&')", nullptr, "Negative", "++x", "--x",
    "x++",          "x--",    "Not",   nullptr,         nullptr, "Get value by ptr", "Field access ptr ('->')",
    nullptr,        nullptr,  "+=",    "-=",            "*=",    "/=",     "Return", nullptr, "Pop",
};

// How a snapshot type is spelled in a listing.
void spellType(const KLScriptCode* p, int32_t entry, char* buf, size_t size, int depth = 0)
{
  if (entry < 0 || entry >= p->typeCount || depth > 8) {
    snprintf(buf, size, "%s", entry < 0 ? "anytype" : "???");
    return;
  }
  const KLScriptCodeType& t = p->types[entry];
  if (t.name) {
    snprintf(buf, size, "%s", t.name);
    return;
  }
  char inner[128];
  // The base is spelled first and the suffix added to it: an unnamed pointer to an unnamed array
  // of 4 char reads "char [4] *". Long spellings are cut to the buffer.
  spellType(p, t.base, inner, sizeof inner, depth + 1);
  switch (t.kind) {
  case KL_TYPE_POINTER: snprintf(buf, size, "%s *", inner); break;
  case KL_TYPE_ARRAY: snprintf(buf, size, "%s [%u]", inner, t.count); break;
  case KL_TYPE_FUNCTION: snprintf(buf, size, "%s ()", inner); break;
  case KL_TYPE_STRUCT: snprintf(buf, size, "struct"); break;
  default: snprintf(buf, size, "???"); break;
  }
}

void listNamed(KLScriptState* st, const KLScriptCode* p, int32_t at, const char* what, int32_t index)
{
  // An index outside the table, or an entry without a name, is listed as an error and not read
  // further.
  if (index < 0 || index >= p->nameCount || !p->names[index].name)
    KLScriptError(st, "%03d: %s <%d> - ERROR", at, what, index);
  else
    KLScriptError(st, "%03d: %s %s", at, what, p->names[index].name);
}

}  // namespace

void KLScriptListing(KLScriptState* st, KLScriptCode* p)
{
  for (int32_t at = 0; at < p->count; ++at) {
    const KLScriptInstr& in = p->instructions[at];
    const KLScriptValue& v = in.operand;
    uint32_t op = in.opcode;
    switch (op) {
    case KL_BC_CALL:
      KLScriptError(st, "%03d: Call function (%d parameter(s))", at, v.i);
      break;
    case KL_BC_PUSH_VAR:
      // Literals share the name table with variables, so a nameless entry that is no body is shown
      // as a string.
      if (v.i >= 0 && v.i < p->nameCount && !p->names[v.i].name && p->names[v.i].bodyFlag != KL_BC_BODY)
        KLScriptError(st, "%03d: Push string \"%s\"", at, p->names[v.i].value.s ? p->names[v.i].value.s : "");
      else
        listNamed(st, p, at, "Push variable", v.i);
      break;
    case KL_BC_NEW_VAR: listNamed(st, p, at, "New variable", v.i); break;
    case KL_BC_NEW_GLOBAL: listNamed(st, p, at, "New global variable", v.i); break;
    case KL_BC_NEW_ARRAY: listNamed(st, p, at, "New array", v.i); break;
    case KL_BC_PUSH_INT: KLScriptError(st, "%03d: Push int %d", at, v.i); break;
    // Jump operands are relative to the jump's own position: operand 5 at instruction 10 is listed
    // as 15, and operand -4 as 6. The unsigned sum keeps a wrap defined.
    case KL_BC_JUMP: KLScriptError(st, "%03d: Jump to %d", at, int32_t(uint32_t(at) + v.u)); break;
    case KL_BC_IF_TRUE: KLScriptError(st, "%03d: If True, Jump to %d", at, int32_t(uint32_t(at) + v.u)); break;
    case KL_BC_IF_FALSE: KLScriptError(st, "%03d: If False, Jump to %d", at, int32_t(uint32_t(at) + v.u)); break;
    case KL_BC_LINE: KLScriptError(st, "%03d: Line %d", at, v.i); break;
    case KL_BC_PUSH_CHAR: KLScriptError(st, "%03d: Push char '%c'", at, v.b[0]); break;
    case KL_BC_PUSH_UNSIGNED:
      // The byte after the value marks a number of full pointer width; without the mark only the
      // 32-bit part is shown.
      if (v.b[8] == KL_BC_WIDE)
        KLScriptError(st, "%03d: Push unsigned 0x%" PRIXPTR, at, v.a);
      else
        KLScriptError(st, "%03d: Push unsigned 0x%X", at, v.u);
      break;
    case KL_BC_PUSH_FLOAT: KLScriptError(st, "%03d: Push float %f", at, double(v.f)); break;
    case KL_BC_CONVERT: {
      char buf[160];
      spellType(p, v.i, buf, sizeof buf);
      KLScriptError(st, "%03d: Convert to type %s", at, buf);
      break;
    }
    default:
      // The bound is tested before the table is read, so an opcode past its end is listed as
      // unknown.
      if (op < sizeof kOpText / sizeof kOpText[0] && kOpText[op])
        KLScriptError(st, "%03d: %s", at, kOpText[op]);
      else
        KLScriptError(st, "%03d: Unknown command %d", at, int32_t(op));
      break;
    }
  }
}
