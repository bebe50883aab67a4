// The audio encoder's property page inside the layer's property frame,
// offscreen: texts, the enabling rules, the layer's rate list, Apply, the
// frame's buttons, and a screenshot.
#include "klpropframe.h"
#include "testhome.h"
#include "tonepress.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>

using namespace enctest;

namespace {

// Loads the filter module and asks its entry point for the page class directly. The pointer comes
// back with a reference that the fixture drops in TearDown(). Null means that the module gave no
// entry or refused the class.
IPropertyPage* makePage()
{
  FilterFileEntry entry = FilterModuleEntry(LoadFilterModule("tonepress"));
  if (!entry) return nullptr;
  void* p = nullptr;
  if (failed(entry(&CLSID_MpegAudioEncoderPage, &IID_IPropertyPage, &p))) return nullptr;
  return static_cast<IPropertyPage*>(p);
}

// Hosts one encoder and one page for each test. SetUp() stops short of an input and a frame, so a
// test picks its own order: connect() first if the page is to see an input, then open().
class AudioPage : public ::testing::Test {
protected:
  void SetUp() override
  {
    encoder = makeTonepress();
    ASSERT_TRUE(encoder);
    graph.AddFilter(encoder, "encoder");
    page = makePage();
    ASSERT_TRUE(page);
    owner.setGeometry(100, 80, 600, 400);
    owner.show();
  }
  void TearDown() override
  {
    // The frame was handed the bare page pointer, so it goes before the fixture's reference on the
    // page is dropped.
    frame.reset();
    // TearDown() also runs after a failed assertion in SetUp(), when the page may still be null.
    if (page) page->Release();
  }
  // A failed assertion in here leaves this helper but not the calling test, which then goes on
  // without an input.
  void connect(int rate, int channels)
  {
    source = std::make_shared<PushSource>(pcmType(rate, channels, 16));
    graph.AddFilter(source, "source");
    ASSERT_EQ(graph.ConnectDirect(source->pin(), encoder->GetPin(0), nullptr), S_OK);
  }
  // The new frame is built before the assignment destroys an old one. A test that opens twice
  // therefore resets the frame first, which keeps the page out of two frames at once.
  void open()
  {
    frame = std::make_unique<klprop::PropertyFrame>(&owner, 20, 30, "Encoder", encoder.get(),
                                                    std::vector<IPropertyPage*>{page});
    frame->show();
  }
  // Looks a widget up by object name and type. A misspelt name or a wrong type gives null, and
  // enabled() and the tests use the result unchecked.
  template <class W = QWidget> W* find(const char* name) { return frame->findChild<W*>(name); }
  bool enabled(const char* name) { return find(name)->isEnabled(); }
  // The wrapper returned here is a temporary that lasts until the end of the calling statement,
  // long enough for one call through it.
  Ref<IMpegAudioEncoderSettings> settings() { return {encoder.get(), IID_IMpegAudioEncoderSettings}; }
  Ref<IMpegAudioEncoderParams> params() { return {encoder.get(), IID_IMpegAudioEncoderParams}; }

  FilterGraph graph;
  FilterPtr encoder;
  std::shared_ptr<PushSource> source;
  IPropertyPage* page = nullptr;
  QWidget owner;
  std::unique_ptr<klprop::PropertyFrame> frame;
};

// mpMono is left out because it goes the other way: a stereo input enables these three and
// disables mpMono, a mono input does the reverse.
const char* const kStereoModes[] = {"mpStereo", "mpJointStereo", "mpDualChannel"};
// These controls need a connected input; without one they are disabled.
const char* const kEditable[] = {"mpModeGroup", "mpTypeGroup", "mpLayer1", "mpLayer2", "mpProtectionGroup",
                                 "mpCrc",       "mpRateGroup", "mpRate",   "mpKbps"};
// The opposite rule holds here: these can be changed while the input is unconnected and are locked
// once it is connected.
const char* const kFrequencies[] = {"mpFrequencyGroup", "mp32000", "mp44100", "mp48000"};

} // namespace

TEST_F(AudioPage, StereoInputInTheFrame)
{
  connect(44100, 2);
  open();
  EXPECT_EQ(frame->pos(), owner.mapToGlobal(QPoint(20, 30)));
  ASSERT_EQ(frame->tabs()->count(), 1);
  EXPECT_EQ(frame->tabs()->tabText(0), "Audio Properties");
  EXPECT_EQ(find<QLabel>("mpInfo")->text(), "Input info\nFrequency. 44100Hz\nBits per Sample: 16\nChannels: 2");
  EXPECT_EQ(find<QLabel>("mpVersion")->text(), "Version 5.00.00.00");
  EXPECT_EQ(find<QLabel>("mpMaker")->text(), "Korvessa AG");
  for (const char* n : kStereoModes) EXPECT_TRUE(enabled(n)) << n;
  EXPECT_FALSE(enabled("mpMono"));
  for (const char* n : kEditable) EXPECT_TRUE(enabled(n)) << n;
  for (const char* n : kFrequencies) EXPECT_FALSE(enabled(n)) << n << ": the input is connected";
  EXPECT_TRUE(find<QAbstractButton>("mpStereo")->isChecked());
  EXPECT_FALSE(find("mpPcm")->isVisible());

  const std::string shot = tavTestHome() + "/audiopage.png";
  ASSERT_TRUE(frame->grab().save(QString::fromStdString(shot)));
  // The test home copy is the one checked. This second copy is made when the variable names a
  // directory to keep it in.
  if (const char* keep = std::getenv("TAV_KEEP_SCREENSHOTS")) frame->grab().save(QString(keep) + "/audiopage.png");
}

