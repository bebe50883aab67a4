// The 2D text effect: a title over the input track's picture. The host's
// rich-text service lays out and draws the text; the effect prepares the call
// and tints the input where the text covers it.
#include "text2d.h"

#include "icon.h"
#include "kleffectdecl.h"
#include "klscriptprintf.h"

#include <algorithm>
#include <cstring>

namespace k2d {

namespace {

using klfx::FieldDecl;
using klfx::FieldType;

// Draws a title through the host's rich-text service, either alone or as a tint over the input
// track's picture. Declare sends a script that registers the callbacks and fields and fills the
// global ids; Init, OnDialogOpen and Render then use those ids for every parameter. Render fetches
// the input first, reads the animated values, and lets NewPicture supply the result. With an
// input, the drawn text serves only as a coverage mask for blending.
constexpr const char* kContext = "2DText";
constexpr const char* kHideCurve = "KLdfHideCurve";
constexpr const char* kHideMin = "KLdfHideCurve|KLdfMinLimit";
constexpr const char* kHideLimits = "KLdfHideCurve|KLdfMinLimit|KLdfMaxLimit";

int32_t gColor = -1, gOpacity = -1, gSize = -1, gX = -1, gY = -1, gSkew = -1, gAngle = -1, gBackground = -1,
        gBackColor = -1, gRichText = -1, gTextGroup = -1, gInput = -1;

// Holds the address of the id rather than its value, because the id is still -1 until the
// declaration script has stored it.
int32_t* const kTextMembers[] = {&gRichText};

// The fields before the text, in declaration order.
const FieldDecl kFields[] = {
    {FieldType::RGBcolor, &gColor, "Color", "Color", kHideCurve, 0, 0, "Text color"},
    {FieldType::Alpha, &gOpacity, "Opacity", "Opacity", kHideCurve, 0, 0, "Text opacity"},
    {FieldType::FloatA, &gSize, "Size", "Size", kHideMin, 0, 50, "Size of the text"},
    {FieldType::FloatA, &gX, "X", "X Pos", kHideCurve, -1, 1, "Horizontal text position"},
    {FieldType::FloatA, &gY, "Y", "Y Pos", kHideCurve, -1, 1, "Vertical text position"},
    {FieldType::FloatA, &gSkew, "Skew", "Skew", kHideLimits, -45, 45, "Text skew"},
    {FieldType::Angle, &gAngle, "Angle", "Angle", kHideCurve, 0, 360, "Angle of rotation"},
    {FieldType::Bool, &gBackground, "Background", "Background", klfx::kNoFlags, 0, 0,
     "Does the text have background color, or it is placed over the input image"},
    {FieldType::RGBcolor, &gBackColor, "BackColor", "Background color", kHideCurve, 0, 0, "Background color"},
};

const FieldDecl kGroup = {FieldType::Vgroup, &gTextGroup, "TextGroup", "Text", klfx::kNoFlags, 0, 0,
                          "Opens/Closes the text input", {}, kTextMembers};

// The text is UTF-16, so Init has to cast it to pass it through the char pointer that
// KLParamSetText takes.
const char16_t kDefaultText[] =
    u"<line align=\"left\" advance=32.0><font face=\"Arial\" size=16>Korvessa</font></line>";

// Returns the translation's address as a number, ready to be printed into the script as a word
// pointer.
uintptr_t Translated(KLInstance* inst, const char* text)
{
  return KL_ADDR(inst->Services->KLTranslate(inst, kContext, text));
}

int Init(KLInstance* inst)
{
  KLHostServices* svc = inst->Services;
  const uint8_t colour[4] = {130, 90, 170, 255};
  svc->KLParamSetColor(inst, gColor, 0, colour, 0.2);
  svc->KLParamSetFloat(inst, gOpacity, 0, 0.0, 1.0);
  // Size is in hundredths: Render multiplies by 0.01, so this default becomes 0.2.
  svc->KLParamSetFloat(inst, gSize, 0, 0.0, 20.0);
  svc->KLParamSetFloat(inst, gX, 0, 0.0, 0.0);
  svc->KLParamSetFloat(inst, gY, 0, 0.0, 0.5);
  svc->KLParamSetFloat(inst, gSkew, 0, 0.0, 0.0);
  svc->KLParamSetFloat(inst, gAngle, 0, 0.0, 0.0);
  svc->KLParamSetLong(inst, gBackground, 0, 1);
  const uint8_t back[4] = {192, 192, 192, 255};
  svc->KLParamSetColor(inst, gBackColor, 0, back, 0.5);
  svc->KLParamSetText(inst, gRichText, 0, reinterpret_cast<const char*>(kDefaultText));
  return 1;
}

// The background fields stay in the project but are not offered.
int OnDialogOpen(KLInstance* inst)
{
  // Angle is hidden too, yet Render still reads it, so a value already stored in a project keeps
  // turning the text.
  for (int32_t id : {gAngle, gBackground, gBackColor}) inst->Services->KLControlShow(inst, id, 0, 0);
  return 1;
}

// Gives either a picture with pixels or null with the error already set, so callers need only test
// the pointer. A picture that came without pixels is freed here.
KLPicture* NewPicture(KLInstance* inst, int w, int h)
{
  KLPicture* pic = inst->Services->KLPicNew(w, h);
  if (!pic || !pic->Pixels32) {
    if (pic) inst->Services->KLPicFree(pic);
    inst->Services->KLSetLocalError(inst, "Memory allocation error");
    return nullptr;
  }
  return pic;
}

KLPicture* Render(KLInstance* inst)
{
  KLHostServices* svc = inst->Services;
  if (inst->Depth != 32) {
    svc->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  // No input, or one the host cannot render, leaves the text alone.
  const KLPicture* in = nullptr;
  if (void* track = svc->KLParamGetInput(inst, gInput, 0)) {
    in = svc->KLRenderPic(inst, track, inst->Time);
    // A render worker hands nothing, and no error text, while the input
    // frame is still being made: no picture now, and the worker calls again
    // once it is ready. Drawing the text alone here would deliver a frame
    // without its input.
    const KLCallContext* cc = inst->Context;
    // Without a context or a request, or when an error text is present, rendering goes on with the
    // text alone.
    if (!in && cc && cc->Request && !cc->ErrorText) return nullptr;
  }
  if (in && !in->Pixels32) in = nullptr;

  // Parameters are read at clip time, whereas the input above is rendered at inst->Time.
  const double t = inst->ClipTime;
  uint8_t colour[4] = {0, 0, 0, 0};
  svc->KLParamGetColor(inst, gColor, 0, colour, t);
  const double opacity = svc->KLParamGetFloat(inst, gOpacity, 0, t);
  const double size = svc->KLParamGetFloat(inst, gSize, 0, t);
  const double x = svc->KLParamGetFloat(inst, gX, 0, t);
  const double y = svc->KLParamGetFloat(inst, gY, 0, t);
  const double skew = svc->KLParamGetFloat(inst, gSkew, 0, t);
  const double angle = svc->KLParamGetFloat(inst, gAngle, 0, t);
  // An opacity beyond 0 .. 1 (a script may store one) is held at the nearer end.
  const double scaled = opacity * 255;
  // Truncates, so 0.5 gives 127. NaN fails the first comparison and becomes 0, never reaching the
  // int conversion.
  const int op = scaled > 0 ? (scaled < 255 ? int(scaled) : 255) : 0;
  colour[3] = uint8_t(op);

  // With nothing to blend over, the picture takes the instance's size and the service draws
  // directly in the chosen colour, whose fourth byte carries the opacity.
  if (!in) {
    KLPicture* pic = NewPicture(inst, inst->Width, inst->Height);
    if (pic) svc->KLRichTextRender(inst, gRichText, 0, pic, colour, x, y, size * 0.01, angle * 360, skew);
    return pic;
  }
  // Takes the input's size, not the instance's, so that the loop below can walk both buffers with
  // one index.
  KLPicture* pic = NewPicture(inst, in->Width, in->Height);
  if (!pic) return nullptr;
  // No colour is passed, because only the alpha of this drawing is used; its three colour bytes
  // are overwritten below.
  svc->KLRichTextRender(inst, gRichText, 0, pic, nullptr, x, y, size * 0.01, angle * 360, skew);
  // A negative dimension counts as 0; cast directly to size_t it would become a huge pixel count.
  const size_t n = size_t(std::max<int>(pic->Width, 0)) * size_t(std::max<int>(pic->Height, 0));
  const uint8_t* p = in->Pixels32;
  uint8_t* q = pic->Pixels32;
  for (size_t i = 0; i < n; ++i, p += 4, q += 4) {
    // Coverage times opacity, divided by 256 rather than 255: full text at full opacity gives 254,
    // not 255.
    const int a = (q[3] * op) >> 8;
    if (a > 0) {
      // Moves the input towards the text colour by a/256. From 100 to 200 with a at 254, the step
      // is 25400 >> 8 = 99, giving 199.
      for (int c = 0; c < 3; ++c) q[c] = uint8_t(p[c] + (((colour[c] - p[c]) * a) >> 8));
    } else {
      std::memcpy(q, p, 3);
    }
    // The output's alpha is the text's weight, not the input's alpha, so it is 0 where only the
    // input shows. The old q[3] has to be read before this store.
    q[3] = uint8_t(a);
  }
  return pic;
}

} // namespace

const char* const* Icon() { return kIconXpm; }

int Declare(KLInstance* inst)
{
  ScriptPrintf(inst, "KLEffect obj; obj.Name = \"%s\"; obj.Sign = \"%s\"; obj.Version = 0x%X;",
               "Filters/Text/2D Text", "2DText by [qox]", 1u);
  ScriptPrintf(inst, "obj.Icon = KLPicFromXPM( " KL_PTR " );", KL_ADDR(kIconXpm));
  ScriptPrintf(inst, "obj.DescriptionW = (word *)" KL_PTR ";",
               KL_ADDR(inst->Services->KLTranslate(inst, "2D Text", "2D Text effect is used to create titles.")));
  ScriptPrintf(inst, "obj.InitFunction = " KL_PTR ";", KL_ADDR(Init));
  ScriptPrintf(inst, "obj.RenderVideoFunction = " KL_PTR ";", KL_ADDR(Render));
  ScriptPrintf(inst, "obj.OnDialogOpen = " KL_PTR ";", KL_ADDR(OnDialogOpen));
  for (const FieldDecl& f : kFields) klfx::detail::DeclareField(inst, kContext, f);
  // Added by hand rather than through kFields, and before kGroup, which lists this field as its
  // member. The script stores the new id in gRichText.
  ScriptPrintf(inst, "*((int *)" KL_PTR ") = KLDataFieldAdd( &obj.df, \"RichText\", \"%s\", \"%s\", %s );",
               KL_ADDR(&gRichText), "RichText", "Text input", "KLdfHideName");
  ScriptPrintf(inst, "KLDataFieldHelpbyId( &obj.df, %d, (word *)" KL_PTR " );",
               klfx::detail::StoredId(&gRichText), Translated(inst, "Text input"));
  klfx::detail::DeclareField(inst, kContext, kGroup);
  // The label goes in as a pointer to the translated text, unlike the rich-text field's plain
  // quoted one.
  ScriptPrintf(inst, "*((int *)" KL_PTR ") = KLDataFieldAdd( &obj.df, \"Input\", \"%s\", (word *)" KL_PTR ", %s );",
               KL_ADDR(&gInput), "Input", Translated(inst, "Input"), "KLdfNone");
  ScriptPrintf(inst, "KLDataFieldHelpbyId( &obj.df, %d, (word *)" KL_PTR " );", klfx::detail::StoredId(&gInput),
               Translated(inst, "The input track to which text will be applied"));
  // Comes last, once obj holds its callbacks and all its fields.
  ScriptPrintf(inst, "EffectAdd( obj );");
  return 1;
}

} // namespace k2d
