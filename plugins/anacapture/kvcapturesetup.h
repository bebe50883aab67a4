#pragma once
// The graphs the capture engine runs: the preview graph of put 1200, the
// capture graph of put 1300 with its named nodes, writer and statistics
// filter, and the video window placed in the capture window's preview area.
// Only one setup exists at a time, in the engine's one graph beside the
// capture filters.
#include "kvcapstatfilter.h"
#include "kvcaptureengine.h"

#include "klcapture.h"
#include "kldvdevice.h"

#include <memory>
#include <string>

namespace kv {

class KVCaptureEngineImpl;

// The graph's video window as a child of the preview area.
class KVPreviewWindow {
public:
  // From the record (owner, drain, width and height as far as its size word
  // covers them); 0x87FF0005, 0x87FF0008, 0x87FF0009 as the record fails.
  static HRESULT Create(fg::IGraphBuilder* graph, const KVPreviewParams& params,
                        std::unique_ptr<KVPreviewWindow>* out);
  // Full screen off, cursor shown, no drain, invisible, no owner.
  ~KVPreviewWindow();
  HRESULT setFullScreen(bool on); // put 1204 / 1205
  HRESULT setPosition(long left, long top, long width, long height); // put 1206

private:
  KVPreviewWindow() = default;
  fg::IVideoWindow* m_window = nullptr;
};

class KVPreviewSetup {
public:
  explicit KVPreviewSetup(KVCaptureEngineImpl* engine);
  // Stops the graph, deletes the window, removes everything downstream of
  // the capture filters.
  ~KVPreviewSetup();
  // Builds the preview graph (not run); the failure codes of the build.
  HRESULT build(const KVPreviewParams& params);
  KVPreviewWindow* window() const { return m_window.get(); }

  KVCaptureEngineImpl* engine;

private:
  std::unique_ptr<KVPreviewWindow> m_window;
};

class KVCaptureSetup {
public:
  explicit KVCaptureSetup(KVCaptureEngineImpl* engine);
  // Stops the graph, removes everything it added, capture state 0.
  ~KVCaptureSetup();
  // Builds the capture graph (state 5 when it succeeds; not run).
  HRESULT build(const KVCaptureParams& params);
  KVPreviewWindow* window() const { return m_window.get(); }

  KVCaptureEngineImpl* engine;
  // What the run and the statistics read.
  fg::IAMDroppedFrames* droppedFrames = nullptr;
  long droppedBase = 0, notDroppedBase = 0;
  ICapStatFilter* capStat = nullptr;
  std::string outputName; // with its extension (get 2404)

private:
  std::unique_ptr<KVPreviewWindow> m_window;
};

} // namespace kv
