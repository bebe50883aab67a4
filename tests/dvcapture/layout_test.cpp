// The capture window as built: every widget by object name with its text,
// range and size, the frames and where the layouts place each widget, and a
// screenshot of the whole window.
#include "toolhost.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>

using namespace dvtest;

namespace {

// Each test builds its own window through open() and then reaches widgets, layouts and the timer
// by object name. An object name is therefore part of what is checked here: renaming one breaks a
// test even when the screen looks the same.
class Layout : public Fixture {
protected:
  // Constructs the window directly rather than through the tool's run function, shows it, and
  // handles the pending events before returning, so that callers read settled geometry and texts.
  // The window deletes itself on close, so the returned pointer must not be used after that.
  KVDSDvGrabDlg* open()
  {
    auto* w = new KVDSDvGrabDlg(-1, &host.inst, nullptr);
    w->show();
    QCoreApplication::processEvents();
    return w;
  }
};

// Returns the entries in display order, so comparing the result with a list checks order and count
// as well as wording. A combo box without entries gives an empty list.
QStringList items(QComboBox* c)
{
  QStringList out;
  for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
  return out;
}

TEST_F(Layout, WindowIsANonModalDialogThatDeletesItselfWhenClosed)
{
  KVDSDvGrabDlg* w = open();
  EXPECT_EQ(w->objectName(), "KVDSDvGrabDlg");
  EXPECT_EQ(w->windowTitle(), "Capture Tool");
  EXPECT_FALSE(w->isModal());
  EXPECT_TRUE(w->testAttribute(Qt::WA_DeleteOnClose));
  const Qt::WindowFlags flags = w->windowFlags();
  // Qt::Dialog includes the Qt::Window bit, and testFlag wants every bit of the flag it is given,
  // so a plain window would not pass. Further flags on the window are tolerated. The number
  // printed tells which flag is absent.
  for (Qt::WindowType f : {Qt::Dialog, Qt::CustomizeWindowHint, Qt::WindowTitleHint, Qt::WindowSystemMenuHint,
                           Qt::WindowCloseButtonHint})
    EXPECT_TRUE(flags.testFlag(f)) << int(f);
  EXPECT_EQ(w->focusPolicy(), Qt::ClickFocus);
  EXPECT_EQ(w->minimumSize(), QSize(320, 240));
  // value(0) yields an invalid QSize when the icon has no sizes, so a window without an icon fails
  // the comparison below instead of indexing an empty list.
  const QSize icon = w->windowIcon().availableSizes().value(0);
  EXPECT_EQ(icon, QSize(20, 20));

  w->slotSetCaption(QStringLiteral("DV Cam/VCR - Sony"));
  EXPECT_EQ(w->windowTitle(), "Capture Tool - DV Cam/VCR - Sony");
  // An empty name has to remove the separator along with the device, leaving the bare title and
  // not "Capture Tool - ".
  w->slotSetCaption(QString());
  EXPECT_EQ(w->windowTitle(), "Capture Tool");
}

TEST_F(Layout, EveryWidgetWithItsTextAndSettings)
{
  KVDSDvGrabDlg* w = open();
  struct Text {
    const char* name;
    const char* text;
  };
  // The texts are compared exactly, so the trailing space in "DV NTSC " counts. The time displays
  // show what they hold before any take has run.
  const Text labels[] = {
      {"mpHDDRecTitleLbl", "Captured"},
      {"mpHDDRecTimeElapsedDispLbl", "00:00:00"},
      {"mpRCTitleLbl", "Remote"},
      {"mpRCTimecodeDispLbl", "00:00:00:00"},
      {"mpCaptureTitleLbl", "Capture Settings"},
      {"mpCaptureDeviceLbl", "Device"},
      {"mpCaptureStandardLbl", "Video Standard"},
      {"mpCaptureCfgLbl", "Setup"},
      {"mpCaptureDirLbl", "Capture Dir"},
      {"mpCaptureFileLbl", "Capture File"},
      // The open window's info line: no device yet.
      {"mpCaptureInfoDispLbl", "DV NTSC "},
      {"mpCaptureInfoLbl", "Info"},
      {"mpHDDRecTimerTitleLbl", "Timer"},
      {"mpHDDRecTimerHrsLbl", "H"},
      {"mpHDDRecTimerMinLbl", "M"},
      {"mpHDDRecTimerSecLbl", "S"},
      {"mpHDDRecTimeRemainDispLbl", "00:00:00"},
      {"mpHDDRecTimeRemainLbl", "Record Time remaining"},
      {"mpHDDRecTimeAvailDispLbl", "0 sec"},
      {"mpHDDRecTimeAvailLbl", "Disk Time available"},
      {"mpHDDRecSplitSizeLbl", "File Split Size"},
      {"mpHDDRecSceneDetectLbl", "DV Scene Detection"},
      {"mpAVPBrightnessLbl", "Brightness"},
      {"mpAVPContrastLbl", "Contrast"},
      {"mpAVPHueLbl", "Hue"},
      {"mpAVPSaturationLbl", "Saturation"},
      {"mpAVPVolumeLbl", "Audio Gain"},
      {"mpAVPSourceSelectLbl", "Source"},
  };
  // A missing label ends the test here, because the next line would dereference a null pointer. A
  // wrong text is only recorded, so one run reports all the wrong ones by name.
  for (const Text& t : labels) {
    auto* l = child<QLabel>(w, t.name);
    ASSERT_TRUE(l) << t.name;
    EXPECT_EQ(l->text(), QLatin1String(t.text)) << t.name;
  }
  const Text texts[] = {{"mpCaptureDeviceRefreshBtn", "Refresh"},
                        {"mpCaptureDirBrowseBtn", "Browse"},
                        {"mpCaptureFileBrowseBtn", "Browse"}};
  for (const Text& t : texts) {
    auto* b = child<QPushButton>(w, t.name);
    ASSERT_TRUE(b) << t.name;
    EXPECT_EQ(b->text(), QLatin1String(t.text)) << t.name;
  }

  // Icon buttons: size limits and whether they stay pressed.
  struct Button {
    const char* name;
    // Equal limits fix a button's size. Only mpRCPlayBtn has room to grow, from 26 to 88 pixels
    // wide, in the three grid columns it spans.
    QSize minimum, maximum;
    // Compared with isCheckable(): true means the button can stay down to show a state, false
    // means it springs back after each click, as the record stop and the two frame step buttons
    // do.
    bool toggle;
  };
  const Button buttons[] = {
      {"mpHDDRecStartBtn", {40, 26}, {40, 26}, true}, {"mpHDDRecStopBtn", {40, 26}, {40, 26}, false},
      {"mpRCPauseBtn", {26, 26}, {26, 26}, true},     {"mpRCPlayBtn", {26, 26}, {88, 26}, true},
      {"mpRCStopBtn", {26, 26}, {26, 26}, true},      {"mpRCRewBtn", {26, 26}, {26, 26}, true},
      {"mpRCFFwdBtn", {26, 26}, {26, 26}, true},      {"mpRCFrameRevBtn", {26, 26}, {26, 26}, false},
      {"mpRCFrameFwdBtn", {26, 26}, {26, 26}, false},
  };
  for (const Button& b : buttons) {
    auto* p = child<QPushButton>(w, b.name);
    ASSERT_TRUE(p) << b.name;
    EXPECT_EQ(p->minimumSize(), b.minimum) << b.name;
    EXPECT_EQ(p->maximumSize(), b.maximum) << b.name;
    EXPECT_EQ(p->isCheckable(), b.toggle) << b.name;
    EXPECT_TRUE(p->text().isEmpty()) << b.name;
    EXPECT_EQ(p->icon().availableSizes().value(0), QSize(16, 16)) << b.name;
  }
  // The remote stop button shows the record stop button's picture.
  const QImage recordStop = child<QPushButton>(w, "mpHDDRecStopBtn")->icon().pixmap(16, 16).toImage();
  EXPECT_EQ(child<QPushButton>(w, "mpRCStopBtn")->icon().pixmap(16, 16).toImage(), recordStop);
  // This is the counter-check for the comparison above. If no icon had loaded, all the images
  // would be empty and equal, and only this line would notice.
  EXPECT_NE(child<QPushButton>(w, "mpRCPauseBtn")->icon().pixmap(16, 16).toImage(), recordStop);

  auto* preview = child<QWidget>(w, "mpVideoPreviewWidget");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->minimumSize(), QSize(400, 300));
  // With the minimum equal to the maximum, no layout can stretch or squeeze the preview; the
  // resize test further down relies on that.
  EXPECT_EQ(preview->maximumSize(), QSize(400, 300));
  // The palette colour alone is not enough: Qt fills a child widget's background with it only when
  // autoFillBackground is on, so both are checked.
  EXPECT_EQ(preview->palette().color(QPalette::Window), QColor(Qt::black));
  EXPECT_TRUE(preview->autoFillBackground());

