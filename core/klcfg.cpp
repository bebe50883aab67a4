// Settings tree and configuration file.
//
// Numbers go to and come from the file through std::to_chars/from_chars, so
// the file reads the same under every locale (a decimal comma never enters).
#include "klcfg.h"

#include "klcore.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

KLCfgNode* g_pool[256];
int g_poolUsed = 0;

const char kDefaultSection[] = "GlobalSettings";
const char kProgramName[] = "Tavrin";

bool isPathSep(char c) { return c == '/' || c == '\\'; }
bool isLineBreak(char c) { return c == '\n' || c == '\r'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isValueType(int32_t t)
{
  switch (t) {
  case KL_CFG_CHAR: case KL_CFG_INT: case KL_CFG_FLOAT: case KL_CFG_TEXT:
  case KL_CFG_BYTES: case KL_CFG_SIZED_BYTES: case KL_CFG_DOUBLE:
    return true;
  default:
    return false;
  }
}

// Name equality without regard to case, against n characters of s.
bool sameName(const char* name, const char* s, size_t n)
{
  for (size_t i = 0; i < n; ++i) {
    const unsigned char a = static_cast<unsigned char>(name[i]);
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (!a || tolower(a) != tolower(b)) return false;
  }
  return name[n] == 0;
}

// One component of a section path.
struct Part {
  const char* s;
  size_t n;
};

bool nextPart(const char*& pos, Part& part)
{
  while (*pos && isPathSep(*pos)) ++pos;
  if (!*pos) return false;
  part.s = pos;
  while (*pos && !isPathSep(*pos)) ++pos;
  part.n = static_cast<size_t>(pos - part.s);
  return true;
}

KLCfgNode* firstOf(KLCfgNode** tree, KLCfgNode* section) { return section ? section->child : *tree; }

KLCfgNode* findSection(KLCfgNode* n, const char* name, size_t len)
{
  for (; n; n = n->next)
    if (n->type == KL_CFG_SECTION && sameName(n->name, name, len)) return n;
  return nullptr;
}

KLCfgNode* findKey(KLCfgNode* n, const char* name, size_t len)
{
  for (; n; n = n->next)
    if (n->type != KL_CFG_SECTION && sameName(n->name, name, len)) return n;
  return nullptr;
}

KLCfgNode* newNode(const char* name, size_t len)
{
  auto* n = static_cast<KLCfgNode*>(calloc(1, sizeof(KLCfgNode)));
  if (!n) return nullptr;
  n->name = static_cast<char*>(malloc(len + 1));
  if (!n->name) {
    free(n);
    return nullptr;
  }
  memcpy(n->name, name, len);
  n->name[len] = 0;
  return n;
}

void freeNode(KLCfgNode* n)
{
  free(n->name);
  free(n->data);
  free(n->comment);
  free(n);
}

void linkFront(KLCfgNode** tree, KLCfgNode* section, KLCfgNode* n)
{
  KLCfgNode** head = section ? &section->child : tree;
  n->parent = section;
  n->prev = nullptr;
  n->next = *head;
  if (*head) (*head)->prev = n;
  *head = n;
}

// Links n after `after`, or at the end of the level when `after` is null.
void linkAfter(KLCfgNode** tree, KLCfgNode* section, KLCfgNode* after, KLCfgNode* n)
{
  KLCfgNode** head = section ? &section->child : tree;
  n->parent = section;
  if (!after) {
    after = *head;
    while (after && after->next) after = after->next;
  }
  if (!after) {
    n->prev = n->next = nullptr;
    *head = n;
    return;
  }
  n->prev = after;
  n->next = after->next;
  if (after->next) after->next->prev = n;
  after->next = n;
}

// A value ready to go into a node; owns its data until then.
struct Value {
  int32_t type = 0;
  int32_t value = 0;
  uint8_t* data = nullptr;
  double dval = 0;
  float fval = 0;

  Value() = default;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() { free(data); }

  void moveInto(KLCfgNode* n)
  {
    free(n->data);
    n->type = type;
    n->value = value;
    n->data = data;
    n->dval = dval;
    n->fval = fval;
    data = nullptr;
  }
};

// Copies len bytes into a new block (at least one byte, and a 0 after them).
uint8_t* copyBytes(const void* src, size_t len)
{
  auto* b = static_cast<uint8_t*>(malloc(len + 1));
  if (!b) return nullptr;
  if (len) memcpy(b, src, len);
  b[len] = 0;
  return b;
}

// ---- reading --------------------------------------------------------------

struct Reader {
  const char* p;
  const char* end;
};

struct Token {
  const char* s = nullptr;
  size_t n = 0;
  bool atEquals = false;  // ended at "=" (consumed), not at a line break or the end
};

void skipSpaceAndComments(Reader& r)
{
  for (;;) {
    while (r.p < r.end && (isBlank(*r.p) || isLineBreak(*r.p))) ++r.p;
    if (r.end - r.p >= 2 && r.p[0] == '/' && r.p[1] == '/') {
      while (r.p < r.end && !isLineBreak(*r.p)) ++r.p;
      continue;
    }
    return;
  }
}

void skipLine(Reader& r)
{
  while (r.p < r.end && !isLineBreak(*r.p)) ++r.p;
}

bool KLCfgNextToken(Reader& r, Token& t)
{
  skipSpaceAndComments(r);
  if (r.p >= r.end) return false;
  t.s = r.p;
  while (r.p < r.end && *r.p != '=' && !isLineBreak(*r.p)) ++r.p;
  t.n = static_cast<size_t>(r.p - t.s);
  t.atEquals = r.p < r.end && *r.p == '=';
  if (t.atEquals) ++r.p;
  return true;
}

// Start of the number in [s, e): blanks and a plus sign skipped.
const char* numberStart(const char* s, const char* e)
{
  while (s < e && isBlank(*s)) ++s;
  if (e - s >= 2 && s[0] == '+' && s[1] >= '0' && s[1] <= '9') ++s;
  return s;
}

template <typename T> bool leadingInt(const char* s, const char* e, T& v, const char** stop = nullptr)
{
  s = numberStart(s, e);
  const auto r = std::from_chars(s, e, v);
  if (stop) *stop = r.ptr;
  return r.ec == std::errc();
}

template <typename T> bool leadingReal(const char* s, const char* e, T& v)
{
  s = numberStart(s, e);
  return std::from_chars(s, e, v, std::chars_format::general).ec == std::errc();
}

bool numberValue(char letter, const Token& t, Value& v)
{
  const char* e = t.s + t.n;
  switch (letter) {
  case 'c': {
    int64_t x;
    if (!leadingInt(t.s, e, x)) return false;
    v.type = KL_CFG_CHAR;
    v.value = static_cast<uint8_t>(x);
    return true;
  }
  case 'i':
    v.type = KL_CFG_INT;
    return leadingInt(t.s, e, v.value);
  case 'f':
    v.type = KL_CFG_FLOAT;
    return leadingReal(t.s, e, v.fval);
  case 'd':
    v.type = KL_CFG_DOUBLE;
    return leadingReal(t.s, e, v.dval);
  }
  return false;
}

// Only blanks and tabs between p and the end of its line (or of the text)?
bool blankToLineEnd(const char* p, const char* end)
{
  while (p < end && isBlank(*p)) ++p;
  return p >= end || isLineBreak(*p);
}

// A double-quoted text. A backslash before a double quote makes the quote a
// character, unless only blanks follow it on its line: then it closes the
// text, so a text may end with a backslash. Fails, reading nothing, when no
// quote opens the value or none closes it.
bool KLCfgQuotedText(Reader& r, Value& v)
{
  Reader s = r;
  skipSpaceAndComments(s);
  if (s.p >= s.end || *s.p != '"') return false;
  const char* p = s.p + 1;
  std::string text;
  for (;;) {
    if (p >= s.end) return false;
    const char c = *p;
    if (c == '"') {
      if (p[-1] == '\\' && !blankToLineEnd(p + 1, s.end)) {
        text.back() = '"';
        ++p;
        continue;
      }
      ++p;
      break;
    }
    text.push_back(c);
    ++p;
  }
  if (text.size() >= INT32_MAX) return false;
  v.data = copyBytes(text.data(), text.size());
  if (!v.data) return false;
  v.type = KL_CFG_TEXT;
  v.value = static_cast<int32_t>(text.size());
  r.p = p;
  return true;
}

// Decimal values separated by commas or blanks, up to a closing parenthesis.
// False on anything else.
bool byteValues(const char* s, const char* e, std::vector<uint8_t>& out, bool& closed)
{
  while (s < e) {
    const char c = *s;
    if (c == ',' || isBlank(c)) {
      ++s;
    } else if (c == ')') {
      closed = true;
      return true;
    } else {
      int64_t x;
      if (!leadingInt(s, e, x, &s)) return false;
      out.push_back(static_cast<uint8_t>(x));
      if (out.size() >= INT32_MAX) return false;
    }
  }
  return true;
}

// "(" then byte values up to a token that starts with ")". Fails, reading
// nothing, on a malformed list, so the entries after it stay readable.
bool KLCfgByteToken(Reader& r, Value& v)
{
  Reader s = r;
  Token t;
  if (!KLCfgNextToken(s, t) || t.n == 0 || t.s[0] != '(') return false;
  std::vector<uint8_t> bytes;
  bool closed = false;
  if (!byteValues(t.s + 1, t.s + t.n, bytes, closed)) return false;
  while (!closed) {
    if (t.atEquals || !KLCfgNextToken(s, t)) return false;
    if (!byteValues(t.s, t.s + t.n, bytes, closed)) return false;
  }
  if (t.atEquals) skipLine(s);
  v.data = copyBytes(bytes.data(), bytes.size());
  if (!v.data) return false;
  v.value = static_cast<int32_t>(bytes.size());
  r = s;
  return true;
}

// The keys and the sections of one section (or of the top level) by name,
// folded as names compare, while a text is read: searching the section's
// list for every entry made a file of many entries cost their square.
struct LevelIndex {
  std::unordered_map<std::string, KLCfgNode*> keys, sections;
};

std::string folded(const char* s, size_t n)
{
  std::string f(s, n);
  for (char& c : f) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return f;
}

// Made on first entry into a section; nodes are only added while reading,
// so an index stays true for the whole read. The first of equal names wins,
// as the list searches find it.
class ReadIndex {
public:
  explicit ReadIndex(KLCfgNode** tree) : m_tree(tree) {}
  LevelIndex& of(KLCfgNode* section)
  {
    auto [it, made] = m_levels.try_emplace(section);
    if (made)
      for (KLCfgNode* n = firstOf(m_tree, section); n; n = n->next)
        (n->type == KL_CFG_SECTION ? it->second.sections : it->second.keys).try_emplace(folded(n->name, strlen(n->name)), n);
    return it->second;
  }

private:
  KLCfgNode** m_tree;
  std::unordered_map<KLCfgNode*, LevelIndex> m_levels;
};

// One level of sections while reading: the section and the node that the
// previous entry at this level produced (new nodes go after it).
struct Level {
  KLCfgNode* section;
  KLCfgNode* last;
};

void storeValue(KLCfgNode** tree, ReadIndex& index, Level& lv, const char* name, size_t len, Value& v)
{
  auto& keys = index.of(lv.section).keys;
  std::string key = folded(name, len);
  auto it = keys.find(key);
  KLCfgNode* n = it == keys.end() ? nullptr : it->second;
  if (!n) {
    n = newNode(name, len);
    if (!n) return;
    linkAfter(tree, lv.section, lv.last, n);
    keys.emplace(std::move(key), n);
  }
  v.moveInto(n);
  lv.last = n;
}

// Sections within sections a settings file may hold. Deeper ones come only
// from a damaged file, and writing them back would indent every line by
// their depth.
constexpr size_t kMaxSectionDepth = 32;

void readText(KLCfgNode** tree, const char* text, size_t size)
{
  Reader r{text, text + size};
  std::vector<Level> levels{{nullptr, nullptr}};
  ReadIndex index(tree);
  // Sections opened past the depth limit: refused with all they hold.
  size_t refused = 0;
  Token t;
  while (KLCfgNextToken(r, t)) {
    if (t.n && t.s[0] == '}') {
      if (refused) --refused;
      else if (levels.size() > 1) levels.pop_back();
      if (t.atEquals) skipLine(r);
      continue;
    }
    // An entry is a type letter and a name, ended by "=".
    if (!t.atEquals || t.n == 0 || memchr(t.s, 0, t.n)) {
      if (t.atEquals) skipLine(r);
      continue;
    }
    const char letter = t.s[0];
    const char* name = t.s + 1;
    const size_t len = t.n - 1;
    Value v;
    auto store = [&](Value& value) {
      if (!refused) storeValue(tree, index, levels.back(), name, len, value);
    };
    switch (letter) {
    case 's': {
      Reader s = r;
      Token open;
      if (!KLCfgNextToken(s, open) || open.n == 0 || open.s[0] != '{') break;
      r = s;
      if (open.atEquals) skipLine(r);
      if (refused || levels.size() > kMaxSectionDepth) {
        ++refused;
        break;
      }
      Level& lv = levels.back();
      auto& sections = index.of(lv.section).sections;
      std::string key = folded(name, len);
      auto it = sections.find(key);
      KLCfgNode* sec = it == sections.end() ? nullptr : it->second;
      if (!sec) {
        sec = newNode(name, len);
        if (!sec) break;
        sec->type = KL_CFG_SECTION;
        linkAfter(tree, lv.section, lv.last, sec);
        sections.emplace(std::move(key), sec);
      }
      lv.last = sec;
      levels.push_back({sec, nullptr});
      break;
    }
    case 'c': case 'i': case 'f': case 'd': {
      Reader s = r;
      Token value;
      if (!KLCfgNextToken(s, value) || !numberValue(letter, value, v)) break;
      r = s;
      if (value.atEquals) skipLine(r);
      store(v);
      break;
    }
    case 't':
      if (KLCfgQuotedText(r, v)) store(v);
      break;
    case 'b': case 'x':
      if (KLCfgByteToken(r, v)) {
        v.type = letter == 'b' ? KL_CFG_BYTES : KL_CFG_SIZED_BYTES;
        store(v);
      }
      break;
    default:
      skipLine(r);
    }
  }
}

// ---- writing --------------------------------------------------------------

size_t splitPoint(const char* path)
{
  size_t cut = 0;
  for (size_t i = 0; i < 256 && path[i]; ++i)
    if (path[i] == '/' || path[i] == ':' || path[i] == '\\') cut = i + 1;
  return cut;
}

struct Writer {
  FILE* f;
  bool ok = true;

  void put(const char* s, size_t n)
  {
    if (ok && n && fwrite(s, 1, n, f) != n) ok = false;
  }
  void put(const char* s) { put(s, strlen(s)); }
  void indent(int depth)
  {
    for (int i = 0; i < depth; ++i) put("  ", 2);
  }
  template <typename... A> void number(A... a)
  {
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, a...);
    if (r.ec != std::errc()) ok = false;
    else put(buf, static_cast<size_t>(r.ptr - buf));
  }
  // Text up to its first line break, which would end a comment line early.
  void line(const char* s) { put(s, strcspn(s, "\r\n")); }

  void bytes(int depth, const uint8_t* b, int32_t n)
  {
    for (int32_t i = 0; i < n; ++i) {
      if (i % 16 == 0) indent(depth + 1);
      number(static_cast<unsigned>(b[i]));
      if (i % 16 == 15) put(",\n");
      else if (i == n - 1) put("\n");
      else put(",");
    }
    indent(depth);
    put(")\n");
  }

  void entry(const KLCfgNode* n, int depth)
  {
    if (n->commentFlag && n->comment) {
      indent(depth);
      put("// ");
      line(n->comment);
      put("\n");
    }
    indent(depth);
    switch (n->type) {
    case KL_CFG_SECTION: put("s"); put(n->name); put("={\n"); return;
    case KL_CFG_CHAR: put("c"); put(n->name); put("="); number(static_cast<unsigned>(n->value & 0xFF)); break;
    case KL_CFG_INT: put("i"); put(n->name); put("="); number(n->value); break;
    case KL_CFG_FLOAT:
      put("f"); put(n->name); put("=");
      number(static_cast<double>(n->fval), std::chars_format::fixed, 6);
      break;
    case KL_CFG_DOUBLE: put("d"); put(n->name); put("="); number(n->dval, std::chars_format::fixed, 6); break;
    case KL_CFG_TEXT: {
      put("t"); put(n->name); put("=\"");
      const char* s = reinterpret_cast<const char*>(n->data);
      for (int32_t i = 0; s && i < n->value; ++i) {
        if (s[i] == '"') put("\\", 1);
        put(s + i, 1);
      }
      put("\"");
      break;
    }
    case KL_CFG_BYTES:
    case KL_CFG_SIZED_BYTES:
      put(n->type == KL_CFG_BYTES ? "b" : "x"); put(n->name); put("=(\n");
      bytes(depth, n->data, n->data ? n->value : 0);
      return;
    }
    put("\n");
  }
};

