// The infinite tee, the MPEG-2 demultiplexer with its program stream reader,
// and the PCM pass-through "ACM Wrapper".
#include "internal.h"
#include "klconverters.h"
#include "klsystemfilters.h"

#include <map>

#include <array>

namespace fg {

// {E436EB81-524F-11CE-9F53-0020AF0BA770}
const Guid MEDIASUBTYPE_MPEG1Payload = {0xE436EB81, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};

// --- transport stream reader -------------------------------------------------------------

void TransportStreamReader::feed(const uint8_t* data, size_t size)
{
  // Transport packets need not line up with the caller's blocks, so bytes collect here and only
  // whole packets are taken out. A tail shorter than a packet stays in m_buf for the next call.
  m_buf.insert(m_buf.end(), data, data + size);
  size_t at = 0;
  while (m_buf.size() - at >= kPacket) {
    if (m_buf[at] != 0x47) {
      // Without a sync byte at this position the reader moves on by a single byte until one turns
      // up. With the first 0x47 at offset 3, three bytes are counted in m_skipped and parsing
      // starts there.
      ++at;
      ++m_skipped;
      continue;
    }
    packet(m_buf.data() + at);
    at += kPacket;
  }
  m_buf.erase(m_buf.begin(), m_buf.begin() + long(at));
}

void TransportStreamReader::reset()
{
  // Half a packet and half-built PES data from before a break must not be joined to what follows
  // it. The m_skipped count is left running.
  m_buf.clear();
  m_pes.clear();
}

void TransportStreamReader::packet(const uint8_t* p)
{
  // The packet id has 13 bits: p[1] = 0x41 and p[2] = 0x00 give the start flag and pid 0x100. Bit
  // 0 of control says a payload is present, bit 1 that an adaptation field comes before it.
  const unsigned pid = unsigned(p[1] & 0x1f) << 8 | p[2];
  const bool start = p[1] & 0x40;
  const unsigned control = (p[3] >> 4) & 3;
  if (pid == 0x1fff || !(control & 1) || !m_wanted(pid)) return;
  size_t offset = 4;
  // The adaptation field is its length byte plus that many bytes. With p[4] = 7 the payload starts
  // at 4 + 1 + 7 = 12. A damaged length can point past the packet, which the next check catches.
  if (control & 2) offset += 1 + size_t(p[4]);
  if (offset >= kPacket) return;
  auto it = m_pes.find(pid);
  if (start) {
    // A new start also ends the packet before it. For a PES packet with announced length 0 this is
    // what completes it, short of the end of the stream.
    if (it != m_pes.end()) flush(pid, it->second);
    it = m_pes.insert_or_assign(pid, std::vector<uint8_t>()).first;
  } else if (it == m_pes.end()) {
    return; // the middle of a packet whose start was not seen
  }
  std::vector<uint8_t>& pes = it->second;
  // A packet never grows past what a PES header can announce, plus slack
  // for unbounded video packets.
  if (pes.size() > kMaxPes) {
    // The oversized packet is dropped undelivered. With its entry gone, further pieces of this pid
    // are ignored until the next start flag.
    m_pes.erase(it);
    return;
  }
  pes.insert(pes.end(), p + offset, p + kPacket);
  // A packet of announced length is complete once that many bytes came.
  if (pes.size() >= 6) {
    // The length counts the bytes after the first six. An announced 178 makes the packet complete
    // at 184 bytes, and whatever follows in the transport packet is cut off as filler. Length 0
    // means no announced end, so nothing is closed here.
    const size_t length = size_t(pes[4]) << 8 | pes[5];
    if (length && pes.size() >= 6 + length) {
      pes.resize(6 + length);
      flush(pid, pes);
      // pes refers into the map entry, so the erase has to come after the flush and pes must not
      // be touched afterwards.
      m_pes.erase(pid);
    }
  }
}

void TransportStreamReader::flush(unsigned pid, const std::vector<uint8_t>& pes)
{
  // Takes the PES header off and hands the payload on. Byte 8 holds the length of the optional
  // header part, so with pes[8] = 5 the payload starts at 14. Data without the start code, or
  // shorter than its own header, is dropped silently.
  if (pes.size() < 9 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return;
  const size_t header = 9 + size_t(pes[8]);
  if (header > pes.size()) return;
  int64_t pts = -1;
  if ((pes[7] & 0x80) && pes[8] >= 5) {
    const uint8_t* t = pes.data() + 9;
    // The 33-bit time is spread over five bytes with marker bits between, which the masks and
    // shifts remove. The bytes 21 00 05 BF 21 (hex) give 65536 + 24448 + 16 = 90000, one second at
    // 90 kHz. A packet without a time keeps -1.
    pts = int64_t(t[0] & 0x0e) << 29 | int64_t(t[1]) << 22 | int64_t(t[2] & 0xfe) << 14 | int64_t(t[3]) << 7 |
          int64_t(t[4] >> 1);
  }
  m_onPacket(pid, pes.data() + header, pes.size() - header, pts);
}

void TransportStreamReader::end()
{
  // At the end of the stream no further start flag will close the open packets, so each is flushed
  // as it stands, even if shorter than announced.
  for (auto& [pid, pes] : m_pes) flush(pid, pes);
  m_pes.clear();
}

// --- program stream reader -------------------------------------------------------------

long ProgramStreamReader::unitLength(const uint8_t* p, size_t n) const
{
  // The result has three meanings: -1 for no unit at this position, 0 for too few bytes to tell,
  // otherwise the length of the whole unit, which may exceed n. feed() relies on 0 and -1 staying
  // distinct: one waits for data, the other skips a byte.
  if (n < 4) return 0;
  if (p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] < 0xB9) return -1;
  switch (p[3]) {
  case 0xB9: // program end
    return 4;
  case 0xBA: // pack header
    if (n < 5) return 0;
    if ((p[4] & 0xC0) == 0x40) { // MPEG-2: 14 bytes and its stuffing
      if (n < 14) return 0;
      // The low three bits of byte 13 count the stuffing bytes, so 0xFB there gives 14 + 3 = 17.
      return 14 + (p[13] & 7);
    }
    return 12; // MPEG-1
  default: // system header and every packet: a 16-bit length
    if (n < 6) return 0;
    // The length field does not count the six bytes up to and including itself: 0x07 0xEC is 2028,
    // so the unit takes 2034 bytes.
    return 6 + (long(p[4]) << 8 | p[5]);
  }
}

void ProgramStreamReader::feed(const uint8_t* data, size_t size)
{
  m_buf.insert(m_buf.end(), data, data + size);
  size_t at = 0;
  while (at < m_buf.size()) {
    // p points into m_buf and so does the payload passed to m_onPacket. The receiver must copy
    // what it keeps and must not feed or reset this reader from inside the callback.
    const uint8_t* p = m_buf.data() + at;
    const size_t n = m_buf.size() - at;
    const long len = unitLength(p, n);
    if (len < 0) {
      ++at;
      ++m_skipped;
      continue;
    }
    // The unit is not all here yet. It stays at the front of the buffer and is measured again when
    // more bytes have come.
    if (len == 0 || size_t(len) > n) break;
    // Pack headers, the program end and the system header (0xBB) are only stepped over; packets
    // start at 0xBC.
    if (p[3] >= 0xBC) packet(p, size_t(len));
    at += size_t(len);
  }
  m_buf.erase(m_buf.begin(), m_buf.begin() + long(at));
}

namespace {
int64_t readPts(const uint8_t* p)
{
  // Same five-byte layout as in TransportStreamReader::flush. The marker bits are shifted out here
  // before each part is moved into place.
  return int64_t(p[0] >> 1 & 7) << 30 | int64_t(p[1]) << 22 | int64_t(p[2] >> 1) << 15 | int64_t(p[3]) << 7 |
         int64_t(p[4] >> 1);
}
} // namespace

void ProgramStreamReader::packet(const uint8_t* p, size_t n)
{
  const unsigned id = p[3];
  // The stream map, padding, private stream 2 and the directories carry no
  // PES header.
  if (id == 0xBC || id == 0xBE || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xFF || id == 0xF2 ||
      id == 0xF8) {
    // Of these streams only private stream 2 is passed on, whole from behind the length field and
    // without a time.
    if (id == 0xBF) m_onPacket(id, p + 6, n - 6, -1);
    return;
  }
  size_t at = 6;
  int64_t pts = -1;
  // The top bits 10 mark an MPEG-2 header. Its byte 8 gives the length of the optional part, so
  // with p[8] = 10 the payload starts at 19. A header reaching past the packet drops the packet.
  if (n > 8 && (p[6] & 0xC0) == 0x80) { // MPEG-2 header
    const size_t headerLen = p[8];
    if (9 + headerLen > n) return;
    if ((p[7] & 0x80) && headerLen >= 5) pts = readPts(p + 9);
    at = 9 + headerLen;
  } else { // MPEG-1 header: stuffing, buffer size, times
    while (at < n && p[at] == 0xFF && at < 6 + 16) ++at;
    // The top bits 01 mark the two-byte buffer size field. It is optional, so the times may also
    // follow the stuffing directly.
    if (at < n && (p[at] & 0xC0) == 0x40) at += 2;
    if (at >= n) return;
    // The high nibble tells what follows: 2 is a presentation time in 5 bytes, 3 is presentation
    // and decoding time in 10, of which only the first is read. The single byte 0x0F stands for no
    // times, and the payload then goes on with pts -1.
    if ((p[at] & 0xF0) == 0x20) {
      if (at + 5 > n) return;
      pts = readPts(p + at);
      at += 5;
    } else if ((p[at] & 0xF0) == 0x30) {
      if (at + 10 > n) return;
      pts = readPts(p + at);
      at += 10;
    } else if (p[at] == 0x0F) {
      ++at;
    } else {
      return; // damaged
    }
  }
  if (at <= n) m_onPacket(id, p + at, n - at, pts);
}

namespace {

// --- the infinite tee ------------------------------------------------------------------------

class InfTee;

// The tee's one input. It accepts any type with a major type set and passes samples, end of
// stream, flushes and segments to each connected output on the calling thread.
class InfTeeInput : public BaseInputPin {
public:
  InfTeeInput(InfTee* owner);
  HRESULT CheckMediaType(const MediaType& mt) override { return mt.majortype.isNull() ? VFW_E_TYPE_NOT_ACCEPTED : S_OK; }
  HRESULT Receive(const SamplePtr& s) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(int64_t a, int64_t b, double r) override;

protected:
  HRESULT CompleteConnect(Pin* connector) override;
  void BreakConnect() override;
  InfTee* m_owner;
};

// One branch of the tee. It has no type of its own: what it offers and accepts is read from the
// input's connection, so it cannot be connected before the input is.
class InfTeeOutput : public BaseOutputPin {
public:
  InfTeeOutput(InfTee* owner, int number);
  std::vector<MediaType> EnumMediaTypes() override;
  HRESULT CheckMediaType(const MediaType& mt) override;

protected:
  HRESULT CompleteConnect(Pin* receiver) override;
  HRESULT DecideBufferSize(Allocator* a, const AllocatorProperties& request) override
  {
    return DecideAtLeast(a, request, 1, 4096);
  }
  InfTee* m_owner;
};

// Owns the input and a list of outputs that only grows. Pin 0 is the input and pin n is m_out[n -
// 1]. The array has a fixed size, so adding an output never moves the others while a streaming
// thread walks them.
class InfTee : public Filter {
public:
  static constexpr int kMaxOutputs = 64;
  InfTee() : m_in(this) {}
  int GetPinCount() override { return 1 + m_outputs.load(); }
  Pin* GetPin(int n) override
  {
    if (n == 0) return &m_in;
    if (n < 1 || n > m_outputs.load()) return nullptr;
    return m_out[size_t(n - 1)].get();
  }
  InfTeeInput& input() { return m_in; }
  // A free output is there once the input is connected.
  void keepOneFree()
  {
    // Only adds a pin if all present ones are connected. With Output1 in use and nothing else,
    // Output2 goes to index 1 and the count becomes 2. An output that was disconnected serves as
    // the free one again, and at kMaxOutputs none is added.
    const int n = m_outputs.load();
    for (int i = 0; i < n; ++i)
      if (!m_out[size_t(i)]->ConnectedTo()) return;
    if (n == kMaxOutputs) return;
    m_out[size_t(n)] = std::make_unique<InfTeeOutput>(this, n + 1);
    // The count is raised after the pin is in place, because GetPin and forEachOutput trust that
    // every slot below it is filled.
    m_outputs.store(n + 1);
  }
  template <class F> void forEachOutput(F&& f)
  {
    const int n = m_outputs.load();
    for (int i = 0; i < n; ++i)
      if (m_out[size_t(i)]->ConnectedTo()) f(m_out[size_t(i)].get());
  }
  void inputGone()
  {
    forEachOutput([](InfTeeOutput* p) {
      // The other side is reached through this output's connection, so it is disconnected first,
      // while ConnectedTo() still names it.
      p->ConnectedTo()->Disconnect();
      p->Disconnect();
    });
  }

private:
  InfTeeInput m_in;
  std::array<std::unique_ptr<InfTeeOutput>, kMaxOutputs> m_out;
  std::atomic<int> m_outputs{0};
};

InfTeeInput::InfTeeInput(InfTee* owner) : BaseInputPin(owner, "Input"), m_owner(owner) {}

HRESULT InfTeeInput::CompleteConnect(Pin*)
{
  m_owner->keepOneFree();
  return S_OK;
}

void InfTeeInput::BreakConnect()
{
  BaseInputPin::BreakConnect();
  // The outputs took their type from the input's connection, so their connections are taken down
  // with it.
  m_owner->inputGone();
}

HRESULT InfTeeInput::Receive(const SamplePtr& s)
{
  const HRESULT hr = BaseInputPin::Receive(s);
  // Compared with S_OK rather than tested for failure, so a success code such as S_FALSE from the
  // base also keeps the sample from the outputs.
  if (hr != S_OK) return hr;
  // Each output gets the same sample pointer. Their results are not looked at, so one failing
  // branch neither stops the others nor reaches the upstream filter.
  m_owner->forEachOutput([&](InfTeeOutput* p) { p->Deliver(s); });
  return S_OK;
}

HRESULT InfTeeInput::EndOfStream()
{
  m_owner->forEachOutput([](InfTeeOutput* p) { p->DeliverEndOfStream(); });
  return S_OK;
}

HRESULT InfTeeInput::BeginFlush()
{
  // The input goes into its flush before the outputs pass it on. EndFlush runs the other way
  // round, so the input comes out of it only after downstream was told.
  BaseInputPin::BeginFlush();
  m_owner->forEachOutput([](InfTeeOutput* p) { p->DeliverBeginFlush(); });
  return S_OK;
}

HRESULT InfTeeInput::EndFlush()
{
  m_owner->forEachOutput([](InfTeeOutput* p) { p->DeliverEndFlush(); });
  return BaseInputPin::EndFlush();
}

HRESULT InfTeeInput::NewSegment(int64_t a, int64_t b, double r)
{
  m_owner->forEachOutput([&](InfTeeOutput* p) { p->DeliverNewSegment(a, b, r); });
  return S_OK;
}

InfTeeOutput::InfTeeOutput(InfTee* owner, int number)
    : BaseOutputPin(owner, "Output" + std::to_string(number)), m_owner(owner)
{
}

std::vector<MediaType> InfTeeOutput::EnumMediaTypes()
{
  MediaType mt;
  if (m_owner->input().ConnectionMediaType(&mt) != S_OK) return {};
  return {mt};
}

HRESULT InfTeeOutput::CheckMediaType(const MediaType& mt)
{
  MediaType in;
  if (m_owner->input().ConnectionMediaType(&in) != S_OK) return VFW_E_NOT_CONNECTED;
  // Only major type and subtype have to match; a differing format block is accepted here, unlike
  // in AcmOutput.
  return mt.majortype == in.majortype && mt.subtype == in.subtype ? S_OK : S_FALSE;
}

HRESULT InfTeeOutput::CompleteConnect(Pin* receiver)
{
  const HRESULT hr = BaseOutputPin::CompleteConnect(receiver);
  if (succeeded(hr)) m_owner->keepOneFree();
  return hr;
}

// --- the MPEG-2 demultiplexer ------------------------------------------------------------

class Demux;

// Takes the byte stream in. The subtype it connects with decides in CompleteConnect which of the
// two readers the demultiplexer feeds.
class DemuxInput : public BaseInputPin {
public:
  DemuxInput(Demux* owner);
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    if (!(mt.majortype == MEDIATYPE_Stream)) return VFW_E_TYPE_NOT_ACCEPTED;
    return mt.subtype == MEDIASUBTYPE_MPEG2_PROGRAM || mt.subtype == MEDIASUBTYPE_MPEG1System ||
                   mt.subtype == MEDIASUBTYPE_MPEG2_TRANSPORT
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT Receive(const SamplePtr& s) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;

protected:
  HRESULT CompleteConnect(Pin* other) override;
  Demux* m_owner;
};

// An output that picks its data through two maps of its own: stream ids for program streams,
// packet ids for transport streams. m_mapLock guards both, since mappings may be changed while the
// streaming thread looks them up.
class DemuxOutput : public BaseOutputPin, public IMPEG2StreamIdMap, public IMPEG2PIDMap {
public:
  HRESULT MapPID(unsigned long count, const unsigned long* pids, unsigned long content) override
  {
    if (count && !pids) return E_POINTER;
    if (content > MEDIA_ELEMENTARY_STREAM) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(m_mapLock);
    // All ids are checked before the first is stored, so a refused call leaves the map as it was.
    // An id already mapped on this pin is refused even with the same content; another pin may map
    // it as well.
    for (unsigned long i = 0; i < count; ++i)
      if (pids[i] > 0x1fff || m_pids.count(pids[i])) return E_INVALIDARG;
    for (unsigned long i = 0; i < count; ++i) m_pids[pids[i]] = content;
    return S_OK;
  }
  HRESULT UnmapPID(unsigned long count, const unsigned long* pids) override
  {
    if (count && !pids) return E_POINTER;
    std::lock_guard<std::mutex> g(m_mapLock);
    // Ids that are not mapped are passed over without an error.
    for (unsigned long i = 0; i < count; ++i) m_pids.erase(pids[i]);
    return S_OK;
  }
  HRESULT EnumPIDMap(std::vector<std::pair<unsigned long, unsigned long>>* out) override
  {
    if (!out) return E_POINTER;
    std::lock_guard<std::mutex> g(m_mapLock);
    out->assign(m_pids.begin(), m_pids.end());
    return S_OK;
  }
  bool mapsPid(unsigned pid)
  {
    std::lock_guard<std::mutex> g(m_mapLock);
    return m_pids.count(pid) != 0;
  }
  // The payload of a PES packet of a transport packet id mapped here.
  void pesPacket(unsigned pid, const uint8_t* payload, size_t size, int64_t time)
  {
    // The reader lets a pid through if any connected output wants it, so each output still has to
    // check its own map.
    if (!ConnectedTo() || !mapsPid(pid) || size == 0) return;
    deliver(payload, size, time);
  }
  void deliver(const uint8_t* payload, size_t size, int64_t time)
  {
    SamplePtr s;
    // If no buffer is to be had, this packet is lost for this output and the streaming goes on.
    if (failed(GetDeliveryBuffer(&s, long(size))) || !s) return;
    // The payload lies in the reader's buffer, which changes once the callback returns, so it is
    // copied into the sample.
    std::memcpy(s->data(), payload, size);
    s->SetActualDataLength(long(size));
    if (time >= 0) {
      // The length of the packet in time is not known, so the end is just one unit past the start.
      // A packet without a time goes out with neither time nor sync mark.
      const int64_t end = time + 1;
      s->SetTime(&time, &end);
      s->SetSyncPoint(true);
    }
    Deliver(s);
  }

