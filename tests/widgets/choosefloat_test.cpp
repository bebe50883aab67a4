// What the number and angle value dialogs accept and write, by typed texts.
#include "widgets/klchoosefloat.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Checks the text side of the value dialogs: numbers turned into text, and typed text turned back
// into values. The accept functions return an empty message when they take the input and write the
// results through pointers. Otherwise they return the message to show and leave the caller's
// values as they were. Angles are split into whole turns and a remainder, which are typed and
// checked separately.
TEST(ChooseFloat, NumberTexts)
{
  EXPECT_EQ(chooseNumberText(0.5, 2), "0.50");
  // Without decimals the fraction is cut off, not rounded, and 1e20 stops at the largest 32-bit
  // int.
  EXPECT_EQ(chooseNumberText(12.7, 0), "12");
  EXPECT_EQ(chooseNumberText(-12.7, 0), "-12");
  EXPECT_EQ(chooseNumberText(3, 3), "3.000");
  EXPECT_EQ(chooseNumberText(1e20, 0), "2147483647");
  const double lo = 0, hi = 1;
  EXPECT_EQ(chooseFloatLimits(&lo, &hi, false, false, 2), "Minimum value is 0.00\nMaximum value is 1.00");
  EXPECT_EQ(chooseFloatLimits(&lo, &hi, false, true, 2), "Minimum value is 0.00\nMaximum value is Unlimited");
}

TEST(ChooseFloat, AcceptRules)
{
  // An editable limit gives way to the value: -3 with the minimum -1 is accepted, though the hard
  // minimum is 0, and the minimum becomes -3. The limits are checked before that, against the hard
  // limit on the other side, or against each other when both are editable. Equal limits pass: 2
  // and 2 with the value 4 give 2 and 4.
  struct Case {
    const char* value;
    const char* min;  // null: no editable minimum
    const char* max;
    const char* message;  // null: accepted
    double wantValue, wantMin, wantMax;
  };
  // Hard limits 0 and 1; the editable limits start at -7 and 7.
  const Case cases[] = {
      {"abc", nullptr, nullptr, "Invalid value.\nPlease type in a correct floating point number.", 0, 0, 0},
      {"1.5", nullptr, nullptr, "Value is out of range.\nPlease type in a value from Minimum to Maximum.", 0, 0, 0},
      {"-0.1", nullptr, nullptr, "Value is out of range.\nPlease type in a value from Minimum to Maximum.", 0, 0, 0},
      {"1", nullptr, nullptr, nullptr, 1, -7, 7},
      {"0", nullptr, nullptr, nullptr, 0, -7, 7},
      {"-3", "x", nullptr, "Invalid Min value.\nPlease type in a correct floating point number.", 0, 0, 0},
      {"0.5", "2", nullptr, "Invalid Min value.\nMin value must be less than Maximum.", 0, 0, 0},
      {"0.5", "1", nullptr, nullptr, 0.5, 0.5, 7},  // the minimum is lowered to the value
      {"-3", "-1", nullptr, nullptr, -3, -3, 7},
      {"0.5", nullptr, "", "Invalid Max value.\nPlease type in a correct floating point number.", 0, 0, 0},
      {"0.5", nullptr, "-1", "Invalid Max value.\nMax value must be greater than Minimum.", 0, 0, 0},
      {"5", nullptr, "2", nullptr, 5, -7, 5},  // the maximum is raised to the value
      {"0.5", nullptr, "0", nullptr, 0.5, -7, 0.5},
      {"0.5", "3", "1", "Invalid Min/Max range.\nMax value must be greater than Min one.", 0, 0, 0},
      {"4", "2", "2", nullptr, 4, 2, 4},
      {"0.5", "0", "1", nullptr, 0.5, 0, 1},
  };
  for (const Case& k : cases) {
    const double lo = 0, hi = 1;
    // No accepted case yields 0.25, so a value written despite a refusal would show.
    double value = 0.25, editLo = -7, editHi = 7;
    // A limit that is not editable is passed as a null pointer, so its variable must still hold -7
    // or 7 afterwards.
    const QString message = chooseFloatAccept(QString::fromLatin1(k.value), QString::fromLatin1(k.min),
                                              QString::fromLatin1(k.max), &value, &lo, &hi,
                                              k.min ? &editLo : nullptr, k.max ? &editHi : nullptr);
    // Building a string from a null pointer is undefined, hence the "-".
    const std::string what = std::string(k.value) + " / " + (k.min ? k.min : "-") + " / " + (k.max ? k.max : "-");
    if (k.message) {
      EXPECT_EQ(message, QString::fromLatin1(k.message)) << what;
      EXPECT_EQ(value, 0.25) << what;
      EXPECT_EQ(editLo, -7) << what;
      EXPECT_EQ(editHi, 7) << what;
    } else {
      EXPECT_TRUE(message.isEmpty()) << what << ": " << message.toStdString();
      EXPECT_DOUBLE_EQ(value, k.wantValue) << what;
      EXPECT_DOUBLE_EQ(editLo, k.wantMin) << what;
      EXPECT_DOUBLE_EQ(editHi, k.wantMax) << what;
    }
  }
}

TEST(ChooseFloat, AngleSplitAndComposition)
{
  QString turns, rest;
  // Both parts carry the sign, -1 turn and -40, so that adding them gives -360 - 40 = -400 again.
  chooseAngleSplit(-400, 2, &turns, &rest);
  EXPECT_EQ(turns, "-1");
  EXPECT_EQ(rest, "-40.00");
  double degrees = 0;
  EXPECT_TRUE(chooseAngleAccept(turns, rest, &degrees).isEmpty());
  EXPECT_DOUBLE_EQ(degrees, -400);

  // 725.5 is two turns and 5.5; without decimals the half degree is lost.
  chooseAngleSplit(725.5, 0, &turns, &rest);
  EXPECT_EQ(turns, "2");
  EXPECT_EQ(rest, "5");

  // The remainder may exceed a full turn: 720 + 400 = 1120.
  EXPECT_TRUE(chooseAngleAccept("2", "400", &degrees).isEmpty());
  EXPECT_DOUBLE_EQ(degrees, 1120);
  // A marker value that both refused calls below must leave alone.
  degrees = 7;
  EXPECT_EQ(chooseAngleAccept("1.5", "0", &degrees), "Invalid value.\nPlease type in a correct integer number.");
  EXPECT_EQ(chooseAngleAccept("1", "ten", &degrees),
            "Invalid value.\nPlease type in a correct floating point number.");
  EXPECT_DOUBLE_EQ(degrees, 7);
}

}  // namespace
