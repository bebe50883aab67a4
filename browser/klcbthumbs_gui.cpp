#include "klcbthumbs_gui.h"

#include "klcbitem_gui.h"
#include "klcbpictures.h"
#include "klcbreading_gui.h"
#include "klcbviews_gui.h"
#include "klitemsinfo_gui.h"
#include "klclipboard_gui.h"
#include "klgeoview.h"

#include "shell/klevents.h"
#include "shell/klicons.h"

#include "core/kldataform.h"
#include "core/klhandover.h"
#include "core/kleffect.h"
#include "core/klcore.h"
#include "core/klformats.h"
#include "core/klinputwanted.h"
#include "core/kllog.h"
#include "core/klmedia.h"
#include "core/klpicture.h"
#include "core/klpicturecache.h"
#include "core/klproject.h"
#include "core/klprojectfile.h"
#include "core/klretired.h"
#include "core/klthreadprio.h"
#include "core/klthreadstop.h"
#include "klnormalprio.h"

#include <QApplication>
#include <QMutexLocker>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A picture's rows run bottom-up; the image's top-down.
QImage imageOf(const KLPicture* pic)
{
  if (!pic || !pic->Pixels32 || pic->Width <= 0 || pic->Height <= 0) return {};
  QImage wrapped(pic->Pixels32, pic->Width, pic->Height, pic->Width * 4, QImage::Format_RGB32);
  return wrapped.mirrored(false, true);
}

QImage scaledTo(const QImage& img, int w, int h)
{
  return img.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

bool movieRule(KLCBItem* item)
{
  return (item->kind == CBK_Effect && item->effectClass) ||
         (item->kind == CBK_Clip && item->clip && item->clip->cls);
}

// The builder reads the items under their tree's lock, so the GUI thread
// changes what it reads only under that lock too.
std::unique_lock<std::recursive_mutex> lockTreeOf(KLCBItem* item)
{
  auto* tree = qobject_cast<KLCBTree*>(item->treeWidget());
  return tree ? std::unique_lock<std::recursive_mutex>(*tree->mutex()) : std::unique_lock<std::recursive_mutex>();
}

void applyMovie(KLCBItem* item, const QVector<QImage>& frames, bool pingPong, int w, int h)
{
  delete item->movie;
  auto* m = new KLSmallMovie;
  m->width = w;
  m->height = h;
  m->frames = frames;
  m->pingPong = pingPong;
  m->full = frames.size() >= KLSmallMovie::kMaxFrames;
  item->movie = m;
}

} // namespace

// ---------------------------------------------------------------- the movie

KLSmallMovie* KLSmallMovie::copy() const
{
  auto* m = new KLSmallMovie;
  m->frames = frames;
  m->width = width;
  m->height = height;
  m->fps = fps;
  m->full = full;
  m->index = index;
  m->stepBy = 1;
  // A copy keeps the source's way of playing: a transition stays a
  // back-and-forth movie wherever it is dropped.
  m->pingPong = pingPong;
  return m;
}

void KLSmallMovie::step()
{
  const int count = frameCount();
  index += stepBy;
  if (index >= count) {
    if (pingPong) {
      stepBy = -1;
      index = count - 1;
    } else {
      index = 0;
    }
  }
  if (index < 0) {
    stepBy = 1;
    index = 0;
  }
}

QPixmap KLSmallMovie::currentPixmap()
{
  if (index == m_cachedIndex) return m_cached;
  if (index < 0 || index >= frameCount()) return {};
  m_cached = QPixmap::fromImage(frames[index]);
  m_cachedIndex = index;
  return m_cached;
}

void KLSmallMovie::setTarget(QWidget* t)
{
  target = t;
  if (!t) {
    timer.stop();
    return;
  }
  index = 0;
  stepBy = 1;
  connect(&timer, &QTimer::timeout, this, &KLSmallMovie::showNextFrame, Qt::UniqueConnection);
  timer.start(1000 / fps);
}

void KLSmallMovie::showNextFrame()
{
  if (!target) return;
  // The target paints the frame in its own paint event; here it only learns
  // that there is a new one.
  target->update();
  step();
}

