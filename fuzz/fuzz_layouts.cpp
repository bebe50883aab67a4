// Window layouts of the settings file on arbitrary configuration text: the
// stored layouts are read as the main window's first show reads them, and
// every entry read is placed on a few desktops (one screen, two side by
// side, a screen of one pixel, one at the far negative corner).
#include "app/kllayouts.h"

#include "core/klcfg.h"

#include <QRect>
#include <QStringList>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static KLCfgNode** tree = KLCfgNew();
  KLCfgReadText(tree, reinterpret_cast<const char*>(data), size);
  static KLLayoutEntry entries[KL_LAYOUT_MAX][KL_LAYOUT_WINDOWS];
  QStringList names;
  const int count = KLLayoutsRead(tree, entries, &names);
  if (count < 0 || count > KL_LAYOUT_MAX || names.size() != count) abort();
  const struct {
    QRect first, all;
  } desktops[] = {
    {QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1080)},
    {QRect(0, 0, 1920, 1080), QRect(0, 0, 3200, 1200)},
    {QRect(0, 0, 1, 1), QRect(0, 0, 1, 1)},
    {QRect(-32768, -32768, 32767, 32767), QRect(-32768, -32768, 65535, 65535)},
  };
  for (int p = 0; p < count; ++p)
    for (const KLLayoutEntry& e : entries[p])
      for (const auto& d : desktops) {
        const QRect r = KLLayoutPlace(e, d.first, d.all);
        // Sizes are never asked of the toolkit beyond what it can place.
        if (r.width() > (1 << 25) || r.height() > (1 << 25)) abort();
      }
  KLCfgClear(tree);
  return 0;
}
