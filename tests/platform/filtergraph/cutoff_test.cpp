// The files writers leave cut off when their program ends: what the check
// of their bytes says they hold, the DV scan's reading of a file dense with
// chunk tags, and what the recovery does with each temporary it finds: DV
// frames become a file of their own, a file that holds nothing goes, and any
// other stays as it was.
#include "slowbuild.h"
#include "claimcalls.h"
#include "command.h"
#include "kldvsplitwriter.h"
#include "lockholder.h"
#include "platform/safefile/klsafefile.h"
#include "platform/safefile/klsafefile_seam.h"
#include "twomounts.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes of a DV frame as far as the scan looks: its header, subcode and
// VAUX blocks, the rest filled.
Bytes dvFrame(bool pal = true, uint8_t fill = 0x11)
{
  Bytes f(pal ? 144000 : 120000, fill);
  f[0] = 0x1F;
  f[1] = 0x07;
  f[3] = pal ? 0xBF : 0x3F;
  f[80] = 0x3F;
  f[160] = 0x3F;
  f[240] = 0x56;
  return f;
}

void put32(Bytes& b, uint32_t v)
{
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

Bytes chunk(const char* id, const Bytes& data)
{
  Bytes c(id, id + 4);
  put32(c, uint32_t(data.size()));
  append(c, data);
  if (data.size() & 1) c.push_back(0);
  return c;
}

// A list with its size as a cut-off file has it: not written yet.
Bytes list(const char* kind, const char* type, const Bytes& data, bool sized = false)
{
  Bytes l(kind, kind + 4);
  put32(l, sized ? uint32_t(data.size() + 4) : 0);
  l.insert(l.end(), type, type + 4);
  append(l, data);
  return l;
}

// An AVI as a multiplexer writing header first leaves it: its header
// whole, then the movie list with the chunks given.
Bytes avi(const Bytes& movie)
{
  const Bytes header = list("LIST", "hdrl", chunk("avih", Bytes(56, 0)), true);
  Bytes body = header;
  append(body, chunk("JUNK", Bytes(100, 0)));
  append(body, list("LIST", "movi", movie));
  return list("RIFF", "AVI ", body);
}

Bytes text(const char* t) { return Bytes(t, t + std::strlen(t)); }

Bytes cut(Bytes b, size_t size)
{
  b.resize(size);
  return b;
}

fg::ByteReader reader(const Bytes& b, uint64_t* bytesRead = nullptr)
{
  return [&b, bytesRead](int64_t at, uint8_t* to, size_t n) -> size_t {
    if (at < 0 || uint64_t(at) >= b.size()) return 0;
    const size_t got = std::min(n, b.size() - size_t(at));
    std::memcpy(to, b.data() + at, got);
    if (bytesRead) *bytesRead += got;
    return got;
  };
}

fg::CutOffHolds holds(const Bytes& b) { return fg::InspectCutOff(reader(b), int64_t(b.size())); }

Bytes fileBytes(const QString& path)
{
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray a = f.readAll();
  return Bytes(a.begin(), a.end());
}

void writeFile(const QString& path, const Bytes& b)
{
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(reinterpret_cast<const char*>(b.data()), qint64(b.size()));
}

// A file ffmpeg makes from its test sources, cut to the share of its bytes.
Bytes made(const QTemporaryDir& dir, const std::string& args, const char* name, double share)
{
  const std::string path = dir.filePath(name).toStdString();
  int status = -1;
  command::run("ffmpeg -v error -y " + args + " " + command::quoted(path), &status);
  EXPECT_EQ(status, 0) << args;
  Bytes b = fileBytes(QString::fromStdString(path));
  EXPECT_FALSE(b.empty()) << args;
  b.resize(size_t(double(b.size()) * share));
  return b;
}

// A process number no process has.
int64_t deadProcess(int nth = 0)
{
  for (int64_t pid = 4190000; pid < 4194304; ++pid)
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH && nth-- == 0) return pid;
  return 0;
}

