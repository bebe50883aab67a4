#pragma once
// Records and routines shared by the immediate executor, the statement level
// and the bytecode compiler and interpreter: tokens, types, values, the value
// stack, variables, environments and messages.

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "klscript.h"
#include "core/klscriptvalue.h"

// ---------------------------------------------------------------------------
// Tokens

enum KLScriptToken : uint32_t {
  KL_TOK_ERROR = 0,
  KL_TOK_INT = 1,
  KL_TOK_FLOAT = 2,
  KL_TOK_CHAR = 3,
  KL_TOK_STRING = 4,
  KL_TOK_OP = 5,
  KL_TOK_IDENT = 6,
  KL_TOK_END = 7,
  KL_TOK_UNSIGNED = 8,
  KL_TOK_LPAREN = 19,
  KL_TOK_RPAREN = 20,
  KL_TOK_COMMA = 22,
  KL_TOK_SEMI = 23,
  KL_TOK_IF = 24,
  KL_TOK_ELSE = 25,
  KL_TOK_WHILE = 26,
  KL_TOK_FOR = 27,
  KL_TOK_DO = 28,
  KL_TOK_RETURN = 29,
  KL_TOK_BREAK = 30,
  KL_TOK_LBRACE = 31,
  KL_TOK_RBRACE = 32,
  KL_TOK_LBRACKET = 41,
  KL_TOK_RBRACKET = 42,
  KL_TOK_TYPEDEF = 64,
  KL_TOK_GLOBAL = 65,
  KL_TOK_STRUCT = 66,
  KL_TOK_ELLIPSIS = 67,
  KL_TOK_INCLUDE = 69,
  KL_TOK_CONTINUE = 72,
  // A hexadecimal literal of more than 8 digits: a pointer-sized address.
  KL_TOK_ADDRESS = 73,
};

enum KLScriptOp : uint32_t {
  KL_OP_INC = 9,
  KL_OP_ADD_ASSIGN = 10,
  KL_OP_ADD = 11,
  KL_OP_DEC = 12,
  KL_OP_SUB_ASSIGN = 13,
  KL_OP_SUB = 14,
  KL_OP_MUL_ASSIGN = 15,
  KL_OP_MUL = 16,
  KL_OP_DIV_ASSIGN = 17,
  KL_OP_DIV = 18,
  KL_OP_ASSIGN = 21,
  KL_OP_EQ = 33,
  KL_OP_NE = 34,
  KL_OP_DOT = 37,
  KL_OP_INDEX = 41,
  KL_OP_LT = 47,
  KL_OP_LE = 48,
  KL_OP_GT = 49,
  KL_OP_GE = 50,
  KL_OP_NOT = 51,
  KL_OP_LAND = 52,
  KL_OP_BAND = 53,
  KL_OP_LOR = 54,
  KL_OP_BOR = 55,
  KL_OP_CAST = 63,
  KL_OP_ARROW = 68,
  KL_OP_CALL = 70,
};

// ---------------------------------------------------------------------------
// Types

enum KLScriptTypeKind : uint32_t {
  KL_TYPE_BASE = 0,
  KL_TYPE_ALIAS = 1,
  KL_TYPE_POINTER = 2,
  KL_TYPE_ARRAY = 3,
  KL_TYPE_STRUCT = 4,
  KL_TYPE_FUNCTION = 5,
};

constexpr uint32_t KL_TYPE_GLOBAL = 4;
constexpr uint32_t KL_TYPE_VARIADIC = 8;

struct KLScriptType;
struct KLScriptVariable;

// A struct member or a function parameter.
struct KLScriptMember {
  char* name;
  KLScriptType* type;
  KLScriptMember* next;
};

struct KLScriptType {
  uint32_t flags;
  char* name;
  uint32_t kind;
  KLScriptType* base;   // alias target, pointee, element, function result
  uint32_t count;       // array elements or function parameters
  KLScriptMember* members;
  KLScriptType* next;
  uint32_t size;
  // The type's DeleteValue and own Conversion, found again whenever the
  // global functions change (see KLScriptSpecialsChanged).
  uint32_t specialsGen;
  KLScriptVariable* specialDelete;
  KLScriptVariable* specialCopy;
};

