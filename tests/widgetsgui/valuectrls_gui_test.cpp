// The Number, Slider, Colour, Angle, Selector, Checkbox, Text and RichText
// controls on real data forms and blocks, driven by mouse and keyboard.
#include "widgets/klvaluectrls_gui.h"

#include "shell/klprefs.h"
#include "core/kldatablock.h"
#include "core/kldataform.h"
#include "host/klinstance.h"
#include "host/klservices.h"
#include "host/klwidgetfacade.h"
#include "shots.h"
#include "widgets/klchoosefloatdlg_gui.h"
#include "widgets/klnumber_gui.h"
#include "widgets/klpolydia_gui.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <functional>

namespace {

// Builds a form with one field per kind of control and a block of values for it, then drives the
// controls on them and compares three things: the value stored in the block, the text or picture
// shown, and the flags sent with dataChanged. User edits go from the widget into the block and out
// as a signal; outside changes are written to the block first and reach the widget through
// refresh, without a signal. The enumerators are field indexes and must stay in the order in which
// SetUp adds the fields. Controls point into the form and block, so they have to be gone before
// TearDown frees these.
enum { F_LEVEL, F_TINT, F_TURN, F_COUNT, F_AMOUNT, F_MODE, F_ON, F_NOTE, F_TITLE, F_ALPHA };

// Gives each test a fresh form and block. Controls are locals of the test body, so they are
// destroyed before TearDown runs.
struct Ctrls : ::testing::Test {
  KLDataForm* form = nullptr;
  KLDataBlock* block = nullptr;
  void SetUp() override
  {
    KLPrefsDefaults();
    form = KLDataFormNew();
    KLDataFormAddField(form, KLDF_SLIDER, "Level", 1);
    KLDataFormAddField(form, KLDF_RGBCOLOR, "Tint", 1);
    KLDataFormAddField(form, KLDF_ANGLE, "Turn", 1);
    KLDataFormAddField(form, KLDF_LONG, "Count", 1);
    KLDataFormAddField(form, KLDF_FLOAT, "Amount", 1);
    KLDataFormAddField(form, KLDF_SELECTOR, "Mode", 1);
    KLDataFormAddField(form, KLDF_BOOL, "Enabled", 1);
    KLDataFormAddField(form, KLDF_TEXT, "Note", 1);
    KLDataFormAddField(form, KLDF_RICHTEXT, "Title", 1);
    KLDataFormAddField(form, KLDF_FLOATA, "Alpha", 1);
    // Angles are stored in turns, not degrees, so these limits allow ten full turns either way.
    KLDataFieldSetLimits(form, F_TURN, -10, 10, KLdfBothLimits);
    KLDataFieldAddItem(form, F_MODE, "Off", 0, 0);
    KLDataFieldAddItem(form, F_MODE, "On", 1, 0);
    block = KLDataBlockNew(form);
  }
  void TearDown() override
  {
    // The block is freed with the help of its form, so the form has to go last.
    KLDataBlockFree(form, block);
    KLDataFormFree(form);
    KLPrefsDefaults();
  }
  double get(int field, double t = 0) const
  {
    // Room for three components, as a colour needs; single-valued fields use the first, which is
    // the one returned.
    double v[3] = {0, 0, 0};
    EXPECT_TRUE(KLDataGetValue(form, block, field, 0, t, v));
    return v[0];
  }
  void set(int field, double value, double t = 0)
  {
    // Writes straight to the block, so a control that already exists shows the new value only
    // after its refresh.
    const double v[3] = {value, 0, 0};
    KLDataSetNearestKey(form, block, field, 0, t, v);
  }
};

// Flags of each dataChanged caught.
std::vector<int> flagsOf(const QSignalSpy& spy)
{
  // Keeps the order of the signals, so a test can compare a whole gesture, such as press, move and
  // release, in one check.
  std::vector<int> out;
  for (const auto& args : spy) out.push_back(args[0].toInt());
  return out;
}

// Sends the event straight to the widget, with the two button arguments apart: a drag step has no
// button of its own but still lists the left one as held. Points outside the track can be sent the
// same way.
void mouse(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons)
{
  QMouseEvent e(type, QPointF(at), QPointF(w->mapToGlobal(at)), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

// Answers the next modal dialog once it is shown.
template <class Dialog>
void answer(std::function<void(Dialog*)> step)
{
  // Must be called before the click that opens the dialog, since that click returns only when the
  // dialog has closed. The zero timer then fires in the dialog's event loop. The step is copied
  // into the timer because this function has returned by then.
  QTimer::singleShot(0, [step] {
    auto* dlg = qobject_cast<Dialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dlg, nullptr);
    step(dlg);
    // A step that neither accepts nor rejects would leave the dialog open and the test hanging.
    if (dlg->isVisible()) dlg->reject();
  });
}

bool near(QRgb got, const QColor& want)
{
  const QColor g(got);
  return std::abs(g.red() - want.red()) <= 4 && std::abs(g.green() - want.green()) <= 4 &&
         std::abs(g.blue() - want.blue()) <= 4;
}

// Typed characters, also those the test library has no key for.
void typeChars(QWidget* w, const QString& text)
{
  for (QChar ch : text) {
    // The text of the event carries the character, so no key code is needed for it.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
    QApplication::sendEvent(w, &release);
  }
}

void type(QLineEdit* box, const QString& text)
{
  // Selecting first makes the typed text replace the old one instead of adding to it.
  box->selectAll();
  QTest::keyClicks(box, text);
}

TEST_F(Ctrls, SliderMouseSendsPressMoveAndReleaseSteps)
{
  set(F_LEVEL, 0.5);
  KVParamCtrl_Slider c(nullptr, form, block, F_LEVEL, 0);
  c.resize(400, c.height());
  c.show();
  // Settles the layout now, so that the track measured below has its final length.
  c.layout()->activate();
  EXPECT_EQ(c.valueLabel->text(), "0.50");
  EXPECT_TRUE(c.open);
  // The last 64 pixels are the curve editor, which a collapsed control gives up.
  EXPECT_EQ(c.height(), c.lineHeight + 4 + 64);
  QSignalSpy spy(&c, &KVParamCtrl::dataChanged);
  QSignalSpy finished(&c, &KVParamCtrl_Slider::edititngFinished);
  const SliderTrack t = c.track();
  ASSERT_GT(t.length(), 40);
  const int y = c.area->height() / 2;
  QWidget* a = c.area;

  mouse(a, QEvent::MouseButtonPress, QPoint(t.start() + t.length() / 4, y), Qt::LeftButton, Qt::LeftButton);
  mouse(a, QEvent::MouseMove, QPoint(t.start() + t.length() / 2, y), Qt::NoButton, Qt::LeftButton);
  // x = 2 lies before the start of the track, and the value must stop at the low end, 0, rather
  // than go below it.
  mouse(a, QEvent::MouseMove, QPoint(2, y), Qt::NoButton, Qt::LeftButton);  // dragged off the left end
  mouse(a, QEvent::MouseButtonRelease, QPoint(2, y), Qt::LeftButton, Qt::NoButton);
  // The press sends 3, each of the two moves 1 and the release 4; editing counts as finished once,
  // at the release.
  EXPECT_EQ(flagsOf(spy), (std::vector<int>{3, 1, 1, 4}));
  EXPECT_EQ(finished.size(), 1);
  EXPECT_DOUBLE_EQ(get(F_LEVEL), 0);
  EXPECT_EQ(c.valueLabel->text(), "0.00");
  EXPECT_EQ(spy[0][3].toInt(), F_LEVEL);
  EXPECT_EQ(spy[0][2].value<void*>(), static_cast<void*>(block));

  // A click left of the track steps by 0.01; the right button jumps to the
  // range low; a press that lands on the value sends nothing.
  spy.clear();
  set(F_LEVEL, 0.5);
  // The value was set behind the control's back; without the refresh the step would not start from
  // 0.5.
  c.refresh();
  mouse(a, QEvent::MouseButtonPress, QPoint(2, y), Qt::LeftButton, Qt::LeftButton);
  mouse(a, QEvent::MouseButtonRelease, QPoint(2, y), Qt::LeftButton, Qt::NoButton);
  // One step down from 0.5: 0.5 - 0.01 = 0.49.
  EXPECT_NEAR(get(F_LEVEL), 0.49, 1e-12);
  mouse(a, QEvent::MouseButtonPress, QPoint(2, y), Qt::RightButton, Qt::RightButton);
  mouse(a, QEvent::MouseButtonRelease, QPoint(2, y), Qt::RightButton, Qt::NoButton);
  EXPECT_DOUBLE_EQ(get(F_LEVEL), 0);
  mouse(a, QEvent::MouseButtonPress, QPoint(t.start(), y), Qt::LeftButton, Qt::LeftButton);
  // 3 and 4 come from the left click and the last 3 from the right press. The right release adds
  // nothing, nor does the final press, which lands on 0 where the value already is.
  EXPECT_EQ(flagsOf(spy), (std::vector<int>{3, 4, 3}));

  // The curve editor's edits.
  spy.clear();
  // The signals are emitted by hand to check how the control passes them on: 5 while items change
  // and 21 at the end of an edit.
  emit c.curveEditor->ItemsChanged();
  emit c.curveEditor->EndOfEditing(QStringLiteral("Level"));
  EXPECT_EQ(flagsOf(spy), (std::vector<int>{5, 21}));
}

TEST_F(Ctrls, SliderValueDialogIsPlacedByTheLabelAndCancelSendsNothing)
{
  set(F_LEVEL, 0.5);
  KVParamCtrl_Slider c(nullptr, form, block, F_LEVEL, 0);
  c.resize(400, c.height());
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  QSignalSpy spy(&c, &KVParamCtrl::dataChanged);
  QPoint at;
  // The first place leaves room below the label on a screen of ordinary height; the second puts
  // the control 10 pixels above the bottom edge and forces the dialog above the label.
  for (const int top : {100, screen.height() - c.height() - 10}) {
    c.move(40, top);
    c.show();
    c.layout()->activate();
    QPoint want;
    // The step may use these locals by reference because the click below does not return until the
    // dialog is closed.
    answer<KLChooseFloatDlg>([&](KLChooseFloatDlg* dlg) {
      at = dlg->pos();
      const QPoint label = c.valueLabel->mapToGlobal(QPoint(0, 0));
      const int b = label.y() + c.valueLabel->height();
      const int x = c.mapToGlobal(QPoint(c.x(), 0)).x() + 32;
      // The dialog goes 32 pixels below the label if its height plus 81 still fits under the
      // label's bottom edge, else 64 pixels above the label's top. With a label bottom at 130 and
      // a dialog 150 high, 130 + 150 + 81 = 361 has to fit in the screen height.
      want = b + dlg->height() + 81 > screen.height() ? QPoint(x, label.y() - dlg->height() - 64) : QPoint(x, b + 32);
      EXPECT_EQ(dlg->windowTitle(), "Edit 'Level' value");
      EXPECT_EQ(dlg->valueLabel->text(), "Level");
      dlg->reject();
    });
    QTest::mouseClick(c.valueLabel, Qt::LeftButton);
    EXPECT_EQ(at, want) << "label at " << top;
  }
  EXPECT_LT(at.y(), c.valueLabel->mapToGlobal(QPoint(0, 0)).y());  // the second went above
  EXPECT_EQ(spy.size(), 0);
  EXPECT_DOUBLE_EQ(get(F_LEVEL), 0.5);

  answer<KLChooseFloatDlg>([](KLChooseFloatDlg* dlg) {
    type(dlg->valueBox, "0.75");
    dlg->accept();
  });
  QTest::mouseClick(c.valueLabel, Qt::LeftButton);
  // An accepted dialog is one complete edit, so a single 7 stands in place of the press, move and
  // release steps.
  EXPECT_EQ(flagsOf(spy), std::vector<int>{7});
  EXPECT_DOUBLE_EQ(get(F_LEVEL), 0.75);
  EXPECT_EQ(c.valueLabel->text(), "0.75");
}

TEST_F(Ctrls, ARefreshShowsTheStoredValueAndSendsNothing)
{
  set(F_LEVEL, 0.5);
  set(F_TURN, 0.25);
  KLDataSetInt(form, block, F_COUNT, 0, 3);
  KVParamCtrl_Slider slider(nullptr, form, block, F_LEVEL, 0);
  KVParamCtrl_Angle angle(nullptr, form, block, F_TURN, 0);
  KVParamCtrl_Number count(nullptr, form, block, F_COUNT, 0, 1);
  KVParamCtrl_Number amount(nullptr, form, block, F_AMOUNT, 0, 0);
  KVParamCtrl_Checkbox box(nullptr, form, block, F_ON, 0);
  KVParamCtrl_Text note(nullptr, form, block, F_NOTE, 0);
  std::vector<KVParamCtrl*> all{&slider, &angle, &count, &amount, &box, &note};
  std::vector<std::unique_ptr<QSignalSpy>> spies;
  // The spies are attached before the values change, so a control that reports its own refresh as
  // an edit is caught.
  for (KVParamCtrl* c : all) spies.push_back(std::make_unique<QSignalSpy>(c, &KVParamCtrl::dataChanged));

  set(F_LEVEL, 0.25);
  set(F_TURN, -400.0 / 360);
  KLDataSetInt(form, block, F_COUNT, 0, -7);
  const double third[3] = {1.0 / 3, 0, 0};
  KLDataSetValue(form, block, F_AMOUNT, 0, 0, third);
  KLDataSetInt(form, block, F_ON, 0, 1);
  KLDataSetString(form, block, F_NOTE, 0, "from outside");

  // As a plug-in's dialog callback asks for it.
  KLHostServicesStart();
  KVParamCtrlInstallFacade();
  // The refresh request names a field, not a widget; the controls are hung under this parent,
  // which holds the same block, so that they can be found from the instance's window.
  KVParamCtrl top(nullptr);
  top.valueBlock = block;
  for (KVParamCtrl* c : all) top.appendChild(c);
  KLInstance inst;
  KLInstanceInit(&inst);
  inst.Context->Kind = KL_CALL_PARAM_WINDOW;
  inst.Context->ParamWindow = static_cast<QWidget*>(&top);
  for (int f : {F_LEVEL, F_TURN, F_COUNT, F_AMOUNT, F_ON, F_NOTE}) inst.Services->KLControlRefresh(&inst, f, 0);
  KLInstanceRelease(&inst);
  KLWidgetFacadeInstall(nullptr);
  // top was declared after the controls and is destroyed before them, so their link to it is cut
  // first.
  for (KVParamCtrl* c : all) c->parentCtrl = nullptr;

  EXPECT_EQ(slider.valueLabel->text(), "0.25");
  // -400 degrees is one full turn back and 40 more, with the sign shown on both parts.
  EXPECT_EQ(angle.valueLabel->text(), "-1x - 40.00\u00b0");
  EXPECT_EQ(count.entry->lineEdit->text(), "-7");
  EXPECT_EQ(amount.entry->lineEdit->text(), "0.33333333");
  EXPECT_TRUE(box.box->isChecked());
  EXPECT_EQ(note.editor->toPlainText(), "from outside");
  for (auto& spy : spies) EXPECT_EQ(spy->size(), 0);
  double v[3];
  ASSERT_TRUE(KLDataGetValue(form, block, F_AMOUNT, 0, 0, v));
  // The box shows eight decimals. Had the refresh written that text back, the block would now hold
  // 0.33333333 instead of the exact third.
  EXPECT_EQ(v[0], 1.0 / 3);  // not cut to the shown decimals
}

TEST_F(Ctrls, NumberShowsItsValueByTheDisplayRuleAndStoresTypedValues)
{
  struct Case {
    double value;
    const char* text;
  };
  // At least two decimals are shown and at most eight, with further digits cut off and not
  // rounded: 2/3 ends in 6, not 7.
  for (const Case& k : {Case{2, "2.00"}, Case{0.5, "0.50"}, Case{0.125, "0.125"}, Case{1.0 / 3, "0.33333333"},
                        Case{2.0 / 3, "0.66666666"}}) {
    const double v[3] = {k.value, 0, 0};
    KLDataSetValue(form, block, F_AMOUNT, 0, 0, v);
    KVParamCtrl_Number c(nullptr, form, block, F_AMOUNT, 0, 0);
    EXPECT_EQ(c.entry->lineEdit->text(), k.text);
    // A Number has just its entry box, so code shared by the controls must allow for a missing
    // label and area.
    EXPECT_EQ(c.valueLabel, nullptr);
    EXPECT_EQ(c.area, nullptr);
  }
  KLDataSetInt(form, block, F_COUNT, 0, -7);
  KVParamCtrl_Number c(nullptr, form, block, F_COUNT, 0, 1);
  EXPECT_EQ(c.entry->lineEdit->text(), "-7");
  c.show();
  QSignalSpy spy(&c, &KVParamCtrl::dataChanged);
  type(c.entry->lineEdit, "42");
  // Each key stores and reports at once: 4 after the first, 42 after the second. Selecting the old
  // text reports nothing.
  EXPECT_EQ(flagsOf(spy), (std::vector<int>{7, 7}));
  EXPECT_EQ(KLDataGetInt(form, block, F_COUNT, 0), 42);
  c.setOpen(true);  // a Number never opens
  EXPECT_EQ(c.flags & KLdfHideContent, 0u);
}

TEST_F(Ctrls, ColourShowsItsCurveWhateverTheTimeAndAsksForAColour)
{
  const double red[3] = {1, 0, 0}, blue[3] = {0, 0, 1};
  // Two keys, red at time 0 and blue at time 1, so the picture should run from red on the left to
  // blue on the right.
  KLDataSetValue(form, block, F_TINT, 0, 0, red);
  KLDataSetValue(form, block, F_TINT, 0, 1, blue);
  KVParamCtrl_Color c(nullptr, form, block, F_TINT, 0);
  c.resize(300, c.height());
  c.show();
  c.layout()->activate();
  EXPECT_EQ(c.valueLabel, nullptr);
  // The time picks the key to edit; the gradient shows the whole curve and has to look the same at
  // both times.
  for (double t : {0.0, 0.8}) {
    c.setTime(t);
    const QImage img = c.area->grab().toImage();
    const int y = img.height() / 2;
    // Smooth scaling blends a pixel's neighbours: a few units off at most.
    EXPECT_TRUE(near(img.pixel(2, y), QColor(255, 0, 0))) << t;
    // Three pixels in from the edge keeps the sample off the frame.
    EXPECT_TRUE(near(img.pixel(img.width() - 3, y), QColor(0, 0, 255))) << t;
    const QColor mid(img.pixel(img.width() / 2, y));
    EXPECT_NEAR(mid.red(), 127, 6);
    EXPECT_NEAR(mid.blue(), 127, 6);
  }
  saveShot(&c, "colour-control.png");

  // Cancel changes nothing; a chosen colour goes to the control's time.
  static QColor answer;
  static QColor asked;
  KLParamSetColorAsk([](const QColor& initial, QWidget*) {
    asked = initial;
    return answer;
  });
  QSignalSpy spy(&c, &KVParamCtrl::dataChanged);
  c.setTime(1.0);
  // An invalid colour stands for a cancelled choice: the control asks, then stores and sends
  // nothing.
  answer = QColor();
  QTest::mouseClick(c.area, Qt::LeftButton);
  // The chooser starts from the curve's colour at the control's time, here the blue key at 1.0.
  EXPECT_EQ(asked, QColor(0, 0, 255));
  EXPECT_EQ(spy.size(), 0);
  answer = QColor(0, 255, 0);
  QTest::mouseClick(c.area, Qt::RightButton);
  KLParamSetColorAsk(nullptr);
  EXPECT_EQ(flagsOf(spy), std::vector<int>{7});
  double v[3];
  ASSERT_TRUE(KLDataGetValue(form, block, F_TINT, 0, 1, v));
  // The chosen green replaces the key at time 1, and the right end of the gradient follows it.
  EXPECT_EQ(v[1], 1.0);
  ASSERT_TRUE(KLDataGetValue(form, block, F_TINT, 0, 0, v));
  EXPECT_EQ(v[0], 1.0);  // the red key is kept
  EXPECT_TRUE(near(c.area->grab().toImage().pixel(c.area->width() - 3, 5), QColor(0, 255, 0)));

  // An area smaller than its frame gets no gradient.
  c.area->setFixedSize(2, 2);
  c.area->grab();
}

TEST_F(Ctrls, AngleDialTurnsTheShortestWayAndTheDialogIsNotClamped)
{
  set(F_TURN, 350.0 / 360);
  KVParamCtrl_Angle c(nullptr, form, block, F_TURN, 0);
  c.resize(300, c.height());
  c.show();
  c.layout()->activate();
  EXPECT_EQ(c.area->height(), 32);
  EXPECT_EQ(c.valueLabel->text(), "350.00\u00b0");
  QSignalSpy spy(&c, &KVParamCtrl::dataChanged);
  const QPoint centre(c.centreX, c.centreY);
  QWidget* a = c.area;
  // One right and six up is about 9.5 degrees clockwise from the top. From 350 the near way is on
  // to 369.5, not back to 9.5, hence the bounds of 360 and 375.
  mouse(a, QEvent::MouseButtonPress, centre + QPoint(1, -6), Qt::LeftButton, Qt::LeftButton);  // ~10 degrees
  const double first = get(F_TURN) * 360;
  EXPECT_GT(first, 360);
  EXPECT_LT(first, 375);
  // Straight right is 90 degrees; the drag carries on from about 369.5, so the value becomes 360 +
  // 90 = 450.
  mouse(a, QEvent::MouseMove, centre + QPoint(8, 0), Qt::NoButton, Qt::LeftButton);
  EXPECT_NEAR(get(F_TURN) * 360, 450, 1e-6);
  EXPECT_EQ(c.valueLabel->text(), "1x + 90.00\u00b0");
  mouse(a, QEvent::MouseButtonRelease, centre + QPoint(8, 0), Qt::LeftButton, Qt::NoButton);
  // The centre has no direction of its own and counts as 270. From 450, both 270 and 630 are half
  // a turn away, and the lower one is expected.
  mouse(a, QEvent::MouseButtonPress, centre, Qt::RightButton, Qt::RightButton);  // the centre is 270
  EXPECT_NEAR(get(F_TURN) * 360, 270, 1e-6);
  EXPECT_EQ(flagsOf(spy), (std::vector<int>{3, 1, 4, 3}));

  spy.clear();
  answer<KLChooseAngleDlg>([](KLChooseAngleDlg* dlg) { dlg->reject(); });
  QTest::mouseClick(c.valueLabel, Qt::LeftButton);
  EXPECT_EQ(spy.size(), 0);
  QString title;
  answer<KLChooseAngleDlg>([&](KLChooseAngleDlg* dlg) {
    title = dlg->windowTitle();
    type(dlg->turnsBox, "2");
    type(dlg->valueBox, "400");
    dlg->accept();
  });
  QTest::mouseClick(c.valueLabel, Qt::LeftButton);
  EXPECT_EQ(title, "Edit 'Turn' value");
  EXPECT_EQ(flagsOf(spy), std::vector<int>{7});
  // Two turns and 400 degrees give 720 + 400 = 1120; the degrees box may hold more than a full
  // circle.
  EXPECT_NEAR(get(F_TURN) * 360, 1120, 1e-6);
  emit c.curveEditor->ItemsChanged();
  emit c.curveEditor->EndOfEditing(QString());
  EXPECT_EQ(flagsOf(spy), (std::vector<int>{7, 5, 21}));

  // With limits of one turn the dial stops at 360; typing goes beyond.
  KLDataFieldSetLimits(form, F_TURN, 0, 1, KLdfBothLimits);
  set(F_TURN, 350.0 / 360);
  c.refresh();
  mouse(a, QEvent::MouseButtonPress, centre + QPoint(1, -6), Qt::LeftButton, Qt::LeftButton);
  mouse(a, QEvent::MouseButtonRelease, centre + QPoint(1, -6), Qt::LeftButton, Qt::NoButton);
  // The same press as before aims at about 369.5 degrees, but the upper limit of one turn holds it
  // at 360, stored as 1.0.
  EXPECT_DOUBLE_EQ(get(F_TURN), 1.0);
  answer<KLChooseAngleDlg>([&](KLChooseAngleDlg* dlg) {
    type(dlg->turnsBox, "2");
    type(dlg->valueBox, "400");
    dlg->accept();
  });
  QTest::mouseClick(c.valueLabel, Qt::LeftButton);
  // The typed 1120 degrees is kept although the limits still end at one turn.
  EXPECT_NEAR(get(F_TURN) * 360, 1120, 1e-6);
}

TEST_F(Ctrls, SelectorChoosesAndTakesItemsAddedByAPlugIn)
{
  KLDataSetInt(form, block, F_MODE, 0, 1);
  auto* c = new KVParamCtrl_Selector(nullptr, form, block, F_MODE, 0);
  std::unique_ptr<KVParamCtrl_Selector> own(c);
  EXPECT_EQ(c->valueLabel->text(), "On");
  ASSERT_EQ(c->menu->actions().size(), 2);
  EXPECT_FALSE(c->action(0)->isChecked());
  EXPECT_TRUE(c->action(1)->isChecked());
  QSignalSpy spy(c, &KVParamCtrl::dataChanged);
  c->action(0)->trigger();
  EXPECT_EQ(KLDataGetInt(form, block, F_MODE, 0), 0);
  EXPECT_EQ(c->valueLabel->text(), "Off");
  EXPECT_TRUE(c->action(0)->isChecked());
  EXPECT_FALSE(c->action(1)->isChecked());
  // Choosing the checked item again changes nothing and must not send a second signal.
  c->action(0)->trigger();  // already chosen
  EXPECT_EQ(flagsOf(spy), std::vector<int>{7});

  // No item of the stored value: an empty label.
  KLDataSetInt(form, block, F_MODE, 0, 7);
  KVParamCtrl_Selector none(nullptr, form, block, F_MODE, 0);
  EXPECT_EQ(none.valueLabel->text(), "");

  // A plug-in adds and later clears an item through the host.
  KLHostServicesStart();
  KVParamCtrlInstallFacade();
  KVParamCtrl top(nullptr);
  top.valueBlock = block;
  top.appendChild(&none);
  KLInstance inst;
  KLInstanceInit(&inst);
  inst.Context->Kind = KL_CALL_PARAM_WINDOW;
  inst.Context->ParamWindow = static_cast<QWidget*>(&top);
  // The added item carries the value 7, which the block already holds, so the empty label turns to
  // "Custom" at once. Its id must differ from the built-in 0 and 1 and from -1.
  const int id = inst.Services->KLControlAddItem(&inst, F_MODE, 0, "Custom", 7);
  EXPECT_NE(id, -1);
  EXPECT_NE(id, 0);
  EXPECT_NE(id, 1);
  EXPECT_EQ(none.valueLabel->text(), "Custom");
  ASSERT_NE(none.action(id), nullptr);
  QSignalSpy noneSpy(&none, &KVParamCtrl::dataChanged);
  // Going to item 0 first makes the choice of the added item a real change, so both are reported.
  none.action(0)->trigger();
  none.action(id)->trigger();
  EXPECT_EQ(flagsOf(noneSpy), (std::vector<int>{7, 7}));
  // The block gets the item's value, 7, and not its id.
  EXPECT_EQ(KLDataGetInt(form, block, F_MODE, 0), 7);
  EXPECT_TRUE(none.action(id)->isChecked());
  // The rebuild drops the added item and leaves the form's own two. The label keeps its text even
  // though the stored 7 no longer has an item.
  inst.Services->KLControlRebuild(&inst, F_MODE, 0);
  KLInstanceRelease(&inst);
  KLWidgetFacadeInstall(nullptr);
  // top is destroyed before none, so the link to it must not stay behind.
  none.parentCtrl = nullptr;
  EXPECT_EQ(none.action(id), nullptr);
  EXPECT_EQ(none.menu->actions().size(), 2);
  EXPECT_EQ(none.valueLabel->text(), "Custom");
  // The next id is -3, one below -2: added ids count down, and a rebuild does not start the count
  // again.
  EXPECT_EQ(none.query("Again", 1), -2 - 1);  // ids are not reused
}

TEST_F(Ctrls, CheckboxShowsTheLabelBesideTheBox)
{
  KVParamCtrl_Checkbox c(nullptr, form, block, F_ON, 0);
  c.show();
  EXPECT_EQ(c.box->text(), "Enabled");
  // The box itself carries the field's name, so the usual name label stays empty and the name is
  // not shown twice.
  EXPECT_EQ(c.nameLabel->text(), "");
  EXPECT_EQ(c.box->objectName(), "Checkbox");
  EXPECT_FALSE(c.box->isChecked());
  QSignalSpy spy(&c, &KVParamCtrl::dataChanged);
  QTest::mouseClick(c.box, Qt::LeftButton);
  EXPECT_EQ(KLDataGetInt(form, block, F_ON, 0), 1);
  QTest::mouseClick(c.box, Qt::LeftButton);
  EXPECT_EQ(KLDataGetInt(form, block, F_ON, 0), 0);
  EXPECT_EQ(flagsOf(spy), (std::vector<int>{7, 7}));
}

TEST_F(Ctrls, TextStoresEachCharacterAsLatin1)
{
  KLDataSetString(form, block, F_NOTE, 0, "ab");
  KVParamCtrl_Text c(nullptr, form, block, F_NOTE, 0);
  c.show();
  EXPECT_EQ(c.editor->toPlainText(), "ab");
  QSignalSpy spy(&c, &KVParamCtrl::dataChanged);
  // Puts the cursor behind the loaded "ab"; otherwise the new characters could land in front of
  // it.
  c.editor->moveCursor(QTextCursor::End);
  typeChars(c.editor, QStringLiteral("c\u00e9\u03a9"));
  // Each character is stored and reported by itself, with no wait for the focus to leave.
  EXPECT_EQ(flagsOf(spy), (std::vector<int>{21, 21, 21}));
  int32_t size = 0;
  const char* stored = KLDataGetString(form, block, F_NOTE, 0, nullptr, &size);
  ASSERT_NE(stored, nullptr);
  // The accented letter becomes the single byte E9, while the omega has no place in Latin-1 and
  // turns into a question mark.
  EXPECT_EQ(QByteArray(stored), QByteArray("abc\xe9?"));  // the Greek letter is not kept
  EXPECT_EQ(c.editor->currentFont().family(), "Courier");
}

// The title tool's widget as the tests see it: a plain editor whose markup
// is its text in brackets.
class FakeRich : public KLRichTextEditor {
public:
  // The editor is a child of the given parent, which deletes it along with its other children.
  explicit FakeRich(QWidget* parent) : edit(new QTextEdit(parent))
  {
    // Loading text fires this as well as typing, so the control has to tell its own loads from the
    // user's edits.
    QObject::connect(edit, &QTextEdit::textChanged, [this] {
      if (textChanged) textChanged();
    });
  }
  QWidget* widget() override { return edit; }
  void loadMarkup(const std::u16string& markup) override
  {
    ++loads;
    QString t = QString::fromStdU16String(markup);
    // Takes off the first and last characters, so "[Hello]" becomes "Hello"; the text passed in
    // must have both brackets.
    edit->setPlainText(t.mid(1, t.size() - 2));
  }
  std::u16string markup() const override { return (QStringLiteral("[") + edit->toPlainText() + QStringLiteral("]")).toStdU16String(); }
  QTextEdit* edit;
  static inline int loads = 0;
};

TEST_F(Ctrls, RichTextStoresMarkupAndIgnoresTheTime)
{
  KLRichTextSetMaker([](QWidget* parent) -> KLRichTextEditor* { return new FakeRich(parent); });
  KLDataSetWString(form, block, F_TITLE, 0, u"[Hello]");
  // The counter is static and shared by all editors, so it is set back before the control is made.
  FakeRich::loads = 0;
  {
    KVParamCtrl_RichText c(nullptr, form, block, F_TITLE, 0);
    c.show();
    auto* fake = static_cast<FakeRich*>(c.text);
    EXPECT_EQ(fake->edit->toPlainText(), "Hello");
    EXPECT_EQ(FakeRich::loads, 1);
    QSignalSpy spy(&c, &KVParamCtrl::dataChanged);
    c.setTime(0.5);
    // Rich text has no keys over time. Loading again on a time change would also throw away the
    // cursor position.
    EXPECT_EQ(FakeRich::loads, 1);
    fake->edit->moveCursor(QTextCursor::End);
    QTest::keyClicks(fake->edit, "!");
    EXPECT_EQ(flagsOf(spy), std::vector<int>{21});
    int32_t size = 0;
    const char16_t* stored = KLDataGetWString(form, block, F_TITLE, 0, nullptr, &size);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(std::u16string(stored), u"[Hello!]");
    KLDataSetWString(form, block, F_TITLE, 0, u"[Other]");
    c.refresh();
    EXPECT_EQ(fake->edit->toPlainText(), "Other");
    // The refresh loaded new text into the editor, yet the count still stands at the one typed
    // character.
    EXPECT_EQ(spy.size(), 1);
    EXPECT_GE(c.minimumWidth(), 200);
  }
  // The control has been destroyed with its scope by now, and later tests must not get this fake
  // editor.
  KLRichTextSetMaker(nullptr);
}

TEST_F(Ctrls, SetValueBlockMovesASliderAndItsCurveEntry)
{
  set(F_LEVEL, 0.5);
  KLDataBlock* other = KLDataBlockNew(form);
  const double v[3] = {0.25, 0, 0};
  KLDataSetNearestKey(form, other, F_LEVEL, 0, 0, v);
  KVParamCtrl_Slider c(nullptr, form, block, F_LEVEL, 0);
  // Kept to show below that the same editor goes on working and only its entry is swapped for the
  // other block's curve.
  Polydia* editor = c.curveEditor;
  c.setValueBlock(other);
  c.refresh();
  EXPECT_EQ(c.curveEditor, editor);
  EXPECT_EQ(c.valueLabel->text(), "0.25");
  EXPECT_EQ(editor->edit.findEntry(KLDataCurve(form, block, F_LEVEL, 0)), nullptr);
  EXPECT_NE(editor->edit.findEntry(KLDataCurve(form, other, F_LEVEL, 0)), nullptr);
  // Moves the control off the other block before that is freed; otherwise it and its editor would
  // still point into freed memory.
  c.setValueBlock(block);
  KLDataBlockFree(form, other);
}

TEST_F(Ctrls, ANewFontReachesTheMeasuredTexts)
{
  KVParamCtrl_Slider slider(nullptr, form, block, F_LEVEL, 0);
  KVParamCtrl_Angle angle(nullptr, form, block, F_TURN, 0);
  // The font changes only in the preferences here; each control picks it up when lookUpdate is
  // called.
  KLPreferences().fonts[KL_FONT_EFFECTS_NAME] = QFont(QStringLiteral("Helvetica"), 24);
  slider.lookUpdate();
  angle.lookUpdate();
  const QFontMetrics fm(slider.font());
  // The label is sized for a sample text plus 8 pixels, not for its present value, so it keeps its
  // width as the value changes.
  EXPECT_EQ(slider.valueLabel->width(), fm.horizontalAdvance("1.00") + 8);
  EXPECT_EQ(angle.valueLabel->width(), fm.horizontalAdvance(angleSampleText(2)) + 8);
}

TEST_F(Ctrls, SliderWithAnEmptyRangeDrawsNoMarkerAndIgnoresClicks)
{
  // Low and high are both 0.5, so the length by which a position would be divided is zero.
  KLDataSetCurveRange(form, block, F_ALPHA, 0, 0.5, 0.5);
  KVParamCtrl_Slider c(nullptr, form, block, F_ALPHA, 0);
  c.resize(300, c.height());
  c.show();
  c.layout()->activate();
  QSignalSpy spy(&c, &KVParamCtrl::dataChanged);
  // One press lies left of the track and one well inside the area; neither the step nor the jump
  // may change the value.
  mouse(c.area, QEvent::MouseButtonPress, QPoint(2, 5), Qt::LeftButton, Qt::LeftButton);
  mouse(c.area, QEvent::MouseButtonPress, QPoint(150, 5), Qt::LeftButton, Qt::LeftButton);
  EXPECT_EQ(flagsOf(spy), std::vector<int>{});
  c.area->grab();  // paints without dividing by zero
}

TEST_F(Ctrls, AColumnOfControlsOpenAndCollapsed)
{
  set(F_LEVEL, 0.3);
  set(F_TURN, 100.0 / 360);
  const double red[3] = {1, 0, 0}, blue[3] = {0, 0, 1};
  KLDataSetValue(form, block, F_TINT, 0, 0, red);
  KLDataSetValue(form, block, F_TINT, 0, 1, blue);
  KLDataSetInt(form, block, F_COUNT, 0, 12);
  KLDataSetInt(form, block, F_MODE, 0, 1);
  KLDataSetString(form, block, F_NOTE, 0, "a note");
  KLDataSetWString(form, block, F_TITLE, 0, u"Title markup");
  // The controls are children of this local widget and are destroyed with it, before the fixture
  // frees the block.
  QWidget column;
  auto* box = new QVBoxLayout(&column);
  box->setSpacing(1);
  auto* slider = new KVParamCtrl_Slider(&column, form, block, F_LEVEL, 0);
  auto* colour = new KVParamCtrl_Color(&column, form, block, F_TINT, 0);
  auto* angle = new KVParamCtrl_Angle(&column, form, block, F_TURN, 0);
  auto* count = new KVParamCtrl_Number(&column, form, block, F_COUNT, 0, 1);
  auto* selector = new KVParamCtrl_Selector(&column, form, block, F_MODE, 0);
  auto* check = new KVParamCtrl_Checkbox(&column, form, block, F_ON, 0);
  auto* note = new KVParamCtrl_Text(&column, form, block, F_NOTE, 0);
  auto* title = new KVParamCtrl_RichText(&column, form, block, F_TITLE, 0);
  for (QWidget* w : std::initializer_list<QWidget*>{slider, colour, angle, count, selector, check, note, title})
    box->addWidget(w);
  column.resize(420, 700);
  column.show();
  // Applies the layout at once, so that visibility, heights and the picture do not depend on
  // events still waiting.
  box->activate();
  EXPECT_TRUE(slider->curveEditor->isVisible());
  ASSERT_TRUE(saveShot(&column, "value-controls-open.png"));
  const int openHeight = slider->height();

  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  // The enter event puts the angle's label in the state it has under the mouse, for the second
  // picture.
  QApplication::sendEvent(angle->valueLabel, &enter);
  check->setEnabled(false);
  count->setEnabled(false);
  for (KVAnimatedCtrl* c : std::initializer_list<KVAnimatedCtrl*>{slider, colour, angle}) c->setOpen(false);
  box->activate();
  EXPECT_FALSE(slider->curveEditor->isVisible());
  // Collapsing takes away just the 64 pixels of the curve editor.
  EXPECT_EQ(slider->height(), openHeight - 64);
  // The collapsed state is kept as a flag on the curve in the block, not only in the widget.
  EXPECT_EQ(KLDataCurve(form, block, F_LEVEL, 0)->flags & KL_CURVE_HIDDEN, KL_CURVE_HIDDEN);
  ASSERT_TRUE(saveShot(&column, "value-controls-collapsed.png"));
}

}  // namespace
