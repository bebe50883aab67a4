#pragma once
// The TV tuner dialog: channel, country code, tuner mode and antenna or cable
// input of the capture device's tuner, and a scan of channels 0 to 99 that
// lists the channels carrying a signal. It talks to the engine only through
// its numbered settings and reports nothing: what the tuner refuses leaves
// the tuner as it was.
#include "kvcaptureengine.h"

#include <QDialog>

class QButtonGroup;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTreeWidget;

class KVTVTuner : public QDialog {
  Q_OBJECT
public:
  KVTVTuner(QWidget* parent, kv::KVCaptureEngine* engine);
  ~KVTVTuner() override;

  bool scanning() const { return m_scanning; }
  int countryCode() const { return m_countryCode; }
  int inputType() const { return m_inputType; }

  QSpinBox* channelBox() const { return m_channel; }
  QTreeWidget* channelList() const { return m_list; }
  QPushButton* scanButton() const { return m_scan; }
  QLineEdit* countryEdit() const { return m_country; }
  QComboBox* modeCombo() const { return m_mode; }
  QComboBox* standardCombo() const { return m_standard; }
  QButtonGroup* inputGroup() const { return m_inputs; }

public slots:
  void slotChangeChannel(int channel);
  void slotScanChannels();
  void slotSelectChannel();
  void slotChangeCountryCode();
  void slotSelectTunerMode(int position);
  void slotSelectInputType(int id);

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  void getInt(int id, int* value, bool* answered = nullptr);
  void refreshChannel();
  void tune(int channel);

  kv::KVCaptureEngine* m_engine;
  int32_t* m_range = nullptr;   // get 2104 (minimum, maximum), owned
  int32_t* m_current = nullptr; // get 2105 (channel, video, audio subchannel), owned
  int m_inputIndex = 0;
  int m_inputType = 1; // 1 antenna, 0 cable
  int m_tunerMode = 0;
  int m_modes = 0;
  int m_standards = 0;
  int m_countryCode = 0;
  bool m_scanning = false;
  bool m_stopScan = false;    // a close came during the scan
  bool m_closeAfterScan = false;

  QSpinBox* m_channel = nullptr;
  QTreeWidget* m_list = nullptr;
  QPushButton* m_scan = nullptr;
  QLineEdit* m_country = nullptr;
  QComboBox* m_mode = nullptr;
  QComboBox* m_standard = nullptr;
  QButtonGroup* m_inputs = nullptr;
};
