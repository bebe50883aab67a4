// The values chunk: exact bytes of a small block, every field type written,
// read and written again, short and damaged chunks, track and geometry
// references, and the converting reader's mapping by field name.
#include "chunkcheck.h"
#include "core/klgeochunk.h"
#include "core/klvalues.h"
#include "geotest.h"
#include "valuesfixture.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Stores the low byte first whatever the host's byte order, so 0xBFDA becomes DA BF.
void put16(Bytes& b, uint16_t v)
{
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
// Same low-first order for four bytes: 20 becomes 14 00 00 00 in hex.
void put32(Bytes& b, uint32_t v)
{
  for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * k)));
}
// A chunk around the given contents.
Bytes chunk(uint16_t id, const Bytes& body)
{
  // Layout is a two-byte id, a four-byte size, then the contents. The size counts its own six
  // header bytes, so a body of 4 bytes gives size 10 and an empty one 6.
  Bytes b;
  put16(b, id);
  put32(b, uint32_t(body.size() + 6));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
// `a` is taken by value, so the joined bytes are built in a copy and neither operand changes. Used
// to put chunks one after another.
Bytes operator+(Bytes a, const Bytes& b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A form and a block of it, freed at the end of the test.
struct FormBlock {
  // Add the fields before calling make(), since the block is created from the form as it stands at
  // that moment.
  KLDataForm form{};
  KLDataBlock* block = nullptr;
  ~FormBlock()
  {
    // The block goes before the form, because freeing it takes the form as an argument.
    KLDataBlockFree(&form, block);
    KLDataFormClear(&form);
  }
  int add(uint32_t type, const char* name, uint32_t count = 1)
  {
    return KLDataFormAddField(&form, type, name, count);
  }
  KLDataBlock* make()
  {
    // Each call drops the earlier block, so pointers obtained from at() before it must not be used
    // afterwards. Tests call make() again to start from fresh values.
    KLDataBlockFree(&form, block);
    block = KLDataBlockNew(&form);
    return block;
  }
  // `i` is the position in order of adding, not the type code, and `k` the element within a field
  // of several. The cast is unchecked, so T has to be the type the field really holds.
  template <class T>
  T* at(int i, int k = 0)
  {
    return static_cast<T*>(KLDataElement(&form, block, i, k));
  }
};

class ValuesTest : public GeoTest {
protected:
  void SetUp() override
  {
    // The base set-up comes first, because the lines below already work on its project `p`.
    GeoTest::SetUp();
    // The version decides how a geometry number in a chunk is counted;
    // GeometryNumbersByFileVersion changes it to show both ways.
    p->fileVersion = 2000;
    // The order of adding sets the track indices: bottom is 0 and top is 1, which is the 1 that
    // appears in the expected bytes of input links.
    bottom = KLProjectAddTrack(p);
    top = KLProjectAddTrack(p);
    g1 = group(1, 2);
    g2 = group(3, 4);
    // Numbering waits until both groups exist. The tests count on g1 coming before g2, as numbers
    // 1 and 2 in a version 2000 file.
    KLGeoNumberAll(p->geometry);
  }

  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A
  // mismatch therefore fails the test but still hands back whatever bytes were collected.
  static Bytes write(const KLDataForm* form, const KLDataBlock* block)
  {
    Bytes out;
    EXPECT_TRUE(ChunkSizePassMatches([&](FILE* f) { return KLDataBlockWrite(f, form, block); }, &out));
    return out;
  }
  // Reads the bytes; the result and where the reader stopped.
  static int read(const Bytes& bytes, const std::function<int(FILE*)>& reader, long* end = nullptr)
  {
    // The readers in these tests are expected to return 1 for success and 0 for refusal, so -1
    // left here shows that the reader was never run.
    int r = -1;
    WithChunkFile(bytes, [&](FILE* f) {
      r = reader(f);
      if (end) *end = ftell(f);
    });
    return r;
  }

  KLTrack* bottom = nullptr;
  KLTrack* top = nullptr;
  KLGeo* g1 = nullptr;
  KLGeo* g2 = nullptr;
};

} // namespace

// The total is 6 bytes of outer header, 4 for the long and 10 for the string, which is a chunk of
// its own: 6 bytes of header plus "abc" and its ending zero.
TEST_F(ValuesTest, LongAndStringMakeTwentyBytes)
{
  FormBlock fb;
  fb.add(KLDF_LONG, "n");
  fb.add(KLDF_STRING, "s");
  fb.make();
  *fb.at<int32_t>(0) = 7;
  KLDataSetString(&fb.form, fb.block, 1, 0, "abc");
  const Bytes expected = {0xDA, 0xBF, 20, 0, 0, 0, 7, 0, 0, 0, 0x04, 0xEF, 10, 0, 0, 0,
                          'a',  'b',  'c', 0};
  EXPECT_EQ(write(&fb.form, fb.block), expected);
}

TEST_F(ValuesTest, EveryTypeWrittenReadAndWrittenAgain)
{
  FormBlock fb;
  addEveryType(&fb.form);
  fb.make();
  fillEveryType(&fb.form, fb.block, top, g1, g2);
  const Bytes first = write(&fb.form, fb.block);

  // This second block is not held by FormBlock, so it is freed by hand at the end, while the form
  // is still there.
  KLDataBlock* back = KLDataBlockNew(&fb.form);
  long end = 0;
  ASSERT_EQ(read(first, [&](FILE* f) { return KLDataBlockRead(f, &fb.form, back, p); }, &end), 1);
  EXPECT_EQ(end, long(first.size()));
  // Equal bytes alone would not reveal a value that the writer leaves out both times. That is why
  // single values are looked at below as well.
  EXPECT_EQ(write(&fb.form, back), first);
  EXPECT_STREQ(p->errorText, "");

  // References come back as the objects and tracks they were.
  const KLDataForm* form = &fb.form;
  EXPECT_EQ(*element<void*>(form, back, 10), g2);
  EXPECT_EQ(element<KLGeoRef>(form, back, 51)->geo, g1);
  KLGeoListNode* list = *element<KLGeoListNode*>(form, back, 45);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->geo, g1);
  ASSERT_NE(list->next, nullptr);
  EXPECT_EQ(list->next->geo, g2);
  EXPECT_EQ(element<KLInputLink>(form, back, 30)->track, top);
  const int inputs = fieldOf(form, 31);
  // The order is that of fillEveryType: the previous-track marker, the track, then an input that
  // was added but never linked.
  ASSERT_EQ(KLDataInputsCount(form, back, inputs), 3);
  EXPECT_EQ(KLDataGetInput(form, back, inputs, 0), KLPrevTrackMarker());
  EXPECT_EQ(KLDataGetInput(form, back, inputs, 1), top);
  EXPECT_EQ(KLDataGetInput(form, back, inputs, 2), nullptr);
  const int rows = fieldOf(form, 48);
  EXPECT_EQ(KLDataGetInput(form, back, rows, 0), KLPrevTrackMarker());
  EXPECT_STREQ(KLDataSetRowName(form, back, rows, 1), "amount");
  // Row 4 was added without a name, and has to come back as null rather than as an empty text.
  EXPECT_EQ(KLDataSetRowName(form, back, rows, 4), nullptr);

  // Type 9 travels as the full double.
  EXPECT_EQ(*element<double>(form, back, 9), 1.0 / 3.0);
  // Looks at the second of two elements, so a reader that stops after the first is caught.
  EXPECT_EQ(element<uint8_t>(form, back, 1)[1], 0xFE);
  EXPECT_STREQ(element<KLMedia>(form, back, 37)->path, "/media/clip.dv");
  EXPECT_EQ(element<KLUnicolor>(form, back, 52)->mode, 1);
  int32_t size = 0;
  EXPECT_EQ(std::u16string(KLDataGetWString(form, back, fieldOf(form, 55), 0, nullptr, &size)),
            u"<b>rich</b>");
  int32_t length = 0;
  const void* buffer = KLDataGetBuffer(form, back, fieldOf(form, 14), 0, nullptr, &length);
  ASSERT_EQ(length, 5);
  // Compared by length, because the data holds a zero byte in the middle and a string comparison
  // would stop there.
  EXPECT_EQ(std::memcmp(buffer, "\1\2\3\0\5", 5), 0);
  KLDataBlockFree(form, back);
}

