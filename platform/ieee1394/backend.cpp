// The IEEE 1394 back end of the video input category: the listing of the
// AV/C tape and camera nodes and the device filter of one, with its capture
// output, its DV input and its transport and timecode interfaces.
#include "internal.h"
#include "kl1394bus.h"
#include "kldevicewatch.h"

#include <mutex>

namespace fg {

namespace ieee1394 {

namespace {

// Function statics are built on first use, so the factory can be set from another file's static
// initialiser whatever the order of initialisation.
std::mutex& factoryLock()
{
  static std::mutex m;
  return m;
}
BusFactory& factory()
{
  static BusFactory f;
  return f;
}

std::unique_ptr<Bus> openBus()
{
  BusFactory f;
  {
    // Only the copy is made under the lock. The factory runs outside it, so a slow open holds
    // nobody up and a factory that calls SetBusFactory doesn't deadlock.
    std::lock_guard<std::mutex> g(factoryLock());
    f = factory();
  }
  return f ? f() : OpenRealBus();
}

// One AV/C frame to a node, answered in place; false without an answer.
bool transact(Bus& bus, int node, std::vector<uint8_t>* frame)
{
  // The caller's frame is replaced only once an answer of at least kMinAvcFrameBytes is in hand;
  // on failure it still holds the command. Callers can therefore read the response code in the
  // first byte after success.
  std::vector<uint32_t> response;
  if (!bus.avc(node, PackAvc(frame->data(), frame->size()), &response)) return false;
  std::vector<uint8_t> r = UnpackAvc(response, size_t(kRawAvcFrameBytes));
  if (r.size() < size_t(kMinAvcFrameBytes)) return false;
  *frame = std::move(r);
  return true;
}

// The device type a node's subunits make it: a tape subunit a VCR, or a
// D-VHS deck when the unit's output plug carries an MPEG-2 transport stream;
// a camera subunit without a tape a camera. 0 when the node does not answer.
long deviceTypeOf(Bus& bus, int node)
{
  std::vector<uint8_t> frame = SubunitInfoCommand();
  Subunits units;
  if (!transact(bus, node, &frame) || !ParseSubunitInfo(frame, &units)) return 0;
  if (!units.tape) return units.camera ? ED_DEVTYPE_CAMERA : 0;
  frame = OutputPlugSignalFormatCommand();
  // A tape unit that leaves the plug question unanswered still counts as a VCR; only the first
  // question decides whether the node answers at all.
  return transact(bus, node, &frame) && IsTransportStreamFormat(frame) ? ED_DEVTYPE_DVHS : ED_DEVTYPE_VCR;
}

// The node with that id on the bus now; -1 when it is gone.
int findNode(Bus& bus, uint64_t guid)
{
  // Node numbers can change with a bus reset, while the id in the ROM stays with the device, so
  // the ROM of each node is read until the id matches. Nodes whose ROM can't be read are passed
  // over.
  for (int n : bus.nodes()) {
    RomInfo rom;
    if (bus.readRom(n, &rom) && rom.guid == guid) return n;
  }
  return -1;
}

MediaType dvType()
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Interleaved;
  mt.subtype = MEDIASUBTYPE_dvsd;
  mt.formattype = FORMAT_None;
  mt.bFixedSizeSamples = true;
  // The larger of the two frame sizes used here; a frame of 120000 bytes fits in the same buffer.
  mt.lSampleSize = 144000;
  return mt;
}

class DeviceFilter;

class CaptureOut : public BaseOutputPin, public IAMDroppedFrames {
public:
  CaptureOut(Filter* f, DvFrameAssembler* a, std::mutex* lock) : BaseOutputPin(f, "Capture"), m_asm(a), m_lock(lock) {}
  Guid Category() const override { return PIN_CATEGORY_CAPTURE; }
  std::vector<MediaType> EnumMediaTypes() override { return {dvType()}; }
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    return mt.majortype == MEDIATYPE_Interleaved && mt.subtype == MEDIASUBTYPE_dvsd ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetNumDropped(long* n) override
  {
    if (!n) return E_POINTER;
    // The filter's assembler lock, which is held while a frame is being delivered. The call may
    // thus wait for downstream, and must not be made from inside a delivery on the receive thread.
    std::lock_guard<std::mutex> g(*m_lock);
    *n = m_asm->dropped();
    return S_OK;
  }
  HRESULT GetNumNotDropped(long* n) override
  {
    if (!n) return E_POINTER;
    std::lock_guard<std::mutex> g(*m_lock);
    *n = m_asm->delivered();
    return S_OK;
  }
  HRESULT GetAverageFrameSize(long* n) override
  {
    if (!n) return E_POINTER;
    *n = 144000;
    return S_OK;
  }
  uint32_t AddRef() override { return Pin::AddRef(); }
  uint32_t Release() override { return Pin::Release(); }

protected:
  void DecideBufferSize(AllocatorProperties* props) override
  {
    props->cBuffers = 4;
    props->cbBuffer = 144000;
  }

private:
  DvFrameAssembler* m_asm;
  std::mutex* m_lock;
};

class DvIn : public BaseInputPin {
public:
  DvIn(DeviceFilter* f);
  std::vector<MediaType> EnumMediaTypes() override { return {dvType()}; }
  // A null subtype is taken as well, so an upstream pin that names only the interleaved major type
  // can connect.
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    return mt.majortype == MEDIATYPE_Interleaved && (mt.subtype == MEDIASUBTYPE_dvsd || mt.subtype.isNull())
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT Receive(const SamplePtr& s) override;

private:
  DeviceFilter* m_owner;
};

// One device on a bus of its own. Received packets go to m_asm, whose finished frames leave
// through m_out by way of deliver; samples arriving at m_in go to the bus through send. AV/C
// commands take m_busLock and then m_stateLock, and the two must not be taken the other way round.
// m_asmLock guards the assembler and the frame index.
class DeviceFilter : public Filter, public IAMExtDevice, public IAMExtTransport, public IAMTimecodeReader {
public:
  DeviceFilter(std::unique_ptr<Bus> bus, int node, const SimulatedDevice& record)
      : m_bus(std::move(bus)), m_node(node), m_record(record), m_out(this, &m_asm, &m_asmLock), m_in(this)
  {
    m_asm.onFrame = [this](std::vector<uint8_t>&& f) { deliver(f); };
  }
  ~DeviceFilter() override
  {
    {
      // A reset being handled finishes first; later ones find no filter.
      std::lock_guard<std::mutex> g(m_watch->lock);
      m_watch->filter = nullptr;
    }
    // The callbacks on the bus use this object's members, and m_bus is destroyed after the
    // assembler and the pins, so streaming has to be stopped here and not left to the bus's
    // destructor.
    m_bus->onReset(nullptr);
    m_bus->stopReceive();
    m_bus->stopTransmit();
  }
  // Bus resets reach the filter through a record it clears when it ends, so
  // that the bus's thread never holds the filter itself.
  void watch()
  {
    // Set without the lock, which is sound only because the handler that reads it is installed
    // afterwards.
    m_watch->filter = this;
    std::shared_ptr<Watch> w = m_watch;
    m_bus->onReset([w] {
      std::lock_guard<std::mutex> g(w->lock);
      if (w->filter) w->filter->busReset();
    });
  }

