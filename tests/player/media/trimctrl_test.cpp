// The media player window and control on the offscreen platform: loading,
// the picture rectangle, and marks and keys driven with QTest.
#include "fakeformat.h"

#include "core/klproject.h"
#include "core/klretired.h"
#include "core/klshell.h"
#include "player/kltrimbar_gui.h"
#include "player/kltrimctrl_gui.h"
#include "player/nataudioreplay.h"
#include "shell/kldndobject_gui.h"
#include "widgets/klnumber_gui.h"
#include "widgets/kltimebars_gui.h"
#include "widgets/kltimestyle_gui.h"
#include "tests/support/stallprobe.h"

#include <gtest/gtest.h>

#include <QDrag>
#include <QElapsedTimer>
#include <QMimeData>
#include <QFile>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

namespace {

// Stands in for the main window: keeps the keys the player passes on.
class MainStandIn : public QWidget {
public:
  std::vector<int> keys;

protected:
  void keyPressEvent(QKeyEvent* e) override { keys.push_back(e->key()); }
};

std::vector<std::string> g_manual;
int fakeManual(QWidget*, const char*, const char* destination)
{
  g_manual.emplace_back(destination ? destination : "");
  return 1;
}

struct Player : ::testing::Test {
  QTemporaryDir dir;
  std::unique_ptr<MainStandIn> main;
  KLTrimDlg* dlg = nullptr;
  KLTrimCtrl* ctrl = nullptr;
  std::vector<quintptr> marks;

