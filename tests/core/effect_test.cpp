// The effect class registry: versions and activation, lookups, the class and
// used-class chunks and the merge of a project's classes.
#include "chunkcheck.h"
#include "modeltest.h"

#include <atomic>
#include <thread>

namespace {

// Both helpers store the low byte first, so the bytes do not depend on the host: 0xCF02 becomes 02
// CF.
std::vector<uint8_t> le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Builds test files piece by piece. Each call appends and returns the object, so calls can be
// chained; a nested chunk is built in its own Bytes first and handed over as data.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& u16(uint16_t v) { auto x = le16(v); b.insert(b.end(), x.begin(), x.end()); return *this; }
  Bytes& u32(uint32_t v) { auto x = le32(v); b.insert(b.end(), x.begin(), x.end()); return *this; }
  // The stored size includes the 6-byte header, so 8 bytes of data give 14. It is taken from data
  // at this moment, so the content must be complete.
  Bytes& chunk(uint16_t id, const std::vector<uint8_t>& data)
  {
    u16(id).u32(uint32_t(data.size() + 6));
    b.insert(b.end(), data.begin(), data.end());
    return *this;
  }
  // The closing zero belongs to the data: "N" gives 2 bytes of data and a size of 8.
  Bytes& text(uint16_t id, const std::string& s)
  {
    std::vector<uint8_t> d(s.begin(), s.end());
    d.push_back(0);
    return chunk(id, d);
  }
  // Appends without a header, for chunks that are already finished and for setting several side by
  // side.
  Bytes& raw(const std::vector<uint8_t>& d) { b.insert(b.end(), d.begin(), d.end()); return *this; }
};

// Form chunk 0xCF30 of fields (type, name), each with one element.
std::vector<uint8_t> formChunk(const std::vector<std::pair<uint16_t, std::string>>& fields)
{
  Bytes body;
  // Block size and the offsets are written as 0, since the form reader works them out again from
  // types and counts.
  body.u32(0).u32(uint32_t(fields.size()));
  for (const auto& [type, name] : fields) body.u32(0).u16(type).u32(1).text(0xEF04, name);
  return Bytes().chunk(0xCF30, body.b).b;
}

std::vector<uint8_t> classChunk(const std::string& name, const std::string& sign,
                                const std::vector<std::pair<uint16_t, std::string>>& fields)
{
  // The form chunk does not stand directly in the class chunk but in a wrapper, behind one 32-bit
  // word.
  Bytes wrap;
  wrap.u32(0).raw(formChunk(fields));
  Bytes body;
  // The order matters: a class reader accepts a form only after it has seen both texts, so the
  // wrapper goes last.
  body.text(0xCF04, name).text(0xCF05, sign).chunk(0xCF2F, wrap.b);
  return Bytes().chunk(0xCF02, body.b).b;
}

// The entries of one Sign in registry order, as "<Name>:<active>".
std::vector<std::string> entriesOf(const std::string& sign)
{
  // Follows the next pointers from the head, so the result shows order and active flags at once.
  // Entries without a Sign are passed over and a null Name is shown as empty.
  std::vector<std::string> out;
  for (KLEffectClass* e = KLEffectFirst(); e; e = e->next)
    if (e->Sign && sign == e->Sign) out.push_back(std::string(e->Name ? e->Name : "") + ":" + char('0' + e->active));
  return out;
}

// Counts inactive entries too, so a merge that adds only inactive placeholders still changes the
// number.
int registryLength()
{
  int n = 0;
  for (KLEffectClass* e = KLEffectFirst(); e; e = e->next) ++n;
  return n;
}

// Returns null if the reader refuses the bytes. Otherwise the caller owns the class and frees it
// with KLEffectClassFree.
KLEffectClass* readClass(const std::vector<uint8_t>& bytes)
{
  KLEffectClass* cls = nullptr;
  WithChunkFile(bytes, [&](FILE* f) { cls = KLEffectClassRead(f); });
  return cls;
}

