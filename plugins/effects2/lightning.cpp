// Weather that moves the picture: LightningBolt flashes it and draws three
// forking bolts from the top edge; Rustle and Wind displace its pixels at
// random every frame.
#include "kveffects.h"

#include <mutex>
#include <new>
#include <vector>

namespace kve {

// The bolts of one clip, its user value. The mask is a counted block (its
// holders in a header before it), so that a render keeps the mask it reads
// while another render of the clip, at another size, swaps in a new one.
struct LightningMask {
  int32_t seed; // "Variations of lightning" the mask was drawn with
  int32_t width;
  int32_t height;
  uint16_t* mask; // width x height intensities, rows as in the frame; null when none could be had
  LightningMask* next = nullptr; // the list of every record made
};

namespace {

// --- the counted mask --------------------------------------------------------

std::mutex gMaskLock;

// Every record made, under gMaskLock. Two first renders of one clip can both
// make a record; the host keeps the one stored last, and the other, which a
// render may have used meanwhile, stays listed here instead of being lost.
LightningMask* gRecords = nullptr;

constexpr size_t kMaskHeader = 16;

int32_t& Holders(uint16_t* mask) { return *reinterpret_cast<int32_t*>(reinterpret_cast<char*>(mask) - kMaskHeader); }

// A zeroed mask held once; null when it cannot be had.
uint16_t* NewMask(int32_t w, int32_t h)
{
  if (w <= 0 || h <= 0) return nullptr;
  const size_t bytes = size_t(w) * size_t(h) * sizeof(uint16_t) + kMaskHeader;
  char* block = static_cast<char*>(WorkCalloc(bytes, 1));
  if (!block) return nullptr;
  uint16_t* mask = reinterpret_cast<uint16_t*>(block + kMaskHeader);
  Holders(mask) = 1;
  return mask;
}

// Under gMaskLock.
void ReleaseMask(uint16_t* mask)
{
  if (mask && --Holders(mask) == 0) std::free(reinterpret_cast<char*>(mask) - kMaskHeader);
}

// --- drawing the bolts ---------------------------------------------------------

struct Canvas {
  uint16_t* mask;
  int w, h, r;
  std::vector<uint16_t> brush; // (2r + 1)^2 values, the stamp around a point
};

inline double Jitter() { return Rand() * (2.0 / 32767) - 1; }

void Stamp(Canvas& cv, int px, int py)
{
  const int r = cv.r, side = 2 * r + 1;
  for (int a = -r; a <= r; ++a) {
    const int x = px + a;
    if (x < 0 || x >= cv.w) continue;
    for (int e = -r; e <= r; ++e) {
      const int y = py + e;
      if (y < 0 || y >= cv.h) continue;
      uint16_t& cell = cv.mask[size_t(y) * cv.w + x];
      const uint16_t v = cv.brush[size_t(a + r) * side + (e + r)];
      if (v > cell) cell = v;
    }
  }
}

// A branch draws its first half, then forks into two half-length branches
// that keep the bolt's angle and deviate from it by a new offset each.
void DrawBranch(Canvas& cv, int x0, int y0, double angle, double offset, int n)
{
  while (n >= 5) {
    const double theta = angle + offset, c = std::cos(theta), s = std::sin(theta);
    double d = 0, b = 0;
    for (int i = 0;; ++i) {
      const double j = Jitter() * 10;
      if (i % 20 == 0) b = j;
      d = 0.1 * (j + b) + 0.9 * d;
      const int px = int(x0 + i * c - d * s), py = int(y0 + i * s + d * c);
      if (i < n >> 1) {
        Stamp(cv, px, py);
        continue;
      }
      const double o1 = Jitter(), o2 = Jitter();
      DrawBranch(cv, px, py, angle, o1, n / 2);
      x0 = px;
      y0 = py;
      offset = o2;
      n /= 2;
      break;
    }
  }
}

// The three bolts of a variation at a frame size, drawn apart from the clip;
// null when no mask could be had.
uint16_t* BuildMask(int32_t seed, int w, int h)
{
  uint16_t* mask = NewMask(w, h);
  if (!mask) return nullptr;
  Srand(unsigned(seed));
  const int n = h >> 1;
  if (n < 5) return mask;
  Canvas cv{mask, w, h, h / 10, {}};
  const int r = cv.r, side = 2 * r + 1;
  cv.brush.resize(size_t(side) * side);
  for (int a = -r; a <= r; ++a)
    for (int e = -r; e <= r; ++e) {
      const int m = std::max(std::abs(a), std::abs(e));
      const double q = double(r - m) / r;
      cv.brush[size_t(a + r) * side + (e + r)] = uint16_t((1 - std::sqrt(1 - q * q)) * 65535);
    }
  DrawBranch(cv, w - 1, h - 1, 4.39822971502571, 0, n);
  DrawBranch(cv, 0, h - 1, -1.2566370614359172, 0, n);
  DrawBranch(cv, w >> 1, h - 1, -1.5707963267948966, 0, n);
  return mask;
}

// A render's hold on the clip's mask for one variation and frame size: the
// record is made when the clip has none and the mask rebuilt when it differs.
// mask() stays valid until the hold ends; null when none could be had.
class MaskHold {
public:
  MaskHold(KLInstance* inst, int32_t seed, int w, int h)
  {
    // The host's user value is read and stored outside the module's lock: a
    // render on the host's own thread holds the host's lock while it waits
    // for ours. Of two records made at once, the one stored last is kept.
    KLHostServices* s = inst->Services;
    auto* record = reinterpret_cast<LightningMask*>(s->KLUserDataGet(inst));
    if (!record) {
      auto* made = new (std::nothrow) LightningMask{0, 0, 0, nullptr};
      if (!made) return;
      {
        std::lock_guard<std::mutex> hold(gMaskLock);
        made->next = gRecords;
        gRecords = made;
      }
      s->KLUserDataSet(inst, reinterpret_cast<intptr_t>(made));
      record = reinterpret_cast<LightningMask*>(s->KLUserDataGet(inst));
      if (!record) return;
    }
    {
      std::lock_guard<std::mutex> hold(gMaskLock);
      if (record->mask && record->seed == seed && record->width == w && record->height == h) {
        mask_ = record->mask;
        ++Holders(mask_);
        return;
      }
    }
    uint16_t* mask = BuildMask(seed, w, h);
    std::lock_guard<std::mutex> hold(gMaskLock);
    ReleaseMask(record->mask);
    // Field by field: the record's place in the list stays.
    record->seed = seed;
    record->width = w;
    record->height = h;
    record->mask = mask;
    if (mask) {
      mask_ = mask;
      ++Holders(mask_);
    }
  }
  ~MaskHold()
  {
    if (!mask_) return;
    std::lock_guard<std::mutex> hold(gMaskLock);
    ReleaseMask(mask_);
  }
  MaskHold(const MaskHold&) = delete;
  MaskHold& operator=(const MaskHold&) = delete;

