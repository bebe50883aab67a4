// Settings tree and configuration file.
#include "filesizelimit.h"
#include "core/klcfg.h"
#include "core/klcore.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <locale.h>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// The writer puts the name of the file it writes into the first line, so this text fits a file
// named .tavapp, the default of Cfg::path. A file written under another name differs in the 7
// characters from offset 3.
const char kHeader[] = "// .tavapp\n// Tavrin configuration file\n\n";
// The leading newline gives the blank line after the last entry, and the file ends without a
// newline. Tests that compare whole files depend on both.
const char kFooter[] = "\n// end of config";

// Reads in binary, so line ends are compared as they are on disk. A file that can't be opened
// gives an empty string, not an error; callers that must tell the two apart check for it.
std::string readFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream is destroyed at the end of its statement, so the text is flushed and the
// file closed before the caller goes on to read or replace it.
void writeFile(const std::string& path, const std::string& text)
{
  std::ofstream(path, std::ios::binary) << text;
}

// The one pool tree of these tests, emptied when each test ends: the pool's
// slots are never given back, and repeated runs would use them all up.
KLCfgNode** poolTree()
{
  static KLCfgNode** t = KLCfgNew();
  return t;
}

// Gives a test the shared tree and empties it on destruction, also when an assertion ends the test
// early. The conversion lets it be passed straight to the KLCfg functions. Two of these alive at
// once would share one tree, and the first to go would empty it for both.
struct Tree {
  KLCfgNode** t = poolTree();
  ~Tree() { KLCfgClear(t); }
  operator KLCfgNode**() const { return t; }
};

// Fixture of the tree and file tests: a fresh folder named after the running test, plus the shared
// tree. The helpers turn the C interface into values that can be compared, with marker results for
// keys that can't be read.
class Cfg : public ::testing::Test {
protected:
  void SetUp() override
  {
    dir_ = fs::path(tavTestHome()) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);  // what an earlier run of the test left
    fs::create_directories(dir_);
    // A fatal failure in SetUp keeps the test body from running, so the bodies need no check of
    // their own that the pool still had a tree to give.
    ASSERT_NE(tree, nullptr);
  }
  std::string path(const char* name = ".tavapp") const { return (dir_ / name).string(); }
  // Writes the tree to the default path and returns the bytes on disk. The check is not fatal:
  // after a failed write the caller gets whatever the file held before, or an empty string.
  std::string written()
  {
    EXPECT_EQ(KLCfgWrite(tree, path().c_str()), 1);
    return readFile(path());
  }
  // Parses from memory and merges into what the tree already holds. A test that wants just the new
  // text must call KLCfgClear first.
  void read(const std::string& text) { KLCfgReadText(tree, text.data(), text.size()); }
  // An empty text still counts 1 for its terminating 0, so it comes back as "" while a missing key
  // or one of another type gives "<absent>". Texts that need more than 256 bytes would also show
  // as absent.
  std::string text(const char* section, const char* key)
  {
    char buf[256];
    return KLCfgGet(tree, section, key, KL_CFG_TEXT, buf, sizeof buf) ? buf : "<absent>";
  }
  std::vector<uint8_t> bytes(const char* section, const char* key, int32_t type = KL_CFG_BYTES)
  {
    if (type == KL_CFG_SIZED_BYTES) {
      uint8_t* block = nullptr;
      // For sized bytes the output is a pointer to a block, so the room passed is that of the
      // pointer and not of the data. The block belongs to the caller, who frees it.
      const int n = KLCfgGet(tree, section, key, type, &block, sizeof block);
      if (!n) return {};
      int32_t len;
      // The block starts with a 4-byte count that doesn't include itself. For the bytes 9, 8, 7
      // the block is 7 bytes long, while both len and n are 3.
      memcpy(&len, block, 4);
      EXPECT_EQ(len, n);
      std::vector<uint8_t> v(block + 4, block + 4 + n);
      free(block);
      return v;
    }
    uint8_t buf[256];
    // A refused read returns 0 and gives an empty vector, the same as a key with no bytes. Tests
    // that care about the difference look at the node itself.
    const int n = KLCfgGet(tree, section, key, type, buf, sizeof buf);
    return std::vector<uint8_t>(buf, buf + n);
  }
  int32_t intValue(const char* section, const char* key)
  {
    // Stays in place when the key is missing or not an int, so a result of -12345 means that
    // nothing was read. No test may store this number as a real value.
    int32_t v = -12345;
    KLCfgGet(tree, section, key, KL_CFG_INT, &v, sizeof v);
    return v;
  }

  fs::path dir_;
  Tree tree;
};

