// Fonts: opening, names and character maps, the matrix, measuring against
// FreeType's own advances and kerning, drawing into the alpha plane, and
// loading folders.
#include "fonttest.h"

#include "browser/klfontitem_gui.h"

#include "core/kllog.h"
#include "core/klpicture.h"
#include "sdk/klsdk.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <QDir>
#include <QImage>

#include <cmath>
#include <set>
#include <vector>

namespace {

// Writes the bytes under a folder of this run's own and returns the full path. Two calls with the
// same name in one run write the same file, so the cases below each use their own.
std::string tempFont(const std::string& name, const std::string& bytes)
{
  const std::string dir = tavTestHome() + "/fonts" + tavRunTag();
  QDir().mkpath(QString::fromStdString(dir));
  const std::string path = dir + "/" + name;
  writeFile(path, bytes);
  return path;
}

// FreeType's own view of the same file at the same size.
struct Reference {
  // The face belongs to the library, so it is released first; FT_Done_FreeType would free any face
  // still open, and a later FT_Done_Face would then use freed memory.
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  explicit Reference(double size)
  {
    FT_Init_FreeType(&lib);
    FT_New_Face(lib, kSansPath, 0, &face);
    // FreeType takes sizes in 64ths of a point: 24 points is 1536, and at 120 dpi that makes 24 *
    // 120 / 72 = 40 pixels per em.
    FT_Set_Char_Size(face, FT_F26Dot6(std::lround(size * 64)), FT_F26Dot6(std::lround(size * 64)), 120, 120);
  }
  ~Reference()
  {
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
  }
  // Loading puts the glyph into the face's one slot, replacing the last one. The advance there is
  // in 64ths of a pixel, so 1600 would be 25 pixels. FT_LOAD_DEFAULT leaves hinting on, which can
  // change the advance.
  double advance(char16_t c)
  {
    FT_Load_Char(face, c, FT_LOAD_DEFAULT | FT_LOAD_NO_BITMAP);
    return face->glyph->advance.x / 64.0;
  }
  // Unscaled kerning comes in font units, not pixels, so the caller has to multiply it by the
  // pixels per unit.
  int kern(char16_t a, char16_t b)
  {
    FT_Vector k{};
    FT_Get_Kerning(face, FT_Get_Char_Index(face, a), FT_Get_Char_Index(face, b), FT_KERNING_UNSCALED, &k);
    return int(k.x);
  }
};

// Owns a 32-bit picture for one scope. Pixels are four bytes with alpha last, rows follow each
// other without padding, and row 0 is the bottom one. At width 300, pixel (2, 1) starts at byte
// (300 + 2) * 4 = 1208.
struct Pic {
  KLPicture* p;
  Pic(int w, int h) : p(KLPicCreate(w, h, 32)) {}
  ~Pic() { KLPicDestroy(p); }
  uint8_t* px(int x, int y) const { return p->Pixels32 + (size_t(y) * p->Width + x) * 4; }
};

} // namespace

TEST(Fonts, OpenGivesTheFaceNameTheUnicodeMapAndTheKerningPairs)
{
  KLTFont font(kSansPath);
  ASSERT_EQ(font.open(), 1);
  // Opening an open font succeeds again and isn't counted: the single close() below brings opened
  // to 0.
  EXPECT_EQ(font.open(), 1);
  EXPECT_STREQ(font.faceName, "DejaVu Sans");
  ASSERT_NE(font.charMap, nullptr);
  FT_CharMap map = reinterpret_cast<FT_CharMap>(font.charMap);
  // Platform 3 with encoding 1 is the Windows Unicode map of the basic plane.
  EXPECT_EQ(map->platform_id, 3);
  EXPECT_EQ(map->encoding_id, 1);
  EXPECT_EQ(font.kern.tableSize(), 2727u);
  font.close();
  EXPECT_EQ(font.opened, 0);
  // The name outlives the close, so a closed font can still be listed by it.
  EXPECT_STREQ(font.faceName, "DejaVu Sans");

  KLTFont missing("/nonexistent/font.ttf");
  EXPECT_EQ(missing.open(), 0);
  EXPECT_NE(missing.lastError, 0);
}

