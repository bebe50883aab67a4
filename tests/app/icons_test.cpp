// Effect preview icons over the sample pictures, with a stand-in for the
// render engine's clip renderer, and the default timeline settings keys.
#include "klicons.h"
#include "klprefs.h"
#include "klshellutil.h"

#include "core/klcfg.h"
#include "core/kldataform.h"
#include "core/klpicture.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <QImage>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------- effects

int g_inits = 0;
int g_deletes = 0;

// Counts the call and returns 1 through the comma operator. Together with countDelete it shows how
// many clips were made and freed.
int countInit(KLInstance*) { return ++g_inits, 1; }
int countDelete(KLInstance*) { return ++g_deletes, 1; }

// The test effect: every output pixel is its input A pixel (B's green when
// there is a second input) with red set to the clip time in 256ths.
int tintRT(KLInstance* inst)
{
  // Pixels are 4 bytes in the order blue, green, red, alpha. Taking blue from A and green from B
  // lets a single output pixel show which inputs arrived, while red shows the time.
  auto* out = static_cast<uint8_t*>(inst->Output);
  const auto* a = static_cast<const uint8_t*>(inst->InputA);
  const auto* b = static_cast<const uint8_t*>(inst->InputB);
  const size_t n = size_t(inst->Width) * size_t(inst->Height);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* p = out + 4 * i;
    p[0] = a ? a[4 * i] : 0;
    p[1] = b ? b[4 * i + 1] : (a ? a[4 * i + 1] : 0);
    // A clip time of 0.25 gives 64 and 0.75 gives 192. A time of 1.0 would give 256 and wrap to 0,
    // so the times have to stay below 1.
    p[2] = uint8_t(std::lround(inst->ClipTime * 256.0));
    p[3] = 255;
  }
  return 1;
}

// Describes a test effect by the two things its icon depends on: how many inputs it takes and
// whether it has a render callback.
struct EffectSpec {
  int inputs;     // fields of one input each; -1 for a variable input list
  bool renders;
};

KLEffectClass* makeClass(const EffectSpec& spec)
{
  KLEffectClass* cls = KLEffectClassNew("icon test effect");
  if (spec.inputs < 0) {
    // One field stands for a whole list of inputs here, so the number of inputs cannot be told
    // from the class.
    KLDataFormAddField(&cls->df, KLDF_INPUTS, "Inputs", 1);
  } else {
    for (int i = 0; i < spec.inputs; ++i) KLDataFormAddField(&cls->df, KLDF_INPUT, i ? "B" : "A", 1);
  }
  KLDataFormAddField(&cls->df, KLDF_LONG, "Amount", 1);
  // Left unset for an effect that does not render. Such an effect must never reach fakeRenderClip,
  // which calls the callback without checking it.
  if (spec.renders) cls->RenderVideoFunctionRT = tintRT;
  cls->InitFunction = countInit;
  cls->OnDelete = countDelete;
  return cls;
}

// ---------------------------------------------------------------- renderer

// What the clip renderer was asked.
struct RenderCall {
  // A temporary clip is freed before the test looks at this record, so its class, times and track
  // are copied here. The clip pointer itself may be compared but not followed.
  KLClip* clip = nullptr;
  KLEffectClass* cls = nullptr;
  double start = -1, end = -1;
  KLTrack* track = nullptr;
  int count = 0, width = 0, height = 0;
  const KLPicture* a = nullptr;
  const KLPicture* b = nullptr;
};
std::vector<RenderCall> g_calls;
bool g_fail = false;

