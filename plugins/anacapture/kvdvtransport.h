#pragma once
// The capture engine's control of a DV tape device: it follows the tape's
// transport every 200 ms, derives a state id and a mask of usable transport
// buttons, runs numbered transport commands (play at many speeds, wind,
// record, pause, step, locate to a timecode) and reads timecode and the
// absolute track number. Commands go through the transport's modes and raw
// AV/C frames of the tape subunit.
//
// Threads: the poller and the locate thread write the state while the
// window thread reads it and sends commands; the step repeat runs in the
// thread that sent the command, which must have an event loop.
#include "kldvdevice.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

class QTimer;

namespace kv {

using fg::HRESULT;

// Records the caller owns; word 0 is the record's size in bytes, and a word
// is read or written only when that size covers it.
struct KVDvDeviceInfo {
  int32_t size = sizeof(KVDvDeviceInfo);
  int32_t deviceType = 0; // 0 unknown, 1 camera, 2 VCR, 3 D-VHS
  int32_t cassetteType = 0;
  int32_t writeProtect = 0; // 0, 1, -1 unknown
  int32_t frameDurationMs = 0;
  int32_t outputSignalMode = 0;
  int32_t inputSignalMode = 0;
};
struct KVDvTransportStatus {
  int32_t size = sizeof(KVDvTransportStatus);
  int32_t stateId = 0;
  int32_t buttonMask = 0;
  int32_t hours = 0, minutes = 0, seconds = 0, frames = 0;
  uint8_t trackNumber[8] = {};
};
struct KVTransportCommand {
  int32_t unsupported = 0; // returned for an unsupported step kind
  int32_t command = 0;
  int32_t stepKind = 0; // 1 single, 2 fast
  int32_t hours = 0, minutes = 0, seconds = 0, frames = 0;
};
static_assert(sizeof(KVTransportCommand) == 28);
struct KVTimecode {
  int32_t hours = 0, minutes = 0, seconds = 0, frames = 0;
};
static_assert(sizeof(KVTimecode) == 16);

// The state id of a transport state (the command ids share it).
int TransportStateId(uint8_t opcode, uint8_t operand, bool locating);
// The usable buttons in that state.
int TransportButtonMask(int deviceType, int cassetteType, int writeProtect, bool timecodeReader, bool locating,
                        uint8_t opcode, uint8_t operand);
// The locate frame's three track-number bytes in a device's format.
void EncodeTrackNumber(int format, int32_t number, uint8_t out[3]);

class KVDvTransport {
public:
  // The transport of a capture filter that answers the external-device and
  // transport interfaces (the timecode reader is optional); E_NOINTERFACE
  // otherwise. Refreshes the device information, starts the poller and
  // pauses the tape.
  static HRESULT Create(fg::Filter* captureFilter, std::unique_ptr<KVDvTransport>* out);
  // Stops the tape and joins both threads.
  ~KVDvTransport();
  KVDvTransport(const KVDvTransport&) = delete;
  KVDvTransport& operator=(const KVDvTransport&) = delete;

  // Reads device type, cassette and signal modes again; E_INVALIDARG without a record.
  HRESULT refresh(KVDvDeviceInfo* info);
  int stateId() const { return m_stateId.load(); }
  int buttonMask() const { return m_buttonMask.load(); }
  HRESULT status(KVDvTransportStatus* status);
  HRESULT timecode(KVTimecode* tc);
  HRESULT trackNumber(uint8_t out[8]);
  HRESULT command(const KVTransportCommand& cmd);

  // The signal mode queries (an interim answer is asked once more after 200 ms).
  HRESULT querySignalMode(bool output, int* mode);
  int trackFormat() const { return m_atnFormat.load(); }
  int tracksPerFrame() const { return m_tracks.load(); }
  int frameDurationMs() const { return m_frameMs.load(); }
  bool stepRepeating() const { return m_stepFwd || m_stepRev; }
  bool hasTimecodeReader() const { return m_reader != nullptr; }

private:
  KVDvTransport() = default;
  // Sends a raw frame; the answer overwrites buf. False when the call fails.
  bool sendRaw(uint8_t* buf, long len);
  HRESULT queryTransportState(uint8_t* opcode, uint8_t* operand);
  void recordState(uint8_t opcode, uint8_t operand);
  HRESULT play(uint8_t mode);
  HRESULT step(bool forward, int kind, int32_t unsupported);
  HRESULT locate(const KVTransportCommand& cmd);
  void stopRepeat();
  void joinLocate();
  void poll();

  fg::Filter* m_filter = nullptr;
  fg::IAMExtDevice* m_device = nullptr;       // counted
  fg::IAMExtTransport* m_transport = nullptr; // counted
  fg::IAMTimecodeReader* m_reader = nullptr;  // counted, or none

  std::thread m_poller;
  std::atomic<bool> m_stopPoller{false};
  std::mutex m_pollLock;
  std::condition_variable m_pollWake;
  std::thread m_locate;

  std::unique_ptr<QTimer> m_repeat;
  bool m_stepFwd = false, m_stepRev = false;

  std::atomic<int> m_deviceType{0};
  std::atomic<int> m_cassette{0};
  std::atomic<int> m_writeProtect{0};
  std::atomic<int> m_atnFormat{0};
  std::atomic<int> m_frameMs{40};
  std::atomic<int> m_tracks{12};
  std::atomic<int> m_outMode{-1};
  std::atomic<int> m_inMode{-1};
  // The state pair the id and mask come from, packed so that both change at once.
  std::atomic<uint32_t> m_state{0};
  std::atomic<int> m_stateId{0};
  std::atomic<int> m_buttonMask{0};
  std::atomic<bool> m_locating{false};
};

} // namespace kv