TEST(Fonts, FaceNameFromTheFourthNameRecordOrTheFileName)
{
  const std::string original = readFile(kSansPath);
  const size_t name = tableOffset(original, "name");
  ASSERT_NE(name, 0u);
  // The name table has a 6-byte header and 12-byte records. Counting from 0, record 4 starts at 6
  // + 48 = 54; its text length is at +8 and its text offset at +10, counted from the storage area
  // whose start the header gives at +4.
  const size_t rec4 = name + 6 + 12 * 4;
  const size_t text = name + be(original, name + 4, 2) + be(original, rec4 + 10, 2);
  // The edits below rely on the text being the 11 single bytes of "DejaVu Sans".
  ASSERT_EQ(be(original, rec4 + 8, 2), 11u);

  std::string wide = original; // 16-bit big-endian "Wide!" in the 11 bytes
  const char* letters = "Wide!";
  for (int i = 0; i < 5; ++i) {
    // Only text bytes change, not the record's platform or length, so the two-byte form can be
    // told from the text alone. Five letters fill 10 bytes; the odd eleventh must not show up in
    // the name.
    wide[text + 2 * i] = 0;
    wide[text + 2 * i + 1] = letters[i];
  }
  std::string longRecord = original;
  // A length of 128 makes the record unusable as a name, so the file name without its extension is
  // expected instead.
  putBe(longRecord, rec4 + 8, 2, 128);
  std::string fewRecords = original;
  // The header's record count is at +2. A count of 4 leaves records 0 to 3, so record 4 doesn't
  // exist although its bytes are still there.
  putBe(fewRecords, name + 2, 2, 4);

  struct {
    const char* file;
    const std::string* bytes;
    const char* face;
  } cases[] = {{"wide.ttf", &wide, "Wide!"}, {"long.ttf", &longRecord, "long"}, {"few.TTF", &fewRecords, "few"}};
  for (const auto& c : cases) {
    KLTFont font(tempFont(c.file, *c.bytes).c_str());
    ASSERT_EQ(font.open(), 1) << c.file;
    EXPECT_STREQ(font.faceName, c.face) << c.file;
  }
}

// The font record's fixed fields: a path too long for its field must not
// open the file its first bytes name, and a face name taken from a long file
// name ends at a whole character.
TEST(Fonts, LongPathsOpenNothingAndLongFileNamesEndAtAWholeCharacter)
{
  const std::string original = readFile(kSansPath);
  const size_t name = tableOffset(original, "name");
  ASSERT_NE(name, 0u);
  std::string fewRecords = original; // no fourth name record: the file names the face
  putBe(fewRecords, name + 2, 2, 4);

  // 300 bytes of folders, then a name that crosses the field's end.
  std::string dir = tavTestHome() + "/longpath" + tavRunTag() + "/" + std::string(100, 'd') + "/";
  // Both sizes are unsigned: a longer test home would make 300 - dir.size() wrap round to a huge
  // count. The padding brings the folder path to exactly 300 bytes wherever the test home lies.
  ASSERT_LT(dir.size(), 300u);
  dir += std::string(300 - dir.size(), 'e');
  QDir().mkpath(QString::fromStdString(dir));
  const std::string longPath = dir + "/" + std::string(150, 'f') + ".ttf";
  writeFile(longPath, "not a font");
  // A font under the name the long path's first bytes make.
  const std::string cut = longPath.substr(0, sizeof(KLTFont::path) - 1);
  // The file at the full path is no font and this one is, so open() could succeed only by way of
  // the shortened path.
  writeFile(cut, original);
  KLTFont farAway(longPath.c_str());
  EXPECT_EQ(farAway.open(), 0);
  EXPECT_STREQ(farAway.faceName, "");

  // 126 letters, then "é" across the field's last byte.
  const std::string stem = std::string(126, 'n') + "\xc3\xa9";
  // In UTF-8 the "é" is two bytes. A cut by bytes alone could keep the first of them, so the
  // expected name drops the whole character.
  KLTFont named(tempFont(stem + ".ttf", fewRecords).c_str());
  ASSERT_EQ(named.open(), 1);
  EXPECT_EQ(std::string(named.faceName), std::string(126, 'n'));
}