// A type-1 DV AVI cut off before its header was written: room of zeros,
// then the frames' chunks, of the line systems given (true: 625 lines).
Bytes headerlessDv(const std::vector<bool>& pal, bool lastCut = false)
{
  Bytes b(16900, 0);
  for (size_t i = 0; i < pal.size(); ++i) {
    Bytes f = dvFrame(pal[i], uint8_t(0x20 + i));
    const uint32_t size = uint32_t(f.size());
    if (lastCut && i + 1 == pal.size()) f.resize(5000);
    Bytes c = text("00__");
    put32(c, size);
    append(c, f);
    append(b, c);
  }
  return b;
}
Bytes headerlessDv(int frames, bool lastCut = false) { return headerlessDv(std::vector<bool>(size_t(frames), true), lastCut); }

// An AVI whose header holds a chunk that claims more bytes than the file
// has, the chunks given after it.
Bytes overlongHeader(const Bytes& movie)
{
  Bytes body = list("LIST", "hdrl", chunk("avih", Bytes(56, 0)), true);
  Bytes format = text("strf");
  put32(format, 1000000);
  append(format, Bytes(40, 7));
  append(body, format);
  append(body, list("LIST", "movi", movie));
  return list("RIFF", "AVI ", body);
}

// The frames ffprobe reads in a file's first video stream (-1 when it cannot
// read it).
long probeFrames(const std::string& path, const char* format)
{
  int status = -1;
  const std::string out = command::run(std::string("ffprobe -v error -f ") + format +
                                           " -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                                           "-of csv=p=0 " + command::quoted(path),
                                       &status);
  return status == 0 && !out.empty() ? std::atol(out.c_str()) : -1;
}

TEST(CutOff, TheDvScanReadsAFileDenseWithChunkTagsOnce)
{
  // Tags that are no frame's chunk, eight bytes apart, around two frames,
  // behind the room the header was to take.
  Bytes file(12, 0);
  Bytes dense;
  for (int i = 0; i < 40000; ++i) {
    append(dense, text("00dc"));
    put32(dense, 16);
  }
  append(file, dense);
  const size_t first = file.size() + 8;
  append(file, chunk("00__", dvFrame()));
  append(file, dense);
  const size_t second = file.size() + 8;
  append(file, chunk("00dc", dvFrame()));
  append(file, dense);

  uint64_t read = 0;
  uint32_t frameBytes = 0;
  const std::vector<int64_t> frames = fg::DvScanFrames(reader(file, &read), int64_t(file.size()), &frameBytes);
  EXPECT_EQ(frames, (std::vector<int64_t>{int64_t(first), int64_t(second)}));
  EXPECT_EQ(frameBytes, 144000u);
  // Each byte about once: a block's worth more at most where a read lands.
  EXPECT_LE(read, 2 * file.size()) << file.size();

  read = 0;
  EXPECT_EQ(fg::InspectCutOff(reader(file, &read), int64_t(file.size())), fg::CutOffHolds::DvFrames);
  EXPECT_LE(read, 4 * file.size()) << file.size();
}

