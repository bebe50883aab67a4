// The MPEG output formats in the program's format settings dialog and the
// advanced settings dialog, offscreen: choices made in the selectors, what
// the controls then show, OK and Cancel of the advanced settings, and
// screenshots to look at.
#include "formatwindow.h"

#include "klmpegsettings.h"

#include "tests/widgetsgui/shots.h"

#include <QComboBox>
#include <QGroupBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace iot;

namespace {

namespace ms = klmpegset;
using Block = std::vector<uint8_t>;

// Separators are skipped, so the list holds just the choices, in menu order.
QStringList menuTexts(const KVParamCtrl_Selector* s)
{
  QStringList v;
  for (const QAction* a : s->menu->actions())
    if (!a->isSeparator()) v << a->text();
  return v;
}

// Runs fn on the advanced settings dialog once the call that opens it has
// shown it; the dialog must be closed by fn.
void whenAdvancedShows(std::function<void(QDialog*)> fn)
{
  // The timer lives on the heap because this function returns before the dialog exists. It has to
  // be started before the call that opens the dialog, since that call doesn't return until the
  // dialog is closed. The count sits behind a shared pointer because the lambda can't change a
  // value it captured by copy.
  auto* timer = new QTimer;
  auto tries = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, [timer, tries, fn] {
    // The format dialog may itself be the active modal widget while the timer waits, so the
    // object's name is checked as well.
    auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (d && d->objectName() == "MpegAdvancedSettings" && d->isVisible()) {
      // The timer stops before fn runs, because fn may process events and another tick would run
      // it a second time. It is deleted later, as this code is still inside its own signal.
      timer->stop();
      timer->deleteLater();
      fn(d);
    } else if (++*tries > 500) {
      // Ticks come every 10 ms, so the wait ends after about five seconds with a failure instead
      // of polling on into later tests.
      timer->stop();
      timer->deleteLater();
      ADD_FAILURE() << "the advanced settings did not show";
    }
  });
  timer->start(10);
}

class MpegFormatWindow : public FormatWindow {
protected:
  MpegFormatWindow() : FormatWindow("MPEG Video+Audio Saver (KL2)") {}
  Block state()
  {
    // The size goes in as the room available and comes back as the length stored. 2048 bytes are
    // more than the block needs. An option that can't be read gives an empty block, which equals
    // no defaults.
    Block b(2048);
    int32_t size = int32_t(b.size());
    if (!KLDataGetBuffer(&fmt->form, preset->options, 0, 0, b.data(), &size)) return {};
    b.resize(size_t(size));
    return b;
  }
};

Block defaults(int32_t type, int32_t mode)
{
  Block b(ms::kBlockSize);
  ms::Defaults(b.data(), type, mode);
  return b;
}

} // namespace

TEST_F(MpegFormatWindow, DvdInNtscOffersItsThreeSizesInPlaceOfWidthAndHeight)
{
  open();
  // As the dialog opens on the defaults: a VCD in PAL.
  EXPECT_EQ(menuTexts(selector("ResFixed")), QStringList{"352 x 288"});
  EXPECT_TRUE(control("Width")->isHidden());
  EXPECT_FALSE(control("ResFixed")->isHidden());
  EXPECT_FALSE(control("Fields")->isEnabled());

  // The sizes depend on both choices, so they are checked only after the second one. The VCD's 352
  // x 288 is not offered for DVD in NTSC, and the selection ends on 720 x 480.
  choose(selector("Type"), "DVD");
  choose(selector("Mode"), "NTSC (29.97 fps)");
  QApplication::processEvents();
  KVParamCtrl_Selector* sizes = selector("ResFixed");
  // The inner brackets keep the macro from splitting the list at its commas.
  EXPECT_EQ(menuTexts(sizes), (QStringList{"352 x 240", "704 x 480", "720 x 480"}));
  EXPECT_EQ(sizes->valueLabel->text(), "720 x 480");
  EXPECT_TRUE(sizes->isVisible());
  for (const char* hidden : {"Width", " x ", "Height"}) EXPECT_FALSE(control(hidden)->isVisible()) << hidden;
  EXPECT_EQ(menuTexts(selector("AuFrequency")), QStringList{"48000 Hz"});
  EXPECT_EQ(selector("AuFrequency")->valueLabel->text(), "48000 Hz");
  EXPECT_TRUE(control("Fields")->isEnabled());
  EXPECT_EQ(opt("Type"), 4);
  EXPECT_EQ(opt("Mode"), 0);
  // The option holds the size's code, not its place in the menu: 720 x 480 is the third entry but
  // has code 7.
  EXPECT_EQ(opt("ResFixed"), 7);
  EXPECT_EQ(opt("AuFrequency"), 48000);
  // The choices replaced the VCD block with the defaults of the new type and mode. Fields is still
  // 0, which is what the defaults already describe, so no field words need to be written for the
  // comparison.
  EXPECT_EQ(state(), defaults(ms::kDvd, ms::kNtsc));
  EXPECT_TRUE(saveShot(dialog, "mpeg_format_dvd_ntsc.png"));

  // MPEG-2 gives Width and Height back and hides the sizes.
  choose(selector("Type"), "MPEG-2");
  QApplication::processEvents();
  EXPECT_TRUE(control("Width")->isVisible());
  EXPECT_TRUE(control("Height")->isVisible());
  EXPECT_FALSE(control("ResFixed")->isVisible());
  EXPECT_EQ(menuTexts(selector("AuFrequency")), (QStringList{"44100 Hz", "32000 Hz", "48000 Hz"}));
  EXPECT_TRUE(saveShot(dialog, "mpeg_format_mpeg2.png"));

  // The spy has to be connected before the click, which emits the signal. Its count is asserted
  // because the next line reads the first entry.
  QSignalSpy finished(dialog.data(), &QDialog::finished);
  QTest::mouseClick(dialog->ok, Qt::LeftButton);
  ASSERT_EQ(finished.size(), 1);
  EXPECT_EQ(finished[0][0].toInt(), 1);
}