  void SetUp() override
  {
    fakeFormatsReady();
    main = std::make_unique<MainStandIn>();
    main->resize(640, 480);
    KLTrimDlg::create(main.get());
    dlg = KLTrimDlg::instance();
    ASSERT_NE(dlg, nullptr);
    ctrl = dlg->control;
    dlg->resize(400, 360);
    dlg->item = 0x5151;
    QObject::connect(dlg, &KLTrimDlg::marksSet, [this](quintptr item, KLMedia* m, bool) {
      EXPECT_EQ(m, &ctrl->media);
      marks.push_back(item);
    });
    main->show();
    dlg->show();
  }
  void TearDown() override
  {
    delete dlg;
    EXPECT_EQ(KLTrimDlg::instance(), nullptr);
    main.reset();
    EXPECT_EQ(fakeA().openHandles(), 0);
  }
  QString file(const char* name)
  {
    const QString path = dir.filePath(QLatin1String(name));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("x");
    return path;
  }
  void load(const QString& path)
  {
    KLMedia m;
    std::memset(&m, 0, sizeof m);
    std::snprintf(m.path, sizeof m.path, "%s", path.toLocal8Bit().constData());
    ctrl->setMedia(&m);
  }
  bool controlsEnabled() const { return ctrl->trimBar->isEnabled() && ctrl->buttonRow->isEnabled(); }
};

TEST_F(Player, LoadingMissingUnreadableAndGoodFiles)
{
  EXPECT_FALSE(controlsEnabled());
  load(dir.filePath(QStringLiteral("missing.cnta")));
  EXPECT_EQ(ctrl->previewHandle, 0u);
  EXPECT_FALSE(controlsEnabled());

  fakeA().cfg.audio = false;
  load(file("clip.cnta"));
  ASSERT_NE(ctrl->previewHandle, 0u);
  EXPECT_TRUE(controlsEnabled());
  EXPECT_EQ(ctrl->videoStream, 0);
  EXPECT_EQ(ctrl->audioStream, -1);
  EXPECT_DOUBLE_EQ(ctrl->frameRate, 25.0);
  EXPECT_DOUBLE_EQ(ctrl->trimBar->seekBar->end, 2.0);
  EXPECT_TRUE(ctrl->fieldStyleButton->isEnabled());
  EXPECT_TRUE(marks.empty());  // a load is no change of marks

  // A file that went missing leaves the control empty again.
  load(dir.filePath(QStringLiteral("gone.cnta")));
  EXPECT_EQ(ctrl->previewHandle, 0u);
  EXPECT_FALSE(controlsEnabled());

  if (geteuid() != 0) {  // the superuser reads any file
    const QString locked = file("locked.cnta");
    QFile::setPermissions(locked, QFileDevice::WriteOwner);
    load(locked);
    EXPECT_EQ(ctrl->previewHandle, 0u);
    EXPECT_FALSE(controlsEnabled());
  }

  // Sound only: no field style, picture area hidden.
  fakeA().cfg.audio = true;
  fakeA().cfg.video = false;
  load(file("sound.cnta"));
  ASSERT_NE(ctrl->previewHandle, 0u);
  EXPECT_FALSE(ctrl->fieldStyleButton->isEnabled());
  EXPECT_TRUE(KLCurrentPreview()->imageArea->isHidden());
}

// A load read off the GUI thread ends as the same control a load in it
// makes; one set after it wins over it, and a control destroyed meanwhile
// leaves nothing open.
TEST_F(Player, LoadReadLaterMatchesALoadNow)
{
  auto settled = [this] {
    for (int i = 0; i < 6000 && ctrl->describing(); ++i) QTest::qWait(5);
    return !ctrl->describing();
  };
  fakeA().cfg.audio = true;
  const QString clip = file("clip.cnta");
  load(clip);
  ASSERT_NE(ctrl->previewHandle, 0u);
  const KLMedia now = ctrl->media;
  const QImage shownNow = KLCurrentPreview()->imageArea->grab().toImage();

  KLMedia m;
  std::memset(&m, 0, sizeof m);
  std::snprintf(m.path, sizeof m.path, "%s", clip.toLocal8Bit().constData());
  ctrl->setMediaLater(&m);
  EXPECT_EQ(ctrl->previewHandle, 0u);
  ASSERT_TRUE(settled());
  ASSERT_NE(ctrl->previewHandle, 0u);
  EXPECT_EQ(std::memcmp(&ctrl->media, &now, sizeof now), 0);
  EXPECT_EQ(KLCurrentPreview()->media, &ctrl->media);
  EXPECT_EQ(KLCurrentPreview()->imageArea->grab().toImage(), shownNow);
  EXPECT_TRUE(controlsEnabled());
  EXPECT_EQ(ctrl->audioStream, 1);
  EXPECT_DOUBLE_EQ(ctrl->trimBar->seekBar->end, 2.0);
  EXPECT_EQ(fakeA().openHandles(), 2);

  // A file no format reads, and a missing one, leave the control empty.
  fakeA().cfg.probe = false;
  fakeB().cfg.probe = false;
  ctrl->setMediaLater(&m);
  ASSERT_TRUE(settled());
  EXPECT_EQ(ctrl->previewHandle, 0u);
  EXPECT_EQ(fakeA().openHandles(), 0);
  fakeA().cfg.probe = true;
  KLMedia missing = m;
  std::snprintf(missing.path, sizeof missing.path, "%s", dir.filePath("gone.cnta").toLocal8Bit().constData());
  ctrl->setMediaLater(&missing);
  EXPECT_FALSE(ctrl->describing());

  // A load set now, after one set for later, is the one kept.
  ctrl->setMediaLater(&m);
  const QString other = file("other.cnta");
  load(other);
  ASSERT_NE(ctrl->previewHandle, 0u);
  QTest::qWait(200);
  EXPECT_EQ(QString::fromLocal8Bit(ctrl->media.path), other);
  EXPECT_EQ(fakeA().openHandles(), 2);

  // Destroyed while a load is on its way.
  {
    KLTrimCtrl spare(nullptr, nullptr);
    spare.setMediaLater(&m);
  }
  QCoreApplication::processEvents();
  EXPECT_EQ(fakeA().openHandles(), 2);
}

// Closing the control, or the player window, right after a long file was
// clicked never waits for its read, which cannot be cut short (finding the
// format, or the first picture): the reading thread is left to end on its
// own, and what it made then (the streams it opened, the picture) is closed,
// never shown.
TEST_F(Player, ClosingDuringAHeldReadNeverWaitsForIt)
{
  const QString path = file("long.cnta");
  KLMedia m;
  std::memset(&m, 0, sizeof m);
  std::snprintf(m.path, sizeof m.path, "%s", path.toLocal8Bit().constData());
  struct Case {
    FakeFormat::Hold at;
    bool window;
  };
  for (const Case c : {Case{FakeFormat::kHoldProbe, false}, Case{FakeFormat::kHoldFrame, false},
                       Case{FakeFormat::kHoldProbe, true}, Case{FakeFormat::kHoldFrame, true}}) {
    SCOPED_TRACE(testing::Message() << "hold " << int(c.at) << (c.window ? " window" : " control"));
    // Threads that earlier cases left to end on their own have ended.
    ASSERT_TRUE(spinUntil([] { return KLRetiredCount(nullptr) == 0; }, 10000));
    const int before = 0;
    fakeA().closeGate(c.at);
    // Only a way out should the close wait for the read: it opens the gate.
    std::atomic<bool> closed{false}, rescued{false};
    std::thread rescue([&] {
      for (int i = 0; i < 300 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (closed) return;
      rescued = true;
      fakeA().openGate();
    });

    KLTrimCtrl* control = c.window ? dlg->control : new KLTrimCtrl(nullptr, nullptr);
    control->setMediaLater(&m);
    ASSERT_TRUE(fakeA().waitHeld(5000));
    if (c.window) {
      delete dlg;
      dlg = nullptr;
    } else {
      delete control;
    }
    closed = true;
    rescue.join();
    EXPECT_FALSE(rescued);
    EXPECT_EQ(fakeA().heldAtGate(), 1);
    EXPECT_EQ(KLRetiredCount(nullptr), before + (rescued ? 0 : 1));

    // The read goes on and ends; nothing of it is left open or shown.
    fakeA().openGate();
    EXPECT_TRUE(spinUntil([&] { return KLRetiredCount(nullptr) == before; }, 10000));
    EXPECT_EQ(fakeA().openHandles(), 0);
    if (c.window) {
      KLTrimDlg::create(main.get());
      dlg = KLTrimDlg::instance();
      ASSERT_NE(dlg, nullptr);
      ctrl = dlg->control;
    }
  }
}

// A describing read that nobody wants any more, its control closed or
// another media clicked, stops within a block instead of reading a long file
// to its end for nobody.
TEST_F(Player, AnAbandonedDescribingReadStopsWithinABlock)
{
  const QString path = file("long.cnta");
  const QString other = file("other.txt"); // no format reads it
  KLMedia m;
  std::memset(&m, 0, sizeof m);
  std::snprintf(m.path, sizeof m.path, "%s", path.toLocal8Bit().constData());
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "control closed" : "another media clicked");
    fakeA().cfg.probeBlocks = 1000;
    fakeA().blocksRead = fakeA().probesEnded = 0;
    fakeA().closeGate(FakeFormat::kHoldProbe);
    auto* control = new KLTrimCtrl(nullptr, nullptr);
    control->setMediaLater(&m);
    ASSERT_TRUE(fakeA().waitHeld(5000));
    if (closed) {
      delete control;
      control = nullptr;
    } else {
      KLMedia next;
      std::memset(&next, 0, sizeof next);
      std::snprintf(next.path, sizeof next.path, "%s", other.toLocal8Bit().constData());
      control->setMediaLater(&next);
    }
    fakeA().openGate();
    ASSERT_TRUE(spinUntil([] { return fakeA().probesEnded > 0; }, 10000));
    EXPECT_EQ(fakeA().blocksRead, 0);
    delete control;
    ASSERT_TRUE(spinUntil([] { return KLRetiredCount(nullptr) == 0; }, 10000));
  }
  // Wanted, the same read goes on to its end.
  fakeA().blocksRead = 0;
  load(path);
  EXPECT_EQ(fakeA().blocksRead, 1000);
}

