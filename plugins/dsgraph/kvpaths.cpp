// The fixed build and teardown orders of the partial and whole paths, and
// the setters each container hands on to the member that uses them.
#include "kvpaths.h"

#include "kvdeviceinfo.h"
#include "kvgraphbase.h"

namespace {

// A partial path's tee is built and its outputs found; then each member it
// feeds is built whole, preview before the target.
void buildFed(KVFilterBase* node)
{
  // A null member is skipped, so the containers can pass their pointers on unchecked.
  if (!node) return;
  // The order matters: the node's filters must exist before its inputs can be joined to the
  // outputs of the node above, and its inner chain comes last. For a partial path, createFilters
  // and connectInputs act on the tee alone, and connectInternal then builds the preview and the
  // target behind it.
  node->createFilters();
  node->connectInputs();
  node->connectInternal();
}

// A member fed by another is torn down before it: its own work, its input
// connections, its pins, its filters.
void tearFed(KVFilterBase* node)
{
  // This undoes buildFed in reverse, with one step more: the input pins are let go between
  // breaking the connections and destroying the filters they belong to.
  if (!node) return;
  node->disconnectInternal();
  node->disconnectInputs();
  node->releaseInputPins();
  node->destroyFilters();
}

// Only a DV device may clock the graph; a device not found has no class.
void clockFromDevice(KVGraphBase* graph, KVWDMCaptureFilter* device)
{
  // The test for a positive class must stay beside the mask test. A negative class such as -1 has
  // all its bits set and would pass the mask alone. The device's filter and class are read here,
  // so call this only after the device has been built.
  if (graph && device && device->device && device->deviceClass > 0 && (device->deviceClass & KVClassDV))
    graph->setReferenceClock(device->device);
}

} // namespace

// --- KVFileOutputPath ----------------------------------------------------------------------------

KVFileOutputPath::KVFileOutputPath(KVGraphBase* g, KVFilterBase* up1, long index1, KVFilterBase* up2, long index2)
    : KVFilterBase(g, QStringLiteral("dshow file output partial path"), up1, index1, up2, index2)
{
  // The tee is made first because the other two members keep a raw pointer to it as their upstream
  // node. Only the tee is given this path's own upstream nodes and indexes.
  tee = std::make_unique<KVSmartTeeFilter>(g, up1, index1, up2, index2);
  preview = std::make_unique<KVPreviewFilter>(g, tee.get(), 2);
  // Two upstream pairs, both on the tee: output 0 is the sink's first input and output 1 its
  // second.
  sink = std::make_unique<KVFileSinkFilter>(g, tee.get(), 0, tee.get(), 1);
}

KVFileOutputPath::~KVFileOutputPath() = default;

void KVFileOutputPath::setStreamControl(long captureSwitch, long previewSwitch)
{
  // Both switches go to the tee, since that is where the stream divides into the capture and the
  // preview branch.
  if (tee) tee->setStreamControl(captureSwitch, previewSwitch);
}
void KVFileOutputPath::setPreviewWidget(QWidget* w)
{
  if (preview) preview->setPreviewWidget(w);
}
void KVFileOutputPath::setSinkFile(const QString& name)
{
  if (sink) sink->setSinkFile(name);
}
void KVFileOutputPath::setSplitSize(long size)
{
  if (sink) sink->setSplitSize(size);
}
void KVFileOutputPath::setSceneSplit(bool on)
{
  if (sink) sink->setSceneSplit(on);
}

// The path shows the tee's input pins as its own, so a caller can treat the whole container as a
// single node. Without a tee the answer is null.
fg::IPin* KVFileOutputPath::inputPin(int n) { return tee ? tee->inputPin(n) : nullptr; }
void KVFileOutputPath::createFilters()
{
  // Only the tee's filters are made at this point. The preview and the sink need the tee's output
  // pins, which are not known until connectInternal, so they are built there.
  if (tee) tee->createFilters();
}
void KVFileOutputPath::connectInputs()
{
  if (tee) tee->connectInputs();
}
void KVFileOutputPath::connectInternal()
{
  // The tee is joined up inside before its output pins are looked up, and both come before the fed
  // members, whose connectInputs needs those pins.
  if (tee) {
    tee->connectInternal();
    tee->findOutputPins();
  }
  buildFed(preview.get());
  buildFed(sink.get());
}
void KVFileOutputPath::disconnectInternal()
{
  // The sink was built last and goes first, then the preview. Only when nothing hangs on the tee
  // any more are its output pins released and its inner connections broken. Its inputs and filters
  // stay until the caller runs the three steps below.
  tearFed(sink.get());
  tearFed(preview.get());
  if (tee) {
    tee->releaseOutputPins();
    tee->disconnectInternal();
  }
}
void KVFileOutputPath::disconnectInputs()
{
  // This step and the next two finish the tee, in the order tearFed calls them after
  // disconnectInternal: connections, pins, filters. The preview and the sink have no part in them,
  // as they are already down by then.
  if (tee) tee->disconnectInputs();
}
void KVFileOutputPath::releaseInputPins()
{
  if (tee) tee->releaseInputPins();
}
void KVFileOutputPath::destroyFilters()
{
  if (tee) tee->destroyFilters();
}

