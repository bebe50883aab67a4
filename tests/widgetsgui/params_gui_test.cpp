// Clip blocks in the Effects window over a registered test effect: the
// effect's dialog callbacks, undo steps, signals and times.
#include "widgets/klparams_gui.h"

#include "shell/klfacade.h"
#include "shell/klmanual.h"
#include "shell/klprefs.h"
#include "shell/klstartup.h"
#include "core/klcfg.h"
#include "core/kllog.h"
#include "core/klcore.h"
#include "core/kldatablock.h"
#include "core/kleffect.h"
#include "core/klformats.h"
#include "core/klhistory.h"
#include "core/kloutputpreset.h"
#include "core/klproject.h"
#include "core/klinstance.h"
#include "host/klservices.h"
#include "host/klwidgetfacade.h"
#include "shots.h"
#include "testhome.h"
#include "widgets/kldataset_gui.h"
#include "widgets/klrefctrls_gui.h"
#include "widgets/klnumber_gui.h"
#include "widgets/klvaluectrls_gui.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Sends mouse and key events to the controls of a test effect's block in the Effects window, then
// checks the effect's callbacks, undo steps, signals and stored values. The Params fixture builds
// effect, project, clip, history and dialog in that order; its tests call open() for the clip's
// block and find controls by these field numbers, which must follow the order in which SetUp adds
// the fields. The effect callbacks and history services are plain functions without captures, so
// they share state with the tests through globals. The FormatDialog tests build KLParamDlg3_DB
// directly and need no project or history.
enum { F_LEVEL, F_NOTE, F_GO, F_MEDIA, F_SOURCE, F_MODE, F_GAIN, F_TINT, F_TURN, F_ON, F_X, F_Y, F_POS, F_MIX, F_MORE };

// Collects what the effect's callbacks saw. SetUp assigns a fresh value, and tests clear the log
// after open() when they count edits alone, because opening itself logs "open".
struct Calls {
  std::vector<std::string> log;
  uintptr_t handle = 0;
  KVParamCtrl* window = nullptr;
};
Calls g_calls;

int onOpen(KLInstance* inst)
{
  g_calls.log.push_back("open");
  // The window pointer is handed out as a QWidget*, so it goes back through that type before the
  // step down to KVParamCtrl*.
  g_calls.window = static_cast<KVParamCtrl*>(static_cast<QWidget*>(inst->Context->ParamWindow));
  inst->Services->KLControlShow(inst, F_SOURCE, 0, 1);
  inst->Services->KLControlAddItem(inst, F_MODE, 0, "Extra", 7);
  inst->Services->KLControlRefresh(inst, F_MODE, 0);
  // Ends in the windowHandle function that SetUp installs, which returns the widget's own address;
  // the opening test can therefore compare the handle with the block.
  g_calls.handle = inst->Services->KLGetWindowHandle(inst, 1);
  return 1;
}

// Logs field, sub-index and call kind as one string: a change of the slider, field 0 at sub-index
// 0, becomes "edit 0 0 104".
int onEdit(KLInstance* inst, int field, int sub)
{
  g_calls.log.push_back("edit " + std::to_string(field) + " " + std::to_string(sub) + " " +
                        std::to_string(inst->Context->Kind));
  return 1;
}

KLHistory* g_history = nullptr;
KLProject* g_project = nullptr;

// Lists undo titles from oldest to newest by walking back from the current step and inserting each
// title at the front. The walk stops at the step with nothing older, so that first step is left
// out: a history with one recorded change gives one title, and a null current step gives an empty
// list.
std::vector<std::string> steps()
{
  std::vector<std::string> out;
  for (KLHistoryStep* s = g_history->current; s && s->older; s = s->older)
    out.insert(out.begin(), QString::fromStdU16String(s->title).toStdString());
  return out;
}

struct Params : ::testing::Test {
  KLEffectClass* cls = nullptr;
  KLProject* project = nullptr;
  KLClip* clip = nullptr;
  KVParamDlg* dlg = nullptr;

