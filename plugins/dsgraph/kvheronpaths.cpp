// The Heron MPEG capture and playback paths.
#include "kvheronpaths.h"

#include "kvmpegbranches.h"

#include <algorithm>
#include <array>

using namespace fg;
using kvmpeg::getWord;
using kvmpeg::putWord;

namespace kvheron {

// Reworks the values for the Heron device, whatever preset the factory stored. For types 1 to 4
// size, group lengths and rates come from here: type 1 with standard 1 gives 352 x 240 and gopN
// 18, where the factory had put 15.
KVEncoderSettings adjustedSettings(const KVEncoderSettings& given)
{
  KVEncoderSettings e;
  e.reserved = given.reserved;
  e.configType = given.configType;
  e.standard = given.standard;
  // Copied first for the default case, which keeps the caller's choice; the numbered types
  // overwrite it.
  e.vbr = given.vbr;
  const bool ntsc = given.standard == 1;
  switch (given.configType) {
  case 1:
    e.streamKind = 1;
    e.width = 352;
    e.height = ntsc ? 240 : 288;
    e.gopN = ntsc ? 18 : 15;
    e.gopM = 3;
    e.bitRate1 = e.bitRate2 = e.bitRate3 = 1150000;
    e.vbr = 0;
    break;
  case 2:
    e.streamKind = 2;
    e.width = 480;
    e.height = ntsc ? 480 : 576;
    e.gopN = 15;
    e.gopM = 3;
    e.bitRate1 = 2375000;
    e.bitRate2 = 2376000;
    e.bitRate3 = 2420000;
    e.vbr = 1;
    break;
  case 3:
  // The factory stores type 4 as stream kind 3 with its own rates; here it becomes the same MPEG-2
  // setting as type 3.
  case 4:
    e.streamKind = 2;
    e.width = 720;
    e.height = ntsc ? 480 : 576;
    e.gopN = ntsc ? 15 : 12;
    e.gopM = 3;
    e.bitRate1 = 6000000;
    e.bitRate2 = 4200000;
    e.bitRate3 = 6000000;
    e.vbr = 1;
    break;
  default:
    // The caller's stream kind is not used: a free setting is MPEG-2 on this device.
    e.streamKind = 2;
    e.width = given.width;
    e.height = given.height;
    e.gopN = given.gopN;
    e.gopM = given.gopM;
    e.bitRate1 = given.bitRate1;
    e.bitRate2 = given.bitRate2;
    e.bitRate3 = given.bitRate3;
    break;
  }
  // Fixed for every type, so an audio rate of 44100 from the factory's presets becomes 48000 here.
  e.audioCode = 5;
  e.audioRate = 48000;
  e.lastCode = 4;
  return e;
}

// 0 stands for no size given and yields the largest one. Other values are brought into range: 100
// becomes 150, 5000000 becomes 4000000.
int32_t clampedSplitSize(int32_t size) { return size == 0 ? 4000000 : std::clamp(size, 150, 4000000); }

} // namespace kvheron

// --- capture ------------------------------------------------------------------------------------------

KVHeronCapPath::KVHeronCapPath(KVGraphBase* g) : KVFilterBase(g, QStringLiteral("dshow pkr200 to file capture path")) {}

KVHeronCapPath::~KVHeronCapPath() = default;

void KVHeronCapPath::setEncoderSettings(const KVEncoderSettings& values)
{
  encoderSettings = kvheron::adjustedSettings(values);
}

void KVHeronCapPath::setSplitSize(long size)
{
  // Limited before narrowing, because where long has 64 bits 4294967396 would wrap to 100 and end
  // as 150 instead of 4000000.
  splitSize = kvheron::clampedSplitSize(int32_t(std::clamp<long>(size, INT32_MIN, INT32_MAX)));
  // Until the writer's interface is held the size is only kept in splitSize, as when buildPath
  // sets it before connecting.
  if (writerSettings) setLastResult(writerSettings->SetSplitSize(splitSize));
}

// Does not look at the handle itself; its callers make sure first that the driver is open.
bool KVHeronCapPath::control(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize)
{
  return dio::Control(deviceHandle, code, in, inSize, out, outSize);
}

