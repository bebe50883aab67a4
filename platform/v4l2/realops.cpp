// The V4L2 seam over the system's own calls.
#include "klv4l2.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kl::v4l2 {

namespace {

// Carries the V4L2 seam to the kernel: the open, close, ioctl, mmap and munmap calls go straight
// to the system calls of those names, with result and errno left as they are. Only the node
// listing and the poll wrapper add work of their own. No state is kept between calls.
class SystemOps final : public Ops {
public:
  std::vector<std::string> deviceNodes() override {
    std::vector<std::pair<int, std::string>> found;
    if (DIR* dir = ::opendir("/dev")) {
      while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name.size() <= 5 || name.compare(0, 5, "video") != 0 ||
            name.find_first_not_of("0123456789", 5) != std::string::npos)
          continue;
        found.emplace_back(std::atoi(name.c_str() + 5), "/dev/" + name);
      }
      ::closedir(dir);
    }
    // Sorted by number, not by text, so video2 comes before video10; the ordinals in the display
    // names rest on this order.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found)
      out.push_back(std::move(f.second));
    return out;
  }
  int open(const std::string& path, int flags) override { return ::open(path.c_str(), flags); }
  int close(int fd) override { return ::close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
  void* mmap(size_t length, int prot, int flags, int fd, long offset) override {
    return ::mmap(nullptr, length, prot, flags, fd, offset);
  }
  int munmap(void* address, size_t length) override { return ::munmap(address, length); }
  int poll(int fd, short events, int timeoutMs) override {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeoutMs);
    // revents counts only when poll reports the descriptor ready; 0 and -1 pass through unchanged.
    return r > 0 ? p.revents : r;
  }
};

}  // namespace

std::shared_ptr<Ops> RealOps() {
  static std::shared_ptr<Ops> ops = std::make_shared<SystemOps>();
  return ops;
}

}  // namespace kl::v4l2
