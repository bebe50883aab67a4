#pragma once
// A bin tab of the browser: its tree of items, the item list and icon view
// that mirror it, and the bin files that hold the contents of its bins.

#include <QList>
#include <QPointer>
#include <QTreeWidget>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "klcbwindow_gui.h"
#include "core/klmedia.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

struct KLCBItem;
struct KLCBReading;
struct KLDNDData;
struct KLMedia;
struct KLProject;
struct KLClip;
struct KLMedia;
class KLCBTree;
class KLItemsArea;
class KLCBIcons;
class KLItemInfo;
class QTreeWidget;
class QTreeWidgetItem;

class KLClipBoard : public KLTabWindow {
  Q_OBJECT
public:
  // `ownProject` receives clips read from bin files and classes that the
  // registry lacks; not owned. `defaultBinFile` is the default bin's file.
  KLClipBoard(KLProject* ownProject, const QString& defaultBinFile, QWidget* parent = nullptr);
  ~KLClipBoard() override;

  KLCBTree* tree() const { return m_tree; }
  KLItemsArea* itemsArea() const { return m_items; }
  KLCBIcons* icons() const { return m_icons; }
  KLItemInfo* info() const { return m_info; }
  // The keyword search's result list; none until the browser window gives one.
  QTreeWidget* searchList() const { return m_searchList; }
  void setSearchList(QTreeWidget* list) { m_searchList = list; }
  KLProject* ownProject() const { return m_project; }
  QSplitter* layoutSplitter() const override { return m_splitter; }
  // Mode 1 shows the icon view, any other the item list.
  void setViewMode(int mode) override;
  const QString& defaultBinFile() const { return m_defaultBin; }

  // Bin chunks (writers: a size pass with a null file).
  int writeBin(FILE* f, KLCBItem* parent);
  int readBin(FILE* f, KLCBItem* parent);
  int writeItem(FILE* f, KLCBItem* item);
  KLCBItem* readItem(FILE* f, KLCBItem* parent);
  int writeUsedClasses(FILE* f);
  void readUsedClasses(FILE* f);

  // Writes a loaded bin's children to its file through a temporary file
  // beside it; false with the reason in `error`. A bin whose file failed to
  // read is refused.
  bool saveBinFile(KLCBItem* bin, QString* error);
  // Reads a bin's file into it; the result of readBin, or 0 when the file
  // does not open (errno tells why).
  int loadBinFile(KLCBItem* bin, bool* opened = nullptr);
  // Every loaded bin written to its file, as the window does when it closes.
  void saveOpenBins();

  // Clips of clip items (read from bins, dropped, taken from the timeline)
  // belong to the tab: items share them, the tab frees them when it goes.
  void adoptClip(KLClip* clip);

  void makeFavorites();
  KLCBItem* childByCaption(KLCBItem* parent, const QString& caption) const;
  KLCBItem* itemByPath(const QString& path, int kind, int flags);

  // Popup menu entries for an item (null: empty space), in menu order; a
  // zero id stands for a separator.
  struct MenuEntry {
    int id;
    QString text;
    bool enabled;
    int checked = -1; // 0 or 1 for an entry with a check mark
  };
  QList<MenuEntry> menuEntries(KLCBItem* item) const;
  // Runs the command of a popup menu entry on the item (null: empty space).
  void runCommand(int id, KLCBItem* item);

  KLCBItem* newFolder(KLCBItem* parent, const QString& name);
  // The bin file a chosen name stands for: ".kvcb" added unless the name's
  // last full stop comes after its last slash or colon.
  static QString binFileName(const QString& chosen);
  // Adds a bin item for the file under the parent (null: top level): a new
  // empty loaded bin, or with `link` a link to an existing bin; refusals are
  // told through the asker. The new item, or null.
  KLCBItem* addBin(KLCBItem* parent, const QString& file, bool link);
  void deleteItem(KLCBItem* item);
  KLCBItem* makeCopy(KLCBItem* item);

  // The information panel in place of the item list and icon view, showing
  // the item; and back.
  void showItemInfo(KLCBItem* item);
  void hideItemInfo();

  // The clip for a media file dropped or placed on a timeline: of the one
  // effect class that takes the media, or of the one the user picks when
  // several do (bit 0 of `wanted` asks for video, bit 1 for sound). Null
  // when none takes it or the user cancels.
  static KLClip* chooseEffectForMedia(KLMedia* media, QWidget* parent, int wanted);

