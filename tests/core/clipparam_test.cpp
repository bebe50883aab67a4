// Clip parameters by index and name, the typed value record, the two setters
// and their results, media and the video/sound tests, input links.
#include "core/klclipparam.h"
#include "core/klcore.h"
#include "modeltest.h"

#include <cstring>
#include <string>

namespace {

// Used as field indices, so the order must match the KLDataFormAddField calls in SetUp: F_LONG is
// 0 because "Count" is added first. F_COUNT equals the number of fields and doubles as the first
// index out of range.
enum Field {
  F_LONG, F_FLOAT, F_RGB, F_STRING, F_INPUT, F_INPUTS, F_MEDIA, F_DATASET, F_RICH, F_BOOL,
  F_GEO, F_FLOATA, F_COUNT
};

// Gives each test a clip with one field per type under test, spanning 1 to 3 on the upper of two
// tracks. The lower track, below, serves as the target for input links.
class ClipParamTest : public ModelTest {
protected:
  void SetUp() override
  {
    ModelTest::SetUp();
    cls = makeClass("clipparam-all", 'b', "Test/All");
    KLDataForm* df = &cls->df;
    // Two elements, so element 1 is valid and element 2 is the first one past the field.
    KLDataFormAddField(df, KLDF_LONG, "Count", 2);
    KLDataFormAddField(df, KLDF_FLOAT, "Level", 1);
    KLDataFormAddField(df, KLDF_RGBCOLOR, "Colour", 1);
    KLDataFormAddField(df, KLDF_STRING, "Title", 1);
    KLDataFormAddField(df, KLDF_INPUT, "Source", 1);
    KLDataFormAddField(df, KLDF_INPUTS, "More", 1);
    KLDataFormAddField(df, KLDF_MEDIA, "Media", 1);
    KLDataFormAddField(df, KLDF_DATASET, "Rows", 1);
    KLDataFormAddField(df, KLDF_RICHTEXT, "Rich", 1);
    KLDataFormAddField(df, KLDF_BOOL, "On", 1);
    KLDataFormAddField(df, KLDF_GEOMETRY, "Shape", 1);
    KLDataFormAddField(df, KLDF_FLOATA, "Amount", 1);
    KLDataFieldSetLimits(df, F_FLOATA, 0.0, 10.0, KLdfBothLimits);
    KLEffectRegister(cls);

    p = KLProjectNew();
    below = KLProjectAddTrack(p);
    t = KLProjectAddTrack(p);
    clip = place(cls, t, 1, 3);
    // Placing the clip marked the project modified and logged range hooks. Both are reset here so
    // that a test sees just the marks and reports its own calls cause.
    p->flags = 0;
    hookLog().clear();
  }
  void TearDown() override
  {
    KLProjectFree(p);
    ModelTest::TearDown();
  }

  // Hands out the same static record each time, cleared. A pointer from an earlier call therefore
  // aliases the new one, and values must be read before the next rec() or real3().
  static KLScriptValue* rec()
  {
    static KLScriptValue r[KL_PARAM_SLOTS];
    KLParamClear(r);
    return r;
  }
  // Clears and fills the shared record with three reals. Single-valued fields such as Level take
  // their value from the first, so callers pass 0 for the rest.
  static KLScriptValue* real3(double a, double b, double c)
  {
    KLScriptValue* r = rec();
    KLParamSetReal(r, 0, a);
    KLParamSetReal(r, 1, b);
    KLParamSetReal(r, 2, c);
    return r;
  }
  // Counts the video hook calls logged since the log was last cleared, which SetUp does. The class
  // is of kind 'b' and also reports audio, which is left out here.
  int videoReports() const { return int(hookCalls("video").size()); }

  KLEffectClass* cls = nullptr;
  KLProject* p = nullptr;
  KLTrack* below = nullptr;
  KLTrack* t = nullptr;
  KLClip* clip = nullptr;
};

} // namespace

