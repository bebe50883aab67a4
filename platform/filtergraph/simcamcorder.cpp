// The simulated DV camcorder: a tape, the AV/C answers of its tape subunit,
// and the device filter that plays the tape out, records onto it and drives
// it through the transport interfaces.
#include "internal.h"
#include "kldvaudio.h"
#include "kldvcodec.h"
#include "kldvdevice.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <thread>

namespace fg {

// --- AV/C helpers -----------------------------------------------------------------------------

bool avc::TapeCommandOfMode(long mode, uint8_t* opcode, uint8_t* operand)
{
  struct Row {
    long mode;
    uint8_t opcode, operand;
  };
  static const Row rows[] = {
      {ED_MODE_PLAY, OP_PLAY, FORWARD},
      {ED_MODE_STOP, OP_WIND, STOP},
      {ED_MODE_FREEZE, OP_PLAY, FORWARD_PAUSE},
      {ED_MODE_FF, OP_WIND, FAST_FORWARD},
      {ED_MODE_REW, OP_WIND, REWIND},
      {ED_MODE_RECORD, OP_RECORD, RECORD},
      {ED_MODE_RECORD_FREEZE, OP_RECORD, RECORD_PAUSE},
      {ED_MODE_STEP_FWD, OP_PLAY, NEXT_FRAME},
      {ED_MODE_STEP_REV, OP_PLAY, PREVIOUS_FRAME},
      {ED_MODE_PLAY_FASTEST_FWD, OP_PLAY, FASTEST_FORWARD},
      {ED_MODE_PLAY_SLOWEST_FWD, OP_PLAY, SLOWEST_FORWARD},
      {ED_MODE_PLAY_FASTEST_REV, OP_PLAY, FASTEST_REVERSE},
      {ED_MODE_PLAY_SLOWEST_REV, OP_PLAY, SLOWEST_REVERSE},
  };
  for (const Row& r : rows)
    if (r.mode == mode) {
      *opcode = r.opcode;
      *operand = r.operand;
      return true;
    }
  return false;
}

std::optional<int64_t> avc::DecodeTrackNumber(uint8_t format, const uint8_t b[3])
{
  switch (format) {
  case 0xFF: return int64_t(b[0] | b[1] << 8 | b[2] << 16) >> 1; // bit 0 the blank flag
  case 0x17: return int64_t(b[0] | b[1] << 8 | (b[2] & 0x7F) << 16);
  case 0x0F: return int64_t((b[0] & 0x3F) << 16 | b[1] << 8 | b[2]);
  default: return std::nullopt;
  }
}

uint32_t PackTimecode(int64_t frame, int fps)
{
  if (frame < 0 || fps <= 0) return 0;
  const int64_t f = frame % fps, s = frame / fps % 60, m = frame / fps / 60 % 60, h = frame / fps / 3600;
  const auto bcd = [](int64_t v) { return uint32_t((v / 10 % 10) << 4 | v % 10); };
  return bcd(h) << 24 | bcd(m) << 16 | bcd(s) << 8 | bcd(f);
}

namespace {

// --- the test picture ---------------------------------------------------------------------

// The encoded pictures of one second, shared by every camcorder of the
// process: encoding is what costs.
std::vector<uint8_t> testPicture(bool is625, int index)
{
  static std::mutex lock;
  static std::map<std::pair<bool, int>, std::vector<uint8_t>> cache;
  std::lock_guard<std::mutex> g(lock);
  auto& slot = cache[{is625, index}];
  if (!slot.empty()) return slot;
  const int w = 720, h = is625 ? 576 : 480, fps = is625 ? 25 : 30;
  std::vector<uint8_t> pixels(size_t(w) * h * 4);
  // Colour bars with a white bar that crosses the picture once a second.
  static const uint8_t bars[8][3] = {{191, 191, 191}, {0, 191, 191}, {191, 191, 0}, {0, 191, 0},
                                     {191, 0, 191},   {0, 0, 191},   {191, 0, 0},   {16, 16, 16}};
  const int barX = index * (w - 16) / fps;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &pixels[(size_t(y) * w + x) * 4];
      const bool moving = x >= barX && x < barX + 16;
      const uint8_t* c = bars[x * 8 / w];
      p[0] = moving ? 235 : c[0];
      p[1] = moving ? 235 : c[1];
      p[2] = moving ? 235 : c[2];
      p[3] = 255;
    }
  slot.assign(size_t(kldv::frameBytes(w, h)), 0);
  kldv::Encoder enc(1);
  enc.encode(pixels.data(), w * 4, slot.data(), int(slot.size()), w, h);
  return slot;
}

// Samples of 48 kHz sound in the frame at a position: 1920 at 25 fps; at
// 29.97 fps 1600 and then four of 1602, as five frames hold 8008.
int samplesAt(bool is625, int64_t position) { return is625 ? 1920 : (position % 5 == 0 ? 1600 : 1602); }

// A 1 kHz tone on the left, 500 Hz on the right, continuous along the tape.
void tone(bool is625, int64_t position, std::vector<uint8_t>* pcm)
{
  const int n = samplesAt(is625, position);
  const int64_t first = is625 ? position * 1920 : position / 5 * 8008 + (position % 5 ? 1600 + (position % 5 - 1) * 1602 : 0);
  pcm->resize(size_t(n) * 4);
  for (int i = 0; i < n; ++i) {
    const double t = double(first + i) / 48000.0;
    const auto l = int16_t(std::lround(8000 * std::sin(2 * M_PI * 1000 * t)));
    const auto r = int16_t(std::lround(8000 * std::sin(2 * M_PI * 500 * t)));
    uint8_t* p = &(*pcm)[size_t(i) * 4];
    p[0] = uint8_t(l), p[1] = uint8_t(uint16_t(l) >> 8), p[2] = uint8_t(r), p[3] = uint8_t(uint16_t(r) >> 8);
  }
}

class CamFilter;

} // namespace

