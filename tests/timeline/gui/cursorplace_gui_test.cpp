// Placing a record at the current time of the timeline window, as a drop on
// the preview and the bin's "Place to the timeline" do: each placing is one
// undo step of the window, titled as its drop, so that undoing a later edit
// keeps the placed clips and undoing the placing takes away only them.
#include "openwindow.h"

#include "core/klformats.h"
#include "core/klhistory.h"
#include "core/klmedia.h"
#include "shell/kldndobject.h"
#include "timeline/kvgroups.h"
#include "timeline/kvstorydlg_gui.h"

#include <QApplication>
#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

class CursorPlace : public body::OpenWindowTest {
protected:
  groups::GroupFixture& open(const char* text) { return openInWindow(text); }

  // The groups of the window's current timeline, oldest first, with their
  // lane clips' spans: "V[0-4, 10-14] A[]".
  std::string picture() const
  {
    KLProject* p = window->currentProject();
    std::vector<KLTrack*> heads;
    KLLocker lock;
    for (KLTrack* t = p ? p->tracks : nullptr; t; t = t->next)
      if (t->kind == KL_TRACK_MIXING) heads.insert(heads.begin(), t);
    std::string out;
    for (KLTrack* h : heads) {
      out += std::string(out.empty() ? "" : " ") + (h->content == KL_CONTENT_SOUND ? "A[" : "V[");
      for (KLClip* c = KVGroupNextClip(h, nullptr); c; c = KVGroupNextClip(h, c))
        out += (out.back() == '[' ? "" : ", ") + groups::fmt(c->start) + "-" + groups::fmt(c->end);
      out += "]";
    }
    return out;
  }
  std::u16string lastStep() const
  {
    const char16_t* t = window->historyObject.stepTitle(0);
    return t ? std::u16string(t) : std::u16string();
  }
  int steps() const { return window->historyObject.stepNumber(); }

  // Places the record a drag object carries at t.
  KLClip* placeAt(double t, const QMimeData* drag)
  {
    KLDNDData r;
    EXPECT_TRUE(KLDNDObject::read(drag, &r));
    window->previewSetTime(t);
    return window->PlaceClipOnCursor(&r);
  }
};

TEST_F(CursorPlace, APlacingIsOneUndoStepThatALaterEditKeeps)
{
  groups::GroupFixture& g = open("video\nclip c1 V1 A 0 4");
  std::unique_ptr<KLDNDObject> drag(KLDNDObject::fromClip(g["c1"], nullptr));

  const int before = steps();
  ASSERT_TRUE(placeAt(10, drag.get()));
  EXPECT_EQ(steps() - before, 1);
  EXPECT_EQ(lastStep(), u"Drop grp-media clip");
  window->current->area->AddVideoTrack();
  ASSERT_EQ(lastStep(), u"Add video track");
  ASSERT_EQ(picture(), "V[0-4, 10-14] V[]");

  struct Move {
    int count;
    const char* picture;
    const char16_t* step;
  } moves[] = {
      {-1, "V[0-4, 10-14]", u"Drop grp-media clip"}, // the later edit goes, the placed clip stays
      {-1, "V[0-4]", nullptr},                       // then the placed clip, and only it
      {1, "V[0-4, 10-14]", u"Drop grp-media clip"},
      {1, "V[0-4, 10-14] V[]", u"Add video track"},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(m.picture);
    ASSERT_EQ(window->historyObject.go(m.count), 1);
    EXPECT_EQ(picture(), m.picture);
    if (m.step) {
      EXPECT_EQ(lastStep(), m.step);
    }
  }
}

// Every kind of record is titled as its drop onto the clip area; a record
// that places nothing adds no step.
TEST_F(CursorPlace, EachKindIsTitledAsItsDrop)
{
  const std::string still = tavTestHome() + "/placed.png";
  QImage image(64, 48, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  ASSERT_TRUE(image.save(QString::fromStdString(still)));
  std::unique_ptr<KLMedia, decltype(&std::free)> media(KLMediaCreate(0), &std::free);
  char name[KL_PATH_MAX];
  std::snprintf(name, sizeof name, "%s", still.c_str());
  KLMediaAttr(media.get(), 0, 1, "fullfname", name, nullptr, nullptr);
  ASSERT_TRUE(KLInputFormatFindByMedia(nullptr, media.get()));
  std::unique_ptr<KLMedia, decltype(&std::free)> geometry(KLMediaCreate(KL_STREAM_GEOMETRY), &std::free);

  groups::GroupFixture& g = open("video\naudio\nclip c1 V1 A 0 4");
  // A clip group places the timeline of another tab.
  groups::GroupFixture other("video\nclip o1 V1 A 0 2");
  window->addTimeline(other.project(), false);

  struct Case {
    const char* what;
    std::unique_ptr<KLDNDObject> drag;
    const char16_t* title; // null: nothing placed, no step
  } cases[] = {
      {"still", std::unique_ptr<KLDNDObject>(KLDNDObject::fromMedia(media.get(), nullptr)), u"Drop placed.png"},
      {"clip", std::unique_ptr<KLDNDObject>(KLDNDObject::fromClip(g["c1"], nullptr)), u"Drop grp-media clip"},
      {"clip group", std::unique_ptr<KLDNDObject>(KLDNDObject::fromClipGroup(other.project(), nullptr)),
       u"Drop timeline"},
      {"its own timeline", std::unique_ptr<KLDNDObject>(KLDNDObject::fromClipGroup(g.project(), nullptr)), nullptr},
      {"geometry", std::unique_ptr<KLDNDObject>(KLDNDObject::fromMedia(geometry.get(), nullptr)), nullptr},
  };
  double t = 10;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = steps();
    const std::string was = picture();
    const bool placed = placeAt(t, c.drag.get()) != nullptr;
    EXPECT_EQ(placed, c.title != nullptr);
    if (c.title) {
      EXPECT_EQ(steps() - before, 1);
      EXPECT_EQ(lastStep(), c.title);
    } else {
      EXPECT_EQ(steps(), before);
      EXPECT_EQ(picture(), was);
    }
    t += 10;
  }
}

} // namespace