// Sections that hold a value at some depth; the others are not written.
std::unordered_set<const KLCfgNode*> sectionsWithValues(const KLCfgNode* n)
{
  std::unordered_set<const KLCfgNode*> live;
  while (n) {
    if (isValueType(n->type))
      for (const KLCfgNode* p = n->parent; p && live.insert(p).second; p = p->parent) {}
    if (n->child) {
      n = n->child;
      continue;
    }
    while (n && !n->next) n = n->parent;
    if (n) n = n->next;
  }
  return live;
}

void writeTree(Writer& w, const KLCfgNode* n)
{
  const auto live = sectionsWithValues(n);
  int depth = 0;
  while (n) {
    if (n->type == KL_CFG_SECTION) {
      if (live.count(n)) {
        w.entry(n, depth);
        n = n->child;
        ++depth;
        continue;
      }
    } else if (isValueType(n->type)) {
      w.entry(n, depth);
    }
    while (!n->next && depth > 0) {
      n = n->parent;
      --depth;
      w.indent(depth);
      w.put("}\n");
    }
    n = n->next;
  }
}

} // namespace

// ---- tree -----------------------------------------------------------------

KLCfgNode** KLCfgNew()
{
  if (g_poolUsed >= static_cast<int>(std::size(g_pool))) return nullptr;
  KLCfgNode** slot = &g_pool[g_poolUsed++];
  *slot = nullptr;
  return slot;
}

