// Filters of their own kind: Aged Film, Flip, Incognito, Rotate and Rewind.
#include "kveffects.h"

#include <mutex>
#include <new>
#include <vector>

namespace kve {

namespace {

// --- Aged Film -----------------------------------------------------------------

int32_t gAfInput = -1, gAfDustNum = -1, gAfDustSize = -1;

// The table holds the addresses of the ids, not their values, so the globals must stay alive as
// long as the table. Init and Render reach each field through the same globals.
const FieldDecl kAgedFields[] = {
    InputAField(&gAfInput),
    {FieldType::FloatA, &gAfDustNum, "DustNum", "Amount of Particles", kHideCurve, 0, 20,
     "Defines the number of dust and fluff which appears in the image."},
    {FieldType::FloatA, &gAfDustSize, "DustSize", "Size of Particles", kHideCurve, 0, 50,
     "Defines the size of the dust and fluff which appears in the image."},
};

int AgedFilm_Init(KLInstance* inst)
{
  SetFloat(inst, gAfDustNum, 10);
  SetFloat(inst, gAfDustSize, 20);
  return 1;
}

struct Point {
  int x, y;
};

// The dust and scratches carry over from one render to the next, shared by
// every clip of the effect; one render changes them at a time.
std::mutex gAgedLock;
// Each row holds the nine control points of one particle's curve. The 20 rows match the upper
// limit of DustNum, so a higher limit needs a larger array as well as a wider clamp in
// AgedFilm_Render.
Point gDust[20][9];
// The x positions of three vertical scratches, which drift a little with each render.
int gScratch[3];

// Dust points wander past the borders and Line does not clip, so this test is what keeps their
// pixels inside the buffer.
void Plot(const Frame& f, int x, int y, uint32_t colour)
{
  if (x >= 0 && x < f.w && y >= 0 && y < f.h) f.out[size_t(y) * f.w + x] = colour;
}

// Bresenham's line in whole numbers: dy is held negative and err tracks the distance from the
// ideal line. From (0,0) to (3,1), err starts at 2 and the pixels are (0,0), (1,0), (2,1) and
// (3,1).
void Line(const Frame& f, int x0, int y0, int x1, int y1, uint32_t colour)
{
  const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int err = dx + dy;
  for (;;) {
    Plot(f, x0, y0, colour);
    // Tested after plotting, so both ends are drawn and a line of no length still gives one pixel.
    if (x0 == x1 && y0 == y1) break;
    const int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
}

// Draws a Bezier curve of degree 8 as 50 straight pieces. It starts on p[0] and ends on p[8]; the
// points between only pull it towards them.
void Curve(const Frame& f, const Point (&p)[9], uint32_t colour)
{
  // The binomial coefficients of degree 8. A change in the number of points needs a new row here
  // and new limits in the power loops below.
  constexpr float kWeights[9] = {1, 8, 28, 56, 70, 56, 28, 8, 1};
  float wx[9], wy[9];
  for (int i = 0; i < 9; ++i) {
    wx[i] = kWeights[i] * float(p[i].x);
    wy[i] = kWeights[i] * float(p[i].y);
  }
  int px = p[0].x, py = p[0].y;
  for (int step = 1; step <= 50; ++step) {
    const float u = float(step) / 50.0f, v = 1.0f - u;
    float x = 0, y = 0;
    for (int i = 0; i < 9; ++i) {
      // b becomes u^i * v^(8-i). At the last step u is 1 and v is 0, so only i = 8 survives and
      // the curve lands on p[8].
      float b = 1;
      for (int k = 0; k < i; ++k) b *= u;
      for (int k = i; k < 8; ++k) b *= v;
      x += wx[i] * b;
      y += wy[i] * b;
    }
    const int ix = int(x), iy = int(y);
    Line(f, px, py, ix, iy, colour);
    px = ix;
    py = iy;
  }
}

// The same 0.6 / 0.8 / 0.9 tint that the render gives the picture, so dust matches the toned film:
// a brightness of 100 gives 60, 80 and 90.
uint32_t Dust(int c) { return Pixel(int(float(c) * 0.6f), int(float(c) * 0.8f), int(float(c) * 0.9f), 255); }

// Tones the picture first, then draws the dust and last the scratches over it. The order matters
// because the scratches blend with what is already in the output.
int AgedFilm_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  // Time in thousandths, so that T <= 10 below marks the start of the clip, where dust and
  // scratches are placed afresh.
  const int T = TruncClamp(f.t * 1000, INT32_MIN, INT32_MAX);
  const int n = TruncClamp(ReadFloat(inst, gAfDustNum, f.t), 0, 20);
  const int s = TruncClamp(ReadFloat(inst, gAfDustSize, f.t), 0, 50);
  const uint8_t* in = Bytes(f.in);
  uint8_t* out = Bytes(f.out);
  for (size_t i = 0; i < f.n; ++i) {
    const uint8_t* p = in + 4 * i;
    // The weights 1, 5 and 2 add up to 8, so the shift by 3 keeps the brightness within 0 to 255.
    const int L = (5 * p[1] + 2 * p[2] + p[0]) >> 3;
    // Masking with 0xF0 leaves 16 levels per channel, which gives the coarse tone steps. A
    // brightness of 200 becomes 120, 160 and 180, then 112, 160 and 176.
    f.out[i] = Pixel(int(float(L) * 0.6f) & 0xF0, int(float(L) * 0.8f) & 0xF0, int(float(L) * 0.9f) & 0xF0, 255);
  }
  // Must come before the random placement, which takes remainders by f.h and f.w and would divide
  // by zero on an empty frame.
  if (f.n == 0) return 1;

  // Held until the function returns, because the drawing reads the shared points while the jitter
  // changes them.
  std::lock_guard lock(gAgedLock);
  for (int k = 0; k < n; ++k) {
    Point(&p)[9] = gDust[k];
    // At the start of the clip every shown particle is placed anew; later each has about one
    // chance in four per render, and otherwise keeps the shape left by the previous render.
    if (T <= 10 || Rand() % 4 == 0) {
      p[0].y = Rand() % f.h;
      p[0].x = Rand() % f.w;
      // Each point lies within about half of m from the one before: m = 20 gives offsets from -10
      // to 9. The max keeps the remainder defined at size 0, where m is 1 and all nine points fall
      // on one spot.
      const int m = Rand() % std::max(s, 1) + 1, h = m >> 1;
      for (int i = 1; i < 9; ++i) {
        p[i].y = p[i - 1].y + Rand() % m - h;
        p[i].x = p[i - 1].x + Rand() % m - h;
      }
    }
    // Each particle is drawn twice, first dark (64 to 127) and then, after the jitter, brighter
    // (128 to 191). Where the two curves part, the dark one shows beside the bright one.
    Curve(f, p, Dust(Rand() % 64 + 64));
    // Moves every point but the first by at most one pixel each way. The moved points stay in
    // gDust, so a particle that is not placed anew keeps trembling across renders.
    for (int i = 1; i < 9; ++i) {
      const int dy = Rand() % 3 - 1;
      const int dx = Rand() % 3 - 1;
      p[i].x += dx;
      p[i].y += dy;
    }
    Curve(f, p, Dust(Rand() % 64 + 128));
  }
  if (T <= 10)
    for (int& column : gScratch) column = Rand() % f.w;
  constexpr int kTarget[4] = {250, 252, 253, 255};
  for (int& column : gScratch) {
    // A column that walked far off stays far off, but never overflows.
    column = std::clamp(column + Rand() % 21 - 10, -(1 << 24), 1 << 24);
    // The first and last rows are left out, so a frame of two rows or fewer gets no scratch.
    for (int y = 1; y <= f.h - 2; ++y) {
      // Drawn before the visibility test, so a column outside the frame uses up as many random
      // numbers as a visible one. W reaches at most 127 * 257 = 32639, so a scratch covers just
      // under half.
      const int W = (Rand() % 128) * 257;
      if (column < 0 || column >= f.w) continue;
      uint8_t* q = out + 4 * (size_t(y) * f.w + column);
      // A 16-bit blend towards a near-white target, with 32895 added for rounding. For q = 100, a
      // target of 250 and W = 16448 the result is 138.
      for (int c = 0; c < 4; ++c) q[c] = uint8_t((q[c] * (65535 - W) + kTarget[c] * W + 32895) >> 16);
    }
  }
  return 1;
}

// --- Flip ----------------------------------------------------------------------

int32_t gFlipInput = -1, gFlipDirection = -1;

// Flip_Render compares against these values, so they must change together.
constexpr SelItem kFlipItems[] = {{"Horizontal", 0}, {"Vertical", 1}, {"Both", 2}};

const FieldDecl kFlipFields[] = {
    InputAField(&gFlipInput),
    {FieldType::Selector, &gFlipDirection, "Direction", "Direction", kNoFlags, 0, 0,
     "Specifies the direction the clip will be flipped.", kFlipItems},
};

int Flip_Init(KLInstance* inst)
{
  SetLong(inst, gFlipDirection, 0);
  return 1;
}

// Every output pixel from the input mirrored, through a copy when the host
// hands one buffer for both.
void Mirror(const Frame& f, bool flipX, bool flipY)
{
  std::vector<uint32_t> copy;
  const uint32_t* in = f.in;
  if (f.in == f.out) {
    // Without the copy, a mirrored row would read pixels in its second half that its first half
    // had already overwritten.
    copy.assign(f.in, f.in + f.n);
    in = copy.data();
  }
  for (int y = 0; y < f.h; ++y) {
    // Row and column are mirrored independently: in a frame 4 wide, a horizontal flip makes x = 0
    // read column 3.
    const uint32_t* src = in + size_t(flipY ? f.h - 1 - y : y) * f.w;
    uint32_t* dst = f.out + size_t(y) * f.w;
    for (int x = 0; x < f.w; ++x) dst[x] = src[flipX ? f.w - 1 - x : x];
  }
}

int Flip_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  const int32_t direction = ReadSwitch(inst, gFlipDirection);
  try {
    // Value 0 flips x, 1 flips y and 2 flips both. Any other value acts like 0.
    Mirror(f, direction != 1, direction == 1 || direction == 2);
  } catch (const std::bad_alloc&) {
    // Mirror's copy can run out of memory; the exception is turned into an error and a 0 result
    // here instead of leaving the callback.
    SetOutOfMemory(inst);
    return 0;
  }
  return 1;
}

// --- Incognito -----------------------------------------------------------------

int32_t gIncInput = -1, gIncIntensity = -1, gIncNoise = -1, gIncFocusX = -1, gIncFocusY = -1, gIncSizeX = -1,
        gIncSizeY = -1, gIncOval = -1;

const FieldDecl kIncognitoFields[] = {
    InputAField(&gIncInput),
    {FieldType::FloatA, &gIncIntensity, "Intensity", "Intensity", kHideCurve, 0, 100,
     "Adjusts the size of the individual pixel."},
    {FieldType::FloatA, &gIncNoise, "Noise", "Noise", kHideCurve, 0, 100, "Adds animated noise to the effect area."},
    {FieldType::FloatA, &gIncFocusX, "Focus X", "Focus X", kHideCurve, -100, 100,
     "Defines the position of the effect on the x-axis."},
    {FieldType::FloatA, &gIncFocusY, "Focus Y", "Focus Y", kHideCurve, -100, 100,
     "Defines the position of the effect on the y-axis."},
    {FieldType::FloatA, &gIncSizeX, "Size X", "Size X", kHideCurve, 0, 100,
     "Defines the size of the effect on the x-axis."},
    {FieldType::FloatA, &gIncSizeY, "Size Y", "Size Y", kHideCurve, 0, 100,
     "Defines the size of the effect on the y-axis."},
    {FieldType::Bool, &gIncOval, "Oval", "Oval", kNoFlags, 0, 0,
     "Specifies whether the defined area is shaped as an oval or a rectangle."},
};

int Incognito_Init(KLInstance* inst)
{
  SetFloat(inst, gIncIntensity, 95);
  SetFloat(inst, gIncNoise, 0);
  SetFloat(inst, gIncFocusX, 0);
  SetFloat(inst, gIncFocusY, 0);
  SetFloat(inst, gIncSizeX, 80);
  SetFloat(inst, gIncSizeY, 80);
  SetLong(inst, gIncOval, 0);
  return 1;
}

// Splits a rectangle into b by b blocks and paints each with its mean colour. The blocks share
// edges but no pixels, so averaging and painting can both work in the output buffer.
int Incognito_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  // Each number within its declared range: a script may hold any value, and
  // a wild one must not overflow the block arithmetic.
  const int I = TruncClamp(ReadFloat(inst, gIncIntensity, f.t), 0, 100);
  const int N = TruncClamp(ReadFloat(inst, gIncNoise, f.t), 0, 100);
  const int FX = TruncClamp(ReadFloat(inst, gIncFocusX, f.t), -100, 100);
  const int FY = TruncClamp(ReadFloat(inst, gIncFocusY, f.t), -100, 100);
  const int SX = TruncClamp(ReadFloat(inst, gIncSizeX, f.t), 0, 100);
  const int SY = TruncClamp(ReadFloat(inst, gIncSizeY, f.t), 0, 100);
  const bool oval = ReadSwitch(inst, gIncOval) != 0;
  // Must run before the blocks: they take their averages from the output, and pixels outside the
  // area or the oval keep this copy.
  CopyFrame(f);

