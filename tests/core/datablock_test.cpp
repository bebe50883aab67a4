// Data blocks: every element kind set, read, copied and freed (the sanitizer
// build checks that copies and frees leak nothing), FloatA scaling, inputs,
// datasets and the curve-addressing rules.
#include "kldatablock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A form and one block laid out by it.
struct Block : ::testing::Test {
  // Describes the layout of the block. The functions that read, copy or free a block take it as
  // well, so it has to outlive the block and stay unchanged while the block exists.
  KLDataForm form{};
  // Stays null until make() runs, and also in a test that never calls it; the destructor then
  // passes null to KLDataBlockFree.
  KLDataBlock* block = nullptr;

  ~Block() override
  {
    // The block goes first, because freeing its elements needs the field types that
    // KLDataFormClear discards.
    KLDataBlockFree(&form, block);
    KLDataFormClear(&form);
  }
  // Fields are numbered from 0 in the order of these calls, and the tests use those numbers
  // directly as the index i. Inserting an add() in a test therefore shifts the later indices.
  int add(uint32_t type, const char* name = "f", uint32_t count = 1)
  {
    return KLDataFormAddField(&form, type, name, count);
  }
  // Comes after the last add() and after the limits are set, since the new block takes its size,
  // curve ranges and hidden flags from the form as it is at this moment.
  void make()
  {
    block = KLDataBlockNew(&form);
    ASSERT_NE(block, nullptr);
  }
  double get(int i, int col, double t, int comp = 0)
  {
    // Starts at -1 so that a component the call leaves unwritten shows up as a wrong value instead
    // of stack garbage.
    double out[3] = {-1, -1, -1};
    EXPECT_EQ(KLDataGetValue(&form, block, i, col, t, out), 1);
    return out[comp];
  }
  // Returns the result unchecked: some tests assert it, others use the call as plain setup. Unused
  // components are passed as 0.
  int set(int i, int col, double t, double v0, double v1 = 0, double v2 = 0)
  {
    const double v[3] = {v0, v1, v2};
    return KLDataSetValue(&form, block, i, col, t, v);
  }
  // Gives direct access to the stored element, past the typed getters and setters. Nothing checks
  // that T fits the type of field i, so the caller has to pick the matching struct.
  template <class T>
  T* at(int i, int col = 0)
  {
    return static_cast<T*>(KLDataElement(&form, block, i, col));
  }
};

// Follows the links from the first key, so comparing the result with a vector checks the count,
// the order and the times together.
std::vector<double> keyTimes(const KLCurve* c)
{
  std::vector<double> v;
  for (KLKf* k = c->first; k; k = k->next) v.push_back(k->time);
  return v;
}

// Only the addresses of these variables are used. The data block stores and compares the pointers,
// and no test reads through them.
int geoA, geoB, geoC; // stand-ins for geometry objects
int trackA, trackB, trackC;

} // namespace

// Shows what a block holds before anything is set: curves without keys but with the component
// count of their type, and FloatA elements that carry the field limits as their stored range.
TEST_F(Block, NewBlockPreparesCurves)
{
  add(KLDF_LONG);
  add(KLDF_RGBCOLOR);
  add(KLDF_FLOATA);
  KLDataFieldSetLimits(&form, 2, -2, 8, 0);
  add(KLDF_ANGLE, "hidden");
  // The field's flag has to arrive in the flags of the curve itself, where the check below looks
  // for it.
  KLDataFieldSetLimits(&form, 3, 0, 1, KLdfHideCurve);
  add(KLDF_UNICOLOR);
  add(KLDF_CURVES3);
  add(KLDF_SLIDER);
  add(KLDF_INPUTS);
  make();
  EXPECT_EQ(KLDataGetInt(&form, block, 0, 0), 0);
  EXPECT_EQ(at<KLCurve>(1)->components, 3);
  EXPECT_EQ(at<KLCurve>(1)->first, nullptr);
  EXPECT_EQ(at<KLCurve>(1)->flags, 0u);
  EXPECT_EQ(at<KLFloatA>(2)->curve.components, 1);
  EXPECT_EQ(at<KLFloatA>(2)->rangeMin, -2);
  EXPECT_EQ(at<KLFloatA>(2)->rangeMax, 8);
  EXPECT_EQ(at<KLFloatA>(2)->word, 0u);
  EXPECT_EQ(at<KLCurve>(3)->components, 1);
  EXPECT_EQ(at<KLCurve>(3)->flags, KL_CURVE_HIDDEN);
  EXPECT_EQ(at<KLUnicolor>(4)->curve[0].components, 3);
  EXPECT_EQ(at<KLUnicolor>(4)->curve[1].components, 3);
  for (const KLCurve& c : at<KLCurveTriple>(5)->curve) EXPECT_EQ(c.components, 3);
  // A slider curve is left with 0 components, unlike the angle curve with 1. KLCurveComponents
  // treats a stored 0 as 1, so code should ask that function rather than read the member.
  EXPECT_EQ(at<KLCurve>(6)->components, 0);
  // An input list starts with one empty link, not with none, which the numbering of inputs has to
  // count.
  EXPECT_EQ(KLDataInputsCount(&form, block, 7), 1);
  EXPECT_EQ(KLDataGetInput(&form, block, 7, 0), nullptr);
}

// Buttons and labels take no room in a block, so a form made of them alone gives null, just like a
// form without fields. Null is therefore a normal answer here and not a sign of failed allocation.
TEST_F(Block, FormWithoutDataMakesNoBlock)
{
  add(KLDF_BUTTON);
  add(KLDF_LABEL);
  EXPECT_EQ(KLDataBlockNew(&form), nullptr);
  KLDataForm empty{};
  EXPECT_EQ(KLDataBlockNew(&empty), nullptr);
}