  int GetPinCount() override { return 2; }
  Pin* GetPin(int n) override { return n == 0 ? static_cast<Pin*>(&m_out) : n == 1 ? &m_in : nullptr; }
  // A live device has nothing to show while paused, since deliver passes frames on only when
  // running. VFW_S_CANT_CUE tells the graph not to wait for a first frame.
  HRESULT GetState(int timeoutMs, FilterState* st) override
  {
    const HRESULT hr = Filter::GetState(timeoutMs, st);
    return succeeded(hr) && *st == FilterState::Paused ? VFW_S_CANT_CUE : hr;
  }
  HRESULT Run(int64_t t) override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if (lost()) return E_FAIL;
    const HRESULT hr = Filter::Run(t);
    if (failed(hr)) return hr;
    if (m_out.ConnectedTo()) {
      {
        // Each run starts with an empty assembler and time 0. This has to come before
        // startReceive, or the first packets could meet the remains of the last run.
        std::lock_guard<std::mutex> a(m_asmLock);
        m_asm.reset();
        m_frameIndex = 0;
      }
      m_bus->startReceive(m_node, [this](const uint8_t* d, size_t n, unsigned lostPackets) {
        std::lock_guard<std::mutex> a(m_asmLock);
        m_asm.feed(d, n, lostPackets);
      });
    }
    return hr;
  }
  HRESULT Pause() override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    // Only receiving ends on a pause. A transmission goes on as it is, with m_transmitting still
    // set, until Stop.
    if (state() == FilterState::Running) m_bus->stopReceive();
    return Filter::Pause();
  }
  HRESULT Stop() override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    m_bus->stopReceive();
    m_bus->stopTransmit();
    // Lets the first frame after a restart open the transmission again.
    m_transmitting = false;
    return Filter::Stop();
  }

  // From the receive thread, under m_asmLock.
  void deliver(const std::vector<uint8_t>& frame)
  {
    if (state() != FilterState::Running || !m_out.ConnectedTo()) return;
    SamplePtr s;
    // Returning here leaves the index alone, so the next frame takes the time this one would have
    // had.
    if (failed(m_out.GetDeliveryBuffer(&s, long(frame.size())))) return;
    std::memcpy(s->data(), frame.data(), frame.size());
    s->SetActualDataLength(long(frame.size()));
    // Durations are in units of 100 ns: 40 ms for a frame of 144000 bytes, about 33.37 ms
    // otherwise. With 144000 bytes, index 3 gives a start of 1200000 and an end of 1600000.
    const int64_t d = frame.size() == 144000 ? 400000 : 333667;
    int64_t start = m_frameIndex * d, end = start + d;
    ++m_frameIndex;
    s->SetTime(&start, &end);
    s->SetSyncPoint(true);
    m_out.Deliver(s);
  }

  HRESULT send(const uint8_t* data, long size)
  {
    if (lost()) return E_FAIL;
    // A sample that isn't exactly one whole frame of either size is skipped with S_OK, so the
    // stream goes on.
    if (size != 144000 && size != 120000) return S_OK;
    {
      std::lock_guard<std::recursive_mutex> g(lock());
      // Transmission opens with the first frame, as only its size tells which of the two formats
      // to announce. A failed start is tried again with the next frame.
      if (!m_transmitting) m_transmitting = m_bus->startTransmit(m_node, size == 144000);
      if (!m_transmitting) return E_FAIL;
    }
    // Outside the filter's lock: the bus may keep this stream waiting for
    // room, and a stop must still get through.
    m_bus->transmit(std::vector<uint8_t>(data, data + size));
    return S_OK;
  }

  // --- IAMExtDevice ---
  HRESULT GetCapability(long capability, long* value, double* dblValue) override
  {
    // The type follows the node: a camcorder switched between camera and
    // player changes its subunits.
    if (capability == ED_DEVCAP_DEVICE_TYPE && value) {
      if (dblValue) *dblValue = 0;
      long type = 0;
      {
        // Held across both the check and the questions to the node, so that they don't mix with
        // another command or with the search after a bus reset.
        std::lock_guard<std::mutex> g(m_busLock);
        if (lost()) return E_FAIL;
        type = deviceTypeOf(*m_bus, m_node);
      }
      if (!type) return E_FAIL;
      *value = type;
      return S_OK;
    }
    return ExtDeviceCapability(m_record, capability, value, dblValue);
  }
  HRESULT get_ExternalDeviceID(uint8_t id[8]) override { return ExtDeviceId(m_record, id); }
  HRESULT get_ExternalDeviceVersion(std::string* version) override { return ExtDeviceVersion(m_record, version); }
  HRESULT get_DevicePort(long* port) override
  {
    if (!port) return E_POINTER;
    *port = DEV_PORT_1394;
    return S_OK;
  }

  // --- IAMExtTransport ---
  HRESULT put_Mode(long mode) override
  {
    uint8_t op = 0, arg = 0;
    if (!avc::TapeCommandOfMode(mode, &op, &arg)) return E_NOTIMPL;
    std::vector<uint8_t> frame{avc::CONTROL, avc::TAPE_SUBUNIT, op, arg};
    if (!command(&frame)) return E_FAIL;
    // The frame now holds the answer, and the low four bits of its first byte are the response
    // code. Any code but ACCEPTED counts as failure.
    return (frame[0] & 0x0F) == avc::ACCEPTED ? S_OK : E_FAIL;
  }
  HRESULT get_Mode(long* mode) override
  {
    if (!mode) return E_POINTER;
    std::vector<uint8_t> frame{avc::STATUS, avc::TAPE_SUBUNIT, avc::OP_TRANSPORT_STATE, 0x7F};
    if (!command(&frame) || (frame[0] & 0x0F) != avc::STABLE || frame.size() < 4) return E_FAIL;
    *mode = ED_MODE_STOP;
    // The answer's opcode and operand are compared with the command for each mode, so put_Mode and
    // get_Mode share one table. A state that matches none of these is reported as ED_MODE_STOP.
    for (long m : {ED_MODE_PLAY, ED_MODE_FREEZE, ED_MODE_FF, ED_MODE_REW, ED_MODE_RECORD, ED_MODE_RECORD_FREEZE}) {
      uint8_t o = 0, a = 0;
      if (avc::TapeCommandOfMode(m, &o, &a) && o == frame[2] && a == frame[3]) *mode = m;
    }
    return S_OK;
  }
  // Sends a raw AV/C frame from the caller's buffer and writes the answer over it. On entry value
  // is the command's length and on return the answer's, which may differ. S_OK means only that an
  // answer came; the caller must read its response code.
  HRESULT GetTransportBasicParameters(long param, long* value, uint8_t* data) override
  {
    if (!value || !data) return E_POINTER;
    if (param != ED_RAW_EXT_DEV_CMD) return E_NOTIMPL;
    if (*value < kMinAvcFrameBytes || *value > kRawAvcFrameBytes) return E_INVALIDARG;
    std::vector<uint8_t> frame(data, data + *value);
    if (!command(&frame)) return E_FAIL;
    std::memcpy(data, frame.data(), frame.size());
    *value = long(frame.size());
    return S_OK;
  }

  // --- IAMTimecodeReader ---
  HRESULT GetTimecode(TimecodeSample* sample) override
  {
    if (!sample) return E_POINTER;
    // The caller picks the reading by setting dwFlags beforehand: track number here, timecode
    // below, and other values are refused.
    if (sample->dwFlags == uint32_t(ED_DEVCAP_ATN_READ)) {
      std::vector<uint8_t> frame{avc::STATUS, avc::TAPE_SUBUNIT, avc::OP_ABSOLUTE_TRACK_NUMBER, 0x71,
                                 0xFF,        0xFF,              0xFF,                          0xFF};
      if (!command(&frame) || (frame[0] & 0x0F) != avc::STABLE || frame.size() < 8) return E_FAIL;
      // The number above the blank flag, which goes to the user word.
      const uint32_t v = uint32_t(frame[6]) << 16 | uint32_t(frame[5]) << 8 | frame[4];
      sample->timecode.wFrameRate = 0;
      sample->timecode.wFrameFract = 0;
      // Bytes 03 01 00 from frame[4] on give v = 0x000103, or 259: track number 129 with the flag
      // set to 1.
      sample->timecode.dwFrames = v >> 1;
      sample->dwUser = v & 1;
      return S_OK;
    }
    if (sample->dwFlags != uint32_t(ED_DEVCAP_TIMECODE_READ)) return E_INVALIDARG;
    std::vector<uint8_t> frame{avc::STATUS, avc::TAPE_SUBUNIT, avc::OP_TIME_CODE, 0x71, 0xFF, 0xFF, 0xFF, 0xFF};
    // The answer carries the lowest unit first, and packing turns it round: bytes 04 03 02 01 from
    // frame[4] on become 0x01020304, with the hours on top.
    if (!command(&frame) || (frame[0] & 0x0F) != avc::STABLE || frame.size() < 8) return E_FAIL;
    // Frames, seconds, minutes, hours.
    sample->timecode.dwFrames = uint32_t(frame[7]) << 24 | uint32_t(frame[6]) << 16 | uint32_t(frame[5]) << 8 | frame[4];
    return S_OK;
  }

  // Has a lock of its own so that it can be asked while m_busLock is held, as command does.
  bool lost()
  {
    std::lock_guard<std::mutex> g(m_stateLock);
    return m_lost;
  }

  // After a bus reset: the node again under its new number, or gone.
  void busReset()
  {
    int node;
    {
      std::lock_guard<std::mutex> g(m_busLock);
      node = findNode(*m_bus, m_record.nodeUniqueId);
    }
    {
      std::lock_guard<std::mutex> g(m_stateLock);
      // The loss is final: a device that comes back later isn't taken up again by this filter, and
      // EC_DEVICE_LOST goes out once at most.
      if (m_lost) return;
      if (node >= 0) {
        m_node = node;
        return;
      }
      m_lost = true;
    }
    // Sent after m_busLock and m_stateLock are released, so the graph's handling of the event may
    // call back into lost or command.
    if (FilterGraph* g = Graph()) g->Notify(EC_DEVICE_LOST, reinterpret_cast<intptr_t>(static_cast<Unknown*>(this)), 0);
  }

