#pragma once
// One export of a timeline through the export job as the export tests run
// it: a preset of a format, with the frame size and streams asked and the
// tests' usual rate, sound and numbering, writing "out" into a folder.
#include "tests/support/exportjob.h"

#include "core/kldataform.h"
#include "core/klformats.h"
#include "core/kloutputpreset.h"
#include "timeline/klexportjob_gui.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace exportcase {

// A format by its Sign, the streams it exports (1 video, 2 sound, 3 both),
// the frame size and options by field name over the format's defaults.
struct Case {
  std::string sign;
  uint32_t flags;
  int width, height;
  std::vector<std::pair<std::string, int32_t>> options;
  std::string name() const
  {
    std::string n = sign + " flags " + std::to_string(flags);
    for (const auto& [field, value] : options) n += " " + field + "=" + std::to_string(value);
    return n;
  }
};

// The number of the format's option field of that name.
inline int Field(const KLOutputFormatEntry* f, const std::string& name)
{
  for (uint32_t i = 0; i < f->form.fieldCount; ++i)
    if (name == KLDataFieldName(&f->form, int(i))) return int(i);
  ADD_FAILURE() << "no field " << name;
  return -1;
}

// A preset of the format: the frame size and streams given, square pixels,
// 25 frames a second, 48 kHz 16-bit stereo, four digits, written as "out"
// into the folder. The caller frees it.
inline KLOutputPreset* NewPreset(KLOutputFormatEntry* f, uint32_t flags, int width, int height, const std::string& dir)
{
  KLOutputPreset* preset = KLOutputPresetNew("Default");
  KLOutputPresetSetFormat(preset, f);
  preset->Flags = flags;
  preset->Width = uint32_t(width);
  preset->Height = uint32_t(height);
  preset->Aspect = 1.0;
  preset->Timebase = 25;
  preset->Rate = 48000;
  preset->Channels = 2;
  preset->Bits = 16;
  preset->Digits = 4;
  std::snprintf(preset->FileName, sizeof preset->FileName, "%s/out", dir.c_str());
  return preset;
}

// Exports [start, end] of the tracks as the case asks into the folder; the
// job's status, or "no format" when no format has the Sign.
inline std::string Run(KLExportJob& job, KLTrack* tracks, const Case& c, const std::string& dir, double start = 0,
                       double end = 0.4)
{
  KLOutputFormatEntry* f = KLOutputFormatFind(nullptr, c.sign.c_str());
  if (!f) return "no format";
  KLOutputPreset* preset = NewPreset(f, c.flags, c.width, c.height, dir);
  std::vector<std::pair<int, int32_t>> options;
  for (const auto& [name, value] : c.options) options.emplace_back(Field(f, name), value);
  exportjob::SetOptions(preset, options);
  job.prepare(f, tracks, preset, start, end);
  job.execute();
  KLOutputPresetFree(preset);
  return job.status.toStdString();
}

} // namespace exportcase