// --- the camcorder's state ---------------------------------------------------------------------

struct SimulatedCamcorder::Impl {
  explicit Impl(SimulatedCamcorder* o) : owner(o) {}
  SimulatedCamcorder* owner;
  mutable std::recursive_mutex lock;
  bool loaded = true, protect = false, lost = false;
  int64_t position = 0;
  int quarters = 0; // quarter frames moved at slow speeds, not yet a frame
  uint8_t opcode = avc::OP_WIND, operand = avc::STOP;
  std::map<int64_t, std::vector<uint8_t>> recorded;
  std::vector<Request> requests;
  std::map<uint8_t, uint8_t> forced;
  uint8_t cassette = 0x31;
  std::optional<uint8_t> protectByte;
  uint8_t outMode = 0, inMode = 0;
  int interim = 0;
  std::set<long> refused;
  // Periods count from the camcorder's making, so that a test that advances
  // a manual clock by whole frame durations moves exactly so many frames.
  int64_t epoch = 0;
  int64_t lastPeriod = 0;
  // The filter whose capture output plays the tape, while it runs.
  CamFilter* running = nullptr;
  int64_t runFrames = 0;
  // The frames of play that came due for the running filter and wait for
  // it, a second's worth at most: a device on a bus does not wait for a
  // host that takes its frames more slowly than they come, and loses those
  // that find its buffers full. They go out without the lock, so that a
  // slow writer downstream never keeps the transport's answers waiting.
  struct Due {
    int64_t position, index;
  };
  std::deque<Due> due;
  // The filter a frame is being delivered to now, outside the lock, and
  // the thread that delivers it.
  CamFilter* deliveringTo = nullptr;
  std::thread::id deliverer;
  std::condition_variable_any deliveryDone;
  // The DV input takes frames as the bus carries them, one a period: it
  // holds kInputFrames at most, and a frame that finds it full waits for
  // the next period. Open while the filter runs.
  bool inputOpen = false, inputFlushing = false, inputWaiting = false;
  int inputRoom = 0;
  int64_t inputPeriod = 0;
  std::condition_variable_any inputWake;
  std::set<int64_t> drop;
  long dropped = 0, delivered = 0;
  std::vector<std::weak_ptr<Unknown>> filters;

  int64_t periodOf(int64_t time) const
  {
    // 25 or 30000/1001 periods a second of 10^7 units.
    const __int128 t = time - epoch;
    return int64_t(owner->is625() ? t * 25 / kUnits : t * 30000 / (int64_t(1001) * kUnits));
  }
  int64_t frameDuration() const { return owner->is625() ? kUnits / 25 : int64_t(1001) * kUnits / 30000; }
  // Helical tracks per frame, by the signal mode the tape plays out: 12 on
  // 625-line DV, 4 on the 625-line MPEG modes, else 10 (525 lines).
  int tracksPerFrame() const
  {
    for (uint8_t m : {0x80, 0x84, 0x88, 0x90, 0x94, 0x98})
      if (outMode == m) return 12;
    if (outMode == 0xA4 || outMode == 0xA8) return 4;
    return owner->is625() ? 12 : 10;
  }
  // The absolute track number of the position.
  int64_t trackNumber() const { return position * tracksPerFrame(); }

  void stopAtEnd()
  {
    const int64_t last = owner->m_options.tapeFrames - 1;
    if (position < 0 || position > last) {
      position = std::clamp<int64_t>(position, 0, last);
      opcode = avc::OP_WIND;
      operand = avc::STOP;
      quarters = 0;
    }
  }

  // Quarter frames of tape per period while playing at that operand.
  static int playRate(uint8_t op)
  {
    if (op == avc::FORWARD || op == avc::X1) return 4;
    if (op == avc::REVERSE || op == avc::X1_REVERSE) return -4;
    if (op > avc::NEXT_FRAME && op < avc::X1) return 1;
    if (op > avc::X1 && op <= avc::FASTEST_FORWARD) return 20;
    if (op > avc::PREVIOUS_FRAME && op < avc::X1_REVERSE) return -1;
    if (op > avc::X1_REVERSE && op <= avc::FASTEST_REVERSE) return -20;
    return 0;
  }

