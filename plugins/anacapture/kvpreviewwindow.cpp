// The video window in the capture window's preview area.
#include "kvpreviewwindow.h"

#include "kldevices.h"

#include <cstddef>

using namespace fg;

namespace kv {

namespace {
constexpr long WS_CLIPSIBLINGS = 0x04000000, WS_CLIPCHILDREN = 0x02000000;
} // namespace

// Works in outer sizes: the given width and height include the owner's frame, which is taken off
// to get the client size. When the frame is larger than the size, the result is held at 0.
void PreviewClientSize(long width, long height, long frameW, long frameH, long videoW, long videoH, long* clientW,
                       long* clientH)
{
  long w = 0, h = 0;
  if (width && height) {
    w = width - frameW;
    h = height - frameH;
  } else if (width) {
    // With one side given, the other follows the video's shape. Width 328, frame 8 and a 640 x 480
    // video give w = 320 and h = 320 * 480 / 640 = 240. The product is formed in 64 bits, and a
    // video without width gives 0 instead of a division by zero.
    w = width - frameW;
    h = videoW > 0 ? long(int64_t(w) * videoH / videoW) : 0;
  } else if (height) {
    h = height - frameH;
    w = videoH > 0 ? long(int64_t(h) * videoW / videoH) : 0;
  } else {
    w = videoW - frameW;
    h = videoH - frameH;
  }
  *clientW = std::max(0L, w);
  *clientH = std::max(0L, h);
}

// Each early return destroys the half-built object, so the destructor undoes the settings made so
// far and releases the window; out stays empty unless everything succeeded.
HRESULT KVPreviewWindow::Create(IGraphBuilder* graph, const KVPreviewParams& given,
                                std::unique_ptr<KVPreviewWindow>* out)
{
  out->reset();
  // A field counts only when the record's size reaches its end; one beyond it reads as 0. The sign
  // is tested first, since a negative size would turn into a huge size_t.
  auto covers = [&](size_t offset, size_t bytes) { return given.size >= 0 && size_t(given.size) >= offset + bytes; };
  const intptr_t owner = covers(offsetof(KVPreviewParams, ownerWindow), sizeof(uintptr_t)) ? intptr_t(given.ownerWindow) : 0;
  const intptr_t drain = covers(offsetof(KVPreviewParams, drainWindow), sizeof(uintptr_t)) ? intptr_t(given.drainWindow) : 0;
  const long width = covers(offsetof(KVPreviewParams, width), 4) ? given.width : 0;
  const long height = covers(offsetof(KVPreviewParams, height), 4) ? given.height : 0;

  std::unique_ptr<KVPreviewWindow> w(new KVPreviewWindow);
  w->m_window = GraphInterface<IVideoWindow>(graph, IID_IVideoWindow);
  if (!w->m_window) return KVE_NO_VIDEO_WINDOW;
  w->m_window->HideCursor(false);
  if (owner) {
    if (!IsNativeWindow(owner)) return KVE_OWNER_NOT_WINDOW;
    if (!IsNativeWindow(drain)) return KVE_DRAIN_NOT_WINDOW;
    Rect frame, client;
    NativeWindowRects(owner, &frame, &client);
    const long frameW = (frame.right - frame.left) - (client.right - client.left);
    const long frameH = (frame.bottom - frame.top) - (client.bottom - client.top);
    IBasicVideo* basic = GraphInterface<IBasicVideo>(graph, IID_IBasicVideo);
    if (!basic) return E_NOINTERFACE;
    long videoW = 0, videoH = 0;
    basic->GetVideoSize(&videoW, &videoH);
    basic->Release();
    PreviewClientSize(width, height, frameW, frameH, videoW, videoH, &w->clientWidth, &w->clientHeight);
    w->m_window->put_Owner(owner);
    w->m_window->put_WindowStyle(WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
    w->m_window->SetWindowPosition(0, 0, w->clientWidth, w->clientHeight);
    // The owner gets the frame thickness back on top, so its client area matches the video
    // exactly.
    ResizeNativeWindow(owner, w->clientWidth + frameW, w->clientHeight + frameH);
  }
  w->m_window->put_MessageDrain(drain);
  w->m_window->SetWindowForeground(OATRUE);
  w->m_window->put_Visible(OATRUE);
  *out = std::move(w);
  return S_OK;
}

// The drain and owner are cleared before the release, so the video window keeps no tie to widgets
// that may go away next.
KVPreviewWindow::~KVPreviewWindow()
{
  if (!m_window) return;
  m_window->put_FullScreenMode(OAFALSE);
  m_window->HideCursor(false);
  m_window->put_MessageDrain(0);
  m_window->put_Visible(OAFALSE);
  m_window->put_Owner(0);
  m_window->Release();
}

// Switches only when the current mode differs; a failure is reported on entering full screen, not
// on leaving it.
HRESULT KVPreviewWindow::setFullScreen(bool on)
{
  if (!m_window) return E_UNEXPECTED;
  long mode = OAFALSE;
  m_window->get_FullScreenMode(&mode);
  if (on && mode == OAFALSE) return failed(m_window->put_FullScreenMode(OATRUE)) ? KVE_FULL_SCREEN : S_OK;
  if (!on && mode != OAFALSE) m_window->put_FullScreenMode(OAFALSE);
  return S_OK;
}

HRESULT KVPreviewWindow::setPosition(long left, long top, long width, long height)
{
  if (!m_window) return E_UNEXPECTED;
  return m_window->SetWindowPosition(left, top, width, height);
}

} // namespace kv
