// Context services: error texts, parameters of the context's clip (float,
// keys, colours, inputs, long, text, media, buffers), Dataset and Inputs
// fields, media and format services, dialogs, folders and user data.
#include "tests/host/servicesfixture.h"

#include "core/klcurve.h"
#include "core/klformats.h"
#include "core/klmedia.h"
#include "core/kloutputpreset.h"
#include "render/klrender.h"

#include <cmath>
#include <cstring>

// ---------------------------------------------------------------------------
// Error texts.

TEST_F(ServicesTest, ErrorTextIsCopiedAndReadBackWithinTheRoom)
{
  // The text is 16 characters long, so the 17 expected from KLGetLocalError below is the length
  // plus the ending null.
  const char* original = "Cannot open file";
  EXPECT_EQ(svc().KLSetLocalError(&inst, original), 1);
  // This compares addresses, not characters: had the service stored the caller's pointer, the two
  // would be equal and the stored text would depend on the caller's memory.
  EXPECT_NE(inst.CallContext.ErrorText, original) << "a copy is kept";

  // The result is the size the whole text needs, whatever room is given. With room 7 the buffer
  // gets "Cannot" (six characters and a null) and the result is still 17; a null buffer or a room
  // of zero or less writes nothing and also gives 17.
  struct Case {
    bool buffer;
    int size;
    const char* written;
    int result;
  } cases[] = {
      {true, 64, "Cannot open file", 17}, {true, 7, "Cannot", 17}, {true, 1, "", 17},
      {false, 64, nullptr, 17},           {true, 0, nullptr, 17},  {true, -5, nullptr, 17},
  };
  for (const Case& c : cases) {
    char buf[80];
    // The buffer is 80 bytes for a largest room of 64, so buf[c.size] stays inside it. The '#'
    // filling makes a missing write and a write past the room both visible.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(svc().KLGetLocalError(&inst, c.buffer ? buf : nullptr, c.size), c.result) << c.size;
    if (c.written) {
      EXPECT_STREQ(buf, c.written);
    } else {
      EXPECT_EQ(buf[0], '#') << "nothing written for size " << c.size;
    }
    // The size is tested first because the row with -5 would otherwise index in front of the
    // array.
    if (c.buffer && c.size > 0) {
      EXPECT_EQ(buf[c.size], '#') << "nothing past the room";
    }
  }

  // A null text clears; reading then writes an empty text and gives 0.
  EXPECT_EQ(svc().KLSetLocalError(&inst, nullptr), 1);
  EXPECT_EQ(inst.CallContext.ErrorText, nullptr);
  char buf[8] = "xxxxxxx";
  EXPECT_EQ(svc().KLGetLocalError(&inst, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");

  EXPECT_EQ(svc().KLNotImplemented(&inst), 0);
  EXPECT_EQ(errorText(), "Not implemented");

  // Without a call context nothing is set or read.
  EXPECT_EQ(svc().KLSetLocalError(nullptr, "x"), 0);
  EXPECT_EQ(svc().KLGetLocalError(nullptr, buf, sizeof buf), 0);
}

// The text of an error takes precedence over the state of the request. Only when no text is set
// does the service look at the kind of call and the request's flags, and then it answers 1 without
// having anything to copy.
TEST_F(ServicesTest, CancelledOrFailedVideoRenderAnswersOneWithoutText)
{
  KLRenderRequest request{};
  ctx()->Request = &request;
  KLHostServices base{};
  KLServicesFillBase(&base);
  // The hook column is what svc() must answer, the init column what the table filled by
  // KLServicesFillBase must answer. The two differ only for a cancelled or failed video render
  // without text. "Boom" gives 5 from both, four characters and the null, although the request is
  // cancelled.
  struct Case {
    int kind;
    uint32_t flags;
    const char* text;
    int hook;
    int init;
  } cases[] = {
      {KL_CALL_VIDEO_RENDER, KL_RQ_CANCELLED, nullptr, 1, 0},
      {KL_CALL_VIDEO_RENDER, KL_RQ_FAILED, nullptr, 1, 0},
      {KL_CALL_VIDEO_RENDER, KL_RQ_RENDERING, nullptr, 0, 0},
      {KL_CALL_VIDEO_RENDER, KL_RQ_CANCELLED, "Boom", 5, 5},
      {KL_CALL_SOUND_RENDER, KL_RQ_CANCELLED, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    ctx()->Kind = c.kind;
    request.flags = c.flags;
    // A null text clears what the row before left behind. Without that, the sound render row would
    // still find "Boom" and answer 5 instead of 0.
    svc().KLSetLocalError(&inst, c.text);
    EXPECT_EQ(svc().KLGetLocalError(&inst, nullptr, 0), c.hook) << c.kind << " " << c.flags;
    EXPECT_EQ(base.KLGetLocalError(&inst, nullptr, 0), c.init) << c.kind << " " << c.flags;
  }
  // The request is a local of this test, so the context must let go of its address before the
  // function returns.
  ctx()->Request = nullptr;
}

// ---------------------------------------------------------------------------
// Parameters.

TEST_F(ServicesTest, FloatValuesAndTcbKeys)
{
  // A curve field gets a key at each time; the float field takes the value.
  EXPECT_EQ(svc().KLParamSetFloat(&inst, S_SLIDER, 0, 0.0, 0.2), 1);
  EXPECT_EQ(svc().KLParamSetFloat(&inst, S_SLIDER, 0, 1.0, 0.6), 1);
  EXPECT_DOUBLE_EQ(svc().KLParamGetFloat(&inst, S_SLIDER, 0, 1.0), 0.6);
  // Halfway between the keys 0.2 at time 0 and 0.6 at time 1 the curve gives 0.4. This is read
  // before the second key gets its tension, continuity and bias below.
  EXPECT_NEAR(svc().KLParamGetFloat(&inst, S_SLIDER, 0, 0.5), 0.4, 1e-9);
  svc().KLParamSetFloat(&inst, S_FLOAT, 0, 0.0, 2.5);
  EXPECT_DOUBLE_EQ(svc().KLParamGetFloat(&inst, S_FLOAT, 0, 0.0), 2.5);
  // All three components carry the value.
  svc().KLParamSetFloat(&inst, S_RGB, 0, 0.0, 0.25);
  for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(component(S_RGB, k), 0.25);

  // The three shape values differ in size, so a mix-up of their order would show in the checks
  // below. Time 1.0 is that of the second key set above.
  EXPECT_EQ(svc().KLParamSetKeyTCB(&inst, S_SLIDER, 0, 1.0, 0.5, 0.25, -0.75), 1);
  const KLKf* key = KLCurveNearestKey(KLDataCurve(&cls->df, clip->values, S_SLIDER, 0), 1.0);
  ASSERT_NE(key, nullptr);
  // The lookup returns the nearest key, not an exact match, so its time is checked to be sure that
  // this is the shaped key and not the one at 0.
  EXPECT_DOUBLE_EQ(key->time, 1.0);
  EXPECT_DOUBLE_EQ(key->tension, 0.5);
  EXPECT_DOUBLE_EQ(key->continuity, -0.25) << "continuity is kept negated";
  EXPECT_DOUBLE_EQ(key->bias, -0.75);

  // Nothing readable gives 0; without a clip nothing happens.
  EXPECT_EQ(svc().KLParamGetFloat(&inst, S_COUNT + 3, 0, 0.0), 0.0);
  // From here on the context has no clip, so anything that needs the slider's keys has to stand
  // above this line.
  ctx()->Clip = nullptr;
  EXPECT_EQ(svc().KLParamGetFloat(&inst, S_SLIDER, 0, 1.0), 0.0);
  EXPECT_EQ(svc().KLParamSetFloat(&inst, S_SLIDER, 0, 1.0, 1.0), 0);
  EXPECT_EQ(svc().KLParamSetKeyTCB(&inst, S_SLIDER, 0, 1.0, 0, 0, 0), 0);
}

TEST_F(ServicesTest, ColourRowsOfRgbAndHlsFields)
{
  // Reading: components clamped to 0..1, scaled by 255 and truncated; bytes
  // blue, green, red.
  struct Read {
    // The components are red, green, blue for S_RGB and hue, brightness, saturation for S_HLS. 0.5
    // * 255 = 127.5 reads as 127. Hue 0.9 lies 0.1 before the full circle, that is 0.6 of a sixth
    // away from red, so blue is 0.6 * 255 = 153.
    int field;
    double c1, c2, c3;
    uint8_t red, green, blue;
  } reads[] = {
      {S_RGB, 1.5, -0.2, 0.5, 255, 0, 127},
      {S_RGB, 0.2, 0.4, 0.6, 51, 102, 153},
      {S_HLS, 0.9, 1.0, 1.0, 255, 0, 153},
      {S_HLS, 5.0 / 6, 1.0, 1.0, 255, 0, 255},
      {S_HLS, 1.0, 1.0, 1.0, 255, 0, 0},
      {S_HLS, 0.0, 1.0, 1.0, 255, 0, 0},
      {S_HLS, 1.0 / 3, 1.0, 1.0, 0, 255, 0},
      {S_HLS, 2.0 / 3, 0.5, 1.0, 0, 0, 127},
      // Half saturation halves the way from white to the pure colour.
      {S_HLS, 2.0 / 3, 1.0, 0.5, 127, 127, 255},
  };
  for (const Read& r : reads) {
    KLScriptValue rec[KL_PARAM_SLOTS];
    // Only three slots are filled below, so the record is cleared first and the other slots do not
    // carry whatever was on the stack.
    KLParamClear(rec);
    KLParamSetReal(rec, 0, r.c1);
    KLParamSetReal(rec, 1, r.c2);
    KLParamSetReal(rec, 2, r.c3);
    KLClipParamSetLocked(clip, r.field, 0, 0.0, rec);
    // The start values 1, 2, 3 occur in no expected row, so a channel the service fails to write
    // is noticed.
    uint8_t bgr[3] = {1, 2, 3};
    EXPECT_EQ(svc().KLParamGetColor(&inst, r.field, 0, bgr, 0.0), 1);
    EXPECT_EQ(bgr[2], r.red) << r.field << " " << r.c1;
    EXPECT_EQ(bgr[1], r.green) << r.field << " " << r.c1;
    EXPECT_EQ(bgr[0], r.blue) << r.field << " " << r.c1;
  }

  // Writing into an HLS field: hue by the colour's place on the circle,
  // brightness the largest channel, saturation 1 (0 for a grey).
  struct Write {
    // For red 255 and blue 153 the hue is 1 - (153 / 255) / 6 = 0.9. Greys, black among them, have
    // no place on the circle and are expected with hue 2/3 and saturation 0; brightness alone
    // carries them, 128 / 255 for the middle one.
    uint8_t red, green, blue;
    double hue, brightness, saturation;
  } writes[] = {
      {0, 0, 255, 2.0 / 3, 1.0, 1.0},  {255, 0, 0, 0.0, 1.0, 1.0},
      {0, 255, 0, 1.0 / 3, 1.0, 1.0},  {255, 255, 0, 1.0 / 6, 1.0, 1.0},
      {255, 0, 153, 0.9, 1.0, 1.0},    {0, 0, 0, 2.0 / 3, 0.0, 0.0},
      {128, 128, 128, 2.0 / 3, 128 / 255.0, 0.0},
  };
  for (const Write& w : writes) {
    const uint8_t bgr[3] = {w.blue, w.green, w.red};
    svc().KLParamSetColor(&inst, S_HLS, 0, bgr, 0.0);
    EXPECT_NEAR(component(S_HLS, 0), w.hue, 1e-12) << int(w.red) << "," << int(w.green);
    EXPECT_DOUBLE_EQ(component(S_HLS, 1), w.brightness);
    EXPECT_DOUBLE_EQ(component(S_HLS, 2), w.saturation);
    // The colour is read back as well, because the stored components could be right within the
    // tolerance and still lose a step when the read truncates.
    uint8_t back[3] = {};
    svc().KLParamGetColor(&inst, S_HLS, 0, back, 0.0);
    EXPECT_EQ(back[2], w.red);
    EXPECT_EQ(back[1], w.green);
    EXPECT_EQ(back[0], w.blue);
  }
  // Every grey reads back as itself.
  for (int v = 0; v < 256; ++v) {
    // Reading truncates, so a stored v / 255 that came back a hair under v after scaling would
    // show as v - 1. Every channel value is tried since such an error could hit just a few of
    // them.
    const uint8_t grey[3] = {uint8_t(v), uint8_t(v), uint8_t(v)};
    svc().KLParamSetColor(&inst, S_HLS, 0, grey, 0.0);
    uint8_t back[3] = {};
    svc().KLParamGetColor(&inst, S_HLS, 0, back, 0.0);
    EXPECT_TRUE(back[0] == v && back[1] == v && back[2] == v) << v;
  }

  // Other fields store the channels over 255.
  const uint8_t bgr[3] = {51, 102, 204};
  // The bytes come in the order blue, green, red but are stored red first: 204 / 255 = 0.8 goes to
  // component 0 and 51 / 255 = 0.2 to component 2.
  EXPECT_EQ(svc().KLParamSetColor(&inst, S_RGB, 0, bgr, 2.0), 1);
  EXPECT_DOUBLE_EQ(component(S_RGB, 0, 2.0), 0.8);
  EXPECT_DOUBLE_EQ(component(S_RGB, 1, 2.0), 0.4);
  EXPECT_DOUBLE_EQ(component(S_RGB, 2, 2.0), 0.2);
  uint8_t back[3] = {};
  EXPECT_EQ(svc().KLParamGetColor(&inst, S_UNI, 0, back, 0.0), 1);

  // A field of another type reads but leaves the colour alone.
  uint8_t untouched[3] = {9, 9, 9};
  // The result 1 therefore does not tell that a colour was written; a caller has to know the
  // field's type or preset the bytes.
  EXPECT_EQ(svc().KLParamGetColor(&inst, S_SLIDER, 0, untouched, 0.0), 1);
  EXPECT_EQ(untouched[0], 9);
}

TEST_F(ServicesTest, InputLinksAcceptOnlyLiveTracksOfTheProject)
{
  // The foreign track stays alive until the end of the test, so it is refused for belonging to
  // another project and not for being freed.
  KLProject* other = KLProjectNew();
  KLTrack* foreign = KLProjectAddTrack(other);
  // This track belonged to the clip's own project until it was freed, so its refusal must come
  // from it no longer being there.
  KLTrack* dead = KLProjectAddTrack(p);
  KLTrackFree(dead);
  // The address of a plain int stands for a pointer that never was a track.
  int notATrack = 0;

  struct Case {
    const char* what;
    void* track;
    bool accepted;
  } cases[] = {
      {"track below", below, true},
      {"marker", KLPrevTrackMarker(), true},
      {"none", nullptr, true},
      {"other project", foreign, false},
      {"freed track", dead, false},
      {"forged", &notATrack, false},
  };
  for (const Case& c : cases) {
    svc().KLSetLocalError(&inst, nullptr);
    // Every row starts from the same link. Without this, the row with no track would leave null
    // behind and the refused rows after it could not show that the old link stays.
    svc().KLParamSetInput(&inst, S_INPUT, 0, intptr_t(below)); // a known start
    svc().KLParamSetInput(&inst, S_INPUT, 0, reinterpret_cast<intptr_t>(c.track));
    void* now = svc().KLParamGetInput(&inst, S_INPUT, 0);
    if (c.accepted) {
      EXPECT_EQ(now, c.track) << c.what;
      EXPECT_EQ(errorText(), "") << c.what;
    } else {
      EXPECT_EQ(now, below) << c.what << ": refused, the link stays";
      EXPECT_EQ(errorText(), "Invalid track") << c.what;
    }
  }
  // Inputs entries are checked the same way.
  EXPECT_EQ(svc().KLParamSetInput(&inst, S_INPUTS, 0, reinterpret_cast<intptr_t>(foreign)), 0);
  // The link is read straight from the clip's values here, not through the service, and must still
  // be empty after the refusal.
  EXPECT_EQ(KLDataGetInput(&cls->df, clip->values, S_INPUTS, 0), nullptr);
  KLProjectFree(other);
}

TEST_F(ServicesTest, WordSettersAreOneRoutine)
{
  // Slot 37 and slot 33 with the same text address do the same thing.
  EXPECT_EQ(svc().KLParamSetText(&inst, S_STRING, 0, "Hello"), 1);
  char buf[32];
  int32_t size = sizeof buf;
  EXPECT_STREQ(svc().KLParamGetText(&inst, S_STRING, 0, buf, &size, nullptr), "Hello");
  const char* text = "World";
  // The setter takes one pointer-sized word and the field's type decides its meaning: for S_STRING
  // it is the address of a text, for S_LONG below it is the number itself.
  EXPECT_EQ(svc().KLParamSetInput(&inst, S_STRING, 0, reinterpret_cast<intptr_t>(text)), 1);
  // The size goes in as the room and comes back as the bytes the text needs, so it is set again
  // before the next read.
  size = sizeof buf;
  EXPECT_STREQ(svc().KLParamGetText(&inst, S_STRING, 0, buf, &size, nullptr), "World");
  // An integer through either.
  EXPECT_EQ(svc().KLParamSetInput(&inst, S_LONG, 1, -7), 1);
  EXPECT_EQ(svc().KLParamGetLong(&inst, S_LONG, 1), -7);
  EXPECT_EQ(svc().KLParamSetLong(&inst, S_LONG, 0, 123), 1);
  EXPECT_EQ(svc().KLParamGetLong(&inst, S_LONG, 0), 123);
  // The getter with a pointer result hands out the stored integer as the pointer's value, so this
  // result must not be followed as an address.
  EXPECT_EQ(reinterpret_cast<intptr_t>(svc().KLParamGetGeo(&inst, S_LONG, 0)), 123);
  EXPECT_EQ(svc().KLParamGetLong(&inst, S_LONG, 2), 0) << "element past the field";
}

TEST_F(ServicesTest, TextReadsNeverWritePastTheRoom)
{
  // The text has seven characters and takes 8 bytes with its null, which puts the border between
  // the rows with room 8 and room 7.
  svc().KLParamSetText(&inst, S_TEXT, 0, "Seven c");
  const char* own = nullptr;
  struct Case {
    bool buffer;
    int32_t room;
    const char* after;
  } cases[] = {{true, 64, "Seven c"}, {true, 8, "Seven c"}, {true, 7, "#"}, {true, 0, "#"},
               {false, 64, "#"}};
  for (const Case& c : cases) {
    char buf[64];
    std::memset(buf, '#', sizeof buf);
    // The null after the first '#' makes the untouched buffer a valid string "#", which lets one
    // string comparison serve the rows with and without a write.
    buf[1] = 0;
    int32_t size = c.room;
    char* out = nullptr;
    char* r = svc().KLParamGetText(&inst, S_TEXT, 0, c.buffer ? buf : nullptr, &size, &out);
    ASSERT_NE(r, nullptr) << c.room;
    // The returned pointer leads to the whole text even when the buffer is too small or missing.
    // Too little room shows only in a size larger than the one passed in.
    EXPECT_STREQ(r, "Seven c");
    EXPECT_EQ(out, r) << "the field's own text";
    EXPECT_NE(r, buf);
    EXPECT_EQ(size, 8) << "bytes the text needs";
    EXPECT_STREQ(buf, c.after) << c.room;
    own = r;
  }
  // The address kept from the loop must come back once more: reading does not move the field's
  // text, and buffer, size and out pointer may all be null.
  EXPECT_EQ(svc().KLParamGetText(&inst, S_TEXT, 0, nullptr, nullptr, nullptr), own);
  // Only texts are texts.
  EXPECT_EQ(svc().KLParamGetText(&inst, S_LONG, 0, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(svc().KLParamGetText(&inst, S_COUNT, 0, nullptr, nullptr, nullptr), nullptr);
}

TEST_F(ServicesTest, MediaFieldHoldsACopyAndHandsOutItsOwn)
{
  KLMedia* media = svc().KLMediaNew(&inst);
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(media->streams, 0);
  // The fourth argument is 1 for setting and 0 for reading. Both directions share one pointer
  // parameter that is not const, hence the cast for a literal that is only read.
  EXPECT_EQ(svc().KLMediaProp(&inst, media, 0, 1, "fullfname", const_cast<char*>("/clips/a.dv"),
                              nullptr, nullptr),
            1);
  EXPECT_EQ(svc().KLParamSetMedia(&inst, S_MEDIA, 0, media), 1);
  KLMedia* held = svc().KLParamGetMedia(&inst, S_MEDIA, 0);
  ASSERT_NE(held, nullptr);
  // Storing copies the media, so there are two objects with two owners: the caller still has to
  // free the one it made, while the held one belongs to the clip and is not freed here.
  EXPECT_NE(held, media);
  EXPECT_EQ(held, KLClipMedia(clip, S_MEDIA, 0));
  char path[KL_PATH_MAX] = {};
  EXPECT_EQ(svc().KLMediaProp(&inst, held, 0, 0, "fullfname", path, nullptr, nullptr), 1);
  EXPECT_STREQ(path, "/clips/a.dv");
  svc().KLMediaFree(&inst, media);
  svc().KLMediaFree(&inst, nullptr);
  EXPECT_EQ(svc().KLMediaProp(&inst, nullptr, 0, 0, "fullfname", path, nullptr, nullptr), 0);
  // The clip is taken away last, since every earlier step reads or writes its media field.
  ctx()->Clip = nullptr;
  EXPECT_EQ(svc().KLParamGetMedia(&inst, S_MEDIA, 0), nullptr);
}

TEST_F(ServicesTest, BufferFieldsTellTheSizeTheyNeed)
{
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(svc().KLParamSetBuffer(&inst, S_BUFFER, 0, bytes, 5), 1);
  int32_t count = 0;
  // A null buffer asks for the size: the call succeeds and count becomes 5, so a caller can
  // allocate and call again.
  EXPECT_EQ(svc().KLParamGetBuffer(&inst, S_BUFFER, 0, nullptr, &count), 1);
  EXPECT_EQ(count, 5);

  uint8_t out[8];
  std::memset(out, 0xEE, sizeof out);
  count = 4;
  // With room for 4 of 5 bytes the call fails as a whole. It copies no part of the data but still
  // reports the 5 bytes needed.
  EXPECT_EQ(svc().KLParamGetBuffer(&inst, S_BUFFER, 0, out, &count), 0) << "too small";
  EXPECT_EQ(count, 5);
  EXPECT_EQ(out[0], 0xEE);

  count = 8;
  // The count is the room on the way in and the number of bytes copied on the way out, so the byte
  // behind the fifth must keep its filling.
  EXPECT_EQ(svc().KLParamGetBuffer(&inst, S_BUFFER, 0, out, &count), 1);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(std::memcmp(out, bytes, 5), 0);
  EXPECT_EQ(out[5], 0xEE);

  EXPECT_EQ(svc().KLParamGetBuffer(&inst, S_LONG, 0, nullptr, &count), 0);
  // An empty buffer cannot be stored: a length of 0 is refused, and a read without a count is
  // refused because the room is unknown.
  EXPECT_EQ(svc().KLParamSetBuffer(&inst, S_BUFFER, 0, bytes, 0), 0);
  EXPECT_EQ(svc().KLParamGetBuffer(&inst, S_BUFFER, 0, out, nullptr), 0);
}

// ---------------------------------------------------------------------------
// Dataset and Inputs fields.

TEST_F(ServicesTest, DatasetRowsByTypeName)
{
  const int32_t word = 7;
  const double lo = -1, hi = 4;
  struct Case {
    // Type names match without regard to case, and "Alpha" is a second name for FloatA, so that
    // row reads back as "FloatA". An unknown name or a null adds nothing.
    const char* type;
    int index;
    const char* reads;
  } cases[] = {
      {"RGBcolor", 0, "RGBcolor"}, {"UNICOLOR", 1, "unicolor"}, {"floata", 2, "FloatA"},
      {"Alpha", 3, "FloatA"},      {"angle", 4, "Angle"},        {"Input", 5, "Input"},
      {"HLScolor", -1, nullptr},   {nullptr, -1, nullptr},
  };
  // Rows are appended in the order of the table, so the accepted ones get the indexes 0 to 5. The
  // two refused ones return -1 and leave the count at 6.
  for (const Case& c : cases)
    EXPECT_EQ(svc().KLDatasetItemAdd(&inst, S_DATASET, c.type, "row", &word, &lo, &hi), c.index)
        << (c.type ? c.type : "null");
  EXPECT_EQ(svc().KLDatasetCount(&inst, S_DATASET), 6);
  EXPECT_EQ(KLDataSetRowType(&cls->df, clip->values, S_DATASET, 3), uint32_t(KLDF_FLOATA));
  for (const Case& c : cases) {
    if (c.index < 0) continue;
    char name[16] = "?";
    EXPECT_EQ(svc().KLDatasetItemType(&inst, S_DATASET, c.index, name, sizeof name), 1);
    EXPECT_STREQ(name, c.reads);
  }
  // The name needs its room: a short one is left alone, the result says how
  // many bytes it takes.
  char shortRoom[8] = "xxxxxxx";
  // "RGBcolor" has eight characters and needs 9 bytes with its null, one more than the room of 8.
  EXPECT_EQ(svc().KLDatasetItemType(&inst, S_DATASET, 0, shortRoom, 8), 9);
  EXPECT_STREQ(shortRoom, "xxxxxxx");
  char name[16] = "?";
  // A row that does not exist gives 0 and empties the name, unlike a short room, which leaves the
  // name as it was.
  EXPECT_EQ(svc().KLDatasetItemType(&inst, S_DATASET, 99, name, sizeof name), 0);
  EXPECT_STREQ(name, "");

  // Only Dataset fields take rows.
  EXPECT_EQ(svc().KLDatasetItemAdd(&inst, S_INPUTS, "Input", "row", &word, nullptr, nullptr), -1);
  EXPECT_EQ(svc().KLDatasetItemType(&inst, S_INPUTS, 0, name, sizeof name), 0);
  // The refused row has not changed the Inputs field, which holds one entry here without any
  // having been added. A field that is neither kind of list gives -1 as its count.
  EXPECT_EQ(svc().KLDatasetCount(&inst, S_INPUTS), 1);
  EXPECT_EQ(svc().KLDatasetCount(&inst, S_LONG), -1);
}

TEST_F(ServicesTest, InputAddOnDatasetAndInputsFields)
{
  KLHostServices base{};
  KLServicesFillBase(&base);
  // The result is the index of the new row, so 0 is a success here and -1 the failure.
  EXPECT_EQ(base.KLParamInputAdd(&inst, S_DATASET), 0);
  EXPECT_TRUE(FakeWidgets::get().named("refresh").empty()) << "the init's version does not refresh";

  EXPECT_EQ(svc().KLParamInputAdd(&inst, S_DATASET), 1);
  auto refreshes = FakeWidgets::get().named("refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].project, p);
  // The row added through svc() follows the one added through the base table; both write to the
  // same clip. Such a row is of type Input and has an empty name.
  EXPECT_EQ(KLDataSetRowType(&cls->df, clip->values, S_DATASET, 1), uint32_t(KLDF_INPUT));
  EXPECT_STREQ(KLDataSetRowName(&cls->df, clip->values, S_DATASET, 1), "");

  EXPECT_EQ(svc().KLParamInputAdd(&inst, S_INPUTS), 1);
  EXPECT_EQ(svc().KLDatasetCount(&inst, S_INPUTS), 2);
  EXPECT_EQ(svc().KLParamInputAdd(&inst, S_LONG), -1);

  // A clip on no track has no timeline to refresh.
  KLClip* loose = KLClipNew(cls, nullptr, 0, 1);
  ctx()->Clip = loose;
  // The earlier calls are dropped so that the refresh of the additions above is not taken for one
  // caused by the loose clip.
  FakeWidgets::get().calls.clear();
  EXPECT_EQ(svc().KLParamInputAdd(&inst, S_INPUTS), 1);
  EXPECT_TRUE(FakeWidgets::get().named("refresh").empty());
  // The context goes back to the fixture's clip before the loose one is freed, so it never holds
  // the address of a freed clip.
  ctx()->Clip = clip;
  KLClipFree(loose);
}

TEST_F(ServicesTest, ClearAndRemoveSelectedOnlyInAParameterWindow)
{
  const int32_t word = 0;
  svc().KLDatasetItemAdd(&inst, S_DATASET, "Angle", "a", &word, nullptr, nullptr);
  svc().KLDatasetItemAdd(&inst, S_DATASET, "Angle", "b", &word, nullptr, nullptr);
  int window = 0;
  // The window is set while the kind of call is still another one, so the refusals below show that
  // the kind decides and not merely the presence of a window.
  ctx()->ParamWindow = &window;

  // Not a parameter window: nothing happens.
  svc().KLDatasetClear(&inst, S_DATASET);
  EXPECT_EQ(svc().KLInputsRemoveSelected(&inst, S_INPUTS), 0);
  EXPECT_EQ(svc().KLDatasetCount(&inst, S_DATASET), 2);
  EXPECT_TRUE(FakeWidgets::get().calls.empty());

  ctx()->Kind = KL_CALL_PARAM_WINDOW;
  svc().KLDatasetClear(&inst, S_LONG);
  EXPECT_TRUE(FakeWidgets::get().calls.empty()) << "not a Dataset field";
  svc().KLDatasetClear(&inst, S_DATASET);
  EXPECT_EQ(svc().KLDatasetCount(&inst, S_DATASET), 0);
  auto finds = FakeWidgets::get().named("find");
  ASSERT_EQ(finds.size(), 1u);
  // The control is looked up by window, field and element. A Dataset is asked for as a whole with
  // element -1, the Inputs field below with element 0, and the control found is the one that gets
  // rebuilt.
  EXPECT_EQ(finds[0].object, &window);
  EXPECT_EQ(finds[0].field, S_DATASET);
  EXPECT_EQ(finds[0].element, -1);
  ASSERT_EQ(FakeWidgets::get().named("rebuild").size(), 1u);
  EXPECT_EQ(FakeWidgets::get().named("rebuild")[0].object, &FakeWidgets::get().control);

  FakeWidgets::get().calls.clear();
  EXPECT_EQ(svc().KLInputsRemoveSelected(&inst, S_INPUTS), 2);
  finds = FakeWidgets::get().named("find");
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0].field, S_INPUTS);
  EXPECT_EQ(finds[0].element, 0);
  EXPECT_EQ(svc().KLInputsRemoveSelected(&inst, S_DATASET), 0);
  // Without a control there is no selection to read, so removing gives 0. Clearing needs the
  // control just for the rebuild.
  FakeWidgets::get().haveControl = false;
  EXPECT_EQ(svc().KLInputsRemoveSelected(&inst, S_INPUTS), 0);
  svc().KLDatasetClear(&inst, S_DATASET); // no control: the rows go all the same
  ctx()->ParamWindow = nullptr;
}

// ---------------------------------------------------------------------------
// Media choosers, the save dialog, format entries, folders.

TEST_F(ServicesTest, MediaChoosersNeedADialogOrAnyContext)
{
  KLMedia* media = svc().KLMediaNew(&inst);
  int dialog = 0;
  ctx()->DialogWidget = &dialog;
  struct Case {
    // The effect dialog is its own parent for the chooser, while a parameter window uses the main
    // window. DialogWidget stays set for all four rows, so the clip and tool calls are refused
    // because of their kind.
    int kind;
    void* parent; // null: the chooser is not run
  } cases[] = {{KL_CALL_EFFECT_DIALOG, &dialog},
               {KL_CALL_PARAM_WINDOW, &FakeWidgets::get().window},
               {KL_CALL_CLIP, nullptr},
               {KL_CALL_TOOL, nullptr}};
  for (const Case& c : cases) {
    FakeWidgets::get().calls.clear();
    ctx()->Kind = c.kind;
    EXPECT_EQ(svc().KLMediaChoose(&inst, media, 2), c.parent ? 1 : 0) << c.kind;
    auto runs = FakeWidgets::get().named("chooseField");
    // The count is asserted, not just expected, because runs[0] is read below and must exist.
    ASSERT_EQ(runs.size(), c.parent ? 1u : 0u) << c.kind;
    if (!c.parent) continue;
    EXPECT_EQ(runs[0].object, c.parent);
    EXPECT_EQ(runs[0].project, p);
    EXPECT_EQ(runs[0].media, media);
    EXPECT_EQ(runs[0].field, 2) << "the media kind";
  }
  EXPECT_EQ(svc().KLMediaChoose(&inst, nullptr, 2), 0);
  FakeWidgets::get().chooseAnswer = 0;
  ctx()->Kind = KL_CALL_EFFECT_DIALOG;
  EXPECT_EQ(svc().KLMediaChoose(&inst, media, 2), 0) << "the user cancelled";

  // The service form runs in any situation, under the main window.
  FakeWidgets::get().chooseAnswer = 1;
  FakeWidgets::get().calls.clear();
  ctx()->Kind = KL_CALL_TOOL;
  EXPECT_EQ(svc().KLMediaChooseEx(&inst, media, "*.dv"), 1);
  auto runs = FakeWidgets::get().named("chooseService");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].object, &FakeWidgets::get().window);
  EXPECT_EQ(runs[0].text, "*.dv");
  EXPECT_EQ(svc().KLMediaChooseEx(&inst, nullptr, "*.dv"), 0);
  svc().KLMediaFree(&inst, media);
  ctx()->DialogWidget = nullptr;
}

TEST_F(ServicesTest, SaveDialogAppendsTheFilterExtensionWhereThePathHasNoDot)
{
  int dialog = 0;
  ctx()->Kind = KL_CALL_EFFECT_DIALOG;
  ctx()->DialogWidget = &dialog;
  // "/home/u/clip" has 12 characters and ".mpg" adds 4, so 17 bytes are needed with the null. Room
  // 17 succeeds; room 16 returns the 17 needed and leaves the path alone. Of several patterns the
  // first gives the extension, a filter without a pattern gives none, and an empty answer returns
  // 0.
  struct Case {
    const char* answer;
    const char* filter;
    int room;
    int result;
    const char* path;
  } cases[] = {
      {"/home/u/clip", "MPEG files (*.mpg)", 64, 1, "/home/u/clip.mpg"},
      {"C:/my.dir/clip", "MPEG files (*.mpg)", 64, 1, "C:/my.dir/clip"},
      {"/home/u/clip", "Stills (*.png;*.jpg)", 64, 1, "/home/u/clip.png"},
      {"/home/u/clip", "All files", 64, 1, "/home/u/clip"},
      {"", "MPEG files (*.mpg)", 64, 0, "start"},
      {"/home/u/clip", "MPEG files (*.mpg)", 16, 17, "start"},
      {"/home/u/clip", "MPEG files (*.mpg)", 17, 1, "/home/u/clip.mpg"},
  };
  for (const Case& c : cases) {
    FakeWidgets::get().fileAnswer = c.answer;
    // The path is both input and output: it goes to the dialog as the proposal, seen as "start" in
    // the recorded text below, and has to be set anew because a successful row overwrites it.
    char path[64] = "start";
    EXPECT_EQ(svc().KLSaveFileDialog(&inst, "Save as", path, c.room, "*", c.filter), c.result)
        << c.answer << " " << c.room;
    EXPECT_STREQ(path, c.path);
  }
  auto runs = FakeWidgets::get().named("save");
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0].object, &dialog);
  EXPECT_EQ(runs[0].text, "Save as|start|MPEG files (*.mpg)");

  // Without a dialog, or without every argument, no dialog runs.
  FakeWidgets::get().calls.clear();
  char path[64] = "start";
  ctx()->Kind = KL_CALL_CLIP;
  EXPECT_EQ(svc().KLSaveFileDialog(&inst, "Save", path, 64, "*", "*.mpg"), 0);
  ctx()->Kind = KL_CALL_PARAM_WINDOW;
  EXPECT_EQ(svc().KLSaveFileDialog(&inst, "Save", path, 64, "*", nullptr), 0);
  EXPECT_TRUE(FakeWidgets::get().calls.empty());
  ctx()->DialogWidget = nullptr;
}

