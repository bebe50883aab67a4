// The clip area: group layout, painting, the time cursor, the move outline
// and the time texts.
#include "kvstorytracks_gui.h"

#include "shell/kldndobject.h"

#include "klsbclipparams_gui.h"
#include "kvgroups.h"
#include "kvmetrics.h"
#include "kvrecords.h"

#include "shell/klfacade.h"
#include "shell/klprefs.h"
#include "core/klclipparam.h"
#include "core/klcore.h"
#include "core/kleffect.h"
#include "core/klproject.h"
#include "widgets/klnumber_gui.h"

#include <QCursor>
#include <QFontMetrics>
#include <QHash>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

namespace {
void refreshColors();
QHash<QString, QImage>* titleTable(const QString& fontKey, const QColor& c);
}

// The sizes one pass over the groups needs, measured once per pass.
struct KVAreaMetrics {
  int picture;    // Helvetica 12 line
  int label;      // label band
  int filter;     // one filter row
  int transition; // transition row
  int zone;       // edge zone width
  QFont clipFont, filterFont;
  QHash<QString, QImage>* clipTitles[2]; // drawn titles: unselected, selected
  QHash<QString, QImage>* filterTitles;

  KVAreaMetrics()
      : picture(QFontMetrics(QFont(QStringLiteral("Helvetica"), 12, QFont::Normal, false)).height()),
        label(KVLabelRowHeight()), filter(KVFilterRowHeight()),
        clipFont(KLPrefsFont(KL_FONT_CLIP)),
        filterFont(QString::fromLatin1("Arial"), 8, QFont::Normal, false)
  {
    refreshColors();
    const QString clipKey = clipFont.key();
    clipTitles[0] = titleTable(clipKey, KLPrefsColor(KL_COLOR_CLIP_TEXT));
    clipTitles[1] = titleTable(clipKey, KLPrefsColor(KL_COLOR_CLIP_SELECTED_TEXT));
    filterTitles = titleTable(filterFont.key(), KLPrefsColor(KL_COLOR_CLIP_SHADOW));
    const QFontMetrics fm(clipFont);
    transition = fm.height() + 1;
    zone = std::max(6, fm.maxWidth() / 4);
  }
};

