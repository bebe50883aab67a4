// The capture engine's compressor side through its numbered settings: the
// compressor lists, the selection of a video compressor with the outside
// encoders recognised by name, the audio compressor's format list, the
// pages and dialogs of the video compressor, and the stored settings blocks.
//
// The outside "Korvessa MPEG Encoder" and the maker's DV encoders are not
// part of the system: stand-ins of the test take their names, answer the
// settings and parameter interfaces and record every call. This system's own
// encoder filters come from their modules, registered into the test's
// filter registry by the registration program. Records are allocated at the
// sizes the tool allocates, on the C heap.
#include "command.h"
#include "testhome.h"

#include "kvcaptureengine.h"
#include "kvcodecset.h"
#include "kvengineimpl.h"
#include "kvmpegencoder.h"

#include "klexportgraph.h"
#include "klregistry.h"
#include "kltvtuner.h"
#include "klvfwdialogs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using namespace fg;
using namespace kv;

std::vector<std::string> g_calls;

void noCallback(uint32_t, uint32_t, uint32_t) {}

// --- stand-ins ------------------------------------------------------------------------------

// An interface of a stand-in that counts on the stand-in itself.
template <class I> class Part : public I {
public:
  // The owner is kept as a plain pointer without a reference. StandIn holds its parts as members,
  // so a counted reference from a part back to it would be a cycle that keeps it alive for good.
  explicit Part(Filter* owner) : m_owner(owner) {}
  // Asking a part for an interface goes back through the owner, so the owner's answer bits decide
  // here as well, and a caller can get from any part to the others.
  HRESULT QueryInterface(const Guid& iid, void** out) override { return m_owner->QueryInterface(iid, out); }
  uint32_t AddRef() override { return m_owner->AddRef(); }
  uint32_t Release() override { return m_owner->Release(); }

protected:
  Filter* m_owner;
};

// The bytes count up from the seed and wrap at 256: with seed 1, byte 0 is 1, byte 254 is 255 and
// byte 255 is 0 again. A different seed for each block shows which block a test has got, and a
// shifted or shortened copy does not match.
void fill(uint8_t* block, int bytes, uint8_t seed)
{
  for (int i = 0; i < bytes; ++i) block[i] = uint8_t(seed + i);
}

// Only GetSettings does any work. The other getters return S_OK without writing their outputs, so
// a caller that used one of those values would be working with whatever it had put there itself.
class VideoSettings : public Part<IMpegVideoEncoderSettings> {
public:
  using Part::Part;
  HRESULT GetMpegType(int32_t*) override { return S_OK; }
  HRESULT SetMpegType(int32_t) override { return S_OK; }
  HRESULT GetPalMode(int32_t*) override { return S_OK; }
  HRESULT SetPalMode(int32_t) override { return S_OK; }
  HRESULT GetPerformance(uint32_t*, uint32_t*, uint32_t*) override { return S_OK; }
  HRESULT SetPerformance(uint32_t, uint32_t, uint32_t) override { return S_OK; }
  HRESULT GetBitrate(uint32_t*) override { return S_OK; }
  HRESULT SetBitrate(uint32_t) override { return S_OK; }
  HRESULT GetBitrateLimits(int32_t, uint32_t*, uint32_t*, uint32_t*) override { return S_OK; }
  // Writes kMpegVideoSettingsBytes whatever the caller allocated, since the interface passes no
  // size. A record that is too small is therefore overrun here, which the block-reading test
  // relies on to check the engine's allocation.
  HRESULT GetSettings(uint8_t* record) override
  {
    g_calls.push_back("video.GetSettings");
    fill(record, kMpegVideoSettingsBytes, 1);
    return S_OK;
  }
  HRESULT SetSettings(const uint8_t*) override { return S_OK; }
  HRESULT GetDefaultSettings(int32_t, int32_t, uint8_t*) override { return S_OK; }
  HRESULT ResetSettings(int32_t, int32_t) override { return S_OK; }
};

class AudioSettings : public Part<IMpegAudioEncoderSettings> {
public:
  using Part::Part;
  HRESULT GetMode(int32_t*) override { return S_OK; }
  HRESULT SetMode(int32_t) override { return S_OK; }
  HRESULT GetLayer(int32_t*) override { return S_OK; }
  HRESULT SetLayer(int32_t) override { return S_OK; }
  HRESULT GetBitrateIndex(int32_t*) override { return S_OK; }
  HRESULT SetBitrateIndex(int32_t) override { return S_OK; }
  HRESULT GetOption(int32_t*) override { return S_OK; }
  HRESULT SetOption(int32_t) override { return S_OK; }
  HRESULT GetSettings(uint8_t* record) override
  {
    g_calls.push_back("audio.GetSettings");
    fill(record, kMpegAudioSettingsBytes, 2);
    return S_OK;
  }
  HRESULT SetSettings(const uint8_t*) override { return S_OK; }
  HRESULT GetDefaultSettings(int32_t, uint8_t*) override { return S_OK; }
  HRESULT ResetSettings(int32_t) override { return S_OK; }
};

class ExtraSettings : public Part<IMpegEncoderExtraSettings> {
public:
  using Part::Part;
  HRESULT Reserved1() override { return S_OK; }
  HRESULT Reserved2() override { return S_OK; }
  HRESULT GetExtraSettings(uint8_t* block) override
  {
    g_calls.push_back("extra.GetSettings");
    // The call is recorded before the failure and the block is left unwritten, so a failing read
    // can still be seen in g_calls.
    if (failGet) return E_FAIL;
    fill(block, kMpegExtraSettingsBytes, 3);
    return S_OK;
  }
  HRESULT SetExtraSettings(const uint8_t*) override { return S_OK; }
  // A test sets this through StandIn::extra() on the very instance the engine has bound. Setting
  // it on another instance from the same maker would have no effect.
  bool failGet = false;
};

template <class I> class Params : public Part<I> {
public:
  Params(Filter* owner, std::string name) : Part<I>(owner), m_name(std::move(name)) {}
  HRESULT GetParam(uint32_t, int32_t*) override { return S_OK; }
  HRESULT SetParam(uint32_t id, int32_t value) override
  {
    g_calls.push_back(m_name + ".SetParam " + std::to_string(id) + "=" + std::to_string(value));
    return S_OK;
  }

private:
  std::string m_name;
};

