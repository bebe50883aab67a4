// Crumble: every pixel of a shape sends out particles at seeded emission
// times; each flies with a start velocity under acceleration and damping and
// is splatted over the background in its pixel's colour. No state is kept:
// every frame replays all particles from their emission with the same seed,
// so any frame renders alone and always alike.
//
// Positions are frame positions throughout; each picture (output,
// foreground, mask) is addressed by subtracting its own origin once.
#include "effects.h"
#include "klparams.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kEmissionMax = 256;

// The order is a contract. Crumble_Run and Crumble_RenderVideo pass these positions as field
// indices to the KLParam calls, so Crumble_Declare must add its fields in the same order. The two
// group entries are read nowhere, but they hold the places the VGroup fields take; dropping one
// would shift every field after it.
enum {
  kBackground,
  kForeground,
  kMask,
  kSegment,
  kSteps,
  kSVType,
  kSVAngle,
  kSVValue,
  kSVRandomness,
  kSVGroup,
  kAccType,
  kAccAngle,
  kAccValue,
  kResistance,
  kAccGroup,
  kEmitterType,
  kOpacityType,
  kEmitter,
  kFieldCount
};

// The indices the declaration lines store; they equal the positions above.
int crumbleField[kFieldCount];

// The animated parameters at one moment of the clip, already converted to pixels and radians, so
// the particle loops need no host calls for them. The centre is that of the emitter.
struct CrumbleSample {
  float v, thetaV, a, cosA, sinA, damping, randomness, cx, cy;
};

// A null picture contains nothing, so callers may pass an input that is not connected.
bool inside(const KLPicture* p, int x, int y)
{
  return p && x >= p->X && x < p->X + p->Width && y >= p->Y && y < p->Y + p->Height;
}

// The position must have passed inside(). Rows are taken as packed, Width * 4 bytes apart with no
// padding.
uint8_t* at(const KLPicture* p, int x, int y)
{
  return p->Pixels32 + (size_t(y - p->Y) * size_t(p->Width) + size_t(x - p->X)) * 4;
}

// The emission fraction of a particle of source pixel (x, y) from one draw.
float emission(int type, int x, int y, int sw, int sh, int r)
{
  // For a draw from 0 to 32767 every type yields 0 to 1. The directional types add a tenth of
  // jitter and divide by 1.1 to stay in that range: x = 50 of sw = 100 with q = 0.5 gives (0.5 +
  // 0.05) / 1.1 = 0.5.
  const float q = float(r) / 32767.0f;
  switch (type) {
  case 2: return (float(x) / float(sw) + 0.1f * q) / 1.1f;
  case 3: return (float(sw - x) / float(sw) + 0.1f * q) / 1.1f;
  case 4: return (float(y) / float(sh) + 0.1f * q) / 1.1f;
  case 5: return (float(sh - y) / float(sh) + 0.1f * q) / 1.1f;
  default: return q;
  }
}

// Blends with a 12-bit weight that must lie in 0 to 4096: 2048 over 100 with colour 200 gives 150.
// Alpha is left as it is. Clipping per pixel lets a particle on the border keep the part that lies
// inside.
void splat(KLPicture* out, int x, int y, int weight, const uint8_t* colour)
{
  if (!inside(out, x, y)) return;
  uint8_t* o = at(out, x, y);
  for (int c = 0; c < 3; ++c) o[c] = uint8_t((o[c] * (4096 - weight) + colour[c] * weight) >> 12);
}

} // namespace

