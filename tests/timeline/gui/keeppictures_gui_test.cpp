// A project read back over the one shown (an undo, a redo, a project load)
// keeps the icons and sound bands of the clips it did not change, and only
// those: a clip loses its pictures when something changed over its time on
// its own track or an older one, the icons for pictures and the sound bands
// for sound.
#include "openwindow.h"

#include "core/klpicture.h"
#include "timeline/kvgroups.h"
#include "timeline/kvrecords.h"

#include <cstdio>
#include <set>
#include <string>

namespace {

class KeepPictures : public body::OpenWindowTest {
protected:
  // Every clip of the window's timeline with one icon or a sound band, as
  // the builder would have made them.
  void givePictures()
  {
    KLProject* p = window->currentProject();
    KLLocker lock;
    for (KLTrack* t = p->tracks; t; t = t->next)
      for (KLClip* c = t->clips; c; c = c->next) {
        KVClipGuiRecord* r = KVClipRecord(c);
        if (c->cls->RenderAudioFunction) {
          r->iconMode = KV_ICONS_WAVEFORM;
          KVClipIconCount(r->icons, c);
          body::giveWaveform(c, 1);
        } else {
          r->iconMode = KV_ICONS_ONE;
          KVClipIconCount(r->icons, c);
          r->icons->entries[0].picture = KLPicCreate(KV_ICON_WIDTH, KV_ICON_HEIGHT, 32);
        }
      }
  }
  // The clips of the window's timeline that show their pictures, by the
  // names of their starts and ends.
  std::set<std::string> withPictures()
  {
    std::set<std::string> out;
    KLProject* p = window->currentProject();
    KLLocker lock;
    for (KLTrack* t = p->tracks; t; t = t->next)
      for (KLClip* c = t->clips; c; c = c->next) {
        KVClipGuiRecord* r = KVClipRecord(c);
        const bool has = c->cls->RenderAudioFunction ? r->waveform != nullptr
                                                     : r->icons && r->icons->count && r->icons->entries[0].picture;
        char name[64];
        std::snprintf(name, sizeof name, "%s %g-%g", c->cls->Sign, c->start, c->end);
        if (has) out.insert(name);
      }
    return out;
  }
};

TEST_F(KeepPictures, OnlyClipsOverAChangeOnTheirTrackOrAnOlderOneLoseThem)
{
  struct Case {
    const char* what;
    // Changes the timeline shown; the file written before is read back.
    std::function<void(groups::GroupFixture&)> change;
    std::set<std::string> kept;
  };
  const std::set<std::string> all = {"grp-media 0-4",  "grp-filter 0-4", "grp-media 3-8",  "grp-trans 3-4",
                                     "grp-filter 3-4", "grp-media 1-6",  "grp-sound 0-5"};
  const Case cases[] = {
      {"nothing changed", [](groups::GroupFixture&) {}, all},
      {"a clip far away on the oldest track",
       [](groups::GroupFixture& fx) {
         KLLocker lock;
         KLTrack* lane = KVGroupLaneA(fx.head("V1"));
         KLClip* c = KLClipNew(groups::classes().media, lane, 20, 21);
         ASSERT_TRUE(c && KLTrackPlaceClip(c, lane, 20, 21));
       },
       all},
      {"the first clip of the oldest track shortened",
       [](groups::GroupFixture& fx) {
         KLLocker lock;
         KLClip* c1 = fx["c1"];
         c1->start = 0.5;
       },
       // Over [0, 4]: the clips of the video groups that meet it go; the
       // sound band stays, as no sound changed.
       {"grp-sound 0-5"}},
      {"the sound clip moved",
       [](groups::GroupFixture& fx) {
         KLLocker lock;
         fx["s1"]->end = 4.5;
       },
       {"grp-media 0-4", "grp-filter 0-4", "grp-media 3-8", "grp-trans 3-4", "grp-filter 3-4", "grp-media 1-6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window->removeAllTimelines();
    groups::GroupFixture& fx = build(body::kGroups);
    projects.clear(); // the window owns it now
    window->addTimeline(fx.project(), true);
    givePictures();
    ASSERT_EQ(withPictures(), all);
    FILE* f = std::tmpfile();
    ASSERT_TRUE(f);
    ASSERT_EQ(window->writeProject(f), 1);
    c.change(fx);
    std::rewind(f);
    ASSERT_EQ(window->readProject(f), 1);
    std::fclose(f);
    EXPECT_EQ(withPictures(), c.kept);
  }
}

} // namespace
