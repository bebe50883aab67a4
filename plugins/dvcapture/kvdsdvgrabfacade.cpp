// The capture window's facade over the graph factory: every use of the
// device-graph library goes through one of these slots, which do nothing
// without a factory and keep every failure of the library inside. The library
// reports failures as missing paths and throws nothing of its own; what it
// lets through anyway (memory running out) is caught here all the same.
#include "kvdsdvgrabdlg.h"

#include "kvdeviceinfo.h"
#include "kvgraphfactory.h"
#include "kvpaths.h"
#include "kvwdmcapturefilter.h"
#include "kvtoolhost.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>

namespace {

void trace(long line) { KVToolTraceFailure(__FILE__, line); }

} // namespace

void KVDSDvGrabDlg::facCreate()
{
  m_graph.create();
  // Queued: the reaction may tear down the graph whose poll reports.
  if (m_graph.factory)
    connect(m_graph.factory, &KVGraphFactory::graphEvent, this, &KVDSDvGrabDlg::slotGraphEvent,
            Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
}

void KVDSDvGrabDlg::facDispose() { m_graph.dispose(); }

void KVDSDvGrabDlg::facResetDeviceInfoList(long classMask, long subclassMask)
{
  if (!m_graph.resetDeviceInfoList(classMask, subclassMask)) trace(__LINE__);
}

KVWDMCaptureDeviceInfoList* KVDSDvGrabDlg::facGetDeviceInfoList() { return m_graph.deviceInfoList(); }

void KVDSDvGrabDlg::facUpdateFromDeviceInfo()
{
  if (!m_graph.updateFromDeviceInfo(m_deviceName)) trace(__LINE__);
}

void KVDSDvGrabDlg::facBuildPath()
{
  KVGraphFactory* factory = m_graph.factory;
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
  const PathSettings settings = currentPathSettings();
  m_pathBuiltWith = settings;
  try {
    long type = KVGraphFactory::DeviceCapture;
    if (m_graph.deviceClass == 4 || m_graph.deviceClass == 16) {
      line = __LINE__;
      factory->setEncoderSettings(0, settings.setup, 0, settings.standard, 15, 3, 720, 576, 0, 0, 0, 0, 0, 44100, 0);
      type = m_graph.deviceSubclass == 32 ? 12 : m_graph.deviceSubclass == 128 ? 14 : 10;
    }
    line = __LINE__;
    factory->setSplitSize(settings.splitSize);
    factory->setSceneDetection(settings.sceneDetection);
    line = __LINE__;
    // A file of this window's own: the only kind its clean-up may remove.
    m_ownCaptureFiles.insert(QFileInfo(settings.capturePath).absoluteFilePath());
    factory->buildPath(type, m_deviceName, QString(), settings.capturePath);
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

void KVDSDvGrabDlg::facTeardownPath() { m_graph.teardownPath(); }

int32_t KVDSDvGrabDlg::deviceLineSystem()
{
  // The device of the path, when the path is the chosen device's; else
  // what that device said last.
  KVGraphFactory* factory = m_graph.factory;
  const KVWDMCaptureFilter* source = factory && factory->capturePath ? factory->capturePath->source.get() : nullptr;
  if (!source || !source->transport || source->deviceName != m_deviceName)
    return m_deviceLinesOf == m_deviceName ? m_deviceLines : 0;
  try {
    // OUTPUT SIGNAL MODE of the tape subunit: bit 7 set for the 50-field
    // systems (625 lines); 0xFF says nothing.
    uint8_t frame[fg::kRawAvcFrameBytes] = {fg::avc::STATUS, fg::avc::TAPE_SUBUNIT, 0x78, 0xFF};
    long length = 4;
    const fg::HRESULT hr = source->transport->GetTransportBasicParameters(fg::ED_RAW_EXT_DEV_CMD, &length, frame);
    if (fg::succeeded(hr) && length >= 4 && (frame[0] & 0x0F) == fg::avc::STABLE && frame[3] != 0xFF) {
      m_deviceLines = (frame[3] & 0x80) ? 625 : 525;
      m_deviceLinesOf = m_deviceName;
      return m_deviceLines;
    }
  } catch (...) {
    trace(__LINE__);
  }
  return m_deviceLinesOf == m_deviceName ? m_deviceLines : 0;
}

void KVDSDvGrabDlg::facCapture()
{
  if (!m_graph.factory) return;
  try {
    m_graph.factory->startCapture();
  } catch (...) {
  }
}

void KVDSDvGrabDlg::facCaptureStop()
{
  if (!m_graph.factory) return;
  try {
    m_graph.factory->stopGraph();
  } catch (...) {
  }
}

void KVDSDvGrabDlg::facPreview() { m_graph.preview(); }

void KVDSDvGrabDlg::facNoPreview() { m_graph.noPreview(); }

void KVDSDvGrabDlg::facApplyGeometry()
{
  if (!m_graph.factory || !m_graph.factory->graph) return;
  try {
    // The device capture path is the only one whose preview the factory
    // builds.
    const KVWDMCapturePath* path = m_graph.factory->capturePath;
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

void KVDSDvGrabDlg::facSetGraphState(long state) { m_graph.setGraphState(state); }

void KVDSDvGrabDlg::facGetGraphState(long& state) { m_graph.graphState(state); }

void KVDSDvGrabDlg::facSetCamState(long code, long parameter) { m_graph.setCamState(code, parameter); }

void KVDSDvGrabDlg::facSetAVProperty(long property, long value)
{
  if (!m_graph.factory) return;
  try {
    m_graph.factory->setDeviceProperty(property, value);
  } catch (...) {
  }
}

bool KVDSDvGrabDlg::facGetAVProperty(long property, long& value, long& minimum, long& maximum)
{
  if (!m_graph.factory) return false;
  try {
    return m_graph.factory->deviceProperty(property, value, minimum, maximum);
  } catch (...) {
    return false;
  }
}

void KVDSDvGrabDlg::facKillOff()
{
  if (!m_graph.factory) return;
  try {
    facTeardownPath();
    facDispose();
  } catch (...) {
    trace(__LINE__);
  }
}

QString KVDSDvGrabDlg::currentCapturePath() const
{
  const QString extension = m_graph.deviceClass == 4 ? QStringLiteral("mpg") : QStringLiteral("avi");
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

namespace {

std::function<int32_t(int32_t)>& splitSizeSeam()
{
  static std::function<int32_t(int32_t)> seam;
  return seam;
}

} // namespace

void KVDSDvGrabDlg::setSplitSizeOf(std::function<int32_t(int32_t)> sizeOf) { splitSizeSeam() = std::move(sizeOf); }

int32_t KVDSDvGrabDlg::splitSize() const
{
  static const int32_t sizes[] = {3784704, 2096000, 795000, 695000};
  const int row = mpHDDRecSplitSizeCombo->currentIndex();
  const int32_t size = row >= 0 && row < 4 ? sizes[row] : 645000;
  if (const auto& sizeOf = splitSizeSeam()) return sizeOf(size);
  return size;
}

KVDSDvGrabDlg::PathSettings KVDSDvGrabDlg::currentPathSettings() const
{
  PathSettings s;
  s.capturePath = currentCapturePath();
  s.splitSize = splitSize();
  s.sceneDetection = mpHDDRecSceneDetectCheck->isChecked();
  // Only the encoders of MPEG devices and boards take the setup and the
  // standard: a DV device records its own.
  if (m_graph.deviceClass == 4 || m_graph.deviceClass == 16) {
    s.setup = setupCode();
    s.standard = standardCode();
  }
  return s;
}
