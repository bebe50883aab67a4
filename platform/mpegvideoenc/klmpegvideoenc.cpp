// The MPEG video encoder over libavcodec's mpeg1video and mpeg2video, rows
// converted through libswscale. The caller's rows go through the pixel
// scaler's padded scratch pictures: libswscale reads whole blocks of pixels
// past a row's end and past the last row, and a caller's picture ends where
// its pixels end.
#include "klmpegvideoenc.h"

#include "klmpegsettings.h"
#include "klmppacket.h"
#include "klpixelscale.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace klmpvenc {

namespace ms = klmpegset;
using namespace klmpstream;

namespace {

// The frame rates an MPEG sequence header can carry.
constexpr AVRational kMpegRates[] = {{24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1},
                                     {50, 1},       {60000, 1001}, {60, 1}};

// Measures the plain difference from each table entry. The test is strict, so a tie keeps the
// earlier one. For 29.5 the distance to 30000/1001 (29.970) is 0.470 and to 30 it is 0.5, so
// 30000/1001 wins.
AVRational nearestRate(double fps)
{
  // Starts at 25 because a NaN would compare less with nothing and leave this value; create()
  // turns a NaN away before it gets here.
  AVRational best = kMpegRates[2];
  double distance = INFINITY;
  for (AVRational r : kMpegRates) {
    const double d = std::fabs(av_q2d(r) - fps);
    if (d < distance) distance = d, best = r;
  }
  return best;
}

// MPEG-1 pel aspect ratios (height over width of a pel) by aspect code.
constexpr double kPelAspect[] = {1.0,    0.6735, 0.7031, 0.7615, 0.8055, 0.8437, 0.8935,
                                 0.9157, 0.9815, 1.0255, 1.0695, 1.0950, 1.1575, 1.2015};

AVRational sampleAspect(int32_t type, int32_t code, int width, int height)
{
  // The table holds height over width while libavcodec wants width over height, hence the inverse:
  // code 8 gives 1 / 0.9157, about 1.092. Codes outside the table mean square pels.
  if (type == ms::kMpeg1 || type == ms::kVcd) {
    if (code < 1 || code > 14) return {1, 1};
    return av_d2q(1.0 / kPelAspect[code - 1], 10000);
  }
  // MPEG-2 codes name the display aspect.
  AVRational display;
  switch (code) {
  case 2: display = {4, 3}; break;
  case 3: display = {16, 9}; break;
  case 4: display = {221, 100}; break;
  default: return {1, 1};
  }
  // A display aspect is the pel aspect times width over height, so the pel aspect is the display
  // aspect times height over width. For 4:3 at 720 x 576 that is 2304/2160, or 16:15.
  return av_mul_q(display, AVRational{height, width});
}

// libswscale's vector paths: the exact rounding and chroma taken from every
// column cost more than the encoding and change the pictures by less than
// the encoder does. RGB rows of an odd width are the exception: their chroma
// would be taken from pairs of pixels, the last pair made up with a pixel
// past the row's end, which colours the picture's right edge.
int scaleFlags(AVPixelFormat from, int width)
{
  const bool rgb = from == AV_PIX_FMT_BGRA || from == AV_PIX_FMT_BGR24;
  return SWS_BICUBIC | (rgb && width % 2 ? SWS_FULL_CHR_H_INP : 0);
}

// A packet without a time gets 0. With a time base of 1/25, time 3 becomes 3 * 3600 = 10800; with
// 1001/30000 one frame is 3003.
int64_t to90k(int64_t v, AVRational tb) { return v == AV_NOPTS_VALUE ? 0 : av_rescale_q(v, tb, AVRational{1, 90000}); }

} // namespace

// Carries one picture from convert() to encodeConverted(), together with the outcome. A failure is
// only noted here and reported later by encodeConverted(), so that a converting thread never
// writes to the encoder's report. The scaler context and scratch pictures are its own for the same
// reason.
struct Planes::Impl {
  enum Fail { kNone, kFormat, kSize, kMemory };
  // May be null when memory is short; writable() tests it, and convert() then notes kMemory.
  AVFrame* frame = av_frame_alloc();
  SwsContext* sws = nullptr;
  pixelscale::PaddedScale padded;
  // What the last turn left: nothing turned yet reads as a frame of no size.
  Fail fail = kSize;
  // The format and size as the caller gave them, kept for the error texts of encodeConverted().
  uint32_t fourcc = 0;
  int width = 0, height = 0;

