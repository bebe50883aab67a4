// The preferences store and its settings.
#include "klprefs.h"

#include "kllang.h"

#include <QByteArray>

#include <array>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kSection = "Preferences";

// The colour and font arrays stay null until KLPrefsDefaults makes them, which is why the readers
// below test the pointers.
KLPrefsStore g_store;
// Null until KLPrefsSetSettings; meanwhile loading gives plain defaults and the write functions
// store nothing.
KLCfgNode** g_tree = nullptr;

// In bytes, 32 * 1024 * 1024. This variable backs the getter and setter used until others are
// installed, so g_getLimit and g_setLimit are never null and need no test.
unsigned g_standInLimit = 33554432u;
unsigned standInGet() { return g_standInLimit; }
void standInSet(unsigned bytes) { g_standInLimit = bytes; }
KLMemoryLimitGet g_getLimit = standInGet;
KLMemoryLimitSet g_setLimit = standInSet;

// Old weights and the toolkit's steps they stand for.
constexpr std::array<std::array<int, 2>, 9> kWeights = {{
    {0, 100}, {12, 200}, {25, 300}, {50, 400}, {57, 500}, {63, 600}, {75, 700}, {81, 800}, {87, 900},
}};

// Searches column from (0 stored, 1 toolkit) and returns the other column of the closest row. On a
// tie the earlier row stays, as the comparison is strict: stored 60 lies 3 from both 57 and 63 and
// gives 500. Values beyond the ends take the end row, so toolkit weight 1000 gives 87.
int nearestWeight(int value, int from)
{
  int best = kWeights[0][1 - from];
  int bestDist = std::abs(value - kWeights[0][from]);
  for (const auto& w : kWeights) {
    const int dist = std::abs(value - w[from]);
    if (dist < bestDist) best = w[1 - from], bestDist = dist;
  }
  return best;
}

// Lowest byte first whatever the machine's byte order, and without any alignment need. get32 is
// the exact reverse.
void put32(uint8_t* p, int32_t v)
{
  const auto u = uint32_t(v);
  p[0] = uint8_t(u), p[1] = uint8_t(u >> 8), p[2] = uint8_t(u >> 16), p[3] = uint8_t(u >> 24);
}

int32_t get32(const uint8_t* p)
{
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// The family in the local 8-bit encoding, cut to whole characters that leave
// room for the terminating 0.
QByteArray storedFamily(const QString& family)
{
  QString f = family;
  QByteArray local = f.toLocal8Bit();
  // Encoded characters differ in length, so the text is encoded again after each cut instead of
  // trimming bytes.
  while (local.size() > 63) {
    f.chop(1);
    local = f.toLocal8Bit();
  }
  return local;
}

void setColor(int slot, int r, int g, int b) { g_store.colors[slot] = QColor(r, g, b); }

} // namespace

// Hands out the store itself: a change is visible to all readers at once, but reaches the settings
// tree only through the KLPrefsWrite functions.
KLPrefsStore& KLPreferences() { return g_store; }

QColor KLPrefsColor(int slot)
{
  if (!g_store.colors || slot < 0 || slot >= KL_PREFS_COLORS) return QColor(0, 0, 0);
  return g_store.colors[slot];
}

QFont KLPrefsFont(int slot)
{
  if (!g_store.fonts || slot < 0 || slot >= KL_PREFS_FONTS) return QFont();
  return g_store.fonts[slot];
}

void KLPrefsSetSettings(KLCfgNode** tree) { g_tree = tree; }
KLCfgNode** KLPrefsSettings() { return g_tree; }

// A null argument brings back the built-in function. Install these before KLPrefsDefaults or
// KLPrefsLoad, since the default memory limit is read through the getter there.
void KLPrefsSetRenderLimit(KLMemoryLimitGet get, KLMemoryLimitSet set)
{
  g_getLimit = get ? get : standInGet;
  g_setLimit = set ? set : standInSet;
}

int KLPrefsWeightToQt(int stored) { return nearestWeight(stored, 0); }
int KLPrefsWeightFromQt(int weight) { return nearestWeight(weight, 1); }

