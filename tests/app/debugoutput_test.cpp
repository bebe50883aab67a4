// The program's developer trace stays off standard error unless asked for.
#include "app/klwiring.h"
#include "core/klshell.h"

#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

namespace {

QStringList g_seen;

// Stores the message type as a number before the text, so that a trace line and a warning with the
// same words would still differ in the comparison.
void keep(QtMsgType type, const QMessageLogContext&, const QString& text)
{
  g_seen << QString::number(int(type)) + ":" + text;
}

TEST(DebugOutput, TraceIsShownOnlyWithTheSwitchWarningsAlways)
{
  // Among these values just "1" turns the trace on. "yes" and "0" count as off, the same as an
  // unset variable.
  struct Case {
    const char* value; // TAV_DEBUG; null: unset
    bool traceShown;
  } const cases[] = {{nullptr, false}, {"0", false}, {"yes", false}, {"1", true}};
  const QtMessageHandler before = qInstallMessageHandler(keep);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) setenv("TAV_DEBUG", c.value, 1);
    else unsetenv("TAV_DEBUG");
    // Called after the variable is changed, so that each case applies its own setting within the
    // one process.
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
  // Empty rules drop the filter left by the last case, so later tests start from the logging
  // defaults.
  QLoggingCategory::setFilterRules(QString());
}

// What FFmpeg's default log writes to standard error while f runs.
std::string ffmpegStderr(void (*f)())
{
  // Text already buffered must go to the real standard error before descriptor 2 is redirected.
  // The second flush, after f, pushes its output into the temporary file before the descriptor is
  // put back.
  std::fflush(stderr);
  FILE* tmp = std::tmpfile();
  const int saved = dup(2);
  dup2(fileno(tmp), 2);
  f();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text(4096, '\0');
  std::rewind(tmp);
  // Reads up to 4096 bytes and shrinks the string to what was there. Longer output would be cut.
  text.resize(std::fread(text.data(), 1, text.size(), tmp));
  std::fclose(tmp);
  return text;
}

// FFmpeg's notes on what it reads are trace too; its errors are not.
TEST(DebugOutput, FfmpegNotesOnlyWithTheSwitchErrorsAlways)
{
  // The default callback writes to standard error and obeys FFmpeg's log level, so the capture
  // sees what a user would see.
  av_log_set_callback(av_log_default_callback);
  for (bool trace : {false, true}) {
    SCOPED_TRACE(trace);
    if (trace) setenv("TAV_DEBUG", "1", 1);
    else unsetenv("TAV_DEBUG");
    KLQuietDebugOutput();
    const std::string seen = ffmpegStderr([] {
      av_log(nullptr, AV_LOG_INFO, "Estimating duration from bitrate\n");
      av_log(nullptr, AV_LOG_ERROR, "a decoding error\n");
    });
    EXPECT_EQ(seen.find("Estimating duration") != std::string::npos, trace) << seen;
    // The error has to appear in both rounds, which also proves that the capture itself works when
    // the note is absent.
    EXPECT_NE(seen.find("a decoding error"), std::string::npos) << seen;
  }
  unsetenv("TAV_DEBUG");
  QLoggingCategory::setFilterRules(QString());
}

} // namespace
