// Rules of the time entry dialog.
#include "kltimeentry.h"

#include "kltimetext.h"

#include <QLocale>

#include <cmath>

namespace {

// Limits the value before the cast, which is undefined for a double outside the int range; NaN
// gives 0.
int toInt(double v)
{
  if (v != v) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return int(v);
}

// Pads with zeros to two digits and never cuts: 7 gives "07", 123 gives "123".
QString twoDigits(long long v) { return QString::asprintf("%.2lld", v); }

} // namespace

KLTimeEntry::Fields KLTimeEntry::fieldsFor(double time, double fps)
{
  Fields f;
  int h = 0, m = 0, s = 0, fr = 0;
  splitTimecode(time, fps, &h, &m, &s, &fr);
  // Times of a day or more keep their hours, so OK gives them back unchanged.
  const double whole = std::trunc((std::fabs(time) + 0.00001) / 3600);
  // 90000 seconds give 25 hours. The bound keeps the cast within long long; larger values and NaN
  // show 0.
  f.hours = twoDigits(whole < 9e15 ? static_cast<long long>(whole) : 0);
  f.minutes = twoDigits(m);
  f.seconds = twoDigits(s);
  f.frames = twoDigits(fr);
  f.secondsValue = time;
  // The small addend makes up for products just below a whole number: 0.29 * 100 is
  // 28.999999999999996 in doubles and must give frame 29.
  f.frameValue = std::trunc(time * fps + 0.00001);
  return f;
}

// 29.97 gives int(30.47) - 1 = 29.
int KLTimeEntry::lastFrame(double fps) { return toInt(fps + 0.5) - 1; }

void KLTimeEntry::setUpValidator(QIntValidator* v, int field, double fps)
{
  QLocale c = QLocale::c();
  // Without the reject option, an hours text such as "1,000" could pass as a number.
  c.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
  v->setLocale(c);
  switch (field) {
  case 0:
    v->setRange(0, 1000000000);
    break;
  case 1:
  case 2:
    v->setRange(0, 59);
    break;
  default:
    v->setRange(0, lastFrame(fps));
    break;
  }
}

bool KLTimeEntry::timecodeTime(const QString (&fields)[4], double fps, double* time)
{
  unsigned values[4];
  for (int i = 0; i < 4; ++i) {
    QIntValidator v;
    setUpValidator(&v, i, fps);
    QString text = fields[i];
    int pos = 0;
    // Intermediate texts, such as an empty field, are refused as well, so 01:02:03:05 at 25 fps
    // gives 3723.2 but a blank field gives no time.
    if (v.validate(text, pos) != QValidator::Acceptable) return false;
    bool ok = false;
    values[i] = QLocale::c().toUInt(text.trimmed(), &ok);
    if (!ok) return false;
  }
  *time = values[3] / fps + (values[2] + (values[1] + double(values[0]) * 60) * 60);
  return true;
}

bool KLTimeEntry::accept(int style, double frameValue, double secondsValue, const QString (&timecode)[4], double fps,
                         double* time)
{
  switch (style) {
  case 0:
    *time = frameValue / fps;
    break;
  case 1: {
    double t = 0;
    if (!timecodeTime(timecode, fps, &t)) return false;
    *time = t;
    break;
  }
  case 2:
    *time = secondsValue;
    break;
  default:
    break;
  }
  // A refused timecode returns earlier, so it leaves the remembered style as it was.
  remembered() = style;
  return true;
}

int& KLTimeEntry::remembered()
{
  // One value shared by all dialogs of the process; accept() writes it through the returned
  // reference.
  static int style = -1;
  return style;
}
