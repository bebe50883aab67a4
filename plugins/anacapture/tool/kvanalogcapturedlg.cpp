#include "kvanalogcapturedlg.h"

#include "kvaudiocomprsetupdlg.h"
#include "kvcapturedevice.h"
#include "kvcapturesettings.h"
#include "kvcodecset.h"
#include "kvcutofftakes.h"
#include "kvengineimpl.h"
#include "kvmediatype.h"
#include "kvmpegencoder.h"
#include "kvtimerdisplay.h"
#include "kvtoolasker.h"
#include "kvtoolhost.h"
#include "kvtooltexts.h"
#include "kvtoolwidgets.h"
#include "kvtoolwindow.h"
#include "kvvideoaudiosetupdlg.h"

#include "klcom.h"
#include "kldevicewatch.h"
#include "klpropframe.h"
#include "klvideorenderer.h"
#include "klsafefile.h"
#include "klscriptprintf.h"
#include "klvolume.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QtDebug>

#include <array>
#include <atomic>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

using namespace kv;
using fg::HRESULT;

namespace {

constexpr const char* kMpegEncoderName = "Korvessa MPEG Encoder";

// --- engine notifications -------------------------------------------------------------------
// The engine's callback carries no context, so each window takes one of a
// fixed set of callbacks, each bound to a slot that names its window. The
// callback runs in the engine's event thread and only queues a call to the
// GUI thread; there the slot's window is looked up again, so a notification
// for a window that has gone (or whose slot was taken again since) is
// dropped.
constexpr int kCallbackSlots = 32;

struct CallbackSlot {
  QPointer<KVAnalogCaptureDlg> window;
  uint64_t generation = 0;
  bool used = false;
};

std::mutex& slotLock()
{
  static std::mutex m;
  return m;
}
std::array<CallbackSlot, kCallbackSlots>& callbackSlots()
{
  static std::array<CallbackSlot, kCallbackSlots> s;
  return s;
}

void deliver(int slot, uint64_t generation, uint32_t code)
{
  KVAnalogCaptureDlg* window = nullptr;
  {
    std::lock_guard<std::mutex> g(slotLock());
    const CallbackSlot& s = callbackSlots()[size_t(slot)];
    if (!s.used || s.generation != generation) return;
    window = s.window.data();
  }
  if (window) window->handleNotification(code);
}

// Notifications wait here, under the slots' lock, for the GUI thread: the
// queued call that fetches them carries nothing, so what crosses between the
// threads crosses under that lock.
struct Pending {
  int slot;
  uint64_t generation;
  uint32_t code;
};
std::deque<Pending>& pending()
{
  static std::deque<Pending> p;
  return p;
}

void deliverPending()
{
  std::deque<Pending> items;
  {
    std::lock_guard<std::mutex> g(slotLock());
    items.swap(pending());
  }
  for (const Pending& p : items) deliver(p.slot, p.generation, p.code);
}

// Made in the GUI thread with the first window; its events there deliver
// what waits. The event is never read: it only wakes the GUI thread.
class NotificationPump : public QObject {
protected:
  void customEvent(QEvent*) override { deliverPending(); }
};
std::atomic<NotificationPump*> g_pump{nullptr};

template <int N> void post(uint32_t code, uint32_t, uint32_t)
{
  {
    std::lock_guard<std::mutex> g(slotLock());
    if (!callbackSlots()[N].used) return;
    pending().push_back({N, callbackSlots()[N].generation, code});
  }
  if (NotificationPump* pump = g_pump.load()) QCoreApplication::postEvent(pump, new QEvent(QEvent::User));
}

template <int... N> constexpr std::array<KVEngineCallback, sizeof...(N)> callbacks(std::integer_sequence<int, N...>)
{
  return {&post<N>...};
}
constexpr auto kCallbacks = callbacks(std::make_integer_sequence<int, kCallbackSlots>());

int takeSlot(KVAnalogCaptureDlg* window)
{
  if (!g_pump.load()) g_pump = new NotificationPump;
  static uint64_t next = 0;
  std::lock_guard<std::mutex> g(slotLock());
  for (int i = 0; i < kCallbackSlots; ++i) {
    CallbackSlot& s = callbackSlots()[size_t(i)];
    if (s.used) continue;
    s.used = true;
    s.window = window;
    s.generation = ++next;
    return i;
  }
  return -1;
}

void freeSlot(int slot)
{
  if (slot < 0) return;
  std::lock_guard<std::mutex> g(slotLock());
  callbackSlots()[size_t(slot)] = CallbackSlot{};
}

// --- pictures ---------------------------------------------------------------------------------

QIcon disc(const QColor& colour, bool round)
{
  QPixmap p(16, 16);
  p.fill(Qt::transparent);
  QPainter painter(&p);
  painter.setRenderHint(QPainter::Antialiasing, round);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  if (round) painter.drawEllipse(QRectF(1, 1, 14, 14));
  else painter.drawRect(QRect(2, 2, 12, 12));
  return QIcon(p);
}

QIcon folderIcon()
{
  QPixmap p(16, 13);
  p.fill(Qt::transparent);
  QPainter painter(&p);
  painter.setPen(QColor(0x80, 0x60, 0x00));
  painter.setBrush(QColor(0xf0, 0xc8, 0x40));
  painter.drawRect(0, 2, 14, 10);
  painter.drawRect(0, 0, 6, 2);
  return QIcon(p);
}

// A 32-bit value of a block.
int32_t word(const uint8_t* block, size_t offset)
{
  int32_t v;
  std::memcpy(&v, block + offset, sizeof v);
  return v;
}

template <class T> void freeAnswer(T* p) { std::free(p); }

} // namespace

// --- construction -------------------------------------------------------------------------------

KVAnalogCaptureDlg::KVAnalogCaptureDlg(QWidget* parent, KLInstance* hostInstance)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_host(hostInstance)
{
  setObjectName(QStringLiteral("KVAnalogCaptureDlg"));
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(false);
  setWindowTitle(tr("Analog Capture Tool"));
  buildWidgets();

  m_setup->setEnabled(false);
  setTransportEnabled(false);
  slotEnableCaptureSettings(false);

  // The preview draws into the preview area through the layer's renderer.
  fg::RegisterVideoRenderer();
  m_callbackSlot = takeSlot(this);
  if (m_callbackSlot < 0) return;
  m_callback = kCallbacks[size_t(m_callbackSlot)];
  HRESULT result = fg::S_OK;
  m_engine = new KVCaptureEngine(0, nullptr, m_callback, &result);
  if (result != fg::S_OK) {
    delete m_engine;
    m_engine = nullptr;
    return;
  }
  int32_t create = 0;
  if (m_engine->put_Setting(1000, &create) != fg::S_OK) return;
  refreshDeviceLists();
  fillCompressorCombos();
  watchDevices();

  m_preview = KVPreviewParams{};
  m_preview.mode = 0;
  m_preview.dvResolution = 1000;
  m_preview.ownerWindow = uintptr_t(m_previewArea->winId());
  m_preview.drainWindow = uintptr_t(winId());
  m_preview.width = m_previewArea->width();
  m_preview.height = 0;
  m_preview.reserved3 = 1;

  std::memset(static_cast<void*>(&m_capture), 0, sizeof m_capture);
  m_capture.size = sizeof m_capture;
  m_capture.audioMode = 1;
  m_capture.outputKind = 2;
  m_capture.limitFlags = 2;
  m_capture.sizeLimit = 1048576;
  m_capture.timeLimit = 5.0;
  m_capture.masterStream = 1;
  m_capture.previewWhileCapturing = 1;
  m_capture.preview = m_preview;
  m_capture.armOnly = 0;

  readDeviceSettings();
}

