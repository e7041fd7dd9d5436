// Pieces shared by the benchmark programs: the real time of every run, the
// median ratio of runs made side by side, and the RATIO lines.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::bench {

/// Collects the real time of every run, keyed by function name and thread
/// count, in the order the runs happened.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  // Plain text: the RATIO lines that follow must start their lines.
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run> &Runs) override {
    ConsoleReporter::ReportRuns(Runs);
    for (const Run &R : Runs)
      if (R.run_type == Run::RT_Iteration && !R.error_occurred)
        Times[{R.run_name.function_name, R.threads}].push_back(R.GetAdjustedRealTime());
  }
  /// The real times of the runs of Name on Threads threads.
  const std::vector<double> &times(const std::string &Name, int64_t Threads = 1) {
    return Times[{Name, Threads}];
  }

private:
  std::map<std::pair<std::string, int64_t>, std::vector<double>> Times;
};

/// The median, smallest and largest of a set of figures, one per round.
struct Spread {
  double Median = 0, Min = 0, Max = 0;
  size_t Rounds = 0;
};
inline std::optional<Spread> spreadOf(std::vector<double> V) {
  if (V.empty())
    return std::nullopt;
  std::sort(V.begin(), V.end());
  size_t N = V.size();
  double Median = N % 2 ? V[N / 2] : (V[N / 2 - 1] + V[N / 2]) / 2;
  return Spread{Median, V.front(), V.back(), N};
}

/// The ratios Num[I] / Den[I] of runs made side by side.
inline std::vector<double> roundRatios(const std::vector<double> &Num,
                                       const std::vector<double> &Den) {
  std::vector<double> R;
  for (size_t I = 0; I < Num.size() && I < Den.size(); ++I)
    R.push_back(Num[I] / Den[I]);
  return R;
}

/// The median of the ratios Num[I] / Den[I] over runs made side by side,
/// which cancels most of the drift of a shared machine.
inline std::optional<double> medianRatio(const std::vector<double> &Num,
                                         const std::vector<double> &Den) {
  if (std::optional<Spread> S = spreadOf(roundRatios(Num, Den)))
    return S->Median;
  return std::nullopt;
}

/// "RATIO <Name> <value>", or "# no result for <Name>" without a value.
inline void printRatio(const std::string &Name, std::optional<double> Value) {
  if (Value)
    std::printf("RATIO %s %.3f\n", Name.c_str(), *Value);
  else
    std::printf("# no result for %s\n", Name.c_str());
}

/// "RATIO <Name> <median> (min <a>, max <b>, <n> rounds)" over per-round
/// ratios.
inline void printRatio(const std::string &Name, const std::vector<double> &Ratios) {
  if (std::optional<Spread> S = spreadOf(Ratios))
    std::printf("RATIO %s %.3f (min %.3f, max %.3f, %zu rounds)\n", Name.c_str(), S->Median,
                S->Min, S->Max, S->Rounds);
  else
    std::printf("# no result for %s\n", Name.c_str());
}

} // namespace vorn::bench
