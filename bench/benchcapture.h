// What the capture benchmarks share: a scratch folder on a memory-backed file
// system, filters made by class id, free pins, and the plain write() run that
// the graph's file is measured against.
#pragma once

#include "klcom.h"
#include "klfilterbase.h"

#include "benchmedian.h"

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

// Made once, under /dev/shm when it can be, named after the first caller's
// tag; BenchRemoveScratch takes it away at the end.
inline const std::string& BenchScratch(const char* tag = "bench")
{
  static const std::string f = [tag] {
    std::string dir = std::string("/dev/shm/") + tag + "-XXXXXX";
    if (mkdtemp(dir.data())) return dir;
    std::string tmp = std::string("/tmp/") + tag + "-XXXXXX";
    return std::string(mkdtemp(tmp.data()) ? tmp : "/tmp");
  }();
  return f;
}

inline void BenchRemoveScratch()
{
  const std::string rm = "rm -rf '" + BenchScratch() + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", BenchScratch().c_str());
}

inline fg::FilterPtr BenchMake(const fg::Guid& clsid)
{
  void* p = nullptr;
  if (fg::failed(fg::CreateInstance(clsid, fg::IID_IBaseFilter, &p)) || !p) return nullptr;
  fg::FilterPtr f = fg::SharedOf(static_cast<fg::Filter*>(p));
  static_cast<fg::Filter*>(p)->Release();
  return f;
}

// The first unconnected pin of the direction, after `skip` of them.
inline fg::Pin* BenchFreePin(fg::Filter* f, fg::PinDirection dir, int skip = 0)
{
  for (int i = 0; i < f->GetPinCount(); ++i)
    if (fg::Pin* p = f->GetPin(i); p && p->QueryDirection() == dir && !p->ConnectedTo() && skip-- == 0) return p;
  return nullptr;
}

inline long long BenchFileSize(const std::string& path)
{
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<long long>(in.tellg()) : 0;
}

// The least the graph's writing could cost: the bytes of a take's file,
// written with plain write() calls of the size the capture path writes and
// synced, timed right after each take inside the take's own loop, so that
// both readings see the same machine. Processor time is the writing
// thread's own: the graph's reading is the whole process's, since it writes
// on its own threads.
//
// Like a take, each pass writes a new file and frees the last one: fresh
// pages cost their allocating and clearing (more on a virtual machine that
// hands freed memory back to its host, and that varies with the host), and
// a reference rewriting pages it already held would leave that cost, and
// its swings, to the graph's side alone.
class BenchPlainWriter {
public:
  BenchPlainWriter(std::string path, size_t chunk) : path_(std::move(path)), chunk_(chunk) {}
  ~BenchPlainWriter() { unlink(path_.c_str()); }
  BenchPlainWriter(const BenchPlainWriter&) = delete;
  BenchPlainWriter& operator=(const BenchPlainWriter&) = delete;

  // Writes the bytes of `model` (the take just made) once, outside the
  // benchmark's timing; false when there is nothing to write.
  bool write(benchmark::State& state, const std::string& model)
  {
    state.PauseTiming();
    const bool ok = load(model) && pass();
    state.ResumeTiming();
    return ok;
  }

  // Its wall and processor time per MB, as counters beside the graph's
  // bytes_per_second.
  void report(benchmark::State& state) const
  {
    if (written_ <= 0) return;
    state.counters["plain_wall_us_per_MB"] = wall_ / written_ * 1e12;
    state.counters["plain_cpu_us_per_MB"] = cpu_ / written_ * 1e12;
  }

private:
  static double threadCpu()
  {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
  }
  static double wall()
  {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  // The same buffer every pass: the take's file is the same size each time.
  bool load(const std::string& model)
  {
    const long long size = BenchFileSize(model);
    if (size <= 0) return false;
    if (size_t(size) == data_.size()) return true;
    std::ifstream in(model, std::ios::binary);
    data_.resize(size_t(size));
    if (!in.read(data_.data(), size)) data_.clear();
    return !data_.empty();
  }

  bool pass()
  {
    const double w = wall(), c = threadCpu();
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    size_t at = 0;
    while (at < data_.size()) {
      const size_t n = std::min(chunk_, data_.size() - at);
      if (pwrite(fd, data_.data() + at, n, off_t(at)) != ssize_t(n)) break;
      at += n;
    }
    const bool synced = fsync(fd) == 0;
    close(fd);
    wall_ += wall() - w;
    cpu_ += threadCpu() - c;
    written_ += double(at);
    return at == data_.size() && synced;
  }

  std::string path_;
  size_t chunk_;
  std::vector<char> data_;
  double wall_ = 0, cpu_ = 0, written_ = 0;
};

// "what: wall graph / plain = r, cpu graph / plain = r (at most <bound>)"
// per MB, from the medians of a graph run that wrote its plain reference
// beside each take.
inline void BenchCaptureRatio(const BenchMedians& m, const char* what, const std::string& graph, double bound)
{
  const BenchTime plain{m.counter(graph, "plain_wall_us_per_MB") * 1e-6, m.counter(graph, "plain_cpu_us_per_MB") * 1e-6};
  BenchMedians::ratio(what, m.MedianPerUnit(graph, "bytes_per_second") * 1e6, plain, bound);
}
