// The preview window over a small timeline of the tests' own and a real
// frame cache: transport and keys, the seek bar, limit-mark bits,
// corrections, frames shown from the cache and the state chunk.
#include "player/kltrimbar_gui.h"
#include "player/trpreviewwindow_gui.h"
#include "render/klbackground.h"
#include "../render/render_fixture.h"

#include "shell/klprefs.h"
#include "widgets/klnumber_gui.h"
#include "widgets/kltimebars_gui.h"

#include <QComboBox>
#include <QTest>
#include <QToolButton>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <thread>

using namespace rtest;

namespace {

// Fully opaque, so a pixel grabbed from the work area can be compared with it directly as a QRgb.
constexpr uint32_t kColour = 0xFF3060C0;

// A timeline of ten seconds at 25 fps with clips over [0, 6) (or none); it
// answers moves by calling the preview back, as the timeline window does.
struct Timeline : TRPreviewTimeline {
  // Not owned, and used without a check: it must be set before the first setCurrentTime or
  // setPlaySegment.
  TRPreviewWindow* win = nullptr;
  double time = 0, in = 0, out = 1;
  bool clips = true;
  double currentTime() const override { return time; }
  double frameRate() const override { return 25.0; }
  double extentStart() const override { return 0; }
  double extentEnd() const override { return 10; }
  // The time is stored first, so currentTime() already gives the new value while SetTime runs. It
  // is not limited here: 10 and -1 reach the window as they are.
  void setCurrentTime(double t) override
  {
    time = t;
    win->SetTime(t);
  }
  void setPlaySegment(double a, double b) override
  {
    in = a;
    out = b;
    win->PRsegmentchanged(a, b);
  }
  // Bit 1 marks the start of the clips at 0 and bit 2 their end at 6. The tolerance absorbs
  // rounding in times built from frame steps.
  int timeFlags(double t) const override
  {
    int f = 0;
    if (std::fabs(t) < 1e-6) f |= 1;
    if (std::fabs(t - 6) < 1e-6) f |= 2;
    return f;
  }
  // Without clips both ends are 0 and the result is false, which is what sends the U key to
  // extentStart and extentEnd instead.
  bool clipsExtent(double* a, double* b) const override
  {
    *a = 0;
    *b = clips ? 6 : 0;
    return clips;
  }
  void placeOnCursor(const KLDNDData&) override {}
};

// The window stays hidden in SetUp; the tests that grab pixels or count paints show it themselves
// and wait until it is exposed.
class Preview : public RenderTest {
protected:
  void SetUp() override
  {
    RenderTest::SetUp();
    KLPrefsLoad();
    p = project(1);
    setInt(place(classes().solid, track(p, 0), 0, 6), 0, int32_t(kColour));
    cache = std::make_unique<KLBackgroundRender>();
    cache->setEnabled(false);
    win = std::make_unique<TRPreviewWindow>(nullptr);
    // Has to come before the segment and the time are set below, since both calls go through this
    // pointer.
    tl.win = win.get();
    win->setTimeline(&tl);
    win->setFrameSettings(32, 24, 1.0, 0.75, 25.0);
    win->setFrameCache(cache.get());
    win->setRenderTrack(track(p, 0));
    win->lengthChanged(0, 10);
    // Segment [1, 2] and time 1.5 are the state every test starts from; the limit marks and the
    // corrections are worked out from them.
    tl.setPlaySegment(1, 2);
    tl.setCurrentTime(1.5);
  }
  // The window holds plain pointers to the cache and to a track of the project, so it goes first,
  // then the cache, then the base fixture.
  void TearDown() override
  {
    win.reset();
    cache.reset();
    RenderTest::TearDown();
  }
  // Sends the event straight to the window, so neither focus nor a visible window is needed. A key
  // that the window passes on to QWidget's default handler comes back ignored and fails the check.
  void key(int k, Qt::KeyboardModifiers mods = Qt::NoModifier)
  {
    QKeyEvent e(QEvent::KeyPress, k, mods);
    QCoreApplication::sendEvent(win.get(), &e);
    EXPECT_TRUE(e.isAccepted()) << k;
  }
  KLSeekBar* seekBar() { return win->trimBar->seekBar; }

