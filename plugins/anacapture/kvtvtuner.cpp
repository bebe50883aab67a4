/*
 * Works a capture device's TV tuner through numbered get and put settings of the engine. The
 * constructor builds and connects the widgets, puts the starting input and channel, then fills the
 * fields from what the tuner answers. After that the slots push the user's choices, and a change
 * of mode or input also reads the channel range and current channel again. The scan runs inside
 * its slot and lets events through, so three flags shared with the close handler decide when it
 * stops and when the dialog may go.
 */
#include "kvtvtuner.h"

#include "kvmediatype.h"
#include "kvsetupformats.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTreeWidget>

#include <cstdlib>

using namespace kv;

namespace {
// Name buffers are declared one longer, for the terminating zero.
constexpr int kNameLength = 20;
constexpr int kScanFirst = 0, kScanLast = 99;
// Single bits, so a mask of modes can be tested one by one: a mask of 0x5 yields the entries 0x1
// and 0x4.
constexpr int kTunerModes[] = {0x1, 0x2, 0x4, 0x8, 0x10};
} // namespace

KVTVTuner::KVTVTuner(QWidget* parent, KVCaptureEngine* engine)
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint),
      m_engine(engine)
{
  setObjectName(QStringLiteral("KVTVTuner"));
  // An accepted close deletes the dialog, so it has to be created with new.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(tr("TV Tuner"));

  auto* box = new QHBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);

  auto* left = new QGridLayout;
  left->setContentsMargins(5, 5, 5, 5);
  left->setSpacing(2);
  left->addWidget(new QLabel(tr("Channel"), this), 0, 0);
  m_channel = new QSpinBox(this);
  m_channel->setRange(0, 100);
  m_channel->setSingleStep(1);
  left->addWidget(m_channel, 0, 1);
  m_list = new QTreeWidget(this);
  m_list->setColumnCount(2);
  m_list->setHeaderLabels({tr("# Channel"), tr("Channel Name")});
  m_list->setRootIsDecorated(false);
  m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_list->resizeColumnToContents(0);
  m_list->resizeColumnToContents(1);
  // Both columns plus 4 pixels: columns of 60 and 90 give a width of 154.
  m_list->setFixedWidth(m_list->columnWidth(0) + m_list->columnWidth(1) + 4);
  left->addWidget(m_list, 1, 0, 3, 3);
  m_scan = new QPushButton(tr("Auto Scan"), this);
  left->addWidget(m_scan, 4, 0);
  box->addLayout(left);

  auto* right = new QGridLayout;
  right->setContentsMargins(5, 5, 5, 5);
  right->setSpacing(2);
  right->addWidget(new QLabel(tr("Country/Region"), this), 0, 0);
  m_country = new QLineEdit(this);
  right->addWidget(m_country, 0, 1);
  right->addWidget(new QLabel(tr("Tuner Mode"), this), 1, 0);
  m_mode = new QComboBox(this);
  right->addWidget(m_mode, 1, 1);
  right->addWidget(new QLabel(tr("TV Standard"), this), 2, 0);
  m_standard = new QComboBox(this); // shows the tuner's standards; choosing one does nothing
  right->addWidget(m_standard, 2, 1);
  auto* inputBox = new QWidget(this);
  auto* inputRow = new QHBoxLayout(inputBox);
  inputRow->setContentsMargins(0, 0, 0, 0);
  m_inputs = new QButtonGroup(this);
  m_inputs->setExclusive(true);
  auto* antenna = new QRadioButton(tr("Antenna"), inputBox);
  auto* cable = new QRadioButton(tr("Cable"), inputBox);
  antenna->setChecked(true);
  // These ids reach slotSelectInputType, which turns them round: id 0 is stored as input type 1,
  // id 1 as type 0.
  m_inputs->addButton(antenna, 0);
  m_inputs->addButton(cable, 1);
  inputRow->addWidget(antenna);
  inputRow->addWidget(cable);
  inputBox->setFixedHeight(inputBox->sizeHint().height());
  right->addWidget(inputBox, 3, 0, 1, 2);
  box->addLayout(right);

  // valueChanged also fires when code sets the spin box, while activated and idClicked answer the
  // user alone. Filling the combos below therefore puts nothing to the engine.
  connect(m_channel, &QSpinBox::valueChanged, this, &KVTVTuner::slotChangeChannel);
  connect(m_list, &QTreeWidget::itemSelectionChanged, this, &KVTVTuner::slotSelectChannel);
  connect(m_scan, &QPushButton::clicked, this, &KVTVTuner::slotScanChannels);
  connect(m_country, &QLineEdit::returnPressed, this, &KVTVTuner::slotChangeCountryCode);
  connect(m_mode, &QComboBox::activated, this, &KVTVTuner::slotSelectTunerMode);
  connect(m_inputs, &QButtonGroup::idClicked, this, &KVTVTuner::slotSelectInputType);

  // The tuner starts on the first input, antenna, channel 3.
  if (m_engine) {
    int32_t input[2] = {m_inputIndex, m_inputType};
    m_engine->put_Setting(1071, input);
    tune(3);
    refreshChannel();
    // A channel other than the box's initial 0 emits valueChanged and so tunes once more. Without
    // an answer m_current is null and the box stays at 0.
    if (m_current) m_channel->setValue(m_current[0]);

    getInt(2101, &m_countryCode);
    m_country->setText(QString::number(m_countryCode));

    getInt(2100, &m_tunerMode);
    // Tells a mask that really is 0 from a get that failed, since getInt stores 0 for both.
    bool answered = false;
    getInt(2099, &m_modes, &answered);
    if (answered) {
      char name[kNameLength + 1] = {};
      for (int bit : kTunerModes)
        if ((m_modes & bit) && KVTunerModeName(name, sizeof name, bit)) m_mode->addItem(QString::fromLatin1(name));
    }
    // The first item added to an empty combo becomes current; this clears it, so no mode looks
    // chosen.
    m_mode->setCurrentIndex(-1);

    getInt(2094, &m_inputIndex);

    int unused = 0;
    getInt(2092, &unused);
    answered = false;
    getInt(2091, &m_standards, &answered);
    if (answered) {
      char name[kNameLength + 1] = {};
      for (int bit : kOfferedStandards)
        if ((m_standards & bit) && KVVideoStandardName(name, sizeof name, bit))
          m_standard->addItem(QString::fromLatin1(name));
    }
  }
  // Measured last, when the combos already hold their names.
  setFixedWidth(sizeHint().width());
}