class EffectTest : public ModelTest {};

} // namespace

TEST_F(EffectTest, VersionDecidesPlaceAndActiveFlag)
{
  // A higher version goes before a lower one and the first entry of a Sign is active. On a tie the
  // earlier registration stays ahead: with 2, 1, 2, r1 goes below r0, then r2 lands between them,
  // inactive. In the last row 0 beats -1, so negative versions are ordered like the others.
  struct Case {
    std::vector<int> versions;            // registered in this order, named r0, r1, ...
    std::vector<std::string> expected;    // registry order with active flags
  } cases[] = {
    {{1, 2, 3}, {"r2:1", "r1:0", "r0:0"}},
    {{2, 2}, {"r0:1", "r1:0"}},
    {{3, 1, 2}, {"r0:1", "r2:0", "r1:0"}},
    {{1, 0, 5}, {"r2:1", "r0:0", "r1:0"}},
    {{2, 1, 2}, {"r0:1", "r2:0", "r1:0"}},
    {{-1, 0}, {"r1:1", "r0:0"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The registry outlives the single case, so each case needs a Sign of its own for entriesOf to
    // see just its classes.
    const std::string sign = "version-case-" + std::to_string(n++) + tavRunTag();
    for (size_t i = 0; i < c.versions.size(); ++i) {
      KLEffectClass* cls = makeClass(sign, 'v', "r" + std::to_string(i));
      cls->Version = c.versions[i];
      // From here on the registry holds the class, and the test must not free it.
      EXPECT_EQ(KLEffectRegister(cls), 1);
    }
    EXPECT_EQ(entriesOf(sign), c.expected) << sign;
    // A new Sign enters at the head of the whole registry.
    EXPECT_STREQ(KLEffectFirst()->Sign, sign.c_str());
  }
}

TEST_F(EffectTest, SignsCompareExactlyAndProjectsAreSearchedLast)
{
  const std::string blur = "Blur (exact)" + tavRunTag();
  KLEffectClass* reg = registeredClass(blur);
  EXPECT_EQ(KLEffectFind(blur.c_str(), nullptr), reg);
  // Only the first letter's case differs, and the next line adds one trailing space. Neither may
  // match.
  EXPECT_EQ(KLEffectFind(("b" + blur.substr(1)).c_str(), nullptr), nullptr);
  EXPECT_EQ(KLEffectFind((blur + " ").c_str(), nullptr), nullptr);
  EXPECT_EQ(KLEffectFind(nullptr, nullptr), nullptr);

  KLProject* p = KLProjectNew();
  KLEffectClass* own = makeClass("Only in project");
  KLEffectClass* shadowed = makeClass(blur);
  // A project's own classes are chained through the same next field as the registry, so a class
  // can be in only one of the two chains.
  own->next = shadowed;
  p->classes = own;
  EXPECT_EQ(KLEffectFind("Only in project", p), own);
  EXPECT_EQ(KLEffectFind("Only in project", nullptr), nullptr);
  // The Sign exists in both places and the registered class wins; the project's list is used only
  // when the registry has no match.
  EXPECT_EQ(KLEffectFind(blur.c_str(), p), reg);
  KLProjectFree(p);  // frees its own classes
}

TEST_F(EffectTest, ShortNamesAndFindByName)
{
  const std::string t = tavRunTag();
  // The short name is what follows the last slash. A name ending in a slash gives an empty string,
  // while an empty or null name gives null.
  struct {
    const char* name;
    const char* shortName;
  } cases[] = {{"Filters/Standard/Blur", "Blur"}, {"Plain", "Plain"}, {"Ends/", ""}, {"", nullptr}, {nullptr, nullptr}};
  for (const auto& c : cases) {
    KLEffectClass* cls = KLEffectClassNew("x");
    // The class gets its own copy of the text. For the null case the Name is left as
    // KLEffectClassNew made it.
    if (c.name) cls->Name = strdup(c.name);
    const char* got = KLEffectShortName(cls);
    if (c.shortName) {
      EXPECT_STREQ(got, c.shortName) << c.name;
    } else {
      EXPECT_EQ(got, nullptr);
    }
    KLEffectClassFree(cls);
  }

  KLEffectClass* a = makeClass("by-name-a" + t, 'v', "Filters/Odd/Sharpen Twice" + t);
  KLEffectRegister(a);
  // Registered after a and under a new Sign, so it enters ahead of a. The search by name must get
  // past an entry without a Name.
  KLEffectClass* nameless = KLEffectClassNew(("by-name-none" + t).c_str());
  KLEffectRegister(nameless);
  // Only the short name matches, and with exact case; the full path finds nothing.
  EXPECT_EQ(KLEffectFindByName(("Sharpen Twice" + t).c_str()), a);
  EXPECT_EQ(KLEffectFindByName(("sharpen twice" + t).c_str()), nullptr);
  EXPECT_EQ(KLEffectFindByName(("Filters/Odd/Sharpen Twice" + t).c_str()), nullptr);
}

TEST_F(EffectTest, NextActiveSkipsInactiveEntriesAndSuperclip)
{
  // Both tavRunTag() calls in this test must return the same text, or the two classes would not
  // share a Sign and both would be active.
  KLEffectClass* old = makeClass("next-active" + tavRunTag(), 'v', "old");
  old->Version = 1;
  KLEffectRegister(old);
  KLEffectClass* fresh = makeClass("next-active" + tavRunTag(), 'v', "new");
  fresh->Version = 2;
  // Version 2 takes the active flag from version 1, so the walk below must meet fresh and not old.
  KLEffectRegister(fresh);

  int active = 0;
  // The flag is 0 or 1, so the sum is the number of active entries.
  for (KLEffectClass* e = KLEffectFirst(); e; e = e->next) active += e->active;
  int walked = 0;
  bool sawFresh = false;
  // Null starts the walk, and each result is passed back in to get the next one.
  for (KLEffectClass* e = KLEffectNextActive(nullptr); e; e = KLEffectNextActive(e)) {
    ++walked;
    EXPECT_TRUE(e->active);
    EXPECT_NE(e, KLSuperclipClass());
    EXPECT_NE(e, old);
    sawFresh |= e == fresh;
  }
  EXPECT_TRUE(sawFresh);
  // Equal numbers show that the walk leaves out no active entry and ends after the last one.
  EXPECT_EQ(walked, active);
}

TEST_F(EffectTest, SuperclipIsBuiltInAndInactive)
{
  KLEffectClass* s = KLSuperclipClass();
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->Sign, "Superclip, KL2 native");
  EXPECT_STREQ(s->Name, "Superclip");
  EXPECT_EQ(s->Version, 0);
  // Being inactive is what keeps this class out of the KLEffectNextActive walk. It has no form
  // fields, and the function pointers checked below are null.
  EXPECT_EQ(s->active, 0);
  EXPECT_EQ(s->df.fieldCount, 0u);
  EXPECT_EQ(s->InitFunction, nullptr);
  EXPECT_EQ(s->RenderVideoFunction, nullptr);
  // The marker is made by start-up too.
  ASSERT_NE(KLPrevTrackMarker(), nullptr);
  EXPECT_EQ(KLPrevTrackMarker()->project, nullptr);
}

TEST_F(EffectTest, ClassChunkBytes)
{
  // The arguments are Sign, kind and Name, while the chunk stores the Name first.
  KLEffectClass* cls = makeClass("S", 'v', "N");
  std::vector<uint8_t> written;
  EXPECT_TRUE(ChunkSizePassMatches([&](FILE* f) { return KLEffectClassWrite(f, cls); }, &written));
  // Worked out by hand: class header, Name "N", Sign "S", wrapper with a zero
  // word and an empty form (block size 0, no fields).
  const std::vector<uint8_t> expected = {
      0x02, 0xCF, 46, 0, 0, 0,
      0x04, 0xCF, 8, 0, 0, 0, 'N', 0,
      0x05, 0xCF, 8, 0, 0, 0, 'S', 0,
      0x2F, 0xCF, 24, 0, 0, 0, 0, 0, 0, 0,
      0x30, 0xCF, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The sizes nest: the form is 14, its wrapper 6 + 4 + 14 = 24, and the class 6 + 8 + 8 + 24 =
  // 46.
  EXPECT_EQ(written, expected);
  // Holds the classChunk helper to the same bytes, because later tests use it as input and as
  // expected output.
  EXPECT_EQ(classChunk("N", "S", {}), expected);
  KLEffectClassFree(cls);
}

TEST_F(EffectTest, ClassRoundTripKeepsNameSignAndForm)
{
  KLEffectClass* cls = makeClass("Round trip", 'v', "Filters/Round");
  KLDataFormAddField(&cls->df, 3, "Amount", 1);
  KLDataFormAddField(&cls->df, 33, "Opacity", 1);
  KLDataFormAddField(&cls->df, 30, "Source", 1);
  std::vector<uint8_t> written;
  ASSERT_TRUE(ChunkSizePassMatches([&](FILE* f) { return KLEffectClassWrite(f, cls); }, &written));
  KLEffectClass* back = readClass(written);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->Name, "Filters/Round");
  EXPECT_STREQ(back->Sign, "Round trip");
  EXPECT_EQ(KLDataFormEqual(&back->df, &cls->df), 1);
  // A long takes 4 bytes, type 33 takes 40 and type 30 takes 8, which makes 52.
  EXPECT_EQ(back->df.blockSize, 4u + 40u + 8u);
  // A class that was only read is not registered, so neither flag is set and the test has to free
  // it itself.
  EXPECT_EQ(back->active, 0);
  EXPECT_EQ(back->declared, 0);
  KLEffectClassFree(back);
  KLEffectClassFree(cls);
}

TEST_F(EffectTest, ClassReaderTakesFirstTextsAndFirstFormAfterThem)
{
  // The two forms can be told apart: wrapA has one field of type 3, wrapB has two and starts with
  // type 15.
  Bytes wrapA, wrapB;
  wrapA.u32(0).raw(formChunk({{3, "early"}}));
  wrapB.u32(0).raw(formChunk({{15, "late"}, {3, "x"}}));
  Bytes body;
  body.chunk(0xCF2F, wrapA.b)  // before both texts: skipped
      .text(0xCF04, "First name")
      .chunk(0x1234, {1, 2, 3})  // unknown part: skipped
      .text(0xCF05, "Sign one")
      .text(0xCF04, "Second name")
      .chunk(0xCF2F, wrapB.b)
      .chunk(0xCF2F, wrapA.b);  // a further form: skipped
  KLEffectClass* cls = readClass(Bytes().chunk(0xCF02, body.b).b);
  ASSERT_NE(cls, nullptr);
  EXPECT_STREQ(cls->Name, "First name");
  EXPECT_STREQ(cls->Sign, "Sign one");
  // Two fields starting with type 15 can only come from wrapB, the first form after both texts.
  ASSERT_EQ(cls->df.fieldCount, 2u);
  EXPECT_EQ(cls->df.fields[0].type, 15u);
  KLEffectClassFree(cls);
}

TEST_F(EffectTest, OldFormChunkGivesUnnamedSingleFields)
{
  Bytes old;
  // After two words and the field count come records of offset and type only. The 0xDEAD, the 999
  // and the offsets 77, 5 and 0 do not reach the result.
  old.u32(0xDEAD).u32(999).u32(3).u32(77).u16(3).u32(5).u16(32).u32(0).u16(15);
  Bytes body;
  body.text(0xCF04, "Old").text(0xCF05, "Old sign").chunk(0xCF08, old.b);
  KLEffectClass* cls = readClass(Bytes().chunk(0xCF02, body.b).b);
  ASSERT_NE(cls, nullptr);
  ASSERT_EQ(cls->df.fieldCount, 3u);
  // Offsets are the running sum of the type sizes: long 4, RGBcolor 12, float 8.
  EXPECT_EQ(cls->df.fields[0].offset, 0u);
  EXPECT_EQ(cls->df.fields[1].offset, 4u);
  EXPECT_EQ(cls->df.fields[2].offset, 16u);
  EXPECT_EQ(cls->df.blockSize, 24u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(cls->df.fields[i].count, 1u);
    EXPECT_EQ(cls->df.fields[i].name, nullptr);
  }
  KLEffectClassFree(cls);
}

TEST_F(EffectTest, DamagedClassChunksGiveNull)
{
  const std::vector<uint8_t> good = classChunk("Name", "Sign", {{3, "a"}});
  auto truncated = good;
  truncated.resize(good.size() - 3);
  auto pastEnd = good;  // the Name part claims more than the class holds
  // Byte 8 is the low byte of the Name part's size, after the 6-byte class header and the part's
  // 2-byte id. It goes from 11 to 200.
  pastEnd[8] = 200;
  Bytes oldHuge;
  // Claims 0x40000000 fields but brings one record of 6 bytes, so the count must be held against
  // the data that is there.
  oldHuge.u32(0).u32(0).u32(0x40000000).u32(0).u16(3);
  Bytes formTooBig;  // form chunk claims more than its wrapper
  formTooBig.u32(0).raw(formChunk({{3, "a"}}));
  // Byte 6 follows the 32-bit word and the form's id, so it is the low byte of the form's size.
  // That goes from 32 to 100, though the wrapper holds only 36 bytes of data.
  formTooBig.b[6] = 100;
  struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"truncated", truncated},
      {"part past the class", pastEnd},
      {"header only", Bytes().chunk(0xCF02, {}).b},
      {"size below a header", {0x02, 0xCF, 3, 0, 0, 0}},
      {"texts without a form", Bytes().chunk(0xCF02, Bytes().text(0xCF04, "N").text(0xCF05, "S").b).b},
      {"no sign", Bytes().chunk(0xCF02, Bytes().text(0xCF04, "N").chunk(0xCF2F, Bytes().u32(0).raw(formChunk({})).b).b).b},
      {"empty name chunk", Bytes().chunk(0xCF02, Bytes().chunk(0xCF04, {}).text(0xCF05, "S").b).b},
      {"old form count beyond the chunk",
       Bytes().chunk(0xCF02, Bytes().text(0xCF04, "N").text(0xCF05, "S").chunk(0xCF08, oldHuge.b).b).b},
      {"form larger than its wrapper",
       Bytes().chunk(0xCF02, Bytes().text(0xCF04, "N").text(0xCF05, "S").chunk(0xCF2F, formTooBig.b).b).b},
      {"empty file", {}},
  };
  // Well-formed chunks are refused as well if the Name, the Sign or the form is absent; the reader
  // returns no half-filled class.
  for (const auto& c : cases) EXPECT_EQ(readClass(c.bytes), nullptr) << c.what;
}

