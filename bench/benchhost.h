// The program's start-up steps that a render of its loaded modules needs,
// without windows: an offscreen application, the core in a home folder of
// the benchmark's own under the temporary folder, the log, the script host
// API, the service table, the render engine and the modules from the
// libraries folder beside the benchmark program.
#pragma once

#include "core/klcore.h"
#include "core/kllog.h"
#include "host/kldeclare.h"
#include "host/klloader.h"
#include "host/klservices.h"
#include "render/klrender.h"

#include <QApplication>
#include <QDir>

#include <string>

// Once per process: `name` is the program's name, its home folder
// "<temp>/<name>_home", which is answered.
inline std::string BenchModuleHost(const char* name)
{
  static std::string arg0 = name;
  static int argc = 1;
  static char* argv[] = {arg0.data(), nullptr};
  static const std::string dir = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QApplication(argc, argv);
    const std::string home = (QDir::tempPath() + QLatin1Char('/') + QString::fromStdString(arg0) +
                              QStringLiteral("_home")).toStdString();
    QDir().mkpath(QString::fromStdString(home));
    char program[KL_PATH_MAX];
    GetProgramFileName(nullptr, program, sizeof program);
    KLCoreInit("Tavrin", "tavapp", "Tavrin 5.0", program, home.c_str());
    KLLog = loggerInit(0);
    DeclareHostApi();
    KLHostSetLanguage("EN");
    KLHostServicesStart();
    RenderInit();
    LoadPlugins();
    return home;
  }();
  return dir;
}