KLCfgNode* KLCfgFind(KLCfgNode** tree, const char* section, const char* key)
{
  if (!tree) return nullptr;
  const char* pos = section ? section : "";
  Part part;
  if (!nextPart(pos, part)) {
    if (!key) return nullptr;
    for (KLCfgNode* n = *tree; n; n = n->next)
      if (sameName(n->name, key, strlen(key))) return n;
    return nullptr;
  }
  KLCfgNode* sec = nullptr;
  do {
    sec = findSection(firstOf(tree, sec), part.s, part.n);
    if (!sec) return nullptr;
  } while (nextPart(pos, part));
  return key ? findKey(sec->child, key, strlen(key)) : sec;
}

KLCfgNode* KLCfgFindOrCreate(KLCfgNode** tree, const char* section, const char* key)
{
  if (!tree) return nullptr;
  const char* pos = section ? section : "";
  Part part;
  KLCfgNode* sec = nullptr;
  while (nextPart(pos, part)) {
    KLCfgNode* s = findSection(firstOf(tree, sec), part.s, part.n);
    if (!s) {
      s = newNode(part.s, part.n);
      if (!s) return nullptr;
      s->type = KL_CFG_SECTION;
      linkFront(tree, sec, s);
    }
    sec = s;
  }
  if (!key) return sec;
  const size_t len = strlen(key);
  KLCfgNode* k = findKey(firstOf(tree, sec), key, len);
  if (!k) {
    k = newNode(key, len);
    if (!k) return nullptr;
    linkFront(tree, sec, k);
  }
  return k;
}

