#include "klcbthumbs_gui.h"

#include "klcbitem_gui.h"
#include "klcbpictures.h"
#include "klcbviews_gui.h"
#include "klitemsinfo_gui.h"
#include "klclipboard_gui.h"
#include "klgeoview.h"

#include "shell/klevents.h"
#include "shell/klicons.h"

#include "core/kldataform.h"
#include "core/klhandover.h"
#include "core/kleffect.h"
#include "core/klformats.h"
#include "core/kllog.h"
#include "core/klmedia.h"
#include "core/klpicture.h"
#include "core/klproject.h"

#include <QApplication>
#include <QMutexLocker>
#include <QPainter>

#include <cstring>
#include <mutex>
#include <set>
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

// Hands the builder's images to the GUI thread.
class IconEvent : public QEvent {
public:
  enum What { Still, Small, Movie };
  IconEvent(KLCBItem* item, What what)
      : QEvent(KLEventType(KL_EVENT_ICON_IMAGES)), item(item), serial(item->serial), what(what) {}
  // An event its tree never took (the tree went first) is freed unread.
  ~IconEvent() override { KLTakeOver(this); }
  KLCBItem* item;
  quint64 serial;
  What what;
  QImage image;
  QVector<QImage> frames;
  bool pingPong = false;
};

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

QPixmap mediaIconPixmap(KLMedia* media) { return QPixmap::fromImage(mediaIconImage(media)); }

