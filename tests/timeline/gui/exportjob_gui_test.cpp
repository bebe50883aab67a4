// The export job with a recording output format: which saver runs, what the
// pulls deliver and when they stop, the frame-sequence loop's file names and
// fields, the messages and status lines, and the progress window. The savers
// run on the export's thread: what they do to the window (a click on Stop, a
// look at it), they do on the GUI thread, as the user would.
#include "bodyfixture.h"

#include "shell/klasker.h"
#include "core/klformats.h"
#include "core/kloutputpreset.h"
#include "core/klshell.h"
#include "render/klbackground.h"
#include "host/klsvc_context.h"
#include "host/klsvc_picsound.h"
#include "host/klwidgetfacade.h"
#include "timeline/klexportjob_gui.h"
#include "core/kleffect.h"

#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int W = 16, H = 8;

std::vector<std::string>& statusLines()
{
  static std::vector<std::string> lines;
  return lines;
}
// Whether a status line came from another thread than the GUI thread's.
bool g_statusOffGui = false;

// What the recording format was asked and what it did.
struct Recording {
  KLExportJob* job = nullptr;
  std::string saver;
  std::vector<double> frameTimes;
  std::vector<bool> frameNull;
  std::vector<std::vector<uint32_t>> frames;
  std::vector<std::string> texts; // slot 0 after each pull
  std::vector<std::string> files;
  int soundPulls = 0;
  // Behaviour of the savers.
  int pulls = 1;         // video pulls a saver makes
  int stopAfter = -1;    // Stop pressed after this many pictures
  bool fail = false;     // the saver finds an error in the context
  std::string shotName;  // the window grabbed after the first pull
} g_rec;

// Runs fn on the GUI thread and waits for it.
void onGui(const std::function<void()>& fn)
{
  QMetaObject::invokeMethod(qApp, fn, Qt::BlockingQueuedConnection);
}

void pressStop() { onGui([] { g_rec.job->progressWindow->stopButton->click(); }); }

std::vector<uint32_t> pixelsOf(const KLPicture* p)
{
  const auto* px = reinterpret_cast<const uint32_t*>(p->Pixels32);
  return {px, px + size_t(p->Width) * p->Height};
}

void pullFrames(KLInstance* inst, KLVideoGetFrameFunc get, void* job)
{
  const double fps = inst->FrameRate;
  for (int i = 0; i < g_rec.pulls; ++i) {
    if (g_rec.fail && i == 0) klsvc::KLSetLocalError(inst, "no such effect");
    const double t = g_rec.job->media.start + i / fps;
    KLPicture* pic = get(inst, job, t);
    g_rec.frameTimes.push_back(t);
    g_rec.frameNull.push_back(!pic);
    g_rec.texts.push_back(g_rec.job->progressWindow->text(0).toStdString());
    if (pic) {
      g_rec.frames.push_back(pixelsOf(pic));
      EXPECT_EQ(pic->Width, inst->Width);
      klsvc::KLPicFree(pic);
    }
    if (i == 0 && !g_rec.shotName.empty())
      onGui([] {
        // What the pull posted, once the window shows it (a tenth of a
        // second after its previous refresh at the most).
        KLRIPWindow* w = g_rec.job->progressWindow;
        EXPECT_TRUE(QTest::qWaitFor([w] { return !w->labels[0]->text().isEmpty(); }, 60000));
        w->grab().save(body::shotPath(g_rec.shotName.c_str()));
      });
    if (int(g_rec.frames.size()) == g_rec.stopAfter) pressStop();
  }
}

