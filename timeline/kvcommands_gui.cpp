// The clip area's editing commands and the timeline's popup menu.
#include "kvcommands.h"
#include "kvstory_gui.h"
#include "kvstorydlg_gui.h"
#include "kvstorytracks_gui.h"

#include "shell/kldndobject.h"
#include "kvgroups.h"
#include "kvrecords.h"

#include "shell/klappclipboard.h"
#include "shell/klfacade.h"
#include "core/klcore.h"
#include "core/klhistory.h"
#include "widgets/klparams_gui.h"

#include <QCursor>
#include <QMenu>

#include <vector>

namespace {

// Carries out the clip area's menu commands on the project and builds the popup menu that offers
// them. The editing commands share one order: change the model inside a short lock scope, let the
// lock go, then emit the change signals and add the undo step. The icon mode commands add no undo
// step. The menu is built from counts taken under the lock, and showing parameters likewise
// collects the clips first and opens them afterwards.
void addUndo(KLProject* p, const QString& title) { KLUndoAddProjectf(p, 0, "%s", title.toUtf8().constData()); }

// Null when there is no timeline window or it has no current timeline, so callers test the result.
KVStoryboard* currentTimeline()
{
  KVStoryDlg* dlg = KVStoryDlg::instance();
  return dlg ? dlg->current : nullptr;
}

} // namespace

void KVStoryTracks2::CutSelectedClips(double t)
{
  if (!project) return;
  std::vector<KLClip*> made;
  {
    KLLocker lock;
    KVProjectCutSelected(project, t, &made);
    // The strips of the second parts are opened in the same lock scope, while the pointers in made
    // are sure to be alive.
    for (KLClip* c : made) openClipStrip(c);
  }
  if (KVParamDlg* dlg = KVParamDlg::instance())
    if (dlg->params) dlg->params->refreshBlocks();
  emit ProjectChanged();
  emit EndOperationSignal();
  addUndo(project, tr("Cut selected clips"));
}

void KVStoryTracks2::DeleteClips()
{
  if (!project) return;
  int deleted;
  {
    KLLocker lock;
    // Drop mode 1 makes the deletion ripple, closing the gap that each lane clip leaves.
    deleted = KVProjectDeleteClips(project, dropMode == 1);
  }
  // The timeline's refresh takes the background render's mutex, which goes
  // before the model lock: it runs with the lock let go.
  if (deleted > 0) {
    emit ProjectChanged();
    addUndo(project, tr("Delete selected clips"));
  }
  // Emitted even when nothing was deleted, unlike the change signal and the undo step.
  emit EndOperationSignal();
}

void KVStoryTracks2::DeleteTracks()
{
  if (!project) return;
  int deleted;
  {
    KLLocker lock;
    deleted = KVProjectDeleteTracks(project);
  }
  // With no head selected the count is 0, and neither a change signal nor an undo step follows.
  if (deleted > 0) {
    emit ProjectChanged();
    addUndo(project, tr("Delete selected tracks"));
  }
  emit EndOperationSignal();
}

void KVStoryTracks2::AddVideoTrack()
{
  if (!project) return;
  {
    // Render threads walk the track list.
    KLLocker lock;
    KVProjectAddVideoTrack(project);
  }
  emit ProjectChanged();
  addUndo(project, tr("Add video track"));
  emit OnTrackAddSignal();
}

void KVStoryTracks2::AddAudioTrack()
{
  if (!project) return;
  {
    KLLocker lock;
    KVProjectAddAudioTrack(project);
  }
  emit ProjectChanged();
  addUndo(project, tr("Add audio track"));
  emit OnTrackAddSignal();
}

void KVStoryTracks2::SetClipsDefaultIcons()
{
  if (!project) return;
  {
    KLLocker lock;
    // Also the command behind the menu's waveform hiding, so a change here affects both entries.
    KVProjectSetIconMode(project, KV_ICONS_NONE, 3);
  }
  emit ProjectChangedV();
}

void KVStoryTracks2::SetClipsTwoIcons()
{
  if (!project) return;
  {
    KLLocker lock;
    KVProjectSetIconMode(project, KV_ICONS_TWO, 1);
  }
  // Two icons and the strip just repaint this widget, while the default and waveform modes emit
  // ProjectChangedV.
  update();
}

void KVStoryTracks2::SetClipsManyIcons()
{
  if (!project) return;
  {
    KLLocker lock;
    KVProjectSetIconMode(project, KV_ICONS_STRIP, 1);
  }
  update();
}

void KVStoryTracks2::SetClipsSawShow()
{
  if (!project) return;
  {
    KLLocker lock;
    KVProjectSetIconMode(project, KV_ICONS_WAVEFORM, 2);
  }
  emit ProjectChangedV();
}

void KVStoryTracks2::SelectClips() { emit AskToSelectAllClips(1); }

