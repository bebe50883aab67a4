// MPEG-1 Layer I: analysis filterbank, scale factors, bit allocation and
// the frame's bits.
#include "klmplayer1.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace klmpaenc {

namespace {

constexpr int kKbps[15] = {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448};
// Signal-to-noise ratio of each allocation (2^(a+1) - 1 levels), dB.
constexpr double kSnr[15] = {0.00,  7.00,  16.00, 25.28, 31.59, 37.75, 43.84, 49.89,
                             55.93, 61.96, 67.98, 74.01, 80.03, 86.05, 92.01};
constexpr int kBound = 16; // joint stereo: bands from here on carry one set of samples

// The analysis window: the prototype low-pass h (512 taps about 256, its
// -3 dB point at a 64th of the band, summing to 2 so that a band's samples
// have its signal's amplitude), its sign turned every 64 taps for the
// cosine modulation.
struct Tables {
  float window[512];
  float matrix[32][64];
  double scale[63];
  // Designs the window numerically: a Kaiser-windowed sinc whose cutoff is found by bisection,
  // then scaled and sign-turned, followed by the cosine matrix and the 63 scale factors.
  Tables()
  {
    auto kaiser = [](double n) {
      auto i0 = [](double x) {
        double s = 1, t = 1;
        for (int k = 1; k < 30; ++k) {
          t *= (x / (2 * k)) * (x / (2 * k));
          s += t;
        }
        return s;
      };
      const double beta = 9.0, r = (n - 256) / 256;
      return i0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / i0(beta);
    };
    double h[512];
    auto design = [&](double cutoff) {
      for (int n = 0; n < 512; ++n) {
        const double t = n - 256;
        h[n] = (t == 0 ? cutoff : std::sin(M_PI * cutoff * t) / (M_PI * t)) * kaiser(n);
      }
    };
    auto gainAt = [&](double w) {
      double re = 0, im = 0;
      for (int n = 0; n < 512; ++n) re += h[n] * std::cos(w * n), im -= h[n] * std::sin(w * n);
      return std::hypot(re, im);
    };
    // Power complementary neighbours: half the power where two bands meet.
    double lo = 1.0 / 64, hi = 1.5 / 64;
    for (int i = 0; i < 40; ++i) {
      const double mid = (lo + hi) / 2;
      design(mid);
      // A wider cutoff raises the gain at the band edge, so an edge still below -3 dB moves the
      // lower limit up.
      if (gainAt(M_PI / 64) < gainAt(0) / std::sqrt(2.0)) lo = mid;
      else hi = mid;
    }
    // Each trial overwrote h, so the final cutoff has to be designed once more before h is summed.
    design((lo + hi) / 2);
    double sum = 0;
    for (double v : h) sum += v;
    for (int n = 0; n < 512; ++n) window[n] = float(h[n] * 2 / sum * ((n / 64) % 2 ? -1 : 1));
    for (int k = 0; k < 32; ++k)
      for (int i = 0; i < 64; ++i) matrix[k][i] = float(std::cos((2 * k + 1) * (i - 16) * M_PI / 64));
    for (int i = 0; i < 63; ++i) scale[i] = 2.0 * std::pow(2.0, -i / 3.0);
  }
};

const Tables& tables()
{
  // Built once on first use; create calls this early so the first frame does not pay for the
  // design.
  static const Tables t;
  return t;
}

int rateCode(int rate) { return rate == 44100 ? 0 : rate == 48000 ? 1 : rate == 32000 ? 2 : -1; }

// The smallest scale factor that holds the level (the largest index).
int scaleIndex(double level)
{
  const Tables& t = tables();
  // Searches from the smallest factor up: level 0.9 passes over index 4 (0.794) and returns 3
  // (1.0). Silence gives 62, and a level above 2.0 falls through to 0.
  for (int i = 62; i >= 0; --i)
    if (t.scale[i] >= level) return i;
  return 0;
}

class BitWriter {
public:
  explicit BitWriter(std::vector<uint8_t>& out) : m_out(out) {}
  // Writes the low bits of value, highest first. bits() is the position in the frame only if the
  // vector was empty at the start.
  void put(uint32_t value, int bits)
  {
    for (int i = bits - 1; i >= 0; --i) {
      if (m_bit % 8 == 0) m_out.push_back(0);
      if ((value >> i) & 1) m_out.back() |= uint8_t(0x80 >> (m_bit % 8));
      ++m_bit;
    }
  }
  size_t bits() const { return m_bit; }

private:
  std::vector<uint8_t>& m_out;
  size_t m_bit = 0;
};

// Runs the CRC-16 (x^16 + x^15 + x^2 + 1) over bits [from, to) of the frame.
void crcOver(uint16_t& crc, const std::vector<uint8_t>& frame, size_t from, size_t to)
{
  for (size_t b = from; b < to; ++b) {
    const bool bit = (frame[b / 8] >> (7 - b % 8)) & 1;
    const bool top = crc & 0x8000;
    crc = uint16_t(crc << 1);
    if (top != bit) crc ^= 0x8005;
  }
}

} // namespace