// The curve stores a fraction of the field's range: 25050 in 100 to 50000 becomes (25050 - 100) /
// 49900 = 0.5, and reading returns 100 + 0.5 * 49900. Clamping happens when a value is read, as
// the fractions below are put into the key directly.
TEST_F(Block, FloatAIsScaledByTheFieldLimitsAndClamped)
{
  add(KLDF_FLOATA);
  KLDataFieldSetLimits(&form, 0, 100, 50000, KLdfBothLimits);
  add(KLDF_FLOATA, "free");
  KLDataFieldSetLimits(&form, 1, 100, 50000, 0);
  make();
  ASSERT_EQ(set(0, 0, 0.3, 25050), 1);
  KLCurve* c = KLDataCurve(&form, block, 0, 0);
  ASSERT_NE(c->first, nullptr);
  EXPECT_DOUBLE_EQ(c->first->value[0], 0.5);
  EXPECT_DOUBLE_EQ(get(0, 0, 0.3), 25050);

  // 100 + 1.5 * 49900 is 74950, which the upper limit cuts to 50000; -0.5 would give -24850 and is
  // raised to 100.
  c->first->value[0] = 1.5;
  EXPECT_DOUBLE_EQ(get(0, 0, 0.3), 50000);
  c->first->value[0] = -0.5;
  EXPECT_DOUBLE_EQ(get(0, 0, 0.3), 100);
  // Without limit flags the scaled value is not clamped.
  set(1, 0, 0, 0);
  KLDataCurve(&form, block, 1, 0)->first->value[0] = 2.0;
  EXPECT_DOUBLE_EQ(get(1, 0, 0), 100 + 2 * 49900);

  // The stored range is not used for scaling.
  KLDataSetCurveRange(&form, block, 0, 0, 0, 1);
  c->first->value[0] = 0.5;
  EXPECT_DOUBLE_EQ(get(0, 0, 0.3), 25050);
  double lo, hi;
  ASSERT_EQ(KLDataCurveRange(&form, block, 0, 0, &lo, &hi), 1);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 1);
}

// With both limits at 7 the scaling would divide by zero, so 0 is stored and the 9 is lost.
// Reading gives 7 + 0 * 0 = 7.
TEST_F(Block, FloatAWithAnEmptyRangeStoresZero)
{
  add(KLDF_FLOATA);
  KLDataFieldSetLimits(&form, 0, 7, 7, KLdfBothLimits);
  make();
  ASSERT_EQ(set(0, 0, 0, 9), 1);
  EXPECT_EQ(KLDataCurve(&form, block, 0, 0)->first->value[0], 0.0);
  EXPECT_EQ(get(0, 0, 0), 7);
}

// Setting through the block follows the tolerance of KLKfSet. A time 0.000004 away changes the
// value of the existing key, which keeps its time of 2.0, while 0.00002 away makes a second key.
TEST_F(Block, KeysNearAnExistingKey)
{
  add(KLDF_ANGLE);
  make();
  set(0, 0, 2.0, 1);
  set(0, 0, 2.000004, 2);
  const KLCurve* c = KLDataCurve(&form, block, 0, 0);
  EXPECT_EQ(keyTimes(c), std::vector<double>{2.0});
  EXPECT_EQ(c->first->value[0], 2);
  set(0, 0, 2.00002, 3);
  EXPECT_EQ(keyTimes(c), (std::vector<double>{2.0, 2.00002}));
}

// KLDataSetNearestKey changes the value of the key closest to the given time without moving it.
// The values still pass through the field's scaling, so 2 in a range of 0 to 10 is stored as 0.2.
TEST_F(Block, NearestKeyAndShape)
{
  add(KLDF_FLOATA);
  KLDataFieldSetLimits(&form, 0, 0, 10, 0);
  add(KLDF_CURVES3);
  make();
  const double v[3] = {5, 0, 0};
  // Without keys the time itself is used.
  ASSERT_EQ(KLDataSetNearestKey(&form, block, 0, 0, 0.25, v), 1);
  set(0, 0, 1.0, 10);
  const double w[3] = {2, 0, 0};
  ASSERT_EQ(KLDataSetNearestKey(&form, block, 0, 0, 0.5, w), 1); // 0.25 and 1.0: 0.25 nearer
  KLCurve* c = KLDataCurve(&form, block, 0, 0);
  EXPECT_EQ(keyTimes(c), (std::vector<double>{0.25, 1.0}));
  EXPECT_DOUBLE_EQ(c->first->value[0], 0.2);
  EXPECT_EQ(KLDataSetNearestKey(&form, block, 1, 0, 0.5, w), 0); // not for type 56

  // The order is tension, continuity, bias. Time 0.9 is nearer to the key at 1.0 than to the one
  // at 0.25, so the second key is changed.
  const double tcb[3] = {0.1, 0.2, 0.3};
  ASSERT_EQ(KLDataSetKeyTCB(&form, block, 0, 0, 0.9, tcb), 1);
  EXPECT_EQ(c->first->next->continuity, 0.2);
  // Type 56: the nearest key of each of its curves; none has keys yet.
  EXPECT_EQ(KLDataSetKeyTCB(&form, block, 1, 0, 0, tcb), 0);
  // Gives the third curve of the triple a key and leaves the other two empty. The call after it
  // succeeds because one curve with a key is enough, and time 0 still finds the key at 1.0.
  KLKfSet(KLDataCurve(&form, block, 1, 2), 1.0, 3, 0, 0, 0);
  ASSERT_EQ(KLDataSetKeyTCB(&form, block, 1, 0, 0, tcb), 1);
  EXPECT_EQ(KLDataCurve(&form, block, 1, 2)->first->bias, 0.3);
}

