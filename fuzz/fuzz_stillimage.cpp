// The still-image layer on arbitrary bytes, as kpx.io-stills uses it: the
// bytes as a file, its information, an animation's pictures, the bitmap
// loaded (no side above what a picture holds), converted to RGBA when it
// comes in another type, and turned into a picture.
#include "klstillimage.h"
#include "stills.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

KLPicture* picNew(int w, int h)
{
  auto* p = static_cast<KLPicture*>(std::calloc(1, sizeof(KLPicture)));
  if (!p) return nullptr;
  p->Width = int16_t(w);
  p->Height = int16_t(h);
  p->Pixels32 = static_cast<uint8_t*>(std::malloc(size_t(w) * size_t(h) * 4 + 16));
  return p;
}
int picFree(KLPicture* p)
{
  if (p) std::free(p->Pixels32);
  std::free(p);
  return 1;
}
int setError(KLInstance*, const char*) { return 1; }

const std::string& scratch()
{
  static const std::string file = [] {
    char dir[] = "/tmp/fuzz-stillimage-XXXXXX";
    return std::string(mkdtemp(dir) ? dir : "/tmp") + "/input";
  }();
  return file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string& file = scratch();
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  klstill::FileInformation info;
  klstill::fileInformation(file.c_str(), &info);
  // An animated file is read whole, within a bound, and any time picks one
  // of its pictures.
  if (klstill::isAnimated(file.c_str())) {
    klstill::Animation animation;
    if (klstill::loadAnimation(file.c_str(), &animation, klstills::kMaxSide, size_t(64) << 20) == klstill::Ok)
      for (double t : {0.0, 0.15, 7.3, -1.0, 1e300}) animation.at(t);
  }
  std::unique_ptr<klstill::Bitmap> b;
  if (klstill::loadBitmap(file.c_str(), &b, klstills::kMaxSide) != klstill::Ok) return 0;
  if (b->type != klstill::RGBA && b->type != klstill::ABGR) {
    std::unique_ptr<klstill::Bitmap> converted;
    if (klstill::changeColorDepth(*b, klstill::ToRGBA, &converted) != klstill::Ok) return 0;
    b = std::move(converted);
  }
  KLHostServices host{};
  host.KLPicNew = picNew;
  host.KLPicFree = picFree;
  host.KLSetLocalError = setError;
  KLInstance inst{};
  inst.Services = &host;
  picFree(klstills::ToPicture(&inst, *b));
  return 0;
}