int Crumble_Declare(KLInstance* inst)
{
  // On another host nothing is declared, yet the result is still 1.
  if (!HostIs(inst, "Kelmora")) return 1;
  // Scripts get the address of a crumbleField slot as text and write the new field's index through
  // it, so the array has to be static.
  const auto store = [](int f) { return KL_ADDR(&crumbleField[f]); };
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Crumble KL2 native\";");
  ScriptPrintf(inst, "eff.Name = \"Compositing/Crumble\";");
  ScriptPrintf(inst, "eff.Version = 1;");
  ScriptPrintf(inst, "eff.Description = (char *)" KL_PTR ";", KL_ADDR("Crumble is..."));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&Crumble_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&Crumble_RenderVideo));
  for (int f : {kBackground, kForeground, kMask})
    ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Input\", \"%s\" );", store(f),
                 f == kBackground ? "Background" : f == kForeground ? "Foreground" : "Mask");
  ScriptPrintf(inst,
               "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"double\", \"ActiveSegment\", \"%s\", 0.0, 1.0 );",
               store(kSegment), "Crumble segment");
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"long\", \"Steps\", \"%s\", 0.0, 255.0 );",
               store(kSteps), "Steps");
  // Items are numbered from 0 in list order. Crumble_Run and emission() compare against these
  // numbers, so reordering a list changes what a stored choice does.
  const auto selector = [&](int f, const char* name, const char* label, std::initializer_list<const char*> items) {
    ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Selector\", \"%s\", \"%s\" );", store(f),
                 name, label);
    unsigned v = 0;
    for (const char* item : items)
      ScriptPrintf(inst, "DataFieldSelItemAdd( &eff.df, \"%s\", \"%s\", 0x%X );", name, item, v++);
  };
  const auto curve = [&](int f, const char* type, const char* name, const char* label) {
    ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"%s\", \"%s\", \"%s\", KLdfHideCurve );",
                 store(f), type, name, label);
  };
  // The member indices are read from crumbleField while the line is built, so the script lines
  // that add the members must have run before.
  const auto group = [&](const char* name, const char* label, std::initializer_list<int> members) {
    ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"VGroup\", \"%s\", \"%s\" );", name, label);
    for (int m : members)
      ScriptPrintf(inst, "DataFieldGroupItemAdd( &eff.df, \"%s\", 0x%X );", name, unsigned(crumbleField[m]));
  };
  selector(kSVType, "StartVelocityType", "Start Velocity Type", {"Absolute", "Radial"});
  curve(kSVAngle, "Angle", "StartVelocityAngle", "Start Velocity Angle");
  curve(kSVValue, "FloatA", "StartVelocityValue", "Start Velocity Value");
  curve(kSVRandomness, "FloatA", "StartVelocityRandomness", "Start Velocity Randomness");
  group("SV", "Start Velocity", {kSVType, kSVAngle, kSVValue, kSVRandomness});
  selector(kAccType, "AccelerationType", "Acceleration Type", {"Absolute", "Radial"});
  curve(kAccAngle, "Angle", "StartVelocityAngle", "Acceleration Angle");
  curve(kAccValue, "FloatA", "StartVelocityValue", "Acceleration Value");
  curve(kResistance, "FloatA", "Resistance", "Resistance");
  group("Acceleration", "Acceleration", {kAccType, kAccAngle, kAccValue, kResistance});
  selector(kEmitterType, "EmitterType", "Emitter Type",
           {"Uniform (Exhaustible)", "Inexhaustible", "Left to right", "Right to left", "Bottom to top",
            "Top to bottom"});
  selector(kOpacityType, "OpacityType", "Opacity Type", {"Constant alpha", "Velocity relative", "Fade in on start"});
  ScriptPrintf(inst, "*(int *)" KL_PTR " = KLDataFieldAdd( &eff.df, \"Geometry\", \"Emitter\", \"%s\" );",
               store(kEmitter), "Center");
  // Registers the filled structure, so it has to follow every line that changes eff.
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int Crumble_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  s->KLParamSetFloat(inst, kSegment, 0, 0.0, 1.0);
  s->KLParamSetFloat(inst, kAccAngle, 0, 0.0, 0.5);
  s->KLParamSetFloat(inst, kAccValue, 0, 0.0, 0.25);
  return 1;
}

