/*
 * Lets the user style lines of text and turns them into geometry. The slots of the controls write
 * a choice into the area or its lines and lay the text out again, while the area's signals bring
 * its current style back to the controls; the updating flag keeps that second path from setting
 * off the first. The dialog wraps this editor and hands its lines to KLTCreateText, which builds
 * under the lock and records the undo step after letting it go. The same editor also stands behind
 * the rich text interface, where it loads and returns markup.
 */
#include "kltwidget_gui.h"

#include "klfont.h"
#include "klfontitem_gui.h"
#include "klgeoview.h"
#include "klmarkup.h"
#include "kltarea_gui.h"
#include "kltext.h"

#include "shell/klfacade.h"
#include "core/klcore.h"
#include "core/klcurve.h"
#include "core/klgeo.h"
#include "core/klhistory.h"
#include "core/klproject.h"
#include "widgets/klvaluectrls_gui.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QToolButton>

#include <cmath>
#include <vector>

namespace {

// Four strokes of text lines, flush left, centred or flush right.
QIcon alignIcon(int alignment)
{
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  const int widths[4] = {12, 8, 12, 6};
  for (int i = 0; i < 4; ++i) {
    const int w = widths[i];
    // Alignment 0 is left, 1 is right and 2 is centre, the coding used by the buttons and the area
    // alike. The stroke 8 wide starts at x 2, 6 or 4 in turn.
    const int x = alignment == 0 ? 2 : alignment == 1 ? 14 - w : (16 - w) / 2;
    p.fillRect(x, 3 + 3 * i, w, 1, Qt::black);
  }
  return QIcon(pm);
}

QToolButton* alignButton(QWidget* parent, const char* name, int alignment, const QString& tip)
{
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setAutoRaise(true);
  b->setCheckable(true);
  // A click leaves the keyboard focus where it was, so typing can go on after the alignment
  // changes.
  b->setFocusPolicy(Qt::NoFocus);
  b->setMinimumHeight(20);
  b->setFixedHeight(18);
  b->setIcon(alignIcon(alignment));
  b->setToolTip(tip);
  return b;
}

QLabel* label(const QString& text, QWidget* parent)
{
  auto* l = new QLabel(text, parent);
  l->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
  return l;
}

// One decimal, cut toward zero.
QString oneDecimal(double v) { return QString::number(std::trunc(v * 10) * 0.1, 'g', 6); }

} // namespace

