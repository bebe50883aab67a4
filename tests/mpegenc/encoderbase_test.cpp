// The encoder filter base over a recording fake library: the instance's
// life across the filter's states, the delivery of the bitstream, events,
// flushing and the position pass-through.
#include "encoderfilter.h"
#include "enctest.h"
#include "klids.h"
#include "klstopnotice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace enctest;
using klmpenc::BitstreamBuffer;
using klmpenc::CMpegEncoderFilter;

namespace {

// An id made for these tests, so the fake is not mistaken for a real encoder class.
const Guid kFakeClsid = fg::ownId(0xf3);

// Writes each sample's bytes to the stream, plus a tail when stopped.
class FakeEncoder : public CMpegEncoderFilter {
public:
  FakeEncoder() : CMpegEncoderFilter(kFakeClsid) {}
  ~FakeEncoder() override
  {
    // The instance has to be released here: once this destructor is done, virtual calls from the
    // base no longer reach this class's FreeEncoder(). The receive lock keeps a sample from being
    // encoded meanwhile.
    std::lock_guard<std::recursive_mutex> r(m_receiveLock);
    releaseInstance();
  }

  std::vector<std::string> calls;
  int instances = 0;
  // Borrowed from StartEncoder(), and used by EncodeSample() and StopEncoder(), so neither may
  // write before a start.
  BitstreamBuffer* out = nullptr;
  std::vector<uint8_t> tail{'E', 'N', 'D'};
  HRESULT encodeAnswer = S_OK, createAnswer = S_OK;

