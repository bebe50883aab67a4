// Playing DV out to a device: the "DV Mux" that joins separate pictures and
// sound, and the simulated camcorder's DV input, which takes frames at the
// rate of the bus. Sound that stops early, arrives late or never ends must
// neither pile pictures up nor lose them; the device's input must keep the
// stream to one frame a period and let it go when stopped, flushed or gone.
#include "kldvaudio.h"
#include "kldvdevice.h"
#include "layertest.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

namespace {

using namespace lt;

// DV pictures alone (MEDIATYPE_Video) or with their sound (MEDIATYPE_Interleaved).
MediaType dv(const Guid& major)
{
  MediaType mt;
  mt.majortype = major;
  mt.subtype = MEDIASUBTYPE_dvsd;
  mt.formattype = FORMAT_None;
  return mt;
}
MediaType dvVideo() { return dv(MEDIATYPE_Video); }
MediaType dvInterleaved() { return dv(MEDIATYPE_Interleaved); }
MediaType pcm48k()
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Audio;
  mt.subtype = MEDIASUBTYPE_PCM;
  WaveFormatEx wf;
  wf.wFormatTag = 1;
  wf.nChannels = 2;
  wf.nSamplesPerSec = 48000;
  wf.wBitsPerSample = 16;
  wf.nBlockAlign = 4;
  wf.nAvgBytesPerSec = 192000;
  mt.setFormat(FORMAT_WaveFormatEx, wf);
  return mt;
}

class PushPin : public BaseOutputPin {
public:
  PushPin(Filter* f, std::string name, MediaType mt) : BaseOutputPin(f, std::move(name)), m_type(std::move(mt)) {}
  std::vector<MediaType> EnumMediaTypes() override { return {m_type}; }
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    return mt.majortype == m_type.majortype && mt.subtype == m_type.subtype ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT push(const std::vector<uint8_t>& bytes) { return send(bytes, nullptr, nullptr); }
  // A sample stamped with the stream time of its start and end.
  HRESULT pushAt(const std::vector<uint8_t>& bytes, int64_t start, int64_t end) { return send(bytes, &start, &end); }

protected:
  void DecideBufferSize(AllocatorProperties* p) override
  {
    p->cBuffers = 2;
    p->cbBuffer = 144000;
  }

private:
  HRESULT send(const std::vector<uint8_t>& bytes, const int64_t* start, const int64_t* end)
  {
    SamplePtr s;
    const HRESULT hr = GetDeliveryBuffer(&s, long(bytes.size()));
    if (failed(hr)) return hr;
    std::memcpy(s->data(), bytes.data(), bytes.size());
    s->SetActualDataLength(long(bytes.size()));
    if (start) s->SetTime(start, end);
    return Deliver(s);
  }

  MediaType m_type;
};

class PushFilter : public Filter {
public:
  explicit PushFilter(const std::vector<MediaType>& types)
  {
    for (const MediaType& t : types)
      m_pins.push_back(std::make_unique<PushPin>(this, "Out" + std::to_string(m_pins.size()), t));
  }
  int GetPinCount() override { return int(m_pins.size()); }
  Pin* GetPin(int n) override { return n >= 0 && n < int(m_pins.size()) ? m_pins[size_t(n)].get() : nullptr; }
  PushPin* pin(int n) { return m_pins[size_t(n)].get(); }

private:
  std::vector<std::unique_ptr<PushPin>> m_pins;
};

// Keeps what the mux sends, at once.
class SinkFilter : public Filter {
public:
  SinkFilter() : m_in(this) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_in : nullptr; }
  std::vector<std::vector<uint8_t>> frames;
  int ends = 0;