KVTVTuner::~KVTVTuner()
{
  std::free(m_range);
  std::free(m_current);
}

void KVTVTuner::getInt(int id, int* value, bool* answered)
{
  // Stays null unless the engine hands out a block, so a success without a block also counts as no
  // answer. The block belongs to the caller and is freed below.
  int32_t* p = nullptr;
  const bool ok = m_engine && fg::succeeded(m_engine->get_Setting(id, &p)) && p;
  *value = ok ? *p : 0;
  if (answered) *answered = ok;
  std::free(p);
}

void KVTVTuner::refreshChannel()
{
  // Both old blocks go first, so a failed get leaves a null pointer rather than an outdated range
  // or channel. Callers must test for null.
  std::free(m_range);
  std::free(m_current);
  m_range = m_current = nullptr;
  if (!m_engine) return;
  if (fg::failed(m_engine->get_Setting(2104, &m_range))) {
    std::free(m_range);
    m_range = nullptr;
  }
  if (fg::failed(m_engine->get_Setting(2105, &m_current))) {
    std::free(m_current);
    m_current = nullptr;
  }
}

void KVTVTuner::tune(int channel)
{
  if (!m_engine) return;
  int32_t record[3] = {channel, -1, -1}; // the default subchannels
  m_engine->put_Setting(1076, record);
}

