// The video/audio setup dialog over a simulated board and sound device: what
// it offers and selects when it opens, that every choice reaches the board,
// the settings file it writes when it goes and what it applies again from
// that file, and a file whose positions lie beyond the lists.
#include "kvvideoaudiosetupdlg.h"

#include "kvcapturesettings.h"
#include "kvtvtuner.h"

#include "simengine.h"

#include "klanalog.h"
#include "klcapture.h"
#include "klfilterbase.h"
#include "kltvtuner.h"

#include <QApplication>
#include <QComboBox>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <cstring>

using namespace kv;
using simengine::SimEngine;

namespace {

// The texts come back in list order, so one comparison with an expected list checks wording, order
// and count together.
QStringList items(const QComboBox* c)
{
  QStringList out;
  for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
  return out;
}

// The user picks the item with that text.
void choose(QComboBox* c, const QString& text)
{
  // findText matches the whole text, case and blanks included, so callers must give the padding
  // too, as in " 352 x 288 ". It returns -1 when nothing matches.
  const int at = c->findText(text);
  // A failed ASSERT leaves only this helper: the calling test goes on with the combo unchanged,
  // and its later checks may fail as a consequence.
  ASSERT_GE(at, 0) << text.toStdString() << " in " << items(c).join('|').toStdString();
  c->setCurrentIndex(at);
  // Qt emits activated only for a user's own action, not for setCurrentIndex, so it is emitted by
  // hand to reach what the dialog does on a choice.
  emit c->activated(at);
}

// Copies the format block out of the media type. EXPECT is used because ASSERT needs a function
// that returns void; on a failure the header is still returned. The result is a copy, so tests
// must call this again after each change to the board.
fg::VideoInfoHeader videoInfo(const fg::MediaType& mt)
{
  fg::VideoInfoHeader vih;
  EXPECT_TRUE(mt.getFormat(&vih));
  return vih;
}

// The order matters as well as the names: the settings file stores positions in this list, so
// PAL_B is 2 and the last valid position is 12.
const QStringList kStandards = {"NTSC_M", "NTSC_M_J", "PAL_B", "PAL_D",   "PAL_H",   "PAL_I",  "PAL_M",
                                "PAL_N",  "SECAM_B",  "SECAM_D", "SECAM_G", "SECAM_K", "SECAM_L"};

// Builds the fourteen expected texts, the rate in the outer loop and the channels in the inner
// one. A position is therefore twice the rate's index, plus one for stereo: 16000 Hz stereo is 2 *
// 2 + 1 = 5. The rate is padded to five places, so 8000 gets one more blank than 11025.
QStringList soundTexts()
{
  QStringList out;
  for (int rate : {8000, 11025, 16000, 22050, 32000, 44100, 48000})
    for (const char* ch : {"Mono", "Stereo"}) out << QString::asprintf(" %5d Hz, %2d Bit, %s", rate, 16, ch);
  return out;
}

// Adds opening, closing and reading the settings file to the simulated engine. The dialog deletes
// itself on close, so tests hold it in a QPointer, which turns null when it goes, and close it
// while the engine it was given still exists.
class VideoAudioSetup : public SimEngine {
protected:
  KVVideoAudioSetupDlg* open()
  {
    auto* d = new KVVideoAudioSetupDlg(nullptr, engine.get());
    d->show();
    return d;
  }
  // Closing only posts the deletion, and no event loop runs here to carry it out, so the posted
  // deletions are sent explicitly. The pointer must then be null. A dialog that has already gone
  // is accepted.
  static void closeAndWait(QPointer<KVVideoAudioSetupDlg> d)
  {
    if (d) d->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(d.isNull());
  }
  // Reads the raw bytes from disk instead of parsing them, so that key order, section lines and
  // line ends can be compared. A file that cannot be opened gives an empty array, the same as an
  // empty file.
  static QByteArray fileText()
  {
    QFile f(setupFile());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
};

TEST_F(VideoAudioSetup, OffersTheBoardsInputsStandardsFormatsAndSoundFormats)
{
  start();
  QPointer<KVVideoAudioSetupDlg> d = open();
  EXPECT_EQ(d->objectName(), "KVVideoAudioSetupDlg");
  EXPECT_EQ(d->windowTitle(), "Video/Audio Setup");
  EXPECT_TRUE(d->testAttribute(Qt::WA_DeleteOnClose));
  EXPECT_TRUE(d->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(d->isModal());
  ASSERT_EQ(d->tabs()->count(), 2);
  EXPECT_EQ(d->tabs()->tabText(0), "Video Capture Device");
  EXPECT_EQ(d->tabs()->tabText(1), "Audio Capture Device");

  // The routes in the crossbars' order, the tuner routed at first.
  EXPECT_EQ(items(d->inputCombo()), (QStringList{"Video Tuner", "Video Composite", "Video SVideo", "Video SVideo"}));
  EXPECT_EQ(d->inputCombo()->currentIndex(), getInt(2021));
  // The button is tied to the selection, not to a fixed state, so the check holds whichever route
  // is current.
  EXPECT_EQ(d->tunerButton()->isEnabled(), d->inputCombo()->currentIndex() == 0);
  // The decoder's standards in bit order (PAL_G, bit 0x40, is never offered),
  // the current one (NTSC_M) selected.
  EXPECT_EQ(items(d->standardCombo()), kStandards);
  EXPECT_EQ(d->standardCombo()->currentText(), "NTSC_M");
  // Under NTSC only 352 x 240 of the board's sizes is a common one.
  EXPECT_EQ(items(d->colorspaceCombo()), QStringList{"YUY2"});
  EXPECT_EQ(items(d->framesizeCombo()), QStringList{" 352 x 240 "});
  // The board's 176 x 144 is not offered: it is given the size shown, whose
  // rates are offered, the first chosen.
  EXPECT_EQ(items(d->framerateCombo()), (QStringList{" 29.970 ", " 20.000 ", " 15.000 ", " 10.000 "}));
  EXPECT_EQ(d->framerateCombo()->currentIndex(), 0);
  // Nothing has been chosen yet, so a board format that matches the combos shows that opening the
  // dialog already sent it.
  const fg::VideoInfoHeader shown = videoInfo(board->videoFormat());
  EXPECT_EQ(shown.bmiHeader.biWidth, 352);
  EXPECT_EQ(shown.bmiHeader.biHeight, 240);
  // The interval is in units of 100 ns: 10,000,000 / 29.97 gives 333667.
  EXPECT_EQ(shown.AvgTimePerFrame, 333667);

  EXPECT_EQ(items(d->audioInputCombo()), (QStringList{"Line In", "Microphone"}));
  EXPECT_EQ(d->audioInputCombo()->currentIndex(), getInt(2204));
  EXPECT_EQ(items(d->audioFormatCombo()), soundTexts());
  // The expected text is rebuilt from the device's own format in the layout soundTexts() uses,
  // with more than one channel counting as stereo. This ties the selection to the device without
  // fixing its initial format.
  fg::WaveFormatEx wf;
  ASSERT_TRUE(sound->format().getFormat(&wf));
  EXPECT_EQ(d->audioFormatCombo()->currentText(),
            QString::asprintf(" %5d Hz, %2d Bit, %s", int(wf.nSamplesPerSec), int(wf.wBitsPerSample),
                              wf.nChannels > 1 ? "Stereo" : "Mono"));

  // A tab widget shows only its current page, so each page is brought to the front before its
  // picture is taken.
  for (int tab : {0, 1}) {
    d->tabs()->setCurrentIndex(tab);
    const QImage shot = d->grab().toImage();
    EXPECT_TRUE(shot.save(simengine::shotPath(tab ? "videoaudiosetup-audio.png" : "videoaudiosetup-video.png")));
  }
  closeAndWait(d);
}

// One dialog serves the whole test and the steps build on each other: the 15 fps chosen under PAL
// has to survive the later change back to NTSC. Moving or removing a step changes what the
// following checks expect.
TEST_F(VideoAudioSetup, EveryChoiceReachesTheBoard)
{
  start();
  QPointer<KVVideoAudioSetupDlg> d = open();

  // Inputs: the route reaches its crossbar; only the tuner enables "TV Tuner".
  struct Input {
    int position;
    int level;  // the crossbar that routes it
    long input; // its input there
    bool tuner;
  };
  // Positions 0 to 2 are inputs of crossbar 1, while position 3 goes through crossbar 0. The tuner
  // comes between other inputs, so the button is seen going off, coming on again and going off
  // once more.
  const Input inputs[] = {{1, 1, 1, false}, {3, 0, 1, false}, {0, 1, 0, true}, {2, 1, 2, false}};
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.position);
    d->inputCombo()->setCurrentIndex(in.position);
    emit d->inputCombo()->activated(in.position);
    EXPECT_EQ(board->routedTo(in.level, 0), in.input);
    EXPECT_EQ(d->tunerButton()->isEnabled(), in.tuner);
  }

