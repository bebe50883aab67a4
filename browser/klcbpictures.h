#pragma once
// Built-in pictures of the browser: the kinds' small tree icons and large
// pictures, and the thumbnails' stand-ins. Plain images, so the icon builder
// thread can make them; the GUI thread turns them into pixmaps.

#include <QImage>

enum class KLCBPic {
  Bin, Folder, FolderOpen, FolderUp, Effect, Media, Clip, Project,
  Audio, Geometry, Sequence, Still, Video, VideoSound, Sound, MissingEffect,
};

// The picture at the given size (drawn once per size and kept).
QImage KLCBPicture(KLCBPic which, int width, int height);
