// The media chooser's listing rules without a display: pattern lists, the
// file filter, the Type list and the collapsing of numbered files.
#include "widgets/klmedialist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Formats a test registers; they are made inactive again afterwards, since
// the registry cannot give an entry back.
class Formats {
public:
  // Runs at the end of the test's scope, also when a failed ASSERT returns early, so the formats
  // of one test are not offered in the next. The entries are switched off rather than freed, so
  // the pointers in made_ must stay valid until here.
  ~Formats()
  {
    for (KLInputFormatEntry* e : made_) e->active = 0;
  }
  // Fills name, extensions, flags and version before registering the entry. A failed registration
  // is reported by EXPECT, but the entry is still recorded and returned, so the caller gets a
  // pointer either way.
  KLInputFormatEntry* add(const char* sign, const char* name, const char* exts, uint32_t flags = 0)
  {
    // A sign of its own each time: a repeated run registers anew.
    static int serial = 0;
    KLInputFormatEntry* e = KLInputFormatNew((std::string(sign) + " " + std::to_string(++serial)).c_str());
    // The entry gets a heap copy of its own, so it does not depend on how long the caller's string
    // lives.
    e->name = strdup(name);
    KLInputFormatSetExts(e, exts);
    e->flags = flags;
    e->version = 1;
    EXPECT_EQ(KLInputFormatRegister(e), 1);
    made_.push_back(e);
    return e;
  }

private:
  std::vector<KLInputFormatEntry*> made_;
};

// Reduces a listing to its shown texts, so one comparison checks text, order and number of rows;
// the media records are left to other tests.
std::vector<std::string> texts(const std::vector<KLMediaListedFile>& list)
{
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.text.toStdString());
  return out;
}

QList<QByteArray> names(std::initializer_list<const char*> list)
{
  QList<QByteArray> out;
  for (const char* n : list) out << QByteArray(n);
  return out;
}

// Each pattern ends in a semicolon and the group in one more, the same shape the format filters
// have. With avi absent, numbered avi files must stay single rows.
const QString kStills = QStringLiteral("*.tga;*.png;;");

} // namespace

