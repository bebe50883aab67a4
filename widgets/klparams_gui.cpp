// Clip and format blocks, the container of clip blocks, the Effects window and
// the output-format settings dialog.
#include "klparams_gui.h"

#include "shell/klfacade.h"
#include "shell/klicons.h"
#include "shell/klmanual.h"
#include "shell/klprefs.h"
#include "core/kldatablock.h"
#include "core/kleffect.h"
#include "core/klformats.h"
#include "core/klhistory.h"
#include "core/kloutputpreset.h"
#include "core/klpicture.h"
#include "core/klproject.h"
#include "host/klinstance.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Builds the windows in which effect and output-format parameters are edited. A clip block
// converts clip time to a 0..1 position for its child controls and back, hands edits to the
// effect's dialog callback and the undo history, and signals them on to the container, which
// reduces them to an end-of-operation signal for the one Effects window. A format block does the
// callback part inside a modal dialog. Dialog callbacks run on a temporary KLInstance that
// prepare() fills first and KLInstanceRelease ends afterwards. The hooks and the window pointer
// are state shared by the whole file.
KLParamsHooks g_hooks;
KVParamDlg* g_window = nullptr;

// Works on a copy of the widget's palette so that its other colours stay. A child widget paints
// its Window colour only with auto-fill on, so both are set together.
void setBackground(QWidget* w, const QColor& c)
{
  QPalette p = w->palette();
  p.setColor(QPalette::Window, c);
  w->setPalette(p);
  w->setAutoFillBackground(true);
}

QColor windowBackground() { return QApplication::palette().color(QPalette::Window); }

// The short name of a menu path: the text after the last slash or backslash.
QString lastComponent(const char* path)
{
  const QString s = QString::fromUtf8(path ? path : "");
  // lastIndexOf gives -1 when a separator is absent, so a plain name is kept whole from position
  // 0. For "Video/Blur" the cut is 5 and "Blur" remains; a null path ends up as an empty string.
  const int cut = std::max(s.lastIndexOf(QLatin1Char('/')), s.lastIndexOf(QLatin1Char('\\')));
  return s.mid(cut + 1);
}

// A small built-in picture: two boxes joined by an arrow.
QPixmap builtinPicture(int w, int h, QColor colour)
{
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  // At 20 x 16 the boxes cover rows 4 to 11 in columns 1 to 5 and 15 to 18, and row 8 joins them.
  for (int y = h / 4; y < h - h / 4; ++y)
    for (int x = 1; x < w - 1; ++x)
      if (x < w / 3 || x > w - w / 3 || y == h / 2) image.setPixelColor(x, y, colour);
  return QPixmap::fromImage(image);
}

QScrollArea* makeView(QWidget* parent)
{
  auto* view = new QScrollArea(parent);
  view->setObjectName(QStringLiteral("ClipParamsDlg"));
  view->setWidgetResizable(true);
  view->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setBackground(view, windowBackground());
  setBackground(view->viewport(), windowBackground());
  return view;
}

} // namespace

// The struct is copied, so the caller need not keep it alive. Passing null clears every entry, and
// the callers below test each entry before using it.
void KLParamsInstallHooks(const KLParamsHooks* hooks) { g_hooks = hooks ? *hooks : KLParamsHooks{}; }

const KLParamsHooks& KLParamsHooksInForce() { return g_hooks; }

// ---------------------------------------------------------------- clip block

KVParamCtrl_ClipDataBlock::KVParamCtrl_ClipDataBlock(QWidget* parent, KLClip* c)
    : KVParamCtrl_DataBlock(parent, c && c->cls ? &c->cls->df : nullptr, c ? c->values : nullptr), clip(c)
{
  // The tag by which KVParams::blockOf recognises a clip block among its children.
  fieldType = -2;
}

