// The "Audio Renderer": the sound it hands its output (format, bytes in
// order, each sample's time against the graph clock), pause, resume and
// stop, and the null renderer when no output opens. A scripted output
// stands in for the sound device.
#include "klcapture.h"
#include "klexportgraph.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

using namespace fg;

namespace {

// What the outputs were told and how they should behave, kept outside them because the renderer
// destroys an output while the test still wants its record. The lock is taken in each call of an
// output.
struct Script {
  std::mutex lock;
  bool opens = true;
  bool failWrites = false;
  // `opened` counts successful opens, while `closed` counts every output destroyed, including one
  // that refused to open.
  int opened = 0, closed = 0;
  WaveFormatEx format{};
  std::vector<uint8_t> bytes;
  struct Write {
    size_t bytes;
    int64_t start, now;
  };
  std::vector<Write> writes;
  std::vector<std::string> calls; // "pause", "resume", "drop"
};

class ScriptedOutput : public AudioOutput {
public:
  explicit ScriptedOutput(Script* s) : m_s(s) {}
  // Destruction is what counts as closing.
  ~ScriptedOutput() override
  {
    std::lock_guard<std::mutex> g(m_s->lock);
    ++m_s->closed;
  }
  bool open(const WaveFormatEx& wf) override
  {
    std::lock_guard<std::mutex> g(m_s->lock);
    // The format is noted even when the open is then refused.
    m_s->format = wf;
    if (m_s->opens) ++m_s->opened;
    return m_s->opens;
  }
  bool write(const uint8_t* data, size_t n, int64_t start, int64_t now) override
  {
    std::lock_guard<std::mutex> g(m_s->lock);
    // A failed write leaves no trace in `bytes` or `writes`, so a test can tell it from one that
    // was taken.
    if (m_s->failWrites) return false;
    m_s->bytes.insert(m_s->bytes.end(), data, data + n);
    m_s->writes.push_back({n, start, now});
    return true;
  }
  void pause(bool paused) override
  {
    std::lock_guard<std::mutex> g(m_s->lock);
    m_s->calls.push_back(paused ? "pause" : "resume");
  }
  void drop() override
  {
    std::lock_guard<std::mutex> g(m_s->lock);
    m_s->calls.push_back("drop");
  }

private:
  Script* m_s;
};

class AudioRendering : public ::testing::Test {
protected:
  void SetUp() override
  {
    // From here time moves only through AdvanceClock, which lets the tests compare times exactly.
    SetClockManual(true);
    // Set before the graph first runs, since the output is opened by running. Each run may ask for
    // a new output, and all of them report to the same script.
    SetAudioOutputMaker([this] { return std::make_unique<ScriptedOutput>(&script); });
    void* p = nullptr;
    ASSERT_EQ(CreateInstance(CLSID_DSoundRender, IID_IBaseFilter, &p), S_OK);
    renderer = SharedOf(static_cast<Filter*>(p));
    // Gives back the reference from CreateInstance; `renderer` holds its own.
    static_cast<Filter*>(p)->Release();
    ASSERT_EQ(CreateInstance(CLSID_SystemClock, IID_IReferenceClock, &p), S_OK);
    graph.SetSyncSource(static_cast<IReferenceClock*>(p));
    static_cast<IReferenceClock*>(p)->Release();
    ASSERT_EQ(graph.AddFilter(source, "Sound"), S_OK);
    ASSERT_EQ(graph.AddFilter(renderer, kAudioRendererName), S_OK);
    ASSERT_EQ(graph.ConnectDirect(source->GetPin(0), renderer->GetPin(0), nullptr), S_OK);
  }
  void TearDown() override
  {
    // The graph is stopped while the script and the manual clock are still in place. The maker
    // captures this fixture, so it must be withdrawn before the fixture goes.
    graph.Stop();
    SetAudioOutputMaker(nullptr);
    SetClockManual(false);
  }
  // `ms` milliseconds of a ramp of 16-bit stereo frames, counting on from `from`.
  std::vector<uint8_t> ramp(int from, int ms)
  {
    std::vector<uint8_t> b;
    // Counts samples, not frames: 100 ms at 8000 Hz is 800 frames, so 1600 samples or 3200 bytes.
    // `from` is in frames, so ramp(800, 100) starts at 1600, just after the last value of ramp(0,
    // 100).
    for (int i = 0; i < 8000 * ms / 1000 * 2; ++i) {
      const int16_t v = int16_t(from * 2 + i);
      // Low byte first, as 16-bit PCM is stored.
      b.push_back(uint8_t(v & 0xff));
      b.push_back(uint8_t(v >> 8));
    }
    return b;
  }
  HRESULT send(const std::vector<uint8_t>& b) { return source->Update(b.data(), long(b.size())); }

