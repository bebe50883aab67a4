// Reading type-1 DV AVI files: the chunk walk to the DV stream's super
// index, frames found through the standard indexes, pictures decoded by the
// DV codec, and sound assembled from the frames with a carry-over between
// segments.
#include "dvwrap.h"
#include "kldvread.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace kldvwrap {

namespace {

constexpr uint32_t fourcc(const char (&s)[5]) { return s[0] | s[1] << 8 | s[2] << 16 | uint32_t(s[3]) << 24; }
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }

bool seek(FILE* f, uint64_t at) { return at <= uint64_t(INT64_MAX) && fseeko(f, off_t(at), SEEK_SET) == 0; }

// Bytes from `at` to the end of the file.
uint64_t remaining(uint64_t end, uint64_t at) { return at < end ? end - at : 0; }

// Reads up to `size` bytes at `at`, as far as the file holds them; the rest
// stays zero.
std::vector<uint8_t> readBlock(FILE* f, uint64_t end, uint64_t at, uint64_t size)
{
  std::vector<uint8_t> data(std::min(size, remaining(end, at)));
  if (!data.empty() && seek(f, at)) (void)std::fread(data.data(), 1, data.size(), f);
  return data;
}

void fail(KLInstance* inst, const char* text) { inst->Services->KLSetLocalError(inst, text); }

Handle* openFile(KLInstance* inst, KLMedia* media)
{
  const std::string name = klio::MediaText(inst, media, 0, "fullfname");
  if (name.empty()) return nullptr;
  auto* h = new (std::nothrow) Handle;
  if (!h) return nullptr;
  h->f = std::fopen(name.c_str(), "rb");
  if (!h->f || !ReadLayout(h->f, &h->layout)) {
    delete h;
    return nullptr;
  }
  return h;
}

// The first frame with its sound: the audio parameters, and whether the
// frame's sound can be read at all.
bool readFirstFrame(Handle* h)
{
  for (const StdIndex& t : h->layout.tables) {
    if (t.entries.empty()) continue;
    if (t.entries[0].offset != 0 && t.entries[0].size <= klio::DvFrameAudio::kFrameBytes && seek(h->f, t.base + t.entries[0].offset))
      (void)std::fread(h->audio.buffer(), 1, t.entries[0].size, h->f);
    break;
  }
  h->audio.readAudioInfo(&h->info);
  h->audioRate = h->info.rate ? h->info.rate : 32000;
  h->decoded.assign(klio::DvFrameAudio::kOutputBytes, 0);
  h->carry = h->carryAt = 0;
  return h->audio.extractAudio(h->decoded.data()) >= 0;
}

} // namespace

Handle::~Handle()
{
  // A read under way ends before the file closes.
  ahead.reset();
  if (f) std::fclose(f);
}

namespace {

// The read-ahead's work on its thread: frame n read whole into its own
// buffer and decoded as the caller would decode it. False for any frame the
// caller's own read would not fill from the file alone (a short or failed
// read, a frame smaller than its size): the caller then reads it itself,
// with whatever text or picture that gives.
bool readAhead(Handle* h, int64_t n, AheadFrame& a)
{
  const Layout& l = h->layout;
  IndexEntry e;
  uint64_t base;
  if (!FindFrame(l, n, &e, &base) || e.size < uint32_t(l.frameSize) ||
      e.size > uint32_t(klio::DvFrameAudio::kFrameBytes) || !seek(h->f, base + e.offset))
    return false;
  a.bytes.resize(e.size);
  if (std::fread(a.bytes.data(), 1, e.size, h->f) != e.size) {
    std::clearerr(h->f);
    return false;
  }
  a.size = e.size;
  a.pixels.resize(size_t(l.width) * l.height * 4);
  h->decoder.decode(a.bytes.data(), l.frameSize, a.pixels.data() + size_t(l.width) * (l.height - 1) * 4,
                    -4 * ptrdiff_t(l.width), l.width, l.height);
  return true;
}

// Waits for the read-ahead's work: the file and decoder are the caller's
// again.
void settle(Handle* h)
{
  if (h->ahead) h->ahead->pause();
}

// Frame n from the read-ahead, its bytes put in the handle's buffer as a
// read of the caller's own would leave them; false when it holds another.
bool takeAhead(Handle* h, int64_t n)
{
  h->taken = h->ahead ? h->ahead->take(n) : nullptr;
  if (!h->taken || !h->taken->ok) return false;
  std::memcpy(h->audio.buffer(), h->taken->bytes.data(), h->taken->size);
  return true;
}

// After frame n was decoded: the next one is read ahead when the frames
// come in order.
void decoded(Handle* h, int64_t n)
{
  const bool inOrder = n == h->lastDecoded + 1;
  h->lastDecoded = n;
  if (!inOrder || !KLReadAheadEnabled() || n + 1 >= h->layout.frameCount) return;
  if (!h->ahead)
    h->ahead = std::make_unique<KLReadAhead<AheadFrame>>(1, [h](int64_t k, AheadFrame& a) {
      a.ok = readAhead(h, k, a);
      return a.ok;
    });
  // No thread to spare: frames are read on request.
  if (!h->ahead->start(n + 1, h->layout.frameCount)) h->ahead.reset();
}

} // namespace

