/*
 * Lets the user choose an output format, a file and the frame and sound values, then hands them to
 * the shared export job. The dialog owns one working KLOutputPreset: set_settings() loads it,
 * get_settings() reads the widgets back, and changes of type or format go through
 * changeCurrentFormat(), which swaps the format and its options block together. Plug-in calls that
 * judge or edit the settings work on a scratch copy in FormatCall. render() checks the settings,
 * finds the time range, asks about overwriting and runs the job; accept() just remembers the
 * settings.
 */
#include "klrenderdlg_gui.h"

#include "klexportjob_gui.h"
#include "kloutputpresets.h"
#include "klprojectsettings_gui.h"
#include "kvstory_gui.h"
#include "kvstorydlg_gui.h"

#include "shell/klasker.h"
#include "shell/klstartup.h"
#include "core/klcfg.h"
#include "core/klcore.h"
#include "core/klformats.h"
#include "core/kloutputpreset.h"
#include "core/klproject.h"
#include "core/klshell.h"
#include "render/klbackground.h"
#include "core/klinstance.h"
#include "widgets/klchoosers_gui.h"
#include "widgets/klnumber_gui.h"
#include "widgets/klparams_gui.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStyle>

#include <cstdio>
#include <cstring>

namespace {

// Indexed by the entry of typeCombo: video is bit 1 and audio bit 2, so both together give 3.
// Video and files sequence both give 1, so set_settings() has to look at the format's functions to
// tell them apart.
constexpr uint32_t kTypeFlags[4] = {3, 1, 2, 1};

// The yellow check box of the last Export or Close of this run.
bool g_yellow = false;

bool hasEntry(const KLOutputFormatEntry* f, int type)
{
  switch (type) {
  case 0: return f->VASaver;
  case 1: return f->VideoSaver;
  case 2: return f->AudioSaver;
  default: return f->VideoSaveFrame;
  }
}

KLOutputFormatEntry* nextFormat(KLOutputFormatEntry* e)
{
  KLOutputFormatEntry* found = nullptr;
  KLOutputFormatAttr(e, "next", nullptr, &found, nullptr);
  return found;
}

KLOutputFormatEntry* registered(const char* sign)
{
  return sign && *sign ? KLOutputFormatFind(nullptr, sign) : nullptr;
}

void setText(char* dst, size_t size, const QString& text) { std::snprintf(dst, size, "%s", text.toUtf8().constData()); }

// A kind-4 context over a scratch copy of the preset, as CheckoutSettings and
// ShowUserDialog see it.
struct FormatCall {
  KLInstance inst;
  KLOutputPreset* tempo;
  // The context is filled after KLInstanceInit() has set up the instance. Frame and sound values
  // are given twice, in the instance and in tempo, and takeValues() brings the first back to the
  // second.
  FormatCall(KLOutputFormatEntry* f, const KLOutputPreset* p)
  {
    tempo = KLOutputPresetNew("tempo");
    KLOutputPresetCopy(p, tempo);
    KLInstanceInit(&inst);
    inst.Context->Kind = KL_CALL_EXPORT;
    inst.Context->OutputFormat = f;
    inst.Context->ExportSettings = tempo;
    inst.Width = int32_t(p->Width);
    inst.Height = int32_t(p->Height);
    inst.PixelAspect = p->Aspect;
    inst.FrameRate = p->Timebase;
    inst.SampleRate = p->Rate;
    inst.Channels = p->Channels;
    inst.Fields = int32_t(p->Fields);
  }
  ~FormatCall()
  {
    // The instance is released first, as its context points at tempo.
    KLInstanceRelease(&inst);
    KLOutputPresetFree(tempo);
  }
  // Bits is not passed through the instance, so it stays as it is in tempo. The preset itself is
  // untouched until the caller copies tempo over it.
  void takeValues()
  {
    tempo->Width = uint32_t(inst.Width);
    tempo->Height = uint32_t(inst.Height);
    tempo->Aspect = inst.PixelAspect;
    tempo->Timebase = inst.FrameRate;
    tempo->Channels = inst.Channels;
    tempo->Rate = inst.SampleRate;
    tempo->Fields = uint32_t(inst.Fields);
  }
};

} // namespace