  ~Impl()
  {
    // Both calls accept null. Freeing the frame drops only this reference to the pixels, so a
    // frame the encoder still holds stays valid.
    sws_freeContext(sws);
    av_frame_free(&frame);
  }
  // Planes of that size that no encoder still reads: new ones while the
  // encoder holds the last frame turned here.
  bool writable(int w, int h)
  {
    if (!frame) return false;
    // A frame counts as writable only while nobody else holds a reference to its buffer. Writing
    // into a shared one would change a picture that the encoder keeps for later, such as one
    // waiting for its B frames.
    if (frame->buf[0] && frame->width == w && frame->height == h && av_frame_is_writable(frame)) return true;
    // Unreferencing also resets the frame's fields, so format and size must be set again before a
    // buffer is asked for.
    av_frame_unref(frame);
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = w;
    frame->height = h;
    return av_frame_get_buffer(frame, 0) >= 0;
  }
};

Planes::Planes() : d(std::make_unique<Impl>()) {}
Planes::~Planes() = default;

// The state of one stream. create() fills it, setOutput() must follow before any frame is taken,
// and finish() or abandon() closes it. Once finished or failed is set, frames are refused without
// a new text.
struct Encoder::Impl {
  Report* report = nullptr;
  int32_t type = 0;
  AVCodecContext* ctx = nullptr;
  // encodeFrame()'s picture, reused from frame to frame; encode() and encodeConverted() use the
  // frame inside a Planes instead.
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* sws = nullptr;      // encodeFrame's
  pixelscale::PaddedScale padded; // encodeFrame's
  Planes own;                     // encode()'s
  int width = 0, height = 0; // the encoder's, fixed when it opens
  // Borrowed, not owned: the stream has to outlive the last call that writes, which is finish().
  Bitstream* out = nullptr;
  bool framed = false;
  bool interlaced = false, topFirst = false;
  // Also the time of the next frame, since the time base is one frame, and its position when
  // encodeFrame() works out GOP starts.
  int64_t next = 0; // frames sent
  bool finished = false;
  bool failed = false;
  Tuning tuning;
  std::vector<uint8_t> lineBuffer; // the line filter's rows

  ~Impl()
  {
    // Nothing is drained here, so frames still inside the encoder are lost unless finish() ran
    // before.
    sws_freeContext(sws);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }

  bool writePacket()
  {
    // An elementary stream is just the packets' bytes one after another. A short write counts as a
    // failure, as the stream would have a hole.
    if (!framed) {
      if (out->write(packet->data, size_t(packet->size)) != size_t(packet->size)) {
        report->error("MPEG video: the stream could not be written");
        return false;
      }
      return true;
    }
    PacketHeader h;
    h.size = uint32_t(packet->size);
    h.flags = (packet->flags & AV_PKT_FLAG_KEY) ? uint32_t(kPacketKey) : 0u;
    h.pts = to90k(packet->pts, ctx->time_base);
    h.dts = to90k(packet->dts, ctx->time_base);
    // Each packet lasts one frame, one tick of the time base: 3600 at 25 frames a second.
    h.duration = av_rescale_q(1, ctx->time_base, AVRational{1, 90000});
    if (!WritePacket(out, h, packet->data)) {
      report->error("MPEG video: the multiplexer took no more data");
      return false;
    }
    return true;
  }

  // Sends a frame (null: the end) and writes what comes out.
  bool send(AVFrame* f)
  {
    // The loop below empties the encoder after every frame, so it has room for the next one and
    // any negative result here is a real error.
    if (avcodec_send_frame(ctx, f) < 0) {
      report->error("MPEG video: a frame could not be encoded");
      return false;
    }
    for (;;) {
      const int r = avcodec_receive_packet(ctx, packet);
      // EAGAIN means the encoder wants more frames first, which is normal while it holds some back
      // for B frames; EOF comes after the null frame. Neither is a failure, and one call may write
      // no packet or several.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) {
        report->error("MPEG video: a frame could not be encoded");
        return false;
      }
      const bool ok = writePacket();
      // Released before the result is looked at, so the packet is also empty after a failed write.
      av_packet_unref(packet);
      if (!ok) return false;
    }
  }
};

