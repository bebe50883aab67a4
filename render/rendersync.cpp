// The synchronous renderer: one frame of a track chain into the caller's
// buffer, a span of sound added into the caller's samples, the inputs a
// plug-in pulls during such a render, and the effect-icon renderer.
#include "klrender_p.h"

#include "core/klcore.h"
#include "core/kleffect.h"
#include "core/klpicture.h"
#include "core/klinstance.h"
#include "host/klsvc_picsound.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

using namespace klrender;

namespace {

[[maybe_unused]] const int g_hostEntries = RegisterHostEntries();

// Nesting of RenderVideo and RenderAudio on this thread, plug-in calls
// included, so that a chain that leads back into itself ends with an error
// instead of overflowing the stack.
thread_local int t_depth = 0;

struct DepthGuard {
  DepthGuard() { ++t_depth; }
  ~DepthGuard() { --t_depth; }
  bool tooDeep() const { return t_depth > kMaxDepth; }
};

void TooDeep(KLInstance* ctx, const KLTrack* track)
{
  SetError(ctx->Context, "Render: track chain too deep (track '%s')", KLTrackName(track));
}

int RenderVideoAt(KLInstance* ctx, KLTrack* track, double t, int32_t w, int32_t h, double pa, int32_t depth,
                  double fps, bool fresh);

int RenderEffectClip(KLInstance* ctx, KLTrack* track, KLClip* clip, double t, int32_t w, int32_t h, double pa,
                     int32_t depth, double fps, bool fresh);

// Averages each d x d block of a w*d x h*d picture into one pixel of the
// w x h output, channel by channel: the full frame shrunk by its area.
void ShrinkByArea(const uint8_t* full, int32_t d, uint8_t* out, int32_t w, int32_t h)
{
  const size_t fullRow = size_t(w) * size_t(d) * 4;
  const uint32_t n = uint32_t(d * d), half = n / 2;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint32_t sum[4] = {0, 0, 0, 0};
      for (int32_t j = 0; j < d; ++j) {
        const uint8_t* p = full + (size_t(y) * d + j) * fullRow + size_t(x) * d * 4;
        for (int32_t i = 0; i < d * 4; ++i) sum[i & 3] += p[i];
      }
      uint8_t* o = out + (size_t(y) * w + x) * 4;
      for (int c = 0; c < 4; ++c) o[c] = uint8_t((sum[c] + half) / n);
    }
}

// A clip whose class cannot scale, in a scaled render: the clip and
// everything it reads render at the full size, and the result is shrunk
// into the scaled output, so it looks as it would at full size.
int RenderEffectClipUnscaled(KLInstance* ctx, KLTrack* track, KLClip* clip, double t, int32_t w, int32_t h, double pa,
                             double fps)
{
  const int32_t d = std::clamp(int32_t(std::lround(1.0 / ctx->PreviewScale)), 1, 16);
  if (int64_t(w) * d > 8191 || int64_t(h) * d > 8191) {
    SetError(ctx->Context, "%s", kTextMemory);
    return 0;
  }
  const int32_t fw = w * d, fh = h * d;
  const size_t bytes = FrameBytes(fw, fh, 32);
  void* full = FrameBufferTake(bytes);
  if (!full) {
    SetError(ctx->Context, "%s", kTextMemory);
    return 0;
  }
  KLInstance inst;
  KLInstanceInit(&inst);
  inst.CallContext.Kind = KL_CALL_VIDEO_RENDER;
  inst.Output = full;
  inst.PassThrough = ctx->PassThrough;
  // At full size, but still from the proxies the preview reads.
  inst.PreviewProxies = ctx->PreviewProxies;
  const int r = RenderEffectClip(&inst, track, clip, t, fw, fh, pa, 32, fps, true);
  if (r) ShrinkByArea(static_cast<const uint8_t*>(full), d, static_cast<uint8_t*>(ctx->Output), w, h);
  else MoveError(&inst.CallContext, ctx->Context);
  ctx->PassThrough = inst.PassThrough;
  KLInstanceRelease(&inst);
  FrameBufferGive(full, bytes);
  return r;
}