TEST_F(Player, EmptyPlayerShowsTheStartTime)
{
  auto shown = [this] {
    KLTrimBar* bar = ctrl->trimBar;
    return QStringList{bar->inLabel->text().trimmed(), bar->currentLabel->text().trimmed(),
                       bar->outLabel->text().trimmed()};
  };
  // Its range is shorter than a frame: the cursor stays at the start.
  EXPECT_EQ(shown(), (QStringList{"00:00:00:00", "00:00:00:00", "00:00:00:00"}));
  EXPECT_EQ(ctrl->trimBar->seekBar->currentTime, 0.0);
}

TEST_F(Player, NumberedSequenceWithoutExtentTakesTheProjectRate)
{
  fakeA().cfg.audio = false;
  fakeA().cfg.fps = 0;
  fakeA().cfg.end = 0;
  fakeA().cfg.sequence = 50;
  const QString path = file("shot001.cnta");
  load(path);
  EXPECT_DOUBLE_EQ(ctrl->frameRate, 25.0);
  EXPECT_DOUBLE_EQ(ctrl->media.end, 2.0);

  KLProject* project = KLProjectNew();
  project->frameRate = 30.0;
  KLTrimCtrl embedded(nullptr, project);
  KLMedia m;
  std::memset(&m, 0, sizeof m);
  std::snprintf(m.path, sizeof m.path, "%s", path.toLocal8Bit().constData());
  embedded.setMedia(&m);
  EXPECT_DOUBLE_EQ(embedded.frameRate, 30.0);
  EXPECT_NEAR(embedded.media.end, 50 / 30.0, 1e-9);
  embedded.setMedia(&(m = KLMedia{}));
  KLProjectFree(project);
}