TEST(CutOff, WhatACutOffFileHolds)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  Bytes dvAndSound = chunk("00dc", dvFrame());
  append(dvAndSound, chunk("01wb", Bytes(7680, 3)));
  Bytes twoDv = chunk("00__", dvFrame());
  append(twoDv, chunk("00__", dvFrame()));
  Bytes bigClaim = text("00dc");
  put32(bigClaim, 0x7FFFFFF0);
  append(bigClaim, Bytes(1000, 5));
  // An MPEG-2 pack, then a video packet.
  Bytes pack = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xF8};
  Bytes video = {0, 0, 1, 0xE0, 0x03, 0xE8};
  append(video, Bytes(1000, 0x22));
  Bytes program = pack;
  append(program, video);
  Bytes twoDvNtsc = chunk("00__", dvFrame(false));
  append(twoDvNtsc, chunk("00__", dvFrame(false)));
  // An MPEG-2 program stream written in 60,000-byte packets, cut at 40,000
  // bytes: its first packet runs past the cut, and holds whole pictures.
  const Bytes bigPackets = cut(made(dir, "-f lavfi -i testsrc=size=352x288:rate=25:duration=2 -c:v mpeg2video -f vob "
                                         "-packetsize 60000", "big.mpg", 1.0),
                               40000);
  writeFile(dir.filePath("big-cut.mpg"), bigPackets);
  EXPECT_GT(probeFrames(dir.filePath("big-cut.mpg").toStdString(), "mpeg"), 0);

  const struct {
    const char* what;
    Bytes bytes;
    fg::CutOffHolds holds;
  } cases[] = {
      {"no bytes", {}, fg::CutOffHolds::Nothing},
      {"zeros: a preview's room for a header", Bytes(16900, 0), fg::CutOffHolds::Nothing},
      {"type-1 DV before its header", headerlessDv(3, true), fg::CutOffHolds::DvFrames},
      {"type-1 DV before its header, its one frame cut", headerlessDv(1, true), fg::CutOffHolds::Unknown},
      {"AVI of DV frames", avi(twoDv), fg::CutOffHolds::DvFrames},
      {"AVI of DV with its sound beside it", avi(dvAndSound), fg::CutOffHolds::OtherFrames},
      {"AVI of another codec", avi(chunk("00dc", Bytes(5001, 9))), fg::CutOffHolds::OtherFrames},
      {"AVI of sound only", avi(chunk("01wb", Bytes(4000, 9))), fg::CutOffHolds::OtherFrames},
      {"AVI cut in its first frame", cut(avi(chunk("00dc", Bytes(5000, 9))), 400), fg::CutOffHolds::Nothing},
      {"AVI cut in its header", cut(avi(chunk("00dc", Bytes(5000, 9))), 70), fg::CutOffHolds::Nothing},
      {"AVI with an empty frame only", avi(chunk("00dc", {})), fg::CutOffHolds::Nothing},
      {"AVI whose chunk claims more than any frame", avi(bigClaim), fg::CutOffHolds::Unknown},
      {"AVI with bytes that are no chunk", avi(Bytes(64, 0xF3)), fg::CutOffHolds::Unknown},
      {"MPEG program stream", program, fg::CutOffHolds::OtherFrames},
      {"MPEG program stream cut in its first packet", cut(program, 500), fg::CutOffHolds::Nothing},
      {"MPEG-2 program stream of 60,000-byte packets cut at 40,000 bytes", bigPackets, fg::CutOffHolds::OtherFrames},
      {"MPEG program stream cut in a sound packet", [&] {
         Bytes b = pack;
         append(b, {0, 0, 1, 0xC0, 0x20, 0x00});
         append(b, Bytes(400, 0x55));
         return b;
       }(), fg::CutOffHolds::Unknown},
      {"AVI whose header chunk claims more than the file has, before DV frames", overlongHeader(twoDvNtsc),
       fg::CutOffHolds::DvFrames},
      {"AVI whose header chunk claims more than the file has, before frames of another codec",
       overlongHeader(chunk("00dc", Bytes(5001, 9))), fg::CutOffHolds::OtherFrames},
      {"AVI whose header chunk claims more than the file has, and nothing whole behind it",
       overlongHeader(cut(chunk("00dc", Bytes(5001, 9)), 3000)), fg::CutOffHolds::Nothing},

      {"MPEG program stream losing its way", [&] { Bytes b = pack; append(b, Bytes(50, 0x47)); return b; }(),
       fg::CutOffHolds::Unknown},
      {"raw DV", dvFrame(false), fg::CutOffHolds::OtherFrames},
      {"raw DV cut in its first frame", cut(dvFrame(), 60000), fg::CutOffHolds::Nothing},
      {"text", text("# a settings file, cut off\r\n[Capture]\r\nDir=/home\r\n"), fg::CutOffHolds::Unknown},
      // What the outside programs make, cut as a crash cuts them.
      {"MJPEG AVI, three quarters", made(dir, "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -c:v mjpeg", "m.avi", 0.75),
       fg::CutOffHolds::OtherFrames},
      {"MPEG-4 AVI with sound, half",
       made(dir, "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i sine=duration=2 -c:v mpeg4 -c:a pcm_s16le",
            "p.avi", 0.5),
       fg::CutOffHolds::OtherFrames},
      {"MPEG-1 program stream, half",
       made(dir, "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -c:v mpeg1video -f mpeg", "s.mpg", 0.5),
       fg::CutOffHolds::OtherFrames},
      {"uncompressed AVI cut in its header",
       made(dir, "-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -c:v rawvideo -pix_fmt bgr24", "r.avi", 0.001),
       fg::CutOffHolds::Nothing},
  };
  for (const auto& c : cases) EXPECT_EQ(int(holds(c.bytes)), int(c.holds)) << c.what;
}

