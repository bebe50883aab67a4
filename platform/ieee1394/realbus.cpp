// The bus over libraw1394: configuration ROMs through librom1394, AV/C
// transactions through libavc1394, DV reception and transmission through
// libiec61883. Each stream and the bus reset watch run on a handle and a
// thread of their own, since a libraw1394 handle serves one thread.
#include "kl1394bus.h"

#include <libavc1394/avc1394.h>
#include <libavc1394/rom1394.h>
#include <libiec61883/iec61883.h>
#include <libraw1394/raw1394.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <poll.h>
#include <thread>

namespace fg::ieee1394 {

namespace {

// The calls nodes, readRom and avc run on the caller's thread with the handle given to the
// constructor; startReceive, startTransmit and onReset each give a further handle to a Loop.
// Received pieces go from the loop's thread straight into the sink. Frames to send wait in a queue
// of at most eight, which transmit fills and toSend drains, both under m_queueLock. Starting a
// stream first stops the one before, and a stop joins the loop before it closes the stream and
// destroys the handle.
constexpr nodeid_t kLocalBus = 0xFFC0;

// A handle on the first adapter; null without the stack, access or an adapter.
raw1394handle_t openHandle()
{
  raw1394handle_t h = raw1394_new_handle();
  if (!h) return nullptr;
  // Without an array to fill, the call only returns the number of adapters.
  if (raw1394_get_port_info(h, nullptr, 0) < 1 || raw1394_set_port(h, 0) < 0) {
    raw1394_destroy_handle(h);
    return nullptr;
  }
  return h;
}

// Runs a handle's events on a thread until stopped.
class Loop {
public:
  // The previous thread must have been joined: assigning to a std::thread that is still joinable
  // ends the program. The callers therefore stop the loop first.
  void start(raw1394handle_t h)
  {
    m_quit = false;
    m_thread = std::thread([this, h] {
      // With no events the poll returns after 100 ms, which bounds how long stop waits for m_quit
      // to be seen.
      pollfd p{raw1394_get_fd(h), POLLIN | POLLPRI, 0};
      while (!m_quit)
        if (poll(&p, 1, 100) > 0 && raw1394_loop_iterate(h) < 0) break;
    });
  }
  // Once this returns, no callback of the handle is running or will run. It must not be called
  // from the loop's own thread, which would join itself.
  void stop()
  {
    m_quit = true;
    if (m_thread.joinable()) m_thread.join();
  }
  ~Loop() { stop(); }

private:
  std::atomic<bool> m_quit{false};
  std::thread m_thread;
};

class RealBus : public Bus {
public:
  explicit RealBus(raw1394handle_t h) : m_handle(h) {}
  ~RealBus() override
  {
    stopReceive();
    stopTransmit();
    m_resetLoop.stop();
    if (m_resetHandle) raw1394_destroy_handle(m_resetHandle);
    raw1394_destroy_handle(m_handle);
  }

  std::vector<int> nodes() override
  {
    std::vector<int> list;
    const int count = raw1394_get_nodecount(m_handle);
    // The low six bits are the node number, the bits above them the bus. With three nodes and a
    // local id of 0xFFC1, the list is 0 and 2.
    const int local = raw1394_get_local_id(m_handle) & 0x3F;
    for (int n = 0; n < count && n < 63; ++n)
      if (n != local) list.push_back(n);
    return list;
  }

  bool readRom(int node, RomInfo* out) override
  {
    // The set upper ten bits mean the local bus: node 2 becomes 0xFFC2.
    const nodeid_t id = kLocalBus | nodeid_t(node);
    rom1394_directory dir{};
    if (rom1394_get_directory(m_handle, id, &dir) < 0) return false;
    out->guid = rom1394_get_guid(m_handle, id);
    // The first text leaf is the vendor's, the second the model's.
    out->vendor = dir.nr_textual_leafs > 0 && dir.textual_leafs[0] ? dir.textual_leafs[0] : "";
    out->model = dir.nr_textual_leafs > 1 && dir.textual_leafs[1] ? dir.textual_leafs[1] : "";
    if (out->model.empty() && dir.label) out->model = dir.label;
    // The 1394 Trade Association's AV/C units.
    out->avcUnit = (dir.unit_spec_id & 0xFFFFFF) == 0x00A02D;
    // The texts belong to the directory, so they are copied into out before this call releases
    // them.
    rom1394_free_directory(&dir);
    return true;
  }

  bool avc(int node, const std::vector<uint32_t>& command, std::vector<uint32_t>* response) override
  {
    if (command.empty() || command.size() > size_t(kRawAvcFrameBytes / 4)) return false;
    // The library takes a pointer to writable quadlets, while the command is const.
    std::vector<quadlet_t> request(command.begin(), command.end());
    unsigned int length = 0;
    quadlet_t* r = avc1394_transaction_block2(m_handle, kLocalBus | nodeid_t(node), request.data(),
                                              int(request.size()), &length, 2);
    if (!r) return false;
    // The answer is the library's; never more than a frame is taken from it.
    length = std::min<unsigned>(length, unsigned(kRawAvcFrameBytes / 4));
    // Copied before the close below, after which the library's buffer may no longer be read.
    response->assign(r, r + length);
    avc1394_transaction_block_close(m_handle);
    return length > 0;
  }

