#pragma once
// What the core needs from the application shell, as one table of function
// pointers. The core is built and tested without the shell; the shell fills
// the table at start-up with KLShellInstall, tests install fakes. Until then
// every entry has a default that does nothing harmful.
//
// The printf-style fronts below format the text themselves and hand the
// finished text to the installed entry.

class QWidget;
struct KLCfgNode;
struct KLPicture;
struct KLProject;

struct KLShellServices {
  // Makes the about/splash dialog (the shell's KLAboutWindow) with the given
  // parent; a null parent makes the start-up splash with its status line.
  // The dialog is not shown yet. Default: no dialog (null).
  QWidget* (*aboutWindow)(QWidget* parent);
  // Shows a finished text on the status line of a splash made by aboutWindow
  // and repaints it at once. Default: nothing.
  void (*splashMessage)(QWidget* splash, const char* text);
  // Writes a finished text to the toolkit's debug output. Default: qDebug.
  void (*debugMessage)(const char* text);
  // Shows a finished text on the main window's status line and logs it; does
  // nothing while there is no main window. Default: nothing.
  void (*statusMessage)(const char* text);

  // What scripts reach of the shell through the host API.
  // A new timeline (one video and one sound track) shown as a new tab of the
  // timeline window; null when it cannot be made. Default: null.
  KLProject* (*newTimeline)();
  // 1 when a timeline of the timeline window shows the project. Default: 0.
  int (*isTimelineProject)(KLProject* project);
  // A new 32-bit picture of an XPM text array, rows bottom-up, alpha 255;
  // null when unreadable. Default: null.
  KLPicture* (*pictureFromXpm)(const char* const* xpm);
  // Opens the manual (the program's own for a null file) at a named
  // destination or null; 1 on success. Default: 0.
  int (*openManual)(QWidget* parent, const char* file, const char* destination);
  // 1 when the address is a widget that exists now. Default: 0.
  int (*widgetAlive)(const void* widget);
  // The program's settings tree; null while there is none. Default: null.
  KLCfgNode** (*settings)();
};

// Replaces the table; a null entry (or a null table) restores that entry's
// default. Called from the GUI thread before any worker thread starts.
void KLShellInstall(const KLShellServices* services);
// The table in force.
const KLShellServices& KLShell();

// Formats into 512 bytes (longer texts are cut) and shows it on the splash.
void KLSplashMessage(QWidget* splash, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into 256 bytes (longer texts are cut) for the debug output.
void KLDebugMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into 512 bytes (longer texts are cut) for the status line.
void KLStatusMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