  const uint16_t* mask() const { return mask_; }

private:
  uint16_t* mask_ = nullptr;
};

// --- LightningBolt -------------------------------------------------------------

int32_t gLbInput = -1, gLbAppearance = -1, gLbColor = -1, gLbVariation = -1;

const FieldDecl kLightningFields[] = {
    InputAField(&gLbInput),
    {FieldType::Alpha, &gLbAppearance, "Appearance", "Appearance of Lightning", kHideCurve, 0, 0,
     "Specifies the lightning's frequency."},
    {FieldType::RGBcolor, &gLbColor, "Additional color", "Lightning Color", kNoFlags, 0, 0,
     "Defines a lightning color."},
    {FieldType::Long, &gLbVariation, "Variations of lightning", "Variation (1..5000)", kLimitFlags, 1, 5000,
     "Specifies a different appearance for the lightning."},
};

// Five flashes at random times of the clip, each rising from 0 to 1 within
// a tenth of it.
int LightningBolt_Init(KLInstance* inst)
{
  SetLong(inst, gLbVariation, 2002);
  SetColor(inst, gLbColor, 255, 0, 0);
  Srand(2002);
  for (int k = 0; k < 5; ++k) {
    const double u = Rand() / 32767.0;
    SetFloat(inst, gLbAppearance, 0.0, u);
    if (u < 0.9) SetFloat(inst, gLbAppearance, 1.0, u + 0.1);
  }
  return 1;
}

void LightningBolt_DeleteUserData(KLInstance* inst, void* value)
{
  auto* r = static_cast<LightningMask*>(value);
  if (!r) r = reinterpret_cast<LightningMask*>(inst->Services->KLUserDataGet(inst));
  if (!r) return;
  std::lock_guard<std::mutex> hold(gMaskLock);
  for (LightningMask** p = &gRecords; *p; p = &(*p)->next)
    if (*p == r) {
      *p = r->next;
      break;
    }
  ReleaseMask(r->mask);
  delete r;
}

int LightningBolt_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  uint8_t colour[4];
  ReadColor(inst, gLbColor, f.t, colour);
  colour[3] = 255;
  const int32_t variation = ReadLong(inst, gLbVariation, 1, 5000);
  const double a = std::clamp(ReadFloat(inst, gLbAppearance, f.t, 0, 1), 0.0, 1.0);
  if (!f.n) return 1;
  const MaskHold hold(inst, variation, f.w, f.h);
  CopyFrame(f);
  const double k = 1 - 2 * std::abs(a - 0.5);
  if (!(k > 0)) return 1;
  const double flash = 0.2 * k;
  const uint16_t* mask = hold.mask();
  for (size_t i = 0; i < f.n; ++i) {
    uint8_t* o = Bytes(f.out + i);
    int px[4];
    for (int c = 0; c < 4; ++c) px[c] = int(o[c] + flash * (255 - o[c]));
    const double l = mask ? k * mask[i] / 65535 : 0;
    if (l > 0) {
      const double core = std::sqrt(l);
      for (int c = 0; c < 4; ++c) {
        const int q = int(colour[c] + core * (255 - colour[c]));
        px[c] = int(px[c] + l * (q - px[c]));
      }
    }
    for (int c = 0; c < 4; ++c) o[c] = uint8_t(Clamp255(px[c]));
  }
  return 1;
}

// --- Rustle and Wind -------------------------------------------------------------

// The reach of a displacement: 100 * Intensity, kept where positions cannot
// overflow.
int Reach(KLInstance* inst, int32_t id, double t) { return TruncClamp(100 * ReadFloat(inst, id, t), -1 << 24, 1 << 24); }

// The input of a render that writes pixels it reads later: a copy when the
// host passes one buffer as both.
const uint32_t* Source(const Frame& f, std::vector<uint32_t>& copy)
{
  if (f.in != f.out) return f.in;
  copy.assign(f.in, f.in + f.n);
  return copy.data();
}

int32_t gRustleInput = -1, gRustleIntensity = -1;

const FieldDecl kRustleFields[] = {
    InputAField(&gRustleInput),
    {FieldType::Alpha, &gRustleIntensity, "Intensity", "Intensity", kNoFlags, 0, 0,
     "Specifies the range of distortion."},
};

int Rustle_Init(KLInstance* inst)
{
  SetFloat(inst, gRustleIntensity, 0.1);
  return 1;
}

// Each pixel from one of its eight neighbours at the reach, or itself.
int Rustle_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  const int d = Reach(inst, gRustleIntensity, f.t);
  if (!f.n) return 1;
  std::vector<uint32_t> copy;
  const uint32_t* in = Source(f, copy);
  const int w = f.w, h = f.h;
  for (int y = h - 1; y >= 0; --y)
    for (int x = w - 1; x >= 0; --x) {
      const int r = Rand() % 9;
      const int sx = std::clamp(x + (r % 3 - 1) * d, 0, w - 1);
      const int sy = std::clamp(y + (r / 3 - 1) * d, 0, h - 1);
      f.out[size_t(y) * w + x] = in[size_t(sy) * w + sx];
    }
  return 1;
}