// Integers are read as signed whatever their width: the byte 200 comes back as 200 - 256 = -56,
// and the word 0xFFFE as -2. Byte and word fields can be read but not set through KLDataSetInt, so
// the test writes them through at().
TEST_F(Block, IntegersBytesAndRefusedSetters)
{
  add(KLDF_BYTE);
  add(KLDF_WORD);
  add(KLDF_LONG);
  add(KLDF_BOOL);
  add(KLDF_POPUP);
  add(KLDF_FLOAT);
  make();
  *at<uint8_t>(0) = 200;
  EXPECT_EQ(KLDataGetInt(&form, block, 0, 0), -56);
  EXPECT_EQ(KLDataSetInt(&form, block, 0, 0, 5), 0);
  EXPECT_EQ(*at<uint8_t>(0), 200);
  uint16_t w = 0xFFFE;
  std::memcpy(at<uint16_t>(1), &w, 2);
  EXPECT_EQ(KLDataGetInt(&form, block, 1, 0), -2);
  EXPECT_EQ(KLDataSetInt(&form, block, 1, 0, 5), 0);
  EXPECT_EQ(KLDataGetInt(&form, block, 1, 0), -2);
  EXPECT_EQ(KLDataSetInt(&form, block, 2, 0, -123456), 1);
  EXPECT_EQ(KLDataGetInt(&form, block, 2, 0), -123456);
  // A bool keeps the low byte: 0x1FF is cut to 0xFF, which reads back as -1. Code that tests a
  // bool should compare with 0, not with 1.
  EXPECT_EQ(KLDataSetInt(&form, block, 3, 0, 0x1FF), 1);
  EXPECT_EQ(KLDataGetInt(&form, block, 3, 0), -1);
  EXPECT_EQ(KLDataSetInt(&form, block, 4, 0, 42), 1);
  EXPECT_EQ(KLDataGetInt(&form, block, 4, 0), 42);
  // A float field is refused by the setter and reads as 0, without any conversion between the two
  // kinds.
  EXPECT_EQ(KLDataSetInt(&form, block, 5, 0, 1), 0);
  EXPECT_EQ(KLDataGetInt(&form, block, 5, 0), 0);

  // The form has six fields, 0 to 5, so 6 is the first index past the end.
  for (int bad : {-1, 6}) EXPECT_EQ(KLDataSetInt(&form, block, bad, 0, 1), 0);
  EXPECT_EQ(KLDataSetInt(&form, block, 2, 1, 1), 0); // element out of range
  // A failed read also returns 0, so the result alone does not tell a bad index from a stored 0.
  EXPECT_EQ(KLDataGetInt(&form, block, 2, -1), 0);
}

// Plain doubles share KLDataGetValue and KLDataSetValue with the curves, but the time has no
// effect: a value set at time 0 is read at 99. With a count of 2 the column picks the element, and
// column 2 is refused.
TEST_F(Block, Doubles)
{
  add(KLDF_FLOAT);
  add(KLDF_TIME, "t", 2);
  make();
  ASSERT_EQ(set(0, 0, 0, 2.5), 1);
  ASSERT_EQ(set(1, 1, 0, -7.25), 1);
  EXPECT_EQ(get(0, 0, 99), 2.5);
  EXPECT_EQ(get(1, 1, 0), -7.25);
  EXPECT_EQ(get(1, 0, 0), 0);
  double out[3];
  EXPECT_EQ(KLDataGetValue(&form, block, 1, 2, 0, out), 0);
}

// The size goes in as the room in the buffer and comes out as the length needed, including the
// terminator. As each call overwrites it, the test sets it again before the next one. An unset
// string gives null, an empty buffer and size 0.
TEST_F(Block, Strings)
{
  add(KLDF_STRING);
  add(KLDF_RICHTEXT);
  add(KLDF_LONG);
  make();
  char buf[16] = "zzz";
  int32_t size = sizeof buf;
  EXPECT_EQ(KLDataGetString(&form, block, 0, 0, buf, &size), nullptr);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(size, 0);
  EXPECT_EQ(KLDataGetString(&form, block, 0, 0, buf, nullptr), nullptr);

  EXPECT_EQ(KLDataSetString(&form, block, 0, 0, nullptr), 0);
  EXPECT_EQ(KLDataSetString(&form, block, 2, 0, "x"), 0);
  ASSERT_EQ(KLDataSetString(&form, block, 0, 0, "first"), 1);
  // Setting a string again replaces the earlier one, which the block has to free itself.
  ASSERT_EQ(KLDataSetString(&form, block, 0, 0, "hello"), 1);
  size = sizeof buf;
  EXPECT_STREQ(KLDataGetString(&form, block, 0, 0, buf, &size), "hello");
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(size, 6);
  // Too small: the string and the needed size, nothing copied.
  char small[4] = "abc";
  size = sizeof small;
  EXPECT_STREQ(KLDataGetString(&form, block, 0, 0, small, &size), "hello");
  EXPECT_EQ(size, 6);
  EXPECT_STREQ(small, "abc");

  char16_t wbuf[8] = {};
  size = 8;
  EXPECT_EQ(KLDataGetWString(&form, block, 1, 0, wbuf, &size), nullptr);
  EXPECT_EQ(size, 0);
  ASSERT_EQ(KLDataSetWString(&form, block, 1, 0, u"<b>x</b>"), 1);
  size = 8;
  // Wide sizes count characters, not bytes: the text has 8 and the terminator makes 9. The stored
  // string is returned even though the buffer is too small for a copy.
  EXPECT_EQ(std::u16string(KLDataGetWString(&form, block, 1, 0, wbuf, &size)), u"<b>x</b>");
  EXPECT_EQ(size, 9);
  EXPECT_EQ(wbuf[0], 0); // 8 characters of room are too few for 9
  char16_t room[9];
  size = 9;
  KLDataGetWString(&form, block, 1, 0, room, &size);
  EXPECT_EQ(std::u16string(room), u"<b>x</b>");
}

