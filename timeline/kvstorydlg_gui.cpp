/*
 * Runs the window that holds all timelines: a tab widget, a toolbar acting on the current
 * timeline, and the loading and saving of project files. The timelines are also chained in a
 * linked list in tab order; that list and `current` are changed under the model lock because other
 * threads read them. A change of tab goes through currentTimelineChanged, which brings the
 * buttons, the browser and the listeners in step. Loading parses the whole file first, then hands
 * its projects to the existing timelines in order and frees the replaced ones last. The history
 * step remembered at a load or save tells whether the project has changed since. View records
 * reach the window through g_window, by callbacks the constructor installs.
 */
#include "kvstorydlg_gui.h"

#include "kvprojectfiles.h"
#include "kvrecords.h"

#include "shell/klasker.h"
#include "shell/klfacade.h"
#include "shell/klmanual.h"
#include "shell/klprefs.h"
#include "shell/klrecent.h"
#include "core/klcfg.h"
#include "core/klcore.h"
#include "core/kloutputpreset.h"
#include "core/klproject.h"
#include "core/klprojectfile.h"
#include "core/klshell.h"
#include "widgets/kvvolumeindicator_gui.h"
#include "widgets/klchoosers_gui.h"
#include "widgets/kltimestyle_gui.h"
#include "widgets/kvhovertoolbutton_gui.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QTabBar>
#include <QTabWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Set and cleared under the model lock: the clip-icon builder finds the
// timelines through it from its own thread.
KVStoryDlg* g_window = nullptr;

QString local(const char* text) { return QString::fromLocal8Bit(text); }

// The browser keeps the current project for its bins; it must never keep one
// this window has let go.
void tellBrowser(KLProject* project)
{
  if (KLStartup().browserSetProject) KLStartup().browserSetProject(project);
}

// What a writer puts into a memory file; empty when it cannot write.
template <class Write>
std::string bytesOf(Write write)
{
  // The stream allocates this buffer and leaves it to the caller, so it is freed on failure as
  // well.
  char* buffer = nullptr;
  size_t length = 0;
  FILE* f = open_memstream(&buffer, &length);
  if (!f) return {};
  const bool ok = write(f) > 0;
  // The buffer and its length are dependable only after a flush or close, so the file is closed
  // before the bytes are taken.
  const bool closed = std::fclose(f) == 0;
  std::string bytes = ok && closed && buffer ? std::string(buffer, length) : std::string();
  std::free(buffer);
  return bytes;
}

// What a clip shows depends on: its own record, and for a clip linked to
// another timeline that timeline too.
std::string clipBytes(KLClip* c)
{
  std::string bytes = bytesOf([c](FILE* f) { return KLClipWrite(c, f); });
  // Empty means the clip could not be written. carryClipPictures takes that as no match, so a
  // failure costs a new rendering instead of showing a wrong picture.
  if (bytes.empty()) return {};
  bytes += c->disabled ? '1' : '0';
  if (c->linked && c->nested) {
    const std::string linked = bytesOf([c](FILE* f) { return KLProjectWrite(c->nested, f); });
    if (linked.empty()) return {};
    bytes += linked;
  }
  return bytes;
}

// A stretch of time in which something changed.
struct Span {
  double start, end;
};

// Stretches that merely touch do not overlap: 2 to 4 against 4 to 6 fails on 4 < 4, so a change
// next to a clip leaves its pictures alone.
bool overlaps(const std::vector<Span>& spans, double start, double end)
{
  for (const Span& s : spans)
    if (s.start < end && start < s.end) return true;
  return false;
}

// A clip with a nested project counts as both picture and sound without looking inside it.
bool yieldsVideo(const KLClip* c) { return c->nested || (c->cls && (c->cls->RenderVideoFunction || c->cls->RenderVideoFunctionRT)); }
bool yieldsSound(const KLClip* c) { return c->nested || (c->cls && c->cls->RenderAudioFunction); }

