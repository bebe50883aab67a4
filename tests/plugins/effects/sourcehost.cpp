/*
 * Fakes the host services and the input formats that the media source tests run on. A format
 * registered by testFormat is found again through the "format" text of a media; its callbacks log
 * their requests and give pictures or sound whose values encode the frame number or the media
 * time. The SourceHost constructor fills the service table with static functions that reach the
 * live host through SourceHost::now, so hosts must not overlap. Formats live in a process-wide map
 * instead, so their counters and switches carry over from one host to the next until reset.
 */
#include "sourcehost.h"

#include "core/klpicture.h"
#include "core/klthreadprio.h"

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

SourceHost* SourceHost::now = nullptr;

// The hook installed here refers to locals of this function, so the thread is joined and the hook
// removed before returning. If `held` never reaches a decode of `fmt`, the wait for `inside` does
// not end.
void whileADecodeIsHeld(TestFormat& fmt, const std::function<void()>& held, const std::function<void()>& meanwhile)
{
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, go = false;
  fmt.inDecode = [&] {
    std::unique_lock<std::mutex> lock(m);
    // Only the first decode is held. Later ones, such as those `meanwhile` makes, return at once;
    // they can take the lock because the wait below releases it.
    if (inside) return;
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
  };
  std::thread builder([&] {
    KLThreadLowPriority();
    held();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return inside; });
  }
  meanwhile();
  {
    std::lock_guard<std::mutex> lock(m);
    go = true;
  }
  cv.notify_all();
  builder.join();
  fmt.inDecode = nullptr;
}

