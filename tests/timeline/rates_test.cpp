// The frame rates the timeline settings take: the ones phones and cameras
// record, the 1000/1001 family exactly, kept so through a project file, and
// shown in time texts as they count.
#include "core/kloutputpreset.h"
#include "shell/klshellutil.h"
#include "timeline/klvapresets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

KLVAInput input(const char* fps)
{
  KLVAInput in;
  in.width = 1920;
  in.height = 1080;
  in.frameRate = fps;
  in.rate = "48000 Hz";
  in.channels = "2";
  in.bits = "16";
  return in;
}

} // namespace

TEST(TimelineRates, TypedRatesAreTakenExactlyAndReadBackFromAProjectFile)
{
  struct Case {
    const char* typed;
    double rate;
  } cases[] = {
      {"23.976", 24000.0 / 1001}, {"24", 24}, {"25", 25}, {"29.97", 30000.0 / 1001}, {"30", 30},
      {"47.952", 48000.0 / 1001}, {"50", 50}, {"59.94", 60000.0 / 1001}, {"60", 60}, {"12.5", 12.5},
      {"29.9", 29.9}, // near but not of the family: as typed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    KLOutputPreset* p = KLOutputPresetNew("rates");
    ASSERT_TRUE(p);
    ASSERT_EQ(KLVAApply(input(c.typed), p), KLVA_OK);
    EXPECT_EQ(p->Timebase, c.rate);
    // Shown again as typed.
    EXPECT_EQ(KLVARateText(p->Timebase), c.typed);
    // A project's settings keep it to the last bit.
    FILE* f = tmpfile();
    ASSERT_TRUE(f);
    ASSERT_NE(KLOutputPresetWrite(f, p), 0u);
    rewind(f);
    KLOutputPreset* back = KLOutputPresetRead(f, nullptr);
    std::fclose(f);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Timebase, c.rate);
    KLOutputPresetFree(back);
    KLOutputPresetFree(p);
  }
}

// Time texts count frames within the second: at 59.94 the last frame of a
// second is 59, and the count never reaches the rate.
TEST(TimelineRates, TimeTextsCountFramesOfTheFastRates)
{
  struct Case {
    double t, fps;
    int style;
    const char* text;
  } cases[] = {
      {59.0 / (60000.0 / 1001), 60000.0 / 1001, KLTimeTimecode, "00:59"},
      {1.0, 60000.0 / 1001, KLTimeTimecode, "01:00"},
      {600.0, 60000.0 / 1001, KLTimeFrames, "35964"},
      {23.0 / (24000.0 / 1001), 24000.0 / 1001, KLTimeTimecode, "00:23"},
      {3600.0 + 49.0 / 50, 50, KLTimeTimecode, "1:00:00:49"},
      {10.0, 60, KLTimeFrames, "600"},
  };
  for (const Case& c : cases) {
    char text[KL_TIME_TEXT];
    KLFormatTimeAs(text, c.t, c.fps, c.style);
    EXPECT_STREQ(text, c.text) << c.t << " at " << c.fps;
  }
}
