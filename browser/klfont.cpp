/*
 * Loads TrueType fonts through FreeType into a global list, measures text, draws it into a
 * picture's alpha bytes and turns glyph outlines into geometry. Folder loading opens each font to
 * learn its name and closes it again; measuring, drawing and shape building reopen it on demand.
 * Size and transform are state of the shared face, so these calls set both before they load
 * glyphs. One recursive mutex guards the library, the list and the faces, and is released before
 * geometry is built.
 */
#include "klfont.h"

#include "core/klcore.h"
#include "core/klgeo.h"
#include "core/kllog.h"
#include "sdk/klsdk.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

constexpr double kDegree = 0.017453292519943295;
// Folder trees of fonts are walked no deeper than this (links may loop).
constexpr int kMaxFolderDepth = 32;

// Created by the first call of library(); a failed start leaves it null, so the next call tries
// again.
FT_Library g_library = nullptr;
// Head of the list linked through `next` and `prev`, the font added last in front.
KLTFont* g_list = nullptr;

FT_Library library()
{
  if (!g_library && FT_Init_FreeType(&g_library) != 0) g_library = nullptr;
  return g_library;
}

// The log window is a widget: a render thread that loads fonts hands its
// lines to the GUI thread.
void fontLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fontLog(const char* format, ...)
{
  char line[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  QCoreApplication* app = QCoreApplication::instance();
  if (app && QThread::currentThread() != app->thread()) {
    // The queued call runs after this function has returned, so it needs its own copy of the stack
    // buffer.
    const QByteArray text(line);
    QMetaObject::invokeMethod(app, [text] { KLLogPrintf(KLLog, "%s", text.constData()); }, Qt::QueuedConnection);
    return;
  }
  KLLogPrintf(KLLog, "%s", line);
}

// Font tables are big-endian: the bytes 01 02 give 258.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Character sizes in 26.6 points, the value times `unit` taken to the nearest
// integer with halves away from zero.
int setCharSize(KLTFont* f, double size, double unit)
{
  // The sign is dropped here and comes back as a mirroring in setMatrix. Size 80 with unit 64
  // gives 5120.
  const double s = std::fabs(size) * unit;
  if (!std::isfinite(s) || s > 2147483647.0) return FT_Err_Invalid_Pixel_Size;
  const FT_F26Dot6 v = FT_F26Dot6(std::llround(s));
  if (v == f->sizeSet) return 0;
  // Forgets the cached size first, so that a failed call can't make a later request for the old
  // size look already done.
  f->sizeSet = -1;
  const int error = FT_Set_Char_Size(f->face, v, v, 120, 120);
  if (!error) f->sizeSet = v;
  return error;
}

// FreeType applies the transform while it loads a glyph, so this has to run before loadGlyph. Only
// the sign of `size` counts here: a negative one flips both axes, which turns the text by 180
// degrees.
void setMatrix(KLTFont* f, double size, double shear, double angle)
{
  KLTFontMatrix(size, -size, shear, angle, f->matrix);
  FT_Matrix m;
  m.xx = f->matrix[0];
  m.xy = f->matrix[1];
  m.yx = f->matrix[2];
  m.yy = f->matrix[3];
  FT_Set_Transform(f->face, &m, nullptr);
}

// Glyph 0 is the font's missing-glyph shape. Each 16-bit unit is looked up on its own, so a
// surrogate pair makes two lookups.
FT_UInt glyphIndex(KLTFont* f, char16_t c)
{
  return f->charMap ? FT_Get_Char_Index(f->face, c) : 0;
}

// Fills the face's one glyph slot, which the next load overwrites. Bitmap glyphs are refused
// because the callers work on outlines.
int loadGlyph(KLTFont* f, FT_UInt glyph)
{
  f->lastError = FT_Load_Glyph(f->face, glyph, FT_LOAD_DEFAULT | FT_LOAD_NO_BITMAP);
  if (!f->lastError && f->face->glyph->format != FT_GLYPH_FORMAT_OUTLINE)
    f->lastError = FT_Err_Invalid_Glyph_Format;
  return f->lastError;
}

// Kerning after character i in pixels per em units: the pair value of its
// glyph and the next character's, scaled by `perUnit`.
double kernAfter(KLTFont* f, uint8_t kerning, FT_UInt glyph, char16_t next, double perUnit)
{
  // A `next` of 0 marks the end of the text. A pair value of -100 in a 1000-unit em at 20 pixels
  // per em moves the pen by -2 pixels.
  if (!kerning || next == 0 || f->kern.empty() || f->unitsPerEm <= 0) return 0;
  const int k = f->kern.value(glyph, glyphIndex(f, next));
  return k ? k * perUnit / f->unitsPerEm : 0;
}

// Copies src into a field of `room` bytes, the rest of it zeroed. A text
// that does not fit is cut before the character that crosses the end, not
// inside it; false then.
bool copyText(char* dst, size_t room, const char* src)
{
  size_t n = strnlen(src, room);
  const bool fits = n < room;
  if (!fits) {
    // Leaves a byte for the terminator, then steps back over UTF-8 continuation bytes. With room 4
    // and the bytes 'a' 'b' C3 A9, n goes from 3 to 2 and "ab" is kept.
    n = room - 1;
    while (n > 0 && (uint8_t(src[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, room - n);
  return fits;
}

// Returns how many fonts were added, subfolders included. Entries come in name order, and the
// first font with a given face name wins.
int loadFolder(const QString& folder, int depth)
{
  if (depth > kMaxFolderDepth) return 0;
  const QDir dir(folder);
  if (!dir.exists()) return 0;
  const QFileInfoList entries =
      dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDir::Name | QDir::IgnoreCase);
  int count = 0;
  for (const QFileInfo& e : entries) {
    if (e.isDir()) {
      count += loadFolder(e.absoluteFilePath(), depth + 1);
      continue;
    }
    if (e.suffix().compare(QLatin1String("ttf"), Qt::CaseInsensitive) != 0) continue;
    const QByteArray path = e.absoluteFilePath().toLocal8Bit();
    fontLog("Loading font from: '%s'...", path.constData());
    auto* font = new KLTFont(path.constData());
    // The face name is known only after opening, so the check for duplicates has to follow it.
    if (!font->open()) {
      fontLog("Failed.");
      delete font;
      continue;
    }
    if (KLTFontFind(font->faceName)) {
      fontLog("Font is already loaded, ignoring: '%s'", font->faceName);
      delete font;
      continue;
    }
    KLTFontListAdd(font);
    // A listed font keeps its name and metrics but not its open face; the first use opens it
    // again.
    font->close();
    fontLog("Font loaded: '%s'", font->faceName);
    ++count;
  }
  return count;
}

} // namespace

// Recursive because the locked functions call each other: KLLoadStartupFonts holds it through
// KLLoadFonts, open and KLTFontFind.
std::recursive_mutex& KLTFontMutex()
{
  static std::recursive_mutex mutex;
  return mutex;
}

KLTFont::KLTFont(const char* fontPath)
{
  // A path cut short would name another file: one that does not fit opens nothing.
  if (fontPath && !copyText(path, sizeof path, fontPath)) path[0] = 0;
}

KLTFont::~KLTFont() { close(); }

// Returns 1 when the font is open, also if it already was, and 0 on failure. `opened` is set last,
// and failures after the face was made free it again, so a later call starts afresh.
int KLTFont::open()
{
  std::lock_guard lock(KLTFontMutex());
  if (opened) return 1;
  FT_Library lib = library();
  if (!lib) {
    lastError = FT_Err_Cannot_Open_Resource;
    return 0;
  }
  FT_Face f = nullptr;
  lastError = FT_New_Face(lib, path, 0, &f);
  if (lastError) return 0;
  face = f;
  // A new face has no size yet; without this reset the size cached for an earlier face would make
  // setCharSize skip the call.
  sizeSet = -1;
  lastError = setCharSize(this, 80, 64);
  if (lastError) {
    FT_Done_Face(f);
    face = nullptr;
    return 0;
  }
  KLTFontMatrix(80, -80, 0, 0, matrix);
  unitsPerEm = f->units_per_EM;
  yMin = f->bbox.yMin;
  yMax = f->bbox.yMax;

  // The name is rewritten only when it changed: other threads read the names
  // of list fonts while a font is opened again.
  char name[sizeof faceName] = {};
  FT_SfntName record;
  // The record is picked by its position in the name table. A face with four records or fewer, or
  // a record that yields no text, is named from its path instead.
  if (FT_Get_Sfnt_Name_Count(f) > 4 && FT_Get_Sfnt_Name(f, 4, &record) == 0)
    KLTFaceNameFromRecord(record.string, record.string_len, name);
  if (!name[0]) {
    char file[384] = {};
    KLPathSplit(path, nullptr, file, nullptr);
    copyText(name, sizeof name, file);
  }
  if (std::strcmp(name, faceName) != 0) copyText(faceName, sizeof faceName, name);

  charMap = nullptr;
  FT_CharMap map = nullptr;
  // Prefers the Microsoft Unicode map, then Mac Roman, then whatever map comes first. A face with
  // no map still opens, and each character then shows glyph 0.
  if (KLTFindCharMap(f, 3, 1, &map) == 0 || KLTFindCharMap(f, 1, 0, &map) == 0) {
    charMap = map;
  } else if (f->num_charmaps > 0) {
    if (FT_Set_Charmap(f, f->charmaps[0]) != 0) {
      copyText(errorText, sizeof errorText, "Mapping table load failed");
      FT_Done_Face(f);
      face = nullptr;
      return 0;
    }
    charMap = f->charmaps[0];
  }
  if (charMap) FT_Set_Charmap(f, charMap);

  // Font files are outside input: the kerning table is read only as far as
  // its own bounds and the file's allow, and failures cost only the kerning.
  kern.clear();
  FT_ULong length = 0;
  // The first call, with no buffer, only asks for the table's length; the second one reads it.
  if (FT_Load_Sfnt_Table(f, TTAG_kern, 0, nullptr, &length) == 0 && length > 0) {
    std::vector<uint8_t> table(length);
    std::vector<KLTKernPair> pairs;
    if (FT_Load_Sfnt_Table(f, TTAG_kern, 0, table.data(), &length) == 0 &&
        KLTReadKernTable(table.data(), table.size(), &pairs))
      kern.build(pairs.data(), pairs.size());
  }
  opened = 1;
  return 1;
}

// Frees the face but keeps the name, metrics and use count, so the font can stay listed and be
// opened again. Calling it on a closed font does nothing harmful, as the destructor relies on.
void KLTFont::close()
{
  std::lock_guard lock(KLTFontMutex());
  kern.clear();
  if (face) FT_Done_Face(face);
  face = nullptr;
  charMap = nullptr;
  opened = 0;
}

// The count rises even if opening fails, so each take needs one release either way.
void KLTFont::take()
{
  std::lock_guard lock(KLTFontMutex());
  open();
  ++useCount;
}

// The last user closes the face; a release beyond the takes is ignored.
void KLTFont::release()
{
  std::lock_guard lock(KLTFontMutex());
  if (useCount > 0 && --useCount == 0) close();
}

// Returns 0 or an error code. positions[i] is the pen after character i, its kerning included, and
// `width` the pen after the last. If a glyph fails, `width` stays unwritten while earlier
// positions are already set.
int KLTFont::measure(double size, double shear, double angle, double* width, double* ascent,
                     double* descent, uint8_t kerning, const char16_t* chars, float* positions,
                     int count)
{
  std::lock_guard lock(KLTFontMutex());
  // Opening can fail over the character map with lastError still 0, and -1 keeps that from reading
  // as success.
  if (!open()) return lastError ? lastError : -1;
  lastError = setCharSize(this, size, 64);
  if (lastError) return lastError;
  setMatrix(this, size, shear, angle);
  if (unitsPerEm > 0) {
    // 1.666… is 120/72, pixels per point at the 120 dpi set in setCharSize. A yMax of 1900 in a
    // 2000-unit em at size 12 gives 19 pixels.
    if (ascent) *ascent = yMax * size * 1.6666666666666667 / unitsPerEm;
    if (descent) *descent = yMin * size * 1.6666666666666667 / unitsPerEm;
  }
  const double perEm = size * 120.0 / 72.0;
  double pen = 0;
  for (int i = 0; i < count; ++i) {
    const char16_t next = i + 1 < count ? chars[i + 1] : 0;
    const FT_UInt glyph = glyphIndex(this, chars[i]);
    if (loadGlyph(this, glyph)) return lastError;
    // The slot's advance is in 1/64 pixel and already transformed: 640 moves the pen by 10.
    pen += face->glyph->advance.x / 64.0;
    pen += kernAfter(this, kerning, glyph, next, perEm);
    if (positions) positions[i] = float(pen);
  }
  if (width) *width = pen;
  return 0;
}

// Writes only the fourth byte of each 4-byte pixel and leaves the colour bytes alone. `y` is the
// baseline counted from the picture's bottom row, and the first failing glyph ends the text.
void KLTFont::draw(KLPicture* picture, double size, double shear, double angle, double x,
                   double y, uint8_t kerning, const char16_t* chars, int count)
{
  std::lock_guard lock(KLTFontMutex());
  if (!picture || !picture->Pixels32 || !open()) return;
  lastError = setCharSize(this, size, 64);
  if (lastError) return;
  setMatrix(this, size, shear, angle);
  const int W = picture->Width, H = picture->Height;
  const double perEm = size * 120.0 / 72.0;
  std::vector<uint8_t> gray;
  double pen = x;
  for (int i = 0; i < count; ++i) {
    const char16_t next = i + 1 < count ? chars[i + 1] : 0;
    const FT_UInt glyph = glyphIndex(this, chars[i]);
    if (loadGlyph(this, glyph)) return;
    FT_Outline* outline = &face->glyph->outline;
    FT_BBox box;
    FT_Outline_Get_CBox(outline, &box);
    // The glyph box rounded outward to whole pixels, placed with its corner
    // on whole pixels of the picture.
    const long bx = long(std::floor(box.xMin / 64.0)), by = long(std::floor(box.yMin / 64.0));
    const long bw = long(std::ceil(box.xMax / 64.0)) - bx, bh = long(std::ceil(box.yMax / 64.0)) - by;
    // Rounds the placed corner to the nearest pixel: bx 1 with the pen at 10.6 gives 12.
    const long px0 = long(std::floor(bx + pen + 0.5)), py0 = long(std::floor(by + y + 0.5));
    // Only the part over the picture is rasterised.
    const long cx0 = std::max(px0, 0L), cy0 = std::max(py0, 0L);
    const long cx1 = std::min(px0 + bw, long(W)), cy1 = std::min(py0 + bh, long(H));
    if (outline->n_points > 0 && cx0 < cx1 && cy0 < cy1) {
      const long cw = cx1 - cx0, ch = cy1 - cy0;
      // The buffer is reused from glyph to glyph, so it is zeroed to drop the previous one's
      // coverage.
      gray.assign(size_t(cw * ch), 0);
      // Shifts the outline so that the first visible pixel falls on bitmap column and row 0. With
      // bx 2, px0 -3 and cx0 0 it moves by -5 pixels, and the three columns left of the picture
      // are clipped.
      FT_Outline_Translate(outline, (px0 - bx - cx0) * 64, (py0 - by - cy0) * 64);
      FT_Bitmap bitmap;
      std::memset(&bitmap, 0, sizeof bitmap);
      bitmap.rows = unsigned(ch);
      bitmap.width = unsigned(cw);
      bitmap.pitch = int(cw);
      bitmap.buffer = gray.data();
      bitmap.num_grays = 256;
      bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
      lastError = FT_Outline_Get_Bitmap(library(), outline, &bitmap);
      if (lastError) return;
      for (long r = 0; r < ch; ++r) {
        // Bitmap rows run top-down, picture rows bottom-up.
        const uint8_t* src = gray.data() + (ch - 1 - r) * cw;
        uint8_t* row = picture->Pixels32 + size_t(cy0 + r) * size_t(W) * 4;
        for (long j = 0; j < cw; ++j) {
          // Reduces coverage to five levels, 0 to 4, stored as nothing, 63, 127, 191 or 255.
          // Coverage 31 gives level 0 and leaves the pixel as it was, 32 gives 1, and 128 gives 2.
          // A stored level replaces what an overlapping glyph wrote there.
          const int level = (src[j] * 4 + 127) / 255;
          if (level) row[(cx0 + j) * 4 + 3] = uint8_t(level * 64 - 1);
        }
      }
    }
    pen += face->glyph->advance.x / 64.0;
    // Ends the text once the advanced pen, shifted by this glyph's left edge, has passed the right
    // border.
    if (W < bx + pen) return;
    pen += kernAfter(this, kerning, glyph, next, perEm);
  }
}

namespace {

// A glyph's outline copied out of the face, with the pen's move after it.
struct GlyphCopy {
  std::vector<FT_Vector> points;
  std::vector<char> tags;
  std::vector<short> contours;
  double advance = 0;
};

} // namespace

// With `hull` each glyph becomes a group of its own inside the target; without it the contours go
// straight into the target. No target means a new "line_" group. When a glyph fails to load, those
// before it are still built, but the result is null.
KLGeo* KLTFont::buildShapes(KLProject* project, KLGeo* target, double t, uint8_t hull,
                            char* error, double x, double y, double size, uint8_t kerning,
                            const char16_t* chars, int count)
{
  // The outlines are copied under the font mutex and turned into geometry
  // after it is released: the geometry takes the model lock, which render
  // threads hold when they come to the fonts.
  std::vector<GlyphCopy> glyphs;
  bool failed = false;
  {
    std::lock_guard lock(KLTFontMutex());
    if (!open()) return nullptr;
    // Unit 2048 loads outlines at 32 times the size, which makes FreeType's 1/64-pixel steps
    // finer. At size 12 an em is 640 pixels or 40960 units; times 4.8828125e-6 (1/204800) that is
    // 0.2 in geometry, a hundredth of the 20 pixels measure() works with.
    lastError = setCharSize(this, size, 2048);
    setMatrix(this, size, 0, 0);
    // Kerning in font units to geometry units at 32 times the size.
    const double perEm = size * 120.0 / 72.0 * 2048.0 / 64.0 * 64.0 * 4.8828125e-6;
    glyphs.reserve(size_t(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
      const char16_t next = i + 1 < count ? chars[i + 1] : 0;
      const FT_UInt glyph = glyphIndex(this, chars[i]);
      if (loadGlyph(this, glyph)) {
        failed = true;
        break;
      }
      // Points into the glyph slot, so everything needed is copied before the next loadGlyph.
      const FT_Outline& o = face->glyph->outline;
      GlyphCopy g;
      g.points.assign(o.points, o.points + o.n_points);
      g.tags.assign(o.tags, o.tags + o.n_points);
      g.contours.assign(o.contours, o.contours + o.n_contours);
      g.advance = face->glyph->advance.x * 4.8828125e-6 + kernAfter(this, kerning, glyph, next, perEm);
      glyphs.push_back(std::move(g));
    }
  }
  if (!target) {
    target = KLGeoGroupNew(project, "line_", t);
    if (!target) return nullptr;
    KLGeoParentSpace(target, t, x, y);
  }
  double pen = x;
  for (GlyphCopy& g : glyphs) {
    // Borrows the vectors of `g` and owns nothing, so it must not outlive this pass of the loop.
    FT_Outline outline{};
    outline.n_points = short(g.points.size());
    outline.n_contours = short(g.contours.size());
    outline.points = g.points.data();
    outline.tags = g.tags.data();
    outline.contours = g.contours.data();
    KLGeo* r = BuildShape(project, hull ? nullptr : target, &outline, pen, y, 1.0, t, error);
    // Without `hull` the result is the target itself, which must not be added to itself. A null
    // result is passed over and the pen still advances.
    if (r && r != target) {
      KLGeoGroupAdd(target, r);
      KLGeoSetParent(target, r, t);
    }
    pen += g.advance;
  }
  return failed ? nullptr : target;
}

// The vertex is entered twice, as a point of the contour and as its child in the parent tree. Null
// when it can't be created.
KLGeo* KLTAddVertex(KLProject* project, KLGeo* contour, double t, double x, double y)
{
  const double position[3] = {x, y, 0};
  KLGeo* v = KLGeoVertexNew(project, "v_", t, position);
  if (!v) return nullptr;
  KLGeoContourAddVertex(contour, v);
  KLGeoSetParent(contour, v, t);
  return v;
}

namespace {

struct Pt {
  double x, y;
};

// Sets a vertex's two tangents, keeping the one not given.
void setVectors(KLGeo* v, double t, const double V[3], const double W[3])
{
  if (v) KLGeoVertexSetVectors(v, t, V, W);
}

// One contour's vertices and their cubic tangents from quadratic segments.
class ContourWalk {
public:
  ContourWalk(KLProject* project, KLGeo* contour, double t) : project(project), contour(contour), t(t) {}

  void start(Pt p)
  {
    // `first` is kept because a closing curve ends on this vertex instead of adding another.
    startPt = p;
    first = last = KLTAddVertex(project, contour, t, p.x, p.y);
    lastPt = p;
    lastW[0] = lastW[1] = lastW[2] = 0;
  }
  void line(Pt p)
  {
    last = KLTAddVertex(project, contour, t, p.x, p.y);
    lastPt = p;
    lastW[0] = lastW[1] = lastW[2] = 0;
  }
  // A curve from the last vertex through c to p; p may be the start point.
  void curve(Pt c, Pt p, bool closing)
  {
    // A quadratic curve becomes cubic by placing each control point two thirds of the way to c,
    // stored relative to its own vertex. From (0,0) through (3,3) to (6,0), V is (2,2) and W is
    // (-2,2).
    const double V[3] = {(c.x - lastPt.x) * 2 / 3, (c.y - lastPt.y) * 2 / 3, 0};
    const double W[3] = {(c.x - p.x) * 2 / 3, (c.y - p.y) * 2 / 3, 0};
    // Both tangents are set together, so the incoming one saved in lastW is passed again;
    // otherwise the previous curve would lose its end shape.
    setVectors(last, t, V, lastW);
    // Remembers the start vertex's outgoing tangent for the closing curve, which has to pass it
    // again beside W. It stays zero when the contour begins with a line.
    if (last == first) firstV = {V[0], V[1]};
    if (closing) {
      const double fv[3] = {firstV.x, firstV.y, 0};
      setVectors(first, t, fv, W);
      return;
    }
    last = KLTAddVertex(project, contour, t, p.x, p.y);
    lastPt = p;
    const double zero[3] = {0, 0, 0};
    // The outgoing tangent is zero until a following curve sets it, so a line after a curve leaves
    // the vertex straight.
    setVectors(last, t, zero, W);
    lastW[0] = W[0];
    lastW[1] = W[1];
    lastW[2] = 0;
  }

  Pt startPt{};

private:
  KLProject* project;
  KLGeo* contour;
  double t;
  KLGeo* first = nullptr;
  KLGeo* last = nullptr;
  Pt lastPt{};
  Pt firstV{0, 0};
  double lastW[3] = {0, 0, 0};
};

} // namespace

// Adds one closed contour per outline contour to the target, or to a new "g_" group. Null only
// when that group can't be made; any later failure returns the target with the contours built so
// far.
KLGeo* BuildShape(KLProject* project, KLGeo* target, const FT_Outline_* outline, double x,
                  double y, double scale, double t, char* error)
{
  if (!target) {
    target = KLGeoGroupNew(project, "g_", t);
    if (!target) return nullptr;
    KLGeoParentSpace(target, t, x, y);
  }
  const double k = scale * 4.8828125e-6;
  auto P = [&](int i) { return Pt{x + outline->points[i].x * k, y + outline->points[i].y * k}; };
  // Bit 0 of a FreeType tag marks a point on the curve; the others are control points.
  auto on = [&](int i) { return (outline->tags[i] & 1) != 0; };
  int firstIndex = 0;
  for (int c = 0; c < outline->n_contours; ++c) {
    // FreeType stores the index of each contour's last point, so the next contour starts one after
    // it.
    const int firstPt = firstIndex, lastPt = outline->contours[c];
    firstIndex = lastPt + 1;
    // An empty or out-of-range contour ends the walk, as the start of those after it can't be
    // relied on.
    if (lastPt < firstPt || lastPt >= outline->n_points) break;
    KLGeo* contour = KLGeoContourNew(project, "c_", t);
    if (!contour) return target;
    KLGeoGroupAdd(target, contour);
    KLGeoSetParent(target, contour, t);
    // Closing supplies the last straight edge, so the walk adds no second vertex at the start
    // point.
    KLGeoContourClose(contour);
    KLGeoParentSpace(contour, t, x, y);

    const int n = lastPt - firstPt + 1;
    // Index of the start point within the contour: 0, 1, or the midpoint of
    // 0 and 1 (walk starts after point 0).
    int skip; // points of the contour consumed by the start
    ContourWalk walk(project, contour, t);
    if (on(firstPt)) {
      walk.start(P(firstPt));
      skip = 1;
    } else if (n == 1) {
      // The buffer behind `error` needs room for this text and its terminator, 37 bytes.
      if (error) std::strcpy(error, "BuildShape(): Bad font outline data!");
      return target;
    } else if (on(firstPt + 1)) {
      // Starting at point 1 makes point 0 the last one visited: with n 4 the visits are 2, 3, 0.
      walk.start(P(firstPt + 1));
      skip = 2;
    } else {
      const Pt a = P(firstPt), b = P(firstPt + 1);
      walk.start({(a.x + b.x) / 2, (a.y + b.y) / 2});
      skip = 1;
    }
    // The points after the start in contour order, ending just before it.
    const int visits = n - (skip == 2 ? 1 : (on(firstPt) ? 1 : 0));
    auto at = [&](int step) { return firstPt + (skip + step) % n; };
    for (int s = 0; s < visits; ++s) {
      const int j = at(s), nx = at(s + 1);
      const bool closingStep = s == visits - 1;
      if (on(j)) {
        walk.line(P(j));
        continue;
      }
      // For on, off, on, off there are 3 visits: point 1 curves to 2, which is then skipped, and
      // point 3 curves back to 0 as the closing step.
      if (on(nx)) {
        // The successor is the start point exactly when this is the last visit.
        walk.curve(P(j), P(nx), closingStep);
        ++s; // n is not visited again
        continue;
      }
      // Between two control points in a row TrueType implies a point on the curve, halfway between
      // them.
      const Pt pj = P(j), pn = P(nx);
      walk.curve(pj, {(pj.x + pn.x) / 2, (pj.y + pn.y) / 2}, closingStep);
    }
  }
  return target;
}

// Fills a 16.16 matrix in the order xx, xy, yx, yy from angles in degrees. Of `a` and `b` only the
// signs matter: a negative `a` mirrors x and a positive `b` mirrors y. Angle 90 without shear
// gives 0, -65536, 65536, 0.
void KLTFontMatrix(double a, double b, double shear, double angle, int32_t matrix[4])
{
  double c, s;
  // Right angles get exact values, since the cosine of 90 degrees in floating point is not quite
  // 0.
  auto near = [&](double v) { return angle - 1e-6 <= v && v <= angle + 1e-6; };
  if (near(0)) {
    c = 1, s = 0;
  } else if (near(90)) {
    c = 0, s = 1;
  } else if (near(180)) {
    c = -1, s = 0;
  } else if (near(270)) {
    c = 0, s = -1;
  } else {
    c = std::cos(angle * kDegree);
    s = std::sin(angle * kDegree);
  }
  const double t = (-1e-6 <= shear && shear <= 1e-6) ? 0 : std::tan(shear * kDegree);
  // Clamps what 32 bits can't hold, such as the huge tangent of a shear near 90 degrees. The
  // negated test also catches NaN, which becomes INT32_MIN.
  auto fix = [](double v) {
    v *= 65536;
    if (!(v > -2147483648.0 && v < 2147483648.0)) return v > 0 ? INT32_MAX : INT32_MIN;
    return int32_t(v);
  };
  matrix[0] = fix(c);
  matrix[1] = fix(t * c - s);
  matrix[2] = fix(s);
  matrix[3] = fix(t * s + c);
  if (b > 0) {
    matrix[1] = -matrix[1];
    matrix[3] = -matrix[3];
  }
  if (a < 0) {
    matrix[0] = -matrix[0];
    matrix[2] = -matrix[2];
  }
}

// Returns 0 when found and -1 when not or for a null face; `map` is written only on success.
int KLTFindCharMap(FT_FaceRec_* face, int platform, int encoding, FT_CharMapRec_** map)
{
  for (int i = 0; face && i < face->num_charmaps; ++i) {
    FT_CharMap m = face->charmaps[i];
    if (m->platform_id == platform && m->encoding_id == encoding) {
      if (map) *map = m;
      return 0;
    }
  }
  return -1;
}

// Linear search in which the first matching pair wins, the same rule KLTKernIndex::build keeps for
// duplicates.
int KLTKernValue(const KLTKernPair* pairs, int count, uint32_t left, uint32_t right)
{
  for (int i = 0; pairs && i < count; ++i)
    if (pairs[i].left == left && pairs[i].right == right) return pairs[i].value;
  return 0;
}

namespace {
// No glyph has index 0xFFFF (a face holds at most 65535 glyphs, 0 to 65534),
// so no real pair has this key.
constexpr uint32_t kFree = 0xFFFFFFFFu;

// The shift comes before the mask, so the slot is taken from the better mixed upper bits of the
// product. `mask` must be a power of two less one.
uint32_t slotOf(uint32_t key, uint32_t mask) { return (key * 0x9E3779B1u) >> 7 & mask; }
} // namespace

void KLTKernIndex::clear()
{
  keys_.clear();
  keys_.shrink_to_fit();
  values_.clear();
  values_.shrink_to_fit();
  mask_ = 0;
  tableSize_ = 0;
}

void KLTKernIndex::build(const KLTKernPair* pairs, size_t count)
{
  clear();
  if (!pairs || count == 0) return;
  // At most half full, so that a probe ends after a step or two.
  size_t size = 16;
  while (size < count * 2) size *= 2;
  // 20 pairs need at least 40 slots and get 64, with mask 63. The free slots left over are what
  // ends the probe loops here and in value().
  keys_.assign(size, kFree);
  values_.assign(size, 0);
  mask_ = uint32_t(size - 1);
  tableSize_ = count;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t key = uint32_t(pairs[i].left) << 16 | pairs[i].right;
    if (key == kFree) continue;
    uint32_t at = slotOf(key, mask_);
    while (keys_[at] != kFree && keys_[at] != key) at = (at + 1) & mask_;
    if (keys_[at] == key) continue; // an earlier pair of the table has it
    keys_[at] = key;
    values_[at] = pairs[i].value;
  }
}

int KLTKernIndex::value(uint32_t left, uint32_t right) const
{
  // Larger indices would spill into the other half of the packed key and match a wrong pair.
  if (keys_.empty() || left > 0xFFFF || right > 0xFFFF) return 0;
  const uint32_t key = left << 16 | right;
  if (key == kFree) return 0;
  for (uint32_t at = slotOf(key, mask_);; at = (at + 1) & mask_) {
    if (keys_[at] == key) return values_[at];
    // Pairs are never removed one by one, so a free slot proves that the key is absent.
    if (keys_[at] == kFree) return 0;
  }
}

// Reads the first sub-table only, and only in format 0, the plain pair list. On false `pairs` is
// left empty.
bool KLTReadKernTable(const uint8_t* table, size_t size, std::vector<KLTKernPair>* pairs)
{
  pairs->clear();
  // Table header (version, count), sub-table header (version, length,
  // coverage), then nPairs and three search fields.
  if (!table || size < 4 + 6 + 8) return false;
  if (be16(table) != 0 || be16(table + 2) == 0) return false;
  const uint8_t* sub = table + 4;
  if (be16(sub) != 0 || (be16(sub + 4) >> 8) != 0) return false;
  const size_t count = be16(sub + 6);
  const size_t at = 4 + 6 + 8;
  // Checks the file's own count against the bytes present: a 30-byte table has room for (30 - 18)
  // / 6 = 2 pairs.
  if (count > (size - at) / 6) return false;
  pairs->reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = table + at + i * 6;
    // The value is signed: FF 9C becomes -100, which pulls the pair together.
    pairs->push_back({be16(p), be16(p + 2), int16_t(be16(p + 4))});
  }
  return true;
}

// Accepts one-byte text or big-endian UTF-16, told apart by zero bytes at positions 0 and 2. A
// record that is empty or longer than 127 bytes gives an empty name, upon which open() falls back
// to the path.
void KLTFaceNameFromRecord(const uint8_t* bytes, size_t length, char faceName[128])
{
  faceName[0] = 0;
  if (!bytes || length < 1 || length > 127) return;
  if (bytes[0] != 0 || (length > 2 && bytes[2] != 0)) {
    std::memcpy(faceName, bytes, length);
    faceName[length] = 0;
    return;
  }
  size_t n = 0;
  // Keeps the low byte of each pair: 00 41 00 72 becomes "Ar".
  for (size_t i = 0; i + 1 < length; i += 2) faceName[n++] = char(bytes[i + 1]);
  faceName[n] = 0;
}

KLTFont* KLTFontList()
{
  std::lock_guard lock(KLTFontMutex());
  return g_list;
}

// The list stores the pointer itself and the destructor does not unlink, so a listed font must not
// be deleted.
void KLTFontListAdd(KLTFont* font)
{
  std::lock_guard lock(KLTFontMutex());
  font->prev = nullptr;
  font->next = g_list;
  if (g_list) g_list->prev = font;
  g_list = font;
}

// Ignores case, which also makes loadFolder treat names differing only in case as duplicates.
KLTFont* KLTFontFind(const char* faceName)
{
  std::lock_guard lock(KLTFontMutex());
  for (KLTFont* f = g_list; f; f = f->next)
    if (strcasecmp(f->faceName, faceName) == 0) return f;
  return nullptr;
}

// Returns the number of fonts added, 0 for null or a missing folder. The mutex is held for the
// whole walk, so other font calls wait for it.
int KLLoadFonts(const char* folder)
{
  if (!folder) return 0;
  std::lock_guard lock(KLTFontMutex());
  return loadFolder(QFileInfo(QString::fromLocal8Bit(folder)).absoluteFilePath(), 0);
}

int KLLoadStartupFonts()
{
  std::lock_guard lock(KLTFontMutex());
  // -1 tells that fonts are already loaded. If nothing was found the list stays empty and a later
  // call searches again.
  if (g_list) return -1;
  char local[KL_PATH_MAX + 8];
  snprintf(local, sizeof local, "%s/fonts", KLHostDir());
  fontLog("Loading local fonts from '%s'", local);
  // The program's own folder goes first, so its fonts win over system fonts with the same face
  // name.
  int count = KLLoadFonts(local);
  const QString system[] = {QStringLiteral("/usr/share/fonts"),
                            QDir::homePath() + QStringLiteral("/.local/share/fonts")};
  for (const QString& folder : system) {
    const QByteArray f = folder.toLocal8Bit();
    fontLog("Loading Windows fonts from '%s'", f.constData());
    count += KLLoadFonts(f.constData());
  }
  return count;
}