int Layer1Encoder::kbps(int index) { return index >= 1 && index <= 14 ? kKbps[index] : 0; }

int Layer1Encoder::frameBytes(int index, int rate)
{
  return rateCode(rate) < 0 || !kbps(index) ? 0 : 12 * kbps(index) * 1000 / rate * 4;
}

bool Layer1Encoder::fits(int mode, int index, bool crc, int rate)
{
  const int channels = mode == 3 ? 1 : 2;
  const int allocation = mode == 1 ? 4 * (2 * kBound + (32 - kBound)) : 4 * 32 * channels;
  // At 32 kbit/s and 48000 Hz a frame has 256 bits: plain stereo needs 32 + 256 and is refused,
  // while joint stereo with the CRC needs 32 + 16 + 192 = 240 and fits.
  return frameBytes(index, rate) * 8 >= 32 + (crc ? 16 : 0) + allocation;
}

std::unique_ptr<Layer1Encoder> Layer1Encoder::create(int mode, int index, bool crc, int rate, int inputChannels)
{
  if (mode < 0 || mode > 3 || !kbps(index) || rateCode(rate) < 0 || inputChannels < 1 || inputChannels > 2 ||
      !fits(mode, index, crc, rate))
    return nullptr;
  std::unique_ptr<Layer1Encoder> e(new Layer1Encoder);
  e->m_mode = mode;
  e->m_index = index;
  e->m_crc = crc;
  e->m_rate = rate;
  e->m_inputChannels = inputChannels;
  e->m_channels = mode == 3 ? 1 : 2;
  tables();
  return e;
}

Layer1Encoder::~Layer1Encoder() = default;

bool Layer1Encoder::encode(const void* pcm, size_t bytes)
{
  const auto* in = static_cast<const uint8_t*>(pcm);
  const size_t frames = bytes / (2 * size_t(m_inputChannels));
  for (size_t i = 0; i < frames; ++i) {
    float s[2];
    for (int c = 0; c < m_inputChannels; ++c) {
      const size_t at = 2 * (i * size_t(m_inputChannels) + size_t(c));
      s[c] = float(int16_t(uint16_t(in[at] | in[at + 1] << 8))) / 32768.0f;
    }
    if (m_channels == 1 && m_inputChannels == 2) m_held[0].push_back((s[0] + s[1]) / 2);
    else
      for (int c = 0; c < m_channels; ++c) m_held[c].push_back(s[std::min(c, m_inputChannels - 1)]);
  }
  // Leaves fewer than 384 samples held on success, which is what lets finish pad up to one frame
  // by resizing.
  while (m_held[0].size() >= 384)
    if (!encodeFrame()) return false;
  return true;
}

bool Layer1Encoder::finish()
{
  if (m_held[0].empty()) return true;
  for (int c = 0; c < m_channels; ++c) m_held[c].resize(384, 0.0f);
  return encodeFrame();
}

