// Output presets: defaults, the global list, format options through an
// output format registered here, and chunk 0xCF2B checked against bytes laid
// out by hand.
#include "core/klchunk.h"
#include "core/kloutputpreset.h"
#include "chunkcheck.h"
#include "host/klinstance.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first whatever the host's own order, so the id 0xCF2B becomes 2B CF.
void put16(Bytes& b, uint16_t v)
{
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
// The same order for four bytes: 720 is 0x2D0 and becomes D0 02 00 00.
void put32(Bytes& b, uint32_t v)
{
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
void putF64(Bytes& b, double d)
{
  // The double's bits are copied into an integer, because a cast would convert the value and drop
  // its fraction.
  uint64_t v;
  std::memcpy(&v, &d, 8);
  for (int i = 0; i < 8; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
Bytes chunk(uint16_t id, const Bytes& data)
{
  Bytes b;
  put16(b, id);
  // The size field counts its own header, two bytes of id and four of size, so a payload of two
  // bytes is stored with size 8.
  put32(b, uint32_t(data.size() + 6));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
Bytes str(const std::string& s)
{
  Bytes d(s.begin(), s.end());
  // The terminating zero belongs to the payload, so an empty text still takes 7 bytes and "PAL"
  // takes 10.
  d.push_back(0);
  return chunk(0xEF04, d);
}
Bytes cat(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The 64 bytes of settings between the strings and the options.
Bytes fixedPart(uint32_t flags, uint32_t w, uint32_t h, double aspect, double imageAspect,
                double timebase, std::initializer_list<uint32_t> rest)
{
  Bytes b;
  for (uint32_t v : {flags, w, h}) put32(b, v);
  for (double d : {aspect, imageAspect, timebase}) putF64(b, d);
  // Exactly seven values must be passed in rest to reach the 64 bytes: 12 for the three integers,
  // 24 for the doubles and 28 here. Their order is Digits, Step, Fields, DropFrames, Channels,
  // Rate, Bits.
  for (uint32_t v : rest) put32(b, v);
  return b;
}

// Option fields of the test formats, in form order.
enum { QUALITY, MODE, AUDIO, CODEC, GAIN, COMMENT };

// Holds what the latest init call saw. It is a global because the init is a plain function without
// an argument for test data, so a test must reset it before the call it wants to count.
struct InitSeen {
  int calls = 0, kind = 0;
  void* settings = nullptr;
  KLOutputFormatEntry* format = nullptr;
} initSeen;

// An init that fills an option the way a plug-in does through the host.
int initOptions(KLInstance* inst)
{
  ++initSeen.calls;
  initSeen.kind = inst->Context->Kind;
  initSeen.settings = inst->Context->ExportSettings;
  initSeen.format = inst->Context->OutputFormat;
  // The export settings of the context are the preset whose format is being set; the test compares
  // the two pointers.
  auto* preset = static_cast<KLOutputPreset*>(inst->Context->ExportSettings);
  KLScriptValue record[2] = {};
  // An integer option lies at byte 8 of the first record slot. Setting its lowest byte and leaving
  // the rest zero gives 9 on a little-endian machine.
  record[0].b[8] = 9;
  // The result is ignored on purpose: for a format outside the registry the preset has no options,
  // and this init must still run through.
  KLOutputPresetSetOption(preset, QUALITY, record);
  return 1;
}

// A registered output format with the six option fields.
KLOutputFormatEntry* registerFormat(const char* sign, KLInstanceFunc init = nullptr)
{
  // The fields must be added in the order of the enum above, since the tests address an option by
  // its index in the form.
  KLOutputFormatEntry* e = KLOutputFormatNew(sign);
  KLDataFormAddField(&e->form, KLDF_LONG, "Quality", 1);
  KLDataFormAddField(&e->form, KLDF_SELECTOR, "Mode", 1);
  KLDataFormAddField(&e->form, KLDF_BOOL, "Audio", 1);
  KLDataFormAddField(&e->form, KLDF_POPUP, "Codec", 1);
  KLDataFormAddField(&e->form, KLDF_FLOAT, "Gain", 1);
  KLDataFormAddField(&e->form, KLDF_STRING, "Comment", 1);
  e->InitFunction = init;
  // Tests never free an entry once it is registered, and it stays findable by its sign in later
  // tests. Each call therefore uses a sign of its own.
  EXPECT_EQ(KLOutputFormatRegister(e), 1);
  return e;
}

// Gives -999 when the preset refuses the read. No test stores that value, so it cannot be mistaken
// for an option.
int32_t option(const KLOutputPreset* p, int field)
{
  KLScriptValue record[2] = {};
  if (!KLOutputPresetGetOption(p, field, record)) return -999;
  int32_t v;
  std::memcpy(&v, record[0].b + 8, 4);
  return v;
}

// Stores v at the same offset that option() reads and passes on the preset's answer, 1 for stored
// and 0 for refused.
int setOption(KLOutputPreset* p, int field, int32_t v)
{
  KLScriptValue record[2] = {};
  std::memcpy(record[0].b + 8, &v, 4);
  return KLOutputPresetSetOption(p, field, record);
}


// Follows the next pointers from the head, so comparing the result checks order, missing entries
// and double links at once. A cycle in the list would keep this loop from ending.
std::vector<KLOutputPreset*> globalList()
{
  std::vector<KLOutputPreset*> out;
  for (KLOutputPreset* p = KLOutputPresetFirst(); p; p = p->next) out.push_back(p);
  return out;
}

// Runs the writer through ChunkSizePassMatches, which also hands back the bytes. A mismatch there
// is reported without stopping the test, so the caller's own comparison still runs.
Bytes written(const KLOutputPreset* p)
{
  Bytes b;
  EXPECT_TRUE(ChunkSizePassMatches([&](FILE* f) { return int64_t(KLOutputPresetWrite(f, p)); }, &b));
  return b;
}

// Without a given preset the reader makes a new one, which the caller must free. The file position
// is taken after the read, on failure too, and shows whether the reader stopped at the end of its
// chunk.
KLOutputPreset* readBack(const Bytes& bytes, KLOutputPreset* given = nullptr, long* endPos = nullptr)
{
  KLOutputPreset* out = nullptr;
  WithChunkFile(bytes, [&](FILE* f) {
    out = KLOutputPresetRead(f, given);
    if (endPos) *endPos = ftell(f);
  });
  return out;
}

TEST(OutputPreset, Defaults)
{
  KLOutputPreset* p = KLOutputPresetNew("PAL export");
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->Name, "PAL export");
  EXPECT_EQ(p->next, nullptr);
  EXPECT_EQ(p->Flags, 0u);
  EXPECT_STREQ(p->FileName, "");
  EXPECT_EQ(p->Width, 352u);
  EXPECT_EQ(p->Height, 288u);
  // Exact comparison is fine for these doubles, because 1.0, 0.75 and 25.0 have exact binary
  // forms.
  EXPECT_EQ(p->Aspect, 1.0);
  EXPECT_EQ(p->imageAspect, 0.75);
  EXPECT_EQ(p->Timebase, 25.0);
  EXPECT_EQ(p->Digits, 4u);
  EXPECT_EQ(p->Step, 1u);
  EXPECT_EQ(p->Fields, 0u);
  EXPECT_EQ(p->DropFrames, 0u);
  EXPECT_EQ(p->Channels, 2u);
  EXPECT_EQ(p->Rate, 44100u);
  EXPECT_EQ(p->Bits, 16u);
  EXPECT_STREQ(p->Format, "");
  EXPECT_EQ(p->options, nullptr);
  KLOutputPresetFree(p);

  KLOutputPreset* unnamed = KLOutputPresetNew(nullptr);
  // A null name is accepted and stored as an empty text.
  EXPECT_STREQ(unnamed->Name, "");
  KLOutputPresetFree(unnamed);

  const std::string longName(300, 'n');
  KLOutputPreset* cut = KLOutputPresetNew(longName.c_str());
  // A name given in memory is cut to 127 characters. Names read from a file are cut earlier, see
  // LongStoredTextsAreCut.
  EXPECT_EQ(std::string(cut->Name), longName.substr(0, 127));
  KLOutputPresetFree(cut);
}

TEST(OutputPreset, GlobalListAndCopyingIntoAListedPreset)
{
  KLOutputPreset* a = KLOutputPresetNew("a");
  KLOutputPreset* b = KLOutputPresetNew("b");
  KLOutputPreset* c = KLOutputPresetNew("c");
  for (KLOutputPreset* p : {a, b, c}) EXPECT_EQ(KLOutputPresetAppend(p), 1);
  EXPECT_EQ(globalList(), (std::vector<KLOutputPreset*>{a, b, c}));

  KLOutputPreset* src = KLOutputPresetNew("source");
  src->Width = 720;
  src->Height = 576;
  src->Timebase = 29.97;
  std::strcpy(src->FileName, "/tmp/clip.avi");
  src->Bits = 24;
  // The source is in no list, so its next is null. If the copy took that pointer over, c would
  // drop out of the list behind b.
  EXPECT_EQ(KLOutputPresetCopy(src, b), 1);
  EXPECT_STREQ(b->Name, "source");
  EXPECT_EQ(b->Width, 720u);
  EXPECT_EQ(b->Height, 576u);
  EXPECT_EQ(b->Timebase, 29.97);
  EXPECT_STREQ(b->FileName, "/tmp/clip.avi");
  EXPECT_EQ(b->Bits, 24u);
  EXPECT_EQ(globalList(), (std::vector<KLOutputPreset*>{a, b, c}));
  // Copying a listed preset into an unlisted one does not link the copy.
  KLOutputPreset* loose = KLOutputPresetNew("loose");
  EXPECT_EQ(KLOutputPresetCopy(a, loose), 1);
  // At this point a is linked to b, so a copied link would show up here as a pointer that is not
  // null.
  EXPECT_EQ(loose->next, nullptr);

  // Freeing a listed preset also unlinks it, and its neighbours a and c are joined.
  KLOutputPresetFree(b);
  EXPECT_EQ(globalList(), (std::vector<KLOutputPreset*>{a, c}));
  // Appending a listed preset moves it to the tail instead of linking it twice.
  KLOutputPresetAppend(a);
  EXPECT_EQ(globalList(), (std::vector<KLOutputPreset*>{c, a}));
  for (KLOutputPreset* p : {a, c, src, loose}) KLOutputPresetFree(p);
  // The list is shared by the whole process, so the test has to leave it empty for the others.
  EXPECT_EQ(KLOutputPresetFirst(), nullptr);
}

TEST(OutputPreset, SetFormatMakesOptionsAndCallsTheFormat)
{
  KLOutputFormatEntry* fmt = registerFormat("preset-init", initOptions);
  KLOutputPreset* p = KLOutputPresetNew("p");
  initSeen = {};
  EXPECT_EQ(KLOutputPresetSetFormat(p, fmt), 1);
  EXPECT_STREQ(p->Format, "preset-init");
  ASSERT_NE(p->options, nullptr);
  EXPECT_EQ(initSeen.calls, 1);
  EXPECT_EQ(initSeen.kind, KL_CALL_EXPORT);
  EXPECT_EQ(initSeen.settings, p);
  EXPECT_EQ(initSeen.format, fmt);
  // The init could store its 9 only because the options already existed when it was called. They
  // must be made before the format is told.
  EXPECT_EQ(option(p, QUALITY), 9); // set by the format's init

  // A second format replaces the options with fresh ones.
  KLOutputFormatEntry* plain = registerFormat("preset-plain");
  EXPECT_EQ(KLOutputPresetSetFormat(p, plain), 1);
  EXPECT_STREQ(p->Format, "preset-plain");
  // The second format has no init, so the 9 of the first would still be seen if the old options
  // had been kept.
  EXPECT_EQ(option(p, QUALITY), 0);

  // A format that is not in the registry gives no options.
  KLOutputFormatEntry* loose = KLOutputFormatNew("preset-loose");
  KLDataFormAddField(&loose->form, KLDF_LONG, "Quality", 1);
  loose->InitFunction = initOptions;
  initSeen = {};
  EXPECT_EQ(KLOutputPresetSetFormat(p, loose), 1);
  EXPECT_STREQ(p->Format, "preset-loose");
  EXPECT_EQ(p->options, nullptr);
  // The init is called even though no options could be made. Its attempt to set one is refused,
  // which the -999 below confirms.
  EXPECT_EQ(initSeen.calls, 1);
  EXPECT_EQ(option(p, QUALITY), -999);

  EXPECT_EQ(KLOutputPresetSetFormat(nullptr, fmt), 0);
  KLOutputPresetFree(p);
  // This entry was never registered, so the test still owns it and frees it, after the preset that
  // was set to it.
  KLOutputFormatFree(loose);
}

TEST(OutputPreset, IntegerOptionsOnly)
{
  KLOutputFormatEntry* fmt = registerFormat("preset-kinds");
  KLOutputPreset* p = KLOutputPresetNew("p");
  // Without a format there is no form to look the field up in, so the call is refused.
  EXPECT_EQ(setOption(p, QUALITY, 5), 0); // no format yet
  KLOutputPresetSetFormat(p, fmt);
  struct Case {
    int field;
    int32_t value;
    bool served;
  } cases[] = {
      {QUALITY, -70000, true}, {MODE, 3, true}, {AUDIO, 1, true}, {CODEC, 12, true},
      {GAIN, 2, false},        {COMMENT, 1, false}, {6, 1, false}, {-1, 1, false},
  };
  // Long, selector, bool and popup fields are served; float and string are not. Fields 6 and -1
  // lie just outside the six valid indexes 0 to 5. The value -70000 needs more than 16 bits and a
  // sign, so a narrowed store would show.
  for (const Case& c : cases) {
    EXPECT_EQ(setOption(p, c.field, c.value), c.served ? 1 : 0) << c.field;
    EXPECT_EQ(option(p, c.field), c.served ? c.value : -999) << c.field;
  }
  // A null record is refused even for a field that can be read.
  EXPECT_EQ(KLOutputPresetGetOption(p, QUALITY, nullptr), 0);
  KLOutputPresetFree(p);
}

TEST(OutputPreset, CopyingOptions)
{
  KLOutputFormatEntry* fmt = registerFormat("preset-copy");
  KLOutputPreset* src = KLOutputPresetNew("src");
  KLOutputPresetSetFormat(src, fmt);
  setOption(src, CODEC, 4);
  KLDataSetString(&fmt->form, src->options, COMMENT, 0, "kept apart");

  KLOutputPreset* dst = KLOutputPresetNew("dst");
  // The target starts with another format and a stored option, so the copy has to replace both and
  // cannot merely fill a gap.
  KLOutputPresetSetFormat(dst, registerFormat("preset-copy-other"));
  setOption(dst, MODE, 2);
  EXPECT_EQ(KLOutputPresetCopy(src, dst), 1);
  EXPECT_STREQ(dst->Format, "preset-copy");
  ASSERT_NE(dst->options, nullptr);
  // The copy owns its own option data. Sharing the pointer would let a change in one preset reach
  // the other and would free the data twice.
  EXPECT_NE(dst->options, src->options);
  EXPECT_EQ(option(dst, CODEC), 4);
  // The 2 set above belonged to the replaced options; the source never set MODE, so its 0 is seen.
  EXPECT_EQ(option(dst, MODE), 0);
  setOption(src, CODEC, 5);
  EXPECT_EQ(option(dst, CODEC), 4);
  char text[32];
  int32_t size = sizeof text;
  // The source goes first, so that a string still shared with it would be gone when the copy is
  // read below.
  KLOutputPresetFree(src);
  EXPECT_STREQ(KLDataGetString(&fmt->form, dst->options, COMMENT, 0, text, &size), "kept apart");

  // The Sign of a format nobody registered: the copy gets no options.
  KLOutputPreset* odd = KLOutputPresetNew("odd");
  // The sign is written directly, without KLOutputPresetSetFormat, because there is no entry to
  // pass.
  std::strcpy(odd->Format, "preset-never-registered");
  EXPECT_EQ(KLOutputPresetCopy(odd, dst), 1);
  // The target held options from the copy before, and they must be dropped rather than left beside
  // a format they do not belong to.
  EXPECT_EQ(dst->options, nullptr);
  EXPECT_STREQ(dst->Format, "preset-never-registered");
  KLOutputPresetFree(odd);
  KLOutputPresetFree(dst);
}

TEST(OutputPreset, ChunkBytesAndRoundTrip)
{
  KLOutputFormatEntry* fmt = registerFormat("preset-io");
  KLOutputPreset* p = KLOutputPresetNew("PAL");
  KLOutputPresetSetFormat(p, fmt);
  std::strcpy(p->FileName, "/tmp/out.avi");
  p->Flags = 0x11;
  p->Width = 720;
  p->Height = 576;
  p->Aspect = 1.0666;
  p->imageAspect = 0.8;
  p->Timebase = 25.0;
  p->Digits = 5;
  p->Step = 2;
  p->Fields = 1;
  p->DropFrames = 1;
  p->Channels = 6;
  p->Rate = 48000;
  p->Bits = 24;
  setOption(p, QUALITY, 7);
  setOption(p, MODE, 2);
  setOption(p, AUDIO, 1);
  setOption(p, CODEC, 3);
  const double gain[3] = {0.5, 0, 0};
  // Float and string options are set through the form, since the preset's own call refuses these
  // kinds.
  KLDataSetValue(&fmt->form, p->options, GAIN, 0, 0.0, gain);
  KLDataSetString(&fmt->form, p->options, COMMENT, 0, "hi");

  // The option values follow each other without padding: 4 bytes, 4, 1 for the bool, 4, and 8 for
  // the float, 21 in all. The comment text then follows as a string chunk of its own.
  Bytes options;
  put32(options, 7);
  put32(options, 2);
  options.push_back(1);
  put32(options, 3);
  putF64(options, 0.5);
  const Bytes expected =
      chunk(0xCF2B, cat({str("PAL"), str("/tmp/out.avi"), str("preset-io"),
                         fixedPart(0x11, 720, 576, 1.0666, 0.8, 25.0, {5, 2, 1, 1, 6, 48000, 24}),
                         chunk(0xBFDA, cat({options, str("hi")}))}));
  const Bytes bytes = written(p);
  EXPECT_EQ(bytes, expected);

  // Read into a new preset, with a chunk after it that must stay unread.
  long end = 0;
  KLOutputPreset* q = readBack(cat({bytes, chunk(0x1234, {1, 2})}), nullptr, &end);
  ASSERT_NE(q, nullptr);
  // The position must be just behind the preset, so that the next reader finds the header of the
  // chunk 0x1234.
  EXPECT_EQ(end, long(bytes.size()));
  EXPECT_STREQ(q->Name, "PAL");
  EXPECT_STREQ(q->FileName, "/tmp/out.avi");
  EXPECT_STREQ(q->Format, "preset-io");
  EXPECT_EQ(q->Flags, 0x11u);
  EXPECT_EQ(q->Width, 720u);
  EXPECT_EQ(q->Height, 576u);
  EXPECT_EQ(q->Aspect, 1.0666);
  EXPECT_EQ(q->imageAspect, 0.8);
  EXPECT_EQ(q->Digits, 5u);
  EXPECT_EQ(q->Step, 2u);
  EXPECT_EQ(q->Fields, 1u);
  EXPECT_EQ(q->DropFrames, 1u);
  EXPECT_EQ(q->Channels, 6u);
  EXPECT_EQ(q->Rate, 48000u);
  EXPECT_EQ(q->Bits, 24u);
  EXPECT_EQ(option(q, QUALITY), 7);
  EXPECT_EQ(option(q, MODE), 2);
  EXPECT_EQ(option(q, AUDIO), 1);
  EXPECT_EQ(option(q, CODEC), 3);
  // Writing the preset again also covers what was not compared above: the timebase, the float gain
  // and the comment text.
  EXPECT_EQ(written(q), bytes);

  // Read into a given preset of another format: its options are replaced.
  KLOutputPreset* given = KLOutputPresetNew("given");
  KLOutputPresetSetFormat(given, registerFormat("preset-io-other"));
  setOption(given, MODE, 1);
  EXPECT_EQ(readBack(bytes, given), given);
  EXPECT_STREQ(given->Name, "PAL");
  EXPECT_EQ(option(given, QUALITY), 7);
  EXPECT_EQ(option(given, MODE), 2);
  for (KLOutputPreset* x : {p, q, given}) KLOutputPresetFree(x);
}

TEST(OutputPreset, UnregisteredFormatKeepsItsSettings)
{
  // A file whose export format is not installed here, options included.
  Bytes options;
  // Without the format's form nobody can tell which fields these four bytes hold.
  put32(options, 7);
  const Bytes file = chunk(0xCF2B, cat({str("NTSC"), str("/tmp/x.mov"), str("preset-missing"),
                                        fixedPart(3, 640, 480, 0.9, 0.75, 29.97, {4, 1, 2, 0, 1, 22050, 8}),
                                        chunk(0xBFDA, options)}));
  long end = 0;
  KLOutputPreset* p = readBack(cat({file, chunk(0x1234, {})}), nullptr, &end);
  ASSERT_NE(p, nullptr);
  // The reader must step over the options chunk although it cannot use it, or the next chunk would
  // be read from the middle of this one.
  EXPECT_EQ(end, long(file.size()));
  EXPECT_STREQ(p->Name, "NTSC");
  EXPECT_STREQ(p->Format, "preset-missing");
  EXPECT_EQ(p->Width, 640u);
  EXPECT_EQ(p->Timebase, 29.97);
  EXPECT_EQ(p->Fields, 2u);
  EXPECT_EQ(p->Rate, 22050u);
  EXPECT_EQ(p->Bits, 8u);
  EXPECT_EQ(p->options, nullptr);
  // Written back without the options it could not read.
  const Bytes again = written(p);
  // What is missing is the whole options chunk, its four bytes of data and its six of header.
  EXPECT_EQ(again.size(), file.size() - options.size() - 6);
  // The comparison starts behind the outer header, because the size stored there is smaller now.
  // It ends with the shorter file, where the options used to begin.
  EXPECT_TRUE(std::equal(again.begin() + 6, again.end(), file.begin() + 6));
  KLOutputPresetFree(p);

  // Another chunk where the options would be is left alone, also for a
  // registered format.
  registerFormat("preset-present");
  // The chunk 0xCF3A is not an options chunk. The preset must still be read, only without options.
  const Bytes other = chunk(0xCF2B, cat({str("x"), str(""), str("preset-present"),
                                         fixedPart(0, 1, 1, 1, 1, 1, {0, 0, 0, 0, 0, 0, 0}),
                                         chunk(0xCF3A, {0, 0, 0, 0})}));
  p = readBack(other);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->options, nullptr);
  KLOutputPresetFree(p);
}

TEST(OutputPreset, LongStoredTextsAreCut)
{
  const std::string name(200, 'a'), file(500, 'f'), format(140, 's');
  // The settings count up from 1 to 13, so a reader that is out of step gets a wrong value. There
  // is no options chunk, and the preset is complete without one.
  const Bytes bytes = chunk(0xCF2B, cat({str(name), str(file), str(format),
                                         fixedPart(1, 2, 3, 4, 5, 6, {7, 8, 9, 10, 11, 12, 13})}));
  KLOutputPreset* p = readBack(bytes);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p->Name), name.substr(0, 125));
  EXPECT_EQ(std::string(p->FileName), file.substr(0, 381));
  EXPECT_EQ(std::string(p->Format), format.substr(0, 125));
  // The values behind the texts show that each text was skipped to its stored end and not just to
  // where it was cut.
  EXPECT_EQ(p->Flags, 1u);
  EXPECT_EQ(p->Timebase, 6.0);
  EXPECT_EQ(p->Bits, 13u);
  KLOutputPresetFree(p);
}

TEST(OutputPreset, DamagedChunksFail)
{
  registerFormat("preset-damaged");
  Bytes options;
  put32(options, 7);
  const Bytes good = chunk(0xCF2B, cat({str("n"), str("f"), str("preset-damaged"),
                                        fixedPart(0, 1, 2, 3, 4, 5, {6, 7, 8, 9, 10, 11, 12}),
                                        chunk(0xBFDA, options)}));
  KLOutputPreset* sound = readBack(good);
  ASSERT_NE(sound, nullptr) << "the undamaged chunk reads";
  // The options hold only the first of the six fields, and that is enough for a successful read.
  EXPECT_EQ(option(sound, QUALITY), 7);
  KLOutputPresetFree(sound);

  // Every shorter file fails, whether a new or a given preset is read.
  for (size_t n = 0; n < good.size(); ++n) {
    // The size in the header still names the full length, so the data ends early at every n, from
    // an empty file up to one missing byte.
    const Bytes cut(good.begin(), good.begin() + long(n));
    EXPECT_EQ(readBack(cut), nullptr) << n;
    KLOutputPreset* given = KLOutputPresetNew("given");
    EXPECT_EQ(readBack(cut, given), nullptr) << n;
    // A failed read returns null but leaves the given preset to its caller. If the reader freed
    // it, this would free it a second time.
    KLOutputPresetFree(given);
  }

  Bytes wrongId = good;
  // The id is stored low byte first, so this turns 0xCF2B into 0xCF2C.
  wrongId[0] = 0x2C;
  KLOutputPreset* given = KLOutputPresetNew("given");
  EXPECT_EQ(readBack(wrongId, given), nullptr);
  // A chunk with the wrong id must be turned down before anything is stored in the given preset.
  EXPECT_STREQ(given->Name, "given");
  KLOutputPresetFree(given);

  // A string chunk without text, a string running past the preset, options
  // that reach beyond it.
  const Bytes noText = chunk(0xCF2B, cat({chunk(0xEF04, {}), str("f"), str("x"),
                                          fixedPart(0, 1, 2, 3, 4, 5, {6, 7, 8, 9, 10, 11, 12})}));
  EXPECT_EQ(readBack(noText), nullptr);
  Bytes longString = good;
  // Offset 6 skips the preset's header and 2 more the id of the name chunk. The size grows from 8
  // to 240, while the whole preset has only 117 bytes.
  longString[6 + 2] = 0xF0; // the name's size
  EXPECT_EQ(readBack(longString), nullptr);
  Bytes overOptions = good;
  const size_t optionsAt = good.size() - options.size() - 6;
  overOptions[optionsAt + 2] = 0x40;
  // The options now claim 64 bytes instead of 10. The file is made longer so that those bytes
  // really exist, and only the size of the preset itself can show that the chunk reaches too far.
  overOptions.resize(good.size() + 0x40);
  EXPECT_EQ(readBack(overOptions), nullptr);
}

} // namespace