// An undo, a redo or a reload reads the whole project anew, and every clip
// would show empty boxes until the icon builder has rendered its icons and
// sound band once more, which on a busy machine takes minutes. A track
// renders from itself and the older tracks after it in the list: a clip
// keeps the pictures it had when it reads back as it was written and
// nothing changed over its time on its own track or an older one (pictures
// and sound apart). Tracks are paired from the oldest; a track whose own
// fields differ changes all of its time.
void carryClipPictures(KLProject* from, KLProject* to)
{
  if (!from || !to || from == to) return;
  // Held to the end, since the icon builder works on clip records from its own thread and must not
  // meet a half-done swap.
  KLLocker lock;
  // The frame size comes with the view, after the project: the icons are of
  // their own size, and only the rate places them in time.
  if (from->frameRate != to->frameRate) return;
  std::vector<KLTrack*> a, b;
  // Inserting at the front reverses the list, so index 0 is the oldest track and the loop below
  // meets each track after those it renders from.
  for (KLTrack* t = from->tracks; t; t = t->next) a.insert(a.begin(), t);
  for (KLTrack* t = to->tracks; t; t = t->next) b.insert(b.begin(), t);
  constexpr double kAll = 1e300;
  std::vector<Span> video, sound; // changed on this track or an older one
  // Tracks left without a partner are newer than the paired ones, so they cannot alter what the
  // paired ones show.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    KLTrack* x = a[i];
    KLTrack* y = b[i];
    if (x->kind != y->kind || x->content != y->content || x->off != y->off ||
        std::strcmp(x->name ? x->name : "", y->name ? y->name : "") != 0) {
      // The spans are kept for the tracks still to come, so after this no newer track carries
      // anything over either.
      video.push_back({-kAll, kAll});
      sound.push_back({-kAll, kAll});
      continue;
    }
    struct Old {
      KLClip* clip;
      std::string bytes;
      bool paired;
    };
    std::vector<Old> old;
    for (KLClip* c = x->clips; c; c = c->next) old.push_back({c, clipBytes(c), false});
    auto changed = [&](const KLClip* c) {
      if (yieldsVideo(c)) video.push_back({c->start, c->end});
      if (yieldsSound(c)) sound.push_back({c->start, c->end});
    };
    std::vector<std::pair<KLClip*, KLClip*>> pairs;
    for (KLClip* d = y->clips; d; d = d->next) {
      const std::string bytes = clipBytes(d);
      Old* match = nullptr;
      // Each old clip is used once. With two identical old clips and three identical new ones, the
      // third new clip finds no partner and counts as changed.
      for (Old& o : old)
        if (!o.paired && !bytes.empty() && o.bytes == bytes) {
          match = &o;
          break;
        }
      if (match) {
        match->paired = true;
        pairs.push_back({match->clip, d});
      } else {
        changed(d);
      }
    }
    // Old clips without a partner count too: a clip moved from 2-4 to 6-8 marks its new place
    // above and its old place here.
    for (const Old& o : old)
      if (!o.paired) changed(o.clip);
    // This waits until the track's changes are all known, since a clip late in the list may
    // overlap a pair found earlier.
    for (auto [c, d] : pairs) {
      KVClipGuiRecord* rc = KVClipRecord(c);
      KVClipGuiRecord* rd = KVClipRecord(d);
      if (!rc || !rd || rc->iconMode != rd->iconMode) continue;
      // Sound and picture are judged separately, so a clip over a changed picture-only clip still
      // keeps its waveform. Swapping moves the data without a copy and leaves the old record with
      // what the new one had, to go with the old project.
      if (!overlaps(sound, d->start, d->end)) std::swap(rc->waveform, rd->waveform);
      // The entries belong to a given count, so they change places only between icon sets of the
      // same count.
      if (!overlaps(video, d->start, d->end) && rc->icons && rd->icons && rc->icons->count == rd->icons->count)
        std::swap(rc->icons->entries, rd->icons->entries);
    }
  }
}

} // namespace

// There is one window at a time: while it exists, further calls return it and ignore the workspace
// given.
KVStoryDlg* KVStoryDlg::create(QWidget* workspace)
{
  if (g_window) return g_window;
  auto* area = qobject_cast<QMdiArea*>(workspace);
  // For an MDI area the window starts without a parent, because addSubWindow puts it into a frame
  // of its own.
  auto* window = new KVStoryDlg(area ? nullptr : workspace);
  {
    KLLocker lock;
    g_window = window;
  }
  if (area) {
    QMdiSubWindow* sub = area->addSubWindow(g_window, Qt::SubWindow | Qt::WindowTitleHint |
                                                          Qt::WindowSystemMenuHint | Qt::CustomizeWindowHint);
    sub->setWindowTitle(g_window->windowTitle());
  } else if (!workspace) {
    // Qt has no window groups: a plain top-level window.
    g_window->setWindowFlags(Qt::Window);
  }
  return g_window;
}

KVStoryDlg* KVStoryDlg::instance() { return g_window; }