class CutOffFolder : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  QString path(const QString& name) const { return dir.filePath(name); }
  QString temp(const QString& target, int64_t pid, int n = 1) const
  {
    return path(QStringLiteral("%1.tmp%2.%3").arg(target).arg(pid).arg(n));
  }
  QStringList names() const { return QDir(dir.path()).entryList(QDir::Files | QDir::System, QDir::Name); }
  static int dvFramesIn(const QString& file)
  {
    const Bytes b = fileBytes(file);
    return int(fg::DvScanFrames(reader(b), int64_t(b.size()), nullptr).size());
  }
  QTemporaryDir dir;
};

TEST_F(CutOffFolder, OnlyWhatHoldsNothingGoesAndDvFramesAreRecovered)
{
  const int64_t gone = deadProcess(), gone2 = deadProcess(1);
  ASSERT_NE(gone, 0);
  QTemporaryDir src;
  const Bytes mjpeg =
      made(src, "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -c:v mjpeg", "m.avi", 0.75);
  writeFile(temp("dv.avi", gone), headerlessDv(4, true));
  writeFile(path("taken.avi"), text("the user's own"));
  writeFile(temp("taken.avi", gone), headerlessDv(2));
  writeFile(temp("preview.avi", gone), Bytes(16900, 0));
  writeFile(temp("empty.mpg", gone), {});
  writeFile(temp("take.avi", gone), mjpeg);
  writeFile(temp("odd.dif", gone2), text("what this is, nobody knows"));
  // Not a media file's: never looked at.
  writeFile(temp("notes.ini", gone), {});
  writeFile(path(QStringLiteral("count.avi.tmp%1.x").arg(gone)), {});
  QFile::link(path("taken.avi"), temp("link.avi", gone));

  std::vector<fg::CutOffFile> found = fg::FindCutOffFiles(dir.path().toStdString());
  std::vector<std::string> foundNames;
  for (const auto& f : found) foundNames.push_back(QFileInfo(QString::fromStdString(f.path)).fileName().toStdString());
  const std::string g = std::to_string(gone), g2 = std::to_string(gone2);
  EXPECT_EQ(foundNames, (std::vector<std::string>{"dv.avi.tmp" + g + ".1", "empty.mpg.tmp" + g + ".1",
                                                  "odd.dif.tmp" + g2 + ".1", "preview.avi.tmp" + g + ".1",
                                                  "take.avi.tmp" + g + ".1", "taken.avi.tmp" + g + ".1"}));
  // One file's, one process's.
  ASSERT_EQ(fg::FindCutOffFiles(dir.path().toStdString(), "take.avi").size(), 1u);
  EXPECT_EQ(fg::FindCutOffFiles(dir.path().toStdString(), "take.avi").front().target, path("take.avi").toStdString());
  EXPECT_EQ(fg::FindCutOffFiles(dir.path().toStdString(), std::string(), gone2).size(), 1u);

  std::map<std::string, fg::CutOffResult> results;
  for (const auto& f : found)
    results[QFileInfo(QString::fromStdString(f.target)).fileName().toStdString()] = fg::RecoverCutOffFile(f);
  EXPECT_EQ(results["dv.avi"].outcome, fg::CutOffResult::Recovered);
  EXPECT_EQ(results["dv.avi"].recovered, std::vector<std::string>{path("dv.avi").toStdString()});
  EXPECT_EQ(results["dv.avi"].frames, 3);
  EXPECT_EQ(dvFramesIn(path("dv.avi")), 3);
  EXPECT_EQ(results["taken.avi"].outcome, fg::CutOffResult::Recovered);
  EXPECT_EQ(results["taken.avi"].recovered, std::vector<std::string>{path("taken-recovered.avi").toStdString()});
  EXPECT_EQ(fileBytes(path("taken.avi")), text("the user's own"));
  EXPECT_EQ(results["preview.avi"].outcome, fg::CutOffResult::Removed);
  EXPECT_EQ(results["empty.mpg"].outcome, fg::CutOffResult::Removed);
  EXPECT_EQ(results["take.avi"].outcome, fg::CutOffResult::Left);
  EXPECT_EQ(fileBytes(temp("take.avi", gone)), mjpeg);
  EXPECT_EQ(results["odd.dif"].outcome, fg::CutOffResult::Left);
  EXPECT_EQ(names(), (QStringList{"count.avi.tmp" + QString::number(gone) + ".x", "dv.avi",
                                  "link.avi.tmp" + QString::number(gone) + ".1",
                                  "notes.ini.tmp" + QString::number(gone) + ".1",
                                  "odd.dif.tmp" + QString::number(gone2) + ".1",
                                  "take.avi.tmp" + QString::number(gone) + ".1", "taken-recovered.avi",
                                  "taken.avi"}));
}

