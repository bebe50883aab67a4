// The engine object: construction, the answers without implementation, the
// dispatcher's tables, the versioned records, and the capture run with its
// graph events and statistics over a capture graph the test builds itself
// (a source whose capture pin counts dropped frames, the statistics filter
// and a sink) in place of the setups' own build.
#include "kvcaptureengine.h"
#include "kvcapstatfilter.h"
#include "kvcapturesetup.h"
#include "kvdvtransport.h"
#include "kvengineimpl.h"
#include "kveventthread.h"

#include "klcapture.h"
#include "kldvdevice.h"
#include "klfilterkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace kv;
using fg::HRESULT;

namespace {

void ignore(uint32_t, uint32_t, uint32_t) {}

// What the engine's callback was called with, from any thread.
struct Notifications {
  std::mutex lock;
  std::vector<uint32_t> codes;
  std::vector<uint32_t> take()
  {
    std::lock_guard<std::mutex> g(lock);
    return codes;
  }
};
Notifications& notes()
{
  static Notifications n;
  return n;
}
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
  return f();
}

// An int the engine allocated for a get.
int32_t takeInt(int32_t* block)
{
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
  uint32_t AddRef() override { return Pin::AddRef(); }
  uint32_t Release() override { return Pin::Release(); }
  fg::Guid Category() const override { return fg::PIN_CATEGORY_CAPTURE; }
  std::vector<fg::MediaType> EnumMediaTypes() override { return {streamType()}; }
  HRESULT CheckMediaType(const fg::MediaType&) override { return fg::S_OK; }
  HRESULT GetNumDropped(long* n) override { return countsFail ? fg::E_FAIL : (*n = dropped, fg::S_OK); }
  HRESULT GetNumNotDropped(long* n) override { return countsFail ? fg::E_FAIL : (*n = delivered, fg::S_OK); }
  HRESULT GetAverageFrameSize(long* n) override { return countsFail ? fg::E_FAIL : (*n = 1000, fg::S_OK); }
  // A sample of n bytes; what Deliver answered.
  HRESULT push(long n)
  {
    fg::SamplePtr s;
    HRESULT hr = GetDeliveryBuffer(&s, n);
    if (fg::failed(hr)) return hr;
    std::memset(s->data(), 0x5A, size_t(n));
    s->SetActualDataLength(n);
    ++delivered;
    return Deliver(s);
  }
  std::atomic<long> dropped{0}, delivered{0};
  std::atomic<bool> countsFail{false};

protected:
  void DecideBufferSize(fg::AllocatorProperties* p) override
  {
    p->cBuffers = 3;
    p->cbBuffer = 4096;
  }
};

class TestSource : public fg::Filter {
public:
  TestSource() : pin(this) {}
  int GetPinCount() override { return 1; }
  fg::Pin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }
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

// A filter of the test in the engine's graph as one of its capture
// filters (the engine holds the counted reference and releases it).
template <class F> std::shared_ptr<F> addCaptureFilter(KVCaptureEngineImpl* e, fg::IBaseFilter** field)
{
  auto f = std::make_shared<F>();
  e->graph->AddFilter(f, std::string());
  f->AddRef();
  *field = f.get();
  return f;
}

} // namespace

