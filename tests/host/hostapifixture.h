#pragma once
// What the host API and console tests share: the host API declared once, a
// model set up by the core, a fake shell and a fake media browser that
// record what they are asked, a timeline laid out as the shell makes them,
// and script runs that say who runs them.

#include "core/klcfg.h"
#include "core/klclipparam.h"
#include "core/klpicture.h"
#include "core/klshell.h"
#include "host/klbrowserfacade.h"
#include "host/kldeclare.h"
#include "host/klhostapi.h"
#include "host/klwidgetfacade.h"
#include "script/klbytecode.h"
#include "script/klscriptint.h"
#include "tests/core/modeltest.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

// What the fake shell and browser were asked.
struct FakeHost {
  std::vector<std::string> calls;
  std::set<KLProject*> timelines;   // projects the timeline window shows
  std::set<const void*> widgets;    // live widgets
  KLProject* nextTimeline = nullptr;
  KLPicture* picture = nullptr;     // what pictureFromXpm answers
  KLCfgNode** settings = nullptr;
  bool browser = true;
  int manualAnswer = 1;
  struct Media {
    std::u16string folder, file;
    bool outsideRun = false; // no script run held the model lock then
  };
  std::vector<Media> media;

  static FakeHost& get()
  {
    static FakeHost h;
    return h;
  }

  static void install()
  {
    get() = FakeHost{};
    KLShellServices s = KLShell();
    s.newTimeline = [] {
      get().calls.push_back("newTimeline");
      return get().nextTimeline;
    };
    s.isTimelineProject = [](KLProject* p) { return int(get().timelines.count(p)); };
    s.pictureFromXpm = [](const char* const*) {
      get().calls.push_back("xpm");
      return get().picture;
    };
    s.openManual = [](QWidget* parent, const char* file, const char* dest) {
      char text[256];
      std::snprintf(text, sizeof text, "manual %p %s %s", static_cast<void*>(parent),
                    file ? file : "(null)", dest ? dest : "(null)");
      get().calls.push_back(text);
      return get().manualAnswer;
    };
    s.widgetAlive = [](const void* w) { return int(get().widgets.count(w)); };
    s.settings = [] { return get().settings; };
    KLShellInstall(&s);

    KLBrowserFacade b{};
    b.instance = []() -> void* { return get().browser ? &get() : nullptr; };
    b.addMediaToFolder = [](void* browser, const char16_t* folder, const char16_t* file) {
      EXPECT_EQ(browser, &get());
      // Something waiting for the run to let go runs at once only outside it.
      bool outside = false;
      KLScriptWhenUnlocked([&outside] { outside = true; });
      get().media.push_back({folder, file, outside});
    };
    KLBrowserFacadeInstall(&b);

    KLWidgetFacade w{};
    w.refreshProjectTimeline = [](KLProject*) { get().calls.push_back("refresh"); };
    KLWidgetFacadeInstall(&w);
  }

  static void remove()
  {
    KLShellInstall(nullptr);
    KLBrowserFacadeInstall(nullptr);
    KLWidgetFacadeInstall(nullptr);
  }
};

inline std::string hexOf(const void* p)
{
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIXPTR, reinterpret_cast<uintptr_t>(p));
  return buf;
}

class HostApiTest : public ModelTest {
protected:
  static void SetUpTestSuite() { ASSERT_EQ(DeclareHostApi(), 1); }

  void SetUp() override
  {
    ModelTest::SetUp();
    FakeHost::install();
    static uintptr_t next = 0xA91000;
    key = ++next;
    context.Kind = 0;
  }

  void TearDown() override
  {
    KLScriptEnvRelease(key);
    std::free(context.ErrorText);
    FakeHost::remove();
    ModelTest::TearDown();
  }

  // A timeline as the shell makes one: the sound group's clip on the top
  // track, the video group's on the one below; each group with two lanes
  // and a mixing track over them (bottom up: 1, 2, mixing).
  KLProject* timeline()
  {
    KLProject* p = KLProjectNew();
    KLTrack* videoTrack = KLProjectAddTrack(p);
    KLTrack* soundTrack = KLProjectAddTrack(p);
    group(videoTrack, 0, KL_TIME_MAX, &video);
    group(soundTrack, 0, KL_TIME_MAX, &sound);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(KLProjectAddMediaTrack(video, 0), 1);
      EXPECT_EQ(KLProjectAddMediaTrack(sound, 1), 1);
    }
    FakeHost::get().timelines.insert(p);
    return p;
  }

  // Track n of a project counted from the bottom (1 = bottom).
  static KLTrack* fromBottom(const KLProject* p, int n)
  {
    std::vector<KLTrack*> all;
    for (KLTrack* t = p->tracks; t; t = t->next) all.push_back(t);
    return n >= 1 && size_t(n) <= all.size() ? all[all.size() - size_t(n)] : nullptr;
  }

  // Runs text in the test's environment, trusted (as a module's or the
  // host's text) or untrusted (as typed text).
  int run(const std::string& text, bool trusted = true)
  {
    KLScriptFrame f{};
    f.HostContext = withContext ? &context : nullptr;
    f.EnvironmentKey = key;
    int r = trusted ? KLScriptExecute(&f, text.c_str()) : KLScriptExecuteUntrusted(&f, text.c_str());
    msgs = f.MessageText ? f.MessageText : "";
    KLScriptFreeMem(f.MessageText);
    return r;
  }

  KLScriptVariable* var(const char* name)
  {
    KLScriptEnvironment* e = KLScriptEnvFind(key);
    for (KLScriptVariable* v = e ? e->vars : nullptr; v; v = v->next)
      if (!std::strcmp(v->name, name)) return v;
    ADD_FAILURE() << "no variable " << name << "\n" << msgs;
    return nullptr;
  }
  void* ptr(const char* name)
  {
    KLScriptVariable* v = var(name);
    return v ? v->value.p : nullptr;
  }
  int32_t integer(const char* name)
  {
    KLScriptVariable* v = var(name);
    return v ? v->value.i : -999999;
  }

  KLCallContext context{};
  bool withContext = true;
  uintptr_t key = 0;
  std::string msgs;
  KLProject* video = nullptr;
  KLProject* sound = nullptr;
};