  DemuxOutput(Filter* f, std::string name, MediaType mt) : BaseOutputPin(f, std::move(name)), m_type(std::move(mt)) {}
  // These are the final overriders for every base that declares them, so a reference taken through
  // one of the map interfaces counts on the pin itself.
  uint32_t AddRef() override { return Pin::AddRef(); }
  uint32_t Release() override { return Pin::Release(); }
  std::vector<MediaType> EnumMediaTypes() override { return {m_type}; }
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    return mt.majortype == m_type.majortype && mt.subtype == m_type.subtype ? S_OK : S_FALSE;
  }
  void setType(const MediaType& mt) { m_type = mt; }

  HRESULT MapStreamId(unsigned long streamId, unsigned long content, unsigned long filterValue, int offset) override
  {
    if (streamId < 0xBD || streamId > 0xFF || content > MPEG2_PROGRAM_ELEMENTARY_STREAM || offset < 0)
      return E_INVALIDARG;
    std::lock_guard<std::mutex> g(m_mapLock);
    // The same stream may be mapped several times with different filter values, as for substreams
    // of private stream 1; only an exact pair is refused.
    for (const StreamIdMapping& m : m_map)
      if (m.streamId == streamId && m.filterValue == filterValue) return E_INVALIDARG;
    m_map.push_back({streamId, content, filterValue, offset});
    return S_OK;
  }
  HRESULT UnmapStreamId(unsigned long count, const unsigned long* ids) override
  {
    if (count && !ids) return E_POINTER;
    std::lock_guard<std::mutex> g(m_mapLock);
    for (unsigned long i = 0; i < count; ++i)
      std::erase_if(m_map, [&](const StreamIdMapping& m) { return m.streamId == ids[i]; });
    return S_OK;
  }
  HRESULT EnumStreamIdMap(std::vector<StreamIdMapping>* out) override
  {
    if (!out) return E_POINTER;
    std::lock_guard<std::mutex> g(m_mapLock);
    *out = m_map;
    return S_OK;
  }
  // The payload of a packet of a stream mapped here; time in 100 ns from
  // the first time the stream carried.
  void packet(unsigned id, const uint8_t* payload, size_t size, int64_t time)
  {
    if (!ConnectedTo()) return;
    size_t skip = 0;
    {
      // The lock covers just the lookup and is released before a buffer is fetched and delivered.
      // The offset is copied out because the iterator is not valid to use after that.
      std::lock_guard<std::mutex> g(m_mapLock);
      const auto it = std::find_if(m_map.begin(), m_map.end(), [&](const StreamIdMapping& m) {
        if (m.streamId != id) return false;
        // Filter value 0 matches any packet of the stream; another value is compared with the
        // first payload byte, and only for 0xBD. The first match in mapping order wins, so an
        // entry with 0 hides later ones for the same stream. With filter value 0x80 and offset 4,
        // a payload starting with 0x80 is delivered from its fifth byte.
        return m.filterValue == 0 || (id == 0xBD && size > 0 && payload[0] == m.filterValue);
      });
      if (it == m_map.end()) return;
      skip = size_t(it->offset);
    }
    // Nothing is left behind the offset. This also stops empty payloads, as skip is then at least
    // equal to size.
    if (skip >= size) return;
    SamplePtr s;
    if (failed(GetDeliveryBuffer(&s, long(size - skip))) || !s) return;
    std::memcpy(s->data(), payload + skip, size - skip);
    s->SetActualDataLength(long(size - skip));
    if (time >= 0) {
      const int64_t end = time + 1;
      s->SetTime(&time, &end);
      s->SetSyncPoint(true);
    }
    Deliver(s);
  }
  // Inside the layer's interface lookups: the stream id map.
  void* GetInterface(const Guid& iid) override
  {
    if (iid == IID_IMPEG2StreamIdMap) return static_cast<IMPEG2StreamIdMap*>(this);
    if (iid == IID_IMPEG2PIDMap) return static_cast<IMPEG2PIDMap*>(this);
    return Pin::GetInterface(iid);
  }

protected:
  HRESULT DecideBufferSize(Allocator* a, const AllocatorProperties& request) override
  {
    return DecideAtLeast(a, request, 4, 65536);
  }

private:
  MediaType m_type;
  std::mutex m_mapLock;
  std::vector<StreamIdMapping> m_map;
  std::map<unsigned long, unsigned long> m_pids;
};

// Runs the input bytes through one of two readers, whose callbacks turn the times into stream time
// and offer each packet to the connected outputs. All of that happens inside feed() or
// endOfStream() with m_feedLock held, so nothing called from there may take that lock again.
class Demux : public Filter, public IMpeg2Demultiplexer {
public:
  static constexpr int kMaxOutputs = 32;
  Demux()
      : m_in(this), m_reader([this](unsigned id, const uint8_t* p, size_t n, int64_t pts) { packet(id, p, n, pts); }),
        m_ts([this](unsigned pid, const uint8_t* p, size_t n, int64_t pts) { pesPacket(pid, p, n, pts); },
             [this](unsigned pid) { return wantsPid(pid); })
  {
  }
  // Set when the input connects: a transport stream rather than a program stream.
  std::atomic<bool> transport{false};
  int GetPinCount() override { return 1 + m_count.load(); }
  Pin* GetPin(int n) override
  {
    if (n == 0) return &m_in;
    if (n < 1 || n > m_count.load()) return nullptr;
    return m_out[size_t(n - 1)].get();
  }