TEST_F(ClipParamTest, IndexTypeAndElementsOutOfRange)
{
  EXPECT_EQ(KLClipParamCount(clip), F_COUNT);
  struct {
    int field;
    uint32_t type;
    int elements;
  } cases[] = {
      {F_LONG, KLDF_LONG, 2}, {F_INPUTS, KLDF_INPUTS, 1}, // a new Inputs list holds one link
      {F_DATASET, KLDF_DATASET, 0}, {F_COUNT, 0, 0}, {-1, 0, 0}, {1000, 0, 0},
  };
  // A dataset without rows keeps its type but has 0 elements, while an index of -1, F_COUNT or
  // 1000 yields 0 for both.
  for (const auto& c : cases) {
    EXPECT_EQ(KLClipParamType(clip, c.field), c.type) << c.field;
    EXPECT_EQ(KLClipParamElements(clip, c.field), c.elements) << c.field;
  }
  // Names match without regard to case but must match in full: "colour" finds Colour, while the
  // prefix "Titl" finds nothing.
  EXPECT_EQ(KLClipParamIndex(clip, "colour"), F_RGB);
  EXPECT_EQ(KLClipParamIndex(clip, "TITLE"), F_STRING);
  EXPECT_EQ(KLClipParamIndex(clip, "Titl"), -1);
  EXPECT_EQ(KLClipParamIndex(clip, nullptr), -1);
  EXPECT_EQ(KLClipParamIndex(nullptr, "Title"), -1);
  EXPECT_EQ(KLClipParamCount(nullptr), 0);
}

TEST_F(ClipParamTest, NumericValuesThroughTheRecord)
{
  KLScriptValue* r = rec();
  KLParamSetInt(r, -42);
  EXPECT_EQ(KLClipParamSetLocked(clip, F_LONG, 1, 0, r), 1);
  // Clearing the record before reading back ensures that -42 comes from the clip and is not left
  // over from the set.
  r = rec();
  ASSERT_EQ(KLClipParamGet(clip, F_LONG, 1, 0, r), 1);
  EXPECT_EQ(KLParamInt(r), -42);
  EXPECT_EQ(KLClipParamGet(clip, F_LONG, 2, 0, r), 0) << "element past the field";

  // A colour: three components from byte 8 on, a key inserted at t.
  EXPECT_EQ(KLClipParamSetLocked(clip, F_RGB, 0, 2.0, real3(0.25, 0.5, 0.75)), 1);
  r = rec();
  ASSERT_EQ(KLClipParamGet(clip, F_RGB, 0, 2.0, r), 1);
  EXPECT_DOUBLE_EQ(KLParamReal(r, 0), 0.25);
  EXPECT_DOUBLE_EQ(KLParamReal(r, 1), 0.5);
  EXPECT_DOUBLE_EQ(KLParamReal(r, 2), 0.75);
  const uint8_t* bytes = KLParamBytes(r);
  double at8;
  std::memcpy(&at8, bytes + 8, sizeof at8);
  EXPECT_DOUBLE_EQ(at8, 0.25);

  // The unlocked setter moves the key nearest to t instead of adding one.
  EXPECT_EQ(KLClipParamSet(clip, F_RGB, 0, 0.5, real3(1, 1, 1)), 1);
  // The sole key was set at 2.0, so it is the nearest to 0.5 and takes the new value. The count
  // stays 1, and the third component read at 2.0 goes from 0.75 to 1.
  EXPECT_EQ(KLCurveKeyCount(KLDataCurve(&cls->df, clip->values, F_RGB, 0)), 1);
  r = rec();
  KLClipParamGet(clip, F_RGB, 0, 2.0, r);
  EXPECT_DOUBLE_EQ(KLParamReal(r, 2), 1.0);

  // FloatA values go through the field's limits both ways.
  EXPECT_EQ(KLClipParamSetLocked(clip, F_FLOATA, 0, 0, real3(7.5, 0, 0)), 1);
  r = rec();
  ASSERT_EQ(KLClipParamGet(clip, F_FLOATA, 0, 0, r), 1);
  // Compared with a small tolerance because the conversion through the limits 0 to 10 may round.
  EXPECT_NEAR(KLParamReal(r, 0), 7.5, 1e-12);
}

