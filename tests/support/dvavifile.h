#pragma once
// Type-1 DV AVI files for tests: DV frames made by ffmpeg (a moving test
// pattern with a tone), laid out as one interleaved DV stream ('iavs',
// handler 'dvsd') under an OpenDML super index over standard indexes, the
// way the DV imports read them and ffmpeg and ffprobe accept them.
//
//   auto frames = dvavi::framesOf(dvavi::makeDv(dir + "/x.dif", 5, dvavi::Pal, 48000));
//   dvavi::write(dir + "/x.avi", frames, {});
#include "command.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace dvavi {

using Frame = std::vector<uint8_t>;

enum System { Pal, Ntsc };

using command::quoted;
using command::run;

// A raw DV file of `frames` frames made by ffmpeg: testsrc2, a 440 Hz tone
// at `rate` Hz; 720 x 576 at 25 fps or 720 x 480 at 29.97. "" on failure.
inline std::string makeDv(const std::string& path, int frames, System sys = Pal, int rate = 48000)
{
  const bool pal = sys == Pal;
  char cmd[1024];
  std::snprintf(cmd, sizeof cmd,
                "ffmpeg -v error -y -f lavfi -i testsrc2=size=%s:rate=%s -f lavfi -i "
                "'sine=frequency=440:sample_rate=%d:beep_factor=3' -t %.6f -c:v dvvideo -pix_fmt %s "
                "-ac 2 -f dv %s",
                pal ? "720x576" : "720x480", pal ? "25" : "30000/1001", rate,
                // The muxer needs the sound of every frame it writes: the
                // length, not a frame count, ends the file.
                frames * (pal ? 0.04 : 1001.0 / 30000), pal ? "yuv420p" : "yuv411p",
                quoted(path).c_str());
  int status = -1;
  run(cmd, &status);
  return status == 0 ? path : std::string();
}

// The frames of a raw DV file, each as long as its header says.
inline std::vector<Frame> framesOf(const std::string& difPath)
{
  std::ifstream in(difPath, std::ios::binary);
  const std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Frame> frames;
  for (size_t at = 0; at + 4 <= all.size();) {
    const size_t size = (all[at + 3] & 0x80) ? 144000 : 120000;
    if (at + size > all.size()) break;
    frames.emplace_back(all.begin() + long(at), all.begin() + long(at + size));
    at += size;
  }
  return frames;
}

struct Options {
  uint32_t rate = 25, scale = 1;   // the stream header's dwRate / dwScale
  int framesPerIndex = 0;          // entries of one standard index; 0: all in one
  int junkBefore = 0;              // "JUNK" chunks ahead of the stream list
  bool strayIndexFirst = false;    // an "indx" ahead of the DV stream header
};

namespace detail {

struct Out {
  std::vector<uint8_t> b;
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) { u8(uint8_t(v)), u8(uint8_t(v >> 8)); }
  void u32(uint32_t v) { u16(uint16_t(v)), u16(uint16_t(v >> 16)); }
  void u64(uint64_t v) { u32(uint32_t(v)), u32(uint32_t(v >> 32)); }
  void tag(const char* t) { b.insert(b.end(), t, t + 4); }
  void put32(size_t at, uint32_t v)
  {
    for (int k = 0; k < 4; ++k) b[at + k] = uint8_t(v >> 8 * k);
  }
  void put64(size_t at, uint64_t v) { put32(at, uint32_t(v)), put32(at + 4, uint32_t(v >> 32)); }
  // Opens a chunk (or list); returns where its size goes.
  size_t open(const char* id, const char* listType = nullptr)
  {
    tag(id);
    const size_t at = b.size();
    u32(0);
    if (listType) tag(listType);
    return at;
  }
  void close(size_t sizeAt)
  {
    put32(sizeAt, uint32_t(b.size() - sizeAt - 4));
    if (b.size() & 1) u8(0);
  }
};

inline uint32_t pack(const Frame& f, size_t at, uint8_t header)
{
  if (f.size() < at + 5 || f[at] != header) return 0xFFFFFFFFu;
  return f[at + 1] | f[at + 2] << 8 | f[at + 3] << 16 | uint32_t(f[at + 4]) << 24;
}

} // namespace detail

