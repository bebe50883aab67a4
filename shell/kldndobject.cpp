#include "kldndobject.h"

#include "core/klcore.h"
#include "core/kleffect.h"
#include "core/klformats.h"
#include "core/klpicture.h"
#include "core/klproject.h"

#include <QByteArray>
#include <QDropEvent>
#include <QFileInfo>
#include <QUrl>
#include <QImage>

#include <cmath>
#include <cstring>
#include <set>

namespace {

KLDNDItemCheck g_itemCheck = nullptr;

// Clips a record named while they were on no track (a clipboard copy, a
// browser clip): the model's lists cannot vouch for them. Model lock.
std::set<const KLClip*>& unplacedClips()
{
  static std::set<const KLClip*> clips;
  return clips;
}

bool projectListed(const KLProject* project)
{
  for (const KLProject* p = KLProjectFirst(); p; p = p->next)
    if (p == project) return true;
  return false;
}

bool clipPlaced(const KLClip* clip)
{
  for (const KLProject* p = KLProjectFirst(); p; p = p->next)
    for (const KLTrack* t = p->tracks; t; t = t->next)
      for (const KLClip* c = t->clips; c; c = c->next)
        if (c == clip) return true;
  return false;
}

bool clipAlive(const KLClip* clip) { return clipPlaced(clip) || unplacedClips().count(clip) != 0; }

bool classAlive(const KLEffectClass* cls)
{
  for (const KLEffectClass* c = KLEffectFirst(); c; c = c->next)
    if (c == cls) return true;
  // Classes a project file brought that the registry lacks.
  for (const KLProject* p = KLProjectFirst(); p; p = p->next)
    for (const KLEffectClass* c = p->classes; c; c = c->next)
      if (c == cls) return true;
  return false;
}

// Every object the record names still exists. Model lock.
bool objectsAlive(const KLDNDData& r)
{
  if (r.clip && !clipAlive(r.clip)) return false;
  if (r.clipGroup && !projectListed(r.clipGroup)) return false;
  if (r.effectClass && !classAlive(r.effectClass)) return false;
  if (r.item && !(g_itemCheck && g_itemCheck(r.item))) return false;
  return true;
}

QPixmap dragPixmap(const QImage& image, QSize size)
{
  const QImage scaled = image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return QPixmap::fromImage(scaled.convertToFormat(QImage::Format_Indexed8));
}

// A frame of the last video stream at the media's current time, the size of
// a drag pixmap; null when the media has no video or the frame cannot be read
// (its message is of no use to a drag).
QPixmap mediaPixmap(const KLMedia& source)
{
  int vs = -1;
  for (int i = 0; i < KL_MEDIA_STREAMS; ++i)
    if (source.stream[i].type == KL_STREAM_VIDEO) vs = i;
  if (vs < 0) return {};
  const QSize size = KLDNDPixmapSize(source.stream[vs].width, source.stream[vs].height);
  if (size.isEmpty()) return {};
  // The reader may move the descriptor's sequence position: a copy of it.
  KLMedia media;
  KLMediaCopy(&media, &source);
  char msg[256];
  KLPicture* pic = KLMediaGetFrame(&media, msg, sizeof msg, media.t1, size.width(), size.height(), 1.0);
  if (!pic) return {};
  QPixmap out;
  if (pic->Pixels32 && pic->Width > 0 && pic->Height > 0) {
    const QImage frame(pic->Pixels32, pic->Width, pic->Height, pic->Width * 4, QImage::Format_RGB32);
    // Rows come bottom-up.
    out = dragPixmap(frame.mirrored(false, true), size);
  }
  KLPicDestroy(pic);
  return out;
}

QByteArray bytesOf(const KLDNDData& record)
{
  return QByteArray(reinterpret_cast<const char*>(&record), sizeof record);
}

} // namespace

void KLDNDDataFromMedia(KLDNDData* record, const KLMedia* media)
{
  std::memset(record, 0, sizeof *record);
  record->kind = KL_DND_MEDIA;
  if (!media) return;
  KLMediaCopy(&record->media, media);
  KLPathExpand(record->media.path, record->media.path);
}

