#pragma once
// A capture engine over a simulated analog board and sound device, as the
// capture window would have it when it opens its dialogs; and where the
// dialogs' screenshots go.
#include "kvcaptureengine.h"
#include "kvengineimpl.h"

#include "kldevices.h"
#include "klsimanalog.h"
#include "testhome.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace simengine {

inline void ignore(uint32_t, uint32_t, uint32_t) {}

// Screenshots go to $TAV_SHOT_DIR when set, else into the test's home.
inline QString shotPath(const char* name)
{
  const QString keep = qEnvironmentVariable("TAV_SHOT_DIR");
  const QString dir = keep.isEmpty() ? QString::fromStdString(tavTestHome()) + QStringLiteral("/shots") : keep;
  QDir().mkpath(dir);
  return dir + QLatin1Char('/') + QLatin1String(name);
}

class SimEngine : public ::testing::Test {
protected:
  void SetUp() override
  {
    fg::OfferSimulatedDevices(true);
    fg::ClearSimulatedDevices();
    QFile::remove(setupFile());
  }
  void TearDown() override
  {
    engine.reset();
    board.reset();
    sound.reset();
    fg::ClearSimulatedDevices();
    fg::OfferSimulatedDevices(false);
    QFile::remove(setupFile());
  }

  static QString setupFile() { return QDir::home().filePath(QStringLiteral("kpx.vidgrab2.ini")); }

  // The engine with the board (and a sound device) selected.
  void start(const fg::SimulatedAnalogBoard::Options& options = {}, bool withSound = true)
  {
    board = std::make_shared<fg::SimulatedAnalogBoard>(options);
    for (const fg::SimulatedDevice& d : board->devices()) fg::AddSimulatedDevice(d);
    if (withSound) {
      sound = std::make_shared<fg::SimulatedAnalogAudio>();
      fg::AddSimulatedDevice(sound->device());
    }
    fg::HRESULT hr = -1;
    engine = std::make_unique<kv::KVCaptureEngine>(0, nullptr, &ignore, &hr);
    ASSERT_EQ(hr, fg::S_OK);
    int zero = 0;
    ASSERT_EQ(engine->put_Setting(1000, &zero), fg::S_OK);
    std::string video = options.displayName;
    ASSERT_EQ(engine->put_Setting(1011, video.data()), fg::S_OK);
    if (withSound) {
      std::string audio = fg::SimulatedAnalogAudio::Options{}.displayName;
      ASSERT_EQ(engine->put_Setting(1012, audio.data()), fg::S_OK);
    }
  }

  int getInt(int id)
  {
    int32_t* p = nullptr;
    EXPECT_EQ(engine->get_Setting(id, &p), fg::S_OK) << id;
    const int v = p ? *p : -999;
    std::free(p);
    return v;
  }

  std::unique_ptr<kv::KVCaptureEngine> engine;
  std::shared_ptr<fg::SimulatedAnalogBoard> board;
  std::shared_ptr<fg::SimulatedAnalogAudio> sound;
};

} // namespace simengine
