// A take's data on its way to a slow disk, for each writer a capture puts
// its take in place with (the "File Writer" behind the AVI multiplexer, the
// "File Writer" of a stream, the "DV Split Writer", the "Dump" of a .mpg,
// .dv or .dif take, which writes the bytes as they come): the data goes to the
// disk while the take runs, so that the stop, on the thread that stops the
// graph (the window's), has only the last moments' left; every byte is on
// the disk before the file takes its name; and a disk that refuses bytes,
// while the take runs or at its end, ends the take as a failed write does:
// the frames written are kept, and the failure is told.
#include "capturefixture.h"
#include "claimcalls.h"
#include "kldvsplitwriter.h"
#include "klsafefile.h"
#include "klsafefile_seam.h"
#include "slowdisk.h"

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace capfile;

namespace {

constexpr double kDiskRate = 64.0 * 1024 * 1024; // bytes a second

enum class Writer { AviMux, Stream, DvSplit, Dump };
struct Kind {
  Writer writer;
  const char* what;
  const char* name;
};
constexpr Kind kKinds[] = {
    {Writer::AviMux, "File Writer behind the AVI multiplexer", "take.avi"},
    {Writer::Stream, "File Writer of a stream", "take.dif"},
    {Writer::DvSplit, "DV Split Writer", "take.avi"},
    {Writer::Dump, "Dump of an MPEG take", "take.mpg"},
    {Writer::Dump, "Dump of a DV take", "take.dv"},
    {Writer::Dump, "Dump of a DIF take", "take.dif"},
};
void PrintTo(const Kind& k, std::ostream* out) { *out << k.what; }

// A take's graph of one kind, DV frames pushed into it.
struct TakeGraph {
  Writer kind;
  FilterGraph g;
  FilterPtr writer;
  std::shared_ptr<PushSource> source;
  std::unique_ptr<AviCapture> avi;
  std::vector<dvavi::Frame> dv;
  std::vector<long> codes; // the events the graph heard of by the stop
  bool ok = false;

  TakeGraph(Writer k, const std::string& target) : kind(k)
  {
    dv = dvavi::framesOf(dvavi::makeDv(target.substr(0, target.rfind('/')) + "/src.dif", 3));
    if (dv.size() != 3) return;
    if (kind == Writer::AviMux) {
      avi = std::make_unique<AviCapture>(target, true);
      ok = avi->ok;
      return;
    }
    if (kind == Writer::Dump) LoadFilterFromFile(CLSID_Dump, "MSDump.so", &writer);
    else writer = make(kind == Writer::Stream ? CLSID_FileWriter : CLSID_DvSplitWriter);
    source = std::make_shared<PushSource>(kind == Writer::Stream ? streamType() : dvType(), 144000);
    ok = writer && succeeded(g.AddFilter(writer, "File_Writer")) && succeeded(g.AddFilter(source, "source")) &&
         succeeded(dynamic_cast<IFileSinkFilter*>(writer.get())->SetFileName(target, nullptr)) &&
         succeeded(connect(g, source.get(), writer.get()));
    if (ok && kind == Writer::Stream)
      ok = succeeded(dynamic_cast<IFileSinkFilter2*>(writer.get())->SetMode(KL_FILE_KEEP_ON_STOP));
  }
  FilterGraph& graph() { return avi ? avi->g : g; }
  HRESULT frame(int i)
  {
    if (avi) {
      avi->frame(i, i * 40);
      return S_OK;
    }
    return source->push(dv[size_t(i) % dv.size()].data(), 144000, int64_t(i) * 144000, int64_t(i + 1) * 144000);
  }
  std::vector<long> stop()
  {
    graph().Stop();
    codes = events(graph());
    return codes;
  }
  // Whether the take's end told of a failure: the writer's own word (the
  // Dump's is the graph's event).
  bool failed()
  {
    if (kind == Writer::Dump) return std::count(codes.begin(), codes.end(), EC_ERRORABORT) > 0;
    if (IDvSplitWriter* split = dynamic_cast<IDvSplitWriter*>(writer.get())) {
      std::vector<std::string> files;
      return split->GetFiles(&files) != S_OK;
    }
    CaptureFileResult r;
    GetCaptureFileResult(avi ? avi->writer.get() : writer.get(), &r);
    return r.writeFailed;
  }
};

// A take of `frames` frames at a frame each `paceMs`, stopped as the window
// stops it: the errors the graph heard of.
std::vector<long> take(TakeGraph& t, int frames, int paceMs)
{
  EXPECT_EQ(t.graph().Run(), S_OK);
  for (int i = 0; i < frames; ++i) {
    t.frame(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(paceMs));
  }
  return t.stop();
}

class TakeFlush : public ::testing::TestWithParam<Kind> {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(dir.isValid());
    target = dir.filePath(GetParam().name).toStdString();
  }
  QTemporaryDir dir;
  std::string target;
};

