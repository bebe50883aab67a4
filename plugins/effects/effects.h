#pragma once
// The effects module kpx.kleffects: what its files share. The host reaches the
// module only through KLDeclare (entry.cpp) and the callback addresses that
// the declaration lines hand it.

#include "klscriptprintf.h"
#include "klsdk.h"

#include <cstdint>

// ---------------------------------------------------------------------------
// Declaration

// Texts the module's code shares (field label "Background", allocation error).
extern const char* const kTextBackground;
extern const char* const kTextMemory;

// Runs every declare routine in table order; what KLDeclare does.
int EffectsDeclare(KLInstance* inst);

// Host-name gate: the instance's host name equals the word, ignoring case.
bool HostIs(const KLInstance* inst, const char* word);

int Copy_Declare(KLInstance* inst);
int SolidColor_Declare(KLInstance* inst);
int Blur_Declare(KLInstance* inst);
int Gradient_Declare(KLInstance* inst);
int Mix_Declare(KLInstance* inst);
int Bluescreen_Declare(KLInstance* inst);
int PasterTool_Declare(KLInstance* inst);
int Overlay_Declare(KLInstance* inst);
int ColorKeyer_Declare(KLInstance* inst);
int AlphaEx_Declare(KLInstance* inst);
int UniKeyer_Declare(KLInstance* inst);
int MediaSource_Declare(KLInstance* inst);
int VideoSource_Declare(KLInstance* inst);
int AudioSource_Declare(KLInstance* inst);
int Clouds_Declare(KLInstance* inst);
int Recolor_Declare(KLInstance* inst);
int Spread_Declare(KLInstance* inst);
int Deinterlace_Declare(KLInstance* inst);
int DeinterlaceBasic_Declare(KLInstance* inst);
int Crop_Declare(KLInstance* inst);
int Perspective_Declare(KLInstance* inst);
int DropShadow_Declare(KLInstance* inst);
int Aureole_Declare(KLInstance* inst);
int Bump_Declare(KLInstance* inst);
int TimeWarp_Declare(KLInstance* inst);
int SineGen_Declare(KLInstance* inst);
int AudioSwitcher_Declare(KLInstance* inst);
int ChainMix_Declare(KLInstance* inst);
int MotionBlur_Declare(KLInstance* inst);
int Shutter_Declare(KLInstance* inst);
int Switcher_Declare(KLInstance* inst);
int Crumble_Declare(KLInstance* inst);
int DrawGeometry_Declare(KLInstance* inst);
int FillGeometry_Declare(KLInstance* inst);
int StarGenerator_Declare(KLInstance* inst);
int Wiper_Declare(KLInstance* inst);
int DottedShape_Declare(KLInstance* inst);
int Lightning_Declare(KLInstance* inst);
int Mapper_Declare(KLInstance* inst);

// ---------------------------------------------------------------------------
// Callbacks (their addresses go into the declaration lines)

int Copy_Init(KLInstance* inst);
KLPicture* Copy_RenderVideo(KLInstance* inst);
int SolidColor_Init(KLInstance* inst);
KLPicture* SolidColor_RenderVideo(KLInstance* inst);
int Blur_Init(KLInstance* inst);
KLPicture* Blur_RenderVideo(KLInstance* inst);
int Gradient_Init(KLInstance* inst);
KLPicture* Gradient_RenderVideo(KLInstance* inst);
int Mix_Init(KLInstance* inst);
KLPicture* Mix_RenderVideo(KLInstance* inst);

