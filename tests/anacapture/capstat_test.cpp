// The capture statistics filter between a source that pushes samples of the
// test's choosing and a sink that keeps what reaches it, in a graph on the
// layer's manual clock.
#include "kvcapstatfilter.h"

#include "klcapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace fg;
using kv::KV_CapStatFilter;

// The subtype here is what the pin test later looks for on the filter's output, to show that a
// connected filter passes on its input's type in place of its own typeless stream.
MediaType aviStream()
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Stream;
  mt.subtype = MEDIASUBTYPE_Avi;
  return mt;
}

class SourcePin : public BaseOutputPin {
public:
  explicit SourcePin(Filter* f) : BaseOutputPin(f, "Out") {}
  std::vector<MediaType> EnumMediaTypes() override { return {aviStream()}; }
  // Only the major type is compared, so a stream type with no subtype, such as the one an
  // unconnected statistics filter lists, is accepted as well.
  HRESULT CheckMediaType(const MediaType& mt) override { return mt.majortype == MEDIATYPE_Stream ? S_OK : S_FALSE; }
  // A sample of n bytes (its buffer larger), stamped when times are given.
  HRESULT push(long n, const int64_t* start = nullptr, const int64_t* stop = nullptr, uint8_t fill = 0x5A)
  {
    SamplePtr s;
    // A failure here goes back to the caller unchanged, so a loop that pushes until the result is
    // no longer S_OK also ends when no buffer is to be had.
    HRESULT hr = GetDeliveryBuffer(&s, n);
    if (failed(hr)) return hr;
    // n must fit the negotiated buffer. DecideBufferSize asks for 4096 bytes and the largest
    // sample pushed in these tests is 1000.
    std::memset(s->data(), fill, size_t(n));
    s->SetActualDataLength(n);
    // stop is looked at only together with start; with start null the sample goes out without
    // times, whatever stop says.
    if (start) s->SetTime(start, stop);
    return Deliver(s);
  }

protected:
  // Values unlike the filter's own defaults, so that the negotiation test can tell the upstream
  // figures (3 buffers of 4096 bytes) from those of an unconnected input (1 buffer of 1 byte).
  void DecideBufferSize(AllocatorProperties* p) override
  {
    p->cBuffers = 3;
    p->cbBuffer = 4096;
  }
};

class SourceFilter : public Filter {
public:
  SourceFilter() : pin(this) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }
  SourcePin pin;
};

// Grants a few bytes less than asked when told to.
class ShortAllocator : public Allocator {
public:
  // At 0 the allocator grants what is asked. The negotiation test sets it to 1, so a request for
  // 4096 bytes is granted as 4095 and the connection has to fail.
  long shortBy = 0;
  HRESULT SetProperties(const AllocatorProperties& request, AllocatorProperties* actual) override
  {
    AllocatorProperties p = request;
    p.cbBuffer -= shortBy;
    return Allocator::SetProperties(p, actual);
  }
};

class SinkPin : public BaseInputPin {
public:
  // The default initializer of alloc has run by the time this body does, so the base class and the
  // tests share one allocator.
  explicit SinkPin(Filter* f) : BaseInputPin(f, "In") { m_allocator = alloc; }
  HRESULT CheckMediaType(const MediaType& mt) override { return mt.majortype == MEDIATYPE_Stream ? S_OK : S_FALSE; }
  // Handing out the pin's own allocator lets a test shorten the grant beforehand and read the
  // agreed properties afterwards.
  HRESULT GetAllocator(std::shared_ptr<Allocator>* out) override
  {
    *out = alloc;
    return S_OK;
  }
  HRESULT Receive(const SamplePtr& s) override
  {
    // The base class decides first. A sample it does not take with S_OK is not recorded, so got
    // holds only accepted samples.
    const HRESULT hr = BaseInputPin::Receive(s);
    if (hr != S_OK) return hr;
    Got g;
    g.timed = s->GetTime(&g.start, &g.stop) == S_OK;
    // The bytes are copied because the buffer belongs to a small pool and is filled again by later
    // pushes.
    g.bytes.assign(s->data(), s->data() + s->GetActualDataLength());
    // The lock covers only the append; the copy is made before it. The tests read got without the
    // lock, on the thread that pushed and after push has returned, so they rely on delivery being
    // synchronous.
    std::lock_guard<std::mutex> l(lock);
    got.push_back(std::move(g));
    return S_OK;
  }
  HRESULT EndOfStream() override
  {
    // A counter instead of a flag, so a second end of stream would be noticed. It is atomic
    // because the streaming test delivers from its own thread.
    ++eos;
    return S_OK;
  }
  struct Got {
    bool timed = false;
    int64_t start = 0, stop = 0;
    std::vector<uint8_t> bytes;
  };
  std::shared_ptr<ShortAllocator> alloc = std::make_shared<ShortAllocator>();
  std::mutex lock;
  std::vector<Got> got;
  std::atomic<int> eos{0};
};

