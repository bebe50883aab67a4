// The sound of the media sources: the segment of the media's in-out range
// that a requested span needs, placed with left or right alignment and
// optional looping, and for Audio Source the master, left and right levels.
#include "sources.h"

#include <cmath>
#include <cstring>

namespace {

const char* const kNoMemory = "No memory to allocate sound buffer";

// The buffer starts empty and its last byte is forced to zero, so the comparison stops inside it
// whatever the host wrote. A format that has no sign to give counts as no match.
bool sameSign(KLInstance* inst, KLInputFormatEntry* e, const char* sign)
{
  char text[kSourceText] = "";
  if (!inst->Services->KLInputFormatProp(inst, e, "sign", text, nullptr, nullptr)) return false;
  text[kSourceText - 1] = 0;
  return std::strcmp(text, sign) == 0;
}

// Returns 0 when the host has no value for the key, so callers can cast the result to a function
// pointer and test it for null before calling it.
intptr_t callback(KLInstance* inst, KLInputFormatEntry* e, const char* key)
{
  intptr_t v = 0;
  if (!inst->Services->KLInputFormatProp(inst, e, key, nullptr, nullptr, &v)) return 0;
  return v;
}

// A null entry starts the walk at the head of the host's list, and a null result ends it.
KLInputFormatEntry* nextFormat(KLInstance* inst, KLInputFormatEntry* e)
{
  KLInputFormatEntry* next = nullptr;
  if (!inst->Services->KLInputFormatProp(inst, e, "next", nullptr, &next, nullptr)) return nullptr;
  return next;
}

// Opens the media's sound through the format that read it, else through the
// first format whose probe accepts the media.
bool openAudio(KLInstance* inst, KLMedia* media, int stream, SourceFile* file)
{
  const KLHostServices* s = inst->Services;
  char sign[kSourceText];
  SourcePropText(inst, media, stream, "format", sign);
  KLInputFormatEntry* format = nullptr;
  void* handle = nullptr;
  if (sign[0]) {
    for (KLInputFormatEntry* e = nextFormat(inst, nullptr); e; e = nextFormat(inst, e)) {
      if (!sameSign(inst, e, sign)) continue;
      if (auto open = reinterpret_cast<KLMediaOpenFunc>(callback(inst, e, "audioopen"))) {
        format = e;
        handle = open(inst, media);
      }
      // Only the first entry with the matching sign gets a try. If it has no opener, or its opener
      // fails, the probing loop below takes over.
      break;
    }
  }
  if (!handle) {
    format = nullptr;
    // The step to the next entry still runs after a successful open, so format, not e, remembers
    // which entry the handle belongs to.
    for (KLInputFormatEntry* e = nextFormat(inst, nullptr); e && !handle; e = nextFormat(inst, e)) {
      auto probe = reinterpret_cast<KLProbeFunc>(callback(inst, e, "probe"));
      if (!probe || !probe(inst, media)) continue;
      if (auto open = reinterpret_cast<KLMediaOpenFunc>(callback(inst, e, "audioopen"))) {
        format = e;
        handle = open(inst, media);
      }
    }
  }
  if (!handle) {
    SourceNoFormat(inst, media);
    return false;
  }
  // Set together with the handle and AudioClose before the check below, because SourceDone relies
  // on them to close a handle that turns out to be unusable.
  file->opened = true;
  file->handle = handle;
  file->AudioGetSegment = reinterpret_cast<KLAudioGetSegmentFunc>(callback(inst, format, "audiogetsegment"));
  file->AudioClose = reinterpret_cast<KLMediaCloseFunc>(callback(inst, format, "audioclose"));
  if (!file->AudioGetSegment) {
    s->KLSetLocalError(inst, "Bad format casting [Open, GetFrame, Close]");
    SourceDone(inst, file);
    return false;
  }
  return true;
}

// Places media pieces into the buffer; false when a piece cannot be had.
class Placer {
public:
  Placer(KLInstance* inst, const SourceFile& file, KLSound* out) : inst_(inst), file_(file), out_(out) {}

