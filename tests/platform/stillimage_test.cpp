// The still-image layer: its fixed format table, file information, bitmaps
// bottom row first in the type closest to the file, the conversion to RGBA,
// and saving with its error codes.
#include "stillimage/klstillimage.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QImageReader>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// Names resolve under the one test home directory, so a file written by one test can still be
// there for a later one or a later run.
std::string path(const char* name) { return tavTestHome() + "/" + name; }

// A 3 x 2 picture whose every pixel differs, saved by Qt in the format.
std::string qtFile(const char* name, QImage::Format format, const char* qtFormat)
{
  QImage img(3, 2, QImage::Format_ARGB32);
  // No two pixels are equal: (2, 1) gets red 90, green 120, blue 15 and alpha 188, while (2, 0)
  // gets green 20 and alpha 128. A loader that swapped rows or columns would therefore fail the
  // byte comparison.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) img.setPixel(x, y, qRgba(40 * x + 10, 100 * y + 20, 7 * x + y, 128 + 60 * y));
  const std::string p = path(name);
  // The check is EXPECT and not ASSERT because a fatal gtest assertion can only be used in a
  // function that returns void.
  EXPECT_TRUE(img.convertToFormat(format).save(QString::fromStdString(p), qtFormat)) << name;
  return p;
}

// A 24-bit Windows bitmap of w x h whose header is followed by `pixels`
// bytes, however few the size asks for.
std::string bmpFile(const char* name, int32_t w, int32_t h, size_t pixels)
{
  // Fields are appended in the host's byte order, which is the order a bitmap file needs on a
  // little-endian machine.
  auto u16 = [](std::string& s, uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); };
  auto u32 = [](std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); };
  std::string b = "BM";
  // The headers take 54 bytes, 14 for the file header and 40 for the information header, so 5
  // pixel bytes make a file of 59.
  u32(b, uint32_t(54 + pixels));
  u32(b, 0);
  u32(b, 54);
  // The first value is the size of the information header itself. A positive height means that the
  // rows are stored bottom first.
  for (uint32_t v : {40u, uint32_t(w), uint32_t(h)}) u32(b, v);
  u16(b, 1);
  u16(b, 24);
  for (int i = 0; i < 6; ++i) u32(b, 0);
  b.append(pixels, '\x40');
  const std::string p = path(name);
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before a caller opens it.
  std::ofstream(p, std::ios::binary) << b;
  return p;
}

} // namespace

TEST(StillImage, FormatTableKeepsItsIndicesAndOffersWhatQtHas)
{
  ASSERT_GE(klstill::formatCount(), 18);
  // These positions are pinned because callers pass bare indices: the saving tests below use 1 for
  // gif and 3 for png.
  const struct {
    int index;
    const char* name;
    const char* ext;
    uint32_t status;
  } fixed[] = {
    {0, "bmp", "bmp", klstill::Readable | klstill::Writable},
    {1, "gif", "gif", klstill::Readable},
    {2, "jpeg", "jpg", klstill::Readable | klstill::Writable},
    {3, "png", "png", klstill::Readable | klstill::Writable},
    {4, "tiff", "tif", klstill::Readable | klstill::Writable},
  };
  for (const auto& f : fixed) {
    klstill::FormatInfo info;
    ASSERT_EQ(klstill::formatInformation(f.index, &info), klstill::Ok);
    EXPECT_EQ(info.index, f.index);
    EXPECT_EQ(info.name, f.name);
    // Only the first extension is fixed; a format may list more after it.
    EXPECT_EQ(info.exts.front(), f.ext);
    EXPECT_EQ(info.status, f.status) << f.name;
  }
  klstill::FormatInfo info;
  // The count itself is the first index past the end and -1 the nearest one before the start, so
  // both edges of the range are covered.
  EXPECT_EQ(klstill::formatInformation(klstill::formatCount(), &info), klstill::BadFormatIndex);
  EXPECT_EQ(klstill::formatInformation(-1, &info), klstill::BadFormatIndex);
}

