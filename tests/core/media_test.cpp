// Media descriptors: streams, property keys and the media chunks.
#include "klchunk.h"
#include "klcore.h"
#include "klformats.h"
#include "klmedia.h"

#include "chunkcheck.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Every test starts from a zeroed descriptor, since gtest builds a new fixture for each one. The
// helpers go through KLMediaAttr(media, stream, set, key, text, real, int, entry): the third
// argument is 0 to read and 1 to write, and the pointer that is not null picks the value group.
// They expect a return of 1, so refused keys must be tested by calling KLMediaAttr directly.
struct Media : ::testing::Test {
  KLMedia m{};
  // Shared by getText and setText, so each call overwrites what the one before left here.
  char text[KL_PATH_MAX] = "";

  void SetUp() override
  {
    // The folder of the program path, /opt/tav/bin, is what <hostdir> expands to in PathParts, and
    // the test home is what <homedir> expands to.
    KLCoreSetPaths("tavapp", "/opt/tav/bin/tavapp", tavTestHome().c_str());
  }
  // Copies without a length check, so p must fit m.path with its terminating zero.
  void path(const char* p) { std::strcpy(m.path, p); }
  std::string getText(const char* key, int stream = 0)
  {
    // Emptied first, so a call that writes nothing gives "" and not the text of an earlier key.
    text[0] = 0;
    EXPECT_EQ(KLMediaAttr(&m, stream, 0, key, text, nullptr, nullptr), 1) << key;
    return text;
  }
  void setText(const char* key, const char* value)
  {
    std::strcpy(text, value);
    EXPECT_EQ(KLMediaAttr(&m, 0, 1, key, text, nullptr, nullptr), 1) << key;
  }
  int32_t getInt(const char* key, int stream = 0)
  {
    // A value no test expects: a key that is accepted but leaves the number unwritten shows up as
    // -777.
    int32_t v = -777;
    EXPECT_EQ(KLMediaAttr(&m, stream, 0, key, nullptr, nullptr, &v), 1) << key;
    return v;
  }
  void setInt(const char* key, int32_t v, int stream = 0)
  {
    EXPECT_EQ(KLMediaAttr(&m, stream, 1, key, nullptr, nullptr, &v), 1) << key;
  }
  void setReal(const char* key, double v, int stream = 0)
  {
    EXPECT_EQ(KLMediaAttr(&m, stream, 1, key, nullptr, &v, nullptr), 1) << key;
  }
  double getReal(const char* key, int stream = 0)
  {
    double v = -777;
    EXPECT_EQ(KLMediaAttr(&m, stream, 0, key, nullptr, &v, nullptr), 1) << key;
    return v;
  }
  // Makes m an image sequence. A digit count of 0 would make it a plain file again, whatever the
  // range says.
  void sequence(const char* p, int digits, int from, int to, int current)
  {
    path(p);
    m.digits = digits;
    m.sqfrom = from;
    m.sqto = to;
    m.sqcurrent = current;
  }
};

// Runs both passes of KLMediaWrite: with a null file it returns the size in bytes, with a real one
// it writes and returns 1. The write pass may change m, because a descriptor with an entry gets
// that entry's sign copied into its format text.
std::vector<uint8_t> bytesOf(KLMedia* m)
{
  std::vector<uint8_t> out;
  // The header of this chunk declares only itself, so the helper's header
  // check does not apply; compare the passes here.
  uint32_t announced = KLMediaWrite(nullptr, m);
  FILE* f = tmpfile();
  EXPECT_EQ(KLMediaWrite(f, m), 1u);
  long end = ftell(f);
  EXPECT_EQ(long(announced), end);
  out.resize(size_t(end));
  // Going from writing to reading on one stream needs a repositioning call in between.
  rewind(f);
  EXPECT_EQ(fread(out.data(), 1, out.size(), f), out.size());
  fclose(f);
  return out;
}

// Overwrites four bytes in place, low byte first: 1566 (0x61E) becomes 1E 06 00 00. The vector
// must already reach at + 3.
void putU32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

} // namespace