TEST_F(Player, PictureRectangle)
{
  struct Case {
    int placeW, placeH;
    int streamKind;  // 1 video, 4 geometry, 2 sound only
    int w, h;        // the video stream's size
    bool project;    // a 640 x 480 project of square pixels
    QRect expected;
  };
  const QRect before(7, 7, 7, 7);
  const Case cases[] = {
      {402, 302, 1, 720, 576, false, QRect(16, 2, 368, 296)},
      {302, 402, 1, 720, 576, false, QRect(2, 82, 296, 236)},
      {202, 102, 1, 100, 77, false, QRect(38, 2, 124, 96)},
      {402, 302, 1, 0, 0, true, QRect(2, 2, 396, 296)},
      {402, 302, 1, 0, 0, false, QRect(2, 2, 396, 296)},
      {402, 302, 4, 0, 0, false, QRect(2, 2, 396, 296)},
      {402, 302, 2, 0, 0, false, before},
  };
  KLProject* project = KLProjectNew();
  project->width = 640;
  project->height = 480;
  project->aspect = 1.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.placeW << "x" << c.placeH << " kind " << c.streamKind);
    KLTrimCtrl control(nullptr, c.project ? project : nullptr);
    std::memset(&control.media, 0, sizeof control.media);
    control.media.stream[0].type = c.streamKind;
    control.media.stream[0].width = c.w;
    control.media.stream[0].height = c.h;
    control.videoStream = c.streamKind == 1 ? 0 : -1;
    control.geometryStream = c.streamKind == 4 ? 0 : -1;
    control.imageRect = before;
    control.dragPlace->setFixedSize(c.placeW, c.placeH);
    control.updateImageRect();
    EXPECT_EQ(control.imageRect, c.expected);
    if (c.streamKind != 2) {
      EXPECT_EQ(control.imageRect.width() % 4, 0);
    }
  }
  KLProjectFree(project);
}