TEST_F(MpegFormatWindow, AdvancedSettingsStoreOnOkAndKeepEverythingOnCancel)
{
  open();
  // The button of the format dialog opens the advanced settings; OK takes
  // the edits into the block.
  Block expected = state();
  // The expected block takes the same three edits through Advanced, starting from the block as it
  // is now. The comparison therefore also shows that the dialog changed nothing else.
  ms::Advanced a = ms::Advanced::From(expected.data());
  a.audioMode = 3;
  a.gopLength = 9;
  a.splitSize = 650;
  a.Store(expected.data());
  bool shown = false;
  // Capturing by reference works because the click below returns only after the dialog has closed,
  // while this function's variables still exist. The flag catches a button that opens nothing.
  whenAdvancedShows([&shown](QDialog* d) {
    shown = true;
    EXPECT_TRUE(d->findChild<QComboBox*>("AudioMode")->isVisibleTo(d));
    EXPECT_EQ(d->findChild<QSpinBox*>("BitRate")->maximum(), 1151929) << "a VCD's limits";
    d->findChild<QComboBox*>("AudioMode")->setCurrentIndex(3);
    d->findChild<QSpinBox*>("GopLength")->setValue(9);
    d->findChild<QSpinBox*>("SplitSize")->setValue(650);
    EXPECT_TRUE(saveShot(d, "mpeg_advanced.png"));
    QTest::mouseClick(d->findChild<QPushButton*>("Ok"), Qt::LeftButton);
  });
  KVParamCtrl* button = control("Advanced settings...");
  ASSERT_TRUE(button);
  QTest::mouseClick(button->valueLabel, Qt::LeftButton);
  EXPECT_TRUE(shown);
  EXPECT_EQ(state(), expected);

  // The callback's result is CheckoutSettings': 1 while the export's values
  // change (one channel now), 0 once they agree; Cancel gives 1 and changes
  // nothing.
  KLInstance inst;
  // The values set here are those of a VCD in PAL, so they already agree with the options. Only
  // the two channels differ, as audio mode 3 was stored above and means one.
  dialog->dataBlock->prepare(&inst);
  inst.Width = 352;
  inst.Height = 288;
  inst.FrameRate = 25;
  inst.SampleRate = 44100;
  inst.Channels = 2;
  inst.Fields = 0;
  const int buttonField = field(fmt, "Advanced settings...");
  struct Step {
    bool ok;
    int result;
    uint32_t channels;
  };
  // The first OK brings the channels from 2 to 1 and gives 1. The second finds them equal and
  // gives 0. The last step types a GOP of 3 and cancels, so the 6 stored by the steps before has
  // to remain.
  for (const Step& s : {Step{true, 1, 1}, Step{true, 0, 1}, Step{false, 1, 1}}) {
    const Block before = state();
    whenAdvancedShows([&s](QDialog* d) {
      d->findChild<QSpinBox*>("GopLength")->setValue(s.ok ? 6 : 3);
      QTest::mouseClick(d->findChild<QPushButton*>(s.ok ? "Ok" : "Cancel"), Qt::LeftButton);
    });
    EXPECT_EQ(fmt->OnDialogItemEdit(&inst, buttonField, 0), s.result);
    EXPECT_EQ(inst.Channels, s.channels);
    const Block after = state();
    EXPECT_EQ(ms::GetInt(after.data(), ms::kGopLength), 6);
    if (!s.ok) {
      EXPECT_EQ(after, before);
    }
  }
  KLInstanceRelease(&inst);
}

TEST_F(MpegFormatWindow, VideoOnlyAdvancedSettingsHaveNoSoundOrMultiplexer)
{
  KLOutputFormatEntry* video = outputFormat("MPEG Video Saver (KL2)");
  ASSERT_TRUE(video);
  KLOutputPreset* p = KLOutputPresetNew("mpeg-video");
  ASSERT_EQ(KLOutputPresetSetFormat(p, video), 1);
  // There is no format dialog in this test, so the call's context is filled by hand: a
  // parameter-window call with the preset that holds the options.
  KLInstance inst;
  KLInstanceReset(&inst);
  inst.Context->Kind = KL_CALL_PARAM_WINDOW;
  inst.Context->ExportSettings = p;
  bool shown = false;
  whenAdvancedShows([&shown](QDialog* d) {
    shown = true;
    // The sound and multiplexer controls exist in this dialog too and are just hidden, so
    // findChild still returns them.
    EXPECT_TRUE(d->findChild<QSpinBox*>("BitRate")->isVisibleTo(d));
    EXPECT_FALSE(d->findChild<QComboBox*>("AudioMode")->isVisibleTo(d));
    EXPECT_FALSE(d->findChild<QSpinBox*>("SplitSize")->isVisibleTo(d));
    EXPECT_TRUE(saveShot(d, "mpeg_video_advanced.png"));
    QTest::mouseClick(d->findChild<QPushButton*>("Cancel"), Qt::LeftButton);
  });
  EXPECT_EQ(video->OnDialogItemEdit(&inst, field(video, "Advanced settings..."), 0), 1);
  EXPECT_TRUE(shown);
  // The instance is released first because its context points to the preset.
  KLInstanceRelease(&inst);
  KLOutputPresetFree(p);
}
