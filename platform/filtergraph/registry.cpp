// The filter registry file, the filter mapper that writes it, and objects
// made from the classes it names.
#include "internal.h"
#include "klconverters.h"
#include "klregistry.h"
#include "klsafefile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace fg {

const Guid CLSID_LegacyAmFilterCategory = {0x083863F1, 0x70DE, 0x11D0, {0xBD, 0x40, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};

namespace {

constexpr const char* kHeader = "Tavrin filter registry 1";

// The trailing %c catches text after the brace: the eleven hex fields alone give a count of 11,
// and one more character makes it 12. *g is written only on success.
bool parseGuid(const std::string& s, Guid* g)
{
  // %x stores an unsigned int, so the short fields are read wide and narrowed below; the widths in
  // the format keep them in range.
  unsigned d1, d2, d3, b[8];
  char end = 0;
  if (s.size() != 38 ||
      std::sscanf(s.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%c", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                  &b[4], &b[5], &b[6], &b[7], &end) != 11)
    return false;
  g->d1 = d1;
  g->d2 = uint16_t(d2);
  g->d3 = uint16_t(d3);
  for (int i = 0; i < 8; ++i) g->d4[i] = uint8_t(b[i]);
  return true;
}

// Keeps empty fields, so n tabs give n + 1 strings: "a", tab, tab, "b" gives "a", "" and "b". Even
// an empty line gives one string, which is why the parser may read f[0] unchecked.
std::vector<std::string> fields(const std::string& line)
{
  std::vector<std::string> f;
  size_t at = 0;
  for (;;) {
    const size_t tab = line.find('\t', at);
    f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return f;
    at = tab + 1;
  }
}

// The file has one record a line, tabs between fields and no escapes, so a text with one of these
// characters would be read back as other fields or records.
bool storable(const std::string& s) { return s.find_first_of("\t\r\n") == std::string::npos; }

bool storable(const RegisteredFilter& f)
{
  if (!storable(f.instance) || !storable(f.name)) return false;
  for (const RegFilterPin& p : f.data.pins)
    if (!storable(p.name) || !storable(p.connectsToPin)) return false;
  return true;
}

std::mutex& fileLock()
{
  static std::mutex m;
  return m;
}
// One change at a time in this process; flock keeps other processes out.
std::mutex& changeLock()
{
  static std::mutex m;
  return m;
}
// Read and written under fileLock(). Empty means that no override is set.
std::string& fileOverride()
{
  static std::string s;
  return s;
}

// A file that cannot be opened gives an empty text, which parses as an empty registry; the first
// registration starts from that.
std::string readText(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Changes the file under a lock that other processes (two modules
// registered at once by the build) honour too.
HRESULT changeRegistry(const std::function<HRESULT(FilterRegistry&)>& change)
{
  const std::string path = FilterRegistryFile();
  if (path.empty()) return E_FAIL;
  std::lock_guard<std::mutex> g(changeLock());
  const int lockFd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd < 0) return E_FAIL;
  if (::flock(lockFd, LOCK_EX) != 0) {
    ::close(lockFd);
    return E_FAIL;
  }
  // Read inside the lock, so the change builds on what the last writer left; read earlier, an
  // entry added by another process meanwhile would be lost. The whole file is then written from
  // this object, so lines the parser passed over do not come back.
  FilterRegistry reg = ParseFilterRegistry(readText(path));
  HRESULT hr = change(reg);
  // A change that fails leaves the file as it was, as when UnregisterFilter finds no entry.
  if (succeeded(hr)) {
    const std::string text = FormatFilterRegistry(reg);
    KLSafeFile f(path.c_str());
    if (!f.file() || std::fwrite(text.data(), 1, text.size(), f.file()) != text.size() || f.commit() != 1)
      hr = E_FAIL;
  }
  ::flock(lockFd, LOCK_UN);
  ::close(lockFd);
  return hr;
}

// Holds no state: each call reads, changes and writes the file through changeRegistry(), so one on
// the stack serves as well as a shared one.
class Mapper : public IFilterMapper2 {
public:
  HRESULT RegisterFilter(const Guid& clsid, const std::string& name, void** moniker, const Guid* category,
                         const std::string* instance, const RegFilter2& data) override
  {
    if (moniker) return E_INVALIDARG;
    // A null category or instance takes a default, the instance being the class id's text.
    // UnregisterFilter fills in the same defaults, so what was registered with nulls is found
    // again with nulls.
    RegisteredFilter f{category ? *category : CLSID_LegacyAmFilterCategory,
                       instance ? *instance : GuidText(clsid), clsid, name, data};
    if (f.instance.empty() || !storable(f)) return E_INVALIDARG;
    return changeRegistry([&](FilterRegistry& reg) {
      auto& list = reg.filters;
      // Category and instance together are the key: registering the same pair again replaces the
      // entry, even one of another class, and puts it at the end.
      std::erase_if(list, [&](const RegisteredFilter& e) {
        return e.category == f.category && e.instance == f.instance;
      });
      list.push_back(f);
      return S_OK;
    });
  }
  HRESULT UnregisterFilter(const Guid* category, const std::string* instance, const Guid& clsid) override
  {
    const Guid cat = category ? *category : CLSID_LegacyAmFilterCategory;
    const std::string name = instance ? *instance : GuidText(clsid);
    return changeRegistry([&](FilterRegistry& reg) {
      // Unlike in registration the class must match too, so an entry that another class has since
      // taken over under the same key stays.
      const size_t n = std::erase_if(reg.filters, [&](const RegisteredFilter& e) {
        return e.category == cat && e.instance == name && e.clsid == clsid;
      });
      return n ? S_OK : VFW_E_NOT_FOUND;
    });
  }

protected:
  void* GetInterface(const Guid& iid) override
  {
    if (iid == IID_IFilterMapper2) return static_cast<IFilterMapper2*>(this);
    return Unknown::GetInterface(iid);
  }
};

// Modules loaded for registered classes stay loaded for the process: the
// objects they made may live anywhere.
std::mutex& moduleLock()
{
  static std::mutex m;
  return m;
}
// Keyed by the file name without folder and extension, and used under moduleLock(). Entries are
// not removed.
std::map<std::string, ModuleHandle>& modules()
{
  static std::map<std::string, ModuleHandle> m;
  return m;
}

} // namespace

// --- the file's text ----------------------------------------------------------------------

FilterRegistry ParseFilterRegistry(const std::string& text)
{
  FilterRegistry reg;
  std::istringstream in(text);
  std::string line;
  // The last filter and pin read, to which the pin and type lines that follow belong. They point
  // into vectors that may move their elements when they grow, so each is set anew right after a
  // push_back.
  RegisteredFilter* filter = nullptr;
  RegFilterPin* pin = nullptr;
  bool first = true;
  while (std::getline(in, line)) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      first = false;
      // Another first line gives an empty registry: nothing after it is read.
      if (line != kHeader) return reg;
      continue;
    }
    const std::vector<std::string> f = fields(line);
    Guid a, b;
    if (f[0] == "class" && f.size() == 5 && parseGuid(f[1], &a)) {
      reg.classes.push_back({a, f[2], f[3], f[4]});
    } else if (f[0] == "filter" && f.size() == 6 && parseGuid(f[1], &a) && parseGuid(f[3], &b)) {
      RegisteredFilter r{a, f[2], b, f[4], {}};
      char* end = nullptr;
      r.data.merit = uint32_t(std::strtoul(f[5].c_str(), &end, 16));
      if (f[5].empty() || *end) continue;
      reg.filters.push_back(std::move(r));
      filter = &reg.filters.back();
      pin = nullptr;
    } else if (f[0] == "pin" && f.size() == 5 && filter && (f[2] == "in" || f[2] == "out") && f[3].size() == 3 &&
               f[3].find_first_not_of("01") == std::string::npos) {
      // The three digits are rendered, zero and many in that order: "010" sets zero alone.
      RegFilterPin p;
      p.name = f[1];
      p.output = f[2] == "out";
      p.rendered = f[3][0] == '1';
      p.zero = f[3][1] == '1';
      p.many = f[3][2] == '1';
      p.connectsToPin = f[4];
      filter->data.pins.push_back(std::move(p));
      pin = &filter->data.pins.back();
    } else if (f[0] == "type" && f.size() == 3 && pin && parseGuid(f[1], &a) && parseGuid(f[2], &b)) {
      pin->types.push_back({a, b});
    } else {
      // A line out of place or damaged: what follows belongs to nothing.
      if (f[0] == "filter") filter = nullptr;
      // A damaged pin line must clear the pin, or its type lines would join the pin before it. A
      // damaged type line clears nothing, so the next type still finds its pin.
      if (f[0] == "filter" || f[0] == "pin") pin = nullptr;
    }
  }
  return reg;
}

// The counterpart of ParseFilterRegistry(): field order and count must agree in both. Texts go in
// as they are, so callers check them with storable() first.
std::string FormatFilterRegistry(const FilterRegistry& reg)
{
  std::string s = std::string(kHeader) + "\n";
  for (const RegisteredClass& c : reg.classes)
    s += "class\t" + GuidText(c.clsid) + "\t" + c.name + "\t" + c.module + "\t" + c.threading + "\n";
  for (const RegisteredFilter& f : reg.filters) {
    char merit[16];
    std::snprintf(merit, sizeof merit, "%08X", unsigned(f.data.merit));
    s += "filter\t" + GuidText(f.category) + "\t" + f.instance + "\t" + GuidText(f.clsid) + "\t" + f.name + "\t" +
         merit + "\n";
    // Pins follow their filter and types their pin, since their place in the file is all that ties
    // them together.
    for (const RegFilterPin& p : f.data.pins) {
      s += "pin\t" + p.name + "\t" + (p.output ? "out" : "in") + "\t" + (p.rendered ? "1" : "0") +
           (p.zero ? "1" : "0") + (p.many ? "1" : "0") + "\t" + p.connectsToPin + "\n";
      for (const RegPinType& t : p.types) s += "type\t" + GuidText(t.major) + "\t" + GuidText(t.minor) + "\n";
    }
  }
  return s;
}

// --- the file -----------------------------------------------------------------------------

std::string FilterRegistryFile()
{
  {
    // The path set by SetFilterRegistryFile() comes first, then the environment, then the host's
    // folder. An empty result means there is no registry, and changeRegistry() then fails.
    std::lock_guard<std::mutex> g(fileLock());
    if (!fileOverride().empty()) return fileOverride();
  }
  // A process can be pointed at another file, as the tests are.
  if (const char* env = std::getenv("TAV_FILTER_REGISTRY"); env && env[0] == '/') return env;
  const std::string host = hostDir();
  return host.empty() ? std::string() : host + "/filters/filters.reg";
}

// An empty path takes the override away again.
void SetFilterRegistryFile(const std::string& path)
{
  std::lock_guard<std::mutex> g(fileLock());
  fileOverride() = path;
}

FilterRegistry ReadFilterRegistry()
{
  const std::string path = FilterRegistryFile();
  return path.empty() ? FilterRegistry{} : ParseFilterRegistry(readText(path));
}

std::vector<RegisteredFilter> MapperFilters()
{
  std::vector<RegisteredFilter> list = ReadFilterRegistry().filters;
  for (RegisteredFilter& f : SystemFilterEntries()) list.push_back(std::move(f));
  return list;
}

HRESULT RegisterServerClass(const RegisteredClass& c)
{
  // An empty module is refused because CreateRegisteredObject() takes it to mean that the class is
  // not registered.
  if (!storable(c.name) || !storable(c.module) || !storable(c.threading) || c.module.empty()) return E_INVALIDARG;
  return changeRegistry([&](FilterRegistry& reg) {
    std::erase_if(reg.classes, [&](const RegisteredClass& e) { return e.clsid == c.clsid; });
    reg.classes.push_back(c);
    return S_OK;
  });
}

// Succeeds even if the class was not there, so removing a module twice is no error.
HRESULT UnregisterServerClass(const Guid& clsid)
{
  return changeRegistry([&](FilterRegistry& reg) {
    std::erase_if(reg.classes, [&](const RegisteredClass& e) { return e.clsid == clsid; });
    return S_OK;
  });
}

std::shared_ptr<Unknown> makeFilterMapper() { return std::make_shared<Mapper>(); }

// --- objects of registered classes ------------------------------------------------------

HRESULT CreateRegisteredObject(const Guid& clsid, const Guid& iid, void** out)
{
  if (!out) return E_POINTER;
  *out = nullptr;
  // There is no early exit from the loop: if a file lists a class twice, the last entry counts.
  std::string module;
  for (const RegisteredClass& c : ReadFilterRegistry().classes)
    if (c.clsid == clsid) module = c.module;
  if (module.empty()) return REGDB_E_CLASSNOTREG;
  // Only a module of the filter folder runs, whatever path the file names.
  const std::string host = hostDir();
  std::error_code ec;
  const std::filesystem::path named(module);
  if (host.empty() || !named.is_absolute() || named.extension() != ".so") return REGDB_E_CLASSNOTREG;
  // Both folders are resolved before they are compared, so links and ".." in the named path do not
  // matter: "filters/../filters" still matches.
  const auto folder = std::filesystem::weakly_canonical(named.parent_path(), ec);
  if (ec || folder != std::filesystem::weakly_canonical(host + "/filters", ec) || ec) return REGDB_E_CLASSNOTREG;
  // Only the stem goes on to the loader: "abc.so" gives "abc".
  const std::string base = named.stem().string();
  ModuleHandle h = nullptr;
  {
    // Held through the load, so two threads that want the same module load it once. A failed load
    // is not kept, and the next call tries again.
    std::lock_guard<std::mutex> g(moduleLock());
    auto& m = modules();
    if (auto it = m.find(base); it != m.end()) {
      h = it->second;
    } else {
      h = LoadFilterModule(base);
      if (h) m[base] = h;
    }
  }
  FilterFileEntry entry = FilterModuleEntry(h);
  if (!entry) return REGDB_E_CLASSNOTREG;
  void* p = nullptr;
  HRESULT hr = entry(&clsid, &IID_IClassFactory, &p);
  if (failed(hr)) return hr;
  auto* factory = static_cast<IClassFactory*>(p);
  hr = factory->CreateInstance(nullptr, iid, out);
  // The factory serves for one object, so its reference is dropped whether or not CreateInstance
  // succeeded.
  factory->Release();
  return hr;
}

// --- a module's registration ------------------------------------------------------------

std::string ModulePathOf(const void* address)
{
  // dladdr finds the loaded file that contains the address, so a module can pass an address of its
  // own to learn its path. Failure gives an empty string, which RegisterServerClass() refuses.
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname) return std::string();
  std::error_code ec;
  const auto p = std::filesystem::canonical(info.dli_fname, ec);
  return ec ? std::string() : p.string();
}

HRESULT RegisterClassTable(const FactoryTemplate* table, size_t count, const std::string& modulePath, bool reg)
{
  if (!table) return E_POINTER;
  Mapper mapper;
  // Stops at the first failure; the rows done before it stay done.
  for (size_t i = 0; i < count; ++i) {
    const FactoryTemplate& t = table[i];
    HRESULT hr;
    if (reg) {
      // The class goes in first, so a filter is listed only once its class is. A row without setup
      // gets a class entry alone.
      hr = RegisterServerClass({t.clsid, t.name, modulePath, "Both"});
      if (succeeded(hr) && t.setup) hr = mapper.RegisterFilter(t.clsid, t.name, nullptr, nullptr, nullptr, *t.setup);
    } else {
      hr = UnregisterServerClass(t.clsid);
      // A filter that was not there is no failure of its removal.
      if (succeeded(hr) && t.setup) {
        const HRESULT f = mapper.UnregisterFilter(nullptr, nullptr, t.clsid);
        if (failed(f) && f != VFW_E_NOT_FOUND) hr = f;
      }
    }
    if (failed(hr)) return hr;
  }
  return S_OK;
}

} // namespace fg
