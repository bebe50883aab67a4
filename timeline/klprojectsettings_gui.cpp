/*
 * Lets the user edit the frame and sound values of a KLOutputPreset, on a page that can be
 * embedded or in a modal dialog for a timeline. setSettings() or a menu preset fills the widgets;
 * apply() gathers them into a KLVAInput, which KLVAApply checks and stores in the record. couple()
 * keeps the pixel aspect tied to the size and the image aspect. On OK the dialog stores the page
 * into the timeline's own settings first, passes the new values on to the volume meter, project,
 * timeline and preview, and last writes them under DefaultTimelineParams.
 */
#include "klprojectsettings_gui.h"

#include "klvapresets.h"
#include "kvstory_gui.h"
#include "kvstorydlg_gui.h"

#include "shell/klasker.h"
#include "shell/klicons.h"
#include "core/klcore.h"
#include "core/kloutputpreset.h"
#include "core/klproject.h"
#include "core/klshell.h"
#include "widgets/kvvolumeindicator_gui.h"
#include "player/trpreviewwindow_gui.h"
#include "widgets/klnumber_gui.h"
#include "widgets/kltimestyle_gui.h"

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>

namespace {

// The text is looked up in the translation context of KLVASettings, so strings passed here belong
// in that context.
QLabel* label(QWidget* parent, const char* name, const char* text, Qt::Alignment align = Qt::AlignRight)
{
  auto* l = new QLabel(KLVASettings::tr(text), parent);
  l->setObjectName(QLatin1String(name));
  l->setAlignment(align | Qt::AlignVCenter);
  return l;
}

QComboBox* combo(QWidget* parent, const char* name, int minWidth, const QStringList& items)
{
  auto* c = new QComboBox(parent);
  c->setObjectName(QLatin1String(name));
  c->setMinimumWidth(minWidth);
  c->addItems(items);
  return c;
}

QGridLayout* grid(QWidget* group)
{
  auto* g = new QGridLayout(group);
  g->setSpacing(8);
  g->setContentsMargins(16, 16, 16, 16);
  return g;
}

void setNumber(KLNumber* field, double v) { field->setValue(&v, nullptr, nullptr, nullptr); }

} // namespace