int Overlay_Init(KLInstance* inst);
KLPicture* Overlay_RenderVideo(KLInstance* inst);
int Overlay_RenderVideoRT(KLInstance* inst);
int PasterTool_Init(KLInstance* inst);
KLPicture* PasterTool_RenderVideo(KLInstance* inst);
int Bluescreen_Init(KLInstance* inst);
KLPicture* Bluescreen_RenderVideo(KLInstance* inst);
int Bluescreen_RenderVideoRT(KLInstance* inst);
int ColorKeyerTR5_Init(KLInstance* inst);
int ColorKeyerTR5_RenderVideoRT(KLInstance* inst);
int ColorKeyerKL1_Init(KLInstance* inst);
KLPicture* ColorKeyerKL1_RenderVideo(KLInstance* inst);
int AlphaEx_Init(KLInstance* inst);
KLPicture* AlphaEx_RenderVideo(KLInstance* inst);
int UniKeyer_Init(KLInstance* inst);
KLPicture* UniKeyer_RenderVideo(KLInstance* inst);
int Clouds_Init(KLInstance* inst);
KLPicture* Clouds_RenderVideo(KLInstance* inst);
int Recolor_Init(KLInstance* inst);
KLPicture* Recolor_RenderVideo(KLInstance* inst);
int Spread_Init(KLInstance* inst);
KLPicture* Spread_RenderVideo(KLInstance* inst);
int Deinterlace_Init(KLInstance* inst);
KLPicture* Deinterlace_RenderVideo(KLInstance* inst);
int Deinterlace_RenderVideoRT(KLInstance* inst);
int DeinterlaceBasic_Init(KLInstance* inst);
KLPicture* DeinterlaceBasic_RenderVideo(KLInstance* inst);
int DeinterlaceBasic_RenderVideoRT(KLInstance* inst);
int CropTR5_Init(KLInstance* inst);
int CropTR5_RenderVideoRT(KLInstance* inst);
int CropKL2_Init(KLInstance* inst);
KLPicture* CropKL2_RenderVideo(KLInstance* inst);
int PerspectiveTR5_Init(KLInstance* inst);
int PerspectiveTR5_RenderVideoRT(KLInstance* inst);
int PerspectiveKL2_Init(KLInstance* inst);
KLPicture* PerspectiveKL2_RenderVideo(KLInstance* inst);
int TimeWarp_Init(KLInstance* inst);
KLPicture* TimeWarp_RenderVideo(KLInstance* inst);
int TimeWarp_DialogOpen(KLInstance* inst);
int TimeWarp_DialogItemEdit(KLInstance* inst, int field, int item);
int SineGen_Init(KLInstance* inst);
KLSound* SineGen_RenderAudio(KLInstance* inst);
int AudioSwitcher_Init(KLInstance* inst);
KLSound* AudioSwitcher_RenderAudio(KLInstance* inst);
int AudioSwitcher_DialogOpen(KLInstance* inst);
int AudioSwitcher_DialogItemEdit(KLInstance* inst, int field, int item);
int ChainMix_Init(KLInstance* inst);
KLPicture* ChainMix_RenderVideo(KLInstance* inst);
int FillGeometry_Init(KLInstance* inst);
KLPicture* FillGeometry_RenderVideo(KLInstance* inst);
int Wiper_Init(KLInstance* inst);
KLPicture* Wiper_RenderVideo(KLInstance* inst);
int StarGenerator_Init(KLInstance* inst);
KLPicture* StarGenerator_RenderVideo(KLInstance* inst);
int StarGenerator_OnDialogOpen(KLInstance* inst);
int Mapper_Init(KLInstance* inst);
KLPicture* Mapper_RenderVideo(KLInstance* inst);
// Mapper's pieces. Its quad: a count of corners collected (0..4), then P0..P3
// (x, y) in frame pixels; the input's x axis runs along P0 -> P3, its y axis
// along P0 -> P1.
struct MapperQuad {
  int32_t count;
  float p[8];
};
// The GeoGetCurves callback: the start points of the first four segments.
int Mapper_CurveCallback(void* quad, const double* p0, const double* p1, const double* h0, const double* h1);
// Stretches in into the quad of the geometry over out (which holds the
// background); out, or null with the call's error set (cleared when
// cancelled).
KLPicture* Mapper_Map(KLInstance* inst, KLPicture* out, const KLPicture* in, const KLPicture* mask, void* geo,
                      int opacityBy, int opacityMode, double opacity, int mapMode, int rotate, int operation,
                      int hMirror, int vMirror, int opacityToAlpha, int mapMask);
