// The playback window's widgets: names, texts, kinds, sizes and places, how
// the window grows, and what it looks like.
#include "playhost.h"

#include <QFrame>
#include <QGridLayout>
#include <QLabel>

using namespace dvtest;

namespace {

using Layout = TapeFixture;

// Serves both as a row of the expected table and as the result of cellOf, which leaves the name
// empty. Only row, column and column span are compared.
struct Cell {
  const char* name;
  const char* frame; // grid the widget sits in
  int row, column, columnSpan;
};

// The cell a widget holds in the grid of a frame, or (-1, -1).
Cell cellOf(QWidget* w, const char* frameName, QWidget* window)
{
  // A missing frame, a frame without a grid and a widget outside that grid all give row and column
  // -1 with span 0. No table row holds these values, so the caller's comparisons fail with the
  // widget's name instead of crashing here.
  auto* f = child<QFrame>(window, frameName);
  auto* g = f ? qobject_cast<QGridLayout*>(f->layout()) : nullptr;
  if (!g) return {"", frameName, -1, -1, 0};
  const int i = g->indexOf(w);
  if (i < 0) return {"", frameName, -1, -1, 0};
  // getItemPosition fills all four values, but the row span has no place in Cell and is dropped.
  int r, c, rs, cs;
  g->getItemPosition(i, &r, &c, &rs, &cs);
  return {"", frameName, r, c, cs};
}

// Tables of expected values are checked against one shown window. A missing widget ends the test
// through ASSERT before its pointer is used, while a wrong value is recorded and the loop goes on.
TEST_F(Layout, EveryWidgetByNameTextKindSizeAndPlace)
{
  KVDSDvTapeDlg w(-1, nullptr, nullptr);
  // The window is a local object, so Qt must not delete it when it closes.
  w.setAttribute(Qt::WA_DeleteOnClose, false);
  w.show();

  // Remote Play starts at column 4 and spans 3, so it covers columns 4 to 6, directly above Rec,
  // FrameRev and FrameFwd in row 1.
  const Cell cells[] = {
      {"mpHDDPlayTitleLbl", "pHDDRCDispFrame", 0, 0, 1},      {"mpRCTitleLbl", "pHDDRCDispFrame", 0, 3, 1},
      {"mpRCTimecodeDispLbl", "pHDDRCDispFrame", 0, 4, 1},    {"mpHDDPlayStartBtn", "pHDDRCBtnFrame", 0, 0, 1},
      {"mpHDDPlayStopBtn", "pHDDRCBtnFrame", 1, 0, 1},        {"mpRCPauseBtn", "pHDDRCBtnFrame", 0, 2, 1},
      {"mpRCStopBtn", "pHDDRCBtnFrame", 0, 3, 1},             {"mpRCPlayBtn", "pHDDRCBtnFrame", 0, 4, 3},
      {"mpRCRewBtn", "pHDDRCBtnFrame", 1, 2, 1},              {"mpRCFFwdBtn", "pHDDRCBtnFrame", 1, 3, 1},
      {"mpRCRecBtn", "pHDDRCBtnFrame", 1, 4, 1},              {"mpRCFrameRevBtn", "pHDDRCBtnFrame", 1, 5, 1},
      {"mpRCFrameFwdBtn", "pHDDRCBtnFrame", 1, 6, 1},         {"mpPlaybackDeviceLbl", "pPlaySettingsFrame", 3, 0, 1},
      {"mpPlaybackDeviceCombo", "pPlaySettingsFrame", 3, 1, 1}, {"mpPlaybackDeviceRefreshBtn", "pPlaySettingsFrame", 3, 2, 1},
      {"pLineFrame2", "pPlaySettingsFrame", 4, 0, 3},         {"mpPlaybackFileLbl", "pPlaySettingsFrame", 6, 0, 1},
      {"mpPlaybackFileCombo", "pPlaySettingsFrame", 6, 1, 1}, {"mpPlaybackFileBrowseBtn", "pPlaySettingsFrame", 6, 2, 1},
  };
  for (const Cell& c : cells) {
    QWidget* widget = child<QWidget>(&w, c.name);
    ASSERT_TRUE(widget) << c.name;
    const Cell got = cellOf(widget, c.frame, &w);
    EXPECT_EQ(got.row, c.row) << c.name;
    EXPECT_EQ(got.column, c.column) << c.name;
    EXPECT_EQ(got.columnSpan, c.columnSpan) << c.name;
  }

  struct Text {
    const char* name;
    const char* text;
  };
  // The label starts with a colon before the last pair, whereas a timecode read from the camcorder
  // is shown with a dot there, as in 01:02:03.04.
  const Text texts[] = {{"mpHDDPlayTitleLbl", "Playback"},          {"mpRCTitleLbl", "Remote"},
                        {"mpRCTimecodeDispLbl", "00:00:00:00"},     {"mpPlaybackTitleLbl", "Playback Settings"},
                        {"mpPlaybackDeviceLbl", "Device"},          {"mpPlaybackFileLbl", "Playback File"},
                        {"mpPlaybackDeviceRefreshBtn", "Refresh"}, {"mpPlaybackFileBrowseBtn", "Browse"}};
  for (const Text& t : texts) {
    QWidget* widget = child<QWidget>(&w, t.name);
    ASSERT_TRUE(widget) << t.name;
    // Whatever is not a QLabel is cast unchecked to QPushButton, so the table may list only labels
    // and push buttons.
    const QString text = qobject_cast<QLabel*>(widget) ? static_cast<QLabel*>(widget)->text()
                                                        : static_cast<QPushButton*>(widget)->text();
    EXPECT_EQ(text, t.text) << t.name;
  }

  struct Button {
    const char* name;
    int width;
    bool toggle;
  };
  // The file stop button and the two frame step buttons are not checkable, so they can never stay
  // pressed; the others show a lasting state.
  const Button buttons[] = {{"mpHDDPlayStartBtn", 40, true}, {"mpHDDPlayStopBtn", 40, false},
                            {"mpRCPauseBtn", 26, true},      {"mpRCStopBtn", 26, true},
                            {"mpRCPlayBtn", 88, true},       {"mpRCRewBtn", 26, true},
                            {"mpRCFFwdBtn", 26, true},       {"mpRCRecBtn", 26, true},
                            {"mpRCFrameRevBtn", 26, false},  {"mpRCFrameFwdBtn", 26, false}};
  for (const Button& b : buttons) {
    auto* button = child<QPushButton>(&w, b.name);
    ASSERT_TRUE(button) << b.name;
    // Equal minimum and maximum sizes fix the button, so the layout can't stretch or squeeze it.
    EXPECT_EQ(button->minimumSize(), QSize(b.width, 26)) << b.name;
    EXPECT_EQ(button->maximumSize(), QSize(b.width, 26)) << b.name;
    EXPECT_EQ(button->isCheckable(), b.toggle) << b.name;
    EXPECT_FALSE(button->icon().isNull()) << b.name;
  }
  // Start and remote Play share a picture, and the two stop buttons another.
  auto key = [&](const char* name) { return child<QPushButton>(&w, name)->icon().pixmap(16).toImage(); };
  // QIcon has no equality operator, so the pictures are rendered at 16 pixels and compared as
  // images.
  EXPECT_EQ(key("mpHDDPlayStartBtn"), key("mpRCPlayBtn"));
  EXPECT_EQ(key("mpHDDPlayStopBtn"), key("mpRCStopBtn"));
  // Without this, one picture used for every button would pass both checks above.
  EXPECT_NE(key("mpRCPlayBtn"), key("mpRCStopBtn"));

  EXPECT_FALSE(child<QComboBox>(&w, "mpPlaybackDeviceCombo")->isEditable());
  EXPECT_FALSE(child<QComboBox>(&w, "mpPlaybackFileCombo")->isEditable());
  // The left column: the preview, then the two frames; the right: the title,
  // then the settings.
  auto* left = w.findChild<QVBoxLayout*>("pLeftLayout");
  auto* right = w.findChild<QVBoxLayout*>("pRightLayout");
  ASSERT_TRUE(left && right);
  // Items are found by index, so anything inserted ahead of them, a spacer included, shifts the
  // numbers and fails these checks.
  EXPECT_EQ(left->itemAt(0)->widget(), child<QWidget>(&w, "mpVideoPreviewWidget"));
  EXPECT_EQ(left->itemAt(1)->widget(), child<QWidget>(&w, "pHDDRCDispFrame"));
  EXPECT_EQ(left->itemAt(2)->widget(), child<QWidget>(&w, "pHDDRCBtnFrame"));
  EXPECT_EQ(right->itemAt(0)->widget(), child<QWidget>(&w, "mpPlaybackTitleLbl"));
  EXPECT_EQ(right->itemAt(1)->widget(), child<QWidget>(&w, "pPlaySettingsFrame"));
  saveShot(&w, "dv_playback_window");
}

// Without a device the file and remote buttons are disabled; the preview
// keeps its size and the left frames their width when the window grows.
TEST_F(Layout, GrowingGivesTheWidthToTheRightColumn)
{
  KVDSDvTapeDlg w(-1, nullptr, nullptr);
  w.setAttribute(Qt::WA_DeleteOnClose, false);
  w.show();
  for (const char* name : {"mpHDDPlayStartBtn", "mpHDDPlayStopBtn"})
    EXPECT_FALSE(child<QPushButton>(&w, name)->isEnabled()) << name;
  // Before a device is chosen the remote buttons are hidden, not just disabled. Play stands for
  // them here.
  EXPECT_TRUE(child<QPushButton>(&w, "mpRCPlayBtn")->isHidden());
  QWidget* preview = child<QWidget>(&w, "mpVideoPreviewWidget");
  QWidget* settings = child<QWidget>(&w, "pPlaySettingsFrame");
  // Read after show(), once the layout has given the frame its starting width.
  const int settingsWidth = settings->width();
  w.resize(w.width() + 600, w.height() + 300);
  // Lets pending layout work finish before any size is read.
  QApplication::processEvents();
  EXPECT_EQ(preview->size(), QSize(400, 300));
  EXPECT_LE(child<QWidget>(&w, "pHDDRCDispFrame")->width(), 400);
  EXPECT_LE(child<QWidget>(&w, "pHDDRCBtnFrame")->width(), 400);
  // Of the 600 extra pixels at least 400 must reach the settings: a frame 300 wide has to become
  // 700 or wider.
  EXPECT_GE(settings->width(), settingsWidth + 400);
  // Asks for less than the window's minimum, so the size must stop at 320 by 240 or above.
  w.resize(100, 100);
  QApplication::processEvents();
  EXPECT_EQ(preview->size(), QSize(400, 300));
  EXPECT_GE(w.width(), 320);
  EXPECT_GE(w.height(), 240);
  // However small the screen or the window, the columns never overlap.
  EXPECT_LT(preview->geometry().right(), settings->mapTo(&w, QPoint(0, 0)).x());
}

} // namespace
