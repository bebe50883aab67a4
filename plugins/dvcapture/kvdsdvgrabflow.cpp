// The capture window's workflow: the device list, the capture folder and
// name, the overwrite question, the states no path / previewing / recording,
// the hand-off of every finished file to the media browser, the once-a-second
// record tick with its timer and disk limit, the tape's remote control and
// the video-property panel.
#include "kvdsdvgrabdlg.h"

#include "kvdeviceinfo.h"
#include "kvgraphfactory.h"
#include "kvhelpers.h"
#include "kvtoolasker.h"
#include "kvtooltexts.h"
#include "kldvsplitwriter.h"
#include "klsafefile.h"
#include "klscriptprintf.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <tuple>
#include <string>

namespace {

// Remote buttons, as bits of setRemoteButtons' words.
constexpr uint32_t kPause = 1u << 0, kPlay = 1u << 1, kStop = 1u << 2, kRew = 1u << 5, kFFwd = 1u << 6,
                   kFrameRev = 1u << 7, kFrameFwd = 1u << 8;
constexpr uint32_t kAll = 0xFFFF;
// Record buttons.
constexpr uint32_t kRecStop = 1u << 0, kRecStart = 1u << 1, kRecBoth = kRecStop | kRecStart;

// Transport commands.
constexpr long kAvcPlay = 0x30C3, kAvcPlayForward = 0x75;
constexpr long kModeStop = 4297, kModeFreeze = 4298, kModeFF = 4300, kModeRew = 4301, kModeStepFwd = 4304,
               kModeStepRev = 4905, kModeFastestFwd = 5029, kModeFastestRev = 5031;

// Graph events the window reacts to.
constexpr long kEcErrorAbort = 0x03, kEcDeviceLost = 0x1F;

// Bytes kept free on the capture volume, and seconds of margin.
constexpr int64_t kDiskReserve = 2000000;
constexpr int64_t kDiskMarginSeconds = 10;

// The extensions the capture paths write: the only files an overwrite deletes.
bool isCaptureExtension(const QString& suffix)
{
  static const QStringList kinds = {QStringLiteral("avi"), QStringLiteral("mpg"), QStringLiteral("frx"),
                                    QStringLiteral("frq"), QStringLiteral("dv"),  QStringLiteral("dif")};
  return kinds.contains(suffix, Qt::CaseInsensitive);
}

// Whether a file name is the capture name followed by ".*", or by two more
// characters and ".*". The name is taken literally: characters a wildcard
// would read ("*", "?", "[") match only themselves.
bool matchesCaptureName(const QString& fileName, const QString& name)
{
  if (name.isEmpty() || !fileName.startsWith(name)) return false;
  const QStringView rest = QStringView(fileName).mid(name.size());
  if (rest.startsWith(QLatin1Char('.'))) return true;
  return rest.size() >= 3 && rest.at(2) == QLatin1Char('.');
}

// The entries of the folder that carry the name.
QFileInfoList entriesOfName(const QString& folder, const QString& name)
{
  QFileInfoList found;
  if (name.isEmpty()) return found;
  const QDir dir(folder);
  if (folder.isEmpty() || !dir.exists()) return found;
  for (const QFileInfo& fi : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
    if (matchesCaptureName(fi.fileName(), name)) found << fi;
  return found;
}

bool nameTaken(const QString& folder, const QString& name) { return !entriesOfName(folder, name).isEmpty(); }

// The one safe writer's new file of a take or of a recovery's copy.
bool isWriterTemporary(const QString& fileName)
{
  KLSafeTempName temp;
  return KLSafeTempName::read(QFile::encodeName(fileName).toStdString(), &temp) && temp.mark != KLSafeMark::Export;
}

std::function<time_t()>& wallClock()
{
  static std::function<time_t()> clock;
  return clock;
}

std::function<int64_t(const QString&)>& freeSpaceSeam()
{
  static std::function<int64_t(const QString&)> seam;
  return seam;
}

time_t now()
{
  if (const auto& c = wallClock()) return c();
  return std::time(nullptr);
}

// Bytes available to the user on the folder's volume; 0 when the volume
// cannot be asked.
int64_t freeBytes(const QString& folder)
{
  if (const auto& s = freeSpaceSeam()) return s(folder);
  struct statvfs st {};
  const QByteArray path = QFile::encodeName(QDir::toNativeSeparators(folder));
  if (path.isEmpty() || ::statvfs(path.constData(), &st) != 0) return 0;
  const unsigned long long bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
  const auto most = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
  return bytes > most ? std::numeric_limits<int64_t>::max() : int64_t(bytes);
}

void setForeground(QWidget* w, const QColor& colour)
{
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, colour);
  w->setPalette(p);
}

void showOrHide(QWidget* w, bool visible)
{
  if (visible && w->isHidden()) w->show();
  else if (!visible && !w->isHidden()) w->hide();
}

} // namespace

void KVDSDvGrabDlg::setWallClock(std::function<time_t()> clock) { wallClock() = std::move(clock); }

void KVDSDvGrabDlg::setFreeSpace(std::function<int64_t(const QString&)> freeSpace)
{
  freeSpaceSeam() = std::move(freeSpace);
}

// --- what the next path is built with ---------------------------------------------------------

QString KVDSDvGrabDlg::captureDir() const { return mpCaptureDirCombo->currentText(); }
QString KVDSDvGrabDlg::captureName() const { return mpCaptureFileCombo->currentText(); }

int64_t KVDSDvGrabDlg::streamRate() const
{
  const int32_t setup = setupCode();
  if (m_graph.deviceClass == 2) return 28800000;
  switch (setup) {
  case 1: return 2686000;
  case 2: return 3911000;
  case 3: return 7536000;
  default: return m_graph.deviceClass == 4 ? 7536000 : 28800000;
  }
}

