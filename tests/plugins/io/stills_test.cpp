// kpx.io-stills: its declaration over a format table, sequence member names,
// bitmap types, error texts, and files made by ffmpeg read through the module
// (as the program loaded it) pixel for pixel, directly and as clips rendered
// by the render engine.
#include "iofixture.h"

#include "stills.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QImageReader>

#include "host/klsvc_picsound.h"

using namespace iot;

namespace {

// The lines a declaration sends, through a table that only records.
std::vector<std::string> g_lines;
// Keeps the text and answers 1 without running it, so a declaration can be checked as plain
// strings in the order it was sent.
int record(KLInstance*, void*, const char* text)
{
  g_lines.push_back(text);
  return 1;
}

// Clears the shared list first, so each call returns only its own lines: those of the input
// format, then those of the outputs, in the order the two calls below run.
std::vector<std::string> declared(const std::vector<klstill::FormatInfo>& table)
{
  g_lines.clear();
  // The braces leave every other service null. The declaration can therefore reach the host only
  // through KLExecScriptIn; a call to any other service from it would crash this test.
  KLHostServices host{};
  host.KLExecScriptIn = record;
  KLInstance inst{};
  inst.Services = &host;
  klstills::DeclareInput(&inst, table);
  klstills::DeclareOutputs(&inst, table);
  return g_lines;
}

// The index is given apart from the position in the table, because it shows up in the sign of an
// output: 12 becomes "012".
klstill::FormatInfo fmt(int index, const char* name, const char* description, uint32_t status,
                        std::vector<std::string> exts)
{
  klstill::FormatInfo f;
  f.index = index;
  f.name = name;
  f.description = description;
  f.status = status;
  f.exts = std::move(exts);
  return f;
}

// The module's input format as the program registered it.
KLInputFormatEntry* stills() { return inputFormat("KL_GFL Universal Loader"); }

// One picture of a file through the registered callbacks: Probe, open, frame.
struct Read {
  std::string error;
  KLPicture* pic = nullptr;
  int depth = 0, width = 0, height = 0;
  // Owns the picture. The struct is handed round in a unique_ptr, since a copy would free the same
  // picture twice.
  ~Read()
  {
    if (pic) klsvc::KLPicFree(pic);
  }
};

// Reads the picture at t seconds. With digits 0 the file is a plain still; otherwise its name must
// end in that many digits and a three-letter extension, and it is opened as a sequence that starts
// at number first. On failure pic stays null and error holds the instance's text, which is empty
// if the format is not registered.
std::unique_ptr<Read> readStill(const std::string& file, double t = 0, int digits = 0, int first = 0)
{
  auto r = std::make_unique<Read>();
  KLInputFormatEntry* e = stills();
  if (!e) return r;
  Media m(file);
  Instance inst;
  if (!e->Probe(inst, m.m)) {
    r->error = inst.error();
    return r;
  }
  // A third argument of 0 reads an attribute and 1 writes it. These are read between Probe and
  // open, so the size is known even when no picture follows; the test with the oversized header
  // relies on that.
  KLMediaAttr(m.m, 0, 0, "depth", nullptr, nullptr, &r->depth);
  KLMediaAttr(m.m, 0, 0, "width", nullptr, nullptr, &r->width);
  KLMediaAttr(m.m, 0, 0, "height", nullptr, nullptr, &r->height);
  // The 4 is the length of an extension with its dot. For "gap_001.png" and 3 digits the stem
  // becomes "gap_.png", which is the form a sequence record holds: the number is left out and its
  // width is stored apart.
  if (digits) {
    // The host's sequence: the stem and extension, the first number.
    const std::string stem = file.substr(0, file.size() - 4 - size_t(digits)) + file.substr(file.size() - 4);
    char p[KL_PATH_MAX];
    std::snprintf(p, sizeof p, "%s", stem.c_str());
    KLMediaAttr(m.m, 0, 1, "fullfname", p, nullptr, nullptr);
    // The last number is set 99 past the first, far beyond the files the tests make, so asking for
    // a member that does not exist ends in a failed file open.
    int32_t v[3] = {digits, first, first + 99};
    KLMediaAttr(m.m, 0, 1, "digits", nullptr, nullptr, &v[0]);
    KLMediaAttr(m.m, 0, 1, "sqfrom", nullptr, nullptr, &v[1]);
    KLMediaAttr(m.m, 0, 1, "sqcurrent", nullptr, nullptr, &v[1]);
    KLMediaAttr(m.m, 0, 1, "sqto", nullptr, nullptr, &v[2]);
    // With 25 pictures a second, time 0.08 is two steps on from the first number.
    double tb = 25;
    KLMediaAttr(m.m, 0, 1, "timebase", nullptr, &tb, nullptr);
  }
  // The handle is closed before the picture is looked at, so the picture has to outlive the handle
  // it came from. The error is read last, to catch whatever open or the frame call set.
  void* h = e->VideoOpen(inst, m.m);
  if (h) {
    r->pic = e->VideoGetFrame(inst, h, t);
    e->VideoClose(inst, h);
  }
  r->error = inst.error();
  return r;
}

class Stills : public HostTest {
protected:
  void SetUp() override
  {
    HostTest::SetUp();
    dir = folder("stills");
  }
  std::string dir;
};

} // namespace

