// The two sound effects: the Sine Audio Generator, a test tone (a pulse wave
// of animated frequency), and the Audio Switcher, which mixes a list of
// input tracks, each under its own level curve, under a master level.
#include "effects.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

namespace {

#include "icons/audioswitcher.xpm"
#include "icons/sinegen.xpm"

constexpr double kPi = 3.141592653589793;

int sineFrequency = 0;

struct SwitcherLabels {
  const char* noInputs;
} switcherLabels;

void SineGen_Labels() {}
void AudioSwitcher_Labels() { switcherLabels = {"No inputs"}; }

// Fields of the Audio Switcher, by their declaration order.
enum { kInputs, kAdd, kDelete, kButtons, kLevels, kMaster };

// Curve colours of the level rows, 0xRRGGBB, by row mod 8.
constexpr int32_t kLevelColours[8] = {0x008000, 0x000080, 0x00C000, 0x0000C0,
                                      0x808000, 0xC0C000, 0x00FF00, 0x0000FF};

// One level row per input entry; a changed number of entries resets them all.
void rebuildLevels(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const int n = s->KLDatasetCount(inst, kInputs);
  // Rows are matched to inputs by count alone, so an unchanged count keeps the levels already set.
  // When AudioSwitcher_DialogItemEdit replaces a deleted sole input with a new entry, the count is
  // 1 again and the old level stays.
  if (n == s->KLDatasetCount(inst, kLevels)) return;
  s->KLDatasetClear(inst, kLevels);
  const double lo = 0.0, hi = 1.0;
  for (int k = 0; k < n; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "Level %d", k);
    s->KLDatasetItemAdd(inst, kLevels, "FloatA", name, &kLevelColours[k % 8], &lo, &hi);
    // A new level starts at 0.5, so two full-scale inputs together just reach 1.0, the limit of
    // the clamp in AudioSwitcher_RenderAudio.
    s->KLParamSetFloat(inst, kLevels, k, 0.0, 0.5);
  }
  s->KLControlRebuild(inst, kLevels, -1);
}

} // namespace

int SineGen_Declare(KLInstance* inst)
{
  if (!HostIs(inst, "Kelmora")) return 0;
  SineGen_Labels();
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"AudioSineGen (KL2)\";");
  ScriptPrintf(inst, "eff.Name = \"Sources/Sine Audio Generator\";");
  ScriptPrintf(inst, "eff.Version = 3;");
  ScriptPrintf(inst, "eff.Icon = KLPicFromXPM( " KL_PTR " );", KL_ADDR(sinegen_xpm));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&SineGen_Init));
  ScriptPrintf(inst, "eff.RenderAudioFunction = " KL_PTR ";", KL_ADDR(&SineGen_RenderAudio));
  // Frequency is the one field this effect declares, so its index is 0; SineGen_Init and
  // SineGen_RenderAudio address the parameter by it.
  sineFrequency = 0;
  ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"FloatA\", \"Frequency\", \"Frequency\", 100.0, 50000.0, "
                     "(unsigned)(KLdfMinLimit+KLdfMaxLimit), 0xAAAA00 );");
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int SineGen_Init(KLInstance* inst)
{
  inst->Services->KLParamSetFloat(inst, sineFrequency, 0, 0.0, 100.0);
  return 1;
}

// Takes the sign of a sine at each frame: 0.75 while it is positive, 0 otherwise, the same in
// every channel. At 1000 Hz and 48000 frames a second a period is 48 frames, so frame 12 (a
// quarter period) gives 0.75 and frame 36 gives 0.
KLSound* SineGen_RenderAudio(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const double t0 = inst->SoundStart, s0 = inst->ClipStart, e0 = inst->ClipEnd;
  KLSound* out = s->KLSoundNew(t0, inst->SoundEnd, inst->SampleRate, inst->Channels);
  if (!out) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  // The phase counts from the buffer's first sample: every buffer starts a
  // new period.
  const double r = out->Rate;
  for (uint32_t i = 0; i < out->Frames; ++i) {
    const double x = i / r;
    // The curve is read at the frame's position as a share of the clip, not of the buffer. With a
    // clip from 10 to 20 s and a buffer starting at 12 s, the frame at x = 0.5 reads it at (12.5 -
    // 10) / 10 = 0.25.
    const double f = s->KLParamGetFloat(inst, sineFrequency, 0, (t0 + x - s0) / (e0 - s0));
    const float value = std::sin(2 * kPi * f * x) > 0 ? 0.75f : 0.0f;
    std::fill_n(out->Samples + size_t(i) * out->Channels, out->Channels, value);
  }
  return out;
}

