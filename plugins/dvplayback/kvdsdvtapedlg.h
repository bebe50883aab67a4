#pragma once
// The playback window of the DV playback tool: one non-modal window over the
// host's main window that plays a media file out to a DV camcorder or VCR
// with a preview, and drives the device's tape with eight remote buttons, so
// that the file can be recorded to tape. It keeps the running tool's instance
// for its whole life, holds the indicator lock that keeps the capture tool
// closed, restores its place, size and device from "kv_playback.ini" in the
// user's home folder and writes them back whenever it hides, and ends the
// tool's run when it is deleted.

#include "klsdk.h"
#include "kvtoolgraph.h"

#include <QDialog>
#include <QMap>
#include <QString>

#include <cstdint>
#include <memory>

class KVGraphFactory;
class KVWDMCaptureDeviceInfoList;
class QComboBox;
class QConfig;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

class KVDSDvTapeDlg : public QDialog {
  Q_OBJECT

public:
  // Remote button bits, in the order of the button-state words.
  enum RemoteBit : uint32_t {
    RCPause = 1u << 0,
    RCPlay = 1u << 1,
    RCStop = 1u << 2,
    RCRec = 1u << 3,
    RCRew = 1u << 5,
    RCFFwd = 1u << 6,
    RCFrameRev = 1u << 7,
    RCFrameFwd = 1u << 8,
  };
  // File-playback button bits.
  enum FileBit : uint32_t { FileStop = 1u << 0, FileStart = 1u << 1 };
  // The tape as the window believes it to be.
  enum TapeState : int32_t { TapeStopped = 0, TapePlaying = 1, TapePaused = 2, TapeRecording = 3, TapeWinding = 4,
                             TapeSearching = 5 };

  // indicator: the descriptor of the indicator lock (negative: none), which
  // the window owns from now on. instance: the running tool's record, owned
  // by the host; null means a window without settings that ends no run.
  KVDSDvTapeDlg(int indicator, KLInstance* instance, QWidget* parent);
  ~KVDSDvTapeDlg() override;

  // Showing starts the workflow; hiding stops everything and writes the
  // settings.
  void setVisible(bool visible) override;

  KLInstance* toolInstance() const { return m_instance; }
  KVGraphFactory* graphFactory() const { return m_graph.factory; }
  const QString& deviceName() const { return m_deviceName; }
  int32_t deviceClass() const { return m_graph.deviceClass; }
  int32_t deviceSubclass() const { return m_graph.deviceSubclass; }
  int32_t deviceIndex() const { return m_deviceIndex; }
  int32_t tapeState() const { return m_tapeState; }
  int32_t filePlayback() const { return m_filePlayback; }
  const QString& currentFile() const { return m_currentFile; }
  const QString& lastFile() const { return m_lastFile; }

public slots:
  void slotSetCaption();
  void slotSetCaption(const QString& text);
  void slotShowMessage(const QString& text);

  // File playback and the remote; the bool of the toggle buttons is not
  // used.
  void slotHDDPlayStart(bool on);
  void slotHDDPlayStop();
  void slotShowRC();
  void slotRCPause(bool on);
  void slotRCPlay(bool on);
  void slotRCStop(bool on);
  void slotRCRec(bool on);
  void slotRCRew(bool on);
  void slotRCFFwd(bool on);
  void slotRCFrameRev();
  void slotRCFrameFwd();
  // The device's timecodes and transport reports.
  void slotSetRCTimecode(const QString& text);
  void slotSetRCTimecode(long packed);
  void slotSetRCState(long type, long operand);
  // An event of the graph: a lost device or a failed stream ends the file's
  // playback, and the user is told.
  void slotGraphEvent(long code, long param1, long param2);
  // Device and file choice.
  void slotRefreshPlaybackDeviceList();
  void slotSelectPlaybackDevice(int index);
  void slotSelectPlaybackFile(int index);
  void slotBrowsePlaybackFile();

