// The MPEG encoders chosen in the window. The maker's, through stand-ins of
// the test that take its name: the audio compressor combo is disabled, the
// format checks run against the stand-in's settings, its own configuration
// dialog is shown over the window, another compressor enables the audio
// combo again; after its pages its settings blocks go to the engine with
// motion search ranges of at least 1, and the sound format is checked.
// This system's own video encoder: its pages open editable, and what they
// set goes to the engine.
#include "toolfixture.h"

#include "mpegpages.h"

#include "kvcodecset.h"
#include "kvengineimpl.h"
#include "kvmpegencoder.h"
#include "kvsetupformats.h"

#include "klfilterbase.h"
#include "klregistry.h"
#include "klvfwdialogs.h"

#include <QFileInfo>
#include <QTabWidget>
#include <QTimer>

#include <cstring>

using namespace anatest;
using namespace fg;

namespace {

std::vector<uintptr_t> g_configOwners;

// An interface of a filter, counted and asked through the filter.
template <class I> class Part : public I {
public:
  explicit Part(Filter* owner) : m_owner(owner) {}
  HRESULT QueryInterface(const Guid& iid, void** out) override { return m_owner->QueryInterface(iid, out); }
  uint32_t AddRef() override { return m_owner->AddRef(); }
  uint32_t Release() override { return m_owner->Release(); }

private:
  Filter* m_owner;
};

class Settings : public Part<klmpenc::IMpegVideoEncoderSettings> {
public:
  using Part::Part;
  HRESULT GetMpegType(int32_t*) override { return S_OK; }
  HRESULT SetMpegType(int32_t) override { return S_OK; }
  HRESULT GetPalMode(int32_t*) override { return S_OK; }
  HRESULT SetPalMode(int32_t) override { return S_OK; }
  HRESULT GetPerformance(uint32_t*, uint32_t*, uint32_t*) override { return S_OK; }
  HRESULT SetPerformance(uint32_t, uint32_t, uint32_t) override { return S_OK; }
  HRESULT GetBitrate(uint32_t*) override { return S_OK; }
  HRESULT SetBitrate(uint32_t) override { return S_OK; }
  HRESULT GetBitrateLimits(int32_t, uint32_t*, uint32_t*, uint32_t*) override { return S_OK; }
  // SVCD (3) for PAL (1): the board's CIF pictures do not fit.
  HRESULT GetSettings(uint8_t* record) override
  {
    std::memset(record, 0, kv::kMpegVideoSettingsBytes);
    const int32_t type = 3, standard = 1;
    std::memcpy(record, &type, 4);
    std::memcpy(record + 392, &standard, 4);
    return S_OK;
  }
  HRESULT SetSettings(const uint8_t*) override { return S_OK; }
  HRESULT GetDefaultSettings(int32_t, int32_t, uint8_t*) override { return S_OK; }
  HRESULT ResetSettings(int32_t, int32_t) override { return S_OK; }
};

// A filter without pins with the encoder's video settings and a
// configuration dialog of its own.
class StandIn : public Filter, public IAMVfwCompressDialogs {
public:
  StandIn() : m_settings(this) {}
  int GetPinCount() override { return 0; }
  Pin* GetPin(int) override { return nullptr; }
  HRESULT ShowDialog(int dialog, uintptr_t owner) override
  {
    if (dialog == VfwCompressDialog_Config) g_configOwners.push_back(owner);
    return S_OK;
  }

protected:
  void* GetInterface(const Guid& iid) override
  {
    if (iid == kv::IID_IMpegVideoEncoderSettings) return static_cast<klmpenc::IMpegVideoEncoderSettings*>(&m_settings);
    if (iid == IID_IAMVfwCompressDialogs) return static_cast<IAMVfwCompressDialogs*>(this);
    return Filter::GetInterface(iid);
  }

private:
  Settings m_settings;
};

const Guid kStandIn{0x4b56ab01u, 0x1c2d, 0x4e3f, {0x81, 0x92, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf9}};

} // namespace

