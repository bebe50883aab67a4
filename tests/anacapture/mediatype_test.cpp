// Media-type records, their index tables and the name tables the capture
// engine shares with its windows. Records and lists are allocated at their
// exact sizes on the C heap, as the engine allocates them, so that the
// address sanitizer sees any access past them.
#include "kvmediatype.h"
#include "kvcapturesetup.h"

#include "klcapture.h"
#include "klsystemfilters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

using namespace fg;
using namespace kv;

// The identifier of a FourCC, written out by hand: the code's four letters
// little-endian, then the fixed tail of that family.
Guid handFourcc(uint32_t code) { return Guid{code, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}}; }

std::vector<uint8_t> bytesOf(const void* p, size_t n)
{
  auto* b = static_cast<const uint8_t*>(p);
  return {b, b + n};
}

MediaType yuy2VideoInfo()
{
  VideoInfoHeader vih;
  vih.rcSource = {0, 0, 352, 288};
  vih.AvgTimePerFrame = 400000;
  vih.dwBitRate = 352 * 288 * 16 * 25;
  vih.bmiHeader.biWidth = 352;
  vih.bmiHeader.biHeight = 288;
  vih.bmiHeader.biBitCount = 16;
  vih.bmiHeader.biCompression = 0x32595559; // 'YUY2'
  vih.bmiHeader.biSizeImage = 352 * 288 * 2;
  MediaType mt;
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = handFourcc(0x32595559);
  mt.bFixedSizeSamples = true;
  mt.lSampleSize = 352 * 288 * 2;
  mt.setFormat(FORMAT_VideoInfo, vih);
  return mt;
}

TEST(MediaTypeRecord, LayoutsAreThoseTheWindowsRead)
{
  // Offsets worked out by hand: seven 32-bit words, the pointer aligned to 8.
  EXPECT_EQ(offsetof(KVMediaTypeRecord, majorType), 0u);
  EXPECT_EQ(offsetof(KVMediaTypeRecord, subtype), 4u);
  EXPECT_EQ(offsetof(KVMediaTypeRecord, sampleSize), 16u);
  EXPECT_EQ(offsetof(KVMediaTypeRecord, formatType), 20u);
  EXPECT_EQ(offsetof(KVMediaTypeRecord, format), 32u);
  // The capability fields in their order, the frame intervals after one
  // alignment word.
  EXPECT_EQ(offsetof(KVVideoStreamCaps, inputSize), 4u);
  EXPECT_EQ(offsetof(KVVideoStreamCaps, cropGranularityX), 28u);
  EXPECT_EQ(offsetof(KVVideoStreamCaps, minOutputSize), 44u);
  EXPECT_EQ(offsetof(KVVideoStreamCaps, outputGranularityX), 60u);
  EXPECT_EQ(offsetof(KVVideoStreamCaps, shrinkTapsY), 80u);
  EXPECT_EQ(offsetof(KVVideoStreamCaps, maxFrameInterval), 96u);
  EXPECT_EQ(offsetof(KVVideoStreamCaps, minBitsPerSecond), 104u);
  EXPECT_EQ(offsetof(KVVideoFormatEntry, caps), 40u);
  EXPECT_EQ(offsetof(KVAudioStreamCaps, sampleFrequencyGranularity), 32u);
  EXPECT_EQ(offsetof(KVAudioFormatEntry, caps), 40u);
  EXPECT_EQ(offsetof(KVVideoFormatList, entries[255]), 38920u - 152u);
  EXPECT_EQ(offsetof(KVAudioFormatList, entries[255]), 20488u - 80u);
}

struct RoundTrip {
  const char* what;
  Guid major, subtype, format;
  int majorIndex, subtypeIndex, formatIndex;
  std::vector<uint8_t> block;
};

