#pragma once
// A take made twice to see what a graph's stop hands downstream: once ended
// by an end of stream from upstream before the stop, once by the stop alone.
// Either way the sink must get one end of stream and the same whole stream.
#include "enctest.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace enctest {

// `take` builds the graph afresh (its filters are gone), runs it and feeds
// the source. The sink holds the stream the stop alone handed on after.
template <class Take>
void ExpectAStopHandsOnTheWholeStream(FilterGraph& graph, const std::shared_ptr<PushSource>& source,
                                      const std::shared_ptr<MemorySink>& sink, Take take)
{
  std::vector<uint8_t> ended;
  for (const bool endOfStream : {true, false}) {
    SCOPED_TRACE(endOfStream ? "end of stream" : "graph stop");
    graph.Stop();
    for (const FilterPtr& f : graph.Filters()) graph.RemoveFilter(f.get());
    ASSERT_NO_FATAL_FAILURE(take());
    if (endOfStream) {
      ASSERT_EQ(source->endOfStream(), S_OK);
    }
    ASSERT_EQ(graph.Stop(), S_OK);
    EXPECT_EQ(sink->endOfStreams, 1);
    if (endOfStream) {
      ended = sink->bytes;
      continue;
    }
    ASSERT_FALSE(ended.empty());
    ASSERT_TRUE(sink->bytes == ended) << sink->bytes.size() << " bytes, " << ended.size() << " at an end of stream";
  }
}

} // namespace enctest
