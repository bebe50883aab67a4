#pragma once
// Still-image files: the formats the machine can read and write, file
// information, bitmaps loaded bottom row first and 32-bit bitmaps saved top
// row first. Backed by Qt's image readers and writers.
//
// The format table is our own and fixed: a format keeps its index on every
// machine, and is offered (readable, writable) as far as the machine's Qt
// reads or writes it. Failures are the error codes below.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace klstill {

enum Error : int {
  Ok = 0,
  FileOpen = 1,
  FileRead = 2,
  FileCreate = 3,
  FileWrite = 4,
  NoMemory = 5,
  UnknownFormat = 6,
  Corrupted = 7,
  TooLarge = 9, // a side above the caller's limit; no error text of its own
  BadFormatIndex = 10,
  UnknownError = 255
};

// The text of an error code; empty for a code without one.
const char* errorText(int code);

enum FormatStatus : uint32_t { Readable = 1, Writable = 2 };

struct FormatInfo {
  int index = 0;
  std::string name;        // short name, e.g. "jpeg"
  std::string description; // e.g. "JPEG / JFIF"
  uint32_t status = 0;     // Readable | Writable, as far as this machine goes
  std::vector<std::string> exts;
};

int formatCount();
// Ok with the format's entry, or BadFormatIndex.
int formatInformation(int index, FormatInfo* info);

struct FileInformation {
  int width = 0;
  int height = 0;
  int bitsPerComponent = 0;
  int components = 0;
};

int fileInformation(const char* path, FileInformation* info);

// Bitmap types: the bytes of one pixel, in memory order.
enum BitmapType : uint16_t {
  Colors = 1, // 8-bit index into the palette
  Grey = 2,   // one byte
  RGB = 16,   // red, green, blue
  RGBA = 32,  // red, green, blue, alpha
  BGR = 64,   // blue, green, red
  ABGR = 128  // alpha, blue, green, red
};

// The depth changeColorDepth converts to: 32-bit RGBA.
constexpr int ToRGBA = 19;

struct Bitmap {
  uint16_t type = 0;
  int width = 0;
  int height = 0;
  int bytesPerLine = 0; // a multiple of 4
  std::vector<uint8_t> data;
  std::vector<uint32_t> palette; // 0xAARRGGBB, for Colors
  uint8_t* row(int y) { return data.data() + size_t(y) * bytesPerLine; }
  const uint8_t* row(int y) const { return data.data() + size_t(y) * bytesPerLine; }
};

// Loads the first image of the file; its bottom row is the bitmap's first.
// An image with a side above maxSide is TooLarge: refused on its header's
// size before anything is decoded, where the reader knows the size from it.
int loadBitmap(const char* path, std::unique_ptr<Bitmap>* out, int maxSide = INT_MAX);
// Pictures are shown as they are meant to be seen: an orientation the file
// records (a photo's EXIF orientation) is applied, and the information's
// sides are those of the turned picture.
//
// The pictures of an animated file (an animated GIF), each whole as it
// shows, with how long it shows; at most maxBytes of pictures, TooLarge
// beyond. A file of one picture gives it alone, shown for 0 ms.
struct Animation {
  std::vector<std::unique_ptr<Bitmap>> pictures;
  std::vector<int> delaysMs; // each at least 20: a smaller delay shows for 100 ms, as browsers show it
  int64_t totalMs() const;
  // The picture shown at t seconds from the start, the animation running
  // round; the first for a still.
  const Bitmap* at(double t) const;
};
// Whether the file holds more than one picture shown in turn.
bool isAnimated(const char* path);
int loadAnimation(const char* path, Animation* out, int maxSide = INT_MAX, size_t maxBytes = SIZE_MAX);
// The same from bytes in memory.
int loadBitmapFromBytes(const uint8_t* bytes, size_t size, std::unique_ptr<Bitmap>* out, int maxSide = INT_MAX);
// A 32-bit RGBA copy of any bitmap type (depth ToRGBA); UnknownError for
// another depth or a bitmap type it does not know.
int changeColorDepth(const Bitmap& in, int depth, std::unique_ptr<Bitmap>* out);
// A cleared 32-bit RGBA bitmap, rows aligned to 4 bytes; null when the size
// is not positive or memory runs out.
std::unique_ptr<Bitmap> allocBitmap(int width, int height);
// Saves a 32-bit RGBA bitmap whose first row is the image's top row.
int saveBitmap(const char* path, const Bitmap& bitmap, int formatIndex, int quality);
// The bytes saveBitmap writes, for a writer that puts them in a file it holds.
int encodeBitmap(const Bitmap& bitmap, int formatIndex, int quality, std::string* bytes);

} // namespace klstill
