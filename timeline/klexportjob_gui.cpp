#include "klexportjob_gui.h"

#include "shell/klevents.h"
#include "core/kllockheld.h"
#include "shell/klasker.h"
#include "shell/klshellutil.h"
#include "core/klformats.h"
#include "core/kloutputpreset.h"
#include "core/klshell.h"
#include "render/klbackground.h"
#include "render/klrender.h"
#include "core/klinstance.h"
#include "core/klclipparam.h"
#include "core/kleffect.h"
#include "core/klcore.h"
#include "core/klproject.h"
#include "host/klsvc_context.h"
#include "host/klservices.h"
#include "host/klsvc_picsound.h"
#include "widgets/kltimetext.h"
#include "platform/safefile/klsafefile.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

using klsvc::KLPicFree;
using klsvc::KLPicNew;
using klsvc::KLPicWeave;
using klsvc::KLSoundFree;
using klsvc::KLSoundNew;

// --- picture area ------------------------------------------------------------

KLRIPImageArea::KLRIPImageArea(QWidget* parent) : QFrame(parent)
{
  setObjectName(QStringLiteral("RIPimgArea"));
  setMinimumHeight(120);
}

KLRIPImageArea::~KLRIPImageArea() = default;

// The picture's rows run bottom-up: they are turned over once here, on the
// export's thread, not at every paint (a full-frame copy per paint cost the
// export a tenth of its time). Off the GUI thread the area is repainted by
// the window's refresh.
void KLRIPImageArea::setPicture(const KLPicture* pic)
{
  QImage next;
  if (pic && pic->Pixels32 && pic->Width > 0 && pic->Height > 0) {
    next = QImage(pic->Width, pic->Height, QImage::Format_RGB32);
    if (!next.isNull()) {
      const size_t row = size_t(pic->Width) * 4;
      for (int y = 0; y < pic->Height; ++y)
        std::memcpy(next.scanLine(y), pic->Pixels32 + size_t(pic->Height - 1 - y) * row, row);
    }
  }
  {
    QMutexLocker lock(&mutex);
    image.swap(next);
  }
  if (QThread::currentThread() == thread()) update();
}

void KLRIPImageArea::paintEvent(QPaintEvent* event)
{
  QFrame::paintEvent(event);
  QPainter p(this);
  QMutexLocker lock(&mutex);
  if (image.isNull() || height() <= 0 || width() <= 0) {
    p.fillRect(rect(), palette().color(QPalette::Window));
    return;
  }
  const double scale = 1.0 / std::max(double(image.height()) / height(), double(image.width()) / width());
  const int w = int(image.width() * scale), h = int(image.height() * scale);
  p.drawImage(QRect((width() - w) / 2, (height() - h) / 2, w, h), image);
}

// --- progress window ---------------------------------------------------------

KLRIPWindow::KLRIPWindow(QWidget* parent) : QDialog(parent)
{
  setObjectName(QStringLiteral("RIP"));
  setModal(true);
  resize(480, 360);
  setWindowTitle(QStringLiteral("Tavrin") + tr(" - Exporting..."));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(8, 8, 8, 8);

  auto* box = new QFrame(this);
  box->setAutoFillBackground(true);
  QPalette pal = box->palette();
  pal.setColor(QPalette::Window, QColor(180, 180, 190));
  box->setPalette(pal);
  auto* lv = new QVBoxLayout(box);
  QFont font(QStringLiteral("verdana"), 8);
  for (int i = 0; i < 6; ++i) {
    labels[i] = new QLabel(box);
    labels[i]->setObjectName(QStringLiteral("label%1").arg(i + 1));
    labels[i]->setTextFormat(Qt::RichText);
    labels[i]->setFont(font);
    lv->addWidget(labels[i]);
  }
  labels[5]->setAutoFillBackground(true);
  QPalette light = labels[5]->palette();
  light.setColor(QPalette::Window, QColor(180, 180, 190).lighter(120));
  labels[5]->setPalette(light);
  box->setFixedHeight(6 * QFontMetrics(font).height() + 24 + 6 * lv->spacing());
  v->addWidget(box);

  progressBar = new QProgressBar(this);
  progressBar->setObjectName(QStringLiteral("progressBar"));
  progressBar->setAlignment(Qt::AlignCenter);
  progressBar->setRange(0, totalSteps);
  progressBar->setValue(0);
  v->addWidget(progressBar);

  imageArea = new KLRIPImageArea(this);
  imageArea->setAutoFillBackground(true);
  QPalette grey = imageArea->palette();
  grey.setColor(QPalette::Window, QColor(160, 160, 160));
  imageArea->setPalette(grey);
  v->addWidget(imageArea, 1);

  auto* row = new QHBoxLayout;
  row->addStretch();
  stopButton = new QPushButton(tr("&Stop"), this);
  stopButton->setObjectName(QStringLiteral("buttonStop"));
  stopButton->setFixedWidth(96);
  row->addWidget(stopButton);
  row->addStretch();
  v->addLayout(row);
  connect(stopButton, &QPushButton::clicked, this, &KLRIPWindow::stoprender);
  refreshLater.setSingleShot(true);
  connect(&refreshLater, &QTimer::timeout, this, &KLRIPWindow::refresh);
  clock.start();
}

