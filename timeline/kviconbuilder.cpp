// The clip-icon builder thread.
#include "kviconbuilder.h"

#include "kvrecords.h"

#include "shell/klfacade.h"
#include "core/klclipparam.h"
#include "core/klcore.h"
#include "core/kldatablock.h"
#include "core/klhandover.h"
#include "core/klmedia.h"
#include "core/klpicture.h"
#include "core/klpicturecache.h"
#include "core/klproject.h"
#include "core/klprojectfile.h"
#include "core/klvalues.h"
#include "render/klrender.h"
#include "host/klsvc_picsound.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The program's builder. Read and written under the model lock.
KVClipIconBuilder* g_builder = nullptr;

constexpr auto kResultStep = std::chrono::milliseconds(100);
constexpr auto kIdleWait = std::chrono::milliseconds(2000);

bool onTrack(const KLTrack* t, const KLClip* clip)
{
  for (const KLClip* c = t->clips; c; c = c->next)
    if (c == clip) return true;
  return false;
}

bool rendersVideo(const KLClip* c)
{
  return c->nested || (c->cls && (c->cls->RenderVideoFunction || c->cls->RenderVideoFunctionRT));
}

int waveformChannels(const KLClip* c)
{
  int32_t channels = 1;
  if (KLMedia* media = KLClipFirstMedia(c)) {
    const int s = KLMediaFindStream(media, 2);
    int32_t n = 0;
    if (s >= 0 && KLMediaAttr(media, s, 0, "channels", nullptr, nullptr, &n) && n > 0) channels = n;
  }
  return channels;
}

// Appends the identities of the files the clip reads, its nested project's
// clips' included; false when one of them cannot be found, as what the
// render shows for a missing file is no picture of it to keep.
bool appendFiles(std::string* key, const KLClip* c, int depth)
{
  if (depth > 16) return false;
  if (c->cls && c->values) {
    const KLDataForm* form = &c->cls->df;
    for (uint32_t i = 0; i < form->fieldCount; ++i) {
      if (form->fields[i].type != KLDF_MEDIA) continue;
      for (uint32_t k = 0; k < form->fields[i].count; ++k) {
        const KLMedia* m = KLDataGetMedia(form, c->values, int(i), int(k));
        if (!m || !m->path[0]) continue;
        const std::string id = KLMediaIdentity(m);
        if (id.empty()) return false;
        *key += id;
      }
    }
  }
  if (c->nested)
    for (const KLTrack* t = c->nested->tracks; t; t = t->next)
      for (const KLClip* n = t->clips; n; n = n->next)
        if (!appendFiles(key, n, depth + 1)) return false;
  return true;
}

// Bytes a writer gives, appended; false when it fails.
template <class Write>
bool appendWritten(std::string* key, Write write)
{
  char* buffer = nullptr;
  size_t length = 0;
  FILE* f = open_memstream(&buffer, &length);
  if (!f) return false;
  const bool written = write(f) > 0;
  const bool closed = std::fclose(f) == 0;
  const bool ok = written && closed && buffer;
  if (ok) key->append(buffer, length);
  std::free(buffer);
  return ok;
}

// A clip as it renders: its class, times and values, what it nests, and the
// files it reads. Not its number, which a clip placed anew as it was gets
// anew.
bool appendClip(std::string* key, KLClip* c)
{
  if (!c->cls) return false;
  *key += 'C';
  *key += c->cls->Sign ? c->cls->Sign : "";
  *key += '\0';
  for (double v : {c->start, c->end, c->sourceStart, c->sourceEnd, double(c->disabled), double(c->linked)})
    KLPictureKeyNumber(key, v);
  if (c->values && !appendWritten(key, [c](FILE* f) { return KLDataBlockWrite(f, &c->cls->df, c->values); }))
    return false;
  if (c->nested && !appendWritten(key, [c](FILE* f) { return KLProjectWrite(c->nested, f); })) return false;
  return appendFiles(key, c, 0);
}

