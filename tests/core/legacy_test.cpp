// Legacy effect conversion: every old effect of the table converted into a
// native class laid out here, field by field; the conversions whose meaning
// changed on worked values; the old clip chunk and the cases that convert
// nothing.
#include "core/kllegacy.h"
#include "core/klchunk.h"
#include "core/klclipparam.h"
#include "core/klformats.h"
#include "core/klprojectfile.h"
#include "core/klvalues.h"
#include "chunkcheck.h"
#include "modeltest.h"

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace {

// One field a test wants in a class: type is a KLDF_ constant and count the number of elements, 1
// unless a test asks for an array such as the four-element Operation.
struct Field {
  uint32_t type;
  std::string name;
  uint32_t count = 1;
};

// Fields are matched by name alone. A name already in the form keeps the type and count it got
// first, so two tests that share a native class should ask for a field with a type that reads the
// same way. The check per name also keeps a second run over the same list from adding duplicates.
KLEffectClass* addFields(KLEffectClass* cls, const std::vector<Field>& fields)
{
  for (const Field& f : fields) {
    bool present = false;
    for (uint32_t i = 0; i < cls->df.fieldCount; ++i)
      present = present || f.name == cls->df.fields[i].name;
    if (!present) {
      EXPECT_GE(KLDataFormAddField(&cls->df, f.type, f.name.c_str(), f.count), 0) << f.name;
    }
  }
  return cls;
}

// The native class of a Sign. Several old effects share one native class and
// the registry lives as long as the process: a class made by an earlier test
// gets the fields a later one needs (no clip of it outlives its test).
KLEffectClass* nativeClass(const char* sign, const std::vector<Field>& fields, KLEffectFunc init = nullptr)
{
  KLEffectClass* cls = KLEffectFind(sign, nullptr);
  if (!cls) {
    cls = KLEffectClassNew(sign);
    cls->Name = strdup(sign);
    KLEffectRegister(cls);
  }
  // Set on each call, also to null, so that the defaults one test installs through an init
  // function do not reach the next test that uses the same registered class.
  cls->InitFunction = init;
  return addFields(cls, fields);
}

// A class of an old effect under a Sign of its own, with the old Name.
KLEffectClass* oldClass(const std::string& name, const std::vector<Field>& fields)
{
  // The counter lives as long as the process, so the Signs stay different while many tests
  // register classes with the same old Name. Conversion goes by that Name, which is why a made-up
  // Sign is enough here.
  static int n = 0;
  KLEffectClass* cls = KLEffectClassNew(("legacy-old-" + std::to_string(++n)).c_str());
  // The Name has to be a heap copy from strdup: NothingToConvert releases it with std::free and
  // puts null in its place.
  cls->Name = strdup(name.c_str());
  addFields(cls, fields);
  KLEffectRegister(cls);
  return cls;
}

// A name that is not in the form fails the test here but does not stop it; the negative index is
// handed on to the caller, so this message is the one to read first when several failures follow.
int field(const KLClip* c, const char* name)
{
  const int i = KLClipParamIndex(c, name);
  EXPECT_GE(i, 0) << name;
  return i;
}
const KLDataForm* form(const KLClip* c) { return &c->cls->df; }
int32_t getInt(const KLClip* c, const char* name, int element = 0)
{
  return KLDataGetInt(form(c), c->values, field(c, name), element);
}
void setInt(KLClip* c, const char* name, int32_t v, int element = 0)
{
  // ASSERT in a helper returns from the helper only. The calling test goes on, with the failure
  // recorded under the field's name.
  ASSERT_EQ(KLDataSetInt(form(c), c->values, field(c, name), element, v), 1) << name;
}
// The buffer has room for three components because colours and vectors fill more than one;
// component then picks the one to return. For a plain number component 0 is the value.
double valueAt(const KLClip* c, const char* name, double t, int component = 0)
{
  double v[3] = {0, 0, 0};
  EXPECT_EQ(KLDataGetValue(form(c), c->values, field(c, name), 0, t, v), 1) << name;
  return v[component];
}
// Puts one key at time t into a curve field. Three numbers are handed over whatever the type, so a
// slider takes a, while a vector or colour also takes b and d.
void setValue(KLClip* c, const char* name, double t, double a, double b = 0, double d = 0)
{
  const double v[3] = {a, b, d};
  ASSERT_EQ(KLDataSetValue(form(c), c->values, field(c, name), 0, t, v), 1) << name;
}
KLCurve* curveOf(const KLClip* c, const char* name) { return KLDataCurve(form(c), c->values, field(c, name), 0); }
void setText(KLClip* c, const char* name, const char* text)
{
  ASSERT_EQ(KLDataSetString(form(c), c->values, field(c, name), 0, text), 1) << name;
}
// Flattens one component of a curve into (time, value) pairs in list order, so that whole curves
// compare in one EXPECT_EQ. A null curve gives an empty list, the same as a curve without keys.
std::vector<std::pair<double, double>> keys(const KLCurve* curve, int component = 0)
{
  std::vector<std::pair<double, double>> out;
  for (const KLKf* k = curve ? curve->first : nullptr; k; k = k->next) out.emplace_back(k->time, k->value[component]);
  return out;
}
using Keys = std::vector<std::pair<double, double>>;

// Fixture with a project of two tracks. Test clips stand on the upper one, t, so a stored input
// index of 0 means bottom and 1 means the clip's own track. Clips made through oldClip and convert
// are collected in one list and released together.
class LegacyTest : public ModelTest {
protected:
  void SetUp() override
  {
    ModelTest::SetUp();
    p = KLProjectNew();
    bottom = KLProjectAddTrack(p);
    t = KLProjectAddTrack(p);
  }
  void TearDown() override
  {
    // Clips go first, while the track and project they point to still exist.
    freeClips();
    KLProjectFree(p);
    ModelTest::TearDown();
  }
  KLClip* oldClip(KLEffectClass* cls, double start = 1.0, double end = 4.0)
  {
    KLClip* c = KLClipNew(cls, t, start, end);
    clips.push_back(c);
    return c;
  }
  // Clearing the list makes a second call harmless. FieldByFieldRows relies on this: it frees
  // after each row, and TearDown runs the same function again.
  void freeClips()
  {
    for (KLClip* c : clips) KLClipFree(c);
    clips.clear();
  }
  // Converts against the fixture's project, so a test can change p->frameRate before the call to
  // steer conversions that count in frames. A null result means that nothing was converted and is
  // not put in the list; the old clip stays the fixture's either way.
  KLClip* convert(const KLClip* old)
  {
    KLClip* c = KLLegacyConvertClip(old, p);
    if (c) clips.push_back(c);
    return c;
  }

  KLProject* p = nullptr;
  KLTrack* bottom = nullptr;
  KLTrack* t = nullptr;
  std::vector<KLClip*> clips;
};

// ---------------------------------------------------------------------------
// The field-by-field rows. Kinds: c curve, v integer value (bits shift..+width
// of element), g geometry, z value at time 0, s text, b 1 when a bit is set,
// w the whole value when a bit is set, f value at 0 per frame, F integer per
// frame.

struct Map {
  // One copied value: field to of the native class is filled from field from of the old one. For
  // the kinds b and w, shift is the number of the tested bit and width is not used. A from of the
  // form "#n" means position n in the old form instead of a name.
  char kind;
  std::string to, from;
  int shift = 0, width = 32, element = 0;
};
// One old effect with the native class it turns into. oldName has to equal the old class's Name to
// the last character, trailing spaces included, and newSign is the Sign the converted clip's class
// is looked up by.
struct RowCase {
  const char* oldName;
  const char* newSign;
  std::vector<Map> maps;
};

// Takes width bits starting at shift. With v("Rotate", "meth", 1, 2) and meth = 6 (binary 110),
// the result is (6 >> 1) & 3 = 3. The defaults copy the whole 32-bit value.
Map v(const char* to, const char* from, int shift = 0, int width = 32) { return {'v', to, from, shift, width}; }
// Reads one element of an old array field as a whole integer. The element number also makes the
// test lay the old field out with at least element + 1 elements.
Map el(const char* to, const char* from, int element) { return {'v', to, from, 0, 32, element}; }
Map c(const char* to, const char* from) { return {'c', to, from}; }
Map g(const char* to, const char* from) { return {'g', to, from}; }
Map z(const char* to, const char* from) { return {'z', to, from}; }
// The bit number travels in the shift member, so b("Paste", "#1", 2) expects 1 when bit 2 of the
// old field is set and 0 otherwise.
Map b(const char* to, const char* from, int bit) { return {'b', to, from, bit}; }

// The table drives both sides of the test: the old and the native class are laid out from these
// rows, and the expected values are worked out from them. A new conversion of a plain kind needs
// no more than a row here.
std::vector<RowCase> rowCases()
{
  std::vector<RowCase> rows = {
      {"Clouds Generator 1.0 ZENT Standard", "Clouds generator (KL2)",
       {c("ColorA", "#0"), c("OpacityA", "#1"), c("ColorB", "#2"), c("OpacityB", "#3"), v("MeshSize", "MeshSize"),
        v("Seed", "Seed"), c("Dimension", "Dimension"), c("Power", "Power")}},
      {"Paste 11.02.1997 ZENT Standard", "Paster KL2 native",
       {c("Opacity", "#0"), v("Opacity Source", "#1", 0, 8), v("Opacity Method", "#1", 8, 8),
        v("Blending Mode", "#2")}},
      {"Bluescreen by Pavel Orn", "Bluescreen KL2 native",
       {c("Delta1", "delta1"), c("Delta2", "delta2"), c("Shrink", "shrink"), c("Noiseclean", "noiseclean"),
        c("Opacity", "opacity"), v("Keymode", "keymode")}},
      {"Blur 1.0 ZENT Standard", "Blur 1.0 (KL2)", {c("Blurriness", "#0")}},
      {"Draw Shape 1.0 ZENT Standard", "DrawGeometry KL2 native",
       {g("geo", "#0"), c("color", "#1"), c("opacity", "#2"), c("thickness", "#3"), c("sharpness", "#5")}},
      {"DrawShapeEx by Pavel Orn", "DrawGeometry KL2 native",
       {g("geo", "Geo"), c("color", "color"), c("opacity", "a"), c("thickness", "thickness"),
        c("sharpness", "sharpness"), c("begin", "begin"), c("end", "end"), v("multiple", "multiple")}},
      {"Fill Shape 1.0 ZENT Standard", "FillGeometry KL2 native",
       {g("Geometry", "#0"), c("Color", "#1"), c("Opacity", "#2"), v("Method", "#3", 0, 2), c("Fuzziness", "#4")}},
      {"Fill Shape/Drop Shadow 1.0 ZENT Standard", "FillGeometry KL2 native",
       {g("Geometry", "Geo"), c("Color", "clr"), c("Opacity", "a"), b("ShadowAlpha", "flags", 2),
        v("Method", "flags", 0, 2), c("Fuzziness", "blur"), c("ShadowColor", "sclr"), c("ShadowOpacity", "sa"),
        c("ShadowFuzziness", "sblur")}},
      {"Image Processor 1.0 ZENT Standard", "ImageProcessor 2.0 (KL2)",
       {{'s', "Code", "#1"}, b("Dither output", "#2", 1)}},
      {"Gradient, by Vantrel (D)", "Gradient KL2 native",
       {{'w', "Dither", "Flags", 3}, g("Geo", "gg"), c("Angle", "angle"), c("Color1", "clr1"), c("Alpha1", "a1"),
        c("Color2", "clr2"), c("Alpha2", "a2"), v("Type", "type"), c("Transition", "value"), c("Offset", "offset")}},
      {"Star Generator 1.0 ZENT Standard", "StarGen KL2 native",
       {v("Rays", "#0"), b("Animate", "#1", 0), b("Random", "#1", 1), b("Paste", "#1", 2), b("Place by Geo", "#1", 3),
        b("Size by Geo", "#1", 4), g("Geo", "#2"), c("Halo", "#3"), c("Color", "#4"), c("Opacity", "#5"),
        v("Loops", "#6"), v("Type", "#10")}},
      {"Scatter 1 by Vantrel", "ScatterEx KL2 native",
       {c("EmitterRate", "fff"), g("Emitter", "geo"), v("FirstRandom", "srand"), z("InsegFrom", "fr"),
        z("InsegTo", "to")}},
      {"ScatterEx by Pavel Orn", "ScatterEx KL2 native",
       {v("FirstRandom", "first_random"), v("SizeRanges", "size_ranges"), v("SizeProgressArg", "size_progress_arg"),
        v("SizeMultiplierArg", "size_multiplier_arg"), v("AngleProgressArg", "angle_progress_arg"),
        v("AngleDeviationRule", "angle_deviation_rule"), v("OpacityProgressArg", "opacity_progress_arg"),
        v("OpacityMultiplierArg", "opacity_multiplier_arg"), v("ColorMode", "color_mode"),
        v("ColorArg", "color_arg"), v("Lifetime", "lifetime_rule"), v("IntimeMode", "intime_mode"),
        v("IntimeLimit", "ptime_limited"), v("PNumberLimit", "pnumber_limited"),
        v("ParticleType", "particle_type"), v("DistributionRule", "distribution_rule"),
        v("StartVelocityRule", "start_velocity_rule"), v("StartAngleRule", "start_angle_rule"),
        v("Acc1Mode", "acc_mode"), v("Acc1AngleArg", "acc_angle_arg"), v("Acc1ValueArg", "acc_value_arg"),
        v("Acc2Mode", "acc_mode2"), v("Acc2AngleArg", "acc_angle_arg2"), v("Acc2ValueArg", "acc_value_arg2"),
        v("BeforehandStart", "beforehand_start"), c("SizeProgress", "size_progress"),
        c("SizeMultiplier", "size_multiplier"), c("AngleProgress", "angle_progress"),
        c("AngleDeviation", "angle_deviation"), c("OpacityProgress", "opacity_progress"),
        c("OpacityMultiplier", "opacity_multiplier"), c("RGBcolor", "RGBcolor"), c("EmitterRate", "emitter_rate"),
        c("LifetimeCurve1", "lifetime_curve1"), c("LifetimeCurve2", "lifetime_curve2"),
        c("ParticlesMax", "particlesmax"), c("StartVelocityMin", "start_velocity1"),
        c("StartVelocityMax", "start_velocity2"), c("StartAngle1", "start_angle1"),
        c("StartAngle2", "start_angle2"), c("Acc1Angle", "acc_angle"), c("Acc1Value", "acc_value"),
        c("Acc2Angle", "acc_angle2"), c("Acc2Value", "acc_value2"), g("Emitter", "emitter"),
        g("Acc1Point", "acc_point"), g("Acc2Point", "acc_point2"), z("InsegFrom", "inseg_from"),
        z("InsegTo", "inseg_to")}},
      {"Matte 1.0 ZENT Standard", "SolidColor KL2 native", {g("Geo", "#0"), c("Color", "#1"), c("Alpha", "#2")}},
      {"Mapper 1.0 ZENT Standard", "Mapper KL2 native",
       {g("Geo", "Geo"), c("Opacity", "a"), c("Blur Image", "blur"), v("Opacity By", "mod"), v("Map Mode", "meth", 0, 1),
        v("Rotate", "meth", 1, 2), v("H Mirror", "meth", 3, 1), v("V Mirror", "meth", 4, 1),
        v("Opacity to Alpha", "meth", 5, 1), v("Map Mask", "meth", 6, 1), v("Operation", "op")}},
      {"Recolor 1.0 ZENT Standard", "Recolor KL2 native",
       {c("R", "R"), c("G", "G"), c("B", "B"), c("A", "A"), c("Brightness", "Brightness"), c("Contrast", "Contrast"),
        c("Saturation", "Saturation"), c("Hue", "Hue"), c("Power", "Power"), c("Spectre", "Spectre"),
        v("Enable Equalize", "Flags", 0, 1), v("Enable Saturation", "Flags", 1, 1),
        v("Enable Brightness", "Flags", 2, 1), v("Enable Contrast", "Flags", 3, 1), v("Enable Tint", "Flags", 4, 1),
        v("Enable Spectre", "Flags", 11, 1)}},
      {"Aureole 1.0 ZENT Standard", "Aureole KL2 native",
       {c("Color", "#1"), c("Opacity", "#2"), c("Cover opacity", "#3"), c("Radius", "#4"), v("Type", "#5"),
        v("Invert", "#6", 0, 1)}},
      {"Lightning, by Pimbry (D)", "Lightning KL2 native",
       {g("Geo", "gg"), c("Color", "clr1"), c("Opacity", "a1"), c("Frequency", "frequency"),
        c("Amplitude", "amplitude"), c("Thickness", "thickness"), v("FirstRandom", "FirstRandom"),
        v("MoveEnds", "moveends"), c("Amplitude2", "amplitude2")}},
      {"Linear Color Keyer 1.0 ZENT Standard", "Color Keyer KL1 native",
       {c("Color", "clr"), c("D1", "d1"), c("A1", "a1"), c("D2", "d2"), c("A2", "a2")}},
      {"UniKeyer, by Pimbry (D) ", "UniKeyer KL1 native",
       {v("Hue Enable", "Flags", 0, 1), v("Lightness Enable", "Flags", 1, 1), v("Difference Enable", "Flags", 2, 1),
        c("Color", "Color"), c("Hue", "Hue"), c("Lightness", "Light"), c("Difference", "Difference"),
        v("Combine", "CombineMode"), c("Shrink", "Edges")}},
      {"AlphaEx by Pavel Orn", "AlphaEx KL2 native",
       {v("AffectColor", "affect_color"), c("Value", "value"), v("Mode", "mode")}},
      {"Wipe 1.0 ZENT Standard", "Wiper KL1 native",
       {g("GeoA", "#0"), c("ColorA", "#1"), c("AlphaA", "#2"), g("GeoB", "#3"), c("ColorB", "#4"), c("AlphaB", "#5"),
        el("FillExterior", "#6", 0), el("FillInteriorA", "#6", 1), el("FillInteriorB", "#6", 2),
        el("FillIntersection", "#6", 3), g("HullGeo", "#10"), c("BackColor", "#11"), c("BackAlpha", "#12")}},
      {"TimeWarp, by Pavel Orn", "TimeWarp KL2 native",
       {c("Time", "tt"), c("Velocity", "vv"), c("VelocityNormalized", "vn"), z("InFrom", "fr"), z("InTo", "to"),
        z("Tile", "tile"), z("Offset", "offset"), z("Length", "segment"), v("Curve", "curve"),
        v("Tile Mode", "tseg")}},
      {"ChainedMix 1.0 ZENT Standard", "ChainedMix KL1 native",
       {{'f', "InputInterval", "inn"}, {'f', "StopInterval", "sn"}, {'f', "MixInterval", "mn"},
        {'F', "InputStartOffset", "start"}, v("Nonlinear", "flags")}},
      {"Bump 1.0 ZENT Standard", "Bump KL2 native",
       {c("Ambient", "#0"), c("Diffuse", "#1"), c("Specular", "#2"), c("Slope", "#6"), v("Mask source", "#7", 0, 1),
        v("Displacement type", "#7", 4, 2), c("Displacement", "#8")}},
  };
  // This row is built by loop, as its names are regular: five prefixes times four letters give
  // twenty whole-value copies, for instance "Op_r" to "OpR" and "In2_a" to "In2A".
  RowCase switcher{"Multitrack switcher (Caldwick)", "Multiswitcher KL2 native", {}};
  for (std::string prefix : {"Op", "Ch1", "In1", "Ch2", "In2"})
    for (std::string letter : {"r", "g", "b", "a"})
      switcher.maps.push_back({'v', prefix + char(std::toupper(letter[0])), prefix + "_" + letter});
  rows.push_back(switcher);
  return rows;
}

// Field type the old class gets for a kind. Curves are laid out as colours so that they carry
// three components per key. The integer kinds v, b, w and F share the default.
uint32_t oldType(char kind)
{
  switch (kind) {
  case 'c': return KLDF_RGBCOLOR;
  case 'g': return KLDF_GEOMETRY;
  case 'z': return KLDF_SLIDER;
  case 's': return KLDF_STRING;
  case 'f': return KLDF_FLOAT;
  default: return KLDF_LONG;
  }
}
// Field type on the native side. It differs from oldType for z, where a keyed slider becomes a
// plain float, and for F, where a whole number of frames becomes seconds as a float.
uint32_t newType(char kind)
{
  switch (kind) {
  case 'c': return KLDF_RGBCOLOR;
  case 'g': return KLDF_GEOMETRY;
  case 'z': case 'f': case 'F': return KLDF_FLOAT;
  case 's': return KLDF_STRING;
  default: return KLDF_LONG;
  }
}

// Addresses used as geometry handles. The test compares pointers and never looks at what they
// point to. The index is the old field's position, so an old form with a geometry at position 64
// or later would need a larger array.
int geoTokens[64];

// For each row this lays out an old and a native class, fills every old field with a value of its
// own, converts, and checks each mapped field by its kind. Differing values make a copy from the
// wrong field visible.
TEST_F(LegacyTest, FieldByFieldRows)
{
  for (const RowCase& row : rowCases()) {
    SCOPED_TRACE(row.oldName);
    // The old form: fields named "#n" stand at position n, the others follow.
    std::vector<Field> oldFields;
    std::vector<Field> named;
    // Finds or makes the old field a map reads. Maps with the same source share one field, as the
    // six that read "Flags" in the Recolor row do. The reference points into a vector and is good
    // only until the next call, which may grow it.
    auto slot = [&](const Map& m) -> Field& {
      if (m.from[0] == '#') {
        const size_t n = size_t(std::stoi(m.from.substr(1)));
        while (oldFields.size() <= n) oldFields.push_back({KLDF_LONG, "pad" + std::to_string(oldFields.size())});
        return oldFields[n];
      }
      for (Field& f : named)
        if (f.name == m.from) return f;
      named.push_back({KLDF_LONG, m.from});
      return named.back();
    };
    for (const Map& m : row.maps) {
      Field& f = slot(m);
      f.type = oldType(m.kind);
      // Replaces the pad name. The field now has a name that no conversion asks for, so it can be
      // found by its position alone.
      if (m.from[0] == '#') f.name = "old" + m.from.substr(1);
      // The array becomes as long as the highest element any map asks for: in the Wipe row,
      // elements 0 to 3 of "#6" give a count of 4.
      f.count = std::max<uint32_t>(f.count, uint32_t(m.element + 1));
    }
    // The positional fields have to come first, since the numbers after '#' are indices into the
    // finished form. Fields found by name can stand anywhere behind them.
    oldFields.insert(oldFields.end(), named.begin(), named.end());
    std::vector<Field> newFields;
    for (const Map& m : row.maps) newFields.push_back({newType(m.kind), m.to});
    nativeClass(row.newSign, newFields);
    KLClip* old = oldClip(oldClass(row.oldName, oldFields));

    // Distinct values in every old field.
    const KLDataForm* of = form(old);
    for (uint32_t i = 0; i < of->fieldCount; ++i) {
      const KLDataField& f = of->fields[i];
      const double a = 0.1 * (i + 1);
      for (uint32_t e = 0; e < f.count; ++e) {
        switch (f.type) {
        case KLDF_LONG:
          // The factor i * 4 + e + 1 differs for each element as long as a field has at most four,
          // and multiplying by an odd constant keeps the products distinct in 32 bits. The results
          // also have bits set over the whole word, which the shifted and masked maps need.
          KLDataSetInt(of, old->values, int(i), int(e), int32_t(0x9E3779B9u * (i * 4 + e + 1)));
          break;
        case KLDF_RGBCOLOR:
          // Two keys, neither at time 0, with a different value in each component. A conversion
          // that copied just one value, moved the keys or mixed up the components would not match.
          setValue(old, f.name, 1.0, a, a + 0.01, a + 0.02);
          setValue(old, f.name, 2.0, a + 0.5, a + 0.51, a + 0.52);
          break;
        case KLDF_SLIDER:
          // The key at 0 holds the expected value; the one at 1.0 is there so that reading the
          // slider at another time would give a different number.
          setValue(old, f.name, 0.0, a);
          setValue(old, f.name, 1.0, 0.9);
          break;
        // Frame counts from 50 up, so the field at position 0 holds 50 and comes out as 50 / 25 =
        // 2 seconds.
        case KLDF_FLOAT: setValue(old, f.name, 0.0, 50 + i); break;
        case KLDF_GEOMETRY: KLDataSetGeo(of, old->values, int(i), 0, &geoTokens[i]); break;
        case KLDF_STRING: setText(old, f.name, ("text " + std::to_string(i)).c_str()); break;
        }
      }
    }

    KLClip* neu = convert(old);
    ASSERT_NE(neu, nullptr);
    EXPECT_EQ(neu->cls, KLEffectFind(row.newSign, nullptr));
    EXPECT_EQ(neu->track, t);
    EXPECT_EQ(neu->start, 1.0);
    EXPECT_EQ(neu->end, 4.0);
    for (const Map& m : row.maps) {
      SCOPED_TRACE(m.to);
      const char* from = m.from[0] == '#' ? of->fields[std::stoi(m.from.substr(1))].name : m.from.c_str();
      // The integer is read just for the kinds whose source is an integer field. The others get 0
      // and fetch their own source in the switch below.
      const int32_t oldValue = m.kind == 'c' || m.kind == 'g' || m.kind == 'z' || m.kind == 's' || m.kind == 'f'
                                   ? 0
                                   : getInt(old, from, m.element);
      switch (m.kind) {
      case 'c':
        EXPECT_EQ(keys(curveOf(neu, m.to.c_str()), 2), keys(curveOf(old, from), 2));
        // Two empty curves would also compare equal above, so the number of keys is checked
        // separately.
        EXPECT_EQ(keys(curveOf(neu, m.to.c_str())).size(), 2u);
        break;
      case 'v': {
        // The shift is done unsigned, so a negative old value brings no copies of its sign bit
        // down. A width of 32 is handled apart because shifting 1u by 32 is undefined in C++.
        const uint32_t u = uint32_t(oldValue) >> m.shift;
        EXPECT_EQ(getInt(neu, m.to.c_str()), int32_t(m.width == 32 ? u : u & ((1u << m.width) - 1)));
        break;
      }
      case 'g':
        // The same pointer has to arrive: both clips then refer to one geometry handle.
        EXPECT_EQ(KLDataGetGeo(form(neu), neu->values, field(neu, m.to.c_str()), 0),
                  KLDataGetGeo(of, old->values, field(old, from), 0));
        break;
      case 'z': EXPECT_EQ(valueAt(neu, m.to.c_str(), 0), valueAt(old, from, 0)); break;
      case 's': {
        int32_t n = 0;
        const char* got = KLDataGetString(form(neu), neu->values, field(neu, m.to.c_str()), 0, nullptr, &n);
        const char* want = KLDataGetString(of, old->values, field(old, from), 0, nullptr, &n);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, want);
        break;
      }
      case 'b': EXPECT_EQ(getInt(neu, m.to.c_str()), (oldValue >> m.shift) & 1); break;
      // Unlike b, the whole number is kept when the bit is set. In the Gradient row, Flags is the
      // first field and holds 0x9E3779B9; bit 3 is set there, so Dither is expected to equal that
      // full value and not 1.
      case 'w': EXPECT_EQ(getInt(neu, m.to.c_str()), (oldValue >> m.shift) & 1 ? oldValue : 0); break;
      // 25 stands for the frame rate of the fixture's project, which this test leaves as
      // KLProjectNew set it. ChainedMixCountsFramesOfTheProject changes the rate.
      case 'f': EXPECT_DOUBLE_EQ(valueAt(neu, m.to.c_str(), 0), valueAt(old, from, 0) / 25.0); break;
      case 'F': EXPECT_DOUBLE_EQ(valueAt(neu, m.to.c_str(), 0), oldValue / 25.0); break;
      }
    }
    // The next row may widen a shared native class: no clip of it may live on.
    freeClips();
  }
}