// KLDataGetBuffer returns the pointer to the block's own storage and also copies into the caller's
// buffer if there is room. The size reports the stored length in each case, so a caller can ask
// with a null buffer first.
TEST_F(Block, Buffers)
{
  add(KLDF_BUFFER);
  make();
  int32_t size = 99;
  EXPECT_EQ(KLDataGetBuffer(&form, block, 0, 0, nullptr, &size), nullptr);
  EXPECT_EQ(size, 0);
  const uint8_t data[] = {1, 2, 3};
  // A length of 0 is refused, so this setter cannot be used to empty a buffer.
  EXPECT_EQ(KLDataSetBuffer(&form, block, 0, 0, data, 0), 0);
  ASSERT_EQ(KLDataSetBuffer(&form, block, 0, 0, data, 3), 1);
  uint8_t out[8] = {};
  size = sizeof out;
  const auto* p = static_cast<const uint8_t*>(KLDataGetBuffer(&form, block, 0, 0, out, &size));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(size, 3);
  EXPECT_EQ(std::memcmp(out, data, 3), 0);
  EXPECT_EQ(std::memcmp(p, data, 3), 0);
  // A smaller value reuses the block; its total says the new length.
  const uint8_t two[] = {9, 8};
  ASSERT_EQ(KLDataSetBuffer(&form, block, 0, 0, two, 2), 1);
  EXPECT_EQ(KLDataGetBuffer(&form, block, 0, 0, nullptr, &size), p);
  EXPECT_EQ(size, 2);
  // A buffer too small for the data is not written to.
  uint8_t tiny[1] = {77};
  size = 1;
  KLDataGetBuffer(&form, block, 0, 0, tiny, &size);
  EXPECT_EQ(tiny[0], 77);
  EXPECT_EQ(size, 2);
}

// Inputs of a block are numbered in field order: an Input field counts once, an input list once
// for each link, and a dataset once for each row of input type. Empty links keep their number, so
// numbers shift when links are added or removed in front.
TEST_F(Block, InputsListsAndNumbering)
{
  add(KLDF_LONG);
  add(KLDF_INPUT, "in");
  add(KLDF_INPUTS, "ins");
  add(KLDF_DATASET, "rows");
  make();
  EXPECT_EQ(KLDataBlockInputCount(&form, block), 2); // the Input and one empty link
  // Returns the index of the new link, or -1 if the field is not an input list. The link at 0 was
  // already there, so the first addition is 1.
  EXPECT_EQ(KLDataInputsAdd(&form, block, 2), 1);
  EXPECT_EQ(KLDataInputsAdd(&form, block, 2), 2);
  EXPECT_EQ(KLDataInputsAdd(&form, block, 0), -1);
  ASSERT_EQ(KLDataSetInput(&form, block, 1, 0, &trackA), 1);
  KLDataSetInput(&form, block, 2, 0, &trackB);
  KLDataSetInput(&form, block, 2, 2, &trackC);
  EXPECT_EQ(KLDataSetAddRow(&form, block, 3, KLDF_RGBCOLOR, "c", 0, nullptr, nullptr), 0);
  EXPECT_EQ(KLDataSetAddRow(&form, block, 3, KLDF_INPUT, "r", 5, nullptr, nullptr), 1);
  KLDataSetInput(&form, block, 3, 1, &trackB);
  EXPECT_EQ(KLDataSetInput(&form, block, 3, 0, &trackB), 0); // not an input row

  // One Input, three links and one input row make 5; the colour row of the dataset is skipped.
  EXPECT_EQ(KLDataBlockInputCount(&form, block), 5);
  void* expected[] = {&trackA, &trackB, nullptr, &trackC, &trackB};
  for (int n = 0; n < 5; ++n) {
    // A null slot means the number is out of range, while a slot that holds null is an unconnected
    // input. Number 2 is the middle link, which was never set.
    void** slot = KLDataBlockInputSlot(&form, block, n);
    ASSERT_NE(slot, nullptr) << n;
    EXPECT_EQ(*slot, expected[n]) << n;
  }
  EXPECT_EQ(KLDataBlockInputSlot(&form, block, 5), nullptr);
  EXPECT_EQ(KLDataBlockInputSlot(&form, block, -1), nullptr);
  EXPECT_EQ(KLDataBlockInputEntry(&form, block, 1, 7)->track, &trackA); // col ignored
  EXPECT_EQ(KLDataBlockInputEntry(&form, block, 2, 2)->track, &trackC);
  EXPECT_EQ(KLDataBlockInputEntry(&form, block, 2, 3), nullptr);
  EXPECT_EQ(KLDataBlockInputEntry(&form, block, 3, 1)->track, &trackB);
  EXPECT_EQ(KLDataBlockInputEntry(&form, block, 0, 0), nullptr);
  EXPECT_EQ(KLDataGetInput(&form, block, 3, 1), &trackB);

  // Removing keeps the order of the rest.
  ASSERT_EQ(KLDataInputsRemove(&form, block, 2, 1), 1);
  EXPECT_EQ(KLDataInputsCount(&form, block, 2), 2);
  EXPECT_EQ(KLDataGetInput(&form, block, 2, 0), &trackB);
  EXPECT_EQ(KLDataGetInput(&form, block, 2, 1), &trackC);
  EXPECT_EQ(KLDataInputsRemove(&form, block, 2, 2), 0);
  // Index 0 is removed twice because the remaining link moves down after the first removal.
  KLDataInputsRemove(&form, block, 2, 0);
  KLDataInputsRemove(&form, block, 2, 0);
  EXPECT_EQ(KLDataInputsCount(&form, block, 2), 0);
  EXPECT_EQ(at<KLInputList>(2)->links, nullptr);
  EXPECT_EQ(KLDataFieldElementCount(&form, block, 2), 0);

  KLDataBlock* copy = KLDataBlockCopy(&form, block);
  ASSERT_NE(copy, nullptr);
  // The copy repeats the emptied list as it is and does not get the single empty link of a new
  // block, so the next addition has index 0.
  EXPECT_EQ(KLDataInputsCount(&form, copy, 2), 0);
  EXPECT_EQ(KLDataInputsAdd(&form, copy, 2), 0);
  EXPECT_EQ(KLDataGetInput(&form, copy, 1, 0), &trackA);
  EXPECT_EQ(KLDataGetInput(&form, copy, 3, 1), &trackB);
  // One Input, the link just added to the copy and one input row.
  EXPECT_EQ(KLDataBlockInputCount(&form, copy), 3);
  KLDataBlockFree(&form, copy);
}

