#pragma once
// The capture window of the DV capture tool: one non-modal window over the
// host's main window that previews a DV device, records it into files and
// drives its tape. It keeps the running tool's instance for its whole life,
// holds the indicator lock that keeps the other DV tool closed, restores its
// choices from "kv_capture.ini" in the user's home folder and writes them
// back whenever it hides, and ends the tool's run when it is deleted.

#include "klsdk.h"

#include <QDialog>
#include <QMap>
#include <QString>

#include <cstdint>
#include <ctime>
#include <memory>

class KVGraphFactory;
class KVWDMCaptureDeviceInfoList;
class QCheckBox;
class QComboBox;
class QConfig;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QSlider;
class QSpinBox;
class QTimer;
class QVBoxLayout;

class KVDSDvGrabDlg : public QDialog {
  Q_OBJECT

public:
  // indicator: the descriptor of the indicator lock (negative: none), which
  // the window owns from now on. instance: the running tool's record, owned
  // by the host; null means a window without settings that ends no run.
  KVDSDvGrabDlg(int indicator, KLInstance* instance, QWidget* parent);
  ~KVDSDvGrabDlg() override;

  // Showing starts the capture workflow; hiding ends it and writes the
  // settings.
  void setVisible(bool visible) override;

  KLInstance* toolInstance() const { return m_toolInstance; }
  KVGraphFactory* graphFactory() const { return m_graphFactory; }
  const QMap<int, QString>* deviceRowNames() const { return m_deviceRowNames; }
  const QString& deviceName() const { return m_deviceName; }
  int32_t deviceClass() const { return m_deviceClass; }
  int32_t deviceSubclass() const { return m_deviceSubclass; }
  int32_t timerDuration() const { return m_timerDuration; }
  int32_t timerHours() const { return m_timerHours; }
  int32_t timerMinutes() const { return m_timerMinutes; }
  int32_t timerSeconds() const { return m_timerSeconds; }

public slots:
  void slotSetCaption();
  void slotSetCaption(const QString& text);
  void slotShowMessage(const QString& text);

  // The record and remote controls, the capture settings and the property
  // panel: the workflow gives them their actions.
  void slotHDDRecStart(bool on);
  void slotHDDRecStop();
  void slotRCPause(bool on);
  void slotRCPlay(bool on);
  void slotRCStop(bool on);
  void slotRCRew(bool on);
  void slotRCFFwd(bool on);
  void slotRCFrameRev();
  void slotRCFrameFwd();
  void slotSelectCaptureDevice(int row);
  void slotRefreshCaptureDeviceList();
  void slotSelectCaptureStandard(int row);
  void slotSelectCaptureCfg(int row);
  void slotSelectCaptureDir(int row);
  void slotBrowseCaptureDir();
  void slotSelectCaptureFile(int row);
  void slotBrowseCaptureFile();
  void slotHDDRecTimer();
  void slotEnableHDDRecTimer(bool on);
  void slotHDDRecTimerSpinChange(int value);
  void slotEnableHDDRecSceneDetect(bool on);
  void slotAVPBrightness(int value);
  void slotAVPContrast(int value);
  void slotAVPHue(int value);
  void slotAVPSaturation(int value);
  void slotAVPVolume(int value);
  void slotSelectAVPSource(const QString& text);
  // The device's transport reports and timecodes.
  void slotSetRCState(long mode, long state);
  void slotSetRCTimecode(long packed);

  // The window's only way to the device-graph library. Each slot does
  // nothing without a factory and lets no failure of the library out.
  void facCreate();
  void facDispose();
  void facResetDeviceInfoList(long classMask, long subclassMask);
  // The factory's list, not the caller's.
  KVWDMCaptureDeviceInfoList* facGetDeviceInfoList();
  void facUpdateFromDeviceInfo();
  void facBuildPath();
  void facTeardownPath();
  void facCapture();
  void facCaptureStop();
  void facPreview();
  void facNoPreview();
  void facApplyGeometry();
  void facSetGraphState(long state);
  // Leaves the value alone without a factory.
  void facGetGraphState(long& state);
  void facSetCamState(long code, long parameter);
  void facSetAVProperty(long property, long value);
  bool facGetAVProperty(long property, long& value, long& minimum, long& maximum);
  void facKillOff();

protected:
  void keyPressEvent(QKeyEvent* event) override;

private:
  void buildWidgets();
  void readSettings();
  void buildLayouts();
  void connectSignals();
  void writeSettings();
  void transOnShow();
  void transOnHide();
  // What the next path is built with.
  QString currentCapturePath() const;
  int32_t setupCode() const;
  int32_t standardCode() const;
  int32_t splitSize() const;

  // State of the window.
  KLInstance* m_toolInstance;
  int m_indicator;
  std::unique_ptr<QConfig> m_settings;
  KVGraphFactory* m_graphFactory = nullptr;
  QMap<int, QString>* m_deviceRowNames = nullptr;
  QString m_deviceName;
  int32_t m_deviceClass = 0;
  int32_t m_deviceSubclass = 0;
  int32_t m_deviceRow = 0;
  int32_t m_recordState = 0;
  QString m_capturePath;
  QString m_captureDirInUse;
  QString m_captureNameInUse;
  time_t m_recordStartTime = 0;
  int32_t m_timerDuration = 0;
  int32_t m_timerHours = 0;
  int32_t m_timerMinutes = 0;
  int32_t m_timerSeconds = 0;
  bool m_timerSpinGuard = false;
  int32_t m_remoteState = 0;
  int32_t m_previousRemoteState = 0;
  bool m_remoteCommandGuard = false;
  int32_t m_lastTransportMode = 0x30C4;
  int32_t m_lastTransportState = 0x60;
  // The home folder the settings live in; the capture folder's default.
  QString m_homeFolder;

