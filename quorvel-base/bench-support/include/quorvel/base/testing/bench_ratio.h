#pragma once
// Comparisons between benchmarks of one run, printed as "ratio NAME VALUE" lines, and single
// figures of a run, printed as "figure NAME VALUE" lines.
//
// A component's benchmarks link `quorvel-bench-main`, which runs every registered Google
// Benchmark and then prints each registered ratio. Both sides are measured in the same run:
//
//     QUORVEL_BENCH_RATIO(blake3_vs_sha256, "BM_Blake3/1048576", "BM_Sha256/1048576",
//                         quorvel::base::testing::RatioOf::Throughput);
//
// A ratio can also compare one user counter of both runs:
//
//     QUORVEL_BENCH_COUNTER_RATIO(quic_cpu_per_gib_vs_tls_tcp, "BM_QuicStream", "BM_TlsTcpStream",
//                                 "sender_cpu_s_per_GiB");
//
// A ratio can also be one user counter of one benchmark, for comparisons whose two sides the
// benchmark runs itself, interleaved, so that both meet the same load of the machine:
//
//     QUORVEL_BENCH_MEASURED_RATIO(packed_vs_plain, "BM_Pairs/real_time", "packed_vs_plain");
//
// A figure is one user counter of one benchmark, as the benchmark reports it:
//
//     QUORVEL_BENCH_FIGURE(check_ins_per_second, "BM_CheckIns/real_time", "check_ins_per_second");

#include <string>

namespace quorvel::base::testing {

enum class RatioOf {
  // numerator time / denominator time (real time per iteration): lower is faster.
  Time,
  // numerator bytes per second / denominator bytes per second: higher is faster.
  Throughput,
  // numerator CPU time / denominator CPU time.
  CpuTime,
};

// Registers a ratio between two benchmark runs, named as Google Benchmark prints them.
bool register_ratio(std::string name, std::string numerator, std::string denominator, RatioOf of);
// Registers a ratio of the counter `counter` of two benchmark runs.
bool register_counter_ratio(std::string name, std::string numerator, std::string denominator,
                            std::string counter);
// Registers a ratio that the benchmark run named `benchmark` measured as its counter `counter`.
bool register_measured_ratio(std::string name, std::string benchmark, std::string counter);
// Registers a figure: the counter `counter` of the benchmark run named `benchmark`.
bool register_figure(std::string name, std::string benchmark, std::string counter);

} // namespace quorvel::base::testing

#define QUORVEL_BENCH_RATIO(name, numerator, denominator, of)                                      \
  [[maybe_unused]] static const bool quorvel_bench_ratio_##name =                                  \
      ::quorvel::base::testing::register_ratio(#name, numerator, denominator, of)

#define QUORVEL_BENCH_COUNTER_RATIO(name, numerator, denominator, counter)                         \
  [[maybe_unused]] static const bool quorvel_bench_ratio_##name =                                  \
      ::quorvel::base::testing::register_counter_ratio(#name, numerator, denominator, counter)

#define QUORVEL_BENCH_MEASURED_RATIO(name, benchmark, counter)                                     \
  [[maybe_unused]] static const bool quorvel_bench_ratio_##name =                                  \
      ::quorvel::base::testing::register_measured_ratio(#name, benchmark, counter)

#define QUORVEL_BENCH_FIGURE(name, benchmark, counter)                                             \
  [[maybe_unused]] static const bool quorvel_bench_figure_##name =                                 \
      ::quorvel::base::testing::register_figure(#name, benchmark, counter)
