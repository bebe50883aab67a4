// The QMX 80 analog capture path: the board's filters found by name, its
// formats set, and the rest routed by the capture graph builder.
#include "kvqmx80path.h"

#include "kvgraphbase.h"
#include "kvhelpers.h"

#include "klvideorenderer.h"

#include <QDir>
#include <QWidget>

#include <cstring>
#include <functional>

using namespace fg;

namespace {

// The audio devices of the boards this path serves.
bool isBoardAudio(const QString& name)
{
  // The first board is matched on two separate words, so other text may stand between them; the
  // other names must appear whole. The comparison is case-sensitive.
  return (name.contains(QLatin1String("QMX 80")) && name.contains(QLatin1String("Audio"))) ||
         name.contains(QLatin1String("QMX 90 Audio Capture")) ||
         name.contains(QLatin1String("Tarsus Audio Capture")) || name.contains(QLatin1String("Ferrand Tarsus Audio"));
}

// Walks the monikers of a device category until `take` answers true.
void forEachMoniker(KVGraphBase* g, const Guid& category, const std::function<bool(IMoniker*)>& take)
{
  ICreateDevEnum* devEnum = nullptr;
  g->createInstance(&devEnum, CLSID_SystemDeviceEnum, IID_ICreateDevEnum);
  if (!devEnum) return;
  IEnumMoniker* monikers = nullptr;
  g->setLastResult(devEnum->CreateClassEnumerator(category, &monikers, 0));
  g->releaseInterface(&devEnum);
  // A category with no devices gives S_FALSE, which is a success code, and no enumerator. The
  // pointer is therefore tested, not the result.
  if (!monikers) return;
  IMoniker* moniker = nullptr;
  bool done = false;
  // Each moniker is released as soon as `take` returns, so `take` must bind what it wants to keep
  // and must not hold on to the moniker itself.
  while (!done && monikers->Next(1, &moniker, nullptr) == S_OK && moniker) {
    done = take(moniker);
    g->releaseInterface(&moniker);
  }
  g->releaseInterface(&monikers);
}

// A moniker without a property bag gives an empty name, which isBoardAudio matches to no board.
QString friendlyName(KVGraphBase* g, IMoniker* moniker)
{
  IPropertyBag* bag = nullptr;
  g->bindMonikerStorage(&bag, moniker, IID_IPropertyBag);
  if (!bag) return QString();
  std::string name;
  g->setLastResult(bag->Read("FriendlyName", &name));
  g->releaseInterface(&bag);
  return QString::fromStdString(name);
}

std::string nativeName(const QString& name) { return QDir::toNativeSeparators(name).toStdString(); }

} // namespace

KVQMX80CapPath::KVQMX80CapPath(KVGraphBase* g) : KVFilterBase(g, QStringLiteral("dshow QMX80 to file capture path"))
{
  // The builder's default preview is this renderer.
  RegisterVideoRenderer();
}

KVQMX80CapPath::~KVQMX80CapPath() = default;

// connectInternal reads the standard, so a change made while the path is connected waits for the
// next connection.
void KVQMX80CapPath::setEncoderSettings(long, long, long, long standard, long, long, long, long, long, long, long,
                                        long, long, long, long)
{
  encoderSettings.standard = int32_t(standard);
}

void KVQMX80CapPath::setDeviceName(const QString& name) { deviceName = name; }
void KVQMX80CapPath::setPreviewWidget(QWidget* w) { previewWidget = w; }
void KVQMX80CapPath::setCaptureFile(const QString& name) { captureFile = name; }

// The flags are stored before the graph is checked, so they are kept even when there is no builder
// to pass them to. Capture values other than 0 and 1 are stored and switch nothing.
void KVQMX80CapPath::setStreams(long capture, long preview)
{
  captureOn = int32_t(capture);
  previewOn = int32_t(preview);
  if (!graph || !graph->builder) return;
  // MAX_TIME stands for never: as the start time it holds the capture stream off, as the stop time
  // it lets the stream run on. No media type is named, so the switch is not limited to the picture
  // or the sound.
  int64_t never = MAX_TIME;
  if (capture == 0)
    setLastResult(graph->builder->ControlStream(&PIN_CATEGORY_CAPTURE, nullptr, nullptr, &never, nullptr, 0, 0));
  else if (capture == 1)
    setLastResult(graph->builder->ControlStream(&PIN_CATEGORY_CAPTURE, nullptr, nullptr, nullptr, &never, 0, 0));
}