TEST(StillImage, FilesLoadBottomRowFirstInTheirOwnType)
{
  struct Case {
    const char* name;
    QImage::Format format;
    const char* qt;
    uint16_t type;
    int bits, components;
  };
  const Case cases[] = {
    {"rgba.png", QImage::Format_ARGB32, "png", klstill::RGBA, 8, 4},
    {"rgb.png", QImage::Format_RGB32, "png", klstill::RGB, 8, 3},
    {"grey.png", QImage::Format_Grayscale8, "png", klstill::Grey, 8, 1},
    {"index.png", QImage::Format_Indexed8, "png", klstill::Colors, 8, 1},
    {"rgb.tif", QImage::Format_RGB32, "tiff", klstill::RGB, 8, 3},
  };
  for (const Case& c : cases) {
    const std::string file = qtFile(c.name, c.format, c.qt);
    klstill::FileInformation fi;
    ASSERT_EQ(klstill::fileInformation(file.c_str(), &fi), klstill::Ok) << c.name;
    EXPECT_EQ(fi.width, 3);
    EXPECT_EQ(fi.height, 2);
    // Only the product is compared, for example 8 * 4 = 32 for rgba.png, so a format may split its
    // bits between the two fields in another way.
    EXPECT_EQ(fi.bitsPerComponent * fi.components, c.bits * c.components) << c.name;

    std::unique_ptr<klstill::Bitmap> b;
    ASSERT_EQ(klstill::loadBitmap(file.c_str(), &b), klstill::Ok) << c.name;
    EXPECT_EQ(b->type, c.type) << c.name;
    // Rows are padded to four bytes: three RGB pixels fill 9 bytes and the row takes at least 12.
    EXPECT_EQ(b->bytesPerLine % 4, 0);
    std::unique_ptr<klstill::Bitmap> rgba;
    ASSERT_EQ(klstill::changeColorDepth(*b, klstill::ToRGBA, &rgba), klstill::Ok);
    // The bitmap's first row is the image's bottom row: Qt's pixel (x, 1).
    const QImage qt = QImage(QString::fromStdString(file)).convertToFormat(QImage::Format_RGBA8888);
    for (int y = 0; y < 2; ++y)
      EXPECT_EQ(std::memcmp(rgba->row(y), qt.constScanLine(1 - y), 12), 0) << c.name << " row " << y;
  }
}

TEST(StillImage, ConversionCoversEveryType)
{
  // One pixel is enough, and a four-byte row holds the widest type. The same bitmap serves every
  // case, with only its type and data replaced.
  klstill::Bitmap b;
  b.width = 1;
  b.height = 1;
  b.bytesPerLine = 4;
  const struct {
    uint16_t type;
    uint8_t in[4];
    uint8_t out[4];
  } cases[] = {
    {klstill::Grey, {9}, {9, 9, 9, 255}},
    {klstill::RGB, {1, 2, 3}, {1, 2, 3, 255}},
    {klstill::RGBA, {1, 2, 3, 4}, {1, 2, 3, 4}},
    {klstill::BGR, {1, 2, 3}, {3, 2, 1, 255}},
    {klstill::ABGR, {4, 3, 2, 1}, {1, 2, 3, 4}},
    {klstill::Colors, {5}, {0x11, 0x22, 0x33, 0x44}}, // past the palette: its last colour
  };
  // Palette entries carry alpha in the top byte, then red, green and blue, so 0x44112233 comes out
  // as 11 22 33 44. Index 5 is past both entries and takes the second.
  b.palette = {0xFF000000u, 0x44112233u};
  for (const auto& c : cases) {
    b.type = c.type;
    // Shorter inputs in the table are filled up with zeros, so copying four bytes is right for the
    // one-byte and three-byte types too.
    b.data.assign(c.in, c.in + 4);
    std::unique_ptr<klstill::Bitmap> out;
    ASSERT_EQ(klstill::changeColorDepth(b, klstill::ToRGBA, &out), klstill::Ok);
    EXPECT_EQ(std::memcmp(out->row(0), c.out, 4), 0) << c.type;
  }
  std::unique_ptr<klstill::Bitmap> out;
  // Any code but Ok will do here and for the unknown type below; the test does not fix which error
  // is given.
  EXPECT_NE(klstill::changeColorDepth(b, 24, &out), klstill::Ok);
  b.type = 3;
  EXPECT_NE(klstill::changeColorDepth(b, klstill::ToRGBA, &out), klstill::Ok);
}

