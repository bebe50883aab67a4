// Motion Blur: mixes the input frames of a segment of the clip into one
// picture. The render can stop when an input frame is not ready yet and go on
// at the next call for the same request; its partial sums wait in a job that
// the request's keep value names.
#include "effects.h"
#include "klparams.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace {

#include "icons/motionblur.xpm"

enum { kInput, kFrom, kTo, kOpacityBy, kOpacityRatio, kStepsBy, kConstant, kPremultiply };
enum { kByFrames, kByFields, kByStepsValue, kConstantValue };

struct MotionBlurLabels {
  const char* description;
  const char* opacityBy[2];
  const char* stepsBy[4];
  const char* noInput;
} mbLabels;

void MotionBlur_Labels()
{
  mbLabels = {"No comments",
              {"Auto", "Manual"},
              {"By Frames", "By Fields", "By Steps Value", "Constant Value"},
              "No input assigned"};
}

// Sums of one output pixel. 32 bits: more steps than a 16-bit sum holds do
// not wrap (the step count is bounded below so that they never can).
struct Sum {
  uint32_t red, green, blue, alpha, largest;
};

// Most steps one render mixes: 255 per step still fits the sums.
constexpr int64_t kMaxSteps = int64_t(1) << 24;

struct Step {
  float weight, time;
};

// Steps whose input pictures are byte for byte the same (a still, or many
// steps within one source frame): the picture waits here with the steps'
// weights and is added once, through tables of the terms the steps would
// have added one by one. The sums are integers, so the order of adding does
// not change them.
struct Run {
  std::vector<uint8_t> pixels;
  KLPicture header{};
  std::vector<float> weights; // held to 0..1 (1 for "Manual")
  int plain = 0;
};

struct Job {
  KLPicture* out = nullptr;
  Run run;
  float from = 0, to = 0, clipTime = 0;
  int frameRate = 0, width = 0, height = 0;
  int count = 0;
  Step* steps = nullptr;
  int next = 0;
  Sum* sums = nullptr;
};

// The keep value is 32 bits wide, so jobs are named by a number of the
// module; a request's callbacks run one at a time, but several requests run
// on several threads at once.
std::mutex jobsLock;
std::map<int32_t, Job*> jobs;
int32_t lastJobId = 0;

int32_t jobAdd(Job* job)
{
  std::lock_guard<std::mutex> lock(jobsLock);
  do {
    lastJobId = lastJobId == INT32_MAX ? 1 : lastJobId + 1;
  } while (jobs.count(lastJobId));
  jobs[lastJobId] = job;
  return lastJobId;
}

Job* jobFind(int32_t id)
{
  std::lock_guard<std::mutex> lock(jobsLock);
  auto it = jobs.find(id);
  return it == jobs.end() ? nullptr : it->second;
}

// Ends the request's job: frees what it holds (the output picture too unless
// it is handed over) and clears the keep value.
void jobEnd(KLInstance* inst, int32_t id, Job* job, bool keepPicture)
{
  const KLHostServices* s = inst->Services;
  {
    std::lock_guard<std::mutex> lock(jobsLock);
    jobs.erase(id);
  }
  s->KLRequestKeepSet(inst, 0);
  if (!keepPicture && job->out) s->KLPicFree(job->out);
  std::free(job->sums);
  std::free(job->steps);
  delete job;
}

// Step count and times of the segment [tFrom, tTo] of the clip.
void planSteps(KLInstance* inst, Job* job, float& ta, float& tb, int64_t& n)
{
  const KLHostServices* s = inst->Services;
  const int stepsBy = s->KLParamGetLong(inst, kStepsBy, 0);
  const int fr = job->frameRate;
  const double F = stepsBy == kByFrames ? fr : 2.0 * fr;
  const double s0 = inst->ClipStart, e0 = inst->ClipEnd;
  const double last = F > 0 ? (std::trunc(e0 * F + 0.001) - 1) / F : e0;
  const double span = last - s0;
  const float tFrom = float(s0 + job->from * span), tTo = float(s0 + job->to * span);
  double steps = 1;
  if ((stepsBy == kByFrames || stepsBy == kByFields) && F > 0) {
    const double R = F;
    const double a = std::trunc(tFrom * R + 0.001);
    ta = float(a / R);
    if (ta < tFrom) ta = float((a + 1) / R);
    if (ta > tTo) ta = (tFrom + tTo) / 2;
    const double b = std::trunc(tTo * R + 0.001);
    tb = float(b / R);
    if (tb > tTo) tb = float((b - 1) / R);
    if (tb < ta) tb = ta;
    steps = std::trunc((double(tb) - ta) * R + 0.01) + 1;
  } else if (stepsBy == kConstantValue) {
    ta = tFrom;
    tb = tTo;
    steps = std::trunc(s->KLParamGetFloat(inst, kConstant, 0, job->clipTime));
  } else {
    // By Steps Value (and a frame rate below 1): one step per field.
    ta = tFrom;
    tb = tTo;
    steps = std::trunc((double(tTo) - tFrom) * F + 0.01);
  }
  if (!(steps >= 1)) steps = 1;
  n = int64_t(std::min(steps, double(kMaxSteps)));
}