KVStoryDlg::KVStoryDlg(QWidget* parent) : QMainWindow(parent)
{
  setObjectName(QStringLiteral("KVStoryDlg"));
  setWindowTitle(tr("Timeline"));

  auto* box = new QWidget(this);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  setCentralWidget(box);

  QToolBar* bar = addToolBar(tr("Timeline"));
  bar->setMovable(false);
  bar->setFloatable(false);
  setDockOptions(QMainWindow::DockOptions());
  auto button = [&](const char* name, const char* text, bool toggle, const QString& tip) {
    auto* b = new KVHoverToolButton(bar, name);
    b->setText(QString::fromLatin1(text));
    b->setCheckable(toggle);
    b->setToolTip(tip);
    b->setMaximumHeight(24);
    bar->addWidget(b);
    return b;
  };
  modeInsertButton = button("mode_insert", "Ins", true, tr("Insert mode (1)"));
  modeOverwriteButton = button("mode_overwrite", "Ovr", true, tr("Overwrite mode (2)"));
  modeFillButton = button("mode_fill", "Fill", true, tr("Fill mode (3)"));
  bar->addSeparator();
  makeCutButton = button("tbb_makecut", "Cut", false, tr("Make cut at the current position (K)"));
  nextCutButton = button("tbb_nextcut", ">|", false, tr("Go to next cut (Ctrl+Right arrow)"));
  prevCutButton = button("tbb_prevcut", "|<", false, tr("Go to previous cut (Ctrl+Left arrow)"));
  bar->addSeparator();
  boundsButton = button("tbb_bounds", "[ ]", true, tr("Toggle clip ends on/off"));
  timeStyleButton = new KLTimeStyleButton(bar, 7);
  timeStyleButton->setTimestyle(KLTimeTimecode);
  bar->addWidget(timeStyleButton);
  soundButton = button("tbb_soundon", "Snd", true, tr("Toggle sound playback on/off"));
  // The starting states are set before the connections below are made, so no slot runs while the
  // window is still being built.
  soundButton->setChecked(true);
  brenderButton = button("tbb_brender", "BR", true,
                         tr("Toggle Background Rendering (BR) on/off for current timeline.\n"
                            "+SHIFT toggles BR for all timelines."));
  brenderButton->setChecked(true);
  bar->addSeparator();
  settingsButton = button("tbb_settings", "Set", false, tr("Change timeline settings"));
  exportButton = button("tbb_export", "Exp", false, tr("Export the timeline (Ctrl+E)"));

  // The mode buttons use toggled, so a setChecked from a key or a tab change also passes through
  // modeButton. The others use clicked, which setChecked does not emit, so showing another
  // timeline's state on them does not run their commands.
  connect(modeInsertButton, &QToolButton::toggled, this, &KVStoryDlg::modeInsert);
  connect(modeOverwriteButton, &QToolButton::toggled, this, &KVStoryDlg::modeOverwrite);
  connect(modeFillButton, &QToolButton::toggled, this, &KVStoryDlg::modeFill);
  connect(makeCutButton, &QToolButton::clicked, this, &KVStoryDlg::makeCut);
  connect(nextCutButton, &QToolButton::clicked, this, &KVStoryDlg::nextCut);
  connect(prevCutButton, &QToolButton::clicked, this, &KVStoryDlg::prevCut);
  connect(boundsButton, &QToolButton::clicked, this, &KVStoryDlg::setBounds);
  connect(timeStyleButton, &KLTimeStyleButton::timestyleChanged, this, &KVStoryDlg::setTimestyle);
  connect(soundButton, &QToolButton::clicked, this, &KVStoryDlg::soundTurnOn);
  connect(brenderButton, &QToolButton::clicked, this, &KVStoryDlg::brenderTurnOn);
  connect(settingsButton, &QToolButton::clicked, this, &KVStoryDlg::settings);
  connect(exportButton, &QToolButton::clicked, this, &KVStoryDlg::slotExport);

  QToolBar* volume = addToolBar(tr("Volume"));
  volume->setMovable(false);
  volumeMeter = new KVVolumeIndicator(2, volume);
  volume->addWidget(volumeMeter);

  tabs = new QTabWidget(box);
  tabs->setObjectName(QStringLiteral("tlines"));
  tabs->setTabPosition(KLPreferences().tabPosition == 1 ? QTabWidget::South : QTabWidget::North);
  column->addWidget(tabs);
  // With no tab left the index is -1 and widget() gives null, which currentTimelineChanged takes
  // as no timeline.
  connect(tabs, &QTabWidget::currentChanged, this, [this](int i) { currentTimelineChanged(tabs->widget(i)); });

  setFocusPolicy(Qt::ClickFocus);
  // The pointer is stored as the address of the QWidget part. Code that turns it back must go to
  // QWidget* first and not straight to KVStoryDlg*.
  historyObject.owner = reinterpret_cast<KLHistoryOwner*>(static_cast<QWidget*>(this));
  // A new window counts as saved until the history moves on from this step.
  savedStep = historyObject.stepNumber();
  KVStoryDlgInstallViews();
  connectEffectsWindow();
}

KVStoryDlg::~KVStoryDlg()
{
  {
    KLLocker lock;
    // From here instance() returns null and the view callbacks find no window, although the
    // timelines themselves are removed only below.
    if (g_window == this) g_window = nullptr;
  }
  KLOutputPresetFree(exportPreset);
  exportPreset = nullptr;
  historyObject.removeFiles();
  // The tabs free their projects while the window still answers for them.
  while (first) removeTimeline(first);
}

// --- timelines --------------------------------------------------------------

KVStoryboard* KVStoryDlg::addTimeline(KLProject* project, bool makeCurrent)
{
  // A new timeline takes over the time style of the current one, so it is read before the new one
  // can become current.
  const KLTimeStyle style = current ? current->timeStyle : KLTimeTimecode;
  auto* tl = new KVStoryboard(this, project);
  {
    // The list and the current timeline are read under the model lock by
    // change notifications on other threads (the preview's corrections).
    KLLocker lock;
    KVStoryboard* last = first;
    while (last && last->next) last = last->next;
    if (last) {
      // Appending here matches addTab, which also appends, so the list and the tabs keep the same
      // order.
      last->next = tl;
      tl->prev = last;
    } else {
      first = tl;
    }
    if (!current) current = tl;
  }
  tl->setTimeStyle(style);
  const QString title = tl->project() ? local(tl->project()->name) : QString();
  tabs->addTab(tl, title);
  tl->show();
  // The first tab of an empty tab widget becomes current whatever makeCurrent says; the flag
  // matters for later ones.
  if (makeCurrent) tabs->setCurrentWidget(tl);
  emit timelinesHaveBeenChanged();
  return tl;
}