// Where (x, y) lies on the bilinear patch P0 + s (P1 - P0) + r (P3 - P0) +
// s r (P0 - P1 + P2 - P3) of a quad: u = r, v = s.
void QuadBilinearLocate(const float* quad, double x, double y, double* u, double* v);
// Mapper's operations on one pixel: s the mapped colour, b the background's,
// out the result (blue, green, red each).
void MapperOperation(int operation, const int* s, const uint8_t* b, int* out);
// Star Generator's drawers: type 0 (the filled shape; 0 when the render was
// cancelled), type 1 (thin rays), type 2 (rays with a ring glow); colours
// blue, green, red, alpha. A phase below 0 gives regular ray lengths.
int StarDrawShape(KLInstance* inst, KLPicture* pic, double cx, double cy, double rx, double ry, double halo, int rays,
                  int animate, int random, int paste, const uint8_t* colour, double t, int loops);
int StarDrawRays(KLPicture* pic, double cx, double cy, double r, double opacity, double rotation, double aspect,
                 int rays, const uint8_t* colour, double phase);
int StarDrawRaysGlow(KLPicture* pic, double cx, double cy, double r, double opacity, double rotation, double aspect,
                     int rays, const uint8_t* colour, double phase, double halo);
// Profiles of m + 1 points (angles, values) for a star of m / 2 rays.
void StarProfileRegular(float* angles, float* values, int m);
void StarProfileRandom(float* angles, float* values, int m, double phase);
int Shutter_Init(KLInstance* inst);
KLPicture* Shutter_RenderVideo(KLInstance* inst);
// Shutter's three stages: the two masks write the output's alpha bytes (box
// is x0, y0, x1, y1 in frame pixels), Compose turns the mask into the
// cross-fade. Each gives 1, or 0 when the render was cancelled.
int Shutter_Linear(KLInstance* inst, KLPicture* out, double angle, double progress, double softness, int circumcircle,
                   const double* box, double pixelAspect, int smoothMode);
int Shutter_Radial(KLInstance* inst, KLPicture* out, double angle, double offset, double progress, double softness,
                   double pixelAspect, const double* box, int smoothMode);
int Shutter_Compose(KLInstance* inst, KLPicture* out, const KLPicture* a, const KLPicture* b, int alphaMode);
int Switcher_Init(KLInstance* inst);
KLPicture* Switcher_RenderVideo(KLInstance* inst);
int Switcher_OnDialogOpen(KLInstance* inst);
int Switcher_OnDialogItemEdit(KLInstance* inst, int field, int item);
// Refills the eight input popups with the numbers of the current inputs.
void Switcher_FillInputPopups(KLInstance* inst);
int Crumble_Init(KLInstance* inst);
KLPicture* Crumble_RenderVideo(KLInstance* inst);
// Draws Crumble's particles (and what is left of the foreground in place)
// into out; 1 done, 0 failed or cancelled.
int Crumble_Run(KLInstance* inst, KLPicture* out, KLPicture* fg, KLPicture* mask, double segment, float size, int steps,
                int seed);
int MotionBlur_Init(KLInstance* inst);
KLPicture* MotionBlur_RenderVideo(KLInstance* inst);
// Adds one frame to Motion Blur's sums (width x height records, 32-bit);
// manual gives every frame weight 1, plain leaves colours unweighted by alpha.
// Motion Blur adds the steps that repeat one input picture once, through
// tables (the default); MotionBlurMergeRuns(false) adds every step on its
// own, the reference the merged runs must match byte for byte. Returns the
// setting before; for checks and benchmarks.
bool MotionBlurMergeRuns(bool on);
void MotionBlur_Accumulate(void* buffer, const KLPicture* pic, int width, int height, float weight, int manual,
                           int plain);