  void transOnSelectFile();
  void transOnSelectDevice();
  void transOnStartPlay();
  void transOnStopPlay();
  void transOnShow();
  void transOnHide();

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
  void facPlayback();
  void facPlaybackStop();
  void facPreview();
  void facNoPreview();
  void facSetGraphState(long state);
  // Leaves the value alone without a factory.
  void facGetGraphState(long& state);
  void facSetCamState(long command, long argument);
  void facKillOff();

protected:
  void keyPressEvent(QKeyEvent* event) override;

private:
  void readSettings();
  void buildWidgets();
  void buildLayouts();
  void connectSignals();
  void writeSettings();
  // The button-state operations: for every button whose bit is in the mask,
  // enabled, pressed and shown by its bit in the other three words, with the
  // buttons' signals blocked.
  void setRemoteButtons(uint32_t mask, uint32_t enabled, uint32_t on, uint32_t visible);
  void setFileButtons(uint32_t mask, uint32_t enabled, uint32_t on, uint32_t visible);
  void remote(uint32_t enabled, uint32_t on) { setRemoteButtons(0xFFFF, enabled, on, 0xFFFF); }
  void file(uint32_t enabled, uint32_t on) { setFileButtons(0xFF, enabled, on, 0xFF); }
  // The buttons as the device class and the file playback want them.
  void updateButtons();
  // Sends a remote command and sets the buttons and the tape state.
  void remoteCommand(long command, long argument, uint32_t enabled, uint32_t on, int32_t state);
  // The file combo's text when that file exists, else empty.
  QString existingComboFile() const;
  // Puts the last file back on top of the file combo.
  void restoreLastFile();
  // The still picture of the current file in the preview while the file does
  // not play; hidden otherwise.
  void updateStill();
  bool pathBuilt() const;
  // Shows the tape's timecode as the device answers it now; nothing when it
  // does not answer.
  void showTapeTimecode();
  // The graph's events while the file plays: its end (EC_COMPLETE) ends the
  // file playback.
  void fileEvent(long code, long param1, long param2);

  // State of the window.
  KLInstance* m_instance;
  int m_indicator;
  std::unique_ptr<QConfig> m_settings;
  int32_t m_tapeState = TapeStopped;
  int32_t m_previousTapeState = TapeStopped;
  bool m_commandInProgress = false;
  int32_t m_lastReportType = 0x30C4;
  int32_t m_lastReportOperand = 0x60;
  int32_t m_deviceIndex = 0;
  QString m_lastFile;
  int32_t m_filePlayback = 0;
  // The graph factory, the device rows' names and the device's class.
  KVToolGraph m_graph;
  QString m_deviceName;
  QString m_currentFile;
  // The file whose first picture the still shows.
  QString m_stillFile;

  QWidget* mpVideoPreviewWidget = nullptr;
  QLabel* mpPreviewStillLbl = nullptr;
  QLabel* mpNoDeviceLbl = nullptr;
  QLabel* mpHDDPlayTitleLbl = nullptr;
  QLabel* mpRCTitleLbl = nullptr;
  QLabel* mpRCTimecodeDispLbl = nullptr;
  QPushButton* mpHDDPlayStartBtn = nullptr;
  QPushButton* mpHDDPlayStopBtn = nullptr;
  QPushButton* mpRCPauseBtn = nullptr;
  QPushButton* mpRCStopBtn = nullptr;
  QPushButton* mpRCPlayBtn = nullptr;
  QPushButton* mpRCRewBtn = nullptr;
  QPushButton* mpRCFFwdBtn = nullptr;
  QPushButton* mpRCRecBtn = nullptr;
  QPushButton* mpRCFrameRevBtn = nullptr;
  QPushButton* mpRCFrameFwdBtn = nullptr;
  QLabel* mpPlaybackTitleLbl = nullptr;
  QLabel* mpPlaybackDeviceLbl = nullptr;
  QComboBox* mpPlaybackDeviceCombo = nullptr;
  QPushButton* mpPlaybackDeviceRefreshBtn = nullptr;
  QLabel* mpPlaybackFileLbl = nullptr;
  QComboBox* mpPlaybackFileCombo = nullptr;
  QPushButton* mpPlaybackFileBrowseBtn = nullptr;

  QHBoxLayout* pMainLayout = nullptr;
  QVBoxLayout* pLeftLayout = nullptr;
  QVBoxLayout* pRightLayout = nullptr;
  QFrame* pHDDRCDispFrame = nullptr;
  QGridLayout* pHDDRCDispLayout = nullptr;
  QFrame* pHDDRCBtnFrame = nullptr;
  QGridLayout* pHDDRCBtnLayout = nullptr;
  QFrame* pPlaySettingsFrame = nullptr;
  QGridLayout* pPlaySettingsLayout = nullptr;
};

// The tool's run function: opens the playback window over the host's main
// window unless the other DV tool holds the indicator. Returns 0.
int KVDSDvTapeRun(KLInstance* instance);
