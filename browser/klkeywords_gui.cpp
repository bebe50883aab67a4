/*
 * Keeps a tree of toggle buttons and a search line in step. A left press goes through setOn,
 * stateChange and stateChanged, which composes the text from the buttons that are on and emits
 * keywordsChanged; the board puts that text into its box and filters the results. Typing runs the
 * other way: the board hands the text to the list, which switches its buttons to match and emits
 * nothing. The list and the board have an m_busy flag each that cuts the echo between these paths.
 * Buttons are loaded or made when the tab is built and saved when the board goes.
 */
#include "klkeywords_gui.h"

#include "klcbthumbs_gui.h"
#include "klcbviews_gui.h"
#include "klcbwindow_gui.h"

#include "shell/klasker.h"
#include "core/kllog.h"
#include "widgets/klchoosers_gui.h"

#include <QComboBox>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

namespace {

// Rows are this much taller than the list's default item height.
constexpr int kExtraHeight = 4;
constexpr int kItemMargin = 2;

const QColor kOnColor(255, 250, 200);
const QColor kOffColor(200, 200, 200);

} // namespace

// ---------------------------------------------------------------- one button

KVNCBTab::KVNCBTab(KVNCBTabs* list, const QString& caption, const QString& words)
    : QTreeWidgetItem(list), keywords(words), m_list(list)
{
  setText(0, caption);
  init();
}

KVNCBTab::KVNCBTab(KVNCBTab* parent, const QString& caption, const QString& words)
    : QTreeWidgetItem(parent), keywords(words), m_list(parent->list())
{
  setText(0, caption);
  init();
}

KVNCBTab::~KVNCBTab()
{
  // However the button goes, the list forgets it as the one under the mouse.
  if (m_list && m_list->m_hovered == this) m_list->m_hovered = nullptr;
}

void KVNCBTab::init()
{
  setFlags(Qt::ItemIsEnabled);
  setTextAlignment(0, Qt::AlignCenter);
}

// An unchanged state ends here, without redraw or signal. m_on is set before the list is told,
// because composing the text asks isOn.
void KVNCBTab::setOn(bool on)
{
  if (on == m_on) return;
  m_on = on;
  if (m_list) m_list->stateChange(this, on);
}

// ---------------------------------------------------------------- the list

KVNCBTabs::KVNCBTabs(QWidget* parent) : QTreeWidget(parent)
{
  setObjectName(QStringLiteral("KVNCBTabs"));
  // Without tracking, moves are reported just while a mouse button is down, and the hover frame
  // would not follow the pointer.
  setMouseTracking(true);
  setColumnCount(1);
  setHeaderLabels({tr("Tab")});
  header()->hide();
  header()->setSectionResizeMode(QHeaderView::Stretch);
  setIndentation(22);
  setRootIsDecorated(false);
  setFrameShape(QFrame::StyledPanel);
  setLineWidth(4);
  setSelectionMode(QAbstractItemView::NoSelection);
  setFocusPolicy(Qt::NoFocus);
  setExpandsOnDoubleClick(false);
  setItemsExpandable(false);
  setMinimumWidth(64);
  setItemDelegate(new KVNCBTabDelegate(this));

  // The menus are made once and reused. Their actions carry an id; menuActivated takes the button
  // from m_hovered when an action fires.
  m_spaceMenu = new QMenu(this);
  m_spaceMenu->addAction(tr("&New Keyword button..."), this, [this] { menuActivated(MenuNew); });
  m_buttonMenu = new QMenu(this);
  m_buttonMenu->addAction(tr("Edit &Keywords..."), this, [this] { menuActivated(MenuEdit); });
  m_buttonMenu->addAction(tr("&Delete"), this, [this] { menuActivated(MenuDelete); });
  m_buttonMenu->addSeparator();
  m_buttonMenu->addAction(tr("&New Keyword button..."), this, [this] { menuActivated(MenuNew); });

  connect(this, &QTreeWidget::itemEntered, this, &KVNCBTabs::ontheItem);
  connect(this, &QAbstractItemView::viewportEntered, this, &KVNCBTabs::ontheViewport);
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this, &KVNCBTabs::popupMenu);
}