// Runs the writers of nested chunks on their own, so a wrong size is pinned to one writer instead
// of showing up somewhere in the large block.
TEST_F(ValuesTest, SubChunkWritersCountWhatTheyWrite)
{
  FormBlock fb;
  addEveryType(&fb.form);
  fb.make();
  fillEveryType(&fb.form, fb.block, top, g1, g2);
  const KLDataForm* form = &fb.form;
  auto* inputs = element<KLInputList>(form, fb.block, 31);
  auto* rows = element<KLDataset>(form, fb.block, 48);
  auto* uni = element<KLUnicolor>(form, fb.block, 52);
  auto* tri = element<KLCurveTriple>(form, fb.block, 56);
  Bytes bytes;
  ASSERT_TRUE(ChunkSizePassMatches([&](FILE* f) { return KLDataInputsWrite(f, inputs); }, &bytes));
  // The body is a count of 3 followed by one signed index per input: -9 (F7 FF FF FF) for the
  // previous-track marker, 1 for the top track and -1 for no link.
  EXPECT_EQ(bytes, chunk(0xCF46, Bytes{3, 0, 0, 0, 0xF7, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0xFF,
                                       0xFF, 0xFF, 0xFF}));
  EXPECT_TRUE(ChunkSizePassMatches([&](FILE* f) { return KLDatasetWrite(f, rows); }));
  EXPECT_TRUE(ChunkSizePassMatches([&](FILE* f) { return KLUnicolorWrite(f, uni); }));
  EXPECT_TRUE(ChunkSizePassMatches([&](FILE* f) { return KLCurveTripleWrite(f, tri); }));

  // The two curve-pair readers read what their writers wrote.
  KLCurveTriple t{};
  ASSERT_TRUE(ChunkSizePassMatches([&](FILE* f) { return KLCurveTripleWrite(f, tri); }, &bytes));
  ASSERT_EQ(read(bytes, [&](FILE* f) { return KLCurveTripleRead(f, &t); }), 1);
  // Two is the number of keys that keys() sets on a curve. The last of the three curves is
  // checked, which is reached only after the other two were read.
  EXPECT_EQ(KLCurveKeyCount(&t.curve[2]), 2);
  // `t` is a local outside any block, so its curves have to be cleared here.
  for (KLCurve& c : t.curve) KLCurveClear(&c);
}