TEST_F(EffectTest, UsedClassListNamesClassesOfNestedGroups)
{
  KLEffectClass* a = registeredClass("used-a");
  KLEffectClass* b = registeredClass("used-b");
  KLEffectClass* c = registeredClass("used-c");
  KLEffectClass* unused = registeredClass("used-none");
  // Marking has to reset old marks first, or this class would be written although no clip uses it.
  unused->used = 1;  // stale mark from an earlier write

  KLProject* p = KLProjectNew();
  KLTrack* t1 = KLProjectAddTrack(p);
  KLTrack* t2 = KLProjectAddTrack(p);
  place(a, t1, 0, 1);
  place(b, t1, 1, 2);
  place(a, t2, 0, 1);
  KLProject* inner;
  // The group brings a project of its own, so c can be found only by going down into it.
  group(t2, 2, 3, &inner);
  place(c, KLProjectAddTrack(inner), 0, 1);

  // The result counts clips and not classes: a twice, b and c once each. The group itself is not
  // counted, and the superclip class stays unmarked.
  EXPECT_EQ(KLProjectMarkUsedClasses(p), 4);
  EXPECT_EQ(a->used, 1);
  EXPECT_EQ(b->used, 1);
  EXPECT_EQ(c->used, 1);
  EXPECT_EQ(unused->used, 0);
  EXPECT_EQ(KLSuperclipClass()->used, 0);

  std::vector<uint8_t> written;
  // The writer gets no project and goes by the used marks, so KLProjectMarkUsedClasses must run
  // before it.
  ASSERT_TRUE(ChunkSizePassMatches([](FILE* f) { return KLEffectListWrite(f); }, &written));
  // Registry order: the newest Sign first.
  Bytes expected;
  Bytes list;
  // The classes were registered as a, b, c and so stand in the registry as c, b, a. Class a is
  // written once though two clips use it.
  list.raw(classChunk("Test/used-c", "used-c", {})).raw(classChunk("Test/used-b", "used-b", {}))
      .raw(classChunk("Test/used-a", "used-a", {}));
  expected.chunk(0xCF01, list.b);
  EXPECT_EQ(written, expected.b);
  KLProjectFree(p);
}

