// The time entry dialog.
#include "klchoosetimedlg_gui.h"

#include "shell/klasker.h"
#include "klnumber_gui.h"
#include "kltimeentry.h"
#include "kltimestyle_gui.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QPushButton>

// The dialog lives on the stack, so the call blocks until it is closed and the widgets are gone on
// return. The time pointer is read on opening and must be non-null.
int KLChooseTimeDlg::run(QWidget* parent, const QString& caption, double* t, double fps, KLTimeStyle style)
{
  KLChooseTimeDlg dlg(parent, caption, t, fps, style);
  dlg.activateWindow();
  return dlg.exec() == QDialog::Accepted ? 1 : 0;
}

// Each row is filled from the same starting time, but no connection made here carries an edit from
// one row to another. That is why timeStyle has to follow the focus: it tells accept which row
// counts.
KLChooseTimeDlg::KLChooseTimeDlg(QWidget* parent, const QString& caption, double* t, double fps, KLTimeStyle style)
    : QDialog(parent, Qt::Tool), timeStyle(KLTimeEntry::startStyle(style)), time(t), frameRate(fps)
{
  setModal(true);
  setWindowTitle(caption);
  setWindowIcon(timeStyleIcon(2));

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(16, 16, 16, 16);
  grid->setSpacing(8);

  // Row 0: the four timecode fields.
  auto* fields = new QFrame(this);
  auto* hbox = new QHBoxLayout(fields);
  hbox->setContentsMargins(0, 0, 0, 0);
  valHH = new KLLineEdit(fields);
  valHH->setObjectName(QStringLiteral("valHH"));
  valMM = new KLLineEdit(fields);
  valMM->setObjectName(QStringLiteral("valMM"));
  valSS = new KLLineEdit(fields);
  valSS->setObjectName(QStringLiteral("valSS"));
  valFF = new KLLineEdit(fields);
  valFF->setObjectName(QStringLiteral("valFF"));
  const QFontMetrics fm(valHH->font());
  KLLineEdit* const all[4] = {valHH, valMM, valSS, valFF};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      auto* colon = new QLabel(QStringLiteral(" : "), fields);
      colon->setAlignment(Qt::AlignCenter);
      hbox->addWidget(colon);
    }
    // A fixed width of four digits keeps the fields equal whatever they contain.
    all[i]->setFixedWidth(fm.horizontalAdvance(QStringLiteral("8888")));
    hbox->addWidget(all[i]);
  }
  // The second argument of setUpValidator selects the kind of field: 0 for hours, 1 shared by
  // minutes and seconds, 3 for frames. The validators belong to the dialog because a line edit
  // does not take ownership of its validator.
  auto* iv = new QIntValidator(this);
  iv->setObjectName(QStringLiteral("iv"));
  KLTimeEntry::setUpValidator(iv, 0, fps);
  auto* iv60 = new QIntValidator(this);
  iv60->setObjectName(QStringLiteral("iv60"));
  KLTimeEntry::setUpValidator(iv60, 1, fps);
  auto* ivtb = new QIntValidator(this);
  ivtb->setObjectName(QStringLiteral("ivtb"));
  KLTimeEntry::setUpValidator(ivtb, 3, fps);
  valHH->setValidator(iv);
  valMM->setValidator(iv60);
  valSS->setValidator(iv60);
  valFF->setValidator(ivtb);

  timecodeLabel = new QLabel(QStringLiteral("Timecode"), this);
  timecodeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  timecodeLabel->setFixedWidth(fm.horizontalAdvance(QStringLiteral("Timecode    ")));
  grid->addWidget(timecodeLabel, 0, 0);
  grid->addWidget(fields, 0, 1);

  // Rows 1 and 2: seconds and frame number.
  const double zero = 0;
  secondsLabel = new QLabel(QStringLiteral("Seconds"), this);
  secondsLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  secondsEntry = new KLNumber(this, 0, nullptr, nullptr, 2, 8);
  {
    const double most = 1000000;
    const int d = 2;
    secondsEntry->setValue(time, &zero, &most, &d);
  }
  grid->addWidget(secondsLabel, 1, 0);
  grid->addWidget(secondsEntry, 1, 1, Qt::AlignLeft);

  // Computed once from the time and the rate; both the frame entry and the four timecode texts
  // come from it, so these rows agree on opening.
  const KLTimeEntry::Fields start = KLTimeEntry::fieldsFor(*time, fps);
  frameLabel = new QLabel(QStringLiteral("Frame"), this);
  frameLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  framesEntry = new KLNumber(this, 0, nullptr, nullptr, 0, 8);
  {
    const double most = 100000000;
    const int d = 0;
    framesEntry->setValue(&start.frameValue, &zero, &most, &d);
  }
  grid->addWidget(frameLabel, 2, 0);
  grid->addWidget(framesEntry, 2, 1, Qt::AlignLeft);

  // The rate is rounded for display only: 23.976 shows as 23.98, while frameRate keeps the full
  // value for the conversion on OK.
  auto* note = new QLabel(QString::asprintf("Note: time base is <b>%.2f</b> fps", fps), this);
  // The note spans rows 3 and 4, which is why the buttons go in row 5.
  grid->addWidget(note, 3, 0, 2, 2);

  auto* buttons = new QFrame(this);
  auto* bbox = new QHBoxLayout(buttons);
  bbox->addStretch();
  buttonOK = new QPushButton(QStringLiteral("&OK"), buttons);
  buttonOK->setObjectName(QStringLiteral("buttonOK"));
  buttonOK->setDefault(true);
  bbox->addWidget(buttonOK);
  bbox->addSpacing(8);
  buttonCancel = new QPushButton(QStringLiteral("&Cancel"), buttons);
  buttonCancel->setObjectName(QStringLiteral("buttonCancel"));
  bbox->addWidget(buttonCancel);
  bbox->addStretch();
  grid->addWidget(buttons, 5, 0, 1, 2);

  valHH->setText(start.hours);
  valMM->setText(start.minutes);
  valSS->setText(start.seconds);
  valFF->setText(start.frames);

  // Both fonts must be ready before the first set...Style call below, since boldRow applies them
  // to all three labels.
  normalFont = frameLabel->font();
  boldFont = normalFont;
  boldFont.setWeight(QFont::Bold);

  connect(buttonOK, &QPushButton::clicked, this, &KLChooseTimeDlg::accept);
  connect(buttonCancel, &QPushButton::clicked, this, &KLChooseTimeDlg::reject);
  // Any of the four fields activates the timecode row. The buttons have no such connection, so
  // moving the focus to OK leaves the last used row active.
  for (KLLineEdit* f : all) connect(f, &KLLineEdit::focusIn, this, &KLChooseTimeDlg::setSmpteStyle);
  connect(secondsEntry, &KLNumber::focusIn, this, &KLChooseTimeDlg::setTimeStyle);
  connect(framesEntry, &KLNumber::focusIn, this, &KLChooseTimeDlg::setFramesStyle);

  // The row that starts with the focus is the active one, shown bold.
  if (timeStyle == 1) {
    valSS->setFocus();
    setSmpteStyle();
  } else if (timeStyle == 2) {
    secondsEntry->lineEdit->setFocus();
    setTimeStyle();
  } else {
    framesEntry->lineEdit->setFocus();
    setFramesStyle();
  }
}