  // Higher intensity means fewer, larger blocks: 95 gives m = 121 and 7 blocks per side, 0 gives
  // 128. At 100 the difference would be 0, so b is set to 1 to keep the divisions below defined.
  const int m = I * 128 / 100;
  const int b = m == 128 ? 1 : 128 - m;
  // Focus counts from the middle in percent of the full frame: at a width of 640, a Focus X of 50
  // puts the centre at 640, on the right border.
  const int cx = (f.w >> 1) + int(FX * f.w * 0.01), cy = (f.h >> 1) + int(FY * f.h * 0.01);
  const int sw = int(SX * f.w * 0.01), sh = int(SY * f.h * 0.01);
  const int left = cx - (sw >> 1), bottom = cy - (sh >> 1);
  // Kept fractional so that the blocks fill the area without gaps. An area 512 wide starting at 64
  // with 7 blocks has a step of about 73.14, so the first block covers columns 64 to 136.
  const float stepX = float(sw) / float(b), stepY = float(sh) / float(b);
  const double rx = sw >> 1, ry = sh >> 1;
  auto inside = [&](int x, int y) {
    if (!oval) return true;
    // An oval with no width or height holds no pixels; leaving here also avoids dividing by zero.
    if (rx == 0 || ry == 0) return false;
    const double dx = x - cx, dy = y - cy;
    return dx * dx / (rx * rx) + dy * dy / (ry * ry) < 1;
  };
  uint8_t* out = Bytes(f.out);
  for (int j = 0; j < b; ++j) {
    const int y0 = std::max(int(float(bottom) + float(j) * stepY), 0);
    const int y1 = std::min(int(float(bottom) + float(j + 1) * stepY), f.h);
    for (int k = 0; k < b; ++k) {
      const int x0 = std::max(int(float(left) + float(k) * stepX), 0);
      const int x1 = std::min(int(float(left) + float(k + 1) * stepX), f.w);
      int64_t sum[3] = {0, 0, 0};
      // Starting at 1 keeps the division defined for a block with no pixels in the frame.
      int64_t count = 1;
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
          const uint8_t* p = out + 4 * (size_t(y) * f.w + x);
          for (int c = 0; c < 3; ++c) sum[c] += p[c];
          ++count;
        }
      // One offset for the whole block and all three channels, so noise changes its brightness
      // evenly. With N = 0 the offset is 0.
      const int v = int((0.5 - Rand() * 0.00003051851) * N);
      // Each block takes three numbers from Rand and uses the first. Removing these calls would
      // change the noise of the blocks that follow.
      Rand();
      Rand();
      int value[3];
      for (int c = 0; c < 3; ++c) value[c] = Clamp255(int(sum[c] / count) - v);
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
          // The oval limits only the painting; the mean was taken over the whole block.
          if (!inside(x, y)) continue;
          uint8_t* q = out + 4 * (size_t(y) * f.w + x);
          for (int c = 0; c < 3; ++c) q[c] = uint8_t(value[c]);
        }
    }
  }
  return 1;
}