namespace {

// Map nodes do not move when others are added, so the TestFormat pointers kept in handles and the
// references given to tests stay valid.
std::map<std::string, TestFormat>& formats()
{
  static std::map<std::string, TestFormat> f;
  return f;
}

// One exists per successful open, and the close callback deletes it, so a frame handed over is
// readable only until then.
struct Handle {
  TestFormat* format;
  uint8_t compressed[64] = {}; // the frame a hand-over points at
};

// Hands the handle's frame over as a format does when the saver's tag
// matches its own kind.
bool handOver(KLInstance* inst, Handle* h)
{
  // On false the caller goes on to make a picture; on true it reports that it has none.
  if (!h->format->handOver) return false;
  inst->PassThrough.Frame = h->compressed;
  return true;
}

TestFormat* formatOf(KLMedia* media)
{
  auto it = formats().find(media->format);
  return it == formats().end() ? nullptr : &it->second;
}

// The small addition keeps a product that lands just under a whole number from losing a frame:
// 0.29 s at rate 100 computes as 28.999..., and still gives 29.
int64_t frameOf(double t, uint32_t rate) { return int64_t(std::trunc(double(rate) * t + 0.0001)); }

int probe(KLInstance*, KLMedia* media) { return formatOf(media) != nullptr; }

void* videoOpen(KLInstance*, KLMedia* media)
{
  TestFormat* f = formatOf(media);
  if (!f) return nullptr;
  // Counted before the failure switch, so a failed open raises `opens` with no matching close.
  ++f->opens;
  return f->failOpen ? nullptr : new Handle{f};
}

void fill(uint8_t* px, int w, int h, int n)
{
  for (int y = 0; y < h; ++y) std::memset(px + size_t(y) * w * 4, frameByte(n, y), size_t(w) * 4);
}

KLPicture* videoGetFrame(KLInstance* inst, void* handle, double t)
{
  TestFormat* f = static_cast<Handle*>(handle)->format;
  // The hook runs before anything is logged, so a decode held here does not touch the lists while
  // another thread's decodes append to them.
  if (f->inDecode) f->inDecode();
  f->frameTimes.push_back(t);
  // The time is already logged, so requests for missing frames show up too. With tb 25, 0.08 s is
  // frame 2, and 0.0267 s (0.67 of a frame) is frame 0.
  const int n = int(std::floor(t * f->tb + 0.001));
  if (f->missing.count(n)) return nullptr;
  if (handOver(inst, static_cast<Handle*>(handle))) return nullptr;
  KLPicture* p = inst->Services->KLPicNew(f->width, f->height);
  if (p) fill(p->Pixels32, f->width, f->height, n);
  return p;
}

int videoGetFrameBuf(KLInstance* inst, void* handle, double t, uint32_t* pixels, int width, int height, int)
{
  TestFormat* f = static_cast<Handle*>(handle)->format;
  if (f->inDecode) f->inDecode();
  f->bufTimes.push_back(t);
  const int n = int(std::floor(t * f->tb + 0.001));
  if (f->missing.count(n)) return 0;
  if (handOver(inst, static_cast<Handle*>(handle))) return 0;
  // Fills the size the caller asks for, not the format's own, with rows packed at width * 4 bytes.
  fill(reinterpret_cast<uint8_t*>(pixels), width, height, n);
  return 1;
}

void videoClose(KLInstance*, void* handle)
{
  auto* h = static_cast<Handle*>(handle);
  ++h->format->closes;
  delete h;
}

void* audioOpen(KLInstance*, KLMedia* media)
{
  TestFormat* f = formatOf(media);
  if (!f) return nullptr;
  ++f->audioOpens;
  return f->failOpen ? nullptr : new Handle{f};
}

KLSound* audioGetSegment(KLInstance* inst, void* handle, double from, double to)
{
  TestFormat* f = static_cast<Handle*>(handle)->format;
  if (f->inDecode) f->inDecode();
  // With a limit of 2, two segments succeed and the third call fails. Failed calls are not logged,
  // so the format keeps failing until `segments` is cleared.
  if (f->failSegmentsAfter >= 0 && int(f->segments.size()) >= f->failSegmentsAfter) return nullptr;
  f->segments.push_back({from, to});
  // Every sample carries its own media time.
  KLSound* s = testSound(from, to, inst->SampleRate, inst->Channels);
  const int64_t first = frameOf(from, inst->SampleRate);
  // From 0.5 s at rate 48000, `first` is 24000 and the first sample is 0.5 in every channel.
  for (uint32_t k = 0; k < s->Frames; ++k)
    for (int c = 0; c < s->Channels; ++c) s->Samples[k * s->Channels + c] = float(double(first + k) / inst->SampleRate);
  return s;
}

void audioClose(KLInstance*, void* handle)
{
  auto* h = static_cast<Handle*>(handle);
  ++h->format->audioCloses;
  delete h;
}

SourceHost& host() { return *SourceHost::now; }

struct Services {
  static int mediaProp(KLInstance*, KLMedia* m, int stream, int set, const char* key, char* text, double* real,
                       int32_t* integer)
  {
    return m ? KLMediaAttr(m, stream, set, key, text, real, integer) : 0;
  }
  static int formatProp(KLInstance*, KLInputFormatEntry* e, const char* key, char* text, KLInputFormatEntry** found,
                        intptr_t* value)
  {
    return KLInputFormatAttr(e, key, text, found, value);
  }
  static KLMedia* getMedia(KLInstance*, int fn, int)
  {
    auto it = host().media.find(fn);
    return it == host().media.end() ? nullptr : it->second;
  }
  static int setMedia(KLInstance*, int fn, int, KLMedia* m)
  {
    // Only logged: getMedia reads `media`, which this leaves as it was.
    host().mediaSets.push_back({fn, m});
    return 1;
  }
  static int32_t setLong(KLInstance*, int fn, int, int32_t v)
  {
    host().longSets.push_back({fn, v});
    return 1;
  }
  static int userSet(KLInstance* inst, intptr_t v)
  {
    // Keyed by the clip of the instance passed in, so a copied instance keeps its own clip when
    // the host's moves on.
    host().userValues[inst->CallContext.Clip] = v;
    return 1;
  }
  static intptr_t userGet(KLInstance* inst) { return host().userValues[inst->CallContext.Clip]; }
  static int getError(KLInstance*, char*, int)
  {
    // The length includes the terminator: "No video data" gives 14. No error and an empty one both
    // give 0.
    return host().error && !host().error->empty() ? int(host().error->size() + 1) : 0;
  }
  static void enable(KLInstance*, int fn, int, int flag) { host().controls.push_back({fn, "enable", flag}); }
  static void show(KLInstance*, int fn, int, int flag) { host().controls.push_back({fn, "show", flag}); }
  static KLPicture* scaleInto(KLPicture* t, KLPicture* s, int, int, int mode, uint32_t)
  {
    host().scaleModes.push_back(mode);
    // Nearest pixel over the whole of both pictures: from width 8 to 16, target x 5 reads source x
    // 2.
    for (int y = 0; y < t->Height; ++y)
      for (int x = 0; x < t->Width; ++x)
        std::memcpy(px(t, x, y), px(s, x * s->Width / t->Width, y * s->Height / t->Height), 4);
    return t;
  }
  static void pixelsScale(const uint32_t* s, int sp, int sw, int sh, uint32_t* t, int tp, int tw, int th, int)
  {
    host().pixelScales.push_back(sh);
    // The pitches count pixels, not bytes. From 2 rows to 5, target rows 0 to 2 read source row 0,
    // and rows 3 and 4 read row 1.
    for (int y = 0; y < th; ++y)
      for (int x = 0; x < tw; ++x) t[size_t(y) * tp + x] = s[size_t(y * sh / th) * sp + size_t(x * sw / tw)];
  }
  static KLPicture* deinterlace(KLPicture* t, KLPicture*, int32_t, int, int, int32_t)
  {
    // The target comes back untouched; the count is the evidence of the call.
    ++host().deinterlaces;
    return t;
  }
  static KLSound* soundNew(double t0, double t1, uint32_t rate, uint32_t ch) { return testSound(t0, t1, rate, ch); }
  static int soundFree(KLSound* s)
  {
    freeSound(s);
    return 1;
  }
  static int soundPut(KLSound* d, KLSound* s, double at)
  {
    host().puts.push_back({at, s->Frames});
    // Offset of the piece within `d`, negative if it starts earlier. With T0 at 1 s, a piece put
    // at 0.5 s and rate 48000 gives -24000, so its first 24000 frames are skipped below.
    const int64_t off = frameOf(at, d->Rate) - frameOf(d->T0, d->Rate);
    for (uint32_t k = 0; k < s->Frames; ++k) {
      const int64_t i = off + k;
      if (i < 0 || i >= int64_t(d->Frames)) continue;
      // Overwrites instead of mixing. The modulo spreads a mono piece over all target channels.
      for (int c = 0; c < d->Channels; ++c) d->Samples[i * d->Channels + c] = s->Samples[k * s->Channels + c % s->Channels];
    }
    return 1;
  }
  static KLSound* renderSound(KLInstance*, void* track, double, double)
  {
    if (track != reinterpret_cast<void*>(FakeHost::kPreviousTrack)) return nullptr;
    // Given once: the caller takes the buffer over, and the next call returns null unless the test
    // sets `below` again.
    KLSound* s = host().below;
    host().below = nullptr;
    return s;
  }
};

} // namespace