  // A PAL standard: the decoder's format, and the PAL sizes that fit; the
  // size shown is the board's at once, with its rates.
  choose(d->standardCombo(), "PAL_B");
  EXPECT_EQ(board->tvFormat(), fg::AnalogVideo_PAL_B);
  EXPECT_EQ(items(d->framesizeCombo()), QStringList{" 352 x 288 "});
  EXPECT_EQ(items(d->colorspaceCombo()), QStringList{"YUY2"});
  EXPECT_EQ(items(d->framerateCombo()), (QStringList{" 25.000 ", " 20.000 ", " 15.000 ", " 10.000 "}));
  // No size has been picked since the standard changed, so the 288 lines can only come from the
  // choice of PAL_B itself.
  EXPECT_EQ(videoInfo(board->videoFormat()).bmiHeader.biHeight, 288);
  EXPECT_TRUE(d->grab().save(simengine::shotPath("videoaudiosetup-after-standard.png")));

  // The size sets the capture format and offers the board's own rates for
  // it, the current interval (25 fps) selected.
  choose(d->framesizeCombo(), " 352 x 288 ");
  fg::VideoInfoHeader vih = videoInfo(board->videoFormat());
  EXPECT_EQ(vih.bmiHeader.biWidth, 352);
  EXPECT_EQ(vih.bmiHeader.biHeight, 288);
  EXPECT_EQ(items(d->framerateCombo()), (QStringList{" 25.000 ", " 20.000 ", " 15.000 ", " 10.000 "}));
  EXPECT_EQ(d->framerateCombo()->currentIndex(), 0);

