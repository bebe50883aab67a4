// The INI settings file: small files written by the test and the values the
// object reads from them, what it writes back, and how it keeps the old file
// when it cannot write.
#include "kvconfig.h"

#include "filesizelimit.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A file that cannot be opened gives "<missing>", so a check can tell it from a file that is there
// but empty, which gives "".
std::string readAll(const std::string& path)
{
  QFile f(QString::fromStdString(path));
  return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("<missing>");
}

// Replaces the whole content. The QFile closes when it goes out of scope, so the bytes are on disk
// before the caller goes on. A failed ASSERT leaves only this function, not the calling test.
void writeAll(const std::string& path, const std::string& bytes)
{
  QFile f(QString::fromStdString(path));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes.data(), qint64(bytes.size()));
}

// A value as the test compares it: null shows as "<null>".
std::string text(const QString& v) { return v.isNull() ? std::string("<null>") : v.toStdString(); }

// Each test gets a new fixture and so a folder of its own, which QTemporaryDir removes along with
// the files in it.
class Config : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  std::string path(const char* name = "kv_capture.ini") const { return dir.filePath(QString::fromUtf8(name)).toStdString(); }
  // The content has to be on disk before the object is built: the constructor creates a missing
  // file, and the tests read entries without a separate load call.
  std::unique_ptr<QConfig> open(const std::string& content)
  {
    writeAll(path(), content);
    return std::make_unique<QConfig>(path().c_str());
  }
  QTemporaryDir dir;
};

TEST_F(Config, SyncSaysWhenTheFileCouldNotBeWritten)
{
  // A folder where the file should be: nothing can replace it.
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path())));
  QConfig blocked(path().c_str());
  blocked.writeEntry(QStringLiteral("Device"), QStringLiteral("new"));
  // writeEntry changes only the values in memory, so there is no failure to report until sync
  // tries to replace the file.
  EXPECT_FALSE(blocked.syncFailed()) << "nothing written yet";
  blocked.sync();
  EXPECT_TRUE(blocked.syncFailed());
  EXPECT_TRUE(QFileInfo(QString::fromStdString(path())).isDir());

  // A later write that succeeds clears it; an object without a file never fails.
  QConfig fine(path("other.ini").c_str());
  // No entry was set, yet sync still writes: an object without entries gives a file with just the
  // header line.
  fine.sync();
  EXPECT_FALSE(fine.syncFailed());
  EXPECT_EQ(readAll(path("other.ini")), "# Config File\r\n");
  QConfig none(nullptr);
  none.sync();
  EXPECT_FALSE(none.syncFailed());
}

TEST_F(Config, MissingFileIsCreatedAndHoldsTheHeaderAfterwards)
{
  {
    // The inner block matters: the constructor only creates the file, and the header is written
    // when the object is destroyed. Checked before the closing brace, the file would still be
    // empty.
    QConfig cfg(path().c_str());
    EXPECT_EQ(readAll(path()), "") << "created empty";
    EXPECT_EQ(cfg.metaObject()->className(), std::string("QConfig"));
    EXPECT_EQ(cfg.parent(), nullptr);
  }
  EXPECT_EQ(readAll(path()), "# Config File\r\n");
}

// Each row: a file, the group selected and a key, and what readEntry gives
// with a null default.
TEST_F(Config, ReadsWhatTheFileSays)
{
  // Line ends are mixed on purpose. "Device" ends in "\r\n" and must come back without the "\r",
  // just as the lines ending in a bare "\n" do.
  const std::string file =
      "Top=level\n"
      "[Capture]\r\n"
      "Device=DV Camera\r\n"
      "  Width  =  720 wide  \n"
      "Empty=\n"
      "Url=a=b=c\n"
      "Twice=first\n"
      "twice=second\n"
      "#Hidden=1\n"
      " #Shown=2\n"
      " [Blank]\n"
      " [Blank]=entry\n"
      "no equals sign\n"
      "Lang=plain\n"
      "Lang[]=localized\n"
      "[CAPTURE]\n"
      "More=yes\n"
      "[Other] trailing text\n"
      "Device=other\n"
      "[Broken\n"
      "[Broken=value\n";
  struct Case { const char* group; const char* key; const char* want; };
  const std::vector<Case> cases = {
      {"", "Top", "level"},
      {"Capture", "Device", "DV Camera"},
      {"capture", "DEVICE", "DV Camera"},  // groups and keys without case
      {"Capture", "Width", "720 wide"},    // outer blanks dropped, inner kept
      {"Capture", "Empty", ""},            // empty but there
      {"Capture", "Url", "a=b=c"},         // only the first "=" splits
      {"Capture", "Twice", "second"},      // the later line
      {"Capture", "#Hidden", "<null>"},    // a comment
      {"Capture", "#Shown", "2"},          // not a comment after a blank
      {"Capture", "[Blank]", "entry"},     // not a header after a blank
      {"Capture", "Lang", "localized"},    // the "[]" form wins
      {"Capture", "More", "yes"},          // a header again continues the group
      {"Other", "Device", "other"},
      {"Other", "trailing text", "<null>"},
      {"Other", "[Broken", "value"},       // no "]": an entry
      {"Missing", "Device", "<null>"},
      {"", "Device", "<null>"},
  };
  auto cfg = open(file);
  for (const Case& c : cases) {
    // The group "" selects the entries that stand above the first header, such as "Top". A key
    // found only under a header, such as "Device", is not visible there.
    cfg->setGroup(QString::fromUtf8(c.group));
    EXPECT_EQ(text(cfg->readEntry(QString::fromUtf8(c.key))), c.want) << "[" << c.group << "] " << c.key;
    // The want column serves both checks: "<null>" means the key is absent. "Empty" wants "", so
    // it must count as present although it has no value.
    EXPECT_EQ(cfg->hasKey(QString::fromUtf8(c.key)), std::string(c.want) != "<null>") << c.key;
  }
}

