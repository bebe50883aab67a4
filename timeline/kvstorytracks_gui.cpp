// The clip area: group layout, painting, the time cursor, the move outline
// and the time texts.
#include "kvstorytracks_gui.h"

#include "klsbclipparams_gui.h"
#include "kvgroups.h"
#include "kvmetrics.h"
#include "kvrecords.h"
#include "kvtransitions.h"

#include "app/klfacade.h"
#include "app/klprefs.h"
#include "core/klclipparam.h"
#include "core/klcore.h"
#include "core/kleffect.h"
#include "core/klproject.h"
#include "widgets/klnumber_gui.h"

#include <QCursor>
#include <QFontMetrics>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr double kEps = KL_TIME_EPS;
constexpr double kBefore = 0.00002;
constexpr int kMaxFilters = 64;

QColor color(int slot) { return KLPrefsColor(slot); }

int lineHeight(const char* family, int points)
{
  return QFontMetrics(QFont(QString::fromLatin1(family), points, QFont::Normal, false)).height();
}

// The sizes one pass over the groups needs, measured once per pass.
struct Metrics {
  int picture;    // Helvetica 12 line
  int label;      // label band
  int filter;     // one filter row
  int transition; // transition row
  int zone;       // edge zone width
  QFont clipFont, filterFont;

  Metrics()
      : picture(lineHeight("Helvetica", 12)), label(KVLabelRowHeight()), filter(KVFilterRowHeight()),
        clipFont(KLPrefsFont(KL_FONT_CLIP)),
        filterFont(QString::fromLatin1("Arial"), 8, QFont::Normal, false)
  {
    const QFontMetrics fm(clipFont);
    transition = fm.height() + 1;
    zone = std::max(6, fm.maxWidth() / 4);
  }
};

bool selected(const KLClip* c) { return c->selected && c->marked; }

double cutOf(const KLClip* t)
{
  const KVClipGuiRecord* r = KVClipRecord(t);
  return r ? r->cutTime : t->start;
}

// The largest channel count among the lane clips that show a waveform.
int waveformChannels(const KLTrack* a, const KLTrack* b)
{
  int n = 1;
  for (const KLTrack* lane : {a, b})
    for (const KLClip* c = lane ? lane->clips : nullptr; c; c = c->next)
      if (const KVClipGuiRecord* r = KVClipRecord(c); r && r->waveform) n = std::max<int>(n, r->waveform->Channels);
  return n;
}

int filterRows(const KLTrack* track)
{
  int most = 0;
  KLClip* found[kMaxFilters];
  for (const KLClip* c = track ? track->clips : nullptr; c; c = c->next)
    most = std::max(most, KVFiltersAt(track, (c->start + c->end) / 2, found, kMaxFilters));
  return most;
}

KVGroupBands bandsOf(const KLTrack* head, const Metrics& m)
{
  KVGroupBands b;
  auto* h = const_cast<KLTrack*>(head);
  KLTrack* a = KVGroupLaneA(h);
  KLTrack* bl = KVGroupLaneB(h);
  const bool sound = head->content == KL_CONTENT_SOUND;
  b.picture = (sound ? m.picture * waveformChannels(a, bl) : m.picture) + 2;
  b.label = m.label;
  if (sound) b.strip = std::max(KVTrackStripHeight(a), KVTrackStripHeight(bl));
  b.laneFilters = std::max(filterRows(a), filterRows(bl)) * m.filter;
  b.transition = head->clips ? m.transition : 0;
  b.transitionFilters = filterRows(head) * m.filter;
  return b;
}

// Heads from the oldest track to the newest.
std::vector<KLTrack*> headsOf(const KLProject* p)
{
  std::vector<KLTrack*> heads;
  for (KLTrack* t = p ? p->tracks : nullptr; t; t = t->next)
    if (t->kind == KL_TRACK_MIXING) heads.insert(heads.begin(), t);
  return heads;
}

// A picture as an image the right way up (pictures keep their bottom row
// first), copied while the model lock is held.
QImage uprightImage(const KLPicture* pic)
{
  if (!pic || !pic->Pixels32 || pic->Width <= 0 || pic->Height <= 0) return {};
  const QImage rows(pic->Pixels32, pic->Width, pic->Height, pic->Width * 4, QImage::Format_RGB32);
  return rows.mirrored(false, true);
}

// Draws through a painter that may be absent (layout pass).
struct Draw {
  QPainter* p;

