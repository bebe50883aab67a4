#pragma once
// What the script host needs from the media browser, as one table of function
// pointers. The host is built and tested without the browser: the browser
// fills the table when it exists, tests install fakes. Every entry has a
// default that does nothing and answers the neutral result.
//
// All entries are called from the GUI thread only.

struct KLBrowserFacade {
  // The media browser window; null while it does not exist. Default: null.
  void* (*instance)();
  // Adds the file as a media clip item, with its media descriptor and icon,
  // under the '/'-separated folder path of the browser's bins, and marks the
  // bins changed. Default: nothing.
  void (*addMediaToFolder)(void* browser, const char16_t* folder, const char16_t* file);
};

// Replaces the table; a null entry (or a null table) restores that entry's
// default.
void KLBrowserFacadeInstall(const KLBrowserFacade* facade);
// The table in force.
const KLBrowserFacade& KLBrowser();
