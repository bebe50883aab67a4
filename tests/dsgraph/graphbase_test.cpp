// The graph owner: graph lifetime and state, and the helpers' results,
// outs and debug lines.
#include "kvdeviceinfo.h"
#include "kvgraphbase.h"
#include "layertest.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

using namespace lt;

namespace {

// Adds nothing of its own; it gives the tests their suite name, while set-up and clean-up come
// from the base.
class GraphBase : public SimulatedDevicesTest {
};

// The address as the debug lines print it.
std::string ptrText(const void* p)
{
  // An @, 16 hex digits and the terminator take 18 characters, so 32 is ample.
  char s[32];
  std::snprintf(s, sizeof s, "@%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return s;
}

// The display name is what makeFilterEnum() searches, and the node id lets a test tell which
// device was bound. live decides whether the paused graph reports that it cannot cue.
SimulatedDevice camera(const std::string& display, uint64_t node, bool live = true)
{
  SimulatedDevice d;
  d.displayName = display;
  d.friendlyName = "Sony " + display;
  d.nodeUniqueId = node;
  d.live = live;
  return d;
}

// The added reference belongs to the caller and keeps the filter alive after the local shared
// pointer ends; releaseInterface() or removeFilter() gives it back. A test that passes keep can
// still read the filter's counters once its raw pointer is empty.
Filter* newStateFilter(std::shared_ptr<StateFilter>* keep = nullptr)
{
  auto f = std::make_shared<StateFilter>();
  f->AddRef();
  if (keep) *keep = f;
  return f.get();
}

// An id that is neither a device category nor a class of the test module, so both kinds of lookup
// fail on it.
const fg::Guid kUnknownClass{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

} // namespace

TEST_F(GraphBase, CreateAndDestroyTwiceReleasesInOrder)
{
  TraceCatcher trace;
  KVGraphBase g(nullptr);
  EXPECT_EQ(g.objectName(), "dshow graph base");
  ASSERT_EQ(trace.lines, std::vector<std::string>{"PTR: KVGraphBase - no device info list"});
  // The second round shows that an owner whose graph was destroyed can create a new one and
  // release it in the same way.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    trace.lines.clear();
    g.createGraph();
    ASSERT_TRUE(g.graph && g.builder && g.control && g.events);
    EXPECT_EQ(g.lastResult(), S_OK);
    // The addresses are noted now, in release order, because destroyGraph() empties the members.
    // The first three share one count, which falls 2, 1, 0; the builder has its own and goes
    // straight to 0.
    const void* shown[] = {g.events, g.control, g.graph, g.builder};
    g.destroyGraph();
    EXPECT_FALSE(g.graph || g.builder || g.control || g.events);
    // Events and control are the graph's own; the builder goes last.
    const std::vector<std::string> want = {
        "kill() ptr=" + ptrText(shown[0]) + " RefCount=2", "kill() ptr=" + ptrText(shown[1]) + " RefCount=1",
        "kill() ptr=" + ptrText(shown[2]) + " RefCount=0", "kill() ptr=" + ptrText(shown[3]) + " RefCount=0"};
    EXPECT_EQ(trace.lines, want);
    EXPECT_EQ(g.lastResult(), 0);
  }
}

TEST_F(GraphBase, StateFollowsOnlyCommandsThatAnsweredZero)
{
  KVGraphBase g(nullptr);
  std::vector<long> emitted;
  QObject::connect(&g, &KVGraphBase::graphStateChanged, [&](long s) { emitted.push_back(s); });
  g.setGraphState(2); // no control yet: nothing
  EXPECT_TRUE(emitted.empty());
  g.createGraph();
  std::shared_ptr<StateFilter> f;
  Filter* raw = newStateFilter(&f);
  g.addFilter(raw, "state");
  // Only the test's own reference goes here; the graph and f keep the filter, so its answers can
  // still be changed below.
  g.releaseInterface(&raw);

  // Each row starts from state 0. S_FALSE counts as success for an HRESULT, yet it must not move
  // the state or emit: only S_OK does.
  struct Case {
    long requested;
    HRESULT answer; // of the filter's Run and Pause
    HRESULT last;
    long state;
    bool emits;
  } cases[] = {
      {1, S_OK, S_OK, 1, true},   {2, S_OK, S_OK, 2, true},   {0, S_OK, S_OK, 0, true},
      {2, S_FALSE, S_FALSE, 0, false}, {1, E_FAIL, E_FAIL, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    // Back to 0 first, and the signal this may send is cleared, so that emitted holds only what
    // the requested command caused.
    g.setGraphState(0);
    emitted.clear();
    f->runAnswer = f->pauseAnswer = c.answer;
    g.setGraphState(c.requested);
    EXPECT_EQ(g.lastResult(), c.last);
    EXPECT_EQ(g.state(), c.state);
    EXPECT_EQ(emitted, c.emits ? std::vector<long>{c.requested} : std::vector<long>{});
    // The answers return to S_OK before the next round brings the graph back to 0.
    f->runAnswer = f->pauseAnswer = S_OK;
  }
  // An unknown value issues no command; after a failed one nothing follows.
  const int commands = f->runs + f->pauses + f->stops;
  emitted.clear();
  // 7 is no graph state. The last result is still the E_FAIL of the table's last row, which shows
  // that nothing was called and nothing was written.
  g.setGraphState(7);
  EXPECT_EQ(f->runs + f->pauses + f->stops, commands);
  EXPECT_EQ(g.lastResult(), E_FAIL);
  EXPECT_EQ(g.state(), 0);
  EXPECT_TRUE(emitted.empty());
  g.destroyGraph();
}

TEST_F(GraphBase, GraphStateReportsChangingAndLiveSources)
{
  AddSimulatedDevice(camera("@device:sim:live", 1));
  KVGraphBase g(nullptr);
  // 99 is no state, so the -1 below must have been written by graphState(), even though it leaves
  // the last result alone.
  long s = 99;
  g.setLastResult(0x1234);
  g.graphState(&s); // no control
  EXPECT_EQ(s, -1);
  EXPECT_EQ(g.lastResult(), 0x1234);

  g.createGraph();
  g.graphState(&s);
  EXPECT_EQ(s, 0);
  std::shared_ptr<StateFilter> f;
  Filter* raw = newStateFilter(&f);
  g.addFilter(raw, "changing");
  g.setGraphState(2);
  // The filter now says its change is still under way. graphState() turns that answer into 3 and
  // keeps it, so state() reports 3 as well.
  f->stateAnswer = VFW_S_STATE_INTERMEDIATE;
  g.graphState(&s);
  EXPECT_EQ(s, 3);
  EXPECT_EQ(g.state(), 3);
  EXPECT_EQ(g.lastResult(), VFW_S_STATE_INTERMEDIATE);
  g.setGraphState(0);
  // Takes the changing filter out, so the answers that follow come from the device alone.
  g.removeFilter(&raw);

  Filter* device = nullptr;
  g.makeFilterEnum(&device, CLSID_VideoInputDeviceCategory, "live", "device");
  ASSERT_NE(device, nullptr);
  g.setGraphState(1);
  // A live source delivers nothing while paused, so the graph answers VFW_S_CANT_CUE, which
  // becomes state 4. Once it runs, the plain 2 returns.
  g.graphState(&s);
  EXPECT_EQ(s, 4);
  EXPECT_EQ(g.lastResult(), VFW_S_CANT_CUE);
  g.setGraphState(2);
  g.graphState(&s);
  EXPECT_EQ(s, 2);
  g.setGraphState(0);
  g.removeFilter(&device);
  g.destroyGraph();
}

// The part is looked for anywhere in the display name, with case respected, and the first hit in
// list order wins: "cam" passes over "other" and binds cam-A although cam-B matches too.
TEST_F(GraphBase, MakeFilterEnumBindsTheFirstDeviceWithThePart)
{
  AddSimulatedDevice(camera("@device:sim:other", 0x10));
  AddSimulatedDevice(camera("@device:sim:cam-A", 0xA));
  AddSimulatedDevice(camera("@device:sim:cam-B", 0xB));
  KVGraphBase g(nullptr);
  g.createGraph();
  TraceCatcher trace;
  Filter* f = nullptr;
  g.makeFilterEnum(&f, CLSID_VideoInputDeviceCategory, "cam", "Capture");
  ASSERT_NE(f, nullptr);
  IAMExtDevice* ext = nullptr;
  g.queryInterface(&ext, f, IID_IAMExtDevice);
  ASSERT_NE(ext, nullptr);
  uint8_t id[8];
  ext->get_ExternalDeviceID(id);
  // The node id 0xA lies in the last of the eight bytes; 0xB here would mean the second match was
  // bound.
  EXPECT_EQ(id[7], 0xA);
  g.releaseInterface(&ext);
  EXPECT_NE(g.graph->FindFilterByName("Capture"), nullptr);

  ASSERT_GE(trace.lines.size(), 3u);
  EXPECT_EQ(trace.lines[0], "makeFilterEnum(): searching clsidCategory=DevEnumCategory"
                            "{4B4C4680-7A31-4D52-{A19E5C3B204E718D}} sDisplayNamePart='cam'");
  // Once bound, later monikers are only released.
  std::vector<std::string> named;
  // Keeps only the lines that begin with DisplayName=, one for each moniker whose name was read.
  // cam-B must be absent, as the search ended before it.
  for (const std::string& l : trace.lines)
    if (l.rfind("DisplayName=", 0) == 0) named.push_back(l);
  EXPECT_EQ(named, (std::vector<std::string>{"DisplayName='@device:sim:other'", "DisplayName='@device:sim:cam-A'"}));
  g.removeFilter(&f);

  // No match leaves the out empty; an empty category is a run-time error.
  g.makeFilterEnum(&f, CLSID_VideoInputDeviceCategory, "CAM", "none");
  // "CAM" differs from "cam" only in case and finds nothing.
  EXPECT_EQ(f, nullptr);
  g.makeFilterEnum(&f, kUnknownClass, "cam", "none");
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(g.lastResult(), VFW_E_RUNTIME_ERROR);
  // With no devices offered a known category is empty too, and gives the same error as an unknown
  // one. The last result is set to 0 first, so the error must come from this call.
  OfferSimulatedDevices(false);
  g.setLastResult(0);
  g.makeFilterEnum(&f, CLSID_VideoInputDeviceCategory, "cam", "none");
  EXPECT_EQ(g.lastResult(), VFW_E_RUNTIME_ERROR);
  // A missing out pointer is refused as an argument error before the empty category can matter.
  g.makeFilterEnum(nullptr, CLSID_VideoInputDeviceCategory, "cam", "none");
  EXPECT_EQ(g.lastResult(), E_INVALIDARG);
  g.destroyGraph();
}

TEST_F(GraphBase, CreateInstanceFromFileLoadsFilterFilesByName)
{
  KVGraphBase g(nullptr);
  g.createGraph();
  // Both holders start with made-up non-null values, so the null checks prove that a failed call
  // clears them.
  Filter* f = reinterpret_cast<Filter*>(uintptr_t(0x10));
  ModuleHandle module = reinterpret_cast<ModuleHandle>(uintptr_t(0x20));
  g.createInstanceFromFile(&f, &module, "nosuchfilter.Ax", kModuleClsid, IID_IBaseFilter, true);
  EXPECT_EQ(g.lastResult(), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(module, nullptr);
  // A class the file does not make: its answer, and both outs empty.
  g.createInstanceFromFile(&f, &module, "kvtestfilter.ax", kUnknownClass, IID_IBaseFilter, false);
  EXPECT_EQ(g.lastResult(), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(module, nullptr);

  // The object can be made through the module's class factory or without it, and both ways must
  // give the same filter. The last result starts at E_FAIL, so S_OK has to be written anew each
  // time.
  for (bool viaFactory : {true, false}) {
    SCOPED_TRACE(viaFactory);
    g.setLastResult(E_FAIL);
    // A full Windows path with its extension loads the same module as the bare name used further
    // down.
    g.createInstanceFromFile(&f, &module, "C:\\Filters\\kvtestfilter.ax", kModuleClsid, IID_IBaseFilter, viaFactory);
    EXPECT_EQ(g.lastResult(), S_OK);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(module, nullptr);
    EXPECT_EQ(f->GetPinCount(), 2);
    g.releaseAndUnload(&f, &module);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(module, nullptr);
  }
  // Creates and adds in one step; its return value is the result of the whole chain. The filter is
  // then known to the graph by the given name.
  EXPECT_EQ(g.addFilterFromFile(&f, &module, "kvtestfilter", kModuleClsid, "Dump"), S_OK);
  EXPECT_NE(g.graph->FindFilterByName("Dump"), nullptr);
  g.removeFilterAndUnload(&f, &module);
  EXPECT_EQ(g.graph->FindFilterByName("Dump"), nullptr);
  EXPECT_EQ(module, nullptr);
  g.destroyGraph();
}

TEST_F(GraphBase, ReleaseInterfaceTracesTheCountReleaseGave)
{
  KVGraphBase g(nullptr);
  TraceCatcher trace;
  Filter* f = newStateFilter();
  Filter* second = nullptr;
  // A second reference to the same object, so the count is 2 and the two releases below give 1 and
  // then 0.
  g.queryInterface(&second, f, IID_IBaseFilter);
  // The text is made before the release, since f is null afterwards.
  const std::string shown = ptrText(f);
  g.releaseInterface(&second);
  EXPECT_EQ(g.lastResult(), 1);
  g.releaseInterface(&f);
  EXPECT_EQ(g.lastResult(), 0);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(trace.lines, (std::vector<std::string>{"kill() ptr=" + shown + " RefCount=1", "kill() ptr=" + shown + " RefCount=0"}));

  // Fill words are never followed; empty holders do nothing.
  trace.lines.clear();
  // Patterns that debug heaps write into unused memory. A holder that contains one gives E_POINTER
  // and keeps its value; a holder address that is one gives E_INVALIDARG, since not even the
  // holder may be read.
  for (uintptr_t word : {uintptr_t(0xBAADF00D), uintptr_t(0xCDCDCDCD), uintptr_t(0xFEEEFEEE)}) {
    Filter* bad = reinterpret_cast<Filter*>(word);
    g.setLastResult(0);
    g.releaseInterface(&bad);
    EXPECT_EQ(g.lastResult(), E_POINTER);
    EXPECT_EQ(bad, reinterpret_cast<Filter*>(word));
    g.setLastResult(0);
    g.releaseInterface(reinterpret_cast<Filter**>(word));
    EXPECT_EQ(g.lastResult(), E_INVALIDARG);
  }
  Filter* empty = nullptr;
  g.setLastResult(0x77);
  // An empty holder is a normal case and leaves the last result as it was, unlike a null holder
  // address, which is an argument error.
  g.releaseInterface(&empty);
  EXPECT_EQ(g.lastResult(), 0x77);
  g.releaseInterface(static_cast<Filter**>(nullptr));
  EXPECT_EQ(g.lastResult(), E_INVALIDARG);
  EXPECT_TRUE(trace.lines.empty());
}

TEST_F(GraphBase, HelpersWithoutGraphBuilderOrObjectLeaveTheLastResult)
{
  KVGraphBase g(nullptr);
  std::shared_ptr<StateFilter> keep;
  Filter* f = newStateFilter(&keep);
  Pin* a = nullptr;
  Pin* b = nullptr;
  Filter* empty = nullptr;
  long s;
  // Each call lacks something it needs: a graph, a builder, or the object itself. The table holds
  // closures so that one loop can put the same marker in place before every call.
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"addFilter", [&] { g.addFilter(f, "x"); }},
      {"removeFilter of an empty holder", [&] { g.removeFilter(&empty); }},
      {"connectPins", [&] { g.connectPins(a, b, nullptr); }},
      {"disconnectPins", [&] { g.disconnectPins(a, b); }},
      {"disconnectAndReleasePins", [&] { g.disconnectAndReleasePins(&a, &b); }},
      {"findPin", [&] { g.findPin(&a, f, PinDirection::Output, nullptr, nullptr, false, 0); }},
      {"findInterface", [&] { g.findInterface(&a, f, IID_IPin); }},
      {"setReferenceClock", [&] { g.setReferenceClock(f); }},
      {"queryInterface", [&] { g.queryInterface(&a, static_cast<Filter*>(nullptr), IID_IPin); }},
      {"bindMoniker", [&] { g.bindMoniker(&f, static_cast<IMoniker*>(nullptr), IID_IBaseFilter); }},
      {"bindMonikerStorage", [&] { g.bindMonikerStorage(&f, static_cast<IMoniker*>(nullptr), IID_IPropertyBag); }},
      {"findFilterPin", [&] { g.findFilterPin(&a, nullptr, "In"); }},
      {"setGraphState", [&] { g.setGraphState(2); }},
      {"graphState", [&] { g.graphState(&s); }},
      {"releaseAndUnload", [&] {
         ModuleHandle none = nullptr;
         g.releaseAndUnload(&empty, &none);
       }},
  };
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    g.setLastResult(0x5A5A);
    call();
    EXPECT_EQ(g.lastResult(), 0x5A5A);
  }
  // The addFilter() call above did not join the filter to any graph.
  EXPECT_EQ(keep->Graph(), nullptr);

  // With a graph: a single held pin stays held; fill-word objects are refused.
  g.createGraph();
  g.addFilter(f, "f");
  g.setLastResult(0x5A5A);
  // A made-up address that must not be followed. Since b is empty the pair is incomplete, and the
  // call has to leave before it touches either pin.
  a = reinterpret_cast<Pin*>(uintptr_t(0x1000));
  g.disconnectAndReleasePins(&a, &b);
  EXPECT_EQ(a, reinterpret_cast<Pin*>(uintptr_t(0x1000)));
  EXPECT_EQ(g.lastResult(), 0x5A5A);
  // Cleared so that the made-up address is not used again.
  a = nullptr;
  g.connectPins(reinterpret_cast<Pin*>(uintptr_t(0xCDCDCDCD)), reinterpret_cast<Pin*>(uintptr_t(0xCDCDCDCD)),
                nullptr);
  EXPECT_EQ(g.lastResult(), E_INVALIDARG);
  g.removeFilter(&f);
  g.destroyGraph();
}

TEST_F(GraphBase, AddFilterWithoutNameLetsTheGraphNameIt)
{
  KVGraphBase g(nullptr);
  g.createGraph();
  TraceCatcher trace;
  Filter* f = newStateFilter();
  // A null name is allowed: the call warns, still adds the filter, and the graph chooses a name
  // itself.
  g.addFilter(f, QString());
  EXPECT_EQ(g.lastResult(), S_OK);
  EXPECT_EQ(trace.lines, std::vector<std::string>{"addFilter() warning: filter has no name pFilter=" + ptrText(f)});
  EXPECT_FALSE(f->Name().empty());
  EXPECT_EQ(g.graph->Filters().size(), 1u);
  g.removeFilter(&f);
  g.destroyGraph();
}

TEST_F(GraphBase, PinsAreFoundConnectedAndDisconnectedThroughTheGraph)
{
  AddSimulatedDevice(camera("@device:sim:dv", 1));
  KVGraphBase g(nullptr);
  g.createGraph();
  Filter* device = nullptr;
  Filter* sink = nullptr;
  ModuleHandle module = nullptr;
  g.makeFilterEnum(&device, CLSID_VideoInputDeviceCategory, "dv", "device");
  g.addFilterFromFile(&sink, &module, "kvtestfilter", kModuleClsid, "sink");
  Pin* out = nullptr;
  Pin* in = nullptr;
  // Searches by direction, category and media type, and the flag true limits it to pins not yet
  // connected. The sink's pin is fetched by its name instead.
  g.findPin(&out, device, PinDirection::Output, &PIN_CATEGORY_CAPTURE, &MEDIATYPE_Interleaved, true, 0);
  ASSERT_NE(out, nullptr);
  g.findFilterPin(&in, sink, "In");
  ASSERT_NE(in, nullptr);
  g.connectPins(out, in, nullptr);
  EXPECT_EQ(g.lastResult(), S_OK);
  EXPECT_EQ(out->ConnectedTo(), in);
  // A connected capture pin is not found as unconnected any more.
  Pin* again = nullptr;
  // The same search with the type left open. The device's capture pin is taken now, so the search
  // fails with E_FAIL and not merely with an empty out.
  g.findPin(&again, device, PinDirection::Output, &PIN_CATEGORY_CAPTURE, nullptr, true, 0);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(g.lastResult(), E_FAIL);
  // Upstream of the sink answers the external-device interface.
  IAMExtDevice* ext = nullptr;
  // The sink itself is no external device; the search goes from it through the connection to the
  // camera, so it works only while the pins are joined.
  g.findInterface(&ext, sink, IID_IAMExtDevice);
  EXPECT_NE(ext, nullptr);
  g.releaseInterface(&ext);

  g.disconnectAndReleasePins(&out, &in);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(in, nullptr);
  // Finding the pin again as unconnected shows that the call above really broke the connection and
  // did not only empty the holders.
  g.findPin(&out, device, PinDirection::Output, &PIN_CATEGORY_CAPTURE, nullptr, true, 0);
  EXPECT_NE(out, nullptr);
  g.releasePin(&out);

  // The reference clock comes only from a filter that is one.
  auto clockFilter = std::make_shared<ClockFilter>();
  Filter* clock = clockFilter.get();
  g.addFilter(clock, "clock");
  // The sink offers no clock, so the graph is left without one, which GetSyncSource() reports as
  // S_FALSE.
  g.setReferenceClock(sink);
  IReferenceClock* set = nullptr;
  EXPECT_EQ(g.graph->GetSyncSource(&set), S_FALSE);
  g.setReferenceClock(clock);
  ASSERT_EQ(g.graph->GetSyncSource(&set), S_OK);
  EXPECT_EQ(set, static_cast<IReferenceClock*>(clockFilter.get()));
  // GetSyncSource() hands out a reference of its own, which the test has to give back.
  set->Release();
  // No reference was added for this raw pointer, so the filter is taken out through the graph
  // directly; clockFilter still owns it.
  g.graph->RemoveFilter(clock);
  g.removeFilter(&device);
  g.removeFilterAndUnload(&sink, &module);
  g.destroyGraph();
}

TEST_F(GraphBase, FindDeviceInfoReturnsAnOwnedCopy)
{
  KVWDMCaptureDeviceInfoList list;
  for (const char* name : {"@device:one", "@device:two"}) {
    auto* info = new KVWDMCaptureDeviceInfo;
    info->displayName = name;
    info->friendlyName = QString("Sony ") + name;
    info->port = 8;
    list.append(info);
  }
  KVGraphBase g(&list);
  // The part is matched inside the display name, as in makeFilterEnum(). The result is a new
  // object that the caller deletes, so changing it below leaves the list entry alone.
  KVWDMCaptureDeviceInfo* copy = g.findDeviceInfo("two");
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, list[1]);
  EXPECT_EQ(copy->friendlyName, "Sony @device:two");
  EXPECT_EQ(copy->port, 8);
  copy->friendlyName = "changed";
  EXPECT_EQ(list[1]->friendlyName, "Sony @device:two");
  delete copy;
  EXPECT_EQ(g.findDeviceInfo("TWO"), nullptr);
  // Both names contain this part; the first in the list is returned.
  copy = g.findDeviceInfo("@device");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->displayName, "@device:one");
  delete copy;
  KVGraphBase none(nullptr);
  EXPECT_EQ(none.findDeviceInfo("one"), nullptr);
}

