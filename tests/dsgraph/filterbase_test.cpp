// The node base: nodes built and torn down by a container in the library's
// orders, a node of defaults among them, and a second teardown.
#include "kvfilterbase.h"
#include "kvgraphbase.h"
#include "layertest.h"

#include <gtest/gtest.h>

using namespace lt;

namespace {

// A simulated capture device as a source node.
class SourceNode : public KVFilterBase {
public:
  // Passes no upstream node, so upstream1 stays null; Container reads that as the mark of a
  // source.
  SourceNode(KVGraphBase* g, const QString& part) : KVFilterBase(g, "test source"), m_part(part) {}
  IPin* outputPin(int n) override { return n == 0 ? m_out : nullptr; }
  void createFilters() override
  {
    graph->makeFilterEnum(&m_filter, CLSID_VideoInputDeviceCategory, m_part, "Source");
  }
  // Needs m_filter from createFilters(). outputType0 is taken from the result of the search, so it
  // stays GUID_NULL when no capture pin turns up.
  void findOutputPins() override
  {
    graph->findPin(&m_out, m_filter, PinDirection::Output, &PIN_CATEGORY_CAPTURE, nullptr, false, 0);
    outputType0 = m_out ? MEDIATYPE_Interleaved : GUID_NULL;
  }
  // Clears the type together with the pin, so a node that has been torn down reports neither. With
  // m_out already empty a repeat changes nothing.
  void releaseOutputPins() override
  {
    graph->releasePin(&m_out);
    outputType0 = GUID_NULL;
  }
  void destroyFilters() override { graph->removeFilter(&m_filter); }

  Filter* m_filter = nullptr;
  Pin* m_out = nullptr;

private:
  QString m_part;
};

// The test filter file as a fed node.
class SinkNode : public KVFilterBase {
public:
  SinkNode(KVGraphBase* g, KVFilterBase* up, long index) : KVFilterBase(g, "test sink", up, index) {}
  IPin* inputPin(int n) override { return n == 0 ? m_in : nullptr; }
  void createFilters() override
  {
    graph->addFilterFromFile(&m_filter, &m_module, "kvtestfilter", kModuleClsid, objectName());
  }
  void findInputPin(int n) override
  {
    if (n == 0) graph->findFilterPin(&m_in, m_filter, "In");
  }
  // Asks the upstream node for its pin by index at the moment of connecting, so that node must
  // have found its output pins already. A default node upstream answers null, and then
  // connectPins() is not called at all.
  void connectInput(int n) override
  {
    IPin* up = n == 0 && upstream1 ? upstream1->outputPin(int(upstreamIndex1)) : nullptr;
    if (up && m_in) graph->connectPins(up, m_in, nullptr);
  }
  void connectInputs() override
  {
    findInputPin(0);
    connectInput(0);
  }
  // Takes the far end from the connection itself rather than from the upstream node. The test of
  // m_in covers the second teardown, when the pin has already been released.
  void disconnectInputs() override
  {
    if (m_in && m_in->ConnectedTo()) graph->disconnectPins(m_in->ConnectedTo(), m_in);
  }
  void releaseInputPins() override { graph->releasePin(&m_in); }
  // Filter and module go in one call, because the filter's code lives in the loaded module and
  // must not outlive it.
  void destroyFilters() override { graph->removeFilterAndUnload(&m_filter, &m_module); }

  Filter* m_filter = nullptr;
  Pin* m_in = nullptr;
  ModuleHandle m_module = nullptr;
};

// Drives its members in the library's build and teardown orders.
class Container : public KVFilterBase {
public:
  explicit Container(KVGraphBase* g) : KVFilterBase(g, "test path") {}
  ~Container() override { qDeleteAll(members); }
  // Members are built in list order. A source finds its output pins in its own turn, so it has to
  // stand before the nodes it feeds; a sink placed earlier would get a null pin and stay
  // unconnected.
  void connectInternal() override
  {
    for (KVFilterBase* m : members) {
      m->createFilters();
      if (m->upstream1) {
        m->connectInputs();
        m->connectInternal();
      } else {
        m->connectInternal();
        m->findOutputPins();
      }
    }
  }
  // Walks the list backwards, so a fed node lets go of its connection before the source's pin and
  // filter disappear. Within a member the pins are released before destroyFilters() removes the
  // filter they belong to.
  void disconnectInternal() override
  {
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      KVFilterBase* m = *it;
      if (m->upstream1) {
        m->disconnectInternal();
        m->disconnectInputs();
        m->releaseInputPins();
      } else {
        m->releaseOutputPins();
        m->disconnectInternal();
      }
      m->destroyFilters();
    }
  }
  // Owned: the destructor deletes them, so tests fill the list with plain new and do not delete.
  // Upstream nodes come first.
  QList<KVFilterBase*> members;
};

std::vector<std::string> filterNames(KVGraphBase& g)
{
  std::vector<std::string> names;
  for (const FilterPtr& f : g.graph->Filters()) names.push_back(f->Name());
  return names;
}

