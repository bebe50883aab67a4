#pragma once
// The host as the program starts it (see the end-to-end fixture), with the
// tools the format tests share: files in the test's home, ffmpeg and ffprobe
// as independent readers, and pictures compared row by row.
#include "tests/plugins/e2e/e2efixture.h"
#include "tests/plugins/e2e/scriptclip.h"
#include "tests/support/command.h"

#include "core/klformats.h"
#include "core/klmedia.h"
#include "host/klhostapi.h"
#include "script/klscript.h"
#include "script/klscriptint.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStringList>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace iot {

namespace fs = std::filesystem;

// A fresh folder under the test's home.
inline std::string folder(const std::string& name)
{
  const fs::path p = fs::path(tavTestHome()) / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p.string();
}

using command::run;

inline std::string q(const std::string& path) { return command::quoted(path); }

// ffmpeg's test pattern, its colours turning from frame to frame, as one file (or a numbered run) of the pixel format.
inline std::string make(const std::string& dir, const std::string& name, const std::string& args, int frames = 1,
                        const std::string& size = "64x48")
{
  const std::string path = dir + "/" + name;
  int status = -1;
  run("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=25,hue=H=2*PI*t -frames:v " + std::to_string(frames) + " " +
          args + " " + q(path),
      &status);
  EXPECT_EQ(status, 0) << name;
  return path;
}

// What ffmpeg decodes from a file: BGRA bytes, top row first.
inline std::vector<uint8_t> ffmpegBGRA(const std::string& file)
{
  const std::string out = run("ffmpeg -v error -i " + q(file) + " -frames:v 1 -pix_fmt bgra -f rawvideo -");
  return std::vector<uint8_t>(out.begin(), out.end());
}

// ffmpeg's BGRA decode of every frame, with the codec layer's scaler flags.
inline std::vector<uint8_t> ffmpegFrames(const std::string& file)
{
  const std::string out =
      run("ffmpeg -v error -i " + q(file) + " -sws_flags bicubic -pix_fmt bgra -f rawvideo -");
  return {out.begin(), out.end()};
}

// What ffmpeg decodes of a file's sound, as 16-bit samples.
inline std::string ffmpegSound(const std::string& file) { return run("ffmpeg -v error -i " + q(file) + " -f s16le -"); }

// A rate as ffprobe writes it ("25/1" or "25").
inline double ratio(const std::string& r)
{
  const size_t slash = r.find('/');
  return slash == std::string::npos ? std::stod(r) : std::stod(r.substr(0, slash)) / std::stod(r.substr(slash + 1));
}

// Every frame of the first video stream as ffmpeg decodes it, converted with
// the scaler flags and then by `convert` (its output options, e.g. "-pix_fmt bgr24").
inline std::vector<uint8_t> ffmpegDecode(const std::string& file, const std::string& swsFlags,
                                         const std::string& convert)
{
  const std::string out = run("ffmpeg -v error -i " + q(file) + " -map 0:v:0 -fps_mode passthrough -sws_flags " +
                              swsFlags + " " + convert + " -f rawvideo -");
  return std::vector<uint8_t>(out.begin(), out.end());
}

// ffmpeg's decode of the first sound stream as 16-bit interleaved samples.
inline std::vector<uint8_t> ffmpegPcm(const std::string& file)
{
  const std::string out = run("ffmpeg -v error -i " + q(file) + " -map 0:a:0 -f s16le -");
  return std::vector<uint8_t>(out.begin(), out.end());
}

// The log of the program itself, started in a home of its own (a fresh
// folder of that name) and stopped once its libraries are loaded.
inline QStringList startupLog(const QString& program, const std::string& homeName)
{
  const QString home = QString::fromStdString(folder(homeName));
  QProcess app;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home);
  env.insert("QT_QPA_PLATFORM", "offscreen");
  app.setProcessEnvironment(env);
  app.start(program, {});
  QStringList lines;
  if (!app.waitForStarted(10000)) {
    ADD_FAILURE() << "not started: " << program.toStdString();
    return lines;
  }
  for (int i = 0; i < 600 && !lines.contains("All libraries loaded."); ++i) {
    app.waitForFinished(100);
    QFile f(home + "/tavapp.log");
    if (f.open(QIODevice::ReadOnly)) lines = QString::fromLocal8Bit(f.readAll()).split('\n', Qt::SkipEmptyParts);
  }
  app.kill();
  app.waitForFinished(10000);
  return lines;
}

// A picture's rows turned top row first, as files and ffmpeg hold them.
inline std::vector<uint8_t> topFirst(const KLPicture* pic)
{
  const size_t row = size_t(pic->Width) * 4;
  std::vector<uint8_t> v(row * pic->Height);
  for (int y = 0; y < pic->Height; ++y)
    std::copy_n(pic->Pixels32 + size_t(pic->Height - 1 - y) * row, row, v.data() + y * row);
  return v;
}