KVNCBTabs::~KVNCBTabs()
{
  // The buttons go while the list is whole: they look at it as they go.
  clear();
}

void KVNCBTabs::makeDefaultButtons()
{
  static const char* const defaults[][2] = {
      {"Media files", "media file"}, {"Filters", "effect filter"}, {"Transitions", "effect transition"},
      {"Sources", "effect source"},  {"Video", "video"},           {"Audio", "audio"},
  };
  for (const auto& d : defaults) new KVNCBTab(this, tr(d[0]), QString::fromLatin1(d[1]));
}

std::vector<KVNCBTab*> KVNCBTabs::allButtons() const
{
  std::vector<KVNCBTab*> out;
  // The iterator wants a non-const tree, though nothing is changed. The cast is unchecked, so no
  // other item type may go into this tree.
  for (QTreeWidgetItemIterator it(const_cast<KVNCBTabs*>(this)); *it; ++it) out.push_back(static_cast<KVNCBTab*>(*it));
  return out;
}

KVNCBTab* KVNCBTabs::buttonAt(int topLevelIndex) const { return static_cast<KVNCBTab*>(topLevelItem(topLevelIndex)); }

KVNCBTab* KVNCBTabs::buttonOf(const QModelIndex& index) const { return static_cast<KVNCBTab*>(itemFromIndex(index)); }

// Adds the words the text does not contain yet, ignoring case, with a space after each. With
// "effect filter " in place, "effect transition" adds just "transition ". The test searches the
// whole text, so a word also counts as present inside a longer one.
void KVNCBTabs::appendWords(const QString& keywords)
{
  for (const QString& word : keywords.split(QLatin1Char(' '), Qt::SkipEmptyParts))
    if (!m_text.contains(word, Qt::CaseInsensitive)) m_text += word + QLatin1Char(' ');
}

// Starting from empty keeps words that another button still needs: with Filters and Transitions
// on, switching Filters off turns "effect filter transition " into "effect transition ".
void KVNCBTabs::rebuildText()
{
  m_text.clear();
  for (KVNCBTab* b : allButtons())
    if (b->isOn()) appendWords(b->keywords);
}

// Opening the button comes before the m_busy test, so sub-buttons show and hide during a bulk
// switch too; the text and the signal are then left to whoever set the flag.
void KVNCBTabs::stateChange(KVNCBTab* button, bool on)
{
  button->setExpanded(on);
  if (m_busy) return;
  stateChanged(button, on);
}

void KVNCBTabs::stateChanged(KVNCBTab* button, bool on)
{
  if (!on) {
    rebuildText();
  } else {
    // The modifiers are those of the last mouse press and are cleared on release, so a button
    // switched on from code after that becomes the sole one on. With Shift or Ctrl the others stay
    // on and the words join the existing text.
    if (!(m_mouseModifiers & (Qt::ShiftModifier | Qt::ControlModifier))) {
      // The others go off quietly: the text is this button's alone.
      m_busy = true;
      for (KVNCBTab* b : allButtons())
        if (b != button) b->setOn(false);
      m_busy = false;
      m_text.clear();
    }
    appendWords(button->keywords);
  }
  viewport()->update();
  emit keywordsChanged(m_text);
}

// Sets the buttons to fit a text from outside. Nothing is emitted, as the sender has the text
// already, and m_busy stops setOn from composing another text over the one just stored.
void KVNCBTabs::setKeywords(const KLString& text)
{
  if (text == m_text) return;
  m_text = text;
  m_busy = true;
  for (KVNCBTab* b : allButtons()) b->setOn(KLKeywordsMatch(b->keywords, text));
  m_busy = false;
  viewport()->update();
}

