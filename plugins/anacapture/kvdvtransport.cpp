/*
 * Turns a tape device's answers into a state id and button mask, and numbered commands into
 * transport modes or raw frames. An opcode and operand pair reaches recordState from the poller,
 * from commands that succeeded and from refresh; it derives id and mask from that pair plus the
 * device facts that refresh caches in atomics. Getters read these derived values without asking
 * the device. Commands run on the caller's thread, except that a locate sends its frame from a
 * thread of its own. Both threads use the device interfaces, so teardown joins them before
 * releasing anything.
 */
#include "kvdvtransport.h"

#include "kvcapstatfilter.h"

#include <QTimer>

#include <chrono>
#include <cstring>

namespace kv {

using namespace fg;

namespace {
// The opcodes serve both ways: they come back in the transport state answer, and commands record
// them as if the device had reported them.
constexpr uint8_t OP_RECORD = 0xC2, OP_PLAY = 0xC3, OP_WIND = 0xC4;
constexpr uint8_t RESP_NOT_IMPLEMENTED = 0x08, RESP_ACCEPTED = 0x09, RESP_STABLE = 0x0C, RESP_INTERIM = 0x0F;
constexpr auto kPollPeriod = std::chrono::milliseconds(200);
constexpr auto kInterimRetry = std::chrono::milliseconds(200);
constexpr int kRepeatMs = 500;

bool in(uint8_t v, uint8_t lo, uint8_t hi) { return v >= lo && v <= hi; }

// Keeps "not implemented" apart from the other refusals, so a caller can tell a missing feature
// from a failure.
HRESULT unaccepted(uint8_t code) { return code == RESP_NOT_IMPLEMENTED ? E_NOTIMPL : E_FAIL; }

// Inverse of the operand arithmetic in command(): command 4 sends 0x31 + 4 - 2 = 0x33, and 0x33
// gives 2 + 0x33 - 0x31 = 4 here. Some ids have two operands, such as 0x38 and 0x75 for 9. 0 means
// no known state.
int playStateId(uint8_t operand)
{
  if (operand == 0x30) return 37;
  if (in(operand, 0x31, 0x37)) return 2 + operand - 0x31;
  if (operand == 0x38 || operand == 0x75) return 9;
  if (in(operand, 0x39, 0x3F)) return 10 + operand - 0x39;
  if (operand == 0x40) return 38;
  if (in(operand, 0x41, 0x47)) return 17 + operand - 0x41;
  if (operand == 0x48 || operand == 0x65) return 24;
  if (in(operand, 0x49, 0x4F)) return 25 + operand - 0x49;
  if (operand == 0x6D || operand == 0x7D) return 32;
  return 0;
}
} // namespace

// The order of the tests matters, because one operand means different things under different
// opcodes: 0x75 is 35 when recording, 33 when winding and 9 when playing. The two record cases
// must come before the branch shared with winding, which would turn 0x75 into 33. Operands that
// branch doesn't take fall through to the play table.
int TransportStateId(uint8_t opcode, uint8_t operand, bool locating)
{
  if (locating) return 39;
  if (opcode == OP_RECORD && operand == 0x75) return 35;
  if (opcode == OP_RECORD && operand == 0x7D) return 36;
  if (opcode == OP_RECORD || opcode == OP_WIND) {
    if (operand == 0x60) return 1;
    if (operand == 0x65) return 34;
    if (operand == 0x75) return 33;
  }
  if (opcode == OP_RECORD || opcode == OP_PLAY || opcode == OP_WIND) return playStateId(operand);
  return 0;
}

int TransportButtonMask(int deviceType, int cassetteType, int writeProtect, bool timecodeReader, bool locating,
                        uint8_t opcode, uint8_t operand)
{
  // Returns before the timecode reader bit is set, so these devices and cassettes report no button
  // at all.
  if (deviceType == 1 || cassetteType == 0x60) return 0;
  int mask = timecodeReader ? 0x4000 : 0;
  if (locating) return mask | 0x7;
  if (opcode == OP_RECORD && (operand == 0x75 || operand == 0x7D)) mask |= 0x65;
  if (opcode == OP_PLAY) {
    if (in(operand, 0x31, 0x37) || in(operand, 0x39, 0x3F) || in(operand, 0x41, 0x47) || in(operand, 0x49, 0x4F))
      mask |= 0x1F87;
    else if (operand == 0x38 || operand == 0x48 || operand == 0x65 || operand == 0x75)
      mask |= 0x1FE7;
    else if (operand == 0x6D || operand == 0x7D)
      mask |= 0x3FE7;
  }
  if (opcode == OP_PLAY || opcode == OP_WIND) {
    if (operand == 0x60) mask |= 0x207F;
    if (operand == 0x65) mask |= 0x7;
    // Example: winding with 0x75 gives 0x7 | 0x65 = 0x67, or 0x4067 with a timecode reader; a
    // write-protected tape then loses 0x60 and leaves 0x4007.
    if (operand == 0x75) mask |= 0x7 | 0x65;
    if (operand == 0x7D) mask |= 0x65;
  }
  // No recording onto a tape that is, or may be, protected.
  if (writeProtect != 0) mask &= ~0x60;
  return mask;
}

// Example with number 1000 (0x3E8): format 255 shifts it left by one and stores the low byte
// first, D0 07 00; format 23 stores it unshifted, low byte first, E8 03 00; format 15 puts the
// high byte first, 00 03 E8. Other formats give three zero bytes.
void EncodeTrackNumber(int format, int32_t number, uint8_t out[3])
{
  const uint32_t n = uint32_t(number);
  switch (format) {
  case 255:
    out[0] = uint8_t(n * 2), out[1] = uint8_t(n >> 7), out[2] = uint8_t(n >> 15);
    break;
  case 23:
    out[0] = uint8_t(n), out[1] = uint8_t(n >> 8), out[2] = uint8_t((n >> 16) & 0x7F);
    break;
  case 15:
    out[0] = uint8_t((n >> 16) & 0x3F), out[1] = uint8_t(n >> 8), out[2] = uint8_t(n);
    break;
  default: out[0] = out[1] = out[2] = 0;
  }
}

// --- creation and teardown -------------------------------------------------------------

HRESULT KVDvTransport::Create(Filter* captureFilter, std::unique_ptr<KVDvTransport>* out)
{
  if (!out) return E_POINTER;
  out->reset();
  if (!captureFilter) return E_POINTER;
  // Owned from here on, so an early return runs the destructor, which copes with a half-built
  // object: it skips null interfaces and a poller that was not started.
  std::unique_ptr<KVDvTransport> t(new KVDvTransport);
  t->m_filter = captureFilter;
  void* p = nullptr;
  if (captureFilter->QueryInterface(IID_IAMExtDevice, &p) != S_OK) return E_NOINTERFACE;
  t->m_device = static_cast<IAMExtDevice*>(p);
  if (captureFilter->QueryInterface(IID_IAMExtTransport, &p) != S_OK) return E_NOINTERFACE;
  t->m_transport = static_cast<IAMExtTransport*>(p);
  if (captureFilter->QueryInterface(IID_IAMTimecodeReader, &p) == S_OK) t->m_reader = static_cast<IAMTimecodeReader*>(p);

  KVDvDeviceInfo info;
  // Runs before the poller starts, so that the first polled state is already judged with the
  // device type, cassette and write protection known.
  t->refresh(&info);
  // The raw pointer stays good when ownership moves to the caller, since the object itself doesn't
  // move and its destructor joins the thread.
  t->m_poller = std::thread([raw = t.get()] { raw->poll(); });
  if (t->m_transport->put_Mode(ED_MODE_FREEZE) == S_OK) t->recordState(OP_PLAY, 0x7D);
  *out = std::move(t);
  return S_OK;
}

KVDvTransport::~KVDvTransport()
{
  // The repeat timer goes first, so that no further step follows the stop.
  stopRepeat();
  if (m_transport) m_transport->put_Mode(ED_MODE_STOP);
  if (m_poller.joinable()) {
    {
      // Setting the flag under the lock keeps the poller from testing it, missing the notification
      // and then sleeping out its full period.
      std::lock_guard<std::mutex> g(m_pollLock);
      m_stopPoller = true;
    }
    m_pollWake.notify_all();
    m_poller.join();
  }
  joinLocate();
  if (m_reader) m_reader->Release();
  if (m_transport) m_transport->Release();
  if (m_device) m_device->Release();
}

// --- device queries --------------------------------------------------------------------

bool KVDvTransport::sendRaw(uint8_t* buf, long len)
{
  // The buffer carries the command in and the answer out. len must fit kRawAvcFrameBytes; callers
  // here pass 4, 5 or 8. Success means only that the call went through: whether the device
  // accepted the command stands in buf[0].
  uint8_t frame[kRawAvcFrameBytes] = {};
  std::memcpy(frame, buf, size_t(len));
  long n = len;
  if (failed(m_transport->GetTransportBasicParameters(ED_RAW_EXT_DEV_CMD, &n, frame))) return false;
  std::memcpy(buf, frame, size_t(len));
  return true;
}

HRESULT KVDvTransport::queryTransportState(uint8_t* opcode, uint8_t* operand)
{
  uint8_t f[4] = {0x01, 0x20, 0xD0, 0x7F};
  if (!sendRaw(f, 4)) return E_FAIL;
  if (f[0] != RESP_STABLE && f[0] != RESP_ACCEPTED) return unaccepted(f[0]);
  *opcode = f[2];
  *operand = f[3];
  return S_OK;
}

HRESULT KVDvTransport::querySignalMode(bool output, int* mode)
{
  for (int attempt = 0;; ++attempt) {
    // Built anew on each pass, because the answer to the first try has overwritten it. A second
    // interim answer is not retried and ends as E_FAIL.
    uint8_t f[4] = {0x01, 0x20, uint8_t(output ? 0x78 : 0x79), 0xFF};
    if (!sendRaw(f, 4)) return E_FAIL;
    if (f[0] == RESP_INTERIM && attempt == 0) {
      std::this_thread::sleep_for(kInterimRetry);
      continue;
    }
    if (f[0] != RESP_STABLE && f[0] != RESP_ACCEPTED) return unaccepted(f[0]);
    *mode = f[3];
    return S_OK;
  }
}

HRESULT KVDvTransport::refresh(KVDvDeviceInfo* info)
{
  long type = 0;
  int deviceType = 0;
  if (succeeded(m_device->GetCapability(ED_DEVCAP_DEVICE_TYPE, &type, nullptr)))
    deviceType = type == ED_DEVTYPE_VCR ? 2 : type == ED_DEVTYPE_CAMERA ? 1 : type == ED_DEVTYPE_DVHS ? 3 : 0;
  m_deviceType = deviceType;

  uint8_t medium[5] = {0x01, 0x20, 0xDA, 0x7F, 0x7F};
  // Without a stable answer the cassette and write protection keep their earlier values, as the
  // signal modes do below when their queries fail.
  if (sendRaw(medium, 5) && medium[0] == RESP_STABLE) {
    m_cassette = medium[3];
    const uint8_t wp = medium[4];
    m_writeProtect = (wp == 0x30 || wp == 0x40 || wp == 0x50 || wp == 0x60)   ? 0
                     : (wp == 0x31 || wp == 0x41 || wp == 0x51 || wp == 0x61) ? 1
                                                                              : -1;
  }
  int mode = -1;
  if (querySignalMode(true, &mode) == S_OK) m_outMode = mode;
  mode = -1;
  if (querySignalMode(false, &mode) == S_OK) m_inMode = mode;

  const int c = m_cassette;
  // The cassette decides how locate() encodes the track number: 0x32 gives 255, 0x22 gives 15,
  // 0x41 gives 23, and an unlisted one gives 0.
  m_atnFormat = c == 0x12 || (c >= 0x31 && c <= 0x33) ? 255 : c == 0x22 || c == 0x23 ? 15 : c == 0x41 ? 23 : 0;
  const int out = m_outMode;
  if (out == 0x80 || out == 0x84 || out == 0x88 || out == 0x90 || out == 0x94 || out == 0x98) {
    m_frameMs = 40;
    m_tracks = 12;
  } else if (out == 0xA4 || out == 0xA8) {
    m_frameMs = 40;
    m_tracks = 4;
  } else if (out == 0x24 || out == 0x28) {
    m_frameMs = 33;
  } else {
    // An unknown output mode, including the initial -1, ends here too.
    m_frameMs = 33;
    m_tracks = 10;
  }
  // The state's mask depends on device and cassette.
  const uint32_t st = m_state;
  recordState(uint8_t(st >> 8), uint8_t(st));

  // Checked only now, so a call without a record still updates the cached facts, although it
  // returns E_INVALIDARG.
  if (!info) return E_INVALIDARG;
  const int32_t size = info->size;
  // A field is written when the size reaches past its last byte: a size of 20 fills everything up
  // to frameDurationMs and leaves both signal modes alone.
  if (size > 7) info->deviceType = m_deviceType;
  if (size > 11) info->cassetteType = m_cassette;
  if (size > 15) info->writeProtect = m_writeProtect;
  if (size >= 20) info->frameDurationMs = m_frameMs;
  if (size > 23) info->outputSignalMode = m_outMode;
  if (size > 27) info->inputSignalMode = m_inMode;
  return S_OK;
}

void KVDvTransport::recordState(uint8_t opcode, uint8_t operand)
{
  // The raw pair is kept so that refresh() and locate() can derive id and mask again when only the
  // device facts or the locating flag changed. Example: 0xC3 and 0x7D pack to 0xC37D and give id
  // 32.
  m_state = uint32_t(opcode) << 8 | operand;
  const bool locating = m_locating;
  m_stateId = TransportStateId(opcode, operand, locating);
  m_buttonMask = TransportButtonMask(m_deviceType, m_cassette, m_writeProtect, m_reader != nullptr, locating, opcode,
                                     operand);
}

void KVDvTransport::poll()
{
  std::unique_lock<std::mutex> g(m_pollLock);
  while (!m_stopPoller) {
    // The lock is not held during the device call. A failed query leaves the last state standing,
    // and the wait ends early once the stop flag is set.
    g.unlock();
    uint8_t op = 0, arg = 0;
    if (queryTransportState(&op, &arg) == S_OK) recordState(op, arg);
    g.lock();
    m_pollWake.wait_for(g, kPollPeriod, [this] { return m_stopPoller.load(); });
  }
}

// --- gets --------------------------------------------------------------------------------

HRESULT KVDvTransport::timecode(KVTimecode* tc)
{
  if (!tc) return E_POINTER;
  if (!m_reader) return E_NOTIMPL;
  TimecodeSample s;
  s.dwFlags = uint32_t(ED_DEVCAP_TIMECODE_READ);
  const HRESULT hr = m_reader->GetTimecode(&s);
  if (failed(hr)) return hr;
  const uint32_t w = s.timecode.dwFrames;
  // Each byte holds two decimal digits, hours in the top one: 0x01234512 reads as 1 h, 23 min, 45
  // s, frame 12.
  const auto bcd = [w](int shift) { return int32_t((w >> (shift + 4) & 0xF) * 10 + (w >> shift & 0xF)); };
  tc->hours = bcd(24);
  tc->minutes = bcd(16);
  tc->seconds = bcd(8);
  tc->frames = bcd(0);
  return hr;
}

HRESULT KVDvTransport::trackNumber(uint8_t out[8])
{
  if (!out) return E_POINTER;
  if (!m_reader) return E_NOTIMPL;
  TimecodeSample s;
  // The same reader call as in timecode(); the flag selects the track number instead.
  s.dwFlags = uint32_t(ED_DEVCAP_ATN_READ);
  const HRESULT hr = m_reader->GetTimecode(&s);
  if (failed(hr)) return hr;
  // The timecode part as the device filled it: rate, fraction, then the number.
  std::memcpy(out, &s.timecode.wFrameRate, 2);
  std::memcpy(out + 2, &s.timecode.wFrameFract, 2);
  std::memcpy(out + 4, &s.timecode.dwFrames, 4);
  return hr;
}

HRESULT KVDvTransport::status(KVDvTransportStatus* st)
{
  if (!st) return E_INVALIDARG;
  const int32_t size = st->size;
  if (size > 7) st->stateId = m_stateId;
  if (size > 11) st->buttonMask = m_buttonMask;
  // Timecode and track number are best effort: if the reader fails, the caller's fields stay as
  // they were and the result is still S_OK.
  if (m_reader && size > 27) {
    KVTimecode tc;
    if (succeeded(timecode(&tc))) {
      st->hours = tc.hours, st->minutes = tc.minutes, st->seconds = tc.seconds, st->frames = tc.frames;
    }
  }
  if (m_reader && size > 35) trackNumber(st->trackNumber);
  return S_OK;
}

// --- commands ----------------------------------------------------------------------------

void KVDvTransport::stopRepeat()
{
  m_stepFwd = m_stepRev = false;
  if (m_repeat) m_repeat->stop();
}

HRESULT KVDvTransport::play(uint8_t mode)
{
  uint8_t f[4] = {0x00, 0x20, 0xC3, mode};
  if (!sendRaw(f, 4)) return E_FAIL;
  // Shows the new state at once; the poller later replaces it with what the device reports.
  recordState(OP_PLAY, mode);
  return S_OK;
}

HRESULT KVDvTransport::step(bool forward, int kind, int32_t unsupported)
{
  const long stepMode = forward ? ED_MODE_STEP_FWD : ED_MODE_STEP_REV;
  if (kind == 1) return m_transport->put_Mode(stepMode);
  // Any other kind returns the value the caller put in the command record.
  if (kind != 2) return unsupported;
  const HRESULT hr = m_transport->put_Mode(forward ? ED_MODE_PLAY_FASTEST_FWD : ED_MODE_PLAY_FASTEST_REV);
  if (succeeded(hr)) return hr;
  // A device without a fastest play mode steps frame by frame instead.
  (forward ? m_stepFwd : m_stepRev) = true;
  if (!m_repeat) {
    m_repeat = std::make_unique<QTimer>();
    QObject::connect(m_repeat.get(), &QTimer::timeout, [this] {
      if (m_stepFwd)
        m_transport->put_Mode(ED_MODE_STEP_FWD);
      else if (m_stepRev)
        m_transport->put_Mode(ED_MODE_STEP_REV);
    });
  }
  // The timer first fires after 500 ms, so the step below gives an immediate response. The repeat
  // runs until stopRepeat(), which command() calls before anything else.
  m_repeat->start(kRepeatMs);
  return m_transport->put_Mode(stepMode);
}

void KVDvTransport::joinLocate()
{
  if (m_locate.joinable()) m_locate.join();
}

HRESULT KVDvTransport::locate(const KVTransportCommand& cmd)
{
  // Assigning to a std::thread that is still joinable terminates the program, so an earlier locate
  // is waited for first.
  joinLocate();
  const bool pal = m_frameMs == 40;
  const int32_t number = TimecodeValue(cmd.hours, cmd.minutes, cmd.seconds, cmd.frames, pal ? '(' : '!', m_tracks);
  // Copied so that the encoding and the format byte in the frame agree even if refresh() changes
  // the member meanwhile.
  const int format = m_atnFormat;
  try {
    m_locate = std::thread([this, number, format] {
      uint8_t f[8] = {0x00, 0x20, 0x52, 0x20, 0, 0, 0, uint8_t(format)};
      EncodeTrackNumber(format, number, f + 4);
      // Must be set before the state is recorded again, which then yields id 39 and the locating
      // mask. Clearing it later changes neither; the next recorded state does.
      m_locating = true;
      const uint32_t st = m_state;
      recordState(uint8_t(st >> 8), uint8_t(st));
      sendRaw(f, 8);
      m_locating = false;
    });
  } catch (const std::system_error&) {
    return E_OUTOFMEMORY;
  }
  // Reports that the locate was started, not that the tape has reached the position.
  return S_OK;
}

HRESULT KVDvTransport::command(const KVTransportCommand& cmd)
{
  stopRepeat();
  const int c = cmd.command;
  const auto mode = [this](long m, uint8_t op, uint8_t arg) {
    const HRESULT hr = m_transport->put_Mode(m);
    // Recorded only on success, so a refused mode leaves the last known state in place.
    if (succeeded(hr)) recordState(op, arg);
    return hr;
  };
  if (c == 1) return mode(ED_MODE_STOP, OP_WIND, 0x60);
  if (c >= 2 && c <= 8) return play(uint8_t(0x31 + c - 2));
  if (c == 9) return play(0x75);
  if (c >= 10 && c <= 16) return play(uint8_t(0x39 + c - 10));
  if (c >= 17 && c <= 23) return play(uint8_t(0x41 + c - 17));
  if (c == 24) return play(0x65);
  if (c >= 25 && c <= 31) return play(uint8_t(0x49 + c - 25));
  switch (c) {
  case 32: return mode(ED_MODE_FREEZE, OP_PLAY, 0x7D);
  case 33: return mode(ED_MODE_FF, OP_WIND, 0x75);
  case 34: return mode(ED_MODE_REW, OP_WIND, 0x65);
  case 35: return mode(ED_MODE_RECORD, OP_RECORD, 0x75);
  case 36: return mode(ED_MODE_RECORD_FREEZE, OP_RECORD, 0x7D);
  case 37: return step(true, cmd.stepKind, cmd.unsupported);
  case 38: return step(false, cmd.stepKind, cmd.unsupported);
  case 39: return locate(cmd);
  default: return E_INVALIDARG;
  }
}

} // namespace kv
