// Counted interfaces over shared ownership, the class table, filter files,
// the trace and the layer's clock.
#include "klanalog.h"
#include "klcapture.h"
#include "klconverters.h"
#include "klheron.h"
#include "klids.h"
#include "klpictpress.h"
#include "klpkr200.h"
#include "klregistry.h"
#include "klsystemfilters.h"
#include "kltonepress.h"
#include "kltvtuner.h"
#include "layertest.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace lt;

namespace {

constexpr Guid kTestClsid{0x11112222, 0x3333, 0x4444, {1, 2, 3, 4, 5, 6, 7, 8}};

struct Registered {
  Registered() { RegisterClass(kTestClsid, [] { return std::make_shared<StateFilter>(std::vector<PinSpec>{{"In", PinDirection::Input, GUID_NULL, MEDIATYPE_Video}}); }); }
  ~Registered() { UnregisterClass(kTestClsid); }
};

// An interface pointer as the interface it was asked for.
Unknown* asUnknown(const Guid& iid, void* p)
{
  if (iid == IID_IGraphBuilder) return static_cast<FilterGraph*>(p);
  if (iid == IID_IMediaControl) return static_cast<IMediaControl*>(p);
  if (iid == IID_IMediaEventEx) return static_cast<IMediaEventEx*>(p);
  if (iid == IID_IMediaFilter) return static_cast<IMediaFilter*>(p);
  if (iid == IID_ICaptureGraphBuilder2) return static_cast<CaptureGraphBuilder*>(p);
  if (iid == IID_ICreateDevEnum) return static_cast<ICreateDevEnum*>(p);
  if (iid == IID_IReferenceClock) return static_cast<IReferenceClock*>(p);
  if (iid == IID_IBaseFilter) return static_cast<Filter*>(p);
  if (iid == IID_IMediaSeeking) return static_cast<Seekable*>(p);
  if (iid == IID_IIPDVDec) return static_cast<IPDVDec*>(p);
  return static_cast<Unknown*>(p);
}

Filter* makeFilter()
{
  void* p = nullptr;
  EXPECT_EQ(CreateInstance(kTestClsid, IID_IBaseFilter, &p), S_OK);
  return static_cast<Filter*>(p);
}

} // namespace