TEST_F(Config, DefaultsOfMissingKeysAndGroups)
{
  auto cfg = open("[Capture]\nSet=1\n");
  struct Case { const char* group; const char* def; bool nullDefault; const char* want; };
  // An empty default depends on the group: in "Capture" it comes back as "", in "Missing" it turns
  // into null. The default "d" is returned in both.
  for (const Case& c : std::vector<Case>{{"Capture", "d", false, "d"},
                                         {"Capture", "", false, ""},  // an empty default of a group that exists
                                         {"Capture", nullptr, true, "<null>"},
                                         {"Missing", "d", false, "d"},
                                         {"Missing", "", false, "<null>"}}) {
    cfg->setGroup(QString::fromUtf8(c.group));
    const QString def = c.nullDefault ? QString() : QString::fromUtf8(c.def);
    // def is a null pointer in the row with nullDefault, and streaming a null char pointer is
    // undefined, hence the guard.
    EXPECT_EQ(text(cfg->readEntry(QStringLiteral("Unset"), def)), c.want) << c.group << " '" << (c.def ? c.def : "") << "'";
  }
}

TEST_F(Config, WritesEveryEntryBackAndReadsItAgain)
{
  {
    auto cfg = open("# a comment that goes\n[Capture]\nTwice=first\ntwice=second\nKeep = kept value \n");
    cfg->setGroup(QStringLiteral("Capture"));
    // writeEntry returns the value it replaces, here with the blanks around it already dropped,
    // and null for a key that was not there.
    EXPECT_EQ(text(cfg->writeEntry(QStringLiteral("Keep"), QStringLiteral("new value"))), "kept value");
    EXPECT_EQ(text(cfg->writeEntry(QStringLiteral("Fresh"), QStringLiteral("\u00e9t\u00e9 \u20ac"))), "<null>");
    EXPECT_EQ(text(cfg->writeBoolEntry(QStringLiteral("On"), true)), "<null>");
    EXPECT_EQ(text(cfg->writeBoolEntry(QStringLiteral("Off"), false)), "<null>");
    // With these flags the entry is written as "Word[]=loc", and the second object below still
    // finds it under plain "Word".
    cfg->writeEntry(QStringLiteral("Word"), QStringLiteral("loc"), true, false, true);
    cfg->setGroup(QString());
    // Set after the entries of "Capture", yet it must be written above the first header. Further
    // down it would be read back as part of a section.
    cfg->writeEntry(QStringLiteral("Top"), QStringLiteral("1"));
    cfg->setGroup(QStringLiteral("Playback"));
    cfg->writeEntry(QStringLiteral("Device"), QStringLiteral("VCR"));
  }
  const std::string written = readAll(path());
  // Both "Twice" lines survive with their own spelling and order, so a rewrite does not change
  // which of them wins on reading. The comment line is gone and every line now ends in "\r\n".
  EXPECT_EQ(written,
            "# Config File\r\nTop=1\r\n"
            "[Capture]\r\nTwice=first\r\ntwice=second\r\nKeep=new value\r\nFresh=\xc3\xa9t\xc3\xa9 \xe2\x82\xac\r\n"
            "On=true\r\nOff=false\r\nWord[]=loc\r\n"
            "[Playback]\r\nDevice=VCR\r\n");

  // A second object reads the same values, the key given twice included.
  QConfig again(path().c_str());
  again.setGroup(QStringLiteral("CAPTURE"));
  struct Case { const char* key; const char* want; };
  for (const Case& c : std::vector<Case>{{"Twice", "second"}, {"Keep", "new value"}, {"Fresh", "\u00e9t\u00e9 \u20ac"},
                                         {"On", "true"}, {"Off", "false"}, {"Word", "loc"}})
    EXPECT_EQ(text(again.readEntry(QString::fromUtf8(c.key))), c.want) << c.key;
  again.setGroup(QStringLiteral("Playback"));
  EXPECT_EQ(text(again.readEntry(QStringLiteral("Device"))), "VCR");
  again.setGroup(QString());
  EXPECT_EQ(text(again.readEntry(QStringLiteral("Top"))), "1");
}

