// What the capture benchmarks share: a scratch folder on a memory-backed file
// system, filters made by class id, free pins, and the plain write() run that
// the graph's file is measured against.
#pragma once

#include "klcom.h"
#include "klfilterbase.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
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

// The bytes of the graph's file `model` (made by the benchmark named
// `maker`), written with plain write() calls `chunk` bytes at a time and
// synced: the least the graph's writing could cost.
inline void BenchPlainWrite(benchmark::State& state, const std::string& model, size_t chunk, const char* maker)
{
  std::ifstream in(model, std::ios::binary);
  const std::vector<char> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (all.empty()) {
    state.SkipWithError(("run " + std::string(maker) + " first").c_str());
    return;
  }
  const std::string out = BenchScratch() + "/plain.avi";
  long long bytes = 0;
  for (auto _ : state) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (size_t at = 0; at < all.size();) {
      const size_t n = std::min(chunk, all.size() - at);
      if (write(fd, all.data() + at, n) != ssize_t(n)) break;
      at += n;
    }
    fsync(fd);
    close(fd);
    bytes += static_cast<long long>(all.size());
  }
  state.SetBytesProcessed(bytes);
}