  void step();
  void queueFrame();
  // Under the lock: moves the tape by the periods that passed and queues
  // the frames they played.
  void advance();
  // Not under the lock: delivers the queued frames, one at a time, unless
  // another thread delivers them already.
  void drain();
  // Not under the lock: brings the tape up to the clock before a command
  // or an inquiry. On the manual clock the caller delivers what fell due,
  // as a test expects; on the running clock the filter's own thread does.
  void catchUp();
  // The filter the tape plays out to from now on (null: none); frames
  // queued for another are dropped.
  void setRunning(CamFilter* filter);
  uint8_t command(uint8_t op, uint8_t arg);

  void openInput(bool open)
  {
    inputOpen = open;
    inputRoom = kInputFrames;
    inputPeriod = periodOf(ClockTime());
    inputWake.notify_all();
  }
  // Under the lock, which it gives up while it waits: S_OK once the input
  // has room for one more frame; S_FALSE while it is flushed; E_FAIL when the
  // device is gone; VFW_E_WRONG_STATE when the filter stopped meanwhile.
  HRESULT waitForInput(std::unique_lock<std::recursive_mutex>& g, const Filter* filter)
  {
    for (;;) {
      if (lost) return E_FAIL;
      if (inputFlushing) return S_FALSE;
      if (filter->state() == FilterState::Stopped) return VFW_E_WRONG_STATE;
      if (inputOpen) {
        const int64_t now = periodOf(ClockTime());
        inputRoom = int(std::min<int64_t>(kInputFrames, inputRoom + std::max<int64_t>(0, now - inputPeriod)));
        inputPeriod = std::max(inputPeriod, now);
        if (inputRoom > 0) {
          --inputRoom;
          return S_OK;
        }
      }
      inputWaiting = true;
      // The running clock moves by itself; the manual one moves when a test
      // advances it and calls deliverDue, which wakes this.
      if (ClockManual())
        inputWake.wait(g);
      else
        inputWake.wait_for(g, std::chrono::milliseconds(5));
      inputWaiting = false;
    }
  }
  static constexpr int kInputFrames = 4;
};

SimulatedCamcorder::SimulatedCamcorder() : SimulatedCamcorder(Options()) {}

SimulatedCamcorder::SimulatedCamcorder(const Options& options) : m_options(options), d(std::make_unique<Impl>(this))
{
  if (m_options.tapeFrames < 1) m_options.tapeFrames = 1;
  d->epoch = ClockTime();
  d->outMode = d->inMode = m_options.is625 ? 0x80 : 0x00;
}

SimulatedCamcorder::~SimulatedCamcorder() = default;

std::vector<SimulatedCamcorder::Request> SimulatedCamcorder::requests() const
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  return d->requests;
}

void SimulatedCamcorder::clearRequests()
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  d->requests.clear();
}

void SimulatedCamcorder::forceResponse(uint8_t opcode, uint8_t code)
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  if (code)
    d->forced[opcode] = code;
  else
    d->forced.erase(opcode);
}

void SimulatedCamcorder::setMedium(uint8_t cassetteType, std::optional<uint8_t> protectByte)
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  d->cassette = cassetteType;
  d->protectByte = protectByte;
}

void SimulatedCamcorder::setSignalModes(uint8_t output, uint8_t input)
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  d->outMode = output;
  d->inMode = input;
}

void SimulatedCamcorder::setInterimAnswers(int n)
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  d->interim = n;
}

void SimulatedCamcorder::refuseMode(long mode)
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  d->refused.insert(mode);
}

bool SimulatedCamcorder::tapeLoaded() const
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  return d->loaded;
}

void SimulatedCamcorder::loadTape(bool writeProtected)
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  d->loaded = true;
  d->protect = writeProtected;
  d->position = 0;
  d->opcode = avc::OP_WIND;
  d->operand = avc::STOP;
}

bool SimulatedCamcorder::writeProtected() const
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  return d->protect;
}

int64_t SimulatedCamcorder::position() const
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  return d->position;
}

void SimulatedCamcorder::setPosition(int64_t frame)
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  d->position = std::clamp<int64_t>(frame, 0, m_options.tapeFrames - 1);
}

std::pair<uint8_t, uint8_t> SimulatedCamcorder::transportState() const
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  return {d->opcode, d->operand};
}

bool SimulatedCamcorder::recordedAt(int64_t position) const
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  return d->recorded.count(position) != 0;
}

std::vector<uint8_t> SimulatedCamcorder::frameAt(int64_t position)
{
  position = std::clamp<int64_t>(position, 0, m_options.tapeFrames - 1);
  {
    std::lock_guard<std::recursive_mutex> g(d->lock);
    const auto it = d->recorded.find(position);
    if (it != d->recorded.end()) return it->second;
  }
  std::vector<uint8_t> frame = testPicture(is625(), int(position % fps()));
  std::vector<uint8_t> pcm;
  tone(is625(), position, &pcm);
  klio::DvFrameAudio audio;
  audio.frame = frame.data();
  audio.insertAudio(pcm.data(), int(pcm.size()), 48000);
  klio::DvWriteTimecode(frame.data(), position);
  return frame;
}