void KVNCBTabs::setHovered(KVNCBTab* button)
{
  if (button == m_hovered) return;
  if (m_hovered) m_hovered->hovered = 0;
  m_hovered = button;
  if (m_hovered) m_hovered->hovered = 1;
  viewport()->update();
}

void KVNCBTabs::ontheItem(QTreeWidgetItem* item) { setHovered(static_cast<KVNCBTab*>(item)); }

void KVNCBTabs::ontheViewport() { setHovered(nullptr); }

void KVNCBTabs::leaveEvent(QEvent* e)
{
  // A context menu opened by a right press still acts on the button.
  if (!(m_mouseButtons & Qt::RightButton)) setHovered(nullptr);
  QTreeWidget::leaveEvent(e);
}

void KVNCBTabs::mouseMoveEvent(QMouseEvent* e)
{
  QTreeWidget::mouseMoveEvent(e);
  if (!itemAt(e->position().toPoint())) setHovered(nullptr);
}

// The modifiers are stored before setOn because stateChanged reads them. Left presses on a button
// and right presses stop here; the rest go on to Qt. A right press on a button also makes it the
// hovered one, which chooses the menu and is what the menu's actions work on.
void KVNCBTabs::mousePressEvent(QMouseEvent* e)
{
  m_mouseButtons = e->button();
  m_mouseModifiers = e->modifiers();
  auto* b = static_cast<KVNCBTab*>(itemAt(e->position().toPoint()));
  if (b) setHovered(b);
  if (e->button() == Qt::RightButton) {
    e->accept();
    return;
  }
  if (b && e->button() == Qt::LeftButton) {
    b->setOn(!b->isOn());
    e->accept();
    return;
  }
  QTreeWidget::mousePressEvent(e);
}

// Qt sends the second press of a quick pair as a double click; handled as a press, two fast clicks
// toggle the button twice.
void KVNCBTabs::mouseDoubleClickEvent(QMouseEvent* e) { mousePressEvent(e); }

void KVNCBTabs::mouseReleaseEvent(QMouseEvent* e)
{
  m_mouseButtons = e->button();
  m_mouseModifiers = Qt::NoModifier;
  QTreeWidget::mouseReleaseEvent(e);
}

void KVNCBTabs::popupMenu(const QPoint& pos)
{
  // popup returns at once, so the hovered button has to stay set until the user picks an action.
  QMenu* menu = m_hovered ? m_buttonMenu : m_spaceMenu;
  menu->popup(viewport()->mapToGlobal(pos));
}

void KVNCBTabs::menuActivated(int id)
{
  switch (id) {
  case MenuNew:
    emit addKeywordButton();
    break;
  case MenuDelete:
    if (KVNCBTab* b = m_hovered) {
      // The deleted button's words leave the search text with it.
      m_hovered = nullptr;
      // The sub-buttons go with it, so the text is composed after the delete, from what is left in
      // the tree. buttonsEdited lets saveTo write again.
      delete b;
      buttonsEdited();
      rebuildText();
      viewport()->update();
      emit keywordsChanged(m_text);
    }
    break;
  case MenuEdit:
    if (KVNCBTab* b = m_hovered)
      emit keywordsEdit(b, tr("Edit keywords for button '%1'").arg(b->caption()));
    break;
  default:
    break;
  }
}

void KVNCBTabs::drawBranches(QPainter* painter, const QRect& rect, const QModelIndex&) const
{
  painter->fillRect(rect, palette().color(QPalette::Base));
}

// Copies a button and its subtree into plain records. The on state is not part of them, so buttons
// made from records start switched off.
KLKeywordButton KVNCBTabs::recordOf(KVNCBTab* button)
{
  KLKeywordButton r;
  r.caption = button->caption();
  r.keywords = button->keywords;
  for (int i = 0; i < button->childCount(); ++i) r.children.push_back(recordOf(static_cast<KVNCBTab*>(button->child(i))));
  return r;
}

