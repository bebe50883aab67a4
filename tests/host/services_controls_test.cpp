// Services on the widgets of a call: parameter-window controls (against fake
// widgets that behave as the value-editing widgets do), window handles and
// the title tool's rich-text drawing.
#include "core/klclipparam.h"
#include "core/kldatablock.h"
#include "core/klpicture.h"
#include "host/klservices.h"
#include "host/klwidgetfacade.h"
#include "tests/core/modeltest.h"

#include <dlfcn.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// Calls the host's services through the instance's service table and checks what arrives at fake
// widgets. The fixture makes a real clip with five fields and a window of fake controls; the
// instance's context (kind, clip, window, dialog) decides whether a service acts, and the tests
// vary it. The facade takes plain functions, so the fakes keep their state in one shared
// FakeWidgets object that install() resets. These constants serve as field indexes and must keep
// the order in which SetUp adds the fields.
enum Field { F_ON, F_MODE, F_PICK, F_COUNT, F_TEXT };

// One control of the fake parameter window. Selector and Popup controls keep
// a menu and show the text of the item whose value the field holds.
struct FakeControl {
  // Must be set before an item is added to the control, because controlAddItem reads the field's
  // type and value through it.
  KLClip* clip = nullptr;
  int field = 0;
  bool enabled = true, visible = true;
  int refreshes = 0, rebuilds = 0;
  std::vector<std::pair<std::string, int32_t>> items;
  // Stays empty until an item with the field's current value is added; a rebuild empties the menu
  // but leaves this text.
  std::string shown;
};

struct FakeWindow {
  // Keyed by field and element. Controls are handed out by address, and a map keeps those
  // addresses valid while others are inserted.
  std::map<std::pair<int, int>, FakeControl> controls;
};

struct FakeWidgets {
  // Only its address is used, as the widget pointer of the main window.
  int mainWindow = 0;
  // A widget with no entry here has the handle 0.
  std::map<void*, uintptr_t> handles;
  struct RichText {
    const KLDataForm* form;
    KLDataBlock* block;
    int field, element;
    KLPicture* target;
    // Kept as the pointer that came in, not as a copy, so the bytes can be read only while the
    // caller's array exists.
    const uint8_t* colour;
    double x, y, size;
    double angle, shear;
  };
  std::vector<RichText> richText;
  bool withMainWindow = true;

  static FakeWidgets& get()
  {
    static FakeWidgets f;
    return f;
  }
  static void install()
  {
    get() = FakeWidgets{};
    KLWidgetFacade f{};
    f.findControl = [](void* window, int field, int element) -> void* {
      auto& controls = static_cast<FakeWindow*>(window)->controls;
      auto it = controls.find({field, element});
      return it == controls.end() ? nullptr : &it->second;
    };
    f.controlRefresh = [](void* c) { ++static_cast<FakeControl*>(c)->refreshes; };
    f.controlRebuild = [](void* c) {
      auto* control = static_cast<FakeControl*>(c);
      ++control->rebuilds;
      control->items.clear();
    };
    f.controlEnable = [](void* c, int on) { static_cast<FakeControl*>(c)->enabled = on; };
    f.controlShow = [](void* c, int on) { static_cast<FakeControl*>(c)->visible = on; };
    f.controlAddItem = [](void* c, const char* text, int32_t value) {
      auto* control = static_cast<FakeControl*>(c);
      const uint32_t type = KLClipParamType(control->clip, control->field);
      // Decided by the type of the clip's field, so for other types neither the menu nor the shown
      // text changes.
      if (type != KLDF_SELECTOR && type != KLDF_POPUP) return -1;
      control->items.emplace_back(text, value);
      KLScriptValue rec[KL_PARAM_SLOTS];
      KLParamClear(rec);
      KLClipParamGet(control->clip, control->field, 0, 0, rec);
      // The shown text follows the stored value, not the item added last: with the value 2, adding
      // "Three" as 3 changes nothing.
      if (KLParamInt(rec) == value) control->shown = text;
      // Ids count up from 1000 by menu position, so the first item after a rebuild is 1000 again.
      return int(1000 + control->items.size() - 1);
    };
    f.mainWindow = []() -> void* { return get().withMainWindow ? &get().mainWindow : nullptr; };
    f.windowHandle = [](void* widget) -> uintptr_t {
      auto it = get().handles.find(widget);
      return it == get().handles.end() ? 0 : it->second;
    };
    f.renderRichTextPicture = [](const KLDataForm* form, KLDataBlock* block, int field,
                                 int element, KLPicture* target, const uint8_t* colour, double x,
                                 double y, double size, double angle, double shear) {
      get().richText.push_back({form, block, field, element, target, colour, x, y, size, angle, shear});
      return 1;
    };
    KLWidgetFacadeInstall(&f);
  }
};

