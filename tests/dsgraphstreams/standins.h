#pragma once
// Stand-ins for the outside readers and writers: they offer the interfaces
// the nodes rely on and record every call they receive as a line of text.
// Used in-process under the outside class ids and as the filter files
// "tressel" and "baleen".
#include "kvoutside.h"

#include "klcapture.h"

#include <mutex>
#include <string>
#include <vector>

namespace standin {

using namespace fg;

struct Log {
  std::mutex lock;
  std::vector<std::string> lines;
  void add(const std::string& l)
  {
    std::lock_guard<std::mutex> g(lock);
    lines.push_back(l);
  }
};

// A multi-file reader: takes the ".frx" index and reads its first part, the
// ".avi" of the same base name.
class Reader : public FileSource, public IFileSourceFilter {
public:
  explicit Reader(Log* log) : FileSource(std::string()), m_log(log) {}
  HRESULT Load(const std::string& name, const MediaType*) override
  {
    m_log->add("Load " + name);
    std::string part = name;
    if (const auto dot = part.rfind('.'); dot != std::string::npos) part.replace(dot, std::string::npos, ".avi");
    return setPath(part);
  }
  HRESULT GetCurFile(std::string* name, MediaType*) override
  {
    *name = path();
    return S_OK;
  }

private:
  Log* m_log;
};

class AnyInput : public BaseInputPin {
public:
  AnyInput(Filter* f, Log* log, bool streamOnly) : BaseInputPin(f, "Input"), m_log(log), m_streamOnly(streamOnly) {}
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    if (m_streamOnly) return mt.majortype == MEDIATYPE_Stream ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    return mt.majortype.isNull() ? VFW_E_TYPE_NOT_ACCEPTED : S_OK;
  }
  HRESULT Receive(const SamplePtr& s) override
  {
    const HRESULT hr = BaseInputPin::Receive(s);
    if (hr == S_OK) bytes += s->GetActualDataLength();
    return hr;
  }
  long long bytes = 0;

private:
  Log* m_log;
  bool m_streamOnly;
};

// A multi-file writer: a file sink, an input, and the settings interface of
// its kind.
class Writer : public Filter, public IFileSinkFilter2, public kvoutside::ISceneSplitSettings,
               public kvoutside::ISplitSizeSettings {
public:
  // settings: the id of the one settings interface it answers.
  Writer(Log* log, Guid settings, bool takesMuxOutput)
      : m_log(log), m_settings(settings), m_in(this, log, takesMuxOutput)
  {
  }
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_in : nullptr; }
  HRESULT SetFileName(const std::string& name, const MediaType*) override
  {
    m_log->add("SetFileName " + name);
    return S_OK;
  }
  HRESULT GetCurFile(std::string*, MediaType*) override { return E_NOTIMPL; }
  HRESULT SetMode(unsigned long) override { return S_OK; }
  HRESULT GetMode(unsigned long*) override { return S_OK; }
  HRESULT GetParameter(long, long*) override { return E_NOTIMPL; }
  HRESULT SetParameter(long id, long value) override
  {
    m_log->add("SetParameter " + std::to_string(id) + " " + std::to_string(value));
    return S_OK;
  }
  HRESULT SetSplitSize(long size) override
  {
    m_log->add("SetSplitSize " + std::to_string(size));
    return S_OK;
  }

protected:
  void* GetInterface(const Guid& iid) override
  {
    using namespace kvoutside;
    if (iid == m_settings) {
      if (iid == IID_SceneSplitSettings) return static_cast<ISceneSplitSettings*>(this);
      return static_cast<ISplitSizeSettings*>(this);
    }
    if (iid == IID_SceneSplitSettings || iid == IID_FrxWriterSettings || iid == IID_FrqWriterSettings) return nullptr;
    return Filter::GetInterface(iid);
  }

private:
  Log* m_log;
  Guid m_settings;
  AnyInput m_in;
};

} // namespace standin
