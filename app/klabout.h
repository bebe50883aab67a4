#pragma once
// The program's picture window: the start-up splash with a status line that
// shows each log line (made without a parent) and the about box of the Help
// menu (made with the main window as parent, closed by a click).

#include <QDialog>

class QLabel;

class KLAboutWindow : public QDialog {
  Q_OBJECT
public:
  explicit KLAboutWindow(QWidget* parent = nullptr);

  // The splash's status line; null for the about box.
  QLabel* statusLine() const { return m_status; }

  // The built-in picture, made on first use and shared by every window.
  static const QPixmap& picture();

protected:
  void mousePressEvent(QMouseEvent* event) override;

private:
  QLabel* m_picture = nullptr;
  QLabel* m_status = nullptr;
};

// Shows a text (at most 511 characters, longer ones cut) on a splash's status
// line at once, while start-up still keeps the event loop from running.
void KLSplashMessage(KLAboutWindow* window, const char* format, ...) __attribute__((format(printf, 2, 3)));
