// The timeline settings page and dialog: the preset menu, the coupling of
// pixel and image aspect, the refusals, and what OK changes in the timeline
// window and the defaults of new timelines.
#include "bodyfixture.h"

#include "shell/klasker.h"
#include "shell/klicons.h"
#include "shell/klprefs.h"
#include "core/klcfg.h"
#include "core/kloutputpreset.h"
#include "core/klshell.h"
#include "widgets/kvvolumeindicator_gui.h"
#include "player/trpreviewwindow_gui.h"
#include "timeline/klprojectsettings_gui.h"
#include "timeline/klvapresets.h"
#include "timeline/kvstory_gui.h"
#include "timeline/kvstorydlg_gui.h"
#include "widgets/klnumber_gui.h"
#include "widgets/kltimestyle_gui.h"

#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <string>
#include <vector>

namespace {

// The log sits behind a function so that the openManual replacement in SetUp, a lambda that
// captures nothing, can reach it. It outlives each test, which is why SetUp clears it.
std::vector<std::string>& manualCalls()
{
  static std::vector<std::string> calls;
  return calls;
}

// One settings tree serves the whole run. SetUp empties it before installing it, so defaults
// stored by one test are not read by the next.
KLCfgNode** tree()
{
  static KLCfgNode** t = KLCfgNew();
  return t;
}

// The fields hold what the page shows, as text, so comparing them also checks rounding and units
// such as "48000 Hz". imageAspectItem is the combo's index and also indexes KLVAImageAspects.
struct PageValues {
  QString width, height, fps, rate, channels, bits, pixelAspect;
  int imageAspectItem;
  bool aspectReadOnly;
};

PageValues valuesOf(const KLVASettings& page)
{
  return {page.widthField->lineEdit->text(),        page.heightField->lineEdit->text(),
          page.frameRateCombo->currentText(),       page.rateCombo->currentText(),
          page.channelsCombo->currentText(),        page.bitsCombo->currentText(),
          page.pixelAspectField->lineEdit->text(),  page.imAspectCombo->currentIndex(),
          page.pixelAspectField->lineEdit->isReadOnly()};
}

} // namespace

class ProjectSettings : public body::BodyTest {
protected:
  // The shell in place is copied first and only openManual is replaced, so the other services work
  // as before and TearDown can put the whole set back.
  void SetUp() override
  {
    BodyTest::SetUp();
    KLAskerSet(&asker);
    savedShell = KLShell();
    KLShellServices shell = savedShell;
    // A null destination is logged as an empty string, because a std::string cannot be built from
    // a null pointer.
    shell.openManual = [](QWidget*, const char*, const char* dest) {
      manualCalls().push_back(dest ? dest : "");
      return 1;
    };
    KLShellInstall(&shell);
    manualCalls().clear();
    KLCfgClear(tree());
    KLPrefsSetSettings(tree());
    record = KLOutputPresetNew("");
  }
  void TearDown() override
  {
    KLOutputPresetFree(record);
    KLPrefsSetSettings(nullptr);
    KLShellInstall(&savedShell);
    KLAskerSet(nullptr);
    BodyTest::TearDown();
  }
  // Aspect is the pixel aspect and imageAspect is height over width of the picture. Step, Digits
  // and Fields are left as they were, so a test that needs them sets them itself.
  static void fill(KLOutputPreset* r, uint32_t w, uint32_t h, double aspect, double imAspect, double fps)
  {
    r->Width = w;
    r->Height = h;
    r->Aspect = aspect;
    r->imageAspect = imAspect;
    r->Timebase = fps;
    r->Rate = 44100;
    r->Channels = 2;
    r->Bits = 16;
  }

  // Keeps the texts and captions of the messages raised; an empty texts list after an apply shows
  // that nothing was refused.
  body::Answers asker{0};
  KLShellServices savedShell{};
  KLOutputPreset* record = nullptr;
};