Encoder::Encoder(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}
Encoder::~Encoder() = default;

std::unique_ptr<Encoder> Encoder::create(Report* report, const uint8_t* block)
{
  return create(report, block, Tuning{});
}

// Checks the record, fills the codec context, opens it and allocates encodeFrame()'s picture. Any
// early return frees whatever was made so far through Impl's destructor. Bit rates, GOP length and
// anchor distance out of range are corrected quietly, while type, size and frame rate out of range
// are refused.
std::unique_ptr<Encoder> Encoder::create(Report* report, const uint8_t* block, const Tuning& tuning)
{
  // Takes the texts when the caller passes no report, so that d->report is never null and needs no
  // test later.
  static Report dropped;
  auto d = std::make_unique<Impl>();
  d->report = report ? report : &dropped;
  const int32_t type = ms::GetInt(block, ms::kType);
  if (type < ms::kMpeg1 || type > ms::kDvd) {
    d->report->error("MPEG video: unknown MPEG type %d", int(type));
    return nullptr;
  }
  d->type = type;
  const bool mpeg1 = type == ms::kMpeg1 || type == ms::kVcd;
  const int width = ms::GetInt(block, ms::kWidth), height = ms::GetInt(block, ms::kHeight);
  // 4:2:0 pictures need an even size; an MPEG-1 sequence header holds 12 bits.
  if (width < 16 || height < 16 || width > 4095 || height > 4095 || width % 2 || height % 2) {
    d->report->error("MPEG video: frame size %d x %d not supported", int(width), int(height));
    return nullptr;
  }
  const double fps = tuning.frameRate > 0 ? tuning.frameRate : ms::GetDouble(block, ms::kFrameRate);
  // Written as a negated range so that NaN fails too. The range is a little wider than the rate
  // table: 23 is encoded as 24000/1001 and 61 as 60.
  if (!(fps >= 23 && fps <= 61)) {
    d->report->error("MPEG video: frame rate %.3f not supported", fps);
    return nullptr;
  }
  const AVCodec* codec = avcodec_find_encoder(mpeg1 ? AV_CODEC_ID_MPEG1VIDEO : AV_CODEC_ID_MPEG2VIDEO);
  d->ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  d->frame = av_frame_alloc();
  d->packet = av_packet_alloc();
  if (!d->ctx || !d->frame || !d->packet) {
    d->report->error("Can't allocate MPEG Video encoder");
    return nullptr;
  }
  AVCodecContext* c = d->ctx;
  const AVRational rate = nearestRate(fps);
  c->width = width;
  c->height = height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->framerate = rate;
  // One tick per frame, which lets the plain frame counter serve as the time.
  c->time_base = av_inv_q(rate);
  c->sample_aspect_ratio = sampleAspect(type, ms::GetInt(block, ms::kAspect), width, height);
  c->gop_size = std::clamp(ms::GetInt(block, ms::kGopLength), 1, ms::kMaxGopLength);
  c->max_b_frames = std::clamp(ms::GetInt(block, ms::kAnchorDistance), 1, ms::kMaxAnchorDistance) - 1;
  // B frames must fit within the GOP: with a GOP length of 1 and an anchor distance of 3, two B
  // frames are cut to none.
  if (c->max_b_frames >= c->gop_size) c->max_b_frames = c->gop_size - 1;

  const ms::BitRateLimits limits = ms::VideoBitRates(type);
  double bitRate = ms::GetDouble(block, ms::kBitRate);
  // The average rate replaces the record's bit rate only for a variable rate and only when it lies
  // within the type's limits; otherwise the bit rate stands.
  if (tuning.averageRate && ms::GetInt(block, ms::kRateControl) != 1) {
    const double average = ms::GetDouble(block, ms::kAverageBitRate);
    if (average >= limits.minimum && average <= limits.maximum) bitRate = average;
  }
  // The negation also catches NaN, so a useless rate falls back to the type's standard one.
  if (!(bitRate >= limits.minimum && bitRate <= limits.maximum)) bitRate = limits.standard;
  const bool constant = ms::GetInt(block, ms::kRateControl) == 1;
  double maxRate = constant ? bitRate : ms::GetDouble(block, ms::kMaxBitRate);
  // A peak below the bit rate, above the type's limit or NaN is replaced by the type's maximum.
  // The peak is thus never lower than the bit rate, which the rate control needs.
  if (!(maxRate >= bitRate && maxRate <= limits.maximum)) maxRate = std::max(bitRate, double(limits.maximum));
  c->bit_rate = int64_t(bitRate);
  c->rc_max_rate = int64_t(maxRate);
  if (constant) c->rc_min_rate = int64_t(bitRate);
  // The decoder buffers of the disc formats; the free types get one that
  // holds a fifth of a second at the highest rate.
  int bufferSize = type == ms::kVcd ? 327680 : type == ms::kMpeg1 ? 327680 : 1835008;
  // The format's own buffer is the lower bound. An MPEG-2 peak of 15000000 gives 3000000 bits,
  // while 4000000 would give 800000 and is raised to 1835008. The upper bound is 16760832.
  if (type == ms::kMpeg1 || type == ms::kMpeg2)
    bufferSize = std::clamp(int(maxRate / 5), bufferSize, 1023 * 16384);
  c->rc_buffer_size = bufferSize;
  c->rc_initial_buffer_occupancy = bufferSize * 3 / 4;

  // Field words: 508 says progressive frames, 440 the top field first.
  d->interlaced = !mpeg1 && ms::GetInt(block, 508) == 0;
  // Has an effect only on interlaced streams; the uses below and in the encoding methods test
  // interlaced first.
  d->topFirst = ms::GetInt(block, 440) == 1;
  if (d->interlaced) {
    c->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
    c->field_order = d->topFirst ? AV_FIELD_TT : AV_FIELD_BB;
  } else {
    c->field_order = AV_FIELD_PROGRESSIVE;
  }
  c->thread_count = 1;
  d->tuning = tuning;
  if (tuning.motionRange > 0) c->me_range = std::min(tuning.motionRange, 1024);
  // A level of 0 turns the motion search off. Higher levels widen the search diamond in steps of
  // 32: level 17 gives size 1, level 64 gives 3 and level 127 gives 4. A negative level leaves the
  // codec's defaults.
  if (tuning.searchLevel == 0) {
    // The option belongs to the codec's private part, not to the context itself, so the search has
    // to go into the children.
    av_opt_set(c, "motion_est", "zero", AV_OPT_SEARCH_CHILDREN);
  } else if (tuning.searchLevel > 0) {
    av_opt_set(c, "motion_est", "epzs", AV_OPT_SEARCH_CHILDREN);
    c->dia_size = 1 + std::min(tuning.searchLevel, 127) / 32;
  }
  if (!tuning.halfPel) c->me_subpel_quality = 1;
  if (tuning.noiseReduction > 0) av_opt_set_int(c, "noise_reduction", tuning.noiseReduction, AV_OPT_SEARCH_CHILDREN);
  // Interval 1 closes every GOP and can be fixed here. Larger intervals are switched from frame to
  // frame in encodeFrame().
  if (tuning.closedGopInterval == 1) c->flags |= AV_CODEC_FLAG_CLOSED_GOP;
  // Scene cuts would put I frames where the GOP length does not.
  if (tuning.fixedGop) av_opt_set_int(c, "sc_threshold", 1000000000, AV_OPT_SEARCH_CHILDREN);
  // The settings above have to be in place by now, as the codec reads them while it opens.
  if (avcodec_open2(c, codec, nullptr) < 0) {
    d->report->error("MPEG video: the encoder refused its settings");
    return nullptr;
  }
  // convert() may run on other threads while the encoder works, so it reads the size from these
  // copies and not from the codec context.
  d->width = width;
  d->height = height;
  d->frame->format = c->pix_fmt;
  d->frame->width = width;
  d->frame->height = height;
  if (av_frame_get_buffer(d->frame, 0) < 0) {
    d->report->error("Can't allocate MPEG Video encoder");
    return nullptr;
  }
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<Encoder>(new Encoder(std::move(d)));
}