// The display name must equal deviceName exactly; a part of it is not enough. The walk ends at the
// match even if binding fails, which leaves device null, and connectInternal then builds nothing.
void KVQMX80CapPath::findDevice()
{
  forEachMoniker(graph, CLSID_VideoInputDeviceCategory, [this](IMoniker* m) {
    std::string display;
    if (failed(setLastResult(m->GetDisplayName(&display))) || QString::fromStdString(display) != deviceName)
      return false;
    graph->bindMoniker(&device, m, IID_IBaseFilter);
    if (device) graph->addFilter(device, deviceName);
    return true;
  });
}

void KVQMX80CapPath::findCrossbar()
{
  // The same search from the device's capture pin is repeated for one media type after another,
  // ending with no type at all, and stops at the first crossbar found.
  for (const Guid* type : {&MEDIATYPE_Video, &MEDIATYPE_Stream, &MEDIATYPE_Interleaved, static_cast<const Guid*>(nullptr)}) {
    graph->findInterface(&crossbar, device, IID_IAMCrossbar, &PIN_CATEGORY_CAPTURE, type);
    if (crossbar) return;
  }
  // The search from the device gave nothing, so the crossbar is bound as a filter of its own. Only
  // then is crossbarFilter set; otherwise just the interface is held.
  std::string name;
  setLastResult(BindBoardCrossbar(&crossbarFilter, &name));
  if (crossbarFilter) {
    graph->addFilter(crossbarFilter, QString::fromStdString(name));
    graph->findInterface(&crossbar, crossbarFilter, IID_IAMCrossbar);
  }
}

void KVQMX80CapPath::findAudio()
{
  // An audio filter already held is kept, since a second bind would overwrite the pointer.
  if (audioCapture) return;
  forEachMoniker(graph, CLSID_AudioInputDeviceCategory, [this](IMoniker* m) {
    const QString name = friendlyName(graph, m);
    if (!isBoardAudio(name)) return false;
    graph->bindMoniker(&audioCapture, m, IID_IBaseFilter);
    if (audioCapture) {
      graph->addFilter(audioCapture, name);
      audioName = name;
    }
    // The first matching device ends the walk even if it could not be bound. In that case
    // audioName keeps its old value and the file is made without sound.
    return true;
  });
}

// Starts from the format the device reports and changes only the rate, the size and what follows
// from them, so the pixel format and bit count stay the device's own.
void KVQMX80CapPath::setVideoFormat(double rate, long width, long height)
{
  MediaType mt;
  if (failed(setLastResult(videoConfig->GetFormat(&mt)))) return;
  VideoInfoHeader vih;
  if (!(mt.majortype == MEDIATYPE_Video) || !(mt.formattype == FORMAT_VideoInfo) || !mt.getFormat(&vih)) return;
  // Frame time is counted in units of 100 ns: 30 frames a second give 333333 after truncation, 25
  // give 400000.
  if (rate > 0) vih.AvgTimePerFrame = int64_t(10000000.0 / rate);
  if (width > 0 && height > 0) {
    vih.bmiHeader.biWidth = int32_t(width);
    vih.bmiHeader.biHeight = int32_t(height);
    // Sizes must agree with the new dimensions. At 16 bits, 352 by 240 gives 16 * 352 * 240 / 8 =
    // 168960 bytes a frame, and at 30 frames a second a bit rate of 40550400.
    const uint32_t bytes = uint32_t(vih.bmiHeader.biBitCount * width * height / 8);
    vih.bmiHeader.biSizeImage = bytes;
    mt.lSampleSize = bytes;
    vih.dwBitRate = uint32_t(double(vih.bmiHeader.biBitCount) * double(width) * double(height) * rate);
  }
  mt.setFormat(FORMAT_VideoInfo, vih);
  setLastResult(videoConfig->SetFormat(mt));
}