TEST_F(ProjectSettings, PresetMenuFollowsTheTable)
{
  KLVASettings page(nullptr, 0);
  QStringList top;
  // Separators become "---" so that they keep their place in the list and the order of the whole
  // menu is compared, not just its names.
  for (QAction* a : page.presetMenu->actions())
    top << (a->isSeparator() ? QStringLiteral("---") : a->text());
  EXPECT_EQ(top, (QStringList{"NTSC", "PAL", "HDTV", "Cinema", "Web", "---", "120 x 90, Small", "320 x 240, Medium",
                              "400 x 300, Medium 2", "512 x 384", "512 x 288, widescreen", "640 x 480",
                              "640 x 360, widescreen", "800 x 600"}));
  QMenu* pal = page.presetMenu->actions()[1]->menu();
  ASSERT_NE(pal, nullptr);
  EXPECT_EQ(pal->actions().size(), 7);
  EXPECT_EQ(pal->actions()[3]->text(), QStringLiteral("720 x 576, DV"));
  // The action's data is the preset's number in the table, not its place in the submenu: the
  // fourth PAL entry carries 15. The next test finds its presets by this number.
  EXPECT_EQ(pal->actions()[3]->data().toInt(), 15);
  EXPECT_EQ(std::string(KLVAPresets[KLVAPresetCount].name), "");
}

TEST_F(ProjectSettings, ChoosingAPresetFillsThePage)
{
  // The expected pixel aspect is height / (width * image aspect). Preset 6 gives 480 / (720 *
  // 0.75) = 0.8889, preset 32 gives 31 / (88 * 0.75) = 0.4697, and preset 18, with item 3 at
  // 0.5625, gives 576 / (720 * 0.5625) = 1.4222.
  struct Case {
    int preset;
    PageValues want;
  } cases[] = {
      // The pixel aspect is recomputed from the frame, not the stored 0.889.
      {6, {"720", "480", "29.97", "48000 Hz", "2", "16", "0.8889", 1, true}},
      {32, {"88", "31", "5", "44100 Hz", "2", "16", "0.4697", 1, true}},
      {18, {"720", "576", "25", "44100 Hz", "2", "16", "1.4222", 3, true}},
      {28, {"1828", "1332", "24", "44100 Hz", "2", "16", "1.2954", 3, true}},
  };
  for (const Case& c : cases) {
    KLVASettings page(nullptr, 0);
    // findChildren searches recursively, so entries inside the submenus are found too. Separators
    // and actions that open a submenu are skipped, since missing data would read as 0. If no
    // number matches, nothing is triggered and the comparisons below fail.
    for (QAction* a : page.presetMenu->findChildren<QAction*>())
      if (!a->menu() && !a->isSeparator() && a->data().toInt() == c.preset) a->trigger();
    const PageValues v = valuesOf(page);
    EXPECT_EQ(v.width, c.want.width) << c.preset;
    EXPECT_EQ(v.height, c.want.height) << c.preset;
    EXPECT_EQ(v.fps, c.want.fps) << c.preset;
    EXPECT_EQ(v.rate, c.want.rate) << c.preset;
    EXPECT_EQ(v.channels, c.want.channels) << c.preset;
    EXPECT_EQ(v.bits, c.want.bits) << c.preset;
    EXPECT_EQ(v.pixelAspect, c.want.pixelAspect) << c.preset;
    EXPECT_EQ(v.imageAspectItem, c.want.imageAspectItem) << c.preset;
    EXPECT_EQ(v.aspectReadOnly, c.want.aspectReadOnly) << c.preset;
    ASSERT_EQ(page.apply(record), 1);
    // Compared without tolerance: the record must get the full quotient, 0.888... for 720 x 480,
    // and not the four digits shown in the field.
    EXPECT_EQ(record->Aspect, double(record->Height) / (record->Width * KLVAImageAspects[c.want.imageAspectItem]));
  }
  EXPECT_TRUE(asker.texts.isEmpty());
}