  HRESULT CreateOutputPin(const MediaType* mt, const std::string& name, IPin** out) override
  {
    if (!mt || name.empty()) return E_INVALIDARG;
    // Held over the name check and the insertion, so two callers cannot both add a pin of the same
    // name or use the same slot.
    std::lock_guard<std::recursive_mutex> g(lock());
    if (find(name)) return E_INVALIDARG;
    const int n = m_count.load();
    if (n == kMaxOutputs) return E_OUTOFMEMORY;
    // Pins stay where they are until the filter ends: callers hold them.
    m_out[size_t(n)] = std::make_unique<DemuxOutput>(this, name, *mt);
    // Raised only after the slot is filled: the streaming thread reads the count without taking
    // this lock.
    m_count.store(n + 1);
    if (out) {
      // The caller gets a reference of its own and has to release it.
      m_out[size_t(n)]->AddRef();
      *out = m_out[size_t(n)].get();
    }
    return S_OK;
  }
  HRESULT SetOutputPinMediaType(const std::string& name, const MediaType* mt) override
  {
    if (!mt) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(lock());
    DemuxOutput* p = find(name);
    if (!p) return VFW_E_NOT_FOUND;
    // A connected pin has already agreed on a type with its peer, so its type may only change
    // while it is unconnected.
    if (p->ConnectedTo()) return VFW_E_WRONG_STATE;
    p->setType(*mt);
    return S_OK;
  }
  HRESULT DeleteOutputPin(const std::string& name) override
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    DemuxOutput* p = find(name);
    if (!p) return VFW_E_NOT_FOUND;
    // A pin that was handed out may still be held, so it is kept (and no
    // longer mapped) rather than freed.
    if (p->ConnectedTo()) return VFW_E_WRONG_STATE;
    std::vector<StreamIdMapping> map;
    p->EnumStreamIdMap(&map);
    for (const StreamIdMapping& m : map) p->UnmapStreamId(1, &m.streamId);
    return S_OK;
  }