// What a stand-in answers.
enum : unsigned {
  kVideoSettings = 1,
  kAudioSettings = 2,
  kExtraSettings = 4,
  kVideoParams = 8,
  kAudioParams = 16,
  kDialog = 32,
  kMpegEncoder = kVideoSettings | kAudioSettings | kExtraSettings | kVideoParams | kAudioParams,
};

// A filter without pins answering the interfaces asked for.
class StandIn : public Filter, public IAMVfwCompressDialogs {
public:
  // The parts are given this before the object is complete. That works because Part's constructor
  // only stores the pointer and calls nothing on it.
  explicit StandIn(unsigned answers)
      : m_answers(answers), m_vs(this), m_as(this), m_es(this), m_vp(this, "video"), m_ap(this, "audio")
  {
  }
  int GetPinCount() override { return 0; }
  Pin* GetPin(int) override { return nullptr; }
  // The owner window is recorded in decimal, so a test that passes 0x4711 has to look for 18193.
  HRESULT ShowDialog(int dialog, uintptr_t owner) override
  {
    g_calls.push_back("ShowDialog " + std::to_string(dialog) + " " + std::to_string(owner));
    return S_OK;
  }
  ExtraSettings& extra() { return m_es; }

protected:
  // An interface whose bit is not set gives nullptr at once and is not passed on to Filter. The
  // casts matter because the result is a void pointer: it has to point at the requested
  // interface's own part of the object, which for IAMVfwCompressDialogs is not where the StandIn
  // itself starts.
  void* GetInterface(const Guid& iid) override
  {
    const auto has = [&](unsigned bit) { return (m_answers & bit) != 0; };
    if (iid == IID_IMpegVideoEncoderSettings)
      return has(kVideoSettings) ? static_cast<IMpegVideoEncoderSettings*>(&m_vs) : nullptr;
    if (iid == IID_IMpegAudioEncoderSettings)
      return has(kAudioSettings) ? static_cast<IMpegAudioEncoderSettings*>(&m_as) : nullptr;
    if (iid == IID_IMpegEncoderExtraSettings)
      return has(kExtraSettings) ? static_cast<IMpegEncoderExtraSettings*>(&m_es) : nullptr;
    if (iid == IID_IMpegVideoEncoderParams)
      return has(kVideoParams) ? static_cast<IMpegVideoEncoderParams*>(&m_vp) : nullptr;
    if (iid == IID_IMpegAudioEncoderParams)
      return has(kAudioParams) ? static_cast<IMpegAudioEncoderParams*>(&m_ap) : nullptr;
    if (iid == IID_IAMVfwCompressDialogs) return has(kDialog) ? static_cast<IAMVfwCompressDialogs*>(this) : nullptr;
    return Filter::GetInterface(iid);
  }

private:
  unsigned m_answers;
  VideoSettings m_vs;
  AudioSettings m_as;
  ExtraSettings m_es;
  Params<IMpegVideoEncoderParams> m_vp;
  Params<IMpegAudioEncoderParams> m_ap;
};

// An audio compressor whose output pin lists the capabilities a test gives,
// reporting records of the size it is told.
struct Capability {
  Guid major;
  Guid format;
  // The rate and the channel count matter for sound entries only. GetStreamCaps replaces the whole
  // type for FORMAT_VideoInfo, which is why the video entry in the tests gives 0 for both.
  uint32_t rate;
  uint16_t channels;
};

// Serves only the reading of a format list. CheckMediaType turns down each type with S_FALSE, so
// the pin is not meant to be connected in a graph.
class CapsPin : public BaseOutputPin, public IAMStreamConfig {
public:
  CapsPin(Filter* f, std::vector<Capability> caps, int size)
      : BaseOutputPin(f, "Output"), m_caps(std::move(caps)), m_size(size)
  {
  }
  HRESULT CheckMediaType(const MediaType&) override { return S_FALSE; }
  HRESULT SetFormat(const MediaType&) override { return S_OK; }
  HRESULT GetFormat(MediaType*) override { return E_NOTIMPL; }
  HRESULT GetNumberOfCapabilities(int* count) override
  {
    *count = int(m_caps.size());
    return S_OK;
  }
  // The size reported is the one the test chose and need not match any real record. This is how a
  // compressor with records of an unexpected size is imitated.
  HRESULT GetNumberOfCapabilities(int* count, int* size) override
  {
    *count = int(m_caps.size());
    *size = m_size;
    return S_OK;
  }
  using IAMStreamConfig::GetStreamCaps;
  HRESULT GetStreamCaps(int index, MediaType* mt) override
  {
    // An index outside the list gives S_FALSE, not an error code, and leaves the caller's type as
    // it was.
    if (index < 0 || size_t(index) >= m_caps.size()) return S_FALSE;
    const Capability& c = m_caps[size_t(index)];
    *mt = pcm16Type(int(c.rate), c.channels, 16);
    // The order of these three steps counts. The major type is set first, then a video entry
    // overwrites the whole type, its major type included, and the format type goes in last so that
    // it holds in both cases. For an entry with FORMAT_None only the format type changes, and the
    // rest stays as pcm16Type made it.
    mt->majortype = c.major;
    if (c.format == FORMAT_VideoInfo) *mt = rgb32Type(320, 240, 400000);
    mt->formattype = c.format;
    return S_OK;
  }

protected:
  void DecideBufferSize(AllocatorProperties* p) override { p->cbBuffer = 16; }

private:
  std::vector<Capability> m_caps;
  int m_size;
};

// Has an output pin and no input. That is enough to be listed, bound and asked for its formats,
// but no sound can be sent through it.
class CapsCompressor : public Filter {
public:
  CapsCompressor(std::vector<Capability> caps, int size) : m_pin(this, std::move(caps), size) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }

private:
  CapsPin m_pin;
};

// A filter with no pins and no interfaces beyond its own.
class Plain : public Filter {
public:
  int GetPinCount() override { return 0; }
  Pin* GetPin(int) override { return nullptr; }
};

// Only the first field varies, so 0 gives 0x4b56aa00 and 1 gives 0x4b56aa01. The numbers start at
// 0 again in each test, which is why TearDown has to unregister the classes: the next test uses
// the same ids.
Guid standInClass(uint32_t n)
{
  return Guid{0x4b56aa00u + n, 0x1c2d, 0x4e3f, {0x81, 0x92, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf8}};
}