// ---------------------------------------------------------------- still icons

QImage mediaIconImage(KLMedia* media)
{
  if (!media) return KLCBPicture(KLCBPic::Media, 16, 16);
  KLInputFormatEntry* entry = media->entry;
  if (!entry || !media->flags) entry = KLInputFormatFindByMedia(KLInputFormatFirst(), media);
  if (entry && entry->icon) {
    const QImage img = imageOf(entry->icon);
    if (!img.isNull()) return scaledTo(img, 16, 16);
  }
  const uint32_t bits = media->flags;
  const bool video = bits & (KL_STREAM_VIDEO | KL_STREAM_KIND8);
  const bool audio = bits & KL_STREAM_AUDIO;
  if (video && audio) return KLCBPicture(KLCBPic::VideoSound, 16, 16);
  if (audio) return KLCBPicture(KLCBPic::Sound, 16, 16);
  if (video) {
    if (media->sqfrom != media->sqto) return KLCBPicture(KLCBPic::Sequence, 16, 16);
    if (media->start != media->end) return KLCBPicture(KLCBPic::Video, 16, 16);
    return KLCBPicture(KLCBPic::Still, 16, 16);
  }
  if (bits & KL_STREAM_GEOMETRY) return KLCBPicture(KLCBPic::Geometry, 16, 16);
  return KLCBPicture(KLCBPic::Media, 16, 16);
}

QPixmap mediaIconPixmap(KLMedia* media)
{
  if (media && !media->flags) return QPixmap::fromImage(KLCBPicture(KLCBPic::Media, 16, 16));
  return QPixmap::fromImage(mediaIconImage(media));
}

// The format is looked up on the expanded path.
void KLCBProbeMedia(KLMedia* media)
{
  if (media->flags) return;
  char stored[sizeof media->path];
  std::memcpy(stored, media->path, sizeof stored);
  char expanded[KL_PATH_MAX];
  KLPathExpand(stored, expanded);
  std::strncpy(media->path, expanded, sizeof media->path - 1);
  media->path[sizeof media->path - 1] = 0;
  KLInputFormatFindByMedia(KLInputFormatFirst(), media);
  std::memcpy(media->path, stored, sizeof stored);
}

// The first frame of a media at w x h, read once for the whole program: a
// bin read anew, another bin or a project loaded again shows it at once.
static std::string stillKey(const KLMedia* media, int w, int h)
{
  const std::string file = KLMediaFirstFrameIdentity(media);
  if (file.empty()) return {};
  std::string key = "bin still;" + file + media->format + ';';
  for (double v : {double(media->flags), double(media->streams), double(media->sqfrom), double(media->sqto),
                   double(media->digits), media->start, media->end, double(w), double(h)})
    KLPictureKeyNumber(&key, v);
  return key;
}

static KLPicture* stillFrame(KLMedia* media, int w, int h)
{
  const std::string key = stillKey(media, w, h);
  if (!key.empty())
    if (KLPicture* kept = KLPictureCacheFind(key)) return kept;
  char msg[256] = {};
  KLPicture* frame = KLMediaGetFrame(media, msg, sizeof msg, 0.0, w, h, 1.0);
  if (frame && frame->Pixels32 && frame->Width > 0 && frame->Height > 0) KLPictureCacheStore(key, frame);
  return frame;
}