namespace {

constexpr double kEps = KL_TIME_EPS;
constexpr double kBefore = 0.00002;
constexpr int kMaxFilters = 64;

// The colour table as the current pass reads it: taken from the preferences
// once per pass (painting runs on the GUI thread only).
QColor g_colors[KL_PREFS_COLORS];
void refreshColors()
{
  for (int i = 0; i < KL_PREFS_COLORS; ++i) g_colors[i] = KLPrefsColor(i);
}
const QColor& color(int slot) { return g_colors[slot]; }

// A dotted vertical line, one pixel on and two off from its top, blitted
// from a prepared column.
void dottedLine(QPainter* p, int x, int y0, int y1, const QColor& c)
{
  static QImage column;
  static QRgb made = 0;
  if (column.isNull() || made != c.rgba()) {
    column = QImage(1, 4096, QImage::Format_ARGB32_Premultiplied);
    column.fill(Qt::transparent);
    for (int y = 0; y < column.height(); y += 3) column.setPixel(0, y, qPremultiply(c.rgba()));
    made = c.rgba();
  }
  for (int y = y0; y <= y1; y += column.height())
    p->drawImage(QPoint(x, y), column, QRect(0, 0, 1, std::min(column.height(), y1 - y + 1)));
}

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

// The most filter clips stacked on one clip of the track: each filter track
// over it is walked once beside the track's clips (both sorted by start).
int filterRows(const KLTrack* track)
{
  if (!track) return 0;
  std::vector<const KLClip*> at;
  for (const KLTrack* f = track->prev; f && f->kind == KL_TRACK_FILTER; f = f->prev) at.push_back(f->clips);
  if (at.empty()) return 0;
  int most = 0;
  for (const KLClip* c = track->clips; c; c = c->next) {
    const double mid = (c->start + c->end) / 2;
    int n = 0;
    for (const KLClip*& f : at) {
      while (f && !(mid < f->end)) f = f->next;
      n += f && f->start - KL_TIME_EPS <= mid;
    }
    most = std::max(most, n);
  }
  return most;
}

KVGroupBands bandsOf(const KLTrack* head, const KVAreaMetrics& m)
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

// A picture scaled into the rectangle the right way up (pictures keep their
// bottom row first), each pixel a bilinear blend of the four nearest. The
// small copy is made while the model lock is held; nothing keeps the
// picture's pixels afterwards.
QImage scaledUpright(const KLPicture* pic, int dw, int dh)
{
  const int sw = pic->Width, sh = pic->Height;
  QImage out(dw, dh, QImage::Format_RGB32);
  const auto* src = reinterpret_cast<const uint32_t*>(pic->Pixels32);
  // Blends two packed pixels, w of 256 towards b; red and blue travel together.
  auto lerp = [](uint32_t a, uint32_t b, uint32_t w) {
    const uint32_t rb = (((a & 0xff00ffu) * (256 - w) + (b & 0xff00ffu) * w) >> 8) & 0xff00ffu;
    const uint32_t g = (((a & 0xff00u) * (256 - w) + (b & 0xff00u) * w) >> 8) & 0xff00u;
    return rb | g;
  };
  constexpr int kMax = 1024;
  int xs[kMax], wx[kMax];
  const int cols = std::min(dw, kMax);
  for (int x = 0; x < cols; ++x) {
    const double fx = std::clamp((x + 0.5) * sw / dw - 0.5, 0.0, double(sw - 1));
    xs[x] = std::min(int(fx), std::max(0, sw - 2));
    wx[x] = sw > 1 ? int((fx - xs[x]) * 256) : 0;
  }
  const int step = sw > 1 ? 1 : 0;
  for (int y = 0; y < dh; ++y) {
    // Display row y comes from memory rows counted from the top (the last).
    const double fy = std::clamp((y + 0.5) * sh / dh - 0.5, 0.0, double(sh - 1));
    const int ry = std::min(int(fy), std::max(0, sh - 2));
    const uint32_t wy = sh > 1 ? uint32_t((fy - ry) * 256) : 0;
    const uint32_t* r0 = src + size_t(sh - 1 - ry) * sw;
    const uint32_t* r1 = sh > 1 ? r0 - sw : r0;
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < cols; ++x) {
      const int a = xs[x];
      const uint32_t w = uint32_t(wx[x]);
      line[x] = 0xff000000u | lerp(lerp(r0[a], r0[a + step], w), lerp(r1[a], r1[a + step], w), wy);
    }
  }
  return cols < dw ? out.copy(0, 0, cols, dh) : out;
}

// Scaled icons stay from paint to paint: icons rarely change while the view
// is scrolled or the cursor moves. An entry is keyed by the picture's address
// and size and checked against a sample of its pixels, so a picture freed and
// another made at the same address is scaled anew. Only a live picture is
// ever read; the address is never followed otherwise.
struct IconKey {
  const KLPicture* pic;
  int w, h;
  bool operator==(const IconKey&) const = default;
};
struct IconKeyHash {
  size_t operator()(const IconKey& k) const
  {
    return std::hash<const void*>()(k.pic) ^ (size_t(k.w) << 20) ^ (size_t(k.h) << 40);
  }
};
struct ScaledIcon {
  uint32_t sample;
  uint64_t pass;
  QImage image;
};
std::unordered_map<IconKey, ScaledIcon, IconKeyHash> g_icons;
uint64_t g_pass = 0;

// A short run of pixels across the middle of the picture: a rebuilt icon
// differs there, and the run is read in one or two cache lines.
uint32_t sampleOf(const KLPicture* pic)
{
  const auto* px = reinterpret_cast<const uint32_t*>(pic->Pixels32);
  const int w = pic->Width, h = pic->Height;
  const int run = std::min(w, 16);
  const uint32_t* row = px + size_t(h / 2) * w + (w - run) / 2;
  uint32_t sum = 2166136261u;
  for (int i = 0; i < run; ++i) sum = (sum ^ row[i]) * 16777619u;
  return sum;
}

