#pragma once
// The MPEG reader and decoder the MPEG import works through: program streams,
// video elementary streams and audio-only streams, read as numbered frames of
// 24-bit pixels and as 16-bit interleaved sound.
//
// A reader is prepared, given its file name, opened, used by one thread at a
// time and closed. Frame k is the k-th picture in display order.
//
// What open learns of a file is kept once per program, for every reader of
// the same file (the same device, inode, size and modification time): a
// second open reads only what finding the streams needs. Open does not read a
// long program stream whole. When its time stamps run on evenly (as in every
// stream the MPEG muxers write, and checked at points through the file as
// the probe does), the frame and sample counts follow from the stamps, and
// frame k is the picture stamped k frames after the first: the same picture
// and the same counts a whole-file index gives for such a stream. A frame
// asked for is then found by its stamp: the reader reads from a point a
// little before it to the key picture at or before it, remembers where that
// key picture lies for every reader of the file, and decodes from it, so a
// jump reads one group of pictures (and what finding it takes), wherever in
// the file it lands. Any other file (an elementary stream, a short one, one
// whose stamps start again or jump) is indexed whole by open, once per
// program, and its counts are exact.
//
// Sound goes forward from where it was read last; a position behind it
// starts again from the beginning, so every sample is the one a decode from
// the start gives. In a timed stream whose sound is MPEG audio Layer I or II,
// a position more than half a minute past what decoding from there would
// reach starts again a little before it, found by the stamps, rather than
// decode all the way: its samples are those of a decode from the start but
// for one in the last place here and there (the decoder carries the
// remainder of its rounding from each sample into the next, through the
// whole stream). Sound read on from the start, or from a jump, stays as it
// began.
//
// Once frames are asked for one after the other, the reader decodes the next
// frames on a thread of its own while the caller works on the last one; the
// frames and the sound are those it gives without. TAV_READ_AHEAD=0 in the
// environment keeps readers from reading ahead (tests compare the two).

#include <cstdint>
#include <memory>

namespace klmpeg {

struct Decoder; // the libraries' side of an open reader

struct Reader {
  // Filled in by the caller before open.
  char* fileName = nullptr; // owned by the caller
  int32_t settings[3] = {}; // kept for the caller; they change nothing here

  // Filled in by open.
  int32_t hasVideo = 0;
  int32_t frameCount = 0;
  int32_t width = 0;
  int32_t height = 0;
  double frameRate = 0;
  // Rows of the last decoded frame, blue, green, red a pixel, the picture's
  // bottom row first; valid until the next call on this reader.
  uint8_t* rows = nullptr;
  int32_t pitch = 0; // bytes from one row in memory to the next

  int32_t hasAudio = 0;
  int32_t sampleCount = 0; // per channel
  int32_t sampleRate = 0;
  int32_t stereo = 0;      // the channel count less one
  int32_t bytesPerFrame = 0; // one sample of every channel

  // Asked every block (32 KiB) open and probe read, when set: once it
  // answers true (nobody wants the answer any more) they stop reading and
  // fail, and keep nothing of what they read. Called on the opening thread.
  bool (*stop)(void* data) = nullptr;
  void* stopData = nullptr;

  std::unique_ptr<Decoder> decoder;

  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
};

// Sets every field to its state before an open.
void prepare(Reader* r);
// How open learns the counts: AsNeeded as above; Whole indexes the file
// whole, neither using nor keeping what other readers learnt (the yardstick
// the tests compare with).
enum class Indexing { AsNeeded, Whole };
// 0 when the file is open and the fields are filled in; nonzero on failure,
// and when the reader's stop answered true while open read.
int open(Reader* r, Indexing how = Indexing::AsNeeded);
// Fills in the fields as open does, for a probe: a program stream is read
// only near its start, near its end and at a few points between, and its
// frame and sample counts follow from the time stamps, whenever they run on
// evenly from one point to the next (as every stream the MPEG muxers write);
// any other file is indexed whole as by open, so the counts are open's
// counts either way, and what the probe learns is kept for the file's
// readers as open's is (a file already known is not read for its counts).
// window is the least number of bytes read at the end; read, when given,
// receives the bytes read for the counts (those read to find the streams
// aside). The reader decodes nothing afterwards: it is only closed.
int probe(Reader* r, int64_t window = 4 << 20, int64_t* read = nullptr);
// 0 when frame k (display order, 0-based) is in rows and pitch.
int decodeFrame(Reader* r, int32_t k);
// 0 when frame k is in the caller's width x height 32-bit pixels (blue,
// green, red, alpha 255; rows of exactly width pixels, bottom row first):
// the bytes decodeFrame's rows give, widened, without passing through them.
// The rows are left as they were.
int decodeFrame32(Reader* r, int32_t k, uint8_t* pixels);
// 0 when the next read starts at sample s (per channel, 0-based).
int seekAudio(Reader* r, int64_t s);
// Reads n sample frames of 16-bit interleaved PCM into buffer (n x
// bytesPerFrame bytes); past the end the rest is silence. Returns n, or <= 0
// when nothing could be decoded.
int readAudio(Reader* r, void* buffer, int32_t n);
// Closes the file; the reader may then be prepared again or destroyed.
void close(Reader* r);
// The bytes the reader has read from its file since it was opened (0 when
// it is not open), what finding the streams read included.
int64_t bytesRead(const Reader* r);

// The libswscale flags of the conversion to blue, green, red rows.
extern const int kScaleFlags;
// The same flags as ffmpeg's "-sws_flags" option writes them.
extern const char* const kScaleFlagsText;

} // namespace klmpeg