// The pdf row is readable yet missing from the expected list, and of the rpm row only "rpmx" is
// listed for input, though the format still gets its output. The bmp row is only writable, so it
// appears among the outputs alone, with the first of its extensions. A slash in a description
// becomes a bar: "JPEG / JFIF" gives "JPEG | JFIF".
TEST(StillsDeclaration, InputListsReadableExtensionsAndEachWritableFormatIsAnOutput)
{
  const std::vector<klstill::FormatInfo> table = {
    fmt(0, "png", "Portable Network Graphics", klstill::Readable | klstill::Writable, {"png"}),
    fmt(1, "pdf", "Portable Document Format", klstill::Readable, {"pdf"}),
    fmt(2, "bmp", "Windows Bitmap", klstill::Writable, {"bmp", "dib"}),
    fmt(3, "rpm", "Red Hat Package", klstill::Readable | klstill::Writable, {"rpm", "rpmx"}),
    fmt(12, "jpeg", "JPEG / JFIF", klstill::Readable | klstill::Writable, {"jpg", "jpeg"}),
  };
  std::vector<std::string> lines;
  // Lines that assign a callback are cut before " = ", which leaves the callback's value out of
  // the comparison. The opening line of each format starts with its type instead of "obj.", so it
  // is kept whole.
  for (const std::string& l : declared(table)) {
    if (l.rfind("obj.", 0) == 0) lines.push_back(l.substr(0, l.find(" = ")));
    else lines.push_back(l);
  }
  const std::vector<std::string> expected = {
    "KLInputFormat obj; obj.Name = \"Input formats/Static image\"; obj.Sign = \"KL_GFL Universal Loader\"; "
    "obj.Version = 0x1; obj.Flags = 0x401; obj.FileExts = \"png,rpmx,jpg,jpeg\";",
    "obj.Probe", "obj.VideoOpen", "obj.VideoClose", "obj.VideoGetFrame", "InputFormatAdd( obj );",
    "KLOutputFormat obj; obj.Name = \"Output formats/Portable Network Graphics\"; obj.Sign = \"000 KL_GFL [png] "
    "Saver\"; obj.Version = 0x1; obj.FileExt = \"png\";",
    "obj.VideoSaveFrame", "OutputFormatAdd( obj );",
    "KLOutputFormat obj; obj.Name = \"Output formats/Windows Bitmap\"; obj.Sign = \"002 KL_GFL [bmp] Saver\"; "
    "obj.Version = 0x1; obj.FileExt = \"bmp\";",
    "obj.VideoSaveFrame", "OutputFormatAdd( obj );",
    "KLOutputFormat obj; obj.Name = \"Output formats/Red Hat Package\"; obj.Sign = \"003 KL_GFL [rpm] Saver\"; "
    "obj.Version = 0x1; obj.FileExt = \"rpm\";",
    "obj.VideoSaveFrame", "OutputFormatAdd( obj );",
    "KLOutputFormat obj; obj.Name = \"Output formats/JPEG | JFIF\"; obj.Sign = \"012 KL_GFL [jpeg] Saver\"; "
    "obj.Version = 0x1; obj.FileExt = \"jpg\";",
    "obj.VideoSaveFrame", "OutputFormatAdd( obj );",
  };
  EXPECT_EQ(lines, expected);
}

