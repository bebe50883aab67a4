// The graph's capture side: state answers, the event queue, the reference
// clock and the builder's searches.
#include "layertest.h"

#include <gtest/gtest.h>

#include <thread>

using namespace lt;

namespace {

// Adds a StateFilter under the given name and hands it back, so a test can still change its
// answers after it has joined the graph. A failure is noted with EXPECT, since ASSERT can't be
// used in a function that returns a value.
std::shared_ptr<StateFilter> addState(FilterGraph& g, const char* name, std::vector<PinSpec> pins = {})
{
  auto f = std::make_shared<StateFilter>(std::move(pins));
  EXPECT_EQ(g.AddFilter(f, name), S_OK);
  return f;
}

} // namespace

TEST(GraphStates, ReadAndChangeAnswersFollowTheFilters)
{
  struct Case {
    const char* what;
    HRESULT runAnswer, stateAnswer;
    HRESULT run, read;
    long state;
  } cases[] = {
      {"settled", S_OK, S_OK, S_OK, S_OK, 2},
      {"still changing after run", S_FALSE, S_OK, S_FALSE, S_OK, 2},
      {"changing on read", S_OK, VFW_S_STATE_INTERMEDIATE, S_OK, VFW_S_STATE_INTERMEDIATE, 2},
      {"cannot cue", S_OK, VFW_S_CANT_CUE, S_OK, VFW_S_CANT_CUE, 2},
      {"failed change", E_FAIL, S_OK, E_FAIL, E_FAIL, 2},
  };
  // Each case gets a graph of its own, so a failed change can't leak into the next. The "plain"
  // filter answers S_OK throughout, which shows that one differing filter is enough to decide the
  // graph's answer. In "failed change" the filter's own read would be S_OK, yet the graph's read
  // gives E_FAIL: the failed Run still counts at the read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FilterGraph g;
    addState(g, "plain");
    auto f = addState(g, "chosen");
    f->runAnswer = c.runAnswer;
    f->stateAnswer = c.stateAnswer;
    EXPECT_EQ(g.Run(), c.run);
    long st = -1;
    EXPECT_EQ(g.GetState(500L, &st), c.read);
    EXPECT_EQ(st, c.state);
    // The import's form of the read keeps its two answers.
    FilterState fs;
    // This overload folds the intermediate and cannot-cue answers into S_OK. Only the row whose
    // Run failed reads E_FAIL; S_FALSE from Run is a success code.
    EXPECT_EQ(g.GetState(-1, &fs), failed(c.run) ? E_FAIL : S_OK);
  }
  // An intermediate answer outranks a live source's.
  FilterGraph g;
  // The live filter is added first, so a graph that simply kept the first unusual answer would
  // report VFW_S_CANT_CUE here.
  addState(g, "live")->stateAnswer = VFW_S_CANT_CUE;
  addState(g, "changing")->stateAnswer = VFW_S_STATE_INTERMEDIATE;
  long st;
  EXPECT_EQ(g.GetState(0L, &st), VFW_S_STATE_INTERMEDIATE);
}

TEST(GraphEvents, PostedEventsAreReadInOrderWithATimeOut)
{
  FilterGraph g;
  long code;
  intptr_t p1, p2;
  // With nothing queued and a time-out of zero, the read gives up with E_ABORT.
  EXPECT_EQ(g.GetEvent(&code, &p1, &p2, 0), E_ABORT);
  g.Notify(0x8301, 1, -2);
  g.Notify(0x8302, 3, 4);
  ASSERT_EQ(g.GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, 0x8301);
  EXPECT_EQ(p1, 1);
  EXPECT_EQ(p2, -2);
  ASSERT_EQ(g.GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, 0x8302);
  // A reader waiting gets what another thread posts.
  std::thread poster([&] { g.Notify(0x8303, 5, 6); });
  // The post may land before or during the wait, and both must give S_OK. The ten seconds are only
  // an upper bound.
  EXPECT_EQ(g.GetEvent(&code, &p1, &p2, 10000), S_OK);
  EXPECT_EQ(code, 0x8303);
  // The thread uses the graph by reference and must be joined before either goes out of scope;
  // destroying a joinable std::thread ends the program.
  poster.join();
  EXPECT_EQ(g.GetEvent(&code, &p1, &p2, 0), E_ABORT);
}

