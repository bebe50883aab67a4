/*
 * Holds the built-in frame and sound presets and turns the typed settings of a page into an output
 * record. KLVAApply converts and checks the texts first, works out whichever of the two aspects
 * follows from the other, and only then writes the record, so a refused input changes nothing.
 * Typed frame rates near the 1000/1001 family are stored as exact fractions, and KLVARateText maps
 * those same values back to their familiar text. The functions share only constant tables.
 */
#include "klvapresets.h"

#include "core/kloutputpreset.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>

// Menu marks and presets share one flat list, so each ">" entry needs its "<<<". KLVAPresetCount
// leaves out the last, empty-named record and has to change with the table.
const KLVAPreset KLVAPresets[] = {
    {">NTSC", 0, 0, 0, 0, 0, 0, 0, 0},
    {"352 x 240, VCD/MPEG-1", 352, 240, 0.889, 0.75, 29.97, 44100, 2, 16},
    {"480 x 480, SVCD", 480, 480, 1.333, 0.75, 29.97, 44100, 2, 16},
    {"640 x 480, square pixel", 640, 480, 1.0, 0.75, 30, 44100, 2, 16},
    {"648 x 486", 648, 486, 1.0, 0.75, 30, 44100, 2, 16},
    {"720 x 480, MPEG-2", 720, 480, 0.889, 0.75, 29.97, 44100, 2, 16},
    {"720 x 480, DV", 720, 480, 0.889, 0.75, 29.97, 48000, 2, 16},
    {"720 x 486, D1", 720, 486, 0.9, 0.75, 29.97, 44100, 2, 16},
    {"720 x 486, D1 widescreen", 720, 486, 1.2, 0.5625, 29.97, 44100, 2, 16},
    {"768 x 486", 768, 486, 0.8435, 0.75, 29.97, 44100, 2, 16},
    {"<<<", 0, 0, 0, 0, 0, 0, 0, 0},
    {">PAL", 0, 0, 0, 0, 0, 0, 0, 0},
    {"352 x 288, VCD/MPEG-1", 352, 288, 1.0667, 0.75, 25, 44100, 2, 16},
    {"480 x 576, SVCD", 480, 576, 1.6, 0.75, 25, 44100, 2, 16},
    {"720 x 576, MPEG-2/D1", 720, 576, 1.0667, 0.75, 25, 44100, 2, 16},
    {"720 x 576, DV", 720, 576, 1.0667, 0.75, 25, 48000, 2, 16},
    {"720 x 576, D1", 720, 576, 1.0667, 0.75, 25, 44100, 2, 16},
    {"768 x 576, D1 square pixel", 768, 576, 1.0, 0.75, 25, 44100, 2, 16},
    {"720 x 576, D1 widescreen", 720, 576, 1.4222, 0.5625, 25, 44100, 2, 16},
    {"<<<", 0, 0, 0, 0, 0, 0, 0, 0},
    {">HDTV", 0, 0, 0, 0, 0, 0, 0, 0},
    {"960 x 486", 960, 486, 0.9, 0.5625, 30, 44100, 2, 16},
    {"948 x 576", 948, 576, 0.9258, 0.5625, 30, 44100, 2, 16},
    {"1024 x 576", 1024, 576, 1.0, 0.5625, 30, 44100, 2, 16},
    {"1280 x 720", 1280, 720, 1.0, 0.5625, 30, 44100, 2, 16},
    {"1920 x 1080", 1920, 1080, 1.0, 0.5625, 30, 44100, 2, 16},
    {"<<<", 0, 0, 0, 0, 0, 0, 0, 0},
    {">Cinema", 0, 0, 0, 0, 0, 0, 0, 0},
    {"1828 x 1332, Cineon Half", 1828, 1332, 1.2956, 0.5625, 24, 44100, 2, 16},
    {"3656 x 2664, Cineon Full", 3656, 2664, 1.2956, 0.5625, 24, 44100, 2, 16},
    {"<<<", 0, 0, 0, 0, 0, 0, 0, 0},
    {">Web", 0, 0, 0, 0, 0, 0, 0, 0},
    {"Small banner 88 x 31", 88, 31, 1.0, 0.75, 5, 44100, 2, 16},
    {"Large banner 468 x 60", 468, 60, 1.0, 0.75, 5, 44100, 2, 16},
    {"<<<", 0, 0, 0, 0, 0, 0, 0, 0},
    {"---", 0, 0, 0, 0, 0, 0, 0, 0},
    {"120 x 90, Small", 120, 90, 1.0, 0.75, 25, 44100, 2, 16},
    {"320 x 240, Medium", 320, 240, 1.0, 0.75, 25, 44100, 2, 16},
    {"400 x 300, Medium 2", 400, 300, 1.0, 0.75, 25, 44100, 2, 16},
    {"512 x 384", 512, 384, 1.0, 0.75, 25, 44100, 2, 16},
    {"512 x 288, widescreen", 512, 288, 1.0, 0.5625, 25, 44100, 2, 16},
    {"640 x 480", 640, 480, 1.0, 0.75, 25, 44100, 2, 16},
    {"640 x 360, widescreen", 640, 360, 1.0, 0.5625, 25, 44100, 2, 16},
    {"800 x 600", 800, 600, 1.0, 0.75, 25, 44100, 2, 16},
    {"", 0, 0, 0, 0, 0, 0, 0, 0},
};

