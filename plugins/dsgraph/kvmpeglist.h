#pragma once
// Repair of an MPEG capture that the multi-file writer split into segment
// files at arbitrary 2048-byte packs, listed in a ".frq" text list ("FRQP",
// then one "name; size" line per segment, CR LF between lines). After the
// capture has stopped, each boundary is mended so that every segment after
// the first begins at a group of pictures with its sound in step and ends
// with the tail that belongs to it, the last one is cut back to a whole
// group, and the list is rewritten with the new sizes. Nothing is
// re-encoded: packs are moved from the head of a segment to the end of the
// one before it and those that must go are turned into padding in place, so
// every file keeps its pack grid.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

// Segment names are plain names of files in the list's folder; a list that
// names anything else is left as it is, and so are its segments.
void fixMpegMultiFileList(const QString& listPath);

// Repairs one boundary; either path may be empty (not both): an empty
// previous only blanks the head of next, an empty next cuts the tail of
// previous back to a whole group. 0 when the repair ran to its end, 1 when
// a file did not open, a read, write or seek failed, or a pack was
// malformed (packs moved or blanked by then stay so).
int repairSegmentBoundary(const QString& previous, const QString& next);

namespace kvmpeg {

constexpr int kPackSize = 2048;

// What the repair reads of one pack: the kind of its first PES packet and
// that packet's timestamp in 27 MHz ticks, and for video whether it starts
// a group (a sequence header at the start of its payload) and the group's
// start time.
struct Pack {
  bool valid = false;     // starts with a pack start code
  char kind = 0;          // 'V' video, 'A' audio (private stream 1), 0 none
  bool timed = false;
  int64_t time = 0;
  bool groupStart = false;
  int64_t start = 0;      // time less two frame durations
};
Pack readPack(const uint8_t* pack);
// Turns the pack's first packet into padding that runs to its end; false
// when the pack holds no start code to turn.
bool blankPack(uint8_t* pack);

// One segment of a list: its name as the line gives it (the local 8-bit form
// of the file name, empty when the line begins with ";") and the line as
// read. Blank lines and "FRQP" lines name no segment.
struct ListLine {
  QByteArray name;
  QByteArray line;
};
std::vector<ListLine> readMpegList(const QByteArray& text);
// Whether a segment name names a file of the list's own folder: not empty,
// not "." or "..", without "/" (so never absolute) and without a zero byte.
// A list with any other name is damaged and left as it is.
bool plainSegmentName(const QByteArray& name);

// The same repair on file paths in their local 8-bit form.
int repairBoundary(const QByteArray& previous, const QByteArray& next);

} // namespace kvmpeg
