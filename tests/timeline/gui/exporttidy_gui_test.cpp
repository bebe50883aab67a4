// What an export cut off with its process leaves beside its names: the next
// export into the folder puts back the older files its commit's journal
// shows it moved aside, removes its unfinished files and says so on the
// status line; a capture's new file, a file its writer still holds and an
// older file no journal names stay. The new files every format writes
// while it runs carry the export mark the tidy goes by.
#include "bodyfixture.h"
#include "exportcase.h"

#include "tests/support/filetext.h"

#include "core/kldataform.h"
#include "core/kleffect.h"
#include "core/klformats.h"
#include "core/kloutputpreset.h"
#include "core/klshell.h"
#include "shell/klasker.h"
#include "timeline/klexportjob_gui.h"
#include "platform/safefile/klsafefile.h"
#include "platform/safefile/klsafefile_seam.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::string>& statusLines()
{
  static std::vector<std::string> lines;
  return lines;
}

// The folder a running export writes into, every name seen in it while
// the export's frames render, and the export's new files seen that their
// writer did not hold (a tidy would take them).
std::string g_watched;
std::set<std::string> g_seen, g_unheld;

int watchRT(KLInstance* inst)
{
  const size_t bytes = size_t(inst->Width) * size_t(inst->Height) * (inst->Depth == 64 ? 8 : 4);
  if (inst->Output) std::memset(inst->Output, 0x40, bytes);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(g_watched, ec)) {
    const std::string name = e.path().filename().string();
    g_seen.insert(name);
    if (name.find(".export") != std::string::npos && KLSafeClaim(e.path().string()).claimed()) g_unheld.insert(name);
  }
  return 1;
}

// An effect class of the tests that runs `rt` on every frame it renders.
KLEffectClass* testClass(const char* sign, const char* name, int (*rt)(KLInstance*))
{
  KLEffectClass* c = KLEffectClassNew(sign);
  c->Name = strdup(name);
  c->RenderVideoFunctionRT = rt;
  KLEffectRegister(c);
  return c;
}

KLEffectClass* watchClass()
{
  static KLEffectClass* cls = testClass("export tidy test folder watch", "Export tests/Folder watch", watchRT);
  return cls;
}

using filetext::bytes;
using filetext::put;

// A process number no process can have.
std::string deadPid()
{
  long max = 4194304;
  std::ifstream("/proc/sys/kernel/pid_max") >> max;
  return std::to_string(max + 7);
}

using exportcase::Case;

} // namespace

class ExportTidy : public body::BodyTest {
protected:
  void SetUp() override
  {
    BodyTest::SetUp();
    KLAskerSet(&asker);
    statusLines().clear();
    savedShell = KLShell();
    KLShellServices shell = savedShell;
    shell.statusMessage = [](const char* text) { statusLines().push_back(text); };
    KLShellInstall(&shell);
    dir = tavTestHome() + "/exporttidy";
    fs::remove_all(dir);
    fs::create_directories(dir);
    g_watched = dir;
    g_seen.clear();
    p = newTimeline(1);
    ASSERT_TRUE(e2e::place(watchClass(), e2e::track(p, 0), 0, 1));
  }
  void TearDown() override
  {
    KLShellInstall(&savedShell);
    KLAskerSet(nullptr);
    BodyTest::TearDown();
  }
  // Exports [0, 0.4] (ten frames) into the folder as "out"; the job's status.
  std::string exportCase(const Case& c) { return exportcase::Run(job, p->tracks, c, dir); }
  std::string said() const
  {
    std::string all;
    for (const std::string& line : statusLines()) all += line + "\n";
    return all;
  }

  KLExportJob job;
  body::Answers asker{0};
  KLShellServices savedShell{};
  KLProject* p = nullptr;
  std::string dir;
};

