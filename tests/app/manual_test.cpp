// The manual: finding the document, the questions on the way and starting a
// viewer, with fake viewer programs that write down their arguments.
#include "klasker.h"
#include "kllang.h"
#include "klmanual.h"
#include "klprefs.h"

#include "core/klcfg.h"
#include "core/klcore.h"
#include "platform/manual/klpdfviewer.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <deque>
#include <vector>

namespace {

// Holds one question as it reached the asker. The parent widget and the last number of the call
// are not kept, so no test here can check them.
struct Asked {
  KLAsker::Kind kind;
  QString caption, text;
  QStringList buttons;
  int defaultButton;
};

// Takes the place of the message boxes. Each call is recorded first and then answered from the
// front of the queue. An answer is the index of a button: for the offer of the English manual 0 is
// Yes and 1 is No.
class FakeAsker : public KLAsker {
public:
  int ask(Kind kind, QWidget*, const QString& caption, const QString& text, const QStringList& buttons,
          int defaultButton, int) override
  {
    asked.push_back({kind, caption, text, buttons, defaultButton});
    // With nothing queued the first button is taken, so a test that expects plain messages need
    // not script any answer.
    if (answers.empty()) return 0;
    const int a = answers.front();
    answers.pop_front();
    return a;
  }
  std::vector<Asked> asked;
  std::deque<int> answers;
};

// Starts with the quote that closes the file name, so an expected text is built as the opening
// words, the path and then this.
const QString kPleaseRefer = QStringLiteral("'\n\nPlease refer 'https://www.tavrin.org/' to get the manual.");

QString home() { return QString::fromStdString(tavTestHome()); }

// Returns nothing because ASSERT_TRUE needs a void function. A failed open leaves this helper
// only; the test that called it is marked failed but goes on.
void writeFile(const QString& path, const QByteArray& text, bool executable = false)
{
  // Everything before the last slash is the folder, so "/a/b/c.pdf" makes "/a/b". The path
  // therefore has to contain a folder.
  QDir().mkpath(path.section(u'/', 0, -2));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text);
  f.close();
  // The execute bits are added to the permissions the new file already has, so it stays readable
  // and writable for its owner.
  if (executable) f.setPermissions(f.permissions() | QFile::ExeOwner | QFile::ExeUser);
}

// A viewer program that writes its arguments, one a line, into a file.
QString fakeViewer(const QString& path, const QString& out)
{
  // The script writes to a ".part" file and renames it when it is complete, so whoever waits for
  // the final name does not read half a list. It calls mv by its full path because some tests
  // point PATH at a folder that holds nothing but fake programs. The quoted "$@" keeps an argument
  // with blanks on one line.
  writeFile(path,
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out.toLocal8Bit() + ".part'\n/bin/mv '" + out.toLocal8Bit() +
                ".part' '" + out.toLocal8Bit() + "'\n",
            true);
  return path;
}

