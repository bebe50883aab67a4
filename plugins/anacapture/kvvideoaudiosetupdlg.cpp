/*
 * Shows what the capture devices offer and sends each choice on to the engine. Construction reads
 * the device's state into members and combos, then replays the stored positions through the slots
 * that serve the user. For video, the format list and the current standard yield candidate sizes
 * and rate records, these fill the combos, and the width, height, interval and colour space that
 * result are patched into the device's own format record. That chain makes the order matter:
 * standard before sizes, size before rates, and all of them before the format is put. The choices
 * are written out once, on close, on OK or at destruction.
 */
#include "kvvideoaudiosetupdlg.h"

#include "kvcapturesettings.h"
#include "kvtvtuner.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace kv;

namespace {

// Buffers for names add one to this for the terminating zero.
constexpr int kNameLength = 20;
// An input whose physicalType has this value enables the TV Tuner button.
constexpr long kPhysConnVideoTuner = 1;

// An int that a get hands out; false when it does not answer.
bool getInt(KVCaptureEngine* engine, int id, int* value)
{
  int32_t* p = nullptr;
  const bool ok = fg::succeeded(engine->get_Setting(id, &p)) && p;
  // Without an answer the caller's value stays as it was, so a member keeps its default:
  // m_currentInput, for example, stays 0.
  if (ok) *value = *p;
  std::free(p);
  return ok;
}

QFrame* line(QWidget* parent)
{
  auto* f = new QFrame(parent);
  f->setFrameShape(QFrame::HLine);
  f->setFrameShadow(QFrame::Raised);
  return f;
}

QGridLayout* grid(QWidget* frame)
{
  auto* g = new QGridLayout(frame);
  g->setContentsMargins(5, 5, 5, 5);
  g->setSpacing(2);
  return g;
}

// Runs one of the value-to-name functions on a zeroed buffer; a value it has no name for comes
// back as an empty string.
QString nameOf(int (*name)(char*, int, int), int value)
{
  char buffer[kNameLength + 1] = {};
  return name(buffer, sizeof buffer, value) ? QString::fromLatin1(buffer) : QString();
}

// The way back from nameOf: turns a combo's text into its value. The result starts at 0, which is
// what remains if the parser stores nothing.
int valueOf(int (*parse)(const char*, int, int*), const QString& text)
{
  const QByteArray latin = text.toLatin1();
  int value = 0;
  parse(latin.constData(), kNameLength, &value);
  return value;
}

} // namespace

