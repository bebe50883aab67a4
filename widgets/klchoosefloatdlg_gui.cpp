// The number and angle value dialogs.
#include "klchoosefloatdlg_gui.h"

#include "shell/klasker.h"
#include "klchoosefloat.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace {

// Builds two modal dialogs that edit numbers owned by the caller. The constructors format the
// numbers with the functions of klchoosefloat.h, and accept hands the typed texts back to them
// together with the caller's pointers. A returned message is shown and the dialog stays open; an
// empty one means the numbers have been written and the dialog may close. The number dialog also
// has a fold-out panel for its limits, made only when at least one of them is editable.
constexpr int kDialogHeight = 108;

QPixmap triangle(bool pointsUp)
{
  QPixmap pm(16, 16);
  // A new pixmap starts with undefined content, so it is cleared before the triangle is drawn.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  const QPolygon down{{3, 5}, {12, 5}, {8, 10}};
  const QPolygon up{{3, 10}, {12, 10}, {8, 5}};
  p.drawPolygon(pointsUp ? up : down);
  return pm;
}

// A box for a number as the dialogs set them up.
QLineEdit* numberBox(QWidget* parent, const char* name, const QString& text)
{
  auto* box = new QLineEdit(text, parent);
  box->setObjectName(QLatin1String(name));
  box->setCursor(Qt::IBeamCursor);
  box->setFocusPolicy(Qt::StrongFocus);
  box->setModified(false);
  return box;
}

QLabel* rightLabel(QWidget* parent, const char* name, const QString& text)
{
  auto* label = new QLabel(text, parent);
  label->setObjectName(QLatin1String(name));
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return label;
}

QPushButton* button(QWidget* parent, const char* name, const QString& text, QRect at)
{
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QLatin1String(name));
  // Lets Enter press this button while it has the focus, instead of the dialog's default button.
  b->setAutoDefault(true);
  b->setGeometry(at);
  return b;
}

// Selects the text up to the end of its first word, so that typing replaces
// the number.
void selectFirstWord(QLineEdit* box)
{
  const QString t = box->text();
  // For a text like "12 px" this selects the first two characters; an empty text selects nothing.
  int end = 0;
  while (end < t.size() && !t[end].isSpace()) ++end;
  box->setSelection(0, end);
}

} // namespace

