// The data block built from real data forms: which control each type code
// gets, the group rules, label widths, sizes and frame clicks.
#include "widgets/kldatablock_gui.h"

#include "shell/klprefs.h"
#include "core/kldatablock.h"
#include "core/kldataform.h"
#include "shots.h"
#include "widgets/klrefctrls_gui.h"
#include "widgets/klvaluectrls_gui.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>
#include <string>
#include <vector>

namespace {

// A form, its block and the block widget over them, freed in order.
struct Fixture {
  // The initializers run before the constructor body, so the form exists as soon as a Fixture
  // does. The value block waits for build(), because it is laid out from the form's fields.
  KLDataForm* form = KLDataFormNew();
  KLDataBlock* values = nullptr;
  std::unique_ptr<KVParamCtrl_DataBlock> block;
  // Starts each fixture from default preferences, so fonts and sizes do not depend on an earlier
  // test.
  Fixture() { KLPrefsDefaults(); }
  ~Fixture()
  {
    // The widget goes first because it was built over both the form and the values. The values go
    // before the form, which KLDataBlockFree still needs as its argument.
    block.reset();
    if (values) KLDataBlockFree(form, values);
    KLDataFormFree(form);
  }
  // Returns the index of the new field. Tests pass it to member() and compare it with a control's
  // fieldIndex.
  int add(uint32_t type, const char* name, uint32_t count = 1) { return KLDataFormAddField(form, type, name, count); }
  // Lists a field in a group by its index, so the member must have been added to the form before
  // this call. The item name is the same for all of them.
  void member(int group, int field) { KLDataFieldAddItem(form, group, "m", field, 0); }
  // Makes the values on the first call and reuses them afterwards, so all fields must be added
  // before the first build. A second call builds a new widget over the same form and values, which
  // shows what state outlives a widget.
  KVParamCtrl_DataBlock* build()
  {
    // Destroys the previous widget before its successor is built. Pointers taken from an earlier
    // build() dangle after this line.
    block.reset();
    if (!values) values = KLDataBlockNew(form);
    // Built without a Qt parent, so the unique_ptr is the only owner.
    block = std::make_unique<KVParamCtrl_DataBlock>(nullptr, form, values);
    block->resize(420, block->sizeHint().height());
    block->show();
    return block.get();
  }
};

// Follows the sibling links from firstChild, so the result has direct children only, in sibling
// order. Members of a group need a second call on the group.
std::vector<KVParamCtrl*> children(KVParamCtrl* c)
{
  std::vector<KVParamCtrl*> out;
  for (KVParamCtrl* k = c->firstChild; k; k = k->nextSibling) out.push_back(k);
  return out;
}

// Delivers a press and a release straight to the given widget, in its own coordinates. Since
// sendEvent does no hit testing, a child lying under the point does not take the click, and the
// handlers have finished when this returns.
void click(QWidget* w, QPoint at)
{
  QMouseEvent e(QEvent::MouseButtonPress, QPointF(at), QPointF(w->mapToGlobal(at)), Qt::LeftButton,
                Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
  // The last two arguments are the button that changed and the buttons still down. On a release
  // nothing is held any more, hence NoButton.
  QMouseEvent r(QEvent::MouseButtonRelease, QPointF(at), QPointF(w->mapToGlobal(at)), Qt::LeftButton,
                Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &r);
}

// Each instance is a plain function, so a table can hold its address. A class derived from T also
// passes.
template <class T>
bool isA(KVParamCtrl* c)
{
  return dynamic_cast<T*>(c) != nullptr;
}

// Builds a one-field block for each type code and checks the class of the control it gets, or that
// it gets none.
TEST(DataBlock, TypeCodeTableGivesTheControlClass)
{
  struct Row {
    uint32_t type;
    bool (*is)(KVParamCtrl*);  // null: no control
  };
  const Row rows[] = {
      {KLDF_BYTE, nullptr},
      {KLDF_WORD, nullptr},
      {KLDF_LONG, isA<KVParamCtrl_Number>},
      {KLDF_SLIDER, isA<KVParamCtrl_Slider>},
      {KLDF_OLDDOUBLE, isA<KVParamCtrl_Number>},
      {KLDF_GEOMETRY, isA<KVParamCtrl_Geometry>},
      {KLDF_STRING, nullptr},
      {KLDF_BUFFER, nullptr},
      {KLDF_FLOAT, isA<KVParamCtrl_Number>},
      {KLDF_TIME, nullptr},
      {KLDF_INPUT, isA<KVParamCtrl_Input>},
      {KLDF_INPUTS, isA<KVParamCtrl_Inputs>},
      {KLDF_RGBCOLOR, isA<KVParamCtrl_Color>},
      {KLDF_FLOATA, isA<KVParamCtrl_Slider>},
      {KLDF_ANGLE, isA<KVParamCtrl_Angle>},
      {KLDF_SELECTOR, isA<KVParamCtrl_Selector>},
      {KLDF_BOOL, isA<KVParamCtrl_Checkbox>},
      {KLDF_MEDIA, isA<KVParamCtrl_Media>},
      {KLDF_TEXT, isA<KVParamCtrl_Text>},
      {KLDF_BUTTON, isA<KVParamCtrl_Button>},
      {KLDF_POSITION, nullptr},
      {KLDF_VECTOR, nullptr},
      {KLDF_GEOLIST, nullptr},
      {KLDF_HGROUP, isA<KVParamCtrl_HGroup>},
      {KLDF_VGROUP, isA<KVParamCtrl_VGroup>},
      {KLDF_POPUP, isA<KVParamCtrl_Selector>},
      {KLDF_LABEL, isA<KVParamCtrl_Label>},
      {KLDF_GEOREF, nullptr},
      {KLDF_UNICOLOR, nullptr},
      {KLDF_HLSCOLOR, nullptr},
      {KLDF_WSTRING, nullptr},
      {KLDF_RICHTEXT, isA<KVParamCtrl_RichText>},
      {KLDF_CURVES3, nullptr},
  };
  // A fresh fixture for every row keeps the form at one field, so the expected field index is 0
  // each time.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    Fixture f;
    f.add(row.type, "Field");
    std::vector<KVParamCtrl*> got = children(f.build());
    if (!row.is) {
      // A type without a control must still leave a working block, just one with no children. The
      // continue keeps the checks below from indexing an empty vector.
      EXPECT_TRUE(got.empty());
      continue;
    }
    // A fatal check, since got[0] is read next.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(row.is(got[0]));
    EXPECT_EQ(got[0]->fieldIndex, 0);
    EXPECT_EQ(got[0]->subIndex, 0);
    EXPECT_EQ(got[0]->parentCtrl, f.block.get());
  }

  // Three elements: three controls with sub index 0, 1, 2 and the same label.
  Fixture f;
  f.add(KLDF_FLOAT, "Gain", 3);
  std::vector<KVParamCtrl*> got = children(f.build());
  ASSERT_EQ(got.size(), 3u);
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(got[s]->subIndex, s);
    EXPECT_EQ(got[s]->name(), got[0]->name());
    // The same number class serves both kinds: a float field leaves wholeNumbers at 0, while the
    // KLDF_LONG field below sets it to 1.
    EXPECT_EQ(static_cast<KVParamCtrl_Number*>(got[s])->wholeNumbers, 0);
  }
  Fixture whole;
  whole.add(KLDF_LONG, "Count");
  EXPECT_EQ(static_cast<KVParamCtrl_Number*>(whole.build()->firstChild)->wholeNumbers, 1);
}

