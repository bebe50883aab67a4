// Reading and writing the sound of DV frames (consumer DV, IEC 61834).
#include "kldvaudio.h"

#include <algorithm>
#include <cstring>

namespace klio {

namespace {

// Moves sound between little-endian 16-bit stereo PCM and the shuffled audio blocks of a DV frame,
// and stamps the frame's timecode. Reading and writing share one formula, position(), for the
// place of a sample, and both first reload the packs that describe the sound. Reading picks a mode
// from those packs, then unshuffles the samples and conceals bad ones; writing lays down two
// 16-bit channels and renews the packs to match. Each half of the frame's 10 or 12 sequences holds
// one channel or one 12-bit pair.
constexpr int kSeq = 12000;
constexpr int kBlock = 80;

enum Pack { Src1, Ctl1, Src2, Ctl2, VSrc, VCtl };
constexpr uint8_t kHeader[] = {0x50, 0x51, 0x50, 0x51, 0x60, 0x61};
// The second half's packs are read in sequence 6, which lies in that half for both systems: it
// starts at sequence 5 with 525 lines, at 6 with 625.
constexpr int kReadAt[] = {4323, 5603, 76323, 77603, 448, 453};

// Even sequences carry the pack in block 54, odd ones in block 6. With 525 lines only five entries
// are used, since 60483 then belongs to the second half.
constexpr int kSrc1At[] = {4323, 12483, 28323, 36483, 52323, 60483};
constexpr int kCtl1At[] = {5603, 13763, 29603, 37763, 53603, 61763};
constexpr int kSrc2At525[] = {60483, 76323, 84483, 100323, 108483};
constexpr int kCtl2At525[] = {61763, 77603, 85763, 101603, 109763};
constexpr int kSrc2At625[] = {76323, 84483, 100323, 108483, 124323, 132483};
constexpr int kCtl2At625[] = {77603, 85763, 101603, 109763, 125603, 133763};

constexpr int kMin[3][2] = {{1580, 1896}, {1452, 1742}, {1053, 1264}};

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Byte position of sample (or 12-bit pair) n of the channel half that starts
// at sequence `first`, S sequences long; `width` is 2 or 3 bytes.
int position(int n, int S, int first, int width)
{
  // For n = 1, S = 6 and first = 0, q is 2 and a is 3, so a 2-byte sample lies at 2 * 12000 + 54 *
  // 80 + 8 = 28328. After 9 * S samples each block of the half has one, and n = 54 returns to the
  // first block, 2 bytes on, at 490.
  const int q = (n / 3 + 2 * (n % 3)) % S;
  const int a = 3 * (n % 3) + (n % (9 * S)) / (3 * S);
  return (first + q) * kSeq + (6 + 16 * a) * kBlock + 8 + width * (n / (9 * S));
}

struct Source {
  int afSize, chn, qu, smp, mode;
  // The pack's first payload byte is the lowest of v. A pack that was not found is kept as all
  // ones, which gives mode 0xF and so reads as not present.
  explicit Source(uint32_t v)
  {
    afSize = v & 0x3F;
    chn = (v >> 13) & 3;
    mode = (v >> 8) & 0xF;
    smp = (v >> 27) & 7;
    qu = (v >> 24) & 7;
  }
  bool present() const { return mode != 0xF; }
};

void put16(uint8_t* out, int frame, int16_t l, int16_t r)
{
  uint8_t* p = out + 4 * frame;
  p[0] = uint8_t(l), p[1] = uint8_t(uint16_t(l) >> 8), p[2] = uint8_t(r), p[3] = uint8_t(uint16_t(r) >> 8);
}

} // namespace

// Counts 30 frames to the second with 525 lines and drops no numbers. With 625 lines n = 91532
// becomes 01:01:01:07.
void DvWriteTimecode(uint8_t* frame, int64_t n)
{
  const bool pal = frame[3] & 0x80;
  const int fps = pal ? 25 : 30, seqs = pal ? 12 : 10;
  const auto bcd = [](int64_t v) { return uint8_t((v / 10 % 10) << 4 | v % 10); };
  const int64_t s = n / fps;
  // Frames, seconds, minutes and hours, the binary-group flags set.
  const uint8_t pack[5] = {0x13, bcd(n % fps), uint8_t(bcd(s % 60) | 0x80), uint8_t(bcd(s / 60 % 60) | 0x80),
                           uint8_t(bcd(s / 3600 % 24) | 0xC0)};
  for (int q = 0; q < seqs; ++q)
    for (int b = 1; b <= 2; ++b)
      for (int k = 0; k < 6; ++k) std::memcpy(frame + q * kSeq + b * kBlock + 6 + 8 * k, pack, 5);
}

int DvMinSamples(int smp, bool is625) { return smp >= 0 && smp <= 2 ? kMin[smp][is625] : 0; }

// A block has 72 bytes for sound, 36 samples or 24 three-byte pairs, so a 625-line half holds 1944
// or 1296.
int DvHalfCapacity(bool is625, bool twelveBit) { return (is625 ? 6 : 5) * 9 * (twelveBit ? 24 : 36); }

// The top four bits choose the segment: 0x300 gives (768 - 512) * 4 = 1024. Code 0x800 gives
// -32705, which no other code yields; extractAudio relies on that to spot bad samples.
int16_t DvExpand12(int code)
{
  static constexpr int add[16] = {0, 0, -256, -512, -768, -1024, -1280, -1536, 1537, 1281, 1025, 769, 513, 257, 0, 0};
  static constexpr int shift[16] = {0, 0, 1, 2, 3, 4, 5, 6, 6, 5, 4, 3, 2, 1, 0, 0};
  static constexpr int sub[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0};
  const int h = (code >> 8) & 0xF;
  const int v = (code & 0x800) ? (code & 0xFFF) - 4096 : (code & 0xFFF);
  return int16_t(uint16_t(((v + add[h]) * (1 << shift[h])) - sub[h]));
}

DvFrameAudio::DvFrameAudio() : own(kFrameBytes, 0)
{
  frame = own.data();
  std::fill(std::begin(packs), std::end(packs), 0xFFFFFFFFu);
}

bool DvFrameAudio::is625() const { return frame && (frame[3] & 0x80); }

// Goes by the first source pack it finds. An unknown rate code still returns true but leaves rate
// and samplesPerFrame as they were. At 48000 with 625 lines, an AF_SIZE of 24 means 1896 + 24 =
// 1920 samples.
bool DvFrameAudio::readAudioInfo(DvAudioInfo* info)
{
  if (!frame) return false;
  const int seqs = is625() ? 12 : 10;
  for (int s = 0; s < seqs; ++s)
    for (int a = 0; a < 9; ++a) {
      const uint8_t* p = frame + s * kSeq + (6 + 16 * a) * kBlock + 3;
      if (p[0] != 0x50) continue;
      const Source src(le32(p + 1));
      const bool pal = p[3] & 0x20;
      info->system = pal ? 50 : 60;
      if (src.smp <= 2) {
        static constexpr int rates[] = {48000, 44100, 32000};
        info->rate = rates[src.smp];
        info->samplesPerFrame = src.afSize + kMin[src.smp][pal];
      }
      return true;
    }
  return false;
}

// Returns the bytes written, 0 without a frame, or -1 when a pack is missing or the sequence
// numbers disagree too much. `out` may need 1944 * 4 = 7776 bytes.
int DvFrameAudio::extractAudio(uint8_t* out)
{
  if (!frame) return 0;
  bool missing = false;
  for (int i = Src1; i <= Ctl2; ++i) {
    const uint8_t* p = frame + kReadAt[i];
    packs[i] = *p == kHeader[i] ? le32(p + 1) : 0xFFFFFFFFu;
    missing |= *p != kHeader[i];
  }
  if (missing) return -1;

  // Most DIF blocks of an intact frame carry one sequence number.
  const bool pal = is625();
  const int blocks = pal ? 1800 : 1500;
  int counts[16] = {};
  for (int b = 0; b < blocks; ++b) ++counts[frame[b * kBlock] & 0xF];
  if (*std::max_element(counts, counts + 12) < (pal ? 1704 : 1420)) return -1;

  const Source s1(packs[Src1]), s2(packs[Src2]);
  // The line system of CH1's pack rules both halves.
  const bool p625 = (packs[Src1] >> 21) & 1;
  const int S = p625 ? 6 : 5;
  const int cap16 = DvHalfCapacity(p625, false), cap12 = DvHalfCapacity(p625, true);
  const int samples1 = s1.smp <= 2 ? s1.afSize + kMin[s1.smp][p625] : 0;
  const int samples2 = s2.smp <= 2 ? s2.afSize + kMin[s2.smp][p625] : 0;

  enum { Silence, One, Stereo } mode = Silence;
  int half = 0, count = 0, qu = 0;
  if (!s1.present()) {
    if (s2.present() && s2.chn == s2.qu && s2.qu <= 1) mode = One, half = S, count = samples2, qu = s2.qu;
  } else if (s1.chn != s1.qu || s1.qu > 1) {
  } else if (!s2.present()) {
    mode = One, count = samples1, qu = s1.qu;
  } else {
    const uint32_t a = packs[Src1], b = packs[Src2];
    // Leaves out the lowest mode bit, where the two channels of a pair may differ: insertAudio
    // writes 0 and 1 there. Size, line system, rate and quantization must agree.
    const uint32_t mask = 0x3Fu | 0xFEu << 8 | 0x20u << 16 | 0x3Fu << 24;
    const bool plain = ((a >> 8) & 0xEF) < 2 && ((b >> 8) & 0xEF) < 2;
    if (plain && (a & mask) == (b & mask) && s1.qu == 0)
      mode = Stereo, count = samples1;
    else
      mode = One, count = samples1, qu = s1.qu;
  }

  // Never read past what a channel half holds, whatever the pack announces.
  if (mode == Silence) {
    count = std::min(samples1, cap16);
    std::memset(out, 0, size_t(count) * 4);
    return count * 4;
  }
  count = std::min(count, qu ? cap12 : cap16);
  auto sample16 = [&](int n, int first) {
    const uint8_t* p = frame + position(n, S, first, 2);
    return int16_t(uint16_t(p[0] << 8 | p[1]));
  };
  int16_t prevL = 0, prevR = 0;
  for (int n = 0; n < count; ++n) {
    int16_t l, r;
    if (mode == Stereo) {
      l = sample16(n, 0), r = sample16(n, S);
      // 0x8000 marks a bad sample, replaced by the one before; the first has none before it and
      // passes unchanged.
      if (n > 0 && l == int16_t(0x8000)) l = prevL;
      if (n > 0 && r == int16_t(0x8000)) r = prevR;
    } else if (qu == 0) {
      l = r = sample16(n, half);
      if (n > 0 && l == int16_t(0x8000)) l = prevL, r = prevR;
    } else {
      const uint8_t* p = frame + position(n, S, half, 3);
      l = DvExpand12(p[0] << 4 | p[2] >> 4);
      r = DvExpand12(p[1] << 4 | (p[2] & 0xF));
      if (n > 0 && l == -32705) l = prevL;
      if (n > 0 && r == -32705) r = prevR;
    }
    put16(out, n, l, r);
    prevL = l, prevR = r;
  }
  return count * 4;
}

// Returns `bytes` whatever was stored. The old packs are read first because the line system, one
// flag bit of each channel and, for an unlisted rate, the rate code are carried over from them.
int DvFrameAudio::insertAudio(const uint8_t* pcm, int bytes, int rate)
{
  if (!frame) return bytes;
  for (int i = Src1; i <= VCtl; ++i) {
    const uint8_t* p = frame + kReadAt[i];
    packs[i] = *p == kHeader[i] ? le32(p + 1) : 0xFFFFFFFFu;
  }
  const bool vaux = frame[kReadAt[VSrc]] == kHeader[VSrc];
  const uint8_t vpc3 = vaux ? uint8_t(packs[VSrc] >> 16) : uint8_t(is625() ? 0x20 : 0);
  const bool p625 = vpc3 & 0x20;
  const int S = p625 ? 6 : 5;
  const int tc1 = (packs[Src1] >> 30) & 1, tc2 = (packs[Src2] >> 30) & 1;
  int smp = rate == 48000 ? 0 : rate == 44100 ? 1 : rate == 32000 ? 2 : int((packs[Src1] >> 27) & 7);
  if (smp > 2) smp = 0;

  // AF_SIZE has six bits and a half holds so many samples: a short span is
  // padded with silence up to the minimum, samples beyond the half dropped.
  const int minimum = kMin[smp][p625];
  // At 32000 with 625 lines AF_SIZE sets the limit, 1264 + 63 = 1327; at 48000 the half does, 1944
  // being less than 1896 + 63.
  const int cap = std::min(DvHalfCapacity(p625, false), minimum + 63);
  const int given = std::max(bytes, 0) / 4;
  const int samples = std::clamp(given, minimum, cap);
  const int afSize = samples - minimum;

  const int halfCap = DvHalfCapacity(p625, false);
  for (int ch = 0; ch < 2; ++ch)
    for (int n = 0; n < halfCap; ++n) {
      int16_t v = 0;
      if (n < samples && n < given && pcm) {
        const uint8_t* s = pcm + 4 * n + 2 * ch;
        v = int16_t(uint16_t(s[0] | s[1] << 8));
      }
      uint8_t* d = frame + position(n, S, ch ? S : 0, 2);
      d[0] = uint8_t(uint16_t(v) >> 8), d[1] = uint8_t(v);
    }

  auto put = [&](int at, uint8_t header, const uint8_t v[4]) {
    frame[at] = header;
    std::memcpy(frame + at + 1, v, 4);
  };
  for (int ch = 0; ch < 2; ++ch) {
    const uint8_t src[4] = {uint8_t(0x80 | 0x40 | afSize), uint8_t(ch), uint8_t(0x80 | 0x40 | (vpc3 & 0x3F)),
                            uint8_t(0x80 | (ch ? tc2 : tc1) << 6 | smp << 3)};
    const uint8_t ctl[4] = {0x3F, 0xCF, 0xA0, 0xFF};
    const int* srcAt = ch == 0 ? kSrc1At : p625 ? kSrc2At625 : kSrc2At525;
    const int* ctlAt = ch == 0 ? kCtl1At : p625 ? kCtl2At625 : kCtl2At525;
    for (int i = 0; i < S; ++i) put(srcAt[i], 0x50, src), put(ctlAt[i], 0x51, ctl);
  }
  if (vaux) {
    uint8_t vs[4], vc[4];
    // Splits the packs in the byte order le32 joined them, so each sequence gets an exact copy of
    // the first one's.
    for (int k = 0; k < 4; ++k) vs[k] = uint8_t(packs[VSrc] >> 8 * k), vc[k] = uint8_t(packs[VCtl] >> 8 * k);
    const bool vctl = frame[kReadAt[VCtl]] == kHeader[VCtl];
    for (int q = 0; q < 2 * S; ++q) {
      const int base = q * kSeq + (q % 2 ? 243 : 448);
      put(base, 0x60, vs);
      if (vctl) put(base + 5, 0x61, vc);
    }
  }
  return bytes;
}

} // namespace klio