  KLProject* p = nullptr;
  Timeline tl;
  std::unique_ptr<KLBackgroundRender> cache;
  std::unique_ptr<TRPreviewWindow> win;
};

TEST_F(Preview, TransportKeys)
{
  struct Case {
    const char* what;
    int key;
    Qt::KeyboardModifiers mods;
    double time, in, out;           // before
    double wantTime, wantIn, wantOut; // after
    bool clips = true;
  } cases[] = {
      {"In after Out moves the segment", Qt::Key_I, {}, 3, 1, 2, 3, 3, 4},
      {"... limited by the end", Qt::Key_I, {}, 9.5, 1, 2, 9.5, 9.5, 10},
      {"[ is I", Qt::Key_BracketLeft, {}, 1.5, 1, 2, 1.5, 1.5, 2},
      {"Out before In moves it down", Qt::Key_O, {}, 1.5, 2, 3, 1.5, 0.54, 1.54},
      {"... In not below 0", Qt::Key_O, {}, 0.5, 1, 2, 0.5, 0, 0.54},
      {"] is O", Qt::Key_BracketRight, {}, 2, 1, 3, 2, 1, 2.04},
      {"U takes the clips' extent", Qt::Key_U, {}, 1.5, 1, 2, 1.5, 0, 6},
      {"U without clips the timeline's", Qt::Key_U, {}, 1.5, 1, 2, 1.5, 0, 10, false},
      {"Home", Qt::Key_Home, {}, 4, 1, 2, 0, 1, 2},
      {"End", Qt::Key_End, {}, 4, 1, 2, 9.96, 1, 2},
      {"Page Up goes to In", Qt::Key_PageUp, {}, 4, 1, 2, 1, 1, 2},
      {"Page Down to the frame before Out", Qt::Key_PageDown, {}, 4, 1, 2, 1.96, 1, 2},
      {"Left", Qt::Key_Left, {}, 4, 1, 2, 3.96, 1, 2},
      {"Shift+Left ten frames", Qt::Key_Left, Qt::ShiftModifier, 4, 1, 2, 3.6, 1, 2},
      {"Left stops at the start", Qt::Key_Left, {}, 0.02, 1, 2, 0, 1, 2},
      {"Right stops at the end", Qt::Key_Right, Qt::ShiftModifier, 9.8, 1, 2, 10, 1, 2},
  };
  for (const Case& c : cases) {
    tl.clips = c.clips;
    tl.setPlaySegment(c.in, c.out);
    tl.setCurrentTime(c.time);
    key(c.key, c.mods);
    // The timeline's own values show that the window reported the change back; the seek bar and
    // segmentIn below are the window's side and must agree.
    EXPECT_NEAR(tl.time, c.wantTime, 1e-9) << c.what;
    EXPECT_NEAR(tl.in, c.wantIn, 1e-9) << c.what;
    EXPECT_NEAR(tl.out, c.wantOut, 1e-9) << c.what;
    EXPECT_NEAR(seekBar()->inPoint, c.wantIn, 1e-9) << c.what;
    EXPECT_NEAR(seekBar()->outPoint, c.wantOut, 1e-9) << c.what;
    EXPECT_NEAR(win->segmentIn, c.wantIn, 1e-9) << c.what;
  }
}

TEST_F(Preview, CtrlSpacePlaysTheSegmentLikeP)
{
  for (Qt::Key k : {Qt::Key_P, Qt::Key_Space}) {
    // Ends what the previous pass started, so the checked button is the work of this pass's key.
    key(Qt::Key_Escape);
    key(k, k == Qt::Key_Space ? Qt::ControlModifier : Qt::NoModifier);
    EXPECT_TRUE(win->playIOButton->isChecked()) << k;
    EXPECT_FALSE(win->playButton->isChecked()) << k;
  }
  key(Qt::Key_Escape);
  key(Qt::Key_Space);
  EXPECT_TRUE(win->playButton->isChecked());
  EXPECT_FALSE(win->playIOButton->isChecked());
  key(Qt::Key_Escape);
  EXPECT_FALSE(win->playButton->isChecked());
}

TEST_F(Preview, SeekBarStopsOneFrameBeforeTheEnd)
{
  // The timeline itself is at 10 now, while the bar shows the start of the last frame, 10 - 1/25 =
  // 9.96.
  tl.setCurrentTime(10);
  EXPECT_NEAR(seekBar()->currentTime, 9.96, 1e-9);
  tl.setCurrentTime(-1);
  EXPECT_NEAR(seekBar()->currentTime, 0, 1e-9);
}

TEST_F(Preview, LimitMarkBits)
{
  struct Case {
    double time;
    // Bits 1 and 2 are the timeline's, 4 and 8 belong to In and Out of segment [1, 2]. End marks
    // show on the last frame before the end: timeFlags gives 0 for 5.96 itself and 2 for 6, one
    // frame later; likewise 1.96 is the frame before Out.
    uint32_t flags;
  } cases[] = {{0, 1}, {5.96, 2}, {1, 4}, {1.96, 8}, {1.5, 0}};
  for (const Case& c : cases) {
    tl.setCurrentTime(c.time);
    EXPECT_EQ(win->timeFlags, c.flags) << c.time;
  }
}

TEST_F(Preview, FrameComesFromTheCacheAndShowingItAgainRendersNothing)
{
  win->resize(320, 300);
  win->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
  tl.setCurrentTime(0.8);
  const int renders = win->renderCount;
  EXPECT_EQ(win->workArea->image, cache->currentImage());
  // Two null pointers would pass the comparison above.
  ASSERT_NE(win->workArea->image, nullptr);
  const QImage shot = win->workArea->grab().toImage();
  // Left, top, width and height of the picture inside the work area; the sample is taken at its
  // centre.
  const int* r = win->workArea->pictureRect;
  EXPECT_EQ(shot.pixel(r[0] + r[2] / 2, r[1] + r[3] / 2), QRgb(kColour));
  tl.setCurrentTime(0.8);
  EXPECT_EQ(win->renderCount, renders);
}

// Frames of proxies are shown but kept out of the frame cache, which the
// export reads too; the switch is the button at the bar's end.
TEST_F(Preview, UseProxiesShowsFramesWithoutCachingThem)
{
  win->resize(320, 300);
  win->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
  auto* button = win->findChild<QToolButton*>(QStringLiteral("tbb_proxies"));
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->toolTip(), QStringLiteral("Use proxies"));
  EXPECT_TRUE(button->isCheckable());
  EXPECT_FALSE(win->useProxies);
  button->click();
  EXPECT_TRUE(win->useProxies);
  EXPECT_TRUE(button->isChecked());
  // Read after the click, so that a render caused by the switch itself is not counted.
  const int renders = win->renderCount;
  tl.setCurrentTime(2.4);
  EXPECT_EQ(win->renderCount, renders + 1);
  // The frame at 2.4 has just been rendered, yet the cache must not know it.
  EXPECT_FALSE(cache->lookup(2.4));
  const QImage shot = win->workArea->grab().toImage();
  const int* r = win->workArea->pictureRect;
  EXPECT_EQ(shot.pixel(r[0] + r[2] / 2, r[1] + r[3] / 2), QRgb(kColour));
  if (const QString dir = qEnvironmentVariable("TAV_SHOT_DIR"); !dir.isEmpty())
    win->grab().save(dir + QStringLiteral("/preview-proxies.png"));
  // Off again: the frame is rendered from the files and cached.
  win->setUseProxies(false);
  EXPECT_FALSE(button->isChecked());
  // One render for the move to 2.4 and one for switching off, which renders the same time again
  // without a move.
  EXPECT_EQ(win->renderCount, renders + 2);
  EXPECT_TRUE(cache->lookup(2.4));
}

