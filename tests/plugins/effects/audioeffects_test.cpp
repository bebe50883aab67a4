// The Sine Audio Generator and the Audio Switcher against a fake host with
// sound buffers, input lists and level rows.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// Field indices of the Audio Switcher.
enum { AS_INPUTS, AS_ADD, AS_DELETE, AS_BUTTONS, AS_LEVELS, AS_MASTER };

// The services are lambdas without captures, as plain function pointers require, so they reach the
// host's state through the static now. A test fills in that state, calls an effect on inst, then
// inspects the buffers, rows and logged calls. The destructor checks that no buffer is left.
struct AudioHost : FakeHost {
  // Sound buffers the host made and that are not freed yet.
  std::set<KLSound*> sounds;
  // The entries of Inputs (null: no track assigned) and their selection.
  std::vector<void*> entries;
  // Runs parallel to entries. The add and remove services keep both the same length, and removal
  // indexes selected by entry position, so a test that fills entries by hand must size this too
  // before removing.
  std::vector<bool> selected;
  // Level rows: name, colour, limits; and every row's curve value.
  struct Row {
    std::string type, name;
    int32_t colour;
    double lo, hi;
  };
  std::vector<Row> rows;
  // Keyed by row index; a row without a value reads as 0.
  std::map<int, double> levels;
  double master = 1.0;
  std::vector<std::string> calls; // dialog services, in order
  // Input sounds: a constant value per track; a track missing here fails.
  std::map<void*, float> tracks;
  // When null, a failing track reports no text at all.
  const char* renderError = nullptr; // the host's text when a track fails
  int sinceError = 0;

  // The most recently constructed host takes over, so tests keep just one alive at a time.
  static AudioHost* now;

  AudioHost() : FakeHost("Kelmora")
  {
    now = this;
    EffectsDeclare(&inst);
    inst.CallContext.Kind = KL_CALL_SOUND_RENDER;
    inst.SampleRate = 48000;
    inst.Channels = 2;
    inst.ClipStart = 0;
    inst.ClipEnd = 10;
    // The frame count is the difference of two absolute sample positions, each rounded down, not
    // the rounded length. At 48000, 2.0 to 2.01 gives 96480 - 96000 = 480. The 0.0001 keeps a
    // product that lands just under a whole number from losing a frame, and a reversed range gives
    // 0 frames.
    services.KLSoundNew = [](double t0, double t1, uint32_t rate, uint32_t ch) -> KLSound* {
      auto* s = static_cast<KLSound*>(std::calloc(1, sizeof(KLSound)));
      s->T0 = t0;
      s->T1 = t1;
      s->Rate = rate;
      s->Channels = uint16_t(ch);
      const int64_t n = int64_t(rate * t1 + 0.0001) - int64_t(rate * t0 + 0.0001);
      s->Frames = uint32_t(n > 0 ? n : 0);
      // The extra element keeps the allocation non-empty for 0 frames. calloc makes a new buffer
      // silent.
      s->Samples = static_cast<float*>(std::calloc(size_t(s->Frames) * ch + 1, sizeof(float)));
      now->sounds.insert(s);
      return s;
    };
    services.KLSoundFree = [](KLSound* s) {
      // erase returns 1 just for a live buffer, so freeing one twice, or one this host did not
      // make, fails the test.
      EXPECT_EQ(now->sounds.erase(s), 1u);
      std::free(s->Samples);
      std::free(s);
      return 1;
    };
    // Allocates through the instance's service table, so a test that replaces KLSoundNew also
    // affects the input buffers made here.
    services.KLRenderSound = [](KLInstance* inst, void* track, double t0, double t1) -> KLSound* {
      auto it = now->tracks.find(track);
      if (it == now->tracks.end()) {
        if (now->renderError) inst->Services->KLSetLocalError(inst, now->renderError);
        return nullptr;
      }
      KLSound* s = inst->Services->KLSoundNew(t0, t1, inst->SampleRate, inst->Channels);
      // Samples are interleaved, so the fill covers frames times channels.
      std::fill_n(s->Samples, size_t(s->Frames) * s->Channels, it->second);
      return s;
    };
    // Reports the size including the terminator, or 0 when no error is set; the text itself is not
    // copied.
    services.KLGetLocalError = [](KLInstance*, char*, int) { return now->error ? int(now->error->size()) + 1 : 0; };
    services.KLParamGetInput = [](KLInstance*, int fn, int nn) -> void* {
      // An index out of range and an entry without a track both give null.
      return fn == AS_INPUTS && nn >= 0 && size_t(nn) < now->entries.size() ? now->entries[size_t(nn)] : nullptr;
    };
    services.KLParamGetFloat = [](KLInstance*, int fn, int nn, double time) -> double {
      // Every query is logged before it is answered, which lets tests check how often and at what
      // time a curve was read.
      now->floatQueries.push_back({fn, time});
      // The count check matters: a plain lookup would insert a missing row into levels, which
      // tests compare as a whole.
      if (fn == AS_LEVELS) return now->levels.count(nn) ? now->levels[nn] : 0;
      if (fn == AS_MASTER) return now->master;
      auto it = now->floats.find(fn);
      return it == now->floats.end() ? 0 : it->second(time);
    };
    services.KLParamSetFloat = [](KLInstance*, int fn, int nn, double time, double value) {
      // Keys of every field are logged, but only levels are kept as values, without their time.
      now->floatKeys.push_back({fn, time, value});
      if (fn == AS_LEVELS) now->levels[nn] = value;
      return 1;
    };
    services.KLDatasetCount = [](KLInstance*, int fn) {
      return fn == AS_INPUTS ? int(now->entries.size()) : fn == AS_LEVELS ? int(now->rows.size()) : 0;
    };
    services.KLDatasetClear = [](KLInstance*, int fn) {
      now->calls.push_back("clear " + std::to_string(fn));
      // Clearing the rows drops their levels too, so values seen afterwards were written anew.
      if (fn == AS_LEVELS) {
        now->rows.clear();
        now->levels.clear();
      }
    };
    services.KLDatasetItemAdd = [](KLInstance*, int fn, const char* type, const char* name, const int32_t* colour,
                                   const double* lo, const double* hi) {
      EXPECT_EQ(fn, AS_LEVELS);
      now->rows.push_back({type, name, *colour, *lo, *hi});
      return 1;
    };
    services.KLParamInputAdd = [](KLInstance*, int fn) {
      now->calls.push_back("add " + std::to_string(fn));
      now->entries.push_back(nullptr);
      now->selected.push_back(false);
      return 1;
    };
    services.KLInputsRemoveSelected = [](KLInstance*, int fn) {
      now->calls.push_back("remove " + std::to_string(fn));
      // Going from the back means an erase moves only entries already visited. With entries 0 and
      // 1 both selected, 1 goes first and 0 keeps its index.
      for (size_t i = now->entries.size(); i-- > 0;)
        if (now->selected[i]) {
          now->entries.erase(now->entries.begin() + std::ptrdiff_t(i));
          now->selected.erase(now->selected.begin() + std::ptrdiff_t(i));
        }
      return 1;
    };
    services.KLControlRefresh = [](KLInstance*, int fn, int nn) {
      now->calls.push_back("refresh " + std::to_string(fn) + " " + std::to_string(nn));
    };
    services.KLControlRebuild = [](KLInstance*, int fn, int nn) {
      now->calls.push_back("rebuild " + std::to_string(fn) + " " + std::to_string(nn));
    };
  }
  // Locals are destroyed in reverse order, so a SoundResult declared after the host releases its
  // buffer before this check.
  ~AudioHost() { EXPECT_TRUE(sounds.empty()) << sounds.size() << " sound buffers left"; }

