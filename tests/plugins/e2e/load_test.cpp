// The modules as the program loads them: what each registers and logs under
// the program's own host name and under the other one.
#include "e2efixture.h"

#include <algorithm>
#include <dlfcn.h>
#include <filesystem>
#include <tuple>

using namespace e2e;

namespace {

namespace fs = std::filesystem;

// Tables of expected effects are held against two records of a module load: the log and the linked
// registry that starts at KLEffectFirst. For the log, names() takes the menu names in table order,
// so sequence and repeats count. For the registry, classesOf() picks out the classes belonging to
// one library file, and the two entries() overloads turn those classes and the table into sorted
// lists that can be compared. A table's row order therefore matters twice: it is the expected log
// order, and the inactive entries are given as positions in it.
struct Row {
  // Compared with the class's Sign. It need not be unique within a table: Center Zoom and Time
  // Warp each stand twice under one Sign, and then only one of the two is expected to be active.
  const char* sign;
  // Used for both checks: it is the text expected from the log and the Name expected in the
  // registry. A changed menu path therefore shows up as two failures.
  const char* name;
};

// The effects module's rows that are built, in its order, as the program
// ("Tavrin") sees them.
const Row kTavrinEffects[] = {
    {"SolidColor KL2 native", "Sources/Solid Color"},
    {"Blur 1.0 (KL2)", "Filters/Standard/Blur"},
    {"TR5 VideoSource [qox]", "Sources/Video Source"},
    {"TR5 AudioSource [qox]", "Sources/Audio Source"},
    {"Gradient KL2 native", "Sources/Gradient"},
    {"Bluescreen KL2 native", "Filters/Standard/Bluescreen"},
    {"Mix KL2 native", "Transitions/Dissolve/Mix"},
    {"Clouds generator (KL2)", "Sources/Clouds Generator"},
    {"Recolor KL2 native", "Filters/Color/Recolor"},
    {"DropShadow TR filter", "Filters/Standard/Drop Shadow"},
    {"Crop TR5 native", "Filters/Standard/Crop"},
    {"Perspective TR5 adapted", "Filters/Special/Perspective"},
    {"Overlay for TR4", "Filters/Standard/Overlay"},
    {"Color Keyer TR5 native", "Filters/Standard/Color Keyer"},
    {"Spread KL2 native", "Filters/Special/Spread"},
    {"Deinterlace 1.0 (KL2)", "Filters/Standard/Deinterlace"},
    {"Deinterlace Basic 1.0 (KL2)", "Filters/Standard/Deinterlace Basic"},
};

// The same module under "Kelmora": the Kelmora-only rows join, the any-host
// rows take their other menu names.
const Row kKelmoraEffects[] = {
    {"Copy (KL2)", "Filters/Copy"},
    {"SolidColor KL2 native", "Sources/Solid Color"},
    {"Blur 1.0 (KL2)", "Filters/Blur"},
    {"Shutter KL2 native", "Compositing/Shutter"},
    {"Media Source KL2 native", "Sources/Media Source"},
    {"Gradient KL2 native", "Sources/Gradient"},
    {"DrawGeometry KL2 native", "Geometry Shading/Draw Geometry"},
    {"FillGeometry KL2 native", "Geometry Shading/Fill Geometry"},
    {"Bluescreen KL2 native", "Compositing/Bluescreen"},
    {"Paster KL2 native", "Compositing/Paster tool"},
    {"Aureole KL2 native", "Complex Filters/Aureole"},
    {"Mix KL2 native", "Compositing/Mix"},
    {"StarGen KL2 native", "Geometry Shading/Star Generator"},
    {"Mapper KL2 native", "Compositing/Mapper"},
    {"Multiswitcher KL2 native", "Compositing/Switcher"},
    {"MotionBlur KL2 native", "Filters/Motion Blur"},
    {"Bump KL2 native", "Complex Filters/Bump"},
    {"Clouds generator (KL2)", "Sources/Clouds Generator"},
    {"Recolor KL2 native", "Filters/Recolor"},
    {"AudioSwitcher (KL2)", "Compositing/Audio Switcher"},
    {"ScatterEx KL2 native", "Particle System/ScatterEx"},
    {"AudioSineGen (KL2)", "Sources/Sine Audio Generator"},
    {"DropShadow KL2 native", "Complex Filters/Drop Shadow"},
    {"DropShadow TR filter", "Filters/Standard/Drop Shadow"},
    {"Crop TR5 native", "Filters/Standard/Crop"},
    {"Crop KL2 native", "Compositing/Crop"},
    {"TimeWarp KL2 native", "Time/Time Warp"},
    {"Perspective TR5 adapted", "Filters/Special/Perspective"},
    {"Perspective KL2 native", "Compositing/Perspective"},
    {"Dotted Shape KL2 native", "Geometry Shading/Dotted Shape"},
    {"Overlay for TR4", "Filters/Overlay"},
    {"Crumble KL2 native", "Compositing/Crumble"},
    {"Color Keyer TR5 native", "Filters/Standard/Color Keyer"},
    {"Color Keyer KL1 native", "Compositing/Color Keyer"},
    {"Lightning KL2 native", "Geometry Shading/Lightning"},
    {"AlphaEx KL2 native", "Filters/AlphaEx"},
    {"Spread KL2 native", "Filters/Spread"},
    {"TimeWarp KL2 native", "Time/Time Warp"},
    {"Wiper KL1 native", "Geometry Shading/Wiper"},
    {"UniKeyer KL1 native", "Compositing/Keyer"},
    {"ChainedMix KL1 native", "Compositing/Chain Mix"},
    {"Deinterlace 1.0 (KL2)", "Filters/Deinterlace"},
    {"Deinterlace Basic 1.0 (KL2)", "Filters/Deinterlace Basic"},
};

// The transitions module declares the same under every host; Center Zoom goes
// out twice.
const Row kTransitions[] = {
    {"Band Push (TR plug-in SDK effect)", "Transitions/Push/Band Push"},
    {"Band Slide (TR plug-in SDK effect)", "Transitions/Slide/Band Slide"},
    {"Band Wipe (TR plug-in SDK effect)", "Transitions/Wipe/Band Wipe"},
    {"Brightness Plasma (TR plug-in SDK effect)", "Transitions/Dissolve/Brightness Plasma"},
    {"Builder (TR plug-in SDK effect)", "Transitions/Special/Builder"},
    {"Center Zoom (TR plug-in SDK effect)", "Transitions/Zoom/Center Zoom"},
    {"Center Zoom (TR plug-in SDK effect)", "Transitions/Zoom/Center Zoom"},
    {"Chaotic Dissolve (TR plug-in SDK effect)", "Transitions/Dissolve/Chaotic Dissolve"},
    {"Chess Wipe (TR plug-in SDK effect)", "Transitions/Wipe/Chess Wipe"},
    {"Clock (TR plug-in SDK effect)", "Transitions/Special/Clock"},
    {"Corner Zoom(TR plug-in SDK effect)", "Transitions/Zoom/Corner Zoom"},
    {"Cross Split (TR plug-in SDK effect)", "Transitions/Slide/Cross Split"},
    {"Cross Stretch (TR plug-in SDK effect)", "Transitions/Stretch/Cross Stretch"},
    {"Cube Stretch (TR plug-in SDK effect)", "Transitions/Stretch/Cube Stretch"},
    {"Dither Dissolve (TR plug-in SDK effect)", "Transitions/Dissolve/Dither Dissolve"},
    {"Doors (TR plug-in SDK effect)", "Transitions/3D/Doors"},
    {"Vertical Doors (TR plug-in SDK effect)", "Transitions/3D/Vertical Doors"},
    {"Traditional Fade (TR plug-in SDK effect)", "Transitions/Dissolve/Traditional Fade"},
    {"Flash Over (TR plug-in SDK effect)", "Transitions/Special/Flash Over"},
    {"Flying Carpet (TR plug-in SDK effect)", "Transitions/Slide/Flying Carpet"},
    {"Fractal (KL plug-in SDK effect)", "Transitions/Dissolve/Fractal"},
    {"Hilbert Mosaic (TR plug-in SDK effect)", "Transitions/Dissolve/Hilbert Mosaic"},
    {"Inset (TR plug-in SDK effect)", "Transitions/Slide/Inset"},
    {"Iris Cross (TR plug-in SDK effect)", "Transitions/Iris/Iris Cross"},
    {"Iris Diamond (TR plug-in SDK effect)", "Transitions/Iris/Iris Diamond"},
    {"Iris Round (TR plug-in SDK effect)", "Transitions/Iris/Iris Round"},
    {"Iris Squared (TR plug-in SDK effect)", "Transitions/Iris/Iris Squared"},
    {"Iris Star (TR plug-in SDK effect)", "Transitions/Iris/Iris Star"},
    {"Mosaic (TR plug-in SDK effect)", "Transitions/Dissolve/Mosaic"},
    {"Origami Unfold (TR plug-in SDK effect)", "Transitions/3D/Origami Unfold"},
    {"Peel (KL plug-in SDK transition)", "Transitions/3D/Peel"},
    {"Pin Wheel (TR plug-in SDK effect)", "Transitions/Special/Pin Wheel"},
    {"Push (TR plug-in SDK effect)", "Transitions/Push/Push"},
    {"Random Dissolve (TR plug-in SDK effect)", "Transitions/Dissolve/Random Dissolve"},
    {"Roll (KL plug-in SDK effect)", "Transitions/3D/Roll"},
    {"Rotation (TR plug-in SDK effect)", "Transitions/Slide/Rotation"},
    {"Shredder (TR plug-in SDK effect)", "Transitions/Special/Shredder"},
    {"Slide (TR plug-in SDK effect)", "Transitions/Slide/Slide"},
    {"Sliding Boxes (TR plug-in SDK effect)", "Transitions/Slide/Sliding Boxes"},
    {"Sliding Doors (TR plug-in SDK effect)", "Transitions/Slide/Sliding Doors"},
    {"Sliding Quarters (TR plug-in SDK effect)", "Transitions/Slide/Sliding Quarters"},
    {"It looks like smouldering paper", "Transitions/Special/SmoulderingPaper"},
    {"Sphere (KL plug-in SDK effect)", "Transitions/3D/Sphere"},
    {"Spin Away (TR plug-in SDK effect)", "Transitions/3D/Spin Away"},
    {"Spiral (TR plug-in SDK effect)", "Transitions/Special/Spiral"},
    {"Swap (TR plug-in SDK effect)", "Transitions/Slide/Swap"},
    {"Swinging Door (TR plug-in SDK effect)", "Transitions/3D/Swinging Door"},
    {"Vertical Swinging Door (TR plug-in SDK effect)", "Transitions/3D/Vertical Swinging Door"},
    {"Venetian Blinds (TR plug-in SDK effect)", "Transitions/3D/Venetian Blinds"},
    {"Windscreen Wiper (TR plug-in SDK effect)", "Transitions/Special/Windscreen Wiper"},
    {"Wipe (TR plug-in SDK effect)", "Transitions/Wipe/Wipe"},
    {"Zoom Out (TR plug-in SDK effect)", "Transitions/Zoom/Zoom Out"},
};

// N is deduced from the array passed by reference, so a table can grow without a count to
// maintain. Order and duplicates are kept because the result is compared element by element with
// what the log yields: kTransitions must give "Transitions/Zoom/Center Zoom" twice in a row.
template <size_t N>
std::vector<std::string> names(const Row (&rows)[N])
{
  std::vector<std::string> v;
  for (const Row& r : rows) v.push_back(r.name);
  return v;
}

// The classes of the registry whose callbacks live in the module loaded from
// path.
std::vector<const KLEffectClass*> classesOf(const std::string& path)
{
  // The registry is one list shared by the modules of both hosts, and a class is not asked here
  // which file it came from. The address of its InitFunction tells: dladdr names the shared object
  // that contains that address.
  std::vector<const KLEffectClass*> out;
  for (const KLEffectClass* c = KLEffectFirst(); c; c = c->next) {
    // A class without an InitFunction has no address to look up. It stays null here and is left
    // out of the result, so such a class would show as a missing entry in the comparison.
    const void* fn = c->InitFunction ? reinterpret_cast<const void*>(c->InitFunction) : nullptr;
    Dl_info info{};
    std::error_code ec;
    // The order of the conditions matters: info is only filled once dladdr has succeeded, and
    // dli_fname must be non-null before it becomes a path. fs::equivalent asks whether both paths
    // lead to the same file, so a different spelling or a symbolic link still matches. With ec
    // passed, a path that cannot be resolved counts as no match instead of throwing.
    if (fn && dladdr(fn, &info) && info.dli_fname && fs::equivalent(info.dli_fname, path, ec)) out.push_back(c);
  }
  return out;
}

// Sign, name and whether the entry is the active one of its Sign, sorted:
// the registry keeps its own order.
using Entry = std::tuple<std::string, std::string, bool>;

// Turns registry classes into comparable values, with the strings copied out of the class.
std::vector<Entry> entries(const std::vector<const KLEffectClass*>& classes)
{
  std::vector<Entry> v;
  for (const KLEffectClass* c : classes) {
    // An expectation rather than an assertion: an undeclared class is reported by its Sign and
    // still enters the list, so the comparison that follows shows the whole picture.
    EXPECT_TRUE(c->declared) << c->Sign;
    // A null Name becomes an empty string, since a std::string must not be built from a null
    // pointer. Sign has no such guard and must be set. The flag is reduced to true or false so
    // that it equals the table's bool whatever non-zero value it holds.
    v.emplace_back(c->Sign, c->Name ? c->Name : "", c->active != 0);
  }
  // Tuples sort by Sign, then name, then flag, with false before true. The two Center Zoom entries
  // agree in Sign and name, so the inactive one comes first here and in the expected list,
  // whichever way the registry holds them.
  std::sort(v.begin(), v.end());
  return v;
}

// The expected counterpart of the list above. The numbers in inactive are zero-based positions in
// the table as written, so inserting or removing a row shifts those behind it and the callers'
// lists must follow. With {6}, kTransitions has its second Center Zoom inactive and the rest
// active; with an empty list the search finds nothing and every row is active.
template <size_t N>
std::vector<Entry> entries(const Row (&rows)[N], std::initializer_list<size_t> inactive)
{
  std::vector<Entry> v;
  for (size_t i = 0; i < N; ++i)
    v.emplace_back(rows[i].sign, rows[i].name, std::find(inactive.begin(), inactive.end(), i) == inactive.end());
  // Sorting has to wait until the flags are set, because the positions in inactive refer to the
  // unsorted table.
  std::sort(v.begin(), v.end());
  return v;
}

// Adds nothing to the fixture; it gives the tests below their own suite name.
class Loading : public EndToEnd {};

// The two "Library loaded" lines are matched whole, path included, so librariesDir() must spell
// the directory exactly as the loader logs it. An empty log ends the test at once, as the later
// comparisons would only repeat that failure.
TEST_F(Loading, TheProgramsHostRegistersItsRowsOfBothModules)
{
  const std::string effects = librariesDir() + "/kpx.kleffects.so";
  const std::string transitions = librariesDir() + "/kpx.kvtransitions.so";
  const std::vector<std::string> log = logLines();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(std::find(log.begin(), log.end(), "Library loaded: " + effects), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "Library loaded: " + transitions), log.end());

