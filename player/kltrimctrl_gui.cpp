// The media player control and window.
#include "kltrimctrl_gui.h"

#include "shell/klshellutil.h"
#include "core/klcore.h"
#include "core/klformats.h"
#include "core/klinputwanted.h"
#include "core/klproject.h"
#include "core/klshell.h"
#include "kltrimbar_gui.h"
#include "nataudioreplay.h"
#include "core/klinstance.h"
#include "core/klhandover.h"
#include "core/klretired.h"
#include "widgets/klnumber_gui.h"  // the seek bar header holds a PopupInfo pointer
#include "shell/kldndobject_gui.h"
#include "widgets/kltimebars_gui.h"
#include "widgets/kltimestyle_gui.h"
#include "widgets/kvhovertoolbutton_gui.h"

#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMimeData>
#include <QStyle>
#include <QThread>
#include <QVBoxLayout>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <semaphore>
#include <utility>
#include <vector>

namespace {

KLTrimDlg* g_dialog = nullptr;

constexpr int kShift = 256;
constexpr int kControl = 512;

QToolButton* transportButton(QWidget* parent, const char* name, const QString& tip, QStyle::StandardPixmap icon)
{
  auto* b = new KVHoverToolButton(parent, name);
  b->setObjectName(QLatin1String(name));
  b->setToolTip(tip);
  b->setAutoRaise(true);
  b->setFocusPolicy(Qt::NoFocus);
  b->setMinimumHeight(20);
  b->setIcon(QApplication::style()->standardIcon(icon));
  return b;
}

void stripBackground(QWidget* w, int height)
{
  w->setAutoFillBackground(true);
  QLinearGradient shade(0, 0, 0, height);
  shade.setColorAt(0, QColor(226, 226, 230));
  shade.setColorAt(1, QColor(184, 184, 192));
  QPalette pal = w->palette();
  pal.setBrush(QPalette::Window, shade);
  w->setPalette(pal);
}

// The bar without times and, with the buttons, off: what the control shows
// while it has no media read.
void showNoTimes(KLTrimBar* trimBar, QWidget* buttonRow)
{
  KLSeekBar* bar = trimBar->seekBar;
  bar->start = bar->end = bar->inPoint = bar->outPoint = 0;
  trimBar->setIO(0, 0);
  trimBar->setCurrentTime(0);
  trimBar->setEnabled(false);
  buttonRow->setEnabled(false);
}

} // namespace

// --- drag place ----------------------------------------------------------

