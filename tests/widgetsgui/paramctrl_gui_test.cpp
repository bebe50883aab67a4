// The parameter control base class on real data forms and blocks, and the
// host services that reach controls through the widget facade.
#include "widgets/klparamctrl_gui.h"
#include "widgets/klpolyedit.h"
#include "widgets/klvaluectrls_gui.h"

#include "shell/klprefs.h"
#include "core/kldatablock.h"
#include "core/kldataform.h"
#include "core/klcore.h"
#include "core/kleffect.h"
#include "core/klproject.h"
#include "core/klprojectfile.h"
#include "core/klinstance.h"
#include "host/klservices.h"
#include "host/klwidgetfacade.h"
#include "shots.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <QGridLayout>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

// Field indices, in the order SetUp adds the fields. Keep the two in step.
enum { F_LEVEL, F_MODE, F_HIDDEN };

// Supplies a slider field, which has a curve and can collapse, a plain number field, and a number
// field marked hidden.
struct Controls : ::testing::Test {
  KLDataForm* form = nullptr;
  KLDataBlock* block = nullptr;
  void SetUp() override
  {
    KLPrefsDefaults();
    form = KLDataFormNew();
    KLDataFormAddField(form, KLDF_SLIDER, "Level", 1);
    KLDataFormAddField(form, KLDF_LONG, "Mode", 1);
    KLDataFormAddField(form, KLDF_LONG, "Hidden", 1);
    // Set before any control is built, since a control takes its hidden state from the field.
    form->fields[F_HIDDEN].flags = KLdfHide;
    block = KLDataBlockNew(form);
  }
  void TearDown() override
  {
    KLDataBlockFree(form, block);
    KLDataFormFree(form);
    // Some tests here change fonts and colours in the shared preferences, so they are put back
    // afterwards.
    KLPrefsDefaults();
  }
  // Looked up afresh on each call; the tests read and set the collapse bit on it directly.
  KLCurve* levelCurve() const { return KLDataCurve(form, block, F_LEVEL, 0); }
};

// A control that counts what the host asks of it.
class Counting : public KVParamCtrl {
public:
  using KVParamCtrl::KVParamCtrl;
  // Only refresh() is overridden, so a test can tell which control a host call reached and how
  // often.
  int refreshed = 0;
  void refresh() override { ++refreshed; }
};

// The expected sizes are computed from the control's own font, so the test holds on a machine with
// other fonts.
TEST_F(Controls, SizesComeFromTheFontMetrics)
{
  KVParamCtrl c(nullptr, form, block, F_MODE, 0);
  const QFontMetrics fm(c.font());
  const int lh = fm.lineSpacing(), cw = fm.maxWidth();
  EXPECT_EQ(c.lineHeight, lh);
  EXPECT_EQ(c.charWidth, cw);
  EXPECT_EQ(c.sizeHint(), QSize(3 * cw, lh + 4));
  EXPECT_EQ(c.nameLabel->text(), "Mode");
  EXPECT_EQ(c.nameLabel->sizeHint(), QSize(fm.horizontalAdvance("Mode") + 16, lh + 2));
  EXPECT_EQ(c.area->sizeHint(), QSize(3 * cw, lh + 2));
  c.valueLabel->setText("1");
  // A value label is never narrower than three character widths; "1" falls under that minimum,
  // while the long text below goes beyond it.
  EXPECT_EQ(c.valueLabel->sizeHint(), QSize(std::max(fm.horizontalAdvance("1") + 8, 3 * cw), lh + 2));
  const QString wide = "12345.678 units";
  c.valueLabel->setText(wide);
  EXPECT_EQ(c.valueLabel->sizeHint().width(), fm.horizontalAdvance(wide) + 8);
  EXPECT_EQ(c.font().family(), KLPrefsFont(KL_FONT_EFFECTS_NAME).family());
  EXPECT_EQ(c.nameLabel->height(), lh + 2);

  // A flattened control's value label is as wide as its text plus 4, also
  // once laid out.
  c.valueLabel->setText("7");
  // Flattening drops the three-character minimum and halves the padding from 8 to 4.
  c.flatten();
  EXPECT_EQ(c.valueLabel->sizeHint().width(), fm.horizontalAdvance("7") + 4);
  c.resize(300, lh + 8);
  // Applies the layout now, since the control is never shown here.
  c.layout()->activate();
  EXPECT_EQ(c.valueLabel->width(), fm.horizontalAdvance("7") + 4);
}

