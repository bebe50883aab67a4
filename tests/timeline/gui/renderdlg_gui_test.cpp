// The export dialog over small output formats of its own: the format lists
// by output type, profiles chosen and missing, the validity and empty
// timeline questions, the overwrite question, profiles saved with their
// names and read back from the settings.
#include "bodyfixture.h"

#include "shell/klasker.h"
#include "shell/klprefs.h"
#include "shell/klstartup.h"
#include "core/klcfg.h"
#include "core/klformats.h"
#include "core/kloutputpreset.h"
#include "core/klshell.h"
#include "timeline/klexportjob_gui.h"
#include "timeline/kloutputpresets.h"
#include "timeline/klprojectsettings_gui.h"
#include "timeline/klrenderdlg_gui.h"
#include "timeline/kvstory_gui.h"
#include "timeline/kvstorydlg_gui.h"
#include "widgets/klchoosers_gui.h"

#include <QComboBox>
#include <QGroupBox>
#include <QMenu>
#include <QPushButton>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QStandardItemModel>
#include <QTimer>

#include <string>
#include <vector>

namespace {

// One row for each call of a saver: which callback ran, and the path and time range the media
// carried at that moment. The path is copied into a std::string, so a row does not depend on how
// long the media lives.
struct Saved {
  std::string saver, path;
  double start = 0, end = 0;
};
// The list is a function-local static because the savers are plain functions with no way to reach
// the running test. It outlives the test, so SetUp clears it.
std::vector<Saved>& saved()
{
  static std::vector<Saved> s;
  return s;
}
// The savers only note their call; they pull no frame or sound and write no file. That is why
// ExportQuestions has to create movie.tva by hand before the overwrite question can come up.
void record(const char* saver, KLMedia* m) { saved().push_back({saver, m->path, m->start, m->end}); }
void vaSaver(KLInstance*, KLMedia* m, KLFrameSource, KLSoundSource, void*) { record("VASaver", m); }
void videoSaver(KLInstance*, KLMedia* m, KLFrameSource, void*) { record("VideoSaver", m); }
void audioSaver(KLInstance*, KLMedia* m, KLSoundSource, void*) { record("AudioSaver", m); }
int saveFrame(KLInstance*, const char*, KLPicture*) { return 1; }
// Wants 320 x 240.
int checkout(KLInstance* inst)
{
  // Returns 0 when the size already fits and 1 after changing it. The 64 x 48 of profile() is
  // rewritten to 320 x 240 and gives 1; a second call on the same instance would give 0.
  if (inst->Width == 320 && inst->Height == 240) return 0;
  inst->Width = 320;
  inst->Height = 240;
  return 1;
}

// Builds an entry with no callbacks. The caller sets them before registering it, as they decide
// which output types list the format. The name is duplicated on the heap because the joined string
// dies with its statement.
KLOutputFormatEntry* testFormat(const char* sign, const char* ext)
{
  KLOutputFormatEntry* f = KLOutputFormatNew(sign);
  f->name = strdup((std::string("Test/") + sign).c_str());
  f->version = 1;
  std::snprintf(f->fileExt, sizeof f->fileExt, "%s", ext);
  return f;
}

// Three formats that differ in their callbacks. "Rec All" has no AudioSaver, "Rec Sound" has
// nothing but one, and "Rec Checked" adds the size check to a VASaver.
struct Formats {
  KLOutputFormatEntry *va, *audio, *checked;
  Formats()
  {
    va = testFormat("Rec All", "tva");
    va->VASaver = vaSaver;
    va->VideoSaver = videoSaver;
    va->VideoSaveFrame = saveFrame;
    audio = testFormat("Rec Sound", "tau");
    audio->AudioSaver = audioSaver;
    checked = testFormat("Rec Checked", "tck");
    checked->VASaver = vaSaver;
    checked->CheckoutSettings = checkout;
    for (KLOutputFormatEntry* f : {va, audio, checked}) KLOutputFormatRegister(f);
  }
};
// The first call, made in SetUp, registers the formats, and later tests get the same entries. A
// test that changes an entry therefore has to put it back.
Formats& formats()
{
  static Formats f;
  return f;
}

KLCfgNode** tree()
{
  static KLCfgNode** t = KLCfgNew();
  return t;
}

} // namespace