// ---------------------------------------------------------------------------
// Conversions whose meaning changed.

TEST_F(LegacyTest, DropShadowOffsetBecomesLengthAndAngle)
{
  // The old effect kept the shadow's offset as two curves, x and y; the native one wants a
  // distance and a direction. The keys show both halves of the circle and the point where a
  // direction does not exist.
  nativeClass("FillGeometry KL2 native", {{KLDF_SLIDER, "ShadowOffset"}, {KLDF_ANGLE, "ShadowAngle"}});
  KLClip* old = oldClip(oldClass("Fill Shape/Drop Shadow 1.0 ZENT Standard",
                                 {{KLDF_SLIDER, "sx"}, {KLDF_SLIDER, "sy"}}));
  // x, y per key: (3, 4), (0, -1), and a zero offset that has no angle.
  setValue(old, "sx", 0, 3);
  setValue(old, "sx", 2, 0);
  setValue(old, "sx", 4, 0);
  setValue(old, "sy", 0, 4);
  setValue(old, "sy", 2, -1);
  setValue(old, "sy", 4, 0);
  KLClip* neu = convert(old);
  ASSERT_NE(neu, nullptr);
  // Length per key: sqrt(9 + 16) = 5, then 1, then 0. The zero offset still gets a length key,
  // while the angle curve below has two keys and skips time 4.
  EXPECT_EQ(keys(curveOf(neu, "ShadowOffset")), (Keys{{0, 5}, {2, 1}, {4, 0}}));
  const Keys angle = keys(curveOf(neu, "ShadowAngle"));
  ASSERT_EQ(angle.size(), 2u);
  EXPECT_EQ(angle[0].first, 0);
  // The angle comes from x over length, here 3 / 5, and is in radians.
  EXPECT_DOUBLE_EQ(angle[0].second, std::acos(0.6));
  EXPECT_EQ(angle[1].first, 2);
  // For a negative y the angle is taken from the full turn: 6.2831853 - acos(0) is about 4.712.
  // The shortened constant matters, because EXPECT_DOUBLE_EQ would not accept a result worked out
  // with more digits of two pi.
  EXPECT_DOUBLE_EQ(angle[1].second, 6.2831853 - std::acos(0.0));
}