// --- Rotate --------------------------------------------------------------------

int32_t gRotInput = -1, gRotAngle = -1, gRotClockwise = -1;

constexpr SelItem kRotItems[] = {{"0", 0}, {"90", 1}, {"180", 2}, {"270", 3}};

const FieldDecl kRotateFields[] = {
    InputAField(&gRotInput),
    {FieldType::Selector, &gRotAngle, "Angle", "Angle", kNoFlags, 0, 0,
     "Sets the preferred rotating angle (measured in degrees).", kRotItems},
    {FieldType::Bool, &gRotClockwise, "Clockwise", "Clockwise", kNoFlags, 0, 0,
     "Specifies whether the image will be rotated clockwise or counterclockwise."},
};

int Rotate_Init(KLInstance* inst)
{
  SetLong(inst, gRotAngle, 1);
  SetLong(inst, gRotClockwise, 1);
  return 1;
}

// A half turn is a mirror both ways, and an angle of 0 or an unknown value copies the frame.
// Quarter turns move only a square with the side of the shorter edge. Memory failures are left for
// Rotate_Render to catch.
int Rotate_Turn(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  const int32_t angle = ReadSwitch(inst, gRotAngle);
  const bool clockwise = ReadSwitch(inst, gRotClockwise) != 0;
  if (angle == 2) {
    Mirror(f, true, true);
    return 1;
  }
  if (angle != 1 && angle != 3) {
    CopyFrame(f);
    return 1;
  }
  // Needed even when input and output differ in content, because the output is cleared before the
  // turn and may be the same buffer as the input.
  std::vector<uint32_t> copy(f.in, f.in + f.n);
  const uint32_t* in = copy.data();
  // Outside the turned square the frame shows nothing.
  std::fill(f.out, f.out + f.n, 0u);
  const int w = f.w, h = f.h, n = std::min(w, h);
  for (int y = 0; y < n; ++y)
    for (int i = 0; i < n; ++i) {
      int x, ox, oy;
      // Each case picks the left or right n columns and where the square lands. In a 6 by 4 frame,
      // 90 clockwise sends (0,0) to (2,3). On a square frame 90 one way equals 270 the other; on
      // others the two use different columns or places.
      if (angle == 1 && clockwise) {
        x = i, ox = w - n + y, oy = h - 1 - x;
      } else if (angle == 1) {
        x = w - n + i, ox = n - 1 - y, oy = h - w + x;
      } else if (clockwise) {
        x = i, ox = n - 1 - y, oy = x;
      } else {
        x = w - n + i, ox = w - n + y, oy = w - 1 - x;
      }
      f.out[size_t(oy) * w + ox] = in[size_t(y) * w + x];
    }
  return 1;
}

