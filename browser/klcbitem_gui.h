#pragma once
// Browser items: everything a bin tab shows is a tree of these (bins,
// folders, effects, media clips, clips, projects, timelines). Each item has a
// row in its tab's item list and, when the browser has one, in the keyword
// search result list; the rows follow the item's caption and small icon.

#include <QPixmap>
#include <QString>
#include <QTreeWidgetItem>

#include <cstdint>
#include <memory>

struct KLCBReading;
struct KLClip;
struct KLEffectClass;
struct KLMedia;
struct KLProject;
class KLClipBoard;
class KLSmallMovie;
class QListWidgetItem;
class QTreeWidget;

enum KLCBItemKind : int32_t {
  CBK_Bin = 0,
  CBK_Folder = 1,
  CBK_Effect = 2,
  CBK_Media = 3,
  CBK_Clip = 4,
  CBK_Project = 5,
  CBK_Timeline = 6,
};

enum KLCBItemFlags : uint16_t {
  CBI_External = 0x01,
  CBI_Open = 0x02,
  CBI_Current = 0x04,
  CBI_InPlayer = 0x08,
  // The user's "Use proxy" choice, kept in the bin; neither: the rule's.
  CBI_ProxyOn = 0x10,
  CBI_ProxyOff = 0x20,
};

// Columns of the item list and of the keyword search list.
enum : int { KLCB_COL_CAPTION = 0, KLCB_COL_TYPE = 1, KLCB_COL_MARKIN = 2, KLCB_COL_MARKOUT = 3,
             KLCB_COL_DURATION = 4, KLCB_COLUMNS = 5 };

struct KLCBItem;

// A row of the item list or of the search list that stands for a browser item.
class KLCBMirror : public QTreeWidgetItem {
public:
  KLCBMirror(QTreeWidget* list, KLCBItem* owner);
  ~KLCBMirror() override;

  KLCBItem* owner = nullptr;
  QListWidgetItem* iconItem = nullptr; // the icon view's entry, or none
};

struct KLCBItem : public QTreeWidgetItem {
  KLCBItem(QTreeWidget* tree, int kind);
  KLCBItem(QTreeWidgetItem* parent, int kind);
  ~KLCBItem() override;

  int32_t kind = 0;
  uint16_t flags = 0;
  KLEffectClass* effectClass = nullptr;
  KLMedia* media = nullptr; // owned
  KLClip* clip = nullptr;   // not owned: copies made for drops share it
  KLProject* project = nullptr;
  QString path;
  KLCBItem* link = nullptr;
  KLCBMirror* listEntry = nullptr;
  KLCBMirror* searchEntry = nullptr;
  QPixmap icon;
  uint8_t iconBuilt = 0;
  uint8_t smallIconFinal = 0;
  // The built still and type icon are shown (iconBuilt and smallIconFinal
  // are set already while the builder makes them).
  uint8_t stillShown = 0;
  uint8_t smallShown = 0;
  QString keywords;
  KLSmallMovie* movie = nullptr; // owned
  // Bins only: the file exists but could not be read, so what the bin holds
  // now must never replace it.
  bool loadFailed = false;
  // The icon builder tried the animated icon (a failure is not retried).
  uint8_t movieTried = 0;
  // A media an add made before any input format had read its file: should
  // the probe that reads it find that no format can, the item goes and the
  // user is told, as the add does with the files it leaves out.
  uint8_t addedUnprobed = 0;
  // Its file is read off the GUI thread now: the icon builder leaves it.
  uint8_t reading = 0;
  // That read, told to stop should the item go first.
  std::weak_ptr<KLCBReading> readBy;
  // A folder an add made to hold its files: a file refused later does not
  // leave it behind empty.
  uint8_t madeByAdd = 0;
  // The proxy's state as the item shows it (KLCBProxyText).
  int16_t proxyShown = -1;
  // Tells a live item from a later one at the same address.
  const quint64 serial;

  // The tab whose tree holds the item; null outside a bin tab.
  KLClipBoard* tab() const;
  QString caption() const { return text(0); }

  // Neither reads the media's file: a media not yet probed shows what its
  // record holds until the icon builder's probe fills it in.
  void addDefaultKeywords();
  // The words for the media's streams, once they are known.
  void addStreamKeywords();
  void updateMediaColumns();
  // Shows the item as being read (its caption slanted, "Being read..." in
  // its rows' first time column) or as it is.
  void showReading(bool on);
  // What a probe off the GUI thread found of the file of a media not probed
  // yet: the media, its keywords and columns. False when the item no longer
  // waits for it. Tree lock held.
  bool takeProbed(const KLMedia* probed);
  void setText(int column, const QString& text);
  void setPixmap(int column, const QPixmap& pixmap);
  // The kind's large picture as the item's icon, until the builder makes one.
  void resetIcon();
  // Shows the item's current icon in the icon view entries of its rows.
  void refreshViews();

  static QString typeText(int kind);

private:
  void init(int kind);
};

// The item a tree item stands for, or null when it is not a browser item.
KLCBItem* KLCBItemOf(QTreeWidgetItem* item);

// Whether an item made with that serial still exists.
bool KLCBItemAlive(const KLCBItem* item, quint64 serial);
bool KLCBItemAlive(const KLCBItem* item);

// Whether the item is a media clip whose file no probe has read yet: its add
// left it to the icon builder, as reading it may take long.
bool KLCBItemUnprobed(const KLCBItem* item);
// Readies such an item to be placed or dragged: its file is probed on a
// thread of its own while the window answers (taking no input for a moment,
// then showing progress with Cancel). True at once for any other item; false
// when the user cancelled, the item went, or no format reads the file (an
// item an add made is then taken out and named to the user, as the add
// does). GUI thread.
bool KLCBItemProbed(KLCBItem* item, QWidget* parent);

// The default keywords' separators: blank, comma, full stop, tab and slash.
QString KLKeywordWords(const QString& text);
