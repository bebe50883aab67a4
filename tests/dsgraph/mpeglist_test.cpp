// The repair of an MPEG capture split into segment files: hand-made packs for
// the exact moves of each boundary case, and DVD program streams made with
// ffmpeg, split at arbitrary packs, repaired and read back with ffmpeg.
#include "kvmpeglist.h"

#include "command.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kPack = 2048;
using Bytes = std::vector<uint8_t>;

Bytes readBytes(const std::string& path)
{
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const Bytes& bytes)
{
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  ASSERT_TRUE(f.good()) << path;
}

std::string readText(const std::string& path)
{
  const Bytes b = readBytes(path);
  return std::string(b.begin(), b.end());
}

Bytes packAt(const Bytes& file, size_t index) { return Bytes(file.begin() + long(index * kPack), file.begin() + long((index + 1) * kPack)); }

// ---- hand-made packs -----------------------------------------------------------

// A pack of one packet: 'V' video, 'G' video opening a group (a sequence
// header at 25 frames a second, so the group starts 80 ms before its
// timestamp), 'A' private-stream audio; a timestamp in ms, or -1 for none.
Bytes pack(char kind, int ms = -1)
{
  Bytes p(kPack, 0xAB);
  const uint8_t header[] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8};
  std::copy(std::begin(header), std::end(header), p.begin());
  size_t i = 14;
  p[i++] = 0, p[i++] = 0, p[i++] = 1;
  p[i++] = kind == 'A' ? 0xBD : 0xE0;
  const size_t length = kPack - 20;
  p[i++] = uint8_t(length >> 8), p[i++] = uint8_t(length);
  p[i++] = 0x81;
  if (ms >= 0) {
    const int64_t pts = int64_t(ms) * 90;
    p[i++] = 0x80, p[i++] = 5;
    p[i++] = uint8_t(0x21 | (pts >> 29 & 0x0E));
    p[i++] = uint8_t(pts >> 22);
    p[i++] = uint8_t(0x01 | (pts >> 14 & 0xFE));
    p[i++] = uint8_t(pts >> 7);
    p[i++] = uint8_t(0x01 | (pts << 1 & 0xFE));
  } else {
    p[i++] = 0, p[i++] = 0;
  }
  if (kind == 'G') {
    const uint8_t seq[] = {0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x23};
    std::copy(std::begin(seq), std::end(seq), p.begin() + long(i));
  }
  return p;
}

Bytes padded(Bytes p)
{
  p[17] = 0xBE;
  p[18] = uint8_t((kPack - 20) >> 8), p[19] = uint8_t(kPack - 20);
  std::fill(p.begin() + 20, p.end(), 0xFF);
  return p;
}

Bytes join(const std::vector<Bytes>& packs)
{
  Bytes all;
  for (const Bytes& p : packs) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class HandMade : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  std::string path(const std::string& name) const { return dir.filePath(QString::fromStdString(name)).toStdString(); }
  // Writes the segments and their list, and repairs.
  void repair(const std::vector<std::vector<Bytes>>& segments)
  {
    std::string list = "FRQP";
    for (size_t k = 0; k < segments.size(); ++k) {
      writeBytes(path(name(k)), join(segments[k]));
      list += "\r\n" + name(k) + "; " + std::to_string(segments[k].size() * kPack);
    }
    writeBytes(path("cap.frq"), Bytes(list.begin(), list.end()));
    fixMpegMultiFileList(QString::fromStdString(path("cap.frq")));
  }
  static std::string name(size_t k) { return "cap_" + std::to_string(k + 1) + ".mpg"; }
  Bytes segment(size_t k) const { return readBytes(path(name(k))); }
  QTemporaryDir dir;
};