// The twenty names match those of the switcher row in rowCases. "Inputs" is a single list field,
// so the number of inputs belongs to the clip and not to the class.
std::vector<Field> switcherFields()
{
  std::vector<Field> fields;
  for (std::string prefix : {"Op", "Ch1", "In1", "Ch2", "In2"})
    for (char letter : {'R', 'G', 'B', 'A'}) fields.push_back({KLDF_LONG, prefix + letter});
  fields.push_back({KLDF_INPUTS, "Inputs"});
  return fields;
}

TEST_F(LegacyTest, ChannelProcessorOperationsAndOperands)
{
  nativeClass("Multiswitcher KL2 native", switcherFields());
  KLEffectClass* cls = oldClass("Channel Processor 1.0 ZENT Standard",
                                {{KLDF_LONG, "Operation", 4}, {KLDF_LONG, "Operand1", 4}, {KLDF_LONG, "Operand2", 4}});
  struct Case {
    // Old values per channel in the order R, G, B, A. In these cases operands 0 to 3 name a
    // channel of input 0 and 4 to 7 channel n - 4 of input 1, so 5 gives channel 1 of input 1. 10
    // and 11 give channel 4 of input 0 and 1. For 8, 9, 12 and -1 the result is the column's own
    // channel, from input 0 as first operand and from input 1 as second.
    int32_t operation[4], operand1[4], operand2[4];
    // The operations are renumbered, not copied: 0 stays 0, 1 becomes 6, 2 becomes 8 and 4 becomes
    // 5. Two pairs fall together, as 3 and 5 both give 4, and 6 and 7 both give 7.
    int32_t op[4], ch1[4], in1[4], ch2[4], in2[4];
  } cases[] = {
      {{1, 2, 7, 3}, {5, 10, 11, 8}, {2, 7, 9, -1},
       {6, 8, 7, 4}, {1, 4, 4, 3}, {1, 0, 1, 0}, {2, 3, 2, 3}, {0, 1, 1, 1}},
      {{0, 4, 5, 6}, {0, 3, 4, 7}, {12, 0, 6, 11},
       {0, 5, 4, 7}, {0, 3, 0, 3}, {0, 0, 1, 1}, {0, 0, 2, 4}, {1, 0, 1, 1}},
  };
  const char* letters = "RGBA";
  for (const Case& c : cases) {
    KLClip* old = oldClip(cls);
    for (int i = 0; i < 4; ++i) {
      setInt(old, "Operation", c.operation[i], i);
      setInt(old, "Operand1", c.operand1[i], i);
      setInt(old, "Operand2", c.operand2[i], i);
    }
    KLClip* neu = convert(old);
    ASSERT_NE(neu, nullptr);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(letters[i]);
      auto at = [&](const char* prefix) { return getInt(neu, (std::string(prefix) + letters[i]).c_str()); };
      EXPECT_EQ(at("Op"), c.op[i]);
      EXPECT_EQ(at("Ch1"), c.ch1[i]);
      EXPECT_EQ(at("In1"), c.in1[i]);
      EXPECT_EQ(at("Ch2"), c.ch2[i]);
      EXPECT_EQ(at("In2"), c.in2[i]);
    }
  }
}

