// The "Preferences" section on arbitrary configuration text: loading takes
// the tables only at their stored sizes and never reads past them; whatever
// was loaded writes out and loads back to the same colours. The raw input is
// also decoded as both tables at its own size.
#include "shell/klprefs.h"

#include "core/klcfg.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static KLCfgNode** tree = KLCfgNew();
  KLPrefsSetSettings(tree);

  KLCfgReadText(tree, reinterpret_cast<const char*>(data), size);
  KLPrefsLoad();
  QColor colors[KL_PREFS_COLORS];
  for (int i = 0; i < KL_PREFS_COLORS; ++i) colors[i] = KLPrefsColor(i);
  KLPrefsWriteScalars();
  KLPrefsWriteTables(true, true);
  KLPrefsLoad();
  for (int i = 0; i < KL_PREFS_COLORS; ++i)
    if (KLPrefsColor(i) != colors[i]) abort();
  KLCfgClear(tree);

  // Exactly the bytes given, so that an overread is caught.
  std::vector<uint8_t> copy(data, data + size);
  QColor table[KL_PREFS_COLORS];
  if (KLPrefsDecodeColors(copy.data(), copy.size(), table) != (size == KL_PREFS_COLORS_SIZE)) abort();
  QFont fonts[KL_PREFS_FONTS];
  if (KLPrefsDecodeFonts(copy.data(), copy.size(), fonts) != (size == KL_PREFS_FONTS_SIZE)) abort();
  if (size == KL_PREFS_FONTS_SIZE) {
    std::vector<uint8_t> out(KL_PREFS_FONTS_SIZE);
    KLPrefsEncodeFonts(fonts, out.data());
  }
  return 0;
}