// Squaring y makes a row differ from the mean of its neighbours: in frame 2, row 1 is 33 while
// rows 0 and 2 average 34, so rebuilt rows can be told from real ones. Values wrap at 256, so
// frames 0 and 16 look alike.
uint8_t frameByte(int n, int y) { return uint8_t(n * 16 + y * y); }

// `kinds` counts only on the first call for a sign; later calls return the same format with
// whatever state it holds.
TestFormat& testFormat(const char* sign, int kinds)
{
  auto it = formats().find(sign);
  if (it != formats().end()) return it->second;
  TestFormat& f = formats()[sign];
  f.sign = sign;
  KLInputFormatEntry* e = KLInputFormatNew(sign);
  KLInputFormatSetExts(e, "tst");
  e->version = 1;
  e->Probe = probe;
  e->VideoOpen = videoOpen;
  e->VideoClose = videoClose;
  if (kinds & kWithFrame) e->VideoGetFrame = videoGetFrame;
  if (kinds & kWithBuffer) e->VideoGetFrameBuf = videoGetFrameBuf;
  e->AudioOpen = audioOpen;
  e->AudioClose = audioClose;
  if (kinds & kWithSound) e->AudioGetSegment = audioGetSegment;
  KLInputFormatRegister(e);
  f.entry = e;
  return f;
}

