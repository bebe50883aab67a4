// Editing history: file naming, steps, merge keys, moves, recovery and the
// lock that keeps two running programs off each other's histories. The
// timeline window is a stand-in whose content is one text (historytest.h).
#include "core/klhistory_p.h"
#include "core/klproject.h"
#include "core/klprojectfile.h"
#include "chunkcheck.h"
#include "historytest.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace histtest;

namespace {

// Each value becomes two bytes, low byte first, so 0x4E2D gives 2D 4E. Bits above the sixteenth
// are dropped.
std::vector<uint8_t> le16(std::initializer_list<int> values)
{
  std::vector<uint8_t> out;
  for (int v : values) {
    out.push_back(uint8_t(v & 0xFF));
    out.push_back(uint8_t(v >> 8));
  }
  return out;
}

// The six bytes that open a chunk: two for the id and four for the size, low byte first. The size
// counts these six bytes too, so 24 bytes of data need header(id, 30).
std::vector<uint8_t> header(uint16_t id, uint32_t size)
{
  return {uint8_t(id), uint8_t(id >> 8), uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16),
          uint8_t(size >> 24)};
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs the title reader over the bytes as a file. nullopt means that no title was found, which is
// not the same as an empty title. posAfter receives the position the reader left the file at, so a
// test can check that it rewound.
std::optional<std::u16string> readTitle(const std::vector<uint8_t>& bytes, long* posAfter = nullptr)
{
  std::optional<std::u16string> title;
  WithChunkFile(bytes, [&](FILE* f) {
    fgetc(f); // the reader starts from the file's start wherever the file is
    title = KLHistoryTitleRead(f);
    if (posAfter) *posAfter = ftell(f);
  });
  return title;
}

} // namespace

// ---------------------------------------------------------------------------
// Title chunk and step file names

TEST(HistoryTitle, WritesSizeAndCharactersLittleEndian)
{
  // The sizes are the 6 header bytes plus two for each character and the terminator: "New project"
  // has 11 characters, so 6 + 12 * 2 = 30. A null title gives the same 8 bytes as an empty one.
  struct Case {
    const char16_t* title;
    std::vector<uint8_t> bytes;
  } cases[] = {
    {u"New project",
     cat({header(0xCF4A, 30), le16({'N', 'e', 'w', ' ', 'p', 'r', 'o', 'j', 'e', 'c', 't', 0})})},
    {u"", cat({header(0xCF4A, 8), le16({0})})},
    {nullptr, cat({header(0xCF4A, 8), le16({0})})},
    {u"\u00e9\u4e2d", cat({header(0xCF4A, 12), le16({0xE9, 0x4E2D, 0})})},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> written;
    EXPECT_TRUE(ChunkSizePassMatches(
      [&](FILE* f) -> int64_t { return KLHistoryTitleWrite(f, KL_CHUNK_HISTORY_TITLE, c.title); }, &written));
    EXPECT_EQ(written, c.bytes) << u8(c.title);
  }
  // A title too long for the fixed buffer goes through the heap the same way.
  const std::u16string longTitle(300, u'x');
  std::vector<uint8_t> written;
  EXPECT_TRUE(ChunkSizePassMatches(
    [&](FILE* f) -> int64_t { return KLHistoryTitleWrite(f, KL_CHUNK_HISTORY_TITLE, longTitle.c_str()); },
    &written));
  // 300 characters and the terminator take 602 bytes, and the header makes it 608.
  EXPECT_EQ(written.size(), 608u);
  EXPECT_EQ(readTitle(written), longTitle);
}

TEST(HistoryTitle, ReadsNewAndOldChunksAndRewinds)
{
  const std::vector<uint8_t> other = cat({header(0xBF00, 10), {1, 2, 3, 4}});
  // The sizes in the headers decide most cases. 12 leaves 6 bytes, enough for "ab" and its
  // terminator; 7 leaves one byte, less than a single 16-bit character. A size of 5 is smaller
  // than the header itself, so the search stops there and the good title behind it is not found.
  // The old chunk holds one byte for each character, and 0xE9 becomes U+00E9.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::optional<std::u16string> title;
  } cases[] = {
    {"first chunk", cat({header(0xCF4A, 12), le16({'a', 'b', 0})}), u"ab"},
    {"after another chunk", cat({other, header(0xCF4A, 10), le16({'z', 0})}), u"z"},
    {"terminator only", cat({header(0xCF4A, 8), le16({0})}), u""},
    {"one data byte", cat({header(0xCF4A, 7), {0}}), std::nullopt},
    {"old 8-bit chunk", cat({header(0xCF31, 10), {'o', 'l', 'd', 0}}), u"old"},
    {"old chunk widened byte by byte", cat({header(0xCF31, 9), {0xE9, 'x', 0}}), u"\u00e9x"},
    {"the first title wins", cat({header(0xCF31, 8), {'a', 0}, header(0xCF4A, 10), le16({'b', 0})}), u"a"},
    {"no title", other, std::nullopt},
    {"empty file", {}, std::nullopt},
    {"size below a header", cat({header(0x1234, 5), header(0xCF4A, 10), le16({'b', 0})}), std::nullopt},
    {"title longer than the file", cat({header(0xCF4A, 0x7FFFFFF0), le16({'a', 0})}), std::nullopt},
    {"old title longer than the file", cat({header(0xCF31, 0xFFFFFFFF), {'a', 0}}), std::nullopt},
    {"skip past the end", cat({header(0x1234, 0xFFFFFFF0), header(0xCF4A, 10), le16({'b', 0})}),
     std::nullopt},
    {"cut header", {0x4A, 0xCF, 8}, std::nullopt},
  };
  for (const Case& c : cases) {
    long pos = -1;
    EXPECT_EQ(readTitle(c.bytes, &pos), c.title) << c.what;
    // The position is back at 0 in the failing cases as well as in the successful ones.
    EXPECT_EQ(pos, 0) << c.what;
  }
}