TEST_F(Media, SequenceNames)
{
  // Four digits pad the range to 0001 and 0120 and the current image 17 to 0017. Only fullfname
  // inserts the image number; p/n.e gives the stored path.
  sequence("c:/seq/pic.tga", 4, 1, 120, 17);
  EXPECT_EQ(getText("sqname"), "pic[0001,0120]");
  EXPECT_EQ(getText("SQNAME.fext"), "pic[0001,0120].tga");
  EXPECT_EQ(getText("fullfname"), "c:/seq/pic0017.tga");
  EXPECT_EQ(getText("p/n.e"), "c:/seq/pic.tga");
  // Setting a sequence name changes nothing but is recognised.
  setText("sqname", "other");
  EXPECT_STREQ(m.path, "c:/seq/pic.tga");

  // Not a sequence: the plain name.
  m.digits = 0;
  EXPECT_EQ(getText("sqname"), "pic");
  EXPECT_EQ(getText("fullfname"), "c:/seq/pic.tga");

  // A digit count from a damaged file is clamped, never used as a format.
  m.digits = 100000;
  // The clamp is at ten digits, as the padded numbers show.
  EXPECT_EQ(getText("sqname"), "pic[0000000001,0000000120]");
  EXPECT_EQ(getText("fullfname"), "c:/seq/pic0000000017.tga");
}

TEST_F(Media, PathParts)
{
  path("c:/a/x.avi");
  setText("fname.fext", "b.png");
  EXPECT_STREQ(m.path, "c:/a/b.png");
  EXPECT_EQ(getText("fpath"), "c:/a");
  EXPECT_EQ(getText("fname"), "b");
  EXPECT_EQ(getText("fext"), "png");
  EXPECT_EQ(getText("fpath/fname"), "c:/a/b");
  EXPECT_EQ(getText("fname.fext"), "b.png");
  setText("fpath", "/video");
  EXPECT_STREQ(m.path, "/video/b.png");
  setText("fname", "clip");
  EXPECT_STREQ(m.path, "/video/clip.png");
  setText("fext", "avi");
  EXPECT_STREQ(m.path, "/video/clip.avi");
  setText("fpath/fname", "/other/take");
  EXPECT_STREQ(m.path, "/other/take.avi"); // the extension is kept

  char ext[KL_PATH_MAX];
  EXPECT_STREQ(KLMediaExt(&m, ext), "avi");
  path("/no/extension");
  EXPECT_STREQ(KLMediaExt(&m, ext), "");

  // Placeholders stay in the stored path and are expanded when p/n.e or fullfname is read, so a
  // stored path can be moved to another home or program folder.
  path("<homedir>/media/a.avi");
  EXPECT_EQ(getText("p/n.e"), tavTestHome() + "/media/a.avi");
  setText("p/n.e", "<hostdir>/b.avi");
  EXPECT_STREQ(m.path, "<hostdir>/b.avi"); // stored unchanged
  EXPECT_EQ(getText("fullfname"), "/opt/tav/bin/b.avi");
}

TEST_F(Media, TimesAndTimeBase)
{
  KLMediaAddStream(&m, KL_STREAM_VIDEO);
  sequence("/s/f.png", 3, 1, 100, 51);
  // Setting the time base of a sequence recomputes its times. Images 1 to 100 last 100 / 25 = 4 s,
  // and image 51 has 50 images before it, so t1 is 50 / 25 = 2 s.
  setReal("timebase", 25);
  EXPECT_EQ(m.end, 4.0);
  EXPECT_EQ(m.t2, 4.0);
  EXPECT_EQ(m.t1, 2.0);
  EXPECT_EQ(m.start, 0.0);
  EXPECT_EQ(m.t0, 0.0);
  EXPECT_EQ(getReal("timebase"), 25);
  // The integer form recomputes as well: 100 / 50 = 2 s.
  setInt("timebase", 50);
  EXPECT_EQ(m.t2, 2.0);
  // A zero time base would divide by zero: the times stay.
  setReal("timebase", 0);
  EXPECT_EQ(m.t2, 2.0);
  EXPECT_EQ(m.t1, 1.0);

  m.digits = 0;
  setReal("timebase", 29.97);
  // Reading a real time base as an integer drops the fraction, 29.97 to 29.
  EXPECT_EQ(getInt("timebase"), 29);
  EXPECT_EQ(m.t2, 2.0); // not a sequence: times untouched
  setReal("T1", 1.5);
  setReal("start", -1);
  EXPECT_EQ(getReal("t1"), 1.5);
  EXPECT_EQ(getReal("START"), -1);
  setReal("aspect", 1.0925);
  EXPECT_EQ(m.stream[0].aspect, 1.0925);
}