// Stands in for the render engine's clip renderer: renders the clip's effect
// at the clip-relative times i / count into new pictures of the frame size,
// the inputs given as the effect's input buffers.
int fakeRenderClip(KLClip* clip, KLPicture** out, int count, int width, int height, KLPicture* a, KLPicture* b)
{
  // The call is recorded before the forced failure, so a test can also see the requests that
  // failed.
  g_calls.push_back({clip, clip->cls, clip->start, clip->end, clip->track, count, width, height, a, b});
  if (g_fail) return 0;
  for (int i = 0; i < count; ++i) {
    out[i] = KLPicCreate(width, height, 32);
    if (!out[i]) return 0;
    KLInstance inst;
    // Fields not set below stay zero, so the effect never sees leftover stack contents.
    std::memset(&inst, 0, sizeof inst);
    inst.Width = width, inst.Height = height, inst.Depth = 32;
    // For four frames the times are 0, 0.25, 0.5 and 0.75. The end of the clip is never rendered.
    inst.Time = inst.ClipTime = double(i) / count;
    inst.InputA = a ? a->Pixels32 : nullptr;
    inst.InputB = b ? b->Pixels32 : nullptr;
    inst.Output = out[i]->Pixels32;
    if (clip->cls->RenderVideoFunctionRT(&inst) != 1) return 0;
  }
  return 1;
}

// The channels are ints, so byte values can be compared with plain numbers.
struct Pixel {
  int b, g, r, a;
  bool operator==(const Pixel&) const = default;
};
Pixel at(const KLPicture* pic, int x, int y)
{
  // Rows follow each other without padding: at width 40, pixel (5, 5) starts at byte (5 * 40 + 5)
  // * 4 = 820.
  const uint8_t* p = pic->Pixels32 + (size_t(y) * size_t(pic->Width) + size_t(x)) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Owns the pictures and effect classes a test makes, and gives every test an empty sample cache,
// the fake renderer and counters at zero.
class Icons : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The sample cache outlives a single test. Emptying it here lets a test see the samples being
    // made for the first time.
    KLEffectIconFreeSamples();
    KLEffectIconSetRenderer(fakeRenderClip);
    g_calls.clear();
    g_fail = false;
    g_inits = g_deletes = 0;
  }
  void TearDown() override
  {
    // Slots that were never filled are still null at this point, so KLPicDestroy is handed null
    // pointers as well.
    for (KLPicture* p : pics) KLPicDestroy(p);
    for (KLEffectClass* c : classes) KLEffectClassFree(c);
    KLEffectIconSetRenderer(nullptr);
  }
  // The fixture keeps the class and frees it in TearDown, so a clip made from it has to be freed
  // before the test ends.
  KLEffectClass* effect(const EffectSpec& spec) { return classes.emplace_back(makeClass(spec)); }
  // Destroys the pictures of the previous call and hands out n null slots. An array pointer from
  // an earlier call must not be used after this one.
  KLPicture** frames(int n)
  {
    for (KLPicture* p : pics) KLPicDestroy(p);
    pics.assign(size_t(n), nullptr);
    return pics.data();
  }

  std::vector<KLPicture*> pics;
  std::vector<KLEffectClass*> classes;
};

TEST(IconSamples, FourPicturesOf60By45)
{
  // The number of different colours in each picture. A picture that was damaged or exchanged for
  // another would very likely miss its number.
  const int colours[] = {207, 173, 249, 196};
  for (int i = 0; i < 4; ++i) {
    const QImage image(KLEffectIconSampleXPM(i));
    ASSERT_FALSE(image.isNull()) << i;
    EXPECT_EQ(image.size(), QSize(60, 45)) << i;
    std::set<QRgb> seen;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) seen.insert(image.pixel(x, y));
    EXPECT_EQ(int(seen.size()), colours[i]) << i;
  }
  // An index just past the last picture or below the first gives null and no read outside the
  // table.
  EXPECT_EQ(KLEffectIconSampleXPM(4), nullptr);
  EXPECT_EQ(KLEffectIconSampleXPM(-1), nullptr);
}

