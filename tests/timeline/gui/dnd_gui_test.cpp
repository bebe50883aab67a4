// Drag records and drag objects: what each writer puts in the record, which
// data decoding refuses (foreign, short, naming objects gone since), the
// application clipboard, the drag pixmap of a PNG still through the stills
// module, and the Effects window's clip drag.
#include "guitest.h"

#include "shell/klappclipboard.h"
#include "core/klformats.h"
#include "core/klmedia.h"
#include "core/klpicture.h"
#include "shell/kldndobject_gui.h"
#include "timeline/kvdrop.h"
#include "widgets/klparams_gui.h"

#include <QDir>
#include <QDrag>
#include <QDropEvent>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using DragRecords = TimelineGui;
using e2e::effect;
using e2e::place;
using e2e::track;

// The test covers padding bytes as well as fields, so a block passes only if it was cleared as a
// whole. With n equal to 0 the result is true.
bool zero(const void* p, size_t n)
{
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

// A drop of the data at the middle of a widget, not yet accepted.
struct Drop {
  // The event keeps only a pointer to the data, so the data must outlive the Drop.
  explicit Drop(const QMimeData* data) : event(QPointF(5, 5), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier)
  {
    // Cleared by hand so that a later isAccepted() can only be true because decoding accepted the
    // event.
    event.setAccepted(false);
  }
  QDropEvent event;
};

// A record that decoding must leave alone.
KLDNDData marked()
{
  KLDNDData r;
  // A field that a writer skips keeps the bytes 0xA5, which are neither null nor zero, so the
  // checks for nullptr and 0 fail unless the writer really set the field.
  std::memset(&r, 0xA5, sizeof r);
  return r;
}

// The media comes from KLMediaCreate and the caller releases it with std::free. A failed probe is
// recorded as a test failure, but the media is still returned.
KLMedia* probed(const std::string& path)
{
  KLMedia* m = KLMediaCreate(0);
  char name[KL_PATH_MAX];
  std::snprintf(name, sizeof name, "%s", path.c_str());
  // The path has to be set before the probe below, which gets nothing but the media to find a
  // format by.
  KLMediaAttr(m, 0, 1, "fullfname", name, nullptr, nullptr);
  EXPECT_TRUE(KLInputFormatFindByMedia(nullptr, m)) << path;
  return m;
}

TEST_F(DragRecords, WritersFillOnlyTheirFields)
{
  // The layout is the record's field order with natural alignment.
  EXPECT_EQ(sizeof(KLDNDData), 16 + sizeof(KLMedia) + 32);

  KLProject* p = newTimeline(1);
  KLClip* clip = place(effect("Gradient KL2 native"), track(p, 0), 0, 2);
  ASSERT_TRUE(clip);

  KLMedia* media = KLMediaCreate(KL_STREAM_AUDIO);
  // The home placeholder must come out expanded: the record is expected to hold tavTestHome()
  // followed by "/takes/one.wav".
  std::snprintf(media->path, sizeof media->path, "<homedir>/takes/one.wav");
  media->t2 = 3.5;
  // The record is refilled with the pattern before each writer, so that values left by the
  // previous writer cannot satisfy the checks.
  KLDNDData r = marked();
  KLDNDDataFromMedia(&r, media);
  EXPECT_EQ(r.kind, uint32_t(KL_DND_MEDIA));
  EXPECT_EQ(std::string(r.media.path), tavTestHome() + "/takes/one.wav");
  EXPECT_EQ(r.media.t2, 3.5);
  EXPECT_EQ(r.media.flags, uint32_t(KL_STREAM_AUDIO));
  // No browser item: drop targets tell a player's media from a bin's by it.
  EXPECT_EQ(r.item, nullptr);
  EXPECT_EQ(r.clip, nullptr);
  EXPECT_EQ(r.effectClass, nullptr);
  EXPECT_EQ(r.reserved, 0u);
  EXPECT_EQ(r.reserved4, 0u);
  std::free(media);

  r = marked();
  KLDNDDataFromClip(&r, clip);
  EXPECT_EQ(r.kind, uint32_t(KL_DND_CLIP));
  EXPECT_EQ(r.clip, clip);
  // The media sits in the record by value, so a clip record has to clear the whole block and not
  // just its path.
  EXPECT_TRUE(zero(&r.media, sizeof r.media));
  EXPECT_EQ(r.clipGroup, nullptr);
  EXPECT_EQ(r.item, nullptr);

  r = marked();
  KLDNDDataFromClipGroup(&r, p);
  EXPECT_EQ(r.kind, uint32_t(KL_DND_CLIP_GROUP));
  EXPECT_EQ(r.clipGroup, p);
  EXPECT_EQ(r.clip, nullptr);
  EXPECT_TRUE(zero(&r.media, sizeof r.media));

  std::unique_ptr<KLDNDObject> o(KLDNDObject::fromClip(clip, nullptr));
  EXPECT_EQ(o->objectName(), "KLDNDObject");
  EXPECT_EQ(o->formats(), QStringList{KL_DND_MIME});
  EXPECT_EQ(o->data(KL_DND_MIME).size(), qsizetype(sizeof(KLDNDData)));
  EXPECT_TRUE(o->pixmap().isNull());
}

TEST_F(DragRecords, DecodeTakesOnlyWholeRecordsOfThisProcess)
{
  KLProject* p = newTimeline(1);
  KLClip* clip = place(effect("Gradient KL2 native"), track(p, 0), 0, 2);
  std::unique_ptr<KLDNDObject> ours(KLDNDObject::fromClip(clip, nullptr));

  KLDNDData r = marked();
  {
    Drop drop(ours.get());
    ASSERT_TRUE(KLDNDObject::decode(&drop.event, &r));
    EXPECT_TRUE(drop.event.isAccepted());
    EXPECT_EQ(r.kind, uint32_t(KL_DND_CLIP));
    EXPECT_EQ(r.clip, clip);
  }

  // The bytes of a record that has just decoded. The cases below cut, lengthen or rewrap them, so
  // a refusal can't be blamed on the record's contents.
  const QByteArray whole = ours->data(KL_DND_MIME);
  struct Case {
    const char* name;
    QByteArray bytes;
    bool foreign;
  } cases[] = {
    {"empty", QByteArray(), false},
    {"short", whole.left(whole.size() - 1), false},
    {"one byte more", whole + QByteArray(1, '\0'), false},
    {"two records", whole + whole, false},
    {"whole record made outside", whole, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case breaks one thing. The first four put bytes of a wrong size into a genuine
    // KLDNDObject, while the foreign one puts the right bytes into a plain QMimeData.
    std::unique_ptr<QMimeData> data(c.foreign ? new QMimeData : KLDNDObject::fromClip(clip, nullptr));
    data->setData(KL_DND_MIME, c.bytes);
    Drop drop(data.get());
    r = marked();
    // Kept for the byte comparison below: a refusal must not leave the caller's record half
    // written.
    const KLDNDData before = r;
    EXPECT_FALSE(KLDNDObject::decode(&drop.event, &r));
    EXPECT_FALSE(drop.event.isAccepted());
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
  }
}

// The Part's pointers would be used after free; the record is refused
// instead once what it names is gone.
TEST_F(DragRecords, DecodeRefusesRecordsWhoseObjectsAreGone)
{
  KLProject* p = newTimeline(1);
  KLClip* clip = place(effect("Gradient KL2 native"), track(p, 0), 0, 2);
  KLProject* group = KLProjectNew();
  KLClip* copy = KLClipCopy(clip, 1); // on no track, as the clipboard holds one
  // Created but not registered, so the memory is valid while decoding still has to refuse it.
  KLEffectClass* unregistered = KLEffectClassNew("dnd-unregistered");
  // An invented address that is only compared and must not be dereferenced.
  auto* item = reinterpret_cast<KLCBItem*>(uintptr_t(0x5000));

  // Starts from an object of this process and swaps in the bytes of the given record, so records
  // built by hand pass the type and size checks and succeed or fail by what they point to.
  auto decodes = [](const KLDNDData& record) {
    std::unique_ptr<KLDNDObject> o(KLDNDObject::fromClip(nullptr, nullptr));
    o->setData(KL_DND_MIME, QByteArray(reinterpret_cast<const char*>(&record), sizeof record));
    Drop drop(o.get());
    KLDNDData out;
    return KLDNDObject::decode(&drop.event, &out);
  };
  KLDNDData onTrack, unplaced, grouped, withClass, withItem;
  KLDNDDataFromClip(&onTrack, clip);
  KLDNDDataFromClip(&unplaced, copy);
  KLDNDDataFromClipGroup(&grouped, group);
  // All other pointers are null, so the effect class alone decides the result.
  std::memset(&withClass, 0, sizeof withClass);
  withClass.kind = KL_DND_EFFECT;
  withClass.effectClass = effect("Gradient KL2 native");
  // The clip in this record is alive, which leaves the item as the only possible reason for a
  // refusal.
  KLDNDDataFromClip(&withItem, clip);
  withItem.item = item;

  EXPECT_TRUE(decodes(onTrack));
  EXPECT_TRUE(decodes(unplaced));
  EXPECT_TRUE(decodes(grouped));
  EXPECT_TRUE(decodes(withClass));
  // Items need the browser's word for it.
  EXPECT_FALSE(decodes(withItem));
  KLDNDSetItemCheck([](const KLCBItem* i) { return i == reinterpret_cast<KLCBItem*>(uintptr_t(0x5000)); });
  EXPECT_TRUE(decodes(withItem));
  KLDNDSetItemCheck([](const KLCBItem*) { return false; });
  EXPECT_FALSE(decodes(withItem));
  // The check is not tied to this test's objects, so it is removed here to keep it from answering
  // in later tests.
  KLDNDSetItemCheck(nullptr);

  withClass.effectClass = unregistered;
  EXPECT_FALSE(decodes(withClass));
  KLEffectClassFree(unregistered);

  {
    KLLocker lock;
    KLClipFree(copy);
    KLProjectFree(group);
  }
  // The records still hold the old addresses. Decoding has to find out that the objects are gone
  // without reading through those pointers.
  EXPECT_FALSE(decodes(unplaced));
  EXPECT_FALSE(decodes(grouped));
  {
    KLLocker lock;
    KLClipFree(clip);
  }
  EXPECT_FALSE(decodes(onTrack));
}

TEST_F(DragRecords, ReplacingTheClipboardDeletesOnlyTheObject)
{
  KLProject* p = newTimeline(1);
  KLClip* clip = place(effect("Gradient KL2 native"), track(p, 0), 0, 2);
  // A QPointer turns null when its object is deleted, which lets the test see the deletion without
  // touching freed memory.
  QPointer<QMimeData> first = KLDNDObject::fromClip(clip, nullptr);
  KLAppClipboardSet(first);
  // The qualified name calls KLTimelineHost's own canPaste, even where the test's host overrides
  // it.
  EXPECT_TRUE(timelines.KLTimelineHost::canPaste());
  // The clipboard owns what it is given. Setting a new object must delete the old one at once,
  // since the next line checks without running the event loop.
  KLAppClipboardSet(KLDNDObject::fromClipGroup(p, nullptr));
  EXPECT_TRUE(first.isNull());
  // The clip and the project live on; the new object still decodes.
  EXPECT_EQ(KLTrackClipAt(track(p, 0), 1.0), clip);
  KLDNDData r;
  EXPECT_TRUE(KLDNDObject::read(KLAppClipboard(), &r));
  EXPECT_EQ(r.clipGroup, p);
  KLAppClipboardSet(nullptr);
  EXPECT_FALSE(timelines.KLTimelineHost::canPaste());
}

TEST_F(DragRecords, PixmapSizes)
{
  // Pictures wider than tall get width 40 and a height to match, even above 30: 100 x 90 gives 90
  // * 40 / 100 = 36. Taller ones get height 30, with fractions cut: 480 * 30 / 640 = 22.5 becomes
  // 22. At 1 x 1000 the width drops to 0, and 30 x 30 is not enlarged.
  struct Case {
    int w, h, ew, eh;
  } cases[] = {
    {640, 480, 40, 30}, {100, 90, 40, 36}, {480, 640, 22, 30}, {720, 576, 40, 32},
    {30, 30, 30, 30},   {41, 40, 40, 39},  {1, 1000, 0, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
    EXPECT_EQ(KLDNDPixmapSize(c.w, c.h), QSize(c.ew, c.eh));
  }
}

TEST_F(DragRecords, MediaPixmapIsTheFrameScaledAndUpright)
{
  // Quadrants: red top left, green top right, blue bottom left, white
  // bottom right.
  QImage still(64, 48, QImage::Format_RGB32);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x)
      still.setPixel(x, y, y < 24 ? (x < 32 ? 0xffff0000 : 0xff00ff00) : (x < 32 ? 0xff0000ff : 0xffffffff));
  const std::string path = tavTestHome() + "/quadrants.png";
  ASSERT_TRUE(still.save(QString::fromStdString(path)));

  std::unique_ptr<KLMedia, decltype(&std::free)> owned(probed(path), &std::free);
  KLMedia* media = owned.get();
  ASSERT_EQ(KLMediaFindStream(media, KL_STREAM_VIDEO), 0);
  std::unique_ptr<KLDNDObject> o(KLDNDObject::fromMedia(media, nullptr));
  const QImage got = o->pixmap().toImage().convertToFormat(QImage::Format_RGB32);
  // 64 x 48 scales to width 40 and height 48 * 40 / 64 = 30.
  ASSERT_EQ(got.size(), QSize(40, 30));
  // For a look: the drag picture beside the test's other shots.
  QDir().mkpath(QDir::tempPath() + "/tavrin-timeline-shots");
  got.scaled(160, 120).save(QDir::tempPath() + "/tavrin-timeline-shots/dragpixmap.png");

  // Against the picture scaled by itself (the module hands the whole
  // frame, bottom-up); a little room for the 8-bit palette.
  const QImage want = still.scaled(40, 30, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  // The largest difference in any one colour channel over all pixels, so a single bad pixel is
  // enough to fail.
  int worst = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      const QRgb a = got.pixel(x, y), b = want.pixel(x, y);
      worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                        std::abs(qBlue(a) - qBlue(b))});
    }
  EXPECT_LE(worst, 16);
  // And against the picture itself: the quadrants where they were.
  EXPECT_EQ(got.pixel(5, 5) & 0xffffff, 0xff0000u);
  EXPECT_EQ(got.pixel(34, 5) & 0xffffff, 0x00ff00u);
  EXPECT_EQ(got.pixel(5, 25) & 0xffffff, 0x0000ffu);
  EXPECT_EQ(got.pixel(34, 25) & 0xffffff, 0xffffffu);
}