// Sets all three labels on each call, so the row that was bold before goes back to normal without
// being remembered.
void KLChooseTimeDlg::boldRow(QLabel* bold)
{
  for (QLabel* l : {timecodeLabel, secondsLabel, frameLabel}) l->setFont(l == bold ? boldFont : normalFont);
}

void KLChooseTimeDlg::setSmpteStyle()
{
  timeStyle = 1;
  boldRow(timecodeLabel);
}

// Runs when the seconds entry takes the focus, and once from the constructor when that row is the
// starting one.
void KLChooseTimeDlg::setTimeStyle()
{
  timeStyle = 2;
  boldRow(secondsLabel);
}

void KLChooseTimeDlg::setFramesStyle()
{
  timeStyle = 0;
  boldRow(frameLabel);
}

// Hands over all rows together with timeStyle. If the entry is refused, the dialog stays open with
// the typed text intact; QDialog::accept is reached only on success, so run returns 1 only then.
void KLChooseTimeDlg::accept()
{
  const QString tc[4] = {valHH->text(), valMM->text(), valSS->text(), valFF->text()};
  if (!KLTimeEntry::accept(timeStyle, framesEntry->value, secondsEntry->value, tc, frameRate, time)) {
    KLAsk().critical(this, QStringLiteral("Invalid Timecode"), QStringLiteral("Not all Timecode fields are valid."));
    return;
  }
  QDialog::accept();
}

void KLChooseTimeDlg::reject() { QDialog::reject(); }