TEST_F(Icons, EffectsWithoutAnIcon)
{
  struct Case {
    EffectSpec spec;
    int width, height, count;
    const char* why;
  };
  // Each row spoils one condition, so that its refusal can be traced to it. The sizes and counts
  // in the other rows are valid.
  const Case cases[] = {
      {{-1, true}, 40, 30, 2, "variable input list"},
      {{3, true}, 40, 30, 2, "three inputs"},
      {{-1, false}, 40, 30, 2, "variable input list without callbacks"},
      {{1, true}, 40, 30, 0, "no frames"},
      {{1, true}, 0, 30, 2, "no width"},
      {{1, true}, 40, -1, 2, "no height"},
  };
  for (const Case& c : cases) {
    KLPicture** out = frames(2);
    EXPECT_EQ(KLRenderEffectIcon(nullptr, effect(c.spec), c.width, c.height, out, c.count), 0) << c.why;
  }
  EXPECT_EQ(KLRenderEffectIcon(nullptr, nullptr, 40, 30, frames(2), 2), 0);
  // The refusals come before any work: the renderer was not asked and no temporary clip was
  // created.
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(g_inits, 0) << "no clip was made";

  // Without a renderer an effect that renders gets none either.
  KLEffectIconSetRenderer(nullptr);
  // The same kind of effect gets its icon in the next test, so the missing renderer is the sole
  // reason for the 0 here.
  EXPECT_EQ(KLRenderEffectIcon(nullptr, effect({1, true}), 40, 30, frames(2), 2), 0);
}

TEST_F(Icons, OneInputEffectAtTheFourSampleTimes)
{
  KLEffectClass* cls = effect({1, true});
  KLPicture** out = frames(4);
  ASSERT_EQ(KLRenderEffectIcon(nullptr, cls, 40, 30, out, 4), 1);
  ASSERT_EQ(g_calls.size(), 1u);
  const RenderCall& call = g_calls[0];
  EXPECT_EQ(call.cls, cls);
  EXPECT_EQ(call.start, 0.0);
  // The temporary clip runs from 0 to 1 and lies on no track, so clip time and the fraction of the
  // clip are the same number.
  EXPECT_EQ(call.end, 1.0);
  EXPECT_EQ(call.track, nullptr);
  EXPECT_EQ(call.count, 4);
  EXPECT_EQ(call.width, 40);
  EXPECT_EQ(call.height, 30);
  const KLPicture* c = KLEffectIconSample(2);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(call.a, c) << "a one-input effect sees sample C";
  EXPECT_EQ(call.b, nullptr);
  // The temporary clip was made through the class and freed again.
  EXPECT_EQ(g_inits, 1);
  // One creation and one deletion: the temporary clip neither leaks nor is freed twice.
  EXPECT_EQ(g_deletes, 1);

  // Red is the clip time times 256, so these values prove that the four frames were taken at
  // different times and stored in order.
  const int reds[] = {0, 64, 128, 192};  // t = 0, 0.25, 0.5, 0.75
  for (int i = 0; i < 4; ++i) {
    ASSERT_NE(out[i], nullptr);
    EXPECT_EQ(out[i]->Width, 40);
    EXPECT_EQ(out[i]->Height, 30);
    // Two opposite corners and a point inside catch a wrong row length or a picture filled just in
    // part.
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{39, 29}, std::pair{17, 11}}) {
      const Pixel in = at(c, x, y);
      EXPECT_EQ(at(out[i], x, y), (Pixel{in.b, in.g, reds[i], 255})) << i << " " << x << "," << y;
    }
  }
}

TEST_F(Icons, InputsByNumberOfInputs)
{
  KLPicture** out = frames(2);
  ASSERT_EQ(KLRenderEffectIcon(nullptr, effect({2, true}), 40, 30, out, 2), 1);
  ASSERT_EQ(g_calls.size(), 1u);
  // Two inputs get samples 0 and 1, while the one-input effect above got sample 2.
  EXPECT_EQ(g_calls[0].a, KLEffectIconSample(0));
  EXPECT_EQ(g_calls[0].b, KLEffectIconSample(1));
  ASSERT_NE(g_calls[0].a, nullptr);
  const Pixel a = at(KLEffectIconSample(0), 5, 5), b = at(KLEffectIconSample(1), 5, 5);
  // The second of two frames is at time 0.5, hence red 128. Blue comes from the first sample and
  // green from the second, so exchanged inputs would show.
  EXPECT_EQ(at(out[1], 5, 5), (Pixel{a.b, b.g, 128, 255}));

  // A generator gets no inputs.
  out = frames(2);
  ASSERT_EQ(KLRenderEffectIcon(nullptr, effect({0, true}), 40, 30, out, 2), 1);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[1].a, nullptr);
  EXPECT_EQ(g_calls[1].b, nullptr);
  // With no inputs blue and green are 0, and the first frame's time is 0, so the pixel is opaque
  // black.
  EXPECT_EQ(at(out[0], 0, 0), (Pixel{0, 0, 0, 255}));
}