// The still of a media whose streams are known (or could not be found).
static QImage probedStill(KLMedia* media, int w, int h)
{
  const uint32_t bits = media->flags;
  if (bits == KL_STREAM_AUDIO) return KLCBPicture(KLCBPic::Audio, w, h);
  if (bits == KL_STREAM_GEOMETRY) {
    char msg[256] = {};
    KLProject* geo = KLMediaLoadGeometry(media, msg, sizeof msg);
    if (!geo) return KLCBPicture(KLCBPic::Geometry, w, h);
    const QImage img = KLGeoPreviewImage(geo, 0.0, w, h);
    KLProjectFree(geo);
    return img.isNull() ? KLCBPicture(KLCBPic::Geometry, w, h) : img;
  }
  if (bits & (KL_STREAM_VIDEO | KL_STREAM_KIND8)) {
    KLPicture* frame = stillFrame(media, w, h);
    if (!frame || !frame->Pixels32 || frame->Width <= 0 || frame->Height <= 0) {
      KLPicDestroy(frame);
      return KLCBPicture(KLCBPic::Video, w, h);
    }
    // Scaled straight from the picture's rows and turned upright once small.
    const QImage wrapped(frame->Pixels32, frame->Width, frame->Height, frame->Width * 4, QImage::Format_RGB32);
    const QImage small = frame->Width > frame->Height ? wrapped.scaledToWidth(w, Qt::SmoothTransformation)
                                                      : wrapped.scaledToHeight(h, Qt::SmoothTransformation);
    const QImage upright = small.mirrored(false, true);
    KLPicDestroy(frame);
    return upright;
  }
  return KLCBPicture(KLCBPic::Media, w, h);
}

static QImage mediaStill(KLMedia* media, int w, int h)
{
  KLCBProbeMedia(media);
  return probedStill(media, w, h);
}

int KLItemIconImage(KLCBItem* item, int w, int h, QImage* out)
{
  switch (item->kind) {
  case CBK_Effect:
    if (!item->effectClass) return 0;
    *out = item->effectClass->Icon ? scaledTo(imageOf(item->effectClass->Icon), w, h)
                                   : KLCBPicture(KLCBPic::Effect, w, h);
    return 1;
  case CBK_Bin: *out = KLCBPicture(KLCBPic::Bin, w, h); return 1;
  case CBK_Folder: *out = KLCBPicture(KLCBPic::Folder, w, h); return 1;
  case CBK_Clip:
    if (item->clip && item->clip->cls && item->clip->cls->Icon)
      *out = scaledTo(imageOf(item->clip->cls->Icon), w, h);
    else
      *out = KLCBPicture(KLCBPic::Clip, w, h);
    return 1;
  case CBK_Media:
    if (!item->media) return 0;
    *out = mediaStill(item->media, w, h);
    return 1;
  case CBK_Timeline: *out = KLCBPicture(KLCBPic::Project, w, h); return 1;
  default: return 0;
  }
}

int KLItemIconBuild(KLCBItem* item, int w, int h)
{
  const auto lock = lockTreeOf(item);
  if (item->iconBuilt) return 2;
  // Its file may be long: the builder probes it off the GUI thread, and its
  // picture comes with the answer.
  if (KLCBItemUnprobed(item)) return 0;
  // The builder reads that file already (for an item read back in its
  // place): its picture comes from there.
  auto* tree = qobject_cast<KLCBTree*>(item->treeWidget());
  if (tree && tree->builder() && tree->builder()->reading(item)) return 2;
  QImage img;
  if (!KLItemIconImage(item, w, h, &img)) return 0;
  item->icon = QPixmap::fromImage(img);
  item->iconBuilt = 1;
  item->stillShown = 1;
  item->refreshViews();
  return 1;
}

bool KLItemMovieFrames(KLCBItem* item, int w, int h, QVector<QImage>* frames, bool* pingPong)
{
  if (!movieRule(item)) return false;
  KLEffectClass* cls = item->kind == CBK_Effect ? item->effectClass : item->clip->cls;
  KLClip* clip = item->kind == CBK_Clip ? item->clip : KLClipNew(cls, nullptr, 0.0, 1.0);
  if (!clip) return false;
  KLPicture* pics[KLSmallMovie::kMaxFrames] = {};
  const int ok = KLRenderEffectIcon(clip, cls, w, h, pics, KLSmallMovie::kMaxFrames);
  frames->clear();
  for (KLPicture*& p : pics) {
    if (ok && p) frames->append(imageOf(p));
    KLPicDestroy(p);
    p = nullptr;
  }
  if (item->kind == CBK_Effect) KLClipFree(clip);
  *pingPong = KLDataFormInputCount(&cls->df) == 2;
  return ok && !frames->isEmpty();
}