private:
  class In : public BaseInputPin {
  public:
    explicit In(SinkFilter* f) : BaseInputPin(f, "In"), m_owner(f) {}
    std::vector<MediaType> EnumMediaTypes() override { return {dvInterleaved()}; }
    HRESULT CheckMediaType(const MediaType& mt) override
    {
      return mt.majortype == MEDIATYPE_Interleaved ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT Receive(const SamplePtr& s) override
    {
      const HRESULT hr = BaseInputPin::Receive(s);
      if (hr != S_OK) return hr;
      uint8_t* data = nullptr;
      s->GetPointer(&data);
      m_owner->frames.emplace_back(data, data + s->GetActualDataLength());
      return S_OK;
    }
    HRESULT EndOfStream() override
    {
      ++m_owner->ends;
      return S_OK;
    }

  private:
    SinkFilter* m_owner;
  };
  In m_in;
};

// 16-bit stereo, a ramp per channel that never repeats within a test.
std::vector<uint8_t> ramp(int samples, int seed)
{
  std::vector<uint8_t> pcm(size_t(samples) * 4);
  for (int i = 0; i < samples; ++i) {
    const auto l = int16_t((i * 7 + seed * 131) % 30000 - 15000), r = int16_t(-l);
    uint8_t* p = &pcm[size_t(i) * 4];
    p[0] = uint8_t(l), p[1] = uint8_t(uint16_t(l) >> 8), p[2] = uint8_t(r), p[3] = uint8_t(uint16_t(r) >> 8);
  }
  return pcm;
}

std::vector<uint8_t> soundOf(std::vector<uint8_t> frame)
{
  klio::DvFrameAudio audio;
  audio.frame = frame.data();
  std::vector<uint8_t> pcm(klio::DvFrameAudio::kOutputBytes);
  const int n = audio.extractAudio(pcm.data());
  pcm.resize(size_t(std::max(n, 0)));
  return pcm;
}

constexpr int kSamples = 1920; // a 25 fps frame's sound at 48 kHz
const std::vector<uint8_t> kSilence(kSamples * 4, 0);

// --- the DV multiplexer -----------------------------------------------------------------------

// A source of pictures and sound, the mux and a sink that takes at once.
struct MuxChain {
  MuxChain()
  {
    EXPECT_EQ(CreateInstance(CLSID_DVMux, IID_IBaseFilter, reinterpret_cast<void**>(&mux)), S_OK);
    if (!mux) return;
    graph.AddFilter(src, "source");
    graph.AddFilter(SharedOf(mux), "DV Mux");
    graph.AddFilter(sink, "sink");
    EXPECT_EQ(graph.ConnectDirect(src->pin(0), mux->GetPin(0), nullptr), S_OK);
    EXPECT_EQ(graph.ConnectDirect(src->pin(1), mux->GetPin(1), nullptr), S_OK);
    EXPECT_EQ(graph.ConnectDirect(mux->GetPin(2), sink->GetPin(0), nullptr), S_OK);
    EXPECT_EQ(graph.Run(), S_OK);
  }
  ~MuxChain()
  {
    graph.Stop();
    if (mux) mux->Release();
  }
  DvMuxCounts counts() const { return DvMuxCountsOf(mux); }

  FilterGraph graph;
  std::shared_ptr<PushFilter> src = std::make_shared<PushFilter>(std::vector<MediaType>{dvVideo(), pcm48k()});
  std::shared_ptr<SinkFilter> sink = std::make_shared<SinkFilter>();
  Filter* mux = nullptr;
};

// A 625-line DV frame; the mux writes its sound over the frame's own.
const std::vector<uint8_t>& picture()
{
  static const std::vector<uint8_t> frame = SimulatedCamcorder().frameAt(0);
  return frame;
}