class RenderDlg : public body::BodyTest {
protected:
  // The emptied settings tree is installed for both the preferences and the shell before the
  // window is created, so nothing a previous test saved can reach the window or its dialogs.
  void SetUp() override
  {
    BodyTest::SetUp();
    formats();
    saved().clear();
    KLAskerSet(&asker);
    KLCfgClear(tree());
    KLPrefsSetSettings(tree());
    KLSetSettings(tree());
    KLOutputPresetsClear();
    window = KVStoryDlg::create(nullptr);
    KLProject* p = KLProjectNew();
    std::snprintf(p->name, sizeof p->name, "%s", "Cut");
    window->addTimeline(p, true);
    tl = window->current;
    home = QString::fromStdString(tavTestHome());
  }
  void TearDown() override
  {
    KLOutputPresetsClear();
    // The window goes while the settings and the asker are still installed, so its destructor runs
    // in the same surroundings as the test did.
    delete window;
    KLSetSettings(nullptr);
    KLPrefsSetSettings(nullptr);
    KLAskerSet(nullptr);
    BodyTest::TearDown();
  }
  static QStringList items(QComboBox* c)
  {
    QStringList out;
    for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
    return out;
  }
  // The caller owns the result and frees it, unless it is appended to the profile list, which
  // KLOutputPresetsClear empties. Flags of 1 make a video-only profile, and 3 one with both
  // picture and sound. With a null format the profile names none.
  static KLOutputPreset* profile(const char* name, KLOutputFormatEntry* f, uint32_t flags)
  {
    KLOutputPreset* p = KLOutputPresetNew(name);
    p->Flags = flags;
    p->Width = 64;
    p->Height = 48;
    p->Aspect = 1.0;
    p->Timebase = 25;
    p->Rate = 8000;
    p->Channels = 2;
    p->Bits = 16;
    p->Digits = 4;
    p->Step = 1;
    if (f) KLOutputPresetSetFormat(p, f);
    return p;
  }

  body::Answers asker;
  KVStoryDlg* window = nullptr;
  KVStoryboard* tl = nullptr;
  QString home;
};

