// The preview graph and the video window, offscreen: the DV camcorder's
// preview at each display size and without sound, the board's preview in
// the capture window's preview area sized by each of the width and height
// cases, owners and drains that name no widget, full screen, preview while
// capturing, the video-port pin, and a screenshot of the preview area.
#include "kvcapturesetup.h"
#include "kvcodecset.h"
#include "kvengineimpl.h"

#include "klanalog.h"
#include "klvideorenderer.h"
#include "klvolume.h"
#include "testhome.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

using namespace fg;
using namespace kv;

namespace {

// The engine's constructor takes a callback; these tests look at the graph itself, so its three
// values are dropped.
void ignore(uint32_t, uint32_t, uint32_t) {}

// Pictures go to TAV_SHOT_DIR when it is set and not empty, otherwise to a shots folder under the
// test home. mkpath creates missing parents and also succeeds when the folder already exists, so
// repeated runs need no preparation.
QString shotPath(const char* name)
{
  const QString keep = qEnvironmentVariable("TAV_SHOT_DIR");
  const QString dir = keep.isEmpty() ? QString::fromStdString(tavTestHome()) + QStringLiteral("/shots") : keep;
  QDir().mkpath(dir);
  return dir + QLatin1Char('/') + QLatin1String(name);
}

// Each test puts simulated device filters straight into the engine's graph, lets a KVPreviewSetup
// or KVCaptureSetup build the rest, and then inspects the graph by filter name. The setups live in
// the engine implementation, and others() shows whether their teardown removed what they added.
// Time stands still unless a test advances the clock.
class PreviewGraph : public ::testing::Test {
protected:
  void SetUp() override
  {
    RegisterVideoRenderer();
    // With a manual clock, frames fall due when a test calls AdvanceClock, so the number delivered
    // does not depend on the machine's speed.
    SetClockManual(true);
    HRESULT hr = -1;
    engine = std::make_unique<KVCaptureEngine>(0, nullptr, &ignore, &hr);
    ASSERT_EQ(hr, S_OK);
    e = engine->impl();
    // Every path reports 2^40 bytes (1 TiB), so the capture tests do not depend on the space left
    // on the real disk.
    SetVolumeQuery([](const std::string&) { return VolumeInfo{int64_t(1) << 40, false}; });
  }
  void TearDown() override
  {
    // Both setups were built on the raw pointer e, so they must go while the engine and its graph
    // still exist. The volume query, clock and device list are process-wide settings and are put
    // back for the next test.
    e->capture.reset();
    e->preview.reset();
    engine.reset();
    SetVolumeQuery(nullptr);
    SetClockManual(false);
    ClearSimulatedDevices();
    OfferSimulatedDevices(false);
  }
  // The engine keeps the device filter as a raw pointer, so it gets a reference of its own besides
  // the one held through the graph. Code that replaces the filter has to pair this with
  // RemoveFilter and Release, as the capture loop over previewPins does.
  void select(const FilterPtr& f, bool video)
  {
    EXPECT_TRUE(succeeded(e->graph->AddFilter(f.get(), nullptr)));
    f->AddRef();
    (video ? e->videoFilter : e->audioFilter) = f.get();
  }
  // Binds the board's video input device and, unless audio is false, the one audio device with the
  // name below. Without audio, e->audioFilter stays as it was, which is null in a fresh fixture.
  // The board is kept in a member because tests later ask it for its format and make it deliver
  // frames.
  void useBoard(SimulatedQmx80::Options o = {}, bool audio = true)
  {
    board = std::make_shared<SimulatedQmx80>(o);
    for (SimulatedDevice& d : board->devices()) {
      FilterPtr f;
      if (d.category == DeviceCategory::VideoInputDevice) {
        ASSERT_EQ(d.bind(&f), S_OK);
        select(f, true);
      } else if (audio && d.friendlyName == std::string("QMX 80 16 Audio Capture")) {
        ASSERT_EQ(d.bind(&f), S_OK);
        select(f, false);
      }
    }
  }
  // Takes the way through the system device enumerator instead of binding directly: create the
  // enumerator, take the first video input moniker, bind it to a filter. deviceDV is set by hand
  // because the filter is selected here without the engine's own device choice.
  void useCamcorder()
  {
    cam = std::make_shared<SimulatedCamcorder>();
    cam->loadTape();
    OfferSimulatedDevices(true);
    // The list is emptied before the camcorder is added, so no other simulated device can come
    // ahead of it in Next.
    ClearSimulatedDevices();
    AddSimulatedDevice(SimulatedCamcorderDevice(cam));
    void* p = nullptr;
    ASSERT_EQ(CreateInstance(CLSID_SystemDeviceEnum, IID_ICreateDevEnum, &p), S_OK);
    auto* devEnum = static_cast<ICreateDevEnum*>(p);
    IEnumMoniker* en = nullptr;
    ASSERT_EQ(devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &en, 0), S_OK);
    devEnum->Release();
    IMoniker* m = nullptr;
    ASSERT_EQ(en->Next(1, &m, nullptr), S_OK);
    en->Release();
    ASSERT_EQ(m->BindToObject(IID_IBaseFilter, &p), S_OK);
    m->Release();
    // The shared pointer is taken before the reference from BindToObject is released; the other
    // way round, the filter could be destroyed in between.
    FilterPtr f = SharedOf(static_cast<Filter*>(p));
    static_cast<Filter*>(p)->Release();
    select(f, true);
    e->deviceDV = true;
  }
  HRESULT preview(const KVPreviewParams& p)
  {
    // The old setup must be gone before the new one is built. Assigning alone would construct the
    // new one first, with the old one's filters still in the same graph. After a failed build the
    // setup stays in e->preview, so tests reset it before they look for leftovers.
    e->preview.reset();
    e->preview = std::make_unique<KVPreviewSetup>(e);
    return e->preview->build(p);
  }
  // Gives null when no filter has that name, which the tests use to prove absence. The pointer is
  // borrowed and is good while the filter stays in the graph.
  Filter* node(const char* name) { return e->graph->FindFilterByName(name).get(); }
  // The renderer's video size.
  std::pair<long, long> videoSize()
  {
    // Without the interface the result is 0 by 0, so a missing renderer shows up as a failed size
    // comparison and not as a crash.
    IBasicVideo* basic = GraphInterface<IBasicVideo>(e->graph, IID_IBasicVideo);
    long w = 0, h = 0;
    if (basic) {
      basic->GetVideoSize(&w, &h);
      basic->Release();
    }
    return {w, h};
  }
  // Names every filter in the graph except the selected devices. An empty list after a teardown
  // means the setup took out all it had added.
  std::vector<std::string> others()
  {
    std::vector<std::string> v;
    for (const FilterPtr& f : e->graph->Filters())
      if (f.get() != e->videoFilter && f.get() != e->audioFilter) v.push_back(f->Name());
    return v;
  }

