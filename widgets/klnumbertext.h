#pragma once
// The number entry's texts and value rules, apart from its widget: the
// display rule (fewest decimals that show the value exactly), the reader of
// typed text, and the clamp and step rules. Texts are always in the C locale,
// so whatever the entry writes reads back.

#include <QLocale>
#include <QString>

#include <cstddef>
#include <string>

// The display rule: with decimals 0 the value as a whole number; otherwise at
// least `decimals` and at most max(decimals, maximumDecimals) decimals, the
// value cut (not rounded) to the decimals that show it.
std::string formatNumber(double value, int decimals, int maximumDecimals);
// The same into a buffer of `size` bytes (cut to fit, always terminated);
// returns the length of the whole text.
size_t formatNumber(char* out, size_t size, double value, int decimals, int maximumDecimals);

// The C locale without group separators: the entry's texts and validators.
QLocale numberLocale();

// Typed text as a number in the C locale; 0 when it is not a (finite) number.
double readNumber(const QString& text);
// The same, telling whether the text is a (finite) number; *value is written
// only when it is.
bool readNumber(const QString& text, double* value);

// The value an entry holds and the rules it applies to it.
struct KLNumberValue {
  int decimals = 2;         // decimals always shown; 0 is integer mode
  int maximumDecimals = 8;  // most decimals the display rule may add
  double value = 0;
  double minimum = -1e12;
  double maximum = 1e12;

  // The value's text by the display rule.
  QString text() const;
  // Reads text into the value, clamped to the limits; true when the value
  // changed (the entry then reports it).
  bool take(const QString& text);
  // One step: 1 in integer mode, else 10^-decimals.
  double step() const;
  bool canStepUp() const { return value < maximum; }
  bool canStepDown() const { return value > minimum; }
  // A step toward a limit, not clamped; false (nothing changes) at the limit.
  bool stepUp();
  bool stepDown();
};