bool ReadLayout(FILE* f, Layout* out)
{
  if (fseeko(f, 0, SEEK_END) != 0) return false;
  const off_t endPos = ftello(f);
  if (endPos < 0 || fseeko(f, 0, SEEK_SET) != 0) return false;
  const uint64_t end = uint64_t(endPos);
  uint8_t head[12];
  if (std::fread(head, 1, 12, f) != 12 || le32(head) != fourcc("RIFF") || le32(head + 8) != fourcc("AVI "))
    return false;

  Layout l;
  bool dv = false;
  std::vector<uint8_t> super;
  bool found = false;
  uint64_t p = 12;
  for (int count = 100; --count > 0 && !found;) {
    uint8_t c[8];
    if (!seek(f, p) || std::fread(c, 1, 8, f) != 8) return false;
    const uint32_t id = le32(c), size = le32(c + 4);
    if (id == fourcc("LIST")) {
      // Every list is entered: its sub-chunks follow its type.
      p += 12;
      continue;
    }
    if (id == fourcc("strh")) {
      std::memset(l.strh, 0, sizeof l.strh);
      (void)std::fread(l.strh, 1, std::min<size_t>(48, size), f);
      if (le32(l.strh + 4) == fourcc("dvsd")) {
        const uint32_t scale = le32(l.strh + 20), rate = le32(l.strh + 24);
        if (!scale || !rate) return false;
        l.rate = double(rate) / double(scale);
        dv = true;
      }
    } else if (id == fourcc("indx") && dv) {
      super = readBlock(f, end, p + 8, size);
      found = true;
    }
    p += 8 + uint64_t(size) + (size & 1);
  }
  if (!found) return false;

  const uint32_t entries = super.size() >= 24 ? std::min<uint64_t>(le32(super.data() + 4), (super.size() - 24) / 16) : 0;
  // Every entry of a standard index takes 8 bytes of the file: entries
  // beyond that many are no index of this file, however often a damaged
  // super index names the same standard index.
  uint64_t budget = end / 8;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint8_t* e = super.data() + 24 + 16 * i;
    const uint64_t at = le64(e) + 8, size = le32(e + 8);
    StdIndex t;
    const std::vector<uint8_t> head = readBlock(f, end, at, std::min<uint64_t>(size, 24));
    if (head.size() >= 24) {
      t.base = le64(head.data() + 12);
      const uint64_t n = std::min({uint64_t(le32(head.data() + 4)), (size - 24) / 8, budget});
      const std::vector<uint8_t> data = readBlock(f, end, at + 24, 8 * n);
      t.entries.resize(n);
      for (uint64_t k = 0; k < n; ++k)
        t.entries[k] = 8 * k + 8 <= data.size() ? IndexEntry{le32(data.data() + 8 * k), le32(data.data() + 8 * k + 4)}
                                                : IndexEntry{0, 0};
      budget -= n;
    }
    l.frameCount += int64_t(t.entries.size());
    l.tables.push_back(std::move(t));
  }
  const bool pal = l.rate <= 25;
  l.frameSize = pal ? 144000 : 120000;
  l.width = 720;
  l.height = pal ? 576 : 480;
  l.duration = double(l.frameCount) / l.rate;
  *out = std::move(l);
  return true;
}

bool FindFrame(const Layout& l, int64_t n, IndexEntry* e, uint64_t* base)
{
  if (n < 0) return false;
  int64_t before = 0;
  for (const StdIndex& t : l.tables) {
    const int64_t count = int64_t(t.entries.size());
    if (n < before + count) {
      *e = t.entries[size_t(n - before)];
      *base = t.base;
      return e->offset != 0;
    }
    before += count;
  }
  return false;
}

int ReadFrame(Handle* h, int64_t n)
{
  IndexEntry e;
  uint64_t base;
  if (!FindFrame(h->layout, n, &e, &base)) return 0;
  if (e.size > uint32_t(klio::DvFrameAudio::kFrameBytes) || !seek(h->f, base + e.offset)) return -1;
  const size_t got = std::fread(h->audio.buffer(), 1, e.size, h->f);
  return got == 0 || std::ferror(h->f) ? (std::clearerr(h->f), -1) : 1;
}

// --- callbacks ---------------------------------------------------------------

