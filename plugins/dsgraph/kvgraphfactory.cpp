// The graph factory: settings kept across paths, paths built by type and
// started, tape commands forwarded, teardown in order.
#include "kvgraphfactory.h"

#include "kvdeviceinfo.h"
#include "kvgraphbase.h"
#include "kvheronpaths.h"
#include "kvpaths.h"
#include "kvpkr200path.h"
#include "kvqmx80path.h"

#include <QFileInfo>

namespace {

// A stored connection text as the nodes take it: none when empty.
const char* text(const QByteArray& t) { return t.isEmpty() ? nullptr : t.constData(); }

// A folder of that name does not count, only a plain file, so a source path can't be built on a
// directory.
bool fileThere(const QString& name) { return !name.isEmpty() && QFileInfo(name).isFile(); }

} // namespace

KVGraphFactory::KVGraphFactory() { setObjectName(QStringLiteral("dshow graph factory")); }

KVGraphFactory::~KVGraphFactory()
{
  // An owner that forgot teardownGraph would otherwise leave a running
  // graph, its device's poll and its open files behind.
  teardownGraph();
  // Comes after teardownGraph because the graph was handed this list when it was built and keeps
  // its own pointer to it.
  delete deviceList;
}

// Keeps the preview window and the signal and slot ends for buildPath, which hands them to the
// paths it makes, then creates an empty graph. It has to come before buildPath, which builds
// nothing without a graph. While a graph exists a second call changes nothing, not even the stored
// receivers; teardownGraph has to run first.
void KVGraphFactory::buildGraph(long, QWidget* widget, long, long, QObject* sender, const char* signal,
                                QObject* stateTo, const char* stateSlotText, QObject* timecodeTo,
                                const char* timecodeSlotText)
{
  if (graph) {
    kvTrace(QStringLiteral("buildGraph: a graph exists"));
    return;
  }
  previewWidget = widget;
  setStateSender = sender;
  setStateSignal = QByteArray(signal);
  stateReceiver = stateTo;
  stateSlot = QByteArray(stateSlotText);
  timecodeReceiver = timecodeTo;
  timecodeSlot = QByteArray(timecodeSlotText);
  graph = new KVGraphBase(deviceList);
  // Connected before createGraph, so that an event posted while the graph is being created is
  // passed on too.
  connect(graph, &KVGraphBase::graphEvent, this, &KVGraphFactory::graphEvent);
  graph->createGraph();
  fileToFilePath = nullptr;
  capturePath = nullptr;
  playbackPath = nullptr;
  heronCapturePath = nullptr;
  heronPlaybackPath = nullptr;
  pkrCapturePath = nullptr;
  pkrPlaybackPath = nullptr;
  qmx80CapturePath = nullptr;
  currentPath = nullptr;
}

// Judges the stored names, not the arguments of buildPath, so a name kept from an earlier path can
// satisfy it. A source must already be there as a file, while a capture file needs only a name
// because it is yet to be written. Heron, PKR200 and QMX80 types do without a device name. Unknown
// type numbers are refused here, before anything is created.
bool KVGraphFactory::inputsHold(long type) const
{
  switch (type) {
  case DeviceCapture:
    return !deviceName.isEmpty() && !captureFile.isEmpty();
  case DevicePlayback:
    return fileThere(sourceFile) && !deviceName.isEmpty();
  case FileToFile:
    return fileThere(sourceFile) && !captureFile.isEmpty();
  case HeronCapture:
  case PKR200Capture:
  case QMX80Capture:
    return !captureFile.isEmpty();
  case HeronPlayback:
  case PKR200Playback:
    return fileThere(sourceFile);
  default:
    return false;
  }
}

