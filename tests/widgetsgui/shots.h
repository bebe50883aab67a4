#pragma once
// Where the tests save pictures for a person to look at: a folder in the
// system's temporary folder, outside the repository.
#include <QDir>
#include <QString>
#include <QWidget>

inline QString shotPath(const QString& name)
{
  const QString dir = QDir::tempPath() + QStringLiteral("/tavrin-widgets-shots");
  QDir().mkpath(dir);
  return dir + QLatin1Char('/') + name;
}

inline bool saveShot(QWidget* w, const QString& name) { return w->grab().save(shotPath(name)); }