// --- the fixture -----------------------------------------------------------------------------

class Codecs : public ::testing::Test {
protected:
  // The directory is emptied first, so no registry file is left from an earlier run, and the
  // registry is pointed into it before the engine is made, so that nothing the engine looks up
  // comes from another registry.
  void SetUp() override
  {
    g_calls.clear();
    dir = tavTestHome() + "/codecs" + tavRunTag();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    SetFilterRegistryFile(dir + "/filters.reg");
    // Starts as a failure, so the assertion below holds only if the constructor has written its
    // result.
    HRESULT hr = E_FAIL;
    engine = std::make_unique<KVCaptureEngine>(0, nullptr, noCallback, &hr);
    ASSERT_EQ(hr, S_OK);
    // Both pointers are borrowed from the engine and dangle once it is reset.
    impl = engine->impl();
    codecs = impl->codecs.get();
  }
  // The engine goes first, while the classes and factories it may have bound are still registered.
  // Resetting it a second time does nothing, so a test may have destroyed it already.
  void TearDown() override
  {
    engine.reset();
    for (const Guid& c : classes) UnregisterClass(c);
    for (const auto& [category, name] : categoryNames) UnregisterCategoryFilter(category, name);
    SetFilterRegistryFile(std::string());
  }

  // A stand-in in the default filter category under that friendly name.
  void addDefault(const std::string& name, ClassMaker make)
  {
    const Guid clsid = standInClass(uint32_t(classes.size()));
    RegisterClass(clsid, std::move(make));
    // Noted before the assertion below, which on failure leaves this function only: the class is
    // then still unregistered by TearDown.
    classes.push_back(clsid);
    void* p = nullptr;
    ASSERT_EQ(CreateInstance(CLSID_FilterMapper2, IID_IFilterMapper2, &p), S_OK);
    auto* mapper = static_cast<IFilterMapper2*>(p);
    const std::string instance = "standin" + std::to_string(classes.size());
    EXPECT_EQ(mapper->RegisterFilter(clsid, name, nullptr, nullptr, &instance, RegFilter2{}), S_OK);
    // CreateInstance handed over a reference, and it is given back here. The registration itself
    // does not depend on this mapper object.
    mapper->Release();
  }
  void addCompressor(DeviceCategory category, const std::string& name, FilterFactory make)
  {
    RegisterCategoryFilter(category, name, std::move(make));
    // TearDown removes the filter by exactly this pair of category and name, so a test that called
    // RegisterCategoryFilter directly would leave its filter behind for the tests after it.
    categoryNames.emplace_back(category, name);
  }
  // This system's two encoder filters, registered by the registration
  // program (once per process; each test then starts from a copy of that
  // registry, before it adds anything of its own).
  void registerEncoders()
  {
    // Holds the path of the finished registry for the whole process. It is set only after both
    // modules have registered, so if one of them fails it stays empty and the next test that asks
    // tries again.
    static std::string registered;
    if (registered.empty()) {
      const std::string file = tavTestHome() + "/encoders.reg";
      for (const char* module : {"pictpress", "tonepress"}) {
        // A value that is not a normal exit with code 0 ends the function. Both parts of the check
        // are needed, because the exit code means something only when the program exited by
        // itself.
        int status = -1;
        command::run(command::quoted(hostDir() + "/tavregfilter") + " --registry " + command::quoted(file) + " " +
                         command::quoted(hostDir() + "/filters/" + module + ".so"),
                     &status);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << module;
      }
      registered = file;
    }
    // copy_file without options refuses to overwrite an existing file. A test therefore calls this
    // before addDefault or addCompressor.
    ASSERT_FALSE(std::filesystem::exists(FilterRegistryFile()));
    std::filesystem::copy_file(registered, FilterRegistryFile());
  }

  // Holds copies of the texts, because list() frees the engine's record before it returns.
  struct Listed {
    int index;
    std::string display, name;
  };
  // get 2500 or 2600 into a zeroed list of the tool's size.
  std::vector<Listed> list(int id, HRESULT* result = nullptr)
  {
    // The caller supplies this record and the engine fills it in place, unlike the format list,
    // the pages and the settings blocks, which the engine allocates. Zeroing it means that a
    // failed call which writes nothing leaves a count of 0, and the loop below reads no entries.
    auto* l = static_cast<KVCodecList*>(std::calloc(1, 128408));
    const HRESULT hr = engine->get_Setting(id, &l);
    if (result) *result = hr;
    EXPECT_EQ(hr, S_OK);
    std::vector<Listed> out;
    for (int i = 0; i < l->count; ++i)
      out.push_back({l->entries[i].index, l->entries[i].displayName, l->entries[i].friendlyName});
    std::free(l);
    return out;
  }
  std::string displayOf(int id, const std::string& name)
  {
    // The first entry with that name wins, and the lookup makes a fresh listing each time, so a
    // filter added a moment ago is found. If the name is missing the failure is recorded, but the
    // test carries on with an empty text.
    for (const Listed& l : list(id))
      if (l.name == name) return l.display;
    ADD_FAILURE() << "not listed: " << name;
    return std::string();
  }
  HRESULT selectVideo(const std::string& name)
  {
    // Looking up the display text lists setting 2500, and that listing alone already deletes the
    // stored settings blocks. A test that wants to keep its blocks puts them after selecting the
    // compressor. The string is not const because put_Setting is given a writable pointer.
    std::string display = displayOf(2500, name);
    return engine->put_Setting(1400, display.data());
  }
  HRESULT selectAudio(const std::string& name)
  {
    std::string display = displayOf(2600, name);
    return engine->put_Setting(1410, display.data());
  }
  // The list that comes back is a copy owned by the caller, who gives it to KVFreeAudioFormatList.
  // When the call is expected to fail, the result is normally the nullptr set here.
  KVAudioFormatList* formats(HRESULT expect = S_OK)
  {
    KVAudioFormatList* l = nullptr;
    EXPECT_EQ(engine->get_Setting(2601, &l), expect);
    return l;
  }

  std::string dir;
  std::unique_ptr<KVCaptureEngine> engine;
  KVCaptureEngineImpl* impl = nullptr;
  KVCodecSet* codecs = nullptr;
  std::vector<Guid> classes;
  std::vector<std::pair<DeviceCategory, std::string>> categoryNames;
};

