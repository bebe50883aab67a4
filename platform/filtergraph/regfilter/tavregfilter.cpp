// tavregfilter: registers a filter module in the filter registry, or removes
// it again, by calling the module's "DllRegisterServer" or
// "DllUnregisterServer".
//
//   tavregfilter [-u] [--registry FILE] MODULE
//
// The registry is the layer's file beside the filter modules unless
// --registry names another. The exit status is 0 on success, 1 when the
// module cannot be loaded or lacks the function, 2 when the function fails,
// 3 for a wrong command line.
#include "klcom.h"
#include "klregistry.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
  bool unreg = false;
  std::string registry, module;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-u") {
      unreg = true;
    } else if (a == "--registry" && i + 1 < argc) {
      registry = argv[++i];
    } else if (!a.empty() && a[0] != '-' && module.empty()) {
      module = a;
    } else {
      module.clear();
      break;
    }
  }
  if (module.empty()) {
    std::fprintf(stderr, "usage: tavregfilter [-u] [--registry FILE] MODULE\n");
    return 3;
  }
  if (!registry.empty()) {
    std::error_code ec;
    fg::SetFilterRegistryFile(std::filesystem::absolute(registry, ec).string());
  }
  // The module the user named, by its absolute path: never searched for.
  std::error_code ec;
  const std::string path = std::filesystem::absolute(module, ec).string();
  // Opened as the layer opens every filter module: it stays loaded until the
  // program ends, with the toolkit libraries it brought in.
  fg::ModuleHandle h = ec ? nullptr : fg::OpenFilterFile(path);
  if (!h) {
    const char* why = dlerror();
    std::fprintf(stderr, "tavregfilter: cannot load %s: %s\n", path.c_str(), why ? why : "not a filter module by an absolute path");
    return 1;
  }
  const char* name = unreg ? "DllUnregisterServer" : "DllRegisterServer";
  auto fn = reinterpret_cast<fg::HRESULT (*)()>(dlsym(h, name));
  if (!fn) {
    std::fprintf(stderr, "tavregfilter: %s has no %s\n", path.c_str(), name);
    return 1;
  }
  const fg::HRESULT hr = fn();
  if (fg::failed(hr)) {
    std::fprintf(stderr, "tavregfilter: %s of %s failed (0x%08X)\n", name, path.c_str(), unsigned(hr));
    return 2;
  }
  return 0;
}