  std::unique_ptr<KVCaptureEngine> engine;
  KVCaptureEngineImpl* e = nullptr;
  std::shared_ptr<SimulatedQmx80> board;
  std::shared_ptr<SimulatedCamcorder> cam;
};

} // namespace

TEST(PreviewWindowRules, ClientSizeForEachWidthAndHeightCase)
{
  // In the second row 400 - 8 = 392 and 392 * 288 / 352 = 320.7, cut to 320: the frame's 30 is not
  // taken off a derived height. In the third, 300 - 30 = 270 and 270 * 352 / 288 = 330. In the
  // last, 4 - 8 and 4 - 30 are negative and become 0.
  struct Case {
    long width, height, frameW, frameH, videoW, videoH, wantW, wantH;
  } cases[] = {
      {400, 300, 8, 30, 352, 288, 392, 270},   // both given: each minus the frame
      {400, 0, 8, 30, 352, 288, 392, 320},     // width only: height from the aspect ratio
      {0, 300, 8, 30, 352, 288, 330, 270},     // height only: width from the aspect ratio
      {0, 0, 8, 30, 352, 288, 344, 258},       // neither: the video size minus the frame
      {0, 0, 0, 0, 720, 576, 720, 576},
      {400, 0, 0, 0, 0, 0, 400, 0},            // no video size yet: no division by zero
      {4, 4, 8, 30, 352, 288, 0, 0},           // a frame larger than the area: nothing negative
  };
  for (const Case& c : cases) {
    // Starting at -1, a value no row expects, exposes an output that was not written.
    long w = -1, h = -1;
    PreviewClientSize(c.width, c.height, c.frameW, c.frameH, c.videoW, c.videoH, &w, &h);
    EXPECT_EQ(w, c.wantW) << c.width << "x" << c.height;
    EXPECT_EQ(h, c.wantH) << c.width << "x" << c.height;
  }
}