void KVStoryDlg::addTimeline(KLProject* project) { addTimeline(project, true); }

// Takes the timeline out of the list, then out of the tabs, makes another one current and deletes
// it last, together with the project it owns. The pointer is dead for the caller afterwards.
void KVStoryDlg::removeTimeline(KVStoryboard* tl)
{
  if (!tl) return;
  {
    KLLocker lock;
    if (tl == first) first = tl->next;
    // The following timeline is preferred: removing B from A, B, C while it is current leaves C
    // current, and removing C instead leaves B. This must be read before the links are cleared.
    if (tl == current) current = tl->next ? tl->next : tl->prev;
    if (tl->prev) tl->prev->next = tl->next;
    if (tl->next) tl->next->prev = tl->prev;
    tl->next = tl->prev = nullptr;
  }
  {
    // The tab widget would make a neighbour current by itself; the list's
    // choice is made current below.
    const QSignalBlocker block(tabs);
    tabs->removeTab(tabs->indexOf(tl));
  }
  // Whatever shows the current timeline lets go of this one before it goes.
  if (current) tabs->setCurrentWidget(current);
  // Called directly because setCurrentWidget emits nothing when the tab widget already moved to
  // that tab while its signals were blocked. With no timeline left it passes null on to the
  // browser and the listeners.
  currentTimelineChanged(current);
  delete tl;
  emit timelinesHaveBeenChanged();
}

void KVStoryDlg::renameTimeline(KVStoryboard* tl)
{
  if (!tl || !tl->project()) return;
  KLProject* p = tl->project();
  // The dialog edits a copy, so cancelling leaves the project's name as it was.
  char name[sizeof p->name];
  std::snprintf(name, sizeof name, "%s", p->name);
  // The dialog can be destroyed while exec runs its own event loop. The QPointer then turns null
  // and the delete below does nothing.
  QPointer<KLChooseStringDlg> dlg = KLChooseStringDlg::createForText(this, tr("Rename Timeline"), name, sizeof name);
  const bool accepted = dlg && dlg->exec() == QDialog::Accepted;
  delete dlg;
  if (accepted) {
    std::snprintf(p->name, sizeof p->name, "%s", name);
    tabs->setTabText(tabs->indexOf(tl), local(p->name));
    if (tl == current) setWindowTitle(local(p->name));
  }
  emit timelinesHaveBeenChanged();
}

// A null project matches nothing, not even a timeline that has no project itself.
KVStoryboard* KVStoryDlg::timelineOf(const KLProject* project) const
{
  for (KVStoryboard* t = first; t; t = t->next)
    if (project && t->project() == project) return t;
  return nullptr;
}

int KVStoryDlg::timelineCount()
{
  int n = 0;
  for (KVStoryboard* t = first; t; t = t->next) ++n;
  return n;
}

KLProject* KVStoryDlg::currentProject() { return current ? current->project() : nullptr; }

// Timelines without a project are left out, so the list can be shorter than timelineCount and its
// positions need not match the tabs.
QStringList KVStoryDlg::timelineNames()
{
  QStringList out;
  for (KVStoryboard* t = first; t; t = t->next)
    if (t->project()) out << local(t->project()->name);
  return out;
}

void KVStoryDlg::removeAllTimelines()
{
  while (first) removeTimeline(first);
}

void KVStoryDlg::deleteCurrentTimeline() { removeTimeline(current); }

void KVStoryDlg::renameTimeline() { renameTimeline(current); }

void KVStoryDlg::refreshTimeline(QWidget* tab)
{
  // The cast is not checked at run time: the caller must pass null or one of this window's
  // timeline tabs.
  auto* t = static_cast<KVStoryboard*>(tab);
  if (!t) return;
  t->ProjectRefresh();
  if (t == current) tellBrowser(t->project());
}

KLTimeStyle KVStoryDlg::timeStyle(QWidget* t) { return t ? static_cast<KVStoryboard*>(t)->timeStyle : KLTimeTimecode; }

// The timebase in the timeline's settings comes first if it is positive, then the rate of its
// geometry; without a timeline the answer is 25.
double KVStoryDlg::frameRate(QWidget* tab)
{
  auto* t = static_cast<KVStoryboard*>(tab);
  if (t && t->settings && t->settings->Timebase > 0) return t->settings->Timebase;
  return t ? t->frameRate() : 25.0;
}

void KVStoryDlg::setTimecodeStyle()
{
  timeStyleButton->setTimestyle(KLTimeTimecode);
  setTimestyle(KLTimeTimecode);
}

