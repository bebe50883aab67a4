#pragma once
// Frame-exact reading of any file libavformat opens, whatever its name says:
// pictures by their presentation time, sound by its time stamps.
//
// A reader serves one render: each open makes its own demuxer and decoder,
// while what is learnt of the file (its streams' facts, where they end, the
// key pictures that jumps found) is learnt once and shared by every reader of
// the same file in the program. Opening reads the headers and the file's
// last group of pictures, never the file whole.
//
// Clip time 0 is where the pictures start (for a file of sound alone, its
// first sample that is sound: priming and pre-skip are not). The picture at
// time t is the one whose presentation covers t: the last picture stamped at
// or before it; before the first picture the first, after the last picture
// the last, to the clip's end. The clip is as long as its longer stream.
// Sound is placed by its stamps, resampled to the rate and channels asked
// for; where the file holds none it is silence.
//
// A reader is used by one thread at a time.
#include "klmediadecoder.h"
#include "klmediaindex.h"

#include <memory>
#include <string>

namespace klmedia {

class VideoCursor;
class AudioCursor;

class VideoReader {
public:
  VideoReader();
  ~VideoReader();
  VideoReader(const VideoReader&) = delete;
  VideoReader& operator=(const VideoReader&) = delete;
  // False with *error naming why when the file has no pictures to read.
  // The deadline bounds the open alone.
  bool open(const std::string& path, std::string* error, const Deadline& deadline = {});
  // The deadline of the reads from now on; one that cut a read short leaves
  // the reader refusing every later one.
  void setDeadline(const Deadline& deadline);
  const Facts& facts() const;
  // Holds the picture at clip time t; false with *error, naming the file and
  // the time, when it cannot be made. Times past the clip's end (where its
  // last picture ends, or its sound, whatever the headers claim) are refused.
  bool seek(double t, std::string* error);
  // The held picture, upright, into to (of the clip's size, or scaled to
  // another).
  bool convert(const Target& to);
  // The held picture's stamp in seconds of clip time.
  double heldTime() const;
  // For tests: jumps taken, pictures decoded, key pictures known for the
  // file, bytes read from it (the open's among them).
  int64_t seeks() const;
  int64_t decoded() const;
  size_t knownKeys() const;
  int64_t bytesRead() const;

private:
  std::string m_path;
  std::unique_ptr<Demuxer> m_demux;
  std::unique_ptr<Decoder> m_dec;
  std::shared_ptr<SharedFile> m_file;
  std::unique_ptr<VideoCursor> m_cursor;
  Converter m_conv;
};

class AudioReader {
public:
  AudioReader();
  ~AudioReader();
  AudioReader(const AudioReader&) = delete;
  AudioReader& operator=(const AudioReader&) = delete;
  bool open(const std::string& path, std::string* error, const Deadline& deadline = {});
  void setDeadline(const Deadline& deadline);
  const Facts& facts() const;
  // count sample frames from sample index n0 (clip time n0 / rate) at rate
  // and channels, interleaved floats, into out (silence where the file holds
  // no sound); false with *error naming the file and the time.
  bool read(int64_t n0, int64_t count, int rate, int channels, float* out, std::string* error);
  // For tests: jumps taken, bytes read from the file.
  int64_t seeks() const;
  int64_t bytesRead() const;

private:
  std::string m_path;
  std::unique_ptr<Demuxer> m_demux;
  std::unique_ptr<Decoder> m_dec;
  std::shared_ptr<SharedFile> m_file;
  std::unique_ptr<AudioCursor> m_cursor;
};

// The facts of the file at path, as the readers learn and share them, with
// a stream whose decoder does not open left out (its index -1); false with
// *error naming why when it holds nothing to read.
bool probeFile(const std::string& path, Facts* facts, std::string* error, const Deadline& deadline = {});

} // namespace klmedia
