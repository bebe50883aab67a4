#pragma once
// More of the system's filters, made by class id: the infinite tee
// "Infinite Pin Tee" (CLSID_InfTee: input "Input", outputs "Output1",
// "Output2", ..., a free one always there once the input is connected), the
// MPEG-2 demultiplexer (CLSID_MPEG2Demultiplexer: a program stream in,
// output pins made by its owner and fed by stream id) and the audio
// converter "ACM Wrapper" (CLSID_ACMWrapper), which passes PCM through.
#include "klcom.h"

#include <functional>
#include <map>

namespace fg {

extern const Guid CLSID_InfTee, CLSID_MPEG2Demultiplexer, CLSID_ACMWrapper;
extern const Guid IID_IMpeg2Demultiplexer, IID_IMPEG2StreamIdMap;
// An MPEG-2 program stream (MEDIATYPE_Stream), MPEG-2 video, and its format
// block.
extern const Guid MEDIASUBTYPE_MPEG2_PROGRAM, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video;

// The format block of FORMAT_MPEG2Video: a VideoInfoHeader2, then the
// profile, level and flags, and the sequence header (one word here, unused).
struct Mpeg2VideoInfo {
  VideoInfoHeader2 hdr;
  uint32_t dwStartTimeCode = 0, cbSequenceHeader = 0, dwProfile = 0, dwLevel = 0, dwFlags = 0;
  uint32_t dwSequenceHeader[1] = {};
};
static_assert(sizeof(Mpeg2VideoInfo) == 136);
constexpr uint32_t AM_MPEG2Profile_Main = 2, AM_MPEG2Level_Main = 2;

// A transport stream (MEDIATYPE_Stream), which the demultiplexer also takes,
// and the MPEG audio payload its audio pins carry.
extern const Guid MEDIASUBTYPE_MPEG2_TRANSPORT, MEDIASUBTYPE_MPEG1Payload, IID_IMPEG2PIDMap;

// What an output pin of the demultiplexer carries from a transport stream:
// the PES payload of the packet ids mapped to it.
constexpr unsigned long MEDIA_TRANSPORT_PACKET = 0, MEDIA_ELEMENTARY_STREAM = 1;
class IMPEG2PIDMap : public virtual Unknown {
public:
  // E_INVALIDARG for a packet id above 0x1FFF or one mapped already.
  virtual HRESULT MapPID(unsigned long count, const unsigned long* pids, unsigned long content) = 0;
  virtual HRESULT UnmapPID(unsigned long count, const unsigned long* pids) = 0;
  virtual HRESULT EnumPIDMap(std::vector<std::pair<unsigned long, unsigned long>>* out) = 0;
};

// Output pins of the demultiplexer, each named by its owner.
class IMpeg2Demultiplexer : public virtual Unknown {
public:
  // A new output pin offering *mt (counted in *out); E_INVALIDARG for an
  // empty or taken name or a null type.
  virtual HRESULT CreateOutputPin(const MediaType* mt, const std::string& name, IPin** out) = 0;
  // VFW_E_NOT_FOUND for an unknown name, VFW_E_WRONG_STATE while connected.
  virtual HRESULT SetOutputPinMediaType(const std::string& name, const MediaType* mt) = 0;
  virtual HRESULT DeleteOutputPin(const std::string& name) = 0;
};

// What an output pin of the demultiplexer carries: the packets of the
// stream ids mapped to it.
constexpr unsigned long MPEG2_PROGRAM_STREAM_MAP = 0, MPEG2_PROGRAM_ELEMENTARY_STREAM = 1;
struct StreamIdMapping {
  unsigned long streamId = 0, content = 0, filterValue = 0;
  int offset = 0;
};
class IMPEG2StreamIdMap : public virtual Unknown {
public:
  // content MPEG2_PROGRAM_ELEMENTARY_STREAM: the packets' payload from
  // `offset` on; filterValue a substream id of private stream 1, 0 for none.
  virtual HRESULT MapStreamId(unsigned long streamId, unsigned long content, unsigned long filterValue,
                              int offset) = 0;
  virtual HRESULT UnmapStreamId(unsigned long count, const unsigned long* streamIds) = 0;
  virtual HRESULT EnumStreamIdMap(std::vector<StreamIdMapping>* out) = 0;
};

// The packet reader of the demultiplexer: a program stream (MPEG-1 or
// MPEG-2 packs) in any pieces, each packet's payload out with its stream id
// and presentation time (90 kHz, -1 when it has none). Bytes between packets
// that are no start code are skipped.
class ProgramStreamReader {
public:
  using Packet = std::function<void(unsigned streamId, const uint8_t* payload, size_t size, int64_t pts)>;
  explicit ProgramStreamReader(Packet onPacket) : m_onPacket(std::move(onPacket)) {}
  void feed(const uint8_t* data, size_t size);
  void reset() { m_buf.clear(); }
  // Bytes skipped while looking for a start code.
  int64_t skipped() const { return m_skipped; }

private:
  // The length of the unit at the front of the buffer, 0 when it is not
  // whole yet, -1 when the front is no start code.
  long unitLength(const uint8_t* p, size_t n) const;
  void packet(const uint8_t* p, size_t n);
  Packet m_onPacket;
  std::vector<uint8_t> m_buf;
  int64_t m_skipped = 0;
};

// The packet reader of the demultiplexer on a transport stream: 188-byte
// packets in any pieces (bytes before a sync byte are skipped), the PES
// packets of the packet ids it is asked for put together, each one's payload
// out with its packet id and presentation time (90 kHz, -1 when none).
class TransportStreamReader {
public:
  using Packet = std::function<void(unsigned pid, const uint8_t* payload, size_t size, int64_t pts)>;
  using Wanted = std::function<bool(unsigned pid)>;
  TransportStreamReader(Packet onPacket, Wanted wanted) : m_onPacket(std::move(onPacket)), m_wanted(std::move(wanted)) {}
  void feed(const uint8_t* data, size_t size);
  // Hands out the packets still being put together (the stream ended).
  void end();
  void reset();
  int64_t skipped() const { return m_skipped; }
  static constexpr size_t kPacket = 188, kMaxPes = 4 << 20;

private:
  void packet(const uint8_t* p);
  void flush(unsigned pid, const std::vector<uint8_t>& pes);
  Packet m_onPacket;
  Wanted m_wanted;
  std::vector<uint8_t> m_buf;
  std::map<unsigned, std::vector<uint8_t>> m_pes;
  int64_t m_skipped = 0;
};

} // namespace fg
