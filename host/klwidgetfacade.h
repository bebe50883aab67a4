#pragma once
// What the host services need from the value-editing widgets and the main
// window, as one table of function pointers. The host is built and tested
// without any widget: the widgets fill the table when they exist, tests
// install fakes. Every entry has a default that does nothing and answers the
// neutral result, so a service called before the GUI exists stays harmless.
//
// Controls, parameter windows, projects and media are opaque here. All
// entries but the title tool's renderer are called from the GUI thread only.

#include <cstdint>
#include <string>

struct KLMedia;
struct KLProject;
struct KLDataForm;
struct KLDataBlock;
struct KLPicture;

struct KLWidgetFacade {
  // The control of a parameter window that edits (field, element); element -1
  // or 0 names a whole-field control. Default: none (null).
  void* (*findControl)(void* paramWindow, int field, int element);
  // Re-read the control's value from its data block. Default: nothing.
  void (*controlRefresh)(void* control);
  // Reset the control's items (Selector and Popup drop their menu items, a
  // Dataset control builds one row control per current row). Default: nothing.
  void (*controlRebuild)(void* control);
  // Append a menu item; its menu id, or -1 for a control without items.
  // Default: -1.
  int (*controlAddItem)(void* control, const char* text, int32_t value);
  void (*controlEnable)(void* control, int enable);
  void (*controlShow)(void* control, int show);
  // An Inputs control: removes the entries selected in its list from the
  // field and the list, reports one change; the number removed. Default: 0.
  int (*inputsRemoveSelected)(void* control);
  // The single media chooser, modal. 1 when the user accepted (the descriptor
  // then describes the chosen file), else 0. Default: 0.
  int (*chooseMediaForField)(void* parent, KLProject* project, KLMedia* media, int kind);
  int (*chooseMediaForService)(void* parent, KLProject* project, KLMedia* media,
                               const char* filter);

  // From the application shell.
  // The main window, as a parent for dialogs; null while there is none.
  void* (*mainWindow)();
  // Refreshes the timeline display when it shows the project. Default: nothing.
  void (*refreshProjectTimeline)(KLProject* project);
  // The toolkit's save-file dialog: the chosen path in the local 8-bit
  // encoding, empty when cancelled. Default: empty.
  std::string (*saveFileName)(void* parent, const char* caption, const char* startPath,
                              const char* filter, const char* selectedFilter);
  // The native window handle of a widget (main window, effect dialog,
  // parameter window); 0 for none. Default: 0.
  uintptr_t (*windowHandle)(void* widget);

  // From the title tool. Draws the markup text of a RichText field into the
  // picture: the first line at (x, y) times the picture's size, the tallest
  // line size times its height; a given colour (blue, green, red) is then laid
  // over by each pixel's alpha and the picture made opaque. Angle and shear, in
  // degrees, go to the drawing of every line. 1 when it drew. Unlike the rest of
  // the table this entry is also called from render threads. Default: draws
  // nothing, 0.
  int (*renderRichTextPicture)(const KLDataForm* form, KLDataBlock* block, int field,
                               int element, KLPicture* target, const uint8_t* colour, double x,
                               double y, double size, double angle, double shear);
};

// Replaces the table; a null entry (or a null table) restores that entry's
// default. Called from the GUI thread.
void KLWidgetFacadeInstall(const KLWidgetFacade* facade);
// The table in force.
const KLWidgetFacade& KLWidgets();
