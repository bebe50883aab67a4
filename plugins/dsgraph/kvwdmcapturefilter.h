#pragma once
// The node of a WDM video device: a DV camcorder or VCR (or another video
// input device) found by its display name. Its output feeds a capture path,
// its inputs take a playback path (through "DV Mux" when the stream comes as
// separate video and sound), its tape is driven by transport modes and raw
// AV/C frames, and a poll every 500 ms reports transport state and timecode
// by signals. GUI thread only.

#include "kldvdevice.h"
#include "kvfilterbase.h"

#include <QByteArray>
#include <QPointer>

#include <optional>

class KVWDMCaptureDeviceInfo;
class QTimer;

class KVWDMCaptureFilter : public KVFilterBase {
  Q_OBJECT
public:
  // A capture path passes no upstream; a playback path the tee with its
  // outputs 0 and 1.
  KVWDMCaptureFilter(KVGraphBase* graph, KVFilterBase* upstream1 = nullptr, long upstreamIndex1 = -1,
                     KVFilterBase* upstream2 = nullptr, long upstreamIndex2 = -1);
  ~KVWDMCaptureFilter() override;

  void setDeviceName(const QString& name) { deviceName = name; }
  // Each undoes the previous connection, keeps the pair and connects a
  // non-null object. The texts are those of SIGNAL() and SLOT().
  void connectSetState(QObject* sender, const char* signal);
  void connectStateChanged(QObject* receiver, const char* slot);
  void connectTimecodeChanged(QObject* receiver, const char* slot);

  fg::IPin* inputPin(int n) override;
  fg::IPin* outputPin(int n) override;
  void createFilters() override;
  void findInputPin(int n) override;
  void connectInput(int n) override;
  void connectInputs() override;
  void connectInternal() override;
  void findOutputPins() override;
  void releaseOutputPins() override;
  void disconnectInternal() override;
  void disconnectInputs() override;
  void releaseInputPins() override;
  void disconnectAndReleaseInputs() override;
  void destroyFilters() override;

  // The transport state as (mode, state): (0, 0) without transport.
  void transportState(long* mode, long* state);
  // The tape's packed timecode; none when it cannot be read.
  std::optional<long> readTimecode();
  // The absolute track number as packed timecode at 25 fps; -1 when the
  // inquiry fails.
  long trackNumberTimecode();

  // --- fields ---------------------------------------------------------------------------------

  fg::IBaseFilter* device = nullptr;
  fg::IAMExtDevice* extDevice = nullptr;
  fg::IAMExtTransport* transport = nullptr;
  fg::IAMTimecodeReader* timecodeReader = nullptr;
  fg::IAMCameraControl* cameraControl = nullptr;
  fg::IAMVideoProcAmp* procAmp = nullptr;
  fg::IAMAnalogVideoDecoder* videoDecoder = nullptr;
  fg::IAMVideoCompression* compression = nullptr;
  fg::IAMVideoControl* videoControl = nullptr;
  fg::IKsPropertySet* propertySet = nullptr;
  fg::IBaseFilter* dvMux = nullptr;
  fg::IPin* inPin0 = nullptr;
  fg::IPin* inPin1 = nullptr;
  fg::IPin* outPin0 = nullptr;
  fg::IPin* muxOutPin = nullptr;
  fg::IPin* deviceInPin = nullptr;
  QString deviceName;
  int32_t deviceClass = -1;
  int32_t deviceSubclass = -1;
  int32_t lastMode = 0, lastState = 0;
  uint32_t lastTimecode = 0;
  KVWDMCaptureDeviceInfo* deviceInfo = nullptr; // owned
  QTimer* timer = nullptr;                      // owned
  uint32_t pollMask = 3;
  uint32_t pollPhase = 1;

public slots:
  void setState(long code, long parameter);
  void doTimer();

signals:
  void stateChanged(long mode, long state);
  void timecodeChanged(long timecode);

private:
  struct Connection {
    QPointer<QObject> object;
    QByteArray text;
  };
  // Sends one AV/C frame through transport; true when the device answered
  // ACCEPTED (control) or STABLE (status). The answer overwrites frame.
  bool sendAvc(uint8_t* frame, long length);
  bool controlCommand(uint8_t opcode, uint8_t operand);
  void locate(long timecode);
  void putMode(long mode);
  void stopPolling();

  Connection m_setState, m_stateChanged, m_timecodeChanged;
};
