// The node base's defaults: a node that overrides nothing has no pins, and
// containers skip it.
#include "kvfilterbase.h"

#include "kvgraphbase.h"

// Stores what a node is built with and gives the operations empty defaults: pin queries answer
// null and the build and teardown steps do nothing, so a node overrides just the steps it needs.
// The upstream links and output indexes are recorded, not followed, and both output types start as
// GUID_NULL.
KVFilterBase::KVFilterBase(KVGraphBase* g, const QString& name, KVFilterBase* up1, long index1, KVFilterBase* up2,
                           long index2)
    : graph(g), outputType0(fg::GUID_NULL), outputType1(fg::GUID_NULL), upstream1(up1), upstream2(up2),
      upstreamIndex1(index1), upstreamIndex2(index2)
{
  setObjectName(name);
}

KVFilterBase::~KVFilterBase() = default;

fg::IPin* KVFilterBase::inputPin(int) { return nullptr; }
fg::IPin* KVFilterBase::outputPin(int) { return nullptr; }
void KVFilterBase::createFilters() {}
void KVFilterBase::findInputPin(int) {}
void KVFilterBase::connectInput(int) {}
void KVFilterBase::connectInputs() {}
void KVFilterBase::connectInternal() {}
void KVFilterBase::findOutputPins() {}
void KVFilterBase::releaseOutputPins() {}
void KVFilterBase::disconnectInternal() {}
void KVFilterBase::disconnectInputs() {}
void KVFilterBase::releaseInputPins() {}
void KVFilterBase::disconnectAndReleaseInputs() {}
void KVFilterBase::destroyFilters() {}

// Without a graph the result is stored nowhere but still comes back to the caller.
fg::HRESULT KVFilterBase::setLastResult(fg::HRESULT hr) { return graph ? graph->setLastResult(hr) : hr; }
