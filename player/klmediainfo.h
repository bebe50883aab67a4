#pragma once
// The description of a media file that the media player and the browser's
// item information show, as rich text.

#include <QString>

struct KLMedia;

enum : int {
  KL_MEDIAINFO_DURATION = 1,  // add the length of the media
};

// The folder of the file, then its streams, or why the file cannot be read;
// with KL_MEDIAINFO_DURATION also its length (timecode for video, a frame
// count for a numbered sequence, seconds otherwise). The folder is escaped,
// so any name shows as it is.
QString KLMediaInfoText(const KLMedia* media, int flags);