// The icon framed by a rectangle in the outline colour.
const QImage* iconImage(const KLPicture* pic, const QRect& to, const QColor& outline)
{
  if (!pic || !pic->Pixels32 || pic->Width <= 0 || pic->Height <= 0 || to.isEmpty()) return nullptr;
  const uint32_t sample = sampleOf(pic) ^ outline.rgb();
  ScaledIcon& e = g_icons[IconKey{pic, to.width(), to.height()}];
  if (e.image.isNull() || e.sample != sample) {
    e.image = scaledUpright(pic, to.width(), to.height());
    QPainter framed(&e.image);
    framed.setPen(outline);
    framed.drawRect(0, 0, e.image.width() - 1, e.image.height() - 1);
    e.sample = sample;
  }
  e.pass = g_pass;
  return &e.image;
}

// Drops the icons no pass has drawn lately.
void pruneIcons()
{
  ++g_pass;
  if (g_icons.size() < 4096) return;
  for (auto it = g_icons.begin(); it != g_icons.end();)
    it = g_pass - it->second.pass > 2 ? g_icons.erase(it) : std::next(it);
}

// Titles repeat from clip to clip and from paint to paint: each is drawn
// once per font and colour into a small picture that later paints blit.
// Painting runs on the GUI thread only.
using TitleTable = QHash<QString, QImage>;

// One table of titles per font and colour: only a change of the preferences
// adds one, and the map's nodes stay where they are, so a pass may keep the
// tables it looked up.
TitleTable* titleTable(const QString& fontKey, const QColor& c)
{
  static std::map<QString, TitleTable> tables;
  const QString key = fontKey + QString::number(c.rgba(), 16);
  auto it = tables.find(key);
  if (it == tables.end()) it = tables.emplace(key, TitleTable()).first;
  return &it->second;
}

