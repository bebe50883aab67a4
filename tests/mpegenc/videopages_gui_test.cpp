// The video encoder's two pages inside the layer's property frame,
// offscreen: their texts and enabling, edits shared between the tabs before
// any Apply, the frame's buttons, and screenshots.
#include "klpropframe.h"
#include "pictpress.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

using namespace enctest;

namespace {

const Guid kYUY2 = fourccGuid(fourcc("YUY2"));

// The module's entry function is asked for the page itself, with no class factory between. The
// pointer comes with a reference that the caller has to release, and is null on failure.
IPropertyPage* makePage(const Guid& clsid)
{
  FilterFileEntry entry = FilterModuleEntry(LoadFilterModule("pictpress"));
  if (!entry) return nullptr;
  void* p = nullptr;
  if (failed(entry(&clsid, &IID_IPropertyPage, &p))) return nullptr;
  return static_cast<IPropertyPage*>(p);
}

class VideoPagesInFrame : public ::testing::Test {
protected:
  void SetUp() override
  {
    encoder = makePictpress();
    ASSERT_TRUE(encoder);
    graph.AddFilter(encoder, "encoder");
    general = makePage(CLSID_MpegVideoEncoderBasePage);
    advanced = makePage(CLSID_MpegVideoEncoderAdvancedPage);
    ASSERT_TRUE(general && advanced);
    owner.setGeometry(100, 80, 700, 500);
    owner.show();
  }
  // Runs even when SetUp stopped early, hence the null checks. The frame goes first, while the
  // pages and the encoder it was built with still exist; then the references from makePage are
  // given back.
  void TearDown() override
  {
    frame.reset();
    if (general) general->Release();
    if (advanced) advanced->Release();
  }
  // Called before open in these tests, since the pages show the size and rate of the connected
  // input and choose the offered types by it.
  void connect(int w, int h)
  {
    source = std::make_shared<PushSource>(videoType(kYUY2, w, h, 16, 0, 400000, 0));
    graph.AddFilter(source, "source");
    ASSERT_EQ(graph.ConnectDirect(source->pin(), encoder->GetPin(0), nullptr), S_OK);
  }
  void open()
  {
    // The order of the pages decides the order of the tabs: general is 0, advanced is 1.
    frame = std::make_unique<klprop::PropertyFrame>(&owner, 20, 30, "Encoder", encoder.get(),
                                                    std::vector<IPropertyPage*>{general, advanced});
    frame->show();
  }
  // Looks a widget up by its object name and gives null if there is none of that name and type;
  // the tests use the result unchecked, so a renamed widget crashes them.
  template <class W = QWidget> W* find(const char* name) { return frame->findChild<W*>(name); }
  std::vector<uint8_t> filterSettings()
  {
    std::vector<uint8_t> r(kVideoSettingsSize);
    Ref<IMpegVideoEncoderSettings>(encoder.get(), IID_IMpegVideoEncoderSettings)->GetSettings(r.data());
    return r;
  }
  void shot(const char* name)
  {
    const QImage image = frame->grab().toImage();
    ASSERT_TRUE(image.save(QString::fromStdString(tavTestHome() + "/" + name)));
    // The variable names a directory for an extra copy. Failing to write that copy does not fail
    // the test.
    if (const char* keep = std::getenv("TAV_KEEP_SCREENSHOTS")) image.save(QString(keep) + "/" + name);
  }

  FilterGraph graph;
  FilterPtr encoder;
  std::shared_ptr<PushSource> source;
  IPropertyPage *general = nullptr, *advanced = nullptr;
  QWidget owner;
  std::unique_ptr<klprop::PropertyFrame> frame;
};

} // namespace