void KLRIPWindow::setText(const QString& text, int slot)
{
  if (slot < 0 || slot > 4) slot = 5;
  QMutexLocker lock(&textLock);
  texts[slot] = text;
  changed[slot] = 1;
}

QString KLRIPWindow::text(int slot) const
{
  if (slot < 0 || slot > 4) slot = 5;
  QMutexLocker lock(&textLock);
  return texts[slot];
}

void KLRIPWindow::setFraction(double f)
{
  QMutexLocker lock(&textLock);
  fraction = f;
}

// The area shows a person the export's progress: ten pictures a second are
// plenty, and copying and drawing every full frame would cost the export a
// third of its speed. The first picture and a cleared one always go through.
void KLRIPWindow::setPicture(const KLPicture* picture)
{
  if (picture && pictureClock.isValid() && pictureClock.elapsed() < 100) return;
  pictureClock.start();
  imageArea->setPicture(picture);
}

void KLRIPWindow::stoprender() { std::atomic_ref<int>(stopRequested).store(1); }

// One refresh event waits at a time: the changes of several pulls are
// applied together.
void KLRIPWindow::post()
{
  if (pending.exchange(true)) return;
  QCoreApplication::postEvent(this, new QEvent(KLEventType(KL_EVENT_335577)));
}

void KLRIPWindow::reset()
{
  steps = 0;
  remaining = elapsed = secondsPerStep = accumulated = 0;
  setFraction(0);
  clock.restart();
  setText(QString(), 5);
  pictureClock.invalidate();
  refreshClock.invalidate();
  setPicture(nullptr);
  pictureClock.invalidate();
}

bool KLRIPWindow::event(QEvent* e)
{
  if (e->type() != KLEventType(KL_EVENT_335577)) return QDialog::event(e);
  // Laying out and drawing the texts for every frame would slow the export
  // down; a person reads them ten times a second at most. What is not shown
  // now is shown when the tenth of a second is over, with what comes in the
  // meantime.
  const qint64 since = refreshClock.isValid() ? refreshClock.elapsed() : 100;
  if (since < 100 && isVisible()) {
    if (!refreshLater.isActive()) refreshLater.start(int(100 - since));
    return true;
  }
  refresh();
  return true;
}

void KLRIPWindow::refresh()
{
  refreshLater.stop();
  // Cleared before the texts are taken: a change made after this posts anew.
  pending = false;
  refreshClock.start();
  QString shown[6];
  bool fresh[6];
  double f;
  {
    QMutexLocker lock(&textLock);
    for (int i = 0; i < 6; ++i) {
      fresh[i] = changed[i];
      if (fresh[i]) shown[i] = texts[i];
      changed[i] = 0;
    }
    f = fraction;
  }
  for (int i = 0; i < 6; ++i)
    if (fresh[i]) labels[i]->setText(shown[i]);
  progressBar->setMaximum(totalSteps);
  progressBar->setValue(int(totalSteps * f));
  imageArea->update();
}