const QImage& titleImage(TitleTable* cache, const QString& text, const QFont& font, const QColor& c)
{
  auto it = cache->find(text);
  if (it != cache->end()) return *it;
  if (cache->size() > 1024) cache->clear();
  const QFontMetrics fm(font);
  QImage img(std::max(1, fm.horizontalAdvance(text)), std::max(1, fm.height()), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter tp(&img);
  tp.setFont(font);
  tp.setPen(c);
  tp.drawText(0, fm.ascent(), text);
  tp.end();
  return *cache->insert(text, img);
}

// Draws through a painter that may be absent (layout pass).
// Solid fills go straight into the pixels when the painter paints into a
// 32-bit image without a transform: a clip area is mostly small rectangles,
// and the painter's cost per call outweighs their pixels many times.
struct Draw {
  QPainter* p = nullptr;
  uchar* bits = nullptr;     // the image's pixels for direct fills, or null
  qsizetype stride = 0;
  QRect clip = QRect();      // where direct fills may write

  static Draw on(QPainter* painter, const QRect& clip)
  {
    Draw d;
    d.p = painter;
    QPaintDevice* dev = painter ? painter->device() : nullptr;
    if (!dev || dev->devType() != QInternal::Image || !painter->transform().isIdentity()) return d;
    auto* img = static_cast<QImage*>(dev);
    const QImage::Format f = img->format();
    if (f != QImage::Format_RGB32 && f != QImage::Format_ARGB32 && f != QImage::Format_ARGB32_Premultiplied) return d;
    // The painter's own clip, when it has one, bounds what may be written.
    QRect allowed = clip & img->rect();
    if (painter->hasClipping()) {
      const QRegion r = painter->clipRegion();
      if (r.rectCount() != 1) return d;
      allowed &= r.boundingRect();
    }
    d.bits = img->bits();
    d.stride = img->bytesPerLine();
    d.clip = allowed;
    return d;
  }

  void fill(int x0, int y0, int x1, int y1, const QColor& c) const // half-open
  {
    if (!p || x1 <= x0 || y1 <= y0) return;
    if (!bits) {
      p->fillRect(x0, y0, x1 - x0, y1 - y0, c);
      return;
    }
    const QRect r = QRect(x0, y0, x1 - x0, y1 - y0) & clip;
    if (r.isEmpty()) return;
    const QRgb v = c.rgba() | 0xff000000u;
    for (int y = r.top(); y <= r.bottom(); ++y)
      std::fill_n(reinterpret_cast<QRgb*>(bits + y * stride) + r.left(), r.width(), v);
  }
  // An opaque 32-bit picture at (x, y).
  void blit(int x, int y, const QImage& img) const
  {
    if (!p) return;
    if (!bits || img.format() != QImage::Format_RGB32) {
      p->drawImage(x, y, img);
      return;
    }
    const QRect r = QRect(x, y, img.width(), img.height()) & clip;
    for (int row = r.top(); row <= r.bottom(); ++row)
      std::memcpy(bits + row * stride + r.left() * 4, img.constScanLine(row - y) + (r.left() - x) * 4,
                  size_t(r.width()) * 4);
  }
  // A dotted vertical line from y0 to y1, one pixel on and two off.
  void dotted(int x, int y0, int y1, const QColor& c) const
  {
    if (!p) return;
    if (!bits) {
      dottedLine(p, x, y0, y1, c);
      return;
    }
    if (x < clip.left() || x > clip.right()) return;
    const QRgb v = c.rgba() | 0xff000000u;
    for (int y = y0; y <= y1; y += 3)
      if (y >= clip.top() && y <= clip.bottom()) reinterpret_cast<QRgb*>(bits + y * stride)[x] = v;
  }
  void hline(int x0, int x1, int y, const QColor& c) const { fill(x0, y, x1, y + 1, c); }
  void vline(int x, int y0, int y1, const QColor& c) const { fill(x, y0, x + 1, y1, c); }
  // Centred when it fits with 4 px to spare, else from 2 px inside; clipped
  // to the room.
  void label(TitleTable* table, const QString& text, const QFont& font, const QColor& c, int x0, int x1, int y0,
             int y1) const
  {
    if (!p || x1 <= x0 || y1 <= y0) return;
    const QImage& img = titleImage(table, text, font, c);
    const int w = img.width(), h = img.height();
    const int x = w + 4 <= x1 - x0 ? x0 + (x1 - x0 - w) / 2 : x0 + 2;
    const int y = y0 + (y1 - y0 - h) / 2;
    const QRect shown = QRect(x, y, w, h) & QRect(x0, y0, x1 - x0, y1 - y0);
    if (!shown.isEmpty()) p->drawImage(shown.topLeft(), img, shown.translated(-x, -y));
  }
  // A framed box filled inside, inclusive corners; each pixel is written
  // once.
  void box(int x0, int y0, int x1, int y1, const QColor& inside) const
  {
    if (!p) return;
    const QColor& light = color(KL_COLOR_CLIP_BORDER);
    const QColor& dark = color(KL_COLOR_CLIP_SHADOW);
    hline(x0, x1, y0, light);            // top, but its right end
    vline(x0, y0 + 1, y1, light);        // left, but its bottom end
    hline(x0, x1 + 1, y1, dark);         // bottom
    vline(x1, y0, y1, dark);             // right, but its bottom end
    fill(x0 + 1, y0 + 1, x1, y1, inside);
  }
  // The same box as a prepared picture: edge handles repeat by the hundred
  // with a handful of sizes and colours.
  void boxSprite(int x0, int y0, int x1, int y1, const QColor& inside) const
  {
    if (!p || x1 < x0 || y1 < y0) return;
    static QHash<quint64, QImage> sprites;
    static QRgb frameColors[2] = {0, 0};
    const QRgb light = color(KL_COLOR_CLIP_BORDER).rgb(), dark = color(KL_COLOR_CLIP_SHADOW).rgb();
    if (light != frameColors[0] || dark != frameColors[1]) {
      sprites.clear();
      frameColors[0] = light;
      frameColors[1] = dark;
    }
    const int w = x1 - x0 + 1, h = y1 - y0 + 1;
    const quint64 key = (quint64(quint16(w)) << 48) | (quint64(quint16(h)) << 32) | (inside.rgb() & 0xffffffu);
    auto it = sprites.find(key);
    if (it == sprites.end()) {
      if (sprites.size() > 256) sprites.clear();
      QImage img(w, h, QImage::Format_RGB32);
      QPainter sp(&img);
      Draw::on(&sp, img.rect()).box(0, 0, w - 1, h - 1, inside);
      sp.end();
      it = sprites.insert(key, img);
    }
    blit(x0, y0, *it);
  }
  // A one-colour rectangle outline, inclusive corners.
  void outline(int x0, int y0, int x1, int y1, const QColor& c) const
  {
    hline(x0, x1 + 1, y0, c);
    hline(x0, x1 + 1, y1, c);
    vline(x0, y0, y1 + 1, c);
    vline(x1, y0, y1 + 1, c);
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
  KLClip* outOf;  // the transition out of the clip, or null
};
// The transition at t as KLTrackClipAt finds it (start - eps <= t < end),
// walked from a cursor: the lane clips come in order of their starts, so the
// cursor only moves forward with them, and the head is walked once a pass.
KLClip* transitionAt(KLClip** cursor, double t, bool advance)
{
  KLClip* c = *cursor;
  while (c && !(t < c->end)) c = c->next;
  if (advance) *cursor = c;
  return c && c->start - kEps <= t ? c : nullptr;
}

Span shownSpan(KLClip* c, KLClip** cursor, KLTrack* out)
{
  Span sp{c->start, c->end, transitionAt(cursor, c->start + kEps, true), false, nullptr};
  KLClip* into = sp.into;
  sp.incoming = into && out && KLClipInputTrack(into, 1) == out;
  const bool outgoingAtStart = into && out && KLClipInputTrack(into, 0) == out;
  if (sp.incoming) sp.start = cutOf(into);
  KLClip* atEnd = transitionAt(cursor, c->end - kBefore, false);
  if (atEnd && !(atEnd == into && sp.incoming && atEnd->end + kEps >= c->end)) sp.end = cutOf(atEnd);
  if (outgoingAtStart) sp.end = cutOf(into);
  // The transition out of the clip: at its end, or starting right there.
  KLClip* outOf = atEnd ? atEnd : transitionAt(cursor, c->end, false);
  if (outOf && out && KLClipInputTrack(outOf, 0) == out) sp.outOf = outOf;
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
  return bandsOf(head, KVAreaMetrics());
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
  return paintGroupWith(painter, y, head, KVAreaMetrics());
}

int KVStoryTracks2::paintGroupWith(QPainter* painter, int y, KLTrack* head, const KVAreaMetrics& m)
{
  const QRect clip = m_paintRect.isNull() ? rect() : m_paintRect;
  const Draw d = Draw::on(painter, clip);
  const int W = width();
  const int gap = KVGroupGap(head);
  d.fill(0, y, W, y + gap, color(KL_COLOR_TIMELINE_BACKGROUND));
  y += gap;
  const KVGroupBands b = bandsOf(head, m);
  const int y0 = y;
  const int bottom = y0 + b.height();
  if (!painter) return bottom;
  // Whole group outside the painted area: nothing to draw.
  if (clip.bottom() < y0 || clip.top() >= bottom) return bottom;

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
  const int left = clip.left();
  const int right = clip.right() + 1;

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
      d.box(x0, fy, x1 - 1, fy + m.filter - 1, selected(found[i]) ? fillOn : fillOff);
      d.label(m.filterTitles, KVClipTitle(found[i]), m.filterFont, color(KL_COLOR_CLIP_SHADOW), x0 + 1, x1 - 1, fy + 1,
              fy + m.filter - 1);
    }
    d.fill(x0, fy, x1, end, track);
    if (last && end > top) d.hline(x0, x1, end - 1, trackLine);
  };
  // An edge handle: a box `inset` px inside the band (the strips above and
  // below it keep the clip fill under it), the inside by the edge's flag.
  auto handle = [&](int x0, int x1, int top, int end, int inset, bool on) {
    const int hy0 = top + inset - 1, hy1 = end - inset;
    if (hy1 <= hy0) return;
    d.boxSprite(x0, hy0, x1 - 1, hy1, on ? fillOn : fillOff);
  };

  KLTrack* laneA = KVGroupLaneA(head);
  KLTrack* laneB = KVGroupLaneB(head);
  KLTrack* outA = KVGroupOutputA(head);
  KLTrack* outB = KVGroupOutputB(head);
  KLClip* ca = laneA ? laneA->clips : nullptr;
  KLClip* cb = laneB ? laneB->clips : nullptr;
  bool lastFromB = true;
  KLClip* headCursor = head->clips;
  int prevX = 0;
  while (ca || cb) {
    KLClip* c;
    if (!cb || (ca && (ca->start < cb->start - kEps || (std::fabs(ca->start - cb->start) <= kEps && lastFromB))))
      c = ca, ca = ca->next, lastFromB = false;
    else
      c = cb, cb = cb->next, lastFromB = true;
    // The shown span lies inside the clip: clips wholly left of the painted
    // part cost a comparison, and the first one right of it ends the row
    // (later ones start later still).
    if (timeToX(c->start) > right) break;
    if (timeToX(c->end) < left) {
      prevX = std::max(prevX, std::min(timeToX(c->end), W));
      continue;
    }
    const Span sp = shownSpan(c, &headCursor, c->track == laneA ? outA : outB);
    KLClip* into = sp.into;
    const bool incoming = sp.incoming;
    const int x0 = timeToX(sp.start), x1 = timeToX(sp.end);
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
        d.box(x0, y0, x1 - 1, boxBottom - 1, clipFill);
      }
      d.fill(x0, stripTop, x1, laneEnd, track);
      if (laneRowsLast && laneEnd > stripTop) d.hline(x0, x1, bottom - 1, trackLine);
      continue;
    }
    d.box(x0, y0, x1 - 1, boxBottom - 1, clipFill);
    const bool handles = boundsMode != 0;
    const int cx0 = handles ? x0 + z : x0 + 1;
    const int cx1 = handles ? x1 - z : x1 - 1;
    if (handles) {
      handle(x0 + 1, x0 + z, y0 + 1, boxBottom - 1, 5, c->selected);
      handle(x1 - z, x1 - 1, y0 + 1, boxBottom - 1, 5, c->marked);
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
          if (const QImage* im = iconImage(pic, QRect(x, iy0, iw, ih), color(KL_COLOR_CLIP_SHADOW)))
            d.blit(x, iy0, *im);
        } else {
          // The box stays in the clip fill; the builder renders what it wants.
          d.outline(x, iy0, x + iw - 1, iy0 + ih - 1, color(KL_COLOR_CLIP_SHADOW));
          if (icons && i < icons->count) icons->entries[i].wanted = 1;
        }
        return iw;
      };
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
    }
    if (cx1 - cx0 > z)
      d.label(m.clipTitles[on], KVClipTitle(c), m.clipFont,
              color(on ? KL_COLOR_CLIP_SELECTED_TEXT : KL_COLOR_CLIP_TEXT), cx0, cx1, y0 + b.picture, boxBottom - 1);
    // Where transitions cover the clip.
    if (incoming) {
      const int tx = timeToX(into->end);
      if (tx > x0) d.dotted(tx, y0 + 1, boxBottom - 2, color(KL_COLOR_CLIP_SHADOW));
    }
    if (KLClip* outOf = sp.outOf) {
      const int tx = timeToX(outOf->start);
      if (tx < x1) d.dotted(tx, y0 + 1, boxBottom - 2, color(KL_COLOR_CLIP_SHADOW));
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
      if (x0 > right) break;
      if (x1 < left) {
        px = std::max(px, std::min(x1, W));
        continue;
      }
      transGap(px, x0);
      px = std::max(px, x1);
      const int w = x1 - x0;
      const bool on = selected(t);
      const QColor fill = on ? fillOn : fillOff;
      d.box(x0, transTop, x1 - 1, rowEnd - 1, fill);
      if (boundsMode && w >= 3 * z) {
        handle(x0 + 1, x0 + z, transTop + 1, rowEnd - 1, 4, t->selected);
        handle(x1 - z, x1 - 1, transTop + 1, rowEnd - 1, 4, t->marked);
      }
      if (w - 2 * z - 2 > z)
        d.label(m.clipTitles[on], KVClipTitle(t), m.clipFont,
                color(on ? KL_COLOR_CLIP_SELECTED_TEXT : KL_COLOR_CLIP_TEXT), x0 + z + 1, x1 - z - 1, transTop + 1,
                rowEnd - 1);
      filterRowsUnder(head, (t->start + t->end) / 2, x0, x1, rowEnd, bottom, true);
    }
    transGap(px, W);
  }
  return bottom;
}