void SimulatedCamcorder::dropFrames(const std::set<int64_t>& indices)
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  d->drop = indices;
}

long SimulatedCamcorder::droppedCount() const
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  return d->dropped;
}

long SimulatedCamcorder::deliveredCount() const
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  return d->delivered;
}

bool SimulatedCamcorder::unplugged() const
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  return d->lost;
}

// --- the AV/C tape subunit ------------------------------------------------------------------

// One control command on the tape; the response code.
uint8_t SimulatedCamcorder::Impl::command(uint8_t op, uint8_t arg)
{
  using namespace avc;
  switch (op) {
  case OP_EDIT:
    return arg == 0x00 || arg == 0x01 || arg == 0x25 || arg == 0x35 ? ACCEPTED : NOT_IMPLEMENTED;
  case OP_LOAD_MEDIUM:
    if (arg != EJECT) return NOT_IMPLEMENTED;
    if (!loaded) return REJECTED;
    loaded = false;
    opcode = OP_LOAD_MEDIUM;
    operand = EJECT;
    return ACCEPTED;
  case OP_RECORD:
    if (!loaded || protect) return REJECTED;
    opcode = OP_RECORD;
    operand = arg == RECORD_PAUSE ? RECORD_PAUSE : RECORD;
    return ACCEPTED;
  case OP_PLAY: {
    const bool known = (arg >= NEXT_FRAME && arg <= FASTEST_REVERSE) || arg == REVERSE || arg == REVERSE_PAUSE ||
                       arg == FORWARD || arg == FORWARD_PAUSE;
    if (!known) return NOT_IMPLEMENTED;
    if (!loaded) return REJECTED;
    quarters = 0;
    opcode = OP_PLAY;
    if (arg == NEXT_FRAME || arg == PREVIOUS_FRAME) {
      position += arg == NEXT_FRAME ? 1 : -1;
      operand = FORWARD_PAUSE;
      stopAtEnd();
    } else {
      operand = arg;
    }
    return ACCEPTED;
  }
  case OP_WIND:
    if (arg != HIGH_SPEED_REWIND && arg != STOP && arg != REWIND && arg != FAST_FORWARD) return NOT_IMPLEMENTED;
    if (!loaded) return arg == STOP ? ACCEPTED : REJECTED;
    quarters = 0;
    opcode = OP_WIND;
    operand = arg;
    return ACCEPTED;
  default: return NOT_IMPLEMENTED;
  }
}

std::vector<uint8_t> SimulatedCamcorder::handleAvc(const std::vector<uint8_t>& frame)
{
  using namespace avc;
  // A request shows once it is answered: whoever finds it among the
  // requests finds the tape already where it asked.
  struct Shown {
    Impl* d;
    const std::vector<uint8_t>& frame;
    ~Shown()
    {
      std::lock_guard<std::recursive_mutex> g(d->lock);
      d->requests.push_back({0, frame});
    }
  } shown{d.get(), frame};
  if (frame.size() < size_t(kMinAvcFrameBytes) || frame.size() > 512) return {};
  d->catchUp();
  std::lock_guard<std::recursive_mutex> g(d->lock);
  std::vector<uint8_t> r = frame;
  const uint8_t type = frame[0] & 0x0F, op = frame[2];
  const auto answer = [&](uint8_t code) {
    r[0] = code;
    return r;
  };
  // The unit's SUBUNIT INFO, page 0: a tape recorder and a camera.
  if (frame[1] == 0xFF && op == 0x31 && type == STATUS && frame.size() >= 8 && (frame[3] & 0x70) == 0) {
    r[4] = 0x20, r[5] = 0x38, r[6] = 0xFF, r[7] = 0xFF;
    return answer(STABLE);
  }
  if (frame[1] != TAPE_SUBUNIT) return answer(NOT_IMPLEMENTED);
  if (const auto it = d->forced.find(op); it != d->forced.end()) return answer(it->second);
  const auto operandAt = [&](size_t i) { return i < frame.size() ? frame[i] : uint8_t(0xFF); };
  if (type == CONTROL) {
    if (op == OP_ABSOLUTE_TRACK_NUMBER) {
      if (frame.size() < 8 || frame[3] != 0x20) return answer(NOT_IMPLEMENTED);
      const std::optional<int64_t> track = DecodeTrackNumber(frame[7], &frame[4]);
      if (!track) return answer(NOT_IMPLEMENTED);
      if (!d->loaded) return answer(REJECTED);
      d->position = std::clamp<int64_t>(*track / d->tracksPerFrame(), 0, m_options.tapeFrames - 1);
      d->opcode = OP_WIND;
      d->operand = STOP;
      return answer(ACCEPTED);
    }
    return answer(d->command(op, operandAt(3)));
  }
  if (type != STATUS) return answer(NOT_IMPLEMENTED);
  switch (op) {
  case 0xDA: // MEDIUM INFO
    if (frame.size() < 5) return answer(NOT_IMPLEMENTED);
    if (!d->loaded) return answer(REJECTED);
    r[3] = d->cassette;
    r[4] = d->protectByte ? *d->protectByte : d->protect ? 0x31 : 0x30;
    return answer(STABLE);
  case 0x78: // OUTPUT SIGNAL MODE
  case 0x79: // INPUT SIGNAL MODE
    if (frame.size() < 4) return answer(NOT_IMPLEMENTED);
    if (d->interim > 0) {
      --d->interim;
      return answer(INTERIM);
    }
    r[3] = op == 0x78 ? d->outMode : d->inMode;
    return answer(STABLE);
  case OP_TRANSPORT_STATE:
    r[2] = d->opcode;
    if (r.size() > 3) r[3] = d->operand;
    return answer(STABLE);
  case OP_ABSOLUTE_TRACK_NUMBER: {
    if (frame.size() < 8) return answer(NOT_IMPLEMENTED);
    if (!d->loaded) return answer(REJECTED);
    // The 0xFF layout: the number above the blank flag (0: recorded).
    const int64_t track = d->trackNumber() << 1;
    r[4] = uint8_t(track), r[5] = uint8_t(track >> 8), r[6] = uint8_t(track >> 16), r[7] = 0xFF;
    return answer(STABLE);
  }
  case OP_TIME_CODE: {
    if (frame.size() < 8) return answer(NOT_IMPLEMENTED);
    if (!d->loaded) return answer(REJECTED);
    const uint32_t tc = PackTimecode(d->position, fps());
    r[4] = uint8_t(tc), r[5] = uint8_t(tc >> 8), r[6] = uint8_t(tc >> 16), r[7] = uint8_t(tc >> 24);
    return answer(STABLE);
  }
  default: return answer(NOT_IMPLEMENTED);
  }
}