void KVAnalogCaptureDlg::buildWidgets()
{
  auto* main = new QHBoxLayout(this);
  main->setObjectName(QStringLiteral("pMainLayout"));
  main->setContentsMargins(2, 2, 2, 2);
  main->setSpacing(2);
  auto* left = new QVBoxLayout;
  left->setObjectName(QStringLiteral("pLeftLayout"));
  auto* right = new QVBoxLayout;
  right->setObjectName(QStringLiteral("pRightLayout"));
  main->addLayout(left);
  main->addLayout(right);

  m_previewArea = kvtool::frame(this, "pPreviewArea", QFrame::Panel | QFrame::Sunken);
  m_previewArea->setMinimumSize(320, 240);
  m_previewArea->setAutoFillBackground(true);
  QPalette black = m_previewArea->palette();
  black.setColor(QPalette::Window, Qt::black);
  m_previewArea->setPalette(black);
  left->addWidget(m_previewArea, 1);
  // Shown in the preview area while no capture device is there.
  auto* areaLayout = new QVBoxLayout(m_previewArea);
  m_noDevice = kvtool::label(m_previewArea, "pNoDeviceLabel",
                             tr("No capture device was found.\nSimulated devices are offered when "
                                "TAV_SIMULATED_DEVICES=1 is set."));
  m_noDevice->setAlignment(Qt::AlignCenter);
  m_noDevice->setWordWrap(true);
  QPalette white = m_noDevice->palette();
  white.setColor(QPalette::WindowText, Qt::white);
  m_noDevice->setPalette(white);
  m_noDevice->hide();
  areaLayout->addWidget(m_noDevice);

  m_transportBox = new QWidget(this);
  m_transportBox->setObjectName(QStringLiteral("pTransportGroup"));
  auto* row = new QHBoxLayout(m_transportBox);
  row->setContentsMargins(0, 0, 0, 0);
  m_transport = new QButtonGroup(this);
  m_transport->setExclusive(true);
  m_record = new QPushButton(m_transportBox);
  m_record->setObjectName(QStringLiteral("pRecordButton"));
  m_stop = new QPushButton(m_transportBox);
  m_stop->setObjectName(QStringLiteral("pStopButton"));
  for (auto [b, icon] : {std::pair{m_record, disc(QColor(0xc0, 0x33, 0x33), true)},
                         std::pair{m_stop, disc(QColor(0x33, 0x33, 0x33), false)}}) {
    b->setCheckable(true);
    b->setFixedSize(26, 26);
    b->setIcon(icon);
    b->setIconSize(QSize(16, 16));
    row->addWidget(b);
  }
  m_transport->addButton(m_record, 0);
  m_transport->addButton(m_stop, 1);
  m_timer = new KVTimerDisplay(m_transportBox);
  m_timer->setObjectName(QStringLiteral("pTimerDisplay"));
  row->addWidget(m_timer, 1);
  m_transportBox->setFixedHeight(m_transportBox->sizeHint().height());
  left->addWidget(m_transportBox);

  auto* settingsTitle = kvtool::label(this, "pSettingsTitle", tr("Capture Settings"));
  settingsTitle->setFixedHeight(20);
  right->addWidget(settingsTitle);
  QFrame* settings = kvtool::frame(this, "pSettingsFrame", QFrame::Panel | QFrame::Raised);
  QGridLayout* g = kvtool::grid(settings, "pSettingsGrid", 5, 2);
  right->addWidget(settings);

  m_videoDeviceLabel = kvtool::label(settings, "pVideoDeviceLabel", tr("Video Device"));
  m_videoDevice = kvtool::combo(settings, "pVideoDeviceCombo");
  m_videoDevice->setMinimumWidth(120);
  m_audioDeviceLabel = kvtool::label(settings, "pAudioDeviceLabel", tr("Audio Device"));
  m_audioDevice = kvtool::combo(settings, "pAudioDeviceCombo");
  m_audioDevice->setMinimumWidth(120);
  m_setup = new QPushButton(tr("Video/Audio Setup"), settings);
  m_setup->setObjectName(QStringLiteral("pSetupButton"));
  auto* line = kvtool::frame(settings, "pLine", QFrame::HLine | QFrame::Raised);
  m_fileLabel = kvtool::label(settings, "pFileLabel", tr("Capture File"));
  m_file = new QLineEdit(settings);
  m_file->setObjectName(QStringLiteral("pFileEdit"));
  m_file->setReadOnly(true);
  m_fileButton = new QPushButton(settings);
  m_fileButton->setObjectName(QStringLiteral("pFileButton"));
  m_fileButton->setFixedSize(26, 26);
  m_fileButton->setIcon(folderIcon());
  m_fileButton->setIconSize(QSize(16, 13));
  m_videoCodecLabel = kvtool::label(settings, "pVideoCompressionLabel", tr("Video Compression"));
  m_videoCodec = kvtool::combo(settings, "pVideoCompressionCombo");
  m_audioCodecLabel = kvtool::label(settings, "pAudioCompressionLabel", tr("Audio Compression"));
  m_audioCodec = kvtool::combo(settings, "pAudioCompressionCombo");
  m_timeLabel = kvtool::label(settings, "pMaxTimeLabel", tr("Max. Time (h:m:s)"));
  m_hours = kvtool::spin(settings, "pHoursSpin", 72);
  m_minutes = kvtool::spin(settings, "pMinutesSpin", 59);
  m_seconds = kvtool::spin(settings, "pSecondsSpin", 59);
  m_masterLabel = kvtool::label(settings, "pMasterStreamLabel", tr("Master Stream"));
  m_master = kvtool::combo(settings, "pMasterStreamCombo", {tr("None"), tr("Video"), tr("Audio")});
  m_master->setCurrentIndex(2);
  m_showPreview = new QCheckBox(tr("Show preview during capture"), settings);
  m_showPreview->setObjectName(QStringLiteral("pShowPreviewCheck"));
  m_showPreview->setChecked(true);

  g->addWidget(m_videoDeviceLabel, 0, 0);
  g->addWidget(m_videoDevice, 0, 1, 1, 3);
  g->addWidget(m_audioDeviceLabel, 1, 0);
  g->addWidget(m_audioDevice, 1, 1, 1, 3);
  g->addWidget(m_setup, 2, 0, 1, 4);
  g->addWidget(line, 3, 0, 1, 4);
  g->addWidget(m_fileLabel, 4, 0);
  g->addWidget(m_file, 4, 1, 1, 3);
  g->addWidget(m_fileButton, 4, 4);
  g->addWidget(m_videoCodecLabel, 5, 0);
  g->addWidget(m_videoCodec, 5, 1, 1, 3);
  g->addWidget(m_audioCodecLabel, 6, 0);
  g->addWidget(m_audioCodec, 6, 1, 1, 3);
  g->addWidget(m_timeLabel, 7, 0);
  g->addWidget(m_hours, 7, 1);
  g->addWidget(m_minutes, 7, 2);
  g->addWidget(m_seconds, 7, 3);
  g->addWidget(m_masterLabel, 8, 0);
  g->addWidget(m_master, 8, 1);
  g->addWidget(m_showPreview, 9, 0, 1, 2);

  auto* statsTitle = kvtool::label(this, "pStatisticsTitle", tr("Capture Statistics"));
  statsTitle->setFixedHeight(20);
  right->addWidget(statsTitle);
  m_stats = kvtool::label(this, "pStatisticsLabel", QString());
  m_stats->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  // Room for the figures of an hour-long take in the window's own font, so
  // that the window opens with the statistics whole and does not grow under
  // the user's hands when the first figures arrive.
  m_stats->setText(statisticsText(999999, 99999, 100, 99.99, 99.99, 99999.99));
  m_stats->setMinimumSize(m_stats->sizeHint().expandedTo(QSize(0, 45)));
  m_stats->clear();
  right->addWidget(m_stats);
  // The window never gets smaller than its panels need, whatever size the
  // preview asks for.
  main->setSizeConstraint(QLayout::SetMinimumSize);

  connect(m_transport, &QButtonGroup::idClicked, this, &KVAnalogCaptureDlg::slotAction);
  connect(m_timer, &KVTimerDisplay::signalTimeOut, this, &KVAnalogCaptureDlg::slotShowStatistics);
  connect(m_videoDevice, &QComboBox::activated, this, &KVAnalogCaptureDlg::slotSelectVideoDevice);
  connect(m_audioDevice, &QComboBox::activated, this, &KVAnalogCaptureDlg::slotSelectAudioDevice);
  // Kept as they are chosen, not only at closing: a window that never
  // closes (the program ending abruptly) loses none of them.
  for (QComboBox* c : {m_videoDevice, m_audioDevice})
    connect(c, &QComboBox::activated, this, &KVAnalogCaptureDlg::writeDeviceSettings);
  connect(m_setup, &QPushButton::clicked, this, &KVAnalogCaptureDlg::slotOpenSetupDlg);
  connect(m_fileButton, &QPushButton::clicked, this, &KVAnalogCaptureDlg::slotSelectOutputFilename);
  connect(m_videoCodec, &QComboBox::activated, this, &KVAnalogCaptureDlg::slotSelectVideoCompressor);
  connect(m_audioCodec, &QComboBox::activated, this, &KVAnalogCaptureDlg::slotSelectAudioCompressor);
  connect(m_master, &QComboBox::activated, this, &KVAnalogCaptureDlg::slotSelectMasterStream);
  for (QSpinBox* s : {m_hours, m_minutes, m_seconds})
    connect(s, &QSpinBox::valueChanged, this, &KVAnalogCaptureDlg::slotChangeMaxTime);
  connect(m_showPreview, &QCheckBox::toggled, this, &KVAnalogCaptureDlg::slotTogglePreview);
}

