// The playback tool's translator, its run function and the indicator lock,
// the window's caption, keys, settings file and end of run.
#include "kvdvtape.h"
#include "playhost.h"

#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QTranslator>
#include <QPointer>

using namespace dvtest;

namespace {

using Lifetime = TapeFixture;

// The module's own translation, from the program's libraries folder, in the
// window's context.
TEST_F(Lifetime, TheTranslatorOfTheLanguageTranslatesTheWindow)
{
  host.program = DVPLAYBACK_PROGRAM;
  std::strcpy(host.inst.Language, "DE");
  EXPECT_EQ(kvdvtape::Declare(&host.inst), 1);
  auto* t = qApp->findChild<QTranslator*>(QStringLiteral("pKVDSDvTapeXlate"), Qt::FindDirectChildrenOnly);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->filePath(), QStringLiteral(DVPLAYBACK_PROGRAM "/libraries/kpx.dvtape_de.qm"));
  {
    KVDSDvTapeDlg w(-1, nullptr, nullptr);
    w.setAttribute(Qt::WA_DeleteOnClose, false);
    w.show();
    EXPECT_EQ(w.windowTitle(), "Wiedergabewerkzeug");
    EXPECT_EQ(child<QComboBox>(&w, "mpPlaybackDeviceCombo")->itemText(0), "-Gerät wählen-");
    EXPECT_EQ(child<QLabel>(&w, "mpRCTimecodeDispLbl")->text(), "00:00:00:00");
  }
  delete t;
}

// While another holder has the lock the run opens nothing; once it is free
// the window opens over the main window, holds the lock and lets it go when
// it is closed, ending the run with the instance's address.
TEST_F(Lifetime, TheIndicatorKeepsOneToolOpenAndClosingEndsTheRun)
{
  QWidget main;
  main.show();
  host.mainWindow = &main;
  const int other = KVIndicatorTake();
  ASSERT_GE(other, 0);
  host.lines.clear();
  EXPECT_EQ(KVDSDvTapeRun(&host.inst), 0);
  EXPECT_TRUE(tapeWindows().empty());
  char exitLine[64];
  std::snprintf(exitLine, sizeof exitLine, "KLToolExit( 0x%llX );",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&host.inst)));
  // The refused run ends at once.
  EXPECT_EQ(host.texts(), std::vector<std::string>{exitLine});
  ASSERT_EQ(asker.boxes.size(), 1u);
  EXPECT_EQ(asker.boxes[0].kind, KVToolAsker::Information);
  EXPECT_EQ(asker.boxes[0].parent, nullptr);
  EXPECT_EQ(asker.boxes[0].caption, "Tool using DirectShow");
  EXPECT_EQ(asker.boxes[0].text, "Sorry. This tool can not open, DirectShow is already in use.");
  EXPECT_EQ(asker.boxes[0].buttons, QMessageBox::Ok);
  KVIndicatorRelease(other);

  EXPECT_EQ(KVDSDvTapeRun(&host.inst), 0);
  ASSERT_EQ(tapeWindows().size(), 1u);
  QPointer<KVDSDvTapeDlg> w = tapeWindows()[0];
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(w->isModal());
  EXPECT_EQ(w->parentWidget(), &main);
  EXPECT_EQ(w->objectName(), "KVDSDvTapeDlg");
  EXPECT_EQ(w->windowTitle(), "Playback Tool");
  w->slotSetCaption("tape");
  EXPECT_EQ(w->windowTitle(), "Playback Tool - tape");
  EXPECT_EQ(KVIndicatorTake(), KV_INDICATOR_IN_USE);

  host.lines.clear();
  w->close();
  settle();
  EXPECT_TRUE(w.isNull());
  EXPECT_EQ(host.texts(), std::vector<std::string>{exitLine});
  const int again = KVIndicatorTake();
  EXPECT_GE(again, 0);
  KVIndicatorRelease(again);
}

TEST_F(Lifetime, F1AsksForTheManualAndOtherKeysPassOn)
{
  auto* w = new KVDSDvTapeDlg(-1, &host.inst, nullptr);
  w->show();
  host.lines.clear();
  QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &f1);
  EXPECT_TRUE(f1.isAccepted());
  char help[96];
  std::snprintf(help, sizeof help, "KLHelp( 0x%llX, \"\", \"dv_playback_window\" );",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(w)));
  EXPECT_EQ(host.texts(), std::vector<std::string>{help});
  for (int key : {int(Qt::Key_Escape), int(Qt::Key_A), int(Qt::Key_F2)}) {
    QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
    EXPECT_FALSE(e.isAccepted()) << key;
  }
  EXPECT_EQ(host.lines.size(), 1u);
  EXPECT_TRUE(w->isVisible()) << "Escape closed the window";
}