// The head of the second segment, what goes to the end of the first, and
// what stays behind as padding.
TEST_F(HandMade, HeadRepairMovesWhatPrecedesTheGroup)
{
  const std::vector<Bytes> first = {pack('G', 1080), pack('V'), pack('A', 1000), pack('V', 1040)};
  struct Case {
    const char* what;
    std::vector<Bytes> head;
    std::vector<size_t> moved;
  };
  const std::vector<Case> cases = {
      {"starts at its group, audio 2 ms later", {pack('G', 2082), pack('V'), pack('A', 2004), pack('V')}, {}},
      {"starts at its group, audio 2 ms earlier", {pack('G', 2082), pack('V'), pack('A', 2000), pack('V')}, {}},
      {"audio, then the group 2 ms later", {pack('A', 2000), pack('G', 2082), pack('V'), pack('A', 2030)}, {0}},
      // Audio 8 ms after the group decides, from ahead of it: the video
      // before the group goes, the audio stays with it.
      {"audio ahead of the group in the file",
       {pack('V'), pack('A', 2010), pack('V', 1960), pack('G', 2082), pack('V'), pack('A', 2040)},
       {0, 2}},
      // Audio within 5 ms after the group but from a pack past it: the group
      // stays, only the untimed rest of an earlier audio packet goes.
      {"group first, audio past it",
       {pack('V'), pack('G', 2082), pack('A'), pack('A', 2004), pack('V')},
       {0, 2}},
      // Audio from the group on: more than 5 ms early or 5 to 10 ms late
      // goes; exactly 5 ms early and exactly 10 ms late stay; more than
      // 10 ms late ends the trim.
      {"audio trimmed against the group",
       {pack('A', 1990), pack('V'), pack('G', 2082), pack('A', 1995), pack('A', 1997), pack('A', 2008),
        pack('A', 2012), pack('A', 2013), pack('A', 1900)},
       {0, 1, 3, 5}},
      // Audio 18 ms after the group found: the scan goes on to the next group.
      {"audio out of step with the first group",
       {pack('G', 2082), pack('V'), pack('A', 2020), pack('V'), pack('G', 2562), pack('A', 2484)},
       {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Bytes> tail = {pack('V'), pack('A', 2600), pack('G', 2682), pack('A', 2605)};
    std::vector<Bytes> second = c.head;
    second.insert(second.end(), tail.begin(), tail.end());
    repair({first, second});

    std::vector<Bytes> wantFirst = first, wantSecond = second;
    for (size_t m : c.moved) {
      wantFirst.push_back(second[m]);
      wantSecond[m] = padded(second[m]);
    }
    // The list's last segment ends before its last group, whose video and
    // later sound become padding.
    for (size_t t = second.size() - 2; t < second.size(); ++t) wantSecond[t] = padded(second[t]);
    EXPECT_EQ(segment(0), join(wantFirst));
    EXPECT_EQ(segment(1), join(wantSecond));
  }
}

TEST_F(HandMade, OneSegmentIsBlankedAtItsHeadAndCutAtItsTail)
{
  const std::vector<Bytes> solo = {
      pack('V'),        pack('A', 1000), pack('G', 1082), pack('V'), pack('A', 990), pack('A', 1004),
      pack('V'),        pack('G', 1562), pack('V'),       pack('A', 1490), pack('V')};
  repair({solo});
  std::vector<Bytes> want = solo;
  for (size_t k : {0, 1, 4, 7, 8, 9, 10}) want[k] = padded(solo[k]);
  EXPECT_EQ(segment(0), join(want));
  EXPECT_EQ(readText(path("cap.frq")), "FRQP\r\ncap_1.mpg; 22528");
}

// The group start nearest the end whose sound reaches it decides where the
// last segment ends; sound that ends more than 5 ms before a group drops it.
TEST_F(HandMade, TailEndsAtTheLastGroupWithSound)
{
  const std::vector<Bytes> last = {pack('G', 1082), pack('V'), pack('A', 1000), pack('G', 1562), pack('V'),
                                   pack('A', 1470), pack('A', 1477), pack('V'), pack('G', 2042), pack('V')};
  repair({last});
  std::vector<Bytes> want = last;
  // The sound ends at 1477 ms: the group at 1962 ms is passed over, and the
  // segment ends before the group at 1482 ms, which the sound reaches within
  // 5 ms.
  for (size_t k : {3, 4, 7, 8, 9}) want[k] = padded(last[k]);
  EXPECT_EQ(segment(0), join(want));
}

// A capture that stopped in the middle of writing a pack: the tail is cut on
// the pack grid and the partial pack stays as it was.
TEST_F(HandMade, TailKeepsThePackGridOfASegmentCutShort)
{
  const std::vector<Bytes> last = {pack('G', 1082), pack('V'), pack('A', 1000), pack('G', 1562), pack('V'),
                                   pack('A', 1490)};
  Bytes bytes = join(last);
  const Bytes video = pack('V');
  const Bytes partial(video.begin(), video.begin() + 100);
  bytes.insert(bytes.end(), partial.begin(), partial.end());
  writeBytes(path("cut.mpg"), bytes);
  EXPECT_EQ(repairSegmentBoundary(QString::fromStdString(path("cut.mpg")), QString()), 0);
  Bytes want = join({last[0], last[1], last[2], padded(last[3]), padded(last[4]), padded(last[5])});
  want.insert(want.end(), partial.begin(), partial.end());
  EXPECT_EQ(readBytes(path("cut.mpg")), want);
}

TEST_F(HandMade, BadOrShortSegmentLeavesOnlyItsOwnBoundary)
{
  const std::vector<Bytes> first = {pack('G', 1082), pack('V'), pack('A', 1004), pack('V')};
  std::vector<Bytes> broken = {pack('V'), pack('A', 2000), pack('V'), pack('G', 2082), pack('V'), pack('A', 2010)};
  broken[2][3] = 0xBB;  // no pack start code: this boundary stays as it was
  const std::vector<Bytes> third = {pack('V'), pack('A', 3000), pack('G', 3082), pack('V'), pack('A', 3004)};
  const std::vector<Bytes> shortLast = {pack('A', 4000), pack('G', 4082)};
  repair({first, broken, third, shortLast});

  EXPECT_EQ(segment(0), join(first));
  std::vector<Bytes> wantBroken = broken, wantThird = third, wantShort = shortLast;
  wantBroken.push_back(third[0]);
  wantBroken.push_back(third[1]);
  wantThird[0] = padded(third[0]);
  wantThird[1] = padded(third[1]);
  // The short last segment gives its audio to the third; its tail scan then
  // meets that padding and leaves the segment as it is.
  wantThird.push_back(shortLast[0]);
  wantShort[0] = padded(shortLast[0]);
  EXPECT_EQ(segment(1), join(wantBroken));
  EXPECT_EQ(segment(2), join(wantThird));
  EXPECT_EQ(segment(3), join(wantShort));
  EXPECT_EQ(readText(path("cap.frq")), "FRQP\r\ncap_1.mpg; 8192\r\ncap_2.mpg; 16384\r\ncap_3.mpg; 12288\r\ncap_4.mpg; 4096");
}

// A segment file that is gone: its boundaries stay as they are, the others
// are repaired, and the rewritten list keeps its line as it was.
TEST_F(HandMade, MissingSegmentKeepsItsLine)
{
  const std::vector<Bytes> first = {pack('G', 1082), pack('V'), pack('A', 1004), pack('V')};
  const std::vector<Bytes> third = {pack('V'), pack('A', 3000), pack('G', 3082), pack('V'), pack('A', 3004),
                                    pack('G', 3562), pack('A', 3490)};
  const std::string list = "FRQP\r\ncap_1.mpg; 8192\r\ncap_2.mpg; 77\r\ncap_3.mpg; 14336";
  writeBytes(path("cap.frq"), Bytes(list.begin(), list.end()));
  writeBytes(path(name(0)), join(first));
  writeBytes(path(name(2)), join(third));
  fixMpegMultiFileList(QString::fromStdString(path("cap.frq")));

  EXPECT_EQ(segment(0), join(first));
  std::vector<Bytes> want = third;
  for (size_t k : {5, 6}) want[k] = padded(third[k]);  // its tail only
  EXPECT_EQ(segment(2), join(want));
  EXPECT_EQ(readText(path("cap.frq")), list);
}

// Segments are plain names of files in the list's folder. A list that names
// anything else is damaged: it, its segments and the file its name reaches
// (here one beside the capture folder that a repair would change) all stay
// as they are.
TEST_F(HandMade, ANameThatLeavesTheListsFolderLeavesEverythingAsItIs)
{
  const std::string folder = path("capture");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const Bytes beside = join({pack('V'), pack('A', 1000), pack('G', 1082), pack('V'), pack('A', 990), pack('A', 1004),
                             pack('V'), pack('G', 1562), pack('V'), pack('A', 1490), pack('V')});
  writeBytes(path("beside.mpg"), beside);
  const Bytes own = join({pack('V'), pack('A', 500), pack('G', 582), pack('V'), pack('G', 1062), pack('A', 990)});
  writeBytes(folder + "/cap_1.mpg", own);
  const std::string besideCopy = path("beside.mpg");
  for (const std::string& name : {std::string("../beside.mpg"), besideCopy, std::string("sub/../../beside.mpg"),
                                  std::string("./cap_1.mpg"), std::string(".."), std::string("."), std::string()}) {
    SCOPED_TRACE(name);
    for (const bool last : {false, true}) {
      const std::string list = last ? "FRQP\r\ncap_1.mpg; 12288\r\n" + name + "; 22528"
                                    : "FRQP\r\n" + name + "; 22528\r\ncap_1.mpg; 12288\r\n";
      writeBytes(folder + "/cap.frq", Bytes(list.begin(), list.end()));
      fixMpegMultiFileList(QString::fromStdString(folder + "/cap.frq"));
      EXPECT_EQ(readText(folder + "/cap.frq"), list);
      EXPECT_EQ(readBytes(folder + "/cap_1.mpg"), own);
      EXPECT_EQ(readBytes(path("beside.mpg")), beside);
    }
  }

  // A plain name that is a link (to the file beside the folder) is no
  // segment file: its boundaries stay, the others are repaired, and its line
  // stays as it was.
  ASSERT_EQ(symlink("../beside.mpg", (folder + "/cap_2.mpg").c_str()), 0);
  const std::string list = "FRQP\r\ncap_1.mpg; 12288\r\ncap_2.mpg; 22528";
  writeBytes(folder + "/cap.frq", Bytes(list.begin(), list.end()));
  fixMpegMultiFileList(QString::fromStdString(folder + "/cap.frq"));
  EXPECT_EQ(readBytes(path("beside.mpg")), beside);
  EXPECT_NE(readBytes(folder + "/cap_1.mpg"), own) << "its head was repaired";
  EXPECT_EQ(readText(folder + "/cap.frq"), "FRQP\r\ncap_1.mpg; 12288\r\ncap_2.mpg; 22528");
  EXPECT_EQ(repairSegmentBoundary(QString::fromStdString(folder + "/cap_1.mpg"),
                                  QString::fromStdString(folder + "/cap_2.mpg")),
            1);
  EXPECT_EQ(repairSegmentBoundary(QString::fromStdString(folder + "/cap_2.mpg"), QString()), 1);
  EXPECT_EQ(readBytes(path("beside.mpg")), beside);
  // Nor is a pipe, whose reads would never end.
  ASSERT_EQ(mkfifo((folder + "/pipe.mpg").c_str(), 0600), 0);
  EXPECT_EQ(repairSegmentBoundary(QString(), QString::fromStdString(folder + "/pipe.mpg")), 1);
}

TEST_F(HandMade, BoundaryResults)
{
  writeBytes(path("a.mpg"), join({pack('G', 1082), pack('A', 1004)}));
  writeBytes(path("one.mpg"), join({pack('G', 1082)}));
  writeBytes(path("odd.mpg"), Bytes(3000, 0));
  struct Case { const char* previous; const char* next; int want; };
  for (const Case& c : std::vector<Case>{{"", "", 1},
                                         {"", "missing.mpg", 1},
                                         {"missing.mpg", "a.mpg", 1},
                                         {"", "one.mpg", 1},   // ends before both references
                                         {"one.mpg", "", 1},
                                         {"odd.mpg", "", 1},
                                         {"", "a.mpg", 0}}) {
    const auto full = [&](const char* n) { return *n ? QString::fromStdString(path(n)) : QString(); };
    EXPECT_EQ(repairSegmentBoundary(full(c.previous), full(c.next)), c.want) << c.previous << " | " << c.next;
  }
  EXPECT_EQ(readBytes(path("odd.mpg")), Bytes(3000, 0));
}

TEST(MpegList, ReadsNamesUpToTheSemicolon)
{
  const auto lines = kvmpeg::readMpegList("FRQP\r\na b.mpg; 10\r\n\r\nFRQP\nc;d.mpg;5\nlast.mpg");
  std::vector<std::string> names;
  for (const auto& l : lines) names.push_back(l.name.toStdString());
  EXPECT_EQ(names, (std::vector<std::string>{"a b.mpg", "c", "last.mpg"}));
  // A line without a name is a segment of none, which damages the list.
  const auto nameless = kvmpeg::readMpegList("FRQP\r\n; 2048\r\n");
  ASSERT_EQ(nameless.size(), 1u);
  EXPECT_TRUE(nameless[0].name.isEmpty());
  EXPECT_FALSE(kvmpeg::plainSegmentName(nameless[0].name));
}

// The list can be rewritten only when a new file can be made beside it; as
// the superuser the test drops to an ordinary user for that.
TEST(MpegList, UnwritableListKeepsItsContent)
{
  char tmpl[] = "/tmp/kvmpeglist-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string folder = tmpl;
  const std::string seg = folder + "/s.mpg", list = folder + "/s.frq";
  const Bytes segment = join({pack('V'), pack('A', 1000), pack('G', 1082), pack('V')});
  writeBytes(seg, segment);
  const std::string old = "FRQP\r\ns.mpg; 1";
  writeBytes(list, Bytes(old.begin(), old.end()));
  if (geteuid() == 0) {
    ASSERT_EQ(chown(seg.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(list.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
    fixMpegMultiFileList(QString::fromStdString(list));
    _exit(0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readText(list), old);
  EXPECT_NE(readBytes(seg), segment) << "the segment itself was repaired";
  chmod(folder.c_str(), 0700);
  unlink(seg.c_str());
  unlink(list.c_str());
  rmdir(folder.c_str());
}

// ---- streams made by ffmpeg --------------------------------------------------

// The test's own reading of a pack: its packets walked by their lengths, the
// first audio or video one described.
struct PackView {
  char kind = 0;  // 'V', 'A' or 0 (padding or navigation only)
  bool timed = false;
  int64_t pts = 0;  // 90 kHz
  bool groupStart = false;
};

PackView view(const Bytes& file, size_t index)
{
  const uint8_t* p = file.data() + index * kPack;
  PackView v;
  for (size_t i = 14 + (p[13] & 7); i + 9 <= kPack;) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) break;
    const int id = p[i + 3];
    if (id == 0xE0 || id == 0xBD) {
      v.kind = id == 0xE0 ? 'V' : 'A';
      v.timed = p[i + 7] & 0x80;
      if (v.timed)
        v.pts = int64_t(p[i + 9] >> 1 & 7) << 30 | p[i + 10] << 22 | (p[i + 11] >> 1) << 15 | p[i + 12] << 7 |
                p[i + 13] >> 1;
      const size_t payload = i + 9 + p[i + 8];
      v.groupStart = v.kind == 'V' && v.timed && p[payload] == 0 && p[payload + 1] == 0 && p[payload + 2] == 1 &&
                     p[payload + 3] == 0xB3;
      return v;
    }
    i += 6 + size_t(p[i + 4] << 8 | p[i + 5]);
  }
  return v;
}

// The hash of each frame of each stream: [0] the decoded pictures, [1] the
// sound's frames as stored (decoded AC-3 depends on the frame before).
std::vector<std::vector<std::string>> frames(const std::string& path)
{
  std::vector<std::vector<std::string>> out(2);
  std::istringstream lines(command::run("ffmpeg -v error -f mpeg -i " + command::quoted(path) +
                                        " -map 0:v -map 0:a -c:a copy -f framemd5 -"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const int stream = line[0] - '0';
    if (stream == 0 || stream == 1) out[size_t(stream)].push_back(line.substr(line.rfind(',') + 1));
  }
  return out;
}

// Whether part is a run of whole's frames.
bool window(const std::vector<std::string>& part, const std::vector<std::string>& whole)
{
  return !part.empty() && std::search(whole.begin(), whole.end(), part.begin(), part.end()) != whole.end();
}

constexpr int64_t kTwoFrames = 7200;  // 25 frames a second, 90 kHz
constexpr int64_t k5ms = 450;

struct Stream {
  const char* what;
  const char* audio;  // ffmpeg's options of the sound
  // Whether each segment decodes on its own without a complaint. Packs are
  // moved whole, so an AC-3 frame that spans the cut is incomplete at the
  // end of one segment and at the start of the next; DVD PCM has no such
  // frames.
  bool cleanAlone;
};

class Streams : public ::testing::TestWithParam<Stream> {};

TEST_P(Streams, SplitCaptureIsRepairedAtEveryBoundary)
{
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const auto path = [&](const std::string& name) { return tmp.filePath(QString::fromStdString(name)).toStdString(); };
  // A DVD program stream with closed groups of 12 pictures, its sound
  // multiplexed in step with the pictures as a capture device writes it (no
  // mux delay). The navigation packs before each group carry no audio or
  // video and go: a capture device writes none.
  const std::string made = path("made.mpg");
  int status = -1;
  command::run(std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=352x288:rate=25 ") +
                   "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 6 -c:v mpeg2video -g 12 -bf 2 " +
                   "-flags +cgop -sc_threshold 1000000000 -b:v 2M " + GetParam().audio +
                   " -muxdelay 0 -muxpreload 0 -f dvd " + command::quoted(made),
               &status);
  ASSERT_EQ(status, 0);
  const Bytes madeBytes = readBytes(made);
  Bytes original;
  for (size_t k = 0; k < madeBytes.size() / kPack; ++k)
    if (view(madeBytes, k).kind) {
      const Bytes p = packAt(madeBytes, k);
      original.insert(original.end(), p.begin(), p.end());
    }
  const size_t packs = original.size() / kPack;
  ASSERT_GT(packs, 200u);
  writeBytes(path("original.mpg"), original);
  writeBytes(path("whole.mpg"), original);

  // Four segments cut at packs that fall inside groups.
  const std::vector<size_t> cuts = {0, packs * 27 / 100, packs * 52 / 100, packs * 79 / 100, packs};
  std::string list = "FRQP";
  for (size_t k = 0; k + 1 < cuts.size(); ++k) {
    const std::string name = "take_" + std::to_string(k) + ".mpg";
    writeBytes(path(name), Bytes(original.begin() + long(cuts[k] * kPack), original.begin() + long(cuts[k + 1] * kPack)));
    list += "\r\n" + name + "; " + std::to_string((cuts[k + 1] - cuts[k]) * kPack);
  }
  writeBytes(path("take.frq"), Bytes(list.begin(), list.end()));
  const std::string solo = "FRQP\r\nwhole.mpg; " + std::to_string(original.size());
  writeBytes(path("whole.frq"), Bytes(solo.begin(), solo.end()));

  fixMpegMultiFileList(QString::fromStdString(path("take.frq")));
  fixMpegMultiFileList(QString::fromStdString(path("whole.frq")));

  std::string wantList = "FRQP";
  Bytes joined;
  for (size_t k = 0; k + 1 < cuts.size(); ++k) {
    const std::string name = "take_" + std::to_string(k) + ".mpg";
    SCOPED_TRACE(name);
    const Bytes seg = readBytes(path(name));
    ASSERT_EQ(seg.size() % kPack, 0u);
    joined.insert(joined.end(), seg.begin(), seg.end());
    struct stat st;
    ASSERT_EQ(stat(path(name).c_str(), &st), 0);
    wantList += "\r\n" + name + "; " + std::to_string(st.st_size);

    if (GetParam().cleanAlone) {
      EXPECT_EQ(command::run("ffmpeg -v error -i " + command::quoted(path(name)) + " -f null - 2>&1"), "");
    }
    if (k == 0) continue;
    // Past its padding and any sound ahead of it, its first video opens a
    // group, and none of its sound starts more than 5 ms before the group.
    size_t at = 0;
    while (at < seg.size() / kPack && view(seg, at).kind != 'V') ++at;
    ASSERT_LT(at, seg.size() / kPack);
    ASSERT_TRUE(view(seg, at).groupStart) << "pack " << at;
    const int64_t start = view(seg, at).pts - kTwoFrames;
    for (size_t i = 0; i < seg.size() / kPack; ++i) {
      const PackView v = view(seg, i);
      if (v.kind == 'A' && v.timed) {
        EXPECT_GE(v.pts, start - k5ms) << "pack " << i;
      }
    }
  }
  EXPECT_EQ(readText(path("take.frq")), wantList);

  // The segments one after the other decode to the frames and the sound of
  // the capture repaired as one piece: the cuts lose and change nothing.
  writeBytes(path("joined.mpg"), joined);
  const auto original_ = frames(path("original.mpg"));
  const auto whole = frames(path("whole.mpg"));
  const auto repaired = frames(path("joined.mpg"));
  ASSERT_GT(original_[0].size(), 100u);
  EXPECT_EQ(repaired[0], whole[0]);
  EXPECT_EQ(repaired[1], whole[1]);

  // Those are a run of the original's pictures from one group start to a
  // later one (the head before the first group whose sound is in step goes,
  // and the last group), and its sound, but for the frames split at the
  // two ends.
  std::set<size_t> groups;
  int64_t first = INT64_MAX;
  for (size_t k = 0; k < packs; ++k)
    if (view(original, k).kind == 'V' && view(original, k).timed) first = std::min(first, view(original, k).pts);
  for (size_t k = 0; k < packs; ++k)
    if (view(original, k).groupStart) groups.insert(size_t((view(original, k).pts - first) / 3600));
  const auto from = std::search(original_[0].begin(), original_[0].end(), whole[0].begin(), whole[0].end());
  ASSERT_NE(from, original_[0].end()) << "not a run of the original's pictures";
  const size_t begin = size_t(from - original_[0].begin());
  EXPECT_TRUE(groups.count(begin)) << begin;
  EXPECT_TRUE(groups.count(begin + whole[0].size())) << begin + whole[0].size();
  EXPECT_GT(whole[0].size(), original_[0].size() / 2);
  ASSERT_GT(whole[1].size(), 2u);
  EXPECT_TRUE(window({whole[1].begin() + 1, whole[1].end() - 1}, original_[1]));
}

INSTANTIATE_TEST_SUITE_P(Dvd, Streams,
                         ::testing::Values(Stream{"Ac3", "-c:a ac3 -b:a 192k", false},
                                           Stream{"Pcm", "-c:a pcm_dvd", true}),
                         [](const auto& info) { return std::string(info.param.what); });

} // namespace
