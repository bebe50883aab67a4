// The statement level of the immediate executor: statement lists, if, while,
// for, return and break, declarations and declarators, type definitions and
// "#include".

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "klscriptint.h"

namespace {

// Included files larger than this are refused rather than read whole.
constexpr long kMaxIncludeBytes = 16L * 1024 * 1024;

struct Token {
  uint32_t kind = KL_TOK_END;
  KLScriptValue value{};
  // For a one-character token such as '{' this is next - 1, which parseDeclaration takes as the
  // beginning of a function body.
  const char* start = nullptr;  // the token's first character
  const char* next = nullptr;   // after the token
};

// Reads one token; literal texts are released at once (statements re-read
// what they need through the expression level).
Token lex(const char* p, int32_t* line)
{
  // For identifiers value.s points into the text being read, not at a copy, so a Token is good
  // only as long as that text is.
  Token t;
  t.next = KLScriptLex(p, &t.kind, &t.value, line);
  if (t.kind == KL_TOK_STRING) {
    // The lexer hands over an allocated copy of a string literal; the pointer is cleared after the
    // release because the Token is returned by value and would carry it along.
    KLScriptFreeMem(t.value.s);
    t.value.s = nullptr;
  }
  // The token starts after the blank space and comments before it.
  if (t.kind == KL_TOK_IDENT || t.kind == KL_TOK_IF || t.kind == KL_TOK_ELSE || t.kind == KL_TOK_WHILE ||
      t.kind == KL_TOK_FOR || t.kind == KL_TOK_DO || t.kind == KL_TOK_RETURN || t.kind == KL_TOK_BREAK ||
      t.kind == KL_TOK_STRUCT || t.kind == KL_TOK_TYPEDEF || t.kind == KL_TOK_CONTINUE)
    t.start = t.value.s;
  else
    t.start = t.next - 1;
  return t;
}

// A token ahead, leaving the line counter alone.
Token peek(const char* p, int32_t line)
{
  return lex(p, &line);
}

bool isOp(const Token& t, uint32_t op)
{
  // value.u is an operator code only in an operator token, so the kind is tested first.
  return t.kind == KL_TOK_OP && t.value.u == op;
}

int identLength(const Token& t)
{
  // The name is not terminated in the text; its length is the distance from its first character to
  // the end of the token. Meant for identifier tokens, whose value.s points into the text.
  return int(t.next - t.value.s);
}

bool identIs(const Token& t, const char* word)
{
  // The lengths are compared as well as the characters, so neither "any" nor "anytypes" passes for
  // "anytype".
  size_t n = strlen(word);
  return t.kind == KL_TOK_IDENT && size_t(identLength(t)) == n && !strncmp(t.value.s, word, n);
}

// Value of the expression entry on top of the stack as a condition: 1, 0.
int condition(KLScriptState* st)
{
  // Reads the top entry unchecked, so the caller must know that an expression has just left one
  // there.
  KLScriptType* t;
  KLScriptValue* v;
  // An entry without a usable value counts as false and is left on the stack; the callers cut the
  // stack back to their own base afterwards.
  if (!KLScriptEntryValue(st, &st->stack[st->count - 1], &t, &v))
    return 0;
  int r = KLScriptTruth(st, t, v);
  KLScriptPop(st, st->count - 1);
  // A negative result of KLScriptTruth counts as false too.
  return r > 0;
}

// An expression whose value is not kept.
const char* exprDropped(const char* p, KLScriptState* st, int32_t* line, int execute)
{
  // The stack is cut back to the height found here, however many entries the expression leaves.
  // After a failed expression nothing is popped.
  int32_t base = st->count;
  const char* e = KLScriptExpression(p, st, line, execute);
  if (e)
    KLScriptPopTo(st, base);
  return e;
}

// Takes over name, also on failure, when it is freed here; callers must not free it after the
// call. The type is only referred to.
KLScriptMember* newMember(char* name, KLScriptType* type)
{
  // Zeroed memory gives a null next, so a member appended through a tail pointer ends its list at
  // once.
  auto* m = static_cast<KLScriptMember*>(calloc(1, sizeof(KLScriptMember)));
  if (!m) {
    free(name);
    return nullptr;
  }
  m->name = name;
  m->type = type;
  return m;
}

// --- Declarators -------------------------------------------------------------

KLScriptDeclStep* newStep(uint32_t kind)
{
  // Zeroed memory leaves next, params and count empty; freeSteps can therefore release a step that
  // was only partly filled in.
  auto* s = static_cast<KLScriptDeclStep*>(calloc(1, sizeof(KLScriptDeclStep)));
  if (s)
    s->kind = kind;
  return s;
}

// A step owns its parameter list until the list is handed to KLScriptTypeFunction. Whoever does
// that must set params to null, or the list would be released here a second time.
void freeSteps(KLScriptDeclStep* s)
{
  while (s) {
    KLScriptDeclStep* n = s->next;
    KLScriptMembersFree(s->params);
    free(s);
    s = n;
  }
}

// Declared ahead because the two parsers call each other: a declarator may hold a parameter list,
// and each parameter is itself a declarator.
const char* parseDeclarator(const char* p, KLScriptState* st, int32_t* line, int execute, char** name,
                            KLScriptDeclStep** steps);

const char* parseParamList(const char* p, KLScriptState* st, int32_t* line, int execute, KLScriptMember** out);

// ( parameters ): a list of (name, type); "..." is a member without a type.
const char* parseParams(const char* p, KLScriptState* st, int32_t* line, int execute, KLScriptMember** out)
{
  const char* r = parseParamList(p, st, line, execute, out);
  if (!r) {
    // parseParamList can fail with some members already linked to *out. They are released here in
    // one place, so its error exits need not do it.
    KLScriptMembersFree(*out);
    *out = nullptr;
  }
  return r;
}

// Reads up to and including the ')'. With execute off the syntax is checked but no type is looked
// up and the list stays empty.
const char* parseParamList(const char* p, KLScriptState* st, int32_t* line, int execute, KLScriptMember** out)
{
  *out = nullptr;
  // tail is the link the next member goes into. A failed newMember stores null there, so the list
  // is well formed at every exit.
  KLScriptMember** tail = out;
  bool ellipsis = false;
  // Only looked at, so that for anything but an empty "()" the loop reads the token again with the
  // line counter where it was.
  Token t = peek(p, *line);
  if (t.kind == KL_TOK_RPAREN)
    return lex(p, line).next;
  for (;;) {
    t = lex(p, line);
    if (t.kind == KL_TOK_ELLIPSIS || t.kind == KL_TOK_IDENT) {
      // "..." must come last: in "(int a, ..., int b)" the comma is still accepted, and b is
      // refused here.
      if (ellipsis) {
        KLScriptMsgDot(st, "function definition syntax error");
        return nullptr;
      }
    }
    if (t.kind == KL_TOK_ELLIPSIS) {
      ellipsis = true;
      if (execute) {
        // A null type marks the "..." member. It cannot be mistaken for a parameter, since a
        // parameter without a known type is refused below.
        if (!(*tail = newMember(nullptr, nullptr)))
          return nullptr;
        tail = &(*tail)->next;
      }
      p = t.next;
    } else if (t.kind == KL_TOK_IDENT) {
      KLScriptType* base = execute ? KLScriptTypeFind(st, t.value.s, identLength(t)) : nullptr;
      if (execute && !base) {
        KLScriptMsgLine(st, "unknown parameter type", *line);
        return nullptr;
      }
      char* pname = nullptr;
      KLScriptDeclStep* psteps = nullptr;
      p = parseDeclarator(t.next, st, line, execute, &pname, &psteps);
      if (!p)
        return nullptr;
      if (execute) {
        // The steps are applied here as KLScriptDeclaratorApply does it, but straight from the
        // list, as a parameter's declarator is not put on the value stack.
        KLScriptDeclRecord rec{pname, psteps};
        KLScriptType* type = base;
        int ok = 1;
        for (KLScriptDeclStep* s = rec.steps; s && ok; s = s->next) {
          if (s->kind == KL_TYPE_POINTER)
            type = KLScriptTypeDerive(st, type, KL_TYPE_POINTER, 0);
          else if (s->kind == KL_TYPE_ARRAY)
            type = KLScriptTypeIndirect(type) ? nullptr : KLScriptTypeArray(st, type, s->count);
          else {
            bool variadic = false;
            KLScriptMember** q = &s->params;
            // Unlinks the "..." member from this function's own list and keeps it as a flag. q is
            // the link to the current member, so removing the first one needs no special case.
            while (*q) {
              if (!(*q)->type) {
                KLScriptMember* dots = *q;
                *q = dots->next;
                free(dots);
                variadic = true;
              } else {
                q = &(*q)->next;
              }
            }
            type = KLScriptTypeFunction(st, type, s->params, variadic);
            // The list now goes with the function type; clearing the pointer keeps freeSteps from
            // releasing it.
            s->params = nullptr;
          }
          ok = type != nullptr;
        }
        freeSteps(rec.steps);
        // Until newMember takes it over, pname belongs to this loop and has to be freed on
        // failure.
        if (!ok) {
          free(pname);
          KLScriptMsgLine(st, "type definition syntax error", *line);
          return nullptr;
        }
        if (!(*tail = newMember(pname, type)))
          return nullptr;
        tail = &(*tail)->next;
      } else {
        free(pname);
        freeSteps(psteps);
      }
    } else {
      KLScriptMsgLine(st, "Syntax error", *line);
      return nullptr;
    }
    t = lex(p, line);
    if (t.kind == KL_TOK_RPAREN)
      return t.next;
    if (t.kind != KL_TOK_COMMA) {
      KLScriptMsgLine(st, "Syntax error", *line);
      return nullptr;
    }
    p = t.next;
  }
}

// A C declarator. The steps come out in the order they apply to the base
// type: the pointers of a level, then its suffixes from the right, then the
// steps of a parenthesised inner declarator.
const char* parseDeclarator(const char* p, KLScriptState* st, int32_t* line, int execute, char** name,
                            KLScriptDeclStep** steps)
{
  *name = nullptr;
  *steps = nullptr;
  // The nesting count is raised here and must be lowered on each way out below; a refused entry
  // returns without lowering it.
  if (!KLScriptNestEnter(st, *line))
    return nullptr;
  int pointers = 0;
  char* innerName = nullptr;
  KLScriptDeclStep* inner = nullptr;
  // Each new suffix goes in front of the earlier ones. For a[2][3] the list is [3], [2], so the
  // base type first becomes an array of 3 and then an array of 2 of those.
  KLScriptDeclStep* suffixes = nullptr;  // rightmost first
  bool haveName = false, haveInner = false;
  const char* result = nullptr;
  for (;;) {
    // Kept so that the token ending the declarator can be handed back unread, with its line count
    // undone.
    int32_t before = *line;
    Token t = lex(p, line);
    // A '*' counts only at the front. After a name, an inner declarator or a suffix it falls
    // through to the syntax error below.
    if (isOp(t, KL_OP_MUL) && !haveName && !haveInner && !suffixes) {
      ++pointers;
      p = t.next;
      continue;
    }
    if (t.kind == KL_TOK_IDENT && !haveName && !haveInner && !suffixes) {
      if (execute && !(innerName = static_cast<char*>(malloc(size_t(identLength(t)) + 1))))
        goto fail;
      // In skip mode nothing was allocated and innerName stays null; haveName alone records that a
      // name was seen.
      if (innerName) {
        memcpy(innerName, t.value.s, size_t(identLength(t)));
        innerName[identLength(t)] = 0;
      }
      haveName = true;
      p = t.next;
      continue;
    }
    // A '(' with nothing but pointers before it opens an inner declarator, as in (*f)(int). After
    // a name, an inner declarator or a suffix, the next test takes it for a parameter list.
    if (t.kind == KL_TOK_LPAREN && !haveName && !haveInner && !suffixes) {
      const char* q = parseDeclarator(t.next, st, line, execute, &innerName, &inner);
      if (!q)
        goto fail;
      // The inner call stops in front of its ')' without consuming it, so the bracket is read
      // here.
      Token c = lex(q, line);
      if (c.kind != KL_TOK_RPAREN) {
        KLScriptMsgLine(st, "missing ')'", *line);
        goto fail;
      }
      haveInner = true;
      p = c.next;
      continue;
    }
    if (t.kind == KL_TOK_LPAREN) {
      KLScriptMember* params = nullptr;
      const char* q = parseParams(t.next, st, line, execute, &params);
      if (!q)
        goto fail;
      KLScriptDeclStep* s = execute ? newStep(KL_TYPE_FUNCTION) : nullptr;
      if (execute && !s) {
        // params is not yet attached to a step, so the cleanup at fail would not reach it.
        KLScriptMembersFree(params);
        goto fail;
      }
      if (s) {
        s->params = params;
        s->next = suffixes;
        suffixes = s;
      }
      p = q;
      continue;
    }
    if (t.kind == KL_TOK_LBRACKET) {
      int32_t base = st->count;
      const char* q = KLScriptExpression(t.next, st, line, execute);
      if (!q)
        goto fail;
      Token c = lex(q, line);
      if (c.kind != KL_TOK_RBRACKET) {
        KLScriptPopTo(st, base);
        KLScriptMsgLine(st, "type definition syntax error", *line);
        goto fail;
      }
      if (execute) {
        KLScriptType* it;
        KLScriptValue* iv;
        int32_t count = 0;
        // The tests run in this order because count is set by the conversion. A size of 0, a
        // negative one or one that does not convert to an integer is refused.
        bool ok = KLScriptEntryValue(st, &st->stack[st->count - 1], &it, &iv) &&
                  KLScriptConvert(st, &count, klTypeInteger, iv, it) && count > 0;
        // Popped only after the conversion, because iv may point into the entry itself.
        KLScriptPopTo(st, base);
        if (!ok) {
          KLScriptMsgLine(st, "illegal index", *line);
          goto fail;
        }
        KLScriptDeclStep* s = newStep(KL_TYPE_ARRAY);
        if (!s)
          goto fail;
        s->count = uint32_t(count);
        s->next = suffixes;
        suffixes = s;
      }
      p = c.next;
      continue;
    }
    // These tokens end a declarator but belong to the caller, so p and the line are left in front
    // of them. A missing name is no error here: parameters may go without one, and callers that
    // need one test for it.
    if (isOp(t, KL_OP_ASSIGN) || t.kind == KL_TOK_SEMI || t.kind == KL_TOK_COMMA || t.kind == KL_TOK_RPAREN ||
        t.kind == KL_TOK_LBRACE || t.kind == KL_TOK_END) {
      *line = before;
      result = p;
      break;
    }
    if (t.kind == KL_TOK_OP)
      KLScriptMsgLine(st, "Syntax error", *line);
    else
      KLScriptMsgDot(st, "type definition syntax error");
    goto fail;
  }
  if (execute) {
    // Pointers first, then suffixes from the right, then the inner steps.
    KLScriptDeclStep* head = nullptr;
    // For "int *a[3]" the steps are pointer, then array: an array of 3 pointers. For "int (*a)[3]"
    // the pointer is an inner step and comes after the array: a pointer to an array of 3.
    KLScriptDeclStep** tail = &head;
    for (int i = 0; i < pointers; ++i) {
      KLScriptDeclStep* s = newStep(KL_TYPE_POINTER);
      if (!s) {
        // head holds just the new pointer steps at this point. The suffixes and inner steps are
        // not linked to it yet and are freed separately at fail.
        freeSteps(head);
        goto fail;
      }
      *tail = s;
      tail = &s->next;
    }
    *tail = suffixes;
    // Moves to the end of the suffixes, so that the inner declarator's steps are applied last.
    while (*tail)
      tail = &(*tail)->next;
    *tail = inner;
    *steps = head;
    *name = innerName;
  } else {
    free(innerName);
  }
  KLScriptNestLeave(st);
  return result;
fail:
  // What was gathered is still held by the locals, and the caller's *name and *steps are still
  // null, so nothing is released twice.
  free(innerName);
  freeSteps(inner);
  freeSteps(suffixes);
  KLScriptNestLeave(st);
  return nullptr;
}

// Types of a type definition that has no name of its own get a named copy,
// so that other variables of the anonymous type keep their identity.
KLScriptType* namedCopy(KLScriptState* st, KLScriptType* t, const char* name)
{
  auto* c = static_cast<KLScriptType*>(calloc(1, sizeof(KLScriptType)));
  if (!c)
    return nullptr;
  c->name = strdup(name);
  // Of the flags only the variadic one is carried over; the others concern the original type and
  // not its copy.
  c->flags = t->flags & KL_TYPE_VARIADIC;
  c->kind = t->kind;
  c->base = t->base;
  c->count = t->count;
  c->size = t->size;
  KLScriptMember** tail = &c->members;
  for (KLScriptMember* m = t->members; m; m = m->next) {
    // Member names are duplicated so that each type owns its own; the member types are shared.
    KLScriptMember* n = newMember(m->name ? strdup(m->name) : nullptr, m->type);
    if (!n)
      break;
    *tail = n;
    tail = &n->next;
  }
  // The copy joins the same kind of list as its original, global or local.
  if (KLScriptTypeIsGlobal(t))
    KLScriptTypeAddGlobal(c);
  else
    KLScriptTypeAddLocal(st, c);
  return c;
}

// Moves a local type (and pointers to it) into the global list.
void makeGlobal(KLScriptState* st, KLScriptType* t)
{
  // p is the link to the current type. x is unlinked before KLScriptTypeAddGlobal puts it in
  // another list, and p then stays where it is, as it already refers to the following type.
  for (KLScriptType** p = &st->localTypes; *p;) {
    KLScriptType* x = *p;
    if (x == t || (x->kind == KL_TYPE_POINTER && KLScriptTypeResolve(x)->base == t)) {
      *p = x->next;
      KLScriptTypeAddGlobal(x);
    } else {
      p = &x->next;
    }
  }
}

bool memberGlobal(KLScriptType* m, KLScriptType* self)
{
  // Following pointers down to the struct being defined lets "Node* next" count as global while
  // Node itself is still local; the struct is made global right after this check. Other members
  // must already be global.
  for (KLScriptType* t = m; t; t = t->kind == KL_TYPE_POINTER ? t->base : nullptr)
    if (t == self)
      return true;
  return KLScriptTypeIsGlobal(m);
}

// Reads "{ fields } Name" and leaves the ';' to parseTypedef. The name comes last, so the fields
// are gathered in a list first and attached to a type only at the end.
const char* parseStruct(const char* p, KLScriptState* st, int32_t* line, int execute)
{
  Token t = lex(p, line);
  if (t.kind != KL_TOK_LBRACE) {
    KLScriptMsgDotLine(st, "illegal structure definition", *line);
    return nullptr;
  }
  p = t.next;
  KLScriptMember* members = nullptr;
  KLScriptMember** tail = &members;
  // Kept in 64 bits so that a sum too large for the type's 32-bit size is noticed after the last
  // field.
  uint64_t size = 0;
  for (;;) {
    t = lex(p, line);
    if (t.kind == KL_TOK_RBRACE)
      break;
    if (t.kind == KL_TOK_ERROR) {
      KLScriptMsgLine(st, "lexical error", *line);
      KLScriptMembersFree(members);
      return nullptr;
    }
    if (t.kind != KL_TOK_IDENT) {
      KLScriptMsg(st, "Syntax error");
      KLScriptMembersFree(members);
      return nullptr;
    }
    KLScriptType* base = nullptr;
    if (execute) {
      base = KLScriptTypeFind(st, t.value.s, identLength(t));
      if (!base) {
        // A name not yet defined: an empty type, so that a pointer member
        // can refer to the struct being defined.
        std::string n(t.value.s, size_t(identLength(t)));
        base = KLScriptTypeNew(st, n.c_str(), KL_TYPE_STRUCT);
        if (!base) {
          KLScriptMsg(st, "Memory allocation error");
          KLScriptMembersFree(members);
          return nullptr;
        }
      }
    }
    p = t.next;
    // One round per declarator, so "T a, *b;" gives two fields from the same base type.
    for (;;) {
      p = KLScriptDeclarator(p, st, line, execute);
      if (!p) {
        KLScriptMembersFree(members);
        return nullptr;
      }
      if (execute) {
        char* name = nullptr;
        KLScriptType* type = nullptr;
        // Takes the record that KLScriptDeclarator left on the stack. A field without a name is
        // refused; name belongs to this function until newMember gets it.
        if (!KLScriptDeclaratorApply(st, base, &name, &type) || !name) {
          free(name);
          KLScriptMsgLine(st, "type definition syntax error", *line);
          KLScriptMembersFree(members);
          return nullptr;
        }
        // An empty type made for an undefined name still has size 0, so a struct cannot contain
        // itself by value.
        if (type->size == 0) {
          KLScriptMsgNameLine(st, "illegal structure field", name, *line);
          free(name);
          KLScriptMembersFree(members);
          return nullptr;
        }
        // Sizes are simply added up, with no padding: fields of 1 and 4 bytes make a struct of 5.
        size += type->size;
        if (!(*tail = newMember(name, type))) {
          KLScriptMembersFree(members);
          return nullptr;
        }
        tail = &(*tail)->next;
      }
      t = lex(p, line);
      if (t.kind == KL_TOK_COMMA) {
        p = t.next;
        continue;
      }
      if (t.kind == KL_TOK_SEMI) {
        p = t.next;
        break;
      }
      KLScriptMsgLine(st, "type definition syntax error", *line);
      KLScriptMembersFree(members);
      return nullptr;
    }
  }
  // t is still the '}' that ended the field loop.
  p = t.next;
  t = lex(p, line);
  if (t.kind != KL_TOK_IDENT) {
    KLScriptMsgDot(st, "type definition syntax error");
    KLScriptMembersFree(members);
    return nullptr;
  }
  p = t.next;
  // In skip mode the name is required by the syntax, but no type is created.
  if (!execute)
    return p;
  if (size > UINT32_MAX) {
    KLScriptMsgLine(st, "type definition syntax error", *line);
    KLScriptMembersFree(members);
    return nullptr;
  }
  std::string name(t.value.s, size_t(identLength(t)));
  KLScriptType* s = KLScriptTypeFind(st, name.c_str());
  // In "struct { Node* next; } Node" the field has already created an empty Node. That same object
  // is filled in here, so the field's pointer leads to the finished struct. A name held by a
  // completed type gets a new type instead.
  bool placeholder = s && s->kind == KL_TYPE_STRUCT && s->size == 0 && !s->members;
  if (!placeholder && !(s = KLScriptTypeNew(st, name.c_str(), KL_TYPE_STRUCT))) {
    KLScriptMembersFree(members);
    KLScriptMsg(st, "Memory allocation error");
    return nullptr;
  }
  uint32_t count = 0;
  bool global = true;
  // The check needs s, since a pointer to the struct itself is allowed in a global definition.
  for (KLScriptMember* m = members; m; m = m->next, ++count)
    global = global && memberGlobal(m->type, s);
  s->members = members;
  s->count = count;
  s->size = uint32_t(size);
  // A global struct may consist only of global types and pointers leading to itself. Otherwise an
  // error is reported, but p is still returned, so reading goes on behind the definition.
  if (st->globalMode) {
    if (global) {
      if (!KLScriptTypeIsGlobal(s))
        makeGlobal(st, s);
    } else {
      KLScriptError(st, "%sillegal global type '%s' definition: structure has local type fields", KL_MSG_PREFIX,
                    name.c_str());
      if (placeholder)
        s->size = 0;
    }
  }
  return p;
}

// Both forms, "struct {...} Name" and "Type declarator", come together at the closing ';'. The
// result is the text after it, or null after a reported error.
const char* parseTypedef(const char* p, KLScriptState* st, int32_t* line, int execute)
{
  Token t = lex(p, line);
  const char* after;
  if (t.kind == KL_TOK_STRUCT) {
    after = parseStruct(t.next, st, line, execute);
    if (!after)
      return nullptr;
  } else {
    KLScriptType* base = t.kind == KL_TOK_IDENT ? KLScriptTypeFind(st, t.value.s, identLength(t)) : nullptr;
    if (!base) {
      KLScriptMsgDotLine(st, "type definition syntax error", *line);
      return nullptr;
    }
    after = KLScriptDeclarator(t.next, st, line, execute);
    if (!after)
      return nullptr;
    if (execute) {
      char* name = nullptr;
      KLScriptType* type = nullptr;
      // The declarator supplies both the new type's name and the steps from the base type; without
      // a name there is nothing to define.
      if (!KLScriptDeclaratorApply(st, base, &name, &type) || !name) {
        free(name);
        KLScriptMsg(st, "type definition syntax error");
        return nullptr;
      }
      KLScriptType* named;
      // "typedef int T" reaches a type that has a name already, so T becomes an alias of it. A
      // type built by the declarator and still nameless is copied under the new name.
      if (!type->name) {
        named = namedCopy(st, type, name);
      } else {
        named = KLScriptTypeDerive(st, type, KL_TYPE_ALIAS, 1);
        if (named)
          named->name = strdup(name);
      }
      // The named type has its own duplicate of the name, so this one is released whether or not
      // the type could be made.
      free(name);
      if (!named) {
        KLScriptMsg(st, "Memory allocation error");
        return nullptr;
      }
    }
  }
  t = lex(after, line);
  if (t.kind != KL_TOK_SEMI) {
    KLScriptMsgLine(st, "type definition syntax error", *line);
    return nullptr;
  }
  return t.next;
}

// --- Declarations --------------------------------------------------------------

void assignInitial(KLScriptState* st, KLScriptVariable* var, KLScriptStackEntry* e)
{
  KLScriptType* t;
  KLScriptValue* v;
  if (!KLScriptEntryValue(st, e, &t, &v))
    return;
  // The new value is completed in tmp before the old one is destroyed, because v may refer to the
  // variable being set.
  KLScriptValue tmp{};
  if (KLScriptTypeIndirect(var->type) && !(tmp.p = KLScriptStorageNew(st, var->type->size)))
    return;
  // A failed conversion is reported and the store below still takes place, with what tmp holds by
  // then.
  if (!KLScriptConvert(st, &tmp, var->type, v, t))
    KLScriptError(st, "%scan't assign %s to %s", KL_MSG_PREFIX, KLScriptTypeName(t), KLScriptTypeName(var->type));
  void* place = KLScriptSlotData(var->type, &var->value);
  KLScriptPlaceDestroy(st, var->type, place);
  if (KLScriptTypeIndirect(var->type)) {
    // The bytes move over to the variable's storage together with whatever they refer to, so only
    // the temporary block is freed and its contents are not destroyed.
    memcpy(place, tmp.p, var->type->size);
    free(tmp.p);
  } else {
    memcpy(place, &tmp, var->type->size > 16 ? 16 : var->type->size);
  }
  if (var->type->kind == KL_TYPE_FUNCTION)
    KLScriptSpecialsChanged();
}

// Skips to the ';' that ends a declaration (after a declarator that could not
// be used).
const char* skipDeclaration(const char* p, KLScriptState* st, int32_t* line)
{
  for (;;) {
    int32_t before = *line;
    Token t = lex(p, line);
    if (t.kind == KL_TOK_SEMI)
      return t.next;
    if (t.kind == KL_TOK_END) {
      *line = before;
      // The end of the text is left unread for the enclosing statement list, which decides whether
      // it may end there.
      return p;
    }
    (void)st;
    p = t.next;
  }
}

// Reads what follows the base type: declarators separated by commas, each with an optional
// initializer, or a function body. base is null for "anytype". Returns the text after the ';' or
// the body, null on an error that ends the list.
const char* parseDeclaration(const char* p, KLScriptState* st, int32_t* line, int execute, KLScriptType* base,
                             bool global)
{
  // A refused "#global" only reports; the declaration goes on with globalMode unset.
  if (global && execute) {
    if (st->globalsAllowed && st->trusted)
      st->globalMode = 1;
    else
      KLScriptMsg(st, "Global definitions are disabled.");
  }
  const char* result = nullptr;
  for (;;) {
    int32_t base0 = st->count;
    p = KLScriptDeclarator(p, st, line, execute);
    if (!p)
      break;
    KLScriptVariable* var = nullptr;
    KLScriptType* type = nullptr;
    if (execute) {
      char* name = nullptr;
      // KLScriptDeclarator must have left exactly one entry, its record. If the record cannot be
      // used, the rest is skipped up to a ';' and the script continues with the next statement.
      if (st->count != base0 + 1 || !KLScriptDeclaratorApply(st, base, &name, &type) || !name) {
        free(name);
        KLScriptPopTo(st, base0);
        KLScriptMsg(st, "type definition syntax error");
        result = skipDeclaration(p, st, line);
        break;
      }
      // The variable is created before its initializer is read. If that fails, var stays null and
      // the rest is still parsed, without storing anything.
      var = KLScriptVarCreate(st, name, type);
      free(name);
      if (!var)
        KLScriptMsg(st, "Memory allocation error");
    }
    Token t = lex(p, line);
    if (t.kind == KL_TOK_SEMI) {
      result = t.next;
      break;
    }
    if (t.kind == KL_TOK_COMMA) {
      p = t.next;
      continue;
    }
    if (isOp(t, KL_OP_ASSIGN)) {
      const char* q = KLScriptInitializer(st, t.next, line, execute, var, type);
      if (!q)
        break;
      t = lex(q, line);
      if (t.kind == KL_TOK_SEMI) {
        result = t.next;
        break;
      }
      if (t.kind == KL_TOK_COMMA) {
        p = t.next;
        continue;
      }
      KLScriptMsgLine(st, "illegal or unsupported initializer", *line);
      break;
    }
    // In skip mode type is null, so execute has to be tested before the type's kind.
    if (t.kind == KL_TOK_LBRACE && (!execute || type->kind == KL_TYPE_FUNCTION)) {
      // A function body: read once in skip mode to find its end, kept as text.
      const char* body = t.start;
      int32_t bodyLine = *line;
      // The text starts at '{' and block is 0, so exactly one compound statement is read. Syntax
      // errors in a body thus show up at its definition, and end is just behind the '}'.
      const char* end = KLScriptStatements(body, st, line, 0, 0, 0);
      if (!end)
        break;
      if (var) {
        size_t n = size_t(end - body);
        // The body is copied because the function can be called after the text it was read from
        // has been released, as parseInclude does with a file's text.
        char* text = static_cast<char*>(KLScriptMalloc(n + 1));
        if (!text) {
          KLScriptMsg(st, "Memory allocation error");
        } else {
          memcpy(text, body, n);
          text[n] = 0;
          var->value = KLScriptValue{};
          // ptr holds text here and not code; the tag and scriptDefined are set along with it to
          // mark that, and the line is where the body starts.
          var->value.fn.ptr = text;
          var->value.fn.line = bodyLine;
          var->value.fn.tag = KL_SCRIPT_BODY_TAG;
          var->scriptDefined = 1;
        }
      }
      // A body ends the declaration: no ';' is needed and no further declarator may follow.
      result = end;
      break;
    }
    KLScriptMsgLine(st, "Syntax error", *line);
    break;
  }
  // The loop above is left by break alone, so errors pass here too and globalMode cannot leak into
  // the next statement.
  st->globalMode = 0;
  if (execute)
    KLScriptBindHooks();
  return result;
}

// --- #include ------------------------------------------------------------------

const char* parseInclude(const char* p, KLScriptState* st, int32_t* line, int execute)
{
  // The operand is the rest of the line, read as if it ended with ';'.
  const char* end = p;
  // The newline itself is not consumed, so the caller's next token counts it.
  while (*end && *end != '\n')
    ++end;
  std::string operand(p, size_t(end - p));
  operand += ';';
  int32_t here = *line;
  int32_t base = st->count;
  // An operand that cannot be parsed ends the list. The failures below, such as a file that will
  // not open, only report and return end, so the script continues after the line.
  if (!KLScriptExpression(operand.c_str(), st, &here, execute))
    return nullptr;
  if (!execute)
    return end;
  int32_t at = *line;
  // Stops a file that includes itself, directly or through others.
  if (st->includeDepth >= KL_SCRIPT_MAX_INCLUDE) {
    KLScriptMsgDotLine(st, "#include nesting level is too much, #include ignored", at);
    KLScriptPopTo(st, base);
    return end;
  }
  KLScriptType* t;
  KLScriptValue* v;
  char* name = nullptr;
  if (!KLScriptEntryValue(st, &st->stack[st->count - 1], &t, &v) ||
      !KLScriptConvert(st, &name, klTypeString, v, t) || !name) {
    KLScriptMsgDotLine(st, "illegal 'execute' or '#include' parameter", at);
    KLScriptFreeMem(name);
    KLScriptPopTo(st, base);
    return end;
  }
  // name is a string of its own by now and is still needed for the messages below, so the stack
  // can be cut back first.
  KLScriptPopTo(st, base);
  FILE* f = fopen(name, "rb");
  char* text = nullptr;
  if (!f) {
    KLScriptError(st, "%s%s: '%s' (%s %d)", KL_MSG_PREFIX, "Cannot open include file", name, "line", at);
  } else {
    // Stays -1 when the seek fails, which the next test refuses just as it does a failed ftell.
    long length = -1;
    if (fseek(f, 0, SEEK_END) == 0)
      length = ftell(f);
    if (length < 0 || length > kMaxIncludeBytes || fseek(f, 0, SEEK_SET) != 0) {
      // An oversized file sets no errno, so a fitting code is supplied for the message.
      int err = length > kMaxIncludeBytes ? EFBIG : errno;
      KLScriptError(st, "%s%s: '%s' (%s %d): %s", KL_MSG_PREFIX, "Cannot open include file", name, "line", at,
                    strerror(err));
    } else if (!(text = static_cast<char*>(KLScriptMalloc(size_t(length) + 2)))) {
      KLScriptMsgDotLine(st, "Memory allocation error", at);
    } else if (fread(text, 1, size_t(length), f) != size_t(length)) {
      KLScriptError(st, "%s%s: '%s' (%s %d)", KL_MSG_PREFIX, "Cannot open include file", name, "line", at);
      KLScriptFreeMem(text);
      text = nullptr;
    } else {
      // The two bytes allocated beyond the file's length hold these terminators; an empty file
      // becomes an empty statement list.
      text[length] = 0;
      text[length + 1] = 0;
    }
    // Closed before the text is run, so nested includes do not keep a file open at each level.
    fclose(f);
  }
  if (text) {
    ++st->includeDepth;
    // The file counts its own lines from 1 and leaves the includer's counter alone. inLoop is 0,
    // so a break in it does not end a loop around the #include; a return does set st->returnFlag,
    // which the including list obeys as well.
    int32_t inner = 1;
    const char* r = KLScriptStatements(text, st, &inner, 1, 1, 0);
    --st->includeDepth;
    if (!r)
      KLScriptError(st, "%s%s: file '%s' (%s %d)", KL_MSG_PREFIX, "error in external script execution", name,
                    "line", at);
    KLScriptFreeMem(text);
  }
  KLScriptFreeMem(name);
  // An error in the file has only been reported; the including script stops just when the whole
  // run is aborted.
  if (st->aborted)
    return nullptr;
  return end;
}

// --- Control statements ------------------------------------------------------

// The statement after a complete expression statement: ';', or the end of the
// list.
const char* endOfExpression(const char* e, KLScriptState* st, int32_t* line)
{
  // A ';' is consumed, but a token that ends the list is left with its line for the list to read.
  // This lets the last expression of a block go without a ';'.
  int32_t before = *line;
  Token t = lex(e, line);
  switch (KLScriptStatementEndOf(t.kind)) {
  case KL_STMT_NEXT:
    return t.next;
  case KL_STMT_LIST_END:
    *line = before;
    return e;
  case KL_STMT_SYNTAX_ERROR:
    break;
  }
  KLScriptMsgDot(st, "Syntax error");
  return nullptr;
}

// An "else if" chain is read in a loop: each branch is a body of this if,
// not a level deeper.
const char* parseIf(const char* p, KLScriptState* st, int32_t* line, int execute, int inLoop)
{
  for (;;) {
    Token t = lex(p, line);
    if (t.kind != KL_TOK_LPAREN) {
      KLScriptMsgDot(st, "illegal 'if' statement syntax");
      return nullptr;
    }
    int32_t base = st->count;
    const char* e = KLScriptExpression(t.next, st, line, execute);
    if (!e)
      return nullptr;
    int cond = 0;
    // An expression that left nothing on the stack makes the condition false, and condition() is
    // not asked to read a missing entry.
    if (execute && st->count > base) {
      cond = condition(st);
      KLScriptPopTo(st, base);
    }
    int32_t before = *line;
    t = lex(e, line);
    if (t.kind == KL_TOK_RPAREN)
      e = t.next;
    else
      *line = before;
    // A branch not taken is still parsed with execute off; that is how its end, and a possible
    // else, are found.
    const char* q = KLScriptStatements(e, st, line, 0, execute && cond, inLoop);
    if (!q)
      return nullptr;
    before = *line;
    t = lex(q, line);
    if (t.kind != KL_TOK_ELSE) {
      *line = before;
      return q;
    }
    before = *line;
    Token next = lex(t.next, line);
    if (next.kind != KL_TOK_IF) {
      *line = before;
      return KLScriptStatements(t.next, st, line, 0, execute && !cond, inLoop);
    }
    p = next.next;
    // Once a branch has run, the rest of the chain is only read. With conditions 0, 1, 1 execute
    // goes 1, 1, 0, so the third condition is not computed and a final else does not run.
    execute = execute && !cond;
  }
}

const char* parseWhile(const char* p, KLScriptState* st, int32_t* line, int execute)
{
  Token t = lex(p, line);
  if (t.kind != KL_TOK_LPAREN) {
    KLScriptMsgDot(st, "illegal 'while' statement syntax");
    return nullptr;
  }
  // Each pass reads the condition and body again from the text, so both the position and its line
  // number are kept to go back to.
  const char* condStart = t.next;
  int32_t condLine = *line;
  for (;;) {
    *line = condLine;
    int32_t base = st->count;
    const char* e = KLScriptExpression(condStart, st, line, execute);
    if (!e)
      return nullptr;
    t = lex(e, line);
    if (t.kind != KL_TOK_RPAREN) {
      KLScriptPopTo(st, base);
      KLScriptMsgDot(st, "missing ')'");
      return nullptr;
    }
    int cond = execute ? condition(st) : 0;
    KLScriptPopTo(st, base);
    // A false condition still reads the body once without executing it, which yields the text and
    // the line behind the loop. A body running twice is therefore read three times.
    const char* q = KLScriptStatements(t.next, st, line, 0, cond, 1);
    if (!q)
      return nullptr;
    // After a return the flag is left set for the outer levels, and the returned value stays on
    // the stack.
    if (!cond || st->returnFlag)
      return q;
    if (st->breakFlag) {
      // Cleared here so that a break ends the innermost loop only. The rest of the body has been
      // read without executing, so q is already behind it.
      st->breakFlag = 0;
      return q;
    }
  }
}

// Expressions separated by ',' up to the token `last`.
const char* exprList(const char* p, KLScriptState* st, int32_t* line, int execute, uint32_t last,
                     const char* form)
{
  for (;;) {
    const char* e = exprDropped(p, st, line, execute);
    if (!e)
      return nullptr;
    Token t = lex(e, line);
    // The closing token is consumed, so the result points at what follows the list.
    if (t.kind == last)
      return t.next;
    if (t.kind != KL_TOK_COMMA) {
      KLScriptMsgDot(st, form);
      return nullptr;
    }
    p = t.next;
  }
}

const char* parseFor(const char* p, KLScriptState* st, int32_t* line, int execute)
{
  const char* form = "illegal 'for' statement syntax";
  Token t = lex(p, line);
  if (t.kind != KL_TOK_LPAREN) {
    KLScriptMsg(st, form);
    return nullptr;
  }
  // The initial expressions are the only part run by this first reading; they are not visited
  // again.
  const char* cond = exprList(t.next, st, line, execute, KL_TOK_SEMI, form);
  if (!cond)
    return nullptr;
  int32_t condLine = *line;
  // The condition and the step are first only read, to find the body.
  const char* e = KLScriptExpression(cond, st, line, 0);
  if (!e)
    return nullptr;
  t = lex(e, line);
  if (t.kind != KL_TOK_SEMI) {
    KLScriptMsgDotLine(st, form, *line);
    return nullptr;
  }
  const char* step = t.next;
  // The text runs condition, step, body, but execution goes condition, body, step. Each part
  // therefore has its own start and line, and the counter is set by hand before each one.
  int32_t stepLine = *line;
  const char* body = exprList(step, st, line, 0, KL_TOK_RPAREN, form);
  if (!body)
    return nullptr;
  int32_t bodyLine = *line;
  if (!execute)
    return KLScriptStatements(body, st, line, 0, 0, 1);
  // For "for (i = 0; i < 3; i = i + 1)" the condition is computed four times and the step three
  // times. The body executes three times and is read once more without executing, to find its end.
  for (;;) {
    *line = condLine;
    int32_t base = st->count;
    if (!KLScriptExpression(cond, st, line, 1))
      return nullptr;
    int c = condition(st);
    KLScriptPopTo(st, base);
    *line = bodyLine;
    const char* q = KLScriptStatements(body, st, line, 0, c, 1);
    if (!q)
      return nullptr;
    if (!c || st->returnFlag)
      return q;
    // Leaving here means that a break skips the step.
    if (st->breakFlag) {
      st->breakFlag = 0;
      return q;
    }
    // While the step runs the counter stands at the step's line, so that its errors are reported
    // there; afterwards it returns to the end of the body.
    int32_t afterBody = *line;
    *line = stepLine;
    if (!exprList(step, st, line, 1, KL_TOK_RPAREN, form))
      return nullptr;
    *line = afterBody;
  }
}

}  // namespace

