// The video encoder's two pages without a window: the enabling rules, the
// motion, range and bit-rate steps of the general page, the lists and the
// structure example of the advanced page, what Apply writes, and edits
// shared between the pages through the filter.
#include "pictpress.h"
#include "videopages.h"

#include <gtest/gtest.h>

using namespace enctest;

namespace {

const Guid kYUY2 = fourccGuid(fourcc("YUY2"));

class VideoPages : public ::testing::Test {
protected:
  void SetUp() override
  {
    encoder = makePictpress();
    ASSERT_TRUE(encoder) << "bin/filters/pictpress.so";
    graph.AddFilter(encoder, "encoder");
  }
  void connect(int w, int h, int64_t timePerFrame = 400000)
  {
    source = std::make_shared<PushSource>(videoType(kYUY2, w, h, 16, 0, timePerFrame, 0));
    graph.AddFilter(source, "source");
    ASSERT_EQ(graph.ConnectDirect(source->pin(), encoder->GetPin(0), nullptr), S_OK);
  }
  void connectOutput()
  {
    sink = std::make_shared<MemorySink>();
    graph.AddFilter(sink, "sink");
    ASSERT_EQ(graph.ConnectDirect(encoder->GetPin(1), sink->pin(), nullptr), S_OK);
  }
  Ref<IMpegVideoEncoderParams> params() { return {encoder.get(), IID_IMpegVideoEncoderParams}; }
  std::vector<uint8_t> filterSettings()
  {
    std::vector<uint8_t> r(kVideoSettingsSize);
    Ref<IMpegVideoEncoderSettings>(encoder.get(), IID_IMpegVideoEncoderSettings)->GetSettings(r.data());
    return r;
  }