// A take whose folder was renamed while it ran is kept in the renamed
// folder, on a disk that holds the writer's kept mark and on one that holds
// none (exFAT, ramfs): the search for cut-off files never takes it, once
// its writer is gone too.
TEST_F(CutOffFolder, AKeptTakeIsNeverACutOffFileWithOrWithoutItsMark)
{
  for (const bool markHeld : {true, false}) {
    SCOPED_TRACE(markHeld ? "mark held" : "no mark on the disk");
    const QString was = path(markHeld ? "with" : "without"), now = was + "-renamed";
    ASSERT_TRUE(QDir().mkpath(was));
    const KLSafeSystemCalls calls = KLSafeSystem();
    if (!markHeld)
      KLSafeSystem().mark = [](int, const char*, const void*, size_t, int) {
        errno = EOPNOTSUPP;
        return -1;
      };
    KLSafePlacement placed;
    {
      KLSafeFile take((was + "/take.avi").toUtf8().constData(), KLSafeRole::Take);
      ASSERT_TRUE(take.file());
      const Bytes frames = headerlessDv(3);
      ASSERT_EQ(std::fwrite(frames.data(), 1, frames.size(), take.file()), frames.size());
      ASSERT_TRUE(QDir().rename(was, now));
      EXPECT_EQ(take.commit(), 0);
      placed = take.placement();
      EXPECT_TRUE(fg::FindCutOffFiles(now.toStdString()).empty());
    }
    KLSafeSystem() = calls;
    EXPECT_EQ(placed.where, KLSafeWhere::Temporary);
    EXPECT_EQ(QFileInfo(QString::fromStdString(placed.path)).absolutePath(), now);
    EXPECT_EQ(fileBytes(QString::fromStdString(placed.path)), headerlessDv(3));
    if (!markHeld) {
      EXPECT_EQ(QFileInfo(QString::fromStdString(placed.path)).fileName(), "take (2).avi");
    }
    EXPECT_TRUE(fg::FindCutOffFiles(now.toStdString()).empty());
  }
}