  void range(double t0, double t1)
  {
    inst.SoundStart = t0;
    inst.SoundEnd = t1;
  }
};
AudioHost* AudioHost::now = nullptr;

// Releases through the host's service rather than free, so that the buffer also leaves the set of
// live sounds.
struct SoundRelease {
  void operator()(KLSound* s) const
  {
    if (s) AudioHost::now->services.KLSoundFree(s);
  }
};
using SoundResult = std::unique_ptr<KLSound, SoundRelease>;

} // namespace

// At 100 and 48000 samples a second a period is 480 samples, so 0.02 seconds hold two: 0.75 for
// phases 1 to 239 and 0 for the rest. The second start is 123 samples into a period of the clip,
// yet the expected values depend on the buffer index alone.
TEST(SineGen, PulseWaveRestartsWithEveryBuffer)
{
  for (double t0 : {0.0, 1.0 + 123.0 / 48000}) { // the second starts mid-period of the clip
    SCOPED_TRACE(t0);
    AudioHost h;
    h.setFloat(0, 100.0);
    h.range(t0, t0 + 0.02);
    SoundResult out(SineGen_RenderAudio(&h.inst));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->Frames, 960u);
    ASSERT_EQ(out->Channels, 2);
    for (uint32_t i = 0; i < out->Frames; ++i) {
      // The half-period sample (sin of a rounded pi) may land either side.
      const uint32_t phase = i % 480;
      if (phase == 240) continue;
      const float expected = phase > 0 && phase < 240 ? 0.75f : 0.0f;
      ASSERT_EQ(out->Samples[2 * i], expected) << i;
      ASSERT_EQ(out->Samples[2 * i + 1], expected) << i;
    }
    // The frequency is read at each sample's clip-relative time.
    ASSERT_EQ(h.floatQueries.size(), 960u);
    // Sample 480 lies 0.01 seconds into the buffer, and the clip is 10 long, so the curve is read
    // at a fraction of the clip: 0.001 for the first start.
    EXPECT_NEAR(h.floatQueries[480].second, (t0 + 0.01) / 10, 1e-12);
  }
}

