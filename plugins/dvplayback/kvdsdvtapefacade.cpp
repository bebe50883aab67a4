// The playback window's facade over the graph factory: every use of the
// device-graph library goes through one of these slots, which do nothing
// without a factory and keep every failure of the library inside. The library
// reports failures as missing paths and throws nothing of its own; what it
// lets through anyway (memory running out) is caught here all the same.
#include "kvdsdvtapedlg.h"

#include "kvdeviceinfo.h"
#include "kvgraphfactory.h"
#include "kvtoolhost.h"

namespace {

void trace(long line) { KVToolTraceFailure(__FILE__, line); }

} // namespace

void KVDSDvTapeDlg::facCreate()
{
  if (m_graphFactory) return;
  try {
    m_graphFactory = new KVGraphFactory;
  } catch (...) {
    m_graphFactory = nullptr;
  }
}

void KVDSDvTapeDlg::facDispose()
{
  if (!m_graphFactory) return;
  KVGraphFactory* factory = m_graphFactory;
  m_graphFactory = nullptr;
  try {
    delete factory;
  } catch (...) {
  }
}

void KVDSDvTapeDlg::facResetDeviceInfoList(long classMask, long subclassMask)
{
  if (!m_graphFactory) return;
  try {
    m_graphFactory->refreshDeviceInfoList(int32_t(classMask), int32_t(subclassMask));
    delete m_names;
    m_names = nullptr;
    m_names = m_graphFactory->index2DisplayNameDict();
  } catch (...) {
    trace(__LINE__);
  }
}

KVWDMCaptureDeviceInfoList* KVDSDvTapeDlg::facGetDeviceInfoList()
{
  return m_graphFactory ? m_graphFactory->deviceList : nullptr;
}

void KVDSDvTapeDlg::facUpdateFromDeviceInfo()
{
  m_deviceClass = 0;
  m_deviceSubclass = 0;
  if (!m_graphFactory) return;
  try {
    if (const KVWDMCaptureDeviceInfoList* list = m_graphFactory->deviceList)
      for (const KVWDMCaptureDeviceInfo* record : *list)
        if (record && record->displayName == m_deviceName) {
          m_deviceClass = record->deviceClass;
          m_deviceSubclass = record->deviceSubclass;
        }
  } catch (...) {
    trace(__LINE__);
  }
}

void KVDSDvTapeDlg::facBuildPath()
{
  KVGraphFactory* factory = m_graphFactory;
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

void KVDSDvTapeDlg::facTeardownPath()
{
  KVGraphFactory* factory = m_graphFactory;
  if (!factory) return;
  // Each step runs even when the one before it failed.
  facPlaybackStop();
  try {
    factory->teardownPath();
  } catch (...) {
  }
  try {
    factory->teardownGraph();
  } catch (...) {
  }
}

void KVDSDvTapeDlg::facPlayback() { facSetGraphState(2); }

void KVDSDvTapeDlg::facPlaybackStop() { facSetGraphState(0); }

void KVDSDvTapeDlg::facPreview()
{
  if (!m_graphFactory) return;
  try {
    m_graphFactory->previewOn();
  } catch (...) {
  }
}

void KVDSDvTapeDlg::facNoPreview()
{
  if (!m_graphFactory) return;
  try {
    m_graphFactory->previewOff();
  } catch (...) {
  }
}

void KVDSDvTapeDlg::facSetGraphState(long state)
{
  if (!m_graphFactory) return;
  try {
    m_graphFactory->setGraphState(state);
  } catch (...) {
  }
}

void KVDSDvTapeDlg::facGetGraphState(long& state)
{
  if (!m_graphFactory) return;
  try {
    m_graphFactory->graphState(&state);
  } catch (...) {
  }
}

void KVDSDvTapeDlg::facSetCamState(long command, long argument)
{
  if (!m_graphFactory) return;
  try {
    m_graphFactory->setCamState(command, argument);
  } catch (...) {
  }
}

void KVDSDvTapeDlg::facKillOff()
{
  if (!m_graphFactory) return;
  try {
    facTeardownPath();
    facDispose();
  } catch (...) {
    trace(__LINE__);
  }
}
