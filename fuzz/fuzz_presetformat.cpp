// The format keys of timeline settings on arbitrary configuration text: the
// section new timelines take their settings from is read into a preset, the
// fields are written to a fresh tree and read back the same, and the
// preset goes through its project file chunk (as a timeline's settings do)
// and reads back the same again.
#include "shell/klicons.h"
#include "shell/klprefs.h"

#include "core/klcfg.h"
#include "core/kloutputpreset.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

KLPresetFormatFields fieldsOf(KLOutputPreset* p)
{
  return {&p->Width,    &p->Height, &p->Aspect, &p->imageAspect, &p->Timebase,
          &p->Digits,   &p->Step,   &p->Bits,   &p->Channels,    &p->Rate};
}

// Bit for bit: a NaN read is a NaN written.
bool sameFormat(const KLOutputPreset* a, const KLOutputPreset* b)
{
  return a->Width == b->Width && a->Height == b->Height && !std::memcmp(&a->Aspect, &b->Aspect, 8) &&
         !std::memcmp(&a->imageAspect, &b->imageAspect, 8) && !std::memcmp(&a->Timebase, &b->Timebase, 8) &&
         a->Digits == b->Digits && a->Step == b->Step && a->Bits == b->Bits && a->Channels == b->Channels &&
         a->Rate == b->Rate;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static KLCfgNode** tree = KLCfgNew();
  static KLCfgNode** written = KLCfgNew();
  KLPrefsSetSettings(tree);
  KLCfgReadText(tree, reinterpret_cast<const char*>(data), size);

  KLOutputPreset* read = KLOutputPresetNew("");
  KLOutputPreset* back = KLOutputPresetNew("");
  if (!read || !back) abort();
  KLOutputPresetReadFormat(fieldsOf(read), "DefaultTimelineParams");
  KLPrefsSetSettings(written);
  if (!KLOutputPresetWriteFormat(fieldsOf(read), "DefaultTimelineParams")) abort();
  if (!KLOutputPresetReadFormat(fieldsOf(back), "DefaultTimelineParams") || !sameFormat(read, back)) abort();
  KLCfgClear(written);

  if (FILE* f = tmpfile()) {
    if (KLOutputPresetWrite(f, read) == 1) {
      rewind(f);
      KLOutputPreset* chunk = KLOutputPresetRead(f, nullptr);
      if (!chunk || !sameFormat(read, chunk)) abort();
      KLOutputPresetFree(chunk);
    }
    fclose(f);
  }
  KLOutputPresetFree(read);
  KLOutputPresetFree(back);
  KLCfgClear(tree);
  return 0;
}