QString KLRIPTimeText(double seconds, bool elapsed)
{
  int h = 0, m = 0, s = 0, f = 0;
  splitTimecode(seconds, 25, &h, &m, &s, &f);
  h %= 24;
  char buf[96];
  auto plural = [](int n) { return n == 1 ? "" : "s"; };
  if (h)
    std::snprintf(buf, sizeof buf, "%d hour%s %d minute%s", h, plural(h), m, plural(m));
  else if (m)
    std::snprintf(buf, sizeof buf, "%d minute%s %.2d sec", m, plural(m), s);
  else if (elapsed)
    std::snprintf(buf, sizeof buf, "%d second%c", s, s == 1 ? ' ' : 's');
  else
    std::snprintf(buf, sizeof buf, "%d second%s", s, plural(s));
  return QString::fromLatin1(buf);
}

// The time since the export began, from the one start: whole milliseconds
// taken pull by pull would drop each pull's fraction of one, a tenth and
// more of the time where pulls come every few milliseconds.
void KLRIPWindow::updateTimes() { updateTimes(double(clock.nsecsElapsed()) * 1e-9 - elapsed); }

// The seconds a step of the timeline takes are those of the work done so far
// over the steps it covered. A saver pulls sound in stretches of many frames
// and video a frame at a time, so the time of a pull is not that of a step:
// taken as such, with a fifth of the last five pulls' time carried into the
// next five, sound pulled in stretches of a dozen frames made the time left
// come out 13 times too long.
void KLRIPWindow::updateTimes(double d)
{
  elapsed += d;
  accumulated += d;
  if (++steps > 4) {
    steps = 0;
    accumulated = 0;
    const double done = fraction * totalSteps;
    if (done > 0) {
      const double a = elapsed / done;
      secondsPerStep = secondsPerStep == 0 ? a : (a + secondsPerStep) / 2;
      remaining = (1 - fraction) * totalSteps * secondsPerStep;
    }
  }
  QString text = tr("Time elapsed: %1").arg(KLRIPTimeText(elapsed, true));
  if (remaining != 0) text += tr(",  remaining: %1").arg(KLRIPTimeText(remaining, false));
  setText(text, 5);
}

// --- job ---------------------------------------------------------------------

KLExportJob::KLExportJob() = default;

KLExportJob::~KLExportJob()
{
  if (preset) KLOutputPresetFree(preset);
  delete progressWindow;
}

// At the priority of the thread that started it, the GUI thread's: an
// export the user waits for is not background work.
void KLExportJob::run()
{
  if (work) work();
}

namespace {

// A service that reaches the widgets (the widget facade is the GUI thread's),
// called by a saver on the export's thread, runs on the GUI thread while the
// saver waits. Not while the saver's thread holds the model lock, which the
// GUI thread may be waiting for: the service then answers as without a
// window.
template <auto Slot, typename Fn>
struct OnGui;

template <auto Slot, typename R, typename... A>
struct OnGui<Slot, R (*KLHostServices::*)(A...)> {
  static R call(A... a)
  {
    R (*fn)(A...) = KLHostServiceTable()->*Slot;
    QCoreApplication* app = QCoreApplication::instance();
    if (fn && (!app || QThread::currentThread() == app->thread())) return fn(a...);
    if (!fn || KLLockHeldHere()) return R();
    if constexpr (std::is_void_v<R>) {
      QMetaObject::invokeMethod(app, [&] { fn(a...); }, Qt::BlockingQueuedConnection);
    } else {
      R r{};
      QMetaObject::invokeMethod(app, [&] { r = fn(a...); }, Qt::BlockingQueuedConnection);
      return r;
    }
  }
};

#define KL_ON_GUI(slot) t->slot = OnGui<&KLHostServices::slot, decltype(&KLHostServices::slot)>::call

void guiServices(KLHostServices* t)
{
  KL_ON_GUI(KLInputsRemoveSelected);
  KL_ON_GUI(KLControlEnable);
  KL_ON_GUI(KLControlShow);
  KL_ON_GUI(KLControlRefresh);
  KL_ON_GUI(KLControlRebuild);
  KL_ON_GUI(KLControlAddItem);
  KL_ON_GUI(KLMediaChoose);
  KL_ON_GUI(KLMediaChooseEx);
  KL_ON_GUI(KLSaveFileDialog);
  KL_ON_GUI(KLGetWindowHandle);
}

#undef KL_ON_GUI

} // namespace