// --- record and remote buttons ----------------------------------------------------------------

void KVDSDvGrabDlg::setRecordButtons(uint32_t mask, uint32_t enable, uint32_t on, uint32_t visible)
{
  const std::pair<uint32_t, QPushButton*> buttons[] = {{kRecStop, mpHDDRecStopBtn}, {kRecStart, mpHDDRecStartBtn}};
  for (const auto& [bit, b] : buttons) {
    if (!(mask & bit)) continue;
    const QSignalBlocker block(b);
    b->setEnabled(enable & bit);
    if (b->isCheckable()) b->setChecked(on & bit);
    showOrHide(b, visible & bit);
  }
}

void KVDSDvGrabDlg::setRemoteButtons(uint32_t mask, uint32_t enable, uint32_t on, uint32_t visible)
{
  const std::pair<uint32_t, QPushButton*> buttons[] = {
      {kPause, mpRCPauseBtn}, {kPlay, mpRCPlayBtn},         {kStop, mpRCStopBtn},        {kRew, mpRCRewBtn},
      {kFFwd, mpRCFFwdBtn},   {kFrameRev, mpRCFrameRevBtn}, {kFrameFwd, mpRCFrameFwdBtn}};
  for (const auto& [bit, b] : buttons) {
    if (!(mask & bit)) continue;
    const QSignalBlocker block(b);
    b->setEnabled(enable & bit);
    if (b->isCheckable()) b->setChecked(on & bit);
    showOrHide(b, visible & bit);
  }
}

void KVDSDvGrabDlg::updateControls()
{
  long state = 0;
  if (m_graph.factory && m_graph.factory->graph) facGetGraphState(state);
  const bool running = state == 1 || state == 2;
  if (running) {
    if (m_recordState == 2) setRecordButtons(kRecBoth, kRecStop, kRecStart, kRecBoth);
    else setRecordButtons(kRecBoth, kRecStart, kRecStop, kRecBoth);
    setRemoteButtons(kAll, kAll, 0, kAll);
  } else {
    setRecordButtons(kRecBoth, 0, 0, kRecBoth);
    setRemoteButtons(kAll, 0, 0, 0);
  }
  // A folder that takes no take: Record stays off and says why.
  const QString problem = m_recordState == 2 ? QString() : folderProblem();
  if (!problem.isEmpty()) setRecordButtons(kRecStart, 0, 0, kRecBoth);
  mpHDDRecStartBtn->setToolTip(problem);
  // A refresh that lost the device would tear the recording's path down.
  mpCaptureDeviceRefreshBtn->setEnabled(m_recordState != 2);
  slotShowAVP();
  slotSetCaptureInfo();
}

// --- device list, folder and name -------------------------------------------------------------

void KVDSDvGrabDlg::slotRefreshCaptureDeviceList()
{
  if (m_recordState == 2) return;
  const QSignalBlocker block(mpCaptureDeviceCombo);
  mpCaptureDeviceCombo->clear();
  facResetDeviceInfoList(22, 14);
  mpCaptureDeviceCombo->addItem(tr("-Select Device-"));
  mpCaptureDeviceCombo->setCurrentIndex(0);
  const KVWDMCaptureDeviceInfoList* list = facGetDeviceInfoList();
  showNoDevice(!list || list->isEmpty());
  if (!list) return;
  int found = 0;
  int row = 1;
  for (const KVWDMCaptureDeviceInfo* d : *list) {
    if (!d) continue;
    QString label;
    const QString& name = d->friendlyName;
    const bool recorder = d->deviceSubclass == 16 || d->deviceSubclass == 32;
    if (d->deviceClass == 4 && recorder) {
      if (name.contains(QLatin1String("Quill Media Xpress 100"))) label = tr("QMX 100");
      else if (name.contains(QLatin1String("Quill Media Xpress 150"))) label = tr("QMX 150");
      else if (name.contains(QLatin1String("Pavo Kinetic Recorder 200"))) label = tr("PKR 200");
      else label = tr("PKR 200 / QMX 100");
    } else if (d->deviceClass == 4) {
      label = tr("MPEG Capture");
    } else if (d->deviceClass == 2) {
      label = tr("DV Cam/VCR") + QStringLiteral(" - ") + d->vendorName;
    } else if (d->deviceClass == 16 && d->deviceSubclass == 128) {
      label = name.contains(QLatin1String("Tarsus")) || name.contains(QLatin1String("QMX 90")) ? tr("QMX 90")
                                                                                             : tr("QMX 80");
    } else if (d->deviceClass == 16) {
      label = tr("Video");
    } else {
      label = tr("Unknown Device");
    }
    mpCaptureDeviceCombo->addItem(label);
    if (!found && d->displayName == m_deviceName) {
      found = row;
      m_graph.deviceClass = d->deviceClass;
      m_graph.deviceSubclass = d->deviceSubclass;
    }
    ++row;
  }
  if (!found) {
    facTeardownPath();
    m_deviceName.clear();
    m_graph.deviceClass = m_graph.deviceSubclass = 0;
  }
  // The row of the device in use, which the list returns to while recording.
  m_deviceRow = found;
  mpCaptureDeviceCombo->setCurrentIndex(found);
  mpCaptureDeviceCombo->setToolTip(mpCaptureDeviceCombo->currentText());
}

void KVDSDvGrabDlg::slotSelectCaptureDevice(int) { transOnSelectDevice(); }
void KVDSDvGrabDlg::slotSelectCaptureStandard(int) { slotSetCaptureInfo(); }
void KVDSDvGrabDlg::slotSelectCaptureCfg(int) { slotSetCaptureInfo(); }