// The built-in types, made by KLScriptTypesInit.
extern KLScriptType* klTypeInteger;
extern KLScriptType* klTypeFloat;
extern KLScriptType* klTypeString;
extern KLScriptType* klTypeChar;
extern KLScriptType* klTypeCharPtr;
extern KLScriptType* klTypeWord;
extern KLScriptType* klTypeWordPtr;
extern KLScriptType* klTypeUnsigned;
extern KLScriptType* klTypeDouble;
extern KLScriptType* klTypeUnistring;
extern KLScriptType* klTypeAddress;

// ---------------------------------------------------------------------------
// Variables and environments

struct KLScriptVariable {
  KLScriptVariable* next;
  char* name;
  KLScriptType* type;
  KLScriptValue value;
  uint8_t scriptDefined;   // 1: the value is a script function body
};

struct KLScriptEnvironment {
  KLScriptEnvironment* next;
  char* name;
  uintptr_t key;
  KLScriptType* types;
  KLScriptVariable* vars;
  void* varIndex;      // name index over vars, made once the list is long
};

// ---------------------------------------------------------------------------
// The value stack

enum KLScriptEntryKind : uint32_t {
  KL_ENTRY_VALUE = 1,
  KL_ENTRY_REFERENCE = 2,
  KL_ENTRY_TYPE = 3,
  KL_ENTRY_OPERATOR = 4,
  KL_ENTRY_NAME = 5,
  KL_ENTRY_DECLARATOR = 6,
  KL_ENTRY_PARAMS = 7,
};

// One step of a declarator: pointer, array of n, or function with parameters.
struct KLScriptDeclStep {
  uint32_t kind;            // KL_TYPE_POINTER, KL_TYPE_ARRAY, KL_TYPE_FUNCTION
  uint32_t count;           // array elements
  KLScriptMember* params;   // function parameters (a null type marks "...")
  KLScriptDeclStep* next;   // applied after this one
};

struct KLScriptDeclRecord {
  char* name;
  KLScriptDeclStep* steps;  // in the order they apply to the base type
};

struct KLScriptStackEntry {
  KLScriptType* type;
  uint32_t kind;
  KLScriptValue value;
  uintptr_t address;          // reference: where the value lives
  void* setter;               // reference: native called instead of storing
  uint8_t setterContext[12];
  // Reference to an array or a large struct: the address of the value slot
  // that holds its storage address, when there is one (0 for a member).
  uintptr_t slotAddress;
  KLScriptVariable* var;      // reference: the variable it was read from
  uint8_t owned;              // reference: the engine owns the place
  uint32_t nameLength;        // name entry: the name is value.s[0..length)
};

// Clears an entry with a few wide stores: entries are cleared on every push
// and pop, and the compiler's own expansion of a memset of this size is a
// string instruction that costs more than the rest of a push.
inline void KLScriptEntryZero(KLScriptStackEntry* e)
{
  static_assert(sizeof(KLScriptStackEntry) == 88, "entry size");
  typedef long long Wide __attribute__((vector_size(16)));
  const Wide z = {0, 0};
  const long long z8 = 0;
  char* p = reinterpret_cast<char*>(e);
  for (int i = 0; i < 5; ++i)
    __builtin_memcpy(p + 16 * i, &z, 16);
  __builtin_memcpy(p + 80, &z8, 8);
}

// ---------------------------------------------------------------------------
// Run state

struct KLScriptState {
  KLScriptType* localTypes;
  KLScriptVariable* funcLocals;
  KLScriptVariable* runLocals;
  void* code;          // compiled program under construction
  void* typeMap;       // link maps of a compiled program's run
  void* nameMap;
  int32_t codeLine;
  KLScriptStackEntry* stack;
  int32_t count;
  int32_t capacity;
  KLScriptFrame* frame;
  uint8_t breakFlag;
  uint8_t returnFlag;
  int32_t callDepth;
  int32_t includeDepth;
  uint8_t globalMode;
  char* message;
  size_t messageLength;    // bytes of message before its terminator
  size_t messageCapacity;  // bytes allocated for message
  const char* separator;
  uint32_t globalsAllowed;
  KLScriptEnvironment* env;
  uint8_t trusted;     // may bind natives by address and make pointers of numbers
  int32_t nesting;     // recursion depth of the parser, bounded
  uint8_t aborted;     // the nesting bound was hit: everything fails from here
  void* runIndex;      // name index over runLocals, made once the list is long
  struct KLScriptTemp* temps; // array results of calls, alive until the run ends
  // Expressions of the run's own text read once and kept by their position
  // (see KLScriptPlanRun); the text stays unchanged for the run.
  void* plans;
  const char* planBase;
  const char* planLimit;
};

