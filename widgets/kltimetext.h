#pragma once
// Time texts in the three display styles, timecode fields, and the item ids
// of the time-style and field-style menus.

#include "shell/klshellutil.h"

#include <QString>

#include <vector>

// Field order of interlaced video, and the deinterlace modes.
enum KLFieldStyle : int {
  KLFieldNone = 0,
  KLFieldUpperFirst = 1,
  KLFieldLowerFirst = 2,
  KLFieldDeinterlaceUpper = 3,
  KLFieldDeinterlaceLower = 4,
  KLFieldDeinterlaceBoth = 5,
};

// The display text of t seconds at fps in a style; any style other than
// frames and seconds is timecode. Timecode and seconds wrap at 24 hours.
QString formatTime(double t, double fps, KLTimeStyle style);
// The timecode fields of |t| (the sign dropped; hours wrap at 24).
void splitTimecode(double t, double fps, int* hours, int* minutes, int* seconds, int* frames);

// The time-style menu lists Frames (item 0), Seconds (1), Timecode (2).
KLTimeStyle timeStyleOfItem(int item);
int timeStyleItem(KLTimeStyle style);

// The field-style menu's item ids are the field styles; an id outside 1..5
// chooses no fields, a style outside 0..4 shows item 5.
KLFieldStyle fieldStyleOfItem(int item);
int fieldStyleItem(int style);

struct KLStyleItem {
  int id;
  const char* text;  // untranslated; the button translates it
};
// Items of the time-style menu for a mask: 1 Frames, 2 Seconds, 4 Timecode.
std::vector<KLStyleItem> timeStyleItems(int mask);
// Items of the field-style menu for a mask: bit 1 << id adds item id; with
// bit 8 set items 1 and 2 have their short texts.
std::vector<KLStyleItem> fieldStyleItems(int mask);