KLRenderDlg::KLRenderDlg(KVStoryboard* tl, bool modal)
    : QDialog(tl ? tl->window() : nullptr), timeline(tl), project(tl ? tl->project() : nullptr)
{
  setObjectName(QStringLiteral("RenderDlg"));
  setModal(modal);
  setWindowTitle(tr("Export '") + QString::fromUtf8(project ? project->name : "") + QStringLiteral("'"));
  preset = KLOutputPresetNew("Default");

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(8, 8, 8, 8);
  grid->setSpacing(8);

  yellowCheck = new QCheckBox(tr("Export yellow I/O segment only"), this);
  yellowCheck->setObjectName(QStringLiteral("checkYellow"));
  yellowCheck->setChecked(g_yellow);
  grid->addWidget(yellowCheck, 0, 1);

  fileLabel = new QLabel(tr("Export to"), this);
  fileLabel->setObjectName(QStringLiteral("labelFilename"));
  fileLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  grid->addWidget(fileLabel, 1, 0);
  auto* fileRow = new QHBoxLayout;
  fileRow->setSpacing(4);
  fileEdit = new QLineEdit(this);
  fileEdit->setObjectName(QStringLiteral("editFilename"));
  extLabel = new QLabel(this);
  extLabel->setObjectName(QStringLiteral("labelFileExt"));
  extLabel->setMinimumWidth(48);
  extLabel->setFixedHeight(fileEdit->sizeHint().height());
  browseButton = new QPushButton(style()->standardIcon(QStyle::SP_DirOpenIcon), tr("&Browse..."), this);
  browseButton->setObjectName(QStringLiteral("buttonBrowse"));
  fileRow->addWidget(fileEdit, 1);
  fileRow->addWidget(extLabel);
  fileRow->addWidget(browseButton);
  grid->addLayout(fileRow, 1, 1);

  formatLabel = new QLabel(tr("Format"), this);
  formatLabel->setObjectName(QStringLiteral("labelFormat"));
  formatLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  grid->addWidget(formatLabel, 3, 0);
  auto* formatRow = new QHBoxLayout;
  formatRow->setSpacing(8);
  typeCombo = new QComboBox(this);
  typeCombo->setObjectName(QStringLiteral("comboFType"));
  typeCombo->addItems({tr("Video + Audio"), tr("Video"), tr("Audio"), tr("Files sequence")});
  formatRow->addWidget(typeCombo);
  for (QComboBox*& c : formatCombos) {
    c = new QComboBox(this);
    c->setObjectName(QStringLiteral("comboFormat"));
    c->hide();
    formatRow->addWidget(c, 1);
  }
  optionsButton = new QPushButton(tr("Format &Options..."), this);
  optionsButton->setObjectName(QStringLiteral("buttonOptions"));
  formatRow->addWidget(optionsButton);
  grid->addLayout(formatRow, 3, 1);

  // The extended page is required: setCurrentFormat() uses digitsField and digitsLabel without a
  // test, and they exist in that form alone.
  page = new KLVASettings(this, 1);
  grid->addWidget(page, 4, 0, 1, 2);
  infoLabel = new QLabel(this);
  infoLabel->setTextFormat(Qt::RichText);
  infoLabel->setIndent(12);
  infoLabel->setAutoFillBackground(true);
  QPalette pal = infoLabel->palette();
  pal.setColor(QPalette::Window, QColor(180, 180, 190));
  infoLabel->setPalette(pal);
  infoLabel->hide();
  grid->addWidget(infoLabel, 5, 0, 1, 2);

  auto* profileRow = new QHBoxLayout;
  profilesButton = new QPushButton(tr("Profiles"), this);
  profilesButton->setObjectName(QStringLiteral("buttonSelectPreset"));
  profileMenu = new QMenu(profilesButton);
  profilesButton->setMenu(profileMenu);
  saveButton = new QPushButton(tr("&Save..."), this);
  saveButton->setObjectName(QStringLiteral("buttonSavePreset"));
  profileRow->addWidget(profilesButton);
  profileRow->addWidget(saveButton);
  profileRow->addStretch();
  grid->addLayout(profileRow, 6, 0, 1, 2);
  auto* fake = new QLabel(this);
  fake->setObjectName(QStringLiteral("fake"));
  grid->addWidget(fake, 7, 0);

  auto* buttons = new QFrame(this);
  auto* buttonRow = new QHBoxLayout(buttons);
  buttonRow->setContentsMargins(0, 0, 0, 0);
  closeButton = new QPushButton(tr("C&lose"), buttons);
  closeButton->setObjectName(QStringLiteral("buttonOK"));
  exportButton = new QPushButton(tr("&Export"), buttons);
  exportButton->setObjectName(QStringLiteral("buttonRender"));
  exportButton->setDefault(true);
  cancelButton = new QPushButton(tr("&Cancel"), buttons);
  cancelButton->setObjectName(QStringLiteral("buttonCancel"));
  buttonRow->addWidget(closeButton);
  buttonRow->addStretch();
  buttonRow->addWidget(exportButton);
  buttonRow->addSpacing(8);
  buttonRow->addWidget(cancelButton);
  grid->addWidget(buttons, 8, 0, 1, 2);
  fillProfileMenu();

  // The format lists, each sorted by the name shown.
  bool any = false;
  // Of formats sharing a Sign only the active (newest) one is offered.
  for (KLOutputFormatEntry* f = nextFormat(nullptr); f; f = nextFormat(f))
    if (f->active)
      for (int type = 0; type < 4; ++type)
      if (hasEntry(f, type)) {
        // The entry's address is stored with the item, since sorting by name below makes the row
        // number useless as a key; formatAt() reads it back.
        formatCombos[type]->addItem(QString::fromUtf8(KLPathFileName(f->name ? f->name : "")),
                                    QVariant::fromValue(quintptr(f)));
        any = true;
      }
  auto* model = qobject_cast<QStandardItemModel*>(typeCombo->model());
  for (int type = 0; type < 4; ++type) {
    formatCombos[type]->model()->sort(0);
    if (model && !formatCombos[type]->count()) model->item(type)->setEnabled(false);
  }
  if (!any) {
    // A constructor cannot refuse to open the dialog, so it marks itself unusable and leaves with
    // no signal connected; KLRunExport() tests this before exec().
    m_usable = false;
    KLAsk().critical(this, QStringLiteral("Tavrin"),
                     tr("Exporting is impossible because there are no output format plug-ins loaded.\nPlease ensure "
                        "that at least one export format plug-in exists in appropriate path."));
    return;
  }

  connect(closeButton, &QPushButton::clicked, this, &KLRenderDlg::accept);
  connect(exportButton, &QPushButton::clicked, this, &KLRenderDlg::render);
  connect(cancelButton, &QPushButton::clicked, this, &KLRenderDlg::reject);
  connect(saveButton, &QPushButton::clicked, this, &KLRenderDlg::savepreset);
  connect(browseButton, &QPushButton::clicked, this, &KLRenderDlg::chooseDir);
  connect(optionsButton, &QPushButton::clicked, this, &KLRenderDlg::fmtparams);
  connect(typeCombo, &QComboBox::activated, this, &KLRenderDlg::fmtypeselected);
  connect(formatCombos[0], &QComboBox::activated, this, &KLRenderDlg::fmt_va_selected);
  connect(formatCombos[1], &QComboBox::activated, this, &KLRenderDlg::fmt_v_selected);
  connect(formatCombos[2], &QComboBox::activated, this, &KLRenderDlg::fmt_a_selected);
  connect(formatCombos[3], &QComboBox::activated, this, &KLRenderDlg::fmt_sq_selected);

  // The last export's format, file and sound are kept, but its frame comes
  // from the timeline exported now: the window keeps one last export for
  // every timeline, and another timeline's size and rate are not this one's.
  KVStoryDlg* window = KVStoryDlg::instance();
  KLOutputPreset* own = timeline ? timeline->settings : nullptr;
  if (window && window->exportPreset) {
    // A copy takes the timeline's values, so the window's kept preset is not altered.
    KLOutputPreset* start = KLOutputPresetNew("");
    KLOutputPresetCopy(window->exportPreset, start);
    start->next = nullptr;
    if (own) {
      start->Width = own->Width;
      start->Height = own->Height;
      start->Aspect = own->Aspect;
      start->imageAspect = own->imageAspect;
      start->Timebase = own->Timebase;
      start->DropFrames = own->DropFrames;
    }
    set_settings(start);
    KLOutputPresetFree(start);
  } else {
    set_settings(own);
  }
  if (!preset->FileName[0]) {
    char recent[KL_PATH_MAX] = "";
    KLCfgNode** tree = KLSettings();
    // storePreset() writes the name with its terminator, so an empty stored name is one byte long
    // and more than 1 means real text. Failing that, the suggestion is the project's name in the
    // home directory.
    if (tree && KLCfgGet(tree, "RecentOutput", "FileName", KL_CFG_TEXT, recent, sizeof recent) > 1)
      fileEdit->setText(QString::fromUtf8(recent));
    else
      fileEdit->setText(QDir::homePath() + QLatin1Char('/') + QString::fromUtf8(project ? project->name : ""));
  }
  fileEdit->setFocus();
}