// Fills the instance for one dialog callback; the caller must end it with KLInstanceRelease. The
// reset has to come before the context is read and the fields are set. Without a clip the project
// is null and the clip range is 0 to 0.
void KVParamCtrl_ClipDataBlock::prepare(KLInstance* inst)
{
  KLInstanceReset(inst);
  KLCallContext* ctx = inst->Context;
  ctx->Kind = KL_CALL_PARAM_WINDOW;
  ctx->Project = clip && clip->track ? clip->track->project : nullptr;
  ctx->Clip = clip;
  ctx->ExportSettings = nullptr;
  ctx->ParamWindow = static_cast<QWidget*>(this);
  inst->Time = 0;
  inst->ClipStart = clip ? clip->start : 0;
  inst->ClipEnd = clip ? clip->end : 0;
}

// Children work in clip-relative time. For a clip from 10 to 30, t = 15 gives them 0.25 and t = 40
// is clamped to 1. A clip without length would divide by zero, so it yields 0 before its start and
// 1 from there on.
void KVParamCtrl_ClipDataBlock::setTime(double t)
{
  const double span = clip->end - clip->start;
  const double r = span > 0 ? std::clamp((t - clip->start) / span, 0.0, 1.0) : (t < clip->start ? 0.0 : 1.0);
  for (KVParamCtrl* c = firstChild; c; c = c->nextSibling) c->setTime(r);
}

// The reverse of setTime: in a clip from 10 to 30 a child's 0.25 becomes time 15. The value is not
// clamped here.
void KVParamCtrl_ClipDataBlock::timeWasChanged(double r)
{
  emit timeChanged(clip->start + (clip->end - clip->start) * r);
}

// The answer is written through the asker's pointer, so the asker has it only if this slot is
// connected directly and has run when the signal returns.
void KVParamCtrl_ClipDataBlock::objectTrackRequested(KLTrack** track)
{
  if (track) *track = clip->track;
}

// The order matters to listeners: the timeline strip and the clip are told first, then the
// effect's callback runs, then the undo step is added, and the signal goes out last with the flags
// unaltered.
void KVParamCtrl_ClipDataBlock::dataWasChanged(int f, DForm* df, void* block, int field, int sub)
{
  KLEffectClass* cls = clip->cls;
  if (f & (Changed | Notify)) {
    // Notify without Changed (0x08) reaches the effect's callback but neither redraws the strip
    // nor reports the clip as changed.
    if (f & Changed) {
      if (g_hooks.paramsRedraw) g_hooks.paramsRedraw(clip);
      KLClipNotifyChanged(clip);
      // A missing form or an unknown field gives null here, and a negative sub-index is no single
      // element, so neither can announce a media change.
      const KLDataField* fd = df ? KLDataFormField(df, field) : nullptr;
      if (fd && sub >= 0 && fd->type == KLDF_MEDIA) emit clipMediaChanged(clip);
    }
    if (cls && cls->OnDialogItemEdit) {
      KLInstance inst;
      prepare(&inst);
      cls->OnDialogItemEdit(&inst, field, sub);
      KLInstanceRelease(&inst);
    }
  }
  // Changes sent without Complete add no undo step, so a control can report intermediate values
  // freely and close the edit with one Complete. A clip that is on no track gets no step either.
  if ((f & Complete) && clip->track && df && KLDataFormField(df, field)) {
    const char16_t* label = KLDataFieldLabel(df, field);
    // The byte arrays are named locals because the '%s' arguments point into them until the undo
    // call returns.
    const QByteArray name = QString::fromUtf16(label ? label : u"").toLocal8Bit();
    const QByteArray effect = lastComponent(cls ? cls->Name : nullptr).toLocal8Bit();
    // The key is the block's address plus the field index, so field 3 and field 4 of one block
    // never share a step.
    if (f & Merge) {
      // Typed edits of one field of this block share one step.
      const intptr_t key = reinterpret_cast<intptr_t>(this) + field;
      KLUndoAddProjectf(clip->track->project, key, "'%s' of '%s' changed", name.constData(), effect.constData());
    } else {
      KLUndoAddf(nullptr, "'%s' of '%s' changed", name.constData(), effect.constData());
    }
  }
  emit dataChanged(f, df, block, field, sub);
}

