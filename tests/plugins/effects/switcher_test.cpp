// The Switcher through the fake host: formulas over a list of inputs, pixels
// no input covers, stale input numbers, and the dialog's calls.
#include "fakehost.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Ranges of four start at kOp, kCh1, kIn1, kCh2, kIn2, kComma and kClose, one field per channel
// row: row c sits at base + c with R, G, B, A as 0 to 3, so the Op of G is field 10 and its In1 is
// field 18. L comes after them because a formula can read it as a source, while no row writes it.
enum { kInputs, kAdd, kDelete = 3, kOp = 9, kCh1 = 13, kIn1 = 17, kCh2 = 21, kIn2 = 25, kComma = 29, kClose = 33 };
enum { R, G, B, A, L };

using Px = std::array<uint8_t, 4>; // blue, green, red, alpha

// The fake host with an input list: entry k renders pics[k] (null: no
// picture assigned); a failing entry renders nothing.
struct SwitcherHost : FakeHost {
  std::vector<void*> entries;
  // Runs parallel to entries. Whatever adds or erases an entry has to do the same here, since the
  // remove callback indexes both with one number.
  std::vector<bool> selected;
  std::vector<std::string> calls;
  // The service callbacks capture nothing, so they reach the host's state through this pointer.
  // Each constructor overwrites it, which is why the tests keep one host alive at a time, in a
  // scope of its own.
  static SwitcherHost* now;

  SwitcherHost() : FakeHost("Kelmora")
  {
    now = this;
    services.KLDatasetCount = [](KLInstance*, int fn) { return fn == kInputs ? int(now->entries.size()) : 0; };
    services.KLParamGetInput = [](KLInstance*, int fn, int nn) -> void* {
      // The sign is tested before the cast, as -1 turned into size_t would be a huge number. A
      // number outside the list gives null, the same answer as an entry with no input assigned.
      return fn == kInputs && nn >= 0 && size_t(nn) < now->entries.size() ? now->entries[size_t(nn)] : nullptr;
    };
    // Gives the text's length plus one for the terminator, or 0 when no error is set. The buffer
    // is left unwritten.
    services.KLGetLocalError = [](KLInstance*, char*, int) { return now->error ? int(now->error->size()) + 1 : 0; };
    services.KLParamInputAdd = [](KLInstance*, int fn) {
      now->calls.push_back("add " + std::to_string(fn));
      now->entries.push_back(nullptr);
      now->selected.push_back(false);
      return 1;
    };
    services.KLInputsRemoveSelected = [](KLInstance*, int fn) {
      now->calls.push_back("remove " + std::to_string(fn));
      int removed = 0;
      // Runs from the back so that an erase shifts only entries already visited. The decrement
      // inside the test lets the unsigned index reach 0 and stop there.
      for (size_t i = now->entries.size(); i-- > 0;)
        if (now->selected[i]) {
          now->entries.erase(now->entries.begin() + std::ptrdiff_t(i));
          now->selected.erase(now->selected.begin() + std::ptrdiff_t(i));
          ++removed;
        }
      return removed;
    };
    services.KLControlRefresh = [](KLInstance*, int fn, int nn) {
      now->calls.push_back("refresh " + std::to_string(fn) + " " + std::to_string(nn));
    };
    services.KLControlRebuild = [](KLInstance*, int fn, int nn) {
      now->calls.push_back("rebuild " + std::to_string(fn) + " " + std::to_string(nn));
    };
    services.KLControlAddItem = [](KLInstance*, int fn, int nn, const char* text, int32_t value) {
      now->calls.push_back("item " + std::to_string(fn) + " " + std::to_string(nn) + " " + text + "=" +
                           std::to_string(value));
      return 0;
    };
    services.KLControlShow = [](KLInstance*, int fn, int nn, int flag) {
      now->calls.push_back("show " + std::to_string(fn) + " " + std::to_string(nn) + " " + std::to_string(flag));
    };
  }

