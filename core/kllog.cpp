/*
 * Formats log lines and passes each one to the log file, then to the window and the splash if
 * these are set. The file is opened and closed again for every line, and cut down once it has
 * grown past its limit. One lock covers both the writing and the change of path, so a line never
 * meets a half-changed path or limit. Until setFile has given a path, nothing goes to disk.
 */
#include "kllog.h"

#include "klcfg.h"
#include "klshell.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

KLLogger* KLLog = nullptr;

namespace {

// The file is appended to from any thread (the media libraries' messages
// come from readers and render threads), its name changed on the GUI thread.
std::mutex g_fileLock;

bool sameFile(const std::string& a, const std::string& b)
{
  // Equal text matches even when no such file exists yet. Otherwise device and inode decide, so
  // two spellings or links of one file also match.
  if (a == b) return true;
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Keeps all but the first quarter of the file's bytes, cut without regard to
// lines. Any failure leaves the file as it was.
void dropOldestQuarter(const std::string& path)
{
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return;
  std::vector<char> data;
  bool ok = true;
  try {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (ferror(f)) ok = false;
  fclose(f);
  if (!ok || data.empty()) return;
  const size_t cut = data.size() / 4;
  KLSafeFile out(path.c_str());
  if (!out.file()) return;
  if (fwrite(data.data() + cut, 1, data.size() - cut, out.file()) != data.size() - cut) return;
  out.commit();
}

void appendToFile(const std::string& path, uint32_t limit, const char* line)
{
  FILE* f = fopen(path.c_str(), "a");
  if (!f) return;
  bool ok = fputs(line, f) >= 0 && fputc('\n', f) != EOF && fflush(f) == 0;
  // After the flush, the position in append mode is the file's size. With a limit of 1000, a file
  // of 1001 bytes loses 250 and keeps 751.
  const long pos = ok ? ftell(f) : -1;
  if (fclose(f) != 0) ok = false;
  if (ok && limit && pos > 0 && static_cast<unsigned long>(pos) > limit) dropOldestQuarter(path);
}

} // namespace

KLLogger* loggerInit(uint32_t maxParagraphs)
{
  auto* log = new (std::nothrow) KLLogger;
  if (log) log->maxParagraphs = maxParagraphs;
  return log;
}

void KLLogger::setFile(const char* path, uint32_t limit)
{
  const std::lock_guard<std::mutex> hold(g_fileLock);
  std::string next = path ? path : "";
  // The old file goes before the path is replaced, and an empty new path removes it as well.
  if (!filePath.empty() && !sameFile(filePath, next)) unlink(filePath.c_str());
  filePath = std::move(next);
  sizeLimit = limit;
}

void KLLogger::logString(const char* text)
{
  if (text) KLLogPrintf(this, "%s", text);
}

void KLLogToFile(KLLogger* log, const char* line)
{
  if (!log || !line || !line[0]) return;
  const std::lock_guard<std::mutex> hold(g_fileLock);
  if (!log->filePath.empty()) appendToFile(log->filePath, log->sizeLimit, line);
}

int KLLogPrintf(KLLogger* log, const char* format, ...)
{
  if (!log || !format) return 0;
  char line[2048];
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (n <= 0 || !line[0]) return 0;
  KLLogToFile(log, line);
  if (log->window && log->appendToWindow) log->appendToWindow(log->window, line, log->maxParagraphs);
  if (log->splash) KLSplashMessage(log->splash, "%s", line);
  return 1;
}