KVVideoAudioSetupDlg::KVVideoAudioSetupDlg(QWidget* parent, KVCaptureEngine* engine, const QString& homeFolder)
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint),
      m_engine(engine), m_settingsPath(analogSettingsPath(homeFolder, kSetupSettingsFile))
{
  setObjectName(QStringLiteral("KVVideoAudioSetupDlg"));
  // A close deletes the dialog, so an instance on the stack, such as the one in
  // applyStoredChoices, must not be closed.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(tr("Video/Audio Setup"));

  auto* top = new QVBoxLayout(this);
  m_tabs = new QTabWidget(this);
  m_tabs->setUsesScrollButtons(false); // both tab names in full
  top->addWidget(m_tabs);

  auto* video = new QFrame(m_tabs);
  QGridLayout* vg = grid(video);
  vg->addWidget(new QLabel(tr("Video Input"), video), 0, 0);
  m_input = new QComboBox(video);
  vg->addWidget(m_input, 0, 1);
  m_tunerButton = new QPushButton(tr("TV Tuner"), video);
  m_tunerButton->setEnabled(false);
  vg->addWidget(m_tunerButton, 0, 2);
  vg->addWidget(new QLabel(tr("Video Standard"), video), 1, 0);
  m_standard = new QComboBox(video);
  vg->addWidget(m_standard, 1, 1);
  vg->addWidget(line(video), 2, 0, 1, 3);
  vg->addWidget(new QLabel(tr("Framerate"), video), 3, 0);
  m_framerate = new QComboBox(video);
  vg->addWidget(m_framerate, 3, 1);
  vg->addWidget(new QLabel(tr("Colorspace"), video), 4, 0);
  m_colorspace = new QComboBox(video);
  vg->addWidget(m_colorspace, 4, 1);
  vg->addWidget(new QLabel(tr("Framesize"), video), 5, 0);
  m_framesize = new QComboBox(video);
  vg->addWidget(m_framesize, 5, 1);
  m_tabs->addTab(video, tr("Video Capture Device"));

  auto* audio = new QFrame(m_tabs);
  QGridLayout* ag = grid(audio);
  ag->addWidget(new QLabel(tr("Audio Mixer Input"), audio), 0, 0);
  m_audioInput = new QComboBox(audio);
  ag->addWidget(m_audioInput, 0, 1);
  ag->addWidget(line(audio), 1, 0, 1, 2);
  ag->addWidget(new QLabel(tr("Audio Format"), audio), 2, 0);
  m_audioFormat = new QComboBox(audio);
  ag->addWidget(m_audioFormat, 2, 1);
  ag->setRowStretch(4, 1);
  m_tabs->addTab(audio, tr("Audio Capture Device"));

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  m_ok = buttons->button(QDialogButtonBox::Ok);
  top->addWidget(buttons);
  // accept() ends in done(), which saves the choices.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

  // The combos are filled after the layout first asks their size: each
  // follows what it holds, so the dialog opens wide enough for every item.
  for (QComboBox* c : {m_input, m_standard, m_framerate, m_colorspace, m_framesize, m_audioInput, m_audioFormat})
    c->setSizeAdjustPolicy(QComboBox::AdjustToContents);

  // activated fires for the user's choices, not for addItem or setCurrentIndex. The combos can
  // thus be filled without calling a slot, and code that wants a slot's effect has to call it
  // itself.
  connect(m_input, &QComboBox::activated, this, &KVVideoAudioSetupDlg::slotSelectVideoInput);
  connect(m_tunerButton, &QPushButton::clicked, this, &KVVideoAudioSetupDlg::slotOpenTVTuner);
  connect(m_standard, &QComboBox::activated, this, &KVVideoAudioSetupDlg::slotSelectVideoStandard);
  connect(m_framerate, &QComboBox::activated, this, &KVVideoAudioSetupDlg::slotSelectFramerate);
  connect(m_framesize, &QComboBox::activated, this, &KVVideoAudioSetupDlg::slotSelectFramesize);
  connect(m_colorspace, &QComboBox::activated, this, &KVVideoAudioSetupDlg::slotSelectColorspace);
  connect(m_audioInput, &QComboBox::activated, this, &KVVideoAudioSetupDlg::slotSelectAudioInput);
  connect(m_audioFormat, &QComboBox::activated, this, &KVVideoAudioSetupDlg::slotSelectAudioFormat);

  // The order counts: readFormats builds its sizes for the standard that readStandards found, and
  // the stored positions can be checked only against filled combos. Without an engine the combos
  // stay empty.
  if (m_engine) {
    readVideoInputs();
    readStandards();
    readFormats();
    readAudio();
    applyStoredSettings();
  }
}

KVVideoAudioSetupDlg::~KVVideoAudioSetupDlg()
{
  // Gone without being closed (with its parent): nobody to tell.
  if (!m_saved && !writeSettings())
    qWarning("The video/audio settings could not be saved to %s", qPrintable(m_settingsPath));
  // The input lists are single blocks for free(); the format lists have release functions of their
  // own.
  std::free(m_inputs);
  KVFreeVideoFormatList(m_formats);
  std::free(m_audioInputs);
  KVFreeAudioFormatList(m_audioFormats);
}

// --- reading the device's state ------------------------------------------------------------

void KVVideoAudioSetupDlg::readVideoInputs()
{
  // A failed get may still have left a block, so it is freed. The null pointer afterwards tells
  // slotSelectVideoInput that no list is held.
  if (fg::failed(m_engine->get_Setting(2020, &m_inputs)) || !m_inputs) {
    std::free(m_inputs);
    m_inputs = nullptr;
    return;
  }
  // The reported count is held to the size of the entries array; a negative one becomes 0.
  const int count = std::clamp(m_inputs->count, 0, int(std::size(m_inputs->entries)));
  if (count == 0) return;
  // A name may fill its field without a terminating zero, so its length is bounded by the field's
  // size.
  for (int i = 0; i < count; ++i)
    m_input->addItem(QString::fromLatin1(m_inputs->entries[i].name,
                                         int(strnlen(m_inputs->entries[i].name, sizeof m_inputs->entries[i].name))));
  // With no answer or a position outside the list, the combo stays on its first item and the tuner
  // button stays disabled.
  if (getInt(m_engine, 2021, &m_currentInput) && m_currentInput >= 0 && m_currentInput < count) {
    m_input->setCurrentIndex(m_currentInput);
    m_tunerButton->setEnabled(m_inputs->entries[m_currentInput].physicalType == kPhysConnVideoTuner);
  }
}