// Must succeed before the first frame. For framed output it writes the stream's format at once, so
// that the format comes ahead of every packet.
int Encoder::setOutput(Bitstream* out, uint32_t options)
{
  if (!out || !out->writable()) {
    d->report->error("MPEG video: no output stream");
    return -1;
  }
  d->out = out;
  d->framed = options & kFramedPackets;
  if (!d->framed) return 0;
  StreamFormat f;
  f.codec = mpeg2() ? kCodecMpeg2Video : kCodecMpeg1Video;
  f.rateNum = uint32_t(d->ctx->framerate.num);
  f.rateDen = uint32_t(d->ctx->framerate.den);
  // Announces the peak, not the average: a stream averaging 4000000 with peaks of 8000000 is
  // described as 8000000.
  f.bitRate = uint32_t(std::max(d->ctx->bit_rate, d->ctx->rc_max_rate));
  f.width = uint32_t(d->ctx->width);
  f.height = uint32_t(d->ctx->height);
  f.bufferSize = uint32_t(d->ctx->rc_buffer_size);
  if (!WriteFormat(out, f)) {
    d->report->error("MPEG video: no room for the stream's format");
    return -1;
  }
  return 0;
}

void Encoder::convert(Planes& planes, const uint8_t* rows, ptrdiff_t pitch, int width, int height,
                      uint32_t fourcc) const
{
  Planes::Impl& p = *planes.d;
  p.fourcc = fourcc;
  p.width = width;
  p.height = height;
  AVPixelFormat from;
  int bytes;
  if (fourcc == kBGR4) from = AV_PIX_FMT_BGRA, bytes = 4;
  else if (fourcc == kBGR3) from = AV_PIX_FMT_BGR24, bytes = 3;
  else {
    p.fail = Planes::Impl::kFormat;
    return;
  }
  // A negative pitch is allowed for bottom-up pictures, so its size is what counts: 1920 pixels of
  // 4 bytes need at least 7680. The upper bound is there because libswscale takes strides as int.
  if (!rows || width <= 0 || height <= 0 || std::abs(pitch) < ptrdiff_t(width) * bytes || std::abs(pitch) > INT32_MAX) {
    p.fail = Planes::Impl::kSize;
    return;
  }
  // Keeps the context while size, format and flags stay the same and builds a new one when they
  // change, so frames of changing sizes work but cost more.
  p.sws = sws_getCachedContext(p.sws, width, height, from, d->width, d->height, AV_PIX_FMT_YUV420P,
                               scaleFlags(from, width), nullptr, nullptr, nullptr);
  if (!p.sws || !p.writable(d->width, d->height)) {
    p.fail = Planes::Impl::kMemory;
    return;
  }
  const uint8_t* src[4] = {rows, nullptr, nullptr, nullptr};
  const int stride[4] = {int(pitch), 0, 0, 0};
  if (!p.padded.run(p.sws, from, width, height, src, stride, AV_PIX_FMT_YUV420P, d->width, d->height, p.frame->data,
                    p.frame->linesize)) {
    p.fail = Planes::Impl::kMemory;
    return;
  }
  // Set last, so the planes read as usable only after the whole turn succeeded.
  p.fail = Planes::Impl::kNone;
}