// Unlike QWidget's function of the same name, this is also true when a child of the window has the
// focus.
bool KVStoryDlg::hasFocus()
{
  QWidget* f = QApplication::focusWidget();
  return f && (f == this || isAncestorOf(f));
}

bool KVStoryDlg::hasSelectedClips() { return current && current->hasSelectedClips(); }

double KVStoryDlg::zoomCenterTime() { return current ? current->zoomCenterTime() : 0.0; }

// Each output pointer may be null. Without a current project the answer is 320 by 240 with aspect
// 1.
void KVStoryDlg::outputSize(int* width, int* height, double* aspect)
{
  const KLProject* p = currentProject();
  if (width) *width = p ? int(p->width) : 320;
  if (height) *height = p ? int(p->height) : 240;
  if (aspect) *aspect = p ? p->aspect : 1.0;
}

// --- slots ------------------------------------------------------------------

void KVStoryDlg::lookUpdate()
{
  tabs->setTabPosition(KLPreferences().tabPosition == 1 ? QTabWidget::South : QTabWidget::North);
  if (current) current->lookUpdate();
}

// Compares step numbers instead of keeping a changed flag, so the project counts as saved again
// whenever the history stands at the remembered step.
bool KVStoryDlg::isProjectSaved() { return savedStep == historyObject.stepNumber(); }

void KVStoryDlg::previewSetTime(double t)
{
  if (current) current->setCurrentTimeFalse(t);
}

void KVStoryDlg::setTimestyle(KLTimeStyle s)
{
  if (current) current->setTimeStyle(s);
  emit timestyleChanged(s);
}

// Goes through every timeline and not just the current one, as each keeps its own list of pending
// cuts.
void KVStoryDlg::PlaybackStopped()
{
  for (KVStoryboard* t = first; t; t = t->next) t->applyPendingCuts();
}

void KVStoryDlg::currentTimelineChanged(QWidget* w)
{
  {
    KLLocker lock;
    // A null or foreign widget casts to null, which is the case of no timeline handled next.
    current = qobject_cast<KVStoryboard*>(w);
  }
  if (!current) {
    tellBrowser(nullptr);
    emit currentTimelineShown(nullptr);
    return;
  }
  if (current->project()) setWindowTitle(local(current->project()->name));
  // Checking a button runs modeButton, which unchecks the other two. As the mode is the one the
  // timeline already has, SetMode is not called again.
  switch (current->mode) {
  case KV_MODE_FILL:
    modeFillButton->setChecked(true);
    break;
  case KV_MODE_OVERWRITE:
    modeOverwriteButton->setChecked(true);
    break;
  default:
    modeInsertButton->setChecked(true);
  }
  boundsButton->setChecked(current->clipEnds != 0);
  brenderButton->setChecked(current->backgroundRenderOn());
  tellBrowser(current->project());
  // A channel count of 0 leaves the meter as it is.
  if (current->settings && current->settings->Channels) volumeMeter->setChannels(int(current->settings->Channels));
  emit currentTimelineShown(current);
}

// Keeps exactly one of three buttons checked. Turning Insert on unchecks Overwrite and Fill; their
// own toggled signals come back here, find Insert checked and do nothing. Clicking the checked
// Insert button leaves none on, so Overwrite, the next in the ring, is checked and its signal sets
// the mode. The button must be one of the three, or the search runs past the array.
void KVStoryDlg::modeButton(KVHoverToolButton* button, bool on, int mode)
{
  KVHoverToolButton* ring[] = {modeInsertButton, modeOverwriteButton, modeFillButton};
  int i = 0;
  while (ring[i] != button) ++i;
  KVHoverToolButton* nextOne = ring[(i + 1) % 3];
  KVHoverToolButton* other = ring[(i + 2) % 3];
  if (on) {
    nextOne->setChecked(false);
    other->setChecked(false);
    if (current && current->mode != mode) current->SetMode(mode);
  } else if (!nextOne->isChecked() && !other->isChecked()) {
    nextOne->setChecked(true);
  }
}

void KVStoryDlg::modeInsert(bool on) { modeButton(modeInsertButton, on, KV_MODE_INSERT); }
void KVStoryDlg::modeOverwrite(bool on) { modeButton(modeOverwriteButton, on, KV_MODE_OVERWRITE); }
void KVStoryDlg::modeFill(bool on) { modeButton(modeFillButton, on, KV_MODE_FILL); }

void KVStoryDlg::setBounds()
{
  if (current) current->SetClipBoundsMode(boundsButton->isChecked() ? 1 : 0);
}

void KVStoryDlg::settings()
{
  if (!current || !KLCommands().runProjectSettings) return;
  if (KLCommands().runProjectSettings(current->project())) {
    // The project's rate, which the settings may have changed, is used for both project and
    // timeline before the view is refreshed.
    if (KLProject* p = current->project()) current->setTimebase(p->frameRate, p->frameRate);
    current->ProjectRefresh();
    tellBrowser(current->project());
  }
}