// Step 2 of RenderVideo: one effect clip into ctx's output.
int RenderEffectClip(KLInstance* ctx, KLTrack* track, KLClip* clip, double t, int32_t w, int32_t h, double pa,
                     int32_t depth, double fps, bool fresh)
{
  const KLEffectClass* cls = clip->cls;
  if (cls->noScale && depth == 32 && ctx->PreviewScale > 0 && ctx->PreviewScale < 1)
    return RenderEffectClipUnscaled(ctx, track, clip, t, w, h, pa, fps);
  const size_t bytes = FrameBytes(w, h, depth);
  KLInstance inst;
  KLInstanceInit(&inst);
  inst.Time = t;
  inst.ClipTime = (t - clip->start) / (clip->end - clip->start);
  inst.FrameRate = fps;
  inst.Width = w;
  inst.Height = h;
  inst.FrameAspect = w * pa != 0 ? h / (w * pa) : 0;
  inst.PixelAspect = pa;
  inst.Depth = depth;
  inst.Output = ctx->Output;
  inst.ClipStart = clip->start;
  inst.ClipEnd = clip->end;
  inst.CallContext.Kind = KL_CALL_VIDEO_RENDER;
  inst.CallContext.Clip = clip;
  KLInstancePreviewFrom(&inst, ctx);

  int r = 0;
  if (cls->RenderVideoFunctionRT) {
    const int n = std::min(InputCount(clip), 2);
    void* buffer[2] = {nullptr, nullptr};
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
      if (!(buffer[i] = FrameBufferTake(bytes))) {
        SetError(&inst.CallContext, "%s", kTextMemory);
        ok = false;
        break;
      }
      KLTrack* in = ResolveInput(InputTrack(clip, i), track);
      if (!in) {
        std::memset(buffer[i], 0, bytes);
        continue;
      }
      RenderSegmentRqAdd(track, t, in, t);
      inst.Output = buffer[i];
      ok = RenderVideoAt(&inst, in, t, w, h, pa, depth, fps, true) != 0;
    }
    if (ok) {
      inst.InputA = buffer[0];
      inst.InputB = buffer[1];
      inst.Output = ctx->Output;
      inst.PassThrough = ctx->PassThrough;
      ClipCallGuard own(clip, t);
      r = cls->RenderVideoFunctionRT(&inst) > 0;
    }
    for (void* b : buffer)
      if (b) FrameBufferGive(b, bytes);
  } else {
    inst.PassThrough = ctx->PassThrough;
    KLPicture* made;
    {
      ClipCallGuard own(clip, t);
      made = cls->RenderVideoFunction(&inst);
    }
    if (KLPicture* pic = made) {
      r = 1;
      if (pic->Width == w && pic->Height == h) {
        if (!Plane(pic, depth)) depth == 64 ? KLPicTo64(pic) : KLPicTo32(pic);
        if (const void* plane = Plane(pic, depth)) {
          std::memcpy(ctx->Output, plane, bytes);
        } else {
          SetError(&inst.CallContext, "%s", kTextMemory);
          r = 0;
        }
      } else if (fresh) {
        // A buffer of the engine holds nothing yet: the dropped picture
        // leaves it transparent rather than undefined.
        std::memset(ctx->Output, 0, bytes);
      }
      KLPicDestroy(pic);
    }
  }
  if (!r) MoveError(&inst.CallContext, ctx->Context);
  ctx->PassThrough = inst.PassThrough;
  KLInstanceRelease(&inst);
  return r;
}

// `fresh`: the output is a buffer of the engine whose contents are undefined.
int RenderVideoAt(KLInstance* ctx, KLTrack* track, double t, int32_t w, int32_t h, double pa, int32_t depth,
                  double fps, bool fresh)
{
  DepthGuard guard;
  if (guard.tooDeep()) {
    TooDeep(ctx, track);
    return 0;
  }
  KLClip* clip = track ? KLTrackClipAt(track, t) : nullptr;
  const bool live = clip && !clip->disabled && !track->off;
  if (live && clip->cls && (clip->cls->RenderVideoFunctionRT || clip->cls->RenderVideoFunction))
    return RenderEffectClip(ctx, track, clip, t, w, h, pa, depth, fps, fresh);
  if (live && clip->nested && clip->nested->tracks && track->content != KL_CONTENT_SOUND) {
    KLTrack* first = clip->nested->tracks;
    const double inner =
        clip->sourceStart + (clip->sourceEnd - clip->sourceStart) * (t - clip->start) / (clip->end - clip->start);
    RenderSegmentRqAdd(track, t, first, inner);
    return RenderVideoAt(ctx, first, inner, w, h, pa, depth, fps, fresh);
  }
  if (track && track->next) {
    RenderSegmentRqAdd(track, t, track->next, t);
    return RenderVideoAt(ctx, track->next, t, w, h, pa, depth, fps, fresh);
  }
  std::memset(ctx->Output, 0, FrameBytes(w, h, depth));
  return 1;
}

