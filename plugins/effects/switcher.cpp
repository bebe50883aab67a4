// Switcher: every output channel built by a formula over the channels of a
// list of inputs (one channel of one input, the least, greatest or mean over
// all inputs, or two channels combined). The parameter window grows and
// shrinks the list and shows only the popups a row's formula reads.
#include "effects.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

#include "icons/switcher.xpm"

// Ids follow the order in which Switcher_Declare adds its fields. From kLabel on, each name is the
// first of four consecutive ids for R, G, B and A, so a row's field is the name plus the channel
// number: Ch2 of B is 21 + 2 = 23. The functions below rely on this step of four.
enum { kInputs, kAdd, kSpace, kDelete, kInGroup, kLabel = 5, kOp = 9, kCh1 = 13, kIn1 = 17, kCh2 = 21, kIn2 = 25,
       kComma = 29, kClose = 33, kGroup = 37 };

constexpr int kValues = 5; // R, G, B, A, L
const char* const kSuffix[4] = {"R", "G", "B", "A"};

// One input at the pixel in hand.
struct SwitcherInput {
  // Null when the list entry has no input assigned; such an entry stays in the list so that the
  // indices of the others hold.
  KLPicture* pic;
  // Refilled for each output pixel, and all 0 where the picture is missing or does not reach that
  // pixel.
  int v[kValues];
};

// Which of a row's six controls a formula needs: Ch1, In1, Ch2, In2, " , ", " ) ".
void showRow(KLInstance* inst, int c, int op)
{
  static const bool kShown[4][6] = {
    {true, true, false, false, false, false},
    {true, false, false, false, false, true},
    {true, true, true, true, true, true},
    {false, false, false, false, false, false},
  };
  // The operator picks a row of the table, whose columns have the same order as fields below.
  // Operator 7 takes two operands, so all six controls show; 9 and 10 are constants and show none,
  // and so does any value out of range.
  const int kind = op == 0 ? 0 : op >= 1 && op <= 3 ? 1 : op >= 4 && op <= 8 ? 2 : 3;
  const int fields[6] = {kCh1 + c, kIn1 + c, kCh2 + c, kIn2 + c, kComma + c, kClose + c};
  for (int i = 0; i < 6; ++i) inst->Services->KLControlShow(inst, fields[i], 0, kShown[kind][i] ? 1 : 0);
}

} // namespace

int Switcher_Declare(KLInstance* inst)
{
  if (!HostIs(inst, "Kelmora")) return 1;
  ScriptPrintf(inst, "KLEffect eff;");
  ScriptPrintf(inst, "eff.Sign = \"Multiswitcher KL2 native\";");
  ScriptPrintf(inst, "eff.Name = \"Compositing/Switcher\";");
  ScriptPrintf(inst, "eff.Version = 3;");
  ScriptPrintf(inst, "eff.Icon = KLPicFromXPM( " KL_PTR " );", KL_ADDR(switcher_xpm));
  ScriptPrintf(inst, "eff.InitFunction = " KL_PTR ";", KL_ADDR(&Switcher_Init));
  ScriptPrintf(inst, "eff.RenderVideoFunction = " KL_PTR ";", KL_ADDR(&Switcher_RenderVideo));
  ScriptPrintf(inst, "eff.OnDialogOpen = " KL_PTR ";", KL_ADDR(&Switcher_OnDialogOpen));
  ScriptPrintf(inst, "eff.OnDialogItemEdit = " KL_PTR ";", KL_ADDR(&Switcher_OnDialogItemEdit));
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Inputs\", \"Inputs\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Button\", \"Add\" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Label\", \" \" );");
  ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Button\", \"Delete\" );");
  ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"HGroup\", \"ingroup\", KLdfHideName );");
  for (unsigned m : {1u, 2u, 3u}) ScriptPrintf(inst, "DataFieldGroupItemAdd( &eff.df, \"ingroup\", 0x%X );", m);
  for (const char* label : {"R ", "G ", "B ", "A "}) ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Label\", \"%s\" );", label);
  // Adds one popup per channel, named by kind and suffix, such as OpR. Item values count up from 0
  // in list order, so the position of a text in the list is the number the parameter holds.
  const auto popups = [inst](const char* kind, std::initializer_list<const char*> items) {
    for (const char* suffix : kSuffix) {
      ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"Popup\", \"%s%s\", KLdfHideName|KLdfFlatten );", kind, suffix);
      unsigned v = 0;
      for (const char* item : items)
        ScriptPrintf(inst, "DataFieldSelItemAdd( &eff.df, \"%s%s\", \"%s\", 0x%X );", kind, suffix, item, v++);
    }
  };
  // The order of these texts has to match the switch in Switcher_RenderVideo: "= Min (" is fifth
  // and so case 4, and "= 1" is case 10. An item put in between shifts the meaning of all that
  // follow.
  popups("Op", {"= ", "= MinAll (", "= MaxAll (", "= MixAll (", "= Min (", "= Max (", "= Mix (", "= Xor (", "= Sub (",
                "= 0", "= 1"});
  popups("Ch1", {"R", "G", "B", "A", "L"});
  // Left empty here because the number of inputs varies; Switcher_FillInputPopups adds the items
  // when the window opens or the list changes.
  popups("In1", {});
  popups("Ch2", {"R", "G", "B", "A", "L"});
  popups("In2", {});
  for (int c = 0; c < 4; ++c) ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Label\", \" , \" );");
  for (int c = 0; c < 4; ++c) ScriptPrintf(inst, "DataFieldAdd( &eff.df, \"Label\", \" ) \" );");
  for (int c = 0; c < 4; ++c) {
    ScriptPrintf(inst, "KLDataFieldAdd( &eff.df, \"HGroup\", \"group%s\", KLdfHideName );", kSuffix[c]);
    // This is the reading order of a row, not id order, as the comma stands between the two
    // operands. The G row holds ids 6, 10, 14, 18, 30, 22, 26 and 34.
    for (int m : {kLabel, kOp, kCh1, kIn1, kComma, kCh2, kIn2, kClose})
      ScriptPrintf(inst, "DataFieldGroupItemAdd( &eff.df, \"group%s\", 0x%X );", kSuffix[c], unsigned(m + c));
  }
  ScriptPrintf(inst, "EffectAdd( eff );");
  return 1;
}

