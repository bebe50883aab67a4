#pragma once
// The text chunk of bin and keyword files: UTF-16 little-endian units ending
// in a zero unit.

#include <QString>

#include <cstdint>
#include <cstdio>

// The chunk's whole size for the text.
uint32_t KLTextChunkSize(const QString& text);
// Writes the chunk; with a null file only its size. 0 on a short write.
int KLWriteTextChunk(FILE* f, const QString& text);
// Reads one text chunk; its size in `size`. False when the chunk is not a
// text, declares no payload, or reaches past the file. The text ends at the
// first zero unit.
bool KLReadTextChunk(FILE* f, QString* text, uint32_t* size);