// A native address that trusted text bound: only these may be called by an
// untrusted run (a function value read through a pointer could be anything).
bool KLScriptTrustedNative(void* fn);

// An array returned by a call is pushed as a pointer to its storage, so the
// storage has to outlive the expression: the run keeps it until it ends.
enum : uint8_t { KL_TEMP_VALUE = 0, KL_TEMP_FREE = 1, KL_TEMP_FREEMEM = 2 };
struct KLScriptTemp {
  KLScriptTemp* next;
  KLScriptType* type;
  KLScriptValue value;
  uint8_t release; // KL_TEMP_*: how the storage is released
};
// Takes over the storage (0 with a message when memory runs out; the storage
// is released then).
int KLScriptKeepTemp(KLScriptState* st, KLScriptType* type, const KLScriptValue* value, uint8_t release);
// Once a native's result is pushed, releases the storage the native gave for
// it (given), or keeps it for the run when the result is an array, which is
// pushed as a pointer into that storage. 0 when keeping failed.
int KLScriptResultRelease(KLScriptState* st, KLScriptType* type, KLScriptValue* result, bool given);

// The frame to hand to natives (a blank one when the state has none).
KLScriptFrame* KLScriptFrameOf(KLScriptState* st);
// Enters one level of recursion; 0 (with a message, once) past the bound.
int KLScriptNestEnter(KLScriptState* st, int32_t line);
inline void KLScriptNestLeave(KLScriptState* st)
{
  --st->nesting;
}

// Bounds on recursion, so that a runaway script fails with a message.
constexpr int32_t KL_SCRIPT_MAX_NESTING = 400;
constexpr int32_t KL_SCRIPT_MAX_INCLUDE = 32;

// The budget of the innermost KLScriptBudgetScope of a thread.
enum : uint8_t { KL_BUDGET_LEFT = 0, KL_BUDGET_STEPS = 1, KL_BUDGET_BYTES = 2 };
struct KLScriptBudgetState {
  int64_t stepsLeft;
  int64_t bytesLeft;
  uint8_t spent;      // KL_BUDGET_*: which budget ran out
  uint8_t reported;   // its error line was written
};
extern thread_local KLScriptBudgetState* klBudget;
// Counts one step of an untrusted run; false once the budget is spent (its
// error line then goes to the state, once).
bool KLScriptBudgetStep(KLScriptState* st);
// Counts bytes an untrusted run allocates (a negative count gives bytes
// back); false, and the budget spent, when they do not fit.
bool KLScriptBudgetTake(int64_t bytes);
// Whether the budget is spent; writes its error line to the state once.
bool KLScriptBudgetSpent(KLScriptState* st);
// Zeroed storage of an array or a large struct (freed with free()), counted
// against the budget of an untrusted run (the state's, or with no state the
// thread's); null when it does not fit or memory runs out.
void* KLScriptStorageNew(KLScriptState* st, size_t size);

// ---------------------------------------------------------------------------
// Native call records

typedef int32_t (*KLScriptSetterFn)(KLScriptFrame*, KLScriptResult*, void* address, void* value);
typedef int32_t (*KLScriptDeleteFn)(KLScriptFrame*, void* slot);
typedef int32_t (*KLScriptConversionFn)(KLScriptFrame*, void* target, const void* source);
typedef int32_t (*KLScriptOnStartFn)(KLScriptFrame*);
typedef int32_t (*KLScriptOnFinishFn)(KLScriptFrame*, int32_t failed, char* text);
typedef void* (*KLScriptMallocFn)(uint32_t size);
typedef void (*KLScriptFreeFn)(void* block);

// The Malloc and Free hooks bound by scripts (KLScriptBindHooks).
extern std::atomic<KLScriptMallocFn> klHookMalloc;
extern std::atomic<KLScriptFreeFn> klHookFree;