void KVDSDvGrabDlg::slotSetCaptureInfo()
{
  const int32_t setup = setupCode();
  bool ntsc = standardCode() == 1;
  // A DV device records its own line system, whichever the list showed: the
  // list takes it too, so that the window names one system.
  if (m_graph.deviceClass == 2)
    if (const int32_t lines = deviceLineSystem()) {
      ntsc = lines == 525;
      const QSignalBlocker block(mpCaptureStandardCombo);
      mpCaptureStandardCombo->setCurrentIndex(ntsc ? 0 : 1);
    }
  const char* const setups[] = {"", QT_TR_NOOP("VCD"), QT_TR_NOOP("SVCD"), QT_TR_NOOP("DVD"), QT_TR_NOOP("DV")};
  QString size;
  if (m_graph.deviceClass == 2 || (m_graph.deviceClass == 4 && setup >= 3)) size = ntsc ? QStringLiteral("720x480") : QStringLiteral("720x576");
  else if (m_graph.deviceClass == 4 && setup == 1) size = ntsc ? QStringLiteral("352x240") : QStringLiteral("352x288");
  else if (m_graph.deviceClass == 4 && setup == 2) size = ntsc ? QStringLiteral("480x480") : QStringLiteral("480x576");
  else if (m_graph.deviceClass == 16) size = QStringLiteral("320x240");
  mpCaptureInfoDispLbl->setText(tr(setups[setup]) + QLatin1Char(' ') + (ntsc ? tr("NTSC") : tr("PAL")) +
                                QLatin1Char(' ') + size);
}

void KVDSDvGrabDlg::setCaptureDir(const QString& text)
{
  if (text.isEmpty()) return;
  const QSignalBlocker block(mpCaptureDirCombo);
  mpCaptureDirCombo->insertItem(0, text);
  mpCaptureDirCombo->setCurrentIndex(0);
}

void KVDSDvGrabDlg::setCaptureName(const QString& text)
{
  if (text.isEmpty()) return;
  const QSignalBlocker block(mpCaptureFileCombo);
  mpCaptureFileCombo->insertItem(0, text);
  mpCaptureFileCombo->setCurrentIndex(0);
}

void KVDSDvGrabDlg::slotSelectCaptureDir(int)
{
  if (!captureDir().isEmpty()) transOnSelectFile();
  else setCaptureDir(m_captureDirInUse);
}

void KVDSDvGrabDlg::slotSelectCaptureFile(int)
{
  if (!captureName().isEmpty()) transOnSelectFile();
  else setCaptureName(m_captureNameInUse);
}

void KVDSDvGrabDlg::slotBrowseCaptureDir()
{
  const QString dir = KVToolAsk().existingDirectory(nullptr, tr("Choose Media Files Directory"), captureDir());
  if (dir.isEmpty()) return;
  setCaptureDir(dir);
  transOnSelectFile();
}

void KVDSDvGrabDlg::slotBrowseCaptureFile()
{
  const QString filter = m_graph.deviceClass == 4    ? tr("MPEG1/2 files (*.mpg)")
                         : m_graph.deviceClass == 16 ? tr("AVI files (*.avi)")
                                               : tr("DV AVI files (*.avi)");
  const QString answer =
      KVToolAsk().saveFileName(this, tr("Choose a file"), currentCapturePath(), filter, tr("Capture File Dialog"));
  if (answer.isEmpty()) return;
  const QFileInfo fi(answer);
  const QString dir = fi.absolutePath();
  if (!dir.isEmpty()) setCaptureDir(dir);
  // The file always takes the extension of the device class.
  const QString file = fi.fileName();
  const int dot = file.lastIndexOf(QLatin1Char('.'));
  setCaptureName(dot < 0 ? file : file.left(dot));
  transOnSelectFile();
}

bool KVDSDvGrabDlg::confirmOverwrite()
{
  const QString dir = captureDir();
  const QString name = captureName();
  const QFileInfoList entries = entriesOfName(dir, name);
  if (entries.isEmpty()) return true;
  // A name that only writers' new files hold is about to be another take's
  // (or a recovery's): the next free name is proposed, not an overwrite.
  if (std::all_of(entries.begin(), entries.end(), [](const QFileInfo& fi) { return isWriterTemporary(fi.fileName()); }))
    return proposeNextName();
  const QMessageBox::StandardButton answer = KVToolAsk().information(
      this, tr("Overwriting Media Files"),
      tr("Do you want to overwrite '%1'?").arg(QDir::toNativeSeparators(m_capturePath)),
      QMessageBox::Yes | QMessageBox::No | QMessageBox::Abort);
  if (answer != QMessageBox::Yes) {
    KVToolAsk().information(this, tr("Reselect Capture Filename"),
                            tr("To select another filename, you can use the directory and file browsing buttons"));
    return false;
  }
  // Only capture files go: other files that share the name stay.
  for (const QFileInfo& fi : entriesOfName(dir, name))
    if (fi.isFile() && isCaptureExtension(fi.suffix())) QFile::remove(fi.absoluteFilePath());
  return true;
}

void KVDSDvGrabDlg::removeOwnEmptyFiles(const QString& folder)
{
  if (folder.isEmpty()) return;
  const QString dir = QFileInfo(folder).absoluteFilePath();
  for (auto it = m_ownCaptureFiles.begin(); it != m_ownCaptureFiles.end();) {
    const QFileInfo fi(*it);
    if (fi.absolutePath() != dir) {
      ++it;
      continue;
    }
    // A path that was only previewed leaves a file without a frame (or
    // none at all); a recorded one left this set when its recording began.
    if (fi.exists() && fi.isFile() && !QFile::remove(fi.absoluteFilePath())) {
      ++it;
      continue;
    }
    it = m_ownCaptureFiles.erase(it);
  }
}