void Layer1Encoder::analyse(int ch, const float* in, float out[12][32])
{
  const Tables& t = tables();
  float* x = m_fifo[ch];
  for (int block = 0; block < 12; ++block) {
    std::memmove(x + 32, x, sizeof(float) * 480);
    for (int j = 0; j < 32; ++j) x[31 - j] = in[block * 32 + j];
    float y[64];
    for (int i = 0; i < 64; ++i) {
      float s = 0;
      // The cosine repeats with its sign turned every 64 taps; the window already carries those
      // signs, so 512 products fold into 64 sums before the matrix.
      for (int j = 0; j < 8; ++j) s += t.window[i + 64 * j] * x[i + 64 * j];
      y[i] = s;
    }
    for (int k = 0; k < 32; ++k) {
      float s = 0;
      for (int i = 0; i < 64; ++i) s += t.matrix[k][i] * y[i];
      out[block][k] = s;
    }
  }
}

bool Layer1Encoder::encodeFrame()
{
  const Tables& t = tables();
  float sub[2][12][32];
  for (int c = 0; c < m_channels; ++c) {
    analyse(c, m_held[c].data(), sub[c]);
    m_held[c].erase(m_held[c].begin(), m_held[c].begin() + 384);
  }
  const int bound = m_mode == 1 ? kBound : 32;

  // Frame size, with a padding slot now and then at 44.1 kHz.
  const long perFrame = 12L * kbps(m_index) * 1000;
  int slots = int(perFrame / m_rate);
  bool padding = false;
  // At 384 kbit/s and 44100 Hz each frame leaves 21600 over: the third reaches 64800, pays for one
  // extra slot and keeps 20700. At 32000 and 48000 Hz the division is exact.
  m_paddingRest += perFrame % m_rate;
  if (m_paddingRest >= m_rate) {
    m_paddingRest -= m_rate;
    padding = true;
    ++slots;
  }
  const int frameBits = slots * 32;

  // Levels of each band: one channel's, or for a joint band the sum's.
  double level[2][32] = {};
  float joint[12][32] = {};
  for (int sb = 0; sb < 32; ++sb)
    for (int c = 0; c < m_channels; ++c)
      for (int s = 0; s < 12; ++s) level[c][sb] = std::max(level[c][sb], double(std::fabs(sub[c][s][sb])));
  double jointLevel[32] = {};
  for (int sb = bound; sb < 32; ++sb)
    for (int s = 0; s < 12; ++s) {
      joint[s][sb] = (sub[0][s][sb] + sub[1][s][sb]) / 2;
      jointLevel[sb] = std::max(jointLevel[sb], double(std::fabs(joint[s][sb])));
    }

  // Bit allocation: while the frame has room, the next bits go to the band
  // whose quantising noise would stand highest (its level less the SNR of
  // its allocation).
  int alloc[2][32] = {};
  const int fixed = 32 + (m_crc ? 16 : 0) + 4 * (bound * m_channels + (32 - bound));
  int left = frameBits - fixed;
  auto db = [](double v) { return v > 1e-9 ? 20 * std::log10(v) : -200.0; };
  for (;;) {
    int bestC = -1, bestSb = -1;
    double best = -1e9;
    for (int sb = 0; sb < 32; ++sb) {
      const bool isJoint = sb >= bound;
      for (int c = 0; c < (isJoint ? 1 : m_channels); ++c) {
        const int a = alloc[c][sb];
        if (a >= 14) continue;
        const double lv = isJoint ? jointLevel[sb] : level[c][sb];
        if (lv <= 1e-7) continue;
        // The first step buys 2-bit samples, 12 x 2 = 24 bits, plus a 6-bit scale factor for each
        // channel that shares them; later steps add one bit to each of the 12 samples.
        const int cost = a == 0 ? 24 + 6 * (isJoint ? m_channels : 1) : 12;
        if (cost > left) continue;
        // With bands at 0 and -10 dB, the louder gets two steps first (noise at -7, then -16 dB)
        // before the quieter one takes its turn.
        const double need = db(lv) + 120 - kSnr[a];
        if (need > best) best = need, bestC = c, bestSb = sb;
      }
    }
    if (bestC < 0) break;
    const bool isJoint = bestSb >= bound;
    left -= alloc[bestC][bestSb] == 0 ? 24 + 6 * (isJoint ? m_channels : 1) : 12;
    ++alloc[bestC][bestSb];
  }
  // The second channel's copy is not sent as an allocation, but it makes the scale factor loop
  // write one for both channels.
  for (int sb = bound; sb < 32; ++sb) alloc[1][sb] = alloc[0][sb];

  // Scale factors.
  int scf[2][32] = {};
  for (int sb = 0; sb < 32; ++sb)
    for (int c = 0; c < m_channels; ++c) scf[c][sb] = scaleIndex(level[c][sb]);

  std::vector<uint8_t> frame;
  frame.reserve(size_t(frameBits / 8));
  BitWriter w(frame);
  w.put(0xFFF, 12);
  w.put(1, 1); // MPEG-1
  w.put(3, 2); // Layer I
  w.put(m_crc ? 0 : 1, 1);
  w.put(uint32_t(m_index), 4);
  w.put(uint32_t(rateCode(m_rate)), 2);
  w.put(padding ? 1 : 0, 1);
  w.put(0, 1);
  w.put(uint32_t(m_mode), 2);
  w.put(m_mode == 1 ? 3 : 0, 2); // joint stereo: intensity from band 16
  w.put(0, 2);                   // copyright, original
  w.put(0, 2);                   // emphasis
  const size_t crcAt = w.bits();
  if (m_crc) w.put(0, 16);
  const size_t allocFrom = w.bits();
  for (int sb = 0; sb < 32; ++sb)
    for (int c = 0; c < (sb < bound ? m_channels : 1); ++c) w.put(uint32_t(alloc[c][sb]), 4);
  if (m_crc) {
    // The header's last 16 bits, then the allocation.
    uint16_t crc = 0xFFFF;
    // Bits 0 to 15 stay outside the check; the CRC field itself is skipped too, so its zero
    // placeholder has no effect.
    crcOver(crc, frame, 16, 32);
    crcOver(crc, frame, allocFrom, w.bits());
    frame[crcAt / 8] = uint8_t(crc >> 8);
    frame[crcAt / 8 + 1] = uint8_t(crc);
  }
  for (int sb = 0; sb < 32; ++sb)
    for (int c = 0; c < m_channels; ++c)
      if (alloc[c][sb]) w.put(uint32_t(scf[c][sb]), 6);
  for (int s = 0; s < 12; ++s)
    for (int sb = 0; sb < 32; ++sb)
      for (int c = 0; c < (sb < bound ? m_channels : 1); ++c) {
        const int a = alloc[c][sb];
        if (!a) continue;
        const int nb = a + 1;
        double x;
        // A joint band's samples are scaled by the level of the sum, while each channel's own
        // scale factor is sent, so the decoder plays one waveform at two loudnesses.
        if (sb < bound) x = sub[c][s][sb] / t.scale[scf[c][sb]];
        else x = jointLevel[sb] > 0 ? joint[s][sb] / t.scale[scaleIndex(jointLevel[sb])] : 0;
        const double steps = double((1 << nb) - 1);
        long code = std::lround(std::floor((steps * x + steps - 1) / 2 + 0.5));
        code = std::clamp(code, 0L, long((1 << nb) - 2));
        w.put(uint32_t(code), nb);
      }
  while (w.bits() < size_t(frameBits)) w.put(0, 1);
  // The 384 samples have already left m_held, so a failed write loses this frame rather than
  // retrying it.
  return m_out && m_out->write(frame.data(), frame.size()) == frame.size();
}

} // namespace klmpaenc
