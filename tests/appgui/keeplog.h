#pragma once
// The program's set-up makes its own log; a test program keeps the one it
// had, so the other's is freed when the test ends, whichever ran first.
#include "core/kllog.h"

class KeepLog {
public:
  ~KeepLog()
  {
    if (KLLog == before) return;
    delete KLLog;
    KLLog = before;
  }

private:
  KLLogger* before = KLLog;
};
