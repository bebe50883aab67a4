// The 2D text module through the fake host: its declaration, defaults and
// dialog hook, and the render over a fake text service.
#include "fakehost.h"
#include "testmodule.h"
#include "text2d.h"

#include <map>

namespace {

// What the fake services saw, reset per test.
struct TextHost : fake::HeapPictures {
  // Each entry is three numbers, such as "6 0 0": the field's id, the second argument and the
  // flag. A test turns names into ids with Effect::id before it compares. The state here is static
  // because the services are static functions, called without a TextHost object.
  static inline std::vector<std::string> shown;  // "Show <field name> <flag>"
  // SetUp leaves text, textField and renderedAt as they were, so read them only after an Init or a
  // render in the same test.
  static inline std::u16string text;             // the last KLParamSetText
  static inline int textField = -1;
  // Handed out for whatever field is asked for. Render ignores the handle, so the address of any
  // local variable will do as a connected input; null means no input.
  static inline void* input = nullptr;
  // What Render returns whatever the handle. Null with a non-null input plays an input that the
  // host cannot deliver.
  static inline KLPicture* source = nullptr;
  static inline double renderedAt = -1;
  struct Call {
    int field, element;
    bool coloured;
    uint8_t colour[4];
    double x, y, size, angle, shear;
  };
  static inline std::vector<Call> calls;
  static inline uint8_t textAlpha = 255; // the alpha the service draws the text with

  // Besides keeping the text, this logs the call in the clip's own list, so that Init's text
  // default shows up in order among its other defaults. Context->Clip must therefore point to a
  // fake::Clip.
  static int SetText(KLInstance* inst, int fn, int, const char* t)
  {
    textField = fn;
    // The service takes a char pointer, but the module passes UTF-16, read here up to its
    // terminating zero unit.
    text = reinterpret_cast<const char16_t*>(t);
    static_cast<fake::Clip*>(inst->Context->Clip)->calls.push_back("Text " + std::to_string(fn));
    return 1;
  }
  static void Show(KLInstance*, int fn, int nn, int flag)
  {
    shown.push_back(std::to_string(fn) + " " + std::to_string(nn) + " " + std::to_string(flag));
  }
  static void* GetInput(KLInstance*, int, int) { return input; }
  static KLPicture* Render(KLInstance*, void*, double time)
  {
    renderedAt = time;
    return source;
  }
  // Draws the text as the left half of the picture: grey 50 in the colour
  // given, or (without one) white, with the alpha textAlpha.
  static void RichText(KLInstance*, int fn, int nn, KLPicture* target, const uint8_t* colour, double x, double y,
                       double size, double angle, double shear)
  {
    Call c{fn, nn, colour != nullptr, {0, 0, 0, 0}, x, y, size, angle, shear};
    // The four bytes are copied so that a test can still read them after the render has returned.
    // Without a colour they stay 0 and coloured is false.
    if (colour) std::memcpy(c.colour, colour, 4);
    calls.push_back(c);
    // Columns from Width / 2 on are not written, so they show what the target held before: for
    // width 6 the text covers columns 0 to 2.
    for (int row = 0; row < target->Height; ++row)
      for (int col = 0; col < target->Width / 2; ++col) {
        uint8_t* q = target->Pixels32 + 4 * (size_t(row) * target->Width + col);
        for (int k = 0; k < 3; ++k) q[k] = colour ? colour[k] : 255;
        q[3] = colour ? colour[3] : textAlpha;
      }
  }
};

fake::Host& TextModule()
{
  // Built on first use and shared by all tests, so the module declares itself once. A failed
  // declaration is reported in whichever test comes here first.
  static fake::Host* host = [] {
    auto* h = new fake::Host;
    h->services.KLParamSetText = TextHost::SetText;
    h->services.KLControlShow = TextHost::Show;
    h->services.KLPicNew = TextHost::New;
    h->services.KLPicFree = TextHost::Free;
    h->services.KLParamGetInput = TextHost::GetInput;
    h->services.KLRenderPic = TextHost::Render;
    h->services.KLRichTextRender = TextHost::RichText;
    EXPECT_EQ(h->declare(k2d::Declare), 1);
    return h;
  }();
  return *host;
}

const fake::Effect& Text2D()
{
  // ASSERT cannot be used in a function that returns a value. With no effect declared, at(0)
  // throws, and the test fails instead of reading past the end.
  EXPECT_EQ(TextModule().effects.size(), 1u);
  return TextModule().effects.at(0);
}

class Text2DTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    TextHost::shown.clear();
    TextHost::calls.clear();
    TextHost::failNew = false;
    TextHost::input = nullptr;
    TextHost::source = nullptr;
    TextHost::textAlpha = 255;
    // The counts go back to 0 because FailuresReturnNoPicture takes made == 0 as proof that no
    // picture was allocated.
    TextHost::made = TextHost::freed = 0;
  }
};