TEST(GraphClock, FiltersGetTheGraphsClockUntilItsFilterLeaves)
{
  auto clockFilter = std::make_shared<ClockFilter>();
  // Watches the filter without owning it, so the last check can tell whether the graph let go of
  // all its references.
  std::weak_ptr<Filter> watch = clockFilter;
  {
    FilterGraph g;
    auto early = addState(g, "early");
    ASSERT_EQ(g.AddFilter(clockFilter, "clock"), S_OK);
    IReferenceClock* clock = clockFilter.get();
    EXPECT_EQ(g.SetSyncSource(clock), S_OK);
    // One filter was present when the clock was set and this one joins afterwards, so both ways of
    // receiving the clock are covered.
    auto late = addState(g, "late");
    EXPECT_EQ(early->SyncSource(), clock);
    EXPECT_EQ(late->SyncSource(), clock);
    IReferenceClock* got = nullptr;
    ASSERT_EQ(g.GetSyncSource(&got), S_OK);
    EXPECT_EQ(got, clock);
    // GetSyncSource handed out a reference of its own, which is given back before the clock's
    // filter leaves.
    got->Release();
    EXPECT_EQ(g.RemoveFilter(clockFilter.get()), S_OK);
    EXPECT_EQ(early->SyncSource(), nullptr);
    // The variable still holds the old clock's address, so the null checked next proves that the
    // call writes its output even when it answers S_FALSE.
    EXPECT_EQ(g.GetSyncSource(&got), S_FALSE);
    EXPECT_EQ(got, nullptr);
    // The layer's clock set on the graph lives as long as the graph holds it.
    void* p = nullptr;
    ASSERT_EQ(CreateInstance(CLSID_SystemClock, IID_IReferenceClock, &p), S_OK);
    g.SetSyncSource(static_cast<IReferenceClock*>(p));
    // Release returns the count that is left. Creation gave one reference and the graph took
    // another, so 1 means the graph alone now keeps the clock.
    EXPECT_EQ(static_cast<IReferenceClock*>(p)->Release(), 1u);
  }
  clockFilter.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(Builder, FindPinSelectsByDirectionCategoryTypeAndIndex)
{
  FilterGraph g;
  auto f = addState(g, "device",
                    {{"In", PinDirection::Input, GUID_NULL, MEDIATYPE_Video},
                     {"Capture", PinDirection::Output, PIN_CATEGORY_CAPTURE, MEDIATYPE_Interleaved},
                     {"Preview", PinDirection::Output, PIN_CATEGORY_PREVIEW, MEDIATYPE_Video},
                     {"Audio", PinDirection::Output, PIN_CATEGORY_CAPTURE, MEDIATYPE_Audio}});
  auto sink = addState(g, "sink", {{"Sink", PinDirection::Input, GUID_NULL, MEDIATYPE_Audio}});
  // Audio is the one connected pin of the device, which lets the table tell "any pin" from
  // "unconnected pins only".
  ASSERT_EQ(g.ConnectDirect(f->GetPin(3), sink->GetPin(0), nullptr), S_OK);
  CaptureGraphBuilder b;
  ASSERT_EQ(b.SetFiltergraph(&g), S_OK);

  const Guid* none = nullptr;
  // The index counts matching pins, not positions on the filter. Output pin 2 is "Audio", though
  // it is pin 3 of the filter, because "In" is skipped. Among capture pins, Audio has index 1;
  // asking for unconnected ones leaves only "Capture", so index 1 finds nothing.
  struct Case {
    PinDirection dir;
    const Guid* category;
    const Guid* type;
    bool unconnected;
    int index;
    const char* pin; // null: E_FAIL
  } cases[] = {
      {PinDirection::Output, none, none, false, 0, "Capture"},
      {PinDirection::Output, none, none, false, 2, "Audio"},
      {PinDirection::Output, none, none, false, 3, nullptr},
      {PinDirection::Input, none, none, false, 0, "In"},
      {PinDirection::Output, &PIN_CATEGORY_CAPTURE, none, false, 1, "Audio"},
      {PinDirection::Output, &PIN_CATEGORY_CAPTURE, none, true, 1, nullptr},
      {PinDirection::Output, &PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, false, 0, "Preview"},
      {PinDirection::Output, &PIN_CATEGORY_PREVIEW, &MEDIATYPE_Audio, false, 0, nullptr},
      {PinDirection::Output, none, &MEDIATYPE_Audio, false, 0, "Audio"},
  };
  for (const Case& c : cases) {
    Pin* p = nullptr;
    const HRESULT hr = b.FindPin(f.get(), c.dir, c.category, c.type, c.unconnected, c.index, &p);
    SCOPED_TRACE(c.pin ? c.pin : "none");
    if (!c.pin) {
      EXPECT_EQ(hr, E_FAIL);
      EXPECT_EQ(p, nullptr);
      continue;
    }
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(p->Name(), c.pin);
    p->Release();
  }
  // A pin stands for itself.
  Pin* p = nullptr;
  // The search root is a pin here instead of a filter, and the pin is still checked against the
  // direction and category.
  EXPECT_EQ(b.FindPin(f->GetPin(1), PinDirection::Output, &PIN_CATEGORY_CAPTURE, nullptr, false, 0, &p), S_OK);
  EXPECT_EQ(p, f->GetPin(1));
  p->Release();
}

TEST(Builder, FindInterfaceLooksAtTheFilterItsPinsAndItsNeighbours)
{
  FilterGraph g;
  auto source = std::make_shared<ClockFilter>(
      std::vector<PinSpec>{{"Capture", PinDirection::Output, PIN_CATEGORY_CAPTURE, MEDIATYPE_Interleaved}});
  ASSERT_EQ(g.AddFilter(source, "source"), S_OK);
  auto mid = addState(g, "mid",
                      {{"In", PinDirection::Input, GUID_NULL, MEDIATYPE_Interleaved},
                       {"Out", PinDirection::Output, GUID_NULL, MEDIATYPE_Video}});
  auto sink = addState(g, "sink", {{"In", PinDirection::Input, GUID_NULL, MEDIATYPE_Video}});
  ASSERT_EQ(g.ConnectDirect(source->GetPin(0), mid->GetPin(0), nullptr), S_OK);
  ASSERT_EQ(g.ConnectDirect(mid->GetPin(1), sink->GetPin(0), nullptr), S_OK);
  CaptureGraphBuilder b;
  b.SetFiltergraph(&g);

  void* p = nullptr;
  // Two filters upstream.
  ASSERT_EQ(b.FindInterface(nullptr, nullptr, sink.get(), IID_IReferenceClock, &p), S_OK);
  // The result is compared as the IReferenceClock base, because a ClockFilter has several bases
  // and their addresses can differ. The same holds for the cast that releases it.
  EXPECT_EQ(p, static_cast<IReferenceClock*>(source.get()));
  static_cast<IReferenceClock*>(p)->Release();
  // On a pin of the filter.
  ASSERT_EQ(b.FindInterface(&PIN_CATEGORY_CAPTURE, nullptr, source.get(), IID_IPin, &p), S_OK);
  EXPECT_EQ(p, source->GetPin(0));
  static_cast<Pin*>(p)->Release();
  // With a category the filter itself is not asked.
  EXPECT_EQ(b.FindInterface(&PIN_CATEGORY_CAPTURE, nullptr, source.get(), IID_IReferenceClock, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(b.FindInterface(nullptr, nullptr, sink.get(), IID_IAMExtDevice, &p), E_NOINTERFACE);
}
