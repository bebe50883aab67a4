// The WDM device node: device and pins, the tape commands and the poll.
#include "kvwdmcapturefilter.h"

#include "kvdeviceinfo.h"
#include "kvgraphbase.h"

#include <QTimer>

using namespace fg;

namespace {
// Codes that setState takes besides the ED_MODE values. They share the 0x3000 range with kModeBase
// plus an AV/C opcode, so their low bytes must differ from the four opcodes handled there, or the
// switch gets two equal case labels.
constexpr long kShuttle = 0x3001, kReverse = 0x3002, kLocate = 0x3004, kEdit = 0x3040;
// Added to an AV/C opcode it makes the mode that transportState reports and that setState takes.
// On its own, as 0x3000, it marks a reply outside the load, record, play and wind range.
constexpr long kModeBase = 0x3000;
} // namespace

KVWDMCaptureFilter::KVWDMCaptureFilter(KVGraphBase* g, KVFilterBase* up1, long index1, KVFilterBase* up2, long index2)
    : KVFilterBase(g, QStringLiteral("dshow wdm capture filter"), up1, index1, up2, index2)
{
  // The graph keeps one such pointer, so the node made last holds it.
  if (graph) graph->captureFilter = this;
}

KVWDMCaptureFilter::~KVWDMCaptureFilter()
{
  // The test keeps the entry of a node that registered after this one.
  if (graph && graph->captureFilter == this) graph->captureFilter = nullptr;
  // Null arguments drop the remembered connection and make no new one.
  connectSetState(nullptr, nullptr);
  connectStateChanged(nullptr, nullptr);
  connectTimecodeChanged(nullptr, nullptr);
  stopPolling();
  delete deviceInfo;
}

// --- connections ------------------------------------------------------------------------------

void KVWDMCaptureFilter::connectSetState(QObject* sender, const char* signal)
{
  // String-based connections are undone with the same object and text that made them, which is why
  // both are remembered. Each node thus has one source of commands at a time.
  if (m_setState.object && !m_setState.text.isEmpty())
    disconnect(m_setState.object, m_setState.text.constData(), this, SLOT(setState(long, long)));
  // QByteArray copies the text, so the caller's string need not outlive the call. A null pointer
  // becomes an empty array, which the isEmpty test above covers next time.
  m_setState = {sender, QByteArray(signal)};
  if (sender && signal) connect(sender, signal, this, SLOT(setState(long, long)));
}

void KVWDMCaptureFilter::connectStateChanged(QObject* receiver, const char* slot)
{
  if (m_stateChanged.object && !m_stateChanged.text.isEmpty())
    disconnect(this, SIGNAL(stateChanged(long, long)), m_stateChanged.object, m_stateChanged.text.constData());
  m_stateChanged = {receiver, QByteArray(slot)};
  if (receiver && slot) connect(this, SIGNAL(stateChanged(long, long)), receiver, slot);
}

void KVWDMCaptureFilter::connectTimecodeChanged(QObject* receiver, const char* slot)
{
  if (m_timecodeChanged.object && !m_timecodeChanged.text.isEmpty())
    disconnect(this, SIGNAL(timecodeChanged(long)), m_timecodeChanged.object, m_timecodeChanged.text.constData());
  m_timecodeChanged = {receiver, QByteArray(slot)};
  if (receiver && slot) connect(this, SIGNAL(timecodeChanged(long)), receiver, slot);
}

// --- pins and the device ---------------------------------------------------------------------

IPin* KVWDMCaptureFilter::inputPin(int n) { return n == 0 ? inPin0 : n == 1 ? inPin1 : nullptr; }

IPin* KVWDMCaptureFilter::outputPin(int n) { return n == 0 ? outPin0 : nullptr; }