TEST_F(Fixture, TheMpegEncoderDisablesAudioCompressionAndChecksTheFormat)
{
  g_configOwners.clear();
  RegisterClass(kStandIn, [] { return std::make_shared<StandIn>(); });
  void* p = nullptr;
  ASSERT_EQ(CreateInstance(CLSID_FilterMapper2, IID_IFilterMapper2, &p), S_OK);
  auto* mapper = static_cast<IFilterMapper2*>(p);
  const std::string instance = "standin-mpeg" + tavRunTag();
  ASSERT_EQ(mapper->RegisterFilter(kStandIn, "Korvessa MPEG Encoder", nullptr, nullptr, &instance, RegFilter2{}),
            S_OK);
  mapper->Release();

  KVAnalogCaptureDlg* w = open();
  choose(w, "pVideoDeviceCombo", 2);
  choose(w, "pAudioDeviceCombo", 1);
  const int mpeg = indexOf(w, "pVideoCompressionCombo", QStringLiteral("Korvessa MPEG Encoder"));
  ASSERT_GT(mpeg, 0) << items(combo(w, "pVideoCompressionCombo")).join(',').toStdString();
  choose(w, "pVideoCompressionCombo", mpeg);
  EXPECT_TRUE(w->mpegEncoderChosen());
  EXPECT_FALSE(combo(w, "pAudioCompressionCombo")->isEnabled());
  EXPECT_TRUE(asker.texts().contains(QStringLiteral(
      "Capture format doesn't match! Must be 480x576 for PAL SVCD!\nChange capture format or choose other MPEG "
      "output format!")))
      << asker.texts().join('|').toStdString();
  for (const dvtest::Box& b : asker.boxes) EXPECT_EQ(b.kind, KVToolAsker::Warning);
  // Its own configuration dialog, over the capture window.
  EXPECT_EQ(g_configOwners, std::vector<uintptr_t>{uintptr_t(w->winId())});

  // Another compressor: the audio combo comes back.
  choose(w, "pVideoCompressionCombo", indexOf(w, "pVideoCompressionCombo", QStringLiteral("FFV1 Lossless Video")));
  EXPECT_FALSE(w->mpegEncoderChosen());
  EXPECT_TRUE(combo(w, "pAudioCompressionCombo")->isEnabled());
  delete w;
  settle();
  UnregisterClass(kStandIn);
}

// --- the settings step after the outside encoder's pages ---------------------------------------