TEST_F(Text2DTest, DeclarationIconAndFieldsWithTheInputLast)
{
  fake::Host& host = TextModule();
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // list.
  EXPECT_TRUE(host.rejected.empty()) << host.rejected.front();
  const fake::Effect& e = Text2D();
  EXPECT_EQ(e.name, "Filters/Text/2D Text");
  EXPECT_EQ(e.sign, "2DText by [qox]");
  EXPECT_EQ(e.version, 1u);
  EXPECT_EQ(e.description, "2D Text effect is used to create titles.");
  EXPECT_TRUE(e.added);
  EXPECT_TRUE(e.hasRenderPicture);
  EXPECT_EQ(e.render, nullptr);
  EXPECT_NE(e.onDialogOpen, nullptr);
  ASSERT_NE(e.icon, nullptr);
  // The XPM header: 100 columns, 75 rows, 256 colours, 2 characters a pixel. The header is entry 0
  // and the colours are 1 to 256, so the pixel rows run from 257 to 331.
  EXPECT_STREQ(e.icon[0], "100 75 256 2");
  // 256 colour lines, then 75 rows of 200 characters.
  EXPECT_EQ(std::strlen(e.icon[257]), 200u);
  EXPECT_EQ(std::strlen(e.icon[257 + 74]), 200u);

  const std::vector<std::string> head = {
      "KLEffect obj; obj.Name = \"Filters/Text/2D Text\"; obj.Sign = \"2DText by [qox]\"; obj.Version = 0x1;",
      "obj.Icon = KLPicFromXPM( &xpm );",
      "obj.DescriptionW = (word *)u\"2D Text effect is used to create titles.\";",
      "obj.InitFunction = &fn;",
      "obj.RenderVideoFunction = &fn;",
      "obj.OnDialogOpen = &fn;",
  };
  // Guards the begin() + 6 below, which would otherwise run past the end of a short list.
  ASSERT_GT(e.lines.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(e.lines.begin(), e.lines.begin() + 6), head);
  EXPECT_EQ(e.lines.back(), "EffectAdd( obj );");
  // RichText is declared before the group that takes it in, and Input comes after both.
  const std::vector<std::string> tail = {
      "*((int *)&id) = KLDataFieldAdd( &obj.df, \"RichText\", \"RichText\", \"Text input\", KLdfHideName );",
      "KLDataFieldHelpbyId( &obj.df, RichText, (word *)u\"Text input\" );",
      "*((int *)&id) = KLDataFieldAdd( &obj.df, \"Vgroup\", \"TextGroup\", (word *)u\"Text\", KLdfNone );",
      "KLDataFieldHelpbyId( &obj.df, TextGroup, (word *)u\"Opens/Closes the text input\" );",
      "DataFieldGroupItemAddById( &obj.df, TextGroup, RichText );",
      "*((int *)&id) = KLDataFieldAdd( &obj.df, \"Input\", \"Input\", (word *)u\"Input\", KLdfNone );",
      "KLDataFieldHelpbyId( &obj.df, Input, (word *)u\"The input track to which text will be applied\" );",
      "EffectAdd( obj );",
  };
  EXPECT_EQ(std::vector<std::string>(e.lines.end() - long(tail.size()), e.lines.end()), tail);

  struct Want {
    std::string type, name, label, flags;
    double min, max;
    std::string help;
  };
  // In order of declaration, as the loop below compares by index. The range is checked even for
  // fields without a limit flag, such as X with -1 to 1.
  const std::vector<Want> want = {
      {"RGBcolor", "Color", "Color", "KLdfHideCurve", 0, 0, "Text color"},
      {"Alpha", "Opacity", "Opacity", "KLdfHideCurve", 0, 0, "Text opacity"},
      {"FloatA", "Size", "Size", "KLdfHideCurve|KLdfMinLimit", 0, 50, "Size of the text"},
      {"FloatA", "X", "X Pos", "KLdfHideCurve", -1, 1, "Horizontal text position"},
      {"FloatA", "Y", "Y Pos", "KLdfHideCurve", -1, 1, "Vertical text position"},
      {"FloatA", "Skew", "Skew", "KLdfHideCurve|KLdfMinLimit|KLdfMaxLimit", -45, 45, "Text skew"},
      {"Angle", "Angle", "Angle", "KLdfHideCurve", 0, 360, "Angle of rotation"},
      {"Bool", "Background", "Background", "KLdfNone", 0, 0,
       "Does the text have background color, or it is placed over the input image"},
      {"RGBcolor", "BackColor", "Background color", "KLdfHideCurve", 0, 0, "Background color"},
      {"RichText", "RichText", "Text input", "KLdfHideName", 0, 0, "Text input"},
      {"Vgroup", "TextGroup", "Text", "KLdfNone", 0, 0, "Opens/Closes the text input"},
      {"Input", "Input", "Input", "KLdfNone", 0, 0, "The input track to which text will be applied"},
  };
  ASSERT_EQ(e.fields.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(e.fields[i].type, want[i].type);
    EXPECT_EQ(e.fields[i].name, want[i].name);
    EXPECT_EQ(e.fields[i].label, want[i].label);
    EXPECT_EQ(e.fields[i].flags, want[i].flags);
    EXPECT_EQ(e.fields[i].min, want[i].min);
    EXPECT_EQ(e.fields[i].max, want[i].max);
    EXPECT_EQ(e.fields[i].help, want[i].help);
  }
  // Labels and help texts in "2DText", the description in "2D Text"; the
  // RichText label is plain.
  ASSERT_FALSE(host.translations.empty());
  EXPECT_EQ(host.translations[0].context, "2D Text");
  for (size_t k = 1; k < host.translations.size(); ++k) EXPECT_EQ(host.translations[k].context, "2DText");
}

