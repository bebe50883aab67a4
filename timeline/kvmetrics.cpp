// Track-area metrics and shared functions.
#include "kvmetrics.h"

#include "kvrecords.h"

#include "shell/klprefs.h"
#include "core/klclipparam.h"
#include "core/klcore.h"
#include "core/klmedia.h"
#include "core/klproject.h"

#include <QCoreApplication>
#include <QFont>
#include <QFontMetrics>

#include <algorithm>

namespace {

// Levels 0 to 64 are visited and a deeper call returns at once, which also ends the recursion if
// projects nest in a circle.
constexpr int kMaxDepth = 64;

// Built on each call, never the widgets' fonts: every caller measures alike.
int lineHeight(const char* family, int points)
{
  return QFontMetrics(QFont(QString::fromLatin1(family), points, QFont::Normal, false)).height();
}

void setStripTimes(KLProject* project, double t, int depth)
{
  if (!project || depth > kMaxDepth) return;
  for (KLTrack* track = project->tracks; track; track = track->next)
    for (KLClip* c = track->clips; c; c = c->next) {
      if (KVClipGuiRecord* r = KVClipRecord(c)) {
        if (r->curveWindow) {
          r->curveWindow->setViewTime(t);
          r->curveWindow->setCurveTime(t);
        }
        // The strip takes a fraction of the clip, not a time: for a clip from 10 to 14, t = 11
        // gives 0.25. It is not clamped, so t = 8 gives -0.5. A clip without length is skipped
        // because it would divide by zero.
        const double length = c->end - c->start;
        if (r->strip && KVGui().stripSetTime && length > 0) KVGui().stripSetTime(r->strip, (t - c->start) / length);
      }
      if (c->nested) setStripTimes(c->nested, t, depth + 1);
    }
}

} // namespace

int KVGroupGap(const KLTrack* head)
{
  if (head && head->content == KL_CONTENT_SOUND) {
    // The first mixing track after the head is the head of the next older group. Only video there
    // widens the gap: a header font 15 pixels high gives 15 / 2 + 2 = 9.
    const KLTrack* older = head->next;
    while (older && older->kind != KL_TRACK_MIXING) older = older->next;
    if (older && older->content == KL_CONTENT_VIDEO) return QFontMetrics(KLPrefsFont(KL_FONT_HEADER)).height() / 2 + 2;
  }
  return 2;
}

int KVTrackStripHeight(const KLTrack* track)
{
  int tallest = 0;
  if (!track || !KVGui().stripHeight) return 0;
  for (const KLClip* c = track->clips; c; c = c->next) {
    const KVClipGuiRecord* r = KVClipRecord(c);
    if (!r || !r->stripShown || !r->strip) continue;
    // A strip with height gets one more pixel; 0 stays 0, so a strip without height takes no room.
    int h = KVGui().stripHeight(r->strip);
    if (h > 0) ++h;
    tallest = std::max(tallest, h);
  }
  return tallest;
}

int KVFilterRowHeight() { return lineHeight("Arial", 8); }

int KVLabelRowHeight() { return lineHeight("Helvetica", 10) + 1; }

QString KVClipTitle(const KLClip* clip)
{
  if (!clip) return QString();
  if (clip->nested)
    return clip->nested->name[0] ? QString::fromLocal8Bit(clip->nested->name)
                                 : QCoreApplication::translate("KVStoryTracks2", "Unknown timeline");
  if (!clip->cls) return QCoreApplication::translate("KVStoryTracks2", "Unknown");
  // Media that yields no file name falls through to the effect's short name.
  if (KLMedia* media = KLClipFirstMedia(clip)) {
    char name[KL_PATH_MAX] = {};
    if (KLMediaAttr(media, 0, 0, "fname.fext", name, nullptr, nullptr)) return QString::fromLocal8Bit(name);
  }
  return QString::fromLocal8Bit(KLEffectShortName(clip->cls));
}

void KVProjectSetStripTimes(KLProject* project, double t) { setStripTimes(project, t, 0); }

void KVProjectRemoveEmptyFilterTracks(KLProject* project)
{
  if (!project) return;
  for (KLTrack* f = project->tracks; f;) {
    if (f->kind != KL_TRACK_FILTER || f->clips) {
      f = f->next;
      continue;
    }
    // Read before f is freed. Walking down the list also settles runs of empty filter tracks:
    // readers of the first pass to the second, and from there to the track below it.
    KLTrack* older = f->next;
    // The chain above passes on what the filter track passed on.
    for (KLTrack* u = project->tracks; u && u != f; u = u->next)
      for (KLClip* c = u->clips; c; c = c->next)
        for (int i = 0, n = KLClipInputCount(c); i < n; ++i)
          if (KLClipInputTrack(c, i) == f) KLClipSetInputTrack(c, i, older);
    KLTrackFree(f);
    f = older;
  }
}
