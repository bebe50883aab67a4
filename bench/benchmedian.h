#pragma once
// A console reporter that keeps, for every benchmark run (name and
// arguments), the median of its repetitions' times per iteration: the
// closing ratio lines of a benchmark program divide these medians, so that
// one slow repetition on a busy machine does not decide a ratio.
//
// Every closing line gives wall time and processor time side by side, each
// with its own ratio: a busy machine stretches the wall reading and leaves
// the processor reading nearly alone, so a loss shows in both and load in
// the wall reading only. Where a benchmark's work runs on other threads, it
// sets MeasureProcessCPUTime() (or times itself with BenchStopwatch), so its
// processor time is every thread's, summed.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Wall and processor seconds of one measured thing (an iteration, a frame,
// an item).
struct BenchTime {
  double wall = 0, cpu = 0;
  bool ran() const { return wall > 0 && cpu > 0; }
  BenchTime operator*(double k) const { return {wall * k, cpu * k}; }
};

// Milliseconds, or microseconds for what takes less than one.
struct BenchUnit {
  double scale;
  const char* name;
  explicit BenchUnit(double seconds) : scale(seconds < 1e-3 ? 1e6 : 1e3), name(seconds < 1e-3 ? "us" : "ms") {}
};

// "wall 12.345 ms / cpu 11.900 ms"
inline std::string BenchShow(const BenchTime& t)
{
  const BenchUnit u(std::max(t.wall, t.cpu));
  char text[96];
  std::snprintf(text, sizeof text, "wall %9.3f %s / cpu %9.3f %s", t.wall * u.scale, u.name, t.cpu * u.scale, u.name);
  return text;
}

// Two readings and their ratios, a over b: "wall 1.000 ms / 2.000 ms =
// 0.50, cpu 0.900 ms / 1.900 ms = 0.47"; with `growth`, b over a: "wall
// 1.000 ms -> 2.000 ms x2.00, cpu ...", the way a size's cost grows.
inline std::string BenchVersus(const BenchTime& a, const BenchTime& b, bool growth = false)
{
  const BenchUnit u(std::max({a.wall, a.cpu, b.wall, b.cpu}));
  const char* sep = growth ? "->" : "/";
  const char* by = growth ? "x" : "= ";
  char text[192];
  std::snprintf(text, sizeof text, "wall %9.3f %s %s %9.3f %s %s%.2f, cpu %9.3f %s %s %9.3f %s %s%.2f",
                a.wall * u.scale, u.name, sep, b.wall * u.scale, u.name, by, growth ? b.wall / a.wall : a.wall / b.wall,
                a.cpu * u.scale, u.name, sep, b.cpu * u.scale, u.name, by, growth ? b.cpu / a.cpu : a.cpu / b.cpu);
  return text;
}

// For a benchmark that times its peer by hand inside one loop: wall time and
// this process's processor time (every thread's), lap by lap.
class BenchStopwatch {
public:
  BenchStopwatch() { lap(); }
  // The time since the previous lap (or the start).
  BenchTime lap()
  {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    const double cpu = double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
    const BenchTime since{wall - wall_, cpu - cpu_};
    wall_ = wall;
    cpu_ = cpu;
    return since;
  }

private:
  double wall_ = 0, cpu_ = 0;
};

class MedianReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      const std::string name = key(r);
      if (r.run_type == Run::RT_Iteration) {
        if (r.error_occurred) continue;
        times_[name].push_back(r.GetAdjustedRealTime());
        wallSeconds_[name].push_back(wallSeconds(r));
        cpuSeconds_[name].push_back(cpuSeconds(r));
        for (const auto& [counter, value] : r.counters) {
          counters_[name][counter].push_back(value);
          if (value.flags & benchmark::Counter::kIsRate) {
            const BenchTime t = perUnit(r, value);
            counters_[name][counter + kWallPerUnit].push_back(t.wall);
            counters_[name][counter + kCpuPerUnit].push_back(t.cpu);
          }
        }
      } else if (r.aggregate_name == "median") {
        // Only the aggregates are shown (--benchmark_report_aggregates_only).
        aggregate_[name] = r.GetAdjustedRealTime();
        aggregateWallSeconds_[name] = wallSeconds(r);
        aggregateCpuSeconds_[name] = cpuSeconds(r);
        for (const auto& [counter, value] : r.counters) {
          aggregateCounters_[name][counter] = value;
          if (value.flags & benchmark::Counter::kIsRate) {
            const BenchTime t = perUnit(r, value);
            aggregateCounters_[name][counter + kWallPerUnit] = t.wall;
            aggregateCounters_[name][counter + kCpuPerUnit] = t.cpu;
          }
        }
      }
    }
  }

  // The median time per iteration of a run, in the benchmark's own unit; 0
  // when it did not run.
  double Median(const std::string& name) const
  {
    const auto t = times_.find(name);
    if (t != times_.end() && !t->second.empty()) return MedianOf(t->second);
    const auto a = aggregate_.find(name);
    return a == aggregate_.end() ? 0 : a->second;
  }

  // The median processor seconds per iteration of a run; 0 when it did not run.
  double MedianCpuSeconds(const std::string& name) const { return medianOr(cpuSeconds_, aggregateCpuSeconds_, name); }

  // The median wall and processor seconds per iteration of a run; 0 when it
  // did not run.
  BenchTime MedianTime(const std::string& name) const
  {
    return {medianOr(wallSeconds_, aggregateWallSeconds_, name), MedianCpuSeconds(name)};
  }

  // The median of a user counter (as items_per_second) over the
  // repetitions of a run; 0 when it has none.
  double MedianCounter(const std::string& name, const std::string& counter) const
  {
    const auto t = counters_.find(name);
    if (t != counters_.end()) {
      const auto c = t->second.find(counter);
      if (c != t->second.end() && !c->second.empty()) return MedianOf(c->second);
    }
    const auto a = aggregateCounters_.find(name);
    if (a == aggregateCounters_.end()) return 0;
    const auto c = a->second.find(counter);
    return c == a->second.end() ? 0 : c->second;
  }

  // What one unit of a rate counter costs (for bytes_per_second, the seconds
  // per byte) in wall and in processor time; 0 when the run has no such rate.
  BenchTime MedianPerUnit(const std::string& name, const std::string& counter) const
  {
    return {MedianCounter(name, counter + kWallPerUnit), MedianCounter(name, counter + kCpuPerUnit)};
  }

  static double MedianOf(std::vector<double> v)
  {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  // How many repetitions the median of a run was taken over.
  size_t Count(const std::string& name) const
  {
    const auto t = times_.find(name);
    return t == times_.end() ? 0 : t->second.size();
  }

private:
  static constexpr const char* kWallPerUnit = "\x01wall";
  static constexpr const char* kCpuPerUnit = "\x01cpu";

  static double cpuSeconds(const Run& r)
  {
    return r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
  }
  static double wallSeconds(const Run& r)
  {
    return r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
  }

public:
  // Whether a run's rates count per wall second: a run timed by the wall
  // clock (UseRealTime, UseManualTime) names it last in its time type,
  // after "process_time" when it also measures every thread's processor
  // time ("process_time/real_time"); any other run's rates count per
  // processor second.
  static bool RatePerWallSecond(const std::string& timeType)
  {
    const size_t slash = timeType.rfind('/');
    const std::string last = slash == std::string::npos ? timeType : timeType.substr(slash + 1);
    return last == "real_time" || last == "manual_time";
  }

private:
  // What one unit of a rate costs in the clock the rate counts by; the
  // other reading follows from the run's two times.
  static BenchTime perUnit(const Run& r, double rate)
  {
    const double wall = wallSeconds(r), cpu = cpuSeconds(r);
    if (rate <= 0 || wall <= 0 || cpu <= 0) return {};
    const bool real = RatePerWallSecond(r.run_name.time_type);
    const double perUnit = 1 / rate;
    return real ? BenchTime{perUnit, perUnit * cpu / wall} : BenchTime{perUnit * wall / cpu, perUnit};
  }

  template <typename Map, typename Aggregates>
  static double medianOr(const Map& times, const Aggregates& aggregates, const std::string& name)
  {
    const auto t = times.find(name);
    if (t != times.end() && !t->second.empty()) return MedianOf(t->second);
    const auto a = aggregates.find(name);
    return a == aggregates.end() ? 0 : a->second;
  }

  // "BM_Name/arg..." without the repetition and timing suffixes.
  static std::string key(const Run& r)
  {
    std::string name = r.run_name.function_name;
    if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
    return name;
  }

  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, double> aggregate_;
  std::map<std::string, std::vector<double>> cpuSeconds_;
  std::map<std::string, double> aggregateCpuSeconds_;
  std::map<std::string, std::vector<double>> wallSeconds_;
  std::map<std::string, double> aggregateWallSeconds_;
  std::map<std::string, std::map<std::string, std::vector<double>>> counters_;
  std::map<std::string, std::map<std::string, double>> aggregateCounters_;
};

