// The sound of DV frames: packs and samples written into frames our codec
// encoded, the 12-bit code worked by hand, the choice of channels, damaged
// frames, and real DV made by ffmpeg read and written sample for sample.
#include "dvavifile.h"
#include "kldvaudio.h"
#include "kldvcodec.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

using klio::DvFrameAudio;

namespace {

// A grey frame from our encoder: headers and video, audio blocks unfilled.
std::vector<uint8_t> encoded(bool pal)
{
  const int h = pal ? 576 : 480;
  // The vector is 144000 bytes for both systems. A 525-line DV frame takes only the first 120000,
  // so the rest stays zero and must be cut off with frameSize() before frames are joined into a
  // stream.
  std::vector<uint8_t> pic(size_t(720) * h * 4, 0x80), frame(144000, 0);
  kldv::Encoder enc;
  EXPECT_TRUE(enc.encode(pic.data(), 720 * 4, frame.data(), 144000, 720, h));
  return frame;
}

// Interleaved stereo: a rising ramp on the left, a falling one on the right.
std::vector<uint8_t> stereo(int samples, int seed = 0)
{
  std::vector<uint8_t> v(size_t(samples) * 4);
  for (int n = 0; n < samples; ++n) {
    // Both products wrap at 16 bits. With the seeds and lengths used here neither ramp lands on
    // -32768, which extraction takes for an error code and would replace with the sample before
    // it.
    const int16_t l = int16_t(n * 37 + seed), r = int16_t(-n * 53 - seed - 1);
    v[4 * n] = uint8_t(l), v[4 * n + 1] = uint8_t(uint16_t(l) >> 8);
    v[4 * n + 2] = uint8_t(r), v[4 * n + 3] = uint8_t(uint16_t(r) >> 8);
  }
  return v;
}

int16_t at(const std::vector<uint8_t>& pcm, int frame, int ch)
{
  // Here a frame is one left and right pair of four bytes, low byte first, not a DV frame.
  return int16_t(uint16_t(pcm[4 * frame + 2 * ch] | pcm[4 * frame + 2 * ch + 1] << 8));
}

// Works on its own copy of a DV frame, so a test can damage the packs freely. The output starts as
// 0xCD throughout, which lets a test see how far extraction wrote. The frame passed in must fit
// the buffer, as the copy is not bounded.
struct Audio {
  DvFrameAudio a;
  std::vector<uint8_t> out = std::vector<uint8_t>(DvFrameAudio::kOutputBytes, 0xCD);
  explicit Audio(const std::vector<uint8_t>& frame) { std::memcpy(a.buffer(), frame.data(), frame.size()); }
  int extract() { return a.extractAudio(out.data()); }
  // A negative result, the sign of a refused frame, gives an empty vector.
  std::vector<uint8_t> got(int bytes) const { return {out.begin(), out.begin() + std::max(bytes, 0)}; }
};

// The same position rule, written out for a test that places 12-bit pairs.
size_t pairPosition(int n, int S)
{
  // S is the number of sequences in a channel half, q the sequence and a the audio block within
  // it. With S = 6, pair 0 lies at 488 and pair 1 at 28328 (sequence 2, block 3). Pair 54 returns
  // to the first block at 491, three bytes further on.
  const int q = (n / 3 + 2 * (n % 3)) % S, a = 3 * (n % 3) + (n % (9 * S)) / (3 * S);
  return size_t(q) * 12000 + (6 + 16 * a) * 80 + 8 + 3 * (n / (9 * S));
}

std::string path(const std::string& name) { return tavTestHome() + "/" + name; }

} // namespace

