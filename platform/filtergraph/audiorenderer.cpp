// "Audio Renderer", the default renderer of sound: without a sound device it
// takes the samples and lets them go (the null renderer), so that a graph
// with sound runs the same on a machine without one.
#include "internal.h"
#include "klcapture.h"

namespace fg {

const Guid CLSID_DSoundRender = Guid{0x79376820, 0x07D0, 0x11CF, {0xA2, 0x4D, 0x00, 0x20, 0xAF, 0xD7, 0x97, 0x67}};

namespace {

class NullAudioInput : public BaseInputPin {
public:
  explicit NullAudioInput(Filter* f) : BaseInputPin(f, "Audio Input pin (rendered)") {}
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    WaveFormatEx wf;
    if (!(mt.majortype == MEDIATYPE_Audio) || !(mt.subtype == MEDIASUBTYPE_PCM) || !mt.getFormat(&wf))
      return VFW_E_TYPE_NOT_ACCEPTED;
    return wf.nChannels > 0 && wf.nSamplesPerSec > 0 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT Receive(const SamplePtr& s) override
  {
    const HRESULT hr = BaseInputPin::Receive(s);
    if (hr == S_OK) m_bytes += s->GetActualDataLength();
    return hr;
  }
  std::atomic<int64_t> m_bytes{0};
};

class NullAudioRenderer : public Filter {
public:
  NullAudioRenderer() : m_in(this) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_in : nullptr; }
  int64_t bytes() const { return m_in.m_bytes.load(); }

private:
  NullAudioInput m_in;
};

} // namespace

FilterPtr makeAudioRenderer() { return std::make_shared<NullAudioRenderer>(); }

int64_t AudioRendererBytes(Filter* renderer)
{
  auto* r = dynamic_cast<NullAudioRenderer*>(renderer);
  return r ? r->bytes() : -1;
}

} // namespace fg