void KVWDMCaptureFilter::createFilters()
{
  if (!graph) return;
  if (graph->graph) {
    graph->makeFilterEnum(&device, CLSID_VideoInputDeviceCategory, deviceName, QStringLiteral("WDM Capture"));
    if (device) {
      // The node owns the info it gets here and deletes it in destroyFilters or the destructor.
      // Without an info the class and subclass stay as they were, and the pin searches go by them.
      if (KVWDMCaptureDeviceInfo* info = graph->findDeviceInfo(deviceName)) {
        delete deviceInfo;
        deviceInfo = info;
        deviceClass = info->deviceClass;
        deviceSubclass = info->deviceSubclass;
      }
    }
  }
  if (!device) return;
  // A device need not offer all of these. The code that uses transport, timecodeReader or
  // videoDecoder therefore tests the pointer first.
  graph->queryInterface(&extDevice, device, IID_IAMExtDevice);
  graph->queryInterface(&transport, device, IID_IAMExtTransport);
  graph->queryInterface(&timecodeReader, device, IID_IAMTimecodeReader);
  graph->queryInterface(&cameraControl, device, IID_IAMCameraControl);
  graph->queryInterface(&procAmp, device, IID_IAMVideoProcAmp);
  graph->queryInterface(&videoDecoder, device, IID_IAMAnalogVideoDecoder);
  graph->queryInterface(&compression, device, IID_IAMVideoCompression);
  graph->queryInterface(&videoControl, device, IID_IAMVideoControl);
  graph->queryInterface(&propertySet, device, IID_IKsPropertySet);
  // A DV device takes one interleaved stream, so an upstream that delivers plain video needs a mux
  // in front of the device. The upstream's outputType0 must be set before this runs, because the
  // choice is made here and findInputPin relies on it.
  if (upstream1 && deviceClass == KVClassDV && upstream1->outputType0 == MEDIATYPE_Video && !dvMux)
    graph->addFilterByClsid(&dvMux, CLSID_DVMux, QStringLiteral("DV Mux"));
}

void KVWDMCaptureFilter::findInputPin(int n)
{
  if (!graph) return;
  if (n == 0) {
    if (deviceSubclass == KVSubclassDecoderBoard && videoDecoder) setLastResult(videoDecoder->put_OutputEnable(OATRUE));
    switch (deviceClass) {
    case KVClassOther:
    case KVClassDecoder:
      graph->findPin(&inPin0, device, PinDirection::Input, nullptr, &MEDIATYPE_Video, true, 0);
      break;
    case KVClassDV:
      // Interleaved DV goes straight into the device. For other types input 0 is the mux's, and
      // the device's own pin is looked up later, in connectInput(1).
      if (upstream1 && upstream1->outputType0 == MEDIATYPE_Interleaved)
        graph->findPin(&inPin0, device, PinDirection::Input, nullptr, &MEDIATYPE_Interleaved, true, 0);
      else if (dvMux)
        graph->findPin(&inPin0, dvMux, PinDirection::Input, nullptr, nullptr, true, 0);
      break;
    case KVClassMpeg:
      graph->findPin(&inPin0, device, PinDirection::Input, nullptr, &MEDIATYPE_Interleaved, true, 0);
      break;
    default: break;
    }
  } else if (n == 1) {
    // Both mux searches pass the same arguments, so keep to the order of connectInputs, which
    // connects input 0 before it looks for input 1.
    if (deviceClass == KVClassOther || deviceClass == KVClassDecoder)
      graph->findPin(&inPin1, device, PinDirection::Input, nullptr, &MEDIATYPE_Audio, true, 0);
    else if (deviceClass == KVClassDV && dvMux)
      graph->findPin(&inPin1, dvMux, PinDirection::Input, nullptr, nullptr, true, 0);
  }
}