TEST_F(GraphBase, EveryEventIsToldOnceInOrderAndLeavesTheQueue)
{
  KVGraphBase g(nullptr);
  g.createGraph();
  ASSERT_TRUE(g.events);
  std::vector<std::pair<long, long>> told;
  QObject::connect(&g, &KVGraphBase::graphEvent, [&](long code, long, long p2) { told.push_back({code, p2}); });
  fg::IMediaEventSink* sink = nullptr;
  g.queryInterface(&sink, g.graph, fg::IID_IMediaEventSink);
  ASSERT_TRUE(sink);
  // The codes alternate and the second parameter carries the running number, so a lost, doubled or
  // swapped event would show up in told.
  for (long i = 0; i < 300; ++i) sink->Notify(i % 2 ? 0x03 : 0x1F, 0, i);
  // One reading takes a bounded share, the next the rest.
  g.readEvents();
  // One call stops after 256 events, so a flood cannot hold the caller for long; the second call
  // brings the other 44.
  EXPECT_EQ(told.size(), 256u);
  g.readEvents();
  ASSERT_EQ(told.size(), 300u);
  for (long i = 0; i < 300; ++i) EXPECT_EQ(told[size_t(i)], std::make_pair(i % 2 ? 0x03L : 0x1FL, i)) << i;
  long code = 0;
  intptr_t p1 = 0, p2 = 0;
  // With a timeout of 0 the call does not wait. E_ABORT means the queue is empty, so every event
  // that was told has also been taken out.
  EXPECT_EQ(g.events->GetEvent(&code, &p1, &p2, 0), fg::E_ABORT);
  g.releaseInterface(&sink);
  g.destroyGraph();
}