// Capture devices coming and going refresh the device lists, in this
// window's thread, while the window lives.
void KVAnalogCaptureDlg::watchDevices()
{
  QPointer<KVAnalogCaptureDlg> self(this);
  m_deviceWatch = fg::WatchDevices([self](fg::DeviceChange) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [self] {
          if (self) self->refreshDeviceLists();
        },
        Qt::QueuedConnection);
  });
  m_monitor = fg::OpenDeviceMonitor();
  if (!m_monitor) return;
  m_monitorNotifier = new QSocketNotifier(qintptr(m_monitor->fd()), QSocketNotifier::Read, this);
  connect(m_monitorNotifier, &QSocketNotifier::activated, this, [this] { fg::ReadDeviceMonitor(*m_monitor); });
}

KVAnalogCaptureDlg::~KVAnalogCaptureDlg()
{
  // Closed while capturing: the take is finished and goes to the browser
  // like any other.
  if (m_capturing && m_engine) endTake();
  if (m_deviceWatch) fg::UnwatchDevices(m_deviceWatch);
  delete m_monitorNotifier;
  m_monitor.reset();
  writeDeviceSettings();
  // Setup dialogs still open go before the engine they talk to.
  for (KVVideoAudioSetupDlg* d : findChildren<KVVideoAudioSetupDlg*>()) delete d;
  // No notification reaches this window from here on.
  freeSlot(m_callbackSlot);
  delete m_engine;
  m_engine = nullptr;
  std::free(m_devices);
  delete m_videoCodecs;
  delete m_audioCodecs;
}

// --- settings file ------------------------------------------------------------------------------

void KVAnalogCaptureDlg::readDeviceSettings()
{
  const KVDeviceSettingsRead read =
      kv::readDeviceSettings(analogSettingsPath(KVToolHostFolder(m_host, 0), kDeviceSettingsFile));
  // A stored position the lists no longer have selects nothing.
  if (read.videoDevice) {
    const int i = *read.videoDevice >= 0 && *read.videoDevice < m_videoDevice->count() ? *read.videoDevice : 0;
    m_videoDevice->setCurrentIndex(i);
    slotSelectVideoDevice(i);
  }
  if (read.audioDevice) {
    const int i = *read.audioDevice >= 0 && *read.audioDevice < m_audioDevice->count() ? *read.audioDevice : 0;
    m_audioDevice->setCurrentIndex(i);
    slotSelectAudioDevice(i);
  }
  // The stored devices capture with the format, input and standard the
  // setup dialog keeps for them, whether or not it is opened.
  if (m_videoIndex > 0 || m_audioIndex > 0)
    KVVideoAudioSetupDlg::applyStoredChoices(m_engine, KVToolHostFolder(m_host, 0));
}

void KVAnalogCaptureDlg::writeDeviceSettings()
{
  KVDeviceSettings s;
  s.videoDevice = m_videoIndex;
  s.audioDevice = m_audioIndex;
  const QString path = analogSettingsPath(KVToolHostFolder(m_host, 0), kDeviceSettingsFile);
  if (!kv::writeDeviceSettings(path, s)) qWarning("kpx.vidgrab: cannot write %s", qPrintable(path));
}

// --- keys and size ------------------------------------------------------------------------------

void KVAnalogCaptureDlg::keyPressEvent(QKeyEvent* event)
{
  KVToolHelpKey(event, m_host, this, "analog_capture_window");
}

void KVAnalogCaptureDlg::resizeEvent(QResizeEvent* event)
{
  QDialog::resizeEvent(event);
  // The engine sizes the preview area to the video while it builds a graph,
  // which can resize this window from inside any of its calls: the preview
  // follows the area once control is back in the event loop, never from
  // inside the engine.
  if (m_followScheduled) return;
  m_followScheduled = true;
  QTimer::singleShot(0, this, [this] {
    m_followScheduled = false;
    followPreviewArea();
  });
}

void KVAnalogCaptureDlg::followPreviewArea()
{
  if (m_capturing || !m_engine) return;
  m_preview.width = m_previewArea->width();
  m_preview.height = m_previewArea->height();
  m_engine->put_Setting(1200, &m_preview);
  m_capture.preview = m_preview;
  QCoreApplication::processEvents();
}

// --- devices ------------------------------------------------------------------------------------

void KVAnalogCaptureDlg::refreshDeviceLists()
{
  if (!m_engine) return;
  QByteArray videoText, audioText;
  if (m_devices && m_videoIndex > 0 && m_videoIndex <= m_devices->videoCount)
    videoText = m_devices->video[m_videoIndex - 1].displayName;
  if (m_devices && m_audioIndex > 0 && m_audioIndex <= m_devices->audioCount)
    audioText = m_devices->audio[m_audioIndex - 1].displayName;

  std::free(m_devices);
  m_videoDevice->clear();
  m_audioDevice->clear();
  m_devices = static_cast<KVDeviceLists*>(std::calloc(1, sizeof(KVDeviceLists)));
  if (!m_devices) return;
  m_devices->videoFlags |= KV_VIDEO_NO_DV;
  KVDeviceLists* lists = m_devices;
  if (m_engine->get_Setting(2000, &lists) != fg::S_OK) {
    m_videoDevice->addItem(tr("No device"));
    m_audioDevice->addItem(tr("No device"));
    m_videoIndex = m_audioIndex = 0;
    std::memset(static_cast<void*>(m_devices), 0, sizeof *m_devices);
  }
  const int audioCount = std::min(std::max(m_devices->audioCount, 0), kDeviceListRoom);
  if (audioCount) {
    m_audioDevice->addItem(tr("None selected"));
    int found = 0;
    for (int i = 0; i < audioCount; ++i) {
      m_audioDevice->addItem(QString::fromUtf8(m_devices->audio[i].friendlyName));
      if (m_audioIndex > 0 && audioText == m_devices->audio[i].displayName) found = i + 1;
    }
    if (m_audioIndex > 0) m_audioIndex = found;
    m_audioDevice->setCurrentIndex(m_audioIndex);
  }
  const int videoCount = std::min(std::max(m_devices->videoCount, 0), kDeviceListRoom);
  if (videoCount) {
    m_videoDevice->addItem(tr("None selected"));
    int found = 0;
    for (int i = 0; i < videoCount; ++i) {
      m_videoDevice->addItem(QString::fromUtf8(m_devices->video[i].friendlyName));
      if (m_videoIndex > 0 && videoText == m_devices->video[i].displayName) found = i + 1;
    }
    if (m_videoIndex > 0) m_videoIndex = found;
    m_videoDevice->setCurrentIndex(m_videoIndex);
  }
  // An empty list says so rather than opening nothing.
  for (QComboBox* c : {m_videoDevice, m_audioDevice})
    if (c->count() == 0) c->addItem(tr("No device"));
  showNoDevice(videoCount == 0 && audioCount == 0);
  showSoundDevice();
}