// The further arguments' types of the variadic native being called (none
// outside such a call), so that a library function can check what it reads.
struct KLScriptCallExtras {
  KLScriptType* const* types;
  int32_t count;
};
extern thread_local KLScriptCallExtras klCallExtras;

// Room in bytes from an address to the end of the engine-owned storage that
// holds it (a variable's slot or storage); known is false when the address
// lies in no storage of the engine.
size_t KLScriptRoom(KLScriptState* st, const void* address, bool* known);

// Whether a type is, or holds as a member or element, a value the engine
// reads as an address (string, unistring, pointer, function, address,
// handle).
bool KLScriptTypeHoldsPointer(KLScriptType* type);
// Untrusted text never writes over, or views as another type, bytes that
// hold such a value: true when an untrusted run would touch [place, place +
// size) of the engine's storage, seen as type `as` (null: plain bytes), and
// those bytes overlap such a member of the storage's declared type other
// than one of type `as` starting exactly at place.
bool KLScriptOwnedClash(KLScriptState* st, const void* place, size_t size, KLScriptType* as);

// How many bytes an untrusted run may read from an address that lies in the
// engine's storage (a text it made there need not be terminated); no bound
// for any other address or a trusted run.
size_t KLScriptReadRoom(KLScriptState* st, const void* address);

// KLScriptResult.Reserved set by KLScriptResultGiveText.
constexpr uint32_t KL_SCRIPT_RESULT_GIVEN = 1;

// Calls a native with up to 16 argument slots, or (variadic) up to 7 fixed
// slots, the number of extra slots and their array.
int32_t KLScriptCallNative(void* fn, KLScriptFrame* frame, KLScriptResult* result, int fixed,
                           void** args, bool variadic, int32_t extraCount, void** extra);

// ---------------------------------------------------------------------------
// Lexer

// A new copy of name (length characters, or all of it for -1), freed with
// free(); and whether have equals name taken the same way.
char* KLScriptDupName(const char* name, int length);
bool KLScriptNameIs(const char* have, const char* name, int length);

const char* KLScriptLex(const char* text, uint32_t* kind, KLScriptValue* value, int32_t* line);
// While a scope lives, the thread's lexer keeps what it reads of this text
// (which must stay unchanged meanwhile); scopes nest.
class KLScriptLexScope {
public:
  explicit KLScriptLexScope(const char* text);
  ~KLScriptLexScope();
  KLScriptLexScope(const KLScriptLexScope&) = delete;
  KLScriptLexScope& operator=(const KLScriptLexScope&) = delete;

private:
  uint32_t outerGen_;
  const char* outerBase_;
  const char* outerLimit_;
};
int KLScriptPrecedence(uint32_t op);

// What a token does where an expression is read: the one table both engines
// dispatch on, so that the immediate executor and the compiler take the same
// tokens the same way.
enum KLScriptExprRole : uint32_t {
  KL_EXPR_LITERAL,      // a number, character or address: a value of its type
  KL_EXPR_STRING,
  KL_EXPR_OPERATOR,
  KL_EXPR_OPEN_PAREN,   // a cast or an expression in parentheses
  KL_EXPR_OPEN_BRACKET, // an index
  KL_EXPR_NAME,         // a type, a variable or a call
  KL_EXPR_END,          // ends the expression; the caller reads it again
  KL_EXPR_LEX_ERROR,
  KL_EXPR_UNEXPECTED,   // a syntax error
};
KLScriptExprRole KLScriptTokenRole(uint32_t kind);
// The type of a literal token's value.
KLScriptType* KLScriptLiteralType(uint32_t kind);
// Whether a token may begin an initializer ("illegal or unsupported
// initializer" otherwise).
bool KLScriptStartsInitializer(uint32_t kind);

// How the token after an expression statement ends it: a ';' leads on to
// the next statement, the end of the text or a '}' ends the list and is read
// again by its owner, anything else is a "Syntax error".
enum KLScriptStatementEnd : uint32_t {
  KL_STMT_NEXT,
  KL_STMT_LIST_END,
  KL_STMT_SYNTAX_ERROR,
};
KLScriptStatementEnd KLScriptStatementEndOf(uint32_t kind);

