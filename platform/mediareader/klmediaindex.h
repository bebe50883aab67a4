#pragma once
// What the readers learn of a file once and share: its streams' facts (sizes,
// rates, where each stream starts and ends, the turn a picture asks for) and
// the key pictures that seeks found, with the seek that reaches each. One
// record serves every reader of the same file in the program (the same
// device, inode, size and modification time).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct AVFormatContext;

namespace klmedia {

struct Facts {
  int video = -1, audio = -1; // stream indices, -1 without

  // Pictures: the coded size, the turn (clockwise degrees) and the size the
  // turned picture shows at.
  int codedWidth = 0, codedHeight = 0, rotation = 0;
  int width = 0, height = 0;
  int sarNum = 1, sarDen = 1;    // the pixels' aspect, width to height
  // Frames per second: the rate the pictures' stamps show, which where it
  // varies is that of the closest pictures (a picture is shown from its
  // stamp to the next one's, on no grid of this rate).
  int rateNum = 0, rateDen = 1;
  double frameRate = 0;
  bool variableRate = false;
  int videoTbNum = 1, videoTbDen = 1;
  int64_t videoStart = 0;        // first picture's stamp, video time base
  double videoEnd = 0;           // seconds of clip time where the pictures end
  // The container's index leads no jump: a Matroska file without cues (a
  // live recording, a copy cut before them) is sought by byte position.
  bool unindexed = false;
  // The pictures' stamps are counted in decoding order (an elementary
  // stream, which carries none of its own).
  bool decodeStamped = false;

  // Sound.
  int sampleRate = 0, channels = 0;
  int sampleBytes = 2;           // bytes a sample holds before decoding (2 for compressed sound)
  int audioTbNum = 1, audioTbDen = 1;
  double audioEnd = 0;           // seconds of clip time where the sound ends
  // The sound's first sample that is sound, in seconds of the file's clock,
  // the samples of its first frame, and of every later one where all are
  // alike (0 where they vary): the grid a jump's sound is placed on where
  // the file's stamps are coarser than its samples.
  double soundFirst = 0;
  // The sound's stamps do not follow its samples (a DVD's LPCM, split into
  // packets at any byte): its end is counted by a decode of it whole, and
  // it is read from the start, never placed by a jump.
  bool soundFromStart = false;
  int soundFirstSamples = 0, soundFrameSamples = 0;

  // Clip time 0 in seconds of the file's clock: where the pictures start, or
  // without pictures the first sample that is sound (priming dropped).
  double origin = 0;
  // The clip: as long as its longer stream.
  double duration = 0;
  std::string codec; // the pictures' codec, or else the sound's
  std::string container; // libavformat's name of the file's format
};

// Key pictures found by the seeks: the picture's stamp and the seek target
// (both in the video time base) that lands on it.
class KeyIndex {
public:
  void learn(int64_t keyPts, int64_t seekTs);
  // The latest key picture known at or before pts; false when none is.
  bool before(int64_t pts, int64_t* keyPts, int64_t* seekTs) const;
  size_t size() const;

private:
  mutable std::mutex m_lock;
  std::map<int64_t, int64_t> m_keys;
};

struct SharedFile {
  Facts facts;
  KeyIndex keys;
};

// The shared record of the file at path, learnt from fmt (opened on it, its
// stream info found) when no reader learnt it before; null with *error when
// the file holds nothing to read. The facts are learnt once per file.
std::shared_ptr<SharedFile> shareFile(const std::string& path, AVFormatContext* fmt, std::string* error);

// How many files' records are kept (for tests).
size_t sharedFiles();

} // namespace klmedia