TEST_F(Media, StreamProperties)
{
  KLMediaAddStream(&m, KL_STREAM_VIDEO);
  KLMediaAddStream(&m, KL_STREAM_AUDIO);
  // bitspc and bps are two views of one number, in bits and in whole bytes: 12 bits read as 12 / 8
  // = 1 byte, and 3 bytes read back as 24 bits.
  setInt("bitspc", 12, 1);
  EXPECT_EQ(getInt("bps", 1), 1);
  setInt("bps", 3, 1);
  EXPECT_EQ(getInt("bitspc", 1), 24);
  setInt("channels", 2, 1);
  setInt("rate", 48000, 1);
  // A sound stream keeps its sample rate in the width field, so both keys reach the same number.
  EXPECT_EQ(getInt("width", 1), 48000);
  EXPECT_EQ(m.stream[1].base.audio.channels, 2);
  setInt("width", 720);
  setInt("height", 576);
  setInt("depth", 32);
  setInt("fields", 2);
  EXPECT_EQ(m.stream[0].height, 576);
  EXPECT_EQ(getInt("fields"), 2);
  // Only the word 1 says the rate varies: an old record's stray word does not.
  EXPECT_EQ(getInt("variablerate"), 0);
  setInt("variablerate", 5);
  EXPECT_EQ(m.stream[0].variableRate, 1);
  m.stream[0].variableRate = 7;
  EXPECT_EQ(getInt("variablerate"), 0);

  EXPECT_EQ(getInt("streams"), 2);
  // The count cannot be set by key: the call is accepted and changes nothing.
  setInt("streams", 9);
  EXPECT_EQ(m.streams, 2);
  setInt("streamtype", KL_STREAM_GEOMETRY, 2);
  EXPECT_EQ(m.streams, 2); // index 2 is not above the count
  EXPECT_EQ(m.flags, uint32_t(KL_STREAM_VIDEO | KL_STREAM_AUDIO | KL_STREAM_GEOMETRY));
  setInt("sqto", 5, 3);
  EXPECT_EQ(m.streams, 3); // raised to the index, not index + 1
  EXPECT_EQ(getInt("sqto"), 5);

  int32_t v = 0;
  double d = 0;
  // Valid indexes are 0 to 3, one for each stream slot. A refused index must also leave the count
  // alone, which the check after the loop confirms.
  for (int bad : {-1, 4, 1000}) {
    EXPECT_EQ(KLMediaAttr(&m, bad, 1, "width", text, &d, &v), 0) << bad;
    EXPECT_EQ(KLMediaAttr(&m, bad, 0, "format", text, &d, &v), 0) << bad;
  }
  EXPECT_EQ(m.streams, 3);
  EXPECT_EQ(KLMediaAttr(&m, 0, 0, "nosuchkey", text, &d, &v), 0);
  EXPECT_EQ(KLMediaAttr(&m, 0, 0, "width", text, nullptr, nullptr), 0); // wrong group

  // The format reference travels only through the pointer argument.
  KLInputFormatEntry* e = reinterpret_cast<KLInputFormatEntry*>(&m);
  EXPECT_EQ(KLMediaAttr(&m, 0, 0, "iformat", nullptr, nullptr, &v), 0);
  EXPECT_EQ(KLMediaAttr(&m, 0, 1, "iformat", nullptr, nullptr, nullptr, &e), 1);
  KLInputFormatEntry* got = nullptr;
  EXPECT_EQ(KLMediaAttr(&m, 0, 0, "IFORMAT", nullptr, nullptr, nullptr, &got), 1);
  EXPECT_EQ(got, e);
  m.entry = nullptr;
}

TEST_F(Media, FormatTextEndsAfter128Characters)
{
  std::string sign(200, 'S');
  setText("format", sign.c_str());
  EXPECT_EQ(getText("format"), std::string(128, 'S'));
}