TEST_F(Icons, AGivenClipIsRenderedItself)
{
  KLEffectClass* cls = effect({1, true});
  // Making the clip already counts as one init, so the count has to stay at 1 through the render
  // below.
  KLClip* clip = KLClipNew(cls, nullptr, 2.0, 7.0);
  ASSERT_NE(clip, nullptr);
  ASSERT_EQ(g_inits, 1);
  // The clip's class wins over the class argument.
  ASSERT_EQ(KLRenderEffectIcon(clip, effect({3, true}), 40, 30, frames(2), 2), 1);
  // The three-input class passed beside the clip would be refused by itself. A successful call
  // therefore shows that the clip's own class decided.
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].clip, clip);
  EXPECT_EQ(g_inits, 1) << "no temporary clip";
  EXPECT_EQ(g_deletes, 0);
  // A clip handed in stays with its caller. It is freed here, before TearDown frees the class it
  // belongs to.
  KLClipFree(clip);
}

TEST_F(Icons, AFailedRenderFailsAndFreesTheTemporaryClip)
{
  g_fail = true;
  // A local array is used instead of frames(), because it starts with pointers to a stack object
  // that TearDown must not destroy. Starting non-null makes the clearing visible.
  KLPicture* out[2];
  KLPicture garbage;
  out[0] = out[1] = &garbage;
  EXPECT_EQ(KLRenderEffectIcon(nullptr, effect({1, true}), 40, 30, out, 2), 0);
  EXPECT_EQ(g_inits, 1);
  // The temporary clip is freed on the failure path too.
  EXPECT_EQ(g_deletes, 1);
  EXPECT_EQ(out[0], nullptr) << "entries are cleared before anything is made";
  EXPECT_EQ(out[1], nullptr);
}

TEST_F(Icons, WithoutRenderCallbacksCopiesOfSampleD)
{
  // Nothing was rendered before: the cache is made first, never copied empty.
  ASSERT_EQ(KLEffectIconSample(3), nullptr);
  KLPicture** out = frames(3);
  // This effect has no render callback, so its icon does not go through the renderer. The
  // renderer's call list and the init count stay empty below.
  ASSERT_EQ(KLRenderEffectIcon(nullptr, effect({0, false}), 40, 30, out, 3), 1);
  const KLPicture* d = KLEffectIconSample(3);
  ASSERT_NE(d, nullptr);
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(out[i], nullptr) << i;
    // The caller destroys the pictures it gets, so they must be copies. Handing out the cached
    // sample would leave the cache with a freed picture.
    EXPECT_NE(out[i], d);
    EXPECT_EQ(out[i]->Width, 40);
    EXPECT_EQ(out[i]->Height, 30);
    EXPECT_EQ(std::memcmp(out[i]->Pixels32, d->Pixels32, 40 * 30 * 4), 0) << i;
  }
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(g_inits, 0);
}