// --- transitions ------------------------------------------------------------------------------

void KVDSDvGrabDlg::transOnShow()
{
  m_recordStartTime = 0;
  slotStartHDDRecTimer();
  facCreate();
  slotRefreshCaptureDeviceList();
  m_capturePath = currentCapturePath();
  // What the lists snap back to while recording and when an empty entry is
  // picked.
  m_captureDirInUse = captureDir();
  m_captureNameInUse = captureName();
  avoidCutOffName();
  recoverCutOffCaptures(captureDir());
  tellFolderProblem();
  if (!m_deviceName.isEmpty() && confirmOverwrite()) facBuildPath();
  updateControls();
}

void KVDSDvGrabDlg::transOnHide()
{
  setRecordButtons(kRecBoth, 0, 0, kRecBoth);
  slotRCStop(true);
  slotHDDRecTimerStopTime();
  slotStopHDDRecTimer();
  // A recovery under way stops (what it had not finished waits for the next
  // opening); what it finished is still handed over and told.
  m_recovery.reset();
  takeRecoveryResults();
  facKillOff();
  removeOwnEmptyFiles(captureDir());
}

void KVDSDvGrabDlg::transOnSelectDevice()
{
  const int row = mpCaptureDeviceCombo->currentIndex();
  if (m_recordState == 2) {
    if (m_deviceRow != row) {
      const QSignalBlocker block(mpCaptureDeviceCombo);
      mpCaptureDeviceCombo->setCurrentIndex(m_deviceRow);
    }
    return;
  }
  m_deviceName = m_graph.names ? m_graph.names->value(row) : QString();
  m_deviceRow = m_graph.names ? row : 0;
  facUpdateFromDeviceInfo();
  m_capturePath = currentCapturePath();
  slotSetCaptureInfo();
  facTeardownPath();
  removeOwnEmptyFiles(m_captureDirInUse);
  if (!m_deviceName.isEmpty() && confirmOverwrite()) {
    facCreate();
    facBuildPath();
  }
  updateControls();
}

void KVDSDvGrabDlg::transOnSelectFile()
{
  if (m_recordState == 2) {
    if (captureDir() != m_captureDirInUse) setCaptureDir(m_captureDirInUse);
    if (captureName() != m_captureNameInUse) setCaptureName(m_captureNameInUse);
    return;
  }
  m_capturePath = currentCapturePath();
  slotSetCaptureInfo();
  facTeardownPath();
  removeOwnEmptyFiles(m_captureDirInUse);
  const bool otherFolder = QFileInfo(captureDir()) != QFileInfo(m_captureDirInUse);
  m_captureDirInUse = captureDir();
  m_captureNameInUse = captureName();
  avoidCutOffName();
  storeCaptureChoice();
  if (otherFolder) recoverCutOffCaptures(captureDir());
  tellFolderProblem();
  if (!m_deviceName.isEmpty() && confirmOverwrite()) {
    facCreate();
    facBuildPath();
  }
  updateControls();
}

void KVDSDvGrabDlg::slotHDDRecStart(bool)
{
  setRecordButtons(kRecBoth, kRecStop, kRecStart, kRecBoth);
  transOnStartRec();
}

void KVDSDvGrabDlg::slotHDDRecStop()
{
  setRecordButtons(kRecBoth, kRecStart, kRecStop, kRecBoth);
  if (m_recordState == 2) transOnStopRec();
}

bool KVDSDvGrabDlg::pathUpToDate()
{
  // An empty entry stands for the folder and name in use, as when picked.
  if (captureDir().isEmpty()) setCaptureDir(m_captureDirInUse);
  if (captureName().isEmpty()) setCaptureName(m_captureNameInUse);
  const PathSettings now = currentPathSettings();
  if (now == m_pathBuiltWith) return true;
  // Another file goes the way a chosen one does: asked about, tidied after.
  if (now.capturePath != m_pathBuiltWith.capturePath) {
    transOnSelectFile();
  } else {
    facTeardownPath();
    facCreate();
    facBuildPath();
  }
  return m_graph.factory && m_graph.factory->graph && m_graph.factory->currentPath;
}

void KVDSDvGrabDlg::transOnStartRec()
{
  if (!m_graph.factory || !m_graph.factory->graph || m_deviceName.isEmpty()) return;
  // The take is made with what the window shows when Record is pressed: a
  // split size, scene switch or file chosen since the preview began
  // rebuilds its path first.
  if (!pathUpToDate()) {
    updateControls();
    return;
  }
  m_recordState = 2;
  m_takeIncomplete = false;
  // The file now holds a capture: no clean-up removes it.
  m_ownCaptureFiles.remove(QFileInfo(m_capturePath).absoluteFilePath());
  mpCaptureDeviceRefreshBtn->setEnabled(false);
  slotRCPlay(true);
  facCapture();
  slotHDDRecTimerStartTime();
  setRecordButtons(kRecBoth, kRecStop, kRecStart, kRecBoth);
}

void KVDSDvGrabDlg::transOnStopRec()
{
  if (!m_graph.factory || !m_graph.factory->graph || m_deviceName.isEmpty()) return;
  m_recordState = 0;
  slotRCStop(true);
  facCaptureStop();
  slotHDDRecTimerStopTime();
  facTeardownPath();
  handOffCapture();
  // A file the writer could not finish or put in place is no good take.
  m_takeIncomplete = m_graph.factory && m_graph.factory->captureIncomplete;
  if (m_takeIncomplete && !m_stopTellsUser) tellCaptureFailure(writeFailureText());

  const bool free = proposeNextName();
  if (free) facBuildPath();
  updateControls();
}