TEST(HistoryTitle, StepFileNames)
{
  // The expected value is the index of the first digit in the whole path, so three letters after
  // the 8 characters of "C:\temp\" give 11. A match cannot give less than 3, as three letters come
  // before the digits, which leaves 0 free to mean "not a step file name".
  struct Case {
    const char* path;
    int pos;
  } cases[] = {
    {"aab00012.sav", 3},
    {"/home/u/.tavapp.temp/abc00003.sav", 24},
    {"C:\\temp\\abc99999.sav", 11},
    {"d:abc00001.sav", 5},
    {"abc00001", 3},
    {"x.y/abc00001", 7},
    {"a.b.c00001.sav", 0}, // base name "a.b.c00001" is ten characters
    {"aab0012.sav", 0},
    {"notes.sav", 0},
    {"aaa0001x.sav", 0},
    {"aaa00001.sav.new", 0},
    {"aaa000001.sav", 0},
    {"", 0},
    {nullptr, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(KLHistoryStepNumberPos(c.path), c.pos) << (c.path ? c.path : "null");
}

TEST(HistoryTitle, GroupsStepNamesIntoHistories)
{
  using klhistory::Found;
  // Names that are not step names are passed over, and each history is given with its largest
  // number. Grouping goes by neighbours, so the caller must pass the names with equal letters side
  // by side, or one history comes out twice.
  struct Case {
    std::vector<std::string> names;
    std::vector<std::pair<std::string, int32_t>> histories;
  } cases[] = {
    {{"aab00007.sav", "aab00012.sav", "aab0012.sav", "abc00003.sav", "notes.sav"},
     {{"aab", 12}, {"abc", 3}}},
    {{}, {}},
    {{"notes.sav", "x.sav"}, {}},
    // The newest is the largest number, not the last name.
    {{"aaa00003.sav", "aaa00010.sav", "aaa00009.sav"}, {{"aaa", 10}}},
    // A history ends at the first step name of other letters.
    {{"aaa00001.sav", "bbb00001.sav", "aaa00005.sav"}, {{"aaa", 1}, {"bbb", 1}, {"aaa", 5}}},
    // Letters compare with regard to case.
    {{"AAA00001.sav", "aaa00002.sav"}, {{"AAA", 1}, {"aaa", 2}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, int32_t>> got;
    for (const Found& f : klhistory::groupHistories(c.names)) got.emplace_back(f.letters, f.newest);
    EXPECT_EQ(got, c.histories);
  }
}

// ---------------------------------------------------------------------------
// Initialisation and prefixes

TEST_F(HistoryTest, FirstStepIsNewProjectNumberOne)
{
  // In an empty directory the first free letters are "aaa". Init writes step 1 at once, so the
  // state before the first edit can be returned to.
  ASSERT_EQ(win_.history.Init(), 1);
  EXPECT_EQ(win_.history.prefix, tempDir() + "/aaa");
  EXPECT_EQ(win_.history.stepNumber(), 1);
  EXPECT_EQ(u8(win_.history.stepTitle(0)), "New project");
  // The argument of stepTitle is relative to the current step: 0 is the current one, negative
  // values are older and positive ones can be redone. Outside the list the result is null.
  EXPECT_EQ(win_.history.stepTitle(1), nullptr);
  EXPECT_EQ(win_.history.stepTitle(-1), nullptr);
  EXPECT_EQ(win_.history.canUndo(), 0);
  EXPECT_FALSE(win_.history.canRedo());
  // The lock file stands next to the snapshots and carries the letters alone, without a step
  // number.
  EXPECT_EQ(tempFiles(), (std::vector<std::string>{"aaa.lock", "aaa00001.sav"}));

  const std::vector<uint8_t> bytes = fileBytes(path("aaa00001.sav"));
  ASSERT_GE(bytes.size(), 30u);
  // The title chunk comes first in the snapshot, and its size of 30 covers the header, 11
  // characters and the terminator.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 6), header(0xCF4A, 30));
  EXPECT_EQ(readTitle(bytes), u"New project");
  EXPECT_EQ(snapshotState(path("aaa00001.sav")), "start");
  EXPECT_TRUE(seen().status.empty());
  EXPECT_TRUE(seen().warnings.empty());
}

TEST_F(HistoryTest, InitWithTitle)
{
  ASSERT_EQ(win_.history.Init(u"Open project"), 1);
  EXPECT_EQ(u8(win_.history.stepTitle(0)), "Open project");
  EXPECT_EQ(readTitle(fileBytes(path("aaa00001.sav"))), u"Open project");
}

TEST_F(HistoryTest, PrefixSkipsLettersThatHaveStepFiles)
{
  // The search takes the first letters without step files, not the ones after the highest in use:
  // with only "aaz" taken the answer is still "aaa". Names of another extension or with four
  // characters after the letters do not count.
  struct Case {
    std::vector<std::string> files;
    std::string letters;
  } cases[] = {
    {{}, "aaa"},
    {{"aaa00003.sav"}, "aab"},
    {{"aaz00001.sav"}, "aaa"},
    {{"aaa00001.sav", "aab00001.sav", "aac00001.sav"}, "aad"},
    {{"aaa12345.sav", "aabxxxxx.sav", "aac.lock"}, "aac"}, // any five characters count; a lock file alone does not
    {{"aaa00001.txt", "aaa0001.sav"}, "aaa"},
  };
  for (const Case& c : cases) {
    clearTemp();
    // One byte is enough, since the choice of letters goes by the file names.
    for (const std::string& f : c.files) writeBytes(path(f.c_str()), {1});
    KLHistory h;
    ASSERT_EQ(h.Init(), 1);
    EXPECT_EQ(h.prefix, tempDir() + "/" + c.letters);
    EXPECT_TRUE(fs::exists(path((c.letters + "00001.sav").c_str())));
    // Gives the letters back before the next case, and shows that the files of other histories
    // survive. A lock file in the list is left out of the check below, because the new history may
    // have taken those same letters and removed the lock as its own.
    h.removeFiles();
    for (const std::string& f : c.files) {
      if (!f.ends_with(".lock")) {
        EXPECT_TRUE(fs::exists(path(f.c_str()))) << f;
      }
    }
  }
  // The letters go on like an odometer.
  clearTemp();
  // Takes all 676 prefixes from "aaa" to "azz", so the last two letters start again and the first
  // moves on to "b".
  for (char a = 'a'; a <= 'z'; ++a)
    for (char b = 'a'; b <= 'z'; ++b) writeBytes(path((std::string("a") + a + b + "00001.sav").c_str()), {1});
  KLHistory h;
  ASSERT_EQ(h.Init(), 1);
  EXPECT_EQ(h.prefix, tempDir() + "/baa");
  EXPECT_TRUE(seen().warnings.empty());
}

TEST_F(HistoryTest, EveryPrefixTakenWarnsAndGoesOnPastZ)
{
  // All 26 * 26 * 26 = 17576 prefixes get an empty step file.
  for (char a = 'a'; a <= 'z'; ++a)
    for (char b = 'a'; b <= 'z'; ++b)
      for (char c = 'a'; c <= 'z'; ++c) {
        const std::string name = std::string(1, a) + b + c + "00001.sav";
        close(open(path(name.c_str()).c_str(), O_CREAT | O_WRONLY, 0600));
      }
  ASSERT_EQ(win_.history.Init(), 1);
  EXPECT_EQ(seen().warnings, std::vector<std::string>{"History initialization|Please, clean up '" + tempDir() +
                                                      "' directory."});
  // '{' follows 'z' in ASCII, so counting on past "zzz" gives "{aa". The history still works with
  // it, as the edit below shows.
  EXPECT_EQ(win_.history.prefix, tempDir() + "/{aa");
  EXPECT_EQ(win_.history.stepNumber(), 1);
  EXPECT_EQ(edit("next"), 1);
  EXPECT_EQ(snapshotState(path("{aa00002.sav")), "next");
}

TEST_F(HistoryTest, RemoveFilesDeletesOnlyThisHistory)
{
  // This leftover makes Init choose "aab", and it must survive the removal because its letters
  // differ.
  writeBytes(path("aaa00004.sav"), {1});
  writeBytes(path("notes.sav"), {1});
  ASSERT_EQ(win_.history.Init(), 1);
  ASSERT_EQ(edit("two"), 1);
  // A file of a discarded redo step of this history is removed too.
  writeBytes(path("aab00090.sav"), {1});
  win_.history.removeFiles();
  EXPECT_EQ(tempFiles(), (std::vector<std::string>{"aaa00004.sav", "notes.sav"}));
  // An empty prefix and a null current mark a history that is not set up; moving and recording
  // then return 0 and write nothing.
  EXPECT_TRUE(win_.history.prefix.empty());
  EXPECT_EQ(win_.history.current, nullptr);
  EXPECT_EQ(win_.history.stepTitle(0), nullptr);
  EXPECT_EQ(win_.history.go(-1), 0);
  // Without a prefix nothing is recorded.
  EXPECT_EQ(edit("three"), 0);
  EXPECT_EQ(tempFiles(), (std::vector<std::string>{"aaa00004.sav", "notes.sav"}));
}

// ---------------------------------------------------------------------------
// Recording

TEST_F(HistoryTest, KeepsFiftyOlderSteps)
{
  ASSERT_EQ(win_.history.Init(), 1);
  // Init made step 1, so these 51 edits bring the number to 52.
  for (int i = 2; i <= 52; ++i) ASSERT_EQ(edit("state " + std::to_string(i)), 1);
  EXPECT_EQ(win_.history.stepNumber(), 52);
  std::vector<std::string> expected{"aaa.lock"};
  // Step 52 and the 50 before it keep their files. Step 1 is the 51st older step, and its file is
  // gone.
  for (int i = 2; i <= 52; ++i) {
    char name[16];
    snprintf(name, sizeof name, "aaa%05d.sav", i);
    expected.push_back(name);
  }
  EXPECT_EQ(tempFiles(), expected);

  // Fifty moves back lead from 52 to 2, and each one reads its snapshot from the file.
  for (int i = 51; i >= 2; --i) {
    ASSERT_EQ(win_.history.go(-1), 1) << i;
    EXPECT_EQ(win_.state, "state " + std::to_string(i));
    EXPECT_EQ(win_.history.stepNumber(), i);
    EXPECT_TRUE(win_.history.canRedo());
  }
  EXPECT_EQ(win_.history.canUndo(), 0);
  // A move past the oldest step warns and returns 0, leaving the state and the step number alone.
  EXPECT_EQ(win_.history.go(-1), 0);
  EXPECT_EQ(seen().warnings, std::vector<std::string>{"Editing History|No undo"});
  EXPECT_EQ(win_.state, "state 2");
  EXPECT_EQ(win_.history.stepNumber(), 2);
}

TEST_F(HistoryTest, MergeKeyKeepsFirstTitleAndLastState)
{
  ASSERT_EQ(win_.history.Init(), 1);
  // Recorded without a key, this is step 2. The three edits with key 77 that follow share step 3.
  ASSERT_EQ(edit("moved", u"Move clips"), 1);
  ASSERT_EQ(edit("gain 1", u"'Gain' of 'Clip' changed", 77), 1);
  ASSERT_EQ(edit("gain 2", u"'Gain' of 'Clip' changed again", 77), 1);
  ASSERT_EQ(edit("gain 3", u"third", 77), 1);
  EXPECT_EQ(win_.history.stepNumber(), 3);
  EXPECT_EQ(u8(win_.history.stepTitle(0)), "'Gain' of 'Clip' changed");
  EXPECT_EQ(u8(win_.history.stepTitle(-1)), "Move clips");
  // Each merged edit writes the snapshot again, so the file holds the last state, while the title
  // in it stays that of the first edit.
  EXPECT_EQ(snapshotState(path("aaa00003.sav")), "gain 3");
  EXPECT_EQ(readTitle(fileBytes(path("aaa00003.sav"))), u"'Gain' of 'Clip' changed");
  EXPECT_FALSE(fs::exists(path("aaa00004.sav")));

  // Another key, or key 0, starts a new step.
  ASSERT_EQ(edit("other", u"Other", 78), 1);
  EXPECT_EQ(win_.history.stepNumber(), 4);
  ASSERT_EQ(edit("plain", u"Plain", 0), 1);
  ASSERT_EQ(edit("plain again", u"Plain again", 0), 1);
  // Key 78 made step 4, and the two edits with key 0 made steps 5 and 6: equal keys merge only
  // when they are not 0.
  EXPECT_EQ(win_.history.stepNumber(), 6);

  // A move ends the run: the same key afterwards makes a new step and leaves
  // the step moved to as it was.
  ASSERT_EQ(edit("drag 1", u"Drag", 5), 1);
  ASSERT_EQ(win_.history.go(-1), 1);
  ASSERT_EQ(edit("drag 2", u"Drag on", 5), 1);
  // "Drag" was step 7, and the move went back to step 6. Had the key still counted, "Drag on"
  // would have been written over the snapshot of step 6; instead it takes number 7 anew.
  EXPECT_EQ(win_.history.stepNumber(), 7);
  EXPECT_EQ(u8(win_.history.stepTitle(0)), "Drag on");
  EXPECT_EQ(snapshotState(path("aaa00006.sav")), "plain again");
}

TEST_F(HistoryTest, RecordAfterUndoDiscardsRedo)
{
  ASSERT_EQ(win_.history.Init(), 1);
  // With the step from Init this gives steps 1 to 5.
  for (int i = 2; i <= 5; ++i) ASSERT_EQ(edit("s" + std::to_string(i), u"step"), 1);
  ASSERT_EQ(win_.history.go(-1), 1);
  ASSERT_EQ(win_.history.go(-1), 1);
  EXPECT_EQ(win_.history.stepNumber(), 3);
  EXPECT_EQ(win_.state, "s3");
  EXPECT_TRUE(win_.history.canRedo());
  // From step 3, an offset of 2 reaches step 5, which can still be redone.
  EXPECT_EQ(win_.history.stepTitle(2), std::u16string(u"step"));

  ASSERT_EQ(edit("branch", u"Branch"), 1);
  EXPECT_EQ(win_.history.stepNumber(), 4);
  EXPECT_FALSE(win_.history.canRedo());
  // Recording cut off the old steps 4 and 5. The new step 4 is the last in the list, and its
  // snapshot replaced the old file of that number.
  EXPECT_EQ(win_.history.stepTitle(1), nullptr);
  EXPECT_EQ(u8(win_.history.stepTitle(0)), "Branch");
  EXPECT_EQ(snapshotState(path("aaa00004.sav")), "branch");
  // The file of the discarded step stays until the numbering reaches it.
  EXPECT_EQ(snapshotState(path("aaa00005.sav")), "s5");
  // The list decides what can be redone, not the directory: aaa00005.sav still exists, but there
  // is no step for it.
  EXPECT_EQ(win_.history.go(1), 0);
  ASSERT_EQ(win_.history.go(-1), 1);
  EXPECT_EQ(win_.state, "s3");
  ASSERT_EQ(win_.history.go(1), 1);
  EXPECT_EQ(win_.state, "branch");
}

TEST_F(HistoryTest, NumbersWrapAt100000)
{
  ASSERT_EQ(win_.history.Init(), 1);
  // Sets the counter just below the limit, so that the next edit gets 99999 and the one after it
  // 0.
  win_.history.number = 99998;
  // These two stand for the snapshots 50 and 51 steps before 99999. Only the second is past the
  // limit of fifty older steps.
  writeBytes(path("aaa99949.sav"), {1});
  writeBytes(path("aaa99948.sav"), {1});
  ASSERT_EQ(edit("last"), 1);
  EXPECT_EQ(win_.history.stepNumber(), 99999);
  EXPECT_FALSE(fs::exists(path("aaa99948.sav")));
  EXPECT_TRUE(fs::exists(path("aaa99949.sav")));
  ASSERT_EQ(edit("wrapped"), 1);
  EXPECT_EQ(win_.history.stepNumber(), 0);
  EXPECT_EQ(snapshotState(path("aaa00000.sav")), "wrapped");
  // The number to delete wraps as well: 51 before step 0 is 99949.
  EXPECT_FALSE(fs::exists(path("aaa99949.sav")));
  ASSERT_EQ(edit("after"), 1);
  EXPECT_EQ(win_.history.stepNumber(), 1);
  // The numbering has reached 1 again, so the first snapshot from Init is written over.
  EXPECT_EQ(snapshotState(path("aaa00001.sav")), "after");

  // Two steps back from 1 is 99999. Moves have to cross the wrap in both directions.
  ASSERT_EQ(win_.history.go(-2), 1);
  EXPECT_EQ(win_.history.stepNumber(), 99999);
  EXPECT_EQ(win_.state, "last");
  ASSERT_EQ(win_.history.go(1), 1);
  EXPECT_EQ(win_.history.stepNumber(), 0);
  EXPECT_EQ(win_.state, "wrapped");
}

TEST_F(HistoryTest, StepTitles)
{
  ASSERT_EQ(win_.history.Init(), 1);
  // A null title is replaced by a fixed text, both in memory and in the file. An empty title,
  // further down, stays empty.
  ASSERT_EQ(win_.history.record(nullptr), 1);
  EXPECT_EQ(u8(win_.history.stepTitle(0)), "Unknown action");
  EXPECT_EQ(readTitle(fileBytes(path("aaa00002.sav"))), u"Unknown action");

  KLUndoAddf(nullptr, "Paste %d clips", 3);
  EXPECT_EQ(u8(win_.history.stepTitle(0)), "Paste 3 clips");
  EXPECT_EQ(u8(win_.history.stepTitle(-1)), "Unknown action");
  EXPECT_EQ(u8(win_.history.stepTitle(-2)), "New project");
  EXPECT_EQ(win_.history.stepTitle(-3), nullptr);

  // A null format records an empty title, written as the terminator alone.
  const char* noFormat = nullptr;
  KLUndoAddf(nullptr, noFormat);
  // Init, the null title, "Paste 3 clips" and the empty title make four steps.
  EXPECT_EQ(win_.history.stepNumber(), 4);
  EXPECT_EQ(u8(win_.history.stepTitle(0)), "");
  const std::vector<uint8_t> bytes = fileBytes(path("aaa00004.sav"));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8), cat({header(0xCF4A, 8), le16({0})}));

  // Texts longer than the buffer are cut; each byte is one character.
  const std::string longText(600, 'y');
  KLUndoAddProjectf(win_.project, 0, "%s\xE9", longText.c_str());
  // Of the 601 bytes the format produces, 511 are kept, so the last character, \xE9, is lost with
  // the rest.
  EXPECT_EQ(u8(win_.history.stepTitle(0)), std::string(511, 'y'));
  KLUndoAddProjectf(win_.project, 0, "\xE9t\xE9");
  // The bytes are not decoded as UTF-8: 0xE9 alone becomes U+00E9.
  EXPECT_EQ(win_.history.stepTitle(0), std::u16string(u"\u00e9t\u00e9"));
  // The formatted calls merge by key like any other edit. Both use key 9, so they make one step,
  // number 7, which keeps the title "a b".
  KLUndoAddProjectf(win_.project, 9, "a %s", "b");
  KLUndoAddProjectf(win_.project, 9, "c");
  EXPECT_EQ(win_.history.stepNumber(), 7);
  EXPECT_EQ(u8(win_.history.stepTitle(0)), "a b");
  KLUndoAddProject(win_.project, u"Move clips");
  EXPECT_EQ(u8(win_.history.stepTitle(0)), "Move clips");
  EXPECT_EQ(win_.history.stepNumber(), 8);
  EXPECT_EQ(u8(win_.history.stepTitle(-1)), "a b");
}

TEST_F(HistoryTest, EditorRecordingNeedsATimelineWindow)
{
  ASSERT_EQ(win_.history.Init(), 1);
  // No timeline: KLUndoAddf does nothing.
  KLProject* project = win_.project;
  // The project pointer is cleared and then put back, so the same window is without a timeline for
  // one call only.
  win_.project = nullptr;
  KLUndoAddf(nullptr, "Cut");
  EXPECT_EQ(win_.history.stepNumber(), 1);
  win_.project = project;
  // No timeline window: nothing records anywhere.
  window() = nullptr;
  KLUndoAddf(nullptr, "Cut");
  KLUndoAddProjectf(project, 0, "Cut");
  KLUndoAddProject(project, u"Cut");
  window() = &win_;
  // All four calls came to nothing: the number is still 1, and no file for step 2 was written.
  EXPECT_EQ(win_.history.stepNumber(), 1);
  EXPECT_FALSE(fs::exists(path("aaa00002.sav")));
}

TEST_F(HistoryTest, FailedWriteRecordsNoStep)
{
  ASSERT_EQ(win_.history.Init(), 1);
  ASSERT_EQ(edit("two", u"Two"), 1);
  ASSERT_EQ(edit("three", u"Three"), 1);
  // Going back leaves "Three" as a step to redo. A successful edit would discard it, so it shows
  // below whether the failed one changed the list.
  ASSERT_EQ(win_.history.go(-1), 1);

  win_.failWrites = true;
  EXPECT_EQ(edit("lost", u"Lost"), 0);
  ASSERT_EQ(seen().status.size(), 1u);
  // rfind with position 0 tests whether the text starts with the given prefix. What follows the
  // last line break is left open and printed if the check fails.
  EXPECT_EQ(seen().status[0].rfind("Failed to save undo step\n" + path("aaa00003.sav") + "\n", 0), 0u)
    << seen().status[0];
  // Nothing changed: same step, the redo step still there, its file intact.
  EXPECT_EQ(win_.history.stepNumber(), 2);
  EXPECT_EQ(u8(win_.history.stepTitle(0)), "Two");
  EXPECT_EQ(u8(win_.history.stepTitle(1)), "Three");
  EXPECT_EQ(snapshotState(path("aaa00003.sav")), "three");
  // The snapshot is first written to a file named after the letters with ".new". That is why the
  // old aaa00003.sav is still whole, and the unfinished file must not stay behind.
  EXPECT_FALSE(fs::exists(path("aaa.new")));

  // A failed rewrite of a merged step keeps the state written before.
  win_.failWrites = false;
  // Now that writing works again, this edit takes number 3 and discards the old step "Three".
  ASSERT_EQ(edit("drag 1", u"Drag", 3), 1);
  win_.failWrites = true;
  // The same key makes this a rewrite of step 3. It goes through the ".new" file too, so a failure
  // leaves "drag 1" readable.
  EXPECT_EQ(edit("drag 2", u"Drag", 3), 0);
  EXPECT_EQ(snapshotState(path("aaa00003.sav")), "drag 1");
  EXPECT_EQ(win_.history.stepNumber(), 3);

  // A snapshot that cannot be created.
  win_.failWrites = false;
  // A directory under the name of the ".new" file makes it impossible to create, so the edit fails
  // before any data is written.
  fs::create_directory(path("aaa.new"));
  seen().status.clear();
  EXPECT_EQ(edit("four", u"Four"), 0);
  EXPECT_EQ(seen().status, std::vector<std::string>{"Could not create autosave file" + path("aaa00004.sav")});
  EXPECT_EQ(win_.history.stepNumber(), 3);
  EXPECT_FALSE(fs::exists(path("aaa00004.sav")));
  fs::remove(path("aaa.new"));
  // With the directory gone, the same edit gets number 4: the failed attempt used up no number.
  EXPECT_EQ(edit("four", u"Four"), 1);
  EXPECT_EQ(win_.history.stepNumber(), 4);
  EXPECT_EQ(u8(win_.history.stepTitle(-1)), "Drag");
}

// ---------------------------------------------------------------------------
// Moving

TEST_F(HistoryTest, DamagedSnapshotLeavesTimelineAndHistory)
{
  ASSERT_EQ(win_.history.Init(), 1);
  ASSERT_EQ(edit("two", u"Two"), 1);
  ASSERT_EQ(edit("three", u"Three"), 1);
  // Kept to check that a failed load leaves the very same project in place, not an equal copy.
  KLProject* before = win_.project;

  // The title chunk is sound, but the state chunk claims 500 bytes and has a single one of data,
  // so the failure comes only after reading has begun.
  writeBytes(path("aaa00002.sav"), cat({header(0xCF4A, 8), le16({0}), header(kStateChunk, 500), {'x'}}));
  // The result is 1 although the load failed, since the snapshot was there to be read. A missing
  // file gives 0, as below. Callers cannot take 1 to mean that the state changed.
  EXPECT_EQ(win_.history.go(-1), 1);
  ASSERT_EQ(seen().warnings.size(), 1u);
  EXPECT_EQ(seen().warnings[0].rfind("Editing History|Failed to load undo step\n" + path("aaa00002.sav") + "\n", 0),
            0u)
    << seen().warnings[0];
  EXPECT_EQ(win_.state, "three");
  EXPECT_EQ(win_.project, before);
  // The current step moves only after a successful load, so undo is still possible from step 3.
  EXPECT_EQ(win_.history.stepNumber(), 3);
  EXPECT_EQ(u8(win_.history.stepTitle(0)), "Three");
  EXPECT_EQ(win_.history.canUndo(), 1);
  EXPECT_FALSE(win_.history.canRedo());

  // A snapshot that is gone: "No undo", nothing read.
  seen().warnings.clear();
  fs::remove(path("aaa00002.sav"));
  // The read count shows that the missing file is noticed before the timeline is touched.
  const int reads = win_.reads;
  EXPECT_EQ(win_.history.go(-1), 0);
  EXPECT_EQ(seen().warnings, std::vector<std::string>{"Editing History|No undo"});
  EXPECT_EQ(win_.reads, reads);
  EXPECT_EQ(win_.history.stepNumber(), 3);

  // Two steps back still works; reloading the current step too.
  ASSERT_EQ(win_.history.go(-2), 1);
  EXPECT_EQ(win_.state, "start");
  win_.state = "changed";
  // An offset of 0 reads the current step again from its file and drops the changes made since.
  ASSERT_EQ(win_.history.go(0), 1);
  EXPECT_EQ(win_.state, "start");
  // Only two steps lie ahead of step 1, so a move by 5 is refused instead of stopping at the last
  // one.
  EXPECT_EQ(win_.history.go(5), 0);
  EXPECT_EQ(win_.history.stepNumber(), 1);
}

// Track windows follow their track ids through a move; a nested project's
// tracks count too.
TEST_F(HistoryTest, TrackWindowsFollowTrackIds)
{
  // "full": tracks 1 and 2, a group clip on track 2 whose project holds
  // track 7. "thin": track 1 only, with a group holding track 2.
  win_.build = [](const std::string& state) {
    KLProject* p = KLProjectNew();
    KLTrack* t1 = KLProjectAddTrack(p);
    t1->id = 1;
    KLTrack* t2 = KLProjectAddTrack(p);
    KLProject* nested = nullptr;
    // The group goes on track 2 for "full" and on track 1 for "thin", and nested receives the
    // project inside it.
    group(state == "full" ? t2 : t1, 0, 1, &nested);
    KLTrack* inner = KLProjectAddTrack(nested);
    if (state == "full") {
      t2->id = 2;
      inner->id = 7;
    } else {
      // Track 2 leaves the top level, and its id goes to the track in the group. The id is thus in
      // both states, but at different depths.
      KLTrackFree(t2);
      inner->id = 2;
    }
    return p;
  };
  // The project to be replaced has to be freed here, as assigning the pointer does not do it.
  KLProjectFree(win_.project);
  win_.project = win_.build("full");
  win_.state = "full";
  ASSERT_EQ(win_.history.Init(), 1);
  ASSERT_EQ(edit("thin"), 1);
  ASSERT_EQ(win_.history.go(-1), 1); // now "full", read from the file

  // Gives the tag of the window on the track with this id, or 0 if there is no such track or no
  // window on it. Tags must therefore not be 0.
  auto windowOn = [&](uint32_t id) -> int {
    KLTrack* t = KLTrackFindId(id, win_.project->tracks);
    auto it = t ? win_.windows.find(t) : win_.windows.end();
    return it == win_.windows.end() ? 0 : *it->second;
  };
  auto attach = [&](uint32_t id, int tag) { win_.windows[KLTrackFindId(id, win_.project->tracks)] = new int(tag); };
  attach(1, 11);
  attach(2, 22);
  attach(7, 77);

  // The tracks are new objects after the move, so a window can be matched only by id. No track has
  // id 7 in "thin", so window 77 is deleted.
  ASSERT_EQ(win_.history.go(1), 1);
  EXPECT_EQ(win_.state, "thin");
  EXPECT_EQ(windowOn(1), 11);
  EXPECT_EQ(windowOn(2), 22); // now in the nested project
  EXPECT_EQ(seen().deletedWindows, std::vector<int>{77});
  // No window was freed along with its track: all were taken off the old tracks before those went.
  EXPECT_TRUE(seen().freedWindows.empty());
  EXPECT_EQ(win_.windows.size(), 2u);

  // A failed read gives every window back to its own track.
  KLProject* before = win_.project;
  // Three bytes are less than one chunk header, so the read fails and the old project has to stay
  // in use with its windows.
  writeBytes(path("aaa00001.sav"), {1, 2, 3});
  ASSERT_EQ(win_.history.go(-1), 1);
  EXPECT_EQ(win_.project, before);
  EXPECT_EQ(windowOn(1), 11);
  EXPECT_EQ(windowOn(2), 22);
  // Still the one deletion from the first move; the failed one added none.
  EXPECT_EQ(seen().deletedWindows, std::vector<int>{77});
}

TEST_F(HistoryTest, AtMostHundredWindowsMove)
{
  // Five tracks more than the hundred windows that a move can carry.
  win_.build = [](const std::string&) {
    KLProject* p = KLProjectNew();
    for (int i = 0; i < 105; ++i) KLProjectAddTrack(p);
    return p;
  };
  KLProjectFree(win_.project);
  win_.project = win_.build("");
  ASSERT_EQ(win_.history.Init(), 1);
  // Windows on every track, numbered in list order.
  int tag = 0;
  for (KLTrack* t = win_.project->tracks; t; t = t->next) win_.windows[t] = new int(++tag);
  // Reloading the current step is enough, since the tracks are replaced even when the step stays
  // the same.
  ASSERT_EQ(win_.history.go(0), 1);
  // The first hundred moved; the five others were freed with their tracks.
  EXPECT_EQ(seen().freedWindows, (std::vector<int>{101, 102, 103, 104, 105}));
  EXPECT_TRUE(seen().deletedWindows.empty());
  EXPECT_EQ(win_.windows.size(), 100u);
  int expected = 0;
  // Stops after a hundred tracks, because the last five have no window any more.
  for (KLTrack* t = win_.project->tracks; t && expected < 100; t = t->next) EXPECT_EQ(*win_.windows[t], ++expected);
}

// ---------------------------------------------------------------------------
// Recovery

TEST_F(HistoryTest, ListsNewestStepOfEachHistory)
{
  // The mix covers two histories, one of them with two steps, and names that must be ignored: four
  // digits, another extension and no number at all.
  for (const char* name : {"aab00007.sav", "aab00012.sav", "notes.sav", "abc00003.sav", "aab0012.sav", "x.tmp"})
    writeBytes(path(name), {1});
  // A directory is not a snapshot, even if its name fits the pattern.
  fs::create_directory(path("aac00001.sav"));
  // The list is ordered by file time first, so equal times are needed for the letters to decide
  // the order.
  sameTimes();
  EXPECT_EQ(KLRecoverableList(), (std::vector<std::string>{path("aab00012.sav"), path("abc00003.sav")}));
  clearTemp();
  EXPECT_TRUE(KLRecoverableList().empty());
}

TEST_F(HistoryTest, RecoversNewestStepAndGoesOn)
{
  // A crashed run: steps 1 to 3 of "aab".
  {
    KLHistory crashed;
    writeBytes(path("aaa00001.sav"), {1}); // keeps "aaa" taken
    ASSERT_EQ(crashed.Init(), 1);
    ASSERT_EQ(crashed.prefix, tempDir() + "/aab");
    // The snapshot takes its content from the timeline window and not from the history object, so
    // the state is set there before each record.
    win_.state = "two";
    ASSERT_EQ(crashed.record(u"Two"), 1);
    win_.state = "three";
    ASSERT_EQ(crashed.record(u"Three"), 1);
    // Leaves "aab" as the only history that can be recovered.
    fs::remove(path("aaa00001.sav"));
  } // destroyed without removeFiles: its files stay, its lock goes
  win_.state = "fresh";

  EXPECT_EQ(KLRecoverableList(), std::vector<std::string>{path("aab00003.sav")});
  ASSERT_EQ(KLRecoverProjects(), 1);
  EXPECT_EQ(seen().status, std::vector<std::string>{"Recovering project from '" + path("aab00003.sav") + "'..."});
  EXPECT_EQ(win_.state, "three");
  EXPECT_EQ(win_.history.prefix, tempDir() + "/aab");
  EXPECT_EQ(win_.history.stepNumber(), 3);
  EXPECT_EQ(u8(win_.history.stepTitle(0)), "Three");
  // The files of steps 1 and 2 still exist, but the recovered history starts with the restored
  // step alone, so there is nothing to undo to.
  EXPECT_EQ(win_.history.canUndo(), 0);
  EXPECT_FALSE(win_.history.canRedo());

  // The recovered history is live: nobody else lists or deletes it.
  EXPECT_TRUE(KLRecoverableList().empty());
  EXPECT_EQ(KLRemoveAutosaves(), 0);

  ASSERT_EQ(edit("four", u"Four"), 1);
  EXPECT_EQ(win_.history.stepNumber(), 4);
  EXPECT_EQ(snapshotState(path("aab00004.sav")), "four");
  // Step 3 itself is in the list, so the edit made after the recovery can be undone.
  ASSERT_EQ(win_.history.go(-1), 1);
  EXPECT_EQ(win_.state, "three");

  win_.history.removeFiles();
  // Steps 1 and 2 from the crashed run are gone too, as removal goes by the letters.
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(HistoryTest, RecoveryFallsBackToThePreviousStep)
{
  // Writes a complete snapshot: the title chunk, then the state as the window's own writer stores
  // it. The bytes are read back from the scratch file and saved under the given name. This changes
  // win_.state, so it has to be set again before the recovery.
  auto snapshot = [&](const char* name, const char16_t* title, const std::string& state) {
    std::vector<uint8_t> bytes;
    WithChunkFile({}, [&](FILE* f) {
      KLHistoryTitleWrite(f, KL_CHUNK_HISTORY_TITLE, title);
      win_.state = state;
      fakeWrite(nullptr, f);
      fflush(f);
      const long end = ftell(f);
      bytes.resize(size_t(end));
      rewind(f);
      ASSERT_EQ(fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    });
    writeBytes(path(name), bytes);
  };
  // "aaa": newest damaged, the one before readable.
  snapshot("aaa00004.sav", u"Four", "four");
  snapshot("aaa00005.sav", u"Five", "five");
  // The start of a title chunk, cut off within its header.
  writeBytes(path("aaa00006.sav"), {0x4A, 0xCF, 2});
  win_.state = "fresh";

  ASSERT_EQ(KLRecoverProjects(), 1);
  EXPECT_EQ(seen().status, (std::vector<std::string>{"Recovering project from '" + path("aaa00006.sav") + "'...",
                                                     "Recovering failed...",
                                                     "Recovering project from '" + path("aaa00005.sav") + "'..."}));
  EXPECT_EQ(win_.state, "five");
  // The history continues from 5, the step that was read, and not from 6, the number of the
  // damaged file.
  EXPECT_EQ(win_.history.stepNumber(), 5);
  EXPECT_EQ(u8(win_.history.stepTitle(0)), "Five");
  // Numbering goes on after the step restored, over the damaged file.
  ASSERT_EQ(edit("six", u"Six"), 1);
  EXPECT_EQ(win_.history.stepNumber(), 6);
  EXPECT_EQ(snapshotState(path("aaa00006.sav")), "six");
  EXPECT_EQ(u8(win_.history.stepTitle(-1)), "Five");
  win_.history.removeFiles();
}

TEST_F(HistoryTest, RecoveryTriesTheNextHistory)
{
  // "aaa": newest damaged, the one before missing; "aab": newest is step 0
  // and damaged, so nothing before it is tried; "aac": readable; "aad" never
  // reached.
  writeBytes(path("aaa00002.sav"), {1});
  writeBytes(path("aab00000.sav"), {3});
  // The size of 9 is the 6 header bytes plus the three letters of the state.
  writeBytes(path("aac00001.sav"), cat({header(kStateChunk, 9), {'a', 'a', 'c'}}));
  writeBytes(path("aad00001.sav"), cat({header(kStateChunk, 9), {'a', 'a', 'd'}}));
  sameTimes();

  ASSERT_EQ(KLRecoverProjects(), 1);
  const std::string failed = "Recovering failed...";
  // For each history the newest step is tried and then, if there is one, the step before it. Step
  // 0 has none: the number does not wrap back to 99999 here. The first success ends the search, so
  // "aad" does not appear.
  EXPECT_EQ(seen().status, (std::vector<std::string>{
                             "Recovering project from '" + path("aaa00002.sav") + "'...", failed,
                             "Recovering project from '" + path("aaa00001.sav") + "'...", "Can't open file...",
                             "Recovering project from '" + path("aab00000.sav") + "'...", failed,
                             "Recovering project from '" + path("aac00001.sav") + "'..."}));
  EXPECT_EQ(win_.state, "aac");
  // A snapshot without a title: the history goes on with no step to undo to.
  EXPECT_EQ(win_.history.prefix, tempDir() + "/aac");
  EXPECT_EQ(win_.history.stepNumber(), 1);
  // Without a title chunk no step is made for the restored state. The number is still taken from
  // the file name, so the next edit is step 2, with no earlier step in the list.
  EXPECT_EQ(win_.history.stepTitle(0), nullptr);
  ASSERT_EQ(edit("next", u"Next"), 1);
  EXPECT_EQ(win_.history.stepNumber(), 2);
  EXPECT_EQ(win_.history.canUndo(), 0);

  // Forgetting the rest deletes every leftover step file and nothing else.
  writeBytes(path("notes.sav"), {1});
  // Four digits do not make a step file name, so this file has to stay.
  writeBytes(path("aab0001.sav"), {1});
  EXPECT_EQ(KLRemoveAutosaves(), 3); // aaa 2, aab 0, aad 1; no file of the live "aac"
  EXPECT_EQ(tempFiles(), (std::vector<std::string>{"aab0001.sav", "aac.lock", "aac00001.sav", "aac00002.sav",
                                                   "notes.sav"}));
}

TEST_F(HistoryTest, TheRunLostLastIsOfferedAndRestoredFirst)
{
  // Two crashed runs. The run whose last snapshot is the most recent is the
  // one just lost, whatever its letters; within a history the file written
  // last decides, whatever its number. The step restored is still the
  // history's highest number.
  auto snapshot = [&](const char* name, const std::string& state, int seconds) {
    writeBytes(path(name), cat({header(kStateChunk, uint32_t(6 + state.size())),
                                std::vector<uint8_t>(state.begin(), state.end())}));
    stamp(path(name), seconds);
  };
  const struct {
    const char* what;
    // Seconds passed to stamp; a larger value is a later file. In the third case step 1 has 7200
    // and step 2 has 10: the history counts as written at 7200 and comes before "aab" at 3600, yet
    // the state restored is that of step 2.
    int aaaTimes[2]; // its steps 1 and 2
    int aabTime;     // its step 1
    std::vector<std::string> order;
    const char* restored;
  } cases[] = {
      {"later letters, later run", {0, 10}, 3600, {"aab00001.sav", "aaa00002.sav"}, "run b"},
      {"earlier letters, later run", {0, 7200}, 3600, {"aaa00002.sav", "aab00001.sav"}, "run a2"},
      {"an older step written last", {7200, 10}, 3600, {"aaa00002.sav", "aab00001.sav"}, "run a2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clearTemp();
    snapshot("aaa00001.sav", "run a1", c.aaaTimes[0]);
    snapshot("aaa00002.sav", "run a2", c.aaaTimes[1]);
    snapshot("aab00001.sav", "run b", c.aabTime);
    std::vector<std::string> expected;
    for (const std::string& n : c.order) expected.push_back(path(n.c_str()));
    EXPECT_EQ(KLRecoverableList(), expected);
    win_.state = "fresh";
    ASSERT_EQ(KLRecoverProjects(), 1);
    EXPECT_EQ(win_.state, c.restored);
    // Ends the recovered history before the next case clears the directory and builds new ones.
    win_.history.removeFiles();
  }
}

TEST_F(HistoryTest, SnapshotsNameTheirTimelines)
{
  auto named = [](const char* name) {
    KLProject* p = KLProjectNew();
    std::snprintf(p->name, sizeof p->name, "%s", name);
    return p;
  };
  // The unnamed timeline in the middle must keep its place in the list as an empty string.
  KLProject* timelines[] = {named("Holiday"), named(""), named("Interviews")};
  std::vector<uint8_t> bytes;
  WithChunkFile({}, [&](FILE* f) {
    KLHistoryTitleWrite(f, KL_CHUNK_HISTORY_TITLE, u"Move clips");
    ASSERT_EQ(KLProjectFileWrite(f, timelines, 3), 1);
    fflush(f);
    bytes.resize(size_t(ftell(f)));
    rewind(f);
    // The bytes are kept in memory, so the damaged variants below can be made from one sound
    // snapshot.
    ASSERT_EQ(fread(bytes.data(), 1, bytes.size(), f), bytes.size());
  });
  for (KLProject* p : timelines) KLProjectFree(p);
  const std::vector<std::string> all{"Holiday", "", "Interviews"};
  // Three bytes short, the last timeline's chunk reaches past the end of the file. The two before
  // it are complete and still give their names.
  std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 3);
  std::vector<uint8_t> huge = bytes;
  // The project chunk starts at byte 28 with two bytes of id, so its size is in bytes 30 to 33,
  // and 33 is the highest. With 0x7F there, the size is over two thousand million.
  huge[33] = 0x7F; // the first project chunk's size (after the title's 28 bytes) far past the end
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<std::string> names;
  } cases[] = {
      {"whole", bytes, all},
      {"cut short in the last timeline", cut, {"Holiday", ""}},
      {"a size past the end", huge, {}},
      {"title only", {bytes.begin(), bytes.begin() + 28}, {}},
  };
  for (const auto& c : cases) {
    writeBytes(path("aaa00001.sav"), c.bytes);
    EXPECT_EQ(KLSnapshotTimelineNames(path("aaa00001.sav").c_str()), c.names) << c.what;
  }
  EXPECT_TRUE(KLSnapshotTimelineNames(path("missing.sav").c_str()).empty());
}

TEST_F(HistoryTest, NothingToRecover)
{
  // Both attempts fail: step 1 is damaged, and the step 0 before it does not exist.
  writeBytes(path("aaa00001.sav"), {1});
  EXPECT_EQ(KLRecoverProjects(), 0);
  EXPECT_EQ(seen().status, (std::vector<std::string>{"Recovering project from '" + path("aaa00001.sav") + "'...",
                                                     "Recovering failed...",
                                                     "Recovering project from '" + path("aaa00000.sav") + "'...",
                                                     "Can't open file..."}));
  // A failed recovery leaves the window's history as if it had not been set up.
  EXPECT_TRUE(win_.history.prefix.empty());
  EXPECT_EQ(win_.history.current, nullptr);
  // The lock taken for the attempt is gone: the history is offered again.
  EXPECT_EQ(KLRecoverableList(), std::vector<std::string>{path("aaa00001.sav")});
  clearTemp();
  seen().status.clear();
  // With no history to try, not even a status message appears.
  EXPECT_EQ(KLRecoverProjects(), 0);
  EXPECT_TRUE(seen().status.empty());
}

TEST_F(HistoryTest, InitByRecoverNeedsAStepFileName)
{
  writeBytes(path("notes.sav"), cat({header(0xCF4A, 10), le16({'n', 0})}));
  // Without three letters and five digits there is no prefix or number to take over, so nothing is
  // set up.
  EXPECT_EQ(win_.history.InitByRecover(path("notes.sav").c_str()), 0);
  EXPECT_TRUE(win_.history.prefix.empty());
  // A missing file still sets up the history with the name's number.
  EXPECT_EQ(win_.history.InitByRecover("/elsewhere/abc00042.sav"), 1);
  // Only the file name counts: the history lives in the temporary directory, although the path
  // named another one.
  EXPECT_EQ(win_.history.prefix, tempDir() + "/abc");
  EXPECT_EQ(win_.history.stepNumber(), 42);
  EXPECT_EQ(win_.history.current, nullptr);
  ASSERT_EQ(edit("next"), 1);
  EXPECT_TRUE(fs::exists(path("abc00043.sav")));
}

// ---------------------------------------------------------------------------
// Two running programs

// A child process holds a history of its own; the parent neither offers nor
// deletes it, takes other letters for its own history, and finds it once the
// child has died.
TEST_F(HistoryTest, HistoryOfAnotherLiveProcessIsLeftAlone)
{
  writeBytes(path("aaa00001.sav"), {1}); // a crashed run's leftover
  // The child reports through this pipe once its history is set up, so the checks below do not run
  // before its lock exists.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    // Not deleted on purpose: the lock has to be held until the process ends.
    KLHistory* h = new KLHistory;
    window()->state = "child";
    // "aaa" is taken by the leftover file, so the child has to get "aab".
    const char ok = h->Init() == 1 && h->prefix == tempDir() + "/aab" ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    // Keeps the child and its lock alive until the signal at the end of the test.
    for (;;) pause();
  }
  // With its own write end closed, the parent's read returns 0 if the child dies early, instead of
  // waiting for ever.
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  EXPECT_EQ(ok, 'y');

  EXPECT_TRUE(klhistory::historyHeld(tempDir(), "aab"));
  // "aaa" has a step file but no process holding it, which is what makes it recoverable.
  EXPECT_FALSE(klhistory::historyHeld(tempDir(), "aaa"));
  EXPECT_EQ(KLRecoverableList(), std::vector<std::string>{path("aaa00001.sav")});

  // Its own history takes letters neither of them uses.
  ASSERT_EQ(win_.history.Init(), 1);
  EXPECT_EQ(win_.history.prefix, tempDir() + "/aac");
  win_.history.removeFiles();

  // A lock file without step files still keeps the letters taken while held.
  fs::remove(path("aab00001.sav"));
  ASSERT_EQ(win_.history.Init(), 1);
  EXPECT_EQ(win_.history.prefix, tempDir() + "/aac");
  win_.history.removeFiles();
  // Puts back a snapshot for the child's history, with a state chunk of 6 + 5 = 11 bytes and no
  // title.
  writeBytes(path("aab00001.sav"), cat({header(kStateChunk, 11), {'c', 'h', 'i', 'l', 'd'}}));

  // The one file deleted is the leftover of "aaa".
  EXPECT_EQ(KLRemoveAutosaves(), 1);
  EXPECT_TRUE(fs::exists(path("aab00001.sav")));
  EXPECT_FALSE(fs::exists(path("aaa00001.sav")));
  win_.state = "parent";
  // What remains belongs to a live process, so there is nothing to recover and the state stays as
  // it is.
  EXPECT_EQ(KLRecoverProjects(), 0);
  EXPECT_EQ(win_.state, "parent");

  // The child crashes: the kernel drops its lock and its files are found.
  kill(child, SIGKILL);
  int status = 0;
  // Waits until the child has ended, as its lock may still be held right after kill returns.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(klhistory::historyHeld(tempDir(), "aab"));
  EXPECT_EQ(KLRecoverableList(), std::vector<std::string>{path("aab00001.sav")});
  ASSERT_EQ(KLRecoverProjects(), 1);
  // The state comes from the snapshot written back above, and the parent goes on under the child's
  // letters.
  EXPECT_EQ(win_.state, "child");
  EXPECT_EQ(win_.history.prefix, tempDir() + "/aab");
}