TEST_F(PreviewGraph, DvPreviewAtEachDisplaySizeAndWithoutSoundInModeTwo)
{
  useCamcorder();
  // Each step of dvResolution halves both sides: 720x576, 360x288, 180x144, 90x72. Sound depends
  // on the mode, not the size: mode 1 has an audio renderer, mode 2 has none.
  struct Case {
    int resolution, mode;
    long width, height;
    bool sound;
  } cases[] = {
      {1000, 1, 720, 576, true}, {1001, 1, 360, 288, true}, {1002, 2, 180, 144, false}, {1003, 2, 90, 72, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolution);
    KVPreviewParams p;
    p.mode = c.mode;
    p.dvResolution = c.resolution;
    ASSERT_EQ(preview(p), S_OK);
    // The decoder is looked up anew in each round, since preview() tears down the previous graph
    // and builds another.
    Filter* decoder = node("DV Video Decoder");
    ASSERT_NE(decoder, nullptr);
    void* q = nullptr;
    ASSERT_EQ(decoder->QueryInterface(IID_IIPDVDec, &q), S_OK);
    int resolution = 0;
    static_cast<IPDVDec*>(q)->get_IPDisplay(&resolution);
    static_cast<IPDVDec*>(q)->Release();
    EXPECT_EQ(resolution, c.resolution);
    EXPECT_EQ(videoSize(), std::make_pair(c.width, c.height));
    EXPECT_EQ(node("Audio Renderer") != nullptr, c.sound);
    EXPECT_NE(e->events, nullptr);
  }
  e->preview.reset();
  EXPECT_EQ(others(), std::vector<std::string>{});

  // Values just past the accepted ones, 1004 and mode 3, are invalid arguments, while a nonzero
  // reserved1 is reported as not implemented. Each record is reset to defaults first, so one wrong
  // field at a time causes the error.
  KVPreviewParams bad;
  bad.dvResolution = 1004;
  EXPECT_EQ(preview(bad), E_INVALIDARG);
  bad = {};
  bad.mode = 3;
  EXPECT_EQ(preview(bad), E_INVALIDARG);
  bad = {};
  bad.reserved1 = 1;
  EXPECT_EQ(preview(bad), E_NOTIMPL);
  e->preview.reset();
  EXPECT_EQ(others(), std::vector<std::string>{});
}