int32_t gWindInput = -1, gWindIntensity = -1;

const FieldDecl kWindFields[] = {
    InputAField(&gWindInput),
    {FieldType::Alpha, &gWindIntensity, "Intensity", "Intensity", kNoFlags, 0, 0,
     "Specifies the range of distortion."},
};

int Wind_Init(KLInstance* inst)
{
  SetFloat(inst, gWindIntensity, 0.2);
  return 1;
}

// Every row smeared into runs of even length up to twice the reach, each of
// the colour of its first pixel. A run only reads the pixel it starts at,
// before writing it, so one buffer may serve as input and output.
int Wind_Render(KLInstance* inst)
{
  Frame f;
  if (!BeginRender(inst, &f)) return 0;
  const int d = Reach(inst, gWindIntensity, f.t);
  if (!f.n) return 1;
  const int w = f.w;
  for (int y = 0; y < f.h; ++y) {
    const uint32_t* in = f.in + size_t(y) * w;
    uint32_t* out = f.out + size_t(y) * w;
    for (int x = 0; x < w;) {
      const int length = d > 1 ? 2 * (Rand() % d) + 2 : 1;
      const int e = std::min(x + length, w);
      const uint32_t p = in[x];
      for (int i = x; i < e; ++i) out[i] = p;
      x = e;
    }
  }
  return 1;
}

// The host calls DeleteUserData with the clip's value as a second argument;
// the declaration writer takes the one-argument form.
klfx::KLDeleteCallback AsDeleteCallback(void (*fn)(KLInstance*, void*))
{
  return reinterpret_cast<klfx::KLDeleteCallback>(reinterpret_cast<void (*)()>(fn));
}

} // namespace

int LightningBolt_Declare(KLInstance* inst)
{
  return klfx::DeclareEffect(inst, {.name = "Filters/Weather/LightningBolt",
                                    .sign = "It looks like lightning",
                                    .description = "Shows lightning on the image.",
                                    .context = "LightningBolt",
                                    .descriptionContext = "LightningBolt",
                                    .init = LightningBolt_Init,
                                    .renderRT = LightningBolt_Render,
                                    .deleteUserData = AsDeleteCallback(LightningBolt_DeleteUserData),
                                    .fields = kLightningFields});
}

int Rustle_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Weather/Rustle", "Rustle (KL plug-in SDK effect)", "Lets the image rustle.",
                   "Rustle", Rustle_Init, Rustle_Render, kRustleFields);
}

int Wind_Declare(KLInstance* inst)
{
  return DeclareRT(inst, "Filters/Weather/Wind", "Wind (KL plug-in SDK effect)", "Puts the image into the wind tunnel.",
                   "Wind", Wind_Init, Wind_Render, kWindFields);
}

} // namespace kve
