// The clip parameter strip and the widgets' side of the timeline records.
#include "klsbclipparams_gui.h"

#include "shell/kldndobject_gui.h"
#include "kvrecords.h"

#include "shell/klfacade.h"
#include "shell/klprefs.h"
#include "core/klcore.h"
#include "core/kldatablock.h"
#include "core/klproject.h"
#include "widgets/klparams_gui.h"
#include "widgets/klpolydia_gui.h"

#include <QPointer>
#include <QResizeEvent>
#include <QThread>

#include <mutex>
#include <vector>

namespace {

// These are the field types whose values get rows. forEachRowCurve skips every other type, so a
// new animated type has to be added here before the strip shows it.
bool animatedType(uint32_t type)
{
  return type == KLDF_SLIDER || type == KLDF_RGBCOLOR || type == KLDF_FLOATA || type == KLDF_ANGLE ||
         type == KLDF_DATASET;
}

// Every curve of the clip a row shows, in order: f(field, element, curve).
template <class F> void forEachRowCurve(const KLClip* clip, F f)
{
  // A clip without a class or without values has no rows, so callers may pass one that is not
  // filled in yet.
  if (!clip || !clip->cls || !clip->values) return;
  const KLDataForm* form = &clip->cls->df;
  for (uint32_t i = 0; i < form->fieldCount; ++i) {
    const uint32_t type = form->fields[i].type;
    if (!animatedType(type)) continue;
    int n = int(form->fields[i].count);
    if (type == KLDF_DATASET) {
      // A dataset's row count comes from the dataset stored in the clip, not from the form's field
      // count; a null dataset gives no rows.
      const auto* ds = static_cast<const KLDataset*>(KLDataElement(form, clip->values, int(i), 0));
      n = ds ? ds->count : 0;
    }
    for (int k = 0; k < n; ++k) {
      KLCurve* curve = KLDataCurve(form, clip->values, int(i), k);
      // Hidden curves are passed over while k keeps counting, so the element handed to f is the
      // index in the data, not the row position: with element 0 hidden, the first row has element
      // 1.
      if (curve && !(curve->flags & KL_CURVE_HIDDEN)) f(int(i), k, curve);
    }
  }
}

// The test is against the thread the object lives in, since a widget may be touched only there.
bool onGuiThread(const QObject* o) { return QThread::currentThread() == o->thread(); }

// Clips freed on other threads, whose blocks the Effects window drops on
// its own thread.
std::mutex g_goneMutex;
// Guarded by g_goneMutex. The pointers may already be dangling and serve only as keys.
std::vector<KLClip*> g_gone;

} // namespace

KLsbClipParams::KLsbClipParams(QWidget* parent, KLClip* c) : QFrame(parent), clip(c)
{
  setObjectName(QStringLiteral("KLsbClipParams"));
  if (clip) rebuild();
}

KLsbClipParams::~KLsbClipParams()
{
  KLLocker lock;
  // The record is cleared only when it still names this strip; otherwise the destructor would wipe
  // out a strip that had taken its place.
  if (KVClipGuiRecord* r = KVClipRecord(clip); r && r->strip == this) r->strip = nullptr;
}

// Compares curve pointers position by position, so a reordering counts as a change too. The index
// runs on past a mismatch or the end of the rows: with two rows and three curves it ends at 3 and
// the size test fails, and with one curve it ends at 1 and fails as well.
bool KLsbClipParams::isUpToDate() const
{
  KLLocker lock;
  size_t i = 0;
  bool same = true;
  forEachRowCurve(clip, [&](int, int, KLCurve* curve) {
    same = same && i < rows.size() && rows[i].curve == curve;
    ++i;
  });
  return same && i == rows.size();
}

