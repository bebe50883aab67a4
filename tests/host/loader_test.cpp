// The plug-in loader with real modules: small test modules built beside this
// program, copied into folder trees of the test's own, and the program's own
// effect modules from bin/libraries.
#include "declfixture.h"
#include "retire.h"

#include "core/klcore.h"
#include "core/kleffect.h"
#include "core/klformats.h"
#include "core/klinstance.h"
#include "host/klloader.h"
#include "host/klservices.h"
#include "host/kltools.h"

#include <QLibrary>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Runs LoadPlugin, LoadPluginFolder and LoadPlugins on real shared objects and checks the result
// in three places: the captured log, the list of loaded plug-ins and the registries that the
// modules fill. Modules are copied into a fresh folder for the test, so their paths are new to the
// loader although registrations outlast a test within the process. What a module learns of its
// host (name, language, services) goes in through the global KLInstanceHook, which is swapped for
// the length of a scope. Tests that look for declared records therefore use Signs of their own or
// retire older ones first.
const fs::path kMods = TAV_LOADER_MODS;

// The host's own instance hook, with the host name and interface language a
// test chooses.
struct HostIdentity {
  // Static because the hook is a plain function pointer and cannot carry an object; the identity
  // set last is the one in force.
  static inline const char* name = KL_HOST_NAME;

  static int hook(KLInstance* inst)
  {
    // The host name is written after the services are installed, so the test's choice is the value
    // that stands.
    InstallHostServices(inst);
    inst->HostName = name;
    return 1;
  }

  // Keeps the pointer it is given for the host name, so the string must outlive the object; the
  // tests pass literals.
  HostIdentity(const char* host, const char* language)
  {
    name = host;
    KLHostSetLanguage(language);
    saved = KLInstanceHook;
    KLInstanceHook = &hook;
  }
  // The hook goes back to what it was, but language and name return to fixed values, "EN" and
  // KL_HOST_NAME, not to those of an enclosing object.
  ~HostIdentity()
  {
    KLInstanceHook = saved;
    KLHostSetLanguage("EN");
    name = KL_HOST_NAME;
  }
  KLInstanceHookFunc saved;
};

class Loader : public DeclareRun {
protected:
  void SetUp() override
  {
    DeclareRun::SetUp();
    // Counts for the life of the process, so a test repeated in the same run gets a new folder
    // (loader-1, then loader-2) and does not meet paths that are already loaded.
    static int n = 0;
    root = fs::path(tavTestHome()) / ("loader-" + std::to_string(++n));
    fs::create_directories(root);
  }

  // A copy of a built test module (and its translations when asked) at a
  // path below the test's folder.
  std::string place(const char* module, const fs::path& as, bool withTranslation = false)
  {
    const fs::path to = root / as;
    fs::create_directories(to.parent_path());
    // Without copy options an existing target is an error, so a path that is already taken has to
    // be removed before it is placed again.
    fs::copy_file(kMods / (std::string("kpx.") + module + ".so"), to);
    if (withTranslation) {
      std::string qm = to.string();
      // Only the last extension is cut, so the translation lands beside the module under the
      // module's new name: a/kpx.tdecl.so gets a/kpx.tdecl_de.qm.
      qm.erase(qm.rfind('.'));
      fs::copy_file(kMods / (std::string("kpx.") + module + "_de.qm"), qm + "_de.qm");
    }
    return to.string();
  }

  void text(const fs::path& as, const char* contents)
  {
    fs::create_directories((root / as).parent_path());
    // The temporary stream closes at the end of the statement, so the contents are written out
    // before a loader opens the file.
    std::ofstream(root / as) << contents;
  }

  // The lines "Loading library '...'..." of the log, as paths below root.
  std::vector<std::string> loadedOrder() const
  {
    std::vector<std::string> order;
    const std::string head = "Loading library '" + root.string() + "/";
    // Drops the head and the four closing characters '... so that only the relative path is left,
    // such as Sub/kpx.c.so. The line is logged before the attempt, so files that are then refused
    // appear here too.
    for (const std::string& l : out.log())
      if (l.rfind(head, 0) == 0) order.push_back(l.substr(head.size(), l.size() - head.size() - 4));
    return order;
  }

  // Compares the path as plain text, so the caller must spell it as the loader recorded it.
  static bool listed(const std::string& path)
  {
    for (PluginLibrary* p = KLPluginFirst(); p; p = p->next)
      if (path == p->path) return true;
    return false;
  }