TEST(Fonts, CharacterMapIsWindowsUnicodeThenMacRomanThenTheFirst)
{
  const std::string original = readFile(kSansPath);
  const size_t cmap = tableOffset(original, "cmap");
  // Encoding records: (0,3) (0,4) (1,0) (3,1) (3,10); a record is renamed by
  // giving it an encoding nobody asks for.
  auto renamed = [&](std::initializer_list<int> records) {
    std::string b = original;
    // The cmap header is 4 bytes and each record 8, with the encoding at +2: record 3 has it at 4
    // + 24 + 2 = 30. The offsets stay as they are, so the map data is still found.
    for (int r : records) putBe(b, cmap + 4 + 8 * r + 2, 2, 77);
    return b;
  };
  struct {
    const char* file;
    std::string bytes;
    int platform, encoding;
  } cases[] = {{"maps1.ttf", renamed({}), 3, 1},
               {"maps2.ttf", renamed({3}), 1, 0},
               {"maps3.ttf", renamed({3, 2}), 0, 3}};
  for (const auto& c : cases) {
    KLTFont font(tempFont(c.file, c.bytes).c_str());
    ASSERT_EQ(font.open(), 1) << c.file;
    ASSERT_NE(font.charMap, nullptr) << c.file;
    // The handle is compared by its ids, which name the chosen record: with records 3 and 2
    // renamed, neither wanted map is left and record 0, (0,3), is taken.
    FT_CharMap map = reinterpret_cast<FT_CharMap>(font.charMap);
    EXPECT_EQ(map->platform_id, c.platform) << c.file;
    EXPECT_EQ(map->encoding_id, c.encoding) << c.file;
  }
}

TEST(Fonts, MatrixTurnsExactlyOnlyAtTheFourRightAngles)
{
  // The results are 16.16 fixed point, 65536 being 1, in the order xx, xy, yx, yy. They are cut
  // towards zero: at 359.99 degrees the cosine gives 65535.999, so 65535. Angles within a tiny
  // distance of a right angle give exact values instead. With shear 10 and angle 30, xy is (tan 10
  // * cos 30 - sin 30) * 65536 = -22760.4, so -22760. Negating both sizes equals half a turn.
  struct {
    double a, b, shear, angle;
    int32_t m[4];
  } cases[] = {
      {10, -10, 0, 0, {65536, 0, 0, 65536}},
      {10, -10, 0, 90.0000005, {0, -65536, 65536, 0}},
      {10, -10, 0, 180, {-65536, 0, 0, -65536}},
      {10, -10, 0, 269.9999995, {0, 65536, -65536, 0}},
      {10, -10, 0, 359.99, {65535, 11, -11, 65535}},
      {10, -10, 10, 30, {56755, -22760, 32767, 62533}},
      {10, -10, 1e-7, 0, {65536, 0, 0, 65536}},
      {-10, 10, 0, 0, {-65536, 0, 0, -65536}},
  };
  for (const auto& c : cases) {
    int32_t m[4];
    KLTFontMatrix(c.a, c.b, c.shear, c.angle, m);
    EXPECT_EQ(std::vector<int32_t>(m, m + 4), std::vector<int32_t>(c.m, c.m + 4))
        << c.a << " " << c.shear << " " << c.angle;
  }
}