// A nonzero ext adds the step, digits and fields rows. Without it stepField, digitsField,
// fieldsButton and their labels stay null, so code that touches them must test extended first.
KLVASettings::KLVASettings(QWidget* parent, int ext) : QWidget(parent), extended(ext)
{
  auto* box = new QHBoxLayout(this);
  box->setSpacing(8);
  box->setContentsMargins(0, 0, 0, 0);

  videoGroup = new QGroupBox(tr("Video"), this);
  videoGroup->setObjectName(QStringLiteral("groupVideo"));
  QGridLayout* vg = grid(videoGroup);

  presetButton = new QPushButton(tr("Custom Settings"), videoGroup);
  presetButton->setObjectName(QStringLiteral("buttonSelectPreset"));
  presetMenu = new QMenu(presetButton);
  QMenu* menu = presetMenu;
  // The preset table ends at an entry with an empty name, and the first character of a name steers
  // the menu: '-' is a separator, '>' opens a submenu titled with the rest of the name, '<' goes
  // back to the top menu. A '>' entry hangs its submenu on presetMenu whatever menu is current, so
  // submenus do not nest.
  for (int i = 0; KLVAPresets[i].name[0]; ++i) {
    const char* name = KLVAPresets[i].name;
    if (name[0] == '-') {
      menu->addSeparator();
    } else if (name[0] == '>') {
      menu = presetMenu->addMenu(tr(name + 1));
      menu->menuAction()->setData(i);
    } else if (name[0] == '<') {
      menu = presetMenu;
    } else {
      QAction* a = menu->addAction(tr(name));
      a->setData(i);
      // i is captured by value because the loop variable is gone when the action fires. It is the
      // index in KLVAPresets, markers included, which customselected() expects.
      connect(a, &QAction::triggered, this, [this, i] { customselected(i); });
    }
  }
  presetButton->setMenu(presetMenu);
  vg->addWidget(presetButton, 0, 1, Qt::AlignLeft);

  const double zero = 0, maxSize = 32768;
  resolutionLabel = label(videoGroup, "labelResolution", "Resolution (W x H)");
  vg->addWidget(resolutionLabel, 1, 0);
  auto* sizeFrame = new QWidget(videoGroup);
  auto* sizeRow = new QHBoxLayout(sizeFrame);
  sizeRow->setSpacing(6);
  sizeRow->setContentsMargins(0, 0, 0, 0);
  widthField = new KLNumber(sizeFrame, 720, &zero, &maxSize, 0, 8);
  xLabel = label(sizeFrame, "labelX", "X", Qt::AlignHCenter);
  heightField = new KLNumber(sizeFrame, 576, &zero, &maxSize, 0, 8);
  sizeRow->addWidget(widthField);
  sizeRow->addWidget(xLabel);
  sizeRow->addWidget(heightField);
  sizeRow->addStretch();
  vg->addWidget(sizeFrame, 1, 1);

  frameRateLabel = label(videoGroup, "labelTimebase", "Frame rate");
  vg->addWidget(frameRateLabel, 2, 0);
  auto* rateFrame = new QWidget(videoGroup);
  auto* rateRow = new QHBoxLayout(rateFrame);
  rateRow->setSpacing(4);
  rateRow->setContentsMargins(0, 0, 0, 0);
  frameRateCombo = combo(rateFrame, "comboTimebase", 64, {"5", "12.5", "15", "23.976", "24", "25", "29.97", "30", "50", "59.94", "60"});
  frameRateCombo->setEditable(true);
  fpsLabel = label(rateFrame, "labelFps", "frames / second", Qt::AlignLeft);
  rateRow->addWidget(frameRateCombo);
  rateRow->addWidget(fpsLabel);
  rateRow->addStretch();
  vg->addWidget(rateFrame, 2, 1);

  const double aspectMin = 0.1, aspectMax = 3.0;
  aspectLabel = label(videoGroup, "labelAspect", "Pixel Aspect Ratio");
  vg->addWidget(aspectLabel, 3, 0);
  pixelAspectField = new KLNumber(videoGroup, 1.0, &aspectMin, &aspectMax, 1, 4);
  vg->addWidget(pixelAspectField, 3, 1, Qt::AlignLeft);

  imAspectLabel = label(videoGroup, "labelImAspect", "Image Aspect Ratio");
  vg->addWidget(imAspectLabel, 4, 0);
  // The order of the items matters: couple() and the KLVA functions work with these indexes, where
  // 0 leaves the pixel aspect free and 1 to 3 fix it.
  imAspectCombo =
      combo(videoGroup, "comboImAspect", 48, {tr("Don't care"), tr("4:3"), tr("14:9"), tr("16:9 (widescreen)")});
  vg->addWidget(imAspectCombo, 4, 1, Qt::AlignLeft);

  if (extended) {
    const double stepMin = -1000, stepMax = 1000, digitsMin = 1, digitsMax = 16;
    stepLabel = label(videoGroup, "labelSteps", "Frame Step");
    vg->addWidget(stepLabel, 5, 0);
    stepField = new KLNumber(videoGroup, 1, &stepMin, &stepMax, 0, 8);
    vg->addWidget(stepField, 5, 1, Qt::AlignLeft);
    digitsLabel = label(videoGroup, "labelDigits", "Digits in filename");
    vg->addWidget(digitsLabel, 6, 0);
    digitsField = new KLNumber(videoGroup, 1, &digitsMin, &digitsMax, 0, 8);
    vg->addWidget(digitsField, 6, 1, Qt::AlignLeft);
    fieldsLabel = label(videoGroup, "labelFields", "Fields");
    vg->addWidget(fieldsLabel, 7, 0);
    fieldsButton = new KLFieldStyleButton(videoGroup, 0x7);
    fieldsButton->setFixedHeight(22);
    vg->addWidget(fieldsButton, 7, 1, Qt::AlignLeft);
  }
  box->addWidget(videoGroup);

  audioGroup = new QGroupBox(tr("Audio"), this);
  audioGroup->setObjectName(QStringLiteral("groupAudio"));
  QGridLayout* ag = grid(audioGroup);
  rateLabel = label(audioGroup, "labelRate", "Rate");
  rateCombo = combo(audioGroup, "comboRate", 64,
                    {"8000 Hz", "11025 Hz", "22050 Hz", "32000 Hz", "44100 Hz", "48000 Hz"});
  rateCombo->setCurrentText(QStringLiteral("44100 Hz"));
  channelsLabel = label(audioGroup, "labelChannels", "Channels");
  channelsCombo = combo(audioGroup, "comboChannels", 32, {"1", "2", "3", "4", "5", "6"});
  channelsCombo->setCurrentText(QStringLiteral("2"));
  bitsLabel = label(audioGroup, "labelBits", "Bits / Sample");
  bitsCombo = combo(audioGroup, "comboBits", 48, {"8", "16"});
  bitsCombo->setCurrentText(QStringLiteral("16"));
  ag->addWidget(rateLabel, 0, 0);
  ag->addWidget(rateCombo, 0, 1);
  ag->addWidget(channelsLabel, 1, 0);
  ag->addWidget(channelsCombo, 1, 1);
  ag->addWidget(bitsLabel, 2, 0);
  ag->addWidget(bitsCombo, 2, 1);
  ag->setRowStretch(3, 1);
  box->addWidget(audioGroup);

  // activated is sent for a choice by the user, not for setCurrentIndex(), so code that changes
  // this combo has to call couple() itself, as setImageAspect() does.
  connect(imAspectCombo, &QComboBox::activated, this, &KLVASettings::imageAspectChanged);
  connect(widthField, &KLNumber::valueChanged, this, &KLVASettings::widthChanged);
  connect(heightField, &KLNumber::valueChanged, this, &KLVASettings::heightChanged);
}

