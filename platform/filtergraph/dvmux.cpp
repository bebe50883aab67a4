// The DV multiplexer: DV video frames on input 0 and 16-bit PCM on input 1
// become one interleaved DV stream, the sound written into each frame's
// audio blocks. A frame waits for its sound, so the two inputs may arrive in
// any order; what is left when both inputs end goes out with the sound there
// is, padded with silence.
#include "internal.h"
#include "kldvaudio.h"
#include "kldvdevice.h"

#include <deque>

namespace fg {

namespace {

class DvMux;

class MuxInput : public BaseInputPin {
public:
  MuxInput(DvMux* f, const char* name, bool video);
  std::vector<MediaType> EnumMediaTypes() override { return {}; }
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    if (m_video) return mt.majortype == MEDIATYPE_Video && mt.subtype == MEDIASUBTYPE_dvsd ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    WaveFormatEx wf;
    if (mt.majortype != MEDIATYPE_Audio || mt.subtype != MEDIASUBTYPE_PCM || !mt.getFormat(&wf))
      return VFW_E_TYPE_NOT_ACCEPTED;
    const bool rate = wf.nSamplesPerSec == 48000 || wf.nSamplesPerSec == 44100 || wf.nSamplesPerSec == 32000;
    return rate && wf.wBitsPerSample == 16 && (wf.nChannels == 1 || wf.nChannels == 2) ? S_OK
                                                                                           : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT Receive(const SamplePtr& s) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

private:
  DvMux* m_owner;
  bool m_video;
};

class MuxOutput : public BaseOutputPin {
public:
  explicit MuxOutput(Filter* f) : BaseOutputPin(f, "Output") {}
  std::vector<MediaType> EnumMediaTypes() override
  {
    MediaType mt;
    mt.majortype = MEDIATYPE_Interleaved;
    mt.subtype = MEDIASUBTYPE_dvsd;
    mt.formattype = FORMAT_None;
    return {mt};
  }
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    return mt.majortype == MEDIATYPE_Interleaved && mt.subtype == MEDIASUBTYPE_dvsd ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }

protected:
  void DecideBufferSize(AllocatorProperties* props) override
  {
    props->cBuffers = 4;
    props->cbBuffer = 144000;
  }
};

class DvMux : public Filter {
public:
  DvMux() : m_video(this, "Video", true), m_audio(this, "Audio", false), m_out(this) {}
  int GetPinCount() override { return 3; }
  Pin* GetPin(int n) override
  {
    switch (n) {
    case 0: return &m_video;
    case 1: return &m_audio;
    case 2: return &m_out;
    default: return nullptr;
    }
  }
  HRESULT Stop() override
  {
    {
      std::lock_guard<std::mutex> g(m_dataLock);
      reset();
    }
    return Filter::Stop();
  }

  HRESULT video(const SamplePtr& s)
  {
    uint8_t* data = nullptr;
    s->GetPointer(&data);
    const long size = s->GetActualDataLength();
    // Only whole frames of either system: anything else would be written
    // past or short of a frame's blocks.
    if (!data || (size != 144000 && size != 120000)) return S_OK;
    std::lock_guard<std::mutex> g(m_dataLock);
    Frame f;
    f.bytes.assign(data, data + size);
    f.timed = s->GetTime(&f.start, &f.end) == S_OK;
    m_frames.push_back(std::move(f));
    return emit(false);
  }

  HRESULT audio(const SamplePtr& s)
  {
    uint8_t* data = nullptr;
    s->GetPointer(&data);
    const long size = s->GetActualDataLength();
    if (!data || size <= 0) return S_OK;
    MediaType mt;
    m_audio.ConnectionMediaType(&mt);
    WaveFormatEx wf;
    mt.getFormat(&wf);
    std::lock_guard<std::mutex> g(m_dataLock);
    m_rate = int(wf.nSamplesPerSec);
    if (wf.nChannels == 2) {
      m_pcm.insert(m_pcm.end(), data, data + (size / 4) * 4);
    } else {
      for (long i = 0; i + 1 < size; i += 2) m_pcm.insert(m_pcm.end(), {data[i], data[i + 1], data[i], data[i + 1]});
    }
    return emit(false);
  }