private:
  bool command(std::vector<uint8_t>* frame)
  {
    std::lock_guard<std::mutex> g(m_busLock);
    if (lost()) return false;
    return transact(*m_bus, m_node, frame);
  }

  struct Watch {
    std::mutex lock;
    DeviceFilter* filter = nullptr;
  };
  // Shared with the reset handler, whose copy keeps the record valid even after the filter is
  // gone.
  std::shared_ptr<Watch> m_watch = std::make_shared<Watch>();
  std::unique_ptr<Bus> m_bus;
  std::mutex m_busLock, m_stateLock;
  int m_node;
  bool m_lost = false;
  SimulatedDevice m_record;
  DvFrameAssembler m_asm;
  std::mutex m_asmLock;
  int64_t m_frameIndex = 0;
  CaptureOut m_out;
  DvIn m_in;
  bool m_transmitting = false;
};

DvIn::DvIn(DeviceFilter* f) : BaseInputPin(f, "DV In"), m_owner(f) {}

HRESULT DvIn::Receive(const SamplePtr& s)
{
  const HRESULT hr = BaseInputPin::Receive(s);
  if (hr != S_OK) return hr;
  uint8_t* data = nullptr;
  s->GetPointer(&data);
  // A sample without data is skipped and doesn't fail the stream.
  if (!data) return S_OK;
  return m_owner->send(data, s->GetActualDataLength());
}

