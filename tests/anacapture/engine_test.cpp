// The engine object: construction, the answers without implementation, the
// dispatcher's tables, the versioned records, and the capture run with its
// graph events and statistics over a capture graph the test builds itself
// (a source whose capture pin counts dropped frames, the statistics filter
// and a sink) in place of the setups' own build.
#include "kvcaptureengine.h"
#include "kvcapstatfilter.h"
#include "kvcapturesetup.h"
#include "kvcodecset.h"
#include "kvdvtransport.h"
#include "kvengineimpl.h"
#include "kveventthread.h"

#include "klcapture.h"
#include "kldvdevice.h"
#include "klfilterkit.h"
#include "klvolume.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace kv;
using fg::HRESULT;

namespace {

// Used where a test does not look at notifications. The engine refuses a null callback, so some
// function has to be given.
void ignore(uint32_t, uint32_t, uint32_t) {}

// What the engine's callback was called with, from any thread.
struct Notifications {
  std::mutex lock;
  std::vector<uint32_t> codes;
  // Copies the codes and leaves them in place, so repeated calls see the same list. A test that
  // runs several takes clears codes itself, under the lock, before it starts the next one.
  std::vector<uint32_t> take()
  {
    std::lock_guard<std::mutex> g(lock);
    return codes;
  }
};
// One list for the whole process, because the callback gets three numbers and no pointer to tell
// engines apart. Codes from an earlier test therefore stay until a fixture's SetUp clears them.
Notifications& notes()
{
  static Notifications n;
  return n;
}
// May run on the engine's event thread while the test reads the list, hence the lock around the
// push. The second and third arguments are expected to be zero for every notification.
void record(uint32_t code, uint32_t a, uint32_t b)
{
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 0u);
  std::lock_guard<std::mutex> g(notes().lock);
  notes().codes.push_back(code);
}

// Polls a condition for at most two seconds of real time.
template <class F> bool eventually(F f)
{
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return f();
}

// An int the engine allocated for a get.
int32_t takeInt(int32_t* block)
{
  // The value is read before the block goes back to free(), so the caller must pass a non-null
  // block and must not use it again.
  const int32_t v = *block;
  std::free(block);
  return v;
}

fg::MediaType streamType()
{
  fg::MediaType mt;
  mt.majortype = fg::MEDIATYPE_Stream;
  mt.subtype = fg::MEDIASUBTYPE_Avi;
  return mt;
}

// A capture pin that sends what the test pushes and counts frames as a
// board's capture pin does.
class TestCapturePin : public fg::BaseOutputPin, public fg::IAMDroppedFrames {
public:
  explicit TestCapturePin(fg::Filter* f) : BaseOutputPin(f, "Capture") {}
  // Both bases declare AddRef and Release. Sending them to Pin keeps a single count, whichever
  // interface the caller holds.
  uint32_t AddRef() override { return Pin::AddRef(); }
  uint32_t Release() override { return Pin::Release(); }
  fg::Guid Category() const override { return fg::PIN_CATEGORY_CAPTURE; }
  std::vector<fg::MediaType> EnumMediaTypes() override { return {streamType()}; }
  HRESULT CheckMediaType(const fg::MediaType&) override { return fg::S_OK; }
  // With countsFail set these three answer E_FAIL and leave the output value untouched. Otherwise
  // the counters are read live, so a test can change dropped while the capture runs.
  HRESULT GetNumDropped(long* n) override { return countsFail ? fg::E_FAIL : (*n = dropped, fg::S_OK); }
  HRESULT GetNumNotDropped(long* n) override { return countsFail ? fg::E_FAIL : (*n = delivered, fg::S_OK); }
  HRESULT GetAverageFrameSize(long* n) override { return countsFail ? fg::E_FAIL : (*n = 1000, fg::S_OK); }
  // A sample of n bytes; what Deliver answered.
  HRESULT push(long n)
  {
    fg::SamplePtr s;
    // A stopped graph makes either this call or Deliver fail, and that code is returned; the tests
    // push a sample after a stop to see it.
    HRESULT hr = GetDeliveryBuffer(&s, n);
    if (fg::failed(hr)) return hr;
    std::memset(s->data(), 0x5A, size_t(n));
    // The buffer is asked for with 4096 bytes, so the used length has to be set to n for the
    // receiver to see the size that was pushed.
    s->SetActualDataLength(n);
    // Counted before Deliver answers, so a sample that the graph rejects at that point raises the
    // count too.
    ++delivered;
    return Deliver(s);
  }
  // Atomic because the test changes them while other threads may be reading.
  std::atomic<long> dropped{0}, delivered{0};
  std::atomic<bool> countsFail{false};

protected:
  void DecideBufferSize(fg::AllocatorProperties* p) override
  {
    // Three buffers of 4096 bytes, which is enough for the largest push in these tests, 1000
    // bytes.
    p->cBuffers = 3;
    p->cbBuffer = 4096;
  }
};

class TestSource : public fg::Filter {
public:
  TestSource() : pin(this) {}
  int GetPinCount() override { return 1; }
  // The pin is a member of the filter, so the pointer is valid as long as the filter is; the call
  // adds no reference.
  fg::Pin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }
  // With failRun set the source refuses to run, which makes the start of the graph fail and lets a
  // test reach the run errors of both capture and preview.
  HRESULT Run(int64_t t) override { return failRun ? fg::E_FAIL : Filter::Run(t); }
  TestCapturePin pin;
  std::atomic<bool> failRun{false};
};

class TestSinkPin : public fg::BaseInputPin {
public:
  explicit TestSinkPin(fg::Filter* f) : BaseInputPin(f, "In") {}
  HRESULT CheckMediaType(const fg::MediaType&) override { return fg::S_OK; }
  HRESULT Receive(const fg::SamplePtr& s) override
  {
    // The base class decides whether the sample is accepted, and just the accepted ones are
    // counted, so a sample refused by a stopped graph leaves received unchanged.
    const HRESULT hr = BaseInputPin::Receive(s);
    if (hr == fg::S_OK) ++received;
    return hr;
  }
  std::atomic<int> received{0};
};

class TestSink : public fg::Filter {
public:
  TestSink() : pin(this) {}
  int GetPinCount() override { return 1; }
  fg::Pin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }
  TestSinkPin pin;
};

// The outside AVI writer's statistics as such a writer would answer them.
class FakeAviWriter : public IAviWriterParams {
public:
  HRESULT SetParam(long, long) override { return fg::S_OK; }
  HRESULT GetParam(long, long*) override { return fg::E_NOTIMPL; }
  HRESULT Reserved1() override { return fg::E_NOTIMPL; }
  HRESULT Reserved2() override { return fg::E_NOTIMPL; }
  // Five different numbers, so that two swapped fields would show. The byte count has 7 in its
  // high and 99 in its low 32 bits, which the record splits into bytesHigh and bytesLow.
  HRESULT GetStatistics(uint64_t* bytes, uint32_t* start, uint32_t* now, uint32_t* elapsed) override
  {
    *bytes = (uint64_t(7) << 32) | 99, *start = 11, *now = 22, *elapsed = 33;
    return fg::S_OK;
  }
};

// A filter of the test in the engine's graph as one of its capture
// filters (the engine holds the counted reference and releases it).
template <class F> std::shared_ptr<F> addCaptureFilter(KVCaptureEngineImpl* e, fg::IBaseFilter** field)
{
  auto f = std::make_shared<F>();
  e->graph->AddFilter(f, std::string());
  // Without this call the engine's later release would take away a reference that nobody had
  // counted.
  f->AddRef();
  *field = f.get();
  return f;
}

} // namespace

TEST(CaptureEngine, FailedConstructionAnswersOneToEveryId)
{
  // The two ways to be refused are a first argument other than 0 and a null callback. Each pair
  // keeps the other argument valid, so the refusal has one cause.
  for (const auto& [flag, cb] : {std::pair{1, &ignore}, std::pair{0, static_cast<KVEngineCallback>(nullptr)}}) {
    HRESULT hr = 0;
    KVCaptureEngine engine(flag, nullptr, cb, &hr);
    EXPECT_EQ(hr, fg::E_INVALIDARG);
    EXPECT_EQ(engine.impl(), nullptr);
    int v = 0;
    // Without an implementation the id is not looked at: 9999, which a working engine rejects as
    // invalid, gets S_FALSE like the rest.
    for (int id : {1000, 1001, 1200, 1300, 1601, 9999}) EXPECT_EQ(engine.put_Setting(id, &v), fg::S_FALSE) << id;
    for (int id : {2000, 2097, 2400, 2402, 2800}) EXPECT_EQ(engine.get_Setting(id, &v), fg::S_FALSE) << id;
  }
}

TEST(CaptureEngine, CreatesGraphAndDeviceObject)
{
  HRESULT hr = -1;
  KVCaptureEngine engine(0, nullptr, &ignore, &hr);
  ASSERT_EQ(hr, fg::S_OK);
  ASSERT_NE(engine.impl(), nullptr);
  EXPECT_NE(engine.impl()->graph, nullptr);
  EXPECT_NE(engine.impl()->builder, nullptr);
  // Neither outside class is registered in this test, hence both flags are false.
  EXPECT_FALSE(engine.impl()->aviWriterAvailable);
  EXPECT_FALSE(engine.impl()->streamTeeAvailable);
  int nonzero = 7, zero = 0;
  // A nonzero value is accepted but makes no device object; the zero further down does. Until then
  // get 2000 answers S_FALSE, and a null data pointer is refused.
  EXPECT_EQ(engine.put_Setting(1000, &nonzero), fg::S_OK);
  EXPECT_EQ(engine.impl()->device, nullptr);
  EXPECT_EQ(engine.get_Setting(2000, nullptr), fg::S_FALSE);
  EXPECT_EQ(engine.put_Setting(1000, nullptr), fg::E_INVALIDARG);
  EXPECT_EQ(engine.put_Setting(1000, &zero), fg::S_OK);
  EXPECT_NE(engine.impl()->device, nullptr);
  EXPECT_EQ(engine.put_Setting(1001, &zero), fg::E_INVALIDARG);
  int32_t* state = nullptr;
  EXPECT_EQ(engine.get_Setting(2400, &state), fg::S_OK);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(takeInt(state), 0);
}

TEST(CaptureEngine, OutsideClassesAreTestedOnceAtConstruction)
{
  int made = 0;
  // The factory counts its calls. The constructor may make one; put 1000 and get 2400 afterwards
  // must rely on the remembered flag and not create the class again.
  fg::RegisterClass(CLSID_KVOutsideStreamTee, [&made] {
    ++made;
    return std::shared_ptr<fg::Unknown>(std::make_shared<TestSink>());
  });
  {
    HRESULT hr = -1;
    KVCaptureEngine engine(0, nullptr, &ignore, &hr);
    ASSERT_EQ(hr, fg::S_OK);
    EXPECT_TRUE(engine.impl()->streamTeeAvailable);
    EXPECT_FALSE(engine.impl()->aviWriterAvailable);
    EXPECT_EQ(made, 1);
    int zero = 0;
    engine.put_Setting(1000, &zero);
    int32_t* bits = nullptr;
    engine.get_Setting(2400, &bits);
    std::free(bits);
    EXPECT_EQ(made, 1);
  }
  // The registered factory refers to the local variable made, so it has to be withdrawn before the
  // test returns. Later tests also expect the class to be missing.
  fg::UnregisterClass(CLSID_KVOutsideStreamTee);
}

