// Frames and sound spans through the media reader.
#include "readers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

int32_t countWithin(double n) { return n > 0 ? int32_t(std::min<double>(std::round(n), INT32_MAX)) : 0; }

} // namespace

// --- CVideoReader -----------------------------------------------------------------

int CVideoReader::Open(const std::string& fileName, const klmedia::Deadline& deadline)
{
  if (!m_reader.open(fileName, &m_error, deadline)) return 0;
  const klmedia::Facts& f = m_reader.facts();
  m_width = f.width;
  m_height = f.height;
  m_sarNum = f.sarNum;
  m_sarDen = f.sarDen;
  m_frameRate = f.frameRate;
  m_variableRate = f.variableRate;
  m_duration = f.videoEnd;
  m_clipEnd = f.duration;
  // Counted from the end of the pictures, not from the clip's duration, which may be longer when
  // the sound outlasts them.
  m_frameCount = countWithin(f.videoEnd * f.frameRate);
  m_stride = m_width * 4;
  return 1;
}

int CVideoReader::Seek(double t)
{
  // Cleared before the seek, so that even after a failed one GetNext does not hand out the old
  // pixels as current.
  m_converted = false;
  return m_reader.seek(t, &m_error) ? 1 : 0;
}

int CVideoReader::GetNext(const uint8_t** out, int mode)
{
  if (!out || mode != 1) return 0;
  if (!m_converted) {
    try {
      // Both factors are widened first, so the product is not computed in 32 bits.
      m_picture.resize(size_t(m_stride) * size_t(m_height));
    } catch (const std::bad_alloc&) {
      m_error = "out of memory";
      return 0;
    }
    if (Convert(reinterpret_cast<uint32_t*>(m_picture.data()), m_width, m_height, m_width) != 1) return 0;
    // Set only after a successful conversion: a failed one is tried again at the next call, and
    // repeated calls for one picture convert once.
    m_converted = true;
  }
  *out = m_picture.data();
  return 1;
}

int CVideoReader::Read(void* destination, int mode)
{
  const uint8_t* data = nullptr;
  const int r = GetNext(&data, mode);
  if (r == 1 && destination) std::memcpy(destination, data, size_t(m_stride) * size_t(m_height));
  return r;
}

int CVideoReader::Convert(uint32_t* pixels, int width, int height, int pitch)
{
  if (!pixels || width <= 0 || height <= 0 || pitch < width) return 0;
  klmedia::Target to;
  // Conversion starts at the last row in memory and moves backwards, which puts the bottom row
  // first. With height 3 and pitch 10 it starts at pixel 20 and steps by -40 bytes.
  to.rows = reinterpret_cast<uint8_t*>(pixels + size_t(pitch) * size_t(height - 1));
  to.pitch = -ptrdiff_t(pitch) * 4;
  to.width = width;
  to.height = height;
  if (!m_reader.convert(to)) {
    m_error = "the picture cannot be converted";
    return 0;
  }
  return 1;
}

// --- CAudioReader -----------------------------------------------------------------

int CAudioReader::Open(const std::string& fileName, const klmedia::Deadline& deadline)
{
  if (!m_reader.open(fileName, &m_error, deadline)) return 0;
  const klmedia::Facts& f = m_reader.facts();
  m_rate = f.sampleRate;
  m_channels = f.channels;
  m_bitsPerSample = f.sampleBytes * 8;
  m_duration = f.audioEnd;
  m_clipEnd = f.duration;
  return 1;
}

int CAudioReader::Read(float* out, int64_t n0, int64_t count, int rate, int channels)
{
  return m_reader.read(n0, count, rate, channels, out, &m_error) ? 1 : 0;
}