// The number is the first one plus time times rate: 7 + 0.2 * 25 = 12, padded to three digits as
// "012". Padding is a minimum width, so 98 + 5 = 103 keeps its three digits in a two-digit
// sequence. With 0 digits the path is returned as it stands, whatever the time.
TEST(StillsSequence, MemberNamesFollowTimeAndDigits)
{
  struct Case {
    klstills::Handle h;
    double t;
    const char* name;
  };
  // The fields of a handle are the path stem, extension, digit count, first number, last number
  // and rate. In the damaged row the product is far beyond an int, and the result stops at
  // 2147483647; its negative digit count means no padding.
  const Case cases[] = {
    {{"/m/shot_", "png", 3, 7, 20, 25}, 0.2, "/m/shot_012.png"},
    {{"/m/take", "png", 4, 0, 99, 25}, 42 / 25.0, "/m/take0042.png"},
    {{"/m/take", "tif", 2, 98, 99, 25}, 0.2, "/m/take103.tif"}, // past the last number: not limited
    {{"/m/still.png", "", 0, 0, 0, 0}, 3.7, "/m/still.png"},
    {{std::string(600, 'd') + "/x", "bmp", 1, 1, 5, 10}, 0.1, nullptr},
    {{"/m/bad", "png", -3, 5, 9, 1e10}, 1e10, "/m/bad2147483647.png"}, // damaged numbers stay numbers
    {{"/m/wide", "png", 1000000000, 1, 1, 25}, 0, "/m/wide0000000000000001.png"}, // never wider than 16
  };
  for (const Case& c : cases) {
    // A null name marks the row with the 600-character folder, whose expected text is built here.
    // Its number is 1 + 0.1 * 10 = 2, and the long path must come out uncut.
    const std::string expected = c.name ? c.name : std::string(600, 'd') + "/x2.bmp";
    EXPECT_EQ(klstills::MemberName(c.h, c.t), expected);
  }
}

TEST_F(Stills, EveryBitmapTypeBecomesBGRA)
{
  struct Case {
    uint16_t type;
    std::vector<uint8_t> row; // two pixels
    // In a word the alpha is the top byte and blue the lowest, so on a little-endian machine the
    // bytes in memory run B, G, R, A. RGB bytes 1, 2, 3 give 0xFF010203, with alpha filled in as
    // opaque; ABGR bytes 1, 2, 3, 4 give 0x01040302.
    uint32_t first, second;   // as BGRA words
  };
  const Case cases[] = {
    {klstill::Grey, {0x10, 0xF0}, 0xFF101010u, 0xFFF0F0F0u},
    {klstill::RGB, {1, 2, 3, 4, 5, 6}, 0xFF010203u, 0xFF040506u},
    {klstill::RGBA, {1, 2, 3, 4, 5, 6, 7, 8}, 0x04010203u, 0x08050607u},
    {klstill::BGR, {1, 2, 3, 4, 5, 6}, 0xFF030201u, 0xFF060504u},
    {klstill::ABGR, {1, 2, 3, 4, 5, 6, 7, 8}, 0x01040302u, 0x05080706u},
  };
  Instance inst;
  for (const Case& c : cases) {
    klstill::Bitmap b;
    b.type = c.type;
    b.width = 2;
    b.height = 2;
    // Eight bytes a line is more than two pixels need in the one-byte and three-byte types. A
    // conversion that stepped by pixel size instead of by bytesPerLine would miss the second row.
    b.bytesPerLine = 8;
    b.data.assign(16, 0);
    std::copy(c.row.begin(), c.row.end(), b.data.begin() + 8); // the second row in memory
    KLPicture* pic = klstills::ToPicture(inst, b);
    ASSERT_TRUE(pic) << c.type;
    uint32_t px[2];
    // Two pixels of four bytes make a row of 8, so this is the second row of the picture. It has
    // to hold the bitmap's second row: the conversion keeps the order of rows in memory.
    std::memcpy(px, pic->Pixels32 + 8, 8);
    EXPECT_EQ(px[0], c.first) << c.type;
    EXPECT_EQ(px[1], c.second) << c.type;
    klsvc::KLPicFree(pic);
  }
  klstill::Bitmap odd;
  odd.type = klstill::Colors;
  odd.width = odd.height = 1;
  odd.bytesPerLine = 4;
  odd.data.assign(4, 0);
  EXPECT_FALSE(klstills::ToPicture(inst, odd));
  EXPECT_EQ(inst.error(), "Unsupported pixel format");
  // The type is still the unsupported one, but the text changes, which shows that the size is
  // checked before the type. The buffer holds only 4 bytes, so the refusal must also come before
  // any pixel is read.
  odd.width = 40000;
  EXPECT_FALSE(klstills::ToPicture(inst, odd));
  EXPECT_EQ(inst.error(), "Unsupported format");
}