TEST(DvFrameAudio, InsertThenExtractGivesTheSameSamples)
{
  // A frame holds a base count plus afSize: 1896 + 24 = 1920 for 625 lines at 48 kHz, 1580 + 22 =
  // 1602 for 525. The ceiling is nine blocks of 36 samples per sequence, so 6 * 9 * 36 = 1944 and
  // 5 * 9 * 36 = 1620.
  const struct {
    bool pal;
    int rate, samples, afSize, spanned; // samples the frame then holds
  } cases[] = {
    {true, 48000, 1920, 24, 1920},
    {false, 48000, 1602, 22, 1602},
    {true, 44100, 1764, 22, 1764},
    {true, 32000, 1280, 16, 1280},
    {true, 48000, 800, 0, 1896},    // the half frame of an interlaced end: padded with silence
    {true, 48000, 2100, 48, 1944},  // more than a channel half holds: dropped
    {false, 48000, 1700, 40, 1620},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + (c.pal ? " 625 " : " 525 ") + std::to_string(c.samples));
    Audio x(encoded(c.pal));
    const std::vector<uint8_t> pcm = stereo(c.samples);
    // The whole input counts as consumed even when its tail is dropped: 2100 samples return 8400
    // although 1944 are kept.
    EXPECT_EQ(x.a.insertAudio(pcm.data(), int(pcm.size()), c.rate), int(pcm.size()));
    EXPECT_EQ(x.a.buffer()[4323], 0x50);
    // Only the low six bits hold the size; the two above them are flags.
    EXPECT_EQ(x.a.buffer()[4324] & 0x3F, c.afSize);
    klio::DvAudioInfo info;
    ASSERT_TRUE(x.a.readAudioInfo(&info));
    EXPECT_EQ(info.system, c.pal ? 50 : 60);
    EXPECT_EQ(info.rate, c.rate);
    EXPECT_EQ(info.samplesPerFrame, c.spanned);
    ASSERT_EQ(x.extract(), c.spanned * 4);
    const int kept = std::min(c.samples, c.spanned);
    EXPECT_TRUE(x.got(kept * 4) == std::vector<uint8_t>(pcm.begin(), pcm.begin() + kept * 4));
    for (int n = kept; n < c.spanned; ++n) ASSERT_EQ(at(x.out, n, 0) | at(x.out, n, 1), 0) << n;
    // Nothing written past what the frame holds.
    EXPECT_EQ(x.out[size_t(c.spanned) * 4], 0xCD);
  }
}

TEST(DvFrameAudio, TwelveBitPairsDecodeThroughTheTable)
{
  // Codes and their 16-bit samples, worked by hand from the segment table.
  const struct {
    // Small codes stand for themselves, larger ones are scaled by segment: 0x3FF gives (1023 -
    // 512) * 4 = 2044 and 0x7FF gives (2047 - 1536) * 64 = 32704.
    int code, sample;
  } table[] = {{0x000, 0},    {0x1FF, 511},  {0x200, 512},     {0x3FF, 2044}, {0x7FF, 32704},
               {0x801, -32641}, {0xC00, -2045}, {0xE00, -512}, {0xFFF, -1}};
  const int nt = int(std::size(table));
  Audio x(encoded(true));
  const std::vector<uint8_t> pcm = stereo(1280);
  x.a.insertAudio(pcm.data(), int(pcm.size()), 32000); // packs in place
  uint8_t* f = x.a.buffer();
  // CH1: 32 kHz, 12-bit (CHN 1, QU 1), AF_SIZE 16: 1280 pairs. CH2: no audio.
  f[4324] = 0xC0 | 16, f[4325] = 0x20, f[4327] = uint8_t(0x80 | 2 << 3 | 1);
  // With CH2 silenced, both output channels have to come from the pairs in CH1's half, the only
  // half the loop below fills.
  f[76325] = 0x0F;
  for (int n = 0; n < 1280; ++n) {
    int c1 = table[n % nt].code, c2 = table[(n + 4) % nt].code;
    if (n == 5) c1 = 0x800; // the error code takes the value before it
    if (n == 0) c2 = 0x800; // ... but not in the first pair
    uint8_t* p = f + pairPosition(n, 6);
    // The third byte shares the low nibbles, the first code's on top: 0x3FF with 0xE00 is stored
    // as 3F E0 F0.
    p[0] = uint8_t(c1 >> 4), p[1] = uint8_t(c2 >> 4), p[2] = uint8_t((c1 & 0xF) << 4 | (c2 & 0xF));
  }
  ASSERT_EQ(x.extract(), 1280 * 4);
  for (int n = 0; n < 1280; ++n) {
    const int l = n == 5 ? table[4].sample : table[n % nt].sample;
    // The first pair has no predecessor, so its error code is expanded like any other value.
    const int r = n == 0 ? -32705 : table[(n + 4) % nt].sample;
    ASSERT_EQ(at(x.out, n, 0), l) << n;
    ASSERT_EQ(at(x.out, n, 1), r) << n;
  }
  EXPECT_EQ(klio::DvExpand12(0x800), -32705);
}

