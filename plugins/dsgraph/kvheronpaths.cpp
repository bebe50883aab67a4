// The Heron MPEG capture and playback paths.
#include "kvheronpaths.h"

#include "kvgraphbase.h"
#include "kvhelpers.h"

#include "klvideorenderer.h"

#include <QDir>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cstring>

using namespace fg;

namespace {

// The preview window's style: a child that clips its siblings and children.
constexpr long kChildClipping = 0x46000000;

std::string nativeName(const QString& name) { return QDir::toNativeSeparators(name).toStdString(); }

void putWord(uint8_t* block, int index, uint32_t value) { std::memcpy(block + 4 * index, &value, 4); }
uint32_t getWord(const uint8_t* block, int index)
{
  uint32_t v;
  std::memcpy(&v, block + 4 * index, 4);
  return v;
}

// The fourth method of the video decoder's settings, with a 20-byte block
// that gives its own size; a throwing decoder counts as a run-time error.
void setUpDecoder(KVFilterBase* node, kvheron::IMpegVideoDecoderSettings* settings)
{
  if (!settings) return;
  uint8_t block[20] = {};
  putWord(block, 0, 20);
  try {
    node->setLastResult(settings->SetOptions(block));
  } catch (...) {
    node->setLastResult(VFW_E_RUNTIME_ERROR);
  }
}

} // namespace

namespace kvheron {

KVEncoderSettings adjustedSettings(const KVEncoderSettings& given)
{
  KVEncoderSettings e;
  e.reserved = given.reserved;
  e.configType = given.configType;
  e.standard = given.standard;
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
  e.audioCode = 5;
  e.audioRate = 48000;
  e.lastCode = 4;
  return e;
}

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
  splitSize = kvheron::clampedSplitSize(int32_t(std::clamp<long>(size, INT32_MIN, INT32_MAX)));
  if (writerSettings) setLastResult(writerSettings->SetSplitSize(splitSize));
}

bool KVHeronCapPath::control(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize)
{
  return dio::Control(deviceHandle, code, in, inSize, out, outSize);
}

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
      auto setIf = [&](int word, int32_t value) {
        if (value != 0) putWord(block, word, uint32_t(value));
      };
      setIf(2, e.width);
      setIf(3, e.height);
      if (e.vbr) {
        setIf(4, e.bitRate2);
        setIf(5, e.bitRate3);
      } else {
        setIf(4, e.bitRate1);
        setIf(5, e.bitRate1);
      }
      setIf(6, e.gopN);
      setIf(7, e.gopM);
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