void KVWDMCaptureFilter::connectInput(int n)
{
  if (!graph) return;
  if (n == 0) {
    if (upstream1) graph->connectPins(upstream1->outputPin(int(upstreamIndex1)), inPin0, nullptr);
  } else if (n == 1) {
    if (upstream2) graph->connectPins(upstream2->outputPin(int(upstreamIndex2)), inPin1, nullptr);
    // The mux is joined to the device only here, after its inputs have been dealt with. Pins found
    // earlier are kept, so a second call does not look them up again.
    if (dvMux) {
      if (!muxOutPin) graph->findPin(&muxOutPin, dvMux, PinDirection::Output, nullptr, nullptr, true, 0);
      if (!deviceInPin)
        graph->findPin(&deviceInPin, device, PinDirection::Input, nullptr, &MEDIATYPE_Interleaved, true, 0);
      graph->connectPins(muxOutPin, deviceInPin, nullptr);
    }
  }
}

void KVWDMCaptureFilter::connectInputs()
{
  findInputPin(0);
  connectInput(0);
  // An interleaved upstream carries its audio inside the first stream and has no audio type here,
  // so input 1 is left alone.
  if (upstream2 && upstream2->outputType1 == MEDIATYPE_Audio) {
    findInputPin(1);
    connectInput(1);
  }
}

void KVWDMCaptureFilter::connectInternal()
{
  if (pollMask == 0 || timer) return;
  timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, &KVWDMCaptureFilter::doTimer);
  // Each tick serves one phase. With pollMask 3 the transport state and the timecode take turns,
  // so each is read about once a second.
  timer->start(500);
}

void KVWDMCaptureFilter::findOutputPins()
{
  // An output pin already held is kept, together with its types. The type is set even when the pin
  // search finds nothing, since downstream nodes choose their own pins by it.
  if (!graph || outPin0) return;
  switch (deviceClass) {
  case KVClassOther:
  case KVClassDecoder:
  case KVClassAnalog:
    outputType0 = MEDIATYPE_Video;
    graph->findPin(&outPin0, device, PinDirection::Output, nullptr, &MEDIATYPE_Video, true, 0);
    break;
  case KVClassDV:
    outputType0 = MEDIATYPE_Interleaved;
    graph->findPin(&outPin0, device, PinDirection::Output, nullptr, &MEDIATYPE_Interleaved, true, 0);
    break;
  case KVClassMpeg:
    outputType0 = MEDIATYPE_Video;
    graph->findPin(&outPin0, device, PinDirection::Output, nullptr, nullptr, true, 0);
    break;
  default: return;
  }
  // The device has one output. The null second type tells a downstream node like this one to skip
  // its input 1.
  outputType1 = GUID_NULL;
}

void KVWDMCaptureFilter::releaseOutputPins()
{
  if (graph) graph->releasePin(&outPin0);
  outputType0 = GUID_NULL;
  outputType1 = GUID_NULL;
}

void KVWDMCaptureFilter::disconnectInternal() { stopPolling(); }

void KVWDMCaptureFilter::disconnectInputs()
{
  if (!graph) return;
  // The upstream nodes are asked for their pins again, so they must not have released their output
  // pins yet; with a null pin the disconnect is skipped.
  IPin* up1 = upstream1 ? upstream1->outputPin(int(upstreamIndex1)) : nullptr;
  IPin* up2 = upstream2 ? upstream2->outputPin(int(upstreamIndex2)) : nullptr;
  if (inPin0 && up1) graph->disconnectPins(up1, inPin0);
  if (inPin1 && up2) graph->disconnectPins(up2, inPin1);
}

void KVWDMCaptureFilter::releaseInputPins()
{
  if (!graph) return;
  graph->releasePin(&inPin1);
  graph->releasePin(&inPin0);
  // The mux goes together with its pins. A later connection through it needs createFilters again,
  // as findInputPin does not make one.
  if (dvMux) {
    graph->disconnectAndReleasePins(&muxOutPin, &deviceInPin);
    // One of the pair alone was never connected: it is only let go.
    graph->releasePin(&muxOutPin);
    graph->releasePin(&deviceInPin);
    graph->removeFilter(&dvMux);
  }
}

void KVWDMCaptureFilter::disconnectAndReleaseInputs()
{
  disconnectInputs();
  releaseInputPins();
}

