// The MPEG video encoder filter without real pictures: input rules, frame
// rates and types, sizes, settings and parameters, persistence, and the
// shared resource lookup and settings file.
#include "encresource.h"
#include "pictpress.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace enctest;

namespace {

// The subtype most tests here connect with; the choice of frame type, rate and size does not
// depend on it.
const Guid kYUY2 = fourccGuid(fourcc("YUY2"));

// A fresh encoder alone in its graph for each test. connect() makes the input and connectOutput()
// the output, so a test can stop at the state it needs. The graph is declared first and therefore
// destroyed last, after the fixture's own references to encoder, source and sink are dropped.
class Pictpress : public ::testing::Test {
protected:
  void SetUp() override
  {
    encoder = makePictpress();
    // A failed ASSERT in SetUp keeps the test body from running, so the tests may use the encoder
    // without checking it.
    ASSERT_TRUE(encoder) << "bin/filters/pictpress.so";
    graph.AddFilter(encoder, "encoder");
  }
  // Connects a YUY2 source of that size and time per frame.
  HRESULT connect(int width, int height, int64_t timePerFrame = 400000)
  {
    // Replaces the member, so a test that connects more than once must take the earlier source out
    // of the graph first, or the encoder's input pin would still be taken.
    source = std::make_shared<PushSource>(videoType(kYUY2, width, height, 16, 0, timePerFrame, 0));
    graph.AddFilter(source, "source");
    return graph.ConnectDirect(source->pin(), encoder->GetPin(0), nullptr);
  }
  // ASSERT needs a function returning void. A failure leaves this helper but not the calling test.
  void connectOutput()
  {
    sink = std::make_shared<MemorySink>();
    graph.AddFilter(sink, "sink");
    ASSERT_EQ(graph.ConnectDirect(encoder->GetPin(1), sink->pin(), nullptr), S_OK);
  }
  // Returns a copy of the encoder's settings record. Tests read 32-bit values from it by byte
  // offset: the rate code at 52, the encoded width at 408, the width and height after any limit at
  // 869 and 873. EXPECT is used because ASSERT cannot stand in a function that returns a value.
  std::vector<uint8_t> settings()
  {
    std::vector<uint8_t> r(kVideoSettingsSize);
    EXPECT_EQ(settingsOf()->GetSettings(r.data()), S_OK);
    return r;
  }
  // Asks the encoder for the interface at each call. In settingsOf()->X() the temporary reference
  // lives until the end of the full expression, long enough for the call.
  Ref<IMpegVideoEncoderSettings> settingsOf() { return {encoder.get(), IID_IMpegVideoEncoderSettings}; }
  Ref<IMpegVideoEncoderParams> paramsOf() { return {encoder.get(), IID_IMpegVideoEncoderParams}; }

  FilterGraph graph;
  FilterPtr encoder;
  std::shared_ptr<PushSource> source;
  std::shared_ptr<MemorySink> sink;
};

} // namespace

// QueryAccept is asked on the unconnected pin, so no source is needed. A type is taken if its
// subtype is known or, failing that, if the compression code in its format is.
TEST_F(Pictpress, InputTypesBySubtypeOrCompressionCode)
{
  struct Case {
    Guid subtype;
    uint32_t compression;
    bool taken;
  };
  // A subtype the encoder does not know, so that the rows using it are decided by the compression
  // code alone.
  const Guid other = fourccGuid(fourcc("ABCD"));
  const Case cases[] = {
      {MEDIASUBTYPE_RGB24, 0, true},   {MEDIASUBTYPE_RGB32, 0, true},  {kYUY2, 0, true},
      {fourccGuid(fourcc("YV12")), 0, true}, {MEDIASUBTYPE_UYVY, 0, true}, {fourccGuid(fourcc("IYUV")), 0, true},
      {other, fourcc("Y422"), true},   {other, fourcc("UYNV"), true},  {other, fourcc("YUNV"), true},
      {other, fourcc("YUYV"), true},   {other, fourcc("IYUV"), true},  {other, fourcc("I420"), true},
      {other, fourcc("YV12"), true},   {other, fourcc("YUY2"), true},  {other, fourcc("UYVY"), true},
      {other, 0, false},               {other, fourcc("MJPG"), false},
  };
  Pin* in = encoder->GetPin(0);
  for (const Case& c : cases) {
    const MediaType mt = videoType(c.subtype, 352, 288, 16, c.compression, 400000, 0);
    EXPECT_EQ(in->QueryAccept(mt), c.taken ? S_OK : S_FALSE) << GuidText(c.subtype) << " " << std::hex << c.compression;
  }
  MediaType audio = videoType(kYUY2, 352, 288, 16, 0, 400000, 0);
  // A good subtype does not help under the wrong major type.
  audio.majortype = MEDIATYPE_Audio;
  EXPECT_EQ(in->QueryAccept(audio), S_FALSE);
  // With an unknown subtype and no format block there is no compression code to fall back on; the
  // answer must still be a plain S_FALSE.
  MediaType noFormat;
  noFormat.majortype = MEDIATYPE_Video;
  noFormat.subtype = other;
  EXPECT_EQ(in->QueryAccept(noFormat), S_FALSE);
}