  choose(d->framerateCombo(), " 15.000 ");
  vih = videoInfo(board->videoFormat());
  // 10,000,000 / 15 is 666666.67, rounded to 666667.
  EXPECT_EQ(vih.AvgTimePerFrame, 666667);
  EXPECT_EQ(vih.bmiHeader.biWidth, 352);
  choose(d->colorspaceCombo(), "YUY2");
  // Choosing the only colour space again must keep the rate. A fall back to the first rate, 25
  // fps, would show here as 400000.
  EXPECT_EQ(videoInfo(board->videoFormat()).AvgTimePerFrame, 666667);

  // Back to NTSC: its sizes, the one shown given to the board at once.
  choose(d->standardCombo(), "NTSC_M_J");
  // The list follows the standards' bits, so its second entry, NTSC_M_J, is 0x2.
  EXPECT_EQ(board->tvFormat(), 0x2);
  EXPECT_EQ(items(d->framesizeCombo()), QStringList{" 352 x 240 "});
  vih = videoInfo(board->videoFormat());
  EXPECT_EQ(vih.bmiHeader.biHeight, 240);
  // The interval set under PAL carries over, since 15 fps is offered under NTSC too.
  EXPECT_EQ(vih.AvgTimePerFrame, 666667);
  choose(d->framesizeCombo(), " 352 x 240 ");
  vih = videoInfo(board->videoFormat());
  EXPECT_EQ(vih.bmiHeader.biHeight, 240);
  EXPECT_EQ(items(d->framerateCombo()), (QStringList{" 29.970 ", " 20.000 ", " 15.000 ", " 10.000 "}));
  EXPECT_EQ(d->framerateCombo()->currentIndex(), 2) << "15 fps stays chosen";