// A dataset adds typed rows to a block at run time, and the column argument of the general
// functions then selects the row. KLDataSetAddRow returns the row's index, or -1 if the field is
// no dataset.
TEST_F(Block, DatasetRows)
{
  add(KLDF_DATASET);
  add(KLDF_LONG);
  make();
  EXPECT_EQ(KLDataSetAddRow(&form, block, 1, KLDF_FLOATA, "x", 0, nullptr, nullptr), -1);
  ASSERT_EQ(KLDataSetAddRow(&form, block, 0, KLDF_FLOATA, "alpha", 3, nullptr, nullptr), 0);
  double lo = -1, hi = -1;
  // Without limits a FloatA row gets the range 0 to 1.
  ASSERT_EQ(KLDataCurveRange(&form, block, 0, 0, &lo, &hi), 1);
  EXPECT_EQ(lo, 0.0);
  EXPECT_EQ(hi, 1.0);
  const double mn = 10, mx = 20;
  ASSERT_EQ(KLDataSetAddRow(&form, block, 0, KLDF_FLOATA, "beta", 4, &mn, &mx), 1);
  KLDataCurveRange(&form, block, 0, 1, &lo, &hi);
  EXPECT_EQ(lo, 10);
  EXPECT_EQ(hi, 20);
  EXPECT_EQ(KLDataSetAddRow(&form, block, 0, KLDF_HLSCOLOR, nullptr, 0, nullptr, nullptr), 2);
  EXPECT_EQ(KLDataSetAddRow(&form, block, 0, KLDF_UNICOLOR, "u", 0, nullptr, nullptr), 3);

  // FloatA rows are read and written unscaled.
  ASSERT_EQ(set(0, 1, 0, 0.75), 1);
  // This row has limits 10 and 20, yet 0.75 is stored and returned as it is. Scaling belongs to
  // FloatA fields of the form, not to rows.
  EXPECT_EQ(KLDataCurve(&form, block, 0, 1)->first->value[0], 0.75);
  EXPECT_EQ(get(0, 1, 0), 0.75);
  set(0, 0, 0.5, 0.25);
  set(0, 2, 0.5, 1, 2, 3);
  EXPECT_EQ(get(0, 2, 0.5, 2), 3);
  EXPECT_EQ(KLDataCurve(&form, block, 0, 2)->components, 3);
  EXPECT_EQ(KLDataCurve(&form, block, 0, 3)->components, 3);

  // Growing the rows moves them: key owners follow.
  KLDataSetAddRow(&form, block, 0, KLDF_ANGLE, "a", 0, nullptr, nullptr);
  for (int r = 0; r < 3; ++r) {
    // The curve is looked up again for each row, because a pointer taken before a row was added
    // may point into the old array. Each key's owner has to name the curve at its new place, or
    // later changes through the key would reach freed memory.
    KLCurve* c = KLDataCurve(&form, block, 0, r);
    for (KLKf* k = c->first; k; k = k->next) EXPECT_EQ(k->owner, c) << r;
  }

  EXPECT_EQ(KLDataSetRowCount(&form, block, 0), 5);
  EXPECT_EQ(KLDataFieldElementCount(&form, block, 0), 5);
  EXPECT_EQ(KLDataSetRowType(&form, block, 0, 3), uint32_t(KLDF_UNICOLOR));
  EXPECT_EQ(KLDataSetRowType(&form, block, 0, 5), 0u);
  EXPECT_EQ(KLDataBlockFieldType(&form, block, 0, 1), uint32_t(KLDF_FLOATA));
  EXPECT_EQ(KLDataBlockFieldType(&form, block, 0, -1), 0u);
  EXPECT_EQ(KLDataBlockFieldType(&form, block, 1, 0), uint32_t(KLDF_LONG));
  EXPECT_STREQ(KLDataSetRowName(&form, block, 0, 1), "beta");
  EXPECT_EQ(KLDataSetRowName(&form, block, 0, 2), nullptr);
  // The pointer is good for as long as no row is added or cleared.
  KLDatasetRow* row = &at<KLDataset>(0)->rows[1];
  EXPECT_EQ(row->word, 4);
  EXPECT_EQ(row->min, 10);
  char label[] = "Beta!";
  // A label takes precedence over the name given when the row was added.
  row->label = label;
  EXPECT_STREQ(KLDataSetRowName(&form, block, 0, 1), "Beta!");
  // The label is an array local to this test, so the row lets go of it before the rows are
  // cleared.
  row->label = nullptr;

  KLDataSetClear(&form, block, 0);
  EXPECT_EQ(KLDataSetRowCount(&form, block, 0), 0);
  EXPECT_EQ(at<KLDataset>(0)->rows, nullptr);
}

