#pragma once
// Drag records and drag objects. Every drag inside the program, and the
// program's own clipboard (shell/klappclipboard.h), moves one KLDNDData: what
// is moved (a browser item, a media file, a clip, a group of clips), with an
// inline copy of a media descriptor or plain pointers to model objects.
//
// The pointers mean something only in this process and only while their
// objects live, so a record never leaves the process: it travels in a
// KLDNDObject this process made, and decoding refuses data of the type that
// came from anywhere else, or that names an object gone since the drag
// began.

#include "core/klmedia.h"

#include <QMimeData>
#include <QPixmap>
#include <QPointer>
#include <QSize>
#include <QStringList>

#include <cstddef>
#include <cstdint>

class QDropEvent;
struct KLCBItem;
struct KLClip;
struct KLEffectClass;
struct KLProject;

// The MIME type of every drag record.
#define KL_DND_MIME "kelmora/dndobject"

// What a record carries; a record made from a browser item takes the item's
// kind, so the two share one numbering.
enum : uint32_t {
  KL_DND_BIN = 0,
  KL_DND_FOLDER = 1,
  KL_DND_EFFECT = 2,     // effectClass (and item)
  KL_DND_MEDIA = 3,      // media (and item when dragged from the browser)
  KL_DND_CLIP = 4,       // clip (and item)
  KL_DND_PROJECT = 5,
  KL_DND_CLIP_GROUP = 6, // clipGroup: copied clips, or a timeline's project
};

// Fields in their order with natural alignment; the padding is named.
// Zeroed whole before any field is written.
struct KLDNDData {
  uint32_t kind;
  uint32_t reserved4;
  KLEffectClass* effectClass;
  KLMedia media;         // path macros expanded; all zero without media
  KLClip* clip;
  KLProject* clipGroup;
  KLCBItem* item;        // null unless made from a browser item
  uint32_t reserved;
  uint32_t reserved1612;
};
static_assert(offsetof(KLDNDData, effectClass) == 8, "drag record layout");
static_assert(offsetof(KLDNDData, media) == 16, "drag record layout");
static_assert(offsetof(KLDNDData, clip) == 16 + sizeof(KLMedia), "drag record layout");
static_assert(offsetof(KLDNDData, clipGroup) == 24 + sizeof(KLMedia), "drag record layout");
static_assert(offsetof(KLDNDData, item) == 32 + sizeof(KLMedia), "drag record layout");
static_assert(offsetof(KLDNDData, reserved) == 40 + sizeof(KLMedia), "drag record layout");
static_assert(sizeof(KLDNDData) == 48 + sizeof(KLMedia), "drag record layout");

// Record writers; each zeroes the whole record first.
void KLDNDDataFromMedia(KLDNDData* record, const KLMedia* media);
void KLDNDDataFromClip(KLDNDData* record, KLClip* clip);
void KLDNDDataFromClipGroup(KLDNDData* record, KLProject* project);
// From a browser item: its kind, class, an expanded media copy, clip,
// project and the item itself (the browser defines it).
void KLDNDDataFromItem(KLDNDData* record, KLCBItem* item);

// Size of a drag pixmap for a w x h source: 40 wide when wider than tall,
// else 30 high, the other side in proportion.
QSize KLDNDPixmapSize(int width, int height);

// Whether the browser item still exists; the browser installs it. Without
// it no record naming an item decodes.
using KLDNDItemCheck = bool (*)(const KLCBItem* item);
void KLDNDSetItemCheck(KLDNDItemCheck check);

// The clip is being freed: an unplaced clip a record named stops counting
// as alive (the timeline's clip hook calls it).
void KLDNDClipFreed(const KLClip* clip);

// The files a drag from a file manager brings (its "text/uri-list"), in its
// order: only file:// URLs of this machine that name a regular file. Empty
// for the program's own records and for anything else.
QStringList KLDNDLocalFiles(const QMimeData* data);

// A drag object: always exactly one record under KL_DND_MIME, the widget the
// drag starts from (or none), and for media with video a small picture. It
// owns nothing the record points to.
class KLDNDObject : public QMimeData {
public:
  static KLDNDObject* fromMedia(const KLMedia* media, QObject* source);
  static KLDNDObject* fromClip(KLClip* clip, QObject* source);
  static KLDNDObject* fromClipGroup(KLProject* project, QObject* source);
  // The browser defines it: the item's icon (built at 100 x 75 first when
  // missing) becomes the drag picture.
  static KLDNDObject* fromItem(KLCBItem* item, QObject* source);
  ~KLDNDObject() override;

  // The drop or drag event's record, when it brings one made by this
  // process whose objects all still exist: copied out, the event accepted,
  // true. Otherwise false, the event and the record untouched.
  static bool decode(QDropEvent* event, KLDNDData* record);
  // The same test of data held elsewhere (the application clipboard).
  static bool read(const QMimeData* data, KLDNDData* record);

  const QPixmap& pixmap() const { return m_pixmap; }
  QObject* source() const { return m_source; }

protected:
  KLDNDObject(const KLDNDData& record, QObject* source);

private:
  QPixmap m_pixmap;
  QPointer<QObject> m_source;
};
