#pragma once
// What filter modules build on besides pins and filters: persistent streams
// (a filter's settings saved into a byte stream and loaded back), the
// position pass-through (position and seeking requests on a filter handed to
// the pin upstream of its input), the list of a filter's property pages,
// and the class table a filter module serves through its class-object
// function.
#include "klcom.h"

#include <vector>

namespace fg {

extern const Guid IID_ISequentialStream, IID_IPersistStream, IID_IMediaPosition, IID_ISpecifyPropertyPages;

constexpr HRESULT STG_E_READFAULT = int32_t(0x8003001Eu);
constexpr HRESULT STG_E_MEDIUMFULL = int32_t(0x80030070u);
constexpr HRESULT VFW_E_INVALID_FILE_FORMAT = int32_t(0x8004022Fu);
constexpr HRESULT E_ACCESSDENIED = int32_t(0x80070005u);

// Graph events a filter raises through the graph's event sink.
constexpr long EC_ERRORABORT = 0x03;
constexpr long EC_STREAM_ERROR_STILLPLAYING = 0x07;

// --- persistent streams -------------------------------------------------------------

// Bytes read and written in order.
class ISequentialStream : public virtual Unknown {
public:
  // S_OK when all size bytes were read; S_FALSE when the stream ended
  // first (the count read in *read).
  virtual HRESULT Read(void* data, unsigned long size, unsigned long* read) = 0;
  virtual HRESULT Write(const void* data, unsigned long size, unsigned long* written) = 0;
};

// A stream in memory; reads start at the beginning.
class MemoryStream : public ISequentialStream {
public:
  MemoryStream() = default;
  explicit MemoryStream(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
  HRESULT Read(void* data, unsigned long size, unsigned long* read) override;
  // STG_E_MEDIUMFULL (nothing written) past the write limit.
  HRESULT Write(const void* data, unsigned long size, unsigned long* written) override;
  const std::vector<uint8_t>& bytes() const { return m_bytes; }
  void rewind() { m_at = 0; }
  void setWriteLimit(size_t bytes) { m_limit = bytes; }

private:
  std::vector<uint8_t> m_bytes;
  size_t m_at = 0;
  size_t m_limit = size_t(-1);
};

// Reads or writes exactly size bytes: the stream's first non-zero result,
// and STG_E_READFAULT for a read that ends short.
HRESULT ReadExact(ISequentialStream* s, void* data, unsigned long size);
HRESULT WriteExact(ISequentialStream* s, const void* data, unsigned long size);

class IPersistStream : public virtual Unknown {
public:
  virtual HRESULT GetClassID(Guid* clsid) = 0;
  // S_OK when changed since the last save, else S_FALSE.
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(ISequentialStream* stream) = 0;
  virtual HRESULT Save(ISequentialStream* stream, bool clearDirty) = 0;
  virtual HRESULT GetSizeMax(uint64_t* size) = 0;
};

// The persistent stream of a filter: a version field of 24 bytes (the
// version as twelve 16-bit characters, " %010d " as the platform writes
// it) ahead of the filter's own data.
class PersistStreamBase : public IPersistStream {
public:
  static constexpr uint32_t kVersionFieldSize = 24;
  HRESULT IsDirty() override { return m_dirty ? S_OK : S_FALSE; }
  // A version field that is not a number, or a version newer than this
  // software's, is refused with VFW_E_INVALID_FILE_FORMAT.
  HRESULT Load(ISequentialStream* stream) override;
  HRESULT Save(ISequentialStream* stream, bool clearDirty) override;
  // The version field plus SizeMax().
  HRESULT GetSizeMax(uint64_t* size) override;
  void SetDirty(bool dirty) { m_dirty = dirty; }

protected:
  virtual uint32_t SoftwareVersion() { return 0; }
  virtual HRESULT WriteToStream(ISequentialStream* stream) = 0;
  virtual HRESULT ReadFromStream(ISequentialStream* stream) = 0;
  virtual uint32_t SizeMax() = 0;
  // The version of the stream last loaded.
  uint32_t m_fileVersion = 0;

private:
  bool m_dirty = false;
};

// --- position pass-through ------------------------------------------------------------

// Positions in seconds, the older form of seeking.
class IMediaPosition : public virtual Unknown {
public:
  virtual HRESULT get_Duration(double* seconds) = 0;
  virtual HRESULT put_CurrentPosition(double seconds) = 0;
};

// Answers seeking and position requests by handing them to the pin the
// input pin is connected to (or to that pin's filter);
// VFW_E_NOT_CONNECTED while it is not connected, E_NOTIMPL when upstream
// cannot seek.
class PositionPassThru : public Seekable, public IMediaPosition {
public:
  explicit PositionPassThru(Pin* input) : m_input(input) {}
  HRESULT GetDuration(int64_t* duration) override;
  HRESULT SeekTo(int64_t position) override;
  HRESULT get_Duration(double* seconds) override;
  HRESULT put_CurrentPosition(double seconds) override;

protected:
  void* GetInterface(const Guid& iid) override;

private:
  HRESULT upstream(Seekable** out);
  Pin* m_input;
};

// --- property pages --------------------------------------------------------------------

class ISpecifyPropertyPages : public virtual Unknown {
public:
  // The class ids of the filter's pages, in the order they are shown.
  virtual HRESULT GetPages(std::vector<Guid>* pages) = 0;
};

// --- the class table of a filter module ---------------------------------------------

struct RegFilter2;
struct FactoryTemplate {
  const char* name;
  Guid clsid;
  ClassMaker make;
  // The filter's registration data (klregistry.h); null for a class that is
  // no filter.
  const RegFilter2* setup = nullptr;
};
// What a module's "DllGetClassObject" answers for a class of its table
// (AnswerClassObject); CLASS_E_CLASSNOTAVAILABLE for any other class.
HRESULT ServeClassObject(const FactoryTemplate* table, size_t count, const Guid* clsid, const Guid* iid, void** out);

} // namespace fg