  void fill(int x0, int y0, int x1, int y1, const QColor& c) const // half-open
  {
    if (p && x1 > x0 && y1 > y0) p->fillRect(x0, y0, x1 - x0, y1 - y0, c);
  }
  void hline(int x0, int x1, int y, const QColor& c) const { fill(x0, y, x1, y + 1, c); }
  void vline(int x, int y0, int y1, const QColor& c) const { fill(x, y0, x + 1, y1, c); }
  // Light left and top, dark right and bottom, inclusive corners.
  void frame(int x0, int y0, int x1, int y1) const
  {
    if (!p) return;
    hline(x0, x1 + 1, y0, color(KL_COLOR_CLIP_BORDER));
    vline(x0, y0, y1 + 1, color(KL_COLOR_CLIP_BORDER));
    hline(x0, x1 + 1, y1, color(KL_COLOR_CLIP_SHADOW));
    vline(x1, y0, y1 + 1, color(KL_COLOR_CLIP_SHADOW));
  }
  // Centred when it fits with 4 px to spare, else from 2 px inside; clipped
  // to the room.
  void label(const QString& text, const QFont& font, const QColor& c, int x0, int x1, int y0, int y1) const
  {
    if (!p || x1 <= x0 || y1 <= y0) return;
    const QFontMetrics fm(font);
    const int w = fm.horizontalAdvance(text);
    p->save();
    p->setClipRect(x0, y0, x1 - x0, y1 - y0, Qt::IntersectClip);
    p->setFont(font);
    p->setPen(c);
    const int base = y0 + (y1 - y0 + fm.ascent() - fm.descent()) / 2;
    const int x = w + 4 <= x1 - x0 ? x0 + (x1 - x0 - w) / 2 : x0 + 2;
    p->drawText(x, base, text);
    p->restore();
  }
};

// One pixel column per summary sample span: a black line 2p + 1 high per
// channel, p the largest |h/2 * sample + 0.49| truncated. |a*s + b| is convex
// in s, so its largest value over a span is at the span's smallest or
// largest sample: the scan only needs those two.
void drawWaveform(QPainter* painter, const KLSound* sound, int x0, int x1, int y0, int y1, int left, int right,
                  const QColor& background)
{
  const int w = x1 - x0, h = y1 - y0;
  const int from = std::max(x0, left), to = std::min(x1, right);
  if (w <= 0 || h <= 0 || to <= from || !sound || !sound->Samples || !sound->Channels) return;
  const int channels = sound->Channels;
  const int band = h / channels;
  const int64_t n = sound->Frames;
  QImage img(to - from, h, QImage::Format_RGB32);
  img.fill(background);
  if (band > 0 && n > 0) {
    const float half = float(band / 2.0);
    const int limit = band / 2 - 1;
    const float* s = sound->Samples;
    for (int x = from; x < to; ++x) {
      int64_t i0 = int64_t(x - x0) * n / w;
      int64_t i1 = int64_t(x - x0 + 1) * n / w;
      if (i1 <= i0) i1 = i0 + 1;
      if (i1 > n) i1 = n;
      if (i0 >= n) break;
      for (int ch = 0; ch < channels; ++ch) {
        float lo = s[i0 * channels + ch], hi = lo;
        for (int64_t i = i0 + 1; i < i1; ++i) {
          const float v = s[i * channels + ch];
          lo = v < lo ? v : lo;
          hi = v > hi ? v : hi;
        }
        const float peak = std::max(std::fabs(half * hi + 0.49f), std::fabs(half * lo + 0.49f));
        int p = peak < float(limit) ? int(peak) : limit;
        if (p < 0) p = 0;
        const int mid = ch * band + band / 2;
        for (int y = std::max(0, mid - p); y <= std::min(h - 1, mid + p); ++y)
          reinterpret_cast<QRgb*>(img.scanLine(y))[x - from] = 0xff000000u;
      }
    }
  }
  painter->drawImage(from, y0, img);
}

// The part of a lane clip the transitions leave in sight: from the cut point
// of a transition into it, to the cut point of whatever transition lies at its
// end (one into it that reaches its end leaves the end alone).
struct Span {
  double start, end;
  KLClip* into;   // the transition at the clip's start
  bool incoming;  // ... which has the clip as its second input
};
Span shownSpan(KLClip* c, KLTrack* head, KLTrack* out)
{
  Span sp{c->start, c->end, KLTrackClipAt(head, c->start + kEps), false};
  KLClip* into = sp.into;
  sp.incoming = into && out && KLClipInputTrack(into, 1) == out;
  const bool outgoingAtStart = into && out && KLClipInputTrack(into, 0) == out;
  if (sp.incoming) sp.start = cutOf(into);
  KLClip* atEnd = KLTrackClipAt(head, c->end - kBefore);
  if (atEnd && !(atEnd == into && sp.incoming && atEnd->end + kEps >= c->end)) sp.end = cutOf(atEnd);
  if (outgoingAtStart) sp.end = cutOf(into);
  return sp;
}