TEST_F(Stills, FailuresGiveTheirTexts)
{
  // The stream is a temporary that is closed at the end of this statement, so the text is on disk
  // before the read.
  std::ofstream(dir + "/junk.png") << "no picture in here";
  EXPECT_EQ(readStill(dir + "/junk.png")->error, "Unknown file format");

  // A sequence whose member for the time is missing.
  const std::string first = make(dir, "gap_001.png", "-pix_fmt rgb24");
  // Time 0.2 is five steps on from number 1, so member 6 is wanted, and only gap_001.png was made.
  auto r = readStill(first, 0.2, 3, 1);
  EXPECT_FALSE(r->pic);
  EXPECT_EQ(r->error, "File open error");

  // The host has no picture to give.
  KLHostServices none = *KLHostServiceTable();
  // A copy of the host's table is changed, which leaves the real one intact for other tests. The
  // instance points at this local copy, so the copy must live as long as the instance is used.
  none.KLPicNew = [](int, int) -> KLPicture* { return nullptr; };
  Media m(first);
  Instance inst;
  inst->Services = &none;
  void* h = klstills::VideoOpen(inst, m.m);
  // Opening succeeds even so, because the lack of a picture only shows when a frame is asked for.
  ASSERT_TRUE(h);
  EXPECT_FALSE(klstills::VideoGetFrame(inst, h, 0));
  EXPECT_EQ(inst.error(), "No memory");
  klstills::VideoClose(inst, h);

  Media empty("");
  EXPECT_FALSE(klstills::VideoOpen(inst, empty.m));
  EXPECT_EQ(inst.error(), "No file specified");
  EXPECT_EQ(klstills::Probe(inst, empty.m), 0);
}

TEST_F(Stills, ARecordsDigitCountBeyondSixteenIsADamagedRecord)
{
  // Exports write up to 16 digits: such a sequence reads back.
  const std::string wide = make(dir, "w_0000000000000001.png", "-pix_fmt rgb24");
  // Sixteen is the largest count that is accepted, and the file's name carries exactly that many
  // digits.
  auto r = readStill(wide, 0, 16, 1);
  ASSERT_TRUE(r->pic) << r->error;
  EXPECT_TRUE(topFirst(r->pic) == ffmpegBGRA(wide));

  // A count the digits field of a project or bin file holds, unchecked,
  // would be a printf precision: a billion digits are a gigabyte a frame.
  for (int32_t digits : {17, 1000000000, INT32_MAX, -1}) {
    // No file of this name exists. The expected text is about the digit count and not about a
    // failed open, so the count has to be judged before the file is touched.
    Media m(dir + "/w_.png");
    KLMediaAttr(m.m, 0, 1, "digits", nullptr, nullptr, &digits);
    Instance inst;
    void* h = stills()->VideoOpen(inst, m.m);
    EXPECT_FALSE(h) << digits;
    // EXPECT_FALSE lets the test run on, so a handle that was opened against expectation still has
    // to be closed.
    if (h) stills()->VideoClose(inst, h);
    EXPECT_EQ(inst.error(), "Damaged image sequence record: impossible digit count") << digits;
  }
}