// Settings as a person's file holds them: placement kept for PosX -1,
// position and size otherwise, never below the minimum.
TEST_F(Lifetime, SettingsPlaceTheWindow)
{
  QWidget probe;
  probe.show();
  const QSize toolkit = [] {
    KVDSDvTapeDlg plain(-1, nullptr, nullptr);
    plain.show();
    return plain.size();
  }();

  writeSettings("[Playback]\r\nPosX=-1\r\nSizeX=800\r\n");
  {
    KVDSDvTapeDlg w(-1, &host.inst, nullptr);
    w.show();
    EXPECT_EQ(w.size(), toolkit);
    w.setAttribute(Qt::WA_DeleteOnClose, false);
  }
  writeSettings("[Playback]\r\nPosX=10\r\nPosY=20\r\nSizeX=200\r\nSizeY=100\r\n");
  KVDSDvTapeDlg w(-1, &host.inst, nullptr);
  w.setAttribute(Qt::WA_DeleteOnClose, false);
  w.show();
  EXPECT_EQ(w.geometry().topLeft(), QPoint(10, 20));
  EXPECT_GE(w.width(), 320);
  EXPECT_GE(w.height(), 240);
  EXPECT_GE(w.minimumWidth(), 320);
  EXPECT_GE(w.minimumHeight(), 240);
}

// Hiding writes the five keys in their order.
TEST_F(Lifetime, HidingWritesTheFiveKeysInOrder)
{
  KVDSDvTapeDlg w(-1, &host.inst, nullptr);
  w.setAttribute(Qt::WA_DeleteOnClose, false);
  w.move(30, 40);
  w.resize(700, 500);
  w.show();
  w.hide();
  // The client area's place and size.
  const QRect g = w.geometry();
  EXPECT_EQ(settingsLines(), (QStringList{"[Playback]", "PosX=" + QString::number(g.x()),
                                          "PosY=" + QString::number(g.y()), "SizeX=" + QString::number(g.width()),
                                          "SizeY=" + QString::number(g.height()), "Device="}));
}

// A settings file that cannot be written is reported, and left as it was.
TEST_F(Lifetime, ASettingsFileThatCannotBeWrittenIsReported)
{
  ASSERT_TRUE(QDir().mkpath(settingsPath()));
  {
    KVDSDvTapeDlg w(-1, &host.inst, nullptr);
    w.setAttribute(Qt::WA_DeleteOnClose, false);
    w.show();
    w.hide();
  }
  ASSERT_EQ(asker.boxes.size(), 1u);
  EXPECT_EQ(asker.boxes[0].kind, KVToolAsker::Warning);
  EXPECT_EQ(asker.boxes[0].text, QStringLiteral("The settings could not be saved to \"%1\".").arg(settingsPath()));
  EXPECT_TRUE(QFileInfo(settingsPath()).isDir());
  QDir(settingsPath()).removeRecursively();
}

} // namespace

namespace {

// Before the window is shown there is no factory: every facade slot does
// nothing, reads leave the caller's value, and a second kill does nothing.
TEST_F(Lifetime, WithoutAFactoryTheFacadeDoesNothing)
{
  KVDSDvTapeDlg w(-1, nullptr, nullptr);
  w.setAttribute(Qt::WA_DeleteOnClose, false);
  ASSERT_FALSE(w.graphFactory());
  long state = 7;
  w.facGetGraphState(state);
  EXPECT_EQ(state, 7);
  EXPECT_EQ(w.facGetDeviceInfoList(), nullptr);
  w.facBuildPath();
  w.facPlayback();
  w.facSetCamState(4297, 0);
  w.facResetDeviceInfoList(6, 14);
  w.facTeardownPath();
  EXPECT_FALSE(w.graphFactory());
  w.facCreate();
  ASSERT_TRUE(w.graphFactory());
  w.facKillOff();
  EXPECT_FALSE(w.graphFactory());
  w.facKillOff();
  EXPECT_FALSE(w.graphFactory());
}

} // namespace