void videoSaver(KLInstance* inst, KLMedia*, KLFrameSource get, void* job)
{
  g_rec.saver = "VideoSaver";
  pullFrames(inst, get, job);
}
void vaSaver(KLInstance* inst, KLMedia*, KLFrameSource get, KLSoundSource sound, void* job)
{
  g_rec.saver = "VASaver";
  KLSound* s = sound(inst, job, 0, 0.04);
  if (s) {
    ++g_rec.soundPulls;
    EXPECT_EQ(s->Channels, 2u);
    klsvc::KLSoundFree(s);
  }
  pullFrames(inst, get, job);
}
void audioSaver(KLInstance*, KLMedia*, KLSoundSource, void*) { g_rec.saver = "AudioSaver"; }
void audioSegment() {}
int saveFrame(KLInstance*, const char* name, KLPicture* pic)
{
  g_rec.saver = "VideoSaveFrame";
  g_rec.files.push_back(name);
  g_rec.frames.push_back(pixelsOf(pic));
  return 1;
}

} // namespace

class ExportJob : public body::BodyTest {
protected:
  void SetUp() override
  {
    BodyTest::SetUp();
    g_rec = Recording{};
    g_rec.job = &job;
    statusLines().clear();
    savedShell = KLShell();
    KLShellServices shell = savedShell;
    g_statusOffGui = false;
    shell.statusMessage = [](const char* text) {
      g_statusOffGui = g_statusOffGui || QThread::currentThread() != qApp->thread();
      statusLines().push_back(text);
    };
    KLShellInstall(&shell);
    KLAskerSet(&asker);
    format = KLOutputFormatNew("Recording Test");
    std::snprintf(format->fileExt, sizeof format->fileExt, "%s", "g_rec");
    preset = KLOutputPresetNew("Default");
    preset->Flags = 1;
    preset->Width = W;
    preset->Height = H;
    preset->Aspect = 1.0;
    preset->Timebase = 25;
    preset->Rate = 8000;
    preset->Channels = 2;
    preset->Bits = 16;
    preset->Digits = 4;
    std::snprintf(preset->FileName, sizeof preset->FileName, "%s/out", tavTestHome().c_str());
    // A gradient over [0, 4] on the bottom track.
    p = newTimeline(1);
    e2e::gradient(e2e::track(p, 0), 0, 4, 0, 0.25, 255, 0, 0, 0, 0, 255);
  }
  void TearDown() override
  {
    KLOutputPresetFree(preset);
    KLOutputFormatFree(format);
    KLAskerSet(nullptr);
    KLShellInstall(&savedShell);
    BodyTest::TearDown();
  }
  void run(double start, double end)
  {
    job.prepare(format, p->tracks, preset, start, end);
    job.execute();
  }
  std::vector<uint32_t> expected(double t)
  {
    const e2e::Frame f = e2e::render(p->tracks, t, W, H);
    const auto* px = reinterpret_cast<const uint32_t*>(f.bytes.data());
    return {px, px + W * H};
  }

  KLExportJob job;
  KLOutputFormatEntry* format = nullptr;
  KLOutputPreset* preset = nullptr;
  KLProject* p = nullptr;
  body::Answers asker{0};
  KLShellServices savedShell{};
};

TEST_F(ExportJob, OneFrameExportWithItsTexts)
{
  format->VideoSaver = videoSaver;
  std::snprintf(preset->FileName, sizeof preset->FileName, "%s/a<b>&c", tavTestHome().c_str());
  g_rec.shotName = "export_progress";
  run(1.0, 1.04);
  EXPECT_EQ(g_rec.saver, "VideoSaver");
  EXPECT_EQ(job.progressWindow->totalSteps, 2);
  ASSERT_EQ(g_rec.frames.size(), 1u);
  EXPECT_EQ(g_rec.frames[0], expected(1.0));
  EXPECT_EQ(g_rec.texts[0], "Frame: <b>25</b> (1/1), at <b>1.00</b> sec (0.00/0.04)");
  const std::string file = tavTestHome() + "/a<b>&c.g_rec";
  EXPECT_EQ(std::string(job.media.path), file);
  EXPECT_EQ(job.progressWindow->texts[4].toStdString(),
            "Output file: <b>" + QString::fromStdString(file).toHtmlEscaped().toStdString() + "</b>");
  EXPECT_EQ(job.progressWindow->labels[4]->text(), job.progressWindow->texts[4]);
  EXPECT_EQ(job.progressWindow->texts[2].toStdString(), "Video: 16 x 8, aspect 1.000, 25.00 fps");
  EXPECT_EQ(job.progressWindow->texts[3].toStdString(), "");
  EXPECT_EQ(statusLines(), (std::vector<std::string>{"Exporting: '" + file + "'...", "Export complete"}));
  EXPECT_FALSE(job.progressWindow->isVisible());
  EXPECT_TRUE(asker.texts.isEmpty());

  // "name." gets the extension without a second dot.
  std::snprintf(preset->FileName, sizeof preset->FileName, "%s/name.", tavTestHome().c_str());
  job.prepare(format, p->tracks, preset, 0, 1);
  EXPECT_EQ(std::string(job.media.path), tavTestHome() + "/name.g_rec");
}