  // The streaming thread feeds while the graph's thread may stop the filter.
  void feed(const uint8_t* p, size_t n)
  {
    std::lock_guard<std::mutex> g(m_feedLock);
    if (transport)
      m_ts.feed(p, n);
    else
      m_reader.feed(p, n);
  }
  void endOfStream()
  {
    std::lock_guard<std::mutex> g(m_feedLock);
    // Only the transport reader holds back finished data, namely packets of unannounced length.
    // The program stream reader delivers each unit as soon as it is complete.
    if (transport) m_ts.end();
  }
  void restart()
  {
    std::lock_guard<std::mutex> g(m_feedLock);
    m_reader.reset();
    m_ts.reset();
    // The next time seen becomes the new zero, so after a stop or flush the times count from 0
    // again. The pins and their mappings stay.
    m_first = -1;
  }
  template <class F> void forEachOutput(F&& f)
  {
    const int n = m_count.load();
    for (int i = 0; i < n; ++i)
      if (m_out[size_t(i)]->ConnectedTo()) f(m_out[size_t(i)].get());
  }
  HRESULT Stop() override
  {
    const HRESULT hr = Filter::Stop();
    // Waits on m_feedLock for a feed() still under way, so the buffers are not cleared under the
    // streaming thread.
    restart();
    return hr;
  }

protected:
  void* GetInterface(const Guid& iid) override
  {
    if (iid == IID_IMpeg2Demultiplexer) return static_cast<IMpeg2Demultiplexer*>(this);
    return Filter::GetInterface(iid);
  }

private:
  DemuxOutput* find(const std::string& name)
  {
    const int n = m_count.load();
    for (int i = 0; i < n; ++i)
      if (m_out[size_t(i)]->Name() == name) return m_out[size_t(i)].get();
    return nullptr;
  }
  void packet(unsigned id, const uint8_t* p, size_t n, int64_t pts)
  {
    int64_t time = -1;
    if (pts >= 0) {
      // One zero point serves all streams, which keeps them in step with each other. It is set by
      // the first packet that carries a time, even of a stream no output has mapped. With a first
      // time of 90000, a pts of 93600 gives 3600 * 1000 / 9 = 400000, or 40 ms.
      if (m_first < 0) m_first = pts;
      // 90 kHz to 100 ns; a time before the first one counts from it.
      time = std::max<int64_t>(0, pts - m_first) * 1000 / 9;
    }
    forEachOutput([&](DemuxOutput* o) { o->packet(id, p, n, time); });
  }
  int64_t timeOf(int64_t pts)
  {
    if (pts < 0) return -1;
    if (m_first < 0) m_first = pts;
    // Same reckoning as in packet(). A stream whose first time lies a little before the zero
    // point, say 89100 against 90000, gets 0 rather than a negative value, which would read as no
    // time.
    return std::max<int64_t>(0, pts - m_first) * 1000 / 9;
  }
  bool wantsPid(unsigned pid)
  {
    bool any = false;
    // Asked for each transport packet with a payload, so a mapping changed during streaming takes
    // effect with the next packet.
    forEachOutput([&](DemuxOutput* o) { any = any || o->mapsPid(pid); });
    return any;
  }
  void pesPacket(unsigned pid, const uint8_t* p, size_t n, int64_t pts)
  {
    const int64_t time = timeOf(pts);
    forEachOutput([&](DemuxOutput* o) { o->pesPacket(pid, p, n, time); });
  }