// --- KVWDMOutputPath -----------------------------------------------------------------------------

KVWDMOutputPath::KVWDMOutputPath(KVGraphBase* g, KVFilterBase* up1, long index1, KVFilterBase* up2, long index2)
    : KVFilterBase(g, QStringLiteral("dshow wdm output partial path"), up1, index1, up2, index2)
{
  tee = std::make_unique<KVSmartTeeFilter>(g, up1, index1, up2, index2);
  preview = std::make_unique<KVPreviewFilter>(g, tee.get(), 2);
  // The device stands where the file path has its sink: tee output 0 feeds its first input and
  // output 1 its second.
  device = std::make_unique<KVWDMCaptureFilter>(g, tee.get(), 0, tee.get(), 1);
}

KVWDMOutputPath::~KVWDMOutputPath() = default;

void KVWDMOutputPath::setStreamControl(long captureSwitch, long previewSwitch)
{
  if (tee) tee->setStreamControl(captureSwitch, previewSwitch);
}
void KVWDMOutputPath::setPreviewWidget(QWidget* w)
{
  if (preview) preview->setPreviewWidget(w);
}
void KVWDMOutputPath::setDeviceName(const QString& name)
{
  if (device) device->setDeviceName(name);
}
void KVWDMOutputPath::connectSetState(QObject* sender, const char* signal)
{
  // The signal and slot strings of this and the next two methods go to the device node unchanged;
  // the container itself takes no part in the connection.
  if (device) device->connectSetState(sender, signal);
}
void KVWDMOutputPath::connectStateChanged(QObject* receiver, const char* slot)
{
  if (device) device->connectStateChanged(receiver, slot);
}
void KVWDMOutputPath::connectTimecodeChanged(QObject* receiver, const char* slot)
{
  if (device) device->connectTimecodeChanged(receiver, slot);
}

fg::IPin* KVWDMOutputPath::inputPin(int n) { return tee ? tee->inputPin(n) : nullptr; }
void KVWDMOutputPath::createFilters()
{
  if (tee) tee->createFilters();
}
void KVWDMOutputPath::connectInputs()
{
  if (tee) tee->connectInputs();
}
void KVWDMOutputPath::connectInternal()
{
  // Same order as in the file path: inner connections, output pins, then the members that feed on
  // those pins.
  if (tee) {
    tee->connectInternal();
    tee->findOutputPins();
  }
  buildFed(preview.get());
  buildFed(device.get());
  // This must follow the device's build, because the filter pointer and the class are both read
  // from the device node.
  clockFromDevice(graph, device.get());
}
void KVWDMOutputPath::disconnectInternal()
{
  // The device comes down before the preview, the reverse of the build, and the tee lets go of its
  // outputs only after both.
  tearFed(device.get());
  tearFed(preview.get());
  if (tee) {
    tee->releaseOutputPins();
    tee->disconnectInternal();
  }
}
void KVWDMOutputPath::disconnectInputs()
{
  if (tee) tee->disconnectInputs();
}
void KVWDMOutputPath::releaseInputPins()
{
  if (tee) tee->releaseInputPins();
}
void KVWDMOutputPath::destroyFilters()
{
  if (tee) tee->destroyFilters();
}

// --- whole paths ---------------------------------------------------------------------------------

namespace {

// The source first, its outputs found before the output path is built on them.
void buildWhole(KVFilterBase* source, KVFilterBase* output)
{
  // A source heads the chain, so it has no connectInputs step. Its output pins must be found
  // before buildFed runs, because the first thing joined to them is the output path's tee. The
  // calls then nest: output connectInternal builds the tee's inside, the preview and the target.
  if (source) {
    source->createFilters();
    source->connectInternal();
    source->findOutputPins();
  }
  buildFed(output);
}

// The mirror: the output path whole, then the source, pins before filters.
void tearWhole(KVFilterBase* source, KVFilterBase* output)
{
  // The output path is taken down completely, tee filters included, while the source's pins still
  // exist. The source has no input steps to undo.
  tearFed(output);
  if (source) {
    source->releaseOutputPins();
    source->disconnectInternal();
    source->destroyFilters();
  }
}

} // namespace

KVWDMCapturePath::KVWDMCapturePath(KVGraphBase* g) : KVFilterBase(g, QStringLiteral("dshow wdm to file capture path"))
{
  source = std::make_unique<KVWDMCaptureFilter>(g);
  // The output path keeps a raw pointer to the source, so the source is made first. Source output
  // 0 goes to the tee's first input and output 1 to its second.
  output = std::make_unique<KVFileOutputPath>(g, source.get(), 0, source.get(), 1);
}

KVWDMCapturePath::~KVWDMCapturePath() = default;