  void SetUp() override
  {
    // A function-local static, so the core starts once per process and later tests reuse the
    // stored result.
    static bool core = KLCoreInit("Tavrin", "tavapp", "Tavrin 5.0", (tavTestHome() + "/bin/tavapp").c_str(),
                                  tavTestHome().c_str()) == 1;
    ASSERT_TRUE(core);
    KLPrefsDefaults();
    KLHostServicesStart();
    KVParamCtrlInstallFacade();
    KLRefCtrlsInstallFacade();
    // Takes a copy after both installers have run and replaces one entry, so the functions they
    // put in stay. Copying earlier would drop them at the install below.
    KLWidgetFacade f = KLWidgets();
    f.windowHandle = [](void* w) { return reinterpret_cast<uintptr_t>(w); };
    KLWidgetFacadeInstall(&f);
    g_calls = Calls{};

    cls = KLEffectClassNew(("widgets-params" + tavRunTag()).c_str());
    // Block and undo titles show only the part after the slash, "Demo".
    cls->Name = strdup("Filters/Demo");
    cls->RenderVideoFunction = [](KLInstance*) -> KLPicture* { return nullptr; };
    cls->OnDialogOpen = onOpen;
    cls->OnDialogItemEdit = onEdit;
    KLDataForm* df = &cls->df;
    // The position of each call gives the field its number: Level is 0 (F_LEVEL), Reset is 2
    // (F_GO). A field added in the middle needs an enum entry at the same place, or the tests look
    // up the wrong controls.
    KLDataFormAddField(df, KLDF_FLOATA, "Level", 1);
    KLDataFormAddField(df, KLDF_TEXT, "Note", 1);
    KLDataFormAddField(df, KLDF_BUTTON, "Reset", 1);
    KLDataFormAddField(df, KLDF_MEDIA, "Footage", 1);
    KLDataFormAddField(df, KLDF_INPUT, "Source", 1);
    KLDataFormAddField(df, KLDF_SELECTOR, "Mode", 1);
    KLDataFieldAddItem(df, F_MODE, "Soft", 0, 0);
    KLDataFieldAddItem(df, F_MODE, "Hard", 1, 0);
    KLDataFormAddField(df, KLDF_FLOAT, "Gain", 1);
    KLDataFormAddField(df, KLDF_RGBCOLOR, "Tint", 1);
    KLDataFormAddField(df, KLDF_ANGLE, "Turn", 1);
    KLDataFormAddField(df, KLDF_BOOL, "Enabled", 1);
    KLDataFormAddField(df, KLDF_LONG, "X", 1);
    KLDataFormAddField(df, KLDF_LONG, "Y", 1);
    KLDataFormAddField(df, KLDF_HGROUP, "Position", 1);
    // For a group the item's number names a member field, here F_X, whereas for the selector above
    // it is the value of a choice.
    KLDataFieldAddItem(df, F_POS, "X", F_X, 0);
    KLDataFieldAddItem(df, F_POS, "Y", F_Y, 0);
    KLDataFormAddField(df, KLDF_DATASET, "Mix", 1);
    KLDataFormAddField(df, KLDF_VGROUP, "More", 1);
    KLDataFieldAddItem(df, F_MORE, "Tint", F_TINT, 0);
    KLDataFieldAddItem(df, F_MORE, "Turn", F_TURN, 0);
    ASSERT_TRUE(KLEffectRegister(cls));
    project = KLProjectNew();
    KLProjectAddTrack(project);
    // The clip runs from 2 to 6, so it is 4 long; the time test's numbers follow from this.
    clip = KLClipNew(cls, project->tracks, 2, 6);
    ASSERT_TRUE(clip && KLTrackPlaceClip(clip, project->tracks, 2, 6));
    const double lo = 0, hi = 1;
    // Dataset rows belong to the clip's value block, not the form, so they can only be added once
    // the clip exists.
    KLDataSetAddRow(&cls->df, clip->values, F_MIX, KLDF_FLOATA, "Level 1", 0, &lo, &hi);
    KLDataSetAddRow(&cls->df, clip->values, F_MIX, KLDF_FLOATA, "Level 2", 0, &lo, &hi);

    g_project = project;
    KLHistoryServices s{};
    // The services read the globals at each call, which lets them be installed before g_history is
    // created.
    s.history = [] { return g_history; };
    s.currentProject = [] { return g_project; };
    // Reports success without writing anything to the file.
    s.writeProject = [](KLHistoryOwner*, FILE*) { return 1; };
    KLHistoryInstall(&s);
    g_history = new KLHistory;
    ASSERT_EQ(g_history->Init(), 1);

    dlg = KVParamDlg::create(nullptr);
    ASSERT_EQ(KVParamDlg::instance(), dlg);
    dlg->resize(460, 900);
    dlg->show();
  }
  // Takes things down in reverse: the dialog goes first, while the clip it shows and the history
  // still exist, and the project that holds the clip goes last. g_history is cleared after the
  // delete because the installed service would otherwise hand out a freed object.
  void TearDown() override
  {
    delete dlg;
    EXPECT_EQ(KVParamDlg::instance(), nullptr);
    g_history->removeFiles();
    delete g_history;
    g_history = nullptr;
    KLHistoryInstall(nullptr);
    KLWidgetFacadeInstall(nullptr);
    KLProjectFree(project);
  }
  // Opens the clip's block, or expands the one already there, and looks it up; a clip without a
  // block gives null.
  KVParamCtrl_ClipDataBlock* open()
  {
    dlg->params->openClipParams(clip);
    return dlg->params->blockOf(clip);
  }
};