TEST_F(LegacyTest, SwitchersGetAnInputPerOldInput)
{
  nativeClass("Multiswitcher KL2 native", switcherFields());
  for (const char* name : {"Channel Processor 1.0 ZENT Standard", "Multitrack switcher (Caldwick)"}) {
    SCOPED_TRACE(name);
    // The old class has no fields at all, so what is checked here depends on the stored inputs and
    // not on any operation or operand.
    KLClip* old = oldClip(oldClass(name, {}));
    old->storedInputs = static_cast<int32_t*>(std::malloc(3 * sizeof(int32_t)));
    // Index 1 is the track the clip stands on, -9 marks the previous track and 0 is the bottom
    // track. The first entry resolves to no track but still takes up its place in the list, so the
    // later inputs keep their numbers.
    old->storedInputs[0] = 1;
    old->storedInputs[1] = -9;
    old->storedInputs[2] = 0;
    old->storedInputCount = 3;
    KLClip* neu = convert(old);
    ASSERT_NE(neu, nullptr);
    ASSERT_EQ(KLClipInputCount(neu), 3);
    EXPECT_EQ(KLClipInputTrack(neu, 0), nullptr);  // its own track
    EXPECT_EQ(KLClipInputTrack(neu, 1), KLPrevTrackMarker());
    EXPECT_EQ(KLClipInputTrack(neu, 2), bottom);
    // One old input: the list keeps its single entry.
    old->storedInputs[0] = 0;
    // The array still has room for three; the count decides how many entries the conversion takes
    // over.
    old->storedInputCount = 1;
    KLClip* single = convert(old);
    EXPECT_EQ(KLClipInputCount(single), 1);
    EXPECT_EQ(KLClipInputTrack(single, 0), bottom);
  }
}

// Plays the part of a class that gives its new clips default keys: 0.7 at time 9 in X and Height.
// The test then shows that converted curves replace such defaults and are not merged with them.
int starInit(KLInstance* inst)
{
  auto* clip = static_cast<KLClip*>(inst->Context->Clip);
  const double v[3] = {0.7, 0, 0};
  for (const char* name : {"X", "Height"})
    KLDataSetValue(&clip->cls->df, clip->values, KLClipParamIndex(clip, name), 0, 9.0, v);
  return 1;
}