TEST_F(Config, ReloadReadsTheFileAgainInTheSameGroup)
{
  auto cfg = open("[Capture]\nA=1\n");
  cfg->setGroup(QStringLiteral("Capture"));
  cfg->writeEntry(QStringLiteral("B"), QStringLiteral("memory only"));
  // The file changes behind the object's back. After reload A must come from the new content, and
  // B, which never reached the disk, must be gone.
  writeAll(path(), "[Capture]\nA=2\n");
  cfg->reload();
  // No setGroup call comes before this read: the group chosen before reload has to stay selected.
  EXPECT_EQ(text(cfg->readEntry(QStringLiteral("A"))), "2");
  EXPECT_EQ(text(cfg->readEntry(QStringLiteral("B"))), "<null>");
}

TEST_F(Config, ExpandsEnvironmentReferences)
{
  setenv("KVA", "alpha", 1);
  // Gives the last row two rounds: "[$KVB]" becomes "[<$KVA>]" and then "[<alpha>]".
  setenv("KVB", "<$KVA>", 1);
  unsetenv("KVNONE");
  const std::string home = std::getenv("HOME");
  struct Case { const char* value; std::string want; };
  const std::vector<Case> cases = {
      {"$HOME/x", home + "/x"},
      {"$KVNONE/x", "/x"},         // unset: removed
      {"a$$b", "a$b"},
      {"$$KVA", "$KVA"},
      {"cost 5$", "cost 5$"},      // a trailing "$" stays
      {"$KVA_tail", "alpha_tail"}, // the name ends at the underscore
      {"$KVA1", ""},               // digits belong to the name
      {"a$ b", "a b"},             // "$" before a blank goes
      {"$KVA$KVA", "alphaalpha"},
      {"[$KVB]", "[<alpha>]"},     // an inserted value is expanded in turn
  };
  auto cfg = open("");
  for (const Case& c : cases) {
    cfg->writeEntry(QStringLiteral("K"), QString::fromUtf8(c.value));
    EXPECT_EQ(text(cfg->readEntry(QStringLiteral("K"))), c.want) << c.value;
  }
  // The slash ends the first name, so "$KVA" gives "alpha", the slash stays, and the unset
  // "$KVNONE" adds nothing.
  EXPECT_EQ(text(cfg->readEntry(QStringLiteral("Unset"), QStringLiteral("$KVA/$KVNONE"))), "alpha/") << "a default too";
  unsetenv("KVA");
  unsetenv("KVB");
}

TEST_F(Config, VariableThatNamesItselfEnds)
{
  // Each round puts one more "x" in front and leaves the reference in place: "x$KVSELF",
  // "xx$KVSELF" and so on. The check asks for at least three rounds and leaves the exact limit
  // open.
  setenv("KVSELF", "x$KVSELF", 1);
  // These two name each other, so replacing one brings back the other without the text growing. A
  // limit on length alone would not end this; the "!" after the reference must survive when
  // expansion stops.
  setenv("KVP", "$KVQ", 1);
  setenv("KVQ", "$KVP", 1);
  auto cfg = open("Self=$KVSELF\nRound=$KVP!\n");
  EXPECT_TRUE(cfg->readEntry(QStringLiteral("Self")).startsWith(QStringLiteral("xxx")));
  EXPECT_TRUE(cfg->readEntry(QStringLiteral("Round")).endsWith(QLatin1Char('!')));
  unsetenv("KVSELF");
  unsetenv("KVP");
  unsetenv("KVQ");
}

TEST_F(Config, WriteToADeviceAndParseFromOne)
{
  auto cfg = open("");
  cfg->setGroup(QStringLiteral("G"));
  cfg->writeEntry(QStringLiteral("K"), QStringLiteral("v"));
  QBuffer out;
  // The buffer was never opened here, so writeFile has to open the device itself.
  EXPECT_TRUE(cfg->writeFile(&out));
  EXPECT_EQ(out.data().toStdString(), "# Config File\r\n[G]\r\nK=v\r\n");

  QByteArray in("[G]\nK=other\nL=new\n");
  QBuffer device(&in);
  cfg->parseFile(&device);  // not open: nothing read
  EXPECT_EQ(text(cfg->readEntry(QStringLiteral("L"))), "<null>");
  ASSERT_TRUE(device.open(QIODevice::ReadOnly));
  // Position 5 lies just behind "[G]\nK". Parsing from there would meet "=other" and leave K at
  // "v", so the value "other" shows that parseFile goes back to the start.
  device.seek(5);
  cfg->parseFile(&device);  // from the start, beside what is there
  EXPECT_EQ(text(cfg->readEntry(QStringLiteral("K"))), "other");
  EXPECT_EQ(text(cfg->readEntry(QStringLiteral("L"))), "new");
  cfg->rollback(true);
}