void KVNCBTabs::makeButtons(const std::vector<KLKeywordButton>& records, KVNCBTab* parent)
{
  for (const KLKeywordButton& r : records) {
    KVNCBTab* b = parent ? new KVNCBTab(parent, r.caption, r.keywords) : new KVNCBTab(this, r.caption, r.keywords);
    makeButtons(r.children, b);
  }
}

int KVNCBTabs::save(FILE* f, KVNCBTab* button)
{
  // With three top-level buttons and a file the result is 3; without a file it is the sum of their
  // sizes. A failed write ends the loop with 0.
  if (!button) {
    int64_t sum = 0;
    for (int i = 0; i < topLevelItemCount(); ++i) {
      const int r = save(f, buttonAt(i));
      if (f && !r) return 0;
      sum += r;
    }
    return int(sum);
  }
  return int(KLKeywordButtonWrite(f, recordOf(button)));
}

KVNCBTab* KVNCBTabs::load(FILE* f, KVNCBTab* parent)
{
  std::vector<KLKeywordButton> read;
  const int ok = KLKeywordButtonRead(f, &read);
  // Made before the result is checked, so buttons from a damaged chunk stay in the list even when
  // null is returned.
  makeButtons(read, parent);
  if (!ok || read.empty()) return nullptr;
  return static_cast<KVNCBTab*>(parent ? parent->child(parent->childCount() - 1) : topLevelItem(topLevelItemCount() - 1));
}

int KVNCBTabs::loadFrom(const char* path)
{
  std::vector<KLKeywordButton> read;
  bool whole = false;
  const int n = KLKeywordFileLoad(path, &read, &whole);
  makeButtons(read, nullptr);
  m_keepFile = !whole;
  return n;
}

int KVNCBTabs::saveTo(const char* path)
{
  if (m_keepFile) {
    // The buttons shown are only what could be read; writing them would
    // throw away the rest of the file.
    KLLogPrintf(KLLog, "Keyword file '%s' could not be read whole and is kept as it is.", path ? path : "");
    return 0;
  }
  std::vector<KLKeywordButton> records;
  for (int i = 0; i < topLevelItemCount(); ++i) records.push_back(recordOf(buttonAt(i)));
  return int(KLKeywordFileSave(path, records));
}

// ---------------------------------------------------------------- painting

QSize KVNCBTabDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
  QSize s = QStyledItemDelegate::sizeHint(option, index);
  s.rheight() += kExtraHeight;
  return s;
}

void KVNCBTabDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
  KVNCBTab* b = m_list->buttonOf(index);
  if (!b) return;
  painter->save();
  const QRect cell = option.rect;
  painter->fillRect(cell, m_list->palette().color(QPalette::Base));
  const QRect inside = cell.adjusted(kItemMargin, kItemMargin, -kItemMargin, -kItemMargin);
  painter->fillRect(inside, b->isOn() ? kOnColor : kOffColor);
  painter->setPen(m_list->palette().color(QPalette::Text));
  painter->setFont(option.font);
  painter->drawText(inside, Qt::AlignCenter, b->caption());
  painter->setBrush(Qt::NoBrush);
  // A one-pixel pen outlines one pixel more than the rectangle's size, hence the -1: a cell of 100
  // by 24 has an inside of 96 by 20, which a rectangle of 95 by 19 frames exactly. The hover frame
  // lies one pixel further in.
  painter->drawRect(inside.adjusted(0, 0, -1, -1));
  if (b->hovered) painter->drawRect(inside.adjusted(1, 1, -2, -2));
  painter->restore();
}

// ---------------------------------------------------------------- the tab's search

void KLSearchBoard::keywordsTextChanged(const QString& text)
{
  if (m_busy) return;
  m_text = text;
  m_buttons->setKeywords(text);
  filter();
}