TEST_F(Preview, CorrectionsAreGatheredAndAppliedOnce)
{
  // Segment [1, 2], current time 1.5.
  struct Case {
    double a, b;
    // Ranges that only touch In or Out, such as [0, 1] and [2, 3], do not count. [1.9, 5] overlaps
    // the segment, and the empty range [1.5, 1.5] counts because it lies inside it.
    int counted;
  } cases[] = {{0, 1, 0}, {2, 3, 0}, {0, 1.5, 1}, {1.9, 5, 1}, {1.5, 1.5, 1}};
  for (const Case& c : cases) {
    win->flushCorrections();
    const int before = win->pendingCount;
    win->Correction(c.a, c.b);
    EXPECT_EQ(win->pendingCount - before, c.counted) << c.a << " " << c.b;
  }
  // Clears what the last case left pending, so that the next flush really has nothing to do.
  win->flushCorrections();
  const int renders = win->renderCount;
  win->flushCorrections();
  EXPECT_EQ(win->renderCount, renders) << "nothing pending renders nothing";

  for (int i = 0; i < 5; i++) win->Correction(1.2 + i * 0.1, 1.6);
  // One from a render thread, with the model lock held, never waits.
  std::thread([&] {
    // The GUI thread is blocked in join() meanwhile, so a Correction that waited for it would hang
    // the test.
    KLLocker lock;
    win->Correction(0.5, 1.1);
  }).join();
  // No events are processed before these checks, so the calls themselves must have done the
  // counting. The ranges are merged: the loop gives [1.2, 1.6], and [0.5, 1.1] pulls the start
  // down to 0.5. All six then cost one render.
  EXPECT_EQ(win->pendingCount, 6);
  EXPECT_DOUBLE_EQ(win->pendingStart, 0.5);
  EXPECT_DOUBLE_EQ(win->pendingEnd, 1.6);
  win->flushCorrections();
  EXPECT_EQ(win->renderCount, renders + 1);
  EXPECT_EQ(win->pendingCount, 0);
}