// With no fields the block is reduced to its title row, which fixes the smallest size it can ask
// for.
TEST(DataBlock, EmptyFormShowsTitleRowAndSpacer)
{
  Fixture f;
  KVParamCtrl_DataBlock* b = f.build();
  // The collapsed block in the last test of this file must report this same size.
  EXPECT_EQ(b->sizeHint(), QSize(4 * b->charWidth, b->lineHeight + 10));
  // The one layout item is a spacer widget two pixels high.
  EXPECT_EQ(b->contentLayout->count(), 1);
  EXPECT_EQ(b->contentLayout->itemAt(0)->widget()->height(), 2);
  EXPECT_EQ(b->title->objectName(), "BlockName");
  EXPECT_EQ(b->icon->objectName(), "KLDragPlace");
  EXPECT_EQ(b->icon->size(), QSize(20, 16));
  // The curve button stays hidden; icon, title and close button show.
  EXPECT_TRUE(b->icon->isVisible());
  EXPECT_TRUE(b->title->isVisible());
  EXPECT_TRUE(b->closeButton->isVisible());
  EXPECT_FALSE(b->curveButton->isVisible());
  EXPECT_EQ(b->closeButton->toolTip(), "Removes effect parameters from window");
}

// The seven fields get indices 0 to 6: A, the long name, C, First, Second, Early, D. The groups
// take 0, 1 and 2, so the top level keeps 3, 4, 5 and 6 in that order.
TEST(DataBlock, GroupsTakeTheirMembersInFormOrder)
{
  Fixture f;
  const int a = f.add(KLDF_LONG, "A");
  const int longName = f.add(KLDF_LONG, "A much longer parameter name");
  const int c = f.add(KLDF_BOOL, "C");
  const int v1 = f.add(KLDF_VGROUP, "First");
  f.member(v1, longName);
  f.member(v1, c);
  const int v2 = f.add(KLDF_VGROUP, "Second");
  f.member(v2, c);  // already taken by the first group
  f.member(v2, a);
  const int late = f.add(KLDF_VGROUP, "Early");
  const int d = f.add(KLDF_LONG, "D");
  f.member(late, d);  // placed before its member: gets none
  KVParamCtrl_DataBlock* b = f.build();

  std::vector<KVParamCtrl*> top = children(b);
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(top[0]->fieldIndex, v1);
  EXPECT_EQ(top[1]->fieldIndex, v2);
  EXPECT_EQ(top[2]->fieldIndex, late);
  EXPECT_EQ(top[3]->fieldIndex, d);
  // Members follow the order in which the group lists them.
  std::vector<KVParamCtrl*> first = children(top[0]);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]->fieldIndex, longName);
  EXPECT_EQ(first[1]->fieldIndex, c);
  EXPECT_EQ(first[0]->parentCtrl, top[0]);
  // A member has two parents: parentCtrl is the group control, while its Qt parent is the group's
  // container, so hiding the container hides the members with it.
  EXPECT_EQ(first[0]->parentWidget(), static_cast<KVParamCtrl_VGroup*>(top[0])->container);
  std::vector<KVParamCtrl*> second = children(top[1]);
  // Second lists C and A, but First already holds C, so only A is left for it.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]->fieldIndex, a);
  EXPECT_TRUE(children(top[2]).empty());

  // Every control left in the block takes the widest name of all built,
  // the group members included.
  const int widest = first[0]->nameLabel->sizeHint().width();
  for (KVParamCtrl* k : top) EXPECT_EQ(k->nameLabel->width(), widest) << k->name().toStdString();
  EXPECT_EQ(first[1]->nameLabel->width(), widest);
}

