// The sound encoder calls over both layers.
#include "klmpaframes.h"

#include "klmpegaudioenc.h"
#include "klmpegsettings.h"
#include "klmplayer1.h"

#include <cstring>
#include <memory>

namespace klmpaenc {

namespace ms = klmpegset;

namespace {

using ErrorPrinter = void (*)(const char* format, ...);
void noPrint(const char*, ...) {}

// A null lookup, or one that returns null for the name, yields noPrint, so the printer can be
// called without a null check.
ErrorPrinter errorPrinter(ResourceLookup lookup)
{
  void* p = lookup ? lookup("err_printf") : nullptr;
  return p ? reinterpret_cast<ErrorPrinter>(p) : &noPrint;
}

} // namespace

// Once CreateSoundEncoder returns one, exactly one of layer1 and layer2 is set: the calls below
// test layer1 and otherwise use layer2 unchecked. Layer II is given the address of report, so the
// struct must not move while in use.
struct SoundEncoder {
  std::unique_ptr<Encoder> layer2;
  std::unique_ptr<Layer1Encoder> layer1;
  klmpstream::Report report;
  ErrorPrinter printer = &noPrint;
  bool finished = false;

  int failed()
  {
    // The text goes through "%s" so that a percent sign in it is not read as a format. Clearing it
    // afterwards keeps a later call from printing it again or taking it for a new failure.
    if (!report.empty()) printer("%s", report.text());
    report.clear();
    return -1;
  }
};

int LayerKbps(int32_t layer, int32_t index)
{
  if (layer == 1) return Layer1Encoder::kbps(index);
  return layer == 2 ? ms::AudioKbps(index) : 0;
}

void FreeSoundEncoder(SoundEncoder* encoder) { delete encoder; }

int AudioDefaultSettings(uint8_t* record, int32_t type)
{
  if (!record) return -1;
  // Mode, layer, bit-rate index (Layer II) and CRC per type: MPEG-1 at
  // 192 kbit/s, the disc types at the rates their players take.
  static const int32_t kIndex[] = {10, 11, 12, 11, 12};
  std::memset(record, 0, kAudioSettingsSize);
  ms::SetInt(record, kMode, 0);
  ms::SetInt(record, kLayer, 2);
  // The range check keeps the index inside the five entries: type 4 takes 12, while type 5 or -1
  // falls back to entry 0, which is 10.
  ms::SetInt(record, kBitRateIndex, kIndex[type >= 0 && type <= 4 ? type : 0]);
  ms::SetInt(record, kCrc, 0);
  return 0;
}

SoundEncoder* CreateSoundEncoder(ResourceLookup lookup, const uint8_t* record, int, int, int sampleRate,
                                 int inputChannels)
{
  auto e = std::make_unique<SoundEncoder>();
  e->printer = errorPrinter(lookup);
  if (!record) return nullptr;
  const int32_t layer = ms::GetInt(record, kLayer), mode = ms::GetInt(record, kMode),
                index = ms::GetInt(record, kBitRateIndex);
  const bool crc = ms::GetInt(record, kCrc) != 0;
  if (layer == 1) {
    e->layer1 = Layer1Encoder::create(mode, index, crc, sampleRate, inputChannels);
    if (!e->layer1) {
      e->printer("MPEG audio: Layer I cannot encode mode %d at index %d and %d Hz", int(mode), int(index), sampleRate);
      return nullptr;
    }
    return e.release();
  }
  // Every layer value other than 1 comes here, with the whole record passed on.
  e->layer2 = Encoder::create(&e->report, record, inputChannels, sampleRate);
  if (!e->layer2) {
    e->failed();
    return nullptr;
  }
  return e.release();
}

int StartSoundEncoder(SoundEncoder* e, klmpstream::Bitstream* out)
{
  if (!e || !out) return -1;
  if (e->layer1) {
    e->layer1->setOutput(out);
    return 0;
  }
  return e->layer2->setRawOutput(out) == 0 ? 0 : e->failed();
}

int EncodeSound(SoundEncoder* e, const void* pcm, size_t bytes)
{
  if (!e || e->finished) return -1;
  if (e->layer1) {
    if (e->layer1->encode(pcm, bytes)) return 0;
    e->printer("MPEG audio: the stream could not be written");
    return -1;
  }
  return e->layer2->encode(pcm, bytes) == 0 ? 0 : e->failed();
}

int StopSoundEncoder(SoundEncoder* e, int abort)
{
  if (!e || e->finished) return e ? 0 : -1;
  // Set before the abort test, so that EncodeSound refuses more sound after an abort too, and a
  // second stop returns 0 without finishing again.
  e->finished = true;
  if (abort) return 0;
  if (e->layer1) return e->layer1->finish() ? 0 : -1;
  e->layer2->finish(0);
  // For Layer II, success is judged by whether the report is still empty.
  return e->report.empty() ? 0 : e->failed();
}

} // namespace klmpaenc
