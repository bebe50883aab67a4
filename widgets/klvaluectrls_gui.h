#pragma once
// The parameter controls of numeric and non-numeric fields: Number, Slider,
// Colour, Angle, Selector, Checkbox, Text and RichText. Each writes what the
// user edits into the value block itself and then reports it with
// dataChanged; refresh only shows the stored value.

#include "klparamctrl_gui.h"
#include "klctrlrules.h"
#include "klpolyedit.h"

#include <QColor>
#include <QImage>

#include <functional>
#include <string>
#include <vector>

class KLNumber;
class Polydia;
class QCheckBox;
class QMenu;
class QTextEdit;

// What the animated controls share: the curve editor below the value row and
// the write of a value at the control's time.
class KVAnimatedCtrl : public KVParamCtrl {
  Q_OBJECT
public:
  KVAnimatedCtrl(QWidget* parent, KLDataForm* form, void* block, int field, int sub);

  Polydia* curveEditor = nullptr;
  bool open = false;
  bool quiet = false;

  void setOpen(bool open) override;
  void setValueBlock(void* block) override;
  KLCurve* curve() const;

public slots:
  void setTime(double t) override;
  void OnItemsEdit();
  void OnEditComplete(QString text);

protected:
  // The curve-editor steps every animated control runs while it is built.
  void hostCurveEditor(const char* kind, PolyEditCallback callback);
  int writeAtTime(const double values[3]);
  // Places and runs a value dialog below (or above) the value label.
  int runPlaced(QDialog* dialog);
  virtual int openExtra() const { return 64; }
  void fixHeight();
};

class KVParamCtrl_Slider : public KVAnimatedCtrl {
  Q_OBJECT
public:
  KVParamCtrl_Slider(QWidget* parent, KLDataForm* form, void* block, int field, int sub);

  int digits = 2;
  double value = 0;
  double paintedValue = 0.0001;
  double minimum = 0, maximum = 1.0;
  double rangeLow = 0, rangeHigh = 1.0;
  int clampsMax = 0, clampsMin = 0;
  QString caption;
  QString fieldName;
  double step = 0.01;
  int labelWidth = 0, lowWidth = 0, highWidth = 0;

  void refresh() override;
  void lookUpdate() override;
  void valuePressed(QMouseEvent* e) override;
  void areaPressed(QMouseEvent* e) override;
  void areaMoved(QMouseEvent* e) override;
  void areaReleased(QMouseEvent* e) override;
  void paintArea(QPainter* p) override;
  bool isFixedWidth() const override { return false; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

  // The track of the current area and range.
  SliderTrack track() const;
  // The value dialog's arguments and its run, shared by the value label and
  // the curve editor's key edit; 1 on OK.
  int runValueDialog(double* v, bool withName);
  void measureRange();

signals:
  void valueChanged(double value);
  void edititngFinished();

private:
  void applyMouse(QMouseEvent* e, bool drag, int flags);
  void readField();
  void report(int flags);
};

class KVParamCtrl_Color : public KVAnimatedCtrl {
  Q_OBJECT
public:
  KVParamCtrl_Color(QWidget* parent, KLDataForm* form, void* block, int field, int sub);
  ~KVParamCtrl_Color() override;

  QImage* gradient = nullptr;

  void refresh() override;
  void areaPressed(QMouseEvent* e) override;
  void paintArea(QPainter* p) override;
  bool isFixedWidth() const override { return false; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
};

class KVParamCtrl_Angle : public KVAnimatedCtrl {
  Q_OBJECT
public:
  KVParamCtrl_Angle(QWidget* parent, KLDataForm* form, void* block, int field, int sub);

  int digits = 2;
  double value = 0;
  double paintedValue = 0.00001;
  double minimum = -1000000000.0, maximum = 1000000000.0;
  int textWidth = 0;
  int radius = 15;
  int centreX = 20, centreY = 16;

  void refresh() override;
  void lookUpdate() override;
  void valuePressed(QMouseEvent* e) override;
  void areaPressed(QMouseEvent* e) override;
  void areaMoved(QMouseEvent* e) override;
  void areaReleased(QMouseEvent* e) override;
  void paintArea(QPainter* p) override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