TEST(CaptureEngine, WrapperTracesConstructionPutsAndDestruction)
{
  std::vector<std::string> lines;
  // The sink also has to hear the destructor, so the engine lives in an inner block and the old
  // sink is put back after that block. It refers to lines and must not outlive it.
  fg::TraceSink old = fg::SetTraceSink([&](const std::string& l) { lines.push_back(l); });
  {
    HRESULT hr = -1;
    KVCaptureEngine engine(0, nullptr, &ignore, &hr);
    int zero = 0;
    engine.put_Setting(1000, &zero);
    // A get leaves no trace line: the expected list holds the constructor, the put and the
    // destructor.
    engine.get_Setting(2800, nullptr);
  }
  fg::SetTraceSink(old);
  EXPECT_EQ(lines, (std::vector<std::string>{"KVCaptureEngine::KVCaptureEngine\n\r", "KVCaptureEngine::put_Setting \r\n",
                                             "KVCaptureEngine::~KVCaptureEngine \r\n"}));
}

// --- the dispatcher's tables ------------------------------------------------------------------

namespace {

struct Range {
  // Both ends belong to the range; a single id is written twice, as in {1072, 1072}.
  int from, to;
};
bool inRanges(int id, std::initializer_list<Range> ranges)
{
  for (const Range& r : ranges)
    if (id >= r.from && id <= r.to) return true;
  return false;
}

// The ids the tables leave out, as the tool's documentation lists them.
bool unlistedPut(int id)
{
  // Ids below 1000 or above 1601 need no range. Inside, an id is listed when it falls between the
  // ranges: 1412 is listed, since 1411 stands alone and the next range begins at 1413.
  return id < 1000 || id > 1601 ||
         inRanges(id, {{1001, 1010}, {1013, 1019}, {1022, 1029}, {1031, 1039}, {1043, 1049}, {1051, 1059},
                       {1061, 1069}, {1072, 1072}, {1078, 1079}, {1081, 1099}, {1102, 1109}, {1111, 1199},
                       {1207, 1299}, {1307, 1399}, {1402, 1409}, {1411, 1411}, {1413, 1499}, {1503, 1509},
                       {1513, 1519}, {1522, 1600}});
}
bool unlistedGet(int id)
{
  return id < 2000 || id > 2806 ||
         inRanges(id, {{2001, 2019}, {2022, 2029}, {2032, 2039}, {2046, 2049}, {2057, 2059}, {2063, 2069},
                       {2073, 2079}, {2081, 2089}, {2097, 2097}, {2107, 2109}, {2112, 2199}, {2206, 2299},
                       {2301, 2399}, {2405, 2499}, {2503, 2599}, {2602, 2602}, {2604, 2699}, {2703, 2709},
                       {2713, 2719}, {2722, 2799}});
}
// Reserved ids are listed ids that have no implementation, so none of them may also fall into the
// unlisted ranges. The dispatcher tests expect E_NOTIMPL for the one kind and E_INVALIDARG for the
// other.
bool reservedPut(int id) { return inRanges(id, {{1202, 1203}, {1302, 1302}, {1304, 1306}, {1502, 1502}, {1511, 1512}, {1521, 1521}}); }
bool reservedGet(int id) { return inRanges(id, {{2300, 2300}, {2401, 2401}, {2701, 2702}, {2711, 2712}, {2721, 2721}}); }

} // namespace

TEST(CaptureEngineDispatch, EveryIdReachesTheAreaItsTableNames)
{
  const std::initializer_list<int> devicePuts = {1011, 1012, 1020, 1021, 1030, 1040, 1041, 1042, 1050, 1060, 1070,
                                                 1071, 1073, 1074, 1075, 1076, 1077, 1080, 1100, 1101, 1110};
  const std::initializer_list<int> codecPuts = {1400, 1401, 1410, 1412, 1500, 1501, 1510, 1520};
  const std::initializer_list<int> codecGets = {2500, 2501, 2502, 2600, 2601, 2603, 2700, 2710, 2720};
  const auto in = [](int id, std::initializer_list<int> l) { return std::find(l.begin(), l.end(), id) != l.end(); };
  for (int id = 0; id < 3200; ++id) {
    // The order of the conditions matters, as the last branch takes whatever is left. Among the
    // puts, 1204 is in no list and so belongs to the engine. Remaining gets are split by number:
    // 2020 falls to the device and 2400 to the engine, while 2600 is caught by codecGets before
    // its number is looked at.
    const KVArea put = unlistedPut(id)        ? KVArea::None
                       : reservedPut(id)      ? KVArea::Reserved
                       : in(id, devicePuts)   ? KVArea::Device
                       : in(id, codecPuts)    ? KVArea::Codecs
                                              : KVArea::Engine;
    EXPECT_EQ(KVPutArea(id), put) << "put " << id;
    const KVArea get = unlistedGet(id)        ? KVArea::None
                       : reservedGet(id)      ? KVArea::Reserved
                       : in(id, codecGets)    ? KVArea::Codecs
                       : id >= 2400           ? KVArea::Engine
                                              : KVArea::Device;
    EXPECT_EQ(KVGetArea(id), get) << "get " << id;
  }
}

TEST(CaptureEngineDispatch, UnlistedIdsAreInvalidAndReservedOnesNotImplemented)
{
  HRESULT hr = -1;
  KVCaptureEngine engine(0, nullptr, &ignore, &hr);
  int zero = 0;
  // The device object is made first, so that no answer below comes from its absence. The data
  // pointer is valid too, which leaves the id as the reason for each refusal.
  ASSERT_EQ(engine.put_Setting(1000, &zero), fg::S_OK);
  // Starts at -1 and runs past the highest listed id of both tables, so negative and too large ids
  // are covered as well.
  for (int id = -1; id < 3200; ++id) {
    if (unlistedPut(id)) {
      EXPECT_EQ(engine.put_Setting(id, &zero), fg::E_INVALIDARG) << "put " << id;
    }
    if (reservedPut(id)) {
      EXPECT_EQ(engine.put_Setting(id, &zero), fg::E_NOTIMPL) << "put " << id;
    }
    if (unlistedGet(id)) {
      EXPECT_EQ(engine.get_Setting(id, &zero), fg::E_INVALIDARG) << "get " << id;
    }
    if (reservedGet(id)) {
      EXPECT_EQ(engine.get_Setting(id, &zero), fg::E_NOTIMPL) << "get " << id;
    }
  }
}

TEST(CaptureEngineDispatch, EngineIdsAnswerTheirPlainCases)
{
  HRESULT hr = -1;
  KVCaptureEngine engine(0, nullptr, &ignore, &hr);
  int zero = 0;
  KVPreviewParams preview;
  KVCaptureParams capture;
  // Before put 1000.
  EXPECT_EQ(engine.put_Setting(1200, &preview), KVE_NO_DEVICE);
  EXPECT_EQ(engine.put_Setting(1300, &capture), KVE_NO_DEVICE);
  ASSERT_EQ(engine.put_Setting(1000, &zero), fg::S_OK);
  KVTransportCommand command;
  int32_t rect[4] = {0, 0, 10, 10};
  // The gets receive its address as their slot. It starts null, and since none of these gets has
  // anything to hand out, it must still be null at the end.
  void* out = nullptr;
  struct Case {
    bool put;
    int id;
    void* data;
    HRESULT want;
  };
  // Stopping is no error when nothing runs: puts 1201 and 1301 answer S_OK, while starting or
  // reading something absent gives an error. With null data 1601 and 2802 give E_INVALIDARG
  // although there is no transport either, so the data is checked first.
  const Case cases[] = {
      // Missing data.
      {true, 1000, nullptr, fg::E_INVALIDARG},
      {true, 1200, nullptr, fg::E_INVALIDARG},
      {true, 1206, nullptr, fg::E_INVALIDARG},
      {true, 1300, nullptr, fg::E_INVALIDARG},
      {true, 1601, nullptr, fg::E_INVALIDARG},
      {false, 2400, nullptr, fg::E_INVALIDARG},
      {false, 2402, nullptr, fg::E_INVALIDARG},
      {false, 2404, nullptr, fg::E_INVALIDARG},
      {false, 2802, nullptr, fg::E_INVALIDARG},
      // Nothing to work on: no preview, no capture setup, no video filter, no transport.
      {true, 1201, nullptr, fg::S_OK},
      {true, 1204, nullptr, fg::E_NOINTERFACE},
      {true, 1205, nullptr, fg::E_NOINTERFACE},
      {true, 1206, rect, fg::E_NOINTERFACE},
      {true, 1301, nullptr, fg::S_OK},
      {true, 1303, nullptr, fg::E_NOINTERFACE},
      {true, 1601, &command, fg::E_NOINTERFACE},
      {false, 2402, &out, fg::E_INVALIDARG}, // the pointer to the record is null
      {false, 2403, &out, KVE_NO_DEVICE},
      {false, 2404, &out, fg::E_NOINTERFACE},
      {false, 2800, nullptr, fg::S_FALSE},
      {false, 2801, &out, fg::E_NOINTERFACE},
      {false, 2802, &out, fg::E_NOINTERFACE},
      {false, 2803, &out, fg::E_NOINTERFACE},
      {false, 2804, &out, fg::E_NOINTERFACE},
      {false, 2805, &out, fg::E_NOINTERFACE},
      {false, 2806, &out, fg::E_NOINTERFACE},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.put ? engine.put_Setting(c.id, c.data) : engine.get_Setting(c.id, c.data), c.want)
        << (c.put ? "put " : "get ") << c.id;
  EXPECT_EQ(out, nullptr);
  // A refused start must not leave a thread behind that reads graph events.
  EXPECT_EQ(engine.impl()->eventThread.load(), nullptr);
}