class ControlServices : public ModelTest {
protected:
  void SetUp() override
  {
    ModelTest::SetUp();
    KLHostServicesStart();
    FakeWidgets::install();
    // The initialiser of a static runs once, so the class is registered a single time however many
    // tests use it.
    static KLEffectClass* shared = [] {
      KLEffectClass* c = makeClass("services-controls", 'v', "Test/Controls");
      KLDataFormAddField(&c->df, KLDF_BOOL, "On", 1);
      KLDataFormAddField(&c->df, KLDF_SELECTOR, "Mode", 1);
      KLDataFormAddField(&c->df, KLDF_POPUP, "Pick", 1);
      KLDataFormAddField(&c->df, KLDF_LONG, "Count", 1);
      // Two elements, so 0 and 1 are valid and 2 is the first one past the end.
      KLDataFormAddField(&c->df, KLDF_RICHTEXT, "Text", 2);
      KLEffectRegister(c);
      return c;
    }();
    p = KLProjectNew();
    clip = place(shared, KLProjectAddTrack(p), 0, 2);
    ASSERT_NE(clip, nullptr);
    // The rich-text field gets no control, as its tests only draw it.
    for (int f : {F_ON, F_MODE, F_PICK, F_COUNT}) {
      FakeControl& c = window.controls[{f, 0}];
      c.clip = clip;
      c.field = f;
    }
    KLInstanceReset(&inst);
    // Tests start as a parameter-window call with its window present; those that need another kind
    // of call change the context themselves.
    inst.Context->Kind = KL_CALL_PARAM_WINDOW;
    inst.Context->Clip = clip;
    inst.Context->ParamWindow = &window;
  }
  void TearDown() override
  {
    KLInstanceRelease(&inst);
    // Null brings back the facade's default, so later tests do not reach the fakes or this
    // fixture's window.
    KLWidgetFacadeInstall(nullptr);
    ModelTest::TearDown();
  }
  const KLHostServices& svc() const { return *inst.Services; }
  FakeControl& control(int field) { return window.controls[{field, 0}]; }
  void setLong(int field, int32_t v)
  {
    KLScriptValue rec[KL_PARAM_SLOTS];
    KLParamClear(rec);
    KLParamSetInt(rec, v);
    // A failing ASSERT leaves only this helper; the test that called it runs on.
    ASSERT_EQ(KLClipParamSet(clip, field, 0, 0, rec), 1);
  }

  KLProject* p = nullptr;
  KLClip* clip = nullptr;
  FakeWindow window;
  KLInstance inst;
};

} // namespace

TEST_F(ControlServices, OnlyAParameterWindowCallReachesItsControls)
{
  struct {
    const char* what;
    int kind;
    bool withWindow;
    bool acts;
  } cases[] = {
      {"parameter window", KL_CALL_PARAM_WINDOW, true, true},
      {"effect dialog", KL_CALL_EFFECT_DIALOG, true, false},
      {"clip call", KL_CALL_CLIP, true, false},
      {"video render", KL_CALL_VIDEO_RENDER, true, false},
      {"parameter window without a window", KL_CALL_PARAM_WINDOW, false, false},
  };
  for (const auto& c : cases) {
    // Each case starts with a new control, so flags and counters hold their defaults. The item
    // "old" shows whether the rebuild emptied the menu.
    window.controls.clear();
    FakeControl& mode = window.controls[{F_MODE, 0}];
    mode.clip = clip;
    mode.field = F_MODE;
    mode.items = {{"old", 9}};
    // The window is also set for kinds that must not act, so there the refusal comes from the kind
    // alone.
    inst.Context->Kind = c.kind;
    inst.Context->ParamWindow = c.withWindow ? &window : nullptr;
    svc().KLControlEnable(&inst, F_MODE, 0, 0);
    svc().KLControlShow(&inst, F_MODE, 0, 0);
    svc().KLControlRefresh(&inst, F_MODE, 0);
    svc().KLControlRebuild(&inst, F_MODE, 0);
    // Comes after the rebuild: when the services act, the menu has just been emptied, so "new" is
    // the only item and gets the id 1000.
    const int id = svc().KLControlAddItem(&inst, F_MODE, 0, "new", 4);
    EXPECT_EQ(mode.enabled, !c.acts) << c.what;
    EXPECT_EQ(mode.visible, !c.acts) << c.what;
    EXPECT_EQ(mode.refreshes, c.acts ? 1 : 0) << c.what;
    EXPECT_EQ(mode.rebuilds, c.acts ? 1 : 0) << c.what;
    using Items = std::vector<std::pair<std::string, int32_t>>;
    const Items expected = c.acts ? Items{{"new", 4}} : Items{{"old", 9}};
    EXPECT_EQ(mode.items, expected) << c.what;
    EXPECT_EQ(id, c.acts ? 1000 : -1) << c.what;
  }
}

