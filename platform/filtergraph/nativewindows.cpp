// The toolkit's windows by native id, as the renderer's library answers.
#include "klcapture.h"

#include <mutex>

namespace fg {

namespace {
// Guards g_ops and stays held while a callback runs, so a callback must not call back into these
// functions: the mutex is not recursive.
std::mutex g_lock;
NativeWindowOps g_ops;
} // namespace

void SetNativeWindowOps(NativeWindowOps ops)
{
  std::lock_guard<std::mutex> g(g_lock);
  g_ops = std::move(ops);
}

bool IsNativeWindow(intptr_t id)
{
  std::lock_guard<std::mutex> g(g_lock);
  // An id of 0, or a table not yet set, answers false without a call.
  return id && g_ops.isWindow && g_ops.isWindow(id);
}

bool NativeWindowRects(intptr_t id, Rect* window, Rect* client)
{
  std::lock_guard<std::mutex> g(g_lock);
  return id && window && client && g_ops.rects && g_ops.rects(id, window, client);
}

bool ResizeNativeWindow(intptr_t id, long width, long height)
{
  std::lock_guard<std::mutex> g(g_lock);
  return id && g_ops.resizeOuter && g_ops.resizeOuter(id, width, height);
}

} // namespace fg
