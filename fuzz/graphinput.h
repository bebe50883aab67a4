// What the import-graph targets share: the graph module opens files, so the
// bytes are written to one in a scratch folder of the target's own, with the
// libraries' logging silenced.
#pragma once

#include "scratch.h"

#include <QtGlobal>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace graphinput {

inline void Quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

// The input's path, or an empty string when it could not be written. The
// folder is made once per process from `tag` (scratch.h).
inline std::string Write(const char* tag, const uint8_t* data, size_t size)
{
  av_log_set_level(AV_LOG_QUIET);
  qInstallMessageHandler(Quiet);
  static const std::string file = [tag] {
    const std::string dir = scratch::MakeDir(tag);
    return (dir.empty() ? std::string("/tmp") : dir) + "/input";
  }();
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return {};
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  return file;
}

} // namespace graphinput