  struct List {
    const char* name;
    QStringList items;
    // Index of the selected entry. It is 0 throughout, so the first entry is the default; for the
    // video standard that is NTSC, in agreement with the "DV NTSC " info line above.
    int current;
  };
  const List lists[] = {
      // Filled when the window opens; no device offered here.
      {"mpCaptureDeviceCombo", {"-Select Device-"}, 0},
      {"mpCaptureStandardCombo", {"NTSC", "PAL"}, 0},
      {"mpCaptureCfgCombo", {"DV"}, 0},
      {"mpHDDRecSplitSizeCombo", {"4 GB", "2 GB", "800 MB", "700 MB", "650 MB"}, 0},
      {"mpAVPSourceSelectCombo", {"Composite", "S-Video"}, 0},
  };
  for (const List& l : lists) {
    auto* c = child<QComboBox>(w, l.name);
    ASSERT_TRUE(c) << l.name;
    EXPECT_EQ(items(c), l.items) << l.name;
    EXPECT_EQ(c->currentIndex(), l.current) << l.name;
  }
  // The directory and file lists are checked only for being read-only to typing; their entries are
  // not compared in this test.
  for (const char* name : {"mpCaptureDeviceCombo", "mpCaptureDirCombo", "mpCaptureFileCombo"})
    EXPECT_FALSE(child<QComboBox>(w, name)->isEditable()) << name;