bool KVDSDvGrabDlg::proposeNextName()
{
  // The next free name: the trailing four digits counted on.
  const QString dir = captureDir();
  QString base = captureName();
  long n = 0;
  const QStringView tail = QStringView(base).right(4);
  if (base.size() >= 4 &&
      std::all_of(tail.begin(), tail.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); })) {
    n = tail.toString().toLong();
    base.chop(4);
  }
  QString candidate;
  bool free = false;
  do {
    ++n;
    candidate = base + QString::number(n).rightJustified(4, QLatin1Char('0'));
    free = !nameTaken(dir, candidate);
  } while (!free && n < 10000);
  setCaptureName(candidate);
  m_capturePath = currentCapturePath();
  m_captureDirInUse = dir;
  m_captureNameInUse = captureName();
  storeCaptureChoice();
  return free;
}

void KVDSDvGrabDlg::handOffCapture()
{
  m_handedOff.clear();
  // Where the writer put each file of the take, as it says: never learnt
  // from the folder's names, which another program may add to meanwhile.
  QStringList files = m_graph.factory ? m_graph.factory->capturedFiles : QStringList();
  const QStringList notes = m_graph.factory ? m_graph.factory->captureNotes : QStringList();
  if (files.isEmpty()) files << m_capturePath;
  for (const QString& f : files) {
    if (f.isEmpty() || !QFileInfo::exists(f)) continue;
    handOff(f);
    m_handedOff << f;
  }
  QStringList told;
  // A take cut into pieces names each of them, in the take's order, so
  // that the user finds the whole of it. The box of a take that could not
  // be written whole names them instead.
  const bool incomplete = m_graph.factory && m_graph.factory->captureIncomplete;
  if (m_handedOff.size() > 1 && !incomplete) {
    QStringList pieces;
    for (const QString& f : m_handedOff) pieces << QDir::toNativeSeparators(f);
    told << tr("The take is split into %1 files:").arg(pieces.size()) + QLatin1Char('\n') +
                pieces.join(QLatin1Char('\n'));
  }
  // The writer's own account, in the take's order: each file kept elsewhere
  // than its name (where, and why), and each name a split take passed. A
  // take not written whole has one box, which tells it.
  m_failureNotes = incomplete ? notes : QStringList();
  if (!notes.isEmpty() && !incomplete) told << notes.join(QLatin1Char('\n'));
  if (told.isEmpty()) return;
  const bool onlyTaken = std::all_of(notes.begin(), notes.end(), [](const QString& n) {
    return n.startsWith(QLatin1String("Another file took the name"));
  });
  const QString caption = notes.isEmpty() ? tr("Capture Split")
                          : onlyTaken     ? tr("Capture File Name Taken")
                                          : tr("Capture File Kept Elsewhere");
  KVToolAsk().information(this, caption, told.join(QStringLiteral("\n\n")));
}

void KVDSDvGrabDlg::handOff(const QString& file)
{
  // The whole path, however long.
  const std::u16string folder = u"Captured";
  const std::u16string path = file.toStdU16String();
  int result = 0;
  if (m_toolInstance)
    ScriptPrintf(m_toolInstance, "*(int *)" KL_PTR " = KLBrowserAddMedia( (word *)" KL_PTR ", (word *)" KL_PTR " );",
                 KL_ADDR(&result), KL_ADDR(folder.c_str()), KL_ADDR(path.c_str()));
}

void KVDSDvGrabDlg::slotGraphEvent(long code, long, long param2)
{
  const bool aborted = code == kEcErrorAbort;
  // A second parameter of 1 is a device that came back.
  const bool lost = code == kEcDeviceLost && param2 == 0;
  if (!aborted && !lost) return;
  if (m_recordState != 2) {
    // A preview of a device that is gone shows nothing more.
    if (!lost || m_deviceName.isEmpty()) return;
    facTeardownPath();
    updateControls();
    KVToolAsk().ask(KVToolAsker::Critical, this, tr("Capture Device"), tr("Device lost!"), QMessageBox::Ok,
                    QMessageBox::NoButton, QMessageBox::NoButton);
    return;
  }
  const QString why =
      lost ? tr("Device lost!") + QLatin1Char(' ') + tr("The capture has been stopped.") : writeFailureText();
  // Stopping puts the frames written so far in place and hands them over.
  m_stopTellsUser = true;
  slotHDDRecStop();
  m_stopTellsUser = false;
  // The device cannot take the next recording's preview.
  if (lost) {
    facTeardownPath();
    updateControls();
  }
  tellCaptureFailure(why);
}

void KVDSDvGrabDlg::tellCaptureFailure(const QString& why)
{
  // Where the box names the capture folder gone, that says why the files
  // are where the list says: the writer's word on each would say it again.
  const QString folder = KVToolFolderProblem(m_captureDirInUse);
  QString text = why;
  if (!m_failureNotes.isEmpty() && (folder.isEmpty() || !why.contains(folder)))
    text += QLatin1Char('\n') + m_failureNotes.join(QLatin1Char('\n'));
  QStringList shown;
  for (const QString& f : m_handedOff) shown << QDir::toNativeSeparators(f);
  const QString kept = shown.isEmpty()
                           ? tr("No frame of the recording could be kept.")
                           : tr("The frames recorded up to then are kept in:") + QLatin1Char('\n') +
                                 shown.join(QLatin1Char('\n'));
  KVToolAsk().ask(KVToolAsker::Critical, this, tr("Capture Stopped"), text + QLatin1Char('\n') + kept,
                  QMessageBox::Ok, QMessageBox::NoButton, QMessageBox::NoButton);
}

struct KVDSDvGrabDlg::RecoveryInbox {
  std::mutex lock;
  std::vector<fg::CutOffResult> results;
};

