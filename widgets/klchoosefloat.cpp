// The rules of the number and angle value dialogs.
#include "klchoosefloat.h"

#include "klnumbertext.h"

#include <QCoreApplication>

#include <climits>
#include <cmath>

namespace {

// Turns numbers into the texts of the value dialogs and checks the typed texts on the way back.
// chooseNumberText formats values, limits and the angle's rest alike. The two accept functions
// return the first problem they find as a message and write through the caller's pointers only
// after the last check, so a refused entry leaves the old numbers as they were.
QString tr(const char* text) { return QCoreApplication::translate("KLChooseFloatDlg", text); }

// A whole number of the dialogs' texts; values past the integer range show
// the range's end instead of an undefined conversion.
int wholePart(double v)
{
  // The negated comparison also catches NaN, which gives 0.
  if (!(v > double(INT_MIN))) return std::isnan(v) ? 0 : INT_MIN;
  if (!(v < double(INT_MAX))) return INT_MAX;
  return int(v);
}

} // namespace

QString chooseNumberText(double value, int decimals)
{
  if (decimals == 0) return QString::asprintf("%d", wholePart(value));
  // The inner call builds the format, such as %.3f for 3 decimals, and the outer one applies it.
  return QString::asprintf(QString::asprintf("%%.%df", decimals).toLatin1().constData(), value);
}

QString chooseFloatLimits(const double* minimum, const double* maximum, bool editMinimum, bool editMaximum,
                          int decimals)
{
  const QString unlimited = QStringLiteral("Unlimited");
  // An editable limit sets no bound on the value, so it is shown as unlimited even when a number
  // is given.
  const QString lo = editMinimum || !minimum ? unlimited : chooseNumberText(*minimum, decimals);
  const QString hi = editMaximum || !maximum ? unlimited : chooseNumberText(*maximum, decimals);
  return QStringLiteral("Minimum value is %1\nMaximum value is %2").arg(lo, hi);
}

QString chooseFloatAccept(const QString& valueText, const QString& minText, const QString& maxText, double* value,
                          const double* minimum, const double* maximum, double* editMinimum, double* editMaximum)
{
  double v = 0;
  if (!readNumber(valueText, &v)) return tr("Invalid value.\nPlease type in a correct floating point number.");
  // Only fixed limits can refuse the value; an editable one gives way below.
  if ((!editMinimum && minimum && v < *minimum) || (!editMaximum && maximum && v > *maximum))
    return tr("Value is out of range.\nPlease type in a value from Minimum to Maximum.");
  double lo = 0, hi = 0;
  if (editMinimum) {
    if (!readNumber(minText, &lo)) return tr("Invalid Min value.\nPlease type in a correct floating point number.");
    if (!editMaximum && maximum && lo > *maximum) return tr("Invalid Min value.\nMin value must be less than Maximum.");
  }
  if (editMaximum) {
    if (!readNumber(maxText, &hi)) return tr("Invalid Max value.\nPlease type in a correct floating point number.");
    if (!editMinimum && minimum && hi < *minimum)
      return tr("Invalid Max value.\nMax value must be greater than Minimum.");
  }
  if (editMinimum && editMaximum && lo > hi) return tr("Invalid Min/Max range.\nMax value must be greater than Min one.");
  // A value of 5 with a typed minimum of 7 stores 5 as the minimum.
  if (editMinimum) *editMinimum = v < lo ? v : lo;
  if (editMaximum) *editMaximum = v > hi ? v : hi;
  *value = v;
  return {};
}

void chooseAngleSplit(double degrees, int decimals, QString* turns, QString* rest)
{
  // The cut towards zero keeps the sign in both parts: -450 gives -1 turn and -90 degrees.
  const int t = wholePart(degrees / 360);
  *turns = QString::asprintf("%d", t);
  *rest = chooseNumberText(degrees - double(t) * 360, decimals);
}

QString chooseAngleAccept(const QString& turnsText, const QString& valueText, double* degrees)
{
  bool ok = false;
  // Turns must be whole, so a text like 1.5 is refused.
  const int turns = turnsText.trimmed().toInt(&ok, 10);
  if (!ok) return QStringLiteral("Invalid value.\nPlease type in a correct integer number.");
  double v = 0;
  if (!readNumber(valueText, &v)) return QStringLiteral("Invalid value.\nPlease type in a correct floating point number.");
  *degrees = double(turns) * 360 + v;
  return {};
}
