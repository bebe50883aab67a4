#pragma once
// The Heron MPEG device paths. Type 10 records the device's own MPEG
// program stream into an MPEG file through a smart tee, and shows its video
// (demultiplexed and decoded) in the capture window; the encoder is set up
// beforehand through the device driver's controls, which also give the
// picture properties and the video input. Type 11 plays an MPEG file out to
// the device through the device's transform and multiplexer and shows its
// video in the playback window. Both are whole paths: connectInternal builds
// the graph, disconnectInternal (run twice by the factory) takes it down.
// Missing outside filters leave their branch unconnected. GUI thread only.

#include "kldeviceio.h"
#include "klheron.h"
#include "klsystemfilters.h"
#include "kvfilterbase.h"
#include "kvgraphfactory.h"
#include "kvoutside.h"

#include "klcapture.h"

class QWidget;

namespace kvheron {

// The device's filters, its driver class and the capture filter's own
// interface are those of the device layer (klheron.h); the outside filter
// files and filters the paths use when they are there follow.
using fg::IHeronEncoderInfo;

// "spindle.Ax": the MPEG video and audio decoders and the video decoder's
// settings; "gantry.Ax": the MPEG splitter.
inline constexpr fg::Guid CLSID_MpegVideoDecoder{
    0x2BE4D140, 0x6F2E, 0x4B3A, {0xB0, 0xBD, 0xE8, 0x80, 0x91, 0x72, 0x38, 0xDC}};
inline constexpr fg::Guid IID_MpegVideoDecoderSettings{
    0x2BE4D141, 0x6F2E, 0x4B3A, {0xB0, 0xBD, 0xE8, 0x80, 0x91, 0x72, 0x38, 0xDC}};
inline constexpr fg::Guid CLSID_MpegAudioDecoder{
    0x2BE4D130, 0x6F2E, 0x4B3A, {0xB0, 0xBD, 0xE8, 0x80, 0x91, 0x72, 0x38, 0xDC}};
inline constexpr fg::Guid CLSID_MpegSplitter{
    0x2BE4D120, 0x6F2E, 0x4B3A, {0xB0, 0xBD, 0xE8, 0x80, 0x91, 0x72, 0x38, 0xDC}};
// "Ferrand FRQ MultiFile Reader"; the writer is kvoutside::CLSID_FerrandFrqWriter.
inline constexpr fg::Guid CLSID_FerrandFrqReader{
    0xB44C88DA, 0x9519, 0x4D62, {0xAF, 0xE2, 0x11, 0x62, 0x8A, 0x29, 0xC0, 0x96}};

// The video decoder's settings; the fourth method takes a block whose first
// word is its size.
class IMpegVideoDecoderSettings : public virtual fg::Unknown {
public:
  virtual fg::HRESULT GetVersion(long* version) = 0;
  virtual fg::HRESULT GetOptions(uint8_t* block) = 0;
  virtual fg::HRESULT SetQuality(long quality) = 0;
  virtual fg::HRESULT SetOptions(const uint8_t* block) = 0;
};

// The encoder values of the Heron device for configuration types 1 to 4
// (any other keeps the caller's), MPEG audio at 48 kHz.
KVEncoderSettings adjustedSettings(const KVEncoderSettings& given);

// Split sizes of the multi-file writer: 0 is 4,000,000, others 150 to 4,000,000.
int32_t clampedSplitSize(int32_t size);

} // namespace kvheron

// Type 10.
class KVHeronCapPath : public KVFilterBase {
  Q_OBJECT
public:
  explicit KVHeronCapPath(KVGraphBase* graph);
  ~KVHeronCapPath() override;

  void setEncoderSettings(const KVEncoderSettings& values);
  void setDeviceName(const QString& name) { deviceName = name; }
  void setPreviewWidget(QWidget* w) { previewWidget = w; }
  void setCaptureFile(const QString& name) { captureFile = name; }
  void setSplitSize(long size);
  // 1 starts a branch, 0 stops it, other values are only stored.
  void setStreams(long capture, long preview);
  // Ids 1 brightness, 2 contrast, 3 hue, 4 saturation, 5 video input (1
  // composite, 2 S-Video), 6 audio gain (never read).
  bool deviceProperty(long id, long& value, long& minimum, long& maximum);
  void setDeviceProperty(long id, long value);

  void connectInternal() override;
  void disconnectInternal() override;

  fg::IBaseFilter* device = nullptr;
  dio::Handle deviceHandle = dio::kInvalidHandle;
  kvheron::IHeronEncoderInfo* encoderInfo = nullptr;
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
  bool control(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize);
};

// Type 11.
class KVHeronPBPath : public KVFilterBase {
  Q_OBJECT
public:
  explicit KVHeronPBPath(KVGraphBase* graph);
  ~KVHeronPBPath() override;

  // Stored, never used.
  void setEncoderSettings(const KVEncoderSettings& values);
  void setSourceFile(const QString& name) { sourceFile = name; }
  void setPreviewWidget(QWidget* w) { previewWidget = w; }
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
  kvheron::IHeronEncoderInfo* encoderInfo = nullptr;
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
