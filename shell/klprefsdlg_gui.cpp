// The preferences dialog and its tree.
#include "klprefsdlg.h"

#include "klasker.h"
#include "klfacade.h"
#include "kllang.h"
#include "klprefs.h"

#include <QColorDialog>
#include <QCoreApplication>
#include <QFontDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <cmath>
#include <initializer_list>

namespace {

// Lets the user edit the preferences store through a tree of rows, each holding a pointer into the
// store and its own working copy of the value. Building the dialog creates the rows, and each
// value row takes its copy from the store at once. A press in the value column opens an editor
// that alters just the working copy, marks the row changed and enables Apply. Applying copies the
// changed rows into the store, writes the settings and refreshes the windows. The row pointers are
// taken once, so the store's colour and font tables must exist before the rows and stay where they
// are afterwards.
const char* const kIcon[] = {
    "20 20 7 1", "  c None", ". c #303038", "+ c #B4B4BC", "@ c #F0F0F4", "r c #C83030", "g c #30A030", "b c #3050C8",
    "                    ",
    " @@@@@@@@@@@@@@@@@. ",
    " @++++++++++++++++. ",
    " @+++++++++rr.++++. ",
    " @+++++++++rr.++++. ",
    " @+........rr....+. ",
    " @+++++++++rr.++++. ",
    " @+++++++++rr.++++. ",
    " @+++gg.++++++++++. ",
    " @+++gg.++++++++++. ",
    " @+..gg..........+. ",
    " @+++gg.++++++++++. ",
    " @+++gg.++++++++++. ",
    " @+++++++bb.++++++. ",
    " @+++++++bb.++++++. ",
    " @+......bb......+. ",
    " @+++++++bb.++++++. ",
    " @+++++++bb.++++++. ",
    " @................. ",
    "                    ",
};
const char* const kArrow[] = {
    "12 16 2 1", "  c None", ". c #000000",
    "            ",
    "            ",
    "            ",
    "            ",
    "            ",
    "            ",
    " .......... ",
    "  ........  ",
    "   ......   ",
    "    ....    ",
    "     ..     ",
    "            ",
    "            ",
    "            ",
    "            ",
    "            ",
};

// Set as the tree's palette base, from which the delegate takes the cell background, so changing
// it here recolours both the tree and the value cells.
const QColor kTreeBackground(192, 192, 200);
const QColor kHoverFrame(96, 0, 0);

// Colour and font rows: the groups below "Windows", the label and the slot.
struct SlotRow {
  // Labels of up to two nested groups; a null ends the path early, so {"Effects", nullptr} puts
  // the row directly under "Effects".
  const char* groups[2];
  const char* label;
  // Color or Font only: the dialog's constructor treats whatever is not Color as a font row.
  KLPrefsItem::Kind kind;
  // Index into the store's colour table or font table, depending on kind; the same number means
  // different things in the two.
  int slot;
};

// Yields the literal unchanged. The tables thus hold source text, and translation waits until tr()
// runs while the rows are built.
#define T(text) QT_TRANSLATE_NOOP("KLPrefs", text)

// The order here does not decide the order on screen, because the tree sorts by label. Rows naming
// the same groups share one group item.
const SlotRow kSlotRows[] = {
    {{T("Effects"), nullptr}, T("Line Color"), KLPrefsItem::Color, KL_COLOR_EFFECTS_LINE},
    {{T("Effects"), T("Parameter Name")}, T("Text Color"), KLPrefsItem::Color, KL_COLOR_EFFECTS_NAME_TEXT},
    {{T("Effects"), T("Parameter Value")}, T("Text Color"), KLPrefsItem::Color, KL_COLOR_EFFECTS_VALUE_TEXT},
    {{T("Effects"), nullptr}, T("Background Color"), KLPrefsItem::Color, KL_COLOR_EFFECTS_BACKGROUND},
    {{T("Effects"), T("Parameter Value")}, T("Active Color"), KLPrefsItem::Color, KL_COLOR_EFFECTS_VALUE_ACTIVE},
    {{T("Effects"), T("Parameter Value")}, T("Active Text Color"), KLPrefsItem::Color, KL_COLOR_EFFECTS_VALUE_ACTIVE_TEXT},
    {{T("Timeline"), T("Scale")}, T("Text Color"), KLPrefsItem::Color, KL_COLOR_SCALE_TEXT},
    {{T("Timeline"), T("Scale")}, T("Line Color"), KLPrefsItem::Color, KL_COLOR_SCALE_LINE},
    {{T("Timeline"), T("Track Header")}, T("Color"), KLPrefsItem::Color, KL_COLOR_HEADER},
    {{T("Timeline"), T("Track Header")}, T("Selected Color"), KLPrefsItem::Color, KL_COLOR_HEADER_SELECTED},
    {{T("Timeline"), T("Track Header")}, T("Border Color"), KLPrefsItem::Color, KL_COLOR_HEADER_BORDER},
    {{T("Timeline"), T("Track Header")}, T("Border Shadow Color"), KLPrefsItem::Color, KL_COLOR_HEADER_SHADOW},
    {{T("Timeline"), T("Track Header")}, T("Text Color"), KLPrefsItem::Color, KL_COLOR_HEADER_TEXT},
    {{T("Timeline"), T("Track Header")}, T("Selected Text Color"), KLPrefsItem::Color, KL_COLOR_HEADER_SELECTED_TEXT},
    {{T("Timeline"), T("Track")}, T("Color"), KLPrefsItem::Color, KL_COLOR_TRACK},
    {{T("Timeline"), T("Track")}, T("Border Color"), KLPrefsItem::Color, KL_COLOR_TRACK_BORDER},
    {{T("Timeline"), T("Track")}, T("Border Shadow Color"), KLPrefsItem::Color, KL_COLOR_TRACK_SHADOW},
    {{T("Timeline"), T("Clip")}, T("Border Color"), KLPrefsItem::Color, KL_COLOR_CLIP_BORDER},
    {{T("Timeline"), T("Clip")}, T("Border Shadow Color"), KLPrefsItem::Color, KL_COLOR_CLIP_SHADOW},
    {{T("Timeline"), T("Clip")}, T("Text Color"), KLPrefsItem::Color, KL_COLOR_CLIP_TEXT},
    {{T("Timeline"), T("Clip")}, T("Selected Text Color"), KLPrefsItem::Color, KL_COLOR_CLIP_SELECTED_TEXT},
    {{T("Timeline"), T("Clip")}, T("Color"), KLPrefsItem::Color, KL_COLOR_CLIP},
    {{T("Timeline"), T("Clip")}, T("Selected Color"), KLPrefsItem::Color, KL_COLOR_CLIP_SELECTED},
    {{T("Timeline"), nullptr}, T("Time Cursor Color"), KLPrefsItem::Color, KL_COLOR_TIME_CURSOR},
    {{T("Timeline"), nullptr}, T("Background Color"), KLPrefsItem::Color, KL_COLOR_TIMELINE_BACKGROUND},
    {{T("Preview"), nullptr}, T("Background Color"), KLPrefsItem::Color, KL_COLOR_PREVIEW_BACKGROUND},
    {{T("Preview"), nullptr}, T("Text Color"), KLPrefsItem::Color, KL_COLOR_PREVIEW_TEXT},
    {{T("Preview"), nullptr}, T("Frame Color"), KLPrefsItem::Color, KL_COLOR_PREVIEW_FRAME},
    {{T("Preview"), nullptr}, T("Grid color"), KLPrefsItem::Color, KL_COLOR_PREVIEW_GRID},
    {{T("Effects"), T("Parameter Name")}, T("Font"), KLPrefsItem::Font, KL_FONT_EFFECTS_NAME},
    {{T("Effects"), T("Parameter Value")}, T("Font"), KLPrefsItem::Font, KL_FONT_EFFECTS_VALUE},
    {{T("Timeline"), T("Scale")}, T("Text Font"), KLPrefsItem::Font, KL_FONT_SCALE},
    {{T("Timeline"), T("Track Header")}, T("Text Font"), KLPrefsItem::Font, KL_FONT_HEADER},
    {{T("Timeline"), T("Clip")}, T("Text Font"), KLPrefsItem::Font, KL_FONT_CLIP},
    {{T("Preview"), nullptr}, T("Text Font"), KLPrefsItem::Font, KL_FONT_PREVIEW},
};

// For the free helper functions, which have no tr() of their own. It uses the context "KLPrefs",
// the same as the dialog class, so a label translated in either place comes out alike and group
// lookups by text match.
QString tr(const char* text) { return QCoreApplication::translate("KLPrefs", text); }

// Null means the toolkit's number dialog; consulted at each call, so it can be installed before or
// after the dialog is made.
KLPrefsNumberDialog g_numberDialog = nullptr;

// Each editor writes to its reference argument only on acceptance, so a cancelled edit leaves the
// caller's value as it was.
class DefaultEditors : public KLPrefsEditors {
public:
  bool color(QWidget* parent, QColor& color) override
  {
    const QColor c = QColorDialog::getColor(color, parent);
    // The colour dialog reports cancel by returning an invalid colour.
    if (!c.isValid()) return false;
    color = c;
    return true;
  }
  bool font(QWidget* parent, QFont& font) override
  {
    bool ok = false;
    const QFont f = QFontDialog::getFont(&ok, font, parent);
    if (ok) font = f;
    return ok;
  }
  bool number(QWidget* parent, const QString& caption, double& value, double min, double max) override
  {
    if (g_numberDialog) return g_numberDialog(parent, caption, value, min, max);
    bool ok = false;
    // The caption serves as both window title and field label. Three decimals are allowed, so a
    // limit in megabytes can be entered as a fraction.
    const double v = QInputDialog::getDouble(parent, caption, caption, value, min, max, 3, &ok);
    if (ok) value = v;
    return ok;
  }
  int choice(QWidget* parent, const QStringList& texts, int current, const QPoint& at) override
  {
    QMenu menu(parent);
    for (int i = 0; i < texts.size(); ++i) {
      QAction* a = menu.addAction(texts[i]);
      a->setCheckable(true);
      a->setChecked(i == current);
      // The index travels with the action, so the choice is identified by position and two equal
      // texts would still be told apart.
      a->setData(i);
    }
    const QAction* chosen = menu.exec(at);
    // exec() gives null when the menu is dismissed; -1 then tells the caller that nothing was
    // chosen.
    return chosen ? chosen->data().toInt() : -1;
  }
};

DefaultEditors g_defaultEditors;
// Not owned. Null selects the default editors, so whoever installs others must reset this before
// destroying them.
KLPrefsEditors* g_editors = nullptr;
KLPrefsEditors& editors() { return g_editors ? *g_editors : g_defaultEditors; }

// Becomes null by itself when the main window destroys its child dialog, so it never dangles and a
// later create call can make a new one.
QPointer<KLPrefs> g_dialog;

// The pixmap is built on first use rather than as a global, because a QPixmap needs the
// application object to exist.
const QPixmap& arrowPicture()
{
  static const QPixmap arrow(kArrow);
  return arrow;
}

} // namespace

