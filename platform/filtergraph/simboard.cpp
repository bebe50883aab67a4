// The simulated analog boards' shared plumbing.
#include "simboard.h"

#include <algorithm>
#include <cmath>

namespace fg::sim {

namespace {
// Builds and checks the boards' media types, makes their test picture and tone, and runs the
// clock-driven delivery of a live source. Run() notes the clock as the take's zero and starts a
// thread that keeps calling the derived deliverDue(). BeforeStop() fixes the take's end, joins
// that thread, makes one closing delivery and then sets m_ending, which holds until the next
// Run(). m_endAt and m_runStart are atomics read without a lock, while m_closing and m_ending
// change under m_deliverLock.
constexpr int kToneHz = 1000;
constexpr double kToneLevel = 8000.0;
} // namespace

MediaType yuy2Type(int width, int height, int fps)
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = MEDIASUBTYPE_YUY2;
  mt.bFixedSizeSamples = true;
  mt.lSampleSize = uint32_t(width * height * 2);
  VideoInfoHeader vih;
  // Integer division truncates: 25 fps gives 400000 units, 30 fps gives 333333.
  vih.AvgTimePerFrame = kUnits / fps;
  vih.dwBitRate = uint32_t(int64_t(mt.lSampleSize) * 8 * fps);
  vih.rcSource = vih.rcTarget = Rect{0, 0, width, height};
  vih.bmiHeader.biWidth = width;
  vih.bmiHeader.biHeight = height;
  vih.bmiHeader.biBitCount = 16;
  vih.bmiHeader.biCompression = fourcc("YUY2");
  vih.bmiHeader.biSizeImage = mt.lSampleSize;
  mt.setFormat(FORMAT_VideoInfo, vih);
  return mt;
}

MediaType pcmType(int rate, int channels)
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Audio;
  mt.subtype = MEDIASUBTYPE_PCM;
  mt.bFixedSizeSamples = true;
  // One sample frame, not a buffer: 4 bytes for stereo.
  mt.lSampleSize = uint32_t(channels * 2);
  WaveFormatEx wf;
  wf.wFormatTag = 1;
  wf.nChannels = uint16_t(channels);
  wf.nSamplesPerSec = uint32_t(rate);
  wf.wBitsPerSample = 16;
  wf.nBlockAlign = uint16_t(channels * 2);
  wf.nAvgBytesPerSec = uint32_t(rate * channels * 2);
  mt.setFormat(FORMAT_WaveFormatEx, wf);
  return mt;
}

// Accepts only a listed size and rebuilds the type from it, so other fields the caller set do not
// carry over. On false, out is left untouched.
bool videoFormatOf(const MediaType& mt, MediaType* out)
{
  VideoInfoHeader vih;
  if (!(mt.majortype == MEDIATYPE_Video) || !(mt.subtype == MEDIASUBTYPE_YUY2) ||
      !(mt.formattype == FORMAT_VideoInfo) || !mt.getFormat(&vih))
    return false;
  const int64_t frame = vih.AvgTimePerFrame;
  if (frame < kUnits / 60 || frame > kUnits) return false;
  for (const FrameSize& s : kVideoCaps)
    if (vih.bmiHeader.biWidth == s.width && vih.bmiHeader.biHeight == s.height) {
      *out = yuy2Type(s.width, s.height, 25);
      VideoInfoHeader set;
      out->getFormat(&set);
      set.AvgTimePerFrame = frame;
      set.dwBitRate = uint32_t(std::llround(double(out->lSampleSize) * 8 * double(kUnits) / double(frame)));
      out->setFormat(FORMAT_VideoInfo, set);
      return true;
    }
  return false;
}

