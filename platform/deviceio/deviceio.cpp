// The table of device drivers and the handles opened on them.
#include "kldeviceio.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace dio {

namespace {

// Keeps one list of driver back ends and a map from handles to them, all behind a single mutex.
// The list shares ownership of its drivers while the map holds weak references, so a handle does
// not keep a removed driver alive. Open asks the drivers in the order they were added; later
// exchanges go by handle alone.
struct Table {
  std::mutex lock;
  std::vector<std::shared_ptr<Driver>> drivers;
  std::map<Handle, std::weak_ptr<Driver>> open;
  Handle next = 1;
};

Table& table()
{
  static Table t;
  return t;
}

} // namespace

void AddDriver(const std::shared_ptr<Driver>& driver)
{
  if (!driver) return;
  Table& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  if (std::find(t.drivers.begin(), t.drivers.end(), driver) == t.drivers.end()) t.drivers.push_back(driver);
}

void RemoveDriver(const Driver* driver)
{
  Table& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  std::erase_if(t.drivers, [&](const std::shared_ptr<Driver>& d) { return d.get() == driver; });
}

bool InterfacePath(const std::string& interfaceClass, int member, std::string* path)
{
  if (!path || member < 0) return false;
  Table& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  int seen = 0;
  // Positions run on across the drivers of a class: with two drivers of 2 and 3 members, member 3
  // is the second one's member 1.
  for (const auto& d : t.drivers) {
    if (d->interfaceClass() != interfaceClass) continue;
    const int n = d->memberCount();
    if (member < seen + n) {
      *path = d->devicePath(member - seen);
      return true;
    }
    seen += n;
  }
  return false;
}

Handle Open(const std::string& path)
{
  Table& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  for (const auto& d : t.drivers)
    if (d->open(path)) {
      // Handles count up from 1 and are not reused, so a stale one cannot reach a later device.
      const Handle h = t.next++;
      t.open[h] = d;
      return h;
    }
  return kInvalidHandle;
}

bool Close(Handle handle)
{
  std::shared_ptr<Driver> d;
  {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    const auto it = t.open.find(handle);
    if (it == t.open.end()) return false;
    d = it->second.lock();
    t.open.erase(it);
  }
  // Called with the lock released, so the driver may use this table from close().
  if (d) d->close();
  return true;
}

int OpenHandles()
{
  Table& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  return int(t.open.size());
}

bool Control(Handle handle, uint32_t code, const void* in, size_t inSize, void* out, size_t outSize,
             size_t* returned)
{
  if (returned) *returned = 0;
  std::shared_ptr<Driver> d;
  {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    const auto it = t.open.find(handle);
    if (it == t.open.end()) return false;
    // This shared pointer keeps the driver alive through the exchange, even if it is removed
    // meanwhile.
    d = it->second.lock();
  }
  if (!d) return false;
  if ((inSize && !in) || (outSize && !out)) return false;
  size_t n = 0;
  const bool ok = d->control(code, in, inSize, out, outSize, &n);
  if (returned) *returned = ok ? n : 0;
  return ok;
}

} // namespace dio