// ---------------------------------------------------------------------------
// Compositing routines other effects reuse
// The media sources (Media Source, Video Source, Audio Source).
int MediaSource_Init(KLInstance* inst);
int VideoSource_Init(KLInstance* inst);
int AudioSource_Init(KLInstance* inst);
int MediaSource_Probe(KLInstance* inst, KLMedia* media);
int VideoSource_Probe(KLInstance* inst, KLMedia* media);
int AudioSource_Probe(KLInstance* inst, KLMedia* media);
int MediaSource_InitByMedia(KLInstance* inst, KLMedia* media);
int VideoSource_InitByMedia(KLInstance* inst, KLMedia* media);
int AudioSource_InitByMedia(KLInstance* inst, KLMedia* media);
int Source_Trim(KLInstance* inst, int apply, double* start, double* in, double* out, double* end);
int MediaSource_DialogOpen(KLInstance* inst);
int AudioSource_DialogOpen(KLInstance* inst);
int Source_DialogItemEdit(KLInstance* inst, int field, int item);
void Source_DeleteUserData(KLInstance* inst, void* userData);
KLPicture* MediaSource_RenderVideo(KLInstance* inst);
int VideoSource_RenderVideoRT(KLInstance* inst);
KLSound* MediaSource_RenderAudio(KLInstance* inst);
KLSound* AudioSource_RenderAudio(KLInstance* inst);

// Blends two pictures of any size and place into the union of their
// rectangles; weight is the second picture's share.
KLPicture* MixPictures(const KLPicture* a, const KLPicture* b, float weight, KLInstance* inst);

// Opacity sources, methods and blending modes of the Overlay family, by the
// values of their selector items.
enum BlendSource { kSourceRed, kSourceGreen, kSourceBlue, kSourceAlpha, kSourceIntensity, kSourceOpaque };
enum BlendMethod { kMethodNormal, kMethodPremultiplied, kMethodInverted, kMethodMax, kMethodMin, kMethodProduct };
enum BlendMode {
  kModeNormal,
  kModeMultiply,
  kModeScreen,
  kModeLighten,
  kModeDarken,
  kModeDifference,
  kModeTest6,
  kModeCombine,
  kModeHeavy,
  kModeSubScreen,
  kModeTest7,
  kModeOverlay
};

// Lays fg over bg into out, which is written with bg's row length at bg's
// offsets (out must be at least bg's size); the matte's channel chosen by
// source gives each pixel's opacity. Null when the render was cancelled or a
// picture cannot be composed (the call's error then says why).
KLPicture* BlendCompose(const KLPicture* bg, const KLPicture* fg, const KLPicture* matte, float opacity,
                        int source, int method, int mode, KLInstance* inst, KLPicture* out);
// How BlendCompose and PasterCompose work: the plain per-pixel form (the
// reference the others must match byte for byte), the one-pass form for
// pictures that share one rectangle, that form in 256-bit vector
// instructions, and in the widest the processor has (the default). Sets the
// form for every later call and returns the one before; for checks and
// benchmarks.
enum ComposeForm { kComposePlain, kComposeOnePass, kComposeVector256, kComposeVector };
int BlendComposeForm(int form);
// One colour channel of a blending mode: b the background's, f the
// foreground's; sb and sf their pixels' colour spreads (max - min of blue,
// green, red), which only Test6 reads.
int BlendChannel(int mode, int b, int f, int sb, int sf);
// The same into a new picture of bg's size and place; pixels that end fully
// transparent keep bg's colour exactly.
KLPicture* PasterCompose(const KLPicture* bg, const KLPicture* fg, const KLPicture* mask, float opacity,
                         int source, int method, int mode, KLInstance* inst);

// Keys the blue (green) areas of keyed out and lays the rest over dest, which
// holds the background on entry. 1 done, 0 failed or cancelled.
int ScreenKeyBlue(KLInstance* inst, KLPicture* dest, const KLPicture* keyed, float delta1, float delta2,
                  float opacity, float shrink, float noise, float aspect);
