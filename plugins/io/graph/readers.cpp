// Frames and sound spans out of the import graphs.
#include "readers.h"

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace fg;

int64_t toMediaTime(double seconds)
{
  const double t = seconds * 1e7 + 0.5;
  if (!(t > -9.0e18)) return t != t ? 0 : INT64_MIN;
  return t < 9.0e18 ? int64_t(t) : INT64_MAX;
}

namespace {

// A damaged header can state any length or rate: a count stays within what a
// frame index can hold.
int32_t CountWithin(double n)
{
  return n > 0 ? int32_t(std::min(n, double(INT32_MAX))) : 0;
}

// Starts the graph; the open counts only when it settles.
int runGraph(std::unique_ptr<FilterGraph>& graph)
{
  graph->Run();
  FilterState st;
  const HRESULT hr = graph->GetState(-1, &st);
  return hr == S_OK ? 1 : 0;
}

} // namespace

// --- CVideoReader -----------------------------------------------------------------

CVideoReader::~CVideoReader() { delete m_pGraph; }

int CVideoReader::Open(const std::string& fileName)
{
  delete m_pGraph;
  m_pGraph = new CVideoGraph;
  if (!m_pGraph->Build(fileName)) {
    delete m_pGraph;
    m_pGraph = nullptr;
    return 0;
  }
  const MediaType& mt = m_pGraph->m_connectedType;
  BitmapInfoHeader bmi;
  VideoInfoHeader vih;
  VideoInfoHeader2 vih2;
  if (mt.formattype == FORMAT_VideoInfo && mt.getFormat(&vih))
    bmi = vih.bmiHeader;
  else if (mt.formattype == FORMAT_VideoInfo2 && mt.getFormat(&vih2))
    bmi = vih2.bmiHeader;
  else
    return 0;
  m_width = bmi.biWidth;
  m_height = std::abs(bmi.biHeight);
  m_frameRate = m_pGraph->m_frameRate;
  m_duration = m_pGraph->m_streamLength;
  if (m_width <= 0 || m_height <= 0 || !(m_frameRate > 0)) return 0;
  m_frameCount = CountWithin(m_duration * m_frameRate);
  m_frameDuration = int64_t(std::min(1e7 / m_frameRate, 1e15));
  m_stride = int32_t(bmi.biSizeImage / uint32_t(m_height));
  m_fourcc = bmi.biCompression;
  if (bmi.biCompression == BI_RGB) {
    m_stride = -m_stride;
    m_fourcc = bmi.biBitCount == 24 ? fourcc("BGR3") : fourcc("BGRA");
  }
  return runGraph(m_pGraph->m_pGraph);
}

int CVideoReader::Seek(double t)
{
  const int64_t T = toMediaTime(t);
  const int64_t cur = m_segmentBase + m_lastStart;
  const int64_t D = m_frameDuration;
  if (T >= cur && T < cur + D && !m_refetch) {
    m_repeat = 1;
    return 1;
  }
  if (T >= cur + D && T < cur + 2 * D) return 1;
  if (T >= cur + 2 * D && T < cur + 3 * D) {
    m_skip = 1;
    return 1;
  }
  if (T == 0) m_refetch = 1;
  if (!m_pGraph) return 0;
  int64_t pos = T;
  if (failed(m_pGraph->m_pGraph->SetPositions(&pos, FilterGraph::AbsolutePositioning, nullptr,
                                              FilterGraph::NoPositioning)))
    return 0;
  m_segmentBase = T;
  m_lastStart = 0;
  m_repeat = m_skip = 0;
  m_lastData = nullptr;
  m_expectedNext = 0;
  return 1;
}

int CVideoReader::fetch(MediaSample** out)
{
  // End of stream ends the request at once; a stream that stops without
  // saying so, after kEmptyAnswers empty answers.
  for (int empty = 0; empty < kEmptyAnswers;) {
    MediaSample* s = nullptr;
    if (m_pGraph->m_pRenderer->GetSample(&s) == S_FALSE) return -2;
    if (s) {
      *out = s;
      // Each sample taken from the stream counts, the one skipped over too:
      // the count tells where the stream stands.
      m_expectedNext += m_frameDuration;
      return 1;
    }
    ++empty;
  }
  return -2;
}

int CVideoReader::GetNext(const uint8_t** out, int mode)
{
  if (!out || mode != 1) return 0;
  if (!m_pGraph || !m_pGraph->m_pRenderer) {
    qDebug("RENDERER FAILED");
    return E_INVALIDARG;
  }
  if (m_duration * 1e7 < double(m_expectedNext)) {
    qDebug("EXPECTED NEXT FAILED");
    return -2;
  }
  const bool due = !m_repeat && (m_lastStart == 0 || m_lastStart < m_expectedNext);
  if (!due && m_lastData && !m_refetch) {
    *out = m_lastData;
    m_repeat = 0;
    return 1;
  }
  m_refetch = 0;
  m_repeat = 0;
  MediaSample* s = nullptr;
  if (fetch(&s) != 1) return -2;
  if (m_skip) {
    m_skip = 0;
    if (fetch(&s) != 1) {
      m_refetch = 1;
      qDebug("SAMPLE2 FAILED");
      return -2;
    }
  }
  if (s->GetActualDataLength() == 0) {
    qDebug("DATA LENGTH FAILED");
    return 0;
  }
  uint8_t* data = nullptr;
  if (failed(s->GetPointer(&data)) || !data) {
    qDebug("SAMPLEBUFFER FAILED");
    return 0;
  }
  int64_t start = 0, end = 0;
  if (s->GetTime(&start, &end) != S_OK) start = m_expectedNext - m_frameDuration;
  m_lastData = data;
  m_lastStart = start;
  *out = data;
  return 1;
}

