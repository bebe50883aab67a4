#pragma once
// What the MPEG reader learns of a file, kept once per program for every
// reader of the same file: the video packets of a file indexed whole, or,
// for a file whose stamps run on evenly, its counts from the stamps and where
// the readers found key pictures.
#include "klsafefile.h"
#include <sys/stat.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
}

namespace klmpeg {

struct Entry {
  int64_t pos;
  int32_t size;
  int32_t display; // -1: the packet holds no picture, or its slot is not known yet
  bool key;
  bool bidirectional; // a B picture: no other picture decodes from it
};

// Display slots as pictures arrive in coding order: a B picture shows at
// once, an I or P picture when the next I or P picture arrives (or the
// stream ends).
struct Order {
  int32_t shown = 0;   // the next slot
  int32_t pending = -1; // the I or P picture waiting for its slot
  // Entry i is a picture of coding type t; returns the entry given a slot
  // (-1: none).
  int32_t add(std::vector<Entry>& v, int32_t i, int t)
  {
    if (t == 3) {
      v[size_t(i)].display = shown++;
      return i;
    }
    const int32_t was = pending;
    if (was >= 0) v[size_t(was)].display = shown++;
    pending = i;
    return was;
  }
  int32_t end(std::vector<Entry>& v)
  {
    const int32_t was = pending;
    if (was >= 0) v[size_t(was)].display = shown++;
    pending = -1;
    return was;
  }
};

// A packet kept, freed with its holder.
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Held = std::unique_ptr<AVPacket, PacketFree>;

// What open learns of a file, kept once per program for every reader of it.
struct Index {
  int32_t frameCount = 0;
  int32_t sampleCount = 0;
  bool hasVideo = false, hasAudio = false;
  // Indexed whole: every video packet, and the key pictures among them.
  bool timed = false;
  std::vector<Entry> entries;
  std::vector<int32_t> keys;
  // Timed: frame f's picture is stamped origin + f x ticks, and the sound
  // frame that starts at sample n soundOrigin + n x perSample.
  int64_t origin = 0;
  double ticks = 0;
  int64_t soundOrigin = 0;
  double perSample = 0;
  int64_t size = 0;
  // Timed, grown by every reader: reading from a position, the first key
  // picture met shows at a frame (about that frame for the probe's points);
  // and the most frames from one key picture to the next seen.
  std::mutex lock;
  std::map<int32_t, int64_t> marks;
  int32_t gop = 0;
};

// A file's identity: the same file, unchanged, told as the safe writer
// tells it. The change time, which no write can set back, tells a file
// rewritten in place that kept its size and its modification time (a copy
// that keeps times, touch -r).
using FileId = KLSafeFileId;

// The file's identity; false when it is no regular file.
bool identify(const char* name, FileId* id);

// What is known of the file, null when nothing is.
std::shared_ptr<Index> known(const FileId& id);

// Keeps x unless another reader kept one first; returns the one kept.
std::shared_ptr<Index> keep(const FileId& id, std::shared_ptr<Index> x);

// The coding type of the first picture header in a packet: 1 I, 2 P, 3 B,
// 4 D; 0 when there is none, or when no slice follows it (the end of a file
// cut short inside a picture's header): the decoder makes no picture of
// that.
int pictureType(const uint8_t* p, int size);

} // namespace klmpeg