int ScreenKeyGreen(KLInstance* inst, KLPicture* dest, const KLPicture* keyed, float delta1, float delta2,
                   float opacity, float shrink, float noise, float aspect);

// Lays keyed over bg (or over transparent black) where its colour is far
// enough from key (blue in bits 0-7, green 8-15, red 16-23); opacity ramps
// from a1 at distance t1 to a2 at t2 (0-255 each).
KLPicture* ColorKeyPictures(KLInstance* inst, const KLPicture* bg, const KLPicture* keyed, uint32_t key, int t1,
                            int a1, int t2, int a2);

// Grow (radius > 0) or shrink (radius < 0) the opaque area of the alpha by
// radius pixels across, radius / pixel aspect down, with three kernel shapes.
KLPicture* AlphaMorphSmooth(KLInstance* inst, const KLPicture* pic, double radius, double pixelAspect);
KLPicture* AlphaMorphSteep(KLInstance* inst, const KLPicture* pic, double radius, double pixelAspect);
KLPicture* AlphaMorphHalo(KLInstance* inst, const KLPicture* pic, double radius, double pixelAspect);
// The three morphs work by distance per alpha value where the kernel allows
// (the default); AlphaMorphByLevels(false) makes every pixel scan the whole
// kernel window instead, the reference the distance form must match byte
// for byte. Returns the setting before; for checks and benchmarks.
bool AlphaMorphByLevels(bool on);

// The Keyer's pieces: the hue of a colour on a scale of 1530 steps (red 0,
// yellow 255, green 510, cyan 765, blue 1020, magenta 1275), the mask of the
// enabled keys as a copy of bg carrying it in its alpha, and the foreground
// laid over that copy through the mask.
int KeyHue(int red, int green, int blue);
KLPicture* KeyerMask(KLInstance* inst, const KLPicture* bg, const KLPicture* fg, uint32_t key);
int KeyerComposite(KLInstance* inst, KLPicture* result, const KLPicture* fg);

// ---------------------------------------------------------------------------
// Generators and filters of one picture

// The unnormalised two-dimensional transform X(u, v) = sum x(p, q) *
// exp(-2 pi i (u p + v q) / n), in place on n x n complex values (real,
// imaginary), row-major; n a power of two.
void CloudsTransform(float* data, int n);

// Colour correction of a picture at a parameter time; a new picture of its
// size and place, or null.
KLPicture* RecolorPicture(const KLPicture* pic, double time, KLInstance* inst);
// Hue, lightness and saturation on byte scales (hue 0-255 around the circle).
void RgbToHls255(int red, int green, int blue, uint8_t& hue, uint8_t& lightness, uint8_t& saturation);
void HlsToRgb255(int hue, int lightness, int saturation, uint8_t& red, uint8_t& green, uint8_t& blue);

// Copies of the picture along a segment of length pixels at angle radians,
// steps samples one pixel apart, combined by method (Spread's selector).
KLPicture* SpreadPicture(const KLPicture* pic, double length, double angle, int64_t steps, int method,
                         KLInstance* inst);

// Replaces the combed pixels of a 32-bit picture of width x height in out;
// in and out do not overlap.
int CombDeinterlace(uint8_t* out, const uint8_t* in, int width, int height, int threshold, int edge,
                    bool blending);
// Stretches one field of in (method 0 the odd memory rows, else the even
// ones) to the full height of out through the host's scaler.
int FieldScale(KLInstance* inst, uint32_t* out, const uint32_t* in, int width, int height, int method);

// ---------------------------------------------------------------------------
// Raster helpers (32-bit plane only)

// Outline of a geometry as the polygon filler collects it.
struct FillSegment;
struct FillLine;
struct OutlineLists {
  FillSegment* rowSegments;
  FillSegment* columnSegments;
  FillLine* rows;
  FillLine* columns;
  double offsetX;
  double offsetY;
};