class SinkFilter : public Filter {
public:
  SinkFilter() : pin(this) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }
  SinkPin pin;
};

// The defaults let everything pass: 1 TiB free and the other limits at 0, which means off. The
// table below fills the fields by position: free space, size limit, 4 GB check, time limit, sample
// times.
struct Limits {
  uint64_t freeSpace = 1ull << 40;
  uint64_t sizeLimit = 0;
  uint32_t check4GB = 0, timeLimitMs = 0, useSampleTimes = 0;
};

// Each test gets a new graph with the three filters added but not connected, because some tests
// need to look at unconnected pins first. The limits test also calls SetUp and TearDown itself,
// once per table row.
class CapStat : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The clock goes manual before the graph and the filter exist, so no tick they read comes from
    // real time.
    SetClockManual(true);
    graph = std::make_shared<FilterGraph>();
    filter = KV_CapStatFilter::CreateInstance(nullptr, &created);
    ASSERT_TRUE(filter);
    ASSERT_EQ(graph->AddFilter(source, "source"), S_OK);
    ASSERT_EQ(graph->AddFilter(filter, "Capture_Statistic"), S_OK);
    ASSERT_EQ(graph->AddFilter(sink, "sink"), S_OK);
  }
  void TearDown() override
  {
    // The graph stops while the clock is still manual, and only then is real time given back to
    // the tests that follow.
    graph->Stop();
    SetClockManual(false);
  }
  // The input is connected first because the output takes its type and buffer sizes from it. A
  // failed ASSERT_ leaves only this helper, not the test that called it.
  void connect()
  {
    ASSERT_EQ(graph->ConnectDirect(&source->pin, filter->GetPin(0), nullptr), S_OK);
    ASSERT_EQ(graph->ConnectDirect(filter->GetPin(1), &sink->pin, nullptr), S_OK);
  }
  HRESULT setLimits(const Limits& l)
  {
    // The filter takes each 64-bit value as a low and a high half: 1 << 40 is passed as 0 and 256.
    return filter->setLimits(uint32_t(l.freeSpace), uint32_t(l.freeSpace >> 32), uint32_t(l.sizeLimit),
                             uint32_t(l.sizeLimit >> 32), l.check4GB, l.timeLimitMs, l.useSampleTimes);
  }
  std::vector<long> events()
  {
    std::vector<long> codes;
    long code;
    intptr_t p1, p2;
    // A timeout of 0 ends the loop as soon as the queue is empty. Reading removes the events, so a
    // second call returns only what was told since the first.
    while (graph->GetEvent(&code, &p1, &p2, 0) == S_OK) {
      EXPECT_EQ(p1, 0);
      EXPECT_EQ(p2, 0);
      codes.push_back(code);
    }
    return codes;
  }

  HRESULT created = E_FAIL;
  std::shared_ptr<FilterGraph> graph;
  std::shared_ptr<SourceFilter> source = std::make_shared<SourceFilter>();
  std::shared_ptr<KV_CapStatFilter> filter;
  std::shared_ptr<SinkFilter> sink = std::make_shared<SinkFilter>();
};

