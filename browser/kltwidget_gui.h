#pragma once
// The title tool's text editor (font, size, alignment and spacing controls
// over an editing area) and the "Create text" dialog that turns its text into
// geometry of a project.

#include <QDialog>
#include <QFrame>
#include <QString>

#include <cstdint>

class KLTArea;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;
struct KLProject;
struct KLTFont;

class KLTWidget : public QFrame {
  Q_OBJECT
public:
  explicit KLTWidget(QWidget* parent = nullptr, Qt::WindowFlags flags = {});

  QCheckBox* fitBox = nullptr;
  KLTArea* area = nullptr;
  QComboBox* fontBox = nullptr;
  QComboBox* sizeBox = nullptr;
  QComboBox* spacingBox = nullptr;
  QLabel* fontLabel = nullptr;
  QLabel* sizeLabel = nullptr;
  QLabel* spacingLabel = nullptr;
  QCheckBox* kerningBox = nullptr;
  QToolButton* leftButton = nullptr;
  QToolButton* centerButton = nullptr;
  QToolButton* rightButton = nullptr;
  uint8_t updating = 0;

  // The font of a font box entry; null for none.
  KLTFont* fontAt(int index) const;

signals:
  void textChanged();

public slots:
  void slotTextChanged();
  void fontChanged(int index);
  void sizeChanged(int index);
  void sizeChanged(const QString& text);
  void advanceChanged(int index);
  void advanceChanged(const QString& text);
  void fitToggled(bool on);
  void kerningToggled(bool on);
  void align_left();
  void align_center();
  void align_right();
  void changeCurrentFont(KLTFont* font);
  void changeCurrentSize(double size);
  void changeCurrentAlignment(int alignment);
  void changeCurrentAdvance(double advance);

private:
  void alignClicked(QToolButton* button, int alignment);
};

class KLCreateTextDlg : public QDialog {
  Q_OBJECT
public:
  // The first call makes the dialog, later ones show the kept one (its text
  // and style as they were) for the given project.
  static KLCreateTextDlg* open(QWidget* parent, const QString& caption, KLProject* project);

  KLCreateTextDlg(QWidget* parent, const QString& caption, KLProject* project);

  QPushButton* okButton = nullptr;
  QPushButton* cancelButton = nullptr;
  KLTWidget* text = nullptr;
  QCheckBox* hullBox = nullptr;
  KLProject* project = nullptr;

public slots:
  void accept() override;
  void reject() override;
};

// The text of the last created title; a new dialog starts with it.
QString& KLTLastText();

// Builds the lines' runs into a new "text_" group of the project at 0.01
// units per pixel of the layout (each glyph a group of its own with hull),
// hides the vertices, drops the tangent handles, centres the group's pivot
// and records "Create text". The text group; null when it could not be made.
struct KLGeo;
class KLTCharline;
KLGeo* KLTCreateText(KLProject* project, KLTCharline* first, bool hull, bool fitScale);

// Makes the real text tool the editor of the value controls' RichText.
void KLTInstallRichTextEditor();
