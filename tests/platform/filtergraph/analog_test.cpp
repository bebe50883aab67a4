// The analog capture side: the audio input and crossbar categories over the
// simulated QMX 80 board, the stream configuration of its capture pins, and
// the capture graph builder's routing (file output, rendering by category
// with the smart tee, stream control, removal of what lies downstream).
#include "klanalog.h"
#include "klcapture.h"
#include "layertest.h"

#include <filesystem>

using namespace lt;

namespace {

// Fixture that puts a simulated board's devices on offer and reaches them as a program would, by
// listing a category or binding a display name. `board` stays null until addBoard is called, so a
// test calls that first.
class Analog : public SimulatedDevicesTest {
protected:
  void addBoard(SimulatedQmx80::Options o = {})
  {
    // The board is kept as well as its devices, so that a test can ask it afterwards which format
    // a pin's configuration left it with.
    board = std::make_shared<SimulatedQmx80>(o);
    for (const SimulatedDevice& d : board->devices()) AddSimulatedDevice(d);
  }
  static FilterPtr bind(const std::string& display)
  {
    FilterPtr f;
    // A failed bind is recorded without ending the test, and the pointer is returned either way,
    // so callers pass display names the board is known to offer.
    EXPECT_EQ(BindMoniker(display, &f), S_OK) << display;
    return f;
  }
  // Display and friendly names of a category, in enumeration order.
  static std::string namesOf(const Guid& category)
  {
    void* p = nullptr;
    EXPECT_EQ(CreateInstance(CLSID_SystemDeviceEnum, IID_ICreateDevEnum, &p), S_OK);
    auto* devEnum = static_cast<ICreateDevEnum*>(p);
    IEnumMoniker* e = nullptr;
    // The result is not looked at: for a category without devices `e` stays null, the loop below
    // is skipped and the answer is the empty string.
    devEnum->CreateClassEnumerator(category, &e, 0);
    devEnum->Release();
    std::string out;
    IMoniker* m = nullptr;
    while (e && e->Next(1, &m, nullptr) == S_OK) {
      std::string display, friendly;
      m->GetDisplayName(&display);
      void* bag = nullptr;
      if (m->BindToStorage(IID_IPropertyBag, &bag) == S_OK) {
        static_cast<IPropertyBag*>(bag)->Read("FriendlyName", &friendly);
        static_cast<IPropertyBag*>(bag)->Release();
      }
      // Entries are joined as display=friendly with a semicolon between them, so the order of
      // enumeration is part of what a test compares. The two audio inputs give
      // "@device:sim:qmx80-linein=QMX 80 Line In;@device:sim:qmx80-audio=...".
      out += (out.empty() ? "" : ";") + display + "=" + friendly;
      m->Release();
    }
    if (e) e->Release();
    return out;
  }
  // Tells whether a tee's output lets samples through: 1 when it flows, 0 when it is stopped, and
  // -1 when the pin has no stream control, which matches neither expectation.
  static long flowing(Filter* tee, int pin)
  {
    auto* c = dynamic_cast<IAMStreamControl*>(tee->GetPin(pin));
    long on = -1;
    if (c) c->GetInfo(&on);
    return on;
  }
  std::shared_ptr<SimulatedQmx80> board;
};

// Changes the two dimensions in a copy of the type and leaves the rest of its header as it was.
// The type must already carry a video header, since the result of reading it is not checked.
MediaType withSize(MediaType mt, int width, int height)
{
  VideoInfoHeader vih;
  mt.getFormat(&vih);
  vih.bmiHeader.biWidth = width;
  vih.bmiHeader.biHeight = height;
  mt.setFormat(FORMAT_VideoInfo, vih);
  return mt;
}

MediaType withWave(MediaType mt, int rate, int channels, int bits)
{
  WaveFormatEx wf;
  mt.getFormat(&wf);
  wf.nSamplesPerSec = uint32_t(rate);
  wf.nChannels = uint16_t(channels);
  wf.wBitsPerSample = uint16_t(bits);
  // The two derived fields are worked out anew so that the header agrees with itself and a refusal
  // is due to the format asked for. 16000 Hz, 2 channels and 16 bits give a block of 4 bytes and
  // 64000 bytes a second.
  wf.nBlockAlign = uint16_t(channels * bits / 8);
  wf.nAvgBytesPerSec = uint32_t(rate * channels * bits / 8);
  mt.setFormat(FORMAT_WaveFormatEx, wf);
  return mt;
}

// What a stream configuration keeps of a type: size, or rate, channels and bits.
std::string shape(const MediaType& mt)
{
  VideoInfoHeader vih;
  WaveFormatEx wf;
  if (mt.formattype == FORMAT_VideoInfo && mt.getFormat(&vih))
    return std::to_string(vih.bmiHeader.biWidth) + "x" + std::to_string(vih.bmiHeader.biHeight);
  if (mt.formattype == FORMAT_WaveFormatEx && mt.getFormat(&wf))
    return std::to_string(wf.nSamplesPerSec) + "/" + std::to_string(wf.nChannels) + "/" +
           std::to_string(wf.wBitsPerSample);
  // Reached for other format types and for a block that cannot be read.
  return "none";
}

} // namespace