TEST_F(RenderDlg, FormatsListedByOutputType)
{
  KLRenderDlg dlg(tl, true);
  ASSERT_TRUE(dlg.usable());
  EXPECT_EQ(dlg.objectName(), QStringLiteral("RenderDlg"));
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Export 'Cut'"));
  EXPECT_EQ(dlg.page->extended, 1);
  // The combos are indexed by output type: 0 picture with sound, 1 video, 2 audio, 3 single
  // frames. "Rec All" has to be in 0, 1 and 3 through its three callbacks, and "Rec Sound" in 2
  // alone of the lists checked.
  EXPECT_TRUE(items(dlg.formatCombos[0]).contains("Rec All"));
  EXPECT_TRUE(items(dlg.formatCombos[0]).contains("Rec Checked"));
  EXPECT_TRUE(items(dlg.formatCombos[1]).contains("Rec All"));
  EXPECT_TRUE(items(dlg.formatCombos[2]).contains("Rec Sound"));
  EXPECT_FALSE(items(dlg.formatCombos[2]).contains("Rec All"));
  EXPECT_TRUE(items(dlg.formatCombos[3]).contains("Rec All"));
  EXPECT_FALSE(items(dlg.formatCombos[1]).contains("Rec Sound"));
  // No profiles yet; the file name from the home folder and the timeline.
  EXPECT_FALSE(dlg.profilesButton->isEnabled());
  EXPECT_EQ(dlg.fileEdit->text(), QDir::homePath() + QStringLiteral("/Cut"));

  // A video-only profile of a format with VideoSaver and VideoSaveFrame
  // selects "Video".
  KLOutputPreset* p = profile("v", formats().va, 1);
  dlg.set_settings(p);
  EXPECT_EQ(dlg.typeCombo->currentIndex(), 1);
  EXPECT_EQ(dlg.formatCombos[1]->currentText(), QStringLiteral("Rec All"));
  EXPECT_EQ(dlg.extLabel->text(), QStringLiteral(".tva"));
  EXPECT_TRUE(dlg.formatCombos[1]->isVisibleTo(&dlg));
  dlg.show();
  ASSERT_TRUE(dlg.grab().save(body::shotPath("export_dialog")));
  EXPECT_FALSE(dlg.formatCombos[3]->isVisibleTo(&dlg));

  // A profile whose plug-in is missing: said so, and the first type chosen.
  std::snprintf(p->Format, sizeof p->Format, "%s", "Gone Format");
  dlg.set_settings(p);
  // Exactly one caption also shows that the earlier set_settings, whose format was present, asked
  // nothing.
  EXPECT_EQ(asker.captions, QStringList{QStringLiteral("Plug-in is absent")});
  EXPECT_EQ(asker.texts[0],
            QStringLiteral("Plug-in code which supports this format was not loaded:\n\n'Gone Format'\n\nFirst suitable "
                           "format will be selected."));
  EXPECT_EQ(dlg.typeCombo->currentIndex(), 0);
  EXPECT_NE(dlg.currentFormat, nullptr);
  KLOutputPresetFree(p);

  // With only sound formats active, "Audio" is the one type to choose.
  std::vector<KLOutputFormatEntry*> off;
  KLOutputFormatEntry* found = nullptr;
  // A null entry with "next" gives the first format, and an entry gives the one after it. The loop
  // header has no step of its own; the last statement of the body moves on.
  for (KLOutputFormatAttr(nullptr, "next", nullptr, &found, nullptr); found;) {
    // Formats other than the test's own may be registered too, so the whole list is walked. Only
    // entries that were active are remembered, so the restore below cannot switch on one that was
    // off before.
    if (found->active && !found->AudioSaver) {
      found->active = 0;
      off.push_back(found);
    }
    KLOutputFormatEntry* e = found;
    KLOutputFormatAttr(e, "next", nullptr, &found, nullptr);
  }
  {
    KLRenderDlg audioOnly(tl, true);
    auto* model = qobject_cast<QStandardItemModel*>(audioOnly.typeCombo->model());
    EXPECT_EQ(audioOnly.typeCombo->currentIndex(), 2);
    // Types without a format are disabled but stay in the combo, so an index keeps its meaning and
    // "Audio" is still 2.
    for (int type : {0, 1, 3}) EXPECT_FALSE(model->item(type)->isEnabled()) << type;
    EXPECT_TRUE(model->item(2)->isEnabled());
    EXPECT_FALSE(audioOnly.page->videoGroup->isEnabled());
  }
  for (KLOutputFormatEntry* f : off) f->active = 1;
}

TEST_F(RenderDlg, ExportQuestions)
{
  // A file left by an earlier run would bring up the overwrite question and use up an answer meant
  // for another one.
  QFile::remove(home + QStringLiteral("/movie.tva"));
  KLRenderDlg dlg(tl, true);
  // Each number in the answers is the index of the button pressed, taken in the order the
  // questions come. Here 0 goes on and 1 cancels.
  KLOutputPreset* p = profile("va", formats().va, 3);
  std::snprintf(p->FileName, sizeof p->FileName, "%s/movie.", home.toUtf8().constData());
  dlg.set_settings(p);
  KLOutputPresetFree(p);

  // An empty timeline: Cancel stops, "E&xport anyway" exports the extent;
  // "movie." gets no second dot.
  asker.answers = {1};
  dlg.render();
  EXPECT_TRUE(saved().empty()) << asker.texts.join(QStringLiteral(" / ")).toStdString();
  EXPECT_EQ(asker.texts.last(), QStringLiteral("There are no clips to export (timeline is empty).\nAre you sure you "
                                               "want to export empty timeline ?"));
  asker.answers = {0};
  dlg.render();
  ASSERT_EQ(saved().size(), 1u);
  EXPECT_EQ(saved()[0].saver, "VASaver");
  EXPECT_EQ(saved()[0].path, (home + QStringLiteral("/movie.tva")).toStdString());
  EXPECT_EQ(saved()[0].start, tl->geometry.extentStart);
  EXPECT_EQ(saved()[0].end, tl->geometry.extentEnd);
  // An export that went through leaves its settings with the window, from which the next dialog
  // starts.
  ASSERT_NE(window->exportPreset, nullptr);
  EXPECT_STREQ(window->exportPreset->Format, "Rec All");

  // The file exists: Cancel keeps it, "Over&write" exports.
  QFile out(home + QStringLiteral("/movie.tva"));
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.close();
  asker.texts.clear();
  // The timeline is still empty, so two questions come: 0 exports anyway, then 1 declines the
  // overwrite.
  asker.answers = {0, 1};
  dlg.render();
  EXPECT_EQ(saved().size(), 1u);
  EXPECT_EQ(asker.texts.last(), QStringLiteral("Output file already exists:\n\n'") + home +
                                    QStringLiteral("/movie.tva'\n\nDo you want to overwrite this existing file ?"));
  asker.answers = {0, 0};
  dlg.render();
  EXPECT_EQ(saved().size(), 2u);

  // Settings the format refuses: "&Reset" resets them and does not export.
  p = profile("checked", formats().checked, 3);
  std::snprintf(p->FileName, sizeof p->FileName, "%s/checked", home.toUtf8().constData());
  dlg.set_settings(p);
  KLOutputPresetFree(p);
  EXPECT_EQ(dlg.preset->Width, 320u) << "the format's checkout sets its values";
  // Setting the text alone does not commit it, so the Return handler is called directly. The width
  // becomes 400, which the format's check does not accept.
  dlg.page->widthField->lineEdit->setText(QStringLiteral("400"));
  dlg.page->widthField->returnPressed();
  asker.texts.clear();
  // One answer for the reset question and one for the notice after it. The texts hold just these
  // two, so the empty timeline question was not reached.
  asker.answers = {0, 0};
  dlg.render();
  EXPECT_EQ(saved().size(), 2u);
  EXPECT_EQ(asker.texts, (QStringList{QStringLiteral("Output settings are not valid for selected format.\nReset them to "
                                                     "valid ones ?"),
                                      QStringLiteral("Output settings were reset to valid.")}));
  EXPECT_EQ(dlg.preset->Width, 320u);
}

