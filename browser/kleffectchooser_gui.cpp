// The effect class a media file becomes when it is placed on a timeline.
#include "klclipboard_gui.h"

#include "klcbpictures.h"

#include "core/kleffect.h"
#include "core/klmedia.h"
#include "core/klproject.h"
#include "host/klinstance.h"
#include "widgets/klchoosers_gui.h"

#include <QPixmap>

#include <vector>

namespace {

// Bit 0 of `wanted` accepts either video function, bit 1 the sound function; with 3 a class that
// has just one of them passes, with 0 none does.
bool renders(const KLEffectClass* c, int wanted)
{
  return ((wanted & 1) && (c->RenderVideoFunction || c->RenderVideoFunctionRT)) ||
         ((wanted & 2) && c->RenderAudioFunction);
}

// Neither separator found gives -1 from both searches, so mid(0) keeps the whole name;
// "Video/Still" becomes "Still".
QString shortName(const KLEffectClass* cls)
{
  const QString name = QString::fromLocal8Bit(cls->Name ? cls->Name : "");
  return name.mid(qMax(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\'))) + 1);
}

} // namespace

KLClip* KLClipBoard::chooseEffectForMedia(KLMedia* media, QWidget* parent, int wanted)
{
  if (!media) return nullptr;
  KLInstance inst;
  KLInstanceReset(&inst);
  inst.Context->Kind = KL_CALL_CLIP;
  KLChooseListDlg dlg(parent, tr("Effect to create").toLocal8Bit().constData(), "Effects",
                      tr("<p>Select Effect type you wand to create to process/hold this media").toLocal8Bit().constData());
  const QPixmap icon = QPixmap::fromImage(KLCBPicture(KLCBPic::Effect, 16, 16));
  std::vector<KLEffectClass*> rows;
  for (KLEffectClass* c = KLEffectFirst(); c; c = c->next) {
    if (!renders(c, wanted) || !c->Probe || !c->active || !c->Probe(&inst, media)) continue;
    // The row number handed over is the class's index in `rows`, which is how the dialog's result
    // is turned back into a class below.
    dlg.addItem(shortName(c), &icon, c, int(rows.size()));
    rows.push_back(c);
  }
  KLInstanceRelease(&inst);

  KLEffectClass* cls = nullptr;
  if (rows.size() == 1) {
    cls = rows[0];
  } else if (rows.size() > 1) {
    const int chosen = dlg.exec();
    // A result outside the rows counts as a cancel. A single match never opens the dialog, and no
    // match leaves `cls` null.
    if (chosen < 0 || size_t(chosen) >= rows.size()) return nullptr;
    cls = rows[size_t(chosen)];
  }
  return cls ? KLClipNewForMedia(cls, media, 1.0) : nullptr;
}
