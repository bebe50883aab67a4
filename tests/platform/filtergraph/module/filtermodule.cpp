// A filter file as the layer loads them from <hostdir>/filters/: one class, a
// pass-through filter with an input and an output pin, made through its class
// object or straight, as the caller asks.
#include "kldevices.h"

using namespace fg;

namespace {

// {4B4C46F0-7A31-4D52-A19E-5C3B204E718D}: the test filter's class.
constexpr Guid kClsid{0x4b4c46f0u, 0x7a31, 0x4d52, {0xa1, 0x9e, 0x5c, 0x3b, 0x20, 0x4e, 0x71, 0x8d}};

class AnyInput : public BaseInputPin {
public:
  explicit AnyInput(Filter* f) : BaseInputPin(f, "In") {}
  HRESULT CheckMediaType(const MediaType&) override { return S_OK; }
};

class AnyOutput : public BaseOutputPin {
public:
  explicit AnyOutput(Filter* f) : BaseOutputPin(f, "Out") {}
  HRESULT CheckMediaType(const MediaType&) override { return S_OK; }

protected:
  void DecideBufferSize(AllocatorProperties* p) override
  {
    p->cBuffers = 1;
    p->cbBuffer = 16;
  }
};

class PassThrough : public Filter {
public:
  PassThrough() : m_in(this), m_out(this) {}
  int GetPinCount() override { return 2; }
  Pin* GetPin(int n) override { return n == 0 ? static_cast<Pin*>(&m_in) : n == 1 ? &m_out : nullptr; }

private:
  AnyInput m_in;
  AnyOutput m_out;
};

} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const Guid* clsid, const Guid* iid,
                                                                             void** out)
{
  if (!clsid || !iid || !out) return E_POINTER;
  *out = nullptr;
  if (!(*clsid == kClsid)) return CLASS_E_CLASSNOTAVAILABLE;
  return AnswerClassObject([] { return std::make_shared<PassThrough>(); }, *iid, out);
}

// What the module sees of the process's devices: the same as its loader, as
// there is one layer per process.
extern "C" __attribute__((visibility("default"))) int kvtestDeviceCount()
{
  return int(EnumerateCategory(DeviceCategory::VideoInputDevice).size());
}
