#pragma once
// The QMX 80 analog capture path: uncompressed CIF video and 16 kHz stereo
// sound from a QMX 80, QMX 90 or Tarsus board into an AVI file, with a
// preview. The capture graph builder does the routing: it makes the AVI
// multiplexer and file writer, puts a smart tee behind the board's capture
// pin and renders the preview with its default renderer. Recording is
// switched on and off by stream control while the graph runs.

#include "kvfilterbase.h"
#include "kvgraphfactory.h"

#include "klanalog.h"
#include "klcapture.h"

class QWidget;

class KVQMX80CapPath : public KVFilterBase {
  Q_OBJECT
public:
  explicit KVQMX80CapPath(KVGraphBase* graph);
  ~KVQMX80CapPath() override;

  // Of the fifteen values only the standard is kept (1 NTSC, else PAL).
  void setEncoderSettings(long reserved, long configType, long streamKind, long standard, long gopN, long gopM,
                          long width, long height, long bitRate1, long bitRate2, long bitRate3, long vbr,
                          long audioCode, long audioRate, long lastCode);
  void setDeviceName(const QString& name);
  void setPreviewWidget(QWidget* w);
  void setCaptureFile(const QString& name);
  // Capture 1 starts writing, 0 stops it; the preview always runs.
  void setStreams(long capture, long preview);
  // Ids 1 to 4 the picture controls, 5 the video input (1 composite, 2
  // S-Video); false for what the board does not answer.
  bool deviceProperty(long id, long& value, long& minimum, long& maximum);
  void setDeviceProperty(long id, long value);

  void connectInternal() override;
  void disconnectInternal() override;

  fg::IBaseFilter* crossbarFilter = nullptr;
  fg::IAMCrossbar* crossbar = nullptr;
  fg::IBaseFilter* device = nullptr;
  fg::IAMVideoProcAmp* procAmp = nullptr;
  fg::IAMAnalogVideoDecoder* analogDecoder = nullptr;
  fg::IAMDroppedFrames* droppedFrames = nullptr;
  fg::IKsPropertySet* propertySet = nullptr;
  fg::IAMVideoCompression* videoCompression = nullptr;
  fg::IAMStreamConfig* videoConfig = nullptr;
  fg::IBaseFilter* audioCapture = nullptr;
  fg::IAMStreamConfig* audioConfig = nullptr;
  fg::IVideoWindow* videoWindow = nullptr;
  fg::IBaseFilter* aviMux = nullptr;
  fg::IConfigAviMux* aviMuxConfig = nullptr;
  fg::IFileSinkFilter* fileWriter = nullptr;
  QString deviceName;
  int32_t captureOn = 0;
  int32_t previewOn = 0;
  QString audioName;
  QWidget* previewWidget = nullptr; // not owned
  QString captureFile;
  KVEncoderSettings encoderSettings;

private:
  void findDevice();
  void findCrossbar();
  void findAudio();
  void setVideoFormat(double rate, long width, long height);
  void setAudioFormat(long rate, long channels, long bits);
};