TEST_F(ExportJob, ProgressWindowThatWentWithItsWindowIsMadeAgain)
{
  format->VideoSaver = videoSaver;
  // The job makes its window over the window active at the first export,
  // as a rule the export dialog, which goes when the user closes it.
  auto* exportDialog = new QWidget;
  job.progressWindow = new KLRIPWindow(exportDialog);
  run(1.0, 1.04);
  ASSERT_EQ(g_rec.frames.size(), 1u);
  delete exportDialog;
  EXPECT_EQ(job.progressWindow, nullptr);
  g_rec.frames.clear();
  run(1.0, 1.04);
  ASSERT_EQ(g_rec.frames.size(), 1u);
  ASSERT_NE(job.progressWindow, nullptr);
  EXPECT_EQ(job.progressWindow->totalSteps, 2);
}

TEST_F(ExportJob, StopEndsEveryLaterPull)
{
  preset->Flags = 3;
  format->VASaver = vaSaver;
  format->VideoSaver = videoSaver;
  g_rec.pulls = 6;
  g_rec.stopAfter = 3;
  run(0, 1);
  EXPECT_EQ(g_rec.saver, "VASaver");
  EXPECT_EQ(g_rec.soundPulls, 1);
  EXPECT_EQ(g_rec.frameNull, (std::vector<bool>{false, false, false, true, true, true}));
  EXPECT_EQ(g_rec.frames[2], expected(0.08));
  EXPECT_EQ(job.progressWindow->texts[3].toStdString(), "Audio: 8000 Hz, 2 channels");
  EXPECT_EQ(statusLines().back(), "Export cancelled: the file holds 0.12 s (3 frames)");
  EXPECT_EQ(job.progressWindow->stopRequested, 0);

  // The next export runs again.
  g_rec = Recording{};
  g_rec.job = &job;
  g_rec.pulls = 2;
  run(0, 1);
  EXPECT_EQ(g_rec.frameNull, (std::vector<bool>{false, false}));
  EXPECT_EQ(statusLines().back(), "Export complete");
}

// A saver as the export loop runs: each frame's picture, then its sound;
// Stop pressed after the third picture.
struct StopSeen {
  std::vector<bool> pictures, sounds;
  std::vector<uint32_t> stopped; // the context's flag after each picture pull
  bool later = false;            // sound past the frames given came
} g_stop;

void stoppingSaver(KLInstance* inst, KLMedia*, KLFrameSource get, KLSoundSource sound, void* job)
{
  for (int i = 0; i < 6; ++i) {
    const double t = i / 25.0;
    KLPicture* pic = get(inst, job, t);
    g_stop.pictures.push_back(pic != nullptr);
    g_stop.stopped.push_back(inst->Context->Stopped);
    if (!pic) break;
    klsvc::KLPicFree(pic);
    if (i == 2) pressStop();
    KLSound* s = sound(inst, job, t, t + 0.04);
    g_stop.sounds.push_back(s != nullptr);
    if (s) klsvc::KLSoundFree(s);
  }
  KLSound* later = sound(inst, job, 0.12, 0.16);
  g_stop.later = later != nullptr;
  if (later) klsvc::KLSoundFree(later);
}