// What a binary operator applies; an engine refuses the roles it lacks.
enum KLScriptBinaryRole : uint32_t {
  KL_BIN_ASSIGN,
  KL_BIN_ARITH,
  KL_BIN_COMPARE, // comparisons and the logical && and ||
  KL_BIN_BITWISE, // & and |
  KL_BIN_MEMBER,
  KL_BIN_ARROW,
  KL_BIN_INDEX,
  KL_BIN_CALL,
  KL_BIN_OTHER,
};
KLScriptBinaryRole KLScriptBinaryRoleOf(uint32_t op);

// A loop runs the same expressions of the run's text again and again: an
// expression of integer variables, integer literals and the arithmetic,
// comparison, logical and assignment operators (or a lone name or literal)
// is read once and then computed without the value stack, with what the
// stack would have given. 1 when it was computed this way (*end is what
// KLScriptExpression returns), 0 when the expression is left to the stack.
int KLScriptPlanRun(KLScriptState* st, const char* text, int32_t* line, const char** end);
void KLScriptPlansFree(KLScriptState* st);
// Tests compare both ways of computing: off, every expression takes the
// stack (for the whole process).
void KLScriptPlansEnable(bool on);

// ---------------------------------------------------------------------------
// Messages

extern const char* const KL_MSG_PREFIX;  // "Script interpretator: "

// Appends one formatted message (at most 300 bytes) to the run's text.
int KLScriptError(KLScriptState* st, const char* format, ...) __attribute__((format(printf, 2, 3)));
int KLScriptErrorV(KLScriptState* st, const char* format, va_list args);
// A run's text keeps at most this many bytes of messages: a loop that fails
// on every pass must not grow it without end. Lines past it are dropped,
// except a note (KLScriptNote), which always goes in.
constexpr size_t KL_SCRIPT_MESSAGES_MAX = 1u << 20;
int KLScriptNote(KLScriptState* st, const char* text);

// The forms of the engine's messages: prefix and message, with a period, a
// line, a quoted name.
void KLScriptMsg(KLScriptState* st, const char* msg);                      // "%s%s"
void KLScriptMsgDot(KLScriptState* st, const char* msg);                   // "%s%s."
void KLScriptMsgLine(KLScriptState* st, const char* msg, int32_t line);    // "%s%s (%s %d)"
void KLScriptMsgLineDot(KLScriptState* st, const char* msg, int32_t line); // "%s%s (%s %d)."
void KLScriptMsgDotLine(KLScriptState* st, const char* msg, int32_t line); // "%s%s. (%s %d)"
void KLScriptMsgName(KLScriptState* st, const char* msg, const char* name, int length = -1);
void KLScriptMsgNameDot(KLScriptState* st, const char* msg, const char* name, int length = -1);
void KLScriptMsgDots(KLScriptState* st, const char* msg);                  // "%s%s..."
void KLScriptMsgNameLine(KLScriptState* st, const char* msg, const char* name, int32_t line);

// ---------------------------------------------------------------------------
// Engine set-up and global lists

int KLScriptTypesInit();
// 1 once the built-in types exist.
bool KLScriptTypesReady();
KLScriptType* KLScriptGlobalTypes();
KLScriptVariable* KLScriptGlobalVars();
// The head of the global variable list, for unlinking (engine lock held).
KLScriptVariable** KLScriptGlobalVarList();

void KLScriptStateInit(KLScriptState* st, KLScriptFrame* frame);
// Empties the stack and deletes run and function locals (end of a run).
void KLScriptStateFree(KLScriptState* st);

// ---------------------------------------------------------------------------
// Types

KLScriptType* KLScriptTypeFind(KLScriptState* st, const char* name, int length = -1);
KLScriptType* KLScriptTypeDerive(KLScriptState* st, KLScriptType* type, uint32_t kind, int fresh);
KLScriptType* KLScriptTypeArray(KLScriptState* st, KLScriptType* element, uint32_t count);
// A function type with the given result (null: anytype) and parameters
// (taken over); reuses an equal global function type.
KLScriptType* KLScriptTypeFunction(KLScriptState* st, KLScriptType* result, KLScriptMember* params,
                                   bool variadic);
