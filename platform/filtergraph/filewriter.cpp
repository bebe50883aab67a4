// "File Writer": every sample goes to the byte position its start time gives
// (a multiplexer's output is a file's bytes, some written twice as headers
// are filled in). The file is written beside its target and takes its place
// only when the stream has ended (the multiplexer sends the end once its
// file is whole); a failed write, or a stream that never ends, leaves the
// target as it was, and a failed write tells the graph.
#include "internal.h"
#include "klcapture.h"
#include "klsafefile.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace fg {

namespace {

constexpr long EC_ERRORABORT = 0x03;

class FileWriter;

class WriterInput : public BaseInputPin, public IStream {
public:
  WriterInput(Filter* f, FileWriter* owner) : BaseInputPin(f, "in"), m_owner(owner) {}
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    return mt.majortype == MEDIATYPE_Stream ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT Receive(const SamplePtr& s) override;
  HRESULT EndOfStream() override;
  uint32_t AddRef() override { return Pin::AddRef(); }
  uint32_t Release() override { return Pin::Release(); }

  // The stream interface: what the multiplexer writes outside the flow of
  // samples (the headers it fills in when it stops).
  HRESULT Seek(int64_t offset, Origin origin, int64_t* position) override;
  HRESULT Write(const void* data, unsigned long size, unsigned long* written) override;
  HRESULT Read(void*, unsigned long, unsigned long* read) override
  {
    if (read) *read = 0;
    return E_NOTIMPL;
  }

private:
  FileWriter* m_owner;
};

class FileWriter : public Filter, public IFileSinkFilter2 {
public:
  FileWriter() : m_in(this, this) {}
  ~FileWriter() override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    drop();
  }
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_in : nullptr; }

  HRESULT SetFileName(const std::string& fileName, const MediaType*) override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if (fileName.empty()) return E_INVALIDARG;
    if (m_file) return VFW_E_WRONG_STATE;
    m_name = fileName;
    return S_OK;
  }
  HRESULT GetCurFile(std::string* fileName, MediaType* mt) override
  {
    if (!fileName) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(lock());
    *fileName = m_name;
    if (mt) *mt = MediaType{};
    return m_name.empty() ? E_FAIL : S_OK;
  }
  HRESULT SetMode(unsigned long flags) override
  {
    m_mode = flags;
    return S_OK;
  }
  HRESULT GetMode(unsigned long* flags) override
  {
    if (!flags) return E_POINTER;
    *flags = m_mode;
    return S_OK;
  }

  HRESULT Pause() override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if (state() == FilterState::Stopped && m_in.ConnectedTo()) {
      drop();
      if (m_name.empty()) return E_FAIL;
      m_file = std::make_unique<KLSafeFile>(m_name.c_str());
      if (!m_file->file()) {
        m_file.reset();
        Trace("File Writer: cannot create " + m_name + ": " + std::strerror(errno));
        return E_FAIL;
      }
      m_failed = false;
      m_position = 0;
    }
    return Filter::Pause();
  }

  HRESULT Stop() override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if (m_mode & KL_FILE_KEEP_ON_STOP) commit();
    return Filter::Stop();
  }

  HRESULT writeAt(int64_t at, const uint8_t* data, long size)
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if (!m_file) return VFW_E_WRONG_STATE;
    if (m_failed) return E_FAIL;
    const int fd = fileno(m_file->file());
    while (size > 0) {
      const ssize_t n = pwrite(fd, data, size_t(size), off_t(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(std::strerror(n < 0 ? errno : ENOSPC));
      data += n;
      size -= long(n);
      at += n;
    }
    m_position = at;
    return S_OK;
  }

  HRESULT receive(const SamplePtr& s)
  {
    int64_t start = 0, end = 0;
    uint8_t* data = nullptr;
    s->GetPointer(&data);
    const long size = s->GetActualDataLength();
    if (size <= 0) return S_OK;
    // A sample without a place follows the one before it.
    if (s->GetTime(&start, &end) != S_OK) start = m_position;
    if (start < 0) return fail("a sample has no place in the file");
    return writeAt(start, data, size);
  }

  HRESULT endOfStream()
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    return commit();
  }

  int64_t& position() { return m_position; }

private:
  HRESULT fail(const std::string& why)
  {
    if (!m_failed) {
      m_failed = true;
      Trace("File Writer: writing " + m_name + " failed: " + why);
      if (auto* graph = Graph()) graph->Notify(EC_ERRORABORT, intptr_t(E_FAIL), 0);
    }
    return E_FAIL;
  }

  // A stream that never ended (its multiplexer failed, or it was cut off)
  // is no whole file: the target stays as it was.
  void drop()
  {
    if (!m_file) return;
    m_file.reset();
    Trace("File Writer: " + m_name + " left as it was: the stream did not end");
  }

  HRESULT commit()
  {
    if (!m_file) return S_OK;
    std::unique_ptr<KLSafeFile> f = std::move(m_file);
    if (m_failed) return E_FAIL; // the new file goes with f; the target stays
    if (f->commit() != 1) return fail(std::strerror(errno));
    return S_OK;
  }

  WriterInput m_in;
  std::string m_name;
  unsigned long m_mode = 0;
  std::unique_ptr<KLSafeFile> m_file;
  bool m_failed = false;
  int64_t m_position = 0;
};

HRESULT WriterInput::Receive(const SamplePtr& s)
{
  const HRESULT hr = BaseInputPin::Receive(s);
  if (hr != S_OK) return hr;
  return m_owner->receive(s);
}

HRESULT WriterInput::EndOfStream() { return m_owner->endOfStream(); }

HRESULT WriterInput::Seek(int64_t offset, Origin origin, int64_t* position)
{
  std::lock_guard<std::recursive_mutex> g(m_owner->lock());
  int64_t& pos = m_owner->position();
  const int64_t to = origin == Set ? offset : origin == Current ? pos + offset : -1;
  if (to < 0) return E_INVALIDARG;
  pos = to;
  if (position) *position = pos;
  return S_OK;
}

HRESULT WriterInput::Write(const void* data, unsigned long size, unsigned long* written)
{
  if (written) *written = 0;
  if (!data) return E_POINTER;
  std::lock_guard<std::recursive_mutex> g(m_owner->lock());
  const HRESULT hr = m_owner->writeAt(m_owner->position(), static_cast<const uint8_t*>(data), long(size));
  if (succeeded(hr) && written) *written = size;
  return hr;
}

} // namespace

FilterPtr makeFileWriter() { return std::make_shared<FileWriter>(); }

} // namespace fg