void KVVideoAudioSetupDlg::readStandards()
{
  if (!getInt(m_engine, 2051, &m_availableStandards)) return;
  if (m_availableStandards > 0) {
    // The value is a mask of standards; each offered bit that is set in it becomes one item, in
    // the order of kOfferedStandards.
    for (int bit : kOfferedStandards)
      if (m_availableStandards & bit) m_standard->addItem(nameOf(KVVideoStandardName, bit));
  }
  // A device that does not say its standard (or names one not offered)
  // shows none rather than the first of the list.
  int at = -1;
  if (getInt(m_engine, 2052, &m_currentStandard))
    at = m_standard->findText(nameOf(KVVideoStandardName, m_currentStandard));
  m_standard->setCurrentIndex(at);
}

void KVVideoAudioSetupDlg::readFormats()
{
  // First the format the device has now: its colour space, size and frame interval become the
  // choice that the combos try to match.
  KVMediaTypeRecord* current = nullptr;
  if (fg::succeeded(m_engine->get_Setting(2031, &current)) && current) {
    m_colorspaceIndex = current->subtype;
    if (current->formatType == 1) {
      // This kind of format has no size or rate to choose: its subtype is the one item shown, and
      // the size lists below are not built.
      m_dv = true;
      m_colorspace->addItem(nameOf(KVSubtypeName, current->subtype));
    } else if (current->formatType == 2 && current->formatSize >= sizeof(fg::VideoInfoHeader)) {
      fg::VideoInfoHeader vih;
      // The size test keeps the copy inside the format block, and copying to a local header asks
      // no alignment of that block.
      std::memcpy(&vih, current->format, sizeof vih);
      m_width = vih.bmiHeader.biWidth;
      m_height = vih.bmiHeader.biHeight;
      m_interval = vih.AvgTimePerFrame;
    } else if (current->formatType == 3 && current->formatSize >= sizeof(fg::VideoInfoHeader2)) {
      fg::VideoInfoHeader2 vih;
      std::memcpy(&vih, current->format, sizeof vih);
      m_width = vih.bmiHeader.biWidth;
      m_height = vih.bmiHeader.biHeight;
      m_interval = vih.AvgTimePerFrame;
    }
  }
  KVFreeMediaTypeRecord(current);

  // The list stays held after this method, because slotSelectVideoStandard builds its sizes from
  // it again.
  if (fg::failed(m_engine->get_Setting(2030, &m_formats)) || !m_formats) {
    KVFreeVideoFormatList(m_formats);
    m_formats = nullptr;
    return;
  }
  if (m_formats->count <= 0 || m_dv) return;
  // Kept for comparison, since fillColorspaceAndSizes overwrites the members with what the combos
  // show. If the device reports 704x576 and the item shown is 720x576, m_width turns from 704 to
  // 720 and the format is put to the device.
  const int width = m_width, height = m_height, colorspace = m_colorspaceIndex;
  const int64_t interval = m_interval;
  if (fg::failed(buildSizeCandidates()) || fg::failed(fillColorspaceAndSizes())) return;
  // The device's format is not among those offered: it gets the one shown.
  if (width != m_width || height != m_height || colorspace != m_colorspaceIndex || interval != m_interval)
    applyFormat();
}

