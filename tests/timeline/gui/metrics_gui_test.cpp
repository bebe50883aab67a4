// Row metrics and group separators: every caller gets the same numbers, and
// the separator widens only above the first audio group over a video group.
#include "guitest.h"

#include "shell/klprefs.h"
#include "timeline/kvmetrics.h"

#include <QFontMetrics>

namespace {

using Metrics = TimelineGui;

// A group of the given content: its lane and, above it, its head.
KLTrack* addGroup(KLProject* p, uint8_t content)
{
  KLTrack* lane = KLProjectAddTrack(p);
  KLTrack* head = KLProjectAddTrack(p);
  lane->content = head->content = content;
  head->kind = KL_TRACK_MIXING;
  return head;
}

TEST_F(Metrics, GroupGap)
{
  const int wide = QFontMetrics(KLPrefsFont(KL_FONT_HEADER)).height() / 2 + 2;
  ASSERT_GT(wide, 2);
  KLLocker lock;
  KLProject* p = newTimeline(0);
  // Oldest first: video, audio over video, audio over audio; an audio
  // group at the bottom of a second timeline.
  KLTrack* video = addGroup(p, KL_CONTENT_VIDEO);
  KLTrack* firstAudio = addGroup(p, KL_CONTENT_SOUND);
  KLTrack* secondAudio = addGroup(p, KL_CONTENT_SOUND);
  KLProject* q = newTimeline(0);
  KLTrack* bottomAudio = addGroup(q, KL_CONTENT_SOUND);
  addGroup(q, KL_CONTENT_VIDEO);
  struct Case {
    const char* name;
    const KLTrack* head;
    int gap;
  };
  const Case cases[] = {
      {"no track", nullptr, 2},
      {"video group", video, 2},
      {"first audio group over video", firstAudio, wide},
      {"audio over audio, video further down", secondAudio, 2},
      {"oldest group audio", bottomAudio, 2},
      {"audio lane of the first audio group", firstAudio->next, wide},
  };
  for (const Case& c : cases) EXPECT_EQ(KVGroupGap(c.head), c.gap) << c.name;
}

TEST_F(Metrics, RowHeightsAgreeAcrossCalls)
{
  const int filter = KVFilterRowHeight();
  const int label = KVLabelRowHeight();
  EXPECT_GT(filter, 0);
  // The label row's 10-point font plus its line is taller than the 8-point row.
  EXPECT_GT(label, filter);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(KVFilterRowHeight(), filter);
    EXPECT_EQ(KVLabelRowHeight(), label);
  }
  // Widget fonts do not change them.
  QFont big = QApplication::font();
  QApplication::setFont(QFont(big.family(), 30));
  EXPECT_EQ(KVFilterRowHeight(), filter);
  EXPECT_EQ(KVLabelRowHeight(), label);
  QApplication::setFont(big);
}

} // namespace
