// The dialogs the capture window opens: the video/audio setup dialog from
// its setup button (modeless, going with the window), the modal audio
// compression dialog on an audio compressor choice, and the property frame
// of a compressor's pages; each closed every way it can be, and the frame's
// window deleted while the frame is open.
#include "toolfixture.h"

#include "kvaudiocomprsetupdlg.h"
#include "kvvideoaudiosetupdlg.h"

#include "klpropframe.h"

#include <QFileInfo>
#include <QPointer>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace anatest;

TEST_F(Fixture, SetupButtonOpensTheSetupDialogThatGoesWithTheWindow)
{
  QPointer<KVAnalogCaptureDlg> w = open();
  choose(w, "pVideoDeviceCombo", 2);
  choose(w, "pAudioDeviceCombo", 1);
  child<QPushButton>(w, "pSetupButton")->click();
  settle();
  QPointer<KVVideoAudioSetupDlg> setup = w->findChild<KVVideoAudioSetupDlg*>();
  ASSERT_TRUE(setup);
  EXPECT_TRUE(setup->isVisible());
  EXPECT_FALSE(setup->isModal());
  EXPECT_EQ(setup->settingsPath(),
            kv::analogSettingsPath(QString::fromStdString(host.home), kv::kSetupSettingsFile));
  // Closing the capture window with the setup dialog open takes both.
  w->close();
  settle();
  EXPECT_TRUE(w.isNull());
  EXPECT_TRUE(setup.isNull());
}

TEST_F(Fixture, AnAudioCompressorChoiceAsksForItsFormat)
{
  KVAnalogCaptureDlg* w = open();
  choose(w, "pVideoDeviceCombo", 2);
  choose(w, "pAudioDeviceCombo", 1);
  int shown = 0;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* d = qobject_cast<KVAudioComprSetupDlg*>(QApplication::activeModalWidget())) {
      ++shown;
      EXPECT_EQ(d->parentWidget(), w);
      d->close();
    }
  });
  closer.start(5);
  // Choosing it, and choosing it again, each ask; "no compression" does not.
  const int pcm = indexOf(w, "pAudioCompressionCombo", QStringLiteral("PCM 8-bit"));
  ASSERT_GT(pcm, 0);
  choose(w, "pAudioCompressionCombo", pcm);
  choose(w, "pAudioCompressionCombo", pcm);
  choose(w, "pAudioCompressionCombo", 0);
  settle();
  EXPECT_EQ(shown, 2);
  EXPECT_EQ(combo(w, "pAudioCompressionCombo")->currentIndex(), 0);
}

namespace {

// Closes each modal dialog that opens, the way the test says, and counts them.
struct ModalCloser {
  enum How { Ok, Cancel, CloseButton, Escape };
  QTimer timer;
  How how = Ok;
  int closed = 0;
  std::function<void(QDialog*)> look;
  ModalCloser()
  {
    QObject::connect(&timer, &QTimer::timeout, [this] {
      auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!d || !d->isVisible()) return;
      if (look) look(d);
      ++closed;
      switch (how) {
      case Ok: d->findChild<QPushButton*>(QStringLiteral("mpOk"))->click(); break;
      case Cancel: d->findChild<QPushButton*>(QStringLiteral("mpCancel"))->click(); break;
      case CloseButton: d->close(); break;
      case Escape: QTest::keyClick(d, Qt::Key_Escape); break;
      }
    });
    timer.start(5);
  }
};

} // namespace

TEST_F(Fixture, ThePropertyFrameClosesWithOkCancelAndTheCloseButton)
{
  useEncoderFilters();
  KVAnalogCaptureDlg* w = open();
  choose(w, "pVideoDeviceCombo", 2);
  const int encoder = indexOf(w, "pVideoCompressionCombo", QStringLiteral("Korvessa MPEG Video Encoder"));
  ASSERT_GT(encoder, 0);
  ModalCloser closer;
  // The window gives the frame no caption: it is titled as the system's
  // frame is, never by the program's name.
  QStringList titles;
  closer.look = [&](QDialog* d) {
    titles << d->windowTitle();
    if (titles.size() == 1) dvtest::saveShot(d, "anacapture_property_frame");
  };
  for (ModalCloser::How how : {ModalCloser::Ok, ModalCloser::Cancel, ModalCloser::CloseButton}) {
    const int before = closer.closed;
    closer.how = how;
    choose(w, "pVideoCompressionCombo", encoder);
    settle();
    EXPECT_EQ(closer.closed, before + 1) << how;
    EXPECT_EQ(combo(w, "pVideoCompressionCombo")->currentIndex(), encoder) << how;
  }
  EXPECT_EQ(titles.join('|').toStdString(), "Properties|Properties|Properties");
  klprop::PropertyFrame named(w, 30, 30, QStringLiteral("Korvessa MPEG Video Encoder"), nullptr, {});
  EXPECT_EQ(named.windowTitle().toStdString(), "Korvessa MPEG Video Encoder Properties");
}