void KVVideoAudioSetupDlg::readAudio()
{
  // A missing input list does not end the method: the audio formats are read regardless.
  if (fg::failed(m_engine->get_Setting(2203, &m_audioInputs)) || !m_audioInputs) {
    std::free(m_audioInputs);
    m_audioInputs = nullptr;
  }
  getInt(m_engine, 2204, &m_audioInputIndex);
  if (m_audioInputs && m_audioInputs->count > 0) {
    // Never reads beyond the entries array, whatever count is reported.
    const int count = std::min(m_audioInputs->count, int(std::size(m_audioInputs->entries)));
    for (int i = 0; i < count; ++i) {
      const char* name = m_audioInputs->entries[i].name;
      m_audioInput->addItem(QString::fromLatin1(name, int(strnlen(name, sizeof m_audioInputs->entries[i].name))));
    }
    if (m_audioInputIndex >= 0 && m_audioInputIndex < count) m_audioInput->setCurrentIndex(m_audioInputIndex);
  }

  if (fg::failed(m_engine->get_Setting(2201, &m_audioFormats)) || !m_audioFormats) {
    KVFreeAudioFormatList(m_audioFormats);
    m_audioFormats = nullptr;
    return;
  }
  if (m_audioFormats->count <= 0) return;
  uint8_t* current = nullptr;
  const bool haveCurrent = fg::succeeded(m_engine->get_Setting(2202, &current)) && current;
  // Copies the full 20 bytes of m_currentAudioFormat, so the block handed out must be at least
  // that long.
  if (haveCurrent) std::memcpy(m_currentAudioFormat, current, sizeof m_currentAudioFormat);
  std::free(current);

  for (const QString& text : KVAudioFormatTexts(m_audioFormats)) m_audioFormat->addItem(text);
  if (!haveCurrent) return;
  // The current format is looked for by its shape, not byte by byte. The match is then found in
  // the combo by its text, because a combo position need not equal a position in m_audioFormats.
  const KVAudioShape want = KVAudioShapeOf(m_currentAudioFormat, sizeof m_currentAudioFormat);
  const int count = std::min(m_audioFormats->count, kFormatListRoom);
  for (int i = 0; i < count; ++i) {
    if (KVAudioShapeOf(m_audioFormats->entries[i].mediaType) == want) {
      const int at = m_audioFormat->findText(KVAudioFormatText(m_audioFormats->entries[i].mediaType));
      if (at >= 0) m_audioFormat->setCurrentIndex(at);
      // The first entry of the same shape decides, even if its text is not in the combo.
      break;
    }
  }
}

// --- the settings file -----------------------------------------------------------------------

void KVVideoAudioSetupDlg::applyStoredSettings()
{
  const KVSetupSettingsRead stored = readSetupSettings(m_settingsPath);
  // A stored position beyond the list as it is now leaves its combo and
  // setting alone.
  const auto apply = [this](const std::optional<int>& value, QComboBox* combo, void (KVVideoAudioSetupDlg::*slot)(int)) {
    // A missing value, a negative one or, say, position 5 in a combo of 4 items is skipped.
    if (!value || *value < 0 || *value >= combo->count()) return;
    combo->setCurrentIndex(*value);
    // setCurrentIndex does not emit activated, so the slot is called directly to pass the choice
    // on to the engine.
    if (slot) (this->*slot)(*value);
  };
  // The standard comes before colour space and frame size because its slot refills those combos;
  // their stored positions are then checked against the new items.
  apply(stored.videoInput, m_input, &KVVideoAudioSetupDlg::slotSelectVideoInput);
  apply(stored.videoStandard, m_standard, &KVVideoAudioSetupDlg::slotSelectVideoStandard);
  apply(stored.framerate, m_framerate, &KVVideoAudioSetupDlg::slotSelectFramerate);
  apply(stored.colorspace, m_colorspace, &KVVideoAudioSetupDlg::slotSelectColorspace);
  apply(stored.framesize, m_framesize, &KVVideoAudioSetupDlg::slotSelectFramesize);
  apply(stored.audioInput, m_audioInput, &KVVideoAudioSetupDlg::slotSelectAudioInput);
  apply(stored.audioFormat, m_audioFormat, nullptr);
}

void KVVideoAudioSetupDlg::applyStoredChoices(KVCaptureEngine* engine, const QString& homeFolder)
{
  // Without this test, building the dialog could still put a format to the device, through
  // readFormats.
  if (!engine || !QFileInfo::exists(analogSettingsPath(homeFolder, kSetupSettingsFile))) return;
  // The constructor does all the work; the dialog is never shown and goes at the end of this
  // function.
  KVVideoAudioSetupDlg dialog(nullptr, engine, homeFolder);
  dialog.m_saved = true; // the file stays as it was read
}

void KVVideoAudioSetupDlg::saveAndReport()
{
  if (m_saved) return;
  // Set before writing, so the file is tried once and a failure is reported once.
  // QDialog::closeEvent rejects a visible dialog, which leads through done() back to here.
  m_saved = true;
  if (!writeSettings())
    QMessageBox::warning(this, windowTitle(),
                         tr("The settings could not be saved to \"%1\".").arg(QDir::toNativeSeparators(m_settingsPath)));
}