// The device ids before put 1000 made the device object: selecting needs it;
// every other id answers as while no device, list or crossbar is selected,
// and so the same as right after put 1000.
TEST(CaptureEngineDispatch, DeviceIdsBeforeTheDeviceObjectAnswerAsWithNothingSelected)
{
  constexpr HRESULT NOINTERFACE = fg::E_NOINTERFACE, ONE = fg::S_FALSE, NOINPUTS = KVE_NO_INPUTS;
  struct Case {
    bool put;
    int id;
    HRESULT want;
  };
  std::vector<Case> cases = {
      {true, 1011, KVE_NO_DEVICE}, {true, 1012, KVE_NO_DEVICE}, {true, 1020, NOINPUTS},  {true, 1100, NOINPUTS},
      {true, 1101, ONE},           {false, 2000, ONE},          {false, 2020, NOINPUTS}, {false, 2021, fg::S_OK},
      {false, 2200, ONE},          {false, 2203, NOINPUTS},     {false, 2204, NOINPUTS}, {false, 2205, ONE},
  };
  // The interfaces of the video and the audio device.
  for (int id : {1021, 1030, 1040, 1041, 1042, 1050, 1060, 1070, 1071, 1073, 1074, 1075, 1076, 1077, 1080, 1110})
    cases.push_back({true, id, NOINTERFACE});
  // The dispatcher's table picks the ids: of 2030 to 2111 those that KVGetArea assigns to the
  // device, so the gaps between the listed ids are left out.
  for (int id = 2030; id <= 2111; ++id)
    if (KVGetArea(id) == KVArea::Device) cases.push_back({false, id, NOINTERFACE});
  for (int id : {2201, 2202}) cases.push_back({false, id, NOINTERFACE});

  HRESULT hr = -1;
  KVCaptureEngine engine(0, nullptr, &ignore, &hr);
  ASSERT_EQ(hr, fg::S_OK);
  // One zeroed block of 65536 bytes serves as the data of the different puts, whatever record each
  // of them takes.
  std::vector<uint8_t> record(65536, 0);
  char text[] = "@device:sim:none";
  // The put 1000 at the end of a round makes the device object, so the second round runs the same
  // cases with it. Repeating that put after the second round must still answer S_OK.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before put 1000" : "after put 1000");
    for (const Case& c : cases) {
      HRESULT got;
      if (c.put) {
        // Put 1077 is given no data, the two selecting ids get a moniker text that matches no
        // device, and the rest get the zeroed record.
        void* data = c.id == 1077 ? nullptr : c.id == 1011 || c.id == 1012 ? static_cast<void*>(text) : record.data();
        got = engine.put_Setting(c.id, data);
      } else {
        // The slot starts with a known address, and a get that hands nothing out must leave it
        // there. Get 2021 is the one here that answers with a block of its own, which has to be
        // freed.
        void* slot = record.data();
        got = engine.get_Setting(c.id, &slot);
        if (c.id == 2021 && got == fg::S_OK) {
          ASSERT_NE(slot, record.data());
          EXPECT_EQ(takeInt(static_cast<int32_t*>(slot)), 0) << "input 0 without a list";
        } else {
          EXPECT_EQ(slot, record.data()) << "get " << c.id << " hands nothing out";
        }
      }
      // Three answers differ once the device object exists: the two selecting puts now fail on the
      // moniker instead of the missing object, and get 2000 answers S_OK.
      const HRESULT want = round == 1 && (c.id == 1011 || c.id == 1012) ? KVE_BAD_MONIKER
                           : round == 1 && c.id == 2000                  ? fg::S_OK
                                                                         : c.want;
      EXPECT_EQ(got, want) << (c.put ? "put " : "get ") << c.id;
    }
    int zero = 0;
    ASSERT_EQ(engine.put_Setting(1000, &zero), fg::S_OK);
  }
}

TEST(CaptureEngineDispatch, OutputStatusBitsFollowTheFlags)
{
  HRESULT hr = -1;
  KVCaptureEngine engine(0, nullptr, &ignore, &hr);
  KVCaptureEngineImpl* e = engine.impl();
  // Without a video filter get 2403 answers KVE_NO_DEVICE, so one is put in before the flags are
  // tried.
  addCaptureFilter<TestSource>(e, &e->videoFilter);
  auto audio = std::make_shared<TestSink>();
  struct Case {
    bool dvOutput, mpegOutput, deviceDV, audioFilter, aviWriter;
    int32_t bits;
  };
  // With dvOutput the base is 0x09; the AVI writer adds 0x02, and a DV device adds 0x04 only
  // together with the writer, so all three give 0x0F. With neither dvOutput nor mpegOutput, an
  // audio filter or a DV device gives 0x10. With mpegOutput and no dvOutput the result is 0,
  // whatever else is set.
  const Case cases[] = {
      {true, false, false, false, false, 0x09},  {true, false, false, false, true, 0x0B},
      {true, false, true, false, true, 0x0F},    {true, false, true, false, false, 0x09},
      {true, false, false, true, false, 0x09},   {false, false, false, true, false, 0x10},
      {false, false, true, false, false, 0x10},  {false, false, false, false, true, 0x00},
      {false, true, false, true, false, 0x00},   {false, true, true, true, true, 0x00},
  };
  for (const Case& c : cases) {
    e->dvOutput = c.dvOutput;
    e->mpegOutput = c.mpegOutput;
    e->deviceDV = c.deviceDV;
    e->audioFilter = c.audioFilter ? audio.get() : nullptr;
    e->aviWriterAvailable = c.aviWriter;
    int32_t* bits = nullptr;
    ASSERT_EQ(engine.get_Setting(2403, &bits), fg::S_OK);
    EXPECT_EQ(takeInt(bits), c.bits) << c.dvOutput << c.mpegOutput << c.deviceDV << c.audioFilter << c.aviWriter;
  }
  // The pointer was set without AddRef. It is cleared before the engine goes, since the engine
  // would otherwise release a reference that was not counted for it.
  e->audioFilter = nullptr;
}

// --- the versioned records -----------------------------------------------------------------------

namespace {

struct Field {
  const char* name;
  size_t offset, bytes;
};
// Yields name, offset and length of a member, so that two records can be compared member by member
// in a loop. The operand of sizeof is not evaluated, so the null pointer is not followed.
#define KV_FIELD(R, f) Field{#f, offsetof(R, f), sizeof(static_cast<R*>(nullptr)->f)}
const Field kPreviewFields[] = {KV_FIELD(KVPreviewParams, mode),        KV_FIELD(KVPreviewParams, reserved1),
                                KV_FIELD(KVPreviewParams, reserved2),   KV_FIELD(KVPreviewParams, dvResolution),
                                KV_FIELD(KVPreviewParams, ownerWindow), KV_FIELD(KVPreviewParams, drainWindow),
                                KV_FIELD(KVPreviewParams, width),       KV_FIELD(KVPreviewParams, height),
                                KV_FIELD(KVPreviewParams, reserved3)};
// The embedded preview is not in this table: its fields depend on a size word of their own as well
// and are compared through kPreviewFields.
const Field kCaptureFields[] = {
    KV_FIELD(KVCaptureParams, audioMode),   KV_FIELD(KVCaptureParams, reserved1),
    KV_FIELD(KVCaptureParams, outputKind),  KV_FIELD(KVCaptureParams, fileName),
    KV_FIELD(KVCaptureParams, overwrite),   KV_FIELD(KVCaptureParams, reserved2),
    KV_FIELD(KVCaptureParams, limitFlags),  KV_FIELD(KVCaptureParams, sizeLimit),
    KV_FIELD(KVCaptureParams, timeLimit),   KV_FIELD(KVCaptureParams, reserved3),
    KV_FIELD(KVCaptureParams, reserved4),   KV_FIELD(KVCaptureParams, reserved5),
    KV_FIELD(KVCaptureParams, masterStream), KV_FIELD(KVCaptureParams, previewWhileCapturing),
    KV_FIELD(KVCaptureParams, armOnly)};
#undef KV_FIELD

KVPreviewParams oddPreview()
{
  // The default of dvResolution is 1001, so 1003 shows whether the field was taken. The window
  // values are plain numbers here; they are compared and not used as windows.
  KVPreviewParams p;
  p.mode = 2, p.reserved1 = 3, p.reserved2 = 4, p.dvResolution = 1003, p.ownerWindow = 0x1234;
  p.drainWindow = 0x5678, p.width = 320, p.height = 240, p.reserved3 = 9;
  return p;
}

bool sameBytes(const void* a, const void* b, const Field& f)
{
  // Comparing bytes lets one loop serve integers, floating point values and character arrays
  // alike.
  return std::memcmp(static_cast<const char*>(a) + f.offset, static_cast<const char*>(b) + f.offset, f.bytes) == 0;
}

} // namespace

TEST(CaptureEngineRecords, AFieldIsTakenOnlyWhenTheSizeWordCoversIt)
{
  const KVPreviewParams defaults;
  const KVPreviewParams given = oddPreview();
  // Negative sizes and sizes beyond the record are included. The step of 2 also gives sizes that
  // end in the middle of a field, which must then count as not covered.
  for (int32_t size = -4; size <= int32_t(sizeof(KVPreviewParams)) + 8; size += 2) {
    // Exactly the bytes the size word claims, so that a read beyond them is caught.
    std::vector<uint8_t> bytes(size_t(std::max<int32_t>(size, 4)));
    // The buffer has room for at least the four bytes of the size word, which the next line
    // overwrites with the size under test. For sizes above that of the record the copy stops at
    // its end.
    std::memcpy(bytes.data(), &given, std::min(bytes.size(), sizeof given));
    std::memcpy(bytes.data(), &size, 4);
    // Starts as a copy of the given record, so a field that is not covered must have been set to
    // its default and not merely skipped.
    KVPreviewParams out = given;
    KVCopyPreviewParams(bytes.data(), &out);
    EXPECT_EQ(out.size, int32_t(sizeof(KVPreviewParams)));
    for (const Field& f : kPreviewFields) {
      // The sum is cast to a signed type; compared as size_t, a size of -4 would become huge and
      // seem to cover every field.
      const bool covered = int64_t(f.offset + f.bytes) <= size && f.offset + f.bytes <= sizeof given;
      EXPECT_TRUE(sameBytes(&out, covered ? &given : &defaults, f)) << f.name << " at size " << size;
    }
  }

  const KVCaptureParams cdefaults;
  KVCaptureParams cgiven;
  cgiven.audioMode = 0, cgiven.reserved1 = 1, cgiven.outputKind = 5;
  std::memset(cgiven.fileName, 'x', sizeof cgiven.fileName - 1);
  // A sizeLimit of 1ll << 33 does not fit into 32 bits, so a copy of its lower half alone would be
  // noticed.
  cgiven.overwrite = 1, cgiven.reserved2 = 2, cgiven.limitFlags = 5, cgiven.sizeLimit = 1ll << 33;
  cgiven.timeLimit = 10.0, cgiven.reserved3 = 3, cgiven.reserved4 = 4, cgiven.reserved5 = 5;
  cgiven.masterStream = 1, cgiven.previewWhileCapturing = 0, cgiven.preview = oddPreview(), cgiven.armOnly = 1;
  // Sizes one byte apart, such as 1039 and 1040 or 1063 and 1064, show a field just short of
  // covered and then just covered. The larger ones reach into the embedded preview and past it.
  for (int32_t size : {0, 4, 8, 12, 16, 1039, 1040, 1044, 1048, 1052, 1063, 1064, 1071, 1072, 1088, 1092, 1096, 1100,
                       1104, 1128, 1151, 1152, 1156, 1160}) {
    std::vector<uint8_t> bytes(size_t(std::max<int32_t>(size, 4)));
    std::memcpy(bytes.data(), &cgiven, std::min(bytes.size(), sizeof cgiven));
    std::memcpy(bytes.data(), &size, 4);
    KVCaptureParams out;
    KVCopyCaptureParams(bytes.data(), &out);
    EXPECT_EQ(out.size, int32_t(sizeof(KVCaptureParams)));
    for (const Field& f : kCaptureFields) {
      const bool covered = int64_t(f.offset + f.bytes) <= size;
      EXPECT_TRUE(sameBytes(&out, covered ? &cgiven : &cdefaults, f)) << f.name << " at size " << size;
    }
    // The embedded preview record: both size words must cover a field.
    const size_t at = offsetof(KVCaptureParams, preview);
    for (const Field& f : kPreviewFields) {
      // The end of the field is counted from the start of the outer record. The inner size word
      // holds the full size here, so the outer one decides; where it cuts the embedded record
      // short, the preview defaults must remain.
      const bool covered = int64_t(at + f.offset + f.bytes) <= size;
      EXPECT_TRUE(sameBytes(&out.preview, covered ? &cgiven.preview : &defaults, f))
          << "preview." << f.name << " at size " << size;
    }
  }
  // An embedded record whose own size word is short keeps the rest.
  KVCaptureParams shortInner = cgiven;
  // Eight bytes are the size word and mode. So mode is taken, reserved1 and dvResolution fall back
  // to 0 and 1001, and armOnly, which belongs to the outer record, is still taken.
  shortInner.preview.size = 8;
  KVCaptureParams out;
  KVCopyCaptureParams(&shortInner, &out);
  EXPECT_EQ(out.preview.mode, 2);
  EXPECT_EQ(out.preview.reserved1, 0);
  EXPECT_EQ(out.preview.dvResolution, 1001);
  EXPECT_EQ(out.armOnly, 1);
  // A name without its terminator ends within the field.
  EXPECT_EQ(std::strlen(out.fileName), sizeof out.fileName - 1);
}