TEST_F(Media, CreateAddFindDiffer)
{
  // 0x1F asks for the five types 1, 2, 4, 8 and 16, but there are four slots. They fill in the
  // order 1, 2, 8, 4, so a slot index cannot be worked out from the type's bit and must come from
  // KLMediaFindStream.
  KLMedia* all = KLMediaCreate(0x1F);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->stream[0].type, 1);
  EXPECT_EQ(all->stream[1].type, 2);
  EXPECT_EQ(all->stream[2].type, 8);
  EXPECT_EQ(all->stream[3].type, 4);
  EXPECT_EQ(all->streams, 4);
  EXPECT_EQ(all->flags, 0xFu); // no slot left for 16
  EXPECT_EQ(KLMediaAddStream(all, 16), -1);
  EXPECT_EQ(KLMediaFindStream(all, 4), 3);
  all->streams = 2;
  // Slot 3 still holds type 4, but the search stops at the count.
  EXPECT_EQ(KLMediaFindStream(all, 4), -1); // beyond the streams in use
  // A freed middle slot is taken again; the count stays.
  all->stream[1].type = 0;
  EXPECT_EQ(KLMediaAddStream(all, 16), 1);
  EXPECT_EQ(all->streams, 2);

  // With a null destination the copy is newly allocated, and the caller frees it with KLSafeFree.
  KLMedia* copy = KLMediaCopy(nullptr, all);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, all, sizeof *copy), 0);
  std::strcpy(all->path, "/Video/A.AVI");
  std::strcpy(copy->path, "/video/a.avi");
  // Paths that differ only in upper and lower case count as the same.
  EXPECT_EQ(KLMediaDiffers(all, copy), 0);
  copy->path[1] = 'x';
  EXPECT_EQ(KLMediaDiffers(all, copy), 1);
  std::strcpy(copy->path, all->path);
  all->digits = copy->digits = 4;
  copy->sqto = 9;
  EXPECT_EQ(KLMediaDiffers(all, copy), 1);
  copy->sqto = all->sqto;
  copy->sqcurrent = 77; // the current image does not matter
  EXPECT_EQ(KLMediaDiffers(all, copy), 0);
  KLMediaClear(copy);
  EXPECT_EQ(copy->streams, 0);
  EXPECT_EQ(KLSafeFree(all), nullptr);
  KLSafeFree(copy);
  EXPECT_EQ(KLSafeFree(nullptr), nullptr);
}

TEST_F(Media, ChunkRoundTripFollowedByOtherChunks)
{
  KLMedia* src = KLMediaCreate(KL_STREAM_VIDEO | KL_STREAM_AUDIO);
  std::strcpy(src->path, "<homedir>/seq/pic.tga");
  src->value = 0xA1B2C3D4;
  std::strcpy(src->text, "kept");
  std::strcpy(src->format, "Test, tga");
  for (int i = 0; i < 16; ++i) src->kept[i] = uint8_t(i * 7);
  src->start = 0.5;
  src->end = 4;
  src->t0 = 1;
  src->t1 = 2;
  src->t2 = 3;
  src->sqcurrent = 51;
  src->sqfrom = 1;
  src->sqto = 100;
  src->digits = 4;
  std::strcpy(src->stream[0].text, "video text");
  src->stream[0].base.timeBase = 25;
  src->stream[0].width = 720;
  src->stream[0].height = 576;
  src->stream[0].depth = 32;
  src->stream[0].aspect = 1.0925;
  src->stream[0].fields = 2;
  src->stream[0].variableRate = 1;
  src->stream[1].base.audio.bits = 16;
  src->stream[1].base.audio.channels = 2;
  src->stream[1].width = 48000;

  // 90 + three strings + two streams of 44 + their strings
  const uint32_t expected = 90 + (7 + 21) + (7 + 4) + (7 + 9) + (44 + 7 + 10) + (44 + 7);
  std::vector<uint8_t> bytes = bytesOf(src);
  ASSERT_EQ(bytes.size(), expected);
  // The id 0xCF47, low byte first, then a size of 6 that covers the head alone, then the id of the
  // path's string chunk. As the size does not span the contents, a reader cannot use it to skip
  // the descriptor.
  const uint8_t head[] = {0x47, 0xCF, 6, 0, 0, 0, 0x04, 0xEF};
  EXPECT_EQ(std::memcmp(bytes.data(), head, sizeof head), 0);

  // Two descriptors in a row and a further chunk: each is read whole.
  std::vector<uint8_t> file = bytes;
  file.insert(file.end(), bytes.begin(), bytes.end());
  const uint8_t tail[] = {0x04, 0xEF, 8, 0, 0, 0, 'x', 0};
  file.insert(file.end(), tail, tail + sizeof tail);
  WithChunkFile(file, [&](FILE* f) {
    KLMedia* a = KLMediaRead(f, nullptr);
    ASSERT_NE(a, nullptr);
    // The reader must stop exactly behind the last stream, or the second descriptor and the string
    // chunk after it would be read from the wrong place.
    EXPECT_EQ(ftell(f), long(expected));
    KLMedia b;
    ASSERT_EQ(KLMediaRead(f, &b), &b);
    EXPECT_EQ(KLChunkPeek(f), KL_CHUNK_STRING);
    for (const KLMedia* r : {static_cast<const KLMedia*>(a), static_cast<const KLMedia*>(&b)}) {
      // Compares the whole struct, so a new field that is not written and read back fails here
      // once src gives it a value other than zero.
      EXPECT_EQ(std::memcmp(r, src, sizeof *r), 0);
      EXPECT_EQ(r->entry, nullptr); // no such format registered
    }
    KLSafeFree(a);
  });
  KLSafeFree(src);
}

