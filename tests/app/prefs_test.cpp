// The preferences store, its settings and the preferences dialog.
#include "klasker.h"
#include "kllang.h"
#include "klprefs.h"
#include "klprefsdlg.h"

#include "core/klcfg.h"
#include "core/klcore.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QImage>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// One recorded question. The parent widget passed to ask() is not kept, so no test can check which
// window a question belongs to.
struct Asked {
  KLAsker::Kind kind;
  QString caption, text;
  QStringList buttons;
  int defaultButton, escapeButton;
};

// Answers questions from a script instead of opening a message box. Each call is recorded first,
// then takes the front of the answers queue, so a test queues its replies before the click that
// raises the question.
class FakeAsker : public KLAsker {
public:
  int ask(Kind kind, QWidget*, const QString& caption, const QString& text, const QStringList& buttons,
          int defaultButton, int escapeButton) override
  {
    asked.push_back({kind, caption, text, buttons, defaultButton, escapeButton});
    // With no reply queued the answer is 0, the first button. For the language warning that is
    // Continue, but for the Defaults question it means reset, so a test that wants Cancel there
    // must queue 1.
    if (answers.empty()) return 0;
    const int a = answers.front();
    answers.pop_front();
    return a;
  }
  std::vector<Asked> asked;
  std::deque<int> answers;
};

// Stands in for the colour, font, number and choice editors. One accept flag governs all four:
// when it is false they report a refusal and leave the caller's value alone. The calls counter
// goes up either way, so it counts openings, not accepted edits.
class FakeEditors : public KLPrefsEditors {
public:
  bool color(QWidget*, QColor& c) override
  {
    ++calls;
    if (!accept) return false;
    c = nextColor;
    return true;
  }
  bool font(QWidget*, QFont& f) override
  {
    ++calls;
    if (!accept) return false;
    f = nextFont;
    return true;
  }
  bool number(QWidget*, const QString& caption, double& value, double min, double max) override
  {
    ++calls;
    // The value and range offered are copied before the answer is written, because value is a
    // reference and the assignment below would overwrite what the dialog had shown.
    numberCaption = caption, numberShown = value, numberMin = min, numberMax = max;
    if (!accept) return false;
    value = nextNumber;
    return true;
  }
  int choice(QWidget*, const QStringList& texts, int current, const QPoint&) override
  {
    ++calls;
    choiceTexts = texts, choiceCurrent = current;
    // Unlike the other three editors, this one reports a refusal as -1, since 0 is a valid index.
    return accept ? nextChoice : -1;
  }
  bool accept = true;
  int calls = 0;
  QColor nextColor;
  QFont nextFont;
  double nextNumber = 0, numberShown = -1, numberMin = -1, numberMax = -1;
  QString numberCaption;
  int nextChoice = 0, choiceCurrent = -1;
  QStringList choiceTexts;
};

// The render engine's limit in bytes, played by two globals because the store is given plain
// functions. g_limit is the present value; g_limitsSet keeps each value pushed through setLimit,
// in order, so a test can tell one push from two or none.
unsigned g_limit = 0;
std::vector<unsigned> g_limitsSet;
unsigned getLimit() { return g_limit; }
void setLimit(unsigned bytes)
{
  g_limit = bytes;
  g_limitsSet.push_back(bytes);
}

// The tree is made on the first call and shared by all tests in the process. Nothing here frees
// it, so the fixture clears its contents before each test.
KLCfgNode** settings()
{
  static KLCfgNode** tree = KLCfgNew();
  return tree;
}

