// The three tool modules as the program loads them, in one table: the host's
// loader reads each from the libraries folder beside the program, the module
// declares its tool in three script lines of its own environment, the tool
// registry keeps the record as declared, the log names it, and the main
// window lists it in the Tools menu's "Korvessa" submenu.
#include "core/klinstance.h"
#include "host/klloader.h"
#include "host/kltools.h"

#include "programrun.h"

#include <QAction>
#include <QFileInfo>
#include <QLibrary>
#include <QMenu>
#include <QRegularExpression>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace dvtest;

struct Tool {
  const char* module; // its file in the libraries folder
  const char* name;   // the declared Name: the menu path
  const char* sign;
  const char* item;   // its item in the "Korvessa" submenu
};

const Tool kTools[] = {
    {"kpx.dvgrab.so", "Korvessa/DV-Capture", "CaptureTool (KL2 Plug-in)", "DV-Capture..."},
    {"kpx.dvtape.so", "Korvessa/DV-Playback", "PlaybackTool (KL2 Plug-in)", "DV-Playback..."},
    {"kpx.vidgrab.so", "Korvessa/Analog Capture", "Analog Capture", "Analog Capture..."},
};

// What the program showed the first time it started in this process. The
// loader keeps every module for the life of the process and declares each
// once, so a repeated test reads what that first start saw.
struct FirstStart {
  bool fresh = false; // no module was loaded before it
  int exitCode = -1;
  std::vector<Line> lines;
  QStringList log;
  std::vector<std::pair<QString, int>> korvessa; // the submenu's items and their tool numbers
  QStringList asked;
};

// The lines a module's KLDeclare sends when it is called again: recorded,
// never run, so the registry does not change.
std::vector<std::string> g_again;
int recordOnly(KLInstance*, void*, const char* text)
{
  g_again.push_back(text ? text : "");
  return 1;
}

class ToolTable : public ProgramRun {
protected:
  const FirstStart& firstStart()
  {
    static const FirstStart seen = [this] {
      FirstStart s;
      s.fresh = KLPluginFirst() == nullptr;
      g_lines.clear();
      s.exitCode = run([&](ApplicationWindow* w) {
        for (QAction* a : w->toolsMenu()->actions())
          if (a->menu() && a->text() == QLatin1String("Korvessa"))
            for (QAction* b : a->menu()->actions()) s.korvessa.emplace_back(b->text(), b->data().toInt());
      });
      s.lines = g_lines;
      s.log = logLines();
      s.asked = asker.texts;
      return s;
    }();
    return seen;
  }

  static KLToolEntry* entry(const char* sign)
  {
    for (KLToolEntry* e = KLToolFirst(); e; e = e->next)
      if (e->Sign && std::string(e->Sign) == sign) return e;
    return nullptr;
  }

  static PluginLibrary* library(const char* module)
  {
    for (PluginLibrary* p = KLPluginFirst(); p; p = p->next)
      if (QFileInfo(QString::fromLocal8Bit(p->path)).fileName() == QLatin1String(module)) return p;
    return nullptr;
  }

  // The lines the module's KLDeclare sends when the host calls it again,
  // and its answer.
  static std::pair<int, std::vector<std::string>> declareAgain(PluginLibrary* p)
  {
    auto declare = reinterpret_cast<KLDeclareFunc>(p->library->resolve("KLDeclare"));
    if (!declare) return {-1, {}};
    KLInstance inst;
    KLInstanceInit(&inst);
    inst.Context->Kind = KL_CALL_DECLARE;
    KLHostServices* services = inst.Services;
    if (!services) return {-1, {}};
    KLHostServices recording = *services;
    recording.KLExecScriptIn = recordOnly;
    inst.Services = &recording;
    g_again.clear();
    const int answer = declare(&inst);
    inst.Services = services;
    KLInstanceRelease(&inst);
    return {answer, g_again};
  }
};