// Frames are numbered in the order of these calls, whatever order convert() finished them in. The
// calls belong on the encoder's thread.
int Encoder::encodeConverted(Planes& planes)
{
  if (!d->out || d->finished || d->failed) return -1;
  Planes::Impl& p = *planes.d;
  switch (p.fail) {
  case Planes::Impl::kNone: break;
  case Planes::Impl::kFormat:
    d->report->error("MPEG video: pixel format 0x%08X not supported", unsigned(p.fourcc));
    return -1;
  case Planes::Impl::kSize:
    d->report->error("MPEG video: a frame of %d x %d pixels cannot be encoded", p.width, p.height);
    return -1;
  case Planes::Impl::kMemory: d->report->error("MPEG video: no memory for a frame"); return -1;
  }
  // Counted only after the checks, so a frame that could not be converted leaves no gap in the
  // times.
  p.frame->pts = d->next++;
  p.frame->interlaced_frame = d->interlaced;
  p.frame->top_field_first = d->interlaced && d->topFirst;
  if (!d->send(p.frame)) {
    // After a failed send or write the stream cannot be continued, so later frames are refused and
    // finish() sends nothing more.
    d->failed = true;
    return -1;
  }
  return 0;
}

int Encoder::encode(int64_t, int, const uint8_t* rows, ptrdiff_t pitch, int width, int height, uint32_t fourcc)
{
  // encodeConverted() tests the same, but testing here saves scaling a frame that would be
  // refused.
  if (!d->out || d->finished || d->failed) return -1;
  convert(d->own, rows, pitch, width, height, fourcc);
  return encodeConverted(d->own);
}

