// Bright objects over the picture: Fireworks, Stars and Flying Object. Each
// render seeds the generator itself, so the animation comes from the clip
// time alone.
#include "kltables.h"
#include "kveffects.h"

#include <climits>
#include <memory>

namespace kve {

// Paints procedural lights over a copy of the input. Each of the three renders copies the frame,
// reads its parameters, reseeds the thread's generator with a value that does not depend on time,
// and derives positions from the draws and the clip time. The order and number of Rand() calls are
// thus part of the look: an added or moved draw changes everything after it. Fireworks and Flying
// Object keep their state in Work arrays and leave the copied picture alone when one cannot be
// allocated.
void* (*WorkCalloc)(size_t count, size_t size) = std::calloc;

namespace {

// Scales by 32767 as the largest draw, so 1.0 itself can occur.
inline double U() { return Rand() / 32767.0; }

// Takes doubles so that a far-off or NaN position is rejected before it is converted to an index.
inline bool Inside(double x, double y, int w, int h) { return x >= 0 && x < w && y >= 0 && y < h; }

// A work array of a render, zeroed, freed when the render returns; null
// when no memory could be had.
template <typename T>
struct Work {
  T* p;
  // Zero elements are requested as one, because calloc(0) may return null, which the callers read
  // as out of memory. No constructor runs, so T must be a plain type for which zero bytes are a
  // valid value.
  explicit Work(size_t count) : p(static_cast<T*>(WorkCalloc(count ? count : 1, sizeof(T)))) {}
  // Whatever WorkCalloc points to must return memory that std::free accepts.
  ~Work() { std::free(p); }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  T& operator[](size_t i) { return p[i]; }
};

// --- Fireworks -----------------------------------------------------------------

int32_t gFwInput = -1, gFwNumber = -1, gFwVelocity = -1, gFwVariation = -1;

const FieldDecl kFireworksFields[] = {
    InputAField(&gFwInput),
    {FieldType::Long, &gFwNumber, "Number", "Number of Bangs (1..30)", kLimitFlags, 1, 30,
     "Sets the amount of the fireworks' explosions."},
    {FieldType::Long, &gFwVelocity, "Velocity", "Living Time of Bangs (1..9)", kNoFlags, 1, 9,
     "Sets the duration of the fireworks' explosions."},
    {FieldType::Long, &gFwVariation, "Variation", "Variation (1..999)", kNoFlags, 1, 999,
     "Specifies the appearance of the explosions."},
};

int Fireworks_Init(KLInstance* inst)
{
  SetLong(inst, gFwNumber, 10);
  SetLong(inst, gFwVelocity, 2);
  SetLong(inst, gFwVariation, 50);
  // The results are dropped here; Fireworks_Render calls both functions again for its tables.
  KLSqrtMantissas();
  KLDegrees();
  return 1;
}

// Maps 0..1 to 127..255, so a burst's two secondary channels are never dark.
inline uint8_t ColourByte(double z) { return uint8_t(int((z + 1) * 0.5 * 255)); }

// Bursts that start at random times within the clip, each living 1 / L of
// it: sparks fly out with the square root of the progress, trail about 10
// pixels and fade into the picture as the burst ends.
int Fireworks_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  CopyFrame(f);
  const int n = ReadLong(inst, gFwNumber, 1, 30);
  const int life = ReadLong(inst, gFwVelocity, 1, 9);
  const int variation = ReadLong(inst, gFwVariation, 1, 999);
  if (!f.n) return 1;

  Work<int> start(n), end(n);
  Work<double> progress(n), bx(n), by(n), reach(n);
  Work<uint8_t> blue(n), green(n), red(n);
  for (void* p : {(void*)start.p, (void*)end.p, (void*)progress.p, (void*)bx.p, (void*)by.p, (void*)reach.p,
                  (void*)blue.p, (void*)green.p, (void*)red.p})
    if (!p) return 1; // the picture as it is

  const int w = f.w, h = f.h;
  const KLSqrtTables& sq = KLSqrtMantissas();
  const KLDegreeTables& deg = KLDegrees();
  Srand(unsigned(variation));
  // Clip time in 1/100000 units, rounded. The clamp to half the int range keeps the subtraction of
  // start times from overflowing.
  const int now = TruncClamp(100000 * f.t + 0.5, INT_MIN / 2, INT_MAX / 2);
  const double diagonal = KLTableSqrt(sq, double(w) * w + double(h) * h);