int KLCfgGet(KLCfgNode** tree, const char* section, const char* key, int32_t type, void* out, size_t room)
{
  if (!key || !out) return 0;
  const KLCfgNode* n = KLCfgFind(tree, section ? section : kDefaultSection, key);
  if (!n || n->type != type) return 0;
  if ((type == KL_CFG_TEXT || type == KL_CFG_BYTES || type == KL_CFG_SIZED_BYTES) && !n->data) return 0;
  switch (type) {
  case KL_CFG_CHAR: {
    if (room < 1) return 0;
    const uint8_t c = static_cast<uint8_t>(n->value);
    memcpy(out, &c, 1);
    return 1;
  }
  case KL_CFG_INT:
    if (room < sizeof n->value) return 0;
    memcpy(out, &n->value, sizeof n->value);
    return sizeof n->value;
  case KL_CFG_FLOAT:
    if (room < sizeof n->fval) return 0;
    memcpy(out, &n->fval, sizeof n->fval);
    return sizeof n->fval;
  case KL_CFG_DOUBLE:
    if (room < sizeof n->dval) return 0;
    memcpy(out, &n->dval, sizeof n->dval);
    return sizeof n->dval;
  case KL_CFG_TEXT: {
    const size_t need = static_cast<size_t>(n->value) + 1;
    if (room < need) return 0;
    memcpy(out, n->data, need);
    return static_cast<int>(need);
  }
  case KL_CFG_BYTES:
    if (n->value <= 0 || room < static_cast<size_t>(n->value)) return 0;
    memcpy(out, n->data, static_cast<size_t>(n->value));
    return n->value;
  case KL_CFG_SIZED_BYTES: {
    if (n->value <= 0 || room < sizeof(void*)) return 0;
    const int32_t len = n->value;
    auto* block = static_cast<uint8_t*>(malloc(sizeof len + static_cast<size_t>(len)));
    if (!block) return 0;
    memcpy(block, &len, sizeof len);
    memcpy(block + sizeof len, n->data, static_cast<size_t>(len));
    memcpy(out, &block, sizeof block);
    return len;
  }
  }
  return 0;
}

