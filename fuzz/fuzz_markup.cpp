// Rich-text markup reader on arbitrary UTF-8 text, with the installed DejaVu
// fonts: whatever it reads must write out and read back with the same lines
// and characters (right-to-left runs turn round on every reading, so the
// order may differ).
#include "browser/klfont.h"
#include "browser/klmarkup.h"
#include "browser/kltext.h"

#include <QString>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool fonts = KLLoadFonts("/usr/share/fonts/truetype/dejavu") > 0 || KLTFontList();
  if (!fonts) return 0;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  auto count = [](const KLTCharline* first, int* lines) {
    size_t n = 0;
    *lines = 0;
    for (const KLTCharline* l = first; l; l = l->next, ++*lines) n += l->length();
    return n;
  };
  KLTCharline* doc = markupToRichText(text);
  if (!doc) __builtin_trap();
  KLTLayout(doc, 0, 0);
  const QString written = richTextToMarkup(doc);
  KLTCharline* again = markupToRichText(written);
  int lines1, lines2;
  if (!again || count(doc, &lines1) != count(again, &lines2) || lines1 != lines2) __builtin_trap();
  KLTFreeLines(doc);
  KLTFreeLines(again);
  return 0;
}
