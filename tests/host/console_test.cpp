// The script console's runs without a window: the transcript of a run, the
// environment that lives until Clear, the texts shown when a run leaves no
// messages, and what typed text may not do.
#include "hostapifixture.h"

#include "host/klconsole.h"

#include <cstring>

namespace {

const std::string kRunSeparator = "\n----------\n";
const std::string kEntryEnd = "\n==========\n";

bool endsWith(const std::string& s, const std::string& tail)
{
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class Console : public HostApiTest {
protected:
  void TearDown() override
  {
    console.clear();
    HostApiTest::TearDown();
  }
  KLConsole console{1000000};
};

TEST_F(Console, TranscriptOfARun)
{
  const std::string text = "printf( \"%d apples\", 3 );";
  const std::vector<std::string> out = console.run(text.c_str());
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0], text);
  EXPECT_EQ(out[1], kRunSeparator);
  EXPECT_EQ(out[2].rfind("000: ", 0), 0u) << out[2]; // the listing
  EXPECT_TRUE(endsWith(out[2], "-- Run code --")) << out[2];
  EXPECT_EQ(out[3], "\n");
  EXPECT_EQ(out[4], "3 apples");
  EXPECT_EQ(out[5], kEntryEnd);
  // The output keeps every entry, joined as the output editor shows them.
  console.run("printf( \"more\" );");
  EXPECT_EQ(console.paragraphs().size(), 12u);
  EXPECT_EQ(console.text().rfind(text + "\n" + kRunSeparator + "\n000: ", 0), 0u);
  EXPECT_TRUE(endsWith(console.text(), "more\n" + kEntryEnd));
}

TEST_F(Console, VariablesLiveUntilClear)
{
  console.run("integer x; x = 3;");
  std::vector<std::string> out = console.run("y = x + 1; printf( \"%d\", y );");
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[4], "4");
  console.clear();
  EXPECT_TRUE(console.paragraphs().empty());
  out = console.run("y = x + 1;");
  ASSERT_GE(out.size(), 3u);
  EXPECT_NE(out[2].find("unknown variable 'x'"), std::string::npos) << out[2];
}

TEST_F(Console, CompilerMessagesAboveTheListingAndTheFirstPartRuns)
{
  const std::vector<std::string> out = console.run("printf( \"before\" ); x x x; printf( \"after\" );");
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[2], "Script interpretator: illegal expression.");
  EXPECT_TRUE(endsWith(out[3], "-- Run code --")) << out[3];
  EXPECT_EQ(out[5], "before");
}

TEST_F(Console, SilentRunShowsAnEmptyParagraph)
{
  const std::vector<std::string> out = console.run("integer quiet;");
  ASSERT_EQ(out.size(), 5u);
  EXPECT_TRUE(endsWith(out[2], "-- Run code --"));
  EXPECT_EQ(out[3], "\n");
  EXPECT_EQ(out[4], kEntryEnd);
  // A null text shows only the (empty) text and the separator.
  EXPECT_EQ(console.run(nullptr), (std::vector<std::string>{"", kRunSeparator}));
}

// An engine that leaves what each case says: the texts the console shows
// when a run leaves no messages.
struct FakeRun {
  bool program = true;
  const char* compileMessage = nullptr;
  int result = 1;
  const char* printed = nullptr;
};
FakeRun g_fake;
int g_programToken;

KLScriptCode* fakeCompile(KLScriptFrame* frame, const char* text)
{
  EXPECT_STREQ(text, "anything");
  EXPECT_EQ(frame->GlobalsAllowed, 0u);
  EXPECT_EQ(frame->EnvironmentKey, KLConsole::kEnvironment);
  EXPECT_EQ(frame->HostContext->Kind, KL_CALL_CONSOLE);
  if (g_fake.compileMessage) frame->MessageText = KLScriptStrDup(g_fake.compileMessage);
  return g_fake.program ? reinterpret_cast<KLScriptCode*>(&g_programToken) : nullptr;
}
int fakeRun(KLScriptFrame* frame, KLScriptCode*, int64_t)
{
  if (g_fake.printed) frame->HostContext->ErrorText = strdup(g_fake.printed);
  return g_fake.result;
}
void fakeFree(KLScriptCode* program) { EXPECT_EQ(program, reinterpret_cast<KLScriptCode*>(&g_programToken)); }