TEST_F(Stills, AnImageTooLargeForAPictureIsRefusedOnItsHeader)
{
  // 59 bytes whose header claims 40000 x 1500 pixels. Under a 1 MB
  // allocation limit a decode could only fail with another text.
  const std::string file = dir + "/huge.bmp";
  {
    // The inner block closes the stream, and so flushes it, before the size is checked.
    std::ofstream out(file, std::ios::binary);
    // After "BM" come the file size, a reserved word, the offset of the pixels, the size of the
    // info header, the width and the height. The parts add up to 2 + 24 + 4 + 24 + 5 = 59 bytes.
    // The words are written in the machine's own order, which has to be little-endian for a BMP.
    const uint32_t head[] = {59, 0, 54, 40, 40000, 1500};
    out.write("BM", 2);
    out.write(reinterpret_cast<const char*>(head), sizeof head);
    const uint16_t planesBits[] = {1, 24};
    out.write(reinterpret_cast<const char*>(planesBits), sizeof planesBits);
    const uint32_t rest[6] = {};
    out.write(reinterpret_cast<const char*>(rest), sizeof rest);
    out.write("\x10\x20\x30\x40\x50", 5);
  }
  ASSERT_EQ(fs::file_size(file), 59u);
  // The limit is global to QImageReader. It is put back right after the read and before any check,
  // so that a failing check cannot leave it at 1 MB for later tests. The full picture would need
  // 40000 * 1500 * 3 bytes, about 180 MB.
  const int limit = QImageReader::allocationLimit();
  QImageReader::setAllocationLimit(1);
  auto r = readStill(file);
  QImageReader::setAllocationLimit(limit);
  EXPECT_FALSE(r->pic);
  // The width is known although no picture came, so Probe accepted the file and reported its size;
  // the refusal came later.
  EXPECT_EQ(r->width, 40000);
  EXPECT_EQ(r->error, "Unsupported format");
}

TEST_F(Stills, FilesMadeByFfmpegReadPixelForPixel)
{
  struct Case {
    const char* name;
    const char* args;
    int depth;
  };
  const Case cases[] = {
    {"rgb.png", "-pix_fmt rgb24", 24},
    {"grey.png", "-pix_fmt gray", 8},
    {"alpha.png", "-vf format=rgba,colorchannelmixer=aa=0.5 -pix_fmt rgba", 32},
    {"bgr.bmp", "-pix_fmt bgr24", 24},
    {"rgb.tif", "-pix_fmt rgb24", 24},
  };
  for (const Case& c : cases) {
    const std::string file = make(dir, c.name, c.args);
    auto r = readStill(file);
    ASSERT_TRUE(r->pic) << c.name << ": " << r->error;
    EXPECT_EQ(r->width, 64);
    EXPECT_EQ(r->height, 48);
    EXPECT_EQ(r->depth, c.depth) << c.name;
    const std::vector<uint8_t> expected = ffmpegBGRA(file);
    ASSERT_EQ(expected.size(), size_t(64 * 48 * 4)) << c.name;
    EXPECT_TRUE(topFirst(r->pic) == expected) << c.name;
  }

  // A numbered sequence: the member for each time.
  make(dir, "seq_%03d.png", "-pix_fmt rgb24 -start_number 1", 3);
  // The same first file is passed each time and only the time changes: k / 25 s at 25 a second is
  // k steps, so members 1, 2 and 3 are read.
  for (int k = 0; k < 3; ++k) {
    char member[64];
    std::snprintf(member, sizeof member, "/seq_%03d.png", k + 1);
    auto r = readStill(dir + "/seq_001.png", k / 25.0, 3, 1);
    ASSERT_TRUE(r->pic) << r->error;
    EXPECT_TRUE(topFirst(r->pic) == ffmpegBGRA(dir + member)) << member;
  }
  // Guards the loop above against a test source whose pictures are all alike: time 0.08 must give
  // member 3, which differs from member 1.
  EXPECT_TRUE(topFirst(readStill(dir + "/seq_001.png", 0)->pic) != topFirst(readStill(dir + "/seq_001.png", 0.08, 3, 1)->pic));

  // JPEG (full chroma, so that the two decoders need not guess between
  // samples): another decoder, close to ffmpeg's.
  const std::string jpg = make(dir, "photo.jpg", "-pix_fmt yuvj444p -q:v 2");
  auto r = readStill(jpg);
  ASSERT_TRUE(r->pic) << r->error;
  const std::vector<uint8_t> bgra = topFirst(r->pic);
  // Format_ARGB32 has the same bytes as BGRA on a little-endian machine. QImage only wraps the
  // buffer here, so bgra has to stay alive until the save is done.
  QImage(bgra.data(), 64, 48, QImage::Format_ARGB32).save(QString::fromStdString(dir + "/photo-ours.png"));
  EXPECT_GE(psnr(jpg, dir + "/photo-ours.png"), 40.0);
}

