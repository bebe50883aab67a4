#pragma once
// Four small modal choosers: a geometry object of a project, one item of a
// caller's list, the input track of a clip, and one line of text. The
// geometry, track and string dialogs are made by creation functions and run
// by the caller (exec); the result comes back through the caller's pointer.

#include <QDialog>
#include <QListWidgetItem>
#include <QTreeWidgetItem>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTreeWidget;
class QVBoxLayout;
struct KLGeo;
struct KLProject;
struct KLTrack;

// The project's geometry tree lives with the browser, which itself uses
// these choosers: start-up hands the tree in. The widget made must emit
// clicked(KLGeo*) and returnPressed(KLGeo*).
struct KLGeoTreeHooks {
  QWidget* (*create)(QWidget* parent, bool multiSelection, int treeMode) = nullptr;
  void (*setGeometryGroup)(QWidget* tree, KLProject* project) = nullptr;
  // Makes the object's item current and scrolls to it.
  void (*showGeometry)(QWidget* tree, KLGeo* object) = nullptr;
};
void KLChooseGeoSetTree(const KLGeoTreeHooks& hooks);

class KLChooseGeoDlg : public QDialog {
  Q_OBJECT
public:
  static KLChooseGeoDlg* create(QWidget* parent, const QString& caption, KLProject* project, KLGeo** value,
                                int treeMode);
  KLChooseGeoDlg(QWidget* parent, const QString& caption, KLProject* project, KLGeo** value, int treeMode);

  QPushButton* buttonNone;
  QPushButton* buttonCancel;
  QPushButton* buttonOk;
  QWidget* tree = nullptr;
  KLGeo* current;
  KLGeo** result;

public slots:
  void ActGeoClicked(KLGeo* object);
  void ActNoneButton();
  void ActOkButton();
  void ActCancelButton();
};

class KLChooseListItem : public QTreeWidgetItem {
public:
  using QTreeWidgetItem::QTreeWidgetItem;
  int number = 0;
  void* user = nullptr;
};

class KLChooseListDlg : public QDialog {
  Q_OBJECT
public:
  KLChooseListDlg(QWidget* parent, const char* caption, const char* columnTitle, const char* labelText);
  // Number -1 takes the dialog's next number; any other is the item's own.
  void addItem(const QString& text, const QPixmap* icon, void* user, int number);

  QPushButton* buttonCancel;
  QPushButton* buttonOk;
  QTreeWidget* list;
  int nextNumber = 0;
  KLChooseListItem* current = nullptr;

signals:
  void selected(void* user);

public slots:
  void selectionChanged(QTreeWidgetItem* item);
  void doubleClicked(QTreeWidgetItem* item);
  void ActOkButton();
  void ActCancelButton();

protected:
  void closeEvent(QCloseEvent* event) override;
};

class KLTrackListItem : public QListWidgetItem {
public:
  KLTrackListItem(QListWidget* list, KLTrack* track);
  KLTrack* track;
};

class KLChooseTrackDlg : public QDialog {
  Q_OBJECT
public:
  static KLChooseTrackDlg* create(QWidget* parent, const QString& caption, KLTrack* ownTrack, KLTrack** value);
  KLChooseTrackDlg(QWidget* parent, const QString& caption, KLTrack* ownTrack, KLTrack** value);

  QPushButton* buttonPrevious;
  QPushButton* buttonNone;
  QListWidget* list;
  KLTrack** result;

public slots:
  void ActItem(QListWidgetItem* item);
  void ActPreviousButton();
  void ActNoneButton();
};

class KLChooseStringDlg : public QDialog {
  Q_OBJECT
public:
  // The text fits the caller's buffer of bufferSize bytes, its zero included.
  static KLChooseStringDlg* createForText(QWidget* parent, const QString& caption, char* buffer, int bufferSize);
  static KLChooseStringDlg* createForString(QWidget* parent, const QString& caption, QString* string);

  QLineEdit* edit;
  QPushButton* buttonOk;
  QPushButton* buttonCancel;
  char* buffer = nullptr;
  int bufferSize = 0;
  QString* string = nullptr;

public slots:
  void accept() override;

private:
  KLChooseStringDlg(QWidget* parent, const QString& caption);
  void build(const QString& text);
};
