#pragma once
// The number entry (a line edit with step buttons over one value), its line
// edit and step buttons, and the small floating information label.

#include "klnumbertext.h"

#include <QFrame>
#include <QLineEdit>
#include <QToolButton>

class QDoubleValidator;
class QIntValidator;

// A line edit that also reports when it gains the keyboard focus.
class KLLineEdit : public QLineEdit {
  Q_OBJECT
public:
  explicit KLLineEdit(QWidget* parent = nullptr);
signals:
  void focusIn();

protected:
  void focusInEvent(QFocusEvent* event) override;
};

// A step button showing the style's spin-box arrow: direction 0 up, 1 down.
class KLArrowButton : public QToolButton {
public:
  KLArrowButton(QWidget* parent, int direction);
  int direction;

protected:
  void paintEvent(QPaintEvent* event) override;
};

// The number entry. Its value, limits and decimals (KLNumberValue) and its
// parts are open to the callers that build and drive it field by field.
class KLNumber : public QFrame, public KLNumberValue {
  Q_OBJECT
public:
  // Null limits keep the defaults of -1e12 and 1e12.
  KLNumber(QWidget* parent, double value, const double* minimum, const double* maximum, int decimals,
           int maximumDecimals);

  // Each non-null argument replaces the stored setting; then updateText.
  void setValue(const double* value, const double* minimum, const double* maximum, const int* decimals);
  // Writes the value's text, then updateLayout.
  void updateText();
  // Fits the line edit to its text and enables the step buttons that can step.
  void updateLayout();

  KLLineEdit* lineEdit = nullptr;
  int charWidth = 0;
  int lineHeight = 0;
  QDoubleValidator* decimalValidator = nullptr;
  QIntValidator* integerValidator = nullptr;
  KLArrowButton* upButton = nullptr;
  KLArrowButton* downButton = nullptr;

signals:
  void valueChanged(double value);
  void focusIn();

public slots:
  void setFocusIn();
  void textChanged(const QString& text);
  void returnPressed();
  void up_pressed();
  void down_pressed();

private:
  void writeText();
};

// A borderless label floating above the other windows, showing a value next
// to the mouse. Callers show and hide it.
class PopupInfo : public QWidget {
  Q_OBJECT
public:
  explicit PopupInfo(QWidget* parent);
  // Centred on x with its bottom edge just above y, kept on the screen.
  void moveTo(int x, int y);
  QString text() const { return m_text; }

public slots:
  void SetString(QString text);
  void SetX(int x);

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QString m_text;
};
