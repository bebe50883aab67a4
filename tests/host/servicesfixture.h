/*
 * Gives service tests a call record they can pass to the real service table, with the widget side
 * replaced by one process-wide fake. Each set-up resets that fake, builds a project with a placed
 * clip, and points the call context at it. A test then calls a service through svc(), and checks
 * the answer, errorText(), the clip's values through component(), or the calls the fake collected.
 * A test that needs another widget answer changes FakeWidgets::get() after set-up, because the
 * install in set-up restores the defaults.
 */
#pragma once
// A clip with a field of every kind the context services serve, on a track of
// a project, and a call record whose context names it; plus a fake widget
// facade that records what the services ask of it.

#include "core/klclipparam.h"
#include "core/klcore.h"
#include "core/kldatablock.h"
#include "core/klproject.h"
#include "core/klinstance.h"
#include "host/klservices.h"
#include "host/klsvc_context.h"
#include "host/klwidgetfacade.h"
#include "tests/core/modeltest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// What the fake widgets were asked, and what they answer.
struct FakeWidgets {
  // Filled by position in add(), so the order of the members has to match the braces there.
  struct Call {
    std::string what;
    void* object = nullptr; // parameter window, control or parent
    int field = 0, element = 0;
    void* project = nullptr;
    void* media = nullptr;
    std::string text;
  };
  std::vector<Call> calls;
  void add(const char* what, void* object, int field = 0, int element = 0,
           void* project = nullptr, void* media = nullptr, std::string text = {})
  {
    calls.push_back({what, object, field, element, project, media, std::move(text)});
  }
  int control = 0;          // its address stands for the one control
  // When false, findControl answers null, yet the "find" call is still recorded.
  bool haveControl = true;
  int removed = 2;          // what removeSelected answers
  // Shared by both media choosers.
  int chooseAnswer = 1;
  std::string fileAnswer;
  int window = 0;           // its address stands for the main window

  static FakeWidgets& get()
  {
    static FakeWidgets f;
    return f;
  }
  // Returns copies in call order, and an empty vector when nothing of that name was asked.
  std::vector<Call> named(const std::string& what) const
  {
    std::vector<Call> out;
    for (const Call& c : calls)
      if (c.what == what) out.push_back(c);
    return out;
  }

  // The lambdas capture nothing, so they can become plain function pointers; they reach the
  // recorder through get(). Assigning a fresh FakeWidgets drops old calls and answers but keeps
  // the object in place, so &get().control and &get().window stay the same for the whole process.
  static void install()
  {
    get() = FakeWidgets{};
    KLWidgetFacade f{};
    f.findControl = [](void* window, int field, int element) -> void* {
      get().add("find", window, field, element);
      return get().haveControl ? &get().control : nullptr;
    };
    f.controlRebuild = [](void* control) { get().add("rebuild", control); };
    f.inputsRemoveSelected = [](void* control) {
      get().add("removeSelected", control);
      return get().removed;
    };
    // The kind is stored in the call's field slot.
    f.chooseMediaForField = [](void* parent, KLProject* project, KLMedia* media, int kind) {
      get().add("chooseField", parent, kind, 0, project, media);
      return get().chooseAnswer;
    };
    // A null filter is recorded as empty text, so the record does not tell the two apart.
    f.chooseMediaForService = [](void* parent, KLProject* project, KLMedia* media,
                                 const char* filter) {
      get().add("chooseService", parent, 0, 0, project, media, filter ? filter : "");
      return get().chooseAnswer;
    };
    // Not recorded, so asking for the main window leaves no entry in calls.
    f.mainWindow = []() -> void* { return &get().window; };
    f.refreshProjectTimeline = [](KLProject* project) {
      get().add("refresh", nullptr, 0, 0, project);
    };
    // Caption, start and selected are joined with "|" into one text and must not be null; the
    // unnamed fourth argument is not recorded.
    f.saveFileName = [](void* parent, const char* caption, const char* start, const char*,
                        const char* selected) {
      get().add("save", parent, 0, 0, nullptr, nullptr,
                std::string(caption) + "|" + start + "|" + selected);
      return get().fileAnswer;
    };
    KLWidgetFacadeInstall(&f);
  }
};

