// Effect preview icons and the format keys of timeline settings.
#include "klicons.h"

#include "klprefs.h"
#include "klshellutil.h"

#include "core/klcfg.h"
#include "core/kldataform.h"
#include "core/klpicture.h"

#include <QImage>

#include <memory>
#include <mutex>

namespace {

enum { kA, kB, kC, kD, kSamples };

// The four samples at one size. A render holds the set it started with, so
// the cache's lock is never held across a render: an icon asked for at
// another size meanwhile builds a set of its own, and the older set goes
// when its last render ends.
struct SampleSet {
  KLPicture* pictures[kSamples] = {};
  SampleSet() = default;
  SampleSet(const SampleSet&) = delete;
  SampleSet& operator=(const SampleSet&) = delete;
  ~SampleSet()
  {
    for (KLPicture* pic : pictures) KLPicDestroy(pic);
  }
  bool fits(int width, int height) const
  {
    return pictures[kA] && pictures[kA]->Width == width && pictures[kA]->Height == height;
  }
};

std::shared_ptr<SampleSet> g_samples;
KLRenderClipFunc g_render = nullptr;
// Guards g_samples only; held for the few small scalings of a new size,
// never across a render (the browser's icon builder renders icons at the
// lowest priority while the GUI thread asks for them too).
std::mutex g_iconMutex;

// The four samples at exactly width x height (the aspect is not kept),
// rebuilt only when the size changed; null, with the cache empty, when a
// picture cannot be made.
std::shared_ptr<SampleSet> samplesAt(int width, int height)
{
  std::lock_guard<std::mutex> lock(g_iconMutex);
  if (g_samples && g_samples->fits(width, height)) return g_samples;
  g_samples.reset();
  auto set = std::make_shared<SampleSet>();
  for (int i = 0; i < kSamples; ++i) {
    const QImage image = QImage(KLEffectIconSampleXPM(i))
                             .convertToFormat(QImage::Format_ARGB32)
                             .scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    set->pictures[i] = KLPictureFromImage(image);
    if (!set->pictures[i]) return nullptr;
  }
  g_samples = set;
  return set;
}

} // namespace

void KLEffectIconSetRenderer(KLRenderClipFunc render) { g_render = render; }

const KLPicture* KLEffectIconSample(int which)
{
  std::lock_guard<std::mutex> lock(g_iconMutex);
  return which >= 0 && which < kSamples && g_samples ? g_samples->pictures[which] : nullptr;
}

void KLEffectIconFreeSamples()
{
  std::lock_guard<std::mutex> lock(g_iconMutex);
  g_samples.reset();
}

int KLRenderEffectIcon(KLClip* clip, KLEffectClass* cls, int width, int height, KLPicture** pictures, int count)
{
  if (clip) cls = clip->cls;
  if (!cls || !pictures || count <= 0 || width <= 0 || height <= 0 || width > 32767 || height > 32767) return 0;
  for (int i = 0; i < count; ++i) pictures[i] = nullptr;

  const int inputs = KLDataFormInputCount(&cls->df);
  if (inputs < 0 || inputs > 2) return 0;
  const bool renders = cls->RenderVideoFunction || cls->RenderVideoFunctionRT;
  // The copies of sample D need the samples as much as the inputs do.
  std::shared_ptr<SampleSet> samples;
  if (inputs > 0 || !renders) {
    samples = samplesAt(width, height);
    if (!samples) return 0;
  }

  if (!renders) {
    for (int i = 0; i < count; ++i) {
      pictures[i] = KLPicCopy(samples->pictures[kD]);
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
  KLPicture* a = inputs == 2 ? samples->pictures[kA] : inputs == 1 ? samples->pictures[kC] : nullptr;
  KLPicture* b = inputs == 2 ? samples->pictures[kB] : nullptr;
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
