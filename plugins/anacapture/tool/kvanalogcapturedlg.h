#pragma once
// The analog capture tool's window: device and compressor choice, the
// output file, the capture's limits and master stream, record and stop with
// the capture time, statistics, the MPEG encoder's format checks, and the
// engine's notifications as message boxes. Each window has its own engine.
#include "kvcaptureengine.h"

#include "klsdk.h"

#include <QByteArray>
#include <QDialog>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QSocketNotifier;
class QSpinBox;
class KVTimerDisplay;

namespace fg {
class DeviceMonitor;
class Filter;
}
namespace kv {
struct KVDeviceLists;
struct KVCodecList;
struct KVCaptureStats;
}

class KVAnalogCaptureDlg : public QDialog {
  Q_OBJECT
public:
  KVAnalogCaptureDlg(QWidget* parent, KLInstance* hostInstance);
  ~KVAnalogCaptureDlg() override;

  // For tests: the engine (null when it could not be made), the records the
  // window sends, and the callback the engine was given (it posts to this
  // window while it lives and to nothing afterwards).
  kv::KVCaptureEngine* engine() const { return m_engine; }
  const kv::KVCaptureParams& captureParams() const { return m_capture; }
  const kv::KVPreviewParams& previewParams() const { return m_preview; }
  kv::KVEngineCallback engineCallback() const { return m_callback; }
  bool capturing() const { return m_capturing; }
  QByteArray fileName() const { return m_fileName; }
  QByteArray actualFileName() const { return m_actualFileName; }
  bool mpegEncoderChosen() const { return m_mpegChosen; }

  // The MPEG encoder's format checks: 1 passes, 0 when a box was shown.
  int checkVideoFormat();
  int checkAudioFormat();
  // The texts of the MPEG video checks that fail for a capture of that size
  // and frame rate, with the encoder's MPEG type (1 VCD, 3 SVCD, 4 DVD) and
  // video standard (1 PAL, 2 NTSC); empty when it passes.
  static QStringList mpegFormatFailures(int type, int standard, int width, int height, double rate);

public slots:
  void slotSelectVideoDevice(int index);
  void slotSelectAudioDevice(int index);
  void slotSelectVideoCompressor(int index);
  void slotSelectAudioCompressor(int index);
  void slotSelectMasterStream(int index);
  void slotOpenSetupDlg();
  void slotSelectOutputFilename();
  void slotAction(int id);
  void slotStartCapture();
  void slotStopCapture();
  void slotChangeMaxTime(int);
  void slotTogglePreview(bool on);
  void slotEnableCaptureSettings(bool on);
  void slotEnableAllSettings(bool on);
  void slotOpenPropertyPages();
  void slotOpenAudioPropertyPages();
  void slotShowStatistics();
  QString makeErrorString(fg::HRESULT hr);

  // Refreshes the device combos (start-up and every device arrival or removal).
  void refreshDeviceLists();
  // An engine notification, in the GUI thread.
  void handleNotification(uint32_t code);

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void timerEvent(QTimerEvent*) override {}

private:
  void buildWidgets();
  void fillCompressorCombos();
  void readDeviceSettings();
  void watchDevices();
  void writeDeviceSettings();
  void devicesChosen(fg::HRESULT result);
  void updateMasterStreamEnabled();
  void setTransportEnabled(bool on);
  void restartPreview();
  void followPreviewArea();
  void stopAfterNotification();
  void endTake();
  bool takeKept() const;
  QString keptText() const;
  bool volumeFull() const;
  // The engine's capture state (get 2400); none without an answer.
  int engineCaptureState() const;
  void enableSettingsAfterTake();
  void showNoDevice(bool none);
  void showSoundDevice();
  // The figures of a statistics record, in the line under the transport.
  void showStatistics(const kv::KVCaptureStats& stats);
  static QString statisticsText(double captured, double dropped, double loss, double frameRate,
                                double megabytesPerSecond, double megabytes);
  QMessageBox::StandardButton box(int kind, const QString& text, QMessageBox::StandardButtons buttons,
                                  QMessageBox::StandardButton def = QMessageBox::NoButton,
                                  QMessageBox::StandardButton esc = QMessageBox::NoButton);
  void releaseMpegSettings();
  bool makePagesEditable(fg::Filter* filter);
  void keepOwnEncoderSettings(fg::Filter* filter, std::vector<uint8_t> block);
  // False when nothing of this window's was given back.
  bool giveBackOwnEncoderSettings(fg::Filter* filter);
  void startFromLineSystem(fg::Filter* filter);
  // The capture pin's picture size and frame rate; zeros when unknown.
  void captureFormat(int* width, int* height, double* rate) const;
  static void raiseMotionRanges(std::vector<uint8_t>* block);