// --- the capture run ---------------------------------------------------------------------------

namespace {

// An engine whose capture graph is the test's: the capture filter's pin,
// "Capture_Statistic" and a sink, on the layer's manual clock.
class CaptureRun : public ::testing::Test {
public:
  void SetUp() override
  {
    {
      std::lock_guard<std::mutex> g(notes().lock);
      notes().codes.clear();
    }
    // The clock is made manual before the engine exists, so ticks and limits move only with
    // AdvanceClock.
    fg::SetClockManual(true);
    HRESULT hr = -1;
    engine = std::make_unique<KVCaptureEngine>(0, nullptr, &record, &hr);
    ASSERT_EQ(hr, fg::S_OK);
    int zero = 0;
    ASSERT_EQ(engine->put_Setting(1000, &zero), fg::S_OK);
    e = engine->impl();
    source = addCaptureFilter<TestSource>(e, &e->videoFilter);
    // The hooks take the place of the engine's own graph building and refer to the fixture, so the
    // engine must be gone before the fixture is. Its destructor may still call teardown().
    e->captureBuildForTests = [this](KVCaptureSetup& s, const KVCaptureParams& p) { return build(s, p); };
    e->captureTeardownForTests = [this](KVCaptureSetup& s) { teardown(s); };
    e->previewBuildForTests = [this](KVPreviewSetup&, const KVPreviewParams& p) {
      previewBuilt.push_back(p);
      return previewResult;
    };
  }
  void TearDown() override
  {
    // The engine goes first, while the clock is still manual, because its destructor stops a
    // running capture and the event thread.
    engine.reset();
    fg::SetClockManual(false);
  }

  HRESULT build(KVCaptureSetup& s, const KVCaptureParams& p)
  {
    ++builds;
    // Keeps the parameters as the engine passes them on, after its copy by size word, so that a
    // test can look at them.
    built = p;
    if (fg::failed(buildResult)) return buildResult;
    HRESULT hr = fg::S_OK;
    capstat = KV_CapStatFilter::CreateInstance(nullptr, &hr);
    if (!capstat) return hr;
    // 1 << 40 bytes are passed as two 32 bit halves: low 0, high 256. Of the other limits just the
    // time limit comes from the fixture; the rest stay 0.
    const uint64_t free = 1ull << 40;
    capstat->setLimits(uint32_t(free), uint32_t(free >> 32), 0, 0, 0, timeLimitMs, 0);
    sink = std::make_shared<TestSink>();
    e->graph->AddFilter(capstat, "Capture_Statistic");
    e->graph->AddFilter(sink, "File_Writer");
    if (fg::failed(e->graph->ConnectDirect(&source->pin, capstat->GetPin(0), nullptr)) ||
        fg::failed(e->graph->ConnectDirect(capstat->GetPin(1), &sink->pin, nullptr)))
      return KVE_CAPTURE_BUILD;
    void* p1 = nullptr;
    // QueryInterface returns a counted reference, which the setup keeps until teardown() releases
    // it. With the switch off the query is not made at all, so there is nothing to release.
    if (withDroppedFrames && source->pin.QueryInterface(fg::IID_IAMDroppedFrames, &p1) == fg::S_OK)
      s.droppedFrames = static_cast<fg::IAMDroppedFrames*>(p1);
    void* p2 = nullptr;
    if (withCapStat && capstat->QueryInterface(IID_ICapStatFilter, &p2) == fg::S_OK)
      s.capStat = static_cast<ICapStatFilter*>(p2);
    if (aviWriter) {
      // Counted like the two interfaces above, since teardown() releases all three in the same
      // way.
      aviWriter->AddRef();
      s.aviWriter = aviWriter.get();
    }
    s.outputName = std::string(p.fileName) + ".avi";
    return fg::S_OK;
  }
  void teardown(KVCaptureSetup& s)
  {
    if (s.droppedFrames) s.droppedFrames->Release();
    if (s.capStat) s.capStat->Release();
    if (s.aviWriter) s.aviWriter->Release();
    // Cleared after the release, so that a second teardown of the same setup would not release the
    // references twice.
    s.droppedFrames = nullptr;
    s.capStat = nullptr;
    s.aviWriter = nullptr;
    // Takes the statistics filter and the sink out of the graph and leaves the source, which the
    // next build connects again.
    fg::RemoveDownstream(e->graph, source.get());
    ++teardowns;
  }

  int32_t state()
  {
    // The get hands out an allocated int, which takeInt frees; -1 stands for a get that handed out
    // nothing.
    int32_t* s = nullptr;
    EXPECT_EQ(engine->get_Setting(2400, &s), fg::S_OK);
    return s ? takeInt(s) : -1;
  }
  // Without an argument the defaults are used. The engine gets the address of a copy that ends
  // with this call, so it has to copy what it needs later.
  HRESULT start(KVCaptureParams p = KVCaptureParams()) { return engine->put_Setting(1300, &p); }
  // Waits until the event thread has ended.
  bool threadEnded()
  {
    return eventually([this] {
      // The engine may still hold a thread that has run to its end, so a finished one counts the
      // same as none.
      KVGraphEventThread* t = e->eventThread.load();
      return !t || t->finished();
    });
  }

  std::unique_ptr<KVCaptureEngine> engine;
  KVCaptureEngineImpl* e = nullptr;
  std::shared_ptr<TestSource> source;
  std::shared_ptr<KV_CapStatFilter> capstat;
  std::shared_ptr<TestSink> sink;
  HRESULT buildResult = fg::S_OK;
  HRESULT previewResult = fg::S_OK;
  uint32_t timeLimitMs = 0;
  bool withDroppedFrames = true, withCapStat = true;
  std::shared_ptr<IAviWriterParams> aviWriter; // the outside writer's statistics, when set
  int builds = 0, teardowns = 0;
  KVCaptureParams built;
  std::vector<KVPreviewParams> previewBuilt;
};

} // namespace

TEST_F(CaptureRun, StartCapturesAndStopDeletes)
{
  KVCaptureParams p;
  std::strcpy(p.fileName, "/tmp/take");
  ASSERT_EQ(start(p), fg::S_OK);
  EXPECT_EQ(builds, 1);
  EXPECT_STREQ(built.fileName, "/tmp/take");
  EXPECT_EQ(state(), KV_STATE_CAPTURING);
  EXPECT_NE(e->eventThread.load(), nullptr);
  // Delivery through the statistics filter to the sink is complete when push returns, so the
  // sink's count can be read straight after the loop.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(source->pin.push(100), fg::S_OK);
  EXPECT_EQ(sink->pin.received.load(), 3);
  char* name = nullptr;
  ASSERT_EQ(engine->get_Setting(2404, &name), fg::S_OK);
  EXPECT_STREQ(name, "/tmp/take.avi");
  std::free(name);
  // put 1303 starts nothing and changes nothing.
  EXPECT_EQ(engine->put_Setting(1303, nullptr), KVE_CAPTURE_STATE);
  EXPECT_EQ(state(), KV_STATE_CAPTURING);
  EXPECT_EQ(builds, 1);

  EXPECT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);
  EXPECT_EQ(state(), KV_STATE_NONE);
  EXPECT_EQ(e->capture, nullptr);
  EXPECT_EQ(e->eventThread.load(), nullptr);
  EXPECT_EQ(teardowns, 1);
  EXPECT_NE(source->pin.push(100), fg::S_OK); // the graph is stopped
  // The answer has changed from KVE_CAPTURE_STATE to E_NOINTERFACE because the setup itself is
  // gone and not just in the wrong state. Stopping once more is still S_OK.
  EXPECT_EQ(engine->put_Setting(1303, nullptr), fg::E_NOINTERFACE);
  EXPECT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);
}

TEST_F(CaptureRun, ArmOnlyHoldsTheCaptureAndAnswersNoStatistics)
{
  KVCaptureParams p;
  p.armOnly = 1;
  ASSERT_EQ(start(p), fg::S_OK);
  EXPECT_EQ(state(), KV_STATE_ARMED);
  KVCaptureStats stats;
  // For get 2402 the slot holds the address of the caller's own record, whereas get 2400 hands out
  // a block that the engine allocated.
  KVCaptureStats* rec = &stats;
  EXPECT_EQ(engine->get_Setting(2402, &rec), KVE_NOT_CAPTURING);
  // A start from any state but 5 is refused.
  EXPECT_EQ(e->startCapture(), KVE_CAPTURE_STATE);
  EXPECT_EQ(state(), KV_STATE_ARMED);
  EXPECT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);
  EXPECT_EQ(state(), KV_STATE_NONE);
  // With the setup deleted, a direct start is refused with the same code as from the armed state.
  EXPECT_EQ(e->startCapture(), KVE_CAPTURE_STATE);
}

TEST_F(CaptureRun, AFailedStartLeavesNoCaptureSetup)
{
  struct Case {
    const char* what;
    std::function<void(CaptureRun&, KVCaptureParams&)> prepare;
    HRESULT want;
    int builds;
  };
  // The last column tells how far a start got: 1 when the build hook was reached, 0 when the
  // parameters were refused before it.
  const Case cases[] = {
      {"build fails", [](CaptureRun& t, KVCaptureParams&) { t.buildResult = KVE_FILE_EXISTS; }, KVE_FILE_EXISTS, 1},
      {"graph does not run", [](CaptureRun& t, KVCaptureParams&) { t.source->failRun = true; }, KVE_CAPTURE_RUN, 1},
      {"audio mode 2", [](CaptureRun&, KVCaptureParams& p) { p.audioMode = 2; }, fg::E_NOTIMPL, 0},
      {"reserved word set", [](CaptureRun&, KVCaptureParams& p) { p.reserved1 = 1; }, fg::E_NOTIMPL, 0},
      {"audio mode 0 without audio device", [](CaptureRun&, KVCaptureParams& p) { p.audioMode = 0; },
       KVE_BAD_MONIKER, 0},
  };
  for (const Case& c : cases) {
    // The preparations change the fixture, so each case begins by undoing what the one before may
    // have set.
    buildResult = fg::S_OK;
    source->failRun = false;
    builds = 0;
    KVCaptureParams p;
    c.prepare(*this, p);
    EXPECT_EQ(start(p), c.want) << c.what;
    EXPECT_EQ(builds, c.builds) << c.what;
    EXPECT_EQ(e->capture, nullptr) << c.what;
    EXPECT_EQ(state(), KV_STATE_NONE) << c.what;
    EXPECT_EQ(e->eventThread.load(), nullptr) << c.what;
    // Where the graph did not run, the build had already added this filter, so its absence shows
    // that the failed start also tore the graph down.
    EXPECT_EQ(e->graph->FindFilterByName("Capture_Statistic"), nullptr) << c.what;
  }
  // Audio mode 0 is fine for a device that delivers DV itself.
  e->deviceDV = true;
  KVCaptureParams p;
  p.audioMode = 0;
  EXPECT_EQ(start(p), fg::S_OK);
  EXPECT_EQ(state(), KV_STATE_CAPTURING);
}