TEST_F(ValuesTest, ChunkEndingEarlyKeepsTheFreshValues)
{
  FormBlock fb;
  fb.add(KLDF_LONG, "a");
  fb.add(KLDF_STRING, "b");
  fb.add(KLDF_FLOATA, "c");
  // Gives field 2 an upper limit of 8, a value that a fresh block carries and the bytes below do
  // not contain. Finding it after the read shows that the field was left alone.
  KLDataFieldSetLimits(&fb.form, 2, 2, 8, 0);
  fb.make();
  // Only the first field, then a chunk that belongs to someone else.
  const Bytes bytes = chunk(0xBFDA, Bytes{5, 0, 0, 0}) + chunk(0x1234, Bytes{1, 2});
  long end = 0;
  ASSERT_EQ(read(bytes, [&](FILE* f) { return KLDataBlockRead(f, &fb.form, fb.block, p); }, &end), 1);
  // The first chunk is 6 + 4 bytes long. Stopping at 10 leaves the following chunk, header
  // included, for whoever reads next.
  EXPECT_EQ(end, 10);
  EXPECT_EQ(*fb.at<int32_t>(0), 5);
  EXPECT_EQ(*fb.at<char*>(1), nullptr);
  EXPECT_EQ(fb.at<KLFloatA>(2)->rangeMax, 8.0);

  // A chunk that claims more than the file holds is a short read.
  Bytes cut = chunk(0xBFDA, Bytes{5, 0, 0, 0, 0x04, 0xEF, 10, 0, 0, 0, 'a'});
  fb.make();
  EXPECT_EQ(read(cut, [&](FILE* f) { return KLDataBlockRead(f, &fb.form, fb.block, p); }), 0);
}