// Sends one mouse event of the given type, not only presses, and returns after the widget has
// handled it. The button is the one that changed and the buttons are those held afterwards: a drag
// move has no changed button but a held left one, and a release has none held.
void press(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons)
{
  QMouseEvent e(type, QPointF(at), QPointF(w->mapToGlobal(at)), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

TEST_F(Params, OpeningRunsTheEffectsDialogOpenOnTheBlock)
{
  KVParamCtrl_ClipDataBlock* b = open();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->title->text(), "Demo");
  // Only "open" is logged: showing a control, adding an item and refreshing from inside the
  // callback must not count as edits.
  EXPECT_EQ(g_calls.log, (std::vector<std::string>{"open"}));
  EXPECT_EQ(g_calls.window, b);
  EXPECT_EQ(g_calls.handle, reinterpret_cast<uintptr_t>(static_cast<QWidget*>(b)));
  // The effect showed its Input control and added a selector item.
  EXPECT_FALSE(b->findControl(clip->values, F_SOURCE, 0)->isHidden());
  auto* mode = static_cast<KVParamCtrl_Selector*>(b->findControl(clip->values, F_MODE, 0));
  // Counts only the item the effect added while opening; "Soft" and "Hard" come from the form.
  EXPECT_EQ(mode->added.size(), 1u);

  // Opening a collapsed block's clip again expands it and adds no block.
  b->setOpen(false);
  EXPECT_TRUE(b->content->isHidden());
  EXPECT_EQ(open(), b);
  EXPECT_FALSE(b->content->isHidden());
  int blocks = 0;
  for (KVParamCtrl* c = dlg->params->firstChild; c; c = c->nextSibling) ++blocks;
  EXPECT_EQ(blocks, 1);

  // The layout has to settle before sizeHint() is read, and once more after the resize, before the
  // picture is taken.
  QApplication::processEvents();
  dlg->resize(460, b->sizeHint().height() + 40);
  QApplication::processEvents();
  EXPECT_TRUE(saveShot(dlg, "effects_window.png"));

  // The close button removes the block.
  b->closeButton->click();
  // The lookup waits for pending events, and b is not used again because its block has been
  // removed.
  QApplication::processEvents();
  EXPECT_EQ(dlg->params->blockOf(clip), nullptr);
}

// The press at a quarter, the moves to a half and to three quarters each change the value, giving
// three signals and three callbacks. The release at the same spot changes nothing more, and the
// whole drag leaves a single undo step.
TEST_F(Params, SliderDragStepsAndOneUndoStepAtTheRelease)
{
  KVParamCtrl_ClipDataBlock* b = open();
  g_calls.log.clear();
  QSignalSpy ended(dlg, &KVParamDlg::EndOperationSignal);
  auto* level = static_cast<KVParamCtrl_Slider*>(b->findControl(clip->values, F_LEVEL, 0));
  ASSERT_NE(level, nullptr);
  QWidget* a = level->area;
  const int y = a->height() / 2;
  const SliderTrack t = level->track();
  press(a, QEvent::MouseButtonPress, QPoint(t.start() + t.length() / 4, y), Qt::LeftButton, Qt::LeftButton);
  press(a, QEvent::MouseMove, QPoint(t.start() + t.length() / 2, y), Qt::NoButton, Qt::LeftButton);
  press(a, QEvent::MouseMove, QPoint(t.start() + t.length() * 3 / 4, y), Qt::NoButton, Qt::LeftButton);
  press(a, QEvent::MouseButtonRelease, QPoint(t.start() + t.length() * 3 / 4, y), Qt::LeftButton, Qt::NoButton);
  EXPECT_EQ(ended.size(), 3);
  EXPECT_EQ(g_calls.log.size(), 3u);
  EXPECT_EQ(g_calls.log[0], "edit 0 0 104");
  EXPECT_EQ(steps(), (std::vector<std::string>{"'Level' of 'Demo' changed"}));
}

// Three typed letters merge into one undo step. The button still reaches the effect's callback,
// but sends no EndOperationSignal and adds no step, so the count stays at the one from the text.
TEST_F(Params, TypedTextIsOneStepAndButtonsRecordNothing)
{
  KVParamCtrl_ClipDataBlock* b = open();
  auto* note = static_cast<KVParamCtrl_Text*>(b->findControl(clip->values, F_NOTE, 0));
  note->editor->setFocus();
  QTest::keyClicks(note->editor, "abc");
  EXPECT_EQ(steps(), (std::vector<std::string>{"'Note' of 'Demo' changed"}));

  g_calls.log.clear();
  QSignalSpy ended(dlg, &KVParamDlg::EndOperationSignal);
  KVParamCtrl* go = b->findControl(clip->values, F_GO, 0);
  press(go->valueLabel, QEvent::MouseButtonPress, QPoint(2, 2), Qt::LeftButton, Qt::LeftButton);
  press(go->valueLabel, QEvent::MouseButtonRelease, QPoint(2, 2), Qt::LeftButton, Qt::NoButton);
  EXPECT_EQ(g_calls.log, (std::vector<std::string>{"edit 2 0 104"}));
  EXPECT_EQ(ended.size(), 0);
  EXPECT_EQ(steps().size(), 1u);
}

TEST_F(Params, MediaChangeAndTimesReachTheWindow)
{
  KVParamCtrl_ClipDataBlock* b = open();
  std::vector<KLClip*> media;
  QObject::connect(dlg, &KVParamDlg::clipMediaChanged, [&](KLClip* c) { media.push_back(c); });
  KVParamCtrl* footage = b->findControl(clip->values, F_MEDIA, 0);
  // Emitted by hand, so no media chooser opens; the window has to pass it on with the clip it
  // belongs to.
  emit footage->dataChanged(7, &cls->df, clip->values, F_MEDIA, 0);
  EXPECT_EQ(media, (std::vector<KLClip*>{clip}));

  KVParamCtrl* level = b->findControl(clip->values, F_LEVEL, 0);
  // Pairs of window time and the control's time, which is (t - 2) / 4 held within 0 to 1: 3 gives
  // 0.25, while 1.9 lies before the clip and gives 0, and 9 lies after it and gives 1.
  const double times[][2] = {{0, 0}, {1.9, 0}, {3, 0.25}, {6, 1}, {9, 1}};
  for (const auto& t : times) {
    dlg->setTime(t[0]);
    EXPECT_DOUBLE_EQ(level->time, t[1]) << t[0];
  }
  QSignalSpy moved(dlg, &KVParamDlg::currentTimeChanged);
  emit level->timeChanged(0.5);
  ASSERT_EQ(moved.size(), 1);
  // The way back: 2 + 0.5 * 4 = 4.
  EXPECT_DOUBLE_EQ(moved[0][0].toDouble(), 4);
}

TEST_F(Params, RefreshShowsOutsideChangesAndEmitsNothing)
{
  KVParamCtrl_ClipDataBlock* b = open();
  auto* gain = static_cast<KVParamCtrl_Number*>(b->findControl(clip->values, F_GAIN, 0));
  const double v[3] = {2.5, 0, 0};
  // Writes to the value block behind the control's back. The spies come afterwards, so they see
  // only what the refresh sends.
  ASSERT_TRUE(KLDataSetValue(&cls->df, clip->values, F_GAIN, 0, 0, v));
  QSignalSpy changed(b, &KVParamCtrl::dataChanged);
  QSignalSpy ended(dlg, &KVParamDlg::EndOperationSignal);
  dlg->params->refreshBlocks();
  EXPECT_EQ(gain->entry->value, 2.5);
  EXPECT_EQ(changed.size(), 0);
  EXPECT_EQ(ended.size(), 0);
}

// An empty form and no value block still give a usable dialog: no controls, no block title or
// close button, and a width of at least 320. The window title takes the part of the format name
// after the slash.
TEST(FormatDialog, WithoutOptionsShowsOnlyTheButtons)
{
  KLPrefsDefaults();
  KLDataForm form{};
  KLOutputPreset preset{};
  KLOutputFormatEntry format{};
  format.name = const_cast<char*>("Video/Plain");
  auto* d = new KLParamDlg3_DB(nullptr, &preset, &form, nullptr, &format);
  d->show();
  QApplication::processEvents();
  EXPECT_GE(d->width(), 320);
  EXPECT_EQ(d->windowTitle(), "Plain format settings");
  EXPECT_EQ(d->dataBlock->firstChild, nullptr);
  EXPECT_TRUE(d->dataBlock->title->isHidden());
  EXPECT_TRUE(d->dataBlock->closeButton->isHidden());
  EXPECT_EQ(d->ok->text(), "O&K");
  d->cancel->click();
}

TEST_F(Params, F1OpensTheManualAtTheEffectsWindow)
{
  // A viewer program that writes down its arguments, configured as the
  // user's PDF viewer, and the program's English manual beside it.
  const QString home = QString::fromStdString(tavTestHome());
  const QString out = home + QStringLiteral("/f1-viewer-args");
  const QString viewer = home + QStringLiteral("/tools/f1-viewer");
  const QString manual = home + QStringLiteral("/bin/doc/tavmn_en.pdf");
  // A file left by an earlier run would end the wait below at once.
  QFile::remove(out);
  QDir().mkpath(home + QStringLiteral("/tools"));
  QDir().mkpath(home + QStringLiteral("/bin/doc"));
  {
    QFile f(viewer);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The script writes one argument per line to a side file and then renames it, so the waiting
    // loop never finds a half-written result.
    f.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out.toLocal8Bit() + ".part'\n/bin/mv '" + out.toLocal8Bit() +
            ".part' '" + out.toLocal8Bit() + "'\n");
    // Closed before F1 is pressed, since Linux refuses to run a file that is still open for
    // writing.
    f.close();
    f.setPermissions(f.permissions() | QFile::ExeOwner | QFile::ExeUser);
    QFile m(manual);
    ASSERT_TRUE(m.open(QIODevice::WriteOnly | QIODevice::Truncate));
    m.write("%PDF-1.4\n");
  }
  // Static because the preferences may keep pointing at this tree after the test ends. It is used
  // only if no settings are installed yet.
  static KLCfgNode** own = KLCfgNew();
  if (!KLPrefsSettings()) KLPrefsSetSettings(own);
  // The quotes keep a path with spaces in one piece. %d becomes the manual's destination name and
  // %f its path, as the expected arguments at the end show.
  const QByteArray command = (u'"' + viewer + QStringLiteral("\" --named-dest=%d %f")).toLocal8Bit();
  ASSERT_TRUE(KLCfgSet(KLPrefsSettings(), KL_MANUAL_SECTION, KL_MANUAL_VIEWER_KEY, KL_CFG_TEXT, command.constData(),
                       size_t(command.size()) + 1));

  QTest::keyClick(dlg, Qt::Key_F1);
  // The viewer is a separate process, so its output file is polled every 20 ms for up to 10
  // seconds.
  QElapsedTimer timer;
  timer.start();
  while (!QFile::exists(out) && timer.elapsed() < 10000) QThread::msleep(20);
  // Removed before the assertions, because a failing ASSERT leaves the test and the setting would
  // stay for later ones.
  KLCfgDelete(KLPrefsSettings(), KL_MANUAL_SECTION, KL_MANUAL_VIEWER_KEY);
  QFile f(out);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << "the viewer did not run";
  EXPECT_EQ(QString::fromLocal8Bit(f.readAll()), QStringLiteral("--named-dest=effects_window\n") + manual + u'\n');
}

