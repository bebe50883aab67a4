#pragma once
// The tabbed settings dialog of the capture window: the capture device's
// video input, analog video standard, colour space, frame size and frame
// rate, and the sound device's mixer input and format. Every choice goes to
// the engine at once; the choices are kept in "kpx.vidgrab2.ini" in the
// user's home folder and applied again when the dialog next opens.
#include "kvcapturedevice.h"
#include "kvcaptureengine.h"
#include "kvmediatype.h"
#include "kvsetupformats.h"

#include <QDialog>

#include <vector>

class QComboBox;
class QPushButton;
class QTabWidget;

class KVVideoAudioSetupDlg : public QDialog {
  Q_OBJECT
public:
  // The settings file lies in homeFolder (the user's home folder when empty).
  KVVideoAudioSetupDlg(QWidget* parent, kv::KVCaptureEngine* engine, const QString& homeFolder = QString());
  ~KVVideoAudioSetupDlg() override;

  QString settingsPath() const { return m_settingsPath; }

  // Gives the engine's devices the choices the settings file keeps, as
  // opening the dialog does, without showing it; nothing without a file.
  static void applyStoredChoices(kv::KVCaptureEngine* engine, const QString& homeFolder);

  QTabWidget* tabs() const { return m_tabs; }
  QComboBox* inputCombo() const { return m_input; }
  QComboBox* standardCombo() const { return m_standard; }
  QComboBox* framerateCombo() const { return m_framerate; }
  QComboBox* colorspaceCombo() const { return m_colorspace; }
  QComboBox* framesizeCombo() const { return m_framesize; }
  QComboBox* audioInputCombo() const { return m_audioInput; }
  QComboBox* audioFormatCombo() const { return m_audioFormat; }
  QPushButton* tunerButton() const { return m_tunerButton; }
  QPushButton* okButton() const { return m_ok; }

public slots:
  void slotSelectVideoInput(int index);
  void slotSelectVideoStandard(int position);
  void slotSelectFramerate(int position);
  void slotSelectFramesize(int position);
  void slotSelectColorspace(int position);
  void slotSelectAudioInput(int index);
  void slotSelectAudioFormat(int position);
  void slotOpenTVTuner();

protected:
  // Both save the choices; a file that cannot be written is reported.
  void closeEvent(QCloseEvent* event) override;
  void done(int result) override;

private:
  void saveAndReport();
  void readVideoInputs();
  void readStandards();
  void readFormats();
  void readAudio();
  void applyStoredSettings();
  bool writeSettings();

  fg::HRESULT buildSizeCandidates();
  fg::HRESULT fillColorspaceAndSizes();
  fg::HRESULT fillFramerates();
  void followStandardRate(int previousStandard);
  void applyFormat();

  kv::KVCaptureEngine* m_engine;
  QString m_settingsPath;
  bool m_saved = false;

  bool m_dv = false;
  kv::KVVideoInputList* m_inputs = nullptr;     // get 2020, owned
  int m_currentInput = 0;
  kv::KVVideoFormatList* m_formats = nullptr;   // get 2030, owned
  int m_currentStandard = 0;
  int m_availableStandards = 0;
  int m_rateRecord = -1; // position in m_rates of the selected size's record
  int m_width = 0, m_height = 0;
  int64_t m_interval = 0;
  int m_colorspaceIndex = 0; // subtype index
  std::vector<kv::KVSizeCandidate> m_sizes;
  std::vector<kv::KVFrameRateList> m_rates;
  std::vector<kv::KVFrameSize> m_sizeItems; // the frame-size combo's sizes
  kv::KVAudioInputList* m_audioInputs = nullptr;   // get 2203, owned
  int m_audioInputIndex = 0;
  kv::KVAudioFormatList* m_audioFormats = nullptr; // get 2201, owned
  uint8_t m_currentAudioFormat[20] = {};

  QTabWidget* m_tabs = nullptr;
  QComboBox* m_input = nullptr;
  QComboBox* m_standard = nullptr;
  QComboBox* m_framerate = nullptr;
  QComboBox* m_colorspace = nullptr;
  QComboBox* m_framesize = nullptr;
  QComboBox* m_audioInput = nullptr;
  QComboBox* m_audioFormat = nullptr;
  QPushButton* m_tunerButton = nullptr;
  QPushButton* m_ok = nullptr;
};