// Times are in units of 100 ns, so 400000 is 25 frames a second, code 3, and 333667 is 29.97, code
// 4. A time of 0 gives no rate and the height decides: 576 lines give code 3 and PAL, 480 or 240
// give code 4 without it. 142857 is 70 frames a second, which has no code, so the code is 0 while
// PAL still comes out as 1 at 576 lines.
TEST_F(Pictpress, FrameRateCodesAndPalFlags)
{
  struct Case {
    int64_t timePerFrame;
    int height;
    int32_t code, pal;
  };
  const Case cases[] = {
      {333667, 576, 4, 0}, {400000, 576, 3, 1}, {166833, 576, 7, 0}, {142857, 576, 0, 1}, {200000, 576, 6, 1},
      {0, 480, 4, 0},      {0, 576, 3, 1},      {0, 240, 4, 0},      {417083, 576, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.timePerFrame << " " << c.height);
    // Frees the input pin for the next source. In the first round the pointer is still null and
    // the result is not looked at.
    graph.RemoveFilter(source.get());
    ASSERT_EQ(connect(352, c.height, c.timePerFrame), S_OK);
    const auto r = settings();
    EXPECT_EQ(intAt(r.data(), 52), c.code) << "the input's rate, also after the reset to the defaults";
    int32_t pal = -1;
    EXPECT_EQ(settingsOf()->GetPalMode(&pal), S_OK);
    EXPECT_EQ(pal, c.pal);
  }
}

// The frame time is the same 25 a second in all rows, so the size alone makes the difference. The
// match is on width and height together: 640 x 360 gives type 3 but 640 x 480 gives type 2, and
// 352 x 576 does not count as the 352 of type 1.
TEST_F(Pictpress, TheInputSizeChoosesTheType)
{
  struct Case {
    int width, height;
    int32_t type;
  };
  const Case cases[] = {{352, 240, 1}, {352, 288, 1}, {480, 480, 3}, {480, 576, 3}, {640, 360, 3},
                        {720, 480, 4}, {720, 576, 4}, {320, 240, 0}, {640, 480, 2}, {352, 576, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    graph.RemoveFilter(source.get());
    ASSERT_EQ(connect(c.width, c.height), S_OK);
    int32_t type = -1;
    EXPECT_EQ(settingsOf()->GetMpegType(&type), S_OK);
    EXPECT_EQ(type, c.type);
    const auto r = settings();
    // No output is connected and the graph does not run here, yet the record already holds the
    // sizes.
    EXPECT_EQ(intAt(r.data(), 408), c.width) << "the encoder was made at connection";
    EXPECT_EQ(intAt(r.data(), 869), c.width);
    EXPECT_EQ(intAt(r.data(), 873), c.height);
  }
}

// Two widths are checked, the input's after the limit and the one encoded. Type 4 widens to 720:
// 704 is encoded as 720, and so is 720 limited to 640, while 352 stays as it is. Type 2 encodes
// the limited width itself, 640. A limit of 800 is above the input's 720 and changes nothing.
TEST_F(Pictpress, EncodedWidthOfDvdAndTheWidthLimit)
{
  struct Case {
    int width;
    int32_t limit, type;
    int32_t limited, encoded;
  };
  const Case cases[] = {
      {704, 0, 4, 704, 720},   {352, 0, 4, 352, 352},   {720, 640, 4, 640, 720},
      {720, 640, 2, 640, 640}, {720, 800, 4, 720, 720}, {720, 800, 2, 720, 720},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " limit " << c.limit << " type " << c.type);
    graph.RemoveFilter(source.get());
    // Each round connects a new sink, so the output pin has to be freed as well as the input.
    graph.RemoveFilter(sink.get());
    ASSERT_EQ(connect(c.width, 576), S_OK);
    connectOutput();
    // The same encoder serves all rounds and still has the limit of the round before, so it is set
    // each time, 0 included. Limit and type must be set before Run, because both setters refuse
    // while streaming.
    ASSERT_EQ(paramsOf()->SetParam(kParamWidthLimit, c.limit), S_OK);
    ASSERT_EQ(settingsOf()->ResetSettings(c.type, 1), S_OK);
    ASSERT_EQ(graph.Run(), S_OK);
    const auto r = settings();
    EXPECT_EQ(intAt(r.data(), 869), c.limited);
    EXPECT_EQ(intAt(r.data(), 408), c.encoded);
    // Ends streaming so that the next round can reconnect and set its values.
    graph.Stop();
  }
}

