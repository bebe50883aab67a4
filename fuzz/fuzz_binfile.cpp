// Bin files on arbitrary bytes: the reader adds what it can to a bin tab's
// tree, then the tree is written back (size pass and write) as it would be
// when the bin is collapsed.
#include "browser/klclipboard_gui.h"
#include "core/klproject.h"

#include <QApplication>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

QApplication* app()
{
  static QApplication* a = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "fuzz_binfile";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return a;
}

} // namespace

// The application object lives for the whole run; what the toolkit and the
// system's font libraries keep for it is theirs, not the reader's.
extern "C" const char* __lsan_default_suppressions()
{
  return "leak:libQt6Gui.so\nleak:libQt6Core.so\nleak:libfontconfig.so\nleak:libfreetype.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  app();
  FILE* f = tmpfile();
  if (!f) return 0;
  if (size) fwrite(data, 1, size, f);
  rewind(f);
  KLProject* project = KLProjectNew();
  {
    // The default bin file is one no seed names; bins that name other files
    // find none there.
    KLClipBoard tab(project, QStringLiteral("/nonexistent/tavapp.kvcb"));
    tab.readBin(f, nullptr);
    FILE* out = tmpfile();
    if (out) {
      tab.writeBin(nullptr, nullptr);
      tab.writeBin(out, nullptr);
      fclose(out);
    }
  }
  KLProjectFree(project);
  fclose(f);
  return 0;
}
