// The audio compression dialog over the engine's audio compressor: the
// formats of a compressor over libavcodec, each text once, the choice sent
// as the index of the first format showing it and selected again when the
// dialog reopens; an empty combo without a compressor or with one that has
// no stream configuration (this system's MPEG audio encoder).
#include "kvaudiocomprsetupdlg.h"

#include "kvcodecset.h"

#include "command.h"
#include "simengine.h"

#include "klregistry.h"

#include <QComboBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <sys/wait.h>

using namespace kv;

namespace {

class AudioComprSetup : public ::testing::Test {
protected:
  void SetUp() override
  {
    fg::HRESULT hr = -1;
    engine = std::make_unique<KVCaptureEngine>(0, nullptr, &simengine::ignore, &hr);
    ASSERT_EQ(hr, fg::S_OK);
  }
  void TearDown() override
  {
    engine.reset();
    fg::SetFilterRegistryFile(std::string());
  }

  fg::HRESULT selectAudio(const std::string& name)
  {
    auto* l = static_cast<KVCodecList*>(std::calloc(1, sizeof(KVCodecList)));
    EXPECT_EQ(engine->get_Setting(2600, &l), fg::S_OK);
    std::string display;
    for (int i = 0; i < l->count; ++i)
      if (name == l->entries[i].friendlyName) display = l->entries[i].displayName;
    std::free(l);
    EXPECT_FALSE(display.empty()) << "not listed: " << name;
    return engine->put_Setting(1410, display.data());
  }

  // Runs the dialog as the capture window does (modal), with what the test
  // does while it shows; the close button ends it.
  void run(const std::function<void(KVAudioComprSetupDlg*)>& work)
  {
    QPointer<KVAudioComprSetupDlg> d = new KVAudioComprSetupDlg(nullptr, engine.get());
    EXPECT_TRUE(d->isModal());
    QTimer::singleShot(0, d, [&] {
      work(d);
      d->close();
    });
    d->exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(d.isNull());
  }

  static QStringList items(const QComboBox* c)
  {
    QStringList out;
    for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
    return out;
  }

  std::unique_ptr<KVCaptureEngine> engine;
};

TEST_F(AudioComprSetup, ListsALibavcodecCompressorsFormatsAndSendsTheChoice)
{
  ASSERT_EQ(selectAudio("IMA ADPCM"), fg::S_OK);
  QStringList want;
  for (int rate : {8000, 11025, 16000, 22050, 32000, 44100, 48000})
    for (const char* ch : {"Mono", "Stereo"}) want << QString::asprintf(" %5d Hz, %2d Bit, %s", rate, 16, ch);

  run([&](KVAudioComprSetupDlg* d) {
    EXPECT_EQ(d->windowTitle(), "Audio compression setup");
    EXPECT_TRUE(d->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(d->minimumSize(), d->maximumSize());
    QComboBox* c = d->formatCombo();
    EXPECT_EQ(items(c), want);
    EXPECT_EQ(c->currentIndex(), 0) << "the chosen format, 0 at first";
    c->setCurrentIndex(9);
    emit c->activated(9);
    EXPECT_EQ(engine->impl()->codecs->audioFormatIndex, 9);
    const QImage shot = d->grab().toImage();
    EXPECT_TRUE(shot.save(simengine::shotPath("audiocomprsetup.png")));
  });
  int32_t* chosen = nullptr;
  ASSERT_EQ(engine->get_Setting(2603, &chosen), fg::S_OK);
  EXPECT_EQ(*chosen, 9);
  std::free(chosen);

  // Reopened, the earlier choice is selected; Escape closes it too.
  QPointer<KVAudioComprSetupDlg> d = new KVAudioComprSetupDlg(nullptr, engine.get());
  EXPECT_EQ(d->formatCombo()->currentIndex(), 9);
  EXPECT_TRUE(d->testAttribute(Qt::WA_DeleteOnClose)) << "(exec clears it while it runs)";
  QTimer::singleShot(0, d, [&] { QTest::keyClick(d, Qt::Key_Escape); });
  EXPECT_EQ(d->exec(), QDialog::Rejected);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(d.isNull());
}

TEST_F(AudioComprSetup, TwoEncodingsOfOneShapeShowOneTextAndTheFirstIsSent)
{
  ASSERT_EQ(selectAudio("IMA ADPCM"), fg::S_OK);
  // The compressor's list as a compressor with two encodings of 44100 Hz
  // 16-bit stereo and one of 8000 Hz mono would give it; the chosen one is
  // the second encoding.
  KVCodecSet* codecs = engine->impl()->codecs.get();
  KVAudioFormatList* list = codecs->audioFormats;
  ASSERT_TRUE(list);
  const auto shape = [&](int at, uint16_t tag, uint32_t rate, uint16_t channels) {
    fg::WaveFormatEx wf;
    std::memcpy(&wf, list->entries[at].mediaType.format, sizeof wf);
    wf.wFormatTag = tag;
    wf.nSamplesPerSec = rate;
    wf.nChannels = channels;
    wf.wBitsPerSample = 16;
    std::memcpy(list->entries[at].mediaType.format, &wf, sizeof wf);
  };
  for (int i = 3; i < list->count; ++i) KVFreeMediaTypeFormat(&list->entries[i].mediaType);
  list->count = 3;
  shape(0, 0x11, 8000, 1);
  shape(1, 0x11, 44100, 2);
  shape(2, 0x02, 44100, 2);
  codecs->audioFormatIndex = 2;

  run([&](KVAudioComprSetupDlg* d) {
    QComboBox* c = d->formatCombo();
    EXPECT_EQ(items(c), (QStringList{"  8000 Hz, 16 Bit, Mono", " 44100 Hz, 16 Bit, Stereo"}));
    EXPECT_EQ(c->currentIndex(), 1) << "the text of the chosen encoding";
    c->setCurrentIndex(1);
    emit c->activated(1);
    EXPECT_EQ(codecs->audioFormatIndex, 1) << "the first format with that text";
  });
}

TEST_F(AudioComprSetup, WithoutACompressorOrItsStreamConfigurationTheComboIsEmpty)
{
  run([](KVAudioComprSetupDlg* d) {
    EXPECT_EQ(d->formatCombo()->count(), 0);
    emit d->formatCombo()->activated(0); // nothing to send
  });

  // This system's MPEG audio encoder, registered by the registration program.
  const std::string file = tavTestHome() + "/audiocompr" + tavRunTag() + ".reg";
  std::filesystem::remove(file);
  int status = -1;
  command::run(command::quoted(fg::hostDir() + "/tavregfilter") + " --registry " + command::quoted(file) + " " +
                   command::quoted(fg::hostDir() + "/filters/tonepress.so"),
               &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fg::SetFilterRegistryFile(file);
  EXPECT_EQ(selectAudio("Korvessa MPEG Audio Encoder"), fg::E_FAIL);
  ASSERT_TRUE(engine->impl()->codecs->audioCompressor);
  run([](KVAudioComprSetupDlg* d) { EXPECT_EQ(d->formatCombo()->count(), 0); });
}

} // namespace
