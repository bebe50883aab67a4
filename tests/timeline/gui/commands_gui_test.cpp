// The clip area's commands through the timeline window: the popup menu
// inspected and run, K, Ctrl+C, Ctrl+V and Ctrl+X, each checked against the
// model and the undo steps they record.
#include "windowfixture.h"

#include "shell/klappclipboard.h"
#include "shell/klfacade.h"
#include "core/klhistory.h"
#include "core/klshell.h"
#include "shell/kldndobject.h"
#include "timeline/kvgroups.h"
#include "timeline/kvmetrics.h"
#include "timeline/kvstory_gui.h"
#include "timeline/kvstorydlg_gui.h"
#include "widgets/klparams_gui.h"

#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cstring>
#include <map>

namespace {

// A sound source with a media parameter.
KLEffectClass* soundMedia()
{
  static KLEffectClass* cls = [] {
    KLEffectClass* c = makeClass("cmd-media", 'a', "Sources/Media Source");
    KLDataFormAddField(&c->df, KLDF_MEDIA, "Media", 1);
    KLEffectRegister(c);
    return c;
  }();
  return cls;
}

// Video footage whose media limits live in fields the Trim call reads and
// writes, with the media itself in a Media field, as a media source has.
KLEffectClass* footage()
{
  static KLEffectClass* cls = [] {
    KLEffectClass* c = makeClass("cmd-footage", 'v', "Sources/Footage");
    for (const char* name : {"MediaStart", "In", "Out", "MediaEnd"}) KLDataFormAddField(&c->df, KLDF_FLOAT, name, 1);
    KLDataFormAddField(&c->df, KLDF_MEDIA, "Media", 1);
    c->Trim = groups::trimByFields;
    KLEffectRegister(c);
    return c;
  }();
  return cls;
}
enum { kFootageMedia = 4 };

// A drag object holding any record, as the clipboard would.
struct Held : KLDNDObject {
  explicit Held(const KLDNDData& r) : KLDNDObject(r, nullptr) {}
};

class Commands : public body::WindowTest {
protected:
  void SetUp() override
  {
    WindowTest::SetUp();
    keepStatusLines();
    openWindow();
    KLAppClipboardSet(nullptr);
  }
  void TearDown() override
  {
    KLAppClipboardSet(nullptr);
    delete KVParamDlg::instance();
    delete window;
    KLHistoryInstall(&savedHistory);
    KLShellInstall(&savedShell);
    KLStartup().timelineHost = nullptr;
    WindowTest::TearDown();
  }
  groups::GroupFixture& open(const char* text) { return openInWindow(text); }
  void key(int k, Qt::KeyboardModifiers m = {})
  {
    QKeyEvent e(QEvent::KeyPress, k, m);
    QCoreApplication::sendEvent(window, &e);
  }
  std::u16string lastStep() const { return std::u16string(window->historyObject.stepTitle(0)); }
  int steps() const { return window->historyObject.stepNumber(); }
  static void select(const groups::GroupFixture& g, std::initializer_list<const char*> names)
  {
    KLLocker lock;
    KLProjectSelectAll(g.project(), 0);
    for (const char* n : names) g[n]->selected = g[n]->marked = 1;
  }
  // Visible entries by text ("-" for a separator, ">" before a submenu's
  // title), each with its enabled state.
  static std::map<QString, bool> entries(QMenu* menu)
  {
    std::map<QString, bool> out;
    for (QAction* a : menu->actions())
      if (!a->isSeparator()) out[(a->menu() ? QStringLiteral(">") : QString()) + a->text()] = a->isEnabled();
    return out;
  }
  // The groups of a clip group, oldest first: "V" or "A", the lane clips'
  // spans in A/B order and the transitions with the lanes their inputs read
  // (A, B or U for the underlay).
  static std::string spans(KLProject* p)
  {
    std::string out;
    KLLocker lock;
    std::vector<KLTrack*> heads;
    for (KLTrack* t = p->tracks; t; t = t->next)
      if (t->kind == KL_TRACK_MIXING) heads.insert(heads.begin(), t);
    for (KLTrack* h : heads) {
      out += h->content == KL_CONTENT_SOUND ? "A[" : "V[";
      bool first = true;
      for (KLClip* c = KVGroupNextClip(h, nullptr); c; c = KVGroupNextClip(h, c)) {
        out += (first ? "" : ", ") + groups::fmt(c->start) + "-" + groups::fmt(c->end);
        first = false;
      }
      out += "] T[";
      first = true;
      auto name = [&](KLTrack* in) {
        return in == KVGroupOutputA(h) ? "A" : in == KVGroupOutputB(h) ? "B" : in == KVGroupUnderlay(h) ? "U" : "?";
      };
      for (KLClip* t = h->clips; t; t = t->next) {
        out += (first ? "" : ", ") + groups::fmt(t->start) + "-" + groups::fmt(t->end) + " " +
               name(KLClipInputTrack(t, 0)) + ">" + name(KLClipInputTrack(t, 1));
        first = false;
      }
      out += "]";
    }
    return out;
  }
  static QAction* entry(QMenu* menu, const QString& text)
  {
    for (QAction* a : menu->actions())
      if (a->text() == text) return a;
    return nullptr;
  }
};

TEST_F(Commands, PopupMenuEntriesFollowTheSelection)
{
  groups::GroupFixture& g = open(body::kGroups);
  KLClip* m1 = g.place(soundMedia(), g.lane("A1", 'B'), 6, 9, "m1");
  ASSERT_TRUE(m1);
  KLMedia* media = KLDataGetMedia(&m1->cls->df, m1->values, 0, 0);
  ASSERT_TRUE(media);
  std::snprintf(media->path, sizeof media->path, "%s", "/media/take.wav");
  KVStoryTracks2* area = window->current->area;

  struct Case {
    const char* what;
    std::vector<const char*> selected;
    uint32_t m1Mode;
    std::map<QString, bool> expected;
  };
  const std::map<QString, bool> base = {
      {"Select &All clips", true}, {"Select &None", false},       {"&Copy", false},
      {"&Paste", false},           {"&Delete selected clips", false}, {"Delete selected &tracks", false},
      {"Add &video track", true},  {"Add a&udio track", true},    {"Show pa&rameters", false}};
  auto with = [&](std::map<QString, bool> changes) {
    std::map<QString, bool> m = base;
    for (auto& [k, v] : changes) m[k] = v;
    return m;
  };
  const std::map<QString, bool> selectedClip = {
      {"Select &None", true}, {"&Copy", true}, {"&Delete selected clips", true}, {"Show pa&rameters", true}};
  auto plus = [&](std::map<QString, bool> more) {
    std::map<QString, bool> m = with(selectedClip);
    for (auto& [k, v] : more) m[k] = v;
    return m;
  };
  const Case cases[] = {
      {"nothing selected", {}, 0, base},
      {"a video lane clip: the icon submenu", {"c1"}, 0, plus({{">Clip &icon mode", true}})},
      {"a sound clip without media: no waveform entry", {"s1"}, 0, with(selectedClip)},
      {"a sound clip with media, waveform off", {"m1"}, 0, plus({{"Show &waveform", true}})},
      {"a sound clip with media, waveform on", {"m1"}, KV_ICONS_WAVEFORM | KV_ICONS_TWO,
       plus({{"&Hide waveform", true}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    select(g, {});
    for (const char* n : c.selected) g[n]->selected = g[n]->marked = 1;
    KVClipRecord(m1)->iconMode = c.m1Mode;
    std::unique_ptr<QMenu> menu(area->buildPopupMenu());
    EXPECT_EQ(entries(menu.get()), c.expected);
  }

  // "&Hide waveform" also takes the icon kind back to none; "Show &waveform"
  // keeps it.
  select(g, {"m1"});
  KVClipRecord(m1)->iconMode = KV_ICONS_WAVEFORM | KV_ICONS_TWO;
  std::unique_ptr<QMenu> menu(area->buildPopupMenu());
  entry(menu.get(), "&Hide waveform")->trigger();
  EXPECT_EQ(KVClipRecord(m1)->iconMode, 0u);
  KVClipRecord(m1)->iconMode = KV_ICONS_TWO;
  menu.reset(area->buildPopupMenu());
  entry(menu.get(), "Show &waveform")->trigger();
  EXPECT_EQ(KVClipRecord(m1)->iconMode, KV_ICONS_WAVEFORM | KV_ICONS_TWO);

  // Everything selected; a selected head; a copy in the clipboard.
  KLProjectSelectAll(g.project(), 1);
  g.head("V2")->selected = 1;
  entry(menu.get(), "&Copy")->trigger();
  menu.reset(area->buildPopupMenu());
  EXPECT_FALSE(entry(menu.get(), "Select &All clips")->isEnabled());
  EXPECT_TRUE(entry(menu.get(), "Delete selected &tracks")->isEnabled());
  EXPECT_TRUE(entry(menu.get(), "&Paste")->isEnabled());
  EXPECT_EQ(entry(menu.get(), "&Copy")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_C));
  menu->adjustSize();
  EXPECT_TRUE(menu->grab().save(body::shotPath("timeline-popup")));

  // Shown at the pointer and gone again once closed.
  menu.reset();
  QTimer::singleShot(0, [] {
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
  });
  area->TimelinePopupMenu();
  EXPECT_TRUE(area->findChildren<QMenu*>().isEmpty());
}

TEST_F(Commands, PopupMenuRunsTrackCommands)
{
  groups::GroupFixture& g = open(body::kGroups);
  KVStoryTracks2* area = window->current->area;
  const int before = steps();
  std::unique_ptr<QMenu> menu(area->buildPopupMenu());
  entry(menu.get(), "Add &video track")->trigger();
  EXPECT_EQ(lastStep(), u"Add video track");
  entry(menu.get(), "Add a&udio track")->trigger();
  EXPECT_EQ(lastStep(), u"Add audio track");
  int heads = 0;
  for (KLTrack* t = g.project()->tracks; t; t = t->next) heads += t->kind == KL_TRACK_MIXING;
  EXPECT_EQ(heads, 5);

  g.head("V1")->selected = 1;
  menu.reset(area->buildPopupMenu());
  entry(menu.get(), "Delete selected &tracks")->trigger();
  EXPECT_EQ(lastStep(), u"Delete selected tracks");
  EXPECT_EQ(steps(), before + 3);
  heads = 0;
  for (KLTrack* t = g.project()->tracks; t; t = t->next) heads += t->kind == KL_TRACK_MIXING;
  EXPECT_EQ(heads, 4);
  EXPECT_GROUPS_SOUND(g.project());

  // Nothing selected: no step, but the end of the operation is told.
  QSignalSpy ended(window->current, &KVStoryboard::EndOperationSignal);
  area->DeleteTracks();
  area->DeleteClips();
  EXPECT_EQ(steps(), before + 3);
  EXPECT_EQ(ended.count(), 2);

  // "Show pa&rameters": a block for every selected clip, also inside a
  // nested timeline.
  KLClip* nest = g.place(KLSuperclipClass(), g.lane("V2", 'B'), 7, 9, "nest");
  ASSERT_TRUE(nest);
  nest->nested = KLProjectNew();
  nest->sourceStart = 0;
  nest->sourceEnd = 2;
  KLClip* inner = KLClipNew(footage(), nullptr, 0, 2);
  ASSERT_TRUE(KLTrackPlaceClip(inner, KLProjectAddTrack(nest->nested), 0, 2));
  select(g, {"c3", "s1"});
  inner->selected = inner->marked = 1;
  menu.reset(area->buildPopupMenu());
  entry(menu.get(), "Show pa&rameters")->trigger();
  KVParamDlg* dlg = KVParamDlg::instance();
  ASSERT_TRUE(dlg);
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_TRUE(dlg->params->blockOf(g["c3"]));
  EXPECT_TRUE(dlg->params->blockOf(g["s1"]));
  EXPECT_TRUE(dlg->params->blockOf(inner));
  EXPECT_FALSE(dlg->params->blockOf(nest));
}

TEST_F(Commands, KCutsAtTheCurrentTime)
{
  groups::GroupFixture& g = open("video\nvideo\nclip c1 V2 A 0 6 0 2 8 20\nclip c2 V2 B 4 10 0 4 10 20\n"
                                 "trans t V2 4 6 5 A B\n");
  select(g, {"c2"});
  const int before = steps();
  window->current->setCurrentTime(8);
  key(Qt::Key_K);
  EXPECT_EQ(g.picture("V2"), "A[c1 0-6, ? 8-10] B[c2 4-8] T[t 4-6 @5 A>B]");
  EXPECT_EQ(steps(), before + 1);
  EXPECT_EQ(lastStep(), u"Cut selected clips");
  EXPECT_TRUE(g["c2"]->selected && g["c2"]->marked);
  // The selected incoming clip after the cut point ends the transition.
  window->current->setCurrentTime(5.52);
  key(Qt::Key_K);
  EXPECT_EQ(g.picture("V2"), "A[c1 0-5.52, ? 5.52-8] B[c2 4-5.52, ? 8-10] T[t 4-5.52 @5 A>B]");
  EXPECT_GROUPS_SOUND(g.project());
}

TEST_F(Commands, CopyAndPasteOnTheWindow)
{
  groups::GroupFixture& g = open(body::kGroups);
  const int before = steps();
  // One clip: the whole clip, not only what its transition leaves visible.
  select(g, {"c1"});
  key(Qt::Key_C, Qt::ControlModifier);
  KLDNDData r;
  ASSERT_TRUE(KLDNDObject::read(KLAppClipboard(), &r));
  ASSERT_EQ(r.kind, uint32_t(KL_DND_CLIP));
  EXPECT_EQ(r.clip->start, 0);
  EXPECT_EQ(r.clip->end, 4);
  window->current->setCurrentTime(9);
  key(Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(steps(), before + 1);
  EXPECT_EQ(lastStep(), (u"Paste " + KVClipTitle(r.clip).toStdU16String()));
  EXPECT_EQ(g.picture("V1"), "A[c1 0-4, ? 9-13] A+[f1 0-4] B[c2 3-8] T[t1 3-4 @3.5 A>B]");

  // A transition with a lane clip: a clip group with the clip's visible part
  // and the transition, which now fades the clip in from the underlay.
  select(g, {"t1", "c2"});
  key(Qt::Key_C, Qt::ControlModifier);
  ASSERT_TRUE(KLDNDObject::read(KLAppClipboard(), &r));
  ASSERT_EQ(r.kind, uint32_t(KL_DND_CLIP_GROUP));
  EXPECT_EQ(spans(r.clipGroup), "V[3.5-8] T[3-4 U>A]");

  // Pasting it: one "Paste clips" step; the transition comes along.
  window->current->setCurrentTime(14);
  key(Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(lastStep(), u"Paste clips");
  EXPECT_EQ(g.picture("V1"), "A[c1 0-4, ? 9-13] A+[f1 0-4] B[c2 3-8, ? 14-19] T[t1 3-4 @3.5 A>B, ? 14-15 @14.5 ->B]");
  EXPECT_GROUPS_SOUND(g.project());

  // Ctrl+X: copied, then deleted.
  select(g, {"c3"});
  KLClip* c3 = g["c3"];
  const double c3Start = c3->start;
  key(Qt::Key_X, Qt::ControlModifier);
  ASSERT_TRUE(KLDNDObject::read(KLAppClipboard(), &r));
  EXPECT_EQ(r.kind, uint32_t(KL_DND_CLIP));
  EXPECT_EQ(r.clip->start, c3Start);
  EXPECT_EQ(lastStep(), u"Delete selected clips");
  EXPECT_EQ(KLTrackClipAt(g.lane("V2", 'A'), 3), nullptr);
}

// A copy of one clip or one transition keeps nothing of its timeline: once
// that timeline is closed the copy still pastes into another one, and the
// next copy or clearing the clipboard frees it without the closed tracks.
TEST_F(Commands, SingleCopiesOutliveTheirTimeline)
{
  struct Case {
    const char* copied;
    bool clearAfter; // else a second copy replaces it
  };
  const Case cases[] = {{"c1", false}, {"c1", true}, {"t1", false}, {"t1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.copied) + (c.clearAfter ? ", cleared" : ", copied over"));
    groups::GroupFixture& g = open(body::kGroups);
    select(g, {c.copied});
    key(Qt::Key_C, Qt::ControlModifier);
    KLDNDData r;
    ASSERT_TRUE(KLDNDObject::read(KLAppClipboard(), &r));
    ASSERT_EQ(r.kind, uint32_t(KL_DND_CLIP));
    EXPECT_EQ(r.clip->track, nullptr);
    window->deleteCurrentTimeline();
    ASSERT_EQ(window->timelineCount(), 0);

    groups::GroupFixture& other = open("video\nclip d1 V1 A 0 2\n");
    const int before = steps();
    window->current->setCurrentTime(5);
    key(Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(steps(), before + 1);
    if (c.clearAfter) {
      KLAppClipboardSet(nullptr);
    } else {
      select(other, {"d1"});
      key(Qt::Key_C, Qt::ControlModifier);
      ASSERT_TRUE(KLDNDObject::read(KLAppClipboard(), &r));
      EXPECT_EQ(r.clip->start, 0);
    }
    KLAppClipboardSet(nullptr);
    window->deleteCurrentTimeline();
  }
}

TEST_F(Commands, CopyTakesLaneClipsOnly)
{
  groups::GroupFixture& g = open("video\nclip c1 V1 A 0 4\nclip c2 V1 B 3 8\nclip c3 V1 A 7 12\n"
                                 "trans t1 V1 3 4 3.5 A B\ntrans t2 V1 7 8 7.5 B A\n");
  Held* marker = new Held([] {
    KLDNDData r;
    KLDNDDataFromMedia(&r, nullptr);
    return r;
  }());
  KLAppClipboardSet(marker);
  select(g, {"t1", "t2"});
  key(Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(KLAppClipboard(), marker) << "two transitions alone copy nothing";
}

// A video clip linked to its sound: the group pasted twice links each new
// pair to each other only; a timeline without groups gets them.
TEST_F(Commands, GroupPastesKeepLinksWithinEachCopy)
{
  groups::GroupFixture& g = open("video\naudio\nclip v V1 A 0 4\nclip s A1 A 0 4\n");
  KVClipRecord(g["v"])->linkNumber = g["s"]->number;
  KVClipRecord(g["s"])->linkNumber = g["v"]->number;
  select(g, {"v", "s"});
  key(Qt::Key_C, Qt::ControlModifier);
  for (double t : {4.5, 9.0}) {
    window->current->setCurrentTime(t);
    key(Qt::Key_V, Qt::ControlModifier);
  }
  for (double t : {4.5, 9.0}) {
    SCOPED_TRACE(t);
    KLClip* v = KVGroupClipAt(g.head("V1"), t + 1);
    KLClip* s = KVGroupClipAt(g.head("A1"), t + 1);
    ASSERT_TRUE(v && s);
    EXPECT_EQ(KVClipRecord(v)->linkNumber, s->number);
    EXPECT_EQ(KVClipRecord(s)->linkNumber, v->number);
  }
  EXPECT_EQ(KVClipRecord(g["v"])->linkNumber, g["s"]->number);

  // Into a second timeline with no groups at all: one video and one sound
  // group are made.
  KLProject* empty = KLProjectNew();
  while (empty->tracks) KLTrackFree(empty->tracks);
  window->addTimeline(empty, true);
  window->current->setCurrentTime(2);
  key(Qt::Key_V, Qt::ControlModifier);
  int video = 0, sound = 0;
  for (KLTrack* t = empty->tracks; t; t = t->next)
    if (t->kind == KL_TRACK_MIXING) (t->content == KL_CONTENT_SOUND ? sound : video)++;
  EXPECT_EQ(video, 1);
  EXPECT_EQ(sound, 1);
  EXPECT_EQ(lastStep(), u"Paste clips");
  EXPECT_GROUPS_SOUND(empty);
}

TEST_F(Commands, PastingNothingAndEffects)
{
  open("video\nclip c1 V1 A 0 4\n");
  const int before = steps();
  // A clip group whose clips cover no time.
  KLProject* hollow = KLProjectNew();
  KVProjectAddVideoTrack(hollow);
  KLAppClipboardSet(KLDNDObject::fromClipGroup(hollow, nullptr));
  key(Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(steps(), before);
  KLAppClipboardSet(nullptr);
  KLProjectFree(hollow);

  KLDNDData effect;
  std::memset(&effect, 0, sizeof effect);
  effect.kind = KL_DND_EFFECT;
  effect.effectClass = soundMedia();
  KLAppClipboardSet(new Held(effect));
  key(Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(steps(), before);
  ASSERT_FALSE(statusLines().empty());
  EXPECT_EQ(statusLines().back(), "Unsupported pasting");
}

// The Media control of the Effects window trims the clip's media: the clip in
// the timeline takes the new length, in the window's mode, and the timeline
// is laid out again.
TEST_F(Commands, MediaTrimmedInTheEffectsWindowRefitsTheClip)
{
  groups::GroupFixture& g = open("video\nclip n V1 B 5 10 0 0 5 20\n");
  KLClip* c = g.place(footage(), g.lane("V1", 'A'), 0, 5, "c");
  ASSERT_TRUE(c);
  const double limits[] = {0, 0, 5, 20};
  for (int i = 0; i < 4; ++i) groups::setLimit(c, i, limits[i]);
  KVParamDlg* dlg = KVParamDlg::create(nullptr);
  window->connectEffectsWindow();
  dlg->params->openClipParams(c);
  KVParamCtrl_ClipDataBlock* block = dlg->params->blockOf(c);
  ASSERT_TRUE(block);
  KVParamCtrl* media = block->findControl(c->values, kFootageMedia, 0);
  ASSERT_TRUE(media);

  struct Step {
    int mode;
    double out;
    const char* picture;
  };
  const Step steps[] = {
      {KV_MODE_INSERT, 3, "A[c 0-3] B[n 3-8] T[]"},
      {KV_MODE_INSERT, 6, "A[c 0-6] B[n 6-11] T[]"},
      {KV_MODE_FILL, 8, "A[c 0-6] B[n 6-11] T[]"},
      {KV_MODE_OVERWRITE, 8, "A[c 0-8] B[n 8-11] T[]"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.picture);
    window->current->SetMode(s.mode);
    groups::setLimit(c, groups::kOut, s.out);
    const int paints = window->current->area->paintCount();
    emit media->dataChanged(7, &c->cls->df, c->values, kFootageMedia, 0);
    QApplication::processEvents();
    EXPECT_EQ(g.picture("V1"), s.picture);
    EXPECT_GT(window->current->area->paintCount(), paints);
    EXPECT_GROUPS_SOUND(g.project());
  }
}

} // namespace