// The browser's icon builder renders icons on its own thread at the lowest
// priority: an icon the GUI asks for meanwhile, at another size, neither
// waits for that render nor takes its samples from under it.
std::atomic<bool> g_gateOpen{false};
// Holds a render inside the renderer until the gate opens, then renders as usual. It polls an
// atomic flag, since another thread sets it.
int gatedRenderClip(KLClip* clip, KLPicture** out, int count, int width, int height, KLPicture* a, KLPicture* b)
{
  while (!g_gateOpen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return fakeRenderClip(clip, out, count, width, height, a, b);
}

// The builder thread is held in its render at 40 by 30 while this thread asks for an icon at 60 by
// 45. The second effect has no render callback, so it never meets the gate. If it has to wait,
// then it is for something the render holds.
TEST_F(Icons, AnIconAskedForDuringARenderNeitherWaitsNorTakesItsSamples)
{
  KLEffectClass* slow = effect({1, true});
  KLEffectClass* plain = effect({1, false});
  g_gateOpen = false;
  KLEffectIconSetRenderer(gatedRenderClip);
  KLPicture* rendered = nullptr;
  std::thread builder([&] { EXPECT_EQ(KLRenderEffectIcon(nullptr, slow, 40, 30, &rendered, 1), 1); });
  // The guard opens the gate should the GUI's icon wait for the render.
  std::atomic<bool> openedByGuard{false};
  // If the main thread is stuck, the guard opens the gate after at least ten seconds, so the test
  // fails instead of hanging. The exchange tells whether the guard was the one to open it.
  std::thread guard([&] {
    for (int i = 0; i < 10000 && !g_gateOpen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!g_gateOpen.exchange(true)) openedByGuard = true;
  });
  // The sample cache is empty at first, so a sample that appears shows that the builder has got as
  // far as preparing its inputs.
  while (KLEffectIconSample(2) == nullptr)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the builder is inside its render now
  KLPicture* mine = nullptr;
  // The other size makes the cache build new samples while the held render is still using the old
  // ones.
  EXPECT_EQ(KLRenderEffectIcon(nullptr, plain, 60, 45, &mine, 1), 1);
  // Opens the gate for the builder and learns in the same step whether it was open already, which
  // would mean that the guard had to step in.
  const bool waited = g_gateOpen.exchange(true);
  // Both threads are joined before the first ASSERT. An early return with a running std::thread
  // would end the whole program.
  builder.join();
  guard.join();
  EXPECT_FALSE(waited || openedByGuard) << "the icon waited for the render on the other thread";
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->Width, 60);
  // The render kept the samples it started with: its input is sample C at
  // its own size, whole.
  ASSERT_NE(rendered, nullptr);
  ASSERT_EQ(rendered->Width, 40);
  // Builds the expected input independently of the cache: the same picture, smoothly scaled to 40
  // by 30.
  const QImage c = QImage(KLEffectIconSampleXPM(2))
                       .convertToFormat(QImage::Format_ARGB32)
                       .scaled(40, 30, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  KLPicture* expected = KLPictureFromImage(c);
  ASSERT_NE(expected, nullptr);
  // Red is left out because the effect replaces it with the clip time. Blue and green come
  // straight from the input, so samples that were freed or rebuilt during the render would show
  // here.
  EXPECT_EQ(at(rendered, 5, 5).b, at(expected, 5, 5).b);
  EXPECT_EQ(at(rendered, 5, 5).g, at(expected, 5, 5).g);
  KLPicDestroy(expected);
  KLPicDestroy(rendered);
  KLPicDestroy(mine);
}

// Compares the cached pointers between calls. The icons from frames(1) are destroyed each time,
// which must not touch the cache.
TEST_F(Icons, SamplesAreRebuiltOnlyForANewSize)
{
  KLEffectClass* cls = effect({1, false});
  ASSERT_EQ(KLRenderEffectIcon(nullptr, cls, 40, 30, frames(1), 1), 1);
  const KLPicture* first[4];
  for (int i = 0; i < 4; ++i) first[i] = KLEffectIconSample(i);
  ASSERT_EQ(KLRenderEffectIcon(nullptr, cls, 40, 30, frames(1), 1), 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(KLEffectIconSample(i), first[i]) << "reused " << i;

  // The new samples are judged by their size and not by their addresses, since freed memory may be
  // handed out again at the same address.
  ASSERT_EQ(KLRenderEffectIcon(nullptr, cls, 60, 45, frames(1), 1), 1);
  const KLPicture* second[4];
  for (int i = 0; i < 4; ++i) {
    second[i] = KLEffectIconSample(i);
    ASSERT_NE(second[i], nullptr);
    EXPECT_EQ(second[i]->Width, 60);
    EXPECT_EQ(second[i]->Height, 45);
  }
  ASSERT_EQ(KLRenderEffectIcon(nullptr, cls, 60, 45, frames(1), 1), 1);
  // The new size has taken the cache over, and a repeated request at that size keeps the same
  // pictures.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(KLEffectIconSample(i), second[i]);

  // At their own size the samples are their pictures, the bottom line first
  // in memory and opaque.
  for (int i = 0; i < 4; ++i) {
    const QImage image = QImage(KLEffectIconSampleXPM(i)).convertToFormat(QImage::Format_ARGB32);
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{59, 44}, std::pair{30, 3}}) {
      // The picture's memory starts with the bottom line while QImage counts from the top, so y =
      // 0 is compared with image row 44 and y = 3 with row 41.
      const QColor c = image.pixelColor(x, 44 - y);
      EXPECT_EQ(at(second[i], x, y), (Pixel{c.blue(), c.green(), c.red(), 255})) << i << " " << x << "," << y;
    }
  }
}