TEST(ConsoleTexts, WhenARunLeavesNoMessages)
{
  const KLConsoleEngine engine = {fakeCompile, fakeRun, fakeFree};
  const struct {
    FakeRun run;
    std::vector<std::string> shown; // after the text and the separator
  } cases[] = {
      {{true, nullptr, 1, nullptr}, {"No output"}},
      {{true, nullptr, 1, "printed"}, {"printed"}},
      {{true, nullptr, 0, "printed"}, {"Error"}},
      {{false, nullptr, 1, nullptr}, {"Error"}},
      // Without a program the compiler's messages still show.
      {{false, "cannot compile", 1, nullptr}, {"cannot compile", "\n"}},
  };
  for (const auto& c : cases) {
    g_fake = c.run;
    KLConsole console(0, &engine);
    std::vector<std::string> want = {"anything", kRunSeparator};
    want.insert(want.end(), c.shown.begin(), c.shown.end());
    want.push_back(kEntryEnd);
    EXPECT_EQ(console.run("anything"), want) << c.shown[0];
  }
}

// --- what typed text may not do ----------------------------------------------------------------

TEST_F(Console, TypedTextIsUntrusted)
{
  int widget = 0;
  FakeHost::get().widgets.insert(&widget);
  const struct {
    std::string text;
    std::string shown; // a message paragraph holds this, or the script printed it
    bool printed;
  } cases[] = {
      {"#global int consoleGlobal;", "Global definitions are disabled.", false},
      {"int *p = (int *)0x12345678;", "Unknown command.", false},
      {"int f() = 0x1234; f();", "Error: illegal function.", false},
      // Addresses typed in name nothing the host functions act on.
      {"unsigned *p = KLPicFromXPM( 0x12345678AB ); printf( \"%d\", p == 0 );", "1", true},
      {"Vector v; v = KLGeoPosition( 0x12345678AB, 0.0 ); printf( \"%d\", v.x == 0.0 );", "1", true},
      {"printf( \"%d\", KLToolExit( 0x12345678AB ) );", "1", true},
      {"string none; printf( \"%d\", KLHelp( 0x12345678AB, none, none ) );", "0", true},
      {"printf( \"%d\", QStringSet( 0x12345678AB, UnistringFromQString( 0x12345678AB ) ) );", "0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<std::string> out = console.run(c.text.c_str());
    if (c.printed) {
      ASSERT_GE(out.size(), 2u);
      EXPECT_EQ(out[out.size() - 2], c.shown) << console.text();
    } else {
      bool seen = false;
      for (const std::string& p : out) seen |= p.find(c.shown) != std::string::npos;
      EXPECT_TRUE(seen) << console.text();
    }
    console.clear();
  }
  for (KLScriptVariable* v = KLScriptGlobalVars(); v; v = v->next) EXPECT_STRNE(v->name, "consoleGlobal");
  EXPECT_TRUE(FakeHost::get().calls.empty()); // no picture made, no manual opened

  // Handles and texts of host functions are values to pass on: typed text
  // reads and writes only the places it made itself.
  KLProject* made = KLProjectNew();
  KLTrack* track = KLProjectAddTrack(made);
  FakeHost::get().nextTimeline = made;
  FakeHost::get().calls.clear();
  const struct {
    const char* text;
    const char* shown;
  } places[] = {
      {"KLProject *p = KVCreateTimeline(); unsigned *u = p; u[0] = 1234567; u[1] = 0;", "can't apply '*'"},
      {"KLProject *p = KVCreateTimeline(); *p = 1;", "can't apply '*'"},
      {"KLProject *p = KVCreateTimeline(); printf( \"%u\", *p );", "can't apply '*'"},
      {"word *w = KLLastExportedFile(); w[400] = 65;", "can't apply '*'"},
  };
  for (const auto& c : places) {
    SCOPED_TRACE(c.text);
    bool seen = false;
    for (const std::string& p : console.run(c.text)) seen |= p.find(c.shown) != std::string::npos;
    EXPECT_TRUE(seen) << console.text();
    EXPECT_EQ(made->tracks, track);
    console.clear();
  }
  // Places of its own stay reachable, also for text run as typed outside the console.
  ASSERT_EQ(run("integer a; integer *q = &a; *q = 5; q[0] = q[0] + 1; integer r = *q;", false), 1) << msgs;
  EXPECT_EQ(integer("r"), 6) << msgs;
  EXPECT_EQ(run("KLProject *p = KVCreateTimeline(); unsigned *u = p; u[0] = 1234567;", false), 0);
  EXPECT_NE(msgs.find("can't apply '*'"), std::string::npos) << msgs;
  EXPECT_EQ(made->tracks, track);
}

TEST_F(Console, HandlesKeptAcrossRunsAreCheckedEachTime)
{
  static KLEffectClass* cls = [] {
    KLEffectClass* c = makeClass("Console Clip", 'v', "Test/ConsoleClip");
    KLDataFormAddField(&c->df, KLDF_LONG, "Count", 1);
    KLEffectRegister(c);
    return c;
  }();
  (void)cls;
  FakeHost::get().nextTimeline = timeline();
  std::vector<std::string> out =
      console.run("KLProject *p = KVCreateTimeline(); KLClip *c = KLClipCreateBySign( \"Console Clip\" );"
                  "printf( \"%d\", KVTimelineInsertClip( p, 1, c, 0.0, 1.0 ) );");
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[4], "1");
  out = console.run("printf( \"%d\", KLParamSet( c, 0, 0, 5 ) );");
  EXPECT_EQ(out[4], "1");
  ASSERT_NE(fromBottom(video, 1)->clips, nullptr);
  tavFreeAllProjects();
  out = console.run("printf( \"%d %d\", KLParamSet( c, 0, 0, 5 ), KVAddMediaTrack( p ) );");
  EXPECT_EQ(out[4], "0 0");
}

} // namespace