TEST_F(EffectTest, GroupsWithoutClipsWriteAnEmptyList)
{
  KLProject* p = KLProjectNew();
  KLTrack* t = KLProjectAddTrack(p);
  group(t, 0, 1);
  group(t, 1, 2);
  // Groups alone count as no clips. The call also has to clear the marks of earlier writes, since
  // the registry may still hold their classes.
  EXPECT_EQ(KLProjectMarkUsedClasses(p), 0);
  std::vector<uint8_t> written;
  ASSERT_TRUE(ChunkSizePassMatches([](FILE* f) { return KLEffectListWrite(f); }, &written));
  // An empty list is still written, as a bare header of size 6.
  EXPECT_EQ(written, (std::vector<uint8_t>{0x01, 0xCF, 6, 0, 0, 0}));
  KLProjectFree(p);
}

TEST_F(EffectTest, MergeAddsPlaceholdersOnceAndKeepsKnownClasses)
{
  const std::string known_ = "merge-known" + tavRunTag(), missing_ = "merge-missing" + tavRunTag();
  KLEffectClass* known = registeredClass(known_);
  // The registered class gets one field named "level". The list below repeats it exactly once and
  // once with a capital letter, which counts as another form.
  KLDataFormAddField(&known->df, 3, "level", 1);

  Bytes list;
  list.raw(classChunk("Test/" + known_, known_, {{3, "level"}}))   // same form: dropped
      .raw(classChunk("Missing/Plugin", missing_, {{15, "speed"}}))  // unknown Sign
      .raw(classChunk("Test/" + known_, known_, {{3, "Level"}}))   // form changed
      .chunk(0x7777, {9, 9});                                               // other parts skipped
  const std::vector<uint8_t> file = Bytes().chunk(0xCF01, list.b).b;

  KLProject* p = KLProjectNew();
  const int before = registryLength();
  WithChunkFile(file, [&](FILE* f) { EXPECT_EQ(KLEffectListRead(p, f), 1); });
  // Of the three classes read, the identical one is dropped, so two are added.
  EXPECT_EQ(registryLength(), before + 2);
  EXPECT_STREQ(p->errorText, "");

  KLEffectClass* missing = KLEffectFind(missing_.c_str(), nullptr);
  ASSERT_NE(missing, nullptr);
  // A placeholder is inactive, so the walk over active classes passes it by, but a lookup by Sign
  // still finds it.
  EXPECT_EQ(missing->active, 0);
  EXPECT_EQ(missing->declared, 0);
  EXPECT_EQ(missing->Version, 0);
  EXPECT_STREQ(missing->Name, "Missing/Plugin");
  ASSERT_EQ(missing->df.fieldCount, 1u);
  EXPECT_STREQ(missing->df.fields[0].name, "speed");
  // Placeholders go to the head; the known class stays the active one.
  EXPECT_EQ(entriesOf(known_), (std::vector<std::string>{"Test/" + known_ + ":0", "Test/" + known_ + ":1"}));
  // KLEffectFind returns the first entry of a Sign, active or not, which here is the placeholder
  // with "Level".
  EXPECT_EQ(KLEffectFind(known_.c_str(), nullptr)->df.fields[0].name, std::string("Level"));

  // Loading the same project again brings in nothing new.
  WithChunkFile(file, [&](FILE* f) { EXPECT_EQ(KLEffectListRead(p, f), 1); });
  // The comparison has to look at all entries of a Sign. "level" matches the known class although
  // the placeholder with "Level" stands before it.
  EXPECT_EQ(registryLength(), before + 2);
  KLProjectFree(p);
}

