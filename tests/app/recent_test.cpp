// The recent-files list and the keys it keeps in the settings.
#include "klrecent.h"

#include <gtest/gtest.h>

#include <QString>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Settings kept in a map of "section/key" to text.
class MapStore : public KLRecentStore {
public:
  std::map<std::string, std::string> keys;

  bool getText(const char* section, const char* key, char* out, size_t room) override
  {
    auto it = keys.find(std::string(section) + "/" + key);
    // The extra one is the terminator: with a room of 4, "abc" fits, while "abcd" is reported like
    // a missing key and leaves the buffer untouched.
    if (it == keys.end() || it->second.size() + 1 > room) return false;
    std::memcpy(out, it->second.c_str(), it->second.size() + 1);
    return true;
  }
  void setText(const char* section, const char* key, const char* text) override
  {
    keys[std::string(section) + "/" + key] = text;
  }
  void remove(const char* section, const char* key) override
  {
    // Erasing an absent key does nothing, so the list may remove keys that were never stored.
    keys.erase(std::string(section) + "/" + key);
  }
};

class RecentFiles : public ::testing::Test {
protected:
  MapStore store;

  void SetUp() override
  {
    KLRecentFilesSetStore(&store);
    // The list outlives the fixture, so loading from the still empty map clears what an earlier
    // test left in it.
    KLRecentFilesLoad();
  }
  // This runs before the fixture's members are destroyed, so the list is not left with a pointer
  // to a dead store.
  void TearDown() override { KLRecentFilesSetStore(nullptr); }

  static std::vector<std::string> list()
  {
    std::vector<std::string> out;
    // Empty entries are kept, so a comparison also covers the unused tail of the list.
    for (int i = 0; i < KL_RECENT_COUNT; ++i) out.push_back(KLRecentFile(i));
    return out;
  }
  static std::string path(int i) { return "/projects/p" + std::to_string(i) + ".trpf"; }
  // A full list p0 (most recent) .. p15.
  void fill()
  {
    // Each added path goes to the top, so the paths are added backwards: p15 first and p0 last.
    for (int i = KL_RECENT_COUNT - 1; i >= 0; --i) KLRecentFilesAdd(QString::fromStdString(path(i)));
  }
  // Builds the whole map the store should hold. The number advances just for non-empty entries, so
  // {"/b", "", "/a"} gives File0=/b and File1=/a.
  std::map<std::string, std::string> storedKeys(const std::vector<std::string>& entries)
  {
    std::map<std::string, std::string> want;
    int n = 0;
    for (const std::string& e : entries)
      if (!e.empty()) want["RecentFiles/File" + std::to_string(n++)] = e;
    return want;
  }
};

TEST_F(RecentFiles, LoadTakesFoundKeysWithoutGaps)
{
  // File15 is the last key that counts and File16 the first beyond it; Other/File1 would fill the
  // gap at 1 if the section were ignored.
  store.keys = {{"RecentFiles/File0", "/a.trpf"},
                {"RecentFiles/File2", "/c.trpf"},
                {"RecentFiles/File15", "/p.trpf"},
                {"RecentFiles/File16", "/beyond.trpf"},
                {"Other/File1", "/other.trpf"}};
  KLRecentFilesLoad();
  std::vector<std::string> want(KL_RECENT_COUNT);
  want[0] = "/a.trpf", want[1] = "/c.trpf", want[2] = "/p.trpf";
  EXPECT_EQ(list(), want);
  EXPECT_STREQ(KLRecentFile(-1), "");
  EXPECT_STREQ(KLRecentFile(KL_RECENT_COUNT), "");
}

TEST_F(RecentFiles, ListedPathMovesToTheTop)
{
  fill();
  KLRecentFilesAdd(QString::fromStdString(path(2)));
  std::vector<std::string> want;
  want.push_back(path(2));
  for (int i = 0; i < KL_RECENT_COUNT; ++i)
    if (i != 2) want.push_back(path(i));
  EXPECT_EQ(list(), want);
  // Comparing whole maps also catches a leftover key, not just a wrong or missing one.
  EXPECT_EQ(store.keys, storedKeys(want));
}

TEST_F(RecentFiles, NewPathDropsTheOldestOfAFullList)
{
  fill();
  KLRecentFilesAdd(QStringLiteral("/new.trpf"));
  std::vector<std::string> want{"/new.trpf"};
  for (int i = 0; i < KL_RECENT_COUNT - 1; ++i) want.push_back(path(i));
  EXPECT_EQ(list(), want);
  EXPECT_EQ(store.keys, storedKeys(want));
}

TEST_F(RecentFiles, LetterCaseMakesNoOtherFile)
{
  KLRecentFilesAdd(QStringLiteral("/Work/Clip.trpf"));
  KLRecentFilesAdd(QStringLiteral("/b.trpf"));
  // Matches the first path except for case: that entry moves to the top in its old spelling, and
  // no third entry appears.
  KLRecentFilesAdd(QStringLiteral("/work/clip.TRPF"));
  EXPECT_STREQ(KLRecentFile(0), "/Work/Clip.trpf");
  EXPECT_STREQ(KLRecentFile(1), "/b.trpf");
  EXPECT_STREQ(KLRecentFile(2), "");
}

TEST_F(RecentFiles, StoringRemovesKeysAboveTheList)
{
  // Keys with a gap load as three entries; the stale key above them must not
  // come back as a fourth at the next start.
  store.keys = {{"RecentFiles/File0", "/a.trpf"},
                {"RecentFiles/File1", "/b.trpf"},
                {"RecentFiles/File5", "/f.trpf"}};
  KLRecentFilesLoad();
  // The loaded order a, b, f becomes b, a, f, so /f is now stored as File2; a surviving File5
  // would list it twice.
  KLRecentFilesAdd(QStringLiteral("/b.trpf"));
  EXPECT_EQ(store.keys, storedKeys({"/b.trpf", "/a.trpf", "/f.trpf"}));
  KLRecentFilesLoad();
  EXPECT_EQ(list(), (std::vector<std::string>{"/b.trpf", "/a.trpf", "/f.trpf", "", "", "", "", "", "", "",
                                              "", "", "", "", "", ""}));
}

TEST_F(RecentFiles, PathMustFitAnEntry)
{
  // One slash and KL_RECENT_ROOM - 2 letters leave exactly one byte for the terminator, so one
  // more letter is too many.
  const std::string fits = "/" + std::string(KL_RECENT_ROOM - 2, 'a');
  const std::string tooLong = fits + "b";
  KLRecentFilesAdd(QString::fromStdString(fits));
  KLRecentFilesAdd(QString::fromStdString(tooLong));
  KLRecentFilesAdd(QString());
  EXPECT_EQ(std::string(KLRecentFile(0)), fits);
  EXPECT_STREQ(KLRecentFile(1), "");
}

TEST(RecentFilesWithoutSettings, ListLivesInMemory)
{
  KLRecentFilesSetStore(nullptr);
  KLRecentFilesLoad();
  KLRecentFilesAdd(QStringLiteral("/x.trpf"));
  EXPECT_STREQ(KLRecentFile(0), "/x.trpf");
}

} // namespace