void KLPrefsDefaults()
{
  // Lives as long as the process: windows keep reading it until the end.
  if (!g_store.colors) g_store.colors = new QColor[KL_PREFS_COLORS];
  // Both arrays are made once and refilled in place on later calls, so pointers to them stay
  // valid.
  if (!g_store.fonts) g_store.fonts = new QFont[KL_PREFS_FONTS];

  g_store.update = 1;
  g_store.scrubFrames = 1;
  g_store.tabPosition = 0;
  g_store.proxyMemory = g_getLimit();
  g_store.language = 0;

  // Black first, so that slots without a line below have a defined colour.
  for (int i = 0; i < KL_PREFS_COLORS; ++i) setColor(i, 0, 0, 0);
  setColor(KL_COLOR_PARAM_CONTROL, 200, 200, 200);
  setColor(KL_COLOR_EFFECTS_BACKGROUND, 200, 200, 200);
  setColor(KL_COLOR_EFFECTS_VALUE_ACTIVE, 128, 0, 0);
  setColor(KL_COLOR_EFFECTS_VALUE_ACTIVE_TEXT, 255, 255, 230);
  setColor(KL_COLOR_SCALE_TEXT, 132, 132, 140);
  setColor(KL_COLOR_HEADER, 200, 200, 200);
  setColor(KL_COLOR_HEADER_SELECTED, 160, 160, 180);
  setColor(KL_COLOR_HEADER_BORDER, 220, 220, 220);
  setColor(KL_COLOR_HEADER_SHADOW, 20, 20, 20);
  setColor(KL_COLOR_TRACK, 130, 130, 140);
  setColor(KL_COLOR_TRACK_BORDER, 200, 200, 200);
  setColor(KL_COLOR_TRACK_SHADOW, 20, 20, 20);
  setColor(KL_COLOR_CLIP_BORDER, 200, 200, 200);
  setColor(KL_COLOR_CLIP_SHADOW, 20, 20, 20);
  setColor(KL_COLOR_CLIP, 180, 180, 200);
  setColor(KL_COLOR_CLIP_SELECTED, 80, 80, 90);
  setColor(36, 180, 200, 180);
  setColor(37, 80, 90, 0);
  setColor(38, 200, 180, 180);
  setColor(39, 90, 80, 0);
  setColor(40, 200, 200, 180);
  setColor(41, 90, 90, 0);
  setColor(KL_COLOR_TIME_CURSOR, 0, 200, 0);
  setColor(KL_COLOR_TIMELINE_BACKGROUND, 128, 128, 128);
  setColor(KL_COLOR_PREVIEW_BACKGROUND, 64, 64, 92);
  setColor(KL_COLOR_PREVIEW_TEXT, 255, 255, 0);
  setColor(KL_COLOR_PREVIEW_FRAME, 0, 100, 200);
  setColor(KL_COLOR_PREVIEW_GRID, 200, 200, 200);

  for (int i = 0; i < KL_PREFS_FONTS; ++i)
    g_store.fonts[i] = QFont(QStringLiteral("Helvetica"), i < 2 ? 8 : 10, KLPrefsWeightToQt(50), false);
}

// Starts from the defaults and lets each stored value replace its own, so a missing key keeps its
// default.
void KLPrefsLoad()
{
  KLPrefsDefaults();
  if (!g_tree) return;

  KLCfgGet(g_tree, kSection, "Update", KL_CFG_INT, &g_store.update, sizeof g_store.update);
  KLCfgGet(g_tree, kSection, "AudioPosPreviewFrames", KL_CFG_INT, &g_store.scrubFrames, sizeof g_store.scrubFrames);
  KLCfgGet(g_tree, kSection, "TimelineTabsPosition", KL_CFG_INT, &g_store.tabPosition, sizeof g_store.tabPosition);

  int32_t memory = 0;
  // The limit is passed on only when a whole 4-byte value was read; otherwise the value from the
  // getter stands.
  if (KLCfgGet(g_tree, kSection, "RenderProxyMemory", KL_CFG_INT, &memory, sizeof memory) == 4) {
    g_store.proxyMemory = uint32_t(memory);
    g_setLimit(g_store.proxyMemory);
  }

  // A code longer than the room is no code of the list: index 0.
  char code[16] = {};
  // The language is stored as a code because its index depends on the translation files found.
  // KLLanguagesScan must therefore have run before; an unknown code gives 0.
  if (KLCfgGet(g_tree, kSection, "Language", KL_CFG_TEXT, code, sizeof code) > 0)
    g_store.language = KLLanguageFind(code);

  uint8_t colors[KL_PREFS_COLORS_SIZE];
  const int colorSize = KLCfgGet(g_tree, kSection, "Colors", KL_CFG_BYTES, colors, sizeof colors);
  if (colorSize > 0) KLPrefsDecodeColors(colors, size_t(colorSize), g_store.colors);

  auto* fonts = new uint8_t[KL_PREFS_FONTS_SIZE];
  const int fontSize = KLCfgGet(g_tree, kSection, "Fonts", KL_CFG_BYTES, fonts, KL_PREFS_FONTS_SIZE);
  if (fontSize > 0) KLPrefsDecodeFonts(fonts, size_t(fontSize), g_store.fonts);
  delete[] fonts;
}

