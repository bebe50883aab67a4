// Data forms: layout, field descriptors, items, equality and the form chunk.
#include "klchunk.h"
#include "kldataform.h"

#include "chunkcheck.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Lets unique_ptr release a form through KLDataFormFree, so a test that leaves early on a failed
// ASSERT still frees its forms.
struct FormDeleter {
  void operator()(KLDataForm* f) const { KLDataFormFree(f); }
};
using Form = std::unique_ptr<KLDataForm, FormDeleter>;

Form newForm() { return Form(KLDataFormNew()); }

// Null turns into an empty string, so a null result fails a comparison instead of crashing it.
// Null and empty look alike here, so tests that must tell them apart compare the pointer itself.
std::u16string wide(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

// With a null file the lambda answers with the calculated chunk size, with a real file with what
// the writer returns. EXPECT is used because the ASSERT macros cannot stand in a function that
// returns a value.
std::vector<uint8_t> bytesOf(const KLDataForm* form)
{
  std::vector<uint8_t> out;
  EXPECT_TRUE(ChunkSizePassMatches(
      [&](FILE* f) { return f ? int64_t(KLDataFormWrite(f, form)) : KLDataFormChunkSize(form); },
      &out));
  return out;
}

// Low byte first whatever the host's byte order is, so id 0xCF30 is stored as 30 CF.
void putU16(std::vector<uint8_t>& b, uint16_t v)
{
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

void putU32(std::vector<uint8_t>& b, uint32_t v)
{
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// The 7 is the 2-byte id, the 4-byte size and the closing zero, so "a" gives a chunk of size 8.
// The insert runs one past strlen to take the zero along.
void putString(std::vector<uint8_t>& b, const char* s)
{
  putU16(b, KL_CHUNK_STRING);
  putU32(b, uint32_t(7 + std::strlen(s)));
  b.insert(b.end(), s, s + std::strlen(s) + 1);
}

// Patches the size field of the chunk that starts at 0 to the vector's size.
void fixSize(std::vector<uint8_t>& b)
{
  // The size sits after the 2-byte id and counts the header too. Call this once all content is
  // appended, on a vector of at least 6 bytes.
  uint32_t n = uint32_t(b.size());
  for (int i = 0; i < 4; ++i) b[2 + i] = uint8_t(n >> (8 * i));
}

// Returns the reader's result and, if pos is given, where the reader left the file. The position
// is taken inside the callback, while the file is at hand.
int readInto(const std::vector<uint8_t>& bytes, KLDataForm* form, long* pos = nullptr)
{
  // No case expects 99, so a callback that never ran shows up as a failure.
  int r = 99;
  WithChunkFile(bytes, [&](FILE* f) {
    r = KLDataFormRead(f, form);
    if (pos) *pos = ftell(f);
  });
  return r;
}

} // namespace

TEST(DataForm, FieldsAreLaidOutByTheTypeTable)
{
  Form form = newForm();
  EXPECT_EQ(form->blockSize, 0u);
  // The return value is the index of the new field, which the other calls take to address it.
  EXPECT_EQ(KLDataFormAddField(form.get(), KLDF_LONG, "a", 1), 0);
  EXPECT_EQ(KLDataFormAddField(form.get(), KLDF_RGBCOLOR, "b", 1), 1);
  EXPECT_EQ(KLDataFormAddField(form.get(), KLDF_FLOATA, "c", 1), 2);
  // Each field starts where the one before it ends: 4 bytes of long put the colour at 4, its 12
  // bytes put the third field at 16, and 40 more end the block at 56.
  EXPECT_EQ(form->fields[0].offset, 0u);
  EXPECT_EQ(form->fields[1].offset, 4u);
  EXPECT_EQ(form->fields[2].offset, 16u);
  EXPECT_EQ(form->blockSize, 56u);
  EXPECT_EQ(form->total, 3);

  // Count 0 is taken as 1.
  EXPECT_EQ(KLDataFormAddField(form.get(), KLDF_MEDIA, "m", 0), 3);
  EXPECT_EQ(form->fields[3].count, 1u);
  EXPECT_EQ(form->blockSize, 56u + 1560u);
  // Three elements of 2 bytes each add 6 to the block.
  EXPECT_EQ(KLDataFormAddField(form.get(), KLDF_WORD, "w", 3), 4);
  EXPECT_EQ(form->blockSize, 56u + 1560u + 6u);
  // The total counts elements and not fields: 1 + 1 + 1 + 1 + 3 = 7 from five fields.
  EXPECT_EQ(form->total, 7);
}

TEST(DataForm, ElementSizesOfTheTypeTable)
{
  // Types 40 and 50 take no room in the block. The last four rows are numbers without an entry of
  // their own, 0, 7, 57 and 999, which fall back to 4 bytes.
  struct Case {
    uint32_t type, bytes;
  } cases[] = {{1, 1},  {2, 2},   {3, 4},  {6, 12},  {9, 8},  {10, 4}, {11, 4}, {14, 4},
               {15, 8}, {16, 8},  {30, 8}, {31, 8},  {32, 12}, {33, 40}, {34, 12}, {35, 4},
               {36, 1}, {37, 1560}, {38, 4}, {39, 12}, {40, 0}, {41, 12}, {44, 12}, {45, 4},
               {46, 4}, {47, 4},  {48, 8}, {49, 4},  {50, 0}, {51, 24}, {52, 28}, {53, 12},
               {54, 4}, {55, 4},  {56, 36}, {0, 4},  {7, 4},  {57, 4},  {999, 4}};
  for (const Case& c : cases) EXPECT_EQ(KLDataFieldSize(c.type), c.bytes) << c.type;
}

TEST(DataForm, NewFieldDefaultsAndLabelFromName)
{
  Form form = newForm();
  KLDataFormAddField(form.get(), KLDF_FLOAT, "Gain\xE9", 1);
  const KLDataField& f = form->fields[0];
  EXPECT_EQ(f.min, 0.0);
  EXPECT_EQ(f.max, 1.0);
  EXPECT_EQ(f.flags, 0u);
  EXPECT_EQ(f.c1, 0);
  // No label exists until one is asked for. KLDataFieldLabel then makes it from the name and
  // stores it, which is why the second call below must return the same pointer.
  EXPECT_EQ(f.label, nullptr);
  const char16_t* label = KLDataFieldLabel(form.get(), 0);
  // Widened byte by byte as Latin-1: 0xE9 is U+00E9, not the U+FFE9 that
  // widening a signed byte would show.
  EXPECT_EQ(wide(label), (std::u16string{u'G', u'a', u'i', u'n', char16_t(0x00E9)}));
  EXPECT_EQ(KLDataFieldLabel(form.get(), 0), label); // kept
  // Index 1 is one past the only field.
  EXPECT_EQ(KLDataFieldLabel(form.get(), 1), nullptr);

  // A set label replaces the one made from the name. The empty string and null after it are both
  // ignored, so "Volume" survives.
  KLDataFieldSetLabel(form.get(), 0, u"Volume");
  KLDataFieldSetLabel(form.get(), 0, u"");
  KLDataFieldSetLabel(form.get(), 0, nullptr);
  EXPECT_EQ(wide(KLDataFieldLabel(form.get(), 0)), u"Volume");
  KLDataFieldSetHelp(form.get(), 0, u"How loud");
  EXPECT_EQ(wide(KLDataFieldHelpText(form.get(), 0)), u"How loud");

  // Without a name there is nothing to make a label from, so the result stays null.
  KLDataFormAddField(form.get(), KLDF_LONG, nullptr, 1);
  EXPECT_EQ(KLDataFieldLabel(form.get(), 1), nullptr);
}

TEST(DataForm, LimitsFlagsAndOutOfRangeIndices)
{
  Form form = newForm();
  KLDataFormAddField(form.get(), KLDF_FLOATA, "a", 1);
  KLDataFormAddField(form.get(), KLDF_DATASET, "d", 1);
  // The limits are overwritten by each call while the flags are or-ed in. After two calls the
  // field holds -6 and 6, but still the min flag of the first call.
  KLDataFieldSetLimits(form.get(), 0, -5, 5, KLdfMinLimit);
  KLDataFieldSetLimits(form.get(), 0, -6, 6, KLdfHideCurve);
  EXPECT_EQ(form->fields[0].flags, KLdfMinLimit | KLdfHideCurve); // bits are only added
  EXPECT_EQ(KLDataFieldHasMin(form.get(), 0), 1);
  EXPECT_EQ(KLDataFieldHasMax(form.get(), 0), 0);
  // Adds the max flag; the min flag set earlier stays.
  KLDataFieldSetLimits(form.get(), 0, -6, 6, KLdfMaxLimit);
  EXPECT_EQ(KLDataFieldHasMax(form.get(), 0), 1);
  double lo = 0, hi = 0;
  KLDataFieldLimits(form.get(), 0, &lo, &hi);
  EXPECT_EQ(lo, -6);
  EXPECT_EQ(hi, 6);
  // A field of this type takes no limits: 10 and 20 are dropped and the defaults 0 and 1 are read
  // back.
  KLDataFieldSetLimits(form.get(), 1, 10, 20, 0);
  KLDataFieldLimits(form.get(), 1, &lo, &hi);
  EXPECT_EQ(lo, 0.0);
  EXPECT_EQ(hi, 1.0);
  // Colours are stored signed, so -1 must come back as -1.
  KLDataFieldSetColors(form.get(), 0, -1, 2, 3);
  EXPECT_EQ(form->fields[0].c1, -1);
  EXPECT_EQ(form->fields[0].c3, 3);

  // The form has fields 0 and 1, so 2 is the first index past the end. Getters answer with 0 or
  // null; the setters return nothing, so for them the check is that the call does no harm.
  for (int bad : {-1, 2, 1000}) {
    EXPECT_EQ(KLDataFieldTypeAt(form.get(), bad), 0u);
    EXPECT_EQ(KLDataFieldName(form.get(), bad), nullptr);
    EXPECT_EQ(KLDataFieldHasMin(form.get(), bad), 0);
    EXPECT_EQ(KLDataFieldAddItem(form.get(), bad, "x", 1, 0), 0);
    KLDataFieldSetLimits(form.get(), bad, 1, 2, 3);
    KLDataFieldSetLabel(form.get(), bad, u"x");
  }
}

TEST(DataForm, ItemsOnlyForItemTypes)
{
  Form form = newForm();
  KLDataFormAddField(form.get(), KLDF_LONG, "n", 1);
  KLDataFormAddField(form.get(), KLDF_POPUP, "p", 1);
  // A long field takes no items: the call returns 0 and the count stays 0.
  EXPECT_EQ(KLDataFieldAddItem(form.get(), 0, "one", 1, 0), 0);
  EXPECT_EQ(KLDataFieldItemCount(form.get(), 0), 0);

  EXPECT_EQ(KLDataFieldAddItem(form.get(), 1, "one", 10, 0), 1);
  // An item holds either narrow or wide text. The pointer for the other kind is set to null, as
  // the lookups below check for both kinds.
  EXPECT_EQ(KLDataFieldAddItemW(form.get(), 1, u"two", 20, 7), 1);
  EXPECT_EQ(KLDataFieldAddItem(form.get(), 1, "three", 30, 0), 1);
  EXPECT_EQ(KLDataFieldItemCount(form.get(), 1), 3);

  const char* text;
  const char16_t* wtext;
  int32_t value;
  uint16_t flags;
  ASSERT_EQ(KLDataFieldItem(form.get(), 1, 0, &text, &value, &flags, &wtext), 1);
  EXPECT_STREQ(text, "one");
  EXPECT_EQ(wtext, nullptr);
  EXPECT_EQ(value, 10);
  ASSERT_EQ(KLDataFieldItem(form.get(), 1, 1, &text, &value, &flags, &wtext), 1);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(wide(wtext), u"two");
  EXPECT_EQ(flags, 7);
  // Outputs the caller does not want may be null.
  ASSERT_EQ(KLDataFieldItem(form.get(), 1, 2, nullptr, &value, nullptr, nullptr), 1);
  EXPECT_EQ(value, 30);
  // One past the last item. The failed lookup returns 0 and also resets its outputs: value held 30
  // from the call before and must now be 0.
  EXPECT_EQ(KLDataFieldItem(form.get(), 1, 3, &text, &value, &flags, &wtext), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(value, 0);

  // Drops the items but not the field, which still answers with a count of 0.
  KLDataFieldFreeItems(form.get(), 1);
  EXPECT_EQ(KLDataFieldItemCount(form.get(), 1), 0);
}

TEST(DataForm, CopyIsDeep)
{
  // Each kind of owned data is present, names, label, help, narrow and wide items, so a copy that
  // shares or loses one of them is noticed.
  Form src = newForm();
  KLDataFormAddField(src.get(), KLDF_SELECTOR, "sel", 1);
  KLDataFormAddField(src.get(), KLDF_FLOATA, "a", 2);
  KLDataFieldSetLabel(src.get(), 0, u"Choice");
  KLDataFieldSetHelp(src.get(), 1, u"Help");
  KLDataFieldSetLimits(src.get(), 1, 2, 3, KLdfBothLimits);
  KLDataFieldAddItem(src.get(), 0, "x", 1, 0);
  KLDataFieldAddItemW(src.get(), 0, u"y", 2, 4);

  Form dst = newForm();
  KLDataFormAddField(dst.get(), KLDF_LONG, "old", 1); // cleared by the copy
  ASSERT_EQ(KLDataFormCopy(dst.get(), src.get()), 1);
  EXPECT_EQ(dst->fieldCount, 2u);
  EXPECT_EQ(dst->blockSize, src->blockSize);
  EXPECT_EQ(dst->memSize, src->memSize);
  // 1 element of the selector and 2 of the second field.
  EXPECT_EQ(dst->total, 3);
  // Both forms are freed on their own at the end of the test, so no array or string may be shared
  // between them. Different addresses with equal content show that.
  EXPECT_NE(dst->fields, src->fields);
  EXPECT_NE(dst->fields[0].name, src->fields[0].name);
  EXPECT_STREQ(dst->fields[0].name, "sel");
  EXPECT_EQ(wide(dst->fields[0].label), u"Choice");
  EXPECT_EQ(wide(dst->fields[1].help), u"Help");
  EXPECT_EQ(dst->fields[1].max, 3);
  EXPECT_EQ(dst->fields[1].flags, KLdfBothLimits);
  ASSERT_EQ(KLDataFieldItemCount(dst.get(), 0), 2);
  const char16_t* w;
  int32_t v;
  uint16_t fl;
  KLDataFieldItem(dst.get(), 0, 1, nullptr, &v, &fl, &w);
  EXPECT_EQ(wide(w), u"y");
  EXPECT_EQ(v, 2);
  EXPECT_EQ(fl, 4);
  EXPECT_NE(dst->fields[0].items, src->fields[0].items);
  EXPECT_EQ(KLDataFormEqual(dst.get(), src.get()), 1);

  // Copying an empty form over a filled one must leave no trace of the old fields, not even an
  // empty array.
  Form empty = newForm();
  ASSERT_EQ(KLDataFormCopy(dst.get(), empty.get()), 1);
  EXPECT_EQ(dst->fieldCount, 0u);
  EXPECT_EQ(dst->fields, nullptr);
  EXPECT_EQ(dst->blockSize, 0u);
}

TEST(DataForm, InputCount)
{
  Form a = newForm();
  KLDataFormAddField(a.get(), KLDF_INPUT, "i", 1);
  KLDataFormAddField(a.get(), KLDF_INPUTS, "s", 1);
  // One field of type KLDF_INPUTS makes the number open, reported as -1, whatever single inputs
  // stand beside it.
  EXPECT_EQ(KLDataFormInputCount(a.get()), -1);
  Form b = newForm();
  KLDataFormAddField(b.get(), KLDF_INPUT, "i", 1);
  KLDataFormAddField(b.get(), KLDF_LONG, "x", 1);
  KLDataFormAddField(b.get(), KLDF_INPUT, "j", 1);
  // Two single inputs; the long field between them does not count.
  EXPECT_EQ(KLDataFormInputCount(b.get()), 2);
}

TEST(DataForm, Equality)
{
  // The first field is the same in each form made here, so a comparison depends on the second
  // field's type, name and count.
  auto make = [](uint32_t type2, const char* name2, uint32_t count2) {
    Form f = newForm();
    KLDataFormAddField(f.get(), KLDF_LONG, "a", 1);
    KLDataFormAddField(f.get(), type2, name2, count2);
    return f;
  };
  Form base = make(KLDF_FLOAT, "b", 1);
  Form labelled = make(KLDF_FLOAT, "b", 1);
  // Labels, limits and flags take no part in equality; only the layout and the names decide.
  KLDataFieldSetLabel(labelled.get(), 1, u"Other");
  KLDataFieldSetLimits(labelled.get(), 1, -9, 9, KLdfBothLimits);
  EXPECT_EQ(KLDataFormEqual(base.get(), labelled.get()), 1);
  // Name, type and element count are changed one at a time, and the name differs only in case.
  // Each temporary form lives until its statement ends, so the raw pointers stay valid during the
  // call.
  EXPECT_EQ(KLDataFormEqual(base.get(), make(KLDF_FLOAT, "B", 1).get()), 0);
  EXPECT_EQ(KLDataFormEqual(base.get(), make(KLDF_TIME, "b", 1).get()), 0);
  EXPECT_EQ(KLDataFormEqual(base.get(), make(KLDF_FLOAT, "b", 2).get()), 0);
  // A missing name compares as the empty name.
  EXPECT_EQ(KLDataFormEqual(make(KLDF_FLOAT, nullptr, 1).get(), make(KLDF_FLOAT, "", 1).get()), 1);
  // The shorter form matches the start of base, so the difference lies in the number of fields
  // alone.
  Form shorter = newForm();
  KLDataFormAddField(shorter.get(), KLDF_LONG, "a", 1);
  EXPECT_EQ(KLDataFormEqual(base.get(), shorter.get()), 0);
  EXPECT_EQ(KLDataFormEqual(newForm().get(), newForm().get()), 1);
}

TEST(DataFormChunk, RoundTrip)
{
  Form form = newForm();
  KLDataFormAddField(form.get(), KLDF_LONG, "Count", 1);
  KLDataFormAddField(form.get(), KLDF_RGBCOLOR, "Colour", 1);
  KLDataFormAddField(form.get(), KLDF_FLOATA, nullptr, 2);
  KLDataFieldSetLabel(form.get(), 0, u"not saved");

  // 14 + (10 + 6 + 6) + (10 + 6 + 7) + (10 + 6)
  EXPECT_EQ(KLDataFormChunkSize(form.get()), 14u + 22u + 23u + 16u);
  // The 14 bytes are the 6-byte header, block size and field count. Each record has offset, type
  // and count in 10 bytes, then a name chunk of 6 bytes plus text and zero. A null name is the
  // bare 6-byte header. The sum is 75.
  std::vector<uint8_t> bytes = bytesOf(form.get());
  ASSERT_EQ(bytes.size(), 75u);
  // Id, chunk size 75, block size 4 + 12 + 2 * 40 = 96 and 3 fields, all low byte first.
  const uint8_t head[] = {0x30, 0xCF, 75, 0, 0, 0, 96, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes.data(), head, sizeof head), 0);
  // First field record: offset 0, type 3, count 1, "Count".
  const uint8_t rec[] = {0, 0, 0, 0, 3, 0, 1, 0, 0, 0, 0x04, 0xEF, 12, 0, 0, 0, 'C'};
  // The first record follows the 14-byte head. Its name chunk has size 12: 6 of header, 5 letters
  // and the zero.
  EXPECT_EQ(std::memcmp(bytes.data() + 14, rec, sizeof rec), 0);

  Form back = newForm();
  ASSERT_EQ(readInto(bytes, back.get()), 1);
  EXPECT_EQ(KLDataFormEqual(form.get(), back.get()), 1);
  EXPECT_EQ(back->blockSize, 96u);
  EXPECT_EQ(back->memSize, form->memSize);
  EXPECT_EQ(back->total, 4);
  EXPECT_EQ(back->fields[2].name, nullptr);
  EXPECT_EQ(back->fields[2].offset, 16u);
  // Limits are not in the chunk, so the reader must give each field the defaults of a new one.
  EXPECT_EQ(back->fields[2].max, 1.0);
  EXPECT_EQ(back->fields[0].label, nullptr);
}

TEST(DataFormChunk, StoredOffsetsAreRecomputed)
{
  // The chunk is put together by hand, with a size of 0 that fixSize fills in at the end.
  std::vector<uint8_t> b;
  putU16(b, KL_CHUNK_FORM);
  putU32(b, 0);
  putU32(b, 12345); // block size, wrong
  putU32(b, 2);
  putU32(b, 777); // offset, wrong
  putU16(b, KLDF_BYTE);
  putU32(b, 3);
  putString(b, "a");
  putU32(b, 1);
  putU16(b, KLDF_TIME);
  putU32(b, 1);
  putString(b, "t");
  fixSize(b);
  Form form = newForm();
  ASSERT_EQ(readInto(b, form.get()), 1);
  // Three bytes at offset 0, then 8 bytes right after them at 3 with no padding, make a block of
  // 11. The stored 777, 1 and 12345 have no influence.
  EXPECT_EQ(form->fields[0].offset, 0u);
  EXPECT_EQ(form->fields[1].offset, 3u);
  EXPECT_EQ(form->blockSize, 11u);
  EXPECT_STREQ(form->fields[1].name, "t");
}

TEST(DataFormChunk, OldChunkHasNoNamesAndSingleElements)
{
  // An old record is only offset and type, 6 bytes, so this chunk is 14 + 2 * 6 = 26 bytes long.
  // The reader has to supply a null name and a count of 1.
  std::vector<uint8_t> b;
  putU16(b, KL_CHUNK_FORM_OLD);
  putU32(b, 0);
  putU32(b, 0);
  putU32(b, 2);
  putU32(b, 0);
  putU16(b, KLDF_LONG);
  putU32(b, 0);
  putU16(b, KLDF_RGBCOLOR);
  fixSize(b);
  Form form = newForm();
  ASSERT_EQ(readInto(b, form.get()), 1);
  ASSERT_EQ(form->fieldCount, 2u);
  EXPECT_EQ(form->fields[0].name, nullptr);
  EXPECT_EQ(form->fields[1].count, 1u);
  EXPECT_EQ(form->fields[1].offset, 4u);
  EXPECT_EQ(form->blockSize, 16u);
  EXPECT_EQ(form->total, 2);
}

TEST(DataFormChunk, DamagedChunksAreRefused)
{
  // The valid chunk is 50 bytes: 14 of head and two records of 10 + 8. The first record starts at
  // 14, with its count at 14 + 6 and its name size at 14 + 12.
  Form good = newForm();
  KLDataFormAddField(good.get(), KLDF_LONG, "a", 1);
  KLDataFormAddField(good.get(), KLDF_FLOAT, "b", 1);
  const std::vector<uint8_t> valid = bytesOf(good.get());

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int result;
  };
  std::vector<Case> cases;
  {
    auto b = valid;
    b[0] = 0x31; // another id
    cases.push_back({"other id", b, -2});
  }
  {
    auto b = valid;
    b[2] = 13; // content of 7 bytes cannot hold the two counts
    b[3] = b[4] = b[5] = 0;
    cases.push_back({"too short", b, -2});
  }
  {
    // Sets the count to 0x7FFFFFFF, while only 36 bytes follow the head. The count has to be held
    // against the chunk's size before it is used.
    auto b = valid;
    b[10] = 0xFF; // a field count the chunk cannot hold
    b[11] = 0xFF;
    b[12] = 0xFF;
    b[13] = 0x7F;
    cases.push_back({"huge count", b, -2});
  }
  {
    // The count becomes 0x00FFFFFF, which at 4 bytes an element would ask for a block of about 64
    // MB.
    auto b = valid;
    b[14 + 6] = 0xFF; // element count of the first field
    b[14 + 7] = 0xFF;
    b[14 + 8] = 0xFF;
    cases.push_back({"huge element count", b, -2});
  }
  {
    // The name size goes from 8 to 255, past the end of the form chunk at 50.
    auto b = valid;
    b[14 + 12] = 0xFF; // name chunk size beyond the form chunk
    cases.push_back({"name past the chunk", b, -2});
  }
  {
    auto b = valid;
    b[2] = 0xFF; // declared size beyond the file
    b[3] = 0xFF;
    cases.push_back({"size past the file", b, -2});
  }
  {
    // fixSize makes the declared size agree with the 47 bytes left, so the size check passes. The
    // last name chunk begins at 42 and needs 8 bytes, and that is what must be noticed.
    auto b = valid;
    b.resize(b.size() - 3);
    fixSize(b);
    cases.push_back({"cut inside a name", b, -2});
  }
  {
    // Fewer than the 6 bytes of a header gives -1, while a readable header with bad content gives
    // -2.
    auto b = valid;
    b.resize(3);
    cases.push_back({"no header", b, -1});
  }
  for (const Case& c : cases) {
    // A new form for each case, so nothing left by one damaged chunk affects the next.
    Form form = newForm();
    EXPECT_EQ(readInto(c.bytes, form.get()), c.result) << c.what;
  }

  // A wrong id consumes only the header and the two counts.
  auto b = valid;
  // The id becomes 0xCE30 and the rest stays valid, so the position shows how far the reader goes
  // before it refuses.
  b[1] = 0xCE;
  Form form = newForm();
  long pos = 0;
  EXPECT_EQ(readInto(b, form.get(), &pos), -2);
  EXPECT_EQ(pos, 14);
}