namespace {

// The outside encoder with pages (none of which can be made, so no frame
// shows) and all three settings blocks: SVCD for PAL, motion search ranges
// of 0 but for the first group's first, 7.
class VideoBlock : public Settings {
public:
  using Settings::Settings;
  HRESULT GetSettings(uint8_t* record) override
  {
    Settings::GetSettings(record);
    const int32_t seven = 7;
    std::memcpy(record + 132, &seven, 4);
    return S_OK;
  }
};

class AudioBlock : public Part<klmpenc::IMpegAudioEncoderSettings> {
public:
  using Part::Part;
  HRESULT GetMode(int32_t*) override { return S_OK; }
  HRESULT SetMode(int32_t) override { return S_OK; }
  HRESULT GetLayer(int32_t*) override { return S_OK; }
  HRESULT SetLayer(int32_t) override { return S_OK; }
  HRESULT GetBitrateIndex(int32_t*) override { return S_OK; }
  HRESULT SetBitrateIndex(int32_t) override { return S_OK; }
  HRESULT GetOption(int32_t*) override { return S_OK; }
  HRESULT SetOption(int32_t) override { return S_OK; }
  HRESULT GetSettings(uint8_t* record) override
  {
    std::memset(record, 0x21, kv::kMpegAudioSettingsBytes);
    return S_OK;
  }
  HRESULT SetSettings(const uint8_t*) override { return S_OK; }
  HRESULT GetDefaultSettings(int32_t, uint8_t*) override { return S_OK; }
  HRESULT ResetSettings(int32_t) override { return S_OK; }
};

class ExtraBlock : public Part<kv::IMpegEncoderExtraSettings> {
public:
  using Part::Part;
  HRESULT Reserved1() override { return S_OK; }
  HRESULT Reserved2() override { return S_OK; }
  HRESULT GetExtraSettings(uint8_t* record) override
  {
    std::memset(record, 0x42, kv::kMpegExtraSettingsBytes);
    return S_OK;
  }
  HRESULT SetExtraSettings(const uint8_t*) override { return S_OK; }
};

class PagedStandIn : public Filter, public ISpecifyPropertyPages {
public:
  PagedStandIn() : m_video(this), m_audio(this), m_extra(this) {}
  int GetPinCount() override { return 0; }
  Pin* GetPin(int) override { return nullptr; }
  HRESULT GetPages(std::vector<Guid>* pages) override
  {
    pages->assign(1, Guid{0x4b56ab09u, 0x1c2d, 0x4e3f, {0x81, 0x92, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf9}});
    return S_OK;
  }

protected:
  void* GetInterface(const Guid& iid) override
  {
    if (iid == IID_ISpecifyPropertyPages) return static_cast<ISpecifyPropertyPages*>(this);
    if (iid == kv::IID_IMpegVideoEncoderSettings) return static_cast<klmpenc::IMpegVideoEncoderSettings*>(&m_video);
    if (iid == kv::IID_IMpegAudioEncoderSettings) return static_cast<klmpenc::IMpegAudioEncoderSettings*>(&m_audio);
    if (iid == kv::IID_IMpegEncoderExtraSettings) return static_cast<kv::IMpegEncoderExtraSettings*>(&m_extra);
    return Filter::GetInterface(iid);
  }

private:
  VideoBlock m_video;
  AudioBlock m_audio;
  ExtraBlock m_extra;
};

const Guid kPagedStandIn{0x4b56ab02u, 0x1c2d, 0x4e3f, {0x81, 0x92, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf9}};

} // namespace