  DemuxInput m_in;
  std::array<std::unique_ptr<DemuxOutput>, kMaxOutputs> m_out;
  std::atomic<int> m_count{0};
  // Guards both readers and m_first.
  std::mutex m_feedLock;
  ProgramStreamReader m_reader;
  TransportStreamReader m_ts;
  int64_t m_first = -1;
};

DemuxInput::DemuxInput(Demux* owner) : BaseInputPin(owner, "MPEG-2 Stream"), m_owner(owner) {}

HRESULT DemuxInput::Receive(const SamplePtr& s)
{
  const HRESULT hr = BaseInputPin::Receive(s);
  if (hr != S_OK) return hr;
  m_owner->feed(s->data(), size_t(s->GetActualDataLength()));
  return S_OK;
}

HRESULT DemuxInput::CompleteConnect(Pin*)
{
  m_owner->transport = m_mt.subtype == MEDIASUBTYPE_MPEG2_TRANSPORT;
  return S_OK;
}

HRESULT DemuxInput::EndOfStream()
{
  // The last open PES packets must reach the outputs before the end of the stream is announced to
  // them.
  m_owner->endOfStream();
  m_owner->forEachOutput([](DemuxOutput* p) { p->DeliverEndOfStream(); });
  return S_OK;
}

HRESULT DemuxInput::BeginFlush()
{
  BaseInputPin::BeginFlush();
  m_owner->forEachOutput([](DemuxOutput* p) { p->DeliverBeginFlush(); });
  return S_OK;
}

