#pragma once
// Text, number and small file helpers of the device-graph library: conversion
// between Qt strings and the fixed character buffers of the graph layer, the
// texts the DV tool windows show (durations, timecodes, clock times), and the
// capture tool's file jobs (is a capture name taken, free it, drop empty
// leftovers). None keeps state.

#include "klfilterbase.h"

#include <QString>

#include <cstdint>

// Raises *value to low, then lowers it to high (low first, so high wins when
// the two cross).
void clampInt(int* value, int low, int high);

// Seconds that byteCount bytes last at bitRate bits per second, in whole
// seconds; -1 when the byte rate (bitRate >> 3) is not positive.
int64_t bytesToSeconds(int64_t byteCount, int64_t bitRate);

// Null pointers give null strings.
QString stringFromWide(const char16_t* text);
QString stringFromAscii(const char* text);

// Copy at most capacity - 1 characters and a terminating zero; the buffer is
// returned (null, with a debug line, for a null buffer). Texts that are
// longer are cut: never pass a path, which must stay whole.
char16_t* swzCopyString(char16_t* buffer, int capacity, const QString& text);
char* szCopyString(char* buffer, int capacity, const QString& text);  // Latin-1

QString zeroPaddedNumber(long value, int width);
QString numberToString(long value);
// The two largest units of a second count: "45sec", "5min 07sec", "3h 07min",
// "2d 5h", "4mon 12d", "1a 3mon" (months of 30 days, years of 12 months).
QString durationText(int64_t seconds);
// Upper-case digits, padded with "0" to width; a longer text is not cut.
QString hexText(uint64_t value, int width);
// Two upper-case digits per byte, first byte first; null bytes give a null
// string. The reversed form writes a little-endian number most significant
// byte first.
QString bytesHexText(const uint8_t* bytes, int count);
QString bytesHexTextReversed(const uint8_t* bytes, int count);
// A packed BCD timecode 0xHHMMSSFF as "HH:MM:SS.FF".
QString timecodeText(long packed);
QString hmsText(long hours, long minutes, long seconds);
QString clockText(int64_t seconds);
// "{XXXXXXXX-XXXX-XXXX-{XXXXXXXXXXXXXXXX}}", the form the graph's debug lines
// name categories and classes in.
QString guidText(const fg::Guid& id);

// The path's absolute folder, "/", its complete base name, "." and extension.
QString fileWithExtension(const QString& path, const QString& extension);
// Whether the folder holds an entry (file or folder) matching the wildcard
// pattern ("*" any run, "?" one character).
bool fileMatchExists(const QString& folder, const QString& pattern);
// Deletes the plain files of the folder that match; false when one stayed.
bool removeMatchingFiles(const QString& folder, const QString& pattern);
// Deletes the plain files of the folder that are empty; false when one stayed.
bool removeEmptyFiles(const QString& folder);