TEST_F(AudioPage, LayerOneListsItsRatesAndApplyWritesTheSettingsThenTheFrequencies)
{
  connect(48000, 2);
  open();
  auto* rates = find<QComboBox>("mpRate");
  ASSERT_EQ(rates->count(), 14);
  EXPECT_EQ(rates->itemText(0), "32");
  EXPECT_EQ(rates->itemText(13), "384");
  // Remembered before the layer changes, to show that refilling the list keeps the position
  // although the rate at that position may differ.
  const int item = rates->currentIndex();
  EXPECT_FALSE(frame->applyButton()->isEnabled());
  find<QAbstractButton>("mpLayer1")->click();
  EXPECT_TRUE(frame->applyButton()->isEnabled()) << "the page told the frame";
  ASSERT_EQ(rates->count(), 14);
  EXPECT_EQ(rates->itemText(0), "32");
  // Both lists have 14 items and start with 32, so the last item tells them apart: 384 before the
  // click, 448 after it.
  EXPECT_EQ(rates->itemText(13), "448");
  EXPECT_EQ(rates->currentIndex(), item) << "the index is kept";
  rates->setCurrentIndex(13);
  // Qt emits activated() for a user's choice and not for setCurrentIndex(), so the test emits it
  // to stand for the user.
  emit rates->activated(13);
  find<QAbstractButton>("mpCrc")->click();
  find<QAbstractButton>("mpDualChannel")->click();
  int32_t v = 0;
  settings()->GetLayer(&v);
  EXPECT_EQ(v, 2) << "nothing written before Apply";
  frame->applyButton()->click();
  settings()->GetLayer(&v);
  EXPECT_EQ(v, 1);
  settings()->GetBitrateIndex(&v);
  // The stored index counts from 1 while the list counts from 0: item 13 is written as 14.
  EXPECT_EQ(v, 14);
  settings()->GetOption(&v);
  EXPECT_EQ(v, 1);
  settings()->GetMode(&v);
  EXPECT_EQ(v, 2);
  EXPECT_FALSE(frame->applyButton()->isEnabled());
}

TEST_F(AudioPage, MonoInputEnablesOnlyMono)
{
  connect(32000, 1);
  open();
  EXPECT_TRUE(enabled("mpMono"));
  for (const char* n : kStereoModes) EXPECT_FALSE(enabled(n)) << n;
  EXPECT_TRUE(find<QAbstractButton>("mpMono")->isChecked());
}

TEST_F(AudioPage, PageControlAndAnUnconnectedInput)
{
  open();
  EXPECT_EQ(find<QLabel>("mpInfo")->text(), "");
  for (const char* n : kFrequencies) EXPECT_TRUE(enabled(n)) << n;
  for (const char* n : kEditable) EXPECT_FALSE(enabled(n)) << n << ": nothing to edit without an input";
  // Apply writes the frequency bits from the boxes.
  find<QAbstractButton>("mp44100")->click();
  frame->okButton()->click();
  EXPECT_EQ(frame->result(), QDialog::Accepted);
  int32_t v = 0;
  params()->GetParam(kAudioParamFrequencies, &v);
  // 5 is binary 101, so two frequency bits are set after the one click.
  EXPECT_EQ(v, 5);
  frame.reset();

  for (int control : {1, 2}) {
    // Set before open(), so that the page finds the value when it is shown.
    params()->SetParam(kAudioParamPageControl, control);
    open();
    // Still without an input. Page control 1 enables even mpLayer1, mpRate and mpCrc, which the
    // connection rule disabled above, and mpStereo together with mpMono. Page control 2 disables
    // the whole selection, the version label included.
    for (const char* n : {"mpStereo", "mpMono", "mpLayer1", "mpRate", "mpCrc", "mp32000", "mpVersion"})
      EXPECT_EQ(enabled(n), control == 1) << n << " with page control " << control;
    frame.reset();
  }
}

TEST_F(AudioPage, CancelAndTheCloseButtonLeaveTheSettings)
{
  connect(44100, 2);
  for (int way = 0; way < 2; ++way) {
    open();
    find<QAbstractButton>("mpJointStereo")->click();
    if (way == 0) frame->cancelButton()->click();
    else frame->close();
    EXPECT_EQ(frame->result(), QDialog::Rejected);
    // Starts at a value that is no expected mode, so a read that stores nothing cannot pass for
    // the unchanged 0.
    int32_t mode = -1;
    settings()->GetMode(&mode);
    EXPECT_EQ(mode, 0);
    frame.reset();
  }
}
