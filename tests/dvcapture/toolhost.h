#pragma once
// The capture tool over the fake host: its windows, and a fixture that gives
// every test a runtime folder of its own (the indicator lock lives there) and
// no settings file.
#include "fakehost.h"
#include "kvdsdvgrabdlg.h"
#include "kvindicator.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace dvtest {

// The capture windows that exist now.
inline std::vector<KVDSDvGrabDlg*> windows()
{
  std::vector<KVDSDvGrabDlg*> found;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<KVDSDvGrabDlg*>(w)) found.push_back(d);
  return found;
}

class Fixture : public ::testing::Test {
protected:
  void SetUp() override
  {
    runtime = QString::fromStdString(tavTestHome()) + QStringLiteral("/run");
    QDir().mkpath(runtime);
    setenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit().constData(), 1);
    QFile::remove(settingsPath());
    KVToolAskerSet(&asker);
  }
  void TearDown() override
  {
    for (KVDSDvGrabDlg* w : windows()) delete w;
    settle();
    KVToolAskerSet(nullptr);
  }

  static QString settingsPath() { return QString::fromStdString(tavTestHome()) + QStringLiteral("/kv_capture.ini"); }

  // The settings file, as the test writes it.
  static void writeSettings(const QString& text)
  {
    QFile f(settingsPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.toUtf8());
  }

  static QStringList settingsLines()
  {
    QFile f(settingsPath());
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
  }

  QString runtime;
  Host host;
  ScriptedAsker asker;
};

} // namespace dvtest