void KVStoryDlg::slotExport()
{
  if (current && KLCommands().runExport) KLCommands().runExport(current->project());
}

void KVStoryDlg::soundTurnOn() {}

void KVStoryDlg::brenderTurnOn()
{
  const int shift = (KLKeyModifiers() | KLKeyModifierBits(QGuiApplication::keyboardModifiers())) & 256;
  const bool on = brenderButton->isChecked();
  // With Shift the loop walks the whole list; otherwise it runs once for the current timeline, or
  // not at all if there is none. All timelines visited get the button's state, so mixed ones end
  // up alike instead of each being flipped.
  for (KVStoryboard* t = shift ? first : current; t; t = shift ? t->next : nullptr) t->setBackgroundRender(on);
}

void KVStoryDlg::makeCut()
{
  if (!current) return;
  // Without a preview nothing plays: the cut is made at once.
  current->CutSelectedClips(current->currentTime());
}

void KVStoryDlg::nextCut()
{
  if (current) current->StepRight();
}

void KVStoryDlg::prevCut()
{
  if (current) current->StepLeft();
}

// Keys handled here end at the accept below, even when there is no timeline to act on. Keys not
// listed are ignored so that Qt offers them to the parent.
void KVStoryDlg::keyPressEvent(QKeyEvent* event)
{
  const bool ctrl = event->modifiers() & Qt::ControlModifier;
  const bool shift = event->modifiers() & Qt::ShiftModifier;
  KVStoryboard* tl = current;
  switch (event->key()) {
  case Qt::Key_Space:
  case Qt::Key_P:
  case Qt::Key_Escape:
    // Playback belongs to the preview window.
    if (previewKeys) previewKeys(event->key(), ctrl);
    break;
  case Qt::Key_I:
  case Qt::Key_O:
  case Qt::Key_U:
  case Qt::Key_Home:
  case Qt::Key_End:
  case Qt::Key_PageUp:
  case Qt::Key_PageDown:
    // Keys of the preview window: what it leaves, this window leaves too.
    if (previewKeyPress && previewKeyPress(event)) event->accept();
    else event->ignore();
    return;
  case Qt::Key_Comma:
    // Moves the selection by one frame, for example 0.04 s at 25 frames per second.
    if (tl) tl->ShiftSelectedClips(-1.0 / tl->frameRate());
    break;
  case Qt::Key_Period:
    if (tl) tl->ShiftSelectedClips(1.0 / tl->frameRate());
    break;
  case Qt::Key_1:
    // The key works through the button, so the button shown and the timeline's mode stay together.
    // If the button is already checked, no signal comes and nothing changes.
    modeInsertButton->setChecked(true);
    break;
  case Qt::Key_2:
    modeOverwriteButton->setChecked(true);
    break;
  case Qt::Key_3:
    modeFillButton->setChecked(true);
    break;
  case Qt::Key_K:
    makeCut();
    break;
  case Qt::Key_C:
    if (ctrl && tl) copySelectedClips();
    break;
  case Qt::Key_V:
    if (ctrl && tl) paste();
    break;
  case Qt::Key_X:
    if (ctrl) {
      if (tl) {
        // The copy must come first, as the clips are gone after the next call.
        copySelectedClips();
        tl->DeleteClips();
      }
    } else if (tl) {
      tl->zoomout();
    }
    break;
  case Qt::Key_Minus:
    if (tl) tl->zoomout();
    break;
  case Qt::Key_Plus:
    if (tl) tl->zoomin();
    break;
  case Qt::Key_Z:
    // Ctrl+Z goes back as the Edit menu's Undo does; Shift+Z forward.
    if (ctrl) {
      if (historyObject.canUndo()) historyObject.go(-1);
    } else if (shift) {
      if (historyObject.canRedo()) historyObject.go(1);
    } else if (tl) {
      tl->zoomin();
    }
    break;
  case Qt::Key_E:
    if (ctrl) slotExport();
    break;
  case Qt::Key_Backspace:
  case Qt::Key_Delete:
    if (tl) tl->DeleteClips();
    break;
  case Qt::Key_Left:
  case Qt::Key_Right: {
    if (!tl) break;
    const bool left = event->key() == Qt::Key_Left;
    if (ctrl) {
      if (left) tl->StepLeft();
      else tl->StepRight();
      break;
    }
    // One frame, or ten with Shift: 0.04 s or 0.4 s at 25 frames per second.
    const double step = (shift ? 10.0 : 1.0) / tl->frameRate();
    const double t = tl->currentTime() + (left ? -step : step);
    // Only the end being moved towards can limit the step. With the extent starting at 0, a left
    // step of 0.04 from 0.02 gives -0.02 and is held at 0.
    tl->setCurrentTime(left ? std::max(t, tl->geometry.extentStart) : std::min(t, tl->geometry.extentEnd));
    break;
  }
  case Qt::Key_F1:
    KLOpenManual(this, nullptr, "timeline_window");
    break;
  default:
    event->ignore();
    return;
  }
  event->accept();
}

// --- project files ----------------------------------------------------------