int AudioSwitcher_Declare(KLInstance* inst)
{
  if (!HostIs(inst, "Kelmora")) return 0;
  AudioSwitcher_Labels();
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"AudioSwitcher (KL2)\";");
  ScriptPrintf(inst, "eff.Name = \"Compositing/Audio Switcher\";");
  ScriptPrintf(inst, "eff.Version = 3;");
  ScriptPrintf(inst, "eff.Icon = KLPicFromXPM( " KL_PTR " );", KL_ADDR(audioswitcher_xpm));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&AudioSwitcher_Init));
  ScriptPrintf(inst, "eff.RenderAudioFunction = " KL_PTR ";", KL_ADDR(&AudioSwitcher_RenderAudio));
  ScriptPrintf(inst, "eff.OnDialogOpen = " KL_PTR ";", KL_ADDR(&AudioSwitcher_DialogOpen));
  ScriptPrintf(inst, "eff.OnDialogItemEdit = " KL_PTR ";", KL_ADDR(&AudioSwitcher_DialogItemEdit));
  // The field numbers follow from the order of these declarations and must match the enum above:
  // the button group takes number 3 (kButtons), which puts the level dataset at 4 and Master at 5.
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Inputs\", \"Inputs\" );");
  ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"Button\", \"Add\", \"Add Input\" );");
  ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"Button\", \"Delete\", \"Delete Input\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"HGroup\", \"in_button_group\", KLdfHideName );");
  ScriptPrintf(inst, "DataFieldGroupItemAdd( &eff.df, \"in_button_group\", 0x%X );", unsigned(kAdd));
  ScriptPrintf(inst, "DataFieldGroupItemAdd( &eff.df, \"in_button_group\", 0x%X );", unsigned(kDelete));
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Dataset\", \"Input levels\" );");
  ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"Alpha\", \"Master\", \"Master\" );");
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

// Sets nothing, as the first input entry and the level rows are made by AudioSwitcher_DialogOpen.
int AudioSwitcher_Init(KLInstance*) { return 1; }

// Renders every assigned input over the buffer's time span first and mixes afterwards, so a failed
// input ends the call before an output buffer is made. An entry without an input keeps a null
// sound and adds silence.
KLSound* AudioSwitcher_RenderAudio(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const int count = s->KLDatasetCount(inst, kInputs);
  if (count <= 0) {
    s->KLSetLocalError(inst, switcherLabels.noInputs);
    return nullptr;
  }
  const double t0 = inst->SoundStart, t1 = inst->SoundEnd, s0 = inst->ClipStart, e0 = inst->ClipEnd;
  std::vector<KLSound*> sounds;
  // The input sounds are new buffers of the host's; they go on every path.
  const auto release = [&] {
    for (KLSound* snd : sounds)
      if (snd) s->KLSoundFree(snd);
  };
  bool failed = false;
  try {
    // Null entries let release run after a failure part way through the list, when the later
    // inputs have no sound yet.
    sounds.assign(size_t(count), nullptr);
  } catch (const std::bad_alloc&) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  for (int k = 0; k < count; ++k) {
    void* input = s->KLParamGetInput(inst, kInputs, k);
    if (!input) continue;
    sounds[size_t(k)] = s->KLRenderSound(inst, input, t0, t1);
    if (!sounds[size_t(k)]) {
      failed = true;
      // A non-zero answer here stops the loop at once. Otherwise the remaining inputs are still
      // rendered, but the call returns null all the same.
      if (s->KLGetLocalError(inst, nullptr, 0)) break;
    }
  }
  if (failed) {
    release();
    return nullptr;
  }
  KLSound* out = s->KLSoundNew(t0, t1, inst->SampleRate, inst->Channels);
  if (!out) {
    release();
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  const uint32_t n = out->Frames, c = out->Channels;
  for (uint32_t i = 0; i < n; ++i) {
    // Share of the clip at frame i, used for the level curves and the master alike. For a buffer
    // from 2 to 3 s with 4 frames in a clip from 0 to 10 s, frame 2 lies at 2.5 s and gives 0.25.
    const double q = (t0 + (double(i) / n) * (t1 - t0) - s0) / (e0 - s0);
    for (uint32_t j = 0; j < c; ++j) {
      float sum = 0;
      for (int k = 0; k < count; ++k) {
        const KLSound* snd = sounds[size_t(k)];
        // An input that is shorter or has fewer channels than the output adds nothing beyond its
        // own extent; a mono input is heard in the first channel only.
        if (!snd || i >= snd->Frames || j >= snd->Channels) continue;
        sum += snd->Samples[size_t(i) * snd->Channels + j] * float(s->KLParamGetFloat(inst, kLevels, k, q));
      }
      // The sum is limited before the master applies: 0.9 + 0.8 is cut to 1.0, and a master of 0.5
      // then gives 0.5, not 0.85.
      sum = std::clamp(sum, -1.0f, 1.0f);
      out->Samples[size_t(i) * c + j] = float(s->KLParamGetFloat(inst, kMaster, 0, q)) * sum;
    }
  }
  release();
  return out;
}

int AudioSwitcher_DialogOpen(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  if (s->KLDatasetCount(inst, kInputs) == 0) s->KLParamInputAdd(inst, kInputs);
  rebuildLevels(inst);
  return 1;
}

int AudioSwitcher_DialogItemEdit(KLInstance* inst, int field, int)
{
  const KLHostServices* s = inst->Services;
  if (field == kAdd) {
    s->KLParamInputAdd(inst, kInputs);
  } else if (field == kDelete) {
    s->KLInputsRemoveSelected(inst, kInputs);
    // Keeps an entry in the list after the last one is deleted, as AudioSwitcher_DialogOpen does
    // for an empty list; rendering with none is an error.
    if (s->KLDatasetCount(inst, kInputs) == 0) s->KLParamInputAdd(inst, kInputs);
  } else {
    return 0;
  }
  s->KLControlRefresh(inst, kInputs, 0);
  // Has to follow the change of the input list, because rebuildLevels compares the new count with
  // the existing rows.
  rebuildLevels(inst);
  return 0;
}