int CVideoReader::Read(void* destination, int mode)
{
  const uint8_t* data = nullptr;
  const int r = GetNext(&data, mode);
  if (r == 1 && destination) std::memcpy(destination, data, size_t(std::abs(m_stride)) * size_t(m_height));
  return r;
}

// --- CAudioReader -----------------------------------------------------------------

CAudioReader::~CAudioReader() { delete m_pGraph; }

int CAudioReader::Open(const std::string& fileName)
{
  delete m_pGraph;
  m_pGraph = new CAudioGraph;
  if (!m_pGraph->Build(fileName)) {
    delete m_pGraph;
    m_pGraph = nullptr;
    return 0;
  }
  const MediaType& mt = m_pGraph->m_connectedType;
  WaveFormatEx wf;
  if (!(mt.formattype == FORMAT_WaveFormatEx) || !mt.getFormat(&wf)) return 0;
  m_bitsPerSample = wf.wBitsPerSample;
  m_channels = wf.nChannels;
  m_rate = int32_t(wf.nSamplesPerSec);
  m_blockSize = m_channels * m_bitsPerSample / 8;
  if (m_blockSize <= 0 || m_rate <= 0) return 0;
  m_duration = double(m_pGraph->m_duration) * 1e-7;
  m_totalFrames = CountWithin(m_rate * m_duration + 0.5);
  return runGraph(m_pGraph->m_pGraph);
}

int CAudioReader::Seek(double t)
{
  const int64_t T = toMediaTime(t);
  int r = 0;
  int64_t pos = T;
  if (m_pGraph && succeeded(m_pGraph->m_pGraph->SetPositions(&pos, FilterGraph::AbsolutePositioning, nullptr,
                                                             FilterGraph::NoPositioning))) {
    m_sampleStart = 0;
    m_nextStart = 0;
    m_segmentBase = T;
    m_end = 0;
    r = 1;
  }
  m_readPosition = m_validBytes = 0;
  return r;
}

int CAudioReader::IsDiscontinuous(double t0, double t1)
{
  const int r = toMediaTime(t0) != m_endOfLastRequest ? 1 : 0;
  m_endOfLastRequest = toMediaTime(t1);
  return r;
}

int CAudioReader::fill()
{
  for (int empty = 0;;) {
    MediaSample* s = nullptr;
    const HRESULT hr = m_pGraph->m_pRenderer->GetSample(&s);
    if (hr == S_FALSE || (!s && ++empty >= kEmptyAnswers)) {
      m_end = 1; // nothing more before the next seek
      return 1;
    }
    if (!s) continue;
    const long size = s->GetActualDataLength();
    uint8_t* data = nullptr;
    if (size <= 0 || failed(s->GetPointer(&data)) || !data) return 0;
    int64_t start = 0, end = 0;
    if (s->GetTime(&start, &end) != S_OK) {
      start = m_nextStart;
      end = start + int64_t(size / m_blockSize) * 10000000 / m_rate;
    }
    m_nextStart = end;
    if (end < 0) continue; // wholly before the seek point
    // The part before the seek point goes, in whole frames.
    long skip = 0;
    if (start < 0) {
      const int64_t frames = (int64_t(m_rate) * -start + 5000000) / 10000000;
      skip = long(std::min<int64_t>(size, frames * m_blockSize));
      start = 0;
    }
    if (long(m_buffer.size()) != size) m_buffer.resize(size_t(size));
    std::memcpy(m_buffer.data(), data + skip, size_t(size - skip));
    m_sampleStart = start;
    m_readPosition = 0;
    m_validBytes = int32_t(size - skip);
    const int64_t first = std::llround(double(m_segmentBase + m_sampleStart) * m_rate * 1e-7);
    const int64_t limit = (int64_t(m_totalFrames) - first) * m_blockSize;
    if (m_validBytes >= limit) {
      m_validBytes = int32_t(std::max<int64_t>(0, limit));
      m_end = 1;
    }
    return 1;
  }
}

int CAudioReader::Read(void* destination, int frames)
{
  if (!destination || frames <= 0) return 0;
  if (!m_pGraph || !m_pGraph->m_pRenderer) return E_INVALIDARG;
  auto* dst = static_cast<uint8_t*>(destination);
  int64_t want = int64_t(frames) * m_blockSize;
  while (want > 0) {
    if (m_readPosition < m_validBytes) {
      const int64_t n = std::min<int64_t>(want, m_validBytes - m_readPosition);
      std::memcpy(dst, m_buffer.data() + m_readPosition, size_t(n));
      dst += n;
      m_readPosition += int32_t(n);
      want -= n;
      continue;
    }
    // The last buffer is delivered before the end counts.
    if (m_end) break;
    if (fill() == 0) return 0;
  }
  const int got = frames - int(want / m_blockSize);
  return got > 0 ? got : -2;
}
