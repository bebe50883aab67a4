#pragma once
// One timeline's time geometry and its view chunk, kept apart from the
// widgets that show them so that both can be worked out (and read from a
// damaged file) without a display.
//
// The geometry: the scrollable extent, the visible range inside it, the time
// cursor and the I/O segment, all in seconds; times closer than
// KV_TIME_EPSILON are equal.

#include <cstdint>
#include <cstdio>
#include <functional>

struct KLOutputPreset;

constexpr double KV_TIME_EPSILON = 0.00001;
constexpr double KV_TIME_LIMIT = 356400.0;

enum : uint16_t {
  KV_CHUNK_VIEW = 0xCF41,
  KV_CHUNK_VIEW_TIMES = 0xCF25,
  KV_CHUNK_VIEW_BRENDER = 0xCF27,
  KV_CHUNK_VIEW_SETTINGS = 0xCF2B,
};

// t cut down to a whole frame of the rate.
double KVFrameFloor(double t, double rate);

struct KVTimeGeometry {
  double extentStart = 0.0, extentEnd = 4.0;
  double visibleStart = 0.0, visibleEnd = 4.0;
  double currentTime = 0.0;
  double segmentStart = 0.0, segmentEnd = 4.0;
  double frameRate = 25.0;   // the timeline's rate: cursor, zoom and extent snap to it
  double projectRate = 25.0; // the project's rate: the zoom's three-frame floor and the scroll grid

  double visibleWidth() const { return visibleEnd - visibleStart; }

  // The extent that the project's last clip end `hi` asks for, widened to the
  // cursor and the I/O segment, and the visible range that goes with it. True
  // when the extent changed (only then does anything change).
  bool updateExtent(double hi);
  // Sets the extent and keeps the visible width where it fits.
  void setExtent(double a, double b);
  // False when both ends are within the tolerance of the current ones.
  bool setVisibleRange(double a, double b);
  // Snaps to a frame, keeps the cursor in the extent and one frame before
  // its end, and scrolls to it. False when the cursor stays where it was.
  bool setCurrentTime(double t);
  // Scrolls (and grows the extent) so that t is visible.
  void tscroll(double t);
  // Halve or double the visible width around the centre time c.
  bool zoomin(double c);
  bool zoomout(double c);
  // The range bar's slider [low, high] on a half-frame grid, at least half a
  // second wide.
  bool hscroll(double low, double high);
};

// Edit points around a time: the next one after t and the one before t.
struct KVEditPoints {
  std::function<double(double)> next;
  std::function<double(double)> previous;
};
// Flags of a segment drag.
enum : unsigned { KV_SEG_START = 1, KV_SEG_END = 2, KV_SEG_NOSNAP = 4 };
// Snaps the dragged ends of [*a, *b] to the nearest edit point when that lies
// within 8 pixels of the dragged end, on a bar `width` pixels wide showing
// [r0, r1]. Moving the whole segment keeps its length.
void KVSnapSegment(double* a, double* b, unsigned flags, const KVEditPoints& points, int width,
                   double r0, double r1);

// What a view chunk holds, and which of it a read found.
enum : uint32_t {
  KV_VIEW_SEGMENT = 1,
  KV_VIEW_VISIBLE = 2,
  KV_VIEW_CURRENT = 4,
  KV_VIEW_SETTINGS = 8,
};
struct KVViewState {
  float extentStart = 0, extentEnd = 4;
  float segmentStart = 0, segmentEnd = 4;
  float visibleStart = 0, visibleEnd = 4;
  float currentTime = 0;
  uint32_t brender = 1;              // bit 0: the background render runs
  uint32_t parts = 0;                // KV_VIEW_* found by a read
  KLOutputPreset* settings = nullptr; // owned by whoever read it
};

// The view chunk: without a file its size, else 1 when every write succeeded.
// The settings chunk is written when settings is given.
int64_t KVViewChunkWrite(FILE* f, const KVViewState& view, const KLOutputPreset* settings);
// Reads a view chunk at the file's position into view. 1 when it was read to
// its end; 0 on a damaged chunk, with what was read before kept in view (a
// settings block read is the caller's to free either way). A chunk without the
// render flag switches the render off.
int KVViewChunkRead(FILE* f, KVViewState* view);