void KVWDMCaptureFilter::destroyFilters()
{
  // Reset so that the old class cannot steer a next device for which no info is found.
  deviceClass = -1;
  deviceSubclass = -1;
  delete deviceInfo;
  deviceInfo = nullptr;
  outputType0 = GUID_NULL;
  outputType1 = GUID_NULL;
  stopPolling();
  if (!graph) return;
  graph->releasePin(&outPin0);
  graph->releasePin(&inPin0);
  // What a teardown without releaseInputPins left behind.
  graph->releasePin(&inPin1);
  graph->releasePin(&muxOutPin);
  graph->releasePin(&deviceInPin);
  graph->removeFilter(&dvMux);
  graph->releaseInterface(&propertySet);
  graph->releaseInterface(&videoControl);
  graph->releaseInterface(&compression);
  graph->releaseInterface(&videoDecoder);
  graph->releaseInterface(&procAmp);
  graph->releaseInterface(&cameraControl);
  graph->releaseInterface(&timecodeReader);
  graph->releaseInterface(&transport);
  graph->releaseInterface(&extDevice);
  // The device goes last, after the pins and interfaces obtained from it.
  graph->removeFilter(&device);
}

void KVWDMCaptureFilter::stopPolling()
{
  if (!timer) return;
  timer->stop();
  delete timer;
  // The null pointer lets connectInternal start a new timer. pollPhase is kept, so polling resumes
  // where it stopped.
  timer = nullptr;
}

// --- AV/C ---------------------------------------------------------------------------------------

bool KVWDMCaptureFilter::sendAvc(uint8_t* frame, long length)
{
  if (!transport) return false;
  // The reply overwrites the command in this buffer, so the caller's frame is copied in first.
  // length must not exceed kRawAvcFrameBytes; the callers here pass 4 or 8.
  uint8_t buffer[kRawAvcFrameBytes] = {};
  std::memcpy(buffer, frame, size_t(length));
  long value = length;
  const HRESULT hr = transport->GetTransportBasicParameters(ED_RAW_EXT_DEV_CMD, &value, buffer);
  // The low four bits of the first byte hold the command type going out and the response code
  // coming back. A status inquiry is answered with STABLE, a control command with ACCEPTED.
  const uint8_t wanted = (frame[0] & 0x0F) == avc::STATUS ? avc::STABLE : avc::ACCEPTED;
  // value comes back as the reply's length and is clamped to the caller's frame: a reply of 8
  // bytes to a 4-byte frame copies 4. The copy is also made when the device refuses, so the frame
  // can change although the result is false.
  if (succeeded(hr)) std::memcpy(frame, buffer, size_t(std::clamp<long>(value, 0, length)));
  const bool ok = succeeded(hr) && (buffer[0] & 0x0F) == wanted;
  // The driver's own error code is not kept; callers see S_OK or E_FAIL.
  setLastResult(ok ? S_OK : E_FAIL);
  return ok;
}

bool KVWDMCaptureFilter::controlCommand(uint8_t opcode, uint8_t operand)
{
  uint8_t frame[4] = {avc::CONTROL, avc::TAPE_SUBUNIT, opcode, operand};
  return sendAvc(frame, 4);
}

void KVWDMCaptureFilter::locate(long timecode)
{
  // The timecode is packed BCD, one byte each for hours, minutes, seconds and frames, at 25 frames
  // a second. 0x01020310 is 1:02:03:10, so (3723 * 25) + 10 = 93085 frames.
  const auto digits = [&](int shift) { return (timecode >> (shift + 4) & 0xF) * 10 + (timecode >> shift & 0xF); };
  const long frames = ((digits(24) * 60 + digits(16)) * 60 + digits(8)) * 25 + digits(0);
  // Each frame counts 24 units, and the number goes out low byte first: 93085 * 24 = 2234040 =
  // 0x2216B8, sent as B8 16 22. Three bytes reach up to frame 699050, about 7 h 46 min.
  const long track = frames * 24;
  uint8_t frame[8] = {avc::CONTROL,   avc::TAPE_SUBUNIT,      avc::OP_ABSOLUTE_TRACK_NUMBER, 0x20,
                      uint8_t(track), uint8_t(track >> 8), uint8_t(track >> 16),          0xFF};
  sendAvc(frame, 8);
}