  // The item the tree's selection last showed: the default destination of
  // added media. Null when there is none or it is gone.
  KLCBItem* target() const;
  void setTarget(KLCBItem* item);
  // "Add Media file(s)": every file picked in the media chooser becomes a
  // media clip item under the destination (null: the target, or a new
  // top-level "Media" folder when there is none).
  void addMediaFiles(KLCBItem* destination);
  // Files dragged in from a file manager, added as "Add Media file(s)" adds
  // the files picked in the chooser: under the destination (null as there),
  // those no input format reads named to the user. The media of the items
  // made, in the files' order.
  std::vector<KLMedia> addDroppedFiles(KLCBItem* destination, const QStringList& paths);
  // The destination the "Add Media Clips" button gives its files.
  KLCBItem* addDestination();
  // The chooser's callback, once per picked file; `tab` is the tab.
  static void addChosenMedia(void* tab, KLMedia* media, const QString& folder);
  // A media clip item for a copy of the media under the parent; a null parent
  // makes a new top-level "Media" folder first, which becomes the target.
  KLCBItem* addMediaItem(KLCBItem* parent, const KLMedia* media);
  // A media item an add made before its file was probed, which no input
  // format reads after all: the item goes, and the file is named to the user
  // as the add names those it leaves out (with them while an add runs), with
  // `why` or else the reason the file shows. A "Media" folder an add made
  // for it goes with it when it is left empty.
  void refuseUnreadable(KLCBItem* item, const QString& why = QString());
  // Reads the file of a media item an add could not describe within its cut
  // on a helper thread, the item showing as being read meanwhile; the item
  // is filled in when the file is known, or refused with the reason.
  void readInBackground(KLCBItem* item);
  // How many such reads run.
  int readingsRunning() const { return int(m_readings.size()); }
  // Copies of the current project's selected clips, loosened from its tracks
  // and geometry, as clip items under the parent (null: top level). The
  // number of items made.
  int addFromTimeline(KLCBItem* parent);
  // The application clipboard's media or clip record under the item (its
  // parent for media clips and clips; null: top level).
  void paste(KLCBItem* item);
  // The item at the current timeline's current time; false when there is no
  // timeline window to take it.
  bool placeOnTimeline(KLCBItem* item);
  // The Keyword Search results over the items as they are now.
  static void refreshSearchResults();

public slots:
  // Marks set in the media player, for the item it was opened from.
  void setOrgMarks(quintptr item, KLMedia* media, bool reserved);
  // Media open in the media player; folders become the current item.
  void itemDoubleClicked(QTreeWidgetItem* item);
  // "Add Media Clips" button: into the target folder, or beside the target
  // media clip.
  void addMedia();
  // Double-click on empty tree space.
  void addMediaOnEmptySpace();
  // The tree's current item shown: a folder's or loaded bin's children in
  // the item list or icon view.
  void itemChanged(QTreeWidgetItem* item);
  void leftPopupMenu(QTreeWidgetItem* item, const QPoint& pos);
  void viewMenuAboutToShow() {}
  void itemExpanded(QTreeWidgetItem* item);
  void itemCollapsed(QTreeWidgetItem* item);

private:
  int readItemAt(FILE* f, KLCBItem* parent, int depth, KLCBItem** out);
  int readBinAt(FILE* f, KLCBItem* parent, int depth);
  KLCBItem* newItem(KLCBItem* parent, int kind);
  // Deletes the items (taken out of the tree) with their subtrees; their
  // rows and icon entries go first, in runs.
  void deleteItems(const QList<QTreeWidgetItem*>& items);
  // One message for files left out, each with the reason.
  void tellRefused(const QStringList& files);
  void readingDone(KLCBItem* item, quint64 serial, const KLCBReading& reading);
  // Tells the helpers of the tab's reads that nobody waits for them.
  void stopReadings();
  // One add of media files under the destination: `choose` hands each file to
  // addChosenMedia and says whether the files were taken (false: cancelled).
  void runAdd(KLCBItem* destination, const std::function<bool()>& choose);

  KLProject* m_project;
  QString m_defaultBin;
  QSplitter* m_splitter;
  KLCBTree* m_tree;
  KLItemsArea* m_items;
  KLCBIcons* m_icons;
  KLItemInfo* m_info;
  // The search page may go before the tab.
  QPointer<QTreeWidget> m_searchList;
  QList<KLClip*> m_clips;
  QSet<QString> m_reading; // bin files being read, so a bin never reads itself
  int m_depth = 0;
  KLCBItem* m_target = nullptr;
  quint64 m_targetSerial = 0;
  KLCBItem* m_previous = nullptr;
  quint64 m_previousSerial = 0;
  // While the media chooser runs: files added, the folder it made, the
  // folder of the last file.
  int m_added = 0;
  bool m_choosing = false;
  KLCBItem* m_madeFolder = nullptr;
  std::vector<KLCBItem*>* m_addedItems = nullptr; // the running add's items, when its caller wants them
  QString m_lastMediaDir;
  QStringList m_refused; // files of the running add that no input format reads, each with the reason
  QStringList m_refusedLater; // files of earlier adds that no input format reads, not told yet
  std::vector<std::shared_ptr<KLCBReading>> m_readings; // files read off the GUI thread now
};

// Clears what a clip copied into a bin still holds of its timeline: its
// track, geometry and input tracks (the previous-track marker stays).
void KLCBDetachClip(KLClip* clip);

// Clips of the project with both selection flags set; 0 for null.
int KLCountSelectedClips(KLProject* project);
