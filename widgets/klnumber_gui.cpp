// Number entry, its line edit and step buttons, and the information label.
#include "klnumber_gui.h"

#include "shell/klprefs.h"

#include <QDoubleValidator>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QIntValidator>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>
#include <climits>

KLLineEdit::KLLineEdit(QWidget* parent) : QLineEdit(parent) { setObjectName(QStringLiteral("KLLineEdit")); }

// The base class handles the event first, so the line edit has already dealt with its focus when
// receivers of focusIn run.
void KLLineEdit::focusInEvent(QFocusEvent* event)
{
  QLineEdit::focusInEvent(event);
  emit focusIn();
}

// The button keeps its direction for painting only; which way a press steps is decided by the slot
// that KLNumber connects to it.
KLArrowButton::KLArrowButton(QWidget* parent, int dir) : QToolButton(parent), direction(dir)
{
  QPalette p = palette();
  p.setColor(QPalette::Button, KLPrefsColor(KL_COLOR_PARAM_CONTROL));
  setPalette(p);
  setMinimumSize(8, 4);
}

void KLArrowButton::paintEvent(QPaintEvent* event)
{
  // The base class paints the button face first, and the arrow goes on top of it. The option is
  // filled from the widget, so the style also sees whether the button is enabled when it draws the
  // arrow.
  QToolButton::paintEvent(event);
  QPainter p(this);
  QStyleOption opt;
  opt.initFrom(this);
  opt.rect = rect();
  style()->drawPrimitive(direction == 0 ? QStyle::PE_IndicatorSpinUp : QStyle::PE_IndicatorSpinDown, &opt, &p,
                         this);
}

KLNumber::KLNumber(QWidget* parent, double v, const double* lo, const double* hi, int d, int m) : QFrame(parent)
{
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  maximumDecimals = m;

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(2, 2, 2, 2);

  lineEdit = new KLLineEdit(this);
  lineEdit->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Minimum);
  lineEdit->setMinimumWidth(24);
  lineEdit->setFrame(false);
  const QFontMetrics fm(lineEdit->font());
  lineHeight = fm.height();
  charWidth = fm.maxWidth();
  // The line edit spans both grid rows, which leaves the second column for the two buttons stacked
  // one above the other.
  grid->addWidget(lineEdit, 0, 0, 2, 1);

  upButton = new KLArrowButton(this, 0);
  downButton = new KLArrowButton(this, 1);
  upButton->setAutoRepeat(true);
  downButton->setAutoRepeat(true);
  grid->addWidget(upButton, 0, 1);
  grid->addWidget(downButton, 1, 1);

  if (parent) {
    QPalette p = palette();
    p.setColor(QPalette::Window, parent->palette().color(QPalette::Window));
    setPalette(p);
  }
  // The height must be fixed before updateLayout runs, because the button width is taken from it:
  // a line height of 16 gives an entry 24 high and buttons 12 wide.
  setFixedHeight(lineHeight + 8);

  // The validators keep the default limits: later limits are applied when the
  // text is read. Both take the C locale, so the entry's own texts pass them.
  if (d != 0) {
    decimalValidator = new QDoubleValidator(-1e12, 1e12, d, this);
    decimalValidator->setLocale(numberLocale());
    lineEdit->setValidator(decimalValidator);
  } else {
    integerValidator = new QIntValidator(INT_MIN, INT_MAX, this);
    integerValidator->setLocale(numberLocale());
    lineEdit->setValidator(integerValidator);
  }

  connect(lineEdit, &QLineEdit::textChanged, this, &KLNumber::textChanged);
  connect(lineEdit, &QLineEdit::returnPressed, this, &KLNumber::returnPressed);
  connect(lineEdit, &KLLineEdit::focusIn, this, &KLNumber::setFocusIn);
  connect(upButton, &QToolButton::pressed, this, &KLNumber::up_pressed);
  connect(downButton, &QToolButton::pressed, this, &KLNumber::down_pressed);

  // The connections already exist, so this first text runs through textChanged and take, and the
  // value becomes what the text reads. With d 2 and m 8, 0.123456789 shows as 0.12345678 and is
  // then held as that.
  value = v;
  if (lo) minimum = *lo;
  if (hi) maximum = *hi;
  decimals = d;
  writeText();
  updateLayout();
}

void KLNumber::writeText() { lineEdit->setText(text()); }