int Rotate_Render(KLInstance* inst)
{
  try {
    return Rotate_Turn(inst);
  } catch (const std::bad_alloc&) {
    SetOutOfMemory(inst);
    return 0;
  }
}

// --- Rewind --------------------------------------------------------------------

int32_t gRewInput = -1;

const FieldDecl kRewindFields[] = {InputAField(&gRewInput)};

int Rewind_Init(KLInstance*) { return 1; }

// Allocates the result itself and hands it to the caller on success, so every failure after
// KLPicNew must free it first.
KLPicture* Rewind_Render(KLInstance* inst)
{
  KLHostServices* svc = inst->Services;
  if (inst->Depth != 32) {
    svc->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  KLPicture* pic = svc->KLPicNew(inst->Width, inst->Height);
  if (!pic) {
    SetOutOfMemory(inst);
    return nullptr;
  }
  void* input = svc->KLParamGetInput(inst, gRewInput, 0);
  if (!input) {
    svc->KLPicFree(pic);
    svc->KLSetLocalError(inst, "Input A is not assigned");
    return nullptr;
  }
  // Mirrors the time within the clip: for a clip from 2 to 10, time 3 asks for 8.9999. The small
  // offset keeps the first frame's request just before ClipEnd.
  const double pulled = inst->ClipEnd - (inst->Time - inst->ClipStart) - 0.0001;
  const KLPicture* src = svc->KLRenderPic(inst, input, pulled);
  if (!src || !src->Pixels32 || !pic->Pixels32) {
    svc->KLPicFree(pic);
    return nullptr;
  }
  // Only what both pictures hold: the host may hand back a frame of another
  // size than the instance's.
  const int w = std::min<int>(pic->Width, src->Width), h = std::min<int>(pic->Height, src->Height);
  // One block copy works only when both rows have the same length. Otherwise each row is copied
  // with its own stride, and the max turns a negative size into 0 bytes.
  if (w == pic->Width && w == src->Width) {
    std::memcpy(pic->Pixels32, src->Pixels32, size_t(std::max(w, 0)) * size_t(std::max(h, 0)) * 4);
  } else {
    for (int y = 0; y < h; ++y)
      std::memcpy(pic->Pixels32 + size_t(y) * pic->Width * 4, src->Pixels32 + size_t(y) * src->Width * 4,
                  size_t(std::max(w, 0)) * 4);
  }
  return pic;
}

} // namespace