  // The handle is just a running number, 1 for the first instance, which lets the log show which
  // instance encoded a sample. A refused creation is logged too but uses up no number.
  HRESULT CreateEncoder(void** handle, klmpenc::ResourceLookup lookup, int option) override
  {
    calls.push_back("create");
    EXPECT_EQ(option, -1);
    EXPECT_TRUE(lookup && lookup("malloc"));
    if (failed(createAnswer)) return createAnswer;
    *handle = reinterpret_cast<void*>(intptr_t(++instances));
    return S_OK;
  }
  HRESULT StartEncoder(void*, BitstreamBuffer* b) override
  {
    calls.push_back("start");
    out = b;
    return S_OK;
  }
  // A normal stop writes the tail, as a real encoder would write out what it still holds; an abort
  // writes nothing.
  HRESULT StopEncoder(void*, int abort) override
  {
    calls.push_back(abort ? "abort" : "stop");
    if (!abort) out->write(tail.data(), tail.size());
    return S_OK;
  }
  void FreeEncoder(void*) override { calls.push_back("free"); }
  // The result of write() is dropped on purpose of the delivery test: a failed delivery does not
  // turn into a failed frame here, while encodeAnswer stands for a failure of the library itself.
  HRESULT EncodeSample(void* handle, const SamplePtr& s) override
  {
    calls.push_back("encode " + std::to_string(intptr_t(handle)));
    if (failed(encodeAnswer)) return encodeAnswer;
    out->write(s->data(), size_t(s->GetActualDataLength()));
    return S_OK;
  }
  HRESULT SetInputType(const MediaType&) override { return S_OK; }
  HRESULT CheckInputType(const MediaType& mt) override { return mt.majortype == MEDIATYPE_Video ? S_OK : S_FALSE; }
  HRESULT CheckOutputType(const MediaType& mt) override
  {
    return mt.majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
  }
  // There is one output type, at position 0; S_FALSE ends the listing.
  HRESULT GetOutputType(int position, MediaType* mt) override
  {
    if (position != 0) return S_FALSE;
    mt->majortype = MEDIATYPE_Stream;
    mt->subtype = MEDIASUBTYPE_MPEG1Video;
    return S_OK;
  }
  std::vector<Guid> PropertyPages() override { return {}; }

protected:
  HRESULT WriteToStream(ISequentialStream*) override { return S_OK; }
  HRESULT ReadFromStream(ISequentialStream*) override { return S_OK; }
  uint32_t SizeMax() override { return 0; }
};

class EncoderBase : public ::testing::Test {
protected:
  // The filters are added but left unconnected, because several tests check what happens between
  // the two connections.
  void SetUp() override
  {
    MediaType mt;
    mt.majortype = MEDIATYPE_Video;
    source = std::make_shared<PushSource>(mt);
    encoder = std::make_shared<FakeEncoder>();
    sink = std::make_shared<MemorySink>();
    graph.AddFilter(source, "source");
    graph.AddFilter(encoder, "encoder");
    graph.AddFilter(sink, "sink");
  }
  // The input goes first, since the output refuses to connect without it.
  void connect()
  {
    ASSERT_EQ(graph.ConnectDirect(source->pin(), encoder->GetPin(0), nullptr), S_OK);
    ASSERT_EQ(graph.ConnectDirect(encoder->GetPin(1), sink->pin(), nullptr), S_OK);
  }
  // Counts up from first and wraps after 255, so consecutive calls can continue one another:
  // bytes(5, 0) and bytes(5, 5) join to bytes(10, 0).
  std::vector<uint8_t> bytes(size_t n, uint8_t first)
  {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(first + i);
    return v;
  }
  // The sink got a write of 100000 bytes and one of 50000 and the encoder's
  // tail as one stream, ended once: the first write passed in pieces of
  // 64 KiB, the second was gathered with the tail until the stop.
  void expectOneStreamOf(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
  {
    std::vector<size_t> sizes;
    for (const auto& p : sink->pieces) sizes.push_back(p.size);
    // 65536 + 34464 = 100000 is the first write; 50000 + 3 = 50003 is the second with the tail
    // behind it.
    EXPECT_EQ(sizes, (std::vector<size_t>{65536, 34464, 50003}));
    std::vector<uint8_t> want = a;
    want.insert(want.end(), b.begin(), b.end());
    want.insert(want.end(), encoder->tail.begin(), encoder->tail.end());
    EXPECT_EQ(sink->bytes, want);
    EXPECT_EQ(sink->endOfStreams, 1);
  }

  FilterGraph graph;
  std::shared_ptr<PushSource> source;
  std::shared_ptr<FakeEncoder> encoder;
  std::shared_ptr<MemorySink> sink;
};

} // namespace

TEST_F(EncoderBase, OutputConnectsOnlyAfterTheInputAndOnlyWithWholeBuffers)
{
  EXPECT_EQ(graph.ConnectDirect(encoder->GetPin(1), sink->pin(), nullptr), E_FAIL);
  ASSERT_EQ(graph.ConnectDirect(source->pin(), encoder->GetPin(0), nullptr), S_OK);
  EXPECT_EQ(encoder->calls, (std::vector<std::string>{"create"})) << "the library checks the settings at connection";
  // The sink now grants buffers of half of 64 KiB. The connection must fail and leave the pin
  // unconnected, as a full piece would not fit.
  sink->grant = 32768;
  EXPECT_TRUE(failed(graph.ConnectDirect(encoder->GetPin(1), sink->pin(), nullptr)));
  EXPECT_EQ(encoder->GetPin(1)->ConnectedTo(), nullptr);
  sink->grant = 0;
  EXPECT_EQ(graph.ConnectDirect(encoder->GetPin(1), sink->pin(), nullptr), S_OK);
}

TEST_F(EncoderBase, SamplesOutsideAStreamAreTakenAndEncodeNothing)
{
  connect();
  encoder->calls.clear();
  auto sample = std::make_shared<MediaSample>(10);
  sample->SetActualDataLength(10);
  Pin* in = encoder->GetPin(0);
  // The same sample is sent before the run, during it and after it. It is accepted three times,
  // but one encode call appears in the log.
  EXPECT_EQ(in->Receive(sample), S_OK);
  ASSERT_EQ(graph.Run(), S_OK);
  EXPECT_EQ(in->Receive(sample), S_OK);
  ASSERT_EQ(graph.Stop(), S_OK);
  EXPECT_EQ(in->Receive(sample), S_OK);
  // Running frees the instance made at connection and creates a second one for the stream, hence
  // "encode 2". The log was cleared after connecting, so it starts with "free".
  EXPECT_EQ(encoder->calls, (std::vector<std::string>{"free", "create", "start", "encode 2", "stop"}));
}

TEST_F(EncoderBase, StopDeliversTheRestThenOneEndOfStreamInByteTimedSamples)
{
  connect();
  ASSERT_EQ(graph.Run(), S_OK);
  const auto a = bytes(100000, 1), b = bytes(50000, 9);
  ASSERT_EQ(source->push(a), S_OK);
  ASSERT_EQ(source->push(b), S_OK);
  // The encoder first: a graph stops its sink before it, and a stopped sink
  // takes no more samples.
  ASSERT_EQ(encoder->Stop(), S_OK);
  ASSERT_EQ(graph.Stop(), S_OK);
  expectOneStreamOf(a, b);
  int64_t at = 0;
  for (const auto& p : sink->pieces) {
    // The sample times are byte positions without gaps: 0 to 65536, on to 100000, then on to
    // 150003.
    EXPECT_EQ(p.start, at);
    EXPECT_EQ(p.end, at + int64_t(p.size));
    at = p.end;
  }
  EXPECT_EQ(at, 150003);

  // Again: positions start over and one more end of stream, also when the
  // end of stream came from upstream before the stop.
  ASSERT_EQ(graph.Run(), S_OK);
  ASSERT_EQ(source->push(bytes(10, 0)), S_OK);
  ASSERT_EQ(source->endOfStream(), S_OK);
  // The end from upstream has already closed the second stream, so the stop that follows must not
  // send another.
  EXPECT_EQ(sink->endOfStreams, 2);
  ASSERT_EQ(graph.Stop(), S_OK);
  EXPECT_EQ(sink->endOfStreams, 2);
  EXPECT_EQ(sink->pieces.back().start, 0);
  // The 10 bytes pushed plus the 3 of the tail.
  EXPECT_EQ(sink->pieces.back().size, 13u);
}

// A graph stops its sink before the encoder: the notice of the stop, which
// comes before any filter stops, ends the stream while the sink still takes
// it. What arrives after the notice finds the stream ended and is left out.
TEST_F(EncoderBase, AGraphStopEndsTheStreamWhileTheSinkStillTakesIt)
{
  connect();
  ASSERT_EQ(graph.Run(), S_OK);
  const auto a = bytes(100000, 1), b = bytes(50000, 9);
  ASSERT_EQ(source->push(a), S_OK);
  ASSERT_EQ(source->push(b), S_OK);
  ASSERT_EQ(graph.Stop(), S_OK);
  expectOneStreamOf(a, b);

  ASSERT_EQ(graph.Run(), S_OK);
  ASSERT_EQ(source->push(bytes(10, 0)), S_OK);
  // Goes through the plain Filter pointer and looks for the notice interface at run time, so it
  // does not depend on the static type of the fake.
  auto* notice = dynamic_cast<fg::StopNotice*>(static_cast<Filter*>(encoder.get()));
  ASSERT_NE(notice, nullptr);
  // Called by hand here, which leaves room to push a sample between the notice and the stop.
  notice->BeforeStop();
  EXPECT_EQ(sink->endOfStreams, 2);
  encoder->calls.clear();
  ASSERT_EQ(source->push(bytes(10, 50)), S_OK);
  ASSERT_EQ(graph.Stop(), S_OK);
  EXPECT_EQ(encoder->calls, std::vector<std::string>{}) << "nothing is encoded into an ended stream";
  EXPECT_EQ(sink->endOfStreams, 2);
  // The sink keeps its pieces across runs: three from the first run and one from the second.
  ASSERT_EQ(sink->pieces.size(), 4u);
  EXPECT_EQ(sink->pieces.back().start, 0);
  EXPECT_EQ(sink->pieces.back().size, 13u);

  // Paused and stopped without running: the paused sink takes the end.
  ASSERT_EQ(graph.Pause(), S_OK);
  ASSERT_EQ(graph.Stop(), S_OK);
  EXPECT_EQ(sink->endOfStreams, 3);
  ASSERT_EQ(sink->pieces.size(), 5u);
  // No sample was pushed, so the stream consists of the 3 bytes of the tail.
  EXPECT_EQ(sink->pieces.back().size, 3u);
  // A stopped encoder hears nothing of a notice.
  encoder->calls.clear();
  notice->BeforeStop();
  EXPECT_EQ(encoder->calls, std::vector<std::string>{});
  EXPECT_EQ(sink->endOfStreams, 3);
}

TEST_F(EncoderBase, PauseThenRunKeepsEncodingIntoTheSameStream)
{
  connect();
  ASSERT_EQ(graph.Run(), S_OK);
  ASSERT_EQ(source->push(bytes(5, 0)), S_OK);
  ASSERT_EQ(graph.Pause(), S_OK);
  EXPECT_EQ(sink->endOfStreams, 0);
  ASSERT_EQ(source->push(bytes(5, 5)), S_OK);
  ASSERT_EQ(graph.Run(), S_OK);
  ASSERT_EQ(source->push(bytes(5, 10)), S_OK);
  // Stopped ahead of the graph, while the sink still runs and can take the tail.
  ASSERT_EQ(encoder->Stop(), S_OK);
  ASSERT_EQ(graph.Stop(), S_OK);
  // The first create and free belong to the connection and the start. Pausing and running again
  // add no entry, so the three samples share instance 2 and one start.
  EXPECT_EQ(encoder->calls, (std::vector<std::string>{"create", "free", "create", "start", "encode 2",
                                                      "encode 2", "encode 2", "stop"}));
  std::vector<uint8_t> want = bytes(15, 0);
  want.insert(want.end(), encoder->tail.begin(), encoder->tail.end());
  EXPECT_EQ(sink->bytes, want);
  EXPECT_EQ(sink->endOfStreams, 1);
}

TEST_F(EncoderBase, SampleEventCodesFromTheSigned16BitEdgeRaiseTheStartTime)
{
  connect();
  ASSERT_EQ(graph.Run(), S_OK);
  // Empties the queue of what starting the graph raised, so that the checks below see the sample's
  // events alone.
  drainEvents(graph);
  auto* in = static_cast<klmpenc::CMpegEncoderInputPin*>(encoder->GetPin(0));
  in->setSampleEventCode(0x7FFF);
  // 0x7FFF is still below the edge, so the sample raises nothing.
  ASSERT_EQ(source->push(bytes(1, 0), 5, 6), S_OK);
  EXPECT_TRUE(drainEvents(graph).empty());
  in->setSampleEventCode(0x8001);
  // A time wider than 32 bits, to show how it is split: the low half 0x89ABCDEF goes into p1 and
  // the high half 3 into p2.
  const int64_t start = (int64_t(3) << 32) | 0x89ABCDEF;
  ASSERT_EQ(source->push(bytes(1, 0), start, start + 1), S_OK);
  const auto events = drainEvents(graph);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 0x8001);
  // The low half has its top bit set, so it is compared as unsigned 32 bits; a sign extension in
  // p1 would otherwise break the comparison.
  EXPECT_EQ(uint32_t(events[0].p1), 0x89ABCDEFu);
  EXPECT_EQ(events[0].p2, 3);
  graph.Stop();
}

