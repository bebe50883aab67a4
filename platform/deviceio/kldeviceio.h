#pragma once
// Device I/O: the drivers of devices that are reached by their own control
// codes rather than through a filter. A driver names the device-interface
// class it serves (a class id in text form, "{XXXXXXXX-...}", upper-case);
// its members are listed by position, each with a device path, which is
// opened for an exchange of control codes with an input and an output
// buffer. Back ends enter themselves here (today only simulated devices);
// on a machine in normal use the list is empty and every lookup fails.
//
// One table per process: a shared library, so that the filter-graph layer
// and the device-graph library meet the same drivers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace dio {

using Handle = intptr_t;
constexpr Handle kInvalidHandle = -1;

// A driver back end. Calls come from the thread that exchanges a control;
// the driver guards its own state.
class Driver {
public:
  virtual ~Driver() = default;
  // The device-interface class it serves and how many present members it has.
  virtual std::string interfaceClass() const = 0;
  virtual int memberCount() const = 0;
  // The device path of a member.
  virtual std::string devicePath(int member) const = 0;
  // Whether it opens that path (the path is one of its own).
  virtual bool open(const std::string& path) = 0;
  virtual void close() = 0;
  // One control: in/inSize the input buffer, out/outSize the output buffer.
  // True with *returned bytes written to out, false when the driver refuses.
  virtual bool control(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize,
                       size_t* returned) = 0;
};

// Enters a back end; RemoveDriver takes it out again (handles open on it
// then fail every call).
void AddDriver(const std::shared_ptr<Driver>& driver);
void RemoveDriver(const Driver* driver);

// The device path of member `member` of a device-interface class among the
// present devices; false (and *path untouched) when there is none.
bool InterfacePath(const std::string& interfaceClass, int member, std::string* path);
// kInvalidHandle when no driver opens the path.
Handle Open(const std::string& path);
// False for a handle that is not open.
bool Close(Handle handle);
// How many handles are open (for checks that a path closed its own).
int OpenHandles();
// One control exchange; false for a handle that is not open, a driver that
// is gone or a control the driver refuses. *returned may be null.
bool Control(Handle handle, uint32_t code, const void* in, size_t inSize, void* out, size_t outSize,
             size_t* returned = nullptr);

} // namespace dio
