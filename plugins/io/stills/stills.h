#pragma once
// kpx.io-stills: one input format for every readable still-image format,
// which reads single images and numbered sequences, and one output format per
// writable format, which writes the frame the export hands it as one file.

#include "klio.h"
#include "klstillimage.h"

#include <mutex>
#include <string>
#include <vector>

namespace klstills {

int Declare(KLInstance* inst);

// The formats of the still-image layer whose information can be read.
std::vector<klstill::FormatInfo> Formats();
// The two passes of the declaration over a format table.
void DeclareInput(KLInstance* inst, const std::vector<klstill::FormatInfo>& formats);
void DeclareOutputs(KLInstance* inst, const std::vector<klstill::FormatInfo>& formats);
// The input format's extension list: every readable extension but "pdf" and
// "rpm", in table order, separated by ",".
std::string ReadableExts(const std::vector<klstill::FormatInfo>& formats);

// The widest sequence number a record may ask for: exports write at most 16
// digits. A wider count is a damaged record, never a width to write.
constexpr int kMaxDigits = 16;

// Refused by VideoOpen: a record whose digit count is negative or wider than
// kMaxDigits.
constexpr const char* kBadDigitsText = "Damaged image sequence record: impossible digit count";

// A picture's sides are 16-bit: a larger image is refused, from its header
// where the format gives the size there.
constexpr int kMaxSide = 32767;

struct Handle {
  std::string name; // the image, or the path and name stem of a sequence
  std::string ext;
  int digits = 0;   // 0 for a single image, else 1 .. kMaxDigits
  int first = 0;
  int last = 0;
  double timebase = 0;
  // A single animated picture (an animated GIF) is read whole once, at its
  // first frame call, and its pictures kept: a frame call picks the one its
  // time shows. -1 while not known.
  std::mutex lock{};
  int animated = -1;
  klstill::Animation animation{};
};

// What an animation may keep of its pictures; a larger one is refused.
constexpr size_t kMaxAnimationBytes = size_t(512) << 20;

// The file that shows at time t.
std::string MemberName(const Handle& h, double t);
// The picture of a loaded bitmap; rows are copied in memory order.
KLPicture* ToPicture(KLInstance* inst, const klstill::Bitmap& b);

int Probe(KLInstance* inst, KLMedia* media);
void* VideoOpen(KLInstance* inst, KLMedia* media);
KLPicture* VideoGetFrame(KLInstance* inst, void* handle, double t);
void VideoClose(KLInstance* inst, void* handle);
int VideoSaveFrame(KLInstance* inst, const char* fileName, KLPicture* pic);

} // namespace klstills