TEST(MediaTypeRecord, RoundTripsKeepIndicesFlagsAndBlockBytes)
{
  MediaType yuy2 = yuy2VideoInfo();
  WaveFormatEx wf;
  wf.wFormatTag = 1, wf.nChannels = 2, wf.nSamplesPerSec = 48000, wf.nAvgBytesPerSec = 192000;
  wf.nBlockAlign = 4, wf.wBitsPerSample = 16;
  DvInfo dv;
  dv.dwDVAAuxSrc = 0xD1C0C000, dv.dwDVVAuxCtl = 0xFFFFFF7F;
  const Guid unknown{0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
  const RoundTrip cases[] = {
      {"YUY2 video info", MEDIATYPE_Video, yuy2.subtype, FORMAT_VideoInfo, 15, 31, 2, yuy2.format},
      {"PCM wave format", MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, 3, 1, 6, bytesOf(&wf, sizeof wf)},
      {"interleaved DV", MEDIATYPE_Interleaved, MEDIASUBTYPE_dvsd, FORMAT_DvInfo, 6, 58, 1, bytesOf(&dv, sizeof dv)},
      {"I420 video info 2", MEDIATYPE_Video, MEDIASUBTYPE_I420, FORMAT_VideoInfo2, 15, 66, 3, std::vector<uint8_t>(112, 7)},
      {"analog video, no block", MEDIATYPE_AnalogVideo, GUID_NULL, FORMAT_None, 2, 0, 0, {}},
      {"MPEG-2 video block", MEDIATYPE_Video, handFourcc(0x32315659) /* YV12 */, FORMAT_MPEG2Video, 15, 68, 5, {1, 2, 3}},
      {"a byte stream", MEDIATYPE_Stream, MEDIASUBTYPE_MPEG1System, FORMAT_None, 11, 24, 0, {}},
      // The layer's own identifiers of the MPEG-2 program stream and format.
      {"the layer's MPEG-2 program stream", MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_PROGRAM, FORMAT_MPEG2Video, 11, 16, 5,
       {9, 8}},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.what);
    MediaType mt;
    mt.majortype = c.major, mt.subtype = c.subtype, mt.formattype = c.format;
    mt.bTemporalCompression = true;
    mt.lSampleSize = 4242;
    mt.format = c.block;
    auto* rec = static_cast<KVMediaTypeRecord*>(std::calloc(1, sizeof(KVMediaTypeRecord)));
    ASSERT_EQ(KVRecordFromMediaType(&mt, rec), S_OK);
    EXPECT_EQ(rec->majorType, c.majorIndex);
    EXPECT_EQ(rec->subtype, c.subtypeIndex);
    EXPECT_EQ(rec->formatType, c.formatIndex);
    EXPECT_EQ(rec->fixedSizeSamples, 0);
    EXPECT_EQ(rec->temporalCompression, 1);
    EXPECT_EQ(rec->sampleSize, 4242u);
    ASSERT_EQ(rec->formatSize, c.block.size());
    EXPECT_EQ(rec->format == nullptr, c.block.empty());
    if (!c.block.empty()) {
      EXPECT_NE(rec->format, mt.format.data()); // a copy of its own
      EXPECT_EQ(bytesOf(rec->format, rec->formatSize), c.block);
    }

    MediaType back;
    back.formattype = unknown; // overwritten, not kept
    ASSERT_EQ(KVMediaTypeFromRecord(rec, &back), S_OK);
    EXPECT_EQ(back.majortype, c.major);
    EXPECT_EQ(back.subtype, c.subtype);
    EXPECT_EQ(back.formattype, c.format);
    EXPECT_TRUE(back.bTemporalCompression);
    EXPECT_FALSE(back.bFixedSizeSamples);
    EXPECT_EQ(back.lSampleSize, 4242u);
    EXPECT_EQ(back.format, c.block);
    KVFreeMediaTypeRecord(rec);
  }

  // The fixed-size flag, and the whole YUY2 type as the capture pin offers it.
  KVMediaTypeRecord rec;
  ASSERT_EQ(KVRecordFromMediaType(&yuy2, &rec), S_OK);
  EXPECT_EQ(rec.fixedSizeSamples, 1);
  MediaType back;
  ASSERT_EQ(KVMediaTypeFromRecord(&rec, &back), S_OK);
  EXPECT_TRUE(back.bFixedSizeSamples);
  VideoInfoHeader vih;
  ASSERT_TRUE(back.getFormat(&vih));
  EXPECT_EQ(vih.bmiHeader.biWidth, 352);
  EXPECT_EQ(vih.AvgTimePerFrame, 400000);
  KVFreeMediaTypeFormat(&rec);
  EXPECT_EQ(rec.format, nullptr);
  EXPECT_EQ(rec.formatSize, 0u);
}