// Goes through three states in order: unconnected, connected but stopped, and running. The error
// tells them apart: E_UNEXPECTED for a call at the wrong time, E_INVALIDARG for a bad value at the
// right time.
TEST_F(Pictpress, SettersRefuseWhileStreamingAndTypeAndStandardWhileUnconnected)
{
  auto s = settingsOf();
  EXPECT_EQ(s->SetMpegType(2), E_UNEXPECTED);
  EXPECT_EQ(s->SetPalMode(1), E_UNEXPECTED);
  ASSERT_EQ(connect(352, 288), S_OK);
  EXPECT_EQ(s->SetMpegType(5), E_INVALIDARG);
  EXPECT_EQ(s->SetPalMode(2), E_INVALIDARG);
  EXPECT_EQ(s->SetBitrate(1150000), S_OK);
  // The 352 x 288 input has set type 1, which takes 1150000 but not 1152000. The refused call must
  // leave the earlier rate in place, as the read after it shows.
  EXPECT_EQ(s->SetBitrate(1152000), E_INVALIDARG);
  uint32_t rate = 0;
  EXPECT_EQ(s->GetBitrate(&rate), S_OK);
  EXPECT_EQ(rate, 1150000u);
  EXPECT_EQ(s->SetPalMode(0), S_OK);
  int32_t pal = -1;
  s->GetPalMode(&pal);
  EXPECT_EQ(pal, 0);

  connectOutput();
  ASSERT_EQ(graph.Run(), S_OK);
  // Reading the settings is allowed while running. The record is kept to be written back, refused
  // now and accepted after Stop.
  std::vector<uint8_t> record = settings();
  Ref<IMpegVideoEncoderSettings2> edit(encoder.get(), IID_IMpegVideoEncoderSettings2);
  ASSERT_TRUE(edit);
  // The values in these calls are ones the encoder could take when stopped, such as the bit rate
  // accepted above, so the refusals come from the streaming state.
  EXPECT_EQ(s->SetMpegType(0), E_UNEXPECTED);
  EXPECT_EQ(s->SetPalMode(1), E_UNEXPECTED);
  EXPECT_EQ(s->SetPerformance(0, 1, 0), E_UNEXPECTED);
  EXPECT_EQ(s->SetBitrate(1150000), E_UNEXPECTED);
  EXPECT_EQ(s->SetSettings(record.data()), E_UNEXPECTED);
  EXPECT_EQ(s->ResetSettings(1, 1), E_UNEXPECTED);
  EXPECT_EQ(edit->SetSettings(record.data()), E_UNEXPECTED);
  EXPECT_EQ(paramsOf()->SetParam(kParamWidthLimit, 320), E_UNEXPECTED);
  EXPECT_EQ(paramsOf()->SetParam(kParamHeightLimit, 240), E_UNEXPECTED);
  EXPECT_EQ(paramsOf()->SetParam(kParamFrameFlags, 0x200), S_OK) << "frame flags any time";
  EXPECT_EQ(s->GetSettings(nullptr), E_INVALIDARG);
  EXPECT_EQ(edit->Reserved1(), E_NOTIMPL);
  graph.Stop();
  // The same record through the same interface is now accepted, so it was the running graph that
  // stood in the way.
  EXPECT_EQ(edit->SetSettings(record.data()), S_OK);
}

