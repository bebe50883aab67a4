// The advanced MPEG settings dialog: a small form over the values of
// klmpegset::Advanced, modal, writing the block only on OK.
#include "klmpegsettings.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace klmpegset {

namespace {

// The range goes in before the value because QSpinBox holds a value to its current range, which is
// 0 to 99 at first: set the other way round, a bit rate of 1150000 would be cut to 99. A value
// outside lo..hi ends at the nearer bound.
QSpinBox* spin(QWidget* parent, const char* name, int lo, int hi, int value)
{
  auto* s = new QSpinBox(parent);
  s->setObjectName(QString::fromLatin1(name));
  s->setRange(lo, hi);
  s->setValue(value);
  return s;
}

// Returned empty; the caller adds the items before it selects one, since an index or item data can
// only be found once its item exists.
QComboBox* combo(QWidget* parent, const char* name)
{
  auto* c = new QComboBox(parent);
  c->setObjectName(QString::fromLatin1(name));
  return c;
}

// Pel aspect ratios of MPEG-1 (codes 1..14) and display aspect ratios of
// MPEG-2 (codes 1..4).
const char* const kMpeg1Aspects[] = {"1.0000 (square pixels)", "0.6735", "0.7031 (16:9, 625 lines)", "0.7615",
                                     "0.8055", "0.8437 (16:9, 525 lines)", "0.8935", "0.9157 (4:3, 625 lines)",
                                     "0.9815", "1.0255", "1.0695", "1.0950 (4:3, 525 lines)", "1.1575", "1.2015"};
// Both tables are indexed by aspect code less one, so code 3 reads "16:9" here. The order of
// entries follows the codes stored in the block, and the lengths must match what MaxAspect()
// returns, 14 and 4.
const char* const kMpeg2Aspects[] = {"Square pixels", "4:3", "16:9", "2.21:1"};

// The constructor fills the widgets from a copied Advanced, signal handlers keep dependent ranges
// in step while the user edits, and edited() collects the result. The block itself is out of reach
// here, so Cancel has nothing to undo.
class AdvancedWindow : public QDialog {
public:
  AdvancedWindow(QWidget* parent, const Advanced& a, bool withAudio) : QDialog(parent), values(a)
  {
    setObjectName(QStringLiteral("MpegAdvancedSettings"));
    setWindowTitle(QStringLiteral("Advanced MPEG settings"));
    setModal(true);
    auto* box = new QVBoxLayout(this);

    auto* video = new QGroupBox(QStringLiteral("Video"), this);
    auto* vf = new QFormLayout(video);
    const BitRateLimits r = VideoBitRates(a.type);
    bitRate = spin(video, "BitRate", r.minimum, r.maximum, a.bitRate);
    bitRate->setSuffix(QStringLiteral(" bit/s"));
    vf->addRow(QStringLiteral("Bit rate"), bitRate);
    rateControl = combo(video, "RateControl");
    rateControl->addItem(QStringLiteral("Constant"));
    rateControl->addItem(QStringLiteral("Variable"));
    rateControl->setCurrentIndex(a.variable ? 1 : 0);
    vf->addRow(QStringLiteral("Rate control"), rateControl);
    // The bit rate is the lower bound, so the maximum can't be set beneath it: a VCD at 1150000
    // offers 1150000 to 1151929.
    maxBitRate = spin(video, "MaxBitRate", a.bitRate, r.maximum, a.maxBitRate);
    maxBitRate->setSuffix(QStringLiteral(" bit/s"));
    // Disabled at a constant rate, but the value stays in the widget and edited() still reads it.
    maxBitRate->setEnabled(a.variable);
    vf->addRow(QStringLiteral("Maximum bit rate"), maxBitRate);
    gopLength = spin(video, "GopLength", 1, kMaxGopLength, a.gopLength);
    vf->addRow(QStringLiteral("GOP length"), gopLength);
    // An anchor distance can't exceed the GOP length: a GOP of 5 allows 1 to 5, a GOP of 12 allows
    // 1 to 8.
    anchorDistance = spin(video, "AnchorDistance", 1, std::min(a.gopLength, kMaxAnchorDistance), a.anchorDistance);
    vf->addRow(QStringLiteral("Anchor frame distance"), anchorDistance);
    aspect = combo(video, "Aspect");
    // Only the MPEG-1 types take 14 aspect codes, so the count also tells which table of names
    // applies.
    const bool mpeg1 = MaxAspect(a.type) == 14;
    for (int code = 1; code <= MaxAspect(a.type); ++code)
      aspect->addItem(QString::fromLatin1(mpeg1 ? kMpeg1Aspects[code - 1] : kMpeg2Aspects[code - 1]), code);
    aspect->setCurrentIndex(aspect->findData(a.aspect));
    vf->addRow(QStringLiteral("Aspect ratio"), aspect);
    box->addWidget(video);

    auto* audio = new QGroupBox(QStringLiteral("Audio"), this);
    auto* af = new QFormLayout(audio);
    audioMode = combo(audio, "AudioMode");
    // The position in this list is the stored mode number, so the items must stay in this order.
    for (const char* m : {"Stereo", "Joint stereo", "Dual channel", "Mono"}) audioMode->addItem(QString::fromLatin1(m));
    audioMode->setCurrentIndex(a.audioMode);
    af->addRow(QStringLiteral("Mode"), audioMode);
    audioRate = combo(audio, "AudioBitRate");
    // Disallowed rates are left out, so a position need not equal its index: a VCD gets one item,
    // at position 0, holding index 11. The index therefore travels as item data and is looked up
    // with findData().
    for (int32_t i = 1; i <= 14; ++i)
      if (AudioIndexAllowed(a.type, i)) audioRate->addItem(QStringLiteral("%1 kbit/s").arg(AudioKbps(i)), i);
    audioRate->setCurrentIndex(audioRate->findData(a.audioIndex));
    af->addRow(QStringLiteral("Bit rate"), audioRate);
    crc = new QCheckBox(QStringLiteral("Error protection (CRC)"), audio);
    crc->setObjectName(QStringLiteral("Crc"));
    crc->setChecked(a.crc);
    af->addRow(crc);
    box->addWidget(audio);

    auto* mux = new QGroupBox(QStringLiteral("Multiplexer"), this);
    auto* mf = new QFormLayout(mux);
    splitSize = spin(mux, "SplitSize", 0, kMaxSplitSize, a.splitSize);
    splitSize->setSuffix(QStringLiteral(" MB"));
    // Qt shows this text in place of the minimum, so 0 reads as "No split".
    splitSize->setSpecialValueText(QStringLiteral("No split"));
    mf->addRow(QStringLiteral("Split files at"), splitSize);
    box->addWidget(mux);
    // A video-only stream has neither sound nor a multiplexer.
    audio->setVisible(withAudio);
    // Hidden widgets keep the values they were given, so edited() returns the sound and
    // multiplexer settings as they came in.
    mux->setVisible(withAudio);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("Ok"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("Cancel"));
    box->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // Raising the minimum also lifts a lower value: with a maximum rate of 6000000, a bit rate of
    // 7000000 pulls it up to 7000000. Lowering the bit rate again does not bring it back down.
    // These connections come after the initial values are set, so filling the form does not
    // trigger them.
    connect(bitRate, &QSpinBox::valueChanged, this, [this](int v) { maxBitRate->setMinimum(v); });
    connect(rateControl, &QComboBox::currentIndexChanged, this, [this](int i) { maxBitRate->setEnabled(i == 1); });
    // Shortening the GOP from 12 to 2 cuts an anchor distance of 3 to 2.
    connect(gopLength, &QSpinBox::valueChanged, this,
            [this](int v) { anchorDistance->setMaximum(std::min(v, int(kMaxAnchorDistance))); });
  }