// What the track's picture at a time depends on: the project's frame and
// rate, the track and the older ones it renders from with their clips over
// that time (a frame either side), and the files those clips read. Empty
// when it cannot be told; nothing is kept then. Model lock held.
std::string KVClipIconKey(KLTrack* track, double when, int width, int height)
{
  const KLProject* p = track ? track->project : nullptr;
  if (!p) return {};
  std::string key = "clip icon;";
  for (double v : {double(width), double(height), double(p->width), double(p->height), p->aspect, p->frameRate,
                   double(p->depth), when})
    KLPictureKeyNumber(&key, v);
  const double frame = p->frameRate > 0 ? 1.0 / p->frameRate : 0.04;
  for (KLTrack* t = track; t; t = t->next) {
    key += 'T';
    for (double v : {double(t->kind), double(t->content), double(t->off)}) KLPictureKeyNumber(&key, v);
    for (KLClip* c = t->clips; c; c = c->next)
      if (c->start < when + frame && when - frame < c->end && !appendClip(&key, c)) return {};
  }
  return key;
}

// Projects whose clips got icons, for the GUI thread. They are handed over
// under this mutex rather than inside a queued functor: the toolkit's event
// queue is invisible to the race detector, which would take a functor made
// here and run there for a race.
std::mutex g_changedMutex;
std::vector<KLProject*> g_changed;

// The timeline showing the project is refreshed on the GUI thread, if it
// still shows it then.
void refreshLater(KVClipIconBuilder* builder, KLProject* project)
{
  {
    std::lock_guard<std::mutex> lock(g_changedMutex);
    g_changed.push_back(project);
  }
  QMetaObject::invokeMethod(builder, "refreshChanged", Qt::QueuedConnection);
}

} // namespace

void KVClipIconBuilder::refreshChanged()
{
  std::vector<KLProject*> todo;
  {
    std::lock_guard<std::mutex> lock(g_changedMutex);
    todo.swap(g_changed);
  }
  for (KLProject* p : todo)
    if (KVIsTimelineProject(p)) KVProjectChanged(p);
}

KVClipIconBuilder::KVClipIconBuilder() { setObjectName(QStringLiteral("KVClipIconBuilder")); }

KVClipIconBuilder::~KVClipIconBuilder() { stop(); }

void KVClipIconBuilder::stop()
{
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  idle.notify_all();
  done.notify_all();
  wait();
  KLTakeOver(this);
  // The loop may end at its top with a lost clip's request still open: no
  // callback may reach this builder once it is gone.
  cancelPending();
}

void KVClipIconBuilder::wake()
{
  {
    std::lock_guard<std::mutex> lock(mutex);
    woken = true;
  }
  idle.notify_all();
}

void KVClipIconBuilder::run()
{
  // Whichever way the loop ends, what it wrote is handed to the joiner last.
  struct Joined {
    const void* key;
    ~Joined() { KLHandOver(key); }
  } joined{this};
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) return;
    }
    Asked asked = Asked::nothing;
    KLProject* asking = nullptr;
    std::vector<KLProject*> kept;
    {
      KLLocker lock;
      asked = search();
      asking = project;
      kept.swap(filled);
    }
    for (KLProject* p : kept) refreshLater(this, p);
    if (asked == Asked::nothing && !kept.empty()) continue;
    if (asked == Asked::nothing) {
      std::unique_lock<std::mutex> lock(mutex);
      idle.wait_for(lock, kIdleWait, [this] { return stopping || woken; });
      woken = false;
      continue;
    }
    waitForResult();
    int r;
    bool wasLost, stop;
    {
      std::lock_guard<std::mutex> lock(mutex);
      r = result;
      wasLost = lost && result == 0;
      stop = stopping;
      result = 0;
      lost = false;
    }
    if (stop) {
      cancelPending();
      return;
    }
    // A lost clip's request stays pending: the next search cancels it.
    if (!wasLost) {
      KLLocker model;
      pending = Asked::nothing;
    }
    if (r == 1) refreshLater(this, asking);
  }
}