TEST(MediaList, PatternListAndFilter)
{
  Formats formats;
  KLInputFormatEntry* avi = formats.add("ml pattern avi", "codecs/ml AVI", "avi dv");
  KLInputFormatEntry* none = formats.add("ml pattern none", "ml none", "");
  EXPECT_EQ(KLMediaPatternList(avi), "*.avi;*.dv;");
  EXPECT_EQ(KLMediaPatternList(none), "");
  EXPECT_EQ(KLMediaFormatName(avi), "ml AVI");

  // Only the last extension counts, in either case: name.tar.gz passes through gz while
  // name.gz.tar fails. A name that is all extension passes, a mere beginning such as av does not,
  // and an empty pattern list passes nothing.
  struct Case {
    const char* name;
    const char* patterns;
    bool pass;
  } cases[] = {
      {"clip.avi", "*.avi;*.gz;", true},   {"CLIP.AVI", "*.avi;*.gz;", true},
      {"README", "*.avi;*.gz;", false},    {"name.tar.gz", "*.avi;*.gz;", true},
      {"name.gz.tar", "*.avi;*.gz;", false}, {".avi", "*.avi;*.gz;", true},
      {"clip.av", "*.avi;*.gz;", false},   {"clip.avi", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KLMediaMatchesFilter(c.name, QString::fromLatin1(c.patterns)), c.pass) << c.name;
}

TEST(MediaList, TypeListSortsAfterTheTwoFirstAndSumsUpLongLists)
{
  Formats formats;
  formats.add("ml type z", "plug/Zeta", "zz", 0x1);
  formats.add("ml type a", "plug\\Alpha", "avi dv", 0x2);
  // Ten extensions are one too many to spell out, so the row says "plenty of formats"; the next
  // entry has nine and still lists them all.
  formats.add("ml type ten", "Many", "a b c d e f g h i j", 0x1);
  formats.add("ml type nine", "Nine", "a b c d e f g h i", 0x1 | KL_IFORMAT_STILL);
  formats.add("ml type mpg", "Mpeg", "mpg", 0x4);

  KLMediaTypeList all = KLMediaBuildTypeList(0);
  // Guards the fixed indexes below. Other active formats may be registered too, so the size has
  // only a lower bound and the rows are looked up by text.
  ASSERT_GE(all.texts.size(), 7);
  EXPECT_EQ(all.texts[0], "All media files");
  EXPECT_EQ(all.texts[1], "All files  (*.*)");
  EXPECT_EQ(all.texts[2], "All known formats");
  QStringList rest = all.texts.mid(3);
  QStringList sorted = rest;
  sorted.sort();
  EXPECT_EQ(rest, sorted);
  EXPECT_TRUE(rest.contains("Alpha   (*.avi;*.dv;)"));
  EXPECT_TRUE(rest.contains("Many   (plenty of formats)"));
  EXPECT_TRUE(rest.contains("Nine   (*.a;*.b;*.c;*.d;*.e;*.f;*.g;*.h;*.i;)"));
  // Only a format flagged KL_IFORMAT_STILL adds its patterns here, which is why Nine is found and
  // Zeta is not.
  EXPECT_TRUE(all.sequenceExts.contains("*.a;*.b;*.c;*.d;*.e;*.f;*.g;*.h;*.i;;"));
  EXPECT_FALSE(all.sequenceExts.contains("*.zz;"));

  // A flag filter offers only formats sharing a bit, in registry order.
  KLMediaTypeList some = KLMediaBuildTypeList(0x6);
  // 0x6 is 0x2 | 0x4, so Alpha (0x2) and Mpeg (0x4) match, while Zeta and Many, with 0x1 alone,
  // drop out.
  QStringList names;
  for (KLInputFormatEntry* f : some.formats) names << KLMediaFormatName(f);
  EXPECT_TRUE(names.contains("Alpha"));
  EXPECT_TRUE(names.contains("Mpeg"));
  EXPECT_FALSE(names.contains("Zeta"));
  EXPECT_FALSE(names.contains("Many"));
  // The three fixed rows at the top have no entry in formats, hence the difference of 3.
  EXPECT_EQ(some.texts.size(), some.formats.size() + 3);
}

TEST(MediaList, AllKnownFilterJoinsEachFormatsPatterns)
{
  Formats formats;
  QList<KLInputFormatEntry*> list{formats.add("ml known a", "A", "avi dv"), formats.add("ml known m", "M", "mpg")};
  // Each format's list keeps its own closing semicolon and gets another as group end:
  // "*.avi;*.dv;" becomes "*.avi;*.dv;;".
  EXPECT_EQ(KLMediaAllKnownFilter(list), "*.avi;*.dv;;*.mpg;;");
}

// "All media files": the declared types, then those of today's containers,
// which no format declares and the formats find by their content.
TEST(MediaList, AllMediaFilterAddsTheContainersNoFormatDeclares)
{
  Formats formats;
  QList<KLInputFormatEntry*> list{formats.add("ml media a", "A", "avi dv"), formats.add("ml media p", "P", "png")};
  const QString filter = KLMediaAllMediaFilter(list);
  EXPECT_TRUE(filter.startsWith(KLMediaAllKnownFilter(list)));
  struct Case {
    const char* name;
    bool listed;
  } cases[] = {
      {"take.avi", true},  {"shot.PNG", true}, {"phone.mp4", true},  {"clip.MOV", true},   {"film.mkv", true},
      {"web.webm", true},  {"cam.mts", true},  {"cam.m2ts", true},   {"tv.ts", true},      {"old.flv", true},
      {"a.ogg", true},     {"v.ogv", true},    {"voice.m4a", true},  {"song.flac", true},  {"talk.opus", true},
      {"notes.txt", false}, {"archive.zip", false}, {"no-extension", false}, {"clip.mp4.part", false},
  };
  for (const Case& c : cases) EXPECT_EQ(KLMediaMatchesFilter(c.name, filter), c.listed) << c.name;
}

TEST(MediaList, SequencesCollapseOnlyMatchingRuns)
{
  // Files join when prefix, digit count and extension, case included, agree and the numbers follow
  // on. The first character never counts as a digit of the number, so 12 and 13 give 1[2,3] but 1
  // and 2 stay apart. In "others between", s3 joins s1 and s2 across t.png, the row stands where
  // s1 was, and s5 stays single because s4 is absent.
  struct Case {
    const char* what;
    QList<QByteArray> names;
    bool sequences;
    std::vector<std::string> expected;
  } cases[] = {
      {"run", names({"clip0001.tga", "clip0002.tga", "clip0003.tga"}), true, {"clip[0001,0003].tga"}},
      {"off", names({"clip0001.tga", "clip0002.tga"}), false, {"clip0001.tga", "clip0002.tga"}},
      {"gap", names({"x01.tga", "x02.tga", "x04.tga"}), true, {"x[01,02].tga", "x04.tga"}},
      {"alone", names({"shot07.tga"}), true, {"shot07.tga"}},
      {"first char", names({"1.tga", "2.tga"}), true, {"1.tga", "2.tga"}},
      {"two digits", names({"12.tga", "13.tga"}), true, {"1[2,3].tga"}},
      {"ext case", names({"a01.tga", "a02.TGA"}), true, {"a01.tga", "a02.TGA"}},
      {"widths", names({"f10.tga", "f9.tga"}), true, {"f10.tga", "f9.tga"}},
      {"prefixes", names({"img001.tga", "ximg002.tga"}), true, {"img001.tga", "ximg002.tga"}},
      {"not still", names({"take01.avi", "take02.avi"}), true, {"take01.avi", "take02.avi"}},
      {"12 digits", names({"p000000000001.tga", "p000000000002.tga"}), true,
       {"p000000000001.tga", "p000000000002.tga"}},
      {"others between", names({"s1.png", "s2.png", "t.png", "s3.png", "s5.png"}), true, {"s[1,3].png", "t.png", "s5.png"}},
      {"no dot", names({"README", "v01", "v02"}), true, {"README", "v01", "v02"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(texts(KLMediaListFiles("/m/Clips", c.names, c.sequences, kStills)), c.expected) << c.what;
}

TEST(MediaList, SequenceEntryCarriesPathAndNumbering)
{
  auto list = KLMediaListFiles("/m/Clips", names({"clip0001.tga", "clip0002.tga", "clip0003.tga", "a.png"}), true,
                               kStills);
  ASSERT_EQ(list.size(), 2u);
  const KLMedia& seq = list[0].media;
  // The path leaves the number out; digits keeps its width of 4, without which the 1 in sqfrom
  // could not be turned back into 0001.
  EXPECT_STREQ(seq.path, "/m/Clips/clip.tga");
  EXPECT_EQ(seq.sqcurrent, 1);
  EXPECT_EQ(seq.sqfrom, 1);
  EXPECT_EQ(seq.sqto, 3);
  EXPECT_EQ(seq.digits, 4);
  const KLMedia& plain = list[1].media;
  EXPECT_STREQ(plain.path, "/m/Clips/a.png");
  // One sum checks that a single file carries no numbering at all, provided none of the fields is
  // negative.
  EXPECT_EQ(plain.sqfrom + plain.sqto + plain.digits + plain.sqcurrent, 0);
}

TEST(MediaList, PathTooLongForTheRecordIsLeftOut)
{
  // "/m/", 400 letters and ".tga" make 407 characters, more than the record's path holds. The file
  // is dropped whole rather than cut to a wrong path, and the names after it are still listed.
  QByteArray longName(400, 'n');
  auto list = KLMediaListFiles("/m", {longName + ".tga", QByteArray("ok.tga")}, true, kStills);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_STREQ(list[0].media.path, "/m/ok.tga");
}
