// Undo, redo and a project load beside a bin whose icon builder is reading a
// long MPEG file (opening one indexes it whole), on a busy machine: the window never stops for the builder,
// and the timeline's thumbnails and sound band and the bin's icons are whole
// again right after each step.
#include "binwindow.h"

#include "browser/klcbitem_gui.h"
#include "browser/klcbpictures.h"
#include "browser/klcbthumbs_gui.h"
#include "browser/klcbviews_gui.h"
#include "browser/klcbwindow_gui.h"
#include "browser/klclipboard_gui.h"
#include "core/klformats.h"
#include "core/klmedia.h"
#include "shell/kldndobject.h"
#include "host/klsvc_picsound.h"
#include "timeline/kviconbuilder.h"
#include "timeline/kvrecords.h"
#include "tests/support/busyload.h"
#include "tests/support/command.h"
#include "tests/support/stallprobe.h"

#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Grey pictures and a slow sine for the fixture's clips, which render
// nothing of their own.
KLPicture* grey(KLInstance* inst)
{
  KLPicture* pic = klsvc::KLPicNew(inst->Width, inst->Height);
  if (pic && pic->Pixels32) std::memset(pic->Pixels32, 0x80, size_t(pic->Width) * pic->Height * 4);
  return pic;
}
KLSound* tone(KLInstance* inst)
{
  KLSound* s = klsvc::KLSoundNew(inst->SoundStart, inst->SoundEnd, inst->SampleRate, inst->Channels);
  for (uint32_t i = 0; s && i < s->Frames; ++i)
    for (uint32_t ch = 0; ch < s->Channels; ++ch) s->Samples[i * s->Channels + ch] = 0.8f * float(std::sin(i * 0.01));
  return s;
}

class LoadedBinUndo : public binwindow::BinBesideWindow {
protected:
  void SetUp() override
  {
    WindowTest::SetUp();
    ASSERT_TRUE(home.isValid());
    const groups::Classes& k = groups::classes();
    for (KLEffectClass* c : {k.media, k.transition, k.filter, k.filter2}) {
      saved.push_back({c, c->RenderVideoFunction, c->RenderAudioFunction});
      c->RenderVideoFunction = grey;
    }
    for (KLEffectClass* c : {k.sound, k.soundFilter}) {
      saved.push_back({c, c->RenderVideoFunction, c->RenderAudioFunction});
      c->RenderAudioFunction = tone;
    }
    openBinAndWindow();
    // As the clip area's icon modes set them, before the history starts.
    wantPictures();
    ASSERT_EQ(window->historyObject.Init(), 1);
    window->show();
    KVClipIconBuilderStart();
  }
  void TearDown() override
  {
    KVClipIconBuilderStop();
    closeBinAndWindow();
    WindowTest::TearDown();
    for (const Saved& c : saved) {
      c.cls->RenderVideoFunction = c.video;
      c.cls->RenderAudioFunction = c.audio;
    }
  }

  KLCBItem* mediaItem(const QString& file)
  {
    KLMedia m;
    std::memset(&m, 0, sizeof m);
    qstrncpy(m.path, QFile::encodeName(file).constData(), sizeof m.path);
    EXPECT_TRUE(KLInputFormatFindByMedia(nullptr, &m)) << m.path;
    return tab->addMediaItem(tab->itemByPath("Media", CBK_Folder, 0), &m);
  }
  QString still(const char* name, QColor colour)
  {
    const QString file = home.filePath(QString::fromUtf8(name));
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(colour);
    EXPECT_TRUE(image.save(file));
    return file;
  }
  // Six hours of tiny grey pictures: cheap to make, long to read whole, so
  // that the reading outlasts the steps even on a quick machine.
  QString longMpeg()
  {
    const std::string file = home.filePath(QStringLiteral("long.mpg")).toStdString();
    int status = -1;
    // A video elementary stream: unlike a program stream, which opens from
    // a few of its parts, it is read whole at its first opening in the
    // program, so the bin's builder is inside a long read when the undo
    // runs (later openings share what that read learnt).
    command::run("ffmpeg -v error -y -f lavfi -i color=c=gray:size=16x16:rate=50 -t 21600 -c:v mpeg1video -g 250 -b:v 8k "
                 "-f mpeg1video " + command::quoted(file),
                 &status);
    EXPECT_EQ(status, 0);
    return QString::fromStdString(file);
  }

