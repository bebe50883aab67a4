#pragma once
// Takes through the engine on the simulated QMX 80 on a manual clock: a
// fixture that offers the board and opens the engine on it at a picture
// size, rate and compressor, and what ffprobe and ffmpeg read of a take's
// file.
#include "kvcaptureengine.h"
#include "kvengineimpl.h"
#include "kvmediatype.h"

#include "command.h"

#include "klanalog.h"
#include "klfiltergraph.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace boardtakes {

inline std::string probe(const std::string& file, const std::string& what)
{
  return command::run("ffprobe -v error " + what + " -of csv=p=0 " + command::quoted(file));
}

inline double number(const std::string& s) { return std::atof(s.c_str()); }

// How long a file's sound runs, decoded whole.
inline double soundSeconds(const std::string& file)
{
  const std::string pcm = command::run("ffmpeg -v error -i " + command::quoted(file) + " -map 0:a -f s16le -ac 1 -ar 44100 -");
  return double(pcm.size()) / (44100 * 2);
}

// The times of a stream's decoded pictures, in seconds.
inline std::vector<double> pictureTimes(const std::string& file, const char* stream)
{
  std::istringstream in(
      probe(file, std::string("-select_streams ") + stream + " -show_entries frame=best_effort_timestamp_time"));
  std::vector<double> v;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) v.push_back(number(line));
  return v;
}

// The pictures of the file's first video stream, each decoded.
inline long pictureCount(const std::string& file)
{
  return std::atol(probe(file, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames").c_str());
}

// ffmpeg's errors decoding the whole file; `status` its exit code.
inline std::string decodeErrors(const std::string& file, int* status)
{
  return command::run("ffmpeg -v error -i " + command::quoted(file) + " -f null - 2>&1", status);
}

// The engine's word that a take's time limit ended it, counted by the
// callback `countTimeLimits`.
inline std::atomic<int> timeLimitsTold{0};
inline void countTimeLimits(uint32_t code, uint32_t, uint32_t)
{
  if (code == kv::KV_NOTIFY_TIME_LIMIT) ++timeLimitsTold;
}

// What the board's picture format is set to.
struct Format {
  long tvFormat;
  int width, height;
  int64_t frameDuration; // 100 ns units
};

template <class Base> class OnBoard : public Base {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(dir.isValid());
    fg::SetClockManual(true);
    fg::OfferSimulatedDevices(true);
    fg::ClearSimulatedDevices();
    board = std::make_shared<fg::SimulatedQmx80>();
    for (const fg::SimulatedDevice& d : board->devices()) fg::AddSimulatedDevice(d);
  }
  void TearDown() override
  {
    engine.reset();
    fg::ClearSimulatedDevices();
    fg::OfferSimulatedDevices(false);
    fg::SetClockManual(false);
  }

  // The engine on the board, its sound with it, YUY2 pictures of `f`, and
  // the compressor named (none when empty).
  void openEngine(kv::KVEngineCallback notify, const Format& f, const std::string& compressor)
  {
    fg::HRESULT hr = -1;
    engine = std::make_unique<kv::KVCaptureEngine>(0, nullptr, notify, &hr);
    ASSERT_EQ(hr, fg::S_OK);
    int zero = 0;
    ASSERT_EQ(engine->put_Setting(1000, &zero), fg::S_OK);
    std::string video = "@device:sim:qmx80-video";
    ASSERT_EQ(engine->put_Setting(1011, video.data()), fg::S_OK);
    ASSERT_EQ(engine->get_Setting(2200, nullptr), fg::S_OK) << "the board's sound comes with it";
    int standard = int(f.tvFormat);
    ASSERT_EQ(engine->put_Setting(1040, &standard), fg::S_OK);
    fg::MediaType mt;
    mt.majortype = fg::MEDIATYPE_Video;
    mt.subtype = fg::MEDIASUBTYPE_YUY2;
    fg::VideoInfoHeader vih;
    vih.AvgTimePerFrame = f.frameDuration;
    vih.bmiHeader.biWidth = f.width;
    vih.bmiHeader.biHeight = f.height;
    vih.bmiHeader.biBitCount = 16;
    mt.setFormat(fg::FORMAT_VideoInfo, vih);
    kv::KVMediaTypeRecord format{};
    ASSERT_EQ(kv::KVRecordFromMediaType(&mt, &format), fg::S_OK);
    hr = engine->put_Setting(1021, &format);
    kv::KVFreeMediaTypeFormat(&format);
    ASSERT_EQ(hr, fg::S_OK);
    if (compressor.empty()) return;
    std::string display = compressor;
    ASSERT_EQ(engine->put_Setting(1400, display.data()), fg::S_OK);
  }

  // A take's settings: a file `<dir>/<name>` of pictures and the board's
  // sound, no preview, ended at `limit` seconds when above 0.
  kv::KVCaptureParams params(const char* name, double limit = 0)
  {
    kv::KVCaptureParams p;
    p.outputKind = 2;
    p.audioMode = 1;
    p.previewWhileCapturing = 0;
    p.limitFlags = limit > 0 ? 1 : 0;
    if (limit > 0) p.timeLimit = limit;
    std::snprintf(p.fileName, sizeof p.fileName, "%s", dir.filePath(name).toStdString().c_str());
    return p;
  }

  // Runs the board's clock, `stepMs` a step, until the engine, told of the
  // take's time limit, has stopped the graph (a minute at most): the clock
  // goes on past the limit meanwhile, as a machine's does.
  void runToTimeLimit(int stepMs = 40)
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while ((timeLimitsTold == 0 || engine->impl()->captureState == kv::KV_STATE_CAPTURING) &&
           std::chrono::steady_clock::now() < until) {
      fg::AdvanceClock(stepMs);
      board->deliverDue();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(timeLimitsTold.load(), 1);
    ASSERT_NE(engine->impl()->captureState, kv::KV_STATE_CAPTURING);
  }

  QTemporaryDir dir;
  std::shared_ptr<fg::SimulatedQmx80> board;
  std::unique_ptr<kv::KVCaptureEngine> engine;
};

} // namespace boardtakes