HRESULT DemuxInput::EndFlush()
{
  // Old bytes and the old zero point are dropped while the input is still flushing, before the
  // outputs and then the input accept data again.
  m_owner->restart();
  m_owner->forEachOutput([](DemuxOutput* p) { p->DeliverEndFlush(); });
  return BaseInputPin::EndFlush();
}

// --- ACM Wrapper: PCM through ------------------------------------------------------------

class AcmWrapper;

// Accepts only PCM audio whose format block can be read as a WaveFormatEx, and hands samples on to
// the output unchanged.
class AcmInput : public PassOnInput {
public:
  AcmInput(AcmWrapper* owner);
  HRESULT CheckMediaType(const MediaType& mt) override
  {
    WaveFormatEx wf;
    if (!(mt.majortype == MEDIATYPE_Audio) || !(mt.subtype == MEDIASUBTYPE_PCM) || !mt.getFormat(&wf))
      return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }
  HRESULT Receive(const SamplePtr& s) override;

protected:
  AcmWrapper* m_owner;
};

class AcmOutput : public BaseOutputPin {
public:
  AcmOutput(AcmWrapper* owner);
  std::vector<MediaType> EnumMediaTypes() override;
  HRESULT CheckMediaType(const MediaType& mt) override;

protected:
  HRESULT DecideBufferSize(Allocator* a, const AllocatorProperties& request) override
  {
    return DecideAtLeast(a, request, 1, 4096);
  }
  AcmWrapper* m_owner;
};

