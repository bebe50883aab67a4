// The program's developer trace stays off standard error unless asked for.
#include "app/klwiring.h"
#include "core/klshell.h"

#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

#include <cstdlib>

namespace {

QStringList g_seen;

void keep(QtMsgType type, const QMessageLogContext&, const QString& text)
{
  g_seen << QString::number(int(type)) + ":" + text;
}

TEST(DebugOutput, TraceIsShownOnlyWithTheSwitchWarningsAlways)
{
  struct Case {
    const char* value; // TAV_DEBUG; null: unset
    bool traceShown;
  } const cases[] = {{nullptr, false}, {"0", false}, {"yes", false}, {"1", true}};
  const QtMessageHandler before = qInstallMessageHandler(keep);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) setenv("TAV_DEBUG", c.value, 1);
    else unsetenv("TAV_DEBUG");
    KLQuietDebugOutput();
    g_seen.clear();
    qDebug("genAudioSample, buffer: 0x%08X, size: %d", 0x1234u, 4);
    KLDebugMessage("Render: Sound segments = %d, MemUsed %dK", 3, 10);
    qWarning("a warning");
    const QStringList wantTrace = {QString::number(int(QtDebugMsg)) + ":genAudioSample, buffer: 0x00001234, size: 4",
                                   QString::number(int(QtDebugMsg)) + ":Render: Sound segments = 3, MemUsed 10K"};
    QStringList want = c.traceShown ? wantTrace : QStringList();
    want << QString::number(int(QtWarningMsg)) + ":a warning";
    EXPECT_EQ(g_seen, want);
  }
  qInstallMessageHandler(before);
  unsetenv("TAV_DEBUG");
  QLoggingCategory::setFilterRules(QString());
}

} // namespace