  struct Spin {
    const char* name;
    int maximum;
  };
  // The three ranges together reach from 00:00:00 to 99:59:59, which is 99 * 3600 + 59 * 60 + 59 =
  // 359999 seconds. Minutes and seconds stop at 59, so no time can be entered in two ways.
  for (const Spin& s : {Spin{"mpHDDRecTimerHrsSpin", 99}, Spin{"mpHDDRecTimerMinSpin", 59}, Spin{"mpHDDRecTimerSecSpin", 59}}) {
    auto* b = child<QSpinBox>(w, s.name);
    ASSERT_TRUE(b) << s.name;
    EXPECT_EQ(b->minimum(), 0) << s.name;
    EXPECT_EQ(b->maximum(), s.maximum) << s.name;
    EXPECT_EQ(b->singleStep(), 1) << s.name;
  }
  for (const char* name : {"mpAVPBrightnessSlider", "mpAVPContrastSlider", "mpAVPHueSlider", "mpAVPSaturationSlider",
                           "mpAVPVolumeSlider"}) {
    // Only the existence and direction of the sliders are fixed here; their ranges and positions
    // are not looked at.
    auto* s = child<QSlider>(w, name);
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(s->orientation(), Qt::Horizontal) << name;
  }
  auto* timerCheck = child<QCheckBox>(w, "mpHDDRecTimerCheck");
  ASSERT_TRUE(timerCheck);
  // This box carries no text because the separate "Timer" label names it, while the scene
  // detection box has a text of its own next to its label.
  EXPECT_TRUE(timerCheck->text().isEmpty());
  auto* sceneCheck = child<QCheckBox>(w, "mpHDDRecSceneDetectCheck");
  ASSERT_TRUE(sceneCheck);
  EXPECT_EQ(sceneCheck->text(), "enabled");
  // The timer is a QObject and not a widget, so it is looked up with findChild, which finds it
  // only among the window's descendants. Its interval is in milliseconds: one tick a second.
  auto* tick = w->findChild<QTimer*>(QStringLiteral("mpHDDRecTimer"));
  ASSERT_TRUE(tick);
  EXPECT_EQ(tick->interval(), 1000);
}

// Where a widget sits in a grid: row, column, rows and columns spanned.
struct Cell {
  // May also name a nested layout, as pHDDRecTimerLayout does inside pCapSettingsLayout.
  const char* widget;
  int row, column, rows, columns;
};

