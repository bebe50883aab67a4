#pragma once
// What the media chooser lists, apart from its window: the Type list built
// from the registered input formats, the file filter, and the collapsing of
// numbered still-image files into one entry per sequence. Nothing here opens
// a file: a folder of thousands of frames lists from its names alone.

#include "core/klformats.h"
#include "core/klmedia.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

// Input format flag of still-image formats, whose numbered files form
// sequences.
constexpr uint32_t KL_IFORMAT_STILL = 0x400;

// "*.ext;" for each extension of the format, in declaration order; empty for
// a format without extensions.
QString KLMediaPatternList(const KLInputFormatEntry* format);

// Whether a file name (local 8-bit) passes a pattern list: its last dot, the
// extension and ";" must occur in the list, letter case ignored. A name
// without a dot passes none.
bool KLMediaMatchesFilter(const QByteArray& fileName, const QString& patterns);

// The Type list: combo texts (sorted, after "All media files", "All files
// (*.*)" and "All known formats"), the offered formats in registry order, and
// the pattern lists of the offered still-image formats.
struct KLMediaTypeList {
  QStringList texts;
  QList<KLInputFormatEntry*> formats;
  QString sequenceExts;
};
// Every active format whose flags share a bit with formatFlags (all of them
// when formatFlags is 0).
KLMediaTypeList KLMediaBuildTypeList(uint32_t formatFlags);
QString KLMediaAllMediaText();
QString KLMediaAllFilesText();
QString KLMediaAllKnownText();
// The display name of a format in the Type list: the file-name part of its
// name.
QString KLMediaFormatName(const KLInputFormatEntry* format);
// The filter of "All known formats": each format's pattern list and ";".
QString KLMediaAllKnownFilter(const QList<KLInputFormatEntry*>& formats);
// The filter of "All media files": the declared patterns of "All known
// formats", then those of the files today's cameras, phones and programs
// write, which the formats find by their content.
QString KLMediaAllMediaFilter(const QList<KLInputFormatEntry*>& formats);

// One file entry of a listing: its text and its media record (path, and for a
// sequence its numbering).
struct KLMediaListedFile {
  QString text;
  KLMedia media;
};

// The file entries of a folder (absolute path, local 8-bit, without the
// trailing slash) from its file names in listing order. With sequences on, a
// file that starts a run of two or more numbered files of a still-image
// extension becomes one sequence entry in the place of its first file.
std::vector<KLMediaListedFile> KLMediaListFiles(const QByteArray& folder, const QList<QByteArray>& names,
                                                bool sequences, const QString& sequenceExts);