long KVWDMCaptureFilter::trackNumberTimecode()
{
  uint8_t frame[8] = {avc::STATUS, avc::TAPE_SUBUNIT, avc::OP_ABSOLUTE_TRACK_NUMBER, 0x71, 0xFF, 0xFF, 0xFF, 0xFF};
  if (!sendAvc(frame, 8)) return -1;
  // The inverse of locate: B8 16 22 gives 2234040, and divided by 24 frame 93085. The division
  // drops a remainder, so any position within a frame gives that frame.
  const long track = long(frame[4]) | long(frame[5]) << 8 | long(frame[6]) << 16;
  return long(PackTimecode(track / 24, 25));
}

void KVWDMCaptureFilter::transportState(long* mode, long* state)
{
  *mode = 0;
  *state = 0;
  if (!transport) return;
  *mode = kModeBase;
  // The result is not tested. If the call itself fails, the frame still holds the inquiry, and its
  // opcode and operand come back as the state under mode 0x3000.
  uint8_t frame[4] = {avc::STATUS, avc::TAPE_SUBUNIT, avc::OP_TRANSPORT_STATE, 0x7F};
  sendAvc(frame, 4);
  const long value = long(frame[2]) << 8 | frame[3];
  // A reply of C3 75 gives mode 0x30C3 and state 0x75, the same pair setState takes to play
  // forward. Other opcodes are reported whole, as opcode and operand in one number.
  if (frame[2] >= avc::OP_LOAD_MEDIUM && frame[2] <= avc::OP_WIND) {
    *mode = kModeBase + frame[2];
    *state = frame[3];
  } else {
    *state = value;
  }
}

std::optional<long> KVWDMCaptureFilter::readTimecode()
{
  // A timecode reader takes precedence: when its read fails there is no timecode, and the track
  // number is not tried.
  if (timecodeReader) {
    TimecodeSample sample;
    sample.dwFlags = uint32_t(ED_DEVCAP_TIMECODE_READ);
    sample.timecode.dwFrames = 0;
    const HRESULT hr = setLastResult(timecodeReader->GetTimecode(&sample));
    if (succeeded(hr)) return long(sample.timecode.dwFrames);
    return std::nullopt;
  }
  if (transport) {
    const long tc = trackNumberTimecode();
    if (tc != -1) return tc;
  }
  return std::nullopt;
}

// --- the poll and the tape commands -------------------------------------------------------------

void KVWDMCaptureFilter::doTimer()
{
  if (pollPhase == 1) {
    long mode = 0, state = 0;
    transportState(&mode, &state);
    // Signals go out only on a change. The new values are stored before the emit, so a slot that
    // leads back here compares with them.
    if (mode != lastMode || state != lastState) {
      lastMode = int32_t(mode);
      lastState = int32_t(state);
      emit stateChanged(mode, state);
    }
  } else if (pollPhase == 2) {
    const std::optional<long> tc = readTimecode();
    // A failed read leaves lastTimecode alone, so the same timecode read again afterwards is not
    // announced twice.
    if (tc && uint32_t(*tc) != lastTimecode) {
      lastTimecode = uint32_t(*tc);
      emit timecodeChanged(*tc);
    }
  }
  if (pollMask == 0) return;
  do {
    // Moves to the next bit set in pollMask, wrapping to 1. With mask 3 the phases run 1, 2, 1;
    // with mask 2, phase 2 goes to 4, wraps to 1 and moves on to 2. A zero mask would never end
    // the loop, hence the return above.
    pollPhase <<= 1;
    if (pollPhase == 0 || pollPhase > pollMask) pollPhase = 1;
  } while (!(pollPhase & pollMask));
}