// Two fixed pins with no conversion between them: the output offers exactly the type the input was
// connected with.
class AcmWrapper : public Filter {
public:
  AcmWrapper() : m_in(this), m_out(this) {}
  int GetPinCount() override { return 2; }
  Pin* GetPin(int n) override { return n == 0 ? static_cast<Pin*>(&m_in) : n == 1 ? &m_out : nullptr; }
  AcmInput& input() { return m_in; }
  AcmOutput& output() { return m_out; }

private:
  AcmInput m_in;
  AcmOutput m_out;
};

// m_in is declared before m_out, so the output is not constructed yet at this point. Only its
// address is passed on here.
AcmInput::AcmInput(AcmWrapper* owner) : PassOnInput(owner, "Input", &owner->output()), m_owner(owner) {}

HRESULT AcmInput::Receive(const SamplePtr& s)
{
  const HRESULT hr = BaseInputPin::Receive(s);
  if (hr != S_OK) return hr;
  if (!m_owner->output().ConnectedTo()) return S_FALSE;
  // With a single output its result goes back upstream, so a refusal there reaches the sender,
  // unlike in the tee.
  return m_owner->output().Deliver(s);
}

AcmOutput::AcmOutput(AcmWrapper* owner) : BaseOutputPin(owner, "Output"), m_owner(owner) {}

std::vector<MediaType> AcmOutput::EnumMediaTypes()
{
  MediaType mt;
  if (m_owner->input().ConnectionMediaType(&mt) != S_OK) return {};
  return {mt};
}

HRESULT AcmOutput::CheckMediaType(const MediaType& mt)
{
  MediaType in;
  if (m_owner->input().ConnectionMediaType(&in) != S_OK) return VFW_E_NOT_CONNECTED;
  // The samples pass through as they are, so the format block has to be equal too; another sample
  // rate or width would describe the data wrongly.
  return mt.majortype == in.majortype && mt.subtype == in.subtype && mt.format == in.format ? S_OK : S_FALSE;
}

} // namespace

void addSystemFilterClasses(const std::function<void(const Guid&, ClassMaker)>& add)
{
  // Each call of a maker builds a new filter, so graphs do not share pins or streaming state.
  add(CLSID_InfTee, [] { return std::make_shared<InfTee>(); });
  add(CLSID_MPEG2Demultiplexer, [] { return std::make_shared<Demux>(); });
  add(CLSID_ACMWrapper, [] { return std::make_shared<AcmWrapper>(); });
  addConverterClasses(add);
}

} // namespace fg