void KVParamCtrl_ClipDataBlock::controlWasOpen(int open, DForm* df, void* block, int field, int sub)
{
  if (g_hooks.paramShowHide) g_hooks.paramShowHide(clip);
  emit controlOpen(open, df, block, field, sub);
}

// Only the clip and value pointers move over; the controls, title and pictures stay. The new clip
// must therefore be non-null and lay out its values as the old one did.
void KVParamCtrl_ClipDataBlock::replaceClip(KLClip*, KLClip* newClip)
{
  clip = newClip;
  valueBlock = newClip->values;
  for (KVParamCtrl* c = firstChild; c; c = c->nextSibling) c->setValueBlock(valueBlock);
}

// dragPicture is still a null pixmap if no effect icon could be rendered when the block was
// opened, so the hook has to cope with that.
void KVParamCtrl_ClipDataBlock::iconDrag()
{
  if (g_hooks.dragClip) g_hooks.dragClip(this, clip, dragPicture);
}

// ---------------------------------------------------------------- format block

KVParamCtrl_OFDataBlock::KVParamCtrl_OFDataBlock(QWidget* parent, KLOutputPreset* s, KLDataForm* f, void* block,
                                                 KLOutputFormatEntry* fmt)
    : KVParamCtrl_DataBlock(parent, f, block), settings(s), format(fmt)
{
  // The same tag as a clip block's. This block must not be put into KVParams, where blockOf would
  // cast it to the clip class.
  fieldType = -2;
}

// There is no project or clip in this context; the format and its preset take their place. Without
// a preset, the frame size and pixel aspect stay as the reset left them.
void KVParamCtrl_OFDataBlock::prepare(KLInstance* inst)
{
  KLInstanceReset(inst);
  KLCallContext* ctx = inst->Context;
  ctx->Kind = KL_CALL_PARAM_WINDOW;
  ctx->Project = nullptr;
  ctx->Clip = nullptr;
  ctx->OutputFormat = format;
  ctx->ExportSettings = settings;
  ctx->ParamWindow = static_cast<QWidget*>(this);
  if (settings) {
    inst->Width = int32_t(settings->Width);
    inst->Height = int32_t(settings->Height);
    inst->PixelAspect = settings->Aspect;
  }
}

// The width is that of the widest child and the height is the sum of the children plus 4. With a
// charWidth of 8 and two rows of 120 x 20 and 90 x 20 the result is 120 x 44. A closed or empty
// block asks for one line plus 10.
QSize KVParamCtrl_OFDataBlock::sizeHint() const
{
  if ((flags & KLdfHideContent) || !firstChild) return {4 * charWidth, lineHeight + 10};
  int w = 4 * charWidth;
  int h = 4;
  for (KVParamCtrl* c = firstChild; c; c = c->nextSibling) {
    const QSize s = c->sizeHint();
    w = std::max(w, s.width());
    h += s.height();
  }
  return {w, h};
}

// The format's callback runs before the signal, so a listener sees the values as the callback left
// them. Unlike a clip block, this one adds no undo step.
void KVParamCtrl_OFDataBlock::dataWasChanged(int f, DForm* df, void* block, int field, int sub)
{
  if ((f & (Changed | Notify)) && format && format->OnDialogItemEdit) {
    KLInstance inst;
    prepare(&inst);
    format->OnDialogItemEdit(&inst, field, sub);
    KLInstanceRelease(&inst);
  }
  emit dataChanged(f, df, block, field, sub);
}

// ---------------------------------------------------------------- container