namespace {

// A vertical [1 2 1] filter over a plane, in place; prev holds one row.
void filterLines(uint8_t* plane, int linesize, int width, int height, std::vector<uint8_t>& prev)
{
  // The top and bottom rows lack a neighbour and stay as they are, so fewer than three rows leave
  // nothing to filter.
  if (height < 3) return;
  // The row above has already been overwritten when its successor is filtered, so its unfiltered
  // pixels are kept here.
  prev.assign(plane, plane + width);
  for (int y = 1; y < height - 1; ++y) {
    uint8_t* row = plane + ptrdiff_t(y) * linesize;
    const uint8_t* below = row + linesize;
    for (int x = 0; x < width; ++x) {
      const uint8_t here = row[x];
      // The 2 rounds to nearest: 10, 20 and 50 give (10 + 40 + 50 + 2) >> 2 = 25. Three pixels of
      // 255 give 255, so the result fits a byte.
      row[x] = uint8_t((prev[size_t(x)] + 2 * here + below[x] + 2) >> 2);
      prev[size_t(x)] = here;
    }
  }
}

// One field's lines doubled over the other's.
void keepField(uint8_t* plane, int linesize, int width, int height, bool top)
{
  // Keeping the top field copies row 0 to 1 and 2 to 3; keeping the bottom field copies row 1 to 0
  // and 3 to 2.
  for (int y = top ? 0 : 1; y < height; y += 2) {
    const int other = top ? y + 1 : y - 1;
    // With an odd height the last top row has no partner: of 5 rows, row 4 stays as it is.
    if (other >= height) break;
    std::memcpy(plane + ptrdiff_t(other) * linesize, plane + ptrdiff_t(y) * linesize, size_t(width));
  }
}

} // namespace