INSTANTIATE_TEST_SUITE_P(Writers, TakeFlush, ::testing::ValuesIn(kKinds),
                         [](const auto& info) {
                           const Kind& k = info.param;
                           if (k.writer != Writer::Dump)
                             return std::string(k.writer == Writer::AviMux   ? "AviMux"
                                                : k.writer == Writer::Stream ? "Stream"
                                                                             : "DvSplit");
                           const std::string name = k.name;
                           return "Dump_" + name.substr(name.rfind('.') + 1);
                         });

// Two seconds of DV: the stop has no more than a few frames left to send,
// where the whole take waited for it before; and the file took its name
// only once all of it was on the disk.
TEST_P(TakeFlush, TheDataGoesToTheDiskWhileTheTakeRuns)
{
  SlowDisk disk(kDiskRate);
  TakeGraph t(GetParam().writer, target);
  ASSERT_TRUE(t.ok);
  const std::vector<long> codes = take(t, 50, 40);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), EC_ERRORABORT), 0);
  EXPECT_FALSE(t.failed());
  const off_t size = off_t(bytesOf(target).size());
  ASSERT_GE(size, 50 * 144000);
  EXPECT_GT(disk.ranges(), 0);
  EXPECT_LT(disk.leftAtLastSync(), 10 * 144000) << "of " << size;
  EXPECT_EQ(disk.sent(target), size);
  EXPECT_EQ(framesRead(target), 50);
}

// The disk refuses bytes sent while the take runs (the device gone, a file
// system that ran out of room behind the cache): the take ends there as at
// a failed write, the graph hears of it once, and the frames written stay
// in a file read whole.
TEST_P(TakeFlush, ADiskThatRefusesBytesWhileTheTakeRunsEndsItAndKeepsTheFrames)
{
  for (const int err : {EIO, ENOSPC}) {
    SCOPED_TRACE(err);
    QFile::remove(QString::fromStdString(target));
    SlowDisk disk(kDiskRate);
    TakeGraph t(GetParam().writer, target);
    ASSERT_TRUE(t.ok);
    ASSERT_EQ(t.graph().Run(), S_OK);
    for (int i = 0; i < 10; ++i) t.frame(i);
    disk.refuseRanges(err);
    const int ranges = disk.ranges();
    for (int i = 0; i < 200 && disk.ranges() == ranges; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 10; i < 20; ++i) t.frame(i);
    const std::vector<long> codes = t.stop();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), EC_ERRORABORT), 1);
    EXPECT_TRUE(t.failed());
    // The frames written before (the last of them may make room for the
    // indexes, as at a failed write), not those after.
    const int64_t frames = framesRead(target);
    EXPECT_GE(frames, 9);
    EXPECT_LT(frames, 20) << "the take ended where the disk refused";
    EXPECT_EQ(decodeErrors(target), "");
  }
}

