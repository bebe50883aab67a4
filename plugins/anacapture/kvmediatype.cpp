/*
 * Translates media types between the filter graph's identifiers and the small indices the windows
 * use, and turns some indices and values into display names and back. Table position is the
 * contract: an identifier's place in its table is the index a record carries, so entries cannot be
 * moved or inserted without changing what stored indices mean. Conversions build their result in a
 * local and assign it at the end, so a failed call leaves nothing half filled. Format blocks are
 * copied with malloc, because the free functions here release them with free. The tables are
 * constant, and no other state is kept between calls.
 */
#include "kvmediatype.h"

#include "klcapture.h"
#include "klsystemfilters.h"
#include "kltvtuner.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

namespace kv {

using namespace fg;

namespace {

// The family of the media identifiers of our own: 0x4B564D00 + n.
constexpr Guid ownMediaId(uint32_t n)
{
  // Only the first field varies with n, so two of these identifiers differ exactly when their n
  // differ.
  return Guid{0x4b564d00u + n, 0x5f3c, 0x4a8e, {0x9d, 0x21, 0x6b, 0x0e, 0x47, 0xc2, 0x93, 0x5a}};
}
// The array bound of 5 accepts only literals of four characters plus terminator, so shorter codes
// must be padded, as in "smc " and "rle ".
constexpr Guid fcc(const char (&s)[5]) { return fourccGuid(fourcc(s)); }

} // namespace

// The extern declarations in the header give these constants external linkage; a plain const at
// namespace scope would be private to this unit. For major types n equals the index in kMajorTypes
// (Timecode is 0x0d, index 13), while own subtypes use 0x100 plus their index (ARGB32 is 0x133,
// index 51), which keeps the two ranges apart.
const Guid MEDIATYPE_AnalogAudio = ownMediaId(0x01);
const Guid MEDIATYPE_AnalogVideo = ownMediaId(0x02);
const Guid MEDIATYPE_AUXLine21Data = ownMediaId(0x04);
const Guid MEDIATYPE_File = ownMediaId(0x05);
const Guid MEDIATYPE_Midi = fcc("mids");
const Guid MEDIATYPE_MPEG2_PES = ownMediaId(0x08);
const Guid MEDIATYPE_MPEG2_SECTIONS = ownMediaId(0x09);
const Guid MEDIATYPE_ScriptCommand = ownMediaId(0x0a);
const Guid MEDIATYPE_Text = fcc("txts");
const Guid MEDIATYPE_Timecode = ownMediaId(0x0d);
const Guid MEDIATYPE_URL_STREAM = ownMediaId(0x0e);
const Guid FORMAT_MPEGVideo = ownMediaId(0x34);

namespace {

// The MPEG-2 sound subtype, as the MPEG audio encoder filter's output and
// the demultiplexer's sound pins carry it.
constexpr Guid kMpeg2Audio{0xE06D802B, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};

// Index n of each table is entry n; entry 0 stands for "none".
const Guid* const kMajorTypes[] = {
    &GUID_NULL,
    &MEDIATYPE_AnalogAudio,
    &MEDIATYPE_AnalogVideo,
    &MEDIATYPE_Audio,
    &MEDIATYPE_AUXLine21Data,
    &MEDIATYPE_File,
    &MEDIATYPE_Interleaved,
    &MEDIATYPE_Midi,
    &MEDIATYPE_MPEG2_PES,
    &MEDIATYPE_MPEG2_SECTIONS,
    &MEDIATYPE_ScriptCommand,
    &MEDIATYPE_Stream,
    &MEDIATYPE_Text,
    &MEDIATYPE_Timecode,
    &MEDIATYPE_URL_STREAM,
    &MEDIATYPE_Video,
};
constexpr int kMajorCount = int(std::size(kMajorTypes));

// Unlike the other two tables, entry 0 is a real identifier, FORMAT_None, which is also what an
// unknown index turns into.
const Guid* const kFormatTypes[] = {
    &FORMAT_None,      &FORMAT_DvInfo,      &FORMAT_VideoInfo,  &FORMAT_VideoInfo2,
    &FORMAT_MPEGVideo, &FORMAT_MPEG2Video, &FORMAT_WaveFormatEx,
};
constexpr int kFormatCount = int(std::size(kFormatTypes));

// Index n is subtype n: the layer's identifier where it declares one.
const Guid kSubtypes[] = {
    GUID_NULL,
    MEDIASUBTYPE_PCM,        // 1
    fourccGuid(0x0009),      // 2 DRM_Audio (its sound format tag)
    fourccGuid(0x0003),      // 3 IEEE_FLOAT
    fourccGuid(0x0092),      // 4 DOLBY_AC3_SPDIF
    fourccGuid(0x0240),      // 5 RAW_SPORT
    fourccGuid(0x0241),      // 6 SPDIF_TAG_241h
    ownMediaId(0x107),       // 7 Line21_BytePair
    ownMediaId(0x108),       // 8 Line21_GOPPacket
    ownMediaId(0x109),       // 9 Line21_VBIRawData
    ownMediaId(0x10a),       // 10 DVD_SUBPICTURE
    ownMediaId(0x10b),       // 11 DOLBY_AC3
    kMpeg2Audio,             // 12 MPEG2_AUDIO
    ownMediaId(0x10d),       // 13 DVD_LPCM_AUDIO
    MEDIASUBTYPE_MPEG2_TRANSPORT,        // 14
    MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE, // 15
    MEDIASUBTYPE_MPEG2_PROGRAM, // 16
    MEDIASUBTYPE_AIFF,       // 17
    MEDIASUBTYPE_Asf,        // 18
    MEDIASUBTYPE_Avi,        // 19
    MEDIASUBTYPE_AU,         // 20
    ownMediaId(0x115),       // 21 DssAudio
    ownMediaId(0x116),       // 22 DssVideo
    MEDIASUBTYPE_MPEG1Audio, // 23
    MEDIASUBTYPE_MPEG1System, // 24
    MEDIASUBTYPE_MPEG1Video, // 25
    ownMediaId(0x11a),       // 26 MPEG1VideoCD
    MEDIASUBTYPE_WAVE,       // 27
    fcc("YVU9"),             // 28
    fcc("Y411"),             // 29
    fcc("Y41P"),             // 30
    fcc("YUY2"),             // 31
    fcc("YVYU"),             // 32
    MEDIASUBTYPE_UYVY,       // 33
    fcc("Y211"),             // 34
    fcc("CLJR"),             // 35
    fcc("IF09"),             // 36
    fcc("CPLA"),             // 37
    fcc("MJPG"),             // 38
    fcc("TVMJ"),             // 39
    fcc("WAKE"),             // 40
    fcc("CFCC"),             // 41
    fcc("IJPG"),             // 42
    fcc("Plum"),             // 43
    ownMediaId(0x12c),       // 44 RGB1
    ownMediaId(0x12d),       // 45 RGB4
    ownMediaId(0x12e),       // 46 RGB8
    ownMediaId(0x12f),       // 47 RGB565
    ownMediaId(0x130),       // 48 RGB555
    MEDIASUBTYPE_RGB24,      // 49
    MEDIASUBTYPE_RGB32,      // 50
    ownMediaId(0x133),       // 51 ARGB32
    ownMediaId(0x134),       // 52 Overlay
    ownMediaId(0x135),       // 53 QTMovie
    fcc("rpza"),             // 54 QTRpza
    fcc("smc "),             // 55 QTSmc
    fcc("rle "),             // 56 QTRle
    fcc("jpeg"),             // 57 QTJpeg
    MEDIASUBTYPE_dvsd,       // 58
    fcc("dvhd"),             // 59
    fcc("dvsl"),             // 60
    ownMediaId(0x13d),       // 61 MPEG1Packet
    MEDIASUBTYPE_MPEG1Payload, // 62
    GUID_NULL,               // 63: no subtype
    ownMediaId(0x140),       // 64 VPVideo
    ownMediaId(0x141),       // 65 VPVBI
    MEDIASUBTYPE_I420,       // 66
    fcc("IYUV"),             // 67
    fcc("YV12"),             // 68
};
constexpr int kSubtypeCount = int(std::size(kSubtypes));
// Indices run from 0 to 68. The check catches an added or dropped entry, but not two entries that
// changed places.
static_assert(kSubtypeCount == 69);

struct Name {
  const char* text;
  int value;
};

// Covers 28 to 52, 58 to 60 and 66 to 68. Other indices can be valid subtypes and still have no
// name here: 57 is in kSubtypes but is shown as "Unknown".
const Name kSubtypeNames[] = {
    {"YUV9", 28},    {"Y411", 29},   {"Y41P", 30},   {"YUY2", 31},   {"YVYU", 32},   {"UYVY", 33},    {"Y211", 34},
    {"CLJR", 35},    {"IF09", 36},   {"CPLA", 37},   {"MJPG", 38},   {"TVMJ", 39},   {"WAKE", 40},    {"CFCC", 41},
    {"IJPG", 42},    {"Plum", 43},   {"RGB1", 44},   {"RGB4", 45},   {"RGB8", 46},   {"RGB565", 47},  {"RGB555", 48},
    {"RGB24", 49},   {"RGB32", 50},  {"ARGB32", 51}, {"Overlay", 52}, {"dvsd", 58},  {"dvhd", 59},    {"dvsl", 60},
    {"I420", 66},    {"IYUV", 67},   {"YV12", 68},
};

// Values are single bits, and the lookup wants an exact match, so a combined mask such as 0x11
// (NTSC_M with PAL_B) has no name. A name that begins another must stand before it, as SECAM_L
// does before SECAM_L1, or the search by text would find the longer one first.
const Name kStandardNames[] = {
    {"None", 0},           {"NTSC_M", 0x1},        {"NTSC_M_J", 0x2},   {"NTSC_433", 0x4},   {"PAL_B", 0x10},
    {"PAL_D", 0x20},       {"PAL_H", 0x80},        {"PAL_I", 0x100},    {"PAL_M", 0x200},    {"PAL_N", 0x400},
    {"PAL_60", 0x800},     {"SECAM_B", 0x1000},    {"SECAM_D", 0x2000}, {"SECAM_G", 0x4000}, {"SECAM_H", 0x8000},
    {"SECAM_K", 0x10000},  {"SECAM_K1", 0x20000},  {"SECAM_L", 0x40000}, {"SECAM_L1", 0x80000},
    {"PAL_N_COMBO", 0x100000},
};

// Value 0 is a real mode here, so a search by text that yields 0 is told from a failed one only by
// the function's result.
const Name kTunerModeNames[] = {
    {"Default", 0}, {"TV", 1}, {"FM Radio", 2}, {"AM Radio", 4}, {"DSS", 8}, {"Digital TV", 16},
};

constexpr const char* kUnknown = "Unknown";

template <size_t N> const char* nameOf(const Name (&table)[N], int value)
{
  for (const Name& n : table)
    if (n.value == value) return n.text;
  return kUnknown;
}

// All or nothing: the buffer stays untouched when the name does not fit. "YUY2" needs a length of
// at least 5, and 4 returns 0.
int copyName(char* buffer, int length, const char* name)
{
  const size_t need = std::strlen(name) + 1;
  // The negative test must come before the cast, which would turn -1 into a huge size and let the
  // copy run past the buffer.
  if (!buffer || length < 0 || size_t(length) < need) return 0;
  std::memcpy(buffer, name, need);
  return 1;
}

// Case matters, and a beginning is enough when length cuts the text short: "RGB5" with length 4
// gives 47, since RGB565 stands before RGB555. When length reaches past the text's terminator,
// strncmp compares the terminators too, and only the whole name matches.
template <size_t N> int valueOf(const Name (&table)[N], const char* text, int length, int* value)
{
  if (value) *value = 0;
  if (!text || length < 0) return 0;
  for (const Name& n : table) {
    if (std::strncmp(text, n.text, size_t(length)) == 0) {
      if (value) *value = n.value;
      return 1;
    }
  }
  return 0;
}

template <size_t N> int indexIn(const Guid* const (&table)[N], const Guid& g)
{
  // Starts at 1 because entry 0 means "none", which is also the answer for an identifier not in
  // the table.
  for (size_t i = 1; i < N; ++i)
    if (*table[i] == g) return int(i);
  return 0;
}

// A heap copy of n bytes at p: null for no block, false when memory runs out.
bool duplicate(const void* p, size_t n, uint8_t** out)
{
  *out = nullptr;
  // An empty block is a success with a null pointer, so callers must tell it from failure by the
  // result, not by the pointer.
  if (!p || n == 0) return true;
  auto* copy = static_cast<uint8_t*>(std::malloc(n));
  if (!copy) return false;
  std::memcpy(copy, p, n);
  *out = copy;
  return true;
}

} // namespace

int KVMajorTypeIndex(const Guid& major) { return indexIn(kMajorTypes, major); }

Guid KVMajorTypeGuid(int index) { return index > 0 && index < kMajorCount ? *kMajorTypes[index] : GUID_NULL; }

int KVSubtypeIndex(const Guid& subtype)
{
  // Entry 63 is GUID_NULL as well; without this test a null subtype would come back as 63 instead
  // of 0.
  if (subtype.isNull()) return 0;
  for (int i = 1; i < kSubtypeCount; ++i)
    if (kSubtypes[i] == subtype) return i;
  return 0;
}

Guid KVSubtypeGuid(int index) { return index > 0 && index < kSubtypeCount ? kSubtypes[index] : GUID_NULL; }

int KVFormatTypeIndex(const Guid& format) { return indexIn(kFormatTypes, format); }

Guid KVFormatTypeGuid(int index) { return index > 0 && index < kFormatCount ? *kFormatTypes[index] : FORMAT_None; }

// The conversion loses what the tables lack: an unlisted subtype becomes 0 and converts back to
// GUID_NULL, although its format block is still carried.
HRESULT KVRecordFromMediaType(const MediaType* mt, KVMediaTypeRecord* record)
{
  if (!mt || !record) return E_INVALIDARG;
  KVMediaTypeRecord r;
  r.majorType = KVMajorTypeIndex(mt->majortype);
  r.subtype = KVSubtypeIndex(mt->subtype);
  r.fixedSizeSamples = mt->bFixedSizeSamples ? 1 : 0;
  r.temporalCompression = mt->bTemporalCompression ? 1 : 0;
  r.sampleSize = mt->lSampleSize;
  r.formatType = KVFormatTypeIndex(mt->formattype);
  // A block the record's size word cannot describe is not carried.
  const size_t n = mt->format.size() <= UINT32_MAX ? mt->format.size() : 0;
  // On failure r.format is null and r.formatSize still has its default of 0, so the record stored
  // below can be passed to the free functions.
  if (!duplicate(mt->format.data(), n, &r.format)) {
    *record = r;
    return E_OUTOFMEMORY;
  }
  r.formatSize = r.format ? uint32_t(n) : 0;
  *record = r;
  return S_OK;
}

// The block is copied into the media type's own storage, so the record keeps its block and must
// still be freed. On failure *mt is left as it was.
HRESULT KVMediaTypeFromRecord(const KVMediaTypeRecord* record, MediaType* mt)
{
  if (!record || !mt) return E_INVALIDARG;
  MediaType t;
  t.majortype = KVMajorTypeGuid(record->majorType);
  t.subtype = KVSubtypeGuid(record->subtype);
  t.formattype = KVFormatTypeGuid(record->formatType);
  t.bFixedSizeSamples = record->fixedSizeSamples != 0;
  t.bTemporalCompression = record->temporalCompression != 0;
  t.lSampleSize = record->sampleSize;
  // Both must be set: a size without a pointer, or a pointer with size 0, gives an empty format.
  if (record->format && record->formatSize) {
    // Turns the container's exception into a result code, as callers check an HRESULT.
    try {
      t.format.assign(record->format, record->format + record->formatSize);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  *mt = std::move(t);
  return S_OK;
}

// Both ends belong to the range: 5 lies within 5 to 10. With low above high the answer is 0 for
// any value.
int KVInRange(int value, int low, int high) { return low <= value && value <= high ? 1 : 0; }

void KVFreeMediaTypeFormat(KVMediaTypeRecord* record)
{
  if (!record) return;
  // The size decides whether the block is freed. Clearing both fields afterwards means a second
  // call on the same record frees nothing.
  if (record->formatSize) std::free(record->format);
  record->format = nullptr;
  record->formatSize = 0;
}

// Only for a record that is its own malloc block; one embedded in a list entry or on the stack
// must go through KVFreeMediaTypeFormat instead.
void KVFreeMediaTypeRecord(KVMediaTypeRecord* record)
{
  if (!record) return;
  KVFreeMediaTypeFormat(record);
  std::free(record);
}

HRESULT KVCopyMediaTypeRecord(KVMediaTypeRecord* destination, const KVMediaTypeRecord* source)
{
  if (!destination || !source) return E_INVALIDARG;
  // Going on would overwrite the record's pointer with a fresh copy and lose the original block.
  if (destination == source) return 1;
  // This also copies the source's pointer, but duplicate replaces it at once with null or a new
  // block, so the two records do not share one that would be freed twice.
  KVMediaTypeRecord r = *source;
  if (!duplicate(source->format, source->formatSize, &r.format)) {
    // The other fields are still handed over; only the block is missing, and the size must agree
    // with the null pointer.
    r.formatSize = 0;
    *destination = r;
    return E_OUTOFMEMORY;
  }
  // A size without a block describes nothing.
  if (!r.format) r.formatSize = 0;
  *destination = r;
  return S_OK;
}

namespace {
// One template serves both list types, which share the names count, entries and mediaType. Entries
// lie inside the list's single allocation, so their blocks are freed first and the list once at
// the end.
template <class List> void freeList(List* list)
{
  if (!list) return;
  // Keeps a wrong count from leading outside the array: -5 is taken as 0 and 300 as 256.
  const int n = list->count < 0 ? 0 : list->count > kFormatListRoom ? kFormatListRoom : list->count;
  for (int i = 0; i < n; ++i) KVFreeMediaTypeFormat(&list->entries[i].mediaType);
  std::free(list);
}
} // namespace

void KVFreeVideoFormatList(KVVideoFormatList* list) { freeList(list); }

void KVFreeAudioFormatList(KVAudioFormatList* list) { freeList(list); }

// Returns 1 for an index without a name too, with "Unknown" in the buffer; 0 means only that the
// buffer could not take the text.
int KVSubtypeName(char* buffer, int length, int index)
{
  return copyName(buffer, length, nameOf(kSubtypeNames, index));
}

int KVVideoStandardName(char* buffer, int length, int standard)
{
  return copyName(buffer, length, nameOf(kStandardNames, standard));
}

int KVTunerModeName(char* buffer, int length, int mode)
{
  return copyName(buffer, length, nameOf(kTunerModeNames, mode));
}

int KVSubtypeFromName(const char* text, int length, int* value) { return valueOf(kSubtypeNames, text, length, value); }

int KVVideoStandardFromName(const char* text, int length, int* value)
{
  return valueOf(kStandardNames, text, length, value);
}

int KVTunerModeFromName(const char* text, int length, int* value)
{
  return valueOf(kTunerModeNames, text, length, value);
}

} // namespace kv