TEST_F(VideoPagesInFrame, BothTabsShowTheInputAndEditsTravelBetweenThem)
{
  connect(720, 576);
  open();
  ASSERT_EQ(frame->tabs()->count(), 2);
  EXPECT_EQ(frame->tabs()->tabText(0), "General Properties");
  EXPECT_EQ(frame->tabs()->tabText(1), "Advanced Properties");
  // The frame time of 400000 is in units of 100 ns, and 10000000 / 400000 gives the 25.00 shown.
  EXPECT_EQ(find<QLabel>("mpInfo")->text(), "Input info\nSize: 720x576\nFrame rate: 25.00");
  EXPECT_EQ(find<QLabel>("mpVersion")->text(), "Version 5.00.00.00");
  EXPECT_EQ(find<QLabel>("mpMaker")->text(), "Korvessa AG");
  // At 720x576 the VCD and SVCD choices are disabled, while the DVD type is open.
  for (auto [name, on] : {std::pair{"mpMpeg1", true}, std::pair{"mpVcd", false}, std::pair{"mpMpeg2", true},
                          std::pair{"mpSvcd", false}, std::pair{"mpDvd", true}})
    EXPECT_EQ(find(name)->isEnabled(), on) << name;
  EXPECT_TRUE(find<QGroupBox>("mpRateGroup")->title().startsWith("Bitrate (min: "));
  shot("videopage_general.png");

  // MPEG 1 chosen: the advanced tab shows the MPEG-1 aspects; then MPEG 2
  // and the tab shows the four MPEG-2 items, nothing applied yet.
  find<QAbstractButton>("mpMpeg1")->click();
  // The click has only changed the pages' shared state; the filter keeps its settings until Apply
  // or OK.
  EXPECT_TRUE(frame->applyButton()->isEnabled());
  frame->tabs()->setCurrentIndex(1);
  EXPECT_EQ(frame->findChild<QComboBox*>("mpAspectList")->count(), 14);
  frame->tabs()->setCurrentIndex(0);
  find<QAbstractButton>("mpMpeg2")->click();
  frame->tabs()->setCurrentIndex(1);
  auto* aspects = frame->findChild<QComboBox*>("mpAspectList");
  ASSERT_EQ(aspects->count(), 4);
  EXPECT_EQ(aspects->itemText(2), "16:9 Display");
  EXPECT_EQ(frame->findChild<QComboBox*>("mpFieldList")->count(), 3);
  EXPECT_EQ(find<QLabel>("mpStructure")->text().right(4), " ...");
  EXPECT_TRUE(aspects->isVisible()) << "the page shown again is on screen";
  shot("videopage_advanced.png");
  // Byte 0 is the low byte of the type, enough for such small values. It is still 4 after two
  // clicks, and OK below turns it into 2, the type chosen last.
  const std::vector<uint8_t> before = filterSettings();
  EXPECT_EQ(before[0], 4) << "the DVD type of the size, until Apply";
  frame->okButton()->click();
  EXPECT_EQ(frame->result(), QDialog::Accepted);
  EXPECT_EQ(filterSettings()[0], 2);
}

TEST_F(VideoPagesInFrame, TheRateEditAndTheMaximumControls)
{
  connect(352, 288);
  open();
  find<QAbstractButton>("mpConstant")->click();
  EXPECT_FALSE(find("mpMaxEdit")->isVisible());
  EXPECT_EQ(find<QLabel>("mpRateLabel")->text(), "Bitrate:");
  find<QAbstractButton>("mpVcd")->click();
  auto* rate = find<QLineEdit>("mpRateEdit");
  // setText does not emit editingFinished, so the signal is sent by hand to make the page check
  // the entry. With VCD chosen, 2000 is held to 1151.
  rate->setText("2000");
  emit rate->editingFinished();
  EXPECT_EQ(rate->text(), "1151");
  find<QAbstractButton>("mpVariable")->click();
  EXPECT_TRUE(find("mpMaxEdit")->isVisible());
  EXPECT_EQ(find<QLabel>("mpRateLabel")->text(), "Average:");
  auto* level = find<QLineEdit>("mpLevelEdit");
  level->setText("20");
  emit level->editingFinished();
  // The level is held to its limit in the same way, 20 becoming 15.
  EXPECT_EQ(level->text(), "15");
}

// Goes through three ways of leaving the frame: 0 is Cancel, 1 closes the window, and 2 is OK
// while the graph runs. The settings must be the same after each.
TEST_F(VideoPagesInFrame, CancelTheCloseButtonAndARunningGraphLeaveTheSettings)
{
  connect(720, 576);
  const std::vector<uint8_t> before = filterSettings();
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    // The graph has to run before the frame opens, as the pages are expected to come up with their
    // controls disabled.
    if (way == 2) {
      ASSERT_EQ(graph.Run(), S_OK);
    }
    open();
    if (way == 2) {
      EXPECT_FALSE(find("mpMpeg1")->isEnabled());
      EXPECT_FALSE(find("mpRateEdit")->isEnabled());
    }
    // A click on a disabled button does nothing in Qt, so in the third way there is no edit for OK
    // to apply, and the frame still reports Accepted.
    find<QAbstractButton>("mpMpeg1")->click();
    if (way == 0) frame->cancelButton()->click();
    else if (way == 1) frame->close();
    else frame->okButton()->click();
    EXPECT_EQ(frame->result(), way == 2 ? QDialog::Accepted : QDialog::Rejected);
    EXPECT_EQ(filterSettings(), before);
    // The frame is gone before the next pass opens another one over the same two pages.
    frame.reset();
  }
  graph.Stop();
}