TEST_F(ServicesTest, OutputFormatOfTheCallAndFormatProperties)
{
  KLOutputFormatEntry* entry = KLOutputFormatNew("svc-out");
  ASSERT_NE(entry, nullptr);
  KLOutputFormatEntry* found = nullptr;
  // The name "this" asks for the format of the current call, in either case of letters. With none
  // in the context the result is 0 and the out pointer stays null.
  EXPECT_EQ(svc().KLOutputFormatProp(&inst, nullptr, "THIS", nullptr, &found, nullptr), 0);
  EXPECT_EQ(found, nullptr);
  ctx()->OutputFormat = entry;
  EXPECT_EQ(svc().KLOutputFormatProp(&inst, nullptr, "this", nullptr, &found, nullptr), 1);
  EXPECT_EQ(found, entry);
  char sign[KL_PATH_MAX] = {};
  EXPECT_EQ(svc().KLOutputFormatProp(&inst, found, "sign", sign, nullptr, nullptr), 1);
  EXPECT_STREQ(sign, "svc-out");
  // The entry leaves the context before it is freed, so the context does not keep a dangling
  // pointer.
  ctx()->OutputFormat = nullptr;
  KLOutputFormatFree(entry);
  EXPECT_EQ(svc().KLPreviousTrack(), static_cast<void*>(KLPrevTrackMarker()));
}