TEST_F(Media, ChunkTakesTheSignOfTheFormatEntry)
{
  const std::string sign = "Media test, registered" + tavRunTag();
  KLInputFormatEntry* e = KLInputFormatNew(sign.c_str());
  ASSERT_EQ(KLInputFormatRegister(e), 1);
  KLMedia* m = KLMediaCreate(KL_STREAM_VIDEO);
  std::strcpy(m->format, "stale");
  m->entry = e;
  // The size pass already counts the entry's sign and not the five characters of "stale";
  // otherwise the announced size would not match the bytes written.
  EXPECT_EQ(KLMediaWrite(nullptr, m), 90u + 7 + 7 + (7 + sign.size()) + 44 + 7); // empty texts: 7
  EXPECT_STREQ(m->format, "stale"); // the size pass changes nothing
  std::vector<uint8_t> bytes = bytesOf(m);
  EXPECT_EQ(std::string(m->format), sign);
  WithChunkFile(bytes, [&](FILE* f) {
    KLMedia back;
    ASSERT_NE(KLMediaRead(f, &back), nullptr);
    // The file holds only the sign; the reader finds the entry by looking that sign up among the
    // registered formats.
    EXPECT_EQ(back.entry, e);
    EXPECT_EQ(std::string(back.format), sign);
  });
  KLSafeFree(m);
}

TEST_F(Media, LongTextsAreCutAndPassedOver)
{
  KLMedia* m = KLMediaCreate(KL_STREAM_VIDEO);
  std::vector<uint8_t> bytes = bytesOf(m);
  // Replace the empty path's chunk (7 bytes at offset 6) by a 500-character text.
  std::vector<uint8_t> longPath = {0x04, 0xEF, 0, 0, 0, 0};
  longPath.insert(longPath.end(), 500, 'p');
  longPath.push_back(0);
  // The chunk size counts its own head: 6 + 500 + 1 = 507.
  putU32(longPath, 2, uint32_t(longPath.size()));
  bytes.erase(bytes.begin() + 6, bytes.begin() + 13);
  bytes.insert(bytes.begin() + 6, longPath.begin(), longPath.end());
  WithChunkFile(bytes, [&](FILE* f) {
    KLMedia back;
    ASSERT_NE(KLMediaRead(f, &back), nullptr);
    // The path keeps 383 characters and a zero. The intact stream below shows that the other 117
    // were passed over and not taken for the next field.
    EXPECT_EQ(std::string(back.path), std::string(383, 'p'));
    EXPECT_EQ(back.streams, 1);
    EXPECT_EQ(back.stream[0].type, KL_STREAM_VIDEO);
  });
  KLSafeFree(m);
}