// n pictures, the sound of the first k before each; then the sound input
// ends, says nothing more, or sends the rest of the sound after all the
// pictures; then the pictures end or the graph stops.
TEST(DvMux, PicturesWhoseSoundDoesNotComeGoOutWithSilenceAndNoneIsLost)
{
  enum class Sound { Ends, Silent, Late };
  struct Case {
    const char* name;
    Sound after;
    bool stop; // the graph stops instead of the pictures ending
    long mostQueued;
  };
  constexpr int n = 100, k = 25;
  const Case cases[] = {
      {"sound ends early", Sound::Ends, false, 0},
      {"sound input without end", Sound::Silent, false, kDvMuxSoundWaitFrames},
      {"sound input without end, stopped", Sound::Silent, true, kDvMuxSoundWaitFrames},
      {"the rest of the sound after the pictures", Sound::Late, false, kDvMuxSoundWaitFrames},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MuxChain m;
    ASSERT_TRUE(m.mux);
    TraceCatcher trace;
    for (int i = 0; i < n; ++i) {
      if (i < k) {
        ASSERT_EQ(m.src->pin(1)->push(ramp(kSamples, i)), S_OK);
      }
      if (i == k && c.after == Sound::Ends) m.src->pin(1)->DeliverEndOfStream();
      ASSERT_EQ(m.src->pin(0)->push(picture()), S_OK);
      ASSERT_LE(m.counts().queued, kDvMuxSoundWaitFrames) << "picture " << i;
    }
    if (c.after == Sound::Late)
      for (int i = k; i < n; ++i) m.src->pin(1)->push(ramp(kSamples, i));
    if (c.stop)
      m.graph.Stop(); // the sink stops first, as in any graph
    else
      m.src->pin(0)->DeliverEndOfStream();
    // Late sound still reaches the pictures that were waiting for it.
    const auto heard = [&](int i) { return i < k || (c.after == Sound::Late && i >= n - kDvMuxSoundWaitFrames); };
    const long silent = c.after == Sound::Late ? n - k - kDvMuxSoundWaitFrames : n - k;
    EXPECT_EQ(m.counts().mostQueued, c.mostQueued);
    EXPECT_EQ(m.counts().queued, 0);
    ASSERT_EQ(m.sink->frames.size(), size_t(n));
    EXPECT_EQ(m.counts().sent, n);
    EXPECT_EQ(m.counts().silent, silent);
    EXPECT_EQ(m.sink->ends, c.stop ? 0 : 1);
    for (int i = 0; i < n; ++i)
      EXPECT_TRUE(soundOf(m.sink->frames[size_t(i)]) == (heard(i) ? ramp(kSamples, i) : kSilence)) << "picture " << i;
    ASSERT_FALSE(trace.lines.empty());
    EXPECT_EQ(trace.lines.back(), "DV Mux: " + std::to_string(silent) + " of " + std::to_string(n) +
                                      " pictures went out with silence: their sound did not come within " +
                                      std::to_string(kDvMuxSoundWaitFrames) + " frames");
    // The sound input's end after the pictures' end changes nothing.
    m.src->pin(1)->DeliverEndOfStream();
    EXPECT_EQ(m.sink->frames.size(), size_t(n));
    EXPECT_EQ(m.sink->ends, c.stop ? 0 : 1);
  }
}

// Sound that comes after its picture waited its full time belongs to that
// picture alone: the next pictures keep their own sound.
TEST(DvMux, SoundLaterThanItsPictureWaitedIsNotGivenToTheNextPicture)
{
  MuxChain m;
  ASSERT_TRUE(m.mux);
  constexpr int n = kDvMuxSoundWaitFrames + 1;
  for (int i = 0; i < n; ++i) ASSERT_EQ(m.src->pin(0)->push(picture()), S_OK);
  ASSERT_EQ(m.sink->frames.size(), 1u);
  EXPECT_EQ(m.counts().silent, 1);
  // Sound for every picture, in order: the first's comes too late and goes.
  for (int i = 0; i < n; ++i) ASSERT_EQ(m.src->pin(1)->push(ramp(kSamples, i)), S_OK);
  ASSERT_EQ(m.sink->frames.size(), size_t(n));
  EXPECT_TRUE(soundOf(m.sink->frames[0]) == kSilence);
  for (int i = 1; i < n; ++i) EXPECT_TRUE(soundOf(m.sink->frames[size_t(i)]) == ramp(kSamples, i)) << "picture " << i;
  EXPECT_EQ(m.counts().silent, 1);
}

// A 525-line DV frame.
const std::vector<uint8_t>& picture525()
{
  static const std::vector<uint8_t> frame = [] {
    SimulatedCamcorder::Options o;
    o.is625 = false;
    return SimulatedCamcorder(o).frameAt(0);
  }();
  return frame;
}