int Probe(KLInstance* inst, KLMedia* media)
{
  Handle* h = openFile(inst, media);
  if (!h) return 0;
  const Layout& l = h->layout;
  klio::ProbeWriteVideo(inst, media, {32, l.width, l.height, l.rate, l.duration});
  const bool sound = readFirstFrame(h);
  if (sound) klio::ProbeWriteAudio(inst, media, {h->audioRate, 2, 2, l.duration});
  delete h;
  return sound ? 1 : 0;
}

void* VideoOpen(KLInstance* inst, KLMedia* media) { return openFile(inst, media); }

void VideoClose(KLInstance*, void* handle) { delete static_cast<Handle*>(handle); }

namespace {

// Reads the frame at t and hands it over when a DV export asks for it; the
// frame's bytes stay in the handle's buffer for decoding, or its picture is
// the read-ahead's (Ahead).
enum class Got { Failed, HandedOver, Frame, Ahead };
Got frameAt(KLInstance* inst, Handle* h, double t)
{
  const int64_t n = klio::FrameIndex(t, h->layout.rate);
  h->lastFrame = n;
  const bool ahead = takeAhead(h, n);
  if (!ahead && ReadFrame(h, n) != 1) {
    fail(inst, "Frame load error");
    return Got::Failed;
  }
  if (klio::HandOver(inst, "DVAV", h->layout.width, h->layout.height, h->audio.buffer())) return Got::HandedOver;
  return ahead ? Got::Ahead : Got::Frame;
}

} // namespace

KLPicture* VideoGetFrame(KLInstance* inst, void* handle, double t)
{
  auto* h = static_cast<Handle*>(handle);
  if (!h) return nullptr;
  const Got got = frameAt(inst, h, t);
  const int w = h->layout.width, ht = h->layout.height;
  KLPicture* pic = nullptr;
  if (got == Got::Frame) {
    pic = klio::DvDecodePicture(inst, h->decoder, h->audio.buffer(), h->layout.frameSize, w, ht);
  } else if (got == Got::Ahead) {
    pic = klio::DvNewPicture(inst, w, ht);
    if (pic) std::memcpy(pic->Pixels32, h->taken->pixels.data(), h->taken->pixels.size());
  }
  if (pic) decoded(h, h->lastFrame);
  return pic;
}

int VideoGetFrameBuf(KLInstance* inst, void* handle, double t, uint32_t* pixels, int width, int height, int pitch)
{
  auto* h = static_cast<Handle*>(handle);
  if (!h) return 0;
  const Got got = frameAt(inst, h, t);
  const int w = h->layout.width, ht = h->layout.height;
  int done = 0;
  if (got == Got::Frame) {
    done = klio::DvDecodeInto(h->decoder, h->audio.buffer(), h->layout.frameSize, w, ht, pixels, width, height, pitch);
  } else if (got == Got::Ahead && klio::DvFitsFrame(pixels, width, height, pitch, w, ht)) {
    // Both bottom row first: row r of the one is row r of the other.
    const uint8_t* from = h->taken->pixels.data();
    for (int r = 0; r < ht; ++r)
      std::memcpy(pixels + size_t(pitch) * r, from + size_t(w) * 4 * r, size_t(w) * 4);
    done = 1;
  }
  if (done) decoded(h, h->lastFrame);
  return done;
}

void* AudioOpen(KLInstance* inst, KLMedia* media)
{
  Handle* h = openFile(inst, media);
  if (h) readFirstFrame(h);
  return h;
}

void AudioClose(KLInstance*, void* handle) { delete static_cast<Handle*>(handle); }

KLSound* AudioGetSegment(KLInstance* inst, void* handle, double t0, double t1)
{
  auto* h = static_cast<Handle*>(handle);
  if (!h) return nullptr;
  settle(h);
  // Before the first frame or past the last there is no sound to take.
  return klio::DvSoundSegment(inst, h, h->layout.rate, t0, t1, [h](int64_t n) {
    if (n < 0 || n >= h->layout.frameCount) return false;
    ReadFrame(h, n);
    return true;
  });
}

// --- declaration -------------------------------------------------------------

int Declare(KLInstance* inst)
{
  klio::InputFormatDecl d{"Input formats/DV AVI Type 1", "DV AVI Type 1 Import Module", 1, 0x203, "avi"};
  d.probe = Probe;
  d.videoOpen = VideoOpen;
  d.videoClose = VideoClose;
  d.videoGetFrame = VideoGetFrame;
  d.videoGetFrameBuf = VideoGetFrameBuf;
  d.audioOpen = AudioOpen;
  d.audioGetSegment = AudioGetSegment;
  d.audioClose = AudioClose;
  klio::DeclareInputFormat(inst, d);
  return 1;
}

} // namespace kldvwrap