void KLExportJob::beside(const std::function<void()>& fn)
{
  work = fn;
  {
    QEventLoop loop;
    connect(this, &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    start();
    loop.exec();
  }
  // The loop ends early only when the program ends (or runs none): the
  // export then stops at its next pull, and what the saver asks of the
  // widgets meanwhile is still answered.
  if (!isFinished() && window) window->stoprender();
  while (!wait(QDeadlineTimer(20))) QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
  work = nullptr;
}

bool KLExportJob::save(bool video, bool audio)
{
  if (video && audio && format->VASaver)
    format->VASaver(&instance, &media, ExportVideoGetFrame, ExportAudioGetSegment, this);
  else if (video && !audio && format->VideoSaveFrame)
    sequenceLoop();
  else if (video && !audio && format->VideoSaver)
    format->VideoSaver(&instance, &media, ExportVideoGetFrame, this);
  else if (audio && !video && !format->AudioSaveSegment && format->AudioSaver)
    format->AudioSaver(&instance, &media, ExportAudioGetSegment, this);
  else
    return false;
  return true;
}

void KLExportJob::prepare(KLOutputFormatEntry* f, KLTrack* t, const KLOutputPreset* p, double start, double end)
{
  format = f;
  track = t;
  if (!preset) preset = KLOutputPresetNew("");
  KLOutputPresetCopy(p, preset);
  const bool video = preset->Flags & 1, audio = preset->Flags & 2;
  KLMediaClear(&media);
  char path[KL_PATH_MAX];
  std::snprintf(path, sizeof path, "%s", preset->FileName);
  KLMediaAttr(&media, 0, 1, "fpath/fname", path, nullptr, nullptr);
  // The name as typed, with the extension after it: "name." gets no second dot.
  const size_t n = std::strlen(preset->FileName);
  std::string full = preset->FileName;
  if (!n || preset->FileName[n - 1] != '.') full += '.';
  full += f ? f->fileExt : "";
  const size_t kept = std::min(full.size(), sizeof media.path - 1);
  std::memcpy(media.path, full.data(), kept);
  media.path[kept] = 0;
  std::snprintf(media.format, sizeof media.format, "%s", f && f->sign ? f->sign : "");
  KLMediaAttr(&media, 0, 1, "start", nullptr, &start, nullptr);
  KLMediaAttr(&media, 0, 1, "end", nullptr, &end, nullptr);
  if (video) {
    const int s = KLMediaAddStream(&media, KL_STREAM_VIDEO);
    double fps = preset->Timebase, aspect = preset->Aspect;
    int32_t digits = int32_t(preset->Digits), w = int32_t(preset->Width), h = int32_t(preset->Height), depth = 24,
            fields = int32_t(preset->Fields);
    KLMediaAttr(&media, s, 1, "timebase", nullptr, &fps, nullptr);
    KLMediaAttr(&media, s, 1, "aspect", nullptr, &aspect, nullptr);
    KLMediaAttr(&media, s, 1, "digits", nullptr, nullptr, &digits);
    KLMediaAttr(&media, s, 1, "width", nullptr, nullptr, &w);
    KLMediaAttr(&media, s, 1, "height", nullptr, nullptr, &h);
    KLMediaAttr(&media, s, 1, "depth", nullptr, nullptr, &depth);
    KLMediaAttr(&media, s, 1, "fields", nullptr, nullptr, &fields);
  }
  if (audio) {
    const int s = KLMediaAddStream(&media, KL_STREAM_AUDIO);
    int32_t bits = int32_t(preset->Bits), rate = int32_t(preset->Rate), channels = int32_t(preset->Channels);
    KLMediaAttr(&media, s, 1, "bitspc", nullptr, nullptr, &bits);
    KLMediaAttr(&media, s, 1, "rate", nullptr, nullptr, &rate);
    KLMediaAttr(&media, s, 1, "channels", nullptr, nullptr, &channels);
  }
}

void KLExportJob::execute()
{
  // One export at a time: the window is modal, but the GUI thread's events
  // go on while one runs.
  if (!preset || !format || window) return;
  KLInstanceInit(&instance);
  if (instance.Services) {
    services = *instance.Services;
    guiServices(&services);
    instance.Services = &services;
  }
  instance.Context->Kind = KL_CALL_EXPORT;
  instance.FrameRate = preset->Timebase;
  instance.Width = int32_t(preset->Width);
  instance.Height = int32_t(preset->Height);
  instance.PixelAspect = preset->Aspect;
  instance.SampleRate = preset->Rate;
  instance.Channels = preset->Channels;
  instance.Fields = int32_t(preset->Fields);
  instance.Context->OutputFormat = format;
  instance.Context->ExportSettings = preset;

  if (!progressWindow) progressWindow = new KLRIPWindow(QApplication::activeWindow());
  KLRIPWindow* w = progressWindow;
  w->totalSteps = int((media.end - media.start) * preset->Timebase + 1.0);
  w->progressBar->setMaximum(w->totalSteps);

  const QString name = QString::fromUtf8(media.path);
  w->setText(tr("Output file: <b>%1</b>").arg(name.toHtmlEscaped()), 4);
  KLStatusMessage("Exporting: '%s'...", media.path);
  // What an export cut off by the program's end left beside these names is
  // tidied before this one writes there (unfinished files removed, older
  // files that a cut-off commit's journal shows it set aside put back over
  // the files it placed), and the status line says what.
  std::vector<std::string> tidied;
  KLSafeTidyExports(preset->FileName, &tidied);
  for (const std::string& done : tidied) KLStatusMessage("%s", done.c_str());
  // A file that takes the export's name while it runs is never replaced,
  // and an export whose files could not take their names is kept all the
  // same: where each went, the writer says (its savers may be in modules of
  // their own), never a look at the folder's names.
  const unsigned long long placementsBefore = KLSafePlacementsMade();
  const bool video = preset->Flags & 1, audio = preset->Flags & 2;
  char line[256] = "";
  if (video)
    std::snprintf(line, sizeof line, "Video: %d x %d, aspect %.3f, %.2f fps", int(preset->Width), int(preset->Height),
                  preset->Aspect, preset->Timebase);
  w->setText(QString::fromLatin1(line), 2);
  line[0] = 0;
  if (audio)
    std::snprintf(line, sizeof line, "Audio: %d Hz, %d channel%c", int(preset->Rate), int(preset->Channels),
                  preset->Channels == 1 ? ' ' : 's');
  w->setText(QString::fromLatin1(line), 3);
  w->reset();
  w->post();
  w->show();
  framesGiven = 0;
  soundGiven = media.start;
  window = w;

  bool called = false;
  beside([&] { called = save(video, audio); });

  // Each file kept elsewhere than its name, and why, for the user.
  QStringList keptElsewhere;
  std::vector<std::string> keptLines;
  const std::vector<KLSafePlacement> placements = KLSafePlacementsSince(placementsBefore, preset->FileName);
  for (const KLSafePlacement& p : placements) {
    if (!p.beside()) continue;
    char kept[2 * KL_PATH_MAX + 160];
    if (p.where == KLSafeWhere::BesideTaken)
      std::snprintf(kept, sizeof kept, "Another file took the name '%s' while the export ran: the export is kept as '%s'",
                    p.target.c_str(), p.path.c_str());
    else
      std::snprintf(kept, sizeof kept, "The export could not take the name '%s' (%s): it is kept as '%s'",
                    p.target.c_str(), std::strerror(p.error), p.path.c_str());
    keptLines.push_back(kept);
    if (p.unfinished())
      keptElsewhere << tr("The file is kept as '%1'.").arg(QString::fromUtf8(p.path.c_str()));
  }
  if (instance.Context->ErrorText) {
    QString text = tr("Export failed.\nRender error occured:\n\n%1").arg(QString::fromUtf8(instance.Context->ErrorText));
    if (!keptElsewhere.isEmpty()) text += QStringLiteral("\n\n") + keptElsewhere.join(QLatin1Char('\n'));
    KLAsk().critical(w, tr("Export error"), text);
    status = QStringLiteral("Export failed.");
  } else if (!called) {
    // Nothing was written: saying "complete" would hide that.
    KLAsk().critical(w, tr("Export error"), tr("Export failed.\nThe format cannot write this kind of export."));
    status = QStringLiteral("Export failed.");
  } else {
    status = w->stopRequested ? QStringLiteral("Export cancelled") : QStringLiteral("Export complete");
  }
  if (called && !instance.Context->ErrorText && w->stopRequested)
    KLStatusMessage("%s", heldText().toUtf8().constData());
  else
    KLStatusMessage("%s", status.toUtf8().constData());
  for (const std::string& kept : keptLines) KLStatusMessage("%s", kept.c_str());
  KLInstanceRelease(&instance);
  w->hide();
  w->stopRequested = 0;
  window = nullptr;
}

// What a stopped export's file holds: its pictures, or its sound alone.
QString KLExportJob::heldText() const
{
  const bool video = preset && (preset->Flags & 1);
  char text[160];
  if (video) {
    const double fps = preset->Timebase;
    std::snprintf(text, sizeof text, "Export cancelled: the file holds %.2f s (%lld frame%s)",
                  fps > 0 ? double(framesGiven) / fps : 0.0, static_cast<long long>(framesGiven),
                  framesGiven == 1 ? "" : "s");
  } else {
    std::snprintf(text, sizeof text, "Export cancelled: the file holds %.2f s of sound",
                  std::max(0.0, soundGiven - media.start));
  }
  return QString::fromLatin1(text);
}

namespace {

// The clip at t that the failure most likely came from: the first clip of
// a file from the top track down, else the top clip there, by its effect's
// name. Empty when no clip lies there.
std::string clipAt(KLTrack* track, double t)
{
  KLLocker lock;
  std::string top;
  for (KLTrack* k = track; k; k = k->next) {
    if (k->off) continue;
    for (KLClip* c = k->clips; c && c->start <= t; c = c->next) {
      if (c->disabled || t >= c->end) continue;
      const KLMedia* m = KLClipFirstMedia(c);
      if (m && m->path[0]) return KLPathFileName(m->path);
      const char* name = KLEffectShortName(c->cls);
      if (top.empty() && name) top = name;
    }
  }
  return top;
}

// A frame or sound the render could not make ends the export: the text says
// where, so the user knows which part of which clip to look at.
void failedAt(KLInstance* ctx, KLTrack* track, double t)
{
  char where[96];
  std::snprintf(where, sizeof where, "at %.2f s of the timeline", t);
  std::string text = ctx->Context->ErrorText ? std::string(ctx->Context->ErrorText) + "\n" : std::string();
  if (text.empty()) text = "Render error\n";
  text += where;
  const std::string clip = clipAt(track, t);
  if (!clip.empty()) text += ", clip '" + clip + "'";
  klsvc::KLSetLocalError(ctx, text.c_str());
}

} // namespace

namespace {

// A status line from the export's thread goes to the GUI thread, in turn
// with the rest: the status line is a widget.
void statusLine(const std::string& text)
{
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) return KLStatusMessage("%s", text.c_str());
  QMetaObject::invokeMethod(app, [text] { KLStatusMessage("%s", text.c_str()); }, Qt::QueuedConnection);
}

} // namespace