TEST_F(CutOffFolder, AFileIsALeftoverWhenItsLockIsFreeWhateverItsNumber)
{
  const int64_t gone = deadProcess();
  ASSERT_NE(gone, 0);
  // A writer of another machine or container: its number is free here,
  // and it holds its lock while it writes.
  const Bytes liveBytes = headerlessDv(2);
  writeFile(temp("live.avi", gone), liveBytes);
  tavtest::LockHolder live(temp("live.avi", gone).toStdString(), path("live.avi").toStdString());
  ASSERT_TRUE(live.holding());
  // A writer of this program, at work.
  KLSafeFile own(path("own.avi").toUtf8().constData());
  ASSERT_NE(own.file(), nullptr);
  ASSERT_EQ(std::fwrite("frames", 1, 6, own.file()), 6u);

  const struct {
    const char* target;
    QString temporary;
    Bytes bytes;
    std::vector<int> frames; // of each file recovered, in order
    std::vector<std::string> recovered;
  } cases[] = {
      // This program's number, an earlier run's (a sandbox gives the same
      // number at every start).
      {"mine.avi", temp("mine.avi", getpid(), 7), headerlessDv(3), {3}, {"mine.avi"}},
      {"hdr.avi", temp("hdr.avi", gone), overlongHeader([] {
         Bytes m = chunk("00__", dvFrame());
         append(m, chunk("00__", dvFrame()));
         return m;
       }()),
       {2}, {"hdr.avi"}},
      // Frames of both line systems: each system a file of its own.
      {"sys.avi", temp("sys.avi", gone), headerlessDv({true, true, false, false, false, true}), {3, 3},
       {"sys.avi", "sys-recovered.avi"}},
      // A take and the copy a recovery cut off was making of it: the copy
      // goes, the take gets its own name, whole.
      {"take.avi", temp("take.avi", gone, 1), headerlessDv(4), {4}, {"take.avi"}},
      {"take.avi", temp("take.avi", gone, 2) + ".recover", headerlessDv(2), {}, {}},
  };
  for (const auto& c : cases) writeFile(c.temporary, c.bytes);

  std::vector<std::string> found;
  for (const fg::CutOffFile& f : fg::FindCutOffFiles(dir.path().toStdString()))
    found.push_back(QFileInfo(QString::fromStdString(f.path)).fileName().toStdString());
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(QFileInfo(c.temporary).fileName().toStdString());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);

  // Found before its writer took the lock back: still not touched.
  fg::CutOffFile held{temp("live.avi", gone).toStdString(), path("live.avi").toStdString(), gone};
  EXPECT_EQ(fg::RecoverCutOffFile(held).outcome, fg::CutOffResult::Busy);

  // The copy first, as a name's order may bring it.
  for (auto c = std::rbegin(cases); c != std::rend(cases); ++c) {
    SCOPED_TRACE(c->temporary.toStdString());
    const fg::CutOffFile file{c->temporary.toStdString(), path(c->target).toStdString(), 0,
                              c->temporary.endsWith(".recover")};
    const fg::CutOffResult r = fg::RecoverCutOffFile(file);
    EXPECT_FALSE(QFileInfo::exists(c->temporary));
    if (c->recovered.empty()) {
      EXPECT_EQ(r.outcome, fg::CutOffResult::Removed);
      continue;
    }
    EXPECT_EQ(r.outcome, fg::CutOffResult::Recovered);
    std::vector<std::string> made;
    for (const std::string& m : r.recovered) made.push_back(QFileInfo(QString::fromStdString(m)).fileName().toStdString());
    EXPECT_EQ(made, c->recovered);
    for (size_t i = 0; i < c->frames.size() && i < made.size(); ++i)
      EXPECT_EQ(dvFramesIn(path(QString::fromStdString(made[i]))), c->frames[i]) << made[i];
  }
  EXPECT_FALSE(QFileInfo::exists(path("take-recovered.avi")));

  // Each writer's commit succeeds, the other program's with its bytes whole.
  EXPECT_EQ(own.commit(), 1);
  EXPECT_EQ(fileBytes(path("own.avi")), text("frames"));
  EXPECT_TRUE(live.finish());
  EXPECT_EQ(fileBytes(path("live.avi")), liveBytes);
}