// Parameters are plain numbers by id and can be set without a connection. The connected flag is
// worked out by the encoder, so writing it is refused even with a valid value.
TEST_F(Pictpress, ParametersAndTheReadOnlyConnectionFlag)
{
  auto p = paramsOf();
  int32_t v = -1;
  EXPECT_EQ(p->GetParam(kParamInputConnected, &v), S_OK);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(p->SetParam(kParamInputConnected, 1), E_INVALIDARG);
  for (uint32_t id : {kParamFrameFlags, kParamWidthLimit, kParamHeightLimit, kParamSampleEvent, kParamPageControl}) {
    EXPECT_EQ(p->GetParam(id, &v), S_OK);
    EXPECT_EQ(v, 0) << id << " starts at 0";
    // 0x8001 is 32769, which would come back as -32767 if it passed through a signed 16-bit field.
    EXPECT_EQ(p->SetParam(id, 0x8001), S_OK);
    EXPECT_EQ(p->GetParam(id, &v), S_OK);
    EXPECT_EQ(v, 0x8001) << id;
  }
  // An id the encoder does not have is refused both ways.
  EXPECT_EQ(p->SetParam(33, 1), E_INVALIDARG);
  EXPECT_EQ(p->GetParam(33, &v), E_INVALIDARG);
  ASSERT_EQ(connect(352, 288), S_OK);
  EXPECT_EQ(p->GetParam(kParamInputConnected, &v), S_OK);
  EXPECT_EQ(v, 1);
}

// The output pin offers one type, whose subtype depends on the current MPEG type: 352 x 288 starts
// as type 1 and offers MPEG-1.
TEST_F(Pictpress, OutputTypeFollowsTheMpegType)
{
  ASSERT_EQ(connect(352, 288), S_OK);
  std::vector<MediaType> types = encoder->GetPin(1)->EnumMediaTypes();
  ASSERT_EQ(types.size(), 1u);
  EXPECT_TRUE(types[0].majortype == MEDIATYPE_Stream);
  EXPECT_TRUE(types[0].subtype == MEDIASUBTYPE_MPEG1Video);
  EXPECT_TRUE(types[0].bTemporalCompression);
  settingsOf()->SetMpegType(3);
  // The list is a copy made at the call, so it has to be fetched again after the change of type.
  types = encoder->GetPin(1)->EnumMediaTypes();
  ASSERT_EQ(types.size(), 1u);
  EXPECT_TRUE(types[0].subtype == MEDIASUBTYPE_MPEG2_VIDEO);
  MediaType mt = types[0];
  mt.subtype = MEDIASUBTYPE_MPEG1Video;
  EXPECT_EQ(encoder->GetPin(1)->QueryAccept(mt), S_OK) << "either subtype, whatever the type";
  mt.majortype = MEDIATYPE_Video;
  EXPECT_EQ(encoder->GetPin(1)->QueryAccept(mt), S_FALSE);
}