TEST_F(ControlServices, ControlIsFoundByFieldAndElement)
{
  // A flag other than 1 still means on; the second call turns it back.
  svc().KLControlEnable(&inst, F_COUNT, 0, 0);
  EXPECT_FALSE(control(F_COUNT).enabled);
  svc().KLControlEnable(&inst, F_COUNT, 0, 7);
  EXPECT_TRUE(control(F_COUNT).enabled);
  svc().KLControlShow(&inst, F_ON, 0, 0);
  EXPECT_FALSE(control(F_ON).visible);
  EXPECT_TRUE(control(F_COUNT).visible) << "only the named control";

  // No control for the field or element: nothing, and -1 for the item query.
  svc().KLControlRefresh(&inst, F_COUNT, 1);
  svc().KLControlRefresh(&inst, 99, 0);
  EXPECT_EQ(control(F_COUNT).refreshes, 0);
  EXPECT_EQ(svc().KLControlAddItem(&inst, F_MODE, 1, "x", 1), -1);
  EXPECT_TRUE(control(F_MODE).items.empty());
}

TEST_F(ControlServices, ItemsOnlyOnSelectorAndPopupShowTheCurrentValue)
{
  // The value is set to match the item, so the refusal can only come from the field's type.
  setLong(F_ON, 1);
  EXPECT_EQ(svc().KLControlAddItem(&inst, F_ON, 0, "Yes", 1), -1);
  EXPECT_TRUE(control(F_ON).items.empty());
  EXPECT_EQ(control(F_ON).shown, "");

  setLong(F_MODE, 2);
  EXPECT_EQ(svc().KLControlAddItem(&inst, F_MODE, 0, "Two", 2), 1000);
  EXPECT_EQ(control(F_MODE).shown, "Two");
  EXPECT_EQ(svc().KLControlAddItem(&inst, F_MODE, 0, "Three", 3), 1001);
  EXPECT_EQ(control(F_MODE).shown, "Two") << "another value leaves the shown text";

  // Here the matching item comes second, so the shown text must stay empty after the first one.
  setLong(F_PICK, 3);
  EXPECT_EQ(svc().KLControlAddItem(&inst, F_PICK, 0, "Two", 2), 1000);
  EXPECT_EQ(control(F_PICK).shown, "");
  EXPECT_EQ(svc().KLControlAddItem(&inst, F_PICK, 0, "Three", 3), 1001);
  EXPECT_EQ(control(F_PICK).shown, "Three");

  // Rebuilding empties the menu for the module's new items.
  svc().KLControlRebuild(&inst, F_MODE, 0);
  EXPECT_TRUE(control(F_MODE).items.empty());
  EXPECT_EQ(svc().KLControlAddItem(&inst, F_MODE, 0, "One", 1), 1000);
}

TEST_F(ControlServices, WindowHandlesOfTheMainWindowAndTheCallsDialog)
{
  int dialog = 0;
  FakeWidgets& w = FakeWidgets::get();
  w.handles = {{&w.mainWindow, 0x1001}, {&dialog, 0x2002}, {&window, 0x3003}};
  // The dialog stays set through all cases, so the 0 expected in a clip call is due to the kind
  // and not to a missing widget.
  inst.Context->DialogWidget = &dialog;
  struct {
    const char* what;
    // For which, 0 asks for the main window in any kind of call and 1 for the window of the call
    // itself; other values give 0.
    int kind, which;
    uintptr_t handle;
  } cases[] = {
      {"main window", KL_CALL_CLIP, 0, 0x1001},
      {"main window from a render", KL_CALL_VIDEO_RENDER, 0, 0x1001},
      {"effect dialog", KL_CALL_EFFECT_DIALOG, 1, 0x2002},
      {"parameter window", KL_CALL_PARAM_WINDOW, 1, 0x3003},
      {"no dialog in a clip call", KL_CALL_CLIP, 1, 0},
      {"other values", KL_CALL_PARAM_WINDOW, 2, 0},
      {"negative", KL_CALL_PARAM_WINDOW, -1, 0},
  };
  for (const auto& c : cases) {
    inst.Context->Kind = c.kind;
    EXPECT_EQ(svc().KLGetWindowHandle(&inst, c.which), c.handle) << c.what;
  }
  inst.Context->Kind = KL_CALL_PARAM_WINDOW;
  inst.Context->ParamWindow = nullptr;
  EXPECT_EQ(svc().KLGetWindowHandle(&inst, 1), 0u) << "a parameter-window call without its window";
  w.withMainWindow = false;
  EXPECT_EQ(svc().KLGetWindowHandle(&inst, 0), 0u) << "before the main window exists";
}