// Makes a new instance on each binding, so no state carries over between selections. A test that
// has to reach into the bound instance writes its own maker and keeps the pointer.
ClassMaker makeStandIn(unsigned answers)
{
  return [answers] { return std::make_shared<StandIn>(answers); };
}

// Searching backwards from position 0 can match only at the very start, so this is a test for a
// prefix and does not scan the rest of the string.
std::vector<std::string> namesOf(const std::vector<std::string>& all, const std::string& prefix)
{
  std::vector<std::string> out;
  for (const std::string& s : all)
    if (s.rfind(prefix, 0) == 0) out.push_back(s);
  return out;
}

// --- the lists -------------------------------------------------------------------------------

TEST_F(Codecs, TheVideoListHasTheOutsideEncodersOfTheDefaultCategoryThenTheVideoCompressors)
{
  // Two of these four must not appear: one name is unrelated, and "Korvessa MPEG Encoder 2" only
  // begins like a recognised name. This shows that the whole name is compared.
  addDefault("Some Other Filter", makeStandIn(0));
  addDefault("Korvessa DV Video Encoder", makeStandIn(0));
  addDefault("Korvessa MPEG Encoder 2", makeStandIn(kMpegEncoder));
  addDefault("Korvessa MPEG Encoder", makeStandIn(kMpegEncoder));
  // A compressor whose friendly name cannot be read is left out.
  addCompressor(DeviceCategory::VideoCompressor, "", [] { return std::make_shared<Plain>(); });

  const auto video = list(2500);
  const auto compressors = EnumerateCategory(DeviceCategory::VideoCompressor);
  // Two recognised encoders, plus the category without its one unreadable entry. That entry stands
  // first in the category, which explains the index shift below: video[2] is compressors[1],
  // video[3] is compressors[2], and so on.
  ASSERT_EQ(video.size(), 2 + compressors.size() - 1);
  EXPECT_EQ(video[0].name, "Korvessa DV Video Encoder");
  EXPECT_EQ(video[1].name, "Korvessa MPEG Encoder");
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(video[i].index, int(i));
    if (i >= 2) {
      EXPECT_EQ(video[i].name, compressors[i - 2 + 1].friendlyName);
      EXPECT_EQ(video[i].display, compressors[i - 2 + 1].displayName);
    }
  }
  // Every display text binds again.
  IMoniker* m = nullptr;
  ASSERT_EQ(MkParseDisplayName(video[1].display, &m), S_OK);
  m->Release();

  const auto audio = list(2600);
  const auto audioCompressors = EnumerateCategory(DeviceCategory::AudioCompressor);
  // The audio list is its category and nothing more. The encoders added to the default category
  // above do not show up in it.
  ASSERT_EQ(audio.size(), audioCompressors.size());
  for (size_t i = 0; i < audio.size(); ++i) EXPECT_EQ(audio[i].name, audioCompressors[i].friendlyName);
}

TEST_F(Codecs, ListsStopAtTheirRoomAndCutNamesAtACharacterBoundary)
{
  // 78 bytes of ASCII, then a two-byte character across the 79-byte limit.
  const std::string longName = std::string(78, 'n') + "\xC3\xA9" + "tail";
  addCompressor(DeviceCategory::VideoCompressor, longName, [] { return std::make_shared<Plain>(); });
  // Together with the long name this registers 121 compressors, more than the 100 the list holds.
  // Entry 0 is the long name and entry k is Filler k-1, so the last one, entry 99, is "Filler 98".
  for (int i = 0; i < 120; ++i)
    addCompressor(DeviceCategory::VideoCompressor, "Filler " + std::to_string(i),
                  [] { return std::make_shared<Plain>(); });
  const auto video = list(2500);
  ASSERT_EQ(video.size(), 100u);
  // Cutting after 79 bytes would keep the first half of the two-byte character, so the cut moves
  // back to 78.
  EXPECT_EQ(video[0].name, std::string(78, 'n'));
  EXPECT_EQ(video[99].name, "Filler 98");

  // A record missing is refused.
  KVCodecList* none = nullptr;
  // There are two ways to pass no record, a pointer to a null pointer and no pointer at all, and
  // both are refused.
  EXPECT_EQ(engine->get_Setting(2500, &none), E_INVALIDARG);
  EXPECT_EQ(engine->get_Setting(2600, nullptr), E_INVALIDARG);
}

// --- video compressor selection ------------------------------------------------------------------

TEST_F(Codecs, VideoCompressorSelectionSetsTheOutputFlagsAndParameter80)
{
  addDefault("Korvessa MPEG Encoder", makeStandIn(kMpegEncoder));
  addDefault("Korvessa DV Video Encoder", makeStandIn(0));
  addCompressor(DeviceCategory::VideoCompressor, "Korvessa DV Codec2.2.1", [] { return std::make_shared<Plain>(); });
  auto capture = std::make_shared<Plain>();
  struct Case {
    const char* name;
    bool videoFilter, audioFilter, deviceDV;
    bool mpeg, dv;
    std::vector<std::string> calls;
  };
  // With a video filter the video side gets 1 and the audio side 2. Without one the values are
  // swapped, whether there is an audio filter or only a DV device. "DV Video Encoder" and "Motion
  // JPEG Compressor" are not added here, so they have to be in the system's own list. The rows run
  // on one engine, so each selection must also clear what the previous row had set.
  const Case cases[] = {
      {"Korvessa MPEG Encoder", true, false, false, true, false, {"video.SetParam 80=1", "audio.SetParam 80=2"}},
      {"Korvessa MPEG Encoder", false, true, false, true, false, {"video.SetParam 80=2", "audio.SetParam 80=1"}},
      {"Korvessa MPEG Encoder", false, false, true, true, false, {"video.SetParam 80=2", "audio.SetParam 80=1"}},
      {"Korvessa DV Video Encoder", true, true, false, false, true, {}},
      {"DV Video Encoder", true, true, false, false, true, {}},
      {"Korvessa DV Codec2.2.1", false, false, false, false, true, {}},
      // Any other compressor clears the DV output, even of a DV device.
      {"Motion JPEG Compressor", true, true, true, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.videoFilter ? " video" : "") + (c.audioFilter ? " audio" : "") +
                 (c.deviceDV ? " dv" : ""));
    impl->videoFilter = c.videoFilter ? capture.get() : nullptr;
    impl->audioFilter = c.audioFilter ? capture.get() : nullptr;
    impl->deviceDV = c.deviceDV;
    g_calls.clear();
    ASSERT_EQ(selectVideo(c.name), S_OK);
    EXPECT_TRUE(codecs->videoCompressor);
    EXPECT_EQ(impl->mpegOutput.load(), c.mpeg);
    EXPECT_EQ(codecs->mpegEncoder, c.mpeg);
    EXPECT_EQ(impl->dvOutput.load(), c.dv);
    EXPECT_EQ(namesOf(g_calls, ""), c.calls);
  }
  // Selecting none: the output is the device's again.
  impl->deviceDV = true;
  EXPECT_EQ(engine->put_Setting(1400, nullptr), S_OK);
  EXPECT_FALSE(codecs->videoCompressor);
  EXPECT_TRUE(impl->dvOutput);
  EXPECT_FALSE(impl->mpegOutput);
  // capture is a local and is gone before TearDown destroys the engine, so the borrowed pointers
  // have to be cleared here, or the engine would be left with pointers to a dead filter.
  impl->videoFilter = impl->audioFilter = nullptr;
}