TEST_F(ValuesTest, TrackIndicesAndAbsentValues)
{
  FormBlock fb;
  fb.add(KLDF_INPUT, "prev");
  fb.add(KLDF_INPUT, "none");
  fb.add(KLDF_INPUT, "top");
  fb.add(KLDF_BUFFER, "buffer");
  fb.add(KLDF_STRING, "missing");
  fb.add(KLDF_RICHTEXT, "rich");
  fb.make();
  fb.at<KLInputLink>(0)->track = KLPrevTrackMarker();
  fb.at<KLInputLink>(2)->track = top;
  Bytes bytes = write(&fb.form, fb.block);
  // After the links -9, -1 and 1 come a buffer length of 0, a string chunk of just its six header
  // bytes, and a rich text length of 0. An absent value thus still takes up its place, which keeps
  // the fields after it aligned.
  const Bytes expected = chunk(0xBFDA, Bytes{0xF7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0,
                                             0, 0, 0, 0, 0, 0, 0x04, 0xEF, 6, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(bytes, expected);

  // A new block, so that the links set by hand above cannot be mistaken for ones that were read.
  fb.make();
  ASSERT_EQ(read(bytes, [&](FILE* f) { return KLDataBlockRead(f, &fb.form, fb.block, p); }), 1);
  EXPECT_EQ(fb.at<KLInputLink>(0)->track, KLPrevTrackMarker());
  EXPECT_EQ(fb.at<KLInputLink>(1)->track, nullptr);
  EXPECT_EQ(fb.at<KLInputLink>(2)->track, top);
  EXPECT_EQ(*fb.at<uint8_t*>(3), nullptr);
  EXPECT_EQ(*fb.at<char*>(4), nullptr) << "a bare string chunk is a missing text";
  EXPECT_EQ(*fb.at<char16_t*>(5), nullptr);

  // Without a project, indices find no track; the marker needs none.
  fb.make();
  ASSERT_EQ(read(bytes, [&](FILE* f) { return KLDataBlockRead(f, &fb.form, fb.block, nullptr); }), 1);
  EXPECT_EQ(fb.at<KLInputLink>(0)->track, KLPrevTrackMarker());
  EXPECT_EQ(fb.at<KLInputLink>(2)->track, nullptr);
}

// Version 2000 counts from 1 and uses 0 for no geometry, while 1999 counts from 0 and uses
// 0xFFFFFFFF for none. So g2 is number 2 in the first and 1 in the second. A number that fits no
// object gives null and a message, yet the read itself still succeeds.
TEST_F(ValuesTest, GeometryNumbersByFileVersion)
{
  FormBlock fb;
  fb.add(KLDF_GEOMETRY, "g");
  struct {
    uint32_t version;
    uint32_t number;
    KLGeo* expected;
    bool message;
  } cases[] = {
      {2000, 0, nullptr, false}, {1999, 0, g1, false},      {2000, 1, g1, false},
      {2000, 2, g2, false},      {1999, 1, g2, false},      {1999, 0xFFFFFFFF, nullptr, false},
      {2000, 9, nullptr, true},  {1999, 0x7FFFFFFF, nullptr, true},
  };
  for (const auto& c : cases) {
    fb.make();
    p->fileVersion = c.version;
    // Clears the message of the previous case, which would otherwise still be there when a case
    // expects none.
    KLProjectSetError(p, nullptr);
    Bytes body;
    put32(body, c.number);
    ASSERT_EQ(read(chunk(0xBFDA, body),
                   [&](FILE* f) { return KLDataBlockRead(f, &fb.form, fb.block, p); }),
              1);
    EXPECT_EQ(*fb.at<KLGeo*>(0), c.expected) << c.version << " " << c.number;
    EXPECT_STREQ(p->errorText, c.message ? "Can't find geometry used by clip" : "")
        << c.version << " " << c.number;
  }
  // Without a project the number stays for the geometry reader to resolve.
  fb.make();
  Bytes body;
  put32(body, 2);
  ASSERT_EQ(read(chunk(0xBFDA, body),
                 [&](FILE* f) { return KLDataBlockRead(f, &fb.form, fb.block, nullptr); }),
            1);
  // The pointer slot holds the bare number 2, not an address. It is set to null right after the
  // check, so that no false pointer is left in the block when it is freed.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(*fb.at<void*>(0)), 2u);
  *fb.at<void*>(0) = nullptr;
}

// Each body has a count or length with nothing behind it. The values also probe the arithmetic:
// 0x40000000 inputs of four bytes each wrap to 0 in 32 bits, and 0xFFFFFFF0 is -16 when taken as
// signed. Unlike an unknown geometry number, this makes the whole read fail.
TEST_F(ValuesTest, CountsBeyondTheirChunkAreRefused)
{
  struct Case {
    const char* what;
    uint32_t type;
    // Contents of the single field; the loop puts the outer block chunk around it.
    Bytes body;
  };
  Bytes inputs;
  put32(inputs, 0x40000000);
  Bytes rows;
  put32(rows, 1000);
  Bytes wide;
  put32(wide, 0x7FFFFFF0);
  Bytes buffer;
  put32(buffer, 0xFFFFFFF0);
  const Case cases[] = {
      {"Inputs count", KLDF_INPUTS, chunk(0xCF46, inputs)},
      {"Dataset rows", KLDF_DATASET, chunk(0xCF40, rows)},
      {"16-bit text length", KLDF_RICHTEXT, wide},
      {"Buffer total", KLDF_BUFFER, buffer},
  };
  for (const Case& c : cases) {
    // Form and block are made anew in each round, as the field type changes with the case.
    FormBlock fb;
    fb.add(c.type, "x");
    fb.make();
    KLProjectSetError(p, nullptr);
    EXPECT_EQ(read(chunk(0xBFDA, c.body),
                   [&](FILE* f) { return KLDataBlockRead(f, &fb.form, fb.block, p); }),
              0)
        << c.what;
    EXPECT_STREQ(p->errorText, "Illegal format") << c.what;
  }
}

TEST_F(ValuesTest, AnotherChunkWhereInputsAreExpected)
{
  FormBlock fb;
  fb.add(KLDF_INPUTS, "in");
  fb.add(KLDF_STRING, "s");
  fb.make();
  const Bytes bytes = chunk(0xBFDA, chunk(0xEF04, Bytes{'x', 0}));
  // The inputs field meets a string chunk and must not use it up: the same chunk is then read by
  // the string field, which gets "x".
  ASSERT_EQ(read(bytes, [&](FILE* f) { return KLDataBlockRead(f, &fb.form, fb.block, p); }), 1);
  EXPECT_EQ(KLDataInputsCount(&fb.form, fb.block, 0), 1) << "left as created";
  EXPECT_STREQ(*fb.at<char*>(1), "x");
}

TEST_F(ValuesTest, UnicolorFromAPlainCurve)
{
  KLCurve c{};
  c.components = 3;
  keys(&c, 0.5);
  Bytes bytes;
  ASSERT_TRUE(ChunkSizePassMatches([&](FILE* f) { return int64_t(KLCurveWrite(f, &c)); }, &bytes));
  KLUnicolor u{};
  // The second curve and the mode are filled beforehand so that the checks can tell a reset from a
  // value that was simply never touched.
  u.mode = 1;
  keys(&u.curve[1], 0.1);
  // A lone curve chunk is accepted in place of a unicolor chunk. It becomes the first curve, the
  // second is emptied and the mode returns to 0.
  ASSERT_EQ(read(bytes, [&](FILE* f) { return KLUnicolorRead(f, &u); }), 1);
  EXPECT_EQ(KLCurveKeyCount(&u.curve[0]), 2);
  EXPECT_EQ(KLCurveKeyCount(&u.curve[1]), 0);
  EXPECT_EQ(u.mode, 0);
  // An id that is neither kind of chunk is refused with 0.
  EXPECT_EQ(read(chunk(0x1234, {}), [&](FILE* f) { return KLUnicolorRead(f, &u); }), 0);
  KLCurveClear(&c);
  // The second curve needs no clearing, since the check above found it without keys.
  KLCurveClear(&u.curve[0]);
}

// Fields are matched by name, and each pair of types converts by its own rule. Saved fields
// without a partner must still be read past correctly, or the ones after them would start at the
// wrong byte.
TEST_F(ValuesTest, ConvertingByFieldName)
{
  // The saved form: every type under names the current form lacks, with the
  // converted fields in between and at the end.
  FormBlock saved;
  saved.add(KLDF_LONG, "a");
  addEveryType(&saved.form);
  saved.add(KLDF_FLOAT, "b");
  saved.add(KLDF_RGBCOLOR, "c");
  saved.add(KLDF_BYTE, "d");
  saved.add(KLDF_LONG, "e");
  saved.add(KLDF_FLOATA, "f");
  saved.add(KLDF_INPUTS, "g");
  saved.add(KLDF_FLOAT, "h", 3);
  saved.make();
  fillEveryType(&saved.form, saved.block, top, g1, g2);
  // Seven fields, "b" to "h", were added after the block of every type, so "b" sits at fieldCount
  // - 7 and the others at b + 1 to b + 6.
  const int a = 0, b = int(saved.form.fieldCount) - 7;
  *saved.at<int32_t>(a) = 3;
  *saved.at<double>(b) = 2.9999995;
  keys(saved.at<KLCurve>(b + 1), 0.25);
  *saved.at<uint8_t>(b + 2) = 200;
  *saved.at<int32_t>(b + 3) = -1;
  // The target "f" is an angle, which is a bare curve. The keys can move over, while the extra
  // word set next has no place there.
  keys(&saved.at<KLFloatA>(b + 4)->curve, 0.5);
  saved.at<KLFloatA>(b + 4)->word = 9;
  KLDataSetInput(&saved.form, saved.block, b + 5, 0, top);
  for (int k = 0; k < 3; ++k) saved.at<double>(b + 6, k)[0] = 10 + k;
  const Bytes bytes = write(&saved.form, saved.block);

  FormBlock now;
  now.add(KLDF_STRING, "new");
  now.add(KLDF_FLOAT, "a");
  now.add(KLDF_LONG, "b");
  now.add(KLDF_UNICOLOR, "c");
  now.add(KLDF_LONG, "d");
  now.add(KLDF_FLOAT, "e");
  now.add(KLDF_ANGLE, "f");
  now.add(KLDF_INPUTS, "g");
  // One element fewer than the saved "h", so of 10, 11 and 12 the last is dropped.
  now.add(KLDF_LONG, "h", 2);
  now.add(KLDF_FLOAT, "f1"); // the saved byte field "f1" (two bytes): first one
  now.make();
  long end = 0;
  ASSERT_EQ(read(bytes,
                 [&](FILE* f) {
                   return KLDataBlockReadConverting(f, &saved.form, &now.form, now.block, p);
                 },
                 &end),
            1);
  // The reader ends exactly behind the chunk although many saved fields found no taker.
  EXPECT_EQ(end, long(bytes.size()));
  // No saved field is called "new", so it keeps the null of a fresh block.
  EXPECT_EQ(*now.at<char*>(0), nullptr);
  EXPECT_EQ(*now.at<double>(1), 3.0);
  // 2.9999995 becomes 3: the conversion rounds, where cutting off the fraction would give 2.
  EXPECT_EQ(*now.at<int32_t>(2), 3);
  const KLUnicolor* u = now.at<KLUnicolor>(3);
  EXPECT_EQ(KLCurveKeyCount(&u->curve[0]), 2) << "the RGB curve became the first curve";
  // Each key points back at the curve that holds it. When a curve moves to another field the
  // pointer has to follow, or it would still name the place it was read into.
  EXPECT_EQ(u->curve[0].first->owner, &u->curve[0]);
  // The second curve received nothing and still has three components.
  EXPECT_EQ(KLCurveComponents(&u->curve[1]), 3);
  EXPECT_EQ(*now.at<int32_t>(4), 200);
  EXPECT_EQ(*now.at<double>(5), 4294967295.0) << "saved integers convert as unsigned";
  EXPECT_EQ(KLCurveKeyCount(now.at<KLCurve>(6)), 2);
  EXPECT_EQ(now.at<KLCurve>(6)->first->owner, now.at<KLCurve>(6));
  EXPECT_EQ(KLDataGetInput(&now.form, now.block, 7, 0), top);
  EXPECT_EQ(*now.at<int32_t>(8, 0), 10);
  EXPECT_EQ(*now.at<int32_t>(8, 1), 11);
  EXPECT_EQ(*now.at<double>(9), 127.0);
  EXPECT_STREQ(p->errorText, "") << "dropped references are not looked up";
}

// Reversing the order makes sure that a match by position cannot pass for a match by name.
TEST_F(ValuesTest, ConvertingKeepsEveryValueOfTheSameType)
{
  // A current form with the saved fields in reverse order gets every value.
  FormBlock saved;
  addEveryType(&saved.form);
  saved.make();
  fillEveryType(&saved.form, saved.block, top, g1, g2);
  const Bytes bytes = write(&saved.form, saved.block);

  FormBlock now;
  // The index is signed so that the loop can end at -1; an unsigned one would never drop below
  // zero.
  for (int i = int(saved.form.fieldCount) - 1; i >= 0; --i)
    now.add(saved.form.fields[i].type, saved.form.fields[i].name, saved.form.fields[i].count);
  now.make();
  ASSERT_EQ(read(bytes,
                 [&](FILE* f) {
                   return KLDataBlockReadConverting(f, &saved.form, &now.form, now.block, p);
                 }),
            1);
  // The helpers look up fields by name, so the same type codes work on the reversed form.
  EXPECT_EQ(*element<void*>(&now.form, now.block, 10), g2);
  EXPECT_EQ(KLDataGetInput(&now.form, now.block, fieldOf(&now.form, 48), 0), KLPrevTrackMarker());
  EXPECT_EQ(*element<double>(&now.form, now.block, 9), 1.0 / 3.0);
  EXPECT_EQ(std::string(*element<char*>(&now.form, now.block, 38)), "Text of a title");
  EXPECT_EQ(element<KLUnicolor>(&now.form, now.block, 52)->mode, 1);
  EXPECT_EQ(KLDataInputsCount(&now.form, now.block, fieldOf(&now.form, 31)), 3);
  EXPECT_EQ(element<KLGeoRef>(&now.form, now.block, 51)->geo, g1);
  EXPECT_EQ(element<KLFloatA>(&now.form, now.block, 33)->word, 77u);
  EXPECT_EQ(element<uint8_t>(&now.form, now.block, 1)[1], 0xFE);
  EXPECT_STREQ(element<KLMedia>(&now.form, now.block, 37)->path, "/media/clip.dv");
  int32_t size = 0;
  EXPECT_EQ(std::u16string(KLDataGetWString(&now.form, now.block, fieldOf(&now.form, 54), 0,
                                            nullptr, &size)),
            u"wide");
  EXPECT_EQ(KLCurveKeyCount(&element<KLCurveTriple>(&now.form, now.block, 56)->curve[1]), 2);
}