void KVVideoAudioSetupDlg::closeEvent(QCloseEvent* event)
{
  saveAndReport();
  QDialog::closeEvent(event);
}

void KVVideoAudioSetupDlg::done(int result)
{
  // OK and Escape come this way without a close event first, so saving in closeEvent alone would
  // miss them.
  saveAndReport();
  QDialog::done(result);
}

bool KVVideoAudioSetupDlg::writeSettings()
{
  KVSetupSettings s;
  // Both inputs come from members and the rest from combo positions. A combo with nothing selected
  // gives -1, which applyStoredSettings skips when it is read back. Positions mean something only
  // against the same lists, hence the range check there.
  s.videoInput = m_currentInput;
  s.videoStandard = m_standard->currentIndex();
  s.framerate = m_framerate->currentIndex();
  s.colorspace = m_colorspace->currentIndex();
  s.framesize = m_framesize->currentIndex();
  s.audioInput = m_audioInputIndex;
  s.audioFormat = m_audioFormat->currentIndex();
  return writeSetupSettings(m_settingsPath, s);
}

// --- the formats -----------------------------------------------------------------------------

fg::HRESULT KVVideoAudioSetupDlg::buildSizeCandidates()
{
  if (!m_formats) return fg::E_INVALIDARG;
  KVCaptureEngine* engine = m_engine;
  // Fills m_sizes and m_rates for the current standard. The callback lets the builder ask the
  // engine for the frame rates of a record that it passes in.
  return KVBuildSizeCandidates(m_formats, m_currentStandard,
                               [engine](KVFrameRateList* record) { return engine->get_Setting(2043, &record); },
                               &m_sizes, &m_rates);
}

fg::HRESULT KVVideoAudioSetupDlg::fillColorspaceAndSizes()
{
  // slotSelectVideoStandard takes this failure as a sign that nothing fits and empties the combos.
  if (m_sizes.empty() || m_rates.empty()) return fg::E_INVALIDARG;
  // The present colour space and size go in as the wish; the items come back with the positions to
  // show.
  const KVSizeItems items = KVColorspaceAndSizeItems(m_sizes, m_colorspaceIndex, m_width, m_height);
  m_colorspace->clear();
  m_framesize->clear();
  for (const QString& name : items.colorspaces) m_colorspace->addItem(name);
  // Kept in the same order as the frame-size combo, so one position serves both;
  // slotSelectFramesize relies on that.
  m_sizeItems = items.sizes;
  for (const KVFrameSize& size : m_sizeItems) m_framesize->addItem(KVFrameSizeText(size.width, size.height));
  m_colorspace->setCurrentIndex(items.colorspaceAt);
  m_framesize->setCurrentIndex(items.sizeAt);
  // What the combos show is what the device is given: a size or colour
  // space that the list does not offer (a standard chosen whose family has
  // other sizes) gives way to the item shown, whose rates then fill the
  // frame-rate combo.
  if (!items.colorspaces.empty())
    m_colorspaceIndex = valueOf(KVSubtypeFromName, items.colorspaces[size_t(items.colorspaceAt)]);
  if (!m_sizeItems.empty()) {
    m_width = m_sizeItems[size_t(items.sizeAt)].width;
    m_height = m_sizeItems[size_t(items.sizeAt)].height;
  }
  // Must come last, as the rates are looked up by the width and height just settled.
  return fillFramerates();
}