void KVStoryTracks2::placeStrips()
{
  if (!project) return;
  const KVAreaMetrics m;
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
        KLClip* cursor = head->clips;
        const Span sp = shownSpan(c, &cursor, lane == laneA ? KVGroupOutputA(head) : KVGroupOutputB(head));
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
  const KVAreaMetrics m;
  int y = vOffset;
  for (KLTrack* head : headsOf(project)) y = paintGroupWith(painter, y, head, m);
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
  refreshColors();
  pruneIcons();
  // A paint event's painter is clipped to the region already; other devices
  // get the clip only when the rectangle is not the whole area.
  if (rect != this->rect()) painter.setClipRect(rect);
  m_paintRect = rect;
  if (project) {
    KLLocker lock;
    paintAll(&painter);
    if (m_outline) drawMoveOutline(&painter, m_outlineDt, m_outlineK);
    paintDropFeedback(painter);
  } else {
    painter.fillRect(rect, color(KL_COLOR_TIMELINE_BACKGROUND));
  }
  const QRect c = cursorRect();
  painter.fillRect(c.x(), 0, 1, height(), color(KL_COLOR_TIME_CURSOR));
  if (c.width() > 1) dottedLine(&painter, c.x() + c.width() - 1, 0, height() - 1, color(KL_COLOR_TIME_CURSOR));
  m_paintRect = QRect();
}