void KVClipIconBuilder::waitForResult()
{
  // The steps make a missed wake-up harmless.
  std::unique_lock<std::mutex> lock(mutex);
  while (result == 0 && !stopping && !lost) done.wait_for(lock, kResultStep);
}

// At shut-down: the request still open is cancelled while the render engine
// can answer, so no callback reaches this builder afterwards.
void KVClipIconBuilder::cancelPending()
{
  KLLocker lock;
  KLTrack* t = track;
  clip = nullptr;
  // Every link of this builder goes, not only the one it waits for: a
  // request it gave up on may still be open, and would call a freed builder
  // when its track goes.
  RenderCancelCallbacks(iconCallback, this);
  if (pending == Asked::waveform && t && KLTrackIsLive(t)) RenderSoundRangeChanged(t, pendingStart, pendingEnd);
  pending = Asked::nothing;
}

KVClipIconBuilder::Asked KVClipIconBuilder::search()
{
  if (pending == Asked::icon) RenderCancelCallbacks(iconCallback, this); // a lost clip's request
  pending = Asked::nothing;
  if (project && !KVIsTimelineProject(project)) project = nullptr;
  if (!project) {
    project = KVNextTimelineProject(nullptr);
    track = nullptr;
    clip = nullptr;
    index = 0;
    if (!project) return Asked::nothing;
  }
  if (track && !KLProjectHasTrack(project, track)) {
    track = project->tracks;
    clip = nullptr;
    index = 0;
  }
  if (track && clip && !onTrack(track, clip)) {
    clip = track->clips;
    index = 0;
  }

  KLProject* p = project;
  KLTrack* t = track ? track : p->tracks;
  KLClip* c = track ? clip : (t ? t->clips : nullptr);
  if (track && !clip) c = t->clips;
  for (;;) {
    for (; t; t = t->next, c = t ? t->clips : nullptr, index = 0)
      for (; c; c = c->next, index = 0) {
        const Asked a = tryClip(t, c);
        if (a != Asked::nothing) return a;
      }
    p = KVNextTimelineProject(p);
    if (!p) break;
    project = p;
    t = p->tracks;
    c = t ? t->clips : nullptr;
    index = 0;
  }
  // Everything is built: the next pass starts with the first timeline.
  project = nullptr;
  track = nullptr;
  clip = nullptr;
  index = 0;
  return Asked::nothing;
}

KVClipIconBuilder::Asked KVClipIconBuilder::tryClip(KLTrack* t, KLClip* c)
{
  KVClipGuiRecord* r = KVClipRecord(c);
  if (!r || index < 0) return Asked::nothing;
  const double fps = t->project ? t->project->frameRate : 0;
  if (rendersVideo(c) && r->icons) {
    const uint32_t n = r->icons->count;
    for (uint32_t i = uint32_t(index); i < n; ++i) {
      KVIconEntry& e = r->icons->entries[i];
      if (e.picture) continue;
      const double when = KVClipIconTime(c, i, n, fps);
      std::string key = KVClipIconKey(t, when, KV_ICON_WIDTH, KV_ICON_HEIGHT);
      if (!key.empty() && (e.picture = KLPictureCacheFind(key))) {
        if (filled.empty() || filled.back() != t->project) filled.push_back(t->project);
        continue;
      }
      track = t;
      clip = c;
      index = int(i) + 1;
      {
        std::lock_guard<std::mutex> lock(mutex);
        result = 0;
      }
      pending = Asked::icon;
      pendingKey = std::move(key);
      pendingTime = when;
      if (!RenderRequestFrame(t, when, KV_ICON_WIDTH, KV_ICON_HEIGHT, 1.0, 32, iconCallback, this)) {
        std::lock_guard<std::mutex> lock(mutex);
        if (result == 0) result = -1;
      }
      return Asked::icon;
    }
  }
  if (c->cls && c->cls->RenderAudioFunction && (r->iconMode & KV_ICONS_WAVEFORM) && !r->waveform &&
      KLClipHasAudio(c)) {
    track = t;
    clip = c;
    index = -1;
    {
      std::lock_guard<std::mutex> lock(mutex);
      result = 0;
    }
    pending = Asked::waveform;
    pendingStart = c->start;
    pendingEnd = c->end;
    if (!KLRenderSoundRequest(t, c->start, c->end, KV_WAVEFORM_RATE, waveformChannels(c), waveformCallback, this)) {
      std::lock_guard<std::mutex> lock(mutex);
      if (result == 0) result = -1;
    }
    return Asked::waveform;
  }
  return Asked::nothing;
}

