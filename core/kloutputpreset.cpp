// Output presets: settings, format options, the global list and chunk 0xCF2B.
#include "kloutputpreset.h"

#include "klchunk.h"
#include "klvalues.h"
#include "host/klinstance.h"

#include <cstdlib>
#include <cstring>

namespace {

// Head of the global list, linked through next in the order of appending; null when it is empty.
KLOutputPreset* g_presets = nullptr;

// The chunk id is also named by the project file, which places the chunk.
constexpr uint16_t kPresetChunk = 0xCF2B;

// Bytes of the settings between the three strings and the options.
constexpr uint32_t kFixedSize = 64;
// Longest texts the reader keeps.
constexpr int kNameRead = 125;
// readString hands the chunk reader one more than this for the terminator, so the field must hold
// at least 382 bytes.
constexpr int kFileNameRead = 381;

// Takes the destination as an array so its size comes from the type. Longer text is cut, and null
// gives an empty one.
template <size_t N>
void copyText(char (&dst)[N], const char* src)
{
  std::strncpy(dst, src ? src : "", N - 1);
  dst[N - 1] = 0;
}

// The format whose form lays out the preset's options.
KLOutputFormatEntry* formatOf(const KLOutputPreset* preset)
{
  // The Format text is the only record of how the options are laid out. Options must therefore be
  // freed or copied while the text they were made under is still in place.
  char sign[sizeof preset->Format];
  copyText(sign, preset->Format);
  return sign[0] ? KLOutputFormatFind(nullptr, sign) : nullptr;
}

void freeOptions(KLOutputPreset* preset)
{
  if (!preset->options) return;
  static const KLDataForm none = {};
  const KLOutputFormatEntry* format = formatOf(preset);
  // When the format is not registered, the block is released with an empty form.
  KLDataBlockFree(format ? &format->form : &none, preset->options);
  preset->options = nullptr;
}

void unlink(KLOutputPreset* preset)
{
  // Walks the links themselves, so the head needs no special case. A preset that is not in the
  // list is left unchanged.
  for (KLOutputPreset** p = &g_presets; *p; p = &(*p)->next)
    if (*p == preset) {
      *p = preset->next;
      preset->next = nullptr;
      return;
    }
}

// The field index of an integer option, or null when the preset has none.
const KLDataForm* intOption(const KLOutputPreset* preset, int field)
{
  if (!preset || !preset->options) return nullptr;
  const KLOutputFormatEntry* format = formatOf(preset);
  if (!format) return nullptr;
  // Fields of other types are refused, so the option calls below return 0 for them.
  switch (KLDataFieldTypeAt(&format->form, field)) {
  case KLDF_LONG: case KLDF_SELECTOR: case KLDF_BOOL: case KLDF_POPUP:
    return &format->form;
  default:
    return nullptr;
  }
}

// Reads a string chunk into buf, keeping at most `keep` characters and
// passing over the rest of a longer one.
bool readString(FILE* f, char* buf, int keep)
{
  // The header is read once for the chunk's full size and then read again by the string reader.
  // The last seek goes by that size: a chunk at 100 with size 206 ends at 306, however few
  // characters were kept.
  const long pos = ftell(f);
  KLChunkHeader h;
  if (pos < 0 || !KLChunkReadHeader(f, &h) || fseek(f, pos, SEEK_SET) != 0) return false;
  return KLChunkReadString(f, buf, keep + 1) > 0 && fseek(f, pos + long(h.size), SEEK_SET) == 0;
}

} // namespace

// The remaining fields start at zero, so there is no format and there are no options. The preset
// is not in the global list until it is appended; the caller owns it.
KLOutputPreset* KLOutputPresetNew(const char* name)
{
  auto* p = static_cast<KLOutputPreset*>(std::calloc(1, sizeof(KLOutputPreset)));
  if (!p) return nullptr;
  copyText(p->Name, name);
  p->Width = 352;
  p->Height = 288;
  p->Aspect = 1.0;
  p->imageAspect = 0.75;
  p->Timebase = 25.0;
  p->Digits = 4;
  p->Step = 1;
  p->Channels = 2;
  p->Rate = 44100;
  p->Bits = 16;
  return p;
}