// ---------------------------------------------------------------- format keys

struct Format {
  // The ten values of a timeline format, starting at zero so that a value nobody set can be
  // recognised.
  uint32_t width = 0, height = 0;
  double aspect = 0, imAspect = 0, timebase = 0;
  uint32_t digits = 0, step = 0, bits = 0, channels = 0, rate = 0;
  KLPresetFormatFields fields()
  {
    // Hands out pointers into this object, which must therefore outlive the call that uses them.
    // Their order has to match the members of KLPresetFormatFields.
    return {&width, &height, &aspect, &imAspect, &timebase, &digits, &step, &bits, &channels, &rate};
  }
};

KLCfgNode** settings()
{
  // One tree serves all the tests of the process. It is made on first use, and SetUp empties it so
  // that no key is carried over.
  static KLCfgNode** tree = KLCfgNew();
  return tree;
}

// The order matches the got and want arrays below, where the index of the deleted key picks the
// value that must stay unchanged.
const char* const kKeys[] = {"Width", "Height", "Aspect", "ImAspect", "Timebase",
                             "Digits", "Step", "Bits", "Channels", "Rate"};

class FormatKeys : public ::testing::Test {
protected:
  void SetUp() override
  {
    KLCfgClear(settings());
    KLPrefsSetSettings(settings());
    // These fractions have exact binary forms, so the doubles can be compared for equality after a
    // trip through the file.
    pal.width = 720, pal.height = 576, pal.aspect = 1.09375, pal.imAspect = 0.75, pal.timebase = 25.0;
    pal.digits = 4, pal.step = 1, pal.bits = 16, pal.channels = 2, pal.rate = 48000;
  }
  // Takes the tree out of use again, so that later tests do not find these settings.
  void TearDown() override { KLPrefsSetSettings(nullptr); }
  Format pal;
};