KLRenderDlg::~KLRenderDlg() { KLOutputPresetFree(preset); }

// An action carries the profile's position in the list, and presetSelected() walks that many
// links. The menu has to be refilled when the list changes, or names and positions would part.
void KLRenderDlg::fillProfileMenu()
{
  profileMenu->clear();
  int id = 0;
  for (KLOutputPreset* p = KLOutputPresetFirst(); p; p = p->next, ++id) {
    QAction* a = profileMenu->addAction(QString::fromUtf8(p->Name));
    connect(a, &QAction::triggered, this, [this, id] { presetSelected(id); });
  }
  profilesButton->setEnabled(id > 0);
}

// An empty combo reports -1 as its current index; that gives null here, which setCurrentFormat()
// answers by disabling Export.
KLOutputFormatEntry* KLRenderDlg::formatAt(int type, int item) const
{
  if (type < 0 || type > 3 || item < 0 || item >= formatCombos[type]->count()) return nullptr;
  return reinterpret_cast<KLOutputFormatEntry*>(formatCombos[type]->itemData(item).value<quintptr>());
}

QString KLRenderDlg::summary(const KLOutputPreset* p)
{
  QString s = QStringLiteral("<br>");
  char buf[512];
  const bool video = p->Flags & 1, audio = p->Flags & 2;
  if (video) {
    char device[64], fields[64];
    // imageAspect is height over width, so 4 x 3 is 0.75 and 16 x 9 is 0.5625. Both are exact in
    // binary, which lets == work; another ratio such as 9/14 is printed as 0.6429.
    if (p->imageAspect == 0.75) std::snprintf(device, sizeof device, "4 x 3");
    else if (p->imageAspect == 0.5625) std::snprintf(device, sizeof device, "16 x 9 (widescreen)");
    else std::snprintf(device, sizeof device, "%.4f", p->imageAspect);
    static const char* const kFields[] = {"No fields (progressive frame)", "Upper field first", "Lower field first"};
    if (p->Fields < 3) std::snprintf(fields, sizeof fields, "%s", kFields[p->Fields]);
    else std::snprintf(fields, sizeof fields, "%u (strange!)", p->Fields);
    std::snprintf(buf, sizeof buf,
                  "Frame size: <b>%u x %u</b><br>Frame aspect ratio: <b>%.4f</b><br>Device aspect ratio: <b>%s</b>"
                  "<br>Frame rate: <b>%.2f</b><br>Frame fields: <b>%s</b>",
                  p->Width, p->Height, p->Aspect, device, p->Timebase, fields);
    s += QString::fromLatin1(buf);
  }
  if (audio) {
    if (video) s += QStringLiteral("<br><br>");
    std::snprintf(buf, sizeof buf, "Audio frequency: <b>%uHz</b><br>Audio channels: <b>%u</b><br>Audio bits: <b>%u</b>",
                  p->Rate, p->Channels, p->Bits);
    s += QString::fromLatin1(buf);
  }
  return s + QStringLiteral("<br>");
}