  // The last possible start leaves room for half a life: with life 2, starts reach 75000 and a
  // burst lasts 50000, so it is at most half over when the clip ends.
  for (int i = n - 1; i >= 0; --i) start[i] = int(100000 * (1 - 0.5 / life) * U());
  // Bursts are painted from the highest index down, so after sorting the earlier ones lie on top.
  std::sort(start.p, start.p + n);
  const int span = int(100000.0 / life + 0.5);
  for (int i = 0; i < n; ++i) {
    end[i] = start[i] + span;
    // Runs from 0 to just under 1 during a burst and is 0 outside it; the drawing loop takes 0 as
    // nothing to paint.
    progress[i] = start[i] <= now && now < end[i] ? double(now - start[i]) / (end[i] - start[i]) : 0;
  }

  // Draws the properties of all bursts, including those not alive now, so each keeps its place and
  // colour through the clip.
  for (int i = n - 1; i >= 0; --i) {
    bx[i] = w * U();
    by[i] = (1 - 0.5 * U()) * h;
    // Between 0.2 and 0.4 of the frame's diagonal.
    reach[i] = (U() + 1) * diagonal * 0.2;
    const double z1 = U(), z2 = U(), z3 = U();
    // One of three channels, with about equal chance, is set to full and the other two are drawn.
    if (z1 < 0.3333) {
      blue[i] = 255, green[i] = ColourByte(z2), red[i] = ColourByte(z3);
    } else if (z1 < 0.6667) {
      green[i] = 255, blue[i] = ColourByte(z2), red[i] = ColourByte(z3);
    } else {
      red[i] = 255, blue[i] = ColourByte(z2), green[i] = ColourByte(z3);
    }
  }

