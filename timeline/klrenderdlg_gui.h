#pragma once
// The export dialog: the output settings of one timeline, the output type and
// format among the registered output formats, the format's own options and
// checks, the output file, the named profiles, and the start of the export.

#include <QDialog>

class KLExportJob;
class KLVASettings;
class KVStoryboard;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
struct KLOutputFormatEntry;
struct KLOutputPreset;
struct KLProject;

class KLRenderDlg : public QDialog {
  Q_OBJECT
public:
  KLRenderDlg(KVStoryboard* timeline, bool modal);
  ~KLRenderDlg() override;

  // False when there is no output format: the dialog said so and is not to
  // be shown.
  bool usable() const { return m_usable; }

  QPushButton* closeButton = nullptr;
  QPushButton* exportButton = nullptr;
  QPushButton* cancelButton = nullptr;
  QPushButton* saveButton = nullptr;
  QPushButton* profilesButton = nullptr;
  QLineEdit* fileEdit = nullptr;
  QLabel* extLabel = nullptr;
  QPushButton* browseButton = nullptr;
  QLabel* fileLabel = nullptr;
  QPushButton* optionsButton = nullptr;
  QComboBox* formatCombos[4] = {};
  QComboBox* typeCombo = nullptr;
  QLabel* formatLabel = nullptr;
  QCheckBox* yellowCheck = nullptr;
  KLVASettings* page = nullptr;
  QLabel* infoLabel = nullptr;
  KVStoryboard* timeline = nullptr;
  KLProject* project = nullptr;
  double rangeStart = 0, rangeEnd = 0;
  KLOutputFormatEntry* currentFormat = nullptr;
  KLOutputPreset* preset = nullptr;
  QMenu* profileMenu = nullptr;

  // The summary shown when the format checks the settings itself.
  static QString summary(const KLOutputPreset* preset);

public slots:
  void chooseDir();
  void savepreset();
  void set_settings(KLOutputPreset* settings);
  int get_settings(KLOutputPreset* settings);
  void project_settings(KLOutputPreset* settings);
  void fmtparams();
  void removeCurrentFormat();
  void setCurrentFormat(KLOutputFormatEntry* format, bool init);
  void changeCurrentFormat(KLOutputFormatEntry* format);
  void fmt_selected(int type, int item);
  void fmt_va_selected(int item);
  void fmt_v_selected(int item);
  void fmt_a_selected(int item);
  void fmt_sq_selected(int item);
  void fmtypeselected(int type);
  int checkoutParamSettings(bool checkOnly);
  void presetSelected(int id);
  void accept() override;
  void render();
  void reject() override;

protected:
  void keyPressEvent(QKeyEvent* event) override;

private:
  void fillProfileMenu();
  void showPreset();
  void storePreset();
  KLOutputFormatEntry* formatAt(int type, int item) const;
  bool m_usable = true;
};

// The shell's export step for the timeline window's tab of the project.
void KLRunExport(KVStoryboard* timeline);