// Merges the given names into the stored ones, checks them, creates the path object of the wanted
// type, gives it its settings, connects it and sets its streams. There is no result: after a
// refusal currentPath is still null, which is how a caller can tell, and the new names stay stored
// for the next try.
void KVGraphFactory::buildPath(long type, const QString& device, const QString& source, const QString& capture)
{
  if (currentPath) {
    kvTrace(QStringLiteral("buildPath: a path exists"));
    return;
  }
  // Set before the inputs are checked, so a refused build leaves its type here. teardownPath
  // copes, since it tests the typed pointer before using it.
  pathType = int32_t(type);
  // The last path's results are dropped here and not in teardownPath, so they can be read from the
  // teardown until the next build.
  capturedFiles.clear();
  captureNotes.clear();
  captureIncomplete = false;
  if (!device.isEmpty()) deviceName = device;
  if (!source.isEmpty()) sourceFile = source;
  if (!capture.isEmpty()) captureFile = capture;
  if (!inputsHold(type) || !graph) return;

  switch (type) {
  case DeviceCapture: {
    auto* p = new KVWDMCapturePath(graph);
    // Two pointers to one object: the typed one for calls that only this class has and for the
    // delete, the base one for connectInternal and for the test whether a path exists. Set one
    // without the other and teardown or setStreams would miss the path.
    capturePath = p;
    currentPath = p;
    p->setDeviceName(deviceName);
    p->connectSetState(setStateSender, text(setStateSignal));
    p->connectStateChanged(stateReceiver, text(stateSlot));
    p->connectTimecodeChanged(timecodeReceiver, text(timecodeSlot));
    p->setPreviewWidget(previewWidget);
    p->setSinkFile(captureFile);
    p->setSplitSize(splitSize);
    p->setSceneSplit(sceneDetection);
    break;
  }
  case DevicePlayback: {
    // Plays a file out to the device, so it gets no sink file, split size or scene setting.
    auto* p = new KVWDMPlaybackPath(graph);
    playbackPath = p;
    currentPath = p;
    p->setSourceFile(sourceFile);
    p->setPreviewWidget(previewWidget);
    p->setDeviceName(deviceName);
    p->connectSetState(setStateSender, text(setStateSignal));
    p->connectStateChanged(stateReceiver, text(stateSlot));
    p->connectTimecodeChanged(timecodeReceiver, text(timecodeSlot));
    break;
  }
  case FileToFile: {
    auto* p = new KVFile2FilePath(graph);
    fileToFilePath = p;
    currentPath = p;
    p->setSourceFile(sourceFile);
    p->setPreviewWidget(previewWidget);
    p->setSinkFile(captureFile);
    p->setSplitSize(splitSize);
    p->setSceneSplit(sceneDetection);
    break;
  }
  case HeronCapture: {
    auto* p = new KVHeronCapPath(graph);
    heronCapturePath = p;
    currentPath = p;
    // The encoder values must be in place before connectInternal, because the Heron path programs
    // its encoder from them while it connects.
    p->setEncoderSettings(encoder);
    p->setDeviceName(deviceName);
    p->setPreviewWidget(previewWidget);
    p->setCaptureFile(captureFile);
    p->setSplitSize(splitSize);
    break;
  }
  case HeronPlayback: {
    auto* p = new KVHeronPBPath(graph);
    heronPlaybackPath = p;
    currentPath = p;
    p->setEncoderSettings(encoder);
    p->setSourceFile(sourceFile);
    p->setPreviewWidget(previewWidget);
    p->setDeviceName(deviceName);
    break;
  }
  case PKR200Capture: {
    auto* p = new KVPKR200CapPath(graph);
    pkrCapturePath = p;
    currentPath = p;
    p->setEncoderSettings(encoder);
    p->setDeviceName(deviceName);
    p->setPreviewWidget(previewWidget);
    p->setCaptureFile(captureFile);
    p->setSplitSize(splitSize);
    break;
  }
  case PKR200Playback: {
    auto* p = new KVPKR200PBPath(graph);
    pkrPlaybackPath = p;
    currentPath = p;
    p->setEncoderSettings(encoder);
    p->setSourceFile(sourceFile);
    p->setPreviewWidget(previewWidget);
    p->setDeviceName(deviceName);
    break;
  }
  case QMX80Capture: {
    auto* p = new KVQMX80CapPath(graph);
    qmx80CapturePath = p;
    currentPath = p;
    const KVEncoderSettings& e = encoder;
    // This path takes the fifteen values one by one, in the order KVEncoderSettings declares them.
    // They are all int32_t, so the compiler would not notice two that were swapped.
    p->setEncoderSettings(e.reserved, e.configType, e.streamKind, e.standard, e.gopN, e.gopM, e.width, e.height,
                          e.bitRate1, e.bitRate2, e.bitRate3, e.vbr, e.audioCode, e.audioRate, e.lastCode);
    p->setDeviceName(deviceName);
    p->setPreviewWidget(previewWidget);
    p->setCaptureFile(captureFile);
    break;
  }
  default:
    return;
  }

  // Comes after all the setters, since connecting uses what they stored, and before the streams
  // and the graph state are set, which need the connected path.
  currentPath->connectInternal();

  if (type == DeviceCapture || type == HeronCapture || type == PKR200Capture) {
    // Up with only the preview flowing; recording begins with startCapture.
    setGraphState(1);
    // Also wipes what the path before left in the switches: after an earlier startCapture
    // captureSwitch is still 1, and without this the new path would start out capturing.
    setStreams(0, 1);
    setGraphState(2);
  } else if (type == QMX80Capture) {
    // A live analog board runs at once, without the pause step.
    setStreams(0, 1);
    setGraphState(2);
  } else {
    // Both branches on, the graph stopped until the tool runs it.
    setStreams(1, 1);
  }
}