TEST(CaptureEngineRun, NoCaptureWithoutVideoFilter)
{
  HRESULT hr = -1;
  KVCaptureEngine engine(0, nullptr, &ignore, &hr);
  int zero = 0;
  engine.put_Setting(1000, &zero);
  bool built = false;
  // The missing video filter has to be found before anything is built, so this hook must not be
  // called.
  engine.impl()->captureBuildForTests = [&](KVCaptureSetup&, const KVCaptureParams&) {
    built = true;
    return fg::S_OK;
  };
  KVCaptureParams p;
  EXPECT_EQ(engine.put_Setting(1300, &p), KVE_BAD_MONIKER);
  EXPECT_FALSE(built);
}

TEST_F(CaptureRun, PreviewAndCaptureReplaceEachOther)
{
  KVPreviewParams pp;
  // Mode 0 is refused as invalid and a set reserved word as not implemented, both before the build
  // hook, so previewBuilt stays empty.
  pp.mode = 0;
  EXPECT_EQ(engine->put_Setting(1200, &pp), fg::E_INVALIDARG);
  pp.mode = 1;
  pp.reserved1 = 1;
  EXPECT_EQ(engine->put_Setting(1200, &pp), fg::E_NOTIMPL);
  EXPECT_TRUE(previewBuilt.empty());
  EXPECT_EQ(e->preview, nullptr);
  // A record too short to hold the reserved word: it keeps its default.
  pp.size = 8;
  // Eight bytes cover the size word and mode. reserved1 is still 1 in memory but lies beyond them,
  // so this time the record is accepted.
  pp.mode = 2;
  ASSERT_EQ(engine->put_Setting(1200, &pp), fg::S_OK);
  ASSERT_EQ(previewBuilt.size(), 1u);
  EXPECT_EQ(previewBuilt[0].mode, 2);
  EXPECT_EQ(previewBuilt[0].dvResolution, 1001);
  EXPECT_NE(e->preview, nullptr);
  EXPECT_NE(e->eventThread.load(), nullptr);
  long running = -1;
  e->graph->GetState(0L, &running);
  // Filter states are numbered as in DirectShow: 2 is running and 0 is stopped.
  EXPECT_EQ(running, 2);

  // Starting a capture takes down the running preview, and stopping the capture does not bring it
  // back.
  ASSERT_EQ(start(), fg::S_OK);
  EXPECT_EQ(e->preview, nullptr);
  EXPECT_EQ(state(), KV_STATE_CAPTURING);
  EXPECT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);
  EXPECT_EQ(e->preview, nullptr); // no preview until put 1200
  EXPECT_EQ(previewBuilt.size(), 1u);

  pp.size = sizeof pp;
  // With the full size the reserved word is read again, so it has to be zero now.
  pp.reserved1 = 0;
  ASSERT_EQ(engine->put_Setting(1200, &pp), fg::S_OK);
  EXPECT_EQ(engine->put_Setting(1201, nullptr), fg::S_OK);
  EXPECT_EQ(e->preview, nullptr);
  EXPECT_EQ(e->eventThread.load(), nullptr);
  e->graph->GetState(0L, &running);
  EXPECT_EQ(running, 0);

  // A preview build that fails leaves no preview and no thread.
  previewResult = KVE_VIDEO_PREVIEW;
  EXPECT_EQ(engine->put_Setting(1200, &pp), KVE_VIDEO_PREVIEW);
  EXPECT_EQ(e->preview, nullptr);
  EXPECT_EQ(e->eventThread.load(), nullptr);
  // A graph that does not run.
  previewResult = fg::S_OK;
  // Here the build succeeds and the run fails, so more has to be undone than after a failed build:
  // the preview object, the event thread and the state of the graph.
  source->failRun = true;
  EXPECT_EQ(engine->put_Setting(1200, &pp), KVE_PREVIEW_RUN);
  EXPECT_EQ(e->preview, nullptr);
  EXPECT_EQ(e->eventThread.load(), nullptr);
  e->graph->GetState(0L, &running);
  EXPECT_EQ(running, 0);
  source->failRun = false;
  // A device change stops whatever runs first.
  ASSERT_EQ(start(), fg::S_OK);
  // Called directly, it leaves the engine as put 1301 does: no setup, no state and no event
  // thread.
  e->stopPreviewAndCapture();
  EXPECT_EQ(e->capture, nullptr);
  EXPECT_EQ(state(), KV_STATE_NONE);
  EXPECT_EQ(e->eventThread.load(), nullptr);
}

TEST_F(CaptureRun, TheDestructorStopsARunningCaptureAndLetsGoOfEveryFilter)
{
  auto audio = addCaptureFilter<TestSource>(e, &e->audioFilter);
  auto compressor = addCaptureFilter<TestSink>(e, &e->codecs->videoCompressor);
  ASSERT_EQ(start(), fg::S_OK);
  ASSERT_EQ(source->pin.push(100), fg::S_OK);
  // e points into the engine and must not be used after this line; the checks that follow look at
  // the fixture's own counters and filters.
  engine.reset();
  EXPECT_EQ(teardowns, 1);
  // Out of the graph, and the engine's references went.
  const fg::FilterPtr filters[] = {source, audio, compressor};
  for (const fg::FilterPtr& f : filters) {
    EXPECT_EQ(f->Graph(), nullptr);
    EXPECT_EQ(f.use_count(), 2); // the test's holder and the array
  }
}

// --- graph events ------------------------------------------------------------------------------

TEST_F(CaptureRun, LimitAndErrorEventsStopTheCaptureAndNotify)
{
  struct Case {
    long event;
    uint32_t note;
  };
  // The four limits are listed twice, by a named constant and by a number of the 0x83xx group;
  // both must give the same notification. 0x8306 is the capture error.
  const Case cases[] = {
      {EC_CAPSTAT_SIZE_LIMIT, KV_NOTIFY_SIZE_LIMIT}, {0x8301, KV_NOTIFY_SIZE_LIMIT},
      {EC_CAPSTAT_4GB_LIMIT, KV_NOTIFY_4GB_LIMIT},   {0x8302, KV_NOTIFY_4GB_LIMIT},
      {EC_CAPSTAT_DISK_FULL, KV_NOTIFY_DISK_FULL},   {0x8303, KV_NOTIFY_DISK_FULL},
      {EC_CAPSTAT_TIME_LIMIT, KV_NOTIFY_TIME_LIMIT}, {0x8304, KV_NOTIFY_TIME_LIMIT},
      {0x8306, KV_NOTIFY_CAPTURE_ERROR},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> g(notes().lock);
      notes().codes.clear();
    }
    ASSERT_EQ(start(), fg::S_OK);
    // Events the thread ignores come first.
    e->graph->Notify(0x01, 0, 0); // EC_COMPLETE
    e->graph->Notify(c.event, 0, 0);
    ASSERT_TRUE(eventually([] { return !notes().take().empty(); })) << std::hex << c.event;
    EXPECT_TRUE(threadEnded());
    // Exactly one code is expected, so the ignored event that came first must not have added
    // another.
    EXPECT_EQ(notes().take(), std::vector<uint32_t>{c.note}) << std::hex << c.event;
    EXPECT_EQ(state(), KV_STATE_BUILT);
    EXPECT_NE(e->capture, nullptr); // the setup stays until put 1301
    EXPECT_NE(source->pin.push(100), fg::S_OK);
    EXPECT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);
    EXPECT_EQ(state(), KV_STATE_NONE);
    EXPECT_EQ(e->capture, nullptr);
  }
}

// A graph stopped on a limit, on a lost device or by the window makes the
// filters still delivering into it fail; the take ended as it was meant to.
TEST_F(CaptureRun, ErrorAbortsOfTheStoppingGraphAreNoError)
{
  // The third value, 0, is no event; it marks the stop from the window, which is done with
  // quietEventThread().
  for (long end : {long(EC_CAPSTAT_TIME_LIMIT), long(fg::EC_DEVICE_LOST), 0L}) {
    SCOPED_TRACE(end);
    {
      std::lock_guard<std::mutex> g(notes().lock);
      notes().codes.clear();
    }
    ASSERT_EQ(start(), fg::S_OK);
    if (end == 0) {
      e->quietEventThread();
    } else {
      // The event carries the lost filter as a number. The cast to fg::Unknown* comes first
      // because the address of a base can differ from that of the object, and the engine tells its
      // own filters by this address.
      const intptr_t lost = reinterpret_cast<intptr_t>(static_cast<fg::Unknown*>(source.get()));
      e->graph->Notify(end, end == fg::EC_DEVICE_LOST ? lost : 0, 0);
    }
    e->graph->Notify(fg::EC_ERRORABORT, fg::E_FAIL, 0);
    e->graph->Notify(fg::EC_ERRORABORT, fg::E_FAIL, 0);
    EXPECT_TRUE(threadEnded());
    // An error abort is reported only after a second on the layer's clock. Moving the clock that
    // far and giving the threads 60 ms brings out any report that should not be there.
    fg::AdvanceClock(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const uint32_t want = end == EC_CAPSTAT_TIME_LIMIT ? KV_NOTIFY_TIME_LIMIT : KV_NOTIFY_DEVICE_LOST;
    // The take stopped from the window ends without a notification; each of the other two gives
    // one.
    EXPECT_EQ(notes().take(), end ? std::vector<uint32_t>{want} : std::vector<uint32_t>{});
    EXPECT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);
    EXPECT_EQ(state(), KV_STATE_NONE);
  }
}

// Failures the stopped graph posts after its run's thread ended belong to
// that run: the next take starts without an error report of the last one.
TEST_F(CaptureRun, TheNextTakeHearsNothingOfTheLastOnesStoppingGraph)
{
  {
    std::lock_guard<std::mutex> g(notes().lock);
    notes().codes.clear();
  }
  ASSERT_EQ(start(), fg::S_OK);
  e->graph->Notify(fg::EC_DEVICE_LOST, reinterpret_cast<intptr_t>(static_cast<fg::Unknown*>(source.get())), 0);
  ASSERT_TRUE(threadEnded());
  // The thread that reads events has ended, so these two are left over from this run, and the next
  // start has to keep them away from its own thread.
  e->graph->Notify(fg::EC_ERRORABORT, fg::E_FAIL, 0);
  e->graph->Notify(fg::EC_ERRORABORT, fg::E_FAIL, 0);
  EXPECT_EQ(notes().take(), std::vector<uint32_t>{KV_NOTIFY_DEVICE_LOST});
  ASSERT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);
  {
    std::lock_guard<std::mutex> g(notes().lock);
    notes().codes.clear();
  }

  ASSERT_EQ(start(), fg::S_OK);
  // A failure read as the new take's would stop its graph at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(state(), KV_STATE_CAPTURING) << "the new take was stopped by the last one's failures";
  // Goes past the second that an error abort waits before it is reported, so a late report would
  // show as well.
  fg::AdvanceClock(1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(notes().take(), std::vector<uint32_t>{});
  EXPECT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);
}

TEST_F(CaptureRun, EndOfReadingEventChangesNothing)
{
  ASSERT_EQ(start(), fg::S_OK);
  // 0x8305 lies between codes that end a take, but it neither notifies nor stops anything.
  e->graph->Notify(0x8305, 0, 0);
  e->graph->Notify(fg::EC_DEVICE_LOST, 0, 1); // a device arriving again: not a loss
  // The thread still reads on: a later limit is heard, and only that.
  e->graph->Notify(0x8204, 0, 0);
  ASSERT_TRUE(eventually([] { return !notes().take().empty(); }));
  EXPECT_TRUE(threadEnded());
  EXPECT_EQ(notes().take(), std::vector<uint32_t>{KV_NOTIFY_TIME_LIMIT});
}

