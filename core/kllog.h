#pragma once
// The application log. Every line goes to the log file in the user's home
// folder (kept below a size limit by dropping its oldest quarter), to the log
// window while it exists (kept below a number of paragraphs) and, during
// start-up, to the splash window's status line. All of it runs in the GUI
// thread. The file part needs no window: the window side lives in
// kllog_gui.cpp (library tavcore_gui).

#include <cstdint>
#include <string>

class QMainWindow;
class QWidget;
class KLLogWindow;

struct KLLogger {
  KLLogWindow* window = nullptr;   // the log window; null until made
  QWidget* splash = nullptr;       // the shell's splash dialog while start-up runs
  std::string filePath;            // empty: no file
  uint32_t sizeLimit = 0;          // bytes; 0: no limit
  uint32_t maxParagraphs = 0;      // kept in the window; 0: no limit
  // How a line reaches the window; set together with it.
  void (*appendToWindow)(KLLogWindow* window, const char* line, uint32_t maxParagraphs) = nullptr;

  // Deletes the previous log file, unless it is the same file, and keeps the
  // new path and limit. The first path set deletes nothing, so the log of
  // earlier runs goes on.
  void setFile(const char* path, uint32_t limit);
  // One line of the text as it stands (a '%' in it is no format).
  void logString(const char* text);

  // Window side (tavcore_gui). The log window is docked at the bottom of the
  // main window; made hidden, or made and shown scrolled to its end.
  void createWindow(QMainWindow* main);
  void showWindow(QMainWindow* main);
  void hideWindow();
  // Makes the start-up splash through the shell, keeps it and shows it.
  void showSplash();
};

// A new logger: no file, window or splash; size limit 0. Null when memory
// runs out.
KLLogger* loggerInit(uint32_t maxParagraphs);

// Formats one line (at most 2047 characters; longer ones are cut) and writes
// it to the file, the window and the splash. An empty line writes nothing.
// 1 when there was a line, else 0.
int KLLogPrintf(KLLogger* log, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes one line to the log's file only (any thread).
void KLLogToFile(KLLogger* log, const char* line);

// The process's logger, set at start-up.
extern KLLogger* KLLog;

// Routes the media libraries' own messages (libav*) to the program's log
// instead of standard error, from whatever thread they come: errors and
// warnings become lines of KLLog, notes go to the debug output (shown only
// with the developer trace). The libraries' level (av_log_set_level) still
// decides which messages come at all. Call once the logger exists.
void KLLogLibavMessages();