namespace {

// A JPEG of a picture whose left half is red and right half blue, with an
// EXIF block that records the orientation (1 as taken, 3 turned half round,
// 6 to be turned a quarter clockwise, 8 a quarter anticlockwise).
QByteArray turnedJpeg(int orientation)
{
  QImage image(40, 20, QImage::Format_RGB32);
  image.fill(Qt::blue);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) image.setPixel(x, y, qRgb(255, 0, 0));
  QByteArray jpeg;
  QBuffer out(&jpeg);
  out.open(QIODevice::WriteOnly);
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // that returns one.
  EXPECT_TRUE(image.save(&out, "JPEG", 95));
  // APP1: "Exif", a little-endian TIFF header, one entry (0x0112, SHORT, 1).
  const char tiff[] = {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
                       char(orientation), 0, 0, 0, 0, 0, 0, 0};
  // The length is given because the text contains null bytes, at which a plain string would end.
  QByteArray app1("Exif\0\0", 6);
  app1.append(tiff, sizeof tiff);
  QByteArray segment("\xFF\xE1", 2);
  // A JPEG segment stores its length high byte first and counts the two length bytes but not the
  // marker. Here that is 6 + 26 + 2 = 34. The segment then goes in right after the two-byte start
  // marker of the file.
  segment.append(char((app1.size() + 2) >> 8)).append(char((app1.size() + 2) & 0xFF)).append(app1);
  return jpeg.left(2) + segment + jpeg.mid(2);
}

// The colour at (x, y) counted from the top left of a picture, whose memory
// rows run bottom-up.
QColor colourAt(const KLPicture* pic, int x, int y)
{
  // Row 2 from the top of a picture 20 high is row 17 in memory. The bytes are B, G, R, A, hence
  // the reversed indices.
  const uint8_t* p = pic->Pixels32 + (size_t(pic->Height - 1 - y) * pic->Width + x) * 4;
  return QColor(p[2], p[1], p[0]);
}

// JPEG is lossy, so colours are compared loosely. Less than 40 a channel still tells red from
// blue, which differ by 255 in two channels.
bool near(QColor a, QColor b)
{
  return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 && std::abs(a.blue() - b.blue()) < 40;
}

} // namespace