void KLRenderDlg::showPreset()
{
  page->setSettings(preset);
  infoLabel->setText(summary(preset));
}

void KLRenderDlg::chooseDir()
{
  QString filter;
  if (currentFormat)
    filter = QString::fromUtf8(KLPathFileName(currentFormat->name ? currentFormat->name : "")) +
             QStringLiteral("   (*.%1);;").arg(QString::fromUtf8(currentFormat->fileExt));
  filter += tr("All files   (*.*)");
  const KLFileDialogs& d = KLFileDialogsInForce();
  // A missing saveFile hook counts as a cancelled dialog. The chosen name goes into the edit alone
  // and reaches a preset through get_settings().
  QString name = d.saveFile ? d.saveFile(this, fileEdit->text(), filter, tr("Select output file")) : QString();
  if (name.isEmpty()) return;
  name.replace(QLatin1Char('\\'), QLatin1Char('/'));
  fileEdit->setText(name);
}

void KLRenderDlg::project_settings(KLOutputPreset* p)
{
  if (!p) return;
  std::snprintf(p->Name, sizeof p->Name, "Default");
  p->Flags = 1;
  p->Width = project ? project->width : 720;
  p->Height = project ? project->height : 576;
  p->Aspect = project ? project->aspect : 1.0;
  p->Bits = 16;
  p->Channels = 2;
  p->Rate = 44100;
  p->Digits = 4;
  p->Step = 1;
  p->Fields = 0;
}