// Samples [from, from + count) of a take's sound: both channels tell the
// sample's number and neither is ever 0, so a picture's sound shows which
// samples it carries, and where it carries none.
std::vector<uint8_t> takeSound(int64_t from, int64_t count)
{
  std::vector<uint8_t> pcm(size_t(count) * 4);
  for (int64_t i = 0; i < count; ++i) {
    const int64_t s = from + i;
    const auto l = uint16_t(s % 30000 + 1), r = uint16_t(s / 30000 + 1);
    uint8_t* p = &pcm[size_t(i) * 4];
    p[0] = uint8_t(l), p[1] = uint8_t(l >> 8), p[2] = uint8_t(r), p[3] = uint8_t(r >> 8);
  }
  return pcm;
}

// A live source whose sound stalls from frame 25: the samples of the stall
// are lost, and the sound comes back at its own rate, stamped with its own
// times, as are the pictures. Only the pictures of the stalled stretch go out
// silent; every later picture carries the sound of its own period, whether
// the sound comes a picture's worth or a tenth of a second at a time, in
// either line system. Pictures that still wait for their sound when the mux
// stops go out with silence.
TEST(DvMux, AfterAStallEachPictureCarriesTheSoundOfItsOwnTime)
{
  constexpr int n = 400, k = 25, kRate = 48000;
  constexpr int64_t kUnits = 10000000; // 100 ns units a second
  struct Case {
    const char* name;
    bool is625;
    int stall;  // frames of sound lost
    int chunk;  // samples a sound sample holds
    bool stop;  // the graph stops instead of the pictures ending
  } cases[] = {
      {"a stall of 10 frames", true, 10, 1920, false},
      {"a stall of 40 frames", true, 40, 1920, false},
      {"a stall of 41 frames", true, 41, 1920, false},
      {"a stall of 200 frames", true, 200, 1920, false},
      {"a stall of 41 frames, sound in tenths of a second", true, 41, 4800, false},
      {"a stall of 10 frames at 29.97 fps", false, 10, 4800, false},
      {"a stall to the end, then the stop", true, n - k, 1920, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MuxChain m;
    ASSERT_TRUE(m.mux);
    // Frame i's period and its first sample (five 29.97 fps frames hold 8008).
    const auto timeOf = [&](int64_t i) { return c.is625 ? i * kUnits / 25 : (i * 1001 * kUnits + 15000) / 30000; };
    const auto firstOf = [&](int64_t i) { return c.is625 ? i * kRate / 25 : i * kRate * 1001 / 30000; };
    const int64_t lostFrom = firstOf(k), lostTo = firstOf(k + c.stall), total = firstOf(n);
    const auto lost = [&](int64_t s) { return s >= lostFrom && s < lostTo; };
    int64_t captured = 0; // samples the source has taken so far
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(m.src->pin(0)->pushAt(c.is625 ? picture() : picture525(), timeOf(i), timeOf(i + 1)), S_OK);
      ASSERT_LE(m.counts().queued, kDvMuxSoundWaitFrames) << "picture " << i;
      // The sound the source has taken by the end of this picture's period,
      // less what the stall lost.
      while (captured < total && (captured + c.chunk <= firstOf(i + 1) || i == n - 1)) {
        const int64_t end = std::min<int64_t>(captured + c.chunk, total);
        for (int64_t a = captured; a < end;) {
          int64_t b = a;
          while (b < end && lost(b) == lost(a)) ++b;
          if (!lost(a)) {
            ASSERT_EQ(m.src->pin(1)->pushAt(takeSound(a, b - a), a * kUnits / kRate, b * kUnits / kRate), S_OK);
          }
          a = b;
        }
        captured = end;
      }
    }
    if (c.stop)
      m.graph.Stop(); // the sink stops first, as in any graph
    else
      m.src->pin(0)->DeliverEndOfStream();
    ASSERT_EQ(m.sink->frames.size(), size_t(n));
    EXPECT_EQ(m.counts().sent, n);
    EXPECT_EQ(m.counts().queued, 0);
    EXPECT_LE(m.counts().mostQueued, kDvMuxSoundWaitFrames);
    if (c.stop) {
      EXPECT_EQ(m.counts().mostQueued, kDvMuxSoundWaitFrames);
    }
    std::vector<int> wrong;
    long silent = 0;
    for (int i = 0; i < n; ++i) {
      const int64_t first = firstOf(i);
      std::vector<uint8_t> expected = takeSound(first, firstOf(i + 1) - first);
      bool gap = false;
      for (int64_t s = first; s < firstOf(i + 1); ++s)
        if (lost(s)) {
          std::fill_n(expected.begin() + (s - first) * 4, 4, 0);
          gap = true;
        }
      silent += gap;
      if (soundOf(m.sink->frames[size_t(i)]) != expected) wrong.push_back(i);
    }
    EXPECT_EQ(silent, std::min(c.stall, n - k));
    EXPECT_EQ(m.counts().silent, silent);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " pictures carry sound of another time, the first "
                               << (wrong.empty() ? -1 : wrong.front());
  }
}