int KLItemMovieBuild(KLCBItem* item, int w, int h)
{
  const auto lock = lockTreeOf(item);
  QVector<QImage> frames;
  bool pingPong = false;
  if (!KLItemMovieFrames(item, w, h, &frames, &pingPong)) return 0;
  applyMovie(item, frames, pingPong, w, h);
  item->refreshViews();
  return 1;
}

// ---------------------------------------------------------------- the builder

struct KLIconShared {
  std::recursive_mutex treeLock;
  KLCBTree* tree = nullptr; // treeLock; null once the tree is gone

  // What follows, under `lock`: the pictures being made from a long read,
  // by key, and those made last, so that a thread started after a restart
  // neither reads the same file a second time nor misses what the thread
  // before it made for an item the GUI replaced meanwhile (a bin read back
  // by an undo).
  struct Made {
    QByteArray key;
    QImage still, small;
    QVector<QImage> frames;
    bool pingPong = false;
    bool hasStill = false, hasSmall = false, hasMovie = false;
    bool probed = false;
    bool unreadable = false; // probed to its end, and no format reads the file
    KLMedia media{};
  };
  std::mutex lock;
  std::condition_variable changed;
  std::vector<QByteArray> inFlight;
  std::deque<Made> made;
  static constexpr size_t kKept = 64;

  // Raised at shut-down, when the threads are joined: a read under way on
  // any of them gives up at its next block. A restart leaves the read of a
  // thread it stops to go on, as the next thread waits for its pictures.
  std::atomic<bool> halting{false};
};

namespace {

// Hands one item's pictures to the GUI thread.
class IconEvent : public QEvent {
public:
  IconEvent(KLCBItem* item, quint64 serial) : QEvent(KLEventType(KL_EVENT_ICON_IMAGES)), item(item), serial(serial) {}
  // An event its tree never took (the tree went first) is freed unread.
  ~IconEvent() override { KLTakeOver(this); }
  KLCBItem* item;
  quint64 serial;
  KLIconShared::Made made;
};

// The end of a thread's work, told to its tree.
class DoneEvent : public QEvent {
public:
  explicit DoneEvent(quint64 generation) : QEvent(KLEventType(KL_EVENT_ICONS_COMPLETE)), generation(generation) {}
  ~DoneEvent() override { KLTakeOver(this); }
  quint64 generation;
};

bool hasStillRule(const KLCBItem* item)
{
  switch (item->kind) {
  case CBK_Effect: return item->effectClass != nullptr;
  case CBK_Media: return item->media != nullptr;
  case CBK_Bin:
  case CBK_Folder:
  case CBK_Clip:
  case CBK_Timeline: return true;
  default: return false;
  }
}

// A still that reads the file (or probes it) may take minutes.
bool stillReads(const KLMedia* media)
{
  const uint32_t bits = media->flags;
  return !bits || bits == KL_STREAM_GEOMETRY || (bits & (KL_STREAM_VIDEO | KL_STREAM_KIND8));
}

// Whether the frame a video's still shows was read before: it is taken with
// the cheap units then, not after every read.
bool stillKept(const KLMedia* media)
{
  if (!(media->flags & (KL_STREAM_VIDEO | KL_STREAM_KIND8))) return false;
  const std::string key = stillKey(media, 60, 45);
  return !key.empty() && KLPictureCacheHas(key);
}

void appendNumber(QByteArray* out, double v) { out->append(reinterpret_cast<const char*>(&v), sizeof v); }

} // namespace