// Used as field indices, so the order must follow the KLDataFormAddField calls in SetUp: S_LONG is
// 0, S_FLOATA 2, S_SLIDER 13, which makes S_COUNT 14. A new field goes at the same place in both.
enum ServiceField {
  S_LONG, S_FLOAT, S_FLOATA, S_RGB, S_HLS, S_UNI, S_STRING, S_TEXT, S_INPUT, S_INPUTS, S_MEDIA,
  S_DATASET, S_BUFFER, S_SLIDER, S_COUNT
};

class ServicesTest : public ModelTest {
protected:
  void SetUp() override
  {
    ModelTest::SetUp();
    KLHostServicesStart();
    FakeWidgets::install();
    // Built and registered once per process, then shared by every test of the fixture; a change a
    // test makes to the class would carry over into later ones.
    static KLEffectClass* shared = [] {
      KLEffectClass* c = makeClass("services-all", 'b', "Test/Services");
      KLDataForm* df = &c->df;
      KLDataFormAddField(df, KLDF_LONG, "Count", 2);
      KLDataFormAddField(df, KLDF_FLOAT, "Level", 1);
      KLDataFormAddField(df, KLDF_FLOATA, "Amount", 1);
      KLDataFormAddField(df, KLDF_RGBCOLOR, "Colour", 1);
      KLDataFormAddField(df, KLDF_HLSCOLOR, "Tint", 1);
      KLDataFormAddField(df, KLDF_UNICOLOR, "Uni", 1);
      KLDataFormAddField(df, KLDF_STRING, "Title", 1);
      KLDataFormAddField(df, KLDF_TEXT, "Notes", 1);
      KLDataFormAddField(df, KLDF_INPUT, "Source", 1);
      KLDataFormAddField(df, KLDF_INPUTS, "More", 1);
      KLDataFormAddField(df, KLDF_MEDIA, "Media", 1);
      KLDataFormAddField(df, KLDF_DATASET, "Rows", 1);
      KLDataFormAddField(df, KLDF_BUFFER, "Blob", 1);
      KLDataFormAddField(df, KLDF_SLIDER, "Mix", 1);
      KLDataFieldSetLimits(df, S_FLOATA, 0.0, 10.0, KLdfBothLimits);
      KLEffectRegister(c);
      return c;
    }();
    cls = shared;
    p = KLProjectNew();
    // The clip goes on the second track added; this one starts without a clip.
    below = KLProjectAddTrack(p);
    t = KLProjectAddTrack(p);
    clip = place(cls, t, 1, 3);
    // A fatal failure here leaves SetUp and the test body is not run, so tests can use clip
    // without checking it.
    ASSERT_NE(clip, nullptr);
    // Comes before the writes below, which go through inst.Context.
    KLInstanceReset(&inst);
    ctx()->Kind = KL_CALL_CLIP;
    ctx()->Clip = clip;
    ctx()->Project = p;
  }
  void TearDown() override
  {
    // Undone in the reverse order of SetUp, so the instance is released while the model is still
    // up.
    KLInstanceRelease(&inst);
    KLWidgetFacadeInstall(nullptr);
    ModelTest::TearDown();
  }

  KLCallContext* ctx() { return inst.Context; }
  // Reads inst.Services on each call, so a table swapped in by a test takes effect at once.
  const KLHostServices& svc() { return *inst.Services; }
  // No error and an empty error text both give "".
  std::string errorText() const
  {
    const char* e = inst.CallContext.ErrorText;
    return e ? e : "";
  }
  // The value at (field, element, t) as the clip parameters read it.
  double component(int field, int k, double time = 0, int element = 0)
  {
    // Cleared first, so a failed get is reported by the EXPECT and the read below still works on a
    // defined record. k picks the slot within the value, while element picks the field's element
    // and comes last: component(S_LONG, 0, 0, 1) reads slot 0 of element 1 at time 0.
    KLScriptValue rec[KL_PARAM_SLOTS];
    KLParamClear(rec);
    EXPECT_EQ(KLClipParamGet(clip, field, element, time, rec), 1);
    return KLParamReal(rec, k);
  }

  KLEffectClass* cls = nullptr;
  KLProject* p = nullptr;
  KLTrack* below = nullptr;
  KLTrack* t = nullptr;
  KLClip* clip = nullptr;
  KLInstance inst;
};