  KLSound* get(double from, double to) { return file_.AudioGetSegment(inst_, file_.handle, from, to); }
  // from and to are media seconds, at is a time on the output's own scale. The fetched piece lives
  // only for this call.
  bool put(double from, double to, double at)
  {
    KLSound* piece = get(from, to);
    if (!piece) return false;
    inst_->Services->KLSoundPut(out_, piece, at);
    inst_->Services->KLSoundFree(piece);
    return true;
  }
  void put(KLSound* piece, double at) { inst_->Services->KLSoundPut(out_, piece, at); }
  void free(KLSound* piece) { inst_->Services->KLSoundFree(piece); }

private:
  KLInstance* inst_;
  const SourceFile& file_;
  KLSound* out_;
};

// The pieces of the media over the request: q..E of the clip (clip-relative
// seconds), clip length L, media range F..G of length H.
bool place(Placer& p, int alignment, bool loop, double start, double q, double E, double L, double F, double G,
           double H)
{
  // Right alignment works backwards from the end of the request, m being the earliest time filled
  // so far. With L = E = 10, q = 2 and H = 3, the last pass goes to 7, a whole one to 4, and the
  // final 2 seconds of the media fill 2 to 4.
  if (alignment == 1) {
    const double I = std::fmod(L - E, H);
    const double J = std::fmin(H - I, E - q);
    double m = E - J;
    if (J > 0 && !p.put(G - I - J, G, start + m)) return false;
    if (loop && m > q) {
      if (m - q >= H) {
        // Fetched once and placed for each full pass, so a long loop costs one decode.
        KLSound* whole = p.get(F, G);
        if (!whole) return false;
        while (m - q >= H) {
          m -= H;
          p.put(whole, start + m);
        }
        p.free(whole);
      }
      if (m > q && !p.put(G - (m - q), G, start + q)) return false;
    }
    return true;
  }
  const double I = std::fmod(q, H);
  const double J = H - I;
  const double J1 = std::fmin(J, E - q);
  double m = q;
  if (J > 0) {
    if (!p.put(F + I, F + I + J1, start + q)) return false;
    m = q + J1;
  }
  if (loop && m < E) {
    if (E - m >= H) {
      KLSound* whole = p.get(F, G);
      if (!whole) return false;
      while (E - m >= H) {
        p.put(whole, start + m);
        m += H;
      }
      p.free(whole);
    }
    if (m < E && !p.put(F, F + (E - m), start + m)) return false;
  }
  return true;
}

// Returns a sound the caller owns, or null on failure. The parameter checks come first, while
// there is nothing to release. Then a reader is acquired or opened, the pieces are placed, and the
// reader is handed back.
KLSound* soundCore(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const SourceFields& f = sourceFields;
  const double t0 = inst->SoundStart, t1 = inst->SoundEnd;
  const double start = inst->ClipStart;
  KLMedia* media = s->KLParamGetMedia(inst, f.media, 0);
  if (!media) {
    s->KLSetLocalError(inst, "Media file not specified");
    return nullptr;
  }
  const SourceStreams st = SourceFindStreams(inst, media);
  const int type = s->KLParamGetLong(inst, f.type, 0);
  const int alignment = s->KLParamGetLong(inst, f.alignment, 0);
  const bool loop = s->KLParamGetLong(inst, f.loop, 0) != 0;
  // Type 0 plays no media: it passes on the sound of the track below, or silence of the same span
  // when there is none.
  if (type == 0) {
    if (KLSound* below = s->KLRenderSound(inst, s->KLPreviousTrack(), t0, t1)) return below;
    KLSound* silent = s->KLSoundNew(t0, t1, inst->SampleRate, inst->Channels);
    if (!silent) s->KLSetLocalError(inst, kNoMemory);
    return silent;
  }
  if (st.audio < 0) {
    s->KLSetLocalError(inst, "Media does not contain audio data");
    return nullptr;
  }
  if (alignment == 2) {
    s->KLSetLocalError(inst, "Alignment \"Fit\" does not make sense for audio");
    return nullptr;
  }
  char name[kSourceText];
  SourcePropText(inst, media, 0, "p/n.e", name);
  SourceFile file;
  // The media is opened here only when no shared reader can be had. From this point each way out
  // must go through SourceRegister or SourceDone, or the reader stays taken.
  if (!SourceAcquire(inst, name, SourceKind::Audio, &file) && !openAudio(inst, media, st.audio, &file)) return nullptr;

  KLSound* out = s->KLSoundNew(t0, t1, inst->SampleRate, inst->Channels);
  const double q = t0 - start, E = t1 - start, L = inst->ClipEnd - start;
  const double F = SourcePropReal(inst, media, st.audio, "t0"), G = SourcePropReal(inst, media, st.audio, "t2");
  // A NaN bound makes H NaN, which fails the negated comparison below and so counts as empty.
  const double H = G - F;
  // A media shorter than one sample frame (or with its out point before its
  // in point) has nothing to play: the span stays silent, and no loop runs
  // over pieces of no length.
  const bool empty = !(H > 0) || !(H * double(inst->SampleRate) >= 1.0);
  bool ok = out != nullptr;
  if (ok && !empty) {
    // Without looping, the media covers 0 to H from the left or L - H to L from the right. With L
    // = 10, H = 3 and right alignment, a request ending at 6 gives 4 > 3 and stays silent.
    const bool outside = (alignment == 0 && q > H) || (alignment == 1 && L - E > H);
    if (loop || !outside) {
      Placer p(inst, file, out);
      ok = place(p, alignment, loop, start, q, E, L, F, G, H);
    }
  }
  if (!ok) {
    // An error already set during placing is kept, since it says more than the general memory
    // message.
    if (!s->KLGetLocalError(inst, nullptr, 0)) s->KLSetLocalError(inst, kNoMemory);
    if (out) s->KLSoundFree(out);
    SourceDone(inst, &file);
    return nullptr;
  }
  // Handles opened by this render become shared here, so later renders can reuse them.
  SourceRegister(inst, name, SourceKind::Audio, &file);
  return out;
}

} // namespace