QByteArray KLIconBuilder::pictureKey(KLCBItem* item)
{
  QByteArray key;
  switch (item->kind) {
  case CBK_Media: {
    const KLMedia* m = item->media;
    if (!m) return {};
    key = QByteArray("m") + QByteArray(m->path) + '\0' + QByteArray(m->format) + '\0';
    const int32_t ints[] = {int32_t(m->flags), m->streams, m->sqfrom, m->sqto, m->digits};
    key.append(reinterpret_cast<const char*>(ints), sizeof ints);
    appendNumber(&key, m->start);
    appendNumber(&key, m->end);
    // A file written anew under the same name shows its new picture.
    key += QByteArray::fromStdString(KLMediaFirstFrameIdentity(m));
    return key;
  }
  case CBK_Clip: {
    if (!item->clip) return QByteArray("c");
    KLLocker model;
    char* buffer = nullptr;
    size_t length = 0;
    FILE* f = open_memstream(&buffer, &length);
    if (!f) return {};
    const bool ok = KLClipWrite(item->clip, f) > 0;
    std::fclose(f);
    key = ok && buffer ? QByteArray("c") + QByteArray(buffer, qsizetype(length)) : QByteArray();
    std::free(buffer);
    return key;
  }
  case CBK_Effect:
    return item->effectClass ? QByteArray("e") + QByteArray::number(quintptr(item->effectClass)) : QByteArray();
  case CBK_Bin:
  case CBK_Folder:
  case CBK_Timeline: return QByteArray("k") + QByteArray::number(item->kind);
  default: return {};
  }
}

// One thread of a tree's builder.
class KLIconWorker : public QThread {
public:
  KLIconWorker(std::shared_ptr<KLIconShared> shared, quint64 generation)
      : m_shared(std::move(shared)), m_generation(generation)
  {
    setObjectName(QStringLiteral("tavicons"));
  }
  void stop()
  {
    {
      std::lock_guard<std::mutex> lock(m_shared->lock);
      m_stop = true;
    }
    m_shared->changed.notify_all();
  }
  bool ended() const { return m_ended.load(); }

protected:
  void run() override;

private:
  // One item's units of work, with copies of what they read.
  struct Job {
    KLCBItem* item = nullptr;
    quint64 serial = 0;
    int kind = 0;
    bool still = false, small = false, movie = false;
    bool hasMedia = false;
    KLMedia media{};
    KLEffectClass* cls = nullptr;
    KLClip* clip = nullptr; // a copy of a clip item's clip, owned
    bool missingEffect = false;
    bool pingPong = false;
    QByteArray key;         // set for work that reads or renders
    bool reads = false;
    bool cached = false;
    KLIconShared::Made made;
  };
  enum class Pick { job, waiting, none, gone };
  // Units that neither read a file nor render, those that render (the
  // synchronous renderer holds the model lock throughout), those that read.
  enum class Phase { cheap, render, read };
  Pick pick(Phase phase, Job* job);
  void work(Job& job);
  void post(QEvent* e);
  bool stopped()
  {
    std::lock_guard<std::mutex> lock(m_shared->lock);
    return m_stop;
  }

  std::shared_ptr<KLIconShared> m_shared;
  const quint64 m_generation;
  bool m_stop = false; // m_shared->lock
  std::atomic<bool> m_ended{false};
};