// Opens a bus for this filter alone and looks the node up afresh, since its number may have
// changed since the listing. VFW_E_NOT_FOUND covers both a missing bus and a missing device.
HRESULT bindDevice(const SimulatedDevice& record, FilterPtr* out)
{
  std::unique_ptr<Bus> bus = openBus();
  if (!bus) return VFW_E_NOT_FOUND;
  const int node = findNode(*bus, record.nodeUniqueId);
  if (node < 0) return VFW_E_NOT_FOUND;
  auto f = std::make_shared<DeviceFilter>(std::move(bus), node, record);
  // Comes after construction, so a reset can't reach a half-built filter.
  f->watch();
  *out = f;
  return S_OK;
}

} // namespace

void SetBusFactory(BusFactory f)
{
  std::lock_guard<std::mutex> g(factoryLock());
  factory() = std::move(f);
}

std::vector<SimulatedDevice> ListDevices()
{
  std::vector<SimulatedDevice> list;
  std::unique_ptr<Bus> bus = openBus();
  if (!bus) return list;
  for (int n : bus->nodes()) {
    RomInfo rom;
    if (!bus->readRom(n, &rom) || !rom.avcUnit) continue;
    const long type = deviceTypeOf(*bus, n);
    // Drops nodes that don't answer as well as those with neither a tape nor a camera.
    if (!type) continue;
    SimulatedDevice d;
    d.displayName = DisplayNameOf(rom.guid);
    std::string name = rom.vendor;
    // The space goes in only between two parts: vendor "V" and model "M1" give "V M1", and a model
    // alone stays "M1".
    if (!rom.model.empty()) name += (name.empty() ? "" : " ") + rom.model;
    d.friendlyName = name.empty() ? d.displayName : name;
    // Relies on displayName beginning with the prefix; substr throws if the name is shorter than
    // that.
    d.devicePath = "\\\\?\\1394#" + d.displayName.substr(std::string(kDisplayNamePrefix).size());
    d.nodeUniqueId = rom.guid;
    d.version = "AV/C";
    d.port = DEV_PORT_1394;
    d.deviceType = type;
    d.hasAudio = OATRUE;
    d.hasVideo = OATRUE;
    // The record is copied before bind is assigned, so the copy inside has an empty bind and
    // doesn't refer back to itself.
    d.bind = [record = d](FilterPtr* out) { return bindDevice(record, out); };
    list.push_back(std::move(d));
  }
  return list;
}

