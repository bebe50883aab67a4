#pragma once
// The layer's device watcher: announces that a capture device arrived or
// went away, so that windows listing devices can list them again. It is fed
// by the system's device monitor (udev's video4linux and sound subsystems,
// read by the client through the monitor's descriptor, usually with a
// socket notifier in its GUI thread) and by the simulated devices being
// plugged in (AddSimulatedDevice) or removed (ClearSimulatedDevices). A
// machine without udev, or without its events, announces nothing.
#include <functional>
#include <memory>
#include <string>

namespace fg {

enum class DeviceChange { Arrival, Removal };

// Called for every change, from the thread that announces it (the monitor's
// reader or the one that plugs a simulated device). A callback must not
// watch or unwatch; it usually queues a call to its own thread.
using DeviceWatchCallback = std::function<void(DeviceChange)>;
// Returns an id for UnwatchDevices. Once UnwatchDevices returns, the
// callback is not running and is not called again.
int WatchDevices(DeviceWatchCallback callback);
void UnwatchDevices(int id);
void AnnounceDeviceChange(DeviceChange change);

// A source of the system's device events.
class DeviceMonitor {
public:
  virtual ~DeviceMonitor() = default;
  // Readable while events wait.
  virtual int fd() const = 0;
  // The next waiting event; false when none waits.
  virtual bool next(std::string* subsystem, std::string* action) = 0;
};

// The system's monitor of capture devices (udev: video4linux and sound), or
// the one a test installed; null when there is none.
std::unique_ptr<DeviceMonitor> OpenDeviceMonitor();
// For tests: what OpenDeviceMonitor makes from now on (null: udev again).
void SetDeviceMonitorFactory(std::function<std::unique_ptr<DeviceMonitor>()> factory);
// Reads every waiting event and announces one change per video4linux or
// sound device added or removed (other subsystems and actions are passed
// over). Returns the number announced.
int ReadDeviceMonitor(DeviceMonitor& monitor);

} // namespace fg