  // The mixer input and the sound format.
  d->audioInputCombo()->setCurrentIndex(1);
  emit d->audioInputCombo()->activated(1);
  // The inputs exclude each other: choosing the second must also switch the first off.
  EXPECT_TRUE(sound->input(1).enabled);
  EXPECT_FALSE(sound->input(0).enabled);
  choose(d->audioFormatCombo(), " 22050 Hz, 16 Bit, Mono");
  fg::WaveFormatEx wf;
  ASSERT_TRUE(sound->format().getFormat(&wf));
  EXPECT_EQ(wf.nSamplesPerSec, 22050u);
  EXPECT_EQ(wf.nChannels, 1);
  choose(d->audioFormatCombo(), " 48000 Hz, 16 Bit, Stereo");
  ASSERT_TRUE(sound->format().getFormat(&wf));
  EXPECT_EQ(wf.nSamplesPerSec, 48000u);
  EXPECT_EQ(wf.nChannels, 2);
  closeAndWait(d);
}

// The board is changed between closing and reopening, so that what is found afterwards must come
// from the file and not from settings left over in the engine.
TEST_F(VideoAudioSetup, ClosingWritesTheChoicesAndReopeningAppliesThemExceptTheSoundFormat)
{
  start();
  QPointer<KVVideoAudioSetupDlg> d = open();
  d->inputCombo()->setCurrentIndex(1);
  emit d->inputCombo()->activated(1);
  choose(d->standardCombo(), "PAL_B");
  choose(d->framesizeCombo(), " 352 x 288 ");
  choose(d->framerateCombo(), " 10.000 ");
  d->audioInputCombo()->setCurrentIndex(1);
  emit d->audioInputCombo()->activated(1);
  choose(d->audioFormatCombo(), " 16000 Hz, 16 Bit, Stereo");
  // The click is handled at once, but the deletion it leads to is only posted, hence the explicit
  // sending on the next line.
  QTest::mouseClick(d->okButton(), Qt::LeftButton);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(d.isNull()) << "OK closes and deletes the dialog";

  // The file holds list positions, not values: PAL_B is 2 among the standards, 10.000 is 3 in the
  // list 25, 20, 15, 10, and 16000 Hz stereo is 5 in soundTexts(). A changed list order would
  // therefore give old files another meaning.
  EXPECT_EQ(fileText(), QByteArray("# Tavrin V5 AnalogCapture Config File\n"
                                   "[Video Settings]\n"
                                   "Video Input = 1\n"
                                   "Video Standard = 2\n"
                                   "Framerate = 3\n"
                                   "Colorspace = 0\n"
                                   "Framesize = 0\n"
                                   "[Audio Settings]\n"
                                   "Audio Input = 1\n"
                                   "Audio Format = 5\n"));

  // Meanwhile the board is set otherwise.
  int tuner = 0, ntsc = 0x1, line = 0;
  // These calls go to the engine directly, with no dialog open, so the file just written stays as
  // it is.
  ASSERT_EQ(engine->put_Setting(1020, &tuner), fg::S_OK);
  ASSERT_EQ(engine->put_Setting(1040, &ntsc), fg::S_OK);
  ASSERT_EQ(engine->put_Setting(1100, &line), fg::S_OK);
  // The format is passed as a block of bytes. The structure has to fit into these 20 bytes, and
  // what it does not fill stays zero.
  uint8_t mono8k[20] = {};
  fg::WaveFormatEx wf;
  ASSERT_TRUE(sound->format().getFormat(&wf));
  wf.nSamplesPerSec = 8000;
  wf.nChannels = 1;
  // The dependent fields must follow the new rate and channel count: one channel of 16 bits makes
  // 2 bytes a sample, and 8000 of them a second make 16000 bytes.
  wf.nBlockAlign = 2;
  wf.nAvgBytesPerSec = 16000;
  std::memcpy(mono8k, &wf, sizeof wf);
  ASSERT_EQ(engine->put_Setting(1110, mono8k), fg::S_OK);
  // Confirms that the route really left position 1; otherwise finding it there after reopening
  // would prove nothing.
  ASSERT_EQ(board->routedTo(1, 0), 0);

  d = open();
  EXPECT_EQ(board->routedTo(1, 0), 1);
  EXPECT_FALSE(d->tunerButton()->isEnabled());
  EXPECT_EQ(board->tvFormat(), fg::AnalogVideo_PAL_B);
  const fg::VideoInfoHeader vih = videoInfo(board->videoFormat());
  EXPECT_EQ(vih.bmiHeader.biWidth, 352);
  EXPECT_EQ(vih.bmiHeader.biHeight, 288);
  // 10 fps is 10,000,000 / 10 units of 100 ns.
  EXPECT_EQ(vih.AvgTimePerFrame, 1000000);
  EXPECT_TRUE(sound->input(1).enabled);
  // The sound format's position is shown, but not sent.
  EXPECT_EQ(d->audioFormatCombo()->currentIndex(), 5);
  ASSERT_TRUE(sound->format().getFormat(&wf));
  EXPECT_EQ(wf.nSamplesPerSec, 8000u);
  closeAndWait(d);
}

namespace {

// A DV device as a DV board's driver shows it: one interleaved capture pin
// of DV whose stream configuration answers its DV type.
class DvCapturePin : public fg::BaseOutputPin, public fg::IAMStreamConfig, public fg::PinCategoryProperty {
public:
  // The type is fixed here once and every query below answers from it. Its major type is
  // interleaved, not video, and its format block is a DvInfo, so it carries no picture size or
  // frame interval in a video header.
  explicit DvCapturePin(fg::Filter* f) : fg::BaseOutputPin(f, "Capture")
  {
    m_type.majortype = fg::MEDIATYPE_Interleaved;
    m_type.subtype = fg::MEDIASUBTYPE_dvsd;
    m_type.setFormat(fg::FORMAT_DvInfo, fg::DvInfo{});
  }
  // The pin has several bases; both calls go to Pin, so a single reference count serves them all.
  uint32_t AddRef() override { return Pin::AddRef(); }
  uint32_t Release() override { return Pin::Release(); }
  fg::Guid Category() const override { return fg::PIN_CATEGORY_CAPTURE; }
  std::vector<fg::MediaType> EnumMediaTypes() override { return {m_type}; }
  // Only the subtype is compared, so the major type and the format block play no part in accepting
  // a connection.
  fg::HRESULT CheckMediaType(const fg::MediaType& mt) override
  {
    return mt.subtype == m_type.subtype ? fg::S_OK : fg::VFW_E_TYPE_NOT_ACCEPTED;
  }
  // Reports success but keeps nothing: GetFormat goes on answering the DV type whatever is set.
  fg::HRESULT SetFormat(const fg::MediaType&) override { return fg::S_OK; }
  // The comma expression copies the type first and then yields S_OK; a null pointer gets
  // E_POINTER.
  fg::HRESULT GetFormat(fg::MediaType* mt) override { return mt ? (*mt = m_type, fg::S_OK) : fg::E_POINTER; }
  fg::HRESULT GetNumberOfCapabilities(int* count) override { return count ? (*count = 1, fg::S_OK) : fg::E_POINTER; }
  // The null check comes before the index check. Index 0 is the one capability there is, and any
  // other index gives S_FALSE, also for a caller that counts on until the list ends.
  fg::HRESULT GetStreamCaps(int index, fg::MediaType* mt) override
  {
    if (!mt) return fg::E_POINTER;
    if (index != 0) return fg::S_FALSE;
    *mt = m_type;
    return fg::S_OK;
  }
  // The base is named explicitly because the plain name with these arguments would call this
  // override again without end. The same holds for GetStreamCaps below.
  fg::HRESULT GetNumberOfCapabilities(int* count, int* size) override
  {
    return fg::IAMStreamConfig::GetNumberOfCapabilities(count, size);
  }
  fg::HRESULT GetStreamCaps(int index, fg::MediaType* mt, uint8_t* caps) override
  {
    return fg::IAMStreamConfig::GetStreamCaps(index, mt, caps);
  }

private:
  fg::MediaType m_type;
};

// The device owns its pin as a member, so both live equally long and the pointer handed to the pin
// stays valid.
class DvDevice : public fg::Filter {
public:
  DvDevice() : m_pin(this) {}
  int GetPinCount() override { return 1; }
  fg::Pin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }

private:
  DvCapturePin m_pin;
};

} // namespace

