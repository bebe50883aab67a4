// The list of interface languages.
#include "kllang.h"

#include "core/klcore.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <string>
#include <vector>

namespace {

// A fresh program folder with the given entries (a trailing '/' makes a
// folder), set as the program's folder.
QString programFolder(const std::vector<std::string>& entries, const char* name = "lang-bin")
{
  const QString dir = QString::fromStdString(tavTestHome()) + u'/' + QLatin1String(name);
  // The cases of one test share the default folder name, so the folder is removed first; otherwise
  // files of an earlier case would turn up in the next scan.
  QDir(dir).removeRecursively();
  QDir().mkpath(dir);
  for (const std::string& e : entries) {
    const QString path = dir + u'/' + QString::fromStdString(e);
    if (path.endsWith(u'/')) {
      QDir().mkpath(path);
    } else {
      // The file closes when f goes out of scope and stays empty, so a scan has nothing but names
      // to go by.
      QFile f(path);
      EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << e;
    }
  }
  const QByteArray program = (dir + QStringLiteral("/tavapp")).toLocal8Bit();
  EXPECT_EQ(KLCoreSetPaths("tavapp", program.constData(), tavTestHome().c_str()), 1);
  return dir;
}

std::vector<std::string> listed()
{
  std::vector<std::string> out;
  // The list ends with a null pointer; the walk relies on that end alone and the count is then
  // checked against it.
  for (const char* const* p = KLLanguages(); *p; ++p) out.emplace_back(*p);
  EXPECT_EQ(int(out.size()), KLLanguageCount());
  return out;
}

TEST(Languages, ListFromTheTranslationFilesOfTheProgramFolder)
{
  struct Case {
    std::vector<std::string> entries;
    std::vector<std::string> codes;
  };
  // "EN" comes first without any file, which is why tavapp_en.qm yields a second "EN". The code is
  // the last two letters before the ending in upper case: tavapp_pt_br.qm gives "BR".
  const Case cases[] = {
      {{}, {"EN"}},
      {{"tavapp_de.qm", "tavapp_fr.qm"}, {"EN", "DE", "FR"}},
      {{"tavapp_en.qm"}, {"EN", "EN"}},
      // Sorted by name without regard to case; other names, other endings
      // and folders are no translations.
      {{"tavapp_FR.qm", "tavapp_de.qm", "other_it.qm", "tavapp_es.ts", "tavapp_nl.qm/", "tavapp.qm"},
       {"EN", "DE", "FR"}},
      {{"tavapp_pt_br.qm"}, {"EN", "BR"}},
  };
  for (const Case& c : cases) {
    programFolder(c.entries);
    KLLanguagesScan();
    EXPECT_EQ(listed(), c.codes) << (c.entries.empty() ? "(empty)" : c.entries[0]);
  }
}

TEST(Languages, FilesCodesAndLookUp)
{
  const QString dir = programFolder({"tavapp_FR.qm", "tavapp_de.qm"});
  KLLanguagesScan();
  // Entry 0 is the built-in English, so it has no file. Past the end of the list the file is an
  // empty string, while the code is a null pointer.
  EXPECT_EQ(KLLanguageFile(0), QString());
  EXPECT_EQ(KLLanguageFile(1), dir + QStringLiteral("/tavapp_de.qm"));
  EXPECT_EQ(KLLanguageFile(2), dir + QStringLiteral("/tavapp_FR.qm")) << "the name as it is on the disk";
  EXPECT_EQ(KLLanguageFile(3), QString());
  EXPECT_STREQ(KLLanguageCode(2), "FR");
  EXPECT_EQ(KLLanguageCode(3), nullptr);
  EXPECT_EQ(KLLanguageCode(-1), nullptr);
  // The search ignores case. An unknown code and a null pointer both give 0, the entry of English.
  EXPECT_EQ(KLLanguageFind("fr"), 2);
  EXPECT_EQ(KLLanguageFind("De"), 1);
  EXPECT_EQ(KLLanguageFind("IT"), 0);
  EXPECT_EQ(KLLanguageFind(nullptr), 0);

  // A later scan builds the list anew.
  programFolder({"tavapp_it.qm"});
  KLLanguagesScan();
  EXPECT_EQ(listed(), (std::vector<std::string>{"EN", "IT"}));
}

TEST(Languages, AMissingProgramFolderLeavesEnglish)
{
  // This first scan puts "DE" into the list, so the check at the end shows that scanning a missing
  // folder drops older entries.
  programFolder({"tavapp_de.qm"});
  KLLanguagesScan();
  const QByteArray program = (QString::fromStdString(tavTestHome()) + QStringLiteral("/nowhere/tavapp")).toLocal8Bit();
  ASSERT_EQ(KLCoreSetPaths("tavapp", program.constData(), tavTestHome().c_str()), 1);
  KLLanguagesScan();
  EXPECT_EQ(listed(), std::vector<std::string>{"EN"});
}

TEST(Languages, TheListHoldsAtMost126Files)
{
  std::vector<std::string> entries;
  for (int i = 0; i < 130; ++i) {
    char name[32];
    // The three digits keep the files in the order of i, and the two letters become the code. File
    // i stands at entry i + 1: i = 125 gives 'a' + 4 and 'a' + 21, hence "EV" at entry 126.
    std::snprintf(name, sizeof name, "tavapp_%03d%c%c.qm", i, 'a' + i / 26, 'a' + i % 26);
    entries.emplace_back(name);
  }
  programFolder(entries);
  KLLanguagesScan();
  // The last slot is kept for the closing null pointer, so the files that sort last are left out.
  EXPECT_EQ(KLLanguageCount(), KL_LANGUAGE_ROOM - 1);
  EXPECT_EQ(KLLanguages()[KL_LANGUAGE_ROOM - 1], nullptr);
  EXPECT_STREQ(KLLanguageCode(1), "AA");
  EXPECT_STREQ(KLLanguageCode(126), "EV");
}

} // namespace
