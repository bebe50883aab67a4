#pragma once
// The search: bringing a reader's decoder to the picture whose presentation
// covers a time, or to the sound sample at an index, reading on where that is
// cheaper than a jump.
//
// A jump seeks to the key picture at or before the time and decodes forward.
// When the first picture it decodes shows after the time (a key picture
// whose stamp lies past its place in decoding order, an open group of
// pictures, a demuxer whose index runs by decoding stamps), the search goes
// further back, to a key picture the file's shared index knows or by a step
// that doubles, until the first picture is at or before the time or the
// search has come back to the file's start. Pictures that show before the key
// picture a jump landed on (the leading pictures of an open group, which
// refer to the group before) are never shown: where such a picture is the
// one asked for, the search starts from the group before.
//
// Transport and program streams carry no index, and libavformat's holds only
// what earlier seeks met (and marks packets as key pictures that are not):
// in them a jump looks for its key picture by byte position, between a lower
// and an upper bound that close in from what each read finds, reading
// packets without decoding them, and decodes from the last key picture
// stamped at or before the time. Every key picture met is learnt, with its
// position, in the file's shared index. A Matroska file without cues (a
// live recording, a copy cut before them) is searched the same way.
#include "klmediadecoder.h"
#include "klmediaindex.h"

#include <memory>
#include <string>
#include <vector>

namespace klmedia {

class VideoCursor {
public:
  VideoCursor(Demuxer& demux, Decoder& dec, SharedFile& file);
  ~VideoCursor();
  VideoCursor(const VideoCursor&) = delete;
  VideoCursor& operator=(const VideoCursor&) = delete;
  // Holds the picture whose time covers pts (the video time base): the last
  // picture at or before it, the first picture before the first, the last
  // one after the end. False with *error when no picture can be made.
  bool reach(int64_t pts, std::string* error);
  const AVFrame* held() const { return m_haveHeld ? m_held : nullptr; }
  int64_t heldPts() const { return m_heldPts; }
  int64_t seeks() const { return m_seeks; }
  int64_t decoded() const { return m_decoded; }

private:
  bool jump(int64_t pts, std::string* error);
  bool advance(int64_t pts, std::string* error);
  // The next picture in display order into m_ahead: 1, 0 at the end, -1
  // when the file's data does not decode.
  int next(std::string* error);
  bool worthJump(int64_t pts) const;
  // True at the end of the data when the held picture still covers pts.
  bool endsAt(int64_t pts, std::string* error) const;
  // Puts the demuxer a little before the last key picture stamped at or
  // before pts, found by byte position: 1 with its stamp and position, 0
  // when pts lies before the first key picture, -1 when the stamps do not
  // lead there.
  int placeByPosition(int64_t pts, int64_t* keyPts, int64_t* keyPos);
  // Forgets the pictures held for a new start of decoding, which starts at
  // the first key picture that starts in a packet at or after byte keyAt,
  // or at the first key picture where keyAt is negative.
  void restart(bool atStart, int64_t keyAt = -1);

  Demuxer& m_demux;
  Decoder& m_dec;
  SharedFile& m_file;
  AVStream* m_st;
  AVFrame* m_held;
  AVFrame* m_ahead;
  bool m_haveHeld = false, m_haveAhead = false, m_end = false, m_needKey = true;
  bool m_atStart = false, m_heldIsFirst = false, m_useFloor = false;
  int64_t m_heldPts = 0, m_aheadPts = 0, m_lastPts = AV_NOPTS_VALUE;
  int64_t m_floor = INT64_MIN; // pictures before the key picture landed on
  int64_t m_keyDts = AV_NOPTS_VALUE; // the decoding stamp of the key picture landed on
  int64_t m_frameTicks = 1;    // one frame in the time base
  bool m_byPosition = false;   // jumps search by byte position
  int64_t m_groupTicks = 0;    // the longest span between key pictures met
  int64_t m_keyAt = -1, m_startsAt = -1; // the packet the data read last starts at
  int64_t m_seeks = 0, m_decoded = 0;
  std::string m_damage; // why packets were refused, for the error text
};

class AudioCursor {
public:
  AudioCursor(Demuxer& demux, Decoder& dec, SharedFile& file);
  ~AudioCursor();
  AudioCursor(const AudioCursor&) = delete;
  AudioCursor& operator=(const AudioCursor&) = delete;
  // count sample frames from index n0 (time n0 / rate of the clip) at rate
  // and channels, interleaved; silence where the file holds no sound.
  bool read(int64_t n0, int64_t count, int rate, int channels, float* out, std::string* error);
  int64_t seeks() const { return m_seeks; }

private:
  // Starts decoding anew a little before sample n0, or from the start.
  bool place(int64_t n0, bool fromStart, std::string* error);
  // Decodes the next frame into the samples held, or holds it back when a
  // gap in the stamps lies before it; false at the end.
  bool produce(std::string* error);
  // f's samples at output index at, after a gap in the stamps or not.
  bool take(AVFrame* f, int64_t pts, int64_t at, bool gap, std::string* error);
  int64_t bufferEnd() const { return m_bufStart + int64_t(m_buf.size() / size_t(m_channels)); }
  // How far the cursor knows the sound: the samples held, then silence up to
  // a frame held back.
  int64_t knownEnd() const { return m_haveLater ? m_laterAt : bufferEnd(); }

  Demuxer& m_demux;
  Decoder& m_dec;
  SharedFile& m_file;
  AVStream* m_st;
  Resampler m_resampler;
  std::vector<float> m_buf; // resampled samples from index m_bufStart on
  int64_t m_bufStart = 0;
  int64_t m_known = 0; // from here to m_bufStart, silence
  // The first frame after a gap in the stamps, at output index m_laterAt:
  // the silence before it is never held, only the part a span asks for.
  AVFrame* m_later = nullptr;
  bool m_haveLater = false;
  int64_t m_laterAt = 0, m_laterPts = 0;
  int m_rate = 0, m_channels = 0;
  bool m_placed = false, m_anchored = false, m_end = false;
  bool m_carries = false; // the decoder carries its state through the stream
  bool m_packed = false;  // a transport or program stream
  int m_settling = 0;     // packets left out after a jump, plus one
  int64_t m_inNext = AV_NOPTS_VALUE; // where the next frame should start, time base
  int64_t m_seeks = 0;
};

} // namespace klmedia
