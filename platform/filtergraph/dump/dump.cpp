// The Dump filter file ("MSDump" in bin/filters/): one input pin that takes
// any stream and writes the bytes of every sample it receives, in the order
// they come, into the file named by its file sink interface. The file is
// written beside its target and takes its place when the stream ends or the
// filter stops. It is a take (a capture window's .mpg, .dv or .dif): it
// never replaces a file that took its name meanwhile (it goes beside it),
// and a failed write, or a disk that refuses its bytes, ends it with the
// samples written whole before the failure kept (each a frame of a DV
// stream) and tells the graph. Only a failure before the first whole sample
// leaves the target as it was. What became of the take is asked of it
// once the graph has stopped.
#include "internal.h"
#include "klcapture.h"
#include "klsafefile.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

using namespace fg;

namespace {

constexpr long EC_ERRORABORT = 0x03;

class Dump;

class DumpInput : public BaseInputPin {
public:
  DumpInput(Filter* f, Dump* owner) : BaseInputPin(f, "Input"), m_owner(owner) {}
  HRESULT CheckMediaType(const MediaType& mt) override { return mt.majortype.isNull() ? VFW_E_TYPE_NOT_ACCEPTED : S_OK; }
  HRESULT Receive(const SamplePtr& s) override;
  HRESULT EndOfStream() override;

private:
  Dump* m_owner;
};

class Dump : public Filter, public IFileSinkFilter2, public ICaptureFileResult {
public:
  Dump() : m_in(this, this) {}
  ~Dump() override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    commit();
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
      if (m_name.empty()) return E_FAIL;
      // A take never replaces a file that took its name while it ran.
      if (!m_file.begin(m_name)) {
        Trace("Dump: cannot create " + m_name + ": " + std::strerror(errno));
        return E_FAIL;
      }
      m_failed = false;
      m_wholeEnd = 0;
      m_result = CaptureFileResult{};
    }
    return Filter::Pause();
  }
  HRESULT Stop() override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    const HRESULT hr = commit();
    const HRESULT stopped = Filter::Stop();
    return failed(hr) ? hr : stopped;
  }

  HRESULT GetResult(CaptureFileResult* result) override
  {
    if (!result) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(lock());
    *result = m_result;
    result->writeFailed = m_failed;
    return S_OK;
  }

  HRESULT write(const SamplePtr& s)
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if (!m_file.open()) return VFW_E_WRONG_STATE;
    if (m_failed) return E_FAIL;
    // The disk refused bytes sent while the take ran: the take ends here,
    // as it would where a write fails.
    if (const int err = m_file.flushError()) return fail(std::strerror(err));
    uint8_t* data = nullptr;
    s->GetPointer(&data);
    const long whole = s->GetActualDataLength();
    if (whole <= 0) return S_OK;
    long size = whole;
    // Straight to the file, not through a buffer: what a write took is in
    // the file, so the end of the last whole sample is known.
    const int fd = m_file.fd();
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size_t(size));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(std::strerror(n < 0 ? errno : ENOSPC));
      data += n;
      size -= long(n);
    }
    m_wholeEnd += whole;
    return S_OK;
  }

  // Puts the take in place: after a failure with the samples written whole
  // before it; one that left none leaves the target as it was.
  HRESULT commit()
  {
    if (!m_file.open()) return S_OK;
    if (m_failed && m_wholeEnd <= 0) {
      Trace("Dump: " + m_name + " left as it was: nothing whole was written before the failure");
      m_file.drop();
      return E_FAIL;
    }
    const TakeSink::End end = m_file.finish(m_wholeEnd);
    // A disk that refused some of it is told as a failed write; the file
    // is still what the take has of it.
    if (end.diskError) fail(std::strerror(end.diskError));
    if (!end.kept) return fail(std::strerror(end.error));
    m_result.kept = true;
    m_result.bytes = m_wholeEnd;
    m_result.file = end.file;
    m_result.note = end.note;
    m_result.unfinished = end.unfinished;
    if (m_failed) Trace("Dump: " + m_name + " kept with what was whole before the failure");
    return m_failed ? E_FAIL : S_OK;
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
      Trace("Dump: writing " + m_name + " failed: " + why);
      if (auto* graph = Graph()) graph->Notify(EC_ERRORABORT, intptr_t(E_FAIL), 0);
    }
    return E_FAIL;
  }

  DumpInput m_in;
  std::string m_name;
  unsigned long m_mode = 0;
  TakeSink m_file;
  bool m_failed = false;
  int64_t m_wholeEnd = 0; // where the last sample written whole ends
  CaptureFileResult m_result;
};

HRESULT DumpInput::Receive(const SamplePtr& s)
{
  const HRESULT hr = BaseInputPin::Receive(s);
  if (hr != S_OK) return hr;
  return m_owner->write(s);
}

HRESULT DumpInput::EndOfStream()
{
  std::lock_guard<std::recursive_mutex> g(m_owner->lock());
  return m_owner->commit();
}

} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const Guid* clsid, const Guid* iid,
                                                                             void** out)
{
  if (!clsid || !iid || !out) return E_POINTER;
  *out = nullptr;
  if (!(*clsid == CLSID_Dump)) return CLASS_E_CLASSNOTAVAILABLE;
  return AnswerClassObject([] { return std::make_shared<Dump>(); }, *iid, out);
}