KLIconWorker::Pick KLIconWorker::pick(Phase phase, Job* job)
{
  std::lock_guard<std::recursive_mutex> tree(m_shared->treeLock);
  KLCBTree* t = m_shared->tree;
  if (!t) return Pick::gone;
  bool waiting = false;
  // The walk only reads the tree. An item iterator would register itself
  // with the tree's model, which the GUI thread's own iterators change.
  struct Level {
    QTreeWidgetItem* parent;
    int next;
  };
  std::vector<Level> levels{{nullptr, 0}};
  while (!levels.empty()) {
    Level& level = levels.back();
    const int count = level.parent ? level.parent->childCount() : t->topLevelItemCount();
    if (level.next >= count) {
      levels.pop_back();
      continue;
    }
    QTreeWidgetItem* at = level.parent ? level.parent->child(level.next) : t->topLevelItem(level.next);
    ++level.next;
    if (at && at->childCount() > 0) levels.push_back({at, 0});
    KLCBItem* item = KLCBItemOf(at);
    // An item whose file an add's helper reads is the helper's until it answers.
    if (!item || item->reading) continue;
    const bool media = item->kind == CBK_Media && item->media;
    bool still = !item->iconBuilt && hasStillRule(item);
    bool small = (item->kind == CBK_Media || item->kind == CBK_Clip) && !item->smallIconFinal;
    bool movie = movieRule(item) && !item->movie && !item->movieTried;
    if (!still && !small && !movie) continue;
    // Cheap units first, for every item: a long read must not keep the
    // media types of a whole bin waiting.
    const bool stillSlow = still && media && stillReads(item->media) && !stillKept(item->media);
    const bool smallSlow = small && media && !item->media->flags;
    switch (phase) {
    case Phase::cheap:
      still = still && !stillSlow;
      small = small && !smallSlow;
      movie = false;
      break;
    case Phase::render:
      still = small = false;
      break;
    case Phase::read:
      still = still && stillSlow;
      small = small && smallSlow;
      movie = false;
      break;
    }
    if (!still && !small && !movie) continue;
    if (phase != Phase::cheap) job->key = KLIconBuilder::pictureKey(item);
    if (!job->key.isEmpty()) {
      std::lock_guard<std::mutex> lock(m_shared->lock);
      if (std::find(m_shared->inFlight.begin(), m_shared->inFlight.end(), job->key) != m_shared->inFlight.end()) {
        // Another thread reads it now: its pictures come to this item too.
        waiting = true;
        continue;
      }
      for (const KLIconShared::Made& m : m_shared->made)
        if (m.key == job->key && (!still || m.hasStill) && (!small || m.hasSmall) && (!movie || m.hasMovie)) {
          job->made = m;
          job->cached = true;
          break;
        }
      if (!job->cached) m_shared->inFlight.push_back(job->key);
    }
    job->reads = phase == Phase::read;
    job->item = item;
    job->serial = item->serial;
    job->kind = item->kind;
    job->still = still;
    job->small = small;
    job->movie = movie;
    if (media) {
      job->hasMedia = true;
      KLMediaCopy(&job->media, item->media);
    }
    job->cls = item->kind == CBK_Effect ? item->effectClass : item->clip ? item->clip->cls : nullptr;
    job->missingEffect = item->kind == CBK_Clip && item->clip && item->clip->cls && !item->clip->cls->declared;
    if (movie && !job->cached && item->kind == CBK_Clip) {
      KLLocker model;
      job->clip = KLClipCopy(item->clip, 0);
    }
    if (movie) job->pingPong = KLDataFormInputCount(&job->cls->df) == 2;
    // Claimed: a later walk, of this thread or another, leaves these units.
    if (still) item->iconBuilt = 1;
    if (small) item->smallIconFinal = 1;
    if (movie) item->movieTried = 1;
    return Pick::job;
  }
  return waiting ? Pick::waiting : Pick::none;
}