TEST(StillImage, ErrorsMapOntoTheirCodes)
{
  klstill::FileInformation fi;
  std::unique_ptr<klstill::Bitmap> b;
  EXPECT_EQ(klstill::fileInformation(path("missing.png").c_str(), &fi), klstill::FileOpen);
  EXPECT_EQ(klstill::loadBitmap(path("missing.png").c_str(), &b), klstill::FileOpen);
  // The name ends in .png but the content is no picture, so the expected code shows that the
  // extension alone does not decide the format.
  std::ofstream(path("text.png")) << "plain text";
  EXPECT_EQ(klstill::fileInformation(path("text.png").c_str(), &fi), klstill::UnknownFormat);
  EXPECT_EQ(klstill::loadBitmap(path("text.png").c_str(), &b), klstill::UnknownFormat);
  // A PNG cut short after its header.
  const std::string good = qtFile("whole.png", QImage::Format_ARGB32, "png");
  // Overwriting is needed because copy_file would otherwise throw on a file left by an earlier
  // run.
  std::filesystem::copy_file(good, path("cut.png"), std::filesystem::copy_options::overwrite_existing);
  // The PNG signature and header chunk take 8 + 25 = 33 bytes, so 40 keeps the header whole and
  // cuts inside the next chunk. The format is recognised and the decode then fails.
  std::filesystem::resize_file(path("cut.png"), 40);
  EXPECT_EQ(klstill::loadBitmap(path("cut.png").c_str(), &b), klstill::Corrupted);

  std::unique_ptr<klstill::Bitmap> pic = klstill::allocBitmap(4, 3);
  ASSERT_TRUE(pic);
  EXPECT_FALSE(klstill::allocBitmap(0, 3));
  EXPECT_EQ(klstill::saveBitmap(path("x.gif").c_str(), *pic, 1, 100), klstill::BadFormatIndex) << "gif is read only";
  EXPECT_EQ(klstill::saveBitmap(path("x").c_str(), *pic, 99, 100), klstill::BadFormatIndex);
  // This relies on text.png having been written above: a regular file cannot act as a directory,
  // so nothing can be created beneath it.
  EXPECT_EQ(klstill::saveBitmap(path("text.png/x.png").c_str(), *pic, 3, 100), klstill::FileCreate);
  EXPECT_EQ(klstill::saveBitmap(path("x.png").c_str(), *pic, 3, 100), klstill::Ok);
  EXPECT_EQ(QImageReader(QString::fromStdString(path("x.png"))).size(), QSize(4, 3));

  EXPECT_STREQ(klstill::errorText(klstill::Corrupted), "Bitmap corrupted");
  EXPECT_STREQ(klstill::errorText(255), "Unknown error");
  EXPECT_STREQ(klstill::errorText(8), "");
}

TEST(StillImage, SavedFilesKeepTheTopRowFirstAndTheirAlpha)
{
  std::unique_ptr<klstill::Bitmap> b = klstill::allocBitmap(2, 2);
  // The last pixel is fully transparent but still has colour 9, 9, 9. It would come back as zeros
  // if saving went through premultiplied alpha.
  const uint8_t rows[2][8] = {{255, 0, 0, 255, 0, 255, 0, 128}, {0, 0, 255, 255, 9, 9, 9, 0}};
  std::memcpy(b->row(0), rows[0], 8);
  std::memcpy(b->row(1), rows[1], 8);
  ASSERT_EQ(klstill::saveBitmap(path("two.png").c_str(), *b, 3, 100), klstill::Ok);
  const QImage img = QImage(QString::fromStdString(path("two.png"))).convertToFormat(QImage::Format_RGBA8888);
  ASSERT_EQ(img.size(), QSize(2, 2));
  // No row is flipped here: row 0 of an allocated bitmap is the top of the saved picture, while
  // row 0 of a loaded one is the bottom.
  EXPECT_EQ(std::memcmp(img.constScanLine(0), rows[0], 8), 0);
  EXPECT_EQ(std::memcmp(img.constScanLine(1), rows[1], 8), 0);
}

TEST(StillImage, ASideAboveTheLimitIsRefusedOnTheHeaderBeforeDecoding)
{
  // 59 bytes that claim 40000 x 1500 pixels. Under a 1 MB allocation limit a
  // decode could only fail: TooLarge comes from the header alone.
  const int limit = QImageReader::allocationLimit();
  // The limit belongs to the whole process, so it is put back after the loop; otherwise later
  // loads in this program would run under 1 MB.
  QImageReader::setAllocationLimit(1);
  struct Case {
    const char* name;
    int32_t w, h;
  } const cases[] = {{"wide.bmp", 40000, 1500}, {"tall.bmp", 1500, 40000}, {"past.bmp", 32768, 1}};
  // Each side is tried alone above the limit, and 32768 is the smallest width that 32767 must
  // refuse.
  for (const Case& c : cases) {
    const std::string file = bmpFile(c.name, c.w, c.h, 5);
    EXPECT_EQ(std::filesystem::file_size(file), 59u);
    std::unique_ptr<klstill::Bitmap> b;
    EXPECT_EQ(klstill::loadBitmap(file.c_str(), &b, 32767), klstill::TooLarge) << c.name;
    EXPECT_FALSE(b) << c.name;
  }
  QImageReader::setAllocationLimit(limit);

  // A side of exactly the limit loads whole.
  const std::string edge = bmpFile("edge.bmp", 32767, 1, 32768 * 3);
  std::unique_ptr<klstill::Bitmap> b;
  ASSERT_EQ(klstill::loadBitmap(edge.c_str(), &b, 32767), klstill::Ok);
  EXPECT_EQ(b->width, 32767);
  EXPECT_EQ(b->height, 1);
  // 32767 pixels fill 98301 bytes, padded to the 98304 (32768 * 3) that the file holds. Checking
  // the last pixel shows that the row was decoded to its end.
  EXPECT_EQ(b->row(0)[32766 * 3], 0x40);
  EXPECT_STREQ(klstill::errorText(klstill::TooLarge), "");
}