TEST_F(Media, DamagedChunksFailAsAWhole)
{
  KLMedia* m = KLMediaCreate(KL_STREAM_VIDEO);
  std::strcpy(m->path, "/a.avi");
  const std::vector<uint8_t> good = bytesOf(m);
  // 6 for the head, 13 for the path chunk (7 + 6 characters of "/a.avi"), then 4 + 7 + 7 + 16 + 4,
  // which gives 57. The assertion below catches a changed layout before the cases damage the wrong
  // field.
  const size_t countAt = 6 + 13 + 4 + 7 + 7 + 16 + 4; // stream count field
  ASSERT_EQ(good[countAt], 1);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  {
    auto b = good;
    b.resize(b.size() - 1);
    cases.push_back({"short", b});
  }
  {
    auto b = good;
    // One more than the four stream slots.
    putU32(b, countAt, 5);
    cases.push_back({"five streams", b});
  }
  {
    auto b = good;
    b[0] = 0x48;
    cases.push_back({"other id", b});
  }
  {
    auto b = good;
    // Offset 8 is the size field of the path chunk, which starts at 6 with a two-byte id.
    putU32(b, 8, 0x7FFFFFFF); // path chunk size beyond the file
    cases.push_back({"huge string", b});
  }
  {
    auto b = good;
    b[7] = 0xEE; // not a string chunk
    cases.push_back({"no string chunk", b});
  }
  for (const Case& c : cases) {
    WithChunkFile(c.bytes, [&](FILE* f) {
      KLMedia given;
      // Filled with a pattern, so the zeros expected after the failure can only come from the
      // reader.
      std::memset(&given, 0x55, sizeof given);
      EXPECT_EQ(KLMediaRead(f, &given), nullptr) << c.what;
      KLMedia zero{};
      EXPECT_EQ(std::memcmp(&given, &zero, sizeof zero), 0) << c.what; // left cleared
      rewind(f);
      EXPECT_EQ(KLMediaRead(f, nullptr), nullptr) << c.what;
    });
  }
  KLSafeFree(m);
}

// The old chunk, id 0xCF45, is one fixed record of 1560 bytes behind the 6-byte head: 856 bytes
// for the descriptor and four streams of 176 bytes each. The offsets below count from the start of
// the record, hence the 6 added for putU32.
TEST_F(Media, OldChunkIsReadFieldByField)
{
  const std::string sign = "Old media sign" + tavRunTag();
  KLInputFormatEntry* e = KLInputFormatNew(sign.c_str());
  ASSERT_EQ(KLInputFormatRegister(e), 1);
  std::vector<uint8_t> b(6 + 1560, 0);
  b[0] = 0x45;
  b[1] = 0xCF;
  putU32(b, 2, 6 + 1560);
  uint8_t* r = b.data() + 6;
  // All 384 bytes are set with no closing zero, so the reader has to cut the path to 383
  // characters itself.
  std::memset(r, 'p', 384); // an unterminated path
  std::memcpy(r + 516, sign.data(), sign.size());
  // The entry expected below must therefore come from the sign at offset 516.
  std::memset(r + 772, 0xAB, 4); // the old run-time reference: never taken
  putU32(b, 6 + 792, 3);
  putU32(b, 6 + 796, 2);
  double start = 1.25;
  std::memcpy(r + 800, &start, 8);
  putU32(b, 6 + 848, 120);
  putU32(b, 6 + 856, 1);
  double tb = 29.97;
  std::memcpy(r + 856 + 136, &tb, 8);
  putU32(b, 6 + 856 + 144, 640);
  putU32(b, 6 + 856 + 176, 2);
  // Offset 136 of a stream holds the time base for video but the bits and channels for sound, so
  // the reader must choose by the stream's type.
  putU32(b, 6 + 856 + 176 + 136, 16);
  putU32(b, 6 + 856 + 176 + 140, 2);
  WithChunkFile(b, [&](FILE* f) {
    KLMedia* m = KLMediaRead(f, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::strlen(m->path), 383u);
    EXPECT_EQ(std::string(m->format), sign);
    EXPECT_EQ(m->entry, e);
    EXPECT_EQ(m->flags, 3u);
    EXPECT_EQ(m->streams, 2);
    EXPECT_EQ(m->start, 1.25);
    EXPECT_EQ(m->sqto, 120);
    EXPECT_EQ(m->stream[0].base.timeBase, 29.97);
    EXPECT_EQ(m->stream[0].width, 640);
    EXPECT_EQ(m->stream[1].base.audio.bits, 16);
    EXPECT_EQ(m->stream[1].base.audio.channels, 2);
    KLSafeFree(m);
  });
  // Everything else in the record stays valid, so the refusal comes from the count of 7 alone,
  // which exceeds the four slots.
  putU32(b, 6 + 796, 7);
  WithChunkFile(b, [&](FILE* f) { EXPECT_EQ(KLMediaRead(f, nullptr), nullptr); });
}