void KLDNDDataFromClip(KLDNDData* record, KLClip* clip)
{
  std::memset(record, 0, sizeof *record);
  record->kind = KL_DND_CLIP;
  record->clip = clip;
  if (!clip) return;
  // A copy keeps its source's track without being in its list.
  KLLocker lock;
  if (!clipPlaced(clip)) unplacedClips().insert(clip);
}

void KLDNDDataFromClipGroup(KLDNDData* record, KLProject* project)
{
  std::memset(record, 0, sizeof *record);
  record->kind = KL_DND_CLIP_GROUP;
  record->clipGroup = project;
}

QSize KLDNDPixmapSize(int w, int h)
{
  if (w <= 0 || h <= 0) return {};
  const double scale = w > h ? 1.0 / (w * 0.025) : 1.0 / (h / 30.0);
  // Truncated as the sizes say; the margin only absorbs the rounding of the
  // scale, so that 640 x 480 gives 40 and not 39.
  return {int(w * scale + 1e-9), int(h * scale + 1e-9)};
}

void KLDNDSetItemCheck(KLDNDItemCheck check) { g_itemCheck = check; }

void KLDNDClipFreed(const KLClip* clip)
{
  KLLocker lock;
  unplacedClips().erase(clip);
}

KLDNDObject::KLDNDObject(const KLDNDData& record, QObject* source) : m_source(source)
{
  setObjectName(QStringLiteral("KLDNDObject"));
  setData(QStringLiteral(KL_DND_MIME), bytesOf(record));
}

KLDNDObject::~KLDNDObject() = default;

KLDNDObject* KLDNDObject::fromMedia(const KLMedia* media, QObject* source)
{
  KLDNDData record;
  KLDNDDataFromMedia(&record, media);
  auto* object = new KLDNDObject(record, source);
  if (media) object->m_pixmap = mediaPixmap(record.media);
  return object;
}

KLDNDObject* KLDNDObject::fromClip(KLClip* clip, QObject* source)
{
  KLDNDData record;
  KLDNDDataFromClip(&record, clip);
  return new KLDNDObject(record, source);
}

KLDNDObject* KLDNDObject::fromClipGroup(KLProject* project, QObject* source)
{
  KLDNDData record;
  KLDNDDataFromClipGroup(&record, project);
  return new KLDNDObject(record, source);
}

QStringList KLDNDLocalFiles(const QMimeData* data)
{
  QStringList files;
  // The program's own drags carry a record; their URLs (none today) are not
  // files to add.
  if (!data || data->hasFormat(QStringLiteral(KL_DND_MIME)) || !data->hasUrls()) return files;
  for (const QUrl& url : data->urls()) {
    // A file of another machine (file://host/...) is no local file.
    if (!url.isLocalFile() || (!url.host().isEmpty() && url.host() != QLatin1String("localhost"))) continue;
    const QFileInfo file(url.toLocalFile());
    if (file.isFile()) files << file.absoluteFilePath();
  }
  return files;
}

bool KLDNDObject::read(const QMimeData* data, KLDNDData* record)
{
  // Data of the type from another process arrives in the toolkit's own
  // object, never in one of ours.
  if (!record || !dynamic_cast<const KLDNDObject*>(data)) return false;
  const QByteArray bytes = data->data(QStringLiteral(KL_DND_MIME));
  if (bytes.size() != qsizetype(sizeof(KLDNDData))) return false;
  KLDNDData r;
  std::memcpy(&r, bytes.constData(), sizeof r);
  {
    KLLocker lock;
    if (!objectsAlive(r)) return false;
  }
  std::memcpy(record, &r, sizeof r);
  return true;
}

bool KLDNDObject::decode(QDropEvent* event, KLDNDData* record)
{
  if (!event || !read(event->mimeData(), record)) return false;
  event->accept();
  return true;
}
