// The MPEG multiplexer over libavformat's program-stream muxers, writing
// through an I/O context of ours into the file writer.
#include "klmpegmux.h"

#include "klmpegsettings.h"
#include "klmppacket.h"
#include "klmpwriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>

namespace klmpmux {

using namespace klmpstream;

namespace {

// Feeds video and audio packets to a libavformat program-stream muxer and catches its output so
// that it can be cut, patched and split before it reaches the file writer. Packets read by drain
// go through feed into libavformat; its bytes come back through written, and PackCutter turns them
// into whole packs. Plain streams write each pack at once, while DVD streams hold a VOBU until its
// length and times are known, fill in its navigation pack and then write it. init must succeed
// before packets flow, and finish ends the stream; the first failure stops further writing.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void putBe32(uint8_t* p, uint32_t v)
{
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// Where an MPEG-2 pack's packets begin, or 0 for anything else.
size_t packetsStart(const uint8_t* p, size_t n)
{
  if (n < 14 || be32(p) != 0x000001BA || (p[4] & 0xC0) != 0x40) return 0;
  // The low three bits of byte 13 count stuffing bytes: 0xF8 gives 14, 0xFA gives 16.
  return 14 + (p[13] & 7);
}

// The 14-byte pack header and 24-byte system header put the PCI packet at 38; its 6-byte header
// and 0x3D4 (980) bytes of payload end at 1024, where the DSI packet starts.
constexpr size_t kPci = 38, kDsi = 1024;
// Fields of the navigation pack the multiplexer fills in; the writer's
// fix-up does the rest (klmpnav.h).
constexpr size_t kPciLbn = 45, kPciStartPtm = 57, kPciEndPtm = 61;
constexpr size_t kDsiLbn = 1035, kDsiEndAddress = 1039, kDsiVobStartPtm = 1075;

} // namespace

bool IsNavPack(const uint8_t* p, size_t n)
{
  // Stuffing would shift the fixed offsets, so only a pack header of exactly 14 bytes qualifies.
  if (n < kDvdPack || packetsStart(p, n) != 14) return false;
  if (be32(p + 14) != 0x000001BB || be16(p + 18) != 18) return false;
  return be32(p + kPci) == 0x000001BF && be16(p + kPci + 4) == 0x3D4 && p[kPci + 6] == 0 &&
         be32(p + kDsi) == 0x000001BF && be16(p + kDsi + 4) == 0x3FA && p[kDsi + 6] == 1;
}

int64_t FirstVideoPts(const uint8_t* p, size_t n)
{
  size_t o = packetsStart(p, n);
  if (!o) return -1;
  while (o + 6 <= n) {
    if (p[o] != 0 || p[o + 1] != 0 || p[o + 2] != 1) return -1;
    const uint8_t id = p[o + 3];
    if (id == 0xB9 || id == 0xBA) return -1; // end code or next pack
    const size_t length = be16(p + o + 4);
    // Length 8 covers the three header bytes and five time bytes, and o + 14 keeps those five
    // inside the buffer. A video packet without a time is passed over, not treated as the end.
    if ((id & 0xF0) == 0xE0 && length >= 8 && o + 14 <= n && (p[o + 6] & 0xC0) == 0x80 && (p[o + 7] & 0x80)) {
      const uint8_t* t = p + o + 9;
      // Drops the marker bits from the 33-bit time: bytes 21 00 05 BF 21 (hex) give 65536 + 24448
      // + 16 = 90000, one second.
      return int64_t(t[0] >> 1 & 7) << 30 | int64_t(t[1]) << 22 | int64_t(t[2] >> 1) << 15 | int64_t(t[3]) << 7 |
             int64_t(t[4] >> 1);
    }
    o += 6 + length;
  }
  return -1;
}

void PackCutter::add(const uint8_t* data, size_t n, const std::function<void(const uint8_t*, size_t)>& pack)
{
  // Whole packs straight from the data when nothing waits; the rest waits.
  if (!pending.empty()) {
    // With size 2048, 2000 bytes waiting and 3000 new, 48 complete the first pack, 2048 pass
    // straight through and 904 wait. The callback's pointers are good only during its call.
    const size_t take = std::min(n, size - pending.size());
    pending.insert(pending.end(), data, data + take);
    data += take, n -= take;
    if (pending.size() < size) return;
    pack(pending.data(), size);
    pending.clear();
  }
  for (; n >= size; data += size, n -= size) pack(data, size);
  pending.assign(data, data + n);
}

struct Mux::Impl final : Pump {
  Report* report = nullptr;
  int32_t kind = 0;
  size_t packSize = 2048;
  uint64_t splitBytes = 0;