namespace {

// --- the device filter ------------------------------------------------------------------------

MediaType dvType(bool is625)
{
  MediaType mt;
  mt.majortype = MEDIATYPE_Interleaved;
  mt.subtype = MEDIASUBTYPE_dvsd;
  mt.formattype = FORMAT_None;
  mt.bFixedSizeSamples = true;
  mt.lSampleSize = is625 ? 144000 : 120000;
  return mt;
}

class CamOutput : public BaseOutputPin, public IAMDroppedFrames {
public:
  CamOutput(Filter* f, SimulatedCamcorder* cam) : BaseOutputPin(f, "Capture"), m_cam(cam) {}
  Guid Category() const override { return PIN_CATEGORY_CAPTURE; }
  std::vector<MediaType> EnumMediaTypes() override { return {dvType(m_cam->is625())}; }
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    return mt.majortype == MEDIATYPE_Interleaved && mt.subtype == MEDIASUBTYPE_dvsd ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetNumDropped(long* n) override
  {
    if (!n) return E_POINTER;
    *n = m_cam->droppedCount();
    return S_OK;
  }
  HRESULT GetNumNotDropped(long* n) override
  {
    if (!n) return E_POINTER;
    *n = m_cam->deliveredCount();
    return S_OK;
  }
  HRESULT GetAverageFrameSize(long* n) override
  {
    if (!n) return E_POINTER;
    *n = m_cam->frameBytes();
    return S_OK;
  }
  uint32_t AddRef() override { return Pin::AddRef(); }
  uint32_t Release() override { return Pin::Release(); }

protected:
  void DecideBufferSize(AllocatorProperties* props) override
  {
    props->cBuffers = 4;
    props->cbBuffer = m_cam->frameBytes();
  }

private:
  SimulatedCamcorder* m_cam;
};

class CamInput : public BaseInputPin {
public:
  CamInput(Filter* f, SimulatedCamcorder* cam) : BaseInputPin(f, "DV In"), m_cam(cam) {}
  std::vector<MediaType> EnumMediaTypes() override { return {dvType(m_cam->is625())}; }
  HRESULT CheckMediaType(const MediaType& mt) override { return CheckDvInputType(mt); }
  HRESULT Receive(const SamplePtr& s) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

private:
  SimulatedCamcorder* m_cam;
};

class CamFilter : public Filter,
                  public IAMExtDevice,
                  public IAMExtTransport,
                  public IAMTimecodeReader,
                  public IAMAnalogVideoDecoder,
                  public IReferenceClock {
public:
  CamFilter(const SimulatedDevice& dev)
      : m_device(dev), m_cam(dev.camcorder), m_out(this, m_cam.get()), m_in(this, m_cam.get())
  {
  }
  ~CamFilter() override { detach(); }

  int GetPinCount() override { return 2; }
  Pin* GetPin(int n) override { return n == 0 ? static_cast<Pin*>(&m_out) : n == 1 ? &m_in : nullptr; }

  HRESULT GetState(int timeoutMs, FilterState* st) override
  {
    const HRESULT hr = Filter::GetState(timeoutMs, st);
    return succeeded(hr) && m_device.live && *st == FilterState::Paused ? VFW_S_CANT_CUE : hr;
  }
  HRESULT Run(int64_t t) override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if (m_cam->unplugged()) return E_FAIL;
    const HRESULT hr = Filter::Run(t);
    if (failed(hr)) return hr;
    {
      std::lock_guard<std::recursive_mutex> c(m_cam->impl().lock);
      m_cam->impl().advance();
      m_cam->impl().setRunning(this);
      m_cam->impl().runFrames = 0;
      m_cam->impl().openInput(true);
    }
    startThread();
    return hr;
  }
  HRESULT Pause() override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if (state() == FilterState::Running) detach();
    return Filter::Pause();
  }
  HRESULT Stop() override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    detach();
    const HRESULT hr = Filter::Stop();
    // A frame waiting at the input learns that the filter stopped.
    std::lock_guard<std::recursive_mutex> c(m_cam->impl().lock);
    m_cam->impl().inputWake.notify_all();
    return hr;
  }

  // Called by the camcorder, not under its lock, for a period of play.
  void deliver(const std::vector<uint8_t>& frame, int64_t index, int64_t duration)
  {
    if (!m_out.ConnectedTo()) return;
    SamplePtr s;
    if (failed(m_out.GetDeliveryBuffer(&s, long(frame.size())))) return;
    std::memcpy(s->data(), frame.data(), frame.size());
    s->SetActualDataLength(long(frame.size()));
    int64_t start = index * duration, end = start + duration;
    s->SetTime(&start, &end);
    s->SetSyncPoint(true);
    m_out.Deliver(s);
  }
  Pin* capturePin() { return &m_out; }

  // --- IAMExtDevice ---
  HRESULT GetCapability(long capability, long* value, double* dblValue) override
  {
    if (!value) return E_POINTER;
    if (dblValue) *dblValue = 0;
    if (m_cam->unplugged()) return E_FAIL;
    return ExtDeviceCapability(m_device, capability, value, dblValue);
  }
  HRESULT get_ExternalDeviceID(uint8_t id[8]) override { return ExtDeviceId(m_device, id); }
  HRESULT get_ExternalDeviceVersion(std::string* version) override { return ExtDeviceVersion(m_device, version); }
  HRESULT get_DevicePort(long* port) override
  {
    if (!port) return E_POINTER;
    *port = m_device.port;
    return S_OK;
  }

  // --- IAMExtTransport ---
  HRESULT put_Mode(long mode) override
  {
    auto& d = m_cam->impl();
    uint8_t op = 0, arg = 0;
    {
      std::lock_guard<std::recursive_mutex> g(d.lock);
      d.requests.push_back({mode, {}});
      if (d.lost) return E_FAIL;
      if (!avc::TapeCommandOfMode(mode, &op, &arg)) return E_NOTIMPL;
      if (d.refused.count(mode)) return E_FAIL;
    }
    d.catchUp();
    std::lock_guard<std::recursive_mutex> g(d.lock);
    if (d.lost) return E_FAIL;
    if (const auto it = d.forced.find(op); it != d.forced.end()) return it->second == avc::ACCEPTED ? S_OK : E_FAIL;
    return d.command(op, arg) == avc::ACCEPTED ? S_OK : E_FAIL;
  }
  HRESULT get_Mode(long* mode) override
  {
    if (!mode) return E_POINTER;
    const auto [op, arg] = m_cam->transportState();
    *mode = ED_MODE_STOP;
    for (long m : {ED_MODE_PLAY, ED_MODE_FREEZE, ED_MODE_FF, ED_MODE_REW, ED_MODE_RECORD, ED_MODE_RECORD_FREEZE,
                   ED_MODE_PLAY_FASTEST_FWD, ED_MODE_PLAY_SLOWEST_FWD, ED_MODE_PLAY_FASTEST_REV,
                   ED_MODE_PLAY_SLOWEST_REV}) {
      uint8_t o = 0, a = 0;
      if (avc::TapeCommandOfMode(m, &o, &a) && o == op && a == arg) *mode = m;
    }
    return S_OK;
  }
  HRESULT GetTransportBasicParameters(long param, long* value, uint8_t* data) override
  {
    if (!value || !data) return E_POINTER;
    if (param != ED_RAW_EXT_DEV_CMD) return E_NOTIMPL;
    if (*value < kMinAvcFrameBytes || *value > kRawAvcFrameBytes) return E_INVALIDARG;
    if (m_cam->unplugged()) {
      std::lock_guard<std::recursive_mutex> g(m_cam->impl().lock);
      m_cam->impl().requests.push_back({0, std::vector<uint8_t>(data, data + *value)});
      return E_FAIL;
    }
    const std::vector<uint8_t> r = m_cam->handleAvc(std::vector<uint8_t>(data, data + *value));
    if (r.empty()) return E_FAIL;
    std::memcpy(data, r.data(), r.size());
    *value = long(r.size());
    return S_OK;
  }

  // --- IAMTimecodeReader ---
  HRESULT GetTimecode(TimecodeSample* sample) override
  {
    if (!sample) return E_POINTER;
    if (sample->dwFlags != uint32_t(ED_DEVCAP_TIMECODE_READ) && sample->dwFlags != uint32_t(ED_DEVCAP_ATN_READ))
      return E_INVALIDARG;
    auto& d = m_cam->impl();
    d.catchUp();
    std::lock_guard<std::recursive_mutex> g(d.lock);
    if (d.lost || !d.loaded) return E_FAIL;
    if (sample->dwFlags == uint32_t(ED_DEVCAP_ATN_READ)) {
      sample->timecode.dwFrames = uint32_t(d.trackNumber());
      sample->timecode.wFrameRate = 0;
      return S_OK;
    }
    sample->timecode.dwFrames = PackTimecode(d.position, m_cam->fps());
    sample->timecode.wFrameRate = uint16_t(m_cam->fps());
    return S_OK;
  }

  // --- IAMAnalogVideoDecoder ---
  HRESULT put_OutputEnable(long enable) override
  {
    if (m_cam->unplugged()) return E_FAIL;
    m_outputEnable = enable;
    ++outputEnableCalls;
    return S_OK;
  }
  HRESULT get_OutputEnable(long* enable) override
  {
    if (!enable) return E_POINTER;
    *enable = m_outputEnable;
    return S_OK;
  }
  HRESULT get_NumberOfLines(long* lines) override
  {
    if (!lines) return E_POINTER;
    *lines = m_cam->is625() ? 625 : 525;
    return S_OK;
  }

  // --- IReferenceClock ---
  HRESULT GetTime(int64_t* time) override
  {
    if (!time) return E_POINTER;
    *time = ClockTime();
    return S_OK;
  }

  int outputEnableCalls = 0;