// The rates phones and cameras record are offered, the 1000/1001 family
// taken exactly.
TEST_F(ProjectSettings, TheRatesPhonesShootAreOffered)
{
  KLVASettings page(nullptr, 0);
  QStringList offered;
  for (int i = 0; i < page.frameRateCombo->count(); ++i) offered << page.frameRateCombo->itemText(i);
  EXPECT_EQ(offered, (QStringList{"5", "12.5", "15", "23.976", "24", "25", "29.97", "30", "50", "59.94", "60"}));
  struct Case {
    const char* text;
    double rate;
  } cases[] = {{"23.976", 24000.0 / 1001}, {"50", 50}, {"59.94", 60000.0 / 1001}, {"60", 60}};
  // The labels are rounded: "23.976" must be stored as 24000 / 1001 = 23.976023..., and "59.94" as
  // 60000 / 1001 = 59.940059....
  for (const Case& c : cases) {
    page.frameRateCombo->setCurrentText(QString::fromLatin1(c.text));
    ASSERT_EQ(page.apply(record), 1) << c.text;
    EXPECT_EQ(record->Timebase, c.rate) << c.text;
    // Shown again as it was chosen.
    page.setSettings(record);
    // The record now holds the unrounded rate, so setSettings has to lead it back to the offered
    // label.
    EXPECT_EQ(page.frameRateCombo->currentText(), c.text);
  }
  EXPECT_TRUE(asker.texts.isEmpty());
}

TEST_F(ProjectSettings, ImageAspectAndPixelAspectStayCoupled)
{
  KLVASettings page(nullptr, 0);
  // A record whose image aspect is not offered opens as "Don't care" with its
  // own pixel aspect, typed freely; the stored image aspect follows from it.
  fill(record, 640, 480, 1.2, 0.7, 25);
  page.setSettings(record);
  EXPECT_EQ(page.imAspectCombo->currentIndex(), 0);
  EXPECT_EQ(page.pixelAspectField->lineEdit->text(), QStringLiteral("1.2"));
  EXPECT_FALSE(page.pixelAspectField->lineEdit->isReadOnly());
  ASSERT_EQ(page.apply(record), 1);
  EXPECT_EQ(record->Aspect, 1.2);
  // The 0.7 put in the record is replaced by 480 / (1.2 * 640) = 0.625: with "Don't care" the
  // typed pixel aspect decides and the image aspect is derived.
  EXPECT_EQ(record->imageAspect, 480 / (1.2 * 640));

  // 14:9 computes the pixel aspect and locks the field; a new height
  // recomputes it.
  page.imAspectCombo->setCurrentIndex(2);
  // The handler is called directly, so the test does not depend on whether setting the index from
  // code notifies the page.
  page.imageAspectChanged(2);
  EXPECT_TRUE(page.pixelAspectField->lineEdit->isReadOnly());
  // 480 / (640 * 0.642857) = 1.1667; with the height at 360 below, the same formula gives 0.875.
  EXPECT_EQ(page.pixelAspectField->lineEdit->text(), QStringLiteral("1.1667"));
  page.heightField->lineEdit->setText(QStringLiteral("360"));
  // setText does not count as pressing Enter in Qt, so the commit that makes the page recompute is
  // made by hand.
  page.heightField->returnPressed();
  EXPECT_EQ(page.pixelAspectField->lineEdit->text(), QStringLiteral("0.875"));
  ASSERT_EQ(page.apply(record), 1);
  // 14:9 is kept as 0.642857, six digits of 9 / 14. The comparison is exact, so writing 9.0 / 14
  // here would fail.
  EXPECT_EQ(record->imageAspect, 0.642857);
  EXPECT_EQ(record->Aspect, 360 / (640 * 0.642857));
  EXPECT_EQ(record->Height, 360u);

  // Back to "Don't care": the value stays and can be typed again.
  page.imAspectCombo->setCurrentIndex(0);
  page.imageAspectChanged(0);
  EXPECT_FALSE(page.pixelAspectField->lineEdit->isReadOnly());
  EXPECT_EQ(page.pixelAspectField->lineEdit->text(), QStringLiteral("0.875"));
}