fg::HRESULT KVVideoAudioSetupDlg::fillFramerates()
{
  if (m_rates.empty()) return fg::E_INVALIDARG;
  m_framerate->clear();
  // -1 means that no rate record fits the size; followStandardRate and slotSelectFramerate then do
  // nothing.
  m_rateRecord = -1;
  for (size_t i = 0; i < m_rates.size(); ++i) {
    if (m_rates[i].width == m_width && m_rates[i].height == m_height) {
      m_rateRecord = int(i);
      break;
    }
  }
  // No record for this size is not an error: the combo stays empty and m_interval keeps its value.
  if (m_rateRecord < 0) return fg::S_OK;
  const KVFrameRateList& r = m_rates[size_t(m_rateRecord)];
  int selected = 0;
  for (int i = 0; i < std::clamp(r.count, 0, kFrameRateRoom); ++i) {
    m_framerate->addItem(KVFrameRateText(r.rates[i]));
  }
  // Keeps the present interval if this size offers it, otherwise takes the first rate. With rates
  // 333667 and 400000, an interval of 400000 selects position 1; an interval of 500000 selects
  // position 0 and becomes 333667.
  for (int i = 0; i < std::clamp(r.count, 0, kFrameRateRoom); ++i) {
    if (r.rates[i] == m_interval) {
      selected = i;
      break;
    }
  }
  m_framerate->setCurrentIndex(selected);
  // With a count of 0 there is no rate to take, and the interval stays.
  if (r.count > 0) m_interval = r.rates[selected];
  return fg::S_OK;
}

void KVVideoAudioSetupDlg::applyFormat()
{
  // Starts from the format the device has now and changes just the chosen fields, so the rest of
  // the record goes back as it came.
  KVMediaTypeRecord* record = nullptr;
  if (fg::failed(m_engine->get_Setting(2031, &record)) || !record) {
    KVFreeMediaTypeRecord(record);
    return;
  }
  // Set whatever the format type, while size and interval need one of the two header layouts
  // below.
  record->subtype = m_colorspaceIndex;
  if (record->formatType == 2 && record->format && record->formatSize >= sizeof(fg::VideoInfoHeader)) {
    fg::VideoInfoHeader vih;
    std::memcpy(&vih, record->format, sizeof vih);
    // The old rectangles belong to the former frame size, so they are emptied.
    vih.rcSource = vih.rcTarget = fg::Rect{}; // the two rectangles and the bit rate
    vih.dwBitRate = 0;
    vih.AvgTimePerFrame = m_interval;
    vih.bmiHeader.biWidth = m_width;
    vih.bmiHeader.biHeight = m_height;
    std::memcpy(record->format, &vih, sizeof vih);
  } else if (record->formatType == 3 && record->format && record->formatSize >= sizeof(fg::VideoInfoHeader2)) {
    fg::VideoInfoHeader2 vih;
    std::memcpy(&vih, record->format, sizeof vih);
    vih.rcSource = vih.rcTarget = fg::Rect{}; // the two rectangles
    vih.AvgTimePerFrame = m_interval;
    vih.bmiHeader.biWidth = m_width;
    vih.bmiHeader.biHeight = m_height;
    std::memcpy(record->format, &vih, sizeof vih);
  }
  // The result is not looked at: the members and combos keep the choice even if the engine refuses
  // it.
  m_engine->put_Setting(1021, record);
  KVFreeMediaTypeRecord(record);
}

// --- the slots -------------------------------------------------------------------------------

void KVVideoAudioSetupDlg::slotSelectVideoInput(int index)
{
  if (!m_engine) return;
  m_currentInput = index;
  // If the engine refuses the input, the tuner button stays as it was.
  if (fg::failed(m_engine->put_Setting(1020, &m_currentInput))) return;
  // The index is checked again because the slot is public and m_inputs may be null.
  const bool tuner = m_inputs && index >= 0 && index < std::min(m_inputs->count, int(std::size(m_inputs->entries))) &&
                     m_inputs->entries[index].physicalType == kPhysConnVideoTuner;
  m_tunerButton->setEnabled(tuner);
}

void KVVideoAudioSetupDlg::slotSelectVideoStandard(int position)
{
  if (!m_engine) return;
  // followStandardRate needs the old standard to tell whether the rate came from it, so it is kept
  // before the member changes.
  const int previous = m_currentStandard;
  m_currentStandard = valueOf(KVVideoStandardFromName, m_standard->itemText(position));
  if (fg::succeeded(m_engine->put_Setting(1040, &m_currentStandard))) {
    // If the candidates cannot be built, the combos keep their items.
    if (fg::succeeded(buildSizeCandidates())) {
      if (fg::failed(fillColorspaceAndSizes())) {
        // No size of the new standard fits: nothing left to offer.
        m_colorspace->clear();
        m_framesize->clear();
        m_framerate->clear();
        m_sizeItems.clear();
        m_rateRecord = -1;
      } else {
        // Comes after the refill, since it works on the rate record found there and on the
        // interval chosen from it.
        followStandardRate(previous);
      }
    }
  }
  // Reached on every path past the engine test, also when the standard was refused, so the device
  // is given the members as they now stand.
  applyFormat();
}