int Switcher_Init(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  for (int c = 0; c < 4; ++c) {
    s->KLParamSetLong(inst, kOp + c, 0, 0);
    // With operator 0 and input 0, each output channel starts as a copy of the same channel of the
    // first input.
    s->KLParamSetLong(inst, kCh1 + c, 0, c);
    s->KLParamSetLong(inst, kIn1 + c, 0, 0);
    s->KLParamSetLong(inst, kCh2 + c, 0, c);
    s->KLParamSetLong(inst, kIn2 + c, 0, 0);
  }
  return 1;
}

KLPicture* Switcher_RenderVideo(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  if (inst->Depth != 32) {
    s->KLSetLocalError(inst, "Unsupported pixel depth");
    return nullptr;
  }
  const int n = s->KLDatasetCount(inst, kInputs);
  if (n < 1) {
    s->KLSetLocalError(inst, "No inputs");
    return nullptr;
  }
  std::vector<SwitcherInput> in;
  // A failed allocation is turned into an ordinary render error, so that no exception leaves this
  // function for the host.
  try {
    in.assign(size_t(n), SwitcherInput{nullptr, {0, 0, 0, 0, 0}});
  } catch (const std::bad_alloc&) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }
  bool failed = false;
  for (int k = 0; k < n; ++k) {
    void* handle = s->KLParamGetInput(inst, kInputs, k);
    if (!handle) continue;
    in[size_t(k)].pic = s->KLRenderPic(inst, handle, inst->Time);
    if (!in[size_t(k)].pic) {
      // One failed input fails the whole render. The loop stops at once if an error is already
      // recorded, and otherwise goes on with the remaining inputs before returning null.
      failed = true;
      if (s->KLGetLocalError(inst, nullptr, 0)) break;
    } else if (!in[size_t(k)].pic->Pixels32) {
      s->KLSetLocalError(inst, "Unsupported pixel depth");
      return nullptr;
    }
  }
  if (failed) return nullptr;

  KLPicture* out = nullptr;
  // The first picture present gives the output its size and origin. Its pixels do not matter,
  // since all four bytes of each are overwritten below, but they are copied along with the frame.
  const auto first = std::find_if(in.begin(), in.end(), [](const SwitcherInput& e) { return e.pic != nullptr; });
  out = first != in.end() ? s->KLPicCopy(first->pic) : s->KLPicNew(inst->Width, inst->Height);
  if (!out) {
    s->KLSetLocalError(inst, kTextMemory);
    return nullptr;
  }

  int op[4], in1[4], in2[4], ch1[4], ch2[4];
  for (int c = 0; c < 4; ++c) {
    op[c] = s->KLParamGetLong(inst, kOp + c, 0);
    in1[c] = s->KLParamGetLong(inst, kIn1 + c, 0);
    in2[c] = s->KLParamGetLong(inst, kIn2 + c, 0);
    ch1[c] = s->KLParamGetLong(inst, kCh1 + c, 0);
    ch2[c] = s->KLParamGetLong(inst, kCh2 + c, 0);
  }
  // An input or channel the lists no longer hold (inputs deleted since, a
  // stored value out of range) reads as an input without a picture.
  const auto value = [&](int input, int ch) {
    return input >= 0 && input < n && ch >= 0 && ch < kValues ? in[size_t(input)].v[ch] : 0;
  };

  for (int r = 0; r < out->Height; ++r) {
    const int y = out->Y + r;
    uint8_t* o = out->Pixels32 + size_t(r) * out->Width * 4;
    for (int i = 0; i < out->Width; ++i, o += 4) {
      const int x = out->X + i;
      int lo[kValues] = {0, 0, 0, 0, 0}, hi[kValues] = {0, 0, 0, 0, 0}, sum[kValues] = {0, 0, 0, 0, 0};
      // Counts the inputs whose picture contains this pixel. Only these enter the least, greatest
      // and mean, while a formula that names an input directly reads 0 where it does not reach.
      // With 100, 50 and a third input that does not cover the pixel, the least is 50 and the mean
      // 75.
      int covering = 0;
      for (SwitcherInput& e : in) {
        const KLPicture* p = e.pic;
        if (!p || x < p->X || x >= p->X + p->Width || y < p->Y || y >= p->Y + p->Height) {
          std::fill(e.v, e.v + kValues, 0);
          continue;
        }
        const uint8_t* q = p->Pixels32 + (size_t(y - p->Y) * p->Width + size_t(x - p->X)) * 4;
        // Pixels are stored blue first, so R comes from byte 2 and B from byte 0. L is the plain
        // mean of the three colours, rounded down.
        e.v[0] = q[2];
        e.v[1] = q[1];
        e.v[2] = q[0];
        e.v[3] = q[3];
        e.v[4] = (q[0] + q[1] + q[2]) / 3;
        for (int j = 0; j < kValues; ++j) {
          // The first covering input sets both bounds; starting from the initial 0 would hold the
          // least at 0.
          lo[j] = covering ? std::min(lo[j], e.v[j]) : e.v[j];
          hi[j] = covering ? std::max(hi[j], e.v[j]) : e.v[j];
          sum[j] += e.v[j];
        }
        ++covering;
      }
      // Without this test a pixel that no input covers would divide by zero; its sums simply stay
      // 0.
      if (covering)
        for (int& v : sum) v /= covering;
      int result[4];
      for (int c = 0; c < 4; ++c) {
        const int p = value(in1[c], ch1[c]), q = value(in2[c], ch2[c]);
        const int j = ch1[c];
        const bool valid = j >= 0 && j < kValues;
        // Operators 1 to 3 use only the channel choice and ignore the input choice. Operator 7 is
        // the absolute difference and not a bitwise operation: 100 and 130 give 30, where operator
        // 8 gives 0. Each case yields 0 to 255, so the casts below lose nothing.
        switch (op[c]) {
        case 0: result[c] = p; break;
        case 1: result[c] = valid ? lo[j] : 0; break;
        case 2: result[c] = valid ? hi[j] : 0; break;
        case 3: result[c] = valid ? sum[j] : 0; break;
        case 4: result[c] = std::min(p, q); break;
        case 5: result[c] = std::max(p, q); break;
        case 6: result[c] = (p + q) / 2; break;
        case 7: result[c] = std::abs(p - q); break;
        case 8: result[c] = std::max(p - q, 0); break;
        case 10: result[c] = 255; break;
        default: result[c] = 0; break;
        }
      }
      o[2] = uint8_t(result[0]);
      o[1] = uint8_t(result[1]);
      o[0] = uint8_t(result[2]);
      o[3] = uint8_t(result[3]);
    }
  }
  return out;
}

