// The offscreen application and core the timeline benchmarks run in: a home
// folder of their own under the temporary folder, the timeline model and the
// default preferences installed.
#pragma once

#include "shell/klprefs.h"
#include "core/klcore.h"
#include "timeline/kvrecords.h"

#include <QApplication>
#include <QDir>

#include <string>

// Made once per process; `name` is the program's name and its home folder's.
inline QApplication* BenchTimelineApp(const char* name)
{
  static std::string arg0 = name;
  static int argc = 1;
  static char* argv[] = {arg0.data(), nullptr};
  static QApplication* a = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    auto* q = new QApplication(argc, argv);
    const QString home = QDir::tempPath() + QLatin1Char('/') + QString::fromStdString(arg0) + QStringLiteral("_home");
    QDir().mkpath(home);
    const QByteArray h = home.toLocal8Bit();
    const QByteArray prog = (home + QStringLiteral("/bin/tavapp")).toLocal8Bit();
    KLCoreInit("Tavrin", "tavapp", "Tavrin 5.0", prog.constData(), h.constData());
    KVTimelineModelInstall();
    KLPrefsDefaults();
    return q;
  }();
  return a;
}
