// Persistent streams, the position pass-through and the class table of a
// filter module.
#include "klfilterkit.h"
#include "klpropertypage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace fg {

// --- streams ----------------------------------------------------------------------------

HRESULT MemoryStream::Read(void* data, unsigned long size, unsigned long* read)
{
  if (!data && size) return E_POINTER;
  // The subtraction counts on m_at never passing the end of m_bytes; this method keeps that true
  // by moving on only by the n bytes it copied.
  const size_t n = std::min<size_t>(size, m_bytes.size() - m_at);
  if (n) std::memcpy(data, m_bytes.data() + m_at, n);
  m_at += n;
  if (read) *read = static_cast<unsigned long>(n);
  // A short read still delivers what was left: asked for 10 bytes with 4 remaining, it copies 4,
  // sets *read to 4 and answers S_FALSE. A request for 0 bytes is S_OK even at the end.
  return n == size ? S_OK : S_FALSE;
}

HRESULT MemoryStream::Write(const void* data, unsigned long size, unsigned long* written)
{
  if (written) *written = 0;
  if (!data && size) return E_POINTER;
  // All or nothing, and compared by subtraction so that no sum can overflow: with a limit of 100
  // and a size of 30, it refuses once more than 70 bytes are held.
  if (size > m_limit || m_bytes.size() > m_limit - size) return STG_E_MEDIUMFULL;
  const auto* p = static_cast<const uint8_t*>(data);
  // Bytes go to the end whatever the read position is, so reading and writing can alternate on one
  // stream.
  m_bytes.insert(m_bytes.end(), p, p + size);
  if (written) *written = size;
  return S_OK;
}

HRESULT ReadExact(ISequentialStream* s, void* data, unsigned long size)
{
  if (!s) return E_POINTER;
  unsigned long got = 0;
  const HRESULT hr = s->Read(data, size, &got);
  // S_FALSE is a success code, so it is turned into a read fault here; otherwise a caller testing
  // with failed() would take a short read for a full one.
  if (hr != S_OK) return failed(hr) ? hr : STG_E_READFAULT;
  return got == size ? S_OK : STG_E_READFAULT;
}

HRESULT WriteExact(ISequentialStream* s, const void* data, unsigned long size)
{
  if (!s) return E_POINTER;
  unsigned long put = 0;
  const HRESULT hr = s->Write(data, size, &put);
  if (hr != S_OK) return failed(hr) ? hr : STG_E_MEDIUMFULL;
  return put == size ? S_OK : STG_E_MEDIUMFULL;
}

// --- persistent-stream base -----------------------------------------------------------

HRESULT PersistStreamBase::Save(ISequentialStream* stream, bool clearDirty)
{
  if (!stream) return E_POINTER;
  char text[16];
  // Ten digits padded with zeros, one space before and one after: version 7 becomes " 0000000007
  // ", 12 characters and the terminator.
  std::snprintf(text, sizeof text, "%11.10u ", unsigned(SoftwareVersion()));
  uint8_t field[kVersionFieldSize];
  for (uint32_t i = 0; i < kVersionFieldSize / 2; ++i) {
    // Each character takes two bytes, low byte first, whatever the machine's byte order; Load puts
    // them together the same way.
    field[2 * i] = uint8_t(text[i]);
    field[2 * i + 1] = 0;
  }
  HRESULT hr = WriteExact(stream, field, sizeof field);
  if (hr != S_OK) return hr;
  hr = WriteToStream(stream);
  if (hr != S_OK) return hr;
  // The object stays dirty when either write failed, though part of it may already be in the
  // stream.
  if (clearDirty) m_dirty = false;
  return S_OK;
}

