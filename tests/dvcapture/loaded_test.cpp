// A DV take into a writer slower than real time, on a busy machine, with the
// camcorder's tape moving by the running clock: the window's transport poll,
// record tick and buttons keep the GUI thread free, the timer ends a take on
// time and the stop button ends one at once.
#include "camfixture.h"

#include "busyload.h"
#include "kldvsplitwriter.h"
#include "stallprobe.h"

#include <QCheckBox>
#include <QLabel>

#include <atomic>
#include <chrono>
#include <thread>

// The layer's own DV writer, entered again under its class once the test's
// slow stand-in has had its turn.
namespace fg {
FilterPtr makeDvSplitWriter();
}

using namespace dvtest;

namespace {

// A DV writer that takes `delayMs` for every frame and keeps none: as a
// disk far slower than the camcorder's 25 frames a second.
class SlowPin : public fg::BaseInputPin {
public:
  SlowPin(fg::Filter* f, int delayMs, std::atomic<long>* frames)
      : BaseInputPin(f, "Input"), m_delayMs(delayMs), m_frames(frames)
  {
  }
  std::vector<fg::MediaType> EnumMediaTypes() override { return {}; }
  fg::HRESULT CheckMediaType(const fg::MediaType& mt) override
  {
    return mt.majortype == fg::MEDIATYPE_Interleaved ? fg::S_OK : fg::VFW_E_TYPE_NOT_ACCEPTED;
  }
  fg::HRESULT Receive(const fg::SamplePtr& s) override
  {
    const fg::HRESULT hr = BaseInputPin::Receive(s);
    if (hr != fg::S_OK) return hr;
    std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs));
    ++*m_frames;
    return fg::S_OK;
  }

private:
  int m_delayMs;
  std::atomic<long>* m_frames;
};

class SlowWriter : public fg::Filter, public fg::IFileSinkFilter, public fg::IDvSplitWriter {
public:
  SlowWriter(int delayMs, std::atomic<long>* frames) : m_in(this, delayMs, frames) {}
  int GetPinCount() override { return 1; }
  fg::Pin* GetPin(int n) override { return n == 0 ? &m_in : nullptr; }
  fg::HRESULT SetFileName(const std::string& name, const fg::MediaType*) override
  {
    m_name = name;
    return fg::S_OK;
  }
  fg::HRESULT GetCurFile(std::string* name, fg::MediaType*) override
  {
    if (name) *name = m_name;
    return fg::S_OK;
  }
  fg::HRESULT SetSplitBytes(int64_t) override { return fg::S_OK; }
  fg::HRESULT SetSceneSplit(bool) override { return fg::S_OK; }
  fg::HRESULT GetFiles(std::vector<std::string>* files) override
  {
    if (files) files->clear();
    return fg::S_OK;
  }

protected:
  void* GetInterface(const fg::Guid& iid) override
  {
    if (iid == fg::IID_IDvSplitWriter) return static_cast<fg::IDvSplitWriter*>(this);
    return Unknown::GetInterface(iid);
  }

private:
  SlowPin m_in;
  std::string m_name;
};

class LoadedDvCapture : public Capture {
protected:
  void SetUp() override
  {
    Capture::SetUp();
    fg::RegisterClass(fg::CLSID_DvSplitWriter,
                      [this] { return std::make_shared<SlowWriter>(kFrameDelayMs, &written); });
  }
  void TearDown() override
  {
    Capture::TearDown();
    fg::RegisterClass(fg::CLSID_DvSplitWriter, [] { return std::shared_ptr<fg::Unknown>(fg::makeDvSplitWriter()); });
  }

  // Four times a frame period of 25 frames a second.
  static constexpr int kFrameDelayMs = 160;
  std::atomic<long> written{0};
};

TEST_F(LoadedDvCapture, ASlowWriterNeitherFreezesTheWindowNorOutlastsTheTake)
{
  // The tape moves by the clock, and the record tick reads the real time.
  fg::SetClockManual(false);
  KVDSDvGrabDlg::setWallClock(nullptr);
  auto cam = addCamcorder();
  choose(kCamName, "slow0001", "Timer=true\nTmrHrs=0\nTmrMin=0\nTmrSec=2\n");
  KVDSDvGrabDlg* w = open();
  ASSERT_TRUE(previewing(w));
  auto* start = child<QPushButton>(w, "mpHDDRecStartBtn");
  auto* stop = child<QPushButton>(w, "mpHDDRecStopBtn");

  const BusyLoad load;
  StallProbe probe;
  probe.start();

  // The timer ends the first take at its first tick two seconds on.
  QElapsedTimer take;
  take.start();
  start->click();
  ASSERT_EQ(w->recordState(), 2);
  EXPECT_TRUE(spinUntil([&] { return w->recordState() == 0; }, 2000 + 1000 + 2 * int(StallProbe::boundMs())));
  const qint64 timed = take.elapsed();
  EXPECT_LT(timed, 2000 + 1000 + StallProbe::boundMs());
  // The tick that ended it showed the take's time as captured. The tick reads
  // whole seconds of the wall clock, and the stop comes at most one tick after
  // the limit: a tick that fell just short of the second boundary leaves the
  // take to the next one.
  const QString shown = child<QLabel>(w, "mpHDDRecTimeElapsedDispLbl")->text();
  EXPECT_TRUE(shown == "00:00:02" || shown == "00:00:03") << shown.toStdString();
  ASSERT_EQ(asker.boxes.size(), 1u);
  EXPECT_EQ(asker.boxes[0].text, "The capture has been stopped because the timer had expired");
  EXPECT_GT(written.load(), 0);

  // The second take ends when the stop button is pressed.
  child<QCheckBox>(w, "mpHDDRecTimerCheck")->setChecked(false);
  ASSERT_TRUE(start->isEnabled());
  start->click();
  ASSERT_EQ(w->recordState(), 2);
  const long before = written.load();
  spinUntil([] { return false; }, 1500);
  stop->click();
  EXPECT_EQ(w->recordState(), 0);
  spinUntil([] { return false; }, 200);
  probe.stop();
  EXPECT_GT(written.load(), before);
  EXPECT_LE(probe.longestMs(), StallProbe::boundMs());
  EXPECT_EQ(asker.boxes.size(), 1u);
  // The tape played on its own clock, whatever the writer did with it.
  EXPECT_GT(cam->deliveredCount(), 0);
}

} // namespace
