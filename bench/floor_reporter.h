// Prints, after a benchmark program's run, each figure beside its floor: the
// cheapest way to do the same work, measured in the same run on the same
// machine (the verify rate beside opening the log, plain keyed inserts beside
// appending, a bare pass beside the status), and the ratio of the two. A
// figure alone says little on a shared machine; the ratio says how far from
// the limit the code is.
//
//   FloorReporter reporter({{"BM_OpenCore/100000", "BM_VerifyOnly/100000",
//                            "open_core", Compare::kRate}});
//   benchmark::RunSpecifiedBenchmarks(&reporter);
//   reporter.print_ratios();
//
// Names are the benchmarks' names without an aggregate suffix: under
// --benchmark_repetitions the mean is used, so the lines survive
// repetitions. A pair whose two figures are not both present is skipped.
#ifndef TARNWICK_BENCH_FLOOR_REPORTER_H_
#define TARNWICK_BENCH_FLOOR_REPORTER_H_

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick_bench {

// How a ratio reads: as a share of the floor's rate (1.0 is the limit) or as
// a multiple of the floor's time per iteration.
enum class Compare { kRate, kTime };

struct FloorPair {
  std::string measured;  // benchmark name
  std::string floor;     // benchmark name of its floor
  std::string label;     // what the line is about
  Compare compare = Compare::kTime;
};

class FloorReporter : public benchmark::ConsoleReporter {
 public:
  explicit FloorReporter(std::vector<FloorPair> pairs) : pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred)
        continue;
      const double seconds =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      Figure& figure = figures_[run.run_name.str()];
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "mean")
          figure.mean_seconds = seconds;
      } else {
        figure.sum_seconds += seconds;
        ++figure.runs;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // One line per pair whose two figures were measured.
  void print_ratios() const {
    for (const FloorPair& pair : pairs_) {
      const double measured = seconds_of(pair.measured);
      const double floor = seconds_of(pair.floor);
      if (measured <= 0 || floor <= 0)
        continue;
      if (pair.compare == Compare::kRate) {
        std::printf("%s: %.3f ms, %.2fx the rate of its floor (%.3f ms)\n", pair.label.c_str(),
                    measured * 1e3, floor / measured, floor * 1e3);
      } else {
        std::printf("%s: %.3f ms, %.1fx the time of its floor (%.3f ms)\n", pair.label.c_str(),
                    measured * 1e3, measured / floor, floor * 1e3);
      }
    }
    std::fflush(stdout);
  }

 private:
  struct Figure {
    double mean_seconds = 0;
    double sum_seconds = 0;
    int runs = 0;
  };

  double seconds_of(const std::string& name) const {
    const auto found = figures_.find(name);
    if (found == figures_.end())
      return 0;
    const Figure& figure = found->second;
    if (figure.mean_seconds > 0)
      return figure.mean_seconds;
    return figure.runs > 0 ? figure.sum_seconds / figure.runs : 0;
  }

  std::vector<FloorPair> pairs_;
  std::map<std::string, Figure> figures_;
};

// The main of a benchmark program that prints ratios after its run.
inline int run_with_floors(int argc, char** argv, std::vector<FloorPair> pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  FloorReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace tarnwick_bench

#endif  // TARNWICK_BENCH_FLOOR_REPORTER_H_
