#include "trpreviewbinding_gui.h"

#include "player/trpreviewwindow_gui.h"

#include "core/klproject.h"
#include "core/kloutputpreset.h"
#include "render/klbackground.h"
#include "timeline/kvprojectfiles.h"
#include "timeline/kvstory_gui.h"
#include "timeline/kvstorydlg_gui.h"
#include "widgets/kvhovertoolbutton_gui.h"

#include <QKeyEvent>
#include <QPointer>
#include <QToolButton>
#include <QTabWidget>

#include <cmath>

namespace {

class StoryTimeline : public QObject, public TRPreviewTimeline {
public:
  StoryTimeline(TRPreviewWindow* w, KVStoryDlg* d) : QObject(w), win(w), dlg(d) {}

  double currentTime() const override { return tl ? tl->currentTime() : 0.0; }
  double frameRate() const override { return tl && tl->frameRate() > 0 ? tl->frameRate() : 25.0; }
  double extentStart() const override { return tl ? tl->geometry.extentStart : 0.0; }
  double extentEnd() const override { return tl ? tl->geometry.extentEnd : 0.0; }
  void setCurrentTime(double t) override
  {
    // The timeline announces the move, which brings the preview along.
    if (tl) tl->setCurrentTime(t);
  }
  void setPlaySegment(double in, double out) override
  {
    if (!tl) return;
    tl->setPlaySegment(in, out);
    win->PRsegmentchanged(in, out);
  }
  int timeFlags(double t) const override { return tl ? KLProjectTimeFlags(tl->project(), t) : 0; }
  bool clipsExtent(double* start, double* end) const override
  {
    *start = *end = 0;
    return tl && KLProjectSelectionRange(tl->project(), start, end, 0) > 0;
  }
  bool soundOn() const override { return dlg && dlg->soundButton && dlg->soundButton->isChecked(); }
  void soundFormat(int* rate, int* channels, int* bits) const override
  {
    TRPreviewTimeline::soundFormat(rate, channels, bits);
    const KLOutputPreset* s = tl ? tl->settings : nullptr;
    if (!s || !s->Rate || !s->Channels || !s->Bits) return;
    *rate = int(s->Rate);
    *channels = int(s->Channels);
    *bits = int(s->Bits);
  }
  KVVolumeIndicator* volumeMeter() const override { return dlg ? dlg->volumeMeter : nullptr; }
  void placeOnCursor(const KLDNDData& record) override
  {
    if (dlg) dlg->PlaceClipOnCursor(&record);
  }
  QString name() const override { return tl && tl->project() ? QString::fromLocal8Bit(tl->project()->name) : QString(); }
  void exportDialog() override
  {
    if (dlg) dlg->slotExport();
  }
  void settingsDialog() override
  {
    if (dlg) dlg->settings();
  }

  void bind(KVStoryboard* t)
  {
    // A playback ends on the timeline it played, not on the next one.
    win->stopPlayback();
    for (const QMetaObject::Connection& c : links) disconnect(c);
    links.clear();
    tl = t;
    shown = nullptr;
    if (!t || !t->project()) {
      // Nothing of the timeline shown last may stay: it is about to go.
      win->setTimeline(nullptr);
      win->setRenderTrack(nullptr);
      win->setSoundTrack(nullptr);
      win->setFrameCache(nullptr);
      return;
    }
    win->setTimeline(this);
    if (const KLOutputPreset* s = t->settings)
      win->setFrameSettings(s->Width, s->Height, s->Aspect, s->imageAspect, frameRate());
    win->setFrameCache(t->backgroundRender);
    win->setRenderTrack(t->project()->tracks);
    win->setSoundTrack(t->project()->tracks);
    win->lengthChanged(extentStart(), extentEnd());
    win->PRsegmentchanged(t->geometry.segmentStart, t->geometry.segmentEnd);
    win->SetTime(t->currentTime());
    shown = t->project();
    links.push_back(connect(t, &KVStoryboard::CurrentTimeChanged, this, [this](double time) {
      if (!showsTimeline()) return;
      // The timeline following a playing preview is no move of the user's.
      if (win->isPlaying() && std::fabs(time - lastDrawn) < 0.5 / frameRate()) return;
      win->SetTime(time);
    }));
    links.push_back(connect(t, &KVStoryboard::timeSegmentChanged, this, [this](double start, double end) {
      if (showsTimeline()) win->lengthChanged(start, end);
    }));
    links.push_back(connect(t, &KVStoryboard::EndOperationSignal, this, [this] {
      if (showsTimeline()) win->flushCorrections();
    }));
  }

  // A loaded project or an undo puts another project into the timeline, and
  // its view (the restored cursor among it) comes before the timeline is
  // shown anew. Until then the preview holds the tracks of the project that
  // went: a frame rendered of those would go into the cache, now the new
  // project's, and stay there as the new project's picture at that time.
  bool showsTimeline() const { return tl && tl->project() == shown; }

  TRPreviewWindow* win;
  QPointer<KVStoryDlg> dlg;
  QPointer<KVStoryboard> tl;
  KLProject* shown = nullptr; // compared only, never followed
  double lastDrawn = -1.0;
  std::vector<QMetaObject::Connection> links;
};

// The window whose state the project files carry.
QPointer<TRPreviewWindow> g_bound;

} // namespace

void TRPreviewBind(TRPreviewWindow* preview, KVStoryDlg* timelines)
{
  if (!preview || !timelines) return;
  auto* binding = new StoryTimeline(preview, timelines);
  QObject::connect(preview, &TRPreviewWindow::previewTimeChanged, binding,
                   [binding](double t) { binding->lastDrawn = t; });
  // Every change of the current timeline or of its project, tab changes
  // included, comes before the old one is freed.
  QObject::connect(timelines, &KVStoryDlg::currentTimelineShown, binding,
                   [binding](KVStoryboard* t) { binding->bind(t); });
  binding->bind(qobject_cast<KVStoryboard*>(timelines->tabs->currentWidget()));
  // A renamed timeline is renamed in the caption too.
  QObject::connect(timelines, &KVStoryDlg::timelinesHaveBeenChanged, preview, &TRPreviewWindow::updateCaption);
  timelines->previewKeys = [p = QPointer<TRPreviewWindow>(preview)](int key, bool ctrl) {
    if (!p) return;
    if (key == Qt::Key_Escape) {
      p->playButton->setChecked(false);
      p->playIOButton->setChecked(false);
      if (p->isPlaying()) p->stopPlayback();
      return;
    }
    if (p->isHidden()) return;
    QKeyEvent press(QEvent::KeyPress, key, ctrl ? Qt::ControlModifier : Qt::NoModifier);
    p->slotExternalKeyPressed(&press);
  };
  timelines->previewKeyPress = [p = QPointer<TRPreviewWindow>(preview)](QKeyEvent* event) {
    if (!p) return false;
    p->slotExternalKeyPressed(event);
    return event->isAccepted();
  };
  // The preview's state travels in the project files the timelines write.
  g_bound = preview;
  KVPreviewStateInstall(
      [](FILE* f) {
        return g_bound ? g_bound->writeState(f) : (f ? 1 : 0);
      },
      [](FILE* f) {
        return g_bound ? g_bound->readState(f) : 0;
      });
  QObject::connect(preview, &QObject::destroyed, [] { KVPreviewStateInstall(nullptr, nullptr); });
}