protected:
  void* GetInterface(const Guid& iid) override
  {
    if (iid == IID_IAMTimecodeReader && !m_cam->options().timecodeReader) return nullptr;
    if (iid == IID_IAMAnalogVideoDecoder && !m_cam->options().videoDecoder) return nullptr;
    if (iid == IID_IAMExtDevice && !m_device.hasExtDevice) return nullptr;
    return Unknown::GetInterface(iid);
  }

private:
  // The tape plays out to this filter no more once it returns: the frame
  // in flight (at most one) has reached it.
  void detach()
  {
    auto& d = m_cam->impl();
    {
      std::lock_guard<std::recursive_mutex> c(d.lock);
      if (d.running == this) d.setRunning(nullptr);
      d.openInput(false);
    }
    stopThread();
    std::unique_lock<std::recursive_mutex> c(d.lock);
    d.deliveryDone.wait(c, [&] { return d.deliveringTo != this || d.deliverer == std::this_thread::get_id(); });
  }
  // With the running clock the tape moves by itself; a manual clock leaves
  // it to the test.
  void startThread()
  {
    if (ClockManual() || m_thread.joinable()) return;
    m_quit = false;
    m_thread = std::thread([this] {
      std::unique_lock<std::mutex> g(m_threadLock);
      while (!m_quit) {
        g.unlock();
        m_cam->deliverDue();
        g.lock();
        m_wake.wait_for(g, std::chrono::milliseconds(5), [this] { return m_quit; });
      }
    });
  }
  void stopThread()
  {
    {
      std::lock_guard<std::mutex> g(m_threadLock);
      m_quit = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

  SimulatedDevice m_device;
  std::shared_ptr<SimulatedCamcorder> m_cam;
  CamOutput m_out;
  CamInput m_in;
  long m_outputEnable = OAFALSE;
  std::thread m_thread;
  std::mutex m_threadLock;
  std::condition_variable m_wake;
  bool m_quit = false;
};

HRESULT CamInput::Receive(const SamplePtr& s)
{
  const HRESULT hr = BaseInputPin::Receive(s);
  if (hr != S_OK) return hr;
  auto& d = m_cam->impl();
  std::unique_lock<std::recursive_mutex> g(d.lock);
  if (d.lost) return E_FAIL;
  uint8_t* data = nullptr;
  s->GetPointer(&data);
  const long size = s->GetActualDataLength();
  if (!data || size != m_cam->frameBytes()) return S_OK;
  // Every frame of its system takes its period of the bus, recorded or not.
  if (const HRESULT wait = d.waitForInput(g, m_filter); wait != S_OK) return wait;
  // Only while recording do frames go onto the tape.
  if (!d.loaded || d.opcode != avc::OP_RECORD || d.operand != avc::RECORD) return S_OK;
  d.recorded[d.position] = std::vector<uint8_t>(data, data + size);
  ++d.position;
  d.stopAtEnd();
  return S_OK;
}

// The stream sent to the device is done: as a renderer does, the device
// tells the graph once its last frame has gone to the bus.
HRESULT CamInput::EndOfStream()
{
  if (IsFlushing() || !m_filter || m_filter->state() == FilterState::Stopped) return S_OK;
  if (FilterGraph* graph = m_filter->Graph()) graph->Notify(EC_COMPLETE, S_OK, 0);
  return S_OK;
}

HRESULT CamInput::BeginFlush()
{
  BaseInputPin::BeginFlush();
  auto& d = m_cam->impl();
  std::lock_guard<std::recursive_mutex> g(d.lock);
  d.inputFlushing = true;
  d.inputWake.notify_all();
  return S_OK;
}

HRESULT CamInput::EndFlush()
{
  {
    auto& d = m_cam->impl();
    std::lock_guard<std::recursive_mutex> g(d.lock);
    d.inputFlushing = false;
  }
  return BaseInputPin::EndFlush();
}

} // namespace

