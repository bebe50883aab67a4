// The playback window's workflow: device and file choice, file playback,
// the remote and the device's reports, showing and hiding.
#include "kvdsdvtapedlg.h"

#include "kldvdevice.h"
#include "kvdeviceinfo.h"
#include "kvdvstill.h"
#include "kvgraphfactory.h"
#include "kvhelpers.h"
#include "kvtoolasker.h"

#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>

namespace {

bool fileThere(const QString& name) { return !name.isEmpty() && QFileInfo(name).isFile(); }

// Sets one button by its bit of each word.
void setButton(QPushButton* b, uint32_t bit, uint32_t enabled, uint32_t on, uint32_t visible)
{
  const QSignalBlocker block(b);
  b->setEnabled(enabled & bit);
  if (b->isCheckable()) b->setChecked(on & bit);
  b->setHidden(!(visible & bit));
}

// Sets the command-in-progress flag while it lives.
class CommandScope {
public:
  explicit CommandScope(bool& flag) : m_flag(flag) { m_flag = true; }
  ~CommandScope() { m_flag = false; }

private:
  bool& m_flag;
};

} // namespace

// --- buttons --------------------------------------------------------------------------------------

void KVDSDvTapeDlg::setRemoteButtons(uint32_t mask, uint32_t enabled, uint32_t on, uint32_t visible)
{
  const std::pair<QPushButton*, uint32_t> buttons[] = {
      {mpRCPauseBtn, RCPause}, {mpRCPlayBtn, RCPlay}, {mpRCStopBtn, RCStop},         {mpRCRecBtn, RCRec},
      {mpRCRewBtn, RCRew},     {mpRCFFwdBtn, RCFFwd}, {mpRCFrameRevBtn, RCFrameRev}, {mpRCFrameFwdBtn, RCFrameFwd}};
  for (const auto& [button, bit] : buttons)
    if (mask & bit) setButton(button, bit, enabled, on, visible);
}

void KVDSDvTapeDlg::setFileButtons(uint32_t mask, uint32_t enabled, uint32_t on, uint32_t visible)
{
  if (mask & FileStop) setButton(mpHDDPlayStopBtn, FileStop, enabled, on, visible);
  if (mask & FileStart) setButton(mpHDDPlayStartBtn, FileStart, enabled, on, visible);
}

void KVDSDvTapeDlg::updateButtons()
{
  if (m_graph.deviceClass == 2) {
    if (m_filePlayback == 2) file(0xFFFD, FileStart);
    else file(0xFFFE, FileStop);
    remote(0xFFFF, 0);
  } else {
    file(0, 0);
    setRemoteButtons(0xFFFF, 0, 0, 0);
  }
  updateStill();
}

void KVDSDvTapeDlg::slotShowRC()
{
  if (m_graph.deviceClass == 2) remote(0xFFFF, 0);
  else setRemoteButtons(0xFFFF, 0, 0, 0);
}

bool KVDSDvTapeDlg::pathBuilt() const { return m_graph.factory && m_graph.factory->currentPath; }

void KVDSDvTapeDlg::updateStill()
{
  // Shown over the preview while a path is there and the file does not
  // play; the graph's own video takes over while it plays.
  const bool show = m_filePlayback != 2 && pathBuilt() && fileThere(m_currentFile);
  if (!show) {
    mpPreviewStillLbl->hide();
    return;
  }
  if (m_stillFile != m_currentFile) {
    const QImage picture = KVFirstDvPicture(m_currentFile);
    mpPreviewStillLbl->setPixmap(picture.isNull() ? QPixmap() : QPixmap::fromImage(picture));
    m_stillFile = m_currentFile;
  }
  mpPreviewStillLbl->setVisible(mpPreviewStillLbl->pixmap().isNull() == false);
  mpPreviewStillLbl->raise();
}

// --- device and file choice -----------------------------------------------------------------------