TEST_F(ServicesTest, FoldersFillOnlyARoomOfAFullPath)
{
  char buf[KL_PATH_MAX];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(svc().KLGetFolder(&inst, 1, nullptr, 1000), 384);
  // A room one byte short of 384 is refused and the buffer stays untouched. A caller learns this
  // from the result 384, which here means the room required.
  EXPECT_EQ(svc().KLGetFolder(&inst, 1, buf, 383), 384);
  EXPECT_EQ(buf[0], '#');
  struct Case {
    int which;
    const char* path;
  } cases[] = {{1, KLHostDir()}, {2, KLTempDir()}, {0, KLHomeDir()}, {7, KLHomeDir()}};
  for (const Case& c : cases) {
    // On success the result is the length without the null, unlike the error text, whose result
    // counts it. The instance may be null, and the unlisted number 7 gives the home folder like 0.
    EXPECT_EQ(svc().KLGetFolder(nullptr, c.which, buf, sizeof buf), int(std::strlen(c.path)));
    EXPECT_STREQ(buf, c.path) << c.which;
  }
}

// ---------------------------------------------------------------------------
// User data.

TEST_F(ServicesTest, UserDataGoesToTheModelClipAtTheMiddleOfTheSpan)
{
  // A render worker's context clip is a private copy: the value lands on the
  // clip of the track.
  KLClip* copy = KLClipCopy(clip, 0);
  ASSERT_NE(copy, nullptr);
  // The model clip is found through the track, at the middle of the span. The copy needs the track
  // for that, and its unchanged start and end match those of the clip.
  copy->track = t;
  ctx()->Clip = copy;
  EXPECT_EQ(svc().KLUserDataSet(&inst, 0x1234), 1);
  EXPECT_EQ(clip->userData, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(copy->userData, nullptr);
  EXPECT_EQ(svc().KLUserDataGet(&inst), 0x1234);

  // Nothing at the middle of the span, as for a clip whose InitFunction runs
  // before it is placed: the clip keeps the value itself.
  copy->start = 5;
  copy->end = 7;
  EXPECT_EQ(svc().KLUserDataSet(&inst, 0x99), 1);
  EXPECT_EQ(copy->userData, reinterpret_cast<void*>(0x99));
  EXPECT_EQ(svc().KLUserDataGet(&inst), 0x99);
  // The value is cleared after each case so that the next one cannot pass on a leftover.
  copy->userData = nullptr;

  // Another clip lies there (another span): it never receives this clip's
  // value, which its own class's DeleteUserData would later be handed.
  copy->start = clip->start + 0.25;
  copy->end = clip->end - 0.25;
  EXPECT_EQ(svc().KLUserDataSet(&inst, 0x98), 1);
  EXPECT_EQ(copy->userData, reinterpret_cast<void*>(0x98));
  EXPECT_EQ(clip->userData, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(svc().KLUserDataGet(&inst), 0x98);
  copy->userData = nullptr;
  copy->start = clip->start;
  copy->end = clip->end;

  // A clip on no track keeps its own.
  copy->track = nullptr;
  EXPECT_EQ(svc().KLUserDataSet(&inst, 0x55), 1);
  EXPECT_EQ(copy->userData, reinterpret_cast<void*>(0x55));
  EXPECT_EQ(svc().KLUserDataGet(&inst), 0x55);
  copy->userData = nullptr;

  // The track was freed meanwhile: refused with a message.
  KLProject* other = KLProjectNew();
  KLTrack* gone = KLProjectAddTrack(other);
  KLProjectFree(other);
  // Freeing the project has freed its track, so the copy now holds a dangling pointer. The service
  // has to notice this, and it refuses instead of keeping the value on the copy as it does for a
  // clip on no track.
  copy->track = gone;
  copy->start = 1;
  copy->end = 3;
  EXPECT_EQ(svc().KLUserDataSet(&inst, 0x66), 0);
  EXPECT_EQ(errorText(), "Invalid track");
  EXPECT_EQ(svc().KLUserDataGet(&inst), 0);
  // The dangling track pointer is removed before the copy is freed, so that freeing cannot follow
  // it.
  copy->track = nullptr;
  KLClipFree(copy);

  ctx()->Clip = nullptr;
  EXPECT_EQ(svc().KLUserDataSet(&inst, 1), 0);
  EXPECT_EQ(svc().KLUserDataGet(&inst), 0);
  // The value 0x1234 is a mere number and no object, so it must be gone before the clip is torn
  // down and its class could be handed it for deletion.
  clip->userData = nullptr;
}

// ---------------------------------------------------------------------------
// Export settings stand in for the clip in export-format calls.

namespace {

// The callback receives just the instance, so its result leaves through this variable. It starts
// at 0, which makes 42 proof that the callback ran.
int32_t g_initSet = 0;

// A format's InitFunction sets its defaults through the services, the way a
// module does.
int exportInit(KLInstance* inst)
{
  g_initSet = inst->Services->KLParamSetLong(inst, 0, 0, 42);
  return 1;
}

} // namespace

TEST_F(ServicesTest, ExportSettingsServeLongAndBufferOptionsWithoutAClip)
{
  KLOutputFormatEntry* format = KLOutputFormatNew("svc-export");
  // The fields get their indexes in the order they are added: 0 is Quality, 1 is Private, 2 is
  // Gamma. The calls below use these numbers.
  KLDataFormAddField(&format->form, KLDF_LONG, "Quality", 1);
  KLDataFormAddField(&format->form, KLDF_BUFFER, "Private", 1);
  KLDataFormAddField(&format->form, KLDF_FLOAT, "Gamma", 1);
  // The callback has to be in place before KLOutputPresetSetFormat, which runs it to fill in the
  // defaults of the settings.
  format->InitFunction = exportInit;
  ASSERT_EQ(KLOutputFormatRegister(format), 1);
  KLOutputPreset* preset = KLOutputPresetNew("svc preset");
  ASSERT_NE(preset, nullptr);
  ASSERT_EQ(KLOutputPresetSetFormat(preset, format), 1);
  EXPECT_EQ(g_initSet, 42) << "the value, not 1";

  ctx()->Kind = KL_CALL_EXPORT;
  ctx()->Clip = nullptr;
  ctx()->ExportSettings = preset;
  EXPECT_EQ(svc().KLParamGetLong(&inst, 0, 7), 42) << "the element is ignored";
  // For export settings the setter returns the value itself, whereas for a clip it returns 1. A
  // stored 0 would therefore look like a failure to a caller that tests for 1.
  EXPECT_EQ(svc().KLParamSetLong(&inst, 0, 0, -3), -3);
  EXPECT_EQ(svc().KLParamGetLong(&inst, 0, 0), -3);
  EXPECT_EQ(svc().KLParamGetLong(&inst, 2, 0), 0) << "not an integer option";

  const uint8_t bytes[3] = {9, 8, 7};
  EXPECT_EQ(svc().KLParamSetBuffer(&inst, 1, 0, bytes, 3), 1);
  uint8_t out[3] = {};
  int32_t count = sizeof out;
  EXPECT_EQ(svc().KLParamGetBuffer(&inst, 1, 0, out, &count), 1);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(std::memcmp(out, bytes, 3), 0);

  // Settings whose format is not registered have no options to serve.
  KLOutputPreset* orphan = KLOutputPresetNew("svc orphan");
  // Just the name is written, without KLOutputPresetSetFormat, so the settings point to a format
  // that the lookup by name cannot find.
  std::strcpy(orphan->Format, "svc-no-such-format");
  ctx()->ExportSettings = orphan;
  EXPECT_EQ(svc().KLParamSetBuffer(&inst, 1, 0, bytes, 3), 0);
  EXPECT_EQ(svc().KLParamGetLong(&inst, 0, 0), 0);
  // The value comes back although there is no option to hold it, so for export settings this
  // result does not prove that anything was stored.
  EXPECT_EQ(svc().KLParamSetLong(&inst, 0, 0, 5), 5);

  // A clip in the context comes first.
  ctx()->ExportSettings = preset;
  ctx()->Clip = clip;
  svc().KLParamSetLong(&inst, S_LONG, 0, 11);
  EXPECT_EQ(svc().KLParamGetLong(&inst, S_LONG, 0), 11);
  ctx()->Clip = nullptr;
  // The settings still hold -3: the 11 written while a clip was present went to the clip alone.
  EXPECT_EQ(svc().KLParamGetLong(&inst, 0, 0), -3);

  // With neither clip nor settings both calls give 0. Clearing the pointer also comes before the
  // settings are freed below.
  ctx()->ExportSettings = nullptr;
  EXPECT_EQ(svc().KLParamGetLong(&inst, 0, 0), 0);
  EXPECT_EQ(svc().KLParamSetLong(&inst, 0, 0, 5), 0);
  KLOutputPresetFree(orphan);
  KLOutputPresetFree(preset);
}