void KVTVTuner::slotChangeChannel(int channel)
{
  tune(channel);
}

void KVTVTuner::slotScanChannels()
{
  // The slot can be entered again from processEvents below; a second scan would clear the list the
  // first one is filling.
  if (m_scanning) return;
  m_list->clear();
  if (!m_range || !m_engine) return;
  // Whatever range the tuner reported, the scan covers 0 to 99.
  m_range[0] = kScanFirst;
  m_range[1] = kScanLast;

  m_scanning = true;
  m_stopScan = false;
  m_scan->setEnabled(false);
  // The held range may be read again while the scan lets events through.
  const int first = m_range[0], last = m_range[1];
  // Events handled during the scan may destroy the dialog. The pointer then turns null, and the
  // slot must return without touching a member.
  QPointer<KVTVTuner> alive(this);
  for (int channel = first; channel <= last && !m_stopScan; ++channel) {
    // The block carries the channel in and the answer out. It is passed by address, so whichever
    // block the pointer holds after the call is the one to free.
    int32_t* block = static_cast<int32_t*>(std::malloc(sizeof(int32_t)));
    if (!block) break;
    *block = channel;
    if (fg::succeeded(m_engine->get_Setting(2106, &block)) && *block > 0) {
      // Counted before the item is created, because its constructor adds it to the list. The first
      // column numbers the finds, not the channels: the fourth find reads "03", the eleventh "10".
      const int n = m_list->topLevelItemCount();
      auto* item = new QTreeWidgetItem(m_list);
      item->setText(0, n < 10 ? QLatin1Char('0') + QString::number(n) : QString::number(n));
      item->setText(1, QString::number(channel));
      std::free(block);
      // Let the list grow visibly; a close asked for meanwhile ends the scan
      // at the next channel.
      QCoreApplication::processEvents();
      if (!alive) return;
    } else {
      std::free(block);
    }
  }
  m_engine->put_Setting(1077, nullptr);
  // Has to be cleared before close(), or closeEvent would put the close off again.
  m_scanning = false;
  m_scan->setEnabled(true);
  if (m_closeAfterScan) close();
}

void KVTVTuner::closeEvent(QCloseEvent* event)
{
  if (m_scanning) {
    // The scan runs below this event: it ends first, then the dialog closes.
    m_stopScan = true;
    m_closeAfterScan = true;
    // An ignored close keeps the dialog alive, as deletion on close needs an accepted one.
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

void KVTVTuner::slotSelectChannel()
{
  QTreeWidgetItem* item = m_list->currentItem();
  if (!item) return;
  bool ok = false;
  // The second column holds the channel as text, so it is parsed back; text that is no number
  // tunes to 0.
  const int channel = item->text(1).toInt(&ok, 10);
  tune(ok ? channel : 0);
}

void KVTVTuner::slotChangeCountryCode()
{
  bool ok = false;
  // " 49 " gives 49; "abc" or an empty field gives 0, which is sent as well.
  const int code = m_country->text().trimmed().toInt(&ok, 10);
  m_countryCode = ok ? code : 0;
  if (m_engine) m_engine->put_Setting(1074, &m_countryCode);
}

void KVTVTuner::slotSelectTunerMode(int position)
{
  // The combo holds just the modes the tuner reported, so a position says nothing by itself and
  // the item's name is turned back into its bit.
  const QByteArray text = m_mode->itemText(position).toLatin1();
  int mode = 0;
  KVTunerModeFromName(text.constData(), kNameLength, &mode);
  m_tunerMode = mode;
  if (m_engine) m_engine->put_Setting(1073, &m_tunerMode);
  refreshChannel();
}

void KVTVTuner::slotSelectInputType(int id)
{
  m_inputType = id == 1 ? 0 : 1;
  // Index and type travel together, so the index read at the start is sent along unchanged.
  int32_t input[2] = {m_inputIndex, m_inputType};
  if (m_engine) m_engine->put_Setting(1071, input);
  refreshChannel();
}