TEST_F(DragRecords, MediaWithoutVideoOrFrameHasNoPixmap)
{
  KLMedia* sound = KLMediaCreate(KL_STREAM_AUDIO);
  std::unique_ptr<KLDNDObject> o(KLDNDObject::fromMedia(sound, nullptr));
  EXPECT_TRUE(o->pixmap().isNull());
  KLDNDData r;
  EXPECT_TRUE(KLDNDObject::read(o.get(), &r));
  EXPECT_EQ(r.kind, uint32_t(KL_DND_MEDIA));
  std::free(sound);

  // A video stream whose file is gone: still an object, without a picture.
  KLMedia* gone = KLMediaCreate(KL_STREAM_VIDEO);
  // With a real frame size set, the missing file is what leaves the object without a picture, not
  // an empty size.
  gone->stream[0].width = 320;
  gone->stream[0].height = 240;
  std::snprintf(gone->path, sizeof gone->path, "%s/missing.png", tavTestHome().c_str());
  o.reset(KLDNDObject::fromMedia(gone, nullptr));
  EXPECT_TRUE(o->pixmap().isNull());
  EXPECT_TRUE(KLDNDObject::read(o.get(), &r));
  std::free(gone);
}

// The runner below captures nothing, so it hands what it saw to the test through these globals.
QMimeData* g_dragged = nullptr;
QObject* g_draggedFrom = nullptr;
QSize g_draggedPicture;

