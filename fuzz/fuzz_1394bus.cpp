// The IEEE 1394 back end over a bus whose every answer comes from the input:
// the nodes and their configuration ROMs, AV/C responses of any length and
// code, and isochronous DV as pieces of any size with lost packets between
// them, bus resets among them. The listing, binding, the device type, the
// transport and timecode interfaces and a capture run into a sink must
// deliver only whole frames, never hang, and leave nothing running.
//
// The AV/C answers keep the command's opcode (so that the listing gets past
// the subunit inquiry); the pieces are raw bytes, a frame's header block or a
// run of its other blocks, so that whole frames come from small inputs.
#include "kl1394bus.h"
#include "layerinput.h"

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace fg;
using namespace fg::ieee1394;
using layerinput::query;

namespace {

class InputBus final : public Bus {
public:
  explicit InputBus(std::shared_ptr<driverinput::Answers> in) : m_in(std::move(in)) {}
  ~InputBus() override
  {
    stopReceive();
    if (m_transmitting) std::abort(); // left sending
  }

  std::vector<int> nodes() override
  {
    std::vector<int> out(m_in->byte() & 3);
    for (int& n : out) n = m_in->byte() & 63;
    return out;
  }
  bool readRom(int, RomInfo* out) override
  {
    const uint8_t b = m_in->byte(1);
    if (b & 1) return false;
    out->guid = b >> 4;
    if (b & 2) m_in->take(&out->guid, sizeof out->guid);
    out->vendor = text();
    out->model = text();
    out->avcUnit = !(b & 4);
    return true;
  }
  bool avc(int, const std::vector<uint32_t>& command, std::vector<uint32_t>* response) override
  {
    const uint8_t b = m_in->byte(1);
    if (b & 1 || command.empty()) return false;
    response->assign((b >> 1 & 31) + 1, 0);
    m_in->take(response->data(), response->size() * 4);
    if (!(b & 0x40)) {
      // The command's first quadlet with a response code in its first byte.
      static const uint8_t kCodes[] = {avc::STABLE, avc::ACCEPTED, 0x08, 0x0A};
      (*response)[0] = (command[0] & 0xF0FFFFFFu) | uint32_t(kCodes[b >> 7 | (b & 0x20) >> 4]) << 24;
    }
    return true;
  }
  bool startReceive(int, PieceSink sink) override
  {
    stopReceive();
    m_stop = false;
    m_thread = std::thread([this, sink = std::move(sink)] { receive(sink); });
    return true;
  }
  void stopReceive() override
  {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  bool startTransmit(int, bool) override { return m_transmitting = !(m_in->byte() & 1); }
  bool transmit(const std::vector<uint8_t>& frame) override
  {
    if (!m_transmitting || (frame.size() != 144000 && frame.size() != 120000)) std::abort();
    return !(m_in->byte() & 1);
  }
  void stopTransmit() override { m_transmitting = false; }
  void onReset(std::function<void()> handler) override
  {
    std::lock_guard<std::mutex> g(m_resetLock);
    m_reset = std::move(handler);
  }
  // A bus reset, as the bus's own thread reports it.
  void reset()
  {
    std::function<void()> h;
    {
      std::lock_guard<std::mutex> g(m_resetLock);
      h = m_reset;
    }
    if (h) h();
  }

private:
  std::string text()
  {
    std::string s(m_in->byte() & 31, '\0');
    m_in->take(s.data(), s.size());
    return s;
  }
  void receive(const PieceSink& sink)
  {
    std::vector<uint8_t> piece;
    uint8_t b = 0;
    while (!m_stop && m_in->take(&b, 1)) {
      const unsigned lost = (b & 0x80) ? m_in->byte() : 0;
      switch (b & 3) {
      case 0: // raw bytes
        piece.assign(m_in->byte() * 4u, 0);
        m_in->take(piece.data(), piece.size());
        break;
      case 1: // the header block of a frame, 625 or 525 lines
        piece.assign(80, 0);
        piece[3] = (b & 4) ? 0x80 : 0;
        m_in->take(piece.data() + 4, 4);
        break;
      case 2: // a run of a frame's other blocks (a video section's, say)
        piece.assign(80 * (size_t(m_in->byte()) * 8 + (b >> 2 & 7) + 1), 0x95);
        break;
      default:
        reset();
        continue;
      }
      sink(piece.data(), piece.size(), lost);
    }
  }
  std::shared_ptr<driverinput::Answers> m_in;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_transmitting{false};
  std::mutex m_resetLock;
  std::function<void()> m_reset;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool once = [] {
    OfferSimulatedDevices(false);
    return true;
  }();
  (void)once;
  auto in = std::make_shared<driverinput::Answers>(data, size);
  std::vector<InputBus*> buses;
  std::mutex busesLock;
  SetBusFactory([&]() -> std::unique_ptr<Bus> {
    if (in->byte() == 0xFF) return nullptr;
    auto bus = std::make_unique<InputBus>(in);
    std::lock_guard<std::mutex> g(busesLock);
    buses.push_back(bus.get());
    return bus;
  });
  for (const SimulatedDevice& d : ListDevices()) {
    FilterPtr f;
    if (!d.bind || d.bind(&f) != S_OK) continue;
    InputBus* bus = nullptr;
    {
      std::lock_guard<std::mutex> g(busesLock);
      bus = buses.back();
    }
    if (IAMExtDevice* e = query<IAMExtDevice>(f.get(), IID_IAMExtDevice)) {
      long type = 0, port = 0;
      double unused = 0;
      e->GetCapability(ED_DEVCAP_DEVICE_TYPE, &type, &unused);
      e->get_DevicePort(&port);
      e->Release();
    }
    if (in->byte() & 1) bus->reset();
    if (IAMExtTransport* t = query<IAMExtTransport>(f.get(), IID_IAMExtTransport)) {
      long mode = 0;
      t->get_Mode(&mode);
      t->put_Mode(in->byte() & 1 ? ED_MODE_PLAY : ED_MODE_STOP);
      uint8_t frame[kRawAvcFrameBytes] = {};
      long length = in->byte() % (kRawAvcFrameBytes + 2);
      in->take(frame, size_t(length) < sizeof frame ? size_t(length) : sizeof frame);
      t->GetTransportBasicParameters(ED_RAW_EXT_DEV_CMD, &length, frame);
      t->Release();
    }
    if (IAMTimecodeReader* r = query<IAMTimecodeReader>(f.get(), IID_IAMTimecodeReader)) {
      TimecodeSample s;
      s.dwFlags = uint32_t(ED_DEVCAP_TIMECODE_READ);
      r->GetTimecode(&s);
      s.dwFlags = uint32_t(ED_DEVCAP_ATN_READ);
      r->GetTimecode(&s);
      r->Release();
    }
    layerinput::RunCapture(f, f->GetPin(0), *in, [](size_t n) { return n == 144000 || n == 120000; });
    if (IAMDroppedFrames* dropped = query<IAMDroppedFrames>(f->GetPin(0), IID_IAMDroppedFrames)) {
      long n = 0;
      dropped->GetNumDropped(&n);
      dropped->GetNumNotDropped(&n);
      dropped->Release();
    }
  }
  SetBusFactory(nullptr);
  return 0;
}
