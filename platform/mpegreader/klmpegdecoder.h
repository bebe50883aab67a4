#pragma once
// The libraries' side of an open MPEG reader: the demuxer and the decoders,
// what is known of the file, and where the reading stands. Its work is in
// three parts: the index (klmpegindex.cpp), the search for the key picture
// before a frame and for a place in the sound (klmpegsearch.cpp), and the
// decoding (klmpegdecoder.cpp).
#include "klmpegindex.h"
#include "klmpegreader.h"
#include "klreadahead.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <memory>
#include <vector>

namespace klmpeg {

// A picture larger than this is no MPEG-1 or MPEG-2 picture.
constexpr int kMaxSide = 16383;

struct Scaler {
  SwsContext* sws = nullptr;
  int width = 0, height = 0, format = -1; // what it was made for
  int space = -1, range = -1;             // the colours it was last given
  Scaler() = default;
  Scaler(const Scaler&) = delete;
  Scaler& operator=(const Scaler&) = delete;
  ~Scaler() { sws_freeContext(sws); }
};

// A decoder for the stream, of one thread; null when there is none.
AVCodecContext* openDecoder(const AVStream* st);

struct Decoder {
  AVFormatContext* fmt = nullptr;
  int video = -1, audio = -1;
  AVCodecContext* vdec = nullptr;
  AVCodecContext* adec = nullptr;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  Scaler bgr, bgra; // to the rows; to a caller's 32-bit rows
  AVFrame* picture = av_frame_alloc(); // the picture shown last, as decoded
  std::vector<uint8_t> top;            // a converted picture, top row first
  SwrContext* swr = nullptr;
  int channels = 0; // delivered: 1 or 2
  int rate = 0;     // delivered
  double fps = 0;   // frames a second
  int swrFormat = -1, swrRate = 0, swrChannels = 0; // what the converter was made for

  std::shared_ptr<Index> idx;   // what is known of the file
  std::vector<uint8_t> rows;    // the picture handed out, bottom row first

  // A timed file's window: video packets in file order from the packet
  // before a key picture on, the slots their frames, and the key pictures
  // among them; grown by reading on.
  std::vector<Entry> window;
  std::vector<int32_t> windowKeys;
  Order windowOrder; // its slots are frames
  int32_t gop = 15;  // frames from one key picture to the next, at most, as far as seen
  // The packets the read that made the window found from the key picture
  // on: the decoder takes them before it reads on.
  std::vector<Held> replay;
  size_t replayAt = 0;

  const std::vector<Entry>& entries() const { return idx->timed ? window : idx->entries; }
  const std::vector<int32_t>& keys() const { return idx->timed ? windowKeys : idx->keys; }

  // Open and probe ask the reader's stop every block they read.
  bool (*stopAsk)(void*) = nullptr;
  void* stopData = nullptr;
  bool stopped = false;
  static int interrupted(void* opaque)
  {
    auto* d = static_cast<Decoder*>(opaque);
    if (d->stopAsk && !d->stopped && d->stopAsk(d->stopData)) d->stopped = true;
    return d->stopped ? 1 : 0;
  }

  // Whose reading the demuxer's position belongs to.
  enum { None, Video, Audio } user = None;

  // Video reading.
  int32_t next = 0;       // entry of the next video packet read
  int32_t syncTo = -1;    // after a jump: the entry the packets read are matched with
  int32_t syncLeft = 0;   // packets that may still be read before it
  int32_t lastOut = -1;   // display index of the last picture decoded
  int32_t wanted = 0;     // the frame being decoded
  int32_t shown = -1;     // display index of the picture kept
  int32_t inRows = -1;    // display index of the picture in rows
  bool drained = false;
  bool restarted = false; // fell back to the beginning once for this request

  // Sound reading.
  int64_t target = 0;           // the next sample handed out
  int64_t decodedFrom = 0;      // the sample at pcm's start
  std::vector<int16_t> pcm;     // decoded, interleaved
  bool audioEnd = false;

  // Reading ahead: the next few frames are decoded exactly as requests for
  // them in turn would decode them; any other call first stops the worker
  // (stopAhead), so that the libraries' side of the reader is left as those
  // requests would have left it. Conversions stay on the caller's thread.
  static constexpr size_t kAhead = 4; // frames decoded before the caller takes them
  struct Made {
    int decoded = 1; // frameAt's result
    AVFrame* picture = av_frame_alloc();
    ~Made() { av_frame_free(&picture); }
  };
  KLReadAhead<Made> ahead{kAhead,
                          [this](int64_t k, Made& m) {
                            m.decoded = m.picture ? frameAt(int32_t(k), m.picture) : 1;
                            return m.decoded == 0;
                          },
                          [](Made& m) { av_frame_unref(m.picture); }};
  int32_t lastAsked = -1; // the frame of the last request

