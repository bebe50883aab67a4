// The capture side's system filters by class id, their interfaces, the file
// source as "Async File Reader", and the smart tee.
#include "internal.h"
#include "klcapture.h"
#include "kldvsplitwriter.h"

#include <algorithm>

namespace fg {

// Registers the capture side's filter classes and resolves their interfaces, and implements the
// file source by class id and the smart tee. The tee's input hands each accepted sample to both
// outputs, which share it uncopied; an output that is stopped is passed over. The outputs borrow
// their type from the input, so the input must be connected first, and losing it disconnects them.
// addCaptureClasses hands over makers by class id, and captureInterface turns an interface id into
// a pointer on an object.
const Guid CLSID_Dump = Guid{0x36a5f770, 0xfe4c, 0x11ce, {0xa8, 0xed, 0x00, 0xaa, 0x00, 0x2f, 0xea, 0xb5}};

const Guid MEDIASUBTYPE_I420 = fourccGuid(fourcc("I420"));
const Guid FORMAT_DvInfo = Guid{0x05589f84, 0xc356, 0x11ce, {0xbf, 0x01, 0x00, 0xaa, 0x00, 0x55, 0x59, 0x5a}};

FilterPtr makeFileWriter();
FilterPtr makeDvSplitWriter();

namespace {

// Gives null when the object lacks the interface. The result points at the T part of the object,
// so it must be cast back to exactly T; no reference is added.
template <class T> void* castTo(Unknown* u) { return dynamic_cast<T*>(u); }

// --- the file source by class id -------------------------------------------------------

class AsyncReader : public FileSource, public IFileSourceFilter {
public:
  // Starts with an empty path; Load sets the real one.
  AsyncReader() : FileSource(std::string()) {}
  HRESULT Load(const std::string& fileName, const MediaType*) override { return setPath(fileName); }
  HRESULT GetCurFile(std::string* fileName, MediaType* mt) override
  {
    if (!fileName) return E_POINTER;
    *fileName = path();
    if (mt) *mt = MediaType{};
    return S_OK;
  }
};

// --- the smart tee ------------------------------------------------------------------------

class SmartTee;

class TeeInput : public BaseInputPin {
public:
  TeeInput(Filter* f, SmartTee* owner) : BaseInputPin(f, "Input"), m_owner(owner) {}
  // Takes any type with a major type, since the tee passes data on without reading it.
  HRESULT CheckMediaType(const MediaType& mt) override { return mt.majortype.isNull() ? VFW_E_TYPE_NOT_ACCEPTED : S_OK; }
  HRESULT Receive(const SamplePtr& s) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(int64_t a, int64_t b, double r) override;

protected:
  void BreakConnect() override;
  SmartTee* m_owner;
};

// Each output offers what the input carries. Samples pass on as they came
// (the branches read them, none writes into them); an output whose stream
// is stopped lets none through.
class TeeOutput : public BaseOutputPin, public IAMStreamControl {
public:
  TeeOutput(Filter* f, std::string name, TeeInput* in) : BaseOutputPin(f, std::move(name)), m_in(in) {}
  std::vector<MediaType> EnumMediaTypes() override
  {
    MediaType mt;
    // Nothing to offer until the input is connected, so an output can't settle on a type of its
    // own.
    if (m_in->ConnectionMediaType(&mt) != S_OK) return {};
    return {mt};
  }
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    MediaType in;
    if (m_in->ConnectionMediaType(&in) != S_OK) return VFW_E_NOT_CONNECTED;
    // Format details are not compared; a mismatch gives S_FALSE, which Connect treats as a
    // refusal.
    return mt.majortype == in.majortype && mt.subtype == in.subtype ? S_OK : S_FALSE;
  }
  uint32_t AddRef() override { return Pin::AddRef(); }
  uint32_t Release() override { return Pin::Release(); }