KLDNDPlace::KLDNDPlace(KLTrimCtrl* c, KLMedia* m) : QFrame(c), control(c), media(m)
{
  setObjectName(QStringLiteral("KLDNDPlace"));
  setFrameStyle(QFrame::Panel | QFrame::Sunken);
  setAutoFillBackground(true);
  setBackground(QColor(160, 160, 160));
  setAcceptDrops(true);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void KLDNDPlace::setBackground(const QColor& color)
{
  QPalette pal = palette();
  pal.setColor(QPalette::Window, color);
  setPalette(pal);
}

void KLDNDPlace::mousePressEvent(QMouseEvent* e)
{
  if (e->button() == Qt::LeftButton) {
    pressX = e->position().toPoint().x();
    pressY = e->position().toPoint().y();
    armed = true;
  }
}

void KLDNDPlace::mouseReleaseEvent(QMouseEvent*) { armed = false; }

void KLDNDPlace::mouseMoveEvent(QMouseEvent* e)
{
  if (!armed) return;
  const QPoint p = e->position().toPoint();
  if (std::abs(p.x() - pressX) + std::abs(p.y() - pressY) <= QApplication::startDragDistance()) return;
  armed = false;
  KLDNDStartDrag(KLDNDObject::fromMedia(media, this), this);
}

void KLDNDPlace::dragEnterEvent(QDragEnterEvent* e)
{
  if (e->mimeData() && e->mimeData()->hasFormat(QStringLiteral(KL_DND_MIME)))
    e->acceptProposedAction();
  else
    e->ignore();
}

void KLDNDPlace::dragMoveEvent(QDragMoveEvent* e)
{
  KLDNDData record;
  if (!KLDNDObject::decode(e, &record) || record.kind != KL_DND_MEDIA) e->ignore();
}

void KLDNDPlace::dropEvent(QDropEvent* e)
{
  KLDNDData record;
  if (!KLDNDObject::decode(e, &record) || record.kind != KL_DND_MEDIA) {
    e->ignore();
    return;
  }
  KLTrimDlg* window = KLTrimDlg::instance();
  if (record.item && window) {
    // A browser item always goes to the media player window, whichever
    // control it was dropped on; the record holds the item's media.
    window->item = reinterpret_cast<quintptr>(record.item);
    window->control->setMedia(&record.media);
    if (record.media.path[0]) window->setWindowTitle(KLTrimDlg::captionFor(&record.media));
    return;
  }
  control->setMedia(&record.media);
}

// --- control -------------------------------------------------------------

KLTrimCtrl::KLTrimCtrl(QWidget* parent, KLProject* proj) : KLMediaPreview(parent, proj), project(proj)
{
  setObjectName(QStringLiteral("KLTrimCtrl"));
  soundReplay();
  KLFrameThread::ensure();
  std::memset(&media, 0, sizeof media);
  defaultFrameRate = project && project->frameRate > 0 ? project->frameRate : 25.0;
  frameRate = defaultFrameRate;
  KLInstanceInit(&instance);
  instance.CallContext.Kind = KL_CALL_INPUT_FORMAT;

  setMinimumSize(128, 64);
  setFrameStyle(QFrame::Panel | QFrame::Sunken);
  setFocusPolicy(Qt::StrongFocus);
  layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(0);
  dragPlace = new KLDNDPlace(this, &media);
  layout->addWidget(dragPlace, 1);
  trimBar = new KLTrimBar(this);
  layout->addWidget(trimBar);
  connect(trimBar, &KLTrimBar::currentTimeChanged, this, &KLTrimCtrl::mediaSetTime);
  connect(trimBar, &KLTrimBar::ioSegmentChanged, this, &KLTrimCtrl::mediaSetIO);

  buttonRow = new QFrame(this);
  buttonRow->setFixedHeight(24);
  stripBackground(buttonRow, 24);
  auto* row = new QHBoxLayout(buttonRow);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  markAllButton = transportButton(buttonRow, "tbb_markall", tr("Mark IN-OUT all (U)"), QStyle::SP_DialogResetButton);
  inButton = transportButton(buttonRow, "tbb_inpoint", tr("Set IN-point (I)"), QStyle::SP_MediaSkipBackward);
  outButton = transportButton(buttonRow, "tbb_outpoint", tr("Set OUT-point (O)"), QStyle::SP_MediaSkipForward);
  playInOutButton = transportButton(buttonRow, "tbb_playio", tr("Play IN-OUT segment (P)"), QStyle::SP_MediaSeekForward);
  playButton = transportButton(buttonRow, "tbb_play", tr("Playback (Space)"), QStyle::SP_MediaPlay);
  backButton = transportButton(buttonRow, "tbb_back", tr("Frame step backward (Left arrow)"), QStyle::SP_ArrowLeft);
  nextButton = transportButton(buttonRow, "tbb_next", tr("Frame step forward (Right arrow)"), QStyle::SP_ArrowRight);
  loopButton = transportButton(buttonRow, "tbb_loop", tr("Toggle loop on/off"), QStyle::SP_BrowserReload);
  playInOutButton->setCheckable(true);
  playButton->setCheckable(true);
  loopButton->setCheckable(true);
  backButton->setAutoRepeat(true);
  nextButton->setAutoRepeat(true);
  fieldStyleButton = new KLFieldStyleButton(buttonRow, 0x3f);
  fieldStyleButton->setFieldstyle(0);
  connect(markAllButton, &QToolButton::clicked, this, &KLTrimCtrl::mediaMarkall);
  connect(inButton, &QToolButton::clicked, this, &KLTrimCtrl::mediaSetin);
  connect(outButton, &QToolButton::clicked, this, &KLTrimCtrl::mediaSetout);
  connect(playInOutButton, &QToolButton::clicked, this, &KLTrimCtrl::mediaPlayIO);
  connect(playButton, &QToolButton::clicked, this, &KLTrimCtrl::mediaPlay);
  connect(backButton, &QToolButton::clicked, this, &KLTrimCtrl::mediaBack);
  connect(nextButton, &QToolButton::clicked, this, &KLTrimCtrl::mediaNext);
  connect(loopButton, &QToolButton::toggled, this, &KLTrimCtrl::mediaLoop);
  connect(fieldStyleButton, &KLFieldStyleButton::fieldstyleChanged, this, &KLTrimCtrl::setFieldstyle);
  row->addWidget(markAllButton, 1);
  row->addWidget(inButton, 1);
  row->addWidget(outButton, 1);
  row->addWidget(playInOutButton, 1);
  row->addWidget(playButton, 2);
  row->addWidget(backButton, 1);
  row->addWidget(nextButton, 1);
  row->addWidget(loopButton, 1);
  row->addWidget(fieldStyleButton, 1);
  layout->addWidget(buttonRow);

  showNoTimes(trimBar, buttonRow);
}

// What setMediaLater's thread made of a media: the record described by its
// format and, for the built-in controller, the streams opened and the first
// picture. Whatever is not taken over is closed with it.
struct KLTrimCtrl::Described {
  uint64_t serial = 0;
  KLMedia media;
  KLInputFormatEntry* format = nullptr;
  KLPreviewPrepared* prepared = nullptr;
  ~Described()
  {
    KLTakeOver(this);
    KLPreviewDiscard(prepared);
  }
};

// Takes a description to the GUI thread. One the control never took (it
// went first) is freed unread there.
struct KLTrimCtrl::DescribedEvent : QEvent {
  explicit DescribedEvent(std::shared_ptr<Described> d) : QEvent(type()), job(std::move(d)) {}
  ~DescribedEvent() override { KLTakeOver(this); }
  static QEvent::Type type()
  {
    static const QEvent::Type registered = QEvent::Type(QEvent::registerEventType());
    return registered;
  }
  std::shared_ptr<Described> job;
};

// The threads of a control that describe media for setMediaLater, one per
// media asked for: a short file clicked after a long one does not wait for
// the long one's reading, which cannot be cut short. Only the newest media
// counts; a result overtaken on the way is dropped. The threads share this
// with the control and never touch the control itself: the one that ends
// after it posts to nobody, and what it made is closed on its own thread.
struct KLTrimCtrl::Loader {
  std::atomic<uint64_t> serial{0}; // of the media the control wants now
  // Files read at once: the long one still being read and the one clicked
  // after it; those clicked past quickly wait and are then dropped unread.
  std::counting_semaphore<2> reading{2};
  // The control to post to; null once it went.
  std::mutex postLock;
  KLTrimCtrl* control = nullptr;
  // The threads started and not yet deleted (GUI thread only).
  std::vector<QThread*> workers;

  bool current(uint64_t n) const { return serial.load() == n; }
  // Deletes the threads that have ended.
  void reap()
  {
    for (auto it = workers.begin(); it != workers.end();) {
      if ((*it)->isFinished()) {
        (*it)->wait();
        KLTakeOver(*it);
        delete *it;
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }
};

namespace {

// The retired describing threads of every control: joined at shut-down.
const char g_describeGroup = 0;

} // namespace

KLTrimCtrl::~KLTrimCtrl()
{
  if (loader) {
    ++loader->serial;
    {
      std::lock_guard<std::mutex> lock(loader->postLock);
      loader->control = nullptr;
    }
    // A thread may be inside a read that cannot be cut short (a long file
    // opened whole): it is not waited for, it ends on its own and what it
    // made then is dropped.
    loader->reap();
    for (QThread* t : loader->workers) KLRetireThread(t, &g_describeGroup);
    loader->workers.clear();
  }
  if (previewHandle) {
    if (playState != KL_PLAY_STOPPED) command(KL_PREVIEW_STOP);
    command(KL_PREVIEW_CLOSE);
    previewHandle = 0;
  }
  KLInstanceRelease(&instance);
}

int KLTrimCtrl::command(int cmd, void* a, void* b, void* c)
{
  if (!previewCtrl || !previewHandle) return 0;
  return previewCtrl(&instance, previewHandle, cmd, a, b, c);
}

double KLTrimCtrl::frameDuration() const { return trimBar->seekBar->frameDuration; }

void KLTrimCtrl::showFrame()
{
  double t = media.t1;
  command(KL_PREVIEW_SHOWFRAME, nullptr, nullptr, &t);
}

void KLTrimCtrl::playButtonsOff()
{
  playButton->setChecked(false);
  playInOutButton->setChecked(false);
}

void KLTrimCtrl::setProject(KLProject* p)
{
  project = p;
  KLMediaPreview::setProject(p);
  defaultFrameRate = project && project->frameRate > 0 ? project->frameRate : 25.0;
}

// The format of the media, found by its sign or by probing the file; a
// probed media starts with all of it marked. May run off the GUI thread.
static KLInputFormatEntry* formatOf(KLMedia& media)
{
  KLInputFormatEntry* format = nullptr;
  if (media.flags && media.format[0]) {
    format = media.entry;
    if (!format) format = KLInputFormatFind(media.format);
  }
  if (!format) {
    format = KLInputFormatFindByMedia(nullptr, &media);
    if (format) {
      media.t0 = media.t1 = media.start;
      media.t2 = media.end;
    }
  }
  if (format) media.entry = format;
  return format;
}

bool KLTrimCtrl::beginMedia(const KLMedia* in)
{
  // A description still on its way is stale now.
  if (loader) ++loader->serial;
  pendingSerial = 0;
  unsetCursor();
  KLMediaCopy(&media, in);
  relativePaths = KLUseRelativePaths(media.path);
  char expanded[KL_PATH_MAX];
  if (KLPathExpand(media.path, expanded)) std::snprintf(media.path, sizeof media.path, "%s", expanded);
  if (previewHandle) {
    if (playState != KL_PLAY_STOPPED) command(KL_PREVIEW_STOP);
    command(KL_PREVIEW_CLOSE);
    previewHandle = 0;
    playButtonsOff();
    trimBar->setEnabled(false);
    buttonRow->setEnabled(false);
  }
  // The bar shows this media's times once it is read, and none before: a
  // file that cannot be read never shows the times of the one before it.
  showNoTimes(trimBar, buttonRow);
  videoStream = audioStream = metaStream = geometryStream = -1;
  // The file itself; for a numbered sequence its current member.
  char full[KL_PATH_MAX] = "";
  KLMediaAttr(&media, 0, 0, "fullfname", full, nullptr, nullptr);
  if (!full[0]) {
    dragPlace->setBackground(Qt::black);
    return false;
  }
  const QFileInfo file(QString::fromLocal8Bit(full));
  if (!file.exists() || !file.isReadable() || !file.isFile()) return false;
  dragPlace->setBackground(QColor(128, 128, 128));
  return true;
}

void KLTrimCtrl::setMedia(const KLMedia* in)
{
  if (!beginMedia(in)) return;
  KLInputFormatEntry* format = formatOf(media);
  if (format) finishMedia(format, nullptr);
}

// The work of a describing thread. It reads only what it was given and the
// shared loader: the control may be gone by the time it ends.
void KLTrimCtrl::describe(const std::shared_ptr<Loader>& l, std::shared_ptr<Described> job)
{
  // Nobody wants the answer once the control went or another media was
  // asked for: a format that reads a long file then stops within a block.
  const uint64_t serial = job->serial;
  const KLInputWanted wanted([&l, serial] { return l->current(serial); });
  job->format = formatOf(job->media);
  // A format with a controller of its own opens in the GUI thread, as its
  // controller expects.
  if (job->format && !job->format->PreviewCtrl && l->current(job->serial)) {
    l->reading.acquire();
    if (l->current(job->serial)) job->prepared = KLPreviewPrepare(&job->media, job->media.t1);
    l->reading.release();
  }
  if (!l->current(job->serial)) return; // what was prepared is closed here
  // The event is whole before it is handed over: a queued call would build
  // its copy of the job inside Qt, after any hand-over we could make.
  auto* event = new DescribedEvent(std::move(job));
  std::unique_lock<std::mutex> lock(l->postLock);
  if (!l->control) {
    lock.unlock();
    delete event;
    return;
  }
  KLHandOver(event);
  QCoreApplication::postEvent(l->control, event);
}

void KLTrimCtrl::setMediaLater(const KLMedia* in)
{
  if (!beginMedia(in)) return;
  if (!loader) {
    loader = std::make_shared<Loader>();
    loader->control = this;
  }
  loader->reap();
  auto job = std::make_shared<Described>();
  KLMediaCopy(&job->media, &media);
  job->serial = pendingSerial = ++loader->serial;
  setCursor(Qt::BusyCursor);
  std::shared_ptr<Loader> l = loader;
  QThread* thread = QThread::create([l, job]() mutable {
    describe(l, std::move(job));
    KLHandOver(QThread::currentThread());
  });
  thread->setObjectName(QStringLiteral("KLTrimCtrl describe"));
  loader->workers.push_back(thread);
  thread->start();
}

bool KLTrimCtrl::describing() const { return pendingSerial != 0; }

void KLTrimCtrl::customEvent(QEvent* event)
{
  // Before the event is read at all, its type included.
  KLTakeOver(event);
  if (event->type() != DescribedEvent::type()) return KLMediaPreview::customEvent(event);
  mediaDescribed(*static_cast<DescribedEvent*>(event)->job);
}

void KLTrimCtrl::mediaDescribed(Described& d)
{
  if (!loader || !loader->current(d.serial)) return;
  pendingSerial = 0;
  unsetCursor();
  if (!d.format) return;
  KLMediaCopy(&media, &d.media);
  finishMedia(d.format, &d);
}

void KLTrimCtrl::finishMedia(KLInputFormatEntry* format, Described* described)
{
  for (int k = 0; k < KL_MEDIA_STREAMS; ++k) {
    const int type = media.stream[k].type;
    if (type == KL_STREAM_VIDEO && videoStream < 0) videoStream = k;
    if (type == KL_STREAM_AUDIO && audioStream < 0) audioStream = k;
    if (type == KL_STREAM_KIND8 && metaStream < 0) metaStream = k;
    if (type == KL_STREAM_GEOMETRY && geometryStream < 0) geometryStream = k;
  }
  trimBar->setEnabled(true);
  buttonRow->setEnabled(true);

  frameRate = 0;
  if (videoStream >= 0) {
    KLMediaStream& v = media.stream[videoStream];
    if (media.digits && media.start == 0 && media.end == 0) {
      // A numbered sequence without an extent plays at the project's rate;
      // its times follow from the frame numbers.
      double tb = defaultFrameRate;
      KLMediaAttr(&media, videoStream, 1, "timebase", nullptr, &tb, nullptr);
    }
    frameRate = v.base.timeBase;
  }
  if (!(frameRate > 0)) frameRate = defaultFrameRate;

  previewCtrl = format->PreviewCtrl ? reinterpret_cast<KLPreviewCtrlFunc>(format->PreviewCtrl) : KLDefaultPreviewCtrl;
  bool shown = false;
  if (described && described->prepared) {
    shown = KLPreviewHasPicture(described->prepared);
    KLPreviewPrepared* prepared = std::exchange(described->prepared, nullptr);
    previewHandle = KLPreviewAdopt(prepared, dragPlace, &media);
    if (!previewHandle) return;
  } else if (described && previewCtrl == KLDefaultPreviewCtrl) {
    return; // no format opened it
  } else {
    quintptr cellA = reinterpret_cast<quintptr>(static_cast<QWidget*>(dragPlace));
    KLMedia* mediaPtr = &media;
    const int opened = previewCtrl(&instance, 0, KL_PREVIEW_OPEN, &cellA, &mediaPtr, nullptr);
    if (!opened || !cellA) return;
    previewHandle = cellA;
  }

  const bool extent = media.start != media.end;
  playButton->setEnabled(extent);
  playInOutButton->setEnabled(extent);
  for (QToolButton* b : {inButton, outButton, markAllButton, nextButton, backButton, loopButton}) b->setEnabled(extent);

  KLSeekBar* bar = trimBar->seekBar;
  bar->frameRate = frameRate;
  bar->frameDuration = 1.0 / frameRate;
  bar->start = media.start;
  bar->end = media.end;
  trimBar->setIO(media.t0, media.t2);
  trimBar->setCurrentTime(media.t1);
  trimBar->setTimestyle(trimBar->timeStyle);

  if (videoStream >= 0) fieldStyleButton->setFieldstyle(media.stream[videoStream].fields);
  fieldStyleButton->setEnabled(videoStream >= 0);

  int loop = loopButton->isChecked() ? 1 : 0;
  command(KL_PREVIEW_SETLOOP, &loop);
  playState = KL_PLAY_STOPPED;
  KLPreviewNotifyFunc fn = &KLTrimCtrl::previewNotify;
  quintptr self = reinterpret_cast<quintptr>(this);
  command(KL_PREVIEW_SETNOTIFY, &fn, &self);
  layout->activate();
  updateImageRect();
  if (!shown) showFrame();
}

void KLTrimCtrl::getMedia(KLMedia* out)
{
  KLMediaCopy(out, &media);
  if (relativePaths) KLPathMakeRelative(out->path, 0);
}

void KLTrimCtrl::updateImageRect()
{
  const int W = dragPlace->width() - 2, H = dragPlace->height() - 2;
  double r = 0;
  if (videoStream >= 0) {
    const KLMediaStream& v = media.stream[videoStream];
    if (v.width > 0 && v.height > 0) r = double(v.height) / v.width;
    if (r == 0 && project && project->width && project->aspect > 0)
      r = double(project->height) / (project->width * project->aspect);
    if (r == 0) r = 0.75;
  } else if (metaStream >= 0 || geometryStream >= 0) {
    r = 0.75;
  } else {
    return;
  }
  int w, h;
  if (H / r <= W) {
    w = int(H / r);
    h = H;
  } else {
    w = W;
    h = int(W * r);
  }
  w -= w % 4;
  imageRect = QRect((W - w) / 2 + 2, (H - h) / 2 + 2, w - 4, h - 4);
  if (previewHandle) {
    int xy[2] = {imageRect.x(), imageRect.y()};
    int wh[2] = {imageRect.width(), imageRect.height()};
    command(KL_PREVIEW_SETRECT, xy, wh);
  }
}

void KLTrimCtrl::previewNotify(quintptr control, int state, double time, int)
{
  auto* c = reinterpret_cast<KLTrimCtrl*>(control);
  if (state != c->playState) {
    if (state == KL_PLAY_STOPPED) c->playButtonsOff();
    c->playState = state;
  }
  if (time != c->media.t1) {
    c->media.t1 = time;
    c->trimBar->setCurrentTime(time);
  }
}

void KLTrimCtrl::sequenceFrame()
{
  if (!media.digits || media.end == media.start) return;
  int n = media.sqfrom + int((media.t1 - media.start) / (media.end - media.start) * (media.sqto - media.sqfrom + 1));
  media.sqcurrent = std::min(n, media.sqto);
}

void KLTrimCtrl::setTimestyle(KLTimeStyle style) { trimBar->setTimestyle(style); }

void KLTrimCtrl::mediaStop()
{
  if (previewHandle) command(KL_PREVIEW_STOP);
}

void KLTrimCtrl::mediaPlay()
{
  if (!previewHandle) return;
  if (playState != KL_PLAY_STOPPED) command(KL_PREVIEW_STOP);
  if (playButton->isChecked()) command(KL_PREVIEW_PLAY);
}

void KLTrimCtrl::mediaPlayIO()
{
  if (!previewHandle) return;
  if (playState != KL_PLAY_STOPPED) command(KL_PREVIEW_STOP);
  if (playInOutButton->isChecked()) command(KL_PREVIEW_PLAYINOUT);
}

void KLTrimCtrl::mediaLoop(bool on)
{
  int loop = on ? 1 : 0;
  command(KL_PREVIEW_SETLOOP, &loop);
}

void KLTrimCtrl::mediaSetTime(double t)
{
  if (t == media.t1) return;
  trimBar->setCurrentTime(t);
  media.t1 = trimBar->seekBar->currentTime;
  if (!previewHandle) return;
  sequenceFrame();
  playButtonsOff();
  if (playState != KL_PLAY_STOPPED) command(KL_PREVIEW_STOP);
  showFrame();
}

void KLTrimCtrl::mediaBack() { mediaSetTime(media.t1 - frameDuration() * ((keyState & kShift) ? 10 : 1)); }

void KLTrimCtrl::mediaNext() { mediaSetTime(media.t1 + frameDuration() * ((keyState & kShift) ? 10 : 1)); }

void KLTrimCtrl::mediaSetIO(double in, double out)
{
  if (in == media.t0 && out == media.t2) return;
  trimBar->setIO(in, out);
  KLSeekBar* bar = trimBar->seekBar;
  media.t0 = bar->inPoint;
  media.t1 = bar->currentTime;
  media.t2 = bar->outPoint;
  if (previewHandle) {
    sequenceFrame();
    playButtonsOff();
    command(KL_PREVIEW_STOP);
    showFrame();
  }
  emit mediaChanged();
}

void KLTrimCtrl::mediaMarkall()
{
  mediaSetIO(media.start, media.end);
  emit mediaChanged();
}

void KLTrimCtrl::mediaSetin()
{
  KLSeekBar* bar = trimBar->seekBar;
  if (keyState & kShift) {
    mediaSetTime(bar->inPoint);
    return;
  }
  const double cur = bar->currentTime;
  double in = bar->inPoint, out = bar->outPoint;
  const double len = out - in;
  if (cur <= out - 0.00001) {
    in = cur;
  } else if (cur + len > media.end) {
    in = cur;
    out = media.end;
  } else {
    in = cur;
    out = cur + len;
  }
  trimBar->setIO(in, out);
  media.t0 = in;
  media.t2 = out;
  emit mediaChanged();
}

void KLTrimCtrl::mediaSetout()
{
  KLSeekBar* bar = trimBar->seekBar;
  const double frame = bar->frameDuration;
  if (keyState & kShift) {
    mediaSetTime(bar->outPoint - frame);
    return;
  }
  double in = bar->inPoint, out = bar->outPoint;
  const double len = out - in;
  const double newOut = bar->currentTime + frame;
  if (newOut >= in + 0.00001) {
    out = newOut;
  } else if (newOut - len < media.start) {
    in = media.start;
    out = newOut;
  } else {
    in = newOut - len;
    out = newOut;
  }
  trimBar->setIO(in, out);
  media.t0 = in;
  media.t2 = out;
  emit mediaChanged();
}

void KLTrimCtrl::setFieldstyle(KLFieldStyle s)
{
  if (videoStream < 0 || media.stream[videoStream].fields == int(s)) return;
  media.stream[videoStream].fields = int(s);
  showFrame();
  emit mediaChanged();
}

bool KLTrimCtrl::handleKey(QKeyEvent* e)
{
  keyState = KLKeyModifierBits(e->modifiers());
  const double frame = frameDuration();
  const bool stopped = playState == KL_PLAY_STOPPED;
  auto playIO = [&] {
    playButton->setChecked(false);
    if (stopped) {
      playInOutButton->setChecked(true);
      mediaPlayIO();
    } else {
      playInOutButton->setChecked(false);
      mediaStop();
    }
  };
  switch (e->key()) {
  case Qt::Key_Space:
    if (keyState & kControl) {
      playIO();
      break;
    }
    playInOutButton->setChecked(false);
    if (stopped) {
      playButton->setChecked(true);
      mediaPlay();
    } else {
      playButton->setChecked(false);
      mediaStop();
    }
    break;
  case Qt::Key_P:
  case Qt::Key_Enter:  // the keypad's; the main Return key is not ours
    playIO();
    break;
  case Qt::Key_Escape:
    mediaStop();
    break;
  case Qt::Key_U:
    mediaSetIO(media.start, media.end - frame);
    break;
  case Qt::Key_Home:
    mediaSetTime(media.start);
    break;
  case Qt::Key_End:
    mediaSetTime(media.end - frame);
    break;
  case Qt::Key_Left:
    mediaBack();
    break;
  case Qt::Key_Right:
    mediaNext();
    break;
  case Qt::Key_I:
  case Qt::Key_BracketLeft:
    mediaSetin();
    break;
  case Qt::Key_O:
  case Qt::Key_BracketRight:
    mediaSetout();
    break;
  case Qt::Key_PageUp:
    keyState |= kShift;
    mediaSetin();
    break;
  case Qt::Key_PageDown:
    keyState |= kShift;
    mediaSetout();
    break;
  default:
    return false;
  }
  return true;
}

void KLTrimCtrl::keyPressEvent(QKeyEvent* e)
{
  if (handleKey(e))
    e->accept();
  else
    e->ignore();
}

void KLTrimCtrl::keyReleaseEvent(QKeyEvent* e)
{
  keyState = KLKeyModifierBits(e->modifiers());
  e->accept();
}

void KLTrimCtrl::resizeEvent(QResizeEvent* e)
{
  KLMediaPreview::resizeEvent(e);
  layout->activate();
  updateImageRect();
}

void KLTrimCtrl::hideEvent(QHideEvent* e)
{
  KLMediaPreview::hideEvent(e);
  if (playState != KL_PLAY_STOPPED) mediaStop();
}

// --- window --------------------------------------------------------------

void KLTrimDlg::create(QWidget* workspace)
{
  soundReplay();
  if (g_dialog) return;
  g_dialog = new KLTrimDlg(workspace);
}

KLTrimDlg* KLTrimDlg::instance() { return g_dialog; }

KLTrimDlg::KLTrimDlg(QWidget* workspace)
    : QMainWindow(workspace, workspace ? Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint
                                       : Qt::Dialog)
{
  setObjectName(QStringLiteral("KLTrimDlg"));
  KLFrameThread::ensure();
  setWindowTitle(tr("Media Player"));
  const int side = std::max(8, style()->pixelMetric(QStyle::PM_TitleBarHeight) - 3);
  setWindowIcon(QApplication::style()->standardIcon(QStyle::SP_MediaPlay).pixmap(side, side));
  control = new KLTrimCtrl(this, nullptr);
  setCentralWidget(control);
  setFocusProxy(control);
  connect(control, &KLTrimCtrl::mediaChanged, this, &KLTrimDlg::setMarks);
}

KLTrimDlg::~KLTrimDlg()
{
  if (g_dialog == this) g_dialog = nullptr;
  delete control;
  control = nullptr;
  KLFrameThread::shutdown();
}

QString KLTrimDlg::captionFor(const KLMedia* m)
{
  const QString name = QFileInfo(QString::fromLocal8Bit(m->path)).fileName();
  return tr("Media Player") + QStringLiteral(": '") + name + QStringLiteral("'");
}

void KLTrimDlg::lookUpdate() {}

void KLTrimDlg::setMarks() { emit marksSet(item, &control->media, false); }

void KLTrimDlg::setTimestyle(KLTimeStyle style) { control->setTimestyle(style); }

void KLTrimDlg::passOn(QKeyEvent* e)
{
  if (e->type() == QEvent::KeyPress && e->key() == Qt::Key_F1) {
    KLShell().openManual(this, nullptr, "media_player");
    e->accept();
    return;
  }
  QWidget* main = parentWidget() ? parentWidget()->window() : nullptr;
  if (!main || main == this) {
    main = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w != this && w->inherits("ApplicationWindow")) main = w;
  }
  if (main) QCoreApplication::sendEvent(main, e);
  e->accept();
}

void KLTrimDlg::keyPressEvent(QKeyEvent* e)
{
  if (control && control->handleKey(e)) {
    e->accept();
    return;
  }
  passOn(e);
}

void KLTrimDlg::keyReleaseEvent(QKeyEvent* e)
{
  if (control) control->keyState = KLKeyModifierBits(e->modifiers());
  passOn(e);
}

void KLTrimDlg::changeEvent(QEvent* e)
{
  QMainWindow::changeEvent(e);
  if (e->type() == QEvent::ActivationChange && !isActiveWindow() && control) control->mediaStop();
}