TEST_F(LegacyTest, StarGeneratorSplitsPositionAndSize)
{
  nativeClass("StarGen KL2 native",
              {{KLDF_SLIDER, "X"}, {KLDF_SLIDER, "Y"}, {KLDF_SLIDER, "Width"}, {KLDF_SLIDER, "Height"},
               {KLDF_LONG, "Animate"}, {KLDF_LONG, "Random"}, {KLDF_LONG, "Paste"}, {KLDF_LONG, "Place by Geo"},
               {KLDF_LONG, "Size by Geo"}},
              starInit);
  std::vector<Field> fields;
  for (int i = 0; i < 11; ++i) fields.push_back({KLDF_LONG, "s" + std::to_string(i)});
  // Position and size are known by their places, 7 and 8, in a form of eleven fields; the names
  // given here play no part.
  fields[7] = {KLDF_VECTOR, "position"};
  fields[8] = {KLDF_VECTOR, "size"};
  KLClip* old = oldClip(oldClass("Star Generator 1.0 ZENT Standard", fields));
  // 0x15 is binary 10101: bits 0, 2 and 4 are set, which switches on Animate, Paste and Size by
  // Geo and leaves Random and Place by Geo at 0.
  setInt(old, "s1", 0x15);
  // The first component goes to X and the second to Y, at the same key times. The third, 0.9, has
  // no place in the native class and must not turn up in a result.
  setValue(old, "position", 0, 0.1, 0.2, 0.9);
  setValue(old, "position", 3, 0.5, 0.6, 0.9);
  setValue(old, "size", 1, 0.3, 0.4, 0.9);
  KLClip* neu = convert(old);
  ASSERT_NE(neu, nullptr);
  EXPECT_EQ(keys(curveOf(neu, "X")), (Keys{{0, 0.1}, {3, 0.5}})); // the default key is gone
  EXPECT_EQ(keys(curveOf(neu, "Y")), (Keys{{0, 0.2}, {3, 0.6}}));
  EXPECT_EQ(keys(curveOf(neu, "Width")), (Keys{{1, 0.3}}));
  EXPECT_EQ(keys(curveOf(neu, "Height")), (Keys{{1, 0.4}}));
  EXPECT_EQ(getInt(neu, "Animate"), 1);
  EXPECT_EQ(getInt(neu, "Random"), 0);
  EXPECT_EQ(getInt(neu, "Paste"), 1);
  EXPECT_EQ(getInt(neu, "Place by Geo"), 0);
  EXPECT_EQ(getInt(neu, "Size by Geo"), 1);
}

TEST_F(LegacyTest, BumpRewritesShinessAzimuthAndDelta)
{
  nativeClass("Bump KL2 native", {{KLDF_SLIDER, "Shiness"}, {KLDF_SLIDER, "Asimuth"}, {KLDF_SLIDER, "Delta"}});
  std::vector<Field> fields;
  for (int i = 0; i < 9; ++i) fields.push_back({KLDF_SLIDER, "b" + std::to_string(i)});
  KLClip* old = oldClip(oldClass("Bump 1.0 ZENT Standard", fields));
  // The fields at positions 3, 4 and 5 feed Shiness, Asimuth and Delta in that order. They get
  // keys at different times to show that the times are kept while the values are rewritten.
  setValue(old, "b3", 0, 0.5);
  setValue(old, "b3", 1, 0.0);
  setValue(old, "b4", 0, 0.1);
  setValue(old, "b5", 2, 0.8);
  KLClip* neu = convert(old);
  ASSERT_NE(neu, nullptr);
  const Keys shiness = keys(curveOf(neu, "Shiness"));
  ASSERT_EQ(shiness.size(), 2u);
  // Both results fit (v * 99 + 0.99) * 0.010001000100010001: 0.5 gives 49.5 + 0.99 = 50.49 before
  // the last factor, and 0 gives 0.99, so even an old value of 0 does not end up at zero.
  EXPECT_DOUBLE_EQ(shiness[0].second, 50.49 * 0.010001000100010001);
  EXPECT_DOUBLE_EQ(shiness[1].second, 0.99 * 0.010001000100010001);
  const Keys asimuth = keys(curveOf(neu, "Asimuth")), delta = keys(curveOf(neu, "Delta"));
  ASSERT_EQ(asimuth.size(), 1u);
  EXPECT_DOUBLE_EQ(asimuth[0].second, 0.15);
  // The comparison is exact. 0.8 * 0.25 yields precisely the double 0.2, whereas 1 - 0.8 yields a
  // neighbour of it, so this line tells the two formulas apart.
  EXPECT_EQ(delta, (Keys{{2, 0.2}}));

  // Without the old fields the new curves keep what the class gave them.
  KLClip* bare = oldClip(oldClass("Bump 1.0 ZENT Standard", {{KLDF_SLIDER, "b0"}}));
  KLClip* converted = convert(bare);
  ASSERT_NE(converted, nullptr);
  EXPECT_TRUE(keys(curveOf(converted, "Shiness")).empty());
}

// Gives RGBcolor default keys at 0 and 2 and leaves SizeProgress empty, so that the test covers
// both a curve with a key to overwrite and one without.
int scatterInit(KLInstance* inst)
{
  auto* clip = static_cast<KLClip*>(inst->Context->Clip);
  const int rgb = KLClipParamIndex(clip, "RGBcolor");
  const double a[3] = {0.2, 0.2, 0.2}, b[3] = {0.3, 0.3, 0.3};
  KLDataSetValue(&clip->cls->df, clip->values, rgb, 0, 0.0, a);
  KLDataSetValue(&clip->cls->df, clip->values, rgb, 0, 2.0, b);
  return 1;
}

TEST_F(LegacyTest, ScatterSetsTheNearestKeys)
{
  nativeClass("ScatterEx KL2 native", {{KLDF_RGBCOLOR, "RGBcolor"}, {KLDF_RGBCOLOR, "SizeProgress"}}, scatterInit);
  // The old clip has no fields, so the expected values come from the conversion itself.
  KLClip* neu = convert(oldClip(oldClass("Scatter 1 by Vantrel", {})));
  ASSERT_NE(neu, nullptr);
  // The default key at 0 is overwritten with 1.0 in the components checked, and the one at 2 keeps
  // its 0.3; no third key appears. SizeProgress had no key to change and therefore gets a new one
  // at 0.5.
  EXPECT_EQ(keys(curveOf(neu, "RGBcolor"), 0), (Keys{{0, 1.0}, {2, 0.3}}));
  EXPECT_EQ(keys(curveOf(neu, "RGBcolor"), 2), (Keys{{0, 1.0}, {2, 0.3}}));
  EXPECT_EQ(keys(curveOf(neu, "SizeProgress"), 1), (Keys{{0.5, 0.02}}));
}

// Fills both fields with 7, a value no conversion here produces, so a 7 afterwards means the field
// was left alone.
int chainedInit(KLInstance* inst)
{
  auto* clip = static_cast<KLClip*>(inst->Context->Clip);
  const double v[3] = {7, 0, 0};
  KLDataSetValue(&clip->cls->df, clip->values, KLClipParamIndex(clip, "InputInterval"), 0, 0.0, v);
  KLDataSetValue(&clip->cls->df, clip->values, KLClipParamIndex(clip, "InputStartOffsetFrom"), 0, 0.0, v);
  return 1;
}

TEST_F(LegacyTest, ChainedMixCountsFramesOfTheProject)
{
  nativeClass("ChainedMix KL1 native", {{KLDF_FLOAT, "InputInterval"}, {KLDF_FLOAT, "InputStartOffsetFrom"}},
              chainedInit);
  KLClip* old = oldClip(oldClass("ChainedMix 1.0 ZENT Standard", {{KLDF_FLOAT, "inn"}}));
  setValue(old, "inn", 0, 30);
  p->frameRate = 10;
  KLClip* neu = convert(old);
  ASSERT_NE(neu, nullptr);
  // 30 frames at 10 frames per second are 3 seconds. The start offset is set to 0 in place of its
  // default 7, although the old clip has no field for it.
  EXPECT_EQ(valueAt(neu, "InputInterval", 0), 3.0);
  EXPECT_EQ(valueAt(neu, "InputStartOffsetFrom", 0), 0.0);
  // No frame rate: the intervals keep what the class gave them.
  p->frameRate = 0;
  // With a rate of 0 there is nothing to divide by, so the default 7 survives. The first converted
  // clip is not lost by this assignment: convert has already put it in the fixture's list.
  neu = convert(old);
  ASSERT_NE(neu, nullptr);
  EXPECT_EQ(valueAt(neu, "InputInterval", 0), 7.0);
}

// ---------------------------------------------------------------------------
// Media sources.