// Programs the encoder in steps of read, change and write back, so that fields not touched here
// return to the driver as they were. A write is sent only after its read succeeded, and a step
// that fails is passed over without a report.
void KVHeronCapPath::setUpEncoder()
{
  const KVEncoderSettings& e = encoderSettings;
  // Format: MPEG-1 or not, NTSC or PAL.
  uint8_t format[8] = {};
  uint8_t got[8];
  if (control(0x222094, nullptr, 0, got, 8)) {
    putWord(format, 0, e.streamKind == 1 ? 1 : 0);
    putWord(format, 1, e.standard == 1 ? 1 : 0x40);
    control(0x222098, format, 8, nullptr, 0);
  }
  uint8_t setup[248];
  if (control(0x22209C, format, 8, setup, 248)) {
    uint8_t block[48];
    if (control(0x2220A0, nullptr, 0, block, 48)) {
      // A zero setting means not given: the value just read from the device stays in the block.
      auto setIf = [&](int word, int32_t value) {
        if (value != 0) putWord(block, word, uint32_t(value));
      };
      setIf(2, e.width);
      setIf(3, e.height);
      // With vbr the two rate words differ, for type 2 2376000 and 2420000. Without it both carry
      // bitRate1, for type 1 1150000.
      if (e.vbr) {
        setIf(4, e.bitRate2);
        setIf(5, e.bitRate3);
      } else {
        setIf(4, e.bitRate1);
        setIf(5, e.bitRate1);
      }
      setIf(6, e.gopN);
      setIf(7, e.gopM);
      // Written even when zero, unlike the words above, because zero is what switches a variable
      // rate off.
      putWord(block, 8, uint32_t(e.vbr));
      control(0x2220A4, block, 48, nullptr, 0);
    }
  }
  uint8_t info[60];
  if (control(0x2220A8, nullptr, 0, info, 60)) {
    uint8_t audio[12];
    if (control(0x2220AC, nullptr, 0, audio, 12)) {
      if (e.audioRate != 0) putWord(audio, 0, uint32_t(e.audioRate));
      control(0x2220B0, audio, 12, nullptr, 0);
    }
  }
}

// Called back while the branches are being built. Size and rate are taken from the block the
// encoder reports and not from encoderSettings, so the pin is described by what the device holds.
// Standard word 1 passes 333667 as the last value, 0x10 and 0x40 pass 400000, anything else 0.
void KVHeronCapPath::createVideoPin()
{
  if (!encoderInfo || !demuxControl) return;
  uint8_t block[48] = {};
  setLastResult(encoderInfo->GetEncoderBlock(block));
  const uint32_t standard = getWord(block, 1);
  kvmpeg::createVideoPin(*this, int32_t(getWord(block, 2)), int32_t(getWord(block, 3)), getWord(block, 4),
                         standard == 1 ? 333667 : standard == 0x10 || standard == 0x40 ? 400000 : 0);
}

void KVHeronCapPath::connectInternal()
{
  if (!graph || !graph->graph) return;
  RegisterVideoRenderer();
  // 1. The device's capture filter.
  graph->addFilterByClsid(&device, CLSID_HeronCapture, QStringLiteral("Heron"));
  if (device) graph->queryInterface(&encoderInfo, device, IID_IHeronEncoderInfo);
  // 2. Its driver, which sets up the encoder.
  std::string path;
  if (dio::InterfacePath(kHeronInterfaceClass, 0, &path)) deviceHandle = dio::Open(path);
  // Has to precede the branches, since createVideoPin reads the encoder's block while they are
  // built. If the driver could not be opened, the branches are still built and the encoder is not
  // programmed.
  if (deviceHandle != dio::kInvalidHandle) setUpEncoder();
  // 3.-15. The tee, the demultiplexer, the decoder, the renderer, the
  // writer, their connections and the preview window.
  kvmpeg::buildCaptureBranches(*this, QStringLiteral("Demux"), [this] { createVideoPin(); });
}

void KVHeronCapPath::setStreams(long capture, long preview) { kvmpeg::setCaptureStreams(*this, capture, preview); }

// The three results count only when true is returned: for an unexpected input, minimum and maximum
// have already been written when it gives up.
bool KVHeronCapPath::deviceProperty(long id, long& value, long& minimum, long& maximum)
{
  if (!graph || !graph->graph || !device || deviceHandle == dio::kInvalidHandle) return false;
  if (id == 5) {
    uint8_t input = 0;
    if (!control(0x222348, nullptr, 0, &input, 1)) return false;
    // Both inputs are there: bit 0 composite, bit 1 S-Video.
    minimum = 3;
    // For property 5 minimum is the set of inputs and not a lower bound. The device numbers the
    // inputs the other way round from the caller, so its 1 is reported as 2 and its 2 as 1.
    maximum = -1;
    if (input == 1) value = 2;
    else if (input == 2) value = 1;
    else return false;
    return true;
  }
  // Each row holds the property id, the code that reads its range and the code that reads its
  // current value.
  for (const auto& c : {std::array<uint32_t, 3>{1, 0x222200, 0x222240}, std::array<uint32_t, 3>{2, 0x222204, 0x222244},
                        std::array<uint32_t, 3>{3, 0x22220C, 0x22224C}, std::array<uint32_t, 3>{4, 0x222208, 0x222248}}) {
    if (long(c[0]) != id) continue;
    uint8_t range[16], read[4];
    if (!control(c[1], nullptr, 0, range, 16) || !control(c[2], nullptr, 0, read, 4)) return false;
    // Going through int32_t keeps the sign where long is wider: 0xFFFFFFF6 gives -10.
    minimum = long(int32_t(getWord(range, 0)));
    maximum = long(int32_t(getWord(range, 1)));
    value = long(int32_t(getWord(read, 0)));
    return true;
  }
  return false;
}