// The failures below need permissions to hold: as the superuser the test
// runs them in a child process under an ordinary user.
int asUser(const std::function<int()>& fn)
{
  const pid_t pid = fork();
  if (pid == 0) {
    // The group is dropped first, because after setuid the process no longer has the right to
    // change it. Exit code 90 marks a failed switch, apart from the small codes the tests return.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
    // _exit skips the exit handlers and the stream buffers copied from the parent, so the child
    // does not print test output twice.
    _exit(fn());
  }
  int status = 0;
  // -1 stands for a child that could not be started or waited for, or that was ended by a signal,
  // so it never equals a code from fn.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ConfigPermissions : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Beside the test home, which the ordinary user cannot enter.
    char tmpl[] = "/tmp/kvconfig-XXXXXX";
    // mkdtemp fills in the X's in place, so tmpl must be a writable array. The folder starts with
    // mode 0700, and the tests open it as far as they need.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder = tmpl;
    file = folder + "/kv_playback.ini";
  }
  void TearDown() override
  {
    // A test may leave the folder at 0555, where an ordinary user cannot delete entries. The mode
    // must be restored before unlink, and rmdir needs the folder empty.
    chmod(folder.c_str(), 0700);
    unlink(file.c_str());
    rmdir(folder.c_str());
  }
  void own(const std::string& path)
  {
    if (geteuid() == 0) {
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
  }
  std::string folder, file;
  // It has no "# Config File" line, so even a rewrite with the same values would differ from it
  // and be noticed.
  const std::string old = "[Playback]\r\nDevice=old\r\n";
};

TEST_F(ConfigPermissions, ReadOnlyFileGivesDefaultsAndStays)
{
  writeAll(file, old);
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);  // the folder would take a new file
  const int result = asUser([&] {
    QConfig cfg(file.c_str());
    cfg.setGroup(QStringLiteral("Playback"));
    // Mode 0444 lets the child read the file, yet no value may come from it: a file that cannot be
    // written counts as having no entries.
    if (!cfg.readEntry(QStringLiteral("Device")).isNull()) return 1;
    if (cfg.readEntry(QStringLiteral("Device"), QStringLiteral("dflt")) != QStringLiteral("dflt")) return 2;
    cfg.writeEntry(QStringLiteral("Device"), QStringLiteral("new"));
    cfg.sync();
    return 0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(readAll(file), old);
}

TEST_F(ConfigPermissions, UnwritableFolderKeepsTheOldFile)
{
  writeAll(file, old);
  own(file);
  // The child may enter the folder and read the file, which it owns, but cannot create a new file
  // beside it or rename one over it.
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  const int result = asUser([&] {
    QConfig cfg(file.c_str());
    cfg.setGroup(QStringLiteral("Playback"));
    if (cfg.readEntry(QStringLiteral("Device")) != QStringLiteral("old")) return 1;
    cfg.writeEntry(QStringLiteral("Device"), QStringLiteral("new"));
    QFile device(QString::fromStdString(file));
    return cfg.writeFile(&device) ? 2 : 0;
  });
  EXPECT_EQ(result, 0) << "1: not read, 2: reported as written";
  EXPECT_EQ(readAll(file), old);
}

TEST_F(ConfigPermissions, FullDiskKeepsTheOldFile)
{
  writeAll(file, old);
  QConfig cfg(file.c_str());
  cfg.setGroup(QStringLiteral("Playback"));
  // The value alone is twice the 4096 bytes allowed below, so the write must break off partway.
  cfg.writeEntry(QStringLiteral("Device"), QString(8192, QLatin1Char('x')));
  QFile device(QString::fromStdString(file));
  {
    // The limit applies only inside this block; the second writeFile needs it gone.
    FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    EXPECT_FALSE(cfg.writeFile(&device));
  }
  EXPECT_EQ(readAll(file), old);
  struct stat st;
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  EXPECT_TRUE(cfg.writeFile(&device));
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the mode the user gave the file";
  // The 36 bytes are the header line (15), "[Playback]" with its line end (12), and "Device=" with
  // its line end (9).
  EXPECT_EQ(readAll(file).size(), 8192u + 36u);
}

} // namespace