// End of the path from the buttons. setEditText emits editTextChanged before it returns, so the
// flag has to cover just that call, and filter runs once, here.
void KLSearchBoard::setKeywords(const KLString& text)
{
  m_text = text;
  m_busy = true;
  m_box->setEditText(text);
  m_busy = false;
  filter();
}

void KLSearchBoard::filter()
{
  static_cast<KLItemsArea*>(m_results)->keywordFilter(m_text);
  m_icons->refresh();
}

void KLSearchBoard::editKeywords(KVNCBTab* button, const QString& title)
{
  const QString before = button->keywords;
  QPointer<KLChooseStringDlg> dlg = KLChooseStringDlg::createForString(this, title, &button->keywords);
  if (dlg) dlg->exec();
  delete dlg;
  if (button->keywords != before) m_buttons->buttonsEdited();
  // The text follows the edited keywords.
  if (button->isOn()) {
    // Called directly, not through setOn, so the button stays on. The first call composes the text
    // anew, which drops words the edit took out; the second handles the button as just switched
    // on.
    m_buttons->stateChanged(button, false);
    m_buttons->stateChanged(button, true);
  }
}

void KLSearchBoard::addButton()
{
  if (m_text.isEmpty() &&
      KLAsk().information(this, tr("Tavrin"),
                          tr("Search string is empty.\nAre you sure you want to create search button\nwhich "
                             "corresponds to the empty search request ?"),
                          {tr("Create &anyway"), tr("&Cancel")}, 1, 1) != 0)
    return;
  QString name;
  QPointer<KLChooseStringDlg> dlg = KLChooseStringDlg::createForString(this, tr("Name new Keyword button"), &name);
  const bool accepted = dlg && dlg->exec() == QDialog::Accepted;
  delete dlg;
  if (!accepted) return;
  // The button copies the search text before setOn runs, because composing then replaces m_text
  // through keywordsChanged.
  auto* b = new KVNCBTab(m_buttons, name, m_text);
  m_buttons->buttonsEdited();
  b->setOn(true);
}

void KLSearchBoard::buildKeywords(QVBoxLayout* layout)
{
  auto* row = new QWidget(this);
  row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  rowLayout->addWidget(new QLabel(tr("Search:"), row));
  m_box = new QComboBox(row);
  m_box->setObjectName(QStringLiteral("comboKWline"));
  m_box->setEditable(true);
  m_box->setInsertPolicy(QComboBox::NoInsert);
  m_box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  QFont font = m_box->font();
  font.setFamily(QStringLiteral("courier"));
  m_box->setFont(font);
  rowLayout->addWidget(m_box, 1);
  layout->addWidget(row);
  // keywordsTextChanged uses m_buttons, so the box must not be edited before the list below
  // exists.
  connect(m_box, &QComboBox::editTextChanged, this, &KLSearchBoard::keywordsTextChanged);

  m_buttons = new KVNCBTabs;
  QPalette pal = m_buttons->palette();
  // The delegate and drawBranches fill with Base; with the window colour there, the list blends
  // into the tab.
  pal.setColor(QPalette::Base, palette().color(QPalette::Window));
  m_buttons->setPalette(pal);
  const QByteArray path = QFile::encodeName(m_keywordFile);
  if (m_keywordFile.isEmpty() || !QFile::exists(m_keywordFile))
    m_buttons->makeDefaultButtons();
  else
    m_buttons->loadFrom(path.constData());
  connect(m_buttons, &KVNCBTabs::addKeywordButton, this, &KLSearchBoard::addButton);
  connect(m_buttons, &KVNCBTabs::keywordsChanged, this, &KLSearchBoard::setKeywords);
  connect(m_buttons, &KVNCBTabs::keywordsEdit, this, &KLSearchBoard::editKeywords);
}

// Saving needs m_buttons, so buildKeywords must have run and the list must still exist at this
// point.
KLSearchBoard::~KLSearchBoard()
{
  if (!m_keywordFile.isEmpty()) m_buttons->saveTo(QFile::encodeName(m_keywordFile).constData());
}