// A reporter whose closing lines (growth factors, ratios to a peer) a program
// writes from the medians once every benchmark has run; such a program
// defines its own main through BenchMedianMain.
class BenchMedians : public MedianReporter {
public:
  using Closing = std::function<void(const BenchMedians&)>;
  explicit BenchMedians(Closing closing) : closing_(std::move(closing)) {}

  void Finalize() override
  {
    MedianReporter::Finalize();
    std::printf("\n");
    closing_(*this);
  }

  // Processor seconds per iteration of the benchmark (name with its
  // arguments, e.g. "BM_Load/1000"); 0 when it did not run.
  double seconds(const std::string& name) const { return MedianCpuSeconds(name); }
  // Wall and processor seconds per iteration; 0 when it did not run.
  BenchTime time(const std::string& name) const { return MedianTime(name); }
  // A user counter's median; 0 when the benchmark did not report it.
  double counter(const std::string& name, const std::string& key) const { return MedianCounter(name, key); }

  // "name: a -> b, x<factor>" for two sizes of one benchmark, wall and
  // processor time, with the budget the processor time's factor is held to.
  void growth(const std::string& base, int small, int large, double budget) const
  {
    const BenchTime a = time(base + "/" + std::to_string(small)), b = time(base + "/" + std::to_string(large));
    if (!a.ran() || !b.ran()) return;
    std::printf("  %-28s %6d -> %6d: %s (budget x%.1f)%s\n", base.c_str(), small, large,
                BenchVersus(a, b, true).c_str(), budget, b.cpu / a.cpu > budget ? "  OVER" : "");
  }

  // "what: wall ours / theirs = r, cpu ours / theirs = r (at most <bound>)"
  // for the time per iteration, against the bound ours may take over
  // theirs (see ratio).
  void timeRatio(const char* what, const std::string& ours, const std::string& theirs, double bound) const
  {
    ratio(what, time(ours), time(theirs), bound);
  }

  // The same for the cost per unit of a rate counter (bytes_per_second: per MB, at
  // `unit` 1e6).
  void perUnitRatio(const char* what, const std::string& ours, const std::string& theirs, const std::string& rate,
                    double unit, double bound) const
  {
    ratio(what, MedianPerUnit(ours, rate) * unit, MedianPerUnit(theirs, rate) * unit, bound);
  }

  // The same for two readings a program worked out itself. The bound holds
  // for both readings, and the line says which one goes over it: processor
  // time over it is work lost whatever the machine does, wall time alone
  // over it is waiting, which a busy machine makes as well as a slow path.
  static void ratio(const char* what, const BenchTime& a, const BenchTime& b, double bound)
  {
    if (!a.ran() || !b.ran()) return;
    const bool wall = a.wall / b.wall > bound, cpu = a.cpu / b.cpu > bound;
    std::printf("  %-40s %s (at most %.2f)%s\n", what, BenchVersus(a, b).c_str(), bound,
                cpu ? (wall ? "  OVER" : "  OVER in cpu only") : wall ? "  OVER in wall only" : "");
  }

private:
  Closing closing_;
};

inline int BenchMedianMain(int argc, char** argv, BenchMedians::Closing closing)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  BenchMedians reporter(std::move(closing));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