KVParams::KVParams(QWidget* parent) : KVParamCtrl(parent)
{
  fieldType = -99;
  grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  view = makeView(this);
  grid->addWidget(view, 0, 0);
  // Created without a parent because setWidget below takes ownership. The layout is installed
  // before that call, as QScrollArea requires.
  content = new QWidget;
  contentLayout = new QVBoxLayout(content);
  contentLayout->setSpacing(2);
  contentLayout->setContentsMargins(4, 4, 4, 4);
  setBackground(content, KLPrefsColor(KL_COLOR_PARAM_CONTROL));
  view->setWidget(content);
  view->show();
  newFiller();
}

// The filler is a bare control that goes into the layout but not into the child list, so loops
// over firstChild do not meet it.
void KVParams::newFiller()
{
  filler = new KVParamCtrl(content);
  filler->setMinimumSize(8, 1);
  filler->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
  contentLayout->addWidget(filler);
}

KVParamCtrl_ClipDataBlock* KVParams::blockOf(KLClip* clip) const
{
  // The tag is tested before the cast, since other control types may be children too. The cast is
  // unchecked, so every child tagged -2 must really be a clip block.
  for (KVParamCtrl* c = firstChild; c; c = c->nextSibling)
    if (c->fieldType == -2)
      if (auto* b = static_cast<KVParamCtrl_ClipDataBlock*>(c); b->clip == clip) return b;
  return nullptr;
}