// Finds the grid by name, then looks up each listed object and compares the position the grid
// reports for it. Items of the grid that are not in the list go unnoticed, so a new widget needs
// its own entry. A failed ASSERT leaves only this function; the calling test carries on with its
// next grid.
void expectCells(QWidget* w, const char* layoutName, const std::vector<Cell>& cells)
{
  auto* g = w->findChild<QGridLayout*>(QLatin1String(layoutName));
  ASSERT_TRUE(g) << layoutName;
  for (const Cell& c : cells) {
    // Looked up as a plain QObject because the entry can be a widget or a layout; the casts below
    // pick the matching indexOf overload.
    QObject* o = w->findChild<QObject*>(QLatin1String(c.widget));
    ASSERT_TRUE(o) << c.widget;
    int index = -1;
    if (auto* widget = qobject_cast<QWidget*>(o)) index = g->indexOf(widget);
    else if (auto* layout = qobject_cast<QLayout*>(o)) index = g->indexOf(layout);
    // The index stays -1 when the object exists but sits in another layout. Asking for the
    // position of such an index would leave row and column without values.
    ASSERT_GE(index, 0) << c.widget << " not in " << layoutName;
    int row, column, rows, columns;
    g->getItemPosition(index, &row, &column, &rows, &columns);
    EXPECT_EQ(row, c.row) << c.widget;
    EXPECT_EQ(column, c.column) << c.widget;
    EXPECT_EQ(rows, c.rows) << c.widget;
    EXPECT_EQ(columns, c.columns) << c.widget;
  }
}

