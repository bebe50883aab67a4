// Drops onto the clip area of the real timeline window: drag-enter, drag-move
// and drop events with records of this process, what the area proposes and
// draws, what each drop builds and the one undo step it adds; and placing a
// record at the current time.
#include "windowfixture.h"

#include "shell/klasker.h"
#include "shell/klfacade.h"
#include "core/klhistory.h"
#include "core/kleffect.h"
#include "core/klmedia.h"
#include "core/klprojectfile.h"
#include "shell/kldndobject.h"
#include "timeline/kvclips.h"
#include "timeline/kvdrop.h"
#include "timeline/kvgroups.h"
#include "timeline/kvstorydlg_gui.h"
#include "widgets/klnumber_gui.h"
#include "core/klformats.h"
#include "tests/support/command.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <cstring>
#include <sstream>
#include <vector>

namespace {

// A drag object for an effect class, as the browser's Effects tab makes one.
class EffectDrag : public KLDNDObject {
public:
  explicit EffectDrag(KLEffectClass* cls) : KLDNDObject(record(cls), nullptr) {}

private:
  static KLDNDData record(KLEffectClass* cls)
  {
    KLDNDData r;
    std::memset(&r, 0, sizeof r);
    r.kind = KL_DND_EFFECT;
    r.effectClass = cls;
    return r;
  }
};

// Test media only this test's classes take: a video and a sound source.
constexpr const char* kMediaPath = "/drop-gui/clip.avi";
int probeOurs(KLInstance*, KLMedia* media) { return std::strcmp(media->path, kMediaPath) == 0; }
int initByMedia(KLInstance*, KLMedia*) { return 1; }
void mediaClasses()
{
  static const bool made = [] {
    for (auto [sign, renders] : {std::pair{"dropgui-video", 'v'}, std::pair{"dropgui-sound", 'a'}}) {
      KLEffectClass* c = registeredClass(sign, 0, renders);
      c->Probe = probeOurs;
      c->InitByMedia = initByMedia;
    }
    return true;
  }();
  (void)made;
}
std::unique_ptr<KLDNDObject> mediaDrag(uint32_t streams, double t0, double t2)
{
  KLMedia* m = KLMediaCreate(streams);
  std::snprintf(m->path, sizeof m->path, "%s", kMediaPath);
  m->t0 = t0;
  m->t2 = t2;
  m->end = t2 + 100;
  std::unique_ptr<KLDNDObject> d(KLDNDObject::fromMedia(m, nullptr));
  std::free(m);
  return d;
}

} // namespace

class AreaDrops : public body::WindowTest {
protected:
  void SetUp() override
  {
    WindowTest::SetUp();
    KLAskerSet(&asker);
    openWindow();
    mediaClasses();
  }
  void TearDown() override
  {
    delete window;
    KLHistoryInstall(&savedHistory);
    KLAskerSet(nullptr);
    KLStartup().timelineHost = nullptr;
    WindowTest::TearDown();
  }

  // The timeline of the text in the window, in a mode, the clip area showing
  // [0, 20] (until the timeline's extent changes).
  groups::GroupFixture& open(const char* text, int mode)
  {
    groups::GroupFixture& fx = build(text);
    projects.clear(); // the window owns it now
    window->addTimeline(fx.project(), true);
    window->show();
    window->current->SetMode(mode);
    area()->SetTimeSegment(0, 20);
    QApplication::processEvents();
    EXPECT_EQ(window->historyObject.Init(), 1);
    return fx;
  }
  KVStoryTracks2* area() const { return window->current->area; }

  // The middle of the lanes row of the n-th group from the oldest.
  QPoint at(double t, int group)
  {
    const auto rows = areaRows(*area());
    return {area()->timeToX(t), rows[size_t(group)].first + 4};
  }

