#pragma once
// What the declaration and loader tests share: the host API declared once
// per process, a log file and a status line of the test's own, and script
// runs in an environment kept under a key of the test.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/kllog.h"
#include "core/klshell.h"
#include "host/kldeclare.h"
#include "script/klscriptint.h"
#include "testhome.h"

// The status line and the log of one test.
class HostOutput {
public:
  static inline std::vector<std::string> status;

  HostOutput()
  {
    static int n = 0;
    status.clear();
    KLShellServices s{};
    s.statusMessage = [](const char* text) { status.emplace_back(text); };
    KLShellInstall(&s);
    saved_ = KLLog;
    KLLog = loggerInit(0);
    path_ = tavTestHome() + "/test-" + std::to_string(++n) + ".log";
    KLLog->setFile(path_.c_str(), 0);
  }

  ~HostOutput()
  {
    delete KLLog;
    KLLog = saved_;
    KLShellInstall(nullptr);
  }

  std::vector<std::string> log() const
  {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  bool logged(const std::string& line) const
  {
    for (const std::string& l : log())
      if (l == line) return true;
    return false;
  }

private:
  KLLogger* saved_;
  std::string path_;
};

inline std::string hex(const void* p)
{
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIXPTR, reinterpret_cast<uintptr_t>(p));
  return buf;
}

inline std::string narrow(const char16_t* text)
{
  if (!text) return "(null)";
  std::string out;
  for (; *text; ++text) out += *text < 128 ? char(*text) : '?';
  return out;
}

class DeclareRun : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_EQ(DeclareHostApi(), 1); }

  void SetUp() override
  {
    static uintptr_t next = 0xDEC1000;
    key = ++next;
  }

  void TearDown() override
  {
    KLScriptEnvRelease(key);
    std::free(context.ErrorText);
  }

  // Runs text in the test's environment; the call context's kind says who
  // runs it (0: the host itself).
  int run(const std::string& text, bool trusted = true)
  {
    KLScriptFrame f{};
    f.HostContext = &context;
    f.EnvironmentKey = key;
    int r = trusted ? KLScriptExecute(&f, text.c_str()) : KLScriptExecuteUntrusted(&f, text.c_str());
    msgs = f.MessageText ? f.MessageText : "";
    KLScriptFreeMem(f.MessageText);
    return r;
  }

  KLScriptVariable* get(const char* name)
  {
    KLScriptEnvironment* e = KLScriptEnvFind(key);
    for (KLScriptVariable* v = e ? e->vars : nullptr; v; v = v->next)
      if (!std::strcmp(v->name, name)) return v;
    return nullptr;
  }

  int32_t geti(const char* name)
  {
    KLScriptVariable* v = get(name);
    EXPECT_NE(v, nullptr) << name;
    return v ? v->value.i : -999999;
  }

  HostOutput out;
  KLCallContext context{};
  uintptr_t key = 0;
  std::string msgs;
};
