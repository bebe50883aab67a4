// The PKR200 MPEG board paths.
#include "kvpkr200path.h"

#include "kvmpegbranches.h"

#include <algorithm>

using namespace fg;
using kvmpeg::getWord;
using kvmpeg::putWord;

namespace {
// Both paths hand this to makeFilterEnum as its last argument; the board itself is picked by
// deviceName, not by this text.
const QString kBoardFilterName = QStringLiteral("PKR200");
} // namespace

// --- capture ------------------------------------------------------------------------------------------

KVPKR200CapPath::KVPKR200CapPath(KVGraphBase* g) : KVFilterBase(g, QStringLiteral("dshow pkr200 to file capture path")) {}

KVPKR200CapPath::~KVPKR200CapPath() = default;

void KVPKR200CapPath::setEncoderSettings(const KVEncoderSettings& values)
{
  // The adjusted values are only stored. They reach the board and the video pin at the next
  // connectInternal, so set them before building.
  encoderSettings = kvheron::adjustedSettings(values);
}

void KVPKR200CapPath::setSplitSize(long size)
{
  // The clamp comes before the cast because long may have 64 bits: 4294967297 would be cut to 1,
  // but is held at 2147483647 instead. The writer gets the new size at once if it exists;
  // otherwise it stays in splitSize.
  splitSize = kvheron::clampedSplitSize(int32_t(std::clamp<long>(size, INT32_MIN, INT32_MAX)));
  if (writerSettings) setLastResult(writerSettings->SetSplitSize(splitSize));
}

// The encoder exchange on the board's property set: the encoder block read,
// changed and written back, then the sound block's sample rate. Its results
// only reach the graph's last result.
void KVPKR200CapPath::setUpEncoder()
{
  const KVEncoderSettings& e = encoderSettings;
  // The same buffer serves as instance and data in each call. It is read first so that words not
  // set below go back as the board gave them.
  uint8_t block[kPkr200EncoderBytes] = {};
  uint32_t returned = 0;
  setLastResult(propertySet->Get(KSPROPSETID_Pkr200Encoder, kPkr200EncoderProperty, block, sizeof block, block,
                                 sizeof block, &returned));
  // A zero setting leaves the board's own value in the word.
  auto setIf = [&](int word, int32_t value) {
    if (value != 0) putWord(block, word, uint32_t(value));
  };
  // With vbr on, words 6 and 7 get two different rates; with it off both get bitRate1, so a
  // bitRate1 of 6000 is written twice.
  if (e.vbr) {
    setIf(6, e.bitRate2);
    setIf(7, e.bitRate3);
  } else {
    setIf(6, e.bitRate1);
    setIf(7, e.bitRate1);
  }
  // Words 8 to 11 are written even when the setting is zero, unlike the rates above. Any stream
  // kind other than 1 gives 0 in word 11.
  putWord(block, 8, uint32_t(e.vbr));
  putWord(block, 9, uint32_t(e.width));
  putWord(block, 10, uint32_t(e.height));
  putWord(block, 11, e.streamKind == 1 ? 1 : 0);
  setLastResult(
      propertySet->Set(KSPROPSETID_Pkr200Encoder, kPkr200EncoderProperty, block, sizeof block, block, sizeof block));

  uint8_t audio[kPkr200AudioBytes] = {};
  setLastResult(propertySet->Get(KSPROPSETID_Pkr200Encoder, kPkr200AudioProperty, audio, sizeof audio, audio,
                                 sizeof audio, &returned));
  // Only the sample rate, 48000 Hz, is changed; the rest of the block returns as read.
  putWord(audio, 6, 48000);
  setLastResult(propertySet->Set(KSPROPSETID_Pkr200Encoder, kPkr200AudioProperty, audio, sizeof audio, audio, sizeof audio));
}

// The video pin takes its numbers from the path's own settings.
void KVPKR200CapPath::createVideoPin()
{
  const KVEncoderSettings& e = encoderSettings;
  // Frame durations in units of 100 ns: 333667 is 33.3667 ms, or 29.97 frames a second, and 400000
  // is 40 ms, or 25. Any other standard gives 0.
  const int64_t frameTime = e.standard == 1 ? 333667 : e.standard == 2 ? 400000 : 0;
  kvmpeg::createVideoPin(*this, e.width, e.height, uint32_t(e.vbr ? e.bitRate2 : e.bitRate1), frameTime);
}

void KVPKR200CapPath::connectInternal()
{
  if (!graph || !graph->graph) return;
  RegisterVideoRenderer();
  // The board: the first video input device whose display name holds deviceName.
  graph->makeFilterEnum(&device, CLSID_VideoInputDeviceCategory, deviceName, kBoardFilterName);
  // The steps below test these pointers, so a board that lacks an interface just misses that step.
  if (device) {
    graph->findInterface(&crossbar, device, IID_IAMCrossbar, &PIN_CATEGORY_CAPTURE, &MEDIATYPE_Stream);
    graph->queryInterface(&procAmp, device, IID_IAMVideoProcAmp);
    graph->queryInterface(&analogDecoder, device, IID_IAMAnalogVideoDecoder);
    graph->queryInterface(&propertySet, device, IID_IKsPropertySet);
  }
  // Every standard other than 1 selects PAL B here. The format and the encoder are set before the
  // branches are built.
  if (analogDecoder)
    setLastResult(analogDecoder->put_TVFormat(encoderSettings.standard == 1 ? AnalogVideo_NTSC_M : AnalogVideo_PAL_B));
  // setUpEncoder uses propertySet without a test of its own, so this check has to stay.
  if (propertySet) setUpEncoder();
  // The tee, the demultiplexer, the decoder, the renderer, the writer, their
  // connections and the preview window.
  kvmpeg::buildCaptureBranches(*this, QStringLiteral("MPEG2 Demux"), [this] { createVideoPin(); });
}