  ~Decoder()
  {
    ahead.quit();
    av_frame_free(&picture);
    swr_free(&swr);
    avcodec_free_context(&vdec);
    avcodec_free_context(&adec);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
  }

  bool rewind(int64_t pos)
  {
    return av_seek_frame(fmt, -1, pos, AVSEEK_FLAG_BYTE) >= 0;
  }

  void use(int who)
  {
    if (user == who) return;
    user = decltype(user)(who);
    // The other stream's packets are skipped unparsed.
    if (video >= 0) fmt->streams[video]->discard = who == Video ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    if (audio >= 0) fmt->streams[audio]->discard = who == Audio ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }

  // --- the index -------------------------------------------------------------

  // Reads the file whole into x: every video packet, and the sound decoded
  // to count its samples. False when the reader was stopped.
  bool index(Index* x);

  // --- counts from time stamps ----------------------------------------------

  // What one read from a byte position brought: the coding types and time
  // stamps of the pictures, and the time stamps and decoded sample frames of
  // the sound packets, in file order. The first packet of each stream after
  // a jump into the file may start inside it and is left out.
  struct Run {
    struct Picture {
      int type;
      int64_t pts;
    };
    struct Sound {
      int64_t pts;
      int64_t samples;
    };
    std::vector<Picture> pictures;
    std::vector<Sound> sounds;
    bool end = false; // read to the end of the file
  };

  // Reads from byte `from` until `enough` holds, `limit` bytes are read or
  // the file ends; sound is decoded only when asked, by a fresh decoder.
  template <typename Enough>
  bool readRun(int64_t from, int64_t limit, bool sound, Run* run, Enough enough);

  // Display slots of pictures in coding order, as the index gives them: a B
  // picture shows at once, an I or P picture when the next one arrives; -1
  // for the last I or P picture when the run does not reach the end.
  static std::vector<int32_t> displayOrder(const std::vector<Run::Picture>& p, bool toTheEnd);

  // The time, in frames since `origin`, at which the first picture shown of
  // pictures [from, to) shows, when every stamped one of them shows one
  // frame after the other; false when they do not, or none is stamped.
  static bool firstShown(const std::vector<Run::Picture>& p, size_t from, size_t to, bool toTheEnd, double ticks,
                         int64_t origin, double* at);

  // The frame and sample counts from the stamps near the start and the end
  // of a program stream, checked at points between, into x with what the
  // stamps tell of where frames lie; false when they cannot be trusted (or
  // the reader was stopped), and the file is then indexed whole.
  bool quickCount(Reader* r, int64_t window, Index* x);

  // --- video -----------------------------------------------------------------

  // Whether the window holds frame k and the key picture before it.
  bool inWindow(int32_t k) const
  {
    return !windowKeys.empty() && window[size_t(windowKeys.front())].display >= 0 &&
           window[size_t(windowKeys.front())].display <= k && k < windowOrder.shown;
  }

  bool seekVideo(int32_t k);

  // The entry from whose position a read reaches entry j whole: the last
  // one before it with a position (the parser names no position for some
  // pictures; the one it names may hold the end of the picture before).
  // 0 when there is none: a window starts where it was read from; the whole
  // index at the file's beginning.
  static int32_t readFrom(const std::vector<Entry>& e, int32_t j)
  {
    for (int32_t i = j - 1; i > 0; --i)
      if (e[size_t(i)].pos >= 0) return i;
    return 0;
  }

  // Where reading starts again when the packets no longer match: the
  // beginning of the file, or the window's first key picture.
  int32_t restartKey() const { return idx->timed && !windowKeys.empty() ? windowKeys.front() : 0; }

  // Reads on from before entry key, which the packets read are matched with:
  // the parser may give the packets before it otherwise than it did while
  // indexing, those from it on as it did.
  bool restartAt(int32_t key);

  // Reads the next video packet into pkt, stamped with its place among the
  // entries; false at the end of the file.
  bool readVideoPacket();

  // The window grows by the packet just read, entry i.
  void grow(int32_t i);

  // The display index of a picture the decoder gave back; -1 for none.
  int32_t displayOf(const AVFrame* f) const
  {
    const std::vector<Entry>& e = entries();
    return f->pts >= 0 && f->pts < int64_t(e.size()) ? e[size_t(f->pts)].display : -1;
  }

  // --- a timed file's windows ------------------------------------------------

  // What one read from a position found: its packets, the stamps of their
  // pictures, and the slots from the first key picture on.
  struct Found {
    std::vector<Entry> entries;
    std::vector<int32_t> keys; // from the first key picture on
    Order order;               // slots counted from that key picture
    bool anchored = false;
    int32_t base = 0;          // the frame of slot 0
    bool end = false;
    std::vector<Held> held;    // the packets from the first key picture on
  };
  enum class Pass { Found, Late, Early, Failed };

