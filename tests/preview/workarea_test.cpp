// The preview's work area inside a small window of the tests' own: view
// arithmetic, window sizes, painting and drops.
#include "player/trworkarea_gui.h"

#include "shell/klprefs.h"
#include "timeline/kldndobject.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Plays both parts the work area needs: its parent window and its owner. The overrides answer from
// plain fields that a test can flip between steps, and callbacks are only recorded, so a test can
// check what the area asked for.
class Host : public QWidget, public TRWorkAreaOwner {
public:
  Host()
  {
    auto* layout = new QVBoxLayout(this);
    // With no margins or spacing, the 320 x 260 window less the 20 pixel bar leaves the area
    // exactly 320 x 240, the size the pixel positions in the tests are worked out for.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    area = new TRWorkArea(this, this);
    layout->addWidget(area);
    bar = new QWidget(this);
    bar->setFixedHeight(20);
    layout->addWidget(bar);
    resize(320, 260);
  }
  bool hasRenderTrack() const override { return track; }
  bool hasCurrentTimeline() const override { return timeline; }
  int minimumWindowWidth() const override { return 300; }
  void placeOnCursor(const KLDNDData& r) override { placed.push_back(r.kind); }
  void exportDialog() override { exports++; }
  void settingsDialog() override {}

  // Both widgets are children of the host, so Qt deletes them with it.
  TRWorkArea* area;
  QWidget* bar;
  bool track = true, timeline = true;
  std::vector<uint32_t> placed;
  int exports = 0;
};

// GoogleTest builds a new fixture for each test, so view, flags and recorded calls start afresh
// every time.
class WorkArea : public ::testing::Test {
protected:
  void SetUp() override
  {
    KLPrefsLoad();
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  }
  // A frame of four quarters (rows bottom-up): red, green at the bottom,
  // blue, white at the top; alpha 255 on the left half, on the right 255 or
  // 0 for a picture with a cut-out.
  static QImage quarters(int w, int h, int rightAlpha = 255)
  {
    // This format is not premultiplied, so a pixel with alpha 0 still keeps its full colour bytes,
    // which the cut-out pictures depend on.
    QImage img(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        const bool top = y >= h / 2, right = x >= w / 2;
        QRgb c = top ? (right ? qRgb(255, 255, 255) : qRgb(0, 0, 255)) : (right ? qRgb(0, 255, 0) : qRgb(255, 0, 0));
        img.setPixel(x, y, qRgba(qRed(c), qGreen(c), qBlue(c), right ? rightAlpha : 255));
      }
    return img;
  }
  // Paints at once, then takes the shot. The conversion to RGB32 makes every alpha byte 255, so
  // pixels compare directly with qRgb values.
  QImage grab()
  {
    host.area->repaint();
    return host.area->grab().toImage().convertToFormat(QImage::Format_RGB32);
  }
  // Keeps a shot for viewing by eye. The result of the write is not checked, so a full or
  // read-only disk does not fail a test.
  void save(const QImage& img, const char* name)
  {
    const QString dir = QDir::tempPath() + "/preview-shots";
    QDir().mkpath(dir);
    img.save(dir + "/" + name);
  }
  Host host;
};

TEST_F(WorkArea, ZoomInStopsAtTwentyFramePixelsAndZoomOutIsNotItsInverse)
{
  TRWorkArea* a = host.area;
  a->cursorX = 0.25;
  a->cursorY = 0.5;
  // Each step leaves 2/3 of the range. Across, the seventh step would give 0.0585, under the limit
  // of 20 / 320 = 0.0625, so forty steps run well past the stop.
  for (int i = 0; i < 40; i++) a->zoomIn();
  EXPECT_NEAR(a->viewX1 - a->viewX0, 20.0 / 320, 1e-12);
  EXPECT_NEAR(a->viewY1 - a->viewY0, 20.0 / 240, 1e-12);
  EXPECT_NEAR((a->viewX0 + a->viewX1) / 2, 0.25, 1e-12);

  // Back to the whole frame, 1 wide and 0.75 high, since the next expectations count from there.
  // The cursor is then put in the middle of it.
  a->setDisplayMode(0);
  a->cursorX = 0.5;
  a->cursorY = 0.375;
  a->zoomIn();
  EXPECT_NEAR(a->viewX1 - a->viewX0, 2.0 / 3, 1e-12);
  a->zoomOut();
  // 2/3 then 4/3 of it: 8/9 of the frame, not the whole.
  EXPECT_NEAR(a->viewX1 - a->viewX0, 8.0 / 9, 1e-12);
  EXPECT_NEAR(a->viewY1 - a->viewY0, 0.75 * 8 / 9, 1e-12);
}

