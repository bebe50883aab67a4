#pragma once
// Output presets: the video and audio settings of an export or of a
// timeline, with the export format (by Sign) and a block of that format's
// options. The export dialog keeps a list of named presets; the project file
// stores presets as chunk 0xCF2B.
//
// The options block is always laid out by the options form of the registered
// format whose Sign is in Format; a preset whose format is not registered has
// no options.

#include "kldatablock.h"
#include "klformats.h"
#include "klscriptvalue.h"

#include <cstdint>
#include <cstdio>

struct KLOutputPreset {
  KLOutputPreset* next; // global preset list
  char Name[128];
  uint32_t Flags;       // option bits of the export dialog
  char FileName[384];
  uint32_t Width;
  uint32_t Height;
  double Aspect;        // pixel aspect
  double imageAspect;   // height to width of the picture
  double Timebase;      // frames per second
  uint32_t Digits;      // image number digits of an image-sequence export
  uint32_t Step;
  uint32_t Fields;
  uint32_t DropFrames;
  uint32_t Channels;
  uint32_t Rate;
  uint32_t Bits;
  char Format[128];     // Sign of the export format
  KLDataBlock* options; // owned
};

KLOutputPreset* KLOutputPresetNew(const char* name);
// Copies every setting into dst; dst keeps its own place in the global list.
// The options are copied when src has them and its format is registered.
// 1, or 0 for a missing preset or when the options could not be copied.
int KLOutputPresetCopy(const KLOutputPreset* src, KLOutputPreset* dst);
void KLOutputPresetFree(KLOutputPreset* preset);
// Appends at the tail of the global list (a preset already in it moves there).
int KLOutputPresetAppend(KLOutputPreset* preset);
KLOutputPreset* KLOutputPresetFirst();
// Gives the preset the format and a fresh options block, then lets the
// format's InitFunction fill it (call kind 4, the preset in ExportSettings).
int KLOutputPresetSetFormat(KLOutputPreset* preset, KLOutputFormatEntry* format);
// Integer options (fields of codes 3, 35, 36, 49), passed at byte 8 of a
// parameter value record. 1, or 0 for any other field or without options.
int KLOutputPresetGetOption(const KLOutputPreset* preset, int field, KLScriptValue* value);
int KLOutputPresetSetOption(KLOutputPreset* preset, int field, const KLScriptValue* value);

// Chunk 0xCF2B. Without a file: the chunk size; with one: 1, or 0 on a short
// write.
uint32_t KLOutputPresetWrite(FILE* f, const KLOutputPreset* preset);
// Reads 0xCF2B into the given preset or a new one. Null when the next chunk
// is not 0xCF2B or reading fails (a given preset then keeps what was read;
// a new one is freed). The file is left at the end of the chunk on success.
KLOutputPreset* KLOutputPresetRead(FILE* f, KLOutputPreset* preset);
