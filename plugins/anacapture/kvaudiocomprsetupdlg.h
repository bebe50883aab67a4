#pragma once
// The modal dialog in which the user picks the output format of the audio
// compressor chosen in the capture window: one combo of format texts, each
// text once; the choice goes to the engine as the index of the first format
// that shows it.
#include "kvcaptureengine.h"
#include "kvmediatype.h"

#include <QDialog>

class QComboBox;

class KVAudioComprSetupDlg : public QDialog {
  Q_OBJECT
public:
  KVAudioComprSetupDlg(QWidget* parent, kv::KVCaptureEngine* engine);
  ~KVAudioComprSetupDlg() override;

  QComboBox* formatCombo() const { return m_combo; }

public slots:
  void slotSelectAudioFormat(int position);

private:
  void fillCombo();

  kv::KVCaptureEngine* m_engine;
  QComboBox* m_combo = nullptr;
  kv::KVAudioFormatList* m_formats = nullptr; // get 2601, owned
};