// A photo shows upright: the orientation its EXIF block records is applied,
// and its size is that of the turned picture.
TEST_F(Stills, APhotoShowsUpright)
{
  const QColor red(255, 0, 0), blue(0, 0, 255);
  struct Case {
    int orientation;
    int width, height;
    QColor topLeft, bottomRight;
  } cases[] = {
      {1, 40, 20, red, blue},
      {3, 40, 20, blue, red},
      {6, 20, 40, red, blue},  // the left half, turned clockwise, is the top
      {8, 20, 40, blue, red},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    const std::string file = dir + "/turned" + std::to_string(c.orientation) + ".jpg";
    QFile f(QString::fromStdString(file));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(turnedJpeg(c.orientation));
    f.close();
    auto r = readStill(file);
    ASSERT_TRUE(r->pic) << r->error;
    EXPECT_EQ(r->width, c.width);
    EXPECT_EQ(r->height, c.height);
    // These are ASSERTs because colourAt computes its address from the expected corner; a picture
    // of another size could be read out of bounds. The two checks before them compare the size
    // that Probe reported.
    ASSERT_EQ(r->pic->Width, c.width);
    ASSERT_EQ(r->pic->Height, c.height);
    // Both samples lie two pixels in from a corner, well away from the edge between the colours,
    // where compression blends them.
    EXPECT_TRUE(near(colourAt(r->pic, 2, 2), c.topLeft)) << colourAt(r->pic, 2, 2).name().toStdString();
    EXPECT_TRUE(near(colourAt(r->pic, c.width - 3, c.height - 3), c.bottomRight));
  }
}

// An animated GIF moves: each frame call shows the picture its time falls
// in by the file's delays, the animation running round, as ffmpeg decodes
// those pictures.
TEST_F(Stills, AnAnimatedGifMovesByItsDelays)
{
  // Five pictures, each shown for 200 ms.
  const std::string gif = make(dir, "moving.gif", "-r 5 -loop 0", 5, "32x24");
  auto decoded = [&gif](int n) {
    // The comma inside eq() is escaped with a backslash, as ffmpeg would otherwise take it as the
    // start of another filter.
    const std::string out = run("ffmpeg -v error -i " + q(gif) + " -vf 'select=eq(n\\," + std::to_string(n) +
                                ")' -frames:v 1 -pix_fmt bgra -f rawvideo -");
    return std::vector<uint8_t>(out.begin(), out.end());
  };
  struct Case {
    double t;
    int picture;
  } cases[] = {{0, 0}, {0.19, 0}, {0.21, 1}, {0.5, 2}, {0.99, 4}, {1.1, 0}, {2.45, 2}};
  // The five pictures make a round of one second, so the expected one follows from the time within
  // the round: 2.45 s is 0.45 s into the third round, which falls in picture 2 (0.4 to 0.6 s).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    auto r = readStill(gif, c.t);
    ASSERT_TRUE(r->pic) << r->error;
    EXPECT_EQ(r->width, 32);
    const std::vector<uint8_t> ours = topFirst(r->pic);
    const std::vector<uint8_t> theirs = decoded(c.picture);
    ASSERT_EQ(ours.size(), theirs.size());
    // The largest difference in any colour byte. Every fourth byte is alpha and is left out, and a
    // difference of up to 2 is accepted between the two decoders.
    int worst = 0;
    for (size_t i = 0; i < ours.size(); ++i)
      if (i % 4 != 3) worst = std::max(worst, std::abs(int(ours[i]) - int(theirs[i])));
    EXPECT_LE(worst, 2) << "picture " << c.picture;
  }
  EXPECT_TRUE(topFirst(readStill(gif, 0.1)->pic) != topFirst(readStill(gif, 0.3)->pic));
}

