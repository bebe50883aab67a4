#pragma once
// The plain records in which the capture engine hands media types and stream
// capabilities to the tool's windows, and the tables both sides share.
//
// A KVMediaTypeRecord stands for a media type with every identifier replaced
// by a small index (major type, subtype, format type); the format block is a
// copy the record owns. Records, lists and format blocks live on the C heap
// (std::malloc family): the engine allocates them, the windows release them
// with the free functions below.
//
// Identifiers the filter-graph layer declares are those the layer uses
// (FORMAT_MPEG2Video and the MPEG-2 program stream among them);
// the others are identifiers of our own, and FourCC subtypes are built from
// their four letters (fg::fourccGuid), sound format tags from their tag.
#include "klfilterbase.h"

#include <cstddef>
#include <cstdint>

namespace kv {

using fg::HRESULT;

// --- the records -------------------------------------------------------------------------

struct KVMediaTypeRecord {
  int32_t majorType = 0;           // major type index
  int32_t subtype = 0;             // subtype index
  int32_t fixedSizeSamples = 0;    // 0 or 1
  int32_t temporalCompression = 0; // 0 or 1
  uint32_t sampleSize = 0;
  int32_t formatType = 0;   // format type index
  uint32_t formatSize = 0;  // bytes of the format block
  uint8_t* format = nullptr; // owned; null when the size is 0
};
static_assert(sizeof(KVMediaTypeRecord) == 40);
static_assert(offsetof(KVMediaTypeRecord, formatSize) == 24 && offsetof(KVMediaTypeRecord, format) == 32);

struct KVSize {
  int32_t cx = 0, cy = 0;
};

// A video capture pin's capability as the stream configuration reports it,
// without its leading identifier.
struct KVVideoStreamCaps {
  uint32_t videoStandard = 0; // analog video standard bits
  KVSize inputSize, minCroppingSize, maxCroppingSize;
  int32_t cropGranularityX = 0, cropGranularityY = 0, cropAlignX = 0, cropAlignY = 0;
  KVSize minOutputSize, maxOutputSize;
  int32_t outputGranularityX = 0, outputGranularityY = 0;
  int32_t stretchTapsX = 0, stretchTapsY = 0, shrinkTapsX = 0, shrinkTapsY = 0;
  int32_t alignment = 0; // stays 0
  int64_t minFrameInterval = 0, maxFrameInterval = 0; // 100 ns units
  int32_t minBitsPerSecond = 0, maxBitsPerSecond = 0;
};
static_assert(sizeof(KVVideoStreamCaps) == 112);
static_assert(offsetof(KVVideoStreamCaps, alignment) == 84 && offsetof(KVVideoStreamCaps, minFrameInterval) == 88 &&
              offsetof(KVVideoStreamCaps, maxBitsPerSecond) == 108);

// An audio pin's capability, without its leading identifier.
struct KVAudioStreamCaps {
  uint32_t minimumChannels = 0, maximumChannels = 0, channelsGranularity = 0;
  uint32_t minimumBitsPerSample = 0, maximumBitsPerSample = 0, bitsPerSampleGranularity = 0;
  uint32_t minimumSampleFrequency = 0, maximumSampleFrequency = 0, sampleFrequencyGranularity = 0;
};
static_assert(sizeof(KVAudioStreamCaps) == 36);

// The size a stream configuration reports for its capability records (the
// identifier and the fields above); anything else is not read.
constexpr int kVideoCapsBytes = 128;
constexpr int kAudioCapsBytes = 52;

constexpr int kFormatListRoom = 256;

struct KVVideoFormatEntry {
  KVMediaTypeRecord mediaType;
  KVVideoStreamCaps caps;
};
static_assert(sizeof(KVVideoFormatEntry) == 152);

struct KVVideoFormatList {
  int32_t count = 0;
  int32_t spare = 0;
  KVVideoFormatEntry entries[kFormatListRoom];
};
static_assert(sizeof(KVVideoFormatList) == 38920 && offsetof(KVVideoFormatList, entries) == 8);

struct KVAudioFormatEntry {
  KVMediaTypeRecord mediaType;
  KVAudioStreamCaps caps;
};
static_assert(sizeof(KVAudioFormatEntry) == 80);

struct KVAudioFormatList {
  int32_t count = 0;
  KVAudioFormatEntry entries[kFormatListRoom];
};
static_assert(sizeof(KVAudioFormatList) == 20488 && offsetof(KVAudioFormatList, entries) == 8);

// --- the identifiers of our own --------------------------------------------------------------

extern const fg::Guid MEDIATYPE_AnalogAudio, MEDIATYPE_AnalogVideo, MEDIATYPE_AUXLine21Data, MEDIATYPE_File,
    MEDIATYPE_Midi, MEDIATYPE_MPEG2_PES, MEDIATYPE_MPEG2_SECTIONS, MEDIATYPE_ScriptCommand, MEDIATYPE_Text,
    MEDIATYPE_Timecode, MEDIATYPE_URL_STREAM;
extern const fg::Guid FORMAT_MPEGVideo;

// --- index tables ----------------------------------------------------------------------------

// Major types 1 AnalogAudio, 2 AnalogVideo, 3 Audio, 4 AUXLine21Data, 5 File,
// 6 Interleaved, 7 Midi, 8 MPEG2_PES, 9 MPEG2_SECTIONS, 10 ScriptCommand,
// 11 Stream, 12 Text, 13 Timecode, 14 URL_STREAM, 15 Video; 0 for any other.
int KVMajorTypeIndex(const fg::Guid& major);
// GUID_NULL for 0 and any index outside the table.
fg::Guid KVMajorTypeGuid(int index);

// Subtypes 1 to 68 (63 has none); 0 for any other.
int KVSubtypeIndex(const fg::Guid& subtype);
// GUID_NULL for 0, 63 and any index outside the table.
fg::Guid KVSubtypeGuid(int index);

// Format types 1 DvInfo, 2 VideoInfo, 3 VideoInfo2, 4 MPEGVideo,
// 5 MPEG2Video, 6 WaveFormatEx; 0 for FORMAT_None, GUID_NULL and any other.
int KVFormatTypeIndex(const fg::Guid& format);
// FORMAT_None for 0 and any index outside the table.
fg::Guid KVFormatTypeGuid(int index);

// --- conversions -----------------------------------------------------------------------------

// Fills *record from *mt, duplicating the format block; whatever *record held
// is overwritten, not freed. E_INVALIDARG for a null argument, E_OUTOFMEMORY
// (and no block) when the block cannot be copied.
HRESULT KVRecordFromMediaType(const fg::MediaType* mt, KVMediaTypeRecord* record);
// Builds *mt from *record, duplicating the format block. E_INVALIDARG for a
// null argument, E_OUTOFMEMORY when the block cannot be copied.
HRESULT KVMediaTypeFromRecord(const KVMediaTypeRecord* record, fg::MediaType* mt);

// --- utility functions -----------------------------------------------------------------------

// 1 when low <= value <= high, else 0.
int KVInRange(int value, int low, int high);

// Frees the format block (when the size is nonzero) and clears the pointer
// and the size; null is accepted.
void KVFreeMediaTypeFormat(KVMediaTypeRecord* record);
// That, then the record itself; null is accepted.
void KVFreeMediaTypeRecord(KVMediaTypeRecord* record);
// Copies the record and duplicates its format block; *destination's own block
// is overwritten, not freed. 1 when both are the same record (nothing
// changes), 0 on success, E_OUTOFMEMORY with the size cleared, E_INVALIDARG
// for a null argument.
HRESULT KVCopyMediaTypeRecord(KVMediaTypeRecord* destination, const KVMediaTypeRecord* source);
// Free every entry's format block up to the count, then the list; null is
// accepted.
void KVFreeVideoFormatList(KVVideoFormatList* list);
void KVFreeAudioFormatList(KVAudioFormatList* list);

// --- names -----------------------------------------------------------------------------------

// Copy the name of the index or value into buffer and return 1, or return 0
// when it does not fit with its terminator. Outside a table the name is
// "Unknown".
int KVSubtypeName(char* buffer, int length, int index);
int KVVideoStandardName(char* buffer, int length, int standard);
int KVTunerModeName(char* buffer, int length, int mode);

// Compare at most length characters of text against each name in table
// order; the first match sets *value and returns 1, otherwise *value is 0
// and the result 0.
int KVSubtypeFromName(const char* text, int length, int* value);
int KVVideoStandardFromName(const char* text, int length, int* value);
int KVTunerModeFromName(const char* text, int length, int* value);

} // namespace kv