  // The bin's media items, by caption.
  std::vector<KLCBItem*> binMedia()
  {
    std::vector<KLCBItem*> out;
    std::lock_guard<std::recursive_mutex> lock(*tab->tree()->mutex());
    for (QTreeWidgetItemIterator it(tab->tree()); *it; ++it)
      if (KLCBItem* item = KLCBItemOf(*it); item && item->kind == CBK_Media) out.push_back(item);
    return out;
  }
  static QImage typeIcon(KLCBItem* item)
  {
    return item->QTreeWidgetItem::icon(0).pixmap(16, 16).toImage().convertToFormat(QImage::Format_RGB32);
  }
  // Every media item shows its type (the long file's only with `all`);
  // every still its picture.
  bool binWhole(bool all)
  {
    for (KLCBItem* item : binMedia()) {
      std::lock_guard<std::recursive_mutex> lock(*tab->tree()->mutex());
      if (!all && item->text(0) == QLatin1String("long.mpg")) continue;
      if (typeIcon(item) != mediaIconImage(item->media).convertToFormat(QImage::Format_RGB32)) return false;
      if (item->text(0).endsWith(QLatin1String(".png")) && item->icon.size() != QSize(60, 45)) return false;
    }
    return true;
  }

  // Clips with icons or a sound band, and whether each has all of them.
  std::vector<std::string> timelineMissing()
  {
    std::vector<std::string> missing;
    KLProject* p = window->currentProject();
    KLLocker lock;
    for (KLTrack* t = p ? p->tracks : nullptr; t; t = t->next)
      for (KLClip* c = t->clips; c; c = c->next) {
        KVClipGuiRecord* r = KVClipRecord(c);
        // The fixture's clips; a clip the step itself made or took is
        // rendered anew.
        if (!r || !c->cls->Sign || std::strncmp(c->cls->Sign, "grp-", 4) != 0) continue;
        const bool sound = c->cls && c->cls->RenderAudioFunction;
        if (sound && !r->waveform) missing.push_back(std::string("sound band ") + c->cls->Sign);
        if (!sound && r->icons)
          for (uint32_t i = 0; i < r->icons->count; ++i)
            if (!r->icons->entries[i].picture) missing.push_back(std::string("icon of ") + c->cls->Sign);
      }
    return missing;
  }
  // Gives every clip icons (two each) or a sound band.
  void wantPictures()
  {
    KLProject* p = window->currentProject();
    KLLocker lock;
    for (KLTrack* t = p->tracks; t; t = t->next)
      for (KLClip* c = t->clips; c; c = c->next) {
        KVClipGuiRecord* r = KVClipRecord(c);
        r->iconMode = c->cls->RenderAudioFunction ? KV_ICONS_WAVEFORM : KV_ICONS_TWO;
        KVClipIconCount(r->icons, c);
      }
  }

  struct Saved {
    KLEffectClass* cls;
    KLEffectVideoFunc video;
    KLEffectAudioFunc audio;
  };
  std::vector<Saved> saved;
  QTemporaryDir home{QString::fromStdString(tavTestHome()) + "/loaded-XXXXXX"};
};

TEST_F(LoadedBinUndo, UndoRedoAndLoadNeverWaitForTheBinsIconsAndKeepThePictures)
{
  const QString project = home.filePath(QStringLiteral("undo.tvp"));
  const QString mpeg = longMpeg();
  KLCBItem* red = mediaItem(still("red.png", Qt::red));
  mediaItem(still("blue.png", Qt::blue));
  ASSERT_TRUE(red);
  ASSERT_TRUE(spinUntil([&] { return timelineMissing().empty(); }, 60000)) << timelineMissing().front();
  tab->tree()->restartIcons();
  ASSERT_TRUE(spinUntil([&] { return binWhole(true); }, 60000));
  ASSERT_EQ(window->saveProjectFile(project), 1);

  // A placing, then the long file joins the bin: its picture takes the
  // builder a long while.
  window->previewSetTime(20);
  tab->runCommand(9, red);
  ASSERT_TRUE(spinUntil([&] { return timelineMissing().empty(); }, 60000)) << timelineMissing().front();
  ASSERT_TRUE(mediaItem(mpeg));
  KLUndoAddf(nullptr, "%d MediaClips added", 1);
  tab->tree()->restartIcons();

  BusyLoad load;
  StallProbe probe;
  const QString shots = QStringLiteral("/tmp/shots");
  QDir().mkpath(shots);
  struct Step {
    const char* name;
    std::function<bool()> run;
  };
  const Step steps[] = {
      {"undo", [&] { return window->historyObject.go(-1) == 1; }},
      {"redo", [&] { return window->historyObject.go(1) == 1; }},
      {"load", [&] { return window->loadProjectFile(project) == 1; }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    probe.start();
    ASSERT_TRUE(step.run());
    // Whole at once: nothing is read or rendered anew for pictures that did
    // not change (the placed clip's own icons aside).
    const std::vector<std::string> missing = timelineMissing();
    EXPECT_TRUE(missing.empty()) << missing.front();
    EXPECT_TRUE(binWhole(false));
    spinUntil([] { return false; }, 300);
    probe.stop();
    EXPECT_LE(probe.longestMs(), StallProbe::boundMs());
    // The long file's type, which a redo reads back, a moment later.
    EXPECT_TRUE(spinUntil([&] { return binWhole(true); }, 2000));
    EXPECT_TRUE(window->grab().save(shots + QStringLiteral("/loaded_undo_") + QLatin1String(step.name) + ".png"));
  }
}

} // namespace