int KLCfgSet(KLCfgNode** tree, const char* section, const char* key, int32_t type, const void* data, size_t size)
{
  if (!tree || !key) return 0;
  // The new value is made first, so that a refusal leaves the key as it was.
  Value v;
  v.type = type;
  switch (type) {
  case KL_CFG_CHAR:
    if (!data || size < 1) return 0;
    v.value = *static_cast<const uint8_t*>(data);
    break;
  case KL_CFG_INT:
    if (!data || size < sizeof v.value) return 0;
    memcpy(&v.value, data, sizeof v.value);
    break;
  case KL_CFG_FLOAT:
    if (!data || size < sizeof v.fval) return 0;
    memcpy(&v.fval, data, sizeof v.fval);
    break;
  case KL_CFG_DOUBLE:
    if (!data || size < sizeof v.dval) return 0;
    memcpy(&v.dval, data, sizeof v.dval);
    break;
  case KL_CFG_TEXT: {
    if (!data) return 0;
    const size_t len = strnlen(static_cast<const char*>(data), size);
    if (len >= INT32_MAX) return 0;
    v.data = copyBytes(data, len);
    v.value = static_cast<int32_t>(len);
    break;
  }
  case KL_CFG_BYTES:
    if ((!data && size) || size > INT32_MAX) return 0;
    v.data = copyBytes(data, size);
    v.value = static_cast<int32_t>(size);
    break;
  case KL_CFG_SIZED_BYTES: {
    int32_t len = 0;
    if (data) {
      if (size < sizeof len) return 0;
      memcpy(&len, data, sizeof len);
      if (len < 0 || static_cast<size_t>(len) > size - sizeof len) return 0;
    }
    v.data = copyBytes(data ? static_cast<const uint8_t*>(data) + sizeof len : nullptr, static_cast<size_t>(len));
    v.value = len;
    break;
  }
  default:
    return 0;
  }
  if ((type == KL_CFG_TEXT || type == KL_CFG_BYTES || type == KL_CFG_SIZED_BYTES) && !v.data) return 0;
  KLCfgNode* n = KLCfgFindOrCreate(tree, section ? section : kDefaultSection, key);
  if (!n) return 0;
  v.moveInto(n);
  return 1;
}