TEST_F(Params, RefreshingAllWindowsReachesTheEffectsWindow)
{
  // A look the window does not have; the refresh puts the preferred one back.
  const QColor preferred = KLPrefsColor(KL_COLOR_PARAM_CONTROL);
  // Must differ from the preferred colour, or the test would pass without any refresh; cyan steps
  // in when magenta is the preferred one.
  const QColor stale = preferred == QColor(Qt::magenta) ? QColor(Qt::cyan) : QColor(Qt::magenta);
  QPalette p = dlg->palette();
  p.setColor(QPalette::Window, stale);
  dlg->setPalette(p);
  ASSERT_EQ(dlg->palette().color(QPalette::Window), stale);

  // Only the Effects window, found the way the main window's lookup finds it.
  static KVParamDlg* effects = nullptr;
  effects = dlg;
  KLSetToolWindowLookup([](KLToolWindow which) -> QObject* { return which == KL_TOOL_EFFECTS ? effects : nullptr; });
  KLRefreshAllWindows();
  // Taken out again before the dialog is deleted, so no later refresh can look up a dead window.
  KLSetToolWindowLookup(nullptr);
  EXPECT_EQ(dlg->palette().color(QPalette::Window), preferred);
}

// What the open hook saw, copied out during the call because the cursor and the instance are only
// of interest while it runs.
struct FormatOpen {
  int calls = 0;
  bool waitCursor = false;
  int32_t width = 0, height = 0;
  double aspect = 0;
  KLOutputPreset* settings = nullptr;
};
FormatOpen g_format;
KLDataForm* g_formatForm = nullptr;
KLDataBlock* g_formatBlock = nullptr;