// One sound sample stamped away from its time. Further ahead than the
// pictures (an hour late) the stamp is a break in the sound's clock, and the
// sound follows straight on; a few frames late it tells of sound a live
// source lost, and early of sound that came already. Either way the pictures
// after the next few keep their own sound.
TEST(DvMux, OneSoundStampAwayFromItsTimeCostsAFewPicturesTheirSoundAtMost)
{
  constexpr int n = 100, bad = 1;
  constexpr int64_t kFrame = 400000, kHour = int64_t(3600) * 10000000; // 100 ns units
  const struct {
    const char* name;
    int64_t shift;
    long silent; // pictures without sound for some or all of their period
    long own;    // pictures with their own sound
  } cases[] = {
      {"an hour late", kHour, 0, n},
      // Pictures 1 to 3 lose their sound; 4 carries the sound stamped for it.
      {"three frames late", 3 * kFrame, 3, n - 4},
      {"three frames early", -3 * kFrame, 1, n - 1},
      {"an hour early", -kHour, 1, n - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MuxChain m;
    ASSERT_TRUE(m.mux);
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(m.src->pin(0)->pushAt(picture(), i * kFrame, (i + 1) * kFrame), S_OK);
      const int64_t at = i * kFrame + (i == bad ? c.shift : 0);
      ASSERT_EQ(m.src->pin(1)->pushAt(takeSound(int64_t(i) * kSamples, kSamples), at, at + kFrame), S_OK);
    }
    m.src->pin(0)->DeliverEndOfStream();
    ASSERT_EQ(m.sink->frames.size(), size_t(n));
    EXPECT_EQ(m.counts().silent, c.silent);
    long own = 0;
    for (int i = 0; i < n; ++i) {
      const bool kept = soundOf(m.sink->frames[size_t(i)]) == takeSound(int64_t(i) * kSamples, kSamples);
      own += kept;
      if (i > bad + 3) {
        EXPECT_TRUE(kept) << "picture " << i;
      }
    }
    EXPECT_EQ(own, c.own);
  }
}

// --- the camcorder's DV input -----------------------------------------------------------------

// The simulated camcorder in a graph of the test's, on a manual clock.
class CamcorderGraph : public SimulatedDevicesTest {
protected:
  void SetUp() override
  {
    SimulatedDevicesTest::SetUp();
    m_wasManual = ClockManual();
    SetClockManual(true);
    AddSimulatedDevice(SimulatedCamcorderDevice(cam, "@device:sim:camcorder"));
    ASSERT_EQ(BindMoniker("@device:sim:camcorder", &device), S_OK);
    graph.AddFilter(device, "camcorder");
    for (int i = 0; i < device->GetPinCount(); ++i)
      if (device->GetPin(i)->QueryDirection() == PinDirection::Input) in = device->GetPin(i);
    ASSERT_TRUE(in);
  }
  void TearDown() override
  {
    graph.Stop();
    SetClockManual(m_wasManual);
    SimulatedDevicesTest::TearDown();
  }