TEST_F(EncoderBase, LibraryFailureOnAFrameRaisesTheAbortEvent)
{
  connect();
  ASSERT_EQ(graph.Run(), S_OK);
  drainEvents(graph);
  encoder->encodeAnswer = E_OUTOFMEMORY;
  // The sender gets the library's own error code, and the event carries the same code in p1.
  EXPECT_EQ(source->push(bytes(3, 0)), E_OUTOFMEMORY);
  const auto events = drainEvents(graph);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, EC_ERRORABORT);
  EXPECT_EQ(HRESULT(events[0].p1), E_OUTOFMEMORY);
  graph.Stop();
}

TEST_F(EncoderBase, FailedDeliveryRaisesStillPlaying)
{
  connect();
  ASSERT_EQ(graph.Run(), S_OK);
  drainEvents(graph);
  sink->answer = E_FAIL;
  // 70000 bytes exceed the 64 KiB buffer, so delivery is tried during this push. A small sample
  // would be gathered and would not meet the failing sink until the stop.
  ASSERT_EQ(source->push(bytes(70000, 0)), S_OK) << "the library's write failed, not the frame";
  const auto events = drainEvents(graph);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].code, EC_STREAM_ERROR_STILLPLAYING);
  EXPECT_EQ(HRESULT(events[0].p1), E_FAIL);
  graph.Stop();
}