  // Two percent of the pixel count for each living burst: 8294 sparks for 720 x 576.
  const int64_t sparks = int64_t(0.02 * w * h + 0.5);
  for (int i = n - 1; i >= 0; --i) {
    const double c = progress[i];
    if (c == 0) continue;
    for (int64_t k = 0; k < sparks; ++k) {
      const double s1 = U(), s2 = U();
      const int a = int(360 * s1);
      const double g = KLTableSqrt(sq, c);
      // With progress 0.25 the root g is 0.5; for s2 = 0.8 and a reach of 200, outer is 80 and
      // inner 76, so the trail is 4 pixels long.
      const int outer = int(s2 * reach[i] * g + 0.5);
      const int inner = std::max(0, int(outer - 10 * s2 * g));
      // Also keeps len above zero for the division below.
      if (inner >= outer) continue;
      const float ca = KLCosDeg(deg, a), sa = KLSinDeg(deg, a);
      const int len = outer - inner;
      for (int r = inner; r < outer; ++r) {
        const int q = r - inner;
        // An arch along the trail, 0.2 at its start and 2.7 halfway. It shifts the pixel sideways
        // and sets its glow, and the 0.2 keeps the division by fr * fr defined.
        const double fr = 10.0 * (len - q) * q / (double(len) * len) + 0.2;
        const double col = std::trunc(bx[i] + float(r) * ca + fr + 0.5);
        const double row = std::trunc(by[i] + float(r) * sa + 0.5);
        if (!Inside(col, row, w, h)) continue;
        const double whole = std::trunc(fr);
        // Zero while fr is below 1 and about 0.55 at 2.7; it lifts only red towards 255, which
        // warms the middle of the trail.
        const double kk = whole * whole / (fr * fr);
        const int redBright = int((1 - kk) * red[i] + 255 * kk + 0.5);
        const size_t at = size_t(row) * w + size_t(col);
        const uint8_t* in = Bytes(f.in + at);
        // c is the burst's progress, so a young spark has its own colour and an old one nearly
        // that of the input. Alpha comes from the input.
        f.out[at] = Pixel(int(blue[i] + c * (in[0] - blue[i])), int(green[i] + c * (in[1] - green[i])),
                          int(redBright + c * (in[2] - redBright)), in[3]);
      }
    }
  }
  return 1;
}

// --- Stars ---------------------------------------------------------------------

int32_t gStarsInput = -1, gStarsColor = -1, gStarsIntensity = -1, gStarsVelocity = -1, gStarsShape = -1,
        gStarsMotion = -1;

const FieldDecl kStarsFields[] = {
    InputAField(&gStarsInput),
    {FieldType::RGBcolor, &gStarsColor, "Color", "Color", kNoFlags, 0, 0, "Defines a single color for the stars."},
    {FieldType::Long, &gStarsIntensity, "Intensity", "Intensity (1..9)", kLimitFlags, 1, 9,
     "Specifies the intensity of the stars."},
    {FieldType::FloatA, &gStarsVelocity, "Velocity", "Velocity", kLimitFlags, 1, 9,
     "Defines the speed and movement of the stars."},
    {FieldType::Long, &gStarsShape, "Shape", "Shape of Stars (1..9)", kLimitFlags, 1, 9,
     "Specifies the stars' appearance."},
    {FieldType::Bool, &gStarsMotion, "Motion", "Moving Stars", kHideCurve, 0, 0,
     "Specifies whether the stars will be animated or static."},
};

int Stars_Init(KLInstance* inst)
{
  SetColor(inst, gStarsColor, 0, 0, 255);
  SetLong(inst, gStarsIntensity, 5);
  SetFloat(inst, gStarsVelocity, 3.0);
  SetLong(inst, gStarsShape, 7);
  SetLong(inst, gStarsMotion, 1);
  return 1;
}

// Twinkling four-pointed stars; with Motion each flies from its place to the
// frame border with a period of its own, accelerating and growing.
int Stars_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  CopyFrame(f);
  const double t = f.t;
  uint8_t colour[4];
  ReadColor(inst, gStarsColor, t, colour);
  colour[3] = 255;
  const int intensity = ReadLong(inst, gStarsIntensity, 1, 9);
  const double velocity = ReadFloat(inst, gStarsVelocity, t);
  // An exponent of 0.1 to 0.9; staying below 1 is what makes the outline pointed.
  const double sh = ReadLong(inst, gStarsShape, 1, 9) * 0.1;
  const bool motion = ReadSwitch(inst, gStarsMotion) != 0;
  if (!f.n) return 1;
  const int w = f.w, h = f.h;
  Srand(2002);
  const int cx = w >> 1, cy = h >> 1;
  const double half = std::sqrt(double(w) * w + double(h) * h) * 0.5;
  // Scales with the area: 720 x 576 at intensity 5 gives 2025 stars.
  const int64_t stars = (int64_t(w) * h * intensity) >> 10;
  const int64_t clock = TruncClamp(100000 * t, INT_MIN / 2, INT_MAX / 2);
  for (int64_t n = 0; n < stars; ++n) {
    // All five numbers are drawn before any star can be skipped, so the later stars do not change
    // when one is too small to show.
    const double u1 = U(), u2 = U(), u3 = U(), u4 = U(), u5 = U();
    const int64_t phase = int64_t(100000 * u5);
    // Moving stars start in the inner 30 percent of the half diagonal and still ones spread over
    // all of it.
    const double rho = u1 * half * (motion ? 0.3 : 1);
    const double phi = 6.283185307179586 * u2;
    double x0 = rho * std::cos(phi), y0 = rho * std::sin(phi);
    // Both are divisors in the branches below.
    if (x0 == 0) x0 = 0.1;
    if (y0 == 0) y0 = 0.1;
    double ex, ey; // where the ray from the centre leaves the frame
    // The angle picks one of four sides in quarter turns, and the slope gives the other
    // coordinate: x0 = 30, y0 = 10 and cx = 360 lead to (360, 120).
    if (phi <= 0.7853981633974483 || phi >= 5.497787143782138) {
      ex = cx, ey = cx * y0 / x0;
    } else if (phi < 2.356194490192345) {
      ex = cy * x0 / y0, ey = cy;
    } else if (phi < 3.9269908169872414) {
      ex = -cx, ey = -cx * y0 / x0;
    } else {
      ex = -cy * x0 / y0, ey = -cy;
    }
    double m = 0;
    const double period = u4 * velocity > 0 ? std::trunc(100000 / (u4 * velocity)) : 0;
    // Below 1 the remainder would divide by zero, and a huge period would not convert safely; in
    // both cases m stays 0. With u4 = 0.5 and velocity 3 the period is 66666, two thirds of the
    // clip.
    if (period >= 1 && period < 1e15) {
      const int64_t p = int64_t(period);
      m = std::clamp(double((clock + phase) % p) / double(p), 0.0, 1.0);
    }
    // The fourth power holds a star back at first: halfway through its period it has covered only
    // 1/16 of the way.
    const double m4 = m * m * m * m;
    const double px = motion ? (1 - m4) * x0 + m4 * ex : x0;
    const double py = motion ? (1 - m4) * y0 + m4 * ey : y0;
    // The clamp leaves room for adding dx and dy without overflow.
    const int sx = TruncClamp(cx + px, INT_MIN / 2, INT_MAX / 2), sy = TruncClamp(cy + py, INT_MIN / 2, INT_MAX / 2);
    // Brightness swings between 0.2 and 1 five times per period. It uses m even without Motion, so
    // still stars twinkle too.
    const double b = 0.6 + 0.4 * std::cos(31.41592653589793 * m);
    const double rr = 10 * u3 * b * (motion ? m : 0.75);
    const int reach = int(rr);
    if (reach <= 0) continue;
    uint8_t tint[4];
    for (int dx = -reach; dx < reach; ++dx)
      for (int dy = -reach; dy < reach; ++dy) {
        const int col = sx + dx, row = sy + dy;
        if (col < 0 || col >= w || row < 0 || row >= h) continue;
        // A distance whose unit shape is a four-pointed star. With Shape 5, sh is 0.5 and the
        // point (1, 1) is as far out as (4, 0), since (1 + 1) squared is 4.
        const double d = std::pow(std::pow(std::abs(dx), sh) + std::pow(std::abs(dy), sh), 1 / sh);
        if (d > rr) continue;
        const double e = d / rr;
        // At the centre k is 1 - b, white when b is 1; at the rim k is 1, the chosen colour.
        const double k = 1 - b * (1 - e * e);
        for (int c = 0; c < 4; ++c) tint[c] = uint8_t(Clamp255(int(255 + k * (colour[c] - 255))));
        const size_t at = size_t(row) * w + col;
        // Pixels at least one unit inside are written whole; in the last unit rr - d lies between
        // 0 and 1 and serves as coverage to soften the outline.
        if (rr - d >= 1) {
          std::memcpy(f.out + at, tint, 4);
          continue;
        }
        const uint8_t* in = Bytes(f.in + at);
        uint8_t* out = Bytes(f.out + at);
        for (int c = 0; c < 4; ++c) out[c] = uint8_t(Clamp255(int(in[c] + (rr - d) * (tint[c] - in[c]))));
      }
  }
  return 1;
}