namespace {

// Typed text may retype its own storage, but never so that it writes over
// bytes holding a pointer the engine owns (a text, a handle, a function):
// every such run ends with a refusal and the console stays usable.
TEST_F(Console, TypedTextCannotForgeEnginePointers)
{
  const char* const forged[] = {
      "string a[2]; char *p; p = a + 0; strncpy(p, \"AAAAAAAA\", 8); x = a[0];",
      "string a[2]; a[0] = \"ab\"; char *p; p = a + 0; p[0] = 1;",
      "KLEffect e[1]; char *p; p = e + 0; strncpy(p, \"AAAAAAAA\", 8);",
      "#include execute(\"string s; s = \\\"ab\\\"; char *p; p = &s; *p = 1;\")",
      "string a[2]; a[0] = \"ab\"; word *w; w = a + 0; w[1] = 7; x = a[0];",
      "string a[2]; a[0] = \"ab\"; int *q; q = a + 0; q[0] = 1; x = a[0];",
      "unistring u[1]; word *w; w = u + 0; strcpy(w, w);",
      "KLEffect e[1]; int *q; q = e + 0; q[4] = 1;",
      "#include execute(\"KLEffect e; int *q; q = &e; q[2] = 1;\")",
      // Bytes of its own next to a text pointer in the same storage.
      "#include execute(\"typedef struct { char c[4]; string s; } U; U t; t.s = \\\"ab\\\"; char *p;"
      " p = t.c + 0; strncpy(p, \\\"AAAAAAAAAAAA\\\", 12); x = t.s;\")",
      "#include execute(\"typedef struct { char c[4]; string s; } W; W t; t.s = \\\"ab\\\"; char *p;"
      " p = t.c + 0; integer i; for (i = 0; i < 12; i++) p[i] = 65; x = t.s;\")",
  };
  for (const char* text : forged) {
    SCOPED_TRACE(text);
    const std::vector<std::string> out = console.run(text);
    bool refused = false;
    for (const std::string& p : out)
      refused |= p.find("don't know how to convert value from") != std::string::npos ||
                 p.find("can't apply '*'") != std::string::npos ||
                 p.find("write over engine data refused") != std::string::npos;
    EXPECT_TRUE(refused) << console.text();
    console.clear();
    const std::vector<std::string> after = console.run("integer y; y = 2; printf( \"%d\", y + 1 );");
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[after.size() - 2], "3") << console.text();
    console.clear();
  }