int KLVAImageAspectItem(double imageAspect)
{
  // The comparison is exact: 0.642857 gives item 2, but a computed 9.0 / 14 gives 0.
  for (int i = 1; i < 4; ++i)
    if (imageAspect == KLVAImageAspects[i]) return i;
  return 0;
}

double KLVAPixelAspect(int w, int h, int item, double pixelAspect)
{
  if (w <= 0 || h <= 0 || item < 1 || item > 3) return pixelAspect;
  // For 720 x 576 and item 1 this is 576 / (720 * 0.75) = 1.0667; item 3 gives 1.4222.
  return double(h) / (double(w) * KLVAImageAspects[item]);
}

namespace {

bool toUnsigned(const char* text, uint32_t* out)
{
  if (!text || !*text) return false;
  char* end = nullptr;
  // strtoul reports overflow only through errno and never resets it, so an old error would refuse
  // a good number.
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  // The whole text must convert, so "16bit" is refused. strtoul takes a minus sign and wraps the
  // value around, hence the look at the first character.
  if (end == text || *end || errno || v > 0xFFFFFFFFul || *text == '-') return false;
  *out = uint32_t(v);
  return true;
}

bool toDouble(const char* text, double* out)
{
  if (!text || !*text) return false;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // strtod also reads "inf" and "nan" and returns infinity on overflow; the finite test refuses
  // all three.
  if (end == text || *end || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// The rates of the 1000/1001 family, as they are typed and shown, and what
// the cameras record: typed, they are taken exactly, so a second of the
// timeline holds their frames to the end.
struct FamilyRate {
  double exact;
  const char* text;
};
const FamilyRate kFamily[] = {
    {24000.0 / 1001, "23.976"}, {30000.0 / 1001, "29.97"}, {48000.0 / 1001, "47.952"}, {60000.0 / 1001, "59.94"}};

double exactRate(double fps)
{
  for (const FamilyRate& f : kFamily)
    if (std::abs(fps - f.exact) < 0.001) return f.exact;
  return fps;
}

} // namespace

// Exact comparison is enough because exactRate stores the table's own value. Without the table,
// 60000/1001 would print as "59.9401" instead of "59.94".
std::string KLVARateText(double fps)
{
  for (const FamilyRate& f : kFamily)
    if (fps == f.exact) return f.text;
  char text[64];
  std::snprintf(text, sizeof text, "%g", fps);
  return text;
}

KLVAResult KLVAApply(const KLVAInput& in, KLOutputPreset* record)
{
  // Fractions are cut off before the check, so a width of 0.5 becomes 0 and is refused.
  const int w = int(in.width);
  const int h = int(in.height);
  if (w < 1 || h < 1) return KLVA_BAD_RESOLUTION;
  double fps = 0;
  uint32_t bits = 0, channels = 0;
  if (!toDouble(in.frameRate, &fps) || fps <= 0 || !toUnsigned(in.bits, &bits) || !toUnsigned(in.channels, &channels))
    return KLVA_BAD_PARAMETERS;
  const int rate = std::atoi(in.rate ? in.rate : "");

  double imageAspect, pixelAspect;
  // A fixed image aspect decides the pixel aspect and the typed one is ignored. With any other
  // item the typed pixel aspect decides: 720 x 576 at 1.0667 gives an image aspect of 0.75.
  if (in.imageAspectItem >= 1 && in.imageAspectItem <= 3) {
    imageAspect = KLVAImageAspects[in.imageAspectItem];
    pixelAspect = double(h) / (double(w) * imageAspect);
  } else {
    pixelAspect = in.pixelAspect;
    imageAspect = double(h) / (pixelAspect * double(w));
  }
  record->Width = uint32_t(w);
  record->Height = uint32_t(h);
  record->Timebase = exactRate(fps);
  record->Aspect = pixelAspect;
  record->imageAspect = imageAspect;
  record->Rate = uint32_t(rate);
  record->Channels = channels;
  record->Bits = bits;
  // Without the extended part, the record keeps its earlier step, digits and fields.
  if (in.extended) {
    // Converting a negative double straight to unsigned is undefined in C++; by way of int32_t, -1
    // becomes 0xFFFFFFFF.
    record->Step = uint32_t(int32_t(in.step));
    record->Digits = uint32_t(int32_t(in.digits));
    record->Fields = uint32_t(in.fields);
  }
  return KLVA_OK;
}

const char* KLVAMessage(KLVAResult result)
{
  switch (result) {
  case KLVA_BAD_RESOLUTION: return "Invalid Resolution.\nPlease check fields for validity.";
  case KLVA_BAD_PARAMETERS: return "Please check parameters for validity.";
  default: return "";
  }
}
