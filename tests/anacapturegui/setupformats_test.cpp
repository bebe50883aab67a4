// What the setup dialogs offer out of a format list, worked out by hand:
// the common sizes of a standard's family that fit the capabilities, the
// common rates within an interval range, and the sound format texts.
#include "kvsetupformats.h"

#include "klfilterbase.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace kv;

namespace {

constexpr int kYuy2 = 31, kRgb24 = 49;

// Intervals count units of 100 ns, so the default range of 333333 to 400000 admits 30 down to 25
// frames a second.
KVVideoStreamCaps caps(int minW, int minH, int maxW, int maxH, int gx, int gy, int64_t minI = 333333,
                       int64_t maxI = 400000)
{
  KVVideoStreamCaps c;
  c.minOutputSize = {minW, minH};
  c.maxOutputSize = {maxW, maxH};
  c.outputGranularityX = gx;
  c.outputGranularityY = gy;
  c.minFrameInterval = minI;
  c.maxFrameInterval = maxI;
  return c;
}

// add() writes at entries[count] and then raises count, so the position of an entry is the index
// that the rate records refer to.
struct FormatList {
  std::unique_ptr<KVVideoFormatList> list = std::make_unique<KVVideoFormatList>();
  void add(int subtype, const KVVideoStreamCaps& c)
  {
    KVVideoFormatEntry& e = list->entries[list->count++];
    e.mediaType.subtype = subtype;
    e.caps = c;
  }
};

// Runs KVBuildSizeCandidates and flattens the candidates to (subtype, width, height) tuples, which
// EXPECT_EQ can compare and print whole. Order and duplicates count in such a comparison. The
// caller's rates vector is replaced, not appended to.
std::vector<std::tuple<int, int, int>> built(const KVVideoFormatList* list, int standard,
                                             std::vector<KVFrameRateList>* rates = nullptr,
                                             const KVFrameRateQuery& query = {})
{
  std::vector<KVSizeCandidate> sizes;
  std::vector<KVFrameRateList> r;
  EXPECT_EQ(KVBuildSizeCandidates(list, standard, query, &sizes, &r), fg::S_OK);
  // Candidates and rate records are parallel: record i belongs to size i.
  EXPECT_EQ(sizes.size(), r.size());
  std::vector<std::tuple<int, int, int>> out;
  for (const KVSizeCandidate& s : sizes) out.emplace_back(s.subtype, s.width, s.height);
  if (rates) *rates = r;
  return out;
}

using Sizes = std::vector<std::tuple<int, int, int>>;

TEST(SetupFormats, SizesOfTheStandardsFamilyThatFitTheCapability)
{
  FormatList f;
  f.add(kYuy2, caps(160, 120, 768, 576, 8, 2));
  // The order is that of the size table, not by width: 640 x 480 stands before 480 x 576. Each
  // size is reached from the minimum in whole steps, as 352 x 288 is: (352 - 160) / 8 = 24 and
  // (288 - 120) / 2 = 84.
  const Sizes pal = {{kYuy2, 160, 120}, {kYuy2, 320, 240}, {kYuy2, 352, 288}, {kYuy2, 640, 480}, {kYuy2, 480, 576},
                     {kYuy2, 640, 576}, {kYuy2, 704, 576}, {kYuy2, 720, 576}, {kYuy2, 768, 576}};
  // 88 x 72 is below the minimum; the rest of the NTSC table steps on 8 x 2.
  const Sizes ntsc = {{kYuy2, 160, 120}, {kYuy2, 320, 240}, {kYuy2, 352, 240}, {kYuy2, 480, 480},
                      {kYuy2, 640, 480}, {kYuy2, 704, 480}, {kYuy2, 720, 480}, {kYuy2, 768, 480}};
  struct Case {
    int standard;
    const Sizes* want;
  };
  const Sizes none;
  // The standard is a set of bits: 0x11 carries both 0x1 and 0x10. A standard of neither family,
  // such as 0x8, is no error: the call still returns S_OK, with an empty list.
  const Case cases[] = {
      {0x10, &pal},  {0x100, &pal},  {0x1000, &pal}, {0x100000, &pal}, {0, &pal}, // PAL, SECAM, none
      {0x1, &ntsc},  {0x2, &ntsc},   {0x4, &ntsc},   {0x11, &ntsc},               // NTSC wins over PAL
      {0x8, &none},  {0x200000, &none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(built(f.list.get(), c.standard), *c.want);
  }
}

TEST(SetupFormats, SizesOffTheGranularityOrOutsideTheRangeAreLeftOut)
{
  struct Case {
    const char* what;
    KVVideoStreamCaps caps;
    Sizes want; // under PAL
  };
  // Steps are counted from the minimum size, not from zero: with steps of 100, 160 x 120 itself is
  // zero steps away and stays, while 320 x 240 is 160 / 100 steps away in x and goes. Width and
  // height are tested separately. With granularity 0 in x and 7 in y, 288 passes as (288 - 120) /
  // 7 = 24, but 240 fails as 120 / 7 is not whole.
  const Case cases[] = {
      {"steps of 32 x 24", caps(160, 120, 768, 576, 32, 24),
       {{kYuy2, 160, 120}, {kYuy2, 320, 240}, {kYuy2, 352, 288}, {kYuy2, 640, 480}, {kYuy2, 480, 576},
        {kYuy2, 640, 576}, {kYuy2, 704, 576}, {kYuy2, 768, 576}}}, // (720 - 160) / 32 is not whole
      {"steps of 100", caps(160, 120, 768, 576, 100, 100), {{kYuy2, 160, 120}}},
      {"one size", caps(352, 288, 352, 288, 1, 1), {{kYuy2, 352, 288}}},
      {"bounds included", caps(320, 240, 352, 288, 32, 48), {{kYuy2, 320, 240}, {kYuy2, 352, 288}}},
      // A granularity of 0 cannot be stepped on: the range alone decides.
      {"granularity 0", caps(161, 121, 640, 480, 0, 0), {{kYuy2, 320, 240}, {kYuy2, 352, 288}, {kYuy2, 640, 480}}},
      {"granularity 0 in x only", caps(160, 120, 352, 288, 0, 7), {{kYuy2, 160, 120}, {kYuy2, 352, 288}}},
      {"nothing fits", caps(10, 10, 80, 60, 1, 1), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FormatList f;
    f.add(kYuy2, c.caps);
    EXPECT_EQ(built(f.list.get(), 0x10), c.want);
  }
}

TEST(SetupFormats, EveryEntryAddsItsOwnCandidatesWithTheirRateRecords)
{
  FormatList f;
  f.add(kYuy2, caps(160, 120, 352, 288, 1, 1));
  // Equal bounds are taken as no limit at all, not as 25 frames a second only; rates[3] below
  // shows it.
  f.add(kYuy2, caps(320, 240, 640, 480, 1, 1, 400000, 400000));
  f.add(kRgb24, caps(352, 288, 352, 288, 1, 1, 0, 10000000));
  std::vector<KVFrameRateList> rates;
  // 320 x 240 and 352 x 288 fit both YUY2 entries and so appear twice. The repeats are kept, since
  // each leads to another entry with rates of its own.
  const Sizes want = {{kYuy2, 160, 120}, {kYuy2, 320, 240}, {kYuy2, 352, 288}, {kYuy2, 320, 240},
                      {kYuy2, 352, 288}, {kYuy2, 640, 480}, {kRgb24, 352, 288}};
  EXPECT_EQ(built(f.list.get(), 0x10, &rates), want);
  ASSERT_EQ(rates.size(), want.size());
  const int entries[] = {0, 0, 0, 1, 1, 1, 2};
  for (size_t i = 0; i < rates.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rates[i].index, entries[i]);
    EXPECT_EQ(rates[i].width, std::get<1>(want[i]));
    EXPECT_EQ(rates[i].height, std::get<2>(want[i]));
  }
  // 333333 to 400000: 30, 29.97 and 25 in table order.
  ASSERT_EQ(rates[0].count, 3);
  EXPECT_EQ(rates[0].rates[0], 333333);
  EXPECT_EQ(rates[0].rates[1], 333667);
  EXPECT_EQ(rates[0].rates[2], 400000);
  // Equal minimum and maximum: every tabulated rate.
  ASSERT_EQ(rates[3].count, 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(rates[3].rates[i], kStandardFrameIntervals[i]);
  EXPECT_EQ(rates[6].count, 10);
}

TEST(SetupFormats, TheDevicesOwnRatesComeFirstAndNeverOverflowTheRecord)
{
  FormatList f;
  f.add(kYuy2, caps(352, 288, 352, 288, 1, 1));
  f.add(kYuy2, caps(320, 240, 320, 240, 1, 1));
  int asked = 0;
  std::vector<KVFrameRateList> rates;
  // The record reaches the query with its index already filled in, so the query can tell which
  // entry is meant.
  built(f.list.get(), 0x10, &rates, [&](KVFrameRateList* r) {
    ++asked;
    // The failure is not passed on: KVBuildSizeCandidates still returns S_OK and fills this record
    // from the entry's interval range.
    if (r->index == 1) return fg::E_FAIL; // this entry reports no rates
    r->count = 2;
    // 10 and 20 frames a second lie outside the entry's range of 333333 to 400000, yet they stay:
    // a device's own rates are not checked against it.
    r->rates[0] = 1000000;
    r->rates[1] = 500000;
    return fg::S_OK;
  });
  EXPECT_EQ(asked, 2);
  ASSERT_EQ(rates.size(), 2u);
  EXPECT_EQ(rates[0].count, 2);
  EXPECT_EQ(rates[0].rates[0], 1000000);
  EXPECT_EQ(rates[1].count, 3) << "the fallback from 333333 to 400000";

  // A device that claims more rates than the record holds is held at 100.
  built(f.list.get(), 0x10, &rates, [](KVFrameRateList* r) {
    // Only the count is overstated. Code that loops up to count would run past the array if it
    // were kept.
    r->count = 5000;
    return fg::S_OK;
  });
  EXPECT_EQ(rates[0].count, kFrameRateRoom);
  EXPECT_EQ(KVBuildSizeCandidates(nullptr, 0x10, {}, nullptr, nullptr), fg::E_INVALIDARG);
}

TEST(SetupFormats, ARateOfTheOldStandardsFamilyGivesWayToTheNewOnesOfItsKind)
{
  auto offered = [](std::initializer_list<int64_t> rates) {
    KVFrameRateList r{};
    for (int64_t rate : rates) r.rates[r.count++] = rate;
    return r;
  };
  // Every common rate, as a device without a rate list of its own is offered.
  KVFrameRateList all{};
  for (int64_t rate : kStandardFrameIntervals) all.rates[all.count++] = rate;
  const KVFrameRateList bare30 = offered({333333, 400000, 666666}); // 30 but no 29.97
  // 15 frames a second is 666667 here but 666666 in the common table, so rates have to be matched
  // with some tolerance.
  const KVFrameRateList device = offered({333667, 500000, 666667, 1000000}); // a device's own list
  const KVFrameRateList palOnly = offered({400000, 800000});
  constexpr int ntsc = 0x1, ntscJ = 0x2, palB = 0x10, secamL = 0x40000, none = 0, outside = 0x8;
  struct Case {
    int64_t interval;
    int from, to;
    const KVFrameRateList* offered;
    int64_t want;
  };
  // Each rate has counterparts in the other family: 25 with 29.97 or 30, 50 with 59.94, 12.5 with
  // 15. The answer is picked from the offered rates. The full table holds both 333333 and 333667,
  // and 25 becomes 333667, so 29.97 is preferred and 30 comes second. When no counterpart is
  // offered, the families are the same or the rate belongs to neither, the interval comes back
  // unchanged.
  const Case cases[] = {
      {400000, palB, ntsc, &all, 333667},      // 25 -> 29.97
      {200000, palB, ntsc, &all, 166833},      // 50 -> 59.94
      {800000, secamL, ntscJ, &all, 666666},   // 12.5 -> 15
      {400000, none, ntsc, &all, 333667},      // no standard counts as PAL's family
      {400000, palB, ntsc, &bare30, 333333},   // 30 where 29.97 is not offered
      {400000, palB, ntsc, &palOnly, 400000},  // no NTSC rate offered: it stays
      {400000, palB, ntsc, &device, 333667},   // a device's own interval for 29.97
      {333667, ntsc, palB, &all, 400000},      // 29.97 -> 25
      {333333, ntsc, palB, &all, 400000},      // 30 -> 25
      {166666, ntsc, secamL, &all, 200000},    // 60 -> 50
      {666667, ntsc, palB, &all, 800000},      // 15 as a device writes it -> 12.5
      {666667, palB, ntsc, &device, 666667},   // 15 is NTSC's own already
      {416666, palB, ntsc, &all, 416666},      // 24: film, neither family's
      {500000, palB, ntsc, &device, 500000},   // 20: neither family's
      {400000, palB, secamL, &all, 400000},    // within one family
      {333667, ntsc, ntscJ, &all, 333667},
      {400000, palB, outside, &all, 400000},   // a standard of neither family
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.interval << " from " << c.from << " to " << c.to);
    EXPECT_EQ(KVRateForStandard(c.interval, c.from, c.to, *c.offered), c.want);
  }
}

TEST(SetupFormats, RateAndSizeTexts)
{
  // The text is ten million divided by the interval, to three decimals, with one blank on either
  // side: 10000000 / 417083 = 23.976.
  const std::pair<int64_t, const char*> rates[] = {
      {333333, " 30.000 "}, {333667, " 29.970 "}, {400000, " 25.000 "}, {417083, " 23.976 "},
      {800000, " 12.500 "}, {166666, " 60.000 "}, {10000000, " 1.000 "},
  };
  for (const auto& [interval, text] : rates) EXPECT_EQ(KVFrameRateText(interval), QString::fromLatin1(text));
  EXPECT_EQ(KVFrameSizeText(352, 288), " 352 x 288 ");
}

// A sound format record with a block of the given tag and shape.
KVMediaTypeRecord sound(uint16_t tag, uint32_t rate, uint16_t bits, uint16_t channels)
{
  fg::WaveFormatEx wf;
  wf.wFormatTag = tag;
  wf.nSamplesPerSec = rate;
  wf.wBitsPerSample = bits;
  wf.nChannels = channels;
  KVMediaTypeRecord r;
  r.majorType = 3;
  r.formatType = 6;
  r.formatSize = sizeof wf;
  r.format = static_cast<uint8_t*>(std::malloc(sizeof wf));
  std::memcpy(r.format, &wf, sizeof wf);
  return r;
}

TEST(SetupFormats, SoundFormatTextsAppearOnceAndLeadToTheFirstFormatShowingThem)
{
  auto* list = static_cast<KVAudioFormatList*>(std::calloc(1, sizeof(KVAudioFormatList)));
  // Formats 0, 1 and 3 show one text, because the tag is left out of it and six channels read as
  // stereo. So five formats give three texts.
  const KVMediaTypeRecord formats[] = {sound(1, 44100, 16, 2), sound(0x11, 44100, 16, 2), sound(1, 8000, 8, 1),
                                       sound(1, 44100, 16, 6), sound(1, 192000, 24, 2)};
  for (const KVMediaTypeRecord& f : formats) list->entries[list->count++].mediaType = f;
  // The rate is a blank and a field of five: 8000 gets a second blank, and 192000 runs one
  // character over instead of being cut. The depth has a field of two. The lookup below goes by
  // these texts, so the blanks matter.
  const std::vector<QString> want = {" 44100 Hz, 16 Bit, Stereo", "  8000 Hz,  8 Bit, Mono",
                                     " 192000 Hz, 24 Bit, Stereo"};
  EXPECT_EQ(KVAudioFormatTexts(list), want);
  // The result is a place in the format list, not among the texts: the second text leads to format
  // 2 and the third to format 4.
  EXPECT_EQ(KVFirstAudioFormatWithText(list, want[0]), 0);
  EXPECT_EQ(KVFirstAudioFormatWithText(list, want[1]), 2);
  EXPECT_EQ(KVFirstAudioFormatWithText(list, want[2]), 4);
  EXPECT_EQ(KVFirstAudioFormatWithText(list, " 11025 Hz, 16 Bit, Mono"), -1);
  // Six channels read as stereo, but are not the same shape.
  EXPECT_FALSE(KVAudioShapeOf(list->entries[0].mediaType) == KVAudioShapeOf(list->entries[3].mediaType));
  // The shape leaves the tag out: these two differ in nothing else.
  EXPECT_TRUE(KVAudioShapeOf(list->entries[0].mediaType) == KVAudioShapeOf(list->entries[1].mediaType));

  // A record without a block reads as zeros and costs nothing.
  KVMediaTypeRecord bare;
  EXPECT_EQ(KVAudioFormatText(bare), "     0 Hz,  0 Bit, Mono");
  KVFreeAudioFormatList(list);
  EXPECT_TRUE(KVAudioFormatTexts(nullptr).empty());
}

} // namespace

namespace {

TEST(SetupFormats, ColourSpacesAndSizesAreListedOnce)
{
  FormatList f;
  f.add(kYuy2, caps(160, 120, 352, 288, 1, 1));
  f.add(kYuy2, caps(320, 240, 640, 480, 1, 1));
  f.add(kRgb24, caps(352, 288, 352, 288, 1, 1));
  std::vector<KVSizeCandidate> sizes;
  std::vector<KVFrameRateList> rates;
  ASSERT_EQ(KVBuildSizeCandidates(f.list.get(), 0x10, {}, &sizes, &rates), fg::S_OK);

  struct Case {
    int subtype, width, height;
    int colorspaceAt, sizeAt;
  };
  // The two positions are found independently. RGB24 at 640 x 480 is not a candidate, yet it gives
  // colour space 1 and size 3, each matched in its own list.
  const Case cases[] = {
      {kYuy2, 160, 120, 0, 0}, {kRgb24, 640, 480, 1, 3}, {kRgb24, 352, 288, 1, 2},
      {0, 176, 144, 0, 0}, // nothing matches: the first items
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sizeAt);
    // The sizes are those of all candidates, whichever subtype is asked for: RGB24 has only 352 x
    // 288, and still four are listed.
    const KVSizeItems items = KVColorspaceAndSizeItems(sizes, c.subtype, c.width, c.height);
    EXPECT_EQ(items.colorspaces, (std::vector<QString>{"YUY2", "RGB24"}));
    ASSERT_EQ(items.sizes.size(), 4u);
    const int want[][2] = {{160, 120}, {320, 240}, {352, 288}, {640, 480}};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(items.sizes[i].width, want[i][0]);
      EXPECT_EQ(items.sizes[i].height, want[i][1]);
    }
    EXPECT_EQ(items.colorspaceAt, c.colorspaceAt);
    EXPECT_EQ(items.sizeAt, c.sizeAt);
  }
}

} // namespace
