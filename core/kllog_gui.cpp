/*
 * Puts the logger on screen: a dock window that shows the lines as text, and a splash while the
 * program starts. The logger makes the window on first demand and registers a plain function
 * through which later lines reach it. The window holds a pointer back to its logger and clears the
 * logger's pointer to it on destruction, so the logger can make a new one.
 */
#include "kllog_gui.h"

#include "kllog.h"
#include "klshell.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFont>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QScrollBar>

namespace {

void appendLine(KLLogWindow* w, const char* line, uint32_t maxParagraphs) { w->append(line, maxParagraphs); }

} // namespace

KLLogWindow::KLLogWindow(KLLogger* owner, QWidget* parent)
    : QDockWidget(parent), owner_(owner), text_(new QPlainTextEdit(this))
{
  setObjectName("KLLogWindow");
  setWindowTitle(QCoreApplication::translate("KLLogWindow", "Log"));
  setFeatures(DockWidgetClosable | DockWidgetMovable | DockWidgetFloatable);
  setMinimumHeight(24);
  QFont font("Courier", 10, QFont::Normal);
  font.setStyleHint(QFont::TypeWriter);
  text_->setFont(font);
  text_->setReadOnly(true);
  text_->setMinimumHeight(16);
  setWidget(text_);
  connect(this, &QDockWidget::topLevelChanged, this, &KLLogWindow::dockundock);
}

KLLogWindow::~KLLogWindow()
{
  // Lines logged after the window went reach only the file.
  if (owner_ && owner_->window == this) owner_->window = nullptr;
}

void KLLogWindow::append(const char* line, uint32_t maxParagraphs)
{
  // QPlainTextEdit drops the first paragraphs itself beyond its block count;
  // 0 means no limit there too.
  if (text_->maximumBlockCount() != static_cast<int>(maxParagraphs))
    text_->setMaximumBlockCount(static_cast<int>(maxParagraphs));
  // This brings the view to the bottom, and appendPlainText follows new text only from there. A
  // reader who has scrolled up is taken back down by the next line.
  text_->moveCursor(QTextCursor::End);
  text_->appendPlainText(QString::fromLocal8Bit(line));
}

void KLLogWindow::scrollToEnd()
{
  text_->moveCursor(QTextCursor::End);
  text_->verticalScrollBar()->setValue(text_->verticalScrollBar()->maximum());
}

void KLLogWindow::dockundock(bool floating)
{
  if (floating) resize(floatSize_);
}

void KLLogWindow::closeEvent(QCloseEvent* e)
{
  // Ignoring the event refuses the close, so the widget, its text and the logger's pointer stay
  // valid.
  e->ignore();
  hide();
}

void KLLogWindow::resizeEvent(QResizeEvent* e)
{
  QDockWidget::resizeEvent(e);
  // Docked sizes come from the main window's layout and must not replace the floating size.
  if (isFloating()) floatSize_ = size();
}

void KLLogger::createWindow(QMainWindow* main)
{
  // A repeated call keeps the existing window, whatever main window is passed.
  if (window) return;
  auto* w = new KLLogWindow(this, main);
  if (main) main->addDockWidget(Qt::BottomDockWidgetArea, w);
  w->hide();
  window = w;
  appendToWindow = appendLine;
}

void KLLogger::showWindow(QMainWindow* main)
{
  createWindow(main);
  window->show();
  window->scrollToEnd();
}

void KLLogger::hideWindow()
{
  if (window) window->hide();
}

void KLLogger::showSplash()
{
  if (splash) return;
  splash = KLShell().aboutWindow(nullptr);
  if (!splash) return;
  // The shell deletes the splash when start-up is over; lines stop going there.
  QObject::connect(splash, &QObject::destroyed, [this] { splash = nullptr; });
  splash->show();
}
