#pragma once
// What the core needs from the application shell, as one table of function
// pointers. The core is built and tested without the shell; the shell fills
// the table at start-up with KLShellInstall, tests install fakes. Until then
// every entry has a default that does nothing harmful.
//
// The printf-style fronts below format the text themselves and hand the
// finished text to the installed entry.

class QWidget;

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