// Updates the stored switches, then passes both to the path, so a caller can change one and keep
// the other. With 0 and 1 stored, startCapture sends 1 and -2, and the path receives 1 and 1.
// Without a path the values are only stored, and the next buildPath sets both again at its end.
void KVGraphFactory::setStreams(long capture, long preview)
{
  if (capture != -2) captureSwitch = int32_t(capture);
  if (preview != -2) previewSwitch = int32_t(preview);
  if (!graph || !currentPath) return;
  // At most one typed pointer is set, so the order of the tests does not matter. The typed
  // pointers are needed because the method has two names: setStreamControl on the first three,
  // setStreams on the others.
  if (capturePath) capturePath->setStreamControl(captureSwitch, previewSwitch);
  else if (playbackPath) playbackPath->setStreamControl(captureSwitch, previewSwitch);
  else if (fileToFilePath) fileToFilePath->setStreamControl(captureSwitch, previewSwitch);
  else if (heronCapturePath) heronCapturePath->setStreams(captureSwitch, previewSwitch);
  else if (heronPlaybackPath) heronPlaybackPath->setStreams(captureSwitch, previewSwitch);
  else if (pkrCapturePath) pkrCapturePath->setStreams(captureSwitch, previewSwitch);
  else if (pkrPlaybackPath) pkrPlaybackPath->setStreams(captureSwitch, previewSwitch);
  else if (qmx80CapturePath) qmx80CapturePath->setStreams(captureSwitch, previewSwitch);
}

void KVGraphFactory::startCapture() { setStreams(1, -2); }
void KVGraphFactory::previewOn() { setStreams(-2, 1); }
void KVGraphFactory::previewOff() { setStreams(-2, 0); }
// Leaves the switches alone, so running the graph again resumes with the same branches on.
void KVGraphFactory::stopGraph() { setGraphState(0); }

void KVGraphFactory::setGraphState(long state)
{
  if (graph) graph->setGraphState(state);
}

void KVGraphFactory::graphState(long* state)
{
  if (graph) graph->graphState(state);
}

// Read when the next path is built; a path that already exists is not told.
void KVGraphFactory::setSplitSize(long size) { splitSize = int32_t(size); }
void KVGraphFactory::setSceneDetection(bool on) { sceneDetection = on; }

// Builds the new list first, points the graph at it, and only then deletes the old one. A pointer
// returned by an earlier call is dead afterwards. If no list comes back, the old one goes all the
// same and both the factory and the graph hold null.
KVWDMCaptureDeviceInfoList* KVGraphFactory::refreshDeviceInfoList(int32_t classMask, int32_t subclassMask)
{
  KVWDMCaptureDeviceInfoList* old = deviceList;
  deviceList = gGetWDMCaptureDeviceInfoList(classMask, subclassMask);
  if (!deviceList) kvTrace(QStringLiteral("PTR: gGetWDMCaptureDeviceInfoList did not return valid list"));
  // The graph never reads a list that is gone.
  if (graph) graph->deviceList = deviceList;
  delete old;
  return deviceList;
}