static QImage mediaStill(KLMedia* media, int w, int h)
{
  if (!media->flags) {
    // The format is looked up on the expanded path; the stored text keeps
    // its macros.
    char stored[sizeof media->path];
    std::memcpy(stored, media->path, sizeof stored);
    char expanded[KL_PATH_MAX];
    KLPathExpand(stored, expanded);
    std::strncpy(media->path, expanded, sizeof media->path - 1);
    media->path[sizeof media->path - 1] = 0;
    KLInputFormatFindByMedia(KLInputFormatFirst(), media);
    std::memcpy(media->path, stored, sizeof stored);
  }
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
    char msg[256] = {};
    KLPicture* frame = KLMediaGetFrame(media, msg, sizeof msg, 0.0, w, h, 1.0);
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
  QImage img;
  if (!KLItemIconImage(item, w, h, &img)) return 0;
  item->icon = QPixmap::fromImage(img);
  item->iconBuilt = 1;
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

namespace {

// Every builder that exists, so that those whose tree outlives the event loop
// are joined when the application object goes: before static destruction
// frees what their thread reads. Never destroyed themselves, for the same
// reason.
std::mutex& buildersLock()
{
  static auto* const lock = new std::mutex;
  return *lock;
}

std::set<KLIconBuilder*>& builders()
{
  static auto* const all = new std::set<KLIconBuilder*>;
  return *all;
}

bool g_joinAtExit = false;

void joinBuilders()
{
  std::set<KLIconBuilder*> all;
  {
    std::lock_guard<std::mutex> lock(buildersLock());
    all = builders();
    g_joinAtExit = false;
  }
  for (KLIconBuilder* builder : all) builder->stop();
}

} // namespace

KLIconBuilder::KLIconBuilder(KLCBTree* tree) : m_tree(tree)
{
  setObjectName(QStringLiteral("tavicons"));
  std::lock_guard<std::mutex> lock(buildersLock());
  builders().insert(this);
}

KLIconBuilder::~KLIconBuilder()
{
  stop();
  std::lock_guard<std::mutex> lock(buildersLock());
  builders().erase(this);
}

void KLIconBuilder::begin()
{
  stop();
  {
    std::lock_guard<std::mutex> lock(buildersLock());
    if (!g_joinAtExit) {
      // Post routines run once per application object.
      qAddPostRoutine(joinBuilders);
      g_joinAtExit = true;
    }
  }
  KLLogPrintf(KLLog, "Building icons...");
  m_running = true;
  start(QThread::LowestPriority);
}

void KLIconBuilder::stop()
{
  m_running = false;
  finish();
}

void KLIconBuilder::finish()
{
  wait();
  KLTakeOver(this);
}

bool KLIconBuilder::deliver(QEvent* e)
{
  KLTakeOver(e);
  if (e->type() != KLEventType(KL_EVENT_ICON_IMAGES)) return false;
  auto* ev = static_cast<IconEvent*>(e);
  // Items deleted since the pictures were made drop them.
  if (!KLCBItemAlive(ev->item, ev->serial)) return true;
  KLCBItem* item = ev->item;
  switch (ev->what) {
  case IconEvent::Still:
    item->icon = QPixmap::fromImage(ev->image);
    item->refreshViews();
    break;
  case IconEvent::Small: item->setPixmap(0, QPixmap::fromImage(ev->image)); break;
  case IconEvent::Movie: {
    // The information panel may have built and started one meanwhile.
    if (item->movie) break;
    const auto lock = lockTreeOf(item);
    applyMovie(item, ev->frames, ev->pingPong, 60, 45);
    item->refreshViews();
    break;
  }
  }
  if (KLClipBoard* tab = item->tab()) tab->info()->refresh(item);
  return true;
}

bool KLIconBuilder::pass()
{
  std::lock_guard<std::recursive_mutex> lock(*m_tree->mutex());
  // The walk only reads the tree. An item iterator would register itself
  // with the tree's model, which the GUI thread's own iterators change.
  struct Level {
    QTreeWidgetItem* parent;
    int next;
  };
  std::vector<Level> levels{{nullptr, 0}};
  while (!levels.empty() && m_running) {
    Level& level = levels.back();
    const int count = level.parent ? level.parent->childCount() : m_tree->topLevelItemCount();
    if (level.next >= count) {
      levels.pop_back();
      continue;
    }
    QTreeWidgetItem* at = level.parent ? level.parent->child(level.next) : m_tree->topLevelItem(level.next);
    ++level.next;
    if (at && at->childCount() > 0) levels.push_back({at, 0});
    KLCBItem* item = KLCBItemOf(at);
    if (!item) continue;
    bool worked = false;
    auto post = [&](IconEvent* ev) {
      KLHandOver(ev);
      QCoreApplication::postEvent(m_tree, ev);
      worked = true;
    };
    if (!item->iconBuilt) {
      QImage img;
      if (KLItemIconImage(item, 60, 45, &img)) {
        item->iconBuilt = 1;
        auto* ev = new IconEvent(item, IconEvent::Still);
        ev->image = img;
        post(ev);
      }
    }
    if (item->kind == CBK_Media && !item->smallIconFinal) {
      item->smallIconFinal = 1;
      auto* ev = new IconEvent(item, IconEvent::Small);
      ev->image = mediaIconImage(item->media);
      post(ev);
    }
    if (item->kind == CBK_Clip && !item->smallIconFinal) {
      item->smallIconFinal = 1;
      worked = true;
      if (item->clip && item->clip->cls && !item->clip->cls->declared) {
        auto* ev = new IconEvent(item, IconEvent::Small);
        ev->image = KLCBPicture(KLCBPic::MissingEffect, 16, 16);
        post(ev);
      }
    }
    if (movieRule(item) && !item->movie && !item->movieTried) {
      item->movieTried = 1;
      auto* ev = new IconEvent(item, IconEvent::Movie);
      if (KLItemMovieFrames(item, 60, 45, &ev->frames, &ev->pingPong)) {
        post(ev);
      } else {
        delete ev;
        KLEffectClass* cls = item->kind == CBK_Effect ? item->effectClass : item->clip->cls;
        KLLogPrintf(KLLog, "Failed to build movie for '%s' !", cls->Name ? cls->Name : "");
      }
    }
    if (worked) return true;
  }
  return false;
}

void KLIconBuilder::run()
{
  while (m_running && pass()) {
  }
  m_running = false;
  auto* done = new QEvent(KLEventType(KL_EVENT_ICONS_COMPLETE));
  KLHandOver(done);
  QCoreApplication::postEvent(m_tree, done);
  KLHandOver(this);
}