// Polygon filler pieces: edge collector (the GeoGetCurves callback), crossing
// lines, and their release.
int FillerEdgeCollect(void* lists, const double* p0, const double* p1, const double* h0,
                      const double* h1);
int FillerBuildCrossings(OutlineLists* lists, KLPicture* pic, uint32_t colour, KLInstance* inst);
int FillerIntersectRow(FillLine* line, double t0, double t1, const FillSegment* seg);
int FillerIntersectColumn(FillLine* line, double t0, double t1, const FillSegment* seg);
void FillerRelease(OutlineLists* lists);

// Smallest error buffer GeoFillPicture writes into.
constexpr int kGeoErrorSize = 28;

int GeoFillPicture(KLInstance* inst, char* error, KLPicture* pic, void* geo, double time,
                   uint32_t colour);
int GeoPointInside(KLInstance* inst, void* geo, double x, double y, double time);
int FillText(OutlineLists* lists, KLPicture* pic, uint32_t colour, KLInstance* inst);
KLPicture* BlurFiller(KLInstance* inst, const KLPicture* pic, double radius);
// The tent blur's reach n (the radius rounded up, at most 100) and its
// weights for the distances 0..n, written into weight (101 entries).
int BlurWeights(double radius, int* weight);
int AlphaShrink(KLInstance* inst, KLPicture* pic, float rx, float ry);
// The shrink works by distance per alpha value (the default);
// AlphaShrinkByLevels(false) makes every transparent pixel spread its cone
// instead, the reference the distance form must match byte for byte.
// Returns the setting before; for checks and benchmarks.
bool AlphaShrinkByLevels(bool on);

// ---------------------------------------------------------------------------
// Crop pieces: the source copied into the destination where they meet, with
// the alpha by mode (0 the destination's, 1 their product, 2 the source's);
// each alpha scaled by its pixel's coverage of a rectangle (x0, y0, x1, y1).
void CropCopy(KLPicture* dest, const KLPicture* src, int mode);
void MarginAlpha(KLPicture* pic, const double* rect);
void SetAlphaOpaque(KLPicture* pic);

// ---------------------------------------------------------------------------
// Perspective: a picture placed as a flat rectangle in space and drawn over
// the output through a pinhole camera centred on the output frame.

struct PerspectiveParams {
  float posX, posY, posZ;       // the picture's centre point, output pixels (z behind the screen)
  float angleX, angleY, angleZ; // radians
  float scaleX, scaleY;         // world pixels per source pixel
  float pivotX, pivotY;         // source point at the centre point
  float fov;                    // radians; raised to one degree when below
  int32_t filtering;            // 0 none, 1 2x2 smoothing, 2 maximal smoothing
  int32_t composing;            // 0 Opaque, 1 Alpha, 2 Intensity, 3 R, 4 G, 5 B
  int32_t opacity;              // 0..4096
};

// 1 when every row was drawn, 0 when the render was cancelled (the rows drawn
// so far stay). Reads the source's and writes the output's 32-bit plane.
int Perspective_Rasterize(KLInstance* inst, KLPicture* out, const KLPicture* src, PerspectiveParams* params);
// Perspective_Rasterize casts the rays of a whole row at once and each ray
// once (the default); PerspectiveRowCasts(false) casts every pixel's rays on
// their own, the reference the row form must match byte for byte. Returns
// the setting before; for checks and benchmarks.
bool PerspectiveRowCasts(bool on);
// The row form's sampling: 0 the plain per-pixel loop, 1 256-bit vector
// instructions for nearest sampling, 2 the widest the processor has, with
// 2x2 smoothing in AVX-512 too (the default; a level above what the
// processor has is lowered). Returns the level before; for checks and
// benchmarks.
int PerspectiveVectorLevel(int level);

