/*
 * Reads and writes still images through Qt, exchanging plain pixel arrays with its callers and
 * reporting failures as numeric codes. The file, memory and animation loaders each set up a reader
 * and pass it to one common loader, which checks sizes, decodes and copies the rows bottom first
 * into the nearest bitmap type. Writing starts from an RGBA bitmap with its top row first, encodes
 * it whole in memory and only then touches the file. A loaded bitmap therefore needs its rows
 * flipped by the caller, and a depth change unless it is RGBA already, before it can be saved
 * upright.
 */
#include "klstillimage.h"

#include "klsafefile.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QList>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace klstill {

namespace {

// name and description are what callers see, while qtName is looked up in Qt's lists and given to
// its writer. The two names agree in every row today, but only qtName has to match Qt's spelling.
struct Entry {
  const char* name;
  const char* description;
  const char* qtName;
  std::vector<std::string> exts;
};

// Never reorder: a format's position is its index, and exports name their
// format by it.
const std::vector<Entry>& table()
{
  // Built on the first call and constant from then on. A new format goes at the end: jpeg is index
  // 2 and svg 17, so the next one would be 18.
  static const std::vector<Entry> t = {
    {"bmp", "Windows Bitmap", "bmp", {"bmp", "dib"}},
    {"gif", "CompuServe GIF", "gif", {"gif"}},
    {"jpeg", "JPEG / JFIF", "jpeg", {"jpg", "jpeg", "jpe", "jif", "jfif"}},
    {"png", "Portable Network Graphics", "png", {"png"}},
    {"tiff", "TIFF Revision 6", "tiff", {"tif", "tiff"}},
    {"ppm", "Portable Pixmap", "ppm", {"ppm"}},
    {"pgm", "Portable Greymap", "pgm", {"pgm"}},
    {"pbm", "Portable Bitmap", "pbm", {"pbm"}},
    {"xbm", "X11 Bitmap", "xbm", {"xbm"}},
    {"xpm", "X11 Pixmap", "xpm", {"xpm"}},
    {"tga", "Truevision Targa", "tga", {"tga"}},
    {"webp", "WebP", "webp", {"webp"}},
    {"ico", "Windows Icon", "ico", {"ico"}},
    {"cur", "Windows Cursor", "cur", {"cur"}},
    {"icns", "Apple Icon Image", "icns", {"icns"}},
    {"wbmp", "Wireless Bitmap", "wbmp", {"wbmp"}},
    {"mng", "Multiple-image Network Graphics", "mng", {"mng"}},
    {"svg", "Scalable Vector Graphics", "svg", {"svg", "svgz"}},
  };
  return t;
}

uint32_t statusOf(const char* qtName)
{
  // Both lists are fetched once, at the first call, so the status of a format stays the same for
  // the life of the process.
  static const QList<QByteArray> readable = QImageReader::supportedImageFormats();
  static const QList<QByteArray> writable = QImageWriter::supportedImageFormats();
  uint32_t s = 0;
  if (readable.contains(QByteArray(qtName))) s |= Readable;
  if (writable.contains(QByteArray(qtName))) s |= Writable;
  return s;
}

// Every branch gives a nonzero code, so a failed read can never pass for Ok, even when the reader
// reports an error not listed here.
int readerError(const QImageReader& r)
{
  switch (r.error()) {
  case QImageReader::FileNotFoundError: return FileOpen;
  case QImageReader::DeviceError: return FileRead;
  case QImageReader::UnsupportedFormatError: return UnknownFormat;
  case QImageReader::InvalidDataError: return Corrupted;
  default: return UnknownError;
  }
}

void shape(const QImage::Format f, bool alpha, int* bits, int* components)
{
  // Only the default branch consults alpha; the named formats fix their component count
  // themselves. A 32-bit format without alpha thus counts as 3 components of 8 bits, its unused
  // byte left out.
  switch (f) {
  case QImage::Format_Mono:
  case QImage::Format_MonoLSB: *bits = 1, *components = 1; return;
  case QImage::Format_Indexed8:
  case QImage::Format_Grayscale8:
  case QImage::Format_Alpha8: *bits = 8, *components = 1; return;
  case QImage::Format_Grayscale16: *bits = 16, *components = 1; return;
  case QImage::Format_RGBX64: *bits = 16, *components = 3; return;
  case QImage::Format_RGBA64:
  case QImage::Format_RGBA64_Premultiplied: *bits = 16, *components = 4; return;
  default: *bits = 8, *components = alpha ? 4 : 3; return;
  }
}

int align4(int bytes) { return (bytes + 3) & ~3; }

bool sized(Bitmap& b, uint16_t type, int width, int height, int bytesPerPixel)
{
  b.type = type;
  b.width = width;
  b.height = height;
  // Rows are padded to a multiple of 4: 5 RGB pixels take 15 bytes and get a line of 16. Code that
  // walks the data must step by bytesPerLine, not by width times pixel size.
  b.bytesPerLine = align4(width * bytesPerPixel);
  try {
    // Zero filling also clears the padding bytes, which the row copies never write.
    b.data.assign(size_t(b.bytesPerLine) * height, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The image's rows, bottom row first, in the bitmap type closest to the
// image's own.
int fromImage(QImage img, std::unique_ptr<Bitmap>* out)
{
  auto b = std::make_unique<Bitmap>();
  uint16_t type;
  int bpp;
  switch (img.format()) {
  case QImage::Format_Mono:
  case QImage::Format_MonoLSB:
  case QImage::Format_Indexed8:
    // One-bit images are widened to a byte per pixel here, so both bit orders end up the same and
    // the palette is read after the conversion, from the table that the new indexes refer to.
    img = img.convertToFormat(QImage::Format_Indexed8);
    type = Colors, bpp = 1;
    for (QRgb c : img.colorTable()) b->palette.push_back(c);
    break;
  case QImage::Format_Grayscale8:
  case QImage::Format_Grayscale16:
    img = img.convertToFormat(QImage::Format_Grayscale8);
    type = Grey, bpp = 1;
    break;
  default:
    if (img.hasAlphaChannel()) {
      img = img.convertToFormat(QImage::Format_RGBA8888);
      type = RGBA, bpp = 4;
    } else {
      img = img.convertToFormat(QImage::Format_RGB888);
      type = RGB, bpp = 3;
    }
  }
  // A conversion that fails for want of memory leaves a null image, which is why that is reported
  // as NoMemory like a failed allocation.
  if (img.isNull() || !sized(*b, type, img.width(), img.height(), bpp)) return NoMemory;
  // An index outside the palette reads as its last colour, never past it.
  if (type == Colors && b->palette.empty()) b->palette.push_back(0xFF000000u);
  for (int y = 0; y < b->height; ++y)
    std::memcpy(b->row(y), img.constScanLine(b->height - 1 - y), size_t(b->width) * bpp);
  *out = std::move(b);
  return Ok;
}

// What the file says of the picture's orientation is applied as it is read.
void upright(QImageReader& r) { r.setAutoTransform(true); }

// The sides of the picture once turned as the file says.
QSize turned(const QImageReader& r, QSize size)
{
  // The flag for 270 degrees and those for the mirrored quarter turns all contain the Rotate90
  // bit, so this one test catches each turn that swaps the sides: 4000 by 3000 becomes 3000 by
  // 4000.
  return (r.transformation() & QImageIOHandler::TransformationRotate90) ? size.transposed() : size;
}

int load(QImageReader& r, int maxSide, std::unique_ptr<Bitmap>* out)
{
  // A few bytes of header may claim a bitmap whose decoding and conversion
  // take seconds: a size the caller cannot use is refused before that.
  const auto tooLarge = [maxSide](QSize s) { return s.width() > maxSide || s.height() > maxSide; };
  // The size here is the one before turning, which does not matter: both sides are held to the
  // same limit, so swapping them changes nothing.
  const QSize claimed = r.size();
  if (claimed.isValid() && tooLarge(claimed)) return TooLarge;
  QImage img;
  if (!r.read(&img)) return readerError(r);
  if (img.isNull()) return Corrupted;
  // Catches the readers that could not tell their size beforehand. A side equal to maxSide still
  // passes.
  if (tooLarge(img.size())) return TooLarge;
  return fromImage(std::move(img), out);
}

} // namespace

const char* errorText(int code)
{
  switch (code) {
  case FileOpen: return "File open error";
  case FileRead: return "File read error";
  case FileCreate: return "File create error";
  case FileWrite: return "File write error";
  case NoMemory: return "Memory allocation error";
  case UnknownFormat: return "Unknown file format";
  case Corrupted: return "Bitmap corrupted";
  case BadFormatIndex: return "Bad format index";
  case UnknownError: return "Unknown error";
  default: return "";
  }
}

int formatCount() { return int(table().size()); }

int formatInformation(int index, FormatInfo* info)
{
  if (index < 0 || index >= formatCount() || !info) return BadFormatIndex;
  const Entry& e = table()[size_t(index)];
  info->index = index;
  info->name = e.name;
  info->description = e.description;
  info->status = statusOf(e.qtName);
  info->exts = e.exts;
  return Ok;
}

int fileInformation(const char* path, FileInformation* info)
{
  if (!path || !info) return FileOpen;
  if (!QFile::exists(QString::fromLocal8Bit(path))) return FileOpen;
  QImageReader r(QString::fromLocal8Bit(path));
  upright(r);
  if (!r.canRead()) return readerError(r);
  QSize size = turned(r, r.size());
  QImage::Format format = r.imageFormat();
  bool alpha = false;
  if (!size.isValid() || format == QImage::Format_Invalid) {
    // Some readers know the size or the pixel format only after decoding.
    QImage img;
    if (!r.read(&img)) return readerError(r);
    // The read has already applied the orientation, so these sides must not be turned a second
    // time.
    size = img.size();
    format = img.format();
    alpha = img.hasAlphaChannel();
  } else {
    // A one-pixel image of the same format answers whether it carries alpha, without decoding the
    // file.
    alpha = QImage(1, 1, format).hasAlphaChannel();
  }
  info->width = size.width();
  info->height = size.height();
  shape(format, alpha, &info->bitsPerComponent, &info->components);
  return Ok;
}

int loadBitmap(const char* path, std::unique_ptr<Bitmap>* out, int maxSide)
{
  if (!path || !out) return FileOpen;
  QFile f(QString::fromLocal8Bit(path));
  if (!f.open(QIODevice::ReadOnly)) return FileOpen;
  QImageReader r(&f);
  // The name's extension is a hint only; the content decides.
  r.setDecideFormatFromContent(true);
  upright(r);
  return load(r, maxSide, out);
}

int loadBitmapFromBytes(const uint8_t* bytes, size_t size, std::unique_ptr<Bitmap>* out, int maxSide)
{
  // Wraps the caller's bytes without copying them; they must stay valid until this call returns,
  // and the bitmap handed back holds its own copy.
  QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes), qsizetype(size));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader r(&buffer);
  upright(r);
  return load(r, maxSide, out);
}

int64_t Animation::totalMs() const
{
  int64_t total = 0;
  for (int d : delaysMs) total += d;
  return total;
}

const Bitmap* Animation::at(double t) const
{
  if (pictures.empty()) return nullptr;
  const int64_t total = totalMs();
  if (pictures.size() < 2 || total <= 0 || !std::isfinite(t)) return pictures.front().get();
  // The small addition keeps a product just under a whole millisecond from being cut to the one
  // before. Negative times count as 0. With delays of 100 and 50, t = 0.27 gives 270 modulo 150,
  // which is 120: past the first picture and 20 into the second.
  int64_t ms = int64_t(std::fmod(std::max(t, 0.0) * 1000.0 + 1e-6, double(total)));
  for (size_t i = 0; i < pictures.size(); ++i) {
    if (ms < delaysMs[i]) return pictures[i].get();
    ms -= delaysMs[i];
  }
  return pictures.back().get();
}

bool isAnimated(const char* path)
{
  if (!path) return false;
  QImageReader r(QString::fromLocal8Bit(path));
  r.setDecideFormatFromContent(true);
  // Only a count of exactly 1 rules a file out: a reader that cannot tell its count without
  // decoding reports 0, and such a file still counts as animated.
  return r.canRead() && r.supportsAnimation() && r.imageCount() != 1;
}

int loadAnimation(const char* path, Animation* out, int maxSide, size_t maxBytes)
{
  if (!path || !out) return FileOpen;
  out->pictures.clear();
  out->delaysMs.clear();
  QFile f(QString::fromLocal8Bit(path));
  if (!f.open(QIODevice::ReadOnly)) return FileOpen;
  QImageReader r(&f);
  r.setDecideFormatFromContent(true);
  upright(r);
  // The total covers pixel data including row padding, not palettes. The loop's first pass runs
  // even if nothing can be read, so that the loader supplies the error code.
  size_t bytes = 0;
  // Counted by reading: a reader may not know the count before it read all.
  while (out->pictures.empty() || r.canRead()) {
    std::unique_ptr<Bitmap> b;
    const int code = load(r, maxSide, &b);
    if (code) {
      if (out->pictures.empty()) return code;
      break; // a damaged later picture ends the animation where it breaks
    }
    bytes += b->data.size();
    // The picture that crosses the limit is not added, but those before it stay in out, so the
    // caller must go by the code and not by whether pictures are present.
    if (bytes > maxBytes) return TooLarge;
    const int delay = r.nextImageDelay();
    // A delay of 10, 0 or a negative one becomes 100; 20 is kept as it is.
    out->delaysMs.push_back(delay < 20 ? 100 : delay);
    out->pictures.push_back(std::move(b));
    if (!r.supportsAnimation()) break;
  }
  // A zero delay makes the total 0, which marks a still for whoever reads it.
  if (out->pictures.size() == 1) out->delaysMs.front() = 0;
  return Ok;
}

int changeColorDepth(const Bitmap& in, int depth, std::unique_ptr<Bitmap>* out)
{
  if (depth != ToRGBA || !out) return UnknownError;
  auto b = std::make_unique<Bitmap>();
  if (!sized(*b, RGBA, in.width, in.height, 4)) return NoMemory;
  for (int y = 0; y < in.height; ++y) {
    const uint8_t* s = in.row(y);
    uint8_t* d = b->row(y);
    for (int x = 0; x < in.width; ++x, d += 4) {
      switch (in.type) {
      case Colors: {
        // With an empty palette the subtraction wraps to the largest value and the index is left
        // unclamped, but the next line then uses opaque black and never looks it up.
        const size_t i = std::min<size_t>(s[x], in.palette.size() - 1);
        const uint32_t c = in.palette.empty() ? 0xFF000000u : in.palette[i];
        // Palette entries hold alpha in the top byte, so 0x80FF0000 is written as 255, 0, 0, 128.
        d[0] = uint8_t(c >> 16), d[1] = uint8_t(c >> 8), d[2] = uint8_t(c), d[3] = uint8_t(c >> 24);
        break;
      }
      case Grey: d[0] = d[1] = d[2] = s[x], d[3] = 255; break;
      case RGB: d[0] = s[3 * x], d[1] = s[3 * x + 1], d[2] = s[3 * x + 2], d[3] = 255; break;
      case RGBA: std::memcpy(d, s + 4 * x, 4); break;
      case BGR: d[0] = s[3 * x + 2], d[1] = s[3 * x + 1], d[2] = s[3 * x], d[3] = 255; break;
      case ABGR: d[0] = s[4 * x + 3], d[1] = s[4 * x + 2], d[2] = s[4 * x + 1], d[3] = s[4 * x]; break;
      default: return UnknownError;
      }
    }
  }
  *out = std::move(b);
  return Ok;
}

std::unique_ptr<Bitmap> allocBitmap(int width, int height)
{
  if (width <= 0 || height <= 0) return nullptr;
  auto b = std::make_unique<Bitmap>();
  if (!sized(*b, RGBA, width, height, 4)) return nullptr;
  return b;
}

int encodeBitmap(const Bitmap& bitmap, int formatIndex, int quality, std::string* bytes)
{
  FormatInfo info;
  // This check must stay ahead of the table lookup further down, which relies on the index being
  // in range.
  if (formatInformation(formatIndex, &info) != Ok || !(info.status & Writable)) return BadFormatIndex;
  if (bitmap.type != RGBA || bitmap.width <= 0 || bitmap.height <= 0) return UnknownError;
  QImage img(bitmap.width, bitmap.height, QImage::Format_RGBA8888);
  if (img.isNull()) return NoMemory;
  bool opaque = true;
  for (int y = 0; y < bitmap.height; ++y) {
    const uint8_t* s = bitmap.row(y);
    std::memcpy(img.scanLine(y), s, size_t(bitmap.width) * 4);
    // The scan stops at the first pixel that is not fully opaque, while the outer loop goes on
    // copying rows.
    for (int x = 0; opaque && x < bitmap.width; ++x) opaque = s[4 * x + 3] == 255;
  }
  // An opaque picture is written without an alpha channel, as most readers
  // of the formats expect.
  if (opaque) img = img.convertToFormat(QImage::Format_RGB888);
  // Encoded in memory: some writers seek back over what they wrote.
  QByteArray encoded;
  QBuffer memory(&encoded);
  memory.open(QIODevice::WriteOnly);
  QImageWriter w(&memory, table()[size_t(formatIndex)].qtName);
  w.setQuality(quality);
  if (!w.write(img)) return w.error() == QImageWriter::UnsupportedFormatError ? BadFormatIndex : FileWrite;
  bytes->assign(encoded.constData(), size_t(encoded.size()));
  return Ok;
}

int saveBitmap(const char* path, const Bitmap& bitmap, int formatIndex, int quality)
{
  std::string encoded;
  // Encoding comes before any file is created, so an unsupported format or a wrong bitmap type
  // leaves the disk untouched.
  if (const int code = encodeBitmap(bitmap, formatIndex, quality, &encoded)) return code;
  // A new file that takes the name only once it is whole: a failed save
  // leaves an older file of that name as it was. The file gets the whole
  // image in one checked write; the commit flushes it to the disk, where a
  // full disk may show.
  KLSafeFile f(path ? path : "");
  if (!path || !f.file()) return FileCreate;
  if (std::fwrite(encoded.data(), 1, encoded.size(), f.file()) != encoded.size() || !f.commit()) return FileWrite;
  return Ok;
}

} // namespace klstill