// Scales the rows into the encoder's own picture first, then applies field handling and the line
// filter to the result at the encoder's size, and sends it. The caller's rows are only read.
int Encoder::encodeFrame(const uint8_t* rows, ptrdiff_t pitch, int width, int height, uint32_t fourcc, uint32_t flags,
                         int fields)
{
  if (!d->out || d->finished || d->failed) return -1;
  AVPixelFormat from;
  int bytes = 1;
  bool planar = false;
  switch (fourcc) {
  case kBGR4: from = AV_PIX_FMT_BGRA, bytes = 4; break;
  case kBGR3: from = AV_PIX_FMT_BGR24, bytes = 3; break;
  case kYUY2: from = AV_PIX_FMT_YUYV422, bytes = 2; break;
  case kUYVY: from = AV_PIX_FMT_UYVY422, bytes = 2; break;
  // Both have the same layout and differ only in which chroma plane comes first, which the source
  // pointers sort out below.
  case kYV12:
  case kI420: from = AV_PIX_FMT_YUV420P, planar = true; break;
  default: d->report->error("MPEG video: pixel format 0x%08X not supported", unsigned(fourcc)); return -1;
  }
  // Planar pictures need a positive pitch, because the chroma planes are found by counting forward
  // from the first row, and an even width and pitch, because chroma has exactly half of each.
  if (!rows || width <= 0 || height <= 0 || std::abs(pitch) < ptrdiff_t(width) * bytes ||
      std::abs(pitch) > INT32_MAX || (planar && (pitch <= 0 || width % 2 || pitch % 2))) {
    d->report->error("MPEG video: a frame of %d x %d pixels cannot be encoded", width, height);
    return -1;
  }
  d->sws = sws_getCachedContext(d->sws, width, height, from, d->ctx->width, d->ctx->height, AV_PIX_FMT_YUV420P,
                                scaleFlags(from, width), nullptr, nullptr, nullptr);
  // The encoder may still hold the previous picture. In that case the frame moves to a new buffer
  // and the held one stays untouched.
  if (!d->sws || av_frame_make_writable(d->frame) < 0) {
    d->report->error("MPEG video: no memory for a frame");
    return -1;
  }
  const uint8_t* src[4] = {rows, nullptr, nullptr, nullptr};
  int stride[4] = {int(pitch), 0, 0, 0};
  if (planar) {
    // At a pitch of 720 and 480 rows, luma takes 345600 bytes and each chroma plane 360 * 240 =
    // 86400, so the second chroma plane starts at 432000. An odd height rounds the chroma rows up.
    const ptrdiff_t chromaPitch = pitch / 2, luma = pitch * height, chroma = chromaPitch * ((height + 1) / 2);
    const uint8_t* first = rows + luma;
    const uint8_t* second = first + chroma;
    src[1] = fourcc == kI420 ? first : second; // U
    src[2] = fourcc == kI420 ? second : first; // V
    stride[1] = stride[2] = int(chromaPitch);
  }
  if (!d->padded.run(d->sws, from, width, height, src, stride, AV_PIX_FMT_YUV420P, d->ctx->width, d->ctx->height,
                     d->frame->data, d->frame->linesize)) {
    d->report->error("MPEG video: no memory for a frame");
    return -1;
  }
  // The field is chosen before the filter runs; the other way round the filter would mix lines of
  // the dropped field into the kept one.
  for (int p = 0; p < 3; ++p) {
    const int w = p ? (d->ctx->width + 1) / 2 : d->ctx->width, h = p ? (d->ctx->height + 1) / 2 : d->ctx->height;
    if (fields == kTopField || fields == kBottomField)
      keepField(d->frame->data[p], d->frame->linesize[p], w, h, fields == kTopField);
    if (flags & kFrameLineFilter) filterLines(d->frame->data[p], d->frame->linesize[p], w, h, d->lineBuffer);
  }
  // Every n-th GOP closed: the flag is read as the GOP's I frame is placed.
  if (const int n = d->tuning.closedGopInterval; n > 1 && d->next % d->ctx->gop_size == 0) {
    if ((d->next / d->ctx->gop_size) % n == 0) d->ctx->flags |= AV_CODEC_FLAG_CLOSED_GOP;
    else d->ctx->flags &= ~AV_CODEC_FLAG_CLOSED_GOP;
  }
  d->frame->pts = d->next++;
  d->frame->interlaced_frame = d->interlaced;
  d->frame->top_field_first = d->interlaced && d->topFirst;
  if (!d->send(d->frame)) {
    d->failed = true;
    return -1;
  }
  return 0;
}

// A later finish() then returns at once, so the frames still held are never written.
void Encoder::abandon() { d->finished = true; }

// Mind the sense: 0 means yes.
int Encoder::canUse(int width, int height) const
{
  return width == d->ctx->width && height == d->ctx->height ? 0 : 1;
}

void Encoder::finish(int)
{
  if (d->finished) return;
  // Set before the held frames are drained, so a second call does nothing even when the draining
  // fails.
  d->finished = true;
  // Even an aborted stream gets its held frames: the file then ends with
  // every frame that was taken.
  if (d->out && !d->failed) d->send(nullptr);
}

int Encoder::width() const { return d->ctx->width; }
int Encoder::height() const { return d->ctx->height; }
double Encoder::frameRate() const { return av_q2d(d->ctx->framerate); }
bool Encoder::interlaced() const { return d->interlaced; }
bool Encoder::mpeg2() const { return d->type != ms::kMpeg1 && d->type != ms::kVcd; }

} // namespace klmpvenc