void SimulatedCamcorder::Impl::step()
{
  using namespace avc;
  if (!loaded) return;
  if (opcode == OP_PLAY) {
    const int rate = playRate(operand);
    if (rate == 0) return;
    queueFrame();
    quarters += rate;
    position += quarters / 4;
    quarters %= 4;
    stopAtEnd();
  } else if (opcode == OP_WIND && operand != STOP) {
    position += operand == FAST_FORWARD ? 50 : operand == REWIND ? -50 : -100;
    stopAtEnd();
  }
}

void SimulatedCamcorder::Impl::queueFrame()
{
  if (!running || running->state() != FilterState::Running) return;
  const int64_t index = runFrames++;
  if (drop.count(index) || int64_t(due.size()) >= owner->fps()) {
    ++dropped;
    return;
  }
  due.push_back({position, index});
}

void SimulatedCamcorder::Impl::advance()
{
  const int64_t now = periodOf(ClockTime());
  if (lost) {
    lastPeriod = now;
    return;
  }
  // A clock that jumped far (a machine that slept) moves the tape at most
  // one hour of periods.
  const int64_t steps = std::min<int64_t>(now - lastPeriod, 90000);
  lastPeriod = now;
  for (int64_t i = 0; i < steps; ++i) step();
  inputWake.notify_all();
}