// ---------------------------------------------------------------------------
// Drop Shadow, Aureole and Bump

int DropShadowKL2_Init(KLInstance* inst);
KLPicture* DropShadowKL2_RenderVideo(KLInstance* inst);
int DropShadowTR_Init(KLInstance* inst);
int DropShadowTR_RenderVideoRT(KLInstance* inst);
int Aureole_Init(KLInstance* inst);
KLPicture* Aureole_RenderVideo(KLInstance* inst);
int Bump_Init(KLInstance* inst);
KLPicture* Bump_RenderVideo(KLInstance* inst);

// Paints a shadow of one channel of a picture (channel 0 alpha, 1 intensity,
// 2-4 red, green, blue, other values opaque; source 0 the foreground, 1 the
// shadow picture, 2 the base) shifted by offset pixels at angle radians over
// base, then lays the foreground on. Draws into output, or into a copy of
// base when output is null; colour is blue, green, red in bits 0-23.
KLPicture* DropShadowCompose(const KLPicture* base, const KLPicture* foreground, const KLPicture* shadow,
                             float shadowOpacity, float foregroundOpacity, float offset, float angle, int channel,
                             int source, float blur, bool invert, KLInstance* inst, KLPicture* output,
                             uint32_t colour);
// The tent blur on a map of one byte per pixel; a new map (malloc) or null.
uint8_t* ShadowMapBlur(const uint8_t* map, int width, int height, float radius, KLInstance* inst);

// Aureole's soft spread of the source's alpha into the target's alpha, over
// r pixels. 1 done, 0 failed or cancelled.
int Aureole_SpreadAlpha(KLPicture* target, const KLPicture* source, float r, KLInstance* inst);

// Bump's displacements of source into target's colours by the relief in
// target's alpha; k is 1 - Displacement. 1 done, 0 failed.
int Bump_DisplaceNormalized(KLPicture* target, const KLPicture* source, float k, KLInstance* inst);
int Bump_DisplaceLens(KLPicture* target, const KLPicture* source, float k, KLInstance* inst);
int Bump_DisplaceRefraction(KLPicture* target, const KLPicture* source, float k, KLInstance* inst);

// ---------------------------------------------------------------------------
// Geometry shading: Draw Geometry, Dotted Shape and Lightning

int DrawGeometry_Init(KLInstance* inst);
KLPicture* DrawGeometry_RenderVideo(KLInstance* inst);
int DottedShape_Init(KLInstance* inst);
KLPicture* DottedShape_RenderVideo(KLInstance* inst);
int Lightning_Init(KLInstance* inst);
KLPicture* Lightning_RenderVideo(KLInstance* inst);

// One cubic segment of an outline, in frame pixels (y down). The handle form
// keeps the handles H0, H1 relative to their end points (control points P0,
// P0 + H0, P3 + H1, P3); the tangent form keeps 3 H0 and 3 H1.
struct CurveSegment {
  float y0, y3, x0, x3;
  float hx0, hx1, hy0, hy1;
};
static_assert(sizeof(CurveSegment) == 32);

// A point at an arc length: position and direction, clockwise from up.
struct CurvePoint {
  float x, y, angle;
};

// GeoGetCurves callbacks. The counter adds 1 to an int per segment; the
// collectors append to a list and ignore segments beyond its capacity, since
// the outline may change between the counting and the collecting pass.
struct CurveList {
  CurveSegment* segments;
  int count;
  int capacity;
};
int CountCurvesCallback(void* counter, const double* p0, const double* p1, const double* h0, const double* h1);
int DottedShape_CurveCallback(void* list, const double* p0, const double* p1, const double* h0, const double* h1);
int DrawGeometry_CurveCallback(void* list, const double* p0, const double* p1, const double* h0, const double* h1);
// Counting when the list has no array, else collecting (handle form).
int Lightning_CurveCallback(void* list, const double* p0, const double* p1, const double* h0, const double* h1);

