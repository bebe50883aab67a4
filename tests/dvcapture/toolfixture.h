#pragma once
// What the DV tools' window tests share: the tool windows that exist now, and
// a fixture that gives every test a runtime folder of its own (the indicator
// lock lives there), no settings file of the tool's and the recording asker.
#include "fakehost.h"
#include "kvindicator.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QWidget>

#include <cstdlib>
#include <vector>

namespace dvtest {

// The windows of class Window that exist now.
template <class Window> std::vector<Window*> toolWindows()
{
  std::vector<Window*> found;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<Window*>(w)) found.push_back(d);
  return found;
}

// Window: the tool's window class; SettingsFile: its settings file's name in
// the home folder.
template <class Window, const char* SettingsFile> class ToolFixture : public ::testing::Test {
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
    // Hidden first, as a closed window is: it lets go of its preview-only
    // file, which would otherwise meet the next test as a take to overwrite.
    for (Window* w : toolWindows<Window>()) {
      w->hide();
      delete w;
    }
    settle();
    KVToolAskerSet(nullptr);
  }

  static QString settingsPath()
  {
    return QString::fromStdString(tavTestHome()) + QLatin1Char('/') + QLatin1String(SettingsFile);
  }

  // The settings file, as the test writes it.
  static void writeSettings(const QString& text)
  {
    QFile f(settingsPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.toUtf8());
  }

  // The file's lines, its comments among them.
  static QStringList allSettingsLines()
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
