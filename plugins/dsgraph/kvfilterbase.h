#pragma once
// The node base: every piece of a path (a device, a tee, a file source or
// sink, a preview, a partial or whole path) answers the same fourteen
// operations, so that a container builds and tears down its members in fixed
// orders without knowing their kinds. Nodes are chained by their upstream
// links, fixed for life.

#include "kldevices.h"

#include <QObject>
#include <QString>

class KVGraphBase;

class KVFilterBase : public QObject {
  Q_OBJECT
public:
  KVFilterBase(KVGraphBase* graph, const QString& name, KVFilterBase* upstream1 = nullptr, long upstreamIndex1 = -1,
               KVFilterBase* upstream2 = nullptr, long upstreamIndex2 = -1);
  // Releases nothing: a node is torn down through its operations first.
  ~KVFilterBase() override;

  // The pins as last found; downstream nodes connect to outputPin.
  virtual fg::IPin* inputPin(int n);
  virtual fg::IPin* outputPin(int n);
  virtual void createFilters();
  virtual void findInputPin(int n);
  virtual void connectInput(int n);
  virtual void connectInputs();
  virtual void connectInternal();
  // Finds the output pins and sets outputType0 and outputType1.
  virtual void findOutputPins();
  // Releases them and resets the output types to GUID_NULL.
  virtual void releaseOutputPins();
  virtual void disconnectInternal();
  virtual void disconnectInputs();
  virtual void releaseInputPins();
  virtual void disconnectAndReleaseInputs();
  virtual void destroyFilters();

  // Stores the result as the graph's last result and returns it.
  fg::HRESULT setLastResult(fg::HRESULT hr);

  KVGraphBase* graph;          // not owned
  fg::Guid outputType0;        // major type of output 0; GUID_NULL until found
  fg::Guid outputType1;        // of output 1; GUID_NULL when there is none
  KVFilterBase* upstream1;     // feeds input 0; null for a source
  KVFilterBase* upstream2;     // feeds input 1
  long upstreamIndex1;         // which output of upstream1 feeds input 0
  long upstreamIndex2;
};