TEST_F(PreviewGraph, VideoSitsInThePreviewAreaSizedByTheRecord)
{
  useBoard();
  QWidget owner, drain;
  owner.resize(100, 100);
  owner.show();
  drain.show();
  // The offscreen platform puts a frame around a top-level widget.
  const QSize frame = owner.frameGeometry().size() - owner.geometry().size();
  const int fw = frame.width(), fh = frame.height();
  VideoInfoHeader vih;
  ASSERT_TRUE(board->videoFormat().getFormat(&vih));
  // biHeight is negative for a top-down picture, so its absolute value is the height.
  const int vw = vih.bmiHeader.biWidth, vh = std::abs(vih.bmiHeader.biHeight);
  // The expected sizes come from the measured frame and the board's format, not from fixed
  // numbers. The derived side multiplies before it divides, so that integer division loses less
  // than one pixel.
  struct Case {
    int32_t width, height;
    int wantW, wantH; // the video's size in the owner
  } cases[] = {
      {400, 300, 400 - fw, 300 - fh},                            // the owner's outer size is the area
      {400, 0, 400 - fw, (400 - fw) * vh / vw},                // height from the video's aspect ratio
      {0, 300, (300 - fh) * vw / vh, 300 - fh},                // width from the video's aspect ratio
      {0, 0, vw - fw, vh - fh},                                // the owner's outer size is the video's
  };
  for (const Case& c : cases) {
    // Width and height are packed into one number for the failure message: 400 by 300 reads
    // 400300.
    SCOPED_TRACE(c.width * 1000 + c.height);
    KVPreviewParams p;
    p.ownerWindow = owner.winId();
    p.drainWindow = drain.winId();
    p.width = c.width;
    p.height = c.height;
    ASSERT_EQ(preview(p), S_OK);
    auto* video = owner.findChild<QWidget*>(QStringLiteral("video renderer window"));
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->geometry(), QRect(0, 0, c.wantW, c.wantH));
    EXPECT_TRUE(video->isVisible());
    // The owner is resized, where it is, to the video plus its frame.
    EXPECT_EQ(owner.frameGeometry().size(), QSize(c.wantW + fw, c.wantH + fh));
  }
  EXPECT_GT(fw, 0) << "the frame case is covered";
  // Full screen on and off.
  auto* video = owner.findChild<QWidget*>(QStringLiteral("video renderer window"));
  ASSERT_NE(video, nullptr);
  // Full screen turns the renderer's child widget into a window of its own; switching it off must
  // give it back to the same owner, after which setPosition counts from the owner's corner again.
  ASSERT_EQ(e->preview->window()->setFullScreen(true), S_OK);
  EXPECT_TRUE(video->isWindow());
  EXPECT_TRUE(video->windowState() & Qt::WindowFullScreen);
  EXPECT_EQ(e->preview->window()->setFullScreen(true), S_OK) << "already on: nothing to do";
  ASSERT_EQ(e->preview->window()->setFullScreen(false), S_OK);
  EXPECT_EQ(video->parentWidget(), &owner);
  EXPECT_FALSE(video->isWindow());
  EXPECT_EQ(e->preview->window()->setPosition(5, 6, 70, 80), S_OK);
  EXPECT_EQ(video->geometry(), QRect(5, 6, 70, 80));

  // A picture reaches the preview area: the board's test picture.
  ASSERT_EQ(e->graph->Run(), S_OK);
  // Three steps of 40 on the manual clock make the board's frames due; processEvents then lets Qt
  // handle the queued painting, which would otherwise not happen without a running event loop.
  for (int i = 0; i < 3; ++i) {
    AdvanceClock(40);
    board->deliverDue();
    QApplication::processEvents();
  }
  e->graph->Stop();
  // The video is placed at the owner's corner in its own size, so the pixel at 10, 10 checked
  // below lies inside the picture.
  ASSERT_EQ(e->preview->window()->setPosition(0, 0, vw, vh), S_OK);
  QApplication::processEvents();
  const QImage shot = owner.grab().toImage();
  EXPECT_TRUE(shot.save(shotPath("anacapture_preview.png")));
  EXPECT_GT(VideoRendererCounts(node("Video Renderer")).shown, 0);
  EXPECT_NE(shot.pixelColor(10, 10), QColor(Qt::black)) << "the test picture, not the empty window";

  // Teardown takes the window out of the owner.
  e->preview.reset();
  EXPECT_EQ(owner.findChild<QWidget*>(QStringLiteral("video renderer window")), nullptr);
  EXPECT_EQ(others(), std::vector<std::string>{});
}