TEST_F(VideoAudioSetup, ADvDeviceShowsOnlyItsDvColourSpaceAndNoSizesOrRates)
{
  fg::SimulatedDevice dv;
  dv.displayName = "@device:sim:dv-board";
  dv.friendlyName = "DV Board";
  // Each bind makes a new device and hands it out through a shared pointer, so no instance is kept
  // here.
  dv.bind = [](fg::FilterPtr* out) {
    *out = std::make_shared<DvDevice>();
    return fg::S_OK;
  };
  fg::AddSimulatedDevice(dv);
  // Starts as a failure, so a constructor that left it unset would be caught by the check below.
  fg::HRESULT hr = -1;
  // The engine is built here instead of by start(), after the DV device has been registered, and
  // then chooses that device by its display name.
  engine = std::make_unique<kv::KVCaptureEngine>(0, nullptr, &simengine::ignore, &hr);
  ASSERT_EQ(hr, fg::S_OK);
  int zero = 0;
  ASSERT_EQ(engine->put_Setting(1000, &zero), fg::S_OK);
  ASSERT_EQ(engine->put_Setting(1011, dv.displayName.data()), fg::S_OK);
  QPointer<KVVideoAudioSetupDlg> d = open();
  EXPECT_EQ(items(d->colorspaceCombo()), QStringList{"dvsd"});
  EXPECT_EQ(d->framesizeCombo()->count(), 0);
  EXPECT_EQ(d->framerateCombo()->count(), 0);
  closeAndWait(d);
}

