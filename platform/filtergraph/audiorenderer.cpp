// "Audio Renderer", the default renderer of sound: it plays the samples on
// the sound output (ALSA's default device), and without a device that takes
// the format it takes the samples and lets them go (the null renderer), so
// that a graph with sound runs the same on a machine without one.
#include "internal.h"
#include "klalsa.h"
#include "klcapture.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace fg {

const Guid CLSID_DSoundRender = Guid{0x79376820, 0x07D0, 0x11CF, {0xA2, 0x4D, 0x00, 0x20, 0xAF, 0xD7, 0x97, 0x67}};

namespace {

// The default sound output over ALSA playback.
class AlsaOutput : public AudioOutput {
public:
  bool open(const WaveFormatEx& wf) override
  {
    if (wf.wBitsPerSample != 16) return false;
    m_channels = wf.nChannels;
    m_playback = kl::alsa::Playback::Open({wf.nSamplesPerSec, wf.nChannels});
    return m_playback != nullptr;
  }
  bool write(const uint8_t* data, size_t bytes, int64_t, int64_t) override
  {
    // Whole frames only; a partial one waits for the rest.
    m_pending.insert(m_pending.end(), data, data + bytes);
    const size_t frameBytes = size_t(m_channels) * 2;
    const size_t frames = m_pending.size() / frameBytes;
    if (frames == 0) return true;
    std::vector<int16_t> pcm(frames * m_channels);
    std::memcpy(pcm.data(), m_pending.data(), frames * frameBytes);
    m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(frames * frameBytes));
    return m_playback->write(pcm.data(), frames);
  }
  void pause(bool paused) override { m_playback->pause(paused); }
  void drop() override
  {
    m_pending.clear();
    m_playback->drop();
  }

private:
  std::unique_ptr<kl::alsa::Playback> m_playback;
  std::vector<uint8_t> m_pending;
  unsigned m_channels = 0;
};

std::mutex& makerLock()
{
  static std::mutex m;
  return m;
}
AudioOutputMaker& maker()
{
  static AudioOutputMaker m;
  return m;
}

std::unique_ptr<AudioOutput> makeOutput()
{
  AudioOutputMaker make;
  {
    std::lock_guard<std::mutex> g(makerLock());
    make = maker();
  }
  if (make) return make();
  return std::make_unique<AlsaOutput>();
}

class AudioRenderer;

class AudioInput : public BaseInputPin {
public:
  AudioInput(Filter* f, AudioRenderer* r) : BaseInputPin(f, "Audio Input pin (rendered)"), m_renderer(r) {}
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    WaveFormatEx wf;
    if (!(mt.majortype == MEDIATYPE_Audio) || !(mt.subtype == MEDIASUBTYPE_PCM) || !mt.getFormat(&wf))
      return VFW_E_TYPE_NOT_ACCEPTED;
    return wf.nChannels > 0 && wf.nSamplesPerSec > 0 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT Receive(const SamplePtr& s) override;
  HRESULT BeginFlush() override;
  std::atomic<int64_t> m_bytes{0};

private:
  AudioRenderer* m_renderer;
};

class AudioRenderer : public Filter {
public:
  AudioRenderer() : m_in(this, this) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_in : nullptr; }
  int64_t bytes() const { return m_in.m_bytes.load(); }

  HRESULT Pause() override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    const FilterState was = state();
    const HRESULT hr = Filter::Pause();
    if (failed(hr)) return hr;
    std::lock_guard<std::mutex> o(m_outLock);
    if (was == FilterState::Stopped) {
      m_pausedAt = -1;
      openOutput();
    } else if (was == FilterState::Running) {
      m_pausedAt = clockTime();
      if (m_out) m_out->pause(true);
    }
    return hr;
  }
  HRESULT Run(int64_t tStart) override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    const HRESULT hr = Filter::Run(tStart);
    if (failed(hr)) return hr;
    std::lock_guard<std::mutex> o(m_outLock);
    // The stream's time 0: the start the graph gives, or (as the layer's
    // graphs run their filters from 0) the clock's time when the run began.
    // A resumed run goes on where the pause held it.
    const int64_t now = clockTime();
    if (m_pausedAt >= 0 && now >= 0) m_start += now - m_pausedAt;
    else if (m_pausedAt < 0) m_start = tStart == 0 && now >= 0 ? now : tStart;
    m_pausedAt = -1;
    if (m_out) m_out->pause(false);
    return hr;
  }
  HRESULT Stop() override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    const HRESULT hr = Filter::Stop();
    std::lock_guard<std::mutex> o(m_outLock);
    if (m_out) m_out->drop();
    m_out.reset();
    return hr;
  }

  void play(const SamplePtr& s)
  {
    // Only a running graph plays: a paused output would hold the writer.
    if (state() != FilterState::Running) return;
    uint8_t* data = nullptr;
    const long n = s->GetActualDataLength();
    if (n <= 0 || failed(s->GetPointer(&data)) || !data) return;
    int64_t start = -1, end = -1;
    if (failed(s->GetTime(&start, &end))) start = -1;
    std::lock_guard<std::mutex> o(m_outLock);
    const int64_t t = clockTime();
    const int64_t now = t >= 0 ? t - m_start : -1;
    // A device that went away: the rest of the run goes nowhere.
    if (m_out && !m_out->write(data, size_t(n), start, now)) m_out.reset();
  }
  void flush()
  {
    std::lock_guard<std::mutex> o(m_outLock);
    if (m_out) m_out->drop();
  }

private:
  void openOutput()
  {
    m_out.reset();
    MediaType mt;
    WaveFormatEx wf;
    if (failed(m_in.ConnectionMediaType(&mt)) || !mt.getFormat(&wf)) return;
    auto out = makeOutput();
    if (out && out->open(wf)) {
      out->pause(true);
      m_out = std::move(out);
    }
  }

  int64_t clockTime()
  {
    int64_t t = 0;
    IReferenceClock* clock = SyncSource();
    return clock && succeeded(clock->GetTime(&t)) ? t : -1;
  }

  AudioInput m_in;
  std::mutex m_outLock;
  std::unique_ptr<AudioOutput> m_out; // null: no device, the sound is dropped
  int64_t m_start = 0;    // the clock's time at stream time 0
  int64_t m_pausedAt = -1; // the clock's time when a run was paused
};

HRESULT AudioInput::Receive(const SamplePtr& s)
{
  const HRESULT hr = BaseInputPin::Receive(s);
  if (hr != S_OK) return hr;
  m_bytes += s->GetActualDataLength();
  m_renderer->play(s);
  return hr;
}

HRESULT AudioInput::BeginFlush()
{
  const HRESULT hr = BaseInputPin::BeginFlush();
  m_renderer->flush();
  return hr;
}

} // namespace

void SetAudioOutputMaker(AudioOutputMaker make)
{
  std::lock_guard<std::mutex> g(makerLock());
  maker() = std::move(make);
}

FilterPtr makeAudioRenderer() { return std::make_shared<AudioRenderer>(); }

int64_t AudioRendererBytes(Filter* renderer)
{
  auto* r = dynamic_cast<AudioRenderer*>(renderer);
  return r ? r->bytes() : -1;
}

} // namespace fg
