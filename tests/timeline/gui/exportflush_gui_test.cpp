// A large export's data on its way to a slow disk: the window answers all
// along, the close included, quiet and beside a busy process per processor;
// every byte is on the disk before the file takes its name; and a disk that
// fails while the export writes fails the export.
//
// The disk is the safe writer's own seam: whatever sync call sends the data
// written since the last one waits for it at the disk's rate, one call at a
// time, as a real disk would make it wait. Left to the close, a saver's whole
// file waits there at once.
#include "bodyfixture.h"
#include "busyload.h"
#include "filetext.h"
#include "stallprobe.h"
#include "taskprio.h"

#include "shell/klasker.h"
#include "core/klformats.h"
#include "core/klthreadprio.h"
#include "core/kloutputpreset.h"
#include "core/klshell.h"
#include "host/klsvc_context.h"
#include "host/klsvc_picsound.h"
#include "platform/safefile/klsafefile.h"
#include "platform/safefile/klsafefile_seam.h"
#include "timeline/klexportjob_gui.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kFrames = 96;
constexpr size_t kFrameBytes = 256 * 1024;
constexpr auto kFrameWork = std::chrono::milliseconds(25); // the saver's coding of a frame
constexpr double kDiskRate = 16.0 * 1024 * 1024;           // bytes a second

// The slow disk: per file, the bytes already sent.
struct SlowDisk {
  std::mutex lock;
  std::map<ino_t, off_t> sent;
  int failRanges = 0; // errno the syncs during the export fail with
  int ranges = 0;     // syncs made while the file was written
  TavTaskPriority ranger; // the priority of the thread that made the last

  int send(int fd)
  {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    std::lock_guard g(lock);
    const off_t fresh = st.st_size - sent[st.st_ino];
    sent[st.st_ino] = st.st_size;
    std::this_thread::sleep_for(std::chrono::duration<double>(double(fresh) / kDiskRate));
    return 0;
  }
} *g_disk = nullptr;

int slowSync(int fd) { return g_disk->send(fd); }
int slowRange(int fd, off_t, off_t, unsigned)
{
  {
    std::lock_guard g(g_disk->lock);
    ++g_disk->ranges;
    g_disk->ranger = tavTaskPriority(pid_t(gettid()));
  }
  if (g_disk->failRanges) {
    errno = g_disk->failRanges;
    return -1;
  }
  return g_disk->send(fd);
}

// Writes a frame's worth of bytes after each pull, as a DV saver does, and
// commits the file through the safe writer.
void bulkSaver(KLInstance* inst, KLMedia* media, KLFrameSource get, void* job)
{
  KLSafeFile out(media->path, KLSafeRole::Export);
  if (!out.file()) {
    klsvc::KLSetLocalError(inst, "File write error");
    return;
  }
  const std::vector<char> frame(kFrameBytes, 'x');
  for (int i = 0; i < kFrames; ++i) {
    KLPicture* pic = get(inst, job, media->start + i / inst->FrameRate);
    if (!pic) return;
    klsvc::KLPicFree(pic);
    std::this_thread::sleep_for(kFrameWork);
    if (std::fwrite(frame.data(), 1, frame.size(), out.file()) != frame.size()) {
      klsvc::KLSetLocalError(inst, "File write error");
      return;
    }
  }
  if (!out.commit()) klsvc::KLSetLocalError(inst, "File write error");
}