TEST_F(Text2DTest, DefaultsInOrderAndTheDialogHidesThreeControls)
{
  const fake::Effect& e = Text2D();
  int result = 0;
  const fake::Clip clip = TextModule().init(e, &result);
  EXPECT_EQ(result, 1);
  // The whole list is compared, so a missing, extra or reordered default fails. namedCalls puts
  // field names in place of ids: SetText logs a number, which appears here as "Text RichText".
  EXPECT_EQ(clip.namedCalls(e), (std::vector<std::string>{"Color Color 130 90 170 @0.2", "Float Opacity 1 @0", "Float Size 20 @0",
                                             "Float X 0 @0", "Float Y 0.5 @0", "Float Skew 0 @0", "Float Angle 0 @0",
                                             "Long Background 1", "Color BackColor 192 192 192 @0.5",
                                             "Text RichText"}));
  EXPECT_EQ(TextHost::text,
            u"<line align=\"left\" advance=32.0><font face=\"Arial\" size=16>Korvessa</font></line>");

  KLInstance inst;
  fake::prepare(inst, &TextModule().services, KL_CALL_PARAM_WINDOW);
  EXPECT_EQ(e.onDialogOpen(&inst), 1);
  fake::release(inst);
  const auto id = [&](const char* name) { return std::to_string(e.id(name)); };
  EXPECT_EQ(TextHost::shown, (std::vector<std::string>{id("Angle") + " 0 0", id("Background") + " 0 0",
                                                       id("BackColor") + " 0 0"}));
}