TEST_F(RenderDlg, ProfilesKeptInTheSettings)
{
  // 33 profiles, one with options of a format that has them, survive a
  // save and a load; a save leaves no section of an older, longer list.
  for (int i = 0; i < 40; ++i) KLOutputPresetAppend(profile(("old " + std::to_string(i)).c_str(), nullptr, 1));
  // This writes sections Preset0 to Preset39. The next list has 33 entries, so 33 to 39 would
  // linger if a save only wrote over what it needs.
  KLOutputPresetsSave();
  KLOutputPresetsClear();
  for (int i = 0; i < 33; ++i) {
    // Width and flags depend on the index, so a profile loaded out of place shows up. Entry 5, for
    // example, has width 105, flags 1 + 5 % 3 = 3 and the only format.
    KLOutputPreset* p = profile(("P" + std::to_string(i)).c_str(), i == 5 ? formats().va : nullptr, 1 + (i % 3));
    p->Width = uint32_t(100 + i);
    KLOutputPresetAppend(p);
  }
  KLOutputPresetsSave();
  EXPECT_EQ(KLCfgFind(tree(), "OutputPresets/Preset33", nullptr), nullptr);
  const std::string path = tavTestHome() + "/profiles.cfg";
  ASSERT_EQ(KLCfgWrite(tree(), path.c_str()), 1);
  // Both the list and the tree are emptied first, so what is checked below can come only from the
  // file.
  KLOutputPresetsClear();
  KLCfgClear(tree());
  ASSERT_EQ(KLCfgRead(tree(), path.c_str()), 1);
  KLOutputPresetsLoad();
  int n = 0;
  for (KLOutputPreset* p = KLOutputPresetFirst(); p; p = p->next, ++n) {
    EXPECT_EQ(std::string(p->Name), "P" + std::to_string(n));
    EXPECT_EQ(p->Width, uint32_t(100 + n));
    EXPECT_EQ(p->Flags, uint32_t(1 + (n % 3)));
    if (n == 5) {
      EXPECT_STREQ(p->Format, "Rec All");
    }
  }
  EXPECT_EQ(n, 33);

  // A section missing a key is skipped; the ones after it still load.
  ASSERT_EQ(KLCfgDelete(tree(), "OutputPresets/Preset1", "Bits"), 1);
  KLOutputPresetsLoad();
  // The list still held P0 to P32 before this load. Finding P2 second shows both that P1 was
  // skipped and that a load replaces the list instead of adding to it.
  EXPECT_STREQ(KLOutputPresetFirst()->next->Name, "P2");
}