// Evaluation of one segment at u (tangent: the segment is in tangent form).
void BezierPoint(const CurveSegment& seg, double u, double& x, double& y, bool tangent = false);
void BezierDerivative(const CurveSegment& seg, double u, double& dx, double& dy, bool tangent = false);
// The direction of (dx, dy) as an angle clockwise from up, 0 .. 2 pi.
float DirectionAngle(double dx, double dy);

double BezierArcLength(const CurveSegment& seg, double u0, double u1, bool tangent = false);
double BezierTotalLength(const CurveSegment* segs, int n, bool tangent = false);
// The point at arc length s from the start of the list; n at least 1.
int BezierPointAtLength(const CurveSegment* segs, int n, double s, CurvePoint* out);

// The two-pass collection of a geometry's outline at a time: the list (from
// malloc) and its count, or 0 with the call's error set.
int CollectCurves(KLInstance* inst, void* geo, double time, bool tangent, CurveList* list);

// A quad of four corners (x, y): edges P0P1, P1P2, P3P2 and P0P3.
// QuadRowSpan: where the scan line y meets the quad (1), or 0.
int QuadRowSpan(const float* quad, float y, float* xmin, float* xmax);
// Where (x, y) lies in the quad: u across P0P1 .. P3P2, v across P0P3 ..
// P1P2, and the distance to the nearest edge.
void QuadLocate(const float* quad, float x, float y, float* u, float* v, float* dmin);
// The same in double precision (dmin may be null).
void QuadLocate(const float* quad, double x, double y, double* u, double* v, double* dmin);

// ---------------------------------------------------------------------------
// Random numbers with the old C library contract: 0 .. 32767, one state per
// thread, seeded with 1 until KLSrand is called.

void KLSrand(unsigned seed);
int KLRand();
constexpr int KL_RAND_MAX = 32767;

// ---------------------------------------------------------------------------
// ScatterEx particle system: declaration, defaults and sprite drawers. Each
// drawer blends one particle into a 32-bit picture (colour bytes blue, green,
// red; a is the pixel aspect) and returns 1.

int ScatterEx_Declare(KLInstance* inst);
int ScatterEx_Init(KLInstance* inst);
KLPicture* ScatterEx_RenderVideo(KLInstance* inst);
int ScatterEx_DrawSpot(KLPicture* pic, float x, float y, float r, float opacity, float a, const uint8_t* colour);
int ScatterEx_DrawRays(KLPicture* pic, float x, float y, float r, float opacity, float angle, float a, int rays,
                       const uint8_t* colour, float phase);
int ScatterEx_DrawRaysHalo(KLPicture* pic, float x, float y, float r, float opacity, float angle, float a, int rays,
                           const uint8_t* colour, float phase);
int ScatterEx_DrawSphere(KLPicture* pic, float x, float y, float r, float opacity, float angle, float elevation,
                         float ambient, float diffuse, float specular, float power, float a, const uint8_t* colour);
int ScatterEx_DrawBubble(KLPicture* pic, float x, float y, float r, float opacity, float angle, float elevation,
                         float ambient, float diffuse, float specular, float power, float a, const uint8_t* colour);
int ScatterEx_DrawPicture(KLPicture* pic, const KLPicture* source, float x, float y, float size, float opacity,
                          float angle, float a);
// Reflects the picture it is drawn on; 0 (nothing drawn) when its buffer
// cannot be had.
int ScatterEx_DrawMirrorSphere(KLPicture* pic, float x, float y, float r, float opacity, float angle, float elevation,
                               float ambient, float diffuse, float specular, float power, float a,
                               const uint8_t* colour);
// Picks a pixel of the rectangle x0..x1 x y0..y1 (inclusive) with a chance
// close to its share of the rectangle's alpha; r is a draw 0..32767. Returns
// the rectangle's total alpha.
int ScatterEx_PickByAlpha(const KLPicture* mask, int x0, int y0, int x1, int y1, int* x, int* y, int r);