TEST_F(WorkArea, RegionZoomGivesOneViewWhicheverWayItIsDragged)
{
  host.area->setMouseMode(TR_MOUSE_REGION);
  // Resets the view first, so that each drag is measured from the whole frame and the results can
  // be compared. It returns the view's left, right, bottom and top edges.
  auto drag = [&](QPoint from, QPoint to) {
    host.area->setDisplayMode(0);
    QTest::mousePress(host.area, Qt::LeftButton, Qt::NoModifier, from);
    // Only a press with a render track starts a drag; without one the mode stays as it was.
    EXPECT_EQ(host.mouseMode, host.track ? TR_MOUSE_DRAGGING : TR_MOUSE_REGION);
    QTest::mouseMove(host.area, to);
    QTest::mouseRelease(host.area, Qt::LeftButton, Qt::NoModifier, to);
    EXPECT_EQ(host.mouseMode, TR_MOUSE_REGION);
    return std::vector<double>{host.area->viewX0, host.area->viewX1, host.area->viewY0, host.area->viewY1};
  };
  grab(); // lays out the shown range the mouse is measured against
  const auto down = drag({40, 30}, {200, 150});
  const auto up = drag({200, 150}, {40, 30});
  // Compared exactly, without a tolerance: both directions must lead to the same arithmetic on the
  // same corners.
  EXPECT_EQ(down, up);
  // The area is 320 x 240 for a 320 x 240 frame: widget pixels are frame pixels.
  EXPECT_NEAR(down[0], 40.0 / 320, 1e-9);
  EXPECT_NEAR(down[1], 200.0 / 320, 1e-9);
  // View heights count from the bottom and, like widths, in units of the frame's width. Widget row
  // 150 is 90 lines above the bottom, so 90 / 320 = 0.28125.
  EXPECT_NEAR(down[2], (240.0 - 150) / 320, 1e-9);
  EXPECT_NEAR(down[3], (240.0 - 30) / 320, 1e-9);

  // Without a timeline the mouse moves nothing.
  host.track = false;
  const auto before = drag({10, 10}, {100, 100});
  EXPECT_EQ(host.mouseMode, TR_MOUSE_REGION);
  // The drag helper has just reset the view, so a right edge of 1.0 means the whole frame is still
  // shown.
  EXPECT_DOUBLE_EQ(before[1], 1.0);
}

TEST_F(WorkArea, PanModeMovesThePictureWithTheMouse)
{
  grab();
  host.area->setMouseMode(TR_MOUSE_PAN);
  QTest::mousePress(host.area, Qt::LeftButton, Qt::NoModifier, {100, 100});
  EXPECT_EQ(host.mouseMode, TR_MOUSE_PANNING);
  QTest::mouseMove(host.area, {132, 100});
  QTest::mouseRelease(host.area, Qt::LeftButton, Qt::NoModifier, {132, 100});
  EXPECT_EQ(host.mouseMode, TR_MOUSE_PAN);
  // The picture follows the mouse 32 pixels to the right, so the view's left edge moves the other
  // way, to -0.1.
  EXPECT_NEAR(host.area->viewX0, -32.0 / 320, 1e-9);
  EXPECT_NEAR(host.area->viewY0, 0.0, 1e-9);
}

TEST_F(WorkArea, SizedDisplayModesResizeTheWindowButKeepTheTrimBarWidth)
{
  host.frameWidth = 720;
  host.frameHeight = 576;
  // Mode 1 gives the frame's own size and mode 2 half of it. The bar's 20 pixels are added to the
  // height unscaled.
  struct Case {
    int mode, width, height;
  } cases[] = {{1, 720, 576 + 20}, {2, 360, 288 + 20}};
  for (const Case& c : cases) {
    host.area->setDisplayMode(c.mode);
    QCoreApplication::processEvents();
    EXPECT_EQ(host.width(), c.width) << c.mode;
    EXPECT_EQ(host.height(), c.height) << c.mode;
  }
  host.frameWidth = 200;
  host.frameHeight = 150;
  host.area->setDisplayMode(1);
  // Only the width is held at the minimum; the height still follows the frame, 150 lines plus the
  // bar.
  EXPECT_EQ(host.width(), 300); // the trim bar's minimum
  EXPECT_EQ(host.height(), 150 + 20);
}

