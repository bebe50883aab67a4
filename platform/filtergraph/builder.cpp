// The capture graph builder's searches: pins by direction, category and type,
// and interfaces on a filter, its pins and its neighbours.
#include "klcom.h"
#include "kltvtuner.h"

#include <set>

namespace fg {

namespace {

// Walks a filter graph to find a pin or an interface for the caller. FindPin filters the pins of
// one filter through pinMatches and returns the match at the given index. FindInterface asks the
// filter, then its pins, then the connected filters ring by ring, and stops at the first object
// that has the interface. Category and type are optional limits: a null pointer or a null GUID
// means no limit. A connected pin is judged by the type of its connection, an open one by the
// types it lists.
bool pinMatches(Pin* p, PinDirection dir, const Guid* category, const Guid* type, bool unconnected)
{
  if (!p || p->QueryDirection() != dir) return false;
  if (category && !category->isNull() && !(p->Category() == *category)) return false;
  if (unconnected && p->ConnectedTo()) return false;
  if (!type || type->isNull()) return true;
  MediaType mt;
  if (p->ConnectedTo() && succeeded(p->ConnectionMediaType(&mt))) return mt.majortype == *type;
  for (const MediaType& offered : p->EnumMediaTypes())
    if (offered.majortype == *type) return true;
  return false;
}

// Passes the pin's own direction, so that test holds and category and type decide. The pin must
// not be null, as it is used before pinMatches can check.
bool pinFits(Pin* p, const Guid* category, const Guid* type)
{
  return pinMatches(p, p->QueryDirection(), category, type, false);
}

} // namespace

HRESULT CaptureGraphBuilder::FindPin(Unknown* source, PinDirection dir, const Guid* category, const Guid* type,
                                     bool unconnected, int index, Pin** out)
{
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!source) return E_POINTER;
  // A pin given as the source can match only itself, so just index 0 makes sense.
  if (auto* pin = dynamic_cast<Pin*>(source)) {
    if (index != 0 || !pinMatches(pin, dir, category, type, unconnected)) return E_FAIL;
    pin->AddRef();
    *out = pin;
    return S_OK;
  }
  auto* filter = dynamic_cast<Filter*>(source);
  if (!filter) return E_NOINTERFACE;
  int seen = 0;
  for (int i = 0; i < filter->GetPinCount(); ++i) {
    Pin* p = filter->GetPin(i);
    if (!pinMatches(p, dir, category, type, unconnected)) continue;
    // Counts matching pins, not pin numbers: if pins 0 and 2 match, index 1 gives pin 2.
    if (seen++ == index) {
      p->AddRef();
      *out = p;
      return S_OK;
    }
  }
  return E_FAIL;
}

HRESULT CaptureGraphBuilder::FindInterface(const Guid* category, const Guid* type, Filter* filter, const Guid& iid,
                                           void** out)
{
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!filter) return E_POINTER;
  // One side only: the filter, its pins of that side, the filters that way.
  const bool upOnly = category && *category == LOOK_UPSTREAM_ONLY;
  const bool downOnly = category && *category == LOOK_DOWNSTREAM_ONLY;
  // These two values choose a direction and name no pin category; left in place, they would be
  // compared with the pins' categories.
  if (upOnly || downOnly) category = nullptr;
  const bool anyPin = !category || category->isNull();
  // With a real category the question is about particular pins, so the filter itself isn't asked.
  if (anyPin && succeeded(filter->QueryInterface(iid, out))) return S_OK;
  for (int i = 0; i < filter->GetPinCount(); ++i) {
    Pin* p = filter->GetPin(i);
    if (!p || (upOnly && p->QueryDirection() != PinDirection::Input) ||
        (downOnly && p->QueryDirection() != PinDirection::Output))
      continue;
    if (pinFits(p, category, type) && succeeded(p->QueryInterface(iid, out))) return S_OK;
  }
  // Then the neighbours: upstream through the input pins, downstream through
  // the output pins (of that category when one is given), nearest first.
  for (PinDirection dir : {PinDirection::Input, PinDirection::Output}) {
    if ((upOnly && dir == PinDirection::Output) || (downOnly && dir == PinDirection::Input)) continue;
    // Filters already visited, with the start included, so branches that join again or form a loop
    // are not walked twice. The set starts anew for each direction.
    std::set<Filter*> seen{filter};
    std::vector<Filter*> front{filter};
    for (int depth = 0; depth < 64 && !front.empty(); ++depth) {
      std::vector<Filter*> next;
      for (Filter* f : front)
        for (int i = 0; i < f->GetPinCount(); ++i) {
          Pin* p = f->GetPin(i);
          if (!p || p->QueryDirection() != dir || !p->ConnectedTo()) continue;
          // The limits apply to the start filter's outputs and choose the branch; beyond that,
          // connections in this direction are followed without them.
          if (f == filter && dir == PinDirection::Output && !pinFits(p, category, type)) continue;
          Pin* other = p->ConnectedTo();
          // The neighbour's pin is asked before its filter.
          if (succeeded(other->QueryInterface(iid, out))) return S_OK;
          Filter* g = other->GetFilter();
          if (g && seen.insert(g).second) {
            if (succeeded(g->QueryInterface(iid, out))) return S_OK;
            next.push_back(g);
          }
        }
      front = std::move(next);
    }
  }
  return E_NOINTERFACE;
}

} // namespace fg