void SimulatedCamcorder::Impl::drain()
{
  std::unique_lock<std::recursive_mutex> g(lock);
  // The frames go out in order: one thread at a time delivers them.
  if (deliveringTo) return;
  while (!due.empty() && !lost && running && running->state() == FilterState::Running) {
    const Due next = due.front();
    due.pop_front();
    CamFilter* to = running;
    deliveringTo = to;
    deliverer = std::this_thread::get_id();
    g.unlock();
    to->deliver(owner->frameAt(next.position), next.index, frameDuration());
    g.lock();
    deliveringTo = nullptr;
    deliverer = {};
    ++delivered;
    deliveryDone.notify_all();
  }
}

void SimulatedCamcorder::Impl::catchUp()
{
  if (ClockManual()) {
    owner->deliverDue();
    return;
  }
  std::lock_guard<std::recursive_mutex> g(lock);
  advance();
}

void SimulatedCamcorder::Impl::setRunning(CamFilter* filter)
{
  if (running == filter) return;
  running = filter;
  dropped += long(due.size());
  due.clear();
}

void SimulatedCamcorder::deliverDue()
{
  {
    std::lock_guard<std::recursive_mutex> g(d->lock);
    d->advance();
  }
  d->drain();
}

bool SimulatedCamcorder::inputWaiting() const
{
  std::lock_guard<std::recursive_mutex> g(d->lock);
  // Not while a period has made room that the waiting frame has yet to take.
  return d->inputWaiting && (!d->inputOpen || (d->inputRoom == 0 && d->periodOf(ClockTime()) <= d->inputPeriod));
}

void SimulatedCamcorder::unplug()
{
  std::vector<std::shared_ptr<Unknown>> filters;
  {
    std::lock_guard<std::recursive_mutex> g(d->lock);
    if (d->lost) return;
    d->lost = true;
    d->inputWake.notify_all();
    for (auto& w : d->filters)
      if (auto f = w.lock()) filters.push_back(f);
  }
  for (auto& u : filters) {
    auto* f = dynamic_cast<Filter*>(u.get());
    if (f && f->Graph()) f->Graph()->Notify(EC_DEVICE_LOST, reinterpret_cast<intptr_t>(u.get()), 0);
  }
}

FilterPtr makeCamcorderFilter(const SimulatedDevice& device)
{
  auto f = std::make_shared<CamFilter>(device);
  std::lock_guard<std::recursive_mutex> g(device.camcorder->impl().lock);
  auto& list = device.camcorder->impl().filters;
  list.erase(std::remove_if(list.begin(), list.end(), [](const std::weak_ptr<Unknown>& w) { return w.expired(); }),
             list.end());
  list.push_back(f);
  return f;
}

SimulatedDevice SimulatedCamcorderDevice(std::shared_ptr<SimulatedCamcorder> camcorder, const std::string& displayName)
{
  SimulatedDevice dv;
  dv.displayName = displayName;
  dv.friendlyName = "Microsoft DV Camera and VCR";
  dv.devicePath = "sim#dv#1";
  dv.description = "Simulated DV camcorder";
  dv.nodeUniqueId = 0x0800460001020304ull;
  dv.version = "1.0";
  dv.camcorder = std::move(camcorder);
  return dv;
}

} // namespace fg
