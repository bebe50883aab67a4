/*
 * Keeps a process-wide set of callbacks and tells them when a video or sound device arrives or
 * goes. A monitor, by default one on udev, is opened here and passed to ReadDeviceMonitor, which
 * drains its waiting events and runs the callbacks on the calling thread. Adding or removing a
 * watcher also brings the IEEE 1394 bus watch into line. One recursive lock guards the callbacks,
 * the id counter and the monitor factory.
 */
#include "kldevicewatch.h"

#include "kl1394bus.h"

#include <libudev.h>

#include <map>
#include <mutex>

namespace fg {

namespace {

struct Watchers {
  std::recursive_mutex lock; // held while callbacks run
  std::map<int, DeviceWatchCallback> callbacks;
  // The last id given out; it is raised before use, so ids start at 1 and a removed watcher's id
  // does not come round again.
  int next = 0;
  std::function<std::unique_ptr<DeviceMonitor>()> factory;
};

Watchers& watchers()
{
  static Watchers w;
  return w;
}

class UdevMonitor : public DeviceMonitor {
public:
  // Takes over the caller's references to both objects; the destructor releases them.
  UdevMonitor(udev* u, udev_monitor* m) : m_udev(u), m_monitor(m) {}
  ~UdevMonitor() override
  {
    udev_monitor_unref(m_monitor);
    udev_unref(m_udev);
  }
  int fd() const override { return udev_monitor_get_fd(m_monitor); }
  bool next(std::string* subsystem, std::string* action) override
  {
    udev_device* d = udev_monitor_receive_device(m_monitor);
    if (!d) return false;
    const char* s = udev_device_get_subsystem(d);
    const char* a = udev_device_get_action(d);
    *subsystem = s ? s : "";
    *action = a ? a : "";
    // The subsystem and action strings belong to the device, so they are copied out before its
    // reference goes.
    udev_device_unref(d);
    return true;
  }

private:
  udev* m_udev;
  udev_monitor* m_monitor;
};

std::unique_ptr<DeviceMonitor> openUdev()
{
  udev* u = udev_new();
  if (!u) return nullptr;
  udev_monitor* m = udev_monitor_new_from_netlink(u, "udev");
  if (!m) {
    udev_unref(u);
    return nullptr;
  }
  // The matches add up, so either subsystem passes; they are set before receiving starts so that
  // no other events queue up first.
  if (udev_monitor_filter_add_match_subsystem_devtype(m, "video4linux", nullptr) < 0 ||
      udev_monitor_filter_add_match_subsystem_devtype(m, "sound", nullptr) < 0 ||
      udev_monitor_enable_receiving(m) < 0 || udev_monitor_get_fd(m) < 0) {
    udev_monitor_unref(m);
    udev_unref(u);
    return nullptr;
  }
  return std::make_unique<UdevMonitor>(u, m);
}

} // namespace

// The IEEE 1394 bus is watched while anyone watches devices. The switch
// runs outside the watchers' lock (a reset being announced holds that lock
// on the bus's thread, which switching off waits for) and under a lock of
// its own, so that the last switch follows the last change of watchers.
static void syncBusWatch()
{
  static std::mutex switching;
  std::lock_guard<std::mutex> s(switching);
  bool wanted = false;
  {
    Watchers& w = watchers();
    std::lock_guard<std::recursive_mutex> g(w.lock);
    wanted = !w.callbacks.empty();
  }
  ieee1394::WatchBusResets(wanted);
}

int WatchDevices(DeviceWatchCallback callback)
{
  Watchers& w = watchers();
  int id = 0;
  {
    std::lock_guard<std::recursive_mutex> g(w.lock);
    id = ++w.next;
    w.callbacks[id] = std::move(callback);
  }
  syncBusWatch();
  return id;
}

void UnwatchDevices(int id)
{
  Watchers& w = watchers();
  {
    std::lock_guard<std::recursive_mutex> g(w.lock);
    // Erasing waits for an announcement running on another thread; an unknown id changes nothing.
    w.callbacks.erase(id);
  }
  syncBusWatch();
}

void AnnounceDeviceChange(DeviceChange change)
{
  Watchers& w = watchers();
  std::lock_guard<std::recursive_mutex> g(w.lock);
  for (auto& [id, callback] : w.callbacks)
    if (callback) callback(change);
}

std::unique_ptr<DeviceMonitor> OpenDeviceMonitor()
{
  std::function<std::unique_ptr<DeviceMonitor>()> factory;
  {
    Watchers& w = watchers();
    std::lock_guard<std::recursive_mutex> g(w.lock);
    // Copied so that the factory runs without the lock held.
    factory = w.factory;
  }
  return factory ? factory() : openUdev();
}

void SetDeviceMonitorFactory(std::function<std::unique_ptr<DeviceMonitor>()> factory)
{
  Watchers& w = watchers();
  std::lock_guard<std::recursive_mutex> g(w.lock);
  w.factory = std::move(factory);
}

// Returns the events announced, not the callbacks run: a video4linux add, a sound change and a
// sound remove give 2.
int ReadDeviceMonitor(DeviceMonitor& monitor)
{
  int announced = 0;
  std::string subsystem, action;
  while (monitor.next(&subsystem, &action)) {
    // Checked here too, as a factory's monitor need not filter by subsystem.
    if (subsystem != "video4linux" && subsystem != "sound") continue;
    if (action == "add") AnnounceDeviceChange(DeviceChange::Arrival);
    else if (action == "remove") AnnounceDeviceChange(DeviceChange::Removal);
    else continue;
    ++announced;
  }
  return announced;
}

} // namespace fg