// A unicolor holds two curves, and its mode decides which one is read and written. Switching the
// mode moves no keys: the second curve reads 0 until it gets a key of its own, and the first keeps
// its value of 3.
TEST_F(Block, UnicolorValuesGoToTheCurveInForce)
{
  add(KLDF_UNICOLOR);
  make();
  set(0, 0, 0, 1, 2, 3);
  KLUnicolor* u = at<KLUnicolor>(0);
  EXPECT_EQ(KLCurveKeyCount(&u->curve[0]), 1);
  EXPECT_EQ(KLCurveKeyCount(&u->curve[1]), 0);
  u->mode = 1;
  EXPECT_EQ(KLDataCurve(&form, block, 0, 0), &u->curve[1]);
  EXPECT_EQ(get(0, 0, 0, 2), 0);
  set(0, 0, 0, 4, 5, 6);
  EXPECT_EQ(get(0, 0, 0, 2), 6);
  EXPECT_EQ(u->curve[0].first->value[2], 3);
}

// The column means two things for a field of curve triples. With a count of 1 it picks a curve
// inside the triple, and 5 is held to the last one, 2. With a count of 3 it picks the triple and
// yields its first curve, so column 3 is out of range.
TEST_F(Block, CurveAddressing)
{
  add(KLDF_CURVES3, "one");
  add(KLDF_CURVES3, "three", 3);
  add(KLDF_SLIDER);
  add(KLDF_LONG);
  make();
  KLCurveTriple* one = at<KLCurveTriple>(0);
  EXPECT_EQ(KLDataCurve(&form, block, 0, 0), &one->curve[0]);
  EXPECT_EQ(KLDataCurve(&form, block, 0, 1), &one->curve[1]);
  EXPECT_EQ(KLDataCurve(&form, block, 0, 5), &one->curve[2]);
  EXPECT_EQ(KLDataCurve(&form, block, 1, 2), &at<KLCurveTriple>(1, 2)->curve[0]);
  EXPECT_EQ(KLDataCurve(&form, block, 1, 3), nullptr);
  EXPECT_EQ(KLDataCurve(&form, block, 3, 0), nullptr);
  // Type 56 values: its first curve.
  set(0, 0, 0, 1, 2, 3);
  EXPECT_EQ(KLCurveKeyCount(&one->curve[0]), 1);
  EXPECT_EQ(get(0, 0, 0, 1), 2);
  double lo, hi;
  // A slider curve has no limits set here and reports 0 to 1; a field without a curve is refused.
  ASSERT_EQ(KLDataCurveRange(&form, block, 2, 0, &lo, &hi), 1);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 1);
  EXPECT_EQ(KLDataCurveRange(&form, block, 3, 0, &lo, &hi), 0);
}

TEST_F(Block, VisibleCurveCount)
{
  add(KLDF_RGBCOLOR);           // 1
  add(KLDF_FLOATA, "a", 2);     // 2
  // Counts once although it holds two curves, since one of them is in force at a time.
  add(KLDF_UNICOLOR);           // 1
  add(KLDF_CURVES3);            // 3
  add(KLDF_POSITION);           // geometry transforms are never counted
  add(KLDF_ROTATION);
  add(KLDF_SCALE);
  add(KLDF_VECTOR);
  add(KLDF_ANGLE, "hidden");    // hidden
  // The angle is the ninth field, index 8, and the dataset added next is index 9.
  KLDataFieldSetLimits(&form, 8, 0, 1, KLdfHideCurve);
  add(KLDF_DATASET);            // rows: 2 counted
  make();
  KLDataSetAddRow(&form, block, 9, KLDF_ANGLE, "r", 0, nullptr, nullptr);
  KLDataSetAddRow(&form, block, 9, KLDF_UNICOLOR, "u", 0, nullptr, nullptr);
  KLDataSetAddRow(&form, block, 9, KLDF_INPUT, "i", 0, nullptr, nullptr);
  KLDataSetAddRow(&form, block, 9, KLDF_POSITION, "p", 0, nullptr, nullptr);
  // The terms stand for the colour, the two FloatA elements, the unicolor, the triple and the
  // dataset. Of its four rows the angle and the unicolor count; the input has no curve and the
  // position is left out as it is among the fields.
  EXPECT_EQ(KLDataBlockUnflaggedCurves(&form, block), 1 + 2 + 1 + 3 + 2);
}