TEST_F(FormatKeys, TenKeysWrittenWithTheirTypesAndReadBack)
{
  EXPECT_NE(KLOutputPresetWriteFormat(pal.fields(), "DefaultTimelineParams"), 0);
  // The types: ints of 4 bytes and doubles of 8.
  for (const char* key : kKeys) {
    const bool isDouble = !std::strcmp(key, "Aspect") || !std::strcmp(key, "ImAspect") || !std::strcmp(key, "Timebase");
    uint8_t buf[8];
    // The buffer has room for either type, and the returned size shows which one was stored: 8
    // bytes for the three doubles, 4 for the integers.
    EXPECT_EQ(KLCfgGet(settings(), "DefaultTimelineParams", key, isDouble ? KL_CFG_DOUBLE : KL_CFG_INT, buf, 8),
              isDouble ? 8 : 4)
        << key;
  }

  // Through the configuration file.
  const std::string path = tavTestHome() + "/timeline.cfg";
  ASSERT_EQ(KLCfgWrite(settings(), path.c_str()), 1);
  // The tree is emptied between writing and reading, so the values checked below can only have
  // come from the file.
  KLCfgClear(settings());
  ASSERT_EQ(KLCfgRead(settings(), path.c_str()), 1);
  Format back;
  EXPECT_NE(KLOutputPresetReadFormat(back.fields(), "DefaultTimelineParams"), 0);
  EXPECT_EQ(back.width, 720u);
  EXPECT_EQ(back.height, 576u);
  EXPECT_EQ(back.aspect, 1.09375);
  EXPECT_EQ(back.imAspect, 0.75);
  EXPECT_EQ(back.timebase, 25.0);
  EXPECT_EQ(back.digits, 4u);
  EXPECT_EQ(back.step, 1u);
  EXPECT_EQ(back.bits, 16u);
  EXPECT_EQ(back.channels, 2u);
  EXPECT_EQ(back.rate, 48000u);
}

TEST_F(FormatKeys, AMissingKeyFailsTheReadButSetsTheOthers)
{
  for (int missing = 0; missing < 10; ++missing) {
    KLCfgClear(settings());
    ASSERT_NE(KLOutputPresetWriteFormat(pal.fields(), "DefaultTimelineParams"), 0);
    ASSERT_EQ(KLCfgDelete(settings(), "DefaultTimelineParams", kKeys[missing]), 1);
    Format f;
    // None of the stored values is 7, so a field that still holds 7 was not written by the read.
    f.width = f.height = f.digits = f.step = f.bits = f.channels = f.rate = 7;
    f.aspect = f.imAspect = f.timebase = 7.0;
    EXPECT_EQ(KLOutputPresetReadFormat(f.fields(), "DefaultTimelineParams"), 0) << kKeys[missing];
    const double got[] = {double(f.width), double(f.height), f.aspect, f.imAspect, f.timebase,
                          double(f.digits), double(f.step), double(f.bits), double(f.channels), double(f.rate)};
    const double want[] = {720, 576, 1.09375, 0.75, 25, 4, 1, 16, 2, 48000};
    // The keys after the missing one must be read as well: without "Width", width keeps its 7
    // while height still becomes 576.
    for (int k = 0; k < 10; ++k) EXPECT_DOUBLE_EQ(got[k], k == missing ? 7.0 : want[k]) << kKeys[missing] << " " << k;
  }

  // A key of another type counts as missing; so does a section of nothing.
  KLCfgClear(settings());
  ASSERT_NE(KLOutputPresetWriteFormat(pal.fields(), "DefaultTimelineParams"), 0);
  const double wide = 720.0;
  // Replaces the integer "Width" with a double of the same value. The read asks for an integer and
  // must not convert it, so width keeps its initial 0 while rate is still read.
  KLCfgSet(settings(), "DefaultTimelineParams", "Width", KL_CFG_DOUBLE, &wide, 8);
  Format f;
  EXPECT_EQ(KLOutputPresetReadFormat(f.fields(), "DefaultTimelineParams"), 0);
  EXPECT_EQ(f.width, 0u);
  EXPECT_EQ(f.rate, 48000u);
  EXPECT_EQ(KLOutputPresetReadFormat(f.fields(), "NoSuchSection"), 0);

  // Without a settings tree nothing is read or written.
  KLPrefsSetSettings(nullptr);
  // With the tree taken away both calls report failure, although the section is still complete
  // enough in the old tree to read nine keys.
  EXPECT_EQ(KLOutputPresetWriteFormat(pal.fields(), "DefaultTimelineParams"), 0);
  EXPECT_EQ(KLOutputPresetReadFormat(f.fields(), "DefaultTimelineParams"), 0);
}

} // namespace
