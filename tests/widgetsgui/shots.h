#pragma once
// Where the tests save pictures for a person to look at: the folder named by
// TAV_SHOT_DIR when set, else a folder in the test's temporary home (gone
// when the test program ends).
#include <QDir>
#include <QString>
#include <QWidget>

inline QString shotPath(const QString& name)
{
  QString dir = qEnvironmentVariable("TAV_SHOT_DIR");
  if (dir.isEmpty()) dir = QDir::homePath() + QStringLiteral("/shots");
  QDir().mkpath(dir);
  return dir + QLatin1Char('/') + name;
}

inline bool saveShot(QWidget* w, const QString& name) { return w->grab().save(shotPath(name)); }