class FilterBase : public ::testing::Test {
protected:
  // The simulated devices are set outside the graph object, so leftovers are cleared first and the
  // one camera is registered before a test searches for it.
  void SetUp() override
  {
    ClearSimulatedDevices();
    OfferSimulatedDevices(true);
    SimulatedDevice d;
    d.displayName = "@device:sim:dv";
    d.friendlyName = "Sony DV";
    AddSimulatedDevice(d);
    g.createGraph();
  }
  void TearDown() override
  {
    g.destroyGraph();
    ClearSimulatedDevices();
    OfferSimulatedDevices(false);
  }
  KVGraphBase g{nullptr};
};

} // namespace

TEST_F(FilterBase, DefaultsHaveNoPinsAndChangeNothing)
{
  KVFilterBase plain(&g, "plain");
  EXPECT_EQ(plain.objectName(), "plain");
  EXPECT_EQ(plain.upstream1, nullptr);
  EXPECT_EQ(plain.upstreamIndex1, -1);
  EXPECT_EQ(plain.upstreamIndex2, -1);
  EXPECT_EQ(plain.outputType0, GUID_NULL);
  // A marker value: a default method that reported any result to the graph would overwrite it
  // before the check below.
  g.setLastResult(0x33);
  plain.createFilters();
  plain.connectInputs();
  plain.connectInternal();
  plain.findOutputPins();
  plain.disconnectAndReleaseInputs();
  plain.destroyFilters();
  EXPECT_EQ(plain.inputPin(0), nullptr);
  EXPECT_EQ(plain.outputPin(0), nullptr);
  EXPECT_EQ(g.lastResult(), 0x33);
  EXPECT_TRUE(g.graph->Filters().empty());
  EXPECT_EQ(plain.setLastResult(0x44), 0x44);
  EXPECT_EQ(g.lastResult(), 0x44);
  // Without a graph there is nowhere to store the result, but the value still has to come back to
  // the caller.
  KVFilterBase orphan(nullptr, "orphan");
  EXPECT_EQ(orphan.setLastResult(0x55), 0x55);
}

TEST_F(FilterBase, ADefaultNodeStandsInAPathAndIsSkipped)
{
  Container path(&g);
  auto* source = new SourceNode(&g, "dv");
  auto* plain = new KVFilterBase(&g, "plain", source, 0);
  auto* fedBySource = new SinkNode(&g, source, 0);
  auto* fedByPlain = new SinkNode(&g, plain, 0);
  // plain has an upstream, so the container treats it as a fed node and calls its empty connect
  // methods. fedByPlain then asks it for pin 0 and gets null.
  path.members = {source, plain, fedBySource, fedByPlain};
  path.connectInternal();
  ASSERT_NE(source->m_out, nullptr);
  EXPECT_EQ(source->outputType0, MEDIATYPE_Interleaved);
  EXPECT_EQ(source->m_out->ConnectedTo(), fedBySource->m_in);
  // The node fed by the default one has its filter but nothing to connect to.
  ASSERT_NE(fedByPlain->m_in, nullptr);
  EXPECT_EQ(fedByPlain->m_in->ConnectedTo(), nullptr);
  // Both sinks ask for the same name, so the graph numbers the second one. The default node adds
  // no filter, which leaves three names for four members.
  EXPECT_EQ(filterNames(g), (std::vector<std::string>{"Source", "test sink", "test sink 0001"}));
  path.disconnectInternal();
  EXPECT_TRUE(g.graph->Filters().empty());
}

TEST_F(FilterBase, ASecondTeardownLeavesTheStateOfTheFirst)
{
  Container path(&g);
  auto* source = new SourceNode(&g, "dv");
  auto* sink = new SinkNode(&g, source, 0);
  path.members = {source, sink};
  path.connectInternal();
  ASSERT_EQ(g.graph->Filters().size(), 2u);
  ASSERT_NE(sink->m_in->ConnectedTo(), nullptr);

  TraceCatcher trace;
  path.disconnectInternal();
  // A snapshot by value of everything a teardown may touch. The flag for the output type is the
  // last of eight fields, which std::get<7> relies on.
  const auto once = std::make_tuple(filterNames(g), g.lastResult(), source->m_filter, source->m_out, sink->m_filter,
                                    sink->m_in, sink->m_module, source->outputType0 == GUID_NULL);
  EXPECT_TRUE(filterNames(g).empty());
  EXPECT_TRUE(std::get<7>(once));
  EXPECT_FALSE(trace.lines.empty());
  trace.lines.clear();
  // With all holders empty the second pass must release nothing, so it leaves no trace lines and
  // the same last result.
  path.disconnectInternal();
  const auto twice = std::make_tuple(filterNames(g), g.lastResult(), source->m_filter, source->m_out, sink->m_filter,
                                     sink->m_in, sink->m_module, source->outputType0 == GUID_NULL);
  EXPECT_EQ(once, twice);
  EXPECT_TRUE(trace.lines.empty());
}
