// The tool's two settings files: the exact text written, what a written
// file reads back as, and what damaged text leaves known.
#include "kvcapturesettings.h"

#include "testhome.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <climits>

namespace {

using namespace kv;
using Opt = std::optional<int>;
using SetupRow = std::array<Opt, 7>;

// Flattens a read result into one array, so that a single EXPECT_EQ compares all seven optionals,
// the unknown ones included. The order here is the order of every expected row below: a member
// moved in this list would have to move in each of them.
SetupRow row(const KVSetupSettingsRead& r)
{
  return {r.videoInput, r.videoStandard, r.framerate, r.colorspace, r.framesize, r.audioInput, r.audioFormat};
}

// Opens without text mode, so line ends are compared as they are stored. A file that can't be
// opened gives a marker text, which keeps it apart from an empty file.
QByteArray fileBytes(const QString& path)
{
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

TEST(AnalogSettings, WritesExactlyTheLines)
{
  QTemporaryDir dir;
  const QString devices = dir.filePath("kpx.vidgrab1.ini");
  ASSERT_TRUE(writeDeviceSettings(devices, {2, 0}));
  EXPECT_EQ(fileBytes(devices), QByteArray("# Tavrin V5 AnalogCapture Config File\n"
                                           "[Devices]\n"
                                           "Video Device = 2\n"
                                           "Audio Device = 0\n"));

  const QString setup = dir.filePath("kpx.vidgrab2.ini");
  // Seven different values, so two lines written in each other's place would show; the -1 checks
  // that a negative number goes out with its sign.
  ASSERT_TRUE(writeSetupSettings(setup, {1, 3, 0, 2, 8, 4, -1}));
  EXPECT_EQ(fileBytes(setup), QByteArray("# Tavrin V5 AnalogCapture Config File\n"
                                         "[Video Settings]\n"
                                         "Video Input = 1\n"
                                         "Video Standard = 3\n"
                                         "Framerate = 0\n"
                                         "Colorspace = 2\n"
                                         "Framesize = 8\n"
                                         "[Audio Settings]\n"
                                         "Audio Input = 4\n"
                                         "Audio Format = -1\n"));
  // Nothing else is left in the folder (no temporary file).
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), (QStringList{"kpx.vidgrab1.ini", "kpx.vidgrab2.ini"}));
}

TEST(AnalogSettings, WrittenValuesReadBack)
{
  QTemporaryDir dir;
  const QString devices = dir.filePath("d.ini");
  const QString setup = dir.filePath("s.ini");
  // The zeros must come back as known values, not as unknown ones. The last row puts both ends of
  // the int range through the text and back.
  const std::array<KVSetupSettings, 3> cases{{
      {0, 0, 0, 0, 0, 0, 0},
      {7, 1, 9, 2, 8, 3, 11},
      {INT_MAX, INT_MIN, -1, 100, 12345, INT_MIN, INT_MAX},
  }};
  // Each pass writes over the files of the pass before, so a value left from an earlier case would
  // fail here too.
  for (const KVSetupSettings& c : cases) {
    SCOPED_TRACE(c.videoInput);
    ASSERT_TRUE(writeSetupSettings(setup, c));
    EXPECT_EQ(row(readSetupSettings(setup)),
              (SetupRow{c.videoInput, c.videoStandard, c.framerate, c.colorspace, c.framesize, c.audioInput,
                        c.audioFormat}));
    // The device file borrows two values of the row: 8 and 1 in the second case, 12345 and INT_MIN
    // in the third.
    ASSERT_TRUE(writeDeviceSettings(devices, {c.framesize, c.videoStandard}));
    const KVDeviceSettingsRead d = readDeviceSettings(devices);
    EXPECT_EQ(d.videoDevice, Opt(c.framesize));
    EXPECT_EQ(d.audioDevice, Opt(c.videoStandard));
  }
}

