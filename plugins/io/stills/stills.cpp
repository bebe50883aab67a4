// Reading still images and numbered sequences, and writing one exported
// frame as one file. No still is cached: every frame call loads its file;
// an animated picture is read once per handle.
#include "stills.h"

#include "klsafefile.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace klstills {

namespace {

void fail(KLInstance* inst, const char* text) { inst->Services->KLSetLocalError(inst, text); }

void failCode(KLInstance* inst, int code) { fail(inst, klstill::errorText(code)); }

std::string format(const char* pattern, const std::string& a, int n, const std::string& b)
{
  const int size = std::snprintf(nullptr, 0, pattern, a.c_str(), n, b.c_str());
  if (size < 0) return {};
  std::string s(size_t(size) + 1, '\0');
  std::snprintf(s.data(), s.size(), pattern, a.c_str(), n, b.c_str());
  s.resize(size_t(size));
  return s;
}

} // namespace

std::string MemberName(const Handle& h, double t)
{
  if (!h.digits) return h.name;
  // A damaged descriptor may hold any time base or digit count: the number
  // stays an int and the pattern a valid one.
  const double n = double(h.first) + std::trunc(t * h.timebase + 0.0001);
  const int number = std::isfinite(n) ? int(std::clamp(n, double(INT32_MIN), double(INT32_MAX))) : h.first;
  char pattern[48];
  std::snprintf(pattern, sizeof pattern, "%%s%%.%dd.%%s", std::clamp(h.digits, 1, kMaxDigits));
  return format(pattern, h.name, number, h.ext);
}

KLPicture* ToPicture(KLInstance* inst, const klstill::Bitmap& b)
{
  if (b.width <= 0 || b.height <= 0 || b.width > kMaxSide || b.height > kMaxSide) {
    fail(inst, "Unsupported format");
    return nullptr;
  }
  KLPicture* pic = inst->Services->KLPicNew(b.width, b.height);
  if (!pic || !pic->Pixels32 || pic->Width != b.width || pic->Height != b.height) {
    if (pic) inst->Services->KLPicFree(pic);
    fail(inst, "No memory");
    return nullptr;
  }
  for (int y = 0; y < b.height; ++y) {
    const uint8_t* s = b.row(y);
    uint8_t* d = pic->Pixels32 + size_t(y) * b.width * 4;
    for (int x = 0; x < b.width; ++x, d += 4) {
      switch (b.type) {
      case klstill::Grey: d[0] = d[1] = d[2] = s[x], d[3] = 255; break;
      case klstill::RGB: d[0] = s[3 * x + 2], d[1] = s[3 * x + 1], d[2] = s[3 * x], d[3] = 255; break;
      case klstill::RGBA: d[0] = s[4 * x + 2], d[1] = s[4 * x + 1], d[2] = s[4 * x], d[3] = s[4 * x + 3]; break;
      case klstill::BGR: d[0] = s[3 * x], d[1] = s[3 * x + 1], d[2] = s[3 * x + 2], d[3] = 255; break;
      case klstill::ABGR: d[0] = s[4 * x + 1], d[1] = s[4 * x + 2], d[2] = s[4 * x + 3], d[3] = s[4 * x]; break;
      default:
        inst->Services->KLPicFree(pic);
        fail(inst, "Unsupported pixel format");
        return nullptr;
      }
    }
  }
  return pic;
}

int Probe(KLInstance* inst, KLMedia* media)
{
  const std::string name = klio::MediaText(inst, media, 0, "fullfname");
  if (name.empty()) return 0;
  klstill::FileInformation info;
  if (const int code = klstill::fileInformation(name.c_str(), &info)) {
    failCode(inst, code);
    return 0;
  }
  // A still has no duration of its own: no times are written.
  klio::SetMediaInt(inst, media, 0, "depth", info.bitsPerComponent * info.components);
  klio::SetMediaInt(inst, media, 0, "width", info.width);
  klio::SetMediaInt(inst, media, 0, "height", info.height);
  klio::SetMediaInt(inst, media, 0, "streamtype", 1);
  return 1;
}

void* VideoOpen(KLInstance* inst, KLMedia* media)
{
  const std::string full = klio::MediaText(inst, media, 0, "fullfname");
  if (full.empty()) {
    fail(inst, "No file specified");
    return nullptr;
  }
  Handle* h = new (std::nothrow) Handle;
  if (!h) {
    fail(inst, "No memory");
    return nullptr;
  }
  h->digits = klio::MediaInt(inst, media, 0, "digits");
  if (h->digits < 0 || h->digits > kMaxDigits) {
    delete h;
    fail(inst, kBadDigitsText);
    return nullptr;
  }
  h->timebase = klio::MediaDouble(inst, media, 0, "timebase");
  if (h->digits) {
    h->name = klio::MediaText(inst, media, 0, "fpath/fname");
    h->ext = klio::MediaText(inst, media, 0, "fext");
    h->first = klio::MediaInt(inst, media, 0, "sqfrom");
    h->last = klio::MediaInt(inst, media, 0, "sqto");
  } else {
    h->name = full;
  }
  return h;
}