TEST_F(Analog, TheBoardsDevicesAreListedByCategoryOnlyWhenOffered)
{
  for (bool crossbar : {true, false}) {
    SCOPED_TRACE(crossbar);
    // Without this the second pass would add its board to the devices of the first, and the
    // crossbar would still be listed.
    ClearSimulatedDevices();
    SimulatedQmx80::Options o;
    o.crossbar = crossbar;
    addBoard(o);
    EXPECT_EQ(namesOf(CLSID_VideoInputDeviceCategory), "@device:sim:qmx80-video=QMX 80 Video Capture");
    EXPECT_EQ(namesOf(CLSID_AudioInputDeviceCategory),
              "@device:sim:qmx80-linein=QMX 80 Line In;@device:sim:qmx80-audio=QMX 80 16 Audio Capture");
    EXPECT_EQ(namesOf(AM_KSCATEGORY_CROSSBAR), crossbar ? "@device:sim:qmx80-crossbar=QMX 80 Crossbar" : "");
    IMoniker* m = nullptr;
    EXPECT_EQ(MkParseDisplayName("@device:sim:qmx80-audio", &m), S_OK);
    if (m) m->Release();
  }
  // The last board's devices are still registered here; withdrawing the offer is enough to empty
  // the categories.
  OfferSimulatedDevices(false);
  EXPECT_EQ(namesOf(CLSID_AudioInputDeviceCategory), "");
  EXPECT_EQ(namesOf(AM_KSCATEGORY_CROSSBAR), "");
}

TEST_F(Analog, CapturePinsTakeOnlyFormatsTheBoardDelivers)
{
  addBoard();
  FilterPtr video = bind("@device:sim:qmx80-video"), audio = bind("@device:sim:qmx80-audio");
  // The casts take no reference, so these pointers are good only as long as `video` and `audio`
  // hold their filters.
  auto* vc = dynamic_cast<IAMStreamConfig*>(video->GetPin(0));
  auto* ac = dynamic_cast<IAMStreamConfig*>(audio->GetPin(0));
  ASSERT_TRUE(vc && ac);
  MediaType v, a;
  ASSERT_EQ(vc->GetFormat(&v), S_OK);
  ASSERT_EQ(ac->GetFormat(&a), S_OK);
  EXPECT_TRUE(v.subtype == MEDIASUBTYPE_YUY2);
  struct Row {
    IAMStreamConfig* config;
    MediaType mt;
    HRESULT hr;
  };
  // Differs from the current type in the subtype alone, so its refusal shows that the subtype is
  // checked and not just the size.
  MediaType other = v;
  other.subtype = MEDIASUBTYPE_RGB32;
  // The rows run in order on the same two pins, and each accepted format stays set for the rows
  // after it. The last accepted video row is 352x240, which the check on the board below relies
  // on.
  const Row rows[] = {
      {vc, withSize(v, 352, 288), S_OK},
      {vc, withSize(v, 352, 240), S_OK},
      {vc, withSize(v, 300, 200), VFW_E_INVALIDMEDIATYPE},
      {vc, other, VFW_E_INVALIDMEDIATYPE},
      {vc, a, VFW_E_INVALIDMEDIATYPE},
      {ac, withWave(a, 16000, 2, 16), S_OK},
      {ac, withWave(a, 16000, 2, 24), VFW_E_INVALIDMEDIATYPE},
      {ac, withWave(a, 12345, 1, 16), VFW_E_INVALIDMEDIATYPE},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.config->SetFormat(r.mt), r.hr);
    MediaType now;
    r.config->GetFormat(&now);
    if (r.hr == S_OK) {
      EXPECT_EQ(shape(now), shape(r.mt));
    }
  }
  // The board itself must have followed the pin: 288 lines were set first, then 240, and the three
  // refused video types after that must not have changed it.
  VideoInfoHeader vih;
  ASSERT_TRUE(board->videoFormat().getFormat(&vih));
  EXPECT_EQ(vih.bmiHeader.biHeight, 240);
  int count = 0;
  EXPECT_EQ(vc->GetNumberOfCapabilities(&count), S_OK);
  for (int i = 0; i < count; ++i) {
    MediaType caps;
    ASSERT_EQ(vc->GetStreamCaps(i, &caps), S_OK);
    // Whatever the pin lists it must also accept when handed back unchanged.
    EXPECT_EQ(vc->SetFormat(caps), S_OK) << i;
  }
}

