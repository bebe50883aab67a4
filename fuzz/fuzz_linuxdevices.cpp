// The layer's V4L2 and ALSA device filters over back ends whose drivers
// answer from the input (v4l2input.h, alsainput.h): listing and binding, the
// crossbar over the V4L2 inputs, the stream capabilities and frame rates, the
// picture and camera controls, the decoder, setting a format, the sound
// card's mixer inputs, and a capture run into a sink until the driver is
// gone. Nothing may overflow, read past what the driver gave or hang.
//
// Input: a first byte, odd for a V4L2 device and even for a sound card; the
// rest are the driver's answers.
#include "alsainput.h"
#include "kl1394bus.h"
#include "klanalog.h"
#include "klexportgraph.h"
#include "kllinuxdevices.h"
#include "layerinput.h"
#include "v4l2input.h"

using namespace fg;
using layerinput::query;

namespace {

// Drives every listed device through its filter's interfaces, ignoring most results because the
// run only has to stay within bounds and come to an end. LLVMFuzzerTestOneInput installs both back
// ends, lists one category, and hands each filter that binds to video() or sound() and then to
// RunCapture. These share one Answers object with the driver, so the order in which bytes are
// drawn here is part of how an input is read. The back ends are process-wide, so they are set
// before listing and cleared before returning.
void video(const FilterPtr& f, driverinput::Answers& in)
{
  if (Pin* analog = layerinput::pinOfCategory(f.get(), PIN_CATEGORY_ANALOGVIDEOIN)) {
    // The crossbar belongs to the filter at the other end of this wire, not to f; an unconnected
    // pin gives a null filter.
    Pin* wire = analog->ConnectedTo();
    if (IAMCrossbar* x = query<IAMCrossbar>(wire ? wire->GetFilter() : nullptr, IID_IAMCrossbar)) {
      long outs = 0, ins = 0, related = 0, type = 0, routed = 0;
      x->get_PinCounts(&outs, &ins);
      // Runs one index past each end: with ins = 2, i takes -1, 0, 1 and 2. An input byte is drawn
      // only for pairs that CanRoute accepts.
      for (long i = -1; i <= ins; ++i) {
        x->get_CrossbarPinInfo(true, i, &related, &type);
        for (long o = 0; o < outs; ++o)
          if (x->CanRoute(o, i) == S_OK && (in.byte() & 1)) x->Route(o, i);
      }
      for (long o = -1; o <= outs; ++o) {
        x->get_CrossbarPinInfo(false, o, &related, &type);
        x->get_IsRoutedTo(o, &routed);
      }
      x->Release();
    }
  }
  if (IAMAnalogVideoDecoder* d = query<IAMAnalogVideoDecoder>(f.get(), IID_IAMAnalogVideoDecoder)) {
    long formats = 0, now = 0, lines = 0, locked = 0;
    d->get_AvailableTVFormats(&formats);
    d->get_TVFormat(&now);
    // Isolates the lowest format bit on offer: 12 (binary 1100) gives 4, and no formats gives 0.
    d->put_TVFormat(formats & -formats);
    d->get_NumberOfLines(&lines);
    d->get_HorizontalLocked(&locked);
    d->Release();
  }
  long mn, mx, st, df, fl, v;
  if (IAMVideoProcAmp* a = query<IAMVideoProcAmp>(f.get(), IID_IAMVideoProcAmp)) {
    // Get overwrites the flags GetRange left in fl, so Set passes back the control's current flags
    // with its maximum.
    for (long p = -1; p <= 10; ++p)
      if (a->GetRange(p, &mn, &mx, &st, &df, &fl) == S_OK && a->Get(p, &v, &fl) == S_OK) a->Set(p, mx, fl);
    a->Release();
  }
  if (IAMCameraControl* c = query<IAMCameraControl>(f.get(), IID_IAMCameraControl)) {
    for (long p = -1; p <= 7; ++p)
      if (c->GetRange(p, &mn, &mx, &st, &df, &fl) == S_OK && c->Get(p, &v, &fl) == S_OK) c->Set(p, mn, fl);
    c->Release();
  }
  Pin* capture = layerinput::pinOfCategory(f.get(), PIN_CATEGORY_CAPTURE);
  IAMStreamConfig* config = query<IAMStreamConfig>(capture, IID_IAMStreamConfig);
  IAMVideoControl* control = query<IAMVideoControl>(f.get(), IID_IAMVideoControl);
  if (config) {
    int count = 0, size = 0;
    config->GetNumberOfCapabilities(&count, &size);
    MediaType chosen;
    // The driver decides count, so the cap keeps a huge answer from stretching the run.
    for (int i = 0; i < count && i < 64; ++i) {
      MediaType mt;
      VideoStreamConfigCaps caps;
      // Exactly the size of the caps structure, copied out below rather than cast, since a byte
      // array has no alignment guarantee.
      uint8_t record[sizeof caps];
      if (config->GetStreamCaps(i, &mt, record) != S_OK) continue;
      std::memcpy(&caps, record, sizeof caps);
      if (control) {
        std::vector<int64_t> rates;
        int64_t fastest = 0;
        control->GetFrameRateList(capture, i, caps.MaxOutputSize.cx, caps.MaxOutputSize.cy, &rates);
        control->GetMaxAvailableFrameRate(capture, i, caps.MinOutputSize.cx, caps.MinOutputSize.cy, &fastest);
      }
      // The last capability with an odd byte wins: 1, 0, 3 picks the third. With none, majortype
      // stays null and SetFormat is skipped.
      if (in.byte() & 1) chosen = mt;
    }
    MediaType now;
    config->GetFormat(&now);
    if (!chosen.majortype.isNull()) config->SetFormat(chosen);
    config->Release();
  }
  if (control) {
    int64_t d = 0;
    control->GetCurrentActualFrameRate(capture, &d);
    control->Release();
  }
}

void sound(const FilterPtr& f, driverinput::Answers& in)
{
  for (int i = 0; i < f->GetPinCount(); ++i) {
    IAMAudioInputMixer* m = query<IAMAudioInputMixer>(f->GetPin(i), IID_IAMAudioInputMixer);
    if (!m) continue;
    bool on = false;
    double level = 0, range = 0;
    m->get_Enable(&on);
    m->put_Enable(!on);
    m->get_MixLevel(&level);
    // Maps a byte onto 0.0 to 1.0; 51 gives 0.2.
    m->put_MixLevel(in.byte() / 255.0);
    if (m->get_TrebleRange(&range) == S_OK) m->put_TrebleLevel(-range);
    if (m->get_BassRange(&range) == S_OK) m->put_BassLevel(range / 3);
    m->get_TrebleLevel(&level);
    m->get_BassLevel(&level);
    m->Release();
  }
  Pin* capture = layerinput::pinOfCategory(f.get(), PIN_CATEGORY_CAPTURE);
  if (IAMStreamConfig* config = query<IAMStreamConfig>(capture, IID_IAMStreamConfig)) {
    int count = 0;
    config->GetNumberOfCapabilities(&count);
    MediaType mt;
    // count must be tested first, as a modulo by zero is undefined; byte 7 with three capabilities
    // picks index 1.
    if (count > 0 && config->GetStreamCaps(in.byte() % count, &mt) == S_OK) config->SetFormat(mt);
    config->Release();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) return 0;
  // Runs once per process, so these settings hold for all later inputs.
  static const bool once = [] {
    OfferSimulatedDevices(false);
    // No bus: the IEEE 1394 back end lists nothing.
    ieee1394::SetBusFactory([] { return std::unique_ptr<ieee1394::Bus>(); });
    return true;
  }();
  (void)once;
  const bool v4l2 = data[0] & 1;
  // The back end not under test gets an empty input.
  auto driver = std::make_shared<v4l2input::InputDriver>(v4l2 ? data + 1 : nullptr, v4l2 ? size - 1 : 0);
  auto card = std::make_shared<alsainput::InputCard>(v4l2 ? nullptr : data + 1, v4l2 ? 0 : size - 1);
  SetV4l2Ops(driver);
  SetAlsaOps(card);
  driverinput::Answers& in = v4l2 ? driver->input() : card->input();
  for (const Moniker& m :
       EnumerateCategory(v4l2 ? DeviceCategory::VideoInputDevice : DeviceCategory::AudioInputDevice)) {
    FilterPtr f;
    if (BindMoniker(m.displayName, &f) != S_OK) continue;
    if (v4l2)
      video(f, in);
    else
      sound(f, in);
    layerinput::RunCapture(f, layerinput::pinOfCategory(f.get(), PIN_CATEGORY_CAPTURE), in);
  }
  SetV4l2Ops(nullptr);
  SetAlsaOps(nullptr);
  // Each filter reference is dropped at the end of its loop pass, so a card still open here was
  // left open by the layer.
  if (card->open()) std::abort();
  return 0;
}
