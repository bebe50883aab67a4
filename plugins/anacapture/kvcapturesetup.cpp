// The preview and capture graphs and the video window.
#include "kvcapturesetup.h"

#include "kvengineimpl.h"

namespace kv {

HRESULT KVPreviewWindow::Create(fg::IGraphBuilder*, const KVPreviewParams&, std::unique_ptr<KVPreviewWindow>*)
{
  return fg::E_NOTIMPL;
}
KVPreviewWindow::~KVPreviewWindow() = default;
HRESULT KVPreviewWindow::setFullScreen(bool) { return fg::E_NOTIMPL; }
HRESULT KVPreviewWindow::setPosition(long, long, long, long) { return fg::E_NOTIMPL; }

KVPreviewSetup::KVPreviewSetup(KVCaptureEngineImpl* e) : engine(e) {}
KVPreviewSetup::~KVPreviewSetup() = default;
HRESULT KVPreviewSetup::build(const KVPreviewParams&) { return fg::E_NOTIMPL; }

KVCaptureSetup::KVCaptureSetup(KVCaptureEngineImpl* e) : engine(e) {}
KVCaptureSetup::~KVCaptureSetup() = default;
HRESULT KVCaptureSetup::build(const KVCaptureParams&) { return fg::E_NOTIMPL; }

} // namespace kv
