#pragma once
// What the MPEG device paths (Heron and PKR200) share, written once over
// their common field names: the capture graph behind the device (smart tee,
// demultiplexer, video decoder, renderer, writer, the preview window) with
// its stream switches and tear-down, and the whole playback graph whose end
// is the device. Only the device itself differs between the paths: how it
// is found and set up, the demultiplexer's video pin and the interfaces
// held of it. Private to the paths.

#include "kvgraphbase.h"
#include "kvheronpaths.h"
#include "kvhelpers.h"

#include "klvideorenderer.h"

#include <QDir>
#include <QWidget>

#include <cstring>

namespace kvmpeg {

// The preview window's style: a child that clips its siblings and children.
constexpr long kChildClipping = 0x46000000;

inline std::string nativeName(const QString& name) { return QDir::toNativeSeparators(name).toStdString(); }

inline void putWord(uint8_t* block, int index, uint32_t value) { std::memcpy(block + 4 * index, &value, 4); }
inline uint32_t getWord(const uint8_t* block, int index)
{
  uint32_t v;
  std::memcpy(&v, block + 4 * index, 4);
  return v;
}

// The fourth method of the video decoder's settings, with a 20-byte block
// that gives its own size; a throwing decoder counts as a run-time error.
inline void setUpDecoder(KVFilterBase* node, kvheron::IMpegVideoDecoderSettings* settings)
{
  if (!settings) return;
  uint8_t block[20] = {};
  putWord(block, 0, 20);
  try {
    node->setLastResult(settings->SetOptions(block));
  } catch (...) {
    node->setLastResult(fg::VFW_E_RUNTIME_ERROR);
  }
}

// The demultiplexer's "Video" pin for an MPEG-2 video of that size, bit
// rate and frame time, stream 0xE0 mapped to it as a program elementary
// stream.
template <class P> void createVideoPin(P& p, int32_t width, int32_t height, uint32_t bitRate, int64_t frameTime)
{
  using namespace fg;
  if (!p.demuxControl) return;
  Mpeg2VideoInfo info;
  info.hdr.rcSource = Rect{0, 0, width, height};
  info.hdr.dwBitRate = bitRate;
  info.hdr.AvgTimePerFrame = frameTime;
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
  p.setLastResult(p.demuxControl->CreateOutputPin(&mt, "Video", &p.demuxVideoOut));
  p.graph->queryInterface(&p.videoStreamMap, p.demuxVideoOut, IID_IMPEG2StreamIdMap);
  if (p.videoStreamMap)
    p.setLastResult(p.videoStreamMap->MapStreamId(0xE0, MPEG2_PROGRAM_ELEMENTARY_STREAM, 0, 0));
}

// --- capture --------------------------------------------------------------------------------------

// Everything after the device: the tee, the demultiplexer (under
// demuxName), the decoder, the renderer, the writer with its file and split
// size, the connections from the device on, and the preview window. Every
// step that names two objects is skipped when either is missing.
// videoPin makes the demultiplexer's video output pin.
template <class P, class VideoPin> void buildCaptureBranches(P& p, const QString& demuxName, VideoPin videoPin)
{
  using namespace fg;
  KVGraphBase* graph = p.graph;
  graph->addFilterByClsid(&p.smartTee, CLSID_SmartTee, QStringLiteral("SmartTee"));
  graph->addFilterByClsid(&p.demux, CLSID_MPEG2Demultiplexer, demuxName);
  if (p.demux) graph->queryInterface(&p.demuxControl, p.demux, IID_IMpeg2Demultiplexer);
  graph->addFilterFromFile(&p.videoDecoder, &p.videoDecoderModule, QStringLiteral("spindle.Ax"),
                           kvheron::CLSID_MpegVideoDecoder, QStringLiteral("KV MPEG Video Dec"));
  if (p.videoDecoder) {
    graph->queryInterface(&p.videoDecoderSettings, p.videoDecoder, kvheron::IID_MpegVideoDecoderSettings);
    setUpDecoder(&p, p.videoDecoderSettings);
  }
  graph->addFilterByClsid(&p.renderer, CLSID_VideoRenderer, QStringLiteral("Video Renderer"));
  if (p.renderer) {
    graph->queryInterface(&p.videoWindow, p.renderer, IID_IVideoWindow);
    graph->queryInterface(&p.basicVideo, p.renderer, IID_IBasicVideo);
  }
  graph->addFilterByClsid(&p.writer, kvoutside::CLSID_FerrandFrqWriter, QStringLiteral("Ferrand FRQ MultiFile Writer"));
  if (!p.writer)
    graph->addFilterFromFile(&p.writer, &p.writerModule, QStringLiteral("MSDump.Ax"), CLSID_Dump, QStringLiteral("Dump"));
  if (p.writer) {
    graph->queryInterface(&p.fileSink, p.writer, IID_IFileSinkFilter);
    graph->queryInterface(&p.writerSettings, p.writer, kvoutside::IID_FrqWriterSettings);
  }
  // The file: same folder and base name, ".mpg", whole and in native
  // separators.
  if (p.fileSink && !p.captureFile.isEmpty()) {
    try {
      p.setLastResult(p.fileSink->SetFileName(nativeName(fileWithExtension(p.captureFile, QStringLiteral("mpg"))), nullptr));
    } catch (...) {
    }
  }
  // The split size.
  if (p.writerSettings) {
    p.splitSize = kvheron::clampedSplitSize(p.splitSize);
    try {
      p.setLastResult(p.writerSettings->SetSplitSize(p.splitSize));
    } catch (...) {
    }
  }
  // Device to tee.
  if (p.device && p.smartTee) {
    graph->findPin(&p.deviceOut, p.device, PinDirection::Output, nullptr, nullptr, true, 0);
    graph->findPin(&p.teeIn, p.smartTee, PinDirection::Input, nullptr, nullptr, true, 0);
    graph->connectPins(p.deviceOut, p.teeIn, nullptr);
  }
  // Tee's preview output to the demultiplexer.
  if (p.smartTee && p.demux) {
    graph->findPin(&p.teePreviewOut, p.smartTee, PinDirection::Output, nullptr, nullptr, true, 1);
    graph->queryInterface(&p.previewControl, p.teePreviewOut, IID_IAMStreamControl);
    graph->findPin(&p.demuxIn, p.demux, PinDirection::Input, nullptr, nullptr, true, 0);
    graph->connectPins(p.teePreviewOut, p.demuxIn, nullptr);
  }
  // The demultiplexer's video to the decoder.
  if (p.demux && p.videoDecoder) {
    videoPin();
    graph->findPin(&p.decoderIn, p.videoDecoder, PinDirection::Input, nullptr, nullptr, true, 0);
    graph->connectPins(p.demuxVideoOut, p.decoderIn, nullptr);
  }
  // Decoder to renderer.
  if (p.videoDecoder && p.renderer) {
    graph->findPin(&p.decoderOut, p.videoDecoder, PinDirection::Output, nullptr, nullptr, true, 0);
    graph->findPin(&p.rendererIn, p.renderer, PinDirection::Input, nullptr, nullptr, true, 0);
    graph->connectPins(p.decoderOut, p.rendererIn, nullptr);
  }
  // Tee's capture output to the writer.
  if (p.smartTee && p.writer) {
    graph->findPin(&p.teeCaptureOut, p.smartTee, PinDirection::Output, nullptr, nullptr, true, 0);
    graph->queryInterface(&p.captureControl, p.teeCaptureOut, IID_IAMStreamControl);
    graph->findPin(&p.writerIn, p.writer, PinDirection::Input, nullptr, nullptr, true, 0);
    graph->connectPins(p.teeCaptureOut, p.writerIn, nullptr);
  }
  // The preview window.
  if (p.videoWindow && p.previewWidget) {
    const long w = p.previewWidget->width(), h = p.previewWidget->height();
    p.setLastResult(p.videoWindow->put_Owner(intptr_t(p.previewWidget->winId())));
    p.setLastResult(p.videoWindow->put_WindowStyle(kChildClipping));
    p.setLastResult(p.videoWindow->SetWindowPosition(0, 0, w, h));
    p.setLastResult(p.videoWindow->put_Visible(OATRUE));
    if (p.basicVideo) {
      p.setLastResult(p.basicVideo->put_SourceTop(0));
      p.setLastResult(p.basicVideo->put_SourceLeft(0));
      p.setLastResult(p.basicVideo->put_SourceWidth(p.encoderSettings.width));
      p.setLastResult(p.basicVideo->put_SourceHeight(p.encoderSettings.height));
      p.setLastResult(p.basicVideo->put_DestinationTop(0));
      p.setLastResult(p.basicVideo->put_DestinationLeft(0));
      p.setLastResult(p.basicVideo->put_DestinationWidth(w));
      p.setLastResult(p.basicVideo->put_DestinationHeight(h));
      p.setLastResult(p.basicVideo->SetDefaultDestinationPosition());
    }
  }
}

// 1 starts a branch, 0 stops it, other values are only stored.
template <class P> void setCaptureStreams(P& p, long capture, long preview)
{
  auto apply = [&p](fg::IAMStreamControl* c, long flag) {
    if (!c) return;
    if (flag == 1) p.setLastResult(c->StartAt(nullptr, 0));
    else if (flag == 0) p.setLastResult(c->StopAt(nullptr, false, 0));
  };
  p.captureOn = int32_t(capture);
  apply(p.captureControl, capture);
  p.previewOn = int32_t(preview);
  apply(p.previewControl, preview);
}

// Takes down everything buildCaptureBranches made, the connection from the
// device included; the device filter is the path's own to remove. Needs the
// graph.
template <class P> void tearDownCaptureBranches(P& p)
{
  using namespace fg;
  KVGraphBase* graph = p.graph;
  if (p.videoWindow) {
    p.setLastResult(p.videoWindow->put_Visible(OAFALSE));
    p.setLastResult(p.videoWindow->put_Owner(0));
  }
  graph->releaseInterface(&p.videoStreamMap);
  graph->releaseInterface(&p.previewControl);
  graph->releaseInterface(&p.captureControl);
  graph->disconnectAndReleasePins(&p.decoderOut, &p.rendererIn);
  graph->disconnectAndReleasePins(&p.demuxVideoOut, &p.decoderIn);
  graph->disconnectAndReleasePins(&p.teePreviewOut, &p.demuxIn);
  graph->disconnectAndReleasePins(&p.teeCaptureOut, &p.writerIn);
  graph->disconnectAndReleasePins(&p.deviceOut, &p.teeIn);
  // Pins found but never joined (a partner was missing) are let go too.
  for (IPin** pin : {&p.decoderOut, &p.rendererIn, &p.demuxVideoOut, &p.decoderIn, &p.teePreviewOut, &p.demuxIn,
                     &p.teeCaptureOut, &p.writerIn, &p.deviceOut, &p.teeIn})
    graph->releasePin(pin);
  graph->releaseInterface(&p.writerSettings);
  graph->releaseInterface(&p.fileSink);
  graph->removeFilterAndUnload(&p.writer, &p.writerModule);
  graph->releaseInterface(&p.basicVideo);
  graph->releaseInterface(&p.videoWindow);
  graph->removeFilter(&p.renderer);
  graph->releaseInterface(&p.videoDecoderSettings);
  graph->removeFilterAndUnload(&p.videoDecoder, &p.videoDecoderModule);
  graph->releaseInterface(&p.demuxControl);
  graph->removeFilter(&p.demux);
  graph->removeFilter(&p.smartTee);
}

// --- playback -------------------------------------------------------------------------------------

// The whole playback graph: the source with the file, the splitter (under
// splitterName), the tees, decoders, renderer, sound converter, the
// device's transform and multiplexer, and the device that makeDevice adds;
// then the connections and the preview window.
template <class P, class MakeDevice>
void buildPlaybackGraph(P& p, const QString& splitterName, MakeDevice makeDevice)
{
  using namespace fg;
  KVGraphBase* graph = p.graph;
  graph->addFilterByClsid(&p.source, kvheron::CLSID_FerrandFrqReader, QStringLiteral("Ferrand FRQ MultiFile Reader"));
  if (!p.source || graph->lastResult() != S_OK) {
    kvTrace(QStringLiteral("PROB: no FRQSource filter found, trying AsyncReader instead"));
    if (p.source) graph->removeFilter(&p.source);
    graph->addFilterByClsid(&p.source, CLSID_AsyncReader, QStringLiteral("Async File Reader"));
  }
  if (p.source) graph->queryInterface(&p.fileSource, p.source, IID_IFileSourceFilter);
  if (p.fileSource && !p.sourceFile.isEmpty()) p.setLastResult(p.fileSource->Load(nativeName(p.sourceFile), nullptr));
  graph->addFilterFromFile(&p.splitter, &p.splitterModule, QStringLiteral("gantry.Ax"), kvheron::CLSID_MpegSplitter,
                           splitterName);
  graph->addFilterByClsid(&p.videoTee, CLSID_InfTee, QStringLiteral("VideoTee"));
  graph->addFilterByClsid(&p.audioTee, CLSID_InfTee, QStringLiteral("AudioTee"));
  graph->addFilterFromFile(&p.videoDecoder, &p.videoDecoderModule, QStringLiteral("spindle.Ax"),
                           kvheron::CLSID_MpegVideoDecoder, QStringLiteral("KV MPEG Video Decoder"));
  if (p.videoDecoder) {
    graph->queryInterface(&p.videoDecoderSettings, p.videoDecoder, kvheron::IID_MpegVideoDecoderSettings);
    setUpDecoder(&p, p.videoDecoderSettings);
  }
  graph->addFilterByClsid(&p.renderer, CLSID_VideoRenderer, QStringLiteral("Video Renderer"));
  if (p.renderer) {
    graph->queryInterface(&p.videoWindow, p.renderer, IID_IVideoWindow);
    graph->queryInterface(&p.basicVideo, p.renderer, IID_IBasicVideo);
  }
  graph->addFilterFromFile(&p.audioDecoder, &p.audioDecoderModule, QStringLiteral("spindle.Ax"),
                           kvheron::CLSID_MpegAudioDecoder, QStringLiteral("KV MPEG Audio Decoder"));
  graph->addFilterByClsid(&p.acmWrapper, CLSID_ACMWrapper, QStringLiteral("ACM Wrapper"));
  graph->addFilterByClsid(&p.transform, CLSID_HeronTransform, QStringLiteral("Heron XFormDeadCafe"));
  graph->addFilterByClsid(&p.muxer, CLSID_HeronMuxer, QStringLiteral("Heron Muxer"));
  makeDevice();

  // The connections.
  auto pin = [graph](IPin** out, IBaseFilter* f, PinDirection dir, int index) {
    graph->findPin(out, f, dir, nullptr, nullptr, true, index);
  };
  const auto In = PinDirection::Input, Out = PinDirection::Output;
  if (p.source && p.splitter) {
    pin(&p.sourceOut, p.source, Out, 0);
    pin(&p.splitterIn, p.splitter, In, 0);
    graph->connectPins(p.sourceOut, p.splitterIn, nullptr);
  }
  if (p.splitter && p.videoTee) {
    graph->findFilterPin(&p.splitterVideo, p.splitter, QStringLiteral("Video"));
    pin(&p.videoTeeIn, p.videoTee, In, 0);
    graph->connectPins(p.splitterVideo, p.videoTeeIn, nullptr);
  }
  if (p.splitter && p.audioTee) {
    graph->findFilterPin(&p.splitterAudio, p.splitter, QStringLiteral("Audio"));
    if (!p.splitterAudio || graph->lastResult() != S_OK) {
      kvTrace(QStringLiteral("PROB: KVSplit has no 'Audio' pin, trying 'LPCM' instead"));
      graph->releasePin(&p.splitterAudio);
      graph->findFilterPin(&p.splitterAudio, p.splitter, QStringLiteral("LPCM"));
    }
    pin(&p.audioTeeIn, p.audioTee, In, 0);
    graph->connectPins(p.splitterAudio, p.audioTeeIn, nullptr);
  }
  if (p.videoTee && p.videoDecoder) {
    graph->findFilterPin(&p.videoTeeOut1, p.videoTee, QStringLiteral("Output1"));
    pin(&p.videoDecoderIn, p.videoDecoder, In, 0);
    graph->connectPins(p.videoTeeOut1, p.videoDecoderIn, nullptr);
  }
  if (p.videoDecoder && p.renderer) {
    pin(&p.videoDecoderOut, p.videoDecoder, Out, 0);
    pin(&p.rendererIn, p.renderer, In, 0);
    graph->connectPins(p.videoDecoderOut, p.rendererIn, nullptr);
  }
  if (p.audioTee && p.audioDecoder) {
    graph->findFilterPin(&p.audioTeeOut1, p.audioTee, QStringLiteral("Output1"));
    pin(&p.audioDecoderIn, p.audioDecoder, In, 0);
    graph->connectPins(p.audioTeeOut1, p.audioDecoderIn, nullptr);
  }
  if (p.transform) {
    pin(&p.transformIn0, p.transform, In, 0);
    pin(&p.transformIn1, p.transform, In, 1);
  }
  if (p.videoTee && p.transform) {
    graph->findFilterPin(&p.videoTeeOut2, p.videoTee, QStringLiteral("Output2"));
    graph->connectPins(p.videoTeeOut2, p.transformIn1, nullptr);
  }
  if (p.audioDecoder && p.acmWrapper) {
    pin(&p.audioDecoderOut, p.audioDecoder, Out, 0);
    pin(&p.acmIn, p.acmWrapper, In, 0);
    graph->connectPins(p.audioDecoderOut, p.acmIn, nullptr);
  }
  if (p.acmWrapper && p.audioDecoder && p.transform) {
    pin(&p.acmOut, p.acmWrapper, Out, 0);
    graph->connectPins(p.acmOut, p.transformIn0, nullptr);
  }
  if (p.transform && p.muxer) {
    pin(&p.transformOut0, p.transform, Out, 0);
    pin(&p.transformOut1, p.transform, Out, 1);
    pin(&p.muxerIn0, p.muxer, In, 0);
    pin(&p.muxerIn1, p.muxer, In, 1);
    graph->connectPins(p.transformOut1, p.muxerIn0, nullptr);
    graph->connectPins(p.transformOut0, p.muxerIn1, nullptr);
  }
  if (p.muxer && p.device) {
    pin(&p.muxerOut, p.muxer, Out, 0);
    pin(&p.deviceIn, p.device, In, 0);
    graph->connectPins(p.muxerOut, p.deviceIn, nullptr);
  }

  // The preview window fills the widget.
  if (p.videoWindow && p.previewWidget) {
    const QRect client = p.previewWidget->rect();
    p.setLastResult(p.videoWindow->put_Owner(intptr_t(p.previewWidget->winId())));
    p.setLastResult(p.videoWindow->put_WindowStyle(WS_CHILD));
    p.setLastResult(p.videoWindow->SetWindowPosition(0, 0, client.right() + 1, client.bottom() + 1));
    p.setLastResult(p.videoWindow->put_Visible(OATRUE));
  }
}

// Takes down what buildPlaybackGraph made, the device end first;
// releaseDeviceInterface lets go of what the path holds of the device before
// the device leaves the graph. Needs the graph.
template <class P, class Release> void tearDownPlaybackGraph(P& p, Release releaseDeviceInterface)
{
  using namespace fg;
  KVGraphBase* graph = p.graph;
  if (p.videoWindow) {
    p.setLastResult(p.videoWindow->put_Visible(OAFALSE));
    p.setLastResult(p.videoWindow->put_Owner(0));
  }
  graph->disconnectAndReleasePins(&p.muxerOut, &p.deviceIn);
  graph->disconnectAndReleasePins(&p.transformOut1, &p.muxerIn0);
  graph->disconnectAndReleasePins(&p.transformOut0, &p.muxerIn1);
  graph->disconnectAndReleasePins(&p.acmOut, &p.transformIn0);
  graph->disconnectAndReleasePins(&p.videoTeeOut2, &p.transformIn1);
  graph->disconnectAndReleasePins(&p.audioDecoderOut, &p.acmIn);
  graph->disconnectAndReleasePins(&p.audioTeeOut1, &p.audioDecoderIn);
  graph->disconnectAndReleasePins(&p.videoDecoderOut, &p.rendererIn);
  graph->disconnectAndReleasePins(&p.videoTeeOut1, &p.videoDecoderIn);
  graph->disconnectAndReleasePins(&p.splitterAudio, &p.audioTeeIn);
  graph->disconnectAndReleasePins(&p.splitterVideo, &p.videoTeeIn);
  graph->disconnectAndReleasePins(&p.sourceOut, &p.splitterIn);
  // Pins found but never joined (a partner was missing) are let go too.
  for (IPin** pin : {&p.sourceOut, &p.splitterIn, &p.splitterVideo, &p.splitterAudio, &p.videoTeeIn, &p.videoTeeOut1,
                     &p.videoTeeOut2, &p.audioTeeIn, &p.audioTeeOut1, &p.videoDecoderIn, &p.videoDecoderOut,
                     &p.rendererIn, &p.audioDecoderIn, &p.audioDecoderOut, &p.acmIn, &p.acmOut, &p.transformIn0,
                     &p.transformIn1, &p.transformOut0, &p.transformOut1, &p.muxerIn0, &p.muxerIn1, &p.muxerOut,
                     &p.deviceIn})
    graph->releasePin(pin);
  releaseDeviceInterface();
  graph->removeFilter(&p.device);
  graph->removeFilter(&p.muxer);
  graph->removeFilter(&p.transform);
  graph->removeFilter(&p.acmWrapper);
  graph->removeFilterAndUnload(&p.audioDecoder, &p.audioDecoderModule);
  graph->releaseInterface(&p.basicVideo);
  graph->releaseInterface(&p.videoWindow);
  graph->removeFilter(&p.renderer);
  graph->releaseInterface(&p.videoDecoderSettings);
  graph->removeFilterAndUnload(&p.videoDecoder, &p.videoDecoderModule);
  graph->removeFilter(&p.audioTee);
  graph->removeFilter(&p.videoTee);
  graph->removeFilterAndUnload(&p.splitter, &p.splitterModule);
  graph->releaseInterface(&p.fileSource);
  graph->removeFilter(&p.source);
}

} // namespace kvmpeg