  // Appends an input entry that renders pic (the host keeps it); without a
  // picture the entry has no input assigned.
  void input(Pic pic)
  {
    // The handle is only a key that ties the entry to its render. It is taken from the list's
    // length before the push, so the first input gets 0x100 and the second 0x101.
    void* handle = pic ? reinterpret_cast<void*>(0x100 + entries.size()) : nullptr;
    entries.push_back(handle);
    selected.push_back(false);
    if (pic) addRender(handle, pic.release());
  }
  void formula(int c, int op, int ch1, int in1, int ch2 = 0, int in2 = 0)
  {
    // The five values of row c go to the host's long fields, where the render and the dialog read
    // them. The second operand defaults to 0 for operations that use one operand or none.
    longs[kOp + c] = op;
    longs[kCh1 + c] = ch1;
    longs[kIn1 + c] = in1;
    longs[kCh2 + c] = ch2;
    longs[kIn2 + c] = in2;
  }
  Result render() { return Result(Switcher_RenderVideo(&inst)); }
};
SwitcherHost* SwitcherHost::now = nullptr;

// The column and row count from the picture's own corner, not the frame's, and the bytes come back
// in memory order with blue first.
Px at(const KLPicture* p, int x, int row) { return {px(p, x, row)[0], px(p, x, row)[1], px(p, x, row)[2], px(p, x, row)[3]}; }

} // namespace

TEST(Switcher, DefaultsCopyTheInput)
{
  SwitcherHost h;
  // Init's values, as the host would keep them.
  EXPECT_EQ(Switcher_Init(&h.inst), 1);
  // Replays what Init wrote into the fields the render reads, so the test covers Init's own choice
  // of formulas and not values set by hand.
  for (auto [field, value] : h.longSets) h.longs[field] = value;
  Pic in = makePic(3, 2, {0, 0, 0, 0}, 5, 7);
  // Each pixel is different, for example {2, 1, 99, 21} at column 2 of row 1, so a shifted column,
  // a swapped row or an exchanged channel shows up in the comparison.
  for (int r = 0; r < 2; ++r)
    for (int x = 0; x < 3; ++x) *reinterpret_cast<Px*>(px(in.get(), x, r)) = Px{uint8_t(x), uint8_t(r), 99, uint8_t(10 * x + r)};
  // The input is moved into the host before rendering, so its pixels are copied into a second
  // picture first.
  Pic expected = makePic(3, 2, {0, 0, 0, 0}, 5, 7);
  std::memcpy(expected->Pixels32, in->Pixels32, 3 * 2 * 4);
  h.input(std::move(in));
  Result out = h.render();
  ASSERT_TRUE(out);
  EXPECT_EQ((std::array<int, 4>{out->X, out->Y, out->Width, out->Height}), (std::array<int, 4>{5, 7, 3, 2}));
  EXPECT_EQ(0, std::memcmp(out->Pixels32, expected->Pixels32, 3 * 2 * 4));
}