void KVQMX80CapPath::setAudioFormat(long rate, long channels, long bits)
{
  MediaType mt;
  if (failed(setLastResult(audioConfig->GetFormat(&mt)))) return;
  WaveFormatEx wf;
  if (!(mt.majortype == MEDIATYPE_Audio) || !(mt.formattype == FORMAT_WaveFormatEx) || !mt.getFormat(&wf)) return;
  wf.nChannels = uint16_t(channels);
  wf.wBitsPerSample = uint16_t(bits);
  wf.nSamplesPerSec = uint32_t(rate);
  // The last two fields are derived and must agree with the three above. For 16000 Hz, 2 channels
  // and 16 bits, a block is 2 * 16 / 8 = 4 bytes and a second is 64000 bytes.
  wf.nBlockAlign = uint16_t(channels * bits / 8);
  wf.nAvgBytesPerSec = uint32_t(channels * bits * rate / 8);
  mt.setFormat(FORMAT_WaveFormatEx, wf);
  setLastResult(audioConfig->SetFormat(mt));
}

// The order matters: the device comes first, then the TV standard and the formats while the
// capture pins are still unconnected, then the file, and last the rendering that joins everything.
// Most steps only record their result, so a missing optional interface does not stop the build.
void KVQMX80CapPath::connectInternal()
{
  if (!graph || !graph->graph || !graph->builder) return;
  ICaptureGraphBuilder2* builder = graph->builder;

  findDevice();
  if (!device) return;

  graph->findInterface(&videoCompression, device, IID_IAMVideoCompression, &PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video);
  graph->findInterface(&videoConfig, device, IID_IAMStreamConfig, &PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video);
  graph->findInterface(&droppedFrames, device, IID_IAMDroppedFrames, &PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video);

  findCrossbar();

  graph->queryInterface(&procAmp, device, IID_IAMVideoProcAmp);
  graph->queryInterface(&propertySet, device, IID_IKsPropertySet);
  graph->queryInterface(&analogDecoder, device, IID_IAMAnalogVideoDecoder);
  const bool ntsc = encoderSettings.standard == 1;
  if (analogDecoder) setLastResult(analogDecoder->put_TVFormat(ntsc ? AnalogVideo_NTSC_M : AnalogVideo_PAL_B));

  // The picture size follows the standard: 352 by 240 at 30 frames a second for NTSC, 352 by 288
  // at 25 for anything else.
  if (videoConfig) setVideoFormat(ntsc ? 30.0 : 25.0, 352, ntsc ? 240 : 288);

  findAudio();
  if (audioCapture) {
    graph->findInterface(&audioConfig, audioCapture, IID_IAMStreamConfig, &PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio);
    if (audioConfig) setAudioFormat(16000, 2, 16);
  }

  // Whatever its extension, the file is an AVI file; its name goes whole.
  const QString file = fileWithExtension(captureFile, QStringLiteral("avi"));
  // The builder makes the multiplexer and writer here and hands both back. This must come before
  // rendering, because aviMux is the target of the capture streams.
  setLastResult(builder->SetOutputFileName(MEDIASUBTYPE_Avi, nativeName(file), &aviMux, &fileWriter));

  // The picture is rendered to the multiplexer before the sound, which makes it stream 0 and the
  // sound stream 1. The master stream set below depends on that order.
  setLastResult(builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, device, nullptr, aviMux));
  setLastResult(builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, device, nullptr, nullptr));
  if (audioCapture)
    setLastResult(builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, audioCapture, nullptr, aviMux));

  if (aviMux) graph->queryInterface(&aviMuxConfig, aviMux, IID_IConfigAviMux);
  if (aviMuxConfig) {
    setLastResult(aviMuxConfig->SetOutputCompatibilityIndex(true));
    // The sound leads: the pictures follow its length.
    setLastResult(aviMuxConfig->SetMasterStream(1));
  }

  // The graph's video window is that of the preview renderer the builder made.
  graph->findInterface(&videoWindow, device, IID_IVideoWindow);
  if (videoWindow) {
    const intptr_t owner = previewWidget ? intptr_t(previewWidget->winId()) : 0;
    setLastResult(videoWindow->put_Owner(owner));
    setLastResult(videoWindow->put_WindowStyle(WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN));
    setLastResult(videoWindow->SetWindowPosition(0, 0, previewWidget ? previewWidget->width() : 0,
                                                 previewWidget ? previewWidget->height() : 0));
    // Shown last, once owner, style and place are set, so that the window does not first appear on
    // its own on the desktop.
    setLastResult(videoWindow->put_Visible(OATRUE));
  }
}