// Runs the same group twice. Number plus number ends with a stretch that takes up the spare width;
// number plus slider has none, as the slider can use that width itself.
TEST(DataBlock, HorizontalGroupStretchesOnlyAfterFixedWidthMembers)
{
  for (bool withSlider : {false, true}) {
    SCOPED_TRACE(withSlider);
    Fixture f;
    const int x = f.add(KLDF_LONG, "X");
    const int y = f.add(withSlider ? KLDF_SLIDER : KLDF_FLOAT, "Y");
    const int g = f.add(KLDF_HGROUP, "Pos");
    f.member(g, x);
    f.member(g, y);
    KVParamCtrl_DataBlock* b = f.build();
    std::vector<KVParamCtrl*> top = children(b);
    ASSERT_EQ(top.size(), 1u);
    auto* group = static_cast<KVParamCtrl_HGroup*>(top[0]);
    EXPECT_EQ(children(group).size(), 2u);
    // Members of a horizontal group are flattened, so their value labels shrink to the text.
    EXPECT_TRUE(group->firstChild->flattened);
    QLayoutItem* last = group->members->itemAt(group->members->count() - 1);
    // Compares two truth values: a spacer at the end is expected exactly when there is no slider.
    EXPECT_EQ(last->spacerItem() != nullptr, !withSlider);
  }
}

