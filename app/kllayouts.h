#pragma once
// Window layouts: named arrangements of the five tool windows (place and size
// as fractions of the first screen, and whether each is shown), kept in the
// settings section "WindowLayouts" and switched from the Windows menu.

#include <QRect>
#include <QString>
#include <QStringList>

class QMainWindow;
class QWidget;
struct KLCfgNode;

// The tool windows in the order layouts handle them.
enum { KL_LAYOUT_WINDOWS = 5, KL_LAYOUT_MAX = 8 };

// One window's place in one layout.
struct KLLayoutEntry {
  double x = 0.25, y = 0.25, width = 0.75, height = 0.75;
  double visible = 1.0; // > 0: shown
};

// The stored key word of each window: "story", "pw", "effects", "clipboard",
// "mplayer".
const char* KLLayoutKeyWord(int window);

// Reads the stored layouts of a settings tree into entries and names, up to
// the first position that lacks a window key, and gives their number. A key
// of another type or length, or with a damaged place (a number that is none,
// or one far off every desktop), leaves its window a new entry's place.
int KLLayoutsRead(KLCfgNode** tree, KLLayoutEntry (*entries)[KL_LAYOUT_WINDOWS], QStringList* names);
// The frame an entry gives its window: fractions of the first screen's size,
// moved to (64, 64) when most of it lies outside the united screens.
QRect KLLayoutPlace(const KLLayoutEntry& e, const QRect& firstScreen, const QRect& allScreens);

// Shows or hides a tool window together with its workspace frame (title bar
// and close button), which would otherwise stay on screen empty.
void KLWindowSetShown(QWidget* window, bool shown);

// The window is always the program's main window (ApplicationWindow); the
// shell's steps know it only as a main window.
// Loads the stored layouts, or makes the two defaults, and applies the
// current one (the shell's layoutsLoad step).
void KLLayoutsLoad(QMainWindow* window);
// Rebuilds the layout sections from the window's table (layoutsSave step).
void KLLayoutsSave(QMainWindow* window);
// Leaves the current layout (capturing it) and applies layout p; nothing for
// the current, a negative or a missing position.
void KLLayoutSwitch(QMainWindow* window, int p);
// The Windows menu's commands.
void KLLayoutSaveCurrent(QMainWindow* window);
void KLLayoutDeleteCurrent(QMainWindow* window);

// Asks for a layout name, the edit showing *name at first; false on Cancel.
// Tests install their own; null restores the string dialog.
using KLLayoutNameQuestion = bool (*)(QWidget* parent, const QString& caption, QString* name);
void KLLayoutSetNameQuestion(KLLayoutNameQuestion question);
