// The reference controls over a real value block: Input, Inputs, Geometry,
// Media, Button and Label, with the choosers they open answered by a timer.
#include "widgets/klchoosers_gui.h"
#include "widgets/klrefctrls_gui.h"

#include "shell/klprefs.h"
#include "core/klcore.h"
#include "core/kleffect.h"
#include "host/klinstance.h"
#include "host/klservices.h"
#include "testhome.h"
#include "core/kldatablock.h"
#include "core/klgeo.h"
#include "core/klproject.h"
#include "host/klwidgetfacade.h"
#include "shots.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cstring>

namespace {

// Builds each reference control directly on a form and value block, clicks its value label and
// checks the stored field, the label text and the dataChanged signal. A chooser is modal, so the
// click does not return until it closes; whenShown() therefore has to be called before press(), to
// leave a timer that acts inside the dialog's own event loop. Controls ask for their clip's track
// by a signal, which answerTrack() answers. These field numbers must follow the order in which
// SetUp adds the fields.
enum { F_INPUT, F_INPUTS, F_GEO, F_MEDIA, F_BUTTON, F_LABEL };

struct RefControls : ::testing::Test {
  KLDataForm* form = nullptr;
  KLDataBlock* block = nullptr;
  KLProject* project = nullptr;
  KLTrack* tracks[3] = {};
  void SetUp() override
  {
    KLPrefsDefaults();
    // The marker has to exist before a test stores it in an input as the previous track.
    ASSERT_TRUE(KLPrevTrackMarkerCreate());
    form = KLDataFormNew();
    KLDataFormAddField(form, KLDF_INPUT, "Source", 1);
    KLDataFormAddField(form, KLDF_INPUTS, "Layers", 1);
    KLDataFormAddField(form, KLDF_GEOMETRY, "Path", 1);
    KLDataFormAddField(form, KLDF_MEDIA, "Clip", 1);
    KLDataFormAddField(form, KLDF_BUTTON, "Reset", 1);
    KLDataFormAddField(form, KLDF_LABEL, "A few words", 1);
    block = KLDataBlockNew(form);
    project = KLProjectNew();
    for (int i = 0; i < 3; ++i) KLProjectAddTrack(project);
    tracks[0] = project->tracks;
    for (int i = 1; i < 3; ++i) tracks[i] = KLTrackNext(tracks[i - 1]);
    const char* names[] = {"Own", "Below", "Bottom"};
    for (int i = 0; i < 3; ++i) KLTrackRename(tracks[i], names[i]);
  }
  void TearDown() override
  {
    // The block is freed first because that needs the form.
    KLDataBlockFree(form, block);
    KLDataFormFree(form);
    KLProjectFree(project);
    KLPrefsDefaults();
  }
  // The clip's track answers requestObjectTrack.
  void answerTrack(KVParamCtrl* c, KLTrack* track)
  {
    // Works because the slot runs in the same thread before the emit returns, so the control finds
    // the track filled in.
    QObject::connect(c, &KVParamCtrl::requestObjectTrack, c, [track](KLTrack** t) { *t = track; });
  }
};

// Answers the next modal dialog with the step once it is shown.
void whenShown(std::function<void(QWidget*)> step)
{
  // A zero timer fires only once an event loop runs, which here is the loop of the dialog that the
  // next click opens.
  QTimer::singleShot(0, [step] {
    QWidget* w = QApplication::activeModalWidget();
    ASSERT_NE(w, nullptr);
    step(w);
    // A step that leaves the dialog open would otherwise keep the modal loop, and the test,
    // waiting for ever.
    if (w->isVisible()) w->close();
  });
}

// Clicks the value label, since that child opens the chooser or acts as the button.
void press(KVParamCtrl* c) { QTest::mouseClick(c->valueLabel, Qt::LeftButton); }

} // namespace