  // Declared first so that it is destroyed last: an output still held by the renderer writes to
  // the script in its destructor.
  Script script;
  FilterGraph graph;
  std::shared_ptr<PcmSource> source = std::make_shared<PcmSource>(8000, 2, 16);
  FilterPtr renderer;
};

} // namespace

TEST_F(AudioRendering, PlaysTheSamplesInOrderWithTheirTimesAgainstTheGraphClock)
{
  AdvanceClock(12345); // the clock does not start at the run
  ASSERT_EQ(graph.Run(), S_OK);
  EXPECT_EQ(script.opened, 1);
  EXPECT_EQ(script.format.nSamplesPerSec, 8000u);
  EXPECT_EQ(script.format.nChannels, 2);
  EXPECT_EQ(script.format.wBitsPerSample, 16);
  std::vector<uint8_t> all;
  for (int i = 0; i < 3; ++i) {
    const std::vector<uint8_t> b = ramp(i * 800, 100);
    all.insert(all.end(), b.begin(), b.end());
    ASSERT_EQ(send(b), S_OK);
    // The clock moves on by just the length of the sample sent, so the next one arrives exactly
    // when it is due and its start equals the time now.
    AdvanceClock(100);
  }
  EXPECT_EQ(script.bytes, all);
  ASSERT_EQ(script.writes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(script.writes[i].start, int64_t(i) * 1000000); // 100 ms in 100 ns units
    // Counted from the start of the run: the 12345 ms already on the clock must not show.
    EXPECT_EQ(script.writes[i].now, int64_t(i) * 1000000);
  }
  EXPECT_EQ(AudioRendererBytes(renderer.get()), int64_t(all.size()));
  EXPECT_EQ(script.calls, (std::vector<std::string>{"pause", "resume"})) << "opened held, then running";
}

TEST_F(AudioRendering, PauseHoldsTheSoundAndTheClockAndStopDropsItAndClosesTheOutput)
{
  ASSERT_EQ(graph.Run(), S_OK);
  ASSERT_EQ(send(ramp(0, 100)), S_OK);
  AdvanceClock(100);
  ASSERT_EQ(graph.Pause(), S_OK);
  // A long pause: the stream's time does not run on meanwhile.
  AdvanceClock(5000);
  ASSERT_EQ(graph.Run(), S_OK);
  ASSERT_EQ(send(ramp(800, 100)), S_OK);
  ASSERT_EQ(script.writes.size(), 2u);
  EXPECT_EQ(script.writes[1].start, 1000000);
  // 100 ms of running, without the 5000 ms spent paused; otherwise the second sample would look
  // long overdue.
  EXPECT_EQ(script.writes[1].now, 1000000);
  ASSERT_EQ(graph.Stop(), S_OK);
  // Opening holds the output and running releases it, then the pause, the second run and the stop
  // add one call each.
  EXPECT_EQ(script.calls, (std::vector<std::string>{"pause", "resume", "pause", "resume", "drop"}));
  EXPECT_EQ(script.closed, 1);
  // The next run opens the output afresh.
  ASSERT_EQ(graph.Run(), S_OK);
  EXPECT_EQ(script.opened, 2);
}

TEST_F(AudioRendering, WithoutAnOutputOrWhenItGoesAwayTheSoundIsDropped)
{
  struct Case {
    const char* name;
    bool opens, failWrites;
    size_t written;
  };
  for (const Case& c : {Case{"no device opens", false, false, 0}, Case{"device goes away", true, true, 0}}) {
    SCOPED_TRACE(c.name);
    script.opens = c.opens;
    script.failWrites = c.failWrites;
    // The script and the renderer's byte count run on from case to case, so each case compares
    // against where it began.
    const int closedBefore = script.closed;
    const int64_t before = AudioRendererBytes(renderer.get());
    ASSERT_EQ(graph.Run(), S_OK);
    // The graph runs on as with the null renderer, and counts what it took.
    EXPECT_EQ(send(ramp(0, 100)), S_OK);
    EXPECT_EQ(send(ramp(800, 100)), S_OK);
    EXPECT_EQ(script.writes.size(), c.written);
    // Checked before Stop, so the close must come from the failure itself.
    EXPECT_EQ(script.closed, closedBefore + 1) << "a failed output is closed at once";
    // Two samples of 3200 bytes are counted although nothing was written to an output.
    EXPECT_EQ(AudioRendererBytes(renderer.get()) - before, 2 * 3200);
    ASSERT_EQ(graph.Stop(), S_OK);
  }
}