// ---------------------------------------------------------------------------
// Sound.

// Whole sample frames from t0 to s: offsets never split a frame, so a segment
// that starts between two sample frames keeps its channels in place.
int64_t FrameOffset(double s, double t0, int32_t rate)
{
  const double v = (s - t0) * rate + 0.000001;
  return v > 0 && std::isfinite(v) ? int64_t(v) : 0;
}

// Frames of [t0, t1] at the rate: the smaller of what KLSoundNew counts and
// (t1 - t0) x rate, so that no count overruns the caller's buffer.
int64_t FramesOf(double t0, double t1, int32_t rate)
{
  if (!(t1 > t0) || rate <= 0) return 0;
  const double a = std::trunc(rate * t1 + 0.0001) - std::trunc(rate * t0 + 0.0001);
  const double b = (t1 - t0) * rate + 0.000001;
  const double n = std::min(a, b);
  if (!std::isfinite(n) || n <= 0) return 0;
  return n > 9.0e15 ? int64_t(9.0e15) : int64_t(n);
}

// The first mixing track below: none when it is video-only.
KLTrack* MixingBelow(const KLTrack* track)
{
  for (KLTrack* u = track->next; u; u = u->next)
    if (u->kind == KL_TRACK_MIXING) return u->content == KL_CONTENT_VIDEO ? nullptr : u;
  return nullptr;
}

// Whether a filter track right above (walking up over filter tracks) has a
// clip at t: the sound there replaces what is mixed below.
bool CoveredByFilter(const KLTrack* track, double t)
{
  for (const KLTrack* u = track->prev; u && u->kind == KL_TRACK_FILTER; u = u->prev)
    if (KLTrackClipAt(u, t)) return true;
  return false;
}

int RenderAudioAt(KLInstance* ctx, KLTrack* track, double t0, double t1, int32_t rate, int32_t ch, float* out,
                  int64_t frames);

// Renders [s, e] of the track into the part of out that starts at s.
int RenderAudioSpan(KLInstance* ctx, KLTrack* track, double t0, double s, double e, int32_t rate, int32_t ch,
                    float* out, int64_t frames)
{
  const int64_t off = std::min(FrameOffset(s, t0, rate), frames);
  return RenderAudioAt(ctx, track, s, e, rate, ch, out + off * ch, frames - off);
}