  fs::path root;
};

// --- one module ---------------------------------------------------------------------------

TEST_F(Loader, ADeclaringModuleFillsEveryRegistry)
{
  tavRetireRegistered("TDecl ");  // what an earlier run of this test declared
  HostIdentity host(KL_HOST_NAME, "DE");
  // The module reads the tag while it declares, so it has to be set before LoadPlugin; " A" turns
  // the Sign into "TDecl effect A".
  setenv("TDECL_TAG", " A", 1);
  const std::string path = place("tdecl", "a/kpx.tdecl.so", true);
  ASSERT_EQ(LoadPlugin(path.c_str()), 1);

  KLEffectClass* eff = KLEffectFind("TDecl effect A", nullptr);
  ASSERT_TRUE(eff);
  EXPECT_STREQ(eff->Name, "Tests/Declared A");
  EXPECT_EQ(eff->Version, 3);
  EXPECT_EQ(eff->Type, uint32_t(KL_EFFECT_FILTER));
  EXPECT_STREQ(eff->Description, "Declared for the loader tests");
  ASSERT_TRUE(eff->InitFunction);
  // 42 is what the module's Init returns, which shows that an address sent as script text arrives
  // as a callable function.
  EXPECT_EQ(eff->InitFunction(nullptr), 42);
  // Translated from the module's own file.
  EXPECT_EQ(std::u16string(eff->DescriptionW), u"Ein deklarierter Effekt \u2013 \u00FCbersetzt");
  // Field 0 is the input and field 1 the selector, in the order the module adds them; the label
  // and item checks below rely on index 1.
  ASSERT_EQ(eff->df.fieldCount, 2u);
  EXPECT_EQ(std::u16string(KLDataFieldLabel(&eff->df, 1)), u"Modus");
  const char* item;
  const char16_t* witem;
  int32_t value;
  uint16_t flags;
  ASSERT_TRUE(KLDataFieldItem(&eff->df, 1, 0, &item, &value, &flags, &witem));
  EXPECT_EQ(narrow(witem), "Fast"); // an empty translation is none
  EXPECT_EQ(value, 1);

  KLInputFormatEntry* in = KLInputFormatFind("TDecl input A");
  ASSERT_TRUE(in);
  // The module declares the extensions as "tda, ;tdb"; the count is 3, with tda and tdb in the
  // first two places.
  EXPECT_EQ(in->extCount, 3);
  EXPECT_STREQ(in->exts[0], "tda");
  EXPECT_STREQ(in->exts[1], "tdb");
  ASSERT_TRUE(in->Probe);
  EXPECT_EQ(in->Probe(nullptr, nullptr), 7);
  KLOutputFormatEntry* outFmt = KLOutputFormatFind(nullptr, "TDecl output A");
  ASSERT_TRUE(outFmt);
  EXPECT_STREQ(outFmt->fileExt, "tdo");
  EXPECT_EQ(outFmt->form.fieldCount, 1u);
  ASSERT_TRUE(outFmt->InitFunction);
  EXPECT_EQ(outFmt->InitFunction(nullptr), 9);

  // Walks the list by Sign instead of taking its head, since other tools may be registered as
  // well.
  KLToolEntry* tool = KLToolFirst();
  while (tool && std::strcmp(tool->Sign, "TDecl tool A") != 0) tool = tool->next;
  ASSERT_TRUE(tool);
  EXPECT_STREQ(tool->Name, "Tests/Tool A");
  EXPECT_EQ(tool->Version, 1u);
  ASSERT_TRUE(tool->RunFunction);
  EXPECT_EQ(tool->RunFunction(nullptr), 5);

  // The log must match as a whole and in order, so one extra line fails the test. Records appear
  // in the order KLDeclare adds them, and under their Name, not their Sign.
  const std::vector<std::string> want = {
      "Loading library '" + path + "'...",
      "Effect loaded: 'Tests/Declared A'",
      "InputFormat loaded: 'Test input A'",
      "OutputFormat loaded: 'Test output A'",
      "Tool registered: 'Tests/Tool A'",
      "Library loaded: " + path,
  };
  EXPECT_EQ(out.log(), want);
  // The newest plug-in stands at the head of the list; TranslationsOfAModule depends on the same
  // order.
  ASSERT_TRUE(KLPluginFirst());
  EXPECT_EQ(std::string(KLPluginFirst()->path), path);
  EXPECT_TRUE(KLPluginFirst()->library && KLPluginFirst()->library->isLoaded());

  // The same path again is not loaded again.
  EXPECT_EQ(LoadPlugin(path.c_str()), 0);
  // A repeated path returns 0 just as a refused one does; the unchanged line count is what tells
  // the two apart.
  EXPECT_EQ(out.log().size(), want.size());
  unsetenv("TDECL_TAG");
}