TEST_F(ToolTable, EachModuleDeclaresItsToolThroughTheLoader)
{
  const FirstStart& s = firstStart();
  ASSERT_TRUE(s.fresh) << "a module was loaded before the program's first start in this process";
  EXPECT_EQ(s.exitCode, 0);
  EXPECT_TRUE(s.asked.isEmpty()) << s.asked.join('\n').toStdString();
  const QRegularExpression runLine(QStringLiteral("^obj\\.RunFunction = 0x([0-9A-F]+);$"));

  for (const Tool& t : kTools) {
    SCOPED_TRACE(t.module);
    // Three lines one after the other, while the module declares, each in
    // the declaring instance's own environment.
    std::vector<const Line*> sent;
    for (const Line& l : s.lines)
      if (l.module == t.module) sent.push_back(&l);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2] - sent[0], 2);
    char head[256];
    std::snprintf(head, sizeof head, "KLTool obj; obj.Name = \"%s\"; obj.Sign = \"%s\"; obj.Version = 0x1;", t.name,
                  t.sign);
    EXPECT_EQ(sent[0]->text, head);
    const QRegularExpressionMatch m = runLine.match(QString::fromStdString(sent[1]->text));
    ASSERT_TRUE(m.hasMatch()) << sent[1]->text;
    EXPECT_EQ(sent[2]->text, "ToolAdd( obj );");
    for (const Line* l : sent) {
      EXPECT_EQ(l->inst, sent[0]->inst);
      EXPECT_EQ(l->key, static_cast<void*>(sent[0]->inst));
      EXPECT_EQ(l->kind, KL_CALL_DECLARE);
    }

    // The registry holds the record as declared and nothing else of it; the
    // run function lies in the module itself.
    const KLToolEntry* e = entry(t.sign);
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->Name, t.name);
    EXPECT_EQ(e->Version, 1u);
    const uintptr_t run = m.captured(1).toULongLong(nullptr, 16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e->RunFunction), run);
    Dl_info where{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(run), &where), 0);
    EXPECT_EQ(QFileInfo(QString::fromLocal8Bit(where.dli_fname)).fileName(), QLatin1String(t.module));
    EXPECT_EQ(e->Icon, nullptr);
    EXPECT_EQ(e->InitFunction, nullptr);
    EXPECT_EQ(e->ShowUserDialog, nullptr);
    EXPECT_EQ(e->CancelFunction, nullptr);
    EXPECT_EQ(e->form.fieldCount, 0u);

    // Logged while the module loaded.
    qsizetype begin = -1, registered = -1, end = -1;
    for (qsizetype i = 0; i < s.log.size(); ++i) {
      const QString& l = s.log[i];
      if (l.startsWith("Loading library '") && l.endsWith(QStringLiteral("/libraries/%1'...").arg(t.module))) begin = i;
      if (begin >= 0 && registered < 0 && l == QStringLiteral("Tool registered: '%1'").arg(t.name)) registered = i;
      if (begin >= 0 && end < 0 && l.startsWith("Library loaded: ") && l.endsWith(QLatin1String(t.module))) end = i;
    }
    EXPECT_GE(begin, 0);
    EXPECT_GT(registered, begin);
    EXPECT_GT(end, registered);

    // Its item in the submenu runs this tool.
    const auto item = std::find_if(s.korvessa.begin(), s.korvessa.end(),
                                   [&](const std::pair<QString, int>& i) { return i.first == t.item; });
    ASSERT_NE(item, s.korvessa.end());
    EXPECT_EQ(item->second, e->number);

    // The module's entry answers 1, and declares the same again.
    PluginLibrary* p = library(t.module);
    ASSERT_TRUE(p && p->library);
    const auto [answer, again] = declareAgain(p);
    EXPECT_EQ(answer, 1);
    std::vector<std::string> texts;
    for (const Line* l : sent) texts.push_back(l->text);
    EXPECT_EQ(again, texts);
  }

  // The submenu holds the three tools and nothing else.
  QStringList items, want;
  for (const auto& i : s.korvessa) items << i.first;
  for (const Tool& t : kTools) want << QLatin1String(t.item);
  items.sort();
  want.sort();
  EXPECT_EQ(items, want);
}

} // namespace