TEST_F(Layout, FramesAndGridsPlaceEveryWidget)
{
  KVDSDvGrabDlg* w = open();
  // Column 2 is left empty. It is the one with the stretch, as checked below, so it takes the
  // spare width and keeps the captured time at the left and the remote timecode at the right.
  expectCells(w, "pHDDRCDispLayout",
              {{"mpHDDRecTitleLbl", 0, 0, 1, 1},
               {"mpHDDRecTimeElapsedDispLbl", 0, 1, 1, 1},
               {"mpRCTitleLbl", 0, 3, 1, 1},
               {"mpRCTimecodeDispLbl", 0, 4, 1, 1}});
  // Column 1 is the empty stretching gap between the record buttons and the remote buttons. The
  // play button covers columns 4 to 6, with the two frame step buttons below it in columns 5 and
  // 6.
  expectCells(w, "pHDDRCBtnLayout",
              {{"mpHDDRecStartBtn", 0, 0, 1, 1},
               {"mpRCPauseBtn", 0, 2, 1, 1},
               {"mpRCStopBtn", 0, 3, 1, 1},
               {"mpRCPlayBtn", 0, 4, 1, 3},
               {"mpHDDRecStopBtn", 1, 0, 1, 1},
               {"mpRCRewBtn", 1, 2, 1, 1},
               {"mpRCFFwdBtn", 1, 3, 1, 1},
               {"mpRCFrameRevBtn", 1, 5, 1, 1},
               {"mpRCFrameFwdBtn", 1, 6, 1, 1}});
  expectCells(w, "pCapInfoLayout", {{"mpCaptureInfoLbl", 0, 0, 1, 1}, {"mpCaptureInfoDispLbl", 0, 1, 1, 1}});
  // The line frames in rows 2, 4, 8, 11 and 14 span all three columns and divide the settings into
  // groups. Inserting a row shifts every row number after it, and the stretch row 21 checked below
  // as well.
  expectCells(w, "pCapSettingsLayout",
              {{"mpCaptureStandardLbl", 0, 0, 1, 1},      {"mpCaptureStandardCombo", 0, 1, 1, 1},
               {"mpCaptureCfgLbl", 1, 0, 1, 1},           {"mpCaptureCfgCombo", 1, 1, 1, 1},
               {"pLineFrame1", 2, 0, 1, 3},               {"mpCaptureDeviceLbl", 3, 0, 1, 1},
               {"mpCaptureDeviceCombo", 3, 1, 1, 1},      {"mpCaptureDeviceRefreshBtn", 3, 2, 1, 1},
               {"pLineFrame2", 4, 0, 1, 3},               {"mpCaptureDirLbl", 5, 0, 1, 1},
               {"mpCaptureDirCombo", 5, 1, 1, 1},         {"mpCaptureDirBrowseBtn", 5, 2, 1, 1},
               {"mpCaptureFileLbl", 6, 0, 1, 1},          {"mpCaptureFileCombo", 6, 1, 1, 1},
               {"mpCaptureFileBrowseBtn", 6, 2, 1, 1},    {"mpHDDRecTimeAvailLbl", 7, 0, 1, 1},
               {"mpHDDRecTimeAvailDispLbl", 7, 1, 1, 1},  {"pLineFrame3", 8, 0, 1, 3},
               {"pHDDRecTimerLayout", 9, 0, 1, 3},        {"mpHDDRecTimeRemainLbl", 10, 0, 1, 1},
               {"mpHDDRecTimeRemainDispLbl", 10, 1, 1, 1}, {"pLineFrame4", 11, 0, 1, 3},
               {"mpHDDRecSplitSizeLbl", 12, 0, 1, 1},     {"mpHDDRecSplitSizeCombo", 12, 1, 1, 1},
               {"mpHDDRecSceneDetectLbl", 13, 0, 1, 1},   {"mpHDDRecSceneDetectCheck", 13, 1, 1, 1},
               {"pLineFrame5", 14, 0, 1, 3},              {"mpAVPBrightnessLbl", 15, 0, 1, 1},
               {"mpAVPBrightnessSlider", 15, 1, 1, 1},    {"mpAVPContrastLbl", 16, 0, 1, 1},
               {"mpAVPContrastSlider", 16, 1, 1, 1},      {"mpAVPHueLbl", 17, 0, 1, 1},
               {"mpAVPHueSlider", 17, 1, 1, 1},           {"mpAVPSaturationLbl", 18, 0, 1, 1},
               {"mpAVPSaturationSlider", 18, 1, 1, 1},    {"mpAVPVolumeLbl", 19, 0, 1, 1},
               {"mpAVPVolumeSlider", 19, 1, 1, 1},        {"mpAVPSourceSelectLbl", 20, 0, 1, 1},
               {"mpAVPSourceSelectCombo", 20, 1, 1, 1}});
  expectCells(w, "pHDDRecTimerLayout",
              {{"mpHDDRecTimerTitleLbl", 0, 0, 1, 1},
               {"mpHDDRecTimerCheck", 0, 1, 1, 1},
               {"mpHDDRecTimerHrsLbl", 0, 2, 1, 1},
               {"mpHDDRecTimerHrsSpin", 0, 3, 1, 1},
               {"mpHDDRecTimerMinLbl", 0, 4, 1, 1},
               {"mpHDDRecTimerMinSpin", 0, 5, 1, 1},
               {"mpHDDRecTimerSecLbl", 0, 6, 1, 1},
               {"mpHDDRecTimerSecSpin", 0, 7, 1, 1}});

  // Stretches, margins and spacings of the grids.
  struct Grid {
    const char* name;
    // One margin value holds for all four sides. A stretchRow of -1 means that no row stretch is
    // checked for that grid. In pCapSettingsLayout the last widgets are in row 20, so the stretch
    // in row 21 collects spare height below them.
    int margin, spacing, stretchColumn, stretchRow;
  };
  for (const Grid& g : {Grid{"pHDDRCDispLayout", 5, 5, 2, -1}, Grid{"pHDDRCBtnLayout", 5, 5, 1, 2},
                        Grid{"pCapInfoLayout", 5, 5, 1, -1}, Grid{"pCapSettingsLayout", 5, 5, 1, 21},
                        Grid{"pHDDRecTimerLayout", 0, 5, 0, -1}}) {
    auto* l = w->findChild<QGridLayout*>(QLatin1String(g.name));
    ASSERT_TRUE(l) << g.name;
    EXPECT_EQ(l->contentsMargins(), QMargins(g.margin, g.margin, g.margin, g.margin)) << g.name;
    EXPECT_EQ(l->spacing(), g.spacing) << g.name;
    EXPECT_EQ(l->columnStretch(g.stretchColumn), 1) << g.name;
    if (g.stretchRow >= 0) {
      EXPECT_EQ(l->rowStretch(g.stretchRow), 1) << g.name;
    }
  }

  // The outer boxes: the preview and two frames on the left, the info frame,
  // the title and the settings frame on the right.
  auto* main = w->findChild<QHBoxLayout*>(QStringLiteral("pMainLayout"));
  ASSERT_TRUE(main);
  // Finding pMainLayout by name shows only that it exists somewhere below the window; this line
  // makes sure it is the layout that governs the window itself.
  EXPECT_EQ(w->layout(), main);
  EXPECT_EQ(main->contentsMargins(), QMargins(5, 5, 5, 5));
  EXPECT_EQ(main->spacing(), 10);
  auto* left = w->findChild<QVBoxLayout*>(QStringLiteral("pLeftLayout"));
  auto* right = w->findChild<QVBoxLayout*>(QStringLiteral("pRightLayout"));
  ASSERT_TRUE(left && right);
  EXPECT_EQ(main->itemAt(0)->layout(), left);
  EXPECT_EQ(main->itemAt(1)->layout(), right);
  EXPECT_EQ(left->spacing(), 1);
  EXPECT_EQ(right->spacing(), 5);
  const char* leftItems[] = {"mpVideoPreviewWidget", "pHDDRCDispFrame", "pHDDRCBtnFrame"};
  const char* rightItems[] = {"pCapInfoFrame", "mpCaptureTitleLbl", "pCapSettingsFrame"};
  // Compares the first three entries of both columns from top to bottom. Anything that follows
  // them in either box is not examined.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(left->itemAt(i)->widget()->objectName(), leftItems[i]);
    EXPECT_EQ(right->itemAt(i)->widget()->objectName(), rightItems[i]);
  }

  struct Shape {
    const char* name;
    // Hold QFrame::Shape and QFrame::Shadow values as plain integers, to be compared with
    // frameShape() and frameShadow().
    int shape, shadow;
    const char* parent;
  };
  for (const Shape& s : {Shape{"pHDDRCDispFrame", QFrame::Panel, QFrame::Raised, "KVDSDvGrabDlg"},
                         Shape{"pHDDRCBtnFrame", QFrame::Panel, QFrame::Sunken, "KVDSDvGrabDlg"},
                         Shape{"pCapInfoFrame", QFrame::Panel, QFrame::Sunken, "KVDSDvGrabDlg"},
                         Shape{"pCapSettingsFrame", QFrame::Panel, QFrame::Raised, "KVDSDvGrabDlg"},
                         Shape{"pLineFrame1", QFrame::HLine, QFrame::Raised, "pCapSettingsFrame"},
                         Shape{"pLineFrame5", QFrame::HLine, QFrame::Raised, "pCapSettingsFrame"}}) {
    auto* f = w->findChild<QFrame*>(QLatin1String(s.name));
    ASSERT_TRUE(f) << s.name;
    EXPECT_EQ(f->frameShape(), s.shape) << s.name;
    EXPECT_EQ(f->frameShadow(), s.shadow) << s.name;
    EXPECT_EQ(f->parentWidget()->objectName(), s.parent) << s.name;
  }
  // Widgets in a frame are the frame's children.
  EXPECT_EQ(child<QWidget>(w, "mpRCPlayBtn")->parentWidget()->objectName(), "pHDDRCBtnFrame");
  // The spin box lies in the nested timer grid, but a layout is not a widget and cannot be a
  // parent, so the frame around the outer grid owns it.
  EXPECT_EQ(child<QWidget>(w, "mpHDDRecTimerHrsSpin")->parentWidget()->objectName(), "pCapSettingsFrame");
  EXPECT_EQ(child<QWidget>(w, "mpCaptureInfoDispLbl")->parentWidget()->objectName(), "pCapInfoFrame");
  // The left column is a bare layout without a frame, so the preview belongs directly to the
  // window.
  EXPECT_EQ(child<QWidget>(w, "mpVideoPreviewWidget")->parentWidget(), w);
}

TEST_F(Layout, PreviewKeepsItsSizeAndTheLeftFramesStayNarrow)
{
  KVDSDvGrabDlg* w = open();
  // One size with far too much room, one smaller than the preview itself, and last the natural
  // size. The order matters: the size check and the screenshot after the loop need the window left
  // at its size hint.
  for (QSize size : {QSize(1400, 1000), QSize(320, 240), w->sizeHint()}) {
    w->resize(size);
    // Lets the layouts react to the new size before the widgets are measured.
    QCoreApplication::processEvents();
    EXPECT_EQ(child<QWidget>(w, "mpVideoPreviewWidget")->size(), QSize(400, 300)) << size.width();
    // The limit is the preview's width, so the two frames beneath it may not stick out to the side
    // even in the 1400 pixel window.
    EXPECT_LE(child<QWidget>(w, "pHDDRCDispFrame")->width(), 400) << size.width();
    EXPECT_LE(child<QWidget>(w, "pHDDRCBtnFrame")->width(), 400) << size.width();
  }
  EXPECT_EQ(w->size(), w->sizeHint());
  saveShot(w, "dv_capture_window");
}

} // namespace