Polydia* KLsbClipParams::makeEditor(int field, KLCurve* curve)
{
  auto* editor = new Polydia(this);
  const char* name = clip->cls->df.fields[field].name;
  editor->addParameterCurves(curve, QString::fromLocal8Bit(name ? name : ""), "RelTime", "AsIs", nullptr, nullptr);
  editor->setStatusLine(0);
  editor->showValueLabels(1);
  editor->showTimeLabels(1);
  editor->resize(width(), kRowHeight);
  connect(editor, &Polydia::ItemsChanged, this, &KLsbClipParams::ParamsAreChanged);
  connect(editor, &Polydia::TimeSignal, this, &KLsbClipParams::TimeSlotInternal);
  QPalette pal = editor->palette();
  pal.setColor(QPalette::Window, KLPrefsColor(KL_COLOR_PARAM_CONTROL));
  editor->setPalette(pal);
  editor->setAutoFillBackground(true);
  editor->setFrameStyle(QFrame::Box | QFrame::Plain);
  editor->setContentsMargins(1, 1, 1, 1);
  // Qt does not show a child added to an already visible parent by itself, and rebuild adds
  // editors at any time.
  editor->show();
  return editor;
}

// Builds the new row list beside the old one, moving over the editors whose curves remain, then
// swaps the lists. isUpToDate takes the lock again while it is held here, so the lock has to allow
// nesting on one thread.
int KLsbClipParams::rebuild()
{
  KLLocker lock;
  if (!clip || isUpToDate()) return 0;
  std::vector<Row> fresh;
  fresh.reserve(size_t(KLDataBlockUnflaggedCurves(&clip->cls->df, clip->values)));
  forEachRowCurve(clip, [&](int field, int element, KLCurve* curve) {
    Row row{field, element, curve, nullptr};
    // An editor that already shows the curve moves over to the new row.
    for (Row& old : rows)
      if (old.curve == curve && old.editor) {
        // Emptying the old row's pointer marks the editor as moved; the loop that deletes the old
        // rows' editors would otherwise destroy one still in use.
        row.editor = old.editor;
        old.editor = nullptr;
        break;
      }
    if (!row.editor) row.editor = makeEditor(field, curve);
    fresh.push_back(row);
  });
  const bool had = !rows.empty();
  for (Row& old : rows) delete old.editor;
  rows = std::move(fresh);
  count = int(rows.size());
  // New rows do not change the strip's own size, so Qt sends no resize event; this one is made by
  // hand to place the editors.
  QResizeEvent layout(size(), size());
  resizeEvent(&layout);
  // Visibility changes only when the strip goes from rows to none or back. Between two non-empty
  // states it stays as the owner left it.
  if (had && rows.empty()) hide();
  else if (!had && !rows.empty()) show();
  return 1;
}

int KLsbClipParams::stripHeight() const
{
  int h = 0;
  for (const Row& r : rows) h += r.editor ? r.editor->height() : 0;
  return h;
}

void KLsbClipParams::SetTime(double x)
{
  for (const Row& r : rows) r.editor->setTime(x);
}

// The rows are rebuilt first, so that the timeline refresh meets the new strip height. The project
// is looked up under the lock, but the refresh runs after its release.
void KLsbClipParams::ParamShowHide()
{
  rebuild();
  KLProject* project = nullptr;
  {
    KLLocker lock;
    if (clip && clip->track) project = clip->track->project;
  }
  if (project) KVRefreshProjectTimeline(project);
}

void KLsbClipParams::ParamsRedraw()
{
  for (const Row& r : rows) r.editor->updateCurves();
}

// An edit in a row ends up here: the clip's change is announced under the lock, then the other
// views of the same curves, the Effects window and an open curve window, are brought up to date.
void KLsbClipParams::ParamsAreChanged()
{
  if (!clip) return;
  {
    KLLocker lock;
    KLClipNotifyChanged(clip);
  }
  if (KVParamDlg* effects = KVParamDlg::instance()) effects->params->refreshBlocks();
  if (KVClipGuiRecord* r = KVClipRecord(clip); r && r->curveWindow) {
    r->curveWindow->refreshView();
    r->curveWindow->updateCurves();
  }
}

