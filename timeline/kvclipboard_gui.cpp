// Copy and paste of a timeline's clips through the application clipboard,
// and a clip's length after its media changed in the Effects window.
#include "kvclipboard.h"
#include "kvfitmedia.h"
#include "kvstory_gui.h"
#include "kvstorydlg_gui.h"
#include "kvstorytracks_gui.h"

#include "kldndobject.h"
#include "kvmetrics.h"
#include "kvrecords.h"

#include "shell/klappclipboard.h"
#include "shell/klfacade.h"
#include "core/klclipdetach.h"
#include "core/klcore.h"
#include "core/klhistory.h"
#include "core/klmedia.h"
#include "widgets/klparams_gui.h"

#include <QMimeData>

namespace {

void addUndo(KLProject* p, const QString& title) { KLUndoAddProjectf(p, 0, "%s", title.toUtf8().constData()); }

// What copy puts into the clipboard owns its copied clip or clip group: the
// next copy deletes it, and the copies go with it.
class KVCopiedClips : public KLDNDObject {
public:
  KVCopiedClips(const KLDNDData& record, QObject* source) : KLDNDObject(record, source), m_record(record) {}
  ~KVCopiedClips() override
  {
    KLLocker lock;
    if (m_record.clipGroup) KLProjectFree(m_record.clipGroup);
    if (m_record.clip) KLClipFree(m_record.clip);
  }

private:
  KLDNDData m_record;
};

} // namespace

void KVStoryboard::CopySelectedClips()
{
  if (!m_project) return;
  KLLocker lock;
  struct KVSelectionStats s;
  KVSelectionStats(&s, m_project);
  if (s.audioMediaClips + s.videoLaneClips > 0 && s.selected > 1) {
    KLAppClipboardSet(nullptr);
    if (KLProject* group = KVClipGroupCopy(m_project)) {
      KLDNDData r;
      KLDNDDataFromClipGroup(&r, group);
      KLAppClipboardSet(new KVCopiedClips(r, this));
    }
  } else if (s.selected == 1) {
    KLClip* first = KLProjectFirstSelected(m_project);
    if (!first) return;
    KLAppClipboardSet(nullptr);
    KLClip* copy = KLClipCopy(first, 1);
    if (copy) {
      // The copy outlives this timeline when it is closed: it keeps nothing
      // of it, neither its track nor the tracks and geometry its values name.
      KLClipDetach(copy);
      KLDNDData r;
      KLDNDDataFromClip(&r, copy);
      KLAppClipboardSet(new KVCopiedClips(r, this));
    }
  }
}

void KVStoryboard::Paste()
{
  const QMimeData* held = KLAppClipboard();
  KLDNDData r;
  if (!m_project || !held || !KLDNDObject::read(held, &r)) return;
  switch (r.kind) {
  case KL_DND_EFFECT:
    KLStatusMessage("%s", tr("Unsupported pasting").toUtf8().constData());
    break;
  case KL_DND_MEDIA: {
    PlaceClipOnCursor(&r);
    char name[KL_PATH_MAX] = "";
    KLMediaAttr(&r.media, 0, 0, "fname.fext", name, nullptr, nullptr);
    addUndo(m_project, tr("Paste ") + QString::fromLocal8Bit(name));
    break;
  }
  case KL_DND_CLIP: {
    PlaceClipOnCursor(&r);
    QString title;
    {
      KLLocker lock;
      title = KVClipTitle(r.clip);
    }
    addUndo(m_project, tr("Paste ") + title);
    break;
  }
  case KL_DND_CLIP_GROUP: {
    int placed;
    {
      KLLocker lock;
      placed = KVClipGroupPaste(m_project, r.clipGroup, currentTime(), [this](KLClip* src, KLTrack* head, double at) {
        KLDNDData one;
        KLDNDDataFromClip(&one, src);
        return area->PlaceDroppedQuietly(&one, at, at, head);
      });
    }
    if (placed < 0) break;
    ProjectRefresh();
    emit area->EndOperationSignal();
    addUndo(m_project, tr("Paste clips"));
    break;
  }
  default:
    break;
  }
}

bool KVStoryDlg::canPaste()
{
  const QMimeData* held = KLAppClipboard();
  return held && held->hasFormat(QStringLiteral(KL_DND_MIME));
}

void KVStoryDlg::copySelectedClips()
{
  if (current) current->CopySelectedClips();
}

void KVStoryDlg::paste()
{
  if (current) current->Paste();
}

void KVStoryDlg::connectEffectsWindow()
{
  if (KVParamDlg* dlg = KVParamDlg::instance())
    connect(dlg, &KVParamDlg::clipMediaChanged, this, &KVStoryDlg::OnClipMediaChanged, Qt::UniqueConnection);
}

void KVStoryDlg::OnClipMediaChanged(KLClip* clip)
{
  if (!current || !clip) return;
  int changed;
  {
    KLLocker lock;
    changed = KVClipFitMedia(clip, current->frameRate(), current->mode);
  }
  if (changed) current->ProjectRefresh();
}