TEST_F(Fixture, AfterTheOutsideEncodersPagesItsSettingsAreSentWithMotionRangesOfAtLeastOne)
{
  // In a registry of its own: nothing of it stays for other tests.
  SetFilterRegistryFile(dir.toStdString() + "/filters.reg");
  RegisterClass(kPagedStandIn, [] { return std::make_shared<PagedStandIn>(); });
  void* p = nullptr;
  ASSERT_EQ(CreateInstance(CLSID_FilterMapper2, IID_IFilterMapper2, &p), S_OK);
  auto* mapper = static_cast<IFilterMapper2*>(p);
  const std::string instance = "standin-paged" + tavRunTag();
  ASSERT_EQ(mapper->RegisterFilter(kPagedStandIn, "Korvessa MPEG Encoder", nullptr, nullptr, &instance,
                                   RegFilter2{}),
            S_OK);
  mapper->Release();

  KVAnalogCaptureDlg* w = open();
  choose(w, "pVideoDeviceCombo", 2);
  choose(w, "pAudioDeviceCombo", 1);
  const int mpeg = indexOf(w, "pVideoCompressionCombo", QStringLiteral("Korvessa MPEG Encoder"));
  ASSERT_GT(mpeg, 0);
  choose(w, "pVideoCompressionCombo", mpeg);
  ASSERT_TRUE(w->mpegEncoderChosen());
  const kv::KVCodecSet* codecs = w->engine()->impl()->codecs.get();
  // put 1500: the block as the encoder gave it, every motion search range
  // (offsets 0, 4, 16 and 20 of the eight 32-byte groups from 132) at least 1.
  ASSERT_EQ(codecs->videoSettings.size(), size_t(kv::kMpegVideoSettingsBytes));
  std::vector<uint8_t> want(kv::kMpegVideoSettingsBytes, 0);
  const int32_t type = 3, standard = 1, one = 1;
  std::memcpy(want.data(), &type, 4);
  std::memcpy(want.data() + 392, &standard, 4);
  for (int group = 0; group < 8; ++group)
    for (int at : {0, 4, 16, 20}) std::memcpy(want.data() + 132 + group * 32 + at, &one, 4);
  const int32_t seven = 7;
  std::memcpy(want.data() + 132, &seven, 4);
  EXPECT_EQ(codecs->videoSettings, want);
  // The sound device's format passes the audio check: put 1510; and put 1520.
  EXPECT_EQ(codecs->audioSettings, std::vector<uint8_t>(kv::kMpegAudioSettingsBytes, 0x21));
  EXPECT_EQ(codecs->extraSettings, std::vector<uint8_t>(kv::kMpegExtraSettingsBytes, 0x42));

  // The audio format check: 32, 44.1 and 48 kHz pass, any other rate shows
  // its box.
  kv::KVAudioFormatList* formats = nullptr;
  ASSERT_EQ(w->engine()->get_Setting(2201, &formats), S_OK);
  ASSERT_TRUE(formats);
  struct Case {
    uint32_t rate;
    int passes;
  } cases[] = {{8000, 0}, {16000, 0}, {22050, 0}, {32000, 1}, {44100, 1}, {48000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const kv::KVMediaTypeRecord* format = nullptr;
    for (int i = 0; i < formats->count && !format; ++i)
      if (kv::KVAudioShapeOf(formats->entries[i].mediaType).rate == c.rate) format = &formats->entries[i].mediaType;
    ASSERT_TRUE(format);
    uint8_t block[20] = {};
    std::memcpy(block, format->format, std::min<size_t>(format->formatSize, sizeof block));
    ASSERT_EQ(w->engine()->put_Setting(1110, block), S_OK);
    asker.boxes.clear();
    EXPECT_EQ(w->checkAudioFormat(), c.passes);
    EXPECT_EQ(asker.texts(),
              c.passes ? QStringList()
                       : QStringList{QStringLiteral(
                             "Audio format doesn't match! Must be 32kHz or 44,1 kHz or 48khz for MPEG!")});
  }
  kv::KVFreeAudioFormatList(formats);
  delete w;
  settle();
  UnregisterClass(kPagedStandIn);
}

// --- this system's MPEG video encoder ------------------------------------------------------------

TEST_F(Fixture, TheSystemsMpegVideoEncoderIsSetUpInItsPagesBeforeTheCapture)
{
  useEncoderFilters();
  KVAnalogCaptureDlg* w = open();
  choose(w, "pVideoDeviceCombo", indexOf(w, "pVideoDeviceCombo", QStringLiteral("Simulated Analog Video")));
  const int encoder = indexOf(w, "pVideoCompressionCombo", QStringLiteral("Korvessa MPEG Video Encoder"));
  ASSERT_GT(encoder, 0) << items(combo(w, "pVideoCompressionCombo")).join('|').toStdString();

  // In the pages: MPEG 2, a constant 6000 kbps, I and P frames only, 12
  // frames a GOP.
  int frames = 0;
  QStringList disabled;
  QTimer user;
  QObject::connect(&user, &QTimer::timeout, [&] {
    auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!d || !d->isVisible()) return;
    ++frames;
    auto* tabs = d->findChild<QTabWidget*>(QStringLiteral("mpTabs"));
    tabs->setCurrentIndex(0);
    for (const char* name : {"mpMpeg1", "mpMpeg2", "mpDvd", "mpPal", "mpConstant", "mpRateEdit", "mpLevelBar"})
      if (!d->findChild<QWidget*>(QLatin1String(name))->isEnabled()) disabled << QLatin1String(name);
    d->findChild<QAbstractButton*>(QStringLiteral("mpMpeg2"))->click();
    d->findChild<QAbstractButton*>(QStringLiteral("mpConstant"))->click();
    auto* rate = d->findChild<QLineEdit*>(QStringLiteral("mpRateEdit"));
    rate->setText(QStringLiteral("6000"));
    emit rate->editingFinished();
    tabs->setCurrentIndex(1);
    for (const char* name : {"mpAnchorList", "mpGopList"}) {
      auto* list = d->findChild<QComboBox*>(QLatin1String(name));
      if (!list->isEnabled()) disabled << QLatin1String(name);
      const int at = list->findText(QLatin1String(std::strcmp(name, "mpAnchorList") == 0 ? "1" : "12"));
      list->setCurrentIndex(at);
      emit list->activated(at);
    }
    d->findChild<QPushButton*>(QStringLiteral("mpOk"))->click();
  });
  user.start(5);
  choose(w, "pVideoCompressionCombo", encoder);
  settle();
  user.stop();
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(disabled, QStringList());

  uint8_t* block = nullptr;
  ASSERT_EQ(w->engine()->get_Setting(2700, &block), S_OK);
  ASSERT_TRUE(block);
  int32_t type = 0, constant = 0, gop = 0, anchor = 0;
  double bitrate = 0;
  std::memcpy(&type, block, 4);
  std::memcpy(&gop, block + 12, 4);
  std::memcpy(&anchor, block + 16, 4);
  std::memcpy(&bitrate, block + 64, 8);
  std::memcpy(&constant, block + 88, 4);
  std::free(block);
  EXPECT_EQ(type, 2);
  EXPECT_EQ(constant, 1);
  EXPECT_EQ(bitrate, 6000000.0);
  EXPECT_EQ(gop, 12);
  EXPECT_EQ(anchor, 1);

  // The engine keeps the block for the encoder, to give it back once the
  // capture has connected it (which starts it from the defaults of its
  // input's size again).
  const kv::KVCodecSet* codecs = w->engine()->impl()->codecs.get();
  ASSERT_EQ(codecs->videoSettings.size(), size_t(kv::kMpegVideoSettingsBytes));
  std::memcpy(&type, codecs->videoSettings.data(), 4);
  std::memcpy(&bitrate, codecs->videoSettings.data() + 64, 8);
  std::memcpy(&gop, codecs->videoSettings.data() + 12, 4);
  EXPECT_EQ(type, 2);
  EXPECT_EQ(bitrate, 6000000.0);
  EXPECT_EQ(gop, 12);
  delete w;
  settle();
}