TEST_F(ProjectSettings, BadInputIsRefusedAndStoresNothing)
{
  // A null message marks the input that must be accepted. The other rows expect one message each,
  // and a zero width has its own text, apart from the one for a bad rate.
  struct Case {
    const char* width;
    const char* fps;
    const char* message;
  } cases[] = {
      {"720", "abc", "Please check parameters for validity."},
      {"720", "0", "Please check parameters for validity."},
      {"720", "-25", "Please check parameters for validity."},
      {"720", "", "Please check parameters for validity."},
      {"0", "25", "Invalid Resolution.\nPlease check fields for validity."},
      {"720", "12.5", nullptr},
  };
  for (const Case& c : cases) {
    // The record starts with values unlike those typed. In the bad-rate rows the width 720 is
    // valid, so a page that stored fields one by one before checking them all would leave 720
    // instead of 352.
    fill(record, 352, 288, 1.0, 0.75, 30);
    KLVASettings page(nullptr, 0);
    page.setSettings(record);
    page.widthField->lineEdit->setText(QString::fromLatin1(c.width));
    page.widthField->returnPressed();
    page.frameRateCombo->setCurrentText(QString::fromLatin1(c.fps));
    // Cleared just before apply, so that only messages raised by apply itself are counted.
    asker.texts.clear();
    asker.captions.clear();
    if (!c.message) {
      EXPECT_EQ(page.apply(record), 1) << c.fps;
      EXPECT_EQ(record->Timebase, 12.5);
      EXPECT_EQ(record->Width, 720u);
      EXPECT_TRUE(asker.texts.isEmpty());
      continue;
    }
    EXPECT_EQ(page.apply(record), 0) << c.width << " " << c.fps;
    EXPECT_EQ(asker.texts, QStringList{QString::fromLatin1(c.message)});
    EXPECT_EQ(asker.captions, QStringList{QStringLiteral("Invalid Value")});
    EXPECT_EQ(record->Width, 352u);
    EXPECT_EQ(record->Timebase, 30.0);
  }
}

TEST_F(ProjectSettings, ExtendedRowsOnlyInTheExtendedPage)
{
  KLVASettings plain(nullptr, 0);
  // stepField stays null on the plain page, so code that uses it must know that the page is
  // extended.
  EXPECT_EQ(plain.stepField, nullptr);
  for (const char* name : {"labelSteps", "labelDigits", "labelFields"})
    EXPECT_EQ(plain.findChild<QLabel*>(QLatin1String(name)), nullptr) << name;

  KLVASettings ext(nullptr, 1);
  for (const char* name : {"labelSteps", "labelDigits", "labelFields"})
    EXPECT_NE(ext.findChild<QLabel*>(QLatin1String(name)), nullptr) << name;
  fill(record, 720, 576, 1.0667, 0.75, 25);
  // Step is unsigned in the record but carries a signed value: -3 is stored wrapped around, and
  // the page has to show it as "-3" and store it back the same way.
  record->Step = uint32_t(-3);
  record->Digits = 6;
  record->Fields = 2;
  ext.setSettings(record);
  EXPECT_EQ(ext.stepField->lineEdit->text(), QStringLiteral("-3"));
  EXPECT_EQ(ext.fieldsButton->fieldstyle(), 2);
  ext.digitsField->lineEdit->setText(QStringLiteral("9"));
  ext.digitsField->returnPressed();
  ASSERT_EQ(ext.apply(record), 1);
  EXPECT_EQ(int32_t(record->Step), -3);
  EXPECT_EQ(record->Digits, 9u);
  EXPECT_EQ(record->Fields, 2u);

  // The timeline page leaves the export-only settings alone.
  record->Digits = 4;
  plain.setSettings(record);
  ASSERT_EQ(plain.apply(record), 1);
  EXPECT_EQ(record->Digits, 4u);

  ext.adjustSize();
  ext.show();
  ASSERT_TRUE(ext.grab().save(body::shotPath("vasettings_extended")));
}

class ProjectSettingsDialog : public ProjectSettings {
protected:
  // The base comes first because adding a timeline reads the stored defaults, and the emptied
  // settings tree must be in place by then.
  void SetUp() override
  {
    ProjectSettings::SetUp();
    window = KVStoryDlg::create(nullptr);
    KLProject* p = KLProjectNew();
    std::snprintf(p->name, sizeof p->name, "%s", "Edit 1");
    window->addTimeline(p, true);
    tl = window->current;
    window->resize(900, 400);
  }
  // The window goes while the settings and the shell installed by the base are still there. tl
  // points at the window's current timeline and is not deleted here.
  void TearDown() override
  {
    delete window;
    ProjectSettings::TearDown();
  }
  KVStoryDlg* window = nullptr;
  KVStoryboard* tl = nullptr;
};

