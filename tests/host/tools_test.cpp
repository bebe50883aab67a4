// The tool registry: unique numbers, versions of one Sign, unique names, the
// property answers, and tool runs with their dialog, run and cancel callbacks.
#include "host/kltools.h"

#include "retire.h"
#include "testhome.h"

#include "core/klpicture.h"
#include "core/klinstance.h"
#include "host/klservices.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <cstring>
#include <string>
#include <vector>

namespace {

KLToolEntry* declare(const char* sign, uint32_t version, const char* name)
{
  // A new run of a test: what earlier runs registered is retired.
  static std::string lastRun;
  const std::string run = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + tavRunTag();
  if (run != lastRun) {
    tavRetireRegistered("tools-");
    lastRun = run;
  }
  KLToolEntry* e = KLToolNew(sign);
  EXPECT_NE(e, nullptr);
  e->Version = version;
  e->Name = name ? strdup(name) : nullptr;
  EXPECT_EQ(KLToolRegister(e), 1);
  return e;
}

int indexOf(const KLToolEntry* e)
{
  int i = 0;
  for (const KLToolEntry* t = KLToolFirst(); t; t = t->next, ++i)
    if (t == e) return i;
  return -1;
}

// What the tool callbacks saw, and how the dialog answers.
struct ToolLog {
  std::vector<std::string> calls;
  std::vector<KLInstance*> records;
  KLInstance seen{};
  int dialogAnswer = 1;
  bool closeInDialog = false;
};
ToolLog g_log;

int dialog(KLInstance* inst)
{
  g_log.calls.push_back("dialog");
  g_log.records.push_back(inst);
  std::memcpy(static_cast<void*>(&g_log.seen), inst, KL_INSTANCE_INIT_SIZE);
  if (g_log.closeInDialog) KLToolClose(inst);
  return g_log.dialogAnswer;
}
int runTool(KLInstance* inst)
{
  g_log.calls.push_back("run");
  g_log.records.push_back(inst);
  inst->Services->KLSetLocalError(inst, "left by the run");
  return 7;
}
int cancelTool(KLInstance* inst)
{
  g_log.calls.push_back("cancel");
  g_log.records.push_back(inst);
  return 9;
}

int runCount()
{
  int n = 0;
  for (KLToolInstance* r = KLToolRuns(); r; r = r->next) ++n;
  return n;
}

} // namespace

// The numbers of a fresh process: checked in a process of its own (the
// threadsafe style starts the test program anew), since other tests of this
// program make tools as well.
TEST(ToolRegistry, UniqueNumbersStartAt99900)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        KLToolEntry* a = KLToolNew("tools-number-a");
        KLToolEntry* b = KLToolNew("tools-number-b");
        bool ok = a && b && a->number == 99900 && b->number == 99901 && KLToolNew(nullptr) == nullptr;
        // Freed entries keep their numbers spent.
        KLToolFree(a);
        KLToolFree(b);
        KLToolEntry* c = KLToolNew("tools-number-c");
        ok = ok && c && c->number == 99902;
        KLToolFree(c);
        std::fprintf(stderr, ok ? "numbers ok" : "numbers wrong");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "numbers ok");
}

TEST(ToolRegistry, NewerVersionsStandFirstOlderOnesLoseTheirNumber)
{
  // Version 2 after version 1: at the head, version 1 superseded.
  KLToolEntry* v1 = declare("tools-ver-up", 1, "Ver/Up");
  const int32_t n1 = v1->number;
  KLToolEntry* v2 = declare("tools-ver-up", 2, "Ver/Up 2");
  EXPECT_EQ(KLToolFirst(), v2);
  EXPECT_EQ(v2->next, v1);
  EXPECT_EQ(v1->number, 0);
  EXPECT_EQ(v2->number, n1 + 1);

  // Version 1 after version 2, and an equal version: behind it, number 0.
  KLToolEntry* w2 = declare("tools-ver-down", 2, "Ver/Down");
  KLToolEntry* w1 = declare("tools-ver-down", 1, "Ver/Down old");
  KLToolEntry* w2b = declare("tools-ver-down", 2, "Ver/Down again");
  EXPECT_NE(w2->number, 0);
  EXPECT_EQ(w1->number, 0);
  EXPECT_EQ(w2b->number, 0);
  EXPECT_EQ(indexOf(w2b), indexOf(w2) + 1) << "right behind the last equal-or-higher entry";
  EXPECT_EQ(indexOf(w1), indexOf(w2b) + 1);

  // A version between two: right after the higher one, number 0; the lower
  // one keeps its place and number.
  KLToolEntry* x3 = declare("tools-ver-mid", 3, "Ver/Mid 3");
  KLToolEntry* x1 = declare("tools-ver-mid", 1, "Ver/Mid 1");
  KLToolEntry* x2 = declare("tools-ver-mid", 2, "Ver/Mid 2");
  EXPECT_EQ(x3->next, x2);
  EXPECT_EQ(x2->next, x1);
  EXPECT_EQ(x2->number, 0);
  EXPECT_EQ(x1->number, 0);
  EXPECT_NE(x3->number, 0);
}

