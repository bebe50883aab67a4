#pragma once
// Threads of this process with the given name (as the system shows it).
#include <QDir>
#include <QFile>
#include <QString>

inline int tavThreadsNamed(const char* name)
{
  int n = 0;
  for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(QStringLiteral("/proc/self/task/") + task + QStringLiteral("/comm"));
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name) ++n;
  }
  return n;
}