  std::shared_ptr<SimulatedCamcorder> cam = std::make_shared<SimulatedCamcorder>();
  FilterGraph graph;
  FilterPtr device;
  Pin* in = nullptr; // the device's DV input

private:
  bool m_wasManual = false;
};

class CamInput : public CamcorderGraph {
protected:
  void SetUp() override
  {
    CamcorderGraph::SetUp();
    if (HasFatalFailure()) return;
    graph.AddFilter(src, "source");
    ASSERT_EQ(graph.ConnectDirect(src->pin(0), in, nullptr), S_OK);
    const std::vector<uint8_t> record = {0x00, 0x20, avc::OP_RECORD, avc::RECORD};
    ASSERT_EQ(cam->handleAvc(record)[0], avc::ACCEPTED);
    ASSERT_EQ(graph.Run(), S_OK);
    frame = cam->frameAt(500);
  }
  void TearDown() override
  {
    graph.Stop();
    if (pusher.joinable()) pusher.join();
    CamcorderGraph::TearDown();
  }
  // Pushes n frames on a thread of its own, as a source's streaming thread
  // does; the last answer in `last`.
  void pushAll(int n, bool end = false)
  {
    pusher = std::thread([this, n, end] {
      for (int i = 0; i < n; ++i) {
        last = src->pin(0)->push(frame);
        if (last != S_OK) break;
        ++pushed;
      }
      if (end) src->pin(0)->DeliverEndOfStream();
      done = true;
    });
  }
  // Until the input holds a frame back (or the pusher is done).
  void settle() const
  {
    while (!cam->inputWaiting() && !done) std::this_thread::yield();
  }
  void period() const
  {
    AdvanceClock(40);
    cam->deliverDue();
  }

  std::shared_ptr<PushFilter> src = std::make_shared<PushFilter>(std::vector<MediaType>{dvInterleaved()});
  std::vector<uint8_t> frame;
  std::thread pusher;
  std::atomic<HRESULT> last{S_OK};
  std::atomic<int> pushed{0};
  std::atomic<bool> done{false};
};

// Four frames fill the device's input at once; after that the tape moves one
// frame a period, however fast the frames come, and the stream's end is told
// to the graph once its last frame is on the tape.
TEST_F(CamInput, TakesOneFrameAPeriodAndTellsTheGraphWhenTheStreamIsDone)
{
  constexpr int n = 12;
  pushAll(n, true);
  settle();
  EXPECT_EQ(cam->position(), 4);
  long code = 0;
  intptr_t p1 = 0, p2 = 0;
  for (int i = 5; i <= n; ++i) {
    period();
    settle();
    EXPECT_EQ(cam->position(), i);
    EXPECT_EQ(graph.GetEvent(&code, &p1, &p2, 0), i < n ? E_ABORT : S_OK);
  }
  pusher.join();
  EXPECT_EQ(code, EC_COMPLETE);
  EXPECT_EQ(pushed, n);
  for (int i = 0; i < n; ++i) EXPECT_TRUE(cam->recordedAt(i)) << i;
  EXPECT_FALSE(cam->recordedAt(n));
  // Periods that passed with nothing to take give no burst later.
  for (int i = 0; i < 10; ++i) period();
  done = false;
  pushAll(6);
  settle();
  EXPECT_EQ(cam->position(), n + 4);
  period();
  settle();
  EXPECT_EQ(cam->position(), n + 5);
}

