// The DV multiplexer: DV video frames on input 0 and 16-bit PCM on input 1
// become one interleaved DV stream, the sound written into each frame's
// audio blocks. Sound goes to pictures by time: each picture takes the
// samples of its own period, as the sound's time stamps place them, so sound
// that a live source lost leaves only its own stretch silent and the sound
// that follows stays with the pictures of its time. A frame waits for its
// sound, so the two inputs may arrive in any order, but only for a short
// while: a file whose sound track ends before its pictures (or a sound input
// that never ends) must not pile pictures up until the graph stops. What
// waits when the pictures end goes out with the sound there is, padded with
// silence.
#include "internal.h"
#include "kldvaudio.h"
#include "kldvdevice.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <optional>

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

class DvMux : public Filter, public StopNotice {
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
  // The graph is about to stop: what waits for its sound goes out now with
  // the sound there is, while the writer downstream still runs, and so does
  // every picture that comes until the stop.
  void BeforeStop() override
  {
    std::lock_guard<std::mutex> g(m_dataLock);
    m_stopping = true;
    emit(true);
    publish();
  }
  HRESULT Stop() override
  {
    {
      std::lock_guard<std::mutex> g(m_dataLock);
      m_stopping = false;
      // Stopped alone, outside a graph's stop: whatever still waits is
      // offered with silence; a downstream filter that has stopped already
      // refuses it, and the trace says so.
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
    const HRESULT hr = emit(m_stopping);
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
    std::vector<uint8_t> pcm;
    if (wf.nChannels == 2) {
      pcm.assign(data, data + (size / 4) * 4);
    } else {
      pcm.reserve(size_t(size) * 2);
      for (long i = 0; i + 1 < size; i += 2) pcm.insert(pcm.end(), {data[i], data[i + 1], data[i], data[i + 1]});
    }
    int64_t start = 0, end = 0;
    const bool timed = s->GetTime(&start, &end) == S_OK;
    std::lock_guard<std::mutex> g(m_dataLock);
    m_rate = int(wf.nSamplesPerSec);
    place(std::move(pcm), timed ? std::optional<int64_t>(roundDiv(clampTime(start) * m_rate, kUnits)) : std::nullopt);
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
  // Sound at its place on the sound's time line, counted in samples from
  // the start of the stream.
  struct Sound {
    int64_t at;
    std::vector<uint8_t> pcm; // interleaved 16-bit stereo
    int64_t end() const { return at + int64_t(pcm.size() / 4); }
  };

  void reset()
  {
    m_frames.clear();
    m_sound.clear();
    m_soundEnd = m_used = 0;
    m_nextFrame = 0;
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

  // a / b rounded down, and to the nearest, for either sign of a.
  static int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
  static int64_t roundDiv(int64_t a, int64_t b) { return floorDiv(2 * a + b, 2 * b); }
  // A stamp beyond eleven days is damage: held there, the products below
  // stay within 64 bits.
  static int64_t clampTime(int64_t t)
  {
    constexpr int64_t kMost = 1000000 * kUnits;
    return std::clamp(t, -kMost, kMost);
  }

  // The frame period a picture's time falls in.
  static int64_t frameAt(int64_t time, bool is625)
  {
    return is625 ? roundDiv(clampTime(time), kUnits / 25) : roundDiv(clampTime(time) * 30000, 1001 * kUnits);
  }
  // The first sample of frame n at the current rate, spread evenly so that
  // five 29.97 fps frames hold 8008 samples at 48 kHz.
  int64_t firstSample(int64_t n, bool is625) const
  {
    return is625 ? floorDiv(n * m_rate, 25) : floorDiv(n * m_rate * 1001, 30000);
  }

  // Under m_dataLock. Sound stamped with its time goes where its time says:
  // a live source's samples that were lost leave a stretch of silence, and
  // sound that comes back after a stall is the sound of its own time. A stamp
  // within a few milliseconds of where the sound before it ended is the
  // source's own unevenness, and the sound follows straight on. Sound without
  // a time follows the sound before it. Sound of a time whose pictures have
  // gone, or that came already, comes too late to be heard.
  void place(std::vector<uint8_t> pcm, std::optional<int64_t> at)
  {
    int64_t p = at ? *at : m_soundEnd;
    if (std::abs(p - m_soundEnd) <= m_rate / 200) p = m_soundEnd;
    const int64_t end = p + int64_t(pcm.size() / 4);
    const int64_t from = std::max({p, m_soundEnd, m_used});
    m_soundEnd = std::max(m_soundEnd, end);
    if (from >= end) return;
    pcm.erase(pcm.begin(), pcm.begin() + (from - p) * 4);
    m_sound.push_back(Sound{from, std::move(pcm)});
  }

  // Under m_dataLock: copies the sound of samples [from, from + count) into
  // out (silence stays where none came) and lets go of the sound before its
  // end; the samples heard.
  int64_t take(int64_t from, int64_t count, std::vector<uint8_t>& out)
  {
    const int64_t to = from + count;
    int64_t heard = 0;
    for (const Sound& s : m_sound) {
      if (s.at >= to) break;
      const int64_t a = std::max(from, s.at), b = std::min(to, s.end());
      if (a >= b) continue;
      std::copy(s.pcm.begin() + (a - s.at) * 4, s.pcm.begin() + (b - s.at) * 4, out.begin() + (a - from) * 4);
      heard += b - a;
    }
    while (!m_sound.empty() && m_sound.front().end() <= to) m_sound.pop_front();
    m_used = std::max(m_used, to);
    return heard;
  }

  // Under m_dataLock.
  HRESULT emit(bool draining)
  {
    HRESULT result = S_OK;
    while (!m_frames.empty()) {
      Frame& f = m_frames.front();
      const bool is625 = f.bytes[3] & 0x80;
      // A picture without a time follows the one before it.
      const int64_t n = f.timed ? frameAt(f.start, is625) : m_nextFrame;
      const int64_t from = firstSample(n, is625), need = firstSample(n + 1, is625) - from;
      const bool soundComes = m_audio.ConnectedTo() && !m_audioEnded;
      // Each picture behind this one is one frame of stream time it has
      // waited.
      const bool waitedEnough = m_frames.size() > size_t(kDvMuxSoundWaitFrames);
      if (soundComes && !draining && !waitedEnough && m_soundEnd < from + need) break;
      std::vector<uint8_t> pcm(size_t(need) * 4, 0);
      if (take(from, need, pcm) < need) ++m_counts.silent;
      m_nextFrame = n + 1;
      klio::DvFrameAudio a;
      a.frame = f.bytes.data();
      a.insertAudio(pcm.data(), int(pcm.size()), m_rate);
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
  std::deque<Sound> m_sound; // in order, none over another
  int64_t m_soundEnd = 0;    // where the sound that came ends
  int64_t m_used = 0;        // where the sound of the pictures sent ends
  int m_rate = 48000;
  int64_t m_nextFrame = 0; // the frame period after the last picture sent
  bool m_videoEnded = false, m_audioEnded = false;
  bool m_stopping = false; // the graph is stopping: no picture waits any more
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