// Geometry is held by pointer: a copied block refers to the same objects, but its list nodes are
// new. The block does not own the objects, which are plain variables here.
TEST_F(Block, GeometryReferencesAndLists)
{
  add(KLDF_GEOMETRY);
  add(KLDF_GEOREF);
  add(KLDF_GEOLIST, "list", 2);
  add(KLDF_LONG);
  make();
  ASSERT_EQ(KLDataSetGeo(&form, block, 0, 0, &geoA), 1);
  ASSERT_EQ(KLDataSetGeo(&form, block, 1, 0, &geoB), 1);
  EXPECT_EQ(KLDataSetGeo(&form, block, 3, 0, &geoB), 0);
  std::memset(at<KLGeoRef>(1)->carried, 0x5A, 20);
  // The element itself is the head pointer, so KLGeoListAdd takes its address and can fill an
  // empty list. New nodes go to the end, which keeps geoA before geoC.
  KLGeoListNode** head = at<KLGeoListNode*>(2, 1);
  ASSERT_EQ(KLGeoListAdd(head, &geoA), 1);
  ASSERT_EQ(KLGeoListAdd(head, &geoC), 1);
  EXPECT_EQ(KLDataGetGeo(&form, block, 0, 0), &geoA);
  EXPECT_EQ(KLDataGetGeo(&form, block, 1, 0), &geoB);
  EXPECT_EQ(KLDataGetGeoList(&form, block, 2, 0), nullptr);
  KLGeoListNode* list = KLDataGetGeoList(&form, block, 2, 1);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->next->geo, &geoC);

  KLDataBlock* copy = KLDataBlockCopy(&form, block);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(KLDataGetGeo(&form, copy, 1, 0), &geoB);
  // The last of the 20 filled bytes is checked, so a copy that stops short would be noticed.
  EXPECT_EQ(static_cast<KLGeoRef*>(KLDataElement(&form, copy, 1, 0))->carried[19], 0x5A);
  KLGeoListNode* copied = KLDataGetGeoList(&form, copy, 2, 1);
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied, list);
  EXPECT_EQ(copied->geo, &geoA);
  EXPECT_EQ(copied->next->geo, &geoC);
  EXPECT_EQ(copied->next->next, nullptr);

  // Each geometry pointer in the block is replaced by the number the callback returns, including
  // those in list nodes. The nodes stay in place, so the pointer taken before the call is still
  // good.
  KLDataBlockGeoToNumbers(&form, copy, [](void* geo) -> intptr_t {
    return geo == &geoA ? 1 : geo == &geoB ? 2 : 3;
  });
  EXPECT_EQ(KLDataGetGeo(&form, copy, 0, 0), reinterpret_cast<void*>(1));
  EXPECT_EQ(KLDataGetGeo(&form, copy, 1, 0), reinterpret_cast<void*>(2));
  EXPECT_EQ(copied->next->geo, reinterpret_cast<void*>(3));
  EXPECT_EQ(KLDataGetGeo(&form, block, 0, 0), &geoA); // the original is untouched
  // The copy now holds small numbers where addresses were, so freeing it has to leave the geometry
  // values alone and release just its own memory.
  KLDataBlockFree(&form, copy);
}

TEST_F(Block, MediaElement)
{
  add(KLDF_LONG);
  add(KLDF_MEDIA);
  make();
  EXPECT_EQ(KLDataGetMedia(&form, block, 0, 0), nullptr);
  KLMedia* m = KLMediaCreate(KL_STREAM_VIDEO);
  std::strcpy(m->path, "/video/a.avi");
  ASSERT_EQ(KLDataSetMedia(&form, block, 1, 0, m), 1);
  // The block keeps its own copy of the media, so the caller still owns m and frees it at once;
  // the reads below would fail if the block had stored the pointer.
  KLSafeFree(m);
  KLMedia* in = KLDataGetMedia(&form, block, 1, 0);
  ASSERT_NE(in, nullptr);
  EXPECT_STREQ(in->path, "/video/a.avi");
  EXPECT_EQ(in->stream[0].type, KL_STREAM_VIDEO);
  KLDataBlock* copy = KLDataBlockCopy(&form, block);
  EXPECT_NE(KLDataGetMedia(&form, copy, 1, 0), in);
  EXPECT_EQ(KLMediaDiffers(KLDataGetMedia(&form, copy, 1, 0), in), 0);
  KLDataBlockFree(&form, copy);
}