  struct Case {
    const char* module;
    std::string path;
    // In the order of loading, unlike registered, which is sorted.
    std::vector<std::string> logged;
    std::vector<Entry> registered;
  };
  // The second Center Zoom repeats the first's Sign and Version: the first
  // stays the active entry.
  const Case cases[] = {
      {"effects", effects, names(kTavrinEffects), entries(kTavrinEffects, {})},
      {"transitions", transitions, names(kTransitions), entries(kTransitions, {6})},
  };
  // The checks in the loop are expectations, so a mismatch in the effects module does not keep the
  // transitions module from being checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    EXPECT_EQ(effectsLoadedBy(c.path), c.logged);
    EXPECT_EQ(entries(classesOf(c.path)), c.registered);
    // Every declaration line runs. The picture-from-XPM native belongs to
    // the project API: until it is bound, the icon lines fail and the
    // effects keep the built-in icon.
    for (const std::string& l : loggedWhileLoading(c.path)) {
      // Searching backwards from position 0 can only match at the very start, so this is a prefix
      // test: "Effect loaded: 'Filters/Copy" gives 0, while a line without the prefix gives npos.
      if (l.rfind("Effect loaded: '", 0) != 0) {
        // This is the one other line tolerated, but it is not required: a load that logs nothing
        // except effects passes too.
        EXPECT_EQ(l, "Script interpretator: unknown function 'KLPicFromXPM'.");
      }
    }
  }
}