void KVParams::openClipParams(KLClip* clip)
{
  if (!clip || !clip->cls) return;
  // There is at most one block per clip: a second request only opens the existing one.
  if (KVParamCtrl_ClipDataBlock* open = blockOf(clip)) {
    open->setOpen(true);
    return;
  }
  auto* b = new KVParamCtrl_ClipDataBlock(content, clip);
  const QString n = lastComponent(clip->cls->Name);
  KLTrack* head = clip->track ? KVTrackGroupHead(clip->track) : nullptr;
  b->title->setText(head ? QStringLiteral("%1 (%2)").arg(n, QString::fromLocal8Bit(KLTrackName(head))) : n);
  connect(b->icon, &KLDragPlace::drag, b, &KVParamCtrl_ClipDataBlock::iconDrag);
  // This picture is the fallback; the effect's own icon replaces it below if rendering succeeds.
  b->iconPicture = builtinPicture(20, 16, QColor(0, 0, 128));

  // Both entries start out null so that the clean-up loop can destroy whatever was filled in, even
  // when the render reports failure. Only the second picture is used for the icon.
  KLPicture* pictures[2] = {nullptr, nullptr};
  if (KLRenderEffectIcon(clip, clip->cls, 40, 30, pictures, 2) && pictures[1] && pictures[1]->Pixels32) {
    KLPicFlip(pictures[1]);
    // This image only borrows the picture's pixels. Both pixmaps must be made from converted
    // copies before KLPicDestroy runs.
    const QImage image(pictures[1]->Pixels32, pictures[1]->Width, pictures[1]->Height, QImage::Format_RGB32);
    b->dragPicture = QPixmap::fromImage(image.convertToFormat(QImage::Format_Indexed8));
    b->iconPicture = QPixmap::fromImage(image.scaled(20, 16, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  }
  for (KLPicture* p : pictures)
    if (p) KLPicDestroy(p);
  b->icon->setPixmap(b->iconPicture);
  b->icon->setFrameStyle(QFrame::Box | QFrame::Plain);

  // The callback runs before the signals are connected, so changes it causes do not reach the
  // container as finished operations.
  if (clip->cls->OnDialogOpen) {
    KLInstance inst;
    b->prepare(&inst);
    clip->cls->OnDialogOpen(&inst);
    KLInstanceRelease(&inst);
  }
  connect(b, &KVParamCtrl::dataChanged, this, &KVParams::dataWasChanged);
  connect(b, &KVParamCtrl_DataBlock::wantsToBeClosed, this, &KVParams::removeCtrl);
  connect(b, &KVParamCtrl::timeChanged, this, &KVParamCtrl::timeWasChanged);
  connect(b, &KVParamCtrl_ClipDataBlock::clipMediaChanged, this, &KVParams::onClipMediaChanged);
  // The layout appends at its end, so the filler is removed and made anew to stay below the newest
  // block.
  delete filler;
  contentLayout->addWidget(b);
  newFiller();
  // From here on blockOf finds the block and removeCtrl can unlink it.
  appendChild(b);
  b->show();
  b->setOpen(true);
}

void KVParams::removeCtrl(KVParamCtrl* block)
{
  // A control that is not in the list is ignored, so a repeated close request for the same block
  // does nothing.
  KVParamCtrl* c = firstChild;
  while (c && c != block) c = c->nextSibling;
  if (!c) return;
  // The block leaves the list at once although its deletion is deferred. Reopening the clip in
  // between therefore builds a new block instead of finding the dying one.
  if (c->prevSibling) c->prevSibling->nextSibling = c->nextSibling;
  else firstChild = c->nextSibling;
  if (c->nextSibling) c->nextSibling->prevSibling = c->prevSibling;
  // The close button's own signal may still be running: delete afterwards.
  c->hide();
  c->deleteLater();
}

// A block holds a bare pointer to its clip, so it has to be removed or given another clip before
// that clip is destroyed.
void KVParams::removeClipBlock(KLClip* clip)
{
  if (KVParamCtrl_ClipDataBlock* b = blockOf(clip)) removeCtrl(b);
}

void KVParams::replaceClip(KLClip* oldClip, KLClip* newClip)
{
  if (KVParamCtrl_ClipDataBlock* b = blockOf(oldClip)) b->replaceClip(oldClip, newClip);
}

// The details of the edit end here. Only Changed counts as an operation; Complete or Notify alone
// emits nothing.
void KVParams::dataWasChanged(int f, DForm*, void*, int, int)
{
  if (f & Changed) emit EndOperationSignal();
}

void KVParams::onClipMediaChanged(KLClip* clip) { emit clipMediaChanged(clip); }

// These colours were written into each widget's own palette and do not follow a change of
// preferences, so they are set again, including the filler's.
void KVParams::lookUpdate()
{
  setBackground(view, windowBackground());
  setBackground(view->viewport(), windowBackground());
  setBackground(content, KLPrefsColor(KL_COLOR_PARAM_CONTROL));
  setBackground(filler, KLPrefsColor(KL_COLOR_PARAM_CONTROL));
  KVParamCtrl::lookUpdate();
}

// ---------------------------------------------------------------- Effects window

KVParamDlg* KVParamDlg::create(QWidget* parent)
{
  // The parent counts only on the call that builds the window; later calls return the existing
  // one.
  if (!g_window) g_window = new KVParamDlg(parent);
  return g_window;
}

KVParamDlg* KVParamDlg::instance() { return g_window; }

KVParamDlg::KVParamDlg(QWidget* parent)
    : QMainWindow(parent, parent ? Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                                 : Qt::Dialog)
{
  setObjectName(QStringLiteral("KVParamDlg"));
  setWindowTitle(tr("Effects"));
  // At least 1, so that the icon is never scaled to an empty size. A title bar of 24 gives an icon
  // of 21.
  const int side = std::max(1, style()->pixelMetric(QStyle::PM_TitleBarHeight) - 3);
  setWindowIcon(builtinPicture(24, 24, QColor(0, 96, 0))
                    .scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  auto* central = new QWidget(this);
  auto* box = new QVBoxLayout(central);
  box->setContentsMargins(2, 2, 2, 2);
  params = new KVParams(central);
  box->addWidget(params);
  setCentralWidget(central);
  connect(params, &KVParams::EndOperationSignal, this, &KVParamDlg::operationEnded);
  connect(params, &KVParamCtrl::timeChanged, this, &KVParamDlg::currentTimeWasChanged);
  connect(params, &KVParams::clipMediaChanged, this, &KVParamDlg::onClipMediaChanged);
  result = false;
  lookUpdate();
}

KVParamDlg::~KVParamDlg()
{
  // Once this is cleared, instance() returns null and create() can build a new window.
  if (g_window == this) g_window = nullptr;
}

void KVParamDlg::setTime(double t) { params->setTime(t); }

void KVParamDlg::lookUpdate()
{
  setBackground(this, KLPrefsColor(KL_COLOR_PARAM_CONTROL));
  params->lookUpdate();
}

void KVParamDlg::currentTimeWasChanged(double t) { emit currentTimeChanged(t); }
void KVParamDlg::onClipMediaChanged(KLClip* clip) { emit clipMediaChanged(clip); }
void KVParamDlg::replaceClip(KLClip* oldClip, KLClip* newClip) { params->replaceClip(oldClip, newClip); }
void KVParamDlg::operationEnded() { emit EndOperationSignal(); }

// The result is stored before closing, and since closeEvent only hides the window, it can still be
// read afterwards.
void KVParamDlg::okPressed()
{
  result = true;
  close();
}

void KVParamDlg::cancelPressed()
{
  result = false;
  close();
}

// Keys other than F1 are passed out as a signal and do not reach the base class. The event pointer
// is valid only during the call, so receivers need a direct connection.
void KVParamDlg::keyPressEvent(QKeyEvent* e)
{
  if (e->key() == Qt::Key_F1) {
    KLOpenManual(this, nullptr, "effects_window");
    e->accept();
    return;
  }
  emit keyPressed(e);
}

void KVParamDlg::mousePressEvent(QMouseEvent* e) { e->accept(); }

// Ignoring the event keeps the window and its open blocks alive, so they are still there when it
// is shown again.
void KVParamDlg::closeEvent(QCloseEvent* e)
{
  hide();
  e->ignore();
}

// ---------------------------------------------------------------- format dialog

KLParamDlg3_DB::KLParamDlg3_DB(QWidget* parent, KLOutputPreset* settings, KLDataForm* form, void* block,
                               KLOutputFormatEntry* format)
    : QDialog(parent)
{
  setObjectName(QStringLiteral("KLParamDlg3_DB"));
  setModal(true);
  // The dialog deletes itself when closed: it must be created with new, and its members must not
  // be read afterwards.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowIcon(builtinPicture(16, 16, QColor(96, 96, 0)));
  setWindowTitle(lastComponent(format ? format->name : nullptr) + QStringLiteral(" format settings"));
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  view = makeView(this);
  view->setFrameStyle(2);
  box->addWidget(view);
  // Has no parent until view->setWidget below hands it to the scroll area. The format's callback
  // sees it before that.
  dataBlock = new KVParamCtrl_OFDataBlock(nullptr, settings, form, block, format);
  if (format && format->OnDialogOpen) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    KLInstance inst;
    dataBlock->prepare(&inst);
    format->OnDialogOpen(&inst);
    KLInstanceRelease(&inst);
    QApplication::restoreOverrideCursor();
  }
  dataBlock->curveButton->hide();
  dataBlock->closeButton->hide();
  dataBlock->title->hide();
  dataBlock->icon->hide();
  dataBlock->setOpen(true);
  dataBlock->collapsible = 0;
  view->setWidget(dataBlock);
  fitToBlock();

  auto* row = new QHBoxLayout;
  row->setContentsMargins(2, 2, 2, 2);
  ok = new QPushButton(tr("O&K"), this);
  ok->setObjectName(QStringLiteral("Ok"));
  ok->setDefault(true);
  // With auto-default off on both buttons, Enter stays with OK even when Cancel has the focus.
  ok->setAutoDefault(false);
  cancel = new QPushButton(tr("&Cancel"), this);
  cancel->setObjectName(QStringLiteral("Cancel"));
  cancel->setDefault(false);
  cancel->setAutoDefault(false);
  row->addStretch();
  row->addWidget(ok);
  row->addSpacing(8);
  row->addWidget(cancel);
  row->addStretch();
  box->addLayout(row);
  connect(ok, &QPushButton::clicked, this, &KLParamDlg3_DB::okPressed);
  connect(cancel, &QPushButton::clicked, this, &KLParamDlg3_DB::cancelPressed);
  setBackground(this, windowBackground());
  setMinimumSize(320, 32);
  // A format shows and hides rows as values change (the MPEG types): the
  // view follows once the block has laid them out.
  connect(dataBlock, &KVParamCtrl::dataChanged, this,
          [this] { QTimer::singleShot(0, this, &KLParamDlg3_DB::fitToBlock); });
}

// The block's size hint counts its rows only, but its layout also needs its
// margins and spacer row, and a row group may be wider than the view: held
// to the hint, every row is squeezed and cut. The block keeps what its
// layout needs, and the view, at least 320 wide and the hint + 8 high, shows
// all of it without scrolling.
namespace {

// A control's hint is one line high, but its frame and margins around the
// name row ask for more: each row of the dialog keeps what its own layout
// asks for, members before the groups that hold them.
void holdToLayouts(KVParamCtrl* parent)
{
  for (KVParamCtrl* c = parent->firstChild; c; c = c->nextSibling) {
    // Depth first, because a group's layout can only ask for the right height once its members'
    // minimum heights are set.
    holdToLayouts(c);
    if (QLayout* l = c->layout()) {
      l->activate();
      // The qualified call skips the control's own sizeHint and asks its layout instead. A control
      // fixed at 20 whose layout needs 26 has its maximum raised first, then its minimum.
      const int need = c->QFrame::sizeHint().height();
      // A control fixed at its hint's height grows to it as well.
      if (c->maximumHeight() < need) c->setMaximumHeight(need);
      c->setMinimumHeight(need);
    }
  }
}

} // namespace

void KLParamDlg3_DB::fitToBlock()
{
  holdToLayouts(dataBlock);
  if (QLayout* l = dataBlock->layout()) l->activate();
  // Read after the rows are held and the layout is activated; earlier it would give the old need.
  const QSize need = dataBlock->QFrame::sizeHint();
  dataBlock->setMinimumHeight(need.height());
  // A row group's hint is the sum of its members' hints, short of what its
  // own layout asks for.
  int width = need.width();
  const QMargins m = dataBlock->contentsMargins() + dataBlock->layout()->contentsMargins();
  // Hidden rows do not widen the view. A visible group of 350 with margins of 4 on either side
  // needs 358.
  for (KVParamCtrl* c = dataBlock->firstChild; c; c = c->nextSibling)
    if (!c->isHidden()) width = std::max(width, c->QFrame::sizeHint().width() + m.left() + m.right());
  const int frame = 2 * view->frameWidth();
  view->setMinimumWidth(std::max(320, width + frame));
  view->setMinimumHeight(std::max(dataBlock->sizeHint().height() + 8, need.height() + frame));
  // The window only ever grows: at 400 x 300 with a hint of 360 x 340 it becomes 400 x 340, so a
  // size the user has enlarged is kept.
  if (isVisible()) resize(size().expandedTo(sizeHint()));
}

// The controls measure themselves again once polished for the screen.
void KLParamDlg3_DB::showEvent(QShowEvent* e)
{
  // The first pass sizes the dialog before it appears; the queued one repeats the fit after the
  // event has been handled.
  fitToBlock();
  QDialog::showEvent(e);
  QTimer::singleShot(0, this, &KLParamDlg3_DB::fitToBlock);
}

// Neither slot touches the edited values, so the result code alone tells OK from Cancel.
void KLParamDlg3_DB::okPressed() { done(1); }
void KLParamDlg3_DB::cancelPressed() { done(0); }
