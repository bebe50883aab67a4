#pragma once
// The records of a compiled program and the pieces of the compiler, linker,
// listing and interpreter that tests and the fuzz target reach directly.

#include <cstdint>

#include "klbytecode.h"
#include "klscriptint.h"

// The instruction set. A jump's operand is relative to the jump's own index.
enum KLScriptOpcode : uint32_t {
  KL_BC_CALL = 1,
  KL_BC_PUSH_VAR = 2,
  KL_BC_NEW_VAR = 3,
  KL_BC_PUSH_INT = 4,
  KL_BC_ASSIGN = 5,
  KL_BC_ADD = 6,
  KL_BC_SUB = 7,
  KL_BC_MUL = 8,
  KL_BC_DIV = 9,
  KL_BC_INDEX = 10,
  KL_BC_FIELD = 11,
  KL_BC_JUMP = 12,
  KL_BC_IF_TRUE = 13,
  KL_BC_IF_FALSE = 14,
  KL_BC_LINE = 15,
  KL_BC_PUSH_CHAR = 16,
  KL_BC_PUSH_UNSIGNED = 17,
  KL_BC_SWAP = 18,
  KL_BC_NE = 19,
  KL_BC_LT = 20,
  KL_BC_LE = 21,
  KL_BC_GT = 22,
  KL_BC_GE = 23,
  KL_BC_AND = 24,
  KL_BC_OR = 25,
  KL_BC_EQ = 26,
  KL_BC_ADDRESS = 27,
  KL_BC_CONVERT = 28,
  KL_BC_NEGATIVE = 29,
  KL_BC_PRE_INC = 30,
  KL_BC_PRE_DEC = 31,
  KL_BC_POST_INC = 32,
  KL_BC_POST_DEC = 33,
  KL_BC_NOT = 34,
  KL_BC_PUSH_FLOAT = 35,
  KL_BC_NEW_GLOBAL = 36,
  KL_BC_DEREF = 37,
  KL_BC_FIELD_PTR = 38,
  KL_BC_BREAK = 39,
  KL_BC_CONTINUE = 40,
  KL_BC_ADD_ASSIGN = 41,
  KL_BC_SUB_ASSIGN = 42,
  KL_BC_MUL_ASSIGN = 43,
  KL_BC_DIV_ASSIGN = 44,
  KL_BC_RETURN = 45,
  KL_BC_NEW_ARRAY = 46,
  KL_BC_POP = 47,
};

// One instruction. The operand's first 32 bits hold what the opcode needs; a
// Push unsigned of a pointer-sized address literal holds the whole address in
// the first 64 bits and KL_BC_WIDE in byte 8.
struct KLScriptInstr {
  uint32_t opcode;
  uint32_t reserved;
  KLScriptValue operand;
};

constexpr uint8_t KL_BC_WIDE = 1;

// A struct member or function parameter of a snapshot type.
struct KLScriptCodeMember {
  char* name;
  int32_t type;   // index into the program's types, -1 for none
  KLScriptCodeMember* next;
};

// A snapshot of a live type, so that the program can be matched against the
// types of the environment it runs in.
struct KLScriptCodeType {
  uint32_t flags;
  char* name;                   // null for anonymous types
  uint32_t kind;
  int32_t base;                 // index of the alias target, pointee, element or result; -1 none
  uint32_t count;               // array length, members or parameters
  KLScriptCodeMember* members;
  KLScriptType* live;           // the node it was taken from
  uint32_t size;
};

// A variable, function or string literal the instructions refer to.
struct KLScriptCodeName {
  char* name;                   // null for a string literal
  int32_t type;                 // index into the types, -1 for anytype
  KLScriptValue value;          // literal text, or the compiled body of a function
  uint8_t bodyFlag;             // KL_BC_BODY when value holds a compiled body
};

constexpr uint8_t KL_BC_BODY = 2;

struct KLScriptCode {
  KLScriptInstr* instructions;
  int32_t count;
  int32_t capacity;
  KLScriptCodeName* names;
  int32_t nameCount;
  int32_t nameCapacity;
  KLScriptCodeType* types;
  int32_t typeCount;
  int32_t typeCapacity;
  uint8_t trusted;              // compiled from trusted text
  void* nameIndex;              // finds names and literals once there are many
};

// A script-defined function value that holds a compiled body (the variable's
// script-defined flag).
constexpr uint8_t KL_SCRIPT_COMPILED = 2;

// Program tables. Each returns the index of the new or found entry, or -1
// when memory runs out.
int32_t KLScriptCodeEmit(KLScriptCode* program, uint32_t opcode, const KLScriptValue& operand);
int32_t KLScriptCodeEmit(KLScriptCode* program, uint32_t opcode, int32_t operand);
int32_t KLScriptCodeAddType(KLScriptCode* program, KLScriptType* type);
int32_t KLScriptCodeAddName(KLScriptCode* program, const char* name, int length, KLScriptType* type);
int32_t KLScriptCodeAddLiteral(KLScriptCode* program, KLScriptType* stringType, const char* text);
KLScriptCode* KLScriptCodeNew();
// Room for at least `count` instructions, so that a program whose size is
// known ahead is not copied into ever larger blocks; false when memory runs
// out (the program is unchanged).
bool KLScriptCodeReserve(KLScriptCode* program, int32_t count);

// Structural equality of a program's type entry and a live type.
int KLScriptTypeEqual(KLScriptState* st, const KLScriptCode* program, int32_t entry, KLScriptType* live);

// The steps of a run; KLScriptRun does them in this order.
int KLScriptLink(KLScriptState* st, KLScriptCode* program);
void KLScriptListing(KLScriptState* st, KLScriptCode* program);
int KLScriptInterpret(KLScriptState* st, KLScriptCode* program, int64_t maxSteps = 0);
// Releases the link maps of a run.
void KLScriptUnlink(KLScriptState* st);