TEST_F(CaptureRun, LossOfTheVideoDeviceNotifiesOnceAndEndsTheThread)
{
  ASSERT_EQ(start(), fg::S_OK);
  // Another filter's loss is ignored.
  auto other = std::make_shared<TestSink>();
  // The address in the event belongs to none of the engine's filters, so the take goes on and the
  // next event is still read.
  e->graph->Notify(fg::EC_DEVICE_LOST, reinterpret_cast<intptr_t>(static_cast<fg::Unknown*>(other.get())), 0);
  e->graph->Notify(fg::EC_DEVICE_LOST, reinterpret_cast<intptr_t>(static_cast<fg::Unknown*>(source.get())), 0);
  e->graph->Notify(fg::EC_DEVICE_LOST, reinterpret_cast<intptr_t>(static_cast<fg::Unknown*>(source.get())), 0);
  ASSERT_TRUE(eventually([] { return !notes().take().empty(); }));
  EXPECT_TRUE(threadEnded());
  // The thread has ended, so this error must no longer be heard. The sleep gives a wrong
  // notification time to arrive before the list is compared.
  e->graph->Notify(0x8306, 0, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(notes().take(), std::vector<uint32_t>{KV_NOTIFY_DEVICE_LOST});
  EXPECT_EQ(state(), KV_STATE_BUILT);
  EXPECT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);
  EXPECT_EQ(state(), KV_STATE_NONE);
}

TEST_F(CaptureRun, LossOfTheSoundDeviceIsReportedLikeThatOfTheVideoDevice)
{
  // The filter goes into the engine's audio slot, which is what makes its loss count, unlike the
  // loss of an unrelated filter.
  auto sound = addCaptureFilter<TestSource>(e, &e->audioFilter);
  ASSERT_EQ(start(), fg::S_OK);
  e->graph->Notify(fg::EC_DEVICE_LOST, reinterpret_cast<intptr_t>(static_cast<fg::Unknown*>(sound.get())), 0);
  ASSERT_TRUE(eventually([] { return !notes().take().empty(); }));
  EXPECT_TRUE(threadEnded());
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(notes().take(), std::vector<uint32_t>{KV_NOTIFY_DEVICE_LOST});
  EXPECT_EQ(state(), KV_STATE_BUILT);
  EXPECT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);
  EXPECT_EQ(state(), KV_STATE_NONE);
}