// The language is German here too, but no .qm file lies beside the module, so each lookup falls
// back to the source text. The tag " B" keeps the search from finding the class of the test above.
TEST_F(Loader, WithoutATranslationFileTheTextsStayAsDeclared)
{
  HostIdentity host(KL_HOST_NAME, "DE");
  setenv("TDECL_TAG", " B", 1);
  const std::string path = place("tdecl", "b/kpx.tdecl.so");
  ASSERT_EQ(LoadPlugin(path.c_str()), 1);
  unsetenv("TDECL_TAG");
  KLEffectClass* eff = KLEffectFind("TDecl effect B", nullptr);
  ASSERT_TRUE(eff);
  EXPECT_EQ(narrow(eff->DescriptionW), "A declared effect");
  EXPECT_EQ(narrow(KLDataFieldLabel(&eff->df, 1)), "Mode");
}

// tnoentry has a matching interface version, so the loader gets past that check and stops at the
// missing KLDeclare. The path is not kept in the list.
TEST_F(Loader, AModuleWithoutKLDeclareIsRefused)
{
  const std::string path = place("tnoentry", "kpx.tnoentry.so");
  EXPECT_EQ(LoadPlugin(path.c_str()), 0);
  const std::vector<std::string> want = {
      "Loading library '" + path + "'...",
      "Library error: " + path + " - Could not find entry point (not a Kelmora library?)",
  };
  EXPECT_EQ(out.log(), want);
  EXPECT_FALSE(listed(path));
}

// The module's KLDeclare would register "TBadAbi called", so the missing effect shows that the
// version is compared before any declaration runs.
TEST_F(Loader, AModuleBuiltForAnotherLayoutIsNeverCalled)
{
  const std::string path = place("tbadabi", "kpx.tbadabi.so");
  EXPECT_EQ(LoadPlugin(path.c_str()), 0);
  const std::vector<std::string> want = {
      "Loading library '" + path + "'...",
      "Library error: " + path + " - Built for interface version " + std::to_string(KL_ABI_VERSION + 1) +
          ", host has " + std::to_string(KL_ABI_VERSION),
  };
  EXPECT_EQ(out.log(), want);
  EXPECT_FALSE(KLEffectFind("TBadAbi called", nullptr));
  EXPECT_FALSE(listed(path));
}

// An older version is refused just like a newer one; together with the test above this rules out a
// check that only sets a lower or an upper bound.
TEST_F(Loader, AModuleBuiltForTheEarlierInterfaceIsNeverCalled)
{
  const std::string path = place("toldabi", "kpx.toldabi.so");
  EXPECT_EQ(LoadPlugin(path.c_str()), 0);
  EXPECT_TRUE(out.logged("Library error: " + path + " - Built for interface version 1, host has " +
                         std::to_string(KL_ABI_VERSION)));
  EXPECT_FALSE(KLEffectFind("TOldAbi called", nullptr));
  EXPECT_FALSE(listed(path));
}

TEST_F(Loader, AFileThatIsNoLibrary)
{
  text("kpx.junk.so", "not a shared object\n");
  const std::string path = (root / "kpx.junk.so").string();
  EXPECT_EQ(LoadPlugin(path.c_str()), 0);
  EXPECT_TRUE(out.logged("Library error: " + path + " - Was not loaded"));
  EXPECT_FALSE(listed(path));
  // A refused path may be tried again once it holds a module.
  fs::remove(root / "kpx.junk.so");
  // The module goes in at exactly the refused path, so a loader that remembered failures by path
  // would return 0 below.
  place("tquiet", "kpx.junk.so");
  EXPECT_EQ(LoadPlugin(path.c_str()), 1);
  EXPECT_TRUE(listed(path));
}

// --- folder scans -------------------------------------------------------------------------

