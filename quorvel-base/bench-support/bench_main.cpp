#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::base::testing {
namespace {

struct Ratio {
  std::string name;
  std::string numerator;
  std::string denominator;
  RatioOf of;
  // Set for a ratio of this user counter rather than of `of`.
  std::string counter;
};

std::vector<Ratio>& ratios() {
  static std::vector<Ratio> all;
  return all;
}

struct Figure {
  std::string name;
  std::string benchmark;
  std::string counter;
  // Printed as a ratio: a comparison the benchmark measured itself.
  bool is_ratio = false;
};

std::vector<Figure>& figures() {
  static std::vector<Figure> all;
  return all;
}

struct Measured {
  double real_time = 0;
  double cpu_time = 0;
  double bytes_per_second = 0;
  std::map<std::string, double> counters;
};

// Prints the usual console table and keeps every run's figures.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) {
        continue;
      }
      Measured measured;
      measured.real_time = run.GetAdjustedRealTime();
      measured.cpu_time = run.GetAdjustedCPUTime();
      if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) {
        measured.bytes_per_second = it->second.value;
      }
      for (const auto& [name, counter] : run.counters) {
        measured.counters[name] = counter.value;
      }
      results[run.benchmark_name()] = measured;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, Measured> results;
};

std::optional<double> counter_of(const std::map<std::string, Measured>& results,
                                 const Figure& figure) {
  const auto run = results.find(figure.benchmark);
  if (run == results.end()) {
    return std::nullopt;
  }
  const auto counter = run->second.counters.find(figure.counter);
  if (counter == run->second.counters.end()) {
    return std::nullopt;
  }
  return counter->second;
}

} // namespace

bool register_ratio(std::string name, std::string numerator, std::string denominator, RatioOf of) {
  ratios().push_back({std::move(name), std::move(numerator), std::move(denominator), of});
  return true;
}

bool register_counter_ratio(std::string name, std::string numerator, std::string denominator,
                            std::string counter) {
  ratios().push_back({std::move(name), std::move(numerator), std::move(denominator), RatioOf::Time,
                      std::move(counter)});
  return true;
}

bool register_measured_ratio(std::string name, std::string benchmark, std::string counter) {
  figures().push_back({std::move(name), std::move(benchmark), std::move(counter), true});
  return true;
}

bool register_figure(std::string name, std::string benchmark, std::string counter) {
  figures().push_back({std::move(name), std::move(benchmark), std::move(counter)});
  return true;
}

} // namespace quorvel::base::testing

int main(int argc, char** argv) {
  using namespace quorvel::base::testing;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const Ratio& ratio : ratios()) {
    auto numerator = reporter.results.find(ratio.numerator);
    auto denominator = reporter.results.find(ratio.denominator);
    if (numerator == reporter.results.end() || denominator == reporter.results.end()) {
      std::printf("ratio %s missing (%s or %s did not run)\n", ratio.name.c_str(),
                  ratio.numerator.c_str(), ratio.denominator.c_str());
      continue;
    }
    double value = 0;
    if (!ratio.counter.empty()) {
      const std::optional<double> top =
          counter_of(reporter.results, {ratio.name, ratio.numerator, ratio.counter});
      const std::optional<double> bottom =
          counter_of(reporter.results, {ratio.name, ratio.denominator, ratio.counter});
      if (!top || !bottom) {
        std::printf("ratio %s missing (%s or %s has no %s)\n", ratio.name.c_str(),
                    ratio.numerator.c_str(), ratio.denominator.c_str(), ratio.counter.c_str());
        continue;
      }
      std::printf("ratio %s %.3f\n", ratio.name.c_str(), *top / *bottom);
      continue;
    }
    switch (ratio.of) {
    case RatioOf::Time:
      value = numerator->second.real_time / denominator->second.real_time;
      break;
    case RatioOf::CpuTime:
      value = numerator->second.cpu_time / denominator->second.cpu_time;
      break;
    case RatioOf::Throughput:
      value = numerator->second.bytes_per_second / denominator->second.bytes_per_second;
      break;
    }
    std::printf("ratio %s %.3f\n", ratio.name.c_str(), value);
  }
  for (const Figure& figure : figures()) {
    if (!figure.is_ratio) {
      continue;
    }
    const std::optional<double> value = counter_of(reporter.results, figure);
    if (!value) {
      std::printf("ratio %s missing (%s did not run or has no %s)\n", figure.name.c_str(),
                  figure.benchmark.c_str(), figure.counter.c_str());
      continue;
    }
    std::printf("ratio %s %.3f\n", figure.name.c_str(), *value);
  }
  for (const Figure& figure : figures()) {
    if (figure.is_ratio) {
      continue;
    }
    const std::optional<double> value = counter_of(reporter.results, figure);
    if (!value) {
      std::printf("figure %s missing (%s did not run or has no %s)\n", figure.name.c_str(),
                  figure.benchmark.c_str(), figure.counter.c_str());
      continue;
    }
    // Whole numbers from 100, where a unit is noise; one decimal from 10, so that a figure
    // near a target such as 20 ms tells 20.4 from 19.6; three decimals from a tenth (a frame
    // of a tenth of a millisecond), and below a tenth three significant digits.
    const double magnitude = std::fabs(*value);
    if (magnitude >= 100) {
      std::printf("figure %s %.0f\n", figure.name.c_str(), *value);
    } else if (magnitude >= 10) {
      std::printf("figure %s %.1f\n", figure.name.c_str(), *value);
    } else if (magnitude >= 0.1) {
      std::printf("figure %s %.3f\n", figure.name.c_str(), *value);
    } else {
      std::printf("figure %s %.3g\n", figure.name.c_str(), *value);
    }
  }
  return 0;
}