void KLPrefsWriteScalars()
{
  // The limit takes effect even without a settings tree to store it in.
  g_setLimit(g_store.proxyMemory);
  if (!g_tree) return;
  // The unsigned limit travels as a signed int and is cast back on loading: 3221225472 is stored
  // as -1073741824 and returns unchanged.
  const int32_t memory = int32_t(g_store.proxyMemory);
  KLCfgSet(g_tree, kSection, "RenderProxyMemory", KL_CFG_INT, &memory, sizeof memory);
  KLCfgSet(g_tree, kSection, "Update", KL_CFG_INT, &g_store.update, sizeof g_store.update);
  KLCfgSet(g_tree, kSection, "AudioPosPreviewFrames", KL_CFG_INT, &g_store.scrubFrames, sizeof g_store.scrubFrames);
  KLCfgSet(g_tree, kSection, "TimelineTabsPosition", KL_CFG_INT, &g_store.tabPosition, sizeof g_store.tabPosition);
  const char* code = KLLanguageCode(g_store.language);
  char text[3] = {'E', 'N', 0};
  // Copies two letters and the ending 0; every code in the list is exactly that long. An index
  // outside the list stores "EN".
  if (code) std::memcpy(text, code, 3);
  KLCfgSet(g_tree, kSection, "Language", KL_CFG_TEXT, text, sizeof text);
}

void KLPrefsWriteTables(bool colors, bool fonts)
{
  // KLPrefsDefaults makes both arrays together, so testing the colours covers the fonts too.
  if (!g_tree || !g_store.colors) return;
  if (colors) {
    uint8_t data[KL_PREFS_COLORS_SIZE];
    KLPrefsEncodeColors(g_store.colors, data);
    KLCfgSet(g_tree, kSection, "Colors", KL_CFG_BYTES, data, sizeof data);
  }
  if (fonts) {
    auto* data = new uint8_t[KL_PREFS_FONTS_SIZE];
    KLPrefsEncodeFonts(g_store.fonts, data);
    KLCfgSet(g_tree, kSection, "Fonts", KL_CFG_BYTES, data, KL_PREFS_FONTS_SIZE);
    delete[] data;
  }
}

// Four bytes per slot in the order blue, green, red, 0; alpha is dropped. The colour 128, 0, 0
// becomes the bytes 0, 0, 128, 0.
void KLPrefsEncodeColors(const QColor* colors, uint8_t* out)
{
  for (int i = 0; i < KL_PREFS_COLORS; ++i) {
    out[4 * i] = uint8_t(colors[i].blue());
    out[4 * i + 1] = uint8_t(colors[i].green());
    out[4 * i + 2] = uint8_t(colors[i].red());
    out[4 * i + 3] = 0;
  }
}

// All or nothing: data of another size leaves every colour as it was.
bool KLPrefsDecodeColors(const uint8_t* data, size_t size, QColor* colors)
{
  if (!data || size != KL_PREFS_COLORS_SIZE) return false;
  for (int i = 0; i < KL_PREFS_COLORS; ++i) colors[i] = QColor(data[4 * i + 2], data[4 * i + 1], data[4 * i]);
  return true;
}

// Each record holds the family in bytes 0 to 63, the point size in 64 to 67, the weight in 68 and
// the italic flag in 69. Clearing everything first supplies the family's ending 0 and gives unused
// bytes a fixed value.
void KLPrefsEncodeFonts(const QFont* fonts, uint8_t* out)
{
  std::memset(out, 0, KL_PREFS_FONTS_SIZE);
  for (int i = 0; i < KL_PREFS_FONTS; ++i) {
    uint8_t* rec = out + size_t(i) * KL_PREFS_FONT_RECORD;
    const QByteArray family = storedFamily(fonts[i].family());
    std::memcpy(rec, family.constData(), size_t(family.size()));
    // A font sized in pixels has point size -1; decoding skips such a record.
    put32(rec + 64, fonts[i].pointSize());
    // Stored weights end at 87, so they fit a signed byte.
    rec[68] = uint8_t(int8_t(KLPrefsWeightFromQt(fonts[i].weight())));
    rec[69] = fonts[i].italic() ? 1 : 0;
  }
}

bool KLPrefsDecodeFonts(const uint8_t* data, size_t size, QFont* fonts)
{
  if (!data || size != KL_PREFS_FONTS_SIZE) return false;
  for (int i = 0; i < KL_PREFS_FONTS; ++i) {
    const uint8_t* rec = data + size_t(i) * KL_PREFS_FONT_RECORD;
    // The bound keeps the read inside the family field when its ending 0 is missing.
    const size_t length = strnlen(reinterpret_cast<const char*>(rec), 64);
    const int32_t points = get32(rec + 64);
    // An unusable record leaves its slot as it was, during loading the default font, and the
    // remaining records are still read.
    if (length == 0 || points < 1) continue;
    const QString family = QString::fromLocal8Bit(reinterpret_cast<const char*>(rec), qsizetype(length));
    fonts[i] = QFont(family, points, KLPrefsWeightToQt(int8_t(rec[68])), rec[69] != 0);
  }
  return true;
}