TEST_F(EffectTest, MergeReportsDamageAndGoesOn)
{
  auto broken = classChunk("B", "merge-broken", {});
  broken.resize(12);  // Name chunk cut short but class size kept
  // The class size now agrees with its 12 bytes, so the list reader can step on to the next class.
  // Inside, only the header of the Name chunk is left, and it claims 8 bytes.
  broken[2] = 12;
  Bytes list;
  list.raw(broken).raw(classChunk("G", "merge-after-damage", {}));
  KLProject* p = KLProjectNew();
  // One damaged class does not fail the list: the result is still 1 and the damage is told through
  // errorText.
  WithChunkFile(Bytes().chunk(0xCF01, list.b).b, [&](FILE* f) { EXPECT_EQ(KLEffectListRead(p, f), 1); });
  EXPECT_STREQ(p->errorText, "Read error");
  EXPECT_NE(KLEffectFind("merge-after-damage", nullptr), nullptr);
  EXPECT_EQ(KLEffectFind("merge-broken", nullptr), nullptr);

  // A list whose header cannot be read fails as a whole.
  KLProjectSetError(p, nullptr);
  // Three bytes are less than a chunk header, so the result is 0. The error text was cleared just
  // before, so the message must come from this read.
  WithChunkFile({0x01, 0xCF, 6}, [&](FILE* f) { EXPECT_EQ(KLEffectListRead(p, f), 0); });
  EXPECT_STREQ(p->errorText, "Read error");
  KLProjectFree(p);
}

