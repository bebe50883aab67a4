#pragma once
// Proxies of the bin's media clips: each item's "Use proxy" choice, kept
// with the item in its bin, and the state of its proxy shown on the item
// ("Proxy 42%" while it is made, then "Proxy ready"). A watch per bin tab
// asks the builder (core/klproxy.h) for the proxies its items want, drops
// those of items that went, and shows how far each has come.

#include <QObject>
#include <QSet>
#include <QString>

#include <string>

struct KLCBItem;
class KLClipBoard;
class QTimer;

// The media's file, empty for any other item.
std::string KLCBProxySource(const KLCBItem* item);
// Whether the item's clip gets a proxy: its own choice where one was made,
// else the rule (pictures 1080 lines and above, or a slowly decoded codec).
bool KLCBProxyWanted(const KLCBItem* item);
// The item's choice, stored with it; a proxy no longer wanted stops being
// made, and the preview reads the file again.
void KLCBSetUseProxy(KLCBItem* item, bool on);
// What the item shows of a proxy's state: -1 nothing, 0..99 the percent
// made, 100 ready.
QString KLCBProxyText(int shown);
// Shows that state on the item: its rows' type column and tips, and a bar or
// a mark over its icon in the icon view.
void KLCBShowProxy(KLCBItem* item, int shown);

class KLCBProxyWatch : public QObject {
  Q_OBJECT
public:
  explicit KLCBProxyWatch(KLClipBoard* tab);
  // One pass over the tab's items, as the watch makes every half second.
  void sweep();

private:
  KLClipBoard* m_tab;
  QTimer* m_timer;
  QSet<QString> m_asked; // sources this tab asked for
};