TEST_F(VideoAudioSetup, StoredPositionsBeyondTheListsAreLeftAlone)
{
  start();
  // The positions mostly lie just outside their lists: input 4 where 0 to 3 exist, standard 13
  // after 12, sound format 14 after 13, and a size of -1 below the start. An off-by-one in a range
  // check would show.
  KVSetupSettings s;
  s.videoInput = 4;      // four routes
  s.videoStandard = 13;  // thirteen standards
  s.framerate = 0;       // no rate offered at first
  s.colorspace = 1;
  s.framesize = -1;
  s.audioInput = 2;
  s.audioFormat = 14;
  ASSERT_TRUE(writeSetupSettings(setupFile(), s));
  // The route and the format are read before the dialog opens, as the state the file must not
  // change.
  const long route = board->routedTo(1, 0);
  const fg::VideoInfoHeader before = videoInfo(board->videoFormat());

  QPointer<KVVideoAudioSetupDlg> d = open();
  EXPECT_EQ(board->routedTo(1, 0), route);
  EXPECT_EQ(board->tvFormat(), fg::AnalogVideo_NTSC_M);
  EXPECT_EQ(d->standardCombo()->currentText(), "NTSC_M");
  // The board's own 176 x 144 is not offered: it gets the size and rate
  // shown, not anything the file's positions name.
  const fg::VideoInfoHeader after = videoInfo(board->videoFormat());
  EXPECT_EQ(before.bmiHeader.biWidth, 176);
  EXPECT_EQ(after.bmiHeader.biWidth, 352);
  EXPECT_EQ(after.bmiHeader.biHeight, 240);
  EXPECT_EQ(after.AvgTimePerFrame, 333667);
  EXPECT_EQ(d->framesizeCombo()->currentIndex(), 0);
  EXPECT_EQ(d->framerateCombo()->currentIndex(), 0);
  EXPECT_FALSE(sound->input(1).enabled);
  EXPECT_EQ(d->audioInputCombo()->currentIndex(), 0);

  // A damaged file costs nothing either.
  closeAndWait(d);
  // The damaged content is written only after the dialog has gone, because closing writes the file
  // itself and would replace it. One value is not a number and the other is too large for a 32-bit
  // integer.
  QFile f(setupFile());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write("Video Input = x\nVideo Standard = 99999999999999\n\0\0\n");
  f.close();
  d = open();
  EXPECT_EQ(board->tvFormat(), fg::AnalogVideo_NTSC_M);
  closeAndWait(d);
}