int KVStoryDlg::writeProject(FILE* file)
{
  if (!file) return 0;
  // Timelines go out in list order, and readProjectFile puts them back in that order. One without
  // a project is not written.
  std::vector<KVTimelineOut> out;
  for (KVStoryboard* t = first; t; t = t->next)
    if (t->project()) out.push_back({t->project(), t->viewState(), t->settings});
  return KVProjectFileWrite(file, out, exportPreset);
}

int KVStoryDlg::readProject(FILE* file) { return readProjectFile(file, nullptr); }

// Replaces the window's contents with those of the file. A refusal text is set only when nothing
// was applied; a result of 0 without one means that the contents went in but with errors. Callers
// that must tell the two apart pass a string.
int KVStoryDlg::readProjectFile(FILE* file, std::string* refusal)
{
  KVProjectContent content;
  const int result = KVProjectFileParse(file, &content);
  if (!content.complete) {
    // Nothing read goes in: the window stays as it was.
    KLStatusMessage("Error loading project: %s", content.error.c_str());
    if (refusal) *refusal = content.error.empty() ? std::string("Illegal format") : content.error;
    return 0;
  }
  // The projects go in first; those they replace are freed only once no
  // timeline shows them any more, as a replaced one may be linked from
  // another replaced one.
  std::vector<KLProject*> replaced;
  KVStoryboard* cursor = first;
  for (KVTimelineFile& f : content.timelines) {
    KLProject* p = f.project;
    // The timeline takes the project over, so the parsed content must no longer point to it.
    f.project = nullptr;
    // Existing timelines are reused from the first on. With three shown and two in the file, two
    // get new projects and the third is removed below; with more in the file, the rest are added.
    KVStoryboard* tl = cursor;
    if (tl) {
      replaced.push_back(tl->project());
      // This has to run before takeProject, while the timeline still gives the old project and its
      // pictures.
      carryClipPictures(tl->project(), p);
      tl->takeProject(p);
      tabs->setTabText(tabs->indexOf(tl), local(p->name));
    } else {
      tl = addTimeline(p, false);
    }
    if (f.hasView) tl->applyView(&f.view);
    if (tl == current) {
      setWindowTitle(local(p->name));
      tl->ProjectRefresh();
      // The tab has not changed, only its project, so the tab widget sends no signal and the
      // buttons and the browser must be brought up to date by hand.
      currentTimelineChanged(tl);
    }
    // An added timeline is the last in the list, so this gives null and the remaining projects are
    // added as well.
    cursor = tl->next;
  }
  while (cursor) {
    // The next one is read first, since removeTimeline clears the links and deletes the timeline.
    KVStoryboard* n = cursor->next;
    removeTimeline(cursor);
    cursor = n;
  }
  // A timeline that had no project left a null in the list.
  for (KLProject* p : replaced)
    if (p) KLProjectFree(p);
  // A file without a preset leaves the present one in place. Otherwise ownership moves here, and
  // the content's pointer is cleared so that it has one owner.
  if (content.hasPreset) {
    KLOutputPresetFree(exportPreset);
    exportPreset = content.exportPreset;
    content.exportPreset = nullptr;
  }
  KVBinStateApply(content.binState);
  KVPreviewStateApply(content.previewState);
  emit timelinesHaveBeenChanged();
  return result;
}

void KVStoryDlg::setMainCaption(const QString& path)
{
  QWidget* main = KLMainWindow();
  if (!main) return;
  main->setWindowTitle((path.isEmpty() ? QStringLiteral("[Untitled]") : QLatin1Char('[') + path + QLatin1Char(']')) +
                       QStringLiteral(" - Tavrin 5.0"));
}

QString KVStoryDlg::projectPath() { return local(projectPathText); }

void KVStoryDlg::setProjectPath(const QString& path)
{
  const QByteArray bytes = path.toLocal8Bit();
  // The size leaves out the closing null, so a path of exactly KV_PROJECT_PATH bytes is already
  // too long. Such a path is dropped and the old one stays.
  if (bytes.size() >= KV_PROJECT_PATH) return;
  std::snprintf(projectPathText, sizeof projectPathText, "%s", bytes.constData());
}