int KLOutputPresetCopy(const KLOutputPreset* src, KLOutputPreset* dst)
{
  if (!src || !dst) return 0;
  if (src == dst) return 1;
  // Has to come before the copy, which replaces dst's Format and with it the layout needed to free
  // its old options.
  freeOptions(dst);
  // Everything but the list link: dst may be in the global list.
  KLOutputPreset* next = dst->next;
  std::memcpy(static_cast<void*>(dst), src, sizeof *dst);
  dst->next = next;
  // The pointer just copied belongs to src. Kept, it would make both presets free the same block.
  dst->options = nullptr;
  if (!src->options) return 1;
  const KLOutputFormatEntry* format = formatOf(src);
  // Without a registered format the options cannot be copied; the settings still are, and that
  // counts as success.
  if (!format) return 1;
  dst->options = KLDataBlockCopy(&format->form, src->options);
  return dst->options != nullptr;
}

void KLOutputPresetFree(KLOutputPreset* preset)
{
  if (!preset) return;
  // Taken out of the list first, so the list never leads to freed memory. This does nothing for a
  // preset that was not appended.
  unlink(preset);
  freeOptions(preset);
  std::free(preset);
}

int KLOutputPresetAppend(KLOutputPreset* preset)
{
  if (!preset) return 0;
  // Appending a preset already in the list moves it to the end: A, B, C becomes B, C, A. Without
  // this step it would be linked twice and break the chain.
  unlink(preset);
  KLOutputPreset** p = &g_presets;
  while (*p) p = &(*p)->next;
  *p = preset;
  preset->next = nullptr;
  return 1;
}

KLOutputPreset* KLOutputPresetFirst() { return g_presets; }

int KLOutputPresetSetFormat(KLOutputPreset* preset, KLOutputFormatEntry* format)
{
  if (!preset || !format) return 0;
  // The old options go while Format still names their layout.
  freeOptions(preset);
  copyText(preset->Format, format->sign);
  // Options follow the registered format of the Sign, the one every later
  // operation looks up; an entry not in the registry gives none.
  if (const KLOutputFormatEntry* layout = formatOf(preset); layout && layout->form.fieldCount)
    preset->options = KLDataBlockNew(&layout->form);
  // Runs after Format and the options are set, so the function finds a complete preset through the
  // context. It is called on the given entry, even one that is not in the registry.
  if (format->InitFunction) {
    KLInstance inst;
    KLInstanceInit(&inst);
    inst.Context->Kind = KL_CALL_EXPORT;
    inst.Context->OutputFormat = format;
    inst.Context->ExportSettings = preset;
    format->InitFunction(&inst);
    KLInstanceRelease(&inst);
  }
  return 1;
}

int KLOutputPresetGetOption(const KLOutputPreset* preset, int field, KLScriptValue* value)
{
  const KLDataForm* form = intOption(preset, field);
  if (!form || !value) return 0;
  const int32_t v = KLDataGetInt(form, preset->options, field, 0);
  // The integer lies at byte 8 of the value; the other bytes are left as they were. Copying bytes
  // avoids any demand on alignment.
  std::memcpy(value->b + 8, &v, sizeof v);
  return 1;
}

int KLOutputPresetSetOption(KLOutputPreset* preset, int field, const KLScriptValue* value)
{
  const KLDataForm* form = intOption(preset, field);
  if (!form || !value) return 0;
  int32_t v;
  std::memcpy(&v, value->b + 8, sizeof v);
  return KLDataSetInt(form, preset->options, field, 0, v);
}

