#pragma once
// The routes through the crossbars in front of a capture filter's analog
// video input: one route for each physical video input that some chain of
// crossbars can bring to that pin, and the routing of a chosen route.
#include "kvref.h"

#include "klanalog.h"

#include <vector>

namespace kv {

// One crossbar on a route. Depth 0 is the crossbar next to the capture filter.
struct KVCrossbarLevel {
  long videoIn = -1, videoOut = -1;
  long relatedIn = -1, relatedOut = -1; // the audio pins that go with them, -1: none
  KVRef<fg::IAMCrossbar> crossbar;
  long inType = 0, outType = 0; // physical connector types
  int depth = 0;
};

// A route, from the crossbar farthest upstream down to depth 0.
using KVCrossbarRoute = std::vector<KVCrossbarLevel>;

class KVCrossbar {
public:
  // Routes kept at most.
  static constexpr int kMaxRoutes = 20;

  explicit KVCrossbar(fg::IPin* analogVideoIn);
  // A crossbar that stands on its own, fed by no pin (a maker's board offers
  // its crossbar so): each video input it can route to one of its video
  // outputs is a route of that one crossbar.
  explicit KVCrossbar(KVRef<fg::IBaseFilter> standalone);
  KVCrossbar(const KVCrossbar&) = delete;
  KVCrossbar& operator=(const KVCrossbar&) = delete;

  // Walks the crossbars upstream of the pin, or lists the routes of the
  // crossbar that stands on its own. E_FAIL when no crossbar feeds the pin
  // or no video input reaches it.
  fg::HRESULT buildRoutingList();
  const std::vector<KVCrossbarRoute>& routes() const { return m_routes; }
  // The physical type a route reports: its first level's input type.
  long routeType(int n) const;

  // Routes every level of route n and the audio pins that go with it; route n
  // becomes the current input. E_INVALIDARG outside the list, E_FAIL when a
  // crossbar refuses.
  fg::HRESULT route(int n);
  int currentInput() const { return m_current; }

private:
  void walk(fg::IPin* from, int depth, std::vector<KVCrossbarLevel>* chain);

  KVRef<fg::IPin> m_pin;
  KVRef<fg::IBaseFilter> m_standalone;
  std::vector<KVCrossbarRoute> m_routes;
  int m_current = 0;
};

// The name of a physical connector type ("Video Composite", ...; "Unknown"
// for a type outside the table).
const char* KVPhysicalConnectorName(long type);

} // namespace kv