int RenderAudioAt(KLInstance* ctx, KLTrack* track, double t0, double t1, int32_t rate, int32_t ch, float* out,
                  int64_t frames)
{
  DepthGuard guard;
  if (guard.tooDeep()) {
    TooDeep(ctx, track);
    return 0;
  }
  if (!track) return 1;
  KLTrack* below = track->next;
  KLTrack* mixing = MixingBelow(track);
  if (track->kind == KL_TRACK_MIXING || track->off)
    return below ? RenderAudioAt(ctx, below, t0, t1, rate, ch, out, frames) : 1;
  const bool belowPlays = below && below->content != KL_CONTENT_VIDEO;

  double p = t0;
  int r = 1;
  KLInstance inst;
  bool prepared = false;
  for (KLClip* c = track->clips; c && c->start < t1; c = c->next) {
    const bool sounds = c->cls && c->cls->RenderAudioFunction;
    if ((!sounds && !c->nested) || c->disabled || !(c->end > t0)) continue;
    if (c->start - p > kEps && belowPlays) {
      if (!(r = RenderAudioSpan(ctx, below, t0, p, c->start, rate, ch, out, frames))) return 0;
    }
    const double s0 = std::max(c->start, t0), s1 = std::min(c->end, t1);
    if (!prepared) {
      KLInstanceInit(&inst);
      inst.CallContext.Kind = KL_CALL_SOUND_RENDER;
      inst.SampleRate = uint32_t(rate);
      inst.Channels = uint32_t(ch);
      inst.FrameRate = rate;
      prepared = true;
    }
    const int64_t off = std::min(FrameOffset(s0, t0, rate), frames);
    inst.CallContext.Clip = c;
    inst.ClipStart = c->start;
    inst.ClipEnd = c->end;
    inst.SoundStart = s0;
    inst.SoundEnd = s1;
    inst.Output = out + off * ch;
    if (std::fabs(s0 - t0) <= kEps && std::fabs(s1 - t1) <= kEps && RenderRangeClearBelow(track, s0, s1))
      inst.PassThrough = ctx->PassThrough;

    KLSound* sound = nullptr;
    if (sounds) {
      sound = c->cls->RenderAudioFunction(&inst);
    } else if ((sound = klsvc::KLSoundNew(s0, s1, uint32_t(rate), uint32_t(ch)))) {
      if (KLTrack* first = c->nested->tracks) {
        const double inner =
            c->sourceStart + (c->sourceEnd - c->sourceStart) * (s0 - c->start) / (c->end - c->start);
        const int rr = RenderAudioAt(ctx, first, inner, inner + (s1 - s0), rate, ch, sound->Samples, sound->Frames);
        r *= rr;
        if (!rr) {
          klsvc::KLSoundFree(sound);
          sound = nullptr;
        }
      }
    } else {
      SetError(&inst.CallContext, "%s", kTextMemory);
    }
    ctx->PassThrough = inst.PassThrough;

    if (sound) {
      if (CoveredByFilter(track, (c->start + c->end) / 2)) {
        KLSound view{};
        view.T0 = t0;
        view.T1 = t1;
        view.Frames = uint32_t(std::min<int64_t>(frames, UINT32_MAX));
        view.Rate = uint32_t(rate);
        view.Channels = uint16_t(ch);
        view.Samples = out;
        klsvc::KLSoundPut(&view, sound, s0);
      } else {
        if (mixing) r *= RenderAudioSpan(ctx, mixing, t0, s0, s1, rate, ch, out, frames);
        const int64_t n = std::min<int64_t>(sound->Frames, frames - off);
        const int shared = std::min<int>(sound->Channels, ch);
        for (int64_t f = 0; f < n; ++f) {
          const float* src = sound->Samples + f * sound->Channels;
          float* dst = out + (off + f) * ch;
          for (int k = 0; k < shared; ++k) dst[k] += src[k];
        }
      }
      klsvc::KLSoundFree(sound);
    } else {
      r = 0;
      MoveError(&inst.CallContext, ctx->Context);
    }
    p = s1;
    KLInstanceRelease(&inst);
    if (!r) return 0;
  }
  if (t1 - p > kEps && belowPlays) r = RenderAudioSpan(ctx, below, t0, p, t1, rate, ch, out, frames);
  return r;
}

// Records a picture lent to the plug-in of ctx so that it is freed when the
// clip's call ends, growing the list as needed. False when it cannot be
// recorded.
bool RecordLent(KLCallContext* ctx, KLPicture* pic)
{
  for (int32_t i = 0; ctx->LentPictures && i < ctx->LentPictureCount; ++i)
    if (!ctx->LentPictures[i]) {
      ctx->LentPictures[i] = pic;
      return true;
    }
  const int32_t old = ctx->LentPictures ? ctx->LentPictureCount : 0;
  const int32_t cap = old ? old * 2 : 5;
  if (cap <= old) return false;
  auto* list = static_cast<KLPicture**>(std::realloc(ctx->LentPictures, sizeof(KLPicture*) * size_t(cap)));
  if (!list) return false;
  std::fill(list + old, list + cap, nullptr);
  list[old] = pic;
  ctx->LentPictures = list;
  ctx->LentPictureCount = cap;
  return true;
}

}  // namespace

int RenderVideo(KLInstance* ctx, KLTrack* track, double t, int32_t w, int32_t h, double pixelAspect, int32_t depth,
                double fps)
{
  if (!ctx || w < 0 || h < 0 || (!ctx->Output && FrameBytes(w, h, depth))) return 0;
  RenderModelLock lock;
  return RenderVideoAt(ctx, track, t, w, h, pixelAspect, depth, fps, false);
}

int RenderAudioFrames(KLInstance* ctx, KLTrack* track, double t0, double t1, int32_t rate, int32_t channels,
                      float* out, int64_t frames)
{
  if (!ctx || channels < 0 || frames < 0 || (!out && frames)) return 0;
  KLLocker lock;
  return RenderAudioAt(ctx, track, t0, t1, rate, channels, out, frames);
}

int RenderAudio(KLInstance* ctx, KLTrack* track, double t0, double t1, int32_t rate, int32_t channels, float* out)
{
  return RenderAudioFrames(ctx, track, t0, t1, rate, channels, out, FramesOf(t0, t1, rate));
}