// One render call with a clip of its own, filled by the module's Init. The instance points to the
// clip member, so an object must stay where it was built; num returns a reference for that reason.
struct TextRender {
  fake::Clip clip;
  KLInstance inst;
  explicit TextRender(int w, int h, int depth = 32) : clip(TextModule().init(Text2D()))
  {
    fake::prepare(inst, &TextModule().services, KL_CALL_VIDEO_RENDER);
    inst.CallContext.Clip = &clip;
    inst.Width = w;
    inst.Height = h;
    inst.Depth = depth;
    // Time and ClipTime differ so that a test can tell which of them the module passes on.
    inst.Time = 7.25;
    inst.ClipTime = 0.5;
  }
  ~TextRender() { fake::release(inst); }
  // Drops the keys Init left before setting the new one, so that the default no longer has a say
  // in the value.
  TextRender& num(const char* name, double v)
  {
    const int32_t id = Text2D().id(name);
    clip.keys[id].clear();
    clip.setKey(id, 1.0, v);
    return *this;
  }
  // The caller frees the picture with TextHost::Free. After a null result, error() gives the
  // message, or "" if none was set.
  KLPicture* run() { return Text2D().renderPicture(&inst); }
  std::string error() const { return inst.CallContext.ErrorText ? inst.CallContext.ErrorText : ""; }
};

TEST_F(Text2DTest, OverTheInputTheTextAlphaTintsItInTheColour)
{
  const int w = 4, h = 2;
  // Alpha 99 turns up nowhere in the expected results, so an input alpha copied by mistake would
  // show.
  std::vector<uint32_t> input(size_t(w) * h, Px(10, 20, 30, 99));
  KLPicture src{};
  src.Width = w;
  src.Height = h;
  src.Pixels32 = reinterpret_cast<uint8_t*>(input.data());
  int track = 0;
  TextHost::input = &track;
  TextHost::source = &src;

  TextRender r(9, 9); // the input's size rules
  KLPicture* pic = r.run();
  ASSERT_NE(pic, nullptr) << r.error();
  EXPECT_EQ(TextHost::renderedAt, 7.25);
  ASSERT_EQ(TextHost::calls.size(), 1u);
  // With an input the service gets no colour and draws in white; the module takes only the alpha
  // of that drawing and applies the clip's colour itself.
  EXPECT_FALSE(TextHost::calls[0].coloured);
  EXPECT_EQ(TextHost::calls[0].field, Text2D().id("RichText"));
  ASSERT_EQ(pic->Width, w);
  ASSERT_EQ(pic->Height, h);
  const auto* out = reinterpret_cast<const uint32_t*>(pic->Pixels32);
  // a = (255 * 255) >> 8 = 254: blue 10 + ((130 - 10) * 254 >> 8) = 129,
  // green 20 + (70 * 254 >> 8) = 89, red 30 + (140 * 254 >> 8) = 168.
  EXPECT_EQ(out[0], Px(129, 89, 168, 254));
  // Row 1, column 1: the last text column of the second row, as the text covers columns 0 and 1 of
  // 4.
  EXPECT_EQ(out[w + 1], Px(129, 89, 168, 254));
  EXPECT_EQ(out[2], Px(10, 20, 30, 0)) << "outside the text: the input with alpha 0";
  TextHost::Free(pic);

  // Half the text alpha: a = 127; a colour below the input's shifts down.
  TextHost::textAlpha = 128;
  TextRender dim(4, 2);
  const int32_t colour = Text2D().id("Color");
  dim.clip.keys[colour].clear();
  // Set directly because num stores a single value and a colour has three. Black makes every
  // difference negative: green is 20 + (-20 * 127 >> 8) = 20 - 10, where a division rounding
  // towards zero would give 11.
  dim.clip.setKey(colour, 1.0, 0, 0, 0);
  pic = dim.run();
  ASSERT_NE(pic, nullptr);
  // blue 10 + (-10 * 127 >> 8) = 10 - 5 = 5 (arithmetic shift), green 20 - 10, red 30 - 15.
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(pic->Pixels32)[0], Px(5, 10, 15, 127));
  TextHost::Free(pic);

  // Opacity 0: the input with alpha 0 everywhere.
  TextHost::textAlpha = 255;
  TextRender clear(4, 2);
  // a = (255 * 0) >> 8 = 0, so the colour adds nothing, even under the text.
  clear.num("Opacity", 0);
  pic = clear.run();
  ASSERT_NE(pic, nullptr);
  for (int i = 0; i < w * h; ++i) EXPECT_EQ(reinterpret_cast<const uint32_t*>(pic->Pixels32)[i], Px(10, 20, 30, 0));
  TextHost::Free(pic);
}