void KLPrefsSetEditors(KLPrefsEditors* e) { g_editors = e; }

void KLPrefsSetNumberDialog(KLPrefsNumberDialog dialog) { g_numberDialog = dialog; }

// ---------------------------------------------------------------- rows

KLPrefsItem::KLPrefsItem(QTreeWidget* parent, const QString& label) : QTreeWidgetItem(parent, QStringList{label})
{
}

// The store pointers are still null here. Whoever creates a value row must set the one for its
// kind before calling takeStore().
KLPrefsItem::KLPrefsItem(QTreeWidgetItem* parent, const QString& label, Kind k)
    : QTreeWidgetItem(parent, QStringList{label}), kind(k)
{
}

// Overwrites the working value, dropping a pending edit, but leaves the changed flag to the
// caller. The pointer for the row's kind must be set, since it is followed without a check.
void KLPrefsItem::takeStore(bool lastChoice)
{
  switch (kind) {
  case Color:
    workColor = *storeColor;
    break;
  case Font:
    workFont = *storeFont;
    break;
  case Number:
    // The unsigned pointer wins when set. The 64-bit working value holds the full range of either
    // store type, so no limit turns negative.
    workNumber = storeUInt ? int64_t(*storeUInt) : int64_t(*storeInt);
    break;
  case Choice:
    // A store value that matches no choice falls back to the first position.
    current = 0;
    for (int i = 0; i < choiceCount; ++i) {
      if (choiceValues[i] != *storeInt) continue;
      current = i;
      if (!lastChoice) break;
    }
    break;
  case Group:
    break;
  }
}