TEST(AnalogSettings, DamagedSetupTextKeepsWhatItCan)
{
  const Opt u;  // unknown
  struct Case {
    const char* what;
    QByteArray text;
    SetupRow expected;
  };
  // A value counts only if its whole text is one decimal number in int range: "3x" and "1 2" stay
  // unknown, 2147483647 is kept and 2147483648 is not. Size decides, not length, so the long run
  // of zeros before 7 still gives 7. A bad line doesn't use up its key: of x, 1 and 2 for
  // Framerate, 1 is taken. The binary row gives its length, 14, because its first byte is zero and
  // would otherwise end the text at once.
  const Case cases[] = {
      {"empty", "", {u, u, u, u, u, u, u}},
      {"only some lines", "Framerate = 4\nAudio Format = 2\n", {u, u, 4, u, u, u, 2}},
      {"no sections, header or last newline", "Video Input = 1\nAudio Input = 5", {1, u, u, u, u, 5, u}},
      {"CRLF, tabs, blanks and letter case",
       "\tvideo   INPUT=3\r\n  Video Standard =\t-2 \r\nFRAMESIZE = +6\r\n",
       {3, -2, u, u, 6, u, u}},
      {"not numbers",
       "Video Input = abc\nVideo Standard = 3x\nFramerate =\nColorspace = 1 2\nFramesize = --1\nAudio Input = 0x10\n",
       {u, u, u, u, u, u, u}},
      {"beyond the int range",
       "Video Input = 2147483648\nVideo Standard = -2147483649\nFramerate = 99999999999999999999999999\n"
       "Colorspace = 2147483647\nFramesize = -2147483648\nAudio Input = 0000000000000000000000000007\n",
       {u, u, u, INT_MAX, INT_MIN, 7, u}},
      {"first good line of a key counts",
       "Framerate = x\nFramerate = 1\nFramerate = 2\nAudio Format = 9\naudio format = 8\n",
       {u, u, 1, u, u, u, 9}},
      {"other keys and unknown words",
       "Video Input Extra = 1\nVideo = 2\n= 3\nVideoInput = 4\nAudio Input\nColorspace = 5\n",
       {u, u, u, 5, u, u, u}},
      {"binary bytes around good lines",
       QByteArray("\x00\xff\xfe garbage=\x01\n", 14) + "Framesize = 4\n" + QByteArray(3, '\0') + "\nVideo Input = 2\n",
       {2, u, u, u, 4, u, u}},
      {"a key in the other section", "[Audio Settings]\nVideo Input = 1\n[Video Settings]\nAudio Input = 2\n",
       {1, u, u, u, u, 2, u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(row(parseSetupSettings(c.text)), c.expected);
  }
}

TEST(AnalogSettings, DamagedDeviceText)
{
  struct Case {
    QByteArray text;
    Opt video, audio;
  };
  // Each key is judged alone: "zwei" leaves the video device unknown while the audio device on the
  // line before is still 1, and a number too large for an int is unknown, not clipped.
  const Case cases[] = {
      {"", {}, {}},
      {"[Devices]\nVideo Device = 3\n", 3, {}},
      {"Audio Device = 1\r\nVideo Device = zwei\r\n", {}, 1},
      {"Video Device = 1\nVideo Input = 4\nAudio Device = 99999999999\n", 1, {}},
      // The other file's keys mean nothing here, nor this file's there.
      {"Audio Input = 2\n", {}, {}},
  };
  for (const Case& c : cases) {
    // These cases have no name, so the text itself marks a failure.
    SCOPED_TRACE(c.text.toStdString());
    const KVDeviceSettingsRead r = parseDeviceSettings(c.text);
    EXPECT_EQ(r.videoDevice, c.video);
    EXPECT_EQ(r.audioDevice, c.audio);
  }
  // SetupRow{} is seven empty optionals, so neither device key may reach a setup field.
  EXPECT_EQ(row(parseSetupSettings("Video Device = 1\nAudio Device = 2\n")), SetupRow{});
}

TEST(AnalogSettings, MissingFileAndFailedWrites)
{
  QTemporaryDir dir;
  // A missing file reads like an empty one: every field unknown.
  const KVSetupSettingsRead none = readSetupSettings(dir.filePath("absent.ini"));
  EXPECT_EQ(row(none), SetupRow{});
  EXPECT_FALSE(readDeviceSettings(dir.filePath("absent.ini")).videoDevice);

  // A folder that does not exist, and a folder in the file's place: the
  // failure is reported and the folder stays as it was.
  EXPECT_FALSE(writeDeviceSettings(dir.filePath("no/such/folder/kpx.vidgrab1.ini"), {1, 1}));
  // Makes a folder with the settings file's own name. The folder inside it shows afterwards that
  // the failed write removed nothing.
  ASSERT_TRUE(QDir(dir.path()).mkpath("kpx.vidgrab2.ini/inside"));
  EXPECT_FALSE(writeSetupSettings(dir.filePath("kpx.vidgrab2.ini"), {}));
  EXPECT_TRUE(QFileInfo(dir.filePath("kpx.vidgrab2.ini/inside")).isDir());
  // Hidden files are listed too, so a leftover temporary file with a leading dot would also be
  // found; folders are not listed.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());

  // A failed write leaves an earlier file whole.
  const QString kept = dir.filePath("kpx.vidgrab1.ini");
  ASSERT_TRUE(writeDeviceSettings(kept, {2, 1}));
  // An empty path can't be written. The values differ from the stored 2 and 1, so the read below
  // would show them if they had reached the earlier file.
  EXPECT_FALSE(writeDeviceSettings(QString(), {5, 5}));
  EXPECT_EQ(readDeviceSettings(kept).videoDevice, Opt(2));
}

TEST(AnalogSettings, FilesLiveInTheHomeFolder)
{
  // The home folder may come with or without a slash at its end; the path has just one either way.
  // A null folder falls back to the home that the test setup provides.
  EXPECT_EQ(analogSettingsPath("/some/home", kDeviceSettingsFile), "/some/home/kpx.vidgrab1.ini");
  EXPECT_EQ(analogSettingsPath("/some/home/", kSetupSettingsFile), "/some/home/kpx.vidgrab2.ini");
  EXPECT_EQ(analogSettingsPath(QString(), kSetupSettingsFile),
            QString::fromStdString(tavTestHome()) + "/kpx.vidgrab2.ini");
}

} // namespace