int RenderRangeClearBelow(const KLTrack* track, double t0, double t1)
{
  if (!track) return 1;
  KLLocker lock;
  for (const KLTrack* u = track->next; u; u = u->next) {
    if (u->content == KL_CONTENT_VIDEO) continue;
    for (const KLClip* c = u->clips; c; c = c->next)
      if (c->start < t1 - kEps && c->end > t0 + kEps) return 0;
  }
  return 1;
}

KLPicture* RenderInputPicture(KLInstance* ctx, KLTrack* track, double t, int32_t w, int32_t h, double pixelAspect,
                              int32_t depth)
{
  if (!ctx || ctx->Context->Kind != KL_CALL_VIDEO_RENDER) return nullptr;
  if (ctx->Context->Request) return InputPictureForRequest(ctx, track, t, w, h, pixelAspect, depth);
  RenderModelLock lock;
  KLCallContext* cc = ctx->Context;
  KLInstance scratch;
  KLInstanceInit(&scratch);
  scratch.CallContext.Kind = KL_CALL_VIDEO_RENDER;
  KLInstancePreviewFrom(&scratch, ctx);
  KLPicture* pic = KLPicCreate(w, h, depth == 64 ? 64 : 32);
  if (!pic) {
    SetError(cc, "%s", kTextMemory);
    KLInstanceRelease(&scratch);
    return nullptr;
  }
  scratch.Output = Plane(pic, depth == 64 ? 64 : 32);

  const auto* clip = static_cast<const KLClip*>(cc->Clip);
  KLTrack* own = clip ? clip->track : nullptr;
  bool marker = false;
  KLTrack* in = ResolveInput(track, own, &marker);
  if (!in && marker) {
    SetError(cc, "No previous track for '%s' (clip '%s', frame %d)", KLTrackName(own), ShortName(clip),
             FrameNumber(t, ctx->FrameRate));
  } else if (in) {
    RenderSegmentRqAdd(own, ctx->Time, in, t);
    if (!RenderVideoAt(&scratch, in, t, w, h, pixelAspect, depth, ctx->FrameRate, true)) {
      KLPicDestroy(pic);
      MoveError(&scratch.CallContext, cc);
      KLInstanceRelease(&scratch);
      return nullptr;
    }
  }
  RecordLent(cc, pic);
  KLInstanceRelease(&scratch);
  return pic;
}

KLSound* RenderSound(KLInstance* ctx, KLTrack* track, double t0, double t1, int32_t rate, int32_t channels)
{
  if (!ctx || ctx->Context->Kind != KL_CALL_SOUND_RENDER) return nullptr;
  if (ctx->Context->Request) {
    KLSound* sound = nullptr;
    AtNormalPriorityLocked([&] {
      SoundScope scope;
      sound = SoundForRequest(ctx, track, t0, t1, rate, channels);
    });
    return sound;
  }
  KLLocker lock;
  KLCallContext* cc = ctx->Context;
  KLSound* sound = klsvc::KLSoundNew(t0, t1, uint32_t(rate), uint32_t(channels));
  if (!sound) {
    SetError(cc, "%s", kTextMemory);
    return nullptr;
  }
  const auto* clip = static_cast<const KLClip*>(cc->Clip);
  KLTrack* in = ResolveInput(track, clip ? clip->track : nullptr);
  if (!in) return sound;
  KLInstance scratch;
  KLInstanceInit(&scratch);
  scratch.CallContext.Kind = KL_CALL_SOUND_RENDER;
  if (!RenderAudioAt(&scratch, in, t0, t1, rate, channels, sound->Samples, sound->Frames)) {
    klsvc::KLSoundFree(sound);
    sound = nullptr;
    MoveError(&scratch.CallContext, cc);
  }
  KLInstanceRelease(&scratch);
  return sound;
}

// ---------------------------------------------------------------------------
// Effect icons.

