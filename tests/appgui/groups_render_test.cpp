// Groups as the program makes them: a new timeline's groups from the
// start-up steps; and, as the render engine shows it, a Solid Color clip and
// a gradient joined by a Band Push, a Blur over the gradient, all rendered
// through the head of their group.
#include "tests/timeline/gui/guitest.h"

#include "app/klwiring.h"

#include "timeline/kvclips.h"
#include "timeline/kvgroups.h"
#include "timeline/kvtransitions.h"

#include <QImage>

namespace {

using GroupsRender = TimelineGui;
using namespace e2e;

TEST_F(GroupsRender, ANewTimelineHasTwoVideoGroupsUnderASoundGroup)
{
  const KLStartupSteps saved = KLStartup();
  KLInstallSubsystemSteps();
  KLProject* p = KVNewTimelineProject(true);
  KLStartup() = saved;
  ASSERT_TRUE(p);
  projects.push_back(p);
  std::string tracks;
  for (KLTrack* t = p->tracks; t; t = t->next) tracks += std::string(t->name) + " ";
  EXPECT_EQ(tracks, "A1 a2 a1 V2 Track 5 Track 4 V1 Track 2 Track 1 ");
  EXPECT_STREQ(p->name, "Timeline 1");
}

// Frame as a PNG in the test's home, rows turned top-down, for a person to
// look at.
void save(const Frame& f, const char* name)
{
  QImage image(f.bytes.data(), f.w, f.h, f.w * 4, QImage::Format_ARGB32);
  image.mirrored(false, true).save(QString::fromStdString(tavTestHome() + "/" + name), "PNG");
}

TEST_F(GroupsRender, BandPushBetweenTwoClipsWithABlurUnderOne)
{
  const int w = 64, h = 48;
  KLLocker lock;
  KLProject* p = newTimeline(0);
  KLTrack* head = KVProjectAddVideoTrack(p);
  ASSERT_TRUE(head);
  // Red on lane A and a blue-to-green gradient on lane B meet at 5; the
  // push over [4, 6] stretches them to overlap there. (A blur of one flat
  // colour is that colour: the gradient lets the blur show.)
  KLClip* red = KVClipNewOnTrack(effect("SolidColor KL2 native"), KVGroupLaneA(head), 0, 5);
  KLClip* incoming = KVClipNewOnTrack(effect("Gradient KL2 native"), KVGroupLaneB(head), 5, 10);
  ASSERT_TRUE(red && incoming);
  setColor(red, "Color", 255, 0, 0);
  setConst(red, "Alpha", 1.0);
  setInt(incoming, "Type", 0);
  setConst(incoming, "Angle", 0.0);
  setColor(incoming, "Color1", 0, 0, 255);
  setColor(incoming, "Color2", 0, 255, 0);
  setConst(incoming, "Alpha1", 1.0);
  setConst(incoming, "Alpha2", 1.0);
  KLClip* blur = KVClipAddFilter(incoming, "Blur");
  ASSERT_TRUE(blur);
  setConst(blur, "Blurriness", 1.0);
  KLClip* push = KVAddTransition(p, 1, "Band Push", 4, 6);
  ASSERT_TRUE(push);
  EXPECT_EQ(red->end, 6);
  EXPECT_EQ(incoming->start, 4);
  EXPECT_EQ(KLClipInputTrack(push, 0), KVGroupOutputA(head));
  EXPECT_EQ(KLClipInputTrack(push, 1), blur->track);

  const Frame before = render(head, 2, w, h);
  const Frame start = render(head, 4, w, h);
  const Frame middle = render(head, 5, w, h);
  const Frame last = render(head, 6 - 2 * KL_TIME_EPS, w, h);
  const Frame lastIncoming = render(blur->track, 6 - 2 * KL_TIME_EPS, w, h);
  const Frame end = render(head, 6, w, h);
  const Frame blurred = render(blur->track, 6, w, h);
  const Frame unblurred = render(KVGroupLaneB(head), 6, w, h);
  for (const Frame* f : {&before, &start, &middle, &last, &lastIncoming, &end, &blurred, &unblurred})
    ASSERT_EQ(f->result, 1) << f->error;
  save(middle, "band_push_middle.png");
  save(end, "band_push_end.png");
  save(unblurred, "gradient.png");

  EXPECT_EQ(before.px(w / 2, h / 2), 0xFFFF0000u);
  EXPECT_TRUE(start == before) << "the outgoing clip at the transition's start";
  EXPECT_FALSE(middle == before);
  EXPECT_FALSE(middle == lastIncoming);
  // The last instant inside the push leaves at most one column of the
  // outgoing clip; at the end the incoming clip shows, under its blur.
  int differ = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) differ += last.px(x, y) != lastIncoming.px(x, y);
  EXPECT_LE(differ, h);
  EXPECT_TRUE(end == blurred);
  EXPECT_FALSE(blurred == unblurred) << "the blur shows";
}

} // namespace