TEST_F(ExportTidy, TheNextExportPutsBackAndRemovesWhatACutOffExportLeftAndSaysSo)
{
  const std::string dead = deadPid(), live = std::to_string(long(getppid()));
  const std::string frameTemp = "out0002.png.tmp" + dead + ".5.export";
  const std::string graphTemp = "out.avi.tmp" + dead + ".0.export.tmp" + dead + ".1";
  const std::string take = "out.avi.tmp" + dead + ".4";
  const std::string running = "out.avi.tmp" + live + ".2.export";
  put(dir + "/" + frameTemp, "unfinished frame");
  put(dir + "/" + graphTemp, "unfinished file");
  put(dir + "/" + take, "a take's frames");
  put(dir + "/" + running, "another program's export");
  // Its writer holds it (here, as any other process would).
  const KLSafeClaim writer(dir + "/" + running);
  ASSERT_TRUE(writer.claimed());
  // A commit cut off after its first rename: its journal names the new file
  // it placed and the older file it moved aside.
  put(dir + "/out0017.png", "frame of the cut-off export");
  put(dir + "/out0017.png.older" + dead, "the user's frame");
  put(dir + "/out0018.png.older" + dead, "no journal names it");
  struct stat placed, older;
  ASSERT_EQ(stat((dir + "/out0017.png").c_str(), &placed), 0);
  ASSERT_EQ(stat((dir + "/out0017.png.older" + dead).c_str(), &older), 0);
  KLSafeJournalEntry e;
  e.target = dir + "/out0017.png";
  e.aside = e.target + ".older" + dead;
  e.newDev = placed.st_dev, e.newIno = placed.st_ino, e.newSize = (unsigned long long)placed.st_size;
  e.newTime = (unsigned long long)placed.st_mtim.tv_sec * 1000000000ull + (unsigned long long)placed.st_mtim.tv_nsec;
  e.oldDev = older.st_dev, e.oldIno = older.st_ino;
  // The set's second file, which never took its name.
  KLSafeJournalEntry notPlaced;
  notPlaced.target = dir + "/out0019.png";
  put(dir + "/out0017.png.commit" + dead + ".6", KLSafeJournalText({e, notPlaced}, false));

  ASSERT_EQ(exportCase({"003 KL_GFL [png] Saver", 1, 64, 48, {}}), "Export complete");

  EXPECT_EQ(bytes(dir + "/out0017.png"), "the user's frame");
  EXPECT_FALSE(fs::exists(dir + "/out0017.png.older" + dead));
  EXPECT_FALSE(fs::exists(dir + "/out0017.png.commit" + dead + ".6"));
  EXPECT_EQ(bytes(dir + "/out0018.png.older" + dead), "no journal names it");
  EXPECT_FALSE(fs::exists(dir + "/" + frameTemp));
  EXPECT_FALSE(fs::exists(dir + "/" + graphTemp));
  EXPECT_EQ(bytes(dir + "/" + take), "a take's frames");
  EXPECT_EQ(bytes(dir + "/" + running), "another program's export");
  for (int n = 0; n < 10; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/out%04d.png", n);
    EXPECT_TRUE(fs::exists(dir + name)) << name;
  }
  const std::string lines = said();
  EXPECT_NE(lines.find("Put back the older file an export that was cut off had moved aside: '" + dir +
                       "/out0017.png'"),
            std::string::npos)
      << lines;
  for (const std::string& name : {frameTemp, graphTemp})
    EXPECT_NE(lines.find("Removed the unfinished file of an export that was cut off: '" + dir + "/" + name + "'"),
              std::string::npos)
        << lines;
  for (const std::string& name : {take, running, std::string("out0018")})
    EXPECT_EQ(lines.find(name), std::string::npos) << lines;
}

