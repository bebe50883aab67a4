#pragma once
// A console reporter that keeps, for every benchmark run (name and
// arguments), the median of its repetitions' times per iteration: the
// closing ratio lines of a benchmark program divide these medians, so that
// one slow repetition on a busy machine does not decide a ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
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
        for (const auto& [counter, value] : r.counters) counters_[name][counter].push_back(value);
      } else if (r.aggregate_name == "median") {
        // Only the aggregates are shown (--benchmark_report_aggregates_only).
        aggregate_[name] = r.GetAdjustedRealTime();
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
  // "BM_Name/arg..." without the repetition and timing suffixes.
  static std::string key(const Run& r)
  {
    std::string name = r.run_name.function_name;
    if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
    return name;
  }

  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, double> aggregate_;
  std::map<std::string, std::map<std::string, std::vector<double>>> counters_;
  std::map<std::string, std::map<std::string, double>> aggregateCounters_;
};