  bool startReceive(int node, PieceSink sink) override
  {
    stopReceive();
    m_recvHandle = openHandle();
    if (!m_recvHandle) return false;
    // Set while no loop runs, since received reads the sink without a lock.
    m_sink = std::move(sink);
    m_recvNode = kLocalBus | nodeid_t(node);
    // With -1 the connection picks a free plug and writes its number back, so the values of an
    // earlier stream must not remain.
    m_oplug = -1, m_iplug = -1, m_recvBandwidth = 0;
    m_recvChannel = iec61883_cmp_connect(m_recvHandle, m_recvNode, &m_oplug, raw1394_get_local_id(m_recvHandle),
                                         &m_iplug, &m_recvBandwidth);
    // A device without plug registers sends on the broadcast channel.
    const int channel = m_recvChannel >= 0 ? m_recvChannel : 63;
    m_recv = iec61883_dv_recv_init(m_recvHandle, &RealBus::received, this);
    // A failure here goes through stopReceive, which also undoes the plug connection and the
    // handle made above.
    if (!m_recv || iec61883_dv_recv_start(m_recv, channel) < 0) {
      stopReceive();
      return false;
    }
    m_recvLoop.start(m_recvHandle);
    return true;
  }

  void stopReceive() override
  {
    // The order matters: the thread that calls received ends first, then the stream closes, then
    // the plugs are disconnected while their handle still exists.
    m_recvLoop.stop();
    if (m_recv) iec61883_dv_close(m_recv);
    m_recv = nullptr;
    if (m_recvHandle && m_recvChannel >= 0)
      iec61883_cmp_disconnect(m_recvHandle, m_recvNode, m_oplug, raw1394_get_local_id(m_recvHandle), m_iplug,
                              unsigned(m_recvChannel), unsigned(m_recvBandwidth));
    // Marks that no connection is left, so that a second stop, such as the destructor's, does not
    // disconnect again.
    m_recvChannel = -1;
    if (m_recvHandle) raw1394_destroy_handle(m_recvHandle);
    m_recvHandle = nullptr;
  }

  bool startTransmit(int node, bool is625) override
  {
    stopTransmit();
    m_xmitHandle = openHandle();
    if (!m_xmitHandle) return false;
    m_xmitNode = kLocalBus | nodeid_t(node);
    m_xoplug = -1, m_xiplug = -1, m_xmitBandwidth = 0;
    // The roles are reversed from reception: the local node has the output plug, the device the
    // input plug.
    m_xmitChannel = iec61883_cmp_connect(m_xmitHandle, raw1394_get_local_id(m_xmitHandle), &m_xoplug, m_xmitNode,
                                         &m_xiplug, &m_xmitBandwidth);
    const int channel = m_xmitChannel >= 0 ? m_xmitChannel : 63;
    m_frameBytes = is625 ? 144000 : 120000;
    m_xmit = iec61883_dv_xmit_init(m_xmitHandle, is625 ? 1 : 0, &RealBus::toSend, this);
    if (!m_xmit || iec61883_dv_xmit_start(m_xmit, channel) < 0) {
      stopTransmit();
      return false;
    }
    m_xmitLoop.start(m_xmitHandle);
    return true;
  }

  bool transmit(const std::vector<uint8_t>& frame) override
  {
    // Only frames of the started format are queued: 144000 bytes are 1800 blocks of 80, 120000 are
    // 1500.
    if (!m_xmit || frame.size() != m_frameBytes) return false;
    // The bus takes frames at the device's rate: a few wait, and the
    // stream that feeds them waits for room, so none is lost.
    std::unique_lock<std::mutex> g(m_queueLock);
    // Blocks the caller while eight frames wait, until toSend takes one or stopTransmit raises
    // m_stopping.
    m_room.wait(g, [this] { return m_queue.size() < 8 || m_stopping; });
    if (m_stopping) return false;
    m_queue.push_back(frame);
    return true;
  }

  void stopTransmit() override
  {
    {
      std::lock_guard<std::mutex> g(m_queueLock);
      // Raised under the lock, so that a transmit about to wait cannot miss the notification.
      m_stopping = true;
    }
    m_room.notify_all();
    m_xmitLoop.stop();
    if (m_xmit) iec61883_dv_close(m_xmit);
    m_xmit = nullptr;
    if (m_xmitHandle && m_xmitChannel >= 0)
      iec61883_cmp_disconnect(m_xmitHandle, raw1394_get_local_id(m_xmitHandle), m_xoplug, m_xmitNode, m_xiplug,
                              unsigned(m_xmitChannel), unsigned(m_xmitBandwidth));
    m_xmitChannel = -1;
    if (m_xmitHandle) raw1394_destroy_handle(m_xmitHandle);
    m_xmitHandle = nullptr;
    std::lock_guard<std::mutex> g(m_queueLock);
    // The loop has ended, so the next stream starts without the waiting frames or the repeated
    // picture of this one.
    m_queue.clear();
    m_current.clear();
    m_offset = 0;
    m_stopping = false;
  }