// Has to run after each change to the list of inputs. All eight popups are rebuilt before any item
// is added, and each item's text and value are both the index that RenderVideo uses to pick an
// input.
void Switcher_FillInputPopups(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  const int n = s->KLDatasetCount(inst, kInputs);
  for (int c = 0; c < 4; ++c) {
    s->KLControlRebuild(inst, kIn1 + c, 0);
    s->KLControlRebuild(inst, kIn2 + c, 0);
  }
  char text[16];
  for (int c = 0; c < 4; ++c)
    for (int k = 0; k < n; ++k) {
      std::snprintf(text, sizeof text, "%d", k);
      s->KLControlAddItem(inst, kIn1 + c, 0, text, k);
      s->KLControlAddItem(inst, kIn2 + c, 0, text, k);
    }
}

int Switcher_OnDialogOpen(KLInstance* inst)
{
  const KLHostServices* s = inst->Services;
  // An empty list gets its first input before the popups are filled, so that they offer at least
  // the item 0.
  if (s->KLDatasetCount(inst, kInputs) == 0) s->KLParamInputAdd(inst, kInputs);
  Switcher_FillInputPopups(inst);
  for (int c = 0; c < 4; ++c) showRow(inst, c, s->KLParamGetLong(inst, kOp + c, 0));
  return 1;
}

int Switcher_OnDialogItemEdit(KLInstance* inst, int field, int)
{
  const KLHostServices* s = inst->Services;
  if (field == kAdd) {
    s->KLParamInputAdd(inst, kInputs);
    s->KLControlRefresh(inst, kInputs, 0);
    Switcher_FillInputPopups(inst);
  } else if (field == kDelete) {
    // The stored input choices of the rows are not adjusted here. A choice past the new end of the
    // list reads as 0 in the render, and one that still fits refers to whatever input now has that
    // index.
    s->KLInputsRemoveSelected(inst, kInputs);
    s->KLControlRefresh(inst, kInputs, 0);
    Switcher_FillInputPopups(inst);
  } else if (field >= kOp && field < kOp + 4) {
    // The four operator ids are consecutive, so the distance from kOp is the channel's row; only
    // that row can have changed its needs.
    showRow(inst, field - kOp, s->KLParamGetLong(inst, field, 0));
  }
  return 0;
}
