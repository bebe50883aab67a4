// The console report, then closing lines worked out from each benchmark's
// median over its repetitions (--benchmark_repetitions): one noisy
// repetition moves no growth factor or ratio. A program that uses it defines
// its own main through BenchMedianMain.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

class BenchMedians : public benchmark::ConsoleReporter {
public:
  using Closing = std::function<void(const BenchMedians&)>;
  explicit BenchMedians(Closing closing) : closing_(std::move(closing)) {}

  void ReportRuns(const std::vector<Run>& runs) override
  {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // With --benchmark_report_aggregates_only only the aggregates come:
      // the median one stands for the repetitions then.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      auto& seconds = median ? aggregateSeconds_ : seconds_;
      auto& counters = median ? aggregateCounters_ : counters_;
      const std::string name = r.run_name.str();
      seconds[name].push_back(r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit));
      for (const auto& [key, c] : r.counters) counters[name + "#" + key].push_back(c.value);
    }
  }
  void Finalize() override
  {
    ConsoleReporter::Finalize();
    std::printf("\n");
    closing_(*this);
  }

  // Processor seconds per iteration of the benchmark (name with its
  // arguments, e.g. "BM_Load/1000"); 0 when it did not run.
  double seconds(const std::string& name) const
  {
    const double s = median(seconds_, name);
    return s > 0 ? s : median(aggregateSeconds_, name);
  }
  // A user counter's median; 0 when the benchmark did not report it.
  double counter(const std::string& name, const std::string& key) const
  {
    const double c = median(counters_, name + "#" + key);
    return c > 0 ? c : median(aggregateCounters_, name + "#" + key);
  }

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
  static double median(const std::map<std::string, std::vector<double>>& m, const std::string& key)
  {
    auto it = m.find(key);
    if (it == m.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  Closing closing_;
  std::map<std::string, std::vector<double>> seconds_;
  std::map<std::string, std::vector<double>> counters_;
  std::map<std::string, std::vector<double>> aggregateSeconds_;
  std::map<std::string, std::vector<double>> aggregateCounters_;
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