// A new named type of the given kind in the state's local types.
KLScriptType* KLScriptTypeNew(KLScriptState* st, const char* name, uint32_t kind);
void KLScriptTypeAddLocal(KLScriptState* st, KLScriptType* type);
void KLScriptTypeAddGlobal(KLScriptType* type);
KLScriptType* KLScriptTypeIntern(KLScriptState* st, KLScriptType* type);
bool KLScriptTypeIsGlobal(const KLScriptType* type);
bool KLScriptTypeIsKnown(KLScriptState* st, const KLScriptType* type);
bool KLScriptTypeAllGlobal(const KLScriptType* type);
bool KLScriptTypeIsPointer(const KLScriptType* type);
KLScriptType* KLScriptTypePointee(const KLScriptType* type);
KLScriptType* KLScriptTypeResolve(KLScriptType* type);  // through aliases
// Arrays and structs of more than 16 bytes keep their storage apart from the slot.
bool KLScriptTypeIndirect(const KLScriptType* type);
// Strings, unistrings, pointers, functions and addresses.
bool KLScriptTypeWide(const KLScriptType* type);
// Name used in messages (anonymous types get a spelled-out name).
const char* KLScriptTypeName(const KLScriptType* type);

// Special functions of a type.
// Counts changes of the global functions; a type's remembered specials hold
// while its specialsGen equals it.
extern std::atomic<uint32_t> klSpecialsGen;
// A number, pointer or function value that owns nothing and whose type has no
// DeleteValue or own Conversion, as last looked up: copied bit for bit and
// released by doing nothing. Only for a caller that holds the engine lock.
inline bool KLScriptPlainValue(const KLScriptType* type)
{
  return type != klTypeString && type != klTypeUnistring &&
         (type->kind == KL_TYPE_BASE || type->kind == KL_TYPE_POINTER || type->kind == KL_TYPE_FUNCTION) &&
         type->specialsGen == klSpecialsGen.load(std::memory_order_relaxed) && !type->specialDelete &&
         !type->specialCopy;
}
KLScriptVariable* KLScriptFindDeleteValue(KLScriptType* type);
// To be called when a global variable is added or removed, or a function
// value is stored anywhere: the types' special functions are looked up anew.
void KLScriptSpecialsChanged();
// Counts additions to the local and global type lists (and so the changes of
// what a name means as a type).
extern std::atomic<uint32_t> klTypesGen;
KLScriptVariable* KLScriptFindConversion(KLScriptType* target, KLScriptType* source);
KLScriptVariable* KLScriptFindIndexAccess(KLScriptType* type);
KLScriptVariable* KLScriptFindFieldAccess(KLScriptType* type);
KLScriptVariable* KLScriptFindMember(const char* name, int length, KLScriptType* type);
KLScriptVariable* KLScriptFindParameterless(const char* name, int length);

// ---------------------------------------------------------------------------
// Values, the stack and variables

// Loads a value of a type from its place into a (borrowed) slot view.
void KLScriptLoad(KLScriptType* type, const void* place, KLScriptValue* slot);
// Where the data of a slot lives: the slot itself or its storage.
void* KLScriptSlotData(KLScriptType* type, KLScriptValue* slot);
// Releases what a value in a slot owns.
void KLScriptValueDestroy(KLScriptState* st, KLScriptType* type, KLScriptValue* slot);
// Releases what a value at a place owns, leaving any storage it sits in.
void KLScriptPlaceDestroy(KLScriptState* st, KLScriptType* type, void* place);
// Copies a value as pushing does. 0 when the type cannot be copied.
int KLScriptCopy(KLScriptState* st, KLScriptType* type, KLScriptValue* dest, const KLScriptValue* src);

int KLScriptPush(KLScriptState* st, KLScriptType* type, const KLScriptValue* value, uint32_t kind);
int KLScriptPushAt(KLScriptState* st, KLScriptType* type, const KLScriptValue* value, uint32_t kind,
                   int32_t position);
int KLScriptPushOp(KLScriptState* st, uint32_t op);
int KLScriptPushName(KLScriptState* st, const char* name, uint32_t length);
int KLScriptPushReference(KLScriptState* st, KLScriptType* type, void* place, uintptr_t slotAddress,
                          bool owned, KLScriptVariable* var);
void KLScriptPop(KLScriptState* st, int32_t position);
void KLScriptPopTo(KLScriptState* st, int32_t count);
void KLScriptEntryClear(KLScriptState* st, KLScriptStackEntry* e);

