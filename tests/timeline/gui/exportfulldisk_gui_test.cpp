// A disk that fills up during an export, for every output format of the
// program's modules: each export runs once freely, then with the process's
// file-size limit at half its largest file and 100 bytes short of it, so
// that a write fails in the middle and one fails only when the last buffered
// bytes go out at the close. The export job must end each limited run with
// its error message and "Export failed.", never "Export complete", and
// leave no new file under any name the export writes: a folder that held
// none stays empty, and older files of those names keep their bytes. The
// project is the same before and after.
#include "filesizelimit.h"
#include "bodyfixture.h"

#include <unistd.h>
#include "exportcase.h"

#include "shell/klasker.h"
#include "core/kldataform.h"
#include "core/klformats.h"
#include "core/klprojectfile.h"
#include "core/kloutputpreset.h"
#include "core/klshell.h"
#include "tests/support/exportjob.h"
#include "timeline/klexportjob_gui.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using exportcase::Case;

// The names and sizes of a folder's files, for a failure's message.
std::string listing(const std::map<QString, QByteArray>& files)
{
  QStringList n;
  for (const auto& [name, bytes] : files) n << name + " (" + QString::number(bytes.size()) + ")";
  return n.join(", ").toStdString();
}

} // namespace

class ExportFullDisk : public body::BodyTest {
protected:
  void SetUp() override
  {
    BodyTest::SetUp();
    KLAskerSet(&asker);
    savedShell = KLShell();
    KLShellServices shell = savedShell;
    shell.statusMessage = [](const char*) {};
    KLShellInstall(&shell);
    dir = QString::fromStdString(tavTestHome() + "/fulldisk");
    p = newTimeline(1);
    e2e::gradient(e2e::track(p, 0), 0, 1, 2, 0.0, 255, 255, 0, 0, 0, 255);
  }
  void TearDown() override
  {
    KLShellInstall(&savedShell);
    KLAskerSet(nullptr);
    BodyTest::TearDown();
  }

  // Exports [0, 0.4] (ten frames) into a folder that holds only the older
  // files named; the job's status.
  std::string exportCase(const Case& c, const std::map<QString, QByteArray>& older = {})
  {
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    for (const auto& [name, bytes] : older) {
      QFile f(dir + "/" + name);
      EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
    }
    asker.texts.clear();
    return exportcase::Run(job, p->tracks, c, dir.toStdString());
  }
  // The size of the largest file the export wrote.
  qint64 largestFile() const
  {
    qint64 largest = 0;
    for (const QFileInfo& i : QDir(dir).entryInfoList(QDir::Files)) largest = std::max(largest, i.size());
    return largest;
  }

  // Every file of the folder with its bytes.
  std::map<QString, QByteArray> files() const
  {
    std::map<QString, QByteArray> all;
    for (const QFileInfo& i : QDir(dir).entryInfoList(QDir::Files | QDir::Hidden)) {
      QFile f(i.filePath());
      all[i.fileName()] = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("unreadable");
    }
    return all;
  }
  // The project as its file holds it.
  std::string projectBytes() const
  {
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    if (!f) return {};
    KLProjectWrite(p, f);
    std::fclose(f);
    std::string bytes(data, size);
    std::free(data);
    return bytes;
  }

  KLExportJob job;
  body::Answers asker{0};
  KLShellServices savedShell{};
  KLProject* p = nullptr;
  QString dir;
};