// The Declare functions stand outside the unnamed namespace, so they are the entry points other
// files can link to.
int AgedFilm_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Special/Aged Film", "Aged Film (KL plug-in SDK effect)",
                   "Makes the image look like an old film.", "Aged Film", AgedFilm_Init, AgedFilm_Render, kAgedFields);
}

int Flip_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Special/Flip", "Flip (KL plug-in SDK effect)", "Flips the image.", "Flip", Flip_Init,
                   Flip_Render, kFlipFields);
}

int Incognito_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Special/Incognito", "Incognito (KL plug-in SDK effect)",
                   "Pixelates a part of the image.", "Incog", Incognito_Init, Incognito_Render, kIncognitoFields);
}

int Rotate_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Special/Rotate", "Rotate (KL plug-in SDK effect)", "Rotates the image.", "Rotate",
                   Rotate_Init, Rotate_Render, kRotateFields);
}

int Rewind_Declare(KLInstance* inst)
{
  // Registered directly because Rewind_Render returns a picture, while the renders given to
  // DeclareRT return an int status.
  return klfx::DeclareEffect(inst, {.name = "Filters/Special/Rewind",
                                    .sign = "Rewind (KL plug-in SDK effect)",
                                    .description = "Plays the clip backwards.",
                                    .context = "Rewind",
                                    .descriptionContext = "Rewind",
                                    .init = Rewind_Init,
                                    .render = Rewind_Render,
                                    .fields = kRewindFields});
}

} // namespace kve