// The delegate draws this text directly and it is never stored in the tree item, so after a change
// to the working value a repaint is enough.
QString KLPrefsItem::valueText() const
{
  switch (kind) {
  case Font:
    return workFont.family() + u' ' + QString::number(workFont.pointSize());
  case Number:
    // Integer division shows whole units: 33554432 with divisor 1048576 and suffix " MB" gives "32
    // MB". A zero divisor counts as 1.
    return QString::number(workNumber / (divisor ? divisor : 1)) + suffix;
  case Choice:
    return current >= 0 && current < choiceCount ? choiceTexts[current] : QString();
  default:
    return QString();
  }
}

// ---------------------------------------------------------------- tree

KLPrefsTree::KLPrefsTree(QWidget* parent) : QTreeWidget(parent)
{
  setObjectName(QStringLiteral("KLPrefsTree"));
  setColumnCount(2);
  setHeaderLabels({tr("Parameter"), tr("Value")});
  setRootIsDecorated(true);
  header()->setSortIndicatorShown(true);
  // Rows are placed by label as they are added and can move when the user clicks a header, so code
  // must find rows by label or pointer, not by child index.
  setSortingEnabled(true);
  sortByColumn(0, Qt::AscendingOrder);
  setFocusPolicy(Qt::NoFocus);
  setSelectionMode(QAbstractItemView::NoSelection);
  header()->setSectionResizeMode(QHeaderView::Stretch);
  QPalette pal = palette();
  pal.setColor(QPalette::Base, kTreeBackground);
  pal.setColor(QPalette::Window, kTreeBackground);
  setPalette(pal);
  setMinimumSize(480, 320);
  // The tree does not take ownership of a delegate; passing itself as the delegate's parent is
  // what frees it.
  setItemDelegate(new KLPrefsDelegate(this));
  setMouseTracking(true);
  // Without tracking on the viewport, moves arrive only while a button is held and the hover frame
  // would not follow the pointer.
  viewport()->setMouseTracking(true);
  connect(this, &QTreeWidget::itemPressed, this, &KLPrefsTree::slotPressed);
}