  QString caption() const;
  // The angle dialog on a value in turns; 1 on OK with *turns written.
  int runAngleDialog(double* turns);

signals:
  void valueChanged(double value);

protected:
  int openExtra() const override { return 64; }

private:
  void applyMouse(QMouseEvent* e, int flags);
  void report(int flags);
};

class KVParamCtrl_Number : public KVParamCtrl {
  Q_OBJECT
public:
  KVParamCtrl_Number(QWidget* parent, KLDataForm* form, void* block, int field, int sub, int wholeNumbers);

  int wholeNumbers = 0;
  KLNumber* entry = nullptr;

  void refresh() override;
  bool isFixedWidth() const override { return true; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

public slots:
  void numValueChanged(double value);

private:
  bool read(double* v) const;
};

class KVParamCtrl_Selector : public KVParamCtrl {
  Q_OBJECT
public:
  KVParamCtrl_Selector(QWidget* parent, KLDataForm* form, void* block, int field, int sub);

  struct Added {
    QString text;
    int id;
    int32_t value;
  };
  QMenu* menu = nullptr;
  std::vector<Added> added;

  void refresh() override;
  void rebuild() override;
  int query(const char* text, int32_t value) override;
  void lookUpdate() override;
  void valuePressed(QMouseEvent* e) override;
  void flatten() override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  // The menu's entry of an id, null when there is none.
  QAction* action(int id) const;

public slots:
  void pm_activate(int id);

private:
  std::vector<SelectorItem> formItems() const;
  void showText(const QString& text);
  int nextId = -2;
};

class KVParamCtrl_Checkbox : public KVParamCtrl {
  Q_OBJECT
public:
  KVParamCtrl_Checkbox(QWidget* parent, KLDataForm* form, void* block, int field, int sub);

  QCheckBox* box = nullptr;

  void refresh() override;
  void lookUpdate() override;
  void flatten() override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

public slots:
  void toggle(int state);
};

class KVParamCtrl_Text : public KVParamCtrl {
  Q_OBJECT
public:
  KVParamCtrl_Text(QWidget* parent, KLDataForm* form, void* block, int field, int sub);

  QTextEdit* editor = nullptr;

  void refresh() override;
  bool isFixedHeight() const override { return false; }
  bool isFixedWidth() const override { return false; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

public slots:
  void textChanged();
  void currentFontChanged(const QFont&) {}
};

// The title tool's text widget as the RichText control embeds it: a widget
// that edits formatted text and reads and writes it as markup. The text tool
// installs the maker of the real one.
class KLRichTextEditor {
public:
  virtual ~KLRichTextEditor() = default;
  virtual QWidget* widget() = 0;
  // Replaces the text by the parsed markup, fits and renders it and reports
  // the style at the caret to the widget's tools.
  virtual void loadMarkup(const std::u16string& markup) = 0;
  virtual std::u16string markup() const = 0;
  // Called whenever the user changes the text.
  std::function<void()> textChanged;
};
using KLRichTextMaker = KLRichTextEditor* (*)(QWidget* parent);
// Null goes back to the stand-in: a read-only view of the markup.
void KLRichTextSetMaker(KLRichTextMaker maker);

class KVParamCtrl_RichText : public KVParamCtrl {
  Q_OBJECT
public:
  KVParamCtrl_RichText(QWidget* parent, KLDataForm* form, void* block, int field, int sub);
  ~KVParamCtrl_RichText() override;

  KLRichTextEditor* text = nullptr;

  void refresh() override;
  bool isFixedHeight() const override { return false; }
  bool isFixedWidth() const override { return false; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

public slots:
  void setTime(double) override {}
  void slotTextChanged();
};

// The colour dialog the Colour control runs: the initial colour, the parent;
// an invalid colour when the user cancels. Null restores the toolkit's.
using KLColorAsk = QColor (*)(const QColor& initial, QWidget* parent);
void KLParamSetColorAsk(KLColorAsk ask);