void KLExportJob::sequenceLoop()
{
  const int vs = KLMediaFindStream(&media, KL_STREAM_VIDEO);
  double fps = 0;
  int32_t fields = 0, digits = 0;
  KLMediaAttr(&media, vs, 0, "timebase", nullptr, &fps, nullptr);
  KLMediaAttr(&media, vs, 0, "fields", nullptr, nullptr, &fields);
  KLMediaAttr(&media, vs, 0, "digits", nullptr, nullptr, &digits);
  if (fps <= 0) return;
  double step = 1.0 / fps;
  if (fields) step /= 2;
  if (digits <= 0 || digits > 16) digits = 4;
  char stem[KL_PATH_MAX];
  KLMediaAttr(&media, 0, 0, "fpath/fname", stem, nullptr, nullptr);
  char pattern[96];
  std::snprintf(pattern, sizeof pattern, "%%s%%.%dd.%s", int(digits), "%s");
  auto fileName = [&](int n) {
    QByteArray name(int(std::strlen(stem)) + 32 + int(sizeof format->fileExt), '\0');
    std::snprintf(name.data(), size_t(name.size()), pattern, stem, n, format->fileExt);
    return QByteArray(name.constData());
  };
  const int first = int(media.start * fps + 0.0001);
  // Every time is start + i x step, never a running sum: a sum drifts below
  // the end of a range of whole frames and pulls one frame more than the
  // range holds. The same tolerance as the savers' frame count keeps a time
  // that only rounding puts below the end out.
  const double steps = (media.end - media.start) / step;
  KLPicture* held = nullptr;
  // An older file of a frame's name steps aside until the export ends: a
  // failed export removes the frames it saved (where the writer placed
  // each) and puts the older files back where no other file took their
  // names, so it leaves the sequence as it was. A stop keeps the frames
  // saved up to it. (The format saves each frame whole through the safe
  // writer.)
  struct Saved {
    QByteArray name, older;
    KLSafePlacement placed; // where the writer put the frame (Nowhere when none was saved)
  };
  std::vector<Saved> saved;
  // The frame's file; a failed one ends the export with the saver's text.
  auto save = [&](int n, KLPicture* pic) {
    const QByteArray file = fileName(n);
    Saved s{file, {}, {}};
    struct stat st;
    // Never over an older file an earlier run or the user left there.
    std::string aside;
    if (lstat(file.constData(), &st) == 0 && KLSafeSetAside(file.constData(), &aside))
      s.older = QByteArray::fromStdString(aside);
    saved.push_back(s);
    const unsigned long long before = KLSafePlacementsMade();
    const bool written = format->VideoSaveFrame(&instance, file.constData(), pic);
    for (const KLSafePlacement& p : KLSafePlacementsSince(before, file.toStdString()))
      if (p.target == file.toStdString()) saved.back().placed = p;
    if (written) return true;
    if (!instance.Context->ErrorText)
      klsvc::KLSetLocalError(&instance, ("File write error: " + file).constData());
    return false;
  };
  for (int i = 0; double(i) < steps - 0.0001; ++i) {
    const double t = media.start + double(i) * step;
    KLPicture* pic = ExportVideoGetFrame(&instance, this, t);
    if (!pic) {
      // A null that is not the user's stop is a frame that could not be made.
      if (!instance.Context->Stopped && !instance.Context->ErrorText) failedAt(&instance, track, t);
      break;
    }
    if (!fields) {
      const bool saved = save(first + i, pic);
      KLPicFree(pic);
      if (!saved) break;
    } else if (i % 2 == 0) {
      held = pic;
    } else {
      KLPicWeave(held, pic, fields == 1);
      const bool saved = save(first + i / 2, held);
      KLPicFree(held);
      KLPicFree(pic);
      held = nullptr;
      if (!saved) break;
    }
  }
  // A first field whose pair never came is not written, but freed.
  if (held) KLPicFree(held);
  const bool failed = instance.Context->ErrorText != nullptr;
  for (const Saved& s : saved) {
    if (failed) {
      // Only a frame this export wrote goes; an older file whose name
      // another file took meanwhile stays aside, and is named.
      if (!KLSafePutBack(s.older.constData(), s.name.constData(), &s.placed))
        statusLine("The older file of '" + s.name.toStdString() + "' is kept as '" + s.older.toStdString() + "'");
    } else if (!s.older.isEmpty()) {
      std::remove(s.older.constData());
    }
  }
}