void KVHeronCapPath::createVideoPin()
{
  if (!encoderInfo || !demuxControl) return;
  uint8_t block[48] = {};
  setLastResult(encoderInfo->GetEncoderBlock(block));
  const uint32_t standard = getWord(block, 1);
  const int32_t width = int32_t(getWord(block, 2)), height = int32_t(getWord(block, 3));
  Mpeg2VideoInfo info;
  info.hdr.rcSource = Rect{0, 0, width, height};
  info.hdr.dwBitRate = getWord(block, 4);
  info.hdr.AvgTimePerFrame = standard == 1 ? 333667 : standard == 0x10 || standard == 0x40 ? 400000 : 0;
  info.hdr.dwPictAspectRatioX = 4;
  info.hdr.dwPictAspectRatioY = 3;
  info.hdr.bmiHeader.biWidth = width;
  info.hdr.bmiHeader.biHeight = height;
  info.dwProfile = AM_MPEG2Profile_Main;
  info.dwLevel = AM_MPEG2Level_Main;
  MediaType mt;
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
  mt.bFixedSizeSamples = true;
  mt.bTemporalCompression = false;
  mt.lSampleSize = 1;
  mt.setFormat(FORMAT_MPEG2Video, info);
  setLastResult(demuxControl->CreateOutputPin(&mt, "Video", &demuxVideoOut));
  graph->queryInterface(&videoStreamMap, demuxVideoOut, IID_IMPEG2StreamIdMap);
  if (videoStreamMap)
    setLastResult(videoStreamMap->MapStreamId(0xE0, MPEG2_PROGRAM_ELEMENTARY_STREAM, 0, 0));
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
  if (deviceHandle != dio::kInvalidHandle) setUpEncoder();
  // 3.-7. The tee, the demultiplexer, the decoder, the renderer and the writer.
  graph->addFilterByClsid(&smartTee, CLSID_SmartTee, QStringLiteral("SmartTee"));
  graph->addFilterByClsid(&demux, CLSID_MPEG2Demultiplexer, QStringLiteral("Demux"));
  if (demux) graph->queryInterface(&demuxControl, demux, IID_IMpeg2Demultiplexer);
  graph->addFilterFromFile(&videoDecoder, &videoDecoderModule, QStringLiteral("spindle.Ax"),
                           kvheron::CLSID_MpegVideoDecoder, QStringLiteral("KV MPEG Video Dec"));
  if (videoDecoder) {
    graph->queryInterface(&videoDecoderSettings, videoDecoder, kvheron::IID_MpegVideoDecoderSettings);
    setUpDecoder(this, videoDecoderSettings);
  }
  graph->addFilterByClsid(&renderer, CLSID_VideoRenderer, QStringLiteral("Video Renderer"));
  if (renderer) {
    graph->queryInterface(&videoWindow, renderer, IID_IVideoWindow);
    graph->queryInterface(&basicVideo, renderer, IID_IBasicVideo);
  }
  graph->addFilterByClsid(&writer, kvoutside::CLSID_FerrandFrqWriter, QStringLiteral("Ferrand FRQ MultiFile Writer"));
  if (!writer)
    graph->addFilterFromFile(&writer, &writerModule, QStringLiteral("MSDump.Ax"), CLSID_Dump, QStringLiteral("Dump"));
  if (writer) {
    graph->queryInterface(&fileSink, writer, IID_IFileSinkFilter);
    graph->queryInterface(&writerSettings, writer, kvoutside::IID_FrqWriterSettings);
  }
  // 8. The file: same folder and base name, ".mpg", whole and in native
  // separators.
  if (fileSink && !captureFile.isEmpty()) {
    try {
      setLastResult(fileSink->SetFileName(nativeName(fileWithExtension(captureFile, QStringLiteral("mpg"))), nullptr));
    } catch (...) {
    }
  }
  // 9. The split size.
  if (writerSettings) {
    splitSize = kvheron::clampedSplitSize(splitSize);
    try {
      setLastResult(writerSettings->SetSplitSize(splitSize));
    } catch (...) {
    }
  }
  // 10. Device to tee.
  if (device && smartTee) {
    graph->findPin(&deviceOut, device, PinDirection::Output, nullptr, nullptr, true, 0);
    graph->findPin(&teeIn, smartTee, PinDirection::Input, nullptr, nullptr, true, 0);
    graph->connectPins(deviceOut, teeIn, nullptr);
  }
  // 11. Tee's preview output to the demultiplexer.
  if (smartTee && demux) {
    graph->findPin(&teePreviewOut, smartTee, PinDirection::Output, nullptr, nullptr, true, 1);
    graph->queryInterface(&previewControl, teePreviewOut, IID_IAMStreamControl);
    graph->findPin(&demuxIn, demux, PinDirection::Input, nullptr, nullptr, true, 0);
    graph->connectPins(teePreviewOut, demuxIn, nullptr);
  }
  // 12. The demultiplexer's video to the decoder.
  if (demux && videoDecoder) {
    createVideoPin();
    graph->findPin(&decoderIn, videoDecoder, PinDirection::Input, nullptr, nullptr, true, 0);
    graph->connectPins(demuxVideoOut, decoderIn, nullptr);
  }
  // 13. Decoder to renderer.
  if (videoDecoder && renderer) {
    graph->findPin(&decoderOut, videoDecoder, PinDirection::Output, nullptr, nullptr, true, 0);
    graph->findPin(&rendererIn, renderer, PinDirection::Input, nullptr, nullptr, true, 0);
    graph->connectPins(decoderOut, rendererIn, nullptr);
  }
  // 14. Tee's capture output to the writer.
  if (smartTee && writer) {
    graph->findPin(&teeCaptureOut, smartTee, PinDirection::Output, nullptr, nullptr, true, 0);
    graph->queryInterface(&captureControl, teeCaptureOut, IID_IAMStreamControl);
    graph->findPin(&writerIn, writer, PinDirection::Input, nullptr, nullptr, true, 0);
    graph->connectPins(teeCaptureOut, writerIn, nullptr);
  }
  // 15. The preview window.
  if (videoWindow && previewWidget) {
    const long w = previewWidget->width(), h = previewWidget->height();
    setLastResult(videoWindow->put_Owner(intptr_t(previewWidget->winId())));
    setLastResult(videoWindow->put_WindowStyle(kChildClipping));
    setLastResult(videoWindow->SetWindowPosition(0, 0, w, h));
    setLastResult(videoWindow->put_Visible(OATRUE));
    if (basicVideo) {
      setLastResult(basicVideo->put_SourceTop(0));
      setLastResult(basicVideo->put_SourceLeft(0));
      setLastResult(basicVideo->put_SourceWidth(encoderSettings.width));
      setLastResult(basicVideo->put_SourceHeight(encoderSettings.height));
      setLastResult(basicVideo->put_DestinationTop(0));
      setLastResult(basicVideo->put_DestinationLeft(0));
      setLastResult(basicVideo->put_DestinationWidth(w));
      setLastResult(basicVideo->put_DestinationHeight(h));
      setLastResult(basicVideo->SetDefaultDestinationPosition());
    }
  }
}