void KLIconWorker::work(Job& job)
{
  KLIconShared::Made& made = job.made;
  // One file's read has a bound, so that a file that only starts like media
  // keeps neither the other items nor the builder's stop waiting.
  const auto until = std::chrono::steady_clock::now() + KLCBReadBound();
  const KLInputWanted bounded([until] { return std::chrono::steady_clock::now() < until; });
  if (!job.cached) {
    made.key = job.key;
    if (job.hasMedia && !job.media.flags && (job.still || job.small)) {
      KLCBProbeMedia(&job.media);
      made.probed = job.media.flags != 0;
      // A probe given up at shut-down says nothing of the file.
      made.unreadable = !made.probed && KLInputStillWanted();
      if (made.probed) KLMediaCopy(&made.media, &job.media);
    }
    if (job.still) {
      made.hasStill = true;
      switch (job.kind) {
      case CBK_Effect:
        made.still = job.cls->Icon ? scaledTo(imageOf(job.cls->Icon), 60, 45) : KLCBPicture(KLCBPic::Effect, 60, 45);
        break;
      case CBK_Bin: made.still = KLCBPicture(KLCBPic::Bin, 60, 45); break;
      case CBK_Folder: made.still = KLCBPicture(KLCBPic::Folder, 60, 45); break;
      case CBK_Clip:
        made.still = job.cls && job.cls->Icon ? scaledTo(imageOf(job.cls->Icon), 60, 45)
                                              : KLCBPicture(KLCBPic::Clip, 60, 45);
        break;
      case CBK_Media: made.still = probedStill(&job.media, 60, 45); break;
      default: made.still = KLCBPicture(KLCBPic::Project, 60, 45); break;
      }
    }
    if (job.small && job.kind == CBK_Media) {
      made.hasSmall = true;
      made.small = job.media.flags ? mediaIconImage(&job.media) : KLCBPicture(KLCBPic::Media, 16, 16);
    } else if (job.small && job.missingEffect) {
      made.hasSmall = true;
      made.small = KLCBPicture(KLCBPic::MissingEffect, 16, 16);
    }
    if (job.movie && job.cls) {
      KLClip* clip = job.kind == CBK_Clip ? job.clip : KLClipNew(job.cls, nullptr, 0.0, 1.0);
      KLPicture* pics[KLSmallMovie::kMaxFrames] = {};
      const int ok = clip ? KLRenderEffectIcon(clip, job.cls, 60, 45, pics, KLSmallMovie::kMaxFrames) : 0;
      for (KLPicture*& p : pics) {
        if (ok && p) made.frames.append(imageOf(p));
        KLPicDestroy(p);
        p = nullptr;
      }
      if (clip) KLClipFree(clip);
      job.clip = nullptr;
      made.pingPong = job.pingPong;
      made.hasMovie = ok && !made.frames.isEmpty();
      if (!made.hasMovie) KLLogPrintf(KLLog, "Failed to build movie for '%s' !", job.cls->Name ? job.cls->Name : "");
    }
  }
  if (job.clip) {
    KLClipFree(job.clip);
    job.clip = nullptr;
  }
  // What the job did not ask for stays with the item as it is.
  if (!job.still) made.hasStill = false;
  if (!job.small) made.hasSmall = false;
  if (!job.movie) made.hasMovie = false;
  if (made.hasStill || made.hasSmall || made.hasMovie || made.probed || made.unreadable) {
    auto* ev = new IconEvent(job.item, job.serial);
    ev->made = made;
    post(ev);
  }
  if (!job.key.isEmpty() && !job.cached) {
    {
      std::lock_guard<std::mutex> lock(m_shared->lock);
      auto& flying = m_shared->inFlight;
      flying.erase(std::find(flying.begin(), flying.end(), job.key));
      m_shared->made.push_back(made);
      if (m_shared->made.size() > KLIconShared::kKept) m_shared->made.pop_front();
    }
    m_shared->changed.notify_all();
  }
}

void KLIconWorker::post(QEvent* e)
{
  // At the normal priority, as the picks: posting wakes the GUI thread,
  // which would then find the tree's lock held by a thread it just put
  // behind everything else on a busy machine.
  KLRunAtNormalPriority([&] {
    std::lock_guard<std::recursive_mutex> tree(m_shared->treeLock);
    if (!m_shared->tree) {
      delete e;
      return;
    }
    KLHandOver(e);
    QCoreApplication::postEvent(m_shared->tree, e);
  });
}

void KLIconWorker::run()
{
  KLThreadStopFlag(&m_shared->halting);
  bool lowered = false;
  for (;;) {
    if (stopped()) break;
    Job job;
    Pick p = Pick::none;
    bool waiting = false;
    for (Phase phase : {Phase::cheap, Phase::render, Phase::read}) {
      // The picks hold the tree's lock and the model lock, which the GUI
      // waits for: at the normal priority once this thread went low for
      // its reads.
      KLRunAtNormalPriority([&] { p = pick(phase, &job); });
      if (p == Pick::waiting) waiting = true;
      if (p == Pick::job || p == Pick::gone) break;
    }
    if (p == Pick::job) {
      // Reads come last and nobody waits for them at once: the GUI and
      // playback come first. The renders before them hold the model lock,
      // which the GUI waits for, so they run at the thread's own priority.
      if (!lowered && job.reads) {
        KLThreadLowPriority();
        lowered = true;
      }
      work(job);
      continue;
    }
    if (p == Pick::none && waiting) p = Pick::waiting;
    if (p == Pick::waiting) {
      // Another thread is making what is left: this one hands over when that
      // one has, so that its end means all is built.
      std::unique_lock<std::mutex> lock(m_shared->lock);
      m_shared->changed.wait_for(lock, std::chrono::milliseconds(200));
      continue;
    }
    if (p == Pick::none) {
      bool told;
      {
        std::lock_guard<std::mutex> lock(m_shared->lock);
        told = m_stop;
      }
      if (!told) post(new DoneEvent(m_generation));
    }
    break;
  }
  KLThreadStopFlag(nullptr);
  m_ended = true;
  KLHandOver(this);
}

