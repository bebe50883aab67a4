#pragma once
// A filter that holds back what it made (a multiplexer waiting for its other
// input, an encoder gathering its stream into blocks or holding pictures for
// their reordering) hears of a graph's stop before any filter of the graph
// stops, upstream first, while the filters downstream still run and take
// what it lets go. A graph stops its filters downstream first: what a filter
// sends from its own stop finds the filters after it stopped already.
//
// A notice waits for the filters downstream a short, fixed while at most: a
// device that takes nothing now (paused, or on a clock that does not move)
// would otherwise hold the graph's stop, and the graph's lock with it, for
// ever. What has not gone out by then is left to the stop, which lets go of
// a delivery waiting in a device as it stops it; the filter counts and tells
// what did not go out.

#include <cstdint>

namespace fg {

class StopNotice {
public:
  // Out of line: one type for the layer and every filter module.
  virtual ~StopNotice();
  // The moment a graph's stop is asked, told to every filter of the graph
  // before any of them hears BeforeStop: a source ends its run there, so
  // that every source of one take ends at one time, however long the
  // filters before it take over what they still hold.
  virtual void StopAsked() {}
  // Where a take that a limit ends ends, on the layer's clock (ClockTime),
  // told as the take starts: a source sends nothing that falls due after
  // it, however late the stop that follows comes; a stop asked earlier ends
  // the take there. A source without a clock of its own takes StopAsked()
  // as its end.
  virtual void EndTakeAt(int64_t clockTime) { (void)clockTime; }
  virtual void BeforeStop() = 0;
};

} // namespace fg