// The cast relies on every item in this tree being a KLPrefsItem; adding a plain QTreeWidgetItem
// would break it. An invalid index gives null.
KLPrefsItem* KLPrefsTree::row(const QModelIndex& index) const
{
  return static_cast<KLPrefsItem*>(itemFromIndex(index));
}

// Walks with an explicit stack, pushing siblings in reverse so that the first is popped first.
// With A holding a1 and a2, followed by B, the result is A, a1, a2, B. Collapsed rows are
// included.
QList<KLPrefsItem*> KLPrefsTree::rows() const
{
  QList<KLPrefsItem*> out;
  QList<QTreeWidgetItem*> stack;
  for (int i = topLevelItemCount() - 1; i >= 0; --i) stack << topLevelItem(i);
  while (!stack.isEmpty()) {
    QTreeWidgetItem* item = stack.takeLast();
    out << static_cast<KLPrefsItem*>(item);
    for (int i = item->childCount() - 1; i >= 0; --i) stack << item->child(i);
  }
  return out;
}

// Keeps at most one row marked. The pointer is not guarded, so a row must lose its hover before it
// is ever deleted.
void KLPrefsTree::setHover(KLPrefsItem* item)
{
  // Mouse moves come in quick succession; staying on the same row must not cause repaints.
  if (item == m_hover) return;
  if (m_hover) {
    m_hover->hover = false;
    // The old row needs its own repaint, or its frame would stay on screen beside the new one.
    viewport()->update(visualItemRect(m_hover));
  }
  m_hover = item;
  if (m_hover) {
    m_hover->hover = true;
    viewport()->update(visualItemRect(m_hover));
  }
}

