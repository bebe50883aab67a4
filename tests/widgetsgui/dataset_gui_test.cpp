// The Dataset control over real rows: one control per shown row, aligned
// names, edits reported with the row number, and rebuilds from the rows.
#include "widgets/kldataset_gui.h"

#include "shell/klprefs.h"
#include "core/klcore.h"
#include "core/kldatablock.h"
#include "core/kleffect.h"
#include "core/klproject.h"
#include "host/klinstance.h"
#include "host/klservices.h"
#include "host/klwidgetfacade.h"
#include "testhome.h"
#include "widgets/kldatablock_gui.h"
#include "widgets/klrefctrls_gui.h"
#include "widgets/klvaluectrls_gui.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QSignalSpy>

#include <cstring>
#include <memory>

namespace {

// Gives each test a form whose field 0 is a number and field 1 the dataset. The dataset control is
// therefore the second child of the block, reached as firstChild->nextSibling.
struct DataSet : ::testing::Test {
  KLDataForm* form = nullptr;
  KLDataBlock* values = nullptr;
  void SetUp() override
  {
    KLPrefsDefaults();
    form = KLDataFormNew();
    KLDataFormAddField(form, KLDF_LONG, "Count", 1);
    KLDataFormAddField(form, KLDF_DATASET, "Mix", 1);
    values = KLDataBlockNew(form);
  }
  void TearDown() override
  {
    KLDataBlockFree(form, values);
    KLDataFormFree(form);
  }
  // Appends a row with limits 0 and 1 to field 1. Call it before building the block, which makes
  // its controls from the rows present at that time.
  void row(uint32_t type, const char* name)
  {
    const double lo = 0, hi = 1;
    // A failing ASSERT only leaves this helper; the calling test goes on.
    ASSERT_GE(KLDataSetAddRow(form, values, 1, type, name, 0, &lo, &hi), 0);
  }
};

// Five rows give four controls. The Tone row has no control but keeps its number, so the sub
// indices run 0, 1, 3, 4.
TEST_F(DataSet, RowsLineUpAndReportTheirRowNumber)
{
  row(KLDF_INPUT, "Track 1");
  row(KLDF_FLOATA, "Level 1");
  row(KLDF_UNICOLOR, "Tone");  // no control for this row type
  row(KLDF_INPUT, "Track 2");
  row(KLDF_FLOATA, "Level 2 with a long name");
  // Lives on the stack, so it is destroyed before TearDown frees the form and values under it.
  KVParamCtrl_DataBlock block(nullptr, form, values);
  block.resize(500, block.sizeHint().height());
  block.show();
  auto* set = dynamic_cast<KVParamCtrl_DataSet*>(block.firstChild->nextSibling);
  ASSERT_NE(set, nullptr);
  // The dataset control stands for no single row, so its own index is -1, outside the row numbers
  // that start at 0.
  EXPECT_EQ(set->subIndex, -1);
  EXPECT_TRUE(set->isVisible());

  std::vector<KVParamCtrl*> rows;
  for (KVParamCtrl* c = set->firstChild; c; c = c->nextSibling) rows.push_back(c);
  ASSERT_EQ(rows.size(), 4u);
  const char* names[] = {"Track 1", "Level 1", "Track 2", "Level 2 with a long name"};
  const int subs[] = {0, 1, 3, 4};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(rows[i]->name(), names[i]);
    EXPECT_EQ(rows[i]->subIndex, subs[i]);
    EXPECT_EQ(rows[i]->fieldIndex, 1);
    EXPECT_EQ(rows[i]->parentCtrl, set);
    // The last row has the longest name, and all labels take its natural width.
    EXPECT_EQ(rows[i]->nameLabel->width(), rows[3]->nameLabel->sizeHint().width());
  }
  EXPECT_NE(dynamic_cast<KVParamCtrl_Input*>(rows[2]), nullptr);
  auto* level = dynamic_cast<KVParamCtrl_Slider*>(rows[3]);
  ASSERT_NE(level, nullptr);

  QSignalSpy fromSet(set, &KVParamCtrl::dataChanged);
  QSignalSpy fromBlock(&block, &KVParamCtrl::dataChanged);
  QWidget* a = level->area;
  const QPoint at(a->width() - 3, a->height() / 2);
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), QPointF(a->mapToGlobal(at)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(a, &press);
  ASSERT_GE(fromSet.size(), 1);
  // Arguments 3 and 4 of the signal are the field and the row. The fourth control reports row 4,
  // not 3, because the skipped Tone row is counted.
  EXPECT_EQ(fromSet[0][3].toInt(), 1);
  EXPECT_EQ(fromSet[0][4].toInt(), 4);
  // The block passes on each change of the set exactly once.
  EXPECT_EQ(fromBlock.size(), fromSet.size());
}