TEST_F(Fixture, AWindowDeletedUnderItsOpenPropertyFrameTakesTheFrameAlong)
{
  useEncoderFilters();
  QPointer<KVAnalogCaptureDlg> w = open();
  choose(w, "pVideoDeviceCombo", 2);
  const int encoder = indexOf(w, "pVideoCompressionCombo", QStringLiteral("Korvessa MPEG Video Encoder"));
  ASSERT_GT(encoder, 0);
  QPointer<QDialog> frame;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!d || !d->isVisible() || frame) return;
    frame = d;
    // The window goes (the host closing it) while the frame's loop runs.
    w->close();
  });
  closer.start(5);
  choose(w, "pVideoCompressionCombo", encoder);
  settle();
  EXPECT_TRUE(w.isNull());
  EXPECT_TRUE(frame.isNull());
}

TEST_F(Fixture, TheSetupDialogClosesWithOkAndTheCloseButton)
{
  KVAnalogCaptureDlg* w = open();
  choose(w, "pVideoDeviceCombo", 2);
  for (int how = 0; how < 2; ++how) {
    child<QPushButton>(w, "pSetupButton")->click();
    settle();
    QPointer<KVVideoAudioSetupDlg> setup = w->findChild<KVVideoAudioSetupDlg*>();
    ASSERT_TRUE(setup);
    if (how == 0) setup->okButton()->click();
    else setup->close();
    settle();
    EXPECT_TRUE(setup.isNull()) << how;
    EXPECT_TRUE(QFileInfo::exists(kv::analogSettingsPath(QString::fromStdString(host.home), kv::kSetupSettingsFile)));
  }
}

TEST_F(Fixture, TheAudioCompressionDialogClosesWithTheCloseButtonAndEscape)
{
  KVAnalogCaptureDlg* w = open();
  choose(w, "pVideoDeviceCombo", 2);
  choose(w, "pAudioDeviceCombo", 1);
  const int pcm = indexOf(w, "pAudioCompressionCombo", QStringLiteral("PCM 8-bit"));
  ASSERT_GT(pcm, 0);
  ModalCloser closer;
  for (ModalCloser::How how : {ModalCloser::CloseButton, ModalCloser::Escape}) {
    const int before = closer.closed;
    closer.how = how;
    choose(w, "pAudioCompressionCombo", pcm);
    settle();
    EXPECT_EQ(closer.closed, before + 1) << how;
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  }
}

TEST_F(Fixture, TheStoredSetupIsTheDevicesAsSoonAsTheToolOpens)
{
  // The simulated board chosen last time, with PAL_B, its first size and
  // its fourth rate; the dialog is not opened this time.
  QFile devices(iniPath());
  ASSERT_TRUE(devices.open(QIODevice::WriteOnly));
  devices.write("# Tavrin V5 AnalogCapture Config File\n[Devices]\nVideo Device = 2\nAudio Device = 1\n");
  devices.close();
  QFile setup(kv::analogSettingsPath(QString::fromStdString(host.home), kv::kSetupSettingsFile));
  ASSERT_TRUE(setup.open(QIODevice::WriteOnly));
  const QByteArray stored = "# Tavrin V5 AnalogCapture Config File\n[Video Settings]\nVideo Input = 1\n"
                            "Video Standard = 2\nFramerate = 3\nColorspace = 0\nFramesize = 0\n"
                            "[Audio Settings]\nAudio Input = 1\nAudio Format = 5\n";
  setup.write(stored);
  setup.close();

  KVAnalogCaptureDlg* w = open();
  EXPECT_EQ(combo(w, "pVideoDeviceCombo")->currentIndex(), 2);
  EXPECT_EQ(plain->tvFormat(), fg::AnalogVideo_PAL_B);
  EXPECT_EQ(plain->routedTo(1, 0), 1);
  fg::VideoInfoHeader vih;
  ASSERT_TRUE(plain->videoFormat().getFormat(&vih));
  EXPECT_EQ(vih.bmiHeader.biWidth, 352);
  EXPECT_EQ(vih.bmiHeader.biHeight, 288);
  EXPECT_EQ(vih.AvgTimePerFrame, 1000000);
  EXPECT_TRUE(sound->input(1).enabled);
  // The file is read, not rewritten.
  QFile again(setup.fileName());
  ASSERT_TRUE(again.open(QIODevice::ReadOnly));
  EXPECT_EQ(again.readAll(), stored);
}