TEST_F(VideoAudioSetup, OpensAndClosesByOkAndTheCloseButtonAndOpensTheTuner)
{
  start();
  // The first pass closes with OK and shuts the tuner itself. The second uses close() and leaves
  // the tuner open, to see what becomes of it when the window goes.
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok);
    QWidget window; // the capture window
    QPointer<KVVideoAudioSetupDlg> d = new KVVideoAudioSetupDlg(&window, engine.get());
    d->show();
    ASSERT_TRUE(d->tunerButton()->isEnabled());
    QTest::mouseClick(d->tunerButton(), Qt::LeftButton);
    QPointer<KVTVTuner> tuner;
    // The tuner is looked for among the top-level widgets, where it must be because it has no
    // parent.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* t = qobject_cast<KVTVTuner*>(w)) tuner = t;
    ASSERT_TRUE(tuner);
    EXPECT_FALSE(tuner->parentWidget());
    EXPECT_EQ(tuner->height(), d->height());
    // The tuner stands 8 pixels past the dialog's last column: with x = 100 and a width of 400
    // that is 100 + 400 - 1 + 8 = 507.
    EXPECT_EQ(tuner->pos(), QPoint(d->x() + d->width() - 1 + 8, d->y()));
    if (ok)
      QTest::mouseClick(d->okButton(), Qt::LeftButton);
    else
      d->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(d.isNull());
    EXPECT_TRUE(tuner) << "the tuner stays open after the setup dialog";
    // Leaving the loop here destroys the window while the tuner is still open, which the check
    // after the loop relies on.
    if (!ok) break;
    tuner->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(tuner.isNull());
  }
  // The tuner left open went with the capture window, before its engine.
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_FALSE(qobject_cast<KVTVTuner*>(w));
  EXPECT_FALSE(fileText().isEmpty());
}

TEST_F(VideoAudioSetup, ASettingsFileThatCannotBeWrittenIsReported)
{
  start();
  // A folder in the file's place: the safe writer cannot put the file there.
  ASSERT_TRUE(QDir().mkpath(setupFile()));
  QPointer<KVVideoAudioSetupDlg> d = open();
  QString shown;
  // Has to be set up before the click: the message box runs its own event loop inside it, and the
  // timer fires there to read the text and accept the box. Without a box the text stays empty and
  // the check fails.
  QTimer::singleShot(0, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
        shown = box->text();
        box->accept();
      }
  });
  QTest::mouseClick(d->okButton(), Qt::LeftButton);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // A failed save must not keep the dialog open.
  EXPECT_TRUE(d.isNull());
  EXPECT_TRUE(shown.startsWith("The settings could not be saved to")) << shown.toStdString();
  EXPECT_TRUE(QFileInfo(setupFile()).isDir());
  // Removes the folder so that it does not stay in the settings file's place after this test.
  QDir(setupFile()).removeRecursively();
}

TEST_F(VideoAudioSetup, ABoardWithoutRateListOffersTheCommonRatesWithinItsRange)
{
  fg::SimulatedAnalogBoard::Options o;
  o.frameRateList = false;
  start(o);
  QPointer<KVVideoAudioSetupDlg> d = open();
  choose(d->standardCombo(), "PAL_B");
  choose(d->framesizeCombo(), " 352 x 288 ");
  // The board allows 1/60 s to 1 s a frame: every common rate, in table order.
  EXPECT_EQ(items(d->framerateCombo()), (QStringList{" 60.000 ", " 59.940 ", " 50.000 ", " 30.000 ", " 29.970 ",
                                                     " 25.000 ", " 24.000 ", " 23.976 ", " 15.000 ", " 12.500 "}));
  // The list starts at 60, so the current interval has to be looked up in it; taking the first
  // entry would be wrong.
  EXPECT_EQ(d->framerateCombo()->currentText(), " 25.000 ");
  choose(d->framerateCombo(), " 12.500 ");
  // 10,000,000 / 12.5 is 800000.
  EXPECT_EQ(videoInfo(board->videoFormat()).AvgTimePerFrame, 800000);
  closeAndWait(d);
}

TEST_F(VideoAudioSetup, WithoutDevicesEveryComboStaysEmpty)
{
  fg::HRESULT hr = -1;
  // No board or sound device is registered or chosen, so the dialog must open on an engine that
  // has nothing to list.
  engine = std::make_unique<KVCaptureEngine>(0, nullptr, &simengine::ignore, &hr);
  ASSERT_EQ(hr, fg::S_OK);
  QPointer<KVVideoAudioSetupDlg> d = open();
  for (QComboBox* c : {d->inputCombo(), d->standardCombo(), d->framerateCombo(), d->colorspaceCombo(),
                       d->framesizeCombo(), d->audioInputCombo(), d->audioFormatCombo()})
    EXPECT_EQ(c->count(), 0);
  EXPECT_FALSE(d->tunerButton()->isEnabled());
  closeAndWait(d);
}

} // namespace