int KLCfgDelete(KLCfgNode** tree, const char* section, const char* key)
{
  KLCfgNode* n = KLCfgFind(tree, section ? section : kDefaultSection, key);
  if (!n) return 0;
  KLCfgRemoveNode(tree, n);
  return 1;
}

void KLCfgClear(KLCfgNode** head)
{
  if (!head) return;
  KLCfgNode* n = *head;
  *head = nullptr;
  while (n) {
    // A section's entries are spliced in after it and freed in the same walk.
    if (KLCfgNode* c = n->child) {
      KLCfgNode* last = c;
      while (last->next) last = last->next;
      last->next = n->next;
      n->next = c;
      n->child = nullptr;
    }
    KLCfgNode* next = n->next;
    freeNode(n);
    n = next;
  }
}

void KLCfgRemoveNode(KLCfgNode** head, KLCfgNode* node)
{
  if (!node) return;
  if (node->prev) node->prev->next = node->next;
  if (node->next) node->next->prev = node->prev;
  if (node->parent && node->parent->child == node) node->parent->child = node->next;
  if (head && *head == node) *head = node->next;
  KLCfgClear(&node->child);
  freeNode(node);
}

// ---- files ----------------------------------------------------------------

void KLCfgReadText(KLCfgNode** tree, const char* text, size_t size)
{
  if (!tree || (!text && size)) return;
  try {
    readText(tree, text, size);
  } catch (const std::bad_alloc&) {
    // What was read so far stays; the rest of the file is lost.
  }
}

int KLCfgRead(KLCfgNode** tree, const char* path)
{
  if (!tree || !path) return 0;
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  std::string text;
  bool ok = true;
  try {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (ferror(f)) ok = false;
  fclose(f);
  if (!ok) return 0;
  KLCfgReadText(tree, text.data(), text.size());
  return 1;
}

int KLCfgWrite(KLCfgNode** tree, const char* path)
{
  if (!tree || !path || !*path) return 0;
  KLSafeFile out(path);
  if (!out.file()) return 0;
  Writer w{out.file()};
  w.put("// ");
  w.line(path + splitPoint(path));
  w.put("\n// ");
  w.put(kProgramName);
  w.put(" configuration file\n\n");
  writeTree(w, *tree);
  w.put("\n// end of config");
  return w.ok ? out.commit() : 0;
}

int KLCfgSplitPath(const char* path, char* folder, char* file)
{
  if (!path) path = "";
  const size_t len = strlen(path);
  const size_t cut = splitPoint(path);
  if (cut >= KL_PATH_MAX || len - cut >= KL_PATH_MAX) return 0;
  if (folder) {
    memcpy(folder, path, cut);
    folder[cut] = 0;
  }
  if (file) memcpy(file, path + cut, len - cut + 1);
  return 1;
}