namespace {

// The animation's picture at t as a bitmap of its own; null after reporting.
std::unique_ptr<klstill::Bitmap> animationAt(KLInstance* inst, Handle* h, double t)
{
  std::lock_guard<std::mutex> lock(h->lock);
  if (h->animation.pictures.empty()) {
    if (const int code = klstill::loadAnimation(h->name.c_str(), &h->animation, kMaxSide, kMaxAnimationBytes)) {
      if (code == klstill::TooLarge)
        fail(inst, "Unsupported format");
      else
        failCode(inst, code);
      return nullptr;
    }
  }
  const klstill::Bitmap* shown = h->animation.at(t);
  if (!shown) return nullptr;
  return std::make_unique<klstill::Bitmap>(*shown);
}

} // namespace

KLPicture* VideoGetFrame(KLInstance* inst, void* handle, double t)
{
  auto* h = static_cast<Handle*>(handle);
  if (!h) return nullptr;
  bool animated = false;
  if (!h->digits) {
    std::lock_guard<std::mutex> lock(h->lock);
    if (h->animated < 0) h->animated = klstill::isAnimated(h->name.c_str()) ? 1 : 0;
    animated = h->animated == 1;
  }
  std::unique_ptr<klstill::Bitmap> bitmap;
  if (animated) {
    bitmap = animationAt(inst, h, t);
    if (!bitmap) return nullptr;
  } else if (const int code = klstill::loadBitmap(MemberName(*h, t).c_str(), &bitmap, kMaxSide)) {
    if (code == klstill::TooLarge)
      fail(inst, "Unsupported format");
    else
      failCode(inst, code);
    return nullptr;
  }
  if (bitmap->type != klstill::RGBA && bitmap->type != klstill::ABGR) {
    std::unique_ptr<klstill::Bitmap> converted;
    if (klstill::changeColorDepth(*bitmap, klstill::ToRGBA, &converted) != klstill::Ok) {
      fail(inst, "Unsupported format");
      return nullptr;
    }
    bitmap = std::move(converted);
  }
  return ToPicture(inst, *bitmap);
}

void VideoClose(KLInstance*, void* handle) { delete static_cast<Handle*>(handle); }

int VideoSaveFrame(KLInstance* inst, const char* fileName, KLPicture* pic)
{
  KLHostServices* host = inst->Services;
  KLOutputFormatEntry* self = nullptr;
  if (!host->KLOutputFormatProp(inst, nullptr, "this", nullptr, &self, nullptr) || !self) return 0;
  char sign[KL_MEDIA_TEXT_MAX] = {};
  if (!host->KLOutputFormatProp(inst, self, "sign", sign, nullptr, nullptr)) return 0;
  // The Sign begins with the layer's format index.
  const int index = int(std::strtol(sign, nullptr, 10));
  klstill::FormatInfo info;
  if (const int code = klstill::formatInformation(index, &info)) {
    failCode(inst, code);
    return 0;
  }
  if (!pic || !pic->Pixels32 || !fileName) return 0;
  const int w = pic->Width, h = pic->Height;
  std::unique_ptr<klstill::Bitmap> bitmap = klstill::allocBitmap(w, h);
  if (!bitmap) {
    fail(inst, "No memory");
    return 0;
  }
  // The bitmap's first row is the image's top row.
  for (int i = 0; i < h; ++i) {
    const uint8_t* s = pic->Pixels32 + size_t(i) * w * 4;
    uint8_t* d = bitmap->row(h - 1 - i);
    for (int x = 0; x < w; ++x, s += 4, d += 4) d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = s[3];
  }
  std::string encoded;
  if (const int code = klstill::encodeBitmap(*bitmap, index, 100, &encoded)) {
    failCode(inst, code);
    return 0;
  }
  // The frame is made beside its name in a file that carries the export
  // mark and that this writer holds until the commit (the same file all
  // along: a writer that replaced it would leave it to any tidy), so that
  // what a crash leaves of it is tidied at the next export.
  KLSafeFile frame(fileName, KLSafeRole::Export);
  if (!frame.file()) {
    failCode(inst, klstill::FileCreate);
    return 0;
  }
  if (std::fwrite(encoded.data(), 1, encoded.size(), frame.file()) != encoded.size() ||
      (!frame.commit() && !frame.placement().finished())) {
    failCode(inst, klstill::FileWrite);
    return 0;
  }
  return 1;
}

} // namespace klstills