// The bytes of a type-1 DV AVI file holding the frames.
inline std::vector<uint8_t> build(const std::vector<Frame>& frames, const Options& o = {})
{
  detail::Out w;
  const uint32_t n = uint32_t(frames.size());
  const uint32_t frameSize = frames.empty() ? 144000 : uint32_t(frames[0].size());
  const uint32_t height = frameSize == 144000 ? 576 : 480;
  const int per = o.framesPerIndex > 0 ? o.framesPerIndex : int(n ? n : 1);
  const uint32_t tables = n ? (n + per - 1) / per : 0;

  const size_t riff = w.open("RIFF", "AVI ");
  const size_t hdrl = w.open("LIST", "hdrl");
  const size_t avih = w.open("avih");
  w.u32(uint32_t(1000000.0 * o.scale / o.rate)); // dwMicroSecPerFrame
  w.u32(frameSize * o.rate / o.scale);
  w.u32(0);
  w.u32(0x10); // AVIF_HASINDEX
  w.u32(n);
  w.u32(0);
  w.u32(1);
  w.u32(frameSize);
  w.u32(720);
  w.u32(height);
  for (int k = 0; k < 4; ++k) w.u32(0);
  w.close(avih);
  for (int k = 0; k < o.junkBefore; ++k) {
    const size_t j = w.open("JUNK");
    w.u32(0);
    w.close(j);
  }
  if (o.strayIndexFirst) {
    // Points nowhere: a reader must not take it for the DV stream's index.
    const size_t x = w.open("indx");
    w.u16(4), w.u8(0), w.u8(0), w.u32(1), w.tag("01wb");
    w.u32(0), w.u32(0), w.u32(0);
    w.u64(0xFFFFFFF0u), w.u32(32), w.u32(1);
    w.close(x);
  }
  const size_t strl = w.open("LIST", "strl");
  const size_t strh = w.open("strh");
  w.tag("iavs");
  w.tag("dvsd");
  w.u32(0), w.u16(0), w.u16(0), w.u32(0);
  w.u32(o.scale), w.u32(o.rate), w.u32(0), w.u32(n), w.u32(frameSize), w.u32(0), w.u32(0);
  w.u16(0), w.u16(0), w.u16(720), w.u16(uint16_t(height));
  w.close(strh);
  const size_t strf = w.open("strf");
  // DVINFO: the packs of the first frame.
  const Frame none;
  const Frame& f0 = frames.empty() ? none : frames[0];
  const size_t ch2 = frameSize == 144000 ? 72000 : 60000;
  w.u32(detail::pack(f0, 4323, 0x50)), w.u32(detail::pack(f0, 5603, 0x51));
  w.u32(detail::pack(f0, ch2 + 4323, 0x50)), w.u32(detail::pack(f0, ch2 + 5603, 0x51));
  w.u32(detail::pack(f0, 448, 0x60)), w.u32(detail::pack(f0, 453, 0x61));
  w.u32(0), w.u32(0);
  w.close(strf);
  const size_t indx = w.open("indx");
  w.u16(4), w.u8(0), w.u8(0); // an index of indexes
  w.u32(tables);
  w.tag("00__");
  w.u32(0), w.u32(0), w.u32(0);
  const size_t superEntries = w.b.size();
  for (uint32_t t = 0; t < tables; ++t) w.u64(0), w.u32(0), w.u32(0);
  w.close(indx);
  w.close(strl);
  const size_t odml = w.open("LIST", "odml");
  const size_t dmlh = w.open("dmlh");
  w.u32(n);
  for (int k = 0; k < 61; ++k) w.u32(0);
  w.close(dmlh);
  w.close(odml);
  w.close(hdrl);

  const size_t movi = w.open("LIST", "movi");
  std::vector<size_t> data(n);
  for (uint32_t k = 0; k < n; ++k) {
    const size_t c = w.open("00__");
    data[k] = w.b.size();
    w.b.insert(w.b.end(), frames[k].begin(), frames[k].end());
    w.close(c);
  }
  for (uint32_t t = 0; t < tables; ++t) {
    const uint32_t first = t * uint32_t(per), count = std::min<uint32_t>(uint32_t(per), n - first);
    const size_t at = w.b.size();
    const size_t ix = w.open("ix00");
    w.u16(2), w.u8(0), w.u8(1); // an index of chunks
    w.u32(count);
    w.tag("00__");
    const uint64_t base = data[first] - 8; // the first frame's chunk header
    w.u64(base);
    w.u32(0);
    for (uint32_t k = first; k < first + count; ++k) w.u32(uint32_t(data[k] - base)), w.u32(frameSize);
    w.close(ix);
    const size_t e = superEntries + 16 * t;
    w.put64(e, at);
    w.put32(e + 8, uint32_t(w.b.size() - at));
    w.put32(e + 12, count);
  }
  w.close(movi);
  w.close(riff);
  return w.b;
}

inline bool write(const std::string& path, const std::vector<Frame>& frames, const Options& o = {})
{
  const std::vector<uint8_t> bytes = build(frames, o);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

} // namespace dvavi