TEST_F(Text2DTest, WithoutAnInputTheServicesDrawingAndItsArguments)
{
  for (bool unrenderable : {false, true}) {
    SCOPED_TRACE(unrenderable);
    // SetUp runs once per test, not per pass, and each pass expects exactly one call.
    TextHost::calls.clear();
    int track = 0;
    TextHost::input = unrenderable ? &track : nullptr; // an input the host cannot render counts as none
    TextRender r(6, 3);
    // Every value differs from its default and from the others, so swapped arguments would show.
    r.num("Angle", 0.25).num("Skew", -12.5).num("Size", 30).num("X", -0.25).num("Y", 0.75).num("Opacity", 0.5);
    KLPicture* pic = r.run();
    ASSERT_NE(pic, nullptr) << r.error();
    EXPECT_EQ(pic->Width, 6);
    EXPECT_EQ(pic->Height, 3);
    ASSERT_EQ(TextHost::calls.size(), 1u);
    const TextHost::Call& c = TextHost::calls[0];
    // Without an input there is nothing to blend with, so the colour goes to the service, with the
    // opacity as its alpha.
    EXPECT_TRUE(c.coloured);
    EXPECT_EQ(c.element, 0);
    EXPECT_EQ(c.colour[0], 130);
    EXPECT_EQ(c.colour[1], 90);
    EXPECT_EQ(c.colour[2], 170);
    // 255 * 0.5 = 127.5, truncated.
    EXPECT_EQ(c.colour[3], 127);
    // The field counts in whole turns and the service in degrees: 0.25 * 360 = 90.
    EXPECT_EQ(c.angle, 90.0);
    EXPECT_EQ(c.shear, -12.5);
    // 30 becomes 0.3, which has no exact binary form, hence the tolerant comparison; the other
    // values are exact.
    EXPECT_DOUBLE_EQ(c.size, 0.3);
    EXPECT_EQ(c.x, -0.25);
    EXPECT_EQ(c.y, 0.75);
    // The drawing as the service made it, not composited.
    EXPECT_EQ(reinterpret_cast<const uint32_t*>(pic->Pixels32)[0], Px(130, 90, 170, 127));
    // The last column lies outside the text, so it must be 0: the service was given an empty
    // picture.
    EXPECT_EQ(reinterpret_cast<const uint32_t*>(pic->Pixels32)[5], 0u);
    TextHost::Free(pic);
  }
}

TEST_F(Text2DTest, FailuresReturnNoPicture)
{
  {
    // A render worker's input frame that is not ready yet: nothing drawn, so
    // that the worker calls again, rather than the text without its input.
    int track = 0, request = 0;
    TextHost::input = &track;
    TextRender r(6, 3);
    // Only this sets the case apart from the unrenderable input of the test above, which does get
    // its text drawn.
    r.inst.CallContext.Request = &request;
    EXPECT_EQ(r.run(), nullptr);
    // No message either: this is a call to repeat, not an error.
    EXPECT_EQ(r.error(), "");
    EXPECT_EQ(TextHost::made, 0);
    EXPECT_TRUE(TextHost::calls.empty());
    // The blocks share one SetUp, so the next one would otherwise start with this input.
    TextHost::input = nullptr;
  }
  {
    TextHost::failNew = true;
    TextRender r(6, 3);
    EXPECT_EQ(r.run(), nullptr);
    EXPECT_EQ(r.error(), "Memory allocation error");
    // With no picture to draw into, the service must not be called.
    EXPECT_TRUE(TextHost::calls.empty());
    TextHost::failNew = false;
  }
  {
    TextRender r(6, 3, 64);
    EXPECT_EQ(r.run(), nullptr);
    EXPECT_EQ(r.error(), "Unsupported pixel depth");
    // Refused before anything is allocated. The count runs from SetUp on, so the failed allocation
    // above must not have raised it either.
    EXPECT_EQ(TextHost::made, 0);
  }
}

} // namespace