TEST_F(Codecs, TheSystemsOwnMpegEncoderIsAnOrdinaryCompressor)
{
  registerEncoders();
  const auto video = list(2500);
  bool found = false;
  for (const Listed& l : video) found |= l.name == "Korvessa MPEG Video Encoder";
  EXPECT_TRUE(found);
  ASSERT_EQ(selectVideo("Korvessa MPEG Video Encoder"), S_OK);
  EXPECT_FALSE(codecs->mpegEncoder);
  EXPECT_FALSE(impl->mpegOutput);
  // Parameter 80 is left at the filter's own 0.
  void* p = nullptr;
  ASSERT_EQ(codecs->videoCompressor->QueryInterface(IID_IMpegVideoEncoderParams, &p), S_OK);
  auto* params = static_cast<IMpegVideoEncoderParams*>(p);
  // Starts at -1, so that the 0 expected below must have been written by the filter.
  int32_t page = -1;
  EXPECT_EQ(params->GetParam(80, &page), S_OK);
  EXPECT_EQ(page, 0);
  params->Release();

  // Its pages (get 2501, 2502) and its settings block (get 2700); the
  // blocks only the outside encoder has are missing.
  EXPECT_EQ(engine->get_Setting(2501, nullptr), S_OK);
  KVPropertyPages* pages = nullptr;
  ASSERT_EQ(engine->get_Setting(2502, &pages), S_OK);
  ASSERT_TRUE(pages);
  EXPECT_EQ(pages->filter, codecs->videoCompressor);
  ASSERT_EQ(pages->count, 2);
  EXPECT_EQ(pages->pages[0], klmpenc::CLSID_MpegVideoEncoderBasePage);
  EXPECT_EQ(pages->pages[1], klmpenc::CLSID_MpegVideoEncoderAdvancedPage);
  // The array of page ids is a block of its own, and its address is in the record, so it is freed
  // before the record.
  std::free(pages->pages);
  std::free(pages);
  uint8_t* block = nullptr;
  ASSERT_EQ(engine->get_Setting(2700, &block), S_OK);
  ASSERT_TRUE(block);
  // The reference is read straight from the filter's own interface, so the comparison shows that
  // get 2700 passes the block on unchanged, without fixing what the encoder's settings are.
  std::vector<uint8_t> direct(877);
  ASSERT_EQ(codecs->videoCompressor->QueryInterface(IID_IMpegVideoEncoderSettings, &p), S_OK);
  static_cast<IMpegVideoEncoderSettings*>(p)->GetSettings(direct.data());
  static_cast<IMpegVideoEncoderSettings*>(p)->Release();
  EXPECT_EQ(std::vector<uint8_t>(block, block + 877), direct);
  std::free(block);
  EXPECT_EQ(engine->get_Setting(2710, &block), E_NOINTERFACE);
  EXPECT_EQ(engine->get_Setting(2720, &block), E_NOINTERFACE);
}

TEST_F(Codecs, ACompressorThatCannotBeBoundLeavesNoneSelected)
{
  // The maker returns no object, so the encoder is registered and listed, and only the binding
  // fails.
  addDefault("Korvessa MPEG Encoder", [] { return std::shared_ptr<Unknown>(); });
  // A working compressor is selected first, so that the failing selection has something to drop.
  // This selection also turned the DV output off, so finding it on further down shows that the
  // failure recomputed the output from the device.
  ASSERT_EQ(selectVideo("Motion JPEG Compressor"), S_OK);
  impl->deviceDV = true;
  EXPECT_EQ(selectVideo("Korvessa MPEG Encoder"), KVE_VIDEO_COMPRESSOR);
  EXPECT_FALSE(codecs->videoCompressor);
  EXPECT_FALSE(codecs->videoMoniker);
  EXPECT_FALSE(codecs->mpegEncoder);
  EXPECT_FALSE(impl->mpegOutput);
  EXPECT_TRUE(impl->dvOutput);
  // This text cannot be parsed at all and gives KVE_BAD_MONIKER, whereas a text that parses but
  // cannot be bound gives the error of the compressor's kind.
  char bad[] = "@nothing:here";
  EXPECT_EQ(engine->put_Setting(1400, bad), KVE_BAD_MONIKER);
  EXPECT_EQ(engine->put_Setting(1410, bad), KVE_BAD_MONIKER);
  addCompressor(DeviceCategory::AudioCompressor, "Unbindable Sound", [] { return FilterPtr(); });
  EXPECT_EQ(selectAudio("Unbindable Sound"), KVE_AUDIO_COMPRESSOR);
  EXPECT_FALSE(codecs->audioCompressor);
}

// --- stored blocks, pages and dialogs ---------------------------------------------------------