// --- Flying Object -------------------------------------------------------------

int32_t gFlyInput = -1, gFlyX = -1, gFlyY = -1, gFlyColor = -1, gFlySmooth = -1;

const FieldDecl kFlyingFields[] = {
    InputAField(&gFlyInput),
    {FieldType::Alpha, &gFlyX, "X-PathSettings", "X-coordinate", kHideCurve, 0, 0,
     "Sets the starting point and the path of the flying object."},
    {FieldType::Alpha, &gFlyY, "Y-PathSettings", "Y-coordinate", kHideCurve, 0, 0,
     "Sets the starting point and the path of the flying object."},
    {FieldType::RGBcolor, &gFlyColor, "Color", "Additional Color", kNoFlags, 0, 0,
     "Defines an additional color (apart from white) for the flying object."},
    {FieldType::Long, &gFlySmooth, "Smooth", "Smooth (1..5)", kLimitFlags, 1, 5,
     "Blurs the flying object and its tail."},
};

int FlyingObject_Init(KLInstance* inst)
{
  // A loop over the frame: three swings across while it climbs from the
  // bottom to the top.
  for (int i = 0; i <= 5; ++i) {
    // Only six keys are set, so the path between them comes from the parameter curve.
    const double time = i * 0.2, d = time * 3.1415926;
    SetFloat(inst, gFlyX, (std::cos(3 * d) + 1) * 0.5, time);
    SetFloat(inst, gFlyY, std::sin(0.5 * d), time);
  }
  SetColor(inst, gFlyColor, 255, 0, 0);
  SetLong(inst, gFlySmooth, 1);
  return 1;
}

// Mask cells: a stamped cell (500) is not stamped twice; a jittered tail
// point (1000) marks the object.
constexpr uint16_t kStamped = 500, kMarked = 1000;

