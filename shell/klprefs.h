#pragma once
// The preferences store: the look of the editor's windows (64 colours and 32
// fonts, by slot) and a few behaviour settings, one store per process. It is
// filled at start-up with the defaults and then from the settings section
// "Preferences"; windows read colours and fonts from it when they paint.

#include "core/klcfg.h"

#include <QColor>
#include <QFont>

#include <cstddef>
#include <cstdint>

constexpr int KL_PREFS_COLORS = 64;
constexpr int KL_PREFS_FONTS = 32;
// Stored sizes of the two tables in the settings.
constexpr size_t KL_PREFS_COLORS_SIZE = 256;   // blue, green, red, 0 per slot
constexpr size_t KL_PREFS_FONT_RECORD = 72;    // family[64], size i32, weight i8, italic u8, 2 spare
constexpr size_t KL_PREFS_FONTS_SIZE = 2304;

// Colour slots that windows read.
enum KLPrefsColorSlot : int {
  KL_COLOR_PARAM_CONTROL = 0,
  KL_COLOR_EFFECTS_LINE = 4,
  KL_COLOR_EFFECTS_NAME_TEXT = 5,
  KL_COLOR_EFFECTS_VALUE_TEXT = 6,
  KL_COLOR_EFFECTS_BACKGROUND = 7,
  KL_COLOR_EFFECTS_VALUE_ACTIVE = 8,
  KL_COLOR_EFFECTS_VALUE_ACTIVE_TEXT = 9,
  KL_COLOR_SCALE_TEXT = 10,
  KL_COLOR_SCALE_LINE = 11,
  KL_COLOR_HEADER = 15,
  KL_COLOR_HEADER_SELECTED = 16,
  KL_COLOR_HEADER_BORDER = 17,
  KL_COLOR_HEADER_SHADOW = 18,
  KL_COLOR_HEADER_TEXT = 19,
  KL_COLOR_HEADER_SELECTED_TEXT = 20,
  KL_COLOR_TRACK = 25,
  KL_COLOR_TRACK_BORDER = 26,
  KL_COLOR_TRACK_SHADOW = 27,
  KL_COLOR_CLIP_BORDER = 30,
  KL_COLOR_CLIP_SHADOW = 31,
  KL_COLOR_CLIP_TEXT = 32,
  KL_COLOR_CLIP_SELECTED_TEXT = 33,
  KL_COLOR_CLIP = 34,
  KL_COLOR_CLIP_SELECTED = 35,
  KL_COLOR_TIME_CURSOR = 45,
  KL_COLOR_TIMELINE_BACKGROUND = 46,
  KL_COLOR_PREVIEW_BACKGROUND = 50,
  KL_COLOR_PREVIEW_TEXT = 51,
  KL_COLOR_PREVIEW_FRAME = 52,
  KL_COLOR_PREVIEW_GRID = 53,
};

// Font slots that windows read.
enum KLPrefsFontSlot : int {
  KL_FONT_EFFECTS_NAME = 0,
  KL_FONT_EFFECTS_VALUE = 1,
  KL_FONT_SCALE = 10,
  KL_FONT_HEADER = 12,
  KL_FONT_CLIP = 13,
  KL_FONT_PREVIEW = 15,
};

struct KLPrefsStore {
  int32_t update = 1;            // re-render 1 while a parameter changes, 2 after the change
  int32_t scrubFrames = 1;       // frames of sound played per position while scrubbing
  int32_t tabPosition = 0;       // timeline tab bar: 0 top, 1 bottom
  uint32_t proxyMemory = 0;      // byte limit of pictures kept by finished render requests
  int32_t language = 0;          // position in the language list, 0 the built-in texts
  QColor* colors = nullptr;      // KL_PREFS_COLORS slots, made by the first KLPrefsLoad
  QFont* fonts = nullptr;        // KL_PREFS_FONTS slots
};

// The store of the process.
KLPrefsStore& KLPreferences();
// A slot's colour or font; black or the toolkit's font outside the table or
// before the store is loaded.
QColor KLPrefsColor(int slot);
QFont KLPrefsFont(int slot);

// The settings tree the preferences and the default timeline settings are
// read from and written to. Start-up sets it to the program's tree; without
// one nothing is read or written.
void KLPrefsSetSettings(KLCfgNode** tree);
KLCfgNode** KLPrefsSettings();

// The render engine's byte limit of kept pictures. Start-up connects the
// engine's RenderGetMemoryLimit and RenderSetMemoryLimit; until then (or with
// nulls) a stand-in keeps the value, starting at 33554432.
using KLMemoryLimitGet = unsigned (*)();
using KLMemoryLimitSet = void (*)(unsigned bytes);
void KLPrefsSetRenderLimit(KLMemoryLimitGet get, KLMemoryLimitSet set);

// Every field to its built-in default (the colour and font tables are made on
// the first call); the settings are not read.
void KLPrefsDefaults();
// The defaults, then the keys of section "Preferences": a missing key, or a
// table of the wrong size, keeps the default. Start-up calls it once, after
// the language list is built.
void KLPrefsLoad();

// Writes "RenderProxyMemory", "Update", "AudioPosPreviewFrames",
// "TimelineTabsPosition" (ints) and "Language" (the code text) after handing
// the proxy memory to the render engine.
void KLPrefsWriteScalars();
// Writes all colour slots as "Colors" and all font slots as "Fonts", each
// only when asked.
void KLPrefsWriteTables(bool colors, bool fonts);

// The stored forms of the tables. Decoding takes a table only when it has
// exactly its stored size (false otherwise, the slots untouched); a font
// record with an empty family or a point size below 1 leaves its slot.
void KLPrefsEncodeColors(const QColor* colors, uint8_t* out);
bool KLPrefsDecodeColors(const uint8_t* data, size_t size, QColor* colors);
void KLPrefsEncodeFonts(const QFont* fonts, uint8_t* out);
bool KLPrefsDecodeFonts(const uint8_t* data, size_t size, QFont* fonts);

// Font weights are stored on the old scale (50 normal, 75 bold); the toolkit
// uses 100 .. 900 (400 normal, 700 bold). Each maps to the nearest step.
int KLPrefsWeightToQt(int stored);
int KLPrefsWeightFromQt(int weight);