TEST_F(Analog, TheBuilderRoutesCaptureAndPreviewThroughASmartTeeAndRemovesWhatIsDownstream)
{
  addBoard();
  FilterGraph g;
  CaptureGraphBuilder b;
  ASSERT_EQ(b.SetFiltergraph(&g), S_OK);
  FilterPtr video = bind("@device:sim:qmx80-video"), audio = bind("@device:sim:qmx80-audio");
  g.AddFilter(video, "video");
  g.AddFilter(audio, "audio");

  Filter* mux = nullptr;
  IFileSinkFilter* sink = nullptr;
  // Never written: the graph does not run.
  const std::string file = (std::filesystem::temp_directory_path() / "qmx 80 take.avi").string();
  // An unsupported container and an empty file name are both refused before the call that
  // succeeds.
  EXPECT_EQ(b.SetOutputFileName(MEDIASUBTYPE_WAVE, file, &mux, &sink), E_INVALIDARG);
  EXPECT_EQ(b.SetOutputFileName(MEDIASUBTYPE_Avi, "", &mux, &sink), E_INVALIDARG);
  ASSERT_EQ(b.SetOutputFileName(MEDIASUBTYPE_Avi, file, &mux, &sink), S_OK);
  ASSERT_TRUE(mux && sink);
  std::string name;
  sink->GetCurFile(&name, nullptr);
  EXPECT_EQ(name, file);
  FilterPtr writer = g.FindFilterByName("File Writer");
  ASSERT_TRUE(writer);
  EXPECT_EQ(g.FindFilterByName("AVI Mux").get(), mux);
  EXPECT_EQ(mux->GetPin(0)->ConnectedTo(), writer->GetPin(0));

  // The crossbar is not reachable from the board's capture pin.
  void* found = nullptr;
  EXPECT_EQ(b.FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, video.get(), IID_IAMCrossbar, &found),
            E_NOINTERFACE);

  // The video device has no audio stream to render, which is reported as not found.
  EXPECT_EQ(b.RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, video.get(), nullptr, mux), VFW_E_NOT_FOUND);
  EXPECT_EQ(b.RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, video.get(), nullptr, mux), S_OK);
  FilterPtr tee = g.FindFilterByName("Smart Tee");
  ASSERT_TRUE(tee);
  // The capture pin feeds the tee and not the mux directly. Output 1 of the tee carries the
  // capture, output 2 is left for a preview.
  EXPECT_EQ(video->GetPin(0)->ConnectedTo()->GetFilter(), tee.get());
  EXPECT_EQ(tee->GetPin(1)->ConnectedTo()->GetFilter(), mux);
  // The preview into a sink of the caller's: the tee's preview output.
  FilterPtr previewSink = CreateAviMuxToPin();
  g.AddFilter(previewSink, "preview sink");
  // This is a success code: the device has no preview pin of its own, so the preview is taken from
  // the tee that the capture rendering already put in place.
  EXPECT_EQ(b.RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, video.get(), nullptr, previewSink.get()),
            VFW_S_NOPREVIEWPIN);
  EXPECT_EQ(tee->GetPin(2)->ConnectedTo()->GetFilter(), previewSink.get());
  EXPECT_EQ(b.RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, audio.get(), nullptr, mux), S_OK);
  // The audio stream gets a tee of its own, whose name is numbered because "Smart Tee" is already
  // taken in the graph.
  FilterPtr audioTee = g.FindFilterByName("Smart Tee 0001");
  ASSERT_TRUE(audioTee);

  // Stream control reaches the tees' capture outputs, never their previews.
  const int64_t never = MAX_TIME;
  // One call to ControlStream and the state expected after it. A null type means every stream, and
  // a null time leaves that end unset.
  struct Step {
    const Guid* type;
    const int64_t *start, *stop;
    HRESULT hr;
    long videoCapture, audioCapture;
  };
  // States carry over from step to step. A start that never comes stops both captures (0, 0); a
  // stop that never comes lets audio flow again (0, 1), then video (1, 1). No stream is
  // interleaved, so the last step answers S_FALSE and changes nothing.
  const Step steps[] = {
      {nullptr, &never, nullptr, S_OK, 0, 0},
      {&MEDIATYPE_Audio, nullptr, &never, S_OK, 0, 1},
      {&MEDIATYPE_Video, nullptr, &never, S_OK, 1, 1},
      {&MEDIATYPE_Interleaved, &never, nullptr, S_FALSE, 1, 1},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(b.ControlStream(&PIN_CATEGORY_CAPTURE, s.type, nullptr, s.start, s.stop, 0, 0), s.hr);
    EXPECT_EQ(flowing(tee.get(), 1), s.videoCapture);
    EXPECT_EQ(flowing(audioTee.get(), 1), s.audioCapture);
    EXPECT_EQ(flowing(tee.get(), 2), 1);
  }

  // SetOutputFileName handed these two out with a reference each, which the test owns. `mux` is
  // used as a plain pointer up to here, so the release has to come after its last use.
  mux->Release();
  sink->Release();
  writer.reset();
  // Between them the two calls must take out both tees, the mux, the writer and the preview sink,
  // and leave the devices they start from.
  EXPECT_EQ(RemoveDownstream(&g, video.get()), S_OK);
  EXPECT_EQ(RemoveDownstream(&g, audio.get()), S_OK);
  std::string left;
  for (const FilterPtr& f : g.Filters()) left += f->Name() + ",";
  EXPECT_EQ(left, "video,audio,");
  EXPECT_FALSE(video->GetPin(0)->ConnectedTo() || audio->GetPin(0)->ConnectedTo());
}
