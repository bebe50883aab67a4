#pragma once
// A console reporter that keeps, for every benchmark run (name and
// arguments), the median of its repetitions' times per iteration: the
// closing ratio lines of a benchmark program divide these medians, so that
// one slow repetition on a busy machine does not decide a ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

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
        cpuSeconds_[name].push_back(cpuSeconds(r));
        for (const auto& [counter, value] : r.counters) counters_[name][counter].push_back(value);
      } else if (r.aggregate_name == "median") {
        // Only the aggregates are shown (--benchmark_report_aggregates_only).
        aggregate_[name] = r.GetAdjustedRealTime();
        aggregateCpuSeconds_[name] = cpuSeconds(r);
        for (const auto& [counter, value] : r.counters) aggregateCounters_[name][counter] = value;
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
  double MedianCpuSeconds(const std::string& name) const
  {
    const auto t = cpuSeconds_.find(name);
    if (t != cpuSeconds_.end() && !t->second.empty()) return MedianOf(t->second);
    const auto a = aggregateCpuSeconds_.find(name);
    return a == aggregateCpuSeconds_.end() ? 0 : a->second;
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
  static double cpuSeconds(const Run& r)
  {
    return r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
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
  // A user counter's median; 0 when the benchmark did not report it.
  double counter(const std::string& name, const std::string& key) const { return MedianCounter(name, key); }

  // "name: a -> b, x<factor>" for two sizes of one benchmark, with the
  // budget the factor is held to.
  void growth(const std::string& base, int small, int large, double budget) const
  {
    const double a = seconds(base + "/" + std::to_string(small)), b = seconds(base + "/" + std::to_string(large));
    if (a <= 0 || b <= 0) return;
    std::printf("  %-28s %6d -> %6d: %10.3f ms -> %10.3f ms  x%.1f (budget x%.1f)%s\n", base.c_str(), small, large,
                a * 1e3, b * 1e3, b / a, budget, b / a > budget ? "  OVER" : "");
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