TEST_F(WorkArea, PictureFillsTheFrameRectangleAtTheRightWayUp)
{
  // Transparent pixels show their colour; the alpha byte is not shown.
  const QImage frame = quarters(320, 240, 0);
  host.area->setPicture(&frame, 0, 0, 320, 240);
  const QImage shot = grab();
  EXPECT_EQ(host.area->pictureRect[0], 0);
  EXPECT_EQ(host.area->pictureRect[1], 0);
  EXPECT_EQ(host.area->pictureRect[2], 320);
  EXPECT_EQ(host.area->pictureRect[3], 240);
  // Memory row 0 is the bottom line: red bottom left, white top right.
  EXPECT_EQ(shot.pixel(60, 200), qRgb(255, 0, 0));
  EXPECT_EQ(shot.pixel(260, 200), qRgb(0, 255, 0));
  EXPECT_EQ(shot.pixel(60, 40), qRgb(0, 0, 255));
  EXPECT_EQ(shot.pixel(260, 40), qRgb(255, 255, 255));

  // A picture covering the top-right quarter of the frame only.
  host.area->setPicture(&frame, 160, 120, 160, 120);
  // The shot itself is not needed; the paint brings the rectangle up to date with the new picture.
  grab();
  EXPECT_EQ(host.area->pictureRect[0], 160);
  EXPECT_EQ(host.area->pictureRect[1], 0);
  EXPECT_EQ(host.area->pictureRect[2], 160);
  EXPECT_EQ(host.area->pictureRect[3], 120);
}

TEST_F(WorkArea, WithoutPictureFlagOnlyBackgroundOutlineAndMarksAreDrawn)
{
  const QImage frame = quarters(320, 240);
  host.area->setPicture(&frame, 0, 0, 320, 240);
  host.area->zoomOut(); // the outline comes inside the area
  // Takes away the picture bit alone, so whatever else is on by default is still drawn.
  host.area->displayFlags = TR_DISPLAY_DEFAULT & ~TR_SHOW_PICTURE;
  host.timeFlags = 1 | 2 | 4 | 8;
  const QImage shot = grab();
  save(shot, "no-picture.png");
  const QRgb bg = KLPrefsColor(KL_COLOR_PREVIEW_BACKGROUND).rgb();
  const QRgb outline = KLPrefsColor(KL_COLOR_PREVIEW_FRAME).rgb();
  EXPECT_EQ(shot.pixel(160, 120), bg);
  EXPECT_EQ(shot.pixel(100, 80), bg);
  const int* r = host.area->pictureRect;
  // The outline lies one pixel outside the picture's rectangle, so the points tested are just left
  // of it and just above it.
  EXPECT_EQ(shot.pixel(r[0] - 1, r[1] + r[3] / 2), outline);
  EXPECT_EQ(shot.pixel(r[0] + r[2] / 2, r[1] - 1), outline);
  EXPECT_EQ(shot.pixel(8, 240 - 14), qRgb(0xF0, 0xF0, 0xF0)); // the "[" mark
}

TEST_F(WorkArea, MessageShownWithoutPicture)
{
  std::strcpy(host.message, "Render error");
  const QImage shot = grab();
  const QRgb text = KLPrefsColor(KL_COLOR_PREVIEW_TEXT).rgb();
  int hits = 0;
  // Counts exact matches, as the place of the letters depends on the font and smoothed edges have
  // mixed colours. One full-coloured pixel is enough.
  for (int y = 0; y < shot.height(); y++)
    for (int x = 0; x < shot.width(); x++) hits += shot.pixel(x, y) == text;
  EXPECT_GT(hits, 0);
  // With a picture set but its flag off, neither picture nor message may appear, so the centre
  // must show plain background.
  host.area->displayFlags = 0; // the message belongs to the missing picture, not to the flag
  const QImage frame = quarters(320, 240);
  host.area->setPicture(&frame, 0, 0, 320, 240);
  EXPECT_EQ(grab().pixel(160, 120), KLPrefsColor(KL_COLOR_PREVIEW_BACKGROUND).rgb());
}