TEST_F(ClipParamTest, SetterResultsAndTheModifiedMark)
{
  // Code 15: the locked setter changes the value but answers 0 and leaves the
  // project unmarked; the unlocked one answers 1 and marks it.
  EXPECT_EQ(KLClipParamSetLocked(clip, F_FLOAT, 0, 0, real3(2.5, 0, 0)), 0);
  // Reading the value back is what shows that the 0 answered above does not mean the set failed.
  KLScriptValue* r = rec();
  ASSERT_EQ(KLClipParamGet(clip, F_FLOAT, 0, 0, r), 1);
  EXPECT_DOUBLE_EQ(KLParamReal(r, 0), 2.5);
  EXPECT_EQ(p->flags & KL_PROJECT_MODIFIED, 0u);
  EXPECT_EQ(videoReports(), 1);

  EXPECT_EQ(KLClipParamSet(clip, F_FLOAT, 0, 0, real3(3.5, 0, 0)), 1);
  EXPECT_EQ(p->flags & KL_PROJECT_MODIFIED, KL_PROJECT_MODIFIED);
  EXPECT_EQ(videoReports(), 2);

  // A failing set still reports the span and marks nothing.
  p->flags = 0;
  EXPECT_EQ(KLClipParamSet(clip, F_DATASET, 0, 0, real3(1, 1, 1)), 0);
  EXPECT_EQ(KLClipParamSet(clip, F_COUNT, 0, 0, real3(1, 1, 1)), 0);
  EXPECT_EQ(p->flags, 0u);
  // Two reports came from the sets of 2.5 and 3.5, and two more from the failing ones, even the
  // one with a field index out of range.
  EXPECT_EQ(videoReports(), 4);
  const auto last = hookCalls("video").back();
  EXPECT_EQ(last.object, t);
  // The reported span is the clip's own, 1 to 3, not the time 0 passed to the setter.
  EXPECT_EQ(last.start, 1.0);
  EXPECT_EQ(last.end, 3.0);

  // Inputs: the locked setter links but answers 0.
  r = rec();
  KLParamSetPtr(r, below);
  EXPECT_EQ(KLClipParamSetLocked(clip, F_INPUT, 0, 0, r), 0);
  EXPECT_EQ(KLClipInputTrack(clip, 0), below);
  KLParamSetPtr(r, KLPrevTrackMarker());
  EXPECT_EQ(KLClipParamSet(clip, F_INPUT, 0, 0, r), 1);
  r = rec();
  ASSERT_EQ(KLClipParamGet(clip, F_INPUT, 0, 0, r), 1);
  // The marker comes back as itself; it is not resolved to the track it stands for.
  EXPECT_EQ(KLParamPtr(r), KLPrevTrackMarker());
}

TEST_F(ClipParamTest, TextsBuffersAndWideTexts)
{
  EXPECT_EQ(KLClipParamSetText(clip, F_STRING, 0, "Hello"), 1);
  // Without room the caller's buffer is left alone; the record still names
  // the field's own text and the size it needs.
  char small[4] = "xyz";
  KLScriptValue* r = rec();
  KLParamSetPtr(r, small);
  // The text size goes in as the room in the caller's buffer and comes back as the size needed.
  // "Hello" takes 6 bytes with its ending 0, so 4 are too few and the 16 below are enough.
  KLParamSetTextSize(r, sizeof small);
  ASSERT_EQ(KLClipParamGet(clip, F_STRING, 0, 0, r), 1);
  EXPECT_STREQ(small, "xyz");
  EXPECT_STREQ(static_cast<const char*>(KLParamPtr(r)), "Hello");
  EXPECT_EQ(KLParamTextSize(r), 6);

  char big[16] = {};
  r = rec();
  KLParamSetPtr(r, big);
  KLParamSetTextSize(r, sizeof big);
  ASSERT_EQ(KLClipParamGet(clip, F_STRING, 0, 0, r), 1);
  EXPECT_STREQ(big, "Hello");

  // 8-bit text into a 16-bit field is widened byte by byte; such fields are
  // not readable through the record.
  EXPECT_EQ(KLClipParamSetText(clip, F_RICH, 0, "A\xE9"), 1);
  int32_t size = 0;
  const char16_t* w = KLDataGetWString(&cls->df, clip->values, F_RICH, 0, nullptr, &size);
  ASSERT_NE(w, nullptr);
  // Byte 0xE9 becomes the single unit U+00E9, so the input is not decoded as UTF-8.
  EXPECT_EQ(std::u16string(w), std::u16string(u"A\u00E9"));
  EXPECT_EQ(KLClipParamGet(clip, F_RICH, 0, 0, rec()), 0);
}