// A board's own sound device comes with the board: the engine picks it when
// the board is chosen and keeps it while no other sound device is, but the
// device list leaves it out (it is reached through the board). The audio
// list's first item, which keeps it when chosen, then names it.
void KVAnalogCaptureDlg::showSoundDevice()
{
  if (m_audioDevice->count() == 0) return;
  QString first = m_devices && m_devices->audioCount > 0 ? tr("None selected") : tr("No device");
  if (m_engine && m_audioIndex == 0 && m_engine->get_Setting(2200, nullptr) == fg::S_OK && m_engine->impl() &&
      m_engine->impl()->audioMoniker) {
    const std::string name = kv::friendlyNameOf(m_engine->impl()->audioMoniker);
    if (!name.empty()) first = QString::fromStdString(name);
  }
  m_audioDevice->setItemText(0, first);
}

void KVAnalogCaptureDlg::showNoDevice(bool none)
{
  m_noDevice->setVisible(none);
  m_videoDevice->setEnabled(!none && !m_capturing);
  m_audioDevice->setEnabled(!none && !m_capturing);
}

void KVAnalogCaptureDlg::slotSelectVideoDevice(int index)
{
  if (!m_engine || !m_devices) return;
  m_capture.outputKind = 2;
  m_videoIndex = index;
  HRESULT result = fg::S_OK;
  if (index <= 0 || index > m_devices->videoCount) {
    m_videoIndex = 0;
    result = m_engine->put_Setting(1011, nullptr);
    if (m_audioIndex == 0) {
      m_setup->setEnabled(false);
      setTransportEnabled(false);
      slotEnableCaptureSettings(false);
    }
  } else {
    KVVideoDeviceEntry& entry = m_devices->video[index - 1];
    result = m_engine->put_Setting(1011, entry.displayName);
    m_capture.audioMode = 1;
    if (entry.special) {
      result = m_engine->put_Setting(1012, nullptr);
      // The device brings its own sound: a sound device chosen before is no
      // longer the engine's (a board's own sound device replaced it).
      m_audioIndex = 0;
      m_audioDevice->setCurrentIndex(0);
    } else if (m_audioIndex > 0) {
      result = m_engine->put_Setting(1012, m_devices->audio[m_audioIndex - 1].displayName);
      m_capture.audioMode = 0;
    }
  }
  showSoundDevice();
  if (result != fg::S_OK || (m_videoIndex == 0 && m_audioIndex == 0)) {
    m_capture.masterStream = 1;
    return;
  }
  KVMediaTypeRecord* format = nullptr;
  if (m_engine->get_Setting(2031, &format) == fg::S_OK && format) {
    m_dvFormat = format->formatType == 1;
    if (m_dvFormat) m_capture.outputKind = 3;
    KVFreeMediaTypeRecord(format);
  }
  devicesChosen(result);
}

void KVAnalogCaptureDlg::slotSelectAudioDevice(int index)
{
  if (!m_engine || !m_devices) return;
  m_audioIndex = index;
  HRESULT result;
  if (index <= 0 || index > m_devices->audioCount) {
    m_audioIndex = 0;
    result = m_engine->put_Setting(1012, nullptr);
    m_capture.audioMode = 1;
    if (m_videoIndex == 0) {
      m_setup->setEnabled(false);
      setTransportEnabled(false);
      slotEnableCaptureSettings(false);
    }
  } else {
    result = m_engine->put_Setting(1012, m_devices->audio[index - 1].displayName);
    m_capture.audioMode = m_videoIndex > 0 ? 0 : 2;
  }
  showSoundDevice();
  if (result != fg::S_OK || (m_videoIndex == 0 && m_audioIndex == 0)) {
    m_capture.masterStream = 1;
    return;
  }
  devicesChosen(result);
}

// The last steps of either device selection once the engine took it.
void KVAnalogCaptureDlg::devicesChosen(HRESULT)
{
  m_preview.mode = m_videoIndex == 0 ? 0 : m_dvFormat ? 1 : 2;
  if (m_preview.mode != 0) m_engine->put_Setting(1200, &m_preview);
  m_setup->setEnabled(true);
  setTransportEnabled(true);
  slotEnableCaptureSettings(true);
  m_capture.masterStream = 1;
}

void KVAnalogCaptureDlg::setTransportEnabled(bool on)
{
  m_record->setEnabled(on);
  m_stop->setEnabled(on);
}

// --- compressors --------------------------------------------------------------------------------

namespace {

// The chosen compressor's own reason for taking none of the board's
// pictures, as a line after the box's text; empty when it gave none.
QString refusalLine(KVCaptureEngine* engine, const QString& compressor)
{
  const std::string why = engine && engine->impl() ? engine->impl()->videoRefusal : std::string();
  if (why.empty()) return QString();
  return QStringLiteral("\n\n") +
         QCoreApplication::translate("KVAnalogCaptureDlg", "\"%1\" %2").arg(compressor, QString::fromStdString(why));
}

} // namespace

void KVAnalogCaptureDlg::fillCompressorCombos()
{
  for (auto [list, id, combo, index] : {std::tuple{&m_videoCodecs, 2500, m_videoCodec, &m_videoCodecIndex},
                                        std::tuple{&m_audioCodecs, 2600, m_audioCodec, &m_audioCodecIndex}}) {
    if (!*list) {
      auto* l = new KVCodecList;
      l->unused = 0;
      KVCodecList* p = l;
      if (m_engine->get_Setting(id, &p) != fg::S_OK) delete l;
      else *list = l;
    }
    *index = 0;
    combo->clear();
    const int count = *list ? std::min(std::max((*list)->count, 0), kCodecListRoom) : 0;
    if (count) {
      combo->addItem(tr("no compression"));
      for (int i = 0; i < count; ++i) combo->addItem(QString::fromUtf8((*list)->entries[i].friendlyName));
    } else {
      combo->addItem(tr("no compressors found"));
    }
  }
}

void KVAnalogCaptureDlg::slotSelectVideoCompressor(int index)
{
  if (!m_engine) return;
  m_audioCodec->setEnabled(m_audioIndex > 0);
  m_mpegChosen = false;
  const int count = m_videoCodecs ? m_videoCodecs->count : 0;
  if (index <= 0 || index > count) {
    m_videoCodecIndex = 0;
    m_engine->put_Setting(1400, nullptr);
    updateMasterStreamEnabled();
    return;
  }
  KVCodecEntry& entry = m_videoCodecs->entries[index - 1];
  const bool isMpeg = std::strcmp(entry.friendlyName, kMpegEncoderName) == 0;
  if (index != m_videoCodecIndex) {
    m_videoCodecIndex = index;
    if (m_engine->put_Setting(1400, entry.displayName) != fg::S_OK) {
      m_videoCodecIndex = 0;
      m_videoCodec->setCurrentIndex(0);
      updateMasterStreamEnabled();
      return;
    }
    m_mpegChosen = isMpeg;
    m_freshCompressor = true;
  }
  const HRESULT pages = m_engine->get_Setting(2501, nullptr);
  if (pages == fg::S_OK || pages == KVE_CONFIG_DIALOG) {
    if (isMpeg) {
      m_mpegChosen = true;
      m_audioCodec->setEnabled(false);
    }
    checkAudioFormat();
    checkVideoFormat();
    QPointer<KVAnalogCaptureDlg> self(this);
    slotOpenPropertyPages();
    if (!self) return;
  }
  updateMasterStreamEnabled();
}

void KVAnalogCaptureDlg::updateMasterStreamEnabled()
{
  int32_t* status = nullptr;
  if (m_engine->get_Setting(2403, &status) != fg::S_OK || !status) return;
  const bool on = (*status & 0x08) || (*status & 0x10);
  std::free(status);
  m_masterLabel->setEnabled(on);
  m_master->setEnabled(on);
}

void KVAnalogCaptureDlg::slotSelectAudioCompressor(int index)
{
  if (!m_engine) return;
  const int count = m_audioCodecs ? m_audioCodecs->count : 0;
  if (index <= 0 || index > count) {
    m_audioCodecIndex = 0;
    m_engine->put_Setting(1410, nullptr);
    return;
  }
  if (index != m_audioCodecIndex) {
    m_audioCodecIndex = index;
    if (m_engine->put_Setting(1410, m_audioCodecs->entries[index - 1].displayName) != fg::S_OK) {
      m_audioCodecIndex = 0;
      m_audioCodec->setCurrentIndex(0);
      return;
    }
  }
  slotOpenAudioPropertyPages();
}

