#pragma once
// The PKR200 MPEG board paths (the PKR200, QMX 100 and QMX 150). Type 12
// records the board's MPEG program stream into an MPEG file and shows its
// video in the capture window; type 13 plays an MPEG file out to the board.
// They build the graphs of the Heron paths; only the board differs: it is an
// ordinary video capture device found by display name, set up through the
// analog decoder, a kernel-streaming property set, a crossbar and the
// picture controls. Both are whole paths; a board not found leaves its end
// of the graph unbuilt. GUI thread only.

#include "kvfilterbase.h"
#include "kvgraphfactory.h"
#include "kvheronpaths.h"

#include "klpkr200.h"

class QWidget;

// Type 12.
class KVPKR200CapPath : public KVFilterBase {
  Q_OBJECT
public:
  explicit KVPKR200CapPath(KVGraphBase* graph);
  ~KVPKR200CapPath() override;

  void setEncoderSettings(const KVEncoderSettings& values);
  // Selects the board: the first whose display name holds it.
  void setDeviceName(const QString& name) { deviceName = name; }
  void setPreviewWidget(QWidget* w) { previewWidget = w; }
  void setCaptureFile(const QString& name) { captureFile = name; }
  void setSplitSize(long size);
  // 1 starts a branch, 0 stops it, other values are only stored.
  void setStreams(long capture, long preview);
  // Ids 1 brightness, 2 contrast, 3 hue, 4 saturation, 5 video input (1
  // composite, 2 S-Video); 6 audio gain and others are never read.
  bool deviceProperty(long id, long& value, long& minimum, long& maximum);
  void setDeviceProperty(long id, long value);

  void connectInternal() override;
  void disconnectInternal() override;

  fg::IBaseFilter* device = nullptr;
  fg::IAMCrossbar* crossbar = nullptr;
  fg::IAMVideoProcAmp* procAmp = nullptr;
  fg::IAMAnalogVideoDecoder* analogDecoder = nullptr;
  fg::IKsPropertySet* propertySet = nullptr;
  fg::IBaseFilter* smartTee = nullptr;
  fg::IBaseFilter* demux = nullptr;
  fg::IMpeg2Demultiplexer* demuxControl = nullptr;
  fg::IMPEG2StreamIdMap* videoStreamMap = nullptr;
  fg::IBaseFilter* videoDecoder = nullptr;
  fg::ModuleHandle videoDecoderModule = nullptr;
  kvheron::IMpegVideoDecoderSettings* videoDecoderSettings = nullptr;
  fg::IBaseFilter* renderer = nullptr;
  fg::IVideoWindow* videoWindow = nullptr;
  fg::IBasicVideo* basicVideo = nullptr;
  fg::IBaseFilter* writer = nullptr;
  fg::ModuleHandle writerModule = nullptr;
  fg::IFileSinkFilter* fileSink = nullptr;
  kvoutside::ISplitSizeSettings* writerSettings = nullptr;
  fg::IPin *deviceOut = nullptr, *teeIn = nullptr, *teeCaptureOut = nullptr, *teePreviewOut = nullptr,
           *demuxIn = nullptr, *demuxVideoOut = nullptr, *decoderIn = nullptr, *decoderOut = nullptr,
           *rendererIn = nullptr, *writerIn = nullptr;
  fg::IAMStreamControl* captureControl = nullptr;
  fg::IAMStreamControl* previewControl = nullptr;
  QString deviceName;
  int32_t captureOn = 0, previewOn = 0;
  QWidget* previewWidget = nullptr;
  QString captureFile;
  int32_t splitSize = 0;
  KVEncoderSettings encoderSettings;

private:
  void setUpEncoder();
  void createVideoPin();
};

// Type 13.
class KVPKR200PBPath : public KVFilterBase {
  Q_OBJECT
public:
  explicit KVPKR200PBPath(KVGraphBase* graph);
  ~KVPKR200PBPath() override;

  // Stored, never used.
  void setEncoderSettings(const KVEncoderSettings& values);
  void setSourceFile(const QString& name) { sourceFile = name; }
  void setPreviewWidget(QWidget* w) { previewWidget = w; }
  // Selects the board: the first whose display name holds it.
  void setDeviceName(const QString& name) { deviceName = name; }
  // Only records the flags: the path has no stream controls.
  void setStreams(long capture, long preview);

  void connectInternal() override;
  void disconnectInternal() override;

  fg::IBaseFilter* source = nullptr;
  fg::IFileSourceFilter* fileSource = nullptr;
  fg::IBaseFilter* videoTee = nullptr;
  fg::IBaseFilter* splitter = nullptr;
  fg::ModuleHandle splitterModule = nullptr;
  fg::IBaseFilter* videoDecoder = nullptr;
  fg::ModuleHandle videoDecoderModule = nullptr;
  kvheron::IMpegVideoDecoderSettings* videoDecoderSettings = nullptr;
  fg::IBaseFilter* renderer = nullptr;
  fg::IVideoWindow* videoWindow = nullptr;
  fg::IBasicVideo* basicVideo = nullptr;
  fg::IBaseFilter* device = nullptr;
  fg::IKsPropertySet* propertySet = nullptr; // held, not used
  fg::IBaseFilter* audioTee = nullptr;
  fg::IBaseFilter* audioDecoder = nullptr;
  fg::ModuleHandle audioDecoderModule = nullptr;
  fg::IBaseFilter* acmWrapper = nullptr;
  fg::IBaseFilter* transform = nullptr;
  fg::IBaseFilter* muxer = nullptr;
  fg::IPin *sourceOut = nullptr, *splitterIn = nullptr, *splitterVideo = nullptr, *splitterAudio = nullptr,
           *videoTeeIn = nullptr, *videoTeeOut1 = nullptr, *videoTeeOut2 = nullptr, *audioTeeIn = nullptr,
           *audioTeeOut1 = nullptr, *videoDecoderIn = nullptr, *videoDecoderOut = nullptr, *rendererIn = nullptr,
           *audioDecoderIn = nullptr, *audioDecoderOut = nullptr, *acmIn = nullptr, *acmOut = nullptr,
           *transformIn0 = nullptr, *transformIn1 = nullptr, *transformOut0 = nullptr, *transformOut1 = nullptr,
           *muxerIn0 = nullptr, *muxerIn1 = nullptr, *muxerOut = nullptr, *deviceIn = nullptr;
  QString deviceName;
  int32_t captureOn = 0, previewOn = 0;
  QString sourceFile;
  QWidget* previewWidget = nullptr;
  KVEncoderSettings encoderSettings;
};