TEST_F(DragRecords, EffectsWindowBlockDragsItsClip)
{
  KLProject* p = newTimeline(1);
  KLClip* clip = place(effect("Gradient KL2 native"), track(p, 0), 0, 2);
  // The runner receives the finished QDrag and answers at once with a drop action, so no mouse is
  // needed. It copies the picture's size but keeps only pointers to the data and the source.
  KLDNDSetDragRunner([](QDrag* drag) {
    g_dragged = drag->mimeData();
    g_draggedFrom = drag->source();
    g_draggedPicture = drag->pixmap().size();
    KLDNDData r;
    return KLDNDObject::read(drag->mimeData(), &r) ? Qt::CopyAction : Qt::IgnoreAction;
  });
  QWidget block;
  QPixmap picture(40, 30);
  picture.fill(Qt::darkBlue);
  // Checked first because calling an unset hook would crash instead of failing the test.
  ASSERT_TRUE(KLParamsHooksInForce().dragClip);
  KLParamsHooksInForce().dragClip(&block, clip, picture);
  KLDNDSetDragRunner(nullptr);
  ASSERT_TRUE(dynamic_cast<KLDNDObject*>(g_dragged));
  KLDNDData r;
  ASSERT_TRUE(KLDNDObject::read(g_dragged, &r));
  EXPECT_EQ(r.kind, uint32_t(KL_DND_CLIP));
  EXPECT_EQ(r.clip, clip);
  EXPECT_EQ(static_cast<KLDNDObject*>(g_dragged)->source(), &block);
  EXPECT_EQ(g_draggedFrom, &block);
  EXPECT_EQ(g_draggedPicture, QSize(40, 30));
  // Carries out pending deleteLater() calls while block, the drag's source, still exists. The
  // checks on g_dragged stand before this line because the data may be gone after it.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The timeline window's answer for the in/out segment of its timelines.
class SegmentTimelines : public TestTimelines {
public:
  // Gives the same segment, 2 to 7.5, for whatever widget is asked about.
  bool timeSegment(QWidget*, double* start, double* end) override
  {
    *start = 2;
    *end = 7.5;
    return true;
  }
};

TEST_F(DragRecords, TimelineRecordMakesALinkedSuperclipOverItsSegment)
{
  SegmentTimelines shown;
  KLProject* nested = newTimeline(1);
  shown.show(nested);
  KLDNDData r;
  KLDNDDataFromClipGroup(&r, nested);
  KLLocker lock;
  // The 3 passed here differs from the segment's start on purpose of the checks below: the clip
  // must start at 2, as timeSegment says.
  KLClip* clip = KVClipFromDragRecord(&r, nullptr, 3);
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->cls, KLSuperclipClass());
  EXPECT_EQ(clip->nested, nested);
  EXPECT_EQ(clip->linked, 1);
  EXPECT_DOUBLE_EQ(clip->start, 2);
  EXPECT_DOUBLE_EQ(clip->end, 7.5);
  // The source range equals the clip's own range, so the 5.5 seconds of the nested timeline appear
  // unshifted and at their own speed.
  EXPECT_DOUBLE_EQ(clip->sourceStart, 2);
  EXPECT_DOUBLE_EQ(clip->sourceEnd, 7.5);
  EXPECT_TRUE(nested->flags & KL_PROJECT_SHARED);
  // Linked, not owned: freeing the clip leaves the timeline.
  KLClipFree(clip);
  EXPECT_EQ(track(nested, 0)->project, nested);
}

} // namespace
