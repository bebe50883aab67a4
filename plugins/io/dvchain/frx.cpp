// Reading FRX indexes and playing their pieces as one clip: pictures at the
// nearest frame, sound running on from one piece into the next.
#include "frx.h"
#include "kldvread.h"

#include <QDebug>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <new>

namespace kldvchain {

// False means only that the text does not begin with FRXD, in either case of letters. Names are
// appended in file order: "FRXD", then the line "clip0.avi; 1234", adds "clip0.avi". A null names
// checks the header alone.
bool ParseFrx(const std::string& text, std::vector<std::string>* names)
{
  if (text.size() < 4) return false;
  for (int k = 0; k < 4; ++k)
    if (std::toupper(static_cast<unsigned char>(text[size_t(k)])) != "FRXD"[k]) return false;
  size_t at = 4;
  const auto breaks = [&] {
    while (at < text.size() && (text[at] == '\r' || text[at] == '\n')) ++at;
  };
  breaks();
  while (at < text.size()) {
    // Stopping at line breaks as well keeps a line without ";" from taking the next line's text
    // into its name.
    const size_t semi = text.find_first_of(";\r\n", at);
    if (semi == std::string::npos) break; // a last name without ";" lists nothing
    if (text[semi] == ';' && names) names->push_back(text.substr(at, semi - at));
    // Skips whatever follows the ";". If semi is already a line break, the position stays there
    // and breaks() moves past it.
    at = text.find_first_of("\r\n", semi);
    if (at == std::string::npos) break;
    breaks();
  }
  return true;
}

// The handle owns the files of the pieces it holds; OpenFrx closes only those it never added.
FrxHandle::~FrxHandle()
{
  for (Piece& p : pieces) std::fclose(p.f);
}

// The caller owns the handle. Pieces that cannot be opened or read are left out and the later ones
// move up to fill the gap; null is returned when no frames remain.
FrxHandle* OpenFrx(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  // The host offers any file to every format by its content: a file that
  // does not start as an index is left after its first bytes, never read
  // whole.
  char head[4] = {};
  if (!in.read(head, sizeof head) || !ParseFrx(std::string(head, sizeof head), nullptr)) return nullptr;
  in.seekg(0);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  if (!ParseFrx(text, &names)) return nullptr;
  auto* h = new (std::nothrow) FrxHandle;
  if (!h) return nullptr;
  const size_t slash = path.rfind('/');
  // Names are looked up beside the index: "/clips/a.frx" gives "/clips/". A path without a slash
  // leaves them relative to the current folder.
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  for (const std::string& name : names) {
    Piece p;
    p.f = std::fopen((folder + name).c_str(), "rb");
    if (!p.f) continue;
    if (!kldvwrap::ReadLayout(p.f, &p.layout) || p.layout.frameCount == 0) {
      std::fclose(p.f);
      continue;
    }
    // The first usable piece sets the rate, frame size and height for the whole clip.
    if (h->pieces.empty()) {
      h->rate = p.layout.rate;
      h->frameSize = p.layout.frameSize;
      h->height = p.layout.height;
    }
    h->frameCount += p.layout.frameCount;
    h->pieces.push_back(p);
  }
  // This also keeps the duration above zero, which frameAt divides by.
  if (h->frameCount == 0) {
    delete h;
    return nullptr;
  }
  h->duration = double(h->frameCount) / h->rate;
  return h;
}

// Turns a clip-wide number into one within a piece: with pieces of 100 and 50 frames, n = 120
// becomes frame 20 of the second. The bytes land in the handle's one buffer, over the frame read
// before.
bool ReadFrxFrame(FrxHandle* h, int64_t n)
{
  if (n < 0) return false;
  for (const Piece& p : h->pieces) {
    if (n >= p.layout.frameCount) {
      n -= p.layout.frameCount;
      continue;
    }
    kldvwrap::IndexEntry e;
    uint64_t base;
    if (!kldvwrap::FindFrame(p.layout, n, &e, &base)) return false;
    // The size is held to the buffer's before fread fills it, and the position must fit a signed
    // 64-bit number before the cast.
    if (e.size > uint32_t(klio::DvFrameAudio::kFrameBytes) || base + e.offset > uint64_t(INT64_MAX) ||
        fseeko(p.f, off_t(base + e.offset), SEEK_SET) != 0)
      return false;
    const size_t got = std::fread(h->audio.buffer(), 1, e.size, p.f);
    // The same FILE serves later reads, so an end-of-file or error mark must not stay on it.
    std::clearerr(p.f);
    return got > 0;
  }
  return false;
}

namespace {

FrxHandle* open(KLInstance* inst, KLMedia* media)
{
  const std::string name = klio::MediaText(inst, media, 0, "fullfname");
  return name.empty() ? nullptr : OpenFrx(name);
}

// Readies the sound state that FrxAudioGetSegment relies on. The first frame tells the sample
// rate, with 32000 used when it reports none.
void readFirstFrame(FrxHandle* h)
{
  ReadFrxFrame(h, 0);
  h->audio.readAudioInfo(&h->info);
  h->audioRate = h->info.rate ? h->info.rate : 32000;
  h->decoded.assign(klio::DvFrameAudio::kOutputBytes, 0);
  h->carry = h->carryAt = 0;
}

// Failed and HandedOver both reach the host as no picture; a saver tells them apart by whether
// PassThrough.Frame was set.
enum class Got { Failed, HandedOver, Frame };
Got frameAt(KLInstance* inst, FrxHandle* h, double t)
{
  // The nearest frame, the last one at or past the end.
  const double x = std::trunc(t / h->duration * double(h->frameCount) + 0.5);
  // At 25 frames a second and 100 frames, 0.07 s gives x = 2 and 4 s gives 100, held to 99.
  // Negative and NaN times take frame 0, and the limits are tested before the cast, so it never
  // sees a number out of range.
  const int64_t n = !(x > 0) ? 0 : x >= double(h->frameCount) ? h->frameCount - 1 : int64_t(x);
  if (!ReadFrxFrame(h, n)) return Got::Failed;
  if (klio::HandOver(inst, "DVAV", h->width, h->height, h->audio.buffer())) {
    qDebug("DVFRX::SmartRendering");
    return Got::HandedOver;
  }
  return Got::Frame;
}

} // namespace

int FrxProbe(KLInstance* inst, KLMedia* media)
{
  FrxHandle* h = open(inst, media);
  if (!h) return 0;
  klio::ProbeWriteVideo(inst, media, {32, h->width, h->height, h->rate, h->duration});
  // Must come before the sound is described, since it sets audioRate.
  readFirstFrame(h);
  klio::ProbeWriteAudio(inst, media, {h->audioRate, 2, 2, h->duration});
  delete h;
  return 1;
}

void* FrxVideoOpen(KLInstance* inst, KLMedia* media) { return open(inst, media); }

// Deleting null does nothing, so a handle from a failed open may be passed too.
void FrxClose(KLInstance*, void* handle) { delete static_cast<FrxHandle*>(handle); }

KLPicture* FrxVideoGetFrame(KLInstance* inst, void* handle, double t)
{
  auto* h = static_cast<FrxHandle*>(handle);
  if (!h || frameAt(inst, h, t) != Got::Frame) return nullptr;
  return klio::DvDecodePicture(inst, h->decoder, h->audio.buffer(), h->frameSize, h->width, h->height);
}

int FrxVideoGetFrameBuf(KLInstance* inst, void* handle, double t, uint32_t* pixels, int width, int height, int pitch)
{
  auto* h = static_cast<FrxHandle*>(handle);
  if (!h || frameAt(inst, h, t) != Got::Frame) return 0;
  return klio::DvDecodeInto(h->decoder, h->audio.buffer(), h->frameSize, h->width, h->height, pixels, width, height,
                            pitch);
}

// Each open makes its own handle, so sound reads do not overwrite the frame buffer of a video
// handle on the same index.
void* FrxAudioOpen(KLInstance* inst, KLMedia* media)
{
  FrxHandle* h = open(inst, media);
  if (h) readFirstFrame(h);
  return h;
}

KLSound* FrxAudioGetSegment(KLInstance* inst, void* handle, double t0, double t1)
{
  auto* h = static_cast<FrxHandle*>(handle);
  if (!h) return nullptr;
  // Frame numbers of the clip run on from one piece into the next.
  return klio::DvSoundSegment(inst, h, h->rate, t0, t1, [h](int64_t n) { return ReadFrxFrame(h, n); });
}

} // namespace kldvchain