TEST_F(Stills, StillAndSequenceClipsRenderTheirFiles)
{
  const std::string still = make(dir, "still.png", "-pix_fmt rgb24");
  make(dir, "run_%03d.png", "-pix_fmt rgb24 -start_number 1", 3);
  KLProject* p = newTimeline(2);
  ASSERT_TRUE(placed(still, e2e::track(p, 0), 0, 1));
  KLClip* seq = placed(dir + "/run_001.png", e2e::track(p, 1), 0, 3 / 25.0);
  ASSERT_TRUE(seq);
  sequence(seq, dir + "/run_.png", 3, 1, 3);
  // The renderer returns rows bottom-up while ffmpeg's are top first, so the expected picture is
  // flipped. A row is 64 * 4 = 256 bytes.
  auto bottomUp = [](const std::vector<uint8_t>& top) {
    std::vector<uint8_t> v(top.size());
    for (int y = 0; y < 48; ++y) std::copy_n(top.data() + y * 256, 256, v.data() + (47 - y) * 256);
    return v;
  };
  const e2e::Frame f = e2e::render(e2e::track(p, 0), 0.5, 64, 48);
  ASSERT_EQ(f.result, 1) << f.error;
  EXPECT_TRUE(f.bytes == bottomUp(ffmpegBGRA(still)));
  for (int k = 0; k < 3; ++k) {
    // Half a frame is added so that the time falls in the middle of a picture (0.02, 0.06 and 0.10
    // s), where rounding cannot tip it into a neighbour.
    const e2e::Frame s = e2e::render(e2e::track(p, 1), (k + 0.5) / 25, 64, 48);
    ASSERT_EQ(s.result, 1) << s.error;
    char member[64];
    std::snprintf(member, sizeof member, "/run_%03d.png", k + 1);
    EXPECT_TRUE(s.bytes == bottomUp(ffmpegBGRA(dir + member))) << member;
  }
}

TEST_F(Stills, TheProgramLoadsTheModuleFromItsLibraries)
{
  const std::string path = e2e::librariesDir() + "/kpx.io-stills.so";
  KLInputFormatEntry* in = stills();
  ASSERT_TRUE(in);
  EXPECT_STREQ(in->name, "Input formats/Static image");
  EXPECT_EQ(in->flags, 0x401u);
  // Commas at both ends let each extension be searched for as a whole entry: ",tif," does not
  // match inside "tiff".
  const std::string exts = std::string(",") + in->fileExts + ",";
  for (const char* e : {",png,", ",jpg,", ",bmp,", ",tif,", ",tiff,", ",gif,"})
    EXPECT_NE(exts.find(e), std::string::npos) << e << " in " << exts;
  std::vector<std::string> outputs;
  for (const std::string& l : e2e::loggedWhileLoading(path))
    if (l.rfind("OutputFormat loaded: ", 0) == 0) outputs.push_back(l);
  for (const char* o : {"Output formats/Portable Network Graphics", "Output formats/JPEG | JFIF",
                        "Output formats/Windows Bitmap", "Output formats/TIFF Revision 6"})
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), std::string("OutputFormat loaded: '") + o + "'"),
              outputs.end())
        << o;
  // The numbers follow the table of the loaded module, not the one made up for the declaration
  // test, so png is 003 here and 000 there. A change in the order of that table changes these
  // signs.
  for (const char* sign : {"000 KL_GFL [bmp] Saver", "002 KL_GFL [jpeg] Saver", "003 KL_GFL [png] Saver",
                           "004 KL_GFL [tiff] Saver"})
    EXPECT_TRUE(outputFormat(sign)) << sign;
  const auto logged = e2e::loggedWhileLoading(path);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "InputFormat loaded: 'Input formats/Static image'"),
            logged.end());
}

TEST(Tavapp, LoadsTheStillsModuleWithItsLogLines)
{
  const QStringList lines = startupLog(TAVAPP_PATH, "tavapp-home");
  const QString module = QString(TAVAPP_LIBRARIES) + "/kpx.io-stills.so";
  // indexOf gives -1 when the line is absent, and the calls below use the result as a position, so
  // the test stops here in that case.
  const qsizetype from = lines.indexOf("Loading library '" + module + "'...");
  ASSERT_GE(from, 0) << lines.join('\n').toStdString();
  EXPECT_EQ(lines.value(from + 1), "InputFormat loaded: 'Input formats/Static image'");
  EXPECT_TRUE(lines.mid(from).contains("OutputFormat loaded: 'Output formats/Portable Network Graphics'"));
  // The path in the closing line may be written differently from the one built here, so a line
  // that ends in the module's file name is accepted too.
  EXPECT_TRUE(lines.mid(from).contains("Library loaded: " + module) ||
              std::any_of(lines.begin() + from, lines.end(), [&](const QString& l) {
                return l.startsWith("Library loaded: ") && l.endsWith("kpx.io-stills.so");
              }));
}