// Chosen again after another compressor, the encoder is a fresh instance:
// what its pages set in this window is given back to it, so the pages show
// it, the engine holds it for the capture, and the take is made with it.
TEST_F(Fixture, TheSystemsMpegVideoEncoderChosenAgainKeepsWhatItsPagesSet)
{
  useEncoderFilters();
  KVAnalogCaptureDlg* w = open();
  choose(w, "pVideoDeviceCombo", indexOf(w, "pVideoDeviceCombo", QStringLiteral("Simulated Analog Video")));
  const int encoder = indexOf(w, "pVideoCompressionCombo", QStringLiteral("Korvessa MPEG Video Encoder"));
  ASSERT_GT(encoder, 0);

  // What the pages show each time they open: type MPEG 2, the rate, the
  // GOP length, crop X and the line filter.
  struct Shown {
    bool mpeg2;
    QString rate, gop;
    int cropX;
    bool lineFilter;
  };
  std::vector<Shown> shown;
  QTimer user;
  QObject::connect(&user, &QTimer::timeout, [&] {
    auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!d || !d->isVisible()) return;
    auto* tabs = d->findChild<QTabWidget*>(QStringLiteral("mpTabs"));
    tabs->setCurrentIndex(0);
    auto* rate = d->findChild<QLineEdit*>(QStringLiteral("mpRateEdit"));
    auto* mpeg2 = d->findChild<QAbstractButton*>(QStringLiteral("mpMpeg2"));
    Shown now{mpeg2->isChecked(), rate->text(), {}, 0, false};
    if (shown.empty()) {
      mpeg2->click();
      d->findChild<QAbstractButton*>(QStringLiteral("mpVariable"))->click();
      rate->setText(QStringLiteral("1500"));
      emit rate->editingFinished();
    }
    tabs->setCurrentIndex(1);
    auto* gop = d->findChild<QComboBox*>(QStringLiteral("mpGopList"));
    auto* cropX = d->findChild<QSpinBox*>(QStringLiteral("mpCropX"));
    auto* line = d->findChild<QAbstractButton*>(QStringLiteral("mpLineFilter"));
    now.gop = gop->currentText();
    now.cropX = cropX->value();
    now.lineFilter = line->isChecked();
    shown.push_back(now);
    if (shown.size() == 1) {
      const int at = gop->findText(QStringLiteral("12"));
      gop->setCurrentIndex(at);
      emit gop->activated(at);
      cropX->setValue(160);
      line->click();
      d->findChild<QPushButton*>(QStringLiteral("mpOk"))->click();
    } else {
      d->findChild<QPushButton*>(QStringLiteral("mpCancel"))->click();
    }
  });
  user.start(5);
  choose(w, "pVideoCompressionCombo", encoder);
  settle();
  choose(w, "pVideoCompressionCombo", 0);
  choose(w, "pVideoCompressionCombo", encoder);
  settle();
  user.stop();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_FALSE(shown[0].mpeg2);
  EXPECT_TRUE(shown[1].mpeg2);
  EXPECT_EQ(shown[1].rate.toStdString(), "1500");
  EXPECT_EQ(shown[1].gop.toStdString(), "12");
  EXPECT_EQ(shown[1].cropX, 160);
  EXPECT_TRUE(shown[1].lineFilter);

  const kv::KVCodecSet* codecs = w->engine()->impl()->codecs.get();
  ASSERT_EQ(codecs->videoSettings.size(), size_t(kv::kMpegVideoSettingsBytes));
  int32_t type = 0;
  double average = 0;
  std::memcpy(&type, codecs->videoSettings.data(), 4);
  std::memcpy(&average, codecs->videoSettings.data() + 821, 8);
  EXPECT_EQ(type, 2);
  EXPECT_EQ(average, 1500000.0);

  // The take is MPEG-2, cut to 160 pixels wide, as ffprobe reads it.
  asker.saveAnswers.push_back(dir + QStringLiteral("/again.avi"));
  child<QPushButton>(w, "pFileButton")->click();
  child<QPushButton>(w, "pRecordButton")->click();
  ASSERT_TRUE(w->capturing()) << asker.texts().join('|').toStdString();
  runBoard(4000);
  child<QPushButton>(w, "pStopButton")->click();
  ASSERT_EQ(captured().size(), 1u);
  // (ffprobe adds a line of the stream's side data.)
  const std::string video = command::run("ffprobe -v error -select_streams v:0 -show_entries "
                                         "stream=codec_name,width -of csv=p=0 " +
                                         command::quoted(captured()[0]));
  EXPECT_EQ(video.rfind("mpeg2video,160", 0), 0u) << video;
  delete w;
  settle();
}