void KVWDMCapturePath::setStreamControl(long captureSwitch, long previewSwitch)
{
  if (output) output->setStreamControl(captureSwitch, previewSwitch);
}
void KVWDMCapturePath::setPreviewWidget(QWidget* w)
{
  if (output) output->setPreviewWidget(w);
}
void KVWDMCapturePath::setSinkFile(const QString& name)
{
  if (output) output->setSinkFile(name);
}
void KVWDMCapturePath::setSplitSize(long size)
{
  if (output) output->setSplitSize(size);
}
void KVWDMCapturePath::setSceneSplit(bool on)
{
  if (output) output->setSceneSplit(on);
}
void KVWDMCapturePath::setDeviceName(const QString& name)
{
  // In this path the device is the source, so its name and the signal connections below go there
  // and not to the output path.
  if (source) source->setDeviceName(name);
}
void KVWDMCapturePath::connectSetState(QObject* sender, const char* signal)
{
  if (source) source->connectSetState(sender, signal);
}
void KVWDMCapturePath::connectStateChanged(QObject* receiver, const char* slot)
{
  if (source) source->connectStateChanged(receiver, slot);
}
void KVWDMCapturePath::connectTimecodeChanged(QObject* receiver, const char* slot)
{
  if (source) source->connectTimecodeChanged(receiver, slot);
}

void KVWDMCapturePath::connectInternal()
{
  // The other build steps are not overridden here: this one call makes, joins and starts up both
  // halves in order. The clock is set last, when the source has its filter and class.
  buildWhole(source.get(), output.get());
  clockFromDevice(graph, source.get());
}
void KVWDMCapturePath::disconnectInternal() { tearWhole(source.get(), output.get()); }

KVWDMPlaybackPath::KVWDMPlaybackPath(KVGraphBase* g)
    : KVFilterBase(g, QStringLiteral("dshow file to wdm playback path"))
{
  source = std::make_unique<KVFileSourceFilter>(g);
  // The roles are swapped against the capture path: the file node is the source, and the device
  // sits inside the output path, behind the tee.
  output = std::make_unique<KVWDMOutputPath>(g, source.get(), 0, source.get(), 1);
}

KVWDMPlaybackPath::~KVWDMPlaybackPath() = default;

void KVWDMPlaybackPath::setStreamControl(long captureSwitch, long previewSwitch)
{
  if (output) output->setStreamControl(captureSwitch, previewSwitch);
}
void KVWDMPlaybackPath::setPreviewWidget(QWidget* w)
{
  if (output) output->setPreviewWidget(w);
}
void KVWDMPlaybackPath::setSourceFile(const QString& name)
{
  if (source) source->setSourceFile(name);
}
void KVWDMPlaybackPath::setDeviceName(const QString& name)
{
  // The name passes through two containers' setters before it reaches the device node: this path,
  // then the output path.
  if (output) output->setDeviceName(name);
}
void KVWDMPlaybackPath::connectSetState(QObject* sender, const char* signal)
{
  if (output) output->connectSetState(sender, signal);
}
void KVWDMPlaybackPath::connectStateChanged(QObject* receiver, const char* slot)
{
  if (output) output->connectStateChanged(receiver, slot);
}
void KVWDMPlaybackPath::connectTimecodeChanged(QObject* receiver, const char* slot)
{
  if (output) output->connectTimecodeChanged(receiver, slot);
}

void KVWDMPlaybackPath::connectInternal()
{
  // When this returns, output->device has been through its own build, which the clock call below
  // relies on.
  buildWhole(source.get(), output.get());
  // The output path made its device the clock already; set once more so
  // that the playback path's clock never depends on the partial path.
  if (output) clockFromDevice(graph, output->device.get());
}
void KVWDMPlaybackPath::disconnectInternal() { tearWhole(source.get(), output.get()); }

KVFile2FilePath::KVFile2FilePath(KVGraphBase* g) : KVFilterBase(g, QStringLiteral("dshow file to file path"))
{
  source = std::make_unique<KVFileSourceFilter>(g);
  output = std::make_unique<KVFileOutputPath>(g, source.get(), 0, source.get(), 1);
}

KVFile2FilePath::~KVFile2FilePath() = default;

void KVFile2FilePath::setStreamControl(long captureSwitch, long previewSwitch)
{
  if (output) output->setStreamControl(captureSwitch, previewSwitch);
}
void KVFile2FilePath::setPreviewWidget(QWidget* w)
{
  if (output) output->setPreviewWidget(w);
}
void KVFile2FilePath::setSourceFile(const QString& name)
{
  if (source) source->setSourceFile(name);
}
void KVFile2FilePath::setSinkFile(const QString& name)
{
  if (output) output->setSinkFile(name);
}
void KVFile2FilePath::setSplitSize(long size)
{
  if (output) output->setSplitSize(size);
}
void KVFile2FilePath::setSceneSplit(bool on)
{
  if (output) output->setSceneSplit(on);
}

// Neither end is a device here, so this path leaves the graph's reference clock alone.
void KVFile2FilePath::connectInternal() { buildWhole(source.get(), output.get()); }
void KVFile2FilePath::disconnectInternal() { tearWhole(source.get(), output.get()); }
