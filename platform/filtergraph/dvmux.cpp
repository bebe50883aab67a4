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
//
// The pictures go out without the data lock: a device downstream that holds
// a delivery (a paused playout, a clock that does not move) keeps neither
// the sound input, nor the counts, nor a graph's stop waiting on it.
#include "internal.h"
#include "kldvaudio.h"
#include "kldvdevice.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <optional>
#include <thread>

namespace fg {

namespace {

// How long a graph's stop waits for the pictures still waiting here to go
// out: the most that wait, 40 frames, take 1.6 s on a bus at 25 fps, and a
// writer takes them at once.
constexpr int kStopWaitMs = 2000;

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
  ~DvMux() override
  {
    if (m_drainer.joinable()) m_drainer.join();
  }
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
        m_reported = m_unsentReported = 0;
        publish();
      }
    }
    return Filter::Pause();
  }

  // The graph is about to stop: what waits for its sound goes out now with
  // the sound there is, while the writer downstream still runs, and so does
  // every picture that comes until the stop. A device that takes nothing
  // now must not hold the stop: the pictures go out on a thread of their
  // own, waited for a short while at most; what has not gone by then is not
  // offered any more, and the graph goes on to stop the device, which lets
  // a delivery waiting in it go.
  void BeforeStop() override
  {
    std::unique_lock<std::mutex> g(m_dataLock);
    m_stopping = true;
    emit(true);
    publish();
    if (m_outbox.empty()) return;
    // Pictures that come meanwhile go out as ever, but are not waited for.
    const uint64_t last = m_madeCount;
    g.unlock();
    if (m_drainer.joinable()) m_drainer.join(); // an earlier stop's, ended already
    m_drainer = std::thread([this] { send(); });
    g.lock();
    if (!m_idle.wait_for(g, std::chrono::milliseconds(kStopWaitMs), [&] { return m_doneCount >= last; }))
      m_cut = true;
  }
  // In a graph's stop the filters downstream stopped first: a delivery that
  // waited in one of them has been let go, and what is left goes no further.
  // Stopped alone, what still waits is not offered either.
  HRESULT Stop() override
  {
    {
      std::lock_guard<std::mutex> g(m_dataLock);
      m_cut = true;
    }
    {
      // Whoever delivers now ends with the delivery under way.
      std::lock_guard<std::mutex> s(m_sendLock);
    }
    if (m_drainer.joinable()) m_drainer.join();
    const HRESULT hr = Filter::Stop();
    std::lock_guard<std::mutex> g(m_dataLock);
    if (m_out.ConnectedTo()) m_counts.unsent += long(m_frames.size());
    report();
    if (m_counts.unsent > m_unsentReported)
      Trace("DV Mux: " + std::to_string(m_counts.unsent - m_unsentReported) + " of " +
            std::to_string(m_counts.sent + m_counts.unsent) +
            " pictures were not sent: the filter downstream refused them or did not take them before the stop");
    m_unsentReported = m_counts.unsent;
    m_stopping = m_cut = false;
    reset();
    return hr;
  }

  // Not under the data lock, which emit holds while it puts sound into a
  // picture.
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
    {
      std::lock_guard<std::mutex> g(m_dataLock);
      Frame f;
      f.bytes.assign(data, data + size);
      f.timed = s->GetTime(&f.start, &f.end) == S_OK;
      // The newest picture's frame period, for the sound that follows.
      m_newestIs625 = data[3] & 0x80;
      m_newest = f.timed ? frameAt(f.start, m_newestIs625) : m_newest ? *m_newest + 1 : m_nextFrame;
      m_frames.push_back(std::move(f));
      emit(m_stopping);
      m_counts.mostQueued = std::max(m_counts.mostQueued, long(m_frames.size()));
      publish();
    }
    return send();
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
    {
      std::lock_guard<std::mutex> g(m_dataLock);
      m_rate = int(wf.nSamplesPerSec);
      place(std::move(pcm),
            timed ? std::optional<int64_t>(roundDiv(clampTime(start) * m_rate, kUnits)) : std::nullopt);
      emit(false);
    }
    return send();
  }

  // The end of the pictures ends the stream, whether or not the sound has
  // ended: no picture waits for sound after its own input is done.
  void ended(bool video)
  {
    {
      std::lock_guard<std::mutex> g(m_dataLock);
      if (!video) {
        m_audioEnded = true;
        if (!m_videoEnded) emit(false);
      } else {
        if (m_videoEnded) return;
        m_videoEnded = true;
        emit(true);
      }
    }
    send();
    if (!video) return;
    {
      std::lock_guard<std::mutex> g(m_dataLock);
      report();
    }
    // Nothing comes into the outbox after the pictures' end.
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
    uint64_t serial = 0; // its place in the outbox's order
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
    m_outbox.clear();
    m_doneCount = m_madeCount;
    m_idle.notify_all();
    m_sound.clear();
    m_newest.reset();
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
  // gone, or that came already, comes too late to be heard. A stamp further
  // ahead of the newest picture than a picture waits for its sound is a
  // break in the sound's clock (one damaged stamp, an hour late), not the
  // time of the sound that follows: that sound follows straight on too.
  void place(std::vector<uint8_t> pcm, std::optional<int64_t> at)
  {
    int64_t p = at ? *at : m_soundEnd;
    const bool beyondPictures =
        m_newest && p > firstSample(*m_newest + 1 + kDvMuxSoundWaitFrames, m_newestIs625);
    if (std::abs(p - m_soundEnd) <= m_rate / 200 || (p > m_soundEnd && beyondPictures)) p = m_soundEnd;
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

  // Under m_dataLock: the pictures whose sound came, or that waited long
  // enough, get their sound and go to the outbox, in order.
  void emit(bool draining)
  {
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
        f.serial = ++m_madeCount;
        m_outbox.push_back(std::move(f));
      }
      m_frames.pop_front();
      publish();
    }
  }

  // Not under m_dataLock: delivers the outbox in order, one thread at a time
  // (a caller that finds another delivering waits its turn, so a device that
  // takes frames at its own pace holds the sources back). The answer of the
  // last delivery this call made.
  HRESULT send()
  {
    std::lock_guard<std::mutex> s(m_sendLock);
    HRESULT result = S_OK;
    for (;;) {
      Frame f;
      {
        std::lock_guard<std::mutex> g(m_dataLock);
        if (m_cut) {
          m_counts.unsent += long(m_outbox.size());
          m_outbox.clear();
          m_doneCount = m_madeCount;
          publish();
        }
        if (m_outbox.empty()) {
          m_idle.notify_all();
          return result;
        }
        f = std::move(m_outbox.front());
        m_outbox.pop_front();
      }
      SamplePtr out;
      result = m_out.GetDeliveryBuffer(&out, long(f.bytes.size()));
      if (succeeded(result)) {
        std::memcpy(out->data(), f.bytes.data(), f.bytes.size());
        out->SetActualDataLength(long(f.bytes.size()));
        if (f.timed) out->SetTime(&f.start, &f.end);
        out->SetSyncPoint(true);
        result = m_out.Deliver(out);
      }
      std::lock_guard<std::mutex> g(m_dataLock);
      m_doneCount = std::max(m_doneCount, f.serial);
      m_idle.notify_all();
      // A flush's refusal (S_FALSE) drops the picture as the flush means to.
      if (result == S_OK) ++m_counts.sent;
      if (failed(result)) ++m_counts.unsent;
      publish();
    }
  }

  MuxInput m_video, m_audio;
  MuxOutput m_out;
  std::mutex m_sendLock; // held by the thread delivering; taken before m_dataLock
  std::mutex m_dataLock;
  std::deque<Frame> m_frames;
  std::deque<Frame> m_outbox;    // with their sound, to be delivered in order
  // Pictures put into the outbox, and those of them delivered or dropped.
  uint64_t m_madeCount = 0, m_doneCount = 0;
  std::condition_variable m_idle; // m_doneCount grew
  bool m_cut = false;            // the stop goes on: nothing more is offered
  std::thread m_drainer;         // delivers the outbox at a graph's stop
  std::optional<int64_t> m_newest; // the frame period of the newest picture
  bool m_newestIs625 = true;
  std::deque<Sound> m_sound; // in order, none over another
  int64_t m_soundEnd = 0;    // where the sound that came ends
  int64_t m_used = 0;        // where the sound of the pictures sent ends
  int m_rate = 48000;
  int64_t m_nextFrame = 0; // the frame period after the last picture sent
  bool m_videoEnded = false, m_audioEnded = false;
  bool m_stopping = false; // the graph is stopping: no picture waits any more
  DvMuxCounts m_counts;
  long m_reported = 0; // silent pictures the trace has told of
  long m_unsentReported = 0;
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