// Follows one value through the dialog: 1000 at first, 2500 set by the hook, 3000 typed by the
// user and still 3000 after Cancel.
TEST(FormatDialog, OpenHookSeesThePresetUnderTheWaitCursorAndCancelKeepsEdits)
{
  KLPrefsDefaults();
  KLDataForm form{};
  KLDataFormAddField(&form, KLDF_LONG, "Bitrate", 1);
  KLDataBlock* block = KLDataBlockNew(&form);
  ASSERT_NE(block, nullptr);
  ASSERT_TRUE(KLDataSetInt(&form, block, 0, 0, 1000));
  KLOutputPreset preset{};
  preset.Width = 720;
  preset.Height = 576;
  preset.Aspect = 16.0 / 15.0;
  KLOutputFormatEntry format{};
  format.name = const_cast<char*>("Video/Tuned");
  g_format = FormatOpen{};
  g_formatForm = &form;
  g_formatBlock = block;
  format.OnDialogOpen = [](KLInstance* inst) {
    ++g_format.calls;
    const QCursor* c = QApplication::overrideCursor();
    g_format.waitCursor = c && c->shape() == Qt::WaitCursor;
    g_format.width = inst->Width;
    g_format.height = inst->Height;
    g_format.aspect = inst->PixelAspect;
    g_format.settings = static_cast<KLOutputPreset*>(inst->Context->ExportSettings);
    // The format adjusts its own value while the dialog opens.
    KLDataSetInt(g_formatForm, g_formatBlock, 0, 0, 2500);
    return 1;
  };
  // The hook runs inside the constructor, before show(), so everything it reads must be set up by
  // now.
  auto* d = new KLParamDlg3_DB(nullptr, &preset, &form, block, &format);
  EXPECT_EQ(g_format.calls, 1);
  EXPECT_TRUE(g_format.waitCursor);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the wait cursor stays after the call";
  EXPECT_EQ(g_format.width, 720);
  EXPECT_EQ(g_format.height, 576);
  EXPECT_DOUBLE_EQ(g_format.aspect, 16.0 / 15.0);
  EXPECT_EQ(g_format.settings, &preset);
  d->show();
  QApplication::processEvents();
  // And the user types a value of their own.
  auto* bitrate = static_cast<KVParamCtrl_Number*>(d->dataBlock->findControl(block, 0, 0));
  ASSERT_NE(bitrate, nullptr);
  // Selecting the old text makes the typed digits replace it; Return commits the value.
  bitrate->entry->lineEdit->selectAll();
  QTest::keyClicks(bitrate->entry->lineEdit, "3000");
  QTest::keyClick(bitrate->entry->lineEdit, Qt::Key_Return);
  ASSERT_EQ(KLDataGetInt(&form, block, 0, 0), 3000);
  QSignalSpy finished(d, &QDialog::finished);
  d->cancel->click();
  ASSERT_EQ(finished.size(), 1);
  EXPECT_EQ(finished[0][0].toInt(), 0);
  // Cancel closes without putting the earlier values back.
  EXPECT_EQ(KLDataGetInt(&form, block, 0, 0), 3000);
  // Lets the closed dialog's pending events run while the block and form its controls refer to
  // still exist. The block is then freed before the form, which is needed to free it.
  QApplication::processEvents();
  KLDataBlockFree(&form, block);
  KLDataFormClear(&form);
  g_formatForm = nullptr;
  g_formatBlock = nullptr;
}

} // namespace