std::atomic<bool> mergeRuns{true};

bool samePicture(const Run& run, const KLPicture* pic)
{
  const KLPicture& h = run.header;
  return mergeRuns.load(std::memory_order_relaxed) && !run.weights.empty() && pic->X == h.X && pic->Y == h.Y &&
         pic->Width == h.Width && pic->Height == h.Height &&
         (run.pixels.empty() || std::memcmp(pic->Pixels32, run.pixels.data(), run.pixels.size()) == 0);
}

// The run's steps added into the sums.
void flushRun(Run& run, Sum* sums, int width, int height)
{
  if (run.weights.empty()) return;
  KLPicture pic = run.header;
  pic.Pixels32 = run.pixels.data();
  if (run.weights.size() == 1) {
    MotionBlur_Accumulate(sums, &pic, width, height, run.weights[0], 0, run.plain);
    run.weights.clear();
    return;
  }
  // By alpha (only the premultiplied terms depend on it) and colour value:
  // the run's summed colour terms; by alpha: its summed and largest alpha.
  const int alphas = run.plain ? 1 : 256;
  std::vector<uint32_t> colour(size_t(alphas) * 256, 0), alphaSum(256, 0), largest(256, 0);
  for (float weight : run.weights) {
    if (run.plain) {
      const uint32_t k = uint32_t(weight * 4096);
      for (uint32_t v = 0; v < 256; ++v) {
        const uint32_t t = (v * k) >> 12;
        colour[v] += t;
        alphaSum[v] += t;
        largest[v] = std::max(largest[v], t);
      }
    } else {
      for (int a = 0; a < 256; ++a) {
        const uint32_t k = uint32_t(a * weight * 16.062746f), t = uint32_t(a * weight);
        uint32_t* row = colour.data() + size_t(a) * 256;
        for (uint32_t v = 0; v < 256; ++v) row[v] += (v * k) >> 12;
        alphaSum[size_t(a)] += t;
        largest[size_t(a)] = std::max(largest[size_t(a)], t);
      }
    }
  }
  const int x0 = std::max(0, int(pic.X)), x1 = std::min(width, pic.X + pic.Width);
  const int y0 = std::max(0, int(pic.Y)), y1 = std::min(height, pic.Y + pic.Height);
  for (int y = y0; y < y1; ++y) {
    const uint8_t* p = pic.Pixels32 + (size_t(y - pic.Y) * pic.Width + size_t(x0 - pic.X)) * 4;
    Sum* q = sums + size_t(y) * width + x0;
    for (int x = x0; x < x1; ++x, p += 4, ++q) {
      const uint32_t* t = colour.data() + (run.plain ? 0 : size_t(p[3]) * 256);
      q->blue += t[p[0]];
      q->green += t[p[1]];
      q->red += t[p[2]];
      q->alpha += alphaSum[p[3]];
      q->largest = std::max(q->largest, largest[p[3]]);
    }
  }
  run.weights.clear();
}

// One step's picture: into the run when it repeats the run's picture, else
// the run is added and a new one starts. False when out of memory.
bool addStep(Job* job, const KLPicture* pic, float weight, int manual, int plain)
{
  if (manual) weight = 1.0f;
  weight = float(klfx::Held(weight, 0, 1)); // a NaN adds nothing
  Run& run = job->run;
  if (run.plain == plain && samePicture(run, pic)) {
    run.weights.push_back(weight);
    return true;
  }
  flushRun(run, job->sums, job->width, job->height);
  try {
    run.pixels.assign(pic->Pixels32, pic->Pixels32 + size_t(pic->Width) * size_t(pic->Height) * 4);
    run.weights.push_back(weight);
  } catch (const std::bad_alloc&) {
    return false;
  }
  run.header = *pic;
  run.header.Pixels32 = nullptr;
  run.plain = plain;
  return true;
}

} // namespace

