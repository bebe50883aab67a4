#pragma once
// The capture window of the DV capture tool: one non-modal window over the
// host's main window that previews a DV device, records it into files and
// drives its tape. It keeps the running tool's instance for its whole life,
// holds the indicator lock that keeps the other DV tool closed, restores its
// choices from "kv_capture.ini" in the user's home folder and writes them
// back whenever it hides, and ends the tool's run when it is deleted.

#include "kldvsplitwriter.h"
#include "klsdk.h"
#include "kvtoolgraph.h"

#include <QDialog>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>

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
  KVGraphFactory* graphFactory() const { return m_graph.factory; }
  const QMap<int, QString>* deviceRowNames() const { return m_graph.names; }
  const QString& deviceName() const { return m_deviceName; }
  int32_t deviceClass() const { return m_graph.deviceClass; }
  int32_t deviceSubclass() const { return m_graph.deviceSubclass; }
  int32_t timerDuration() const { return m_timerDuration; }
  int32_t timerHours() const { return m_timerHours; }
  int32_t timerMinutes() const { return m_timerMinutes; }
  int32_t timerSeconds() const { return m_timerSeconds; }
  int32_t deviceRow() const { return m_deviceRow; }
  int32_t recordState() const { return m_recordState; }
  int32_t remoteState() const { return m_remoteState; }
  time_t recordStartTime() const { return m_recordStartTime; }
  const QString& capturePath() const { return m_capturePath; }
  const QString& captureDirInUse() const { return m_captureDirInUse; }
  const QString& captureNameInUse() const { return m_captureNameInUse; }

  // The wall clock in seconds and the free bytes of a folder's volume (0
  // when it cannot be asked), as the record tick reads them. Tests set their
  // own; null restores the system's.
  static void setWallClock(std::function<time_t()> clock);
  static void setFreeSpace(std::function<int64_t(const QString& folder)> freeSpace);
  // The split size handed to the factory for the value of the chosen row
  // (kilobytes): tests cut takes into small files. Null hands the row's own.
  static void setSplitSizeOf(std::function<int32_t(int32_t rowValue)> sizeOf);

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
  void slotSetCaptureInfo();
  void slotStartHDDRecTimer();
  void slotStopHDDRecTimer();
  void slotHDDRecTimerStartTime();
  void slotHDDRecTimerStopTime();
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
  void slotShowRC();
  void slotShowAVP();
  // The device's transport reports and timecodes.
  void slotSetRCState(long mode, long state);
  void slotSetRCTimecode(long packed);
  void slotSetRCTimecode(const QString& text);
  // An event of the graph: a failed write or a lost device ends the
  // recording with the frames written kept, and the user is told.
  void slotGraphEvent(long code, long param1, long param2);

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
  // Virtual, so that a device's answers and a path with video properties
  // can be stood in for.
  virtual void facSetCamState(long code, long parameter);
  virtual void facSetAVProperty(long property, long value);
  virtual bool facGetAVProperty(long property, long& value, long& minimum, long& maximum);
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
  void transOnSelectDevice();
  void transOnSelectFile();
  void transOnStartRec();
  void transOnStopRec();
  // Bit 0 the record stop button, bit 1 the record start button.
  void setRecordButtons(uint32_t mask, uint32_t enable, uint32_t on, uint32_t visible);
  // Bits 0 pause, 1 play, 2 stop, 5 rewind, 6 fast forward, 7 frame back,
  // 8 frame forward.
  void setRemoteButtons(uint32_t mask, uint32_t enable, uint32_t on, uint32_t visible);
  void updateControls();
  // Asks before capture files of the current name are overwritten; true when
  // the path may be built.
  bool confirmOverwrite();
  void setCaptureDir(const QString& text);
  void setCaptureName(const QString& text);
  // Hands the finished capture files to the media browser's folder
  // "Captured": those the path's writer put in place, else the file at
  // capturePath; only files that exist. They stay in handedOff.
  void handOffCapture();
  void handOff(const QString& path);
  // The next free capture name after the current one; true when it is free.
  bool proposeNextName();
  // Looks, off the GUI thread, for what writers that the program's end cut
  // off left in the folder: DV frames become files of their own, a file
  // that holds nothing goes, any other stays. The findings come to
  // recoveryDone.
  void recoverCutOffCaptures(const QString& folder);
  // Hands the recovered files over and tells the user what was recovered
  // and what was left where it is.
  void recoveryDone(const std::vector<fg::CutOffResult>& results);
  // Takes what the recovery found since the last time.
  Q_INVOKABLE void takeRecoveryResults();
  // A name that a cut-off file still carries (its recovery under way, or
  // left for the user), or that another writer's take is to take, is not
  // written over: the next free one is taken.
  void avoidCutOffName();
  // What keeps takes from the capture folder (it is not there, or cannot
  // be written to), for the user; empty when nothing does.
  QString folderProblem() const;
  // Tells the user once per folder what keeps takes from it.
  void tellFolderProblem();
  // Stores the folder and name in use at once, so that a take the
  // program's end cuts off is looked for where it was made.
  void storeCaptureChoice();
  // Tells the user why the recording stopped (the whole first line) and
  // which files keep its frames.
  void tellCaptureFailure(const QString& why);
  // Why a take whose file could not be written ended: the full disk where
  // the disk time is used up, else the failed write.
  QString writeFailureText();
  // Seconds of the current stream the capture folder's volume still takes.
  int64_t diskSeconds() const;
  // The lines of the picture the device in use records (625 or 525), as it
  // answers on its tape subunit; 0 when it does not say.
  int32_t deviceLineSystem();
  // Shows or hides the text that says no device was found.
  void showNoDevice(bool show);
  // Deletes the files in folder that this window's paths only previewed
  // into: they hold no capture.
  void removeOwnEmptyFiles(const QString& folder);
  // One remote button press: its command, the buttons it leaves and the
  // tape state it means.
  void remoteCommand(long mode, long state, uint32_t enable, uint32_t on, int32_t remoteState);
  // What a path is built with: the settings in force when Record is
  // pressed are those of the take.
  struct PathSettings {
    QString capturePath;
    int32_t splitSize = 0;
    bool sceneDetection = false;
    int32_t setup = 0;
    int32_t standard = 0;
    bool operator==(const PathSettings&) const = default;
  };
  PathSettings currentPathSettings() const;
  // Builds the path anew where a setting changed since it was built; false
  // when no path is there to record with.
  bool pathUpToDate();
  // What the next path is built with.
  QString currentCapturePath() const;
  QString captureDir() const;
  QString captureName() const;
  int32_t setupCode() const;
  int32_t standardCode() const;
  int32_t splitSize() const;
  // Bits per second of the stream the current device writes.
  int64_t streamRate() const;

  // State of the window.
  KLInstance* m_toolInstance;
  int m_indicator;
  std::unique_ptr<QConfig> m_settings;
  // The graph factory, the device rows' names and the device's class.
  KVToolGraph m_graph;
  QString m_deviceName;
  int32_t m_deviceRow = 0;
  int32_t m_recordState = 0;
  QString m_capturePath;
  QString m_captureDirInUse;
  QString m_folderProblemTold; // the folder whose problem the user was told of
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
  // The capture files this window built paths for and has not recorded
  // into: the only files its clean-up removes.
  QSet<QString> m_ownCaptureFiles;
  // What the path in place was built with.
  PathSettings m_pathBuiltWith;
  // The files the last hand-off gave the browser.
  QStringList m_handedOff;
  // The writer's account of the last take, when it could not be written
  // whole: for the box that tells the failure.
  QStringList m_failureNotes;
  // Set while a graph event or the record tick ends the recording: the
  // one that ends it tells the user, once.
  bool m_stopTellsUser = false;
  // Whether the take that ended last could not be written whole.
  bool m_takeIncomplete = false;
  // The lines of the picture the device last answered with, and its name.
  int32_t m_deviceLines = 0;
  QString m_deviceLinesOf;
  // The search for cut-off takes, while the window shows, and what it
  // found that the window has not taken yet.
  std::unique_ptr<fg::CutOffRecovery> m_recovery;
  struct RecoveryInbox;
  std::shared_ptr<RecoveryInbox> m_recoveryInbox;

  // Record and remote area.
  QWidget* mpVideoPreviewWidget = nullptr;
  QLabel* mpNoDeviceLbl = nullptr;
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