// Clicks one control of each listed type on its frame and checks whether the collapse flag
// changes.
TEST(DataBlock, FrameClicksToggleOnlyCollapsibleControls)
{
  struct Row {
    uint32_t type;
    bool toggles;
  };
  const Row rows[] = {{KLDF_SLIDER, true},    {KLDF_ANGLE, true}, {KLDF_RGBCOLOR, true},
                      {KLDF_VGROUP, true},    {KLDF_FLOAT, false}, {KLDF_SELECTOR, false},
                      {KLDF_BOOL, false},     {KLDF_TEXT, false}, {KLDF_HGROUP, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    Fixture f;
    f.add(row.type, "Field");
    KVParamCtrl_DataBlock* b = f.build();
    ASSERT_NE(b->firstChild, nullptr);
    KVParamCtrl* c = b->firstChild;
    // Kept masked, so the comparison below sees a change of this flag in either direction and
    // ignores the others.
    const uint32_t before = c->flags & KLdfHideContent;
    click(c, QPoint(0, 0));
    EXPECT_EQ((c->flags & KLdfHideContent) != before, row.toggles);
  }
}

// The collapse flag is written to the form's field, not just to the widget, so a block built later
// over the same form starts out collapsed.
TEST(DataBlock, CollapsedVerticalGroupStaysCollapsedInLaterBlocks)
{
  Fixture f;
  const int a = f.add(KLDF_LONG, "A");
  const int g = f.add(KLDF_VGROUP, "Group");
  f.member(g, a);
  KVParamCtrl_DataBlock* b = f.build();
  auto* group = static_cast<KVParamCtrl_VGroup*>(b->firstChild);
  EXPECT_FALSE(group->flags & KLdfHideContent);
  EXPECT_FALSE(group->container->isHidden());
  // Measured while the group is open, as the reference for the rebuilt block at the end.
  const int openHeight = b->sizeHint().height();
  click(group, QPoint(0, 0));
  EXPECT_TRUE(f.form->fields[g].flags & KLdfHideContent);
  EXPECT_TRUE(group->container->isHidden());
  // Only the title line remains: one text line plus 4 pixels.
  EXPECT_EQ(group->sizeHint().height(), group->lineHeight + 4);

  // The rebuild deletes the old widgets, so both pointers have to be fetched again.
  b = f.build();
  group = static_cast<KVParamCtrl_VGroup*>(b->firstChild);
  EXPECT_TRUE(group->flags & KLdfHideContent);
  EXPECT_TRUE(group->container->isHidden());
  EXPECT_LT(b->sizeHint().height(), openHeight);
}

// Direct connections run the lambdas inside click(), so the list is complete, and in click order,
// by the time it is compared.
TEST(DataBlock, ButtonsAndTitleClickSendTheBlockSignals)
{
  Fixture f;
  f.add(KLDF_FLOAT, "Gain");
  KVParamCtrl_DataBlock* b = f.build();
  std::vector<std::string> got;
  QObject::connect(b, &KVParamCtrl_DataBlock::wantsToBeClosed, [&](KVParamCtrl* c) {
    EXPECT_EQ(c, b);
    got.push_back("closed");
  });
  QObject::connect(b, &KVParamCtrl_DataBlock::wantsToBeCurved,
                   [&](KVParamCtrl*, int on) { got.push_back("curved " + std::to_string(on)); });
  b->closeButton->click();
  // The curve button is hidden by default, but click() works on a hidden button as long as it is
  // enabled. The first click reports state 1.
  b->curveButton->click();
  EXPECT_EQ(got, (std::vector<std::string>{"closed", "curved 1"}));

  // A click on the block's frame collapses it and hides its content.
  click(b, QPoint(1, 1));
  // Collapsing leaves just the title row, so the size falls back to that of an empty block. The
  // second click opens it again before the picture is saved.
  EXPECT_FALSE(b->content->isVisible());
  EXPECT_EQ(b->sizeHint(), QSize(4 * b->charWidth, b->lineHeight + 10));
  click(b, QPoint(1, 1));
  EXPECT_TRUE(b->content->isVisible());
  EXPECT_TRUE(saveShot(b, "datablock.png"));
}

} // namespace