HRESULT PersistStreamBase::Load(ISequentialStream* stream)
{
  if (!stream) return E_POINTER;
  uint8_t field[kVersionFieldSize];
  HRESULT hr = ReadExact(stream, field, sizeof field);
  if (hr != S_OK) return hr;
  // Spaces, digits, spaces: nothing else is a version.
  uint64_t version = 0;
  int digits = 0;
  bool after = false;
  for (uint32_t i = 0; i < kVersionFieldSize / 2; ++i) {
    const unsigned c = unsigned(field[2 * i]) | unsigned(field[2 * i + 1]) << 8;
    if (c == ' ') {
      // A space after a digit closes the number, so "12 " is read as 12 while "1 2" is refused at
      // the 2.
      if (digits) after = true;
    } else if (c >= '0' && c <= '9' && !after) {
      // The sum is kept in 64 bits so that ten digits too large for 32 are still compared at their
      // true size: 4294967297 would otherwise wrap to 1 and pass.
      version = version * 10 + (c - '0');
      ++digits;
    } else {
      return VFW_E_INVALID_FILE_FORMAT;
    }
  }
  if (!digits || version > SoftwareVersion()) return VFW_E_INVALID_FILE_FORMAT;
  // Set before the body is read, so that ReadFromStream can tell which older layout it has before
  // it.
  m_fileVersion = uint32_t(version);
  hr = ReadFromStream(stream);
  if (hr != S_OK) return hr;
  m_dirty = false;
  return S_OK;
}

HRESULT PersistStreamBase::GetSizeMax(uint64_t* size)
{
  if (!size) return E_POINTER;
  *size = kVersionFieldSize + uint64_t(SizeMax());
  return S_OK;
}

// --- position pass-through --------------------------------------------------------------

void* PositionPassThru::GetInterface(const Guid& iid)
{
  if (iid == IID_IMediaPosition) return static_cast<IMediaPosition*>(this);
  return Unknown::GetInterface(iid);
}

HRESULT PositionPassThru::upstream(Seekable** out)
{
  *out = nullptr;
  Pin* up = m_input ? m_input->ConnectedTo() : nullptr;
  if (!up) return VFW_E_NOT_CONNECTED;
  void* p = nullptr;
  // The connected pin is asked first and its filter only when the pin declines. Either answer
  // carries a reference that the caller of upstream must release.
  if (succeeded(up->QueryInterface(IID_IMediaSeeking, &p)) ||
      (up->GetFilter() && succeeded(up->GetFilter()->QueryInterface(IID_IMediaSeeking, &p)))) {
    *out = static_cast<Seekable*>(p);
    return S_OK;
  }
  return E_NOTIMPL;
}

HRESULT PositionPassThru::GetDuration(int64_t* duration)
{
  if (!duration) return E_POINTER;
  Seekable* s;
  HRESULT hr = upstream(&s);
  if (failed(hr)) return hr;
  hr = s->GetDuration(duration);
  s->Release();
  return hr;
}

HRESULT PositionPassThru::SeekTo(int64_t position)
{
  Seekable* s;
  HRESULT hr = upstream(&s);
  if (failed(hr)) return hr;
  hr = s->SeekTo(position);
  s->Release();
  return hr;
}

HRESULT PositionPassThru::get_Duration(double* seconds)
{
  if (!seconds) return E_POINTER;
  int64_t d = 0;
  const HRESULT hr = GetDuration(&d);
  // Positions count units of 100 nanoseconds: 15000000 is 1.5 seconds.
  if (succeeded(hr)) *seconds = double(d) / 1e7;
  return hr;
}

HRESULT PositionPassThru::put_CurrentPosition(double seconds)
{
  // The upper bound keeps the product within int64_t: 9.2e11 seconds is 9.2e18 units, just under
  // the largest value of about 9.223e18. NaN and infinity are stopped by isfinite.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 9.2e11) return E_INVALIDARG;
  return SeekTo(int64_t(std::llround(seconds * 1e7)));
}

// --- class table ----------------------------------------------------------------------------

HRESULT ServeClassObject(const FactoryTemplate* table, size_t count, const Guid* clsid, const Guid* iid, void** out)
{
  if (!clsid || !iid || !out) return E_POINTER;
  *out = nullptr;
  // The first entry with the class id answers; a later duplicate is not reached.
  for (size_t i = 0; i < count; ++i)
    if (table[i].clsid == *clsid) return AnswerClassObject(table[i].make, *iid, out);
  return CLASS_E_CLASSNOTAVAILABLE;
}

} // namespace fg