  FilterGraph graph;
  FilterPtr encoder;
  std::shared_ptr<PushSource> source;
  std::shared_ptr<MemorySink> sink;
};

using G = GeneralPageModel;
using A = AdvancedPageModel;

TEST_F(VideoPages, TypeRadiosFollowTheSizeTheOutputAndThePageControl)
{
  connect(720, 576);
  G page;
  ASSERT_EQ(page.connect(encoder.get()), S_OK);
  page.activate();
  const std::pair<int, bool> types[] = {{G::kMpeg1, true}, {G::kVcd, false}, {G::kMpeg2, true}, {G::kSvcd, false},
                                        {G::kDvd, true}};
  for (auto [c, on] : types) EXPECT_EQ(page.enabled(c), on) << c;
  EXPECT_TRUE(page.enabled(G::kTypeGroup));
  EXPECT_TRUE(page.enabled(G::kRateEdit));
  EXPECT_EQ(page.infoText(), "Input info\nSize: 720x576\nFrame rate: 25.00");

  // The output connected: the type radios only are off.
  connectOutput();
  page.activate();
  for (auto [c, on] : types) EXPECT_FALSE(page.enabled(c)) << c;
  EXPECT_FALSE(page.enabled(G::kTypeGroup));
  for (int c : {G::kLevelBar, G::kHalfpel, G::kPal, G::kVariable, G::kRateEdit, G::kRangeEdit})
    EXPECT_TRUE(page.enabled(c)) << c;

  // Page control 1 enables everything while the graph runs; 2 nothing.
  ASSERT_EQ(graph.Run(), S_OK);
  page.activate();
  EXPECT_FALSE(page.enabled(G::kRateEdit));
  params()->SetParam(kParamPageControl, 1);
  page.activate();
  for (int c : {G::kMpeg1, G::kVcd, G::kTypeGroup, G::kRateEdit, G::kLevelBar}) EXPECT_TRUE(page.enabled(c)) << c;
  params()->SetParam(kParamPageControl, 2);
  page.activate();
  for (int c : {G::kMpeg1, G::kDvd, G::kTypeGroup, G::kRateEdit, G::kLevelBar}) EXPECT_FALSE(page.enabled(c)) << c;
  // Applying while it runs changes nothing in the filter.
  const std::vector<uint8_t> before = filterSettings();
  page.setType(0);
  page.apply();
  EXPECT_EQ(filterSettings(), before);
  graph.Stop();
}

TEST_F(VideoPages, TheAdvancedPageOpensForAClientThatSetsTheEncoderUpBeforeConnectingIt)
{
  // Not connected: editable only with page control 1, and never while the
  // graph runs.
  struct Case {
    int32_t control;
    bool connected, running, enabled;
  } cases[] = {
      {0, false, false, false}, {1, false, false, true}, {2, false, false, false},
      {0, true, false, true},   {1, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control * 100 + c.connected * 10 + c.running);
    if (c.connected && !source) connect(720, 576);
    params()->SetParam(kParamPageControl, c.control);
    if (c.running && !sink) connectOutput();
    if (c.running) {
      ASSERT_EQ(graph.Run(), S_OK);
    }
    A page;
    ASSERT_EQ(page.connect(encoder.get()), S_OK);
    page.activate();
    for (int control : {A::kGopList, A::kAnchorList, A::kClosedSpin, A::kAspectList})
      EXPECT_EQ(page.enabled(control), c.enabled) << control;
    if (c.running) graph.Stop();
  }
}

TEST_F(VideoPages, ATypeFitsItsSizesAndStandard)
{
  struct Case {
    int w, h;
    bool pal;
    bool fits[5];
  };
  const Case cases[] = {
      {352, 288, true, {true, true, true, false, true}},   {352, 240, false, {true, true, true, false, true}},
      {352, 288, false, {true, false, true, false, false}}, {480, 576, true, {true, false, true, true, false}},
      {480, 480, false, {true, false, true, true, false}},  {480, 480, true, {true, false, true, false, false}},
      {720, 576, true, {true, false, true, false, true}},   {704, 576, true, {true, false, true, false, true}},
      {352, 576, true, {true, false, true, false, true}},   {720, 480, false, {true, false, true, false, true}},
      {704, 480, false, {true, false, true, false, true}},  {352, 480, false, {true, false, true, false, true}},
      {720, 576, false, {true, false, true, false, false}}, {640, 480, false, {true, false, true, false, false}},
  };
  for (const Case& c : cases)
    for (int t = 0; t < 5; ++t)
      EXPECT_EQ(G::typeFits(t, c.w, c.h, c.pal), c.fits[t]) << c.w << "x" << c.h << " pal " << c.pal << " type " << t;
  EXPECT_FALSE(G::typeFits(5, 720, 576, true));
}

TEST_F(VideoPages, MotionRangeAndRateSteps)
{
  connect(352, 288);
  G page;
  ASSERT_EQ(page.connect(encoder.get()), S_OK);
  page.activate();
  EXPECT_EQ(page.range(), 15);

  // The level edit takes 20: the byte holds 40 plus half-pel, the level shows 15.
  page.setHalfpel(true);
  page.levelTyped("20");
  EXPECT_EQ(page.copy()[812], 41);
  EXPECT_EQ(page.level(), 15);
  EXPECT_TRUE(page.halfpel());
  page.levelTyped("-3");
  EXPECT_EQ(page.level(), 0);

  // The range is kept within 0..31.
  page.rangeTyped("40");
  EXPECT_EQ(page.range(), 31);
  page.rangeTyped("-2");
  EXPECT_EQ(page.range(), 0);

  // Constant rate, VCD, then 2000 typed: the maximum of the type, in whole kbps.
  page.setConstant(true);
  page.setType(1);
  EXPECT_EQ(page.rateLabel(), "Bitrate:");
  EXPECT_FALSE(page.maxShown());
  page.rateTyped("2000");
  EXPECT_EQ(page.rateText(), "1151");
  EXPECT_EQ(page.rateTitle().rfind("Bitrate (min: ", 0), 0u);
  EXPECT_NE(page.rateTitle().find(", max: 1151 kbps)"), std::string::npos);
  EXPECT_EQ(page.copy()[0], 1);

  // Variable rate: the average below the maximum, the maximum shown.
  page.setType(2);
  page.setConstant(false);
  EXPECT_EQ(page.rateLabel(), "Average:");
  EXPECT_TRUE(page.maxShown());
  page.maxTyped("3000");
  page.rateTyped("5000");
  EXPECT_EQ(page.maxText(), "3000");
  EXPECT_EQ(page.rateText(), "3000");
  EXPECT_EQ(page.intAt(544), 1);

  // The vector ranges text follows the GOP: P only, or P and B.
  const std::string v = page.vectorsText();
  if (page.intAt(12) > 1) {
    EXPECT_EQ(v.rfind("P: ", 0), 0u) << v;
    EXPECT_EQ(v.find("    B1: ") != std::string::npos, page.intAt(16) > 1) << v;
  } else {
    EXPECT_EQ(v, "");
  }
  EXPECT_TRUE(page.dirty());
  page.apply();
  EXPECT_FALSE(page.dirty());
  EXPECT_EQ(filterSettings()[0], 2);
}

TEST_F(VideoPages, AdvancedListsAndStructure)
{
  struct Structure {
    int n, m;
    const char* text;
  };
  for (const Structure& s : {Structure{15, 3, "BBIBBPBBPBBPBBP ..."}, Structure{1, 3, "IIIIIIIIIIIIIII ..."},
                             Structure{4, 1, "IPPP ..."}, Structure{12, 2, "BIBPBPBPBPBP ..."}})
    EXPECT_EQ(A::structureOf(s.n, s.m), s.text) << s.n << " " << s.m;

  connect(720, 576);
  A page;
  ASSERT_EQ(page.connect(encoder.get()), S_OK);
  page.activate();
  ASSERT_TRUE(page.enabled(A::kGopList));
  // N = 16, then M = 3: N becomes 15.
  page.chooseAnchor(0);
  page.chooseGop(15);
  EXPECT_EQ(page.intAt(12), 16);
  page.chooseAnchor(2);
  EXPECT_EQ(page.intAt(16), 3);
  EXPECT_EQ(page.intAt(12), 15);
  EXPECT_EQ(page.gopItem(), 4);
  EXPECT_EQ(page.gopItems().front(), "3");
  EXPECT_EQ(page.gopItems().back(), "30");
  EXPECT_EQ(page.structure(), "BBIBBPBBPBBPBBP ...");

  // Deinterlacing: a stored value above 2 reads as 0.
  page.chooseDeinterlace(7);
  EXPECT_EQ(page.deinterlaceItem(), 0);
  page.chooseDeinterlace(2);
  EXPECT_EQ(page.deinterlaceItem(), 2);

  // Field encoding writes, and marks dirty only when 508 or 440 changed.
  page.chooseField(1);
  EXPECT_EQ(page.intAt(508), 0);
  EXPECT_EQ(page.intAt(440), 1);
  EXPECT_EQ(page.fieldItem(), 1);
  page.chooseField(2);
  for (int o : {440, 444, 448, 452, 504, 112}) EXPECT_EQ(page.intAt(o), 0) << o;
  EXPECT_EQ(page.fieldItem(), 2);
  page.apply();
  page.chooseField(2);
  EXPECT_FALSE(page.dirty()) << "nothing that counts changed";
  page.chooseField(0);
  EXPECT_TRUE(page.dirty());
  EXPECT_EQ(page.fieldItem(), 0);
  for (int o : {444, 448, 452}) EXPECT_EQ(page.intAt(o), 1) << o;

  // Apply writes crop and line filtering into the parameters.
  page.setCropX(704);
  page.setCropY(9999);
  page.setLineFilter(true);
  page.apply();
  int32_t x = 0, y = 0, flags = 0;
  params()->GetParam(kParamWidthLimit, &x);
  params()->GetParam(kParamHeightLimit, &y);
  params()->GetParam(kParamFrameFlags, &flags);
  EXPECT_EQ(x, 704);
  EXPECT_EQ(y, 576);
  EXPECT_TRUE(flags & 0x200);
  page.setLineFilter(false);
  page.apply();
  params()->GetParam(kParamFrameFlags, &flags);
  EXPECT_FALSE(flags & 0x200);
}

TEST_F(VideoPages, AspectAndAnchorListsByFamily)
{
  connect(720, 576);
  A page;
  ASSERT_EQ(page.connect(encoder.get()), S_OK);
  // MPEG-1 family: fourteen aspects, an out-of-range code reset to 12;
  // anchors 1 to 8, progressive only.
  G general;
  ASSERT_EQ(general.connect(encoder.get()), S_OK);
  general.activate();
  general.setType(0);
  page.activate();
  EXPECT_EQ(page.aspectItems().size(), 14u);
  page.chooseAspect(20);
  EXPECT_EQ(page.intAt(48), 12);
  EXPECT_EQ(page.aspectItems()[11], "1.1250 - CCIR601 525 lines (NTSC)");
  EXPECT_EQ(page.anchorItems().size(), 8u);
  EXPECT_EQ(page.fieldItems(), std::vector<std::string>{"Progressive Frame"});
  EXPECT_EQ(page.intAt(508), 1);

  // MPEG-2 chosen on the general page shows on the advanced one before any
  // apply: four aspects, out of range reset to 2, three field items.
  general.setType(2);
  page.activate();
  EXPECT_EQ(page.aspectItems(),
            (std::vector<std::string>{"Square Pels", "4:3 Display", "16:9 Display", "2.21:1 Display"}));
  page.chooseAspect(6);
  EXPECT_EQ(page.intAt(48), 2);
  EXPECT_EQ(page.fieldItems().size(), 3u);
  EXPECT_FALSE(general.dirty() && filterSettings()[0] == 2) << "nothing applied yet";

  // The anchor list by profile code.
  struct Case {
    int32_t profile;
    size_t items;
    int anchorAfter;
  };
  for (const Case& c : {Case{1, 8, 3}, Case{4, 8, 3}, Case{5, 1, 1}, Case{2, 1, 3}}) {
    SCOPED_TRACE(c.profile);
    std::vector<uint8_t> r(page.copy(), page.copy() + kVideoSettingsSize);
    std::memcpy(r.data() + 104, &c.profile, 4);
    const int32_t m = 3;
    std::memcpy(r.data() + 16, &m, 4);
    Ref<IMpegVideoEncoderSettings2>(encoder.get(), IID_IMpegVideoEncoderSettings2)->SetSettings(r.data());
    page.activate();
    EXPECT_EQ(page.anchorItems().size(), c.items);
    EXPECT_EQ(page.intAt(16), c.anchorAfter);
  }
}

} // namespace