  Bitstream* file = nullptr;
  Bitstream* audio = nullptr;
  Bitstream* video = nullptr;
  AVFormatContext* fmt = nullptr;
  AVIOContext* io = nullptr;
  AVStream* videoStream = nullptr;
  AVStream* audioStream = nullptr;
  bool started = false, failed = false, finished = false;
  std::vector<uint8_t> data;
  PackCutter cutter{2048};
  uint64_t pieceBytes = 0;

  // DVD: the GOPs fed, in decode order, and the VOBU held until the next
  // navigation pack shows where it ends.
  struct Gop {
    int64_t start = 0, end = 0;
  };
  // Matched by position with the navigation packs: entry i belongs to pack i + 1, which relies on
  // the muxer writing one per GOP.
  std::vector<Gop> gops;
  int64_t firstFedPts = -1;  // the first video packet's time as fed
  int64_t firstPesPts = -1;  // and as the muxer wrote it
  std::vector<uint8_t> held;
  size_t vobus = 0;          // navigation packs seen
  bool pieceStarted = false;
  uint32_t pieceStartPtm = 0;

  bool dvd() const { return kind == klmpegset::kMuxDvd; }

  ~Impl()
  {
    // The global pump pointer must not outlive this object.
    if (CurrentPump() == this) CurrentPump() = nullptr;
    if (io) {
      // avio_context_free leaves the buffer alone, and libavformat may have replaced the one from
      // init, so io->buffer is what gets freed.
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    avformat_free_context(fmt);
  }

  void fail(const char* text)
  {
    // Reports only the first failure; the flag is never cleared, so every later pack is refused.
    if (!failed) report->error("%s", text);
    failed = true;
  }

  bool put(const uint8_t* p, size_t n)
  {
    if (failed) return false;
    if (n && file->write(p, n) != n) {
      fail("MPEG multiplexer: the output file could not be written");
      return false;
    }
    pieceBytes += n;
    return true;
  }

  // The next piece, when this one would grow past the split size.
  void splitBefore(size_t n)
  {
    // Splits fall only between packs or whole VOBUs. A limit of 1048576 takes 512 packs of 2048
    // exactly and the next one opens a new piece; an empty piece accepts even an oversized item,
    // since splitting again would not help.
    if (!splitBytes || pieceBytes == 0 || pieceBytes + n <= splitBytes) return;
    if (file->control(kCtlSplit, nullptr, 0) != 0) {
      fail("MPEG multiplexer: the next continuation file could not be opened");
      return;
    }
    pieceBytes = 0;
    pieceStarted = false;
  }

  void plainPack(const uint8_t* p, size_t n)
  {
    splitBefore(n);
    put(p, n);
  }

  void emitVobu()
  {
    if (held.empty()) return;
    // Has to come before the sector is worked out, since a split sets pieceBytes back to zero.
    splitBefore(held.size());
    if (failed) return;
    const uint32_t sector = uint32_t(pieceBytes / kDvdPack);
    // Held data implies a navigation pack was seen, so vobus is at least 1 here.
    const size_t index = vobus - 1;
    // The muxer may shift times: with 0 fed and 45000 written, a GOP from 0 to 45045 is recorded
    // as 45000 to 90045.
    const int64_t offset = firstPesPts >= 0 && firstFedPts >= 0 ? firstPesPts - firstFedPts : 0;
    const Gop g = index < gops.size() ? gops[index] : Gop{};
    const uint32_t start = uint32_t(g.start + offset), end = uint32_t(g.end + offset);
    if (!pieceStarted) pieceStartPtm = start, pieceStarted = true;
    uint8_t* nav = held.data();
    putBe32(nav + kPciLbn, sector);
    putBe32(nav + kPciStartPtm, start);
    putBe32(nav + kPciEndPtm, end);
    putBe32(nav + kDsiLbn, sector);
    // Last sector relative to the navigation pack: 10 packs give 9. Rounding up counts a short
    // tail added by finish as a sector.
    putBe32(nav + kDsiEndAddress, uint32_t((held.size() + kDvdPack - 1) / kDvdPack - 1));
    putBe32(nav + kDsiVobStartPtm, pieceStartPtm);
    const uint32_t pack[2] = {sector, end - start};
    file->control(kCtlRecordPack, const_cast<uint32_t*>(pack), sizeof pack);
    put(held.data(), held.size());
    uint32_t value = end;
    file->control(kCtlPieceValue, &value, sizeof value);
    held.clear();
  }

  void dvdPack(const uint8_t* p, size_t n)
  {
    if (firstPesPts < 0) firstPesPts = FirstVideoPts(p, n);
    if (IsNavPack(p, n)) {
      // The held VOBU must be emitted before vobus moves on, because emitVobu finds its GOP from
      // that count.
      emitVobu();
      ++vobus;
      held.assign(p, p + n);
    } else if (!held.empty()) {
      held.insert(held.end(), p, p + n);
    } else {
      plainPack(p, n);
    }
  }

  void pack(const uint8_t* p, size_t n)
  {
    if (failed) return;
    if (dvd()) dvdPack(p, n);
    else plainPack(p, n);
  }

  static int written(void* opaque, uint8_t* buf, int size)
  {
    auto* self = static_cast<Impl*>(opaque);
    if (self->failed) return AVERROR(EIO);
    // libavformat's write sizes need not match packs, so the cutter regroups them; a failure
    // inside pack shows up in the flag tested next.
    self->cutter.add(buf, size_t(size), [self](const uint8_t* p, size_t n) { self->pack(p, n); });
    return self->failed ? AVERROR(EIO) : size;
  }

  bool feed(AVStream* st, const PacketHeader& h)
  {
    if (st == videoStream && dvd()) {
      if (firstFedPts < 0) firstFedPts = h.pts;
      // The empty test keeps gops.back() valid when the stream does not begin with a key packet.
      if ((h.flags & kPacketKey) || gops.empty()) gops.push_back({h.pts, h.pts + h.duration});
      Gop& g = gops.back();
      // Packets come in decode order, so a later one can be shown earlier: a key at 9009 lasting
      // 3003, then one at 3003, gives 3003 to 12012.
      g.start = std::min(g.start, h.pts);
      g.end = std::max(g.end, h.pts + h.duration);
    }
    AVPacket* pkt = av_packet_alloc();
    if (!pkt || av_new_packet(pkt, int(data.size())) < 0) {
      av_packet_free(&pkt);
      fail("MPEG multiplexer: no memory for a packet");
      return false;
    }
    // A copy is needed because data is refilled by the next ReadPacket, while libavformat may
    // queue the packet for interleaving.
    std::memcpy(pkt->data, data.data(), data.size());
    const AVRational k90{1, 90000};
    // The 1/90000 set in addStream is only a request that avformat_write_header may change, so
    // times are converted to the stream's actual base.
    pkt->pts = av_rescale_q(h.pts, k90, st->time_base);
    pkt->dts = av_rescale_q(h.dts, k90, st->time_base);
    pkt->duration = av_rescale_q(h.duration, k90, st->time_base);
    pkt->stream_index = st->index;
    if (h.flags & kPacketKey) pkt->flags |= AV_PKT_FLAG_KEY;
    // Takes over the packet's data even on failure, which leaves only the empty shell to free.
    const int r = av_interleaved_write_frame(fmt, pkt);
    av_packet_free(&pkt);
    if (r < 0) fail("MPEG multiplexer: a packet could not be written");
    return !failed;
  }

  bool drainOne(Bitstream* in, AVStream* st)
  {
    PacketHeader h;
    while (!failed && in && ReadPacket(in, &h, &data))
      if (!(h.flags & kPacketFormat) && !feed(st, h)) return false;
    return !failed;
  }

  bool drain() override
  {
    if (!started || failed) return !failed;
    return drainOne(video, videoStream) && drainOne(audio, audioStream);
  }

  AVStream* addStream(const StreamFormat& f)
  {
    AVStream* st = avformat_new_stream(fmt, nullptr);
    if (!st) return nullptr;
    AVCodecParameters* c = st->codecpar;
    st->time_base = AVRational{1, 90000};
    c->bit_rate = f.bitRate;
    switch (f.codec) {
    case kCodecMpeg1Video:
    case kCodecMpeg2Video:
      c->codec_type = AVMEDIA_TYPE_VIDEO;
      c->codec_id = f.codec == kCodecMpeg1Video ? AV_CODEC_ID_MPEG1VIDEO : AV_CODEC_ID_MPEG2VIDEO;
      c->width = int(f.width);
      c->height = int(f.height);
      st->avg_frame_rate = AVRational{int(f.rateNum), int(f.rateDen ? f.rateDen : 1)};
      if (f.bufferSize) {
        // The muxer sizes its video buffer from the decoder buffer.
        if (auto* props = reinterpret_cast<AVCPBProperties*>(
                av_stream_new_side_data(st, AV_PKT_DATA_CPB_PROPERTIES, sizeof(AVCPBProperties)))) {
          *props = {};
          props->max_bitrate = f.bitRate;
          props->buffer_size = f.bufferSize;
        }
      }
      return st;
    case kCodecMp2:
    case kCodecPcmDvd:
      c->codec_type = AVMEDIA_TYPE_AUDIO;
      c->codec_id = f.codec == kCodecMp2 ? AV_CODEC_ID_MP2 : AV_CODEC_ID_PCM_DVD;
      c->sample_rate = int(f.rateNum);
      av_channel_layout_default(&c->ch_layout, int(f.channels));
      if (f.codec == kCodecPcmDvd) c->bits_per_coded_sample = 16;
      c->frame_size = f.codec == kCodecMp2 ? 1152 : 0;
      return st;
    default:
      return nullptr;
    }
  }

  bool readFormat(Bitstream* in, StreamFormat* f)
  {
    PacketHeader h;
    // Consumes one packet, so the format has to be the first thing in each stream.
    return in && ReadPacket(in, &h, &data) && (h.flags & kPacketFormat) && ParseFormat(data, f);
  }
};

Mux::Mux(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}
Mux::~Mux() = default;

std::unique_ptr<Mux> Mux::create(Report* report, const uint8_t* record)
{
  static Report dropped;
  auto d = std::make_unique<Impl>();
  d->report = report ? report : &dropped;
  // The record's fields, at their offsets from the record's start.
  auto field = [record](int at) { return klmpegset::GetInt(record, at - klmpegset::kMuxRecord); };
  d->kind = field(klmpegset::kMuxKind);
  const int32_t packSize = field(klmpegset::kMuxPackSize);
  const int32_t split = field(klmpegset::kMuxSplitSize);
  if (d->kind < klmpegset::kMuxMpeg1System || d->kind > klmpegset::kMuxDvd) {
    d->report->error("MPEG multiplexer: unknown stream kind %d", int(d->kind));
    return nullptr;
  }
  if (packSize != 2048 && packSize != 2324) {
    d->report->error("MPEG multiplexer: pack size %d not supported", int(packSize));
    return nullptr;
  }
  if (d->kind == klmpegset::kMuxDvd && packSize != 2048) {
    d->report->error("MPEG multiplexer: DVD packs are 2048 bytes");
    return nullptr;
  }
  if (split < 0 || split > klmpegset::kMaxSplitSize) {
    d->report->error("MPEG multiplexer: split size %d MB not supported", int(split));
    return nullptr;
  }
  d->packSize = size_t(packSize);
  // Megabytes to bytes, widened first: 4096 << 20 is 2^32, too large for 32 bits.
  d->splitBytes = uint64_t(split) << 20;
  d->cutter = PackCutter(d->packSize);
  return std::unique_ptr<Mux>(new Mux(std::move(d)));
}

int Mux::init(Bitstream* file, Bitstream* audio, Bitstream* video)
{
  Impl& m = *d;
  if (m.started || !file || !file->writable() || !video) {
    m.fail("MPEG multiplexer: streams missing");
    return -1;
  }
  StreamFormat vf, af;
  if (!m.readFormat(video, &vf) || (audio && !m.readFormat(audio, &af))) {
    m.fail("MPEG multiplexer: a stream without its format");
    return -1;
  }
  const bool disc = m.packSize == 2324;
  const char* name = m.kind == klmpegset::kMuxMpeg1System ? (disc ? "vcd" : "mpeg")
                     : m.kind == klmpegset::kMuxMpeg2Program ? (disc ? "svcd" : "vob")
                                                             : "dvd";
  if (avformat_alloc_output_context2(&m.fmt, nullptr, name, nullptr) < 0 || !m.fmt) {
    m.fail("MPEG multiplexer: the muxer is missing");
    return -1;
  }
  auto* buffer = static_cast<uint8_t*>(av_malloc(m.packSize));
  m.io = buffer ? avio_alloc_context(buffer, int(m.packSize), 1, &m, nullptr, &Impl::written, nullptr) : nullptr;
  if (!m.io) {
    // The context never took the buffer, so it is still ours to free; av_free accepts null.
    av_free(buffer);
    m.fail("MPEG multiplexer: no memory");
    return -1;
  }
  m.fmt->pb = m.io;
  m.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Set before the header is written, because any pack that comes back through written needs the
  // file.
  m.file = file;
  m.video = video;
  m.audio = audio;
  m.videoStream = m.addStream(vf);
  m.audioStream = audio ? m.addStream(af) : nullptr;
  if (!m.videoStream || (audio && !m.audioStream)) {
    m.fail("MPEG multiplexer: a stream it cannot carry");
    return -1;
  }
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "packet_size", int64_t(m.packSize), 0);
  if (m.kind == klmpegset::kMuxDvd) av_dict_set_int(&options, "muxrate", 10080000, 0);
  else if (std::strcmp(name, "vcd") == 0) av_dict_set_int(&options, "muxrate", 1411200, 0);
  const int r = avformat_write_header(m.fmt, &options);
  av_dict_free(&options);
  if (r < 0) {
    m.fail("MPEG multiplexer: the streams do not fit the stream kind");
    return -1;
  }
  if (m.dvd()) file->control(kCtlRecordStart, nullptr, 0);
  m.started = true;
  CurrentPump() = &m;
  return m.drain() ? 0 : -1;
}

void Mux::finish(int)
{
  Impl& m = *d;
  if (m.finished) return;
  m.finished = true;
  if (CurrentPump() == &m) CurrentPump() = nullptr;
  if (!m.started) return;
  // An aborted stream is ended as well: what was written stays readable.
  m.drainOne(m.video, m.videoStream);
  m.drainOne(m.audio, m.audioStream);
  // The trailer releases packets still queued for interleaving, and avio_flush pushes the last
  // buffered bytes into the cutter; only then is the tail complete.
  if (av_write_trailer(m.fmt) < 0) m.fail("MPEG multiplexer: the stream could not be ended");
  avio_flush(m.io);
  if (m.failed) return;
  const std::vector<uint8_t> tail = m.cutter.tail();
  m.cutter.clearTail();
  // No navigation pack follows the last VOBU, so it is emitted here, with any short tail attached.
  if (m.dvd() && !m.held.empty()) {
    m.held.insert(m.held.end(), tail.begin(), tail.end());
    m.emitVobu();
  } else if (!tail.empty()) {
    m.plainPack(tail.data(), tail.size());
  }
  if (m.dvd()) {
    const uint32_t end[3] = {0, 0, 0};
    m.file->control(kCtlVobuEnd, const_cast<uint32_t*>(end), sizeof end);
  }
}

} // namespace klmpmux