KLIconBuilder::KLIconBuilder(KLCBTree* tree) : m_shared(std::make_shared<KLIconShared>())
{
  m_shared->tree = tree;
}

KLIconBuilder::~KLIconBuilder()
{
  forgetTree();
  halt();
}

bool KLIconBuilder::reading(KLCBItem* item) const
{
  if (item->kind != CBK_Media || !item->media || !stillReads(item->media)) return false;
  const QByteArray key = pictureKey(item);
  std::lock_guard<std::mutex> lock(m_shared->lock);
  return std::find(m_shared->inFlight.begin(), m_shared->inFlight.end(), key) != m_shared->inFlight.end();
}

std::recursive_mutex* KLIconBuilder::treeLock() const { return &m_shared->treeLock; }

void KLIconBuilder::forgetTree()
{
  stop();
  std::lock_guard<std::recursive_mutex> lock(m_shared->treeLock);
  m_shared->tree = nullptr;
}

void KLIconBuilder::begin()
{
  stop();
  KLLogPrintf(KLLog, "Building icons...");
  m_worker = new KLIconWorker(m_shared, ++m_generation);
  m_worker->start();
}

void KLIconBuilder::stop()
{
  if (!m_worker) return;
  m_worker->stop();
  KLRetireThread(m_worker, m_shared.get());
  m_worker = nullptr;
}

void KLIconBuilder::halt()
{
  m_shared->halting = true;
  stop();
  KLJoinRetired(m_shared.get());
}

void KLIconBuilder::finish()
{
  if (m_worker) {
    m_worker->wait();
    KLTakeOver(m_worker);
  }
  // A thread told to stop by a restart finishes the pictures of the items it
  // had claimed, which the running one leaves to it.
  KLJoinRetired(m_shared.get());
}

bool KLIconBuilder::running() const { return m_worker && !m_worker->ended(); }

bool KLIconBuilder::completionIsCurrent(QEvent* e) const
{
  KLTakeOver(e);
  return m_worker && static_cast<DoneEvent*>(e)->generation == m_generation;
}

bool KLIconBuilder::deliver(QEvent* e)
{
  // Any event the tree gets comes here first; a posted one was handed over.
  KLTakeOver(e);
  if (e->type() != KLEventType(KL_EVENT_ICON_IMAGES)) return false;
  auto* ev = static_cast<IconEvent*>(e);
  // Items deleted since the pictures were made drop them.
  if (!KLCBItemAlive(ev->item, ev->serial)) return true;
  KLCBItem* item = ev->item;
  const KLIconShared::Made& made = ev->made;
  {
    const auto lock = lockTreeOf(item);
    // What the probe found about the file goes into the item's media, as the
    // still's own probe would have put it there.
    if (made.probed) item->takeProbed(&made.media);
  }
  if (made.hasStill) {
    item->icon = QPixmap::fromImage(made.still);
    item->stillShown = 1;
  }
  if (made.hasSmall) {
    item->setPixmap(0, QPixmap::fromImage(made.small));
    item->smallShown = 1;
  }
  // The information panel may have built and started a movie meanwhile.
  if (made.hasMovie && !item->movie) {
    const auto lock = lockTreeOf(item);
    applyMovie(item, made.frames, made.pingPong, 60, 45);
  }
  if (made.hasStill || made.hasMovie) item->refreshViews();
  KLClipBoard* tab = item->tab();
  if (made.unreadable && item->addedUnprobed && KLCBItemUnprobed(item) && tab) {
    tab->refuseUnreadable(item);
    return true;
  }
  if (tab) tab->info()->refresh(item);
  return true;
}
