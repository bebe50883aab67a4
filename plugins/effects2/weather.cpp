// Particle weather over the picture: Fire, Rain and Snow. Particles read the
// input and write the output, so where they overlap the last one wins; every
// particle draws its random values whether or not it lands in the frame.
#include "kltables.h"
#include "kveffects.h"

#include <climits>

namespace kve {

namespace {

constexpr double kRadian = 3.141592653589793 / 180;

// One value 0 .. 1 of the generator.
inline double U() { return Rand() / 32767.0; }

// v - n * period for the n that brings v just below the limit: the same
// subtractions a particle makes when it wraps, or their remainder for a
// value so far out that they would never end.
inline double WrapBelow(double v, double limit, double period)
{
  for (int n = 0; v >= limit && n < 64; ++n) v -= period;
  if (v >= limit) v = limit - period + std::fmod(v - limit, period);
  return v;
}

inline bool Inside(double x, double y, int w, int h) { return x >= 0 && x < w && y >= 0 && y < h; }

// A number field that sets how many particles a frame draws, or how large,
// kept to its declared limits (NaN as the lower): a script may store any
// value, and the work grows with it.
inline double Limited(double v, double lo, double hi) { return v > lo ? (v < hi ? v : hi) : lo; }

// --- Fire ----------------------------------------------------------------------

int32_t gFireInput = -1, gFireVelocity = -1, gFireFirst = -1, gFireSecond = -1, gFireGroup = -1;

int32_t* const kFireMembers[] = {&gFireFirst, &gFireSecond};

const FieldDecl kFireFields[] = {
    InputAField(&gFireInput),
    {FieldType::FloatA, &gFireVelocity, "Velocity", "Velocity", kLimitFlags, 1, 9,
     "Sets the intensity of the fire's motion."},
    {FieldType::RGBcolor, &gFireFirst, "FirstColor", "First Color", kHideCurve},
    {FieldType::RGBcolor, &gFireSecond, "SecondColor", "Second Color", kHideCurve},
    {FieldType::Vgroup, &gFireGroup, "Valid Range", "Color of Fire", kHideContent, 0, 0,
     "Specifies two colors for the fire.", {}, kFireMembers},
};

int Fire_Init(KLInstance* inst)
{
  SetFloat(inst, gFireVelocity, 1.0);
  SetColor(inst, gFireFirst, 96, 255, 255);
  SetColor(inst, gFireSecond, 0, 0, 255);
  KLDegrees();
  return 1;
}

// Sparks rising over the clip, shading from the second colour to the first
// and melting into the picture towards the top, then a blur over all but the
// rim.
int Fire_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  CopyFrame(f);
  const double t = f.t;
  const double v = ReadFloat(inst, gFireVelocity, t);
  uint8_t c1[4], c2[4];
  ReadColor(inst, gFireFirst, t, c1);
  ReadColor(inst, gFireSecond, t, c2);
  c1[3] = c2[3] = 255;
  if (!f.n) return 1;
  const KLDegreeTables& deg = KLDegrees();
  const int w = f.w, h = f.h;
  Srand(1977);
  for (int column = w - 1; column >= 0; --column)
    for (int n = 0; n < h; ++n) {
      const double u1 = U(), u2 = U();
      const int a = TruncClamp(3600 * (t + 1) * (u1 - 0.5), INT_MIN / 2, INT_MAX / 2);
      const double x = column + 0.03 * KLSinDeg(deg, a) * (w + 2.0 * column);
      const double y = WrapBelow((v * t + 1 - u2) * h, h, h);
      if (!Inside(x, y, w, h)) continue;
      const double m = y / h;
      const double q = (1 - m * m) * (1 + u1) * 0.5;
      const uint8_t* in = Bytes(f.in + size_t(y) * w + size_t(x));
      uint8_t spark[4];
      for (int c = 0; c < 4; ++c) {
        const int p = int(c2[c] + q * (c1[c] - c2[c]));
        spark[c] = uint8_t(Clamp255(int(p + m * (in[c] - p))));
      }
      uint32_t pixel;
      std::memcpy(&pixel, spark, sizeof pixel);
      for (int dx = -2; dx <= 1; ++dx) {
        const double px = std::trunc(x + dx);
        if (px < 0 || px >= w) continue;
        for (int dy = -2; dy <= 1; ++dy) {
          const double py = std::trunc(y + dy);
          if (py >= 0 && py < h) f.out[size_t(py) * w + size_t(px)] = pixel;
        }
      }
    }