// Saves one encoder and loads the result into a second one that was never connected, so what the
// second reports about a 720 x 576 input can only come from the stream.
TEST_F(Pictpress, PersistenceRestoresTheRecordAndThePerformanceValues)
{
  ASSERT_EQ(connect(720, 576), S_OK);
  auto s = settingsOf();
  ASSERT_EQ(s->SetPerformance(7, 9, 11), S_OK);
  ASSERT_EQ(s->SetBitrate(5000000), S_OK);
  const std::vector<uint8_t> saved = settings();
  Ref<IPersistStream> persist(encoder.get(), IID_IPersistStream);
  ASSERT_TRUE(persist);
  uint64_t size = 0;
  EXPECT_EQ(persist->GetSizeMax(&size), S_OK);
  EXPECT_EQ(size, 913u);
  Guid clsid;
  EXPECT_EQ(persist->GetClassID(&clsid), S_OK);
  EXPECT_TRUE(clsid == CLSID_MpegVideoEncoder);
  MemoryStream stream;
  ASSERT_EQ(persist->Save(&stream, true), S_OK);
  ASSERT_EQ(stream.bytes().size(), 913u);

  FilterPtr other = makePictpress();
  Ref<IPersistStream> otherPersist(other.get(), IID_IPersistStream);
  Ref<IMpegVideoEncoderSettings> otherSettings(other.get(), IID_IMpegVideoEncoderSettings);
  // The state before loading, to show that a failed load changes nothing, not even the part it had
  // already read.
  std::vector<uint8_t> before(kVideoSettingsSize);
  otherSettings->GetSettings(before.data());
  // Cut anywhere, the load fails with the stream's error and keeps what was.
  for (size_t cut : {0, 23, 24, 500, 901, 912}) {
    // The cuts fall at the start, one byte before and right at the end of the 24-byte version
    // field, inside the record, 12 bytes before the end, which is the size of three 32-bit
    // performance values, and one byte before the end.
    MemoryStream shortStream(std::vector<uint8_t>(stream.bytes().begin(), stream.bytes().begin() + long(cut)));
    EXPECT_EQ(otherPersist->Load(&shortStream), STG_E_READFAULT) << cut;
    std::vector<uint8_t> now(kVideoSettingsSize);
    otherSettings->GetSettings(now.data());
    EXPECT_EQ(now, before) << cut;
  }
  MemoryStream whole(stream.bytes());
  ASSERT_EQ(otherPersist->Load(&whole), S_OK);
  std::vector<uint8_t> loaded(kVideoSettingsSize);
  otherSettings->GetSettings(loaded.data());
  EXPECT_EQ(loaded, saved);
  uint32_t a = 0, b = 0, c = 0;
  otherSettings->GetPerformance(&a, &b, &c);
  EXPECT_EQ(a, 7u);
  EXPECT_EQ(b, 9u);
  EXPECT_EQ(c, 11u);

  // The version field is the platform's: twelve 16-bit characters.
  EXPECT_EQ(std::string(stream.bytes().begin(), stream.bytes().begin() + 24),
            std::string(" \0000\0000\0000\0000\0000\0000\0000\0000\0000\0000\0 \0", 24));
  MemoryStream full;
  // The limit of 100 lies past the version field but well inside the 913 bytes, so the save fails
  // part way and must pass on the stream's error.
  full.setWriteLimit(100);
  EXPECT_EQ(persist->Save(&full, true), STG_E_MEDIUMFULL);
}

// The maximum is read when the encoder is made: the environment is put back right after
// makePictpress, and the later SetPerformance is still held to 3.
TEST_F(Pictpress, MaxPerformanceLevelOfTheSettingsFileLimitsTheEffort)
{
  const std::string config = tavTestHome() + "/config-perf";
  std::filesystem::create_directories(config + "/Korvessa");
  // The temporary stream closes at the end of the statement, so the file is complete before an
  // encoder reads it.
  std::ofstream(config + "/Korvessa/DirectShow.ini") << "[MPEGVideoEncoder]\nMaxPerformanceLevel=3\n";
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied, because the text getenv points to may be gone after setenv.
  const std::string kept = old ? old : "";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  FilterPtr limited = makePictpress();
  if (old) setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
  Ref<IMpegVideoEncoderSettings> s(limited.get(), IID_IMpegVideoEncoderSettings);
  uint32_t a, b, c;
  s->GetPerformance(&a, &b, &c);
  EXPECT_EQ(b, 3u) << "the start values too";
  // A value above the maximum is lowered, not refused: 5 becomes 3 and the call succeeds, while
  // the first and third values pass unchanged.
  ASSERT_EQ(s->SetPerformance(1, 5, 0), S_OK);
  s->GetPerformance(&a, &b, &c);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 3u);
  EXPECT_EQ(c, 0u);
  // Without the file: 1000.
  Ref<IMpegVideoEncoderSettings> plain(encoder.get(), IID_IMpegVideoEncoderSettings);
  // This encoder was made in SetUp, before the variable pointed to the test's file. 999 lies just
  // under the default maximum and is kept.
  ASSERT_EQ(plain->SetPerformance(1, 999, 0), S_OK);
  plain->GetPerformance(&a, &b, &c);
  EXPECT_EQ(b, 999u);
}