// The collapsed state is held in two places that must agree: the control's flags and the hidden
// bit of its curve. The frame shows it too, sunken when open and raised when collapsed.
TEST_F(Controls, AClickOnTheFrameTogglesACollapsibleControl)
{
  KVParamCtrl c(nullptr, form, block, F_LEVEL, 0);
  c.show();
  EXPECT_EQ(c.frameStyle(), QFrame::Panel | QFrame::Sunken);  // the curve's bit 0 is clear
  QSignalSpy spy(&c, &KVParamCtrl::controlOpen);
  QTest::mouseClick(&c, Qt::LeftButton, {}, QPoint(0, 0));
  ASSERT_EQ(spy.size(), 1);
  // Argument 0 of the signal is the new open state and argument 3 the field index.
  EXPECT_EQ(spy[0][0].toInt(), 0);
  EXPECT_EQ(spy[0][3].toInt(), F_LEVEL);
  EXPECT_EQ(c.flags & KLdfHideContent, KLdfHideContent);
  EXPECT_EQ(c.frameStyle(), QFrame::Panel | QFrame::Raised);
  EXPECT_EQ(levelCurve()->flags & KL_CURVE_HIDDEN, KL_CURVE_HIDDEN);
  QTest::mouseClick(&c, Qt::LeftButton, {}, QPoint(0, 0));
  ASSERT_EQ(spy.size(), 2);
  EXPECT_EQ(spy[1][0].toInt(), 1);
  EXPECT_EQ(levelCurve()->flags & KL_CURVE_HIDDEN, 0u);

  // A control built over a collapsed curve starts collapsed.
  levelCurve()->flags |= KL_CURVE_HIDDEN;
  KVParamCtrl again(nullptr, form, block, F_LEVEL, 0);
  EXPECT_EQ(again.flags & KLdfHideContent, KLdfHideContent);

  // Without a curve the control shows a raised panel; a bare control is not
  // collapsible and a click does nothing.
  KVParamCtrl plain(nullptr, form, block, F_MODE, 0);
  EXPECT_EQ(plain.frameStyle(), QFrame::Panel | QFrame::Raised);
  KVParamCtrl bare(nullptr);
  QSignalSpy none(&bare, &KVParamCtrl::controlOpen);
  QTest::mouseClick(&bare, Qt::LeftButton, {}, QPoint(0, 0));
  // Closing a control that cannot collapse must neither signal nor set the flag, just like the
  // click before it.
  bare.setOpen(false);
  EXPECT_EQ(none.size(), 0);
  EXPECT_EQ(bare.flags, 0u);
}

// Collapses a control over a clip, saves the project, loads it again and checks that a new control
// starts collapsed.
TEST_F(Controls, ACollapseIsSavedWithTheProject)
{
  static bool core = KLCoreInit("Tavrin", "tavapp", "Tavrin 5.0", (tavTestHome() + "/bin/tavapp").c_str(),
                                tavTestHome().c_str()) == 1;
  ASSERT_TRUE(core);
  KLEffectClass* cls = KLEffectClassNew(("widgets-collapse" + tavRunTag()).c_str());
  cls->Name = strdup("Test/Collapse");
  cls->RenderVideoFunction = [](KLInstance*) -> KLPicture* { return nullptr; };
  KLDataFormAddField(&cls->df, KLDF_SLIDER, "Level", 1);
  ASSERT_TRUE(KLEffectRegister(cls));
  KLProject* p = KLProjectNew();
  KLTrack* track = KLProjectAddTrack(p);
  KLClip* clip = KLClipNew(cls, track, 0, 2);
  ASSERT_TRUE(clip && KLTrackPlaceClip(clip, track, 0, 2));
  {
    // Scoped so that the control is gone before the project and its values are freed.
    KVParamCtrl c(nullptr, &cls->df, clip->values, 0, 0);
    c.setOpen(false);
  }
  const std::string path = tavTestHome() + "/collapse" + tavRunTag() + ".tvp";
  ASSERT_EQ(KLProjectFileSave(path.c_str(), &p, 1), 1);
  // The first project is freed before loading, so the state found below must come from the file.
  KLProjectFree(p);

  std::vector<KLProject*> read;
  std::string error;
  ASSERT_EQ(KLProjectFileLoad(path.c_str(), &read, &error), 1) << error;
  ASSERT_EQ(read.size(), 1u);
  KLClip* back = read[0]->tracks ? read[0]->tracks->clips : nullptr;
  ASSERT_NE(back, nullptr);
  // The loaded clip must resolve to the same registered class, because that class's form is used
  // to read its values.
  ASSERT_EQ(back->cls, cls);
  {
    KVParamCtrl c(nullptr, &cls->df, back->values, 0, 0);
    EXPECT_EQ(c.flags & KLdfHideContent, KLdfHideContent);
    EXPECT_EQ(c.frameStyle(), QFrame::Panel | QFrame::Raised);
  }
  for (KLProject* q : read) KLProjectFree(q);
}