TEST_F(Player, MarksAndKeys)
{
  fakeA().cfg.audio = false;
  load(file("clip.cnta"));  // 2 s at 25 fps
  ASSERT_NE(ctrl->previewHandle, 0u);
  ctrl->setFocus();
  struct Case {
    const char* what;
    double in, cur, out;
    int key;
    Qt::KeyboardModifiers mods;
    double wantIn, wantCur, wantOut;
    bool marksChange;
  };
  const Qt::KeyboardModifiers none = Qt::NoModifier, shift = Qt::ShiftModifier;
  const Case cases[] = {
      {"I inside", 0.2, 0.4, 1.0, Qt::Key_I, none, 0.4, 0.4, 1.0, true},
      {"I beyond Out moves the segment", 0.2, 1.0, 0.6, Qt::Key_I, none, 1.0, 1.0, 1.4, true},
      {"I beyond Out stops at the end", 0.2, 1.8, 0.6, Qt::Key_BracketLeft, none, 1.8, 1.8, 2.0, true},
      {"O inside", 0.2, 1.0, 1.6, Qt::Key_O, none, 0.2, 1.0, 1.04, true},
      {"O before In moves back", 1.0, 0.5, 1.4, Qt::Key_O, none, 0.14, 0.5, 0.54, true},
      {"O before In stops at the start", 1.0, 0.1, 1.4, Qt::Key_BracketRight, none, 0.0, 0.1, 0.14, true},
      {"U", 0.2, 1.0, 0.6, Qt::Key_U, none, 0.0, 1.0, 1.96, true},
      {"Home", 0.2, 1.0, 0.6, Qt::Key_Home, none, 0.2, 0.0, 0.6, false},
      {"End", 0.2, 1.0, 0.6, Qt::Key_End, none, 0.2, 1.96, 0.6, false},
      {"Page Up goes to In", 0.4, 1.0, 1.2, Qt::Key_PageUp, none, 0.4, 0.4, 1.2, false},
      {"Page Down goes before Out", 0.4, 1.0, 1.2, Qt::Key_PageDown, none, 0.4, 1.16, 1.2, false},
      {"Shift I goes to In", 0.4, 1.0, 1.2, Qt::Key_I, shift, 0.4, 0.4, 1.2, false},
      {"Left", 0.2, 1.0, 0.6, Qt::Key_Left, none, 0.2, 0.96, 0.6, false},
      {"Shift Left", 0.2, 1.0, 0.6, Qt::Key_Left, shift, 0.2, 0.6, 0.6, false},
      {"Right", 0.2, 1.0, 0.6, Qt::Key_Right, none, 0.2, 1.04, 0.6, false},
      {"Shift Right", 0.2, 1.0, 0.6, Qt::Key_Right, shift, 0.2, 1.4, 0.6, false},
      {"Right stops at the last frame", 0.2, 1.96, 0.6, Qt::Key_Right, none, 0.2, 1.96, 0.6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ctrl->mediaSetIO(c.in, c.out);
    ctrl->mediaSetTime(c.cur);
    marks.clear();
    QTest::keyClick(ctrl, Qt::Key(c.key), c.mods);
    EXPECT_NEAR(ctrl->media.t0, c.wantIn, 1e-9);
    EXPECT_NEAR(ctrl->media.t1, c.wantCur, 1e-9);
    EXPECT_NEAR(ctrl->media.t2, c.wantOut, 1e-9);
    EXPECT_NEAR(ctrl->trimBar->seekBar->inPoint, c.wantIn, 1e-9);
    EXPECT_NEAR(ctrl->trimBar->seekBar->outPoint, c.wantOut, 1e-9);
    EXPECT_EQ(!marks.empty(), c.marksChange);
    for (quintptr item : marks) EXPECT_EQ(item, 0x5151u);
  }

  // Mark all reaches the end itself.
  ctrl->mediaSetIO(0.2, 0.6);
  marks.clear();
  QTest::mouseClick(ctrl->markAllButton, Qt::LeftButton);
  EXPECT_NEAR(ctrl->media.t0, 0.0, 1e-9);
  EXPECT_NEAR(ctrl->media.t2, 2.0, 1e-9);
  EXPECT_GE(marks.size(), 1u);

  // F1 opens the manual at the player's place; other keys go on to the main
  // window.
  KLShellServices fake{};
  fake.openManual = fakeManual;
  KLShellInstall(&fake);
  g_manual.clear();
  main->keys.clear();
  QTest::keyClick(ctrl, Qt::Key_F1);
  QTest::keyClick(ctrl, Qt::Key_X);
  KLShellInstall(nullptr);
  ASSERT_EQ(g_manual.size(), 1u);
  EXPECT_EQ(g_manual[0], "media_player");
  ASSERT_EQ(main->keys.size(), 1u);
  EXPECT_EQ(main->keys[0], Qt::Key_X);
}

TEST_F(Player, FieldStyleChangeIsAMarkChange)
{
  fakeA().cfg.audio = false;
  load(file("clip.cnta"));
  marks.clear();
  ctrl->setFieldstyle(KLFieldStyle(3));
  EXPECT_EQ(ctrl->media.stream[0].fields, 3);
  EXPECT_EQ(marks.size(), 1u);
  ctrl->setFieldstyle(KLFieldStyle(3));
  EXPECT_EQ(marks.size(), 1u);
}

// Acts once the playback in `state` has moved the position past 0.1 s, as
// the player reports it: an event, not a time, so a busy machine only makes
// the wait longer. A minute bounds a hang.
void whenPlayedOn(KLTrimCtrl* ctrl, int state, std::function<void()> act)
{
  auto* poll = new QTimer(ctrl);
  auto* bound = new QElapsedTimer;
  bound->start();
  QObject::connect(poll, &QTimer::timeout, ctrl, [=] {
    if (!(ctrl->playState == state && ctrl->media.t1 > 0.1) && bound->elapsed() < 60000) return;
    poll->stop();
    poll->deleteLater();
    delete bound;
    act();
  });
  poll->start(5);
}

TEST_F(Player, SpaceAndHidingStopPlayback)
{
  load(file("clip.cnta"));  // 2 s with sound on the machine's output (or the null device)
  ASSERT_NE(ctrl->previewHandle, 0u);
  // Looping, a playback never ends by itself: the key's return shows the
  // stop ended it.
  ctrl->loopButton->setChecked(true);
  int during = 0;
  double position = 0;
  whenPlayedOn(ctrl, 3, [&] {
    during = ctrl->playState;
    position = ctrl->media.t1;
    ctrl->hide();
  });
  QTest::keyClick(ctrl, Qt::Key_Space);
  EXPECT_EQ(during, 3);
  EXPECT_GT(position, 0.1);  // the position followed the playback
  EXPECT_EQ(ctrl->playState, 5);
  EXPECT_FALSE(ctrl->playButton->isChecked());

  // P plays the segment; a second P stops it.
  ctrl->show();
  ctrl->setFocus();
  ctrl->mediaSetIO(0.0, 1.6);
  during = 0;
  whenPlayedOn(ctrl, 4, [&] {
    during = ctrl->playState;
    QTest::keyClick(ctrl, Qt::Key_P);
  });
  QTest::keyClick(ctrl, Qt::Key_P);
  EXPECT_EQ(during, 4);
  EXPECT_EQ(ctrl->playState, 5);
}

} // namespace