QMenu* KVStoryTracks2::buildPopupMenu()
{
  struct KVSelectionStats s;
  bool headSelected = false;
  if (project) {
    // Held just for the counting. Nothing below reads the model directly, so the lock is free
    // again when a chosen command takes it.
    KLLocker lock;
    KVSelectionStats(&s, project);
    for (KLTrack* t = project->tracks; t; t = t->next) headSelected |= t->kind == KL_TRACK_MIXING && t->selected;
  }
  KVStoryboard* tl = currentTimeline();
  const bool tlSelected = tl && tl->hasSelectedClips();
  const QMimeData* held = KLAppClipboard();
  // Tests the format alone, not the kind: a held effect enables the entry too, and Paste then
  // answers with a status message.
  const bool canPaste = held && held->hasFormat(QStringLiteral(KL_DND_MIME));

  auto* menu = new QMenu(this);
  menu->addAction(tr("Select &All clips"), this, &KVStoryTracks2::SelectClips)->setEnabled(s.selected < s.clips);
  menu->addAction(tr("Select &None"), this, &KVStoryTracks2::DeselectClips)->setEnabled(tlSelected);
  menu->addSeparator();
  // The current timeline is looked up again when the entry is chosen, not captured while the menu
  // is built, so a change or a closed window in between is handled.
  QAction* copy = menu->addAction(tr("&Copy"), this, [] {
    if (KVStoryboard* t = currentTimeline()) t->CopySelectedClips();
  });
  copy->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_C));
  copy->setEnabled(tlSelected);
  QAction* paste = menu->addAction(tr("&Paste"), this, [] {
    if (KVStoryboard* t = currentTimeline()) t->Paste();
  });
  paste->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_V));
  paste->setEnabled(canPaste);
  menu->addSeparator();
  QAction* del = menu->addAction(tr("&Delete selected clips"), this, &KVStoryTracks2::DeleteClips);
  del->setShortcut(QKeySequence(Qt::Key_Delete));
  del->setEnabled(tlSelected);
  // Depends on selected group heads, not on selected clips, so it can be enabled while the clip
  // commands are not.
  menu->addAction(tr("Delete selected &tracks"), this, &KVStoryTracks2::DeleteTracks)->setEnabled(headSelected);
  menu->addSeparator();
  menu->addAction(tr("Add &video track"), this, &KVStoryTracks2::AddVideoTrack);
  menu->addAction(tr("Add a&udio track"), this, &KVStoryTracks2::AddAudioTrack);
  menu->addSeparator();
  menu->addAction(tr("Show pa&rameters"), this, &KVStoryTracks2::showSelectedParams)->setEnabled(tlSelected);
  if (s.videoLaneClips > 0) {
    QMenu* icons = menu->addMenu(tr("Clip &icon mode"));
    icons->addAction(tr("&No icons"), this, &KVStoryTracks2::SetClipsDefaultIcons);
    icons->addAction(tr("&Two icons"), this, &KVStoryTracks2::SetClipsTwoIcons);
    icons->addAction(tr("Ple&nty of icons"), this, &KVStoryTracks2::SetClipsManyIcons);
  }
  // With 5 sound clips of which 2 show waveforms, both entries appear; with all 5 showing, just
  // the hiding one does.
  if (s.waveformClips > 0) menu->addAction(tr("&Hide waveform"), this, &KVStoryTracks2::SetClipsDefaultIcons);
  if (s.audioMediaClips > s.waveformClips) menu->addAction(tr("Show &waveform"), this, &KVStoryTracks2::SetClipsSawShow);
  return menu;
}

void KVStoryTracks2::TimelinePopupMenu()
{
  QMenu* menu = buildPopupMenu();
  // Blocks until the menu closes. No model lock may be held here, since the chosen command takes
  // it.
  menu->exec(QCursor::pos() + QPoint(0, 6));
  // The menu is a child of this widget, so without the delete each opening would leave one behind
  // until the widget goes.
  delete menu;
}

void KVStoryTracks2::showSelectedParams()
{
  if (!project) return;
  std::vector<KLClip*> clips;
  {
    KLLocker lock;
    // The walk of KLProjectNextSelected from the start: KLProjectFirstSelected
    // begins at the other end of the track list, so mixing the two loses
    // clips.
    for (KLClip* c = KLProjectNextSelected(project, nullptr); c; c = KLProjectNextSelected(project, c))
      clips.push_back(c);
  }
  KVParamDlg* dlg = KVParamDlg::instance();
  // The window is created at the first clip, so an empty selection creates none, though an
  // existing window is still shown.
  for (KLClip* c : clips) {
    if (!dlg) {
      dlg = KVParamDlg::create(KLMainWindow());
      if (!dlg) return;
      // A new window must be wired once: it follows the time of the first storyboard, and the
      // timeline window listens for media changes. The second connection looks the window up by
      // its instance, so it has to come after the creation.
      if (auto* first = static_cast<KVStoryboard*>(KVNextStoryboard(nullptr)))
        connect(first, &KVStoryboard::CurrentTimeChanged, dlg, &KVParamDlg::setTime);
      if (KVStoryDlg* window = KVStoryDlg::instance()) window->connectEffectsWindow();
    }
    if (dlg->params) dlg->params->openClipParams(c);
  }
  if (dlg) dlg->show();
}
