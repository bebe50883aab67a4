#include "klkeywordfile.h"
#include "kltextchunk.h"

#include "core/klcfg.h"
#include "core/klchunk.h"
#include "core/kllog.h"

#include <QRegularExpression>

#include <vector>

namespace {

// Buttons nest only as deep as a person clicks them open; a file that goes
// further is damaged.
constexpr int kMaxDepth = 64;

int64_t textSize(const QString& text) { return KLTextChunkSize(text); }

// One text chunk of at most `budget` bytes; its size in `size`.
bool readText(FILE* f, int64_t budget, QString* text, uint32_t* size)
{
  return KLReadTextChunk(f, text, size) && int64_t(*size) <= budget;
}

int64_t buttonSize(const KLKeywordButton& b)
{
  int64_t size = KL_CHUNK_HEADER_SIZE + textSize(b.caption) + textSize(b.keywords);
  for (const KLKeywordButton& c : b.children) size += buttonSize(c);
  return size;
}

int writeButton(FILE* f, const KLKeywordButton& b)
{
  const int64_t size = buttonSize(b);
  // The header holds 32 bits.
  if (size > int64_t(UINT32_MAX)) return 0;
  if (!KLChunkWriteHeader(f, KL_CHUNK_KEYWORD_BUTTON, uint32_t(size)) || !KLWriteTextChunk(f, b.caption) ||
      !KLWriteTextChunk(f, b.keywords))
    return 0;
  for (const KLKeywordButton& c : b.children)
    if (!writeButton(f, c)) return 0;
  return 1;
}

int readButton(FILE* f, std::vector<KLKeywordButton>* into, int depth)
{
  if (depth >= kMaxDepth) return 0;
  KLChunkHeader h;
  if (!KLChunkReadHeader(f, &h) || h.id != KL_CHUNK_KEYWORD_BUTTON || h.size < KL_CHUNK_HEADER_SIZE) return 0;
  int64_t budget = int64_t(h.size) - KL_CHUNK_HEADER_SIZE;
  KLKeywordButton b;
  uint32_t size = 0;
  if (!readText(f, budget, &b.caption, &size)) return 0;
  budget -= size;
  if (!readText(f, budget, &b.keywords, &size)) return 0;
  budget -= size;
  into->push_back(std::move(b));
  // The button stays in place while its children are read into it: the
  // vector it sits in grows no more at this level until the children are done.
  std::vector<KLKeywordButton>* children = &into->back().children;
  while (budget >= 1) {
    const long pos = ftell(f);
    KLChunkHeader sub;
    if (pos < 0 || !KLChunkReadHeader(f, &sub) || sub.size < KL_CHUNK_HEADER_SIZE || int64_t(sub.size) > budget ||
        fseek(f, pos, SEEK_SET) != 0)
      return 0;
    if (sub.id == KL_CHUNK_KEYWORD_BUTTON && !readButton(f, children, depth + 1)) return 0;
    budget -= sub.size;
    if (fseek(f, pos + long(sub.size), SEEK_SET) != 0) return 0;
  }
  return 1;
}

} // namespace

bool KLKeywordsMatch(const QString& keywords, const QString& text)
{
  for (const QString& word : keywords.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
    const QRegularExpression re(word, QRegularExpression::CaseInsensitiveOption);
    if (!re.isValid() || !re.match(text).hasMatch()) return false;
  }
  return true;
}

int64_t KLKeywordButtonWrite(FILE* f, const KLKeywordButton& button)
{
  if (!f) return buttonSize(button);
  return writeButton(f, button);
}

int KLKeywordButtonRead(FILE* f, std::vector<KLKeywordButton>* into)
{
  if (!f || !into) return 0;
  return readButton(f, into, 0);
}

int KLKeywordButtonsRead(FILE* f, std::vector<KLKeywordButton>* into)
{
  int n = 0;
  while (KLKeywordButtonRead(f, into)) ++n;
  return n;
}

int KLKeywordFileLoad(const char* path, std::vector<KLKeywordButton>* into, bool* whole)
{
  FILE* f = path ? fopen(path, "rb") : nullptr;
  if (whole) *whole = false;
  int n = 0;
  if (f) {
    KLLogPrintf(KLLog, "Loading keyword buttons...");
    // The file was read whole when the button that did not read began at
    // its very end.
    for (;;) {
      const long at = ftell(f);
      if (KLKeywordButtonRead(f, into)) {
        ++n;
        continue;
      }
      if (whole) *whole = at >= 0 && fseek(f, 0, SEEK_END) == 0 && ftell(f) == at;
      break;
    }
    fclose(f);
  }
  KLLogPrintf(KLLog, "%d buttons loaded.", n);
  return n;
}

int64_t KLKeywordFileSave(const char* path, const std::vector<KLKeywordButton>& buttons)
{
  KLSafeFile out(path);
  int64_t written = 0;
  if (out.file()) {
    KLLogPrintf(KLLog, "Saving keyword buttons...");
    bool ok = true;
    for (const KLKeywordButton& b : buttons) {
      if (!KLKeywordButtonWrite(out.file(), b)) {
        ok = false;
        break;
      }
      written += KLKeywordButtonWrite(nullptr, b);
    }
    // A list the user emptied is kept empty: the file is replaced all the
    // same, though nothing was written.
    if (!ok || !out.commit()) written = 0;
  }
  KLLogPrintf(KLLog, written ? "Done." : "Failed.");
  return written;
}