TEST_F(WorkArea, SafeFrameLimitMarksAndAlphaViewScreenshots)
{
  const QImage frame = quarters(320, 240, 0);
  host.area->setPicture(&frame, 0, 0, 320, 240);
  host.safeFrameMode = 2;
  QImage shot = grab();
  save(shot, "safe-frame.png");
  const QRgb outline = KLPrefsColor(KL_COLOR_PREVIEW_FRAME).rgb();
  // The cross at the outline's centre, and the 1/20 inset rectangle.
  EXPECT_EQ(shot.pixel(160 + 10, 119), outline);
  // The outline starts at -1 and is 322 wide. Integer division gives an inset of 322 / 20 = 16,
  // which puts the inner left edge at x = 15.
  EXPECT_EQ(shot.pixel(-1 + 322 / 20, 120), outline);

  host.safeFrameMode = 0;
  host.timeFlags = 4 | 8;
  shot = grab();
  save(shot, "limit-marks.png");
  const QRgb mark = KLPrefsColor(KL_COLOR_PREVIEW_GRID).rgb();
  EXPECT_EQ(shot.pixel(8, 40), mark);        // In chevron, upper stroke
  EXPECT_EQ(shot.pixel(9, 40), qRgb(0, 0, 0)); // its black shadow
  EXPECT_EQ(shot.pixel(319 - 8, 40), mark);  // Out chevron
  host.playing = true;
  shot = grab();
  // Blue is the picture's own top left quarter, showing where the mark had covered it.
  EXPECT_EQ(shot.pixel(8, 40), qRgb(0, 0, 255)); // no marks during playback
  host.playing = false;

  host.timeFlags = 0;
  host.area->displayFlags |= TR_SHOW_ALPHA;
  shot = grab();
  save(shot, "alpha.png");
  // Alpha is shown as grey: 255 on the left half gives white, 0 on the right gives black, whatever
  // the colours beneath.
  EXPECT_EQ(shot.pixel(60, 200), qRgb(255, 255, 255));
  EXPECT_EQ(shot.pixel(260, 200), qRgb(0, 0, 0));
}

TEST_F(WorkArea, ContextMenuOnlyWithTimeline)
{
  QMenu* menu = host.area->buildMenu();
  ASSERT_TRUE(menu);
  QStringList texts;
  for (QAction* a : menu->actions()) texts << a->text();
  // Separators are actions with empty text and take up an index, which is why the entries
  // triggered below are 6, 8 and 10.
  EXPECT_EQ(texts, QStringList({"Fi&t image", "Resize to &1:1", "Resize to 1:&2", "Zoom &In", "Zoom &Out", "",
                                "Safe &frame", "&Limit marks", "See &Alpha channel", "", "&Export...",
                                "&Settings..."}));
  menu->actions()[6]->trigger();
  EXPECT_EQ(host.safeFrameMode, 2);
  menu->actions()[8]->trigger();
  EXPECT_EQ(host.area->displayFlags, TR_DISPLAY_DEFAULT | TR_SHOW_ALPHA);
  menu->actions()[10]->trigger();
  EXPECT_EQ(host.exports, 1);
  // The menu belongs to the caller, who has to delete it.
  delete menu;
  host.timeline = false;
  EXPECT_EQ(host.area->buildMenu(), nullptr);
}

// Serves as the mime data of the events below, built straight from a record without a real drag
// under way.
struct Drag : KLDNDObject {
  explicit Drag(const KLDNDData& r) : KLDNDObject(r, nullptr) {}
};

TEST_F(WorkArea, DropsArePlacedAtTheCurrentTimeExceptGeometryOnlyMedia)
{
  // Accepting and placing are listed apart because a bin is accepted without the owner being asked
  // to place anything.
  struct Case {
    uint32_t kind, mediaFlags;
    bool accepted, placed;
  } cases[] = {
      {KL_DND_EFFECT, 0, true, true},
      {KL_DND_MEDIA, KL_STREAM_VIDEO | KL_STREAM_AUDIO, true, true},
      {KL_DND_MEDIA, KL_STREAM_GEOMETRY, false, false},
      {KL_DND_MEDIA, KL_STREAM_GEOMETRY | KL_STREAM_VIDEO, true, true},
      {KL_DND_CLIP_GROUP, 0, false, false}, // names no live project: not decoded
      {KL_DND_BIN, 0, true, false},
  };
  for (const Case& c : cases) {
    KLDNDData r;
    // Clears the whole record, so that fields a case does not set are null or zero.
    std::memset(&r, 0, sizeof r);
    r.kind = c.kind;
    r.media.flags = c.mediaFlags;
    // Any address that is no open project will do; the record's own is at hand.
    if (c.kind == KL_DND_CLIP_GROUP) r.clipGroup = reinterpret_cast<KLProject*>(&r);
    Drag data(r);
    // The host is shared by all cases, so what the previous one placed must go before counting.
    host.placed.clear();
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // The enter has to come first: Qt passes a drop on to the widget that accepted the enter, so a
    // kind refused here leaves the drop unaccepted as well.
    QCoreApplication::sendEvent(host.area, &enter);
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(host.area, &drop);
    EXPECT_EQ(drop.isAccepted(), c.accepted) << c.kind << " " << c.mediaFlags;
    EXPECT_EQ(host.placed.size(), c.placed ? 1u : 0u) << c.kind << " " << c.mediaFlags;
  }
}

} // namespace
