// The DV multiplexer: DV video frames on input 0 and 16-bit PCM on input 1
// become one interleaved DV stream, the sound written into each frame's
// audio blocks. A frame waits for its sound, so the two inputs may arrive in
// any order, but only for a short while: a file whose sound track ends before
// its pictures (or a sound input that never ends) must not pile pictures up
// until the graph stops. What waits when the pictures end goes out with the
// sound there is, padded with silence.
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
  HRESULT Pause() override
  {
    {
      std::lock_guard<std::mutex> g(m_dataLock);
      if (state() == FilterState::Stopped) {
        m_counts = DvMuxCounts();
        m_reported = 0;
        publish();
      }
    }
    return Filter::Pause();
  }
  HRESULT Stop() override
  {
    {
      std::lock_guard<std::mutex> g(m_dataLock);
      // Whatever still waits is offered with silence; a downstream filter
      // that has stopped already refuses it, and the trace says so.
      const long before = m_counts.sent;
      const size_t waiting = m_frames.size();
      emit(true);
      if (waiting > size_t(m_counts.sent - before))
        Trace("DV Mux: " + std::to_string(waiting - size_t(m_counts.sent - before)) +
              " pictures waiting for their sound were cut off by the stop");
      report();
      reset();
    }
    return Filter::Stop();
  }

  // Not under the data lock, which a delivery holds while the device
  // downstream makes it wait.
  DvMuxCounts counts()
  {
    std::lock_guard<std::mutex> g(m_countLock);
    return m_published;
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
    const HRESULT hr = emit(false);
    m_counts.mostQueued = std::max(m_counts.mostQueued, long(m_frames.size()));
    publish();
    return hr;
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
    // Sound of pictures that went out without it comes too late to be heard.
    const size_t late = std::min(m_owed, m_pcm.size() / 4 * 4);
    m_pcm.erase(m_pcm.begin(), m_pcm.begin() + long(late));
    m_owed -= late;
    return emit(false);
  }

  // The end of the pictures ends the stream, whether or not the sound has
  // ended: no picture waits for sound after its own input is done.
  void ended(bool video)
  {
    std::lock_guard<std::mutex> g(m_dataLock);
    if (!video) {
      m_audioEnded = true;
      if (!m_videoEnded) emit(false);
      return;
    }
    if (m_videoEnded) return;
    m_videoEnded = true;
    emit(true);
    report();
    if (m_out.ConnectedTo()) m_out.DeliverEndOfStream();
  }

  void flushing(bool begin)
  {
    // Downstream first: a device that holds a picture until its time lets it
    // go, so that the delivery holding the data lock returns.
    if (begin && m_out.ConnectedTo()) m_out.DeliverBeginFlush();
    std::lock_guard<std::mutex> g(m_dataLock);
    reset();
    if (!begin && m_out.ConnectedTo()) m_out.DeliverEndFlush();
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
    m_owed = 0;
    m_frameNumber = 0;
    m_videoEnded = m_audioEnded = false;
    publish();
  }

  // Under m_dataLock.
  void publish()
  {
    std::lock_guard<std::mutex> g(m_countLock);
    m_published = m_counts;
    m_published.queued = long(m_frames.size());
  }

  // Under m_dataLock: one trace line for the pictures sent with silence
  // since the last one.
  void report()
  {
    if (m_counts.silent == m_reported) return;
    Trace("DV Mux: " + std::to_string(m_counts.silent - m_reported) + " of " + std::to_string(m_counts.sent) +
          " pictures went out with silence: their sound did not come within " +
          std::to_string(kDvMuxSoundWaitFrames) + " frames");
    m_reported = m_counts.silent;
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
      // Each picture behind this one is one frame of stream time it has
      // waited.
      const bool waitedEnough = m_frames.size() > size_t(kDvMuxSoundWaitFrames);
      if (soundComes && !draining && !waitedEnough && m_pcm.size() < need) break;
      std::vector<uint8_t> pcm(need, 0);
      const size_t take = std::min(need, m_pcm.size());
      std::copy(m_pcm.begin(), m_pcm.begin() + long(take), pcm.begin());
      m_pcm.erase(m_pcm.begin(), m_pcm.begin() + long(take));
      if (take < need) {
        ++m_counts.silent;
        // Its sound, should it come yet, belongs to this picture alone.
        if (soundComes) m_owed += need - take;
      }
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
          if (result == S_OK) ++m_counts.sent;
        }
      }
      m_frames.pop_front();
      publish();
    }
    return result;
  }

  MuxInput m_video, m_audio;
  MuxOutput m_out;
  std::mutex m_dataLock;
  std::deque<Frame> m_frames;
  std::deque<uint8_t> m_pcm; // interleaved 16-bit stereo
  size_t m_owed = 0;         // bytes of sound that belonged to pictures sent without it
  int m_rate = 48000;
  int64_t m_frameNumber = 0;
  bool m_videoEnded = false, m_audioEnded = false;
  DvMuxCounts m_counts;
  long m_reported = 0; // silent pictures the trace has told of
  std::mutex m_countLock;
  DvMuxCounts m_published; // m_counts as the last change left them, for counts()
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

DvMuxCounts DvMuxCountsOf(Filter* mux)
{
  auto* m = dynamic_cast<DvMux*>(mux);
  return m ? m->counts() : DvMuxCounts();
}

} // namespace fg