TEST(Objects, CountsLieOverSharedOwnership)
{
  Registered reg;
  // The graph's share counts among the references left, and keeps the
  // filter after its last counted holder lets go.
  Filter* f = makeFilter();
  std::weak_ptr<Filter> alive = SharedOf(f);
  {
    FilterGraph g;
    ASSERT_EQ(g.AddFilter(f, "f"), S_OK);
    void* again = nullptr;
    ASSERT_EQ(f->QueryInterface(IID_IUnknown, &again), S_OK);
    EXPECT_EQ(static_cast<Unknown*>(again)->Release(), 2u);
    EXPECT_EQ(f->Release(), 1u);
    EXPECT_FALSE(alive.expired());
    EXPECT_EQ(g.RemoveFilter(f), S_OK);
    EXPECT_TRUE(alive.expired());
  }
  // A counted pin keeps its filter.
  f = makeFilter();
  alive = SharedOf(f);
  Pin* pin = nullptr;
  ASSERT_EQ(f->FindPin("In", &pin), S_OK);
  EXPECT_EQ(f->Release(), 1u);
  EXPECT_FALSE(alive.expired());
  void* none = &none;
  EXPECT_EQ(pin->QueryInterface(IID_IMediaControl, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(pin->Release(), 0u);
  EXPECT_TRUE(alive.expired());
  // An object nothing shares only counts; its maker ends it.
  FilterGraph plain;
  EXPECT_EQ(plain.AddRef(), 1u);
  EXPECT_EQ(plain.Release(), 0u);
}

// An interface id shared by two interfaces would make a filter that answers
// one hand it to whoever asks for the other; a class or type id shared by
// two would make one stand for the other. Every id of the layer: those it
// makes for itself, from their one list, and the published ones it uses.
TEST(Objects, EveryIdOfTheLayerIsItsOwn)
{
  const struct {
    const char* name;
    Guid id;
  } ids[] = {
#define LT_OWN_ID(name, number) {#name, name},
      FG_OWN_IDS(LT_OWN_ID)
#undef LT_OWN_ID
      {"GUID_NULL", GUID_NULL},
      {"MEDIATYPE_Video", MEDIATYPE_Video},
      {"MEDIATYPE_Audio", MEDIATYPE_Audio},
      {"MEDIATYPE_Interleaved", MEDIATYPE_Interleaved},
      {"MEDIATYPE_Stream", MEDIATYPE_Stream},
      {"MEDIASUBTYPE_UYVY", MEDIASUBTYPE_UYVY},
      {"MEDIASUBTYPE_YUYV", MEDIASUBTYPE_YUYV},
      {"MEDIASUBTYPE_YUY2", MEDIASUBTYPE_YUY2},
      {"MEDIASUBTYPE_YVYU", MEDIASUBTYPE_YVYU},
      {"MEDIASUBTYPE_I420", MEDIASUBTYPE_I420},
      {"MEDIASUBTYPE_IYUV", MEDIASUBTYPE_IYUV},
      {"MEDIASUBTYPE_YV12", MEDIASUBTYPE_YV12},
      {"MEDIASUBTYPE_MJPG", MEDIASUBTYPE_MJPG},
      {"MEDIASUBTYPE_RGB32", MEDIASUBTYPE_RGB32},
      {"MEDIASUBTYPE_RGB24", MEDIASUBTYPE_RGB24},
      {"MEDIASUBTYPE_PCM", MEDIASUBTYPE_PCM},
      {"MEDIASUBTYPE_IEEE_FLOAT", MEDIASUBTYPE_IEEE_FLOAT},
      {"MEDIASUBTYPE_dvsd", MEDIASUBTYPE_dvsd},
      {"MEDIASUBTYPE_Avi", MEDIASUBTYPE_Avi},
      {"MEDIASUBTYPE_WAVE", MEDIASUBTYPE_WAVE},
      {"MEDIASUBTYPE_AU", MEDIASUBTYPE_AU},
      {"MEDIASUBTYPE_AIFF", MEDIASUBTYPE_AIFF},
      {"MEDIASUBTYPE_Asf", MEDIASUBTYPE_Asf},
      {"MEDIASUBTYPE_MPEG1System", MEDIASUBTYPE_MPEG1System},
      {"MEDIASUBTYPE_MPEG1Video", MEDIASUBTYPE_MPEG1Video},
      {"MEDIASUBTYPE_MPEG1Audio", MEDIASUBTYPE_MPEG1Audio},
      {"MEDIASUBTYPE_MPEG1Payload", MEDIASUBTYPE_MPEG1Payload},
      {"MEDIASUBTYPE_MPEG2_TRANSPORT", MEDIASUBTYPE_MPEG2_TRANSPORT},
      {"MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE", MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE},
      {"FORMAT_VideoInfo", FORMAT_VideoInfo},
      {"FORMAT_VideoInfo2", FORMAT_VideoInfo2},
      {"FORMAT_WaveFormatEx", FORMAT_WaveFormatEx},
      {"FORMAT_DvInfo", FORMAT_DvInfo},
      {"FORMAT_None", FORMAT_None},
      {"TIME_FORMAT_MEDIA_TIME", TIME_FORMAT_MEDIA_TIME},
      {"CLSID_LegacyAmFilterCategory", CLSID_LegacyAmFilterCategory},
      {"CLSID_Dump", CLSID_Dump},
      {"CLSID_DSoundRender", CLSID_DSoundRender},
      {"CLSID_HeronCapture", CLSID_HeronCapture},
      {"CLSID_HeronTransform", CLSID_HeronTransform},
      {"CLSID_HeronMuxer", CLSID_HeronMuxer},
      {"IID_IHeronEncoderInfo", IID_IHeronEncoderInfo},
      {"KSPROPSETID_Pkr200Encoder", KSPROPSETID_Pkr200Encoder},
      {"CLSID_MpegVideoEncoder", klmpenc::CLSID_MpegVideoEncoder},
      {"CLSID_MpegVideoEncoderBasePage", klmpenc::CLSID_MpegVideoEncoderBasePage},
      {"CLSID_MpegVideoEncoderAdvancedPage", klmpenc::CLSID_MpegVideoEncoderAdvancedPage},
      {"IID_IMpegVideoEncoderSettings", klmpenc::IID_IMpegVideoEncoderSettings},
      {"IID_IMpegVideoEncoderSettings2", klmpenc::IID_IMpegVideoEncoderSettings2},
      {"IID_IMpegVideoEncoderParams", klmpenc::IID_IMpegVideoEncoderParams},
      {"MEDIASUBTYPE_MPEG2_VIDEO (published)", klmpenc::MEDIASUBTYPE_MPEG2_VIDEO},
      {"CLSID_MpegAudioEncoder", klmpenc::CLSID_MpegAudioEncoder},
      {"CLSID_MpegAudioEncoderPage", klmpenc::CLSID_MpegAudioEncoderPage},
      {"IID_IMpegAudioEncoderSettings", klmpenc::IID_IMpegAudioEncoderSettings},
      {"IID_IMpegAudioEncoderParams", klmpenc::IID_IMpegAudioEncoderParams},
      {"MEDIASUBTYPE_MPEG2_AUDIO", klmpenc::MEDIASUBTYPE_MPEG2_AUDIO},
  };
  for (size_t i = 0; i < std::size(ids); ++i)
    for (size_t j = i + 1; j < std::size(ids); ++j)
      EXPECT_FALSE(ids[i].id == ids[j].id) << ids[i].name << " and " << ids[j].name << " are both "
                                           << GuidText(ids[i].id);
}

TEST(Objects, ClassTableMakesWhatItHolds)
{
  struct Case {
    const char* what;
    const Guid* clsid;
    const Guid* iid;
    HRESULT hr;
  } cases[] = {
      {"graph", &CLSID_FilterGraph, &IID_IGraphBuilder, S_OK},
      {"graph control", &CLSID_FilterGraph, &IID_IMediaControl, S_OK},
      {"graph events", &CLSID_FilterGraph, &IID_IMediaEventEx, S_OK},
      {"graph clock side", &CLSID_FilterGraph, &IID_IMediaFilter, S_OK},
      {"graph as pin", &CLSID_FilterGraph, &IID_IPin, E_NOINTERFACE},
      {"builder", &CLSID_CaptureGraphBuilder2, &IID_ICaptureGraphBuilder2, S_OK},
      {"device enumerator", &CLSID_SystemDeviceEnum, &IID_ICreateDevEnum, S_OK},
      {"layer clock", &CLSID_SystemClock, &IID_IReferenceClock, S_OK},
      {"AVI splitter", &CLSID_AviSplitter, &IID_IBaseFilter, S_OK},
      {"AVI splitter seeks", &CLSID_AviSplitter, &IID_IMediaSeeking, S_OK},
      {"MPEG splitter", &CLSID_MPEG1Splitter, &IID_IBaseFilter, S_OK},
      {"WAVE parser", &CLSID_WAVEParser, &IID_IBaseFilter, S_OK},
      {"DV splitter", &CLSID_DVSplitter, &IID_IBaseFilter, S_OK},
      {"DV decoder display", &CLSID_DVVideoCodec, &IID_IIPDVDec, S_OK},
      {"video decoder display", &CLSID_AVIDec, &IID_IIPDVDec, S_OK},
      {"video decoder seeks", &CLSID_AVIDec, &IID_IMediaSeeking, E_NOINTERFACE},
      {"unknown class", &kTestClsid, &IID_IUnknown, REGDB_E_CLASSNOTREG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* p = &p;
    EXPECT_EQ(CreateInstance(*c.clsid, *c.iid, &p), c.hr);
    EXPECT_EQ(p != nullptr, c.hr == S_OK);
    // Released through the interface asked for: the pointer is that
    // interface's, not the object's root.
    if (p) {
      EXPECT_EQ(asUnknown(*c.iid, p)->Release(), 0u);
    }
  }
  // The filters under class ids are those CreateFilter makes.
  void* p = nullptr;
  ASSERT_EQ(CreateInstance(CLSID_DVSplitter, IID_IBaseFilter, &p), S_OK);
  auto* f = static_cast<Filter*>(p);
  EXPECT_EQ(f->GetPinCount(), CreateFilter(SystemFilter::DVSplitter)->GetPinCount());
  f->Release();
}

TEST(Objects, FilterFilesLoadOnlyFromTheFiltersFolderByBaseName)
{
  EXPECT_EQ(LoadFilterModule("nosuchfilter.Ax"), nullptr);
  EXPECT_EQ(LoadFilterModule(""), nullptr);
  EXPECT_EQ(LoadFilterModule(".."), nullptr);
  // Whatever folder and extension a caller names, the file is
  // <hostdir>/filters/<base name>.so.
  ModuleHandle m = LoadFilterModule("C:\\Program Files\\Filters\\kvtestfilter.ax");
  ASSERT_NE(m, nullptr);
  ModuleHandle same = LoadFilterModule("/nowhere/kvtestfilter.so");
  EXPECT_EQ(same, m);
  FreeFilterModule(same);
  FilterFileEntry entry = FilterModuleEntry(m);
  ASSERT_NE(entry, nullptr);

  void* p = nullptr;
  EXPECT_EQ(entry(&kTestClsid, &IID_IBaseFilter, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);
  // Straight, and through the class object.
  ASSERT_EQ(entry(&kModuleClsid, &IID_IBaseFilter, &p), S_OK);
  EXPECT_EQ(static_cast<Filter*>(p)->GetPinCount(), 2);
  EXPECT_EQ(static_cast<Filter*>(p)->Release(), 0u);
  ASSERT_EQ(entry(&kModuleClsid, &IID_IClassFactory, &p), S_OK);
  auto* factory = static_cast<IClassFactory*>(p);
  void* made = nullptr;
  EXPECT_EQ(factory->CreateInstance(factory, IID_IBaseFilter, &made),
            CLASS_E_NOAGGREGATION);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, &made), S_OK);
  EXPECT_EQ(factory->Release(), 0u);
  EXPECT_EQ(static_cast<Filter*>(made)->Release(), 0u);
  FreeFilterModule(m);

  // The import's loader takes the same entry and keeps the file loaded
  // while the filter lives.
  FilterPtr f;
  ASSERT_EQ(LoadFilterFromFile(kModuleClsid, "kvtestfilter.so", &f), S_OK);
  EXPECT_EQ(f->GetPinCount(), 2);
  EXPECT_EQ(LoadFilterFromFile(kTestClsid, "kvtestfilter.so", &f), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(f, nullptr);
}

TEST(Objects, FilterFileStaysLoadedWhileAnyHolderKeepsItsFilter)
{
  // A graph that takes the filter by pointer holds it through the filter's
  // own count, not through the loader's pointer: dropping the loader's
  // pointer must not unload the code the graph still runs.
  struct Case {
    const char* name;
    bool graphTakesPointer;
  };
  for (const Case& c : {Case{"graph takes the pointer", true}, Case{"graph takes the shared owner", false}}) {
    SCOPED_TRACE(c.name);
    auto graph = std::make_unique<FilterGraph>();
    {
      FilterPtr f;
      ASSERT_EQ(LoadFilterFromFile(kModuleClsid, "kvtestfilter.so", &f), S_OK);
      ASSERT_EQ(c.graphTakesPointer ? graph->AddFilter(f.get(), "loaded") : graph->AddFilter(f, "loaded"), S_OK);
    }
    const FilterPtr held = graph->FindFilterByName("loaded");
    ASSERT_NE(held, nullptr);
    // Code of the module: a crash here is the module unloaded under it.
    EXPECT_EQ(held->GetPinCount(), 2);
    ASSERT_NE(held->GetPin(0), nullptr);
    EXPECT_EQ(graph->RemoveFilter(held.get()), S_OK);
    EXPECT_EQ(held->GetPinCount(), 2);
  }
}

// Once loaded, a filter file stays mapped until the process ends, however it
// was loaded and freed: code pointers taken from it stay good. (Each case
// runs in a process of its own, where the file was not loaded before.)
struct FreedFile {
  const char* name;
  // Loads the file, takes its entry and lets go of everything again.
  FilterFileEntry (*loadAndFree)();
};

void PrintTo(const FreedFile& f, std::ostream* os) { *os << f.name; }

class FreedFilterFile : public ::testing::TestWithParam<FreedFile> {};

TEST_P(FreedFilterFile, StaysMapped)
{
  const std::string path = hostDir() + "/filters/kvtestfilter.so";
  const FilterFileEntry entry = GetParam().loadAndFree();
  ASSERT_NE(entry, nullptr);
  void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(still, nullptr) << path << " was unmapped";
  dlclose(still);
  // The entry taken before the file was freed still runs.
  void* p = nullptr;
  EXPECT_EQ(entry(&kTestClsid, &IID_IBaseFilter, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, FreedFilterFile,
    ::testing::Values(FreedFile{"Module",
                                [] {
                                  ModuleHandle m = LoadFilterModule("kvtestfilter");
                                  const FilterFileEntry entry = FilterModuleEntry(m);
                                  FreeFilterModule(m);
                                  return entry;
                                }},
                      FreedFile{"LoadedFilter",
                                [] {
                                  FilterPtr f;
                                  EXPECT_EQ(LoadFilterFromFile(kModuleClsid, "kvtestfilter.so", &f), S_OK);
                                  // The entry of the file the filter came from, while it lives.
                                  void* m = dlopen((hostDir() + "/filters/kvtestfilter.so").c_str(),
                                                   RTLD_NOW | RTLD_NOLOAD);
                                  const FilterFileEntry entry = FilterModuleEntry(m);
                                  if (m) dlclose(m);
                                  f.reset();
                                  return entry;
                                }}),
    [](const ::testing::TestParamInfo<FreedFile>& i) { return std::string(i.param.name); });

TEST(Objects, TraceGoesToTheSinkItsUserSets)
{
  {
    TraceCatcher outer;
    {
      TraceCatcher inner;
      Trace("first");
      EXPECT_EQ(inner.lines, std::vector<std::string>{"first"});
    }
    Trace("second");
    EXPECT_EQ(outer.lines, std::vector<std::string>{"second"});
  }
}

TEST(Objects, LayerClockMovesOnlyWhenAdvancedOnceManual)
{
  SetClockManual(true);
  const uint32_t t0 = TickCount();
  const int64_t c0 = ClockTime();
  AdvanceClock(250);
  EXPECT_EQ(TickCount(), t0 + 250);
  void* p = nullptr;
  ASSERT_EQ(CreateInstance(CLSID_SystemClock, IID_IReferenceClock, &p), S_OK);
  auto* clock = static_cast<IReferenceClock*>(p);
  int64_t t = 0;
  EXPECT_EQ(clock->GetTime(&t), S_OK);
  EXPECT_EQ(t, c0 + 250 * 10000);
  clock->Release();
  SetClockManual(false);
}