bool MotionBlurMergeRuns(bool on) { return mergeRuns.exchange(on); }

void MotionBlur_Accumulate(void* buffer, const KLPicture* pic, int width, int height, float weight, int manual,
                           int plain)
{
  auto* sums = static_cast<Sum*>(buffer);
  if (manual) weight = 1.0f;
  // Weights outside 0..1 would take the sums below 0 or past their bound.
  weight = float(klfx::Held(weight, 0, 1)); // a NaN adds nothing
  const int x0 = std::max(0, int(pic->X)), x1 = std::min(width, pic->X + pic->Width);
  const int y0 = std::max(0, int(pic->Y)), y1 = std::min(height, pic->Y + pic->Height);
  const uint32_t plainK = uint32_t(weight * 4096);
  for (int y = y0; y < y1; ++y) {
    const uint8_t* p = pic->Pixels32 + (size_t(y - pic->Y) * pic->Width + size_t(x0 - pic->X)) * 4;
    Sum* q = sums + size_t(y) * width + x0;
    for (int x = x0; x < x1; ++x, p += 4, ++q) {
      uint32_t k, a;
      if (plain) {
        k = plainK;
        a = (p[3] * k) >> 12;
      } else {
        k = uint32_t(p[3] * weight * 16.062746f);
        a = uint32_t(p[3] * weight);
      }
      q->blue += (p[0] * k) >> 12;
      q->green += (p[1] * k) >> 12;
      q->red += (p[2] * k) >> 12;
      q->alpha += a;
      q->largest = std::max(q->largest, a);
    }
  }
}

int MotionBlur_Declare(KLInstance* inst)
{
  if (!HostIs(inst, "Kelmora")) return 0;
  MotionBlur_Labels();
  const MotionBlurLabels& l = mbLabels;
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"MotionBlur KL2 native\";");
  ScriptPrintf(inst, "eff.Name = \"Filters/Motion Blur\";");
  ScriptPrintf(inst, "eff.Version = 2;");
  ScriptPrintf(inst, "eff.Description = (char *)" KL_PTR ";", KL_ADDR(l.description));
  ScriptPrintf(inst, "eff.Icon = KLPicFromXPM( " KL_PTR " );", KL_ADDR(motionblur_xpm));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&MotionBlur_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&MotionBlur_RenderVideo));
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Input\", \"Input\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"FloatA\", \"From\", 0.0, 1.0, \"both\", 0x0080FF );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"FloatA\", \"To\", 0.0, 1.0, \"both\", 0x00C8FF );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Selector\", \"Opacity by\" );");
  for (unsigned i = 0; i < 2; ++i)
    ScriptPrintf(inst, "DataFieldSelItemAdd( &eff.df, \"Opacity by\", \"%s\", %X );", l.opacityBy[i], i);
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"FloatA\", \"Opacity Ratio\", 0.0, 1.0, \"both\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Selector\", \"Steps by\" );");
  for (unsigned i = 0; i < 4; ++i)
    ScriptPrintf(inst, "DataFieldSelItemAdd( &eff.df, \"Steps by\", \"%s\", %X );", l.stepsBy[i], i);
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Float\", \"Constant\", 1.0, 1000.0 );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Bool\", \"Premultiply\" );");
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int MotionBlur_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  s->KLParamSetInput(inst, kInput, 0, intptr_t(s->KLPreviousTrack()));
  s->KLParamSetFloat(inst, kFrom, 0, 0.0, 0.0);
  s->KLParamSetFloat(inst, kFrom, 0, 1.0, 0.9);
  s->KLParamSetFloat(inst, kTo, 0, 0.0, 0.1);
  s->KLParamSetFloat(inst, kTo, 0, 1.0, 1.0);
  s->KLParamSetFloat(inst, kOpacityRatio, 0, 0.2, 1.0);
  s->KLParamSetFloat(inst, kConstant, 0, 0.0, 15.0);
  s->KLParamSetLong(inst, kPremultiply, 0, 1);
  return 1;
}

