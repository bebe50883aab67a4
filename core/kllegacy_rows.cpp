// The conversion table: one row per old effect, naming the native class that
// replaced it and how its fields carry over, and the conversions whose
// meaning changed too much for a plain field copy.
#include "kllegacy_p.h"

#include "klclipparam.h"
#include "klcore.h"
#include "klformats.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kllegacy {
namespace {

// Like the builders after it, this takes the new field first and the old one second. An Op keeps
// only the two pointers, so the names must outlive it; the table passes string literals.
Op curve(const char* to, const char* from) { return {CURVE, to, from}; }
// Shift and width keep their defaults of 0 and 32, so the whole integer goes across.
Op value(const char* to, const char* from) { return {VALUE, to, from}; }
// Takes `width` bits starting at bit `shift`, for old fields that packed several settings into one
// integer. With 0x0203, bits 0 to 7 give 3 and bits 8 to 15 give 2, which is how the paste row
// splits its "#1" into source and method.
Op bits(const char* to, const char* from, int shift, int width)
{
  return {VALUE, to, from, shift, width};
}
Op bit(const char* to, const char* from, int k) { return bits(to, from, k, 1); }
// The old field holds several values here and `k` picks one of them. The member is set by name
// because shift and width stand before it in Op and have to keep 0 and 32.
Op element(const char* to, const char* from, int k)
{
  Op op{VALUE, to, from};
  op.element = k;
  return op;
}
Op geo(const char* to, const char* from) { return {GEO, to, from}; }
// There is no old field behind a constant, hence the null `from`. Only the first of the three
// numbers is filled; the other two stay 0.
Op set(const char* to, double c)
{
  Op op{SET, to, nullptr};
  op.c[0] = c;
  return op;
}
// Turns one bit of an old flag word into a field of its own, set to 1. The bit number travels in
// the slot of `shift`.
Op setIfBit(const char* to, const char* from, int k)
{
  Op op{SET_IF_BIT, to, from, k};
  op.c[0] = 1;
  return op;
}
// Unlike setIfBit, this carries the whole old integer: with k = 3, an old value of 9 (binary 1001)
// arrives as 9, not as 1.
Op valueIfBit(const char* to, const char* from, int k) { return {VALUE_IF_BIT, to, from, k}; }
// Only the old value at time 0 survives; later keys of the old curve have no effect on the new
// field.
Op atZero(const char* to, const char* from) { return {AT_ZERO, to, from}; }
Op text(const char* to, const char* from) { return {STRING, to, from}; }
// Changes a key that the new clip already has rather than copying one, so no old field is named.
// The three numbers are the components of the key's value.
Op nearestKey(const char* to, double t, double a, double b, double c)
{
  Op op{NEAREST_KEY, to, nullptr};
  op.t = t;
  op.c[0] = a;
  op.c[1] = b;
  op.c[2] = c;
  return op;
}
// Turns a count of frames into seconds: 50 frames in a project of 25 frames a second become 2.
Op perFrame(const char* to, const char* from) { return {PER_FRAME, to, from}; }
// The same division as perFrame, for an old field that holds an integer instead of a value over
// time.
Op intPerFrame(const char* to, const char* from) { return {INT_PER_FRAME, to, from}; }

// Null when the old clip lacks the field, so callers test the pointer before they walk its keys.
const KLCurve* oldCurve(const Conv& cv, const char* ref)
{
  const int i = cv.from(ref);
  return i < 0 ? nullptr : KLDataCurve(cv.oldForm(), cv.oldValues(), i, 0);
}

// The buffer starts as zeros, so a component that the read does not fill comes back as 0.
// `component` must be 0 to 2, and callers rule out a field of -1 beforehand.
double oldValueAt(const Conv& cv, int field, double t, int component = 0)
{
  double v[3] = {0, 0, 0};
  KLDataGetValue(cv.oldForm(), cv.oldValues(), field, 0, t, v);
  return v[component];
}

// Writes one number and passes 0 for the other two components, so it suits fields of a single
// component. Callers check first that the field exists.
void setAt(const Conv& cv, int field, double t, double v)
{
  const double values[3] = {v, 0, 0};
  KLDataSetValue(cv.form(), cv.values(), field, 0, t, values);
}

// The shadow offset was a pair of curves x and y; it is now a length and an
// angle, keyed at the keys of the x curve.
bool dropShadow(const Conv& cv)
{
  const int sx = cv.from("sx"), sy = cv.from("sy");
  const int offset = cv.to("ShadowOffset"), angle = cv.to("ShadowAngle");
  const KLCurve* keys = oldCurve(cv, "sx");
  // With either curve missing there is nothing to compute, yet true is returned: the clip stays,
  // with the fields that the row's ops have already copied.
  if (sx < 0 || sy < 0 || !keys) return true;
  // The y curve is evaluated at the key times of x, so a key that only y has adds no key to the
  // result.
  for (const KLKf* k = keys->first; k; k = k->next) {
    const double x = oldValueAt(cv, sx, k->time), y = oldValueAt(cv, sy, k->time);
    const double length = std::sqrt(x * x + y * y);
    if (offset >= 0) setAt(cv, offset, k->time, length);
    // An offset of no length has no direction, and the division below would fail on it. Such a key
    // gets its length but no angle.
    if (length > 0.000001 && angle >= 0) {
      // acos only covers half a turn, so a negative y is mirrored into the other half. For x = 3
      // and y = 4 the length is 5 and the angle 0.927; for y = -4 the angle is 6.283 - 0.927 =
      // 5.356.
      const double a = std::acos(x / length);
      setAt(cv, angle, k->time, y < 0 ? 6.2831853 - a : a);
    }
  }
  return true;
}

// One old channel argument: which channel of which input.
void operand(int32_t code, int channel, int otherInput, int32_t* ch, int32_t* in)
{
  // Codes 0 to 3 are channels of input 0, codes 4 to 7 the same channels of input 1, and 10 and 11
  // are channel 4 of input 0 and 1. Code 6 thus gives channel 2 of input 1. Any other code falls
  // back to the channel and input the caller passes.
  if (code >= 0 && code <= 3) {
    *ch = code;
    *in = 0;
  } else if (code >= 4 && code <= 7) {
    *ch = code - 4;
    *in = 1;
  } else if (code == 10 || code == 11) {
    *ch = 4;
    *in = code - 10;
  } else {
    *ch = channel;
    *in = otherInput;
  }
}

// The old clip holds the operation and both operands as fields of four elements, one for each
// channel; the new class has a separate parameter for each. This row has no ops, so all its fields
// are carried over here.
bool channelProcessor(const Conv& cv)
{
  // Indexed by the old operation number: 2 becomes 8, and 3 and 5 both become 4. A number outside
  // 0 to 6 is passed on unchanged.
  static const int32_t operation[] = {0, 6, 8, 4, 5, 4, 7};
  // Only the R parameter of each group is looked up by name. The other three are reached by adding
  // the channel number, so this relies on the new class keeping each group of four side by side.
  const int op = cv.to("OpR"), ch1 = cv.to("Ch1R"), in1 = cv.to("In1R"), ch2 = cv.to("Ch2R"),
            in2 = cv.to("In2R");
  // Skips a group that the new class lacks (-1) and an index past the clip's parameters, so
  // nothing is written out of range.
  auto put = [&](int first, int i, int32_t v) {
    if (first >= 0 && first + i < KLClipParamCount(cv.clip))
      KLDataSetInt(cv.form(), cv.values(), first + i, 0, v);
  };
  for (int i = 0; i < 4; ++i) {
    // Presence is tested first because oldInt gives 0 for a missing field, and that 0 would
    // overwrite what the new clip already holds.
    if (hasOld(cv, "Operation")) {
      const int32_t o = oldInt(cv, "Operation", i);
      put(op, i, o >= 0 && o <= 6 ? operation[o] : o);
    }
    int32_t ch, in;
    if (hasOld(cv, "Operand1")) {
      operand(oldInt(cv, "Operand1", i), i, 0, &ch, &in);
      put(ch1, i, ch);
      put(in1, i, in);
    }
    if (hasOld(cv, "Operand2")) {
      // The fallback input is 1 here and 0 for the first operand. With an unknown code, channel 2
      // therefore combines channel 2 of input 0 with channel 2 of input 1.
      operand(oldInt(cv, "Operand2", i), i, 1, &ch, &in);
      put(ch2, i, ch);
      put(in2, i, in);
    }
  }
  return true;
}

// Copies twenty integers, five settings for each of four channels, by building both names from one
// pattern: "Op_r" goes to "OpR" and "In2_a" to "In2A".
bool multiswitcher(const Conv& cv)
{
  for (const char* prefix : {"Op", "Ch1", "In1", "Ch2", "In2"})
    for (const char* letter : {"r", "g", "b", "a"}) {
      const std::string to = std::string(prefix) + char(std::toupper(letter[0]));
      const std::string from = std::string(prefix) + "_" + letter;
      // The Op points into both strings, so it has to be applied before they are destroyed at the
      // end of this pass.
      apply(cv, value(to.c_str(), from.c_str()));
    }
  return true;
}

// Old position and size were two-component curves; the new class keeps one
// curve per component.
bool starGenerator(const Conv& cv)
{
  struct Split {
    const char* from;
    int component;
    const char* to;
  } splits[] = {{"#7", 0, "X"}, {"#7", 1, "Y"}, {"#8", 0, "Width"}, {"#8", 1, "Height"}};
  // Each old curve is walked twice, once for each component, and the key times are kept.
  for (const Split& s : splits) {
    const int to = cv.to(s.to);
    KLCurve* dst = to < 0 ? nullptr : KLDataCurve(cv.form(), cv.values(), to, 0);
    if (!dst) continue;
    // Cleared first so that keys the new clip came with do not mix with the copied ones. Without
    // an old curve the new one stays empty.
    KLCurveClear(dst);
    if (const KLCurve* src = oldCurve(cv, s.from))
      for (const KLKf* k = src->first; k; k = k->next) setAt(cv, to, k->time, k->value[s.component]);
  }
  return true;
}

bool bump(const Conv& cv)
{
  struct Rewrite {
    const char* to;
    const char* from;
    double (*fn)(double);
  } rewrites[] = {
      {"Shiness", "#3", [](double v) { return (99 * v + 1 - 0.01) * 0.010001000100010001; }},
      {"Asimuth", "#4", [](double v) { return 0.25 - v; }},
      {"Delta", "#5", [](double v) { return v * 0.25; }},
  };
  for (const Rewrite& r : rewrites) {
    const int to = cv.to(r.to), from = cv.from(r.from);
    KLCurve* dst = to < 0 ? nullptr : KLDataCurve(cv.form(), cv.values(), to, 0);
    const KLCurve* src = from < 0 ? nullptr : KLDataCurve(cv.oldForm(), cv.oldValues(), from, 0);
    // Checked before the clearing, so a missing old curve leaves the new one as it was.
    if (!dst || !src) continue;
    KLCurveClear(dst);
    KLCurveCopy(dst, src);
    // The rewrite runs on the copy, since the old clip must not change. Key times stay as they
    // are.
    for (KLKf* k = dst->first; k; k = k->next) k->value[0] = r.fn(k->value[0]);
  }
  return true;
}

// Seconds of an old frame number or time field, clamped into the media.
double markTime(const Conv& cv, bool video, double rate, const char* ref, double lo, double hi)
{
  const int i = cv.from(ref);
  double m = 0;
  // Sound fields already hold a time, while video fields hold a frame number: frame 50 at a rate
  // of 25 gives 2 seconds. A missing field or a rate of 0 leaves 0, which the clamp may still
  // move.
  if (i >= 0) {
    if (!video)
      m = oldValueAt(cv, i, 0.0);
    else if (rate > 0)
      m = KLDataGetInt(cv.oldForm(), cv.oldValues(), i, 0) / rate;
  }
  // The upper bound is applied last, so it wins should `lo` ever exceed `hi`.
  if (m < lo) m = lo;
  if (m > hi) m = hi;
  return m;
}

// The old sources kept the file as path, name and extension and counted in
// frames; the new one keeps a media descriptor.
bool mediaSource(const Conv& cv, bool video)
{
  KLMedia* media = KLMediaCreate(0);
  // Returning false drops the new clip, so a half-filled source never replaces the old one.
  if (!media) return false;
  if (KLMediaAddStream(media, video ? KL_STREAM_VIDEO : KL_STREAM_AUDIO) < 0) {
    std::free(media);
    return false;
  }
  // Turns a missing field or text into "", so the code below can test the first character without
  // a null check.
  auto oldText = [&](const char* ref) -> const char* {
    const int i = cv.from(ref);
    int32_t size = 0;
    const char* s = i < 0 ? nullptr : KLDataGetString(cv.oldForm(), cv.oldValues(), i, 0, nullptr, &size);
    return s ? s : "";
  };
  // A path too long for the descriptor is cut, as every path of the media is.
  std::string path = oldText("Path");
  if (const char* name = oldText("Name"); *name) {
    // A separator is added only when the path is not empty and ends in neither kind of slash.
    // "d:\clips", "a" and "avi" join to "d:\clips/a.avi", which then goes through KLPathSlashes.
    if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
    path += name;
  }
  if (const char* ext = oldText("Ext"); *ext) path += std::string(".") + ext;
  char full[KL_PATH_MAX];
  std::strncpy(full, path.c_str(), KL_PATH_MAX - 1);
  // strncpy writes no terminator when the text fills the space it is given, so the last byte is
  // set by hand.
  full[KL_PATH_MAX - 1] = 0;
  KLPathSlashes(full);
  KLMediaAttr(media, 0, 1, "fullfname", full, nullptr, nullptr);

  // The three pointers after the key stand for text, real and integer. Each helper fills the one
  // that fits its value and leaves the others null.
  auto setReal = [&](const char* key, double v) { KLMediaAttr(media, 0, 1, key, nullptr, &v, nullptr); };
  auto setInt = [&](const char* key, int32_t v) { KLMediaAttr(media, 0, 1, key, nullptr, nullptr, &v); };
  double rate = 0;
  if (video) {
    setInt("digits", oldInt(cv, "Digits"));
    rate = oldInt(cv, "Speed");
    setReal("timebase", rate);
    const int32_t from = oldInt(cv, "srcfr"), to = oldInt(cv, "srcto");
    setInt("sqfrom", from);
    setInt("sqcurrent", from);
    setInt("sqto", to);
    // Without a frame rate the frame numbers give no times.
    setReal("start", rate > 0 ? from / rate : 0.0);
    setReal("end", rate > 0 ? to / rate : 0.0);
  } else {
    setInt("rate", oldInt(cv, "tb"));
    // The sound fields are read as times directly, so no rate is involved; a missing field counts
    // as 0.
    const int from = cv.from("srcfr"), to = cv.from("srcto");
    setReal("start", from < 0 ? 0.0 : oldValueAt(cv, from, 0.0));
    setReal("end", to < 0 ? 0.0 : oldValueAt(cv, to, 0.0));
  }
  // The lookup works from the descriptor, so it comes after the file name and the other attributes
  // have been set.
  KLInputFormatEntry* format = KLInputFormatFindByMedia(nullptr, media);
  KLMediaAttr(media, 0, 1, "iformat", nullptr, nullptr, nullptr, &format);

  // Both marks are clamped to the start and end held in the descriptor, which therefore have to be
  // set before this point.
  const double markIn = markTime(cv, video, rate, "Fr", media->start, media->end);
  double markOut = markTime(cv, video, rate, "To", media->start, media->end);
  // Marks in the wrong order give an empty span at the in mark instead of a negative one.
  if (markOut < markIn) markOut = markIn;
  setReal("t0", markIn);
  setReal("t1", markIn);
  setReal("t2", markOut);
  if (video) setInt("fields", oldInt(cv, "Fields"));
  KLClipSetMedia(cv.clip, 0, 0, media);
  std::free(media);

  KLScriptValue rec[KL_PARAM_SLOTS];
  KLParamClear(rec);
  // The two old classes spell this field differently, so both spellings have to stay exactly as
  // they are.
  KLParamSetInt(rec, oldInt(cv, video ? "Alighn" : "Align"));
  KLClipParamSetLocked(cv.clip, 2, 0, 0.0, rec);
  // Bit 3 of the flags as 0 or 1: 8 gives 1 and 7 gives 0. The record is reused, so the parameter
  // before this one must already have been stored.
  KLParamSetInt(rec, (oldInt(cv, "srcFlags") >> 3) & 1);
  KLClipParamSetLocked(cv.clip, 3, 0, 0.0, rec);
  return true;
}

// A row's `special` takes nothing but the Conv, so these two wrappers supply the choice between
// video and sound.
bool videoSource(const Conv& cv) { return mediaSource(cv, true); }
bool soundSource(const Conv& cv) { return mediaSource(cv, false); }

std::vector<Row> makeRows()
{
  // Each row gives the old name, the new class, the ops, then optionally the special step and
  // widenInputs. A "#n" counts positions in the old class, so it must match that class's field
  // order. Packed flags are split by bit: in the mapper row, a "meth" of 13 (binary 1101) gives
  // Map Mode 1, Rotate 2 and H Mirror 1.
  std::vector<Row> rows = {
      {"Clouds Generator 1.0 ZENT Standard", "Clouds generator (KL2)",
       {curve("ColorA", "#0"), curve("OpacityA", "#1"), curve("ColorB", "#2"), curve("OpacityB", "#3"),
        value("MeshSize", "MeshSize"), value("Seed", "Seed"), curve("Dimension", "Dimension"),
        curve("Power", "Power")}},
      {"Paste 11.02.1997 ZENT Standard", "Paster KL2 native",
       {curve("Opacity", "#0"), bits("Opacity Source", "#1", 0, 8), bits("Opacity Method", "#1", 8, 8),
        value("Blending Mode", "#2")}},
      {"Bluescreen by Pavel Orn", "Bluescreen KL2 native",
       {curve("Delta1", "delta1"), curve("Delta2", "delta2"), curve("Shrink", "shrink"),
        curve("Noiseclean", "noiseclean"), curve("Opacity", "opacity"), value("Keymode", "keymode")}},
      {"Blur 1.0 ZENT Standard", "Blur 1.0 (KL2)", {curve("Blurriness", "#0")}},
      {"Draw Shape 1.0 ZENT Standard", "DrawGeometry KL2 native",
       {geo("geo", "#0"), curve("color", "#1"), curve("opacity", "#2"), curve("thickness", "#3"),
        curve("sharpness", "#5")}},
      {"DrawShapeEx by Pavel Orn", "DrawGeometry KL2 native",
       {geo("geo", "Geo"), curve("color", "color"), curve("opacity", "a"), curve("thickness", "thickness"),
        curve("sharpness", "sharpness"), curve("begin", "begin"), curve("end", "end"),
        value("multiple", "multiple")}},
      {"Fill Shape 1.0 ZENT Standard", "FillGeometry KL2 native",
       {geo("Geometry", "#0"), curve("Color", "#1"), curve("Opacity", "#2"), bits("Method", "#3", 0, 2),
        curve("Fuzziness", "#4")}},
      {"Fill Shape/Drop Shadow 1.0 ZENT Standard", "FillGeometry KL2 native",
       {geo("Geometry", "Geo"), curve("Color", "clr"), curve("Opacity", "a"), setIfBit("ShadowAlpha", "flags", 2),
        bits("Method", "flags", 0, 2), curve("Fuzziness", "blur"), curve("ShadowColor", "sclr"),
        curve("ShadowOpacity", "sa"), curve("ShadowFuzziness", "sblur")},
       dropShadow},
      {"Video Source v0.9 ZENT Standard", "Media Source KL2 native", {}, videoSource},
      {"Sound Source ZENT Standard", "Media Source KL2 native", {}, soundSource},
      {"Image Processor 1.0 ZENT Standard", "ImageProcessor 2.0 (KL2)",
       {text("Code", "#1"), setIfBit("Dither output", "#2", 1)}},
      {"Multitrack switcher (Caldwick)", "Multiswitcher KL2 native", {}, multiswitcher, true},
      {"Channel Processor 1.0 ZENT Standard", "Multiswitcher KL2 native", {}, channelProcessor, true},
      {"Gradient, by Vantrel (D)", "Gradient KL2 native",
       {valueIfBit("Dither", "Flags", 3), geo("Geo", "gg"), curve("Angle", "angle"), curve("Color1", "clr1"),
        curve("Alpha1", "a1"), curve("Color2", "clr2"), curve("Alpha2", "a2"), value("Type", "type"),
        curve("Transition", "value"), curve("Offset", "offset")}},
      {"Star Generator 1.0 ZENT Standard", "StarGen KL2 native",
       {value("Rays", "#0"), setIfBit("Animate", "#1", 0), setIfBit("Random", "#1", 1),
        setIfBit("Paste", "#1", 2), setIfBit("Place by Geo", "#1", 3), setIfBit("Size by Geo", "#1", 4),
        geo("Geo", "#2"), curve("Halo", "#3"), curve("Color", "#4"), curve("Opacity", "#5"),
        value("Loops", "#6"), value("Type", "#10")},
       starGenerator},
      {"Scatter 1 by Vantrel", "ScatterEx KL2 native",
       {curve("EmitterRate", "fff"), geo("Emitter", "geo"), value("FirstRandom", "srand"),
        atZero("InsegFrom", "fr"), atZero("InsegTo", "to"), nearestKey("RGBcolor", 0, 1.0, 1.0, 1.0),
        nearestKey("SizeProgress", 0.5, 0.02, 0.02, 0.02)}},
      {"ScatterEx by Pavel Orn", "ScatterEx KL2 native",
       {value("FirstRandom", "first_random"), value("SizeRanges", "size_ranges"),
        value("SizeProgressArg", "size_progress_arg"), value("SizeMultiplierArg", "size_multiplier_arg"),
        value("AngleProgressArg", "angle_progress_arg"), value("AngleDeviationRule", "angle_deviation_rule"),
        value("OpacityProgressArg", "opacity_progress_arg"),
        value("OpacityMultiplierArg", "opacity_multiplier_arg"), value("ColorMode", "color_mode"),
        value("ColorArg", "color_arg"), value("Lifetime", "lifetime_rule"), value("IntimeMode", "intime_mode"),
        value("IntimeLimit", "ptime_limited"), value("PNumberLimit", "pnumber_limited"),
        value("ParticleType", "particle_type"), value("DistributionRule", "distribution_rule"),
        value("StartVelocityRule", "start_velocity_rule"), value("StartAngleRule", "start_angle_rule"),
        value("Acc1Mode", "acc_mode"), value("Acc1AngleArg", "acc_angle_arg"),
        value("Acc1ValueArg", "acc_value_arg"), value("Acc2Mode", "acc_mode2"),
        value("Acc2AngleArg", "acc_angle_arg2"), value("Acc2ValueArg", "acc_value_arg2"),
        value("BeforehandStart", "beforehand_start"),
        curve("SizeProgress", "size_progress"), curve("SizeMultiplier", "size_multiplier"),
        curve("AngleProgress", "angle_progress"), curve("AngleDeviation", "angle_deviation"),
        curve("OpacityProgress", "opacity_progress"), curve("OpacityMultiplier", "opacity_multiplier"),
        curve("RGBcolor", "RGBcolor"), curve("EmitterRate", "emitter_rate"),
        curve("LifetimeCurve1", "lifetime_curve1"), curve("LifetimeCurve2", "lifetime_curve2"),
        curve("ParticlesMax", "particlesmax"), curve("StartVelocityMin", "start_velocity1"),
        curve("StartVelocityMax", "start_velocity2"), curve("StartAngle1", "start_angle1"),
        curve("StartAngle2", "start_angle2"), curve("Acc1Angle", "acc_angle"), curve("Acc1Value", "acc_value"),
        curve("Acc2Angle", "acc_angle2"), curve("Acc2Value", "acc_value2"),
        geo("Emitter", "emitter"), geo("Acc1Point", "acc_point"), geo("Acc2Point", "acc_point2"),
        atZero("InsegFrom", "inseg_from"), atZero("InsegTo", "inseg_to")}},
      {"Matte 1.0 ZENT Standard", "SolidColor KL2 native",
       {geo("Geo", "#0"), curve("Color", "#1"), curve("Alpha", "#2")}},
      {"Mapper 1.0 ZENT Standard", "Mapper KL2 native",
       {geo("Geo", "Geo"), curve("Opacity", "a"), curve("Blur Image", "blur"), value("Opacity By", "mod"),
        bit("Map Mode", "meth", 0), bits("Rotate", "meth", 1, 2), bit("H Mirror", "meth", 3),
        bit("V Mirror", "meth", 4), bit("Opacity to Alpha", "meth", 5), bit("Map Mask", "meth", 6),
        value("Operation", "op")}},
      {"Recolor 1.0 ZENT Standard", "Recolor KL2 native",
       {curve("R", "R"), curve("G", "G"), curve("B", "B"), curve("A", "A"), curve("Brightness", "Brightness"),
        curve("Contrast", "Contrast"), curve("Saturation", "Saturation"), curve("Hue", "Hue"),
        curve("Power", "Power"), curve("Spectre", "Spectre"), bit("Enable Equalize", "Flags", 0),
        bit("Enable Saturation", "Flags", 1), bit("Enable Brightness", "Flags", 2),
        bit("Enable Contrast", "Flags", 3), bit("Enable Tint", "Flags", 4), bit("Enable Spectre", "Flags", 11)}},
      {"Aureole 1.0 ZENT Standard", "Aureole KL2 native",
       {curve("Color", "#1"), curve("Opacity", "#2"), curve("Cover opacity", "#3"), curve("Radius", "#4"),
        value("Type", "#5"), bit("Invert", "#6", 0)}},
      {"Lightning, by Pimbry (D)", "Lightning KL2 native",
       {geo("Geo", "gg"), curve("Color", "clr1"), curve("Opacity", "a1"), curve("Frequency", "frequency"),
        curve("Amplitude", "amplitude"), curve("Thickness", "thickness"), value("FirstRandom", "FirstRandom"),
        value("MoveEnds", "moveends"), curve("Amplitude2", "amplitude2")}},
      {"Linear Color Keyer 1.0 ZENT Standard", "Color Keyer KL1 native",
       {curve("Color", "clr"), curve("D1", "d1"), curve("A1", "a1"), curve("D2", "d2"), curve("A2", "a2")}},
      {"UniKeyer, by Pimbry (D) ", "UniKeyer KL1 native",
       {bit("Hue Enable", "Flags", 0), bit("Lightness Enable", "Flags", 1), bit("Difference Enable", "Flags", 2),
        curve("Color", "Color"), curve("Hue", "Hue"), curve("Lightness", "Light"),
        curve("Difference", "Difference"), value("Combine", "CombineMode"), curve("Shrink", "Edges")}},
      {"AlphaEx by Pavel Orn", "AlphaEx KL2 native",
       {value("AffectColor", "affect_color"), curve("Value", "value"), value("Mode", "mode")}},
      {"Spread (Rik Saul)", "Spread KL2 native",
       {curve("Length", "Length"), curve("Direction", "Direction"), curve("Weight", "Weight"),
        value("Method", "Method")}},
      {"Wipe 1.0 ZENT Standard", "Wiper KL1 native",
       {geo("GeoA", "#0"), curve("ColorA", "#1"), curve("AlphaA", "#2"), geo("GeoB", "#3"), curve("ColorB", "#4"),
        curve("AlphaB", "#5"), element("FillExterior", "#6", 0), element("FillInteriorA", "#6", 1),
        element("FillInteriorB", "#6", 2), element("FillIntersection", "#6", 3), geo("HullGeo", "#10"),
        curve("BackColor", "#11"), curve("BackAlpha", "#12")}},
      {"TimeWarp, by Pavel Orn", "TimeWarp KL2 native",
       {curve("Time", "tt"), curve("Velocity", "vv"), curve("VelocityNormalized", "vn"), atZero("InFrom", "fr"),
        atZero("InTo", "to"), atZero("Tile", "tile"), atZero("Offset", "offset"), atZero("Length", "segment"),
        value("Curve", "curve"), value("Tile Mode", "tseg")}},
      {"ChainedMix 1.0 ZENT Standard", "ChainedMix KL1 native",
       {perFrame("InputInterval", "inn"), perFrame("StopInterval", "sn"), perFrame("MixInterval", "mn"),
        intPerFrame("InputStartOffset", "start"), set("InputStartOffsetFrom", 0), value("Nonlinear", "flags")}},
      {"Bump 1.0 ZENT Standard", "Bump KL2 native",
       {curve("Ambient", "#0"), curve("Diffuse", "#1"), curve("Specular", "#2"), curve("Slope", "#6"),
        bit("Mask source", "#7", 0), bits("Displacement type", "#7", 4, 2), curve("Displacement", "#8")},
       bump},
  };
  return rows;
}

} // namespace

const std::vector<Row>& tableRows()
{
  // Built on the first call and kept until the process ends. findRow hands out pointers into it,
  // so the vector must never be changed afterwards.
  static const std::vector<Row> rows = makeRows();
  return rows;
}

const Row* findRow(const char* oldName)
{
  // The first match wins. Every character counts, even the blank that ends one of the old names.
  for (const Row& r : tableRows())
    if (std::strcmp(r.oldName, oldName) == 0) return &r;
  return nullptr;
}

} // namespace kllegacy
