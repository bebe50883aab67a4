#pragma once
// The media chooser: the one dialog through which media files are picked,
// for a Media parameter, for a plug-in's request, or many at once (files and
// whole folder trees) for the browser through an add callback. One instance
// lives for the process, so the folder, the type and the check boxes carry
// over from one use to the next. The folder is its own: choosing a folder
// never changes the process's working folder, which other threads rely on.

#include "core/klmedia.h"

#include <QDialog>
#include <QDir>
#include <QFrame>
#include <QHash>
#include <QImage>
#include <QListWidgetItem>
#include <QStyledItemDelegate>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressDialog;
class QPushButton;
class QToolButton;
struct KLInputFormatEntry;
struct KLProject;

// What previews the chosen media: the media player control (KLTrimCtrl),
// which start-up installs. This stand-in only keeps the media it was given.
class KLMediaPreview : public QFrame {
public:
  KLMediaPreview(QWidget* parent, KLProject* project);
  ~KLMediaPreview() override = default;
  virtual void setMedia(const KLMedia* media);
  // As setMedia, for a caller that must not wait while the file is read:
  // a control that reads files does that work off the GUI thread.
  virtual void setMediaLater(const KLMedia* media) { setMedia(media); }
  // Whether a media set with setMediaLater is still being read.
  virtual bool describing() const { return false; }
  // The media shown, with the marks set in the control.
  virtual void getMedia(KLMedia* media);
  virtual void setProject(KLProject* project);

protected:
  KLMedia m_media;
  KLProject* m_project;
};
using KLMediaPreviewFactory = KLMediaPreview* (*)(QWidget* parent, KLProject* project);
void KLChooseMediaSetPreview(KLMediaPreviewFactory factory);

// The 16 x 16 icon of a media's format; finding the format may probe the
// file and fill in the record. Runs in the icon thread, so it makes images.
using KLMediaIconFunc = QImage (*)(KLMedia* media);
void KLChooseMediaSetIcon(KLMediaIconFunc icon);
KLMediaIconFunc KLChooseMediaIcon();

// The add callback: once per media added on OK. The record lives for the
// call only. Folder is empty for media of the listed folder, else "/" and the
// chosen folder's name, and "/" and a name for each deeper folder.
using KLMediaAddFunc = void (*)(void* user, KLMedia* media, const QString& folder);

class KLMediaListItem : public QListWidgetItem {
public:
  enum Kind { Computer = 0, Drive = 1, Folder = 2, Media = 4 };
  KLMediaListItem(QListWidget* list, int kind, const QString& text);
  int kind;
  KLMedia media;
  bool link = false; // a symbolic link to a folder
  quint64 id;        // what the icon thread's results name it by
};

// Draws the list's entries: the icon at (2, 1), the text after it on a
// baseline below the taller of icon and line; an entry is as high as the
// taller of the two plus 2, and as wide as its text and icon need.
class KLMediaListDelegate : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class KLChooseMediaDlg;

// Builds format icons for the listed media in the background, on copies of
// their records; each result reaches the GUI thread by a queued signal.
class KLMediaIconThread : public QThread {
  Q_OBJECT
public:
  struct Job {
    quint64 id;
    KLMedia media;
  };
  std::vector<Job> jobs;
  std::atomic<bool> running{false};
  void stop();

signals:
  void iconReady(quint64 id, const QImage& image, const QByteArray& media);

protected:
  void run() override;
};

class KLChooseMediaDlg : public QDialog {
  Q_OBJECT
public:
  static int run(const QString& caption, QWidget* parent, KLProject* project, KLMedia* media, uint32_t formatFlags,
                 const char* formatSign, void* user, KLMediaAddFunc add, int allowRelative);
  static int runForField(QWidget* parent, KLProject* project, KLMedia* media, uint32_t formatFlags);
  static int runForService(QWidget* parent, KLProject* project, KLMedia* media, const char* formatSign);
  // The instance, null until the first run.
  static KLChooseMediaDlg* instance();

  KLChooseMediaDlg(QWidget* parent, KLProject* project, KLMedia* media, uint32_t formatFlags,
                   const char* formatSign, void* user, KLMediaAddFunc add, int allowRelative);
  ~KLChooseMediaDlg() override;

  void setFormatFlags(uint32_t flags);
  void setFormatSign(const char* sign);
  void setTargetMedia(KLMedia* media);
  void setMedia(const KLMedia* media);
  void selectCurrent();
  void fillTypeList();
  void fillList(QListWidget* box);
  void fillPathCombo();
  void postRefresh();

  QList<KLInputFormatEntry*> formats;
  int folderView = 1;
  QDir folder;
  QString filter;
  QString sequenceExts;
  QString formatSign;
  uint32_t formatFlags = 0;
  int typeMode = 3; // 0 all files, 1 all known formats, 2 one format, 3 all media files
  bool sequences = true;
  KLInputFormatEntry* chosenFormat = nullptr;
  KLMediaIconThread* iconThread;
  void* user = nullptr;
  KLMediaAddFunc add = nullptr;
  KLProject* project = nullptr;

  QComboBox* comboPath;
  QToolButton* buttonUp;
  QToolButton* buttonPreview;
  QListWidget* listDir;
  QLineEdit* editName;
  QComboBox* comboType;
  QCheckBox* checkSeq;
  QCheckBox* checkRelpath;
  QCheckBox* checkIconsbuilding;
  QPushButton* buttonOK;
  QPushButton* buttonCancel;
  KLMediaPreview* previewCtrl;
  int previewShown = 1;
  KLMedia* target = nullptr;
  KLMedia current;
  QProgressDialog* progress = nullptr;
  int added = 0;
  int total = 0;
  bool selecting = false;
  int listings = 0; // folder listings made, for those who watch the cost

public slots:
  void accept() override;
  void reject() override;
  void sequenceschecked(bool on);
  void iconsbuildingchecked(bool on);
  void typechanged(const QString& text);
  void clicked(QListWidgetItem* item);
  void doubleclicked(QListWidgetItem* item);
  void changedrive(const QString& text);
  void cdup();
  void preview();

protected:
  void customEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

private slots:
  void applyIcon(quint64 id, const QImage& image, const QByteArray& media);

private:
  KLMediaIconThread* newIconThread();
  // Tells the icon thread to stop without waiting for it; with replace a
  // new one takes its place.
  void retireIconThread(bool replace = true);
  // A name or path typed into the file-name field, confirmed with Return.
  void nameEntered(const QString& text);
  int addSelection(KLMediaListItem* entry, const QString& folderText, bool counting);
  void addMedia(const KLMediaListItem* item, const QString& folderText);
  KLMediaListItem* itemById(quint64 id) const;
  bool m_refreshPending = false;
  bool typedChoice = false; // the file typed is the one chosen, whatever the list selects
  QHash<quint64, KLMediaListItem*> m_items; // the media entries of the list, by id
};