TEST(DvFrameAudio, ChannelsChosenByTheirPacks)
{
  const std::vector<uint8_t> pcm = stereo(1920, 7);
  auto left = [&](int n) { return at(pcm, n, 0); };
  auto right = [&](int n) { return at(pcm, n, 1); };
  // Inserted left samples travel in CH1 and right ones in CH2, so the flags tell which ramp each
  // output channel must show. A value of -1 leaves the packs alone.
  const struct {
    const char* name;
    int pos, value; // one pack byte changed
    bool leftFromCh2, rightFromCh1;
  } cases[] = {
    {"stereo", 0, -1, false, false},
    {"CH1 without audio: CH2 on both", 4325, 0x0F, true, false},
    {"source packs differ: CH1 on both", 76324, 0xC0 | 23, false, true},
    {"a difference outside the compared bits keeps stereo", 76326, 0xE1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Audio x(encoded(true));
    x.a.insertAudio(pcm.data(), int(pcm.size()), 48000);
    if (c.value >= 0) x.a.buffer()[c.pos] = uint8_t(c.value);
    // The count follows the channel in use: in the third case CH2 announces 1896 + 23 = 1919, yet
    // CH1's 1920 come out.
    ASSERT_EQ(x.extract(), 1920 * 4);
    for (int n = 0; n < 1920; ++n) {
      ASSERT_EQ(at(x.out, n, 0), c.leftFromCh2 ? right(n) : left(n)) << n;
      ASSERT_EQ(at(x.out, n, 1), c.rightFromCh1 ? left(n) : right(n)) << n;
    }
  }
}

TEST(DvFrameAudio, SixteenBitErrorCodeRepeatsThePreviousFrame)
{
  std::vector<uint8_t> pcm = stereo(1920);
  // Low byte 0 and high byte 0x80 make -32768, the 16-bit error code.
  for (int b : {0, 1}) pcm[4 * 0 + 2 + b] = b ? 0x80 : 0;     // first frame: kept as it is
  for (int b : {0, 1}) pcm[4 * 300 + b] = b ? 0x80 : 0;       // left at 300
  Audio x(encoded(true));
  x.a.insertAudio(pcm.data(), int(pcm.size()), 48000);
  ASSERT_EQ(x.extract(), 1920 * 4);
  EXPECT_EQ(at(x.out, 0, 1), -32768);
  EXPECT_EQ(at(x.out, 300, 0), at(pcm, 299, 0));
  // Repair is per channel: the right sample of the same pair keeps its own value.
  EXPECT_EQ(at(x.out, 300, 1), at(pcm, 300, 1));
}

TEST(DvFrameAudio, DamagedFramesGiveMinusOneAndNoFrameZero)
{
  const std::vector<uint8_t> pcm = stereo(1920);
  Audio good(encoded(true));
  good.a.insertAudio(pcm.data(), int(pcm.size()), 48000);
  // Blocks of video whose sequence number another value takes.
  auto renumbered = [&](int count) {
    std::vector<uint8_t> f(good.a.buffer(), good.a.buffer() + 144000);
    // The loop has no bound on b and relies on count staying below the number of video blocks; the
    // first sequence alone has 135. A count of 0 gives a plain copy.
    for (int b = 0, done = 0; done < count; ++b)
      if ((f[b * 80] & 0xF0) == 0x90) f[b * 80] &= 0xF0, ++done;
    return f;
  };
  const struct {
    const char* name;
    std::vector<uint8_t> frame;
    int result;
  } cases[] = {
    {"no audio packs", encoded(true), -1},
    {"60 blocks renumbered: 1704 of 1800 agree", renumbered(60), 1920 * 4},
    {"61 blocks renumbered", renumbered(61), -1},
    {"CH2 source control missing", [&] {
       auto f = renumbered(0);
       // This is the pack header in block 70 of sequence 6, the first sequence of CH2's half:
       // 72000 + 70 * 80 + 3.
       f[77603] = 0xFF;
       return f;
     }(), -1},
  };
  for (const auto& c : cases) {
    Audio x(c.frame);
    // A refused frame must leave the caller's buffer untouched, so the fill pattern is kept for
    // comparison.
    std::vector<uint8_t> before = x.out;
    EXPECT_EQ(x.extract(), c.result) << c.name;
    if (c.result < 0) {
      EXPECT_TRUE(x.out == before) << c.name;
    }
  }
  // An over-announcing pack stays within the channel half.
  Audio over(renumbered(0));
  // 1896 + 63 = 1959 would exceed the 1944 that fit. Both halves get the same value, since
  // differing source packs would put CH1 on both outputs.
  over.a.buffer()[4324] = 0xC0 | 63;
  over.a.buffer()[76324] = 0xC0 | 63;
  EXPECT_EQ(over.extract(), 1944 * 4);
  EXPECT_EQ(over.out[1944 * 4], 0xCD);

  DvFrameAudio none;
  // Having no frame at all is told apart from a damaged one: 0 rather than -1.
  none.frame = nullptr;
  std::vector<uint8_t> out(DvFrameAudio::kOutputBytes);
  EXPECT_EQ(none.extractAudio(out.data()), 0);
}

TEST(DvFrameAudio, FfmpegDvReadSampleForSample)
{
  for (int rate : {48000, 44100, 32000}) {
    SCOPED_TRACE(rate);
    const std::string dif = dvavi::makeDv(path("tone.dif"), 6, dvavi::Pal, rate);
    ASSERT_FALSE(dif.empty());
    const std::string want = dvavi::run("ffmpeg -v error -i " + dvavi::quoted(dif) + " -f s16le -");
    std::string got;
    // Each DV frame is extracted by itself and the pieces are joined, so one wrong sample count
    // would shift everything after it against ffmpeg's output.
    for (const dvavi::Frame& f : dvavi::framesOf(dif)) {
      Audio x(f);
      const int n = x.extract();
      ASSERT_GT(n, 0);
      got.append(reinterpret_cast<const char*>(x.out.data()), size_t(n));
    }
    ASSERT_FALSE(want.empty());
    // Comparing inside EXPECT_TRUE keeps a failure message to the two sizes instead of printing
    // the raw sound.
    EXPECT_TRUE(got == want) << got.size() << " bytes against " << want.size();
  }
}

TEST(DvFrameAudio, SoundWrittenIntoOurFramesIsWhatFfmpegDecodes)
{
  for (const auto& [pal, rate, perFrame] : {std::tuple{true, 48000, 1920}, std::tuple{true, 32000, 1280},
                                            std::tuple{false, 48000, 1602}, std::tuple{true, 44100, 1764}}) {
    SCOPED_TRACE(std::to_string(rate) + (pal ? " 625" : " 525"));
    std::string all, dv;
    const std::vector<uint8_t> frame = encoded(pal);
    for (int k = 0; k < 4; ++k) {
      std::vector<uint8_t> pcm(size_t(perFrame) * 4);
      for (int n = 0; n < perFrame; ++n) {
        // Time runs on across frames, so the tones have no jump at a frame border: at 48 kHz in
        // 625 lines, frame 1 starts at 1920 / 48000 = 0.04 s.
        const double t = double(k * perFrame + n) / rate;
        const int16_t l = int16_t(12000 * std::sin(2 * M_PI * 440 * t)), r = int16_t(9000 * std::sin(2 * M_PI * 660 * t));
        pcm[4 * n] = uint8_t(l), pcm[4 * n + 1] = uint8_t(uint16_t(l) >> 8);
        pcm[4 * n + 2] = uint8_t(r), pcm[4 * n + 3] = uint8_t(uint16_t(r) >> 8);
      }
      Audio x(frame);
      x.a.insertAudio(pcm.data(), int(pcm.size()), rate);
      dv.append(reinterpret_cast<const char*>(x.a.buffer()), size_t(x.a.frameSize()));
      all.append(pcm.begin(), pcm.end());
    }
    const std::string file = path("ours.dif");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // ffmpeg opens it.
    std::ofstream(file, std::ios::binary).write(dv.data(), std::streamsize(dv.size()));
    const std::string decoded = dvavi::run("ffmpeg -v error -f dv -i " + dvavi::quoted(file) + " -f s16le -");
    EXPECT_TRUE(decoded == all) << decoded.size() << " bytes against " << all.size();
    // Raw samples carry no rate, so a wrong rate in the packs could pass the comparison above;
    // ffprobe checks it separately.
    EXPECT_EQ(dvavi::run("ffprobe -v error -select_streams a -show_entries stream=sample_rate -of csv=p=0 " +
                         dvavi::quoted(file)),
              std::to_string(rate) + "\n");
  }
}