TEST_F(CaptureRun, ErrorAbortStopsWaitsASecondAndThenNotifies)
{
  KVPreviewParams pp;
  // Both kinds of run go through the same stop and wait; the check of the built state applies to
  // the capture alone. The preview of the second round replaces the take that the first one left
  // stopped.
  for (bool capture : {true, false}) {
    {
      std::lock_guard<std::mutex> g(notes().lock);
      notes().codes.clear();
    }
    ASSERT_EQ(capture ? start() : engine->put_Setting(1200, &pp), fg::S_OK);
    e->graph->Notify(fg::EC_ERRORABORT, fg::E_FAIL, 0);
    long st = -1;
    ASSERT_TRUE(eventually([&] { return e->graph->GetState(0L, &st), st == 0; })) << capture;
    // The engine says "built" just after the graph stopped, on the event thread.
    if (capture) {
      EXPECT_TRUE(eventually([&] { return state() == KV_STATE_BUILT; }));
    }
    // The second on the layer's clock has not passed: nothing heard yet.
    ASSERT_TRUE(eventually([this] {
      // The test goes on once the thread is in its wait. If the clock were moved before that, the
      // second would be counted from the later time and the checks at 999 and 1000 ms would not
      // hold.
      KVGraphEventThread* t = e->eventThread.load();
      return t && t->waiting();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(notes().take().empty());
    // 999 ms must not be enough; the single millisecond further down completes the second. The
    // short real sleep gives the thread time to act on the new clock.
    fg::AdvanceClock(999);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(notes().take().empty());
    fg::AdvanceClock(1);
    ASSERT_TRUE(eventually([] { return !notes().take().empty(); }));
    EXPECT_TRUE(threadEnded());
    EXPECT_EQ(notes().take(), std::vector<uint32_t>{KV_NOTIFY_CAPTURE_ERROR});
  }
  // put 1201 after the preview stopped on the error.
  EXPECT_EQ(engine->put_Setting(1201, nullptr), fg::S_OK);
  EXPECT_EQ(e->preview, nullptr);
}

TEST_F(CaptureRun, StoppingTheThreadDuringTheAbortWaitDoesNotWaitOut)
{
  ASSERT_EQ(start(), fg::S_OK);
  e->graph->Notify(fg::EC_ERRORABORT, fg::E_FAIL, 0);
  ASSERT_TRUE(eventually([&] { return state() == KV_STATE_BUILT; }));
  // The clock stands still: only the stop flag can end the wait.
  EXPECT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);
  EXPECT_EQ(e->eventThread.load(), nullptr);
  EXPECT_EQ(state(), KV_STATE_NONE);
}

TEST_F(CaptureRun, TimeLimitOfTheStatisticsFilterOnTheLayersClock)
{
  // The fixture's build passes this value to the statistics filter. The limit in the record goes
  // to the engine but does not reach the filter that the test builds.
  timeLimitMs = 10000;
  KVCaptureParams p;
  p.limitFlags = 1;
  p.timeLimit = 10.0;
  ASSERT_EQ(start(p), fg::S_OK);
  EXPECT_EQ(source->pin.push(100), fg::S_OK);
  // One millisecond short of the limit, so the second sample has to pass and no notification may
  // come.
  fg::AdvanceClock(9999);
  EXPECT_EQ(source->pin.push(100), fg::S_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_TRUE(notes().take().empty());
  fg::AdvanceClock(1);
  source->pin.push(100);
  ASSERT_TRUE(eventually([] { return !notes().take().empty(); }));
  EXPECT_TRUE(threadEnded());
  EXPECT_EQ(notes().take(), std::vector<uint32_t>{KV_NOTIFY_TIME_LIMIT});
  EXPECT_EQ(state(), KV_STATE_BUILT);
  // The filter watches the limit on its own too, so the sample that comes
  // just as the clock reaches it may find the take ended or still open; no
  // sample before the limit is lost either way.
  EXPECT_GE(sink->pin.received.load(), 2);
  EXPECT_LE(sink->pin.received.load(), 3);
}

// --- statistics ------------------------------------------------------------------------------

TEST_F(CaptureRun, StatisticsCountFromTheStartAndFillWhatTheSizeCovers)
{
  // The pin has already counted before the capture starts, and the engine reports the difference:
  // 6 - 4 = 2 dropped and 13 - 10 = 3 delivered.
  source->pin.dropped = 4;
  source->pin.delivered = 10;
  const uint32_t t0 = fg::TickCount();
  ASSERT_EQ(start(), fg::S_OK);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(source->pin.push(1000), fg::S_OK);
  source->pin.dropped = 6;
  fg::AdvanceClock(250);

  constexpr int32_t kUntouched = 0x5A5A5A5A;
  struct Case {
    int32_t size;
    bool words[10]; // which words the engine writes
  };
  // Words 3, 4, 6, 7 and 8, the file statistics, are written as a group once the size reaches 36;
  // at 20 or 32 some of them would fit but stay untouched. Word 5, the average frame size, needs
  // just its own four bytes. Word 9 is left alone even at size 40.
  const Case cases[] = {
      {4, {}},
      {8, {false, true}},
      {12, {false, true, true}},
      {20, {false, true, true}},
      {24, {false, true, true, false, false, true}},
      {32, {false, true, true, false, false, true}},
      {36, {false, true, true, true, true, true, true, true, true}},
      {40, {false, true, true, true, true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    int32_t words[10];
    // The pattern fills the record before the call, so a word the engine did not write can be told
    // from one it set to zero.
    std::fill(std::begin(words), std::end(words), kUntouched);
    words[0] = c.size;
    // A record of exactly its size, so that a write beyond it is caught.
    auto* rec = static_cast<KVCaptureStats*>(std::malloc(size_t(c.size)));
    std::memcpy(rec, words, size_t(c.size));
    ASSERT_EQ(engine->get_Setting(2402, &rec), fg::S_OK);
    std::memcpy(words, rec, size_t(c.size));
    std::free(rec);
    // The ticks are those of the manual clock, 250 ms apart, and 3000 bytes are the three samples
    // of 1000. Word 0 is the caller's size and is not compared.
    const int32_t want[10] = {c.size, 2, 3, int32_t(t0), int32_t(t0 + 250), 1000, 3000, 0, 250, kUntouched};
    for (int w = 1; w < c.size / 4; ++w)
      EXPECT_EQ(words[w], c.words[w] ? want[w] : kUntouched) << "word " << w << " of size " << c.size;
  }
}

TEST_F(CaptureRun, StatisticsWithoutTheirSourcesAreMinusOne)
{
  struct Case {
    bool dropped, capStat, countsFail;
  };
  for (const Case& c : {Case{false, false, false}, Case{true, false, true}, Case{true, true, true}}) {
    withDroppedFrames = c.dropped;
    withCapStat = c.capStat;
    source->pin.countsFail = false;
    ASSERT_EQ(start(), fg::S_OK);
    // The counters work while the take starts and fail afterwards, so it is the get and not the
    // start that meets the failure.
    source->pin.countsFail = c.countsFail;
    KVCaptureStats stats;
    KVCaptureStats* rec = &stats;
    ASSERT_EQ(engine->get_Setting(2402, &rec), fg::S_OK);
    EXPECT_EQ(stats.dropped, -1);
    EXPECT_EQ(stats.notDropped, -1);
    EXPECT_EQ(stats.averageFrameSize, -1);
    // The statistics filter answers on its own, with zeros before the first sample, even when the
    // pin's counters fail. Without it five words hold 0xFFFFFFFF, which is -1 stored in an
    // unsigned word.
    if (c.capStat) {
      EXPECT_EQ(stats.bytesLow, 0u);
      EXPECT_EQ(stats.elapsedMs, 0u);
    } else {
      for (uint32_t w : {stats.startTick, stats.nowTick, stats.bytesLow, stats.bytesHigh, stats.elapsedMs})
        EXPECT_EQ(w, 0xFFFFFFFFu);
    }
    EXPECT_EQ(stats.unused, 0);
    ASSERT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);
    rec = &stats;
    // The setup is deleted by now, so the answer is E_NOINTERFACE; a take that exists but does not
    // run gives KVE_NOT_CAPTURING.
    EXPECT_EQ(engine->get_Setting(2402, &rec), fg::E_NOINTERFACE);
  }
  // Without a statistics filter the outside AVI writer answers for the file.
  withCapStat = false;
  aviWriter = std::make_shared<FakeAviWriter>();
  ASSERT_EQ(start(), fg::S_OK);
  KVCaptureStats stats;
  KVCaptureStats* rec = &stats;
  ASSERT_EQ(engine->get_Setting(2402, &rec), fg::S_OK);
  // The writer's own numbers are passed through: 99 and 7 are the two halves of its 64 bit byte
  // count, and the ticks are not taken from the layer's clock.
  EXPECT_EQ(stats.bytesLow, 99u);
  EXPECT_EQ(stats.bytesHigh, 7u);
  EXPECT_EQ(stats.startTick, 11u);
  EXPECT_EQ(stats.nowTick, 22u);
  EXPECT_EQ(stats.elapsedMs, 33u);
}

// --- the DV transport's ids ---------------------------------------------------------------------

namespace {

// argc and argv are static because Qt refers to them for as long as the application object lives,
// and this object is not deleted.
QCoreApplication* qtApp()
{
  static int argc = 1;
  static char name[] = "test_anacapture";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  return QCoreApplication::instance();
}

// The capture filter of a simulated camcorder.
fg::FilterPtr camcorderFilter(const std::shared_ptr<fg::SimulatedCamcorder>& cam)
{
  // The list is emptied first, so the one moniker fetched below is the camcorder. The offer is
  // left switched on, and the caller has to withdraw it when it is done.
  fg::OfferSimulatedDevices(true);
  fg::ClearSimulatedDevices();
  fg::AddSimulatedDevice(fg::SimulatedCamcorderDevice(cam));
  void* p = nullptr;
  if (fg::CreateInstance(fg::CLSID_SystemDeviceEnum, fg::IID_ICreateDevEnum, &p) != fg::S_OK) return nullptr;
  auto* devEnum = static_cast<fg::ICreateDevEnum*>(p);
  fg::IEnumMoniker* en = nullptr;
  devEnum->CreateClassEnumerator(fg::CLSID_VideoInputDeviceCategory, &en, 0);
  devEnum->Release();
  // The code returned by the enumerator call is not looked at: a step that yields nothing leaves
  // its pointer null, and the function then returns null.
  if (!en) return nullptr;
  fg::IMoniker* m = nullptr;
  en->Next(1, &m, nullptr);
  en->Release();
  if (!m) return nullptr;
  // p still holds the address of the released device enumerator, so it is cleared; otherwise a
  // failed bind would pass for a filter.
  p = nullptr;
  m->BindToObject(fg::IID_IBaseFilter, &p);
  m->Release();
  if (!p) return nullptr;
  fg::FilterPtr f = fg::SharedOf(static_cast<fg::Filter*>(p));
  // The reference that BindToObject counted is given back once the shared pointer holds the
  // filter.
  static_cast<fg::Filter*>(p)->Release();
  return f;
}

} // namespace

TEST(CaptureEngineTransport, TransportIdsReachTheDvTransport)
{
  qtApp();
  for (bool reader : {true, false}) {
    fg::SimulatedCamcorder::Options o;
    o.timecodeReader = reader;
    auto cam = std::make_shared<fg::SimulatedCamcorder>(o);
    fg::FilterPtr filter = camcorderFilter(cam);
    ASSERT_NE(filter, nullptr);
    {
      // The engine has a block of its own: it owns the transport made from filter, so it must be
      // gone before the filter and the simulated device are.
      HRESULT hr = -1;
      KVCaptureEngine engine(0, nullptr, &ignore, &hr);
      KVCaptureEngineImpl* e = engine.impl();
      // The transport is put straight into the engine, without put 1000 or a device selection; the
      // transport ids used below need no more than this.
      ASSERT_EQ(KVDvTransport::Create(filter.get(), &e->transport), fg::S_OK);
      EXPECT_EQ(engine.get_Setting(2800, nullptr), fg::S_OK);

      int32_t* v = nullptr;
      ASSERT_EQ(engine.get_Setting(2802, &v), fg::S_OK);
      EXPECT_EQ(takeInt(v), e->transport->stateId());
      EXPECT_EQ(e->transport->stateId(), 32); // paused at creation
      ASSERT_EQ(engine.get_Setting(2805, &v), fg::S_OK);
      EXPECT_EQ(takeInt(v), e->transport->buttonMask());

      KVDvDeviceInfo info;
      // A preset value that shows whether the get has really written into the caller's record.
      info.deviceType = -7;
      KVDvDeviceInfo* infoRec = &info;
      ASSERT_EQ(engine.get_Setting(2801, &infoRec), fg::S_OK);
      EXPECT_EQ(info.deviceType, 2);
      EXPECT_EQ(info.frameDurationMs, 40);
      infoRec = nullptr;
      EXPECT_EQ(engine.get_Setting(2801, &infoRec), fg::E_INVALIDARG);

      KVDvTransportStatus status;
      // Without a timecode reader the status still answers S_OK, but the timecode is left as it
      // was; the -1 makes this visible.
      status.hours = -1;
      KVDvTransportStatus* statusRec = &status;
      ASSERT_EQ(engine.get_Setting(2806, &statusRec), fg::S_OK);
      EXPECT_EQ(status.stateId, 32);
      EXPECT_EQ(status.hours, reader ? 0 : -1);

      KVTimecode* tc = reinterpret_cast<KVTimecode*>(&info); // overwritten either way
      uint8_t* atn = reinterpret_cast<uint8_t*>(&info);
      if (reader) {
        ASSERT_EQ(engine.get_Setting(2803, &tc), fg::S_OK);
        ASSERT_NE(tc, nullptr);
        EXPECT_EQ(tc->hours, 0);
        std::free(tc);
        ASSERT_EQ(engine.get_Setting(2804, &atn), fg::S_OK);
        ASSERT_NE(atn, nullptr);
        std::free(atn);
      } else {
        EXPECT_EQ(engine.get_Setting(2803, &tc), fg::E_NOTIMPL);
        // On failure the slot is set to null, so a stale pointer is not left for the caller;
        // free() accepts null.
        EXPECT_EQ(tc, nullptr);
        EXPECT_EQ(engine.get_Setting(2804, &atn), fg::E_NOTIMPL);
        EXPECT_EQ(atn, nullptr);
      }

      cam->clearRequests();
      KVTransportCommand stop;
      stop.command = 1;
      EXPECT_EQ(engine.put_Setting(1601, &stop), fg::S_OK);
      bool stopped = false;
      // The poller's queries are in this list too, so the stop is searched for and not expected at
      // a fixed place.
      for (const auto& r : cam->requests()) stopped = stopped || r.mode == fg::ED_MODE_STOP;
      EXPECT_TRUE(stopped);
      EXPECT_EQ(e->transport->stateId(), 1);
      KVTransportCommand bad;
      bad.command = 40;
      EXPECT_EQ(engine.put_Setting(1601, &bad), fg::E_INVALIDARG);
    }
    filter.reset();
    fg::ClearSimulatedDevices();
    fg::OfferSimulatedDevices(false);
  }
}

// --- a whole capture from the simulated board ----------------------------------------------------

namespace {

// Runs a shell command and returns its standard output byte for byte, so the result can hold raw
// pictures with zero bytes in them. The exit status is not passed on.
std::string runCommand(const std::string& cmd)
{
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

// Returns the first pin of that direction, or null when there is none. With unconnected set, pins
// that already have a partner are passed over. No reference is added for the caller.
fg::Pin* firstPin(fg::Filter* f, fg::PinDirection dir, bool unconnected)
{
  for (int i = 0; i < f->GetPinCount(); ++i) {
    fg::Pin* p = f->GetPin(i);
    if (p && p->QueryDirection() == dir && !(unconnected && p->ConnectedTo())) return p;
  }
  return nullptr;
}

fg::FilterPtr makeFilter(const fg::Guid& clsid)
{
  void* p = nullptr;
  if (fg::CreateInstance(clsid, fg::IID_IBaseFilter, &p) != fg::S_OK || !p) return nullptr;
  fg::FilterPtr f = fg::SharedOf(static_cast<fg::Filter*>(p));
  static_cast<fg::Filter*>(p)->Release();
  return f;
}

} // namespace

// The board's video and sound through "AVI_Mux", "Capture_Statistic" and
// "File_Writer", as a capture graph is laid out, started with put 1300 and
// stopped with put 1301: the file holds what was delivered while capturing.
TEST(CaptureEngineRun, BoardCaptureToAviHoldsTheFramesDeliveredWhileCapturing)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  fg::SetClockManual(true);
  auto board = std::make_shared<fg::SimulatedQmx80>();
  std::vector<fg::SimulatedDevice> devices = board->devices();
  {
    HRESULT hr = -1;
    KVCaptureEngine engine(0, nullptr, &record, &hr);
    KVCaptureEngineImpl* e = engine.impl();
    int zero = 0;
    engine.put_Setting(1000, &zero);
    // Two devices are picked by name from the board's list and stored in the engine's slots. A
    // slot stays null if its name is missing, which the assertions after the loop catch.
    for (auto [name, field] : {std::pair{"QMX 80 Video Capture", &e->videoFilter},
                               std::pair{"QMX 80 16 Audio Capture", &e->audioFilter}}) {
      for (const auto& d : devices) {
        if (d.friendlyName != name) continue;
        fg::FilterPtr f;
        ASSERT_EQ(d.bind(&f), fg::S_OK);
        e->graph->AddFilter(f, std::string());
        f->AddRef();
        *field = f.get();
      }
    }
    ASSERT_NE(e->videoFilter, nullptr);
    ASSERT_NE(e->audioFilter, nullptr);
    e->captureBuildForTests = [e](KVCaptureSetup& s, const KVCaptureParams& p) {
      fg::FilterPtr mux = makeFilter(fg::CLSID_AviDest), writer = makeFilter(fg::CLSID_FileWriter);
      HRESULT hr = fg::S_OK;
      std::shared_ptr<KV_CapStatFilter> stat = KV_CapStatFilter::CreateInstance(nullptr, &hr);
      if (!mux || !writer || !stat) return KVE_WRITER;
      stat->setLimits(0, 1u << 20, 0, 0, 0, 0, 1); // 4 TB free
      s.outputName = std::string(p.fileName) + ".avi";
      dynamic_cast<fg::IFileSinkFilter*>(writer.get())->SetFileName(s.outputName, nullptr);
      e->graph->AddFilter(mux, "AVI_Mux");
      e->graph->AddFilter(stat, "Capture_Statistic");
      e->graph->AddFilter(writer, "File_Writer");
      dynamic_cast<fg::IConfigInterleaving*>(mux.get())->put_Mode(fg::INTERLEAVE_NONE);
      // The writer first: the multiplexer reaches the file through the
      // statistics filter once that leads somewhere.
      if (fg::failed(e->graph->ConnectDirect(firstPin(stat.get(), fg::PinDirection::Output, true),
                                             firstPin(writer.get(), fg::PinDirection::Input, true), nullptr)) ||
          fg::failed(e->graph->ConnectDirect(firstPin(mux.get(), fg::PinDirection::Output, true),
                                             firstPin(stat.get(), fg::PinDirection::Input, true), nullptr)))
        return KVE_CAPTURE_BUILD;
      // firstPin passes over inputs that are taken, so after the picture has connected, the sound
      // goes to the next free input of the multiplexer.
      for (fg::Filter* src : {e->videoFilter, e->audioFilter})
        if (fg::failed(e->graph->ConnectDirect(firstPin(src, fg::PinDirection::Output, true),
                                               firstPin(mux.get(), fg::PinDirection::Input, true), nullptr)))
          return KVE_CAPTURE_BUILD;
      void* p1 = nullptr;
      // The video pin is connected by now, so the last argument has to be false; true would pass
      // it over.
      firstPin(e->videoFilter, fg::PinDirection::Output, false)->QueryInterface(fg::IID_IAMDroppedFrames, &p1);
      s.droppedFrames = static_cast<fg::IAMDroppedFrames*>(p1);
      void* p2 = nullptr;
      stat->QueryInterface(IID_ICapStatFilter, &p2);
      s.capStat = static_cast<ICapStatFilter*>(p2);
      return fg::S_OK;
    };
    e->captureTeardownForTests = [e](KVCaptureSetup& s) {
      if (s.droppedFrames) s.droppedFrames->Release();
      if (s.capStat) s.capStat->Release();
      s.droppedFrames = nullptr;
      s.capStat = nullptr;
      // Called once from each source, as two branches of the graph meet in the multiplexer. The
      // sources themselves stay and remain the engine's.
      fg::RemoveDownstream(e->graph, e->videoFilter);
      fg::RemoveDownstream(e->graph, e->audioFilter);
    };

    KVCaptureParams p;
    const std::string base = dir.filePath("take").toStdString();
    std::strcpy(p.fileName, base.c_str());
    ASSERT_EQ(engine.put_Setting(1300, &p), fg::S_OK);
    // Twelve frames at 25 a second.
    for (int i = 0; i < 12; ++i) {
      // One frame lasts 40 ms at 25 a second, so the twelve rounds add up to the 480 ms expected
      // below.
      fg::AdvanceClock(40);
      board->deliverDue();
    }
    KVCaptureStats stats;
    KVCaptureStats* rec = &stats;
    ASSERT_EQ(engine.get_Setting(2402, &rec), fg::S_OK);
    EXPECT_EQ(stats.dropped, 0);
    EXPECT_EQ(stats.notDropped, 12);
    EXPECT_EQ(stats.elapsedMs, 480u);
    // What has reached the file so far (the multiplexer keeps some back).
    EXPECT_GT(stats.bytesLow, uint32_t(board->picture(0).size()));
    EXPECT_EQ(stats.bytesHigh, 0u);
    char* name = nullptr;
    ASSERT_EQ(engine.get_Setting(2404, &name), fg::S_OK);
    EXPECT_EQ(std::string(name), base + ".avi");
    std::free(name);
    // The file is examined after the stop, since until then the multiplexer still holds data back.
    ASSERT_EQ(engine.put_Setting(1301, nullptr), fg::S_OK);

    const std::string file = "'" + base + ".avi'";
    // With -count_frames ffprobe reads the stream through and counts what it decodes, instead of
    // repeating the number in the header.
    EXPECT_EQ(runCommand("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames "
                         "-of csv=p=0 " + file),
              "12\n");
    EXPECT_EQ(runCommand("ffprobe -v error -select_streams a -show_entries stream=codec_name -of csv=p=0 " + file),
              "pcm_s16le\n");
    // At this log level ffmpeg prints errors alone, and the redirection brings them into the
    // captured output, so anything it complained about would show in the comparison.
    EXPECT_EQ(runCommand("ffmpeg -v error -i " + file + " -f null - 2>&1"), "");
    // The pictures are the board's frames 0 to 11, in order.
    const std::string pictures = runCommand("ffmpeg -v error -i " + file + " -map 0:v -f rawvideo -");
    const size_t frameBytes = board->picture(0).size();
    // Twelve uncompressed frames of the board's own size. This is asserted first, so that the
    // comparisons below stay inside the data.
    ASSERT_EQ(pictures.size(), 12 * frameBytes);
    for (int i : {0, 5, 11}) {
      const std::vector<uint8_t> want = board->picture(i);
      EXPECT_EQ(std::memcmp(pictures.data() + i * frameBytes, want.data(), frameBytes), 0) << "frame " << i;
    }
  }
  fg::SetClockManual(false);
}

// --- the run over the engine's own capture graph -------------------------------------------------

namespace {

// The simulated board selected into an engine whose capture graph is the
// one the engine builds itself, its output in a temporary folder on a
// volume whose answers the test gives.
class BoardRun : public ::testing::Test {
public:
  void SetUp() override
  {
    {
      std::lock_guard<std::mutex> g(notes().lock);
      notes().codes.clear();
    }
    ASSERT_TRUE(dir.isValid());
    fg::SetClockManual(true);
    // The answer is read from the member at each query, so a test can change volume before it
    // starts a take.
    fg::SetVolumeQuery([this](const std::string&) { return volume; });
    HRESULT hr = -1;
    engine = std::make_unique<KVCaptureEngine>(0, nullptr, &record, &hr);
    ASSERT_EQ(hr, fg::S_OK);
    e = engine->impl();
    int zero = 0;
    ASSERT_EQ(engine->put_Setting(1000, &zero), fg::S_OK);
    board = std::make_shared<fg::SimulatedQmx80>();
    for (fg::SimulatedDevice& d : board->devices()) {
      const bool video = d.category == fg::DeviceCategory::VideoInputDevice;
      // Video input devices are used, and of the rest just the one with this name; other entries
      // of the board's list are skipped.
      if (!video && d.friendlyName != std::string("QMX 80 16 Audio Capture")) continue;
      fg::FilterPtr f;
      ASSERT_EQ(d.bind(&f), fg::S_OK);
      e->graph->AddFilter(f.get(), nullptr);
      f->AddRef();
      (video ? e->videoFilter : e->audioFilter) = f.get();
    }
  }
  void TearDown() override
  {
    // The engine goes while the volume answer and the manual clock are still in place, since its
    // destructor may have a take to stop.
    engine.reset();
    fg::SetVolumeQuery(nullptr);
    fg::SetClockManual(false);
  }
  KVCaptureParams params()
  {
    KVCaptureParams p;
    p.previewWhileCapturing = 0;
    // snprintf cuts a path that does not fit and keeps the terminator.
    std::snprintf(p.fileName, sizeof p.fileName, "%s", dir.filePath("take").toStdString().c_str());
    return p;
  }
  void deliver(int frames)
  {
    for (int i = 0; i < frames; ++i) {
      // The clock moves on by one frame period first, and then the board is asked for what has
      // become due; the other way round the last frame would be missing.
      fg::AdvanceClock(40);
      board->deliverDue();
    }
  }
  int32_t state()
  {
    int32_t* s = nullptr;
    EXPECT_EQ(engine->get_Setting(2400, &s), fg::S_OK);
    return s ? takeInt(s) : -1;
  }

  QTemporaryDir dir;
  // 2^40 bytes free, far above what these takes write, so the disk limit plays no part unless a
  // test lowers it.
  fg::VolumeInfo volume{int64_t(1) << 40, false};
  std::unique_ptr<KVCaptureEngine> engine;
  KVCaptureEngineImpl* e = nullptr;
  std::shared_ptr<fg::SimulatedQmx80> board;
};

} // namespace

TEST_F(BoardRun, CaptureOfTheBoardThroughTheEnginesGraph)
{
  KVCaptureParams p = params();
  ASSERT_EQ(engine->put_Setting(1300, &p), fg::S_OK);
  EXPECT_EQ(state(), KV_STATE_CAPTURING);
  deliver(10);
  KVCaptureStats stats;
  KVCaptureStats* rec = &stats;
  ASSERT_EQ(engine->get_Setting(2402, &rec), fg::S_OK);
  EXPECT_EQ(stats.dropped, 0);
  EXPECT_EQ(stats.notDropped, 10);
  EXPECT_EQ(stats.elapsedMs, 400u);
  char* name = nullptr;
  ASSERT_EQ(engine->get_Setting(2404, &name), fg::S_OK);
  // Copied before the block is freed, because the name is needed after the take is gone.
  const std::string file = name;
  std::free(name);
  EXPECT_EQ(file, dir.filePath("take.avi").toStdString());
  ASSERT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);
  EXPECT_EQ(state(), KV_STATE_NONE);
  EXPECT_EQ(runCommand("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames "
                       "-of csv=p=0 '" + file + "'"),
            "10\n");
  EXPECT_EQ(runCommand("ffmpeg -v error -i '" + file + "' -f null - 2>&1"), "");
}

TEST_F(BoardRun, EachLimitEndsTheCaptureWithItsNotification)
{
  // At 40 ms a frame, 249 quiet frames end at 9960 ms and the next one reaches 10 s. At 50688
  // bytes a frame, two frames are 101376 bytes, below 200000, and four are 202752, above it. The
  // disk case leaves the same 200000 bytes beyond the filter's reserve.
  struct Case {
    const char* what;
    std::function<void(BoardRun&, KVCaptureParams&)> prepare;
    int quiet;  // frames delivered before the limit is reached
    int frames; // frames after them, within which it is reached
    uint32_t note;
  };
  // A frame of the board's default format is 50688 bytes; the statistics
  // filter keeps 5 MB of free space in hand.
  const Case cases[] = {
      {"time limit of 10 s", [](BoardRun&, KVCaptureParams& p) { p.limitFlags = 1, p.timeLimit = 10.0; }, 249, 3,
       KV_NOTIFY_TIME_LIMIT},
      {"size limit", [](BoardRun&, KVCaptureParams& p) { p.limitFlags = 4, p.sizeLimit = 200000; }, 2, 8,
       KV_NOTIFY_SIZE_LIMIT},
      {"disk full", [](BoardRun& t, KVCaptureParams&) { t.volume.freeBytes = 0x500000 + 200000; }, 2, 8,
       KV_NOTIFY_DISK_FULL},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> g(notes().lock);
      notes().codes.clear();
    }
    // The disk-full case changes the volume, so every case starts again from the large one.
    volume = fg::VolumeInfo{int64_t(1) << 40, false};
    KVCaptureParams p = params();
    // The cases write to the same file name, so the file of the one before has to be replaced.
    p.overwrite = 1;
    c.prepare(*this, p);
    ASSERT_EQ(engine->put_Setting(1300, &p), fg::S_OK) << c.what;
    deliver(c.quiet);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_TRUE(notes().take().empty()) << c.what;
    EXPECT_EQ(state(), KV_STATE_CAPTURING) << c.what;
    deliver(c.frames);
    ASSERT_TRUE(eventually([] { return !notes().take().empty(); })) << c.what;
    EXPECT_EQ(notes().take(), std::vector<uint32_t>{c.note}) << c.what;
    // Polled, because the event thread may still be at work when the notification has already
    // arrived.
    EXPECT_TRUE(eventually([this] { return state() == KV_STATE_BUILT; })) << c.what;
    KVCaptureStats stats;
    KVCaptureStats* rec = &stats;
    // The setup still exists after the limit, so the answer is KVE_NOT_CAPTURING and not
    // E_NOINTERFACE.
    EXPECT_EQ(engine->get_Setting(2402, &rec), KVE_NOT_CAPTURING) << c.what;
    EXPECT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK) << c.what;
    EXPECT_EQ(state(), KV_STATE_NONE) << c.what;
  }
}

TEST_F(BoardRun, UnpluggingTheBoardNotifiesOnce)
{
  KVCaptureParams p = params();
  ASSERT_EQ(engine->put_Setting(1300, &p), fg::S_OK);
  deliver(3);
  board->unplug(); // the video and the audio filter are both lost
  ASSERT_TRUE(eventually([] { return !notes().take().empty(); }));
  // The pause gives a notification for the second lost filter time to appear, and the exact
  // comparison below would then catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(notes().take(), std::vector<uint32_t>{KV_NOTIFY_DEVICE_LOST});
  EXPECT_EQ(state(), KV_STATE_BUILT);
  EXPECT_EQ(engine->put_Setting(1301, nullptr), fg::S_OK);
}
