// The TV tuner dialog over a simulated board's tuner: what it sends at
// start-up and shows, the channel scan with its numbering, what it stores
// and how a close during a scan ends it, and the inputs, country code,
// modes and channel choices it sends.
#include "kvtvtuner.h"

#include "simengine.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

using namespace kv;
using simengine::SimEngine;

namespace {

class TVTuner : public SimEngine {
protected:
  KVTVTuner* open()
  {
    auto* t = new KVTVTuner(nullptr, engine.get());
    t->show();
    return t;
  }
  // Closes the dialog and lets it go.
  static void closeAndWait(QPointer<KVTVTuner> t)
  {
    if (t) t->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(t.isNull());
  }
  static QStringList items(const QComboBox* c)
  {
    QStringList out;
    for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
    return out;
  }
};

TEST_F(TVTuner, StartsOnTheFirstInputAsAntennaOnChannelThreeAndShowsTheTuner)
{
  fg::SimulatedAnalogBoard::Options o;
  start(o);
  // Cable on the first input, another channel and a country code beforehand.
  int32_t cable[2] = {0, 0};
  ASSERT_EQ(engine->put_Setting(1071, cable), fg::S_OK);
  int32_t channel[3] = {7, -1, -1};
  ASSERT_EQ(engine->put_Setting(1076, channel), fg::S_OK);
  int country = 49;
  ASSERT_EQ(engine->put_Setting(1074, &country), fg::S_OK);

  QPointer<KVTVTuner> t = open();
  EXPECT_EQ(t->objectName(), "KVTVTuner");
  EXPECT_EQ(t->windowTitle(), "TV Tuner");
  EXPECT_TRUE(t->testAttribute(Qt::WA_DeleteOnClose));
  EXPECT_TRUE(t->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(t->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  EXPECT_FALSE(t->isModal());

  EXPECT_EQ(board->inputType(0), 1) << "antenna";
  EXPECT_EQ(board->channel(), 3);
  EXPECT_EQ(t->channelBox()->value(), 3);
  EXPECT_EQ(t->channelBox()->minimum(), 0);
  EXPECT_EQ(t->channelBox()->maximum(), 100);
  EXPECT_EQ(t->countryEdit()->text(), "49");
  EXPECT_EQ(items(t->modeCombo()), (QStringList{"TV", "FM Radio"}));
  EXPECT_EQ(t->modeCombo()->currentIndex(), -1) << "no mode preselected";
  EXPECT_EQ(items(t->standardCombo()),
            (QStringList{"NTSC_M", "NTSC_M_J", "PAL_B", "PAL_D", "PAL_H", "PAL_I", "PAL_M", "PAL_N", "SECAM_B",
                         "SECAM_D", "SECAM_G", "SECAM_K", "SECAM_L"}));
  EXPECT_TRUE(t->inputGroup()->button(0)->isChecked());
  EXPECT_EQ(t->channelList()->columnCount(), 2);
  EXPECT_EQ(t->channelList()->headerItem()->text(0), "# Channel");
  EXPECT_EQ(t->channelList()->headerItem()->text(1), "Channel Name");
  EXPECT_EQ(t->channelList()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(t->minimumWidth(), t->maximumWidth());

  // The spin box tunes.
  t->channelBox()->setValue(12);
  EXPECT_EQ(board->channel(), 12);
  closeAndWait(t);
}

TEST_F(TVTuner, ScansZeroToNinetyNineAndNumbersTheChannelsFound)
{
  fg::SimulatedAnalogBoard::Options o;
  o.channelMin = 2;
  o.channelMax = 69;
  // 1, 70 and 99 lie outside the tuner's range: it finds nothing there.
  o.signalChannels = {1, 2, 3, 5, 12, 20, 21, 22, 30, 40, 50, 60, 69, 70, 99};
  start(o);
  QPointer<KVTVTuner> t = open();
  QTreeWidget* list = t->channelList();

  bool sawDisabled = false, sawScanning = false;
  QTimer::singleShot(0, t, [&] {
    sawDisabled = !t->scanButton()->isEnabled();
    sawScanning = t->scanning();
    // Working the dialog meanwhile reads the channel range again (TV stays TV).
    t->modeCombo()->setCurrentIndex(0);
    emit t->modeCombo()->activated(0);
  });
  QTest::mouseClick(t->scanButton(), Qt::LeftButton);
  EXPECT_TRUE(sawDisabled) << "Auto Scan is disabled while the scan runs";
  EXPECT_TRUE(sawScanning);
  EXPECT_FALSE(t->scanning());
  EXPECT_TRUE(t->scanButton()->isEnabled());

  const char* found[][2] = {{"00", "2"},  {"01", "3"},  {"02", "5"},  {"03", "12"}, {"04", "20"}, {"05", "21"},
                            {"06", "22"}, {"07", "30"}, {"08", "40"}, {"09", "50"}, {"10", "60"}, {"11", "69"}};
  ASSERT_EQ(list->topLevelItemCount(), int(std::size(found)));
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list->topLevelItem(i)->text(0), found[i][0]);
    EXPECT_EQ(list->topLevelItem(i)->text(1), found[i][1]);
  }
  EXPECT_EQ(board->storedChannels(), (std::set<long>{2, 3, 5, 12, 20, 21, 22, 30, 40, 50, 60, 69}));

  // Choosing an item tunes its channel.
  list->setCurrentItem(list->topLevelItem(3));
  EXPECT_EQ(board->channel(), 12);
  list->setCurrentItem(list->topLevelItem(10));
  EXPECT_EQ(board->channel(), 60);

  t->show();
  const QImage shot = t->grab().toImage();
  EXPECT_TRUE(shot.save(simengine::shotPath("tvtuner.png")));

  // A second scan starts from an empty list.
  QTest::mouseClick(t->scanButton(), Qt::LeftButton);
  EXPECT_EQ(list->topLevelItemCount(), int(std::size(found)));
  closeAndWait(t);
}

TEST_F(TVTuner, ClosingDuringAScanEndsItAtTheNextChannelBeforeTheDialogGoes)
{
  fg::SimulatedAnalogBoard::Options o;
  o.signalChannels = {3, 5, 12};
  start(o);
  QPointer<KVTVTuner> t = open();
  bool closedWhileScanning = false;
  QTimer::singleShot(0, t, [&] {
    closedWhileScanning = t->scanning();
    t->close();
    // Still there: the scan below has yet to end.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  });
  QTest::mouseClick(t->scanButton(), Qt::LeftButton);
  EXPECT_TRUE(closedWhileScanning);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(t.isNull()) << "the dialog goes once the scan has ended";
  // The scan stopped after the first channel found and still stored it.
  EXPECT_EQ(board->storedChannels(), (std::set<long>{3}));
}

TEST_F(TVTuner, InputTypeCountryCodeAndModeGoToTheTuner)
{
  start();
  // The tuner's input connection is the second one.
  int second = 1;
  ASSERT_EQ(engine->put_Setting(1070, &second), fg::S_OK);
  QPointer<KVTVTuner> t = open();

  struct Click {
    int id;
    long first, second; // input types of inputs 0 and 1 afterwards
  };
  // Start-up set input 0 to antenna; the buttons work on the input read then.
  const Click clicks[] = {{1, 1, 0}, {0, 1, 1}, {1, 1, 0}};
  for (const Click& c : clicks) {
    SCOPED_TRACE(c.id);
    QTest::mouseClick(t->inputGroup()->button(c.id), Qt::LeftButton);
    EXPECT_EQ(t->inputType(), c.id == 1 ? 0 : 1);
    EXPECT_EQ(board->inputType(0), c.first);
    EXPECT_EQ(board->inputType(1), c.second);
  }

  struct Country {
    const char* typed;
    int code;   // what the dialog sends
    long board; // what the tuner then holds (it refuses 0)
  };
  const Country countries[] = {{"49", 49, 49}, {"abc", 0, 49}, {" 41 ", 41, 41}, {"", 0, 41}, {"1x", 0, 41}};
  for (const Country& c : countries) {
    SCOPED_TRACE(c.typed);
    t->countryEdit()->setText(QString::fromLatin1(c.typed));
    QTest::keyClick(t->countryEdit(), Qt::Key_Return);
    EXPECT_EQ(t->countryCode(), c.code);
    EXPECT_EQ(board->countryCode(), c.board);
  }

  // FM radio, then TV again: the mode reaches the tuner, whose channel range
  // is read again.
  QComboBox* modes = t->modeCombo();
  for (const auto& [name, mode] : {std::pair{"FM Radio", 2L}, std::pair{"TV", 1L}}) {
    SCOPED_TRACE(name);
    const int at = modes->findText(QString::fromLatin1(name));
    ASSERT_GE(at, 0);
    modes->setCurrentIndex(at);
    emit modes->activated(at);
    EXPECT_EQ(board->tunerMode(), mode);
  }
  closeAndWait(t);
}

TEST_F(TVTuner, ABoardWithoutTunerLeavesEverythingEmpty)
{
  fg::SimulatedAnalogBoard::Options o;
  o.tuner = false;
  start(o);
  QPointer<KVTVTuner> t = open();
  EXPECT_EQ(t->modeCombo()->count(), 0);
  EXPECT_EQ(t->standardCombo()->count(), 0);
  EXPECT_EQ(t->countryEdit()->text(), "0");
  QTest::mouseClick(t->scanButton(), Qt::LeftButton);
  EXPECT_EQ(t->channelList()->topLevelItemCount(), 0);
  t->channelBox()->setValue(5);
  QTest::mouseClick(t->inputGroup()->button(1), Qt::LeftButton);
  closeAndWait(t);
}

} // namespace