// A frame held back for its period is let go when the graph stops, when the
// stream is flushed and when the device goes away.
TEST_F(CamInput, AFrameHeldBackIsLetGoByStopFlushAndUnplugging)
{
  const std::pair<const char*, HRESULT> cases[] = {
      {"stop", VFW_E_WRONG_STATE}, {"flush", S_FALSE}, {"unplug", E_FAIL}};
  for (const auto& [how, answer] : cases) {
    SCOPED_TRACE(how);
    if (std::string(how) != "stop") {
      // A fresh run: the input starts empty.
      graph.Stop();
      ASSERT_EQ(graph.Run(), S_OK);
    }
    done = false;
    pushed = 0;
    pushAll(10);
    settle();
    ASSERT_EQ(pushed, 4);
    if (std::string(how) == "stop") graph.Stop();
    if (std::string(how) == "flush") src->pin(0)->DeliverBeginFlush();
    if (std::string(how) == "unplug") cam->unplug();
    pusher.join();
    EXPECT_EQ(last, answer);
    EXPECT_EQ(pushed, 4);
    if (std::string(how) == "flush") src->pin(0)->DeliverEndFlush();
  }
}

// "DV Mux" playing out to the camcorder on a clock that does not move: the
// device takes no frame while paused, nor more than its input holds while
// running, and holds the one delivered to it then.
class StalledPlayout : public CamcorderGraph {
protected:
  void SetUp() override
  {
    CamcorderGraph::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(CreateInstance(CLSID_DVMux, IID_IBaseFilter, reinterpret_cast<void**>(&mux)), S_OK);
    graph.AddFilter(src, "source");
    graph.AddFilter(SharedOf(mux), "DV Mux");
    ASSERT_EQ(graph.ConnectDirect(src->pin(0), mux->GetPin(0), nullptr), S_OK);
    ASSERT_EQ(graph.ConnectDirect(src->pin(1), mux->GetPin(1), nullptr), S_OK);
    ASSERT_EQ(graph.ConnectDirect(mux->GetPin(2), in, nullptr), S_OK);
  }
  void TearDown() override
  {
    graph.Stop();
    if (mux) mux->Release();
    CamcorderGraph::TearDown();
  }

  Filter* mux = nullptr;
  std::shared_ptr<PushFilter> src = std::make_shared<PushFilter>(std::vector<MediaType>{dvVideo(), pcm48k()});
};

// A picture waits in the device and another in the mux for its sound: the
// graph's stop returns, and tells that neither went out.
TEST_F(StalledPlayout, StopReturnsAndTellsWhatWasNotSent)
{
  const struct {
    const char* name;
    bool run;
    int taken; // pictures the device takes before it holds one
  } cases[] = {{"paused", false, 0}, {"running, its input full", true, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.run ? graph.Run() : graph.Pause(), S_OK);
    TraceCatcher trace;
    for (int i = 0; i < c.taken; ++i) {
      ASSERT_EQ(src->pin(1)->push(ramp(kSamples, i)), S_OK);
      ASSERT_EQ(src->pin(0)->push(picture()), S_OK);
    }
    ASSERT_EQ(src->pin(0)->push(picture()), S_OK);
    ASSERT_EQ(src->pin(0)->push(picture()), S_OK);
    // The first waiting picture's sound sends it to the device, on the
    // sound's thread.
    std::atomic<HRESULT> soundAnswer{S_OK};
    std::thread sound([&] { soundAnswer = src->pin(1)->push(ramp(kSamples, c.taken)); });
    while (!cam->inputWaiting()) std::this_thread::yield();
    auto stop = std::async(std::launch::async, [&] { return graph.Stop(); });
    const bool returned = stop.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Gone, the device lets go: a stop that waited on it fails here, not the suite.
    if (!returned) cam->unplug();
    EXPECT_TRUE(returned) << "the stop waited for the device";
    stop.get();
    sound.join();
    ASSERT_TRUE(returned);
    EXPECT_EQ(soundAnswer, VFW_E_WRONG_STATE);
    const DvMuxCounts counts = DvMuxCountsOf(mux);
    EXPECT_EQ(counts.sent, c.taken);
    EXPECT_EQ(counts.unsent, 2);
    const std::string told = "DV Mux: 2 of " + std::to_string(c.taken + 2) +
                             " pictures were not sent: the filter downstream refused them or did not take them "
                             "before the stop";
    EXPECT_NE(std::find(trace.lines.begin(), trace.lines.end(), told), trace.lines.end());
  }
}

} // namespace