  // Enter and move; whether the area took the move.
  bool drag(const QMimeData* data, QPoint pos, Qt::KeyboardModifiers mods = Qt::NoModifier)
  {
    QDragEnterEvent enter(pos, Qt::CopyAction, data, Qt::LeftButton, mods);
    enter.setAccepted(false);
    QCoreApplication::sendEvent(area(), &enter);
    if (!enter.isAccepted()) return false;
    QDragMoveEvent move(pos, Qt::CopyAction, data, Qt::LeftButton, mods);
    move.setAccepted(false);
    QCoreApplication::sendEvent(area(), &move);
    return move.isAccepted();
  }
  void drop(const QMimeData* data, QPoint pos)
  {
    QDropEvent ev(pos, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    ev.setAccepted(false);
    QCoreApplication::sendEvent(area(), &ev);
  }
  // Drag to the point and drop there; the undo title added, or "".
  std::string dragDrop(const QMimeData* data, QPoint pos)
  {
    const int before = window->historyObject.stepNumber();
    EXPECT_TRUE(drag(data, pos));
    drop(data, pos);
    EXPECT_EQ(area()->mouseState, 0);
    EXPECT_EQ(area()->dropFeedback().type, 0);
    const int added = window->historyObject.stepNumber() - before;
    EXPECT_LE(added, 1);
    if (added != 1) return "";
    return QString::fromStdU16String(window->historyObject.stepTitle(0)).toStdString();
  }

  body::Answers asker;
};

TEST_F(AreaDrops, MediaWithVideoAndSoundMakesASoundGroup)
{
  groups::GroupFixture& fx = open("video", KV_MODE_FILL);
  auto media = mediaDrag(KL_STREAM_VIDEO | KL_STREAM_AUDIO, 0, 3);
  const QPoint pos = at(5, 0);
  ASSERT_TRUE(drag(media.get(), pos));
  const KVDropFeedback f = area()->dropFeedback();
  EXPECT_EQ(f.type, 4);
  EXPECT_EQ(f.target, fx.head("V1"));
  EXPECT_EQ(f.companion, nullptr);
  EXPECT_TRUE(f.bar);
  EXPECT_NEAR(f.end - f.start, 3, 1e-9);

  // The two-pixel bar under the last group, where the sound group will go.
  const QImage shot = area()->grab().toImage();
  ASSERT_TRUE(shot.save(body::shotPath("drop_sound_bar")));
  const int below = areaRows(*area()).back().second + 8;
  const int x = (area()->timeToX(f.start) + area()->timeToX(f.end)) / 2;
  EXPECT_EQ(shot.pixel(x, below), qRgb(255, 255, 255));
  EXPECT_EQ(shot.pixel(x, below + 1), qRgb(255, 255, 255));
  EXPECT_NE(shot.pixel(x, below + 2), qRgb(255, 255, 255));

  drop(media.get(), pos);
  EXPECT_EQ(QString::fromStdU16String(window->historyObject.stepTitle(0)), "Drop clip.avi");
  KLTrack* a1 = fx.head("A1");
  ASSERT_TRUE(a1);
  KLClip* v = KVGroupLaneA(fx.head("V1"))->clips;
  KLClip* s = KVGroupLaneA(a1)->clips;
  ASSERT_TRUE(v && s);
  EXPECT_NEAR(v->start, f.start, 1e-9);
  EXPECT_NEAR(s->start, v->start, 1e-9);
  EXPECT_NEAR(s->end, v->end, 1e-9);
  EXPECT_EQ(KVClipRecord(v)->linkNumber, s->number);
  EXPECT_EQ(KVClipRecord(s)->linkNumber, v->number);
  EXPECT_TRUE(KVClipRecord(s)->iconMode & KV_ICONS_WAVEFORM);
  EXPECT_GROUPS_SOUND(fx.project());
}

// The clips come from another window (the Browser); once they are dropped
// the keyboard is the timeline window's, so the space bar plays them at once.
TEST_F(AreaDrops, ADropGivesTheTimelineWindowTheKeyboard)
{
  open("video", KV_MODE_FILL);
  QLineEdit browser;
  browser.show();
  QApplication::setActiveWindow(&browser);
  browser.setFocus();
  QApplication::processEvents();
  ASSERT_EQ(QApplication::focusWidget(), &browser);
  auto media = mediaDrag(KL_STREAM_VIDEO, 0, 3);
  EXPECT_EQ(dragDrop(media.get(), at(5, 0)), "Drop clip.avi");
  // The window system hands the activation over as an event of its own.
  auto focused = [this] { return QApplication::focusWidget() && window->isAncestorOf(QApplication::focusWidget()); };
  ASSERT_TRUE(QTest::qWaitFor(focused, 5000));
  QWidget* focus = QApplication::focusWidget();
  std::vector<int> played;
  const auto bound = window->previewKeys;
  window->previewKeys = [&](int key, bool) { played.push_back(key); };
  QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
  QApplication::sendEvent(focus, &space);
  EXPECT_EQ(played, std::vector<int>{Qt::Key_Space});
  window->previewKeys = bound;
}

TEST_F(AreaDrops, ClipDropsByMode)
{
  groups::GroupFixture source("video\nclip src V1 A 0 2");
  projects.push_back(source.project());
  std::unique_ptr<KLDNDObject> d(KLDNDObject::fromClip(source["src"], nullptr));

  // Insert mode lands on the nearer edge of the clip under the pointer and
  // pushes what follows by the clip's length.
  groups::GroupFixture& fx = open("video\nclip c1 V1 A 0 4\nclip c2 V1 B 4 8", KV_MODE_INSERT);
  EXPECT_EQ(dragDrop(d.get(), at(3.2, 0)), "Drop grp-media clip");
  EXPECT_EQ(fx.picture("V1"), "A[c1 0-4, c2 6-10] B[? 4-6] T[]");
  EXPECT_GROUPS_SOUND(fx.project());
  window->removeAllTimelines();

  // Overwrite mode starts 30 pixels left of the pointer and splits the clip.
  groups::GroupFixture& ov = open("video\nclip c1 V1 A 0 12", KV_MODE_OVERWRITE);
  const QPoint pos(area()->timeToX(6) + 30, at(6, 0).y());
  ASSERT_TRUE(drag(d.get(), pos));
  const double s = area()->dropFeedback().start;
  EXPECT_NEAR(s, 6, 0.2);
  drop(d.get(), pos);
  std::vector<KLClip*> a;
  for (KLClip* c = ov.lane("V1", 'A')->clips; c; c = c->next) a.push_back(c);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_NEAR(a[0]->end, s, 1e-9);
  EXPECT_NEAR(a[1]->start, s + 2, 1e-9);
  EXPECT_NEAR(a[1]->end, 12, 1e-9);
  KLClip* n = ov.lane("V1", 'B')->clips;
  ASSERT_TRUE(n);
  EXPECT_NEAR(n->start, s, 1e-9);
  EXPECT_GROUPS_SOUND(ov.project());
}

TEST_F(AreaDrops, TransitionAtACut)
{
  KLEffectClass* trans = groups::classes().transition;
  EffectDrag d(trans);
  // c1 has 5 s of footage after its out point, c2 5 s before its in point.
  groups::GroupFixture& fx = open("video\nclip c1 V1 A 0 5 0 0 5 10\nclip c2 V1 B 5 10 0 5 10 10", KV_MODE_FILL);
  ASSERT_TRUE(drag(&d, at(5.2, 0)));
  EXPECT_EQ(area()->dropFeedback().type, 2);
  EXPECT_DOUBLE_EQ(area()->dropFeedback().cut, 5);
  drop(&d, at(5.2, 0));
  EXPECT_EQ(QString::fromStdU16String(window->historyObject.stepTitle(0)), "Drop transition grp-trans");
  KLClip* t = fx.head("V1")->clips;
  ASSERT_TRUE(t);
  EXPECT_LT(t->start, 5);
  EXPECT_GT(t->end, 5);
  EXPECT_DOUBLE_EQ(KVClipRecord(t)->cutTime, 5);
  EXPECT_EQ(KLClipInputTrack(t, 0), KVGroupOutputA(fx.head("V1")));
  EXPECT_EQ(KLClipInputTrack(t, 1), KVGroupOutputB(fx.head("V1")));
  EXPECT_GROUPS_SOUND(fx.project());
}

TEST_F(AreaDrops, TransitionWithoutFootageAsks)
{
  EffectDrag d(groups::classes().transition);
  // Both clips use all their media: "Move second clip" pulls c2's end in.
  groups::GroupFixture& fx = open("video\nclip c1 V1 A 0 5 0 0 5 5\nclip c2 V1 B 5 10 0 0 5 5", KV_MODE_FILL);
  asker.answers = {1};
  ASSERT_TRUE(drag(&d, at(5.1, 0)));
  drop(&d, at(5.1, 0));
  ASSERT_EQ(asker.texts.size(), 1);
  EXPECT_EQ(asker.captions[0], "Drop transition");
  EXPECT_EQ(asker.texts[0], "Insufficient footage to make transition");
  EXPECT_EQ(asker.buttons[0], QStringList({"Move first clip", "Move second clip", "Cancel"}));
  KLClip* t = fx.head("V1")->clips;
  ASSERT_TRUE(t);
  EXPECT_NEAR(t->end, 5, 1e-9);
  EXPECT_GE(t->start, 4 - 1e-9);
  EXPECT_GROUPS_SOUND(fx.project());

  // "Move first clip": c1 moves a second later, its media shifted to keep
  // its end at the media end, and the transition starts at the cut.
  window->removeAllTimelines();
  asker.buttons.clear();
  asker.answers = {0};
  groups::GroupFixture& first = open("video\nclip c1 V1 A 0 5 0 0 5 5\nclip c2 V1 B 5 10 0 0 5 5", KV_MODE_FILL);
  EXPECT_EQ(dragDrop(&d, at(5.1, 0)), "Drop transition grp-trans");
  ASSERT_EQ(asker.buttons.size(), 1u);
  EXPECT_EQ(asker.buttons[0][0], "Move first clip");
  EXPECT_EQ(first.picture("V1"), "A[c1 1-6] B[c2 5-10] T[? 5-6 @5 A>B]");
  double ms = -1, in = -1, out = -1, me = -1;
  ASSERT_TRUE(KVClipMediaLimits(first["c1"], &ms, &in, &out, &me));
  EXPECT_NEAR(in, 0, 1e-9);
  EXPECT_NEAR(out, 5, 1e-9);
  EXPECT_GROUPS_SOUND(first.project());

  // Clips without any media to spare: no frame fits.
  window->removeAllTimelines();
  asker.texts.clear();
  groups::GroupFixture& none = open("video\nclip c1 V1 A 0 5 0 0 0.01 0.01\nclip c2 V1 B 5 10 0 0 0.01 0.01",
                                    KV_MODE_FILL);
  const int steps = window->historyObject.stepNumber();
  ASSERT_TRUE(drag(&d, at(5.1, 0)));
  drop(&d, at(5.1, 0));
  EXPECT_EQ(asker.texts, QStringList({"Transition can't be placed there"}));
  EXPECT_EQ(none.picture("V1"), "A[c1 0-5] B[c2 5-10] T[]");
  EXPECT_EQ(window->historyObject.stepNumber(), steps);
}

// The time tip tells where a drop lands; a question about a transition that
// has no room takes its place rather than showing beside a range of no length.
TEST_F(AreaDrops, ATransitionWithoutRoomAsksWithoutTheTimeTip)
{
  struct TipWatch : body::Answers {
    using Answers::Answers;
    KVStoryTracks2* area = nullptr;
    std::vector<bool> tipShown;
    int ask(Kind kind, QWidget* parent, const QString& caption, const QString& text, const QStringList& b, int d,
            int e) override
    {
      tipShown.push_back(area->tip() && area->tip()->isVisible());
      return Answers::ask(kind, parent, caption, text, b, d, e);
    }
  } watch(2);
  KLAskerSet(&watch);
  EffectDrag d(groups::classes().transition);
  const struct {
    const char* text;  // the two clips, with their footage
    const char* asked;
  } cases[] = {
      {"video\nclip c1 V1 A 0 5 0 0 5 5\nclip c2 V1 B 5 10 0 0 5 5", "Insufficient footage to make transition"},
      {"video\nclip c1 V1 A 0 5 0 0 0.01 0.01\nclip c2 V1 B 5 10 0 0 0.01 0.01", "Transition can't be placed there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    window->removeAllTimelines();
    watch.texts.clear();
    watch.tipShown.clear();
    open(c.text, KV_MODE_FILL);
    watch.area = area();
    ASSERT_TRUE(drag(&d, at(5.1, 0)));
    ASSERT_TRUE(area()->tip());
    EXPECT_TRUE(area()->tip()->isVisible());
    drop(&d, at(5.1, 0));
    EXPECT_EQ(watch.texts, QStringList({c.asked}));
    EXPECT_EQ(watch.tipShown, std::vector<bool>({false}));
    EXPECT_EQ(area()->tip(), nullptr);
  }
  KLAskerSet(&asker);
}

TEST_F(AreaDrops, TransitionProposals)
{
  EffectDrag d(groups::classes().transition);
  struct Case {
    const char* what;
    const char* text;
    double u;
    int group;
    double start, end;
    const char* picture; // of the group dropped on, the newest
  } cases[] = {
      {"fade out over the older group's clip", "video\nclip o V1 A 3 8\nvideo\nclip c1 V2 A 0 5 0 0 5 10", 5.2, 1, 3,
       5, "A[c1 0-5] B[] T[? 3-5 @5 A>U]"},
      {"an older clip from before the outgoing one is no reason",
       "video\nclip o V1 A 0 8\nvideo\nclip c1 V2 A 1 5 0 0 4 10", 5.2, 1, 4, 6, "A[c1 1-6] B[] T[? 4-6 @5 A>U]"},
      {"fade in over the older group's clip", "video\nclip o V1 A 3 8\nvideo\nclip c2 V2 A 5 10 0 5 10 10", 4.9, 1, 5,
       8, "A[c2 5-10] B[] T[? 5-8 @5 U>A]"},
      {"an older clip outlasting the incoming one is no reason",
       "video\nclip o V1 A 3 12\nvideo\nclip c2 V2 A 5 10 0 5 10 10", 4.9, 1, 4, 6, "A[c2 4-10] B[] T[? 4-6 @5 U>A]"},
      // 0.51 s after the out point: the start rounded up to 3.52 would need
      // 0.52 s, so it goes a frame back and the length stays 2 s.
      {"a frame back when the footage cannot cover the rounding",
       "video\nclip c1 V1 A 0 5 0 0 5 5.51\nclip c2 V1 B 5 10 0 5 10 10", 5.1, 0, 3.48, 5.48,
       "A[c1 0-5.48] B[c2 3.48-10] T[? 3.48-5.48 @5 A>B]"},
      {"the clip before the incoming one holds the start",
       "video\nclip c1 V1 A 0 4.6\nclip c2 V1 B 5 10 0 5 10 10", 5.2, 0, 4.6, 6.6,
       "A[c1 0-4.6] B[c2 4.6-10] T[? 4.6-6.6 @5 ->B]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    groups::GroupFixture& fx = open(c.text, KV_MODE_FILL);
    ASSERT_TRUE(drag(&d, at(c.u, c.group)));
    const KVDropFeedback f = area()->dropFeedback();
    EXPECT_EQ(f.type, 2);
    EXPECT_NEAR(f.start, c.start, 1e-9);
    EXPECT_NEAR(f.end, c.end, 1e-9);
    drop(&d, at(c.u, c.group));
    EXPECT_EQ(fx.picture(c.group ? "V2" : "V1"), c.picture);
    EXPECT_GROUPS_SOUND(fx.project());
    window->removeAllTimelines();
  }
  EXPECT_TRUE(asker.texts.isEmpty());
}

TEST_F(AreaDrops, TransitionAtTheLastEndFadesIntoTheUnderlay)
{
  EffectDrag d(groups::classes().transition);
  groups::GroupFixture& fx = open("video\nclip c1 V1 A 0 5 0 0 5 10", KV_MODE_FILL);
  ASSERT_TRUE(drag(&d, at(5, 0)));
  drop(&d, at(5, 0));
  KLClip* t = fx.head("V1")->clips;
  ASSERT_TRUE(t);
  EXPECT_EQ(KLClipInputTrack(t, 0), KVGroupOutputA(fx.head("V1")));
  EXPECT_EQ(KLClipInputTrack(t, 1), KVGroupUnderlay(fx.head("V1")));
}

TEST_F(AreaDrops, FilterOnAClip)
{
  EffectDrag d(groups::classes().filter);
  groups::GroupFixture& fx = open("video\nclip c1 V1 A 0 5\nclip c2 V1 B 5 10\ntrans t V1 4 6 5 A B", KV_MODE_FILL);
  ASSERT_TRUE(drag(&d, at(2, 0)));
  EXPECT_EQ(area()->dropFeedback().type, 1);
  drop(&d, at(2, 0));
  EXPECT_EQ(QString::fromStdU16String(window->historyObject.stepTitle(0)).left(21), "Add filter grp-filter");
  EXPECT_EQ(fx.picture("V1"), "A[c1 0-5] A+[? 0-5] B[c2 5-10] T[t 4-6 @5 A>B]");
  EXPECT_GROUPS_SOUND(fx.project());
}

// A drop aims where a click would: every row of the area gives the group
// and clip the mouse editing's hit test gives.
TEST_F(AreaDrops, DropsAimByTheClipAreaHitTest)
{
  EffectDrag d(groups::classes().filter);
  groups::GroupFixture& fx =
      open("video\nclip o V1 A 0 12\nvideo\nclip c1 V2 A 0 5\nfilter f1 V2 A 0 5\nclip c2 V2 B 5 10\n"
           "trans t V2 4 6 5 A B\nfilter ft V2 H 4 6",
           KV_MODE_FILL);
  const int bottom = areaRows(*area()).back().second + 12;
  int filters = 0, transitions = 0, lanes = 0;
  for (double t : {2.0, 4.5, 8.0}) {
    for (int y = 0; y < bottom; ++y) {
      const QPoint pos(area()->timeToX(t), y);
      const KVHit hit = area()->hitTest(pos.x(), pos.y());
      const bool took = drag(&d, pos);
      const KVDropFeedback f = area()->dropFeedback();
      SCOPED_TRACE(testing::Message() << "t " << t << " y " << y);
      EXPECT_EQ(f.under, took ? hit.clip : nullptr);
      if (hit.clip) {
        EXPECT_TRUE(took);
        EXPECT_EQ(f.type, 1);
        EXPECT_EQ(f.target, hit.head);
        filters += hit.clip->track->kind == KL_TRACK_FILTER;
        transitions += hit.clip->track->kind == KL_TRACK_MIXING;
        lanes += hit.clip->track->kind == KL_TRACK_ORDINARY;
      } else if (took) {
        EXPECT_EQ(f.target, hit.head ? hit.head : fx.head("V2"));
      }
    }
  }
  // Every kind of row was met.
  EXPECT_GT(filters, 0);
  EXPECT_GT(transitions, 0);
  EXPECT_GT(lanes, 0);

  // Dropped on f1's row, the new filter goes over f1, not under it.
  int y = areaRows(*area())[1].first;
  while (area()->hitTest(area()->timeToX(2), y).clip != fx["f1"] && y < bottom) ++y;
  ASSERT_LT(y, bottom);
  EXPECT_EQ(dragDrop(&d, QPoint(area()->timeToX(2), y)).substr(0, 21), "Add filter grp-filter");
  EXPECT_EQ(fx.picture("V2"), "A[c1 0-5] A+[f1 0-5] A++[? 0-5] B[c2 5-10] T[t 4-6 @5 A>B]");
  EXPECT_GROUPS_SOUND(fx.project());
}

TEST_F(AreaDrops, CtrlSwitchesTheSnapOff)
{
  EffectDrag d(groups::classes().media);
  open("video\nclip c1 V1 A 0 5", KV_MODE_OVERWRITE);
  // 30 pixels left of the pointer lands a few pixels after c1's end.
  const QPoint pos(area()->timeToX(5) + 33, at(5, 0).y());
  ASSERT_TRUE(drag(&d, pos));
  EXPECT_NEAR(area()->dropFeedback().start, 5, 1e-9);
  ASSERT_TRUE(drag(&d, pos, Qt::ControlModifier));
  EXPECT_GT(area()->dropFeedback().start, 5.01);
}

TEST_F(AreaDrops, RefusedRecordsChangeNothing)
{
  groups::GroupFixture& fx = open("video\nclip c1 V1 A 0 5", KV_MODE_FILL);
  std::unique_ptr<KLDNDObject> self(KLDNDObject::fromClipGroup(fx.project(), nullptr));
  EXPECT_FALSE(drag(self.get(), at(7, 0)));
  auto geometry = mediaDrag(KL_STREAM_GEOMETRY, 0, 0);
  EXPECT_FALSE(drag(geometry.get(), at(7, 0)));
  EXPECT_EQ(fx.picture("V1"), "A[c1 0-5] B[] T[]");
  EXPECT_EQ(area()->mouseState, 0);
}

TEST_F(AreaDrops, PlaceClipOnCursorInEachMode)
{
  struct Case {
    int mode;
    const char* picture;
  } cases[] = {
      {KV_MODE_FILL, "A[c1 0-4] B[? 4-5] T[]"},
      {KV_MODE_INSERT, "A[c1 0-2, ? 3-5] B[? 2-3] T[]"},
      {KV_MODE_OVERWRITE, "A[c1 0-2, ? 3-4] B[? 2-3] T[]"},
  };
  EXPECT_EQ(window->PlaceClipOnCursor(nullptr), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    groups::GroupFixture& fx = open("video\nclip c1 V1 A 0 4", c.mode);
    window->current->setCurrentTime(c.mode == KV_MODE_FILL ? 4 : 2);
    auto still = mediaDrag(KL_STREAM_VIDEO, 0, 0);
    KLDNDData r;
    ASSERT_TRUE(KLDNDObject::read(still.get(), &r));
    ASSERT_TRUE(window->PlaceClipOnCursor(&r));
    EXPECT_EQ(fx.picture("V1"), c.picture);
    EXPECT_GROUPS_SOUND(fx.project());
    window->removeAllTimelines();
  }
}

// What was dropped, as the render engine shows it: red on lane A and a
// blue-to-green gradient on lane B meet at 5; Band Push dropped at the cut,
// Blur dropped on the gradient.
TEST_F(AreaDrops, DroppedTransitionAndFilterRender)
{
  using e2e::Frame;
  const int w = 64, h = 48;
  groups::GroupFixture& fx = open("video", KV_MODE_FILL);
  KLTrack* head = fx.head("V1");
  KLClip *red = nullptr, *gradient = nullptr;
  {
    KLLocker lock;
    red = KVClipNewOnTrack(e2e::effect("SolidColor KL2 native"), KVGroupLaneA(head), 0, 5);
    gradient = KVClipNewOnTrack(e2e::effect("Gradient KL2 native"), KVGroupLaneB(head), 5, 10);
    ASSERT_TRUE(red && gradient);
    e2e::setColor(red, "Color", 255, 0, 0);
    e2e::setConst(red, "Alpha", 1.0);
    e2e::setInt(gradient, "Type", 0);
    e2e::setConst(gradient, "Angle", 0.0);
    e2e::setColor(gradient, "Color1", 0, 0, 255);
    e2e::setColor(gradient, "Color2", 0, 255, 0);
    e2e::setConst(gradient, "Alpha1", 1.0);
    e2e::setConst(gradient, "Alpha2", 1.0);
  }
  area()->update();
  QApplication::processEvents();

  EffectDrag blurDrag(KLEffectFindByName("Blur"));
  const std::string blurTitle = dragDrop(&blurDrag, at(8, 0));
  EXPECT_EQ(blurTitle.substr(0, 15), "Add filter Blur");
  KLClip* blur = KLTrackClipAt(KVGroupLaneB(head)->prev, 8);
  ASSERT_TRUE(blur);
  e2e::setConst(blur, "Blurriness", 1.0);

  EffectDrag pushDrag(KLEffectFindByName("Band Push"));
  EXPECT_EQ(dragDrop(&pushDrag, at(5.1, 0)), "Drop transition Band Push");
  KLClip* push = head->clips;
  ASSERT_TRUE(push);
  // As long as the clips' footage allows, around the cut.
  EXPECT_LT(push->start, 5);
  EXPECT_GT(push->end, 5);
  EXPECT_DOUBLE_EQ(KVClipRecord(push)->cutTime, 5);
  EXPECT_EQ(KLClipInputTrack(push, 1), blur->track);
  EXPECT_GROUPS_SOUND(fx.project());

  KLLocker lock;
  const Frame first = e2e::render(head, push->start, w, h);
  const Frame outgoing = e2e::render(KVGroupLaneA(head), push->start, w, h);
  const Frame last = e2e::render(head, push->end - 2 * KL_TIME_EPS, w, h);
  const Frame incoming = e2e::render(blur->track, push->end - 2 * KL_TIME_EPS, w, h);
  const Frame blurred = e2e::render(head, 8, w, h);
  const Frame plain = e2e::render(KVGroupLaneB(head), 8, w, h);
  for (const Frame* f : {&first, &outgoing, &last, &incoming, &blurred, &plain}) ASSERT_EQ(f->result, 1) << f->error;
  EXPECT_EQ(first.px(w / 2, h / 2), 0xFFFF0000u);
  EXPECT_TRUE(first == outgoing) << "the outgoing clip at the transition's start";
  // The last instant inside the push leaves at most one column of red.
  int differ = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) differ += last.px(x, y) != incoming.px(x, y);
  EXPECT_LE(differ, h);
  EXPECT_FALSE(blurred == plain) << "the clip under the filter comes out blurred";
}

// Files dragged from a file manager ("text/uri-list") come in through the
// program's add, as its Add button brings them, and are placed one after
// another from where the drop shows; what is not a local file is left out.
TEST_F(AreaDrops, FilesFromAFileManagerArePlacedInTurn)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  auto make = [&dir](const char* name, const char* seconds) {
    const std::string path = dir.filePath(QString::fromUtf8(name)).toStdString();
    int status = -1;
    command::run(std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=96x64:rate=25 -t ") + seconds +
                     " -c:v libx264 -preset ultrafast -pix_fmt yuv420p " + command::quoted(path),
                 &status);
    EXPECT_EQ(status, 0) << name;
    return QString::fromStdString(path);
  };
  const QString one = make("one.mp4", "1"), two = make("two.mp4", "2");
  QStringList given;
  KVSetFileAdder([&given](const QStringList& paths) {
    given = paths;
    std::vector<KLMedia> added;
    for (const QString& p : paths) {
      KLMedia m;
      std::memset(&m, 0, sizeof m);
      qstrncpy(m.path, QFile::encodeName(p).constData(), sizeof m.path);
      if (KLInputFormatFindByMedia(nullptr, &m)) added.push_back(m);
    }
    return added;
  });
  groups::GroupFixture& fx = open("video", KV_MODE_FILL);
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile(one), QUrl(QStringLiteral("https://example.com/three.mp4")),
                 QUrl::fromLocalFile(two), QUrl::fromLocalFile(dir.path())});
  const QPoint pos = at(5, 0);
  ASSERT_TRUE(drag(&files, pos));
  const KVDropFeedback f = area()->dropFeedback();
  EXPECT_EQ(f.target, fx.head("V1"));
  EXPECT_NEAR(f.end - f.start, 1, 1e-6) << "the first file's length shows";
  drop(&files, pos);
  EXPECT_EQ(given, (QStringList{one, two}));
  EXPECT_EQ(QString::fromStdU16String(window->historyObject.stepTitle(0)), "Drop one.mp4");
  KLClip* first = KVGroupLaneA(fx.head("V1"))->clips;
  ASSERT_TRUE(first);
  // The next one on the other lane, from the first's end.
  KLClip* second = KVGroupLaneB(fx.head("V1"))->clips;
  ASSERT_TRUE(second) << fx.picture("V1");
  EXPECT_NEAR(first->start, f.start, 1e-9);
  EXPECT_NEAR(first->end - first->start, 1, 1e-6);
  EXPECT_NEAR(second->start, first->end, 1e-9);
  EXPECT_NEAR(second->end - second->start, 2, 1e-6);
  ASSERT_TRUE(area()->grab().save(body::shotPath("drop_files")));

  // Nothing a format reads, or no adder: the drag is refused.
  QMimeData web;
  web.setUrls({QUrl(QStringLiteral("https://example.com/three.mp4"))});
  EXPECT_FALSE(drag(&web, pos));
  KVSetFileAdder(nullptr);
  EXPECT_FALSE(drag(&files, pos));
}