// A parameter window as a block builds it: a bare control over the value
// block holding one control per field.
struct Window {
  // Owns the three counting controls through Qt parenting. The pointers below must stay in the
  // order of the field enum, because the loop takes each field index from the pointer's position.
  KVParamCtrl top{nullptr};
  Counting* level;
  Counting* mode;
  Counting* hidden;
  Window(KLDataForm* form, KLDataBlock* block)
  {
    // The top control is built without a form, so its value block has to be set by hand for
    // lookups to match.
    top.valueBlock = block;
    top.setLayout(new QVBoxLayout);
    for (Counting** c : {&level, &mode, &hidden}) {
      const int field = int(c - &level);
      *c = new Counting(&top, form, block, field, 0);
      // Two separate links: the layout places the widget, while appendChild puts the control in
      // the child list that the control tree is walked by.
      top.layout()->addWidget(*c);
      top.appendChild(*c);
    }
  }
};

// A lookup must match block, field and element together. Visibility plays no part, so a hidden
// control can be found and shown later.
TEST_F(Controls, FindControlSeesHiddenControlsOfItsOwnBlockOnly)
{
  Window w(form, block);
  w.top.show();
  EXPECT_TRUE(w.hidden->isHidden());
  EXPECT_EQ(w.top.findControl(block, F_HIDDEN, 0), w.hidden);
  EXPECT_EQ(w.top.findControl(block, F_MODE, 0), w.mode);
  // The field has one element, so index 1 matches nothing.
  EXPECT_EQ(w.top.findControl(block, F_MODE, 1), nullptr);
  KLDataBlock* other = KLDataBlockNew(form);
  EXPECT_EQ(w.top.findControl(other, F_MODE, 0), nullptr);
  // A new value block reaches every control.
  w.top.setValueBlock(other);
  EXPECT_EQ(w.top.findControl(other, F_MODE, 0), w.mode);
  // Back to the original block before the other one is freed, or the controls would keep pointing
  // at released memory.
  w.top.setValueBlock(block);
  KLDataBlockFree(form, other);
  EXPECT_EQ(w.level->nextSibling, w.mode);
  EXPECT_EQ(w.hidden->prevSibling, w.mode);
}

// Sends show, enable, refresh and add-item calls through the service table and checks that just
// the addressed control reacts.
TEST_F(Controls, HostServicesReachTheControlOfFieldAndElement)
{
  KLHostServicesStart();
  KVParamCtrlInstallFacade();
  Window w(form, block);
  w.top.show();
  KLInstance inst;
  KLInstanceInit(&inst);
  // These two fields open the way to the controls; the second half of the test changes only Kind.
  inst.Context->Kind = KL_CALL_PARAM_WINDOW;
  inst.Context->ParamWindow = static_cast<QWidget*>(&w.top);
  const KLHostServices& svc = *inst.Services;

  // The last argument switches: 1 shows or enables, 0 hides or disables.
  svc.KLControlShow(&inst, F_HIDDEN, 0, 1);
  EXPECT_FALSE(w.hidden->isHidden());
  svc.KLControlEnable(&inst, F_MODE, 0, 0);
  EXPECT_FALSE(w.mode->isEnabled());
  EXPECT_TRUE(w.level->isEnabled());
  svc.KLControlRefresh(&inst, F_LEVEL, 0);
  EXPECT_EQ(w.level->refreshed, 1);
  EXPECT_EQ(w.mode->refreshed + w.hidden->refreshed, 0);
  svc.KLControlShow(&inst, F_LEVEL, 0, 0);
  EXPECT_TRUE(w.level->isHidden());
  EXPECT_EQ(svc.KLControlAddItem(&inst, F_MODE, 0, "One", 1), -1);  // no items here

  // Another kind of call reaches nothing.
  inst.Context->Kind = KL_CALL_PARAM_WINDOW - 1;
  svc.KLControlShow(&inst, F_LEVEL, 0, 1);
  svc.KLControlEnable(&inst, F_MODE, 0, 1);
  svc.KLControlRefresh(&inst, F_LEVEL, 0);
  EXPECT_TRUE(w.level->isHidden());
  EXPECT_FALSE(w.mode->isEnabled());
  EXPECT_EQ(w.level->refreshed, 1);
  KLInstanceRelease(&inst);
  // The window is about to go out of scope, so the facade is removed for the tests that follow.
  KLWidgetFacadeInstall(nullptr);
}