void KVPKR200CapPath::setStreams(long capture, long preview) { kvmpeg::setCaptureStreams(*this, capture, preview); }

bool KVPKR200CapPath::deviceProperty(long id, long& value, long& minimum, long& maximum)
{
  // A false result can leave the range already filled in, so callers must not use the outputs
  // then.
  if (!graph || !graph->graph || !device || !propertySet) return false;
  if (id >= 1 && id <= 4) {
    if (!procAmp) return false;
    long step = 0, def = 0, flags = 0;
    // Ids 1 to 4 are DirectShow's properties 0 to 3: brightness, contrast, hue and saturation. The
    // range comes from procAmp, the current value from the property set.
    setLastResult(procAmp->GetRange(id - 1, &minimum, &maximum, &step, &def, &flags));
    if (graph->lastResult() != S_OK) return false;
    // One zeroed buffer as instance and data; the value is its word 6.
    uint8_t block[kProcAmpBlockBytes] = {};
    uint32_t returned = 0;
    setLastResult(propertySet->Get(PROPSETID_VIDCAP_VIDEOPROCAMP, uint32_t(id - 1), block, sizeof block, block,
                                   sizeof block, &returned));
    if (graph->lastResult() != S_OK) return false;
    // The word passes through int32_t so that 0xFFFFFFFF becomes -1 and not 4294967295 where long
    // has 64 bits.
    value = long(int32_t(getWord(block, 6)));
    return true;
  }
  if (id == 5) {
    if (!crossbar) return false;
    // The minimum lies above the maximum, so this range is empty and cannot be used to clamp the
    // value, which is 1 or 2.
    minimum = 3;
    maximum = -1;
    long input = -1;
    if (failed(setLastResult(crossbar->get_IsRoutedTo(0, &input)))) return false;
    // Input 1 reads as 2, any other input as 1. setDeviceProperty maps the other way: 2 routes
    // input 1, anything else input 0.
    value = input == 1 ? 2 : 1;
    return true;
  }
  return false;
}

void KVPKR200CapPath::setDeviceProperty(long id, long value)
{
  if (!graph || !graph->graph || !device || !propertySet) return;
  if (id >= 1 && id <= 4) {
    uint8_t block[kProcAmpBlockBytes] = {};
    // The value sits in word 6, behind the 24-byte property header, just where deviceProperty
    // reads it. It is not checked against the range here.
    putWord(block, 6, uint32_t(int32_t(value)));
    setLastResult(propertySet->Set(PROPSETID_VIDCAP_VIDEOPROCAMP, uint32_t(id - 1), block, sizeof block, block,
                                   sizeof block));
  } else if (id == 5 && crossbar) {
    setLastResult(crossbar->Route(0, value == 2 ? 1 : 0));
  }
}

void KVPKR200CapPath::disconnectInternal()
{
  // The name is cleared even without a graph, so it must be set again before the next build.
  deviceName.clear();
  if (!graph) return;
  // The shared branches come down while the board's filter is still in the graph.
  kvmpeg::tearDownCaptureBranches(*this);
  graph->releaseInterface(&propertySet);
  graph->releaseInterface(&analogDecoder);
  graph->releaseInterface(&procAmp);
  graph->removeFilter(&device);
  graph->releaseInterface(&crossbar);
}

// --- playback -----------------------------------------------------------------------------------------

KVPKR200PBPath::KVPKR200PBPath(KVGraphBase* g) : KVFilterBase(g, QStringLiteral("dshow file to pkr200 playback path")) {}

KVPKR200PBPath::~KVPKR200PBPath() = default;

void KVPKR200PBPath::setEncoderSettings(const KVEncoderSettings& values)
{
  encoderSettings = kvheron::adjustedSettings(values);
}

void KVPKR200PBPath::setStreams(long capture, long preview)
{
  // The switches are only stored; nothing is sent to a running graph from here.
  captureOn = int32_t(capture);
  previewOn = int32_t(preview);
}

void KVPKR200PBPath::connectInternal()
{
  if (!graph || !graph->graph) return;
  RegisterVideoRenderer();
  // The shared builder calls this function back to add the board, so the board is looked up during
  // the build and not before it.
  kvmpeg::buildPlaybackGraph(*this, QStringLiteral("KV MPEG Split"), [this] {
    graph->makeFilterEnum(&device, CLSID_VideoInputDeviceCategory, deviceName, kBoardFilterName);
    if (device) graph->queryInterface(&propertySet, device, IID_IKsPropertySet);
  });
}

void KVPKR200PBPath::disconnectInternal()
{
  deviceName.clear();
  if (!graph) return;
  // The property set is what this path fetched itself in the build callback, so its release is
  // handed to the shared teardown in the same way.
  kvmpeg::tearDownPlaybackGraph(*this, [this] { graph->releaseInterface(&propertySet); });
}
