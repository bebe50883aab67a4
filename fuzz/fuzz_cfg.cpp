// Configuration file reader on arbitrary text, then the writer: whatever the
// reader made must write out, read back and write out again to the same text.
#include "core/klcfg.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string g_dir;

void removeDir()
{
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

std::string slurp(const std::string& path)
{
  std::string s;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
  }
  return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static KLCfgNode** first = KLCfgNew();
  static KLCfgNode** second = KLCfgNew();
  if (g_dir.empty()) {
    char tmpl[] = "/tmp/fuzz_cfg-XXXXXX";
    if (!mkdtemp(tmpl)) return 0;
    g_dir = tmpl;
    std::atexit(removeDir);
    std::filesystem::create_directory(g_dir + "/1");
    std::filesystem::create_directory(g_dir + "/2");
  }
  // One file name: the header line holds it.
  const std::string a = g_dir + "/1/.tavapp", b = g_dir + "/2/.tavapp";

  KLCfgReadText(first, reinterpret_cast<const char*>(data), size);
  char text[64];
  KLCfgGet(first, nullptr, "Width", KL_CFG_INT, text, sizeof text);
  KLCfgGet(first, "", "t", KL_CFG_TEXT, text, sizeof text);
  if (KLCfgWrite(first, a.c_str()) && KLCfgRead(second, a.c_str()) && KLCfgWrite(second, b.c_str())) {
    if (slurp(a) != slurp(b)) abort();
  }
  KLCfgClear(first);
  KLCfgClear(second);
  return 0;
}