namespace {

QMimeData* g_dragged = nullptr;

// A record of a browser item, as the browser's drags carry one.
struct ItemDrag : KLDNDObject {
  explicit ItemDrag(const KLDNDData& r) : KLDNDObject(r, nullptr) {}
};

// The toolkit hands moves and drops to the widget that accepted the enter.
bool enter(QWidget* target, const QMimeData* data)
{
  QDragEnterEvent e(QPoint(5, 5), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &e);
  return e.isAccepted();
}

void dropOn(QWidget* target, const QMimeData* data)
{
  ASSERT_TRUE(enter(target, data));
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &drop);
}

TEST_F(Player, PictureAreaIsDragSourceAndDropTarget)
{
  fakeA().cfg.audio = false;
  const QString path = file("clip.cnta");
  load(path);
  KLDNDPlace* place = ctrl->dragPlace;
  KLDNDSetDragRunner([](QDrag* drag) {
    delete g_dragged;
    g_dragged = nullptr;
    KLDNDData record;
    if (KLDNDObject::read(drag->mimeData(), &record)) g_dragged = new QMimeData;
    if (g_dragged) g_dragged->setText(QString::fromLocal8Bit(record.media.path) + QString::number(record.kind));
    return Qt::CopyAction;
  });
  auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
    QMouseEvent e(type, QPointF(at), place->mapToGlobal(QPointF(at)), Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(place, &e);
  };
  const int d = QApplication::startDragDistance();
  send(QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton);
  send(QEvent::MouseMove, QPoint(10 + d, 10), Qt::LeftButton);  // not past the distance
  EXPECT_EQ(g_dragged, nullptr);
  send(QEvent::MouseMove, QPoint(10 + d, 11), Qt::LeftButton);
  ASSERT_NE(g_dragged, nullptr);
  EXPECT_EQ(g_dragged->text(), path + QStringLiteral("3"));
  EXPECT_FALSE(place->armed);
  delete g_dragged;
  g_dragged = nullptr;
  KLDNDSetDragRunner(nullptr);

  // A media record without a browser item loads into the control it lands on.
  const QString other = file("other.cnta");
  KLMedia m;
  std::memset(&m, 0, sizeof m);
  std::snprintf(m.path, sizeof m.path, "%s", other.toLocal8Bit().constData());
  KLTrimCtrl embedded(nullptr, nullptr);
  std::unique_ptr<KLDNDObject> plain(KLDNDObject::fromMedia(&m, nullptr));
  KLDNDData check;
  ASSERT_TRUE(KLDNDObject::read(plain.get(), &check));
  dropOn(embedded.dragPlace, plain.get());
  EXPECT_NE(embedded.previewHandle, 0u);
  EXPECT_STREQ(embedded.media.path, m.path);
  EXPECT_STREQ(ctrl->media.path, path.toLocal8Bit().constData());

  // A browser item's record goes to the media player window instead.
  KLDNDSetItemCheck([](const KLCBItem*) { return true; });
  KLDNDData record;
  KLDNDDataFromMedia(&record, &m);
  record.item = reinterpret_cast<KLCBItem*>(quintptr(0x7770));
  ItemDrag fromBrowser(record);
  dropOn(embedded.dragPlace, &fromBrowser);
  KLDNDSetItemCheck(nullptr);
  EXPECT_EQ(dlg->item, 0x7770u);
  EXPECT_STREQ(ctrl->media.path, m.path);
  EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Media Player: 'other.cnta'"));

  // Anything else is refused.
  QMimeData foreign;
  foreign.setData(QStringLiteral(KL_DND_MIME), QByteArray(qsizetype(sizeof(KLDNDData)), 'x'));
  QMimeData text;
  text.setText(QStringLiteral("clip.cnta"));
  EXPECT_FALSE(enter(embedded.dragPlace, &text));
  ASSERT_TRUE(enter(embedded.dragPlace, &foreign));
  QDragMoveEvent move(QPoint(5, 5), Qt::CopyAction, &foreign, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(embedded.dragPlace, &move);
  EXPECT_FALSE(move.isAccepted());
}

} // namespace
