#include "kltime.h"

#include <gtest/gtest.h>

#include <cmath>

// A clip trimmed at its head shows, at each timeline frame, the source frame
// whose span holds the source time: one truncation of in + (t - start), never
// a truncated in point plus a truncated time into the clip.
TEST(Time, SourceFrameOfATrimmedClipIsTheOneWhoseSpanHoldsTheTime)
{
  // Rates as fractions num/den, so the expected frame is worked out in whole
  // numbers: trimmed + floor(k x (sn/sd) / (tn/td)).
  struct Case {
    int64_t sn, sd, tn, td;
    int trimmed;
  } cases[] = {{25, 1, 30000, 1001, 10}, {24000, 1001, 30000, 1001, 7}, {30000, 1001, 25, 1, 3},
               {60000, 1001, 30000, 1001, 1}, {25, 1, 25, 1, 12}, {48000, 1, 30000, 1001, 1601}};
  for (const Case& c : cases) {
    const double sourceRate = double(c.sn) / c.sd, timelineRate = double(c.tn) / c.td;
    const double in = c.trimmed / sourceRate;
    const double start = 3.0;
    for (int64_t k = 0; k < 300; ++k) {
      const double t = start + k / timelineRate;
      const int64_t want = c.trimmed + (k * c.sn * c.td) / (c.sd * c.tn);
      EXPECT_EQ(KLSourceFrame(in, t, start, sourceRate), want)
          << sourceRate << " on " << timelineRate << " trimmed " << c.trimmed << " at frame " << k;
    }
  }
}

// Sound spans taken one after another tile the absolute grid: no sample is
// counted twice or lost, whatever the spans' lengths and however their
// boundaries fall between samples.
TEST(Time, SampleSpansTileTheGrid)
{
  for (double rate : {44100.0, 48000.0, 32000.0}) {
    for (double step : {1001.0 / 30000, 1001.0 / 60000, 0.04, 1.0 / 7, 0.5}) {
      int64_t total = 0;
      double t = 0;
      for (int i = 0; i < 500; ++i, t += step) total += KLSampleCount(t, t + step, rate);
      EXPECT_EQ(total, KLSampleIndex(t, rate)) << rate << " " << step;
    }
  }
}

TEST(Time, IndicesOfNonFiniteAndHugeTimesStayInRange)
{
  EXPECT_EQ(KLFrameIndex(NAN, 25), 0);
  EXPECT_GT(KLFrameIndex(INFINITY, 25), int64_t(1) << 61);
  EXPECT_LT(KLFrameIndex(-INFINITY, 25), -(int64_t(1) << 61));
  EXPECT_EQ(KLFrameIndex(-0.5 / 25, 25), -1);  // before zero rounds down, not toward zero
  EXPECT_EQ(KLFrameIndex(356400.0, 30000.0 / 1001), 10681318);
}
