// The MPEG audio encoder filter.
#include "mpegaudioencoder.h"

#include "encresource.h"
#include "klmpaframes.h"
#include "klmpegsettings.h"

#include <cstring>

namespace klmpenc {

namespace ms = klmpegset;
namespace af = klmpaenc;

namespace {

// Supplies the format checks, the settings record and the encoder calls that the base filter's
// pins drive. Connecting the input runs SetInputType, which stores rate and channels and fills the
// record with defaults. CreateEncoder then builds an encoder from a copy of that record,
// StartEncoder ties it to the bitstream buffer, and EncodeSample feeds it whole sample frames
// until StopEncoder. The setters change the record only while the filter is stopped, and the next
// CreateEncoder picks the change up. Setters work under the filter lock, encoding under the
// receive lock.
bool allowedRate(int rate, int32_t bits)
{
  // Each bit of the mask admits one rate: 7 admits all three, 5 admits 32000 and 48000 but refuses
  // 44100, and 0 refuses every rate.
  return (rate == 32000 && (bits & 1)) || (rate == 44100 && (bits & 2)) || (rate == 48000 && (bits & 4));
}

bool pcmAudio(const MediaType& mt)
{
  return mt.majortype == MEDIATYPE_Audio && mt.subtype == MEDIASUBTYPE_PCM;
}

// The rate a layer's table and a channel count allow nearest the one asked
// for: Layer II takes 32, 48, 56 and 80 kbit/s only for one channel, 224
// and above only for two; Layer I frames at 32 kbit/s hold the bit
// allocation of two channels only at 32000 Hz.
int32_t allowedIndex(const uint8_t* record, int rate)
{
  const int32_t layer = ms::GetInt(record, kAudioLayer), mode = ms::GetInt(record, kAudioMode),
                index = ms::GetInt(record, kAudioBitRateIndex);
  // Mode 3 is the single channel mode; any other value counts as two channels.
  const bool one = mode == 3;
  // Two channels at 56 kbit/s move up to index 4, while one channel asked for 256 kbit/s comes
  // down to index 10. A rate that is already allowed keeps its index.
  if (layer == 2) {
    const int kbps = AudioLayerKbps(2, index);
    if (one && kbps > 192) return 10;                          // 192
    if (!one && kbps >= 32 && kbps <= 56) return 4;           // 64
    if (!one && kbps == 80) return 6;                         // 96
    return index;
  }
  if (layer == 1 && index == 1 && !one && rate != 32000) return 2; // 64
  return index;
}

} // namespace

bool AudioSettingsInRange(const uint8_t* r)
{
  // Layer 0 and index 0 pass here although SetLayer takes only 1 and 2 and SetBitrateIndex only 1
  // to 14. An index of 15 or a negative value fails.
  const int32_t mode = ms::GetInt(r, kAudioMode), layer = ms::GetInt(r, kAudioLayer),
                index = ms::GetInt(r, kAudioBitRateIndex);
  // Before its input first connects the filter holds a record of zeros,
  // which the setters may have changed in part.
  return mode >= 0 && mode <= 3 && layer >= 0 && layer <= 2 && index >= 0 && index <= 14;
}

CMpegAudioEncoder::CMpegAudioEncoder() : CMpegEncoderFilter(CLSID_MpegAudioEncoder) {}

// The instance has to go here and not in the base's destructor: releaseInstance calls the virtual
// StopEncoder and FreeEncoder, and by the time the base is destroyed these overrides can no longer
// be reached.
CMpegAudioEncoder::~CMpegAudioEncoder()
{
  std::lock_guard<std::recursive_mutex> r(m_receiveLock);
  releaseInstance();
}

void* CMpegAudioEncoder::GetInterface(const Guid& iid)
{
  // The cast to the exact interface comes before the conversion to void*, because with several
  // base classes each one may sit at a different address inside the object.
  if (iid == IID_IMpegAudioEncoderSettings) return static_cast<IMpegAudioEncoderSettings*>(this);
  if (iid == IID_IMpegAudioEncoderParams) return static_cast<IMpegAudioEncoderParams*>(this);
  return CMpegEncoderFilter::GetInterface(iid);
}

// --- settings -----------------------------------------------------------------------------

HRESULT CMpegAudioEncoder::setter(int offset, int32_t value, bool valid)
{
  // The lock is held from the state check to the write, so that the filter cannot start in
  // between. Streaming() takes the same lock again, which a recursive mutex permits.
  std::lock_guard<std::recursive_mutex> g(lock());
  // The state is tested before the value, so a running filter answers E_UNEXPECTED even to an
  // invalid value.
  if (Streaming()) return E_UNEXPECTED;
  if (!valid) return E_INVALIDARG;
  ms::SetInt(m_settings, offset, value);
  SetDirty(true);
  return S_OK;
}

// Each getter reads one integer of the record at its offset. There is no Streaming() test, so the
// settings can be read while the filter runs.
#define KL_GETTER(name, offset)                                                                                       \
  HRESULT CMpegAudioEncoder::name(int32_t* value)                                                                     \
  {                                                                                                                   \
    if (!value) return E_POINTER;                                                                                     \
    std::lock_guard<std::recursive_mutex> g(lock());                                                                  \
    *value = ms::GetInt(m_settings, offset);                                                                          \
    return S_OK;                                                                                                      \
  }
KL_GETTER(GetMode, kAudioMode)
KL_GETTER(GetLayer, kAudioLayer)
KL_GETTER(GetBitrateIndex, kAudioBitRateIndex)
KL_GETTER(GetOption, kAudioCrc)
#undef KL_GETTER

HRESULT CMpegAudioEncoder::SetMode(int32_t mode) { return setter(kAudioMode, mode, mode >= 0 && mode <= 3); }
HRESULT CMpegAudioEncoder::SetLayer(int32_t layer) { return setter(kAudioLayer, layer, layer == 1 || layer == 2); }
HRESULT CMpegAudioEncoder::SetBitrateIndex(int32_t index)
{
  return setter(kAudioBitRateIndex, index, index >= 1 && index <= 14);
}
// Every value is stored as given, so GetOption returns exactly the number that was set, not a 0 or
// 1 made from it.
HRESULT CMpegAudioEncoder::SetOption(int32_t crc) { return setter(kAudioCrc, crc, true); }

// The caller's buffer must hold kAudioSettingsSize bytes, as the whole record is copied.
HRESULT CMpegAudioEncoder::GetSettings(uint8_t* record)
{
  if (!record) return E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> g(lock());
  std::memcpy(record, m_settings, sizeof m_settings);
  return S_OK;
}

// Replaces the whole record in one step under the lock, so no other caller holding that lock sees
// half of the old and half of the new one.
HRESULT CMpegAudioEncoder::SetSettings(const uint8_t* record)
{
  std::lock_guard<std::recursive_mutex> g(lock());
  if (Streaming()) return E_UNEXPECTED;
  if (!record) return E_INVALIDARG;
  std::memcpy(m_settings, record, sizeof m_settings);
  SetDirty(true);
  return S_OK;
}

// Works on the caller's record alone and touches no member, so it needs no lock and is allowed
// while streaming.
HRESULT CMpegAudioEncoder::GetDefaultSettings(int32_t type, uint8_t* record)
{
  if (!record) return E_INVALIDARG;
  af::AudioDefaultSettings(record, type);
  return S_OK;
}

HRESULT CMpegAudioEncoder::ResetSettings(int32_t type)
{
  std::lock_guard<std::recursive_mutex> g(lock());
  if (Streaming()) return E_UNEXPECTED;
  // The type is remembered beyond this call: SetInputType fills the record from it at the next
  // connection, and GetOutputType picks the offered subtype by it.
  m_defaultType = type;
  af::AudioDefaultSettings(m_settings, type);
  return S_OK;
}

// --- parameters ----------------------------------------------------------------------------

HRESULT CMpegAudioEncoder::GetParam(uint32_t id, int32_t* value)
{
  if (!value) return E_POINTER;
  switch (id) {
  // The two stored parameters are atomics, which lets them be read here without the filter lock.
  case kAudioParamFrequencies: *value = m_frequencies.load(); return S_OK;
  case kAudioParamSampleEvent: *value = int32_t(inputPin()->sampleEventCode()); return S_OK;
  case kAudioParamPageControl: *value = m_pageControl.load(); return S_OK;
  case kAudioParamInputConnected: *value = inputPin()->ConnectedTo() ? 1 : 0; return S_OK;
  default: return E_INVALIDARG;
  }
}

HRESULT CMpegAudioEncoder::SetParam(uint32_t id, int32_t value)
{
  std::lock_guard<std::recursive_mutex> g(lock());
  switch (id) {
  case kAudioParamFrequencies:
    // A connected input had its rate judged by the current mask, so the mask may change only while
    // there is no connection.
    if (inputPin()->ConnectedTo()) return E_ACCESSDENIED;
    // Only the three low bits have a meaning: 7 is accepted and 8 is refused. 0 is accepted as
    // well, and then no input rate fits.
    if (uint32_t(value) & ~7u) return E_INVALIDARG;
    m_frequencies = value;
    return S_OK;
  case kAudioParamSampleEvent: inputPin()->setSampleEventCode(uint32_t(value)); return S_OK;
  case kAudioParamPageControl: m_pageControl = value; return S_OK;
  default: return E_INVALIDARG;
  }
}

// --- persistence ------------------------------------------------------------------------------

HRESULT CMpegAudioEncoder::WriteToStream(ISequentialStream* stream)
{
  uint8_t data[kAudioSettingsSize + 4];
  {
    // The lock covers only the copy. The writes to the stream, which may take long, work on the
    // local bytes after it is released.
    std::lock_guard<std::recursive_mutex> g(lock());
    std::memcpy(data, m_settings, kAudioSettingsSize);
    // The frequency mask follows the record as four more bytes; ReadFromStream expects the same
    // order.
    ms::SetInt(data, kAudioSettingsSize, m_frequencies.load());
  }
  HRESULT hr = WriteExact(stream, data, kAudioSettingsSize);
  if (hr == S_OK) hr = WriteExact(stream, data + kAudioSettingsSize, 4);
  return hr;
}

HRESULT CMpegAudioEncoder::ReadFromStream(ISequentialStream* stream)
{
  // Read whole before anything is stored: a stream cut short changes nothing.
  uint8_t data[kAudioSettingsSize + 4];
  HRESULT hr = ReadExact(stream, data, kAudioSettingsSize);
  if (hr == S_OK) hr = ReadExact(stream, data + kAudioSettingsSize, 4);
  if (hr != S_OK) return hr;
  // The mask must satisfy the same limit as in SetParam, so a stored 8 makes the whole stream
  // invalid and the present settings stay.
  if (!AudioSettingsInRange(data) || (uint32_t(ms::GetInt(data, kAudioSettingsSize)) & ~7u))
    return VFW_E_INVALID_FILE_FORMAT;
  std::lock_guard<std::recursive_mutex> g(lock());
  std::memcpy(m_settings, data, kAudioSettingsSize);
  m_frequencies = ms::GetInt(data, kAudioSettingsSize);
  return S_OK;
}

// --- the base's part -----------------------------------------------------------------------

HRESULT CMpegAudioEncoder::CheckInputType(const MediaType& mt) { return pcmAudio(mt) ? S_OK : S_FALSE; }

HRESULT CMpegAudioEncoder::CheckOutputType(const MediaType& mt)
{
  // Both subtypes are accepted whatever the default type is; that type only decides which one
  // GetOutputType offers.
  return mt.majortype == MEDIATYPE_Stream &&
                 (mt.subtype == MEDIASUBTYPE_MPEG1Audio || mt.subtype == MEDIASUBTYPE_MPEG2_AUDIO)
             ? S_OK
             : S_FALSE;
}

HRESULT CMpegAudioEncoder::GetOutputType(int position, MediaType* mt)
{
  if (!mt) return E_POINTER;
  if (position < 0) return E_INVALIDARG;
  // One type is offered, at position 0. This success code differs from S_OK, which is what ends
  // the output pin's enumeration.
  if (position > 0) return 0x00040103; // VFW_S_NO_MORE_ITEMS
  std::lock_guard<std::recursive_mutex> g(lock());
  *mt = MediaType{};
  mt->majortype = MEDIATYPE_Stream;
  // Types 0 and 1 give the MPEG-1 subtype, any other type the MPEG-2 one.
  mt->subtype = m_defaultType == 0 || m_defaultType == 1 ? MEDIASUBTYPE_MPEG1Audio : MEDIASUBTYPE_MPEG2_AUDIO;
  return S_OK;
}

// Used for a format change inside the stream; SetInputType makes the same tests when the input
// connects.
bool CMpegAudioEncoder::takes(const WaveFormatEx& wf) const
{
  return allowedRate(int(wf.nSamplesPerSec), m_frequencies.load()) && wf.wBitsPerSample == 16 &&
         (wf.nChannels == 1 || wf.nChannels == 2);
}

HRESULT CMpegAudioEncoder::SetInputType(const MediaType& mt)
{
  WaveFormatEx wf;
  // All checks come before the first assignment, so a refused format leaves rate, channels and
  // settings as they were.
  if (!(mt.formattype == FORMAT_WaveFormatEx) || !mt.getFormat(&wf)) return E_INVALIDARG;
  if (!allowedRate(int(wf.nSamplesPerSec), m_frequencies.load()) || wf.wBitsPerSample != 16) return E_INVALIDARG;
  if (wf.nChannels != 1 && wf.nChannels != 2) return E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> g(lock());
  m_channels = wf.nChannels;
  m_rate = int(wf.nSamplesPerSec);
  // The size of one sample frame in bytes, with two bytes for each channel: 2 for one channel, 4
  // for two.
  m_block = m_channels * 2;
  m_bits = 16;
  // Each new input connection overwrites the record with the defaults of the current type.
  // Settings meant to last must therefore be made after connecting.
  af::AudioDefaultSettings(m_settings, m_defaultType);
  return S_OK;
}

// Called under the filter lock (connection, start) or, for a format change
// inside the stream, under the receive lock alone: it takes no lock itself,
// which would turn the locks' order around.
HRESULT CMpegAudioEncoder::CreateEncoder(void** handle, ResourceLookup lookup, int option)
{
  *handle = nullptr;
  // This goes into the stored record, so GetMode reports 3 afterwards. The bit-rate correction
  // below changes only the local copy, and GetBitrateIndex still returns the index that was asked
  // for.
  if (m_channels < 2) ms::SetInt(m_settings, kAudioMode, 3);
  uint8_t record[kAudioSettingsSize];
  std::memcpy(record, m_settings, sizeof record);
  const int32_t index = ms::GetInt(record, kAudioBitRateIndex), allowed = allowedIndex(record, m_rate);
  if (allowed != index) {
    const int32_t layer = ms::GetInt(record, kAudioLayer);
    Trace("MPEG audio: " + std::to_string(AudioLayerKbps(layer, index)) + " kbit/s not allowed with " +
          (ms::GetInt(record, kAudioMode) == 3 ? "one channel" : "two channels") + ", encoding at " +
          std::to_string(AudioLayerKbps(layer, allowed)) + " kbit/s");
    ms::SetInt(record, kAudioBitRateIndex, allowed);
  }
  af::SoundEncoder* e = af::CreateSoundEncoder(lookup, record, m_argument, option, m_rate, m_channels);
  if (!e) return E_OUTOFMEMORY;
  *handle = e;
  return S_OK;
}

HRESULT CMpegAudioEncoder::StartEncoder(void* handle, BitstreamBuffer* buffer)
{
  // A new run starts without history: a zero count permits a format change again, and leftover
  // bytes of an earlier run must not be put before the new data.
  m_samplesEncoded = 0;
  m_partialBytes = 0;
  return af::StartSoundEncoder(static_cast<af::SoundEncoder*>(handle), buffer) == 0 ? S_OK : E_FAIL;
}

HRESULT CMpegAudioEncoder::StopEncoder(void* handle, int abort)
{
  // A null handle counts as already stopped, as after a format change whose CreateEncoder failed.
  if (!handle) return S_OK;
  return af::StopSoundEncoder(static_cast<af::SoundEncoder*>(handle), abort) == 0 ? S_OK : E_FAIL;
}

void CMpegAudioEncoder::FreeEncoder(void* handle) { af::FreeSoundEncoder(static_cast<af::SoundEncoder*>(handle)); }

HRESULT CMpegAudioEncoder::EncodeSample(void* handle, const SamplePtr& sample)
{
  MediaType mt;
  // A sample that brings a media type is accepted only before the first whole frame has been
  // encoded. After that even an unchanged format is refused, since the encoder is already at work.
  if (sample->GetMediaType(&mt) == S_OK) {
    WaveFormatEx wf;
    if (!pcmAudio(mt) || !(mt.formattype == FORMAT_WaveFormatEx) || !mt.getFormat(&wf) || !takes(wf) ||
        m_samplesEncoded != 0)
      return E_INVALIDARG;
    if (int(wf.nChannels) != m_channels || int(wf.nSamplesPerSec) != m_rate) {
      m_channels = wf.nChannels;
      m_rate = int(wf.nSamplesPerSec);
      m_block = m_channels * 2;
      m_partialBytes = 0;
      // The old encoder is stopped with abort set and freed before the new one is made. The member
      // is cleared in between, so that a failing CreateEncoder leaves no pointer to freed memory
      // behind.
      StopEncoder(m_handle, 1);
      FreeEncoder(m_handle);
      m_handle = nullptr;
      void* fresh = nullptr;
      HRESULT hr = CreateEncoder(&fresh, &GetEncoderResource, kLibraryOption);
      if (failed(hr)) return hr;
      m_handle = fresh;
      // The parameter still holds the freed encoder, so it must be replaced too before the
      // encoding below uses it.
      handle = fresh;
      hr = StartEncoder(m_handle, bitstream());
      if (failed(hr)) return hr;
    }
  }
  uint8_t* data = nullptr;
  HRESULT hr = sample->GetPointer(&data);
  if (failed(hr)) return hr;
  const long length = sample->GetActualDataLength();
  // Without an encoder the data is dropped and the call still succeeds.
  if (length <= 0 || !handle) return S_OK;
  // A frame a sample ended inside of goes in front of the next sample's
  // data, so that the channels stay in step.
  const uint8_t* from = data;
  size_t size = size_t(length);
  if (m_partialBytes) {
    m_joined.assign(m_partial, m_partial + m_partialBytes);
    m_joined.insert(m_joined.end(), data, data + length);
    from = m_joined.data();
    size = m_joined.size();
  }
  // With 4-byte frames, a sample of 10 bytes gives 8 to encode and keeps 2. If 6 more follow, the
  // joined 8 bytes are encoded and nothing is kept.
  const size_t whole = size / size_t(m_block) * size_t(m_block);
  m_partialBytes = int(size - whole);
  // The remainder is always shorter than a frame, so at most 3 bytes go into the four of
  // m_partial.
  if (m_partialBytes) std::memcpy(m_partial, from + whole, size_t(m_partialBytes));
  if (!whole) return S_OK;
  if (af::EncodeSound(static_cast<af::SoundEncoder*>(handle), from, whole) != 0) return E_FAIL;
  // Counts sample frames, not bytes: 8 bytes of two-channel input add 2.
  m_samplesEncoded += int64_t(whole / size_t(m_block));
  return S_OK;
}

} // namespace klmpenc
