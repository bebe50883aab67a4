// The dialogs the capture window opens: the video/audio setup dialog from
// its setup button (modeless, going with the window), and the modal audio
// compression dialog on an audio compressor choice.
#include "toolfixture.h"

#include "kvaudiocomprsetupdlg.h"
#include "kvvideoaudiosetupdlg.h"

#include <QPointer>
#include <QTimer>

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