void KVHeronCapPath::setDeviceProperty(long id, long value)
{
  if (!graph || !graph->graph || !device || deviceHandle == dio::kInvalidHandle) return;
  if (id == 5) {
    uint8_t input = 0;
    if (!control(0x222348, nullptr, 0, &input, 1)) return;
    // The reverse of the mapping in deviceProperty: 2 selects device input 1, any other value
    // input 2.
    const uint8_t chosen = value == 2 ? 1 : 2;
    control(0x222358, &chosen, 1, nullptr, 0);
    return;
  }
  // The columns differ from those in deviceProperty: here they are id, read code and write code.
  // Property 6 can only be set; deviceProperty answers false for it.
  for (const auto& c : {std::array<uint32_t, 3>{1, 0x222240, 0x2221C0}, std::array<uint32_t, 3>{2, 0x222244, 0x2221C4},
                        std::array<uint32_t, 3>{3, 0x22224C, 0x2221CC}, std::array<uint32_t, 3>{4, 0x222248, 0x2221C8},
                        std::array<uint32_t, 3>{6, 0x222288, 0x222284}}) {
    if (long(c[0]) != id) continue;
    uint8_t read[4];
    // The value read is not used. The read is a test: a property that can't be read is not written
    // either.
    if (!control(c[1], nullptr, 0, read, 4)) return;
    uint8_t written[4];
    putWord(written, 0, uint32_t(int32_t(value)));
    control(c[2], written, 4, nullptr, 0);
    return;
  }
}

// Undoes connectInternal from the far end: branches, driver handle, encoder interface, and last
// the filter that interface came from. The handle is reset once closed, so the second call that
// teardownPath makes does not close it again. The device name is cleared and must be set anew
// before another connect.
void KVHeronCapPath::disconnectInternal()
{
  deviceName.clear();
  if (!graph) return;
  kvmpeg::tearDownCaptureBranches(*this);
  if (deviceHandle != dio::kInvalidHandle) {
    dio::Close(deviceHandle);
    deviceHandle = dio::kInvalidHandle;
  }
  graph->releaseInterface(&encoderInfo);
  graph->removeFilter(&device);
}

// --- playback -----------------------------------------------------------------------------------------

KVHeronPBPath::KVHeronPBPath(KVGraphBase* g) : KVFilterBase(g, QStringLiteral("dshow file to pkr200 playback path")) {}

KVHeronPBPath::~KVHeronPBPath() = default;

void KVHeronPBPath::setEncoderSettings(const KVEncoderSettings& values)
{
  encoderSettings = kvheron::adjustedSettings(values);
}

// Only records the switches; unlike the capture path, nothing is changed in the graph here.
void KVHeronPBPath::setStreams(long capture, long preview)
{
  captureOn = int32_t(capture);
  previewOn = int32_t(preview);
}

void KVHeronPBPath::connectInternal()
{
  if (!graph || !graph->graph) return;
  RegisterVideoRenderer();
  // Adding the device is handed over as a function, so that buildPlaybackGraph decides at which
  // point of its sequence the filter joins the graph. No driver handle is opened for playback.
  kvmpeg::buildPlaybackGraph(*this, QStringLiteral("KV MPEG Splitter"), [this] {
    graph->addFilterByClsid(&device, CLSID_HeronCapture, QStringLiteral("Heron"));
    if (device) graph->queryInterface(&encoderInfo, device, IID_IHeronEncoderInfo);
  });
}

void KVHeronPBPath::disconnectInternal()
{
  deviceName.clear();
  if (!graph) return;
  // The encoder interface is this path's own addition, so its release is handed in for the shared
  // teardown to run at its proper point.
  kvmpeg::tearDownPlaybackGraph(*this, [this] { graph->releaseInterface(&encoderInfo); });
}
