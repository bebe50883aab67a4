#pragma once
// DV camcorders and VCRs on an IEEE 1394 bus as video input devices of the
// filter-graph layer. The back end reaches the bus only through the small
// seam below: the real one stands on libraw1394, librom1394, libavc1394 and
// libiec61883; the tests put a scripted bus in its place.
//
// Every node with an AV/C tape recorder or camera subunit is listed, named
// from the vendor and model texts of its configuration ROM, its display name
// made from its 64-bit node id so that a saved device name finds it again.
#include "kldvdevice.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fg::ieee1394 {

// The display names of this back end: the prefix, then the node id as
// sixteen upper-case hexadecimal digits.
inline constexpr const char* kDisplayNamePrefix = "@device:1394:";
std::string DisplayNameOf(uint64_t guid);

// What a node's configuration ROM tells.
struct RomInfo {
  uint64_t guid = 0;
  std::string vendor, model;
  // The unit directory names the AV/C command set: only such a node is
  // asked for its subunits (others may take long to answer nothing).
  bool avcUnit = true;
};

// The seam. One object per user (the listing, each device filter); calls
// from one thread at a time except the callbacks, which come from the bus's
// own threads.
class Bus {
public:
  virtual ~Bus() = default;
  // The other nodes on the bus now (node numbers 0..62).
  virtual std::vector<int> nodes() = 0;
  virtual bool readRom(int node, RomInfo* out) = 0;
  // One AV/C transaction: the command as quadlets (byte 0 of the frame the
  // most significant byte of the first); false when no response came.
  virtual bool avc(int node, const std::vector<uint32_t>& command, std::vector<uint32_t>* response) = 0;
  // Isochronous DV from the node: pieces of whole DIF blocks as they arrive,
  // with the packets the bus lost before each piece.
  using PieceSink = std::function<void(const uint8_t* data, size_t bytes, unsigned lost)>;
  virtual bool startReceive(int node, PieceSink sink) = 0;
  virtual void stopReceive() = 0;
  // Isochronous DV to the node: whole frames, sent in order at its rate.
  virtual bool startTransmit(int node, bool is625) = 0;
  virtual bool transmit(const std::vector<uint8_t>& frame) = 0;
  virtual void stopTransmit() = 0;
  // Called after every bus reset (from the bus's thread).
  virtual void onReset(std::function<void()> handler) = 0;
};

using BusFactory = std::function<std::unique_ptr<Bus>()>;
// The bus the back end opens from now on; null for the real one.
void SetBusFactory(BusFactory factory);
// The real bus over libraw1394; null on a machine without the IEEE 1394
// stack, without access to its device files or without an adapter.
std::unique_ptr<Bus> OpenRealBus();

// --- AV/C frames as quadlets ----------------------------------------------------------------

// Byte 0 into the most significant byte of quadlet 0; the last quadlet
// padded with zeros.
std::vector<uint32_t> PackAvc(const uint8_t* frame, size_t bytes);
// At most maxBytes of the quadlets' bytes.
std::vector<uint8_t> UnpackAvc(const std::vector<uint32_t>& quadlets, size_t maxBytes);

// The unit's SUBUNIT INFO inquiry (page 0) and what its answer lists.
std::vector<uint8_t> SubunitInfoCommand();
struct Subunits {
  bool tape = false, camera = false;
};
// False for an answer that is not a STABLE SUBUNIT INFO answer of page 0.
bool ParseSubunitInfo(const std::vector<uint8_t>& response, Subunits* out);
// The unit's OUTPUT PLUG SIGNAL FORMAT inquiry for plug 0, and whether its
// answer names an MPEG-2 transport stream (as a D-VHS deck sends) rather
// than DV.
std::vector<uint8_t> OutputPlugSignalFormatCommand();
bool IsTransportStreamFormat(const std::vector<uint8_t>& response);

// --- DV frames from pieces ---------------------------------------------------------------------

// Whole DV frames out of the DIF blocks that arrive: a frame starts at the
// header block of its first DIF sequence and is complete at 144000 bytes
// (625 lines) or 120000 (525). A frame that is cut short, lost pieces or
// was missed altogether counts as one dropped frame and never goes out.
class DvFrameAssembler {
public:
  std::function<void(std::vector<uint8_t>&&)> onFrame;
  void feed(const uint8_t* data, size_t bytes, unsigned lost);
  long dropped() const { return m_dropped; }
  long delivered() const { return m_delivered; }
  void reset();

private:
  void block(const uint8_t* b);
  void dropCurrent();
  std::vector<uint8_t> m_frame;
  size_t m_size = 0; // of the frame being assembled; 0 for none
  bool m_damaged = false;
  bool m_orphans = false; // blocks seen outside a frame since the last one
  bool m_started = false;
  long m_dropped = 0, m_delivered = 0;
};

// --- the back end --------------------------------------------------------------------------------

// The devices on the bus as the layer lists them; empty without a bus.
std::vector<SimulatedDevice> ListDevices();

// While on, a bus stays open and each reset after which the bus holds more
// or fewer nodes than before is announced to the layer's device watcher as
// an arrival or a removal. Without a bus nothing is announced.
void WatchBusResets(bool on);

} // namespace fg::ieee1394