TEST(Fonts, MeasureFollowsFreeTypesAdvancesAndKernsOnlyBetweenCharacters)
{
  KLTFont* font = sans();
  ASSERT_NE(font, nullptr);
  const double size = 24;
  Reference ref(size);
  const std::u16string text = u"AVAV";
  const int kAV = ref.kern(u'A', u'V'), kVA = ref.kern(u'V', u'A');
  // With no kerning between these letters, the runs with and without it would measure the same and
  // prove nothing.
  ASSERT_NE(kAV, 0);
  // The font has to be held open from here: unitsPerEm and face are read directly below.
  font->take();
  // Pixels per font unit, 40 / unitsPerEm at this size, to bring the unscaled kerning to the pen's
  // scale.
  const double perUnit = size * 120 / 72 / font->unitsPerEm;

  for (uint8_t kerning : {0, 1}) {
    std::vector<float> pos(text.size());
    // The width starts at -1, a value no left-to-right run gives, so a measure that left it unset
    // would be noticed.
    double width = -1, ascent = 0, descent = 0;
    ASSERT_EQ(font->measure(size, 0, 0, &width, &ascent, &descent, kerning, text.data(), pos.data(), int(text.size())), 0);
    double pen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      pen += ref.advance(text[i]);
      // Each position is the pen after its character, with the kerning towards the next one
      // included. Four characters have three gaps, AV, VA, AV; the last character gets none.
      if (kerning && i + 1 < text.size()) pen += (i % 2 == 0 ? kAV : kVA) * perUnit;
      EXPECT_NEAR(pos[i], pen, 1e-4) << "kerning " << int(kerning) << " at " << i;
    }
    // The width is a double and can be compared closely; the positions are floats and need the
    // wider tolerance above.
    EXPECT_NEAR(width, pen, 1e-9);
    // Ascent and descent come from the face's bounding box, not from the letters measured; 5 / 3
    // is 120 / 72.
    EXPECT_NEAR(ascent, font->face->bbox.yMax * size * 5 / 3 / font->face->units_per_EM, 1e-9);
    EXPECT_NEAR(descent, font->face->bbox.yMin * size * 5 / 3 / font->face->units_per_EM, 1e-9);
    EXPECT_GT(ascent, 0);
    EXPECT_LT(descent, 0);
  }

  // A negative size turns the run: the pen runs left, ascent and descent swap signs.
  std::vector<float> pos(text.size());
  double width = 0, ascent = 0, descent = 0;
  ASSERT_EQ(font->measure(-size, 0, 0, &width, &ascent, &descent, 0, text.data(), pos.data(), int(text.size())), 0);
  EXPECT_LT(ascent, 0);
  EXPECT_GT(descent, 0);
  EXPECT_LT(width, 0);
  // Pairs with take(). The list entry test expects sans() to have a use count of 0.
  font->release();
}

TEST(Fonts, DrawWritesOnlyQuantisedAlphaAndClipsAtTheEdges)
{
  KLTFont* font = sans();
  ASSERT_NE(font, nullptr);
  const std::u16string text = u"Hgjy WAVE";
  Pic wide(300, 40), narrow(50, 40);
  for (Pic* p : {&wide, &narrow})
    for (int y = 0; y < p->p->Height; ++y)
      for (int x = 0; x < p->p->Width; ++x) {
        // Each pixel carries its own coordinates, modulo 256, in the colour bytes, so a stray
        // write to them is seen at the exact spot. Alpha starts at 0 so that only drawing can
        // raise it.
        uint8_t* q = p->px(x, y);
        q[0] = uint8_t(x), q[1] = uint8_t(y), q[2] = 0x5A, q[3] = 0;
      }
  // The baseline low enough that descenders leave the picture at the bottom.
  for (Pic* p : {&wide, &narrow}) font->draw(p->p, 20, 0, 0, -3, 4, 1, text.data(), int(text.size()));

  std::set<int> levels;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 300; ++x) {
      const uint8_t* q = wide.px(x, y);
      ASSERT_EQ(q[0], uint8_t(x));
      ASSERT_EQ(q[1], uint8_t(y));
      ASSERT_EQ(q[2], 0x5A);
      levels.insert(q[3]);
      if (x < 50) {
        // Clipping at the right edge must not alter what is left of it. The pictures have
        // different row lengths, so pixels running past the narrow one's edge would turn up at the
        // start of another row.
        ASSERT_EQ(narrow.px(x, y)[3], q[3]) << x << "," << y;
      }
    }
  // The levels are quarters of 255 cut to whole numbers: 63.75 gives 63 and 191.25 gives 191.
  // Comparing sets also demands that every level occurs.
  EXPECT_EQ(levels, (std::set<int>{0, 63, 127, 191, 255}));
  // Descenders reach row 0; the left edge cuts the "H".
  int bottom = 0, left = 0;
  for (int x = 0; x < 300; ++x) bottom += wide.px(x, 0)[3] != 0;
  for (int y = 0; y < 40; ++y) left += wide.px(0, y)[3] != 0;
  EXPECT_GT(bottom, 0);
  EXPECT_GT(left, 0);

  // The picture's row 0 is at the bottom and QImage's at the top, hence 39 - y. The image is for
  // looking at; nothing checks it.
  QImage shot(300, 40, QImage::Format_Grayscale8);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 300; ++x) shot.setPixel(x, 39 - y, qRgb(wide.px(x, y)[3], wide.px(x, y)[3], wide.px(x, y)[3]));
  shot.save(QString::fromStdString(tavTestHome()) + "/font_draw.png");
}

