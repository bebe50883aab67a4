#pragma once
// The record the analog capture window keeps of its take while it runs (a
// file of its own in the user's home folder), read back at the tool's next
// opening. Its first line is the path of the take's file; each later line
// "recovered <path>" names a file recovered from the take earlier that no
// window has told the user of yet. Lines end in '\n' (the last may not);
// blanks around a line do not count, other lines are passed over.
#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <climits>

namespace kv {

inline constexpr char kRecoveredLine[] = "recovered ";

// Far beyond what any window writes: a later line longer than the bound
// ends the record there, and lines past the count are not read. Reading
// kTakeRecordMaxBytes of a file gives every line that counts whole.
inline constexpr qsizetype kTakeRecordMaxLines = 256;
inline constexpr qsizetype kTakeRecordMaxLineBytes = qsizetype(sizeof(kRecoveredLine) - 1) + PATH_MAX;
inline constexpr qsizetype kTakeRecordMaxBytes = kTakeRecordMaxLines * (kTakeRecordMaxLineBytes + 1);

struct KVTakeRecord {
  // Empty for a damaged record: its first line is no path a file can have
  // (none, no '/', PATH_MAX bytes or more, a NUL in it).
  QByteArray take;
  QList<QByteArray> told; // in the record's order; empty for a damaged one
};

// Any bytes; only the first kTakeRecordMaxBytes are looked at.
KVTakeRecord parseTakeRecord(QByteArrayView bytes);

} // namespace kv