class ExportFlush : public body::BodyTest {
protected:
  void SetUp() override
  {
    BodyTest::SetUp();
    g_disk = &disk;
    savedSync = KLSafeSyncCall;
    savedRange = KLSafeSyncRangeCall;
    KLSafeStoreCall(KLSafeSyncCall, &slowSync);
    KLSafeStoreCall(KLSafeSyncRangeCall, &slowRange);
    KLAskerSet(&asker);
    savedShell = KLShell();
    KLShellServices shell = savedShell;
    shell.statusMessage = [](const char*) {};
    KLShellInstall(&shell);
    format = KLOutputFormatNew("Bulk Test");
    std::snprintf(format->fileExt, sizeof format->fileExt, "%s", "bulk");
    format->VideoSaver = bulkSaver;
    preset = KLOutputPresetNew("Default");
    preset->Flags = 1;
    preset->Width = 16;
    preset->Height = 8;
    preset->Aspect = 1.0;
    preset->Timebase = 25;
    std::snprintf(preset->FileName, sizeof preset->FileName, "%s/out", tavTestHome().c_str());
    target = tavTestHome() + "/out.bulk";
    p = newTimeline(1);
    e2e::gradient(e2e::track(p, 0), 0, 8, 0, 0.25, 255, 0, 0, 0, 0, 255);
  }
  void TearDown() override
  {
    KLSafeStoreCall(KLSafeSyncCall, savedSync);
    KLSafeStoreCall(KLSafeSyncRangeCall, savedRange);
    g_disk = nullptr;
    KLOutputPresetFree(preset);
    KLOutputFormatFree(format);
    KLShellInstall(&savedShell);
    KLAskerSet(nullptr);
    BodyTest::TearDown();
  }
  // The export of every frame, with the window's longest stall.
  qint64 exportAll()
  {
    std::optional<BusyLoad> load;
    if (loaded) load.emplace();
    StallProbe probe;
    probe.start();
    job.prepare(format, p->tracks, preset, 0, kFrames / 25.0);
    job.execute();
    probe.stop();
    return probe.longestMs();
  }
  void exportLarge();

  // The export runs beside a busy process per processor.
  bool loaded = false;
  SlowDisk disk;
  int (*savedSync)(int) = nullptr;
  int (*savedRange)(int, off_t, off_t, unsigned) = nullptr;
  KLExportJob job;
  KLOutputFormatEntry* format = nullptr;
  KLOutputPreset* preset = nullptr;
  KLProject* p = nullptr;
  std::string target;
  body::Answers asker{0};
  KLShellServices savedShell{};
};

// The window's longest stall over the whole export, the close included;
// the file whole, every byte of it on the disk before it took its name.
void ExportFlush::exportLarge()
{
  const qint64 stall = exportAll();
  RecordProperty("longestStallMs", int(stall));
  EXPECT_EQ(job.status.toStdString(), "Export complete") << asker.texts.join(QStringLiteral(" / ")).toStdString();
  EXPECT_LE(stall, StallProbe::boundMs());
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t(kFrames * kFrameBytes));
  EXPECT_EQ(disk.sent[st.st_ino], st.st_size);
}

class LoadedExportFlush : public ExportFlush {
protected:
  void SetUp() override
  {
    ExportFlush::SetUp();
    loaded = true;
  }
};

TEST_F(ExportFlush, TheWindowAnswersWhileTheDataGoesToTheDisk) { exportLarge(); }
TEST_F(LoadedExportFlush, TheWindowAnswersWhileTheDataGoesToTheDisk) { exportLarge(); }

// A write the disk refuses while the export goes on (the file system full,
// the device gone) reaches the user, however the close's own sync fares,
// and the file of the export's name keeps its bytes.
TEST_F(ExportFlush, ADiskThatFailsDuringTheExportFailsIt)
{
  const std::string older = "older bytes";
  filetext::put(target, older);
  for (const int err : {EIO, ENOSPC}) {
    SCOPED_TRACE(err);
    disk.failRanges = err;
    asker.texts.clear();
    exportAll();
    EXPECT_EQ(job.status.toStdString(), "Export failed.");
    EXPECT_EQ(asker.texts.size(), 1);
    EXPECT_TRUE(filetext::bytes(target) == older) << "the older file kept";
  }
}

// A writer at the render workers' low priority has its data sent at the
// program's normal one: a busy machine barely runs the low one, and the
// close would find everything still to do.
TEST_F(ExportFlush, TheDataGoesToTheDiskAtTheNormalPriority)
{
  std::thread writer([&] {
    KLThreadLowPriority();
    KLSafeFile out(target.c_str(), KLSafeRole::Export);
    ASSERT_TRUE(out.file());
    std::fputs("bytes", out.file());
    std::fflush(out.file());
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard g(disk.lock);
        if (disk.ranges) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(out.commit(), 1);
  });
  writer.join();
  EXPECT_GT(disk.ranges, 0);
  EXPECT_EQ(disk.ranger, tavTaskPriority(getpid())) << "the main thread's";
}

} // namespace