void KVQMX80CapPath::disconnectInternal()
{
  // The name is cleared even when there is no graph, so setDeviceName has to be called again
  // before each new connection.
  deviceName.clear();
  if (!graph || !graph->graph) return;
  graph->releaseInterface(&fileWriter);
  graph->releaseInterface(&aviMuxConfig);
  graph->releaseInterface(&aviMux);
  if (videoWindow) {
    // Hidden before it loses its owner; otherwise it would show for a moment as a separate
    // top-level window.
    videoWindow->put_Visible(OAFALSE);
    videoWindow->put_Owner(0);
    graph->releaseInterface(&videoWindow);
  }
  graph->releaseInterface(&audioConfig);
  graph->releaseInterface(&propertySet);
  graph->releaseInterface(&droppedFrames);
  graph->releaseInterface(&analogDecoder);
  graph->releaseInterface(&procAmp);
  graph->releaseInterface(&videoCompression);
  graph->releaseInterface(&videoConfig);
  graph->releaseInterface(&crossbar);
  graph->removeFilter(&crossbarFilter);
  // The builder's tees, multiplexer, writer and renderer leave with what
  // lies downstream of the two capture filters.
  if (device) setLastResult(RemoveDownstream(graph->graph, device));
  if (audioCapture) setLastResult(RemoveDownstream(graph->graph, audioCapture));
  // The two capture filters go last, because the downstream walks above start from them.
  graph->removeFilter(&audioCapture);
  graph->removeFilter(&device);
}

bool KVQMX80CapPath::deviceProperty(long id, long& value, long& minimum, long& maximum)
{
  if (!graph || !graph->graph || !device) return false;
  // Ids 1 to 4 become property numbers 0 to 3. The range comes from the picture control interface
  // and the current value from the property set, so both are needed.
  if (id >= 1 && id <= 4) {
    if (!propertySet || !procAmp) return false;
    long step = 0, def = 0, flags = 0;
    setLastResult(procAmp->GetRange(id - 1, &minimum, &maximum, &step, &def, &flags));
    if (graph->lastResult() != S_OK) return false;
    uint8_t instance[kProcAmpBlockBytes] = {}, data[kProcAmpBlockBytes] = {};
    uint32_t returned = 0;
    if (failed(setLastResult(propertySet->Get(PROPSETID_VIDCAP_VIDEOPROCAMP, uint32_t(id - 1), instance,
                                              sizeof instance, data, sizeof data, &returned))))
      return false;
    int32_t word = 0;
    // The value is a signed 32-bit word at byte 24 of the block, where setDeviceProperty also
    // writes it. It is copied out because the byte array has no alignment guarantee, and going
    // through int32_t keeps negative values negative.
    std::memcpy(&word, data + 24, 4);
    value = word;
    return true;
  }
  if (id == 5) {
    if (!crossbar) return false;
    // The input has no usable range: the minimum of 3 lies above the maximum of -1, so a caller
    // must not clamp the value to it.
    minimum = 3;
    maximum = -1;
    long input = -1;
    if (failed(setLastResult(crossbar->get_IsRoutedTo(0, &input)))) return false;
    // Crossbar input 1 on output 0 is reported as 2, and any other input as 1.
    value = input == 1 ? 2 : 1;
    return true;
  }
  return false;
}

void KVQMX80CapPath::setDeviceProperty(long id, long value)
{
  // The property set is required for the video input too, although that branch uses only the
  // crossbar.
  if (!graph || !graph->graph || !device || !propertySet) return;
  if (id >= 1 && id <= 4) {
    uint8_t instance[kProcAmpBlockBytes] = {}, data[kProcAmpBlockBytes] = {};
    const auto word = int32_t(value);
    std::memcpy(data + 24, &word, 4);
    // Bytes other than the value word are sent as zero, and the value is not checked against the
    // control's range.
    setLastResult(propertySet->Set(PROPSETID_VIDCAP_VIDEOPROCAMP, uint32_t(id - 1), instance, sizeof instance, data,
                                   sizeof data));
  } else if (id == 5 && crossbar) {
    // The inverse of the reading above: 2 routes input 1 to output 0, and every other value routes
    // input 0.
    setLastResult(crossbar->Route(0, value == 2 ? 1 : 0));
  }
}