void KVAnalogCaptureDlg::releaseMpegSettings()
{
  m_mpegVideo.clear();
  m_mpegAudio.clear();
  m_mpegExtra.clear();
  m_hasMpegVideo = m_hasMpegAudio = m_hasMpegExtra = false;
}

void KVAnalogCaptureDlg::slotOpenPropertyPages()
{
  if (!m_engine) return;
  const HRESULT answer = m_engine->get_Setting(2501, nullptr);
  if (answer == KVE_CONFIG_DIALOG) {
    uintptr_t handle = uintptr_t(winId());
    m_engine->put_Setting(1401, &handle);
    return;
  }
  if (answer != fg::S_OK) return;
  bool ownEncoder = false;
  fg::Filter* filter = nullptr; // valid while the compressor stays chosen
  const bool fresh = std::exchange(m_freshCompressor, false);
  KVPropertyPages* record = nullptr;
  if (m_engine->get_Setting(2502, &record) == fg::S_OK && record) {
    std::vector<fg::IPropertyPage*> pages;
    for (int i = 0; i < record->count; ++i) {
      void* page = nullptr;
      if (fg::CreateInstance(record->pages[i], fg::IID_IPropertyPage, &page) == fg::S_OK && page)
        pages.push_back(static_cast<fg::IPropertyPage*>(page));
    }
    filter = record->filter;
    ownEncoder = !m_mpegChosen && makePagesEditable(filter);
    if (ownEncoder && fresh && !giveBackOwnEncoderSettings(filter)) startFromLineSystem(filter);
    QPointer<KVAnalogCaptureDlg> self(this);
    if (!pages.empty()) klprop::ShowPropertyFrame(this, 30, 30, QString(), filter, pages);
    for (fg::IPropertyPage* p : pages) p->Release();
    std::free(record->pages);
    std::free(record);
    // Closed (and deleted) while its frame was open.
    if (!self) return;
  }
  if (ownEncoder) {
    // This system's encoder starts from the defaults of its input's size
    // when the capture connects it: what its pages set goes to the engine,
    // which gives it back to the encoder once connected.
    uint8_t* answer = nullptr;
    if (m_engine->get_Setting(2700, &answer) == fg::S_OK && answer) {
      std::vector<uint8_t> block(answer, answer + kMpegVideoSettingsBytes);
      std::free(answer);
      raiseMotionRanges(&block);
      m_engine->put_Setting(1500, block.data());
      keepOwnEncoderSettings(filter, std::move(block));
    }
  }
  if (!m_mpegChosen) return;
  releaseMpegSettings();
  for (auto [id, block, has] : {std::tuple{2700, &m_mpegVideo, &m_hasMpegVideo},
                                std::tuple{2710, &m_mpegAudio, &m_hasMpegAudio},
                                std::tuple{2720, &m_mpegExtra, &m_hasMpegExtra}}) {
    const size_t bytes = id == 2700 ? kMpegVideoSettingsBytes : id == 2710 ? kMpegAudioSettingsBytes
                                                                           : kMpegExtraSettingsBytes;
    uint8_t* answer = nullptr;
    if (m_engine->get_Setting(id, &answer) == fg::S_OK && answer) {
      block->assign(answer, answer + bytes);
      *has = true;
      std::free(answer);
    }
  }
  if (m_hasMpegVideo) {
    checkVideoFormat();
    raiseMotionRanges(&m_mpegVideo);
    m_engine->put_Setting(1500, m_mpegVideo.data());
  }
  if (m_hasMpegAudio && checkAudioFormat()) m_engine->put_Setting(1510, m_mpegAudio.data());
  if (m_hasMpegExtra) m_engine->put_Setting(1520, m_mpegExtra.data());
}

// This system's MPEG video encoder enables its pages only once its input
// is connected, which a compressor chosen here is not until the capture
// starts; the window is where its type, rate and GOP are set, so its pages
// open editable. (The outside encoder's pages the engine sets itself.)
// False for a filter that is no such encoder.
bool KVAnalogCaptureDlg::makePagesEditable(fg::Filter* filter)
{
  if (!filter) return false;
  void* p = nullptr;
  if (fg::failed(filter->QueryInterface(IID_IMpegVideoEncoderParams, &p)) || !p) return false;
  auto* params = static_cast<IMpegVideoEncoderParams*>(p);
  int32_t control = 0;
  if (params->GetParam(klmpenc::kParamPageControl, &control) == fg::S_OK && control == 0)
    params->SetParam(klmpenc::kParamPageControl, 1);
  params->Release();
  return true;
}

namespace {
// The parameters of this system's video encoder that its advanced page sets.
constexpr uint32_t kOwnEncoderParams[] = {klmpenc::kParamFrameFlags, klmpenc::kParamWidthLimit,
                                          klmpenc::kParamHeightLimit};
} // namespace

// A compressor chosen anew is a fresh instance with its defaults: this
// system's encoder, chosen again in this window, gets back what its pages
// set the last time (the settings record and the crop and line filter
// parameters of its advanced page).
void KVAnalogCaptureDlg::keepOwnEncoderSettings(fg::Filter* filter, std::vector<uint8_t> block)
{
  if (!filter || m_videoCodecIndex <= 0 || !m_videoCodecs) return;
  void* p = nullptr;
  if (fg::failed(filter->QueryInterface(IID_IMpegVideoEncoderParams, &p)) || !p) return;
  auto* params = static_cast<IMpegVideoEncoderParams*>(p);
  OwnEncoderSettings kept;
  kept.displayName = m_videoCodecs->entries[m_videoCodecIndex - 1].displayName;
  kept.block = std::move(block);
  for (size_t i = 0; i < std::size(kOwnEncoderParams); ++i)
    kept.hasParam[i] = params->GetParam(kOwnEncoderParams[i], &kept.params[i]) == fg::S_OK;
  params->Release();
  m_ownEncoder = std::move(kept);
}

// Until its input connects, a fresh encoder holds the defaults of PAL: its
// pages start from the line system the board captures in, so that what
// they set (the picture size of a disc type above all) is that system's.
void KVAnalogCaptureDlg::startFromLineSystem(fg::Filter* filter)
{
  int width = 0, height = 0;
  double rate = 0;
  captureFormat(&width, &height, &rate);
  if (rate <= 0) return;
  // The 525-line rates; film and every other rate go with PAL's defaults.
  const bool ntsc = (rate > 29.9 && rate < 30.1) || (rate > 59.8 && rate < 60.2);
  void* p = nullptr;
  if (fg::failed(filter->QueryInterface(IID_IMpegVideoEncoderSettings, &p)) || !p) return;
  auto* settings = static_cast<klmpenc::IMpegVideoEncoderSettings*>(p);
  int32_t type = 0;
  if (settings->GetMpegType(&type) == fg::S_OK) settings->ResetSettings(type, ntsc ? 0 : 1);
  settings->Release();
}

bool KVAnalogCaptureDlg::giveBackOwnEncoderSettings(fg::Filter* filter)
{
  if (!filter || m_ownEncoder.block.empty() || m_videoCodecIndex <= 0 || !m_videoCodecs ||
      m_ownEncoder.displayName != m_videoCodecs->entries[m_videoCodecIndex - 1].displayName)
    return false;
  void* p = nullptr;
  if (fg::succeeded(filter->QueryInterface(IID_IMpegVideoEncoderSettings, &p)) && p) {
    auto* settings = static_cast<klmpenc::IMpegVideoEncoderSettings*>(p);
    settings->SetSettings(m_ownEncoder.block.data());
    settings->Release();
  }
  p = nullptr;
  if (fg::succeeded(filter->QueryInterface(IID_IMpegVideoEncoderParams, &p)) && p) {
    auto* params = static_cast<IMpegVideoEncoderParams*>(p);
    for (size_t i = 0; i < std::size(kOwnEncoderParams); ++i)
      if (m_ownEncoder.hasParam[i]) params->SetParam(kOwnEncoderParams[i], m_ownEncoder.params[i]);
    params->Release();
  }
  return true;
}