bool audioFormatOf(const MediaType& mt, MediaType* out)
{
  WaveFormatEx wf;
  if (!(mt.majortype == MEDIATYPE_Audio) || !(mt.subtype == MEDIASUBTYPE_PCM) ||
      !(mt.formattype == FORMAT_WaveFormatEx) || !mt.getFormat(&wf))
    return false;
  // The derived fields must agree with each other: 44100 Hz stereo needs a block of 4 bytes and
  // 176400 bytes a second.
  if (wf.wFormatTag != 1 || wf.wBitsPerSample != 16 || wf.nChannels < 1 || wf.nChannels > 2 ||
      wf.nBlockAlign != wf.nChannels * 2 || wf.nAvgBytesPerSec != wf.nSamplesPerSec * wf.nBlockAlign ||
      std::find(std::begin(kAudioRates), std::end(kAudioRates), int(wf.nSamplesPerSec)) == std::end(kAudioRates))
    return false;
  *out = pcmType(int(wf.nSamplesPerSec), wf.nChannels);
  return true;
}

int64_t frameDuration(const MediaType& mt)
{
  VideoInfoHeader vih;
  return mt.getFormat(&vih) && vih.AvgTimePerFrame > 0 ? vih.AvgTimePerFrame : kUnits / 25;
}

// At 25 fps the room is 5000000 / 400000 = 12 pictures, so with next 5 and due 20, 20 - 5 - 12 = 3
// are lost. At one picture a second the division gives 0, and the room is held at 1.
int64_t picturesLost(int64_t next, int64_t due, int64_t frameDuration)
{
  const int64_t room = std::max<int64_t>(1, kUnits / 2 / std::max<int64_t>(1, frameDuration));
  return std::max<int64_t>(0, due - next - room);
}

std::vector<uint8_t> picture(const MediaType& video, int64_t n)
{
  VideoInfoHeader vih;
  video.getFormat(&vih);
  const int w = vih.bmiHeader.biWidth, h = vih.bmiHeader.biHeight;
  std::vector<uint8_t> out(size_t(w) * size_t(h) * 2);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = out.data() + size_t(y) * size_t(w) * 2;
    // YUY2 stores two pixels as Y U Y V: even bytes are luma, kept within 16 to 235, and the odd
    // ones alternate between U and V.
    for (int c = 0; c < w * 2; ++c) {
      if (c % 2 == 0)
        row[c] = uint8_t(16 + (c / 2 + y + 3 * n) % 220);
      else if (c % 4 == 1)
        row[c] = uint8_t(64 + (y + n) % 128);
      else
        row[c] = uint8_t(192 - (c / 4 + n) % 128);
    }
  }
  return out;
}

std::vector<int16_t> tone(int64_t from, int64_t frames, int channels, int rate)
{
  std::vector<int16_t> out(size_t(frames) * size_t(channels));
  const double step = 2.0 * M_PI * kToneHz / rate;
  for (int64_t i = 0; i < frames; ++i) {
    // The phase wraps every second, so long runs keep their precision.
    const auto v = int16_t(std::lround(kToneLevel * std::sin(step * double((from + i) % rate))));
    for (int c = 0; c < channels; ++c) out[size_t(i) * size_t(channels) + size_t(c)] = v;
  }
  return out;
}

HRESULT LiveFilter::GetState(int timeoutMs, FilterState* st)
{
  const HRESULT hr = Filter::GetState(timeoutMs, st);
  // VFW_S_CANT_CUE is itself a success code, so callers must compare for it rather than test for
  // failure.
  return succeeded(hr) && *st == FilterState::Paused ? VFW_S_CANT_CUE : hr;
}

HRESULT LiveFilter::Run(int64_t t)
{
  if (lost()) return E_FAIL;
  std::lock_guard<std::recursive_mutex> g(lock());
  const HRESULT hr = Filter::Run(t);
  if (failed(hr)) return hr;
  {
    std::lock_guard<std::mutex> d(m_deliverLock);
    // The start is set and the old end cleared before runStarted(), so that a limit told there
    // through EndTakeAt() is measured from this run and not wiped.
    m_runStart = ClockTime();
    m_endAt = -1;
    m_ending = false;
    runStarted();
  }
  startThread();
  return hr;
}