// Reads the widgets into p, which may be the working preset or a copy of it. The range is set to
// the timeline's extent first, even when the page is then rejected; render() hands both ends on to
// be adjusted. Returns 0, with Flags and FileName unchanged, when the page has an invalid value.
int KLRenderDlg::get_settings(KLOutputPreset* p)
{
  if (timeline) {
    rangeStart = timeline->geometry.extentStart;
    rangeEnd = timeline->geometry.extentEnd;
  }
  if (!page->apply(p)) return 0;
  const int type = typeCombo->currentIndex();
  p->Flags = kTypeFlags[type < 0 || type > 3 ? 0 : type];
  setText(p->FileName, sizeof p->FileName, fileEdit->text());
  return 1;
}

// The options block is laid out by its format's form, so it has to be freed while preset->Format
// still names that format. Options, sign and currentFormat are then cleared together.
void KLRenderDlg::removeCurrentFormat()
{
  KLOutputFormatEntry* owner = registered(preset->Format);
  if (preset->options && owner) KLDataBlockFree(&owner->form, preset->options);
  preset->options = nullptr;
  preset->Format[0] = 0;
  currentFormat = nullptr;
}

// init is true for a newly chosen format, which still has to be put into the preset, and false
// when set_settings() has loaded the format and its options already.
void KLRenderDlg::setCurrentFormat(KLOutputFormatEntry* f, bool init)
{
  if (!f) {
    page->hide();
    exportButton->setEnabled(false);
    return;
  }
  if (init) KLOutputPresetSetFormat(preset, f);
  currentFormat = f;
  checkoutParamSettings(false);
  extLabel->setText(QStringLiteral(".") + QString::fromUtf8(f->fileExt));
  // The options button is enabled when at least one field of the form lacks one of the two 0x30
  // bits: flags of 0x10 count as visible, 0x30 or 0x31 do not.
  bool visible = false;
  for (uint32_t i = 0; i < f->form.fieldCount; ++i)
    if ((f->form.fields[i].flags & 0x30) != 0x30) visible = true;
  optionsButton->setEnabled(visible);
  infoLabel->setText(summary(preset));
  // A format with CheckoutSettings can replace the values, so they are shown as text instead of
  // being edited on the page.
  if (f->CheckoutSettings) {
    page->hide();
    infoLabel->show();
  } else {
    infoLabel->hide();
    page->show();
    page->digitsField->setEnabled(f->VideoSaveFrame);
    page->digitsLabel->setEnabled(f->VideoSaveFrame);
  }
  adjustSize();
  exportButton->setEnabled(true);
}

// Picking the current format again returns early, which keeps the options already entered.
// Otherwise the old options go first, as freeing them needs the old sign. A null format also
// clears the old one and disables Export.
void KLRenderDlg::changeCurrentFormat(KLOutputFormatEntry* f)
{
  if (f && f == currentFormat) return;
  removeCurrentFormat();
  setCurrentFormat(f, true);
}

void KLRenderDlg::fmt_selected(int type, int item) { changeCurrentFormat(formatAt(type, item)); }
void KLRenderDlg::fmt_va_selected(int item) { fmt_selected(0, item); }
void KLRenderDlg::fmt_v_selected(int item) { fmt_selected(1, item); }
void KLRenderDlg::fmt_a_selected(int item) { fmt_selected(2, item); }
void KLRenderDlg::fmt_sq_selected(int item) { fmt_selected(3, item); }

// Flags has to be set before the format changes, since the summary built there depends on it.
// set_settings() calls this too, hence setCurrentIndex().
void KLRenderDlg::fmtypeselected(int type)
{
  if (type < 0 || type > 3) return;
  for (QComboBox* c : formatCombos) c->hide();
  typeCombo->setCurrentIndex(type);
  preset->Flags = kTypeFlags[type];
  page->videoGroup->setEnabled(type != 2);
  page->audioGroup->setEnabled(type == 0 || type == 2);
  formatCombos[type]->show();
  changeCurrentFormat(formatAt(type, formatCombos[type]->currentIndex()));
}