// The caller owns the result and releases it with std::free, unless it is put into a host's
// `media`, which the host's destructor frees.
KLMedia* testMedia(const char* path, const char* sign, bool video, bool audio, double t0, double t2, int width,
                   int height, double tb)
{
  KLMedia* m = KLMediaCreate((video ? KL_STREAM_VIDEO : 0) | (audio ? KL_STREAM_AUDIO : 0));
  char text[KL_PATH_MAX];
  std::snprintf(text, sizeof text, "%s", path ? path : "");
  KLMediaAttr(m, 0, 1, "p/n.e", text, nullptr, nullptr);
  std::snprintf(text, sizeof text, "%s", sign);
  KLMediaAttr(m, 0, 1, "format", text, nullptr, nullptr);
  // The range from t0 to t2 lies inside a longer file: with t2 at 0.4 the end is 5.4.
  double v[] = {0, t2 + 5, t0, t2};
  const char* keys[] = {"start", "end", "t0", "t2"};
  for (int i = 0; i < 4; ++i) KLMediaAttr(m, 0, 1, keys[i], nullptr, &v[i], nullptr);
  if (video) {
    const int s = KLMediaFindStream(m, KL_STREAM_VIDEO);
    KLMediaAttr(m, s, 1, "timebase", nullptr, &tb, nullptr);
    int32_t w = width, h = height;
    KLMediaAttr(m, s, 1, "width", nullptr, nullptr, &w);
    KLMediaAttr(m, s, 1, "height", nullptr, nullptr, &h);
  }
  if (audio) {
    int32_t ch = 2;
    KLMediaAttr(m, KLMediaFindStream(m, KL_STREAM_AUDIO), 1, "channels", nullptr, nullptr, &ch);
  }
  return m;
}

KLSound* testSound(double t0, double t1, uint32_t rate, uint32_t channels)
{
  auto* s = static_cast<KLSound*>(std::calloc(1, sizeof(KLSound)));
  s->T0 = t0;
  s->T1 = t1;
  s->Rate = rate;
  s->Channels = uint16_t(channels);
  // Subtracting two rounded positions lets adjoining pieces meet exactly: at rate 10, 0 to 0.25 s
  // has 2 frames and 0.25 to 0.5 s has 3, together the 5 of the whole. A reversed range gives
  // none.
  const int64_t n = frameOf(t1, rate) - frameOf(t0, rate);
  s->Frames = uint32_t(n > 0 ? n : 0);
  // The extra element keeps the allocation from being zero-sized when there are no frames.
  s->Samples = static_cast<float*>(std::calloc(size_t(s->Frames) * channels + 1, sizeof(float)));
  if (SourceHost::now) SourceHost::now->sounds.insert(s);
  return s;
}

void freeSound(KLSound* s)
{
  if (!s) return;
  if (SourceHost::now && !SourceHost::now->sounds.erase(s)) SourceHost::now->faults.push_back("sound freed twice");
  std::free(s->Samples);
  std::free(s);
}

SourceHost::SourceHost(const char* hostName) : FakeHost(hostName)
{
  now = this;
  services.KLMediaProp = Services::mediaProp;
  services.KLInputFormatProp = Services::formatProp;
  services.KLParamGetMedia = Services::getMedia;
  services.KLParamSetMedia = Services::setMedia;
  services.KLParamSetLong = Services::setLong;
  services.KLUserDataSet = Services::userSet;
  services.KLUserDataGet = Services::userGet;
  services.KLGetLocalError = Services::getError;
  services.KLControlEnable = Services::enable;
  services.KLControlShow = Services::show;
  services.KLPicScaleInto = Services::scaleInto;
  services.KLPixelsScale = Services::pixelsScale;
  services.KLPicDeinterlace = Services::deinterlace;
  services.KLSoundNew = Services::soundNew;
  services.KLSoundFree = Services::soundFree;
  services.KLSoundPut = Services::soundPut;
  services.KLRenderSound = Services::renderSound;
  // The host's own address serves as the default clip key, until clip() sets another.
  inst.CallContext.Clip = this;
}

SourceHost::~SourceHost()
{
  for (auto& [field, m] : media) std::free(m);
  // Walks a copy, because freeSound erases from `sounds`. It does so through `now`, which is
  // therefore cleared last.
  for (KLSound* s : std::set<KLSound*>(sounds)) freeSound(s);
  now = nullptr;
}