// With execute on, a success leaves one KL_ENTRY_DECLARATOR entry on the stack holding the name
// and steps, to be taken by KLScriptDeclaratorApply. In skip mode nothing is pushed.
const char* KLScriptDeclarator(const char* text, KLScriptState* st, int32_t* line, int execute)
{
  char* name = nullptr;
  KLScriptDeclStep* steps = nullptr;
  const char* p = parseDeclarator(text, st, line, execute, &name, &steps);
  if (!p || !execute)
    return p;
  auto* rec = static_cast<KLScriptDeclRecord*>(calloc(1, sizeof(KLScriptDeclRecord)));
  if (!rec) {
    free(name);
    freeSteps(steps);
    KLScriptMsg(st, "Memory allocation error");
    return nullptr;
  }
  rec->name = name;
  rec->steps = steps;
  KLScriptValue v{};
  v.p = rec;
  if (!KLScriptPush(st, nullptr, &v, KL_ENTRY_DECLARATOR)) {
    // The stack did not take the record, so it has to be released here.
    KLScriptDeclaratorFree(rec);
    return nullptr;
  }
  return p;
}

// Builds the type by applying the recorded steps to base, and removes the record from the stack.
// On success *name belongs to the caller and may be null if the declarator had none; on failure
// both results are null.
int KLScriptDeclaratorApply(KLScriptState* st, KLScriptType* base, char** name, KLScriptType** type)
{
  *name = nullptr;
  *type = nullptr;
  if (!st->count || st->stack[st->count - 1].kind != KL_ENTRY_DECLARATOR) {
    KLScriptError(st, "%stoo few elements in stack after type expression.", KL_MSG_PREFIX);
    return 0;
  }
  auto* rec = static_cast<KLScriptDeclRecord*>(st->stack[st->count - 1].value.p);
  KLScriptType* t = base;
  bool ok = true;
  // For "int *a[3]" t goes from int to pointer to int, then to an array of 3 such pointers.
  for (KLScriptDeclStep* s = rec->steps; s && ok; s = s->next) {
    if (s->kind == KL_TYPE_FUNCTION) {
      bool variadic = false;
      KLScriptMember** q = &s->params;
      while (*q) {
        if (!(*q)->type) {
          KLScriptMember* dots = *q;
          *q = dots->next;
          free(dots);
          variadic = true;
        } else {
          q = &(*q)->next;
        }
      }
      // t may be null here, standing for an "anytype" result; after this step there is a real type
      // and further steps can follow.
      t = KLScriptTypeFunction(st, t, s->params, variadic);
      s->params = nullptr;
    } else if (!t) {
      ok = false;  // nothing but a function's result may be "anytype"
    } else if (s->kind == KL_TYPE_POINTER) {
      t = KLScriptTypeDerive(st, t, KL_TYPE_POINTER, 0);
    } else {
      // Elements that keep their storage apart cannot sit in an array.
      t = KLScriptTypeIndirect(t) ? nullptr : KLScriptTypeArray(st, t, s->count);
    }
    ok = ok && t;
  }
  *name = rec->name;
  // Detached first, because popping the entry releases the record and would take the name with it.
  rec->name = nullptr;
  KLScriptPop(st, st->count - 1);
  // A null base with no steps also ends here, so a plain variable cannot be "anytype".
  if (!ok || !t) {
    free(*name);
    *name = nullptr;
    return 0;
  }
  *type = t;
  return 1;
}