// Asks the plug-in to judge a scratch copy of the preset. Nonzero means it does not accept the
// values: with checkOnly the copy is dropped and the preset stays as it was, otherwise the
// plug-in's values replace the preset's. A format without CheckoutSettings gives 0.
int KLRenderDlg::checkoutParamSettings(bool checkOnly)
{
  KLOutputFormatEntry* f = registered(preset->Format);
  if (!f || !f->CheckoutSettings) return 0;
  FormatCall call(f, preset);
  const int r = f->CheckoutSettings(&call.inst);
  if (r && !checkOnly) {
    call.takeValues();
    KLOutputPresetCopy(call.tempo, preset);
    showPreset();
    adjustSize();
  }
  return r;
}

void KLRenderDlg::fmtparams()
{
  KLOutputFormatEntry* f = registered(preset->Format);
  if (!f) return;
  get_settings(preset);
  if (!preset->options) KLOutputPresetSetFormat(preset, f);
  if (f->ShowUserDialog) {
    FormatCall call(f, preset);
    // The instance's values are taken over on a nonzero answer, but tempo is copied back either
    // way, so what the plug-in wrote into ExportSettings itself is kept after a zero answer too.
    if (reinterpret_cast<int (*)(KLInstance*)>(f->ShowUserDialog)(&call.inst)) call.takeValues();
    KLOutputPresetCopy(call.tempo, preset);
    showPreset();
    return;
  }
  // The dialog is given preset->options itself, so a copy is taken beforehand. Accepting frees the
  // copy; cancelling frees the edited block and puts the copy back. Either way one block remains,
  // owned by the preset.
  KLDataBlock* saved = KLDataBlockCopy(&f->form, preset->options);
  // The format dialog deletes itself when it closes: it lives on the heap,
  // and the guard deletes it only if it is still there.
  QPointer<KLParamDlg3_DB> dialog = new KLParamDlg3_DB(this, preset, &f->form, preset->options, f);
  const int result = dialog->exec();
  delete dialog.data();
  if (result == QDialog::Accepted) {
    KLDataBlockFree(&f->form, saved);
    checkoutParamSettings(false);
  } else {
    KLDataBlockFree(&f->form, preset->options);
    preset->options = saved;
  }
}

// Loads p into the working preset and selects its format. The old format is removed first, since
// the copy overwrites both the options pointer and the sign needed to free it. next is kept, as it
// is a list link and not a setting.
void KLRenderDlg::set_settings(KLOutputPreset* p)
{
  if (!p) return;
  removeCurrentFormat();
  KLOutputPreset* keepNext = preset->next;
  KLOutputPresetCopy(p, preset);
  preset->next = keepNext;
  showPreset();
  if (preset->FileName[0]) fileEdit->setText(QString::fromUtf8(preset->FileName));
  if (preset->Format[0] && preset->Flags) {
    if (KLOutputFormatEntry* f = registered(preset->Format)) {
      const bool video = preset->Flags & 1, audio = preset->Flags & 2;
      // Flags 3 gives type 0 and Flags 2 gives type 2. Flags 1 can be plain video or a files
      // sequence: a format with VideoSaver gets 1, one with VideoSaveFrame but no VideoSaver gets
      // 3.
      const int type = video && audio ? 0 : audio ? 2 : f->VideoSaver ? 1 : f->VideoSaveFrame ? 3 : 0;
      for (QComboBox* c : formatCombos) c->hide();
      typeCombo->setCurrentIndex(type);
      page->videoGroup->setEnabled(type != 2);
      page->audioGroup->setEnabled(type == 0 || type == 2);
      formatCombos[type]->show();
      const int item = formatCombos[type]->findData(QVariant::fromValue(quintptr(f)));
      if (item >= 0) formatCombos[type]->setCurrentIndex(item);
      if (!preset->options) KLOutputPresetSetFormat(preset, f);
      setCurrentFormat(f, false);
      return;
    }
    KLAsk().information(this, tr("Plug-in is absent"),
                        tr("Plug-in code which supports this format was not loaded:\n\n'") +
                            QString::fromUtf8(preset->Format) + tr("'\n\nFirst suitable format will be selected."));
  }
  // Without a usable format the first type that has entries is chosen. currentFormat is null after
  // the removal above, so fmtypeselected() does not take the early return for an unchanged format.
  for (int type = 0; type < 4; ++type)
    if (formatCombos[type]->count()) {
      fmtypeselected(type);
      break;
    }
}