TEST(MediaTypeRecord, UnknownIdentifiersComeBackAsNone)
{
  const Guid unknown{0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
  struct {
    Guid major, subtype, format;
  } cases[] = {
      {unknown, unknown, unknown},
      {GUID_NULL, GUID_NULL, GUID_NULL},
      {MEDIASUBTYPE_PCM, MEDIATYPE_Video, MEDIASUBTYPE_YUYV}, // real identifiers in the wrong place
  };
  for (const auto& c : cases) {
    MediaType mt;
    mt.majortype = c.major, mt.subtype = c.subtype, mt.formattype = c.format;
    KVMediaTypeRecord rec;
    ASSERT_EQ(KVRecordFromMediaType(&mt, &rec), S_OK);
    EXPECT_EQ(rec.majorType, 0);
    EXPECT_EQ(rec.subtype, 0);
    EXPECT_EQ(rec.formatType, 0);
    MediaType back;
    ASSERT_EQ(KVMediaTypeFromRecord(&rec, &back), S_OK);
    EXPECT_EQ(back.majortype, GUID_NULL);
    EXPECT_EQ(back.subtype, GUID_NULL);
    EXPECT_EQ(back.formattype, FORMAT_None);
  }
  // Indices outside the tables, and the subtype slot that has none.
  for (int i : {-1, 0, 16, 1000}) EXPECT_EQ(KVMajorTypeGuid(i), GUID_NULL) << i;
  for (int i : {-1, 0, 63, 69, 1000}) EXPECT_EQ(KVSubtypeGuid(i), GUID_NULL) << i;
  for (int i : {-1, 0, 7, 1000}) EXPECT_EQ(KVFormatTypeGuid(i), FORMAT_None) << i;
}

TEST(MediaTypeRecord, EveryIndexIsOneIdentifierAndBack)
{
  struct Table {
    const char* what;
    int last;
    Guid (*guid)(int);
    int (*index)(const Guid&);
  } tables[] = {
      {"major", 15, KVMajorTypeGuid, KVMajorTypeIndex},
      {"subtype", 68, KVSubtypeGuid, KVSubtypeIndex},
      {"format", 6, KVFormatTypeGuid, KVFormatTypeIndex},
  };
  for (const Table& t : tables) {
    std::set<std::string> seen;
    for (int i = 1; i <= t.last; ++i) {
      if (t.index == KVSubtypeIndex && i == 63) continue;
      const Guid g = t.guid(i);
      EXPECT_FALSE(g.isNull()) << t.what << " " << i;
      EXPECT_FALSE(g == FORMAT_None) << t.what << " " << i;
      EXPECT_EQ(t.index(g), i) << t.what << " " << i;
      EXPECT_TRUE(seen.insert(GuidText(g)).second) << t.what << " " << i << " repeats " << GuidText(g);
    }
  }
  // The three tables share no identifier either.
  for (int i = 1; i <= 68; ++i) {
    EXPECT_EQ(KVMajorTypeIndex(KVSubtypeGuid(i)), 0) << i;
    EXPECT_EQ(KVFormatTypeIndex(KVSubtypeGuid(i)), 0) << i;
  }
}

TEST(MediaTypeRecord, IdentifiersAreTheLayersAndFourccsAreTheirLetters)
{
  // What the layer's filters put on their pins must land on its index.
  const std::pair<int, Guid> majors[] = {
      {3, MEDIATYPE_Audio}, {6, MEDIATYPE_Interleaved}, {11, MEDIATYPE_Stream}, {15, MEDIATYPE_Video}};
  for (const auto& [i, g] : majors) EXPECT_EQ(KVMajorTypeGuid(i), g) << i;
  const std::pair<int, Guid> subtypes[] = {
      {1, MEDIASUBTYPE_PCM},          {17, MEDIASUBTYPE_AIFF},        {18, MEDIASUBTYPE_Asf},
      {19, MEDIASUBTYPE_Avi},         {20, MEDIASUBTYPE_AU},          {23, MEDIASUBTYPE_MPEG1Audio},
      {24, MEDIASUBTYPE_MPEG1System}, {25, MEDIASUBTYPE_MPEG1Video},  {27, MEDIASUBTYPE_WAVE},
      {33, MEDIASUBTYPE_UYVY},        {49, MEDIASUBTYPE_RGB24},       {50, MEDIASUBTYPE_RGB32},
      {58, MEDIASUBTYPE_dvsd},        {62, MEDIASUBTYPE_MPEG1Payload}, {66, MEDIASUBTYPE_I420},
  };
  for (const auto& [i, g] : subtypes) EXPECT_EQ(KVSubtypeGuid(i), g) << i;
  const std::pair<int, Guid> formats[] = {{1, FORMAT_DvInfo},
                                          {2, FORMAT_VideoInfo},
                                          {3, FORMAT_VideoInfo2},
                                          {6, FORMAT_WaveFormatEx}};
  for (const auto& [i, g] : formats) EXPECT_EQ(KVFormatTypeGuid(i), g) << i;
  EXPECT_EQ(KVFormatTypeIndex(FORMAT_None), 0);

  // FourCC subtypes, their codes spelled out by hand.
  const std::pair<int, uint32_t> fourccs[] = {
      {28, 0x39555659 /* YVU9 */}, {31, 0x32595559 /* YUY2 */}, {32, 0x55595659 /* YVYU */},
      {38, 0x47504A4D /* MJPG */}, {43, 0x6D756C50 /* Plum */}, {59, 0x64687664 /* dvhd */},
      {60, 0x6C737664 /* dvsl */}, {67, 0x56555949 /* IYUV */}, {68, 0x32315659 /* YV12 */},
  };
  for (const auto& [i, code] : fourccs) EXPECT_EQ(KVSubtypeGuid(i), handFourcc(code)) << i;
}

TEST(MediaTypeRecord, TheDemultiplexersSoundTypeIsKnownBothWays)
{
  // The type the engine itself gives the transport demultiplexer's "Audio"
  // pin: MPEG-1 payload (62), sound (3), wave format (6).
  const MediaType mt = TransportAudioType();
  KVMediaTypeRecord rec;
  ASSERT_EQ(KVRecordFromMediaType(&mt, &rec), S_OK);
  EXPECT_EQ(rec.majorType, 3);
  EXPECT_EQ(rec.subtype, 62);
  EXPECT_EQ(rec.formatType, 6);
  MediaType back;
  ASSERT_EQ(KVMediaTypeFromRecord(&rec, &back), S_OK);
  EXPECT_EQ(back.subtype, MEDIASUBTYPE_MPEG1Payload);
  EXPECT_EQ(back.format, mt.format);
  KVFreeMediaTypeFormat(&rec);
}

TEST(MediaTypeRecord, ConversionsRefuseMissingArguments)
{
  MediaType mt = yuy2VideoInfo();
  KVMediaTypeRecord rec;
  EXPECT_EQ(KVRecordFromMediaType(nullptr, &rec), E_INVALIDARG);
  EXPECT_EQ(KVRecordFromMediaType(&mt, nullptr), E_INVALIDARG);
  EXPECT_EQ(KVMediaTypeFromRecord(nullptr, &mt), E_INVALIDARG);
  EXPECT_EQ(KVMediaTypeFromRecord(&rec, nullptr), E_INVALIDARG);
  EXPECT_EQ(mt.subtype, KVSubtypeGuid(31)); // untouched

  // A record that claims a block it does not hold gives a type without one.
  rec = KVMediaTypeRecord{};
  rec.majorType = 15;
  rec.formatSize = 88;
  ASSERT_EQ(KVMediaTypeFromRecord(&rec, &mt), S_OK);
  EXPECT_TRUE(mt.format.empty());
}

TEST(MediaTypeRecord, CopyDuplicatesTheBlockAndOntoItselfGivesOne)
{
  MediaType mt = yuy2VideoInfo();
  auto* src = static_cast<KVMediaTypeRecord*>(std::calloc(1, sizeof(KVMediaTypeRecord)));
  ASSERT_EQ(KVRecordFromMediaType(&mt, src), S_OK);
  uint8_t* block = src->format;

  EXPECT_EQ(KVCopyMediaTypeRecord(src, src), 1);
  EXPECT_EQ(src->format, block);
  EXPECT_EQ(src->formatSize, 88u);

  auto* dst = static_cast<KVMediaTypeRecord*>(std::calloc(1, sizeof(KVMediaTypeRecord)));
  ASSERT_EQ(KVCopyMediaTypeRecord(dst, src), 0);
  EXPECT_NE(dst->format, src->format);
  EXPECT_EQ(bytesOf(dst->format, dst->formatSize), mt.format);
  EXPECT_EQ(dst->subtype, 31);
  EXPECT_EQ(dst->sampleSize, src->sampleSize);
  // Each owns its block: freeing one leaves the other readable.
  KVFreeMediaTypeRecord(src);
  EXPECT_EQ(dst->format[dst->formatSize - 1], mt.format.back());

  // No block: 0, and nothing to free.
  KVMediaTypeRecord bare;
  bare.majorType = 3;
  KVFreeMediaTypeFormat(dst); // a copy overwrites the destination, so its block is freed first
  ASSERT_EQ(KVCopyMediaTypeRecord(dst, &bare), 0);
  EXPECT_EQ(dst->format, nullptr);
  EXPECT_EQ(dst->formatSize, 0u);
  EXPECT_EQ(KVCopyMediaTypeRecord(nullptr, &bare), E_INVALIDARG);
  EXPECT_EQ(KVCopyMediaTypeRecord(&bare, nullptr), E_INVALIDARG);
  KVFreeMediaTypeRecord(dst);
}

TEST(MediaTypeRecord, FreeFunctionsAcceptNullAndFreeEveryCountedBlock)
{
  KVFreeMediaTypeFormat(nullptr);
  KVFreeMediaTypeRecord(nullptr);
  KVFreeVideoFormatList(nullptr);
  KVFreeAudioFormatList(nullptr);

  // Lists at their exact sizes, full to the last entry: the leak checker
  // finds any block left behind, the address checker any entry past the end.
  MediaType mt = yuy2VideoInfo();
  auto* video = static_cast<KVVideoFormatList*>(std::calloc(1, 38920));
  video->count = kFormatListRoom;
  for (KVVideoFormatEntry& e : video->entries) {
    ASSERT_EQ(KVRecordFromMediaType(&mt, &e.mediaType), S_OK);
    e.caps.maxBitsPerSecond = 1;
  }
  KVFreeVideoFormatList(video);

  mt.setFormat(FORMAT_WaveFormatEx, WaveFormatEx{});
  // A count beyond the room frees no more than the room holds; blocks past
  // the count are the filler's.
  for (int count : {kFormatListRoom + 5, 3, -1}) {
    SCOPED_TRACE(count);
    auto* audio = static_cast<KVAudioFormatList*>(std::calloc(1, 20488));
    const int filled = count < 0 ? 0 : std::min(count, kFormatListRoom);
    for (int i = 0; i < filled; ++i) ASSERT_EQ(KVRecordFromMediaType(&mt, &audio->entries[i].mediaType), S_OK);
    audio->entries[kFormatListRoom - 1].caps.sampleFrequencyGranularity = 1;
    audio->count = count;
    KVFreeAudioFormatList(audio);
  }
}

TEST(MediaTypeRecord, InRangeIncludesBothBounds)
{
  const struct {
    int value, low, high, in;
  } cases[] = {{5, 5, 10, 1}, {10, 5, 10, 1}, {4, 5, 10, 0}, {11, 5, 10, 0}, {7, 10, 5, 0}, {-3, -5, -1, 1}};
  for (const auto& c : cases) EXPECT_EQ(KVInRange(c.value, c.low, c.high), c.in) << c.value;
}

using NameFn = int (*)(char*, int, int);
using FromNameFn = int (*)(const char*, int, int*);

TEST(MediaTypeNames, NamesAndValuesBothWays)
{
  struct Named {
    NameFn name;
    FromNameFn from;
    int value;
    const char* text;
  } cases[] = {
      {KVSubtypeName, KVSubtypeFromName, 28, "YUV9"},
      {KVSubtypeName, KVSubtypeFromName, 31, "YUY2"},
      {KVSubtypeName, KVSubtypeFromName, 47, "RGB565"},
      {KVSubtypeName, KVSubtypeFromName, 51, "ARGB32"},
      {KVSubtypeName, KVSubtypeFromName, 52, "Overlay"},
      {KVSubtypeName, KVSubtypeFromName, 58, "dvsd"},
      {KVSubtypeName, KVSubtypeFromName, 66, "I420"},
      {KVSubtypeName, KVSubtypeFromName, 68, "YV12"},
      {KVVideoStandardName, KVVideoStandardFromName, 0, "None"},
      {KVVideoStandardName, KVVideoStandardFromName, 0x1, "NTSC_M"},
      {KVVideoStandardName, KVVideoStandardFromName, 0x2, "NTSC_M_J"},
      {KVVideoStandardName, KVVideoStandardFromName, 0x10, "PAL_B"},
      {KVVideoStandardName, KVVideoStandardFromName, 0x400, "PAL_N"},
      {KVVideoStandardName, KVVideoStandardFromName, 0x20000, "SECAM_K1"},
      {KVVideoStandardName, KVVideoStandardFromName, 0x80000, "SECAM_L1"},
      {KVVideoStandardName, KVVideoStandardFromName, 0x100000, "PAL_N_COMBO"},
      {KVTunerModeName, KVTunerModeFromName, 0, "Default"},
      {KVTunerModeName, KVTunerModeFromName, 1, "TV"},
      {KVTunerModeName, KVTunerModeFromName, 2, "FM Radio"},
      {KVTunerModeName, KVTunerModeFromName, 4, "AM Radio"},
      {KVTunerModeName, KVTunerModeFromName, 8, "DSS"},
      {KVTunerModeName, KVTunerModeFromName, 16, "Digital TV"},
  };
  for (const Named& c : cases) {
    SCOPED_TRACE(c.text);
    char buf[20];
    std::memset(buf, 'x', sizeof buf);
    ASSERT_EQ(c.name(buf, sizeof buf, c.value), 1);
    EXPECT_STREQ(buf, c.text);
    int value = -7;
    EXPECT_EQ(c.from(c.text, 20, &value), 1); // the windows pass 20
    EXPECT_EQ(value, c.value);
  }

  // Every value between the named ones is "Unknown" and no name gives it.
  const struct {
    NameFn name;
    int value;
  } unknown[] = {
      {KVSubtypeName, 0},          {KVSubtypeName, 1},     {KVSubtypeName, 27},      {KVSubtypeName, 53},
      {KVSubtypeName, 57},         {KVSubtypeName, 61},    {KVSubtypeName, 63},      {KVSubtypeName, 65},
      {KVSubtypeName, 69},         {KVSubtypeName, -1},    {KVVideoStandardName, 0x8}, {KVVideoStandardName, 0x40},
      {KVVideoStandardName, 0x11}, {KVVideoStandardName, 0x200000}, {KVTunerModeName, 3}, {KVTunerModeName, 32},
      {KVTunerModeName, -1},
  };
  for (const auto& c : unknown) {
    char buf[8];
    ASSERT_EQ(c.name(buf, sizeof buf, c.value), 1) << c.value;
    EXPECT_STREQ(buf, "Unknown") << c.value;
  }
}

TEST(MediaTypeNames, BufferRoomAndPrefixes)
{
  // The name fits only with its terminator.
  char buf[8] = "abcdefg";
  EXPECT_EQ(KVSubtypeName(buf, 4, 31), 0);
  EXPECT_EQ(KVSubtypeName(buf, 5, 31), 1);
  EXPECT_STREQ(buf, "YUY2");
  EXPECT_EQ(KVTunerModeName(buf, 8, 16), 0); // "Digital TV" needs 11
  EXPECT_EQ(KVVideoStandardName(buf, 7, 0x200), 1);
  EXPECT_STREQ(buf, "PAL_M");
  EXPECT_EQ(KVSubtypeName(buf, 7, 1), 0); // "Unknown" needs 8
  EXPECT_EQ(KVSubtypeName(nullptr, 20, 31), 0);
  EXPECT_EQ(KVVideoStandardName(buf, -1, 0), 0);

  // At most length characters are compared: the first name in table order
  // with that prefix wins; the terminator counts within the length.
  const struct {
    FromNameFn from;
    const char* text;
    int length, result, value;
  } cases[] = {
      {KVVideoStandardFromName, "PAL", 3, 1, 0x10},
      {KVVideoStandardFromName, "PAL", 20, 0, 0},
      {KVVideoStandardFromName, "PAL_N_COMBO", 5, 1, 0x400},
      {KVVideoStandardFromName, "PAL_N_COMBO", 20, 1, 0x100000},
      {KVVideoStandardFromName, "SECAM_K1", 7, 1, 0x10000},
      {KVVideoStandardFromName, "Unknown", 20, 0, 0},
      {KVVideoStandardFromName, "pal_b", 20, 0, 0},
      {KVSubtypeFromName, "RGB5", 4, 1, 47},
      {KVSubtypeFromName, "YUY2 ", 20, 0, 0},
      {KVSubtypeFromName, "YVU9", 20, 0, 0}, // the subtype's own letters are not its name
      {KVTunerModeFromName, "Digital TV", 20, 1, 16},
      {KVTunerModeFromName, "D", 1, 1, 0},
      {KVTunerModeFromName, "", 20, 0, 0},
      {KVTunerModeFromName, nullptr, 20, 0, 0},
      {KVTunerModeFromName, "TV", -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text ? c.text : "(null)") + "/" + std::to_string(c.length));
    int value = 99;
    EXPECT_EQ(c.from(c.text, c.length, &value), c.result);
    EXPECT_EQ(value, c.value);
  }

  // A text without a terminator is read no further than its length.
  char* exact = static_cast<char*>(std::malloc(3));
  std::memcpy(exact, "PAL", 3);
  int value = 0;
  EXPECT_EQ(KVVideoStandardFromName(exact, 3, &value), 1);
  EXPECT_EQ(value, 0x10);
  std::free(exact);
}

} // namespace