void KVDSDvGrabDlg::recoverCutOffCaptures(const QString& folder)
{
  if (folder.isEmpty() || !QDir(folder).exists()) return;
  if (!m_recoveryInbox) m_recoveryInbox = std::make_shared<RecoveryInbox>();
  if (!m_recovery)
    m_recovery = std::make_unique<fg::CutOffRecovery>(
        [this, inbox = m_recoveryInbox](uint64_t, const std::vector<fg::CutOffResult>& results) {
          if (results.empty()) return;
          // The recovery's thread: the window takes the findings in its own.
          {
            const std::lock_guard<std::mutex> g(inbox->lock);
            inbox->results.insert(inbox->results.end(), results.begin(), results.end());
          }
          // By name: no functor of ours crosses Qt's queue, which the race
          // checker cannot see through.
          QMetaObject::invokeMethod(this, "takeRecoveryResults", Qt::QueuedConnection);
        });
  m_recovery->search(QFile::encodeName(folder).toStdString());
}

void KVDSDvGrabDlg::takeRecoveryResults()
{
  if (!m_recoveryInbox) return;
  std::vector<fg::CutOffResult> results;
  {
    const std::lock_guard<std::mutex> g(m_recoveryInbox->lock);
    results.swap(m_recoveryInbox->results);
  }
  if (!results.empty()) recoveryDone(results);
}

void KVDSDvGrabDlg::recoveryDone(const std::vector<fg::CutOffResult>& results)
{
  QStringList recovered, left, notNow, unsure;
  for (const fg::CutOffResult& r : results) {
    if (r.outcome == fg::CutOffResult::Recovered) {
      for (const std::string& made : r.recovered) {
        const QString file = QFile::decodeName(QByteArray::fromStdString(made));
        // A take of the user's, not a file a preview left.
        m_ownCaptureFiles.remove(QFileInfo(file).absoluteFilePath());
        handOff(file);
        recovered << QDir::toNativeSeparators(file);
      }
    } else if (r.outcome == fg::CutOffResult::Left) {
      const QString file = QDir::toNativeSeparators(QFile::decodeName(QByteArray::fromStdString(r.file.path)));
      // Frames it could recover, had it room to write them.
      if (r.error != 0)
        notNow << file + QStringLiteral(" (") + QString::fromLocal8Bit(std::strerror(r.error)) + QLatin1Char(')');
      else left << file;
    } else if (r.outcome == fg::CutOffResult::CannotSay) {
      unsure << QDir::toNativeSeparators(QFile::decodeName(QByteArray::fromStdString(r.file.path)));
    }
  }
  if (recovered.isEmpty() && left.isEmpty() && notNow.isEmpty() && unsure.isEmpty()) return;
  QStringList text;
  if (!recovered.isEmpty())
    text << tr("A capture that was cut off when the program ended has been recovered into:") + QLatin1Char('\n') +
                recovered.join(QLatin1Char('\n'));
  if (!left.isEmpty())
    text << tr("A file that was being written when the program ended holds frames this tool cannot recover, or "
               "may hold some. It is left where it is:") +
                QLatin1Char('\n') + left.join(QLatin1Char('\n'));
  if (!notNow.isEmpty())
    text << tr("A capture that was cut off when the program ended could not be recovered now. It is left where it "
               "is, and recovered at a later opening once it can be:") +
                QLatin1Char('\n') + notNow.join(QLatin1Char('\n'));
  if (!unsure.isEmpty())
    text << tr("A capture file that another computer may still be writing is in the folder: the folder's file system "
               "cannot say whether its writer has ended. It is left where it is:") +
                QLatin1Char('\n') + unsure.join(QLatin1Char('\n'));
  KVToolAsk().information(this, recovered.isEmpty() ? tr("Cut-off File Kept") : tr("Capture Recovered"),
                          text.join(QStringLiteral("\n\n")));
}

void KVDSDvGrabDlg::avoidCutOffName()
{
  // A take cut off is recovered under the name, and one that another
  // program (or machine) writes now takes it when it is done: either way
  // the name is not free.
  for (const QFileInfo& fi : entriesOfName(captureDir(), captureName())) {
    if (!isWriterTemporary(fi.fileName())) continue;
    proposeNextName();
    return;
  }
}

QString KVDSDvGrabDlg::folderProblem() const { return KVToolFolderProblem(captureDir()); }

void KVDSDvGrabDlg::tellFolderProblem()
{
  const QString problem = folderProblem();
  if (problem.isEmpty() || m_folderProblemTold == captureDir()) {
    if (problem.isEmpty()) m_folderProblemTold.clear();
    return;
  }
  m_folderProblemTold = captureDir();
  KVToolAsk().ask(KVToolAsker::Warning, this, tr("Capture Folder"), problem, QMessageBox::Ok, QMessageBox::NoButton,
                  QMessageBox::NoButton);
}

QString KVDSDvGrabDlg::writeFailureText()
{
  // A folder renamed or removed while the take ran is named: its disk's
  // room cannot even be asked.
  const QString folder = KVToolFolderProblem(m_captureDirInUse.isEmpty() ? captureDir() : m_captureDirInUse);
  if (!folder.isEmpty()) return folder + QLatin1Char(' ') + tr("The capture has been stopped.");
  // A write that failed where the disk has no time left failed for want of
  // room, and is told so.
  if (diskSeconds() <= 0) return tr("The capture has been stopped because the disk space was exhausted");
  return tr("The capture file could not be written.") + QLatin1Char(' ') + tr("The capture has been stopped.");
}

void KVDSDvGrabDlg::showNoDevice(bool show)
{
  mpNoDeviceLbl->setVisible(show);
  mpCaptureDeviceCombo->setItemData(0, show ? KVToolNoDeviceText() : QVariant(), Qt::ToolTipRole);
}

// --- record tick and timer --------------------------------------------------------------------