// The last part of the registry key names the section of the settings file. Values are decimal or
// 0x hexadecimal; text, a missing name and 4294967296, one more than 32 bits can hold, give the
// caller's default.
TEST(EncoderResources, SettingsFileValuesAndTheirFallbacks)
{
  const std::string config = tavTestHome() + "/config-values";
  std::filesystem::create_directories(config + "/Korvessa");
  std::ofstream(config + "/Korvessa/DirectShow.ini")
      << "[MPEGVideoEncoder]\nMaxPerformanceLevel=3\nHex=0x10\nWord=lots\nHuge=4294967296\n";
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const std::string key = "Software\\Korvessa\\DirectShow\\MPEGVideoEncoder";
  EXPECT_EQ(klmpenc::ReadRegistryDword(key, "MaxPerformanceLevel", 1000), 3u);
  EXPECT_EQ(klmpenc::ReadRegistryDword(key, "Hex", 1), 16u);
  EXPECT_EQ(klmpenc::ReadRegistryDword(key, "Word", 7), 7u);
  EXPECT_EQ(klmpenc::ReadRegistryDword(key, "Huge", 7), 7u);
  EXPECT_EQ(klmpenc::ReadRegistryDword(key, "Missing", 9), 9u);
  // The name exists, but in the section of the other encoder, so the default is returned.
  EXPECT_EQ(klmpenc::ReadRegistryDword("Software\\Korvessa\\DirectShow\\MPEGAudioEncoder", "MaxPerformanceLevel", 5),
            5u);
  unsetenv("XDG_CONFIG_HOME");
  // Without the variable the path falls back to .config in the home folder, which is the test's
  // own.
  EXPECT_EQ(klmpenc::SettingsFilePath(), tavTestHome() + "/.config/Korvessa/DirectShow.ini");
  uint32_t high = 0, low = 0;
  EXPECT_TRUE(klmpenc::GetModuleVersion(&high, &low));
  // The upper 16 bits of the high half are the major version.
  EXPECT_EQ(high >> 16, 5u);
}

// Each lookup writes the name asked for to the trace, and an unknown name adds a second line and
// returns null. The printers also end up in the trace, so its first lines show the lookups and its
// last four the printers' output.
TEST(EncoderResources, LookupAndPrintersWriteToTheTraceOnly)
{
  TraceCatcher trace;
  EXPECT_EQ(klmpenc::GetEncoderResource("mallocx"), nullptr);
  EXPECT_EQ(klmpenc::GetEncoderResource("malloc"), reinterpret_cast<void*>(&std::malloc));
  // The lookup returns an untyped pointer, so the casts must match the printers' real signatures;
  // prg_printf takes a number before its format.
  auto err = reinterpret_cast<void (*)(const char*, ...)>(klmpenc::GetEncoderResource("err_printf"));
  auto prg = reinterpret_cast<void (*)(int, const char*, ...)>(klmpenc::GetEncoderResource("prg_printf"));
  auto wrn = reinterpret_cast<void (*)(const char*, ...)>(klmpenc::GetEncoderResource("wrn_printf"));
  ASSERT_TRUE(err && prg && wrn);
  // Longer than the printer's buffer of 256, of which 255 characters and the terminating zero
  // remain.
  const std::string longText(1000, 'x');
  err("%s", longText.c_str());
  // The number goes after the formatted text, giving frames done 42.
  prg(42, "frames %s", "done");
  wrn("%d%%", 7);
  klmpenc::BufferErrorPrinter("no room");
  const auto lines = trace.lines();
  const std::vector<std::string> names(lines.begin(), lines.begin() + 3);
  EXPECT_EQ(names, (std::vector<std::string>{"mallocx", "NotInitialized: mallocx", "malloc"}));
  ASSERT_GE(lines.size(), 4u);
  const std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail[0], std::string(255, 'x')) << "the error printer cuts at 256";
  EXPECT_EQ(tail[1], "frames done 42");
  EXPECT_EQ(tail[2], "7%");
  EXPECT_EQ(tail[3], "Err:no room");
}