TEST_F(EffectTest, RegistrationWhileOtherThreadsLookUp)
{
  // Atomic because one thread writes it while the other reads it.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      // The body is empty because the walk itself is the test: it follows next pointers while
      // entries are being inserted. No registered class is freed in the meantime.
      for (KLEffectClass* e = KLEffectNextActive(nullptr); e; e = KLEffectNextActive(e)) {
      }
      // Only 0 to 49 are used as endings, so this Sign is never found and the lookup has to go
      // through the whole registry.
      KLEffectFind("threaded-199", nullptr);
    }
  });
  for (int i = 0; i < 200; ++i) {
    KLEffectClass* cls = makeClass("threaded-" + std::to_string(i % 50));
    // Rising versions move the active flag with each registration of a Sign: "threaded-7" gets 7,
    // 57, 107 and at last 157.
    cls->Version = i;
    KLEffectRegister(cls);
  }
  // Must come before the join, which would otherwise wait forever for the reader's loop.
  stop = true;
  reader.join();
  // The highest version of each Sign is the one active entry.
  for (int s = 0; s < 50; ++s) {
    // The last round registers i from 150 to 199, so Sign s ends with version 150 + s. A count
    // other than 1 would mean a flag was lost or not taken from the older entry.
    int active = 0;
    for (KLEffectClass* e = KLEffectFirst(); e; e = e->next)
      if (e->Sign && std::string(e->Sign) == "threaded-" + std::to_string(s) && e->active) {
        ++active;
        EXPECT_EQ(e->Version, 150 + s);
      }
    EXPECT_EQ(active, 1);
  }
}
