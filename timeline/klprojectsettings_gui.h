#pragma once
// The video and audio settings page (KLVASettings), the editor of one
// KLOutputPreset's frame and sound settings, and the timeline settings
// dialog built on it. The export dialog embeds the page in its extended
// form (frame step, digits of sequence file names, field order).

#include <QDialog>
#include <QWidget>

class KLFieldStyleButton;
class KLNumber;
class KVStoryboard;
class QComboBox;
class QGroupBox;
class QLabel;
class QMenu;
class QPushButton;
struct KLOutputPreset;
struct KLVAInput;

class KLVASettings : public QWidget {
  Q_OBJECT
public:
  KLVASettings(QWidget* parent, int extended);

  void setSettings(const KLOutputPreset* record);
  // Nonzero when the page's values are valid and were stored into the
  // record; 0 after telling the user ("Invalid Value").
  int apply(KLOutputPreset* record);

  QGroupBox* audioGroup = nullptr;
  QComboBox* bitsCombo = nullptr;
  QComboBox* channelsCombo = nullptr;
  QLabel* channelsLabel = nullptr;
  QLabel* rateLabel = nullptr;
  QComboBox* rateCombo = nullptr;
  QLabel* bitsLabel = nullptr;
  QGroupBox* videoGroup = nullptr;
  QComboBox* imAspectCombo = nullptr;
  QLabel* aspectLabel = nullptr;
  QLabel* imAspectLabel = nullptr;
  QLabel* xLabel = nullptr;
  KLNumber* widthField = nullptr;
  KLNumber* heightField = nullptr;
  KLNumber* pixelAspectField = nullptr;
  QLabel* resolutionLabel = nullptr;
  QLabel* frameRateLabel = nullptr;
  QLabel* fpsLabel = nullptr;
  QComboBox* frameRateCombo = nullptr;
  QPushButton* presetButton = nullptr;
  KLNumber* stepField = nullptr;
  KLNumber* digitsField = nullptr;
  KLFieldStyleButton* fieldsButton = nullptr;
  QLabel* stepLabel = nullptr;
  QLabel* digitsLabel = nullptr;
  QLabel* fieldsLabel = nullptr;
  int extended = 0;
  QMenu* presetMenu = nullptr;

public slots:
  void setReadOnly(bool);
  void customselected(int index);
  void imageAspectChanged(int item);
  void widthChanged(double);
  void heightChanged(double);

private:
  void setImageAspect(double imageAspect);
  void couple();
  void setPixelAspect(double value);
};

class KLProjectSettings : public QDialog {
  Q_OBJECT
public:
  KLProjectSettings(KVStoryboard* timeline, bool modal, Qt::WindowFlags flags = {});

  QPushButton* okButton = nullptr;
  QPushButton* cancelButton = nullptr;
  KLVASettings* page = nullptr;
  KVStoryboard* timeline = nullptr;

public slots:
  void accept() override;
  void reject() override;

protected:
  void keyPressEvent(QKeyEvent* event) override;
};

// The shell's timeline settings step: the dialog for the timeline window's
// tab of the project, run modally; true when accepted.
bool KLRunProjectSettings(KVStoryboard* timeline);