TEST(SineGen, DefaultsAndFailure)
{
  AudioHost h;
  EXPECT_EQ(SineGen_Init(&h.inst), 1);
  // Init writes a single key: field 0, time 0, value 100.
  EXPECT_EQ(h.floatKeys, (std::vector<FakeHost::FloatKey>{{0, 0.0, 100.0}}));
  // Replaced after construction, so this overrides the host's own allocator and forces the failure
  // path.
  h.services.KLSoundNew = [](double, double, uint32_t, uint32_t) -> KLSound* { return nullptr; };
  EXPECT_EQ(SineGen_RenderAudio(&h.inst), nullptr);
  EXPECT_EQ(h.error, "Memory allocation error");
}

TEST(AudioSwitcher, MixesInputsUnderLevelsAndMaster)
{
  void* const a = reinterpret_cast<void*>(0xA);
  void* const b = reinterpret_cast<void*>(0xB);
  // In the first case 0.4 * 0.5 + 0.2 * 1.0 = 0.4. In the second the sum 1.7 is clamped to 1 and
  // then halved to 0.5; clamping after Master would give 0.85.
  const struct {
    const char* name;
    float a, b;
    double levelA, levelB, master;
    float expected;
  } cases[] = {
    {"weighted sum", 0.4f, 0.2f, 0.5, 1.0, 1.0, 0.4f},
    {"sum above 1 clamped before Master", 0.9f, 0.8f, 1.0, 1.0, 0.5, 0.5f},
    {"sum below -1 clamped before Master", -0.9f, -0.8f, 1.0, 1.0, 0.5, -0.5f},
    {"Master 0 silences", 0.4f, 0.2f, 1.0, 1.0, 0.0, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioHost h;
    h.entries = {a, nullptr, b}; // an entry without a track is skipped
    h.tracks = {{a, c.a}, {b, c.b}};
    // Levels go by entry position, so b uses row 2. The 9.0 belongs to the empty entry and would
    // distort the result if rows were counted over assigned tracks only.
    h.levels = {{0, c.levelA}, {1, 9.0}, {2, c.levelB}};
    h.master = c.master;
    h.range(2.0, 2.01);
    SoundResult out(AudioSwitcher_RenderAudio(&h.inst));
    ASSERT_TRUE(out) << h.error.value_or("");
    ASSERT_EQ(out->Frames, 480u);
    for (uint32_t i = 0; i < out->Frames * 2; ++i) ASSERT_FLOAT_EQ(out->Samples[i], c.expected) << i;
    EXPECT_EQ(h.sounds.size(), 1u); // only the result is left
  }
}

TEST(AudioSwitcher, Failures)
{
  // These addresses are only compared as map keys by the host, never dereferenced.
  void* const a = reinterpret_cast<void*>(0xA);
  void* const bad = reinterpret_cast<void*>(0xBAD);
  {
    AudioHost h; // a clip whose dialog never opened
    EXPECT_EQ(AudioSwitcher_RenderAudio(&h.inst), nullptr);
    EXPECT_EQ(h.error, "No inputs");
  }
  {
    AudioHost h; // a failing input fails the mix with the host's text; rendered inputs go
    // The failing track sits between two good ones, so a good input comes before it from either
    // end of the list.
    h.entries = {a, bad, a};
    h.tracks = {{a, 0.5f}};
    h.renderError = "Track cannot be rendered";
    h.range(0, 0.01);
    EXPECT_EQ(AudioSwitcher_RenderAudio(&h.inst), nullptr);
    EXPECT_EQ(h.error, "Track cannot be rendered");
    EXPECT_TRUE(h.sounds.empty());
  }
  {
    AudioHost h; // a failure without a text still fails the mix
    // renderError stays null here, so the effect gets a null sound and no error text.
    h.entries = {bad, a};
    h.tracks = {{a, 0.5f}};
    h.range(0, 0.01);
    EXPECT_EQ(AudioSwitcher_RenderAudio(&h.inst), nullptr);
    EXPECT_TRUE(h.sounds.empty());
  }
  {
    AudioHost h; // no room for the result
    h.entries = {a};
    h.tracks = {{a, 0.5f}};
    h.range(0, 0.01);
    // Static, because a lambda without captures can still use static locals.
    static int budget;
    static KLSound* (*make)(double, double, uint32_t, uint32_t);
    budget = 1; // the input's buffer, not the result's
    // The original allocator is saved before the replacement goes in; the first call passes
    // through to it and later ones return null.
    make = h.services.KLSoundNew;
    h.services.KLSoundNew = [](double t0, double t1, uint32_t rate, uint32_t ch) -> KLSound* {
      return budget-- > 0 ? make(t0, t1, rate, ch) : nullptr;
    };
    EXPECT_EQ(AudioSwitcher_RenderAudio(&h.inst), nullptr);
    EXPECT_EQ(h.error, "Memory allocation error");
    EXPECT_TRUE(h.sounds.empty());
  }
}

TEST(AudioSwitcher, DialogKeepsOneLevelRowPerInput)
{
  using Rows = std::vector<std::string>;
  // Flattens each row to one line, so a mismatch prints readably and type, name, colour and limits
  // are compared together.
  const auto rows = [](const AudioHost& h) {
    Rows out;
    for (const auto& r : h.rows) {
      char line[96];
      std::snprintf(line, sizeof line, "%s %s 0x%06X %.1f..%.1f", r.type.c_str(), r.name.c_str(), unsigned(r.colour),
                    r.lo, r.hi);
      out.push_back(line);
    }
    return out;
  };
  AudioHost h;
  EXPECT_EQ(AudioSwitcher_Init(&h.inst), 1);
  // Init writes no levels; they appear once the dialog builds its rows.
  EXPECT_TRUE(h.floatKeys.empty());

  // Opening the dialog gives the first entry and its row.
  EXPECT_EQ(AudioSwitcher_DialogOpen(&h.inst), 1);
  // The numbers are field indices: 0 is AS_INPUTS and 4 is AS_LEVELS. The entry is added before
  // the rows are rebuilt from the list.
  EXPECT_EQ(h.calls, (Rows{"add 0", "clear 4", "rebuild 4 -1"}));
  EXPECT_EQ(rows(h), (Rows{"FloatA Level 0 0x008000 0.0..1.0"}));
  EXPECT_EQ(h.levels, (std::map<int, double>{{0, 0.5}}));

  // Opening again changes nothing.
  h.calls.clear();
  EXPECT_EQ(AudioSwitcher_DialogOpen(&h.inst), 1);
  EXPECT_TRUE(h.calls.empty());

  // Two more inputs: a third resets the levels of the first two to 0.5.
  EXPECT_EQ(AudioSwitcher_DialogItemEdit(&h.inst, AS_ADD, 0), 0);
  // Values other than 0.5 make the reset visible.
  h.levels = {{0, 0.9}, {1, 0.1}};
  h.calls.clear();
  EXPECT_EQ(AudioSwitcher_DialogItemEdit(&h.inst, AS_ADD, 0), 0);
  // Unlike opening the dialog, an edit also refreshes the input list, after the add and before the
  // rows are rebuilt.
  EXPECT_EQ(h.calls, (Rows{"add 0", "refresh 0 0", "clear 4", "rebuild 4 -1"}));
  EXPECT_EQ(rows(h), (Rows{"FloatA Level 0 0x008000 0.0..1.0", "FloatA Level 1 0x000080 0.0..1.0",
                           "FloatA Level 2 0x00C000 0.0..1.0"}));
  EXPECT_EQ(h.levels, (std::map<int, double>{{0, 0.5}, {1, 0.5}, {2, 0.5}}));

  // The colours go round after eight rows.
  for (int i = 0; i < 6; ++i) AudioSwitcher_DialogItemEdit(&h.inst, AS_ADD, 0);
  // Three rows plus six make nine; row 8 wraps to 8 % 8 = 0 and takes the first row's colour.
  ASSERT_EQ(h.rows.size(), 9u);
  EXPECT_EQ(h.rows[7].colour, 0x0000FF);
  EXPECT_EQ(h.rows[8].colour, 0x008000);

  // Deleting every entry leaves one empty entry.
  h.selected.assign(h.entries.size(), true);
  h.calls.clear();
  EXPECT_EQ(AudioSwitcher_DialogItemEdit(&h.inst, AS_DELETE, 0), 0);
  // The removal empties the list, so an entry is added back before the refresh and the rebuilt
  // rows see one input.
  EXPECT_EQ(h.calls, (Rows{"remove 0", "add 0", "refresh 0 0", "clear 4", "rebuild 4 -1"}));
  EXPECT_EQ(h.entries.size(), 1u);
  EXPECT_EQ(rows(h), (Rows{"FloatA Level 0 0x008000 0.0..1.0"}));

  // Other fields change nothing.
  h.calls.clear();
  // 99 matches no field of the effect and must be ignored just like the fields that are not
  // buttons to add or delete.
  for (int f : {int(AS_INPUTS), int(AS_BUTTONS), int(AS_LEVELS), int(AS_MASTER), 99})
    EXPECT_EQ(AudioSwitcher_DialogItemEdit(&h.inst, f, 0), 0);
  EXPECT_TRUE(h.calls.empty());
}