  // Reads from byte `from` until frame k has its slot, and the window from
  // the key picture before k is in `found`; Late when the first key picture
  // shows after k, Early when `limit` bytes were read with k still more than
  // a group of pictures ahead.
  Pass pass(int64_t from, int32_t k, int64_t limit, Found* f);

  // A position from which the first key picture met shows at or a little
  // before frame k.
  int64_t guess(int32_t k);

  // Bounds for the search for frame k, from where the readers of the file
  // found key pictures: a read from lo meets first a key picture that shows
  // at or before k (as far as is known: 0, the beginning, when nothing is),
  // one from hi a key picture that shows after k (the file's end when none
  // is known).
  void bounds(int32_t k, int64_t* lo, int64_t* hi);

  // Makes the window hold frame k and the key picture before it, and
  // replay the packets from that key picture on; returns the key picture's
  // entry, or -1 when no picture of the file shows at k.
  //
  // The search keeps two byte positions: lo, from which the first key
  // picture met shows at or before k, and hi, from which it shows after k.
  // A read that meets its first key picture after k lowers hi to where it
  // started and steps back, twice as far each time; one that reads long
  // without reaching k raises lo to the last key picture it met before k and
  // jumps on. It ends when a read reaches k from a key picture at or before
  // it, or when one from the beginning of the file does not: from there every
  // frame the file holds is reached.
  int32_t locate(int32_t k);

  // Keeps where the key pictures a read found lie, for every reader.
  void remember(const Found& f);

  // Picture f into w x h rows, bottom row first.
  bool convert(const AVFrame* f, int w, int h, Scaler& sc, AVPixelFormat format, uint8_t* bottom, int pitch);

  // Frame k as the kept picture, decoded only when it is not kept already.
  int pictureAt(int32_t k);

  // Lets go of where the video reading stands: the next request starts from
  // a key picture found afresh.
  void forget();

  // Decodes frame k into `into`.
  int frameAt(int32_t k, AVFrame* into);

  // --- reading ahead ---------------------------------------------------------

  // Stops the worker after the frame it is decoding, and lets go of the
  // frames decoded. The decoder stays where the worker left it, as requests
  // for those frames would have left it.
  void stopAhead() { ahead.stop(); }

  // Frame k as the kept picture, as pictureAt gives it: taken from the
  // frames decoded ahead when it is the next of them. Sets the worker on
  // when k follows the last frame asked for.
  int nextPicture(const Reader* r, int32_t k);

  // --- sound -----------------------------------------------------------------

  // Sends one packet (null: the end) and collects what comes out, converted
  // to 16-bit interleaved, into pcm unless out is null; returns the sample
  // frames decoded.
  int64_t decodeAudio(AVPacket* p, std::vector<int16_t>* out);

  bool restartAudio();

  // --- sound of a timed file -------------------------------------------------

  // A Layer I or II frame needs only what the synthesis filter carries over
  // from the frame before, which a frame decoded and let go fills; but the
  // decoder also carries the remainder of its rounding from one sample into
  // the next through the whole stream, so a decode that starts elsewhere
  // than at the beginning differs from one that did by one in the last
  // place, here and there. Sound is therefore decoded from the beginning,
  // and on, unless that means decoding more than kFar samples: then it
  // jumps. (AC-3's noise generator runs on through the whole stream and
  // differs by more: its sound is always decoded from the start.)
  static constexpr int kWarmUp = 2; // frames decoded and let go after a jump
  int64_t far() const { return 30 * int64_t(rate); }

  bool canJump() const
  {
    if (!idx->timed || !(idx->perSample > 0) || !adec) return false;
    return frameSamples() > 0;
  }

  // Sample frames in a frame of the sound; 0 for sound other than Layer I or II.
  int frameSamples() const
  {
    const AVCodecID id = fmt->streams[audio]->codecpar->codec_id;
    return id == AV_CODEC_ID_MP1 ? 384 : id == AV_CODEC_ID_MP2 ? 1152 : 0;
  }

  // A position a little before the sound of sample s: about two seconds
  // before the pictures of its time, or in proportion without pictures.
  int64_t soundGuess(int64_t s);

  // Starts decoding the sound again from a little before sample s, found
  // by the stamps; false when it cannot, and the caller starts from the
  // beginning.
  bool jumpAudio(int64_t s);

  // Decodes until pcm reaches sample end or the sound ends; what lies before
  // the target is let go.
  void decodeUntil(int64_t end);
};

} // namespace klmpeg