void KVHeronCapPath::setStreams(long capture, long preview)
{
  auto apply = [this](IAMStreamControl* c, long flag) {
    if (!c) return;
    if (flag == 1) setLastResult(c->StartAt(nullptr, 0));
    else if (flag == 0) setLastResult(c->StopAt(nullptr, false, 0));
  };
  captureOn = int32_t(capture);
  apply(captureControl, capture);
  previewOn = int32_t(preview);
  apply(previewControl, preview);
}

bool KVHeronCapPath::deviceProperty(long id, long& value, long& minimum, long& maximum)
{
  if (!graph || !graph->graph || !device || deviceHandle == dio::kInvalidHandle) return false;
  if (id == 5) {
    uint8_t input = 0;
    if (!control(0x222348, nullptr, 0, &input, 1)) return false;
    // Both inputs are there: bit 0 composite, bit 1 S-Video.
    minimum = 3;
    maximum = -1;
    if (input == 1) value = 2;
    else if (input == 2) value = 1;
    else return false;
    return true;
  }
  for (const auto& c : {std::array<uint32_t, 3>{1, 0x222200, 0x222240}, std::array<uint32_t, 3>{2, 0x222204, 0x222244},
                        std::array<uint32_t, 3>{3, 0x22220C, 0x22224C}, std::array<uint32_t, 3>{4, 0x222208, 0x222248}}) {
    if (long(c[0]) != id) continue;
    uint8_t range[16], read[4];
    if (!control(c[1], nullptr, 0, range, 16) || !control(c[2], nullptr, 0, read, 4)) return false;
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
    const uint8_t chosen = value == 2 ? 1 : 2;
    control(0x222358, &chosen, 1, nullptr, 0);
    return;
  }
  for (const auto& c : {std::array<uint32_t, 3>{1, 0x222240, 0x2221C0}, std::array<uint32_t, 3>{2, 0x222244, 0x2221C4},
                        std::array<uint32_t, 3>{3, 0x22224C, 0x2221CC}, std::array<uint32_t, 3>{4, 0x222248, 0x2221C8},
                        std::array<uint32_t, 3>{6, 0x222288, 0x222284}}) {
    if (long(c[0]) != id) continue;
    uint8_t read[4];
    if (!control(c[1], nullptr, 0, read, 4)) return;
    uint8_t written[4];
    putWord(written, 0, uint32_t(int32_t(value)));
    control(c[2], written, 4, nullptr, 0);
    return;
  }
}