// Each row runs one sample through a new graph and checks result, event, end of stream, state and
// position together. The rows come in pairs around a limit, at it and one step short of it.
TEST_F(CapStat, LimitsEndTheRecordingOnTheFirstSampleThatReachesThem)
{
  // The free space must exceed the position by more than this margin: with 100 + margin free, a
  // 100-byte sample ends the run, with 101 + margin it passes. The 4 GB rows use 0xFFAFFFFF, which
  // is 0xFFFFFFFF less the same margin.
  constexpr uint64_t margin = 0x500000;
  struct Case {
    const char* what;
    Limits limits;
    int64_t stop;       // with useSampleTimes the sample's stop time, else its size
    int64_t advanceMs;  // between Run and the sample
    bool wrapTick;      // the run starts just before the tick wraps
    long event;         // 0: the sample passes
    bool kept = false;  // the event is told and the sample still passes (the time limit)
  };
  // Rows that reach several limits at once fix the order of the checks: size, 4 GB, disk, time.
  // The row with limits off stays at 1 << 39 so that the 1 << 40 bytes of free space are not used
  // up either.
  const Case cases[] = {
      {"no free space", {0, 0, 0, 0, 0}, 100, 0, false, 0x8203},
      {"end on the size limit", {1ull << 40, 1000, 0, 0, 0}, 1000, 0, false, 0x8201},
      {"one byte below the size limit", {1ull << 40, 1000, 0, 0, 0}, 999, 0, false, 0},
      {"4 GB boundary", {1ull << 40, 0, 1, 0, 1}, 0xFFAFFFFF, 0, false, 0x8202},
      {"one byte below the 4 GB boundary", {1ull << 40, 0, 1, 0, 1}, 0xFFAFFFFE, 0, false, 0},
      {"4 GB not checked", {1ull << 40, 0, 0, 0, 1}, 0xFFAFFFFF, 0, false, 0},
      {"size before 4 GB, disk and time", {0, 0xFFAFFFFF, 1, 10, 1}, 0xFFAFFFFF, 10, false, 0x8201},
      {"4 GB before disk and time", {0, 0, 1, 10, 1}, 0xFFAFFFFF, 10, false, 0x8202},
      {"disk before time", {0, 0, 0, 10, 0}, 100, 10, false, 0x8203},
      {"disk space reached exactly", {100 + margin, 0, 0, 0, 0}, 100, 0, false, 0x8203},
      {"one byte of disk space left", {101 + margin, 0, 0, 0, 0}, 100, 0, false, 0},
      {"size and time limits 0 are off", {1ull << 40, 0, 0, 0, 1}, int64_t(1) << 39, 1000000, false, 0},
      {"time limit not yet", {1ull << 40, 0, 0, 1000, 0}, 100, 999, false, 0},
      {"time limit", {1ull << 40, 0, 0, 1000, 0}, 100, 1000, false, 0x8204, true},
      {"time limit across the tick's wrap", {1ull << 40, 0, 0, 15, 0}, 100, 20, true, 0x8204, true},
      {"before the time limit across the wrap", {1ull << 40, 0, 0, 25, 0}, 100, 20, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp makes a new graph and statistics filter but not a new source and sink, so these are
    // replaced here. The old graph is stopped first, while its filters are still held.
    TearDown();
    sink = std::make_shared<SinkFilter>();
    source = std::make_shared<SourceFilter>();
    SetUp();
    connect();
    ASSERT_EQ(setLimits(c.limits), S_OK);
    // This leaves the tick at 0xFFFFFFF5. After 20 ms it reads 9, and the unsigned difference 9 -
    // 0xFFFFFFF5 is still 20, which is past a limit of 15 and short of one of 25.
    if (c.wrapTick) AdvanceClock(int64_t(0xFFFFFFFFu - TickCount()) - 10);
    ASSERT_EQ(graph->Run(), S_OK);
    AdvanceClock(c.advanceMs);
    const int64_t start = 0;
    // With sample times a 16-byte sample can stand at any position, so the 4 GB rows need no 4 GB
    // of data. Without them the position comes from the sample's size.
    const HRESULT hr = c.limits.useSampleTimes ? source->pin.push(16, &start, &c.stop) : source->pin.push(long(c.stop));
    const std::vector<long> ev = events();
    if (c.kept) {
      // The take goes on into the file until the engine stops the graph.
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(ev, std::vector<long>{c.event});
      EXPECT_EQ(sink->pin.eos.load(), 0);
      EXPECT_EQ(sink->pin.got.size(), 1u);
      EXPECT_EQ(filter->state(), FilterState::Running);
      EXPECT_EQ(filter->position(), uint64_t(c.stop));
      // Told once.
      EXPECT_EQ(source->pin.push(long(c.stop)), S_OK);
      EXPECT_TRUE(events().empty());
    } else if (c.event) {
      // The sample that reaches the limit is held back, so the recording stays below it. The sink
      // hears one end of stream, and the source gets S_FALSE as its sign to stop pushing.
      EXPECT_EQ(hr, S_FALSE);
      EXPECT_EQ(ev, std::vector<long>{c.event});
      EXPECT_EQ(sink->pin.eos.load(), 1);
      EXPECT_TRUE(sink->pin.got.empty());
      EXPECT_EQ(filter->state(), FilterState::Stopped);
      // The sample held back was the first of the run and is not counted.
      EXPECT_EQ(filter->position(), 0u);
    } else {
      EXPECT_EQ(hr, S_OK);
      EXPECT_TRUE(ev.empty());
      EXPECT_EQ(sink->pin.eos.load(), 0);
      EXPECT_EQ(sink->pin.got.size(), 1u);
      EXPECT_EQ(filter->state(), FilterState::Running);
      EXPECT_EQ(filter->position(), uint64_t(c.stop));
    }
  }
}

TEST_F(CapStat, WithoutSampleTimesSamplesGetContiguousByteRanges)
{
  connect();
  ASSERT_EQ(setLimits({}), S_OK);
  ASSERT_EQ(graph->Run(), S_OK);
  const long sizes[] = {100, 250, 7};
  // Each size also serves as the fill byte (100, 250 and 7 all fit in one), so a mixed-up or
  // overwritten buffer shows in the comparison of the bytes.
  for (long n : sizes) ASSERT_EQ(source->pin.push(n, nullptr, nullptr, uint8_t(n)), S_OK);
  ASSERT_EQ(sink->pin.got.size(), 3u);
  int64_t at = 0;
  for (size_t i = 0; i < 3; ++i) {
    const SinkPin::Got& g = sink->pin.got[i];
    EXPECT_TRUE(g.timed);
    // The bytes the sample holds count, not the larger buffer they came in.
    EXPECT_EQ(g.start, at);
    EXPECT_EQ(g.stop, at + sizes[i]);
    EXPECT_EQ(g.bytes, std::vector<uint8_t>(size_t(sizes[i]), uint8_t(sizes[i])));
    at += sizes[i];
  }
  EXPECT_EQ(filter->position(), 357u);
}

TEST_F(CapStat, WithSampleTimesThePositionFollowsTheStopTimesEvenBackwards)
{
  connect();
  Limits l;
  l.useSampleTimes = 1;
  ASSERT_EQ(setLimits(l), S_OK);
  ASSERT_EQ(graph->Run(), S_OK);
  // The third stop time falls from 5000 back to 200. The position must go with it, which rules out
  // both a running sum and a running maximum.
  const int64_t times[][2] = {{7, 1000}, {1000, 5000}, {12, 200}};
  for (const auto& t : times) {
    ASSERT_EQ(source->pin.push(16, &t[0], &t[1]), S_OK);
    EXPECT_EQ(filter->position(), uint64_t(t[1]));
  }
  ASSERT_EQ(sink->pin.got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sink->pin.got[i].start, times[i][0]);
    EXPECT_EQ(sink->pin.got[i].stop, times[i][1]);
  }
}