void KVDSDvGrabDlg::slotStartHDDRecTimer() { mpHDDRecTimer->start(1000); }
void KVDSDvGrabDlg::slotStopHDDRecTimer() { mpHDDRecTimer->stop(); }
void KVDSDvGrabDlg::slotHDDRecTimerStartTime() { m_recordStartTime = now(); }
void KVDSDvGrabDlg::slotHDDRecTimerStopTime() { m_recordStartTime = 0; }
void KVDSDvGrabDlg::slotEnableHDDRecTimer(bool) {}
void KVDSDvGrabDlg::slotEnableHDDRecSceneDetect(bool) {}

int64_t KVDSDvGrabDlg::diskSeconds() const
{
  const int64_t disk = bytesToSeconds(freeBytes(captureDir()) - kDiskReserve, streamRate()) - kDiskMarginSeconds;
  return disk < 0 ? 0 : disk;
}

void KVDSDvGrabDlg::slotHDDRecTimer()
{
  const time_t t = now();
  const int64_t elapsed = m_recordStartTime != 0 ? int64_t(t - m_recordStartTime) : 0;
  const int64_t disk = diskSeconds();
  int64_t remaining = disk;
  bool diskLimit = true;
  if (mpHDDRecTimerCheck->isChecked()) {
    remaining = m_timerDuration - elapsed;
    diskLimit = false;
    if (disk < remaining) {
      remaining = disk;
      diskLimit = true;
    }
  }
  mpHDDRecTimeElapsedDispLbl->setText(clockText(elapsed));
  // A tick that comes late shows the limit reached, not a time below zero.
  mpHDDRecTimeRemainDispLbl->setText(clockText(remaining > 0 ? remaining : 0));
  mpHDDRecTimeAvailDispLbl->setText(durationText(disk));
  const QColor colour = diskLimit ? QColor(255, 0, 0) : QColor(0, 0, 0);
  setForeground(mpHDDRecTimeRemainDispLbl, colour);
  setForeground(mpHDDRecTimeRemainLbl, colour);

  if (m_recordStartTime != 0 && remaining <= 0) {
    // One box tells why the take ended, and, where its file could not be
    // written whole, which files keep its frames.
    m_stopTellsUser = true;
    slotHDDRecStop();
    m_stopTellsUser = false;
    // A folder gone away leaves no room to ask for: it is named instead.
    const QString gone = diskLimit ? KVToolFolderProblem(m_captureDirInUse) : QString();
    const QString why = !gone.isEmpty() ? gone + QLatin1Char(' ') + tr("The capture has been stopped.")
                        : diskLimit     ? tr("The capture has been stopped because the disk space was exhausted")
                                        : tr("The capture has been stopped because the timer had expired");
    if (m_takeIncomplete) tellCaptureFailure(why);
    else KVToolAsk().information(this, tr("Capture Stopped"), why);
  }
}

void KVDSDvGrabDlg::slotHDDRecTimerSpinChange(int)
{
  if (m_timerSpinGuard) return;
  m_timerSpinGuard = true;
  const int h = mpHDDRecTimerHrsSpin->value();
  const int m = mpHDDRecTimerMinSpin->value();
  const int s = mpHDDRecTimerSecSpin->value();
  const int32_t total = h * 3600 + m * 60 + s;
  const bool accepted = m_recordState != 2 || int64_t(total) >= int64_t(now() - m_recordStartTime) + 30 ||
                        h > m_timerHours || m > m_timerMinutes || s > m_timerSeconds;
  if (accepted) {
    m_timerHours = h;
    m_timerMinutes = m;
    m_timerSeconds = s;
    m_timerDuration = total;
  } else {
    int hours = m_timerHours, minutes = m_timerMinutes, seconds = m_timerSeconds;
    minutes += seconds / 60;
    seconds %= 60;
    hours += minutes / 60;
    minutes %= 60;
    const std::pair<QSpinBox*, int> back[] = {
        {mpHDDRecTimerHrsSpin, hours}, {mpHDDRecTimerMinSpin, minutes}, {mpHDDRecTimerSecSpin, seconds}};
    for (const auto& [box, value] : back) {
      const QSignalBlocker block(box);
      box->setValue(value);
      box->clearFocus();
    }
  }
  m_timerSpinGuard = false;
}

// --- remote control ---------------------------------------------------------------------------

void KVDSDvGrabDlg::remoteCommand(long mode, long state, uint32_t enable, uint32_t on, int32_t remoteState)
{
  m_remoteCommandGuard = true;
  facSetCamState(mode, state);
  setRemoteButtons(kAll, enable, on, kAll);
  m_remoteState = remoteState;
  m_remoteCommandGuard = false;
}

void KVDSDvGrabDlg::slotRCPause(bool)
{
  if (m_remoteState == 2) remoteCommand(kAvcPlay, kAvcPlayForward, kAll & ~kPlay, kPlay, 1);
  else remoteCommand(kModeFreeze, 0, kAll & ~kPause, kPause, 2);
}

void KVDSDvGrabDlg::slotRCPlay(bool) { remoteCommand(kAvcPlay, kAvcPlayForward, kAll & ~kPlay, kPlay, 1); }

void KVDSDvGrabDlg::slotRCStop(bool)
{
  remoteCommand(kModeStop, 0, kAll & ~kStop, kStop, 0);
  // Stopping the tape ends a recording.
  if (m_recordState == 2) slotHDDRecStop();
}

void KVDSDvGrabDlg::slotRCRew(bool)
{
  const bool moving = m_remoteState == 1 || m_remoteState == 2 || m_remoteState == 5;
  remoteCommand(moving ? kModeFastestRev : kModeRew, 0, kAll & ~kRew, kRew, moving ? 5 : 4);
}