// A device that offers every common rate for a size offers the old
// standard's too: the rate chosen under it gives way to the new one's.
void KVVideoAudioSetupDlg::followStandardRate(int previousStandard)
{
  if (m_rateRecord < 0) return;
  const KVFrameRateList& r = m_rates[size_t(m_rateRecord)];
  // The same rate back means there is nothing to follow. If the interval is 400000 and 333667
  // comes back, the loop looks for 333667 in the record and moves both m_interval and the combo to
  // it.
  const int64_t rate = KVRateForStandard(m_interval, previousStandard, m_currentStandard, r);
  if (rate == m_interval) return;
  for (int i = 0; i < std::clamp(r.count, 0, kFrameRateRoom); ++i) {
    // A rate that the record does not hold ends the loop without a match, and the old choice
    // stands. Putting the format is left to the caller.
    if (r.rates[i] != rate) continue;
    m_interval = rate;
    m_framerate->setCurrentIndex(i);
    return;
  }
}

void KVVideoAudioSetupDlg::slotSelectFramerate(int position)
{
  if (!m_engine || m_rateRecord < 0) return;
  const KVFrameRateList& r = m_rates[size_t(m_rateRecord)];
  // The bound is the one fillFramerates used to add the items, so a combo position is also a
  // position in r.rates.
  if (position < 0 || position >= std::clamp(r.count, 0, kFrameRateRoom)) return;
  m_interval = r.rates[position];
  applyFormat();
}

void KVVideoAudioSetupDlg::slotSelectFramesize(int position)
{
  if (!m_engine || position < 0 || position >= int(m_sizeItems.size())) return;
  m_width = m_sizeItems[size_t(position)].width;
  m_height = m_sizeItems[size_t(position)].height;
  // Before applyFormat, because the new size may not offer the present interval and fillFramerates
  // then replaces it.
  fillFramerates();
  applyFormat();
}

void KVVideoAudioSetupDlg::slotSelectColorspace(int position)
{
  if (!m_engine) return;
  // Goes by the item's text, as the combo lists just the colour spaces on offer and its positions
  // are not subtype indexes.
  m_colorspaceIndex = valueOf(KVSubtypeFromName, m_colorspace->itemText(position));
  applyFormat();
}

void KVVideoAudioSetupDlg::slotSelectAudioInput(int index)
{
  if (!m_engine) return;
  // readAudio adds the inputs in list order, so the combo position is the input's index.
  m_audioInputIndex = index;
  m_engine->put_Setting(1100, &m_audioInputIndex);
}

void KVVideoAudioSetupDlg::slotSelectAudioFormat(int position)
{
  if (!m_engine || !m_audioFormats) return;
  // Several entries may share one text; the first of them is taken. A negative result means that
  // no entry has it.
  const int index = KVFirstAudioFormatWithText(m_audioFormats, m_audioFormat->itemText(position));
  if (index < 0) return;
  const KVMediaTypeRecord& format = m_audioFormats->entries[index].mediaType;
  if (!format.format) return;
  // Cleared first, so a shorter format leaves zeros behind it: 16 bytes are followed by 4 zeros,
  // while of 40 bytes the first 20 are taken.
  std::memset(m_currentAudioFormat, 0, sizeof m_currentAudioFormat);
  std::memcpy(m_currentAudioFormat, format.format, std::min<size_t>(format.formatSize, sizeof m_currentAudioFormat));
  m_engine->put_Setting(1110, m_currentAudioFormat);
}

void KVVideoAudioSetupDlg::slotOpenTVTuner()
{
  // Created without a parent, so it stays open when this dialog closes, and it deletes itself on
  // its own close. The connection below has the tuner as its context and ends with it, so the
  // lambda cannot delete it a second time.
  auto* tuner = new KVTVTuner(nullptr, m_engine);
  tuner->setFixedHeight(height());
  // Stands to the right of this dialog with a small gap: at x 100 and width 400 it opens at x 507.
  tuner->move(x() + width() - 1 + 8, y());
  // The tuner outlives this dialog but not the capture window, whose
  // engine it works.
  if (QWidget* window = parentWidget())
    connect(window, &QObject::destroyed, tuner, [tuner] { delete tuner; });
  tuner->show();
}
