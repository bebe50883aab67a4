// Proxies in the bin: the "Use proxy" entry of a media clip's menu, checked
// by the rule until the user decides, the choice kept in the bin file (an
// older bin reads as the rule's); the proxy's progress and its ready mark on
// the item (screenshot of the icon view); the watch of a tab making a
// wanted proxy and making it again after "Clear proxies".
#include "bintest.h"

#include "browser/klcbproxies_gui.h"
#include "core/klproxy.h"

#include <QDir>

#include <algorithm>
#include <cstdlib>

namespace {

constexpr int kProxy = 13, kClear = 14;

class BinProxies : public BinTest {
protected:
  void SetUp() override
  {
    BinTest::SetUp();
    setenv("XDG_CACHE_HOME", path("cache").toLocal8Bit().constData(), 1);
  }
  void TearDown() override
  {
    KLProxyClear();
    unsetenv("XDG_CACHE_HOME");
    BinTest::TearDown();
  }
  // A media item of a clip ffmpeg makes at that size.
  KLCBItem* clipItem(const char* name, const char* size, double seconds = 1)
  {
    const QString file = made(name, std::string("-f lavfi -i testsrc2=size=") + size + ":rate=25 -t " +
                                        std::to_string(seconds) + " -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
    auto* item = new KLCBItem(tab->tree(), CBK_Media);
    item->media = probed(file);
    item->setText(0, QString::fromUtf8(name));
    KLMirrorShow(item->listEntry, true);
    return item;
  }
  const KLClipBoard::MenuEntry* entry(KLCBItem* item, int id)
  {
    entries = tab->menuEntries(item);
    auto it = std::find_if(entries.begin(), entries.end(), [id](const auto& e) { return e.id == id; });
    return it == entries.end() ? nullptr : &*it;
  }
  QList<KLClipBoard::MenuEntry> entries;
};

TEST_F(BinProxies, UseProxyEntryFollowsTheRuleUntilChosenAndIsKeptInTheBin)
{
  KLCBItem* large = clipItem("large.mp4", "1920x1080");
  KLCBItem* small = clipItem("small.mp4", "320x240");
  auto* sound = new KLCBItem(tab->tree(), CBK_Media);
  sound->media = KLMediaCreate(KL_STREAM_AUDIO);
  struct Case {
    KLCBItem* item;
    int checked; // -1: no entry
  } cases[] = {{large, 1}, {small, 0}, {sound, -1}};
  for (const Case& c : cases) {
    const auto* e = entry(c.item, kProxy);
    EXPECT_EQ(e ? e->checked : -1, c.checked) << c.item->caption().toStdString();
    if (e) {
      EXPECT_EQ(e->text, QStringLiteral("Use pro&xy"));
    }
    EXPECT_NE(entry(c.item, kClear), nullptr);
  }
  const auto* clear = entry(nullptr, kClear);
  ASSERT_NE(clear, nullptr);
  EXPECT_EQ(clear->text, QStringLiteral("Clear pro&xies"));

  // The popup shows the entries, the check mark with them; closed unchosen
  // it changes nothing.
  tab->resize(640, 320);
  tab->show();
  QCoreApplication::processEvents();
  KLItemsArea* list = tab->itemsArea();
  list->clearSelection();
  large->listEntry->setSelected(true);
  const QStringList shown = popupAt(list, list->visualItemRect(large->listEntry).center());
  EXPECT_TRUE(shown.contains(QStringLiteral("Use pro&xy [x]"))) << shown.join('|').toStdString();
  EXPECT_EQ(shown.value(shown.size() - 1), QStringLiteral("Clear pro&xies"));
  EXPECT_EQ(large->flags & (CBI_ProxyOn | CBI_ProxyOff), 0);

  // The user turns the large one off and the small one on.
  tab->runCommand(kProxy, large);
  tab->runCommand(kProxy, small);
  EXPECT_EQ(entry(large, kProxy)->checked, 0);
  EXPECT_EQ(entry(small, kProxy)->checked, 1);
  EXPECT_EQ(KLProxyChoice(KLCBProxySource(large)), 0);
  EXPECT_EQ(KLProxyChoice(KLCBProxySource(small)), 1);

  // Read back in another tab: the choices stay; without them (an older bin)
  // the rule's.
  std::vector<uint8_t> bytes = binBytes(tab.get());
  KLClipBoard* other = another();
  ASSERT_EQ(readBytes(other, bytes), 1);
  ASSERT_EQ(other->tree()->topLevelItemCount(), 3);
  KLCBItem* largeBack = KLCBItemOf(other->tree()->topLevelItem(0));
  KLCBItem* smallBack = KLCBItemOf(other->tree()->topLevelItem(1));
  EXPECT_EQ(largeBack->flags & (CBI_ProxyOn | CBI_ProxyOff), CBI_ProxyOff);
  EXPECT_EQ(smallBack->flags & (CBI_ProxyOn | CBI_ProxyOff), CBI_ProxyOn);
  large->flags &= uint16_t(~(CBI_ProxyOn | CBI_ProxyOff));
  KLCBItem* plain = clipItem("plain.mp4", "320x240");
  KLClipBoard* older = another();
  ASSERT_EQ(readBytes(older, binBytes(tab.get())), 1);
  ASSERT_EQ(older->tree()->topLevelItemCount(), 4);
  for (int i : {0, 3}) EXPECT_EQ(KLCBItemOf(older->tree()->topLevelItem(i))->flags & (CBI_ProxyOn | CBI_ProxyOff), 0);
  KLProxySetUse(KLCBProxySource(large), true);
  EXPECT_TRUE(KLCBProxyWanted(KLCBItemOf(older->tree()->topLevelItem(0))));
  EXPECT_FALSE(KLCBProxyWanted(KLCBItemOf(older->tree()->topLevelItem(3))));
  EXPECT_FALSE(KLCBProxyWanted(plain));
}

TEST_F(BinProxies, ProgressAndReadyMarkOnTheItem)
{
  struct Case {
    int shown;
    const char* text;
  } cases[] = {{-1, ""}, {0, "Proxy 0%"}, {42, "Proxy 42%"}, {100, "Proxy ready"}};
  for (const Case& c : cases) EXPECT_EQ(KLCBProxyText(c.shown), QString::fromUtf8(c.text)) << c.shown;

  // The states are set here, not by the tab's watch.
  delete tab->findChild<KLCBProxyWatch*>(QStringLiteral("proxywatch"));
  KLCBItem* item = clipItem("marked.mp4", "1920x1080");
  buildIcons();
  tab->setViewMode(1);
  tab->resize(500, 300);
  tab->show();
  tab->icons()->refresh();
  QCoreApplication::processEvents();
  const QImage plain = tab->icons()->grab().toImage();
  const QRect r = tab->icons()->visualItemRect(item->listEntry->iconItem);
  QDir().mkpath(QDir::tempPath() + "/tavrin-browser-shots");
  for (const int shown : {42, 100}) {
    KLCBShowProxy(item, shown);
    QCoreApplication::processEvents();
    EXPECT_EQ(item->listEntry->text(KLCB_COL_TYPE), KLCBItem::typeText(CBK_Media) + QStringLiteral(" · ") + KLCBProxyText(shown));
    EXPECT_EQ(item->listEntry->iconItem->toolTip(), KLCBProxyText(shown));
    const QImage shot = tab->icons()->grab().toImage();
    shot.save(QDir::tempPath() + QStringLiteral("/tavrin-browser-shots/proxy-%1.png").arg(shown));
    // Something of the icon changed, in its lower half.
    bool changed = false;
    for (int y = r.center().y(); y < r.bottom() && !changed; ++y)
      for (int x = r.left(); x < r.right() && !changed; ++x) changed = shot.pixel(x, y) != plain.pixel(x, y);
    EXPECT_TRUE(changed) << shown;
  }
  // The item list says it in the type column.
  KLCBShowProxy(item, 42);
  tab->setViewMode(0);
  QCoreApplication::processEvents();
  tab->itemsArea()->grab().save(QDir::tempPath() + QStringLiteral("/tavrin-browser-shots/proxy-list.png"));
  KLCBShowProxy(item, -1);
  EXPECT_EQ(item->listEntry->text(KLCB_COL_TYPE), KLCBItem::typeText(CBK_Media));
}

TEST_F(BinProxies, WatchMakesWantedProxiesAgainAfterClear)
{
  KLCBItem* item = clipItem("watched.mp4", "1920x1080");
  auto* watch = tab->findChild<KLCBProxyWatch*>(QStringLiteral("proxywatch"));
  ASSERT_NE(watch, nullptr);
  const std::string source = KLCBProxySource(item);
  auto readyWithin = [&] {
    QElapsedTimer clock;
    clock.start();
    while (item->proxyShown != 100 && clock.elapsed() < 60000) {
      watch->sweep();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return item->proxyShown == 100;
  };
  ASSERT_TRUE(readyWithin()) << KLProxyStatusOf(source).error;
  const std::string proxy = KLProxyReady(source);
  ASSERT_FALSE(proxy.empty());
  tab->runCommand(kClear, nullptr);
  EXPECT_TRUE(KLProxyReady(source).empty());
  EXPECT_FALSE(QFile::exists(QString::fromStdString(proxy)));
  watch->sweep();
  EXPECT_LT(item->proxyShown, 100);
  ASSERT_TRUE(readyWithin());
  EXPECT_EQ(KLProxyReady(source), proxy);
  // Turned off: the item shows no proxy.
  tab->runCommand(kProxy, item);
  watch->sweep();
  EXPECT_EQ(item->proxyShown, -1);
}

} // namespace
