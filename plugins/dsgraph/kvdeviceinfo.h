#pragma once
// The capture-device list: every video input device of the system with its
// names, IEEE 1394 identity, port, type and capabilities, classified by its
// friendly name into a class and a subclass, so that a tool lists only the
// devices it can drive and the library builds the right path for one.

#include <QList>
#include <QMap>
#include <QString>

#include <cstdint>

// Class and subclass codes are bits, so that callers select with masks.
enum KVDeviceClass {
  KVClassOther = 1,   // other video capture device
  KVClassDV = 2,      // DV camcorder or VCR
  KVClassMpeg = 4,    // MPEG capture device
  KVClassDecoder = 8, // capture board with an analog video decoder
  KVClassAnalog = 16, // analog capture board
};
enum KVDeviceSubclass {
  KVSubclassOther = 1,
  KVSubclassSystemDV = 2, // the system's own DV driver
  KVSubclassDVcam = 4,
  KVSubclassSonyDV = 8,
  KVSubclassHeron = 16,
  KVSubclassMpegRecorder = 32, // PKR200, QMX 100, QMX 150
  KVSubclassDecoderBoard = 64,
  KVSubclassAnalogBoard = 128,
};

class KVWDMCaptureDeviceInfo {
public:
  KVWDMCaptureDeviceInfo() = default;
  KVWDMCaptureDeviceInfo(const KVWDMCaptureDeviceInfo&) = default;
  KVWDMCaptureDeviceInfo& operator=(const KVWDMCaptureDeviceInfo&) = default;
  virtual ~KVWDMCaptureDeviceInfo() = default;

  QString displayName; // the key by which nodes open the device
  QString friendlyName;
  QString devicePath;
  QString description;
  uint64_t nodeUniqueId = 0;
  QString externalVersion;
  int32_t port = -1;
  int32_t deviceType = -1;
  uint32_t hasAudio = 0;
  uint32_t hasVideo = 0;
  int32_t deviceClass = -1;
  int32_t deviceSubclass = -1;
  uint32_t vendorId = 0;
  uint32_t chipIdLow = 0;
  uint32_t chipIdHigh = 0;
  QString vendorName;
  QString chipIdText;
  QString portName;
  QString deviceTypeName;
};

// Owns its records and deletes them.
class KVWDMCaptureDeviceInfoList : public QList<KVWDMCaptureDeviceInfo*> {
public:
  KVWDMCaptureDeviceInfoList() = default;
  KVWDMCaptureDeviceInfoList(const KVWDMCaptureDeviceInfoList&) = delete;
  KVWDMCaptureDeviceInfoList& operator=(const KVWDMCaptureDeviceInfoList&) = delete;
  ~KVWDMCaptureDeviceInfoList() { qDeleteAll(*this); }
};

// The devices whose class meets classMask and whose subclass meets
// subclassMask, in enumeration order; null when the system offers no video
// input device or the enumeration cannot start. The caller owns the list.
KVWDMCaptureDeviceInfoList* gGetWDMCaptureDeviceInfoList(int32_t classMask, int32_t subclassMask);

// Key 0 an empty text, keys 1 to n the display names of the list in order
// (the rows of a device combo box whose row 0 is "no device"); null for a
// null or empty list. The caller owns it.
QMap<int, QString>* gGetIndex2WDMDisplayNameDict(const KVWDMCaptureDeviceInfoList* list);