QString timeText(double t)
{
  char buf[KL_TIME_TEXT];
  return QString::fromLatin1(KLFormatTime(buf, t));
}

} // namespace

KVGroupBands KVGroupLayout(const KLTrack* head)
{
  if (!head) return {};
  return bandsOf(head, Metrics());
}

int KVGroupHeight(const KLTrack* head) { return KVGroupLayout(head).height(); }

int KVFiltersAt(const KLTrack* track, double t, KLClip** out, int max)
{
  int n = 0;
  for (const KLTrack* f = track ? track->prev : nullptr; f && f->kind == KL_TRACK_FILTER && n < max; f = f->prev)
    if (KLClip* c = KLTrackClipAt(f, t)) out[n++] = c;
  return n;
}

QString KVClipInfoText(const KLClip* clip)
{
  if (!clip) return {};
  return KVClipTitle(clip) + QStringLiteral(" : [") + timeText(clip->start) + QStringLiteral(", ") +
         timeText(clip->end) + QStringLiteral("[ = ") + timeText(clip->end - clip->start);
}

QString KVRangeInfoText(double start, double end)
{
  return QStringLiteral("[") + timeText(start) + QStringLiteral(", ") + timeText(end) + QStringLiteral("[ = ") +
         timeText(end - start);
}

void KVStatusClipInfo(const KLClip* clip) { KVStatusMessage(KVClipInfoText(clip)); }
void KVStatusRangeInfo(double start, double end) { KVStatusMessage(KVRangeInfoText(start, end)); }
void KVStatusMessage(const QString& text) { KLStatusMessage("%s", text.toLocal8Bit().constData()); }

// --- the widget -------------------------------------------------------------------

KVStoryTracks2::KVStoryTracks2(QWidget* parent, KLProject* p) : QWidget(parent), project(p)
{
  setObjectName(QStringLiteral("KVStoryTracks2"));
  // Every pixel is painted here.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAcceptDrops(true);
  clipPass();
}

KVStoryTracks2::~KVStoryTracks2() { hideTip(); }

void KVStoryTracks2::setProject(KLProject* p)
{
  project = p;
  mouseState = 0;
  clearMoveOutline();
  clipPass();
  update();
}

// Strips that were shown come back; icon arrays take the count the clips'
// lengths now ask for.
void KVStoryTracks2::clipPass()
{
  if (!project) return;
  std::vector<KLClip*> reopen;
  {
    KLLocker lock;
    for (KLTrack* t = project->tracks; t; t = t->next)
      for (KLClip* c = t->clips; c; c = c->next) {
        KVClipGuiRecord* r = KVClipRecord(c);
        if (!r) continue;
        if (r->stripShown && !r->strip) reopen.push_back(c);
        const uint32_t mode = r->iconMode & KV_ICONS_MASK;
        if (mode != 0 && mode != 5 && r->icons) KVClipIconCount(r->icons, c);
      }
  }
  for (KLClip* c : reopen) openClipStrip(c);
}

void KVStoryTracks2::openClipStrip(KLClip* clip)
{
  KVClipGuiRecord* r = KVClipRecord(clip);
  if (!r) return;
  KLsbClipParams* strip;
  {
    KLLocker lock;
    r->stripShown = 1;
    strip = r->strip;
  }
  if (!strip) {
    strip = new KLsbClipParams(this, clip);
    {
      KLLocker lock;
      r->strip = strip;
    }
    connect(strip, &KLsbClipParams::TimeSignal, this, &KVStoryTracks2::SetTimeFromWithin);
    if (strip->count == 0) {
      strip->hide();
      return;
    }
    QPalette pal = strip->palette();
    pal.setColor(QPalette::Window, QColor(160, 200, 160));
    strip->setPalette(pal);
    strip->setAutoFillBackground(true);
    strip->show();
  } else if (strip->count > 0) {
    strip->show();
  }
  placeStrips();
  emit ProjectChangedV();
}

int KVStoryTracks2::timeToX(double t) const
{
  const double span = visEnd - visStart;
  if (!(span > 0)) return 0;
  return int(width() * (t - visStart) / span + 0.4999);
}

double KVStoryTracks2::xToTime(int x) const
{
  const int w = std::max(1, width());
  return visStart + (visEnd - visStart) * x / w;
}