// The area is painted into an image of its own and the painted part copied
// to the screen: the many small fills then write pixels directly.
void KVStoryTracks2::paintEvent(QPaintEvent* event)
{
  ++m_paints;
  placeStrips();
  if (m_buffer.size() != size()) m_buffer = QImage(size(), QImage::Format_RGB32);
  const QRect r = event->rect() & rect();
  {
    QPainter buffer(&m_buffer);
    paintArea(buffer, r);
  }
  QPainter painter(this);
  painter.drawImage(r.topLeft(), m_buffer, r);
}

void KVStoryTracks2::drawMoveOutline(QPainter* painter, double dt, int k)
{
  if (!painter || !project) return;
  const KVAreaMetrics m;
  refreshColors();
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

// --- hit testing ------------------------------------------------------------------

KVHit KVStoryTracks2::hitTest(int x, int y)
{
  KVHit hit;
  if (!project) return hit;
  KLLocker lock;
  const KVAreaMetrics m;
  const double t = xToTime(x);
  int gy = vOffset;
  bool first = true;
  for (KLTrack* head : headsOf(project)) {
    const int top = gy + KVGroupGap(head);
    if (y < top) {
      // The first separator is the area's top margin, which belongs to no group.
      if (!first) hit.head = head;
      return hit;
    }
    first = false;
    const KVGroupBands b = bandsOf(head, m);
    const int bottom = top + b.height();
    if (y >= bottom) {
      gy = bottom;
      continue;
    }
    hit.head = head;
    hit.part = 5;
    const int laneFilterTop = top + b.picture + b.label + b.strip;
    const int laneEnd = laneFilterTop + b.laneFilters;
    KLClip* found = nullptr;
    int x0 = 0, x1 = 0;
    // The filter clips stacked under a clip: the one whose row holds y.
    auto underRows = [&](const KLTrack* base, double at, int rowsTop) {
      if (y < rowsTop) return;
      KLClip* filters[kMaxFilters];
      const int n = KVFiltersAt(base, at, filters, kMaxFilters);
      const int row = (y - rowsTop) / std::max(1, m.filter);
      if (row < n) {
        found = filters[row];
        x0 = timeToX(found->start);
        x1 = timeToX(found->end);
      }
    };
    if (y < laneEnd) {
      if (KLClip* c = KVGroupClipAt(head, t)) {
        double v0 = c->start, v1 = c->end;
        KVClipVisibleRange(c, &v0, &v1);
        found = c;
        x0 = timeToX(v0);
        x1 = timeToX(v1);
        underRows(c->track, (c->start + c->end) / 2, laneFilterTop);
      }
    } else {
      for (KLClip* tr = head->clips; tr; tr = tr->next) {
        const int tx0 = timeToX(tr->start), tx1 = timeToX(tr->end);
        if (tx0 > x) break;
        if (x < tx1) {
          found = tr;
          x0 = tx0;
          x1 = tx1;
          underRows(head, (tr->start + tr->end) / 2, laneEnd + b.transition);
          break;
        }
      }
    }
    if (found) {
      hit.clip = found;
      hit.part = 3;
      const int w = m.zone;
      if (boundsMode && x1 - x0 > 3 * w) {
        if (x <= x0 + w) hit.part = 1;
        else if (x >= x1 - w) hit.part = 2;
      }
    }
    return hit;
  }
  return hit;
}