TEST(ToolRegistry, EqualNamesGetANumberInBrackets)
{
  KLToolEntry* a = declare("tools-name-a", 1, "Capture/DV");
  KLToolEntry* b = declare("tools-name-b", 1, "Capture/DV");
  KLToolEntry* c = declare("tools-name-c", 1, "Capture/DV");
  EXPECT_STREQ(a->Name, "Capture/DV");
  EXPECT_STREQ(b->Name, "Capture/DV [2]");
  EXPECT_STREQ(c->Name, "Capture/DV [3]");
  // A declared name that looks like a numbered one is tried as it stands.
  KLToolEntry* d = declare("tools-name-d", 1, "Capture/DV [2]");
  EXPECT_STREQ(d->Name, "Capture/DV [2] [2]");
  // Without a name the Sign stands for it.
  KLToolEntry* e = declare("tools-name-e", 1, nullptr);
  EXPECT_STREQ(e->Name, "tools-name-e");
}

TEST(ToolRegistry, PropertyAnswers)
{
  KLToolEntry* e = declare("tools-prop", 4, "Prop/Tool");
  char text[64];
  KLToolEntry* next = nullptr;
  uint32_t ver = 0;
  struct Case {
    const char* property;
    bool text, next, ver;
    int result;
  } cases[] = {
      {"NAME", true, false, false, 1},  {"name", true, false, true, 0},
      {"Sign", true, false, false, 1},  {"ver", false, false, true, 1},
      {"ver", false, false, false, 0},  {"next", false, true, false, 1},
      {"next", false, true, true, 0},   {"name", false, false, false, 0},
      {"colour", true, true, false, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KLToolProp(e, c.property, c.text ? text : nullptr, sizeof text,
                         c.next ? &next : nullptr, c.ver ? &ver : nullptr),
              c.result)
        << c.property << " text " << c.text << " next " << c.next << " ver " << c.ver;

  // The copy or store is made whatever the result says.
  std::strcpy(text, "?");
  EXPECT_EQ(KLToolProp(e, "name", text, sizeof text, nullptr, &ver), 0);
  EXPECT_STREQ(text, "Prop/Tool");
  EXPECT_EQ(KLToolProp(e, "ver", nullptr, 0, nullptr, &ver), 1);
  EXPECT_EQ(ver, 4u);
  next = nullptr;
  KLToolProp(e, "next", nullptr, 0, &next, nullptr);
  EXPECT_EQ(next, e->next);

  // A text the room cannot hold is not written.
  char small[4] = "abc";
  EXPECT_EQ(KLToolProp(e, "name", small, sizeof small, nullptr, nullptr), 0);
  EXPECT_STREQ(small, "abc");

  // "next" from null walks the whole registry; an unregistered entry is refused.
  std::vector<KLToolEntry*> walked;
  for (KLToolEntry* t = nullptr; KLToolProp(t, "next", nullptr, 0, &next, nullptr) && next; t = next)
    walked.push_back(next);
  std::vector<KLToolEntry*> listed;
  for (KLToolEntry* t = KLToolFirst(); t; t = t->next) listed.push_back(t);
  EXPECT_EQ(walked, listed);
  KLToolEntry* loose = KLToolNew("tools-loose");
  EXPECT_EQ(KLToolProp(loose, "sign", text, sizeof text, nullptr, nullptr), 0);
  KLToolFree(loose);
}

TEST(ToolRegistry, RunCallsDialogThenRunOrCancel)
{
  KLHostServicesStart();
  KLToolEntry* full = declare("tools-run-full", 1, "Run/Full");
  full->ShowUserDialog = dialog;
  full->RunFunction = runTool;
  full->CancelFunction = cancelTool;
  KLToolEntry* plain = declare("tools-run-plain", 1, "Run/Plain");
  plain->RunFunction = runTool;
  KLToolEntry* onlyDialog = declare("tools-run-dialog", 1, "Run/Dialog");
  onlyDialog->ShowUserDialog = dialog;
  KLToolEntry* nothing = declare("tools-run-nothing", 1, "Run/Nothing");

  struct Case {
    KLToolEntry* tool;
    int answer;
    std::vector<std::string> calls;
    int result;
  } cases[] = {
      {full, 1, {"dialog", "run"}, 7},  {full, 0, {"dialog", "cancel"}, 9},
      {plain, 0, {"run"}, 7},           {onlyDialog, 0, {"dialog"}, 0},
      {onlyDialog, 5, {"dialog"}, 5},   {nothing, 0, {}, 1},
  };
  const int before = runCount();
  int runs = 0;
  for (const Case& c : cases) {
    g_log = {};
    g_log.dialogAnswer = c.answer;
    EXPECT_EQ(KLToolRun(c.tool, nullptr), c.result) << c.tool->Name << " " << c.answer;
    EXPECT_EQ(g_log.calls, c.calls) << c.tool->Name << " " << c.answer;
    ++runs;
    // Every callback of one run gets the run's own record, kind 6, which stays
    // in the running list whatever the result.
    ASSERT_EQ(runCount(), before + runs);
    KLInstance* record = &KLToolRuns()->inst;
    EXPECT_EQ(KLToolRuns()->tool, c.tool);
    for (KLInstance* r : g_log.records) EXPECT_EQ(r, record);
    EXPECT_EQ(record->Context, &record->CallContext);
    EXPECT_EQ(record->CallContext.Kind, KL_CALL_TOOL);
    EXPECT_EQ(record->Width, 320);
    EXPECT_EQ(record->Height, 240);
    EXPECT_EQ(record->PixelAspect, 1.0);
    EXPECT_EQ(record->Services, KLHostServiceTable());
  }
  // Each run ends when the tool closes it: its error text is freed with it.
  while (runCount() > before) KLToolClose(&KLToolRuns()->inst);
}

TEST(ToolRegistry, RunTakesTheMenusRecordAndCloseEndsOnlyARunningTool)
{
  KLToolEntry* tool = declare("tools-run-record", 1, "Run/Record");
  tool->ShowUserDialog = dialog;
  tool->RunFunction = runTool;

  // The Tools menu passes a record describing the timeline; what that record
  // owns is not the run's to free.
  KLInstance menu;
  KLInstanceInit(&menu);
  menu.Time = 12.5;
  menu.Width = 720;
  menu.Height = 576;
  menu.PixelAspect = 1.0666;
  menu.Services->KLSetLocalError(&menu, "the menu's");
  g_log = {};
  EXPECT_EQ(KLToolRun(tool, &menu), 7);
  EXPECT_EQ(g_log.seen.Time, 12.5);
  EXPECT_EQ(g_log.seen.Width, 720);
  EXPECT_EQ(g_log.seen.Height, 576);
  EXPECT_EQ(g_log.seen.PixelAspect, 1.0666);
  EXPECT_EQ(g_log.seen.CallContext.Kind, KL_CALL_TOOL);
  EXPECT_EQ(g_log.seen.CallContext.ErrorText, nullptr);
  KLInstance* record = g_log.records[0];
  EXPECT_EQ(g_log.seen.Context, &record->CallContext);
  EXPECT_STREQ(record->CallContext.ErrorText, "left by the run");

  // An address that is not a running tool's changes nothing.
  const int running = runCount();
  KLToolClose(&menu);
  KLToolClose(nullptr);
  KLToolClose(reinterpret_cast<char*>(record) + 8);
  EXPECT_EQ(runCount(), running);
  KLToolClose(record);
  EXPECT_EQ(runCount(), running - 1);
  KLToolClose(record);
  EXPECT_EQ(runCount(), running - 1);
  EXPECT_STREQ(menu.CallContext.ErrorText, "the menu's");
  KLInstanceRelease(&menu);

  // A dialog that closes its own run: no callback follows on the freed record.
  g_log = {};
  g_log.closeInDialog = true;
  EXPECT_EQ(KLToolRun(tool, nullptr), 1);
  EXPECT_EQ(g_log.calls, std::vector<std::string>{"dialog"});
  EXPECT_EQ(runCount(), running - 1);

  // Several runs of one tool live side by side, newest first.
  g_log = {};
  KLToolRun(tool, nullptr);
  KLInstance* first = g_log.records[0];
  KLToolRun(tool, nullptr);
  KLInstance* second = g_log.records[2];
  EXPECT_NE(first, second);
  EXPECT_EQ(&KLToolRuns()->inst, second);
  KLToolClose(first);
  EXPECT_EQ(&KLToolRuns()->inst, second);
  KLToolClose(second);
  EXPECT_EQ(runCount(), running - 1);

  // An entry the registry does not hold is not run.
  KLToolEntry* loose = KLToolNew("tools-unregistered");
  loose->RunFunction = runTool;
  g_log = {};
  EXPECT_EQ(KLToolRun(loose, nullptr), 0);
  EXPECT_TRUE(g_log.calls.empty());
  KLToolFree(loose);
}

TEST(ToolRegistry, FreeReleasesWhatAnUnregisteredEntryOwns)
{
  KLToolEntry* e = KLToolNew("tools-free");
  e->Name = strdup("Free/Me");
  e->Icon = KLPicCreate(4, 4, 32);
  KLDataFormAddField(&e->form, KLDF_LONG, "Count", 1);
  const int pictures = KLPicLiveCount();
  KLToolFree(e);
  EXPECT_EQ(KLPicLiveCount(), pictures - 1);
  KLToolFree(nullptr);
}
