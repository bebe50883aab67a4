// The playback window: its construction in one pass (settings, widgets,
// layouts, connections), its settings file, its keys and its lifetime.
#include "kvdsdvtapedlg.h"

#include "kvconfig.h"
#include "kvindicator.h"
#include "kvtoolasker.h"
#include "kvtoolhost.h"
#include "kvtooltexts.h"
#include "kvtoolicons.h"
#include "kvtoolwidgets.h"
#include "kvtoolwindow.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>

using namespace kvtool;

// The window takes over the indicator, which its destructor releases. The instance may be null:
// then no settings file is opened, and readSettings and writeSettings return at once.
KVDSDvTapeDlg::KVDSDvTapeDlg(int indicator, KLInstance* instance, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      m_instance(instance), m_indicator(indicator)
{
  setObjectName(QStringLiteral("KVDSDvTapeDlg"));
  setModal(false);
  // Closing the window deletes the object, so it must be created with new, and a pointer kept
  // elsewhere dangles after the close.
  setAttribute(Qt::WA_DeleteOnClose);

  slotSetCaption();
  setFocusPolicy(Qt::ClickFocus);
  setWindowIcon(QPixmap(kv_window_xpm));

  // This comes before readSettings, which reads through m_settings and relies on the group chosen
  // here. writeSettings later uses the same object and group.
  if (m_instance) {
    const QByteArray path = (KVToolHostFolder(m_instance, 0) + QStringLiteral("/kv_playback.ini")).toLocal8Bit();
    m_settings = std::make_unique<QConfig>(path.constData());
    m_settings->setGroup(QStringLiteral("Playback"));
  }
  // The order matters: buildLayouts places the widgets that buildWidgets creates, and
  // connectSignals needs the buttons and combos to exist. Connecting last also means that no slot
  // runs while the widgets are being set up.
  readSettings();
  buildWidgets();
  buildLayouts();
  connectSignals();
  setMinimumSize(320, 240);
}

KVDSDvTapeDlg::~KVDSDvTapeDlg()
{
  // The graph is shut down first, while the preview widget still exists: Qt deletes the child
  // widgets only after this body has run. The name list goes after that.
  facKillOff();
  delete m_graph.names;
  m_graph.names = nullptr;
  KVIndicatorRelease(m_indicator);
  m_indicator = -1;
  // The member is cleared before the host is told, so KVToolExit gets the pointer from the local
  // copy. It stays the last step because the releases above belong to the same run.
  KLInstance* instance = m_instance;
  m_instance = nullptr;
  KVToolExit(instance);
}

void KVDSDvTapeDlg::readSettings()
{
  if (!m_settings) return;
  // The fallback applies only when the key is missing; a key with an empty value reads as empty
  // text. With only PosX=50 stored, the window opens at 50,0 with a size of 400 by 300. With no
  // PosX at all the fallback "-1" skips setGeometry, and Qt places the window.
  auto value = [this](const char* key, const char* fallback) {
    const QString k = QLatin1String(key);
    return m_settings->hasKey(k) ? m_settings->readEntry(k) : QLatin1String(fallback);
  };
  // Text that is no number reads as 0.
  if (value("PosX", "-1") != QLatin1String("-1"))
    setGeometry(value("PosX", "-1").toInt(), value("PosY", "0").toInt(), value("SizeX", "400").toInt(),
                value("SizeY", "300").toInt());
  // Only the name is kept here, because the device combo does not exist yet when the constructor
  // calls this method.
  m_deviceName = value("Device", "");
}

void KVDSDvTapeDlg::buildWidgets()
{
  mpVideoPreviewWidget = new QWidget(this);
  mpVideoPreviewWidget->setObjectName(QStringLiteral("mpVideoPreviewWidget"));
  QPalette black = mpVideoPreviewWidget->palette();
  black.setColor(QPalette::Window, Qt::black);
  mpVideoPreviewWidget->setPalette(black);
  // A plain child widget does not paint its palette background by itself; without this the black
  // would not show.
  mpVideoPreviewWidget->setAutoFillBackground(true);
  // Equal minimum and maximum fix the size at 400 by 300, which is why the two labels inside can
  // use constant coordinates instead of a layout.
  mpVideoPreviewWidget->setMinimumSize(400, 300);
  mpVideoPreviewWidget->setMaximumSize(400, 300);
  // The file's first picture while it does not play; the graph's video
  // covers the preview while it does.
  mpPreviewStillLbl = new QLabel(mpVideoPreviewWidget);
  mpPreviewStillLbl->setObjectName(QStringLiteral("mpPreviewStillLbl"));
  mpPreviewStillLbl->setGeometry(0, 0, 400, 300);
  mpPreviewStillLbl->setScaledContents(true);
  // An explicit hide keeps the label hidden when the window is shown; Qt would otherwise show it
  // along with its parent.
  mpPreviewStillLbl->hide();
  // Over the empty preview when the device list has no device, so that a
  // person does not take "-Select Device-" for a list still to be filled.
  mpNoDeviceLbl = new QLabel(KVToolNoDeviceText(), mpVideoPreviewWidget);
  mpNoDeviceLbl->setObjectName(QStringLiteral("mpNoDeviceLbl"));
  // The margin is 10 pixels on both sides: 10 + 380 + 10 makes the preview's width of 400.
  mpNoDeviceLbl->setGeometry(10, 0, 380, 300);
  mpNoDeviceLbl->setAlignment(Qt::AlignCenter);
  mpNoDeviceLbl->setWordWrap(true);
  QPalette white = mpNoDeviceLbl->palette();
  white.setColor(QPalette::WindowText, Qt::white);
  mpNoDeviceLbl->setPalette(white);
  mpNoDeviceLbl->hide();

  mpHDDPlayTitleLbl = label(this, "mpHDDPlayTitleLbl", tr("Playback"));
  mpRCTitleLbl = label(this, "mpRCTitleLbl", tr("Remote"));
  mpRCTimecodeDispLbl = label(this, "mpRCTimecodeDispLbl", QStringLiteral("00:00:00:00"));
  // The last argument decides which signal connectSignals uses: checkable buttons report through
  // toggled, the others through clicked. Keep both places in step when changing a button.
  auto button = [this](const char* name, const char* const* xpm, int width, bool toggle) {
    QPushButton* b = iconButton(this, name, xpm);
    b->setFixedSize(width, 26);
    b->setCheckable(toggle);
    return b;
  };
  mpHDDPlayStartBtn = button("mpHDDPlayStartBtn", kv_play_xpm, 40, true);
  mpHDDPlayStopBtn = button("mpHDDPlayStopBtn", kv_stop_xpm, 40, false);
  mpRCPauseBtn = button("mpRCPauseBtn", kv_pause_xpm, 26, true);
  mpRCStopBtn = button("mpRCStopBtn", kv_stop_xpm, 26, true);
  // Spans the three columns that hold record and the two frame buttons below it: 3 x 26 is 78, and
  // the other 10 leave room for two gaps of 5.
  mpRCPlayBtn = button("mpRCPlayBtn", kv_play_xpm, 88, true);
  mpRCRewBtn = button("mpRCRewBtn", kv_rewind_xpm, 26, true);
  mpRCFFwdBtn = button("mpRCFFwdBtn", kv_ffwd_xpm, 26, true);
  mpRCRecBtn = button("mpRCRecBtn", kv_record_xpm, 26, true);
  mpRCFrameRevBtn = button("mpRCFrameRevBtn", kv_stepback_xpm, 26, false);
  mpRCFrameFwdBtn = button("mpRCFrameFwdBtn", kv_stepfwd_xpm, 26, false);

  mpPlaybackTitleLbl = label(this, "mpPlaybackTitleLbl", tr("Playback Settings"));
  mpPlaybackDeviceLbl = label(this, "mpPlaybackDeviceLbl", tr("Device"));
  mpPlaybackDeviceCombo = combo(this, "mpPlaybackDeviceCombo");
  mpPlaybackDeviceRefreshBtn = new QPushButton(tr("Refresh"), this);
  mpPlaybackDeviceRefreshBtn->setObjectName(QStringLiteral("mpPlaybackDeviceRefreshBtn"));
  mpPlaybackFileLbl = label(this, "mpPlaybackFileLbl", tr("Playback File"));
  mpPlaybackFileCombo = combo(this, "mpPlaybackFileCombo");
  mpPlaybackFileBrowseBtn = new QPushButton(tr("Browse"), this);
  mpPlaybackFileBrowseBtn->setObjectName(QStringLiteral("mpPlaybackFileBrowseBtn"));
  // Room for a device's vendor and the end of a path, however short the
  // entries are when the window opens.
  for (QComboBox* c : {mpPlaybackDeviceCombo, mpPlaybackFileCombo}) {
    c->setMinimumContentsLength(24);
    // The width now follows from the 24 characters and not from the entries, so a long path added
    // later does not widen the settings column.
    c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  }
}

void KVDSDvTapeDlg::buildLayouts()
{
  columns(this, pMainLayout, pLeftLayout, pRightLayout);
  // The window never gets smaller than its widgets need, so that the fixed
  // preview never runs under the settings column (on a small screen the
  // toolkit would open the window narrower than that).
  pMainLayout->setSizeConstraint(QLayout::SetMinimumSize);

  previewPanel(this, "pHDDRCDispFrame", QFrame::Panel | QFrame::Raised, "pHDDRCDispLayout", pHDDRCDispFrame,
               pHDDRCDispLayout);
  // The widgets were created as children of the window; once in a frame's layout they belong to
  // that frame and move, show and hide with it.
  pHDDRCDispLayout->addWidget(into(pHDDRCDispFrame, mpHDDPlayTitleLbl), 0, 0);
  pHDDRCDispLayout->addWidget(into(pHDDRCDispFrame, mpRCTitleLbl), 0, 3);
  pHDDRCDispLayout->addWidget(into(pHDDRCDispFrame, mpRCTimecodeDispLbl), 0, 4);
  // Column 2 stays empty and takes the spare width, which pushes the remote title and the timecode
  // to the right edge.
  pHDDRCDispLayout->setColumnStretch(2, 1);

  previewPanel(this, "pHDDRCBtnFrame", QFrame::Panel | QFrame::Sunken, "pHDDRCBtnLayout", pHDDRCBtnFrame,
               pHDDRCBtnLayout);
  QGridLayout* b = pHDDRCBtnLayout;
  QFrame* bf = pHDDRCBtnFrame;
  b->addWidget(into(bf, mpHDDPlayStartBtn), 0, 0);
  b->addWidget(into(bf, mpHDDPlayStopBtn), 1, 0);
  b->addWidget(into(bf, mpRCPauseBtn), 0, 2);
  b->addWidget(into(bf, mpRCStopBtn), 0, 3);
  b->addWidget(into(bf, mpRCPlayBtn), 0, 4, 1, 3);
  b->addWidget(into(bf, mpRCRewBtn), 1, 2);
  b->addWidget(into(bf, mpRCFFwdBtn), 1, 3);
  b->addWidget(into(bf, mpRCRecBtn), 1, 4);
  b->addWidget(into(bf, mpRCFrameRevBtn), 1, 5);
  b->addWidget(into(bf, mpRCFrameFwdBtn), 1, 6);
  // The empty column 1 keeps the file buttons at the left and the tape buttons at the right; the
  // empty row 2 takes spare height, so the buttons stay at the top.
  b->setColumnStretch(1, 1);
  b->setRowStretch(2, 1);

  pLeftLayout->addWidget(mpVideoPreviewWidget);
  pLeftLayout->addWidget(pHDDRCDispFrame);
  pLeftLayout->addWidget(pHDDRCBtnFrame);

  pPlaySettingsFrame = frame(this, "pPlaySettingsFrame", QFrame::Panel | QFrame::Raised);
  pPlaySettingsLayout = grid(pPlaySettingsFrame, "pPlaySettingsLayout", 5, 5);
  QGridLayout* g = pPlaySettingsLayout;
  QFrame* f = pPlaySettingsFrame;
  g->addWidget(into(f, mpPlaybackDeviceLbl), 3, 0);
  g->addWidget(into(f, mpPlaybackDeviceCombo), 3, 1);
  g->addWidget(into(f, mpPlaybackDeviceRefreshBtn), 3, 2);
  g->addWidget(frame(f, "pLineFrame2", QFrame::HLine | QFrame::Raised), 4, 0, 1, 3);
  g->addWidget(into(f, mpPlaybackFileLbl), 6, 0);
  g->addWidget(into(f, mpPlaybackFileCombo), 6, 1);
  g->addWidget(into(f, mpPlaybackFileBrowseBtn), 6, 2);
  g->setColumnStretch(1, 1);
  // The last widgets are in row 6, so this empty row below them absorbs the spare height and the
  // settings stay together at the top.
  g->setRowStretch(18, 1);

  pRightLayout->addWidget(mpPlaybackTitleLbl);
  pRightLayout->addWidget(pPlaySettingsFrame);
}

void KVDSDvTapeDlg::connectSignals()
{
  // toggled also fires when code calls setChecked, not just on a click, so code that only wants to
  // correct a button's look must block its signals.
  connect(mpHDDPlayStartBtn, &QPushButton::toggled, this, &KVDSDvTapeDlg::slotHDDPlayStart);
  connect(mpHDDPlayStopBtn, &QPushButton::clicked, this, &KVDSDvTapeDlg::slotHDDPlayStop);
  connect(mpRCPauseBtn, &QPushButton::toggled, this, &KVDSDvTapeDlg::slotRCPause);
  connect(mpRCStopBtn, &QPushButton::toggled, this, &KVDSDvTapeDlg::slotRCStop);
  connect(mpRCPlayBtn, &QPushButton::toggled, this, &KVDSDvTapeDlg::slotRCPlay);
  connect(mpRCRewBtn, &QPushButton::toggled, this, &KVDSDvTapeDlg::slotRCRew);
  connect(mpRCFFwdBtn, &QPushButton::toggled, this, &KVDSDvTapeDlg::slotRCFFwd);
  connect(mpRCRecBtn, &QPushButton::toggled, this, &KVDSDvTapeDlg::slotRCRec);
  connect(mpRCFrameRevBtn, &QPushButton::clicked, this, &KVDSDvTapeDlg::slotRCFrameRev);
  connect(mpRCFrameFwdBtn, &QPushButton::clicked, this, &KVDSDvTapeDlg::slotRCFrameFwd);
  // activated fires only when a person picks an entry, so filling the list or setting its index
  // from code does not run the slot.
  connect(mpPlaybackDeviceCombo, &QComboBox::activated, this, &KVDSDvTapeDlg::slotSelectPlaybackDevice);
  connect(mpPlaybackDeviceRefreshBtn, &QPushButton::clicked, this, &KVDSDvTapeDlg::slotRefreshPlaybackDeviceList);
  connect(mpPlaybackFileCombo, &QComboBox::activated, this, &KVDSDvTapeDlg::slotSelectPlaybackFile);
  connect(mpPlaybackFileBrowseBtn, &QPushButton::clicked, this, &KVDSDvTapeDlg::slotBrowsePlaybackFile);
}

void KVDSDvTapeDlg::writeSettings()
{
  if (!m_settings) return;
  // geometry() leaves out the window frame, as setGeometry in readSettings does, so the window
  // does not creep by the title bar's height with each save and restore.
  const QRect g = geometry();
  auto text = [this](const char* key, const QString& value) {
    m_settings->writeEntry(QLatin1String(key), value, true, false, false);
    m_settings->sync();
  };
  text("PosX", QString::number(g.x()));
  text("PosY", QString::number(g.y()));
  text("SizeX", QString::number(g.width()));
  text("SizeY", QString::number(g.height()));
  // The device name is the one free text among the entries, so it goes through
  // KVToolSettingsLiteral; the numbers are written as they are.
  text("Device", KVToolSettingsLiteral(m_deviceName));
  // Checked once after the last entry, so a failed save brings one notice instead of one for each
  // entry.
  if (m_settings->syncFailed()) KVToolSettingsNotSaved(this, m_instance, "kv_playback.ini");
}

// Qt's show() and hide() both end in this virtual method, so one override covers both directions.
void KVDSDvTapeDlg::setVisible(bool visible)
{
  // Whatever the workflow's shutdown meets, the settings are still kept.
  KVToolSetVisible(this, visible, &KVDSDvTapeDlg::transOnShow, &KVDSDvTapeDlg::transOnHide, &KVDSDvTapeDlg::writeSettings);
}

void KVDSDvTapeDlg::keyPressEvent(QKeyEvent* event)
{
  // The event goes to the helper and not to QDialog::keyPressEvent, so the dialog's usual handling
  // of Escape and Enter does not run from here.
  KVToolHelpKey(event, m_instance, this, "dv_playback_window");
}

void KVDSDvTapeDlg::slotSetCaption() { slotSetCaption(QString()); }

// Empty text gives the bare title; "tape1" gives "Playback Tool - tape1".
void KVDSDvTapeDlg::slotSetCaption(const QString& text)
{
  setWindowTitle(text.isEmpty() ? tr("Playback Tool") : tr("Playback Tool") + QStringLiteral(" - ") + text);
}

void KVDSDvTapeDlg::slotShowMessage(const QString&) {}

int KVDSDvTapeRun(KLInstance* instance) { return KVToolRun<KVDSDvTapeDlg>(instance); }