// Of the 43 rows 16 are expected inactive, which leaves 27 active. Fifteen of the 16 repeat a Sign
// from kTavrinEffects, which has 17 rows, two of them (VideoSource and AudioSource) absent here;
// the last is position 37, the second Time Warp. The menu name does not save a repeated Sign:
// position 2 is expected as "Filters/Blur" and inactive, although the entry registered first is
// called "Filters/Standard/Blur".
TEST_F(Loading, HostKelmoraAddsItsRows)
{
  const std::string path = kelmoraModule();
  // The log is expected to name the inactive rows as well: losing the active place to an earlier
  // entry does not stop an effect from being reported as loaded.
  EXPECT_EQ(effectsLoadedBy(path), names(kKelmoraEffects));
  // The Kelmora-only rows are new; the others repeat Signs the program's
  // host registered first, which stay the active ones, and the second Time
  // Warp repeats the first.
  EXPECT_EQ(entries(classesOf(path)), entries(kKelmoraEffects, {1, 2, 5, 8, 11, 17, 18, 23, 24, 27, 30, 32, 36, 37, 41, 42}));
  for (const std::string& l : loggedWhileLoading(path)) {
    // The same rule as for the program's host: a line is either an effect report or the unbound
    // icon function.
    if (l.rfind("Effect loaded: '", 0) != 0) {
      EXPECT_EQ(l, "Script interpretator: unknown function 'KLPicFromXPM'.");
    }
  }
}

} // namespace