// Render threads, model lock held.
int KVClipIconBuilder::iconCallback(void* user, KLPicture* picture, char*, double t)
{
  auto* b = static_cast<KVClipIconBuilder*>(user);
  // A frame answered before is answered again when the engine renders it
  // anew: only the answer to the icon asked for now fills it.
  if (!b->clip || b->pending != Asked::icon || std::fabs(t - b->pendingTime) > KL_TIME_EPS) return 1;
  int r = -1;
  if (picture) {
    KVClipGuiRecord* rec = KVClipRecord(b->clip);
    const int i = b->index - 1;
    if (rec && rec->icons && i >= 0 && uint32_t(i) < rec->icons->count) {
      KVIconEntry& e = rec->icons->entries[i];
      KLPicDestroy(e.picture);
      e.picture = KLPicCopy(picture);
    }
    // Kept only when the model is still what the key says: the picture was
    // rendered under this same hold of the model lock.
    if (!b->pendingKey.empty() && b->clip->track &&
        KVClipIconKey(b->clip->track, b->pendingTime, KV_ICON_WIDTH, KV_ICON_HEIGHT) == b->pendingKey)
      KLPictureCacheStore(b->pendingKey, picture);
    r = 1;
  }
  {
    std::lock_guard<std::mutex> lock(b->mutex);
    b->result = r;
    if (r == 1) ++b->delivered;
  }
  b->done.notify_all();
  return 1;
}

int KVClipIconBuilder::waveformCallback(void* user, KLSound* sound, char*)
{
  auto* b = static_cast<KVClipIconBuilder*>(user);
  if (!b->clip) return 1;
  int r = -1;
  if (sound) {
    if (KVClipGuiRecord* rec = KVClipRecord(b->clip)) {
      if (rec->waveform) klsvc::KLSoundFree(rec->waveform);
      rec->waveform = klsvc::KLSoundCopy(sound);
    }
    r = 1;
  }
  {
    std::lock_guard<std::mutex> lock(b->mutex);
    b->result = r;
    if (r == 1) ++b->delivered;
  }
  b->done.notify_all();
  return 1;
}

void KVClipIconBuilderStart()
{
  KLLocker lock;
  if (g_builder) return;
  g_builder = new KVClipIconBuilder;
  g_builder->start();
}

void KVClipIconBuilderStop()
{
  KVClipIconBuilder* b;
  {
    KLLocker lock;
    b = g_builder;
    g_builder = nullptr;
  }
  if (!b) return;
  b->stop();
  // What it delivered last is shown, though its queued call goes with it.
  b->refreshChanged();
  delete b;
}

KVClipIconBuilder* KVClipIconBuilderInstance()
{
  KLLocker lock;
  return g_builder;
}

void KVClipIconBuilderWake()
{
  if (g_builder) g_builder->wake();
}

void KVClipIconBuilderForget(KLClip* clip)
{
  // Clips of a project go under the model lock; a clip of nobody's (an
  // effect icon's) may go on any thread without it, and must not race the
  // builder's own search.
  KLLocker lock;
  KVClipIconBuilder* b = g_builder;
  if (!b || b->clip != clip || !clip) return;
  b->clip = nullptr;
  {
    std::lock_guard<std::mutex> lock(b->mutex);
    b->lost = true;
  }
  b->done.notify_all();
}