  // Record and remote area.
  QWidget* mpVideoPreviewWidget = nullptr;
  QLabel* mpHDDRecTitleLbl = nullptr;
  QPushButton* mpHDDRecStartBtn = nullptr;
  QPushButton* mpHDDRecStopBtn = nullptr;
  QLabel* mpHDDRecTimeElapsedDispLbl = nullptr;
  QLabel* mpRCTitleLbl = nullptr;
  QPushButton* mpRCPauseBtn = nullptr;
  QPushButton* mpRCPlayBtn = nullptr;
  QPushButton* mpRCStopBtn = nullptr;
  QPushButton* mpRCRewBtn = nullptr;
  QPushButton* mpRCFFwdBtn = nullptr;
  QPushButton* mpRCFrameRevBtn = nullptr;
  QPushButton* mpRCFrameFwdBtn = nullptr;
  QLabel* mpRCTimecodeDispLbl = nullptr;

  // Capture settings.
  QLabel* mpCaptureTitleLbl = nullptr;
  QComboBox* mpCaptureDeviceCombo = nullptr;
  QPushButton* mpCaptureDeviceRefreshBtn = nullptr;
  QLabel* mpCaptureDeviceLbl = nullptr;
  QComboBox* mpCaptureStandardCombo = nullptr;
  QLabel* mpCaptureStandardLbl = nullptr;
  QComboBox* mpCaptureCfgCombo = nullptr;
  QLabel* mpCaptureCfgLbl = nullptr;
  QComboBox* mpCaptureDirCombo = nullptr;
  QPushButton* mpCaptureDirBrowseBtn = nullptr;
  QLabel* mpCaptureDirLbl = nullptr;
  QComboBox* mpCaptureFileCombo = nullptr;
  QPushButton* mpCaptureFileBrowseBtn = nullptr;
  QLabel* mpCaptureFileLbl = nullptr;
  QLabel* mpCaptureInfoDispLbl = nullptr;
  QLabel* mpCaptureInfoLbl = nullptr;
  QLabel* mpHDDRecTimerTitleLbl = nullptr;
  QTimer* mpHDDRecTimer = nullptr;
  QCheckBox* mpHDDRecTimerCheck = nullptr;
  QSpinBox* mpHDDRecTimerHrsSpin = nullptr;
  QLabel* mpHDDRecTimerHrsLbl = nullptr;
  QSpinBox* mpHDDRecTimerMinSpin = nullptr;
  QLabel* mpHDDRecTimerMinLbl = nullptr;
  QSpinBox* mpHDDRecTimerSecSpin = nullptr;
  QLabel* mpHDDRecTimerSecLbl = nullptr;
  QLabel* mpHDDRecTimeRemainDispLbl = nullptr;
  QLabel* mpHDDRecTimeRemainLbl = nullptr;
  QLabel* mpHDDRecTimeAvailDispLbl = nullptr;
  QLabel* mpHDDRecTimeAvailLbl = nullptr;
  QLabel* mpHDDRecSplitSizeLbl = nullptr;
  QComboBox* mpHDDRecSplitSizeCombo = nullptr;
  QLabel* mpHDDRecSceneDetectLbl = nullptr;
  QCheckBox* mpHDDRecSceneDetectCheck = nullptr;
  QSlider* mpAVPBrightnessSlider = nullptr;
  QLabel* mpAVPBrightnessLbl = nullptr;
  QSlider* mpAVPContrastSlider = nullptr;
  QLabel* mpAVPContrastLbl = nullptr;
  QSlider* mpAVPHueSlider = nullptr;
  QLabel* mpAVPHueLbl = nullptr;
  QSlider* mpAVPSaturationSlider = nullptr;
  QLabel* mpAVPSaturationLbl = nullptr;
  QSlider* mpAVPVolumeSlider = nullptr;
  QLabel* mpAVPVolumeLbl = nullptr;
  QComboBox* mpAVPSourceSelectCombo = nullptr;
  QLabel* mpAVPSourceSelectLbl = nullptr;

  // Layouts and frames.
  QHBoxLayout* pMainLayout = nullptr;
  QVBoxLayout* pLeftLayout = nullptr;
  QVBoxLayout* pRightLayout = nullptr;
  QFrame* pHDDRCDispFrame = nullptr;
  QGridLayout* pHDDRCDispLayout = nullptr;
  QFrame* pHDDRCBtnFrame = nullptr;
  QGridLayout* pHDDRCBtnLayout = nullptr;
  QFrame* pCapInfoFrame = nullptr;
  QGridLayout* pCapInfoLayout = nullptr;
  QFrame* pCapSettingsFrame = nullptr;
  QGridLayout* pCapSettingsLayout = nullptr;
  QGridLayout* pHDDRecTimerLayout = nullptr;
};

// The tool's run function: opens the capture window over the host's main
// window unless the other DV tool holds the indicator. Returns 0.
int KVDSDvGrabRun(KLInstance* instance);