// The disk refuses the last bytes, sent when the take stops: the take is
// kept all the same, and the failure is told.
TEST_P(TakeFlush, ADiskThatRefusesTheLastBytesKeepsTheTakeAndSaysSo)
{
  SlowDisk disk(kDiskRate);
  disk.refuseSyncs(EIO);
  TakeGraph t(GetParam().writer, target);
  ASSERT_TRUE(t.ok);
  take(t, 10, 0);
  EXPECT_TRUE(t.failed());
  EXPECT_EQ(framesRead(target), 10);
  EXPECT_EQ(decodeErrors(target), "");
  // Nothing of the take is left beside it.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
            QStringList({"src.dif", QString::fromLatin1(GetParam().name)}));
}

} // namespace

namespace {

// A take the split size cuts into files: each file goes to the disk while
// it is written, the one the stop puts in place as well as those put in
// place on the way (on the streaming thread).
TEST(SplitTakeFlush, EachFileGoesToTheDiskWhileItIsWritten)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string target = dir.filePath("cut.avi").toStdString();
  SlowDisk disk(kDiskRate);
  TakeGraph t(Writer::DvSplit, target);
  ASSERT_TRUE(t.ok);
  auto* split = dynamic_cast<IDvSplitWriter*>(t.writer.get());
  ASSERT_TRUE(split);
  // About 20 frames a file.
  ASSERT_EQ(split->SetSplitBytes(20 * 144008 + 70000), S_OK);
  take(t, 50, 40);
  std::vector<std::string> files;
  ASSERT_EQ(split->GetFiles(&files), S_OK);
  ASSERT_EQ(files.size(), 3u);
  int64_t frames = 0;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    EXPECT_EQ(disk.sent(f), off_t(bytesOf(f).size()));
    frames += framesRead(f);
  }
  EXPECT_EQ(frames, 50);
  EXPECT_GT(disk.ranges(), 0);
  EXPECT_LT(disk.leftAtLastSync(), 5 * 144000);
}

} // namespace

namespace {

// Another file takes the name of a .mpg, .dv or .dif take while it runs:
// that file stays, and the take goes whole beside it, where the writer's
// record of placements says.
TEST(DumpTake, AFileThatTookTheNameMeanwhileStaysAndTheTakeGoesBesideIt)
{
  for (const char* name : {"take.mpg", "take.dv", "take.dif"}) {
    SCOPED_TRACE(name);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string target = dir.filePath(name).toStdString();
    const std::string beside = target.substr(0, target.rfind('.')) + " (2)" + target.substr(target.rfind('.'));
    const unsigned long long before = KLSafePlacementsMade();
    TakeGraph t(Writer::Dump, target);
    ASSERT_TRUE(t.ok);
    ASSERT_EQ(t.graph().Run(), S_OK);
    for (int i = 0; i < 5; ++i) t.frame(i);
    {
      std::ofstream other(target, std::ios::binary);
      other << "another take";
    }
    for (int i = 5; i < 10; ++i) t.frame(i);
    const std::vector<long> codes = t.stop();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), EC_ERRORABORT), 0);
    EXPECT_EQ(bytesOf(target), "another take");
    EXPECT_EQ(bytesOf(beside).size(), size_t(10 * 144000));
    EXPECT_EQ(framesRead(beside), 10);
    const std::vector<KLSafePlacement> placed = KLSafePlacementsSince(before, target);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].path, beside);
    EXPECT_EQ(placed[0].where, KLSafeWhere::BesideTaken);
  }
}

} // namespace

namespace {

// The writer's placing steps and looks as a case changes them.
int g_stepError = 0;
bool g_onlyFirstStep = false;
std::string g_unlookable;
int stepOrFail(const char* from, const char* to, unsigned flags)
{
  if (g_stepError) {
    errno = g_stepError;
    if (g_onlyFirstStep) g_stepError = 0;
    return -1;
  }
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}
int lookOrFail(const char* path, struct stat* st)
{
  if (g_unlookable == path) {
    errno = EIO;
    return -1;
  }
  return ::lstat(path, st);
}

// Where the writer says it kept the take, and what it told the user.
std::pair<std::vector<std::string>, std::vector<std::string>> keptAndTold(TakeGraph& t)
{
  std::vector<std::string> files, notes;
  if (auto* split = dynamic_cast<IDvSplitWriter*>(t.writer.get())) {
    split->GetFiles(&files);
    split->GetNotes(&notes);
    return {files, notes};
  }
  CaptureFileResult r;
  if (GetCaptureFileResult(t.avi ? t.avi->writer.get() : t.writer.get(), &r) && r.kept) files.push_back(r.file);
  if (!r.note.empty()) notes.push_back(r.note);
  return {files, notes};
}

} // namespace

