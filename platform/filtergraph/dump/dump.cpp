// The Dump filter file ("MSDump" in bin/filters/): one input pin that takes
// any stream and writes the bytes of every sample it receives, in the order
// they come, into the file named by its file sink interface. The file is
// written beside its target and takes its place when the stream ends or the
// filter stops; a failed write leaves the target as it was and tells the
// graph.
#include "internal.h"
#include "klcapture.h"
#include "klsafefile.h"

#include <cerrno>
#include <cstring>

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

class Dump : public Filter, public IFileSinkFilter2 {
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
      m_file = std::make_unique<KLSafeFile>(m_name.c_str());
      if (!m_file->file()) {
        m_file.reset();
        Trace("Dump: cannot create " + m_name + ": " + std::strerror(errno));
        return E_FAIL;
      }
      m_failed = false;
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

  HRESULT write(const SamplePtr& s)
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if (!m_file) return VFW_E_WRONG_STATE;
    if (m_failed) return E_FAIL;
    uint8_t* data = nullptr;
    s->GetPointer(&data);
    const long size = s->GetActualDataLength();
    if (size <= 0) return S_OK;
    if (std::fwrite(data, 1, size_t(size), m_file->file()) != size_t(size)) return fail(std::strerror(errno));
    return S_OK;
  }

  HRESULT commit()
  {
    if (!m_file) return S_OK;
    std::unique_ptr<KLSafeFile> f = std::move(m_file);
    if (m_failed) return E_FAIL;
    if (f->commit() != 1) return fail(std::strerror(errno));
    return S_OK;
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
  std::unique_ptr<KLSafeFile> m_file;
  bool m_failed = false;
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