// One block holding every element kind: the copy must be deep and equal, and
// freeing both must leave nothing behind.
TEST_F(Block, CopyIsDeepForEveryKind)
{
  // Each type number occurs once, because the lookup below finds a field by its type and returns
  // the first match.
  const uint32_t types[] = {1,  2,  3,  6,  9,  10, 11, 14, 15, 16, 30, 31, 32, 33, 34,
                            35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49,
                            50, 51, 52, 53, 54, 55, 56, 7};
  for (uint32_t t : types) add(t, ("f" + std::to_string(t)).c_str());
  make();
  auto field = [&](uint32_t type) {
    for (uint32_t i = 0; i < form.fieldCount; ++i)
      if (form.fields[i].type == type) return int(i);
    return -1;
  };
  // Gives each animated type a key at 0.5, the time at which both blocks are read later.
  for (uint32_t t : types)
    if (KLDataTypeAnimated(t)) set(field(t), 0, 0.5, 0.25, 0.5, 0.75);
  KLDataSetInt(&form, block, field(3), 0, 77);
  set(field(15), 0, 0, 1.5);
  KLDataSetString(&form, block, field(11), 0, "text");
  KLDataSetString(&form, block, field(38), 0, "more");
  KLDataSetWString(&form, block, field(54), 0, u"wide");
  KLDataSetWString(&form, block, field(55), 0, u"rich");
  const char data[] = "buffer";
  KLDataSetBuffer(&form, block, field(14), 0, data, 6);
  KLDataSetInput(&form, block, field(30), 0, &trackA);
  // The list starts with one empty link, so this addition creates index 1, which is set next.
  KLDataInputsAdd(&form, block, field(31));
  KLDataSetInput(&form, block, field(31), 1, &trackB);
  KLDataSetGeo(&form, block, field(10), 0, &geoA);
  KLDataSetGeo(&form, block, field(51), 0, &geoB);
  KLGeoListAdd(at<KLGeoListNode*>(field(45)), &geoC);
  // Rows 0, 1 and 2: the first two hold curves, the third an input, so copying has to handle each
  // kind of row by its own type.
  KLDataSetAddRow(&form, block, field(48), KLDF_UNICOLOR, "u", 1, nullptr, nullptr);
  KLDataSetAddRow(&form, block, field(48), KLDF_FLOATA, "a", 2, nullptr, nullptr);
  KLDataSetAddRow(&form, block, field(48), KLDF_INPUT, "i", 3, nullptr, nullptr);
  set(field(48), 0, 0.1, 1, 1, 1);
  set(field(48), 1, 0.2, 0.5);
  KLDataSetInput(&form, block, field(48), 2, &trackC);
  // A new block already has a media object for this type, so its path can be written without
  // KLDataSetMedia.
  std::strcpy(KLDataGetMedia(&form, block, field(37), 0)->path, "/m.avi");
  std::memset(at<uint8_t>(field(39)), 0xEE, KLDataFieldMemSize(39));
  *at<uint32_t>(field(7)) = 0xDEADBEEF;
  at<KLFloatA>(field(33))->word = 9;

  KLDataBlock* copy = KLDataBlockCopy(&form, block);
  ASSERT_NE(copy, nullptr);
  for (uint32_t t : types) {
    int i = field(t);
    if (KLDataTypeAnimated(t)) {
      double a[3], b[3];
      KLDataGetValue(&form, block, i, 0, 0.5, a);
      KLDataGetValue(&form, copy, i, 0, 0.5, b);
      // Compares all three doubles, which relies on KLDataGetValue filling them even for a curve
      // with one component.
      EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << t;
      KLCurve* ca = KLDataCurve(&form, block, i, 0);
      KLCurve* cb = KLDataCurve(&form, copy, i, 0);
      // Equal values alone would also pass if both blocks shared their keys. The first keys must
      // differ, and the copied key has to name the copy's curve as its owner.
      EXPECT_NE(ca->first, cb->first) << t;
      EXPECT_EQ(cb->first->owner, cb) << t;
    }
  }
  EXPECT_EQ(KLDataGetInt(&form, copy, field(3), 0), 77);
  double d[3];
  KLDataGetValue(&form, copy, field(15), 0, 0, d);
  EXPECT_EQ(d[0], 1.5);
  int32_t size = 0;
  const char* s = KLDataGetString(&form, copy, field(11), 0, nullptr, &size);
  EXPECT_STREQ(s, "text");
  // A different address proves that the text was duplicated, so freeing both blocks does not free
  // it twice.
  EXPECT_NE(s, KLDataGetString(&form, block, field(11), 0, nullptr, &size));
  EXPECT_EQ(std::u16string(KLDataGetWString(&form, copy, field(55), 0, nullptr, &size)), u"rich");
  EXPECT_EQ(std::memcmp(KLDataGetBuffer(&form, copy, field(14), 0, nullptr, &size), data, 6), 0);
  EXPECT_EQ(size, 6);
  EXPECT_EQ(KLDataGetInput(&form, copy, field(30), 0), &trackA);
  EXPECT_EQ(KLDataGetInput(&form, copy, field(31), 1), &trackB);
  EXPECT_NE(static_cast<KLInputList*>(KLDataElement(&form, copy, field(31), 0))->links,
            at<KLInputList>(field(31))->links);
  EXPECT_EQ(KLDataGetGeo(&form, copy, field(51), 0), &geoB);
  EXPECT_EQ(KLDataGetGeoList(&form, copy, field(45), 0)->geo, &geoC);
  EXPECT_EQ(KLDataSetRowCount(&form, copy, field(48)), 3);
  EXPECT_STREQ(KLDataSetRowName(&form, copy, field(48), 1), "a");
  EXPECT_EQ(KLDataGetInput(&form, copy, field(48), 2), &trackC);
  KLDataGetValue(&form, copy, field(48), 1, 0.2, d);
  EXPECT_EQ(d[0], 0.5);
  EXPECT_STREQ(KLDataGetMedia(&form, copy, field(37), 0)->path, "/m.avi");
  EXPECT_EQ(static_cast<KLFloatA*>(KLDataElement(&form, copy, field(33), 0))->word, 9u);
  // Reserved bytes and types without a layout are not copied.
  EXPECT_EQ(*static_cast<uint8_t*>(KLDataElement(&form, copy, field(39), 0)), 0);
  EXPECT_EQ(*static_cast<uint32_t*>(KLDataElement(&form, copy, field(7), 0)), 0u);

  // Changing the original leaves the copy alone.
  KLDataSetString(&form, block, field(11), 0, "changed");
  set(field(32), 0, 0.5, 9, 9, 9);
  // The key in the original was overwritten at the same time, 0.5, so a shared key would show 9
  // here instead of 0.25.
  EXPECT_STREQ(KLDataGetString(&form, copy, field(11), 0, nullptr, &size), "text");
  KLDataGetValue(&form, copy, field(32), 0, 0.5, d);
  EXPECT_EQ(d[0], 0.25);
  KLDataBlockFree(&form, copy);
}

// With one field of two elements, the values just outside each range are tried: columns -1 and 2,
// fields -1 and 1. Getters and setters answer 0 and the curve lookup null, so callers can probe
// without checking first.
TEST_F(Block, OutOfRangeChangesNothing)
{
  add(KLDF_ANGLE, "a", 2);
  make();
  const double v[3] = {1, 2, 3};
  double out[3];
  for (int col : {-1, 2}) {
    EXPECT_EQ(KLDataSetValue(&form, block, 0, col, 0, v), 0);
    EXPECT_EQ(KLDataGetValue(&form, block, 0, col, 0, out), 0);
    EXPECT_EQ(KLDataCurve(&form, block, 0, col), nullptr);
  }
  for (int i : {-1, 1}) {
    EXPECT_EQ(KLDataSetValue(&form, block, i, 0, 0, v), 0);
    EXPECT_EQ(KLDataBlockFieldType(&form, block, i, 0), 0u);
    EXPECT_EQ(KLDataFieldElementCount(&form, block, i), 0);
  }
  EXPECT_EQ(KLDataFieldElementCount(&form, block, 0), 2);
  // A null block is refused by the getter and ignored by KLDataBlockFree, which the fixture's
  // destructor needs when no block was made.
  EXPECT_EQ(KLDataGetValue(&form, nullptr, 0, 0, 0, out), 0);
  KLDataBlockFree(&form, nullptr);
}