TEST_F(CapStat, LimitsAreSetOnlyWhileStoppedAndStatisticsReadTheTick)
{
  // The odd starting values show that the call writes its results, since two of them are expected
  // to be 0.
  uint64_t bytes = 99;
  uint32_t start = 99, now = 0, elapsed = 0;
  AdvanceClock(5000);
  ASSERT_EQ(filter->getStatistics(&bytes, &start, &now, &elapsed), S_OK);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(now, TickCount());
  // Before the first run the start tick is 0, so the elapsed time equals the tick itself.
  EXPECT_EQ(elapsed, now);

  connect();
  Limits l;
  l.sizeLimit = 1000;
  ASSERT_EQ(setLimits(l), S_OK);
  ASSERT_EQ(graph->Pause(), S_OK);
  Limits tight;
  tight.sizeLimit = 10;
  // Paused already counts as not stopped. The refused limit of 10 must leave no trace, which the
  // 500-byte sample further down proves by passing.
  EXPECT_EQ(setLimits(tight), E_UNEXPECTED);
  ASSERT_EQ(graph->Run(), S_OK);
  EXPECT_EQ(setLimits(tight), E_UNEXPECTED);
  // The manual clock has not moved since Run, so this is the tick the filter took as its start.
  const uint32_t runTick = TickCount();
  AdvanceClock(1234);
  EXPECT_EQ(source->pin.push(500), S_OK); // the limit is still 1000
  ASSERT_EQ(filter->getStatistics(&bytes, &start, &now, &elapsed), S_OK);
  EXPECT_EQ(bytes, 500u);
  EXPECT_EQ(start, runTick);
  EXPECT_EQ(elapsed, 1234u);
}