void KVDSDvGrabDlg::slotRCFFwd(bool)
{
  const bool moving = m_remoteState == 1 || m_remoteState == 2 || m_remoteState == 5;
  remoteCommand(moving ? kModeFastestFwd : kModeFF, 0, kAll & ~kFFwd, kFFwd, moving ? 5 : 4);
}

void KVDSDvGrabDlg::slotRCFrameRev() { remoteCommand(kModeStepRev, 0, kAll, 0, 2); }
void KVDSDvGrabDlg::slotRCFrameFwd() { remoteCommand(kModeStepFwd, 0, kAll, 0, 2); }

void KVDSDvGrabDlg::slotShowRC()
{
  if (m_graph.deviceClass == 2) setRemoteButtons(kAll, kAll, 0, kAll);
  else setRemoteButtons(kAll, 0, 0, 0);
}

void KVDSDvGrabDlg::slotSetRCState(long mode, long state)
{
  if (m_remoteCommandGuard) return;
  if (mode == m_lastTransportMode && state == m_lastTransportState) return;
  struct Row {
    long mode;
    std::initializer_list<long> states;
    uint32_t enable, on;
    int32_t remote;
  };
  static const Row rows[] = {
      {0x30C1, {0x60}, 0, 0, 0},
      {0x30C3, {0x31, 0x3F}, kAll & ~kFFwd, kFFwd, 5},
      {0x30C3, {0x38, 0x48, 0x65, 0x75}, kAll & ~kPlay, kPlay, 1},
      {0x30C3, {0x41, 0x4F}, kAll & ~kRew, kRew, 5},
      {0x30C3, {0x6D, 0x7D}, kAll & ~kPause, kPause, 2},
      {0x30C4, {0x30, 0x31}, 0, 0, 0},
      {0x30C4, {0x45, 0x65}, kAll & ~kRew, kRew, 4},
      {0x30C4, {0x60}, kAll & ~kStop, kStop, 0},
      {0x30C4, {0x75}, kAll & ~kFFwd, kFFwd, 4},
  };
  for (const Row& r : rows) {
    if (r.mode != mode || std::find(r.states.begin(), r.states.end(), state) == r.states.end()) continue;
    setRemoteButtons(kAll, r.enable, r.on, kAll);
    m_remoteState = r.remote;
    break;
  }
  m_lastTransportMode = int32_t(mode);
  m_lastTransportState = int32_t(state);
  // The tape stopping ends a recording.
  if (m_remoteState == 0 && m_previousRemoteState != 0 && m_recordState == 2) {
    m_previousRemoteState = 0;
    // The report comes straight from the device filter, which ending the
    // recording deletes: the recording ends once the report is delivered.
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (m_recordState == 2) transOnStopRec();
        },
        Qt::QueuedConnection);
  }
  m_previousRemoteState = m_remoteState;
}

void KVDSDvGrabDlg::slotSetRCTimecode(long packed) { slotSetRCTimecode(timecodeText(packed)); }
void KVDSDvGrabDlg::slotSetRCTimecode(const QString& text) { mpRCTimecodeDispLbl->setText(text); }

// --- video properties -------------------------------------------------------------------------

void KVDSDvGrabDlg::slotShowAVP()
{
  const std::tuple<long, QSlider*, QLabel*> sliders[] = {{1, mpAVPBrightnessSlider, mpAVPBrightnessLbl},
                                                        {2, mpAVPContrastSlider, mpAVPContrastLbl},
                                                        {3, mpAVPHueSlider, mpAVPHueLbl},
                                                        {4, mpAVPSaturationSlider, mpAVPSaturationLbl},
                                                        {6, mpAVPVolumeSlider, mpAVPVolumeLbl}};
  for (const auto& [id, s, l] : sliders) {
    long value = 0, minimum = 0, maximum = 0;
    if (facGetAVProperty(id, value, minimum, maximum)) {
      const QSignalBlocker block(s);
      s->setRange(int(minimum), int(maximum));
      s->setValue(int(value));
      s->show();
      l->show();
    } else {
      s->hide();
      l->hide();
    }
  }
  long current = 0, offered = 0, third = 0;
  if (facGetAVProperty(5, current, offered, third)) {
    const QSignalBlocker block(mpAVPSourceSelectCombo);
    mpAVPSourceSelectCombo->clear();
    if (offered & 1) mpAVPSourceSelectCombo->addItem(tr("Composite"));
    if (offered & 2) mpAVPSourceSelectCombo->addItem(tr("S-Video"));
    const QString chosen = (current & 1) ? tr("Composite") : (current & 2) ? tr("S-Video") : QString();
    const int row = chosen.isEmpty() ? -1 : mpAVPSourceSelectCombo->findText(chosen);
    if (row >= 0) mpAVPSourceSelectCombo->setCurrentIndex(row);
    mpAVPSourceSelectCombo->show();
    mpAVPSourceSelectLbl->show();
  } else {
    mpAVPSourceSelectCombo->hide();
    mpAVPSourceSelectLbl->hide();
  }
}

void KVDSDvGrabDlg::slotAVPBrightness(int value) { facSetAVProperty(1, value); }
void KVDSDvGrabDlg::slotAVPContrast(int value) { facSetAVProperty(2, value); }
void KVDSDvGrabDlg::slotAVPHue(int value) { facSetAVProperty(3, value); }
void KVDSDvGrabDlg::slotAVPSaturation(int value) { facSetAVProperty(4, value); }
void KVDSDvGrabDlg::slotAVPVolume(int value) { facSetAVProperty(6, value); }

void KVDSDvGrabDlg::slotSelectAVPSource(const QString& text)
{
  facSetAVProperty(5, text == tr("S-Video") ? 2 : 1);
}
