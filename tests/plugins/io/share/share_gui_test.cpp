// The share formats' options in the program's format settings dialog,
// offscreen: the rate mode opens the control it uses and closes the other,
// OK keeps the edits, Cancel and the close button drop them; the options'
// logic alone; and a libavcodec without an AV1 encoder, whose format is not
// offered and is named in the other formats' options.
#include "../formatwindow.h"

#include "share.h"

#include "tests/widgetsgui/shots.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace iot;

namespace {

class ShareFormatWindow : public FormatWindow {
protected:
  ShareFormatWindow() : FormatWindow(klshare::Sign(klavw::Kind::Mp4H264)) {}
};

} // namespace

TEST_F(ShareFormatWindow, TheRateModeOpensItsOwnControlAndOkKeepsTheChoice)
{
  open();
  // The defaults: constant quality "Good", balanced speed.
  EXPECT_EQ(opt("RateMode"), 0);
  EXPECT_EQ(opt("Quality"), 2);
  EXPECT_EQ(opt("BitRate"), 8000);
  EXPECT_EQ(opt("Speed"), 2);
  EXPECT_TRUE(control("Quality")->isEnabled());
  EXPECT_FALSE(control("BitRate")->isEnabled());
  EXPECT_TRUE(saveShot(dialog, "share_options_quality.png"));

  choose(selector("RateMode"), "Bit rate");
  QApplication::processEvents();
  EXPECT_EQ(opt("RateMode"), 1);
  EXPECT_FALSE(control("Quality")->isEnabled());
  EXPECT_TRUE(control("BitRate")->isEnabled());
  choose(selector("Speed"), "Slow");
  EXPECT_TRUE(saveShot(dialog, "share_options_bitrate.png"));

  QSignalSpy finished(dialog.data(), &QDialog::finished);
  QTest::mouseClick(dialog->ok, Qt::LeftButton);
  ASSERT_EQ(finished.size(), 1);
  EXPECT_EQ(finished[0][0].toInt(), 1);
  EXPECT_EQ(opt("RateMode"), 1);
  EXPECT_EQ(opt("Speed"), 3);
}

TEST_F(ShareFormatWindow, CancelAndTheCloseButtonEndTheDialogWithoutAcceptingIt)
{
  for (const bool byButton : {true, false}) {
    open();
    QSignalSpy finished(dialog.data(), &QDialog::finished);
    if (byButton) QTest::mouseClick(dialog->cancel, Qt::LeftButton);
    else dialog->close();
    ASSERT_EQ(finished.size(), 1) << byButton;
    EXPECT_EQ(finished[0][0].toInt(), 0);
    delete dialog.data();
  }
}

TEST(ShareOptionLogic, ValuesOutOfRangeReadAsDefaultsAndTheModeChoosesTheControl)
{
  using L = klshare::OptionLogic;
  const struct {
    klshare::Options in, out;
    bool quality, bitRate;
  } cases[] = {
      {{0, 2, 8000, 2}, {0, 2, 8000, 2}, true, false},
      {{1, 0, 700, 3}, {1, 0, 700, 3}, false, true},
      {{7, -1, 5, 9}, {0, 2, L::kMinBitRate, 2}, true, false},
      {{1, 4, 1 << 30, -3}, {1, 2, L::kMaxBitRate, 2}, false, true},
  };
  for (const auto& c : cases) {
    const klshare::Options o = L::Checked(c.in);
    EXPECT_EQ(o.rateMode, c.out.rateMode);
    EXPECT_EQ(o.quality, c.out.quality);
    EXPECT_EQ(o.bitRate, c.out.bitRate);
    EXPECT_EQ(o.speed, c.out.speed);
    EXPECT_EQ(L::Controls(o).quality, c.quality);
    EXPECT_EQ(L::Controls(o).bitRate, c.bitRate);
  }
}

// A libavcodec without an AV1 encoder: the AV1 preset is not declared, the
// others say so in their options, and a saver asked for it anyway names
// what is missing.
TEST_F(ShareFormatWindow, APresetWhoseEncoderIsMissingIsNotOfferedAndIsNamed)
{
  static auto noAv1 = [](klavw::Kind k) {
    klavw::Encoders e = klavw::FindEncoders(k);
    if (k == klavw::Kind::WebmAv1) e.video.clear(), e.missing = "AV1 encoder (libsvtav1 or libaom)";
    return e;
  };
  klshare::EncoderFinder() = +[](klavw::Kind k) { return noAv1(k); };
  EXPECT_EQ(klshare::OptionLogic::MissingNote(),
            "Not offered here: WebM - AV1 + Opus (no AV1 encoder (libsvtav1 or libaom))");
  KLInstance inst;
  KLInstanceInit(&inst);
  inst.Context->Kind = KL_CALL_DECLARE;
  klshare::Declare(&inst);
  KLInstanceRelease(&inst);
  // The formats this copy of the module declared, by their saver.
  auto own = [](klavw::Kind k) -> KLOutputFormatEntry* {
    const char* sign = klshare::Sign(k);
    for (KLOutputFormatEntry* e = KLOutputFormatFind(nullptr, sign); e; e = KLOutputFormatFind(e->next, sign))
      if (e->VASaver && reinterpret_cast<void*>(e->VASaver) != reinterpret_cast<void*>(
                                                                    outputFormat(sign)->VASaver))
        return e;
    return nullptr;
  };
  EXPECT_FALSE(own(klavw::Kind::WebmAv1));
  KLOutputFormatEntry* mp4 = own(klavw::Kind::Mp4H264);
  ASSERT_TRUE(mp4);
  // The host tells the second declaration of a name apart by a number.
  EXPECT_EQ(std::string(mp4->name).rfind("Output formats/MP4 \xE2\x80\x93 H.264 + AAC", 0), 0u) << mp4->name;
  const int note = field(mp4, "Not offered here: WebM - AV1 + Opus (no AV1 encoder (libsvtav1 or libaom))");
  EXPECT_GE(note, 0);
  // Shown in the dialog as a label.
  fmt = mp4;
  KLOutputPresetFree(preset);
  preset = KLOutputPresetNew("share-note");
  ASSERT_EQ(KLOutputPresetSetFormat(preset, fmt), 1);
  open();
  EXPECT_TRUE(control("Not offered here: WebM - AV1 + Opus (no AV1 encoder (libsvtav1 or libaom))")
                  ->isVisible());
  EXPECT_TRUE(saveShot(dialog, "share_options_missing.png"));
  // The saver of a preset that went missing says what is missing.
  KLOutputFormatEntry* av1 = outputFormat(klshare::Sign(klavw::Kind::WebmAv1));
  if (av1) {
    KLInstance e;
    KLInstanceInit(&e);
    e.Context->Kind = KL_CALL_EXPORT;
    KLMedia* media = KLMediaCreate(KL_STREAM_VIDEO);
    char path[KL_PATH_MAX];
    std::snprintf(path, sizeof path, "%s", (folder("share_missing") + "/x").c_str());
    KLMediaAttr(media, 0, 1, "fpath/fname", path, nullptr, nullptr);
    klshare::Save(klavw::Kind::WebmAv1, &e, media, nullptr, nullptr, nullptr);
    EXPECT_STREQ(e.Context->ErrorText, "Not installed in this libavcodec: AV1 encoder (libsvtav1 or libaom)");
    std::free(media);
    KLInstanceRelease(&e);
  }
  klshare::EncoderFinder() = klavw::FindEncoders;
}