// A take whose end meets its folder held by another program's flock for
// longer than any commit waits, a placing step that fails once or always,
// or a look at its name that fails: the take's frames are in the folder
// afterwards, where the writer says, and said; neither a recovery's search
// for cut-off takes nor an export's tidy there takes them.
TEST_P(TakeFlush, ATakeWhoseCommitCannotFinishIsKeptAndSaidWhere)
{
  enum Fault { FolderFlocked, StepFailsOnce, EveryStepFails, LookFails };
  for (const Fault fault : {FolderFlocked, StepFailsOnce, EveryStepFails, LookFails}) {
    SCOPED_TRACE(fault);
    QDir(dir.path()).removeRecursively();
    QDir().mkpath(dir.path());
    const tavtest::ClaimCallsKept kept;
    TakeGraph t(GetParam().writer, target);
    ASSERT_TRUE(t.ok);
    int holder = -1;
    if (fault == FolderFlocked) {
      holder = open(dir.path().toLocal8Bit().constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_EQ(flock(holder, LOCK_EX), 0);
    } else if (fault == LookFails) {
      g_unlookable = target;
      KLSafeLstatCall = lookOrFail;
    } else {
      g_stepError = EIO;
      g_onlyFirstStep = fault == StepFailsOnce;
      KLSafePlaceCall = stepOrFail;
    }
    take(t, 9, 0);
    g_stepError = 0;
    g_unlookable.clear();
    if (holder >= 0) close(holder);
    const auto [files, notes] = keptAndTold(t);
    ASSERT_EQ(files.size(), 1u);
    const std::string& file = files[0];
    EXPECT_EQ(framesRead(file), 9) << file;
    EXPECT_EQ(decodeErrors(file), "");
    // Under its own name where the folder was only held; else beside it or
    // under its new name, and the user is told where.
    EXPECT_EQ(file == target, fault == FolderFlocked) << file;
    if (fault != FolderFlocked) {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_NE(notes[0].find(file), std::string::npos) << notes[0];
    }
    EXPECT_TRUE(FindCutOffFiles(dir.path().toStdString(), "", 0).empty());
    std::vector<std::string> done;
    KLSafeTidyExports(target.substr(0, target.rfind('.')).c_str(), &done);
    EXPECT_EQ(framesRead(file), 9) << file;
  }
}

// A split take whose next piece's name holds a user's file: that file stays,
// the piece takes the next free name, and the writer says which names its
// pieces passed and got.
TEST(SplitTakeNames, ThePiecesNamesAreTold)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string target = dir.filePath("cut.avi").toStdString();
  const std::string users = dir.filePath("cut01.avi").toStdString();
  {
    std::ofstream(users, std::ios::binary) << "the user's own";
  }
  TakeGraph t(Writer::DvSplit, target);
  ASSERT_TRUE(t.ok);
  auto* split = dynamic_cast<IDvSplitWriter*>(t.writer.get());
  ASSERT_TRUE(split);
  // About 10 frames a file.
  ASSERT_EQ(split->SetSplitBytes(10 * 144008 + 70000), S_OK);
  take(t, 15, 0);
  std::vector<std::string> files, notes;
  ASSERT_EQ(split->GetFiles(&files), S_OK);
  ASSERT_EQ(split->GetNotes(&notes), S_OK);
  const std::string second = dir.filePath("cut02.avi").toStdString();
  EXPECT_EQ(files, (std::vector<std::string>{target, second}));
  EXPECT_EQ(bytesOf(users), "the user's own");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("'" + second + "'"), std::string::npos) << notes[0];
  EXPECT_NE(notes[0].find("'" + users + "'"), std::string::npos) << notes[0];
}