// Only the limits that are given get a box. The dialog tests minBox and maxBox for null before it
// uses them, and the starting numbers are read here once.
ChooseFloatExt::ChooseFloatExt(QWidget* parent, const double* editMinimum, const double* editMaximum, int decimals)
    : QWidget(parent)
{
  setObjectName(QStringLiteral("CFext"));
  setFixedSize(200, 86);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 8, 8, 8);
  row->setSpacing(6);
  row->setSizeConstraint(QLayout::SetFixedSize);
  auto* grid = new QGridLayout;
  grid->setSpacing(6);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSizeConstraint(QLayout::SetFixedSize);
  row->addLayout(grid);
  row->addItem(new QSpacerItem(92, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  // Hides QObject::tr, so that the texts are looked up under the ChooseFloatExt context.
  auto tr = [](const char* s) { return QCoreApplication::translate("ChooseFloatExt", s); };
  if (editMinimum) {
    QLabel* l = rightLabel(this, "MinLabel", tr("Min"));
    l->setMinimumWidth(70);
    minBox = numberBox(this, "MinValueBox", chooseNumberText(*editMinimum, decimals));
    grid->addWidget(l, 0, 0);
    grid->addWidget(minBox, 0, 1);
  }
  if (editMaximum) {
    QLabel* l = rightLabel(this, "MaxLabel", tr("Max"));
    l->setMinimumWidth(70);
    maxBox = numberBox(this, "MaxValueBox", chooseNumberText(*editMaximum, decimals));
    grid->addWidget(l, 1, 0);
    grid->addWidget(maxBox, 1, 1);
  }
}

// Keeps the pointers, not the numbers, so what they point to must live until the dialog has
// closed. The value is read here and must not be null, while each limit may be. A given editable
// limit takes the place of the fixed one on its side.
KLChooseFloatDlg::KLChooseFloatDlg(QWidget* parent, const QString& caption, double* v, const double* lo,
                                   const double* hi, int d, double* editLo, double* editHi)
    : QDialog(parent), value(v), minimum(lo), maximum(hi), editMinimum(editLo), editMaximum(editHi), decimals(d)
{
  auto tr = [](const char* s) { return QCoreApplication::translate("KLChooseFloatDlg", s); };
  setObjectName(QStringLiteral("KLChooseFloatDlg"));
  setModal(true);
  setSizeGripEnabled(false);
  setWindowIcon(QApplication::windowIcon());
  setWindowTitle(caption.isEmpty() ? tr("Edit Parameter Value") : caption);
  setFixedSize(294, kDialogHeight);

  auto* rowWidget = new QWidget(this);
  rowWidget->setObjectName(QStringLiteral("Layout2"));
  rowWidget->setGeometry(0, 8, 176, 24);
  valueRow = new QHBoxLayout(rowWidget);
  valueRow->setSpacing(6);
  valueRow->setContentsMargins(0, 0, 0, 0);
  valueLabel = rightLabel(rowWidget, "ValueLabel", tr("Value"));
  valueBox = numberBox(rowWidget, "ValueBox", chooseNumberText(*value, decimals));
  // The number is ready to be typed over as soon as the box gets the focus at the end.
  selectFirstWord(valueBox);
  valueRow->addWidget(valueLabel);
  valueRow->addWidget(valueBox);

  // Made once from the limits passed in; typing in the panel does not change it.
  minMaxText = new QLabel(chooseFloatLimits(minimum, maximum, editMinimum, editMaximum, decimals), this);
  minMaxText->setObjectName(QStringLiteral("MinMaxText"));
  minMaxText->setGeometry(0, 40, 192, 56);
  minMaxText->setFrameStyle(QFrame::NoFrame);
  minMaxText->setAlignment(Qt::AlignCenter);
  minMaxText->setWordWrap(true);

  // As the default button, OK is also pressed by Enter in one of the number boxes.
  buttonOk = button(this, "buttonOk", tr("&OK"), QRect(200, 8, 88, 24));
  buttonOk->setDefault(true);
  buttonCancel = button(this, "buttonCancel", tr("&Cancel"), QRect(200, 40, 88, 24));
  connect(buttonOk, &QPushButton::clicked, this, &KLChooseFloatDlg::accept);
  connect(buttonCancel, &QPushButton::clicked, this, &KLChooseFloatDlg::reject);
  setTabOrder(valueBox, buttonOk);
  setTabOrder(buttonOk, buttonCancel);

  // The panel exists only when a limit is editable, so it holds at least one box. showTopBottom
  // relies on this when it picks the box to focus.
  if (editMinimum || editMaximum) {
    down = triangle(false);
    up = triangle(true);
    buttonExt = button(this, "buttonExt", QString(), QRect(262, 72, 26, 24));
    buttonExt->setIcon(down);
    buttonExt->setIconSize(QSize(16, 16));
    // Qt 6 has no dialog extension: the panel is a child below the rows,
    // and the dialog's fixed height grows by its height while it is shown.
    ext = new ChooseFloatExt(this, editMinimum, editMaximum, decimals);
    // Lies just below the folded dialog's bottom edge, so growing the dialog uncovers it.
    ext->move(0, kDialogHeight);
    ext->hide();
    connect(buttonExt, &QPushButton::clicked, this, &KLChooseFloatDlg::showTopBottom);
    setTabOrder(buttonCancel, buttonExt);
    if (ext->minBox) setTabOrder(buttonExt, ext->minBox);
    // The Tab chain skips a missing box: the Max box follows the Min box if there is one, else the
    // fold-out button. The cast gives both choices the same pointer type.
    if (ext->maxBox) setTabOrder(ext->minBox ? static_cast<QWidget*>(ext->minBox) : buttonExt, ext->maxBox);
  }
  valueBox->setFocus();
}

// Folds the panel in or out. extOpen serves as a flag: it is counted up only from 0 and set back
// to 0 on folding.
void KLChooseFloatDlg::showTopBottom()
{
  if (!ext) return;
  if (extOpen) {
    ext->hide();
    setFixedSize(294, kDialogHeight);
    extOpen = 0;
    buttonExt->setIcon(down);
    // The focus may have been in a panel box that is now hidden, so it goes back to the value.
    valueBox->setFocus();
  } else {
    // The size is fixed, so the dialog has to be given the panel's extra height explicitly.
    setFixedSize(294, kDialogHeight + ext->height());
    ext->show();
    ++extOpen;
    buttonExt->setIcon(up);
    (ext->minBox ? ext->minBox : ext->maxBox)->setFocus();
  }
}

void KLChooseFloatDlg::accept()
{
  // The panel's boxes are read even while it is folded, so a limit typed before folding still
  // counts. A missing box gives an empty text, which chooseFloatAccept does not look at because
  // the matching pointer is null.
  const QString lo = ext && ext->minBox ? ext->minBox->text() : QString();
  const QString hi = ext && ext->maxBox ? ext->maxBox->text() : QString();
  const QString message =
      chooseFloatAccept(valueBox->text(), lo, hi, value, minimum, maximum, editMinimum, editMaximum);
  // The dialog stays open with the typed texts in place, so the user can correct them.
  if (!message.isEmpty()) {
    KLAsk().critical(this, QCoreApplication::translate("KLChooseFloatDlg", "Invalid input"), message);
    return;
  }
  // Reached only after the numbers have been written, so a caller that sees the dialog accepted
  // can use them at once.
  QDialog::accept();
}

// Keeps the pointer to the caller's angle, which is read here and must not be null. There are no
// limits, so OK checks only that both texts are numbers.
KLChooseAngleDlg::KLChooseAngleDlg(QWidget* parent, const QString& caption, double* deg, int d)
    : QDialog(parent), degrees(deg), decimals(d)
{
  auto tr = [](const char* s) { return QCoreApplication::translate("KLChooseAngleDlg", s); };
  setObjectName(QStringLiteral("KLChooseAngleDlg"));
  setModal(true);
  setSizeGripEnabled(false);
  setWindowIcon(QApplication::windowIcon());
  setWindowTitle(caption);
  setFixedSize(294, 92);

  QString turns, rest;
  // An angle of 450 fills the boxes with 1 turn and 90 degrees.
  chooseAngleSplit(*degrees, decimals, &turns, &rest);

  auto* box = new QWidget(this);
  box->setObjectName(QStringLiteral("Layout2"));
  box->setGeometry(0, 8, 176, 64);
  valueRow = new QVBoxLayout(box);
  valueRow->setSpacing(6);
  valueRow->setContentsMargins(0, 0, 0, 0);
  auto* turnsRow = new QHBoxLayout;
  turnsRow->setSpacing(6);
  turnsLabel = rightLabel(box, "TurnsLabel", tr("Turns"));
  turnsBox = numberBox(box, "TurnsBox", turns);
  turnsRow->addWidget(turnsLabel);
  turnsRow->addWidget(turnsBox);
  auto* degreeRow = new QHBoxLayout;
  degreeRow->setSpacing(6);
  degreeRow->setContentsMargins(0, 0, 0, 0);
  // The degree sign is added by its code, so it is not part of the text to translate.
  valueLabel = rightLabel(box, "ValueLabel", tr("Value ") + QChar(0x00B0));
  valueBox = numberBox(box, "ValueBox", rest);
  valueBox->selectAll();
  degreeRow->addWidget(valueLabel);
  degreeRow->addWidget(valueBox);
  valueRow->addLayout(turnsRow);
  valueRow->addLayout(degreeRow);

  buttonOk = button(this, "buttonOk", tr("&OK"), QRect(200, 8, 88, 24));
  buttonOk->setDefault(true);
  buttonCancel = button(this, "buttonCancel", tr("&Cancel"), QRect(200, 40, 88, 24));
  connect(buttonOk, &QPushButton::clicked, this, &KLChooseAngleDlg::accept);
  connect(buttonCancel, &QPushButton::clicked, this, &KLChooseAngleDlg::reject);
  setTabOrder(valueBox, buttonOk);
  setTabOrder(buttonOk, buttonCancel);
  // Typing starts in the degrees box, whose text is already selected; the turns box comes before
  // it.
  valueBox->setFocus();
}

void KLChooseAngleDlg::accept()
{
  // The degrees need not be below a full turn: 1 turn and 400 degrees are taken as 760, which the
  // dialog would next show as 2 and 40.
  const QString message = chooseAngleAccept(turnsBox->text(), valueBox->text(), degrees);
  if (!message.isEmpty()) {
    KLAsk().critical(this, QStringLiteral("Edit Value error"), message);
    return;
  }
  QDialog::accept();
}