// A program folder holding translation files of the given codes.
void programWithLanguages(const QStringList& codes)
{
  // The folder is emptied first, so translation files from an earlier test cannot add languages to
  // this one.
  const QString dir = QString::fromStdString(tavTestHome()) + QStringLiteral("/prefs-bin");
  QDir(dir).removeRecursively();
  QDir().mkpath(dir);
  for (const QString& code : codes) {
    QFile f(dir + QStringLiteral("/tavapp_") + code + QStringLiteral(".qm"));
    // A failed ASSERT in a helper leaves only the helper, not the test that called it. The same
    // holds for pressValue below.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }
  const QByteArray program = (dir + QStringLiteral("/tavapp")).toLocal8Bit();
  ASSERT_EQ(KLCoreSetPaths("tavapp", program.constData(), tavTestHome().c_str()), 1);
  // The scan has to follow both the writing of the files and the setting of the paths. Index 0 is
  // English and needs no file; with "de" and "fr" present, DE becomes 1 and FR becomes 2.
  KLLanguagesScan();
}

// Reads a stored table whole. The result takes its length from what KLCfgGet returns, not from
// room, so callers pass more room than they expect to fill (512 for a 256 byte table) and then
// check the size.
QByteArray bytesOf(const char* key, size_t room)
{
  QByteArray out(qsizetype(room), '\0');
  const int n = KLCfgGet(settings(), "Preferences", key, KL_CFG_BYTES, out.data(), room);
  out.resize(n);
  return out;
}

int intOf(const char* key)
{
  // A start value that no test expects, so a read that leaves v untouched fails the comparison
  // instead of passing for a real 0.
  int32_t v = -12345;
  KLCfgGet(settings(), "Preferences", key, KL_CFG_INT, &v, sizeof v);
  return v;
}

// An absent or empty entry gives "(absent)", which cannot be mistaken for a language code.
std::string textOf(const char* key)
{
  char text[64] = {};
  if (KLCfgGet(settings(), "Preferences", key, KL_CFG_TEXT, text, sizeof text) <= 0) return "(absent)";
  return text;
}

bool hasKey(const char* key) { return KLCfgFind(settings(), "Preferences", key) != nullptr; }

// Gives each test an empty settings tree, no translations, and the fakes in place of the windows
// that would wait for a user. It does not load the store: a store test first arranges the tree or
// the limit, then calls KLPrefsLoad itself.
class Prefs : public ::testing::Test {
protected:
  void SetUp() override
  {
    KLCfgClear(settings());
    KLPrefsSetSettings(settings());
    // 32 * 1024 * 1024 bytes, which the dialog shows as 32 MB.
    g_limit = 33554432;
    g_limitsSet.clear();
    KLPrefsSetRenderLimit(getLimit, setLimit);
    programWithLanguages({});
    KLAskerSet(&asker);
    KLPrefsSetEditors(&editors);
  }
  void TearDown() override
  {
    // The fakes are members of the fixture and are destroyed with it, so the pointers to them are
    // withdrawn here, before the objects go.
    KLAskerSet(nullptr);
    KLPrefsSetEditors(nullptr);
    KLPrefsSetRenderLimit(nullptr, nullptr);
  }

  FakeAsker asker;
  FakeEditors editors;
};

// ---------------------------------------------------------------- the store

struct ColorCase {
  // Used directly as an index into an array of KL_PREFS_COLORS entries, so it must stay within 0
  // to 63.
  int slot;
  int r, g, b;
};

// Every slot with a value of its own, from the table of defaults; the rest
// are black.
const ColorCase kDefaultColors[] = {
    {0, 200, 200, 200},  {7, 200, 200, 200},  {8, 128, 0, 0},      {9, 255, 255, 230},  {10, 132, 132, 140},
    {15, 200, 200, 200}, {16, 160, 160, 180}, {17, 220, 220, 220}, {18, 20, 20, 20},    {25, 130, 130, 140},
    {26, 200, 200, 200}, {27, 20, 20, 20},    {30, 200, 200, 200}, {31, 20, 20, 20},    {34, 180, 180, 200},
    {35, 80, 80, 90},    {36, 180, 200, 180}, {37, 80, 90, 0},     {38, 200, 180, 180}, {39, 90, 80, 0},
    {40, 200, 200, 180}, {41, 90, 90, 0},     {45, 0, 200, 0},     {46, 128, 128, 128}, {50, 64, 64, 92},
    {51, 255, 255, 0},   {52, 0, 100, 200},   {53, 200, 200, 200},
};

TEST_F(Prefs, WithoutTheSectionEveryFieldHasItsDefault)
{
  g_limit = 12345678;  // the engine's limit at the time becomes the default
  KLPrefsLoad();
  const KLPrefsStore& s = KLPreferences();
  EXPECT_EQ(s.update, 1);
  EXPECT_EQ(s.scrubFrames, 1);
  EXPECT_EQ(s.tabPosition, 0);
  EXPECT_EQ(s.proxyMemory, 12345678u);
  EXPECT_EQ(s.language, 0);
  EXPECT_TRUE(g_limitsSet.empty()) << "a missing key sets no limit";

  QColor expected[KL_PREFS_COLORS];
  // Black has to be set explicitly: a default constructed QColor is invalid and does not compare
  // equal to QColor(0, 0, 0).
  for (QColor& c : expected) c = QColor(0, 0, 0);
  for (const ColorCase& c : kDefaultColors) expected[c.slot] = QColor(c.r, c.g, c.b);
  for (int i = 0; i < KL_PREFS_COLORS; ++i) EXPECT_EQ(KLPrefsColor(i), expected[i]) << "slot " << i;

  for (int i = 0; i < KL_PREFS_FONTS; ++i) {
    const QFont f = KLPrefsFont(i);
    EXPECT_EQ(f.family(), QStringLiteral("Helvetica")) << i;
    // Slots 0 and 1 default to 8 points, the remaining ones to 10.
    EXPECT_EQ(f.pointSize(), i < 2 ? 8 : 10) << i;
    EXPECT_EQ(f.weight(), QFont::Normal) << i;
    EXPECT_FALSE(f.italic()) << i;
  }
  // Slots run from 0 to 63. One step outside at either end gives black rather than an access
  // beyond the table.
  EXPECT_EQ(KLPrefsColor(-1), QColor(0, 0, 0));
  EXPECT_EQ(KLPrefsColor(64), QColor(0, 0, 0));
}

TEST_F(Prefs, WeightsMapBetweenTheOldScaleAndTheToolkits)
{
  struct Case {
    int stored, qt;
  };
  // Both tables list the stored weight first. Besides the exact steps, this one holds values
  // between or beyond them: 70 is 7 from 63 and 5 from 75, so it becomes 700, while -20 and 99 end
  // at the lowest and highest weights.
  const Case toQt[] = {{0, 100}, {12, 200}, {25, 300}, {50, 400}, {57, 500}, {63, 600},
                       {75, 700}, {81, 800}, {87, 900}, {99, 900}, {-20, 100}, {70, 700}};
  for (const Case& c : toQt) EXPECT_EQ(KLPrefsWeightToQt(c.stored), c.qt) << c.stored;
  // Here the second member is the input. A toolkit weight off the steps goes to a nearby one: 420
  // is stored as 50, the same as 400, and 1000 as 87, the same as 900.
  const Case fromQt[] = {{0, 100}, {25, 300}, {50, 400}, {50, 420}, {63, 600}, {75, 700}, {87, 900}, {87, 1000}};
  for (const Case& c : fromQt) EXPECT_EQ(KLPrefsWeightFromQt(c.qt), c.stored) << c.qt;
}

TEST_F(Prefs, SectionWrittenAndReadBack)
{
  programWithLanguages({QStringLiteral("de"), QStringLiteral("fr")});
  KLPrefsLoad();
  // A reference to the one store. KLPrefsLoad refills that same object, so s shows the new values
  // after each later load.
  KLPrefsStore& s = KLPreferences();
  s.update = 2;
  s.scrubFrames = 3;
  s.tabPosition = 1;
  s.proxyMemory = 1572864;
  s.language = 2;
  s.colors[KL_COLOR_PREVIEW_BACKGROUND] = QColor(1, 2, 3);
  // The last slot, to show that the table is written to its very end.
  s.colors[63] = QColor(250, 128, 7);
  s.fonts[KL_FONT_CLIP] = QFont(QStringLiteral("Courier"), 12, QFont::Bold, true);
  KLPrefsWriteScalars();
  KLPrefsWriteTables(true, true);
  // Loading without a stored limit pushes nothing, so this single entry comes from the writing:
  // storing the preferences also hands the limit to the engine.
  EXPECT_EQ(g_limitsSet, std::vector<unsigned>{1572864});

  // The stored bytes, worked out by hand.
  EXPECT_EQ(intOf("Update"), 2);
  EXPECT_EQ(intOf("AudioPosPreviewFrames"), 3);
  EXPECT_EQ(intOf("TimelineTabsPosition"), 1);
  EXPECT_EQ(intOf("RenderProxyMemory"), 1572864);
  // The code is stored in capitals although the translation file is named with "fr".
  EXPECT_EQ(textOf("Language"), "FR");
  const QByteArray colors = bytesOf("Colors", 512);
  ASSERT_EQ(colors.size(), 256);
  // A colour takes four bytes in the order blue, green, red, zero. Slot 50 is the preview
  // background, so red 1, green 2, blue 3 is found at offset 200 as 03 02 01 00.
  EXPECT_EQ(colors.mid(4 * 50, 4), QByteArray("\x03\x02\x01\x00", 4));
  EXPECT_EQ(colors.mid(4 * 63, 4), QByteArray("\x07\x80\xfa\x00", 4));
  // A slot the test did not touch: the default 0, 200, 0 is written as well, with 200 as c8. The
  // whole table is stored, not just the edited entries.
  EXPECT_EQ(colors.mid(4 * 45, 4), QByteArray("\x00\xc8\x00\x00", 4));
  const QByteArray fonts = bytesOf("Fonts", 4096);
  ASSERT_EQ(fonts.size(), 2304);
  // A font record is 72 bytes: the family from byte 0 padded with zeros, the point size from byte
  // 64, the weight on the old scale at 68 and the italic flag at 69. 32 records make the 2304
  // bytes.
  QByteArray helvetica(72, '\0');
  std::memcpy(helvetica.data(), "Helvetica", 9);
  helvetica[64] = 8, helvetica[68] = 50;
  EXPECT_EQ(fonts.mid(0, 72), helvetica);
  QByteArray courier(72, '\0');
  std::memcpy(courier.data(), "Courier", 7);
  courier[64] = 12, courier[68] = 75, courier[69] = 1;
  // The clip font is slot 13, so its record starts at 72 * 13 = 936. Qt's Bold is stored as 75.
  EXPECT_EQ(fonts.mid(72 * 13, 72), courier);

  // Through the configuration file and back into a fresh store.
  const std::string path = tavTestHome() + "/prefs.cfg";
  ASSERT_EQ(KLCfgWrite(settings(), path.c_str()), 1);
  // Clearing and loading first puts the store back to its defaults. Without this step the values
  // checked after the file is read could simply be left over from before.
  KLCfgClear(settings());
  KLPrefsLoad();
  EXPECT_EQ(s.update, 1);
  ASSERT_EQ(KLCfgRead(settings(), path.c_str()), 1);
  // Emptied so that the single entry expected below can only come from the load that follows.
  g_limitsSet.clear();
  KLPrefsLoad();
  EXPECT_EQ(s.update, 2);
  EXPECT_EQ(s.scrubFrames, 3);
  EXPECT_EQ(s.tabPosition, 1);
  EXPECT_EQ(s.proxyMemory, 1572864u);
  EXPECT_EQ(g_limitsSet, std::vector<unsigned>{1572864});
  EXPECT_EQ(s.language, 2);
  EXPECT_EQ(KLPrefsColor(KL_COLOR_PREVIEW_BACKGROUND), QColor(1, 2, 3));
  EXPECT_EQ(KLPrefsColor(63), QColor(250, 128, 7));
  EXPECT_EQ(KLPrefsColor(KL_COLOR_TIME_CURSOR), QColor(0, 200, 0));
  const QFont clip = KLPrefsFont(KL_FONT_CLIP);
  EXPECT_EQ(clip.family(), QStringLiteral("Courier"));
  EXPECT_EQ(clip.pointSize(), 12);
  EXPECT_EQ(clip.weight(), QFont::Bold);
  EXPECT_TRUE(clip.italic());
  EXPECT_EQ(KLPrefsFont(0).pointSize(), 8);
}

TEST_F(Prefs, AHandWrittenSectionLoads)
{
  programWithLanguages({QStringLiteral("de")});
  // Colour slot i is blue i, green 2i, red 3i; font 1 is Courier 12 bold
  // italic, font 2 has no family.
  std::string colors, fonts;
  // The numbers follow the stored order, blue first. Slot 63 becomes 63,126,189,0, which reads
  // back as red 189, green 126, blue 63; 189 is the largest value, so each one fits a byte.
  for (int i = 0; i < 64; ++i) colors += std::to_string(i) + "," + std::to_string(2 * i) + "," + std::to_string(3 * i) + ",0,";
  colors.pop_back();
  for (int i = 0; i < 2304; ++i) {
    int b = 0;
    if (i >= 72 && i < 72 + 7) b = "Courier"[i - 72];
    if (i == 72 + 64) b = 12;
    if (i == 72 + 68) b = 75;
    if (i == 72 + 69) b = 1;
    // Font 2 gets a size but no family. The whole record is then passed over, so the slot keeps
    // its default of 10 points and does not take the 20.
    if (i == 144 + 64) b = 20;
    fonts += std::to_string(b) + (i + 1 < 2304 ? "," : "");
  }
  // The first letter of each name gives its type: s for a section, i for an integer, t for text
  // and b for bytes. The language is written in small letters here, and still has to match.
  const std::string text = "sPreferences={\n  iUpdate=2\n  iAudioPosPreviewFrames=5\n  iTimelineTabsPosition=1\n"
                           "  iRenderProxyMemory=4194304\n  tLanguage=\"de\"\n  bColors=(\n" +
                           colors + "\n  )\n  bFonts=(\n" + fonts + "\n  )\n}\n";
  KLCfgReadText(settings(), text.data(), text.size());
  KLPrefsLoad();
  const KLPrefsStore& s = KLPreferences();
  EXPECT_EQ(s.update, 2);
  EXPECT_EQ(s.scrubFrames, 5);
  EXPECT_EQ(s.tabPosition, 1);
  EXPECT_EQ(s.proxyMemory, 4194304u);
  EXPECT_EQ(g_limitsSet, std::vector<unsigned>{4194304});
  EXPECT_EQ(s.language, 1);
  EXPECT_EQ(KLPrefsColor(0), QColor(0, 0, 0));
  EXPECT_EQ(KLPrefsColor(1), QColor(3, 2, 1));
  EXPECT_EQ(KLPrefsColor(63), QColor(189, 126, 63));
  EXPECT_EQ(KLPrefsFont(0).family(), QStringLiteral("Helvetica"));
  EXPECT_EQ(KLPrefsFont(1).family(), QStringLiteral("Courier"));
  EXPECT_EQ(KLPrefsFont(1).pointSize(), 12);
  EXPECT_EQ(KLPrefsFont(1).weight(), QFont::Bold);
  EXPECT_TRUE(KLPrefsFont(1).italic());
  EXPECT_EQ(KLPrefsFont(2).family(), QStringLiteral("Helvetica"));
  EXPECT_EQ(KLPrefsFont(2).pointSize(), 10);
}

TEST_F(Prefs, TablesOfTheWrongSizeAreIgnored)
{
  // A colour table must have exactly 256 bytes. The sizes include one byte less, one byte more,
  // and 2304, which is right for fonts but not for colours.
  for (size_t size : {size_t(0), size_t(4), size_t(255), size_t(257), size_t(2304)}) {
    std::vector<uint8_t> data(size, 0x11);
    KLCfgClear(settings());
    KLCfgSet(settings(), "Preferences", "Colors", KL_CFG_BYTES, data.data(), size);
    KLPrefsLoad();
    EXPECT_EQ(KLPrefsColor(KL_COLOR_TIME_CURSOR), QColor(0, 200, 0)) << size;
    // Slot 1 covers bytes 4 to 7. Had the 255 or 257 byte table been used in part, this slot would
    // be the grey 0x11, 0x11, 0x11 instead of black.
    EXPECT_EQ(KLPrefsColor(1), QColor(0, 0, 0)) << size;
  }
  // One record alone, one byte short, one byte over, and twice the right size: a whole number of
  // records is not enough, the table must hold all 32.
  for (size_t size : {size_t(72), size_t(2303), size_t(2305), size_t(4608)}) {
    std::vector<uint8_t> data(size, 'A');
    KLCfgClear(settings());
    KLCfgSet(settings(), "Preferences", "Fonts", KL_CFG_BYTES, data.data(), size);
    KLPrefsLoad();
    EXPECT_EQ(KLPrefsFont(3).family(), QStringLiteral("Helvetica")) << size;
  }
}

// Each record is judged by itself. One without a family or with a size of zero or less leaves the
// default in its slot, and the good records beside it are still used.
TEST_F(Prefs, FontRecordsWithoutAFamilyOrSizeKeepTheirSlot)
{
  std::vector<uint8_t> data(2304, 0);
  // Builds a record byte by byte, with the size's lowest byte first whatever the machine's own
  // order. The family is copied without a terminator; the zero filled buffer supplies one unless
  // the name takes all 64 bytes.
  auto record = [&](int slot, const char* family, int32_t size, int8_t weight, uint8_t italic) {
    uint8_t* rec = data.data() + 72 * slot;
    std::memcpy(rec, family, std::strlen(family));
    rec[64] = uint8_t(size), rec[65] = uint8_t(size >> 8), rec[66] = uint8_t(size >> 16), rec[67] = uint8_t(size >> 24);
    rec[68] = uint8_t(weight), rec[69] = italic;
  };
  record(0, "Courier", 0, 50, 0);         // no size
  record(1, "", 14, 75, 1);               // no family
  record(2, "Times", -3, 75, 0);          // negative size
  // 300 does not fit one byte: it is stored as 2c 01, so reading only the first byte would give
  // 44. The italic byte is 2 to show that the flag need not be exactly 1.
  record(3, "Utopia", 300, 87, 2);        // any nonzero italic byte
  // With 64 letters there is no terminator before the size field, so the reader has to stop at 64
  // bytes by itself; otherwise the size byte 9 would join the name.
  record(4, std::string(64, 'x').c_str(), 9, 25, 0); // family fills its room
  KLCfgSet(settings(), "Preferences", "Fonts", KL_CFG_BYTES, data.data(), data.size());
  KLPrefsLoad();
  EXPECT_EQ(KLPrefsFont(0).family(), QStringLiteral("Helvetica"));
  EXPECT_EQ(KLPrefsFont(0).pointSize(), 8);
  EXPECT_EQ(KLPrefsFont(1).family(), QStringLiteral("Helvetica"));
  EXPECT_EQ(KLPrefsFont(2).family(), QStringLiteral("Helvetica"));
  EXPECT_EQ(KLPrefsFont(3).family(), QStringLiteral("Utopia"));
  EXPECT_EQ(KLPrefsFont(3).pointSize(), 300);
  EXPECT_EQ(KLPrefsFont(3).weight(), QFont::Black);
  EXPECT_TRUE(KLPrefsFont(3).italic());
  EXPECT_EQ(KLPrefsFont(4).family(), QString(64, u'x'));
  EXPECT_EQ(KLPrefsFont(4).weight(), QFont::Light);
  EXPECT_EQ(KLPrefsFont(5).family(), QStringLiteral("Helvetica"));

  // A family too long for the record is cut to 63 bytes and its terminator.
  KLPreferences().fonts[6] = QFont(QString(80, u'y'), 10);
  KLPrefsWriteTables(false, true);
  const QByteArray fonts = bytesOf("Fonts", 4096);
  ASSERT_EQ(fonts.size(), 2304);
  EXPECT_EQ(fonts.mid(72 * 6, 64), QByteArray(63, 'y') + QByteArray(1, '\0'));
}

TEST_F(Prefs, StoredLanguageCodesMatchWithoutRegardToCase)
{
  programWithLanguages({QStringLiteral("de"), QStringLiteral("fr")});
  struct Case {
    const char* stored;
    int index;
  };
  // Codes that match no listed language, the empty one and the overlong one included, fall back to
  // index 0, English.
  const Case cases[] = {{"de", 1}, {"FR", 2}, {"En", 0}, {"IT", 0}, {"", 0}, {"a code far longer than any", 0}};
  for (const Case& c : cases) {
    KLCfgClear(settings());
    // The length passed for a text includes its terminator.
    KLCfgSet(settings(), "Preferences", "Language", KL_CFG_TEXT, c.stored, std::strlen(c.stored) + 1);
    KLPrefsLoad();
    EXPECT_EQ(KLPreferences().language, c.index) << c.stored;
  }
}

// ---------------------------------------------------------------- the dialog

QPoint valuePoint(KLPrefs& dlg, KLPrefsItem* item)
{
  KLPrefsTree* tree = dlg.tree();
  // Scrolling must come before the rectangle is read, since visualItemRect answers in viewport
  // coordinates that move with the scroll position. For the same reason the returned point holds
  // only until the tree scrolls again.
  tree->scrollToItem(item);
  const QRect r = tree->visualItemRect(item);
  // 20 pixels into the value column, clear of the margin where the hover frame is drawn, and
  // halfway down the row.
  return QPoint(tree->columnWidth(0) + 20, r.center().y());
}

// Clicks the value of the row at the given path, its labels joined by slashes. The fake editor has
// answered by the time this returns, so a test sets its next value beforehand and may check the
// row straight afterwards.
void pressValue(KLPrefs& dlg, const QString& path)
{
  KLPrefsItem* item = dlg.findRow(path);
  ASSERT_NE(item, nullptr) << path.toStdString();
  QTest::mouseClick(dlg.tree()->viewport(), Qt::LeftButton, Qt::NoModifier, valuePoint(dlg, item));
}

void moveTo(QWidget* w, const QPoint& p)
{
  // The event is built and sent directly, with no button held, so hovering does not depend on
  // where the real pointer is.
  QMouseEvent move(QEvent::MouseMove, QPointF(p), QPointF(w->mapToGlobal(p)), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QApplication::sendEvent(w, &move);
}

QPushButton* button(KLPrefs& dlg, const char* name) { return dlg.findChild<QPushButton*>(QLatin1String(name)); }

// Adds a loaded store to the fixture. The load comes after the base set-up, which empties the tree
// and sets the limit it draws on. A test that changes languages or settings later has to load
// again before it makes its dialog.
class PrefsDialog : public Prefs {
protected:
  void SetUp() override
  {
    Prefs::SetUp();
    KLPrefsLoad();
  }
  // Shows the dialog with every group open.
  void show(KLPrefs& dlg)
  {
    dlg.resize(560, 900);
    dlg.show();
    // A row inside a closed group has no rectangle to click or to look at, so the groups are
    // opened and pending events handled before any point is worked out.
    dlg.tree()->expandAll();
    QApplication::processEvents();
  }
};

TEST_F(PrefsDialog, IsBuiltAsItsRowsSay)
{
  KLPrefs dlg;
  EXPECT_EQ(dlg.objectName(), QStringLiteral("KLPrefs"));
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Preferences"));
  EXPECT_TRUE(dlg.isModal());
  EXPECT_FALSE(dlg.windowIcon().isNull());
  KLPrefsTree* tree = dlg.tree();
  EXPECT_EQ(tree->objectName(), QStringLiteral("KLPrefsTree"));
  EXPECT_EQ(tree->headerItem()->text(0), QStringLiteral("Parameter"));
  EXPECT_EQ(tree->headerItem()->text(1), QStringLiteral("Value"));
  EXPECT_EQ(tree->selectionMode(), QAbstractItemView::NoSelection);
  EXPECT_EQ(tree->focusPolicy(), Qt::NoFocus);
  EXPECT_TRUE(tree->header()->isSortIndicatorShown());
  EXPECT_EQ(tree->minimumSize(), QSize(480, 320));
  EXPECT_EQ(tree->palette().color(QPalette::Base), QColor(192, 192, 200));

  const char* names[] = {"buttonApply", "buttonDefaults", "buttonCancel", "buttonOk"};
  const char* texts[] = {"&Apply", "&Defaults...", "&Cancel", "O&K"};
  for (int i = 0; i < 4; ++i) {
    QPushButton* b = button(dlg, names[i]);
    ASSERT_NE(b, nullptr) << names[i];
    EXPECT_EQ(b->text(), QLatin1String(texts[i]));
  }
  EXPECT_TRUE(button(dlg, "buttonOk")->isDefault());
  EXPECT_FALSE(button(dlg, "buttonApply")->isEnabled());

  // Groups first-level in name order, each group's rows sorted by label.
  ASSERT_EQ(tree->topLevelItemCount(), 3);
  EXPECT_EQ(tree->topLevelItem(0)->text(0), QStringLiteral("Miscellaneous"));
  EXPECT_EQ(tree->topLevelItem(1)->text(0), QStringLiteral("Render"));
  EXPECT_EQ(tree->topLevelItem(2)->text(0), QStringLiteral("Windows"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tree->topLevelItem(i)->isExpanded());
  EXPECT_EQ(tree->topLevelItem(0)->font(0).weight(), QFont::Bold);
  // Indexed by the row's kind, of which there are five.
  int counts[5] = {};
  for (KLPrefsItem* item : tree->rows()) {
    ++counts[item->kind];
    // The comparison is strict, so two rows with the same label in one group would fail here as
    // well as rows out of order. Groups with fewer than two rows have nothing to compare.
    for (int c = 1; c < item->childCount(); ++c)
      EXPECT_LT(item->child(c - 1)->text(0), item->child(c)->text(0)) << item->text(0).toStdString();
  }
  EXPECT_EQ(counts[KLPrefsItem::Color], 29);
  EXPECT_EQ(counts[KLPrefsItem::Font], 6);
  EXPECT_EQ(counts[KLPrefsItem::Number], 2);
  EXPECT_EQ(counts[KLPrefsItem::Choice], 3);
  // Twelve groups at all levels, the three top-level ones among them.
  EXPECT_EQ(counts[KLPrefsItem::Group], 3 + 3 + 4 + 2);

  struct Row {
    const char* path;
    const char* value;
  };
  // A number's text is the figure, a space and the unit, which is why the frame count, having no
  // unit, ends in a space. A colour row has no text; its value is the swatch, checked through
  // workColor below.
  const Row rows[] = {
      {"Miscellaneous/Language", "EN"},
      {"Render/Tracks proxy memory limit", "32 MB"},
      {"Render/Parameter affects re-render", "During changing"},
      {"Windows/Preview/Scrubbing preview audio frames", "1 "},
      {"Windows/Timeline/Tabs position", "Top"},
      {"Windows/Effects/Parameter Name/Font", "Helvetica 8"},
      {"Windows/Timeline/Clip/Text Font", "Helvetica 10"},
      {"Windows/Timeline/Track Header/Border Shadow Color", ""},
  };
  for (const Row& r : rows) {
    KLPrefsItem* item = dlg.findRow(QLatin1String(r.path));
    ASSERT_NE(item, nullptr) << r.path;
    EXPECT_EQ(item->valueText(), QLatin1String(r.value)) << r.path;
  }
  EXPECT_EQ(dlg.findRow(QStringLiteral("Windows/Timeline/Track Header/Border Shadow Color"))->workColor,
            QColor(20, 20, 20));
}

TEST_F(PrefsDialog, PaintsValuesAndTheHoveredRow)
{
  KLPrefs dlg;
  show(dlg);
  KLPrefsTree* tree = dlg.tree();
  QWidget* view = tree->viewport();
  KLPrefsItem* background = dlg.findRow(QStringLiteral("Windows/Preview/Background Color"));
  KLPrefsItem* cursor = dlg.findRow(QStringLiteral("Windows/Timeline/Time Cursor Color"));
  const QPoint onBackground = valuePoint(dlg, background);
  const QPoint onCursor = valuePoint(dlg, cursor);

  // Rows are 4 pixels taller than the toolkit makes them.
  QTreeWidget plain;
  // An ordinary tree with the same two columns serves as the measure, so the check holds under
  // whatever style and font the machine uses.
  plain.setColumnCount(2);
  auto* item = new QTreeWidgetItem(&plain, QStringList{QStringLiteral("Time Cursor Color")});
  plain.show();
  EXPECT_EQ(tree->visualItemRect(cursor).height(), plain.visualItemRect(item).height() + 4);

  moveTo(view, onBackground);
  EXPECT_TRUE(background->hover);
  EXPECT_EQ(tree->hoverRow(), background);
  QApplication::processEvents();
  // Only the viewport is grabbed, so the points from valuePoint and the row rectangles can be used
  // as pixel positions in the picture.
  QImage shot = view->grab().toImage();
  // The picture of the dialog is saved only when this variable names a folder; otherwise the test
  // writes none.
  const QString dir = qEnvironmentVariable("TAV_SHOT_DIR");
  if (!dir.isEmpty()) dlg.grab().save(dir + QStringLiteral("/prefs_dialog.png"));

  // Colour swatches are the working colours; the hovered cell gets the frame.
  EXPECT_EQ(shot.pixelColor(onCursor), QColor(0, 200, 0));
  EXPECT_EQ(shot.pixelColor(onBackground), QColor(64, 64, 92));
  const QRect cell = tree->visualItemRect(background);
  // The first pixel of the value column lies outside the swatch. It shows the dark red frame while
  // the row is hovered and plain background when it is not.
  EXPECT_EQ(shot.pixelColor(tree->columnWidth(0), cell.center().y()), QColor(96, 0, 0));
  // The unhovered cell's margin shows the tree's background.
  EXPECT_EQ(shot.pixelColor(tree->columnWidth(0), tree->visualItemRect(cursor).center().y()), QColor(192, 192, 200));

  // Over the parameter column, and after leaving the view, nothing is hovered.
  moveTo(view, QPoint(5, onCursor.y()));
  // The point lies in the parameter column, 5 pixels from the left edge. Only the value column
  // hovers a row, so the old row is released and no other takes its place.
  EXPECT_FALSE(background->hover);
  EXPECT_EQ(tree->hoverRow(), nullptr);
  moveTo(view, onCursor);
  EXPECT_TRUE(cursor->hover);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(view, &leave);
  EXPECT_FALSE(cursor->hover);
}

TEST_F(PrefsDialog, NumberEditStoredOnApplyWithoutTables)
{
  KLPrefs dlg;
  show(dlg);
  // The editor works in megabytes and the row in bytes: 1.5 * 1048576 = 1572864. The row's text
  // keeps only the whole megabytes, so it reads 1 MB although the exact value is held.
  editors.nextNumber = 1.5;
  pressValue(dlg, QStringLiteral("Render/Tracks proxy memory limit"));
  ASSERT_EQ(editors.calls, 1);
  EXPECT_EQ(editors.numberCaption, QStringLiteral("Tracks proxy memory limit"));
  EXPECT_EQ(editors.numberShown, 32.0);
  EXPECT_EQ(editors.numberMin, 0.0);
  EXPECT_EQ(editors.numberMax, 1024.0);
  KLPrefsItem* row = dlg.findRow(QStringLiteral("Render/Tracks proxy memory limit"));
  EXPECT_EQ(row->workNumber, 1572864);
  EXPECT_EQ(row->valueText(), QStringLiteral("1 MB"));
  EXPECT_TRUE(row->changed);
  EXPECT_TRUE(button(dlg, "buttonApply")->isEnabled());
  EXPECT_EQ(KLPreferences().proxyMemory, 33554432u) << "nothing reaches the store before Apply";

  // A press on the parameter column edits nothing.
  QTest::mouseClick(dlg.tree()->viewport(), Qt::LeftButton, Qt::NoModifier,
                    QPoint(30, dlg.tree()->visualItemRect(row).center().y()));
  EXPECT_EQ(editors.calls, 1);

  QTest::mouseClick(button(dlg, "buttonApply"), Qt::LeftButton);
  EXPECT_EQ(KLPreferences().proxyMemory, 1572864u);
  EXPECT_EQ(g_limitsSet, std::vector<unsigned>{1572864});
  EXPECT_EQ(intOf("RenderProxyMemory"), 1572864);
  // Apply writes all the single values, even those nobody edited. The colour and font tables are
  // left out, as no colour or font row was changed.
  EXPECT_EQ(intOf("Update"), 1);
  EXPECT_EQ(intOf("AudioPosPreviewFrames"), 1);
  EXPECT_EQ(intOf("TimelineTabsPosition"), 0);
  EXPECT_EQ(textOf("Language"), "EN");
  EXPECT_FALSE(hasKey("Colors"));
  EXPECT_FALSE(hasKey("Fonts"));
  EXPECT_FALSE(row->changed);
  EXPECT_FALSE(button(dlg, "buttonApply")->isEnabled());
  EXPECT_TRUE(asker.asked.empty());
}

TEST_F(PrefsDialog, CancelKeepsEditsForTheNextOk)
{
  KLPrefs dlg;
  show(dlg);
  editors.nextColor = QColor(1, 2, 3);
  pressValue(dlg, QStringLiteral("Windows/Preview/Background Color"));
  editors.nextFont = QFont(QStringLiteral("Courier"), 12, QFont::Bold);
  pressValue(dlg, QStringLiteral("Windows/Preview/Text Font"));
  editors.nextChoice = 1;
  pressValue(dlg, QStringLiteral("Windows/Timeline/Tabs position"));
  EXPECT_EQ(editors.choiceTexts, (QStringList{QStringLiteral("Top"), QStringLiteral("Bottom")}));
  EXPECT_EQ(editors.choiceCurrent, 0);
  // A refused edit changes nothing.
  editors.accept = false;
  // The refusal leaves the row unmarked, so later this colour is not counted as an edit.
  pressValue(dlg, QStringLiteral("Windows/Effects/Line Color"));
  EXPECT_FALSE(dlg.findRow(QStringLiteral("Windows/Effects/Line Color"))->changed);

  // Cancel closes the dialog and leaves the store and settings as they were, but the rows keep
  // their working values. Showing the same dialog again brings the edits back, still waiting to be
  // applied.
  QTest::mouseClick(button(dlg, "buttonCancel"), Qt::LeftButton);
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(KLPrefsColor(KL_COLOR_PREVIEW_BACKGROUND), QColor(64, 64, 92));
  EXPECT_EQ(KLPrefsFont(KL_FONT_PREVIEW).family(), QStringLiteral("Helvetica"));
  EXPECT_EQ(KLPreferences().tabPosition, 0);
  EXPECT_FALSE(hasKey("Update"));

  show(dlg);
  EXPECT_EQ(dlg.findRow(QStringLiteral("Windows/Preview/Background Color"))->workColor, QColor(1, 2, 3));
  EXPECT_EQ(dlg.findRow(QStringLiteral("Windows/Preview/Text Font"))->valueText(), QStringLiteral("Courier 12"));
  EXPECT_EQ(dlg.findRow(QStringLiteral("Windows/Timeline/Tabs position"))->valueText(), QStringLiteral("Bottom"));
  EXPECT_TRUE(button(dlg, "buttonApply")->isEnabled());

  // OK stores as Apply does and then closes. The edits made before the Cancel reach the store only
  // now.
  QTest::mouseClick(button(dlg, "buttonOk"), Qt::LeftButton);
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(KLPrefsColor(KL_COLOR_PREVIEW_BACKGROUND), QColor(1, 2, 3));
  EXPECT_EQ(KLPrefsFont(KL_FONT_PREVIEW).family(), QStringLiteral("Courier"));
  EXPECT_EQ(KLPrefsFont(KL_FONT_PREVIEW).weight(), QFont::Bold);
  EXPECT_EQ(KLPreferences().tabPosition, 1);
  EXPECT_EQ(intOf("TimelineTabsPosition"), 1);
  const QByteArray colors = bytesOf("Colors", 512);
  ASSERT_EQ(colors.size(), 256);
  EXPECT_EQ(colors.mid(200, 4), QByteArray("\x03\x02\x01\x00", 4));
  const QByteArray fonts = bytesOf("Fonts", 4096);
  ASSERT_EQ(fonts.size(), 2304);
  // The preview font is slot 15, at offset 1080. The length 8 is given so that the terminator
  // after the seven letters is compared too.
  EXPECT_EQ(fonts.mid(72 * 15, 8), QByteArray("Courier\0", 8));
  EXPECT_EQ(fonts[72 * 15 + 64], 12);
  EXPECT_EQ(fonts[72 * 15 + 68], 75);
}

TEST_F(PrefsDialog, ChangingTheLanguageWarnsOnEveryChange)
{
  programWithLanguages({QStringLiteral("de"), QStringLiteral("fr")});
  // The languages were rescanned after the fixture's load, so the store is loaded again before the
  // dialog lists them.
  KLPrefsLoad();
  KLPrefs dlg;
  show(dlg);
  editors.nextChoice = 2;
  pressValue(dlg, QStringLiteral("Miscellaneous/Language"));
  EXPECT_EQ(editors.choiceTexts, (QStringList{QStringLiteral("EN"), QStringLiteral("DE"), QStringLiteral("FR")}));
  QTest::mouseClick(button(dlg, "buttonApply"), Qt::LeftButton);
  ASSERT_EQ(asker.asked.size(), 1u);
  EXPECT_EQ(asker.asked[0].kind, KLAsker::Warning);
  EXPECT_EQ(asker.asked[0].caption, QStringLiteral("Tavrin"));
  EXPECT_EQ(asker.asked[0].text,
            QStringLiteral("Interface language has been changed.\nThis will take effect after you restart the application."));
  EXPECT_EQ(asker.asked[0].buttons, QStringList{QStringLiteral("Co&ntinue")});
  EXPECT_EQ(textOf("Language"), "FR");
  EXPECT_EQ(KLPreferences().language, 2);

  // Applying again without a change does not warn; going back does.
  QTest::mouseClick(button(dlg, "buttonApply"), Qt::LeftButton);
  EXPECT_EQ(asker.asked.size(), 1u);
  editors.nextChoice = 0;
  pressValue(dlg, QStringLiteral("Miscellaneous/Language"));
  // The list opens at the language applied last, not at the one in force when the dialog was made.
  EXPECT_EQ(editors.choiceCurrent, 2);
  QTest::mouseClick(button(dlg, "buttonApply"), Qt::LeftButton);
  // The warning follows each applied change of language, even one that returns to the language the
  // test began with.
  EXPECT_EQ(asker.asked.size(), 2u);
  EXPECT_EQ(textOf("Language"), "EN");
}

TEST_F(PrefsDialog, AStoredLanguageNoLongerListedAppliesAsEnglish)
{
  programWithLanguages({QStringLiteral("de")});
  KLCfgSet(settings(), "Preferences", "Language", KL_CFG_TEXT, "FR", 3);
  KLPrefsLoad();
  EXPECT_EQ(KLPreferences().language, 0);
  KLPrefs dlg;
  show(dlg);
  // No row was edited, yet OK still writes the single values, so the stored FR is replaced by EN.
  // The index was already 0 after loading, so this is not a change and brings no warning.
  QTest::mouseClick(button(dlg, "buttonOk"), Qt::LeftButton);
  EXPECT_EQ(textOf("Language"), "EN");
  EXPECT_TRUE(asker.asked.empty());
}

TEST_F(PrefsDialog, DefaultsAskFirstThenRestoreAndStore)
{
  // A configuration that differs from the defaults everywhere it can.
  uint8_t colors[256];
  std::memset(colors, 0x40, sizeof colors);
  KLCfgSet(settings(), "Preferences", "Colors", KL_CFG_BYTES, colors, sizeof colors);
  const int32_t two = 2, memory = 1048576;
  KLCfgSet(settings(), "Preferences", "Update", KL_CFG_INT, &two, 4);
  KLCfgSet(settings(), "Preferences", "RenderProxyMemory", KL_CFG_INT, &memory, 4);
  g_limit = 33554432;
  // Loading normally passes the stored limit on to the engine, and the engine's limit is what the
  // default is taken from. With a setter that does nothing, the store holds 1048576 while g_limit
  // stays 33554432, so the reset has a different value to return to.
  KLPrefsSetRenderLimit(getLimit, [](unsigned) {});  // the engine keeps its own limit
  KLPrefsLoad();
  KLPrefsSetRenderLimit(getLimit, setLimit);
  // All four bytes were 0x40, and the colour still equals an opaque grey, so the fourth byte is
  // not read as transparency.
  ASSERT_EQ(KLPrefsColor(KL_COLOR_TIME_CURSOR), QColor(0x40, 0x40, 0x40));
  KLPrefs dlg;
  show(dlg);
  // The stored value counts from 1 and the row's choice from 0, so Update 2 is choice 1.
  EXPECT_EQ(dlg.findRow(QStringLiteral("Render/Parameter affects re-render"))->current, 1);

  // Reply 1 is the second button, Cancel, which is also the default button of this question.
  asker.answers = {1};
  QTest::mouseClick(button(dlg, "buttonDefaults"), Qt::LeftButton);
  ASSERT_EQ(asker.asked.size(), 1u);
  const Asked& q = asker.asked[0];
  EXPECT_EQ(q.kind, KLAsker::Warning);
  EXPECT_EQ(q.caption, QStringLiteral("Warning!"));
  EXPECT_EQ(q.text, QStringLiteral("Are you sure you want to reset all preferences to their default values ?"));
  EXPECT_EQ(q.buttons, (QStringList{QStringLiteral("Reset to &Defaults"), QStringLiteral("&Cancel")}));
  EXPECT_EQ(q.defaultButton, 1);
  EXPECT_EQ(KLPreferences().update, 2) << "Cancel resets nothing";
  EXPECT_FALSE(button(dlg, "buttonApply")->isEnabled());

  asker.answers = {0};
  QTest::mouseClick(button(dlg, "buttonDefaults"), Qt::LeftButton);
  EXPECT_EQ(KLPreferences().update, 1);
  // The limit goes back to what the engine reports, 32 MB, and not to a fixed number.
  EXPECT_EQ(KLPreferences().proxyMemory, 33554432u);
  EXPECT_EQ(KLPrefsColor(KL_COLOR_TIME_CURSOR), QColor(0, 200, 0));
  EXPECT_EQ(KLPrefsColor(KL_COLOR_PREVIEW_BACKGROUND), QColor(64, 64, 92));
  EXPECT_EQ(dlg.findRow(QStringLiteral("Render/Parameter affects re-render"))->valueText(),
            QStringLiteral("During changing"));
  EXPECT_EQ(dlg.findRow(QStringLiteral("Windows/Timeline/Time Cursor Color"))->workColor, QColor(0, 200, 0));
  // Stored at once, tables included.
  EXPECT_EQ(intOf("Update"), 1);
  EXPECT_EQ(intOf("RenderProxyMemory"), 33554432);
  const QByteArray stored = bytesOf("Colors", 512);
  ASSERT_EQ(stored.size(), 256);
  EXPECT_EQ(stored.mid(4 * 45, 4), QByteArray("\x00\xc8\x00\x00", 4));
  EXPECT_EQ(bytesOf("Fonts", 4096).size(), 2304);
  // The reset has already stored everything, so nothing is left to apply.
  EXPECT_FALSE(button(dlg, "buttonApply")->isEnabled());
  EXPECT_EQ(asker.asked.size(), 2u) << "the language did not change: no restart warning";
}

TEST_F(PrefsDialog, IsMadeOnceAndHidden)
{
  // The other tests make their dialogs as local objects, so none has been registered here yet.
  EXPECT_EQ(KLPrefsDialog(), nullptr);
  KLPrefsDialogCreate();
  KLPrefs* dlg = KLPrefsDialog();
  ASSERT_NE(dlg, nullptr);
  EXPECT_FALSE(dlg->isVisible());
  // A second call while the dialog exists keeps the first one; the pointer compared below must be
  // the same.
  KLPrefsDialogCreate();
  EXPECT_EQ(KLPrefsDialog(), dlg);
  // Deleting the dialog also clears the pointer that KLPrefsDialog returns, so later callers get
  // null and not a dead object.
  delete dlg;
  EXPECT_EQ(KLPrefsDialog(), nullptr);
}

} // namespace