KLTWidget::KLTWidget(QWidget* parent, Qt::WindowFlags) : QFrame(parent)
{
  setObjectName("KLTWidget");
  KLLoadStartupFonts();

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(4, 4, 4, 4);
  column->addLayout(row);

  fontLabel = label(tr("Font"), this);
  fontBox = new QComboBox(this);
  fontBox->setMinimumWidth(72);
  fontBox->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
  sizeLabel = label(tr("Size"), this);
  sizeBox = new QComboBox(this);
  sizeBox->setEditable(true);
  sizeBox->setFixedWidth(48);
  for (const char* s : {"10", "12", "14", "16", "20", "24", "28", "32", "48", "72"}) sizeBox->addItem(s);
  leftButton = alignButton(this, "bLeft", 0, tr("Align Left"));
  centerButton = alignButton(this, "bCenter", 2, tr("Align Center"));
  rightButton = alignButton(this, "bRight", 1, tr("Align Right"));
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(0);
  for (QToolButton* b : {leftButton, centerButton, rightButton}) buttons->addWidget(b);
  spacingLabel = label(tr("Spacing"), this);
  spacingBox = new QComboBox(this);
  spacingBox->setEditable(true);
  spacingBox->setFixedWidth(48);
  for (const char* s : {"24", "32", "48", "64", "96"}) spacingBox->addItem(s);
  kerningBox = new QCheckBox(tr("&Kerning"), this);
  kerningBox->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
  kerningBox->setChecked(true);
  kerningBox->hide();
  fitBox = new QCheckBox(tr("&Fit view"), this);
  fitBox->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);

  row->addWidget(fontLabel);
  row->addWidget(fontBox);
  row->addSpacing(16);
  row->addWidget(sizeLabel);
  row->addWidget(sizeBox);
  row->addLayout(buttons);
  row->addSpacing(16);
  row->addWidget(spacingLabel);
  row->addWidget(spacingBox);
  row->addWidget(kerningBox);
  row->addWidget(fitBox);

  area = new KLTArea(this);
  column->addWidget(area);
  column->setContentsMargins(2, 2, 2, 2);

  connect(fontBox, qOverload<int>(&QComboBox::activated), this, &KLTWidget::fontChanged);
  // Typing and picking both change the edit text. The activated signal is connected as well
  // because it also comes when the entry already shown is picked again, which changes no text.
  connect(sizeBox, &QComboBox::editTextChanged, this, qOverload<const QString&>(&KLTWidget::sizeChanged));
  connect(sizeBox, qOverload<int>(&QComboBox::activated), this, qOverload<int>(&KLTWidget::sizeChanged));
  connect(spacingBox, &QComboBox::editTextChanged, this,
          qOverload<const QString&>(&KLTWidget::advanceChanged));
  connect(spacingBox, qOverload<int>(&QComboBox::activated), this, qOverload<int>(&KLTWidget::advanceChanged));
  connect(kerningBox, &QCheckBox::toggled, this, &KLTWidget::kerningToggled);
  connect(fitBox, &QCheckBox::toggled, this, &KLTWidget::fitToggled);
  connect(leftButton, &QToolButton::clicked, this, &KLTWidget::align_left);
  connect(centerButton, &QToolButton::clicked, this, &KLTWidget::align_center);
  connect(rightButton, &QToolButton::clicked, this, &KLTWidget::align_right);
  connect(area, &KLTArea::currentFontChanged, this, &KLTWidget::changeCurrentFont);
  connect(area, &KLTArea::currentSizeChanged, this, &KLTWidget::changeCurrentSize);
  connect(area, &KLTArea::currentAdvanceChanged, this, &KLTWidget::changeCurrentAdvance);
  connect(area, &KLTArea::currentAlignmentChanged, this, &KLTWidget::changeCurrentAlignment);
  connect(area, &KLTArea::textChanged, this, &KLTWidget::slotTextChanged);

  // Fonts that do not open have no name to show and are left out.
  updating = 1;
  for (KLTFont* f = KLTFontList(); f; f = f->next) {
    const KLTFontItem item(f);
    if (item.text().isEmpty()) continue;
    // The entry carries the bare font pointer as void*, and fontAt must cast it back from the same
    // type. The box does not own the font.
    fontBox->addItem(item.text(), QVariant::fromValue(static_cast<void*>(f)));
  }
  // Sorting moves each entry together with its data, so an index in the box says nothing about the
  // place in the font list. Go through fontAt.
  fontBox->model()->sort(0);
  // Whatever style the area took on in its constructor was set before the signals were connected,
  // so the controls are filled by hand once.
  changeCurrentFont(area->currentFont);
  changeCurrentSize(area->currentSize);
  changeCurrentAdvance(area->currentAdvance);
  changeCurrentAlignment(area->currentAlignment);
  updating = 0;
  // The box is hidden, but its state still counts: the dialog passes it to KLTCreateText as
  // fitScale.
  fitBox->hide();
}

// The range check also covers the index -1 that a combo box reports when it has no current entry.
KLTFont* KLTWidget::fontAt(int index) const
{
  if (index < 0 || index >= fontBox->count()) return nullptr;
  return static_cast<KLTFont*>(fontBox->itemData(index).value<void*>());
}

void KLTWidget::slotTextChanged() { emit textChanged(); }

// With a selection in the current line the selected part is restyled and the layout redone.
// Without one the font only becomes the area's current font, and the existing runs stay as they
// are.
void KLTWidget::fontChanged(int index)
{
  if (updating) return;
  KLTFont* font = fontAt(index);
  if (!font) return;
  if (area->currentLine->countSelected(nullptr, nullptr)) {
    area->currentLine->setStyle(false, font, 0);
    area->fitToView();
    area->renderLines();
    area->updateCurrentStyle();
  } else {
    area->currentFont = font;
  }
  area->update();
}

// The index is not needed: the edit text already holds the picked entry, so picking and typing
// share one path.
void KLTWidget::sizeChanged(int) { sizeChanged(sizeBox->currentText()); }