// Made from the list of the last refresh, so refreshDeviceInfoList has to run first for the names
// to be current. The result can be null.
QMap<int, QString>* KVGraphFactory::index2DisplayNameDict()
{
  QMap<int, QString>* dict = gGetIndex2WDMDisplayNameDict(deviceList);
  if (!dict) kvTrace(QStringLiteral("PTR: gGetIndex2WDMDisplayNameDict did not return valid dict"));
  return dict;
}

// Types 1 to 4 take a whole preset, and the caller's sizes, rates, group lengths and audio values
// are ignored; any other type stores them as given. Type 3 with standard 0 becomes 720 x 576 with
// rates 6000000, 4200000 and 8000000 and vbr 1. The values reach a path only when it is built.
void KVGraphFactory::setEncoderSettings(long reserved, long configType, long streamKind, long standard, long gopN,
                                        long gopM, long width, long height, long bitRate1, long bitRate2,
                                        long bitRate3, long vbr, long audioCode, long audioRate, long lastCode)
{
  KVEncoderSettings& e = encoder;
  e.reserved = int32_t(reserved);
  e.configType = int32_t(configType);
  e.standard = int32_t(standard);
  // Holds for the types without a preset; the presets overwrite it below.
  e.vbr = int32_t(vbr);
  const bool lines480 = standard == 1;
  struct Preset {
    int32_t kind, width, height480, height576, rate1, rate2, rate3, vbr, audioCode, audioRate;
  };
  // Rows stand in the order of configType, so type 1 is row 0. A new row also needs the upper
  // limit in the test below raised.
  static const Preset presets[] = {
      {1, 352, 240, 288, 1150000, 1150000, 1150000, 0, 3, 44100},
      {2, 480, 480, 576, 2375000, 2376000, 2420000, 1, 3, 44100},
      {2, 720, 480, 576, 6000000, 4200000, 8000000, 1, 5, 48000},
      {3, 720, 480, 576, 28800000, 28800000, 28800000, 0, 1, 32000},
  };
  if (configType >= 1 && configType <= 4) {
    const Preset& p = presets[configType - 1];
    e.streamKind = p.kind;
    e.gopN = 15;
    e.gopM = 3;
    e.width = p.width;
    e.height = lines480 ? p.height480 : p.height576;
    e.bitRate1 = p.rate1;
    e.bitRate2 = p.rate2;
    e.bitRate3 = p.rate3;
    e.vbr = p.vbr;
    e.audioCode = p.audioCode;
    e.audioRate = p.audioRate;
    e.lastCode = 4;
    return;
  }
  e.streamKind = int32_t(streamKind);
  e.gopN = int32_t(gopN);
  e.gopM = int32_t(gopM);
  e.width = int32_t(width);
  e.height = int32_t(height);
  e.bitRate1 = int32_t(bitRate1);
  e.bitRate2 = int32_t(bitRate2);
  e.bitRate3 = int32_t(bitRate3);
  e.audioCode = int32_t(audioCode);
  e.audioRate = int32_t(audioRate);
  e.lastCode = int32_t(lastCode);
}

// Only the DV device paths take tape commands; with any other path the call does nothing. Each
// pointer on the way to the device is tested, because a path can exist without its device part.
void KVGraphFactory::setCamState(long code, long parameter)
{
  if (!graph || !currentPath) return;
  if (capturePath && capturePath->source) capturePath->source->setState(code, parameter);
  else if (playbackPath && playbackPath->output && playbackPath->output->device)
    playbackPath->output->device->setState(code, parameter);
}

// The first MPEG or analog capture path that exists answers.
bool KVGraphFactory::deviceProperty(long id, long& value, long& minimum, long& maximum)
{
  // At most one of these paths exists at a time. With none, the three results are left untouched.
  if (heronCapturePath) return heronCapturePath->deviceProperty(id, value, minimum, maximum);
  if (pkrCapturePath) return pkrCapturePath->deviceProperty(id, value, minimum, maximum);
  if (qmx80CapturePath) return qmx80CapturePath->deviceProperty(id, value, minimum, maximum);
  return false;
}

