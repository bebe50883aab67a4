// The clip-icon builder with the real render engine and the program's first
// effects module: the icons are the frames the synchronous renderer makes at
// the icon times, waveforms carry the media's channels, an edit drops exactly
// what it touched, every GUI step runs on the GUI thread, and shut-down
// joins the builder while a request is still open.
#include "guitest.h"

#include "timeline/kviconbuilder.h"

#include "core/klmedia.h"
#include "core/klpicturecache.h"
#include "host/klsvc_picsound.h"
#include "filetext.h"
#include "keeptimes.h"
#include "testhome.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

namespace {

using namespace e2e;

// --- effects the tests declare ---------------------------------------------------

std::atomic<int> g_slowMs{0};      // each render of the tone or the grey waits this long
std::atomic<int> g_rendering{0};   // renders under way

void slowDown()
{
  ++g_rendering;
  if (const int ms = g_slowMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  --g_rendering;
}

// A constant tone: every sample 0.5.
KLSound* toneAudio(KLInstance* inst)
{
  slowDown();
  KLSound* s = klsvc::KLSoundNew(inst->SoundStart, inst->SoundEnd, inst->SampleRate, inst->Channels);
  if (s) std::fill_n(s->Samples, size_t(s->Frames) * s->Channels, 0.5f);
  return s;
}

// Registers a class of the sign and menu name; `fill` gives it what it
// renders and its fields.
KLEffectClass* testClass(const char* sign, const char* name, uint32_t iconMode,
                         const std::function<void(KLEffectClass*)>& fill)
{
  KLEffectClass* c = KLEffectClassNew(sign);
  c->Name = strdup(name);
  c->DefaultIconMode = iconMode;
  fill(c);
  KLEffectRegister(c);
  return c;
}

// A sound source with a media parameter, as an audio source has.
KLEffectClass* toneClass()
{
  static KLEffectClass* cls = testClass("tl-tone", "Test/Tone", KV_ICONS_WAVEFORM, [](KLEffectClass* c) {
    c->RenderAudioFunction = toneAudio;
    KLDataFormAddField(&c->df, KLDF_MEDIA, "Media", 1);
  });
  return cls;
}

// The same tone without a media: one channel.
KLEffectClass* humClass()
{
  static KLEffectClass* cls =
      testClass("tl-hum", "Test/Hum", KV_ICONS_WAVEFORM, [](KLEffectClass* c) { c->RenderAudioFunction = toneAudio; });
  return cls;
}

KLClip* tone(KLTrack* t, double start, double end, int channels)
{
  KLClip* c = place(toneClass(), t, start, end);
  if (!c) return nullptr;
  KLLocker lock;
  KLMedia* m = KLDataGetMedia(&c->cls->df, c->values, 0, 0);
  std::snprintf(m->path, sizeof m->path, "%s", "<homedir>/tone.wav");
  const int s = KLMediaAddStream(m, 2);
  int32_t n = channels;
  KLMediaAttr(m, s, 1, "channels", nullptr, nullptr, &n);
  return c;
}

// Grey frames; its first render sets its parameters, as a plug-in that
// writes its parameter buffer while it renders does, and reports the change.
std::atomic<bool> g_setOnRender{false};
std::atomic<QThread*> g_setterThread{nullptr};
KLClip* g_setterClip = nullptr;

int greyRender(KLInstance* inst)
{
  slowDown();
  std::memset(inst->Output, 0x80, size_t(inst->Width) * inst->Height * 4);
  if (g_setOnRender.exchange(false)) {
    KLLocker lock;
    KLClip* c = g_setterClip;
    KLDataCurve(&c->cls->df, c->values, 1, 0)->flags &= ~KL_CURVE_HIDDEN;
    const double v[3] = {0.75, 0, 0};
    KLDataSetValue(&c->cls->df, c->values, 1, 0, 0, v);
    g_setterThread = QThread::currentThread();
    KLClipNotifyChanged(c);
  }
  return 1;
}

KLEffectClass* greyClass()
{
  static KLEffectClass* cls = testClass("tl-grey", "Test/Grey", KV_ICONS_ONE, [](KLEffectClass* c) {
    c->RenderVideoFunctionRT = greyRender;
    KLDataFormAddField(&c->df, KLDF_FLOATA, "Opacity", 1);
    KLDataFormAddField(&c->df, KLDF_FLOATA, "Level", 1);
  });
  return cls;
}

// Frames of the file its media names, for a sequence the member at the
// clip's time (the members share the clip evenly): every byte the file's
// first byte (0 without the file). While the gate is closed no render ends.
std::atomic<bool> g_gateClosed{false};

int fileRender(KLInstance* inst)
{
  while (g_gateClosed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const KLMedia* media = inst->Services->KLParamGetMedia(inst, 0, 0);
  if (!media) return 0;
  KLMedia member = *media;
  if (member.digits > 0) {
    const int count = member.sqto - member.sqfrom + 1;
    member.sqcurrent = member.sqfrom + std::clamp(int(inst->ClipTime * count), 0, count - 1);
  }
  char name[KL_PATH_MAX] = "";
  KLMediaAttr(&member, 0, 0, "fullfname", name, nullptr, nullptr);
  int first = 0;
  if (FILE* f = std::fopen(name, "rb")) {
    first = std::fgetc(f);
    std::fclose(f);
  }
  std::memset(inst->Output, first < 0 ? 0 : first, size_t(inst->Width) * inst->Height * 4);
  return 1;
}

KLEffectClass* fileClass()
{
  static KLEffectClass* cls = testClass("tl-file", "Test/File", KV_ICONS_THREE, [](KLEffectClass* c) {
    c->RenderVideoFunctionRT = fileRender;
    KLDataFormAddField(&c->df, KLDF_MEDIA, "Media", 1);
  });
  return cls;
}

KLClip* solid(KLTrack* t, double start, double end, int r, int g, int b)
{
  KLClip* c = place(effect("SolidColor KL2 native"), t, start, end);
  if (c) setColor(c, "Color", r, g, b);
  return c;
}

// --- fixture ---------------------------------------------------------------------

class Builder : public TimelineGui {
protected:
  void SetUp() override
  {
    TimelineGui::SetUp();
    g_slowMs = 0;
    // Each test makes its own pictures.
    KLPictureCacheClear();
    KVClipIconBuilderStart();
  }
  void TearDown() override
  {
    KVClipIconBuilderStop();
    g_slowMs = 0;
    RenderShutdown();
    TimelineGui::TearDown();
  }
  static void setMode(KLClip* c, uint32_t mode)
  {
    KLLocker lock;
    rec(c)->iconMode = mode;
    KVClipIconCount(rec(c)->icons, c);
  }
  static int built(const KLClip* c)
  {
    int n = 0;
    for (uint32_t i = 0; i < rec(c)->icons->count; ++i) n += rec(c)->icons->entries[i].picture != nullptr;
    return n;
  }
  static bool complete(const KLClip* c) { return built(c) == int(rec(c)->icons->count); }
  static void wake()
  {
    KLLocker lock;
    KVClipIconBuilderWake();
  }
  // The icon as the synchronous renderer makes the clip's track at that time.
  static void expectRendered(const KLClip* c, uint32_t i)
  {
    const uint32_t n = rec(c)->icons->count;
    const double t = KVClipIconTime(c, i, n, c->track->project->frameRate);
    const Frame f = render(c->track, t, KV_ICON_WIDTH, KV_ICON_HEIGHT);
    ASSERT_EQ(f.result, 1) << f.error;
    const KLPicture* pic = rec(c)->icons->entries[i].picture;
    ASSERT_NE(pic, nullptr);
    ASSERT_EQ(pic->Width, KV_ICON_WIDTH);
    ASSERT_EQ(pic->Height, KV_ICON_HEIGHT);
    EXPECT_EQ(std::memcmp(pic->Pixels32, f.bytes.data(), f.bytes.size()), 0) << "icon " << i << " at " << t;
  }
  static uint32_t pixel(const KLClip* c, uint32_t i, int x, int y)
  {
    uint32_t v;
    std::memcpy(&v, rec(c)->icons->entries[i].picture->Pixels32 + (size_t(y) * KV_ICON_WIDTH + x) * 4, 4);
    return v;
  }
  // Refreshes ran for the project, each on the GUI thread. The builder asks
  // for one just after it hands a picture over, so the last may still be on
  // its way when the pictures are all there.
  void expectRefreshesOnGuiThread(KLProject* p, size_t atLeast)
  {
    const auto count = [&] {
      return size_t(std::count_if(timelines.refreshed.begin(), timelines.refreshed.end(),
                                  [p](const auto& r) { return r.first == p; }));
    };
    EXPECT_TRUE(processUntil([&] { return count() >= atLeast; })) << count() << " of " << atLeast;
    for (const auto& [project, thread] : timelines.refreshed) EXPECT_EQ(thread, qApp->thread());
  }
};

TEST_F(Builder, IconsAreTheClipsFramesAsManyAsTheModeAsks)
{
  KLProject* p = newTimeline(1);
  KLClip* red = solid(track(p, 0), 0, 2, 255, 0, 0);
  KLClip* grad = gradient(track(p, 0), 2, 4, 0, 0.0, 0, 0, 255, 255, 255, 0);
  ASSERT_TRUE(red && grad);
  setMode(red, KV_ICONS_STRIP);
  setMode(grad, KV_ICONS_TWO);
  timelines.show(p);
  wake();
  ASSERT_TRUE(processUntil([&] { return complete(red) && complete(grad); }));
  EXPECT_EQ(rec(red)->icons->count, 10u);
  EXPECT_EQ(rec(grad)->icons->count, 2u);
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(pixel(red, i, 0, 0), 0xFFFF0000u) << i; // opaque red, BGRA in memory
    EXPECT_EQ(pixel(red, i, 99, 74), 0xFFFF0000u) << i;
  }
  for (uint32_t i = 0; i < 2; ++i) expectRendered(grad, i);
  expectRendered(red, 3);
  // Both ends of the gradient show: nearly blue and nearly yellow pixels.
  bool blue = false, yellow = false;
  for (int y = 0; y < KV_ICON_HEIGHT; ++y)
    for (int x = 0; x < KV_ICON_WIDTH; ++x) {
      const uint32_t v = pixel(grad, 0, x, y);
      const int b = v & 0xFF, g = (v >> 8) & 0xFF, r = (v >> 16) & 0xFF;
      blue = blue || (b > 200 && r < 55 && g < 55);
      yellow = yellow || (r > 200 && g > 200 && b < 55);
    }
  EXPECT_TRUE(blue);
  EXPECT_TRUE(yellow);
  expectRefreshesOnGuiThread(p, 12);
}

TEST_F(Builder, WaveformHasTheMediasChannelsAtAThousandSamplesASecond)
{
  KLProject* p = newTimeline(1);
  KLClip* stereo = tone(track(p, 0), 0, 2, 2);
  KLClip* bare = place(humClass(), track(p, 0), 2, 3); // no media: one channel
  ASSERT_TRUE(stereo && bare);
  timelines.show(p);
  wake();
  ASSERT_TRUE(processUntil([&] { return rec(stereo)->waveform && rec(bare)->waveform; }));
  KLLocker lock;
  const KLSound* w = rec(stereo)->waveform;
  EXPECT_EQ(w->Rate, 1000u);
  EXPECT_EQ(w->Channels, 2);
  EXPECT_EQ(w->Frames, 2000u);
  EXPECT_DOUBLE_EQ(w->T0, 0.0);
  EXPECT_DOUBLE_EQ(w->T1, 2.0);
  EXPECT_FLOAT_EQ(w->Samples[0], 0.5f);
  EXPECT_FLOAT_EQ(w->Samples[2 * 1999 + 1], 0.5f);
  EXPECT_EQ(rec(bare)->waveform->Channels, 1);
  EXPECT_EQ(rec(bare)->waveform->Frames, 1000u);
  EXPECT_EQ(rec(stereo)->icons->count, 0u); // a sound clip has no pictures
}

TEST_F(Builder, EditDropsExactlyWhatItTouchedAndTheBuilderMakesItAgain)
{
  KLProject* p = newTimeline(2);
  KLClip* a = solid(track(p, 0), 0, 2, 255, 0, 0);
  KLClip* b = solid(track(p, 0), 2, 4, 0, 0, 255);
  KLClip* sound = tone(track(p, 1), 0, 4, 1);
  ASSERT_TRUE(a && b && sound);
  setMode(a, KV_ICONS_ONE);
  setMode(b, KV_ICONS_ONE);
  timelines.show(p);
  wake();
  ASSERT_TRUE(processUntil([&] { return complete(a) && complete(b) && rec(sound)->waveform; }));
  const KLPicture* aIcon = rec(a)->icons->entries[0].picture;
  const KLSound* waveform = rec(sound)->waveform;

  setColor(b, "Color", 0, 255, 0);
  {
    KLLocker lock;
    KLClipNotifyChanged(b);
    EXPECT_EQ(rec(b)->icons->entries[0].picture, nullptr);
    EXPECT_EQ(rec(a)->icons->entries[0].picture, aIcon);
    EXPECT_EQ(rec(sound)->waveform, waveform);
  }
  ASSERT_TRUE(processUntil([&] { return complete(b); }));
  EXPECT_EQ(pixel(b, 0, 50, 37), 0xFF00FF00u);
  EXPECT_EQ(rec(a)->icons->entries[0].picture, aIcon);

  {
    KLLocker lock;
    KLClipNotifyChanged(sound);
    EXPECT_EQ(rec(sound)->waveform, nullptr);
    EXPECT_EQ(rec(a)->icons->entries[0].picture, aIcon);
  }
  ASSERT_TRUE(processUntil([&] { return rec(sound)->waveform != nullptr; }));
  expectRefreshesOnGuiThread(p, 4);
}

TEST_F(Builder, EditsOnTheGuiThreadWhileTheBuilderWorks)
{
  KLProject* p = newTimeline(2);
  KLClip* a = solid(track(p, 0), 0, 4, 255, 0, 0);
  KLClip* doomed = solid(track(p, 1), 0, 4, 0, 0, 255);
  KLClip* moving = tone(track(p, 1), 4, 6, 2);
  ASSERT_TRUE(a && doomed && moving);
  setMode(a, KV_ICONS_STRIP);
  setMode(doomed, KV_ICONS_STRIP);
  timelines.show(p);
  wake();
  // Colours change, a clip moves and another goes while icons are made.
  for (int i = 0; i < 40; ++i) {
    {
      KLLocker lock;
      if (i == 10) {
        KLClipFree(doomed);
        doomed = nullptr;
      }
      if (i % 8 == 4) {
        ASSERT_TRUE(KLClipMoveTo(moving, moving->track, 4 + i / 8, 6 + i / 8, 0));
      }
    }
    setColor(a, "Color", 0, i * 5, 255 - i * 5);
    {
      KLLocker lock;
      KLClipNotifyChanged(a);
    }
    QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  ASSERT_TRUE(processUntil([&] { return complete(a) && rec(moving)->waveform; }));
  for (uint32_t i = 0; i < rec(a)->icons->count; ++i) EXPECT_EQ(pixel(a, i, 10, 10), 0xFF00C33Cu) << i;
  EXPECT_DOUBLE_EQ(rec(moving)->waveform->T0, 8.0);
}

TEST_F(Builder, StripRebuildOfAChangeFromARenderThreadRunsOnTheGuiThread)
{
  KLProject* p = newTimeline(1);
  KLClip* c = place(greyClass(), track(p, 0), 0, 2);
  ASSERT_NE(c, nullptr);
  KLDataCurve(&c->cls->df, c->values, 1, 0)->flags |= KL_CURVE_HIDDEN;
  QWidget host;
  auto* strip = new KLsbClipParams(&host, c);
  {
    KLLocker lock;
    rec(c)->strip = strip;
    rec(c)->stripShown = 1;
  }
  ASSERT_EQ(strip->count, 1);
  static std::vector<QThread*> rebuilt;
  rebuilt.clear();
  static void (*original)(KLsbClipParams*) = nullptr;
  KVGuiOps ops = KVGui();
  original = ops.rebuildStrip;
  ops.rebuildStrip = [](KLsbClipParams* s) {
    rebuilt.push_back(QThread::currentThread());
    original(s);
  };
  KVGuiOpsInstall(&ops);

  g_setterClip = c;
  g_setterThread = nullptr;
  g_setOnRender = true;
  timelines.show(p);
  wake();
  ASSERT_TRUE(processUntil([&] { return strip->count == 2 && complete(c); }));
  ASSERT_NE(g_setterThread.load(), nullptr);
  EXPECT_NE(g_setterThread.load(), qApp->thread());
  ASSERT_FALSE(rebuilt.empty());
  for (QThread* t : rebuilt) EXPECT_EQ(t, qApp->thread());
  g_setterClip = nullptr;
}

// Writes the text as the file's whole content with the times given, or with
// kKeepTimes the size and times the file had, written in place or renamed
// over it.
constexpr long kKeepTimes = -1;
void writeFile(const std::string& file, const char* text, long second, bool renamed = false)
{
  const auto put = [&](const std::string& target) { filetext::put(target, text); };
  if (second == kKeepTimes) return replaceKeepingSizeAndTimes(file, put, renamed);
  put(file);
  stampFile(file, second);
}

// A clip that goes and comes back as it was, as an undo, a redo or a reload
// brings it, shows the icons made before without a render (none could end);
// once its file was written anew, also keeping its size and times, or a
// sequence's member was, it shows the new file's pictures.
class BroughtBack : public Builder {
protected:
  struct Case {
    const char* name;
    std::function<void()> change;
    bool kept;
    const char* shown; // each icon's bytes
  };
  // Places a clip of the file class over [1, 3] with the media, shows it,
  // and brings it back after each change: freed, changed, placed anew.
  void run(const std::function<void(KLMedia*)>& media, const std::vector<Case>& cases)
  {
    KLProject* p = newTimeline(1);
    // Placed with its file in one hold of the lock, as a read places it.
    auto bring = [&] {
      KLLocker lock;
      KLClip* c = place(fileClass(), track(p, 0), 1, 3);
      if (c) media(KLDataGetMedia(&c->cls->df, c->values, 0, 0));
      return c;
    };
    KLClip* c = bring();
    ASSERT_NE(c, nullptr);
    timelines.show(p);
    wake();
    ASSERT_TRUE(processUntil([&] { return complete(c); }));
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      {
        KLLocker lock;
        KLClipFree(c);
      }
      k.change();
      g_gateClosed = k.kept;
      c = bring();
      ASSERT_NE(c, nullptr);
      wake();
      const bool done = processUntil([&] { return complete(c); });
      g_gateClosed = false;
      ASSERT_TRUE(done);
      KLLocker lock;
      ASSERT_EQ(rec(c)->icons->count, std::strlen(k.shown));
      for (uint32_t i = 0; i < rec(c)->icons->count; ++i)
        EXPECT_EQ(pixel(c, i, 50, 37), 0x01010101u * uint8_t(k.shown[i] == '-' ? 0 : k.shown[i])) << i;
    }
    expectRefreshesOnGuiThread(p, cases.size() + 1);
  }
};

TEST_F(BroughtBack, AClipShowsItsIconsWithoutARenderUnlessItsFileChanged)
{
  const std::string file = tavTestHome() + "/brought.dat";
  writeFile(file, "frames", 1000000);
  const std::vector<Case> cases = {
      {"as it was", [] {}, true, "fff"},
      {"its file written anew, as long", [&] { writeFile(file, "FRAMES", 1000001); }, false, "FFF"},
      {"as it was since", [] {}, true, "FFF"},
      {"its file longer", [&] { writeFile(file, "more frames", 1000001); }, false, "mmm"},
      {"its file rewritten keeping its size and times", [&] { writeFile(file, "MORE FRAMES", kKeepTimes); }, false,
       "MMM"},
      {"a copy renamed over its file keeping its size and times",
       [&] { writeFile(file, "wore frames", kKeepTimes, true); }, false, "www"},
      {"as it was since the copy", [] {}, true, "www"},
      {"its file gone", [&] { std::remove(file.c_str()); }, false, "---"},
      {"as it was, its file gone", [] {}, false, "---"},
  };
  run([](KLMedia* m) { std::snprintf(m->path, KL_PATH_MAX, "%s", "<homedir>/brought.dat"); }, cases);
}

// A file named as the sequence's stem lies beside it; its identity is no
// member's.
TEST_F(BroughtBack, ASequenceClipShowsANewPictureOfEachMemberReplaced)
{
  const std::string home = tavTestHome();
  writeFile(home + "/take.dat", "stem", 1000000);
  writeFile(home + "/take1.dat", "a", 1000000);
  writeFile(home + "/take2.dat", "b", 1000000);
  writeFile(home + "/take3.dat", "c", 1000000);
  const std::vector<Case> cases = {
      {"as it was", [] {}, true, "abc"},
      {"its middle member rewritten keeping its size and times",
       [&] { writeFile(home + "/take2.dat", "B", kKeepTimes); }, false, "aBc"},
      {"as it was since", [] {}, true, "aBc"},
      {"a copy renamed over its first member keeping its size and times",
       [&] { writeFile(home + "/take1.dat", "A", kKeepTimes, true); }, false, "ABc"},
      {"its last member gone", [&] { std::remove((home + "/take3.dat").c_str()); }, false, "AB-"},
  };
  run(
      [](KLMedia* m) {
        std::snprintf(m->path, KL_PATH_MAX, "%s", "<homedir>/take.dat");
        m->digits = 1;
        m->sqcurrent = m->sqfrom = 1;
        m->sqto = 3;
      },
      cases);
}

// A thread-safe count: the signal is sent on the builder's thread.
std::atomic<int> g_finished{0};

TEST_F(Builder, ShutDownJoinsTheBuilderWithARequestOpen)
{
  struct Case {
    const char* name;
    bool sound;
  };
  for (const Case& k : {Case{"icon", false}, Case{"waveform", true}}) {
    SCOPED_TRACE(k.name);
    KVClipIconBuilderStart(); // again after the case before
    KLProject* p = newTimeline(1);
    KLClip* c = k.sound ? tone(track(p, 0), 0, 2, 1) : place(greyClass(), track(p, 0), 0, 2);
    ASSERT_NE(c, nullptr);
    g_slowMs = 400;
    timelines.show(p);
    wake();
    ASSERT_TRUE(processUntil([] { return g_rendering.load() > 0; }));

    KVClipIconBuilder* b = KVClipIconBuilderInstance();
    ASSERT_NE(b, nullptr);
    // Counted on the ending thread itself, so a joined thread has counted
    // before the stop returns.
    g_finished = 0;
    QObject::connect(b, &QThread::finished, [] { ++g_finished; });
    KVClipIconBuilderStop();
    EXPECT_EQ(g_finished.load(), 1);
    EXPECT_EQ(KVClipIconBuilderInstance(), nullptr);
    // The render that was asked for ends with nobody left to tell.
    ASSERT_TRUE(processUntil([] { return g_rendering.load() == 0; }));
    g_slowMs = 0;
    timelines.clear();
  }
}

} // namespace