void KLPrefsTree::mouseMoveEvent(QMouseEvent* event)
{
  const QPoint pos = event->position().toPoint();
  const int first = columnWidth(0);
  const int both = first + columnWidth(1);
  KLPrefsItem* item = nullptr;
  // Only the value column highlights, as only it reacts to a press. With both columns 240 wide, x
  // from 241 to 479 counts; elsewhere the hover is cleared.
  if (pos.x() > first && pos.x() < both) item = static_cast<KLPrefsItem*>(itemAt(pos));
  setHover(item);
  QTreeWidget::mouseMoveEvent(event);
}

bool KLPrefsTree::viewportEvent(QEvent* event)
{
  // No further move arrives once the pointer has left, so the last row would otherwise stay
  // highlighted.
  if (event->type() == QEvent::Leave) setHover(nullptr);
  return QTreeWidget::viewportEvent(event);
}

// Runs the editor for the row's kind on a local copy and stores the result in the working value
// only if accepted. The store itself is untouched until KLPrefs::apply().
void KLPrefsTree::slotPressed(QTreeWidgetItem* pressed, int column)
{
  if (!pressed || column != 1) return;
  auto* item = static_cast<KLPrefsItem*>(pressed);
  bool accepted = false;
  switch (item->kind) {
  case KLPrefsItem::Color: {
    QColor c = item->workColor;
    // Validity is checked again because installed editors may accept without giving a valid
    // colour.
    if (editors().color(this, c) && c.isValid()) {
      item->workColor = c;
      accepted = true;
    }
    break;
  }
  case KLPrefsItem::Font: {
    QFont f = item->workFont;
    if (editors().font(this, f)) {
      item->workFont = f;
      accepted = true;
    }
    break;
  }
  case KLPrefsItem::Number: {
    const int divisor = item->divisor ? item->divisor : 1;
    double value = double(item->workNumber / divisor);
    // The range is in displayed units. For the memory row the top is 1024 times 1048576, or
    // 1073741824, which fits the 32-bit store field.
    if (editors().number(this, item->text(0), value, 0.0, 1024.0)) {
      // Scales before truncating, so the fraction survives in the stored unit: 1.5 MB becomes
      // 1572864 bytes, while with divisor 1 an entry of 2.7 becomes 2.
      item->workNumber = int64_t(std::trunc(double(divisor) * value));
      accepted = true;
    }
    break;
  }
  case KLPrefsItem::Choice: {
    QStringList texts;
    for (int i = 0; i < item->choiceCount; ++i) texts << item->choiceTexts[i];
    // Opens the popup at the left edge of the value column, one pixel below the row, so the row
    // stays visible.
    const QPoint at = viewport()->mapToGlobal(QPoint(columnWidth(0), visualItemRect(item).bottom() + 1));
    const int id = editors().choice(this, texts, item->current, at);
    // Rejects -1 for a dismissed menu as well as an index outside the list from an installed
    // editor.
    if (id >= 0 && id < item->choiceCount) {
      item->current = id;
      accepted = true;
    }
    break;
  }
  case KLPrefsItem::Group:
    break;
  }
  if (!accepted) return;
  // Set on acceptance even if the value is the same as before; apply() copies only rows with this
  // flag.
  item->changed = true;
  viewport()->update(visualItemRect(item));
  emit rowChanged(item);
}

// ---------------------------------------------------------------- painting

KLPrefsDelegate::KLPrefsDelegate(KLPrefsTree* tree) : QStyledItemDelegate(tree), m_tree(tree) {}

QSize KLPrefsDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
  QSize size = QStyledItemDelegate::sizeHint(option, index);
  // The extra 4 pixels make up for the 2 pixel margin above and below the colour swatch.
  size.setHeight(size.height() + 4);
  return size;
}

