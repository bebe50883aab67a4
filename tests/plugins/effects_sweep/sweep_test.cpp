// Every effect and transition the four plug-in modules declare, rendered by
// the host with values a project file or a script can store: each field in
// turn at its limits, just past them, NaN and +-1e9, the others at the
// values the clip's Init gave them. Under the sanitizers a frame must finish
// without a report; what it shows is not checked here.
#include "renderfixture.h"

#include "core/klproject.h"

#include <dlfcn.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace e2e;

// What is being rendered, for the report of a sanitizer that stops the run.
char gCase[512] = "";
[[maybe_unused]] void PrintCase() { std::fprintf(stderr, "\nwhile rendering: %s\n", gCase); }

// The module file a class's callbacks live in.
std::string ModuleOf(const KLEffectClass* cls)
{
  const void* fn = cls->InitFunction ? reinterpret_cast<const void*>(cls->InitFunction)
                   : cls->RenderVideoFunction ? reinterpret_cast<const void*>(cls->RenderVideoFunction)
                                              : reinterpret_cast<const void*>(cls->RenderVideoFunctionRT);
  Dl_info info{};
  if (!fn || !dladdr(fn, &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

bool EndsWith(const std::string& s, const std::string& tail)
{
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The classes the module at the path (its file name, and for the copy loaded
// under "Kelmora" its folder) declared, one per Sign.
std::vector<KLEffectClass*> ClassesOf(const std::string& tail, const std::set<std::string>& skipSigns)
{
  std::vector<KLEffectClass*> out;
  std::set<std::string> seen = skipSigns;
  for (KLEffectClass* cls = KLEffectFirst(); cls; cls = cls->next) {
    if (!cls->declared || !cls->Sign || !EndsWith(ModuleOf(cls), tail)) continue;
    if (seen.insert(cls->Sign).second) out.push_back(cls);
  }
  return out;
}

enum class Kind { Curve, Curve3, Int, Double };

// Field values a render starts from; none: the clip as Init left it.
struct Variant {
  std::string text; // for the report
  std::vector<std::pair<int, double>> values;
};

bool IsNumber(uint32_t type, Kind* kind)
{
  switch (type) {
  case KLDF_SLIDER: case KLDF_FLOATA: case KLDF_ANGLE: *kind = Kind::Curve; return true;
  case KLDF_POSITION: case KLDF_ROTATION: case KLDF_SCALE: case KLDF_VECTOR: *kind = Kind::Curve3; return true;
  case KLDF_LONG: case KLDF_SELECTOR: case KLDF_BOOL: case KLDF_POPUP: *kind = Kind::Int; return true;
  case KLDF_OLDDOUBLE: case KLDF_FLOAT: case KLDF_TIME: *kind = Kind::Double; return true;
  default: return false;
  }
}

// The range a field declares: a selector's item values, a switch's 0 and 1,
// otherwise the form's minimum and maximum.
void Limits(const KLDataForm& df, int i, double& lo, double& hi)
{
  const KLDataField& f = df.fields[i];
  if (f.type == KLDF_SELECTOR || f.type == KLDF_POPUP) {
    lo = hi = 0;
    bool first = true;
    for (const KLDataItem* item = f.items; item; item = item->next) {
      lo = first ? item->value : std::min(lo, double(item->value));
      hi = first ? item->value : std::max(hi, double(item->value));
      first = false;
    }
  } else if (f.type == KLDF_BOOL) {
    lo = 0, hi = 1;
  } else {
    lo = f.min, hi = f.max;
  }
}

// The values each number field is tried with: its limits, one step past
// each, NaN (not for whole numbers) and +-1e9.
struct Trial {
  const char* name;
  double value;
};
std::vector<Trial> Trials(const KLDataForm& df, int i)
{
  Kind kind;
  if (!IsNumber(df.fields[i].type, &kind)) return {};
  double lo, hi;
  Limits(df, i, lo, hi);
  const double step = kind == Kind::Int ? 1 : std::max(1.0, hi - lo);
  std::vector<Trial> out = {{"min", lo},          {"max", hi}, {"below min", lo - step}, {"above max", hi + step},
                            {"NaN", std::nan("")}, {"1e9", 1e9}, {"-1e9", -1e9}};
  if (kind == Kind::Int) out.erase(out.begin() + 4);
  return out;
}

// One field at a time, the others as Init left them; with `together`, NaN
// and +-1e9 given to every number field at once (fewer frames, for the full
// picture size; where the host holds a field to its limits, +-1e9 reach
// them).
std::vector<Variant> Variants(const KLDataForm& df, bool together)
{
  std::vector<Variant> out{{"as Init left it", {}}};
  if (together) {
    for (const char* name : {"NaN", "1e9", "-1e9"}) {
      Variant v{std::string("every number = ") + name, {}};
      for (int i = 0; i < int(df.fieldCount); ++i)
        for (const Trial& t : Trials(df, i))
          if (std::strcmp(t.name, name) == 0) v.values.push_back({i, t.value});
      if (!v.values.empty()) out.push_back(v);
    }
    return out;
  }
  for (int i = 0; i < int(df.fieldCount); ++i)
    for (const Trial& t : Trials(df, i)) {
      char text[160];
      std::snprintf(text, sizeof text, "%s = %s (%g)", df.fields[i].name, t.name, t.value);
      out.push_back({text, {{i, t.value}}});
    }
  return out;
}

void SetNumber(KLClip* c, int i, double v)
{
  KLLocker lock;
  const KLDataForm* df = &c->cls->df;
  Kind kind;
  ASSERT_TRUE(IsNumber(df->fields[i].type, &kind));
  switch (kind) {
  case Kind::Int: EXPECT_EQ(KLDataSetInt(df, c->values, i, 0, int32_t(v)), 1); break;
  case Kind::Double: {
    const double values[3] = {v, v, v};
    EXPECT_EQ(KLDataSetValue(df, c->values, i, 0, 0.0, values), 1);
    break;
  }
  case Kind::Curve:
  case Kind::Curve3: {
    for (uint32_t col = 0; col < df->fields[i].count; ++col) {
      if (KLCurve* curve = KLDataCurve(df, c->values, i, int(col))) KLCurveClear(curve);
      const double values[3] = {v, v, v};
      EXPECT_EQ(KLDataSetValue(df, c->values, i, int(col), 0.5, values), 1);
    }
    break;
  }
  }
}

// Every input of the clip fed by one of the two pictures below it, every
// geometry a triangle, so that the effect has something to work on.
void Connect(KLProject* p, KLClip* c)
{
  KLLocker lock;
  const KLDataForm* df = &c->cls->df;
  int inputs = 0;
  for (int i = 0; i < int(df->fieldCount); ++i) {
    if (df->fields[i].type == KLDF_INPUT) KLDataSetInput(df, c->values, i, 0, track(p, inputs++ % 2));
    if (df->fields[i].type == KLDF_GEOMETRY) {
      KLGeo* geo = KLGeoContourNew(p, "Contour", 0);
      for (auto [x, y] : {std::pair{0.2, 0.1}, {0.8, 0.2}, {0.4, 0.7}}) {
        const double at[3] = {x, y, 0};
        KLGeoContourAddVertex(geo, KLGeoVertexNew(p, "Vertex", 0, at));
      }
      KLGeoContourClose(geo);
      KLDataSetGeo(df, c->values, i, 0, geo);
    }
  }
}

struct Size {
  int w, h;
};

struct SweepCase {
  const char* name;   // test name
  const char* module; // tail of the module's path
  Size size;
  bool kelmora;       // the copy loaded under "Kelmora", less what the program's own load declared
};

class Sweep : public RenderingTest, public ::testing::WithParamInterface<SweepCase> {};

// Frames of a full picture left out: they finish, but take many seconds
// under the sanitizers at values the fields allow, which is a matter of
// speed, not of bounds.
const struct {
  const char* sign;
  const char* variant;
} kSlowAtFullSize[] = {
    {"Spread KL2 native", "as Init left it"},     // 73 copies of the picture
    {"Spread KL2 native", "every number = 1e9"},  // as long a smear as Length 2
    {"UniKeyer KL1 native", "every number = 1e9"}, // Shrink at its limit 1
    {"Oil Paint (KL plug-in SDK effect)", "every number = 1e9"},
    {"Wiper KL1 native", "every number = 1e9"},
    {"Bluescreen KL2 native", "every number = 1e9"}, // its numbers at their limits
    {"Bluescreen KL2 native", "every number = -1e9"},
    {"Blur 1.0 (KL2)", "every number = 1e9"},   // the widest blur
    {"Crumble KL2 native", "every number = 1e9"}, // 63 particles a pixel
    {"Denoise (KL plug-in SDK effect)", "every number = 1e9"}, // an 11 x 11 window
    {"AlphaEx KL2 native", "every number = 1e9"},
    {"AlphaEx KL2 native", "every number = -1e9"},
};

bool SlowAtFullSize(const KLEffectClass* cls, const Variant& v)
{
  for (const auto& slow : kSlowAtFullSize)
    if (v.text == slow.variant && std::strcmp(cls->Sign, slow.sign) == 0) return true;
  return false;
}

// One class rendered with every variant at one size.
void SweepClass(KLEffectClass* cls, Size size, bool together, std::vector<std::string>& slow)
{
  const bool video = cls->RenderVideoFunction || cls->RenderVideoFunctionRT;
  const std::vector<Variant> variants = Variants(cls->df, together);
  const auto start = std::chrono::steady_clock::now();
  // Unbuffered, so that the last line names the class when a sanitizer stops
  // the run.
  std::fprintf(stderr, "%s at %dx%d: %zu variants\n", cls->Sign, size.w, size.h, variants.size());
  for (const Variant& v : variants) {
    if (together && SlowAtFullSize(cls, v)) continue;
    std::snprintf(gCase, sizeof gCase, "%s at %dx%d, %s", cls->Sign, size.w, size.h, v.text.c_str());
    if (std::getenv("TAV_SWEEP_VERBOSE")) std::fprintf(stderr, "  %s\n", v.text.c_str());
    KLProject* p = timeline(3);
    gradient(track(p, 0), 0, 2, 2, 0.0, 255, 255, 0, 0, 0, 255);
    gradient(track(p, 1), 0, 2, 0, 0.25, 255, 0, 0, 0, 255, 64);
    KLClip* c = place(cls, track(p, 2), 0, 2);
    ASSERT_TRUE(c) << gCase;
    Connect(p, c);
    for (auto [field, value] : v.values) SetNumber(c, field, value);
    const auto t0 = std::chrono::steady_clock::now();
    if (video) {
      render(track(p, 2), 1.0, size.w, size.h);
    } else {
      KLInstance ctx;
      KLInstanceInit(&ctx);
      std::vector<float> out(800 * 2);
      RenderAudio(&ctx, track(p, 2), 1.0, 1.1, 8000, 2, out.data());
      KLInstanceRelease(&ctx);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (seconds > 3) {
      slow.push_back(std::string(gCase) + ": " + std::to_string(seconds) + " s");
      std::fprintf(stderr, "  slow: %.1f s\n", seconds);
    }
    RenderShutdown();
    freeTimeline(p);
  }
  std::fprintf(stderr, "  %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

TEST_P(Sweep, EveryFieldToItsLimitsAndBeyond)
{
  const SweepCase& sc = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(PrintCase);
#endif
  std::set<std::string> skip;
  if (sc.kelmora) {
    for (KLEffectClass* cls : ClassesOf(std::string("/libraries/") + sc.module, {})) skip.insert(cls->Sign);
    kelmoraModule();
  }
  const std::vector<KLEffectClass*> classes =
      ClassesOf(std::string(sc.kelmora ? "/kelmora/" : "/libraries/") + sc.module, skip);
  ASSERT_FALSE(classes.empty()) << sc.module;
  // A frame of a full picture is costly under the sanitizers: there every
  // field takes each kind of value at once.
  const bool together = sc.size.w * sc.size.h > 100;
  std::vector<std::string> slow;
  for (KLEffectClass* cls : classes) SweepClass(cls, sc.size, together, slow);
  // Slow frames are not a failure here (speed is measured in bench/), but
  // they are named so that they can be looked into.
  for (const std::string& s : slow) std::fprintf(stderr, "slow: %s\n", s.c_str());
}

constexpr Size kTiny{1, 1}, kSmall{3, 3}, kFull{720, 576};

INSTANTIATE_TEST_SUITE_P(
    Modules, Sweep,
    ::testing::Values(SweepCase{"Effects_1x1", "kpx.kleffects.so", kTiny, false},
                      SweepCase{"Effects_3x3", "kpx.kleffects.so", kSmall, false},
                      SweepCase{"Effects_720x576", "kpx.kleffects.so", kFull, false},
                      SweepCase{"KelmoraEffects_1x1", "kpx.kleffects.so", kTiny, true},
                      SweepCase{"KelmoraEffects_3x3", "kpx.kleffects.so", kSmall, true},
                      SweepCase{"KelmoraEffects_720x576", "kpx.kleffects.so", kFull, true},
                      SweepCase{"Effects2_1x1", "kpx.kveffects.so", kTiny, false},
                      SweepCase{"Effects2_3x3", "kpx.kveffects.so", kSmall, false},
                      SweepCase{"Effects2_720x576", "kpx.kveffects.so", kFull, false},
                      SweepCase{"Transitions_1x1", "kpx.kvtransitions.so", kTiny, false},
                      SweepCase{"Transitions_3x3", "kpx.kvtransitions.so", kSmall, false},
                      SweepCase{"Transitions_720x576", "kpx.kvtransitions.so", kFull, false},
                      SweepCase{"Text2D_1x1", "kpx.2dtext.so", kTiny, false},
                      SweepCase{"Text2D_3x3", "kpx.2dtext.so", kSmall, false},
                      SweepCase{"Text2D_720x576", "kpx.2dtext.so", kFull, false}),
    [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

} // namespace