TEST_F(ProjectSettingsDialog, KeysAndCaption)
{
  KLProjectSettings dialog(tl, true);
  EXPECT_EQ(dialog.objectName(), QStringLiteral("ProjectSettingsDlg"));
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("'Edit 1' Settings"));
  EXPECT_EQ(dialog.page->extended, 0);
  dialog.show();
  QTest::keyClick(&dialog, Qt::Key_Escape);
  // A QDialog normally closes on Escape, and this one must not. Visibility is the telling check,
  // as the result is 0 both before closing and after a cancel.
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), 0);
  QTest::keyClick(&dialog, Qt::Key_F1);
  EXPECT_EQ(manualCalls(), std::vector<std::string>{"timeline_settings_window"});
  ASSERT_TRUE(dialog.grab().save(body::shotPath("projectsettings")));
  QTest::mouseClick(dialog.cancelButton, Qt::LeftButton);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), 0);
}

TEST_F(ProjectSettingsDialog, OkAppliesToTheTimelineAndStoresTheDefaults)
{
  // A refused value keeps the dialog open and changes nothing.
  const double before = tl->frameRate();
  {
    KLProjectSettings dialog(tl, true);
    dialog.show();
    dialog.page->frameRateCombo->setCurrentText(QStringLiteral("0"));
    QTest::mouseClick(dialog.okButton, Qt::LeftButton);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(tl->frameRate(), before);
    EXPECT_EQ(asker.texts.size(), 1);
  }
  // The tree was emptied in SetUp, so 0 here means that the refused OK stored no defaults.
  EXPECT_EQ(KLCfgGet(tree(), "DefaultTimelineParams", "Width", KL_CFG_INT, nullptr, 0), 0);

  // The preview of the current timeline follows.
  std::unique_ptr<TRPreviewWindow> preview(TRPreviewWindow::create(nullptr));
  ASSERT_NE(preview, nullptr);

  // "720 x 480, DV" with one channel, through the shell's step.
  QTimer::singleShot(0, [] {
    // KLRunProjectSettings blocks in the modal dialog, so the clicks are queued beforehand and run
    // from the dialog's own event loop.
    auto* dialog = qobject_cast<KLProjectSettings*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    dialog->page->customselected(6);
    // The channel count is set after the preset, which fills in 2 channels and would overwrite it.
    dialog->page->channelsCombo->setCurrentText(QStringLiteral("1"));
    dialog->okButton->click();
  });
  ASSERT_TRUE(KLRunProjectSettings(tl));
  // "29.97" is NTSC's rate, taken exactly.
  const double ntsc = 30000.0 / 1001;
  // The rate is held in several places, the view's geometry and the project among them, and each
  // must get the same unrounded value.
  EXPECT_EQ(tl->frameRate(), ntsc);
  EXPECT_EQ(tl->geometry.projectRate, ntsc);
  EXPECT_EQ(tl->project()->frameRate, ntsc);
  EXPECT_EQ(tl->project()->width, 720u);
  EXPECT_EQ(tl->project()->height, 480u);
  EXPECT_EQ(tl->settings->Rate, 48000u);
  // The volume meter shows one bar per channel, so the change from the preset's 2 channels to 1
  // reaches the window too.
  EXPECT_EQ(window->volumeMeter->bars(), 1);
  EXPECT_EQ(preview->frameRate, ntsc);
  EXPECT_EQ(preview->frameWidth, 720u);
  EXPECT_EQ(preview->frameHeight, 480u);
  preview.reset();

  // A new timeline takes the stored defaults.
  KVStoryboard* fresh = window->addTimeline(KLProjectNew(), true);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->settings->Width, 720u);
  EXPECT_EQ(fresh->settings->Height, 480u);
  EXPECT_EQ(fresh->settings->Timebase, ntsc);
  EXPECT_EQ(fresh->settings->Channels, 1u);
  EXPECT_EQ(fresh->settings->imageAspect, 0.75);
  // The default pixel aspect is also the full quotient, 480 / 540 = 0.888..., not a rounded text
  // read back from the settings.
  EXPECT_EQ(fresh->settings->Aspect, 480 / (720 * 0.75));
}