void KVDSDvTapeDlg::slotRefreshPlaybackDeviceList()
{
  const QSignalBlocker block(mpPlaybackDeviceCombo);
  mpPlaybackDeviceCombo->clear();
  facResetDeviceInfoList(6, 14);
  mpPlaybackDeviceCombo->addItem(tr("-Select Device-"));
  mpPlaybackDeviceCombo->setCurrentIndex(0);
  int chosen = 0;
  int entry = 1;
  if (const KVWDMCaptureDeviceInfoList* list = facGetDeviceInfoList()) {
    for (const KVWDMCaptureDeviceInfo* record : *list) {
      if (!record) continue;
      mpPlaybackDeviceCombo->addItem(tr("DV Cam/VCR") + QStringLiteral(" - ") + record->vendorName);
      if (!m_deviceName.isEmpty() && record->displayName == m_deviceName) {
        chosen = entry;
        m_graph.deviceClass = record->deviceClass;
        m_graph.deviceSubclass = record->deviceSubclass;
      }
      ++entry;
    }
  }
  if (chosen == 0) {
    facTeardownPath();
    m_deviceName.clear();
    m_graph.deviceClass = 0;
    m_graph.deviceSubclass = 0;
  }
  m_deviceIndex = chosen;
  mpPlaybackDeviceCombo->setCurrentIndex(chosen);
  mpPlaybackDeviceCombo->setToolTip(mpPlaybackDeviceCombo->currentText());
  const bool none = entry == 1;
  mpNoDeviceLbl->setVisible(none);
  mpPlaybackDeviceCombo->setItemData(0, none ? mpNoDeviceLbl->text() : QVariant(), Qt::ToolTipRole);
}

void KVDSDvTapeDlg::slotSelectPlaybackDevice(int) { transOnSelectDevice(); }

void KVDSDvTapeDlg::transOnSelectDevice()
{
  const int chosen = mpPlaybackDeviceCombo->currentIndex();
  if (m_filePlayback == 2) {
    // The device in use stays while the file plays.
    if (chosen != m_deviceIndex) {
      const QSignalBlocker block(mpPlaybackDeviceCombo);
      mpPlaybackDeviceCombo->setCurrentIndex(m_deviceIndex);
    }
    return;
  }
  m_deviceName.clear();
  m_deviceIndex = 0;
  if (chosen > 0 && m_graph.names && m_graph.names->contains(chosen)) {
    m_deviceName = m_graph.names->value(chosen);
    m_deviceIndex = chosen;
  }
  facUpdateFromDeviceInfo();
  m_currentFile = existingComboFile();
  facTeardownPath();
  if (!m_deviceName.isEmpty()) {
    facCreate();
    if (m_graph.deviceClass == 2) facBuildPath();
  }
  updateButtons();
}

QString KVDSDvTapeDlg::existingComboFile() const
{
  const QString text = mpPlaybackFileCombo->currentText();
  return fileThere(text) ? text : QString();
}

void KVDSDvTapeDlg::restoreLastFile()
{
  if (m_lastFile.isEmpty()) return;
  const QSignalBlocker block(mpPlaybackFileCombo);
  mpPlaybackFileCombo->insertItem(0, m_lastFile);
  mpPlaybackFileCombo->setCurrentIndex(0);
}

void KVDSDvTapeDlg::slotSelectPlaybackFile(int)
{
  if (fileThere(mpPlaybackFileCombo->currentText())) transOnSelectFile();
  else restoreLastFile();
}

void KVDSDvTapeDlg::slotBrowsePlaybackFile()
{
  const QString chosen = KVToolAsk().openFileName(this, tr("Choose a file"), existingComboFile(),
                                                  tr("Media files (*.avi)"), tr("Playback File Dialog"));
  if (chosen.isEmpty()) return;
  {
    const QSignalBlocker block(mpPlaybackFileCombo);
    mpPlaybackFileCombo->insertItem(0, chosen);
    mpPlaybackFileCombo->setCurrentIndex(0);
  }
  transOnSelectFile();
}

void KVDSDvTapeDlg::transOnSelectFile()
{
  const QString text = mpPlaybackFileCombo->currentText();
  if (m_filePlayback == 2) {
    // The file in use stays while it plays.
    if (text != m_lastFile) restoreLastFile();
    return;
  }
  m_currentFile = fileThere(text) ? text : QString();
  facTeardownPath();
  m_lastFile = text;
  if (!m_deviceName.isEmpty()) {
    facCreate();
    if (m_graph.deviceClass == 2) facBuildPath();
  }
  updateButtons();
}