TEST_F(Loader, AFolderTreeLoadsItsModulesInNameOrder)
{
  // The first six names count as modules: "kpx." at the start and ".so" at the end, both in any
  // case, with plain kpx.so included.
  place("tquiet", "KPX.Alpha.SO");
  place("tquiet", "kpx.beta.so");
  place("tquiet", "kpx.so");
  place("tquiet", "a_dir/kpx.e.so");
  place("tquiet", "Sub/kpx.c.so");
  place("tquiet", "Sub/deeper/KPX.D.so");
  // From here on the names must be passed over: a hidden folder, no dot after kpx, something
  // before kpx, or another ending.
  place("tquiet", ".hidden/kpx.h.so");
  place("tquiet", "kpxfoo.so");
  place("tquiet", "kpx.foo.s");
  place("tquiet", "xkpx.so");
  place("tquiet", "kpx.foo.so.bak");
  place("tquiet", "kpx.tquiet.sox");
  text("B.txt", "text");
  text("kpx.broken.so", "no module");
  // A link to a folder already met (and one back up the tree) is not
  // scanned again.
  fs::create_directory_symlink(root / "Sub", root / "zlink");
  // Sub/up leads back to the root, so a scan that followed it would go round again. zlink sorts
  // after Sub, so the modules in Sub are met under their real path first.
  fs::create_directory_symlink(root, root / "Sub" / "up");

  const fs::path before = fs::current_path();
  LoadPluginFolder(root.c_str());
  EXPECT_EQ(fs::current_path(), before);

  // Files and folders are sorted together without regard to case, and a folder's contents come at
  // the folder's own place. A sort by character code would put KPX.Alpha.SO and Sub before a_dir.
  const std::vector<std::string> want = {"a_dir/kpx.e.so", "KPX.Alpha.SO",        "kpx.beta.so", "kpx.broken.so",
                                         "kpx.so",         "Sub/deeper/KPX.D.so", "Sub/kpx.c.so"};
  EXPECT_EQ(loadedOrder(), want);
  EXPECT_TRUE(out.logged("Library error: " + (root / "kpx.broken.so").string() + " - Was not loaded"));
  for (const char* m : {"a_dir/kpx.e.so", "Sub/deeper/KPX.D.so", "kpx.so"})
    EXPECT_TRUE(listed((root / m).string())) << m;

  // Scanning again loads nothing new.
  HostOutput again;
  LoadPluginFolder(root.c_str());
  // Only "Library loaded" lines are ruled out: kpx.broken.so is not in the list, so it may be
  // tried and logged again.
  for (const std::string& l : again.log()) EXPECT_EQ(l.rfind("Library loaded", 0), std::string::npos) << l;
}

TEST_F(Loader, TheWorkingFolderStaysWhileModulesDeclare)
{
  place("tquiet", "kpx.a.so");
  place("tquiet", "Sub/deeper/kpx.b.so");
  // Static because the hook below must be a lambda without captures; it is cleared so that a
  // repeated run starts empty.
  static std::vector<fs::path> seen;
  seen.clear();
  const KLInstanceHookFunc saved = KLInstanceHook;
  KLInstanceHook = [](KLInstance* inst) {
    InstallHostServices(inst);
    seen.push_back(fs::current_path());
    return 1;
  };
  const fs::path before = fs::current_path();
  LoadPluginFolder(root.c_str());
  // Put back before the assertions, since a failing ASSERT leaves the function at once and would
  // leave this hook in place for later tests.
  KLInstanceHook = saved;
  ASSERT_GE(seen.size(), 2u);
  for (const fs::path& p : seen) EXPECT_EQ(p, before);
}

// A missing folder is no error to the loader: it logs nothing and leaves the working folder alone.
TEST_F(Loader, AMissingFolderLoadsNothing)
{
  const fs::path before = fs::current_path();
  LoadPluginFolder((root / "none").c_str());
  EXPECT_EQ(fs::current_path(), before);
  EXPECT_TRUE(out.log().empty());
}

// --- translations -------------------------------------------------------------------------

TEST_F(Loader, TranslateWithoutAModuleWidensTheText)
{
  KLInstance inst;
  KLInstanceInit(&inst);
  // The byte E9 becomes the code point U+00E9, so the text is widened byte by byte as Latin-1 and
  // not decoded as UTF-8.
  const char16_t* a = KLTranslate(&inst, nullptr, "Plain \xE9 text");
  EXPECT_EQ(std::u16string(a), u"Plain \u00E9 text");
  EXPECT_EQ(std::u16string(KLTranslate(nullptr, "ctx", "x")), u"x");
  // Null text gives an empty string, not a null pointer.
  EXPECT_EQ(std::u16string(KLTranslate(&inst, "ctx", nullptr)), u"");
  // Earlier results stay as they were, whatever comes after.
  const std::string longer(500, 'y');
  // A result buffer shared between calls would be overwritten or moved by these 500 characters,
  // and the first result would change.
  const char16_t* b = KLTranslate(&inst, "", longer.c_str());
  EXPECT_EQ(std::u16string(a), u"Plain \u00E9 text");
  EXPECT_EQ(std::u16string(b).size(), 500u);
}