// Runs at each change of the edit text, not at the end of the entry: typing 48 applies 4 first and
// then 48.
void KLTWidget::sizeChanged(const QString& text)
{
  if (updating) return;
  bool ok = false;
  double size = text.toDouble(&ok);
  if (!ok) size = 0;
  if (area->currentLine->countSelected(nullptr, nullptr)) {
    area->currentLine->setStyle(false, nullptr, size);
    area->fitToView();
    area->renderLines();
    area->updateCurrentStyle();
  } else {
    area->currentSize = size;
  }
  area->update();
}

void KLTWidget::advanceChanged(int) { advanceChanged(spacingBox->currentText()); }

// Spacing belongs to whole lines, not to runs. The current line takes it even without a selection,
// and so does every other line that holds one.
void KLTWidget::advanceChanged(const QString& text)
{
  if (updating) return;
  const double advance = text.toDouble();
  for (KLTCharline* l = area->firstLine; l; l = l->next)
    if (l == area->currentLine || l->countSelected(nullptr, nullptr)) l->advance = advance;
  area->fitToView();
  area->renderLines();
  area->updateCurrentStyle();
  // Sent in the area's name, so that it travels the same way as an edit: through slotTextChanged
  // to this widget's own textChanged and on to the rich text editor's callback.
  emit area->textChanged();
  area->update();
}

void KLTWidget::fitToggled(bool on)
{
  if (updating) return;
  area->fit = on;
  area->fitToView();
  area->renderLines();
  area->update();
  sizeLabel->setEnabled(!on);
  sizeBox->setEnabled(!on);
}

// Takes in every run of the current line, selected or not. The order goes from the inside out:
// runs are measured with the new setting, then the line's metrics, the fit and the rendering
// follow.
void KLTWidget::kerningToggled(bool on)
{
  if (updating) return;
  for (KLTRun* r = area->currentLine->runs; r; r = r->next) {
    r->kerning = on;
    r->measure();
  }
  area->currentLine->updateMetrics();
  area->fitToView();
  area->renderLines();
  area->update();
}

// Qt flips a checkable button before it sends clicked. A button that was up is therefore found
// checked and sets the alignment; one that was already down is found unchecked and is pressed in
// again, so a click cannot leave the text without an alignment shown. The other buttons are
// released by changeCurrentAlignment when the area reports the change.
void KLTWidget::alignClicked(QToolButton* button, int alignment)
{
  if (updating) return;
  if (button->isChecked()) {
    area->setAlignment(alignment);
    return;
  }
  updating = 1;
  button->setChecked(true);
  updating = 0;
}

void KLTWidget::align_left() { alignClicked(leftButton, 0); }
void KLTWidget::align_center() { alignClicked(centerButton, 2); }
void KLTWidget::align_right() { alignClicked(rightButton, 1); }

void KLTWidget::changeCurrentFont(KLTFont* font)
{
  // The old value is put back instead of 0 because the constructor calls these setters inside its
  // own updating block, which a plain reset would end early.
  const uint8_t was = updating;
  updating = 1;
  // The font box is not editable, so this selects the entry with that name and changes nothing
  // when there is none.
  if (font) fontBox->setCurrentText(QString::fromLatin1(font->faceName));
  updating = was;
}

void KLTWidget::changeCurrentSize(double size)
{
  const uint8_t was = updating;
  updating = 1;
  // Setting the text of an editable box emits editTextChanged. Without the flag the shortened
  // number would be written back to the area: a size of 12.37 would return as 12.3.
  sizeBox->setCurrentText(oneDecimal(size));
  updating = was;
}

void KLTWidget::changeCurrentAdvance(double advance)
{
  const uint8_t was = updating;
  updating = 1;
  spacingBox->setCurrentText(oneDecimal(advance));
  updating = was;
}

void KLTWidget::changeCurrentAlignment(int alignment)
{
  const uint8_t was = updating;
  updating = 1;
  rightButton->setChecked(alignment == 1);
  centerButton->setChecked(alignment == 2);
  // Values other than 1 and 2 show as left, so exactly one button ends up checked.
  leftButton->setChecked(alignment != 1 && alignment != 2);
  updating = was;
}

// ---------------------------------------------------------------- Create text

QString& KLTLastText()
{
  static QString text;
  return text;
}