TEST_F(RenderDlg, SavingAProfileAsksForAUniqueName)
{
  KLOutputPresetAppend(profile("Mine", nullptr, 1));
  KLRenderDlg dlg(tl, true);
  EXPECT_TRUE(dlg.profilesButton->isEnabled());
  KLOutputPreset* p = profile("va", formats().va, 3);
  dlg.set_settings(p);
  KLOutputPresetFree(p);
  // The proposal, then an empty name, the taken "Mine", and "mine".
  QStringList proposed;
  // The first name is blank once trimmed and the second is taken, so each brings a message and
  // another round. "  mine" is accepted and stored without its spaces: names are compared with
  // regard to case.
  const QStringList typed = {QStringLiteral("   "), QStringLiteral("Mine"), QStringLiteral("  mine")};
  int round = 0;
  // savepreset() blocks in modal dialogs, so the typing runs from timers inside their event loop.
  // While no chooser is open it tries again after 10 ms, and after the third name it queues
  // nothing more. It is a std::function so that it can pass itself to the timer.
  std::function<void()> answer = [&] {
    auto* d = qobject_cast<KLChooseStringDlg*>(QApplication::activeModalWidget());
    if (!d) return QTimer::singleShot(10, answer);
    proposed << d->edit->text();
    d->edit->setText(typed[round++]);
    d->buttonOk->click();
    if (round < typed.size()) QTimer::singleShot(0, answer);
  };
  QTimer::singleShot(0, answer);
  dlg.savepreset();
  EXPECT_EQ(proposed[0], QStringLiteral("Rec All, 64 x 48, 8000Hz x 16 x 2ch"));
  EXPECT_EQ(asker.texts, (QStringList{QStringLiteral("Name must not be empty.\nPlease specify a valid non-empty name."),
                                      QStringLiteral("Name already exists.\nPlease specify a unique name.")}));
  ASSERT_NE(KLOutputPresetFirst()->next, nullptr);
  EXPECT_STREQ(KLOutputPresetFirst()->next->Name, "mine");
  EXPECT_EQ(dlg.profileMenu->actions().size(), 2);
  // Saved to the settings at once.
  char name[128] = "";
  // "Mine" was first in the list and has section Preset0, so the new profile is looked for in
  // Preset1.
  EXPECT_GT(KLCfgGet(tree(), "OutputPresets/Preset1", "Name", KL_CFG_TEXT, name, sizeof name), 0);
  EXPECT_STREQ(name, "mine");
}

// The window keeps one last export for every timeline: a new export takes
// its format and file, but its frame from the timeline exported now.
TEST_F(RenderDlg, ANewExportStartsFromTheTimelinesOwnSizeAndRate)
{
  // The last export differs from the timeline in size, aspect and rate (30000 / 1001 is about
  // 29.97), so each value shown tells which of the two it came from.
  KLOutputPreset* last = profile("Default", formats().va, 3);
  last->Width = 720;
  last->Height = 480;
  last->Aspect = 0.9;
  last->Timebase = 30000 / 1001.0;
  std::snprintf(last->FileName, sizeof last->FileName, "%s", (home + "/last").toUtf8().constData());
  window->exportPreset = last;
  KLOutputPreset* own = tl->settings;
  ASSERT_TRUE(own);
  own->Width = 768;
  own->Height = 432;
  own->Aspect = 1.0;
  // The image aspect is height over width, 432 / 768 = 0.5625, in keeping with the size set above.
  own->imageAspect = 0.5625;
  own->Timebase = 25;
  KLRenderDlg dlg(tl, true);
  ASSERT_TRUE(dlg.usable());
  KLOutputPreset shown{};
  ASSERT_TRUE(dlg.get_settings(&shown));
  EXPECT_EQ(shown.Width, 768u);
  EXPECT_EQ(shown.Height, 432u);
  EXPECT_DOUBLE_EQ(shown.Timebase, 25.0);
  EXPECT_DOUBLE_EQ(shown.Aspect, 1.0);
  EXPECT_EQ(dlg.currentFormat, formats().va) << "the last export's format stays";
  EXPECT_EQ(dlg.fileEdit->text(), home + QStringLiteral("/last"));
  EXPECT_EQ(shown.Flags, 3u);
  dlg.show();
  ASSERT_TRUE(dlg.grab().save(body::shotPath("export_dialog_own_rate")));
  dlg.reject();
}