TEST_F(CapStat, PinsInterfacesAndConnections)
{
  // The private interface through the filter's, and a null result refused.
  void* p = nullptr;
  ASSERT_EQ(static_cast<Filter*>(filter.get())->QueryInterface(kv::IID_ICapStatFilter, &p), S_OK);
  // A void pointer must be compared with the pointer of that very interface: with several base
  // classes the addresses within one object can differ.
  EXPECT_EQ(p, static_cast<kv::ICapStatFilter*>(filter.get()));
  static_cast<kv::ICapStatFilter*>(p)->Release();
  EXPECT_EQ(filter->QueryInterface(kv::IID_ICapStatFilter, nullptr), E_POINTER);

  EXPECT_EQ(filter->GetPinCount(), 2);
  EXPECT_EQ(filter->GetPin(-1), nullptr);
  EXPECT_EQ(filter->GetPin(2), nullptr);
  auto* in = dynamic_cast<kv::KV_CapStatInputPin*>(filter->GetPin(0));
  auto* out = dynamic_cast<kv::KV_CapStatOutputPin*>(filter->GetPin(1));
  ASSERT_TRUE(in && out);
  EXPECT_EQ(in->QueryDirection(), PinDirection::Input);
  EXPECT_EQ(out->QueryDirection(), PinDirection::Output);
  std::string id;
  EXPECT_EQ(in->QueryId(&id), S_OK);
  EXPECT_EQ(id, "In");
  EXPECT_EQ(out->QueryId(&id), S_OK);
  EXPECT_EQ(id, "Out");
  EXPECT_EQ(in->QueryId(nullptr), E_POINTER);
  MediaType mt;
  for (Pin* pin : {static_cast<Pin*>(in), static_cast<Pin*>(out)}) {
    auto get = [&](int pos, MediaType* t) {
      return pin == in ? in->GetMediaType(pos, t) : out->GetMediaType(pos, t);
    };
    ASSERT_EQ(get(0, &mt), S_OK);
    EXPECT_TRUE(mt.majortype == MEDIATYPE_Stream && mt.subtype == GUID_NULL);
    EXPECT_TRUE(mt.bFixedSizeSamples);
    EXPECT_EQ(mt.lSampleSize, 1u);
    EXPECT_TRUE(mt.format.empty());
    // This is a success code, so a caller that only tests for failure would run past the end of
    // the list; hence the exact comparison.
    EXPECT_EQ(get(1, &mt), VFW_S_NO_MORE_ITEMS);
    EXPECT_EQ(get(-1, &mt), E_INVALIDARG);
    EXPECT_EQ(get(0, nullptr), E_POINTER);
    ASSERT_EQ(pin->EnumMediaTypes().size(), 1u);
  }

  // The file's byte stream only once the output leads to a file writer.
  p = reinterpret_cast<void*>(1);
  // p was set to a non-null value just before, so the null check that follows proves that a
  // refused query clears the result.
  EXPECT_EQ(in->QueryInterface(IID_IStream, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  void* w = nullptr;
  ASSERT_EQ(CreateInstance(CLSID_FileWriter, IID_IBaseFilter, &w), S_OK);
  // SharedOf takes its own share of the filter, so the reference that came from CreateInstance is
  // given back right after.
  FilterPtr writer = SharedOf(static_cast<Filter*>(w));
  static_cast<Filter*>(w)->Release();
  ASSERT_EQ(graph->AddFilter(writer, "File Writer"), S_OK);
  ASSERT_EQ(graph->ConnectDirect(&source->pin, in, nullptr), S_OK);
  // Downstream the filter offers what comes in.
  ASSERT_EQ(out->EnumMediaTypes().size(), 1u);
  EXPECT_TRUE(out->EnumMediaTypes()[0].subtype == MEDIASUBTYPE_Avi);
  ASSERT_EQ(graph->ConnectDirect(out, writer->GetPin(0), nullptr), S_OK);
  void* direct = nullptr;
  ASSERT_EQ(writer->GetPin(0)->QueryInterface(IID_IStream, &direct), S_OK);
  ASSERT_EQ(in->QueryInterface(IID_IStream, &p), S_OK);
  // The same pointer on both routes shows that the input passes the query on to the writer's pin
  // and does not wrap the stream.
  EXPECT_EQ(p, direct);
  static_cast<IStream*>(p)->Release();
  static_cast<IStream*>(direct)->Release();
}

TEST_F(CapStat, BufferNegotiationAndGraphMembership)
{
  // Unconnected input: one byte aligned to 512.
  ASSERT_EQ(graph->ConnectDirect(filter->GetPin(1), &sink->pin, nullptr), S_OK);
  AllocatorProperties got;
  sink->pin.alloc->GetProperties(&got);
  EXPECT_EQ(got.cBuffers, 1);
  EXPECT_EQ(got.cbBuffer, 1);
  EXPECT_EQ(got.cbAlign, 512);
  // Each end of a connection is disconnected by its own call, and both are needed before the
  // output can be connected again.
  ASSERT_EQ(graph->Disconnect(&sink->pin), S_OK);
  ASSERT_EQ(graph->Disconnect(filter->GetPin(1)), S_OK);

  // Connected input: the upstream buffers, and nothing smaller will do.
  ASSERT_EQ(graph->ConnectDirect(&source->pin, filter->GetPin(0), nullptr), S_OK);
  sink->pin.alloc->shortBy = 1;
  EXPECT_TRUE(failed(graph->ConnectDirect(filter->GetPin(1), &sink->pin, nullptr)));
  EXPECT_EQ(filter->GetPin(1)->ConnectedTo(), nullptr);
  sink->pin.alloc->shortBy = 0;
  ASSERT_EQ(graph->ConnectDirect(filter->GetPin(1), &sink->pin, nullptr), S_OK);
  sink->pin.alloc->GetProperties(&got);
  EXPECT_EQ(got.cBuffers, 3);
  EXPECT_EQ(got.cbBuffer, 4096);

  // Outside a graph no connection completes.
  auto loose = KV_CapStatFilter::CreateInstance(nullptr, nullptr);
  // The call is made directly because the failed Connect below shows only that something refused,
  // not which code the filter gave.
  EXPECT_EQ(loose->CompleteConnect(PinDirection::Input, &source->pin), VFW_E_NOT_IN_GRAPH);
  auto other = std::make_shared<SourceFilter>();
  EXPECT_TRUE(failed(other->pin.Connect(loose->GetPin(0), nullptr)));
  EXPECT_EQ(loose->GetPin(0)->ConnectedTo(), nullptr);
}

// Samples on a streaming thread against statistics read and a Stop from the
// application, many times over: no torn position, no deadlock between the
// self-stop at a limit and the application's Stop.
TEST_F(CapStat, StreamingAgainstStatisticsAndStop)
{
  connect();
  for (int round = 0; round < 60; ++round) {
    Limits l;
    // Between 2560 and 2944 bytes, in steps of one sample. The limit is reached by the 40th to the
    // 46th sample, so the filter's own stop falls at varying moments against the Stop below.
    l.sizeLimit = 64 * 40 + uint64_t(round % 7) * 64;
    ASSERT_EQ(setLimits(l), S_OK);
    ASSERT_EQ(graph->Run(), S_OK);
    std::atomic<bool> done{false};
    std::thread streaming([&] {
      // The loop ends on the S_FALSE of the size limit or on the failure that follows the
      // application's Stop, whichever comes first.
      while (source->pin.push(64) == S_OK) {
      }
      done = true;
    });
    uint64_t last = 0;
    for (int i = 0; i < 20 && !done; ++i) {
      uint64_t bytes;
      uint32_t s, n, e;
      filter->getStatistics(&bytes, &s, &n, &e);
      EXPECT_GE(bytes, last);
      // Each sample has 64 bytes, so any other remainder would mean a position read half-written.
      EXPECT_EQ(bytes % 64, 0u);
      last = bytes;
    }
    // Stop comes before join, since it is what ends the thread's loop if the limit has not. The
    // join must come before the filter is removed, because the thread still pushes through its
    // pins.
    graph->Stop();
    streaming.join();
    // Empties the queue, so an event told in this round is not left for the next.
    events();
    // Every round starts from a fresh filter, as every capture does.
    graph->RemoveFilter(filter.get());
    filter = KV_CapStatFilter::CreateInstance(nullptr, nullptr);
    ASSERT_EQ(graph->AddFilter(filter, "Capture_Statistic"), S_OK);
    ASSERT_EQ(graph->ConnectDirect(&source->pin, filter->GetPin(0), nullptr), S_OK);
    ASSERT_EQ(graph->ConnectDirect(filter->GetPin(1), &sink->pin, nullptr), S_OK);
  }
}

TEST(Timecode, DropFrameAndTimecodeValues)
{
  struct Case {
    int h, m, s, f;
    char sep;
    int scale;
    int32_t want;
  };
  // Worked values: 0:01:00:02 with '!' is 60 * 30 + 2, less the 2 numbers dropped in that minute,
  // 1800. Ten minutes drop 2 in nine of them: 18000 - 18 = 17982. With '(' it is 25 frames a
  // second, 123 * 25 + 4 = 3079. The scale multiplies the result, and the separator ')' gives 0.
  const Case cases[] = {
      {0, 1, 0, 2, '!', 1, 1800},   {0, 10, 0, 0, '!', 1, 17982}, {1, 0, 0, 0, '(', 1, 90000},
      {0, 0, 1, 0, '(', 12, 300},   {0, 1, 0, 2, '!', 10, 18000}, {1, 0, 0, 0, ')', 1, 0},
      {0, 2, 3, 4, '(', 1, 3079},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.h << ":" << c.m << ":" << c.s << ":" << c.f << c.sep);
    EXPECT_EQ(kv::TimecodeValue(c.h, c.m, c.s, c.f, c.sep, c.scale), c.want);
  }
  EXPECT_EQ(kv::DropFrameNumber(0, 1, 0, 2), 1800);
  EXPECT_EQ(kv::DropFrameNumber(0, 10, 0, 0), 17982);
}

} // namespace