int KVStoryTracks2::durationToWidth(double d) const
{
  const double span = visEnd - visStart;
  if (!(span > 0)) return 0;
  return int(width() * d / span + 0.4999);
}

int KVStoryTracks2::paintGroup(QPainter* painter, int y, KLTrack* head)
{
  const Metrics m;
  const Draw d{painter};
  const int W = width();
  const int gap = KVGroupGap(head);
  d.fill(0, y, W, y + gap, color(KL_COLOR_TIMELINE_BACKGROUND));
  y += gap;
  const KVGroupBands b = bandsOf(head, m);
  const int y0 = y;
  const int bottom = y0 + b.height();
  if (!painter) return bottom;
  // Whole group outside the painted area: nothing to draw.
  if (painter->hasClipping()) {
    const QRect clip = painter->clipBoundingRect().toAlignedRect();
    if (clip.bottom() < y0 || clip.top() >= bottom) return bottom;
  }

  const QColor track = color(KL_COLOR_TRACK), trackLine = color(KL_COLOR_TRACK_BORDER);
  const QColor fillOff = color(KL_COLOR_CLIP), fillOn = color(KL_COLOR_CLIP_SELECTED);
  const int z = m.zone;
  const int boxBottom = y0 + b.picture + b.label;         // exclusive
  const int stripTop = boxBottom;
  const int laneFilterTop = stripTop + b.strip;
  const int laneEnd = laneFilterTop + b.laneFilters;       // exclusive
  const int transTop = laneEnd;
  const bool laneRowsLast = b.transition == 0 && b.transitionFilters == 0;
  const bool sound = head->content == KL_CONTENT_SOUND;
  const int left = painter->hasClipping() ? painter->clipBoundingRect().toAlignedRect().left() : 0;
  const int right = painter->hasClipping() ? painter->clipBoundingRect().toAlignedRect().right() + 1 : W;

  // Empty stretch of the lane bands.
  auto laneGap = [&](int x0, int x1) {
    if (x1 <= x0) return;
    d.hline(x0, x1, y0, trackLine);
    d.fill(x0, y0 + 1, x1, laneEnd, track);
    if (laneRowsLast) d.hline(x0, x1, bottom - 1, trackLine);
  };
  // Filter boxes under [x0, x1) from row top y, the rest down to end in
  // colour 25.
  auto filterRowsUnder = [&](const KLTrack* base, double t, int x0, int x1, int top, int end, bool last) {
    KLClip* found[kMaxFilters];
    const int n = KVFiltersAt(base, t, found, kMaxFilters);
    int fy = top;
    for (int i = 0; i < n && fy + m.filter <= end; ++i, fy += m.filter) {
      d.frame(x0, fy, x1 - 1, fy + m.filter - 1);
      d.fill(x0 + 1, fy + 1, x1 - 1, fy + m.filter - 1, selected(found[i]) ? fillOn : fillOff);
      d.label(KVClipTitle(found[i]), m.filterFont, color(KL_COLOR_CLIP_SHADOW), x0 + 1, x1 - 1, fy + 1,
              fy + m.filter - 1);
    }
    d.fill(x0, fy, x1, end, track);
    if (last && end > top) d.hline(x0, x1, end - 1, trackLine);
  };
  // An edge handle: frame `inset` px inside the band, strips of the clip
  // fill above and below it, the inside by the edge's flag.
  auto handle = [&](int x0, int x1, int top, int end, int inset, bool on, const QColor& clipFill) {
    d.fill(x0, top, x1, end, clipFill);
    const int hy0 = top + inset - 1, hy1 = end - inset;
    if (hy1 <= hy0) return;
    d.frame(x0, hy0, x1 - 1, hy1);
    d.fill(x0 + 1, hy0 + 1, x1 - 1, hy1, on ? fillOn : fillOff);
  };

  KLTrack* laneA = KVGroupLaneA(head);
  KLTrack* laneB = KVGroupLaneB(head);
  KLTrack* outA = KVGroupOutputA(head);
  KLTrack* outB = KVGroupOutputB(head);
  KLClip* ca = laneA ? laneA->clips : nullptr;
  KLClip* cb = laneB ? laneB->clips : nullptr;
  bool lastFromB = true;
  int prevX = 0;
  while (ca || cb) {
    KLClip* c;
    if (!cb || (ca && (ca->start < cb->start - kEps || (std::fabs(ca->start - cb->start) <= kEps && lastFromB))))
      c = ca, ca = ca->next, lastFromB = false;
    else
      c = cb, cb = cb->next, lastFromB = true;
    const Span sp = shownSpan(c, head, c->track == laneA ? outA : outB);
    KLClip* into = sp.into;
    const bool incoming = sp.incoming;
    const int x0 = timeToX(sp.start), x1 = timeToX(sp.end);
    if (x1 < left || x0 > right) {
      // Out of sight: only the empty stretch before it matters.
      if (x0 > right) {
        laneGap(prevX, std::min(x0, W));
        prevX = std::max(prevX, std::min(x0, W));
      }
      prevX = std::max(prevX, std::min(x1, W));
      continue;
    }
    laneGap(prevX, x0);
    prevX = std::max(prevX, x1);

    const KVClipGuiRecord* r = KVClipRecord(c);
    const bool on = selected(c);
    const QColor clipFill = on ? fillOn : fillOff;
    const int w = x1 - x0;
    if (w <= 3 * z) {
      if (w == 0) {
        d.vline(x0, y0, boxBottom, color(KL_COLOR_CLIP_SHADOW));
      } else {
        d.frame(x0, y0, x1 - 1, boxBottom - 1);
        if (w > 1) d.fill(x0 + 1, y0 + 1, x1 - 1, boxBottom - 1, clipFill);
      }
      d.fill(x0, stripTop, x1, laneEnd, track);
      if (laneRowsLast && laneEnd > stripTop) d.hline(x0, x1, bottom - 1, trackLine);
      continue;
    }
    d.frame(x0, y0, x1 - 1, boxBottom - 1);
    const bool handles = boundsMode != 0;
    const int cx0 = handles ? x0 + z : x0 + 1;
    const int cx1 = handles ? x1 - z : x1 - 1;
    if (handles) {
      handle(x0 + 1, x0 + z, y0 + 1, boxBottom - 1, 5, c->selected, clipFill);
      handle(x1 - z, x1 - 1, y0 + 1, boxBottom - 1, 5, c->marked, clipFill);
    }
    const int iy0 = y0 + 1, iy1 = boxBottom - 1;
    const uint32_t mode = r ? r->iconMode & KV_ICONS_MASK : 0;
    if (r && r->waveform) {
      drawWaveform(painter, r->waveform, cx0, cx1, iy0, iy1, std::max(0, left), std::min(W, right), clipFill);
    } else if (!sound && (mode == KV_ICONS_TWO || mode == KV_ICONS_STRIP)) {
      const KVIconArray* icons = r->icons;
      const uint32_t n = icons ? icons->count : (mode == KV_ICONS_TWO ? 2 : 0);
      const KLPicture* own = c->cls ? c->cls->Icon : nullptr;
      auto pictureOf = [&](uint32_t i) -> const KLPicture* {
        if (!icons) return own;
        return i < icons->count ? icons->entries[i].picture : nullptr;
      };
      const int ih = mode == KV_ICONS_TWO ? iy1 - iy0 : b.picture - 1;
      auto widthOf = [&](const KLPicture* pic) {
        return pic && pic->Height > 0 ? ih * pic->Width / pic->Height : ih * 4 / 3;
      };
      auto icon = [&](uint32_t i, int x) {
        const KLPicture* pic = pictureOf(i);
        const int iw = widthOf(pic);
        if (pic) {
          const QImage img = uprightImage(pic);
          painter->drawImage(QRect(x, iy0, iw, ih), img.scaled(iw, ih, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        } else {
          d.fill(x, iy0, x + iw, iy0 + ih, clipFill);
          if (icons && i < icons->count) icons->entries[i].wanted = 1;
        }
        painter->setPen(color(KL_COLOR_CLIP_SHADOW));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(x, iy0, iw - 1, ih - 1);
        return iw;
      };
      d.fill(cx0, iy0, cx1, iy1, clipFill);
      if (n > 0) {
        const int firstW = widthOf(pictureOf(0));
        int drawnEnd = cx0;
        if (firstW <= cx1 - cx0) drawnEnd = cx0 + icon(0, cx0);
        if (n > 1) {
          const int lastW = widthOf(pictureOf(n - 1));
          int lastX = cx1;
          if (cx1 - lastW >= drawnEnd) lastX = cx1 - lastW, icon(n - 1, lastX);
          if (mode == KV_ICONS_STRIP && lastX - drawnEnd > 4) {
            for (uint32_t i = 1; i + 1 < n; ++i) {
              const int iw = widthOf(pictureOf(i));
              const int x = cx0 + int(int64_t(cx1 - iw - cx0) * i / (n - 1));
              if (x < left - iw) continue;
              if (x > right) break;
              if (x >= drawnEnd && x + iw < lastX) drawnEnd = x + icon(i, x);
            }
          }
        }
      }
    } else {
      d.fill(cx0, iy0, cx1, iy1, clipFill);
    }
    if (cx1 - cx0 > z)
      d.label(KVClipTitle(c), m.clipFont, color(on ? KL_COLOR_CLIP_SELECTED_TEXT : KL_COLOR_CLIP_TEXT), cx0, cx1,
              y0 + b.picture, boxBottom - 1);
    // Where transitions cover the clip.
    painter->setPen(QPen(color(KL_COLOR_CLIP_SHADOW), 1, Qt::DotLine));
    if (incoming) {
      const int tx = timeToX(into->end);
      if (tx > x0) painter->drawLine(tx, y0 + 1, tx, boxBottom - 2);
    }
    if (KLClip* outOf = KVTransitionOutOf(c, head)) {
      const int tx = timeToX(outOf->start);
      if (tx < x1) painter->drawLine(tx, y0 + 1, tx, boxBottom - 2);
    }
    // The strip band, then the filter rows.
    if (!(r && r->stripShown && r->strip && !r->strip->isHidden() && b.strip > 0))
      d.fill(x0, stripTop, x1, laneFilterTop, track);
    filterRowsUnder(c->track, (c->start + c->end) / 2, x0, x1, laneFilterTop, laneEnd, laneRowsLast);
  }
  laneGap(prevX, W);

  if (b.transition > 0) {
    const int rowEnd = transTop + b.transition;
    auto transGap = [&](int x0, int x1) {
      if (x1 <= x0) return;
      d.fill(x0, transTop, x1, bottom, track);
      d.hline(x0, x1, bottom - 1, trackLine);
    };
    int px = 0;
    for (KLClip* t = head->clips; t; t = t->next) {
      const int x0 = timeToX(t->start), x1 = timeToX(t->end);
      if (x1 < left || x0 > right) {
        if (x0 > right) transGap(px, std::min(x0, W));
        px = std::max(px, std::min(x1, W));
        continue;
      }
      transGap(px, x0);
      px = std::max(px, x1);
      const int w = x1 - x0;
      const bool on = selected(t);
      const QColor fill = on ? fillOn : fillOff;
      d.frame(x0, transTop, x1 - 1, rowEnd - 1);
      d.fill(x0 + 1, transTop + 1, x1 - 1, rowEnd - 1, fill);
      if (boundsMode && w >= 3 * z) {
        handle(x0 + 1, x0 + z, transTop + 1, rowEnd - 1, 4, t->selected, fill);
        handle(x1 - z, x1 - 1, transTop + 1, rowEnd - 1, 4, t->marked, fill);
      }
      if (w - 2 * z - 2 > z)
        d.label(KVClipTitle(t), m.clipFont, color(on ? KL_COLOR_CLIP_SELECTED_TEXT : KL_COLOR_CLIP_TEXT), x0 + z + 1,
                x1 - z - 1, transTop + 1, rowEnd - 1);
      filterRowsUnder(head, (t->start + t->end) / 2, x0, x1, rowEnd, bottom, true);
    }
    transGap(px, W);
  }
  return bottom;
}

void KVStoryTracks2::placeStrips()
{
  if (!project) return;
  const Metrics m;
  KLLocker lock;
  int y = vOffset;
  for (KLTrack* head : headsOf(project)) {
    const int top = y + KVGroupGap(head);
    const KVGroupBands b = bandsOf(head, m);
    y = top + b.height();
    KLTrack* laneA = KVGroupLaneA(head);
    KLTrack* laneB = KVGroupLaneB(head);
    for (KLTrack* lane : {laneA, laneB})
      for (KLClip* c = lane ? lane->clips : nullptr; c; c = c->next) {
        const KVClipGuiRecord* r = KVClipRecord(c);
        if (!r || !r->stripShown || !r->strip || r->strip->isHidden()) continue;
        const Span sp = shownSpan(c, head, lane == laneA ? KVGroupOutputA(head) : KVGroupOutputB(head));
        const int x0 = timeToX(sp.start), x1 = timeToX(sp.end);
        // Only sound groups have a strip band; elsewhere a strip has no room.
        const QRect place(x0, top + b.picture + b.label, x1 - x0, b.strip - 1);
        if (b.strip <= 0 || x1 - x0 <= 3 * m.zone) {
          r->strip->setGeometry(QRect(-1, -1, 0, 0));
          continue;
        }
        if (r->strip->geometry() != place) r->strip->setGeometry(place);
      }
  }
}

int KVStoryTracks2::paintAll(QPainter* painter)
{
  int y = vOffset;
  for (KLTrack* head : headsOf(project)) y = paintGroup(painter, y, head);
  if (painter && y < height()) painter->fillRect(0, y, width(), height() - y, color(KL_COLOR_TIMELINE_BACKGROUND));
  return y;
}

QRect KVStoryTracks2::cursorRect() const
{
  int x = timeToX(curTime);
  const double k = std::trunc(fps * curTime + 1.00001);
  const int end = fps > 0 ? timeToX(k / fps) : x + 2;
  const int e = std::max(1, end - x - 1);
  if (x == width() && curTime < visEnd) x = width() - 1;
  return QRect(x, 0, e, height());
}

void KVStoryTracks2::paintArea(QPainter& painter, const QRect& rect)
{
  painter.setClipRect(rect);
  if (project) {
    KLLocker lock;
    paintAll(&painter);
    if (m_outline) drawMoveOutline(&painter, m_outlineDt, m_outlineK);
  } else {
    painter.fillRect(rect, color(KL_COLOR_TIMELINE_BACKGROUND));
  }
  const QRect c = cursorRect();
  painter.fillRect(c.x(), 0, 1, height(), color(KL_COLOR_TIME_CURSOR));
  if (c.width() > 1) {
    painter.setPen(QPen(color(KL_COLOR_TIME_CURSOR), 1, Qt::DotLine));
    painter.drawLine(c.x() + c.width() - 1, 0, c.x() + c.width() - 1, height() - 1);
  }
}

void KVStoryTracks2::paintEvent(QPaintEvent* event)
{
  ++m_paints;
  placeStrips();
  QPainter painter(this);
  paintArea(painter, event->rect());
}

void KVStoryTracks2::drawMoveOutline(QPainter* painter, double dt, int k)
{
  if (!painter || !project) return;
  const Metrics m;
  const std::vector<KLTrack*> heads = headsOf(project);
  painter->save();
  painter->setPen(QPen(color(KL_COLOR_TRACK_BORDER), 1, Qt::DotLine));
  painter->setBrush(Qt::NoBrush);
  int y = vOffset;
  for (size_t g = 0; g < heads.size(); ++g) {
    const int top = y + KVGroupGap(heads[g]);
    const KVGroupBands b = bandsOf(heads[g], m);
    y = top + b.height();
    const long src = long(g) - k;
    if (src < 0 || src >= long(heads.size())) continue;
    KLTrack* from = heads[size_t(src)];
    for (KLTrack* lane : {KVGroupLaneA(from), KVGroupLaneB(from)})
      for (KLClip* c = lane ? lane->clips : nullptr; c; c = c->next) {
        if (!c->selected && !c->marked) continue;
        double s = c->start, e = c->end;
        KVClipVisibleRange(c, &s, &e);
        const int x0 = timeToX(s + dt), x1 = timeToX(e + dt);
        painter->drawRect(x0, top, std::max(0, x1 - x0 - 1), b.picture + b.label - 1);
      }
    if (b.transition > 0) {
      const int ty = top + b.picture + b.label + b.strip + b.laneFilters;
      for (KLClip* t = from->clips; t; t = t->next) {
        if (!t->selected && !t->marked) continue;
        const int x0 = timeToX(t->start + dt), x1 = timeToX(t->end + dt);
        painter->drawRect(x0, ty, std::max(0, x1 - x0 - 1), b.transition - 1);
      }
    }
  }
  painter->restore();
}

void KVStoryTracks2::setMoveOutline(double dt, int k)
{
  m_outline = true;
  m_outlineDt = dt;
  m_outlineK = k;
  update();
}

void KVStoryTracks2::clearMoveOutline()
{
  if (!m_outline) return;
  m_outline = false;
  update();
}

// --- time texts and tips ----------------------------------------------------------

QString KVStoryTracks2::formatAreaTime(double t) const
{
  char b[64];
  if (timeStyle == KLTimeFrames) {
    std::snprintf(b, sizeof b, "%d", int(std::trunc(t * fps + kEps)));
  } else if (timeStyle == KLTimeTimecode) {
    const int s = int(std::trunc(t + kEps));
    const int f = int(std::trunc(fps * (t - s) + 0.1));
    if (t < 60)
      std::snprintf(b, sizeof b, "%.2d:%.2d", s % 60, f);
    else if (t < 3600)
      std::snprintf(b, sizeof b, "%d:%.2d:%.2d", int(std::trunc(t / 60 + kEps)) % 60, s % 60, f);
    else
      std::snprintf(b, sizeof b, "%d:%.2d:%.2d:%.2d", int(std::trunc(t / 3600 + kEps)),
                    int(std::trunc(t / 60 + kEps)) % 60, s % 60, f);
  } else {
    const int s = int(std::trunc(t + kEps));
    if (t < 60) {
      std::snprintf(b, sizeof b, "%.2f", t);
    } else if (t < 3600) {
      const int mins = s / 60;
      std::snprintf(b, sizeof b, "%2d:%.2f", mins, t - 60 * mins);
    } else {
      const int h = s / 3600;
      const double r = t - 3600.0 * h;
      const int mins = int(std::trunc(r + kEps)) / 60;
      std::snprintf(b, sizeof b, "%02d:%2d:%.2f", h, mins, r - 60 * mins);
    }
  }
  return QString::fromLatin1(b);
}

QString KVStoryTracks2::rangeTipText(double t0, double t1) const
{
  return QStringLiteral("[%1, %2[ = %3").arg(formatAreaTime(t0), formatAreaTime(t1), formatAreaTime(t1 - t0));
}

QString KVStoryTracks2::moveTipText(double t0, double t1, double d) const
{
  return QStringLiteral("[%1, %2[ = %3 (%4%5)")
      .arg(formatAreaTime(t0), formatAreaTime(t1), formatAreaTime(t1 - t0), d < 0 ? QStringLiteral("-")
                                                                                   : QStringLiteral("+"),
           formatAreaTime(std::fabs(d)));
}

void KVStoryTracks2::showTip(int x, const QString& text)
{
  QWidget* main = KLMainWindow();
  if (!m_popup) m_popup = new PopupInfo(main ? main : window());
  m_popup->SetString(text);
  const QPoint at = mapToGlobal(QPoint(x, 2));
  m_popup->moveTo(at.x(), at.y());
  m_popup->show();
}

void KVStoryTracks2::showRangeTip(int x, double t0, double t1) { showTip(x, rangeTipText(t0, t1)); }
void KVStoryTracks2::showMoveTip(int x, double t0, double t1, double d) { showTip(x, moveTipText(t0, t1, d)); }

void KVStoryTracks2::hideTip()
{
  delete m_popup.data();
  m_popup = nullptr;
}

// --- slots ------------------------------------------------------------------------

void KVStoryTracks2::SetTimeSegment(double t0, double t1)
{
  if (std::fabs(t0 - visStart) <= kEps && std::fabs(t1 - visEnd) <= kEps) return;
  const QPoint mouse = mapFromGlobal(QCursor::pos());
  const double under = xToTime(mouse.x());
  visStart = t0;
  visEnd = t1;
  placeStrips();
  update();
  if (mouseState == 9 || mouseState == 10) {
    const int x = std::clamp(timeToX(under), 0, std::max(0, width() - 1));
    QCursor::setPos(mapToGlobal(QPoint(x, mouse.y())));
  }
}

void KVStoryTracks2::SetVPos(int y)
{
  if (y == vOffset) return;
  const int dy = y - vOffset;
  vOffset = y;
  scroll(0, dy);
  placeStrips();
}

void KVStoryTracks2::SetTime(double t)
{
  if (std::fabs(t - curTime) > kEps) {
    // Only the old and the new cursor columns are painted again.
    update(cursorRect());
    curTime = t;
    update(cursorRect());
  }
  KLLocker lock;
  KVProjectSetStripTimes(project, t);
}

void KVStoryTracks2::SetClipDropMode(int mode) { dropMode = mode; }

void KVStoryTracks2::SetClipBoundsMode(int mode)
{
  boundsMode = mode;
  // Without bounds an edge cannot be chosen on its own.
  if (!mode && project) {
    KLLocker lock;
    for (KLTrack* t = project->tracks; t; t = t->next)
      for (KLClip* c = t->clips; c; c = c->next)
        if ((c->selected != 0) != (c->marked != 0)) c->selected = c->marked = 0;
  }
  update();
}

void KVStoryTracks2::SetTimestyle(KLTimeStyle style) { timeStyle = style; }

void KVStoryTracks2::SetTimesnap(double f)
{
  fps = f;
  emit ProjectChanged();
}

void KVStoryTracks2::SetTimeFromWithin(double t) { emit AskToSetTime(t); }

PopupInfo* KVStoryTracks2::tip() const { return m_popup.data(); }

void KVStoryTracks2::resizeEvent(QResizeEvent* event)
{
  QWidget::resizeEvent(event);
  placeStrips();
}