void KLVASettings::setReadOnly(bool) {}

void KLVASettings::setPixelAspect(double value) { setNumber(pixelAspectField, value); }

// A fixed image aspect makes the pixel aspect a computed value, shown
// without the look of an entry.
void KLVASettings::couple()
{
  const int w = int(widthField->value);
  const int h = int(heightField->value);
  // Without a positive size there is no ratio to compute from, so the aspect and the look of its
  // field stay as they were.
  if (w <= 0 || h <= 0) return;
  const int item = imAspectCombo->currentIndex();
  const bool free = item < 1 || item > 3;
  // The field shows four decimals at most; a computed value is rounded to
  // them, as the entry itself would cut 0.88888 to 0.8888.
  if (!free) setPixelAspect(std::round(KLVAPixelAspect(w, h, item, pixelAspectField->value) * 1e4) / 1e4);
  // Both states are set on each pass, so going back to a free aspect gives the entry its frame,
  // its buttons and its editing back.
  pixelAspectField->lineEdit->setReadOnly(!free);
  pixelAspectField->setFrameShape(free ? QFrame::StyledPanel : QFrame::NoFrame);
  pixelAspectField->upButton->setVisible(free);
  pixelAspectField->downButton->setVisible(free);
}

void KLVASettings::imageAspectChanged(int item)
{
  couple();
  if (item == 0) pixelAspectField->lineEdit->setFocus();
}

void KLVASettings::widthChanged(double) { couple(); }
void KLVASettings::heightChanged(double) { couple(); }

void KLVASettings::setImageAspect(double imageAspect)
{
  imAspectCombo->setCurrentIndex(KLVAImageAspectItem(imageAspect));
  couple();
}

// Loads a preset into the widgets alone; no record changes until apply(). The size comes first, as
// its change signals may run couple() with the old image aspect. The preset's pixel aspect then
// overwrites that result, and setImageAspect() goes last to decide whether it stands or is
// computed.
void KLVASettings::customselected(int index)
{
  if (index < 0 || index >= KLVAPresetCount) return;
  const KLVAPreset& p = KLVAPresets[index];
  if (!p.width) return; // a menu marker
  setNumber(widthField, p.width);
  setNumber(heightField, p.height);
  setPixelAspect(p.pixelAspect);
  frameRateCombo->setCurrentText(QString::fromStdString(KLVARateText(p.frameRate)));
  setImageAspect(p.imageAspect);
  rateCombo->setCurrentText(QStringLiteral("%1 Hz").arg(p.rate));
  channelsCombo->setCurrentText(QString::number(p.channels));
  bitsCombo->setCurrentText(QString::number(p.bits));
}

// The image aspect goes in last here too: with a fixed ratio, couple() replaces the record's pixel
// aspect by the one computed from the width and height just loaded. A null record leaves the page
// as it is.
void KLVASettings::setSettings(const KLOutputPreset* r)
{
  if (!r) return;
  setNumber(widthField, r->Width);
  setNumber(heightField, r->Height);
  setPixelAspect(r->Aspect);
  frameRateCombo->setCurrentText(QString::fromStdString(KLVARateText(r->Timebase)));
  rateCombo->setCurrentText(QStringLiteral("%1 Hz").arg(r->Rate));
  channelsCombo->setCurrentText(QString::number(r->Channels));
  bitsCombo->setCurrentText(QString::number(r->Bits));
  if (extended) {
    // The step can be negative, so the record's value is read as signed 32 bits before it becomes
    // a double: a stored 4294967295 shows as -1.
    setNumber(stepField, double(int32_t(r->Step)));
    setNumber(digitsField, r->Digits);
    fieldsButton->setFieldstyle(int(r->Fields));
  }
  setImageAspect(r->imageAspect);
}

int KLVASettings::apply(KLOutputPreset* record)
{
  // KLVAInput holds bare pointers to these texts, so the four arrays must live until KLVAApply()
  // has returned. The frame rate is trimmed because it can be typed by hand; the audio texts go in
  // as listed, with "Hz" still in the rate.
  const QByteArray fps = frameRateCombo->currentText().trimmed().toLatin1();
  const QByteArray rate = rateCombo->currentText().toLatin1();
  const QByteArray channels = channelsCombo->currentText().toLatin1();
  const QByteArray bits = bitsCombo->currentText().toLatin1();
  KLVAInput in;
  in.width = widthField->value;
  in.height = heightField->value;
  in.pixelAspect = pixelAspectField->value;
  in.imageAspectItem = imAspectCombo->currentIndex();
  in.frameRate = fps.constData();
  in.rate = rate.constData();
  in.channels = channels.constData();
  in.bits = bits.constData();
  if (extended) {
    in.extended = true;
    in.step = stepField->value;
    in.digits = digitsField->value;
    in.fields = fieldsButton->fieldstyle();
  }
  const KLVAResult r = KLVAApply(in, record);
  if (r == KLVA_OK) return 1;
  KLAsk().critical(this, tr("Invalid Value"), tr(KLVAMessage(r)));
  return 0;
}

