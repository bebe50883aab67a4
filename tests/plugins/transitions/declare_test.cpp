// What the module tells the host: the declaration lines, the fields with their
// texts, the translation contexts, and the defaults Init sets.
#include "testmodule.h"
#include "transitions.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

namespace {

using Items = std::vector<std::pair<std::string, int32_t>>;

// One field as the host should have recorded it; FieldsAndTextsOfEveryTransition compares it
// member by member with the fake::Field at the same index. The tables fill it by position, so a
// member added anywhere but at the end shifts the values of the brace lists below.
struct FieldSpec {
  // These are compared as text exactly as the declaration line spells them, so flags joined by a
  // bar must keep their order: "KLdfMinLimit|KLdfMaxLimit" does not equal the reverse. The name is
  // also the key by which tests find a field's id, while the label is the text shown for it.
  std::string type, name, label, flags;
  // True when the field line carries two numbers before its flags, as BandCount does with
  // "2.000000,50.000000".
  bool ranged;
  // These are compared even for a field without a range, so such a field must hold 0 and 0 here.
  double min, max;
  std::string help; // empty: no help line
  // Text and stored value of each choice of a Selector, in the order the item lines are sent. The
  // vectors are compared whole, so order counts as well as content. Other field types leave it
  // empty.
  Items items;
};

// The label of an Input goes out as a plain narrow string, not as a (word *) text like the labels
// of the other types. That is why TranslationContexts leaves out both Input fields when it
// collects the translated texts.
const FieldSpec kInputA{"Input", "InputA", "Input A", "KLdfNone", false, 0, 0, "", {}};
const FieldSpec kInputB{"Input", "InputB", "Input B", "KLdfNone", false, 0, 0, "", {}};
// Shared by the whole table except Spin Away, which spells its items "Image1 > Image2" and "Image2
// > Image1" without the inner spaces and so needs a field of its own. Value 1 exchanges the two
// inputs, which HelpItemsInitAndRenderUseTheStoredIds checks by rendering.
const FieldSpec kTransType{"Selector", "TransType", "Transition", "KLdfNone", false, 0, 0,
                           "Specifies the order the clips will change.",
                           {{"Image 1 > Image 2", 0}, {"Image 2 > Image 1", 1}}};
// Used by Band Push, Band Slide and Band Wipe. It has the same two items as kAxes, but a help text
// of its own.
const FieldSpec kBandDirection{"Selector", "Direction", "Direction", "KLdfNone", false, 0, 0,
                               "Specifies whether the bands move horizontal or vertical.",
                               {{"Horizontal", 0}, {"Vertical", 1}}};
// The range stands here twice, once as text in the label and once as the numbers 2 and 50. Both
// are compared, so a change of the limits has to touch both. The default of 7 set by Init lies
// inside it.
const FieldSpec kBandCount{"Long", "BandCount", "Number of Bands (2..50)", "KLdfMinLimit|KLdfMaxLimit", true, 2, 50,
                           "Defines the partition of the image.", {}};
// Shared by Center Zoom and Corner Zoom. Its default is 0, Zoom In.
const FieldSpec kZoomType{"Selector", "ZoomType", "Zoom", "KLdfNone", false, 0, 0,
                          "Specifies whether Vb is zoomed in or out.", {{"Zoom In", 0}, {"Zoom Out", 1}}};
// Differs from kBorderWidth in the help text alone: the two zooms draw a single pen, so it reads
// "the pen" and not "the individual pens". The texts are compared exactly, so the two constants
// cannot be merged.
const FieldSpec kPenWidth{"Long", "BorderWidth", "Pen Thickness (0..10)", "KLdfMinLimit|KLdfMaxLimit", true, 0, 10,
                          "Specifies the thickness of the pen.", {}};

// The lower limit is 1, not 0: a value of 1 means one undivided tile across, and this is also the
// default Init sets wherever it sets this field.
const FieldSpec kDivideX{"Long", "Divide_X", "X-division (1..8)", "KLdfMinLimit|KLdfMaxLimit", true, 1, 8,
                         "Increases the number of pens on the x-axis.", {}};
// The counterpart of kDivideX for the rows. In the entries that have both, X comes before Y, and
// the comparison by index depends on that order.
const FieldSpec kDivideY{"Long", "Divide_Y", "Y-division (1..8)", "KLdfMinLimit|KLdfMaxLimit", true, 1, 8,
                         "Increases the number of pens on the y-axis.", {}};
// The plural "pens" belongs to the transitions that can be divided into tiles. Center Zoom and
// Corner Zoom spell their colour field out in the table, because their help text says "the pen".
const FieldSpec kColor{"RGBcolor", "Color", "Pen Color", "KLdfNone", false, 0, 0, "Defines the color of the pens.", {}};
// Shares its field name with kPenWidth, so a lookup of "BorderWidth" works for both kinds of
// transition. At the default 0 no pen is asked for.
const FieldSpec kBorderWidth{"Long", "BorderWidth", "Pen Thickness (0..10)", "KLdfMinLimit|KLdfMaxLimit", true, 0, 10,
                             "Specifies the thickness of the individual pens.", {}};
// Used by Clock and Pin Wheel; Init sets it to 1 for both.
const FieldSpec kClockwise{"Bool", "IsClockwise", "Clockwise", "KLdfNone", false, 0, 0,
                           "Defines if Vb appears clockwise or counterclockwise.", {}};
// Same label and help as kIsAntiAlias, but the field name is "Anti-Aliasing". Names are compared
// and used for lookup, so one constant cannot stand in for the other: Pin Wheel uses this one, the
// door transitions and Origami Unfold the other.
const FieldSpec kAntiAliasing{"Bool", "Anti-Aliasing", "Anti-Aliasing", "KLdfNone", false, 0, 0,
                              "This option offers an improvement of quality.", {}};
// Shared by the four door transitions of the 3D group: Doors, Vertical Doors, Swinging Door and
// Vertical Swinging Door. Init sets it to 0, so by default the doors open.
const FieldSpec kDoorClosing{"Bool", "IsDoorClosing", "Closing Door", "KLdfNone", false, 0, 0,
                             "Specifies whether the doors will close or open.", {}};
// The spelling of the field name is what sets this apart from kAntiAliasing. Spin Away declares an
// identical field in place.
const FieldSpec kIsAntiAlias{"Bool", "IsAntiAlias", "Anti-Aliasing", "KLdfNone", false, 0, 0,
                             "This option offers an improvement of quality.", {}};
// The number is what the Selector stores, so it is the value a clip must hold to pick that side.
// The list has to stand above kSpinDirection, which copies it when it is initialized: within one
// source file such constants are built in the order they are written.
const Items kSides = {{"Left > Right", 0}, {"Right > Left", 1}, {"Top > Bottom", 2}, {"Bottom > Top", 3}};
// Used through Direction() by Sliding Doors and Swap, each with its own help text.
const Items kAxes = {{"Horizontal", 0}, {"Vertical", 1}};
// The one field of the table whose flags are KLdfHideCurve and not KLdfNone or the pair of limits.
// Peel and Roll share it, next to a sheet colour whose help text differs between them.
const FieldSpec kTransparent{"Bool", "Transparent", "Transparent", "KLdfHideCurve", false, 0, 0,
                             "Specifies whether the sheet is transparent or has a particular color.", {}};
// The name is still "Direction", so lookups by name work as for the other transitions; the label
// differs. That is why it is written out and not made by Direction(), which fixes both.
const FieldSpec kSpinDirection{"Selector", "Direction", "Spin Direction", "KLdfNone", false, 0, 0,
                               "Specifies the direction of the spinning process.", kSides};
// Used by Sphere and Spin Away. The field name is "Color", as for the pens, but the defaults
// differ: Init gives Sphere white (255 255 255) and Spin Away black (0 0 0).
const FieldSpec kBackground{"RGBcolor", "Color", "Background Color", "KLdfNone", false, 0, 0,
                            "Defines the background color.", {}};

// Makes a Selector whose name and label are both "Direction", so a caller passes just the two
// parts that vary: the help text and the items. A selector with another label or name, such as
// "Spin Direction" or "WiperDir", has to be written out in full.
FieldSpec Direction(const std::string& help, const Items& items)
{
  // The values follow the member order of FieldSpec: false, 0, 0 are ranged, min and max, as a
  // Selector's line carries no limits.
  return {"Selector", "Direction", "Direction", "KLdfNone", false, 0, 0, help, items};
}

// Everything the host should learn about one transition. Expected() holds one of these per sign,
// although Center Zoom is declared twice under a single sign; TranslationContexts accounts for the
// repetition.
struct DeclSpec {
  // The sign is the key for looking up the recorded effect. Two contexts are needed because the
  // description may be translated under another one than the field texts: Corner Zoom expects
  // "Clock" for its description and "Corner Zoom" for the rest.
  std::string name, sign, description, context, descriptionContext;
  // In declaration order, since fields are compared index by index.
  std::vector<FieldSpec> fields;
};

// The five irises: the same fields, one more for Iris Round and Iris Star.
DeclSpec Iris(const std::string& name, const std::string& shape, std::vector<FieldSpec> more)
{
  // The name yields the path, the sign and both contexts, and the shape goes into the description.
  // For "Iris Star" and "star-shaped" this gives "Transitions/Iris/Iris Star", "Iris Star (TR
  // plug-in SDK effect)" and "Va opens like a star-shaped iris showing Vb.".
  DeclSpec d{"Transitions/Iris/" + name, name + " (TR plug-in SDK effect)",
             "Va opens like a " + shape + " iris showing Vb.", name, name,
             {kInputA, kInputB, kTransType,
              Direction("Specifies whether the iris is opened or closed.", {{"Open Va", 0}, {"Close Vb", 1}}),
              kDivideX, kDivideY, kColor, kBorderWidth}};
  // Extra fields go behind BorderWidth, where the module declares them; inserted elsewhere they
  // would shift the comparison by index. For three of the five irises the list is empty and
  // nothing is added.
  d.fields.insert(d.fields.end(), more.begin(), more.end());
  return d;
}

// The expected declarations, 51 entries for 51 signs. Texts are compared exactly, so oddities in
// them have to stay: Corner Zoom's sign has no space before the parenthesis, the Hilbert Mosaic
// description has two spaces in a row, and the help of Corner ends in " .". Equal labels do not
// mean equal numbering either: 0 is Top Left for Corner Zoom and Bottom Left for Peel.
const std::vector<DeclSpec>& Expected()
{
  // Built once, on the first call from a test, when the field constants above are already
  // initialized. Each entry holds its own copies of them.
  static const std::vector<DeclSpec> specs = {
      {"Transitions/Push/Band Push", "Band Push (TR plug-in SDK effect)", "Vb pushes Va bandwise to the side.",
       "Band Push", "Band Push", {kInputA, kInputB, kTransType, kBandDirection, kBandCount}},
      {"Transitions/Slide/Band Slide", "Band Slide (TR plug-in SDK effect)", "Vb slides bandwise into Va.",
       "Band Slide", "Band Slide", {kInputA, kInputB, kTransType, kBandDirection, kBandCount}},
      {"Transitions/Wipe/Band Wipe", "Band Wipe (TR plug-in SDK effect)", "Vb wipes out Va bandwise.", "Band Wipe",
       "Band Wipe", {kInputA, kInputB, kTransType, kBandDirection, kBandCount}},
      {"Transitions/Dissolve/Brightness Plasma", "Brightness Plasma (TR plug-in SDK effect)",
       "Va is cut by a brightness threshold to reveal Vb.", "Brightness Plasma", "Brightness Plasma",
       {kInputA, kInputB, kTransType,
        {"Bool", "DARK2LIGHT", "Dark to Light", "KLdfNone", false, 0, 0,
         "Specifies whether the clips changing process proceeds from dark to light or vice versa.", {}},
        {"Bool", "VA_CUT", "Cut Va", "KLdfNone", false, 0, 0, "Choose here to depend on the brightness of Va or Vb.",
         {}}}},
      {"Transitions/Special/Builder", "Builder (TR plug-in SDK effect)", "Vb builds up like a wall.", "Builder",
       "Builder",
       {kInputA, kInputB, kTransType,
        {"Selector", "Direction", "Direction", "KLdfNone", false, 0, 0,
         "Specifies whether Vb is built up or Va built down.", {{"Build Vb Up", 0}, {"Build Va Down", 1}}},
        {"Long", "Divide_X", "X-division (1..8)", "KLdfMinLimit|KLdfMaxLimit", true, 1, 8,
         "Increases the number of pens on the x-axis.", {}},
        {"Long", "Divide_Y", "Y-division (1..8)", "KLdfMinLimit|KLdfMaxLimit", true, 1, 8,
         "Increases the number of pens on the y-axis.", {}}}},
      {"Transitions/Zoom/Center Zoom", "Center Zoom (TR plug-in SDK effect)", "Zooms Vb out of the center of Va.",
       "Center Zoom", "Center Zoom",
       {kInputA, kInputB, kTransType, kZoomType,
        {"RGBcolor", "Color", "Pen Color", "KLdfNone", false, 0, 0, "Defines the color of the pen.", {}}, kPenWidth}},
      {"Transitions/Dissolve/Chaotic Dissolve", "Chaotic Dissolve (TR plug-in SDK effect)",
       "Va blows up to chaotic pixels showing Vb.", "Chaotic Dissolve", "Chaotic Dissolve",
       {kInputA, kInputB, kTransType,
        {"RGBcolor", "Color", "Background Color", "KLdfNone", false, 0, 0, "Defines the background color.", {}}}},
      {"Transitions/Wipe/Chess Wipe", "Chess Wipe (TR plug-in SDK effect)", "Va is wiped out by a chessboard.",
       "Chess Wipe", "Chess Wipe",
       {kInputA, kInputB, kTransType,
        {"Selector", "Direction", "Direction", "KLdfNone", false, 0, 0,
         "Specifies the position where Vb starts to build up.",
         {{"Left > Right", 0}, {"Right > Left", 1}, {"Top > Bottom", 2}, {"Bottom > Top", 3}}}}},
      {"Transitions/Special/Clock", "Clock (TR plug-in SDK effect)", "Vb becomes visible clockwise.", "Clock",
       "Clock",
       {kInputA, kInputB, kTransType, kDivideX, kDivideY, kColor, kBorderWidth, kClockwise,
        {"Selector", "SmoothingFactor", "Gauss Filter", "KLdfNone", false, 0, 0,
         "Adds a kind of blur effect to the hand of the clock.",
         {{"None", 0}, {"Small", 1}, {"Medium", 2}, {"Large", 3}}}}},
      {"Transitions/Zoom/Corner Zoom", "Corner Zoom(TR plug-in SDK effect)", "Vb zooms out of a corner of Va.",
       "Corner Zoom", "Clock",
       {kInputA, kInputB, kTransType, kZoomType,
        {"RGBcolor", "Corner Zoom", "Pen Color", "KLdfNone", false, 0, 0, "Defines the color of the pen.", {}},
        kPenWidth,
        {"Selector", "Corner", "Corner", "KLdfNone", false, 0, 0, "Specifies the transition's starting point .",
         {{"Top Left", 0}, {"Top Right", 1}, {"Bottom Left", 2}, {"Bottom Right", 3}}}}},
      {"Transitions/Slide/Cross Split", "Cross Split (TR plug-in SDK effect)",
       "Va splits into four rectangles sliding out.", "Cross Split", "Cross Split",
       {kInputA, kInputB, kTransType,
        Direction("Specifies whether the cross opens or closes.", {{"Open Va", 0}, {"Close Vb", 1}}), kDivideX,
        kDivideY, kColor, kBorderWidth}},
      {"Transitions/Stretch/Cross Stretch", "Cross Stretch (TR plug-in SDK effect)", "Va is squeezed by stretching Vb.",
       "Cross Stretch", "Cross Stretch",
       {kInputA, kInputB, kTransType, Direction("Specifies the position where Vb starts to move in.", kSides),
        kDivideX, kDivideY, kColor, kBorderWidth}},
      {"Transitions/Stretch/Cube Stretch", "Cube Stretch (TR plug-in SDK effect)",
       "Like Cross Stretch but looks 3-dimensional.", "Cube Stretch", "Cube Stretch",
       {kInputA, kInputB, kTransType, Direction("Specifies the position where Vb starts to move in.", kSides),
        kDivideX, kDivideY, kColor, kBorderWidth}},
      {"Transitions/Dissolve/Dither Dissolve", "Dither Dissolve (TR plug-in SDK effect)", "Va dithers to Vb.",
       "Dither Dissolve", "Dither Dissolve", {kInputA, kInputB, kTransType}},
      {"Transitions/3D/Doors", "Doors (TR plug-in SDK effect)", "Va opens like swinging doors and shows Vb.", "Doors",
       "Doors", {kInputA, kInputB, kTransType, kDivideX, kDivideY, kColor, kBorderWidth, kDoorClosing, kIsAntiAlias}},
      {"Transitions/3D/Vertical Doors", "Vertical Doors (TR plug-in SDK effect)",
       "Like Doors, but doors are swinging vertical.", "Vertical Doors", "Vertical Doors",
       {kInputA, kInputB, kTransType, kDivideX, kDivideY, kColor, kBorderWidth, kDoorClosing, kIsAntiAlias}},
      {"Transitions/Dissolve/Traditional Fade", "Traditional Fade (TR plug-in SDK effect)", "Va fades over to Vb.",
       "Traditional Fade", "Traditional Fade",
       {kInputA, kInputB, kTransType,
        {"Alpha", "Progression", "Progression", "KLdfNone", false, 0, 0, "Allows to adjust the fade's progression.",
         {}}}},
      {"Transitions/Special/Flash Over", "Flash Over (TR plug-in SDK effect)", "Vb flashes in front of Va.",
       "Flash Over", "Flash Over",
       {kInputA, kInputB, kTransType,
        {"Long", "Variation", "Variation (1..8)", "KLdfMinLimit|KLdfMaxLimit", true, 1, 8,
         "Offers different types of flash overs.", {}}}},
      {"Transitions/Slide/Flying Carpet", "Flying Carpet (TR plug-in SDK effect)",
       "Vb flies into over Va like magic carpet.", "Flying Carpet", "Flying Carpet",
       {kInputA, kInputB, kTransType,
        Direction("Specifies whether the carpet flies into the picture from the left or right.",
                  {{"Left > Right", 0}, {"Right > Left", 1}}),
        {"Bool", "Anti-Aliasing", "Anti-Aliasing", "KLdfNone", false, 0, 0,
         "This option offers an improvement of quality.", {}}}},
      {"Transitions/Dissolve/Fractal", "Fractal (KL plug-in SDK effect)", "Fractal landscape.", "Fractal", "Fractal",
       {kInputA, kInputB, kTransType,
        {"FloatA", "Roughness", "Roughness", "KLdfMinLimit|KLdfMaxLimit", true, 1, 255,
         "Specifies the granularity of the whole fractal.", {}},
        {"FloatA", "Spectrum", "Spectrum", "KLdfMinLimit|KLdfMaxLimit", true, 1, 1024,
         "Defines the strength of the gradients at the fractal's borders.", {}},
        {"FloatA", "Zero Line", "Zero Line", "KLdfMinLimit|KLdfMaxLimit", true, -255, 255,
         "Specifies the visibility of the clips connected by the transition.", {}},
        {"Long", "Random Seed", "Variation (1..30000)", "KLdfMinLimit|KLdfMaxLimit", true, 1, 30000,
         "Defines different types of fractals.", {}}}},
      {"Transitions/Dissolve/Hilbert Mosaic", "Hilbert Mosaic (TR plug-in SDK effect)",
       "Vb becomes visible like a  hilbert mosaic.", "Hilbert Mosaic", "Hilbert Mosaic",
       {kInputA, kInputB, kTransType}},
      {"Transitions/Slide/Inset", "Inset (TR plug-in SDK effect)", "Vb slides over Va from one corner.", "Inset",
       "Inset",
       {kInputA, kInputB, kTransType,
        Direction("Specifies the starting point for the transition.",
                  {{"Top Left", 0}, {"Top Right", 1}, {"Bottom Left", 2}, {"Bottom Right", 3}}),
        kDivideX, kDivideY, kColor, kBorderWidth}},
      Iris("Iris Cross", "cross", {}),
      Iris("Iris Diamond", "diamond", {}),
      Iris("Iris Round", "round", {{"Bool", "Anti-Aliasing", "Anti-Aliasing", "KLdfNone", false, 0, 0,
                                    "This option offers an improvement of quality.", {}}}),
      Iris("Iris Squared", "squared", {}),
      Iris("Iris Star", "star-shaped", {{"Selector", "SmoothingFactor", "Gauss Filter", "KLdfNone", false, 0, 0,
                                         "This filter allows you to add a kind of blur effect.",
                                         {{"None", 0}, {"Small", 1}, {"Medium", 2}, {"Large", 3}}}}),
      {"Transitions/Dissolve/Mosaic", "Mosaic (TR plug-in SDK effect)", "Vb becomes visible like a mosaic.", "Mosaic",
       "Mosaic", {kInputA, kInputB, kTransType}},
      {"Transitions/3D/Origami Unfold", "Origami Unfold (TR plug-in SDK effect)", "Vb unfolds origami style.",
       "Origami Unfold", "Origami Unfold",
       {kInputA, kInputB, kTransType, kDivideX, kDivideY, kColor, kBorderWidth,
        {"Bool", "IsUnfolding", "Unfold", "KLdfNone", false, 0, 0,
         "Specifies whether the origami is folded or unfolded.", {}},
        kIsAntiAlias}},
      {"Transitions/3D/Peel", "Peel (KL plug-in SDK transition)", "Peels Va like a sheet and shows Vb.", "Peel", "Peel",
       {kInputA, kInputB, kTransType,
        {"RGBcolor", "Color", "Sheet Color", "KLdfNone", false, 0, 0,
         "Defines the color of the sheet which is peeled off.", {}},
        kTransparent,
        {"Selector", "Corner", "Peel Corner", "KLdfNone", false, 0, 0,
         "Specifies the starting point of the transition.",
         {{"Bottom Left", 0}, {"Bottom Right", 1}, {"Top Left", 2}, {"Top Right", 3}}},
        Direction("Defines the direction of the transition.", {{"Peel Forward", 0}, {"Peel Backward", 1}})}},
      {"Transitions/Special/Pin Wheel", "Pin Wheel (TR plug-in SDK effect)", "Vb becomes visible through a pinwheel.",
       "Pin Wheel", "Pin Wheel", {kInputA, kInputB, kTransType, kClockwise, kAntiAliasing}},
      {"Transitions/Push/Push", "Push (TR plug-in SDK effect)", "Va is pushed aside by Vb.", "Push", "Push",
       {kInputA, kInputB, kTransType, Direction("Specifies the position where Vb starts to move in.", kSides),
        kDivideX, kDivideY, kColor, kBorderWidth}},
      {"Transitions/Dissolve/Random Dissolve", "Random Dissolve (TR plug-in SDK effect)", "Va dithers randomly to Vb.",
       "Random Dissolve", "Random Dissolve", {kInputA, kInputB, kTransType}},
      {"Transitions/3D/Roll", "Roll (KL plug-in SDK effect)", "Rolls Va like a sheet of paper and shows Vb.", "Roll",
       "Roll",
       {kInputA, kInputB, kTransType,
        {"RGBcolor", "Color", "Sheet Color", "KLdfNone", false, 0, 0,
         "Defines the color of the sheet which is rolled up.", {}},
        kTransparent,
        {"Selector", "Corner", "Roll Direction", "KLdfNone", false, 0, 0,
         "Specifies the starting point of the transition.", kSides}}},
      {"Transitions/Slide/Rotation", "Rotation (TR plug-in SDK effect)", "Va rotates to the side showing Vb.",
       "Rotation", "Rotation",
       {kInputA, kInputB, kTransType,
        Direction("Defines the position of the hinge or linchpin.", {{"Top Left", 0}, {"Top Right", 1}})}},
      {"Transitions/Special/Shredder", "Shredder (TR plug-in SDK effect)", "Va is shredded making Vb visible.",
       "Shredder", "Shredder",
       {kInputA, kInputB, kTransType, Direction("Specifies the direction from where the shredder starts.", kSides)}},
      {"Transitions/Slide/Slide", "Slide (TR plug-in SDK effect)", "Vb slides into Va from one side.", "Slide",
       "Slide",
       {kInputA, kInputB, kTransType, Direction("Specifies the position where Vb starts to slide in.", kSides),
        kDivideX, kDivideY, kColor, kBorderWidth}},
      {"Transitions/Slide/Sliding Boxes", "Sliding Boxes (TR plug-in SDK effect)",
       "Vb slides as stripes into Va from one side.", "Sliding Boxes", "Sliding Boxes",
       {kInputA, kInputB, kTransType}},
      {"Transitions/Slide/Sliding Doors", "Sliding Doors (TR plug-in SDK effect)", "Va opens like sliding doors.",
       "Sliding Doors", "Sliding Doors",
       {kInputA, kInputB, kTransType,
        Direction("Specifies whether the doors are vertically or horizontally opened.", kAxes), kDivideX, kDivideY,
        kColor, kBorderWidth}},
      {"Transitions/Slide/Sliding Quarters", "Sliding Quarters (TR plug-in SDK effect)",
       "Four quarters of Va slide out.", "Sliding Quarters", "Sliding Quarters", {kInputA, kInputB, kTransType}},
      {"Transitions/Special/SmoulderingPaper", "It looks like smouldering paper", "It looks like smouldering paper.",
       "Smouldering Paper", "Smouldering Paper",
       {kInputA, kInputB, kTransType,
        {"FloatA", "RandomSettings", "Degree of Accident", "KLdfMinLimit|KLdfMaxLimit", true, 0, 255,
         "Specifies the appearance of the smouldering paper.", {}},
        {"RGBcolor", "Color1", "First Color", "KLdfNone", false, 0, 0, "Defines one color for the smouldering paper.",
         {}},
        {"RGBcolor", "Color2", "Second color", "KLdfNone", false, 0, 0,
         "Defines another color for the smouldering paper.", {}},
        {"Long", "Variations of Transition", "Variation (1..5000)", "KLdfMinLimit|KLdfMaxLimit", true, 1, 5000,
         "Choose different types of smouldering paper.", {}}}},
      {"Transitions/3D/Sphere", "Sphere (KL plug-in SDK effect)", "Va turns into a spinning sphere showing Vb.",
       "Sphere", "Sphere", {kInputA, kInputB, kTransType, kSpinDirection, kBackground}},
      {"Transitions/3D/Spin Away", "Spin Away (TR plug-in SDK effect)", "Va spins around and turns to Vb.",
       "Spin Away", "Spin Away",
       {kInputA, kInputB,
        {"Selector", "TransType", "Transition", "KLdfNone", false, 0, 0, "Specifies the order the clips will change.",
         {{"Image1 > Image2", 0}, {"Image2 > Image1", 1}}},
        kSpinDirection, kDivideX, kDivideY, kBackground,
        {"Bool", "IsAntiAlias", "Anti-Aliasing", "KLdfNone", false, 0, 0,
         "This option offers an improvement of quality.", {}},
        {"Bool", "SharpTines", "Sharp Tines (on subdivision)", "KLdfNone", false, 0, 0,
         "Specifies whether the tines are sharp or rather smooth.", {}}}},
      {"Transitions/Special/Spiral", "Spiral (TR plug-in SDK effect)", "Va turns spirally to Vb.", "Spiral",
       "Spiral",
       {kInputA, kInputB, kTransType,
        {"Long", "Line width", "Line Width (1..128)", "KLdfMinLimit|KLdfMaxLimit", true, 1, 128,
         "Defines the thickness of the spiral.", {}}}},
      {"Transitions/Slide/Swap", "Swap (TR plug-in SDK effect)", "Vb swaps with Va from one side.", "Swap", "Swap",
       {kInputA, kInputB, kTransType,
        Direction("Specifies whether the clip is substituted vertically or horizontally.", kAxes), kDivideX,
        kDivideY}},
      {"Transitions/3D/Swinging Door", "Swinging Door (TR plug-in SDK effect)",
       "Va opens like a single swinging door and shows Vb.", "Swinging Door", "Swinging Door",
       {kInputA, kInputB, kTransType, kDivideX, kDivideY, kColor, kBorderWidth, kDoorClosing,
        {"Bool", "IsLeftDoor", "Left Door Hinge", "KLdfNone", false, 0, 0,
         "Specifies whether the hinge is on the left or right.", {}},
        kIsAntiAlias}},
      {"Transitions/3D/Vertical Swinging Door", "Vertical Swinging Door (TR plug-in SDK effect)",
       "Like Swinging Door, but the door is swinging vertical.", "Vertical Swinging Door", "Vertical Swinging Door",
       {kInputA, kInputB, kTransType, kDivideX, kDivideY, kColor, kBorderWidth, kDoorClosing,
        {"Bool", "IsTopDoor", "Top Door Hinge", "KLdfNone", false, 0, 0,
         "Specifies whether the hinge is at the top or bottom.", {}},
        kIsAntiAlias}},
      {"Transitions/3D/Venetian Blinds", "Venetian Blinds (TR plug-in SDK effect)", "Va closes like venetian blinds.",
       "Venetian Blinds", "Venetian Blinds",
       {kInputA, kInputB, kTransType,
        {"Long", "NumberOfBlinds", "Number of Blinds (1..20)", "KLdfMinLimit|KLdfMaxLimit", true, 1, 20,
         "Defines the number of blinds.", {}},
        kColor, kBorderWidth,
        {"Selector", "SmoothingFactor", "Gauss Filter", "KLdfNone", false, 0, 0,
         "This filter allows you to add a kind of blur effect to the transition.",
         {{"None", 0}, {"Small", 1}, {"Medium", 2}, {"Large", 3}}}}},
      {"Transitions/Special/Windscreen Wiper", "Windscreen Wiper (TR plug-in SDK effect)",
       "A windscreen wiper cleans Va making Vb visible.", "Windscreen Wiper", "Windscreen Wiper",
       {kInputA, kInputB, kTransType,
        {"Selector", "WiperDir", "Direction", "KLdfNone", false, 0, 0,
         "Specifies the position where the wiper is placed on the windscreen.",
         {{"Wipe from Top", 0}, {"Wipe from Bottom", 1}}},
        kDivideX, kDivideY, kColor, kBorderWidth}},
      {"Transitions/Wipe/Wipe", "Wipe (TR plug-in SDK effect)", "Va is wiped out while Vb becomes visible.", "Wipe",
       "Wipe",
       {kInputA, kInputB, kTransType, Direction("Specifies the position where Vb starts to move in.", kSides),
        kDivideX, kDivideY, kColor, kBorderWidth}},
      {"Transitions/Zoom/Zoom Out", "Zoom Out (TR plug-in SDK effect)", "Va zooms out while Vb zooms in.",
       "Zoom Out", "Zoom Out", {kInputA, kInputB, kTransType}},
  };
  // The reference stays valid until the program ends. The order of entries matters to
  // TranslationContexts, which maps declaration indices to positions here; the field test finds
  // its effects by sign and would accept another order.
  return specs;
}

// Declares into a host of its own, so that the recorded effects come from exactly one run of
// TransitionsDeclare, then checks order, versions, function pointers and which entries are active.
// Fields and texts are left to the tests further down.
TEST(Declaration, SendsTheWholeTableInTheModuleOrder)
{
  fake::Host host;
  // 51 transitions, with Center Zoom sent twice.
  EXPECT_EQ(host.declare(TransitionsDeclare), 52);
  // GoogleTest evaluates the streamed message only when the expectation fails, and then the list
  // holds at least one line. So front() is not called on an empty vector.
  EXPECT_TRUE(host.rejected.empty()) << host.rejected.front();
  EXPECT_FALSE(host.foreignKey);

  // The order is part of what is checked. Center Zoom stands twice in a row, at indices 5 and 6,
  // and the checks after the loop rely on these two positions.
  const std::vector<std::string> names = {
      "Transitions/Push/Band Push",   "Transitions/Slide/Band Slide", "Transitions/Wipe/Band Wipe",
      "Transitions/Dissolve/Brightness Plasma",
      "Transitions/Special/Builder",  "Transitions/Zoom/Center Zoom", "Transitions/Zoom/Center Zoom",
      "Transitions/Dissolve/Chaotic Dissolve",
      "Transitions/Wipe/Chess Wipe",  "Transitions/Special/Clock", "Transitions/Zoom/Corner Zoom",
      "Transitions/Slide/Cross Split", "Transitions/Stretch/Cross Stretch", "Transitions/Stretch/Cube Stretch",
      "Transitions/Dissolve/Dither Dissolve", "Transitions/3D/Doors", "Transitions/3D/Vertical Doors",
      "Transitions/Dissolve/Traditional Fade",
      "Transitions/Special/Flash Over", "Transitions/Slide/Flying Carpet", "Transitions/Dissolve/Fractal",
      "Transitions/Dissolve/Hilbert Mosaic", "Transitions/Slide/Inset", "Transitions/Iris/Iris Cross",
      "Transitions/Iris/Iris Diamond", "Transitions/Iris/Iris Round", "Transitions/Iris/Iris Squared",
      "Transitions/Iris/Iris Star", "Transitions/Dissolve/Mosaic", "Transitions/3D/Origami Unfold",
      "Transitions/3D/Peel", "Transitions/Special/Pin Wheel",
      "Transitions/Push/Push", "Transitions/Dissolve/Random Dissolve",
      "Transitions/3D/Roll", "Transitions/Slide/Rotation",   "Transitions/Special/Shredder", "Transitions/Slide/Slide",
      "Transitions/Slide/Sliding Boxes", "Transitions/Slide/Sliding Doors", "Transitions/Slide/Sliding Quarters",
      "Transitions/Special/SmoulderingPaper", "Transitions/3D/Sphere", "Transitions/3D/Spin Away",
      "Transitions/Special/Spiral",
      "Transitions/Slide/Swap", "Transitions/3D/Swinging Door", "Transitions/3D/Vertical Swinging Door",
      "Transitions/3D/Venetian Blinds", "Transitions/Special/Windscreen Wiper",
      "Transitions/Wipe/Wipe",
      "Transitions/Zoom/Zoom Out"};
  // Must stop the test on a mismatch, because the loop indexes host.effects by the positions in
  // names.
  ASSERT_EQ(host.effects.size(), names.size());
  // A set drops repeated signs, so it cannot show that one was sent twice. This is why the Center
  // Zoom pair is also checked by index.
  std::set<std::string> activeSigns;
  for (size_t i = 0; i < names.size(); ++i) {
    const fake::Effect& e = host.effects[i];
    EXPECT_EQ(e.name, names[i]);
    // The number the declaration line writes as "obj.Version = 0x1;".
    EXPECT_EQ(e.version, 1u);
    EXPECT_TRUE(e.added) << e.name;
    EXPECT_NE(e.init, nullptr);
    EXPECT_NE(e.render, nullptr);
    // Only the two transitions that keep data per clip free it.
    const bool keeps = e.name == "Transitions/Dissolve/Fractal" || e.name == "Transitions/Special/SmoulderingPaper";
    // Checked in both directions: Fractal and the smouldering paper must set the function, and the
    // other 50 declarations must not. The next line asks the same of the pointer, so a declared
    // but null function fails too.
    EXPECT_EQ(e.hasDeleteUserData, keeps) << e.name;
    EXPECT_EQ(e.deleteUserData != nullptr, keeps) << e.name;
    // Just the active entries are collected, so the repeated Center Zoom does not count towards
    // the signs a user can pick.
    if (e.active) activeSigns.insert(e.sign);
  }
  // Center Zoom goes out twice: the same Sign and Version, the second inactive.
  EXPECT_EQ(host.effects[5].sign, host.effects[6].sign);
  // The first of the pair is the active one. If the two were exchanged, the set of active signs
  // would still be complete and only these two lines would notice.
  EXPECT_TRUE(host.effects[5].active);
  EXPECT_FALSE(host.effects[6].active);
  // The signs are compared as sets, since the order was already checked by name in the loop.
  EXPECT_EQ(activeSigns, std::set<std::string>(kSigns.begin(), kSigns.end()));
  // 52 declarations less the inactive one. Because kSigns is turned into a set above, this number
  // also shows that it has no fewer than 51 different signs.
  EXPECT_EQ(activeSigns.size(), 51u);

  // Each declaration ends with EffectAdd before the next opens.
  size_t adds = 0;
  // The comparison gives 0 or 1, which is added up. The whole line has to match, so one with other
  // spacing or anything after the semicolon is not counted.
  for (const std::string& line : host.lines) adds += line == "EffectAdd( obj );";
  EXPECT_EQ(adds, names.size());
}

// Looks at one declaration in two forms. The first, e.lines, has addresses resolved to their texts
// and ids to field names, which pins the content and the order. The second takes the raw lines,
// which pins the exact format the host has to parse. Neither is enough alone: masking the raw
// lines hides the item values and the version, which the first form shows.
TEST(Declaration, BandPushLinesByteForByte)
{
  // Band Push suits both forms because it is the first declaration, so its raw lines are the first
  // ones the module sends.
  const fake::Effect& e = Transition("Band Push (TR plug-in SDK effect)");
  const std::vector<std::string> want = {
      "KLEffect obj; obj.Name = \"Transitions/Push/Band Push\"; obj.Sign = \"Band Push (TR plug-in SDK effect)\"; "
      "obj.Version = 0x1;",
      "obj.DescriptionW = (word *)u\"Vb pushes Va bandwise to the side.\";",
      "obj.InitFunction = &fn;",
      "obj.RenderVideoFunctionRT = &fn;",
      "*((int *)&id) = KLDataFieldAdd( &obj.df, \"Input\", \"InputA\", \"Input A\", KLdfNone );",
      "*((int *)&id) = KLDataFieldAdd( &obj.df, \"Input\", \"InputB\", \"Input B\", KLdfNone );",
      "*((int *)&id) = KLDataFieldAdd( &obj.df, \"Selector\", \"TransType\", (word *)u\"Transition\", KLdfNone );",
      "KLDataFieldHelpbyId( &obj.df, TransType, (word *)u\"Specifies the order the clips will change.\" );",
      "DataFieldSelItemAddById( &obj.df, TransType, (word *)u\"Image 1 > Image 2\", 0x0 );",
      "DataFieldSelItemAddById( &obj.df, TransType, (word *)u\"Image 2 > Image 1\", 0x1 );",
      "*((int *)&id) = KLDataFieldAdd( &obj.df, \"Selector\", \"Direction\", (word *)u\"Direction\", KLdfNone );",
      "KLDataFieldHelpbyId( &obj.df, Direction, (word *)u\"Specifies whether the bands move horizontal or "
      "vertical.\" );",
      "DataFieldSelItemAddById( &obj.df, Direction, (word *)u\"Horizontal\", 0x0 );",
      "DataFieldSelItemAddById( &obj.df, Direction, (word *)u\"Vertical\", 0x1 );",
      "*((int *)&id) = KLDataFieldAdd( &obj.df, \"Long\", \"BandCount\", (word *)u\"Number of Bands (2..50)\", "
      "2.000000,50.000000, KLdfMinLimit|KLdfMaxLimit );",
      "KLDataFieldHelpbyId( &obj.df, BandCount, (word *)u\"Defines the partition of the image.\" );",
      "obj.Scaling = \"noscale\";",
      "EffectAdd( obj );",
  };
  // Compares the whole vector, so an extra, absent or moved line fails as well as a changed one.
  EXPECT_EQ(e.lines, want);

  // The raw lines with every hexadecimal number masked: the exact forms, and
  // the field ids the host stored (InputA 0 ... BandCount 4) in decimal.
  const std::vector<std::string> raw = {
      "KLEffect obj; obj.Name = \"Transitions/Push/Band Push\"; obj.Sign = \"Band Push (TR plug-in SDK effect)\"; "
      "obj.Version = 0x#;",
      "obj.DescriptionW = (word *)0x#;",
      "obj.InitFunction = 0x#;",
      "obj.RenderVideoFunctionRT = 0x#;",
      "*((int *)0x#) = KLDataFieldAdd( &obj.df, \"Input\", \"InputA\", \"Input A\", KLdfNone );",
      "*((int *)0x#) = KLDataFieldAdd( &obj.df, \"Input\", \"InputB\", \"Input B\", KLdfNone );",
      "*((int *)0x#) = KLDataFieldAdd( &obj.df, \"Selector\", \"TransType\", (word *)0x#, KLdfNone );",
      "KLDataFieldHelpbyId( &obj.df, 2, (word *)0x# );",
      "DataFieldSelItemAddById( &obj.df, 2, (word *)0x#, 0x# );",
      "DataFieldSelItemAddById( &obj.df, 2, (word *)0x#, 0x# );",
      "*((int *)0x#) = KLDataFieldAdd( &obj.df, \"Selector\", \"Direction\", (word *)0x#, KLdfNone );",
      "KLDataFieldHelpbyId( &obj.df, 3, (word *)0x# );",
      "DataFieldSelItemAddById( &obj.df, 3, (word *)0x#, 0x# );",
      "DataFieldSelItemAddById( &obj.df, 3, (word *)0x#, 0x# );",
      "*((int *)0x#) = KLDataFieldAdd( &obj.df, \"Long\", \"BandCount\", (word *)0x#, 2.000000,50.000000, "
      "KLdfMinLimit|KLdfMaxLimit );",
      "KLDataFieldHelpbyId( &obj.df, 4, (word *)0x# );",
      "obj.Scaling = \"noscale\";",
      "EffectAdd( obj );",
  };
  // All raw lines of the module in one list. Its first 18 belong to Band Push, so index i here
  // matches index i in raw.
  const std::vector<std::string>& lines = Module().lines;
  // The list goes on with the other declarations, hence at least and not equal. It has to be an
  // ASSERT because the loop reads lines[i] up to raw.size().
  ASSERT_GE(lines.size(), raw.size());
  // Matches capital digits only, which makes the case part of the check: 0x1a would turn into 0x#a
  // and fail. The ids in the help and item lines are decimal without 0x, so they are not masked
  // and must really be 2, 3 and 4.
  static const std::regex hex("0x[0-9A-F]+");
  // Replaces every match in a line, so an item line loses both its text address and its value:
  // "(word *)0x#, 0x# );".
  for (size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(std::regex_replace(lines[i], hex, "0x#"), raw[i]);
}

// Collects the addresses in the module's lines by what stands before them: a (word *) or (int *)
// cast, or an assignment to a member ending in Function or FunctionRT. Item values and the version
// are hexadecimal too but follow neither, so short numbers such as 0x0 are not taken for
// addresses.
TEST(Declaration, AddressesArePointerWide)
{
  // Module addresses lie above 4 GiB on x86-64; a line cut to 32 bits would
  // show fewer digits (and the fake host would have crashed reading it).
  static const std::regex address("(?:\\(word \\*\\)|\\(int \\*\\)|Function(?:RT)? = )0x([0-9A-F]+)");
  // Counting both and comparing at the end gives one failure with totals in place of one per
  // address.
  size_t wide = 0, total = 0;
  for (const std::string& line : Module().lines) {
    // One line can hold two addresses, such as a field line with its (int *) id pointer and its
    // (word *) label, so the iterator walks through all matches. It refers to the line and to the
    // regex, and both outlive the loop. The default-constructed end marks that no match is left.
    for (std::sregex_iterator it(line.begin(), line.end(), address), end; it != end; ++it) {
      ++total;
      // Group 1 holds the digits without 0x. Eight hexadecimal digits are 32 bits, so a ninth is
      // needed to show that the upper half of the pointer was written.
      wide += (*it)[1].length() > 8;
    }
  }
  // Without this the test would pass if the pattern matched nothing, as 0 equals 0 below.
  EXPECT_GT(total, 0u);
  EXPECT_EQ(wide, total);
}

// Walks through the expected table and looks up each recorded effect by sign, then compares path,
// description and fields. The two traces, sign outside and field name inside, tell which of the
// many identical checks failed.
TEST(Declaration, FieldsAndTextsOfEveryTransition)
{
  for (const DeclSpec& spec : Expected()) {
    SCOPED_TRACE(spec.sign);
    // Reads the effects recorded by the shared module host; nothing is declared here.
    const fake::Effect& e = Transition(spec.sign);
    EXPECT_EQ(e.name, spec.name);
    EXPECT_EQ(e.description, spec.description);
    // Guards the indexing of e.fields below. As an ASSERT it leaves the whole test, so the
    // transitions after the first one with a wrong field count are not compared in that run.
    ASSERT_EQ(e.fields.size(), spec.fields.size());
    for (size_t i = 0; i < spec.fields.size(); ++i) {
      const FieldSpec& want = spec.fields[i];
      const fake::Field& got = e.fields[i];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(got.type, want.type);
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(got.label, want.label);
      EXPECT_EQ(got.flags, want.flags);
      EXPECT_EQ(got.ranged, want.ranged);
      // Exact comparison of doubles is fine here: the limits in the table are whole numbers, which
      // survive being written with six decimals, as in 2.000000, and read back.
      EXPECT_EQ(got.min, want.min);
      EXPECT_EQ(got.max, want.max);
      // Asks whether a help line was sent at all. The text alone could not tell a field without
      // help from one that was sent an empty text.
      EXPECT_EQ(got.hasHelp, !want.help.empty());
      EXPECT_EQ(got.help, want.help);
      // Compares texts, values and order in one go. For fields that are not Selectors both sides
      // have to be empty.
      EXPECT_EQ(got.items, want.items);
    }
  }
}

// Checks which texts are looked up for translation, in which order and under which context. It
// first groups the recorded lookups by declaration, then builds the expected list of texts from
// the table and compares the two.
TEST(Declaration, TranslationContexts)
{
  fake::Host host;
  // A fresh host, so that the recorded translations and their effect indices belong to this one
  // run.
  host.declare(TransitionsDeclare);
  // Declaration index -> spec: the module's order with Center Zoom twice.
  std::vector<int> specOf = {0, 1, 2, 3, 4, 5, 5};
  // The table lists Center Zoom once, so from there on declaration indices are one ahead:
  // declaration 7, Chaotic Dissolve, uses entry 6. The 7 numbers above and entries 6 to 50 make
  // 52, one for each declaration.
  for (int i = 6; i < int(Expected().size()); ++i) specOf.push_back(i);
  // One list per declaration. The order of lookups inside each declaration is kept, since they are
  // appended as they come.
  std::vector<std::vector<fake::Translation>> per(host.effects.size());
  for (const fake::Translation& t : host.translations) {
    // Has to come before the conversion to size_t, where a negative index would become a huge one.
    ASSERT_GE(t.effect, 0);
    per[size_t(t.effect)].push_back(t);
  }
  for (size_t i = 0; i < per.size(); ++i) {
    // Both declarations of Center Zoom are held against the same entry, so the inactive one has to
    // ask for the same translations as the active one.
    const DeclSpec& spec = Expected()[size_t(specOf[i])];
    SCOPED_TRACE(spec.sign);
    // The description first, then every label, help and item text but the
    // Input labels, in line order.
    std::vector<std::string> texts = {spec.description};
    // Follows the order of the declaration lines: a field's label, then its help, then its items,
    // before the next field begins.
    for (const FieldSpec& f : spec.fields) {
      // Input labels are sent as narrow strings and are not translated.
      if (f.type == "Input") continue;
      texts.push_back(f.label);
      // A field without help sends no help line, so an empty text must not be expected here.
      if (!f.help.empty()) texts.push_back(f.help);
      for (const auto& item : f.items) texts.push_back(item.first);
    }
    // For Band Push this is 11: the description, four texts each for TransType and Direction
    // (label, help, two items), and label and help of BandCount. The ASSERT also protects
    // per[i][k] in the loop.
    ASSERT_EQ(per[i].size(), texts.size());
    for (size_t k = 0; k < texts.size(); ++k) {
      EXPECT_EQ(per[i][k].text, texts[k]);
      // Index 0 is the description, which may have a context of its own. For Corner Zoom it is
      // "Clock", while "Zoom" and the texts after it expect "Corner Zoom".
      EXPECT_EQ(per[i][k].context, k == 0 ? spec.descriptionContext : spec.context) << texts[k];
    }
  }
}

// Follows the field ids from declaration through Init to rendering. With the usual ids, which
// equal the form indices, code that used an index where it should use a stored id would go
// unnoticed; with distinct ids the two differ.
TEST(Declaration, HelpItemsInitAndRenderUseTheStoredIds)
{
  // Ids unlike form indices: a help or item line carrying anything but the id
  // stored through its field line is rejected, and Init must set exactly the
  // ids of the declaration that ran last.
  fake::Host host;
  // Must be set before declaring, since ids are given out while the field lines are read.
  host.distinctIds = true;
  // The module keeps the ids it was given last, so from here on it works with those of this host
  // and no longer with the ones recorded by Module(). The declaration at the end of the test
  // restores them.
  host.declare(TransitionsDeclare);
  // A help or item line with a wrong id would show up here, before Init or a render is tried.
  EXPECT_TRUE(host.rejected.empty()) << host.rejected.front();
  for (const std::string& sign : kSigns) {
    SCOPED_TRACE(sign);
    // Center Zoom has two declarations under one sign and each was given ids of its own. The
    // module's stored ids are those of the later one, so Init has to be compared with that.
    const fake::Effect* e = host.lastDeclared(sign);
    // Stops here because the pointer is used right below.
    ASSERT_NE(e, nullptr);
    std::set<int32_t> ids;
    // A set is enough: the order in which Init sets fields is covered by SetsTheDefaultsInOrder,
    // and some fields are set more than once or not at all.
    for (const fake::Field& f : e->fields) ids.insert(f.id);
    fake::Clip clip = host.init(*e);
    // Without this an Init that sets nothing would pass, as the loop below would have nothing to
    // check.
    ASSERT_FALSE(clip.calls.empty());
    // A recorded call is a type, an id and values, separated by spaces. The text after the first
    // space starts with the id, and stoi stops at the space behind it: "Long 12 0" gives 12. A
    // call without a space would make stoi throw, because npos + 1 is 0 and the whole text would
    // be parsed.
    for (const std::string& call : clip.calls) EXPECT_TRUE(ids.count(std::stoi(call.substr(call.find(' ') + 1)))) << call;

    // A render with TransType 1 under these ids exchanges the inputs.
    Set(clip, *e, "TransType", 1);
    // Small frames are enough, as just the choice of inputs is checked and no pixel is compared.
    // They have to live until the render is done, since the job below holds pointers into them.
    Frames frames(4, 3);
    // Hands over a as the first picture and b as the second, at 4 x 3 pixels and progress 0.5,
    // where neither picture stands alone at the start or end of the transition.
    fake::RenderJob job{e, &clip, 4, 3, 0.5, 32, frames.a.data(), frames.b.data()};
    const fake::RenderResult r = fake::render(host, job);
    EXPECT_EQ(r.result, 1);
    // Compares addresses, not pixels: with TransType 1 the render must take the second picture as
    // its input A. This works alike for each transition, whatever it draws. If the module read
    // TransType under another id than the one just set, the inputs would stay in place.
    EXPECT_EQ(r.inputA, frames.b.data());
  }
  // Put the form indices back for the other tests.
  fake::Host().declare(TransitionsDeclare);
}

// Runs Init for each sign and compares the calls it makes with a list of texts. Each text is the
// type, the field name and the values, as in "Long BandCount 7"; names can contain spaces, so
// "Color Corner Zoom 0 0 0 255 @1" sets the field "Corner Zoom". Several calls may set one field
// at different positions after the @, as for Progression and Zero Line.
TEST(Init, SetsTheDefaultsInOrder)
{
  // The order is that of the calls in Init, which need not be the order of declaration: Corner
  // Zoom sets Corner before its colour, and the smouldering paper sets its variation before the
  // colours and RandomSettings last. Not each declared field is set either: Sliding Doors declares
  // Color and BorderWidth, but its list ends with Divide_Y.
  const std::map<std::string, std::vector<std::string>> want = {
      {"Band Push (TR plug-in SDK effect)", {"Long TransType 0", "Long Direction 0", "Long BandCount 7"}},
      {"Band Slide (TR plug-in SDK effect)", {"Long TransType 0", "Long Direction 0", "Long BandCount 7"}},
      {"Band Wipe (TR plug-in SDK effect)", {"Long TransType 0", "Long Direction 0", "Long BandCount 7"}},
      {"Builder (TR plug-in SDK effect)",
       {"Long TransType 0", "Long Direction 0", "Long Divide_X 1", "Long Divide_Y 1"}},
      {"Center Zoom (TR plug-in SDK effect)",
       {"Long TransType 0", "Long ZoomType 0", "Color Color 0 0 0 255 @1", "Long BorderWidth 0"}},
      {"Chess Wipe (TR plug-in SDK effect)", {"Long TransType 0", "Long Direction 0"}},
      {"Clock (TR plug-in SDK effect)",
       {"Long TransType 0", "Long Divide_X 1", "Long Divide_Y 1", "Color Color 0 0 0 255 @1", "Long BorderWidth 0",
        "Long IsClockwise 1", "Long SmoothingFactor 0"}},
      {"Pin Wheel (TR plug-in SDK effect)", {"Long TransType 0", "Long IsClockwise 1", "Long Anti-Aliasing 0"}},
      {"Cross Split (TR plug-in SDK effect)",
       {"Long TransType 0", "Long Direction 0", "Long Divide_X 1", "Long Divide_Y 1", "Color Color 0 0 0 255 @1",
        "Long BorderWidth 0"}},
      {"Cross Stretch (TR plug-in SDK effect)",
       {"Long TransType 0", "Long Direction 0", "Long Divide_X 1", "Long Divide_Y 1", "Color Color 0 0 0 255 @1",
        "Long BorderWidth 0"}},
      {"Cube Stretch (TR plug-in SDK effect)",
       {"Long TransType 0", "Long Direction 0", "Long Divide_X 1", "Long Divide_Y 1", "Color Color 0 0 0 255 @1",
        "Long BorderWidth 0"}},
      {"Inset (TR plug-in SDK effect)",
       {"Long TransType 0", "Long Direction 0", "Long Divide_X 1", "Long Divide_Y 1", "Color Color 0 0 0 255 @1",
        "Long BorderWidth 0"}},
      {"Iris Cross (TR plug-in SDK effect)",
       {"Long TransType 0", "Long Direction 0", "Long Divide_X 1", "Long Divide_Y 1", "Color Color 0 0 0 255 @1",
        "Long BorderWidth 0"}},
      {"Iris Diamond (TR plug-in SDK effect)",
       {"Long TransType 0", "Long Direction 0", "Long Divide_X 1", "Long Divide_Y 1", "Color Color 0 0 0 255 @1",
        "Long BorderWidth 0"}},
      {"Iris Squared (TR plug-in SDK effect)",
       {"Long TransType 0", "Long Direction 0", "Long Divide_X 1", "Long Divide_Y 1", "Color Color 0 0 0 255 @1",
        "Long BorderWidth 0"}},
      {"Iris Round (TR plug-in SDK effect)",
       {"Long TransType 0", "Long Direction 0", "Long Divide_X 1", "Long Divide_Y 1", "Color Color 0 0 0 255 @1",
        "Long BorderWidth 0", "Long Anti-Aliasing 0"}},
      {"Iris Star (TR plug-in SDK effect)",
       {"Long TransType 0", "Long Direction 0", "Long Divide_X 1", "Long Divide_Y 1", "Color Color 0 0 0 255 @1",
        "Long BorderWidth 0", "Long SmoothingFactor 0"}},
      {"Spiral (TR plug-in SDK effect)", {"Long TransType 0", "Long Line width 8"}},
      {"Windscreen Wiper (TR plug-in SDK effect)",
       {"Long TransType 0", "Long WiperDir 0", "Long Divide_X 1", "Long Divide_Y 1", "Color Color 0 0 0 255 @1",
        "Long BorderWidth 0"}},
      {"Corner Zoom(TR plug-in SDK effect)",
       {"Long TransType 0", "Long ZoomType 0", "Long Corner 0", "Color Corner Zoom 0 0 0 255 @1",
        "Long BorderWidth 0"}},
      {"Flying Carpet (TR plug-in SDK effect)", {"Long TransType 0", "Long Direction 0", "Long Anti-Aliasing 0"}},
      {"Push (TR plug-in SDK effect)",
       {"Long TransType 0", "Long Direction 0", "Long Divide_X 1", "Long Divide_Y 1", "Color Color 0 0 0 255 @1",
        "Long BorderWidth 0"}},
      {"Rotation (TR plug-in SDK effect)", {"Long TransType 0", "Long Direction 0"}},
      {"Origami Unfold (TR plug-in SDK effect)",
       {"Long TransType 0", "Long Divide_X 1", "Long Divide_Y 1", "Color Color 0 0 0 255 @1", "Long BorderWidth 0",
        "Long IsUnfolding 1", "Long IsAntiAlias 0"}},
      {"Peel (KL plug-in SDK transition)",
       {"Long TransType 0", "Color Color 255 255 255 255 @1", "Long Transparent 0", "Long Corner 0",
        "Long Direction 0"}},
      {"Roll (KL plug-in SDK effect)",
       {"Long TransType 0", "Color Color 255 255 255 255 @1", "Long Transparent 0", "Long Corner 0"}},
      {"Sphere (KL plug-in SDK effect)", {"Long TransType 0", "Long Direction 0", "Color Color 255 255 255 255 @1"}},
      {"Spin Away (TR plug-in SDK effect)",
       {"Long TransType 0", "Long Direction 0", "Long Divide_X 1", "Long Divide_Y 1", "Color Color 0 0 0 255 @1",
        "Long IsAntiAlias 0", "Long SharpTines 0"}},
      {"Slide (TR plug-in SDK effect)",
       {"Long TransType 0", "Long Direction 0", "Long Divide_X 1", "Long Divide_Y 1", "Color Color 0 0 0 255 @1",
        "Long BorderWidth 0"}},
      {"Sliding Boxes (TR plug-in SDK effect)", {"Long TransType 0"}},
      {"Sliding Doors (TR plug-in SDK effect)",
       {"Long TransType 0", "Long Direction 0", "Long Divide_X 1", "Long Divide_Y 1"}},
      {"Sliding Quarters (TR plug-in SDK effect)", {"Long TransType 0"}},
      {"Swap (TR plug-in SDK effect)", {"Long TransType 0", "Long Direction 0", "Long Divide_X 1", "Long Divide_Y 1"}},
      {"Swinging Door (TR plug-in SDK effect)",
       {"Long TransType 0", "Long Divide_X 1", "Long Divide_Y 1", "Color Color 0 0 0 255 @1", "Long BorderWidth 0",
        "Long IsDoorClosing 0", "Long IsLeftDoor 1", "Long IsAntiAlias 0"}},
      {"Vertical Swinging Door (TR plug-in SDK effect)",
       {"Long TransType 0", "Long Divide_X 1", "Long Divide_Y 1", "Color Color 0 0 0 255 @1", "Long BorderWidth 0",
        "Long IsDoorClosing 0", "Long IsTopDoor 1", "Long IsAntiAlias 0"}},
      {"Venetian Blinds (TR plug-in SDK effect)",
       {"Long TransType 0", "Long NumberOfBlinds 8", "Color Color 0 0 0 255 @1", "Long BorderWidth 0",
        "Long SmoothingFactor 0"}},
      {"Wipe (TR plug-in SDK effect)",
       {"Long TransType 0", "Long Direction 0", "Long Divide_X 1", "Long Divide_Y 1", "Color Color 0 0 0 255 @1",
        "Long BorderWidth 0"}},
      {"Brightness Plasma (TR plug-in SDK effect)", {"Long TransType 0", "Long DARK2LIGHT 1", "Long VA_CUT 1"}},
      {"Chaotic Dissolve (TR plug-in SDK effect)", {"Long TransType 0", "Color Color 155 155 155 255 @1"}},
      {"Dither Dissolve (TR plug-in SDK effect)", {"Long TransType 0"}},
      {"Doors (TR plug-in SDK effect)",
       {"Long TransType 0", "Long Divide_X 1", "Long Divide_Y 1", "Color Color 0 0 0 255 @1", "Long BorderWidth 0",
        "Long IsDoorClosing 0", "Long IsAntiAlias 0"}},
      {"Vertical Doors (TR plug-in SDK effect)",
       {"Long TransType 0", "Long Divide_X 1", "Long Divide_Y 1", "Color Color 0 0 0 255 @1", "Long BorderWidth 0",
        "Long IsDoorClosing 0", "Long IsAntiAlias 0"}},
      {"Traditional Fade (TR plug-in SDK effect)",
       {"Long TransType 0", "Float Progression 0 @0", "Float Progression 0.5 @0.5", "Float Progression 1 @1"}},
      {"Flash Over (TR plug-in SDK effect)", {"Long TransType 0", "Long Variation 4"}},
      {"Fractal (KL plug-in SDK effect)",
       {"Long TransType 0", "Float Roughness 100 @1", "Float Spectrum 1024 @1", "Float Zero Line -128 @0",
        "Float Zero Line 128 @1", "Long Random Seed 2002"}},
      {"Hilbert Mosaic (TR plug-in SDK effect)", {"Long TransType 0"}},
      {"Mosaic (TR plug-in SDK effect)", {"Long TransType 0"}},
      {"Random Dissolve (TR plug-in SDK effect)", {"Long TransType 0"}},
      {"Shredder (TR plug-in SDK effect)", {"Long TransType 0", "Long Direction 0"}},
      {"It looks like smouldering paper",
       {"Long TransType 0", "Long Variations of Transition 2002", "Color Color1 170 170 170 255 @1",
        "Color Color2 0 0 0 255 @1", "Float RandomSettings 128 @0.5"}},
      {"Zoom Out (TR plug-in SDK effect)", {"Long TransType 0"}},
  };
  // The loop only asks for signs in kSigns, so an entry here under a sign that is not in that list
  // would go unnoticed without the equal sizes. It also catches a sign written twice above, since
  // a map keeps one entry per key.
  ASSERT_EQ(want.size(), kSigns.size());
  for (const std::string& sign : kSigns) {
    SCOPED_TRACE(sign);
    const fake::Effect& e = Transition(sign);
    // Starts at 0 so that the 1 expected below has to come from the call.
    int result = 0;
    // Each Init gets a clip of its own, so the recorded calls of one transition do not mix with
    // those of another.
    const fake::Clip clip = Module().init(e, &result);
    EXPECT_EQ(result, 1);
    // Replaces the ids in the calls by the field names of e, which keeps the expected texts
    // independent of how ids are given out. The map is const, so at() is used; for a sign without
    // an entry it throws and the test fails, where operator[] on a plain map would add an empty
    // list.
    EXPECT_EQ(clip.namedCalls(e), want.at(sign));
  }
}

} // namespace
