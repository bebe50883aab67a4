// An import graph is one per media record, shared by the preview and the
// render workers: its splitter's streaming thread runs at the program's
// normal priority, whether a worker at the lowest priority starts the graph
// or seeks it.
#include "command.h"
#include "klfiltergraph.h"
#include "taskprio.h"
#include "testhome.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace fg;

namespace {

// Holds every sample in Receive until let go (or flushed), so that the
// streaming thread is there to look at; let go, it refuses the rest.
class HoldingSink : public Filter {
public:
  HoldingSink() : m_in(this) {}
  int GetPinCount() override { return 1; }
  Pin* GetPin(int n) override { return n == 0 ? &m_in : nullptr; }
  void letGo()
  {
    {
      std::lock_guard<std::mutex> g(m_gate);
      m_open = true;
    }
    m_wake.notify_all();
  }

private:
  class In : public BaseInputPin {
  public:
    explicit In(HoldingSink* f) : BaseInputPin(f, "In"), m_f(f) {}
    HRESULT CheckMediaType(const MediaType&) override { return S_OK; }
    HRESULT Receive(const SamplePtr&) override
    {
      std::unique_lock<std::mutex> g(m_f->m_gate);
      m_f->m_wake.wait(g, [&] { return m_f->m_open || IsFlushing(); });
      return m_f->m_open ? S_FALSE : S_OK;
    }
    HRESULT BeginFlush() override
    {
      {
        std::lock_guard<std::mutex> g(m_f->m_gate);
        BaseInputPin::BeginFlush();
      }
      m_f->m_wake.notify_all();
      return S_OK;
    }

  private:
    HoldingSink* m_f;
  };
  std::mutex m_gate;
  std::condition_variable m_wake;
  bool m_open = false;
  In m_in;
};

const std::string& movie()
{
  static const std::string path = [] {
    const std::string p = tavTestHome() + "/splitterprio.mpg";
    int status = -1;
    command::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 -t 2 -c:v mpeg2video -g 12 -f mpeg " +
                     command::quoted(p),
                 &status);
    EXPECT_EQ(status, 0);
    return p;
  }();
  return path;
}

} // namespace

TEST(SplitterThread, StreamsAtNormalPriorityWhoeverStartsOrSeeksIt)
{
  const TavTaskPriority normal = tavTaskPriority(getpid());
  constexpr int64_t kHalfSecond = 5000000; // in 100 ns units
  const struct {
    const char* what;
    bool seek; // paused at normal priority first, then seeked by the worker
  } cases[] = {
      {"started by a worker", false},
      {"seeked by a worker", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FilterGraph g;
    auto src = std::make_shared<FileSource>(movie());
    FilterPtr split = CreateFilter(SystemFilter::MPEG1Splitter);
    auto sink = std::make_shared<HoldingSink>();
    g.AddFilter(src, "src");
    g.AddFilter(split, "split");
    g.AddFilter(sink, "sink");
    ASSERT_EQ(g.ConnectDirect(src->GetPin(0), split->GetPin(0), nullptr), S_OK);
    ASSERT_EQ(g.ConnectDirect(split->GetPin(1), sink->GetPin(0), nullptr), S_OK);
    if (c.seek) {
      ASSERT_EQ(g.Pause(), S_OK);
    }
    auto* seeking = dynamic_cast<Seekable*>(split.get());
    ASSERT_NE(seeking, nullptr);
    const TavStarted s = tavStartedAtLowPriority(
        [&] {
          const HRESULT hr = c.seek ? seeking->SeekTo(kHalfSecond) : g.Pause();
          EXPECT_EQ(hr, S_OK);
        },
        [&] {
          sink->letGo();
          g.Stop();
        });
    ASSERT_EQ(s.callerPriority.policy, SCHED_BATCH) << "the caller was not lowered";
    ASSERT_EQ(s.threads.size(), 1u) << "no streaming thread";
    EXPECT_EQ(s.threads[0], normal) << tavDescribe(s.threads[0]);
  }
}