// A null timeline is tolerated: parent, project name and settings are each tested before use, and
// accept() then ends as a cancel. The timeline is borrowed and must outlive the dialog.
KLProjectSettings::KLProjectSettings(KVStoryboard* tl, bool modal, Qt::WindowFlags flags)
    : QDialog(tl ? tl->window() : nullptr, flags), timeline(tl)
{
  setObjectName(QStringLiteral("ProjectSettingsDlg"));
  setModal(modal);
  const KLProject* p = tl ? tl->project() : nullptr;
  setWindowTitle(QStringLiteral("'") + QString::fromUtf8(p ? p->name : "") + tr("' Settings"));
  setWindowIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));

  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(8, 8, 8, 8);
  page = new KLVASettings(this, 0);
  v->addWidget(page);
  v->addSpacing(8);
  auto* row = new QHBoxLayout;
  row->addStretch();
  okButton = new QPushButton(tr("O&K"), this);
  okButton->setObjectName(QStringLiteral("buttonOK"));
  okButton->setDefault(true);
  row->addWidget(okButton);
  row->addSpacing(8);
  cancelButton = new QPushButton(tr("&Cancel"), this);
  cancelButton->setObjectName(QStringLiteral("buttonCancel"));
  row->addWidget(cancelButton);
  row->addStretch();
  v->addLayout(row);

  if (tl) page->setSettings(tl->settings);
  connect(okButton, &QPushButton::clicked, this, &KLProjectSettings::accept);
  connect(cancelButton, &QPushButton::clicked, this, &KLProjectSettings::reject);
}

void KLProjectSettings::accept()
{
  if (!timeline || !timeline->settings) return QDialog::reject();
  KLOutputPreset* s = timeline->settings;
  // apply() writes straight into the timeline's record. On invalid input it has already told the
  // user, and returning without closing lets the values be corrected.
  if (!page->apply(s)) return;
  if (KVStoryDlg* w = KVStoryDlg::instance(); w && w->volumeMeter) w->volumeMeter->setChannels(int(s->Channels));
  if (KLProject* p = timeline->project()) {
    // The render reads the frame of the timeline's project.
    KLLocker lock;
    // The lock covers just these three writes, so a reader holding the same lock gets a width,
    // height and aspect that belong together. It is released before the timeline and the preview
    // are called.
    p->width = s->Width;
    p->height = s->Height;
    p->aspect = s->Aspect;
  }
  timeline->setTimebase(s->Timebase, s->Timebase);
  // The preview shows the window's current timeline only.
  KVStoryDlg* window = KVStoryDlg::instance();
  if (TRPreviewWindow* preview = TRPreviewWindow::instance(); preview && window && window->current == timeline) {
    preview->setFrameSettings(s->Width, s->Height, s->Aspect, s->imageAspect, s->Timebase);
    preview->showFrame();
    preview->tb_zoombox();
  }
  QDialog::accept();
  // QDialog::accept() hides the dialog and sets the result but returns here, so this still runs
  // before exec() comes back. The addresses are given by position and have to follow the member
  // order of KLPresetFormatFields.
  const KLPresetFormatFields fields{&s->Width,  &s->Height, &s->Aspect,   &s->imageAspect, &s->Timebase,
                                    &s->Digits, &s->Step,   &s->Bits,     &s->Channels,    &s->Rate};
  KLOutputPresetWriteFormat(fields, "DefaultTimelineParams");
}

// There is nothing to undo, as edits live in the page's widgets until accept() applies them.
void KLProjectSettings::reject() { QDialog::reject(); }

// Only F1 is the dialog's own: every other key goes on to the parent, so
// Escape does not close it.
void KLProjectSettings::keyPressEvent(QKeyEvent* event)
{
  if (event->key() == Qt::Key_F1) {
    KLShell().openManual(this, nullptr, "timeline_settings_window");
    event->accept();
    return;
  }
  event->ignore();
}

// exec() blocks, so the settings are final when this returns; false covers a null timeline as well
// as a cancelled dialog.
bool KLRunProjectSettings(KVStoryboard* timeline)
{
  if (!timeline) return false;
  KLProjectSettings dialog(timeline, true);
  return dialog.exec() == QDialog::Accepted;
}
