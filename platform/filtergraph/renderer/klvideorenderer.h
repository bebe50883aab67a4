#pragma once
// "Video Renderer": draws the pictures of a video stream into a child widget
// of the widget whose native window id is its owner (the video window
// interface), scaled in the streaming thread to the destination size (the
// basic video interface) and handed to the GUI thread, which shows the
// newest picture; one that a newer picture overtakes before the GUI thread
// took it is dropped. Without an owner nothing is drawn. Its window calls
// belong to the GUI thread.
#include "klcapture.h"

namespace fg {

// Enters the renderer into the class table under CLSID_VideoRenderer; later
// calls do nothing.
void RegisterVideoRenderer();

// What a renderer did with the pictures it received: scaled and handed
// over, shown by the GUI thread, dropped as late. Zeros for another filter.
struct RendererCounts {
  long handed = 0, shown = 0, dropped = 0;
};
RendererCounts VideoRendererCounts(Filter* renderer);

} // namespace fg