// Builds a top control with one direct child and one group that has a member. The update reaches
// the child and the group but does not go down to the member.
TEST_F(Controls, LookUpdateReachesOnlyABlocksDirectChildren)
{
  KVParamCtrl top(nullptr);
  auto* direct = new KVParamCtrl(&top, form, block, F_MODE, 0);
  top.appendChild(direct);
  auto* group = new KVParamCtrl(&top);
  top.appendChild(group);
  auto* member = new KVParamCtrl(group, form, block, F_LEVEL, 0);
  group->appendChild(member);
  // Taken before the preferences change, to compare with the member's font afterwards.
  const QFont before = member->font();

  QFont bigger(QStringLiteral("Helvetica"), 20);
  KLPreferences().fonts[KL_FONT_EFFECTS_NAME] = bigger;
  KLPreferences().colors[KL_COLOR_PARAM_CONTROL] = QColor(10, 20, 30);
  top.lookUpdate();
  EXPECT_EQ(direct->font().pointSize(), 20);
  // The cached metrics must be recomputed along with the font, or the sizes would still follow the
  // old one.
  EXPECT_EQ(direct->lineHeight, QFontMetrics(direct->font()).lineSpacing());
  EXPECT_EQ(direct->nameLabel->font().pointSize(), 20);
  EXPECT_EQ(direct->palette().color(QPalette::Window), QColor(10, 20, 30));
  EXPECT_EQ(group->font().pointSize(), 20);
  EXPECT_EQ(member->font(), before);
  EXPECT_NE(member->palette().color(QPalette::Window), QColor(10, 20, 30));
}

TEST_F(Controls, ADisabledValueLabelIsGreyEvenWhileHovered)
{
  // Whole pixels of text, so that the text colour shows as it is.
  KLPreferences().fonts[KL_FONT_EFFECTS_NAME].setStyleStrategy(QFont::NoAntialias);
  KVParamCtrl c(nullptr, form, block, F_MODE, 0);
  c.valueLabel->setText("8888");
  c.resize(200, 30);
  c.show();
  c.layout()->activate();
  // Renders the label off screen and collects every distinct pixel colour, so a test can ask
  // whether a colour appears without knowing where.
  auto colours = [&] {
    const QImage img = c.valueLabel->grab().toImage();
    QSet<QRgb> out;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) out.insert(img.pixel(x, y));
    return out;
  };
  const QColor hover = QColor(180, 182, 188).lighter(120);
  // Hovering is faked with an enter event, which needs no real pointer over the window.
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  QApplication::sendEvent(c.valueLabel, &enter);
  ASSERT_TRUE(c.valueLabel->hovered);
  EXPECT_TRUE(colours().contains(hover.rgb()));
  EXPECT_TRUE(colours().contains(QColor(0, 0, 0).rgb()));

  // No leave event is sent, so the label still counts as hovered. Disabled has to win over hovered
  // when it paints.
  c.setEnabled(false);
  const QSet<QRgb> grey = colours();
  EXPECT_FALSE(grey.contains(hover.rgb()));
  EXPECT_TRUE(grey.contains(QColor(200, 200, 200).rgb()));  // the control's background
  // Disabled text is drawn in this grey instead of black.
  EXPECT_TRUE(grey.contains(QColor(96, 96, 96).rgb()));
  EXPECT_FALSE(grey.contains(QColor(0, 0, 0).rgb()));
  saveShot(&c, "paramctrl-disabled.png");
}

