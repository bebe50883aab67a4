#pragma once
// The graph factory: the one object through which a DV tool window uses the
// library. It owns the capture-device list, the graph owner and at most one
// path; keeps the settings the next path is built with; builds a path by
// type, starts its streams, switches its capture and preview branches,
// forwards tape commands, and tears everything down in order. Failures show
// only as a missing path and as debug lines. GUI thread only.

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>

class KVFile2FilePath;
class KVFilterBase;
class KVGraphBase;
class KVHeronCapPath;
class KVHeronPBPath;
class KVPKR200CapPath;
class KVPKR200PBPath;
class KVQMX80CapPath;
class KVWDMCaptureDeviceInfoList;
class KVWDMCapturePath;
class KVWDMPlaybackPath;
class QWidget;

// The fifteen values the MPEG device paths are built with, in their order.
struct KVEncoderSettings {
  int32_t reserved = 0;     // passed through
  int32_t configType = 0;
  int32_t streamKind = 0;   // 1 MPEG-1, 2 MPEG-2, 3 DV
  int32_t standard = 0;     // 1 480-line video, anything else 576-line
  int32_t gopN = 15;
  int32_t gopM = 3;
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitRate1 = 0;
  int32_t bitRate2 = 0;
  int32_t bitRate3 = 0;
  int32_t vbr = 0;
  int32_t audioCode = 0;
  int32_t audioRate = 0;
  int32_t lastCode = 0;
};

class KVGraphFactory : public QObject {
  Q_OBJECT
public:
  // Path types.
  enum PathType {
    DeviceCapture = 0,
    DevicePlayback = 1,
    FileToFile = 2,
    HeronCapture = 10,
    HeronPlayback = 11,
    PKR200Capture = 12,
    PKR200Playback = 13,
    QMX80Capture = 14,
  };

  KVGraphFactory();
  // The owner calls teardownGraph first; what is left is torn down here so
  // that nothing outlives the factory.
  ~KVGraphFactory() override;

  // The first, third and fourth values are ignored. The texts are those of
  // SIGNAL() and SLOT(); they are copied.
  void buildGraph(long unused1, QWidget* previewWidget, long unused2, long unused3, QObject* setStateSender,
                  const char* setStateSignal, QObject* stateReceiver, const char* stateSlot,
                  QObject* timecodeReceiver, const char* timecodeSlot);
  // An empty text keeps the stored one.
  void buildPath(long type, const QString& deviceName, const QString& sourceFile, const QString& captureFile);
  // -2 leaves a switch as it is.
  void setStreams(long captureSwitch, long previewSwitch);
  void startCapture();
  void previewOn();
  void previewOff();
  void stopGraph();
  // 0 stop, 1 pause, 2 run.
  void setGraphState(long state);
  // Leaves *state alone without a graph.
  void graphState(long* state);
  void setSplitSize(long size);
  void setSceneDetection(bool on);
  // The list stays the factory's.
  KVWDMCaptureDeviceInfoList* refreshDeviceInfoList(int32_t classMask, int32_t subclassMask);
  // The caller owns the dictionary.
  QMap<int, QString>* index2DisplayNameDict();
  void setEncoderSettings(long reserved, long configType, long streamKind, long standard, long gopN, long gopM,
                          long width, long height, long bitRate1, long bitRate2, long bitRate3, long vbr,
                          long audioCode, long audioRate, long lastCode);
  // A video-processing property of the Heron, PKR200 or QMX 80 capture path, the first that
  // exists; false when none does.
  bool deviceProperty(long id, long& value, long& minimum, long& maximum);
  void setDeviceProperty(long id, long value);
  void teardownPath();
  void teardownGraph();

  // --- fields ---------------------------------------------------------------------------------

  KVGraphBase* graph = nullptr;                    // owned
  KVWDMCaptureDeviceInfoList* deviceList = nullptr; // owned
  KVFile2FilePath* fileToFilePath = nullptr;
  KVWDMCapturePath* capturePath = nullptr;
  KVWDMPlaybackPath* playbackPath = nullptr;
  KVHeronCapPath* heronCapturePath = nullptr;
  KVHeronPBPath* heronPlaybackPath = nullptr;
  KVPKR200CapPath* pkrCapturePath = nullptr;
  KVPKR200PBPath* pkrPlaybackPath = nullptr;
  KVQMX80CapPath* qmx80CapturePath = nullptr;
  KVFilterBase* currentPath = nullptr; // the one path, same object as its typed pointer
  int32_t pathType = -1;
  QWidget* previewWidget = nullptr; // not owned
  int32_t captureSwitch = 0;
  int32_t previewSwitch = 1;
  QString sourceFile;
  QString captureFile;
  // The files the last capture or file-to-file path put in place, once it
  // is torn down; empty when its writer does not tell.
  QStringList capturedFiles;
  // For the user: where files were kept elsewhere than their names, and why.
  QStringList captureNotes;
  // Whether that path's writer failed to write or to put a file in place.
  bool captureIncomplete = false;
  int32_t splitSize = 0;
  bool sceneDetection = true;
  QString deviceName;
  QPointer<QObject> setStateSender;
  QByteArray setStateSignal;
  QPointer<QObject> stateReceiver;
  QByteArray stateSlot;
  QPointer<QObject> timecodeReceiver;
  QByteArray timecodeSlot;
  KVEncoderSettings encoder;

public slots:
  // A tape command to the device of a capture or playback path.
  void setCamState(long code, long parameter);

signals:
  // What the graph's filters posted (a failed write, a lost device), from
  // whichever graph the factory holds at the time.
  void graphEvent(long code, long param1, long param2);

private:
  bool inputsHold(long type) const;
};