// Bytes of a file from its start.
std::vector<uint8_t> bytesOf(FILE* f)
{
  // Leaves the file at its end, so a caller rewinds before reading again. The int keeps a byte of
  // 0xFF apart from EOF.
  std::vector<uint8_t> v;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) v.push_back(uint8_t(c));
  return v;
}

TEST_F(Preview, StateChunkRoundTrip)
{
  // Without a file nothing is written and the result is the chunk's size in bytes.
  EXPECT_EQ(win->writeState(nullptr), 38);
  win->safeFrameMode = 2;
  win->workArea->displayFlags = 55 | 64;
  FILE* f = std::tmpfile();
  ASSERT_EQ(win->writeState(f), 1);
  // Two id bytes, then the whole size, 38, with the low byte first; the display flags, 55 | 64 =
  // 119, start at byte 6.
  const std::vector<uint8_t> want = {0x48, 0xCF, 38, 0, 0, 0, 55 | 64, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0,
                                     0,    0,    0, 0, 0, 0, 0,       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytesOf(f), want);

  // Both values are changed first, so only the read can bring them back.
  win->safeFrameMode = 0;
  win->workArea->displayFlags = 55;
  std::rewind(f);
  EXPECT_EQ(win->readState(f), 1);
  EXPECT_EQ(win->safeFrameMode, 2);
  EXPECT_EQ(win->workArea->displayFlags, 55u | 64u);

  // Equal values leave the picture alone.
  struct Paints : QObject {
    int n = 0;
    bool eventFilter(QObject*, QEvent* e) override
    {
      // Counts paints and returns false, so the work area still gets each event.
      n += e->type() == QEvent::Paint;
      return false;
    }
  } paints;
  win->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
  // Paints still due from showing the window are handled before the counting starts.
  QCoreApplication::processEvents();
  win->workArea->installEventFilter(&paints);
  std::rewind(f);
  EXPECT_EQ(win->readState(f), 1);
  QCoreApplication::processEvents();
  EXPECT_EQ(paints.n, 0);

  // Another id fails and changes nothing; so does a short chunk.
  std::vector<uint8_t> other = want;
  other[0] = 0x47;
  // A different flags value: a reader that applied it before failing would leave 1 in place of
  // 119.
  other[6] = 1;
  // Cut to 20 bytes while its header still says 38.
  std::vector<uint8_t> shortChunk(want.begin(), want.begin() + 20);
  shortChunk[6] = 1;
  for (const auto& bytes : {other, shortChunk}) {
    FILE* g = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), g);
    std::rewind(g);
    EXPECT_EQ(win->readState(g), 0);
    EXPECT_EQ(win->workArea->displayFlags, 55u | 64u);
    std::fclose(g);
  }
  std::fclose(f);
}

} // namespace

TEST_F(Preview, ScaleControlOpensChangesAndCloses)
{
  win->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
  QComboBox* box = win->findChild<QComboBox*>(QStringLiteral("cb_previewscale"));
  ASSERT_TRUE(box);
  ASSERT_EQ(box->count(), 4);
  EXPECT_EQ(box->currentText(), QStringLiteral("Full"));
  EXPECT_EQ(win->previewScale, 1);
  // Each item chosen from the list sets the scale playback renders at.
  const struct {
    const char* item;
    // The first number is the setting kept in previewScale, the second the divisor in use. Auto is
    // kept as 0 and gives 1 here. Full comes last, so setting 2 from code afterwards is a real
    // change.
    int divisor, renders;
  } items[] = {{"1/2", 2, 2}, {"1/4", 4, 4}, {"Auto", 0, 1}, {"Full", 1, 1}};
  for (const auto& it : items) {
    SCOPED_TRACE(it.item);
    box->showPopup();
    QCoreApplication::processEvents();
    const int i = box->findText(QString::fromLatin1(it.item));
    ASSERT_GE(i, 0);
    box->setCurrentIndex(i);
    // Qt sends activated only for a choice made by the user, not for setCurrentIndex, so the test
    // sends it itself.
    emit box->activated(i);
    box->hidePopup();
    EXPECT_EQ(win->previewScale, it.divisor);
    EXPECT_EQ(win->renderDivisor, it.renders);
  }
  // Set from code, the list follows; a divisor it does not offer changes nothing.
  win->setPreviewScale(2);
  EXPECT_EQ(box->currentText(), QStringLiteral("1/2"));
  win->setPreviewScale(3);
  EXPECT_EQ(win->previewScale, 2);
  EXPECT_EQ(box->currentText(), QStringLiteral("1/2"));
  if (const char* dir = std::getenv("TAV_SCREENSHOTS"))
    win->grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/preview_scale.png"));
  EXPECT_TRUE(win->close());
}