// A render worker copies a clip (its values and curves) while it holds the
// model lock. What the controls write into the clip waits for that lock, and
// a control that changes nothing never waits for it: the window stays
// answering while a long step of a render holds it.
TEST_F(Controls, WritesToTheClipWaitForTheModelLockAndNoChangeTakesIt)
{
  using namespace std::chrono_literals;
  // Two keys, at 0 and 0.5, both with value 0.25. The cases below select, move and delete the
  // second one.
  KLKfSet(levelCurve(), 0, 1, 0.25, 0, 0);
  KLKfSet(levelCurve(), 0.5, 1, 0.25, 0, 0);
  ASSERT_EQ(KLCurveKeyCount(levelCurve()), 2);
  KVParamCtrl collapsible(nullptr, form, block, F_LEVEL, 0);
  KVParamCtrl_Number number(nullptr, form, block, F_MODE, 0, 1);
  PolyEdit curves, shower;
  curves.addParameterCurves(levelCurve(), QStringLiteral("Level"), "RelTime", "", nullptr, nullptr);
  auto hidden = [this] { return (levelCurve()->flags & KL_CURVE_HIDDEN) != 0; };
  // Reads the list each time it is called, as the curve is changed between calls. It needs two
  // keys, so it is not used once one has been deleted.
  auto lastKey = [this] { return levelCurve()->first->next; };

  struct Case {
    const char* what;
    std::function<void()> write;
    // Tells whether the write has landed. The worker calls it while holding the lock, and the main
    // thread calls it again after the join.
    std::function<bool()> written;
  };
  // The order matters, as each case starts from what the one before left. Collapse sets the bit
  // that the second case clears, and the selection made in the fourth line picks the key that is
  // then moved and deleted. The rectangle from 0.4 to 0.6 catches the key at 0.5 but not the one
  // at 0, and the move takes its value from 0.25 to 0.75.
  const Case changes[] = {
      {"collapse", [&] { collapsible.setOpen(false); }, hidden},
      {"open from the curve editor",
       [&] {
         shower.addParameterCurves(levelCurve(), QStringLiteral("Level"), "RelTime", "", nullptr, nullptr);
         shower.setCurveVisible(levelCurve(), 1);
       },
       [&] { return !hidden(); }},
      {"select a key", [&] { curves.selectInRect(0.4, 0, 0.6, 1); }, [&] { return (lastKey()->flags & POLY_SELECTED) != 0; }},
      {"move a key", [&] { curves.moveSelected(0, 0.5, 0, 0, 0, 2); }, [&] { return lastKey()->value[0] == 0.75; }},
      {"delete a key", [&] { curves.deleteSelKeys(); }, [&] { return KLCurveKeyCount(levelCurve()) == 1; }},
      {"type a number", [&] { number.numValueChanged(5); }, [&] { return KLDataGetInt(form, block, F_MODE, 0) == 5; }},
  };
  for (const Case& c : changes) {
    SCOPED_TRACE(c.what);
    // Guards against a case that passes because its result was already there.
    ASSERT_FALSE(c.written());
    std::atomic<bool> holding{false};
    // Starts as true, the failing answer, so the check passes only if the worker really looked.
    bool writtenWhileHeld = true;
    std::thread worker([&] {
      KLLocker lock;
      holding = true;
      // Leaves the main thread ample time to reach its write while the lock is held; the look
      // comes at the end of that time.
      std::this_thread::sleep_for(300ms);
      writtenWhileHeld = c.written();
    });
    while (!holding) std::this_thread::yield();
    c.write();
    // The join also makes the worker's plain bool readable here without a race.
    worker.join();
    EXPECT_FALSE(writtenWhileHeld);
    EXPECT_TRUE(c.written());
  }

  // Built over a clip whose curves already say what the control shows, and
  // told again what it shows: nothing to write, no wait.
  std::atomic<bool> holding{false}, done{false};
  bool doneWhileHeld = false;
  std::thread worker([&] {
    KLLocker lock;
    holding = true;
    // Holds the lock until the main thread reports done, but for ten seconds at most (2000 times 5
    // ms). If a control did wait for the lock, the test would fail rather than hang.
    for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(5ms);
    doneWhileHeld = done;
  });
  while (!holding) std::this_thread::yield();
  {
    KVParamCtrl open(nullptr, form, block, F_LEVEL, 0);
    open.setOpen(true);
    // Prepares a curve that is already hidden, so that building and closing the next control has
    // nothing to change.
    levelCurve()->flags |= KL_CURVE_HIDDEN;
    KVParamCtrl closed(nullptr, form, block, F_LEVEL, 0);
    closed.setOpen(false);
    levelCurve()->flags &= ~KL_CURVE_HIDDEN;
    curves.setCurveVisible(levelCurve(), 1);
  }
  // Set after the scope above has closed, so building and destroying the controls is covered as
  // well as the calls on them.
  done = true;
  worker.join();
  EXPECT_TRUE(doneWhileHeld);
}

}  // namespace