// The parent and the caption count only when the dialog is made. A null project on a later call
// leaves the kept one in place.
KLCreateTextDlg* KLCreateTextDlg::open(QWidget* parent, const QString& caption, KLProject* project)
{
  // Kept over the window active at the first opening, which may close for
  // good before the next one: the pointer lets go with the dialog.
  static QPointer<KLCreateTextDlg> kept;
  // The kept dialog builds into the timeline it is opened for: the one it was
  // made with may have been closed since.
  if (!kept)
    kept = new KLCreateTextDlg(parent, caption, project);
  else if (project)
    kept->project = project;
  kept->show();
  kept->raise();
  kept->activateWindow();
  return kept;
}

KLCreateTextDlg::KLCreateTextDlg(QWidget* parent, const QString& caption, KLProject* p)
    : QDialog(parent), project(p)
{
  setObjectName("KLCreateTextDlg");
  setModal(true);
  setWindowTitle(caption.isEmpty() ? tr("Create text") : caption);
  setWindowIcon(QIcon(alignIcon(2).pixmap(20, 20)));
  setSizeGripEnabled(true);
  resize(400, 300);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(4, 4, 4, 4);
  text = new KLTWidget(this);
  column->addWidget(text);
  hullBox = new QCheckBox(tr("&Hull for every char"), this);
  column->addWidget(hullBox);
  auto* row = new QHBoxLayout;
  row->addStretch();
  okButton = new QPushButton(tr("O&K"), this);
  row->addWidget(okButton);
  row->addSpacing(16);
  cancelButton = new QPushButton(tr("&Cancel"), this);
  row->addWidget(cancelButton);
  row->addStretch();
  column->addLayout(row);
  connect(okButton, &QPushButton::clicked, this, &KLCreateTextDlg::accept);
  connect(cancelButton, &QPushButton::clicked, this, &KLCreateTextDlg::reject);

  KLTArea* area = text->area;
  KLTCharline* line = area->currentLine;
  if (KLTLastText().isEmpty()) KLTLastText() = tr("Sample string");
  while (line->runs && line->runs->next) line->removeRun(line->runs->next);
  // The loop above has cut the line down to its first run, which now takes the whole text.
  if (line->runs) line->runs->setText(KLTLastText());
  line->updateMetrics();
  area->fitToView();
  area->renderLines();

  // Choosing an entry from code does not emit activated, so the font is put on the line by hand.
  // If no entry has this name, the box keeps its current one and that font is used; with an empty
  // box fontAt gives null and the line is left alone.
  text->fontBox->setCurrentText("Arial");
  if (KLTFont* font = text->fontAt(text->fontBox->currentIndex())) line->setStyle(true, font, 0);
  area->fitToView();
  area->renderLines();
  area->updateCurrentStyle();
  area->update();
  // This box is editable, so a change of its text does run sizeChanged, which styles a selection
  // or sets the area's current size. The line itself gets its size in the next step.
  text->sizeBox->setCurrentText("32");
  line->setStyle(true, nullptr, 32.0);
  area->fitToView();
  area->renderLines();
  area->updateCurrentStyle();
  area->caret = 0;
}

namespace {
KLGeo* build(KLProject* project, KLTCharline* first, bool hull, bool fitScale);
}

KLGeo* KLTCreateText(KLProject* project, KLTCharline* first, bool hull, bool fitScale)
{
  if (!project) return nullptr;
  KLGeo* group = nullptr;
  {
    KLLocker lock;
    group = build(project, first, hull, fitScale);
  }
  // The history's snapshot and the inspector read the project under the lock
  // themselves.
  if (!group) return nullptr;
  // Reached only with a finished group, so a build that returned null leaves no undo entry.
  KLUndoAddf(nullptr, "Create text");
  KLGeoTreeRefresh(3);
  return group;
}