TEST_F(Loader, TranslationsOfAModule)
{
  HostIdentity host(KL_HOST_NAME, "DE");
  const std::string withQm = place("tquiet", "tr/kpx.tdecl.so");
  // The module is really tquiet under tdecl's name. Its translation is copied by hand because
  // place() would look for kpx.tquiet_de.qm.
  fs::copy_file(kMods / "kpx.tdecl_de.qm", root / "tr" / "kpx.tdecl_de.qm");
  const std::string without = place("tquiet", "plain/kpx.tdecl.so");
  ASSERT_EQ(LoadPlugin(withQm.c_str()), 1);
  // Read straight after its own load, as the next load puts another plug-in at the head.
  PluginLibrary* translated = KLPluginFirst();
  ASSERT_EQ(LoadPlugin(without.c_str()), 1);
  PluginLibrary* plain = KLPluginFirst();

  KLInstance inst;
  KLInstanceInit(&inst);
  // The module in the call context decides which translation file is used; with no call under way
  // the test sets it itself.
  inst.CallContext.Module = translated;
  const char16_t* mode = KLTranslate(&inst, "TDecl", "Mode");
  EXPECT_EQ(std::u16string(mode), u"Modus");
  // The context is part of the key: with another context, or none, "Mode" has no translation and
  // comes back as it is.
  EXPECT_EQ(std::u16string(KLTranslate(&inst, "Other", "Mode")), u"Mode");
  EXPECT_EQ(std::u16string(KLTranslate(&inst, nullptr, "Mode")), u"Mode");
  EXPECT_EQ(std::u16string(KLTranslate(&inst, "TDecl", "Fast")), u"Fast");
  // Compares pointers, not text: asking again gives back the stored result.
  EXPECT_EQ(KLTranslate(&inst, "TDecl", "Mode"), mode);
  // The file was looked for with the first caller's language; a later
  // language changes nothing.
  std::memcpy(inst.Language, "FR", 3);
  EXPECT_EQ(std::u16string(KLTranslate(&inst, "TDecl", "A declared effect")),
            u"Ein deklarierter Effekt \u2013 \u00FCbersetzt");

  inst.CallContext.Module = plain;
  std::memcpy(inst.Language, "DE", 3);
  EXPECT_EQ(std::u16string(KLTranslate(&inst, "TDecl", "Mode")), u"Mode");
  EXPECT_EQ(std::u16string(mode), u"Modus");

  // Results from many threads at once stay valid and right.
  inst.CallContext.Module = translated;
  // The threads only count mismatches; the one check on the count runs after they have been
  // joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The threads ask for the same 50 texts one step apart (at i = 0 thread 0 wants "text 0"
        // and thread 3 "text 3"), so requests for one text can meet.
        const std::string text = "text " + std::to_string((i + t) % 50);
        const char16_t* r = KLTranslate(&inst, "TDecl", text.c_str());
        if (narrow(r) != text) ++wrong;
        if (std::u16string(KLTranslate(&inst, "TDecl", "Mode")) != u"Modus") ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// --- the program's own modules ------------------------------------------------------------

TEST(LoaderProgram, ProgramFileName)
{
  char buf[KL_PATH_MAX];
  ASSERT_EQ(GetProgramFileName(nullptr, buf, sizeof buf), 1);
  EXPECT_EQ(fs::path(buf), fs::canonical("/proc/self/exe"));
  char small[4] = "abc";
  // A buffer that is too small gives 0 and keeps its old contents; no shortened path is written.
  EXPECT_EQ(GetProgramFileName(nullptr, small, sizeof small), 0);
  EXPECT_STREQ(small, "abc");
}

class ProgramModules : public Loader {};

TEST_F(ProgramModules, LoadedFromTheLibrariesFolder)
{
  // The program's modules stay loaded for the life of the process: only
  // their first loading can be watched.
  for (PluginLibrary* p = KLPluginFirst(); p; p = p->next)
    if (std::string(p->path).ends_with("/libraries/kpx.kleffects.so")) GTEST_SKIP() << "loaded by an earlier run";
  HostIdentity host(KL_HOST_NAME, "EN");
  char program[KL_PATH_MAX];
  ASSERT_EQ(GetProgramFileName(nullptr, program, sizeof program), 1);
  // The paths are set from the running program before KLHostDir() is read for the libraries
  // folder.
  ASSERT_EQ(KLCoreSetPaths("tavapp", program, tavTestHome().c_str()), 1);
  const std::string libraries = std::string(KLHostDir()) + "/libraries";
  ASSERT_TRUE(fs::exists(libraries + "/kpx.kleffects.so"));
  ASSERT_TRUE(fs::exists(libraries + "/kpx.kvtransitions.so"));

  LoadPlugins();
  const std::vector<std::string> log = out.log();
  // front() and back() need a log that is not empty, so this check has to end the test when it
  // fails.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.front(), "Loading libraries...");
  EXPECT_EQ(log.back(), "All libraries loaded.");
  EXPECT_TRUE(out.logged("Library loaded: " + libraries + "/kpx.kleffects.so"));
  EXPECT_TRUE(out.logged("Library loaded: " + libraries + "/kpx.kvtransitions.so"));

  // The effects module's rows for this host, each registered and logged.
  const struct {
    const char* sign;
    const char* name;
  } rows[] = {
      {"SolidColor KL2 native", "Sources/Solid Color"},
      {"Blur 1.0 (KL2)", "Filters/Standard/Blur"},
      {"Gradient KL2 native", "Sources/Gradient"},
      {"Mix KL2 native", "Transitions/Dissolve/Mix"},
  };
  for (const auto& r : rows) {
    KLEffectClass* cls = KLEffectFind(r.sign, nullptr);
    ASSERT_TRUE(cls) << r.sign;
    EXPECT_STREQ(cls->Name, r.name);
    EXPECT_TRUE(cls->declared);
    // Either render function will do, since an effect may supply just one of them.
    EXPECT_TRUE(cls->RenderVideoFunction || cls->RenderVideoFunctionRT) << r.sign;
    EXPECT_TRUE(out.logged(std::string("Effect loaded: '") + r.name + "'")) << r.name;
  }
  // Absent under the usual host name; the end of this test finds the same Sign once the host is
  // called "Kelmora".
  EXPECT_FALSE(KLEffectFind("Copy (KL2)", nullptr));

  // Every effect the transitions module logged is a declared class.
  int transitions = 0;
  // True from the transitions module's "Loading library" line to the next "Library loaded" line,
  // so effects of other modules are skipped.
  bool inTransitions = false;
  for (const std::string& l : log) {
    if (l.find("kpx.kvtransitions.so'...") != std::string::npos) inTransitions = true;
    if (l.rfind("Library loaded", 0) == 0) inTransitions = false;
    const std::string head = "Effect loaded: '";
    if (!inTransitions || l.rfind(head, 0) != 0) continue;
    const std::string name = l.substr(head.size(), l.size() - head.size() - 1);
    bool found = false;
    // The log gives only the Name, so the classes are searched by that and not by Sign.
    for (KLEffectClass* c = KLEffectFirst(); c; c = c->next)
      if (c->Name && name == c->Name && c->declared && c->RenderVideoFunctionRT) found = true;
    EXPECT_TRUE(found) << name;
    ++transitions;
  }
  // Without this the loop would also pass if the module had logged no effect at all.
  EXPECT_GT(transitions, 0);

  // Under the other host name the effects module declares its extra rows.
  HostIdentity other("Kelmora", "EN");
  HostOutput kelmora;
  // A copy at a new path, because LoadPlugin returns 0 for a path it has already loaded and the
  // module would not declare again.
  const fs::path copy = root / "kelmora" / "kpx.kleffects.so";
  fs::create_directories(copy.parent_path());
  fs::copy_file(libraries + "/kpx.kleffects.so", copy);
  ASSERT_EQ(LoadPlugin(copy.c_str()), 1);
  ASSERT_TRUE(KLEffectFind("Copy (KL2)", nullptr));
  EXPECT_TRUE(kelmora.logged("Effect loaded: 'Filters/Copy'"));
  EXPECT_TRUE(kelmora.logged("Effect loaded: 'Compositing/Mix'"));
}

} // namespace
