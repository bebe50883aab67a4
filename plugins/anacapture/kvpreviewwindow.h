#pragma once
// The graph's video window as a child of the capture window's preview area.
// The owner and the drain are widgets named by native id; the engine reaches
// them only through the filter-graph layer, so it links no toolkit widgets.
#include "kvcaptureengine.h"

#include "klcapture.h"

#include <memory>

namespace kv {

// The first filter of the graph answering the interface (what the graph
// itself answers for its video window and basic video), counted; null when
// none does.
template <class T> T* GraphInterface(fg::FilterGraph* graph, const fg::Guid& iid)
{
  if (!graph) return nullptr;
  for (const fg::FilterPtr& f : graph->Filters()) {
    void* p = nullptr;
    if (fg::succeeded(f->QueryInterface(iid, &p)) && p) return static_cast<T*>(p);
  }
  return nullptr;
}

class KVPreviewWindow {
public:
  // From the record (owner, drain, width and height as far as its size word
  // covers them): 0x87FF0005 without video window, 0x87FF0008 when the owner
  // names no widget, 0x87FF0009 when the drain names none, E_NOINTERFACE
  // without basic video.
  static HRESULT Create(fg::IGraphBuilder* graph, const KVPreviewParams& params,
                        std::unique_ptr<KVPreviewWindow>* out);
  // Full screen off, cursor shown, no drain, invisible, no owner.
  ~KVPreviewWindow();
  KVPreviewWindow(const KVPreviewWindow&) = delete;
  KVPreviewWindow& operator=(const KVPreviewWindow&) = delete;
  HRESULT setFullScreen(bool on); // put 1204 / 1205
  HRESULT setPosition(long left, long top, long width, long height); // put 1206

  // The client size the video got (0 × 0 without owner).
  long clientWidth = 0, clientHeight = 0;

private:
  KVPreviewWindow() = default;
  fg::IVideoWindow* m_window = nullptr;
};

// The client size of the video in the owner (the four cases of width and
// height given or 0), from the frame's size and the video's size.
void PreviewClientSize(long width, long height, long frameW, long frameH, long videoW, long videoH, long* clientW,
                       long* clientH);

} // namespace kv
