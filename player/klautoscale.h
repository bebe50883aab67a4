#pragma once
// The preview's Auto scale: which divisor of the timeline's size playback
// renders at, chosen from how the frames keep up. It lowers the scale when
// frames keep coming late and raises it again only after a stretch in which
// every frame rendered with room to spare, so it never flips frame by frame.

#include <cstdint>

class KLAutoScale {
public:
  struct Rules {
    // Of the last `window` frames, `lateToLower` late ones halve the size.
    int window = 16;
    int lateToLower = 4;
    // The size doubles once every frame of `roomSeconds` was on time and
    // rendered within `roomShare` of a frame's time: a finer scale has four
    // times the pixels, so a render must leave that much room.
    double roomSeconds = 3.0;
    double roomShare = 0.2;
    // Each time the size had to come down again, the wait before the next
    // rise doubles, up to this: a scale that does not hold is not retried
    // every few seconds.
    double longestWait = 48.0;
  };

  KLAutoScale() = default;
  explicit KLAutoScale(const Rules& rules) : rules_(rules) {}

  // Starts afresh at the divisor (1, 2 or 4).
  void reset(int divisor = 1);
  int divisor() const { return divisor_; }
  // One frame came due: `late` when it could not be shown in time, `share`
  // the time its render took over a frame's time, `frameSeconds` a frame's
  // time. The divisor for the frames that follow.
  int frame(bool late, double share, double frameSeconds);

private:
  Rules rules_;
  int divisor_ = 1;
  uint32_t recent_ = 0; // the last frames, newest in bit 0, set when late
  double room_ = 0;     // seconds of frames with room since the last late one
  int retries_ = 0;     // rises that had to be taken back
  bool rose_ = false;   // the last change was a rise
};