TEST(CaptureEngine, FailedConstructionAnswersOneToEveryId)
{
  for (const auto& [flag, cb] : {std::pair{1, &ignore}, std::pair{0, static_cast<KVEngineCallback>(nullptr)}}) {
    HRESULT hr = 0;
    KVCaptureEngine engine(flag, nullptr, cb, &hr);
    EXPECT_EQ(hr, fg::E_INVALIDARG);
    EXPECT_EQ(engine.impl(), nullptr);
    int v = 0;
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
  EXPECT_FALSE(engine.impl()->aviWriterAvailable);
  EXPECT_FALSE(engine.impl()->streamTeeAvailable);
  int nonzero = 7, zero = 0;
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

TEST(CaptureEngine, WrapperTracesConstructionPutsAndDestruction)
{
  std::vector<std::string> lines;
  fg::TraceSink old = fg::SetTraceSink([&](const std::string& l) { lines.push_back(l); });
  {
    HRESULT hr = -1;
    KVCaptureEngine engine(0, nullptr, &ignore, &hr);
    int zero = 0;
    engine.put_Setting(1000, &zero);
    engine.get_Setting(2800, nullptr);
  }
  fg::SetTraceSink(old);
  EXPECT_EQ(lines, (std::vector<std::string>{"KVCaptureEngine::KVCaptureEngine\n\r", "KVCaptureEngine::put_Setting \r\n",
                                             "KVCaptureEngine::~KVCaptureEngine \r\n"}));
}

// --- the dispatcher's tables ------------------------------------------------------------------

namespace {

struct Range {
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
  ASSERT_EQ(engine.put_Setting(1000, &zero), fg::S_OK);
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
  void* out = nullptr;
  struct Case {
    bool put;
    int id;
    void* data;
    HRESULT want;
  };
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
  EXPECT_EQ(engine.impl()->eventThread.load(), nullptr);
}

TEST(CaptureEngineDispatch, OutputStatusBitsFollowTheFlags)
{
  HRESULT hr = -1;
  KVCaptureEngine engine(0, nullptr, &ignore, &hr);
  KVCaptureEngineImpl* e = engine.impl();
  addCaptureFilter<TestSource>(e, &e->videoFilter);
  auto audio = std::make_shared<TestSink>();
  struct Case {
    bool dvOutput, mpegOutput, deviceDV, audioFilter, aviWriter;
    int32_t bits;
  };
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
  e->audioFilter = nullptr;
}

// --- the versioned records -----------------------------------------------------------------------

namespace {

struct Field {
  const char* name;
  size_t offset, bytes;
};
#define KV_FIELD(R, f) Field{#f, offsetof(R, f), sizeof(static_cast<R*>(nullptr)->f)}
const Field kPreviewFields[] = {KV_FIELD(KVPreviewParams, mode),        KV_FIELD(KVPreviewParams, reserved1),
                                KV_FIELD(KVPreviewParams, reserved2),   KV_FIELD(KVPreviewParams, dvResolution),
                                KV_FIELD(KVPreviewParams, ownerWindow), KV_FIELD(KVPreviewParams, drainWindow),
                                KV_FIELD(KVPreviewParams, width),       KV_FIELD(KVPreviewParams, height),
                                KV_FIELD(KVPreviewParams, reserved3)};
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
  KVPreviewParams p;
  p.mode = 2, p.reserved1 = 3, p.reserved2 = 4, p.dvResolution = 1003, p.ownerWindow = 0x1234;
  p.drainWindow = 0x5678, p.width = 320, p.height = 240, p.reserved3 = 9;
  return p;
}

bool sameBytes(const void* a, const void* b, const Field& f)
{
  return std::memcmp(static_cast<const char*>(a) + f.offset, static_cast<const char*>(b) + f.offset, f.bytes) == 0;
}

} // namespace

TEST(CaptureEngineRecords, AFieldIsTakenOnlyWhenTheSizeWordCoversIt)
{
  const KVPreviewParams defaults;
  const KVPreviewParams given = oddPreview();
  for (int32_t size = -4; size <= int32_t(sizeof(KVPreviewParams)) + 8; size += 2) {
    // Exactly the bytes the size word claims, so that a read beyond them is caught.
    std::vector<uint8_t> bytes(size_t(std::max<int32_t>(size, 4)));
    std::memcpy(bytes.data(), &given, std::min(bytes.size(), sizeof given));
    std::memcpy(bytes.data(), &size, 4);
    KVPreviewParams out = given;
    KVCopyPreviewParams(bytes.data(), &out);
    EXPECT_EQ(out.size, int32_t(sizeof(KVPreviewParams)));
    for (const Field& f : kPreviewFields) {
      const bool covered = int64_t(f.offset + f.bytes) <= size && f.offset + f.bytes <= sizeof given;
      EXPECT_TRUE(sameBytes(&out, covered ? &given : &defaults, f)) << f.name << " at size " << size;
    }
  }

  const KVCaptureParams cdefaults;
  KVCaptureParams cgiven;
  cgiven.audioMode = 0, cgiven.reserved1 = 1, cgiven.outputKind = 5;
  std::memset(cgiven.fileName, 'x', sizeof cgiven.fileName - 1);
  cgiven.overwrite = 1, cgiven.reserved2 = 2, cgiven.limitFlags = 5, cgiven.sizeLimit = 1ll << 33;
  cgiven.timeLimit = 10.0, cgiven.reserved3 = 3, cgiven.reserved4 = 4, cgiven.reserved5 = 5;
  cgiven.masterStream = 1, cgiven.previewWhileCapturing = 0, cgiven.preview = oddPreview(), cgiven.armOnly = 1;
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
      const bool covered = int64_t(at + f.offset + f.bytes) <= size;
      EXPECT_TRUE(sameBytes(&out.preview, covered ? &cgiven.preview : &defaults, f))
          << "preview." << f.name << " at size " << size;
    }
  }
  // An embedded record whose own size word is short keeps the rest.
  KVCaptureParams shortInner = cgiven;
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