TEST_F(ClipParamTest, DatasetRowsByType)
{
  // For a dataset the element number selects the row, and the row's type decides what the record
  // carries: element 0 is a colour, 1 an input, 2 a long.
  KLDataSetAddRow(&cls->df, clip->values, F_DATASET, KLDF_RGBCOLOR, "c", 0, nullptr, nullptr);
  KLDataSetAddRow(&cls->df, clip->values, F_DATASET, KLDF_INPUT, "i", 0, nullptr, nullptr);
  KLDataSetAddRow(&cls->df, clip->values, F_DATASET, KLDF_LONG, "l", 0, nullptr, nullptr);
  EXPECT_EQ(KLClipParamElements(clip, F_DATASET), 3);

  EXPECT_EQ(KLClipParamSetLocked(clip, F_DATASET, 0, 1.0, real3(0.1, 0.2, 0.3)), 1);
  KLScriptValue* r = rec();
  ASSERT_EQ(KLClipParamGet(clip, F_DATASET, 0, 1.0, r), 1);
  EXPECT_DOUBLE_EQ(KLParamReal(r, 1), 0.2);

  r = rec();
  KLParamSetPtr(r, below);
  // An input row answers 0 from the locked setter although it links, just as an Input field does;
  // the read below confirms the link.
  EXPECT_EQ(KLClipParamSetLocked(clip, F_DATASET, 1, 0, r), 0);
  r = rec();
  ASSERT_EQ(KLClipParamGet(clip, F_DATASET, 1, 0, r), 1);
  EXPECT_EQ(KLParamPtr(r), below);
  EXPECT_EQ(KLClipInputTrack(clip, 2), below) << "Input, one Inputs link, then the row";

  // The long row counts as an element, yet it can be neither read nor set through the record.
  EXPECT_EQ(KLClipParamGet(clip, F_DATASET, 2, 0, rec()), 0);
  EXPECT_EQ(KLClipParamSetLocked(clip, F_DATASET, 2, 0, real3(1, 1, 1)), 0);
}

TEST_F(ClipParamTest, KeyShapeOnlyForCurveFields)
{
  KLClipParamSetLocked(clip, F_RGB, 0, 1.0, real3(0, 0, 0));
  KLClipParamSetLocked(clip, F_RGB, 0, 2.0, real3(1, 1, 1));
  // The time picks the nearest key: 1.9 is 0.1 from the key at 2.0 and 0.9 from the one at 1.0.
  // The three reals become tension, continuity and bias, and the key keeps its time.
  EXPECT_EQ(KLClipParamSetKey(clip, F_RGB, 0, 1.9, real3(0.5, -0.25, 0.125)), 1);
  const KLKf* k = KLCurveNearestKey(KLDataCurve(&cls->df, clip->values, F_RGB, 0), 2.0);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->time, 2.0);
  EXPECT_EQ(k->tension, 0.5);
  EXPECT_EQ(k->continuity, -0.25);
  EXPECT_EQ(k->bias, 0.125);
  EXPECT_EQ(KLClipParamSetKey(clip, F_FLOAT, 0, 1.0, real3(1, 1, 1)), 0);
}