TEST_F(ExportJob, AStopIsToldApartFromAFailureAndTheFileEndsWithItsSound)
{
  preset->Flags = 3;
  format->VASaver = stoppingSaver;
  g_stop = StopSeen{};
  run(0, 600);
  // The pull after the Stop answers null and says it was a stop, not a
  // failure; the frame given before it still gets its sound, later
  // sound does not come.
  EXPECT_EQ(g_stop.pictures, (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(g_stop.stopped, (std::vector<uint32_t>{0, 0, 0, 1}));
  EXPECT_EQ(g_stop.sounds, (std::vector<bool>{true, true, true}));
  EXPECT_FALSE(g_stop.later);
  EXPECT_TRUE(asker.texts.isEmpty());
  EXPECT_EQ(statusLines().back(), "Export cancelled: the file holds 0.12 s (3 frames)");
  EXPECT_FALSE(job.progressWindow->isVisible()) << "the window closes";

  // Sound alone: the status says how much sound the file holds.
  preset->Flags = 2;
  format->AudioSaver = [](KLInstance* inst, KLMedia*, KLSoundSource sound, void* job) {
    for (int i = 0; i < 100; ++i) {
      KLSound* s = sound(inst, job, i * 0.5, i * 0.5 + 0.5);
      if (!s) break;
      klsvc::KLSoundFree(s);
      if (i == 3) pressStop();
    }
  };
  run(0, 600);
  EXPECT_EQ(statusLines().back(), "Export cancelled: the file holds 2.00 s of sound");
}

// A frame the render cannot make fails the export naming where: the time on
// the timeline and the clip there.
KLPicture* brokenRender(KLInstance* inst)
{
  klsvc::KLSetLocalError(inst, "no picture here");
  return nullptr;
}

TEST_F(ExportJob, AFrameThatCannotBeMadeNamesTheClipAndTheTime)
{
  static KLEffectClass* broken = [] {
    KLEffectClass* c = KLEffectClassNew("export test broken");
    c->Name = strdup("Export tests/Broken");
    c->RenderVideoFunction = brokenRender;
    KLEffectRegister(c);
    return c;
  }();
  KLProject* q = newTimeline(1);
  ASSERT_TRUE(e2e::place(broken, e2e::track(q, 0), 0.2, 1));
  format->VideoSaver = videoSaver;
  g_rec.pulls = 6; // the last is the first the clip cannot make
  job.prepare(format, q->tracks, preset, 0, 1);
  job.execute();
  ASSERT_EQ(g_rec.frameNull.size(), 6u);
  EXPECT_FALSE(g_rec.frameNull[4]);
  EXPECT_TRUE(g_rec.frameNull[5]);
  ASSERT_EQ(asker.texts.size(), 1);
  EXPECT_EQ(asker.texts[0].toStdString(),
            "Export failed.\nRender error occured:\n\nno picture here\nat 0.20 s of the timeline, clip 'Broken'");
  EXPECT_EQ(statusLines().back(), "Export failed.");
}

// What a saver asks of the widgets (a window to put its question over, a
// file chosen) is done on the GUI thread while the saver waits for the answer.
struct WidgetCalls {
  std::vector<bool> onGui; // each call of the widgets, whether on the GUI thread
  uintptr_t handle = 0;
  int chosen = 0;
} g_widgets;

bool noteThread()
{
  g_widgets.onGui.push_back(QThread::currentThread() == qApp->thread());
  return true;
}

TEST_F(ExportJob, ASaverReachesTheWidgetsOnTheGuiThread)
{
  g_widgets = WidgetCalls{};
  const KLWidgetFacade saved = KLWidgets();
  KLWidgetFacade widgets = saved;
  static int window;
  widgets.mainWindow = []() -> void* { return noteThread() ? &window : nullptr; };
  widgets.windowHandle = [](void* w) -> uintptr_t { return noteThread() && w == &window ? 42 : 0; };
  widgets.chooseMediaForService = [](void*, KLProject*, KLMedia*, const char*) { return noteThread() ? 1 : 0; };
  KLWidgetFacadeInstall(&widgets);
  format->VideoSaver = [](KLInstance* inst, KLMedia* media, KLFrameSource, void*) {
    g_widgets.handle = inst->Services->KLGetWindowHandle(inst, 0);
    g_widgets.chosen = inst->Services->KLMediaChooseEx(inst, media, "*.*");
  };
  run(0, 1);
  KLWidgetFacadeInstall(&saved);
  EXPECT_EQ(g_widgets.handle, 42u);
  EXPECT_EQ(g_widgets.chosen, 1);
  EXPECT_EQ(g_widgets.onGui, (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(statusLines().back(), "Export complete");
}

TEST_F(ExportJob, FailuresAreReported)
{
  // An error left in the context.
  format->VideoSaver = videoSaver;
  g_rec.fail = true;
  run(0, 1);
  EXPECT_EQ(asker.captions, QStringList{QStringLiteral("Export error")});
  EXPECT_EQ(asker.texts, QStringList{QStringLiteral("Export failed.\nRender error occured:\n\nno such effect")});
  EXPECT_EQ(statusLines().back(), "Export failed.");

  // No saver fits: nothing is written, and that is not "complete".
  struct Case {
    uint32_t flags;
    bool segment;
  } cases[] = {{2, true}, {3, false}};
  for (const Case& c : cases) {
    asker.texts.clear();
    g_rec.saver.clear();
    preset->Flags = c.flags;
    format->AudioSaver = audioSaver;
    format->AudioSaveSegment = c.segment ? audioSegment : nullptr;
    run(0, 1);
    EXPECT_EQ(g_rec.saver, "") << c.flags;
    EXPECT_EQ(statusLines().back(), "Export failed.") << c.flags;
    ASSERT_EQ(asker.texts.size(), 1) << c.flags;
    EXPECT_TRUE(asker.texts[0].startsWith(QStringLiteral("Export failed.\n"))) << c.flags;
  }
  // Without AudioSaveSegment the audio saver runs.
  preset->Flags = 2;
  format->AudioSaveSegment = nullptr;
  run(0, 1);
  EXPECT_EQ(g_rec.saver, "AudioSaver");
}

TEST_F(ExportJob, FrameSequenceNamesAndFields)
{
  format->VideoSaveFrame = saveFrame;
  format->VideoSaver = videoSaver; // the loop is preferred
  const std::string stem = tavTestHome() + "/out";
  struct Case {
    uint32_t digits, fields;
    double start, end;
    std::vector<std::string> files;
    size_t pulls;
  } cases[] = {
      {4, 0, 2.0, 2.12, {stem + "0050.g_rec", stem + "0051.g_rec", stem + "0052.g_rec"}, 3},
      {0, 0, 0.0, 0.04, {stem + "0000.g_rec"}, 1},
      {17, 0, 0.0, 0.04, {stem + "0000.g_rec"}, 1},
      {6, 0, 1.0, 1.04, {stem + "000025.g_rec"}, 1},
      // Two pulls per file; a last first field without its pair is dropped.
      {4, 1, 2.0, 2.08, {stem + "0050.g_rec", stem + "0051.g_rec"}, 4},
      {4, 2, 2.0, 2.06, {stem + "0050.g_rec"}, 3},
  };
  for (const Case& c : cases) {
    g_rec.files.clear();
    g_rec.frames.clear();
    preset->Digits = c.digits;
    preset->Fields = c.fields;
    run(c.start, c.end);
    EXPECT_EQ(g_rec.files, c.files) << c.digits << " " << c.fields;
    EXPECT_EQ(statusLines().back(), "Export complete");
  }
  // Without fields each file is the frame at its time.
  preset->Fields = 0;
  preset->Digits = 4;
  g_rec.frames.clear();
  run(2.0, 2.08);
  ASSERT_EQ(g_rec.frames.size(), 2u);
  EXPECT_EQ(g_rec.frames[1], expected(2.04));
  // With upper field first the frame keeps its own rows of one field and takes
  // the other field from the picture half a frame later.
  preset->Fields = 1;
  g_rec.frames.clear();
  run(1.0, 1.04);
  ASSERT_EQ(g_rec.frames.size(), 1u);
  const std::vector<uint32_t> a = expected(1.0), b = expected(1.02);
  KLPicture* pa = klsvc::KLPicNew(W, H);
  KLPicture* pb = klsvc::KLPicNew(W, H);
  std::memcpy(pa->Pixels32, a.data(), a.size() * 4);
  std::memcpy(pb->Pixels32, b.data(), b.size() * 4);
  klsvc::KLPicWeave(pa, pb, 1);
  EXPECT_EQ(g_rec.frames[0], pixelsOf(pa));
  EXPECT_TRUE(job.progressWindow->texts[0].contains(QStringLiteral("at <b>1.02</b> sec"))) << "second field pulled";
  klsvc::KLPicFree(pa);
  klsvc::KLPicFree(pb);
}

// A range of whole frames gives as many files as a video export of it has
// frames (trunc((end - start) x rate)); a range that ends inside a frame
// also writes the frame it ends in, whose time lies before the end.
TEST_F(ExportJob, FrameSequenceHoldsTheFramesOfItsRange)
{
  format->VideoSaveFrame = saveFrame;
  const struct {
    double start, end;
    uint32_t fields;
    size_t files, pulls;
  } cases[] = {
      {0.0, 15.44, 0, 386, 386}, {0.0, 0.4, 0, 10, 10}, {1.0, 1.4, 0, 10, 10},
      {0.0, 0.41, 0, 11, 11},    {0.0, 0.4, 1, 10, 20}, {0.0, 0.04, 0, 1, 1},
  };
  for (const auto& c : cases) {
    g_rec.files.clear();
    g_rec.frames.clear();
    preset->Fields = c.fields;
    run(c.start, c.end);
    EXPECT_EQ(g_rec.files.size(), c.files) << c.start << ".." << c.end << " fields " << c.fields;
    EXPECT_EQ(statusLines().back(), "Export complete");
  }
}

// A frame whose file cannot be written ends the export with the format's
// text, or with the file's name when the format gave none.
TEST_F(ExportJob, AFrameNotSavedEndsTheSequence)
{
  static int saved;
  static bool withText;
  format->VideoSaveFrame = [](KLInstance* inst, const char* name, KLPicture*) {
    g_rec.files.push_back(name);
    if (++saved < 3) return 1;
    if (withText) klsvc::KLSetLocalError(inst, "File write error");
    return 0;
  };
  for (const bool text : {true, false}) {
    saved = 0;
    withText = text;
    g_rec.files.clear();
    asker.texts.clear();
    run(0, 0.4);
    EXPECT_EQ(g_rec.files.size(), 3u) << "no frame after the failed one";
    EXPECT_EQ(statusLines().back(), "Export failed.");
    ASSERT_EQ(asker.texts.size(), 1);
    EXPECT_EQ(asker.texts[0].toStdString(),
              "Export failed.\nRender error occured:\n\nFile write error" +
                  (text ? std::string() : ": " + tavTestHome() + "/out0002.g_rec"));
  }
}

// A failed sequence whose first frame's name another file took meanwhile
// leaves the older file of that name aside and says where, on the status
// line, which only the GUI thread writes.
TEST_F(ExportJob, AnOlderFrameLeftAsideIsNamedFromTheGuiThread)
{
  static int saved;
  saved = 0;
  format->VideoSaveFrame = [](KLInstance* inst, const char* name, KLPicture*) {
    if (saved++ == 0) {
      // Not the export's own writing: another program's file takes the name.
      FILE* f = std::fopen(name, "w");
      if (f) std::fclose(f);
      return 1;
    }
    klsvc::KLSetLocalError(inst, "File write error");
    return 0;
  };
  const std::string first = tavTestHome() + "/out0000.g_rec";
  FILE* older = std::fopen(first.c_str(), "w");
  ASSERT_TRUE(older);
  std::fputs("older", older);
  std::fclose(older);
  run(0, 0.4);
  EXPECT_EQ(saved, 2);
  bool named = false;
  for (const std::string& line : statusLines())
    named = named || line.rfind("The older file of '" + first + "' is kept as '", 0) == 0;
  EXPECT_TRUE(named);
  EXPECT_FALSE(g_statusOffGui);
  std::remove(first.c_str());
}

TEST_F(ExportJob, BackgroundFramesCopiedOnlyAtTheOutputSize)
{
  format->VideoSaver = videoSaver;
  g_rec.pulls = 2;
  for (int size : {W, W * 2}) {
    auto bg = std::make_unique<KLBackgroundRender>();
    bg->setFrameSize(size, H, 1.0);
    bg->setFrameRate(25);
    bg->setRange(0, 1);
    KLPicture* pic = klsvc::KLPicNew(size, H);
    std::fill_n(reinterpret_cast<uint32_t*>(pic->Pixels32), size * H, 0xFF123456u);
    ASSERT_EQ(bg->store(pic, 0.0, false), 1);
    klsvc::KLPicFree(pic);
    bg->pause();
    g_rec.frames.clear();
    g_rec.texts.clear();
    job.frameCache = bg.get();
    run(0, 1);
    job.frameCache = nullptr;
    ASSERT_EQ(g_rec.frames.size(), 2u);
    if (size == W) {
      EXPECT_EQ(g_rec.frames[0], std::vector<uint32_t>(W * H, 0xFF123456u));
      EXPECT_EQ(g_rec.texts[0], "Frame: <b>0</b> (1/25), at <b>0.00</b> sec (0.00/1.00) [BR]");
    } else {
      EXPECT_EQ(g_rec.frames[0], expected(0.0));
      EXPECT_EQ(g_rec.texts[0].find("[BR]"), std::string::npos);
    }
    EXPECT_EQ(g_rec.frames[1], expected(0.04)) << "not stored: rendered";
    EXPECT_EQ(g_rec.texts[1].find("[BR]"), std::string::npos);
  }
}

TEST(ExportTimes, Texts)
{
  struct Case {
    double seconds;
    const char* elapsed;
    const char* remaining;
  } cases[] = {
      {1, "1 second ", "1 second"},
      {0, "0 seconds", "0 seconds"},
      {2.5, "2 seconds", "2 seconds"},
      {61, "1 minute 01 sec", "1 minute 01 sec"},
      {150, "2 minutes 30 sec", "2 minutes 30 sec"},
      {3720, "1 hour 2 minutes", "1 hour 2 minutes"},
      {7260, "2 hours 1 minute", "2 hours 1 minute"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KLRIPTimeText(c.seconds, true).toStdString(), c.elapsed) << c.seconds;
    EXPECT_EQ(KLRIPTimeText(c.seconds, false).toStdString(), c.remaining) << c.seconds;
  }
}

// The remaining time, fresh at every fifth pull, is within a third of the
// time the rest of the export takes from a tenth of the work on, however the
// saver pulls: sound in stretches of many frames, a frame at a time, or video
// and sound by turns. (In the last tenth a frame the progress has not counted
// yet is much of what remains.)
TEST(ExportTimes, RemainingIsWithinAThirdOnceATenthIsDone)
{
  struct Pull {
    double seconds, fraction;
  };
  const struct {
    const char* what;
    int totalSteps; // frames of the timeline + 1
    int pulls;
    std::function<Pull(int)> pull; // pull j = 1..pulls
  } cases[] = {
      // 48 s of sound in stretches of 12 frames, 4.2 s each: 7 minutes.
      {"sound in stretches", 1201, 100, [](int j) { return Pull{4.2, j / 100.0}; }},
      // 40 s of video, 0.42 s a frame, each frame's start time given.
      {"a frame a pull", 1001, 1000, [](int j) { return Pull{0.42, (j - 1) / 1000.0}; }},
      // The same with the sound of each frame pulled after it.
      {"video and sound by turns", 1001, 2000,
       [](int j) {
         const int frame = (j - 1) / 2;
         return j % 2 ? Pull{0.4, frame / 1000.0} : Pull{0.02, (frame + 1) / 1000.0};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KLRIPWindow w(nullptr);
    w.totalSteps = c.totalSteps;
    std::vector<double> left(size_t(c.pulls) + 1, 0.0); // after pull j
    for (int j = c.pulls; j > 0; --j) left[size_t(j) - 1] = left[size_t(j)] + c.pull(j).seconds;
    for (int j = 1; j <= c.pulls; ++j) {
      const Pull p = c.pull(j);
      w.setFraction(p.fraction);
      w.updateTimes(p.seconds);
      const double truth = left[size_t(j)];
      if (j % 5 || j < c.pulls / 10 || j > c.pulls * 9 / 10) continue;
      EXPECT_NEAR(w.remaining, truth, truth / 3) << "after pull " << j;
    }
  }
  // The case by hand: after 10 of 100 stretches (42 s), 0.1 of the
  // 1201 steps took 42 s, so 0.9 x 1201 x 42 / 120.1 = 378 s remain (the
  // time of a pull taken for a step's said 1 hour 23 minutes).
  KLRIPWindow w(nullptr);
  w.totalSteps = 1201;
  for (int j = 1; j <= 10; ++j) {
    w.setFraction(j / 100.0);
    w.updateTimes(4.2);
  }
  EXPECT_NEAR(w.remaining, 378, 1e-9);
  EXPECT_EQ(w.texts[5].toStdString(), "Time elapsed: 42 seconds,  remaining: 6 minutes 18 sec");
}

// The elapsed time shown is the clock's since the export began, however
// often the pulls come: pulls a fraction of a millisecond apart must not
// each lose what is not a whole millisecond.
TEST(ExportTimes, ElapsedKeepsUpWithTheClockAtFrequentPulls)
{
  KLRIPWindow w(nullptr);
  w.totalSteps = 1000000;
  w.reset();
  QElapsedTimer real;
  real.start();
  while (real.elapsed() < 1000) {
    const qint64 from = real.nsecsElapsed();
    while (real.nsecsElapsed() - from < 300'000) {
    }
    w.updateTimes();
  }
  // A last pull after the second (the window's clock began before ours).
  w.updateTimes();
  const double truth = double(real.nsecsElapsed()) * 1e-9;
  EXPECT_NEAR(w.elapsed, truth, 0.02);
  EXPECT_EQ(w.texts[5].toStdString(), "Time elapsed: 1 second ");
}

// The progress window's picture area shows a copy of the frame the right way
// up (the frame's rows run bottom-up in memory), stretched over the area, and
// the area's own colour once the picture is cleared.
TEST(ExportPictureArea, ShowsACopyOfTheFrameTopRowUp)
{
  KLRIPImageArea area(nullptr);
  area.setFixedSize(40, 20);
  area.setFrameShape(QFrame::NoFrame);
  KLPicture* pic = klsvc::KLPicNew(4, 2);
  ASSERT_TRUE(pic && pic->Pixels32);
  const uint8_t bottom[4] = {0, 0, 255, 255}, top[4] = {255, 0, 0, 255}; // red, blue as BGRA
  for (int x = 0; x < 4; ++x) {
    std::memcpy(pic->Pixels32 + x * 4, bottom, 4);
    std::memcpy(pic->Pixels32 + (4 + x) * 4, top, 4);
  }
  area.setPicture(pic);
  klsvc::KLPicFree(pic); // the area keeps its own copy
  const QImage shot = area.grab().toImage();
  EXPECT_EQ(shot.pixelColor(20, 4), QColor(0, 0, 255));
  EXPECT_EQ(shot.pixelColor(2, 2), QColor(0, 0, 255));
  EXPECT_EQ(shot.pixelColor(20, 15), QColor(255, 0, 0));
  EXPECT_EQ(shot.pixelColor(38, 18), QColor(255, 0, 0));
  area.setPicture(nullptr);
  const QImage cleared = area.grab().toImage();
  EXPECT_EQ(cleared.pixelColor(20, 4), area.palette().color(QPalette::Window));
  EXPECT_EQ(cleared.pixelColor(20, 15), area.palette().color(QPalette::Window));
}