TEST_F(PreviewGraph, AnOwnerDeletedBeforeTheRendererTakesTheVideoWindowAlong)
{
  useBoard({}, false);
  // The owner is on the heap because the test deletes it while the graph is still running.
  auto* owner = new QWidget;
  owner->resize(200, 150);
  owner->show();
  KVPreviewParams p;
  p.ownerWindow = owner->winId();
  p.drainWindow = owner->winId();
  p.width = 200;
  p.height = 150;
  ASSERT_EQ(preview(p), S_OK);
  ASSERT_EQ(e->graph->Run(), S_OK);
  auto deliver = [&] {
    for (int i = 0; i < 3; ++i) {
      AdvanceClock(40);
      board->deliverDue();
      QApplication::processEvents();
    }
  };
  deliver();
  Filter* renderer = node("Video Renderer");
  // Count of frames handed over while the window lived. It has to be above 0, or the equality
  // after the deletion would prove nothing.
  const long handed = VideoRendererCounts(renderer).handed;
  EXPECT_GT(handed, 0);
  // Qt deletes the renderer's window with its owner; the frames after that
  // have nowhere to go, and the renderer's end deletes nothing again.
  delete owner;
  deliver();
  EXPECT_EQ(VideoRendererCounts(renderer).handed, handed);
  e->graph->Stop();
  e->preview.reset();
}

TEST_F(PreviewGraph, OwnerAndDrainMustNameWidgets)
{
  useBoard({}, false);
  QWidget owner, drain;
  owner.show();
  // An id that once named a widget and no longer does.
  WId gone = 0;
  {
    QWidget w;
    w.show();
    gone = w.winId();
  }
  // One id is bad at a time, so each error code can be tied to its own field.
  KVPreviewParams p;
  p.ownerWindow = gone;
  p.drainWindow = drain.winId();
  EXPECT_EQ(preview(p), KVE_OWNER_NOT_WINDOW);
  p.ownerWindow = owner.winId();
  p.drainWindow = gone;
  EXPECT_EQ(preview(p), KVE_DRAIN_NOT_WINDOW);
  // A record too short to cover the owner leaves the window unplaced.
  p.size = int32_t(offsetof(KVPreviewParams, ownerWindow));
  p.ownerWindow = gone;
  EXPECT_EQ(preview(p), S_OK);
  e->preview.reset();
  EXPECT_EQ(others(), std::vector<std::string>{});
}

TEST_F(PreviewGraph, PreviewWhileCapturingThroughTheTeeOrThePreviewPin)
{
  // mkdtemp writes the final name over the X characters, so the template must be a writable array
  // and not a string literal.
  char tmpl[] = "/tmp/kvpreviewXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  for (bool previewPins : {false, true}) {
    SCOPED_TRACE(previewPins);
    // The capture setup of the first round goes before the device filters it is connected to.
    // RemoveFilter then takes them out of the graph and Release gives back the reference from
    // select(). In the first round there is no device yet and the block is skipped.
    e->capture.reset();
    if (e->videoFilter) {
      e->graph->RemoveFilter(e->videoFilter);
      e->graph->RemoveFilter(e->audioFilter);
      e->videoFilter->Release();
      e->audioFilter->Release();
      e->videoFilter = e->audioFilter = nullptr;
    }
    SimulatedQmx80::Options o;
    o.previewPins = previewPins;
    useBoard(o);
    KVCaptureParams p;
    p.previewWhileCapturing = 1;
    p.preview.mode = 1;
    std::snprintf(p.fileName, sizeof p.fileName, "%s/cap%d", dir.c_str(), int(previewPins));
    e->capture = std::make_unique<KVCaptureSetup>(e);
    ASSERT_EQ(e->capture->build(p), S_OK);
    ASSERT_NE(node("Video Renderer"), nullptr);
    ASSERT_NE(node("Audio Renderer"), nullptr);
    Pin* in = FindInputPin(node("Video Renderer"));
    Pin* soundIn = FindInputPin(node("Audio Renderer"));
    ASSERT_TRUE(in && in->ConnectedTo() && soundIn && soundIn->ConnectedTo());
    // A device with preview pins feeds both renderers directly. Without them the one capture
    // stream has to be split, so each renderer hangs on a tee instead.
    if (previewPins) {
      EXPECT_EQ(in->ConnectedTo()->GetFilter(), e->videoFilter);
      EXPECT_EQ(soundIn->ConnectedTo()->GetFilter(), e->audioFilter);
    } else {
      EXPECT_EQ(in->ConnectedTo()->GetFilter()->Name(), "Smart_Tee");
      EXPECT_EQ(in->ConnectedTo()->Name(), "Preview");
      EXPECT_EQ(soundIn->ConnectedTo()->GetFilter()->Name(), "Audio_Smart_Tee");
    }
    EXPECT_NE(e->capture->window(), nullptr);
  }
  e->capture.reset();
  EXPECT_EQ(others(), std::vector<std::string>{});
  QDir(QString::fromStdString(dir)).removeRecursively();
}

