// The capture window's facade over the graph factory: every use of the
// device-graph library goes through one of these slots, which do nothing
// without a factory and keep every failure of the library inside. The library
// reports failures as missing paths and throws nothing of its own; what it
// lets through anyway (memory running out) is caught here all the same.
#include "kvdsdvgrabdlg.h"

#include "kvdeviceinfo.h"
#include "kvgraphfactory.h"
#include "kvpaths.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QtDebug>

#include <cstring>

namespace {

// Only the file's own name goes into the trace line.
const char* sourceName(const char* path)
{
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void trace(long line) { qDebug("%s(%li): DSF failure", sourceName(__FILE__), line); }

} // namespace

void KVDSDvGrabDlg::facCreate()
{
  if (m_graphFactory) return;
  try {
    m_graphFactory = new KVGraphFactory;
  } catch (...) {
    m_graphFactory = nullptr;
  }
}

void KVDSDvGrabDlg::facDispose()
{
  if (!m_graphFactory) return;
  KVGraphFactory* factory = m_graphFactory;
  m_graphFactory = nullptr;
  try {
    delete factory;
  } catch (...) {
  }
}

void KVDSDvGrabDlg::facResetDeviceInfoList(long classMask, long subclassMask)
{
  if (!m_graphFactory) return;
  try {
    m_graphFactory->refreshDeviceInfoList(int32_t(classMask), int32_t(subclassMask));
    delete m_deviceRowNames;
    m_deviceRowNames = nullptr;
    m_deviceRowNames = m_graphFactory->index2DisplayNameDict();
  } catch (...) {
    trace(__LINE__);
  }
}

KVWDMCaptureDeviceInfoList* KVDSDvGrabDlg::facGetDeviceInfoList()
{
  return m_graphFactory ? m_graphFactory->deviceList : nullptr;
}

void KVDSDvGrabDlg::facUpdateFromDeviceInfo()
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

void KVDSDvGrabDlg::facBuildPath()
{
  KVGraphFactory* factory = m_graphFactory;
  if (!factory) return;
  try {
    factory->buildGraph(0, mpVideoPreviewWidget, 0, 0, nullptr, nullptr, this, SLOT(slotSetRCState(long,long)),
                        this, SLOT(slotSetRCTimecode(long)));
  } catch (...) {
    return;
  }
  // No graph, no path: there is nothing to tear down.
  if (!factory->graph) return;
  long line = 0;
  try {
    long type = KVGraphFactory::DeviceCapture;
    if (m_deviceClass == 4 || m_deviceClass == 16) {
      line = __LINE__;
      factory->setEncoderSettings(0, setupCode(), 0, standardCode(), 15, 3, 720, 576, 0, 0, 0, 0, 0, 44100, 0);
      type = m_deviceSubclass == 32 ? 12 : m_deviceSubclass == 128 ? 14 : 10;
    }
    line = __LINE__;
    factory->setSplitSize(splitSize());
    factory->setSceneDetection(mpHDDRecSceneDetectCheck->isChecked());
    line = __LINE__;
    // A file of this window's own: the only kind its clean-up may remove.
    m_ownCaptureFiles.insert(QFileInfo(currentCapturePath()).absoluteFilePath());
    factory->buildPath(type, m_deviceName, QString(), currentCapturePath());
    // The factory builds nothing for inputs it refuses.
    if (!factory->currentPath) {
      trace(line);
      facTeardownPath();
    }
  } catch (...) {
    trace(line);
    facTeardownPath();
  }
}

void KVDSDvGrabDlg::facTeardownPath()
{
  KVGraphFactory* factory = m_graphFactory;
  if (!factory) return;
  // Each step runs even when the one before it failed.
  facSetGraphState(0);
  try {
    factory->teardownPath();
  } catch (...) {
  }
  try {
    factory->teardownGraph();
  } catch (...) {
  }
}

void KVDSDvGrabDlg::facCapture()
{
  if (!m_graphFactory) return;
  try {
    m_graphFactory->startCapture();
  } catch (...) {
  }
}

void KVDSDvGrabDlg::facCaptureStop()
{
  if (!m_graphFactory) return;
  try {
    m_graphFactory->stopGraph();
  } catch (...) {
  }
}

void KVDSDvGrabDlg::facPreview()
{
  if (!m_graphFactory) return;
  try {
    m_graphFactory->previewOn();
  } catch (...) {
  }
}

void KVDSDvGrabDlg::facNoPreview()
{
  if (!m_graphFactory) return;
  try {
    m_graphFactory->previewOff();
  } catch (...) {
  }
}

void KVDSDvGrabDlg::facApplyGeometry()
{
  if (!m_graphFactory || !m_graphFactory->graph) return;
  try {
    // The device capture path is the only one whose preview the factory
    // builds.
    const KVWDMCapturePath* path = m_graphFactory->capturePath;
    const KVPreviewFilter* preview = path && path->output ? path->output->preview.get() : nullptr;
    if (!preview || !preview->videoWindow) return;
    const long width = mpVideoPreviewWidget->width();
    const long height = mpVideoPreviewWidget->height();
    preview->videoWindow->SetWindowPosition(0, 0, width, height);
    if (preview->basicVideo) {
      preview->basicVideo->put_DestinationWidth(width);
      preview->basicVideo->put_DestinationHeight(height);
    }
  } catch (...) {
    trace(__LINE__);
  }
}

void KVDSDvGrabDlg::facSetGraphState(long state)
{
  if (!m_graphFactory) return;
  try {
    m_graphFactory->setGraphState(state);
  } catch (...) {
  }
}

void KVDSDvGrabDlg::facGetGraphState(long& state)
{
  if (!m_graphFactory) return;
  try {
    m_graphFactory->graphState(&state);
  } catch (...) {
  }
}

void KVDSDvGrabDlg::facSetCamState(long code, long parameter)
{
  if (!m_graphFactory) return;
  try {
    m_graphFactory->setCamState(code, parameter);
  } catch (...) {
  }
}

void KVDSDvGrabDlg::facSetAVProperty(long property, long value)
{
  if (!m_graphFactory) return;
  try {
    m_graphFactory->setDeviceProperty(property, value);
  } catch (...) {
  }
}

bool KVDSDvGrabDlg::facGetAVProperty(long property, long& value, long& minimum, long& maximum)
{
  if (!m_graphFactory) return false;
  try {
    return m_graphFactory->deviceProperty(property, value, minimum, maximum);
  } catch (...) {
    return false;
  }
}

void KVDSDvGrabDlg::facKillOff()
{
  if (!m_graphFactory) return;
  try {
    facTeardownPath();
    facDispose();
  } catch (...) {
    trace(__LINE__);
  }
}

QString KVDSDvGrabDlg::currentCapturePath() const
{
  const QString extension = m_deviceClass == 4 ? QStringLiteral("mpg") : QStringLiteral("avi");
  return mpCaptureDirCombo->currentText() + QLatin1Char('/') + mpCaptureFileCombo->currentText() +
         QLatin1Char('.') + extension;
}

int32_t KVDSDvGrabDlg::setupCode() const
{
  const QString setup = mpCaptureCfgCombo->currentText();
  if (setup == tr("DVD")) return 3;
  if (setup == tr("SVCD")) return 2;
  if (setup == tr("VCD")) return 1;
  return 4;
}

int32_t KVDSDvGrabDlg::standardCode() const { return mpCaptureStandardCombo->currentText() == tr("NTSC") ? 1 : 2; }

int32_t KVDSDvGrabDlg::splitSize() const
{
  static const int32_t sizes[] = {3784704, 2096000, 795000, 695000};
  const int row = mpHDDRecSplitSizeCombo->currentIndex();
  return row >= 0 && row < 4 ? sizes[row] : 645000;
}
