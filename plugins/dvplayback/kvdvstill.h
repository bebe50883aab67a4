#pragma once
// The first picture of a DV AVI file, for the playback window's preview while
// the file does not play: the first whole DV frame of the file's 'movi' list
// (an interleaved chunk of a type-1 file or a video chunk of a type-2 file),
// decoded.

#include <QImage>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <vector>

// The bytes of the first chunk of the 'movi' list that holds one whole DV
// frame (120000 or 144000 bytes); false when the file is no RIFF AVI or has
// none. Reads at most a bounded number of chunk headers.
bool KVFirstDvFrame(std::FILE* file, std::vector<uint8_t>* frame);

// That frame of the named file as a picture of the frame's own size; a null
// image when there is none.
QImage KVFirstDvPicture(const QString& fileName);