const char* KLScriptInitializer(KLScriptState* st, const char* text, int32_t* line, int execute,
                                KLScriptVariable* var, KLScriptType* type)
{
  // Only looked at, because the expression has to be read from its first token.
  Token t = peek(text, *line);
  if (!KLScriptStartsInitializer(t.kind)) {
    KLScriptMsgDot(st, "illegal or unsupported initializer");
    return nullptr;
  }
  int32_t base = st->count;
  const char* e = KLScriptExpression(text, st, line, execute);
  if (!e)
    return nullptr;
  if (execute) {
    // Resolved first, so that an alias of an array or struct is refused too. The refusal is just a
    // message: the expression has been read and the declaration continues behind it.
    KLScriptType* r = KLScriptTypeResolve(type);
    if (r && (r->kind == KL_TYPE_ARRAY || r->kind == KL_TYPE_STRUCT))
      KLScriptMsgLine(st, "illegal or unsupported initializer", *line);
    else if (var)
      assignInitial(st, var, &st->stack[st->count - 1]);
    KLScriptPopTo(st, base);
  }
  return e;
}

// With block set, reads statements up to a '}' or the end of the text, which is left for the
// caller; otherwise reads exactly one statement. With execute off it only finds the end. Returns
// the text after what was read, or null once an error has been reported. The parsers above call
// back into it for their bodies.
const char* KLScriptStatements(const char* text, KLScriptState* st, int32_t* line, int block, int execute,
                               int inLoop)
{
  if (!KLScriptNestEnter(st, *line))
    return nullptr;
  const char* p = text;
  const char* result = nullptr;
  bool global = false;
  for (;;) {
    // The flags live in st, so after a break or return inside a nested block each enclosing list
    // also turns to reading only, until a loop clears the break.
    if (execute && (st->breakFlag || st->returnFlag))
      execute = 0;  // the rest of the list is only read
    int32_t before = *line;
    Token t = lex(p, line);
    const char* q = nullptr;
    bool statement = true;
    switch (t.kind) {
    case KL_TOK_INT:
    case KL_TOK_FLOAT:
    case KL_TOK_STRING:
    case KL_TOK_UNSIGNED:
    case KL_TOK_ADDRESS:
    case KL_TOK_OP:
    expression: {
      *line = before;
      const char* e = exprDropped(p, st, line, execute);
      q = e ? endOfExpression(e, st, line) : nullptr;
      break;
    }
    case KL_TOK_IDENT: {
      // An identifier naming a type starts a declaration; any other starts an expression.
      // "anytype" has no type object, so it is matched by its spelling and passed on as a null
      // base.
      KLScriptType* type = KLScriptTypeFind(st, t.value.s, identLength(t));
      bool anytype = identIs(t, "anytype");
      if (!type && !anytype)
        goto expression;
      q = parseDeclaration(t.next, st, line, execute, type, global);
      global = false;
      break;
    }
    case KL_TOK_LPAREN: {
      const char* e = exprDropped(t.next, st, line, execute);
      if (e) {
        Token c = lex(e, line);
        if (c.kind == KL_TOK_RPAREN)
          q = c.next;
        else
          KLScriptMsgDot(st, "missing ')'");
      }
      break;
    }
    case KL_TOK_SEMI:
      global = false;
      st->globalMode = 0;
      q = t.next;
      break;
    case KL_TOK_LBRACE: {
      // The inner list stops in front of its '}' and accepts the end of the text as well, so the
      // bracket is checked here.
      const char* e = KLScriptStatements(t.next, st, line, 1, execute, inLoop);
      if (e) {
        Token c = lex(e, line);
        if (c.kind == KL_TOK_RBRACE)
          q = c.next;
        else
          KLScriptMsgDot(st, "missing '}'");
      }
      break;
    }
    case KL_TOK_IF:
      q = parseIf(t.next, st, line, execute, inLoop);
      break;
    case KL_TOK_WHILE:
      q = parseWhile(t.next, st, line, execute);
      break;
    case KL_TOK_FOR:
      q = parseFor(t.next, st, line, execute);
      break;
    case KL_TOK_RETURN: {
      const char* e = KLScriptExpression(t.next, st, line, execute);
      // Set after the value has been computed; the expression is not dropped as in an ordinary
      // statement.
      if (e && execute)
        st->returnFlag = 1;  // the value stays on the stack for the caller
      q = e ? endOfExpression(e, st, line) : nullptr;
      break;
    }
    case KL_TOK_BREAK: {
      // Outside a loop a break is accepted but has no effect, so the flag cannot stay set with no
      // loop to clear it.
      if (execute && inLoop)
        st->breakFlag = 1;
      q = endOfExpression(t.next, st, line);
      break;
    }
    case KL_TOK_TYPEDEF:
      if (global && execute) {
        if (st->globalsAllowed && st->trusted)
          st->globalMode = 1;
        else
          KLScriptMsg(st, "Global definitions are disabled.");
      }
      q = parseTypedef(t.next, st, line, execute);
      // Reset also when the definition failed, so that later local types are not made global.
      st->globalMode = 0;
      global = false;
      break;
    case KL_TOK_GLOBAL:
      global = true;
      // "#global" is a prefix: it must neither clear the flag below nor count as the one statement
      // a non-block call is to read.
      statement = false;
      q = t.next;
      break;
    case KL_TOK_INCLUDE:
      q = parseInclude(t.next, st, line, execute);
      break;
    case KL_TOK_END:
    case KL_TOK_RBRACE:
      *line = before;
      // Ending here is normal for a list. When a single statement was wanted, as for the body of
      // an if, it is an error and result stays null.
      if (block) {
        result = p;
      } else {
        KLScriptMsgLineDot(st, "unexpected '}' or end of text", *line);
      }
      KLScriptNestLeave(st);
      return result;
    // q stays null in this case and the default one, which leads to the error exit below.
    case KL_TOK_ERROR:
      KLScriptMsgLineDot(st, "lexical error", *line);
      break;
    default:
      KLScriptMsgDot(st, "Syntax error");
      break;
    }
    if (!q) {
      KLScriptNestLeave(st);
      return nullptr;
    }
    p = q;
    if (statement)
      global = false;  // "#global" is for the statement right after it only
    // A call for a single statement ends after the first one; a block goes on until its end token
    // returns from inside the switch.
    if (statement && !block)
      break;
  }
  KLScriptNestLeave(st);
  return p;
}