// ffmpeg's PSNR ("average") of two files of one size; inf for equal files.
inline double psnr(const std::string& a, const std::string& b)
{
  const std::string out = run("ffmpeg -v info -nostats -i " + q(a) + " -i " + q(b) +
                              " -lavfi '[0:v]format=rgb24[x];[1:v]format=rgb24[y];[x][y]psnr' -f null - 2>&1");
  const size_t at = out.find("average:");
  if (at == std::string::npos) return -1;
  const std::string v = out.substr(at + 8, out.find(' ', at + 8) - at - 8);
  return v == "inf" ? 1e9 : std::stod(v);
}

inline KLInputFormatEntry* inputFormat(const char* sign)
{
  KLInputFormatEntry* e = KLInputFormatFind(sign);
  EXPECT_TRUE(e) << sign;
  return e;
}

inline KLOutputFormatEntry* outputFormat(const char* sign)
{
  KLOutputFormatEntry* e = KLOutputFormatFind(nullptr, sign);
  EXPECT_TRUE(e) << sign;
  return e;
}

// A media descriptor of one file, as the host's probe starts it.
struct Media {
  KLMedia* m = KLMediaCreate(0);
  explicit Media(const std::string& path)
  {
    char p[KL_PATH_MAX];
    std::snprintf(p, sizeof p, "%s", path.c_str());
    KLMediaAttr(m, 0, 1, "fullfname", p, nullptr, nullptr);
  }
  ~Media() { std::free(m); }
  Media(const Media&) = delete;
  Media& operator=(const Media&) = delete;
};

// An instance of the real host for direct format calls.
struct Instance {
  KLInstance inst;
  explicit Instance(int kind = KL_CALL_CLIP, int rate = 32000, int channels = 2)
  {
    KLInstanceInit(&inst);
    inst.Context->Kind = kind;
    inst.SampleRate = uint32_t(rate);
    inst.Channels = uint32_t(channels);
  }
  ~Instance() { KLInstanceRelease(&inst); }
  std::string error() const { return inst.Context->ErrorText ? inst.Context->ErrorText : ""; }
  KLInstance* operator->() { return &inst; }
  operator KLInstance*() { return &inst; }
};

// What the host does for a clip made from a file, its class chosen: the
// file's input format found by its media, then the clip's InitByMedia. Its
// result; 0 without the call when no input format takes the file.
inline int initByMedia(KLClip* v, const std::string& path)
{
  Media m(path);
  if (!KLInputFormatFindByMedia(nullptr, m.m)) return 0;
  KLLocker lock;
  KLInstance init;
  KLInstanceReset(&init);
  init.Context->Kind = KL_CALL_CLIP;
  init.Context->Clip = v;
  init.ClipStart = v->start;
  init.ClipEnd = v->end;
  const int result = v->cls->InitByMedia(&init, m.m);
  KLInstanceRelease(&init);
  return result;
}

// KLClipCreateByFile as a script runs it, in an environment of its own; the
// clip is forgotten by the host API when the test ends.
using e2e::clipByFile;

class HostTest : public e2e::EndToEnd {
protected:
  void TearDown() override
  {
    for (KLClip* c : made) KLHostClipForget(c);
    RenderShutdown();
    EndToEnd::TearDown();
  }
  // A clip of the file placed on the track from start to end.
  KLClip* placed(const std::string& path, KLTrack* t, double start, double end)
  {
    KLClip* c = clipByFile(path);
    EXPECT_TRUE(c) << path;
    if (!c) return nullptr;
    made.push_back(c);
    KLLocker lock;
    EXPECT_EQ(KLTrackPlaceClip(c, t, start, end), 1);
    return c;
  }
  // Turns a clip of a run's first member into a clip of the run, as the
  // media chooser describes one: stem and extension, digits, numbers, length.
  static void sequence(KLClip* c, const std::string& stem, int digits, int from, int to, double fps = 25)
  {
    KLLocker lock;
    KLMedia* m = KLDataGetMedia(&c->cls->df, c->values, e2e::field(c, "Media"), 0);
    ASSERT_TRUE(m);
    char path[KL_PATH_MAX];
    std::snprintf(path, sizeof path, "%s", stem.c_str());
    KLMediaAttr(m, 0, 1, "fullfname", path, nullptr, nullptr);
    int32_t v[3] = {digits, from, to};
    KLMediaAttr(m, 0, 1, "digits", nullptr, nullptr, &v[0]);
    KLMediaAttr(m, 0, 1, "sqfrom", nullptr, nullptr, &v[1]);
    KLMediaAttr(m, 0, 1, "sqcurrent", nullptr, nullptr, &v[1]);
    KLMediaAttr(m, 0, 1, "sqto", nullptr, nullptr, &v[2]);
    double len = (to - from + 1) / fps;
    KLMediaAttr(m, 0, 1, "timebase", nullptr, &fps, nullptr);
    KLMediaAttr(m, 0, 1, "t2", nullptr, &len, nullptr);
  }
  std::vector<KLClip*> made;
};

} // namespace iot