  // In place from the high corner down: each average already holds the
  // blurred pixels to its right and above.
  for (int i = h - 2; i >= 3; --i)
    for (int j = w - 2; j >= 3; --j) {
      int sum[3] = {0, 0, 0};
      for (int r = i - 1; r <= i + 1; ++r)
        for (int c = j - 1; c <= j + 1; ++c) {
          const uint8_t* p = Bytes(f.out + size_t(r) * w + c);
          for (int k = 0; k < 3; ++k) sum[k] += p[k];
        }
      f.out[size_t(i) * w + j] = Pixel(sum[0] / 9, sum[1] / 9, sum[2] / 9, 255);
    }
  return 1;
}

// --- Rain ----------------------------------------------------------------------

int32_t gRainInput = -1, gRainIntensity = -1, gRainAngle = -1, gRainLambda = -1;

const FieldDecl kRainFields[] = {
    InputAField(&gRainInput),
    {FieldType::FloatA, &gRainIntensity, "Intensity", "Intensity", kLimitFlags, 1, 10,
     "Specifies the strength of the rain."},
    {FieldType::Angle, &gRainAngle, "Angle", "Drop Angle (135..225)", kLimitFlags, 0.375, 0.625,
     "Defines the raindrops' angle, measured in degrees."},
    {FieldType::Alpha, &gRainLambda, "Lambda", "Visibility", kNoFlags, 0, 0,
     "Defines the contrast of the raindrops relative to the image."},
};

int Rain_Init(KLInstance* inst)
{
  SetFloat(inst, gRainIntensity, 5.0);
  SetFloat(inst, gRainAngle, 0.5);
  SetFloat(inst, gRainLambda, 0.25);
  return 1;
}

// Short light streaks at the drop angle, new ones whenever the clip time
// moves by 1 / 100000.
int Rain_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  CopyFrame(f);
  const double t = f.t;
  const double intensity = Limited(ReadFloat(inst, gRainIntensity, t), 1, 10);
  const double theta = ReadFloat(inst, gRainAngle, t) * 360 * kRadian;
  const float keep = float(1 - ReadFloat(inst, gRainLambda, t, 0, 1));
  if (!f.n) return 1;
  const int w = f.w, h = f.h;
  Srand(unsigned(TruncClamp(100000 * t, INT_MIN, INT_MAX)));
  const int cx = w >> 1, cy = h >> 1;
  const double diagonal = std::sqrt(double(w) * w + double(h) * h);
  const double c = std::cos(theta), s = std::sin(theta);
  const int drops = TruncClamp(0.01 * w * h * intensity, 0, INT_MAX);
  for (int n = 0; n < drops; ++n) {
    const double x0 = (U() - 0.5) * diagonal;
    const double y0 = (U() - 0.5) * diagonal;
    for (int k = -6; k <= 5; ++k) {
      const double yk = y0 + k;
      const double px = cx + x0 * c - yk * s, py = cy + x0 * s + yk * c;
      if (!Inside(px, py, w, h)) continue;
      const size_t at = size_t(py) * w + size_t(px);
      const uint8_t* in = Bytes(f.in + at);
      uint8_t* out = Bytes(f.out + at);
      for (int ch = 0; ch < 4; ++ch) out[ch] = uint8_t(Clamp255(int(255.0f + keep * float(in[ch] - 255))));
    }
  }
  return 1;
}

// --- Snow ----------------------------------------------------------------------

int32_t gSnowInput = -1, gSnowColor = -1, gSnowIntensity = -1, gSnowVelocity = -1, gSnowVolume = -1,
        gSnowAngle = -1;

constexpr const char* kHideCurveLimits = "KLdfHideCurve|KLdfMinLimit|KLdfMaxLimit";