// The arguments the fake viewer wrote, once it has run; empty when it did not
// run within the time.
QStringList viewerArguments(const QString& out, int waitMs = 10000)
{
  // The viewer runs as a process of its own, so its file is polled for every 20 ms. A test that
  // expects no viewer passes a short time, since the whole of it is then spent waiting.
  QElapsedTimer timer;
  timer.start();
  while (!QFile::exists(out) && timer.elapsed() < waitMs) QThread::msleep(20);
  QFile f(out);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QStringList lines = QString::fromLocal8Bit(f.readAll()).split(u'\n');
  // The newline after the last argument leaves an empty piece: "a\nb\n" splits into "a", "b" and
  // "". That piece is not an argument.
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

// One tree serves the whole run and is not freed, so the pointer given to KLPrefsSetSettings stays
// valid from one test to the next. What a test stores in it stays too, until SetUp clears it.
KLCfgNode** settings()
{
  static KLCfgNode** tree = KLCfgNew();
  return tree;
}

// Gives each test an emptied program folder, cleared settings and a viewer that records its
// arguments. The paths are set and the language file is written before the languages are scanned.
class Manual : public ::testing::Test {
protected:
  void SetUp() override
  {
    bin = home() + QStringLiteral("/manual-bin");
    QDir(bin).removeRecursively();
    // Handlers an earlier run of a test placed would answer in this one.
    QDir(home() + QStringLiteral("/desktop")).removeRecursively();
    QDir().mkpath(bin + QStringLiteral("/doc"));
    // An empty file is enough to give the scan a second language; the tests below expect to find
    // it as number 1.
    writeFile(bin + QStringLiteral("/tavapp_de.qm"), "");
    const QByteArray program = (bin + QStringLiteral("/tavapp")).toLocal8Bit();
    ASSERT_EQ(KLCoreSetPaths("tavapp", program.constData(), tavTestHome().c_str()), 1);
    KLLanguagesScan();
    KLCfgClear(settings());
    KLPrefsSetSettings(settings());
    KLPrefsDefaults();
    out = home() + QStringLiteral("/viewer-args");
    // A list left by an earlier test would end the wait in viewerArguments at once, with the wrong
    // arguments.
    QFile::remove(out);
    viewer = fakeViewer(home() + QStringLiteral("/tools/viewer"), out);
    KLAskerSet(&asker);
  }
  // The asker is a member of the fixture and goes away with it, so the program must not keep
  // pointing at it.
  void TearDown() override { KLAskerSet(nullptr); }

  void setViewerCommand(const QString& command)
  {
    const QByteArray text = command.toLocal8Bit();
    // The stored size counts the closing zero byte: the command "ab" is stored with size 3.
    KLCfgSet(settings(), KL_MANUAL_SECTION, KL_MANUAL_VIEWER_KEY, KL_CFG_TEXT, text.constData(), size_t(text.size()) + 1);
  }

  QString bin, out, viewer;
  FakeAsker asker;
};

TEST(PdfViewer, ArgumentsFromTheCommand)
{
  struct Case {
    const char* command;
    const char* destination;
    QStringList args;
  };
  const QString doc = QStringLiteral("/m/tavmn_en.pdf");
  // The rules in order: without %f the document becomes the last argument; a destination without
  // %d is ignored; with an empty destination the whole argument holding %d is dropped, so
  // "--named-dest=%d" leaves no trace; quotes keep blanks together and are removed; a blank
  // command gives no arguments at all.
  const Case cases[] = {
      {"viewer", "", {"viewer", doc}},
      {"viewer", "media_player", {"viewer", doc}},
      {"viewer %f --page=1", "", {"viewer", doc, "--page=1"}},
      {"evince --named-dest=%d %f", "", {"evince", doc}},
      {"evince --named-dest=%d %f", "effects_window", {"evince", "--named-dest=effects_window", doc}},
      {"\"/opt/my viewer/run\" -x \"a b\"", "", {"/opt/my viewer/run", "-x", "a b", doc}},
      {"okular %f#%d", "timeline_window", {"okular", doc + QStringLiteral("#timeline_window")}},
      {"", "x", {}},
      {"   ", "x", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KLPdfViewerArguments(QLatin1String(c.command), doc, QLatin1String(c.destination)), c.args) << c.command;

  // What is put in is taken as it stands, never expanded again.
  EXPECT_EQ(KLPdfViewerArguments(QStringLiteral("v --dest=%d %f"), QStringLiteral("/a%d.pdf"), QStringLiteral("%f")),
            (QStringList{"v", "--dest=%f", "/a%d.pdf"}));
}

TEST_F(Manual, FindingTheViewer)
{
  EXPECT_TRUE(KLPdfViewerFound(viewer));
  // The program is the first word with its quotes removed; the arguments after it do not matter to
  // the search.
  EXPECT_TRUE(KLPdfViewerFound(u'"' + viewer + QStringLiteral("\" --named-dest=%d")));
  EXPECT_FALSE(KLPdfViewerFound(home() + QStringLiteral("/tools/none")));
  // This file exists but has no execute permission, which is not enough for a viewer.
  writeFile(home() + QStringLiteral("/tools/plain"), "not a program");
  EXPECT_FALSE(KLPdfViewerFound(home() + QStringLiteral("/tools/plain")));

  // By name on the PATH, and the desktop's handler through xdg-open.
  const QByteArray path = qgetenv("PATH");
  // PATH now names just the test's own folder, so programs installed on the machine cannot change
  // the result. The folder holds "viewer" but no xdg-open yet, which is why the empty command
  // fails at first.
  qputenv("PATH", (home() + QStringLiteral("/tools")).toLocal8Bit());
  EXPECT_TRUE(KLPdfViewerFound(QStringLiteral("viewer %f")));
  EXPECT_FALSE(KLPdfViewerFound(QString()));
  fakeViewer(home() + QStringLiteral("/tools/xdg-open"), out);
  EXPECT_TRUE(KLPdfViewerFound(QString()));
  EXPECT_TRUE(KLPdfViewerFound(QStringLiteral("  ")));
  // The tools folder is not emptied by SetUp, so the handler is removed here. PATH belongs to the
  // whole process and has to be put back for the tests that follow.
  QFile::remove(home() + QStringLiteral("/tools/xdg-open"));
  qputenv("PATH", path);
}

TEST_F(Manual, OpensTheManualOfTheLanguageAtTheDestination)
{
  writeFile(bin + QStringLiteral("/doc/tavmn_en.pdf"), "%PDF-1.4\n");
  setViewerCommand(u'"' + viewer + QStringLiteral("\" --named-dest=%d %f"));
  EXPECT_EQ(KLOpenManual(nullptr, nullptr, "timeline_window"), 1);
  EXPECT_EQ(viewerArguments(out),
            (QStringList{QStringLiteral("--named-dest=timeline_window"), bin + QStringLiteral("/doc/tavmn_en.pdf")}));
  EXPECT_TRUE(asker.asked.empty());

  // Without a destination its argument is left out; a given file is used as
  // it stands.
  QFile::remove(out);
  writeFile(home() + QStringLiteral("/elsewhere/help.pdf"), "%PDF-1.4\n");
  const QByteArray given = (home() + QStringLiteral("/elsewhere/help.pdf")).toLocal8Bit();
  EXPECT_EQ(KLOpenManual(nullptr, given.constData(), nullptr), 1);
  // The command still holds "--named-dest=%d"; with a null destination that argument is gone and
  // the document stands alone.
  EXPECT_EQ(viewerArguments(out), QStringList{QString::fromLocal8Bit(given)});
  EXPECT_TRUE(asker.asked.empty());
}

TEST_F(Manual, OffersTheEnglishManualWhenTheLanguageHasNone)
{
  writeFile(bin + QStringLiteral("/doc/tavmn_en.pdf"), "%PDF-1.4\n");
  setViewerCommand(viewer);
  KLPreferences().language = KLLanguageFind("DE");
  ASSERT_EQ(KLPreferences().language, 1);
  // The question names the file with the language code in capitals, while the search accepts
  // "tavmn_de.pdf" as well, as the end of this test shows.
  const QString german = bin + QStringLiteral("/doc/tavmn_DE.pdf");
  const QString question = QStringLiteral("Sorry, there is no PDF document found:\n\n'") + german +
                           QStringLiteral("'\n\nDo you want to see the manual on english ?\nPlease refer "
                                          "'https://www.tavrin.org/' to get the manual you want otherwise.");

  asker.answers = {1};
  // An empty file name counts as none given, just like the null pointer in the calls below.
  EXPECT_EQ(KLOpenManual(nullptr, "", "media_player"), 0);
  ASSERT_EQ(asker.asked.size(), 1u);
  EXPECT_EQ(asker.asked[0].kind, KLAsker::Warning);
  EXPECT_EQ(asker.asked[0].caption, QStringLiteral("Tavrin"));
  EXPECT_EQ(asker.asked[0].text, question);
  EXPECT_EQ(asker.asked[0].buttons,
            (QStringList{QStringLiteral("  Yes, see &english Help  "), QStringLiteral("&No")}));
  EXPECT_EQ(asker.asked[0].defaultButton, 0);
  EXPECT_TRUE(viewerArguments(out, 300).isEmpty()) << "No opens nothing";

  asker.answers = {0};
  EXPECT_EQ(KLOpenManual(nullptr, nullptr, nullptr), 1);
  // The list of questions is not cleared between the calls: 2 means this call asked once more, and
  // 2 again further down means that the German manual was opened without a question.
  EXPECT_EQ(asker.asked.size(), 2u);
  EXPECT_EQ(viewerArguments(out), QStringList{bin + QStringLiteral("/doc/tavmn_en.pdf")});

  // A German manual, whatever the case of its name, is opened without asking.
  QFile::remove(out);
  writeFile(bin + QStringLiteral("/doc/tavmn_de.pdf"), "%PDF-1.4\n");
  EXPECT_EQ(KLOpenManual(nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(asker.asked.size(), 2u);
  EXPECT_EQ(viewerArguments(out), QStringList{bin + QStringLiteral("/doc/tavmn_de.pdf")});
}

TEST_F(Manual, MissingManualsGetThePleaseReferMessage)
{
  setViewerCommand(viewer);
  // A given file that does not exist: no English manual is offered.
  writeFile(bin + QStringLiteral("/doc/tavmn_en.pdf"), "%PDF-1.4\n");
  const QString given = home() + QStringLiteral("/nothing/here.pdf");
  EXPECT_EQ(KLOpenManual(nullptr, given.toLocal8Bit().constData(), nullptr), 0);
  ASSERT_EQ(asker.asked.size(), 1u);
  EXPECT_EQ(asker.asked[0].kind, KLAsker::Warning);
  EXPECT_EQ(asker.asked[0].caption, QStringLiteral("Tavrin"));
  EXPECT_EQ(asker.asked[0].text, QStringLiteral("Sorry, there is no PDF document found:\n\n'") + given + kPleaseRefer);
  // An empty button list marks a plain message: there is nothing to choose, unlike the offer of
  // the English manual.
  EXPECT_EQ(asker.asked[0].buttons, QStringList());

  // Neither the language's manual nor the English one.
  QFile::remove(bin + QStringLiteral("/doc/tavmn_en.pdf"));
  KLPreferences().language = 1;
  EXPECT_EQ(KLOpenManual(nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(asker.asked.size(), 2u);
  // With both manuals missing the message names the one for the chosen language, not the English
  // one.
  EXPECT_EQ(asker.asked[1].text, QStringLiteral("Sorry, there is no PDF document found:\n\n'") + bin +
                                     QStringLiteral("/doc/tavmn_DE.pdf") + kPleaseRefer);
  // One wait at the end covers both calls, as either of them would have left the same file.
  EXPECT_TRUE(viewerArguments(out, 300).isEmpty());
}

TEST_F(Manual, WithoutAViewerNothingElseIsTried)
{
  setViewerCommand(home() + QStringLiteral("/tools/none %f"));
  // The document is missing as well, yet the one message is about the viewer: the viewer is looked
  // for before the document.
  EXPECT_EQ(KLOpenManual(nullptr, "/nothing/here.pdf", nullptr), 0);
  ASSERT_EQ(asker.asked.size(), 1u);
  EXPECT_EQ(asker.asked[0].kind, KLAsker::Critical);
  EXPECT_EQ(asker.asked[0].caption, QStringLiteral("Tavrin"));
  EXPECT_EQ(asker.asked[0].text, QStringLiteral("No PDF viewer installed.\nPlease install Adobe Acrobat Reader "
                                                "(https://get.adobe.com/reader/)"));
}

TEST_F(Manual, AViewerThatCannotStartSaysWhy)
{
  writeFile(bin + QStringLiteral("/doc/tavmn_en.pdf"), "%PDF-1.4\n");
  const QString broken = home() + QStringLiteral("/tools/broken");
  // The file may be executed, so it passes as a viewer, but its interpreter does not exist. The
  // failure therefore shows up at the start itself and not in the search.
  writeFile(broken, "#!/nonexistent/interpreter\n", true);
  setViewerCommand(broken);
  EXPECT_EQ(KLOpenManual(nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(asker.asked.size(), 1u);
  EXPECT_EQ(asker.asked[0].kind, KLAsker::Critical);
  EXPECT_TRUE(asker.asked[0].text.startsWith(QStringLiteral("Could not start the PDF viewer.\n\n")))
      << asker.asked[0].text.toStdString();
  EXPECT_TRUE(asker.asked[0].text.contains(broken)) << asker.asked[0].text.toStdString();

  QString why;
  EXPECT_FALSE(KLPdfViewerStart(broken, QStringLiteral("/x.pdf"), QString(), &why));
  EXPECT_FALSE(why.isEmpty());
}

TEST_F(Manual, TheDesktopHandlerOpensTheDocument)
{
  writeFile(bin + QStringLiteral("/doc/tavmn_en.pdf"), "%PDF-1.4\n");
  const QByteArray path = qgetenv("PATH");
  // SetUp removed this folder, so nothing can be found on PATH. No viewer command is set either,
  // which leaves the desktop's handler as the one way to open the document.
  qputenv("PATH", (home() + QStringLiteral("/desktop")).toLocal8Bit());
  EXPECT_EQ(KLOpenManual(nullptr, nullptr, "timeline_window"), 0) << "no handler on the PATH";
  ASSERT_EQ(asker.asked.size(), 1u);
  EXPECT_EQ(asker.asked[0].kind, KLAsker::Critical);

  fakeViewer(home() + QStringLiteral("/desktop/xdg-open"), out);
  EXPECT_EQ(KLOpenManual(nullptr, nullptr, "timeline_window"), 1);
  const QStringList args = viewerArguments(out);
  // PATH is restored before the ASSERT below, which would leave the test early if it failed.
  qputenv("PATH", path);
  ASSERT_EQ(args.size(), 1);
  // Just the end is compared, so the document may be handed over as a path or as a file URL. The
  // single argument also shows that the destination is not passed on separately.
  EXPECT_TRUE(args[0].endsWith(bin + QStringLiteral("/doc/tavmn_en.pdf"))) << args[0].toStdString();
  EXPECT_EQ(asker.asked.size(), 1u);
}

} // namespace