void KLsbClipParams::TimeSlotInternal(double x)
{
  // For a clip from 10 to 30, x = 0.25 gives 10 + 20 * 0.25 = 15.
  if (clip) emit TimeSignal(clip->start + (clip->end - clip->start) * x);
}

void KLsbClipParams::resizeEvent(QResizeEvent* e)
{
  int y = 0;
  for (const Row& r : rows) {
    r.editor->setGeometry(0, y, width(), kRowHeight);
    y += kRowHeight;
  }
  QFrame::resizeEvent(e);
}

// --- the widgets' side of the records ------------------------------------------

void KVTimelineGuiInstall()
{
  KVTimelineModelInstall();
  KVGuiOps ops{};
  ops.closeWindow = [](QWidget* w) {
    // The window can be destroyed before a queued close runs; the QPointer then reads null and the
    // close does nothing.
    QPointer<QWidget> window(w);
    auto close = [window] {
      if (!window) return;
      window->setAttribute(Qt::WA_DeleteOnClose);
      window->close();
    };
    if (onGuiThread(w)) close();
    else QMetaObject::invokeMethod(w, close, Qt::QueuedConnection);
  };
  ops.windowShown = [](QWidget* w) { return w->isVisible() ? 1 : 0; };
  ops.windowGeometry = [](QWidget* w) { return w->geometry(); };
  ops.deleteStrip = [](KLsbClipParams* s) {
    // The clip goes now; the widget goes on its own thread.
    s->clip = nullptr;
    // With the clip already null, edits and picked times that arrive before a deferred deletion
    // return early in their slots.
    if (onGuiThread(s)) delete s;
    else s->deleteLater();
  };
  ops.rebuildStrip = [](KLsbClipParams* s) { s->rebuild(); };
  ops.stripHeight = [](KLsbClipParams* s) { return s->stripHeight(); };
  ops.stripSetTime = [](KLsbClipParams* s, double x) { s->SetTime(x); };
  ops.removeClipBlock = [](KLClip* clip) {
    KVParamDlg* effects = KVParamDlg::instance();
    if (!effects) return;
    // Blocks are only compared with the clip, never read through it.
    if (onGuiThread(effects)) {
      effects->params->removeClipBlock(clip);
      return;
    }
    // The call is queued while the lock is held and takes the lock first, so
    // what this thread wrote before (the queued call itself included) is
    // ordered before it for the race checker too, which cannot see into the
    // toolkit's queue.
    std::lock_guard<std::mutex> lock(g_goneMutex);
    g_gone.push_back(clip);
    QMetaObject::invokeMethod(
        effects, [] {
          std::vector<KLClip*> gone;
          {
            std::lock_guard<std::mutex> lock(g_goneMutex);
            // Taking the whole list in one swap keeps the mutex free during the removals. When
            // several calls are queued, the first handles all the clips gathered so far and the
            // later ones may find the list empty.
            gone.swap(g_gone);
          }
          // The window is looked up again because it may have closed since the call was queued.
          if (KVParamDlg* e = KVParamDlg::instance())
            for (KLClip* c : gone) e->params->removeClipBlock(c);
        },
        Qt::QueuedConnection);
  };
  KVGuiOpsInstall(&ops);

  // Starting from the hooks in force keeps those that are not replaced below.
  KLParamsHooks hooks = KLParamsHooksInForce();
  hooks.paramsRedraw = [](KLClip* clip) {
    if (KVClipGuiRecord* r = KVClipRecord(clip); r && r->strip) r->strip->ParamsRedraw();
  };
  hooks.paramShowHide = [](KLClip* clip) {
    if (KVClipGuiRecord* r = KVClipRecord(clip); r && r->strip && r->stripShown) r->strip->ParamShowHide();
  };
  // A block's icon drags its clip; the picture is the block's own.
  hooks.dragClip = [](QWidget* source, KLClip* clip, const QPixmap& picture) {
    KLDNDStartDrag(KLDNDObject::fromClip(clip, source), source, picture);
  };
  KLParamsInstallHooks(&hooks);
}