  KLInstance* m_host;
  kv::KVCaptureEngine* m_engine = nullptr;
  kv::KVEngineCallback m_callback = nullptr;
  int m_callbackSlot = -1;
  kv::KVDeviceLists* m_devices = nullptr;
  kv::KVCodecList* m_videoCodecs = nullptr;
  kv::KVCodecList* m_audioCodecs = nullptr;
  int m_videoCodecIndex = 0, m_audioCodecIndex = 0;
  int m_videoIndex = 0, m_audioIndex = 0;
  bool m_capturing = false;
  bool m_takeEnded = false; // a take ended since the last start
  // The user stopped the take: a failure the writer met in that stop is
  // still to be told. Not for a take a notification stopped (told already).
  bool m_stopReportDue = false;
  bool m_stoppingOnNotification = false;
  bool m_followScheduled = false; // the preview follows the area from the event loop
  bool m_dvFormat = false;
  kv::KVPreviewParams m_preview;
  kv::KVCaptureParams m_capture;
  QByteArray m_fileName;       // chosen output path without extension (local 8-bit)
  QByteArray m_actualFileName; // what the engine writes, with extension
  bool m_mpegChosen = false;
  std::vector<uint8_t> m_mpegVideo, m_mpegAudio, m_mpegExtra;
  bool m_hasMpegVideo = false, m_hasMpegAudio = false, m_hasMpegExtra = false;
  bool m_freshCompressor = false; // the video compressor was bound since its pages last opened
  // What the pages of this system's video encoder set last, for the
  // compressor of that display text: its settings record, and its frame
  // flags, width limit and height limit.
  struct OwnEncoderSettings {
    std::string displayName;
    std::vector<uint8_t> block;
    int32_t params[3] = {};
    bool hasParam[3] = {};
  } m_ownEncoder;
  int m_deviceWatch = 0;
  std::unique_ptr<fg::DeviceMonitor> m_monitor;
  QSocketNotifier* m_monitorNotifier = nullptr;

  QFrame* m_previewArea = nullptr;
  QButtonGroup* m_transport = nullptr;
  QPushButton *m_record = nullptr, *m_stop = nullptr;
  KVTimerDisplay* m_timer = nullptr;
  QLabel *m_videoDeviceLabel, *m_audioDeviceLabel, *m_fileLabel, *m_videoCodecLabel, *m_audioCodecLabel,
      *m_timeLabel, *m_masterLabel, *m_stats;
  QComboBox *m_videoDevice, *m_audioDevice, *m_videoCodec, *m_audioCodec, *m_master;
  QPushButton *m_setup, *m_fileButton;
  QLineEdit* m_file;
  QSpinBox *m_hours, *m_minutes, *m_seconds;
  QCheckBox* m_showPreview;
  QWidget* m_transportBox = nullptr;
  QLabel* m_noDevice = nullptr;
};

namespace kvvidgrab {

// Declares "Korvessa/Analog Capture" and installs the module's translator.
int Declare(KLInstance* instance);
// The run function: opens a capture window over the host's main window.
int Run(KLInstance* instance);

} // namespace kvvidgrab