  // Retyping storage that holds no engine pointer, and typed stores into
  // the pointers' own places, still work.
  const struct {
    const char* text;
    const char* printed;
  } allowed[] = {
      {"integer a[4]; char *p; p = a + 0; strncpy(p, \"abc\", 4); printf( \"%s\", p );", "abc"},
      {"string a[2]; string *q; q = a + 0; q[1] = \"xy\"; printf( \"%s\", a[1] );", "xy"},
      // (the text a store through a pointer replaces is released)
      {"string a[2]; a[0] = \"ab\"; string *q; q = a + 0; q[0] = \"cd\"; printf( \"%s\", a[0] );", "cd"},
      {"#include execute(\"string s; s = \\\"ab\\\"; string *q; q = &s; *q = \\\"cd\\\"; printf( \\\"%s\\\", s );\")",
       "cd"},
      {"#include execute(\"typedef struct { char c[4]; string s; } V; V t; t.s = \\\"ab\\\"; char *p;"
       " p = t.c + 0; strncpy(p, \\\"AAA\\\", 4); printf( \\\"%s%s\\\", p, t.s );\")",
       "AAAab"},
  };
  for (const auto& c : allowed) {
    SCOPED_TRACE(c.text);
    const std::vector<std::string> out = console.run(c.text);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], c.printed) << console.text();
    console.clear();
  }
  // Trusted text keeps its conversions.
  ASSERT_EQ(run("string a[2]; char *p; p = a + 0;"), 1) << msgs;
}

} // namespace

namespace {

// Text typed into its own storage need not be terminated: what reads it as
// a text stops at the end of that storage.
TEST_F(Console, UnterminatedTextsAreReadNoFurtherThanTheirStorage)
{
  const std::string fill = "char a[4]; a[0] = 65; a[1] = 66; a[2] = 67; a[3] = 68;"
                           " word w[2]; w[0] = 69; w[1] = 70; ";
  const struct {
    const char* text;
    const char* printed;
  } cases[] = {
      {"printf( \"%d\", strlen( a + 0 ) );", "4"},
      {"string s; s = a + 0; printf( \"%s\", s );", "ABCD"},
      {"printf( \"%s|\", a + 0 );", "ABCD|"},
      {"printf( \"%s|\", sprintf( \"%s\", a + 0 ) );", "ABCD|"},
      {"char b[8]; strncpy( b + 0, a + 0, 8 ); printf( \"%d\", strlen( b + 0 ) );", "4"},
      {"word o[4]; strcpy( o + 0, w + 0 ); printf( \"%d %d\", o[1], o[2] );", "70 0"},
      {"word o[4]; strncpy( o + 0, w + 0, 4 ); printf( \"%d\", o[1] );", "70"},
      {"unistring u; u = w + 0; printf( \"%d\", strlen( u ) );", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<std::string> out = console.run((fill + c.text).c_str());
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], c.printed) << console.text();
    console.clear();
  }
}

// The console's sprintf and printf cap what one conversion may ask for,
// and printing in a loop stays linear.
TEST_F(Console, FormattingIsBounded)
{
  std::vector<std::string> out = console.run("string s; s = sprintf( \"%1999999999d\", 1 ); printf( \"%d\", strlen( s ) );");
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[out.size() - 2], "4096") << console.text();
  out = console.run("printf( \"%*d\", 2147483647, 1 );");
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[out.size() - 2].size(), 4096u);
  out = console.run("integer i; for (i = 0; i < 50000; i++) printf( \"x\" );");
  ASSERT_GE(out.size(), 2u);
  const std::string& printed = out[out.size() - 2];
  EXPECT_EQ(printed.size(), 50000u);
  EXPECT_EQ(printed.find_first_not_of('x'), std::string::npos);
}

// The console's own bounds stop runaway typed text with a line that names
// the budget, and the console goes on working with what was declared.
TEST_F(Console, RealBoundsStopRunawayRuns)
{
  KLConsole real;
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"while (1) ;", "Error: run stopped: step budget exhausted"},
      {"char a[2147483647];", "Error: run stopped: allocation budget exhausted"},
      {"string s; s = \"x\"; while (1) s = s + s;", "Error: run stopped: allocation budget exhausted"},
      // Through the other engine, and failing on every pass.
      {"#include execute(\"while (1) ;\")", "Error: run stopped: step budget exhausted"},
      // (a failed index leaves its operands behind on every pass)
      {"integer a[2]; while (1) a[5] = 1;", "Error: run stopped: allocation budget exhausted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    real.run("integer kept; kept = 41;");
    real.run(c.text);
    EXPECT_NE(real.text().find(c.line), std::string::npos) << real.text();
    const std::vector<std::string> later = real.run("printf( \"%d\", kept + 1 );");
    ASSERT_GE(later.size(), 2u);
    EXPECT_EQ(later[later.size() - 2], "42") << real.text();
    real.clear();
  }
}

} // namespace