TEST_F(Fixture, TheQmx80sSetupDialogShowsWhatTheBoardCaptures)
{
  KVAnalogCaptureDlg* w = open();
  choose(w, "pVideoDeviceCombo", indexOf(w, "pVideoDeviceCombo", QStringLiteral("Ferrand QMX 80")));
  child<QPushButton>(w, "pSetupButton")->click();
  settle();
  KVVideoAudioSetupDlg* setup = w->findChild<KVVideoAudioSetupDlg*>();
  ASSERT_TRUE(setup);
  // The inputs of its crossbar, which stands apart from its capture
  // filter, with the one routed; the standard its decoder is set to.
  EXPECT_EQ(items(setup->inputCombo()), (QStringList{"Video Composite", "Video SVideo"}));
  EXPECT_EQ(setup->inputCombo()->currentIndex(), 0);
  EXPECT_EQ(items(setup->standardCombo()), (QStringList{"NTSC_M", "PAL_B"}));
  EXPECT_EQ(setup->standardCombo()->currentText(), QStringLiteral("PAL_B"));
  // Another input chosen there reaches the board.
  setup->inputCombo()->setCurrentIndex(1);
  emit setup->inputCombo()->activated(1);
  EXPECT_EQ(board->routedInput(), 1);
  // Its size, with the rates for it.
  EXPECT_EQ(setup->framesizeCombo()->currentText(), QStringLiteral(" 352 x 288 "));
  EXPECT_EQ(setup->framerateCombo()->currentText(), QStringLiteral(" 25.000 "));
  // Every item reads whole in its combo (the lists are filled after the
  // dialog is laid out).
  for (int tab : {0, 1}) {
    setup->tabs()->setCurrentIndex(tab);
    settle();
    for (QComboBox* c : setup->tabs()->widget(tab)->findChildren<QComboBox*>()) {
      QStyleOptionComboBox option;
      option.initFrom(c);
      const int room =
          c->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, c).width();
      for (const QString& text : items(c))
        EXPECT_LE(c->fontMetrics().horizontalAdvance(text), room) << text.toStdString();
    }
  }
  setup->tabs()->setCurrentIndex(0);
  setup->close();
  settle();
}

// The QMX 80 offers every common rate for each of its sizes, so 25 fps is on
// offer under NTSC too: switching the standard takes that standard's own
// rate, and the take is made at it.
TEST_F(Fixture, SwitchingTheQmx80sStandardTakesThatStandardsRate)
{
  KVAnalogCaptureDlg* w = open();
  choose(w, "pVideoDeviceCombo", indexOf(w, "pVideoDeviceCombo", QStringLiteral("Ferrand QMX 80")));
  QPointer<KVVideoAudioSetupDlg> setup = openSetup(w);
  auto rate = [&] { return setup->framerateCombo()->currentText().toStdString(); };
  auto boardFormat = [&] {
    fg::VideoInfoHeader vih;
    EXPECT_TRUE(board->videoFormat().getFormat(&vih));
    return std::tuple{vih.bmiHeader.biWidth, vih.bmiHeader.biHeight, vih.AvgTimePerFrame};
  };
  ASSERT_EQ(rate(), " 25.000 ");

  chooseStandard(setup, QStringLiteral("NTSC_M"));
  EXPECT_EQ(board->tvFormat(), fg::AnalogVideo_NTSC_M);
  EXPECT_EQ(setup->framesizeCombo()->currentText(), QStringLiteral(" 352 x 240 "));
  EXPECT_EQ(rate(), " 29.970 ");
  EXPECT_EQ(boardFormat(), std::tuple(352, 240, int64_t(333667)));
  dvtest::saveShot(setup, "anacapture_setup_ntsc");

  // A rate of neither standard's own stays what it was chosen.
  const int at15 = setup->framerateCombo()->findText(QStringLiteral(" 15.000 "));
  ASSERT_GE(at15, 0);
  setup->framerateCombo()->setCurrentIndex(at15);
  emit setup->framerateCombo()->activated(at15);
  chooseStandard(setup, QStringLiteral("PAL_B"));
  EXPECT_EQ(rate(), " 12.500 ");
  EXPECT_EQ(boardFormat(), std::tuple(352, 288, int64_t(800000)));
  chooseStandard(setup, QStringLiteral("NTSC_M"));
  EXPECT_EQ(rate(), " 15.000 ");
  chooseStandard(setup, QStringLiteral("PAL_B"));
  const int at25 = setup->framerateCombo()->findText(QStringLiteral(" 25.000 "));
  setup->framerateCombo()->setCurrentIndex(at25);
  emit setup->framerateCombo()->activated(at25);
  chooseStandard(setup, QStringLiteral("NTSC_M"));
  EXPECT_EQ(rate(), " 29.970 ");
  setup->okButton()->click();
  settle();

  // The take is NTSC's: 352 x 240 at 29.97 frames a second, as ffprobe reads it.
  asker.saveAnswers.push_back(dir + QStringLiteral("/ntsc.avi"));
  child<QPushButton>(w, "pFileButton")->click();
  child<QPushButton>(w, "pRecordButton")->click();
  ASSERT_TRUE(w->capturing()) << asker.texts().join('|').toStdString();
  runBoard(600);
  child<QPushButton>(w, "pStopButton")->click();
  ASSERT_EQ(captured().size(), 1u);
  int width = 0, height = 0, num = 0, den = 0;
  const std::string read = command::run("ffprobe -v error -select_streams v:0 -show_entries "
                                        "stream=width,height,r_frame_rate -of csv=p=0 " +
                                        command::quoted(captured()[0]));
  ASSERT_EQ(std::sscanf(read.c_str(), "%d,%d,%d/%d", &width, &height, &num, &den), 4) << read;
  EXPECT_EQ(width, 352);
  EXPECT_EQ(height, 240);
  EXPECT_NEAR(double(num) / den, 29.97, 0.005) << read;
}