TEST(Fonts, KernTableReaderChecksEveryCountAgainstTheTable)
{
  // version 0, one sub-table: version 0, length, coverage format 0, two pairs.
  const std::vector<uint8_t> good = {0, 0, 0, 1, 0, 0, 0, 26, 0, 1, 0, 2, 0, 12, 0, 1, 0, 0,
                                     0, 3, 0, 4, 0xFF, 0xF6, 0, 5, 0, 6, 0, 7};
  std::vector<KLTKernPair> pairs;
  ASSERT_TRUE(KLTReadKernTable(good.data(), good.size(), &pairs));
  ASSERT_EQ(pairs.size(), 2u);
  // The value is signed 16-bit: 0xFFF6 is -10.
  EXPECT_EQ(KLTKernValue(pairs.data(), 2, 3, 4), -10);
  EXPECT_EQ(KLTKernValue(pairs.data(), 2, 5, 6), 7);
  // The order of the glyphs counts: (3, 4) is in the table, (4, 3) isn't.
  EXPECT_EQ(KLTKernValue(pairs.data(), 2, 4, 3), 0);
  EXPECT_EQ(KLTKernValue(nullptr, 2, 3, 4), 0);

  auto changed = [&](size_t at, uint8_t v) {
    std::vector<uint8_t> b = good;
    b[at] = v;
    return b;
  };
  const std::vector<std::vector<uint8_t>> bad = {
      {good.begin(), good.end() - 1}, // the last pair cut short
      changed(11, 9),                 // more pairs than bytes
      changed(1, 1),                  // table version 1
      changed(5, 1),                  // sub-table version 1
      changed(8, 2),                  // format 2
      changed(3, 0),                  // no sub-table
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    // The first table claims 30 bytes and has 29; the second claims 9 pairs, 54 bytes, where 12
    // remain.
    EXPECT_FALSE(KLTReadKernTable(bad[i].data(), bad[i].size(), &pairs)) << i;
    // The pairs of the good table are still in the vector at the first round, so this shows that a
    // failed read empties it.
    EXPECT_TRUE(pairs.empty()) << i;
  }
}

// The font's hashed pairs answer what a walk through the table in its order
// answers: the first of two pairs with the same glyphs, 0 for a pair the
// table lacks, on a table large enough that every probe chain is long.
TEST(Fonts, KernIndexAnswersAsTheTableWalkDoes)
{
  std::vector<KLTKernPair> pairs;
  uint32_t seed = 12345;
  // A fixed seed and wrapping 32-bit arithmetic give the same table on every run. The comma steps
  // the seed first, then returns 16 of its bits. Braced lists evaluate left to right, so the order
  // of the calls below is fixed too.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFF; };
  for (int i = 0; i < 5000; ++i)
    pairs.push_back({uint16_t(next() % 300), uint16_t(next() % 300), int16_t(int(next()) - 32768)});
  pairs.push_back({pairs[17].left, pairs[17].right, 999}); // a second copy: the first counts
  pairs.push_back({0, 0, -5});
  pairs.push_back({0xFFFE, 0xFFFE, 12});
  KLTKernIndex index;
  // An index that was never built answers 0, as for an unknown pair.
  EXPECT_EQ(index.value(0, 0), 0);
  index.build(pairs.data(), pairs.size());
  for (uint32_t l = 0; l < 300; ++l)
    for (uint32_t r = 0; r < 300; ++r)
      ASSERT_EQ(index.value(l, r), KLTKernValue(pairs.data(), int(pairs.size()), l, r)) << l << ' ' << r;
  // The comparison above would also pass if both lookups took the last copy; this line settles
  // that the first one wins.
  EXPECT_NE(index.value(pairs[17].left, pairs[17].right), 999);
  EXPECT_EQ(index.value(0xFFFE, 0xFFFE), 12);
  // Cut to 16 bits, 0x1FFFE would become 0xFFFE and wrongly find the 12.
  EXPECT_EQ(index.value(0x1FFFE, 0xFFFE), 0); // beyond the table's 16-bit glyphs
  // A pair with all bits set is absent from the table and has to answer 0 like any other.
  EXPECT_EQ(index.value(0xFFFF, 0xFFFF), 0);
  index.clear();
  EXPECT_TRUE(index.empty());
  EXPECT_EQ(index.value(0, 0), 0);
}