void KLRenderDlg::presetSelected(int id)
{
  KLOutputPreset* p = KLOutputPresetFirst();
  for (int i = 0; p && i < id; ++i) p = p->next;
  set_settings(p);
}

// The window's kept preset is created at its first use. Its next link is saved around the copy so
// that the working preset's link does not replace it. The file name is stored with its terminator,
// on which the constructor's length test relies.
void KLRenderDlg::storePreset()
{
  if (KVStoryDlg* window = KVStoryDlg::instance()) {
    if (!window->exportPreset) window->exportPreset = KLOutputPresetNew("Default");
    KLOutputPreset* next = window->exportPreset->next;
    KLOutputPresetCopy(preset, window->exportPreset);
    window->exportPreset->next = next;
  }
  if (KLCfgNode** tree = KLSettings())
    KLCfgSet(tree, "RecentOutput", "FileName", KL_CFG_TEXT, preset->FileName, std::strlen(preset->FileName) + 1);
}

void KLRenderDlg::savepreset()
{
  // A copy is used so that an invalid page or a cancelled name leaves the working preset
  // unchanged. From here each way out has to free it.
  KLOutputPreset* copy = KLOutputPresetNew("");
  KLOutputPresetCopy(preset, copy);
  if (!get_settings(copy)) {
    KLOutputPresetFree(copy);
    return;
  }
  const int type = typeCombo->currentIndex();
  const QString formatText = type >= 0 && type < 4 ? formatCombos[type]->currentText() : QString();
  char buf[256];
  QString name;
  // The suggested name is built from the parts in use: a format shown as Foo with Flags 3 can give
  // "Foo, 720 x 576, 44100Hz x 16 x 2ch", while audio alone leaves out the frame size.
  if (copy->Flags & 1) {
    std::snprintf(buf, sizeof buf, "%s, %u x %u", formatText.toUtf8().constData(), copy->Width, copy->Height);
    name = QString::fromUtf8(buf);
  } else {
    name = formatText;
  }
  if (copy->Flags & 2) {
    std::snprintf(buf, sizeof buf, ", %uHz x %u x %uch", copy->Rate, copy->Bits, copy->Channels);
    name += QString::fromUtf8(buf);
  }
  // Asks until the name is usable or the user cancels. name is both the suggestion and the answer,
  // so a refused one is offered again for correction.
  for (;;) {
    KLChooseStringDlg* dialog = KLChooseStringDlg::createForString(this, tr("Entitle current output Profile"), &name);
    const int r = dialog->exec();
    delete dialog;
    if (r != QDialog::Accepted) {
      KLOutputPresetFree(copy);
      return;
    }
    int lead = 0;
    while (lead < name.size() && name[lead].isSpace()) ++lead;
    name = name.mid(lead);
    if (name.isEmpty()) {
      KLAsk().critical(this, tr("Invalid Name"), tr("Name must not be empty.\nPlease specify a valid non-empty name."));
      continue;
    }
    bool taken = false;
    for (KLOutputPreset* p = KLOutputPresetFirst(); p; p = p->next)
      if (QString::fromUtf8(p->Name) == name) taken = true;
    if (taken) {
      KLAsk().critical(this, tr("Invalid Name"), tr("Name already exists.\nPlease specify a unique name."));
      continue;
    }
    break;
  }
  KLOutputPreset* profile = KLOutputPresetNew("");
  KLOutputPresetCopy(copy, profile);
  setText(profile->Name, sizeof profile->Name, name);
  KLOutputPresetFree(copy);
  // Appending hands the profile to the list, so it is not freed here. The menu is refilled
  // afterwards so that the new entry can be picked.
  KLOutputPresetAppend(profile);
  KLOutputPresetsSave();
  KLSaveUserConfig();
  fillProfileMenu();
}

// Serves the Close button: checks and remembers the settings without exporting. An invalid page or
// an unknown format keeps the dialog open and stores nothing for the next one.
void KLRenderDlg::accept()
{
  if (!get_settings(preset)) return;
  if (!registered(preset->Format)) {
    KLAsk().critical(this, tr("Error"), tr("Invalid output format.\nPlease specify a valid format."));
    return;
  }
  g_yellow = yellowCheck->isChecked();
  storePreset();
  QDialog::accept();
}