const FieldDecl kSnowFields[] = {
    InputAField(&gSnowInput),
    {FieldType::RGBcolor, &gSnowColor, "Color", "Color", kHideCurve, 0, 0, "Specifies the color of the snowflakes."},
    {FieldType::FloatA, &gSnowIntensity, "Intensity", "Intensity", kHideCurveLimits, 0.5, 5,
     "Specifies the intensity of the snowflakes."},
    {FieldType::FloatA, &gSnowVelocity, "Velocity", "Velocity", kHideCurveLimits, 0.5, 9,
     "Defines the speed and movement of the snowflakes."},
    {FieldType::FloatA, &gSnowVolume, "Volume", "Volume", kHideCurveLimits, 1, 30,
     "Specifies the snowflakes' size."},
    {FieldType::Angle, &gSnowAngle, "Angle", "Angle of Fall (135..225)", kLimitFlags, 0.375, 0.625,
     "Defines the snowflakes' angle when they fall to the ground, measured in degrees."},
};

int Snow_Init(KLInstance* inst)
{
  SetColor(inst, gSnowColor, 255, 255, 255);
  SetFloat(inst, gSnowIntensity, 2.0);
  SetFloat(inst, gSnowVelocity, 1.0);
  SetFloat(inst, gSnowVolume, 10.0);
  SetFloat(inst, gSnowAngle, 0.5);
  return 1;
}

// The same soft flakes in every frame, falling (the larger the faster) and
// swaying with the clip time.
int Snow_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  CopyFrame(f);
  const double t = f.t;
  uint8_t colour[4];
  ReadColor(inst, gSnowColor, t, colour);
  colour[3] = 255;
  const double intensity = Limited(ReadFloat(inst, gSnowIntensity, t), 0.5, 5);
  const double velocity = ReadFloat(inst, gSnowVelocity, t);
  const double size = Limited(ReadFloat(inst, gSnowVolume, t), 1, 30) * 0.066;
  const double theta = ReadFloat(inst, gSnowAngle, t) * 360 * kRadian;
  if (!f.n) return 1;
  const int w = f.w, h = f.h;
  Srand(1977);
  const int cx = w >> 1, cy = h >> 1;
  const double diagonal = std::sqrt(double(w) * w + double(h) * h);
  const double fall = h * t * velocity;
  const double c = std::cos(theta), s = std::sin(theta);
  const int flakes = TruncClamp(0.04 * w * h * intensity, 0, INT_MAX);
  for (int n = 0; n < flakes; ++n) {
    const double x0 = (U() - 0.5) * diagonal;
    const double y0 = (U() - 0.5) * diagonal;
    const double g = U();
    const double radius = size * U();
    const double k = size != 0 ? radius / size : 0;
    // Above the upper half-diagonal a flake comes back from below.
    double y = y0 + k * fall;
    for (int m = 0; y > diagonal / 2 && m < 64; ++m) y -= diagonal;
    if (y > diagonal / 2) y = diagonal / 2 - diagonal + std::fmod(y - diagonal / 2, diagonal);
    const double x = x0 + 0.2 * g * w * std::sin(0.04 * h * t * g);
    const double px = x * c - y * s, py = x * s + y * c;
    const int reach = TruncClamp(2 * radius, 0, 4 * std::max(w, h));
    const float opacity = float(g);
    for (int dx = -reach; dx <= reach; ++dx)
      for (int dy = -reach; dy <= reach; ++dy) {
        const float e = float(std::sqrt(double(dx) * dx + double(dy) * dy) - radius);
        if (!(e < 1)) continue;
        const float cover = e <= 0 ? 1.0f : 1 - e;
        const double col = std::trunc(dx + cx + px), row = std::trunc(dy + cy + py);
        if (!Inside(col, row, w, h)) continue;
        const size_t at = size_t(row) * w + size_t(col);
        const uint8_t* in = Bytes(f.in + at);
        uint8_t* out = Bytes(f.out + at);
        for (int ch = 0; ch < 4; ++ch) {
          const int tinted = int(in[ch] + cover * float(colour[ch] - in[ch]));
          out[ch] = uint8_t(Clamp255(int(in[ch] + opacity * float(tinted - in[ch]))));
        }
      }
  }
  return 1;
}

} // namespace

int Fire_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Weather/Fire", "Fire (KV-Effect converted to SDK)",
                   "The image is looked through fire.", "Fire", Fire_Init, Fire_Render, kFireFields);
}

int Rain_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Weather/Rain", "Rain (KV-Effect converted to SDK)", "Looks like rain on the image.",
                   "Rain", Rain_Init, Rain_Render, kRainFields);
}

int Snow_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Weather/Snow", "Snow (KL plug-in SDK effect)", "It's snowing.", "Snow", Snow_Init,
                   Snow_Render, kSnowFields);
}

} // namespace kve