TEST_F(PreviewGraph, VideoPortPinIsRenderedAndLeavesTheCapturePinAsSource)
{
  char tmpl[] = "/tmp/kvvportXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  SimulatedQmx80::Options o;
  o.videoPortPin = true;
  useBoard(o, false);
  KVCaptureParams p;
  // No preview is asked for, so no tee is expected; the renderer looked at below is there for the
  // video-port pin alone.
  p.previewWhileCapturing = 0;
  std::snprintf(p.fileName, sizeof p.fileName, "%s/cap", tmpl);
  e->capture = std::make_unique<KVCaptureSetup>(e);
  ASSERT_EQ(e->capture->build(p), S_OK);
  EXPECT_TRUE(e->capture->videoPort);
  EXPECT_EQ(node("Smart_Tee"), nullptr);
  Pin* capture = nullptr;
  ASSERT_EQ(e->videoFilter->FindPin("Capture", &capture), S_OK);
  ASSERT_NE(capture->ConnectedTo(), nullptr);
  EXPECT_EQ(capture->ConnectedTo()->GetFilter()->Name(), "AVI_Mux");
  // FindPin hands out a counted reference, which must be given back.
  capture->Release();
  // The video port went to a renderer told not to show itself.
  IVideoWindow* window = GraphInterface<IVideoWindow>(e->graph, IID_IVideoWindow);
  ASSERT_NE(window, nullptr);
  // Both start as OATRUE, the opposite of what is expected, so a getter that writes nothing fails
  // the test.
  long autoShow = OATRUE, visible = OATRUE;
  window->get_AutoShow(&autoShow);
  window->get_Visible(&visible);
  window->Release();
  EXPECT_EQ(autoShow, OAFALSE);
  EXPECT_EQ(visible, OAFALSE);
  e->capture.reset();
  QDir(QString::fromLatin1(tmpl)).removeRecursively();
}

TEST_F(PreviewGraph, DeviceWithoutPreviewOrCapturePinHasNoPreview)
{
  // A device whose only pin takes a stream in.
  class Deaf : public Filter {
  public:
    Deaf() : m_in(this) {}
    int GetPinCount() override { return 1; }
    Pin* GetPin(int n) override { return n == 0 ? &m_in : nullptr; }

  private:
    struct In : BaseInputPin {
      explicit In(Filter* f) : BaseInputPin(f, "In") {}
      HRESULT CheckMediaType(const MediaType&) override { return S_OK; }
    } m_in;
  };
  // The temporary pointer may go at once: the graph and the reference added in select() keep the
  // filter alive.
  select(std::make_shared<Deaf>(), true);
  EXPECT_EQ(preview(KVPreviewParams{}), KVE_VIDEO_PREVIEW);
  e->preview.reset();
  EXPECT_EQ(others(), std::vector<std::string>{});
}

