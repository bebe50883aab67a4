// The crossbar routes in front of an analog video input.
#include "kvcrossbar.h"

using namespace fg;

namespace kv {

namespace {

// The n-th pin of that direction on the filter (not counted).
Pin* nthPin(Filter* f, PinDirection dir, long n)
{
  long seen = 0;
  for (int i = 0; i < f->GetPinCount(); ++i) {
    Pin* p = f->GetPin(i);
    if (p && p->QueryDirection() == dir && seen++ == n) return p;
  }
  return nullptr;
}

// The position of the pin among its filter's pins of its direction; -1 when absent.
long indexOfPin(Filter* f, Pin* pin)
{
  long seen = 0;
  for (int i = 0; i < f->GetPinCount(); ++i) {
    Pin* p = f->GetPin(i);
    if (!p || p->QueryDirection() != pin->QueryDirection()) continue;
    if (p == pin) return seen;
    ++seen;
  }
  return -1;
}

// The crossbar whose output the pin is connected to, with that output's
// index; empty when the pin is not connected or its neighbour is no crossbar.
KVRef<IAMCrossbar> upstreamCrossbar(Pin* from, Pin** output, long* outIndex)
{
  Pin* other = from ? from->ConnectedTo() : nullptr;
  Filter* f = other ? other->GetFilter() : nullptr;
  if (!f) return {};
  auto crossbar = kvQuery<IAMCrossbar>(f, IID_IAMCrossbar);
  if (!crossbar) return {};
  *output = other;
  *outIndex = indexOfPin(f, other);
  return crossbar;
}

// The level of each video input that the crossbar can route to that video
// output, in input order; false when the crossbar cannot be read.
template <class F>
bool forEachVideoInput(const KVRef<IAMCrossbar>& crossbar, long outIndex, int depth, F take)
{
  long outputs = 0, inputs = 0;
  if (failed(crossbar->get_PinCounts(&outputs, &inputs))) return false;
  long relatedOut = -1, outType = 0;
  crossbar->get_CrossbarPinInfo(false, outIndex, &relatedOut, &outType);
  for (long i = 0; i < inputs; ++i) {
    long relatedIn = -1, inType = 0;
    if (failed(crossbar->get_CrossbarPinInfo(true, i, &relatedIn, &inType))) continue;
    if (inType >= 4096 || crossbar->CanRoute(outIndex, i) != S_OK) continue;
    KVCrossbarLevel level;
    level.videoIn = i;
    level.videoOut = outIndex;
    level.relatedIn = relatedIn;
    level.relatedOut = relatedOut;
    level.crossbar = crossbar;
    level.inType = inType;
    level.outType = outType;
    level.depth = depth;
    if (!take(std::move(level))) break;
  }
  return true;
}

} // namespace

const char* KVPhysicalConnectorName(long type)
{
  static const char* const video[] = {"Video Tuner",  "Video Composite",      "Video SVideo",         "Video RGB",
                                      "Video YRYBY",  "Video SerialDigital",  "Video ParallelDigital", "Video SCSI",
                                      "Video AUX",    "Video 1394",           "Video USB",            "Video Decoder",
                                      "Video Encoder"};
  static const char* const audio[] = {"Audio Tuner", "Audio Line", "Audio Mic", "Audio AESDigital",
                                      "Audio SPDIFDigital", "Audio SCSI", "Audio AUX", "Audio 1394",
                                      "Audio USB", "Audio Decoder"};
  if (type >= 1 && type <= 13) return video[type - 1];
  if (type >= 4096 && type <= 4105) return audio[type - 4096];
  return "Unknown";
}

KVCrossbar::KVCrossbar(IPin* analogVideoIn) : m_pin(KVRef<IPin>::share(analogVideoIn)) {}

KVCrossbar::KVCrossbar(KVRef<IBaseFilter> standalone) : m_standalone(std::move(standalone)) {}

HRESULT KVCrossbar::buildRoutingList()
{
  m_routes.clear();
  m_current = 0;
  if (m_standalone) {
    const auto crossbar = kvQuery<IAMCrossbar>(m_standalone.get(), IID_IAMCrossbar);
    long outputs = 0, inputs = 0;
    if (!crossbar || failed(crossbar->get_PinCounts(&outputs, &inputs))) return E_FAIL;
    for (long out = 0; out < outputs; ++out) {
      long related = -1, type = 0;
      if (failed(crossbar->get_CrossbarPinInfo(false, out, &related, &type)) || type >= 4096) continue;
      forEachVideoInput(crossbar, out, 0, [this](KVCrossbarLevel level) {
        if (int(m_routes.size()) >= kMaxRoutes) return false;
        m_routes.push_back({std::move(level)});
        return true;
      });
    }
    return m_routes.empty() ? E_FAIL : S_OK;
  }
  Pin* output = nullptr;
  long outIndex = -1;
  if (!m_pin || !upstreamCrossbar(m_pin.get(), &output, &outIndex)) return E_FAIL;
  std::vector<KVCrossbarLevel> chain;
  walk(m_pin.get(), 0, &chain);
  return m_routes.empty() ? E_FAIL : S_OK;
}

void KVCrossbar::walk(Pin* from, int depth, std::vector<KVCrossbarLevel>* chain)
{
  if (int(m_routes.size()) >= kMaxRoutes) return;
  Pin* output = nullptr;
  long outIndex = -1;
  KVRef<IAMCrossbar> crossbar = upstreamCrossbar(from, &output, &outIndex);
  if (!crossbar || outIndex < 0) {
    // The chain ends here: what was walked down to depth 0 is one route,
    // listed from the level farthest upstream.
    if (depth > 0) m_routes.emplace_back(chain->rbegin(), chain->rend());
    return;
  }
  Filter* f = output->GetFilter();
  const bool read = forEachVideoInput(crossbar, outIndex, depth, [&](KVCrossbarLevel level) {
    if (int(m_routes.size()) >= kMaxRoutes) return false;
    const long i = level.videoIn;
    chain->push_back(std::move(level));
    walk(nthPin(f, PinDirection::Input, i), depth + 1, chain);
    chain->pop_back();
    return true;
  });
  if (!read && depth > 0) m_routes.emplace_back(chain->rbegin(), chain->rend());
}

long KVCrossbar::routeType(int n) const
{
  if (n < 0 || n >= int(m_routes.size()) || m_routes[n].empty()) return 0;
  return m_routes[n].front().inType;
}

HRESULT KVCrossbar::route(int n)
{
  if (n < 0 || n >= int(m_routes.size())) return E_INVALIDARG;
  for (const KVCrossbarLevel& level : m_routes[n]) {
    if (failed(level.crossbar->Route(level.videoOut, level.videoIn))) return E_FAIL;
    if (level.relatedOut != -1 && level.relatedIn != -1 &&
        failed(level.crossbar->Route(level.relatedOut, level.relatedIn)))
      return E_FAIL;
  }
  m_current = n;
  return S_OK;
}

} // namespace kv
