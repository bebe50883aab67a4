// "File Writer": every sample goes to the byte position its start time gives
// (a multiplexer's output is a file's bytes, some written twice as headers
// are filled in). The file is written beside its target and takes its place
// only when it is whole: when the stream has ended or, for a multiplexer
// that holds the file, when the multiplexer commits it. A failed write tells
// the graph; what was written before it is still put in place once whole
// (a multiplexer closes its file within the bytes it already holds, a plain
// stream ends with its last whole sample). A stream that never ends, or a
// failure that left nothing whole, leaves the target as it was.
#include "internal.h"
#include "klcapture.h"
#include "klsafefile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace fg {

HRESULT SetSinkFileName(std::recursive_mutex& lock, const std::unique_ptr<KLSafeFile>& file, std::string& name,
                        const std::string& fileName)
{
  std::lock_guard<std::recursive_mutex> g(lock);
  if (fileName.empty()) return E_INVALIDARG;
  if (file) return VFW_E_WRONG_STATE;
  name = fileName;
  return S_OK;
}

HRESULT SetSinkFileName(std::recursive_mutex& lock, const TakeSink& file, std::string& name,
                        const std::string& fileName)
{
  std::lock_guard<std::recursive_mutex> g(lock);
  if (fileName.empty()) return E_INVALIDARG;
  if (file.open()) return VFW_E_WRONG_STATE;
  name = fileName;
  return S_OK;
}

HRESULT GetSinkFileName(std::recursive_mutex& lock, const std::string& name, std::string* fileName, MediaType* mt)
{
  if (!fileName) return E_POINTER;
  std::lock_guard<std::recursive_mutex> g(lock);
  *fileName = name;
  if (mt) *mt = MediaType{};
  return name.empty() ? E_FAIL : S_OK;
}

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
  HRESULT Hold() override;
  HRESULT Commit(int64_t size, int64_t frames) override;

private:
  FileWriter* m_owner;
};

class FileWriter : public Filter, public IFileSinkFilter2, public ICaptureFileResult {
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
    return SetSinkFileName(lock(), m_file, m_name, fileName);
  }
  HRESULT GetCurFile(std::string* fileName, MediaType* mt) override
  {
    return GetSinkFileName(lock(), m_name, fileName, mt);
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
      // A take never replaces a file that took its name while it ran.
      if (!m_file.begin(m_name)) {
        Trace("File Writer: cannot create " + m_name + ": " + std::strerror(errno));
        return E_FAIL;
      }
      m_failed = m_held = false;
      m_position = m_wholeEnd = m_onDisk = 0;
      m_result = CaptureFileResult{};
    }
    return Filter::Pause();
  }

  HRESULT Stop() override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if ((m_mode & KL_FILE_KEEP_ON_STOP) && !m_held) commit(-1, -1);
    return Filter::Stop();
  }

  HRESULT writeAt(int64_t at, const uint8_t* data, long size)
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if (!m_file.open()) return VFW_E_WRONG_STATE;
    // After a failure only the bytes the file already holds may change (a
    // full disk or a size limit lets it grow no further).
    if (m_failed && (at < 0 || at + size > m_onDisk)) return E_FAIL;
    const int fd = m_file.fd();
    // The disk refused bytes sent while the take ran: the take ends here,
    // as it would where a write fails.
    if (!m_failed)
      if (const int err = m_file.flushError()) {
        struct stat st {};
        m_onDisk = fstat(fd, &st) == 0 ? int64_t(st.st_size) : 0;
        return fail(std::strerror(err));
      }
    const int64_t from = at;
    while (size > 0) {
      const ssize_t n = pwrite(fd, data, size_t(size), off_t(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : ENOSPC;
        if (!m_failed) {
          struct stat st {};
          m_onDisk = fstat(fd, &st) == 0 ? int64_t(st.st_size) : 0;
        }
        return fail(std::strerror(err));
      }
      data += n;
      size -= long(n);
      at += n;
    }
    if (!m_failed && from <= m_wholeEnd) m_wholeEnd = std::max(m_wholeEnd, at);
    m_position = at;
    return S_OK;
  }

  void hold()
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if (m_file.open()) m_held = true;
  }

  // size -1: the file as it is, or after a failure up to the end of the
  // last sample written whole before it.
  HRESULT commit(int64_t size, int64_t frames)
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if (!m_file.open()) return S_OK;
    m_held = false;
    if (size < 0 && m_failed) size = m_wholeEnd;
    if (m_failed && size <= 0) {
      Trace("File Writer: " + m_name + " left as it was: nothing whole was written before the failure");
      m_file.drop();
      return E_FAIL;
    }
    const TakeSink::End end = m_file.finish(size);
    // A disk that refused some of it is told as a failed write; the file
    // is still what the take has of it.
    if (end.diskError) fail(std::strerror(end.diskError));
    if (!end.kept) return fail(std::strerror(end.error));
    m_result.kept = true;
    m_result.frames = frames;
    struct stat st {};
    m_result.bytes = size >= 0 ? size : ::stat(end.file.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
    m_result.file = end.file;
    m_result.note = end.note;
    m_result.unfinished = end.unfinished;
    if (m_failed) Trace("File Writer: " + m_name + " kept with what was whole before the failure");
    return S_OK;
  }

  HRESULT GetResult(CaptureFileResult* result) override
  {
    if (!result) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(lock());
    *result = m_result;
    result->writeFailed = m_failed;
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

  // A held file waits for its multiplexer's commit.
  HRESULT endOfStream()
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    return m_held ? S_OK : commit(-1, -1);
  }

  int64_t& position() { return m_position; }
  // The file's length on the disk, -1 without a file.
  int64_t length()
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    struct stat st {};
    return m_file.open() && fstat(m_file.fd(), &st) == 0 ? int64_t(st.st_size) : -1;
  }

protected:
  void* GetInterface(const Guid& iid) override
  {
    if (iid == IID_ICaptureFileResult) return static_cast<ICaptureFileResult*>(this);
    return Filter::GetInterface(iid);
  }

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
    if (!m_file.open()) return;
    m_file.drop();
    Trace("File Writer: " + m_name + " left as it was: the stream did not end");
  }

  WriterInput m_in;
  std::string m_name;
  unsigned long m_mode = 0;
  TakeSink m_file;
  bool m_failed = false;
  bool m_held = false;
  int64_t m_position = 0;
  // Where the bytes written whole, one after another from the start, end;
  // and the file's length when the first write failed.
  int64_t m_wholeEnd = 0, m_onDisk = 0;
  CaptureFileResult m_result;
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
  const int64_t length = origin == End ? m_owner->length() : 0;
  const int64_t to = origin == Set ? offset : origin == Current ? pos + offset : length < 0 ? -1 : length + offset;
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

HRESULT WriterInput::Hold()
{
  m_owner->hold();
  return S_OK;
}

HRESULT WriterInput::Commit(int64_t size, int64_t frames) { return m_owner->commit(size, frames); }

} // namespace

FilterPtr makeFileWriter() { return std::make_shared<FileWriter>(); }

bool GetCaptureFileResult(Filter* writer, CaptureFileResult* result)
{
  void* p = nullptr;
  if (!writer || !result || writer->QueryInterface(IID_ICaptureFileResult, &p) != S_OK) return false;
  auto* answer = static_cast<ICaptureFileResult*>(p);
  const bool ok = answer->GetResult(result) == S_OK;
  answer->Release();
  return ok;
}

} // namespace fg