TEST_F(ExportFullDisk, EveryFormatEndsWithItsErrorAndNeverComplete)
{
  std::vector<Case> cases = {
      {"DV DIF Export Module", 3, 720, 576, {}},
      {"DV AVI Type 1 Export Module", 3, 720, 576, {}},
      {"DV AVI Type 1 Multi File Export Module", 3, 720, 576, {{"SplitSize", 1}}},
      {"DirectShow Video Export Module", 1, 64, 48, {}},
      {"DirectShow Video Export Module", 3, 64, 48, {}},
      {"DirectShow Audio Export Module", 2, 64, 48, {}},
  };
  // MPEG-1, SVCD, MPEG-2 and DVD, as elementary and as program streams.
  const struct {
    int32_t type;
    int width, height;
  } mpeg[] = {{0, 320, 240}, {3, 480, 576}, {2, 640, 480}, {4, 720, 576}};
  for (const auto& m : mpeg) {
    cases.push_back({"MPEG Video Saver (KL2)", 1, m.width, m.height, {{"Type", m.type}, {"Mode", 1}}});
    cases.push_back({"MPEG Video+Audio Saver (KL2)", 3, m.width, m.height, {{"Type", m.type}, {"Mode", 1}}});
  }
  // Every still-image format, as an image sequence.
  KLOutputFormatEntry* f = nullptr;
  int stills = 0;
  while (KLOutputFormatAttr(f, "next", nullptr, &f, nullptr) && f) {
    if (f->sign && std::strstr(f->sign, "KL_GFL") && f->VideoSaveFrame) {
      cases.push_back({f->sign, 1, 64, 48, {}});
      ++stills;
    }
  }
  EXPECT_GE(stills, 4) << "png, jpeg, bmp and tiff at least";

  const std::string project = projectBytes();
  ASSERT_FALSE(project.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name());
    ASSERT_EQ(exportCase(c), "Export complete") << asker.texts.join(" / ").toStdString();
    const qint64 size = largestFile();
    ASSERT_GT(size, 200);
    // Older files under every name the export writes, for the second run,
    // each beside a file of the name this process would first give its
    // older file (an earlier run's, or the user's own): none is replaced.
    std::map<QString, QByteArray> older;
    for (const auto& [name, bytes] : files()) {
      older[name] = "older " + name.toUtf8();
      older[name + ".older" + QString::number(qint64(getpid()))] = "the user's own";
    }
    bool withOlder = false;
    for (const qint64 limit : {size / 2, size - 100}) {
      SCOPED_TRACE("limit " + std::to_string(limit) + " of " + std::to_string(size) +
                   (withOlder ? ", older files" : ", empty folder"));
      std::string status;
      {
        const FileSizeLimit full{rlim_t(limit)};
        EXPECT_TRUE(full.ok());
        status = exportCase(c, withOlder ? older : std::map<QString, QByteArray>{});
      }
      const std::map<QString, QByteArray> left = files();
      EXPECT_TRUE(left == (withOlder ? older : std::map<QString, QByteArray>{})) << listing(left);
      EXPECT_LE(largestFile(), limit);
      EXPECT_EQ(projectBytes(), project);
      withOlder = !withOlder;
      EXPECT_EQ(status, "Export failed.");
      EXPECT_EQ(asker.texts.size(), 1);
      if (!asker.texts.isEmpty()) {
        EXPECT_TRUE(asker.texts[0].startsWith("Export failed.\nRender error occured:\n\n")) << asker.texts[0].toStdString();
      }
    }
  }
}

// The real message box of a failed export: its caption, text and button,
// and a picture of it for the record.
TEST_F(ExportFullDisk, TheErrorBoxShowsTheSaversText)
{
  KLAskerSet(nullptr);
  QString caption, text;
  QStringList buttons;
  bool grabbed = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    caption = box->windowTitle();
    text = box->text();
    for (QAbstractButton* b : box->buttons()) buttons << b->text();
    grabbed = box->grab().save("/tmp/exporterror.png");
    box->close();
  });
  poll.start(20);
  std::string status;
  {
    const FileSizeLimit full{rlim_t(100000)};
    EXPECT_TRUE(full.ok());
    status = exportCase({"DV DIF Export Module", 3, 720, 576, {}});
  }
  poll.stop();
  EXPECT_EQ(status, "Export failed.");
  EXPECT_EQ(caption, "Export error");
  EXPECT_EQ(text, "Export failed.\nRender error occured:\n\nFile write error");
  EXPECT_EQ(buttons, QStringList{"OK"});
  EXPECT_TRUE(grabbed);
  EXPECT_TRUE(files().empty());
}
