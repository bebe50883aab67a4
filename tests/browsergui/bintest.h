#pragma once
// A bin tab over the started host, with its files in a folder of the test's
// own; helpers that turn bin chunks into bytes and back.
#include "tests/plugins/e2e/e2efixture.h"

#include "browser/klcbitem_gui.h"
#include "shell/klicons.h"
#include "browser/klclipboard_gui.h"
#include "browser/klcbviews_gui.h"
#include "core/klformats.h"
#include "core/klmedia.h"
#include "core/klproject.h"
#include "render/klrender.h"
#include "shell/klasker.h"
#include "tests/support/command.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QMenu>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

class BinTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    e2e::startHost();
    // As the program's start-up does once the engine runs.
    KLEffectIconSetRenderer(KLRenderClip);
    ASSERT_TRUE(dir.isValid());
    project = KLProjectNew();
    tab = std::make_unique<KLClipBoard>(project, path("tavapp.kvcb"));
  }
  void TearDown() override
  {
    others.clear();
    tab.reset();
    KLProjectFree(project);
  }

  QString path(const char* name) const { return dir.filePath(QString::fromUtf8(name)); }

  // A file of the test's folder that ffmpeg makes from `args`.
  QString made(const char* name, const std::string& args)
  {
    int status = -1;
    const std::string out =
        command::run("ffmpeg -v error -y " + args + " " + command::quoted(path(name).toStdString()) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << name << ": " << out;
    return path(name);
  }

  // Runs the tab's icon builder to its end and hands its pictures over.
  void buildIcons()
  {
    QSignalSpy done(tab->tree(), &KLCBTree::iconsBuilt);
    tab->tree()->restartIcons();
    ASSERT_TRUE(done.wait(60000));
    QCoreApplication::sendPostedEvents();
  }

  // Runs the GUI's events until the tab's reads off the GUI thread have all
  // answered (three minutes at most); whether they did.
  bool readsAnswered()
  {
    QElapsedTimer clock;
    clock.start();
    while (tab->readingsRunning() > 0 && clock.elapsed() < 180000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QCoreApplication::processEvents();
    return tab->readingsRunning() == 0;
  }

  // Another tab over the same project (its default bin file given).
  KLClipBoard* another(const QString& defaultBin = QString())
  {
    others.push_back(std::make_unique<KLClipBoard>(project, defaultBin.isEmpty() ? tab->defaultBinFile() : defaultBin));
    return others.back().get();
  }

  static std::vector<uint8_t> binBytes(KLClipBoard* t, KLCBItem* parent = nullptr)
  {
    FILE* f = tmpfile();
    std::vector<uint8_t> out;
    const int size = t->writeBin(nullptr, parent);
    EXPECT_NE(t->writeBin(f, parent), 0);
    out.resize(size_t(ftell(f)));
    rewind(f);
    EXPECT_EQ(fread(out.data(), 1, out.size(), f), out.size());
    fclose(f);
    EXPECT_EQ(size_t(size), out.size()) << "size pass and write disagree";
    return out;
  }

  static int readBytes(KLClipBoard* t, const std::vector<uint8_t>& bytes, KLCBItem* parent = nullptr)
  {
    FILE* f = tmpfile();
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    const int r = t->readBin(f, parent);
    fclose(f);
    return r;
  }

  static std::vector<uint8_t> fileBytes(const QString& p)
  {
    QFile f(p);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray a = f.readAll();
    return std::vector<uint8_t>(a.begin(), a.end());
  }
  static void writeFile(const QString& p, const std::vector<uint8_t>& bytes)
  {
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
  }

  // A media descriptor of the file, probed by the registered formats.
  static KLMedia* probed(const QString& file)
  {
    KLMedia* m = KLMediaCreate(0);
    char name[KL_PATH_MAX];
    std::snprintf(name, sizeof name, "%s", QFile::encodeName(file).constData());
    KLMediaAttr(m, 0, 1, "fullfname", name, nullptr, nullptr);
    EXPECT_TRUE(KLInputFormatFindByMedia(nullptr, m)) << name;
    return m;
  }

  QTemporaryDir dir;
  KLProject* project = nullptr;
  std::unique_ptr<KLClipBoard> tab;
  std::vector<std::unique_ptr<KLClipBoard>> others;
};

// Answers every question at once and keeps its text.
class Told : public KLAsker {
public:
  int ask(Kind, QWidget*, const QString&, const QString& text, const QStringList&, int, int) override
  {
    texts << text;
    return 0;
  }
  QStringList texts;
};

// The texts of the popup a context-menu request at pos of the view's
// viewport opens (closed again unchosen), a checked entry's with " [x]";
// empty when none opens.
inline QStringList popupAt(QAbstractScrollArea* view, const QPoint& pos)
{
  QStringList shown;
  bool looked = false;
  QTimer::singleShot(0, [&] {
    looked = true;
    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
      for (QAction* a : menu->actions())
        if (!a->isSeparator()) shown << a->text() + (a->isChecked() ? QStringLiteral(" [x]") : QString());
      menu->close();
    }
  });
  QContextMenuEvent ev(QContextMenuEvent::Mouse, pos, view->viewport()->mapToGlobal(pos));
  QApplication::sendEvent(view->viewport(), &ev);
  while (!looked) QCoreApplication::processEvents();
  return shown;
}