HRESULT LiveFilter::Pause()
{
  stopThread();
  return Filter::Pause();
}

HRESULT LiveFilter::Stop()
{
  stopThread();
  return Filter::Stop();
}

void LiveFilter::StopAsked() { EndTakeAt(ClockTime()); }

int64_t LiveFilter::picturesLost(int64_t next, int64_t frameDuration) const
{
  const int64_t due = elapsed() / std::max<int64_t>(1, frameDuration);
  // While closing there is no room left for waiting pictures: with next 5 and due 20, all 15 are
  // lost.
  return m_closing ? std::max<int64_t>(0, due - next) : sim::picturesLost(next, due, frameDuration);
}

// The earlier of the ends told: a limit's, told as the take starts, and the
// stop's.
void LiveFilter::EndTakeAt(int64_t clockTime)
{
  if (state() != FilterState::Running) return;
  // Clamped to 0, since a negative end would read as none told.
  const int64_t at = std::max<int64_t>(0, clockTime - m_runStart.load());
  int64_t was = m_endAt.load();
  // A failed exchange reloads was, so the test runs again against the newer end. With 50000000
  // stored, 30000000 replaces it and a later 60000000 changes nothing.
  while ((was < 0 || at < was) && !m_endAt.compare_exchange_weak(was, at)) {
  }
}

void LiveFilter::BeforeStop()
{
  // The take ends where its stop was asked, or at its limit. The sound that
  // fell due by then and was not sent yet is sent while the filters
  // downstream still run; pictures the board holds for a graph slower than
  // them count as lost: coding them now would put the stop (and a limit's
  // word to the user) off by as many pictures' coding, and the take holds
  // what its compressor was given before its end.
  const bool running = state() == FilterState::Running;
  StopAsked();
  stopThread();
  if (running) {
    {
      std::lock_guard<std::mutex> d(m_deliverLock);
      m_closing = true;
    }
    // Called with m_deliverLock released: it is not recursive, so a deliverDue() that takes it
    // would deadlock otherwise.
    deliverDue();
  }
  std::lock_guard<std::mutex> d(m_deliverLock);
  m_closing = false;
  m_ending = true;
}

void LiveFilter::startThread()
{
  if (ClockManual() || m_thread.joinable()) return;
  m_quit = false;
  m_thread = std::thread([this] {
    std::unique_lock<std::mutex> g(m_threadLock);
    while (!m_quit) {
      // Delivery runs without m_threadLock, so stopThread() can set m_quit during a slow one; its
      // join still waits for that delivery to return.
      g.unlock();
      deliverDue();
      g.lock();
      m_wake.wait_for(g, std::chrono::milliseconds(5), [this] { return m_quit; });
    }
  });
}

void LiveFilter::stopThread()
{
  {
    std::lock_guard<std::mutex> g(m_threadLock);
    m_quit = true;
  }
  m_wake.notify_all();
  // A stop that arrives from within a delivery runs on this very thread, which cannot join itself.
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

HRESULT sendSample(BaseOutputPin* pin, const uint8_t* data, size_t size, int64_t start, int64_t end)
{
  SamplePtr s;
  HRESULT hr = pin->GetDeliveryBuffer(&s, long(size));
  if (failed(hr)) return hr;
  std::memcpy(s->data(), data, size);
  s->SetActualDataLength(long(size));
  s->SetTime(&start, &end);
  s->SetSyncPoint(true);
  return pin->Deliver(s);
}

HRESULT PictureCounts::send(BaseOutputPin* pin, const uint8_t* data, size_t size, int64_t start, int64_t end)
{
  const HRESULT hr = sendSample(pin, data, size, start, end);
  // Only S_OK counts as sent: S_FALSE, though a success code, counts as dropped, as does a failure
  // to get a buffer.
  if (hr == S_OK)
    ++sent;
  else
    ++dropped;
  return hr;
}

} // namespace fg::sim