TEST_F(ClipParamTest, MediaAndWhatTheClipYields)
{
  EXPECT_EQ(KLClipFirstMedia(clip), nullptr) << "an empty descriptor holds no media";
  EXPECT_EQ(KLClipHasVideo(clip), 0) << "Media field without a video stream";
  EXPECT_EQ(KLClipHasAudio(clip), 0);

  KLMedia* m = KLMediaCreate(KL_STREAM_VIDEO);
  std::strcpy(m->path, "/tmp/clip.avi");
  EXPECT_EQ(KLClipSetMedia(clip, F_MEDIA, 0, m), 1);
  EXPECT_EQ(KLClipSetMedia(clip, F_LONG, 0, m), 0);
  // The descriptor is freed before the clip is queried, so the checks below hold only if
  // KLClipSetMedia copied it.
  std::free(m);
  ASSERT_NE(KLClipFirstMedia(clip), nullptr);
  EXPECT_STREQ(KLClipFirstMedia(clip)->path, "/tmp/clip.avi");
  EXPECT_EQ(KLClipMedia(clip, F_MEDIA, 0), KLClipFirstMedia(clip));
  EXPECT_EQ(KLClipMedia(clip, F_LONG, 0), nullptr);
  EXPECT_EQ(KLClipHasVideo(clip), 1);
  EXPECT_EQ(KLClipHasAudio(clip), 0);

  // Reading a Media field copies into the descriptor named by the record.
  KLMedia copy;
  KLMediaClear(&copy);
  KLScriptValue* r = rec();
  KLParamSetPtr(r, &copy);
  ASSERT_EQ(KLClipParamGet(clip, F_MEDIA, 0, 0, r), 1);
  EXPECT_STREQ(copy.path, "/tmp/clip.avi");
  // A cleared record holds a null pointer, so there is nowhere to copy the descriptor and the read
  // answers 0.
  EXPECT_EQ(KLClipParamGet(clip, F_MEDIA, 0, 0, rec()), 0) << "no descriptor to fill";

  // Without a Media field the class's render functions decide alone.
  KLEffectClass* plain = registeredClass("clipparam-plain", 1, 'v');
  // Placed at 5 to 6 because a span overlapping the fixture's clip at 1 to 3 on the same track
  // would be refused.
  KLClip* c = place(plain, t, 5, 6);
  EXPECT_EQ(KLClipHasVideo(c), 1);
  EXPECT_EQ(KLClipHasAudio(c), 0);
  EXPECT_EQ(KLClipFirstMedia(c), nullptr);
  EXPECT_EQ(KLClipHasVideo(nullptr), 0);
}

TEST_F(ClipParamTest, InputLinks)
{
  // Input, then the one link of the new Inputs list.
  EXPECT_EQ(KLClipInputCount(clip), 2);
  EXPECT_EQ(KLClipSetInputTrack(clip, 1, below), 1);
  EXPECT_EQ(KLClipInputTrack(clip, 1), below);
  // With two links the valid indices are 0 and 1, so both 2 and -1 are refused by the setter and
  // read as null.
  EXPECT_EQ(KLClipSetInputTrack(clip, 2, below), 0);
  EXPECT_EQ(KLClipSetInputTrack(clip, -1, below), 0);
  EXPECT_EQ(KLClipInputTrack(clip, -1), nullptr);
  EXPECT_EQ(KLClipInputTrack(clip, 2), nullptr);
  EXPECT_TRUE(hookCalls("video").empty()) << "setting an input reports nothing";

  KLScriptValue* r = rec();
  // Link 1 of the clip and element 0 of the Inputs field are the same link, so the track set by
  // link number shows up here.
  ASSERT_EQ(KLClipParamGet(clip, F_INPUTS, 0, 0, r), 1);
  EXPECT_EQ(KLParamPtr(r), below);
}

TEST_F(ClipParamTest, BoolAndGeometryReferences)
{
  KLScriptValue* r = rec();
  KLParamSetInt(r, 1);
  EXPECT_EQ(KLClipParamSetLocked(clip, F_BOOL, 0, 0, r), 1);
  // Just the address of this variable matters: a geometry field must hand back the very pointer it
  // was given.
  int marker = 0;
  r = rec();
  KLParamSetPtr(r, &marker);
  EXPECT_EQ(KLClipParamSet(clip, F_GEO, 0, 0, r), 1);

  r = rec();
  ASSERT_EQ(KLClipParamGet(clip, F_BOOL, 0, 0, r), 1);
  EXPECT_EQ(KLParamInt(r), 1);
  r = rec();
  ASSERT_EQ(KLClipParamGet(clip, F_GEO, 0, 0, r), 1);
  EXPECT_EQ(KLParamPtr(r), &marker);
}
