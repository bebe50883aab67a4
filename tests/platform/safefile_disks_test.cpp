// The one commit engine on every kind of disk a user saves to: the work
// disk, tmpfs, ramfs (no user attributes), exFAT through FUSE (no second
// names, no exchange, no refusal of a taken name, no user attributes, no
// change time) and a FUSE share. Every role meets the name as it was begun, taken meanwhile
// in each way another program takes it, a file saved under it between the
// commit's looks, its folder renamed, and a step failing: nothing another
// program wrote is lost, the new file is under its name or kept under one
// that no tidy claims, and the next tidy leaves it.
#include "safefile/klsafefile.h"
#include "safefile/klsafefile_seam.h"
#include "filetext.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace fs = std::filesystem;
using filetext::bytes;
using filetext::put;

namespace {

// A disk the table runs on: where its folders go, or why it cannot be had.
struct Disk {
  const char* name;
  std::string root;
  std::string skipped;
};

// A command through the shell, its output to `out` (a file; none: nowhere)
// and with none of this process's other descriptors: a FUSE daemon it
// starts outlives it, and must not hold a pipe another waits on to end.
int run(const std::string& command, const std::string& out = "/dev/null")
{
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    const int in = open("/dev/null", O_RDONLY), to = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
              err = open("/dev/null", O_WRONLY);
    if (in < 0 || to < 0 || err < 0) _exit(127);
    dup2(in, 0), dup2(to, 1), dup2(err, 2);
    closefrom(3);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The disks of the test, mounted when it begins and let go when it ends.
class Disks {
public:
  std::vector<Disk> disks;

  Disks()
  {
    char base[] = "/tmp/safedisks.XXXXXX";
    if (!mkdtemp(base)) return;
    base_ = base;
    disks.push_back({"work disk", tavTestHome() + "/safedisks", {}});
    fs::create_directories(disks.back().root);
    for (const char* type : {"tmpfs", "ramfs"}) {
      const std::string at = base_ + "/" + type;
      fs::create_directories(at);
      if (mount("none", at.c_str(), type, 0, nullptr) == 0) {
        mounted_.push_back(at);
        disks.push_back({type, at, {}});
      } else {
        disks.push_back({type, {}, std::string("mounting ") + type + " was refused: " + std::strerror(errno)});
      }
    }
    disks.push_back(exfat());
    disks.push_back(share());
  }
  ~Disks()
  {
    for (auto at = mounted_.rbegin(); at != mounted_.rend(); ++at) umount2(at->c_str(), MNT_DETACH);
    if (!loop_.empty()) run("losetup -d " + loop_);
    if (!base_.empty()) fs::remove_all(base_);
  }

private:
  // An exFAT image on a loop device, mounted by exfat-fuse.
  Disk exfat()
  {
    Disk d{"exFAT through FUSE", {}, {}};
    const std::string image = base_ + "/exfat.img", at = base_ + "/exfat";
    fs::create_directories(at);
    if (run("command -v mkfs.exfat && command -v mount.exfat-fuse && command -v losetup") != 0) {
      d.skipped = "mkfs.exfat, mount.exfat-fuse or losetup missing (exfatprogs, exfat-fuse)";
      return d;
    }
    if (run("truncate -s 64M " + image) != 0 || run("mkfs.exfat " + image) != 0) {
      d.skipped = "the exFAT image could not be made";
      return d;
    }
    if (run("losetup -f --show " + image, base_ + "/loop") == 0) loop_ = bytes(base_ + "/loop");
    while (!loop_.empty() && (loop_.back() == '\n' || loop_.back() == ' ')) loop_.pop_back();
    if (loop_.empty()) {
      d.skipped = "no loop device could be had for the exFAT image";
      return d;
    }
    return mountedBy(d, "mount.exfat-fuse " + loop_ + " " + at, at);
  }

  // A folder shared through FUSE (bindfs), as a network share shows it.
  Disk share()
  {
    Disk d{"FUSE share (bindfs)", {}, {}};
    const std::string from = base_ + "/shared", at = base_ + "/share";
    fs::create_directories(from);
    fs::create_directories(at);
    if (run("command -v bindfs") != 0) {
      d.skipped = "bindfs missing";
      return d;
    }
    return mountedBy(d, "bindfs " + from + " " + at, at);
  }

  // The disk the command mounts at `at`, or why it cannot be had.
  Disk mountedBy(Disk d, const std::string& command, const std::string& at)
  {
    if (run(command) != 0) {
      d.skipped = std::string("mounting ") + d.name + " was refused";
      return d;
    }
    mounted_.push_back(at);
    d.root = at;
    return d;
  }

  std::string base_, loop_;
  std::vector<std::string> mounted_;
};

std::vector<std::string> listing(const std::string& dir)
{
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What every tidy and search for cut-off files takes: a writer's new file
// under its own name, unless it reads back the kept mark.
bool claimable(const std::string& path)
{
  KLSafeTempName temp;
  return KLSafeTempName::read(fs::path(path).filename().string(), &temp) && !KLSafeIsKept(path.c_str());
}

enum class Meets {
  AsBegun,
  Copy,           // truncated and written, as a copy over it
  RenamedOver,    // another file renamed over it
  InPlace,        // written over in place, its size and time set back
  BeforeLook,     // saved after the check, before the commit's second look
  AfterLook,      // saved after the second look, before the step
  FolderRenamed,
  StepFails,
};
const char* const kMeets[] = {"as begun",         "a copy over it",           "a rename over it",
                              "an in-place rewrite", "saved before the second look", "saved after the second look",
                              "the folder renamed", "every step failing"};

// A look at the target that lets another program save its file there on
// the commit's second look (the first is the check), before or after it.
std::string g_target;
int g_looks = 0;
bool g_saveBefore = false;
void saveOthers()
{
  const std::string part = g_target + ".part";
  put(part, "OTHER");
  ::rename(part.c_str(), g_target.c_str());
}
int racingLook(const char* path, struct stat* st)
{
  if (g_target != path || ++g_looks != 2) return ::lstat(path, st);
  if (g_saveBefore) saveOthers();
  const int r = ::lstat(path, st);
  if (!g_saveBefore) saveOthers();
  return r;
}
int failingPlace(const char*, const char*, unsigned)
{
  errno = EIO;
  return -1;
}

struct SeamKept {
  const KLSafeSystemCalls calls = KLSafeSystem();
  ~SeamKept()
  {
    KLSafeSystem() = calls;
    g_target.clear();
    g_looks = 0;
  }
};

} // namespace

TEST(SafeFileDisks, OneEngineKeepsEveryonesFileOnEveryDisk)
{
  struct Role {
    KLSafeRole role;
    const char* name;
    bool set = false; // an export of two files committed as one: "<name>" and "<name>.idx"
  };
  const Role roles[] = {{KLSafeRole::Document, "document"},
                        {KLSafeRole::Take, "take"},
                        {KLSafeRole::Export, "export"},
                        {KLSafeRole::Export, "export set", true},
                        {KLSafeRole::Recovery, "recovery"}};
  int ran = 0;
  std::string skipped;
  const Disks mounted;
  for (const Disk& disk : mounted.disks) {
    if (disk.root.empty()) {
      skipped += std::string(disk.name) + ": " + disk.skipped + "\n";
      continue;
    }
    ++ran;
    for (const Role& r : roles)
      for (int m = 0; m <= int(Meets::StepFails); ++m)
        for (const bool older : {false, true}) {
          const Meets meets = Meets(m);
          if (!older && (meets == Meets::InPlace || meets == Meets::Copy)) continue;
          SCOPED_TRACE(testing::Message() << disk.name << ", " << r.name << ", " << kMeets[m]
                                          << (older ? ", over an older file" : ""));
          const bool keepsOthers = KLSafePolicyOf(r.role).placement == KLSafePolicy::Placement::KeepOthers;
          std::string dir = disk.root + "/case";
          fs::remove_all(dir);
          fs::remove_all(dir + "-renamed");
          fs::create_directories(dir);
          std::string target = dir + "/clip.avi";
          if (older) put(target, "older");
          struct stat was {};
          ::lstat(target.c_str(), &was);
          const SeamKept seam;
          int result = -1;
          std::vector<KLSafePlacement> placements;
          {
            std::vector<std::unique_ptr<KLSafeFile>> files;
            std::vector<KLSafeFile*> all;
            for (const std::string& name : r.set ? std::vector<std::string>{target, target + ".idx"}
                                                 : std::vector<std::string>{target}) {
              files.push_back(std::make_unique<KLSafeFile>(name.c_str(), r.role));
              all.push_back(files.back().get());
              ASSERT_TRUE(all.back()->file()) << std::strerror(errno);
              std::fputs("new", all.back()->file());
            }
            // A disk's times tell a write apart only once its clock has
            // moved on from the writer's beginning (ramfs: a tick of the
            // scheduler's clock); another program's write comes later.
            if (meets == Meets::Copy || meets == Meets::InPlace)
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
            switch (meets) {
            case Meets::AsBegun:
              break;
            case Meets::Copy:
              put(target, "OTHER");
              break;
            case Meets::RenamedOver:
              g_target = target;
              saveOthers();
              break;
            case Meets::InPlace: {
              const int fd = open(target.c_str(), O_WRONLY);
              ASSERT_GE(fd, 0);
              ASSERT_EQ(pwrite(fd, "OTHER", 5, 0), 5);
              const struct timespec times[2] = {was.st_atim, was.st_mtim};
              futimens(fd, times);
              close(fd);
              break;
            }
            case Meets::BeforeLook:
            case Meets::AfterLook:
              g_target = target;
              g_saveBefore = meets == Meets::BeforeLook;
              KLSafeSystem().look = racingLook;
              break;
            case Meets::FolderRenamed:
              ASSERT_EQ(::rename(dir.c_str(), (dir + "-renamed").c_str()), 0);
              dir += "-renamed";
              target = dir + "/clip.avi";
              break;
            case Meets::StepFails:
              KLSafeSystem().place = failingPlace;
              break;
            }
            errno = 0;
            result = r.set ? KLSafeCommitAll(all.data(), all.size()) : all[0]->commit();
            KLSafeSystem() = seam.calls;
            for (const KLSafeFile* f : all) placements.push_back(f->placement());
          }
          const KLSafePlacement& placed = placements[0];
          // What another program wrote: under the name, never lost.
          const bool othersWrote = meets != Meets::AsBegun && meets != Meets::FolderRenamed &&
                                   meets != Meets::StepFails && !(meets == Meets::AfterLook && !keepsOthers);
          const std::string others = othersWrote ? "OTHER" : older ? "older" : "";
          const std::vector<std::string> before = listing(dir);
          if (!keepsOthers) {
            // The last writer wins; a failed step leaves the name as it was.
            const bool wins = meets != Meets::StepFails && meets != Meets::FolderRenamed;
            EXPECT_EQ(result, wins ? 1 : 0);
            if (wins) {
              EXPECT_EQ(bytes(target), "new");
            }
            if (meets == Meets::StepFails) {
              EXPECT_EQ(placed.where, KLSafeWhere::Nowhere);
              EXPECT_EQ(fs::exists(target), older);
              EXPECT_EQ(listing(dir).size(), older ? 1u : 0u);
            }
            continue;
          }
          // The file the name held as the writer began may give way to the
          // new one; any other stays.
          EXPECT_EQ(result, placed.where == KLSafeWhere::Target ? 1 : 0);
          if (placed.where != KLSafeWhere::Target) {
            if (othersWrote || older) {
              EXPECT_EQ(bytes(target), others);
            } else {
              EXPECT_FALSE(fs::exists(target));
            }
          }
          if (othersWrote) {
            EXPECT_EQ(bytes(target), "OTHER");
          }
          // Every file of the commit kept whole where its placement says,
          // in the folder where it is now, under a name no tidy claims.
          for (const KLSafePlacement& p : placements) {
            ASSERT_NE(p.where, KLSafeWhere::Nowhere);
            EXPECT_EQ(p.where, placed.where);
            EXPECT_EQ(bytes(p.path), "new") << p.path;
            EXPECT_EQ(fs::path(p.path).parent_path().string(), dir) << p.path;
            EXPECT_FALSE(claimable(p.path)) << p.path;
            if (p.where != KLSafeWhere::Target) {
              EXPECT_NE(KLSafePlacementText(p).find(p.path), std::string::npos) << KLSafePlacementText(p);
            }
          }
          // The next export's tidy there leaves everything as it is.
          std::vector<std::string> done;
          KLSafeTidyExports((dir + "/clip").c_str(), &done);
          EXPECT_EQ(listing(dir), before) << testing::PrintToString(done);
        }
  }
  if (!skipped.empty()) std::fprintf(stderr, "Disks not tried:\n%s", skipped.c_str());
  EXPECT_GT(ran, 0);
}