void KVWDMCaptureFilter::putMode(long mode)
{
  // Without a transport nothing is sent and the last result stays as it was.
  if (transport) setLastResult(transport->put_Mode(mode));
}

void KVWDMCaptureFilter::setState(long code, long parameter)
{
  // Unknown codes and parameters outside the accepted values are ignored without a result.
  switch (code) {
  case ED_MODE_PLAY:
  case ED_MODE_STOP:
  case ED_MODE_FREEZE:
  case ED_MODE_FF:
  case ED_MODE_REW:
  case ED_MODE_RECORD:
  case ED_MODE_STEP_FWD:
  case ED_MODE_STEP_REV:
  case ED_MODE_PLAY_FASTEST_FWD:
  case ED_MODE_PLAY_SLOWEST_FWD:
  case ED_MODE_PLAY_FASTEST_REV:
  case ED_MODE_PLAY_SLOWEST_REV: putMode(code); return;
  // The parameter is a shuttle position from -15 to 15, negative for reverse, with 8 as normal
  // speed, 1 as a single step and 0 as freeze. Positions within a band act alike: 9 and 15 both
  // give the fastest forward mode. Position -8 goes out as a raw AV/C command instead of a
  // transport mode.
  case kShuttle:
    if (parameter >= -15 && parameter <= -9)
      putMode(ED_MODE_PLAY_FASTEST_REV);
    else if (parameter == -8)
      controlCommand(avc::OP_PLAY, avc::X1_REVERSE);
    else if (parameter >= -7 && parameter <= -2)
      putMode(ED_MODE_PLAY_SLOWEST_REV);
    else if (parameter == -1)
      putMode(ED_MODE_STEP_REV);
    else if (parameter == 0)
      putMode(ED_MODE_FREEZE);
    else if (parameter == 1)
      putMode(ED_MODE_STEP_FWD);
    else if (parameter >= 2 && parameter <= 7)
      putMode(ED_MODE_PLAY_SLOWEST_FWD);
    else if (parameter == 8)
      putMode(ED_MODE_PLAY);
    else if (parameter >= 9 && parameter <= 15)
      putMode(ED_MODE_PLAY_FASTEST_FWD);
    return;
  case kReverse: controlCommand(avc::OP_PLAY, avc::REVERSE); return;
  // The parameter is a packed BCD timecode, as readTimecode delivers it.
  case kLocate: locate(parameter); return;
  case kEdit:
    // Testing before the cast matters here and in the cases below: cut to a byte, 0x101 would pass
    // as 0x01.
    if (parameter == 0x00 || parameter == 0x01 || parameter == 0x25 || parameter == 0x35)
      controlCommand(avc::OP_EDIT, uint8_t(parameter));
    return;
  case kModeBase + avc::OP_LOAD_MEDIUM:
    // Eject is the one load-medium operand passed on.
    if (parameter == avc::EJECT) controlCommand(avc::OP_LOAD_MEDIUM, avc::EJECT);
    return;
  case kModeBase + avc::OP_RECORD:
    if (parameter == 0x30 || parameter == 0x40 || parameter == avc::RECORD || parameter == avc::RECORD_PAUSE)
      controlCommand(avc::OP_RECORD, uint8_t(parameter));
    return;
  case kModeBase + avc::OP_PLAY:
    // Takes the whole block 0x30 to 0x4F besides the four named operands, so a play state reported
    // by transportState can be sent back if it is among these.
    if ((parameter >= 0x30 && parameter <= 0x4F) || parameter == avc::REVERSE || parameter == avc::REVERSE_PAUSE ||
        parameter == avc::FORWARD || parameter == avc::FORWARD_PAUSE)
      controlCommand(avc::OP_PLAY, uint8_t(parameter));
    return;
  case kModeBase + avc::OP_WIND:
    if (parameter == avc::HIGH_SPEED_REWIND || parameter == avc::STOP || parameter == avc::REWIND ||
        parameter == avc::FAST_FORWARD)
      controlCommand(avc::OP_WIND, uint8_t(parameter));
    return;
  default: return;
  }
}
