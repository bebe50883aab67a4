#pragma once
// The log window: a dock window of the main window holding one read-only
// text view. Closing it only hides it; while it floats its size is kept, and
// it takes that size back whenever it is undocked again.

#include <QDockWidget>
#include <QSize>

#include <cstdint>

class QPlainTextEdit;
struct KLLogger;

class KLLogWindow : public QDockWidget {
public:
  KLLogWindow(KLLogger* owner, QWidget* parent);
  ~KLLogWindow() override;

  QPlainTextEdit* text() const { return text_; }
  // One line as a new paragraph at the end; with a maximum, the oldest
  // paragraphs beyond it go.
  void append(const char* line, uint32_t maxParagraphs);
  void scrollToEnd();
  // Connected to topLevelChanged: an undocked window gets its floating size.
  void dockundock(bool floating);

protected:
  void closeEvent(QCloseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

private:
  KLLogger* owner_;
  QPlainTextEdit* text_;
  QSize floatSize_{240, 360};
};
