// The MPEG encoder's format checks: a capture's size and frame rate against
// the encoder's MPEG type and video standard, each failing test with its own
// text.
#include "kvanalogcapturedlg.h"

#include <gtest/gtest.h>

namespace {

const char* const kPalDvd =
    "Capture format doesn't match for PAL DVD!\nChange capture format or choose other MPEG output format!";
const char* const kPalRate =
    "Frame rate doesn't match for PAL MPEG!\nAdjust capture framerate 25 fps or change MPEG encoder video standard!";
const char* const kNtscDvd =
    "Capture format doesn't match for NTSC DVD!\nChange capture format or choose other MPEG output format!";
const char* const kNtscRate =
    "Frame rate doesn't match for NTSC MPEG!\nAdjust capture framerate or change MPEG encoder video standard!";
const char* const kPalVcd = "Capture format doesn't match! Must be 352x288 for PAL VCD!\nChange capture format or "
                            "choose other MPEG output format!";
const char* const kPalSvcd = "Capture format doesn't match! Must be 480x576 for PAL SVCD!\nChange capture format or "
                             "choose other MPEG output format!";
const char* const kNtscVcd = "Capture format doesn't match! Must be 352x240 for NTSC VCD!\nChange capture format or "
                             "choose other MPEG output format!";
const char* const kNtscSvcd = "Capture format doesn't match! Must be 480x480 for NTSC SVCD!\nChange capture format "
                              "or choose other MPEG output format!";

constexpr int VCD = 1, SVCD = 3, DVD = 4, PAL = 1, NTSC = 2;

} // namespace

TEST(MpegChecks, SizesAndRatesPerTypeAndStandard)
{
  struct Case {
    int type, standard, width, height;
    double rate;
    std::vector<const char*> failures;
  } cases[] = {
      // PAL DVD: full and half widths pass at 25 fps.
      {DVD, PAL, 704, 576, 25.0, {}},
      {DVD, PAL, 720, 576, 25.0, {}},
      {DVD, PAL, 352, 576, 25.0, {}},
      {DVD, PAL, 352, 288, 25.0, {}},
      {DVD, PAL, 640, 576, 25.0, {kPalDvd}},
      {DVD, PAL, 720, 480, 25.0, {kPalDvd}},
      {DVD, PAL, 720, 576, 29.97, {kPalRate}},
      {DVD, PAL, 640, 480, 30.0, {kPalDvd, kPalRate}},
      {DVD, PAL, 0, 0, 0.0, {kPalDvd, kPalRate}}, // the format could not be read
      // NTSC: near 30 and near 25 pass, exactly 30 and 25 do not.
      {DVD, NTSC, 720, 480, 29.97, {}},
      {DVD, NTSC, 704, 480, 24.95, {}},
      {DVD, NTSC, 352, 480, 29.97, {}},
      {DVD, NTSC, 352, 240, 29.97, {}},
      {DVD, NTSC, 720, 480, 30.0, {kNtscRate}},
      {DVD, NTSC, 720, 480, 25.0, {kNtscRate}},
      {DVD, NTSC, 720, 480, 29.9, {kNtscRate}},
      {DVD, NTSC, 720, 576, 29.97, {kNtscDvd}},
      // VCD and SVCD sizes per standard.
      {VCD, PAL, 352, 288, 25.0, {}},
      {VCD, PAL, 352, 240, 25.0, {kPalVcd}},
      {SVCD, PAL, 480, 576, 25.0, {}},
      {SVCD, PAL, 480, 480, 25.0, {kPalSvcd}},
      {VCD, NTSC, 352, 240, 29.97, {}},
      {VCD, NTSC, 352, 288, 29.97, {kNtscVcd}},
      {SVCD, NTSC, 480, 480, 29.97, {}},
      {SVCD, NTSC, 480, 576, 25.0, {kNtscSvcd, kNtscRate}},
      // Other types and standards are not checked at all.
      {2, PAL, 1, 1, 3.0, {}},
      {0, NTSC, 1, 1, 3.0, {}},
      {DVD, 0, 1, 1, 3.0, {}},
      {DVD, 3, 1, 1, 3.0, {}},
  };
  for (const Case& c : cases) {
    QStringList want;
    for (const char* f : c.failures) want << QString::fromUtf8(f);
    EXPECT_EQ(KVAnalogCaptureDlg::mpegFormatFailures(c.type, c.standard, c.width, c.height, c.rate), want)
        << "type " << c.type << " standard " << c.standard << " " << c.width << "x" << c.height << " @" << c.rate;
  }
}