// Gives 0, 1, 2 and so on; the cast would wrap to 0 again after 255.
std::vector<uint8_t> countingBytes(int n)
{
  std::vector<uint8_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

// ---- writing ----------------------------------------------------------------

TEST_F(Cfg, WritesTheDocumentedExampleByteForByte)
{
  const int32_t width = 640;
  // A null section stands for GlobalSettings, which is made here on first use. The i in front of
  // Width in the file is the type letter of an int.
  ASSERT_EQ(KLCfgSet(tree, nullptr, "Width", KL_CFG_INT, &width, 4), 1);
  EXPECT_EQ(written(), std::string(kHeader) + "sGlobalSettings={\n  iWidth=640\n}\n" + kFooter);
}

TEST_F(Cfg, WritesEachTypeAsItsLine)
{
  struct Case {
    const char* what;
    int32_t type;
    std::vector<uint8_t> data;
    const char* lines;
  };
  // Copies the bytes of a number as they lie in memory, which is the form KLCfgSet takes.
  auto raw = [](const auto& v) {
    std::vector<uint8_t> b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
  };
  auto txt = [](const char* s) { return std::vector<uint8_t>(s, s + strlen(s) + 1); };
  // Puts the 4-byte count in front of the data. The count is taken before the insert, so it leaves
  // itself out: {1, 2, 255} becomes a 7-byte block that starts with the count 3.
  auto sized = [](std::vector<uint8_t> b) {
    const int32_t n = static_cast<int32_t>(b.size());
    b.insert(b.begin(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
    return b;
  };
  // Two rules are easy to miss. A quote is escaped, but a backslash is written as it is, even just
  // before the closing quote. Byte lists break after 16 numbers, and the 16th is followed by a
  // comma even if it is the last: 17 bytes give a full row and then "16", while 16 bytes give one
  // row ending in "15,".
  const Case cases[] = {
      {"char", KL_CFG_CHAR, {200}, "  cK=200\n"},
      {"negative int", KL_CFG_INT, raw(int32_t{-5}), "  iK=-5\n"},
      {"float", KL_CFG_FLOAT, raw(0.5f), "  fK=0.500000\n"},
      {"double rounded to six decimals", KL_CFG_DOUBLE, raw(0.1234567), "  dK=0.123457\n"},
      {"large double", KL_CFG_DOUBLE, raw(-2.5e6), "  dK=-2500000.000000\n"},
      {"text with quotes", KL_CFG_TEXT, txt("say \"hi\""), "  tK=\"say \\\"hi\\\"\"\n"},
      {"text ending in a backslash", KL_CFG_TEXT, txt("C:\\dir\\"), "  tK=\"C:\\dir\\\"\n"},
      {"17 bytes", KL_CFG_BYTES, countingBytes(17),
       "  bK=(\n    0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,\n    16\n  )\n"},
      {"16 bytes", KL_CFG_BYTES, countingBytes(16), "  bK=(\n    0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,\n  )\n"},
      {"no bytes", KL_CFG_BYTES, {}, "  bK=(\n  )\n"},
      {"sized bytes", KL_CFG_SIZED_BYTES, sized({1, 2, 255}), "  xK=(\n    1,2,255\n  )\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the key of the previous case would stay in the tree; K would then be replaced
    // instead of made anew.
    KLCfgClear(tree);
    ASSERT_EQ(KLCfgSet(tree, "S", "K", c.type, c.data.data(), c.data.size()), 1);
    EXPECT_EQ(written(), std::string(kHeader) + "sS={\n" + c.lines + "}\n" + kFooter);
  }
}

TEST_F(Cfg, WritesNestingAndCommentsAndLeavesOutEmptySections)
{
  const int32_t one = 1, two = 2;
  // Creates A and B on the way to X. Y is set afterwards and so lands in front of B, which is why
  // the file shows iY before sB.
  KLCfgSet(tree, "A/B", "X", KL_CFG_INT, &one, 4);
  KLCfgSet(tree, "A", "Y", KL_CFG_INT, &two, 4);
  KLCfgNode* y = KLCfgFind(tree, "A", "Y");
  ASSERT_NE(y, nullptr);
  y->commentFlag = 1;
  y->comment = strdup("note");
  ASSERT_NE(KLCfgFindOrCreate(tree, "A/Empty", nullptr), nullptr);
  ASSERT_NE(KLCfgFindOrCreate(tree, "Lonely", nullptr), nullptr);
  // C is not empty itself, but holds just an empty section. It must be left out too, so emptiness
  // has to be judged through all levels below.
  ASSERT_NE(KLCfgFindOrCreate(tree, "C/OnlyAnEmptySection", nullptr), nullptr);
  // A key made this way has type 0 until a value is set. It has no type letter to be written with,
  // so the writer passes over it.
  ASSERT_NE(KLCfgFindOrCreate(tree, "A", "NotSetYet"), nullptr);
  // New keys and sections go to the front of their level.
  EXPECT_EQ(written(), std::string(kHeader) +
                           "sA={\n"
                           "  // note\n"
                           "  iY=2\n"
                           "  sB={\n"
                           "    iX=1\n"
                           "  }\n"
                           "}\n" +
                           kFooter);
}

// ---- reading ----------------------------------------------------------------

TEST_F(Cfg, EveryTypeReadsBackAsWritten)
{
  const uint8_t c = 7;
  const int32_t i = -123456;
  const float f = 1.25f;
  // Has more digits than the file keeps. It is written as 0.123457, and that rounded number is
  // what must come back below.
  const double d = 0.1234567;
  const auto b17 = countingBytes(17);
  std::vector<uint8_t> sized = {3, 0, 0, 0, 9, 8, 7};
  const char* texts[][2] = {
      {"Quote", "a \"quoted\" word"},
      {"Backslash", "ends with \\"},
      {"BackslashQuote", "x\\\"y"},
      {"Lines", "first\nsecond"},
      {"Empty", ""},
      {"Slashes", "http://a/b"},
  };
  KLCfgSet(tree, "Deep/er/still", "C", KL_CFG_CHAR, &c, 1);
  KLCfgSet(tree, "Deep", "I", KL_CFG_INT, &i, 4);
  KLCfgSet(tree, nullptr, "F", KL_CFG_FLOAT, &f, 4);
  KLCfgSet(tree, nullptr, "D", KL_CFG_DOUBLE, &d, 8);
  KLCfgSet(tree, nullptr, "B", KL_CFG_BYTES, b17.data(), b17.size());
  KLCfgSet(tree, nullptr, "X", KL_CFG_SIZED_BYTES, sized.data(), sized.size());
  // The size includes the terminating 0, so the text "Empty" is stored from 1 byte and not from 0.
  for (auto& t : texts) KLCfgSet(tree, "Texts", t[0], KL_CFG_TEXT, t[1], strlen(t[1]) + 1);
  ASSERT_EQ(KLCfgWrite(tree, path().c_str()), 1);

  // Emptied first, so the values checked below can come from nowhere but the file.
  KLCfgClear(tree);
  ASSERT_EQ(KLCfgRead(tree, path().c_str()), 1);
  uint8_t c2 = 0;
  // Mixes both slashes in one path; they must lead to the section that was created with forward
  // slashes alone.
  EXPECT_EQ(KLCfgGet(tree, "Deep\\er/still", "C", KL_CFG_CHAR, &c2, 1), 1);
  EXPECT_EQ(c2, 7);
  EXPECT_EQ(intValue("Deep", "I"), -123456);
  float f2 = 0;
  EXPECT_EQ(KLCfgGet(tree, nullptr, "F", KL_CFG_FLOAT, &f2, 4), 4);
  EXPECT_EQ(f2, 1.25f);
  double d2 = 0;
  EXPECT_EQ(KLCfgGet(tree, nullptr, "D", KL_CFG_DOUBLE, &d2, 8), 8);
  EXPECT_EQ(d2, 0.123457);
  EXPECT_EQ(bytes(nullptr, "B"), b17);
  EXPECT_EQ(bytes(nullptr, "X", KL_CFG_SIZED_BYTES), std::vector<uint8_t>({9, 8, 7}));
  for (auto& t : texts) EXPECT_EQ(text("Texts", t[0]), t[1]) << t[0];
}

TEST_F(Cfg, UserFileOverProgramFileKeepsKeysOfBothAndUserValuesWin)
{
  writeFile(path("main"),
            "// program folder\n"
            "sGlobalSettings={\n"
            "  iWidth=640\n"
            "  iHeight=480\n"
            "  sNested={\n"
            "    tName=\"main\"\n"
            "    iOnlyMain=1\n"
            "  }\n"
            "}\n"
            "sMainOnly={\n"
            "  iA=1\n"
            "}\n");
  writeFile(path("user"),
            "sglobalsettings={\n"
            "  iHEIGHT=576\n"
            "  iDepth=24\n"
            "  sNESTED={\n"
            "    tName=\"user\"\n"
            "    iOnlyUser=2\n"
            "  }\n"
            "}\n"
            "sUserOnly={\n"
            "  iB=2\n"
            "}\n");
  // The order decides who wins. The second read changes iHeight from 480 to 576 and leaves iWidth,
  // which the user file doesn't mention. iDepth follows iHeight, the entry before it in the user
  // file, and iOnlyUser slips in between tName and iOnlyMain for the same reason. Names keep the
  // spelling of the first file.
  ASSERT_EQ(KLCfgRead(tree, path("main").c_str()), 1);
  ASSERT_EQ(KLCfgRead(tree, path("user").c_str()), 1);
  // New nodes go after the node the previous entry of their level produced.
  EXPECT_EQ(written(), std::string(kHeader) +
                           "sGlobalSettings={\n"
                           "  iWidth=640\n"
                           "  iHeight=576\n"
                           "  iDepth=24\n"
                           "  sNested={\n"
                           "    tName=\"user\"\n"
                           "    iOnlyUser=2\n"
                           "    iOnlyMain=1\n"
                           "  }\n"
                           "}\n"
                           "sUserOnly={\n"
                           "  iB=2\n"
                           "}\n"
                           "sMainOnly={\n"
                           "  iA=1\n"
                           "}\n" +
                           kFooter);
  EXPECT_EQ(intValue(nullptr, "height"), 576);
  EXPECT_EQ(text("GlobalSettings/Nested", "Name"), "user");
}

TEST_F(Cfg, ReadingReplacesTheTypeOfAnExistingKey)
{
  const int32_t v = 5;
  KLCfgSet(tree, "S", "K", KL_CFG_INT, &v, 4);
  read("sS={\ntK=\"now text\"\n}\n");
  // The key is now a text, so asking for an int fails and intValue returns its marker.
  EXPECT_EQ(intValue("S", "K"), -12345);
  EXPECT_EQ(text("S", "K"), "now text");
}

TEST_F(Cfg, AKeyAndASectionOfOneNameNeverTakeEachOthersPlace)
{
  const int32_t v = 1;
  KLCfgSet(tree, "Win", "Inner", KL_CFG_INT, &v, 4);
  KLCfgSet(tree, "", "Key", KL_CFG_INT, &v, 4);
  // Both names exist already as the other kind: Win is a section and Key an int. Each entry must
  // therefore add a second node of that name instead of overwriting the first.
  read("iWin=5\nsKey={\n  iInner=6\n}\n");
  EXPECT_EQ(intValue("Win", "Inner"), 1);
  EXPECT_EQ(intValue("", "Key"), 1);
  EXPECT_EQ(intValue("Key", "Inner"), 6);
  // The lookup gives the first node named Win, which is still the section. The new key was placed
  // right behind it.
  const KLCfgNode* win = KLCfgFind(tree, "", "Win");
  ASSERT_NE(win, nullptr);
  EXPECT_EQ(win->type, KL_CFG_SECTION);
  ASSERT_NE(win->next, nullptr);
  EXPECT_STREQ(win->next->name, "Win");
  EXPECT_EQ(win->next->type, KL_CFG_INT);
  EXPECT_EQ(win->next->value, 5);
}

TEST_F(Cfg, NamesMatchWithoutRegardToCaseInTheTreeAndWithinARead)
{
  const int32_t v = 1;
  KLCfgSet(tree, "Sec", "Alpha", KL_CFG_INT, &v, 4);
  // Beta is set three times under three spellings, 3, then 5, then 4 when the section is opened
  // again, and the last value stays. In is also reopened, so X goes from 7 to 8.
  read("sSEC={\n  iALPHA=2\n  iBeta=3\n  iBETA=5\n}\nssec={\n  ibeta=4\n  sIn={\n    iX=7\n  }\n}\nsSec={\n  sIN={\n    ix=8\n  }\n}\n");
  EXPECT_EQ(intValue("Sec", "Alpha"), 2);
  EXPECT_EQ(intValue("Sec", "Beta"), 4);
  EXPECT_EQ(intValue("Sec/In", "X"), 8);
  // One section of three entries, each under its first spelling.
  const KLCfgNode* sec = KLCfgFind(tree, "Sec", nullptr);
  ASSERT_NE(sec, nullptr);
  EXPECT_EQ(sec->next, nullptr);
  std::vector<std::string> names;
  for (const KLCfgNode* n = sec->child; n; n = n->next) names.push_back(n->name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta", "In"}));
}

TEST_F(Cfg, QuotedTexts)
{
  struct Case {
    const char* file;
    const char* value;
  };
  // A quote after a backslash can be read two ways, and what follows on the line decides. In a\"b"
  // more text follows, so the first quote is part of the value. In ends\" just blanks, a line end
  // or the end of the input follow, so the quote closes the text and the backslash belongs to the
  // value.
  const Case cases[] = {
      {"tK=\"a\\\"b\"\n", "a\"b"},
      {"tK=\"ends\\\"\n", "ends\\"},
      {"tK=\"ends\\\" \t\n", "ends\\"},
      {"tK=\"ends\\\"", "ends\\"},
      {"tK=\"ends\\\"\r\n", "ends\\"},
      {"tK=\"x\\\\\"y\"\n", "x\\\"y"},
      {"tK=\"two\nlines\"\n", "two\nlines"},
      {"tK=\"\"\n", ""},
      {"tK=  \"spaced\"\n", "spaced"},
      {"tK=\"no // comment\"\n", "no // comment"},
      {"tK=\"a = b\"\n", "a = b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    KLCfgClear(tree);
    read(c.file);
    EXPECT_EQ(text("", "K"), c.value);
  }
  // An escaped quote counts once in the length.
  KLCfgClear(tree);
  read("tK=\"a\\\"b\"");
  char buf[8];
  // Three characters, a, the quote and b, plus the terminating 0.
  EXPECT_EQ(KLCfgGet(tree, "", "K", KL_CFG_TEXT, buf, sizeof buf), 4);
}

TEST_F(Cfg, ByteListsOverSeveralLines)
{
  struct Case {
    const char* file;
    int32_t type;
    std::vector<uint8_t> value;
  };
  // Numbers outside 0 to 255 are not errors; their low 8 bits are kept, so 256 gives 0, and both
  // -1 and 511 give 255. Spaces, blank lines and comment lines may stand between the numbers.
  const Case cases[] = {
      {"bK=(\n  1,2,\n  3\n)\n", KL_CFG_BYTES, {1, 2, 3}},
      {"bK=(\n1, 2 ,3,\n\n// note\n4\n)", KL_CFG_BYTES, {1, 2, 3, 4}},
      {"bK=(\n  256,-1,511,+5\n)\n", KL_CFG_BYTES, {0, 255, 255, 5}},
      {"xK=(\n 7\n)\n", KL_CFG_SIZED_BYTES, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    KLCfgClear(tree);
    read(c.file);
    EXPECT_EQ(bytes("", "K", c.type), c.value);
  }
  KLCfgClear(tree);
  read("bK=(\n)\n");
  // The helper bytes() can't tell an empty list from a missing key, so the node is checked
  // directly. For byte lists its value field holds the number of bytes.
  const KLCfgNode* n = KLCfgFind(tree, "", "K");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->type, KL_CFG_BYTES);
  EXPECT_EQ(n->value, 0);
}

TEST_F(Cfg, MalformedEntriesAreSkipped)
{
  // Covers numbers that don't parse or don't fit their type, such as 99999999999 for an int and
  // 1e999 for a double, as well as an unknown type letter, missing parts, a stray brace, and texts
  // and lists that are never closed.
  const char* bad[] = {
      "iBad=abc\n",
      "iBad=\n",
      "iBad=99999999999\n",
      "fBad=x1\n",
      "dBad=1e999\n",
      "cBad=\n",
      "qBad=5\n",
      "iBad 5\n",
      "=5\n",
      "}\n",
      "sBad=\n",
      "sBad=(\n",
      "tBad=noquote\n",
      "tBad=\"never closed\n",
      "bBad=(\n1,x,3\n)\n",
      "bBad=(\n1,2\n",
      "bBad=\n",
      "xBad=1,2\n",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    KLCfgClear(tree);
    // The bad entry stands between two good ones. An unclosed text or list must not swallow the
    // lines after it, so iGood has to be found even though no closing quote or bracket comes
    // before it.
    read(std::string("iBefore=1\n") + b + "iGood=7\n");
    EXPECT_EQ(intValue("", "Before"), 1);
    EXPECT_EQ(intValue("", "Good"), 7);
    EXPECT_EQ(KLCfgFind(tree, "", "Bad"), nullptr);
    // Looks for a section as well, because with a null key the last name of the path must be one.
    EXPECT_EQ(KLCfgFind(tree, "Bad", nullptr), nullptr);
  }
}

TEST_F(Cfg, SectionsPastTheDepthLimitAreRefusedWithWhatTheyHold)
{
  // 32 sections deep is the most a file holds; a section opened deeper is a
  // damaged line, refused with its entries, and its braces still close it.
  for (const int levels : {32, 33, 5000}) {
    SCOPED_TRACE(levels);
    KLCfgClear(tree);
    std::string text, path;
    for (int i = 0; i < levels; ++i) {
      // Each section stores its own depth in K, counted from 1, so a value found later tells which
      // level it came from.
      text += "sS={\niK=" + std::to_string(i + 1) + "\n";
      if (i < 32) path += (i ? "/" : "") + std::string("S");
    }
    for (int i = 0; i < levels; ++i) text += "}\n";
    text += "iAfter=7\n";
    read(text);
    // If the entries of a refused section fell through to the one around it, the iK=33 of the next
    // level would overwrite this 32.
    EXPECT_EQ(intValue(path.c_str(), "K"), 32);
    // Found at the top level, iAfter shows that all the accepted sections were closed by then;
    // with one still open it would have landed inside.
    EXPECT_EQ(intValue("", "After"), 7);
    EXPECT_EQ(KLCfgFind(tree, (path + "/S").c_str(), nullptr), nullptr);
    // Written back, the file stays as small as the tree.
    EXPECT_LT(written().size(), 4000u);
  }
}

TEST_F(Cfg, ReadFailuresLeaveTheTreeAlone)
{
  const int32_t v = 3;
  KLCfgSet(tree, "S", "K", KL_CFG_INT, &v, 4);
  EXPECT_EQ(KLCfgRead(tree, path("missing").c_str()), 0);
  // On Linux a folder can be opened for reading and fails just when it is read, so a successful
  // open is not enough to count as success.
  EXPECT_EQ(KLCfgRead(tree, dir_.string().c_str()), 0);
  EXPECT_EQ(intValue("S", "K"), 3);
  EXPECT_EQ(KLCfgRead(tree, nullptr), 0);
  EXPECT_EQ(KLCfgRead(nullptr, path("missing").c_str()), 0);
}

// ---- the tree ---------------------------------------------------------------

TEST_F(Cfg, GetTakesTheRoomOfItsOutputAndTheTypeAsked)
{
  KLCfgSet(tree, nullptr, "T", KL_CFG_TEXT, "abc", 4);
  char out[8];
  memset(out, '#', sizeof out);
  EXPECT_EQ(KLCfgGet(tree, nullptr, "T", KL_CFG_TEXT, out, 4), 4);
  // The fifth byte shows that nothing is written past the text and its 0. The length is given
  // because the literal holds a 0 in the middle.
  EXPECT_EQ(std::string(out, 5), std::string("abc\0#", 5));
  memset(out, '#', sizeof out);
  // A text that doesn't fit is refused whole, not cut short, and the output stays untouched.
  EXPECT_EQ(KLCfgGet(tree, nullptr, "T", KL_CFG_TEXT, out, 3), 0);
  EXPECT_EQ(std::string(out, 8), "########");

  const int32_t i = 42;
  KLCfgSet(tree, nullptr, "I", KL_CFG_INT, &i, 4);
  double d = -1;
  // Types are not converted, not even from int to double.
  EXPECT_EQ(KLCfgGet(tree, nullptr, "I", KL_CFG_DOUBLE, &d, 8), 0);
  EXPECT_EQ(d, -1);
  EXPECT_EQ(KLCfgGet(tree, nullptr, "I", KL_CFG_TEXT, out, sizeof out), 0);
  int16_t small = 0;
  EXPECT_EQ(KLCfgGet(tree, nullptr, "I", KL_CFG_INT, &small, sizeof small), 0);
  EXPECT_EQ(small, 0);

  const auto b = countingBytes(17);
  KLCfgSet(tree, nullptr, "B", KL_CFG_BYTES, b.data(), b.size());
  // One byte longer than the value, so the last one can reveal a write past the end.
  uint8_t buf[18];
  memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(KLCfgGet(tree, nullptr, "B", KL_CFG_BYTES, buf, 16), 0);
  EXPECT_EQ(buf[0], 0xEE);
  EXPECT_EQ(KLCfgGet(tree, nullptr, "B", KL_CFG_BYTES, buf, 17), 17);
  EXPECT_EQ(buf[17], 0xEE);

  uint32_t notAPointer = 0;
  KLCfgSet(tree, nullptr, "X", KL_CFG_SIZED_BYTES, "\x01\0\0\0z", 5);
  // The output here is a pointer, which needs 8 bytes on a 64-bit platform; 4 bytes of room must
  // be refused.
  EXPECT_EQ(KLCfgGet(tree, nullptr, "X", KL_CFG_SIZED_BYTES, &notAPointer, sizeof notAPointer), 0);
  EXPECT_EQ(KLCfgGet(tree, nullptr, "Absent", KL_CFG_INT, &small, 4), 0);
  EXPECT_EQ(KLCfgGet(tree, nullptr, "I", KL_CFG_INT, nullptr, 4), 0);
}

TEST_F(Cfg, SetRefusesWhatItCannotStoreAndKeepsTheOldValue)
{
  const int32_t v = 9;
  ASSERT_EQ(KLCfgSet(tree, "S", "K", KL_CFG_INT, &v, 4), 1);
  // The count claims 100 bytes, but just 4 follow within the size given. Trusting the count would
  // read far past the array.
  const int32_t sizedTooShort[] = {100, 0};
  EXPECT_EQ(KLCfgSet(tree, "S", "K", 2, &v, 4), 0);
  EXPECT_EQ(KLCfgSet(tree, "S", "K", KL_CFG_SECTION, &v, 4), 0);
  EXPECT_EQ(KLCfgSet(tree, "S", "K", KL_CFG_INT, nullptr, 4), 0);
  EXPECT_EQ(KLCfgSet(tree, "S", "K", KL_CFG_DOUBLE, &v, 4), 0);
  EXPECT_EQ(KLCfgSet(tree, "S", "K", KL_CFG_BYTES, nullptr, 3), 0);
  EXPECT_EQ(KLCfgSet(tree, "S", "K", KL_CFG_SIZED_BYTES, sizedTooShort, sizeof sizedTooShort), 0);
  EXPECT_EQ(KLCfgSet(tree, "S", nullptr, KL_CFG_INT, &v, 4), 0);
  // All the refusals above must come before the old value is touched.
  EXPECT_EQ(intValue("S", "K"), 9);

  // A text is stored up to its 0 or the size given, whichever comes first.
  EXPECT_EQ(KLCfgSet(tree, "S", "T", KL_CFG_TEXT, "abcdef", 3), 1);
  EXPECT_EQ(text("S", "T"), "abc");
  // A null sized-bytes block stores no bytes.
  EXPECT_EQ(KLCfgSet(tree, "S", "X", KL_CFG_SIZED_BYTES, nullptr, 0), 1);
  EXPECT_EQ(KLCfgFind(tree, "S", "X")->value, 0);
}

TEST_F(Cfg, FindCreateAndDelete)
{
  const int32_t v = 1;
  // Null section: GlobalSettings. Paths take either slash, names any case.
  KLCfgSet(tree, nullptr, "Key", KL_CFG_INT, &v, 4);
  EXPECT_NE(KLCfgFind(tree, "globalsettings", "KEY"), nullptr);
  KLCfgSet(tree, "Win/Layout", "A", KL_CFG_INT, &v, 4);
  // A leading or trailing slash adds no empty name to the path.
  KLCfgNode* a = KLCfgFind(tree, "/WIN\\layout/", "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->parent, KLCfgFind(tree, "Win/Layout", nullptr));
  EXPECT_EQ(KLCfgFind(tree, "Win/Missing", "A"), nullptr);
  EXPECT_EQ(KLCfgFind(tree, "", nullptr), nullptr);
  // An empty path looks at the top level itself, sections included.
  EXPECT_EQ(KLCfgFind(tree, "", "win"), KLCfgFind(tree, "Win", nullptr));

  // A key and a section of one name live side by side.
  KLCfgSet(tree, "Win", "Layout", KL_CFG_INT, &v, 4);
  // The key was set last and so stands in front of the section of the same name, and a lookup by
  // key finds it first. With a null key, as on the next line, the name must be a section.
  EXPECT_EQ(KLCfgFind(tree, "Win", "Layout")->type, KL_CFG_INT);
  EXPECT_EQ(KLCfgFind(tree, "Win/Layout", nullptr)->type, KL_CFG_SECTION);

  KLCfgNode* b = KLCfgFindOrCreate(tree, "Win/Layout", "B");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->type, 0);
  EXPECT_EQ(b->next, a);  // made at the front
  EXPECT_EQ(KLCfgFindOrCreate(tree, "Win/Layout", "b"), b);

  EXPECT_EQ(KLCfgDelete(tree, "Win/Layout", "b"), 1);
  EXPECT_EQ(KLCfgFind(tree, "Win/Layout", nullptr)->child, a);
  EXPECT_EQ(a->prev, nullptr);
  EXPECT_EQ(KLCfgDelete(tree, "Win/Layout", "b"), 0);
  // A null key deletes the section itself with everything in it, here both the key and the section
  // named Layout.
  EXPECT_EQ(KLCfgDelete(tree, "Win", nullptr), 1);
  EXPECT_EQ(KLCfgFind(tree, "Win/Layout", "A"), nullptr);
  EXPECT_EQ(KLCfgDelete(tree, "Win", nullptr), 0);
  EXPECT_EQ(KLCfgDelete(tree, nullptr, "Key"), 1);
  // Deleting its last key doesn't remove a section, so GlobalSettings is still there and must go
  // before the root pointer becomes null.
  EXPECT_EQ(KLCfgDelete(tree, nullptr, nullptr), 1);  // the empty GlobalSettings
  EXPECT_EQ(*tree.t, nullptr);
}

TEST_F(Cfg, RemoveNodeUnlinksFirstMiddleAndLast)
{
  const int32_t v = 1;
  // New keys go to the front, so setting C, B, A gives the list A, B, C. Removing A must move the
  // root pointer to B.
  for (const char* k : {"C", "B", "A"}) KLCfgSet(tree, "", k, KL_CFG_INT, &v, 4);
  KLCfgRemoveNode(tree, KLCfgFind(tree, "", "A"));
  EXPECT_STREQ((*tree.t)->name, "B");
  EXPECT_EQ((*tree.t)->prev, nullptr);
  KLCfgSet(tree, "", "A", KL_CFG_INT, &v, 4);
  // With A set again the list is A, B, C once more, so this takes out the middle node and the next
  // line the last.
  KLCfgRemoveNode(tree, KLCfgFind(tree, "", "B"));
  KLCfgRemoveNode(tree, KLCfgFind(tree, "", "C"));
  EXPECT_STREQ((*tree.t)->name, "A");
  EXPECT_EQ((*tree.t)->next, nullptr);
}

TEST(CfgPool, HandsOutAtMost256Trees)
{
  // A child started afresh: a child forked from the threads of this program
  // may wait for a lock one of them held at the fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pool is used up in a child process. Doing it here would leave no tree for tests that ask
  // for their first one later, as slots aren't given back.
  EXPECT_EXIT(
      {
        int got = 0;
        while (KLCfgNew()) ++got;
        std::exit(got >= 1 && got <= 256 && !KLCfgNew() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- files ------------------------------------------------------------------

TEST_F(Cfg, WriteReplacesTheFileOnlyOnCompleteSuccess)
{
  const std::string old = "iOld=1\n";
  writeFile(path(), old);
  ASSERT_EQ(chmod(path().c_str(), 0640), 0);
  const auto big = countingBytes(200);
  // The numbers and commas of one key take 690 characters, so 100 keys come to more than 69,000
  // bytes, well past the limit set below.
  for (int i = 0; i < 100; ++i) KLCfgSet(tree, "Big", std::to_string(i).c_str(), KL_CFG_BYTES, big.data(), big.size());

  // A file size limit makes a write fail part way, like a full disk.
  int failed;
  {
    // The block keeps the limit to this one write. The later writes of the same tree must go
    // through at full size.
    FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    failed = KLCfgWrite(tree, path().c_str());
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(readFile(path()), old);

  // Missing folders are not created; the write just fails.
  EXPECT_EQ(KLCfgWrite(tree, path("no/such/folder/.tavapp").c_str()), 0);

  ASSERT_EQ(KLCfgWrite(tree, path().c_str()), 1);
  EXPECT_NE(readFile(path()), old);
  struct stat st;
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  // The new file must carry over the permissions of the one it replaces.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Nothing but the target is left beside it.
  int files = 0;
  // Counted before the folder "kept" and the link are added, so the settings file is the one entry
  // expected.
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1);

  // A settings file kept elsewhere through a link stays linked.
  fs::create_directories(dir_ / "kept");
  writeFile((dir_ / "kept" / "cfg").string(), old);
  fs::create_symlink(dir_ / "kept" / "cfg", path("linked"));
  ASSERT_EQ(KLCfgWrite(tree, path("linked").c_str()), 1);
  EXPECT_TRUE(fs::is_symlink(path("linked")));
  // The header carries the name of the link and not that of its target, so .tavapp, 7 characters
  // after "// ", is swapped for "linked" before comparing.
  EXPECT_TRUE(readFile((dir_ / "kept" / "cfg").string()) == readFile(path()).replace(3, 7, "linked"));
}

// Texts and numbers of the file must not follow LC_NUMERIC: under a decimal
// comma the file still holds "0.123457" and reads it as such. (setlocale, not
// newlocale: glibc's newlocale keeps a block for LOCPATH that is never freed.)
bool useDecimalCommaLocale()
{
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8"})
    if (setlocale(LC_NUMERIC, name)) return true;
  // Not installed: build one from the system's locale sources, once for all
  // test runs (built aside, then renamed into place).
  const fs::path cache = fs::temp_directory_path() / "tavtest-locale";
  if (!fs::exists(cache / "de_DE.UTF-8")) {
    std::string work = (fs::temp_directory_path() / "tavtest-locale-XXXXXX").string();
    // Fills in the X characters in place, which is why the string must be writable.
    if (!mkdtemp(work.data())) return false;
    const std::string cmd = "localedef -i de_DE -f UTF-8 '" + work + "/de_DE.UTF-8' >/dev/null 2>&1";
    std::error_code ec;
    // If another run has put its locale in place meanwhile, the rename fails without throwing, and
    // that copy is used. The work folder is removed either way; after a successful rename there is
    // nothing left to remove.
    if (std::system(cmd.c_str()) == 0) fs::rename(work, cache, ec);
    fs::remove_all(work, ec);
  }
  // Tells glibc where to look for locales. It is needed just for the setlocale call and is taken
  // away again afterwards.
  setenv("LOCPATH", cache.c_str(), 1);
  const bool ok = setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  unsetenv("LOCPATH");
  return ok;
}

TEST_F(Cfg, NumbersIgnoreADecimalCommaLocale)
{
  if (!useDecimalCommaLocale()) GTEST_SKIP() << "no locale with a decimal comma here (the source check still runs)";
  char probe[16];
  snprintf(probe, sizeof probe, "%.1f", 0.5);
  // Proves that the decimal comma is really in force; otherwise the rest would pass without
  // testing anything. It must not be an ASSERT, which would leave the test before the locale is
  // set back.
  EXPECT_STREQ(probe, "0,5");

  const double d = 0.1234567;
  const float f = 1.5f;
  KLCfgSet(tree, "S", "D", KL_CFG_DOUBLE, &d, 8);
  KLCfgSet(tree, "S", "F", KL_CFG_FLOAT, &f, 4);
  const std::string file = written();
  KLCfgClear(tree);
  read("dR=2.25\nfQ=-0.75\n");
  double r = 0;
  float q = 0;
  KLCfgGet(tree, "", "R", KL_CFG_DOUBLE, &r, 8);
  KLCfgGet(tree, "", "Q", KL_CFG_FLOAT, &q, 4);
  // The locale belongs to the whole process, so it is set back once the last value is read and
  // before the results are checked.
  setlocale(LC_NUMERIC, "C");

  EXPECT_NE(file.find("  dD=0.123457\n"), std::string::npos) << file;
  EXPECT_NE(file.find("  fF=1.500000\n"), std::string::npos) << file;
  EXPECT_EQ(r, 2.25);
  EXPECT_EQ(q, -0.75f);
}

TEST(CfgSource, UsesNoLocaleDependentNumberConversion)
{
  const fs::path src = fs::path(TAV_CORE_SOURCE_DIR) / "klcfg.cpp";
  const std::string code = readFile(src.string());
  // A missing source file reads as an empty string, in which none of the calls would be found, and
  // the test would pass for nothing.
  ASSERT_FALSE(code.empty()) << src;
  // A plain search of the text: "printf" also matches snprintf, and a mention in a comment counts
  // as well.
  for (const char* call : {"printf", "scanf", "strtod", "strtof", "strtold", "atof", "stod(", "stof(",
                           "to_string", "stream"})
    EXPECT_EQ(code.find(call), std::string::npos) << call;
}

TEST(CfgSplitPath, SplitsAtTheLastSeparatorOfTheFirst256Characters)
{
  struct Case {
    std::string path, folder, file;
  };
  // The last slash is at index 301, beyond the first 256 characters, so the split falls at the
  // slash at index 0. The file part is then the other 305 characters, with a slash inside.
  const std::string longDir = "/" + std::string(300, 'd') + "/name";
  const Case cases[] = {
      {"/home/u/.tavapp", "/home/u/", ".tavapp"},
      {"C:name", "C:", "name"},
      {"a\\b", "a\\", "b"},
      {"plain", "", "plain"},
      {"", "", ""},
      {"dir/", "dir/", ""},
      {longDir, "/", longDir.substr(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Filled beforehand, so an empty folder or file part must really be written to pass.
    char folder[KL_PATH_MAX] = "x", file[KL_PATH_MAX] = "x";
    EXPECT_EQ(KLCfgSplitPath(c.path.c_str(), folder, file), 1);
    EXPECT_EQ(folder, c.folder);
    EXPECT_EQ(file, c.file);
  }
  char file[KL_PATH_MAX] = "kept";
  // A path of KL_PATH_MAX characters has no room left for its 0. It is refused, and the output
  // keeps its old text.
  EXPECT_EQ(KLCfgSplitPath(std::string(KL_PATH_MAX, 'n').c_str(), nullptr, file), 0);
  EXPECT_STREQ(file, "kept");
}

} // namespace