// Motion search ranges of 0 mean none; the encoder needs at least 1.
void KVAnalogCaptureDlg::raiseMotionRanges(std::vector<uint8_t>* block)
{
  for (int group = 0; group < 8; ++group)
    for (size_t at : {0, 4, 16, 20}) {
      const size_t offset = 132 + size_t(group) * 32 + at;
      if (offset + 4 > block->size() || word(block->data(), offset) != 0) continue;
      const int32_t one = 1;
      std::memcpy(block->data() + offset, &one, 4);
    }
}

void KVAnalogCaptureDlg::slotOpenAudioPropertyPages()
{
  if (!m_engine) return;
  // Deleted when closed.
  auto* dialog = new KVAudioComprSetupDlg(this, m_engine);
  dialog->exec();
}

void KVAnalogCaptureDlg::slotOpenSetupDlg()
{
  if (!m_engine) return;
  auto* dialog = new KVVideoAudioSetupDlg(this, m_engine, KVToolHostFolder(m_host, 0));
  dialog->show();
}

// --- MPEG checks --------------------------------------------------------------------------------

void KVAnalogCaptureDlg::captureFormat(int* width, int* height, double* rate) const
{
  *width = *height = 0;
  *rate = 0;
  KVMediaTypeRecord* format = nullptr;
  if (!m_engine || m_engine->get_Setting(2031, &format) != fg::S_OK || !format) return;
  const uint8_t* f = format->format;
  auto read = [&](size_t header, size_t bmi) {
    if (!f || format->formatSize < bmi + 12) return;
    int64_t avg;
    std::memcpy(&avg, f + header, 8);
    *width = word(f, bmi + 4);
    *height = word(f, bmi + 8);
    *rate = avg > 0 ? 10000000.0 / double(avg) : 0;
  };
  if (format->formatType == 2) read(offsetof(fg::VideoInfoHeader, AvgTimePerFrame), offsetof(fg::VideoInfoHeader, bmiHeader));
  else if (format->formatType == 3)
    read(offsetof(fg::VideoInfoHeader2, AvgTimePerFrame), offsetof(fg::VideoInfoHeader2, bmiHeader));
  KVFreeMediaTypeRecord(format);
}

int KVAnalogCaptureDlg::checkVideoFormat()
{
  if (!m_mpegChosen || !m_engine) return 1;
  if (!m_hasMpegVideo) {
    uint8_t* answer = nullptr;
    if (m_engine->get_Setting(2700, &answer) == fg::S_OK && answer) {
      m_mpegVideo.assign(answer, answer + kMpegVideoSettingsBytes);
      m_hasMpegVideo = true;
      std::free(answer);
    }
  }
  int width = 0, height = 0;
  double rate = 0;
  captureFormat(&width, &height, &rate);
  if (!m_hasMpegVideo || m_mpegVideo.size() < 396) return 1;
  const int type = word(m_mpegVideo.data(), 0), standard = word(m_mpegVideo.data(), 392);
  const QStringList failures = mpegFormatFailures(type, standard, width, height, rate);
  for (const QString& text : failures) box(QMessageBox::Warning, text, QMessageBox::Ok);
  return failures.isEmpty() ? 1 : 0;
}

QStringList KVAnalogCaptureDlg::mpegFormatFailures(int type, int standard, int width, int height, double rate)
{
  QStringList shown;
  auto fail = [&](const char* text) { shown << tr(text); };
  // DVD takes the full and the half width (352 wide at full or half height).
  auto dvd = [&](int full) {
    return ((width == 720 || width == 704) && height == full) ||
           (width == 352 && (height == full || height == full / 2));
  };
  if (type != 1 && type != 3 && type != 4) return shown;
  if (standard == 1) {
    if (type == 1 && !(width == 352 && height == 288))
      fail(QT_TR_NOOP("Capture format doesn't match! Must be 352x288 for PAL VCD!\nChange capture format or choose "
                      "other MPEG output format!"));
    else if (type == 3 && !(width == 480 && height == 576))
      fail(QT_TR_NOOP("Capture format doesn't match! Must be 480x576 for PAL SVCD!\nChange capture format or choose "
                      "other MPEG output format!"));
    else if (type == 4 && !dvd(576))
      fail(QT_TR_NOOP("Capture format doesn't match for PAL DVD!\nChange capture format or choose other MPEG output "
                      "format!"));
    if (rate != 25.0)
      fail(QT_TR_NOOP("Frame rate doesn't match for PAL MPEG!\nAdjust capture framerate 25 fps or change MPEG "
                      "encoder video standard!"));
  } else if (standard == 2) {
    if (type == 1 && !(width == 352 && height == 240))
      fail(QT_TR_NOOP("Capture format doesn't match! Must be 352x240 for NTSC VCD!\nChange capture format or choose "
                      "other MPEG output format!"));
    else if (type == 3 && !(width == 480 && height == 480))
      fail(QT_TR_NOOP("Capture format doesn't match! Must be 480x480 for NTSC SVCD!\nChange capture format or "
                      "choose other MPEG output format!"));
    else if (type == 4 && !dvd(480))
      fail(QT_TR_NOOP("Capture format doesn't match for NTSC DVD!\nChange capture format or choose other MPEG "
                      "output format!"));
    if (!((rate > 29.9 && rate < 30.0) || (rate > 24.9 && rate < 25.0)))
      fail(QT_TR_NOOP("Frame rate doesn't match for NTSC MPEG!\nAdjust capture framerate or change MPEG encoder "
                      "video standard!"));
  }
  return shown;
}

int KVAnalogCaptureDlg::checkAudioFormat()
{
  if (!m_mpegChosen || m_audioIndex <= 0 || !m_engine) return 1;
  uint8_t* head = nullptr;
  int rate = 0;
  if (m_engine->get_Setting(2202, &head) == fg::S_OK && head) {
    rate = word(head, 4);
    std::free(head);
    if (rate == 32000 || rate == 44100 || rate == 48000) return 1;
  }
  box(QMessageBox::Warning, tr("Audio format doesn't match! Must be 32kHz or 44,1 kHz or 48khz for MPEG!"),
      QMessageBox::Ok);
  return 0;
}

// --- simple slots -------------------------------------------------------------------------------

void KVAnalogCaptureDlg::slotSelectMasterStream(int index)
{
  m_capture.masterStream = index == 0 ? -1 : index == 2 ? 1 : 0;
}

void KVAnalogCaptureDlg::slotAction(int id)
{
  if (id == 0 && !m_capturing) {
    slotStartCapture();
  } else if (id == 1 && m_capturing) {
    slotStopCapture();
    // Nothing reached the file (a compressor still held all it had made
    // when the graph stopped): the stop is no finished take.
    if (!takeKept()) box(QMessageBox::Warning, tr("No capture file was kept."), QMessageBox::Ok);
  }
}

void KVAnalogCaptureDlg::slotChangeMaxTime(int)
{
  const int total = 3600 * m_hours->value() + 60 * m_minutes->value() + m_seconds->value();
  m_capture.timeLimit = double(total);
  m_capture.limitFlags = total == 0 ? 2 : 1;
}

void KVAnalogCaptureDlg::slotTogglePreview(bool on) { m_capture.previewWhileCapturing = on ? 1 : 0; }

void KVAnalogCaptureDlg::slotEnableCaptureSettings(bool on)
{
  for (QWidget* w : std::initializer_list<QWidget*>{m_setup, m_fileLabel, m_file, m_fileButton, m_timeLabel, m_hours,
                                                    m_minutes, m_seconds, m_masterLabel, m_master, m_showPreview})
    w->setEnabled(on);
  m_videoCodecLabel->setEnabled(m_videoIndex > 0);
  m_videoCodec->setEnabled(m_videoIndex > 0);
  m_audioCodecLabel->setEnabled(m_audioIndex > 0);
  m_audioCodec->setEnabled(m_audioIndex > 0);
}