// Reads no file: it takes only files of its own kind, as a probe of the
// content of a file that is not there takes none.
int probeLegacy(KLInstance*, KLMedia* m)
{
  const std::string path = m->path;
  // The suffix with its dot is 8 characters long; the length check comes first because size() - 8
  // would wrap around for a shorter path.
  if (path.size() < 8 || path.compare(path.size() - 8, 8, ".lgcyfmt") != 0) return 0;
  m->stream[0].type = KL_STREAM_VIDEO;
  m->stream[0].base.timeBase = 10;
  m->start = 0;
  // Reports a span of 0 to 4 seconds, shorter than the one the old clip claims, so a test can see
  // which of the two wins.
  m->end = 4;
  return 1;
}

// Adds a native media class and one input format to the fixture, plus builders for old video and
// sound clips. The video builder takes positions in frames and the sound builder in seconds, as
// the old fields hold them.
class LegacyMedia : public LegacyTest {
protected:
  void SetUp() override
  {
    LegacyTest::SetUp();
    nativeClass("Media Source KL2 native", {{KLDF_MEDIA, "Media"}, {KLDF_SELECTOR, "Type"},
                                            {KLDF_SELECTOR, "Alignment"}, {KLDF_BOOL, "Loop"},
                                            {KLDF_SELECTOR, "Interpolation"}, {KLDF_SELECTOR, "Resolution"}});
    // The format registry outlives a single test, so the entry is registered once per process and
    // not once per SetUp.
    static bool registered = false;
    if (!registered) {
      registered = true;
      KLInputFormatEntry* e = KLInputFormatNew("legacy-fmt");
      KLInputFormatSetExts(e, "lgcyfmt");
      e->Probe = probeLegacy;
      KLInputFormatRegister(e);
    }
  }
  KLClip* video(const char* path, const char* name, const char* ext, int32_t speed, int32_t from, int32_t to,
                int32_t markIn, int32_t markOut)
  {
    KLClip* old = oldClip(oldClass("Video Source v0.9 ZENT Standard",
                                   {{KLDF_STRING, "Path"}, {KLDF_STRING, "Name"}, {KLDF_STRING, "Ext"},
                                    {KLDF_LONG, "Digits"}, {KLDF_LONG, "Speed"}, {KLDF_LONG, "srcfr"},
                                    {KLDF_LONG, "srcto"}, {KLDF_LONG, "Fr"}, {KLDF_LONG, "To"},
                                    {KLDF_LONG, "Fields"}, {KLDF_LONG, "Alighn"}, {KLDF_LONG, "srcFlags"}}));
    setText(old, "Path", path);
    setText(old, "Name", name);
    setText(old, "Ext", ext);
    setInt(old, "Speed", speed);
    setInt(old, "srcfr", from);
    setInt(old, "srcto", to);
    setInt(old, "Fr", markIn);
    setInt(old, "To", markOut);
    return old;
  }
  KLClip* sound(double from, double to, double markIn, double markOut)
  {
    KLClip* old = oldClip(oldClass("Sound Source ZENT Standard",
                                   {{KLDF_STRING, "Path"}, {KLDF_STRING, "Name"}, {KLDF_STRING, "Ext"},
                                    {KLDF_LONG, "tb"}, {KLDF_FLOAT, "srcfr"}, {KLDF_FLOAT, "srcto"},
                                    {KLDF_FLOAT, "Fr"}, {KLDF_FLOAT, "To"}, {KLDF_LONG, "Align"},
                                    {KLDF_LONG, "srcFlags"}}));
    setText(old, "Path", "/snd");
    setText(old, "Name", "voice");
    setText(old, "Ext", "lgcysnd");
    setInt(old, "tb", 48000);
    setValue(old, "srcfr", 0, from);
    setValue(old, "srcto", 0, to);
    setValue(old, "Fr", 0, markIn);
    setValue(old, "To", 0, markOut);
    return old;
  }
  // A missing media fails the test but is still returned as null, so tests that read through the
  // pointer follow up with an ASSERT.
  static const KLMedia* media(const KLClip* c)
  {
    const KLMedia* m = KLClipMedia(c, 0, 0);
    EXPECT_NE(m, nullptr);
    return m;
  }
};

TEST_F(LegacyMedia, VideoSourceCountsInFrames)
{
  // The expected path shows three steps: backslashes become slashes, the separator already at the
  // end of the folder is not doubled, and a dot is put before the extension.
  KLClip* old = video("C:\\clips\\", "sub\\take", "lgcyvid", 25, 50, 250, 75, 500);
  setInt(old, "Digits", 3);
  setInt(old, "Fields", 1);
  setInt(old, "Alighn", 2);
  // Bit 3 of the source flags is what turns Loop on; the clips that leave the flags at 0 come out
  // with Loop 0.
  setInt(old, "srcFlags", 0x8);
  KLClip* neu = convert(old);
  ASSERT_NE(neu, nullptr);
  const KLMedia* m = media(neu);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->path, "C:/clips/sub/take.lgcyvid");
  EXPECT_EQ(m->stream[0].type, KL_STREAM_VIDEO);
  EXPECT_EQ(m->stream[0].base.timeBase, 25.0);
  EXPECT_EQ(m->stream[0].fields, 1);
  EXPECT_EQ(m->digits, 3);
  EXPECT_EQ(m->sqfrom, 50);
  EXPECT_EQ(m->sqcurrent, 50);
  EXPECT_EQ(m->sqto, 250);
  // Frames are divided by the Speed field: 50 / 25 = 2, 250 / 25 = 10 and the mark-in 75 / 25 = 3.
  // The mark-out 500 / 25 = 20 is cut to the end, 10. The sq fields keep the undivided frame
  // numbers.
  EXPECT_EQ(m->start, 2.0);
  EXPECT_EQ(m->end, 10.0);
  EXPECT_EQ(m->t0, 3.0);
  EXPECT_EQ(m->t1, 3.0);
  EXPECT_EQ(m->t2, 10.0); // frame 500 lies past the end
  EXPECT_EQ(m->entry, nullptr);
  EXPECT_EQ(getInt(neu, "Alignment"), 2);
  EXPECT_EQ(getInt(neu, "Loop"), 1);
}

TEST_F(LegacyMedia, InputFormatFoundAndMarksClampedIntoItsMedia)
{
  // At 10 frames per second the old fields claim an end of 10 s and marks at 3 s and 8 s. The
  // probe reports 4 s, which replaces the end and pulls the mark-out from 8 to 4. The folder has
  // no final slash here, so one is put in.
  KLClip* neu = convert(video("/clips", "take", "lgcyfmt", 10, 0, 100, 30, 80));
  ASSERT_NE(neu, nullptr);
  const KLMedia* m = media(neu);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->path, "/clips/take.lgcyfmt");
  EXPECT_EQ(m->entry, KLInputFormatFind("legacy-fmt"));
  EXPECT_STREQ(m->format, "legacy-fmt");
  EXPECT_EQ(m->end, 4.0); // as the format found it
  EXPECT_EQ(m->t0, 3.0);
  EXPECT_EQ(m->t2, 4.0);
  EXPECT_EQ(getInt(neu, "Loop"), 0);
}

TEST_F(LegacyMedia, NoFrameRateOrEmptySpanDividesNothing)
{
  // With a Speed of 0 no frame can be turned into a time, so all five times are 0, while the raw
  // frame number is still kept in sqfrom.
  KLClip* neu = convert(video("/clips", "still", "lgcyvid", 0, 50, 250, 75, 100));
  ASSERT_NE(neu, nullptr);
  const KLMedia* m = media(neu);
  ASSERT_NE(m, nullptr);
  for (double v : {m->start, m->end, m->t0, m->t1, m->t2}) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(m->sqfrom, 50);

  // First and last frame are equal, so the span is the single point 50 / 25 = 2 s and both marks,
  // before and after it, are pulled onto that point.
  neu = convert(video("/clips", "still", "lgcyvid", 25, 50, 50, 10, 90));
  m = media(neu);
  ASSERT_NE(m, nullptr);
  for (double v : {m->start, m->end, m->t0, m->t1, m->t2}) EXPECT_EQ(v, 2.0);

  neu = convert(sound(2, 2, 0, 9));
  m = media(neu);
  ASSERT_NE(m, nullptr);
  for (double v : {m->start, m->end, m->t0, m->t1, m->t2}) EXPECT_EQ(v, 2.0);
}

TEST_F(LegacyMedia, SoundSourceKeepsSeconds)
{
  // The old sound fields already hold seconds and pass through undivided; tb is the sample rate
  // and does not act as a time base. The mark-out 3 lies inside 1 to 5 and is kept.
  KLClip* old = sound(1, 5, 0.5, 3);
  setInt(old, "Align", 1);
  KLClip* neu = convert(old);
  ASSERT_NE(neu, nullptr);
  const KLMedia* m = media(neu);
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->path, "/snd/voice.lgcysnd");
  EXPECT_EQ(m->stream[0].type, KL_STREAM_AUDIO);
  EXPECT_EQ(m->stream[0].width, 48000); // the rate
  EXPECT_EQ(m->start, 1.0);
  EXPECT_EQ(m->end, 5.0);
  EXPECT_EQ(m->t0, 1.0); // the mark-in before the start is raised to it
  EXPECT_EQ(m->t2, 3.0);
  EXPECT_EQ(getInt(neu, "Alignment"), 1);
  EXPECT_EQ(getInt(neu, "Loop"), 0);
}