TEST_F(RefControls, InputHiddenUntilShownThenNamesTheTrack)
{
  KLDataBlockInputEntry(form, block, F_INPUT, 0)->track = KLPrevTrackMarker();
  KVParamCtrl_Input c(nullptr, form, block, F_INPUT, 0);
  EXPECT_TRUE(c.isHidden());
  EXPECT_EQ(c.valueLabel->text(), "*previous");
  EXPECT_EQ(c.area, nullptr);
  c.show();
  EXPECT_GT(c.height(), 0);

  // Without a clip track a click does nothing.
  QSignalSpy spy(&c, &KVParamCtrl::dataChanged);
  press(&c);
  EXPECT_EQ(spy.count(), 0);

  answerTrack(&c, tracks[0]);
  whenShown([](QWidget* w) {
    auto* dlg = qobject_cast<KLChooseTrackDlg*>(w);
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(dlg->windowTitle(), "Assign \"Source\"");
    // Emits the list's own signal, which stands for a click on the row and also closes the choice.
    dlg->list->itemClicked(dlg->list->item(0)); // the bottom track, listed first
  });
  press(&c);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy[0][0].toInt(), 7);
  EXPECT_EQ(KLDataBlockInputEntry(form, block, F_INPUT, 0)->track, tracks[2]);
  EXPECT_EQ(c.valueLabel->text(), "Bottom");

  // Closing the chooser without a choice changes nothing.
  whenShown([](QWidget*) {});
  press(&c);
  EXPECT_EQ(spy.count(), 1);
  c.resize(200, c.height());
  saveShot(&c, "ref_input.png");
}

TEST_F(RefControls, InputsRowsFollowTheFieldAndRemoveSelected)
{
  while (KLDataInputsCount(form, block, F_INPUTS) < 4) KLDataInputsAdd(form, block, F_INPUTS);
  KLDataBlockInputEntry(form, block, F_INPUTS, 0)->track = KLPrevTrackMarker();
  KLDataBlockInputEntry(form, block, F_INPUTS, 1)->track = tracks[1];
  KVParamCtrl_Inputs c(nullptr, form, block, F_INPUTS, 0);
  auto rows = [&] {
    QStringList out;
    for (int i = 0; i < c.list->count(); ++i) out << c.list->item(i)->text();
    return out;
  };
  // Each row shows its index and track, with "-" for an input that has none.
  EXPECT_EQ(rows(), QStringList({"0. *previous", "1. Below", "2. -", "3. -"}));
  EXPECT_EQ(c.list->objectName(), "ListBoxVParamCtrl_Inputs");
  EXPECT_STREQ(c.metaObject()->className(), "KVParamCtrl_Inputs");
  c.show();
  saveShot(&c, "ref_inputs.png");

  QSignalSpy spy(&c, &KVParamCtrl::dataChanged);
  EXPECT_EQ(c.removeSelected(), 0);
  EXPECT_EQ(spy.count(), 0);
  // Rows 1 and 3 go, so old rows 0 and 2 remain and the latter is renumbered to 1. Both removals
  // together send one dataChanged.
  c.list->item(1)->setSelected(true);
  c.list->item(3)->setSelected(true);
  EXPECT_EQ(c.removeSelected(), 2);
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(KLDataInputsCount(form, block, F_INPUTS), 2);
  c.refresh();
  EXPECT_EQ(rows(), QStringList({"0. *previous", "1. -"}));

  // Entries removed from outside shorten the list at the next refresh.
  KLDataInputsRemove(form, block, F_INPUTS, 0);
  c.refresh();
  EXPECT_EQ(rows(), QStringList({"0. -"}));

  // The host service reaches the control through the facade.
  KLRefCtrlsInstallFacade();
  c.list->item(0)->setSelected(true);
  // Calls through the installed function table, as the host does, and removes the last row,
  // leaving an empty list.
  EXPECT_EQ(KLWidgets().inputsRemoveSelected(&c), 1);
  EXPECT_EQ(c.list->count(), 0);
}

TEST_F(RefControls, GeometryShowsAndStoresTheChosenObject)
{
  KLGeoClass* cls = KLGeoClassNew("RefCtrlGroup", nullptr);
  KLGeo* a = KLGeoNew(cls, "Circle", project);
  KLGeo* b = KLGeoNew(cls, "Square", project);
  KLDataSetGeo(form, block, F_GEO, 0, a);
  KVParamCtrl_Geometry c(nullptr, form, block, F_GEO, 0);
  EXPECT_TRUE(c.isHidden());
  EXPECT_EQ(c.valueLabel->text(), "Circle");
  c.show();
  answerTrack(&c, tracks[0]);
  QSignalSpy spy(&c, &KVParamCtrl::dataChanged);
  // The chooser must start on the object the field holds; clicking another one and pressing OK
  // then stores it.
  whenShown([a, b](QWidget* w) {
    auto* dlg = qobject_cast<KLChooseGeoDlg*>(w);
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(dlg->current, a);
    dlg->ActGeoClicked(b);
    dlg->ActOkButton();
  });
  press(&c);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(KLDataGetGeo(form, block, F_GEO, 0), b);
  EXPECT_EQ(c.valueLabel->text(), "Square");
  // The field still points at the second object, so it is cleared before both are freed.
  KLDataSetGeo(form, block, F_GEO, 0, nullptr);
  KLGeoFree(a);
  KLGeoFree(b);
}

