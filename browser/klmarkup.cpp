/*
 * Writes rich-text lines as tagged text, reads such text back into lines, and draws a stored value
 * into a picture. The writer and parse have to agree: what one escapes, the other must turn back,
 * and numbers are written with two decimals and no regard to the locale. Drawing reads the field's
 * text, parses it, scales the document so its tallest line has the wanted height, lays it out and
 * draws run by run. The parsed lines belong to the caller, so the drawing function frees them on
 * each way out after parsing.
 */
#include "klmarkup.h"

#include "klfont.h"
#include "kltext.h"

#include "core/kldatablock.h"
#include "core/kldataform.h"
#include "sdk/klsdk.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace {

QString number(double v) { return QString::number(v, 'f', 2); }

// Run text may hold any character: the two that could start a tag or an
// entity are written as entities.
QString escapeText(const QString& s)
{
  QString out;
  out.reserve(s.size());
  for (QChar c : s) {
    if (c == u'&')
      out += QLatin1String("&amp;");
    else if (c == u'<')
      out += QLatin1String("&lt;");
    else
      out += c;
  }
  return out;
}

// Turns "&amp;", "&lt;" and "&quot;" back in one pass; every other "&" stays.
QString unescape(const QString& s, bool textEntities)
{
  if (!s.contains(u'&')) return s;
  QString out;
  out.reserve(s.size());
  // textEntities is false for face names, where the quote is the one character written as an
  // entity. The skips are the entity's length less one, as the loop adds one: 4 for the five
  // characters of "&amp;". One pass matters: "&amp;lt;" becomes "&lt;" and is not read again.
  for (qsizetype i = 0; i < s.size(); ++i) {
    if (s[i] == u'&') {
      const QStringView rest = QStringView(s).mid(i);
      if (textEntities && rest.startsWith(QLatin1String("&amp;"))) {
        out += u'&';
        i += 4;
        continue;
      }
      if (textEntities && rest.startsWith(QLatin1String("&lt;"))) {
        out += u'<';
        i += 3;
        continue;
      }
      if (rest.startsWith(QLatin1String("&quot;"))) {
        out += u'"';
        i += 5;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool isWord(QChar c) { return c.isLetterOrNumber() || c.isMark() || c == u'_'; }

// The next "<" or "</" followed by at least two word characters, from pos.
qsizetype findTag(const QString& s, qsizetype pos)
{
  for (qsizetype i = s.indexOf(u'<', pos); i >= 0; i = s.indexOf(u'<', i + 1)) {
    qsizetype j = i + 1;
    if (j < s.size() && s[j] == u'/') ++j;
    // Two word characters are asked for so that a loose "<" is passed over, as in "a < b" or
    // before a single letter.
    if (j + 1 < s.size() && isWord(s[j]) && isWord(s[j + 1])) return i;
  }
  return -1;
}

// The C library's atof over 8-bit text, independent of the locale.
double toNumber(const QByteArray& text)
{
  const char* p = text.constData();
  const char* end = p + text.size();
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
  // from_chars accepts neither leading white space nor a plus sign, so both are passed by hand.
  // What follows the number is ignored: " +12.5pt" gives 12.5. No number, or one out of range,
  // gives 0.
  if (p < end && *p == '+') ++p;
  double v = 0;
  if (std::from_chars(p, end, v).ec != std::errc()) return 0;
  return v;
}

// Characters from `from` up to `stop` as 8-bit text, ending at the first
// character above 255.
QByteArray latin1(const QString& s, qsizetype from, qsizetype stop)
{
  QByteArray out;
  for (qsizetype i = from; i < stop; ++i) {
    if (s[i].unicode() > 255) break;
    out += char(s[i].unicode());
  }
  return out;
}

KLTCharline* parse(const QString& s);

} // namespace

QString richTextToMarkup(const KLTCharline* first)
{
  QString out;
  for (const KLTCharline* l = first; l; l = l->next) {
    out += QLatin1String("<line align=\"");
    out += l->alignment == 1 ? QLatin1String("right") : l->alignment == 2 ? QLatin1String("center") : QLatin1String("left");
    out += QLatin1String("\" advance=") + number(l->advance) + u'>';
    for (const KLTRun* r = l->runs; r; r = r->next) {
      QString face = r->m_font ? QString::fromLatin1(r->m_font->faceName) : QString();
      // The reader ends the face at the next quote, so quotes inside it are written as entities.
      face.replace(u'"', QLatin1String("&quot;"));
      out += QLatin1String("<font face=\"") + face + QLatin1String("\" size=") + number(r->size) + u'>';
      out += escapeText(r->text());
      out += QLatin1String("</font>");
    }
    out += QLatin1String("</line>");
  }
  return out;
}

KLTCharline* markupToRichText(const QString& s)
{
  KLTFont* head = KLTFontList();
  if (!head) return nullptr;
  // Every new line takes the default font for a moment; held here, it is
  // opened once rather than once per line.
  head->take();
  KLTCharline* first = parse(s);
  head->release();
  return first;
}

namespace {

// Damaged input ends the reading without an error and keeps what was read so far. Without a line
// tag the result is one new empty line, so the caller gets a document in either case.
KLTCharline* parse(const QString& s)
{
  const QLatin1String alignQ("align=\""), advanceQ("advance="), faceQ("<font face=\""),
      sizeQ("size="), endFont("</font>"), endLine("</line>");
  KLTCharline* first = nullptr;
  KLTCharline* line = nullptr;
  qsizetype pos = 0;
  const qsizetype n = s.size();
  for (;;) {
    const qsizetype tag = findTag(s, pos);
    if (tag < 0 || !QStringView(s).mid(tag).startsWith(QLatin1String("<line"))) break;
    auto* made = new KLTCharline;
    if (line) {
      line->finish();
      line->next = made;
      made->prev = line;
    } else {
      first = made;
    }
    line = made;
    uint32_t k = 0;

    qsizetype i = tag + 5;
    // Attributes may come in any order, and unknown ones are skipped up to the next space or ">".
    // Each pass moves i forward, so the loop ends.
    while (i < n) {
      while (i < n && s[i].isSpace()) ++i;
      if (i >= n) break;
      if (s[i] == u'>') {
        ++i;
        break;
      }
      const QStringView at = QStringView(s).mid(i);
      if (at.startsWith(alignQ)) {
        i += alignQ.size();
        const QStringView word = QStringView(s).mid(i);
        if (word.startsWith(QLatin1String("right\""))) {
          line->alignment = 1;
          i += 6;
        } else if (word.startsWith(QLatin1String("center\""))) {
          line->alignment = 2;
          i += 7;
        } else {
          line->alignment = 0;
          while (i < n && s[i] != u'"') ++i;
          if (i < n) ++i;
        }
      } else if (at.startsWith(advanceQ)) {
        i += advanceQ.size();
        QByteArray digits;
        while (i < n && (s[i].isDigit() || s[i] == u'.') && s[i].unicode() < 128) digits += char(s[i++].unicode());
        line->advance = toNumber(digits);
      } else {
        while (i < n && !s[i].isSpace() && s[i] != u'>') ++i;
      }
    }
    pos = i;

    for (;;) {
      const qsizetype t = findTag(s, pos);
      if (t < 0) break;
      if (QStringView(s).mid(t).startsWith(endLine)) {
        pos = t + endLine.size();
        break;
      }
      const qsizetype f = s.indexOf(faceQ, pos);
      if (f < 0) break;
      const qsizetype faceFrom = f + faceQ.size();
      const qsizetype q = s.indexOf(u'"', faceFrom);
      if (q < 0) break;
      const qsizetype z = s.indexOf(sizeQ, q + 1);
      if (z < 0) break;
      const qsizetype gt = s.indexOf(u'>', z + sizeQ.size());
      if (gt < 0) break;
      const QByteArray face =
          unescape(QString::fromLatin1(latin1(s, faceFrom, q)), false).toLatin1();
      const double size = toNumber(latin1(s, z + sizeQ.size(), gt));
      KLTFont* font = KLTFontFind(face.constData());
      // An unknown face falls back to the first loaded font; markupToRichText has checked that
      // there is one.
      if (!font) font = KLTFontList();
      pos = gt + 1;
      const qsizetype e = s.indexOf(endFont, pos);
      if (e < 0) break;
      const QString text = unescape(s.mid(pos, e - pos), true);
      // The insert position moves by what insertStyled returns, not by a fixed one.
      for (QChar c : text) k += uint32_t(line->insertStyled(k, c.unicode(), font, size));
      pos = e + endFont.size();
    }
  }
  if (line) {
    line->finish();
    return first;
  }
  return new KLTCharline;
}

} // namespace

int renderRichTextPicture(const KLDataForm* form, KLDataBlock* block, int field, int element,
                          KLPicture* picture, const uint8_t* colour, double x, double y,
                          double size, double angle, double shear)
{
  if (!form || !block || !picture || !picture->Pixels32 || picture->Width <= 0 ||
      picture->Height <= 0)
    return 0;
  if (field < 0 || uint32_t(field) >= form->fieldCount ||
      KLDataFieldTypeAt(form, field) != KLDF_RICHTEXT)
    return 0;
  int32_t length = 0;
  const char16_t* value = KLDataGetWString(form, block, field, element, nullptr, &length);
  if (!value || !value[0]) return 0;
  const QString markup = QString::fromUtf16(value);

  KLLoadStartupFonts();
  if (!KLTFontList()) return 0;

  const int W = picture->Width, H = picture->Height;
  // Position and size are fractions of the picture: at 720 by 576, x 0.5 gives 360 and size 0.1 a
  // target of 57.6. A tallest line of 24 is then scaled by 2.4.
  const double x0 = W * x, y0 = H * y, target = H * size;
  KLTCharline* doc = markupToRichText(markup);
  if (!doc) return 0;
  double maxHeight = 0;
  for (KLTCharline* l = doc; l; l = l->next) maxHeight = std::max(maxHeight, l->ascent - l->descent);
  const double scale = target / maxHeight;
  // For a document without height the division above gives infinity or NaN; it is caught here,
  // before anything is drawn.
  if (!(maxHeight > 0) || !std::isfinite(scale)) {
    KLTFreeLines(doc);
    return 0;
  }
  for (KLTCharline* l = doc; l; l = l->next) {
    // Runs are measured at their new size before the line's metrics are refreshed, and both come
    // before the layout that places the lines.
    l->advance *= scale;
    for (KLTRun* r = l->runs; r; r = r->next) {
      r->size *= scale;
      r->x *= scale;
      r->y *= scale;
      r->measure();
    }
    l->updateMetrics();
  }
  KLTLayout(doc, x0, y0);
  for (KLTCharline* l = doc; l; l = l->next)
    for (KLTRun* r = l->runs; r; r = r->next)
      if (r->m_font && r->length)
        r->m_font->draw(picture, r->size, shear, angle, l->xShift + r->x, l->baseline + r->y,
                        r->kerning, r->chars, int(r->length));
  if (colour) {
    uint8_t* p = picture->Pixels32;
    for (size_t i = 0, count = size_t(W) * size_t(H); i < count; ++i, p += 4) {
      const int a = p[3];
      if (a > 0)
        for (int c = 0; c < 3; ++c) {
          // Moves the channel towards the colour by a / 256: from 100 to 200 with a at 128, d is
          // 12800 and the channel becomes 150. From 255 to 0 with a at 255, d is -65025, which
          // rounds down to -255 and gives 0.
          const int d = (colour[c] - p[c]) * a;
          // floor of d / 256, also for a negative difference
          p[c] = uint8_t(p[c] + (d >= 0 ? d / 256 : -((-d + 255) / 256)));
        }
      // The alpha has done its work by now; pixels the text missed keep their colour and just
      // become opaque.
      p[3] = 255;
    }
  }
  KLTFreeLines(doc);
  return 1;
}