// Draws the value column entirely by itself from the row's working values, so unapplied edits show
// too. Other columns go to the base class.
void KLPrefsDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
  if (index.column() != 1) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  const KLPrefsItem* item = m_tree->row(index);
  if (!item) return;
  const QRect r = option.rect;
  // Pen, brush and font are changed below; without the matching restore they would leak into the
  // cells painted next.
  painter->save();
  QColor background = m_tree->palette().color(QPalette::Base);
  if (item->hover) background = background.lighter(115);
  painter->fillRect(r, background);
  painter->setPen(m_tree->palette().color(QPalette::Text));
  const QRect text = r.adjusted(2, 0, 0, 0);
  switch (item->kind) {
  case KLPrefsItem::Color:
    painter->fillRect(r.adjusted(2, 2, -2, -2), item->workColor);
    break;
  case KLPrefsItem::Font:
    painter->setFont(item->workFont);
    painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter, item->valueText());
    break;
  case KLPrefsItem::Number:
    painter->setFont(option.font);
    painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter, item->valueText());
    break;
  case KLPrefsItem::Choice: {
    const QPixmap& arrow = arrowPicture();
    painter->drawPixmap(r.x() + 2, r.y() + (r.height() - arrow.height()) / 2, arrow);
    painter->setFont(option.font);
    // The arrow is 12 wide and starts at 2, so it ends at 14; text at 16 leaves a gap of 2.
    painter->drawText(r.adjusted(16, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, item->valueText());
    break;
  }
  case KLPrefsItem::Group:
    break;
  }
  if (item->hover) {
    painter->setPen(kHoverFrame);
    painter->setBrush(Qt::NoBrush);
    // A one pixel pen draws the right and bottom edges just outside the given rectangle, so it is
    // shrunk by 1 to keep the frame inside the cell and its repaint area.
    painter->drawRect(r.adjusted(0, 0, -1, -1));
  }
  painter->restore();
}

// ---------------------------------------------------------------- dialog

namespace {

// The group of a path of untranslated labels below a top-level group, made
// as needed; the path ends at its first null.
KLPrefsItem* groupOf(KLPrefsItem* top, std::initializer_list<const char*> parts)
{
  QFont bold = top->font(0);
  bold.setWeight(QFont::Bold);
  KLPrefsItem* group = top;
  for (const char* part : parts) {
    if (!part) break;
    const QString label = tr(part);
    KLPrefsItem* found = nullptr;
    for (int i = 0; i < group->childCount() && !found; ++i) {
      auto* child = static_cast<KLPrefsItem*>(group->child(i));
      // Compares translated text, and requires a group so that a value row with the same label is
      // not taken as a parent.
      if (child->kind == KLPrefsItem::Group && child->text(0) == label) found = child;
    }
    if (!found) {
      found = new KLPrefsItem(group, label, KLPrefsItem::Group);
      found->setFont(0, bold);
    }
    group = found;
  }
  return group;
}

// The item keeps the default kind, Group. It is already in the tree when expanded, which
// setExpanded() needs; groups made by groupOf() are not expanded and start closed.
KLPrefsItem* topGroup(KLPrefsTree* tree, const char* label)
{
  auto* item = new KLPrefsItem(tree, tr(label));
  QFont bold = tree->font();
  bold.setWeight(QFont::Bold);
  item->setFont(0, bold);
  item->setExpanded(true);
  return item;
}

// The values must have at least as many entries as the texts used. Texts beyond kMaxChoices are
// not offered. The store value is read last, since matching it needs the filled choice arrays.
KLPrefsItem* choiceRow(KLPrefsItem* group, const char* label, int32_t* value, const QStringList& texts,
                       const QList<int32_t>& values)
{
  auto* item = new KLPrefsItem(group, tr(label), KLPrefsItem::Choice);
  item->storeInt = value;
  item->choiceCount = int(qMin<qsizetype>(texts.size(), KLPrefsItem::kMaxChoices));
  for (int i = 0; i < item->choiceCount; ++i) {
    item->choiceTexts[i] = texts[i];
    item->choiceValues[i] = values[i];
  }
  item->takeStore(true);
  return item;
}

// Leaves both store pointers null: the caller sets storeInt or storeUInt and then calls
// takeStore().
KLPrefsItem* numberRow(KLPrefsItem* group, const char* label, int divisor, const QString& suffix)
{
  auto* item = new KLPrefsItem(group, tr(label), KLPrefsItem::Number);
  item->divisor = divisor;
  item->suffix = suffix;
  return item;
}

} // namespace

