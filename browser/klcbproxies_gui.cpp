/*
 * Ties each media item's proxy choice to the proxy builder and shows the builder's progress on the
 * item. A timer runs a pass over the tab's tree: it hands the item's choice on, asks for a proxy
 * where none is known, and writes the state to the item's rows. The pass remembers the sources it
 * asked for and cancels unfinished ones that no item wants any more. Items and builder are matched
 * by the media's full file name.
 */
#include "klcbproxies_gui.h"

#include "klcbitem_gui.h"
#include "klcbviews_gui.h"
#include "klclipboard_gui.h"

#include "core/klcore.h"
#include "core/klmedia.h"
#include "core/klproxy.h"

#include <QCoreApplication>
#include <QTimer>
#include <QTreeWidgetItemIterator>

#include <mutex>

std::string KLCBProxySource(const KLCBItem* item)
{
  if (!item || item->kind != CBK_Media || !item->media || !item->media->path[0]) return {};
  // Starts empty, so the source is empty when the attribute call writes nothing.
  char full[KL_PATH_MAX] = "";
  KLMediaAttr(item->media, 0, 0, "fullfname", full, nullptr, nullptr);
  return full;
}

bool KLCBProxyWanted(const KLCBItem* item)
{
  if (!item || item->kind != CBK_Media || !item->media) return false;
  // The item's own choice comes before anything the builder knows, so even a finished proxy counts
  // as unwanted once the choice is off.
  if (item->flags & CBI_ProxyOn) return true;
  if (item->flags & CBI_ProxyOff) return false;
  const int v = KLMediaFindStream(item->media, KL_STREAM_VIDEO);
  if (v < 0) return false;
  // The codec is the builder's to find: what it found decides once known.
  const KLProxyStatus st = KLProxyStatusOf(KLCBProxySource(item));
  if (st.state == KLProxyState::NotPicked) return false;
  // The size is tried with no codec given; a picture too small for that rule can still be wanted
  // through the state the builder has settled on.
  if (KLProxyPicks(item->media->stream[v].width, item->media->stream[v].height, {})) return true;
  return st.state != KLProxyState::None && st.state != KLProxyState::Failed && !st.undecided;
}

void KLCBSetUseProxy(KLCBItem* item, bool on)
{
  if (!item || item->kind != CBK_Media) return;
  // Both bits are cleared before one is set, so they never stand together: 0x12, open with the
  // proxy on, becomes 0x22 when turned off. The choice is kept even if the media has no source.
  item->flags = uint16_t((item->flags & ~(CBI_ProxyOn | CBI_ProxyOff)) | (on ? CBI_ProxyOn : CBI_ProxyOff));
  const std::string source = KLCBProxySource(item);
  if (source.empty()) return;
  KLProxySetUse(source, on);
  if (on) KLProxyRequest(source);
}

QString KLCBProxyText(int shown)
{
  if (shown < 0) return {};
  if (shown >= 100) return QCoreApplication::translate("KLCBItem", "Proxy ready");
  // Only %1 is replaced and the last sign stays, so 42 gives "Proxy 42%".
  return QCoreApplication::translate("KLCBItem", "Proxy %1%").arg(shown);
}

void KLCBShowProxy(KLCBItem* item, int shown)
{
  // The pass calls this for its items twice a second; rows and icons are redrawn only when the
  // number changes. A new item starts at -1, which is "nothing shown".
  if (item->proxyShown == shown) return;
  item->proxyShown = int16_t(shown);
  const QString proxy = KLCBProxyText(shown);
  const QString type = KLCBItem::typeText(item->kind);
  for (KLCBMirror* row : {item->listEntry, item->searchEntry}) {
    if (!row) continue;
    row->setText(KLCB_COL_TYPE, proxy.isEmpty() ? type : type + QStringLiteral(" · ") + proxy);
    row->setToolTip(0, proxy);
    if (row->iconItem) row->iconItem->setToolTip(proxy);
  }
  // Comes after proxyShown is set, so the redrawn icon can show the new state.
  item->refreshViews();
}

KLCBProxyWatch::KLCBProxyWatch(KLClipBoard* tab) : QObject(tab), m_tab(tab), m_timer(new QTimer(this))
{
  setObjectName(QStringLiteral("proxywatch"));
  connect(m_timer, &QTimer::timeout, this, &KLCBProxyWatch::sweep);
  m_timer->start(500);
}

void KLCBProxyWatch::sweep()
{
  QTreeWidget* tree = m_tab ? reinterpret_cast<QTreeWidget*>(m_tab->tree()) : nullptr;
  if (!tree) return;
  QSet<QString> present;
  // Held for the whole pass, so that no thread that takes this lock changes the tree under the
  // iterator.
  std::lock_guard<std::recursive_mutex> lock(*m_tab->tree()->mutex());
  for (QTreeWidgetItemIterator it(tree); *it; ++it) {
    KLCBItem* item = KLCBItemOf(*it);
    // An item being read has no streams to judge by yet.
    if (!item || item->kind != CBK_Media || item->reading) continue;
    const std::string source = KLCBProxySource(item);
    if (source.empty()) continue;
    const QString key = QString::fromStdString(source);
    // A choice read from the bin reaches the media source too.
    const int choice = item->flags & CBI_ProxyOn ? 1 : item->flags & CBI_ProxyOff ? 0 : -1;
    if (choice >= 0 && KLProxyChoice(source) != choice) KLProxySetUse(source, choice == 1);
    int shown = -1;
    const bool off = item->flags & CBI_ProxyOff;
    const bool hasVideo = item->media && KLMediaFindStream(item->media, KL_STREAM_VIDEO) >= 0;
    if (!off && hasVideo) {
      // Clips of the same file share one key, so its proxy is kept while at least one of them
      // wants it.
      present.insert(key);
      // The builder looks at the files (and for the rule at what they
      // hold): the window only reads its states.
      KLProxyStatus st = KLProxyStatusOf(source);
      if (st.state == KLProxyState::None) {
        // The second argument is true for an item without a choice of its own. The state is read
        // again below so that this pass already shows the request.
        KLProxyRequest(source, !(item->flags & CBI_ProxyOn));
        m_asked.insert(key);
        st = KLProxyStatusOf(source);
      }
      if (st.state == KLProxyState::Building || st.state == KLProxyState::Waiting) shown = st.percent;
      else if (st.state == KLProxyState::Ready) shown = 100;
    }
    KLCBShowProxy(item, shown);
  }
  // The proxies of items that went (or no longer want one) stop being made.
  for (auto it = m_asked.begin(); it != m_asked.end();) {
    if (present.contains(*it)) {
      ++it;
      continue;
    }
    const KLProxyState st = KLProxyStatusOf(it->toStdString()).state;
    // Only unfinished work is cancelled; a ready proxy is left alone and just forgotten by this
    // tab.
    if (st == KLProxyState::Waiting || st == KLProxyState::Building) KLProxyCancel(it->toStdString());
    it = m_asked.erase(it);
  }
}