KLScriptVariable* KLScriptVarCreate(KLScriptState* st, const char* name, KLScriptType* type,
                                    int length = -1);
KLScriptVariable* KLScriptVarFind(KLScriptState* st, const char* name, int length = -1);
void KLScriptVarDelete(KLScriptState* st, KLScriptVariable* var);
void KLScriptVarFree(KLScriptState* st, KLScriptVariable* var);  // not linked anywhere
KLScriptVariable* KLScriptVarNew(const char* name, int length, KLScriptType* type);

KLScriptEnvironment* KLScriptEnvFind(uintptr_t key);
KLScriptEnvironment* KLScriptEnvCreate(const char* name, uintptr_t key);
void KLScriptEnvFree(KLScriptEnvironment* env);

// ---------------------------------------------------------------------------
// Expressions and conversions

int KLScriptConvert(KLScriptState* st, void* target, KLScriptType* targetType, const void* source,
                    KLScriptType* sourceType);
int KLScriptAddAssign(KLScriptState* st, void* target, KLScriptType* targetType, const void* source,
                      KLScriptType* sourceType);
int KLScriptSubAssign(KLScriptState* st, void* target, KLScriptType* targetType, const void* source,
                      KLScriptType* sourceType);
int KLScriptMulAssign(KLScriptState* st, void* target, KLScriptType* targetType, const void* source,
                      KLScriptType* sourceType);
int KLScriptDivAssign(KLScriptState* st, void* target, KLScriptType* targetType, const void* source,
                      KLScriptType* sourceType);
// Text appended to a string for a number ("%d", "0x%X", "%f"...); false for
// other types.
bool KLScriptFormatNumber(KLScriptType* type, const void* value, char* buf, size_t size);
// New texts (KLScriptMalloc) joining two texts; null texts count as empty.
char* KLScriptConcat(const char* a, const char* b);
char16_t* KLScriptConcat16(const char16_t* a, const char16_t* b);
// Truth of a condition: 1 or 0, -1 when the value converts to no integer.
int KLScriptTruth(KLScriptState* st, KLScriptType* type, const KLScriptValue* value);

const char* KLScriptExpression(const char* text, KLScriptState* st, int32_t* line, int execute);
int KLScriptReduce(KLScriptState* st, int32_t first);
KLScriptVariable* KLScriptFindFunction(KLScriptState* st, const char* name, int length, int32_t first);
// The value and type of a finished expression's entry; 0 when it is no value.
int KLScriptEntryValue(KLScriptState* st, KLScriptStackEntry* e, KLScriptType** type,
                       KLScriptValue** value);

// ---------------------------------------------------------------------------
// Statements and entry points

const char* KLScriptStatements(const char* text, KLScriptState* st, int32_t* line, int block,
                               int execute, int inLoop);
const char* KLScriptDeclarator(const char* text, KLScriptState* st, int32_t* line, int execute);
int KLScriptDeclaratorApply(KLScriptState* st, KLScriptType* base, char** name, KLScriptType** type);
const char* KLScriptInitializer(KLScriptState* st, const char* text, int32_t* line, int execute,
                                KLScriptVariable* var, KLScriptType* type);
void KLScriptDeclaratorFree(KLScriptDeclRecord* d);
void KLScriptMembersFree(KLScriptMember* m);
void KLScriptBindHooks();

// One-time set-up shared by the immediate and the compile entries: types and
// the script library. Called with the engine lock held.
int KLScriptEngineInit();
int DeclareScriptLibrary();
// The text the library's sprintf makes of a format and the further arguments
// of the variadic native being called (a KLScriptMalloc block), or null
// (tooLong set when the text would pass the limit on one result).
char* KLScriptFormatText(const char* format, int32_t n, void** extra, bool* tooLong = nullptr,
                         KLScriptState* st = nullptr);
// Untrusted runs of other engines active on this thread (see klscriptexec).
void KLScriptUntrustedEnter();
void KLScriptUntrustedLeave();
bool KLScriptUntrustedActive();
int KLScriptExecuteTrustedF(KLScriptFrame* frame, const char* format, ...) __attribute__((format(printf, 2, 3)));