TEST_F(Codecs, SettingsBlocksAreReadFromTheSelectedCompressorAndStored)
{
  std::shared_ptr<StandIn> made;
  // The maker keeps the instance so the test can make it fail later. It refers to a local of the
  // test but stays registered until TearDown, so nothing may bind this encoder after the test body
  // has ended.
  addDefault("Korvessa MPEG Encoder", [&made] {
    made = std::make_shared<StandIn>(kMpegEncoder);
    return made;
  });
  // The last array is two 32-bit numbers with the low byte first, 1 and then 2, which is how put
  // 1501 is read back further down.
  uint8_t video[877], audio[36], extra[108], two[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  fill(video, 877, 9), fill(audio, 36, 8), fill(extra, 108, 7);
  // Without a video compressor the video block and put 1501 have nowhere to go.
  EXPECT_EQ(engine->put_Setting(1500, video), E_NOINTERFACE);
  EXPECT_EQ(engine->put_Setting(1501, two), E_NOINTERFACE);
  uint8_t* block = nullptr;
  for (int id : {2700, 2710, 2720}) EXPECT_EQ(engine->get_Setting(id, &block), E_NOINTERFACE);

  ASSERT_EQ(selectVideo("Korvessa MPEG Encoder"), S_OK);
  struct Read {
    int id;
    int bytes;
    uint8_t seed;
    const char* call;
  };
  for (const Read& r : {Read{2700, 877, 1, "video.GetSettings"}, Read{2710, 36, 2, "audio.GetSettings"},
                        Read{2720, 108, 3, "extra.GetSettings"}}) {
    SCOPED_TRACE(r.id);
    g_calls.clear();
    block = nullptr;
    // Exactly the block's size on the C heap: the sanitizer sees any overrun.
    ASSERT_EQ(engine->get_Setting(r.id, &block), S_OK);
    std::vector<uint8_t> want(size_t(r.bytes));
    fill(want.data(), r.bytes, r.seed);
    EXPECT_EQ(std::vector<uint8_t>(block, block + r.bytes), want);
    // Each setting asks exactly one interface, once. Reading one block must not touch the other
    // two.
    EXPECT_EQ(g_calls, std::vector<std::string>{r.call});
    std::free(block);
  }
  // A failed read must hand out nothing: the pointer stays null, so the caller has no block to
  // free.
  made->extra().failGet = true;
  block = nullptr;
  EXPECT_EQ(engine->get_Setting(2720, &block), E_FAIL);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(engine->get_Setting(2700, nullptr), E_INVALIDARG);

  auto* v = static_cast<uint8_t*>(std::malloc(877));
  auto* a = static_cast<uint8_t*>(std::malloc(36));
  auto* e = static_cast<uint8_t*>(std::malloc(108));
  auto* t = static_cast<uint8_t*>(std::malloc(8));
  std::memcpy(v, video, 877), std::memcpy(a, audio, 36), std::memcpy(e, extra, 108), std::memcpy(t, two, 8);
  EXPECT_EQ(engine->put_Setting(1500, v), S_OK);
  EXPECT_EQ(engine->put_Setting(1501, t), S_OK);
  EXPECT_EQ(engine->put_Setting(1510, a), S_OK);
  EXPECT_EQ(engine->put_Setting(1520, e), S_OK);
  // The blocks are freed before the stored ones are compared, so the engine must have copied them.
  // Their exact heap sizes also let a sanitizer notice a put that reads too far.
  std::free(v), std::free(a), std::free(e), std::free(t);
  EXPECT_EQ(codecs->videoSettings, std::vector<uint8_t>(video, video + 877));
  EXPECT_EQ(codecs->audioSettings, std::vector<uint8_t>(audio, audio + 36));
  EXPECT_EQ(codecs->extraSettings, std::vector<uint8_t>(extra, extra + 108));
  EXPECT_EQ(codecs->put1501[0], 1);
  EXPECT_EQ(codecs->put1501[1], 2);
  for (int id : {1500, 1501, 1510, 1520}) EXPECT_EQ(engine->put_Setting(id, nullptr), E_INVALIDARG) << id;
  // The pointer passed is a real block, so the refusal comes from the setting's number and not
  // from a missing argument.
  for (int id : {1502, 1511, 1512, 1521}) EXPECT_EQ(engine->put_Setting(id, video), E_NOTIMPL) << id;
  for (int id : {2701, 2702, 2711, 2712, 2721}) EXPECT_EQ(engine->get_Setting(id, &block), E_NOTIMPL) << id;

  // Listing the video compressors deletes the stored blocks, and so does a
  // new selection.
  list(2500);
  EXPECT_TRUE(codecs->videoSettings.empty());
  EXPECT_TRUE(codecs->audioSettings.empty());
  EXPECT_TRUE(codecs->extraSettings.empty());
  EXPECT_EQ(engine->put_Setting(1510, audio), S_OK);
  ASSERT_EQ(selectVideo("Motion JPEG Compressor"), S_OK);
  EXPECT_TRUE(codecs->audioSettings.empty());
}

TEST_F(Codecs, PagesOrAConfigurationDialogOfTheVideoCompressor)
{
  addCompressor(DeviceCategory::VideoCompressor, "Dialog Compressor",
                [] { return std::make_shared<StandIn>(kDialog); });
  // Get 2501 has four answers across these tests: E_NOINTERFACE with no compressor, S_OK for one
  // with pages, KVE_CONFIG_DIALOG for one with only a dialog, and S_FALSE for one with neither.
  EXPECT_EQ(engine->get_Setting(2501, nullptr), E_NOINTERFACE);
  uintptr_t window = 0x4711;
  EXPECT_EQ(engine->put_Setting(1401, &window), E_NOINTERFACE);

  ASSERT_EQ(selectVideo("Dialog Compressor"), S_OK);
  g_calls.clear();
  EXPECT_EQ(engine->get_Setting(2501, nullptr), KVE_CONFIG_DIALOG);
  EXPECT_EQ(engine->put_Setting(1401, &window), S_OK);
  EXPECT_EQ(engine->put_Setting(1401, nullptr), E_INVALIDARG);
  // Get 2501 asks with dialog 4 and no owner, and put 1401 opens dialog 1 on the given window.
  // Putting a null pointer was refused before it reached the compressor, so there is no third
  // call.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"ShowDialog 4 0", "ShowDialog 1 18193"}));
  KVPropertyPages* pages = nullptr;
  EXPECT_EQ(engine->get_Setting(2502, &pages), E_NOINTERFACE);

  // A compressor over libavcodec has neither.
  ASSERT_EQ(selectVideo("Motion JPEG Compressor"), S_OK);
  EXPECT_EQ(engine->get_Setting(2501, nullptr), S_FALSE);
  EXPECT_EQ(engine->put_Setting(1401, &window), E_NOINTERFACE);
}

// --- the audio compressor ----------------------------------------------------------------------

TEST_F(Codecs, TheAudioFormatListOfALibavcodecCompressor)
{
  ASSERT_EQ(selectAudio("IMA ADPCM"), S_OK);
  KVAudioFormatList* l = formats();
  ASSERT_TRUE(l);
  const uint32_t rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
  // Seven rates in mono and stereo make 14 entries, with the two channel counts of a rate side by
  // side. Entry 5, for example, has rate index 5 / 2 = 2, which is 16000, and 5 % 2 + 1 = 2
  // channels.
  ASSERT_EQ(l->count, 14);
  for (int i = 0; i < l->count; ++i) {
    SCOPED_TRACE(i);
    const KVAudioFormatEntry& e = l->entries[i];
    EXPECT_EQ(e.mediaType.majorType, 3);
    EXPECT_EQ(e.mediaType.formatType, 6);
    EXPECT_EQ(e.mediaType.subtype, 0) << "IMA ADPCM has no index of its own";
    ASSERT_EQ(e.mediaType.formatSize, sizeof(WaveFormatEx));
    WaveFormatEx wf;
    // Copied out because the format is stored as plain bytes and need not be aligned for the
    // structure.
    std::memcpy(&wf, e.mediaType.format, sizeof wf);
    EXPECT_EQ(wf.wFormatTag, 0x11);
    EXPECT_EQ(wf.nSamplesPerSec, rates[i / 2]);
    EXPECT_EQ(wf.nChannels, i % 2 + 1);
    EXPECT_EQ(e.caps.minimumChannels, uint32_t(i % 2 + 1));
    EXPECT_EQ(e.caps.maximumChannels, uint32_t(i % 2 + 1));
    EXPECT_EQ(e.caps.minimumBitsPerSample, 16u);
    EXPECT_EQ(e.caps.minimumSampleFrequency, rates[i / 2]);
    EXPECT_EQ(e.caps.maximumSampleFrequency, rates[i / 2]);
  }
  // The copy is the caller's: its blocks are its own.
  EXPECT_NE(l->entries[0].mediaType.format, codecs->audioFormats->entries[0].mediaType.format);
  KVFreeAudioFormatList(l);
  int32_t* chosen = nullptr;
  ASSERT_EQ(engine->get_Setting(2603, &chosen), S_OK);
  // Selecting a compressor chooses its first format until put 1412 names another.
  EXPECT_EQ(*chosen, 0);
  std::free(chosen);

  // Selecting none drops the list.
  EXPECT_EQ(engine->put_Setting(1410, nullptr), S_OK);
  EXPECT_FALSE(codecs->audioCompressor);
  EXPECT_EQ(formats(E_FAIL), nullptr);
}

TEST_F(Codecs, AudioCompressorsWhoseFormatsCannotAllBeRead)
{
  // Has to come before the first addCompressor, because it requires that the test has no registry
  // file yet.
  registerEncoders();
  const Guid none = FORMAT_None;
  struct Case {
    const char* name;
    std::vector<Capability> caps;
    int size;
    HRESULT result;
    int listed; // -1: no list
  };
  // The first case is refused for its record size alone and leaves an empty list. In the second,
  // the video entry at index 2 ends the reading with S_FALSE, so two entries are kept and the 8000
  // Hz one after it is not reached. In the third, the entry without a format block ends it too,
  // but with S_OK. With no formats at all there is no list.
  const Case cases[] = {
      {"Odd Records", {{MEDIATYPE_Audio, FORMAT_WaveFormatEx, 44100, 2}}, 40, S_FALSE, 0},
      {"Ends With Video",
       {{MEDIATYPE_Audio, FORMAT_WaveFormatEx, 44100, 2},
        {MEDIATYPE_Audio, FORMAT_WaveFormatEx, 48000, 1},
        {MEDIATYPE_Video, FORMAT_VideoInfo, 0, 0},
        {MEDIATYPE_Audio, FORMAT_WaveFormatEx, 8000, 1}},
       52,
       S_FALSE,
       2},
      {"Ends Without Block",
       {{MEDIATYPE_Audio, FORMAT_WaveFormatEx, 32000, 2}, {MEDIATYPE_Audio, none, 8000, 1}},
       52,
       S_OK,
       1},
      {"No Formats", {}, 52, E_FAIL, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied for the factory, which captures by value because it stays registered until TearDown,
    // long after this loop's variables are gone.
    auto caps = c.caps;
    const int size = c.size;
    addCompressor(DeviceCategory::AudioCompressor, c.name,
                  [caps, size] { return std::make_shared<CapsCompressor>(caps, size); });
    EXPECT_EQ(selectAudio(c.name), c.result);
    EXPECT_TRUE(codecs->audioCompressor) << "stays selected";
    KVAudioFormatList* l = formats(c.listed < 0 ? E_FAIL : S_OK);
    if (c.listed >= 0) {
      ASSERT_TRUE(l);
      EXPECT_EQ(l->count, c.listed);
    }
    // In the last case this passes null, which KVFreeAudioFormatList has to accept.
    KVFreeAudioFormatList(l);
  }
  // This system's MPEG audio encoder has no stream configuration.
  EXPECT_EQ(selectAudio("Korvessa MPEG Audio Encoder"), E_FAIL);
  EXPECT_TRUE(codecs->audioCompressor);
  EXPECT_FALSE(codecs->audioFormats);
}

TEST_F(Codecs, TheChosenFormatOfAFreshInstanceMakesTheFileSound)
{
  ASSERT_EQ(selectAudio("IMA ADPCM"), S_OK);
  KVAudioFormatList* l = formats();
  ASSERT_TRUE(l);
  int index = -1;
  for (int i = 0; i < l->count; ++i) {
    WaveFormatEx wf;
    std::memcpy(&wf, l->entries[i].mediaType.format, sizeof wf);
    // This is entry 6, since 22050 is the fourth rate and mono comes first. It is not 0, so
    // reading back the choice can be told from the state right after selection.
    if (wf.nSamplesPerSec == 22050 && wf.nChannels == 1) index = i;
  }
  ASSERT_GE(index, 0);
  // The old instance is held by an additional reference across the change. Otherwise it could be
  // destroyed and the new one be given the same address, and comparing the pointers would prove
  // nothing.
  IBaseFilter* old = codecs->audioCompressor;
  old->AddRef();
  ASSERT_EQ(engine->put_Setting(1412, &index), S_OK);
  EXPECT_NE(codecs->audioCompressor, old) << "a fresh instance";
  old->Release();
  int32_t* chosen = nullptr;
  ASSERT_EQ(engine->get_Setting(2603, &chosen), S_OK);
  EXPECT_EQ(*chosen, index);
  std::free(chosen);

  // As the capture graph does: the sound into the compressor, the chosen
  // format (its subtype from the compressor's own) on its output, then on
  // into the file.
  FilterGraph* graph = impl->graph;
  // The source is 48000 Hz stereo while the chosen format is 22050 Hz mono, so the file can only
  // come out right if the compressor's output really follows the chosen format.
  auto source = std::make_shared<PcmSource>(48000, 2, 16);
  ASSERT_EQ(graph->AddFilter(source, "Sound"), S_OK);
  ASSERT_EQ(graph->AddFilter(codecs->audioCompressor, "Audio_Compressor"), S_OK);
  ASSERT_EQ(graph->ConnectDirect(source->GetPin(0), codecs->audioCompressor->GetPin(0), nullptr), S_OK);
  MediaType mt, current;
  ASSERT_EQ(KVMediaTypeFromRecord(&l->entries[index].mediaType, &mt), S_OK);
  ASSERT_TRUE(codecs->audioConfig);
  ASSERT_EQ(codecs->audioConfig->GetFormat(&current), S_OK);
  // The record carries subtype 0 for this codec, so the type made from it may have no subtype, and
  // it is taken from the compressor's current format.
  if (mt.subtype.isNull()) mt.subtype = current.subtype;
  ASSERT_EQ(codecs->audioConfig->SetFormat(mt), S_OK);
  KVFreeAudioFormatList(l);
  const std::string file = dir + "/sound.avi";
  FilterPtr mux;
  ASSERT_EQ(impl->builder->SetOutputFileName(MEDIASUBTYPE_Avi, file, &mux), S_OK);
  ASSERT_EQ(impl->builder->RenderStream(codecs->audioCompressor, nullptr, mux.get()), S_OK);
  ASSERT_EQ(graph->Run(), S_OK);
  // One second of a 440 Hz tone, in the source's pieces.
  std::vector<int16_t> pcm(48000 * 2);
  // The halved index is a whole-number division, so samples 0 and 1 are both frame 0 and the two
  // channels carry the same tone.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(8000 * std::sin(2 * M_PI * 440 * double(i / 2) / 48000));
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  // One second is 48000 * 2 * 2 = 192000 bytes, so pieces of 9600 bytes are 50 ms each and there
  // are 20 of them. The minimum would shorten a last piece that is not full.
  for (long at = 0, total = long(pcm.size() * 2); at < total; at += 9600)
    ASSERT_EQ(source->Update(bytes + at, std::min(9600L, total - at)), S_OK);
  // The end of the stream is sent before the graph stops, so that what the compressor still holds
  // can reach the file before it is read below.
  ASSERT_EQ(source->SendEndOfStream(), S_OK);
  graph->Stop();
  EXPECT_EQ(AviMuxState(mux.get()), 2);

  // The file is judged by an outside reader, so an error shared by this system's own writer and
  // reader would not go unnoticed.
  const std::string probe = command::run("ffprobe -v error -select_streams a:0 -show_entries "
                                         "stream=codec_name,sample_rate,channels:format=duration -of default=nw=1 " +
                                         command::quoted(file));
  EXPECT_NE(probe.find("codec_name=adpcm_ima_wav"), std::string::npos) << probe;
  EXPECT_NE(probe.find("sample_rate=22050"), std::string::npos) << probe;
  EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
  const auto at = probe.find("duration=");
  ASSERT_NE(at, std::string::npos) << probe;
  // The 9 skips the text "duration=". The length has some tolerance because ADPCM is written in
  // whole blocks and need not end exactly at one second.
  EXPECT_NEAR(std::stod(probe.substr(at + 9)), 1.0, 0.1) << probe;
}

TEST_F(Codecs, AFreshInstanceThatCannotBeBoundLeavesNoAudioCompressor)
{
  int index = 0;
  // With no audio compressor selected there is nothing to bind afresh, and a valid index gives the
  // same error as a binding that fails.
  EXPECT_EQ(engine->put_Setting(1412, &index), KVE_AUDIO_COMPRESSOR);
  EXPECT_EQ(engine->put_Setting(1412, nullptr), E_INVALIDARG);
  // The factory reads this flag at each binding, so the same entry binds when it is selected and
  // fails when put 1412 asks for a new instance. The old instance is not kept as a fallback: the
  // compressor, its moniker and the format list are all gone afterwards.
  bool bindable = true;
  addCompressor(DeviceCategory::AudioCompressor, "Fickle Sound", [&bindable] {
    return bindable ? FilterPtr(std::make_shared<CapsCompressor>(
                          std::vector<Capability>{{MEDIATYPE_Audio, FORMAT_WaveFormatEx, 8000, 1}}, 52))
                    : FilterPtr();
  });
  ASSERT_EQ(selectAudio("Fickle Sound"), S_OK);
  bindable = false;
  EXPECT_EQ(engine->put_Setting(1412, &index), KVE_AUDIO_COMPRESSOR);
  EXPECT_FALSE(codecs->audioCompressor);
  EXPECT_FALSE(codecs->audioMoniker);
  EXPECT_EQ(formats(E_FAIL), nullptr);
}

TEST_F(Codecs, TheEnginesTeardownMayReleaseTheCompressorsFirst)
{
  // The engine takes the compressors out of its graph and releases them
  // before the compressor side goes: nothing the side still holds may
  // reach into them then.
  ASSERT_EQ(selectVideo("Motion JPEG Compressor"), S_OK);
  ASSERT_EQ(selectAudio("IMA ADPCM"), S_OK);
  // This interface belongs to the audio compressor released below, and it is left set on purpose:
  // it is the pointer the teardown must not follow.
  ASSERT_TRUE(codecs->audioConfig);
  for (IBaseFilter** c : {&codecs->videoCompressor, &codecs->audioCompressor}) {
    (*c)->Release();
    *c = nullptr;
  }
  // The check is that this does not crash or touch freed memory. impl and codecs are invalid from
  // here on, and TearDown finds the engine already gone.
  engine.reset();
}

} // namespace