TEST(Switcher, FormulasOverTwoInputs)
{
  // Input 0: (R, G, B, A) = (10, 20, 31, 100), L = 20; input 1: (30, 201, 0, 255), L = 77.
  const struct {
    const char* name;
    // The expected number is the blue byte. Mix gives (10 + 201) / 2 = 105 and MixAll (20 + 201) /
    // 2 = 110, both rounded down, and Xor gives 10 ^ 30 = 20. L agrees with the integer mean of
    // the three colours, (10 + 20 + 31) / 3 = 20.
    int op, ch1, in1, ch2, in2;
    int expected;
  } cases[] = {
    {"copy G of 1", 0, G, 1, 0, 0, 201},
    {"L of 0", 0, L, 0, 0, 0, 20},
    {"MinAll R", 1, R, 0, 0, 0, 10},
    {"MaxAll G", 2, G, 0, 0, 0, 201},
    {"MixAll G", 3, G, 0, 0, 0, 110},
    {"Min", 4, R, 0, R, 1, 10},
    {"Max", 5, R, 0, R, 1, 30},
    {"Mix", 6, R, 0, G, 1, 105},
    {"Xor", 7, R, 0, R, 1, 20},
    {"Sub below 0", 8, R, 0, R, 1, 0},
    {"Sub", 8, R, 1, R, 0, 20},
    {"= 0", 9, R, 1, 0, 0, 0},
    {"= 1", 10, R, 0, 0, 0, 255},
    {"In1 beyond the list", 0, G, 2, 0, 0, 0},
    {"In2 beyond the list", 5, R, 0, R, 7, 10},
    {"negative input", 0, G, -1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwitcherHost h;
    h.inst.Width = 2;
    h.inst.Height = 1;
    h.input(makePic(2, 1, {31, 20, 10, 100}));
    h.input(makePic(2, 1, {0, 201, 30, 255}));
    // Operation 9 gives 0, so all rows start at 0 and only the row under test can differ. A
    // formula that leaked into another channel would break the comparison.
    for (int ch = 0; ch < 4; ++ch) h.formula(ch, 9, 0, 0);
    // Row B has number 2, but its result lands in byte 0 of the pixel.
    h.formula(B, c.op, c.ch1, c.in1, c.ch2, c.in2);
    Result out = h.render();
    ASSERT_TRUE(out);
    EXPECT_EQ(at(out.get(), 1, 0), (Px{uint8_t(c.expected), 0, 0, 0}));
  }
}

TEST(Switcher, AveragesAndPixelsOutsideEveryInput)
{
  {
    // "= MixAll (" of red 100 and 201 gives 150 (integer mean).
    SwitcherHost h;
    h.input(makePic(4, 2, {0, 0, 100, 255}));
    h.input(makePic(4, 2, {0, 0, 201, 255}));
    h.formula(R, 3, R, 0);
    Result out = h.render();
    ASSERT_TRUE(out);
    EXPECT_EQ(px(out.get(), 3, 1)[2], 150);
  }
  {
    // Where only one input covers, the mean is that input's value; where
    // none covers, a frame-sized picture holds 0 (and "= 1" still 255).
    SwitcherHost h;
    h.input(makePic(4, 1, {0, 0, 80, 255}));
    // Placed at X = 2, this picture covers columns 2 and 3 only, while the first covers all four.
    h.input(makePic(2, 1, {0, 0, 200, 255}, 2, 0));
    h.formula(R, 3, R, 0);
    h.formula(G, 2, R, 0);
    h.formula(B, 1, R, 0);
    h.formula(A, 10, R, 0);
    Result out = h.render();
    ASSERT_TRUE(out);
    // At column 0 only the value 80 exists, so minimum, maximum and mean agree. At column 3 both
    // inputs count: minimum 80 in blue, maximum 200 in green, mean (80 + 200) / 2 = 140 in red.
    EXPECT_EQ(at(out.get(), 0, 0), (Px{80, 80, 80, 255}));
    EXPECT_EQ(at(out.get(), 3, 0), (Px{80, 200, 140, 255}));
  }
  {
    SwitcherHost h;
    h.inst.Width = 3;
    h.inst.Height = 2;
    // Two unassigned entries still make a list of two, so this is not the "No inputs" failure.
    // With no picture to take a box from, the output gets the frame's 3 x 2 at the origin.
    h.input(nullptr);
    h.input(nullptr);
    h.formula(R, 1, R, 0);
    h.formula(G, 2, G, 0);
    h.formula(B, 3, B, 0);
    h.formula(A, 10, A, 0);
    Result out = h.render();
    ASSERT_TRUE(out);
    EXPECT_EQ((std::array<int, 4>{out->X, out->Y, out->Width, out->Height}), (std::array<int, 4>{0, 0, 3, 2}));
    EXPECT_EQ(at(out.get(), 2, 1), (Px{0, 0, 0, 255}));
  }
}

TEST(Switcher, FailuresLeaveNothingBehind)
{
  {
    SwitcherHost h;
    EXPECT_FALSE(h.render());
    EXPECT_EQ(h.error, "No inputs");
  }
  {
    // An assigned entry whose render fails (here without a text).
    SwitcherHost h;
    h.input(makePic(1, 1));
    // No render is registered for this handle. The good entry comes first in the list, and the
    // check on alive proves that no picture is left over after the failure.
    h.entries.push_back(reinterpret_cast<void*>(0xBAD));
    EXPECT_FALSE(h.render());
    EXPECT_TRUE(h.alive.empty());
  }
  {
    SwitcherHost h;
    h.inst.Depth = 64;
    h.input(makePic(1, 1));
    EXPECT_FALSE(h.render());
    EXPECT_EQ(h.error, "Unsupported pixel depth");
  }
}

TEST(Switcher, DialogNumbersInputsAndShowsWhatFormulasRead)
{
  SwitcherHost h;
  // The four operations differ in what they read: one channel of one input, one channel over all
  // inputs, two operands, and nothing at all. Each row therefore expects its own pattern of
  // visible fields.
  h.formula(R, 0, R, 0);
  h.formula(G, 2, G, 0);
  h.formula(B, 6, B, 0);
  h.formula(A, 9, A, 0);
  EXPECT_EQ(Switcher_OnDialogOpen(&h.inst), 1);
  // The list is empty when the dialog opens, so an entry is added first. That is why each popup
  // below gets exactly one item, number 0.
  std::vector<std::string> expected = {"add 0"};
  for (int c = 0; c < 4; ++c) {
    expected.push_back("rebuild " + std::to_string(kIn1 + c) + " 0");
    expected.push_back("rebuild " + std::to_string(kIn2 + c) + " 0");
  }
  // Items follow only after all eight popups are rebuilt. Text and value are both the input
  // number, hence "0=0".
  for (int c = 0; c < 4; ++c) {
    expected.push_back("item " + std::to_string(kIn1 + c) + " 0 0=0");
    expected.push_back("item " + std::to_string(kIn2 + c) + " 0 0=0");
  }
  // Per row: Ch1, In1, Ch2, In2, " , ", " ) ".
  const int shown[4][6] = {{1, 1, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 1}, {1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}};
  for (int c = 0; c < 4; ++c) {
    const int fields[6] = {kCh1 + c, kIn1 + c, kCh2 + c, kIn2 + c, kComma + c, kClose + c};
    for (int i = 0; i < 6; ++i)
      expected.push_back("show " + std::to_string(fields[i]) + " 0 " + std::to_string(shown[c][i]));
  }
  // Comparing the whole log fixes the order of the calls as well as their content.
  EXPECT_EQ(h.calls, expected);

  // Two more inputs, the middle one deleted: the popups read 0 and 1 again.
  EXPECT_EQ(Switcher_OnDialogItemEdit(&h.inst, kAdd, 0), 0);
  EXPECT_EQ(Switcher_OnDialogItemEdit(&h.inst, kAdd, 0), 0);
  // The list now holds three entries, one from opening and two from the edits, so index 1 is the
  // middle one.
  h.selected[1] = true;
  h.calls.clear();
  EXPECT_EQ(Switcher_OnDialogItemEdit(&h.inst, kDelete, 0), 0);
  ASSERT_EQ(h.entries.size(), 2u);
  std::vector<std::string> items;
  // Keeps the lines that start with this prefix, which is the In1 popup of row R. The other popups
  // are not looked at here.
  for (const std::string& c : h.calls)
    if (c.rfind("item 17 ", 0) == 0) items.push_back(c);
  // The removal has to come before the refresh and the new items, because the items are numbered
  // from the list that remains.
  EXPECT_EQ(h.calls.front(), "remove 0");
  EXPECT_EQ(h.calls[1], "refresh 0 0");
  EXPECT_EQ(items, (std::vector<std::string>{"item 17 0 0=0", "item 17 0 1=1"}));

  // An Op edit shows that row only; other fields do nothing.
  h.calls.clear();
  // Operation 4 reads two operands, so all six fields of the row appear. Their numbers are the six
  // bases plus 1, from 14 to 34.
  h.longs[kOp + int(G)] = 4;
  EXPECT_EQ(Switcher_OnDialogItemEdit(&h.inst, kOp + int(G), 0), 0);
  EXPECT_EQ(h.calls, (std::vector<std::string>{"show 14 0 1", "show 18 0 1", "show 22 0 1", "show 26 0 1",
                                               "show 30 0 1", "show 34 0 1"}));
  h.calls.clear();
  // Ch1 changes which channel is read but not which fields the formula needs, so no control call
  // is expected.
  EXPECT_EQ(Switcher_OnDialogItemEdit(&h.inst, kCh1, 0), 0);
  EXPECT_TRUE(h.calls.empty());
}