void KVAnalogCaptureDlg::slotEnableAllSettings(bool on)
{
  for (QWidget* w : std::initializer_list<QWidget*>{
           m_videoDeviceLabel, m_videoDevice, m_audioDeviceLabel, m_audioDevice, m_setup, m_fileLabel, m_file,
           m_fileButton, m_videoCodecLabel, m_videoCodec, m_audioCodecLabel, m_audioCodec, m_timeLabel, m_hours,
           m_minutes, m_seconds, m_masterLabel, m_master, m_showPreview})
    w->setEnabled(on);
  // A setup dialog left open changes nothing while a take runs.
  for (KVVideoAudioSetupDlg* d : findChildren<KVVideoAudioSetupDlg*>()) d->setEnabled(on);
}

QMessageBox::StandardButton KVAnalogCaptureDlg::box(int kind, const QString& text,
                                                    QMessageBox::StandardButtons buttons,
                                                    QMessageBox::StandardButton def, QMessageBox::StandardButton esc)
{
  const KVToolAsker::Kind k = kind == QMessageBox::Critical      ? KVToolAsker::Critical
                              : kind == QMessageBox::Warning     ? KVToolAsker::Warning
                              : kind == QMessageBox::Information ? KVToolAsker::Information
                                                                 : KVToolAsker::Question;
  return KVToolAsk().ask(k, nullptr, windowTitle(), text, buttons, def, esc);
}

// --- output file --------------------------------------------------------------------------------

void KVAnalogCaptureDlg::slotSelectOutputFilename()
{
  const QString chosen = KVToolAsk().saveFileName(this, QString(), QString(), tr("Videos (*.avi *.mpg)"),
                                                  QStringLiteral("KVAnalogCaptureSaveDialog"));
  if (chosen.isEmpty()) return;
  if (QFileInfo::exists(chosen) &&
      box(QMessageBox::Warning, tr("File already exists !\nDo want to overwrite it ?"),
          QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes, QMessageBox::No) != QMessageBox::Yes)
    return;
  // The name loses everything from the first "." of its own file name on;
  // the folders keep theirs.
  const int slash = chosen.lastIndexOf(QLatin1Char('/'));
  const int dot = chosen.indexOf(QLatin1Char('.'), slash + 1);
  const QByteArray name = (dot < 0 ? chosen : chosen.left(dot)).toLocal8Bit();
  if (name.size() >= qsizetype(sizeof m_capture.fileName)) {
    box(QMessageBox::Critical, tr("Invalid file name!"), QMessageBox::Ok);
    return;
  }
  m_fileName = name;
  std::memset(m_capture.fileName, 0, sizeof m_capture.fileName);
  std::memcpy(m_capture.fileName, name.constData(), size_t(name.size()));
  m_file->setText(QString::fromLocal8Bit(name));
}

// --- start and stop -----------------------------------------------------------------------------

void KVAnalogCaptureDlg::restartPreview()
{
  if (m_engine) m_engine->put_Setting(1200, &m_preview);
}

void KVAnalogCaptureDlg::slotStartCapture()
{
  if (!m_engine) return;
  if (m_capturing) {
    if (m_engine->put_Setting(1301, nullptr) != fg::S_OK) return;
    m_capturing = false;
    restartPreview();
    return;
  }
  if (m_fileName.isEmpty()) {
    slotSelectOutputFilename();
    restartPreview();
    // The capture starts at the next press.
    m_stop->setChecked(true);
    return;
  }
  slotEnableAllSettings(false);
  std::memset(m_capture.fileName, 0, sizeof m_capture.fileName);
  std::memcpy(m_capture.fileName, m_fileName.constData(), size_t(m_fileName.size()));
  HRESULT hr = m_engine->put_Setting(1300, &m_capture);
  bool declined = false;
  if (hr == KVE_FILE_EXISTS) {
    declined = box(QMessageBox::Warning, tr("File already exists !\nDo you want to overwrite it ?"),
                   QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes, QMessageBox::No) != QMessageBox::Yes;
    if (!declined) {
      m_capture.overwrite = 1;
      hr = m_engine->put_Setting(1300, &m_capture);
      m_capture.overwrite = 0;
    }
  }
  if (hr == fg::S_OK) {
    m_actualFileName.clear();
    char* name = nullptr;
    if (m_engine->get_Setting(2404, &name) == fg::S_OK && name) {
      m_actualFileName = name;
      std::free(name);
    }
    if (m_capture.armOnly) m_engine->put_Setting(1303, nullptr);
    m_capturing = true;
    m_takeEnded = false;
    m_stopReportDue = false;
    m_record->setChecked(true);
    m_timer->slotStart();
    // The new take's time and figures at once, not the last take's until the
    // first tick.
    m_timer->slotDisplayTime();
    return;
  }
  // No take: the last one's figures would be read as this one's.
  m_stats->clear();
  // Declining to overwrite is the user's own choice, and no failure.
  if (!declined) {
    // A folder that is gone or read-only is named with what is wrong with it.
    const QString folder =
        hr == KVE_FILE_CREATE ? KVToolFolderProblem(QFileInfo(QFile::decodeName(m_fileName)).absolutePath())
                              : QString();
    const QString why =
        hr == KVE_VIDEO_TO_COMPRESSOR ? refusalLine(m_engine, m_videoCodec->currentText()) : QString();
    box(QMessageBox::Critical, folder.isEmpty() ? makeErrorString(hr) + why : folder, QMessageBox::Ok);
  }
  restartPreview();
  m_stop->setChecked(true);
  enableSettingsAfterTake();
}

void KVAnalogCaptureDlg::slotStopCapture()
{
  if (!m_capturing) return;
  // The engine's word on the writer, when it failed at this stop.
  m_stopReportDue = !m_stoppingOnNotification;
  endTake();
  restartPreview();
  enableSettingsAfterTake();
}

// Every setting comes back, compression as the chosen devices allow it, and
// the MPEG encoder keeps the sound to itself.
void KVAnalogCaptureDlg::enableSettingsAfterTake()
{
  slotEnableAllSettings(true);
  slotEnableCaptureSettings(true);
  if (m_mpegChosen) m_audioCodec->setEnabled(false);
  updateMasterStreamEnabled();
}

// Stops the engine's capture and hands what it wrote to the browser's
// "Captured" folder; a take that left no file hands nothing over.
void KVAnalogCaptureDlg::endTake()
{
  // The time and figures of the whole take, while the engine still counts
  // them.
  if (m_timer->running() && engineCaptureState() == KV_STATE_CAPTURING) m_timer->slotDisplayTime();
  m_timer->slotStop();
  m_engine->put_Setting(1301, nullptr);
  // The figures the engine ended the take with: the last poll left out the
  // pictures sent at the stop.
  if (const std::optional<KVCaptureStats> end =
          m_engine->impl() ? m_engine->impl()->takeEndStatistics() : std::nullopt)
    showStatistics(*end);
  m_capturing = false;
  m_takeEnded = true;
  // Where the writer kept the take, as it says (another file took its name
  // meanwhile, or its commit could not finish): never learnt from the
  // folder's names, which another program may add to meanwhile.
  const std::string kept = m_engine->lastTakeFile(), why = m_engine->lastTakeNote();
  if (!kept.empty() && !why.empty() && m_actualFileName.toStdString() != kept) {
    const QByteArray name = m_actualFileName;
    m_actualFileName = QByteArray::fromStdString(kept);
    const bool taken = why.rfind("Another file took the name", 0) == 0;
    const QString from = QDir::toNativeSeparators(QFile::decodeName(name));
    const QString to = QDir::toNativeSeparators(QFile::decodeName(m_actualFileName));
    // Said once: where the take is, and why there. A folder gone away (as a
    // rename takes it) is the why; otherwise the writer's own line says it
    // all.
    const QString gone = KVToolFolderProblem(QFileInfo(QFile::decodeName(name)).absolutePath());
    box(QMessageBox::Information,
        taken           ? tr("Another file took the name \"%1\" while the take ran. The take is kept as \"%2\".")
                              .arg(from, to)
        : gone.isEmpty() ? QString::fromStdString(why)
                         : tr("The take could not be put in place as \"%1\". It is kept as \"%2\".").arg(from, to) +
                               QLatin1Char('\n') + gone,
        QMessageBox::Ok);
  }
  qDebug("%s", m_actualFileName.constData());
  if (!takeKept()) return;
  if (m_host)
    ScriptPrintf(m_host, "KLBrowserAddMedia( \"Captured\", (string)(char*)" KL_PTR " );",
                 KL_ADDR(m_actualFileName.constData()));
}