namespace {

// What buildShapes returns for one run is the target of the next run on the same line, and each
// line starts again at the group. A run without a font is skipped and leaves a null target to the
// run after it. The caller must hold the project lock.
KLGeo* build(KLProject* project, KLTCharline* first, bool hull, bool fitScale)
{
  KLGeo* group = KLGeoGroupNew(project, "text_", 0);
  char error[256] = {};
  for (KLTCharline* l = first; l; l = l->next) {
    KLGeo* target = group;
    for (KLTRun* r = l->runs; r; r = r->next) {
      if (!r->font()) {
        target = nullptr;
        continue;
      }
      // Layout pixels are scaled to project units here: a run at x 150 is placed at 1.5.
      target = r->font()->buildShapes(project, target, 0, hull, error, r->x * 0.01, r->y * 0.01, r->size,
                                      r->kerning, r->chars, int(r->length));
    }
  }
  if (!group) return nullptr;
  std::vector<KLGeo*> handles;
  for (KLGeo* g = project->geometry; g; g = g->next) {
    if (g->cls == KLGeoVertexClass()) g->display[0] = 1;
    // The second test keeps a null class from matching geometry whose own class is null. Matches
    // are only collected here, because deleting them during the walk would pull the list from
    // under g->next.
    if (g->cls == KLGeoVectorClass() && KLGeoVectorClass()) handles.push_back(g);
  }
  for (KLGeo* g : handles) KLGeoDeleteRight(g, 1);
  if (fitScale) {
    double box[4];
    KLGeoBoundsAt(group, 0, box);
    const double w = box[2] - box[0];
    // Scales the group to a width of one unit: a box 4 wide gets 0.25 in x and y, while z stays at
    // 1. A box without width is left unscaled, which also avoids dividing by zero.
    if (w > 0) KLKfSet(group->scale, 0, 3, 1 / w, 1 / w, 1);
  }
  KLGeoParentSpace(group, 0, 0, 0);
  KLGeoEvalAll(project, 0);
  // The pivot is centred last, after the new scale and parent space have been evaluated.
  KLGeoCentrePivot(group, 0);
  return group;
}

} // namespace

void KLCreateTextDlg::accept()
{
  // Override cursors are stacked, so a return added before the matching restore would leave the
  // wait cursor on.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  KLTArea* area = text->area;
  KLTCreateText(project, area->firstLine, hullBox->isChecked(), text->fitBox->isChecked());
  QApplication::restoreOverrideCursor();
  QString last;
  // All lines were built, but only the current line is remembered, its runs joined: "Hello " and
  // "world" become "Hello world". A new dialog starts with this as a single run.
  for (KLTRun* r = area->currentLine->runs; r; r = r->next) last += r->text();
  KLTLastText() = last;
  // Closes the dialog without deleting it, so open can show it again with its contents.
  done(1);
}

void KLCreateTextDlg::reject() { done(0); }

// ---------------------------------------------------------------- RichText

namespace {

// Puts a KLTWidget behind the KLRichTextEditor interface. The widget belongs to its Qt parent and
// is held here by a bare pointer, so this object must not be used after the parent has destroyed
// it.
class RichTextEditor : public KLRichTextEditor {
public:
  explicit RichTextEditor(QWidget* parent) : tool(new KLTWidget(parent))
  {
    // The connection lasts as long as the widget, not as long as this object, and the lambda uses
    // this object: it has to live while the widget can still emit.
    QObject::connect(tool, &KLTWidget::textChanged, tool, [this] {
      if (textChanged) textChanged();
    });
  }
  QWidget* widget() override { return tool; }
  void loadMarkup(const std::u16string& markup) override
  {
    KLTArea* area = tool->area;
    KLTCharline* lines = markupToRichText(QString::fromStdU16String(markup));
    // Markup that gives no lines becomes one empty line, since the slots use the area's current
    // line without a null check.
    if (!lines) lines = new KLTCharline;
    while (KLTCharline* l = area->firstLine) {
      // Unlinking moves firstLine on, which is what ends the loop, and must come before the
      // delete.
      l->unlink(&area->firstLine, &area->currentLine);
      delete l;
    }
    area->firstLine = area->currentLine = lines;
    for (KLTCharline* l = lines; l; l = l->next)
      QObject::connect(l, &KLTCharline::textChanged, area, &KLTArea::slotTextChanged);
    // The old caret position may lie beyond the end of the new text.
    area->caret = 0;
    area->fitToView();
    area->renderLines();
    area->updateCurrentStyle();
    area->update();
  }
  std::u16string markup() const override { return richTextToMarkup(tool->area->firstLine).toStdU16String(); }
  KLTWidget* tool;
};

// Each call makes a fresh editor with a widget of its own under the given parent.
KLRichTextEditor* makeEditor(QWidget* parent) { return new RichTextEditor(parent); }

} // namespace

void KLTInstallRichTextEditor() { KLRichTextSetMaker(makeEditor); }
