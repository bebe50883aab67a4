// Effect preview icons and the format keys of timeline settings.
#include "klicons.h"

#include "klprefs.h"
#include "klshellutil.h"

#include "core/klcfg.h"
#include "core/kldataform.h"
#include "core/klpicture.h"

#include <QImage>

#include <mutex>

namespace {

enum { kA, kB, kC, kD, kSamples };

KLPicture* g_samples[kSamples] = {};
KLRenderClipFunc g_render = nullptr;
// The browser's icon builder threads render icons too: one icon at a time
// keeps the shared samples in place while a render reads them.
std::recursive_mutex g_iconMutex;

void freeSamples()
{
  for (KLPicture*& pic : g_samples) {
    KLPicDestroy(pic);
    pic = nullptr;
  }
}

// The four samples at exactly width x height (the aspect is not kept),
// rebuilt only when the size changed. False, with the cache empty, when a
// picture cannot be made.
bool ensureSamples(int width, int height)
{
  if (g_samples[kA] && g_samples[kA]->Width == width && g_samples[kA]->Height == height) return true;
  freeSamples();
  for (int i = 0; i < kSamples; ++i) {
    const QImage image = QImage(KLEffectIconSampleXPM(i))
                             .convertToFormat(QImage::Format_ARGB32)
                             .scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    g_samples[i] = KLPictureFromImage(image);
    if (!g_samples[i]) {
      freeSamples();
      return false;
    }
  }
  return true;
}

} // namespace

void KLEffectIconSetRenderer(KLRenderClipFunc render) { g_render = render; }

const KLPicture* KLEffectIconSample(int which) { return which >= 0 && which < kSamples ? g_samples[which] : nullptr; }

void KLEffectIconFreeSamples()
{
  std::lock_guard<std::recursive_mutex> lock(g_iconMutex);
  freeSamples();
}

int KLRenderEffectIcon(KLClip* clip, KLEffectClass* cls, int width, int height, KLPicture** pictures, int count)
{
  std::lock_guard<std::recursive_mutex> lock(g_iconMutex);
  if (clip) cls = clip->cls;
  if (!cls || !pictures || count <= 0 || width <= 0 || height <= 0 || width > 32767 || height > 32767) return 0;
  for (int i = 0; i < count; ++i) pictures[i] = nullptr;

  const int inputs = KLDataFormInputCount(&cls->df);
  if (inputs < 0 || inputs > 2) return 0;
  const bool renders = cls->RenderVideoFunction || cls->RenderVideoFunctionRT;
  // The copies of sample D need the cache as much as the inputs do.
  if ((inputs > 0 || !renders) && !ensureSamples(width, height)) return 0;

  if (!renders) {
    for (int i = 0; i < count; ++i) {
      pictures[i] = KLPicCopy(g_samples[kD]);
      if (pictures[i]) continue;
      for (int k = 0; k < i; ++k) {
        KLPicDestroy(pictures[k]);
        pictures[k] = nullptr;
      }
      return 0;
    }
    return 1;
  }

  if (!g_render) return 0;
  KLClip* made = nullptr;
  if (!clip) {
    made = KLClipNew(cls, nullptr, 0.0, 1.0);
    if (!made) return 0;
  }
  KLPicture* a = inputs == 2 ? g_samples[kA] : inputs == 1 ? g_samples[kC] : nullptr;
  KLPicture* b = inputs == 2 ? g_samples[kB] : nullptr;
  const int result = g_render(clip ? clip : made, pictures, count, width, height, a, b);
  KLClipFree(made);
  return result == 1 ? 1 : 0;
}

// ---------------------------------------------------------------- format keys

int KLOutputPresetReadFormat(const KLPresetFormatFields& f, const char* section)
{
  KLCfgNode** tree = KLPrefsSettings();
  if (!tree) return 0;
  auto u32 = [&](const char* key, uint32_t* field) {
    return field ? KLCfgGet(tree, section, key, KL_CFG_INT, field, 4) : 0;
  };
  auto f64 = [&](const char* key, double* field) {
    return field ? KLCfgGet(tree, section, key, KL_CFG_DOUBLE, field, 8) : 0;
  };
  // Every key is read, present or not, so that one missing key still lets
  // the others through.
  const int sizes[] = {u32("Width", f.width),       u32("Height", f.height), f64("Aspect", f.aspect),
                       f64("ImAspect", f.imAspect), f64("Timebase", f.timebase), u32("Digits", f.digits),
                       u32("Step", f.step),         u32("Bits", f.bits),     u32("Channels", f.channels),
                       u32("Rate", f.rate)};
  int product = 1;
  for (int size : sizes) product *= size;
  return product;
}

int KLOutputPresetWriteFormat(const KLPresetFormatFields& f, const char* section)
{
  KLCfgNode** tree = KLPrefsSettings();
  if (!tree) return 0;
  auto u32 = [&](const char* key, const uint32_t* field) { return KLCfgSet(tree, section, key, KL_CFG_INT, field, 4); };
  auto f64 = [&](const char* key, const double* field) {
    return KLCfgSet(tree, section, key, KL_CFG_DOUBLE, field, 8);
  };
  const int results[] = {u32("Width", f.width),       u32("Height", f.height), f64("Aspect", f.aspect),
                         f64("ImAspect", f.imAspect), f64("Timebase", f.timebase), u32("Digits", f.digits),
                         u32("Step", f.step),         u32("Bits", f.bits),     u32("Channels", f.channels),
                         u32("Rate", f.rate)};
  int product = 1;
  for (int r : results) product *= r;
  return product;
}