bool KVAnalogCaptureDlg::takeKept() const
{
  if (m_actualFileName.isEmpty()) return false;
  const QFileInfo file(QFile::decodeName(m_actualFileName));
  return file.isFile() && file.size() > 0;
}

// Where the take that ended on a failure is, for the box that reports it.
QString KVAnalogCaptureDlg::keptText() const
{
  if (takeKept())
    return QLatin1Char('\n') + tr("What was captured up to then is kept in \"%1\".")
                                   .arg(QDir::toNativeSeparators(QFile::decodeName(m_actualFileName)));
  return QLatin1Char('\n') + tr("No capture file was kept.");
}

// Whether the volume of the take has less room left than any take's next
// write needs (a picture of the largest size the boards deliver, with room
// for the writer's index): a failed write there is a full disk. False when
// the room cannot be read.
bool KVAnalogCaptureDlg::volumeFull() const
{
  constexpr int64_t kRoomOfAWrite = 4 * 1024 * 1024;
  const QString name = QFile::decodeName(m_actualFileName.isEmpty() ? m_fileName : m_actualFileName);
  if (name.isEmpty()) return false;
  const fg::VolumeInfo volume = fg::QueryVolume(QFile::encodeName(QFileInfo(name).absolutePath()).toStdString());
  return volume.freeBytes >= 0 && volume.freeBytes < kRoomOfAWrite;
}

void KVAnalogCaptureDlg::slotShowStatistics()
{
  KVCaptureStats stats;
  KVCaptureStats* p = &stats;
  if (!m_engine || m_engine->get_Setting(2402, &p) != fg::S_OK) {
    // A take that a limit or a failure has stopped (the engine's word of it
    // is on its way) keeps the figures and the time it ended with.
    if (m_capturing && engineCaptureState() == KV_STATE_BUILT) {
      m_timer->slotStop();
      return;
    }
    m_stats->setText(tr("No stats available"));
    return;
  }
  showStatistics(stats);
}

void KVAnalogCaptureDlg::showStatistics(const KVCaptureStats& stats)
{
  const double dropped = stats.dropped, captured = stats.notDropped;
  const double bytes = double((uint64_t(stats.bytesHigh) << 32) | stats.bytesLow);
  const double elapsed = double(int32_t(stats.elapsedMs));
  const double frameRate = elapsed > 0 ? captured * 1000.0 / elapsed : 0;
  const double dataRate = elapsed > 0 ? bytes * 1000.0 / elapsed : 0;
  const double loss = dropped + captured > 0 ? double(int64_t(dropped * 100.0 / (dropped + captured))) : 0;
  m_stats->setText(statisticsText(captured, dropped, loss, frameRate, dataRate / 1048576.0, bytes / 1048576.0));
}

int KVAnalogCaptureDlg::engineCaptureState() const
{
  int32_t* answer = nullptr;
  if (!m_engine || m_engine->get_Setting(2400, &answer) != fg::S_OK || !answer) return KV_STATE_NONE;
  const int state = *answer;
  std::free(answer);
  return state;
}

QString KVAnalogCaptureDlg::statisticsText(double captured, double dropped, double loss, double frameRate,
                                           double megabytesPerSecond, double megabytes)
{
  auto fixed = [](double v) { return QString::number(v, 'f', 2); };
  return tr("Captured Frames: %1, Dropped Frames: %2, Loss: %3 %\nFramerate: %4 fps, Datarate: %5 "
            "MB/sec\nWritten: %6 MB")
      .arg(fixed(captured), fixed(dropped), fixed(loss), fixed(frameRate), fixed(megabytesPerSecond),
           fixed(megabytes));
}

QString KVAnalogCaptureDlg::makeErrorString(HRESULT hr)
{
  switch (uint32_t(hr)) {
  case 0x87FF000C: return tr("Invalid file name!");
  case 0x87FF0018: return tr("Failed to create video compressor! \nPossibly special access rights required!");
  case 0x87FF0019: return tr("Failed to create audio compressor! \nPossibly special access rights required!");
  case 0x87FF001A: return tr("Capture file access denied! \nMay be in use by an other application already!");
  case 0x87FF001C: return tr("Failed to connect video compressor! \nPossible input format mismatch!");
  case 0x87FF001D: return tr("Failed to connect audio compressor! \nPossible input format mismatch!");
  case 0x87FF001E:
    return tr("Failed to connect video to MPEG compressor! \nPossible input format mismatch! \nfor VCD, SVCD and "
              "DVD check capture frames size");
  case 0x87FF001F:
    return tr("Failed to connect audio MPEG compressor! \nPossible input format mismatch! \nOnly 32kHz, 44,1kHz "
              "or 48kHz audio allowed ");
  default: return tr("Start capture failed!");
  }
}

// --- notifications ------------------------------------------------------------------------------

void KVAnalogCaptureDlg::stopAfterNotification()
{
  if (!m_capturing) return;
  m_stop->setChecked(true);
  m_stoppingOnNotification = true;
  slotStopCapture();
  m_stoppingOnNotification = false;
}

void KVAnalogCaptureDlg::handleNotification(uint32_t code)
{
  const bool wasCapturing = m_capturing;
  switch (code) {
  case KV_NOTIFY_CAPTURE_ERROR:
    // The user's stop put the take in place, and only then did the disk
    // refuse its last bytes: told as a write that failed while it ran.
    if (!m_capturing && m_stopReportDue) {
      m_stopReportDue = false;
      box(QMessageBox::Critical, tr("Error during capturing!") + keptText(), QMessageBox::Ok);
      break;
    }
    // A take that has already ended (a limit, or the user) is no error
    // when its graph reports its own end afterwards.
    if (!m_capturing && m_takeEnded) break;
    stopAfterNotification();
    // A write the volume had no room for ends the take as the free-space
    // limit would have: the user is told the disk is full.
    if (wasCapturing && volumeFull())
      box(QMessageBox::Warning, tr("Out of disk space!") + keptText(), QMessageBox::Ok);
    else
      box(QMessageBox::Critical, tr("Error during capturing!") + (wasCapturing ? keptText() : QString()),
          QMessageBox::Ok);
    break;
  case KV_NOTIFY_DEVICE_LOST:
    if (m_engine) m_engine->put_Setting(1201, nullptr);
    stopAfterNotification();
    box(QMessageBox::Critical, tr("Device lost!") + (wasCapturing ? keptText() : QString()), QMessageBox::Ok);
    break;
  case KV_NOTIFY_TIME_LIMIT:
    stopAfterNotification();
    box(QMessageBox::Information, tr("Capture time limit elapsed!"), QMessageBox::Ok);
    break;
  case KV_NOTIFY_SIZE_LIMIT:
    stopAfterNotification();
    box(QMessageBox::Information, tr("File size limit reached!"), QMessageBox::Ok);
    break;
  case KV_NOTIFY_4GB_LIMIT:
    stopAfterNotification();
    box(QMessageBox::Warning, tr("4GB limit reached!"), QMessageBox::Ok);
    break;
  case KV_NOTIFY_DISK_FULL:
    stopAfterNotification();
    // The free-space limit ended the take: where it is kept, as a failed
    // write's box says.
    box(QMessageBox::Warning, tr("Out of disk space!") + (wasCapturing ? keptText() : QString()), QMessageBox::Ok);
    break;
  default:
    break;
  }
}

// --- module entry -------------------------------------------------------------------------------

namespace kvvidgrab {

int Run(KLInstance* instance)
{
  auto* window = new KVAnalogCaptureDlg(KVToolMainWindow(instance), instance);
  window->show();
  WatchCutOffTakes(window, instance);
  return 0;
}

int Declare(KLInstance* instance)
{
  return KVToolDeclare(instance, "Korvessa/Analog Capture", "Analog Capture", &Run, "KVAnalogCaptureDlg",
                       "kpx.vidgrab");
}

} // namespace kvvidgrab