int KVStoryDlg::loadProjectFile(const QString& path)
{
  const QByteArray bytes = path.toLocal8Bit();
  KLStatusMessage("Loading project: '%s'...", bytes.constData());
  if (bytes.size() >= KV_PROJECT_PATH) {
    KLStatusMessage("Project file open error: %s", std::strerror(ENAMETOOLONG));
    return 0;
  }
  QApplication::setOverrideCursor(Qt::WaitCursor);
  FILE* f = std::fopen(bytes.constData(), "rb");
  if (!f) {
    // Kept at once, because the calls that follow may overwrite errno.
    const int err = errno;
    QApplication::restoreOverrideCursor();
    KLStatusMessage("Project file open error: %s", std::strerror(err));
    return 0;
  }
  std::string refusal;
  // Three outcomes follow: a refused file, which leaves everything as it was; a clean load, which
  // sets the path and the saved step; and a load with errors, which leaves an unsaved project
  // without a path.
  const int result = readProjectFile(f, &refusal);
  if (!refusal.empty()) {
    // A damaged file changes nothing: the timelines, the saved state and the
    // project's path are those of the project still shown.
    std::fclose(f);
    // The wait cursor goes before the message box, which waits for the user.
    QApplication::restoreOverrideCursor();
    KLStatusMessage("Project load error.");
    KLAsk().critical(KLMainWindow(), tr("Tavrin"),
                     tr("Error loading project '%1':\n%2").arg(path, QString::fromLocal8Bit(refusal.c_str())));
    return 0;
  }
  if (result) {
    savedStep = historyObject.stepNumber();
    std::snprintf(projectPathText, sizeof projectPathText, "%s", bytes.constData());
    KLRecentFilesAdd(path);
    setMainCaption(path);
    KLStatusMessage("Project loaded.");
  } else {
    // What loaded with errors was never saved: no step number matches.
    savedStep = -1;
    // With no path, ensureProjectIsSavedAsk asks for a file name instead of writing over the file
    // that loaded with errors.
    projectPathText[0] = 0;
    setMainCaption(QString());
    KLStatusMessage("Project load error.");
  }
  std::fclose(f);
  QApplication::restoreOverrideCursor();
  historyObject.record(u"Load project ");
  return result;
}

int KVStoryDlg::saveProjectFile(const QString& path)
{
  const QByteArray bytes = path.toLocal8Bit();
  KLStatusMessage("Saving project '%s'...", bytes.constData());
  int result = 0;
  if (bytes.size() >= KV_PROJECT_PATH) {
    KLStatusMessage("Project saving error: '%s': %s", bytes.constData(), std::strerror(ENAMETOOLONG));
  } else {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // A new file beside the old one replaces it only when all was written.
    KLSafeFile out(bytes.constData());
    if (!out.file()) {
      KLStatusMessage("Project saving error: '%s': %s", bytes.constData(), std::strerror(errno));
    } else {
      // The commit is reached only after writeProject returned 1, so a partly written file does
      // not take the place of the old one.
      result = writeProject(out.file()) == 1 && out.commit() ? 1 : 0;
    }
    QApplication::restoreOverrideCursor();
  }
  // The saved step, the path and the caption change only on success, so after a failure the
  // project still counts as modified under its former path.
  if (result) {
    savedStep = historyObject.stepNumber();
    std::snprintf(projectPathText, sizeof projectPathText, "%s", bytes.constData());
    KLStatusMessage("Project saved.");
    KLRecentFilesAdd(path);
    setMainCaption(path);
  } else {
    KLStatusMessage("Project saving failed.");
  }
  return result;
}

// Returns true when the caller may go on and drop the project: it was saved already, it has just
// been saved, or the user chose to close without saving. Cancelling, or a save that fails, returns
// false so that the work stays open.
bool KVStoryDlg::ensureProjectIsSavedAsk()
{
  if (isProjectSaved()) return true;
  const QString text = projectPathText[0] ? tr("Current Project has been modified since last saving.")
                                          : tr("Current Project has not been saved.");
  const int answer = KLAsk().warning(KLMainWindow(), tr("Warning!"), text,
                                     {tr("&Save"), tr("Close &without saving"), tr("&Cancel")}, 0, 2);
  // The answer is the position in the button list: 0 saves, 1 closes without saving, 2 cancels.
  if (answer == 0) {
    if (projectPathText[0]) return saveProjectFile(projectPath()) == 1;
    const QString name = KLAskProjectFileName(this, QString(), true);
    // An empty name means that no file was chosen, which counts as cancelling.
    return !name.isEmpty() && saveProjectFile(name) == 1;
  }
  return answer == 1;
}

// --- view records -----------------------------------------------------------

void KVStoryDlgInstallViews()
{
  KVViewHost host{};
  // The callbacks capture nothing and look g_window up at each call, so they stay valid after the
  // window is gone and then report no timeline. The outputs are filled only when the result is
  // true.
  host.viewOf = [](const KLProject* p, KVViewState* view, const KLOutputPreset** settings) {
    KVStoryboard* t = g_window ? g_window->timelineOf(p) : nullptr;
    if (!t) return false;
    *view = t->viewState();
    *settings = t->settings;
    return true;
  };
  host.applyView = [](KLProject* p, KVViewState* view) {
    if (KVStoryboard* t = g_window ? g_window->timelineOf(p) : nullptr) t->applyView(view);
  };
  host.exportPreset = []() -> const KLOutputPreset* { return g_window ? g_window->exportPreset : nullptr; };
  // Takes ownership of the preset in either case: without a window it is freed here, otherwise it
  // replaces the window's own, which is freed first.
  host.setExportPreset = [](KLOutputPreset* preset) {
    if (!g_window) {
      KLOutputPresetFree(preset);
      return;
    }
    KLOutputPresetFree(g_window->exportPreset);
    g_window->exportPreset = preset;
  };
  KVViewRecordsInstall(&host);
}
