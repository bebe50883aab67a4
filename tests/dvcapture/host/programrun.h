#pragma once
// What the tool modules' tests in the program share: every script line a
// module sends, recorded on its way to the host; an asker that answers every
// question with its first button; and a fixture that sets the program up in
// the test's home and runtime folders, without the settings files an earlier
// test's tool windows left there, and runs it.
#include "app/klwiring.h"
#include "core/klcore.h"
#include "host/klloader.h"
#include "host/klservices.h"
#include "klasker.h"
#include "klfacade.h"
#include "klmainwindow.h"
#include "klstartup.h"

#include "slowbuild.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace dvtest {

struct Line {
  KLInstance* inst;
  void* key;
  std::string text;
  int kind;           // the call's kind when the line was sent
  std::string module; // file name of the module declaring, or empty
};

// Every script line a module sends to its own environment, recorded on its
// way to the host.
inline std::vector<Line> g_lines;
inline int (*g_exec)(KLInstance*, void*, const char*) = nullptr;

inline int recordingExec(KLInstance* inst, void* key, const char* text)
{
  const KLCallContext* context = inst ? inst->Context : nullptr;
  const auto* module = context ? static_cast<const PluginLibrary*>(context->Module) : nullptr;
  g_lines.push_back({inst, key, text ? text : "", context ? context->Kind : 0,
                     module && module->path ? QFileInfo(QString::fromLocal8Bit(module->path)).fileName().toStdString()
                                            : std::string()});
  return g_exec(inst, key, text);
}

// The files the tool windows keep in the home folder.
inline constexpr const char* kToolSettingsFiles[] = {"kv_capture.ini", "kv_playback.ini", "kpx.vidgrab1.ini",
                                                     "kpx.vidgrab2.ini"};

class NoQuestions : public KLAsker {
public:
  QStringList texts;
  int ask(Kind, QWidget*, const QString&, const QString& text, const QStringList&, int, int) override
  {
    texts << text;
    return 0;
  }
};

class ProgramRun : public ::testing::Test {
protected:
  void SetUp() override
  {
    home = QString::fromStdString(tavTestHome());
    // Each test meets the tools as on their first use.
    for (const char* file : kToolSettingsFiles) QFile::remove(home + QLatin1Char('/') + QLatin1String(file));
    const QString runtime = home + QStringLiteral("/run");
    QDir().mkpath(runtime);
    setenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit().constData(), 1);
    KLInstallSubsystemSteps();
    KLProgramSetup();
    const QByteArray program = QCoreApplication::applicationFilePath().toLocal8Bit();
    KLCoreSetPaths("tavapp", program.constData(), tavTestHome().c_str());
    KLAskerSet(&asker);
    KLStartup().recoverableList = [] { return QStringList(); };
    KLHostServices* table = KLHostServiceTable();
    if (table->KLExecScriptIn != recordingExec) {
      g_exec = table->KLExecScriptIn;
      table->KLExecScriptIn = recordingExec;
    }
  }
  void TearDown() override
  {
    KLAskerSet(nullptr);
    KLStartup().recoverableList = nullptr;
  }

  // Runs the program; once start-up has finished, onReady sees the window
  // and ends the program. A guard ends a run that hangs.
  int run(const std::function<void(ApplicationWindow*)>& onReady)
  {
    QTimer poll;
    bool seen = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* w = qobject_cast<ApplicationWindow*>(KLMainWindow());
      if (!w || !w->startupFinished() || seen) return;
      seen = true;
      onReady(w);
      w->applicationExit();
    });
    poll.start(10);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(tavGuardMs(60000));
    return KLProgramRun();
  }

  QStringList logLines() const
  {
    QFile f(home + QStringLiteral("/tavapp.log"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromLocal8Bit(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }

  static void settle()
  {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
    }
  }

  QString home;
  NoQuestions asker;
};

} // namespace dvtest
