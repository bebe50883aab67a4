// The time bar.
#include "kltrimbar_gui.h"

#include "shell/klasker.h"
#include "widgets/klchoosetimedlg_gui.h"
#include "widgets/klnumber_gui.h"  // the seek bar header holds a PopupInfo pointer
#include "widgets/kltimebars_gui.h"

#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPalette>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

QToolButton* timeButton(QWidget* parent, const char* name, const QString& tip)
{
  auto* b = new QToolButton(parent);
  b->setObjectName(QLatin1String(name));
  b->setAutoRaise(true);
  b->setToolTip(tip);
  b->setToolButtonStyle(Qt::ToolButtonTextOnly);
  // Clicked, never tabbed to: the time bar sits among the player's keys.
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

} // namespace

// Builds two rows, the time buttons above and the seek bar below. The seek bar holds the times
// themselves; the buttons only show them as text, so each change made through this class goes to
// the seek bar and then to the labels.
KLTrimBar::KLTrimBar(QWidget* parent) : QFrame(parent)
{
  setObjectName(QStringLiteral("KLTrimBar"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* strip = new QFrame(this);
  strip->setFixedHeight(20);
  strip->setAutoFillBackground(true);
  // The gradient ends at 20, the strip's fixed height; change both together.
  QLinearGradient shade(0, 0, 0, 20);
  shade.setColorAt(0, QColor(226, 226, 230));
  shade.setColorAt(1, QColor(184, 184, 192));
  QPalette pal = strip->palette();
  pal.setBrush(QPalette::Window, shade);
  strip->setPalette(pal);
  auto* row = new QHBoxLayout(strip);
  row->setContentsMargins(1, 1, 1, 1);
  row->setSpacing(0);
  inLabel = timeButton(strip, "tbb_txtin", tr("Specify IN-point manually"));
  currentLabel = timeButton(strip, "tbb_txtcur", tr("Specify current frame position manually"));
  outLabel = timeButton(strip, "tbb_txtout", tr("Specify OUT-point manually"));
  // 18 is the strip's 20 less the one-pixel margin above and below.
  for (QToolButton* b : {inLabel, currentLabel, outLabel}) b->setFixedHeight(18);
  row->addWidget(inLabel);
  row->addStretch();
  row->addWidget(currentLabel);
  row->addStretch();
  row->addWidget(outLabel);
  connect(inLabel, &QToolButton::clicked, this, &KLTrimBar::tb_inpoint_text);
  connect(currentLabel, &QToolButton::clicked, this, &KLTrimBar::tb_cur_text);
  connect(outLabel, &QToolButton::clicked, this, &KLTrimBar::tb_outpoint_text);
  column->addWidget(strip);

  seekBar = new KLSeekBar(this);
  connect(seekBar, &KLSeekBar::currentTimeChanged, this, &KLTrimBar::sbTimeChanged);
  column->addWidget(seekBar);
  // With no margins or spacing, the 20-pixel strip leaves 22 for the seek bar.
  setFixedHeight(42);
  // Reads the seek bar, so it must come after its creation.
  writeLabels();
}

KLTrimTimes KLTrimBar::times() const
{
  // Copied afresh for each check, so the rules see the marks as they stand after the dialog has
  // closed.
  KLTrimTimes t;
  t.start = seekBar->start;
  t.end = seekBar->end;
  t.frameDuration = seekBar->frameDuration;
  t.in = seekBar->inPoint;
  t.current = seekBar->currentTime;
  t.out = seekBar->outPoint;
  return t;
}

void KLTrimBar::writeLabels()
{
  inLabel->setText(KLTrimLabel(seekBar->inPoint, seekBar->frameRate, timeStyle));
  currentLabel->setText(KLTrimLabel(seekBar->currentTime, seekBar->frameRate, timeStyle));
  outLabel->setText(KLTrimLabel(seekBar->outPoint, seekBar->frameRate, timeStyle));
}

void KLTrimBar::setIO(double in, double out)
{
  seekBar->setIO(in, out);
  // Written from the arguments; setCurrentTime instead reads back what the bar kept.
  inLabel->setText(KLTrimLabel(in, seekBar->frameRate, timeStyle));
  outLabel->setText(KLTrimLabel(out, seekBar->frameRate, timeStyle));
}

void KLTrimBar::setCurrentTime(double t)
{
  seekBar->setCurrentTime(t);
  // The bar may have limited t, so the label takes the bar's own time.
  currentLabel->setText(KLTrimLabel(seekBar->currentTime, seekBar->frameRate, timeStyle));
}

// Only passes the bar's signal on. The current label is not rewritten here: KLTrimCtrl does that
// when it answers the signal with setCurrentTime.
void KLTrimBar::sbTimeChanged(double t) { emit currentTimeChanged(t); }

void KLTrimBar::setTimestyle(KLTimeStyle style)
{
  // Must be stored first, because the labels below are formatted with it.
  timeStyle = style;
  setCurrentTime(seekBar->currentTime);
  inLabel->setText(KLTrimLabel(seekBar->inPoint, seekBar->frameRate, timeStyle));
  outLabel->setText(KLTrimLabel(seekBar->outPoint, seekBar->frameRate, timeStyle));
}

void KLTrimBar::tb_inpoint_text()
{
  // v carries the present mark into the dialog and the typed time out; when run gives false,
  // nothing changes.
  double v = seekBar->inPoint;
  if (!KLChooseTimeDlg::run(this, tr("Set In-point"), &v, seekBar->frameRate, timeStyle)) return;
  if (KLTrimSameTime(v, seekBar->inPoint)) return;
  if (!KLTrimInAccepted(times(), v)) {
    KLAsk().critical(this, tr("Invalid In-point"), tr("Specified value is not valid for In-point."));
    return;
  }
  setIO(v, seekBar->outPoint);
  // Sent after setIO so that listeners get the bar's marks. KLTrimCtrl answers by calling setIO
  // again, which does not emit this signal, so no loop arises.
  emit ioSegmentChanged(seekBar->inPoint, seekBar->outPoint);
}

void KLTrimBar::tb_cur_text()
{
  double v = seekBar->currentTime;
  if (!KLChooseTimeDlg::run(this, tr("Set current time position"), &v, seekBar->frameRate, timeStyle)) return;
  if (KLTrimSameTime(v, seekBar->currentTime)) return;
  if (!KLTrimTimeAccepted(times(), v)) {
    KLAsk().critical(this, tr("Invalid time position"), tr("Specified value is not valid for current time position."));
    return;
  }
  setCurrentTime(v);
  // Emits the bar's time rather than v, since setCurrentTime may have limited it.
  emit currentTimeChanged(seekBar->currentTime);
}

void KLTrimBar::tb_outpoint_text()
{
  double v = seekBar->outPoint;
  if (!KLChooseTimeDlg::run(this, tr("Set Out-point"), &v, seekBar->frameRate, timeStyle)) return;
  // Comes before the range check so that an unchanged mark is never refused: an Out point at the
  // end, say 10 s at 25 fps, lies beyond the 9.96 the check allows.
  if (KLTrimSameTime(v, seekBar->outPoint)) return;
  if (!KLTrimOutAccepted(times(), v)) {
    KLAsk().critical(this, tr("Invalid Out-point"), tr("Specified value is not valid for Out-point."));
    return;
  }
  // The In point goes back in unchanged, because setIO takes both marks.
  setIO(seekBar->inPoint, v);
  emit ioSegmentChanged(seekBar->inPoint, seekBar->outPoint);
}