// A new text goes through the textChanged slot, so valueChanged is sent when the text reads back
// as a different number. A text equal to the old one triggers nothing.
void KLNumber::setValue(const double* v, const double* lo, const double* hi, const int* d)
{
  if (v) value = *v;
  if (lo) minimum = *lo;
  if (hi) maximum = *hi;
  if (d) decimals = *d;
  updateText();
}

void KLNumber::updateText()
{
  writeText();
  updateLayout();
}

void KLNumber::updateLayout()
{
  const QFontMetrics fm(lineEdit->font());
  // The 16 pixels leave room around the text, and 24 matches the minimum width set in the
  // constructor, so an empty text still leaves a usable field.
  lineEdit->setMaximumWidth(std::max(fm.horizontalAdvance(lineEdit->text()) + 16, 24));
  upButton->setEnabled(value < maximum);
  downButton->setEnabled(value > minimum);
  const int w = height() / 2;
  upButton->setFixedWidth(w);
  downButton->setFixedWidth(w);
}

void KLNumber::setFocusIn() { emit focusIn(); }

// Runs on each edit, so the value follows the typing while the text stays as typed. With a maximum
// of 10, typing "15" sets the value to 10 and reports 10. An unreadable text such as "-" counts as
// 0, clamped to the limits.
void KLNumber::textChanged(const QString& t)
{
  if (take(t)) emit valueChanged(value);
  updateLayout();
}

void KLNumber::returnPressed()
{
  // Reading the text again applies the limits as they are now; updateText then replaces the typed
  // text with the value's own, so "15" held as 10 becomes "10.00" with two decimals.
  textChanged(lineEdit->text());
  updateText();
}

void KLNumber::up_pressed()
{
  if (!stepUp()) return;
  // The stepped value is reported before the text is written. Writing the text reads it back,
  // which can drop a rounding remainder and report once more: with one decimal, 0.2 steps to
  // 0.30000000000000004, shows as "0.3" and is then held as 0.3.
  emit valueChanged(value);
  lineEdit->setFocus();
  writeText();
  updateLayout();
}

void KLNumber::down_pressed()
{
  if (!stepDown()) return;
  emit valueChanged(value);
  lineEdit->setFocus();
  writeText();
  updateLayout();
}

PopupInfo::PopupInfo(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint)
{
  setObjectName(QStringLiteral("PopupInfo"));
  // It shows up during mouse drags in other windows and must not take their
  // keyboard focus.
  setAttribute(Qt::WA_ShowWithoutActivating);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(240, 224, 128));
  setPalette(p);
  setAutoFillBackground(true);
}

void PopupInfo::SetString(QString t)
{
  m_text = t;
  const QFontMetrics fm(font());
  // The extra 8 pixels give the text, drawn at x 4, a margin on both sides. moveTo and SetX centre
  // by the current width, so set the text before placing the label.
  resize(fm.horizontalAdvance(m_text) + 8, fm.height() + 3);
  update();
}

void PopupInfo::moveTo(int x, int y)
{
  const int w = width(), h = height();
  // A point outside the screens gives no screen, so the primary one supplies the right edge. With
  // no screen at all, INT_MAX switches that limit off.
  QScreen* screen = QGuiApplication::screenAt(QPoint(x, y));
  if (!screen) screen = QGuiApplication::primaryScreen();
  // right() is the last column inside the screen, so adding 1 gives the edge just past it. With
  // that edge at 1920, a label 60 wide centred on 1900 would start at 1870 and is moved back to
  // 1860.
  const int desktop = screen ? screen->geometry().right() + 1 : INT_MAX;
  int left = x - w / 2;
  if (left < 0) left = 0;
  if (left + w > desktop) left = desktop - w;
  move(left, y - h);
}

// Slides the label sideways at its present height, without the screen limits that moveTo applies.
void PopupInfo::SetX(int x) { move(x - width() / 2, y()); }

void PopupInfo::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  p.setPen(Qt::black);
  p.setBrush(Qt::NoBrush);
  p.drawRect(0, 0, width() - 1, height() - 1);
  p.setFont(font());
  // drawText takes the baseline, so the descent is subtracted from the bottom. With ascent 12 and
  // descent 3 the label is 18 high and the baseline lies at 13, clear of the frame line at 17.
  p.drawText(4, height() - 2 - QFontMetrics(font()).descent(), m_text);
}