// The object along its path: the newest 2w units of a 4w-unit path, jittered
// the more the older a point is, marked in a mask, blurred by Smooth and
// coloured white at its core and with the colour at its fringe.
int FlyingObject_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  CopyFrame(f);
  const double t = ClipTime01(f.t);
  uint8_t colour[4];
  ReadColor(inst, gFlyColor, t, colour);
  colour[3] = 255;
  const int smooth = ReadLong(inst, gFlySmooth, 1, 5);
  if (!f.n) return 1;
  Work<uint16_t> mask(f.n);
  if (!mask.p) return 1; // the picture as it is

  const int w = f.w, h = f.h;
  Srand(1978);
  const double head = 4.0 * w * t;
  // At width 720, time 0.75 puts the head at 2160 and the tail at 720. At time 0 both are 0, the
  // loop does not run and the division by head is never reached.
  const double tail = std::max(0.0, head - 2.0 * w);
  // Half the side of the square stamped at each path point: 11 for height 576, and a single cell
  // below height 50.
  const int r = h / 50;
  double vx = 0, vy = 0;
  auto cell = [&](int x, int y) -> uint16_t& { return mask[size_t(y) * w + x]; };
  for (int64_t s = int64_t(tail); s < head; ++s) {
    // The point's age eased by a sine: 0 at the head, half of head midway and all of it at path
    // start. It scales the jitter, so the front stays compact and the tail scatters.
    const double q = head * (1 + std::sin(3.1415926 * ((head - s) / head - 0.5))) * 0.5;
    const double tp = s / (4.0 * w);
    const double px = w * ReadFloat(inst, gFlyX, tp, 0, 1), py = h * ReadFloat(inst, gFlyY, tp, 0, 1);
    for (int a = -r; a <= r; ++a)
      for (int b = -r; b <= r; ++b) {
        const double x1 = std::trunc(px + a), y1 = std::trunc(py + b);
        if (!Inside(x1, y1, w, h)) continue;
        uint16_t& stamp = cell(int(x1), int(y1));
        // A cell holds 0, 500, 1000 or both added, 1500; anything stamped is skipped without
        // drawing random numbers.
        if (stamp == kStamped || stamp == kStamped + kMarked) continue;
        // Each value keeps 80 percent of the last one, so neighbouring cells drift together and
        // the tail forms wisps instead of noise.
        vx = 0.8 * vx + 0.2 * (Rand() * (2 / 32767.0) - 1);
        vy = 0.8 * vy + 0.2 * (Rand() * (2 / 32767.0) - 1);
        const double sx = x1 + 0.2 * q * vx, sy = y1 + 0.2 * q * vy;
        if (Inside(sx, sy, w, h)) {
          uint16_t& mark = cell(int(sx), int(sy));
          // Marked at most once, so the sum stays at 1500 or below.
          if (mark < kMarked) mark += kMarked;
        }
        stamp += kStamped;
      }
  }
  // Stamps are bookkeeping and must go before the counting, or 500 would be taken for coverage.
  for (size_t i = 0; i < f.n; ++i) mask[i] = mask[i] >= kMarked ? kMarked : 0;

  // Each marked cell adds one to its box; the counts stay below 1000, so
  // the marks still show.
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y) {
      if (cell(x, y) < kMarked) continue;
      // A mark also counts itself, and the largest box of 11 x 11 adds at most 121.
      for (int u = std::max(0, x - smooth); u <= std::min(w - 1, x + smooth); ++u)
        for (int v = std::max(0, y - smooth); v <= std::min(h - 1, y + smooth); ++v) ++cell(u, v);
    }

  const double box = double(2 * smooth + 1) * (2 * smooth + 1);
  for (size_t i = 0; i < f.n; ++i) {
    const int count = mask[i] > kMarked ? mask[i] - kMarked : mask[i];
    if (!count) continue;
    // The share of marked cells in the box. A lone mark with Smooth 1 gives 1/9, which the
    // circular curve lifts to about 0.46; a full box gives 1.
    const double k = std::min(1.0, count / box);
    const double e = std::sqrt(1 - (1 - k) * (1 - k));
    uint8_t* out = Bytes(f.out + i);
    for (int c = 0; c < 4; ++c) {
      // e is used twice, for the mix from colour to white and for the cover over the picture, so
      // weak cells show a faint tint and full ones are solid white.
      const int p = int(colour[c] + e * (255 - colour[c]));
      out[c] = uint8_t(Clamp255(int(out[c] + e * (p - out[c]))));
    }
  }
  return 1;
}

} // namespace

// Needs no guard against exceptions from its arrays: Work reports failure by a null pointer.
int Fireworks_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Weather/Fireworks", "Fireworks (KV-Effect converted to SDK)",
                   "Fireworks simulation.", "Fireworks", Fireworks_Init, Fireworks_Render, kFireworksFields);
}

int Stars_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Weather/Stars", "Stars (KL plug-in SDK effect)", "A kind of star simulation.",
                   "Stars", Stars_Init, Stars_Render, kStarsFields);
}

int FlyingObject_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Weather/Flying Object", "Flying Object (KL plug-in SDK effect)",
                   "Looks like a meteor-like flying object.", "FlyingObject", FlyingObject_Init, FlyingObject_Render,
                   kFlyingFields);
}

} // namespace kve