  void ended(bool video)
  {
    std::lock_guard<std::mutex> g(m_dataLock);
    (video ? m_videoEnded : m_audioEnded) = true;
    if (m_videoEnded && (m_audioEnded || !m_audio.ConnectedTo())) {
      emit(true);
      if (m_out.ConnectedTo()) m_out.DeliverEndOfStream();
    }
  }

  void flushing(bool begin)
  {
    std::lock_guard<std::mutex> g(m_dataLock);
    reset();
    if (m_out.ConnectedTo()) begin ? m_out.DeliverBeginFlush() : m_out.DeliverEndFlush();
  }

private:
  struct Frame {
    std::vector<uint8_t> bytes;
    bool timed = false;
    int64_t start = 0, end = 0;
  };

  void reset()
  {
    m_frames.clear();
    m_pcm.clear();
    m_frameNumber = 0;
    m_videoEnded = m_audioEnded = false;
  }

  // Samples of frame n at the current rate, spread evenly so that five
  // 29.97 fps frames hold 8008 samples at 48 kHz.
  int64_t samplesOf(int64_t n, bool is625) const
  {
    const int64_t num = is625 ? m_rate : int64_t(m_rate) * 1001, den = is625 ? 25 : 30000;
    return (n + 1) * num / den - n * num / den;
  }

  // Under m_dataLock.
  HRESULT emit(bool draining)
  {
    HRESULT result = S_OK;
    while (!m_frames.empty()) {
      Frame& f = m_frames.front();
      const bool is625 = f.bytes[3] & 0x80;
      const size_t need = size_t(samplesOf(m_frameNumber, is625)) * 4;
      const bool soundComes = m_audio.ConnectedTo() && !m_audioEnded;
      if (soundComes && !draining && m_pcm.size() < need) break;
      std::vector<uint8_t> pcm(need, 0);
      const size_t take = std::min(need, m_pcm.size());
      std::copy(m_pcm.begin(), m_pcm.begin() + long(take), pcm.begin());
      m_pcm.erase(m_pcm.begin(), m_pcm.begin() + long(take));
      klio::DvFrameAudio a;
      a.frame = f.bytes.data();
      a.insertAudio(pcm.data(), int(pcm.size()), m_rate);
      ++m_frameNumber;
      if (m_out.ConnectedTo()) {
        SamplePtr out;
        if (succeeded(m_out.GetDeliveryBuffer(&out, long(f.bytes.size())))) {
          std::memcpy(out->data(), f.bytes.data(), f.bytes.size());
          out->SetActualDataLength(long(f.bytes.size()));
          if (f.timed) out->SetTime(&f.start, &f.end);
          out->SetSyncPoint(true);
          result = m_out.Deliver(out);
        }
      }
      m_frames.pop_front();
    }
    return result;
  }

  MuxInput m_video, m_audio;
  MuxOutput m_out;
  std::mutex m_dataLock;
  std::deque<Frame> m_frames;
  std::deque<uint8_t> m_pcm; // interleaved 16-bit stereo
  int m_rate = 48000;
  int64_t m_frameNumber = 0;
  bool m_videoEnded = false, m_audioEnded = false;
};

MuxInput::MuxInput(DvMux* f, const char* name, bool video) : BaseInputPin(f, name), m_owner(f), m_video(video) {}

HRESULT MuxInput::Receive(const SamplePtr& s)
{
  const HRESULT hr = BaseInputPin::Receive(s);
  if (hr != S_OK) return hr;
  return m_video ? m_owner->video(s) : m_owner->audio(s);
}

HRESULT MuxInput::EndOfStream()
{
  if (!IsFlushing()) m_owner->ended(m_video);
  return S_OK;
}

HRESULT MuxInput::BeginFlush()
{
  BaseInputPin::BeginFlush();
  m_owner->flushing(true);
  return S_OK;
}

HRESULT MuxInput::EndFlush()
{
  m_owner->flushing(false);
  return BaseInputPin::EndFlush();
}

} // namespace

FilterPtr makeDvMux() { return std::make_shared<DvMux>(); }

} // namespace fg
