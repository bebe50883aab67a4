#pragma once
// The information panel of a bin tab: the picture and description of the one
// item selected in the tree. Also the way the browser reaches the media
// player, which double-clicked media open in.

#include "widgets/kldatablock_gui.h"

#include <QFrame>
#include <QPointer>
#include <QtGlobal>

struct KLCBItem;
struct KLMedia;
class KLClipBoard;
class KLSmallMovie;
class QLabel;

// The panel's picture: the item's large icon, or the current frame of its
// animated icon while one plays here.
class KLItemPicture : public KLDragPlace {
public:
  explicit KLItemPicture(QWidget* parent) : KLDragPlace(parent) {}
  QPointer<KLSmallMovie> movie;

protected:
  void paintEvent(QPaintEvent* e) override;
};

class KLItemInfo : public QFrame {
  Q_OBJECT
public:
  KLItemInfo(KLClipBoard* tab, QWidget* parent);
  ~KLItemInfo() override;

  // Fills the panel with the item; null empties it.
  void showItem(KLCBItem* item);
  // The item shown, or null once it went away.
  KLCBItem* item() const;
  // Empties the panel when it shows the item or something inside it, before
  // the item is deleted.
  void forget(KLCBItem* item);
  // Shows the item again when its pictures arrived while it was shown
  // without an animated icon.
  void refresh(KLCBItem* item);
  // Stops the animated icon playing here at its first frame.
  void stopMovie();

  QLabel* text() const { return m_text; }
  KLItemPicture* picture() const { return m_picture; }

public slots:
  void iconDragged();

protected:
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;

private:
  KLCBItem* m_item = nullptr;
  quint64 m_serial = 0;
  KLClipBoard* m_tab;
  int m_kind = -1;
  QLabel* m_text;
  KLItemPicture* m_picture;
};

// The media player as the browser uses it. The shell installs it where it
// makes both windows, so the browser needs no link to the player; without it
// a double-click opens nothing.
struct KLCBPlayer {
  // Remembers the item, loads the media, titles and shows the window.
  void (*open)(quintptr item, const KLMedia* media) = nullptr;
};
void KLCBPlayerInstall(const KLCBPlayer* player);