// Collapses the dataset in one block, then builds a second block over the same form to show that
// it reads the stored flag.
TEST_F(DataSet, CollapsedStateLivesInTheForm)
{
  row(KLDF_FLOAT, "Gain");
  auto first = std::make_unique<KVParamCtrl_DataBlock>(nullptr, form, values);
  auto* set = static_cast<KVParamCtrl_DataSet*>(first->firstChild->nextSibling);
  EXPECT_FALSE(set->rows->isHidden());
  const int openHeight = set->minimumSizeHint().height();
  // The press alone toggles the control; no release is sent.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(0, 0), QPointF(0, 0), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(set, &press);
  EXPECT_TRUE(form->fields[1].flags & KLdfHideContent);
  EXPECT_TRUE(set->rows->isHidden());
  // Collapsed, the control needs one text line plus 4 pixels, however many rows it holds.
  EXPECT_EQ(set->minimumSizeHint().height(), set->lineHeight + 4);
  EXPECT_LT(set->minimumSizeHint().height(), openHeight);

  // The first block is still alive here. The two share nothing but the form and values, so the
  // collapsed state can only have come from there.
  KVParamCtrl_DataBlock second(nullptr, form, values);
  set = static_cast<KVParamCtrl_DataSet*>(second.firstChild->nextSibling);
  EXPECT_TRUE(set->rows->isHidden());
  EXPECT_TRUE(set->indent->isHidden());
}

// Clears the rows the way an effect would, through the host services, and checks that both the
// stored rows and the visible control follow.
TEST(DataSetService, ClearThroughTheHostHidesTheControl)
{
  // A static local, so the core is started once even if the test is repeated in one process.
  static bool core = KLCoreInit("Tavrin", "tavapp", "Tavrin 5.0", (tavTestHome() + "/bin/tavapp").c_str(),
                                tavTestHome().c_str()) == 1;
  ASSERT_TRUE(core);
  KLPrefsDefaults();
  KLHostServicesStart();
  KLEffectClass* cls = KLEffectClassNew(("widgets-dataset" + tavRunTag()).c_str());
  cls->Name = strdup("Test/Dataset");
  // Registered only for its data form; the render function returns no picture.
  cls->RenderVideoFunction = [](KLInstance*) -> KLPicture* { return nullptr; };
  KLDataFormAddField(&cls->df, KLDF_DATASET, "Mix", 1);
  ASSERT_TRUE(KLEffectRegister(cls));
  KLProject* project = KLProjectNew();
  KLProjectAddTrack(project);
  KLClip* clip = KLClipNew(cls, project->tracks, 0, 2);
  ASSERT_TRUE(clip && KLTrackPlaceClip(clip, project->tracks, 0, 2));
  const double lo = 0, hi = 1;
  ASSERT_GE(KLDataSetAddRow(&cls->df, clip->values, 0, KLDF_FLOATA, "Level 1", 0, &lo, &hi), 0);

  {
    // The inner scope ends the block's life before KLProjectFree releases the clip whose values it
    // shows.
    KVParamCtrl_DataBlock block(nullptr, &cls->df, clip->values);
    block.show();
    auto* set = static_cast<KVParamCtrl_DataSet*>(block.firstChild);
    EXPECT_TRUE(set->isVisible());
    KVParamCtrlInstallFacade();
    KLInstance inst;
    KLInstanceInit(&inst);
    // The service finds the control through this context: the call kind must be the parameter
    // window and ParamWindow must point to the block.
    inst.Context->Kind = KL_CALL_PARAM_WINDOW;
    inst.Context->ParamWindow = static_cast<QWidget*>(&block);
    inst.Context->Clip = clip;
    inst.Services->KLDatasetClear(&inst, 0);
    // First the rows in the value block, then the widget: its row controls are gone, and an empty
    // dataset hides itself.
    EXPECT_EQ(KLDataSetRowCount(&cls->df, clip->values, 0), 0);
    EXPECT_EQ(set->firstChild, nullptr);
    EXPECT_FALSE(set->isVisible());
    KLInstanceRelease(&inst);
    // Takes the facade out again, so later tests do not inherit it.
    KLWidgetFacadeInstall(nullptr);
  }
  KLProjectFree(project);
}

} // namespace