TEST_F(CutOffFolder, TheRecoveryReportsFromItsOwnThreadAndStopsWhenDestroyed)
{
  const int64_t gone = deadProcess();
  ASSERT_NE(gone, 0);
  writeFile(temp("a.avi", gone), headerlessDv(2));
  QTemporaryDir other;
  writeFile(other.filePath(QStringLiteral("b.avi.tmp%1.0").arg(gone)), Bytes(100, 0));

  std::mutex lock;
  std::condition_variable done;
  std::map<uint64_t, std::vector<fg::CutOffResult>> reports;
  std::thread::id reportedOn;
  uint64_t first = 0, second = 0;
  {
    fg::CutOffRecovery recovery([&](uint64_t search, const std::vector<fg::CutOffResult>& results) {
      std::lock_guard<std::mutex> g(lock);
      reports[search] = results;
      reportedOn = std::this_thread::get_id();
      done.notify_all();
    });
    first = recovery.search(dir.path().toStdString());
    second = recovery.search(other.path().toStdString(), "b.avi");
    std::unique_lock<std::mutex> g(lock);
    ASSERT_TRUE(done.wait_for(g, std::chrono::seconds(60), [&] { return reports.size() == 2; }));
  }
  EXPECT_NE(reportedOn, std::this_thread::get_id());
  ASSERT_EQ(reports[first].size(), 1u);
  EXPECT_EQ(reports[first][0].outcome, fg::CutOffResult::Recovered);
  ASSERT_EQ(reports[second].size(), 1u);
  EXPECT_EQ(reports[second][0].outcome, fg::CutOffResult::Removed);

  // Stopped while it works on large takes: each is either recovered whole
  // and reported, or left for the next time, and nothing half made stays.
  for (const char* name : {"large.avi", "larger.avi"}) writeFile(temp(name, gone), headerlessDv(150));
  std::vector<fg::CutOffResult> stopped;
  {
    fg::CutOffRecovery recovery([&](uint64_t, const std::vector<fg::CutOffResult>& results) { stopped = results; });
    recovery.search(dir.path().toStdString());
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  for (const char* name : {"large.avi", "larger.avi"}) {
    SCOPED_TRACE(name);
    const auto told = std::find_if(stopped.begin(), stopped.end(), [&](const fg::CutOffResult& r) {
      return r.file.target == path(name).toStdString();
    });
    if (QFileInfo::exists(temp(name, gone))) {
      EXPECT_FALSE(QFileInfo::exists(path(name)));
      EXPECT_TRUE(told == stopped.end() || told->outcome == fg::CutOffResult::Stopped);
    } else {
      EXPECT_EQ(dvFramesIn(path(name)), 150);
      ASSERT_NE(told, stopped.end());
      EXPECT_EQ(told->outcome, fg::CutOffResult::Recovered);
    }
  }
  // A search told part-way says where it stopped.
  if (!stopped.empty() && (QFileInfo::exists(temp("large.avi", gone)) || QFileInfo::exists(temp("larger.avi", gone)))) {
    EXPECT_EQ(stopped.back().outcome, fg::CutOffResult::Stopped);
  }
  EXPECT_EQ(names().filter(QStringLiteral(".tmp%1.").arg(getpid())), QStringList{});
}

// A writer of another machine on a shared folder: a process of its own
// makes `target` through the one safe writer, writes its bytes, tells its
// new file's name and commits when told to.
class RemoteWriter {
public:
  RemoteWriter(const std::string& target, KLSafeRole role, const Bytes& bytes)
  {
    int told[2], go[2];
    if (::pipe2(told, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      KLSafeFile f(target.c_str(), role);
      const bool written = f.file() && std::fwrite(bytes.data(), 1, bytes.size(), f.file()) == bytes.size() &&
                           std::fflush(f.file()) == 0;
      const std::string name = written ? f.tempName() : std::string();
      if (::write(told[1], name.c_str(), name.size() + 1) != ssize_t(name.size() + 1)) ::_exit(2);
      char c = 0;
      if (::read(go[0], &c, 1) != 1) ::_exit(3);
      ::_exit(written && f.commit() == 1 ? 0 : 1);
    }
    ::close(told[1]);
    ::close(go[0]);
    m_go = go[1];
    char c = 0;
    while (::read(told[0], &c, 1) == 1 && c) m_temp += c;
    ::close(told[0]);
  }
  ~RemoteWriter() { finish(); }
  const std::string& temp() const { return m_temp; }
  // Lets it commit: its exit code, 0 when the commit succeeded.
  int finish()
  {
    if (m_pid <= 0) return -1;
    (void)!::write(m_go, "c", 1);
    ::close(m_go);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  pid_t m_pid = -1;
  int m_go = -1;
  std::string m_temp;
};

// How the share keeps its locks: two FUSE mounts of one folder, or the
// folder itself with what a claim learns from the system put in place.
enum class Share { TwoFuseMounts, FuseSeen, NfsNolockSeen, NoLocksSeen };

unsigned long g_seenType = 0;
std::string g_seenTable;
int seenStatfs(int fd, struct statfs* st)
{
  const int r = ::fstatfs(fd, st);
  st->f_type = decltype(st->f_type)(g_seenType);
  return r;
}
// The lock as a share grants it to the other machine: whoever holds it.
int grantedLock(int, struct flock*) { return 0; }

class SharedFolder : public ::testing::TestWithParam<Share> {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(dir.isValid());
    if (GetParam() == Share::TwoFuseMounts) {
      mounts = std::make_unique<tavtest::TwoMounts>(dir.path().toStdString());
      if (!mounts->ready()) GTEST_SKIP() << mounts->why();
      shared = mounts->shared(), one = mounts->one(), two = mounts->two();
      return;
    }
    shared = one = two = dir.path().toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(shared.c_str(), &st), 0);
    g_seenTable = dir.filePath("mountinfo").toStdString();
    const std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    writeFile(QString::fromStdString(g_seenTable),
              text(("52 27 " + dev + " / " + shared + " rw - nfs srv:/x rw,vers=3,nolock,local_lock=all\n").c_str()));
    KLSafeSystem().mountTable = g_seenTable.c_str();
    KLSafeSystem().statfs = seenStatfs;
    KLSafeSystem().lock = GetParam() == Share::NoLocksSeen ? tavtest::noLocks : grantedLock;
    g_seenType = GetParam() == Share::NfsNolockSeen ? 0x6969 : GetParam() == Share::FuseSeen ? 0x65735546 : 0xEF53;
  }
  static std::string name(const std::string& path) { return path.substr(path.rfind('/') + 1); }
  std::vector<std::string> listing() const
  {
    std::vector<std::string> names;
    for (const QString& n : QDir(QString::fromStdString(shared)).entryList(QDir::Files | QDir::System, QDir::Name))
      if (n != "mountinfo") names.push_back(n.toStdString());
    return names;
  }

  QTemporaryDir dir;
  std::unique_ptr<tavtest::TwoMounts> mounts;
  std::string shared, one, two;
  const tavtest::ClaimCallsKept kept;
};

// The other machine's live DV take and export, and a take whose writer is
// gone, on a share that cannot tell whether a writer has ended: its DV
// window's search and recovery and its export's tidy touch none of them and
// name each; both writers then commit whole.
TEST_P(SharedFolder, NothingIsRecoveredOrRemovedWhereTheLockCannotSay)
{
  if (tavRaceChecked) GTEST_SKIP() << "forked writers start threads the race checker cannot follow";
  const Bytes take = headerlessDv(3), movie = text("an export's frames");
  RemoteWriter liveTake(one + "/take.avi", KLSafeRole::Take, take);
  RemoteWriter liveExport(one + "/movie.avi", KLSafeRole::Export, movie);
  ASSERT_FALSE(liveTake.temp().empty());
  ASSERT_FALSE(liveExport.temp().empty());
  const std::string cut = "cut.avi.tmp" + std::to_string(deadProcess()) + ".1";
  writeFile(QString::fromStdString(shared + "/" + cut), headerlessDv(2));
  const std::vector<std::string> before = listing();

  std::vector<std::string> found;
  for (const fg::CutOffFile& f : fg::FindCutOffFiles(two)) {
    EXPECT_TRUE(f.cannotSay) << f.path;
    found.push_back(name(f.path));
  }
  EXPECT_EQ(found, (std::vector<std::string>{cut, name(liveTake.temp())}));

  std::mutex lock;
  std::condition_variable done;
  std::vector<fg::CutOffResult> results;
  bool reported = false;
  {
    fg::CutOffRecovery recovery([&](uint64_t, const std::vector<fg::CutOffResult>& r) {
      std::lock_guard<std::mutex> g(lock);
      results = r;
      reported = true;
      done.notify_all();
    });
    recovery.search(two);
    std::unique_lock<std::mutex> g(lock);
    ASSERT_TRUE(done.wait_for(g, std::chrono::seconds(60), [&] { return reported; }));
  }
  ASSERT_EQ(results.size(), 2u);
  for (const fg::CutOffResult& r : results) {
    EXPECT_EQ(r.outcome, fg::CutOffResult::CannotSay) << r.file.path;
    EXPECT_TRUE(r.recovered.empty());
  }

  std::vector<std::string> said;
  KLSafeTidyExports((two + "/movie").c_str(), &said);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find(name(liveExport.temp())), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("cannot say"), std::string::npos) << said[0];

  EXPECT_EQ(listing(), before);
  EXPECT_EQ(fileBytes(QString::fromStdString(shared + "/" + cut)), headerlessDv(2));
  EXPECT_EQ(liveTake.finish(), 0);
  EXPECT_EQ(liveExport.finish(), 0);
  EXPECT_EQ(fileBytes(QString::fromStdString(shared + "/take.avi")), take);
  EXPECT_EQ(fileBytes(QString::fromStdString(shared + "/movie.avi")), movie);
}

std::string shareName(const ::testing::TestParamInfo<Share>& i)
{
  const char* const names[] = {"TwoFuseMounts", "FuseSeen", "NfsNolockSeen", "NoLocksSeen"};
  return names[int(i.param)];
}
INSTANTIATE_TEST_SUITE_P(Shares, SharedFolder,
                         ::testing::Values(Share::TwoFuseMounts, Share::FuseSeen, Share::NfsNolockSeen,
                                           Share::NoLocksSeen),
                         shareName);

} // namespace
