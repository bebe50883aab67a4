// The media libraries' own messages into the program's log, rather than onto
// the terminal: a long MPEG's probe alone makes dozens of decoder complaints
// that a user should neither see nor lose.
#include "kllog.h"
#include "klshell.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A message may come in pieces; the line goes on at its newline.
thread_local std::string t_line;
thread_local int t_prefix = 1;

std::mutex& pendingLock()
{
  static std::mutex lock;
  return lock;
}
std::vector<std::string>& pending()
{
  static std::vector<std::string> lines;
  return lines;
}

// On the GUI thread: the lines other threads left for the log window.
void showPending()
{
  std::vector<std::string> lines;
  {
    std::lock_guard g(pendingLock());
    lines.swap(pending());
  }
  KLLogger* log = KLLog;
  if (!log || !log->window || !log->appendToWindow) return;
  for (const std::string& text : lines) log->appendToWindow(log->window, text.c_str(), log->maxParagraphs);
}

void passOn(int level, const char* line)
{
  if (level > AV_LOG_WARNING) {
    KLDebugMessage("%s", line); // a note: part of the developer trace
    return;
  }
  KLLogger* log = KLLog;
  if (!log) return;
  QCoreApplication* app = QCoreApplication::instance();
  if (app && QThread::currentThread() == app->thread()) {
    KLLogPrintf(log, "%s", line);
    return;
  }
  KLLogToFile(log, line);
  // The window belongs to the GUI thread: it takes the lines there, from a
  // queue of our own. (A line carried inside the posted call would be handed
  // over through the event queue's own locks alone, which the race checker
  // cannot see.)
  if (!app) return;
  {
    std::lock_guard g(pendingLock());
    pending().emplace_back(line);
  }
  QMetaObject::invokeMethod(app, [] { showPending(); }, Qt::QueuedConnection);
}

void fromLibav(void* avcl, int level, const char* format, va_list args)
{
  level &= 0xff; // the rest are colour hints
  if (level > av_log_get_level()) return;
  char piece[1024];
  av_log_format_line2(avcl, level, format, args, piece, sizeof piece, &t_prefix);
  t_line += piece;
  if (t_line.empty() || (t_line.back() != '\n' && t_line.size() < 4096)) return;
  while (!t_line.empty() && (t_line.back() == '\n' || t_line.back() == '\r')) t_line.pop_back();
  if (!t_line.empty()) passOn(level, t_line.c_str());
  t_line.clear();
}

} // namespace

void KLLogLibavMessages() { av_log_set_callback(fromLibav); }
