#pragma once
// The libraries' side of a media reader: a file opened by libavformat, one
// stream's decoder with libavcodec's threads, the conversion of a decoded
// picture into the host's 32-bit pixels (one libswscale pass, with the
// picture's own matrix and range) and the resampling of decoded sound
// (libswresample).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pixelscale {
class PaddedScale;
}

namespace klmedia {

// libav's text for an error code.
std::string avError(int code);

// How long a caller waits on libavformat. libavformat asks it, through its
// interrupt callback on the thread that reads, while an open, a probe or a
// read blocks on the file: once it answers that the time is up, the call
// gives up, and so does every later call of the same file, whose reading it
// left half done. A file that starts like a container and holds nothing
// after would otherwise keep its caller for as long as scanning it takes.
struct Deadline {
  std::function<bool()> passed; // null: the caller waits as long as it takes
  // Passed once span has gone by from now.
  static Deadline after(std::chrono::milliseconds span);
  bool over() const { return passed && passed(); }
};

// Why a file was given up at its caller's deadline.
extern const char* const kGaveUpText;

// Whether the reading of fmt was given up at its caller's deadline: what it
// learnt of the file then is not the file's.
bool givenUp(const AVFormatContext* fmt);

// Puts fmt's reading at byte pos of the file, for stream's packets. Most
// demuxers read on from any byte; Matroska's resumes only at a cluster, and
// from a byte within one goes back to where it last was: there the cluster
// that holds pos is found in the bytes (or, where none starts within reach
// before it, the first after) and entered in the stream's index with its
// stamp, which leads libavformat's own seek to it. False where the file
// cannot be placed there.
bool seekByte(AVFormatContext* fmt, int stream, int64_t pos);

// Whether fmt is read by libavformat's Matroska (and WebM) demuxer.
bool isMatroska(const AVFormatContext* fmt);

// An open file. The streams not read are discarded by the demuxer.
struct Demuxer {
  AVFormatContext* fmt = nullptr;
  AVPacket* pkt = nullptr;
  Demuxer() = default;
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;
  ~Demuxer();
  // False with *error naming why when libavformat cannot read the file, or
  // gave up at the deadline.
  bool open(const std::string& path, std::string* error, Deadline deadline = {});
  // The deadline of the calls from now on.
  void setDeadline(Deadline deadline);
  // Reads only `stream` from now on (the others are not even parsed where
  // the demuxer allows).
  void keepOnly(int stream);
  // The next packet into pkt; a negative libav code at the end or on an
  // error.
  int read();
  // To the key picture at or before ts (in the stream's time base); ts
  // before the stream's start goes to the file's start.
  bool seek(int stream, int64_t ts);
  // Back to the file's start, whatever the demuxer offers for it.
  bool rewind(int stream);
  // Whether a call was given up at the deadline: the reading it left half
  // done is not the file's, and every later call gives up too.
  bool gaveUp() const { return m_gaveUp; }
  // Bytes read from the file so far, seeks' and probes' among them.
  int64_t bytesRead() const;

private:
  static int interrupted(void* self);
  Deadline m_deadline;
  bool m_gaveUp = false;
};

// One stream's decoder.
struct Decoder {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  bool draining = false; // the end was sent: only what the decoder holds comes
  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder();
  // threads: libavcodec's frame and slice threads for pictures.
  bool open(AVStream* st, std::string* error, bool threads = true);
  void flush();
};

// The host's picture layout: blue, green, red, alpha bytes; rows given by
// their first pixel and the bytes from one row in memory to the next.
struct Target {
  uint8_t* rows = nullptr; // the image's top row
  ptrdiff_t pitch = 0;     // negative when the image is stored bottom-up
  int width = 0, height = 0;
};

// Decoded pictures into the host's pixels: one conversion, scaled to the
// target's size, turned by the rotation (0, 90, 180 or 270 degrees
// clockwise) that the file asks for.
class Converter {
public:
  Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter();
  bool convert(const AVFrame* f, int rotation, const Target& to);

private:
  bool scale(const AVFrame* f, uint8_t* rows, ptrdiff_t pitch, int width, int height);
  SwsContext* m_sws = nullptr;
  std::unique_ptr<pixelscale::PaddedScale> m_pad;
  int m_srcW = 0, m_srcH = 0, m_srcFormat = -1, m_dstW = 0, m_dstH = 0;
  int m_space = -2, m_range = -2;
  std::vector<uint8_t> m_turn; // the upright picture before it is turned
};

// Sound into interleaved floats at a rate and channel count.
class Resampler {
public:
  Resampler() = default;
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  ~Resampler();
  // Starts afresh for frames like f, out at rate and channels.
  bool reset(const AVFrame* f, int rate, int channels);
  bool matches(const AVFrame* f) const;
  // Appends what f gives (null: what the resampler still holds) to out.
  bool push(const AVFrame* f, std::vector<float>* out);

private:
  SwrContext* m_swr = nullptr;
  int m_inRate = 0, m_inFormat = -1, m_outRate = 0, m_outChannels = 0;
  AVChannelLayout m_inLayout{};
};

// The libswscale flags of the conversion, and the same as ffmpeg's
// "-sws_flags" option writes them.
extern const int kScaleFlags;
extern const char* const kScaleFlagsText;

} // namespace klmedia