KLPrefs::KLPrefs(QWidget* parent) : QDialog(parent)
{
  KLPrefsStore& store = KLPreferences();
  // The rows below keep addresses of single slots, so the tables have to exist by now even if the
  // preferences were never loaded.
  if (!store.colors) KLPrefsDefaults();

  setObjectName(QStringLiteral("KLPrefs"));
  setModal(true);
  setWindowTitle(tr("Preferences"));
  // Fits the icon to the title bar, for example 21 pixels for a bar of 24, and never below 1,
  // since a style may report a very small height.
  const int side = qMax(1, style()->pixelMetric(QStyle::PM_TitleBarHeight) - 3);
  setWindowIcon(QIcon(QPixmap(kIcon).scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  m_tree = new KLPrefsTree(this);
  layout->addWidget(m_tree);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  m_apply = new QPushButton(tr("&Apply"), this);
  m_apply->setObjectName(QStringLiteral("buttonApply"));
  auto* reset = new QPushButton(tr("&Defaults..."), this);
  reset->setObjectName(QStringLiteral("buttonDefaults"));
  auto* cancel = new QPushButton(tr("&Cancel"), this);
  cancel->setObjectName(QStringLiteral("buttonCancel"));
  auto* ok = new QPushButton(tr("O&K"), this);
  ok->setObjectName(QStringLiteral("buttonOk"));
  ok->setDefault(true);
  buttons->addWidget(m_apply);
  buttons->addWidget(reset);
  buttons->addStretch();
  buttons->addWidget(cancel);
  buttons->addWidget(ok);
  layout->addLayout(buttons);
  connect(m_apply, &QPushButton::clicked, this, &KLPrefs::apply);
  connect(reset, &QPushButton::clicked, this, &KLPrefs::defaults);
  connect(cancel, &QPushButton::clicked, this, &KLPrefs::reject);
  connect(ok, &QPushButton::clicked, this, &KLPrefs::accept);

  // Rows.
  KLPrefsItem* misc = topGroup(m_tree, T("Miscellaneous"));
  QStringList codes;
  QList<int32_t> positions;
  for (int i = 0; i < KLLanguageCount(); ++i) {
    codes << QString::fromLatin1(KLLanguageCode(i));
    // The stored value is the position in the language list, while the row shows the code text.
    positions << i;
  }
  choiceRow(misc, T("Language"), &store.language, codes, positions);

  KLPrefsItem* render = topGroup(m_tree, T("Render"));
  KLPrefsItem* memory =
      numberRow(render, T("Tracks proxy memory limit"), 1048576, QStringLiteral(" MB"));
  memory->storeUInt = &store.proxyMemory;
  memory->takeStore(true);
  choiceRow(render, T("Parameter affects re-render"), &store.update,
            {tr("During changing"), tr("After change (on mouse button release)")}, {1, 2});

  KLPrefsItem* windows = topGroup(m_tree, T("Windows"));
  // Groups appear as the table first mentions them; later rows with the same path find the
  // existing one.
  for (const SlotRow& def : kSlotRows) {
    auto* item = new KLPrefsItem(groupOf(windows, {def.groups[0], def.groups[1]}), tr(def.label), def.kind);
    if (def.kind == KLPrefsItem::Color) item->storeColor = &store.colors[def.slot];
    else item->storeFont = &store.fonts[def.slot];
    item->takeStore(true);
  }
  // Finds the "Preview" group already made by the table loop instead of adding a second.
  KLPrefsItem* scrub = numberRow(groupOf(windows, {T("Preview")}),
                                 T("Scrubbing preview audio frames"), 1, QStringLiteral(" "));
  scrub->storeInt = &store.scrubFrames;
  scrub->takeStore(true);
  choiceRow(groupOf(windows, {T("Timeline")}), T("Tabs position"),
            &store.tabPosition, {tr("Top"), tr("Bottom")}, {0, 1});

  connect(m_tree, &KLPrefsTree::rowChanged, this, [this] { m_apply->setEnabled(true); });
  m_apply->setEnabled(false);
  // The language the user was last told about; apply() compares against it to decide whether the
  // restart notice is due.
  m_language = store.language;
}

// Descends one level per label, taking the first sibling whose shown text matches, and gives null
// as soon as a label is not found. The texts are the translated ones, so a path depends on the
// interface language, and a label containing a slash cannot be reached.
KLPrefsItem* KLPrefs::findRow(const QString& path) const
{
  const QStringList parts = path.split(u'/');
  QTreeWidgetItem* item = nullptr;
  for (const QString& part : parts) {
    QTreeWidgetItem* next = nullptr;
    const int n = item ? item->childCount() : m_tree->topLevelItemCount();
    for (int i = 0; i < n && !next; ++i) {
      QTreeWidgetItem* child = item ? item->child(i) : m_tree->topLevelItem(i);
      if (child->text(0) == part) next = child;
    }
    if (!next) return nullptr;
    item = next;
  }
  return static_cast<KLPrefsItem*>(item);
}

// Copies only changed rows, so store values altered elsewhere since the rows were read are not
// overwritten by old working copies. The store is complete before anything is written or any
// window repaints from it.
void KLPrefs::apply()
{
  KLPrefsStore& store = KLPreferences();
  int colors = 0, fonts = 0;
  for (KLPrefsItem* item : m_tree->rows()) {
    if (!item->changed) continue;
    switch (item->kind) {
    case KLPrefsItem::Color:
      *item->storeColor = item->workColor;
      ++colors;
      break;
    case KLPrefsItem::Font:
      *item->storeFont = item->workFont;
      ++fonts;
      break;
    case KLPrefsItem::Number:
      // The same preference as in takeStore(): the unsigned pointer first, so a row reads and
      // writes the same field.
      if (item->storeUInt) *item->storeUInt = uint32_t(item->workNumber);
      else *item->storeInt = int32_t(item->workNumber);
      break;
    case KLPrefsItem::Choice:
      if (item->current >= 0 && item->current < item->choiceCount) *item->storeInt = item->choiceValues[item->current];
      break;
    case KLPrefsItem::Group:
      break;
    }
    item->changed = false;
  }
  // The simple values are written on every call, even if no row changed; the two tables only when
  // a row of their kind did.
  KLPrefsWriteScalars();
  if (store.language != m_language) {
    KLAsk().warning(this, QStringLiteral("Tavrin"),
                    tr("Interface language has been changed.\nThis will take effect after you restart the application."),
                    {tr("Co&ntinue")});
    // Remembered so that the next Apply does not repeat the notice; switching back to the earlier
    // language brings it up again.
    m_language = store.language;
  }
  KLPrefsWriteTables(colors > 0, fonts > 0);
  KLRefreshAllWindows();
  m_apply->setEnabled(false);
}

void KLPrefs::accept()
{
  apply();
  done(QDialog::Accepted);
}

// Closes without touching the rows: their working values and changed flags stay for the next run.
void KLPrefs::reject() { done(QDialog::Rejected); }

// Takes effect at once, without a press on Apply, and discards pending edits.
void KLPrefs::defaults()
{
  const int answer =
      KLAsk().warning(this, tr("Warning!"), tr("Are you sure you want to reset all preferences to their default values ?"),
                      {tr("Reset to &Defaults"), tr("&Cancel")}, 1, 1);
  // Only the first button, index 0, goes ahead; any other answer leaves store and rows alone.
  if (answer != 0) return;
  KLPrefsDefaults();
  for (KLPrefsItem* item : m_tree->rows()) {
    // Must come before apply(), which would otherwise copy the old working values over the fresh
    // defaults.
    item->takeStore(false);
    // Marking every row makes apply() count colours and fonts, so both tables are written as well.
    item->changed = true;
  }
  m_tree->viewport()->update();
  apply();
}

void KLPrefsDialogCreate()
{
  if (g_dialog) return;
  g_dialog = new KLPrefs(KLMainWindow());
  g_dialog->hide();
}

// Null until KLPrefsDialogCreate() has run, and again once the dialog is destroyed.
KLPrefs* KLPrefsDialog() { return g_dialog; }