TEST_F(RefControls, ButtonSendsEightAndLabelFitsItsText)
{
  KVParamCtrl_Button button(nullptr, form, block, F_BUTTON, 0);
  EXPECT_EQ(button.valueLabel->text(), "Reset");
  EXPECT_EQ(button.nameLabel->text(), "");
  QSignalSpy spy(&button, &KVParamCtrl::dataChanged);
  button.show();
  press(&button);
  ASSERT_EQ(spy.count(), 1);
  // A button sends code 8 and has no name label text, since its caption is the value label.
  EXPECT_EQ(spy[0][0].toInt(), 8);
  saveShot(&button, "ref_button.png");

  // The row is far wider than the text, so the check below shows that the label keeps to its text
  // width plus 4 instead of filling the layout.
  QWidget row;
  auto* layout = new QHBoxLayout(&row);
  auto* label = new KVParamCtrl_Label(&row, form, block, F_LABEL, 0);
  layout->addWidget(label);
  row.resize(600, 60);
  row.show();
  QApplication::processEvents();
  EXPECT_EQ(label->text->text(), "A few words");
  EXPECT_TRUE(label->nameLabel->isHidden());
  EXPECT_EQ(label->width(), label->text->fontMetrics().horizontalAdvance("A few words") + 4);
  saveShot(label, "ref_label.png");
}

// Goes the whole way from the host service through the widget facade to the control. With rows 0
// and 2 of three selected, it returns 2 and leaves one entry in both the field and the list.
TEST_F(RefControls, HostServiceRemovesTheSelectedInputsOfAClip)
{
  static bool core = KLCoreInit("Tavrin", "tavapp", "Tavrin 5.0", (tavTestHome() + "/bin/tavapp").c_str(),
                                tavTestHome().c_str()) == 1;
  ASSERT_TRUE(core);
  KLHostServicesStart();
  KLEffectClass* cls = KLEffectClassNew(("widgets-inputs" + tavRunTag()).c_str());
  cls->Name = strdup("Test/Inputs");
  cls->RenderVideoFunction = [](KLInstance*) -> KLPicture* { return nullptr; };
  KLDataFormAddField(&cls->df, KLDF_INPUTS, "Layers", 1);
  ASSERT_TRUE(KLEffectRegister(cls));
  KLClip* clip = KLClipNew(cls, tracks[0], 0, 2);
  ASSERT_TRUE(clip && KLTrackPlaceClip(clip, tracks[0], 0, 2));
  while (KLDataInputsCount(&cls->df, clip->values, 0) < 3) KLDataInputsAdd(&cls->df, clip->values, 0);

  // Plays the clip's parameter window: it holds the value block and the Inputs control as a child,
  // where the service can find it by field.
  KVParamCtrl window(nullptr);
  window.setValueBlock(clip->values);
  auto* inputs = new KVParamCtrl_Inputs(&window, &cls->df, clip->values, 0, 0);
  window.appendChild(inputs);
  KVParamCtrlInstallFacade();
  KLRefCtrlsInstallFacade();
  inputs->list->item(0)->setSelected(true);
  inputs->list->item(2)->setSelected(true);
  KLInstance inst;
  KLInstanceInit(&inst);
  // The instance is filled in as for a call made from a parameter window, with the window stored
  // as a QWidget*.
  inst.Context->Kind = KL_CALL_PARAM_WINDOW;
  inst.Context->ParamWindow = static_cast<QWidget*>(&window);
  inst.Context->Clip = clip;
  EXPECT_EQ(inst.Services->KLInputsRemoveSelected(&inst, 0), 2);
  EXPECT_EQ(KLDataInputsCount(&cls->df, clip->values, 0), 1);
  EXPECT_EQ(inputs->list->count(), 1);
  KLInstanceRelease(&inst);
  // The facade is global, so it is taken out again for the tests that follow.
  KLWidgetFacadeInstall(nullptr);
}