namespace {

// Carries the address of a w x h 32-bit picture. A buffer field holds the
// pointer's bytes, so the address keeps its full width.
constexpr int kPicField = 0;

KLPicture* CarriedPicture(const KLClip* clip)
{
  if (!clip || !clip->cls) return nullptr;
  uintptr_t v = 0;
  int32_t size = sizeof v;
  if (!KLDataGetBuffer(&clip->cls->df, clip->values, kPicField, 0, &v, &size) || size != sizeof v) return nullptr;
  return reinterpret_cast<KLPicture*>(v);
}

// Real-time callback of the internal effect: the carried picture, as it is.
int CopyCarried(KLInstance* inst)
{
  const KLPicture* pic = CarriedPicture(static_cast<const KLClip*>(inst->Context->Clip));
  if (pic && pic->Pixels32 && pic->Width == inst->Width && pic->Height == inst->Height)
    std::memcpy(inst->Output, pic->Pixels32, FrameBytes(inst->Width, inst->Height, 32));
  return 1;
}

// A clip of the internal class carrying the picture, on the track over [0, 2].
bool PlaceCarrier(KLEffectClass* cls, KLTrack* track, KLPicture* pic)
{
  KLClip* c = KLClipNew(cls, track, 0, 1.0);
  if (!c) return false;
  const uintptr_t v = reinterpret_cast<uintptr_t>(pic);
  if (!KLDataSetBuffer(&cls->df, c->values, kPicField, 0, &v, sizeof v) || !KLTrackPlaceClip(c, track, 0, 2.0)) {
    KLClipFree(c);
    return false;
  }
  return true;
}

// Whether the class is one of the registry's, which are never freed: a copy
// of its clip may be rendered while the model changes. Model lock held.
bool RegisteredClass(const KLEffectClass* cls)
{
  for (const KLEffectClass* e = KLEffectFirst(); e; e = e->next)
    if (e == cls) return true;
  return false;
}

}  // namespace

int KLRenderClip(KLClip* clip, KLPicture** out, int32_t count, int32_t w, int32_t h, KLPicture* inputA,
                 KLPicture* inputB)
{
  if (!clip || !out || count <= 0) return 0;
  KLEffectClass cls{};
  cls.Name = const_cast<char*>("RenderClip internal effect");
  cls.Sign = const_cast<char*>("KLRenderClip callback");
  cls.RenderVideoFunctionRT = CopyCarried;
  if (KLDataFormAddField(&cls.df, KLDF_BUFFER, "PicPtr", 1) < 0) return 0;

  // The model lock is held to copy the clip and to build and free the
  // project the copy is rendered in, never across the plug-in's calls: the
  // browser's icon thread renders animated icons through here, and the GUI
  // must not wait for them.
  KLLock();
  int result = 0;
  KLProject* project = KLProjectNew();
  KLTrack* t1 = KLProjectAddTrack(project);
  KLTrack* t2 = KLProjectAddTrack(project);
  KLTrack* t3 = KLProjectAddTrack(project);
  KLClip* copy = nullptr;
  if (t1 && t2 && t3 && (!inputA || PlaceCarrier(&cls, t1, inputA)) && (!inputB || PlaceCarrier(&cls, t2, inputB)) &&
      (copy = KLClipCopy(clip, 1)) && !KLTrackPlaceClip(copy, t3, 0, 1.00002)) {
    KLClipFree(copy);  // not on the project, so the project would not free it
    copy = nullptr;
  }
  if (copy) {
    if (void** slot = copy->cls ? KLDataBlockInputSlot(&copy->cls->df, copy->values, 0) : nullptr) *slot = t1;
    if (void** slot = copy->cls ? KLDataBlockInputSlot(&copy->cls->df, copy->values, 1) : nullptr) *slot = t2;
    // What the render walks is the project of this call alone: the copy,
    // whose class outlives it, and the carriers. A group that shares its
    // project with the model, or a class that may go with a project, is
    // rendered under the lock as before.
    const KLEffectClass* own = copy->cls;
    const bool alone = own && (own->RenderVideoFunctionRT || own->RenderVideoFunction) &&
                       !(copy->nested && copy->linked) && RegisteredClass(own);
    KLInstance inst;
    KLInstanceInit(&inst);
    inst.CallContext.Kind = KL_CALL_VIDEO_RENDER;
    inst.CallContext.Clip = clip;
    inst.Width = w;
    inst.Height = h;
    inst.FrameAspect = 0.75;
    inst.PixelAspect = 1.0;
    inst.Depth = 32;
    inst.FrameRate = count;
    inst.ClipStart = 0.0;
    inst.ClipEnd = 1.0;
    if (alone) KLUnlock();
    result = 1;
    for (int32_t i = 0; i < count; ++i) {
      const double t = double(i) / count;
      inst.Time = inst.ClipTime = t;
      if (!(out[i] = KLPicCreate(w, h, 32))) {
        result = 0;
        break;
      }
      inst.Output = out[i]->Pixels32;
      RenderVideoAt(&inst, t3, t, w, h, 1.0, 32, count, false);
    }
    if (alone) KLLock();
    KLInstanceRelease(&inst);
  }
  KLProjectFree(project);
  KLUnlock();
  KLDataFormClear(&cls.df);
  return result;
}
