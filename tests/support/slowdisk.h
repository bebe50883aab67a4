#pragma once
// A disk of a rate of its own behind the safe writer's sync calls, for every
// copy of the writer in the process (the filter-graph layer's too): whatever
// a sync call sends (the bytes the file grew by since its last one) waits
// at that rate, one call at a time, as a real disk would make it wait. It
// tells what the last sync of the whole file (a close's) had left to send,
// and can refuse the passes made while a file is written, or that last sync.
#include "klsafefile_seam.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

class SlowDisk {
public:
  explicit SlowDisk(double bytesPerSecond) : rate_(bytesPerSecond), was_(KLSafeSystem())
  {
    current().store(this);
    KLSafeStoreCall(KLSafeSystem().sync, [](int fd) {
      std::shared_lock g(gate());
      SlowDisk* disk = current().load();
      return disk ? disk->sync(fd) : ::fsync(fd);
    });
    KLSafeStoreCall(KLSafeSystem().syncRange, [](int fd, off_t offset, off_t bytes, unsigned flags) {
      std::shared_lock g(gate());
      SlowDisk* disk = current().load();
      return disk ? disk->range(fd) : ::sync_file_range(fd, offset, bytes, flags);
    });
  }
  // The flush thread of a file still open may have taken a call of the
  // disk's already: the disk goes only once no call is inside it.
  ~SlowDisk()
  {
    KLSafeStoreCall(KLSafeSystem().sync, was_.sync);
    KLSafeStoreCall(KLSafeSystem().syncRange, was_.syncRange);
    std::unique_lock g(gate());
    current().store(nullptr);
  }
  SlowDisk(const SlowDisk&) = delete;
  SlowDisk& operator=(const SlowDisk&) = delete;

  // An errno value the passes made while a file is written fail with, or
  // that a sync of the whole file fails with (0: they succeed).
  void refuseRanges(int err)
  {
    std::lock_guard g(lock_);
    failRanges_ = err;
  }
  void refuseSyncs(int err)
  {
    std::lock_guard g(lock_);
    failSyncs_ = err;
  }
  // Bytes of the file sent to the disk so far.
  off_t sent(const std::string& path)
  {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    std::lock_guard g(lock_);
    return sent_[st.st_ino];
  }
  // What the last sync of a whole file had left to send, and how many
  // passes were made while files were written.
  off_t leftAtLastSync()
  {
    std::lock_guard g(lock_);
    return left_;
  }
  int ranges()
  {
    std::lock_guard g(lock_);
    return ranges_;
  }

private:
  static std::atomic<SlowDisk*>& current()
  {
    static std::atomic<SlowDisk*> disk{nullptr};
    return disk;
  }
  static std::shared_mutex& gate()
  {
    static std::shared_mutex g;
    return g;
  }
  // Sends what the file grew by: the bytes it took.
  off_t send(int fd)
  {
    struct stat st {};
    if (fstat(fd, &st) != 0) return -1;
    std::lock_guard g(lock_);
    const off_t fresh = st.st_size > sent_[st.st_ino] ? st.st_size - sent_[st.st_ino] : 0;
    sent_[st.st_ino] = st.st_size;
    std::this_thread::sleep_for(std::chrono::duration<double>(double(fresh) / rate_));
    return fresh;
  }
  int sync(int fd)
  {
    if (const int err = refused(failSyncs_)) {
      errno = err;
      return -1;
    }
    const off_t fresh = send(fd);
    std::lock_guard g(lock_);
    left_ = fresh;
    return 0;
  }
  int range(int fd)
  {
    {
      std::lock_guard g(lock_);
      ++ranges_;
    }
    if (const int err = refused(failRanges_)) {
      errno = err;
      return -1;
    }
    send(fd);
    return 0;
  }
  int refused(const int& err)
  {
    std::lock_guard g(lock_);
    return err;
  }

  double rate_;
  KLSafeSystemCalls was_;
  std::mutex lock_;
  std::map<ino_t, off_t> sent_;
  off_t left_ = 0;
  int ranges_ = 0;
  int failRanges_ = 0, failSyncs_ = 0;
};