void KVHeronCapPath::disconnectInternal()
{
  deviceName.clear();
  if (!graph) return;
  if (videoWindow) {
    setLastResult(videoWindow->put_Visible(OAFALSE));
    setLastResult(videoWindow->put_Owner(0));
  }
  graph->releaseInterface(&videoStreamMap);
  graph->releaseInterface(&previewControl);
  graph->releaseInterface(&captureControl);
  graph->disconnectAndReleasePins(&decoderOut, &rendererIn);
  graph->disconnectAndReleasePins(&demuxVideoOut, &decoderIn);
  graph->disconnectAndReleasePins(&teePreviewOut, &demuxIn);
  graph->disconnectAndReleasePins(&teeCaptureOut, &writerIn);
  graph->disconnectAndReleasePins(&deviceOut, &teeIn);
  // Pins found but never joined (a partner was missing) are let go too.
  for (IPin** p : {&decoderOut, &rendererIn, &demuxVideoOut, &decoderIn, &teePreviewOut, &demuxIn, &teeCaptureOut,
                   &writerIn, &deviceOut, &teeIn})
    graph->releasePin(p);
  graph->releaseInterface(&writerSettings);
  graph->releaseInterface(&fileSink);
  graph->removeFilterAndUnload(&writer, &writerModule);
  graph->releaseInterface(&basicVideo);
  graph->releaseInterface(&videoWindow);
  graph->removeFilter(&renderer);
  graph->releaseInterface(&videoDecoderSettings);
  graph->removeFilterAndUnload(&videoDecoder, &videoDecoderModule);
  graph->releaseInterface(&demuxControl);
  graph->removeFilter(&demux);
  graph->removeFilter(&smartTee);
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

void KVHeronPBPath::setStreams(long capture, long preview)
{
  captureOn = int32_t(capture);
  previewOn = int32_t(preview);
}

void KVHeronPBPath::connectInternal()
{
  if (!graph || !graph->graph) return;
  RegisterVideoRenderer();
  // The filters.
  graph->addFilterByClsid(&source, kvheron::CLSID_FerrandFrqReader, QStringLiteral("Ferrand FRQ MultiFile Reader"));
  if (!source || graph->lastResult() != S_OK) {
    kvTrace(QStringLiteral("PROB: no FRQSource filter found, trying AsyncReader instead"));
    if (source) graph->removeFilter(&source);
    graph->addFilterByClsid(&source, CLSID_AsyncReader, QStringLiteral("Async File Reader"));
  }
  if (source) graph->queryInterface(&fileSource, source, IID_IFileSourceFilter);
  if (fileSource && !sourceFile.isEmpty()) setLastResult(fileSource->Load(nativeName(sourceFile), nullptr));
  graph->addFilterFromFile(&splitter, &splitterModule, QStringLiteral("gantry.Ax"), kvheron::CLSID_MpegSplitter,
                           QStringLiteral("KV MPEG Splitter"));
  graph->addFilterByClsid(&videoTee, CLSID_InfTee, QStringLiteral("VideoTee"));
  graph->addFilterByClsid(&audioTee, CLSID_InfTee, QStringLiteral("AudioTee"));
  graph->addFilterFromFile(&videoDecoder, &videoDecoderModule, QStringLiteral("spindle.Ax"),
                           kvheron::CLSID_MpegVideoDecoder, QStringLiteral("KV MPEG Video Decoder"));
  if (videoDecoder) {
    graph->queryInterface(&videoDecoderSettings, videoDecoder, kvheron::IID_MpegVideoDecoderSettings);
    setUpDecoder(this, videoDecoderSettings);
  }
  graph->addFilterByClsid(&renderer, CLSID_VideoRenderer, QStringLiteral("Video Renderer"));
  if (renderer) {
    graph->queryInterface(&videoWindow, renderer, IID_IVideoWindow);
    graph->queryInterface(&basicVideo, renderer, IID_IBasicVideo);
  }
  graph->addFilterFromFile(&audioDecoder, &audioDecoderModule, QStringLiteral("spindle.Ax"),
                           kvheron::CLSID_MpegAudioDecoder, QStringLiteral("KV MPEG Audio Decoder"));
  graph->addFilterByClsid(&acmWrapper, CLSID_ACMWrapper, QStringLiteral("ACM Wrapper"));
  graph->addFilterByClsid(&transform, CLSID_HeronTransform, QStringLiteral("Heron XFormDeadCafe"));
  graph->addFilterByClsid(&muxer, CLSID_HeronMuxer, QStringLiteral("Heron Muxer"));
  graph->addFilterByClsid(&device, CLSID_HeronCapture, QStringLiteral("Heron"));
  if (device) graph->queryInterface(&encoderInfo, device, IID_IHeronEncoderInfo);

  // The connections.
  auto pin = [this](IPin** out, IBaseFilter* f, PinDirection dir, int index) {
    graph->findPin(out, f, dir, nullptr, nullptr, true, index);
  };
  const auto In = PinDirection::Input, Out = PinDirection::Output;
  if (source && splitter) {
    pin(&sourceOut, source, Out, 0);
    pin(&splitterIn, splitter, In, 0);
    graph->connectPins(sourceOut, splitterIn, nullptr);
  }
  if (splitter && videoTee) {
    graph->findFilterPin(&splitterVideo, splitter, QStringLiteral("Video"));
    pin(&videoTeeIn, videoTee, In, 0);
    graph->connectPins(splitterVideo, videoTeeIn, nullptr);
  }
  if (splitter && audioTee) {
    graph->findFilterPin(&splitterAudio, splitter, QStringLiteral("Audio"));
    if (!splitterAudio || graph->lastResult() != S_OK) {
      kvTrace(QStringLiteral("PROB: KVSplit has no 'Audio' pin, trying 'LPCM' instead"));
      graph->releasePin(&splitterAudio);
      graph->findFilterPin(&splitterAudio, splitter, QStringLiteral("LPCM"));
    }
    pin(&audioTeeIn, audioTee, In, 0);
    graph->connectPins(splitterAudio, audioTeeIn, nullptr);
  }
  if (videoTee && videoDecoder) {
    graph->findFilterPin(&videoTeeOut1, videoTee, QStringLiteral("Output1"));
    pin(&videoDecoderIn, videoDecoder, In, 0);
    graph->connectPins(videoTeeOut1, videoDecoderIn, nullptr);
  }
  if (videoDecoder && renderer) {
    pin(&videoDecoderOut, videoDecoder, Out, 0);
    pin(&rendererIn, renderer, In, 0);
    graph->connectPins(videoDecoderOut, rendererIn, nullptr);
  }
  if (audioTee && audioDecoder) {
    graph->findFilterPin(&audioTeeOut1, audioTee, QStringLiteral("Output1"));
    pin(&audioDecoderIn, audioDecoder, In, 0);
    graph->connectPins(audioTeeOut1, audioDecoderIn, nullptr);
  }
  if (transform) {
    pin(&transformIn0, transform, In, 0);
    pin(&transformIn1, transform, In, 1);
  }
  if (videoTee && transform) {
    graph->findFilterPin(&videoTeeOut2, videoTee, QStringLiteral("Output2"));
    graph->connectPins(videoTeeOut2, transformIn1, nullptr);
  }
  if (audioDecoder && acmWrapper) {
    pin(&audioDecoderOut, audioDecoder, Out, 0);
    pin(&acmIn, acmWrapper, In, 0);
    graph->connectPins(audioDecoderOut, acmIn, nullptr);
  }
  if (acmWrapper && audioDecoder && transform) {
    pin(&acmOut, acmWrapper, Out, 0);
    graph->connectPins(acmOut, transformIn0, nullptr);
  }
  if (transform && muxer) {
    pin(&transformOut0, transform, Out, 0);
    pin(&transformOut1, transform, Out, 1);
    pin(&muxerIn0, muxer, In, 0);
    pin(&muxerIn1, muxer, In, 1);
    graph->connectPins(transformOut1, muxerIn0, nullptr);
    graph->connectPins(transformOut0, muxerIn1, nullptr);
  }
  if (muxer && device) {
    pin(&muxerOut, muxer, Out, 0);
    pin(&deviceIn, device, In, 0);
    graph->connectPins(muxerOut, deviceIn, nullptr);
  }

  // The preview window fills the widget.
  if (videoWindow && previewWidget) {
    const QRect client = previewWidget->rect();
    setLastResult(videoWindow->put_Owner(intptr_t(previewWidget->winId())));
    setLastResult(videoWindow->put_WindowStyle(WS_CHILD));
    setLastResult(videoWindow->SetWindowPosition(0, 0, client.right() + 1, client.bottom() + 1));
    setLastResult(videoWindow->put_Visible(OATRUE));
  }
}

void KVHeronPBPath::disconnectInternal()
{
  deviceName.clear();
  if (!graph) return;
  if (videoWindow) {
    setLastResult(videoWindow->put_Visible(OAFALSE));
    setLastResult(videoWindow->put_Owner(0));
  }
  graph->disconnectAndReleasePins(&muxerOut, &deviceIn);
  graph->disconnectAndReleasePins(&transformOut1, &muxerIn0);
  graph->disconnectAndReleasePins(&transformOut0, &muxerIn1);
  graph->disconnectAndReleasePins(&acmOut, &transformIn0);
  graph->disconnectAndReleasePins(&videoTeeOut2, &transformIn1);
  graph->disconnectAndReleasePins(&audioDecoderOut, &acmIn);
  graph->disconnectAndReleasePins(&audioTeeOut1, &audioDecoderIn);
  graph->disconnectAndReleasePins(&videoDecoderOut, &rendererIn);
  graph->disconnectAndReleasePins(&videoTeeOut1, &videoDecoderIn);
  graph->disconnectAndReleasePins(&splitterAudio, &audioTeeIn);
  graph->disconnectAndReleasePins(&splitterVideo, &videoTeeIn);
  graph->disconnectAndReleasePins(&sourceOut, &splitterIn);
  // Pins found but never joined (a partner was missing) are let go too.
  for (IPin** p : {&sourceOut, &splitterIn, &splitterVideo, &splitterAudio, &videoTeeIn, &videoTeeOut1, &videoTeeOut2,
                   &audioTeeIn, &audioTeeOut1, &videoDecoderIn, &videoDecoderOut, &rendererIn, &audioDecoderIn,
                   &audioDecoderOut, &acmIn, &acmOut, &transformIn0, &transformIn1, &transformOut0, &transformOut1,
                   &muxerIn0, &muxerIn1, &muxerOut, &deviceIn})
    graph->releasePin(p);
  graph->releaseInterface(&encoderInfo);
  graph->removeFilter(&device);
  graph->removeFilter(&muxer);
  graph->removeFilter(&transform);
  graph->removeFilter(&acmWrapper);
  graph->removeFilterAndUnload(&audioDecoder, &audioDecoderModule);
  graph->releaseInterface(&basicVideo);
  graph->releaseInterface(&videoWindow);
  graph->removeFilter(&renderer);
  graph->releaseInterface(&videoDecoderSettings);
  graph->removeFilterAndUnload(&videoDecoder, &videoDecoderModule);
  graph->removeFilter(&audioTee);
  graph->removeFilter(&videoTee);
  graph->removeFilterAndUnload(&splitter, &splitterModule);
  graph->releaseInterface(&fileSource);
  graph->removeFilter(&source);
}