void KVGraphFactory::setDeviceProperty(long id, long value)
{
  if (heronCapturePath) heronCapturePath->setDeviceProperty(id, value);
  else if (pkrCapturePath) pkrCapturePath->setDeviceProperty(id, value);
  else if (qmx80CapturePath) qmx80CapturePath->setDeviceProperty(id, value);
}

// Stops the graph, disconnects the path, fetches the list of written files where the path has one,
// then deletes the path. A second call finds pathType -1 and leaves through the default case, so
// the results of the first survive.
void KVGraphFactory::teardownPath()
{
  setGraphState(0);
  // The case below disconnects the same object once more, so every path's disconnectInternal must
  // bear being called twice.
  if (currentPath) currentPath->disconnectInternal();
  switch (pathType) {
  case DeviceCapture:
    if (capturePath) {
      capturePath->disconnectInternal();
      // The sink is reached through the path, so its list has to be read before the path is
      // deleted.
      if (capturePath->output && capturePath->output->sink)
        capturedFiles = capturePath->output->sink->writtenFiles(&captureIncomplete, &captureNotes);
      delete capturePath;
      capturePath = nullptr;
    }
    break;
  case DevicePlayback:
    if (playbackPath) {
      playbackPath->disconnectInternal();
      delete playbackPath;
      playbackPath = nullptr;
    }
    break;
  case FileToFile:
    if (fileToFilePath) {
      fileToFilePath->disconnectInternal();
      if (fileToFilePath->output && fileToFilePath->output->sink)
        capturedFiles = fileToFilePath->output->sink->writtenFiles(&captureIncomplete, &captureNotes);
      delete fileToFilePath;
      fileToFilePath = nullptr;
    }
    break;
  case HeronCapture:
    // No file list is fetched for this type, so capturedFiles stays empty as buildPath left it.
    if (heronCapturePath) {
      heronCapturePath->disconnectInternal();
      delete heronCapturePath;
      heronCapturePath = nullptr;
    }
    break;
  case HeronPlayback:
    if (heronPlaybackPath) {
      heronPlaybackPath->disconnectInternal();
      delete heronPlaybackPath;
      heronPlaybackPath = nullptr;
    }
    break;
  case QMX80Capture:
    if (qmx80CapturePath) {
      qmx80CapturePath->disconnectInternal();
      delete qmx80CapturePath;
      qmx80CapturePath = nullptr;
    }
    break;
  case PKR200Capture:
    if (pkrCapturePath) {
      pkrCapturePath->disconnectInternal();
      delete pkrCapturePath;
      pkrCapturePath = nullptr;
    }
    break;
  case PKR200Playback:
    if (pkrPlaybackPath) {
      pkrPlaybackPath->disconnectInternal();
      delete pkrPlaybackPath;
      pkrPlaybackPath = nullptr;
    }
    break;
  default:
    return;
  }
  // The object is gone by now; a pointer left standing would make buildPath refuse every later
  // path.
  currentPath = nullptr;
  pathType = -1;
}

// Removes the path and then the graph, but keeps the settings, the device list and the results of
// the last capture. Without a graph it does nothing, so the destructor can call it after the owner
// already has.
void KVGraphFactory::teardownGraph()
{
  if (!graph) return;
  teardownPath();
  fileToFilePath = nullptr;
  capturePath = nullptr;
  playbackPath = nullptr;
  heronCapturePath = nullptr;
  heronPlaybackPath = nullptr;
  pkrCapturePath = nullptr;
  pkrPlaybackPath = nullptr;
  qmx80CapturePath = nullptr;
  currentPath = nullptr;
  // teardownPath returns early for a type it does not know, such as one buildPath refused, and
  // would leave that number here.
  pathType = -1;
  // The path has to be gone first, because it takes its filters and interfaces out through the
  // graph object.
  graph->destroyGraph();
  delete graph;
  graph = nullptr;
}