// Draws into out in place, in three stages: tabulate the parameters over the clip, lay down what
// is still left of the shape, then fly and splat the emitted particles. Returns 0 when memory runs
// out or the render is aborted; out may then be half drawn, and the caller disposes of it.
int Crumble_Run(KLInstance* inst, KLPicture* out, KLPicture* fg, KLPicture* mask, double segment, float size, int steps,
                int seed)
{
  const KLHostServices* s = inst->Services;
  const int svType = s->KLParamGetLong(inst, kSVType, 0);
  const int accType = s->KLParamGetLong(inst, kAccType, 0);
  const int opType = s->KLParamGetLong(inst, kOpacityType, 0);
  const int emType = s->KLParamGetLong(inst, kEmitterType, 0);
  void* geo = s->KLParamGetGeo(inst, kEmitter, 0);

  const double t = inst->Time, p = inst->ClipTime, t0 = inst->ClipStart, dur = inst->ClipEnd - inst->ClipStart;
  const double fps = inst->FrameRate;
  // Gives 1 to 63 particles per pixel, whatever number is stored.
  int n = std::clamp(steps, 0, 62) + 1;
  double g;
  // The inexhaustible emitter keeps its rate over the whole clip: steps 9 and segment 0.25 make
  // trunc(10 / 0.25) = 40 particles spread over a period of 1. The cap matches the array e below,
  // and a segment of 0 emits nothing.
  if (emType == 1) {
    const double count = segment > 0 ? std::trunc(n / segment) : 0;
    n = int(std::min(count, double(kEmissionMax)));
    g = 1.0;
  } else {
    // The emission period as a fraction of the clip: a segment of 1 in a clip of length 4 gives
    // 0.25, so the last particle leaves a quarter of the way through.
    g = dur > 0 ? segment / dur : 1.0;
  }
  // A clip of no length has no time for particles to fly.
  if (!(dur > 0)) n = 0;

  // Two samples per frame, matching the half-frame step of the flight: 4 seconds at 25 fps make
  // 200. The count stays between 1 and a million.
  const double frames = dur > 0 ? std::trunc(dur * 2 * fps) : 0;
  const int count = frames >= 1 ? int(std::min(frames, 1e6)) : 1;
  auto* samples = static_cast<CrumbleSample*>(std::calloc(size_t(count), sizeof(CrumbleSample)));
  if (!samples) {
    s->KLSetLocalError(inst, kTextMemory);
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    const double tau = double(i) / count;
    CrumbleSample& e = samples[i];
    e.a = float(s->KLParamGetFloat(inst, kAccValue, 0, tau) * size * 10);
    const double theta = s->KLParamGetFloat(inst, kAccAngle, 0, tau);
    // The radial type takes the angle as a turn away from the outward direction. The absolute type
    // takes it as a heading: 0.5 gives (0.5 - 1) * pi = -pi/2, straight along negative y.
    const double thetaA = accType == 1 ? theta * 2 * kPi : (0.5 - 2 * theta) * kPi;
    e.cosA = float(std::cos(thetaA));
    e.sinA = float(std::sin(thetaA));
    // The share of velocity kept per integration step, not per second: a resistance of 0.1 leaves
    // 0.9 after half a frame and 0.81 after a full one. Changing the step length therefore changes
    // the look.
    e.damping = float(1 - s->KLParamGetFloat(inst, kResistance, 0, tau));
    e.randomness = float(s->KLParamGetFloat(inst, kSVRandomness, 0, tau));
    e.v = float(s->KLParamGetFloat(inst, kSVValue, 0, tau));
    e.thetaV = float(s->KLParamGetFloat(inst, kSVAngle, 0, tau) * 2 * kPi);
    double box[4];
    // The centre is sampled over time because the geometry may move. Without geometry, or when its
    // bounds fail, the middle of the output stands in.
    if (geo && s->KLGeoBounds(inst, geo, box, t0 + tau * dur)) {
      e.cx = float((box[0] + box[2]) / 2);
      e.cy = float((box[1] + box[3]) / 2);
    } else {
      e.cx = float(out->X + out->Width / 2.0);
      e.cy = float(out->Y + out->Height / 2.0);
    }
  }

  // The picture whose alpha defines the shape: the mask first, then the foreground, then the
  // background copy itself.
  const KLPicture* src = mask ? mask : fg ? fg : out;
  const int dx = src->X, dy = src->Y, sw = src->Width, sh = src->Height;
  // The extra byte keeps an empty picture from asking for 0 bytes, where malloc may return null
  // and look like a lack of memory.
  auto* alpha = static_cast<uint8_t*>(std::malloc(size_t(sw) * size_t(sh) + 1));
  if (!alpha) {
    std::free(samples);
    s->KLSetLocalError(inst, kTextMemory);
    return 0;
  }
  for (size_t i = 0; i < size_t(sw) * size_t(sh); ++i) alpha[i] = src->Pixels32[i * 4 + 3];

  // Both passes compare gf * emission with pf in float, so the particles counted as gone here are
  // the same ones that fly below.
  const float pf = float(p), gf = float(g);
  // Once the period has passed, every particle has left and nothing of the shape remains to draw.
  // The inexhaustible emitter never uses its shape up.
  if (p < g || emType == 1) {
    KLSrand(unsigned(seed));
    for (int y = 0; y < sh; ++y)
      for (int x = 0; x < sw; ++x) {
        // Two draws are discarded because the flight pass takes r1 and r2 here. Both passes must
        // consume the sequence alike, which is also why the skips below come after the n draws.
        KLRand();
        KLRand();
        int left = 0;
        for (int k = 0; k < n; ++k) left += gf * emission(emType, x, y, sw, sh, KLRand()) < pf;
        const int fx = x + dx, fy = y + dy;
        if (!fg || !inside(out, fx, fy) || !inside(fg, fx, fy)) continue;
        const int am = alpha[size_t(y) * sw + x];
        // The alpha shrinks with the particles gone: 4 of 10 gone from alpha 255 leave 6 * 255 /
        // 10 = 153. The test for n == 0 also prevents a division by zero.
        const int a = emType == 1 || n == 0 ? am : (n - left) * am / n;
        if (a <= 0) continue;
        const int c = a * 4096 / 255;
        uint8_t* o = at(out, fx, fy);
        const uint8_t* f = at(fg, fx, fy);
        for (int j = 0; j < 3; ++j) o[j] = uint8_t((f[j] * c + o[j] * (4096 - c)) >> 12);
      }
  }

  const double step = 0.5 / fps;
  const double fw2 = inst->Width / 2.0, fh2 = inst->Height / 2.0;
  float e[kEmissionMax];
  // The same seed again, so this pass sees the emission times the first one counted.
  KLSrand(unsigned(seed));
  for (int y = 0; y < sh; ++y) {
    for (int x = 0; x < sw; ++x) {
      // Shared by all particles of the pixel, so they scatter alike and differ by their emission
      // time.
      const double r1 = KLRand() / 32767.0, r2 = KLRand() / 32767.0 - 0.5;
      // All n draws are made before any particle can be skipped; otherwise the next pixel would
      // start at another point of the sequence.
      for (int k = 0; k < n; ++k) e[k] = emission(emType, x, y, sw, sh, KLRand());
      const int am = alpha[size_t(y) * sw + x];
      const double sx = x + dx, sy = y + dy; // the source pixel's frame position
      for (int k = 0; k < n; ++k) {
        // One selection-sort step per particle brings up the next earliest emission. The loop can
        // stop at the first one still to come without sorting the rest, and later particles are
        // drawn over earlier ones.
        int least = k;
        for (int j = k + 1; j < n; ++j)
          if (e[j] < e[least]) least = j;
        std::swap(e[k], e[least]);
        const float f = gf * e[k];
        if (!(f < pf)) break;

        // The 0.1 keeps a product just under a whole number, such as 49.99999, from falling back
        // to sample 49. The cap covers f reaching the clip's end.
        const CrumbleSample& s0 = samples[std::min(int(count * f + 0.1), count - 1)];
        double vx = 0, vy = 0;
        if (s0.v > 0) {
          const double speed0 = 10.0 * size * s0.v;
          double angle = s0.thetaV;
          if (svType == 1) {
            const double qx = sx - s0.cx, qy = sy - s0.cy, len = std::hypot(qx, qy);
            if (len == 0) continue; // no direction at the emitter's centre
            const double ax = qx * speed0 / len, ay = qy * speed0 / len;
            if (s0.randomness > 0) angle += s0.randomness * r2 * 2 * kPi;
            vx = ax * std::cos(angle) + ay * std::sin(angle);
            vy = ay * std::cos(angle) - ax * std::sin(angle);
          } else {
            double speed = speed0;
            if (s0.randomness > 0) {
              // Randomness only slows: 0.4 with r1 = 0.5 gives a factor of 0.8. The angle spreads
              // by up to half a turn to either side at full randomness.
              speed *= (r1 - 1) * s0.randomness + 1;
              angle += s0.randomness * r2 * 2 * kPi;
            }
            // Angle 0 heads along positive y, a quarter turn along positive x.
            vx = speed * std::sin(angle);
            vy = speed * std::cos(angle);
          }
        }
        double px = sx, py = sy, time = t0 + f * dur;
        double ux = 0, uy = 0;
        // Without geometry the outward direction is fixed, from the frame's centre through the
        // source pixel, so it is worked out once. With geometry, advance() renews it from the
        // sampled centre.
        if (accType == 1 && !geo) {
          const double qx = sx - fw2, qy = sy - fh2, len = std::hypot(qx, qy);
          if (len == 0) continue;
          ux = qx / len;
          uy = qy / len;
        }
        bool lost = false;
        // One integration step: velocity first, then position with the new velocity. It reads time
        // by reference to choose the sample, so the caller moves time on only afterwards. The
        // division by dur is sound because n is 0 for a clip without length.
        const auto advance = [&](double delta) {
          const CrumbleSample& smp = samples[std::min(int((time - t0) / dur * count + 0.1), count - 1)];
          double gx, gy;
          if (accType == 1) {
            if (geo) {
              const double qx = sx - smp.cx, qy = sy - smp.cy, len = std::hypot(qx, qy);
              if (len == 0) {
                lost = true;
                return;
              }
              ux = qx / len;
              uy = qy / len;
            }
            const double ax = smp.a * ux, ay = smp.a * uy;
            // Turns the outward acceleration by the sampled angle; with cosA = 0 and sinA = 1 an
            // outward (1, 0) becomes (0, -1).
            gx = ax * smp.cosA + ay * smp.sinA;
            gy = ay * smp.cosA - ax * smp.sinA;
          } else {
            gx = smp.a * smp.cosA;
            gy = smp.a * smp.sinA;
          }
          vx = (vx + delta * gx) * smp.damping;
          vy = (vy + delta * gy) * smp.damping;
          px += delta * vx;
          py += delta * vy;
        };
        // Whole half-frame steps run from the emission up to t, and one shorter step covers the
        // rest. At 25 fps a particle of age 0.05 takes two steps of 0.02 and one of 0.01.
        while (time <= t - step && !lost) {
          advance(step);
          time += step;
        }
        if (!lost && time < t) advance(t - time);
        if (lost) continue;

        const double ox = px - out->X, oy = py - out->Y; // in the output's pixels
        // One pixel beyond the low edges still counts, since the splat reaches the next column and
        // row. The negated test also drops NaN before the conversions to int.
        if (!(ox >= -1 && oy >= -1 && ox < out->Width && oy < out->Height)) continue;

        int z = am * 4096 / 255;
        if (opType == 2) {
          // At the clip's end with an emission period of 0 the fade is over.
          const double q = g > 0 ? std::clamp((1 - p) / g, 0.0, 1.0) : 1.0;
          z = std::min(int(z * q / n + 0.5), 4096);
          // Within a pixel of its source a particle is dimmed by the squared distance, so at half
          // a pixel it has a quarter of its weight.
          const double d2 = (px - sx) * (px - sx) + (py - sy) * (py - sy);
          if (d2 < 1) z = int(z * d2);
        } else if (opType == 1) {
          // Below 10 pixels per frame the weight follows a smooth step: half that speed gives 0.25
          // * 2 = 0.5. Faster particles keep full weight.
          const double speed = std::hypot(vx, vy), limit = 10 * fps;
          if (speed < limit) {
            const double r = speed / limit;
            z = int(z * r * r * (3 - 2 * r));
          }
        } else {
          // Shares the pixel's alpha among its n particles.
          z /= n;
        }

        // Stays black when the source pixel lies outside the picture the colour comes from.
        uint8_t colour[3] = {0, 0, 0};
        const KLPicture* from = fg ? fg : out;
        if (inside(from, int(sx), int(sy))) std::memcpy(colour, at(from, int(sx), int(sy)), 3);

        // Rounds down for negative positions too, where a plain cast would go towards zero: -0.5
        // becomes int(-1.499) = -1 with a fraction of 0.5.
        const int ix = ox >= 0 ? int(ox + 0.000001) : int(ox - 0.999);
        const int iy = oy >= 0 ? int(oy + 0.000001) : int(oy - 0.999);
        const double fx = ox - ix, fy = oy - iy;
        const int bx = ix + out->X, by = iy + out->Y;
        // Spreads z over four pixels by the fractions: 0.25 and 0.5 with z = 4096 give 1536, 1536,
        // 512 and 512.
        splat(out, bx, by, int(z * (1 - fx) * (1 - fy)), colour);
        splat(out, bx, by + 1, int(z * (1 - fx) * fy), colour);
        splat(out, bx + 1, by, int(z * fx * (1 - fy)), colour);
        splat(out, bx + 1, by + 1, int(z * fx * fy), colour);
      }
    }
    // Polled once per row. An abort takes the failure path but passes null in place of a message.
    if (s->KLRenderAborted(inst)) {
      s->KLSetLocalError(inst, nullptr);
      std::free(samples);
      std::free(alpha);
      return 0;
    }
  }
  std::free(samples);
  std::free(alpha);
  return 1;
}