void KLRenderDlg::reject() { QDialog::reject(); }

// A declined question returns before storePreset(), with the dialog still open. render() itself
// does not close the dialog after the export either, so another can follow.
void KLRenderDlg::render()
{
  KLExportJob* job = KLExportJobGlobal();
  if (!timeline || !get_settings(preset)) return;
  KLOutputFormatEntry* f = registered(preset->Format);
  if (!f) {
    KLAsk().critical(this, tr("Error"), tr("Invalid output format.\nPlease specify a valid format."));
    return;
  }
  // This call changes nothing. Answer 0 resets the values and stops, so the user sees them before
  // exporting; answer 1 goes on with the values as they are; everything else cancels.
  if (checkoutParamSettings(true)) {
    const int a = KLAsk().warning(this, QStringLiteral("Tavrin"),
                                  tr("Output settings are not valid for selected format.\nReset them to valid ones ?"),
                                  {tr("&Reset"), tr("E&xport anyway"), tr("&Cancel")}, 0, 2);
    if (a == 0) {
      checkoutParamSettings(false);
      KLAsk().information(this, QStringLiteral("Tavrin"), tr("Output settings were reset to valid."));
      return;
    }
    if (a != 1) return;
  }
  g_yellow = yellowCheck->isChecked();
  if (g_yellow) {
    timeline->timeSegment(&rangeStart, &rangeEnd);
  } else {
    int clips = 0;
    {
      KLLocker lock;
      // The project is read under the lock, which is released before the question below, so it is
      // not held while the user decides.
      clips = KLProjectSelectionRange(project, &rangeStart, &rangeEnd, 0);
    }
    if (!clips &&
        KLAsk().warning(this, QStringLiteral("Tavrin"),
                        tr("There are no clips to export (timeline is empty).\nAre you sure you want to export empty "
                           "timeline ?"),
                        {tr("E&xport anyway"), tr("&Cancel")}, 1, 1) != 0)
      return;
  }
  // Preparing comes before the overwrite test, which reads job->media.path.
  job->prepare(f, project ? project->tracks : nullptr, preset, rangeStart, rangeEnd);

  QString check = QString::fromUtf8(job->media.path);
  // The sequence's first file only where the job runs the sequence loop
  // (video alone): otherwise the file written is the media's, and that is the
  // one not to overwrite unasked.
  if (f->VideoSaveFrame && preset->Flags == 1) {
    char pattern[64], name[KL_PATH_MAX * 2];
    // The name is made in two steps. With Digits 4 this builds the pattern "%s%.4d.%s", which the
    // next line fills: at 25 frames a second and a start of 2.0 the number is 50, so out with
    // extension png becomes out0050.png. Adding 0.0001 keeps a product just under a whole number,
    // such as 49.99999999, from being cut to 49.
    std::snprintf(pattern, sizeof pattern, "%%s%%.%dd.%s", int(preset->Digits), "%s");
    std::snprintf(name, sizeof name, pattern, preset->FileName, int(preset->Timebase * rangeStart + 0.0001), f->fileExt);
    check = QString::fromUtf8(name);
  }
  if (QFileInfo::exists(check) &&
      KLAsk().warning(this, QStringLiteral("Tavrin"),
                      tr("Output file already exists:\n\n'") + check +
                          tr("'\n\nDo you want to overwrite this existing file ?"),
                      {tr("Over&write"), tr("&Cancel")}, 1, 1) != 0)
    return;
  storePreset();
  // The background render, if there is one, is paused while the job uses it. The job object is
  // shared beyond this call, so its pointer is cleared before the render resumes.
  KLBackgroundRender* bg = timeline->backgroundRender;
  if (bg) bg->pause();
  job->frameCache = bg;
  job->execute();
  job->frameCache = nullptr;
  if (bg) bg->resume();
}

// Keys other than F1 are passed on without QDialog's own handling, so Escape does not close this
// dialog either.
void KLRenderDlg::keyPressEvent(QKeyEvent* event)
{
  if (event->key() == Qt::Key_F1) {
    KLShell().openManual(this, nullptr, "export_settings_window");
    event->accept();
    return;
  }
  event->ignore();
}

// The constructor has already told the user when no format exists, so an unusable dialog is
// dropped without being run.
void KLRunExport(KVStoryboard* timeline)
{
  if (!timeline) return;
  KLRenderDlg dialog(timeline, true);
  if (dialog.usable()) dialog.exec();
}