  void onReset(std::function<void()> handler) override
  {
    // busReset reads m_reset on the loop's thread without a lock, so that thread is joined before
    // the handler is replaced.
    m_resetLoop.stop();
    m_reset = std::move(handler);
    // An empty handler ends the watch; the handle stays for a later one.
    if (!m_reset) return;
    if (!m_resetHandle) {
      m_resetHandle = openHandle();
      if (!m_resetHandle) return;
      raw1394_set_userdata(m_resetHandle, this);
      raw1394_set_bus_reset_handler(m_resetHandle, &RealBus::busReset);
    }
    m_resetLoop.start(m_resetHandle);
  }

private:
  static int received(unsigned char* data, int len, unsigned int dropped, void* self)
  {
    auto* bus = static_cast<RealBus*>(self);
    // A negative length would turn into a huge size_t.
    if (bus->m_sink && len >= 0) bus->m_sink(data, size_t(len), dropped);
    return 0;
  }

  // Fills one packet's DIF blocks from the frames waiting; the last frame
  // again while none waits, so that the device keeps its picture.
  static int toSend(unsigned char* data, int blocks, unsigned int, void* self)
  {
    auto* bus = static_cast<RealBus*>(self);
    std::lock_guard<std::mutex> g(bus->m_queueLock);
    // Six blocks are 480 bytes, so a frame of 120000 bytes lasts for 250 such packets.
    const size_t want = size_t(std::max(blocks, 0)) * 80;
    for (size_t done = 0; done < want;) {
      if (bus->m_current.empty() || bus->m_offset >= bus->m_current.size()) {
        if (!bus->m_queue.empty()) {
          bus->m_current = std::move(bus->m_queue.front());
          bus->m_queue.pop_front();
          bus->m_room.notify_all();
        }
        // Also done when no frame was waiting: m_current is then still the old frame and is sent
        // again from its start.
        bus->m_offset = 0;
        // Nothing has been queued since the start, so the packet is filled with zeros.
        if (bus->m_current.empty()) {
          std::memset(data + done, 0, want - done);
          return 0;
        }
      }
      // A packet may span two frames: with 80 bytes left of one and 480 wanted, the next pass
      // takes 400 from the following frame.
      const size_t n = std::min(want - done, bus->m_current.size() - bus->m_offset);
      std::memcpy(data + done, bus->m_current.data() + bus->m_offset, n);
      bus->m_offset += n;
      done += n;
    }
    return 0;
  }

  static int busReset(raw1394handle_t h, unsigned int generation)
  {
    // This handler replaces the library's own, which would do this; requests with an outdated
    // generation fail.
    raw1394_update_generation(h, generation);
    auto* bus = static_cast<RealBus*>(raw1394_get_userdata(h));
    // Runs on the reset loop's thread, so the handler must not call onReset or destroy the bus.
    if (bus && bus->m_reset) bus->m_reset();
    return 0;
  }

  raw1394handle_t m_handle;
  raw1394handle_t m_resetHandle = nullptr;
  Loop m_resetLoop;
  std::function<void()> m_reset;

  raw1394handle_t m_recvHandle = nullptr;
  iec61883_dv_t m_recv = nullptr;
  Loop m_recvLoop;
  PieceSink m_sink;
  nodeid_t m_recvNode = 0;
  int m_oplug = -1, m_iplug = -1, m_recvBandwidth = 0, m_recvChannel = -1;

  raw1394handle_t m_xmitHandle = nullptr;
  iec61883_dv_t m_xmit = nullptr;
  Loop m_xmitLoop;
  nodeid_t m_xmitNode = 0;
  int m_xoplug = -1, m_xiplug = -1, m_xmitBandwidth = 0, m_xmitChannel = -1;
  size_t m_frameBytes = 144000;
  std::mutex m_queueLock;
  std::condition_variable m_room;
  bool m_stopping = false;
  std::deque<std::vector<uint8_t>> m_queue;
  // The frame being sent, kept after its last byte for repeating; m_offset counts its bytes
  // already handed out.
  std::vector<uint8_t> m_current;
  size_t m_offset = 0;
};

} // namespace

std::unique_ptr<Bus> OpenRealBus()
{
  raw1394handle_t h = openHandle();
  if (!h) return nullptr;
  // The bus owns the handle from here and destroys it in its destructor.
  return std::make_unique<RealBus>(h);
}

} // namespace fg::ieee1394