namespace {

bool stopped(KLRIPWindow* w) { return std::atomic_ref<int>(w->stopRequested).load() != 0; }

} // namespace

KLPicture* KLExportJob::ExportVideoGetFrame(KLInstance* ctx, void* user, double t)
{
  auto* job = static_cast<KLExportJob*>(user);
  KLRIPWindow* w = job ? job->window : nullptr;
  if (!w) return nullptr;
  if (stopped(w)) {
    ctx->Context->Stopped = 1;
    return nullptr;
  }
  const double start = job->media.start, end = job->media.end, fps = job->preset->Timebase;
  const double rel = t - start, total = end - start;
  const int n = int(rel * fps + 0.0001);
  char text[256];
  std::snprintf(text, sizeof text, "Frame: <b>%d</b> (%d/%d), at <b>%.2f</b> sec (%.2f/%.2f)",
                n + int(fps * start + 0.0001), n + 1, int(fps * total + 0.0001), t, rel, total);
  QString line = QString::fromLatin1(text);
  const int width = int32_t(job->preset->Width), height = int32_t(job->preset->Height);
  KLPicture* result = nullptr;
  // The cache's current frame belongs to the GUI thread (the preview): the
  // export copies a frame out instead. Only a frame of the output size stands
  // for a render.
  if (job->frameCache) {
    result = KLPicNew(width, height);
    if (result && job->frameCache->readFrame(t, result)) {
      line += QStringLiteral(" [BR]");
    } else if (result) {
      KLPicFree(result);
      result = nullptr;
    }
  }
  w->setText(line, 0);
  w->post();
  if (!result) {
    result = KLPicNew(width, height);
    if (!result) return nullptr;
    ctx->Output = result->Pixels32;
    ctx->Width = width;
    ctx->Height = height;
    ctx->PixelAspect = job->preset->Aspect;
    ctx->Depth = 32;
    ctx->FrameRate = fps;
    if (!RenderVideo(ctx, job->track, t, width, height, job->preset->Aspect, 32, fps)) {
      ctx->Output = nullptr;
      KLPicFree(result);
      // A frame handed past the renderer is given as well; anything else
      // is a frame that could not be made.
      if (ctx->PassThrough.Frame) job->given(t);
      else failedAt(ctx, job->track, t);
      return nullptr;
    }
    ctx->Output = nullptr;
  }
  job->given(t);
  w->setPicture(result);
  w->setFraction(total > 0 ? rel / total : 0);
  w->updateTimes();
  w->post();
  if (stopped(w)) ctx->Context->Stopped = 1;
  return result;
}