uint32_t KLOutputPresetWrite(FILE* f, const KLOutputPreset* preset)
{
  if (!preset) return 0;
  char name[sizeof preset->Name], fileName[sizeof preset->FileName], format[sizeof preset->Format];
  // These bounded copies serve both the size and the write, so the two agree and each text is
  // terminated.
  copyText(name, preset->Name);
  copyText(fileName, preset->FileName);
  copyText(format, preset->Format);
  // Options of an unregistered format have no known layout, so the chunk is written without them,
  // and its size leaves them out too.
  const KLOutputFormatEntry* entry = preset->options ? formatOf(preset) : nullptr;
  const uint32_t optionsSize = entry ? uint32_t(KLDataBlockWrite(nullptr, &entry->form, preset->options)) : 0;
  const uint32_t size = KL_CHUNK_HEADER_SIZE + KLStringChunkSize(name) + KLStringChunkSize(fileName) +
                        KLStringChunkSize(format) + kFixedSize + optionsSize;
  if (!f) return size;
  // Three integers, three doubles and seven integers make 12 + 24 + 28 = 64 bytes, the kFixedSize
  // counted above. The reader takes them in the same order, so a change here must be made in both
  // places.
  const uint32_t u1[] = {preset->Flags, preset->Width, preset->Height};
  const double d[] = {preset->Aspect, preset->imageAspect, preset->Timebase};
  const uint32_t u2[] = {preset->Digits, preset->Step,    preset->Fields, preset->DropFrames,
                         preset->Channels, preset->Rate, preset->Bits};
  if (!KLChunkWriteHeader(f, kPresetChunk, size) || !KLStringChunkWrite(f, name) ||
      !KLStringChunkWrite(f, fileName) || !KLStringChunkWrite(f, format))
    return 0;
  for (uint32_t v : u1)
    if (!KLWriteU32(f, v)) return 0;
  for (double v : d)
    if (!KLWriteF64(f, v)) return 0;
  for (uint32_t v : u2)
    if (!KLWriteU32(f, v)) return 0;
  if (entry && !KLDataBlockWrite(f, &entry->form, preset->options)) return 0;
  return 1;
}

KLOutputPreset* KLOutputPresetRead(FILE* f, KLOutputPreset* given)
{
  if (!f) return nullptr;
  const long start = ftell(f);
  KLChunkHeader h;
  if (start < 0 || !KLChunkReadHeader(f, &h) || h.id != kPresetChunk) return nullptr;
  // The end follows from the declared size: a chunk at 1000 with size 300 ends at 1300. The checks
  // below measure against it.
  const long end = start + long(h.size);
  KLOutputPreset* preset = given ? given : KLOutputPresetNew(nullptr);
  if (!preset) return nullptr;
  auto fail = [&]() -> KLOutputPreset* {
    // A given preset stays the caller's. After a failure it may hold some newly read fields and
    // has no options.
    if (!given) KLOutputPresetFree(preset);
    return nullptr;
  };
  // Must precede the reading of Format, which would change the layout used to free them.
  freeOptions(preset);
  if (!readString(f, preset->Name, kNameRead) || !readString(f, preset->FileName, kFileNameRead) ||
      !readString(f, preset->Format, kNameRead))
    return fail();
  uint32_t* u1[] = {&preset->Flags, &preset->Width, &preset->Height};
  double* d[] = {&preset->Aspect, &preset->imageAspect, &preset->Timebase};
  uint32_t* u2[] = {&preset->Digits, &preset->Step,    &preset->Fields, &preset->DropFrames,
                    &preset->Channels, &preset->Rate, &preset->Bits};
  for (uint32_t* v : u1)
    if (!KLReadU32(f, v)) return fail();
  for (double* v : d)
    if (!KLReadF64(f, v)) return fail();
  for (uint32_t* v : u2)
    if (!KLReadU32(f, v)) return fail();
  const long pos = ftell(f);
  if (pos < 0 || pos > end) return fail(); // the strings ran past the chunk
  // The rest of the chunk must be in the file: a cut file fails as a whole.
  if (KLFileRemaining(f) < end - pos) return fail();
  if (end - pos >= long(KL_CHUNK_HEADER_SIZE) && KLChunkPeek(f) == KL_CHUNK_VALUES) {
    // With an unknown format, or one without fields, the options are not read and the seek at the
    // end passes over them.
    if (const KLOutputFormatEntry* format = formatOf(preset); format && format->form.fieldCount) {
      KLChunkHeader values;
      // Looks at the size only and goes back, as KLDataBlockRead starts from the chunk's header.
      // With 40 bytes left in the preset, a values chunk of 48 is refused.
      if (!KLChunkReadHeader(f, &values) || fseek(f, pos, SEEK_SET) != 0) return fail();
      if (values.size > uint32_t(end - pos)) return fail(); // reaches beyond the preset
      KLDataBlock* options = KLDataBlockNew(&format->form);
      if (!options) return fail();
      if (!KLDataBlockRead(f, &format->form, options, nullptr)) {
        KLDataBlockFree(&format->form, options);
        return fail();
      }
      // Attached only once fully read, so fail() never meets a half-read block in the preset.
      preset->options = options;
    }
  }
  // Leaves the file at the next chunk, whatever part of this one was not used.
  if (fseek(f, end, SEEK_SET) != 0) return fail();
  return preset;
}