// ---------------------------------------------------------------------------
// Inputs, state and the cases that convert nothing.

TEST_F(LegacyTest, InputsStateAndSpanCarryOver)
{
  // Three separate input fields, filled in order from the old clip's stored indices.
  nativeClass("Blur 1.0 (KL2)", {{KLDF_INPUT, "Source"}, {KLDF_INPUT, "Mask"}, {KLDF_INPUT, "Third"}});
  KLClip* old = oldClip(oldClass("Blur 1.0 ZENT Standard", {}), 2.5, 7.25);
  old->storedInputs = static_cast<int32_t*>(std::malloc(3 * sizeof(int32_t)));
  old->storedInputs[0] = -9;
  old->storedInputs[1] = 0;
  old->storedInputs[2] = 5; // a track the project does not have (yet)
  old->storedInputCount = 3;
  old->selected = 1;
  old->disabled = 1;
  KLClip* neu = convert(old);
  ASSERT_NE(neu, nullptr);
  EXPECT_EQ(neu->start, 2.5);
  EXPECT_EQ(neu->end, 7.25);
  EXPECT_EQ(KLClipInputTrack(neu, 0), KLPrevTrackMarker());
  EXPECT_EQ(KLClipInputTrack(neu, 1), bottom);
  EXPECT_EQ(KLClipInputTrack(neu, 2), nullptr);
  EXPECT_EQ(neu->selected, 1);
  // marked was not set on the old clip and has to stay 0 beside the other two, which shows that
  // the flags are carried over one by one.
  EXPECT_EQ(neu->marked, 0);
  EXPECT_EQ(neu->disabled, 1u);
}

TEST_F(LegacyTest, NothingToConvert)
{
  // A Name in no row, a Name that differs only by its trailing space, a class
  // without Name, and a row whose native class is not registered.
  for (const char* name : {"Blur 2.0 ZENT Standard", "UniKeyer, by Pimbry (D)", "Spread (Rik Saul)"})
    EXPECT_EQ(convert(oldClip(oldClass(name, {}))), nullptr) << name;
  KLEffectClass* unnamed = oldClass("x", {});
  // The string came from strdup in oldClass. The pointer must be cleared along with it, as the
  // class stays in the registry after this test.
  std::free(unnamed->Name);
  unnamed->Name = nullptr;
  EXPECT_EQ(convert(oldClip(unnamed)), nullptr);
  EXPECT_EQ(KLLegacyConvertClip(nullptr, p), nullptr);
}

// ---------------------------------------------------------------------------
// Old clips through the project reader: the old clip chunk, the class found
// by Name, the conversion of whole files below the current version.

using Bytes = std::vector<uint8_t>;
// File integers are written low byte first, whatever the machine's own order.
void put16(Bytes& b, uint16_t v)
{
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
void put32(Bytes& b, uint32_t v)
{
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
// Copies the bit pattern through memcpy and so keeps the 32-bit float format that the old clip
// chunk uses for its times.
void putF32(Bytes& b, float f)
{
  uint32_t v;
  std::memcpy(&v, &f, 4);
  put32(b, v);
}
// A chunk is a 2-byte id, a 4-byte size and the data. The size includes those 6 bytes of header,
// so an empty chunk has the size 6.
Bytes chunk(uint16_t id, const Bytes& data)
{
  Bytes b;
  put16(b, id);
  put32(b, uint32_t(data.size() + 6));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
Bytes text(uint16_t id, const std::string& s)
{
  Bytes d(s.begin(), s.end());
  d.push_back(0);
  return chunk(id, d);
}
Bytes cat(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// An old clip chunk of the given size holding start, end and indices, then
// the unused word and the flags as far as the size reaches.
Bytes oldTimes(uint32_t size, float start, float end, std::vector<int32_t> indices, uint32_t flags)
{
  // The id 0xCF24 with its low byte first. The size is written as the caller gives it and is not
  // worked out, which lets tests make chunks that disagree with their contents. Without indices
  // the fields end at 18 bytes, the unused word at 20 and the flags at 24; each index adds 4.
  Bytes b = {0x24, 0xCF};
  put32(b, size);
  putF32(b, start);
  putF32(b, end);
  put32(b, uint32_t(indices.size()));
  for (int32_t i : indices) put32(b, uint32_t(i));
  b.push_back(0xEE);
  b.push_back(0xEE);
  put32(b, flags);
  // Cuts the tail or fills it with zeros, so the bytes match the size in the header. This is how
  // the shorter forms without flags are made, and also chunks that break off inside their indices.
  b.resize(size, 0);
  return b;
}
// The values chunk of a clip, as the file keeps it.
Bytes valuesOf(const KLClip* c)
{
  Bytes out;
  // The block is written by the library's own writer, so the test needs no second description of
  // the value format; the bytes land in out.
  EXPECT_TRUE(ChunkSizePassMatches([c](FILE* f) { return KLDataBlockWrite(f, form(c), c->values); }, &out));
  return out;
}
// A clip chunk of an old file: Name, the generic Sign, then the rest.
Bytes oldClipChunk(const std::string& name, const Bytes& rest)
{
  // The Sign is the same for old effects of all kinds and cannot tell them apart, which leaves the
  // Name to find the class. Name and Sign stand before the rest, because times and values can be
  // read only once the class is known.
  return chunk(0xCF06, cat({text(0xCF04, name), text(0xCF05, "ZENT Standard"), rest}));
}
// A project of the given file version with one track per list of clips.
Bytes projectFile(uint32_t version, std::initializer_list<Bytes> tracks)
{
  // The nesting is project, then the version and the track list, then a chunk for each track
  // holding its clips. Tracks are written from the bottom up: the first gets index 0.
  Bytes v;
  put32(v, version);
  Bytes list;
  for (const Bytes& t : tracks) list = cat({list, chunk(0xBF02, t)});
  return chunk(0xBF00, cat({chunk(0xBFDD, v), chunk(0xBF01, list)}));
}

// Reads byte strings as project files. The projects are collected and freed in TearDown, so a test
// may read several and keep pointers into them until it ends.
class LegacyFile : public LegacyTest {
protected:
  KLProject* read(const Bytes& bytes)
  {
    KLProject* project = nullptr;
    WithChunkFile(bytes, [&](FILE* f) { project = KLProjectRead(f); });
    if (project) read_.push_back(project);
    return project;
  }
  void TearDown() override
  {
    for (KLProject* r : read_) KLProjectFree(r);
    LegacyTest::TearDown();
  }
  std::vector<KLProject*> read_;
};

TEST_F(LegacyFile, OldVersionsAreConvertedAndTheOldClipFreed)
{
  nativeClass("Blur 1.0 (KL2)", {{KLDF_SLIDER, "Blurriness"}});
  KLEffectClass* oldBlur = oldClass("Blur 1.0 ZENT Standard", {{KLDF_SLIDER, "radius"}});
  // This clip serves as a source of values for the file's values chunk and is not itself
  // converted.
  KLClip* model = oldClip(oldBlur);
  setValue(model, "radius", 0, 0.25);
  setValue(model, "radius", 3, 0.75);
  const Bytes clip = oldClipChunk("Blur 1.0 ZENT Standard", cat({oldTimes(24, 2, 5, {}, 0), valuesOf(model)}));
  struct Case {
    uint32_t version;
    // The limit lies between 1999 and 2000: below 2000 a file is converted, from 2000 on it is
    // read as it is, even though a native class is available.
    bool converted;
  } cases[] = {{1000, true}, {1999, true}, {2000, false}, {2001, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // The model clip and the previous case have left hook calls behind; without clearing, the
    // counts below would include them.
    hookLog().clear();
    KLProject* project = read(projectFile(c.version, {clip}));
    ASSERT_NE(project, nullptr);
    EXPECT_STREQ(project->errorText, "");
    ASSERT_NE(project->tracks, nullptr);
    const KLClip* k = project->tracks->clips;
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->next, nullptr);
    EXPECT_EQ(k->start, 2.0);
    EXPECT_EQ(k->end, 5.0);
    EXPECT_EQ(k->track, project->tracks);
    int created = 0, freed = 0;
    for (const HookCall& h : hookCalls("clipGui")) {
      created += h.action == KL_HOOK_CREATED;
      freed += h.action == KL_HOOK_FREED;
    }
    if (c.converted) {
      EXPECT_EQ(k->cls, KLEffectFind("Blur 1.0 (KL2)", nullptr));
      EXPECT_EQ(keys(curveOf(k, "Blurriness")), (Keys{{0, 0.25}, {3, 0.75}}));
      // One creation for the old clip as it is read and one for its replacement. In files that are
      // not converted there is a single creation and nothing is freed.
      EXPECT_EQ(created, 2);
      EXPECT_EQ(freed, 1); // the old clip
    } else {
      EXPECT_EQ(k->cls, oldBlur);
      EXPECT_EQ(keys(curveOf(k, "radius")), (Keys{{0, 0.25}, {3, 0.75}}));
      EXPECT_EQ(created, 1);
      EXPECT_EQ(freed, 0);
    }
  }
}

TEST_F(LegacyFile, MissingTargetKeepsTheOldClip)
{
  // No native "Spread KL2 native" is registered anywhere.
  KLEffectClass* spread = oldClass("Spread (Rik Saul)", {{KLDF_LONG, "Method"}});
  KLClip* model = oldClip(spread);
  setInt(model, "Method", 3);
  KLProject* project =
      read(projectFile(1000, {oldClipChunk("Spread (Rik Saul)", cat({oldTimes(24, 0, 1, {}, 0), valuesOf(model)}))}));
  // A conversion without a target is not an error of the file: the old clip stays on its track
  // with its class and values.
  ASSERT_NE(project, nullptr);
  EXPECT_STREQ(project->errorText, "");
  const KLClip* k = project->tracks->clips;
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->cls, spread);
  EXPECT_EQ(getInt(k, "Method"), 3);
}

TEST_F(LegacyFile, GenericSignFindsTheClassByName)
{
  nativeClass("SolidColor KL2 native", {{KLDF_RGBCOLOR, "Color"}});
  oldClass("Matte 1.0 ZENT Standard", {});
  KLProject* project = read(projectFile(1000, {oldClipChunk("Matte 1.0 ZENT Standard", oldTimes(18, 0, 1, {}, 0))}));
  ASSERT_NE(project, nullptr);
  EXPECT_STREQ(project->errorText, "");
  ASSERT_NE(project->tracks->clips, nullptr);
  EXPECT_EQ(project->tracks->clips->cls, KLEffectFind("SolidColor KL2 native", nullptr));

  // No class has this Name, so the clip cannot be read. The project is still returned, with the
  // error text set and its track empty.
  project = read(projectFile(1000, {oldClipChunk("Matte 9.9 ZENT Standard", oldTimes(18, 0, 1, {}, 0))}));
  ASSERT_NE(project, nullptr);
  EXPECT_STREQ(project->errorText, "Illegal format");
  EXPECT_EQ(project->tracks->clips, nullptr);
}

TEST_F(LegacyFile, OldClipChunkInItsThreeSizes)
{
  KLEffectClass* cls = oldClass("Old chunk reader", {}); // in no row: read as it is
  struct Case {
    uint32_t size;
    bool flags;
  } cases[] = {{18 + 8, false}, {20 + 8, false}, {24 + 8, true}};
  // The 8 added to each size is the room for the two indices. The forms of 18 and 20 end before
  // the flags, so the clip's three states are expected to be 0 there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The second track's clip names the track below and the previous-track
    // marker; every flag is set where the chunk carries flags.
    KLProject* project = read(projectFile(1000, {{}, oldClipChunk(cls->Name, oldTimes(c.size, 1.5f, 4.25f, {-9, 0},
                                                                                           0x20 | 0x40 | 0x800))}));
    ASSERT_NE(project, nullptr);
    EXPECT_STREQ(project->errorText, "");
    // project->tracks is the head of the list and the top track, which is the second one in the
    // file; the empty first track is index 0, the one the stored 0 names.
    const KLClip* k = project->tracks->clips;
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->cls, cls);
    EXPECT_EQ(k->start, 1.5);
    EXPECT_EQ(k->end, 4.25);
    ASSERT_EQ(k->storedInputCount, 2);
    EXPECT_EQ(k->storedInputs[0], -9);
    EXPECT_EQ(k->storedInputs[1], 0);
    EXPECT_EQ(k->selected, c.flags ? 1 : 0);
    EXPECT_EQ(k->marked, c.flags ? 1 : 0);
    EXPECT_EQ(k->disabled, c.flags ? 1u : 0u);
  }
  // One bit alone shows which state it belongs to: 0x40 sets marked and leaves selected and
  // disabled at 0.
  KLProject* project = read(projectFile(1000, {oldClipChunk(cls->Name, oldTimes(24, 0, 1, {}, 0x40))}));
  ASSERT_NE(project->tracks->clips, nullptr);
  EXPECT_EQ(project->tracks->clips->selected, 0);
  EXPECT_EQ(project->tracks->clips->marked, 1);
  EXPECT_EQ(project->tracks->clips->disabled, 0u);
}

TEST_F(LegacyFile, ConvertedInputsFollowTheStoredIndices)
{
  nativeClass("Blur 1.0 (KL2)", {{KLDF_INPUT, "Source"}, {KLDF_INPUT, "Mask"}});
  oldClass("Blur 1.0 ZENT Standard", {});
  // The empty first track gives index 0 something to name, and -9 stands for the previous track.
  KLProject* project = read(projectFile(
      1000, {{}, oldClipChunk("Blur 1.0 ZENT Standard", oldTimes(24 + 8, 0, 1, {-9, 0}, 0x800))}));
  ASSERT_NE(project, nullptr);
  EXPECT_STREQ(project->errorText, "");
  const KLClip* k = project->tracks->clips;
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->cls, KLEffectFind("Blur 1.0 (KL2)", nullptr));
  EXPECT_EQ(KLClipInputTrack(k, 0), KLPrevTrackMarker());
  EXPECT_EQ(KLClipInputTrack(k, 1), KLProjectTrackAt(project, 0));
  EXPECT_EQ(k->disabled, 1u);
}