KLPicture* MotionBlur_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  void* input = s->KLParamGetInput(inst, kInput, 0);
  int32_t id = s->KLRequestKeepGet(inst);
  Job* job = id ? jobFind(id) : nullptr;
  if (!job) {
    if (!input) {
      s->KLSetLocalError(inst, mbLabels.noInput);
      return nullptr;
    }
    if (inst->Depth != 32) {
      s->KLSetLocalError(inst, "Unsupported pixel depth");
      return nullptr;
    }
    job = new (std::nothrow) Job;
    if (!job) {
      s->KLSetLocalError(inst, kTextMemory);
      return nullptr;
    }
    job->out = s->KLPicNew(inst->Width, inst->Height);
    if (!job->out) {
      delete job;
      s->KLSetLocalError(inst, kTextMemory);
      return nullptr;
    }
    id = jobAdd(job);
    s->KLRequestKeepSet(inst, id);

    job->frameRate = int(inst->FrameRate);
    job->clipTime = float(inst->ClipTime);
    job->width = job->out->Width;
    job->height = job->out->Height;
    // Held to their declared limits, which the host applies to all but a NaN.
    job->from = float(klfx::ReadFloat(inst, kFrom, job->clipTime, 0, 1));
    job->to = float(klfx::ReadFloat(inst, kTo, job->clipTime, 0, 1));
    if (job->to < job->from) job->to = job->from;
    float ta = 0, tb = 0;
    int64_t n = 1;
    planSteps(inst, job, ta, tb, n);
    job->count = int(n);
    job->steps = static_cast<Step*>(std::malloc(size_t(n) * sizeof(Step)));
    job->sums = job->steps ? static_cast<Sum*>(std::calloc(std::max<size_t>(size_t(job->width) * job->height, 1),
                                                           sizeof(Sum)))
                           : nullptr;
    if (!job->sums) {
      jobEnd(inst, id, job, false);
      s->KLSetLocalError(inst, kTextMemory);
      return nullptr;
    }
    if (n == 1) {
      job->steps[0] = {1.0f, (ta + tb) / 2};
    } else {
      for (int64_t i = 0; i < n; ++i) {
        const double u = double(i) / double(n - 1);
        job->steps[i] = {float(klfx::ReadFloat(inst, kOpacityRatio, u, 0, 1)), float(ta + (tb - ta) * u)};
      }
    }
    job->next = 0;
  }

  const int manual = s->KLParamGetLong(inst, kOpacityBy, 0);
  const int premultiply = s->KLParamGetLong(inst, kPremultiply, 0);
  while (job->next < job->count) {
    KLPicture* pic = s->KLRenderPic(inst, input, job->steps[job->next].time);
    if (!pic) {
      // Not ready yet: the next call for this request goes on from here.
      // An error or a cancellation ends the job.
      if (s->KLGetLocalError(inst, nullptr, 0)) jobEnd(inst, id, job, false);
      return nullptr;
    }
    if (!pic->Pixels32) {
      s->KLRenderPicFree(inst, pic);
      jobEnd(inst, id, job, false);
      s->KLSetLocalError(inst, "Unsupported pixel depth");
      return nullptr;
    }
    const bool added = addStep(job, pic, job->steps[job->next].weight, manual, !premultiply);
    s->KLRenderPicFree(inst, pic);
    if (!added) {
      jobEnd(inst, id, job, false);
      s->KLSetLocalError(inst, kTextMemory);
      return nullptr;
    }
    ++job->next;
  }
  flushRun(job->run, job->sums, job->width, job->height);

  KLPicture* out = job->out;
  const uint32_t n = uint32_t(job->count);
  for (int y = 0; y < job->height; ++y) {
    const Sum* q = job->sums + size_t(y) * job->width;
    uint8_t* o = out->Pixels32 + size_t(y) * job->width * 4;
    for (int x = 0; x < job->width; ++x, ++q, o += 4) {
      if (!q->alpha) {
        o[0] = o[1] = o[2] = o[3] = 0;
        continue;
      }
      // Colours are held to 255: keeping the low byte would turn a bright
      // colour dark.
      o[0] = uint8_t(std::min<uint64_t>(uint64_t(q->blue) * 255 / q->alpha, 255));
      o[1] = uint8_t(std::min<uint64_t>(uint64_t(q->green) * 255 / q->alpha, 255));
      o[2] = uint8_t(std::min<uint64_t>(uint64_t(q->red) * 255 / q->alpha, 255));
      o[3] = uint8_t(std::min<uint32_t>(manual ? q->largest : q->alpha / n, 255));
    }
  }
  jobEnd(inst, id, job, true);
  return out;
}