KLSound* MediaSource_RenderAudio(KLInstance* inst) { return soundCore(inst); }

// Scales the samples of soundCore in place, including those passed on from the track below when
// the type is 0.
KLSound* AudioSource_RenderAudio(KLInstance* inst)
{
  KLSound* sound = soundCore(inst);
  // Also keeps the division by n below from meeting zero frames.
  if (!sound || !sound->Frames || !sound->Samples) return sound;
  const KLHostServices* s = inst->Services;
  const SourceFields& f = sourceFields;
  const double L = inst->ClipEnd - inst->ClipStart;
  const uint32_t n = sound->Frames;
  const int ch = sound->Channels;
  // Levels are read at a fraction of the clip's length. For a 10 second clip and a request of 2 to
  // 4 seconds with 1000 frames, c0 is 0.2 and step 0.0002.
  const double c0 = (inst->SoundStart - inst->ClipStart) / L;
  const double step = ((inst->SoundEnd - inst->ClipStart) / L - c0) / n;
  float master = float(s->KLParamGetFloat(inst, f.master, 0, c0));
  float left = float(s->KLParamGetFloat(inst, f.left, 0, c0));
  float right = float(s->KLParamGetFloat(inst, f.right, 0, c0));
  float* x = sound->Samples;
  for (uint32_t i = 0; i < n; ++i, x += ch) {
    // Levels are read again every 1000 frames and held in between, which spares a host call per
    // sample. The read at frame 0 replaces the values fetched above.
    if (i % 1000 == 0) {
      const double c = c0 + i * step;
      master = float(s->KLParamGetFloat(inst, f.master, 0, c));
      if (ch == 2) {
        left = float(s->KLParamGetFloat(inst, f.left, 0, c));
        right = float(s->KLParamGetFloat(inst, f.right, 0, c));
      }
    }
    if (ch == 2) {
      x[0] *= left;
      x[1] *= right;
    }
    // Master multiplies on top of the side levels: left 0.5 with master 0.5 leaves a quarter.
    // Sounds that are not stereo get master alone.
    for (int k = 0; k < ch; ++k) x[k] *= master;
  }
  return sound;
}