TEST_F(EncoderBase, FlushesPassDownstreamOnlyWithBothPinsConnected)
{
  ASSERT_EQ(graph.ConnectDirect(source->pin(), encoder->GetPin(0), nullptr), S_OK);
  Pin* in = encoder->GetPin(0);
  // The input is connected but the output is not, so there is nobody to pass the flush to.
  EXPECT_EQ(in->BeginFlush(), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(in->EndFlush(), VFW_E_NOT_CONNECTED);
  ASSERT_EQ(graph.ConnectDirect(encoder->GetPin(1), sink->pin(), nullptr), S_OK);
  EXPECT_EQ(in->BeginFlush(), S_OK);
  EXPECT_EQ(in->EndFlush(), S_OK);
  EXPECT_EQ(in->NewSegment(0, 10, 1.0), S_OK);
  EXPECT_EQ(sink->beginFlushes, 1);
  EXPECT_EQ(sink->endFlushes, 1);
  EXPECT_EQ(sink->segments, 1);
  EXPECT_EQ(encoder->calls, (std::vector<std::string>{"create"})) << "a flush leaves the instance alone";
}

TEST_F(EncoderBase, PositionQueriesReachTheUpstreamPinWhileConnected)
{
  void* p = nullptr;
  // Without an input there is no upstream pin to answer, so the filter does not offer the
  // interface at all.
  EXPECT_EQ(encoder->QueryInterface(IID_IMediaSeeking, &p), E_NOINTERFACE);
  ASSERT_EQ(graph.ConnectDirect(source->pin(), encoder->GetPin(0), nullptr), S_OK);
  ASSERT_EQ(encoder->QueryInterface(IID_IMediaSeeking, &p), S_OK);
  auto* seeking = static_cast<Seekable*>(p);
  int64_t d = 0;
  EXPECT_EQ(seeking->GetDuration(&d), S_OK);
  EXPECT_EQ(d, source->duration);
  EXPECT_EQ(seeking->SeekTo(777), S_OK);
  // A successful query hands out a reference, which the test gives back before it disconnects.
  seeking->Release();
  ASSERT_EQ(encoder->QueryInterface(IID_IMediaPosition, &p), S_OK);
  auto* position = static_cast<IMediaPosition*>(p);
  double seconds = 0;
  EXPECT_EQ(position->get_Duration(&seconds), S_OK);
  EXPECT_DOUBLE_EQ(seconds, 12.3456789);
  EXPECT_EQ(position->put_CurrentPosition(2.5), S_OK);
  position->Release();
  // Positions in seconds become units of 100 ns: 2.5 s is 25000000. The 777 given to SeekTo() is
  // already in those units and passes unchanged.
  EXPECT_EQ(source->seeks, (std::vector<int64_t>{777, 25000000}));
  graph.Disconnect(encoder->GetPin(0));
  // The answer follows the connection, so a disconnected filter refuses what it granted a moment
  // ago.
  EXPECT_EQ(encoder->QueryInterface(IID_IMediaPosition, &p), E_NOINTERFACE);
}

TEST_F(EncoderBase, ACreateFailureFailsTheConnectionAndTheStart)
{
  encoder->createAnswer = E_INVALIDARG;
  EXPECT_TRUE(failed(graph.ConnectDirect(source->pin(), encoder->GetPin(0), nullptr)));
  encoder->createAnswer = S_OK;
  // The refused attempt must have left both pins free, or this second connection would fail.
  connect();
  // Set after connecting, because starting creates a fresh instance and that is the creation meant
  // to fail.
  encoder->createAnswer = E_INVALIDARG;
  EXPECT_EQ(graph.Run(), E_INVALIDARG);
  // Without an instance the sample is accepted and dropped, and nothing reaches the sink.
  EXPECT_EQ(source->push(bytes(3, 0)), S_OK);
  EXPECT_TRUE(sink->pieces.empty());
  graph.Stop();
}