KLSound* KLExportJob::ExportAudioGetSegment(KLInstance* ctx, void* user, double t0, double t1)
{
  auto* job = static_cast<KLExportJob*>(user);
  KLRIPWindow* w = job ? job->window : nullptr;
  if (!w) return nullptr;
  // After a stop, the sound of the frames already given still comes, so
  // that a file's sound ends with its pictures; nothing later does.
  if (stopped(w)) {
    ctx->Context->Stopped = 1;
    const bool video = job->preset->Flags & 1;
    if (!video || t1 > job->framesEnd() + 1e-6) return nullptr;
  }
  char text[128];
  std::snprintf(text, sizeof text, "Sound: from %.2f to %.2f", t0, t1);
  w->setText(QString::fromLatin1(text), 1);
  w->post();
  const uint32_t rate = job->preset->Rate, channels = job->preset->Channels;
  KLSound* s = KLSoundNew(t0, t1, rate, channels);
  if (!s) return nullptr;
  if (!RenderAudio(ctx, job->track, t0, t1, int32_t(rate), int32_t(channels), s->Samples)) {
    KLSoundFree(s);
    failedAt(ctx, job->track, t0);
    return nullptr;
  }
  job->soundGiven = std::max(job->soundGiven, t1);
  const double total = job->media.end - job->media.start;
  w->setFraction(total > 0 ? (t1 - job->media.start) / total : 0);
  w->updateTimes();
  w->post();
  if (stopped(w)) ctx->Context->Stopped = 1;
  return s;
}

void KLExportJob::given(double t)
{
  const double fps = preset->Timebase;
  const int64_t n = int64_t((t - media.start) * fps + 0.0001);
  framesGiven = std::max(framesGiven, n + 1);
}

double KLExportJob::framesEnd() const
{
  return preset->Timebase > 0 ? media.start + double(framesGiven) / preset->Timebase : media.start;
}

KLExportJob* KLExportJobGlobal()
{
  static KLExportJob* job = new KLExportJob;
  return job;
}
