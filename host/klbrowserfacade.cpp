/*
 * Keeps one table of browser entry points that starts as do-nothing defaults; installing copies
 * the given table and fills its null entries, so neither pointer is ever null.
 */
#include "klbrowserfacade.h"

namespace {

void* noBrowser() { return nullptr; }
void noMedia(void*, const char16_t*, const char16_t*) {}

constexpr KLBrowserFacade defaults = {noBrowser, noMedia};

KLBrowserFacade current = defaults;

} // namespace

void KLBrowserFacadeInstall(const KLBrowserFacade* facade)
{
  KLBrowserFacade f = facade ? *facade : defaults;
  if (!f.instance) f.instance = defaults.instance;
  if (!f.addMediaToFolder) f.addMediaToFolder = defaults.addMediaToFolder;
  current = f;
}

const KLBrowserFacade& KLBrowser() { return current; }