  // Starts from the values passed in because the type has no widget and must be carried through;
  // Store() needs it to choose its limits.
  Advanced edited() const
  {
    Advanced a = values;
    a.bitRate = bitRate->value();
    a.variable = rateControl->currentIndex() == 1;
    a.maxBitRate = maxBitRate->value();
    a.gopLength = gopLength->value();
    a.anchorDistance = anchorDistance->value();
    a.aspect = aspect->currentData().toInt();
    a.audioMode = audioMode->currentIndex();
    a.audioIndex = audioRate->currentData().toInt();
    a.crc = crc->isChecked();
    a.splitSize = splitSize->value();
    return a;
  }

private:
  Advanced values;
  // Each widget has a Qt parent inside this window and is deleted with it, so no destructor is
  // needed.
  QSpinBox *bitRate, *maxBitRate, *gopLength, *anchorDistance, *splitSize;
  QComboBox *rateControl, *aspect, *audioMode, *audioRate;
  QCheckBox* crc;
};

} // namespace

int AdvancedDialog(uint8_t* block, void* parent, int32_t dialogMode)
{
  if (!block) return kDialogRefused;
  const int32_t type = GetInt(block, kType);
  // Any standard other than 1 is tried as NTSC; Valid() then insists on 2, so a value such as 7 is
  // refused.
  const int32_t mode = GetInt(block, kStandard) == 1 ? kPal : kNtsc;
  if (!Valid(block, type, mode)) return kDialogRefused;
  QWidget* owner = parent ? static_cast<QWidget*>(parent) : QApplication::activeWindow();
  AdvancedWindow window(owner, Advanced::From(block), dialogMode == kDialogVideoAudio);
  if (window.exec() != QDialog::Accepted) return kDialogCancelled;
  // The block is first written here, after OK, and Store() clamps the values once more.
  window.edited().Store(block);
  return kDialogTaken;
}

} // namespace klmpegset