// --- file playback --------------------------------------------------------------------------------

void KVDSDvTapeDlg::slotHDDPlayStart(bool)
{
  file(0xFFFD, FileStart);
  transOnStartPlay();
}

void KVDSDvTapeDlg::transOnStartPlay()
{
  if (m_filePlayback == 2) return;
  const QString chosen = existingComboFile();
  if (m_deviceName.isEmpty() || chosen.isEmpty()) {
    // Nothing plays, so nothing is shown as playing.
    updateButtons();
    return;
  }
  m_currentFile = chosen;
  m_filePlayback = 2;
  facCreate();
  // The file's end comes as a graph event; queued, as the stop tears down
  // the graph whose event reading tells it.
  if (m_graph.factory)
    connect(m_graph.factory, &KVGraphFactory::graphEvent, this, &KVDSDvTapeDlg::fileEvent,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
  // A path built for another file (or none) gives way to one for this file.
  if (m_graph.factory && m_graph.factory->currentPath && m_graph.factory->sourceFile != m_currentFile)
    facTeardownPath();
  facBuildPath();
  facPlayback();
  long state = 0;
  if (pathBuilt()) facGetGraphState(state);
  if (state != 2) {
    // No path, or a graph that does not run: the file is not going anywhere.
    m_filePlayback = 0;
    facPlaybackStop();
  }
  updateButtons();
}

void KVDSDvTapeDlg::slotHDDPlayStop()
{
  file(0xFFFE, FileStop);
  transOnStopPlay();
}

void KVDSDvTapeDlg::transOnStopPlay()
{
  if (m_filePlayback != 2) return;
  m_filePlayback = 0;
  slotRCStop(false);
  // The device's poll reads the counter only once a second and goes with
  // the path: the counter is read where the tape stopped, before it goes.
  showTapeTimecode();
  facTeardownPath();
  updateButtons();
}

void KVDSDvTapeDlg::fileEvent(long code, long, long)
{
  // The device has taken the last frame of the file: the file playback
  // returns to idle as after a stop, the tape stopped with it.
  if (code == fg::EC_COMPLETE && m_filePlayback == 2) transOnStopPlay();
}

// --- showing and hiding ---------------------------------------------------------------------------

void KVDSDvTapeDlg::transOnShow()
{
  facCreate();
  slotRefreshPlaybackDeviceList();
  m_currentFile = existingComboFile();
  if (!m_deviceName.isEmpty() && !m_currentFile.isEmpty() && m_graph.deviceClass == 2) facBuildPath();
  updateButtons();
}

void KVDSDvTapeDlg::transOnHide()
{
  m_filePlayback = 0;
  slotRCStop(false);
  file(0, 0);
  facKillOff();
  mpPreviewStillLbl->hide();
}

// --- remote ---------------------------------------------------------------------------------------

void KVDSDvTapeDlg::remoteCommand(long command, long argument, uint32_t enabled, uint32_t on, int32_t state)
{
  const CommandScope scope(m_commandInProgress);
  facSetCamState(command, argument);
  remote(enabled, on);
  m_tapeState = state;
}

void KVDSDvTapeDlg::slotRCPlay(bool) { remoteCommand(0x30C3, 0x75, 0xFFFD, RCPlay, TapePlaying); }

void KVDSDvTapeDlg::slotRCPause(bool)
{
  if (m_tapeState == TapePaused) remoteCommand(0x30C3, 0x75, 0xFFFD, RCPlay, TapePlaying);
  else remoteCommand(4298, 0, 0xFFFE, RCPause, TapePaused);
}

void KVDSDvTapeDlg::slotRCStop(bool)
{
  remoteCommand(4297, 0, 0xFFFB, RCStop, TapeStopped);
  if (m_filePlayback == 2) slotHDDPlayStop();
}

void KVDSDvTapeDlg::slotRCRec(bool) { remoteCommand(4302, 0, 0xFFF7, RCRec, TapeRecording); }

void KVDSDvTapeDlg::slotRCRew(bool)
{
  const bool moving = m_tapeState == TapePlaying || m_tapeState == TapePaused || m_tapeState == TapeSearching;
  if (moving) remoteCommand(5031, 0, 0xFFDF, RCRew, TapeSearching);
  else remoteCommand(4301, 0, 0xFFDF, RCRew, TapeWinding);
}

void KVDSDvTapeDlg::slotRCFFwd(bool)
{
  const bool moving = m_tapeState == TapePlaying || m_tapeState == TapePaused || m_tapeState == TapeSearching;
  if (moving) remoteCommand(5029, 0, 0xFFBF, RCFFwd, TapeSearching);
  else remoteCommand(4300, 0, 0xFFBF, RCFFwd, TapeWinding);
}

void KVDSDvTapeDlg::slotRCFrameRev() { remoteCommand(4905, 0, 0xFFFF, 0, TapePaused); }

void KVDSDvTapeDlg::slotRCFrameFwd() { remoteCommand(4304, 0, 0xFFFF, 0, TapePaused); }

void KVDSDvTapeDlg::slotSetRCTimecode(const QString& text) { mpRCTimecodeDispLbl->setText(text); }

void KVDSDvTapeDlg::slotSetRCTimecode(long packed) { slotSetRCTimecode(timecodeText(packed)); }

void KVDSDvTapeDlg::slotSetRCState(long type, long operand)
{
  if (m_commandInProgress) return;
  if (type == m_lastReportType && operand == m_lastReportOperand) return;
  struct Row {
    long type;
    long operands[4]; // unused places are 0
    uint32_t enabled, on;
    int32_t state;
  };
  static const Row rows[] = {
      {0x30C1, {0x60}, 0, 0, TapeStopped},
      {0x30C2, {0x30, 0x75}, 0xFFF7, RCRec, TapeRecording},
      {0x30C2, {0x40, 0x7D}, 0xFFFE, RCPause | RCRec, TapePaused},
      {0x30C3, {0x31, 0x3F}, 0xFFBF, RCFFwd, TapeSearching},
      {0x30C3, {0x38, 0x48, 0x65, 0x75}, 0xFFFD, RCPlay, TapePlaying},
      {0x30C3, {0x41, 0x4F}, 0xFFDF, RCRew, TapeSearching},
      {0x30C3, {0x6D, 0x7D}, 0xFFFE, RCPause, TapePaused},
      {0x30C4, {0x30, 0x31}, 0, 0, TapeStopped},
      {0x30C4, {0x45, 0x65}, 0xFFDF, RCRew, TapeWinding},
      {0x30C4, {0x60}, 0xFFFB, RCStop, TapeStopped},
      {0x30C4, {0x75}, 0xFFBF, RCFFwd, TapeWinding},
  };
  const Row* found = nullptr;
  for (const Row& r : rows)
    for (long o : r.operands)
      if (r.type == type && o != 0 && o == operand) found = &r;
  if (found) {
    remote(found->enabled, found->on);
    m_tapeState = found->state;
  }
  m_lastReportType = int32_t(type);
  m_lastReportOperand = int32_t(operand);
  // The tape stopping on its own ends the file playback. The report comes
  // from the device node's poll, which the stop deletes with the path: the
  // stop waits until the poll has returned.
  if (m_tapeState == TapeStopped && m_previousTapeState != TapeStopped && m_filePlayback == 2)
    QMetaObject::invokeMethod(this, &KVDSDvTapeDlg::transOnStopPlay, Qt::QueuedConnection);
  m_previousTapeState = m_tapeState;
}

// --- graph events ---------------------------------------------------------------------------------

void KVDSDvTapeDlg::slotGraphEvent(long code, long, long param2)
{
  constexpr long kEcErrorAbort = 0x03, kEcDeviceLost = 0x1F;
  // A second parameter of 1 is a device that came back.
  const bool lost = code == kEcDeviceLost && param2 == 0;
  if (code != kEcErrorAbort && !lost) return;
  if (m_filePlayback == 2) slotHDDPlayStop();
  else if (!lost) return;
  // The path of a device that is gone shows and plays nothing more.
  if (lost) facTeardownPath();
  updateButtons();
  KVToolAsk().ask(KVToolAsker::Critical, this, tr("Playback Stopped"),
                  lost ? tr("Device lost!") : tr("The file could not be played to the device."), QMessageBox::Ok,
                  QMessageBox::NoButton, QMessageBox::NoButton);
}