// Every new file made beside its name while an export runs carries the
// export mark (a writer's own new file beside it included), so what a crash
// leaves of it is tidied and never taken for a capture's take; and it is the
// file its writer holds (seen held while frames render, and never replaced
// under its name by another writer's file), so that no tidy takes it while
// the export runs.
TEST_F(ExportTidy, TheNewFilesOfEveryExportCarryTheExportMark)
{
  const std::vector<Case> cases = {
      {"003 KL_GFL [png] Saver", 1, 64, 48, {}},
      {"DV DIF Export Module", 3, 720, 576, {}},
      {"DV AVI Type 1 Export Module", 3, 720, 576, {}},
      {"DV AVI Type 1 Multi File Export Module", 3, 720, 576, {{"SplitSize", 1}}},
      {"DirectShow Video Export Module", 3, 64, 48, {}},
      {"MPEG Video+Audio Saver (KL2)", 3, 320, 240, {{"Type", 0}, {"Mode", 1}}},
  };
  static const std::regex marked(R"(^out.*\.tmp[0-9]+\.[0-9]+\.export(\.tmp[0-9]+\.[0-9]+)?$)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sign);
    fs::remove_all(dir);
    fs::create_directories(dir);
    g_seen.clear();
    g_unheld.clear();
    // Each name that appears in the folder, and how often a file arrived
    // under it.
    const int events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(events, 0);
    ASSERT_GE(inotify_add_watch(events, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    ASSERT_EQ(exportCase(c), "Export complete") << asker.texts.join(" / ").toStdString();
    std::map<std::string, int> arrivals;
    alignas(inotify_event) char buffer[65536];
    for (ssize_t n; (n = read(events, buffer, sizeof buffer)) > 0;)
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->len) ++arrivals[e->name];
        at += ssize_t(sizeof(inotify_event) + e->len);
      }
    ::close(events);
    size_t temporaries = 0;
    for (const auto& [name, times] : arrivals) {
      if (name.find(".tmp") == std::string::npos) continue;
      ++temporaries;
      EXPECT_TRUE(std::regex_match(name, marked)) << name;
      EXPECT_EQ(times, 1) << name;
    }
    EXPECT_GT(temporaries, 0u);
    EXPECT_TRUE(g_unheld.empty()) << testing::PrintToString(g_unheld);
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

namespace {

// Once the export's file is being written: another writer's file (a take
// that ends, another program's export) takes the name it will take.
std::string g_intruded;
int intrudeRT(KLInstance* inst)
{
  const int r = watchRT(inst);
  static const std::regex exporting(R"(^(out[^/]*)\.tmp[0-9]+\.[0-9]+\.export$)");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(g_watched, ec)) {
    std::smatch m;
    const std::string name = e.path().filename().string();
    if (!g_intruded.empty() || !std::regex_match(name, m, exporting)) continue;
    g_intruded = g_watched + "/" + m[1].str();
    put(g_intruded + ".another", "another writer's file");
    fs::rename(g_intruded + ".another", g_intruded);
  }
  return r;
}

KLEffectClass* intrudeClass()
{
  static KLEffectClass* cls = testClass("export tidy test name taker", "Export tests/Name taker", intrudeRT);
  return cls;
}

} // namespace

// A file that takes the export's name while it runs stays; the export (a
// set as a whole) is kept beside it under "out (2)", and the status line
// and the log say where. So too where the name held an older file that
// the export was to replace.
TEST_F(ExportTidy, AnExportNeverReplacesAFileThatTookItsNameWhileItRan)
{
  KLProject* taker = newTimeline(1);
  ASSERT_TRUE(e2e::place(intrudeClass(), e2e::track(taker, 0), 0, 1));
  const std::vector<Case> cases = {
      {"DV DIF Export Module", 3, 720, 576, {}},
      {"DV AVI Type 1 Export Module", 3, 720, 576, {}},
      {"DV AVI Type 1 Multi File Export Module", 3, 720, 576, {{"SplitSize", 1}}},
      {"DirectShow Video Export Module", 3, 64, 48, {}},
      {"MPEG Video+Audio Saver (KL2)", 3, 320, 240, {{"Type", 0}, {"Mode", 1}}},
  };
  for (const Case& c : cases) {
    std::string target;
    for (const bool older : {false, true}) {
      SCOPED_TRACE(c.sign + (older ? " over an older file" : ""));
      fs::remove_all(dir);
      fs::create_directories(dir);
      statusLines().clear();
      if (older) put(target, "older");
      g_intruded.clear();
      ASSERT_EQ(exportcase::Run(job, taker->tracks, c, dir), "Export complete")
          << asker.texts.join(" / ").toStdString();
      ASSERT_FALSE(g_intruded.empty());
      if (!older) target = g_intruded;
      EXPECT_EQ(bytes(g_intruded), "another writer's file");
      const size_t dot = g_intruded.rfind('.');
      const std::string beside = g_intruded.substr(0, dot) + " (2)" + g_intruded.substr(dot);
      ASSERT_TRUE(fs::exists(beside));
      EXPECT_GT(fs::file_size(beside), 0u);
      EXPECT_NE(bytes(beside), "another writer's file");
      const std::string lines = said();
      EXPECT_NE(lines.find("while the export ran: the export is kept as '" + dir + "/out"), std::string::npos)
          << lines;
      EXPECT_NE(lines.find(" (2)."), std::string::npos) << lines;
      for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
  }
}
