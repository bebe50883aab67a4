#pragma once
// The title tool's editing area: a text document rendered into a picture of
// its own, with a blinking caret, keyboard and mouse editing and the style at
// the caret reported to the text tool's controls.

#include <QFrame>
#include <QRect>

#include <cstdint>

class KLTCharline;
class QTimer;
struct KLPicture;
struct KLTFont;

class KLTArea : public QFrame {
  Q_OBJECT
public:
  explicit KLTArea(QWidget* parent = nullptr);
  ~KLTArea() override;

  uint8_t background[4] = {220, 210, 210, 0}; // blue, green, red, alpha
  KLPicture* picture = nullptr;
  KLTCharline* currentLine = nullptr;
  KLTCharline* firstLine = nullptr;
  int32_t caret = 0;
  uint8_t focused = 0;
  QTimer* caretTimer = nullptr;
  QRect caretRect{0, 0, -1, -1};
  uint8_t caretShown = 0;
  uint8_t dragging = 0;
  uint8_t fit = 0;
  int32_t pressX = 0, pressY = 0;
  KLTFont* currentFont = nullptr;
  double currentSize = 0;
  double currentAdvance = 0;
  int32_t currentAlignment = 0;

  void renderLines();
  void fitToView();
  void updateCurrentStyle();
  int setCaret(int index, bool force, bool shiftSelect);
  void drawCaret();
  int deleteSelection();
  void newLine();
  // The context menu's two commands.
  void paste();
  void selectAll();
  // A line made here, tied to the area's textChanged().
  KLTCharline* makeLine();

signals:
  void textChanged();
  void currentFontChanged(KLTFont*);
  void currentSizeChanged(double);
  void currentAlignmentChanged(int);
  void currentAdvanceChanged(double);

public slots:
  void blink();
  void slotTextChanged();
  void setAlignment(int alignment);

protected:
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

private:
  QRect caretRectNow() const;
  void repaintCaret();
  bool shiftHeld() const;
  KLTCharline* lineAt(int y) const;
  int indexAt(const KLTCharline* line, int x) const;
  void invertBetween(int a, int b);
  // The modifiers of the input event being handled; -1 outside one.
  int m_mods = -1;
};
