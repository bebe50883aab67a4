#pragma once
// The rules of the number and angle value dialogs apart from their windows:
// how numbers are shown, what OK accepts and what it writes.

#include <QString>

// A value shown with `decimals` decimals; 0 shows the value cut to a whole
// number.
QString chooseNumberText(double value, int decimals);

// The number dialog's OK. The min and max texts are read only where the
// matching editable limit is given. On valid input the outputs are written
// (value, and the editable limits widened to hold it) and the result is
// empty; otherwise nothing is written and the result is the message to show.
QString chooseFloatAccept(const QString& valueText, const QString& minText, const QString& maxText, double* value,
                          const double* minimum, const double* maximum, double* editMinimum, double* editMaximum);
// The number dialog's limits text.
QString chooseFloatLimits(const double* minimum, const double* maximum, bool editMinimum, bool editMaximum,
                          int decimals);

// The angle dialog's split of degrees into whole turns and the rest (which
// keeps the sign), as texts.
void chooseAngleSplit(double degrees, int decimals, QString* turns, QString* rest);
// The angle dialog's OK: empty with *degrees written, or the message.
QString chooseAngleAccept(const QString& turnsText, const QString& valueText, double* degrees);
