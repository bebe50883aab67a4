// The capture window: its construction in one pass (widgets, settings,
// layouts, connections), its settings file, its keys and its lifetime.
#include "kvdsdvgrabdlg.h"

#include "kvconfig.h"
#include "kvindicator.h"
#include "kvtoolhost.h"
#include "kvtoolicons.h"
#include "kvtooltexts.h"
#include "kvtoolwidgets.h"
#include "kvtoolwindow.h"
#include "kvtoolasker.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

using namespace kvtool;

namespace {

// The window translates them in its own context.
const char* const kSplitRows[] = {
    QT_TRANSLATE_NOOP("KVDSDvGrabDlg", "4 GB"),   QT_TRANSLATE_NOOP("KVDSDvGrabDlg", "2 GB"),
    QT_TRANSLATE_NOOP("KVDSDvGrabDlg", "800 MB"), QT_TRANSLATE_NOOP("KVDSDvGrabDlg", "700 MB"),
    QT_TRANSLATE_NOOP("KVDSDvGrabDlg", "650 MB")};

} // namespace

// Without an instance m_settings stays empty, and readSettings, writeSettings and
// storeCaptureChoice all return at once, so such a window runs on its built-in values.
// CustomizeWindowHint switches off the platform's default title bar, so just the title, system
// menu and close hints named here are asked for.
KVDSDvGrabDlg::KVDSDvGrabDlg(int indicator, KLInstance* instance, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      m_toolInstance(instance), m_indicator(indicator)
{
  setObjectName(QStringLiteral("KVDSDvGrabDlg"));
  setModal(false);
  // Closing the window also deletes it, so the destructor is where the tool's run ends. The window
  // therefore has to live on the heap, and a pointer kept elsewhere dangles once it is closed.
  setAttribute(Qt::WA_DeleteOnClose);

  slotSetCaption();
  setFocusPolicy(Qt::ClickFocus);
  setWindowIcon(QPixmap(kv_window_xpm));

  if (m_toolInstance) {
    m_homeFolder = KVToolHostFolder(m_toolInstance, 0);
    // The byte array is a named variable so that the pointer handed to QConfig stays valid for the
    // whole constructor call.
    const QByteArray path = (m_homeFolder + QStringLiteral("/kv_capture.ini")).toLocal8Bit();
    m_settings = std::make_unique<QConfig>(path.constData());
    // The group stays current from here on, so the read and write helpers below name just a key.
    m_settings->setGroup(QStringLiteral("Capture"));
  }

  // The order matters. readSettings puts values into widgets, so they must exist, and it runs
  // before connectSignals so that restoring a check box or spin box starts none of the window's
  // slots on a half-built window.
  buildWidgets();
  readSettings();
  buildLayouts();
  connectSignals();
  setMinimumSize(320, 240);
}

// Writes no settings: that is done on the hide path of setVisible. The child widgets and the timer
// are still alive in this body, because Qt deletes them later, in the base class destructors.
KVDSDvGrabDlg::~KVDSDvGrabDlg()
{
  // Runs first, while the row names, the indicator and the instance are all still in place.
  // Virtual calls made from here on reach this class's own versions, since anything derived is
  // already gone.
  facKillOff();
  delete m_graph.names;
  // deviceRowNames() hands this pointer out, so it is cleared together with the delete; a map
  // fetched earlier must not be used any more.
  m_graph.names = nullptr;
  // The lock is given back before the run is reported as ended; -1 then marks that none is held.
  KVIndicatorRelease(m_indicator);
  m_indicator = -1;
  // The member is cleared before KVToolExit is called, so code that asks toolInstance() during
  // that call gets null instead of an instance whose run is ending.
  KLInstance* instance = m_toolInstance;
  m_toolInstance = nullptr;
  KVToolExit(instance);
}

// Creates the controls as children of the window, which frees them. Nothing is placed or connected
// yet. Object names repeat the member names, so a control can be found with findChild; renaming
// one means renaming both.
void KVDSDvGrabDlg::buildWidgets()
{
  mpVideoPreviewWidget = new QWidget(this);
  mpVideoPreviewWidget->setObjectName(QStringLiteral("mpVideoPreviewWidget"));
  QPalette black = mpVideoPreviewWidget->palette();
  black.setColor(QPalette::Window, Qt::black);
  mpVideoPreviewWidget->setPalette(black);
  // A plain child widget does not paint its own background by default; without this the black set
  // in the palette would not show.
  mpVideoPreviewWidget->setAutoFillBackground(true);
  mpVideoPreviewWidget->setMinimumSize(400, 300);
  mpVideoPreviewWidget->setMaximumSize(400, 300);
  // Over the black preview while no device is listed.
  mpNoDeviceLbl = new QLabel(KVToolNoDeviceText(), mpVideoPreviewWidget);
  mpNoDeviceLbl->setObjectName(QStringLiteral("mpNoDeviceLbl"));
  mpNoDeviceLbl->setWordWrap(true);
  mpNoDeviceLbl->setAlignment(Qt::AlignCenter);
  // The label is in no layout, so its place is worked out by hand from the fixed preview size: 20
  // + 360 + 20 = 400 wide and 20 + 260 + 20 = 300 high. A change of the preview size has to be
  // carried over here.
  mpNoDeviceLbl->setGeometry(20, 20, 360, 260);
  QPalette white = mpNoDeviceLbl->palette();
  white.setColor(QPalette::WindowText, Qt::white);
  mpNoDeviceLbl->setPalette(white);
  // Hidden explicitly, because Qt shows children along with their parent unless they were hidden
  // by a call of their own.
  mpNoDeviceLbl->hide();

  mpHDDRecTitleLbl = label(this, "mpHDDRecTitleLbl", tr("Captured"));
  mpHDDRecStartBtn = iconButton(this, "mpHDDRecStartBtn", kv_record_xpm);
  mpHDDRecStartBtn->setFixedSize(40, 26);
  // Checkable, so the button itself shows whether it is on; the stop button below is a plain push
  // button. connectSignals follows this split with toggled for the one kind and clicked for the
  // other.
  mpHDDRecStartBtn->setCheckable(true);
  mpHDDRecStopBtn = iconButton(this, "mpHDDRecStopBtn", kv_stop_xpm);
  mpHDDRecStopBtn->setFixedSize(40, 26);
  mpHDDRecTimeElapsedDispLbl = label(this, "mpHDDRecTimeElapsedDispLbl", QStringLiteral("00:00:00"));
  mpRCTitleLbl = label(this, "mpRCTitleLbl", tr("Remote"));
  mpRCPauseBtn = iconButton(this, "mpRCPauseBtn", kv_pause_xpm);
  mpRCPauseBtn->setFixedSize(26, 26);
  mpRCPauseBtn->setCheckable(true);
  mpRCPlayBtn = iconButton(this, "mpRCPlayBtn", kv_play_xpm);
  // A range instead of a fixed size: this button spans three grid columns in buildLayouts and may
  // grow with them up to 88 pixels.
  mpRCPlayBtn->setMinimumSize(26, 26);
  mpRCPlayBtn->setMaximumSize(88, 26);
  mpRCPlayBtn->setCheckable(true);
  mpRCStopBtn = iconButton(this, "mpRCStopBtn", kv_stop_xpm);
  mpRCStopBtn->setFixedSize(26, 26);
  mpRCStopBtn->setCheckable(true);
  mpRCRewBtn = iconButton(this, "mpRCRewBtn", kv_rewind_xpm);
  mpRCRewBtn->setFixedSize(26, 26);
  mpRCRewBtn->setCheckable(true);
  mpRCFFwdBtn = iconButton(this, "mpRCFFwdBtn", kv_ffwd_xpm);
  mpRCFFwdBtn->setFixedSize(26, 26);
  mpRCFFwdBtn->setCheckable(true);
  mpRCFrameRevBtn = iconButton(this, "mpRCFrameRevBtn", kv_stepback_xpm);
  mpRCFrameRevBtn->setFixedSize(26, 26);
  mpRCFrameFwdBtn = iconButton(this, "mpRCFrameFwdBtn", kv_stepfwd_xpm);
  mpRCFrameFwdBtn->setFixedSize(26, 26);
  mpRCTimecodeDispLbl = label(this, "mpRCTimecodeDispLbl", QStringLiteral("00:00:00:00"));

  mpCaptureTitleLbl = label(this, "mpCaptureTitleLbl", tr("Capture Settings"));
  mpCaptureDeviceCombo = combo(this, "mpCaptureDeviceCombo");
  mpCaptureDeviceRefreshBtn = new QPushButton(tr("Refresh"), this);
  mpCaptureDeviceRefreshBtn->setObjectName(QStringLiteral("mpCaptureDeviceRefreshBtn"));
  mpCaptureDeviceLbl = label(this, "mpCaptureDeviceLbl", tr("Device"));
  mpCaptureStandardCombo = combo(this, "mpCaptureStandardCombo", {tr("NTSC"), tr("PAL")});
  // Neither the video standard nor the setup is among the stored settings, so a new window is
  // built with the first row of each.
  mpCaptureStandardCombo->setCurrentIndex(0);
  mpCaptureStandardLbl = label(this, "mpCaptureStandardLbl", tr("Video Standard"));
  mpCaptureCfgCombo = combo(this, "mpCaptureCfgCombo", {tr("DV")});
  mpCaptureCfgLbl = label(this, "mpCaptureCfgLbl", tr("Setup"));
  mpCaptureDirCombo = combo(this, "mpCaptureDirCombo");
  mpCaptureDirBrowseBtn = new QPushButton(tr("Browse"), this);
  mpCaptureDirBrowseBtn->setObjectName(QStringLiteral("mpCaptureDirBrowseBtn"));
  mpCaptureDirLbl = label(this, "mpCaptureDirLbl", tr("Capture Dir"));
  mpCaptureFileCombo = combo(this, "mpCaptureFileCombo");
  mpCaptureFileBrowseBtn = new QPushButton(tr("Browse"), this);
  mpCaptureFileBrowseBtn->setObjectName(QStringLiteral("mpCaptureFileBrowseBtn"));
  mpCaptureFileLbl = label(this, "mpCaptureFileLbl", tr("Capture File"));
  mpCaptureInfoDispLbl = label(this, "mpCaptureInfoDispLbl", QString());
  mpCaptureInfoLbl = label(this, "mpCaptureInfoLbl", tr("Info"));
  mpHDDRecTimerTitleLbl = label(this, "mpHDDRecTimerTitleLbl", tr("Timer"));
  mpHDDRecTimer = new QTimer(this);
  mpHDDRecTimer->setObjectName(QStringLiteral("mpHDDRecTimer"));
  // Only the interval is set here, one tick per second; the timer is not started.
  mpHDDRecTimer->setInterval(1000);
  mpHDDRecTimerCheck = new QCheckBox(this);
  mpHDDRecTimerCheck->setObjectName(QStringLiteral("mpHDDRecTimerCheck"));
  mpHDDRecTimerHrsSpin = spin(this, "mpHDDRecTimerHrsSpin", 99);
  mpHDDRecTimerHrsLbl = label(this, "mpHDDRecTimerHrsLbl", tr("H"));
  mpHDDRecTimerMinSpin = spin(this, "mpHDDRecTimerMinSpin", 59);
  mpHDDRecTimerMinLbl = label(this, "mpHDDRecTimerMinLbl", tr("M"));
  mpHDDRecTimerSecSpin = spin(this, "mpHDDRecTimerSecSpin", 59);
  mpHDDRecTimerSecLbl = label(this, "mpHDDRecTimerSecLbl", tr("S"));
  mpHDDRecTimeRemainDispLbl = label(this, "mpHDDRecTimeRemainDispLbl", QStringLiteral("00:00:00"));
  mpHDDRecTimeRemainLbl = label(this, "mpHDDRecTimeRemainLbl", tr("Record Time remaining"));
  mpHDDRecTimeAvailDispLbl = label(this, "mpHDDRecTimeAvailDispLbl", QStringLiteral("0 sec"));
  mpHDDRecTimeAvailLbl = label(this, "mpHDDRecTimeAvailLbl", tr("Disk Time available"));
  mpHDDRecSplitSizeLbl = label(this, "mpHDDRecSplitSizeLbl", tr("File Split Size"));
  QStringList splitRows;
  for (const char* row : kSplitRows) splitRows << tr(row);
  // The row number is what writeSettings stores under "Split", so the order of kSplitRows is part
  // of the settings format. Inserting or moving a row changes what an already stored number means.
  mpHDDRecSplitSizeCombo = combo(this, "mpHDDRecSplitSizeCombo", splitRows);
  mpHDDRecSceneDetectLbl = label(this, "mpHDDRecSceneDetectLbl", tr("DV Scene Detection"));
  mpHDDRecSceneDetectCheck = new QCheckBox(tr("enabled"), this);
  mpHDDRecSceneDetectCheck->setObjectName(QStringLiteral("mpHDDRecSceneDetectCheck"));
  mpAVPBrightnessSlider = slider(this, "mpAVPBrightnessSlider");
  mpAVPBrightnessLbl = label(this, "mpAVPBrightnessLbl", tr("Brightness"));
  mpAVPContrastSlider = slider(this, "mpAVPContrastSlider");
  mpAVPContrastLbl = label(this, "mpAVPContrastLbl", tr("Contrast"));
  mpAVPHueSlider = slider(this, "mpAVPHueSlider");
  mpAVPHueLbl = label(this, "mpAVPHueLbl", tr("Hue"));
  mpAVPSaturationSlider = slider(this, "mpAVPSaturationSlider");
  mpAVPSaturationLbl = label(this, "mpAVPSaturationLbl", tr("Saturation"));
  mpAVPVolumeSlider = slider(this, "mpAVPVolumeSlider");
  mpAVPVolumeLbl = label(this, "mpAVPVolumeLbl", tr("Audio Gain"));
  mpAVPSourceSelectCombo = combo(this, "mpAVPSourceSelectCombo", {tr("Composite"), tr("S-Video")});
  mpAVPSourceSelectLbl = label(this, "mpAVPSourceSelectLbl", tr("Source"));
}

// Returns early without settings; the folder and file lists then stay empty and the timer duration
// stays 0.
void KVDSDvGrabDlg::readSettings()
{
  if (!m_settings) return;
  // The fallback counts only when the key is absent; a key that is there wins, whatever its text.
  auto value = [this](const char* key, const QString& fallback) {
    const QString k = QLatin1String(key);
    return m_settings->hasKey(k) ? m_settings->readEntry(k) : fallback;
  };
  // Text that is no number reads as 0.
  auto number = [&](const char* key, const char* fallback) { return value(key, QLatin1String(fallback)).toInt(); };
  // Only the exact texts "true" and "1" switch a box on; any other text, "TRUE" included, reads as
  // off.
  auto checked = [&](const char* key) {
    const QString v = value(key, QStringLiteral("0"));
    return v == QLatin1String("true") || v == QLatin1String("1");
  };

  // A PosX of -1, also assumed when the key is absent, means that no geometry was stored; the
  // other three values are then not looked at and the window keeps its default place. setGeometry
  // and the geometry() used in writeSettings both leave out the window frame, so the window does
  // not creep from one run to the next.
  if (value("PosX", QStringLiteral("-1")) != QLatin1String("-1"))
    setGeometry(number("PosX", "-1"), number("PosY", "0"), number("SizeX", "400"), number("SizeY", "300"));
  // Only the name is restored; the device list is not filled here.
  m_deviceName = value("Device", QString());
  // The first item added to an empty combo box becomes its current one, so currentText() gives the
  // stored folder at once. The file name below relies on the same.
  mpCaptureDirCombo->addItem(value("Dir", m_homeFolder));
  mpCaptureFileCombo->addItem(value("File", QStringLiteral("capture0001")));
  mpHDDRecTimerCheck->setChecked(checked("Timer"));
  mpHDDRecTimerHrsSpin->setValue(number("TmrHrs", "2"));
  mpHDDRecTimerMinSpin->setValue(number("TmrMin", "0"));
  mpHDDRecTimerSecSpin->setValue(number("TmrSec", "0"));
  // The timer as a change of the spin boxes would have accepted it.
  m_timerHours = mpHDDRecTimerHrsSpin->value();
  // Read back from the boxes and not from the file, because setValue clamps to the box's range. A
  // stored "TmrMin" of 75 therefore counts as the box's maximum, and the fields agree with what
  // the user sees.
  m_timerMinutes = mpHDDRecTimerMinSpin->value();
  m_timerSeconds = mpHDDRecTimerSecSpin->value();
  // The duration is in seconds: the default of 2 h 0 min 0 s gives 2 * 3600 = 7200, and 1 h 30 min
  // 15 s gives 3600 + 1800 + 15 = 5415.
  m_timerDuration = m_timerHours * 3600 + m_timerMinutes * 60 + m_timerSeconds;
  // A row the list does not have leaves the first one chosen.
  const int split = number("Split", "0");
  // Qt clears the selection when it is given a row that does not exist, hence the check. With five
  // rows, 0 to 4 are accepted.
  if (split >= 0 && split < mpHDDRecSplitSizeCombo->count()) mpHDDRecSplitSizeCombo->setCurrentIndex(split);
  mpHDDRecSceneDetectCheck->setChecked(checked("Scene"));
}

// Moves the finished controls into framed panels, preview and buttons on the left and settings on
// the right. The frames become their parents, so from then on a control is freed, shown and hidden
// with its frame.
void KVDSDvGrabDlg::buildLayouts()
{
  columns(this, pMainLayout, pLeftLayout, pRightLayout);

  previewPanel(this, "pHDDRCDispFrame", QFrame::Panel | QFrame::Raised, "pHDDRCDispLayout", pHDDRCDispFrame,
               pHDDRCDispLayout);
  pHDDRCDispLayout->addWidget(into(pHDDRCDispFrame, mpHDDRecTitleLbl), 0, 0);
  pHDDRCDispLayout->addWidget(into(pHDDRCDispFrame, mpHDDRecTimeElapsedDispLbl), 0, 1);
  pHDDRCDispLayout->addWidget(into(pHDDRCDispFrame, mpRCTitleLbl), 0, 3);
  pHDDRCDispLayout->addWidget(into(pHDDRCDispFrame, mpRCTimecodeDispLbl), 0, 4);
  // Column 2 holds nothing and takes all spare width, which keeps the recording's labels at the
  // left edge and the tape's at the right.
  pHDDRCDispLayout->setColumnStretch(2, 1);

  previewPanel(this, "pHDDRCBtnFrame", QFrame::Panel | QFrame::Sunken, "pHDDRCBtnLayout", pHDDRCBtnFrame,
               pHDDRCBtnLayout);
  pHDDRCBtnLayout->addWidget(into(pHDDRCBtnFrame, mpHDDRecStartBtn), 0, 0);
  pHDDRCBtnLayout->addWidget(into(pHDDRCBtnFrame, mpRCPauseBtn), 0, 2);
  pHDDRCBtnLayout->addWidget(into(pHDDRCBtnFrame, mpRCStopBtn), 0, 3);
  // Covers columns 4 to 6 of the top row; the two frame-step buttons sit beneath it in columns 5
  // and 6.
  pHDDRCBtnLayout->addWidget(into(pHDDRCBtnFrame, mpRCPlayBtn), 0, 4, 1, 3);
  pHDDRCBtnLayout->addWidget(into(pHDDRCBtnFrame, mpHDDRecStopBtn), 1, 0);
  pHDDRCBtnLayout->addWidget(into(pHDDRCBtnFrame, mpRCRewBtn), 1, 2);
  pHDDRCBtnLayout->addWidget(into(pHDDRCBtnFrame, mpRCFFwdBtn), 1, 3);
  pHDDRCBtnLayout->addWidget(into(pHDDRCBtnFrame, mpRCFrameRevBtn), 1, 5);
  pHDDRCBtnLayout->addWidget(into(pHDDRCBtnFrame, mpRCFrameFwdBtn), 1, 6);
  // The empty column 1 separates the record buttons from the tape buttons, and the empty row 2
  // takes spare height so that both rows stay at the top.
  pHDDRCBtnLayout->setColumnStretch(1, 1);
  pHDDRCBtnLayout->setRowStretch(2, 1);

  pLeftLayout->addWidget(mpVideoPreviewWidget);
  pLeftLayout->addWidget(pHDDRCDispFrame);
  pLeftLayout->addWidget(pHDDRCBtnFrame);

  pCapInfoFrame = frame(this, "pCapInfoFrame", QFrame::Panel | QFrame::Sunken);
  pCapInfoLayout = grid(pCapInfoFrame, "pCapInfoLayout", 5, 5);
  pCapInfoLayout->addWidget(into(pCapInfoFrame, mpCaptureInfoLbl), 0, 0);
  pCapInfoLayout->addWidget(into(pCapInfoFrame, mpCaptureInfoDispLbl), 0, 1);
  pCapInfoLayout->setColumnStretch(1, 1);

  pCapSettingsFrame = frame(this, "pCapSettingsFrame", QFrame::Panel | QFrame::Raised);
  pCapSettingsLayout = grid(pCapSettingsFrame, "pCapSettingsLayout", 5, 5);
  QGridLayout* g = pCapSettingsLayout;
  QFrame* f = pCapSettingsFrame;
  // Draws a dividing line over all three columns. The line uses up a grid row of its own, which is
  // why the row numbers of the controls skip 2, 4, 8, 11 and 14.
  auto line = [&](const char* name, int row) {
    g->addWidget(frame(f, name, QFrame::HLine | QFrame::Raised), row, 0, 1, 3);
  };
  g->addWidget(into(f, mpCaptureStandardLbl), 0, 0);
  g->addWidget(into(f, mpCaptureStandardCombo), 0, 1);
  g->addWidget(into(f, mpCaptureCfgLbl), 1, 0);
  g->addWidget(into(f, mpCaptureCfgCombo), 1, 1);
  line("pLineFrame1", 2);
  g->addWidget(into(f, mpCaptureDeviceLbl), 3, 0);
  g->addWidget(into(f, mpCaptureDeviceCombo), 3, 1);
  g->addWidget(into(f, mpCaptureDeviceRefreshBtn), 3, 2);
  line("pLineFrame2", 4);
  g->addWidget(into(f, mpCaptureDirLbl), 5, 0);
  g->addWidget(into(f, mpCaptureDirCombo), 5, 1);
  g->addWidget(into(f, mpCaptureDirBrowseBtn), 5, 2);
  g->addWidget(into(f, mpCaptureFileLbl), 6, 0);
  g->addWidget(into(f, mpCaptureFileCombo), 6, 1);
  g->addWidget(into(f, mpCaptureFileBrowseBtn), 6, 2);
  g->addWidget(into(f, mpHDDRecTimeAvailLbl), 7, 0);
  g->addWidget(into(f, mpHDDRecTimeAvailDispLbl), 7, 1);
  line("pLineFrame3", 8);

  // Made without a parent; addLayout below hands it to the settings grid, which then owns it.
  pHDDRecTimerLayout = new QGridLayout;
  pHDDRecTimerLayout->setObjectName(QStringLiteral("pHDDRecTimerLayout"));
  pHDDRecTimerLayout->setSpacing(5);
  // The position in this array is the column, and the loop's 8 must match its length. The frame is
  // named for each control because the layout itself has no parent widget yet.
  QWidget* timerRow[] = {mpHDDRecTimerTitleLbl, mpHDDRecTimerCheck, mpHDDRecTimerHrsLbl,  mpHDDRecTimerHrsSpin,
                         mpHDDRecTimerMinLbl,   mpHDDRecTimerMinSpin, mpHDDRecTimerSecLbl, mpHDDRecTimerSecSpin};
  for (int c = 0; c < 8; ++c) pHDDRecTimerLayout->addWidget(into(f, timerRow[c]), 0, c);
  // The title takes the spare width, so the check box and the three boxes line up at the right.
  pHDDRecTimerLayout->setColumnStretch(0, 1);
  g->addLayout(pHDDRecTimerLayout, 9, 0, 1, 3);

  g->addWidget(into(f, mpHDDRecTimeRemainLbl), 10, 0);
  g->addWidget(into(f, mpHDDRecTimeRemainDispLbl), 10, 1);
  line("pLineFrame4", 11);
  g->addWidget(into(f, mpHDDRecSplitSizeLbl), 12, 0);
  g->addWidget(into(f, mpHDDRecSplitSizeCombo), 12, 1);
  g->addWidget(into(f, mpHDDRecSceneDetectLbl), 13, 0);
  g->addWidget(into(f, mpHDDRecSceneDetectCheck), 13, 1);
  line("pLineFrame5", 14);
  const std::pair<QWidget*, QWidget*> properties[] = {
      {mpAVPBrightnessLbl, mpAVPBrightnessSlider}, {mpAVPContrastLbl, mpAVPContrastSlider},
      {mpAVPHueLbl, mpAVPHueSlider},               {mpAVPSaturationLbl, mpAVPSaturationSlider},
      {mpAVPVolumeLbl, mpAVPVolumeSlider},         {mpAVPSourceSelectLbl, mpAVPSourceSelectCombo}};
  // The six pairs fill rows 15 to 20, and the empty row 21 below takes the spare height. One more
  // pair would land in row 21, so the stretch row would have to move to 22.
  int row = 15;
  for (const auto& [name, control] : properties) {
    g->addWidget(into(f, name), row, 0);
    g->addWidget(into(f, control), row, 1);
    ++row;
  }
  g->setColumnStretch(1, 1);
  g->setRowStretch(21, 1);

  pRightLayout->addWidget(pCapInfoFrame);
  pRightLayout->addWidget(mpCaptureTitleLbl);
  pRightLayout->addWidget(pCapSettingsFrame);
}

// Called last in the constructor, after the stored values are in place. The signals chosen differ
// in whether a change made by code also reaches the slot, so swapping one for a similar one
// changes behaviour.
void KVDSDvGrabDlg::connectSignals()
{
  // toggled is emitted for setChecked as well as for a click, so a slot on a checkable button also
  // runs when the window itself switches the button, with the new state as its argument.
  connect(mpHDDRecStartBtn, &QPushButton::toggled, this, &KVDSDvGrabDlg::slotHDDRecStart);
  connect(mpHDDRecStopBtn, &QPushButton::clicked, this, &KVDSDvGrabDlg::slotHDDRecStop);
  connect(mpRCPauseBtn, &QPushButton::toggled, this, &KVDSDvGrabDlg::slotRCPause);
  connect(mpRCPlayBtn, &QPushButton::toggled, this, &KVDSDvGrabDlg::slotRCPlay);
  connect(mpRCStopBtn, &QPushButton::toggled, this, &KVDSDvGrabDlg::slotRCStop);
  connect(mpRCRewBtn, &QPushButton::toggled, this, &KVDSDvGrabDlg::slotRCRew);
  connect(mpRCFFwdBtn, &QPushButton::toggled, this, &KVDSDvGrabDlg::slotRCFFwd);
  connect(mpRCFrameRevBtn, &QPushButton::clicked, this, &KVDSDvGrabDlg::slotRCFrameRev);
  connect(mpRCFrameFwdBtn, &QPushButton::clicked, this, &KVDSDvGrabDlg::slotRCFrameFwd);

  // activated reports only a choice by the user, and also when the same row is chosen again.
  // Filling a list or setting its row from code does not call these slots.
  connect(mpCaptureDeviceCombo, &QComboBox::activated, this, &KVDSDvGrabDlg::slotSelectCaptureDevice);
  connect(mpCaptureDeviceRefreshBtn, &QPushButton::clicked, this, &KVDSDvGrabDlg::slotRefreshCaptureDeviceList);
  connect(mpCaptureStandardCombo, &QComboBox::activated, this, &KVDSDvGrabDlg::slotSelectCaptureStandard);
  connect(mpCaptureCfgCombo, &QComboBox::activated, this, &KVDSDvGrabDlg::slotSelectCaptureCfg);
  connect(mpCaptureDirCombo, &QComboBox::activated, this, &KVDSDvGrabDlg::slotSelectCaptureDir);
  connect(mpCaptureDirBrowseBtn, &QPushButton::clicked, this, &KVDSDvGrabDlg::slotBrowseCaptureDir);
  connect(mpCaptureFileCombo, &QComboBox::activated, this, &KVDSDvGrabDlg::slotSelectCaptureFile);
  connect(mpCaptureFileBrowseBtn, &QPushButton::clicked, this, &KVDSDvGrabDlg::slotBrowseCaptureFile);
  connect(mpHDDRecTimer, &QTimer::timeout, this, &KVDSDvGrabDlg::slotHDDRecTimer);
  connect(mpHDDRecTimerCheck, &QCheckBox::toggled, this, &KVDSDvGrabDlg::slotEnableHDDRecTimer);
  // The three boxes share one slot. The value passed does not tell which box changed, and the
  // signal also comes when code sets a box to a new value.
  for (QSpinBox* s : {mpHDDRecTimerHrsSpin, mpHDDRecTimerMinSpin, mpHDDRecTimerSecSpin})
    connect(s, &QSpinBox::valueChanged, this, &KVDSDvGrabDlg::slotHDDRecTimerSpinChange);
  connect(mpHDDRecSceneDetectCheck, &QCheckBox::toggled, this, &KVDSDvGrabDlg::slotEnableHDDRecSceneDetect);
  // valueChanged also fires when code moves a slider, so setting a slider to a value read from the
  // device comes back through its slot.
  connect(mpAVPBrightnessSlider, &QSlider::valueChanged, this, &KVDSDvGrabDlg::slotAVPBrightness);
  connect(mpAVPContrastSlider, &QSlider::valueChanged, this, &KVDSDvGrabDlg::slotAVPContrast);
  connect(mpAVPHueSlider, &QSlider::valueChanged, this, &KVDSDvGrabDlg::slotAVPHue);
  connect(mpAVPSaturationSlider, &QSlider::valueChanged, this, &KVDSDvGrabDlg::slotAVPSaturation);
  connect(mpAVPVolumeSlider, &QSlider::valueChanged, this, &KVDSDvGrabDlg::slotAVPVolume);
  // Hands over the row's text and not its number; the text is the translated one that buildWidgets
  // put in the list.
  connect(mpAVPSourceSelectCombo, &QComboBox::textActivated, this, &KVDSDvGrabDlg::slotSelectAVPSource);
}

// The counterpart of readSettings: keys and value forms must match on both sides. Each entry is
// followed by its own sync, so a write cut short does not hold back the entries before it.
void KVDSDvGrabDlg::writeSettings()
{
  if (!m_settings) return;
  const QRect g = geometry();
  auto text = [this](const char* key, const QString& value) {
    m_settings->writeEntry(QLatin1String(key), value, true, false, false);
    m_settings->sync();
  };
  auto number = [&](const char* key, int value) { text(key, QString::number(value)); };
  auto flag = [this](const char* key, bool value) {
    m_settings->writeBoolEntry(QLatin1String(key), value, true, false, false);
    m_settings->sync();
  };
  number("PosX", g.x());
  number("PosY", g.y());
  number("SizeX", g.width());
  number("SizeY", g.height());
  // The three free texts go through KVToolSettingsLiteral while numbers and flags are written as
  // they are. storeCaptureChoice treats "Dir" and "File" the same way, as readSettings cannot tell
  // which of the two methods wrote them.
  text("Device", KVToolSettingsLiteral(m_deviceName));
  text("Dir", KVToolSettingsLiteral(mpCaptureDirCombo->currentText()));
  text("File", KVToolSettingsLiteral(mpCaptureFileCombo->currentText()));
  flag("Timer", mpHDDRecTimerCheck->isChecked());
  number("TmrHrs", mpHDDRecTimerHrsSpin->value());
  number("TmrMin", mpHDDRecTimerMinSpin->value());
  number("TmrSec", mpHDDRecTimerSecSpin->value());
  // Stores the row and not the size: 3 stands for "700 MB". With no row chosen this is -1, which
  // readSettings turns down, leaving the first row.
  number("Split", mpHDDRecSplitSizeCombo->currentIndex());
  flag("Scene", mpHDDRecSceneDetectCheck->isChecked());
  // Asked once, after the last entry, so the user gets at most one message for each hide.
  if (m_settings->syncFailed()) KVToolSettingsNotSaved(this, m_toolInstance, "kv_capture.ini");
}

void KVDSDvGrabDlg::storeCaptureChoice()
{
  if (!m_settings) return;
  // Quietly: closing the window writes every setting again and says so
  // when it cannot.
  for (const auto& [key, value] : {std::pair{"Dir", mpCaptureDirCombo->currentText()},
                                   std::pair{"File", mpCaptureFileCombo->currentText()}})
    m_settings->writeEntry(QLatin1String(key), KVToolSettingsLiteral(value), true, false, false);
  // One sync covers both entries, unlike in writeSettings.
  m_settings->sync();
}

// Qt sends show(), hide() and closing through this virtual method, so the workflow starts and ends
// here whichever way the window appears or goes.
void KVDSDvGrabDlg::setVisible(bool visible)
{
  // Whatever the workflow's shutdown meets, the choices are still kept.
  KVToolSetVisible(this, visible, &KVDSDvGrabDlg::transOnShow, &KVDSDvGrabDlg::transOnHide, &KVDSDvGrabDlg::writeSettings);
}

void KVDSDvGrabDlg::keyPressEvent(QKeyEvent* event)
{
  // The base class is not called here, so KVToolHelpKey decides what becomes of every key, Escape
  // included, which QDialog would otherwise take as a wish to close.
  KVToolHelpKey(event, m_toolInstance, this, "dv_capture_window");
}

void KVDSDvGrabDlg::slotSetCaption() { setWindowTitle(tr("Capture Tool")); }

void KVDSDvGrabDlg::slotSetCaption(const QString& text)
{
  // An empty text gives the bare title without the dash; "Tape 1" gives "Capture Tool - Tape 1" in
  // an untranslated program.
  setWindowTitle(text.isEmpty() ? tr("Capture Tool") : tr("Capture Tool") + QStringLiteral(" - ") + text);
}

void KVDSDvGrabDlg::slotShowMessage(const QString&) {}

int KVDSDvGrabRun(KLInstance* instance) { return KVToolRun<KVDSDvGrabDlg>(instance); }
