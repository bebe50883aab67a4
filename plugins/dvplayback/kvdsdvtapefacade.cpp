// The playback window's facade over the graph factory: every use of the
// device-graph library goes through one of these slots, which do nothing
// without a factory and keep every failure of the library inside. The library
// reports failures as missing paths and throws nothing of its own; what it
// lets through anyway (memory running out) is caught here all the same.
#include "kvdsdvtapedlg.h"

#include "kvdeviceinfo.h"
#include "kvgraphfactory.h"
#include "kvpaths.h"
#include "kvwdmcapturefilter.h"
#include "kvtoolhost.h"

namespace {

void trace(long line) { KVToolTraceFailure(__FILE__, line); }

} // namespace

void KVDSDvTapeDlg::facCreate()
{
  m_graph.create();
  // Queued: the reaction may tear down the graph whose poll reports.
  if (m_graph.factory)
    connect(m_graph.factory, &KVGraphFactory::graphEvent, this, &KVDSDvTapeDlg::slotGraphEvent,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
}

void KVDSDvTapeDlg::facDispose() { m_graph.dispose(); }

void KVDSDvTapeDlg::facResetDeviceInfoList(long classMask, long subclassMask)
{
  if (!m_graph.resetDeviceInfoList(classMask, subclassMask)) trace(__LINE__);
}

KVWDMCaptureDeviceInfoList* KVDSDvTapeDlg::facGetDeviceInfoList() { return m_graph.deviceInfoList(); }

void KVDSDvTapeDlg::facUpdateFromDeviceInfo()
{
  if (!m_graph.updateFromDeviceInfo(m_deviceName)) trace(__LINE__);
}

void KVDSDvTapeDlg::facBuildPath()
{
  KVGraphFactory* factory = m_graph.factory;
  if (!factory) return;
  try {
    factory->buildGraph(0, mpVideoPreviewWidget, 0, 0, nullptr, nullptr, this, SLOT(slotSetRCState(long,long)), this,
                        SLOT(slotSetRCTimecode(long)));
  } catch (...) {
    return;
  }
  // No graph, no path: there is nothing to tear down.
  if (!factory->graph) return;
  try {
    factory->buildPath(KVGraphFactory::DevicePlayback, m_deviceName, m_currentFile, QString());
    // The factory builds nothing for inputs it refuses.
    if (!factory->currentPath) facTeardownPath();
  } catch (...) {
    trace(__LINE__);
    facTeardownPath();
  }
}

void KVDSDvTapeDlg::facTeardownPath() { m_graph.teardownPath(); }

void KVDSDvTapeDlg::showTapeTimecode()
{
  KVGraphFactory* factory = m_graph.factory;
  KVWDMCaptureFilter* device =
      factory && factory->playbackPath && factory->playbackPath->output ? factory->playbackPath->output->device.get()
                                                                        : nullptr;
  if (!device) return;
  try {
    if (const std::optional<long> timecode = device->readTimecode()) slotSetRCTimecode(*timecode);
  } catch (...) {
    trace(__LINE__);
  }
}

void KVDSDvTapeDlg::facPlayback() { facSetGraphState(2); }

void KVDSDvTapeDlg::facPlaybackStop() { facSetGraphState(0); }

void KVDSDvTapeDlg::facPreview() { m_graph.preview(); }

void KVDSDvTapeDlg::facNoPreview() { m_graph.noPreview(); }

void KVDSDvTapeDlg::facSetGraphState(long state) { m_graph.setGraphState(state); }

void KVDSDvTapeDlg::facGetGraphState(long& state) { m_graph.graphState(state); }

void KVDSDvTapeDlg::facSetCamState(long command, long argument) { m_graph.setCamState(command, argument); }

void KVDSDvTapeDlg::facKillOff()
{
  if (!m_graph.factory) return;
  try {
    facTeardownPath();
    facDispose();
  } catch (...) {
    trace(__LINE__);
  }
}