namespace {

// The watched bus and what its reset handler shares with the switch: the
// handler runs on the bus's thread and counts nodes only while the watch is on.
struct ResetWatch {
  std::mutex lock;
  Bus* bus = nullptr; // null once the watch is off
  size_t nodes = 0;
};

std::mutex& watchLock()
{
  static std::mutex m;
  return m;
}
std::unique_ptr<Bus>& watchedBus()
{
  static std::unique_ptr<Bus> b;
  return b;
}
std::shared_ptr<ResetWatch>& watchState()
{
  static std::shared_ptr<ResetWatch> w;
  return w;
}

} // namespace

void WatchBusResets(bool on)
{
  std::lock_guard<std::mutex> g(watchLock());
  // A held bus is what marks the watch as on, so repeated calls with the same value do nothing. If
  // the bus can't be opened, the watch stays off and a later call may try again.
  if (on == (watchedBus() != nullptr)) return;
  if (on) {
    std::unique_ptr<Bus> bus = openBus();
    if (!bus) return;
    auto w = std::make_shared<ResetWatch>();
    w->bus = bus.get();
    // Counted before the handler is installed, so that its first run has something to compare
    // with.
    w->nodes = bus->nodes().size();
    bus->onReset([w] {
      DeviceChange change;
      {
        std::lock_guard<std::mutex> l(w->lock);
        if (!w->bus) return;
        const size_t now = w->bus->nodes().size();
        // Only the count is compared: going from 3 nodes to 2 announces a removal, while a reset
        // that leaves the number as it was announces nothing.
        if (now == w->nodes) return;
        change = now > w->nodes ? DeviceChange::Arrival : DeviceChange::Removal;
        w->nodes = now;
      }
      // Called outside the lock, so a listener may turn the watch off without deadlocking on it.
      AnnounceDeviceChange(change);
    });
    watchedBus() = std::move(bus);
    watchState() = std::move(w);
    return;
  }
  {
    // Waits for a handler that is counting nodes, and makes later ones return at once. Only then
    // may the bus be destroyed, as the handler uses it through a plain pointer.
    std::lock_guard<std::mutex> l(watchState()->lock);
    watchState()->bus = nullptr;
  }
  watchedBus()->onReset(nullptr);
  watchedBus().reset();
  watchState().reset();
}

} // namespace ieee1394

// Only the listing is registered; each entry it returns carries the bind function that creates its
// filter.
void registerBuiltinBackends() { RegisterDeviceBackend("ieee1394", {&ieee1394::ListDevices}); }

} // namespace fg