// A take stopped before the board sent a picture leaves no file (an MPEG
// stream that told nothing makes none), and the user is told so rather than
// left to look for one.
TEST_F(Fixture, AStopThatLeftNoFileSaysSo)
{
  useEncoderFilters();
  KVAnalogCaptureDlg* w = open();
  choose(w, "pVideoDeviceCombo", indexOf(w, "pVideoDeviceCombo", QStringLiteral("Simulated Analog Video")));
  {
    const MpegPagesAnswer answer("mpMpeg2");
    choose(w, "pVideoCompressionCombo",
           indexOf(w, "pVideoCompressionCombo", QStringLiteral("Korvessa MPEG Video Encoder")));
    settle();
  }
  asker.saveAnswers.push_back(dir + QStringLiteral("/short.avi"));
  child<QPushButton>(w, "pFileButton")->click();
  child<QPushButton>(w, "pRecordButton")->click();
  ASSERT_TRUE(w->capturing()) << asker.texts().join('|').toStdString();
  child<QPushButton>(w, "pStopButton")->click();
  EXPECT_FALSE(w->capturing());
  EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/short.avi")));
  EXPECT_TRUE(captured().empty());
  ASSERT_EQ(asker.boxes.size(), 1u);
  EXPECT_EQ(asker.boxes[0].kind, KVToolAsker::Warning);
  EXPECT_EQ(asker.texts()[0].toStdString(), "No capture file was kept.");
  delete w;
  settle();
}
