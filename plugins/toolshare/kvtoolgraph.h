#pragma once
// What both DV tool windows keep of the device-graph library: the graph
// factory, the device list's row-to-name map, and the class and subclass of
// the chosen device, with the calls on them that both windows' facades make
// alike. Every call does nothing without a factory and keeps each failure of
// the library inside; a call that caught one returns false, so that the
// window's facade writes its own trace line.

#include <QMap>
#include <QString>

#include <cstdint>

class KVGraphFactory;
class KVWDMCaptureDeviceInfoList;

class KVToolGraph {
public:
  KVToolGraph() = default;
  KVToolGraph(const KVToolGraph&) = delete;
  KVToolGraph& operator=(const KVToolGraph&) = delete;
  // Frees the map; the factory is the window's to dispose of first.
  ~KVToolGraph();

  // A factory when there is none; none when it cannot be made.
  void create();
  void dispose();
  // Lists the devices of the masks anew and takes the factory's row-to-name
  // map in place of the old one.
  bool resetDeviceInfoList(long classMask, long subclassMask);
  // The factory's list, not the caller's.
  KVWDMCaptureDeviceInfoList* deviceInfoList() const;
  // The class and subclass of the listed device of that display name; both
  // 0 when none is listed.
  bool updateFromDeviceInfo(const QString& deviceName);
  // Stops the graph, then tears down the path and the graph; each step runs
  // even when the one before it failed.
  void teardownPath();
  void preview();
  void noPreview();
  void setGraphState(long state);
  // Leaves the value alone without a factory.
  void graphState(long& state);
  void setCamState(long command, long argument);

  KVGraphFactory* factory = nullptr;
  QMap<int, QString>* names = nullptr;
  int32_t deviceClass = 0;
  int32_t deviceSubclass = 0;
};