// Renders the inputs, lets Crumble_Run draw on a copy of the background and hands that picture to
// the caller. On failure the copy is freed here and null returned.
KLPicture* Crumble_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  if (inst->Depth != 32) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  KLPicture* pics[3] = {nullptr, nullptr, nullptr};
  for (int k = 0; k < 3; ++k) {
    void* handle = s->KLParamGetInput(inst, kBackground + k, 0);
    // An input that is not connected stays null and is allowed; one that is connected but fails to
    // render ends the call.
    if (!handle) continue;
    pics[k] = s->KLRenderPic(inst, handle, inst->Time);
    if (!pics[k]) return nullptr;
    if (!pics[k]->Pixels32) {
      s->KLSetLocalError(inst, "Unsupported pixel depth");
      return nullptr;
    }
  }
  KLPicture* out = pics[0] ? s->KLPicCopy(pics[0]) : s->KLPicNew(inst->Width, inst->Height);
  if (!out) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  const int steps = s->KLParamGetLong(inst, kSteps, 0);
  // The emission period indexes the samples; a project may store any number.
  const double segment = klfx::Held(s->KLParamGetFloat(inst, kSegment, 0, 0.0), 0, 1);
  // An eighth of the frame's diagonal, so speeds scale with the frame: 1920 by 1080 has a diagonal
  // of about 2203 and a size of about 275.
  const float size = float(std::sqrt(double(inst->Width) * inst->Width + double(inst->Height) * inst->Height) * 0.125);
  if (!Crumble_Run(inst, out, pics[1], pics[2], segment, size, steps, 1)) {
    s->KLPicFree(out);
    return nullptr;
  }
  return out;
}