TEST_F(ControlServices, AModuleDrawsRichTextWithAngleAndShear)
{
  // Through the slot as a module built on its own sees it: the doubles after
  // the size arrive as they were passed.
  void* module = dlopen(TAV_LOADER_MODS "/kpx.trichtext.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  // The compiler cannot check this cast, so the type must be kept in step with TRichTextDraw in
  // trichtext.c.
  auto draw = reinterpret_cast<void (*)(KLInstance*, int, KLPicture*)>(dlsym(module, "TRichTextDraw"));
  ASSERT_NE(draw, nullptr);
  KLPicture* pic = KLPicCreate(16, 8, 32);
  inst.Context->Kind = KL_CALL_VIDEO_RENDER;
  draw(&inst, F_TEXT, pic);
  auto& calls = FakeWidgets::get().richText;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, pic);
  EXPECT_EQ(calls[0].element, 1);
  EXPECT_EQ(calls[0].x, 0.25);
  EXPECT_EQ(calls[0].y, 0.5);
  EXPECT_EQ(calls[0].size, 0.125);
  EXPECT_EQ(calls[0].angle, 37.5);
  EXPECT_EQ(calls[0].shear, -12.75);
  ASSERT_NE(calls[0].colour, nullptr);
  EXPECT_EQ((std::vector<uint8_t>(calls[0].colour, calls[0].colour + 3)), (std::vector<uint8_t>{10, 20, 30}));
  KLPicDestroy(pic);
  // Comes last because the recorded colour points to a static array inside the module, which must
  // still be loaded when the bytes are compared.
  dlclose(module);
}

TEST_F(ControlServices, RichTextGoesToTheTitleToolWithEveryArgumentUnchanged)
{
  KLPicture* pic = KLPicCreate(16, 8, 32);
  const uint8_t colour[3] = {1, 2, 3};
  inst.Context->Kind = KL_CALL_VIDEO_RENDER;
  // The numbers all differ, so swapped arguments would show. 1e-7 has no exact float form, so a
  // detour through float would fail the exact comparison below.
  svc().KLRichTextRender(&inst, F_TEXT, 1, pic, colour, 0.25, 0.5, 0.125, -30.5, 1e-7);
  auto& calls = FakeWidgets::get().richText;
  ASSERT_EQ(calls.size(), 1u);
  const auto& r = calls[0];
  // Form and values are not passed in by the caller; they come from the clip in the call context.
  EXPECT_EQ(r.form, &clip->cls->df);
  EXPECT_EQ(r.block, clip->values);
  EXPECT_EQ(r.field, F_TEXT);
  EXPECT_EQ(r.element, 1);
  EXPECT_EQ(r.target, pic);
  // Compares the pointer: the caller's own array arrives, not a copy of it.
  EXPECT_EQ(r.colour, colour);
  EXPECT_EQ(r.x, 0.25);
  EXPECT_EQ(r.y, 0.5);
  EXPECT_EQ(r.size, 0.125);
  EXPECT_EQ(r.angle, -30.5);
  EXPECT_EQ(r.shear, 1e-7);

  // Without a clip, or for an element or field the clip does not have as
  // rich text, the title tool is not asked.
  struct {
    const char* what;
    int field, element;
    bool withClip;
  } refused[] = {
      {"no clip", F_TEXT, 0, false},  {"element past the field", F_TEXT, 2, true},
      {"negative element", F_TEXT, -1, true}, {"not rich text", F_COUNT, 0, true},
      {"no such field", 99, 0, true},
  };
  for (const auto& c : refused) {
    inst.Context->Clip = c.withClip ? clip : nullptr;
    svc().KLRichTextRender(&inst, c.field, c.element, pic, nullptr, 0, 0, 1, 0, 0);
    // calls still refers to the shared record, so the count stays at the one accepted call from
    // above.
    EXPECT_EQ(calls.size(), 1u) << c.what;
  }

  // With the facade's default nothing is drawn.
  KLWidgetFacadeInstall(nullptr);
  inst.Context->Clip = clip;
  // 16 by 8 pixels of 4 bytes, 512 in all, so the whole picture is compared.
  std::vector<uint8_t> before(pic->Pixels32, pic->Pixels32 + 16 * 8 * 4);
  svc().KLRichTextRender(&inst, F_TEXT, 0, pic, colour, 0, 0, 1, 0, 0);
  EXPECT_EQ(std::vector<uint8_t>(pic->Pixels32, pic->Pixels32 + 16 * 8 * 4), before);
  KLPicDestroy(pic);
}