TEST_F(PreviewGraph, DvPreviewWhileCapturingTakesTheEmbeddedRecord)
{
  char tmpl[] = "/tmp/kvdvpXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  useCamcorder();
  KVCaptureParams p;
  p.outputKind = 5;
  p.previewWhileCapturing = 1;
  // The preview settings sit inside the capture record. Resolution 1002 must give 180 by 144, and
  // mode 2 must leave out the audio renderer.
  p.preview.mode = 2;
  p.preview.dvResolution = 1002;
  std::snprintf(p.fileName, sizeof p.fileName, "%s/dv", tmpl);
  e->capture = std::make_unique<KVCaptureSetup>(e);
  ASSERT_EQ(e->capture->build(p), S_OK);
  Filter* decoder = node("DV Video Decoder");
  ASSERT_NE(decoder, nullptr);
  Pin* in = FindInputPin(node("DV Splitter"));
  ASSERT_TRUE(in && in->ConnectedTo());
  EXPECT_EQ(in->ConnectedTo()->GetFilter()->Name(), "Smart_Tee");
  EXPECT_EQ(in->ConnectedTo()->Name(), "Preview");
  EXPECT_EQ(videoSize(), std::make_pair(180L, 144L));
  EXPECT_EQ(node("Audio Renderer"), nullptr);
  // The display size changes only while the decoder is stopped.
  void* q = nullptr;
  ASSERT_EQ(decoder->QueryInterface(IID_IIPDVDec, &q), S_OK);
  auto* dv = static_cast<IPDVDec*>(q);
  ASSERT_EQ(e->graph->Run(), S_OK);
  // The change is refused while the graph runs and accepted after Stop. The renderer's size then
  // follows to 720 by 576 without a rebuild, and an unknown value such as 999 is refused even when
  // stopped.
  EXPECT_EQ(dv->put_IPDisplay(DVRESOLUTION_FULL), VFW_E_WRONG_STATE);
  e->graph->Stop();
  EXPECT_EQ(dv->put_IPDisplay(DVRESOLUTION_FULL), S_OK);
  EXPECT_EQ(videoSize(), std::make_pair(720L, 576L));
  EXPECT_EQ(dv->put_IPDisplay(999), E_INVALIDARG);
  dv->Release();
  e->capture.reset();
  EXPECT_EQ(others(), std::vector<std::string>{});
  QDir(QString::fromLatin1(tmpl)).removeRecursively();
}

TEST_F(PreviewGraph, MouseAndKeysOverTheVideoGoToTheDrain)
{
  useBoard({}, false);
  // Counts presses reaching the drain and returns false, so the events still go on to the widget.
  // It is declared before the drain and therefore outlives it.
  struct Counter : QObject {
    int mouse = 0, keys = 0;
    bool eventFilter(QObject*, QEvent* ev) override
    {
      if (ev->type() == QEvent::MouseButtonPress) ++mouse;
      if (ev->type() == QEvent::KeyPress) ++keys;
      return false;
    }
  } counter;
  QWidget owner, drain;
  owner.show();
  drain.show();
  drain.installEventFilter(&counter);
  KVPreviewParams p;
  p.ownerWindow = owner.winId();
  p.drainWindow = drain.winId();
  ASSERT_EQ(preview(p), S_OK);
  auto* video = owner.findChild<QWidget*>(QStringLiteral("video renderer window"));
  ASSERT_NE(video, nullptr);
  // The events are sent to the video widget, not to the drain, so a count of exactly 1 each shows
  // that they were passed on once.
  QTest::mouseClick(video, Qt::LeftButton, {}, QPoint(5, 5));
  QTest::keyClick(video, Qt::Key_Space);
  EXPECT_EQ(counter.mouse, 1);
  EXPECT_EQ(counter.keys, 1);
  // The teardown leaves no drain behind: the owner's own widget gets nothing more.
  e->preview.reset();
  EXPECT_EQ(owner.findChild<QWidget*>(QStringLiteral("video renderer window")), nullptr);
}
