#pragma once
// Replacing a file only on complete success: the bytes go to a new file
// beside the target, which is flushed to the disk and renamed over the
// target, through the writer the host's own files go through.

#include <QByteArray>
#include <QString>

// True when the target now holds the bytes. On any failure (the folder
// cannot take a new file, the disk is full, the target exists but may not be
// written) the new file is removed and the target stays as it was. A target
// that is a symbolic link stays one (the file it names is replaced), and the
// new file keeps the old one's mode.
bool writeFileSafely(const QString& target, const QByteArray& bytes);