TEST_F(LegacyFile, ConvertedInputsNeverNameTheirOwnTrackOrOneAbove)
{
  nativeClass("Blur 1.0 (KL2)", {{KLDF_INPUT, "Source"}, {KLDF_INPUT, "Mask"}, {KLDF_INPUT, "Third"}});
  oldClass("Blur 1.0 ZENT Standard", {});
  // The middle of three tracks stores its own index, the bottom's and the top's.
  KLProject* project = read(projectFile(
      1000, {{}, oldClipChunk("Blur 1.0 ZENT Standard", oldTimes(24 + 12, 0, 1, {1, 0, 2}, 0)), {}}));
  // An input may name only a track below the clip's own. Of the stored 1, 0 and 2 for a clip on
  // track 1, just the 0 survives; the other two become null without making the file an error and
  // without moving up the input between them.
  ASSERT_NE(project, nullptr);
  EXPECT_STREQ(project->errorText, "");
  const KLClip* k = KLProjectTrackAt(project, 1)->clips;
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->cls, KLEffectFind("Blur 1.0 (KL2)", nullptr));
  EXPECT_EQ(KLClipInputTrack(k, 0), nullptr);
  EXPECT_EQ(KLClipInputTrack(k, 1), KLProjectTrackAt(project, 0));
  EXPECT_EQ(KLClipInputTrack(k, 2), nullptr);
}

TEST_F(LegacyFile, DamagedOldClipChunks)
{
  KLEffectClass* cls = oldClass("Old chunk reader", {});
  struct Case {
    const char* what;
    Bytes clip;
    const char* error;
  } cases[] = {
      {"before the class", chunk(0xCF06, cat({oldTimes(26, 0, 1, {1, 2}, 0), text(0xCF04, cls->Name),
                                              text(0xCF05, "ZENT Standard")})),
       "Illegal format"},
      {"indices past the size", oldClipChunk(cls->Name, oldTimes(22, 0, 1, {1, 2}, 0)), "Read error"},
      {"negative count", oldClipChunk(cls->Name, [] {
         Bytes b = oldTimes(26, 0, 1, {1, 2}, 0);
         // Bytes 14 to 17 are the count, after id, size, start and end (2 + 4 + 4 + 4). All ones
         // read as -1.
         b[14] = b[15] = b[16] = b[17] = 0xFF;
         return b;
       }()),
       "Read error"},
      {"shorter than its fixed part", oldClipChunk(cls->Name, oldTimes(14, 0, 1, {}, 0)), "Read error"},
      // A size and a count far past the end of the file: refused before
      // anything is allocated for the count.
      {"count past the file", oldClipChunk(cls->Name, [] {
         Bytes b = oldTimes(26, 0, 1, {1, 2}, 0);
         // Bytes 2 to 5 are the chunk's size, raised here so that the size alone does not rule out
         // the count. The count becomes 0x3FFFFFFF, and four bytes for each index give 0xFFFFFFFC,
         // which still fits in 32 bits.
         b[2] = b[3] = b[4] = b[5] = 0xFF;
         b[14] = b[15] = b[16] = 0xFF;
         b[17] = 0x3F;
         return b;
       }()),
       "Read error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KLProject* project = read(projectFile(1000, {c.clip}));
    ASSERT_NE(project, nullptr);
    EXPECT_STREQ(project->errorText, c.error);
    // Whether a damaged clip stays on the track is left open; if it does, it must not carry a
    // count of inputs that were never read.
    if (const KLClip* k = project->tracks->clips) {
      EXPECT_EQ(k->storedInputCount, 0);
    }
  }
}

} // namespace