  // Any time but "never" acts at once; "never" leaves the flow as it is.
  HRESULT StartAt(const int64_t* time, unsigned long) override
  {
    if (!time || *time != INT64_MAX) m_flowing = true;
    return S_OK;
  }
  HRESULT StopAt(const int64_t* time, bool, unsigned long) override
  {
    if (!time || *time != INT64_MAX) m_flowing = false;
    return S_OK;
  }
  Guid Category() const override { return m_category; }
  void setCategory(const Guid& c) { m_category = c; }
  HRESULT GetInfo(long* flowing) override
  {
    if (!flowing) return E_POINTER;
    *flowing = m_flowing ? 1 : 0;
    return S_OK;
  }
  bool flowing() const { return m_flowing; }

protected:
  // The samples pass through as the input got them; a branch whose
  // allocator cannot hold one of them would take them in parts.
  HRESULT DecideBufferSize(Allocator* a, const AllocatorProperties& request) override
  {
    MediaType in;
    m_in->ConnectionMediaType(&in);
    // One buffer is enough, because samples are passed on and not filled here. An input sample
    // size of 829440 asks for that many bytes, and a size of 0 falls back to 4096.
    return DecideAtLeast(a, request, 1, std::max<long>(4096, long(in.lSampleSize)));
  }

private:
  TeeInput* m_in;
  // Atomic because StartAt and StopAt may be called on another thread than the one delivering
  // samples. It holds back samples alone; end of stream, flushes and segments still pass.
  std::atomic<bool> m_flowing{true};
  Guid m_category;
};

class SmartTee : public Filter {
public:
  SmartTee() : m_in(this, this), m_capture(this, "Capture", &m_in), m_preview(this, "Preview", &m_in)
  {
    m_capture.setCategory(PIN_CATEGORY_CAPTURE);
    m_preview.setCategory(PIN_CATEGORY_PREVIEW);
  }
  int GetPinCount() override { return 3; }
  Pin* GetPin(int n) override
  {
    switch (n) {
    case 0: return &m_in;
    case 1: return &m_capture;
    case 2: return &m_preview;
    default: return nullptr;
    }
  }
  // Visits connected outputs only, so the callbacks can use ConnectedTo() without a null check.
  template <class F> void forEachOutput(F&& f)
  {
    for (TeeOutput* p : {&m_capture, &m_preview})
      if (p->ConnectedTo()) f(p);
  }
  // S_FALSE means that no output is connected. A stopped output still counts as connected, so with
  // both stopped the source gets S_OK and keeps sending.
  HRESULT receive(const SamplePtr& s)
  {
    bool any = false;
    forEachOutput([&](TeeOutput* p) {
      any = true;
      // A branch that refuses a sample does not stop the other one.
      if (p->flowing()) p->Deliver(s);
    });
    return any ? S_OK : S_FALSE;
  }
  void inputGone()
  {
    forEachOutput([](TeeOutput* p) {
      // The peer goes first, because the output's own Disconnect clears the pointer that leads to
      // it.
      p->ConnectedTo()->Disconnect();
      p->Disconnect();
    });
  }

private:
  // Declared before the outputs, which keep its address: members are destroyed in reverse order,
  // so the input outlives them.
  TeeInput m_in;
  TeeOutput m_capture, m_preview;
};

HRESULT TeeInput::Receive(const SamplePtr& s)
{
  // Anything but S_OK, S_FALSE during a flush included, ends here and reaches neither branch.
  const HRESULT hr = BaseInputPin::Receive(s);
  if (hr != S_OK) return hr;
  return m_owner->receive(s);
}

HRESULT TeeInput::EndOfStream()
{
  m_owner->forEachOutput([](TeeOutput* p) { p->DeliverEndOfStream(); });
  return S_OK;
}

HRESULT TeeInput::BeginFlush()
{
  // The input starts refusing samples before the branches flush, so a sample arriving later
  // doesn't slip in behind the flush.
  BaseInputPin::BeginFlush();
  m_owner->forEachOutput([](TeeOutput* p) { p->DeliverBeginFlush(); });
  return S_OK;
}

HRESULT TeeInput::EndFlush()
{
  // The reverse of BeginFlush: the branches are ready again before the input lets samples through.
  m_owner->forEachOutput([](TeeOutput* p) { p->DeliverEndFlush(); });
  return BaseInputPin::EndFlush();
}

HRESULT TeeInput::NewSegment(int64_t a, int64_t b, double r)
{
  m_owner->forEachOutput([&](TeeOutput* p) { p->DeliverNewSegment(a, b, r); });
  return S_OK;
}

// Reached through Disconnect and also when a new connection fails halfway.
void TeeInput::BreakConnect()
{
  BaseInputPin::BreakConnect();
  // The outputs' type was the input's.
  m_owner->inputGone();
}

} // namespace

// SmartTee is local to this file, so other code has to ask here.
bool isSmartTee(Filter* f) { return dynamic_cast<SmartTee*>(f) != nullptr; }

// Hands over makers, not objects: a filter is built when its maker is called, and each call for
// the tee or the reader gives a new one.
void addCaptureClasses(const std::function<void(const Guid&, ClassMaker)>& add)
{
  add(CLSID_SmartTee, [] { return std::make_shared<SmartTee>(); });
  add(CLSID_AsyncReader, [] { return std::make_shared<AsyncReader>(); });
  add(CLSID_AviDest, [] { return std::shared_ptr<Unknown>(CreateAviMuxToPin()); });
  add(CLSID_FileWriter, [] { return std::shared_ptr<Unknown>(makeFileWriter()); });
  add(CLSID_DvSplitWriter, [] { return std::shared_ptr<Unknown>(makeDvSplitWriter()); });
  add(CLSID_DSoundRender, [] { return std::shared_ptr<Unknown>(makeAudioRenderer()); });
  addSystemFilterClasses(add);
}

void* captureInterface(const Guid& iid, Unknown* object)
{
  static const std::pair<const Guid*, void* (*)(Unknown*)> table[] = {
      {&IID_IFileSourceFilter, castTo<IFileSourceFilter>},
      {&IID_IFileSinkFilter, castTo<IFileSinkFilter>},
      {&IID_IFileSinkFilter2, castTo<IFileSinkFilter2>},
      {&IID_IAMStreamControl, castTo<IAMStreamControl>},
      {&IID_IVideoWindow, castTo<IVideoWindow>},
      {&IID_IBasicVideo, castTo<IBasicVideo>},
      {&IID_IConfigAviMux, castTo<IConfigAviMux>},
      {&IID_IConfigInterleaving, castTo<IConfigInterleaving>},
      {&IID_IStream, castTo<IStream>},
  };
  for (const auto& [id, cast] : table)
    if (*id == iid) return cast(object);
  return analogInterface(iid, object);
}

} // namespace fg