TEST(Fonts, LoadingAFolderSkipsSecondCopiesAndFilesThatDoNotOpen)
{
  const std::string original = readFile(kSansPath);
  const size_t name = tableOffset(original, "name");
  const size_t rec4 = name + 6 + 12 * 4;
  const size_t text = name + be(original, name + 4, 2) + be(original, rec4 + 10, 2);
  // A face name of its own for every run: the list keeps fonts for good.
  std::string face = ("Tst" + tavRunTag() + "xxxxxxxxxxx").substr(0, 11);
  std::string renamed = original;
  // The new name has exactly the 11 bytes of the old one, so every length and offset in the file
  // still holds.
  renamed.replace(text, 11, face);

  const std::string dir = tavTestHome() + "/load" + tavRunTag();
  QDir().mkpath(QString::fromStdString(dir + "/sub"));
  writeFile(dir + "/a.ttf", renamed);
  // The same face again, in a subfolder and with an extension in mixed case: it has to be found,
  // then ignored as a second copy.
  writeFile(dir + "/sub/b.TtF", renamed);
  writeFile(dir + "/broken.ttf", "not a font");
  writeFile(dir + "/c.otf", renamed);
  KLLogger* previous = KLLog;
  // The loader reports through the global log, so a logger of the test's own stands in while it
  // runs. Its file lies beside the folder, not inside it, and so is not part of what gets loaded.
  KLLog = loggerInit(0);
  const std::string logPath = dir + ".log";
  KLLog->setFile(logPath.c_str(), 0);
  EXPECT_EQ(KLLoadFonts(dir.c_str()), 1);
  delete KLLog;
  // KLLog would otherwise keep pointing at the logger just deleted.
  KLLog = previous;
  const std::string log = readFile(logPath);
  // A braced list in a range for needs elements of one type, hence the std::string around the
  // plain literal.
  for (const std::string& line : {"Loading font from: '" + dir + "/a.ttf'...", "Font loaded: '" + face + "'",
                                  "Loading font from: '" + dir + "/broken.ttf'...", std::string("Failed."),
                                  "Loading font from: '" + dir + "/sub/b.TtF'...",
                                  "Font is already loaded, ignoring: '" + face + "'"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("c.otf"), std::string::npos);
  // The log's order shows the order of loading: a folder's own files by name, then its subfolder.
  // That decides which of two copies is kept.
  EXPECT_LT(log.find("a.ttf"), log.find("broken.ttf"));
  EXPECT_LT(log.find("broken.ttf"), log.find("sub/b.TtF"));
  KLTFont* loaded = KLTFontFind(face.c_str());
  ASSERT_NE(loaded, nullptr);
  // The newest font is at the head of the list.
  EXPECT_EQ(KLTFontList(), loaded);
  EXPECT_EQ(std::string(loaded->path), dir + "/a.ttf");
  // Loading leaves the font closed; its name and path are enough to list it.
  EXPECT_EQ(loaded->opened, 0);
  // A second pass adds nothing, since the face is already in the list.
  EXPECT_EQ(KLLoadFonts(dir.c_str()), 0);
}

TEST(Fonts, ListEntriesShowTheFaceNameAndLeaveUnusedFontsClosed)
{
  KLTFont* font = sans();
  ASSERT_NE(font, nullptr);
  // The checks on opened below mean something only if nobody holds the font yet.
  ASSERT_EQ(font->useCount, 0);
  KLTFontItem item(font);
  EXPECT_EQ(item.text(), "DejaVu Sans");
  EXPECT_EQ(item.font(), font);
  EXPECT_EQ(font->opened, 0);

  font->take();
  KLTFontItem used(font);
  EXPECT_EQ(used.text(), "DejaVu Sans");
  // The entry must not close a font that someone else holds; only the release() that ends the last
  // use does.
  EXPECT_EQ(font->opened, 1);
  font->release();
  EXPECT_EQ(font->opened, 0);

  KLTFont missing("/nonexistent/font.ttf");
  // A font that can't be opened gives an entry with empty text rather than its path.
  EXPECT_EQ(KLTFontItem(&missing).text(), "");
}
