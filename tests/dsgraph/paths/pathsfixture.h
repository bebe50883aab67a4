#pragma once
// What the path and factory tests share: the camcorder fixture with a
// preview widget and a temporary folder, the graph's filter names,
// connections and sync source, a trace catcher, screenshots, MPEG test
// files and ffmpeg's frame hashes.
#include "dvframes.h"
#include "dvnodes.h"
#include "windowside.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>

#include <algorithm>
#include <mutex>
#include <thread>

namespace dvt {

// Collects the layer's trace while it lives.
class TraceLines {
public:
  TraceLines()
  {
    m_old = SetTraceSink([this](const std::string& l) {
      std::lock_guard<std::mutex> g(m_lock);
      m_lines.push_back(l);
    });
  }
  ~TraceLines() { SetTraceSink(m_old); }
  int count(const std::string& line)
  {
    std::lock_guard<std::mutex> g(m_lock);
    return int(std::count(m_lines.begin(), m_lines.end(), line));
  }

private:
  std::mutex m_lock;
  std::vector<std::string> m_lines;
  TraceSink m_old;
};

class PathsTest : public CamcorderTest {
protected:
  void SetUp() override
  {
    CamcorderTest::SetUp();
    widget.resize(320, 240);
    widget.show();
  }
  std::string filterNames(KVGraphBase* g)
  {
    std::string s;
    if (!g || !g->graph) return "no graph";
    for (const FilterPtr& f : g->graph->Filters()) s += (s.empty() ? "" : ",") + f->Name();
    return s;
  }
  // The graph's sync source, compared by identity; released at once.
  static const void* syncSource(KVGraphBase* g)
  {
    IMediaFilter* mf = nullptr;
    g->queryInterface(&mf, g->graph, IID_IMediaFilter);
    if (!mf) return "no media filter";
    IReferenceClock* clock = nullptr;
    mf->GetSyncSource(&clock);
    g->releaseInterface(&mf);
    const void* id = clock ? static_cast<Unknown*>(clock) : nullptr;
    g->releaseInterface(&clock);
    return id;
  }
  static const void* clockOf(KVGraphBase* g, IBaseFilter* filter)
  {
    IReferenceClock* clock = nullptr;
    g->queryInterface(&clock, filter, IID_IReferenceClock);
    const void* id = clock ? static_cast<Unknown*>(clock) : nullptr;
    g->releaseInterface(&clock);
    return id;
  }
  // Lets the GUI thread work until the condition holds or 20 s pass.
  template <class F> static bool waitFor(F&& done)
  {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 20000) {
      QApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  // "Filter.Pin>Filter.Pin" for every connection, in the graph's order.
  std::vector<std::string> connections(KVGraphBase* g)
  {
    std::vector<std::string> out;
    for (const FilterPtr& fl : g->graph->Filters())
      for (int i = 0; i < fl->GetPinCount(); ++i) {
        Pin* p = fl->GetPin(i);
        if (p && p->QueryDirection() == PinDirection::Output && p->ConnectedTo())
          out.push_back(fl->Name() + "." + p->Name() + ">" + p->ConnectedTo()->GetFilter()->Name() + "." +
                        p->ConnectedTo()->Name());
      }
    return out;
  }
  // Lets the device's clock run until the condition holds.
  template <class F> bool runUntil(F&& done)
  {
    return waitFor([&] {
      AdvanceClock(20);
      return done();
    });
  }
  void screenshot(const QString& name)
  {
    // Into $TAV_SHOT_DIR when it is set, else beside the test's files.
    QString shots = qEnvironmentVariable("TAV_SHOT_DIR");
    if (shots.isEmpty()) shots = dir.path();
    EXPECT_TRUE(widget.grab().save(shots + "/" + name)) << name.toStdString();
  }
  // An MPEG program stream with MPEG-2 video and MPEG audio made by ffmpeg.
  QString mpegFile(const QString& name, const std::string& size = "352x288", int frames = 25)
  {
    const QString f = file(name);
    command::run("ffmpeg -v error -f lavfi -i testsrc=size=" + size + ":rate=25 -f lavfi -i "
                 "sine=frequency=1000:sample_rate=48000 -frames:v " + std::to_string(frames) +
                 " -t " + std::to_string(frames / 25.0) + " -c:v mpeg2video -c:a mp2 -f vob " + q(f));
    return f;
  }
  QString file(const QString& name) const { return dir.path() + "/" + name; }
  static std::string q(const QString& f) { return command::quoted(f.toStdString()); }
  // The per-frame hashes of ffmpeg's framemd5 (the last column), without
  // the timestamps, which differ between containers.
  static std::vector<std::string> hashes(const std::string& framemd5)
  {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < framemd5.size()) {
      size_t end = framemd5.find('\n', at);
      if (end == std::string::npos) end = framemd5.size();
      const std::string line = framemd5.substr(at, end - at);
      at = end + 1;
      if (line.empty() || line[0] == '#') continue;
      out.push_back(line.substr(line.rfind(',') + 1));
    }
    return out;
  }
  // Raw DV frames as a file ffmpeg reads.
  QString difOf(const std::vector<std::vector<uint8_t>>& frames, const QString& name)
  {
    const QString f = file(name);
    std::ofstream out(f.toStdString(), std::ios::binary);
    for (const auto& fr : frames) out.write(reinterpret_cast<const char*>(fr.data()), std::streamsize(fr.size()));
    return f;
  }

  QTemporaryDir dir;
  QWidget widget;
};

} // namespace dvt
